// Processor set-up and cache routines of the e500 family: the set-up hook
// and flush of the CPU table's rows, and routines for other cores of the
// family (idle-wait set-up, the backside L2 cache) that no row uses here.
#include <zelvo/types.h>
#include <arch/barrier.h>
#include <arch/cache.h>
#include <arch/cputable.h>
#include <arch/irqflags.h>
#include <arch/layout.h>
#include <arch/reg.h>

#define L1CSR_ENABLE 0x00000001UL
#define L1CSR_FLASH_INVALIDATE 0x00000002UL
#define L1CSR_LOCK_FLASH_RESET 0x00000100UL
#define L1CSR_PARITY 0x00010000UL
#define L2CSR0_FLUSH 0x00000800UL

// Parity, flash reset of the lock bits, flash invalidate, enable.
void l1_icache_enable(void)
{
	unsigned long v = mfspr(SPRN_L1CSR1);

	if (v & L1CSR_ENABLE)
		return;
	mtspr(SPRN_L1CSR1, v | L1CSR_PARITY | L1CSR_LOCK_FLASH_RESET | L1CSR_FLASH_INVALIDATE | L1CSR_ENABLE);
	isync();
}

// Left alone when already enabled, so that no dirty line is lost.
void l1_dcache_enable(void)
{
	unsigned long v = mfspr(SPRN_L1CSR0);

	if (v & L1CSR_ENABLE)
		return;
	mb();
	mtspr(SPRN_L1CSR0, 0);
	mb();
	mtspr(SPRN_L1CSR0, L1CSR_LOCK_FLASH_RESET | L1CSR_FLASH_INVALIDATE);
	do {
		v = mfspr(SPRN_L1CSR0);
	} while (v & L1CSR_LOCK_FLASH_RESET);
	mb();
	mtspr(SPRN_L1CSR0, v | L1CSR_PARITY | L1CSR_ENABLE);
	mb();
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
	l1_icache_enable();
	l1_dcache_enable();
	e500_ivor_setup();
	// Read-fault exception enable.
	mtspr(SPRN_HID1, mfspr(SPRN_HID1) | 0x00020000);
}

// Displacement flush: with the flush assist on, loading one word per line of
// a cache-sized region pushes every dirty line out, then dcbf makes sure.
void l1_dcache_flush(void)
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

void e500v2_cpu_down_flush(void) { l1_dcache_flush(); }

// Wait-state entry through the power-management control register, after
// a delay count of 50.
void pw20_idle_setup(void)
{
	unsigned long v = mfspr(SPRN_PWRMGTCR0);

	v = (v | 0x4000) & ~0x3f00UL;
	mtspr(SPRN_PWRMGTCR0, v | (0x32UL << 8));
}

void altivec_idle_setup(void)
{
	unsigned long v = mfspr(SPRN_PWRMGTCR0);

	v = (v | 0x00400000) & ~0x003f0000UL;
	mtspr(SPRN_PWRMGTCR0, v | (0x32UL << 16));
}

// One system version has no backside L2 cache.
int l2_cache_present(void)
{
	u32 svr = (u32)mfspr(SPRN_SVR);
	u32 rot = (svr >> 8) | (svr << 24);

	return (rot & ~0x800U) == 0x00821000 ? 0 : 1;
}

void backside_l2_flush(void)
{
	if (!l2_cache_present())
		return;
	unsigned long v = mfspr(SPRN_L2CSR0);
	mb();
	isync();
	mtspr(SPRN_L2CSR0, v | L2CSR0_FLUSH);
	while (mfspr(SPRN_L2CSR0) & L2CSR0_FLUSH)
		;
}

void l1_l2_cpu_down_flush(void)
{
	l1_dcache_flush();
	backside_l2_flush();
}
