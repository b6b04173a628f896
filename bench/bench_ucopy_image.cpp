// Timing program of the user-copy and checksum primitives, linked into the
// ucopy test image and run under -icount shift=0, where guest time counts
// instructions: at the 400 MHz time base one tick is 2.5 instructions. The
// figures are printed, never checked.
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <arch/checksum.h>
#include <arch/reg.h>
#include <arch/uaccess.h>

void ucopy_bench(u8 *ubuf, u8 *kbuf, u8 *kbuf2);

static u32 tb_now(void) { return (u32)mfspr(SPRN_TBRL); }

// Time-base ticks per call, averaged over many calls.
template <typename F> static u32 ticks_per_call(F fn)
{
	const int rounds = 64;
	u32 start = tb_now();
	for (int i = 0; i < rounds; i++)
		fn();
	return (tb_now() - start) / rounds;
}

void ucopy_bench(u8 *ubuf, u8 *kbuf, u8 *kbuf2)
{
	static const unsigned int sizes[] = {64, 1500, 4096};
	for (unsigned int n : sizes) {
		u32 cu = ticks_per_call([&] {
			allow_user_access();
			__copy_tofrom_user(kbuf, ubuf, n);
			prevent_user_access();
		});
		u32 mc = ticks_per_call([&] { memcpy(kbuf, kbuf2, n); });
		u32 cc = ticks_per_call([&] { csum_partial_copy_generic(kbuf2, kbuf, (int)n); });
		u32 cs = ticks_per_call([&] { __csum_partial(kbuf2, (int)n, 0); });
		pr_info("bench ucopy: %u bytes: __copy_tofrom_user %u, memcpy %u, csum_partial_copy_generic %u, "
			"__csum_partial %u timebase ticks\n",
			n, cu, mc, cc, cs);
	}
}

