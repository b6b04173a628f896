// What the interrupt core's files share among themselves.
#pragma once

#include <zelvo/irqdesc.h>

// The rate-limited descriptor report of a line that took an interrupt
// nobody was set up for.
void irq_desc_print_report(struct irq_desc *desc);
