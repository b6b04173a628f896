// Test image: the user-copy primitives against real faults. The init
// thread takes a small address space of its own: one user page at
// 0x10000000, the next page unmapped, and a context id for the window. The
// copies, the clear and the checksumming copy end at the unmapped page
// through their fix-ups instead of oopsing. Then the primitives are timed
// beside memcpy and the partial checksum (bench/bench_ucopy_image.cpp).
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/pfn.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <arch/checksum.h>
#include <arch/pgtable.h>
#include <arch/reg.h>
#include <arch/tlbflush.h>
#include <arch/uaccess.h>

#define USER_PAGE 0x10000000UL
#define TEST_CONTEXT 200

static int failures;

static void check(bool ok, const char *what, unsigned long got)
{
	if (!ok)
		failures++;
	pr_info("test ucopy: %s: %s (%lu)\n", what, ok ? "ok" : "FAILED", got);
}

static u16 fold(u32 s)
{
	s = (s & 0xffff) + (s >> 16);
	s = (s & 0xffff) + (s >> 16);
	return (u16)s;
}

// bench/bench_ucopy_image.cpp: the primitives timed on a user buffer and two kernel buffers.
void ucopy_bench(u8 *ubuf, u8 *kbuf, u8 *kbuf2);

static int ucopy_tests(void)
{
	pgd_t *pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
	pte_t *table = (pte_t *)get_zeroed_page(GFP_KERNEL);
	u8 *page = (u8 *)get_zeroed_page(GFP_KERNEL);
	u8 *kbuf = (u8 *)__get_free_pages(GFP_KERNEL, 1);
	u8 *kbuf2 = (u8 *)__get_free_pages(GFP_KERNEL, 1);
	if (!pgd || !table || !page || !kbuf || !kbuf2) {
		pr_info("test ucopy: no memory\n");
		return 0;
	}
	pgd_populate_kernel(pgd + pgd_index(USER_PAGE), table);
	table[pte_index(USER_PAGE)] =
		(__pa(page) & PTE_RPN_MASK) | PTE_PRESENT | PTE_USER | PTE_RW | PTE_DIRTY | PTE_ACCESSED | PTE_COHERENT;
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		page[i] = (u8)(i * 7 + 1);

	struct thread_struct *t = &current->thread;
	pgd_t *saved_pgdir = t->pgdir;
	unsigned long saved_pid = t->pid;
	t->pgdir = pgd;
	t->pid = TEST_CONTEXT;
	const u8 *src = (const u8 *)(USER_PAGE + PAGE_SIZE - 59);

	// 100 bytes whose 60th is the first unmapped one (the rest of the
	// destination's line may be zeroed: lines are allocated with dcbz).
	allow_user_access();
	unsigned long left = __copy_tofrom_user(kbuf, src, 100);
	prevent_user_access();
	bool same = !memcmp(kbuf, page + PAGE_SIZE - 59, 59);
	check(left == 41 && same, "copy across the end of the mapping stops after 59 bytes", left);

	allow_user_access();
	left = __copy_tofrom_user(kbuf, (const void *)0x20000000, 100);
	prevent_user_access();
	check(left == 100, "copy from an unmapped address copies nothing", left);

	allow_user_access();
	left = __copy_tofrom_user((void *)src, kbuf, 100);
	prevent_user_access();
	check(left == 41, "copy to the user stops at the unmapped page", left);

	allow_user_access();
	left = __copy_tofrom_user(kbuf, (const void *)USER_PAGE, 0);
	prevent_user_access();
	check(left == 0, "an empty copy", left);

	memset(page + PAGE_SIZE - 16, 0x55, 16);
	allow_user_access();
	left = __arch_clear_user((void *)(USER_PAGE + PAGE_SIZE - 16), 100);
	prevent_user_access();
	bool cleared = true;
	for (unsigned int i = PAGE_SIZE - 16; i < PAGE_SIZE; i++)
		cleared = cleared && !page[i];
	check(left == 88 && cleared, "clear across the end reports what is left, up to 4 over", left);

	allow_user_access();
	left = __arch_clear_user((void *)0x20000001, 3);
	prevent_user_access();
	check(left == 3, "a short clear of an unmapped address", left);

	u32 word;
	allow_user_access();
	int err = __arch_get_user_u32(&word, (const void *)0x20000000);
	prevent_user_access();
	check(err == -EFAULT, "a word load from an unmapped address", 0);
	check(copy_from_user(kbuf, src, 100) == 41, "copy_from_user through the same primitive", 41);

	__wsum sum = csum_copy_from_user_checked(src, kbuf, 100);
	check(sum == 0, "a checksumming copy across the end returns 0", sum);
	sum = csum_copy_to_user_checked(kbuf, (void *)(0xc0000000UL - 50), 100);
	check(sum == 0, "a checksumming copy past the top of user space returns 0", sum);
	sum = csum_copy_from_user_checked((const void *)(USER_PAGE + 5), kbuf, 1000);
	check(sum != 0 && fold(sum) == fold(__csum_partial(page + 5, 1000, 0)) && !memcmp(kbuf, page + 5, 1000),
	      "a checksumming copy from the user page", fold(sum));

	t->pgdir = saved_pgdir;
	t->pid = saved_pid;
	tlb_invalidate_pid(TEST_CONTEXT);

	static const u8 three[3] = {1, 2, 3};
	check(__csum_partial(three, 3, 0) == 0x0402, "the partial sum of 01 02 03", __csum_partial(three, 3, 0));
	// The copying checksum against the partial sum, over lengths and both alignments.
	bool agree = true;
	for (unsigned int i = 0; i < 2 * PAGE_SIZE; i++)
		kbuf2[i] = (u8)(i * 13 + 5);
	for (unsigned int len = 0; len < 300 && agree; len++)
		for (unsigned int so = 0; so < 4; so++)
			for (unsigned int d = 0; d < 4; d++) {
				u32 c = csum_partial_copy_generic(kbuf2 + so, kbuf + d, (int)len);
				u32 r = __csum_partial(kbuf2 + so, (int)len, 0xffffffff);
				if (fold(c) != fold(r) || memcmp(kbuf + d, kbuf2 + so, len)) {
					pr_info("test ucopy: len %u src +%u dst +%u: %08x, want %08x\n", len, so, d, c, r);
					agree = false;
				}
			}
	check(agree, "the copying checksum agrees with the partial sum", 0);

	// The block fill and copy at every start within a line and lengths
	// across two lines: the zero fill's cache-block path, the value fill's
	// eight-word passes and every tail, with the bytes around untouched.
	bool exact = true;
	static const u8 fills[] = {0x00, 0xcc, 0x5a};
	for (unsigned int val : fills)
		for (unsigned int off = 0; off < 36 && exact; off++)
			for (unsigned int len = 0; len < 160 && exact; len++) {
				memset(kbuf, 0xa5, 256);
				if (memset(kbuf + 32 + off, (int)val, len) != kbuf + 32 + off)
					exact = false;
				for (unsigned int i = 0; i < 256; i++) {
					bool in = i >= 32 + off && i < 32 + off + len;
					if (kbuf[i] != (in ? val : 0xa5))
						exact = false;
				}
				if (!exact)
					pr_info("test ucopy: memset %02x at +%u for %u wrong\n", val, off, len);
			}
	check(exact, "memset at every offset and length", 0);
	exact = true;
	for (unsigned int so = 0; so < 4; so++)
		for (unsigned int off = 0; off < 36 && exact; off++)
			for (unsigned int len = 0; len < 160 && exact; len++) {
				memset(kbuf, 0xa5, 256);
				if (memcpy(kbuf + 32 + off, kbuf2 + so, len) != kbuf + 32 + off)
					exact = false;
				for (unsigned int i = 0; i < 256; i++) {
					bool in = i >= 32 + off && i < 32 + off + len;
					if (kbuf[i] != (in ? kbuf2[so + i - 32 - off] : 0xa5))
						exact = false;
				}
				if (!exact)
					pr_info("test ucopy: memcpy from +%u to +%u for %u wrong\n", so, off, len);
			}
	check(exact, "memcpy at every offset and length", 0);

	t->pgdir = pgd;
	t->pid = TEST_CONTEXT;
	ucopy_bench((u8 *)USER_PAGE, kbuf, kbuf2);
	t->pgdir = saved_pgdir;
	t->pid = saved_pid;
	tlb_invalidate_pid(TEST_CONTEXT);

	pr_info("test ucopy: %s\n", failures ? "FAILED" : "PASSED");
	return 0;
}
late_initcall(ucopy_tests);
