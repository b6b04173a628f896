// The spanning-tree protocol machine: electing the root, choosing
// designated ports, moving ports between states and spreading topology
// changes. Every function here runs under the bridge's lock.
#include <zelvo/br_private.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <net/switchdev.h>
#include <uapi/rtnetlink.h>

#define BR_MESSAGE_AGE_INCR 1
#define BR_HOLD_TIME 100

const char *const br_port_state_names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};

static const char *br_port_name(const struct net_bridge_port *p)
{
	return p->dev->name[0] ? p->dev->name : "(unnamed net_device)";
}

static int br_id_cmp(const struct bridge_id *a, const struct bridge_id *b) { return memcmp(a, b, 8); }

void br_port_set_stp_state(struct net_bridge_port *p, u8 state)
{
	struct net_bridge *br = p->br;
	struct switchdev_attr attr = {};

	p->state = state;
	if (br_opt_get(br, BR_OPTION_MST_ENABLED) && br_mst_set_state(p, 0, state, nullptr))
		pr_warn("%s: error setting MST state on port %u(%s)\n", br->dev->name, p->port_no, br_port_name(p));
	attr.orig_dev = p->dev;
	attr.id = SWITCHDEV_ATTR_PORT_STP_STATE;
	attr.flags = SWITCHDEV_F_DEFERRED;
	attr.u.stp_state = state;
	int err = switchdev_port_attr_set(p->dev, &attr, nullptr);
	if (err && err != -EOPNOTSUPP)
		pr_warn("%s: error setting offload STP state on port %u(%s)\n", br->dev->name, p->port_no,
			br_port_name(p));
	else
		pr_info("%s: port %u(%s) entered %s state\n", br->dev->name, p->port_no, br_port_name(p),
			br_port_state_names[state]);
	if (br->stp_state == BR_KERNEL_STP) {
		if (state == BR_STATE_BLOCKING)
			p->stp_xstats.transition_blk++;
		else if (state == BR_STATE_FORWARDING)
			p->stp_xstats.transition_fwd++;
	}
}

bool br_stp_is_root(const struct net_bridge *br) { return !br_id_cmp(&br->bridge_id, &br->designated_root); }

bool br_stp_is_designated(const struct net_bridge_port *p)
{
	return !br_id_cmp(&p->designated_bridge, &p->br->bridge_id) && p->designated_port == p->port_id;
}

struct net_bridge_port *br_port_by_number(const struct net_bridge *br, u16 port_no)
{
	struct net_bridge_port *p;

	list_for_each_entry(p, &br->port_list, list)
		if (p->port_no == port_no)
			return p;
	return nullptr;
}

static bool br_should_become_root_port(const struct net_bridge_port *p, u16 root_port)
{
	const struct net_bridge *br = p->br;
	int t;

	if (p->state == BR_STATE_DISABLED || br_stp_is_designated(p))
		return false;
	if (br_id_cmp(&br->bridge_id, &p->designated_root) <= 0)
		return false;
	if (!root_port)
		return true;
	const struct net_bridge_port *rp = br_port_by_number(br, root_port);
	t = br_id_cmp(&p->designated_root, &rp->designated_root);
	if (t)
		return t < 0;
	u32 c1 = p->designated_cost + p->path_cost, c2 = rp->designated_cost + rp->path_cost;
	if (c1 != c2)
		return c1 < c2;
	t = br_id_cmp(&p->designated_bridge, &rp->designated_bridge);
	if (t)
		return t < 0;
	if (p->designated_port != rp->designated_port)
		return p->designated_port < rp->designated_port;
	return p->port_id < rp->port_id;
}

static void br_stp_root_blocked(struct net_bridge_port *p)
{
	struct net_bridge *br = p->br;

	pr_notice("%s: port %u(%s) tried to become root port (blocked)\n", br->dev->name, p->port_no,
		  br_port_name(p));
	br_port_set_stp_state(p, BR_STATE_LISTENING);
	br_link_notify(RTM_LINK_NEW, br, p);
	if (br->forward_delay > 0)
		mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

static void br_stp_select_root(struct net_bridge *br)
{
	struct net_bridge_port *p;
	u16 root_port = 0;

	list_for_each_entry(p, &br->port_list, list) {
		if (!br_should_become_root_port(p, root_port))
			continue;
		if (p->flags & BR_ROOT_BLOCK)
			br_stp_root_blocked(p);
		else
			root_port = p->port_no;
	}
	br->root_port = root_port;
	if (!root_port) {
		br->designated_root = br->bridge_id;
		br->root_path_cost = 0;
	} else {
		p = br_port_by_number(br, root_port);
		br->designated_root = p->designated_root;
		br->root_path_cost = p->designated_cost + p->path_cost;
	}
}

void br_stp_make_designated(struct net_bridge_port *p)
{
	struct net_bridge *br = p->br;

	p->designated_root = br->designated_root;
	p->designated_cost = br->root_path_cost;
	p->designated_bridge = br->bridge_id;
	p->designated_port = p->port_id;
}

static bool br_should_become_designated(const struct net_bridge_port *p)
{
	const struct net_bridge *br = p->br;
	int t;

	if (br_stp_is_designated(p))
		return true;
	if (br_id_cmp(&p->designated_root, &br->designated_root))
		return true;
	if (br->root_path_cost != p->designated_cost)
		return br->root_path_cost < p->designated_cost;
	t = br_id_cmp(&br->bridge_id, &p->designated_bridge);
	if (t)
		return t < 0;
	return p->port_id < p->designated_port;
}

static void br_stp_designated_selection(struct net_bridge *br)
{
	struct net_bridge_port *p;

	list_for_each_entry(p, &br->port_list, list)
		if (p->state != BR_STATE_DISABLED && br_should_become_designated(p))
			br_stp_make_designated(p);
}

void br_stp_update_config(struct net_bridge *br)
{
	br_stp_select_root(br);
	br_stp_designated_selection(br);
}

void br_stp_port_to_forwarding(struct net_bridge_port *p)
{
	struct net_bridge *br = p->br;

	if (p->state != BR_STATE_BLOCKING)
		return;
	if (br->stp_state == BR_NO_STP || br->forward_delay == 0) {
		br_port_set_stp_state(p, BR_STATE_FORWARDING);
		br_stp_detect_tc(br);
		timer_delete(&p->forward_delay_timer);
	} else if (br->stp_state == BR_KERNEL_STP) {
		br_port_set_stp_state(p, BR_STATE_LISTENING);
	} else {
		br_port_set_stp_state(p, BR_STATE_LEARNING);
	}
	br_link_notify(RTM_LINK_NEW, br, p);
	if (br->forward_delay != 0)
		mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

static void br_stp_port_to_blocking(struct net_bridge_port *p)
{
	if (p->state == BR_STATE_DISABLED || p->state == BR_STATE_BLOCKING)
		return;
	if (p->state == BR_STATE_FORWARDING || p->state == BR_STATE_LEARNING)
		br_stp_detect_tc(p->br);
	br_port_set_stp_state(p, BR_STATE_BLOCKING);
	br_link_notify(RTM_LINK_NEW, p->br, p);
	timer_delete(&p->forward_delay_timer);
}

void br_stp_select_states(struct net_bridge *br)
{
	struct net_bridge_port *p;
	unsigned int forwarding = 0;

	list_for_each_entry(p, &br->port_list, list) {
		if (p->state == BR_STATE_DISABLED)
			continue;
		// A user-space daemon owns the states; only snooping follows them.
		if (br->stp_state != BR_USER_STP) {
			if (p->port_no == br->root_port) {
				p->config_pending = 0;
				p->topology_change_ack = 0;
				br_stp_port_to_forwarding(p);
			} else if (br_stp_is_designated(p)) {
				timer_delete(&p->message_age_timer);
				br_stp_port_to_forwarding(p);
			} else {
				p->config_pending = 0;
				p->topology_change_ack = 0;
				br_stp_port_to_blocking(p);
			}
		}
		if (p->state != BR_STATE_BLOCKING)
			br_multicast_enable_port(p);
		if (p->state == BR_STATE_FORWARDING)
			forwarding++;
	}
	if (forwarding)
		netif_carrier_on(br->dev);
	else
		netif_carrier_off(br->dev);
}

void br_stp_become_root(struct net_bridge *br)
{
	br->max_age = br->cfg_max_age;
	br->hello_time = br->cfg_hello_time;
	br->forward_delay = br->cfg_forward_delay;
	br_stp_detect_tc(br);
	timer_delete(&br->tcn_timer);
	if (br->dev->flags & IFFLAG_UP) {
		br_stp_generate_config(br);
		mod_timer(&br->hello_timer, jiffies + br->hello_time);
	}
}

void br_stp_set_tc(struct net_bridge *br, int val)
{
	if (br->stp_state == BR_KERNEL_STP && br->topology_change != val) {
		unsigned long t = val ? 2 * br->forward_delay : br->cfg_ageing_time;

		if (br_set_ageing_offload(br->dev, t))
			pr_warn("%s: error offloading ageing time\n", br->dev->name);
		else
			br->ageing_time = t;
	}
	br->topology_change = (u8)val;
}

void br_stp_detect_tc(struct net_bridge *br)
{
	if (br->stp_state != BR_KERNEL_STP)
		return;
	bool root = br_stp_is_root(br);
	pr_info("%s: topology change detected, %s\n", br->dev->name, root ? "propagating" : "sending tcn bpdu");
	if (root) {
		br_stp_set_tc(br, 1);
		mod_timer(&br->topology_change_timer, jiffies + br->cfg_forward_delay + br->cfg_max_age);
	} else if (!br->topology_change_detected) {
		br_stp_send_tcn(br);
		mod_timer(&br->tcn_timer, jiffies + br->cfg_hello_time);
	}
	br->topology_change_detected = 1;
}

void br_stp_generate_config(struct net_bridge *br)
{
	struct net_bridge_port *p;

	list_for_each_entry(p, &br->port_list, list)
		if (p->state != BR_STATE_DISABLED && br_stp_is_designated(p))
			br_stp_send_config(p);
}

void br_stp_send_config(struct net_bridge_port *p)
{
	struct net_bridge *br = p->br;
	struct br_config_info bpdu = {};

	if (timer_pending(&p->hold_timer)) {
		p->config_pending = 1;
		return;
	}
	bpdu.topology_change = br->topology_change;
	bpdu.topology_change_ack = p->topology_change_ack;
	bpdu.root = br->designated_root;
	bpdu.root_path_cost = br->root_path_cost;
	bpdu.bridge_id = br->bridge_id;
	bpdu.port_id = p->port_id;
	if (br_stp_is_root(br)) {
		bpdu.message_age = 0;
	} else {
		struct net_bridge_port *root = br_port_by_number(br, br->root_port);
		bpdu.message_age = root ? (int)(jiffies - root->root_info_time) + BR_MESSAGE_AGE_INCR : 0;
	}
	bpdu.max_age = (int)br->max_age;
	bpdu.hello_time = (int)br->hello_time;
	bpdu.forward_delay = (int)br->forward_delay;
	// Information as old as the max age is no longer passed on.
	if (bpdu.message_age >= bpdu.max_age)
		return;
	br_bpdu_send_config(p, &bpdu);
	p->topology_change_ack = 0;
	p->config_pending = 0;
	if (br->stp_state == BR_KERNEL_STP)
		mod_timer(&p->hold_timer, round_jiffies(jiffies + BR_HOLD_TIME));
}

void br_stp_send_tcn(struct net_bridge *br)
{
	struct net_bridge_port *p = br_port_by_number(br, br->root_port);

	if (p)
		br_bpdu_send_tcn(p);
	else
		pr_notice("%s: root port %u not found for topology notice\n", br->dev->name, br->root_port);
}

static bool br_supersedes_port_info(const struct net_bridge_port *p, const struct br_config_info *bpdu)
{
	int t = br_id_cmp(&bpdu->root, &p->designated_root);

	if (t)
		return t < 0;
	if (bpdu->root_path_cost != p->designated_cost)
		return bpdu->root_path_cost < p->designated_cost;
	t = br_id_cmp(&bpdu->bridge_id, &p->designated_bridge);
	if (t)
		return t < 0;
	if (br_id_cmp(&bpdu->bridge_id, &p->br->bridge_id))
		return true;
	return bpdu->port_id <= p->designated_port;
}

static void br_record_config_information(struct net_bridge_port *p, const struct br_config_info *bpdu)
{
	p->designated_root = bpdu->root;
	p->designated_cost = bpdu->root_path_cost;
	p->designated_bridge = bpdu->bridge_id;
	p->designated_port = bpdu->port_id;
	p->root_info_time = jiffies - bpdu->message_age;
	mod_timer(&p->message_age_timer, jiffies + (bpdu->max_age - bpdu->message_age));
}

static void br_record_config_timeout_values(struct net_bridge *br, const struct br_config_info *bpdu)
{
	br->max_age = bpdu->max_age;
	br->hello_time = bpdu->hello_time;
	br->forward_delay = bpdu->forward_delay;
	br_stp_set_tc(br, bpdu->topology_change);
}

void br_stp_config_received(struct net_bridge_port *p, const struct br_config_info *bpdu)
{
	struct net_bridge *br = p->br;

	p->stp_xstats.rx_bpdu++;
	bool was_root = br_stp_is_root(br);
	if (br_supersedes_port_info(p, bpdu)) {
		br_record_config_information(p, bpdu);
		br_stp_update_config(br);
		br_stp_select_states(br);
		if (!br_stp_is_root(br) && was_root) {
			timer_delete(&br->hello_timer);
			if (br->topology_change_detected) {
				timer_delete(&br->topology_change_timer);
				br_stp_send_tcn(br);
				mod_timer(&br->tcn_timer, jiffies + br->cfg_hello_time);
			}
		}
		if (p->port_no == br->root_port) {
			br_record_config_timeout_values(br, bpdu);
			br_stp_generate_config(br);
			if (bpdu->topology_change_ack) {
				br->topology_change_detected = 0;
				timer_delete(&br->tcn_timer);
			}
		}
	} else if (br_stp_is_designated(p)) {
		br_stp_send_config(p);
	}
}

void br_stp_tcn_received(struct net_bridge_port *p)
{
	struct net_bridge *br = p->br;

	p->stp_xstats.rx_tcn++;
	if (!br_stp_is_designated(p))
		return;
	pr_info("%s: port %u(%s) received tcn bpdu\n", br->dev->name, p->port_no, br_port_name(p));
	br_stp_detect_tc(br);
	p->topology_change_ack = 1;
	br_stp_send_config(p);
}
