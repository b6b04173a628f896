// Route metrics and cache information in route messages: no nest for the
// shared defaults or for metrics that say nothing, the features' user
// bits, and expiry times kept signed in clock ticks.
#include <cstring>

#include "ktest.h"
#include "support/kboot.h"
#include <net/dst.h>
#include <net/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/jiffies.h>
#include <uapi/rtnetlink.h>

namespace {

struct rtnl_metrics_test : ::testing::Test {
	struct sk_buff *skb = nullptr;
	static void SetUpTestSuite()
	{
		ktest_boot();
		ktest_skb_boot();
	}
	void SetUp() override { skb = alloc_skb(512, GFP_KERNEL); }
	void TearDown() override { kfree_skb(skb); }
	struct rta_cacheinfo cacheinfo()
	{
		struct rta_cacheinfo ci;
		auto *a = (struct nlattr *)skb->data;
		EXPECT_EQ(a->nla_type, RTA_CACHEINFO);
		EXPECT_EQ(a->nla_len, 4 + 32);
		memcpy(&ci, nla_data(a), sizeof(ci));
		return ci;
	}
};

} // namespace

TEST_F(rtnl_metrics_test, metrics_that_say_nothing_leave_no_nest)
{
	EXPECT_EQ(rtnetlink_put_metrics(skb, (u32 *)dst_default_metrics.metrics), 0);
	EXPECT_EQ(skb->len, 0u);
	u32 m[RTAX_MAX] = {};
	m[RTAX_FEATURES - 1] = 0x10;
	EXPECT_EQ(rtnetlink_put_metrics(skb, m), 0);
	EXPECT_EQ(skb->len, 0u) << "the kernel's own feature bit is not reported";

	m[RTAX_FEATURES - 1] = 0x13;
	m[RTAX_MTU - 1] = 1400;
	int len = rtnetlink_put_metrics(skb, m);
	EXPECT_EQ(len, (int)skb->len);
	auto *nest = (struct nlattr *)skb->data;
	EXPECT_EQ(nest->nla_type, RTA_METRICS);
	EXPECT_EQ(nest->nla_len, 4 + 8 + 8);
	auto *mtu = (struct nlattr *)nla_data(nest), *features = (struct nlattr *)((u8 *)mtu + 8);
	EXPECT_EQ(mtu->nla_type, RTAX_MTU);
	EXPECT_EQ(*(u32 *)nla_data(mtu), 1400u);
	EXPECT_EQ(features->nla_type, RTAX_FEATURES);
	EXPECT_EQ(*(u32 *)nla_data(features), 0x3u) << "the low 4 bits only";
}

TEST_F(rtnl_metrics_test, cache_information_keeps_the_expiry_signed_and_clamped)
{
	struct {
		long expires;
		s32 want;
	} cases[] = {{0, 0}, {500, 500}, {-500, -500}, {0x7fffffffL, 2147483647}, {-0x7fffffffL, -2147483647}};
	for (auto &c : cases) {
		skb_trim(skb, 0);
		ASSERT_EQ(rtnl_put_cacheinfo(skb, nullptr, 7, c.expires, 113), 0);
		struct rta_cacheinfo ci = cacheinfo();
		EXPECT_EQ(ci.rta_expires, c.want) << c.expires;
		EXPECT_EQ(ci.rta_id, 7u);
		EXPECT_EQ(ci.rta_error, 113u);
		EXPECT_EQ(ci.rta_clntref, 0u) << "no entry";
	}

	struct dst_entry dst = {};
	rcuref_init(&dst.refcnt, 2);
	dst.use = 9;
	dst.last_use = jiffies - 30;
	skb_trim(skb, 0);
	ASSERT_EQ(rtnl_put_cacheinfo(skb, &dst, 0, 0, 0), 0);
	struct rta_cacheinfo ci = cacheinfo();
	EXPECT_EQ(ci.rta_clntref, 2u);
	EXPECT_EQ(ci.rta_used, 9u);
	EXPECT_EQ(ci.rta_lastuse, 30u);
	dst.last_use = jiffies + 30;
	skb_trim(skb, 0);
	ASSERT_EQ(rtnl_put_cacheinfo(skb, &dst, 0, 0, 0), 0);
	EXPECT_EQ(cacheinfo().rta_lastuse, 0u) << "a use in the future reads as now";

	struct sk_buff *tiny = alloc_skb(16, GFP_KERNEL);
	skb_reserve(tiny, (int)(skb_tailroom(tiny) - 20));
	EXPECT_EQ(rtnl_put_cacheinfo(tiny, nullptr, 0, 0, 0), -EMSGSIZE);
	kfree_skb(tiny);
}
