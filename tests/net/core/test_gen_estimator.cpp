// Statistics dumps and rate estimators: the parameter's limits and the
// periods they give, averages that converge to a constant rate and survive
// replacement, and the 64-bit attributes a dump adds only when the 32-bit
// forms cannot hold the value.
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "ktest.h"
#include "support/kboot.h"
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/jiffies.h>
#include <uapi/tc_qdisc.h>

namespace {

struct gen_estimator_test : ::testing::Test {
	struct gnet_stats_basic_sync counters;
	struct net_rate_estimator *est = nullptr;
	u8 attr_buf[16];

	static void SetUpTestSuite()
	{
		ktest_boot();
		ktest_skb_boot();
	}
	void SetUp() override { gnet_stats_basic_sync_init(&counters); }
	void TearDown() override
	{
		gen_kill_estimator(&est);
		rcu_test_end_grace_period();
	}
	// The parameter attribute: interval, exponent, and its length.
	struct nlattr *parm(int interval, int ewma, int len = 2)
	{
		auto *a = (struct nlattr *)attr_buf;
		a->nla_len = (u16)(NLA_HDRLEN + len);
		a->nla_type = TCA_RATE;
		attr_buf[4] = (u8)(s8)interval;
		attr_buf[5] = (u8)ewma;
		return a;
	}
	int create(int interval, int ewma, int len = 2)
	{
		return gen_new_estimator(&counters, nullptr, &est, nullptr, true, parm(interval, ewma, len));
	}
	// Ticks one at a time, the counters growing by the given amounts each tick.
	void run(unsigned long ticks, u64 bytes_per_tick, u64 packets_per_tick = 0)
	{
		for (unsigned long i = 0; i < ticks; i++) {
			gnet_stats_basic_update(&counters, bytes_per_tick, packets_per_tick);
			ktest_tick(1);
		}
	}
	u64 bps()
	{
		u64 b = 0, p = 0;
		EXPECT_TRUE(gen_estimator_read(&est, &b, &p));
		return b;
	}
};

// The attributes of a finished dump, by type, from the nest and the top level.
std::multimap<int, std::string> attrs_of(const void *start, int len)
{
	std::multimap<int, std::string> out;
	const struct nlattr *a;
	int rem;
	nla_for_each_attr(a, (const struct nlattr *)start, len, rem) out.emplace(nla_type(a), std::string((const char *)nla_data(a), nla_len(a)));
	return out;
}

} // namespace

TEST_F(gen_estimator_test, parameters_out_of_range_are_refused)
{
	struct {
		int interval, ewma, len;
	} bad[] = {{-3, 1, 2}, {4, 1, 2}, {0, 0, 2}, {0, 31, 2}, {0, 1, 1}};
	for (auto &c : bad) {
		EXPECT_EQ(create(c.interval, c.ewma, c.len), -EINVAL) << c.interval << " " << c.ewma << " " << c.len;
		EXPECT_FALSE(gen_estimator_active(&est));
	}
}

TEST_F(gen_estimator_test, the_interval_gives_the_sampling_period)
{
	// The timer wheel may run a timer this far out up to one slot of its level late.
	for (auto [interval, period, slack] : {std::tuple{-2, 25UL, 0UL}, std::tuple{3, 800UL, 64UL}}) {
		SCOPED_TRACE(interval);
		ASSERT_EQ(create(interval, 1), 0);
		ASSERT_TRUE(gen_estimator_active(&est));
		run(period - 1, 1000);
		EXPECT_EQ(bps(), 0u) << "no sample before the period ends";
		run(1 + slack, 1000);
		EXPECT_GT(bps(), 0u) << "sampled at the end of the period";
		gen_kill_estimator(&est);
		EXPECT_FALSE(gen_estimator_active(&est));
	}
	gen_kill_estimator(&est);
}

TEST_F(gen_estimator_test, a_constant_rate_converges_and_a_replacement_keeps_it)
{
	ASSERT_EQ(create(-2, 1), 0);
	// 1000 bytes a tick is 100000 bytes a second.
	run(25 * 40, 1000);
	u64 rate = bps();
	EXPECT_GE(rate, 99999u);
	EXPECT_LE(rate, 100000u);

	ASSERT_EQ(gen_replace_estimator(&counters, nullptr, &est, nullptr, true, parm(0, 2)), 0);
	EXPECT_EQ(bps(), rate) << "the averages carry over";
	run(100, 1000);
	EXPECT_GE(bps(), 99999u) << "and go on from there";
}

TEST_F(gen_estimator_test, dumps_add_64_bit_attributes_only_when_needed)
{
	ASSERT_EQ(create(-2, 1), 0);
	// 5 * 10^7 bytes a tick: 5 * 10^9 bytes a second, past 32 bits.
	run(25 * 40, 50000000ULL, 1);
	gnet_stats_basic_update(&counters, 0, (1ULL << 32) + 5 - counters.packets);

	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	struct gnet_dump d;
	ASSERT_EQ(gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, 0, nullptr, &d, TCA_PAD), 0);
	ASSERT_EQ(gnet_stats_copy_basic(&d, nullptr, &counters, true), 0);
	ASSERT_EQ(gnet_stats_copy_rate_est(&d, &est), 0);
	ASSERT_EQ(gnet_stats_finish_copy(&d), 0);

	auto top = attrs_of(skb->data, (int)skb->len);
	ASSERT_EQ(top.count(TCA_STATS2), 1u);
	ASSERT_EQ(top.count(TCA_STATS), 1u);
	const std::string &nest = top.find(TCA_STATS2)->second;
	auto in = attrs_of((const u8 *)nest.data(), (int)nest.size());
	ASSERT_EQ(in.count(TCA_STATS_BASIC), 1u);
	struct gnet_stats_basic basic;
	memcpy(&basic, in.find(TCA_STATS_BASIC)->second.data(), sizeof(basic));
	EXPECT_EQ(basic.packets, 5u);
	ASSERT_EQ(in.count(TCA_STATS_PKT64), 1u);
	u64 pkts;
	memcpy(&pkts, in.find(TCA_STATS_PKT64)->second.data(), 8);
	EXPECT_EQ(pkts, (1ULL << 32) + 5);

	ASSERT_EQ(in.count(TCA_STATS_RATE_EST), 1u);
	struct gnet_stats_rate_est r32;
	memcpy(&r32, in.find(TCA_STATS_RATE_EST)->second.data(), sizeof(r32));
	EXPECT_EQ(r32.bps, 0xffffffffu) << "saturated";
	ASSERT_EQ(in.count(TCA_STATS_RATE_EST64), 1u);
	struct gnet_stats_rate_est64 r64;
	memcpy(&r64, in.find(TCA_STATS_RATE_EST64)->second.data(), sizeof(r64));
	EXPECT_GT(r64.bps, 4900000000ULL);

	struct tc_stats legacy;
	ASSERT_EQ(top.find(TCA_STATS)->second.size(), sizeof(legacy));
	memcpy(&legacy, top.find(TCA_STATS)->second.data(), sizeof(legacy));
	EXPECT_EQ(legacy.packets, 5u);
	EXPECT_EQ(legacy.bps, 0xffffffffu);
	kfree_skb(skb);
}

TEST_F(gen_estimator_test, a_dump_without_a_nest_writes_only_the_legacy_attributes)
{
	gnet_stats_basic_update(&counters, 1500, 1);
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	struct gnet_dump d;
	u32 app = 0x1234;
	ASSERT_EQ(gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD), 0);
	ASSERT_EQ(gnet_stats_copy_basic(&d, nullptr, &counters, false), 0);
	ASSERT_EQ(gnet_stats_copy_app(&d, &app, sizeof(app)), 0);
	EXPECT_EQ(skb->len, 0u) << "nothing until the finish";
	ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
	auto top = attrs_of(skb->data, (int)skb->len);
	EXPECT_EQ(top.count(TCA_STATS), 1u);
	EXPECT_EQ(top.count(TCA_XSTATS), 1u);
	EXPECT_EQ(top.count(TCA_STATS2), 0u);
	kfree_skb(skb);
}
