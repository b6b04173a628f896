// The link watch: the operational state follows the carrier and the
// dormant and testing marks. Until state changes are queued and batched,
// nothing waits on the queue, so flushing and draining find it empty.
#include <zelvo/netdevice.h>
#include <zelvo/bitops.h>

void linkwatch_init_operstate(struct net_device *dev)
{
	u8 state = OPER_UP;

	if (test_bit(STATE_NOCARRIER, &dev->state_bits))
		state = OPER_DOWN;
	else if (test_bit(STATE_DORMANT, &dev->state_bits))
		state = OPER_DORMANT;
	else if (test_bit(STATE_TESTING, &dev->state_bits))
		state = OPER_TESTING;
	dev->operstate = state;
}

void linkwatch_flush_dev(struct net_device *dev) { (void)dev; }

// The operational state follows at once until events are queued and batched.
void linkwatch_fire_event(struct net_device *dev) { linkwatch_init_operstate(dev); }

void linkwatch_drain(void) {}
