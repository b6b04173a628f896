// The Enterasys WS-AP3715i board, built around a P1010.
#include "mpc85xx.h"

// Provides the WS-AP3715i's machine description and the thin hooks it points to, which pass the
// board's own strings to the shared 85xx helpers. The initcall runs whichever board was chosen,
// and publishes nothing unless machine_id points to this description.
extern const struct machine_desc mach_wsap3715i;

static void wsap3715i_setup_arch(void)
{
	static char routine[] = "wsap3715i_setup_arch()";

	mpc85xx_board_setup_arch(routine, "WS-AP3715i from Enterasys");
}

static void wsap3715i_pic_init(void) { mpc85xx_board_pic_init(); }

static int wsap3715i_publish_devices(void) { return mpc85xx_board_publish_devices(&mach_wsap3715i); }
arch_initcall(wsap3715i_publish_devices);

define_machine(wsap3715i) = {
	.name = "P1010 RDB",
	.compatible = "enterasys,ws-ap3715i",
	.setup_arch = wsap3715i_setup_arch,
	.init_IRQ = wsap3715i_pic_init,
	.get_irq = mpic_get_irq,
	.progress = early_progress,
	.pcibios_fixup_bus = fsl_pcibios_fixup_bus,
	.pcibios_fixup_phb = fsl_pcibios_fixup_phb,
};
