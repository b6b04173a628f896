/*
 * The QUICC Engine interrupt controller: up to 64 internal sources
 * gathered onto a high and a low output, each an MPIC input whose chained
 * handler finds the pending source and runs it.
 */
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/irq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <arch/barrier.h>

// Presents the QUICC Engine's internal interrupt sources as an irq domain. A static table gives
// each supported source its mask bit and mask register; the domain's map step refuses anything the
// table lacks, so the mask callbacks can index it without checks of their own. At run time a
// parent interrupt enters a chained handler, which reads a vector register, translates the source
// number through the domain, runs that interrupt and then ends the parent one. Probe prepares the
// registers and the domain before it installs the chained handlers, because those need both.
#define NR_QE_IC_INTS 64

#define QEIC_CICR 0x00
#define QEIC_CIVEC 0x04
#define QEIC_CIPXCC 0x10
#define QEIC_CIPYCC 0x14
#define QEIC_CIPWCC 0x18
#define QEIC_CIPZCC 0x1c
#define QEIC_CIMR 0x20
#define QEIC_CRIMR 0x24
#define QEIC_CIPRTA 0x30
#define QEIC_CIPRTB 0x34
#define QEIC_CHIVEC 0x60

struct qe_ic_ctrl {
	u32 *regs;
	struct irq_domain *domain;
	// Mapped interrupts point at this per-controller copy of qe_ic_irq_chip, so it must live as
	// long as they do.
	struct irq_chip chip;
	// Optional: if it is zero, negative or equal to virq_low, probe serves both outputs through
	// virq_low.
	int virq_high;
	int virq_low;
};

struct qe_ic_source {
	// Zero marks a reserved source, which qe_ic_host_map refuses.
	u32 mask;
	u32 mask_reg;
	u8 pri_code;
	u32 pri_reg;
};

// Guards the read-modify-write of the mask registers. Many sources share one register, so two
// unlocked callers could lose each other's bit.
static DEFINE_SPINLOCK(qe_ic_lock);

// Sources without an entry are reserved.
struct qe_ic_table {
	struct qe_ic_source src[44];
};

// Spreads the sparse list into an array indexed by source number. The result initialises a
// constexpr object, so this runs at compile time and an entry with a src of 44 or more would fail
// to build rather than write past the array.
static constexpr struct qe_ic_table qe_ic_make_table(void)
{
	struct qe_ic_table t = {};
	struct {
		unsigned int src;
		struct qe_ic_source info;
	} const entries[] = {
		{1, {0x00008000, QEIC_CIMR, 0, QEIC_CIPWCC}},
		{2, {0x00004000, QEIC_CIMR, 1, QEIC_CIPWCC}},
		{3, {0x00002000, QEIC_CIMR, 2, QEIC_CIPWCC}},
		{10, {0x00000040, QEIC_CIMR, 1, QEIC_CIPZCC}},
		{11, {0x00000020, QEIC_CIMR, 2, QEIC_CIPZCC}},
		{12, {0x00000010, QEIC_CIMR, 3, QEIC_CIPZCC}},
		{13, {0x00000008, QEIC_CIMR, 4, QEIC_CIPZCC}},
		{14, {0x00000004, QEIC_CIMR, 5, QEIC_CIPZCC}},
		{15, {0x00000002, QEIC_CIMR, 6, QEIC_CIPZCC}},
		{20, {0x10000000, QEIC_CRIMR, 3, QEIC_CIPRTA}},
		{25, {0x00800000, QEIC_CRIMR, 0, QEIC_CIPRTB}},
		{26, {0x00400000, QEIC_CRIMR, 1, QEIC_CIPRTB}},
		{27, {0x00200000, QEIC_CRIMR, 2, QEIC_CIPRTB}},
		{28, {0x00100000, QEIC_CRIMR, 3, QEIC_CIPRTB}},
		{32, {0x80000000, QEIC_CIMR, 0, QEIC_CIPXCC}},
		{33, {0x40000000, QEIC_CIMR, 1, QEIC_CIPXCC}},
		{34, {0x20000000, QEIC_CIMR, 2, QEIC_CIPXCC}},
		{35, {0x10000000, QEIC_CIMR, 3, QEIC_CIPXCC}},
		{36, {0x08000000, QEIC_CIMR, 4, QEIC_CIPXCC}},
		{40, {0x00800000, QEIC_CIMR, 0, QEIC_CIPYCC}},
		{41, {0x00400000, QEIC_CIMR, 1, QEIC_CIPYCC}},
		{42, {0x00200000, QEIC_CIMR, 2, QEIC_CIPYCC}},
		{43, {0x00100000, QEIC_CIMR, 3, QEIC_CIPYCC}},
	};

	for (const auto &e : entries)
		t.src[e.src] = e.info;
	return t;
}

static constexpr struct qe_ic_table qe_ic_table = qe_ic_make_table();

// reg is a byte offset, hence the step through u8 *; added to a u32 * it would reach four times
// too far.
static inline u32 qe_ic_read(u32 *base, unsigned int reg) { return in_be32((u32 *)((u8 *)base + reg)); }
static inline void qe_ic_write(u32 *base, unsigned int reg, u32 value)
{
	out_be32((u32 *)((u8 *)base + reg), value);
}

static inline struct qe_ic_ctrl *qe_ic_from_irq_data(struct irq_data *d)
{
	return (struct qe_ic_ctrl *)irq_data_get_irq_chip_data(d);
}

// Sets or clears the source's bit in its own mask register.
static void qe_ic_set_mask(struct irq_data *d, bool enable)
{
	struct qe_ic_ctrl *qe_ic = qe_ic_from_irq_data(d);
	// The index needs no check here, because qe_ic_host_map gives this chip only to sources below
	// 44 that have a mask.
	const struct qe_ic_source *src = &qe_ic_table.src[irqd_to_hwirq(d)];
	unsigned long flags;
	u32 temp;

	spin_lock_irqsave(&qe_ic_lock, flags);
	temp = qe_ic_read(qe_ic->regs, src->mask_reg);
	// Source 1, for example, owns 0x00008000 in QEIC_CIMR: unmasking ORs that bit in, masking
	// clears it, and the other sources' bits go back as they were read.
	qe_ic_write(qe_ic->regs, src->mask_reg, enable ? temp | src->mask : temp & ~src->mask);
	// A mask must reach the device before interrupts are enabled again.
	if (!enable)
		mb();
	spin_unlock_irqrestore(&qe_ic_lock, flags);
}

static void qe_ic_unmask_irq(struct irq_data *d) { qe_ic_set_mask(d, true); }

static void qe_ic_mask_irq(struct irq_data *d) { qe_ic_set_mask(d, false); }

// irq_mask_ack is the plain mask function, so the level flow silences a source without a separate
// acknowledge write.
static const struct irq_chip qe_ic_irq_chip = {
	.name = "QEIC",
	.irq_mask = qe_ic_mask_irq,
	.irq_mask_ack = qe_ic_mask_irq,
	.irq_unmask = qe_ic_unmask_irq,
};

static int qe_ic_host_match(struct irq_domain *h, struct device_node *node, enum irq_domain_bus_token bus_token)
{
	struct device_node *of_node = to_of_node(h->fwnode);

	// A domain without a node of its own takes any.
	return of_node == nullptr || of_node == node;
}

static int qe_ic_host_map(struct irq_domain *h, unsigned int virq, unsigned long hw)
{
	struct qe_ic_ctrl *qe_ic = (struct qe_ic_ctrl *)h->host_private;

	// The domain spans 64 numbers but the table only 44, so 44 to 63 must be stopped before the
	// lookup below.
	if (hw >= ARRAY_SIZE(qe_ic_table.src)) {
		pr_err("%s: Invalid hw irq number for QEIC\n", __func__);
		return -EINVAL;
	}
	if (qe_ic_table.src[hw].mask == 0) {
		printk(KERN_ERR "Can't map reserved IRQ\n");
		return -EINVAL;
	}
	// The mask callbacks get the controller back from this chip data, so it is set before the chip
	// itself is installed.
	irq_set_chip_data(virq, qe_ic);
	irq_set_status_flags(virq, IRQ_LEVEL);
	irq_set_chip_and_handler(virq, &qe_ic->chip, handle_level_irq);
	return 0;
}

static const struct irq_domain_ops qe_ic_host_ops = {
	.match = qe_ic_host_match,
	.map = qe_ic_host_map,
	.xlate = irq_domain_xlate_onetwocell,
};

// The virtual interrupt of the source a vector register names, or 0.
static unsigned int qe_ic_get_irq(struct qe_ic_ctrl *qe_ic, unsigned int vec_reg)
{
	// The source number is the top six bits, so it lies between 0 and 63: a register value of
	// 0x84000000 gives source 33.
	unsigned int irq = qe_ic_read(qe_ic->regs, vec_reg) >> 26;

	if (irq == 0)
		return 0;
	// A source that was never mapped also yields 0, which the callers treat like no pending
	// source.
	return irq_find_mapping(qe_ic->domain, irq);
}

static inline void qe_ic_parent_eoi(struct irq_desc *desc)
{
	const struct irq_chip *chip = irq_desc_get_chip(desc);

	if (chip && chip->irq_eoi)
		chip->irq_eoi(irq_desc_get_irq_data(desc));
}

// Runs at most one source per parent interrupt. The parent is ended even when no source was found,
// and only after the source's handler has returned.
static void qe_ic_cascade(struct irq_desc *desc, unsigned int vec_reg)
{
	struct qe_ic_ctrl *qe_ic = (struct qe_ic_ctrl *)irq_desc_get_handler_data(desc);
	unsigned int cascade_irq;

	BUG_ON(!qe_ic);
	cascade_irq = qe_ic_get_irq(qe_ic, vec_reg);
	if (cascade_irq)
		generic_handle_irq(cascade_irq);
	qe_ic_parent_eoi(desc);
}

static void qe_ic_cascade_low(struct irq_desc *desc) { qe_ic_cascade(desc, QEIC_CIVEC); }

static void qe_ic_cascade_high(struct irq_desc *desc) { qe_ic_cascade(desc, QEIC_CHIVEC); }

static void qe_ic_cascade_muxed_mpic(struct irq_desc *desc)
{
	struct qe_ic_ctrl *qe_ic = (struct qe_ic_ctrl *)irq_desc_get_handler_data(desc);
	unsigned int cascade_irq;

	BUG_ON(!qe_ic);
	// One input for both outputs: the high one is served first.
	cascade_irq = qe_ic_get_irq(qe_ic, QEIC_CHIVEC);
	// The low vector is read only when the high one gave no mapped interrupt, so one call never
	// runs both.
	if (!cascade_irq)
		cascade_irq = qe_ic_get_irq(qe_ic, QEIC_CIVEC);
	if (cascade_irq)
		generic_handle_irq(cascade_irq);
	qe_ic_parent_eoi(desc);
}

int qe_ic_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	irq_flow_handler_t low_handler, high_handler;
	struct qe_ic_ctrl *qe_ic;
	struct resource *res;
	struct device_node *node = pdev->dev.of_node;

	res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!res) {
		dev_err(dev, "no memory resource defined\n");
		return -ENODEV;
	}
	qe_ic = (struct qe_ic_ctrl *)devm_kzalloc(dev, sizeof(*qe_ic), GFP_KERNEL);
	if (!qe_ic)
		return -ENOMEM;
	qe_ic->regs = (u32 *)devm_ioremap(dev, res->start, resource_size(res));
	if (!qe_ic->regs) {
		dev_err(dev, "failed to ioremap() registers\n");
		return -ENODEV;
	}

	qe_ic->chip = qe_ic_irq_chip;
	qe_ic->virq_high = platform_get_irq(pdev, 0);
	qe_ic->virq_low = platform_get_irq(pdev, 1);
	// The low output is mandatory, while a missing high one only selects the muxed handler below.
	if (qe_ic->virq_low <= 0)
		return -ENODEV;

	if (qe_ic->virq_high > 0 && qe_ic->virq_high != qe_ic->virq_low) {
		low_handler = qe_ic_cascade_low;
		high_handler = qe_ic_cascade_high;
	} else {
		// The null high_handler keeps the code below from installing a second handler on an input
		// that is shared or absent.
		low_handler = qe_ic_cascade_muxed_mpic;
		high_handler = nullptr;
	}

	qe_ic->domain = irq_domain_create_linear(of_fwnode_handle(node), NR_QE_IC_INTS, &qe_ic_host_ops, qe_ic);
	if (!qe_ic->domain) {
		dev_err(dev, "failed to add irq domain\n");
		return -ENODEV;
	}

	qe_ic_write(qe_ic->regs, QEIC_CICR, 0);
	// The handler may run as soon as it is installed, so regs and domain must be set by now. The
	// qe_ic passed here is what it reads back as handler data.
	irq_set_chained_handler_and_data((unsigned int)qe_ic->virq_low, low_handler, qe_ic);
	if (high_handler)
		irq_set_chained_handler_and_data((unsigned int)qe_ic->virq_high, high_handler, qe_ic);
	return 0;
}

static const struct of_device_id qe_ic_ids[] = {
	{.name = "", .type = "", .compatible = "fsl,qe-ic", .data = nullptr},
	{.name = "", .type = "qeic", .compatible = "", .data = nullptr},
	{},
};

static struct platform_driver qe_ic_driver = {
	.probe = qe_ic_probe,
	.remove = nullptr,
	.driver = {.name = "qe-ic", .bus = nullptr, .of_match_table = qe_ic_ids},
};

int qe_ic_register(void) { return platform_driver_register(&qe_ic_driver); }
// The subsys level comes before ordinary device initcalls, so the driver is registered ahead of
// drivers that start there.
subsys_initcall(qe_ic_register);
