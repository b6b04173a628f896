// The integrated flash controller: maps its registers, reads its version
// and bank count, reports transactions that no bank decodes, collects the
// NAND machine's completion events for the NAND driver, and makes the
// flash devices below it.
#include <zelvo/fsl_ifc.h>

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/irqflags.h>
#include <zelvo/irqdomain.h>
#include <zelvo/module.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>

// Probe publishes one controller record in fsl_ifc_ctrl_dev, which fsl_ifc_find and other modules
// use to reach the registers. It maps those registers first, because the version read from them
// settles the bank count and the place of the run-time block. Interrupts are requested only once
// old errors are cleared and the wait queue is ready, and the child devices come last. Both
// handlers go through ifc_nand_event_check, which leaves the event bits in nand_status and wakes
// nand_wait. Removal runs the other way: children first, then the handlers, and the register
// mapping last.
struct ifc_ctrl *fsl_ifc_ctrl_dev;
EXPORT_SYMBOL(fsl_ifc_ctrl_dev);

// Gives the index of the first valid bank whose base address field equals addr_base as converted
// by convert_ifc_address. The result is -ENODEV while no controller is mapped and -ENOENT when no
// bank matches. Only the bank_count banks settled by probe are looked at.
int fsl_ifc_find(u32 addr_base)
{
	struct ifc_ctrl *ctrl = fsl_ifc_ctrl_dev;

	if (!ctrl || !ctrl->global_regs)
		return -ENODEV;
	for (int i = 0; i < ctrl->bank_count; i++) {
		u32 cspr = ifc_global_in(ctrl, FSL_IFC_CSPR(i));
		if ((cspr & CSPR_V) && (cspr & CSPR_BA) == convert_ifc_address(addr_base))
			return i;
	}
	return -ENOENT;
}
EXPORT_SYMBOL(fsl_ifc_find);

// Returns the event bits, or 0 when there are none, and the handlers turn that into handled or
// not. Just the bits that were read are written back, so an event raised after the read is not
// acknowledged with them. nand_status is filled before the wake-up, so a woken waiter finds the
// bits there.
u32 ifc_nand_event_check(struct ifc_ctrl *ctrl)
{
	unsigned long flags;
	u32 stat;

	local_irq_save(flags);
	stat = ifc_nand_in(ctrl, IFC_NAND_EVTER_STAT);
	if (stat) {
		ifc_nand_out(ctrl, IFC_NAND_EVTER_STAT, stat);
		ctrl->nand_status = stat;
		wake_up(&ctrl->nand_wait);
	}
	local_irq_restore(flags);
	return stat;
}
EXPORT_SYMBOL(ifc_nand_event_check);

namespace {

irqreturn_t fsl_ifc_nand_irq(int irq, void *data)
{
	return ifc_nand_event_check((struct ifc_ctrl *)data) ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

// The line is requested as shared, so the handler claims the interrupt only if it found an error
// or a NAND event. It checks NAND events as well because the second interrupt is optional: without
// it, this is the handler that collects them.
irqreturn_t fsl_ifc_ctrl_irq(int irq, void *data)
{
	struct ifc_ctrl *ctrl = (struct ifc_ctrl *)data;
	irqreturn_t ret = IRQ_RET_NONE;
	u32 stat = ifc_global_in(ctrl, FSL_IFC_CM_EVTER_STAT);

	if (stat) {
		dev_err(ctrl->dev, "transaction sent to IFC is not mapped to any memory bank 0x%08X\n", stat);
		ifc_global_out(ctrl, FSL_IFC_CM_EVTER_STAT, IFC_CM_EVTER_CSER);
		u32 err_attr = ifc_global_in(ctrl, FSL_IFC_CM_ERATTR0);
		u32 err_addr = ifc_global_in(ctrl, FSL_IFC_CM_ERATTR1);
		// Bit 31 tells a read from a write. With err_attr 0x81200500 the error is a read, the AXI
		// ID printed is 0x12 and the SRC ID is 0x05.
		if (err_attr & 0x80000000u)
			dev_err(ctrl->dev, "Read transaction error CM_ERATTR0 0x%08X\n", err_attr);
		else
			dev_err(ctrl->dev, "Write transaction error CM_ERATTR0 0x%08X\n", err_attr);
		dev_err(ctrl->dev, "AXI ID of the error transaction 0x%08X\n", (err_attr >> 20) & 0xff);
		dev_err(ctrl->dev, "SRC ID of the error transaction 0x%08X\n", (err_attr >> 8) & 0xff);
		dev_err(ctrl->dev, "Transaction Address corresponding to error ERADDR 0x%08X\n", err_addr);
		ret = IRQ_RET_HANDLED;
	}
	if (ifc_nand_event_check(ctrl))
		ret = IRQ_RET_HANDLED;
	return ret;
}

void fsl_ifc_ctrl_init(struct ifc_ctrl *ctrl)
{
	if (ifc_global_in(ctrl, FSL_IFC_CM_EVTER_STAT) & IFC_CM_EVTER_CSER)
		ifc_global_out(ctrl, FSL_IFC_CM_EVTER_STAT, IFC_CM_EVTER_CSER);
	ifc_global_out(ctrl, FSL_IFC_CM_EVTER_EN, IFC_CM_EVTER_CSER);
	ifc_global_out(ctrl, FSL_IFC_CM_EVTER_INTR_EN, IFC_CM_EVTER_CSER);
	ifc_global_out(ctrl, FSL_IFC_CM_ERATTR0, 0);
	ifc_global_out(ctrl, FSL_IFC_CM_ERATTR1, 0);
}

void fsl_ifc_dispose(struct ifc_ctrl *ctrl)
{
	if (ctrl->nand_irq)
		irq_dispose_mapping(ctrl->nand_irq);
	irq_dispose_mapping(ctrl->err_irq);
}

int fsl_ifc_ctrl_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct ifc_ctrl *ctrl;
	int ret;

	dev_info(dev, "Freescale Integrated Flash Controller\n");
	ctrl = (struct ifc_ctrl *)devm_kzalloc(dev, sizeof(*ctrl), GFP_KERNEL);
	if (!ctrl)
		return -ENOMEM;
	fsl_ifc_ctrl_dev = ctrl;
	dev_set_drvdata(dev, ctrl);

	ctrl->global_regs = (u8 *)of_iomap(dev->of_node, 0);
	if (!ctrl->global_regs) {
		dev_err(dev, "failed to get memory region\n");
		return -ENODEV;
	}
	ctrl->regs_le = of_property_read_bool(dev->of_node, "little-endian");

	// The mask keeps the major number in bits 24 to 27 and the minor in bits 16 to 19, so the
	// comparisons below see nothing else: 0x01010000 prints as 1.1.
	u32 version = ifc_global_in(ctrl, FSL_IFC_REV) & 0x0f0f0000u;
	int banks = version == FSL_IFC_VERSION_1_0_0 ? 4 : FSL_IFC_BANK_COUNT;
	dev_info(dev, "IFC version %d.%d, %d banks\n", (int)(version >> 24), (int)((version >> 16) & 0xf), banks);
	ctrl->version = version;
	ctrl->bank_count = banks;
	ctrl->runtime_regs = ctrl->global_regs + (version >= FSL_IFC_VERSION_2_0_0 ? 0x10000 : 0x1000);

	ctrl->err_irq = irq_of_parse_and_map(dev->of_node, 0);
	if (!ctrl->err_irq) {
		dev_err(dev, "failed to get irq resource for IFC\n");
		ret = -ENODEV;
		goto err_unmap;
	}
	ctrl->dev = dev;
	ctrl->nand_irq = irq_of_parse_and_map(dev->of_node, 1);

	fsl_ifc_ctrl_init(ctrl);
	init_waitqueue_head(&ctrl->nand_wait);

	ret = request_irq(ctrl->err_irq, fsl_ifc_ctrl_irq, IRQREQ_SHARED, "fsl-ifc", ctrl);
	if (ret) {
		dev_err(dev, "failed to install irq (%d)\n", ctrl->err_irq);
		goto err_dispose;
	}
	if (ctrl->nand_irq) {
		ret = request_irq(ctrl->nand_irq, fsl_ifc_nand_irq, 0, "fsl-ifc-nand", ctrl);
		if (ret) {
			dev_err(dev, "failed to install irq (%d)\n", ctrl->nand_irq);
			goto err_free_err_irq;
		}
	}
	ret = of_platform_default_populate(dev->of_node, nullptr, dev);
	if (ret)
		goto err_free_nand_irq;
	return 0;

// The labels undo the steps in reverse, and each failure enters at the last step that succeeded.
// The handlers go before the mapping because they read the registers.
err_free_nand_irq:
	if (ctrl->nand_irq)
		free_irq(ctrl->nand_irq, ctrl);
err_free_err_irq:
	free_irq(ctrl->err_irq, ctrl);
err_dispose:
	fsl_ifc_dispose(ctrl);
err_unmap:
	iounmap(ctrl->global_regs);
	ctrl->global_regs = nullptr;
	return ret;
}

int fsl_ifc_ctrl_remove(struct platform_device *pdev)
{
	struct ifc_ctrl *ctrl = (struct ifc_ctrl *)dev_get_drvdata(&pdev->dev);

	of_platform_depopulate(&pdev->dev);
	if (ctrl->nand_irq)
		free_irq(ctrl->nand_irq, ctrl);
	free_irq(ctrl->err_irq, ctrl);
	fsl_ifc_dispose(ctrl);
	iounmap(ctrl->global_regs);
	ctrl->global_regs = nullptr;
	dev_set_drvdata(&pdev->dev, nullptr);
	// The record goes with the device: nobody may find it afterwards.
	if (fsl_ifc_ctrl_dev == ctrl)
		fsl_ifc_ctrl_dev = nullptr;
	return 0;
}

const struct of_device_id fsl_ifc_match[] = {
	{.compatible = "fsl,ifc"},
	{},
};

struct platform_driver fsl_ifc_ctrl_driver;

} // namespace

int fsl_ifc_init(void)
{
	fsl_ifc_ctrl_driver.probe = fsl_ifc_ctrl_probe;
	fsl_ifc_ctrl_driver.remove = fsl_ifc_ctrl_remove;
	fsl_ifc_ctrl_driver.driver.name = "fsl-ifc";
	fsl_ifc_ctrl_driver.driver.of_match_table = fsl_ifc_match;
	return platform_driver_register(&fsl_ifc_ctrl_driver);
}
subsys_initcall(fsl_ifc_init);
