// Forwarding-database requests on a bridge device's neighbour operations:
// adds with their state, flag and VLAN rules, deletes over a port's VLANs,
// bulk deletes, the bridge's dump and the single-entry get.
#include <set>

#include "br_env.h"
#include "support/knetlink.h"
#include <net/netlink.h>
#include <uapi/if_bridge.h>
#include <uapi/netlink_numbers.h>

namespace {

struct neigh_msghdr ndm_of(u16 state, u8 flags = 0)
{
	struct neigh_msghdr ndm = {};
	ndm.ndm_family = RTNL_FAMILY_BRIDGE;
	ndm.ndm_state = state;
	ndm.ndm_flags = flags;
	return ndm;
}

const u8 A[6] = {0x02, 0, 0, 0, 0xcc, 1};

class br_fdb_netlink : public br_test {
protected:
	struct net_device *brdev = nullptr, *p0 = nullptr, *p1 = nullptr;
	struct nlattr *tb[NA_MAX + 1] = {};
	std::vector<std::string> keep;

	void SetUp() override
	{
		brdev = bridge("fnbr0");
		p0 = eth("fnp0", 1);
		p1 = eth("fnp1", 2);
		ASSERT_EQ(attach(brdev, p0), 0);
		ASSERT_EQ(attach(brdev, p1), 0);
		port_of(p0)->state = BR_STATE_FORWARDING;
	}
	struct net_bridge *br() { return br_of(brdev); }
	void attr(int type, const std::string &payload)
	{
		keep.push_back(nl_attr((u16)type, payload));
		tb[type & NLA_TYPE_MASK] = (struct nlattr *)keep.back().data();
	}
	void clear_attrs()
	{
		memset(tb, 0, sizeof(tb));
		keep.clear();
		keep.reserve(16);
	}
	int add(struct net_device *dev, u16 state, u8 flags = 0, u16 vid = 0, u16 nlflags = NLM_F_CREATE,
		struct netlink_ext_ack *extack = nullptr, const u8 *addr = A)
	{
		struct neigh_msghdr ndm = ndm_of(state, flags);
		rtnl_lock();
		int err = br_fdb_netlink_add(&ndm, tb, dev, addr, vid, nlflags, extack);
		rtnl_unlock();
		return err;
	}
	int del(struct net_device *dev, u16 vid = 0)
	{
		struct neigh_msghdr ndm = ndm_of(0);
		rtnl_lock();
		int err = br_fdb_netlink_delete(&ndm, tb, dev, A, vid, nullptr);
		rtnl_unlock();
		return err;
	}
	int bulk(struct net_device *dev, u16 state, u8 flags, struct netlink_ext_ack *extack)
	{
		struct neigh_msghdr ndm = ndm_of(state, flags);
		rtnl_lock();
		int err = br_fdb_bulk_delete(&ndm, tb, dev, 0, extack);
		rtnl_unlock();
		return err;
	}
	void add_vlan(struct net_device *dev, u16 vid)
	{
		bool changed = false;
		rtnl_lock();
		EXPECT_EQ(br_vlan_port_add(port_of(dev), vid, 0, &changed, nullptr), 0);
		rtnl_unlock();
	}
	struct net_bridge_fdb_entry *entry(u16 vid = 0) { return br_fdb_lookup(br(), A, vid); }
};

TEST_F(br_fdb_netlink, add_refusals)
{
	struct netlink_ext_ack extack = {};
	clear_attrs();

	// A state without permanent, no-ARP or reachable; an all-zero address; a device outside the bridge.
	log.clear();
	EXPECT_EQ(add(p0, NUD_STALE), -EINVAL);
	EXPECT_TRUE(log.contains("bridge: RTM_NEWNEIGH with invalid state 0x4"));
	const u8 zero[6] = {};
	EXPECT_EQ(add(p0, NUD_NOARP, 0, 0, NLM_F_CREATE, nullptr, zero), -EINVAL);
	EXPECT_TRUE(log.contains("bridge: RTM_NEWNEIGH with invalid ether address"));
	struct net_device *lone = eth("fnl0", 3);
	EXPECT_EQ(add(lone, NUD_NOARP), -EINVAL);
	EXPECT_TRUE(log.contains("bridge: RTM_NEWNEIGH fnl0 not a bridge port"));

	// Entries towards the bridge itself must be permanent.
	EXPECT_EQ(add(brdev, NUD_REACHABLE), -EINVAL);
	EXPECT_TRUE(log.contains("bridge: RTM_NEWNEIGH fnbr0 without NUD_PERMANENT"));
	EXPECT_EQ(add(brdev, NUD_NOARP, NTF_EXT_LEARNED, 0, NLM_F_CREATE, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "bridge: FDB entry towards bridge must be permanent");
	EXPECT_EQ(add(brdev, NUD_PERMANENT, NTF_USE), -EINVAL);
	EXPECT_TRUE(log.contains("bridge: RTM_NEWNEIGH fnbr0 with NTF_USE is not supported"));
	// Sticky and permanent exclude each other.
	EXPECT_EQ(add(p0, NUD_PERMANENT, NTF_STICKY), -EINVAL);
	EXPECT_EQ(entry(), nullptr);

	attr(NA_FLAGS_EXT, nl_u32(NTF_EXT_LOCKED));
	EXPECT_EQ(add(p0, NUD_NOARP, 0, 0, NLM_F_CREATE, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "bridge: Cannot add FDB entry with \"locked\" flag set");
	clear_attrs();
	// The extended attributes must be a nest; activity notify takes 0, 1 or 3.
	attr(NA_FDB_EXT_ATTRS, nl_attr(1, std::string(1, '\1')));
	EXPECT_EQ(add(p0, NUD_NOARP, 0, 0, NLM_F_CREATE, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "NLA_F_NESTED is missing");
	clear_attrs();
	attr(NA_FDB_EXT_ATTRS | NLA_F_NESTED, nl_attr(1, std::string(1, '\2')));
	EXPECT_EQ(add(p0, NUD_NOARP), -EINVAL);
	EXPECT_EQ(entry(), nullptr);
	clear_attrs();

	// A VLAN the port does not have.
	EXPECT_EQ(add(p0, NUD_NOARP, 0, 77), -EINVAL);
	EXPECT_TRUE(log.contains("bridge: RTM_NEWNEIGH with unconfigured vlan 77 on fnp0"));
	// Without create nothing appears; exclusive on an existing key is -EEXIST.
	EXPECT_EQ(add(p0, NUD_NOARP, 0, 0, 0), -ENOENT);
	EXPECT_EQ(add(p0, NUD_NOARP), 0);
	EXPECT_EQ(add(p0, NUD_NOARP, 0, 0, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
	// A port that does not learn takes static entries only.
	port_of(p1)->state = BR_STATE_BLOCKING;
	const u8 b[6] = {0x02, 0, 0, 0, 0xcc, 2};
	EXPECT_EQ(add(p1, NUD_REACHABLE, 0, 0, NLM_F_CREATE, nullptr, b), -EPERM);
}

TEST_F(br_fdb_netlink, add_sets_state_flags_and_activity)
{
	clear_attrs();
	ASSERT_EQ(add(p0, NUD_NOARP), 0);
	struct net_bridge_fdb_entry *f = entry();
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->port, port_of(p0));
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_STATIC, &f->flags));
	EXPECT_FALSE(test_bit(BR_FDB_FLAG_LOCAL, &f->flags));
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_USER, &f->flags));

	// Moving it to the bridge as permanent makes it local; back to reachable, dynamic and sticky.
	EXPECT_EQ(add(brdev, NUD_PERMANENT), 0);
	EXPECT_EQ(f->port, nullptr);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_LOCAL, &f->flags));
	EXPECT_EQ(add(p0, NUD_REACHABLE, NTF_STICKY), 0);
	EXPECT_FALSE(test_bit(BR_FDB_FLAG_STATIC, &f->flags));
	EXPECT_FALSE(test_bit(BR_FDB_FLAG_LOCAL, &f->flags));
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_STICKY, &f->flags));

	// Activity notify 3: notify and inactive; then 0 clears both. Do-not-refresh keeps last_seen.
	attr(NA_FDB_EXT_ATTRS | NLA_F_NESTED, nl_attr(1, std::string(1, '\3')) + nl_attr(2, ""));
	f->last_seen = jiffies - 500;
	unsigned long seen = f->last_seen;
	EXPECT_EQ(add(p0, NUD_REACHABLE, NTF_STICKY), 0);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_NOTIFY, &f->flags));
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_INACTIVE, &f->flags));
	EXPECT_EQ(f->last_seen, seen);
	clear_attrs();
	attr(NA_FDB_EXT_ATTRS | NLA_F_NESTED, nl_attr(1, std::string(1, '\0')));
	EXPECT_EQ(add(p0, NUD_REACHABLE, NTF_STICKY), 0);
	EXPECT_FALSE(test_bit(BR_FDB_FLAG_NOTIFY, &f->flags));
	EXPECT_FALSE(test_bit(BR_FDB_FLAG_INACTIVE, &f->flags));
	EXPECT_NE(f->last_seen, seen);
}

TEST_F(br_fdb_netlink, vlan_fan_out_and_delete)
{
	clear_attrs();
	add_vlan(p0, 10);
	add_vlan(p0, 20);
	// Without a VLAN: VLAN 0 and every VLAN of the port (1, 10, 20).
	ASSERT_EQ(add(p0, NUD_NOARP), 0);
	for (u16 vid : {0, 1, 10, 20})
		EXPECT_NE(entry(vid), nullptr) << vid;

	EXPECT_EQ(del(p0, 30), -EINVAL);
	EXPECT_EQ(del(p0, 10), 0);
	EXPECT_EQ(entry(10), nullptr);
	EXPECT_EQ(del(p0, 10), -ENOENT);
	// Without a VLAN: fine while any key existed, -ENOENT once none does.
	EXPECT_EQ(del(p0), 0);
	for (u16 vid : {0, 1, 20})
		EXPECT_EQ(entry(vid), nullptr) << vid;
	EXPECT_EQ(del(p0), -ENOENT);
	// A key behind another port is not this port's to delete.
	ASSERT_EQ(add(p1, NUD_NOARP, 0, 1), 0);
	EXPECT_EQ(del(p0, 1), -ENOENT);
	EXPECT_NE(entry(1), nullptr);
	log.clear();
	struct net_device *lone = eth("fnl1", 4);
	EXPECT_EQ(del(lone), -EINVAL);
	EXPECT_TRUE(log.contains("bridge: RTM_DELNEIGH fnl1 not a bridge port"));
}

TEST_F(br_fdb_netlink, use_flag_learns_only_on_a_learning_port)
{
	clear_attrs();
	port_of(p1)->state = BR_STATE_BLOCKING;
	EXPECT_EQ(add(p1, NUD_REACHABLE, NTF_USE, 1), 0);
	EXPECT_EQ(entry(1), nullptr);
	EXPECT_EQ(add(p0, NUD_REACHABLE, NTF_USE, 1), 0);
	ASSERT_NE(entry(1), nullptr);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_USER, &entry(1)->flags));
	EXPECT_FALSE(test_bit(BR_FDB_FLAG_STATIC, &entry(1)->flags));
}

TEST_F(br_fdb_netlink, bulk_delete_checks_and_matches)
{
	struct netlink_ext_ack extack = {};
	clear_attrs();
	EXPECT_EQ(bulk(p0, NUD_REACHABLE, 0, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "Unsupported fdb flush ndm state bits set");
	EXPECT_EQ(bulk(p0, 0, NTF_ROUTER, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "Unsupported fdb flush ndm flag bits set");
	struct net_device *lone = eth("fnl2", 5);
	EXPECT_EQ(bulk(lone, 0, 0, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "bridge: Device is not a bridge port");
	attr(NA_IFINDEX, nl_u32(9999));
	EXPECT_EQ(bulk(brdev, 0, 0, &extack), -ENODEV);
	EXPECT_STREQ(extack._msg, "bridge: Unknown flush device ifindex");
	clear_attrs();
	attr(NA_IFINDEX, nl_u32(lone->ifindex));
	EXPECT_EQ(bulk(brdev, 0, 0, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "bridge: Flush device is not a bridge or bridge port");
	clear_attrs();

	// Static entries on both ports, one dynamic on p0: flush p0's static ones only.
	const u8 b[6] = {0x02, 0, 0, 0, 0xcc, 2};
	ASSERT_EQ(add(p0, NUD_NOARP), 0);
	ASSERT_EQ(add(p1, NUD_NOARP, 0, 0, NLM_F_CREATE, nullptr, b), 0);
	const u8 c[6] = {0x02, 0, 0, 0, 0xcc, 3};
	ASSERT_EQ(add(p0, NUD_REACHABLE, 0, 0, NLM_F_CREATE, nullptr, c), 0);
	u16 mask = NUD_NOARP;
	attr(NA_STATE_MASK, std::string((const char *)&mask, 2));
	EXPECT_EQ(bulk(p0, NUD_NOARP, NTF_MASTER, &extack), 0);
	EXPECT_EQ(entry(), nullptr);
	EXPECT_NE(br_fdb_lookup(br(), b, 0), nullptr);
	EXPECT_NE(br_fdb_lookup(br(), c, 0), nullptr);
}

TEST_F(br_fdb_netlink, dump_lists_the_bridge_own_entries_once_and_get_finds_one)
{
	clear_attrs();
	const u8 own[6] = {0x02, 0, 0, 0, 0xcc, 9};
	ASSERT_EQ(add(brdev, NUD_PERMANENT, 0, 0, NLM_F_CREATE, nullptr, own), 0);
	ASSERT_EQ(add(p0, NUD_NOARP), 0);
	rtnl_lock();
	ASSERT_EQ(dev_uc_add(brdev, (const u8[]){0x02, 0, 0, 0, 0xdd, 1}), 0);
	rtnl_unlock();

	struct socket *s = nl_open(0);
	std::string req = nl_msg(RTM_NEWNEIGH, NLM_F_IS_REQUEST, 3);
	struct sk_buff *in = alloc_skb(64, GFP_KERNEL);
	skb_put_data(in, req.data(), (unsigned int)req.size());
	memset(in->cb, 0, sizeof(in->cb));
	in->sk = s->sk;
	struct netlink_callback cb = {};
	cb.request = in;
	cb.request_hdr = (const struct nlmsghdr *)in->data;
	struct sk_buff *skb = alloc_skb(8192, GFP_KERNEL);
	int idx = 0;
	rtnl_lock();
	EXPECT_EQ(br_fdb_netlink_dump(skb, &cb, brdev, nullptr, &idx), 0);
	rtnl_unlock();
	std::string out((const char *)skb->data, skb->len);
	kfree_skb(skb);

	// The address list entry, then the bridge's entries without a port (its own address and "own"), each once.
	std::multiset<std::string> addrs;
	for (auto &m : nl_split(out)) {
		EXPECT_EQ(nl_hdr(m).nlmsg_flags & NLM_F_MULTI_MSG, NLM_F_MULTI_MSG);
		auto at = krtnl_attrs(m, 16 + sizeof(struct neigh_msghdr));
		addrs.insert(at.find(NA_LLADDR)->second);
	}
	EXPECT_EQ(addrs.count(std::string((const char *)own, 6)), 1u);
	EXPECT_EQ(addrs.count(std::string("\x02\x00\x00\x00\xdd\x01", 6)), 1u);
	EXPECT_EQ(addrs.count(std::string((const char *)A, 6)), 0u);
	// Entries passed over still count towards the resume position.
	EXPECT_GT(idx, (int)nl_split(out).size());

	// Filtered by a port: only that port's.
	skb = alloc_skb(8192, GFP_KERNEL);
	idx = 0;
	rtnl_lock();
	EXPECT_EQ(br_fdb_netlink_dump(skb, &cb, brdev, p0, &idx), 0);
	rtnl_unlock();
	out.assign((const char *)skb->data, skb->len);
	kfree_skb(skb);
	// Its own address and A, each in VLAN 0 and its VLAN 1.
	EXPECT_EQ(nl_split(out).size(), 4u);
	for (auto &m : nl_split(out)) {
		struct neigh_msghdr ndm;
		memcpy(&ndm, m.data() + 16, sizeof(ndm));
		EXPECT_EQ(ndm.ndm_ifindex, p0->ifindex);
	}
	kfree_skb(in);
	sock_release(s);

	struct netlink_ext_ack extack = {};
	skb = alloc_skb(1024, GFP_KERNEL);
	rcu_read_lock();
	EXPECT_EQ(br_fdb_netlink_get(skb, tb, brdev, A, 0, 0, 0, &extack), 0);
	EXPECT_GT(skb->len, 0u);
	EXPECT_EQ(br_fdb_netlink_get(skb, tb, brdev, A, 5, 0, 0, &extack), -ENOENT);
	rcu_read_unlock();
	EXPECT_STREQ(extack._msg, "Fdb entry not found");
	kfree_skb(skb);
	EXPECT_EQ(br_fdb_ndm_flags_to_flags(NTF_USE | NTF_EXT_LEARNED | NTF_OFFLOADED | NTF_STICKY | NTF_ROUTER),
		  (1UL << BR_FDB_FLAG_USER) | (1UL << BR_FDB_FLAG_HW_LEARNED) | (1UL << BR_FDB_FLAG_OFFLOADED) |
			  (1UL << BR_FDB_FLAG_STICKY));
}

} // namespace
