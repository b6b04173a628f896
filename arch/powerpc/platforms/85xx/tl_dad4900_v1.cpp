// The TP-Link VI-VIV4900 e1 board, built around a P1014.
#include "mpc85xx.h"

// Describes the VI-VIV4900 board to the platform core and leaves set-up, interrupts and device
// publishing to the shared 85xx helpers. Publishing takes effect only if this description was
// chosen.
extern const struct machine_desc mach_tl_dad4900_v1;

static void tl_dad4900_v1_setup_arch(void)
{
	static char routine[] = "tl_dad4900_v1_setup_arch()";

	mpc85xx_board_setup_arch(routine, "VI-VIV4900 e1 board from TP-Link");
}

static void tl_dad4900_v1_pic_init(void) { mpc85xx_board_pic_init(); }

static int tl_dad4900_v1_publish_devices(void) { return mpc85xx_board_publish_devices(&mach_tl_dad4900_v1); }
arch_initcall(tl_dad4900_v1_publish_devices);

// Unlike the P1010 descriptions, this one names no pcibios_fixup_phb hook.
define_machine(tl_dad4900_v1) = {
	.name = "Freescale P1014",
	.compatible = "dedozo,tl-dad4900-v1",
	.setup_arch = tl_dad4900_v1_setup_arch,
	.init_IRQ = tl_dad4900_v1_pic_init,
	.get_irq = mpic_get_irq,
	.progress = early_progress,
	.pcibios_fixup_bus = fsl_pcibios_fixup_bus,
};
