// The Sophos RED 15w Rev.1 board, built around a P1010.
#include "mpc85xx.h"

// Registers the RED 15w Rev.1 as a machine description built on the shared 85xx helpers, with an
// initcall that publishes devices when this description is the chosen one.
extern const struct machine_desc mach_red_15w_rev1;

static void red_15w_rev1_setup_arch(void)
{
	static char routine[] = "red_15w_rev1_setup_arch()";

	mpc85xx_board_setup_arch(routine, "RED 15w Rev.1 from Sophos");
}

static void red_15w_rev1_pic_init(void) { mpc85xx_board_pic_init(); }

static int red_15w_rev1_publish_devices(void) { return mpc85xx_board_publish_devices(&mach_red_15w_rev1); }
arch_initcall(red_15w_rev1_publish_devices);

// Other P1010 boards use the same name string, so compatible is what tells this description apart.
define_machine(red_15w_rev1) = {
	.name = "P1010 RDB",
	.compatible = "sophos,red-15w-rev1",
	.setup_arch = red_15w_rev1_setup_arch,
	.init_IRQ = red_15w_rev1_pic_init,
	.get_irq = mpic_get_irq,
	.progress = early_progress,
	.pcibios_fixup_bus = fsl_pcibios_fixup_bus,
	.pcibios_fixup_phb = fsl_pcibios_fixup_phb,
};
