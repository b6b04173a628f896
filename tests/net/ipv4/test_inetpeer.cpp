// Peer records and identification values: the ICMP token bucket, reclaim
// by age and by count on insertion walks, tree invalidation, the
// namespaces' peer bases, and ids that are consecutive per flow, reserve
// one per segment, jump after idle time and differ between namespaces.
#include "ktest.h"
#include "support/kboot.h"
#include "support/krtnl.h"
#include "support/kfs.h"
#include <net/arp.h>
#include <net/net_sysctl.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <zelvo/jiffies.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/err.h>

namespace {

constexpr __be32 addr(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

struct peers : ::testing::Test {
	struct inet_peer_base base;
	int saved_threshold = inet_peer_threshold;

	static void SetUpTestSuite()
	{
		static bool booted;
		krtnl_boot();
		if (!booted) {
			ASSERT_EQ(net_sysctl_init(), 0);
			arp_init();
			ip_layer_setup();
		}
		booted = true;
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
	}
	void SetUp() override { inet_peer_base_init(&base); }
	void TearDown() override
	{
		inet_peer_threshold = saved_threshold;
		inetpeer_invalidate_tree(&base);
		rcu_test_end_grace_period();
	}
	struct inet_peer *get(u8 last)
	{
		rcu_read_lock();
		struct inet_peer *p = inet_getpeer_v4(&base, addr(10, 0, 0, last), 0);
		rcu_read_unlock();
		return p;
	}
	// The last address byte of every record, in tree order.
	std::vector<int> keys() const
	{
		std::vector<int> out;
		for (struct rb_node *n = rb_first(&base.rb_root); n; n = rb_next(n))
			out.push_back(ntohl(rb_entry(n, struct inet_peer, rb_node)->daddr.a4.addr) & 0xff);
		return out;
	}
};

} // namespace

TEST_F(peers, a_fresh_record_allows_six_at_once_then_one_per_timeout)
{
	struct inet_peer *p = get(1);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(refcount_read(&p->refcnt), 1u) << "the tree's reference";
	EXPECT_EQ(atomic_read(&p->rid), 0);
	EXPECT_EQ(p->metrics[0], INETPEER_METRICS_NEW);
	EXPECT_EQ(p->rate_last, jiffies - 6000);
	EXPECT_EQ(base.total, 1);

	int allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += inet_peer_xrlim_allow(p, 100);
	EXPECT_EQ(allowed, 6);
	jiffies_64 += 99;
	EXPECT_FALSE(inet_peer_xrlim_allow(p, 100));
	jiffies_64 += 1;
	EXPECT_TRUE(inet_peer_xrlim_allow(p, 100)) << "one a second";
	EXPECT_FALSE(inet_peer_xrlim_allow(p, 100));
	EXPECT_TRUE(inet_peer_xrlim_allow(nullptr, 100)) << "no record, no limit";

	jiffies_64 += 5;
	EXPECT_EQ(get(1), p) << "found again";
	EXPECT_EQ(p->dtime, (u32)jiffies) << "its last use refreshed";
	EXPECT_EQ(base.total, 1);
}

// Records 20 and 10 lie on the path of 5: inserting 5 after an idle time
// looks at both.
TEST_F(peers, insertion_walks_reclaim_idle_unreferenced_records)
{
	struct {
		const char *what;
		int threshold;
		unsigned long idle;
		bool held;
		bool removed;
	} cases[] = {
		{"idle just short of the maximum age", 65664, 59999, false, false},
		{"idle for the maximum age", 65664, 60000, false, true},
		{"idle for the maximum age but referenced", 65664, 60000, true, false},
		{"3 of 4 records: the age allowed falls to 24000", 4, 23999, false, false},
		{"3 of 4 records, idle 24000", 4, 24000, false, true},
		{"at the threshold: any age", 3, 0, false, true},
		{"at the threshold, referenced", 3, 0, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		inet_peer_threshold = c.threshold;
		struct inet_peer *a = get(20), *b = get(10);
		ASSERT_TRUE(a && b);
		if (c.held) {
			refcount_inc(&a->refcnt);
			refcount_inc(&b->refcnt);
		}
		jiffies_64 += c.idle;
		ASSERT_NE(get(5), nullptr);
		EXPECT_EQ(keys(), c.removed ? std::vector<int>{5} : (std::vector<int>{5, 10, 20}));
		EXPECT_EQ(base.total, c.removed ? 1 : 3);
		if (c.held) {
			EXPECT_EQ(refcount_read(&a->refcnt), 2u);
			inet_putpeer(a);
			inet_putpeer(b);
		}
		inetpeer_invalidate_tree(&base);
		rcu_test_end_grace_period();
	}
}

TEST_F(peers, invalidation_empties_the_tree_and_spares_held_records)
{
	unsigned long objects = ktest_slab_live_objects();
	for (u8 k : {1, 2, 3})
		ASSERT_NE(get(k), nullptr);
	struct inet_peer *held = get(2);
	refcount_inc(&held->refcnt);

	inetpeer_invalidate_tree(&base);
	EXPECT_TRUE(keys().empty());
	EXPECT_EQ(base.total, 0);
	rcu_test_end_grace_period();
	EXPECT_EQ(refcount_read(&held->refcnt), 1u) << "still usable by its holder";
	EXPECT_EQ(held->daddr.a4.addr, addr(10, 0, 0, 2));
	inet_putpeer(held);
	rcu_test_end_grace_period();
	EXPECT_EQ(ktest_slab_live_objects(), objects) << "every record freed";
}

TEST_F(peers, each_namespace_has_its_own_base)
{
	ASSERT_NE(init_net.ipv4.peers, nullptr);
	struct net_namespace *net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(net));
	struct inet_peer_base *bp = net->ipv4.peers;
	ASSERT_NE(bp, nullptr);
	EXPECT_NE(bp, init_net.ipv4.peers);
	EXPECT_EQ(bp->total, 0);
	rcu_read_lock();
	struct inet_peer *p = inet_getpeer_v4(bp, addr(10, 0, 0, 1), 0);
	ASSERT_NE(p, nullptr);
	EXPECT_NE(inet_getpeer_v4(bp, addr(10, 0, 0, 1), 3), p) << "another layer-3 domain, another record";
	rcu_read_unlock();
	EXPECT_EQ(bp->total, 2);
	EXPECT_EQ(init_net.ipv4.peers->total, 0);

	// A holder outlives the namespace: the teardown drops only the tree's reference.
	refcount_inc(&p->refcnt);
	net_release(net);
	// The teardown worker waits for grace periods on the way.
	for (int i = 0; i < 20 && refcount_read(&p->refcnt) != 1; i++)
		ktest_vfs_settle();
	EXPECT_EQ(refcount_read(&p->refcnt), 1u);
	inet_putpeer(p);
	rcu_test_end_grace_period();
}

namespace {

u16 ident(struct net_namespace *net, __be32 daddr, int segs = 1)
{
	struct ipv4_header iph = {};
	iph.daddr = daddr;
	iph.saddr = addr(192, 0, 2, 1);
	iph.protocol = 17;
	__ip_select_ident(net, &iph, segs);
	return ntohs(iph.id);
}

} // namespace

TEST_F(peers, ids_are_consecutive_per_flow_and_jump_after_idle_time)
{
	const __be32 dst = addr(198, 51, 100, 1);
	u16 first = ident(&init_net, dst);
	EXPECT_EQ(ident(&init_net, dst), (u16)(first + 1)) << "same flow, same tick";
	u16 gso = ident(&init_net, dst, 4);
	EXPECT_EQ(gso, (u16)(first + 2));
	u16 after_gso = ident(&init_net, dst);
	EXPECT_EQ(after_gso, (u16)(gso + 4)) << "four segments reserve four ids";

	// After 1000 idle ticks the counter jumps by less than 1000.
	jiffies_64 += 1000;
	u16 later = ident(&init_net, dst);
	EXPECT_LT((u16)(later - after_gso - 1), 1000);
}

TEST_F(peers, namespaces_key_their_ids_apart)
{
	struct net_namespace *a = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	struct net_namespace *b = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(a) || IS_ERR(b));
	EXPECT_EQ(a->ipv4.ip_id_key.key[0] | a->ipv4.ip_id_key.key[1], 0u) << "drawn on first use";

	std::vector<u16> ids_a, ids_b;
	for (u8 host = 1; host <= 8; host++) {
		ids_a.push_back(ident(a, addr(203, 0, 113, host)));
		ids_b.push_back(ident(b, addr(203, 0, 113, host)));
	}
	EXPECT_NE(a->ipv4.ip_id_key.key[0] | a->ipv4.ip_id_key.key[1], 0u);
	EXPECT_NE(memcmp(&a->ipv4.ip_id_key, &b->ipv4.ip_id_key, sizeof(siphash_key_t)), 0);
	EXPECT_NE(ids_a, ids_b) << "the same addresses, other ids";
	net_release(a);
	net_release(b);
	ktest_run_work();
}

TEST(inet_peer_threshold, follows_memory_within_bounds)
{
	EXPECT_EQ(inet_peer_threshold_for_ram(64ull << 20), 5242) << "1 % of memory in 128-byte records";
	EXPECT_EQ(inet_peer_threshold_for_ram(8ull << 20), 4096);
	EXPECT_EQ(inet_peer_threshold_for_ram(1ull << 30), 65664);
}
