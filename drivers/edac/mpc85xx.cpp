// The SoC's L2-cache and PCI/PCI Express error drivers, and the start-up
// that registers them with the DDR controller's error driver. Each maps
// its error registers, enables detection and capture, and either takes
// the error interrupt or is polled by the EDAC core.
#include <zelvo/device.h>
#include <zelvo/edac.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/irqdomain.h>
#include <zelvo/moduleparam.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/parse_integer.h>
#include <zelvo/pci.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/sysfs.h>

// The platform's PCI host lookups (arch/powerpc/kernel/pci-common.cpp):
// portable code sees the host controller only as a handle.
struct pci_controller;
struct pci_controller *pci_find_hose_for_OF_device(struct device_node *node);
int early_find_capability(struct pci_controller *hose, int bus, int devfn, int cap);

#include "fsl_ddr.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "mpc85xx_edac_mod."
// The prefix makes the boot option mpc85xx_edac_mod.edac_op_state. Mode 0444 lets it be read but
// not written through sysfs later.
module_param(edac_op_state, int, 0444);


// Running numbers handed to the EDAC core. They are not given back on removal, so a device that is
// probed again gets a new number.
static int edac_dev_idx;
static int edac_pci_idx;
// Read from ERR_ADDR on PCI Express and from ERR_CAP_DR on PCI; the remove function has to make
// the same choice when writing it back.
static u32 orig_pci_err_cap_dr;
static u32 orig_pci_err_en;
// ERRDIS as found by the L2 probe before it is zeroed; the remove function writes it back.
static u32 orig_l2_err_disable;

// Anything but polling or interrupts means interrupts.
static void sanitise_op_state(void)
{
	// Afterwards the probes' tests for POLL and INT are exact opposites, so a device gets either a
	// poll function or an interrupt, not neither.
	if (edac_op_state != EDAC_OPSTATE_POLL && edac_op_state != EDAC_OPSTATE_INT)
		edac_op_state = EDAC_OPSTATE_INT;
}

/* PCI and PCI Express. */

#define MPC85XX_PCI_ERR_DR 0x0000
#define MPC85XX_PCI_ERR_CAP_DR 0x0004
#define MPC85XX_PCI_ERR_EN 0x0008
#define PEX_ERR_ICCIE_EN_BIT 0x00020000
#define MPC85XX_PCI_ERR_ATTRIB 0x000c
#define MPC85XX_PCI_ERR_ADDR 0x0010
// This bit goes into the ERR_ADDR offset, which on PCI Express does the job that ERR_CAP_DR does
// on PCI: switching off capture.
#define PEX_ERR_ICCAD_DISR_BIT 0x00020000
#define MPC85XX_PCI_ERR_EXT_ADDR 0x0014
#define MPC85XX_PCI_ERR_DL 0x0018
#define MPC85XX_PCI_ERR_DH 0x001c
#define MPC85XX_PCI_GAS_TIMR 0x0020
#define MPC85XX_PCI_PCIX_TIMR 0x0024
#define MPC85XX_PCIE_ERR_CAP_R0 0x0028
#define MPC85XX_PCIE_ERR_CAP_R1 0x002c
#define MPC85XX_PCIE_ERR_CAP_R2 0x0030
#define MPC85XX_PCIE_ERR_CAP_R3 0x0034
// One offset, two registers: 0x0020 is the capture status when the controller is PCI Express.
#define MPC85XX_PCIE_ERR_CAP_STAT MPC85XX_PCI_GAS_TIMR

// Bits that alone are cleared without a word.
#define PCI_EDE_QUIET 0x80000040
// 0x580 is PCI_EDE_ADDR_PERR (0x400) plus the bits 0x100 and 0x80; any of them is reported as a
// parity error.
#define PCI_EDE_PERR_MASK 0x580
#define PCI_EDE_ADDR_PERR 0x400
#define PCI_EDE_RCVD_SERR 0x80000000
#define PCI_EDE_MST_ABRT 0x40

// Lives in the pvt_info area that edac_pci_alloc_ctl_info sizes for it, so it goes away with the
// control structure and is not freed separately.
struct mpc85xx_pci_pdata {
	const char *name;
	bool is_pcie;
	int edac_idx;
	void *pci_vbase;
	int irq;
};

// The registers are 32-bit big-endian. Offsets are in bytes, hence the step through char * before
// the cast.
static u32 pci_reg(struct mpc85xx_pci_pdata *p, unsigned int off) { return in_be32((volatile u32 *)((char *)p->pci_vbase + off)); }
static void pci_write(struct mpc85xx_pci_pdata *p, unsigned int off, u32 v) { out_be32((volatile u32 *)((char *)p->pci_vbase + off), v); }

// Logs, clears and counts PCI errors. 0x80000040 is cleared silently, and so is 0. 0x400 counts as
// a parity error alone. 0x440 counts as both kinds, because 0x40 is left once the parity bits and
// the received SERR are masked off.
static void mpc85xx_pci_check(struct edac_pci_ctl_info *pci)
{
	struct mpc85xx_pci_pdata *pdata = (struct mpc85xx_pci_pdata *)pci->pvt_info;
	u32 err_detect = pci_reg(pdata, MPC85XX_PCI_ERR_DR);

	// Master aborts and received system errors alone are routine.
	if ((err_detect & ~PCI_EDE_QUIET) == 0) {
		pci_write(pdata, MPC85XX_PCI_ERR_DR, err_detect);
		return;
	}

	printk(KERN_ERR "PCI error(s) detected\n");
	printk(KERN_ERR "PCI/X ERR_DR register: %#08x\n", err_detect);
	printk(KERN_ERR "PCI/X ERR_ATTRIB register: %#08x\n", pci_reg(pdata, MPC85XX_PCI_ERR_ATTRIB));
	printk(KERN_ERR "PCI/X ERR_ADDR register: %#08x\n", pci_reg(pdata, MPC85XX_PCI_ERR_ADDR));
	printk(KERN_ERR "PCI/X ERR_EXT_ADDR register: %#08x\n", pci_reg(pdata, MPC85XX_PCI_ERR_EXT_ADDR));
	printk(KERN_ERR "PCI/X ERR_DL register: %#08x\n", pci_reg(pdata, MPC85XX_PCI_ERR_DL));
	printk(KERN_ERR "PCI/X ERR_DH register: %#08x\n", pci_reg(pdata, MPC85XX_PCI_ERR_DH));

	// Writing ones clears the bits. Writing back the value read at the top, not all ones, leaves
	// an error that arrived in between set for the next check. The captured details are read
	// before this point.
	pci_write(pdata, MPC85XX_PCI_ERR_DR, err_detect);

	if (err_detect & PCI_EDE_PERR_MASK)
		edac_pci_handle_pe(pci, pci->ctl_name);
	// A master abort beside other errors counts as a non-parity error; only a received SERR never does.
	if ((err_detect & ~(PCI_EDE_PERR_MASK | PCI_EDE_RCVD_SERR)) != 0)
		edac_pci_handle_npe(pci, pci->ctl_name);
}

// Logs and clears PCI Express errors. Unlike mpc85xx_pci_check it does not call the parity and
// non-parity handlers of the EDAC core, so these errors show in the log and not in those counts.
static void mpc85xx_pcie_check(struct edac_pci_ctl_info *pci)
{
	struct mpc85xx_pci_pdata *pdata = (struct mpc85xx_pci_pdata *)pci->pvt_info;
	u32 err_detect = pci_reg(pdata, MPC85XX_PCI_ERR_DR);
	u32 err_cap_stat = pci_reg(pdata, MPC85XX_PCIE_ERR_CAP_STAT);

	printk(KERN_ERR "PCIe error(s) detected\n");
	printk(KERN_ERR "PCIe ERR_DR register: 0x%08x\n", err_detect);
	printk(KERN_ERR "PCIe ERR_CAP_STAT register: 0x%08x\n", err_cap_stat);
	// The capture registers are read before the status write below unlocks them; after it they
	// could already describe a later error.
	printk(KERN_ERR "PCIe ERR_CAP_R0 register: 0x%08x\n", pci_reg(pdata, MPC85XX_PCIE_ERR_CAP_R0));
	printk(KERN_ERR "PCIe ERR_CAP_R1 register: 0x%08x\n", pci_reg(pdata, MPC85XX_PCIE_ERR_CAP_R1));
	printk(KERN_ERR "PCIe ERR_CAP_R2 register: 0x%08x\n", pci_reg(pdata, MPC85XX_PCIE_ERR_CAP_R2));
	printk(KERN_ERR "PCIe ERR_CAP_R3 register: 0x%08x\n", pci_reg(pdata, MPC85XX_PCIE_ERR_CAP_R3));

	pci_write(pdata, MPC85XX_PCI_ERR_DR, err_detect);
	// Unlock the capture registers for the next error.
	pci_write(pdata, MPC85XX_PCIE_ERR_CAP_STAT, err_cap_stat | 0x1);
}

// Returns the offset of the PCI Express capability of bus 0, device 0, function 0, or 0 when the
// node has no host controller or the capability is absent. The probe takes a positive result to
// mean PCI Express.
static int mpc85xx_pcie_find_capability(struct device_node *np)
{
	struct pci_controller *hose = pci_find_hose_for_OF_device(np);
	if (!hose)
		return 0;
	return early_find_capability(hose, 0, 0, PCI_CAP_ID_EXP);
}

static irqreturn_t mpc85xx_pci_isr(int irq, void *dev_id)
{
	struct edac_pci_ctl_info *pci = (struct edac_pci_ctl_info *)dev_id;
	struct mpc85xx_pci_pdata *pdata = (struct mpc85xx_pci_pdata *)pci->pvt_info;

	// The interrupt line is shared, so an empty detect register means some other device raised it.
	if (!pci_reg(pdata, MPC85XX_PCI_ERR_DR))
		return IRQ_RET_NONE;
	if (pdata->is_pcie)
		mpc85xx_pcie_check(pci);
	else
		mpc85xx_pci_check(pci);
	return IRQ_RET_HANDLED;
}

static int mpc85xx_pci_err_probe(struct platform_device *op)
{
	struct resource r;
	int res = 0;

	// The function's address serves as the group's key. Releasing the group on failure undoes the
	// region, mapping and interrupt obtained so far; on success devres_remove_group drops just the
	// grouping, and the resources last until the device is unbound.
	if (!devres_open_group(&op->dev, (void *)mpc85xx_pci_err_probe, GFP_KERNEL))
		return -ENOMEM;

	struct edac_pci_ctl_info *pci = edac_pci_alloc_ctl_info(sizeof(struct mpc85xx_pci_pdata), "mpc85xx_pci_err");
	if (!pci) {
		devres_release_group(&op->dev, (void *)mpc85xx_pci_err_probe);
		return -ENOMEM;
	}

	// Polling unless asked otherwise would leave the line unserved.
	sanitise_op_state();

	if (!op->dev.platform_data) {
		dev_err(&op->dev, "no platform data");
		res = -ENXIO;
		goto err;
	}
	{
		// platform_data points to a pointer to the device node, hence the double indirection. The
		// inner block matters as well: C++ forbids a goto that jumps forward into the scope of
		// initialised variables, while err lies outside this one.
		struct device_node *np = *(struct device_node **)op->dev.platform_data;
		struct mpc85xx_pci_pdata *pdata = (struct mpc85xx_pci_pdata *)pci->pvt_info;
		pdata->name = "mpc85xx_pci_err";

		// Settled early because the poll function, the interrupt path and the register setup below
		// all depend on it.
		pdata->is_pcie = mpc85xx_pcie_find_capability(np) > 0;

		dev_set_drvdata(&op->dev, pci);
		pci->dev = &op->dev;
		pci->mod_name = "MPC85xx_edac";
		pci->ctl_name = pdata->name;
		pci->dev_name = dev_name(&op->dev);

		// In interrupt mode edac_check stays unset, which leaves the core nothing to poll.
		if (edac_op_state == EDAC_OPSTATE_POLL)
			pci->edac_check = pdata->is_pcie ? mpc85xx_pcie_check : mpc85xx_pci_check;

		pdata->edac_idx = edac_pci_idx++;

		res = of_address_to_resource(np, 0, &r);
		if (res) {
			printk(KERN_ERR "%s: Unable to get resource for PCI err regs\n", "mpc85xx_pci_err_probe");
			goto err;
		}
		// The error registers sit 0xe00 into the controller's block.
		r.start += 0xe00;
		// The end of the resource stays put while the start moves, so the region shrinks: a block
		// of 0x1000 bytes leaves 0x200.
		if (!devm_request_mem_region(&op->dev, r.start, resource_size(&r), pdata->name)) {
			printk(KERN_ERR "%s: Error while requesting mem region\n", "mpc85xx_pci_err_probe");
			res = -EBUSY;
			goto err;
		}
		pdata->pci_vbase = devm_ioremap(&op->dev, r.start, resource_size(&r));
		if (!pdata->pci_vbase) {
			printk(KERN_ERR "%s: Unable to setup PCI err regs\n", "mpc85xx_pci_err_probe");
			res = -ENOMEM;
			goto err;
		}

		// On PCI Express both capture and reporting are switched off during setup; they come back
		// at the end of the probe, once a handler is in place.
		if (pdata->is_pcie) {
			orig_pci_err_cap_dr = pci_reg(pdata, MPC85XX_PCI_ERR_ADDR);
			pci_write(pdata, MPC85XX_PCI_ERR_ADDR, ~0u);
			orig_pci_err_en = pci_reg(pdata, MPC85XX_PCI_ERR_EN);
			pci_write(pdata, MPC85XX_PCI_ERR_EN, 0);
		} else {
			orig_pci_err_cap_dr = pci_reg(pdata, MPC85XX_PCI_ERR_CAP_DR);
			// Master aborts are captured no more.
			pci_write(pdata, MPC85XX_PCI_ERR_CAP_DR, PCI_EDE_MST_ABRT);
			orig_pci_err_en = pci_reg(pdata, MPC85XX_PCI_ERR_EN);
			// The complement of the mask above, 0xffffffbf: everything except master aborts is
			// reported.
			pci_write(pdata, MPC85XX_PCI_ERR_EN, ~PCI_EDE_MST_ABRT);
		}
		// Clears what was latched before the probe, so old errors are not reported as new.
		pci_write(pdata, MPC85XX_PCI_ERR_DR, ~0u);
		// Unlock the capture registers.
		pci_write(pdata, MPC85XX_PCIE_ERR_CAP_STAT, 0x1);

		if (edac_pci_add_device(pci, pdata->edac_idx) > 0) {
			res = -ENODEV;
			goto err;
		}

		if (edac_op_state == EDAC_OPSTATE_INT) {
			// A result of 0 means there is no interrupt to map. It is turned into -EINVAL so that
			// it shares the failure branch with a refused request; the caller sees -ENODEV in both
			// cases.
			pdata->irq = (int)irq_of_parse_and_map(np, 0);
			res = pdata->irq ? devm_request_irq(&op->dev, (unsigned int)pdata->irq, mpc85xx_pci_isr,
							    IRQREQ_SHARED, "[EDAC] PCI err", pci)
					 : -EINVAL;
			if (res < 0) {
				printk(KERN_ERR "%s: Unable to request irq %d for MPC85xx PCI err\n",
				       "mpc85xx_pci_err_probe", pdata->irq);
				// The mapping is not a managed resource, so releasing the group would not undo it.
				if (pdata->irq)
					irq_dispose_mapping((unsigned int)pdata->irq);
				// The device was already added to the core and has to be withdrawn before err
				// frees its control structure.
				edac_pci_del_device(&op->dev);
				res = -ENODEV;
				goto err;
			}
			printk(KERN_INFO "MPC85xx_edac acquired irq %d for PCI Err\n", pdata->irq);
		}

		if (pdata->is_pcie) {
			// Everything but inbound configuration-cycle errors.
			pci_write(pdata, MPC85XX_PCI_ERR_EN, ~PEX_ERR_ICCIE_EN_BIT);
			// Replaces the all-ones value written earlier, so capture works again except for the
			// one kind of error also left out of ERR_EN.
			pci_write(pdata, MPC85XX_PCI_ERR_ADDR, PEX_ERR_ICCAD_DISR_BIT);
		}
	}

	devres_remove_group(&op->dev, (void *)mpc85xx_pci_err_probe);
	printk(KERN_INFO "MPC85xx_edac PCI err registered\n");
	return 0;

err:
	edac_pci_free_ctl_info(pci);
	devres_release_group(&op->dev, (void *)mpc85xx_pci_err_probe);
	return res;
}

static void mpc85xx_pci_err_remove(struct platform_device *op)
{
	struct edac_pci_ctl_info *pci = (struct edac_pci_ctl_info *)dev_get_drvdata(&op->dev);
	struct mpc85xx_pci_pdata *pdata = (struct mpc85xx_pci_pdata *)pci->pvt_info;

	// These writes need both pdata and the register mapping, so they come before the control
	// structure is freed.
	pci_write(pdata, pdata->is_pcie ? MPC85XX_PCI_ERR_ADDR : MPC85XX_PCI_ERR_CAP_DR, orig_pci_err_cap_dr);
	pci_write(pdata, MPC85XX_PCI_ERR_EN, orig_pci_err_en);

	edac_pci_del_device(&op->dev);
	edac_pci_free_ctl_info(pci);
}

// Matching is by platform device name and not by a device-tree compatible string; the node arrives
// through platform_data instead.
static const struct platform_id_entry mpc85xx_pci_err_match[] = {
	{"mpc85xx-pci-edac", 0},
	{"", 0},
};

// suppress_bind_attrs leaves out the driver's bind and unbind files, so it cannot be detached
// through sysfs.
static struct platform_driver mpc85xx_pci_err_driver = {
	.probe = mpc85xx_pci_err_probe,
	.remove_void = mpc85xx_pci_err_remove,
	.driver = {.name = "mpc85xx_pci_err", .suppress_bind_attrs = true},
	.id_table = mpc85xx_pci_err_match,
};

/* L2 cache. */

#define MPC85XX_L2_ERRINJHI 0x0000
#define MPC85XX_L2_ERRINJLO 0x0004
#define MPC85XX_L2_ERRINJCTL 0x0008
#define MPC85XX_L2_CAPTDATAHI 0x0020
#define MPC85XX_L2_CAPTDATALO 0x0024
#define MPC85XX_L2_CAPTECC 0x0028
#define MPC85XX_L2_ERRDET 0x0040
#define MPC85XX_L2_ERRDIS 0x0044
#define MPC85XX_L2_ERRINTEN 0x0048
#define MPC85XX_L2_ERRATTR 0x004c
#define MPC85XX_L2_ERRADDR 0x0050

#define L2_EDE_MULL2ERR 0x80000000
#define L2_EDE_TPARERR 0x00000010
#define L2_EDE_MBECCERR 0x00000008
#define L2_EDE_SBECCERR 0x00000004
#define L2_EDE_L2CFGERR 0x00000001
#define L2_EDE_CE_MASK L2_EDE_SBECCERR
// Equals 0x19. Together with the correctable bit 0x4 it covers the bits that lead to a count.
#define L2_EDE_UE_MASK (L2_EDE_TPARERR | L2_EDE_MBECCERR | L2_EDE_L2CFGERR)
#define L2_EDE_MASK (L2_EDE_MULL2ERR | L2_EDE_TPARERR | L2_EDE_MBECCERR | L2_EDE_SBECCERR | L2_EDE_L2CFGERR)
// L2_EDE_MASK without the multiple-error bit: 0x10 + 0x8 + 0x4 + 0x1 = 0x1d.
#define L2_EIE_MASK 0x1d

struct mpc85xx_l2_pdata {
	const char *name;
	int edac_idx;
	void *l2_vbase;
	int irq;
};

static u32 l2_reg(struct mpc85xx_l2_pdata *p, unsigned int off) { return in_be32((volatile u32 *)((char *)p->l2_vbase + off)); }
static void l2_write(struct mpc85xx_l2_pdata *p, unsigned int off, u32 v) { out_be32((volatile u32 *)((char *)p->l2_vbase + off), v); }

// Shared body of the three inject files; the callers differ only in the register offset they pass.
static ssize_t l2_inject_show(struct edac_device_ctl_info *edac_dev, char *data, unsigned int reg)
{
	return sysfs_emit(data, "0x%08x", l2_reg((struct mpc85xx_l2_pdata *)edac_dev->pvt_info, reg));
}

static ssize_t l2_inject_store(struct edac_device_ctl_info *edac_dev, const char *data, size_t count,
			       unsigned int reg)
{
	// Only numbers (in any base the text names) reach the register.
	if (data[0] < '0' || data[0] > '9')
		return 0;
	// Base 0 lets the prefix decide: "0x10" writes 16, "010" writes 8 and "10" writes 10. Text
	// after the number is ignored, and the cast keeps the low 32 bits.
	l2_write((struct mpc85xx_l2_pdata *)edac_dev->pvt_info, reg, (u32)simple_strtoul(data, nullptr, 0));
	return (ssize_t)count;
}

static ssize_t mpc85xx_l2_inject_data_hi_show(struct edac_device_ctl_info *d, char *data)
{
	return l2_inject_show(d, data, MPC85XX_L2_ERRINJHI);
}
static ssize_t mpc85xx_l2_inject_data_lo_show(struct edac_device_ctl_info *d, char *data)
{
	return l2_inject_show(d, data, MPC85XX_L2_ERRINJLO);
}
static ssize_t mpc85xx_l2_inject_ctrl_show(struct edac_device_ctl_info *d, char *data)
{
	return l2_inject_show(d, data, MPC85XX_L2_ERRINJCTL);
}
static ssize_t mpc85xx_l2_inject_data_hi_store(struct edac_device_ctl_info *d, const char *data, size_t count)
{
	return l2_inject_store(d, data, count, MPC85XX_L2_ERRINJHI);
}
static ssize_t mpc85xx_l2_inject_data_lo_store(struct edac_device_ctl_info *d, const char *data, size_t count)
{
	return l2_inject_store(d, data, count, MPC85XX_L2_ERRINJLO);
}
static ssize_t mpc85xx_l2_inject_ctrl_store(struct edac_device_ctl_info *d, const char *data, size_t count)
{
	return l2_inject_store(d, data, count, MPC85XX_L2_ERRINJCTL);
}

// The entry with the null name ends the list.
static struct edac_dev_sysfs_attribute mpc85xx_l2_sysfs_attributes[] = {
	{{"inject_data_hi", 0644}, mpc85xx_l2_inject_data_hi_show, mpc85xx_l2_inject_data_hi_store},
	{{"inject_data_lo", 0644}, mpc85xx_l2_inject_data_lo_show, mpc85xx_l2_inject_data_lo_store},
	{{"inject_ctrl", 0644}, mpc85xx_l2_inject_ctrl_show, mpc85xx_l2_inject_ctrl_store},
	{{nullptr, 0}, nullptr, nullptr},
};

// Logs, clears and counts L2 errors. 0x4 gives one correctable error and 0xc one of each kind.
// 0x80000000 alone is logged and cleared but not counted, and several uncorrectable bits in one
// reading count once.
static void mpc85xx_l2_check(struct edac_device_ctl_info *edac_dev)
{
	struct mpc85xx_l2_pdata *pdata = (struct mpc85xx_l2_pdata *)edac_dev->pvt_info;
	u32 err_detect = l2_reg(pdata, MPC85XX_L2_ERRDET);

	if (!(err_detect & L2_EDE_MASK))
		return;

	printk(KERN_ERR "ECC Error in CPU L2 cache\n");
	printk(KERN_ERR "L2 Error Detect Register: 0x%08x\n", err_detect);
	printk(KERN_ERR "L2 Error Capture Data High Register: 0x%08x\n", l2_reg(pdata, MPC85XX_L2_CAPTDATAHI));
	printk(KERN_ERR "L2 Error Capture Data Lo Register: 0x%08x\n", l2_reg(pdata, MPC85XX_L2_CAPTDATALO));
	printk(KERN_ERR "L2 Error Syndrome Register: 0x%08x\n", l2_reg(pdata, MPC85XX_L2_CAPTECC));
	printk(KERN_ERR "L2 Error Attributes Capture Register: 0x%08x\n", l2_reg(pdata, MPC85XX_L2_ERRATTR));
	printk(KERN_ERR "L2 Error Address Capture Register: 0x%08x\n", l2_reg(pdata, MPC85XX_L2_ERRADDR));

	// Follows the reads of the capture registers and clears just the bits seen above, so an error
	// that arrives meanwhile is kept for the next check.
	l2_write(pdata, MPC85XX_L2_ERRDET, err_detect);

	// Instance 0 and block 0 are the single pair the probe allocates.
	if (err_detect & L2_EDE_CE_MASK)
		edac_device_handle_ce(edac_dev, 0, 0, edac_dev->ctl_name);
	if (err_detect & L2_EDE_UE_MASK)
		edac_device_handle_ue(edac_dev, 0, 0, edac_dev->ctl_name);
}

static irqreturn_t mpc85xx_l2_isr(int irq, void *dev_id)
{
	struct edac_device_ctl_info *edac_dev = (struct edac_device_ctl_info *)dev_id;
	struct mpc85xx_l2_pdata *pdata = (struct mpc85xx_l2_pdata *)edac_dev->pvt_info;

	// Repeats the test made in mpc85xx_l2_check, because that function returns nothing and a
	// shared line needs to know whether this device raised the interrupt.
	if (!(l2_reg(pdata, MPC85XX_L2_ERRDET) & L2_EDE_MASK))
		return IRQ_RET_NONE;
	mpc85xx_l2_check(edac_dev);
	return IRQ_RET_HANDLED;
}

static int mpc85xx_l2_err_probe(struct platform_device *op)
{
	struct resource r;
	int res;

	if (!devres_open_group(&op->dev, (void *)mpc85xx_l2_err_probe, GFP_KERNEL))
		return -ENOMEM;

	// One instance "cpu" with one block "L" numbered from 2, which makes the block L2.
	// edac_dev_idx is advanced further down, so a probe that fails before then leaves the number
	// for the next one.
	struct edac_device_ctl_info *edac_dev = edac_device_alloc_ctl_info(
		sizeof(struct mpc85xx_l2_pdata), "cpu", 1, "L", 1, 2, nullptr, 0, edac_dev_idx);
	if (!edac_dev) {
		devres_release_group(&op->dev, (void *)mpc85xx_l2_err_probe);
		return -ENOMEM;
	}

	// Initialised ahead of the first goto err, since C++ does not let a goto jump over it.
	struct mpc85xx_l2_pdata *pdata = (struct mpc85xx_l2_pdata *)edac_dev->pvt_info;
	pdata->name = "mpc85xx_l2_err";
	edac_dev->dev = &op->dev;
	dev_set_drvdata(edac_dev->dev, edac_dev);
	edac_dev->ctl_name = pdata->name;
	edac_dev->dev_name = pdata->name;

	res = of_address_to_resource(op->dev.of_node, 0, &r);
	if (res) {
		printk(KERN_ERR "%s: Unable to get resource for L2 err regs\n", "mpc85xx_l2_err_probe");
		goto err;
	}
	// The error registers sit 0xe00 into the controller's block.
	r.start += 0xe00;
	if (!devm_request_mem_region(&op->dev, r.start, resource_size(&r), pdata->name)) {
		printk(KERN_ERR "%s: Error while requesting mem region\n", "mpc85xx_l2_err_probe");
		res = -EBUSY;
		goto err;
	}
	pdata->l2_vbase = devm_ioremap(&op->dev, r.start, resource_size(&r));
	if (!pdata->l2_vbase) {
		printk(KERN_ERR "%s: Unable to setup L2 err regs\n", "mpc85xx_l2_err_probe");
		res = -ENOMEM;
		goto err;
	}

	// Old errors are cleared before ERRDIS is opened, so they are not reported as new.
	l2_write(pdata, MPC85XX_L2_ERRDET, ~0u);
	orig_l2_err_disable = l2_reg(pdata, MPC85XX_L2_ERRDIS);
	// Report every error from here on.
	l2_write(pdata, MPC85XX_L2_ERRDIS, 0);

	edac_dev->mod_name = "MPC85xx_edac";
	if (edac_op_state == EDAC_OPSTATE_POLL)
		edac_dev->edac_check = mpc85xx_l2_check;
	// Has to be set before edac_device_add_device, which creates the files from it.
	edac_dev->sysfs_attributes = mpc85xx_l2_sysfs_attributes;
	pdata->edac_idx = edac_dev_idx++;

	if (edac_device_add_device(edac_dev) > 0) {
		res = -ENODEV;
		goto err;
	}

	if (edac_op_state == EDAC_OPSTATE_INT) {
		pdata->irq = (int)irq_of_parse_and_map(op->dev.of_node, 0);
		res = pdata->irq ? devm_request_irq(&op->dev, (unsigned int)pdata->irq, mpc85xx_l2_isr, IRQREQ_SHARED,
						    "[EDAC] L2 err", edac_dev)
				 : -EINVAL;
		if (res < 0) {
			printk(KERN_ERR "%s: Unable to request irq %d for MPC85xx L2 err\n", "mpc85xx_l2_err_probe",
			       pdata->irq);
			// Disposed by hand because the mapping does not belong to the devres group; 0 means
			// there is none.
			if (pdata->irq)
				irq_dispose_mapping((unsigned int)pdata->irq);
			edac_device_del_device(&op->dev);
			res = -ENODEV;
			goto err;
		}
		printk(KERN_INFO "MPC85xx_edac acquired irq %d for L2 Err\n", pdata->irq);
		edac_dev->op_state = OP_RUNNING_INTERRUPT;
		// Comes after the handler is installed; enabled earlier, the cache could raise an
		// interrupt that nothing here would clear.
		l2_write(pdata, MPC85XX_L2_ERRINTEN, L2_EIE_MASK);
	}

	devres_remove_group(&op->dev, (void *)mpc85xx_l2_err_probe);
	printk(KERN_INFO "MPC85xx_edac L2 err registered\n");
	return 0;

err:
	devres_release_group(&op->dev, (void *)mpc85xx_l2_err_probe);
	edac_device_free_ctl_info(edac_dev);
	return res;
}

static void mpc85xx_l2_err_remove(struct platform_device *op)
{
	struct edac_device_ctl_info *edac_dev = (struct edac_device_ctl_info *)dev_get_drvdata(&op->dev);
	struct mpc85xx_l2_pdata *pdata = (struct mpc85xx_l2_pdata *)edac_dev->pvt_info;

	if (edac_op_state == EDAC_OPSTATE_INT) {
		// Silences the cache's error interrupt first, undoing the last step of the probe.
		l2_write(pdata, MPC85XX_L2_ERRINTEN, 0);
		irq_dispose_mapping((unsigned int)pdata->irq);
	}
	// Needs pdata and the mapping, so it has to run before the control structure is freed.
	l2_write(pdata, MPC85XX_L2_ERRDIS, orig_l2_err_disable);
	edac_device_del_device(&op->dev);
	edac_device_free_ctl_info(edac_dev);
}

// The data pointers are null: the probe treats the listed controllers alike.
static const struct of_device_id mpc85xx_l2_err_of_match[] = {
	{"", "", "fsl,mpc8536-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8540-l2-cache-controller", nullptr},
	{"", "", "fsl,mpc8541-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8544-l2-cache-controller", nullptr},
	{"", "", "fsl,mpc8548-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8555-l2-cache-controller", nullptr},
	{"", "", "fsl,mpc8560-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8568-l2-cache-controller", nullptr},
	{"", "", "fsl,mpc8569-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8572-l2-cache-controller", nullptr},
	{"", "", "fsl,p1020-l2-cache-controller", nullptr},   {"", "", "fsl,p1021-l2-cache-controller", nullptr},
	{"", "", "fsl,p2020-l2-cache-controller", nullptr},   {"", "", "fsl,t2080-l2-cache-controller", nullptr},
	{},
};

static struct platform_driver mpc85xx_l2_err_driver = {
	.probe = mpc85xx_l2_err_probe,
	.remove_void = mpc85xx_l2_err_remove,
	.driver = {.name = "mpc85xx_l2_err", .of_match_table = mpc85xx_l2_err_of_match},
};

// platform_register_drivers goes through the array in order and, if one fails, unregisters those
// before it, so either all three are in place or none.
static struct platform_driver *const drivers[] = {
	&mpc85xx_mc_err_driver,
	&mpc85xx_l2_err_driver,
	&mpc85xx_pci_err_driver,
};

// Returns 0 even when registration fails; the failure shows only as a warning in the log.
int mpc85xx_mc_init(void)
{
	printk(KERN_INFO "MPC85xx_edac: DDR, L2 cache and PCI error reporting\n");

	// Must come before registration, which can run the probes at once: the L2 probe reads
	// edac_op_state without checking it.
	sanitise_op_state();

	if (platform_register_drivers(drivers, sizeof(drivers) / sizeof(drivers[0])))
		printk(KERN_WARNING "MPC85xx_edacdrivers fail to register\n");
	return 0;
}
device_initcall(mpc85xx_mc_init);
