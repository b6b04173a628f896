// Bridge port link messages: the default writer's message, set and delete
// requests routed to a port's master and/or the port itself (the flags
// written back), the family-7 link dump's positions and request checks,
// and the port notification, on the bridge-port fixture beside a device
// with no bridge operations.
#include <cstring>
#include <string>
#include <vector>

#include "support/kboot.h"
#include "support/krtnl.h"
#include "support/kbridge.h"
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <net/netlink.h>
#include <uapi/if_bridge.h>
#include <uapi/if_link.h>
#include <uapi/rtnetlink.h>
#include <uapi/netlink_numbers.h>

namespace {

std::string raw(const void *p, size_t n) { return std::string((const char *)p, n); }
std::string u16s(u16 v) { return raw(&v, 2); }

std::string link_hdr(int ifindex, u8 family = RTNL_FAMILY_BRIDGE)
{
	struct ifinfomsg ifm = {};
	ifm.ifi_family = family;
	ifm.ifi_index = ifindex;
	return raw(&ifm, sizeof(ifm));
}

// LA_AF_SPEC holding a flags attribute (or the given inner attributes).
std::string spec(const std::string &inner) { return nl_attr(LA_AF_SPEC, inner); }
std::string flags_attr(u16 flags) { return nl_attr(BRIDGE_SPEC_FLAGS, u16s(flags)); }

// The attributes of a family-7 link message, and of its two nests.
struct bridge_view {
	struct ifinfomsg ifm;
	std::multimap<int, std::string> attrs, spec, protinfo;
};
bridge_view read_view(const std::string &m)
{
	bridge_view v;
	memcpy(&v.ifm, m.data() + 16, sizeof(v.ifm));
	v.attrs = krtnl_attrs(m, 32);
	if (v.attrs.count(LA_AF_SPEC))
		v.spec = krtnl_attrs(v.attrs.find(LA_AF_SPEC)->second, 0);
	if (v.attrs.count(LA_PROTINFO))
		v.protinfo = krtnl_attrs(v.attrs.find(LA_PROTINFO)->second, 0);
	return v;
}

struct rtnl_bridge_test : ::testing::Test {
	struct socket *s = nullptr;
	kbridge_pair pair;
	struct net_device *br = nullptr, *port = nullptr, *lone = nullptr;
	static void SetUpTestSuite() { krtnl_boot(); }
	void SetUp() override
	{
		host_user_reset();
		s = nl_open(0);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		pair = kbridge_create("brt0", "brp0");
		br = pair.br;
		port = pair.port;
		lone = krtnl_dev_create("brl0");
		ASSERT_TRUE(br && port && lone);
	}
	void TearDown() override
	{
		krtnl_dev_destroy(lone);
		kbridge_destroy(pair);
		sock_release(s);
	}
	// A set or delete request handled directly, so that the message is still there afterwards.
	struct outcome {
		int err;
		std::string msg, text;
	};
	outcome call(bool set, const std::string &payload)
	{
		outcome o;
		o.msg = nl_msg(set ? RTM_SETLINK : RTM_LINK_DEL, NLM_F_IS_REQUEST, 1, payload);
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		struct netlink_ext_ack extack = {};
		skb->sk = s->sk;
		rtnl_lock();
		o.err = set ? rtnl_bridge_set_request(skb, (struct nlmsghdr *)o.msg.data(), &extack)
			    : rtnl_bridge_del_request(skb, (struct nlmsghdr *)o.msg.data(), &extack);
		rtnl_unlock();
		skb->sk = nullptr;
		kfree_skb(skb);
		o.text = extack._msg ? extack._msg : "";
		return o;
	}
	// The flags attribute of a request as it is after the call.
	static u16 flags_after(const std::string &msg)
	{
		auto a = krtnl_attrs(msg, 32);
		auto inner = krtnl_attrs(a.find(LA_AF_SPEC)->second, 0);
		u16 v;
		memcpy(&v, inner.find(BRIDGE_SPEC_FLAGS)->second.data(), 2);
		return v;
	}
	krtnl_answer dump(const std::string &payload)
	{
		EXPECT_GT(nl_send(s, nl_msg(RTM_LINK_GET, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 7, payload), true), 0);
		return krtnl_read_answer(s);
	}
	// The dumped messages of our three devices as "<index> <master|self>".
	std::vector<std::string> fixture_views(const krtnl_answer &a)
	{
		std::vector<std::string> out;
		for (auto &m : a.msgs) {
			bridge_view v = read_view(m);
			if (v.ifm.ifi_index == port->ifindex || v.ifm.ifi_index == br->ifindex || v.ifm.ifi_index == lone->ifindex)
				out.push_back(std::string(v.ifm.ifi_index == port->ifindex ? "port " : "other ") +
					      (v.spec.count(BRIDGE_SPEC_MODE) ? "master" : "self"));
		}
		return out;
	}
};

} // namespace

TEST_F(rtnl_bridge_test, the_default_writer_sends_the_selected_flags_in_order)
{
	struct sk_buff *skb = alloc_skb(4096, GFP_KERNEL);
	rtnl_lock();
	// Flags 0x205 of the 11 known: bytes 1 for bits 0, 2 and 9, in the writer's order.
	ASSERT_EQ(ndo_dflt_bridge_getlink(skb, 5, 9, port, BRIDGE_MODE_UNDEF, 0x205, 0x01004b6f, NLM_F_MULTI_MSG, 0,
					  nullptr),
		  0);
	rtnl_unlock();
	std::string m((const char *)skb->data, skb->len);
	struct nlmsghdr h = nl_hdr(m);
	EXPECT_EQ(h.nlmsg_type, RTM_LINK_NEW);
	EXPECT_EQ(h.nlmsg_pid, 5u);
	EXPECT_EQ(h.nlmsg_seq, 9u);
	EXPECT_EQ(h.nlmsg_flags, NLM_F_MULTI_MSG);
	bridge_view v = read_view(m);
	EXPECT_EQ(v.ifm.ifi_family, RTNL_FAMILY_BRIDGE);
	EXPECT_EQ(v.ifm.ifi_index, port->ifindex);
	EXPECT_EQ(v.attrs.find(LA_IFNAME)->second.c_str(), std::string("brp0"));
	EXPECT_EQ(krtnl_u32(v.attrs.find(LA_MASTER)->second), (u32)br->ifindex);
	EXPECT_EQ(v.attrs.find(LA_OPERSTATE)->second, std::string(1, (char)OPER_DOWN));
	EXPECT_EQ(v.attrs.count(LA_ADDRESS), 1u);
	EXPECT_EQ(v.attrs.count(LA_LINK), 0u);
	EXPECT_EQ(v.spec.find(BRIDGE_SPEC_FLAGS)->second, u16s(BRIDGE_FLAGS_SELF));
	EXPECT_EQ(v.spec.count(BRIDGE_SPEC_MODE), 0u);
	// The nests: AF_SPEC plain, PROTINFO flagged nested.
	std::vector<int> order;
	std::string bits;
	size_t off = 32;
	for (; off < m.size();) {
		struct nlattr a;
		memcpy(&a, m.data() + off, 4);
		if ((a.nla_type & NLA_TYPE_MASK) == LA_AF_SPEC)
			EXPECT_EQ(a.nla_type & NLA_F_NESTED, 0);
		if ((a.nla_type & NLA_TYPE_MASK) == LA_PROTINFO) {
			EXPECT_NE(a.nla_type & NLA_F_NESTED, 0);
			for (size_t i = off + 4; i < off + a.nla_len;) {
				struct nlattr b;
				memcpy(&b, m.data() + i, 4);
				order.push_back(b.nla_type);
				bits += (char)('0' + m[i + 4]);
				i += NLA_ALIGN(b.nla_len);
			}
		}
		off += NLA_ALIGN(a.nla_len);
	}
	EXPECT_EQ(order, (std::vector<int>{4, 5, 7, 6, 8, 11, 9, 10, 27, 30, 45}));
	EXPECT_EQ(bits, "10010100000");

	// A mode is written unless undefined; the mask selects the flags.
	skb_trim(skb, 0);
	rtnl_lock();
	ASSERT_EQ(ndo_dflt_bridge_getlink(skb, 0, 0, lone, 1, 0x4, 0x4 | 0x01000000, 0, 0, nullptr), 0);
	rtnl_unlock();
	v = read_view(std::string((const char *)skb->data, skb->len));
	EXPECT_EQ(v.spec.find(BRIDGE_SPEC_MODE)->second, u16s(1));
	EXPECT_EQ(v.attrs.count(LA_MASTER), 0u);
	EXPECT_EQ(v.protinfo.size(), 2u);
	EXPECT_EQ(v.protinfo.find(6)->second, std::string(1, '\1'));
	EXPECT_EQ(v.protinfo.find(45)->second, std::string(1, '\0'));
	kfree_skb(skb);
}

TEST_F(rtnl_bridge_test, a_failed_write_leaves_nothing_behind)
{
	static int fill_calls;
	auto failing_fill = +[](struct sk_buff *, struct net_device *, u32 mask) {
		fill_calls++;
		return mask == 7 ? -5 : 0;
	};
	struct sk_buff *skb = alloc_skb(4096, GFP_KERNEL);
	rtnl_lock();
	EXPECT_EQ(ndo_dflt_bridge_getlink(skb, 0, 0, port, 0, 0, 0x01004b6f, 0, 7, failing_fill), -5);
	EXPECT_EQ(skb->len, 0u);
	EXPECT_EQ(ndo_dflt_bridge_getlink(skb, 0, 0, port, 0, 0, 0x01004b6f, 0, 0, failing_fill), 0);
	rtnl_unlock();
	EXPECT_EQ(fill_calls, 2);
	kfree_skb(skb);
	// Too little room at any point: -EMSGSIZE and the partial message trimmed.
	for (unsigned int room : {8u, 40u, 80u, 120u, 150u}) {
		struct sk_buff *small = alloc_skb(1024, GFP_KERNEL);
		skb_put(small, (skb_tailroom(small) - room) & ~3u);
		unsigned int before = small->len;
		rtnl_lock();
		EXPECT_EQ(ndo_dflt_bridge_getlink(small, 0, 0, port, 0, 0, 0x01004b6f, 0, 0, nullptr), -EMSGSIZE) << room;
		rtnl_unlock();
		EXPECT_EQ(small->len, before) << room;
		kfree_skb(small);
	}
}

TEST_F(rtnl_bridge_test, set_and_delete_go_where_the_flags_say)
{
	int p = port->ifindex, l = lone->ifindex;
	struct {
		const char *what;
		bool set;
		std::string payload;
		int err;
		std::vector<std::string> calls;
		int flags_after; // -1: no flags attribute
	} cases[] = {
		{"no LA_AF_SPEC: master only", true, link_hdr(p), 0, {"master set brp0 0"}, -1},
		{"master and self", true, link_hdr(p) + spec(flags_attr(3)), 0, {"master set brp0 3", "self set brp0 2"}, 0},
		{"self on a device without the operation", true, link_hdr(l) + spec(flags_attr(2)), -EOPNOTSUPP, {}, 2},
		{"master of a device without one", true, link_hdr(l) + spec(flags_attr(1)), -EOPNOTSUPP, {}, -1},
		{"flags 0 without a master", true, link_hdr(l), -EOPNOTSUPP, {}, -1},
		{"neither bit", true, link_hdr(p) + spec(flags_attr(4)), -EOPNOTSUPP, {}, 4},
		{"first flags attribute counts", true, link_hdr(p) + spec(flags_attr(2) + flags_attr(1)), 0,
		 {"self set brp0 2"}, 0},
		{"short flags", true, link_hdr(p) + spec(nl_attr(BRIDGE_SPEC_FLAGS, "\1")), -EINVAL, {}, -1},
		{"short mode after the flags", true, link_hdr(p) + spec(flags_attr(2) + nl_attr(BRIDGE_SPEC_MODE, "\1")),
		 -EINVAL, {}, -1},
		{"delete stops at the flags", false, link_hdr(p) + spec(flags_attr(2) + nl_attr(BRIDGE_SPEC_MODE, "\1")), 0,
		 {"self del brp0 2"}, 0},
		{"delete master only", false, link_hdr(p), 0, {"master del brp0 0"}, -1},
		{"delete master and self", false, link_hdr(p) + spec(flags_attr(3)), 0,
		 {"master del brp0 3", "self del brp0 2"}, 0},
		{"delete self without the operation", false, link_hdr(l) + spec(flags_attr(2)), -EOPNOTSUPP, {}, 2},
		{"short header", true, link_hdr(p).substr(0, 15), -EINVAL, {}, -1},
		{"family 0", true, link_hdr(p, 0) + spec(flags_attr(2)), -EPFNOSUPPORT, {}, -1},
		{"delete family 0", false, link_hdr(p, 0), -EPFNOSUPPORT, {}, -1},
	};
	for (auto &c : cases) {
		kbridge.calls.clear();
		outcome o = call(c.set, c.payload);
		EXPECT_EQ(o.err, c.err) << c.what;
		EXPECT_EQ(kbridge.calls, c.calls) << c.what;
		if (c.flags_after >= 0)
			EXPECT_EQ(flags_after(o.msg), c.flags_after) << c.what;
	}
	outcome o = call(true, link_hdr(9999) + spec(flags_attr(2)));
	EXPECT_EQ(o.err, -ENODEV);
	EXPECT_EQ(o.text, "unknown ifindex");
}

TEST_F(rtnl_bridge_test, a_failing_part_keeps_what_came_before)
{
	// The master refusing ends the request: the device is not asked, the flags stay.
	kbridge.master_result = -EBUSY;
	outcome o = call(true, link_hdr(port->ifindex) + spec(flags_attr(3)));
	EXPECT_EQ(o.err, -EBUSY);
	EXPECT_EQ(kbridge.calls, (std::vector<std::string>{"master set brp0 3"}));
	EXPECT_EQ(flags_after(o.msg), 3);
	// The master's change stays when the device then refuses; only the self bit is left.
	kbridge.master_result = 0;
	kbridge.port_result = -EIO;
	kbridge.calls.clear();
	o = call(false, link_hdr(port->ifindex) + spec(flags_attr(3)));
	EXPECT_EQ(o.err, -EIO);
	EXPECT_EQ(kbridge.calls, (std::vector<std::string>{"master del brp0 3", "self del brp0 2"}));
	EXPECT_EQ(flags_after(o.msg), 2);
}

TEST_F(rtnl_bridge_test, a_self_change_notifies_the_port)
{
	struct socket *mon = nl_open(0);
	ASSERT_EQ(nl_bind(mon, 0, 1u << (RTNL_GROUP_LINK - 1)), 0);
	// Through the dispatcher: family 7 RTM_SETLINK reaches the port, the link group hears of it.
	ASSERT_GT(nl_send(s, nl_msg(RTM_SETLINK, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 2,
				    link_hdr(port->ifindex) + spec(flags_attr(2))),
			  true),
		  0);
	EXPECT_EQ(krtnl_read_answer(s).err, 0);
	EXPECT_EQ(kbridge.calls, (std::vector<std::string>{"self set brp0 2"}));
	nl_received r = nl_recv(mon);
	ASSERT_GT(r.ret, 0);
	auto msgs = nl_split(r.data);
	ASSERT_EQ(msgs.size(), 1u);
	bridge_view v = read_view(msgs[0]);
	EXPECT_EQ(nl_hdr(msgs[0]).nlmsg_type, RTM_LINK_NEW);
	EXPECT_EQ(v.ifm.ifi_family, RTNL_FAMILY_BRIDGE);
	EXPECT_EQ(v.ifm.ifi_index, port->ifindex);
	EXPECT_EQ(v.protinfo.find(6)->second, std::string(1, '\1'));

	// A port reporting nothing sends nothing; a device without the operation neither.
	kbridge.port_view = 1;
	EXPECT_EQ(rtnl_bridge_port_notify(port), 0);
	EXPECT_EQ(rtnl_bridge_port_notify(lone), 0);
	EXPECT_LT(nl_recv(mon).ret, 0);
	// An error of the view is the result, and the group's listeners learn of it.
	kbridge.port_view = -EIO;
	EXPECT_EQ(rtnl_bridge_port_notify(port), -EIO);
	EXPECT_EQ(nl_recv(mon).ret, -EIO);
	// Through a self set, the notification's error is the request's.
	kbridge.calls.clear();
	outcome o = call(true, link_hdr(port->ifindex) + spec(flags_attr(2)));
	EXPECT_EQ(o.err, -EIO);
	EXPECT_EQ(kbridge.calls, (std::vector<std::string>{"self set brp0 2"}));
	EXPECT_EQ(flags_after(o.msg), 0);
	sock_release(mon);
}

TEST_F(rtnl_bridge_test, a_port_takes_two_dump_positions_master_first)
{
	krtnl_answer a = dump(link_hdr(0));
	EXPECT_EQ(a.err, 0);
	// The port: its master's view (with a mode), then its own; the bare devices have none.
	EXPECT_EQ(fixture_views(a), (std::vector<std::string>{"port master", "port self"}));

	// Resumed from the saved position: a buffer with room for one message at a time.
	struct sk_buff *req = alloc_skb(0, GFP_KERNEL);
	std::string rq = nl_msg(RTM_LINK_GET, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 7, link_hdr(0));
	NL_CB(req).portid = 77;
	struct netlink_callback cb = {};
	cb.request = req;
	cb.request_hdr = (const struct nlmsghdr *)rq.data();
	std::vector<std::string> seen;
	for (int round = 0; round < 4; round++) {
		struct sk_buff *skb = alloc_skb(200, GFP_KERNEL);
		skb->sk = s->sk;
		rtnl_lock();
		int n = rtnl_bridge_dump(skb, &cb);
		rtnl_unlock();
		EXPECT_EQ(n, (int)skb->len);
		for (auto &m : nl_split(std::string((const char *)skb->data, skb->len))) {
			EXPECT_EQ(nl_hdr(m).nlmsg_pid, 77u);
			EXPECT_EQ(nl_hdr(m).nlmsg_flags, NLM_F_MULTI_MSG);
			bridge_view v = read_view(m);
			if (v.ifm.ifi_index == port->ifindex)
				seen.push_back(v.spec.count(BRIDGE_SPEC_MODE) ? "master" : "self");
		}
		skb->sk = nullptr;
		kfree_skb(skb);
		if (!n)
			break;
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"master", "self"}));
	kfree_skb(req);

	// A view that fails other than -95 ends the dump with its error when nothing was written.
	kbridge.port_view = -EOPNOTSUPP;
	EXPECT_EQ(fixture_views(dump(link_hdr(0))), (std::vector<std::string>{"port master"}));
	kbridge.port_view = -EIO;
	a = dump(link_hdr(0));
	EXPECT_EQ(fixture_views(a), (std::vector<std::string>{"port master"}));
	EXPECT_EQ(a.err, -EIO);
}

TEST_F(rtnl_bridge_test, dump_requests_are_checked)
{
	struct ifinfomsg bad = {};
	bad.ifi_family = RTNL_FAMILY_BRIDGE;
	bad.ifi_change = 1;
	struct {
		bool strict;
		std::string payload;
		int err;
		const char *text;
		bool dumped;
	} cases[] = {
		{true, link_hdr(0).substr(0, 8), -EINVAL, "Invalid header for bridge link dump", false},
		{true, raw(&bad, sizeof(bad)), -EINVAL, "Invalid values in header for bridge link dump request", false},
		{true, link_hdr(3), -EINVAL, "Invalid values in header for bridge link dump request", false},
		{true, link_hdr(0) + nl_attr(LA_MTU, nl_u32(1)), -EINVAL, "Unsupported attribute in bridge link dump request",
		 false},
		{true, link_hdr(0) + nl_attr(LA_EXT_MASK, nl_u32(1)), 0, "", true},
		// Old programs: anything goes, the dump runs.
		{false, link_hdr(0).substr(0, 4), 0, "Invalid header length", true},
		{false, link_hdr(3) + nl_attr(LA_MTU, nl_u32(1)), 0, "", true},
	};
	for (auto &c : cases) {
		ASSERT_EQ(nl_setopt(s, NLSO_STRICT_GET, c.strict), 0);
		krtnl_answer a = dump(c.payload);
		EXPECT_EQ(a.err, c.err) << c.text;
		EXPECT_EQ(a.text, c.text) << c.text;
		EXPECT_EQ(!fixture_views(a).empty(), c.dumped) << c.text;
	}
}
