/*
 * Early console and reset for the 85xx boards, before the device tree is
 * read: the SoC register block (CCSR) is at its reset address and its first
 * UART is the console.
 */
#include <zelvo/types.h>
#include <zelvo/vmalloc.h>
#include <arch/io.h>
#include <arch/irqflags.h>
#include <arch/mmu.h>
#include <arch/setup.h>
#include <arch/udbg.h>

// CCSR at its physical reset location, mapped by one 1 MiB TLB1 entry of its
// own, in a TLB1 slot the low-memory CAM entries leave alone. The block lies
// in the vmalloc range, which is told so that nothing else is placed there.
static constexpr unsigned long ccsr_phys = 0xe0000000;
static constexpr unsigned long ccsr_virt = 0xffa00000;
static constexpr unsigned long ccsr_size = 0x100000;
static constexpr unsigned long uart0_offset = 0x4500;
static constexpr unsigned long guts_rstcr_offset = 0xe00b0;
static constexpr unsigned int uart0_clock = 400000000;
static constexpr unsigned int console_speed = 115200;

static struct vm_struct ccsr_early_area = {
	.next = nullptr,
	.addr = (void *)ccsr_virt,
	.size = ccsr_size,
	.area_flags = VMAP_F_IOREMAP | VMAP_F_NO_GUARD,
	.pages = nullptr,
	.page_count = 0,
	.phys_base = ccsr_phys,
	.caller = nullptr,
};

void mpc85xx_early_console_init(void)
{
	// V, IPROT, 1 MiB; cache-inhibited and guarded; supervisor read/write.
	tlb1_write_entry(EARLY_CCSR_TLB1_ENTRY, 0xc0000500, ccsr_virt | 0x0a, ccsr_phys | 0x05);
	vmap_early_add(&ccsr_early_area);
	early_uart_mmio_init((void *)(ccsr_virt + uart0_offset), 1);
	early_uart_setup(console_speed, uart0_clock);
}

void machine_restart(char *cmd)
{
	arch_local_irq_disable();
	if (early_flush_hook)
		early_flush_hook();
	// Hard reset through the global utilities' reset control register.
	out_be32((volatile u32 *)(ccsr_virt + guts_rstcr_offset), 0x2);
	for (;;)
		__asm__ __volatile__("" ::: "memory");
}

void machine_halt(void) { machine_restart(nullptr); }
void machine_power_off(void) { machine_restart(nullptr); }
