// The parts every 85xx-family board shares.
#include <zelvo/bug.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/of_platform.h>

#include <soc/fsl/qe/qe.h>

#include "mpc85xx.h"

// Does the work behind the board descriptions' hooks, so that a board file needs little beyond its
// strings. Architecture set-up, interrupt set-up and device publishing are separate entry points;
// of these only board publishing depends on which description was chosen, through machine_id. The
// parallel I/O routine stands apart and is called by none of the others.
#define MPC85XX_NR_SOURCES 256

void mpc85xx_board_pic_init(void)
{
	// The controller node is found by its type or "open-pic" compatible,
	// and its address from the node.
	struct mpic *mpic = mpic_alloc(nullptr, 0, MPIC_CFG_BIG_ENDIAN_REGS | MPIC_CFG_ONE_DEST_CPU, 0,
				       MPC85XX_NR_SOURCES, " OpenPIC  ");

	// Without a controller no device interrupt could be delivered, so boot stops here instead of
	// passing null to mpic_init.
	BUG_ON(!mpic);
	mpic_init(mpic);
}

void mpc85xx_board_setup_arch(char *routine, const char *banner)
{
	// The hook is optional: a description may leave progress null.
	if (ppc_md.progress)
		ppc_md.progress(routine, 0);
	fsl_pci_assign_primary();
	pr_info("%s\n", banner);
}

// The empty last entry ends the table, so new ids go above it.
static const struct of_device_id mpc85xx_common_ids[] = {
	{.name = "", .type = "soc", .compatible = "", .data = nullptr},
	{.name = "", .type = "", .compatible = "soc", .data = nullptr},
	{.name = "", .type = "", .compatible = "simple-bus", .data = nullptr},
	{.name = "cpm", .type = "", .compatible = "", .data = nullptr},
	{.name = "localbus", .type = "", .compatible = "", .data = nullptr},
	{.name = "", .type = "", .compatible = "gianfar", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,qe", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,cpm2", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,srio", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,eloplus-dma", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,mpc8548-guts", .data = nullptr},
	{.name = "", .type = "", .compatible = "gpio-leds", .data = nullptr},
	{.name = "", .type = "", .compatible = "gpio-keys", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,mpc8540-pci", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,mpc8548-pcie", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,p1022-pcie", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,p1010-pcie", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,p1023-pcie", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,p4080-pcie", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,qoriq-pcie-v2.4", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,qoriq-pcie-v2.3", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,qoriq-pcie-v2.2", .data = nullptr},
	{.name = "", .type = "", .compatible = "fsl,fman", .data = nullptr},
	{},
};

int mpc85xx_common_publish_devices(void) { return of_platform_bus_probe(nullptr, mpc85xx_common_ids, nullptr); }

int mpc85xx_board_publish_devices(const struct machine_desc *board)
{
	// With two boards built in, both initcalls arrive here: the one whose address equals
	// machine_id goes on to publish, the other returns 0, which is not an error. A null machine_id
	// warns and publishes nothing.
	if (WARN_ON(!machine_id) || machine_id != board)
		return 0;
	return mpc85xx_common_publish_devices();
}

void mpc85xx_qe_par_io_init(void)
{
	struct device_node *np = of_find_node_by_name(nullptr, "par_io");

	// Without a par_io node the "ucc" nodes are left alone too.
	if (!np)
		return;
	par_io_init(np);
	of_node_put(np);
	// Each search drops the reference on the node it starts from and takes one on its result, so
	// the loop needs no of_node_put of its own.
	for (np = nullptr; (np = of_find_node_by_name(np, "ucc")) != nullptr;)
		par_io_of_config(np);
}
