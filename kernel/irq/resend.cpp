// Software resend: an edge that arrived while its line could not take it is
// replayed through the chip's retrigger when the line is enabled again.
// Level lines re-assert by themselves once unmasked and are never resent.
#include <zelvo/irq.h>

#include "internals.h"

int irq_resend_check(struct irq_desc *desc, bool inject)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (desc->status & IRQ_LEVEL) {
		desc->core_state &= ~IRQS_PENDING;
		return -EINVAL;
	}
	if (desc->core_state & IRQS_REPLAY)
		return -EBUSY;
	if (!(desc->core_state & IRQS_PENDING) && !inject)
		return 0;
	desc->core_state &= ~IRQS_PENDING;
	// Without a retrigger there is no way to replay it: the edge is dropped.
	if (!chip->irq_retrigger || !chip->irq_retrigger(&desc->irq_data))
		return -EINVAL;
	desc->core_state |= IRQS_REPLAY;
	return 0;
}
