// Softirq processing for the generic layer. The dedicated softirq stack
// comes with the external-interrupt dispatch; until then the current
// (boot or task) stack serves, which only costs depth.
#include <zelvo/interrupt.h>

void do_softirq_own_stack(void) { softirq_entry(); }
