// The Aerohive BR200-WP board, built around a P1020.
#include "mpc85xx.h"

// Ties the BR200-WP into the platform core: the description's hooks forward to the shared 85xx
// helpers, and an initcall publishes the SoC's devices if this description is the one in use.
// Declared ahead because that initcall needs its address.
extern const struct machine_desc mach_br200_wp;

static void br200_wp_setup_arch(void)
{
	static char routine[] = "br200_wp_setup_arch()";

	mpc85xx_board_setup_arch(routine, "br200-wp board from Aerohive");
}

static void br200_wp_pic_init(void) { mpc85xx_board_pic_init(); }

static int br200_wp_publish_devices(void) { return mpc85xx_board_publish_devices(&mach_br200_wp); }
arch_initcall(br200_wp_publish_devices);

define_machine(br200_wp) = {
	.name = "P1020 RDB",
	.compatible = "aerohive,br200-wp",
	.setup_arch = br200_wp_setup_arch,
	.init_IRQ = br200_wp_pic_init,
	.get_irq = mpic_get_irq,
	.progress = early_progress,
	.pcibios_fixup_bus = fsl_pcibios_fixup_bus,
	.pcibios_fixup_phb = fsl_pcibios_fixup_phb,
};
