// The enhanced local bus controller: banks found by the base address a
// flash or device driver was given, patterns of the user-programmable
// machines run on request, and the transfer-error interrupt, which logs
// what went wrong and wakes the NAND driver waiting on the flash machine.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/irqflags.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <arch/barrier.h>
#include <arch/fsl_lbc.h>

// Looks up local bus banks, runs patterns on them and turns controller events into log lines and
// wake-ups, all through the one controller record this pointer holds. Probe allocates and fills
// the record; until then, and after a failed probe, lookups and pattern runs return -ENODEV. A
// caller gets its fsl_upm from the find routine and passes it to the run routine. The interrupt
// handler leaves its status word in the record for the sleeper it wakes.
struct fsl_lbc_ctrl *fsl_lbc_ctrl_dev;

// Bits the controller may set that have no name here.
#define LTESR_UNKNOWN 0x1b37fffe

// Returns the number of the first valid bank that starts at addr_base, or a negative errno.
int fsl_lbc_find(phys_addr_t addr_base)
{
	if (!fsl_lbc_ctrl_dev || !fsl_lbc_ctrl_dev->regs)
		return -ENODEV;
	struct fsl_lbc_regs *lbc = fsl_lbc_ctrl_dev->regs;
	for (int i = 0; i < 12; i++) {
		u32 br = in_be32(&lbc->bank[i].br);
		u32 orr = in_be32(&lbc->bank[i].orr);
		// The option register's mask trims the bank's base but not the address asked for, so
		// callers pass the start of the bank. Within BR_BA, base 0xec000000 under mask 0xfc000000
		// gives 0xec000000 to compare.
		if ((br & BR_V) && (br & orr & BR_BA) == fsl_lbc_addr(addr_base))
			return i;
	}
	return -ENOENT;
}

// Use upm only after a return of 0: a bank with an unlisted port size fails with mxmr already set
// and width untouched.
int fsl_upm_find(phys_addr_t addr_base, struct fsl_upm *upm)
{
	int bank = fsl_lbc_find(addr_base);

	if (bank < 0)
		return bank;
	// No null check is needed here, because fsl_lbc_find has already made it.
	struct fsl_lbc_regs *lbc = fsl_lbc_ctrl_dev->regs;
	u32 br = in_be32(&lbc->bank[bank].br);
	// A bank not run by one of the three user-programmable machines has no mode register to offer
	// and is refused.
	switch (br & BR_MSEL) {
	case BR_MS_UPMA:
		upm->mxmr = &lbc->mamr;
		break;
	case BR_MS_UPMB:
		upm->mxmr = &lbc->mbmr;
		break;
	case BR_MS_UPMC:
		upm->mxmr = &lbc->mcmr;
		break;
	default:
		return -EINVAL;
	}
	switch (br & BR_PS) {
	case BR_PS_8:
		upm->width = 8;
		break;
	case BR_PS_16:
		upm->width = 16;
		break;
	case BR_PS_32:
		upm->width = 32;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// The mode register in upm->mxmr is not written here; preparing the machine is left to the caller.
int fsl_upm_run_pattern(struct fsl_upm *upm, void *io_base, u32 mar)
{
	unsigned long flags;
	int ret = 0;

	if (!fsl_lbc_ctrl_dev || !fsl_lbc_ctrl_dev->regs)
		return -ENODEV;
	// The address write and the access that starts the pattern must not
	// be split by the error interrupt.
	local_irq_save(flags);
	out_be32(&fsl_lbc_ctrl_dev->regs->mar, mar);
	// The access is as wide as the bank's port, and the zero written is only there to cause a bus
	// cycle.
	switch (upm->width) {
	case 8:
		out_8((volatile u8 *)io_base, 0);
		break;
	case 16:
		out_be16((volatile u16 *)io_base, 0);
		break;
	case 32:
		out_be32((volatile u32 *)io_base, 0);
		break;
	default:
		// No return from here: the saved interrupt state must still be restored below.
		ret = -EINVAL;
		break;
	}
	local_irq_restore(flags);
	return ret;
}

static void fsl_lbc_ctrl_init(struct fsl_lbc_ctrl *ctrl, struct device_node *node)
{
	struct fsl_lbc_regs *lbc = ctrl->regs;

	// Clear what is pending, enable every check.
	out_be32(&lbc->ltesr, in_be32(&lbc->ltesr) | 0xffffffff);
	out_be32(&lbc->lteatr, 0);
	out_be32(&lbc->ltear, 0);
	out_be32(&lbc->lteccr, 0xffffffff);
	// These are disable bits, so zero turns the checks on. Interrupts are enabled separately, at
	// the end of probe.
	out_be32(&lbc->ltedr, 0);
	// The longest bus monitor time-out: slow devices are not errors.
	if (of_device_is_compatible(node, "fsl,elbc"))
		out_be32(&lbc->lbcr, (in_be32(&lbc->lbcr) & ~LBCR_BMT) | LBCR_BMTPS);
}

// Serves both interrupt lines with the same record. Several bits may be set at once, so each is
// tested in turn rather than as exclusive cases.
int fsl_lbc_ctrl_irq(int irqno, void *data)
{
	struct fsl_lbc_ctrl *ctrl = (struct fsl_lbc_ctrl *)data;
	struct fsl_lbc_regs *lbc = ctrl->regs;
	unsigned long flags;
	u32 status;

	local_irq_save(flags);
	status = in_be32(&lbc->ltesr);
	// Nothing pending means the interrupt was not ours, which must be reported as such because the
	// second line is requested as shared.
	if (!status) {
		local_irq_restore(flags);
		return IRQ_RET_NONE;
	}
	// Status bits are cleared by writing ones. The value read above is kept, as the register no
	// longer holds it.
	out_be32(&lbc->ltesr, 0xffffffff);
	out_be32(&lbc->lteatr, 0);
	out_be32(&lbc->ltear, 0);
	ctrl->irq_status = status;

	if (status & LTESR_BM)
		dev_err(ctrl->dev, "Local bus monitor time-out: LTESR 0x%08X\n", status);
	if (status & LTESR_WP)
		dev_err(ctrl->dev, "Write protect error: LTESR 0x%08X\n", status);
	if (status & LTESR_ATMW)
		dev_err(ctrl->dev, "Atomic write error: LTESR 0x%08X\n", status);
	if (status & LTESR_ATMR)
		dev_err(ctrl->dev, "Atomic read error: LTESR 0x%08X\n", status);
	if (status & LTESR_CS)
		dev_err(ctrl->dev, "Chip select error: LTESR 0x%08X\n", status);
	// The woken NAND driver reads irq_status.
	if (status & LTESR_FCT) {
		dev_err(ctrl->dev, "FCM command time-out: LTESR 0x%08X\n", status);
		// Orders the store to irq_status before the wake-up, so the woken side does not see an
		// older status.
		smp_wmb();
		wake_up(&ctrl->irq_wait);
	}
	if (status & LTESR_PAR) {
		dev_err(ctrl->dev, "Parity or Uncorrectable ECC error: LTESR 0x%08X\n", status);
		smp_wmb();
		wake_up(&ctrl->irq_wait);
	}
	// Command completion is the normal case, so it wakes the waiter without logging.
	if (status & LTESR_CC) {
		smp_wmb();
		wake_up(&ctrl->irq_wait);
	}
	if (status & LTESR_UNKNOWN)
		dev_err(ctrl->dev, "Unknown error: LTESR 0x%08X\n", status);
	local_irq_restore(flags);
	return IRQ_RET_HANDLED;
}

int fsl_lbc_ctrl_probe(struct platform_device *pdev)
{
	struct device_node *node = pdev->dev.of_node;
	int ret;

	if (!node) {
		dev_err(&pdev->dev, "Device OF-Node is NULL\n");
		return -EFAULT;
	}
	fsl_lbc_ctrl_dev = (struct fsl_lbc_ctrl *)kzalloc(sizeof(*fsl_lbc_ctrl_dev), GFP_KERNEL);
	if (!fsl_lbc_ctrl_dev)
		return -ENOMEM;
	// The global is already set while regs is still null, which is why the lookups test both.
	platform_set_drvdata(pdev, fsl_lbc_ctrl_dev);
	init_waitqueue_head(&fsl_lbc_ctrl_dev->irq_wait);

	fsl_lbc_ctrl_dev->regs = (struct fsl_lbc_regs *)of_iomap(node, 0);
	if (!fsl_lbc_ctrl_dev->regs) {
		dev_err(&pdev->dev, "failed to get memory region\n");
		ret = -ENODEV;
		goto err;
	}
	fsl_lbc_ctrl_dev->irq[0] = (int)irq_of_parse_and_map(node, 0);
	if (!fsl_lbc_ctrl_dev->irq[0]) {
		dev_err(&pdev->dev, "failed to get irq resource\n");
		ret = -ENODEV;
		goto err;
	}
	fsl_lbc_ctrl_dev->dev = &pdev->dev;
	fsl_lbc_ctrl_init(fsl_lbc_ctrl_dev, node);

	// The handler may run from here on, so the registers, wait queue and dev pointer it uses are
	// set up first.
	ret = request_irq((unsigned int)fsl_lbc_ctrl_dev->irq[0], fsl_lbc_ctrl_irq, 0, "fsl-lbc", fsl_lbc_ctrl_dev);
	if (ret) {
		dev_err(&pdev->dev, "failed to install irq (%d)\n", fsl_lbc_ctrl_dev->irq[0]);
		goto err;
	}
	fsl_lbc_ctrl_dev->irq[1] = (int)irq_of_parse_and_map(node, 1);
	// The second line is optional: zero means the node has none, and probe carries on with the
	// first.
	if (fsl_lbc_ctrl_dev->irq[1]) {
		ret = request_irq((unsigned int)fsl_lbc_ctrl_dev->irq[1], fsl_lbc_ctrl_irq, IRQREQ_SHARED,
				  "fsl-lbc-err", fsl_lbc_ctrl_dev);
		if (ret) {
			dev_err(&pdev->dev, "failed to install irq (%d)\n", fsl_lbc_ctrl_dev->irq[1]);
			// The first handler must go before the error path unmaps the registers and frees the
			// record it uses.
			free_irq((unsigned int)fsl_lbc_ctrl_dev->irq[0], fsl_lbc_ctrl_dev);
			goto err;
		}
	}
	// Comes last, so that the controller raises no event before its handlers are installed.
	out_be32(&fsl_lbc_ctrl_dev->regs->lteir, LTESR_MASK);
	return 0;

err:
	// The record was zeroed on allocation, so regs is null if mapping failed.
	if (fsl_lbc_ctrl_dev->regs)
		iounmap(fsl_lbc_ctrl_dev->regs);
	kfree(fsl_lbc_ctrl_dev);
	// Clearing the global makes later lookups return -ENODEV instead of following a freed pointer.
	fsl_lbc_ctrl_dev = nullptr;
	platform_set_drvdata(pdev, nullptr);
	return ret;
}

static const struct of_device_id fsl_lbc_match[] = {
	{"", "", "fsl,elbc", nullptr},
	{"", "", "fsl,pq3-localbus", nullptr},
	{"", "", "fsl,pq2-localbus", nullptr},
	{"", "", "fsl,pq2pro-localbus", nullptr},
	{},
};

static struct platform_driver fsl_lbc_ctrl_driver = {
	.probe = fsl_lbc_ctrl_probe,
	.driver = {.name = "fsl-lbc", .bus = nullptr, .of_match_table = fsl_lbc_match},
};

static int fsl_lbc_init(void) { return platform_driver_register(&fsl_lbc_ctrl_driver); }
// Subsystem level comes after the arch level at which boards publish their devices, and before
// ordinary device drivers.
subsys_initcall(fsl_lbc_init);
