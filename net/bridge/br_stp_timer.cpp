// Spanning-tree timers. Without the protocol they are installed but never
// armed; their handlers have nothing to do yet.
#include <zelvo/br_private.h>

static void br_stp_timer_idle(struct timer_list *) {}

void br_stp_bridge_timers_init(struct net_bridge *br)
{
	timer_setup(&br->hello_timer, br_stp_timer_idle, 0);
	timer_setup(&br->tcn_timer, br_stp_timer_idle, 0);
	timer_setup(&br->topology_change_timer, br_stp_timer_idle, 0);
}

void br_stp_port_timers_init(struct net_bridge_port *p)
{
	timer_setup(&p->message_age_timer, br_stp_timer_idle, 0);
	timer_setup(&p->forward_delay_timer, br_stp_timer_idle, 0);
	timer_setup(&p->hold_timer, br_stp_timer_idle, 0);
}
