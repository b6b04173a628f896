/*
 * Devlink packet traps, trap groups and trap policers: the generic
 * tables every driver names its traps by, registration (policers, then
 * groups, then traps, each array rolled back on failure), the per-CPU
 * counters the receive path feeds, the messages with their
 * announcements, and the requests that read them and change actions,
 * bound policers and policer limits.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

/* ---- The generic tables ---- */

struct devlink_trap_generic {
	// A driver that registers a trap marked generic must give exactly this string as the trap's
	// name; devlink_trap_verify compares the two with strcmp.
	const char *name;
	// Checked against the driver's declared type at registration. It also decides whether a
	// request may change the action, since devlink_trap_action_change lets only DL_DROP traps move
	// to a different one.
	enum devlink_trap_type type;
};

// Short forms that keep the table below to two entries a line. They are plain macros and stay
// defined for the rest of the file.
#define DL_DROP DEVLINK_TRAP_TYPE_DROP
#define DL_EXC DEVLINK_TRAP_TYPE_EXCEPTION
#define DL_CTRL DEVLINK_TRAP_TYPE_CONTROL

/* By id: the name every driver reports the event under, and its type. */
static constexpr struct devlink_trap_generic devlink_trap_generic[] = {
	{ "source_mac_is_multicast", DL_DROP }, { "vlan_tag_mismatch", DL_DROP },
	{ "ingress_vlan_filter", DL_DROP }, { "ingress_spanning_tree_filter", DL_DROP },
	{ "port_list_is_empty", DL_DROP }, { "port_loopback_filter", DL_DROP },
	{ "blackhole_route", DL_DROP }, { "ttl_value_is_too_small", DL_EXC },
	{ "tail_drop", DL_DROP }, { "non_ip", DL_DROP },
	{ "uc_dip_over_mc_dmac", DL_DROP }, { "dip_is_loopback_address", DL_DROP },
	{ "sip_is_mc", DL_DROP }, { "sip_is_loopback_address", DL_DROP },
	{ "ip_header_corrupted", DL_DROP }, { "ipv4_sip_is_limited_bc", DL_DROP },
	{ "ipv6_mc_dip_reserved_scope", DL_DROP }, { "ipv6_mc_dip_interface_local_scope", DL_DROP },
	{ "mtu_value_is_too_small", DL_EXC }, { "unresolved_neigh", DL_EXC },
	{ "mc_reverse_path_forwarding", DL_EXC }, { "reject_route", DL_EXC },
	{ "ipv4_lpm_miss", DL_EXC }, { "ipv6_lpm_miss", DL_EXC },
	{ "non_routable_packet", DL_DROP }, { "decap_error", DL_EXC },
	{ "overlay_smac_is_mc", DL_DROP }, { "ingress_flow_action_drop", DL_DROP },
	{ "egress_flow_action_drop", DL_DROP }, { "stp", DL_CTRL },
	{ "lacp", DL_CTRL }, { "lldp", DL_CTRL },
	{ "igmp_query", DL_CTRL }, { "igmp_v1_report", DL_CTRL },
	{ "igmp_v2_report", DL_CTRL }, { "igmp_v3_report", DL_CTRL },
	{ "igmp_v2_leave", DL_CTRL }, { "mld_query", DL_CTRL },
	{ "mld_v1_report", DL_CTRL }, { "mld_v2_report", DL_CTRL },
	{ "mld_v1_done", DL_CTRL }, { "ipv4_dhcp", DL_CTRL },
	{ "ipv6_dhcp", DL_CTRL }, { "arp_request", DL_CTRL },
	{ "arp_response", DL_CTRL }, { "arp_overlay", DL_CTRL },
	{ "ipv6_neigh_solicit", DL_CTRL }, { "ipv6_neigh_advert", DL_CTRL },
	{ "ipv4_bfd", DL_CTRL }, { "ipv6_bfd", DL_CTRL },
	{ "ipv4_ospf", DL_CTRL }, { "ipv6_ospf", DL_CTRL },
	{ "ipv4_bgp", DL_CTRL }, { "ipv6_bgp", DL_CTRL },
	{ "ipv4_vrrp", DL_CTRL }, { "ipv6_vrrp", DL_CTRL },
	{ "ipv4_pim", DL_CTRL }, { "ipv6_pim", DL_CTRL },
	{ "uc_loopback", DL_CTRL }, { "local_route", DL_CTRL },
	{ "external_route", DL_CTRL }, { "ipv6_uc_dip_link_local_scope", DL_CTRL },
	{ "ipv6_dip_all_nodes", DL_CTRL }, { "ipv6_dip_all_routers", DL_CTRL },
	{ "ipv6_router_solicit", DL_CTRL }, { "ipv6_router_advert", DL_CTRL },
	{ "ipv6_redirect", DL_CTRL }, { "ipv4_router_alert", DL_CTRL },
	{ "ipv6_router_alert", DL_CTRL }, { "ptp_event", DL_CTRL },
	{ "ptp_general", DL_CTRL }, { "flow_action_sample", DL_CTRL },
	{ "flow_action_trap", DL_CTRL }, { "early_drop", DL_DROP },
	{ "vxlan_parsing", DL_DROP }, { "llc_snap_parsing", DL_DROP },
	{ "vlan_parsing", DL_DROP }, { "pppoe_ppp_parsing", DL_DROP },
	{ "mpls_parsing", DL_DROP }, { "arp_parsing", DL_DROP },
	{ "ip_1_parsing", DL_DROP }, { "ip_n_parsing", DL_DROP },
	{ "gre_parsing", DL_DROP }, { "udp_parsing", DL_DROP },
	{ "tcp_parsing", DL_DROP }, { "ipsec_parsing", DL_DROP },
	{ "sctp_parsing", DL_DROP }, { "dccp_parsing", DL_DROP },
	{ "gtp_parsing", DL_DROP }, { "esp_parsing", DL_DROP },
	{ "blackhole_nexthop", DL_DROP }, { "dmac_filter", DL_DROP },
	{ "eapol", DL_CTRL }, { "locked_port", DL_DROP },
};
// The table is indexed by id without designators, so a new id needs its entry at the same
// position. This catches a missing or surplus entry but not two entries in the wrong order.
static_assert(ARRAY_SIZE(devlink_trap_generic) == DEVLINK_TRAP_GENERIC_ID_MAX + 1);

/* By id. */
static constexpr const char *devlink_trap_group_generic[] = {
	"l2_drops", "l3_drops", "l3_exceptions", "buffer_drops", "tunnel_drops", "acl_drops",
	"stp", "lacp", "lldp", "mc_snooping", "dhcp", "neigh_discovery",
	"bfd", "ospf", "bgp", "vrrp", "pim", "uc_loopback",
	"local_delivery", "external_delivery", "ipv6", "ptp_event", "ptp_general", "acl_sample",
	"acl_trap", "parser_error_drops", "eapol",
};
// The same guard for groups: the count must match the ids, while the order is up to whoever edits
// the array.
static_assert(ARRAY_SIZE(devlink_trap_group_generic) == DEVLINK_TRAP_GROUP_GENERIC_ID_MAX + 1);

// Gives the name and type of a generic trap id, or null when the id is beyond the table. On null
// *type is left unwritten, so callers must test the name before they read the type, as
// devlink_trap_verify does.
const char *devlink_trap_generic_name(unsigned int id, enum devlink_trap_type *type)
{
	// The last valid index is the MAX id itself, hence > and not >=. The id is unsigned, so a
	// negative value converted to it becomes huge and is refused here too.
	if (id > DEVLINK_TRAP_GENERIC_ID_MAX)
		return nullptr;
	*type = devlink_trap_generic[id].type;
	return devlink_trap_generic[id].name;
}

// Null for an id outside the table; devlink_trap_group_verify treats that as an invalid generic
// group.
const char *devlink_trap_group_generic_name(unsigned int id)
{
	return id > DEVLINK_TRAP_GROUP_GENERIC_ID_MAX ? nullptr : devlink_trap_group_generic[id];
}

/* ---- Counters ---- */

void devlink_trap_stats_read(const struct devlink_stats *stats, struct devlink_stats *sum)
{
	int cpu;

	// The result is cleared here, so callers may pass an uninitialised structure, as
	// devlink_nl_stats_put does.
	sum->rx_bytes = 0;
	sum->rx_packets = 0;
	// Possible CPUs rather than online ones: packets counted on a CPU that has since gone offline
	// still belong in the total.
	for_each_possible_cpu(cpu) {
		const struct devlink_stats *copy = per_cpu_ptr(stats, cpu);
		u64 bytes, packets;
		unsigned int start;

		// A report that interrupts the read moves the count; an odd one was caught inside.
		do {
			// The byte and packet counts have to come from the same moment. If the sequence was 4
			// at the start and is 6 at the retry check, a report ran in between and both values
			// are read again.
			start = raw_seqcount_begin(&copy->syncp);
			bytes = READ_ONCE(copy->rx_bytes);
			packets = READ_ONCE(copy->rx_packets);
		} while (read_seqcount_retry(&copy->syncp, start));
		// Added only after the loop has a consistent pair. Adding inside the loop would count this
		// CPU once for each retry.
		sum->rx_bytes += bytes;
		sum->rx_packets += packets;
	}
}

// Counts one packet of len bytes on the current CPU. No lock is taken, because each CPU writes its
// own copy; the caller must not be moved to another CPU between this_cpu_ptr and the end of the
// write section.
static void devlink_trap_stats_add(struct devlink_stats *stats, unsigned int len)
{
	struct devlink_stats *copy = this_cpu_ptr(stats);

	// Makes the sequence odd while the two counters disagree, for example 4 to 5, and the matching
	// end makes it 6. A reader that sees either change discards what it read.
	write_seqcount_begin(&copy->syncp);
	copy->rx_bytes += len;
	copy->rx_packets++;
	write_seqcount_end(&copy->syncp);
}

// The receive path's entry for a trapped packet. It takes no devlink lock and looks nothing up:
// trap_ctx is the item that devlink_trap_register handed to the driver's trap_init, so the driver
// must pass back that same pointer, and only while the trap is registered.
void devlink_trap_report(struct devlink *devlink, struct sk_buff *skb, void *trap_ctx, struct devlink_port *in_port,
			 const void *fa_cookie)
{
	struct devlink_trap_item *item = (struct devlink_trap_item *)trap_ctx;

	(void)devlink;
	(void)in_port;
	(void)fa_cookie;
	// The packet is counted twice on purpose, once for the trap and once for its group. A 60 byte
	// skb adds 60 bytes and 1 packet to both, so a group's total covers the packets of all its
	// traps.
	devlink_trap_stats_add(item->stats, skb->len);
	devlink_trap_stats_add(item->group_item->stats, skb->len);
}

// Returns the pointer the driver gave at registration. Traps registered by one devl_traps_register
// call share the same one.
void *devlink_trap_ctx_priv(void *trap_ctx)
{
	return ((struct devlink_trap_item *)trap_ctx)->priv;
}

// Allocates one counter copy per CPU, or returns null with nothing left to free. The owner
// releases it with free_percpu.
static struct devlink_stats *devlink_stats_alloc(void)
{
	struct devlink_stats *stats = alloc_percpu(struct devlink_stats);
	int cpu;

	if (!stats)
		return nullptr;
	for_each_possible_cpu(cpu) {
		struct devlink_stats *copy = per_cpu_ptr(stats, cpu);

		copy->rx_bytes = 0;
		copy->rx_packets = 0;
		// The sequence has to be set up before the first report or read uses this copy, so it is
		// done here and not by the callers.
		seqcount_init(&copy->syncp);
	}
	return stats;
}

/* ---- Lookups ---- */

static struct devlink_trap_item *devlink_trap_item_lookup(struct devlink *devlink, const char *name)
{
	struct devlink_trap_item *item;

	// A linear search by name. The list is changed under the devlink lock, which the registration
	// functions assert, so callers need it for the walk and for as long as they use the item.
	list_for_each_entry(item, &devlink->trap_list, list)
		if (!strcmp(item->trap->name, name))
			return item;
	// After a full walk the cursor no longer points at a real item, so null is returned explicitly
	// and never the cursor.
	return nullptr;
}

static struct devlink_trap_group_item *devlink_trap_group_item_lookup(struct devlink *devlink, const char *name)
{
	struct devlink_trap_group_item *item;

	list_for_each_entry(item, &devlink->trap_group_list, list)
		if (!strcmp(item->group->name, name))
			return item;
	return nullptr;
}

// Finds the group a trap names in init_group_id. Traps refer to their group by number, while
// requests and unregistration use the name.
static struct devlink_trap_group_item *devlink_trap_group_item_by_id(struct devlink *devlink, u16 id)
{
	struct devlink_trap_group_item *item;

	list_for_each_entry(item, &devlink->trap_group_list, list)
		if (item->group->id == id)
			return item;
	return nullptr;
}

// An id of 0 finds nothing, because devlink_trap_policer_register refuses it. Elsewhere 0 stands
// for "no policer".
static struct devlink_trap_policer_item *devlink_trap_policer_item_lookup(struct devlink *devlink, u32 id)
{
	struct devlink_trap_policer_item *item;

	list_for_each_entry(item, &devlink->trap_policer_list, list)
		if (item->policer->id == id)
			return item;
	return nullptr;
}

/* ---- Messages ---- */

static int devlink_nl_stats_put(struct sk_buff *msg, const struct devlink_stats *stats, bool with_drops, u64 drops)
{
	struct devlink_stats sum;
	struct nlattr *nest;

	// The per-CPU copies are summed before the nest is opened, so all that can fail afterwards is
	// running out of message space.
	devlink_trap_stats_read(stats, &sum);
	nest = nla_open_nest(msg, DL_A_STATS);
	if (!nest)
		return -EMSGSIZE;
	// The dropped count is the device's own figure and appears only when the driver can supply
	// one. Its absence tells user space "not available", which a value of 0 would not.
	if ((with_drops && nla_put_u64(msg, DL_A_STATS_RX_DROPPED, drops, DL_A_PAD)) ||
	    nla_put_u64(msg, DL_A_STATS_RX_PACKETS, sum.rx_packets, DL_A_PAD) ||
	    nla_put_u64(msg, DL_A_STATS_RX_BYTES, sum.rx_bytes, DL_A_PAD)) {
		// Takes the half-written nest out before failing, so no attribute with an unfinished
		// length stays in the message.
		nla_drop_nest(msg, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(msg, nest);
	return 0;
}

// Describes which metadata the trap can supply. The nest is opened even when neither capability
// bit is set, so a reader finds it present but empty.
static int devlink_nl_trap_metadata_put(struct sk_buff *msg, const struct devlink_trap *trap)
{
	struct nlattr *nest = nla_open_nest(msg, DL_A_TRAP_METADATA);

	if (!nest)
		return -EMSGSIZE;
	if (((trap->metadata_cap & DEVLINK_TRAP_METADATA_IN_PORT) && nla_put_flag(msg, DL_A_TRAP_METADATA_IN_PORT)) ||
	    ((trap->metadata_cap & DEVLINK_TRAP_METADATA_FA_COOKIE) &&
	     nla_put_flag(msg, DL_A_TRAP_METADATA_FA_COOKIE))) {
		nla_drop_nest(msg, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(msg, nest);
	return 0;
}

/* The header and the handle: the header, or null when they do not fit. */
static void *devlink_nl_trap_msg_start(struct sk_buff *msg, struct devlink *devlink, u8 cmd, u32 portid, u32 seq,
				       int flags)
{
	void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);

	// A header without a handle would not say which device it concerns, so the header is withdrawn
	// when the handle does not fit.
	if (hdr && devlink_nl_handle_put(msg, devlink)) {
		genlmsg_cancel(msg, hdr);
		return nullptr;
	}
	return hdr;
}

// Writes one trap message. obj is untyped so that the trap, group and policer versions share one
// function type and can be passed to the same notify, reply and dump helpers; passing an item of
// another kind would compile but misread memory.
static int devlink_nl_trap_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				struct netlink_ext_ack *)
{
	struct devlink_trap_item *item = (struct devlink_trap_item *)obj;
	const struct devlink_trap *trap = item->trap;
	const struct devlink_ops *ops = item->devlink->ops;
	u64 drops = 0;
	void *hdr;

	// The device's drop count is read first: a failing read makes the message fail.
	if (ops->trap_drop_counter_get && ops->trap_drop_counter_get(item->devlink, trap, &drops))
		return -EMSGSIZE;
	hdr = devlink_nl_trap_msg_start(msg, item->devlink, cmd, portid, seq, flags);
	if (!hdr)
		return -EMSGSIZE;
	// Everything goes in or nothing does: the chain stops at the first attribute that does not
	// fit, and the cancel below removes all that was written since the header.
	if (nla_put_string(msg, DL_A_TRAP_GROUP_NAME, item->group_item->group->name) ||
	    nla_put_string(msg, DL_A_TRAP_NAME, trap->name) || nla_put_u8(msg, DL_A_TRAP_TYPE, (u8)trap->type) ||
	    (trap->generic && nla_put_flag(msg, DL_A_GENERIC)) ||
	    nla_put_u8(msg, DL_A_TRAP_ACTION, (u8)item->action) || devlink_nl_trap_metadata_put(msg, trap) ||
	    devlink_nl_stats_put(msg, item->stats, ops->trap_drop_counter_get, drops)) {
		genlmsg_cancel(msg, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return 0;
}

static int devlink_nl_trap_group_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				      struct netlink_ext_ack *)
{
	struct devlink_trap_group_item *item = (struct devlink_trap_group_item *)obj;
	void *hdr = devlink_nl_trap_msg_start(msg, item->devlink, cmd, portid, seq, flags);

	if (!hdr)
		return -EMSGSIZE;
	// The policer attribute is left out while the group is unbound, so user space sees either a
	// real id or none. Group statistics have no device drop count, hence the false and 0.
	if (nla_put_string(msg, DL_A_TRAP_GROUP_NAME, item->group->name) ||
	    (item->group->generic && nla_put_flag(msg, DL_A_GENERIC)) ||
	    (item->policer_item && nla_put_u32(msg, DL_A_TRAP_POLICER_ID, item->policer_item->policer->id)) ||
	    devlink_nl_stats_put(msg, item->stats, false, 0)) {
		genlmsg_cancel(msg, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return 0;
}

static int devlink_nl_trap_policer_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
					struct netlink_ext_ack *)
{
	struct devlink_trap_policer_item *item = (struct devlink_trap_policer_item *)obj;
	const struct devlink_ops *ops = item->devlink->ops;
	void *hdr = devlink_nl_trap_msg_start(msg, item->devlink, cmd, portid, seq, flags);
	// Stays uninitialised until trap_policer_counter_get succeeds; the only use comes after that
	// call.
	u64 drops;

	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_u32(msg, DL_A_TRAP_POLICER_ID, item->policer->id) ||
	    nla_put_u64(msg, DL_A_TRAP_POLICER_RATE, item->rate, DL_A_PAD) ||
	    nla_put_u64(msg, DL_A_TRAP_POLICER_BURST, item->burst, DL_A_PAD))
		goto cancel;
	// Policers have no software counters, so the statistics nest exists only if the driver can
	// read its drop count. A failing read cancels the whole message.
	if (ops->trap_policer_counter_get) {
		struct nlattr *nest;

		if (ops->trap_policer_counter_get(item->devlink, item->policer, &drops))
			goto cancel;
		nest = nla_open_nest(msg, DL_A_STATS);
		if (!nest)
			goto cancel;
		if (nla_put_u64(msg, DL_A_STATS_RX_DROPPED, drops, DL_A_PAD)) {
			nla_drop_nest(msg, nest);
			goto cancel;
		}
		nla_close_nest(msg, nest);
	}
	genlmsg_end(msg, hdr);
	return 0;
// The shared failure exit once the header is in place; the nest has already been dropped or was
// never opened by the time control arrives here.
cancel:
	genlmsg_cancel(msg, hdr);
	return -EMSGSIZE;
}

/* Every item of a list announced, in list order or last first. */
static void devlink_trap_list_notify(struct devlink *devlink, struct list_head *head, devlink_nl_msg_fill_t fill,
				     u8 cmd, bool reverse)
{
	// The list link follows the two leading pointers in all three item kinds.
	static_assert(offsetof(struct devlink_trap_item, list) == offsetof(struct devlink_trap_group_item, list));
	// Turns a list node back into its item without knowing the type. If link were 16, a node at
	// 0x1010 would belong to the item at 0x1000. This needs the same offset in both item kinds,
	// which the assertion guarantees.
	constexpr size_t link = offsetof(struct devlink_trap_item, list);

	// The next position is read from pos after its announcement, so announcing must not unlink or
	// free the item. An empty list points to itself and ends the loop at once.
	for (struct list_head *pos = reverse ? head->prev : head->next; pos != head; pos = reverse ? pos->prev : pos->next)
		devlink_nl_notify_obj(devlink, fill, (char *)pos - link, cmd);
}

void devlink_trap_policers_announce_all(struct devlink *devlink, bool added)
{
	struct devlink_trap_policer_item *item;

	// Policers use the typed list macros, because the assertion in devlink_trap_list_notify
	// compares only the trap and group items. New ones go out in registration order and deletions
	// in the opposite order.
	if (added) {
		list_for_each_entry(item, &devlink->trap_policer_list, list)
			devlink_nl_notify_obj(devlink, devlink_nl_trap_policer_fill, item, DL_CMD_TRAP_POLICER_NEW);
	} else {
		list_for_each_entry_reverse(item, &devlink->trap_policer_list, list)
			devlink_nl_notify_obj(devlink, devlink_nl_trap_policer_fill, item, DL_CMD_TRAP_POLICER_DEL);
	}
}

void devlink_trap_groups_announce_all(struct devlink *devlink, bool added)
{
	// The cmd and the direction both follow from added: NEW walks forwards, DEL walks backwards,
	// so the last group registered is the first announced as gone.
	devlink_trap_list_notify(devlink, &devlink->trap_group_list, devlink_nl_trap_group_fill,
				 added ? DL_CMD_TRAP_GROUP_NEW : DL_CMD_TRAP_GROUP_DEL, !added);
}

void devlink_traps_announce_all(struct devlink *devlink, bool added)
{
	devlink_trap_list_notify(devlink, &devlink->trap_list, devlink_nl_trap_fill,
				 added ? DL_CMD_TRAP_NEW : DL_CMD_TRAP_DEL, !added);
}

/* ---- Policers ---- */

static void devlink_trap_policer_remove(struct devlink *devlink, struct devlink_trap_policer_item *item)
{
	// The announcement comes first because the fill may ask the driver for the policer's drop
	// count, which must happen before trap_policer_fini. Groups keep a plain pointer to this item,
	// so they have to be unregistered before their policers.
	devlink_nl_notify_obj(devlink, devlink_nl_trap_policer_fill, item, DL_CMD_TRAP_POLICER_DEL);
	list_del(&item->list);
	if (devlink->ops->trap_policer_fini)
		devlink->ops->trap_policer_fini(devlink, item->policer);
	kfree(item);
}

static int devlink_trap_policer_register(struct devlink *devlink, const struct devlink_trap_policer *policer)
{
	struct devlink_trap_policer_item *item;
	int err;

	// WARN_ON yields its condition, so a driver bug is both logged and refused. The limits must
	// not be inverted: min_rate 100 with max_rate 50 would leave no rate that
	// devlink_nl_trap_policer_set could accept.
	if (WARN_ON(!policer->id || policer->min_rate > policer->max_rate || policer->min_burst > policer->max_burst))
		return -EINVAL;
	if (devlink_trap_policer_item_lookup(devlink, policer->id))
		return -EEXIST;
	item = (struct devlink_trap_policer_item *)kzalloc(sizeof(*item), GFP_KERNEL);
	if (!item)
		return -ENOMEM;
	// Only the pointer is kept, so the driver's description must live until the policer is
	// unregistered. The same holds for groups and traps. The item's own rate and burst start from
	// it and change with requests.
	item->policer = policer;
	item->devlink = devlink;
	item->rate = policer->init_rate;
	item->burst = policer->init_burst;
	// The driver sets up the policer before the item is listed, so a failure only has to free the
	// item and no one has seen it.
	if (devlink->ops->trap_policer_init) {
		err = devlink->ops->trap_policer_init(devlink, policer);
		if (err) {
			kfree(item);
			return err;
		}
	}
	list_add_tail(&item->list, &devlink->trap_policer_list);
	devlink_nl_notify_obj(devlink, devlink_nl_trap_policer_fill, item, DL_CMD_TRAP_POLICER_NEW);
	return 0;
}

int devl_trap_policers_register(struct devlink *devlink, const struct devlink_trap_policer *policers, size_t count)
{
	devl_assert_locked(devlink);
	for (size_t i = 0; i < count; i++) {
		int err = devlink_trap_policer_register(devlink, &policers[i]);

		if (err) {
			// Removes only what this call added, newest first. If entry 2 fails, i-- yields 1 and
			// then 0; if entry 0 fails, nothing runs. The lookup finds each one, because those
			// entries were just registered under the lock.
			while (i--)
				devlink_trap_policer_remove(devlink,
							    devlink_trap_policer_item_lookup(devlink, policers[i].id));
			return err;
		}
	}
	return 0;
}

void devl_trap_policers_unregister(struct devlink *devlink, const struct devlink_trap_policer *policers, size_t count)
{
	devl_assert_locked(devlink);
	// Counts from count - 1 down to 0 without ever testing an unsigned value for being negative; a
	// count of 0 does nothing. Reverse order undoes registration.
	for (size_t i = count; i--;) {
		struct devlink_trap_policer_item *item = devlink_trap_policer_item_lookup(devlink, policers[i].id);

		// An entry that was never registered is a driver bug, but the others are still removed.
		if (WARN_ON(!item))
			continue;
		devlink_trap_policer_remove(devlink, item);
	}
}

/* ---- Groups ---- */

static void devlink_trap_group_remove(struct devlink *devlink, struct devlink_trap_group_item *item)
{
	// The message reads the group's name, policer and counters, so it is sent before any of them
	// goes. The traps of the group must be gone by now: their items point here, and
	// devlink_trap_report writes to these counters.
	devlink_nl_notify_obj(devlink, devlink_nl_trap_group_fill, item, DL_CMD_TRAP_GROUP_DEL);
	list_del(&item->list);
	free_percpu(item->stats);
	kfree(item);
}

// Keeps the generic and driver name spaces apart. A generic group must match the table at its id;
// a driver's own group must use an id above the table and a name not found in it, so one name
// cannot mean two things.
static int devlink_trap_group_verify(const struct devlink_trap_group *group)
{
	if (group->generic) {
		const char *name = devlink_trap_group_generic_name(group->id);

		return name && group->name && !strcmp(name, group->name) ? 0 : -EINVAL;
	}
	if (group->id <= DEVLINK_TRAP_GROUP_GENERIC_ID_MAX || !group->name)
		return -EINVAL;
	// A separate error from the checks above: -EEXIST says that the name is taken by a generic
	// group, -EINVAL that the description itself is wrong.
	for (const char *name : devlink_trap_group_generic)
		if (!strcmp(name, group->name))
			return -EEXIST;
	return 0;
}

static int devlink_trap_group_register(struct devlink *devlink, const struct devlink_trap_group *group)
{
	struct devlink_trap_group_item *item;
	int err = devlink_trap_group_verify(group);

	if (err)
		return err;
	if (devlink_trap_group_item_lookup(devlink, group->name))
		return -EEXIST;
	// Zeroed memory matters here: policer_item stays null, meaning unbound, when the group names
	// no initial policer.
	item = (struct devlink_trap_group_item *)kzalloc(sizeof(*item), GFP_KERNEL);
	if (!item)
		return -ENOMEM;
	item->stats = devlink_stats_alloc();
	if (!item->stats) {
		err = -ENOMEM;
		goto free_item;
	}
	item->group = group;
	item->devlink = devlink;
	// The initial policer must already be on the device's list, which is why policers are
	// registered before groups. An unknown id is reported as a driver bug.
	if (group->init_policer_id) {
		item->policer_item = devlink_trap_policer_item_lookup(devlink, group->init_policer_id);
		if (WARN_ON(!item->policer_item)) {
			err = -EINVAL;
			goto free_stats;
		}
	}
	// Called before the group is listed, so if the driver refuses, freeing the counters and the
	// item is the whole cleanup.
	if (devlink->ops->trap_group_init) {
		err = devlink->ops->trap_group_init(devlink, group);
		if (err)
			goto free_stats;
	}
	list_add_tail(&item->list, &devlink->trap_group_list);
	devlink_nl_notify_obj(devlink, devlink_nl_trap_group_fill, item, DL_CMD_TRAP_GROUP_NEW);
	return 0;
free_stats:
	free_percpu(item->stats);
free_item:
	kfree(item);
	return err;
}

int devl_trap_groups_register(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count)
{
	devl_assert_locked(devlink);
	for (size_t i = 0; i < count; i++) {
		int err = devlink_trap_group_register(devlink, &groups[i]);

		if (err) {
			while (i--)
				devlink_trap_group_remove(devlink, devlink_trap_group_item_lookup(devlink, groups[i].name));
			return err;
		}
	}
	return 0;
}

// Takes the devlink lock around the devl_ version. A driver that already holds the lock must call
// the devl_ version directly.
int devlink_trap_groups_register(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count)
{
	int err;

	devl_lock(devlink);
	err = devl_trap_groups_register(devlink, groups, count);
	devl_unlock(devlink);
	return err;
}

void devl_trap_groups_unregister(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count)
{
	devl_assert_locked(devlink);
	for (size_t i = count; i--;) {
		struct devlink_trap_group_item *item = devlink_trap_group_item_lookup(devlink, groups[i].name);

		if (WARN_ON(!item))
			continue;
		devlink_trap_group_remove(devlink, item);
	}
}

void devlink_trap_groups_unregister(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count)
{
	devl_lock(devlink);
	devl_trap_groups_unregister(devlink, groups, count);
	devl_unlock(devlink);
}

/* ---- Traps ---- */

static void devlink_trap_remove(struct devlink *devlink, struct devlink_trap_item *item)
{
	// Announced while the item, its group and its counters are intact. trap_fini then gets the
	// same item pointer that trap_init received, so the driver can drop its copy before the memory
	// is freed.
	devlink_nl_notify_obj(devlink, devlink_nl_trap_fill, item, DL_CMD_TRAP_DEL);
	list_del(&item->list);
	if (devlink->ops->trap_fini)
		devlink->ops->trap_fini(devlink, item->trap, item);
	free_percpu(item->stats);
	kfree(item);
}

// Applies the same name space rules as for groups, and also requires a generic trap's type to
// match the table. For instance, "ttl_value_is_too_small" declared as a drop trap is refused,
// since the table lists it as an exception.
static int devlink_trap_verify(const struct devlink_trap *trap)
{
	if (!trap->name)
		return -EINVAL;
	if (trap->generic) {
		enum devlink_trap_type type;
		const char *name = devlink_trap_generic_name(trap->id, &type);

		return name && !strcmp(name, trap->name) && type == trap->type ? 0 : -EINVAL;
	}
	if (trap->id <= DEVLINK_TRAP_GENERIC_ID_MAX)
		return -EINVAL;
	for (const auto &g : devlink_trap_generic)
		if (!strcmp(g.name, trap->name))
			return -EEXIST;
	return 0;
}

static int devlink_trap_register(struct devlink *devlink, const struct devlink_trap *trap, void *priv)
{
	struct devlink_trap_item *item;
	int err = devlink_trap_verify(trap);

	if (err)
		return err;
	if (devlink_trap_item_lookup(devlink, trap->name))
		return -EEXIST;
	item = (struct devlink_trap_item *)kzalloc(sizeof(*item), GFP_KERNEL);
	if (!item)
		return -ENOMEM;
	item->stats = devlink_stats_alloc();
	if (!item->stats) {
		err = -ENOMEM;
		goto free_item;
	}
	item->trap = trap;
	item->action = trap->init_action;
	item->priv = priv;
	item->devlink = devlink;
	// The group has to be registered before the trap. The pointer found here is fixed for the
	// trap's life and lets the receive path reach the group's counters without a search.
	item->group_item = devlink_trap_group_item_by_id(devlink, trap->init_group_id);
	if (WARN_ON(!item->group_item)) {
		err = -EINVAL;
		goto free_stats;
	}
	// The item itself is the context the driver later passes to devlink_trap_report. The counters
	// and the group are therefore filled in before this call, as packets may be reported as soon
	// as the driver enables the trap.
	err = devlink->ops->trap_init(devlink, trap, item);
	if (err)
		goto free_stats;
	list_add_tail(&item->list, &devlink->trap_list);
	devlink_nl_notify_obj(devlink, devlink_nl_trap_fill, item, DL_CMD_TRAP_NEW);
	return 0;
free_stats:
	free_percpu(item->stats);
free_item:
	kfree(item);
	return err;
}

int devl_traps_register(struct devlink *devlink, const struct devlink_trap *traps, size_t count, void *priv)
{
	devl_assert_locked(devlink);
	// These two are called later without a null test, so a driver lacking either is refused up
	// front, even when count is 0. trap_fini and the group and policer callbacks are optional and
	// tested where used.
	if (!devlink->ops->trap_init || !devlink->ops->trap_action_set)
		return -EINVAL;
	if (!count)
		return 0;
	if (!traps)
		return -EINVAL;
	for (size_t i = 0; i < count; i++) {
		int err = devlink_trap_register(devlink, &traps[i], priv);

		if (err) {
			// The failed trap has already cleaned up after itself, so the rollback starts at the
			// one before it.
			while (i--)
				devlink_trap_remove(devlink, devlink_trap_item_lookup(devlink, traps[i].name));
			return err;
		}
	}
	return 0;
}

int devlink_traps_register(struct devlink *devlink, const struct devlink_trap *traps, size_t count, void *priv)
{
	int err;

	devl_lock(devlink);
	err = devl_traps_register(devlink, traps, count, priv);
	devl_unlock(devlink);
	return err;
}

void devl_traps_unregister(struct devlink *devlink, const struct devlink_trap *traps, size_t count)
{
	devl_assert_locked(devlink);
	// The device stops trapping before any item goes, and reports already inside finish on live items.
	for (size_t i = count; i--;) {
		struct devlink_trap_item *item = devlink_trap_item_lookup(devlink, traps[i].name);

		if (WARN_ON(!item))
			continue;
		// No request is behind this change, so there is no extack to carry a message. The item
		// stays listed and valid for now.
		devlink->ops->trap_action_set(devlink, item->trap, DEVLINK_TRAP_ACTION_DROP, nullptr);
		item->action = DEVLINK_TRAP_ACTION_DROP;
	}
	// Waits for receive paths that are already inside an RCU read section and may hold an item
	// pointer. It can sleep, so unregistration belongs in process context. One wait serves the
	// whole array, which is why there are two loops.
	synchronize_rcu();
	for (size_t i = count; i--;) {
		struct devlink_trap_item *item = devlink_trap_item_lookup(devlink, traps[i].name);

		// A missing entry was already warned about in the first pass, so it is passed over quietly
		// here.
		if (item)
			devlink_trap_remove(devlink, item);
	}
}

void devlink_traps_unregister(struct devlink *devlink, const struct devlink_trap *traps, size_t count)
{
	devl_lock(devlink);
	devl_traps_unregister(devlink, traps, count);
	devl_unlock(devlink);
}

/* ---- Requests ---- */

static struct devlink_trap_item *devlink_trap_item_from_info(struct devlink *devlink, struct genl_info *info)
{
	// A missing name attribute and an unknown name end the same way: null, with the message set.
	// Callers turn that into -ENOENT.
	const struct nlattr *name = info->attrs[DL_A_TRAP_NAME];
	struct devlink_trap_item *item = name ? devlink_trap_item_lookup(devlink, (const char *)nla_data(name)) : nullptr;

	if (!item)
		nl_set_err_msg(info->extack, "Device did not register this trap");
	return item;
}

static struct devlink_trap_group_item *devlink_trap_group_item_from_info(struct devlink *devlink,
									   struct genl_info *info)
{
	const struct nlattr *name = info->attrs[DL_A_TRAP_GROUP_NAME];
	struct devlink_trap_group_item *item =
		name ? devlink_trap_group_item_lookup(devlink, (const char *)nla_data(name)) : nullptr;

	if (!item)
		nl_set_err_msg(info->extack, "Device did not register this trap group");
	return item;
}

static struct devlink_trap_policer_item *devlink_trap_policer_item_from_info(struct devlink *devlink,
									     struct genl_info *info)
{
	const struct nlattr *id = info->attrs[DL_A_TRAP_POLICER_ID];
	struct devlink_trap_policer_item *item = id ? devlink_trap_policer_item_lookup(devlink, nla_get_u32(id)) : nullptr;

	if (!item)
		nl_set_err_msg(info->extack, "Device did not register this trap policer");
	return item;
}

/* One get: -EOPNOTSUPP while the list is empty, -ENOENT (with the lookup's message) for an unknown object. */
static int devlink_nl_trap_obj_get(struct genl_info *info, struct list_head *list,
				   void *(*lookup)(struct devlink *devlink, struct genl_info *info),
				   devlink_nl_msg_fill_t fill, u8 cmd)
{
	void *item;

	// Tells a device without such objects apart from a wrong name or id: the first gives
	// -EOPNOTSUPP, the second -ENOENT.
	if (list_empty(list))
		return -EOPNOTSUPP;
	item = lookup((struct devlink *)info->user[0], info);
	if (!item)
		return -ENOENT;
	return devlink_nl_reply_obj(info, fill, item, cmd, info->extack);
}

int devlink_nl_trap_get(struct sk_buff *, struct genl_info *info)
{
	// The lambda exists to return void *. A function returning a typed item pointer does not match
	// the lookup parameter's type, although the pointer itself converts freely. It captures
	// nothing, so it converts to a plain function pointer.
	return devlink_nl_trap_obj_get(info, &((struct devlink *)info->user[0])->trap_list,
				       [](struct devlink *dl, struct genl_info *i) -> void * {
					       return devlink_trap_item_from_info(dl, i);
				       },
				       devlink_nl_trap_fill, DL_CMD_TRAP_NEW);
}

int devlink_nl_trap_group_get(struct sk_buff *, struct genl_info *info)
{
	return devlink_nl_trap_obj_get(info, &((struct devlink *)info->user[0])->trap_group_list,
				       [](struct devlink *dl, struct genl_info *i) -> void * {
					       return devlink_trap_group_item_from_info(dl, i);
				       },
				       devlink_nl_trap_group_fill, DL_CMD_TRAP_GROUP_NEW);
}

int devlink_nl_trap_policer_get(struct sk_buff *, struct genl_info *info)
{
	return devlink_nl_trap_obj_get(info, &((struct devlink *)info->user[0])->trap_policer_list,
				       [](struct devlink *dl, struct genl_info *i) -> void * {
					       return devlink_trap_policer_item_from_info(dl, i);
				       },
				       devlink_nl_trap_policer_fill, DL_CMD_TRAP_POLICER_NEW);
}

// Supplies the list, link offset and fill function for one device; devlink_nl_dump_walk receives
// it as its callback. The three values must describe the same item kind, because the compiler
// cannot check them against each other.
static int devlink_nl_trap_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
				    int flags)
{
	return devlink_nl_list_dump_one(msg, cb, &devlink->trap_list, offsetof(struct devlink_trap_item, list),
					devlink_nl_trap_fill, DL_CMD_TRAP_NEW, flags);
}

static int devlink_nl_trap_group_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
					  int flags)
{
	return devlink_nl_list_dump_one(msg, cb, &devlink->trap_group_list,
					offsetof(struct devlink_trap_group_item, list), devlink_nl_trap_group_fill,
					DL_CMD_TRAP_GROUP_NEW, flags);
}

static int devlink_nl_trap_policer_dump_one(struct sk_buff *msg, struct devlink *devlink,
					    struct netlink_callback *cb, int flags)
{
	return devlink_nl_list_dump_one(msg, cb, &devlink->trap_policer_list,
					offsetof(struct devlink_trap_policer_item, list),
					devlink_nl_trap_policer_fill, DL_CMD_TRAP_POLICER_NEW, flags);
}

int devlink_nl_trap_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_trap_dump_one);
}

int devlink_nl_trap_group_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_trap_group_dump_one);
}

int devlink_nl_trap_policer_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_trap_policer_dump_one);
}

/* The action of attribute 131: 0 with *action set, or -EINVAL with the message. */
static int devlink_trap_action_get_from_info(struct genl_info *info, enum devlink_trap_action *action)
{
	// The attribute must be present: both callers test for it first, since its absence means
	// "leave the action alone" and not an error.
	u8 val = nla_get_u8(info->attrs[DL_A_TRAP_ACTION]);

	// Relies on MIRROR being the highest action. A new action added after it would be refused here
	// until this bound moves.
	if (val > DEVLINK_TRAP_ACTION_MIRROR) {
		nl_set_err_msg(info->extack, "Invalid trap action");
		return -EINVAL;
	}
	*action = (enum devlink_trap_action)val;
	return 0;
}

/* Only drop traps change their action; others are skipped and that is no error. */
static int devlink_trap_action_change(struct devlink *devlink, struct devlink_trap_item *item,
				      enum devlink_trap_action action, struct netlink_ext_ack *extack)
{
	int err;

	// Asking for the action a trap already has is not a change, so even a control or exception
	// trap then goes on to the driver. Only a different action on such a trap is skipped, with the
	// message set and 0 returned.
	if (item->action != action && item->trap->type != DEVLINK_TRAP_TYPE_DROP) {
		nl_set_err_msg(extack, "Cannot change action of non-drop traps. Skipping");
		return 0;
	}
	err = devlink->ops->trap_action_set(devlink, item->trap, action, extack);
	if (err)
		return err;
	// Recorded only after the driver accepted it, so messages keep showing the action actually in
	// force when the driver fails.
	item->action = action;
	return 0;
}

int devlink_nl_trap_set(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_trap_item *item;
	enum devlink_trap_action action;
	int err;

	if (list_empty(&devlink->trap_list))
		return -EOPNOTSUPP;
	item = devlink_trap_item_from_info(devlink, info);
	if (!item)
		return -ENOENT;
	// A request that names a trap but gives no action succeeds and changes nothing.
	if (!info->attrs[DL_A_TRAP_ACTION])
		return 0;
	err = devlink_trap_action_get_from_info(info, &action);
	if (err)
		return err;
	return devlink_trap_action_change(devlink, item, action, info->extack);
}

/* A group's new action on its traps: *modified tells whether anything was set. */
static int devlink_trap_group_action_set(struct devlink *devlink, struct devlink_trap_group_item *group_item,
					 struct genl_info *info, bool *modified)
{
	enum devlink_trap_action action;
	struct devlink_trap_item *item;
	int err;

	if (!info->attrs[DL_A_TRAP_ACTION])
		return 0;
	err = devlink_trap_action_get_from_info(info, &action);
	if (err)
		return err;
	// With this callback the driver switches the whole group in one call, and the loop below only
	// brings the recorded actions into line. Without it, each trap is changed separately.
	if (devlink->ops->trap_group_action_set) {
		err = devlink->ops->trap_group_action_set(devlink, group_item->group, action, info->extack);
		if (err)
			return err;
		list_for_each_entry(item, &devlink->trap_list, list) {
			if (item->group_item != group_item)
				continue;
			// The same exception as in devlink_trap_action_change: a non-drop trap keeps its
			// recorded action when the group's new one differs.
			if (item->action != action && item->trap->type != DEVLINK_TRAP_TYPE_DROP)
				continue;
			item->action = action;
		}
		*modified = true;
		return 0;
	}
	list_for_each_entry(item, &devlink->trap_list, list) {
		if (item->group_item != group_item)
			continue;
		err = devlink_trap_action_change(devlink, item, action, info->extack);
		// Stops at the first failure. Traps handled earlier in the walk keep the new action.
		if (err)
			return err;
		*modified = true;
	}
	return 0;
}

static int devlink_trap_group_policer_set(struct devlink *devlink, struct devlink_trap_group_item *group_item,
					  struct genl_info *info)
{
	struct devlink_trap_policer_item *policer_item = nullptr;
	u32 id;
	int err;

	if (!info->attrs[DL_A_TRAP_POLICER_ID])
		return 0;
	if (!devlink->ops->trap_group_set)
		return -EOPNOTSUPP;
	id = nla_get_u32(info->attrs[DL_A_TRAP_POLICER_ID]);
	// An id of 0 unbinds: policer_item stays null and the driver is given a null policer. Any
	// other id must name a registered policer.
	if (id) {
		policer_item = devlink_trap_policer_item_lookup(devlink, id);
		if (!policer_item) {
			nl_set_err_msg(info->extack, "Device did not register this trap policer");
			return -ENOENT;
		}
	}
	err = devlink->ops->trap_group_set(devlink, group_item->group, policer_item ? policer_item->policer : nullptr,
					   info->extack);
	if (err)
		return err;
	// Follows the driver's consent, so a refused change leaves the old binding in the group's
	// messages.
	group_item->policer_item = policer_item;
	return 0;
}

int devlink_nl_trap_group_set(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_trap_group_item *group_item;
	// Must start false, because devlink_trap_group_action_set does not write it when the request
	// has no action.
	bool modified = false;
	int err;

	if (list_empty(&devlink->trap_group_list))
		return -EOPNOTSUPP;
	group_item = devlink_trap_group_item_from_info(devlink, info);
	if (!group_item)
		return -ENOENT;
	// The action is applied before the policer and is not undone if the policer then fails. That
	// is why modified is carried over: it selects the message saying that part of the request took
	// effect.
	err = devlink_trap_group_action_set(devlink, group_item, info, &modified);
	if (err)
		return err;
	err = devlink_trap_group_policer_set(devlink, group_item, info);
	if (err && modified)
		nl_set_err_msg(info->extack, "Trap group set failed, but some changes were committed already");
	return err;
}

int devlink_nl_trap_policer_set(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_trap_policer_item *item;
	const struct devlink_trap_policer *policer;
	struct netlink_ext_ack *extack = info->extack;
	u64 rate, burst;
	int err;

	if (list_empty(&devlink->trap_policer_list) || !devlink->ops->trap_policer_set)
		return -EOPNOTSUPP;
	item = devlink_trap_policer_item_from_info(devlink, info);
	if (!item)
		return -ENOENT;
	policer = item->policer;
	// A limit missing from the request keeps its present value, and the driver always gets both.
	// With rate 1000 and burst 64 in force, a request for rate 2000 alone passes on 2000 and 64.
	rate = info->attrs[DL_A_TRAP_POLICER_RATE] ? devlink_nla_u64(info->attrs[DL_A_TRAP_POLICER_RATE]) : item->rate;
	burst = info->attrs[DL_A_TRAP_POLICER_BURST] ? devlink_nla_u64(info->attrs[DL_A_TRAP_POLICER_BURST])
						     : item->burst;
	// Both ends of each range are allowed: with min_rate 10 and max_rate 100, 10 and 100 pass
	// while 9 and 101 fail. All four checks come before the driver call, so a refused request
	// changes nothing.
	if (rate < policer->min_rate) {
		nl_set_err_msg(extack, "Policer rate lower than limit");
		return -EINVAL;
	}
	if (rate > policer->max_rate) {
		nl_set_err_msg(extack, "Policer rate higher than limit");
		return -EINVAL;
	}
	if (burst < policer->min_burst) {
		nl_set_err_msg(extack, "Policer burst size lower than limit");
		return -EINVAL;
	}
	if (burst > policer->max_burst) {
		nl_set_err_msg(extack, "Policer burst size higher than limit");
		return -EINVAL;
	}
	err = devlink->ops->trap_policer_set(devlink, policer, rate, burst, extack);
	if (err)
		return err;
	// Stored once the driver has taken them; they are what later messages report and what the next
	// partial request falls back on. The driver's policer description keeps its initial values.
	item->rate = rate;
	item->burst = burst;
	return 0;
}
