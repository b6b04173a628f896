// Bridge VLAN requests and the link-message nests of tunnel mappings and
// per-instance tree states, on a bridge with per-instance trees on and
// two ports (one a tunnel port), each holding VLAN 1.
//
// Input: a selector byte, then
// - 0: a new-VLAN or delete-VLAN request (bit 7 of the next byte chooses,
//   its low two bits the bridge, a port or the tunnel port), whose
//   attributes are the rest of the input;
// - 1: a set-link or delete-link run over tunnel attributes: the rest is
//   a chain of attributes, each given to the tunnel parser and, when it
//   parses, to the tunnel step with the request's open range;
// - 2: a tree-state nest: the rest is the nest's payload.
// Invariants: each VLAN group's sorted list ascends, its usable count and
// pvid agree with its entries, every mapped VLAN is found by its id in the
// tunnel table; after the VLANs the input added are deleted again nothing
// is leaked (checked on a second run of the same input, once the first has
// settled the hash tables' sizes; frees an earlier input deferred may
// still shrink the count).
#include <gtest/gtest.h>
#include "fuzz.h"
#include "fs/proc/proc_env.h"
#include "support/krtnl.h"
#include <net/br_admin.h>
#include <net/netlink.h>
#include <zelvo/br_private.h>
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>
#include <uapi/if_bridge.h>

namespace {

struct net_device *br, *port, *tport;

netdev_tx_t port_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
void port_rx_mode(struct net_device *) {}
const struct net_device_ops port_ops = {.ndo_start_xmit = port_xmit, .ndo_set_rx_mode = port_rx_mode};
void port_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &port_ops;
	dev->priv_flags |= PRIV_NO_QUEUE | PRIV_UNICAST_FLT;
	dev->tx_queue_len = 0;
}

struct net_device *new_port(u8 last)
{
	struct net_device *d = alloc_netdev(0, "fzp%d", NAME_ENUM, port_setup);
	u8 a[6] = {0x02, 0, 0, 0, 0, last};
	dev_addr_set(d, a);
	struct net_bridge *b = (struct net_bridge *)netdev_priv(br);
	if (register_netdevice(d) || dev_open(d, nullptr) || br_port_add(b, d, nullptr))
		abort();
	return d;
}

struct net_bridge *bridge() { return (struct net_bridge *)netdev_priv(br); }

// The tunnel table's key: the whole 8-byte id.
const struct rhashtable_params tunnel_params = {
	.key_len = sizeof(__be64),
	.key_offset = offsetof(struct net_bridge_vlan, tunnel_id),
	.head_offset = offsetof(struct net_bridge_vlan, tunnel_node),
};

void check_group(struct net_bridge_vlan_group *vg)
{
	struct net_bridge_vlan *v;
	unsigned int usable = 0;
	int prev = -1;
	bool pvid_seen = !vg->pvid;
	list_for_each_entry(v, &vg->sorted_list, list_node) {
		fuzz_check(v->vid > prev, "vid %u after %d", v->vid, prev);
		prev = v->vid;
		usable += br_vlan_should_use(v);
		pvid_seen |= v->vid == vg->pvid;
		fuzz_check(br_vlan_find(vg, v->vid) == v, "vid %u not in its table", v->vid);
		if (v->tunnel_id)
			fuzz_check(rhashtable_lookup_fast(&vg->tunnel_table, &v->tunnel_id, tunnel_params) == v,
				   "vid %u's tunnel id not in the table", v->vid);
		else
			fuzz_check(!v->tunnel_dst, "vid %u has metadata without an id", v->vid);
	}
	fuzz_check(usable == vg->usable_count, "usable %u, counted %u", usable, vg->usable_count);
	fuzz_check(pvid_seen, "pvid %u has no entry", vg->pvid);
}

// Back to the start: only VLAN 1 everywhere, forwarding, no mappings, instance 0.
void reset()
{
	rtnl_lock();
	for (struct net_device *d : {port, tport}) {
		struct net_bridge_port *p = br_port_get_rtnl(d);
		std::vector<u16> vids;
		struct net_bridge_vlan *v;
		list_for_each_entry(v, &p->vlgrp->sorted_list, list_node)
			if (v->vid != 1)
				vids.push_back(v->vid);
		for (u16 vid : vids)
			br_vlan_port_del(p, vid);
		br_vlan_tunnel_flush(p);
		bool changed;
		br_vlan_port_add(p, 1, VLINFO_PVID | VLINFO_UNTAGGED, &changed, nullptr);
		struct net_bridge_vlan *v1 = br_vlan_find(p->vlgrp, 1);
		if (v1) {
			br_vlan_set_state(v1, BR_STATE_FORWARDING);
			p->vlgrp->pvid_state = BR_STATE_FORWARDING;
		}
	}
	std::vector<u16> vids;
	struct net_bridge_vlan *v;
	list_for_each_entry(v, &bridge()->vlgrp->sorted_list, list_node)
		if (v->vid != 1 && br_vlan_should_use(v))
			vids.push_back(v->vid);
	for (u16 vid : vids)
		br_vlan_bridge_del(bridge(), vid);
	bool changed;
	br_vlan_bridge_add(bridge(), 1, VLINFO_PVID | VLINFO_UNTAGGED | VLINFO_BRENTRY, &changed, nullptr);
	struct net_bridge_vlan *b1 = br_vlan_find(bridge()->vlgrp, 1);
	if (b1)
		br_mst_set_vlan_instance(b1, 0);
	rtnl_unlock();
	for (int i = 0; i < 3; i++) {
		ktest_run_work();
		rcu_test_end_grace_period();
	}
	ktest_run_work();

}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	proc_test_boot();
	device_model_init();
	krtnl_boot();
	if (br_fdb_cache_init())
		abort();
	rtnl_lock();
	if (br_bridge_add(&init_net, "fzbr0"))
		abort();
	br = __dev_get_by_name(&init_net, "fzbr0");
	bool changed;
	if (br_vlan_bridge_add(bridge(), 1, VLINFO_PVID | VLINFO_UNTAGGED | VLINFO_BRENTRY, &changed, nullptr))
		abort();
	// Trees are switched on while no port has VLANs.
	bridge()->default_pvid = 0;
	if (br_mst_set_enabled(bridge(), true, nullptr))
		abort();
	port = new_port(1);
	tport = new_port(2);
	br_port_get_rtnl(tport)->flags |= BR_PORT_VLAN_TUNNEL;
	rtnl_unlock();
	if (br_vlan_rtnl_init())
		abort();
	reset();
	// Growing the tables once starts the worker threads that later inputs would otherwise count as leaks.
	for (int round = 0; round < 2; round++) {
		struct bridge_vid_info first = {VLINFO_RANGE_BEGIN, 2}, last = {VLINFO_RANGE_END, 200}, *open = nullptr;
		bool changed;
		rtnl_lock();
		br_vlan_request_range(bridge(), br_port_get_rtnl(port), RTM_SETLINK, &first, &open, &changed, nullptr);
		br_vlan_request_range(bridge(), br_port_get_rtnl(port), RTM_SETLINK, &last, &open, &changed, nullptr);
		rtnl_unlock();
		reset();
	}
	return 0;
}

// One input as the kernel takes it; the VLANs it added are deleted again.
static void run_once(u8 mode, u8 how, const uint8_t *rest, size_t len)
{
	struct net_device *target = (how & 3) == 0 ? br : (how & 3) == 1 ? port : tport;
	if (mode == 0) {
		// Header, then the attributes as they come, in an exactly sized copy.
		size_t total = NLMSG_HDRLEN + sizeof(struct br_vlan_msghdr) + len;
		fuzz::Bytes msg(nullptr, total);
		struct nlmsghdr *nlh = (struct nlmsghdr *)msg.data();
		nlh->nlmsg_len = (u32)total;
		nlh->nlmsg_type = (how & 0x80) ? RTM_DELVLAN : RTM_NEWVLAN;
		nlh->nlmsg_flags = NLM_F_IS_REQUEST;
		nlh->nlmsg_seq = 1;
		nlh->nlmsg_pid = 0;
		struct br_vlan_msghdr *h = (struct br_vlan_msghdr *)nlmsg_data(nlh);
		*h = {RTNL_FAMILY_BRIDGE, 0, 0, (u32)target->ifindex};
		memcpy(msg.data() + NLMSG_HDRLEN + sizeof(*h), rest, len);
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		skb->sk = init_net.rtnl_sock;
		struct netlink_ext_ack extack = {};
		rtnl_lock();
		br_vlan_rtm_request(skb, nlh, &extack);
		rtnl_unlock();
		skb->sk = nullptr;
		kfree_skb(skb);
	} else if (mode == 1) {
		fuzz::Bytes attrs(rest, len);
		struct br_vlan_tunnel_req last = {}, curr;
		const struct nlattr *a;
		int rem;
		bool changed = false;
		int cmd = (how & 0x80) ? RTM_LINK_DEL : RTM_SETLINK;
		struct net_bridge_port *p = br_port_get_rtnl(target == br ? tport : target);
		rtnl_lock();
		nla_for_each_attr(a, (const struct nlattr *)attrs.data(), (int)len, rem) {
			if (br_vlan_tunnel_parse(a, &curr))
				continue;
			if (br_vlan_tunnel_process(bridge(), p, cmd, &curr, &last, &changed))
				break;
		}
		rtnl_unlock();
	} else {
		fuzz::Bytes nest(nullptr, NLA_HDRLEN + len);
		struct nlattr *n = (struct nlattr *)nest.data();
		n->nla_len = (u16)(NLA_HDRLEN + len);
		n->nla_type = 6 | NLA_F_NESTED;
		memcpy(nest.data() + NLA_HDRLEN, rest, len);
		struct netlink_ext_ack extack = {};
		rtnl_lock();
		br_mst_process(br_port_get_rtnl(target == br ? port : target), n, &extack);
		rtnl_unlock();
	}
	rtnl_lock();
	check_group(bridge()->vlgrp);
	check_group(br_port_get_rtnl(port)->vlgrp);
	check_group(br_port_get_rtnl(tport)->vlgrp);
	rtnl_unlock();
	reset();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 mode = in.u8() % 3;
	u8 how = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 4096)
		return 0;
	// The hash tables' sizes after growing and shrinking depend on the input:
	// the first run settles them, the second must then give back all it took.
	run_once(mode, how, rest, len);
	// Deferred frees an earlier input left (a table's old buckets, entries
	// after a grace period) may complete during this run: only growth leaks.
	unsigned long objects = ktest_slab_held_objects(), vpages = ktest_vmalloc_pages();
	run_once(mode, how, rest, len);
	fuzz_check(ktest_slab_held_objects() <= objects, "slab objects %lu -> %lu", objects, ktest_slab_held_objects());
	fuzz_check(ktest_vmalloc_pages() <= vpages, "vmalloc pages %lu -> %lu", vpages, ktest_vmalloc_pages());
	return 0;
}
