// Bridges over routing netlink: family-7 set-link and delete-link requests
// on ports and bridges (the old state byte, port attributes with their
// rollback, VLAN lists), the link messages they and get-link produce, the
// link kind's bridge attributes, and the extended statistics.
#include <algorithm>
#include <set>

#include "br_env.h"
#include "support/knetlink.h"
#include <net/netlink.h>
#include <uapi/if_bridge.h>
#include <uapi/if_link.h>

namespace {

std::string raw(const void *p, size_t n) { return std::string((const char *)p, n); }
std::string u8s(u8 v) { return raw(&v, 1); }
std::string u16s(u16 v) { return raw(&v, 2); }
std::string vinfo(u16 flags, u16 vid)
{
	struct bridge_vid_info v = {flags, vid};
	return nl_attr(BRIDGE_SPEC_VLAN_INFO, raw(&v, sizeof(v)));
}
std::string spec_of(const std::vector<std::string> &inner)
{
	std::string all;
	for (auto &a : inner)
		all += a;
	return nl_attr(LA_AF_SPEC, all);
}
std::string nested(u16 type, const std::string &inner) { return nl_attr(type | NLA_F_NESTED, inner); }

std::string link_req(int ifindex, const std::string &attrs)
{
	struct ifinfomsg ifm = {};
	ifm.ifi_family = RTNL_FAMILY_BRIDGE;
	ifm.ifi_index = ifindex;
	return nl_msg(RTM_SETLINK, NLM_F_IS_REQUEST, 1, raw(&ifm, sizeof(ifm)) + attrs);
}

// The attribute types of a run of attributes, in order, with their payload lengths.
std::vector<std::pair<int, size_t>> layout(const std::string &m, size_t start)
{
	std::vector<std::pair<int, size_t>> out;
	for (size_t off = start; off + 4 <= m.size();) {
		struct nlattr h;
		memcpy(&h, m.data() + off, 4);
		if (h.nla_len < 4)
			break;
		out.push_back({h.nla_type & NLA_TYPE_MASK, h.nla_len - 4u});
		off += NLA_ALIGN(h.nla_len);
	}
	return out;
}

class br_netlink : public br_test {
protected:
	struct socket *listener = nullptr;
	struct net_device *brdev = nullptr, *p0 = nullptr, *p1 = nullptr;

	static void SetUpTestSuite()
	{
		br_test::SetUpTestSuite();
		// The link kind, as the bridge's start-up registers it.
		rtnl_lock();
		bool have = rtnl_link_kind_find("bridge") != nullptr;
		rtnl_unlock();
		if (!have)
			ASSERT_EQ(br_netlink_init(), 0);
	}
	void SetUp() override
	{
		host_user_reset();
		brdev = bridge("nlbr0");
		p0 = eth("nlp0", 1);
		p1 = eth("nlp1", 2);
		ASSERT_EQ(attach(brdev, p0), 0);
		ASSERT_EQ(attach(brdev, p1), 0);
		listener = nl_open(0);
		// Group 1: link messages.
		ASSERT_EQ(nl_bind(listener, 0, 1), 0);
	}
	void TearDown() override
	{
		sock_release(listener);
		br_test::TearDown();
	}
	struct net_bridge *br() { return br_of(brdev); }
	// The family-7 link messages the link group got since the last call.
	std::vector<std::string> link_msgs()
	{
		std::vector<std::string> out;
		for (nl_received r = nl_recv(listener); r.ret > 0; r = nl_recv(listener))
			for (auto &m : nl_split(r.data))
				if (nl_hdr(m).nlmsg_type == RTM_LINK_NEW && (u8)m[16] == RTNL_FAMILY_BRIDGE)
					out.push_back(m);
		return out;
	}
	int setlink(struct net_device *dev, const std::string &attrs, struct netlink_ext_ack *extack = nullptr)
	{
		std::string m = link_req(dev->ifindex, attrs);
		rtnl_lock();
		int err = br_link_setlink(dev, (struct nlmsghdr *)m.data(), 0, extack);
		rtnl_unlock();
		return err;
	}
	int dellink(struct net_device *dev, const std::string &attrs)
	{
		std::string m = link_req(dev->ifindex, attrs);
		rtnl_lock();
		int err = br_link_dellink(dev, (struct nlmsghdr *)m.data(), 0);
		rtnl_unlock();
		return err;
	}
	// A get-link message of dev with the filter, as bytes.
	std::string getlink(struct net_device *dev, u32 filter)
	{
		struct sk_buff *skb = nlmsg_new(4096, GFP_KERNEL);
		rtnl_lock();
		int err = br_link_getlink(skb, 0, 0, dev, filter, 0);
		rtnl_unlock();
		EXPECT_EQ(err, 0);
		std::string m((const char *)skb->data, skb->len);
		kfree_skb(skb);
		return m;
	}
	// The per-family nest of a link message.
	static std::string af_spec(const std::string &m)
	{
		auto at = krtnl_attrs(m, 32);
		auto it = at.find(LA_AF_SPEC);
		return it == at.end() ? std::string() : it->second;
	}
	void add_vlan(struct net_device *dev, u16 vid, u16 flags)
	{
		bool changed = false;
		rtnl_lock();
		if (netif_is_bridge_master(dev))
			EXPECT_EQ(br_vlan_bridge_add(br_of(dev), vid, flags | VLINFO_BRENTRY, &changed, nullptr), 0);
		else
			EXPECT_EQ(br_vlan_port_add(port_of(dev), vid, flags, &changed, nullptr), 0);
		rtnl_unlock();
	}
	// The link kind's change handler with the given bridge attributes.
	int changelink(const std::vector<std::pair<int, std::string>> &attrs, struct netlink_ext_ack *extack = nullptr)
	{
		rtnl_lock();
		const struct rtnl_link_ops *ops = rtnl_link_kind_find("bridge");
		rtnl_unlock();
		EXPECT_NE(ops, nullptr);
		std::vector<std::string> keep;
		struct nlattr *data[BRA_MAX + 1] = {};
		struct nlattr *tb[LA_MAX + 1] = {};
		for (auto &a : attrs)
			keep.push_back(nl_attr((u16)a.first, a.second));
		for (size_t i = 0; i < attrs.size(); i++)
			data[attrs[i].first] = (struct nlattr *)keep[i].data();
		rtnl_lock();
		int err = ops->changelink(brdev, tb, data, extack);
		rtnl_unlock();
		return err;
	}
	std::string fill_info()
	{
		const struct rtnl_link_ops *ops = rtnl_link_kind_find("bridge");
		struct sk_buff *skb = alloc_skb(4096, GFP_KERNEL);
		rtnl_lock();
		EXPECT_EQ(ops->fill_info(skb, brdev), 0);
		rtnl_unlock();
		std::string m((const char *)skb->data, skb->len);
		kfree_skb(skb);
		return m;
	}
	std::string fill_port(struct net_device *dev)
	{
		struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
		rtnl_lock();
		EXPECT_EQ(br_port_fill_attrs(skb, port_of(dev)), 0);
		rtnl_unlock();
		std::string m((const char *)skb->data, skb->len);
		kfree_skb(skb);
		return m;
	}
};

TEST_F(br_netlink, old_state_byte_and_state_rules)
{
	struct net_bridge_port *p = port_of(p0);
	link_msgs();

	EXPECT_EQ(setlink(p0, nl_attr(LA_PROTINFO, u8s(BR_STATE_FORWARDING))), 0);
	EXPECT_EQ(p->state, BR_STATE_FORWARDING);
	EXPECT_EQ(link_msgs().size(), 1u);
	EXPECT_EQ(setlink(p0, nl_attr(LA_PROTINFO, "")), -EINVAL);
	EXPECT_EQ(setlink(p0, nl_attr(LA_PROTINFO, u8s(5))), -EINVAL);
	EXPECT_TRUE(link_msgs().empty());

	// A port whose device is down takes only the disabled state.
	set_up(p1, false);
	EXPECT_EQ(setlink(p1, nl_attr(LA_PROTINFO, u8s(BR_STATE_FORWARDING))), -ENETDOWN);
	set_up(p1, true);
	p1->operstate = OPER_DOWN;
	EXPECT_EQ(setlink(p1, nl_attr(LA_PROTINFO, u8s(BR_STATE_FORWARDING))), -ENETDOWN);
	EXPECT_EQ(setlink(p1, nl_attr(LA_PROTINFO, u8s(BR_STATE_DISABLED))), 0);
	EXPECT_EQ(port_of(p1)->state, BR_STATE_DISABLED);
	p1->operstate = OPER_UP;

	// The kernel's spanning tree owns the states.
	br()->stp_state = BR_KERNEL_STP;
	EXPECT_EQ(setlink(p0, nl_attr(LA_PROTINFO, u8s(BR_STATE_BLOCKING))), -EBUSY);
	EXPECT_EQ(setlink(p0, nested(LA_PROTINFO, nl_attr(BRPA_STATE, u8s(BR_STATE_BLOCKING)))), -EBUSY);
	br()->stp_state = BR_NO_STP;
	// A bridge itself has no port attributes; without the per-family attribute the request is wrong.
	EXPECT_EQ(setlink(brdev, nl_attr(LA_PROTINFO, u8s(3))), -EINVAL);
	EXPECT_EQ(setlink(p0, ""), 0);
}

TEST_F(br_netlink, mab_without_locked_and_learning_rolls_every_flag_back)
{
	struct net_bridge_port *p = port_of(p0);
	struct netlink_ext_ack extack = {};
	unsigned long before = p->flags;

	std::string attrs = nl_attr(BRPA_HAIRPIN, u8s(1)) + nl_attr(BRPA_LEARNING, u8s(0)) + nl_attr(BRPA_MAB, u8s(1));
	EXPECT_EQ(setlink(p0, nested(LA_PROTINFO, attrs), &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "Bridge port must be locked and have learning enabled when MAB is enabled");
	EXPECT_EQ(p->flags, before);
	EXPECT_TRUE(link_msgs().empty());

	attrs = nl_attr(BRPA_LOCKED, u8s(1)) + nl_attr(BRPA_MAB, u8s(1)) + nl_attr(BRPA_COST, nl_u32(10));
	EXPECT_EQ(setlink(p0, nested(LA_PROTINFO, attrs)), 0);
	// An explicit cost is the administrator's from now on.
	EXPECT_EQ(p->flags, before | BR_PORT_LOCKED | BR_PORT_MAB | BR_PORT_ADMIN_COST);
	EXPECT_EQ(p->path_cost, 10u);
	EXPECT_EQ(link_msgs().size(), 1u);

	// Attribute 41 is report-only; 43 takes at most 1.
	EXPECT_EQ(setlink(p0, nested(LA_PROTINFO, nl_attr(BRPA_MCAST_GROUPS, nl_u32(1)))), -EINVAL);
	EXPECT_EQ(setlink(p0, nested(LA_PROTINFO, nl_attr(BRPA_NEIGH_VLAN_SUPPRESS, u8s(2)))), -ERANGE);
	// Pause frames never pass, and an unknown backup port is missing.
	EXPECT_EQ(setlink(p0, nested(LA_PROTINFO, nl_attr(BRPA_GROUP_FWD_MASK, u16s(2)))), -EINVAL);
	EXPECT_EQ(setlink(p0, nested(LA_PROTINFO, nl_attr(BRPA_BACKUP_PORT, nl_u32(9999)))), -ENOENT);
	EXPECT_EQ(setlink(p0, nested(LA_PROTINFO, nl_attr(BRPA_BACKUP_PORT, nl_u32(p1->ifindex)))), 0);
	EXPECT_EQ(p->backup_port, port_of(p1));
}

TEST_F(br_netlink, vlan_lists_in_set_and_delete)
{
	link_msgs();
	EXPECT_EQ(setlink(p0, spec_of({vinfo(VLINFO_RANGE_BEGIN | VLINFO_UNTAGGED, 10),
				       vinfo(VLINFO_RANGE_END | VLINFO_UNTAGGED, 20)})),
		  0);
	for (u16 vid = 10; vid <= 20; vid++)
		EXPECT_TRUE(br_vlan_port_has_vid(port_of(p0), vid)) << vid;
	EXPECT_FALSE(br_vlan_port_has_vid(port_of(p0), 21));
	EXPECT_EQ(link_msgs().size(), 1u);

	// A VLAN info of 6 bytes, a vid of 0 or 4095, a range begun twice or ending too low.
	EXPECT_EQ(setlink(p0, spec_of({nl_attr(BRIDGE_SPEC_VLAN_INFO, std::string(6, '\0'))})), -EINVAL);
	EXPECT_EQ(setlink(p0, spec_of({vinfo(0, 0)})), -EINVAL);
	EXPECT_EQ(setlink(p0, spec_of({vinfo(0, 4095)})), -EINVAL);
	EXPECT_EQ(setlink(p0, spec_of({vinfo(VLINFO_RANGE_BEGIN, 30), vinfo(VLINFO_RANGE_BEGIN, 32)})), -EINVAL);
	EXPECT_EQ(setlink(p0, spec_of({vinfo(VLINFO_RANGE_BEGIN, 40), vinfo(VLINFO_RANGE_END, 40)})), -EINVAL);
	EXPECT_FALSE(br_vlan_port_has_vid(port_of(p0), 40));
	// Other bridge-family attributes: 4 and 5 are not built; 6 only by set-link on a port.
	EXPECT_EQ(setlink(p0, spec_of({nl_attr(BRIDGE_SPEC_MRP, "")})), -EOPNOTSUPP);
	struct netlink_ext_ack extack = {};
	EXPECT_EQ(setlink(brdev, spec_of({nl_attr(BRIDGE_SPEC_MST, "")}), &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "MST states can only be set on bridge ports");

	link_msgs();
	EXPECT_EQ(dellink(p0, spec_of({vinfo(VLINFO_RANGE_BEGIN, 10), vinfo(VLINFO_RANGE_END, 15)})), 0);
	EXPECT_FALSE(br_vlan_port_has_vid(port_of(p0), 12));
	EXPECT_TRUE(br_vlan_port_has_vid(port_of(p0), 16));
	// User space expects a new-link message for deletions too.
	EXPECT_EQ(link_msgs().size(), 1u);
	EXPECT_EQ(dellink(p0, ""), 0);
}

TEST_F(br_netlink, compressed_vlan_list_of_a_bridge)
{
	add_vlan(brdev, 1, VLINFO_PVID | VLINFO_UNTAGGED);
	add_vlan(brdev, 2, VLINFO_UNTAGGED);
	add_vlan(brdev, 3, VLINFO_UNTAGGED);
	add_vlan(brdev, 4, 0);
	add_vlan(brdev, 5, 0);

	std::string m = getlink(brdev, BR_FILTER_VLAN_COMPRESSED);
	EXPECT_EQ(af_spec(m), vinfo(VLINFO_PVID | VLINFO_UNTAGGED, 1) +
				      vinfo(VLINFO_UNTAGGED | VLINFO_RANGE_BEGIN, 2) +
				      vinfo(VLINFO_UNTAGGED | VLINFO_RANGE_END, 3) + vinfo(VLINFO_RANGE_BEGIN, 4) +
				      vinfo(VLINFO_RANGE_END, 5));
	EXPECT_EQ(br_link_af_size(brdev, BR_FILTER_VLAN_COMPRESSED), 5u * 8);
	// Uncompressed: one per VLAN.
	EXPECT_EQ(af_spec(getlink(brdev, BR_FILTER_VLAN)).size(), 5u * 8);
	EXPECT_EQ(br_link_af_size(brdev, BR_FILTER_VLAN), 5u * 8);

	// The link header and fixed attributes, byte for byte where they are fixed.
	struct ifinfomsg ifm;
	memcpy(&ifm, m.data() + 16, sizeof(ifm));
	EXPECT_EQ(nl_hdr(m).nlmsg_type, RTM_LINK_NEW);
	EXPECT_EQ(ifm.ifi_family, RTNL_FAMILY_BRIDGE);
	EXPECT_EQ(ifm.ifi_index, brdev->ifindex);
	EXPECT_EQ(ifm.ifi_change, 0u);
	auto l = layout(m, 32);
	ASSERT_GE(l.size(), 6u);
	EXPECT_EQ(l[0], std::make_pair((int)LA_IFNAME, strlen("nlbr0") + 1));
	EXPECT_EQ(l[1], std::make_pair((int)LA_MASTER, (size_t)4));
	EXPECT_EQ(l[2], std::make_pair((int)LA_MTU, (size_t)4));
	EXPECT_EQ(l[3], std::make_pair((int)LA_OPERSTATE, (size_t)1));
	EXPECT_EQ(l[4], std::make_pair((int)LA_ADDRESS, (size_t)6));
	EXPECT_EQ(l[5].first, LA_AF_SPEC);
	// A bridge itself carries no port attributes; a non-port without a VLAN filter sends nothing.
	EXPECT_EQ(krtnl_attrs(m, 32).count(LA_PROTINFO), 0u);
	struct sk_buff *skb = nlmsg_new(512, GFP_KERNEL);
	rtnl_lock();
	EXPECT_EQ(br_link_getlink(skb, 0, 0, brdev, 0, 0), 0);
	rtnl_unlock();
	EXPECT_EQ(skb->len, 0u);
	kfree_skb(skb);

	// A port's message holds its attributes and, with a filter, its own VLANs.
	std::string pm = getlink(p0, BR_FILTER_VLAN_COMPRESSED);
	EXPECT_EQ(krtnl_attrs(pm, 32).count(LA_PROTINFO), 1u);
	EXPECT_EQ(af_spec(pm), vinfo(VLINFO_PVID | VLINFO_UNTAGGED, 1));
}

TEST_F(br_netlink, port_attributes_fill_in_order)
{
	struct net_bridge_port *p = port_of(p0);
	p->designated_cost = 0x12345;
	p->flags |= BR_ISOLATED;

	std::string m = fill_port(p0);
	std::vector<int> types;
	for (auto &a : layout(m, 0))
		types.push_back(a.first);
	// The 64-bit timers may each be led by a padding attribute.
	types.erase(std::remove(types.begin(), types.end(), (int)BRPA_PAD), types.end());
	std::vector<int> want = {1,  2,	 3,  4,	 5,  6,	 7,  28, 8,  9,	 27, 30, 10, 12, 13, 14, 15, 16, 17, 18,
				 19, 20, 29, 31, 32, 35, 36, 33, 39, 40, 43, 45, 21, 22, 23, 25, 37, 38, 41, 42};
	EXPECT_EQ(types, want);
	auto at = krtnl_attrs(m, 0);
	EXPECT_EQ(at.find(BRPA_DESIGNATED_COST)->second, u16s(0x2345));
	EXPECT_EQ(at.find(BRPA_ISOLATED)->second, u8s(1));
	EXPECT_EQ(at.find(BRPA_LEARNING)->second, u8s(1));
	EXPECT_EQ(at.find(BRPA_COST)->second, nl_u32(p->path_cost));
	EXPECT_EQ(at.find(BRPA_NO)->second, u16s(p->port_no));
	EXPECT_EQ(at.find(BRPA_BRIDGE_ID)->second, raw(&p->designated_bridge, 8));
	EXPECT_LE(m.size(), 348u);

	// The backup port and next-hop id come last, and only when set.
	p->backup_nhid = 7;
	rtnl_lock();
	ASSERT_EQ(br_port_backup_change(p, p1), 0);
	rtnl_unlock();
	auto l = layout(fill_port(p0), 0);
	ASSERT_GE(l.size(), 2u);
	EXPECT_EQ(l[l.size() - 2].first, BRPA_BACKUP_PORT);
	EXPECT_EQ(l.back().first, BRPA_BACKUP_NHID);
}

TEST_F(br_netlink, bridge_attributes)
{
	struct netlink_ext_ack extack = {};
	const u8 bad[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02}, good[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
	const u8 other[6] = {0x01, 0x80, 0xC2, 0x00, 0x01, 0x00};

	EXPECT_EQ(changelink({{BRA_GROUP_ADDR, raw(bad, 6)}}), -EINVAL);
	EXPECT_EQ(changelink({{BRA_GROUP_ADDR, raw(other, 6)}}), -EINVAL);
	EXPECT_FALSE(br_opt_get(br(), BR_OPTION_GROUP_ADDR_SET));
	EXPECT_EQ(changelink({{BRA_GROUP_ADDR, raw(good, 6)}}), 0);
	EXPECT_TRUE(br_opt_get(br(), BR_OPTION_GROUP_ADDR_SET));
	EXPECT_EQ(0, memcmp(br()->group_addr, good, 6));

	log.clear();
	EXPECT_EQ(changelink({{BRA_MCAST_HASH_ELASTICITY, nl_u32(99)}}), 0);
	EXPECT_TRUE(log.contains("nlbr0: the hash_elasticity option has been deprecated and is always 16"));
	// Bits 0 to 2 of the link-local mask are refused.
	EXPECT_EQ(changelink({{BRA_GROUP_FWD_MASK, u16s(0x4)}}), -EINVAL);
	EXPECT_EQ(changelink({{BRA_GROUP_FWD_MASK, u16s(0x4000)}}), 0);
	EXPECT_EQ(br()->group_fwd_mask, 0x4000);
	// The options bitmap must be exactly 8 bytes; an unknown option is named.
	EXPECT_EQ(changelink({{BRA_MULTI_BOOLOPT, std::string(4, '\0')}}), -EINVAL);
	struct br_boolopt_multi bm = {0, 1u << 5};
	EXPECT_EQ(changelink({{BRA_MULTI_BOOLOPT, raw(&bm, 8)}}, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "bridge: Unknown boolean option 5");
	// Changes before a failing attribute stay.
	EXPECT_EQ(changelink({{BRA_FORWARD_DELAY, nl_u32(400)}, {BRA_GROUP_FWD_MASK, u16s(1)}}), -EINVAL);
	EXPECT_EQ(br()->cfg_forward_delay, 400u);
	EXPECT_EQ(changelink({{BRA_PRIORITY, u16s(0x1000)}, {BRA_NF_CALL_ARPTABLES, u8s(1)}}), 0);

	std::string m = fill_info();
	auto at = krtnl_attrs(m, 0);
	EXPECT_EQ(at.find(BRA_MCAST_HASH_ELASTICITY)->second, nl_u32(16));
	EXPECT_EQ(at.find(BRA_PRIORITY)->second, u16s(0x1000));
	EXPECT_EQ(at.find(BRA_GROUP_ADDR)->second, raw(good, 6));
	EXPECT_EQ(at.find(BRA_NF_CALL_ARPTABLES)->second, u8s(1));
	EXPECT_EQ(at.find(BRA_GROUP_FWD_MASK)->second, u16s(0x4000));
	u16 proto = htons(0x8100);
	EXPECT_EQ(at.find(BRA_VLAN_PROTOCOL)->second, u16s(proto));
	std::vector<int> types;
	for (auto &a : layout(m, 0))
		if (a.first != BRA_PAD)
			types.push_back(a.first);
	std::vector<int> want = {16, 17, 18, 19, 1,  2,	 3,  4,	 5,  6,	 7,  9,	 11, 10, 12, 13, 14, 15, 20, 46, 8, 39, 41,
				 45, 22, 23, 24, 25, 42, 26, 27, 28, 29, 43, 44, 30, 31, 32, 33, 34, 35, 36, 37, 38};
	EXPECT_EQ(types, want);
	const struct rtnl_link_ops *ops = rtnl_link_kind_find("bridge");
	EXPECT_LE(m.size(), ops->get_size(brdev));
}

TEST_F(br_netlink, validate_refuses_bad_addresses_and_protocols)
{
	const struct rtnl_link_ops *ops = rtnl_link_kind_find("bridge");
	struct nlattr *tb[LA_MAX + 1] = {}, *data[BRA_MAX + 1] = {};
	const u8 mcast[6] = {0x01, 0, 0, 0, 0, 1}, zero[6] = {};
	std::string a;

	a = nl_attr(LA_ADDRESS, raw(mcast, 5));
	tb[LA_ADDRESS] = (struct nlattr *)a.data();
	EXPECT_EQ(ops->validate(tb, nullptr, nullptr), -EINVAL);
	a = nl_attr(LA_ADDRESS, raw(mcast, 6));
	tb[LA_ADDRESS] = (struct nlattr *)a.data();
	EXPECT_EQ(ops->validate(tb, nullptr, nullptr), -EADDRNOTAVAIL);
	a = nl_attr(LA_ADDRESS, raw(zero, 6));
	tb[LA_ADDRESS] = (struct nlattr *)a.data();
	EXPECT_EQ(ops->validate(tb, nullptr, nullptr), -EADDRNOTAVAIL);
	tb[LA_ADDRESS] = nullptr;
	u16 proto = htons(0x0800);
	std::string d = nl_attr(BRA_VLAN_PROTOCOL, u16s(proto));
	data[BRA_VLAN_PROTOCOL] = (struct nlattr *)d.data();
	EXPECT_EQ(ops->validate(tb, data, nullptr), -EPROTONOSUPPORT);
	data[BRA_VLAN_PROTOCOL] = nullptr;
	std::string pv = nl_attr(BRA_VLAN_DEFAULT_PVID, u16s(4095));
	data[BRA_VLAN_DEFAULT_PVID] = (struct nlattr *)pv.data();
	EXPECT_EQ(ops->validate(tb, data, nullptr), -EINVAL);
}

TEST_F(br_netlink, extended_statistics_resume_at_the_vlan_that_did_not_fit)
{
	const struct rtnl_link_ops *ops = rtnl_link_kind_find("bridge");
	// VLAN 1 from the start, then 199 more.
	for (u16 vid = 2; vid <= 200; vid++)
		add_vlan(p0, vid, 0);
	EXPECT_EQ(ops->get_linkxstats_size(p0, BRX_KIND_PORT), 300u + 44 * 200);
	EXPECT_EQ(ops->get_linkxstats_size(brdev, BRX_KIND_PORT), 0u);

	std::vector<u16> seen;
	int idx = 0, rounds = 0, err;
	do {
		struct sk_buff *skb = alloc_skb(2048, GFP_KERNEL);
		rtnl_lock();
		err = ops->fill_linkxstats(skb, p0, &idx, BRX_KIND_PORT);
		rtnl_unlock();
		std::string m((const char *)skb->data, skb->len);
		kfree_skb(skb);
		ASSERT_TRUE(err == 0 || err == -EMSGSIZE) << err;
		auto outer = krtnl_attrs(m, 0);
		ASSERT_EQ(outer.count(BRX_STATS), 1u);
		for (auto &a : krtnl_attrs(outer.find(BRX_STATS)->second, 0)) {
			if (a.first == BRX_VLAN) {
				ASSERT_EQ(a.second.size(), 40u);
				struct br_vlan_xstats vx;
				memcpy(&vx, a.second.data(), 40);
				seen.push_back(vx.vid);
			}
			if (a.first == BRX_STP)
				EXPECT_EQ(a.second.size(), 48u);
		}
		rounds++;
	} while (err == -EMSGSIZE && rounds < 20);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(idx, 0);
	EXPECT_GT(rounds, 1);
	// Each round starts at the VLAN the previous one could not hold: none is skipped.
	std::set<u16> unique(seen.begin(), seen.end());
	EXPECT_EQ(unique.size(), 200u);
	EXPECT_EQ(*unique.begin(), 1);
	EXPECT_EQ(*unique.rbegin(), 200);
	EXPECT_LE(seen.size(), 201u);
	EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
	int unused = 0;
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	EXPECT_EQ(ops->fill_linkxstats(skb, brdev, &unused, 7), -EINVAL);
	kfree_skb(skb);
}

} // namespace

namespace {

// Tunnel mappings and per-instance states reach the port through a family-7 set-link; clearing the
// tunnel flag drops the port's mappings.
TEST_F(br_netlink, tunnel_info_mst_states_and_clearing_the_tunnel_flag)
{
	struct net_bridge_port *p = port_of(p0);
	add_vlan(p0, 10, 0);
	auto tunnel = [](u32 id, u16 vid) {
		return nested(BRIDGE_SPEC_VLAN_TUNNEL_INFO,
			      nl_attr(BR_LINK_TUNNEL_ID, nl_u32(id)) + nl_attr(BR_LINK_TUNNEL_VID, u16s(vid)));
	};
	auto vlan10 = [&] { return br_vlan_find(p->vlgrp, 10); };

	// Not a tunnel port: refused, nothing mapped.
	EXPECT_EQ(setlink(p0, spec_of({tunnel(1000, 10)})), -EINVAL);
	EXPECT_EQ(vlan10()->tunnel_id, 0u);
	ASSERT_EQ(setlink(p0, nested(LA_PROTINFO, nl_attr(BRPA_VLAN_TUNNEL, u8s(1)))), 0);
	ASSERT_EQ(setlink(p0, spec_of({tunnel(1000, 10)})), 0);
	EXPECT_NE(vlan10()->tunnel_id, 0u);
	ASSERT_EQ(setlink(p0, nested(LA_PROTINFO, nl_attr(BRPA_VLAN_TUNNEL, u8s(0)))), 0);
	EXPECT_FALSE(p->flags & BR_PORT_VLAN_TUNNEL);
	EXPECT_EQ(vlan10()->tunnel_id, 0u);

	// Instance states: only on ports, and only with per-instance trees on (the port's VLANs keep them off here).
	std::string mst = nested(BRIDGE_SPEC_MST,
				 nested(BR_LINK_MST_ENTRY, nl_attr(BR_LINK_MST_ENTRY_MSTI, u16s(0)) +
							       nl_attr(BR_LINK_MST_ENTRY_STATE, u8s(BR_STATE_BLOCKING))));
	struct netlink_ext_ack extack = {};
	EXPECT_EQ(setlink(brdev, spec_of({mst}), &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "MST states can only be set on bridge ports");
	extack = {};
	EXPECT_EQ(setlink(p0, spec_of({mst}), &extack), -EBUSY);
	EXPECT_STREQ(extack._msg, "bridge: Can't modify MST state when MST is disabled");
	// A set-link that is refused changes no VLAN's state.
	EXPECT_EQ(vlan10()->state, BR_STATE_FORWARDING);
}

TEST_F(br_netlink, get_link_carries_tunnel_list_and_instance_states)
{
	// Per-instance trees go on while no port has VLANs (the default VLAN 1 goes first), then the VLANs come.
	rtnl_lock();
	br_vlan_port_del(port_of(p0), 1);
	br_vlan_port_del(port_of(p1), 1);
	int err = br_mst_set_enabled(br(), true, nullptr);
	rtnl_unlock();
	ASSERT_EQ(err, 0);
	add_vlan(brdev, 10, 0);
	add_vlan(brdev, 20, 0);
	add_vlan(p0, 10, 0);
	add_vlan(p0, 20, 0);
	struct net_bridge_port *p = port_of(p0);
	rtnl_lock();
	err = br_mst_set_vlan_instance(br_vlan_find(br()->vlgrp, 20), 5);
	rtnl_unlock();
	ASSERT_EQ(err, 0);

	// An accepted instance state through the link message reaches the VLANs of that instance only.
	std::string mst = nested(BRIDGE_SPEC_MST,
				 nested(BR_LINK_MST_ENTRY, nl_attr(BR_LINK_MST_ENTRY_MSTI, u16s(5)) +
							       nl_attr(BR_LINK_MST_ENTRY_STATE, u8s(BR_STATE_BLOCKING))));
	u8 inst0 = br_vlan_find(p->vlgrp, 10)->state;
	ASSERT_NE(inst0, BR_STATE_BLOCKING);
	ASSERT_EQ(setlink(p0, spec_of({mst})), 0);
	EXPECT_EQ(br_vlan_find(p->vlgrp, 10)->state, inst0);
	EXPECT_EQ(br_vlan_find(p->vlgrp, 20)->state, BR_STATE_BLOCKING);

	// Filter 0x80: nest 6 with one entry per instance in VLAN order, nothing else in the family nest.
	auto spec = krtnl_attrs(af_spec(getlink(p0, BR_FILTER_MST)), 0);
	ASSERT_EQ(spec.size(), 1u);
	ASSERT_EQ(spec.count(BRIDGE_SPEC_MST), 1u);
	auto entries = layout(spec.find(BRIDGE_SPEC_MST)->second, 0);
	ASSERT_EQ(entries.size(), 2u);
	std::vector<std::pair<std::string, std::string>> seen;
	std::string nest = spec.find(BRIDGE_SPEC_MST)->second;
	for (size_t off = 0; off + 4 <= nest.size();) {
		struct nlattr h;
		memcpy(&h, nest.data() + off, 4);
		auto entry = krtnl_attrs(nest.substr(off + 4, h.nla_len - 4u), 0);
		seen.push_back({entry.find(BR_LINK_MST_ENTRY_MSTI)->second, entry.find(BR_LINK_MST_ENTRY_STATE)->second});
		off += NLA_ALIGN(h.nla_len);
	}
	EXPECT_EQ(seen[0], std::make_pair(u16s(0), u8s(inst0)));
	EXPECT_EQ(seen[1], std::make_pair(u16s(5), u8s(BR_STATE_BLOCKING)));
	// Not for the bridge itself, nor for a port without VLANs.
	EXPECT_TRUE(af_spec(getlink(brdev, BR_FILTER_MST)).empty());
	EXPECT_TRUE(af_spec(getlink(p1, BR_FILTER_MST)).empty());

	// A tunnel port's VLAN list is followed by its mappings.
	ASSERT_EQ(setlink(p0, nested(LA_PROTINFO, nl_attr(BRPA_VLAN_TUNNEL, u8s(1)))), 0);
	ASSERT_EQ(setlink(p0, spec_of({nested(BRIDGE_SPEC_VLAN_TUNNEL_INFO,
					      nl_attr(BR_LINK_TUNNEL_ID, nl_u32(1000)) +
						      nl_attr(BR_LINK_TUNNEL_VID, u16s(20)))})),
		  0);
	auto vl = layout(af_spec(getlink(p0, BR_FILTER_VLAN)), 0);
	ASSERT_EQ(vl.size(), 3u);
	EXPECT_EQ(vl[0].first, BRIDGE_SPEC_VLAN_INFO);
	EXPECT_EQ(vl[1].first, BRIDGE_SPEC_VLAN_INFO);
	EXPECT_EQ(vl[2].first, BRIDGE_SPEC_VLAN_TUNNEL_INFO);
	// The notification's estimate holds both lists (a short estimate would warn).
	unsigned int warnings = ktest_warning_count();
	rtnl_lock();
	br_link_notify_filtered(RTM_LINK_NEW, br(), p, BR_FILTER_VLAN | BR_FILTER_MST);
	rtnl_unlock();
	EXPECT_EQ(ktest_warning_count(), warnings);
	EXPECT_EQ(link_msgs().empty(), false);
}

} // namespace
