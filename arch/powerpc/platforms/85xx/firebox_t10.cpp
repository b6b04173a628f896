// The Watchguard Firebox T10 board, built around a P1010.
#include "mpc85xx.h"

// Supplies the Firebox T10's machine description, whose set-up and interrupt hooks forward to the
// shared 85xx code. The initcall hands over the description's address, and that address alone
// decides whether its call publishes anything.
extern const struct machine_desc mach_firebox_t10;

static void firebox_t10_setup_arch(void)
{
	// An array, since C++ does not convert a string literal to the helper's char pointer.
	static char routine[] = "firebox_t10_setup_arch()";

	mpc85xx_board_setup_arch(routine, "Firebox T10 from Watchguard");
}

static void firebox_t10_pic_init(void) { mpc85xx_board_pic_init(); }

static int firebox_t10_publish_devices(void) { return mpc85xx_board_publish_devices(&mach_firebox_t10); }
arch_initcall(firebox_t10_publish_devices);

define_machine(firebox_t10) = {
	.name = "P1010 RDB",
	.compatible = "watchguard,firebox-t10",
	.setup_arch = firebox_t10_setup_arch,
	.init_IRQ = firebox_t10_pic_init,
	.get_irq = mpic_get_irq,
	.progress = early_progress,
	.pcibios_fixup_bus = fsl_pcibios_fixup_bus,
	.pcibios_fixup_phb = fsl_pcibios_fixup_phb,
};
