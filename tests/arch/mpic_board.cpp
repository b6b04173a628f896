/*
 * Brings up an MPIC with fixed settings; start() must succeed before next_irq() takes interrupts
 * from it.
 */
#include "arch/mpic_board.h"

#include <arch/mpic.h>

namespace mpicboard {

bool start()
{
	struct mpic *m = mpic_alloc(nullptr, 0, MPIC_CFG_BIG_ENDIAN_REGS | MPIC_CFG_ONE_DEST_CPU, 0, 256, " OpenPIC  ");
	if (!m)
		return false;
	mpic_init(m);
	return true;
}

unsigned int next_irq()
{
	return mpic_get_irq();
}

} // namespace mpicboard
