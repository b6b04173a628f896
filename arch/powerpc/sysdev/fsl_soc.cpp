// Facts about the Freescale SoC that several drivers need, read once from
// the device tree and cached; the hard reset through the reset control
// register of the global utilities block; the start of the communication
// processor's RAM; and the CMOS RTC device a tree may describe.
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/irqflags.h>
#include <zelvo/notifier.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <arch/fsl_soc.h>
#include <soc/fsl/qe/qe.h>

// An answer not read yet, or one the tree does not give.
#define FSL_UNKNOWN 0xffffffffu

static phys_addr_t immrbase = FSL_UNKNOWN;

phys_addr_t get_immrbase(void)
{
	struct resource res;

	if (immrbase != FSL_UNKNOWN)
		return immrbase;
	struct device_node *soc = of_find_node_by_type(nullptr, "soc");
	if (!soc)
		return FSL_UNKNOWN;
	if (!of_range_to_resource(soc, 0, &res))
		immrbase = res.start;
	of_node_put(soc);
	return immrbase;
}

static u32 sysfreq = FSL_UNKNOWN;

u32 fsl_get_sys_freq(void)
{
	if (sysfreq != FSL_UNKNOWN)
		return sysfreq;
	struct device_node *soc = of_find_node_by_type(nullptr, "soc");
	if (!soc)
		return FSL_UNKNOWN;
	of_property_read_u32(soc, "clock-frequency", &sysfreq);
	if (sysfreq == FSL_UNKNOWN || !sysfreq)
		of_property_read_u32(soc, "bus-frequency", &sysfreq);
	of_node_put(soc);
	return sysfreq;
}

static u32 fs_baudrate = FSL_UNKNOWN;

u32 get_baudrate(void)
{
	if (fs_baudrate != FSL_UNKNOWN)
		return fs_baudrate;
	struct device_node *np = of_find_node_by_type(nullptr, "serial");
	if (np) {
		of_property_read_u32(np, "current-speed", &fs_baudrate);
		of_node_put(np);
	}
	return fs_baudrate;
}

static u32 brgfreq = FSL_UNKNOWN;

u32 get_brgfreq(void)
{
	struct device_node *np;

	if (brgfreq != FSL_UNKNOWN)
		return brgfreq;
	np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm-brg");
	if (np) {
		of_property_read_u32(np, "clock-frequency", &brgfreq);
		of_node_put(np);
		return brgfreq;
	}
	np = of_find_node_by_type(nullptr, "cpm");
	if (!np)
		np = of_find_compatible_node(nullptr, nullptr, "fsl,qe");
	if (!np)
		np = of_find_node_by_type(nullptr, "qe");
	if (np) {
		of_property_read_u32(np, "brg-frequency", &brgfreq);
		// Without its own frequency the generator runs at half the bus's.
		if ((brgfreq == FSL_UNKNOWN || !brgfreq) && !of_property_read_u32(np, "bus-frequency", &brgfreq))
			brgfreq /= 2;
		of_node_put(np);
	}
	return brgfreq;
}

/* Reset. */

#define RSTCR_OFFSET 0xb0
#define RSTCR_HRESET_REQ 0x2

static volatile u32 *rstcr;

int fsl_rstcr_restart(struct notifier_block *nb, unsigned long mode, void *cmd)
{
	local_irq_disable();
	out_be32(rstcr, RSTCR_HRESET_REQ);
	// The chain goes on should the SoC not have reset yet.
	return NOTIFY_DONE;
}

static struct notifier_block fsl_rstcr_restart_handler = {fsl_rstcr_restart, nullptr, 128};

int setup_rstcr(void)
{
	struct device_node *np;

	for (np = of_find_node_by_name(nullptr, "global-utilities"); np;
	     np = of_find_node_by_name(np, "global-utilities")) {
		if (!of_find_property(np, "fsl,has-rstcr", nullptr))
			continue;
		void *guts = of_iomap(np, 0);
		if (!guts) {
			pr_err("Error: reset control register not mapped!\n");
		} else {
			rstcr = (volatile u32 *)((char *)guts + RSTCR_OFFSET);
			register_restart_handler(&fsl_rstcr_restart_handler);
		}
		break;
	}
	of_node_put(np);
	return 0;
}
arch_initcall(setup_rstcr);

/* The communication processor's multi-user RAM. */

int cpm_init(void)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm1");

	if (!np)
		np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm2");
	if (!np)
		return -ENODEV;
	of_node_put(np);
	cpm_muram_init();
	return 0;
}
subsys_initcall(cpm_init);

/* The CMOS real-time clock, on ISA port 0x70. */

#define RTC_PORT0 0x70
#define RTC_IRQ 8

int add_rtc(void)
{
	struct resource res[2] = {};
	unsigned int num_res = 1;
	struct device_node *np;
	int ret;

	np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,b00");
	if (!np)
		return -ENODEV;
	ret = of_address_to_resource(np, 0, &res[0]);
	of_node_put(np);
	if (ret)
		return ret;
	// The driver knows the clock only at its standard port.
	if (res[0].start != RTC_PORT0)
		return -EINVAL;

	// With an i8259-style controller the clock has its legacy interrupt.
	np = of_find_compatible_node(nullptr, nullptr, "chrp,iic");
	if (!np)
		np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,000");
	if (np) {
		of_node_put(np);
		res[1].start = RTC_IRQ;
		res[1].end = RTC_IRQ;
		res[1].flags = IORESOURCE_IRQ;
		num_res++;
	}
	struct platform_device *pd = platform_device_register_simple("rtc_cmos", PLATFORM_DEVID_NONE, res, num_res);
	return PTR_ERR_OR_ZERO(pd);
}
fs_initcall(add_rtc);
