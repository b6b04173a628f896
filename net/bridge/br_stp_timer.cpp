// The six spanning-tree timers: three per bridge (hello, topology-change
// notice, topology change), three per port (message age, forward delay,
// hold). Each handler takes the bridge's lock itself.
#include <zelvo/br_private.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <uapi/rtnetlink.h>

// Advances the spanning-tree protocol as time passes. Each handler recovers its bridge or port
// from the timer embedded in it, so that object must outlive a pending timer, and then lets the
// br_stp helpers do the work under the lock. The hello, tcn and forward-delay handlers arm
// themselves again while their condition holds. The two init functions must run before the timers
// of a bridge or port are armed.
static void br_hello_timer_expired(struct timer_list *t)
{
	struct net_bridge *br = from_timer(br, t, hello_timer);

	spin_lock(&br->lock);
	if (br->dev->flags & IFFLAG_UP) {
		br_stp_generate_config(br);
		// Rounding to a whole second lets the wakeup coincide with other rounded timers.
		if (br->stp_state == BR_KERNEL_STP)
			mod_timer(&br->hello_timer, round_jiffies(jiffies + br->hello_time));
	}
	spin_unlock(&br->lock);
}

static void br_tcn_timer_expired(struct timer_list *t)
{
	struct net_bridge *br = from_timer(br, t, tcn_timer);

	spin_lock(&br->lock);
	// Sending and arming share one test, so the notice repeats until the bridge becomes root or
	// goes down.
	if (!br_stp_is_root(br) && (br->dev->flags & IFFLAG_UP)) {
		br_stp_send_tcn(br);
		mod_timer(&br->tcn_timer, jiffies + br->cfg_hello_time);
	}
	spin_unlock(&br->lock);
}

static void br_topology_change_timer_expired(struct timer_list *t)
{
	struct net_bridge *br = from_timer(br, t, topology_change_timer);

	spin_lock(&br->lock);
	br->topology_change_detected = 0;
	br_stp_set_tc(br, 0);
	spin_unlock(&br->lock);
}

static void br_message_age_timer_expired(struct timer_list *t)
{
	struct net_bridge_port *p = from_timer(p, t, message_age_timer);
	struct net_bridge *br = p->br;
	const struct bridge_id *id = &p->designated_bridge;

	if (p->state == BR_STATE_DISABLED)
		return;
	pr_info("%s: port %u(%s) neighbor %.2x%.2x.%pM lost\n", br->dev->name, p->port_no, p->dev->name, id->prio[0],
		id->prio[1], id->addr);
	spin_lock(&br->lock);
	// The port may have been disabled while the lock was waited for.
	if (p->state != BR_STATE_DISABLED) {
		// Sampled before the port changes role, because the recalculation below may make this
		// bridge the root; only that transition runs the takeover.
		bool was_root = br_stp_is_root(br);
		br_stp_make_designated(p);
		br_stp_update_config(br);
		br_stp_select_states(br);
		if (br_stp_is_root(br) && !was_root)
			br_stp_become_root(br);
	}
	spin_unlock(&br->lock);
}

static bool br_is_designated_for_some_port(const struct net_bridge *br)
{
	struct net_bridge_port *p;

	list_for_each_entry(p, &br->port_list, list)
		if (p->state != BR_STATE_DISABLED && !memcmp(&p->designated_bridge, &br->bridge_id, 8))
			return true;
	return false;
}

// A port needs two expiries to reach forwarding: listening to learning at T, then learning to
// forwarding at T + forward_delay. The second step does not arm the timer again.
static void br_forward_delay_timer_expired(struct timer_list *t)
{
	struct net_bridge_port *p = from_timer(p, t, forward_delay_timer);
	struct net_bridge *br = p->br;

	spin_lock(&br->lock);
	if (p->state == BR_STATE_LISTENING) {
		br_port_set_stp_state(p, BR_STATE_LEARNING);
		mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
	} else if (p->state == BR_STATE_LEARNING) {
		br_port_set_stp_state(p, BR_STATE_FORWARDING);
		if (br_is_designated_for_some_port(br))
			br_stp_detect_tc(br);
		netif_carrier_on(br->dev);
	}
	br_link_notify(RTM_LINK_NEW, br, p);
	spin_unlock(&br->lock);
}

static void br_hold_timer_expired(struct timer_list *t)
{
	struct net_bridge_port *p = from_timer(p, t, hold_timer);

	spin_lock(&p->br->lock);
	if (p->config_pending)
		br_stp_send_config(p);
	spin_unlock(&p->br->lock);
}

void br_stp_bridge_timers_init(struct net_bridge *br)
{
	timer_setup(&br->hello_timer, br_hello_timer_expired, 0);
	timer_setup(&br->tcn_timer, br_tcn_timer_expired, 0);
	timer_setup(&br->topology_change_timer, br_topology_change_timer_expired, 0);
}

void br_stp_port_timers_init(struct net_bridge_port *p)
{
	timer_setup(&p->message_age_timer, br_message_age_timer_expired, 0);
	timer_setup(&p->forward_delay_timer, br_forward_delay_timer_expired, 0);
	timer_setup(&p->hold_timer, br_hold_timer_expired, 0);
}

unsigned long br_stp_timer_remaining(const struct timer_list *timer)
{
	unsigned long expires = READ_ONCE(timer->expires);

	if (!timer_pending(timer))
		return 0;
	// A timer that is due but still pending counts as 0. With expires 1000 and jiffies 1005 the
	// plain unsigned difference would wrap to a huge value.
	return jiffies_to_clock_t(time_is_after_jiffies(expires) ? expires - jiffies : 0);
}
