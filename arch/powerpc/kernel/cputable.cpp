// The CPU table: three rows searched in order, the last matching any PVR.
#include <arch/cputable.h>
#include <arch/reg.h>
#include <arch/barrier.h>
#include <arch/cache.h>
#include <arch/irqflags.h>
#include <arch/layout.h>

static struct cpu_spec running_cpu_spec;
struct cpu_spec *cur_cpu_spec;
const char *base_platform_name;

// The system's machine-check handling arrives with the trap handlers; until
// then a machine check is not recoverable.
__weak int e500_machine_check_exception(struct pt_regs *regs) { return 0; }

const struct cpu_spec cpu_spec_table[3] = {
	{ 0xffff0000, 0x80200000, "e500", 0x10010108, 0x84c08000, 0x08000000, 0x00000010, 32, 32,
	  nullptr, 4, 0, e500_cpu_setup, nullptr, "ppc8540", e500_machine_check_exception, nullptr },
	{ 0xffff0000, 0x80210000, "e500v2", 0x10010108, 0x84e08000, 0x08000000, 0x00020010, 32, 32,
	  e500v2_cpu_down_flush, 4, 0, e500_cpu_setup, nullptr, "ppc8548", e500_machine_check_exception,
	  nullptr },
	{ 0, 0, "(generic E500 PPC)", 0x10010108, 0x84c08000, 0, 0x00000010, 32, 32, nullptr, 0, 0,
	  nullptr, nullptr, "powerpc", e500_machine_check_exception, nullptr },
};

extern "C" struct cpu_spec *identify_cpu_spec(unsigned long offset, unsigned long pvr)
{
	const struct cpu_spec *s = nullptr;
	for (const struct cpu_spec &row : cpu_spec_table) {
		if ((pvr & row.pvr_mask) == row.pvr_value) {
			s = &row;
			break;
		}
	}
	if (!s)
		__builtin_trap();

	// A logical PVR from the device tree must not lose the counters that
	// the real PVR found.
	u32 old_pmcs = running_cpu_spec.num_pmcs;
	u32 old_pmc_type = running_cpu_spec.pmc_type;
	running_cpu_spec = *s;
	if (old_pmcs && !running_cpu_spec.num_pmcs) {
		running_cpu_spec.num_pmcs = old_pmcs;
		running_cpu_spec.pmc_type = old_pmc_type;
	}
	running_cpu_spec.mmu_features |= MMU_FTR_KUAP;
	cur_cpu_spec = &running_cpu_spec;
	if (!base_platform_name)
		base_platform_name = s->platform;
	if (running_cpu_spec.cpu_setup)
		running_cpu_spec.cpu_setup(offset, &running_cpu_spec);
	return &running_cpu_spec;
}

// The vectors the core-specific registers point at.
void e500_ivor_setup(void)
{
	mtspr(415, IVOR15_OFFSET);
	mtspr(528, IVOR32_OFFSET);
	mtspr(529, IVOR33_OFFSET);
	mtspr(530, IVOR34_OFFSET);
	mtspr(531, IVOR35_OFFSET);
	mb();
}

void e500_cpu_setup(unsigned long offset, struct cpu_spec *spec)
{
	// Instruction cache: parity, flash reset of locks, flash invalidate, enable.
	unsigned long v = mfspr(SPRN_L1CSR1);
	if (!(v & 0x1)) {
		mtspr(SPRN_L1CSR1, v | 0x00010103);
		isync();
	}
	// Data cache: left alone when already enabled, so no dirty line is lost.
	v = mfspr(SPRN_L1CSR0);
	if (!(v & 0x1)) {
		mb();
		mtspr(SPRN_L1CSR0, 0);
		mb();
		mtspr(SPRN_L1CSR0, 0x102);
		do {
			v = mfspr(SPRN_L1CSR0);
		} while (v & 0x100);
		mb();
		mtspr(SPRN_L1CSR0, v | 0x00010001);
		mb();
	}
	e500_ivor_setup();
	mtspr(SPRN_HID1, mfspr(SPRN_HID1) | 0x00020000);
}

// Displacement flush: with the flush assist on, loading one word per line of
// a cache-sized region pushes every dirty line out, then dcbf makes sure.
void e500v2_cpu_down_flush(void)
{
	unsigned long flags = arch_local_irq_save();
	unsigned long cfg = mfspr(SPRN_L1CFG0);
	unsigned long code = (cfg >> 23) & 3;
	if (code > 1)
		__builtin_trap();
	unsigned long line = 32UL << code;
	unsigned long lines = ((cfg & 0xff) * 13) << (2 - code);
	unsigned long hid0 = mfspr(SPRN_HID0);
	mtspr(SPRN_HID0, hid0 | 0x40);
	isync();
	for (unsigned long i = 0; i < lines; i++)
		(void)*(volatile u32 *)(KERNELBASE + i * line);
	mb();
	for (unsigned long i = 0; i < lines; i++)
		dcache_line_flush(KERNELBASE + i * line);
	mb();
	mtspr(SPRN_HID0, hid0);
	isync();
	arch_local_irq_restore(flags);
}
