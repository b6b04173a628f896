// Lightweight tunnels: the registry of kinds, type validation with its
// module requests and texts, the multipath walk, dumping a state, and the
// recursion limit the redirections share with the transmit path.
#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kmodule_requests.h"
#include <net/lwtunnel.h>
#include <net/dst.h>
#include <net/netlink.h>
#include <zelvo/netlink.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <uapi/rtnetlink.h>

namespace {

int nested, fill_result;
struct sk_buff *inner;

// A kind whose output redirects the packet through the same route again, up to the limit.
int loop_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	nested++;
	return lwtunnel_output(net, sk, skb);
}
int test_fill(struct sk_buff *skb, struct lwtunnel_state *) { return fill_result ? fill_result : nla_put_u32(skb, 1, 7); }
int test_size(struct lwtunnel_state *) { return 8; }

struct lwtunnel_test : ::testing::Test {
	struct lwtunnel_encap_ops ops = {};
	struct netlink_ext_ack extack = {};

	static void SetUpTestSuite()
	{
		ktest_boot();
		ktest_skb_boot();
	}
	void SetUp() override
	{
		ops.output = loop_output;
		ops.fill_encap = test_fill;
		ops.get_encap_size = test_size;
		ASSERT_EQ(lwtunnel_encap_add_ops(&ops, LWTUNNEL_ENCAP_BPF), 0);
		ktest_module_requests.clear();
		nested = fill_result = 0;
	}
	void TearDown() override { ASSERT_EQ(lwtunnel_encap_del_ops(&ops, LWTUNNEL_ENCAP_BPF), 0); }
	int validate(u16 type)
	{
		extack = {};
		rtnl_lock();
		int err = lwtunnel_valid_encap_type(type, &extack);
		rtnl_unlock();
		return err;
	}
	std::string text() { return extack._msg ? extack._msg : ""; }
};

// A multipath payload of next-hop records, each with its attributes.
std::string nexthop(const std::string &attrs, int len = -1)
{
	struct rtnexthop h = {(u16)(len >= 0 ? len : 8 + (int)attrs.size()), 0, 0, 0};
	std::string r((const char *)&h, sizeof(h));
	r += attrs;
	r.resize(NLA_ALIGN(r.size()), '\0');
	return r;
}
std::string attr(u16 type, const std::string &payload)
{
	struct nlattr a = {(u16)(4 + payload.size()), type};
	std::string r((const char *)&a, sizeof(a));
	r += payload;
	r.resize(NLA_ALIGN(r.size()), '\0');
	return r;
}
std::string u16s(u16 v) { return std::string((const char *)&v, 2); }

} // namespace

TEST_F(lwtunnel_test, the_registry_keeps_the_first_provider)
{
	struct lwtunnel_encap_ops other = {};
	EXPECT_EQ(lwtunnel_encap_add_ops(&other, LWTUNNEL_ENCAP_BPF), -1);
	EXPECT_EQ(validate(LWTUNNEL_ENCAP_BPF), 0) << "the first registration stands";
	EXPECT_EQ(lwtunnel_encap_del_ops(&other, LWTUNNEL_ENCAP_BPF), -1);
	EXPECT_EQ(lwtunnel_encap_add_ops(&other, 11), -ERANGE);
	EXPECT_EQ(lwtunnel_encap_del_ops(&other, 0), -ERANGE);
	EXPECT_TRUE(ktest_module_requests.empty());
}

TEST_F(lwtunnel_test, validation_asks_for_missing_kinds_by_name)
{
	struct {
		u16 type;
		int err;
		const char *text;
		std::vector<std::string> requests;
	} cases[] = {
		{0, -EINVAL, "Unknown lwt encapsulation type", {}},
		{11, -EINVAL, "Unknown lwt encapsulation type", {}},
		{LWTUNNEL_ENCAP_ILA, -EOPNOTSUPP, "lwt encapsulation type not supported", {"rtnl-lwt-ILA"}},
		{LWTUNNEL_ENCAP_SEG6_LOCAL, -EOPNOTSUPP, "lwt encapsulation type not supported", {"rtnl-lwt-SEG6LOCAL"}},
		{LWTUNNEL_ENCAP_XFRM, -EOPNOTSUPP, "lwt encapsulation type not supported", {}},
	};
	for (auto &c : cases) {
		ktest_module_requests.clear();
		EXPECT_EQ(validate(c.type), c.err) << c.type;
		EXPECT_EQ(text(), c.text) << c.type;
		EXPECT_EQ(ktest_module_requests, c.requests) << c.type;
	}
}

TEST_F(lwtunnel_test, the_multipath_walk)
{
	struct {
		const char *what;
		std::string payload;
		int err;
		const char *text;
	} cases[] = {
		{"a registered kind in the second record",
		 nexthop("") + nexthop(attr(RTA_ENCAP_TYPE, u16s(LWTUNNEL_ENCAP_BPF))), 0, ""},
		{"a one-byte type", nexthop("") + nexthop(attr(RTA_ENCAP_TYPE, std::string(1, '\6'))), -EINVAL,
		 "Invalid RTA_ENCAP_TYPE"},
		{"a type out of range is not supported", nexthop(attr(RTA_ENCAP_TYPE, u16s(200))), -EOPNOTSUPP,
		 "Unknown lwt encapsulation type"},
		{"a record of 7 bytes ends the walk", nexthop("", 7) + nexthop(attr(RTA_ENCAP_TYPE, u16s(200))), 0, ""},
		{"a record longer than the rest ends it", nexthop(attr(RTA_ENCAP_TYPE, u16s(200)), 64), 0, ""},
	};
	for (auto &c : cases) {
		extack = {};
		std::string p = c.payload;
		rtnl_lock();
		EXPECT_EQ(lwtunnel_valid_encap_type_attr((struct nlattr *)p.data(), (int)p.size(), &extack), c.err) << c.what;
		rtnl_unlock();
		EXPECT_EQ(text(), c.text) << c.what;
	}
}

TEST_F(lwtunnel_test, dumping_and_sizing_a_state)
{
	struct lwtunnel_state *lws = lwtunnel_state_alloc(0);
	lws->type = LWTUNNEL_ENCAP_BPF;
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	EXPECT_EQ(lwtunnel_get_encap_size(lws), 12);
	ASSERT_EQ(lwtunnel_fill_encap(skb, lws, RTA_ENCAP, RTA_ENCAP_TYPE), 0);
	EXPECT_EQ(skb->len, 12u + 8u) << "the nest with its attribute, then the type";
	auto *type = (struct nlattr *)(skb->data + 12);
	EXPECT_EQ(type->nla_type, RTA_ENCAP_TYPE);
	EXPECT_EQ(*(u16 *)nla_data(type), LWTUNNEL_ENCAP_BPF);

	unsigned int before = skb->len;
	fill_result = -EOPNOTSUPP;
	EXPECT_EQ(lwtunnel_fill_encap(skb, lws, RTA_ENCAP, RTA_ENCAP_TYPE), 0);
	EXPECT_EQ(skb->len, before) << "unchanged";
	fill_result = -EMSGSIZE;
	EXPECT_EQ(lwtunnel_fill_encap(skb, lws, RTA_ENCAP, RTA_ENCAP_TYPE), -EMSGSIZE);
	EXPECT_EQ(skb->len, before);

	struct lwtunnel_state *other = lwtunnel_state_alloc(0);
	other->type = LWTUNNEL_ENCAP_ILA;
	EXPECT_EQ(lwtunnel_cmp_encap(nullptr, nullptr), 0);
	EXPECT_EQ(lwtunnel_cmp_encap(lws, nullptr), 1);
	EXPECT_EQ(lwtunnel_cmp_encap(lws, other), 1);
	EXPECT_EQ(lwtunnel_cmp_encap(lws, lws), 0) << "no comparison of its own";
	lwtstate_free(other);
	lwtstate_free(lws);
	kfree_skb(skb);
}

TEST_F(lwtunnel_test, nine_nested_redirections_pass_and_the_tenth_stops)
{
	struct lwtunnel_state *lws = lwtunnel_state_alloc(0);
	lws->type = LWTUNNEL_ENCAP_BPF;
	struct dst_entry dst = {};
	rcuref_init(&dst.refcnt, 2);
	dst.lwt = lws;
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_dst_set_noref(skb, &dst);
	KlogCapture log;
	EXPECT_EQ(lwtunnel_output(&init_net, nullptr, skb), -ENETDOWN);
	EXPECT_EQ(nested, 9) << "depths 0 to 8 go on";
	EXPECT_TRUE(log.contains("lwtunnel_output(): recursion limit reached on datapath"));
	EXPECT_EQ(softnet_data.xmit_depth, 0);

	struct sk_buff *bare = alloc_skb(64, GFP_KERNEL);
	EXPECT_EQ(lwtunnel_xmit(bare), -EINVAL) << "no route";
	struct sk_buff *no_input = alloc_skb(64, GFP_KERNEL);
	skb_dst_set_noref(no_input, &dst);
	EXPECT_EQ(lwtunnel_input(no_input), -EOPNOTSUPP) << "the kind has no input";
	lwtstate_free(lws);
}
