// The two built-in chips: "none", the chip of every line nobody has set up,
// and "dummy", whose operations do nothing.
#include <zelvo/irq.h>
#include <zelvo/printk.h>

#include "internals.h"

static int noop_ret(struct irq_data *data) { return 0; }

static void noop(struct irq_data *data) {}

// An interrupt acknowledged on a line without a chip: report it.
static void ack_bad(struct irq_data *data)
{
	struct irq_desc *desc = irq_data_to_desc(data);

	irq_desc_print_report(desc);
	pr_crit("unexpected IRQ trap at vector %02x\n", data->irq);
}

const struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = CHIPF_SKIP_SET_WAKE,
};

const struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = CHIPF_SKIP_SET_WAKE,
};
