// Tunnel route caches: a route is handed out only after a miss that came
// after the last reset, a reset empties every slot, and a route whose check
// fails is dropped from its slot.
#include "ktest.h"
#include "support/kboot.h"
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/dst_cache.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <zelvo/slab.h>
#include <zelvo/jiffies.h>

namespace {

// Checks a route cache through its init, get, set, reset and destroy calls, using hand-built
// routes whose validity check the test controls. The fixture owns one reference to its route, so a
// count of 2 means a cache slot holds it too and a count of 1 means it does not. Validity depends
// on jiffies, so the tests move time on with ktest_tick and keep the order miss, set, get.
// Tear-down destroys the cache, releases the route and waits for a grace period before the slab
// cache behind the route goes.
struct dst_cache_test : ::testing::Test {
	struct dst_ops ops = {};
	struct dst_entry *dst = nullptr;
	struct dst_cache cache = {};

	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		ops.kmem_cachep = kmem_cache_create("test_dst_cache", sizeof(struct dst_entry), 0, 0, nullptr);
		// Valid for cookie 0 unless the test says otherwise.
		ops.check = [](struct dst_entry *d, u32 cookie) -> struct dst_entry * { return cookie == 0 && !fail_check ? d : nullptr; };
		dst = (struct dst_entry *)kmem_cache_zalloc(ops.kmem_cachep, GFP_KERNEL);
		dst->ops = &ops;
		dst->flags = 0x0008;
		rcuref_init(&dst->refcnt, 1);
		fail_check = false;
		ASSERT_EQ(dst_cache_init(&cache, GFP_KERNEL), 0);
	}
	void TearDown() override
	{
		dst_cache_destroy(&cache);
		dst_release(dst);
		rcu_test_end_grace_period();
		kmem_cache_destroy(ops.kmem_cachep);
	}
	// Static so that the captureless ops.check lambda can read it. SetUp clears it before each
	// test.
	static inline bool fail_check;
	// A get, its reference dropped at once: whether it hit.
	bool hit()
	{
		__be32 saddr = 0;
		struct dst_entry *d = dst_cache_get_ip4(&cache, &saddr);
		if (d) {
			// Each test stores this address with the route in this cache, so a hit must give it
			// back as well as the route.
			EXPECT_EQ(saddr, 0x0a000001u);
			dst_release(d);
		}
		return d != nullptr;
	}
};

} // namespace

TEST_F(dst_cache_test, a_miss_in_the_jiffy_of_the_reset_does_not_validate_the_route)
{
	EXPECT_FALSE(hit()) << "empty: a miss, stamped in the reset's jiffy";
	dst_cache_set_ip4(&cache, dst, 0x0a000001);
	EXPECT_EQ(rcuref_read(&dst->refcnt), 2u) << "the slot holds one";
	EXPECT_FALSE(hit()) << "stamped no later than the reset";
	EXPECT_EQ(rcuref_read(&dst->refcnt), 1u) << "and dropped from the slot";
	ktest_tick(1);
	EXPECT_FALSE(hit());
	dst_cache_set_ip4(&cache, dst, 0x0a000001);
	EXPECT_TRUE(hit());
	EXPECT_TRUE(hit()) << "hits from then on";
}

TEST_F(dst_cache_test, a_reset_empties_the_slots_and_a_failing_check_drops_one)
{
	ktest_tick(1);
	EXPECT_FALSE(hit());
	dst_cache_set_ip4(&cache, dst, 0x0a000001);
	ASSERT_TRUE(hit());
	dst_cache_reset_now(&cache);
	EXPECT_EQ(rcuref_read(&dst->refcnt), 1u);
	EXPECT_FALSE(hit());

	ktest_tick(1);
	EXPECT_FALSE(hit());
	dst_cache_set_ip4(&cache, dst, 0x0a000001);
	ASSERT_TRUE(hit());
	// The obsolete mark makes the get consult ops.check, which now answers null.
	dst->obsolete = DST_OBSOLETE_DEAD;
	fail_check = true;
	EXPECT_FALSE(hit());
	EXPECT_EQ(rcuref_read(&dst->refcnt), 1u) << "the slot let go of it";
	dst->obsolete = 0;

	struct dst_cache never = {};
	EXPECT_EQ(dst_cache_get(&never), nullptr) << "a cache never set up misses";
	// A cache without slots stores nothing, so the set must not take a reference: the count stays
	// at 1.
	dst_cache_set_ip4(&never, dst, 1);
	EXPECT_EQ(rcuref_read(&dst->refcnt), 1u);
	dst_cache_reset_now(&never);
	dst_cache_destroy(&never);
}

TEST(dst_cache_ip6, the_slot_keeps_the_routes_serial_number_or_its_tree_nodes_as_cookie)
{
	ktest_boot();
	// Static because the check is a captureless lambda turned into a function pointer, and needs
	// static storage to report the cookie.
	static u32 checked_cookie;
	struct dst_ops ops = {};
	ops.kmem_cachep = kmem_cache_create("test_dst_cache6", sizeof(struct rt6_info), 0, 0, nullptr);
	ops.check = [](struct dst_entry *d, u32 cookie) -> struct dst_entry * {
		checked_cookie = cookie;
		return d;
	};
	struct fib6_node node = {};
	node.sernum = 9;
	struct fib6_info from = {};
	from.node = &node;
	struct {
		int sernum;
		struct fib6_info *origin;
		u32 cookie;
	} cases[] = {
		{7, &from, 7}, // its own serial number first
		{0, &from, 9}, // else its tree node's
		{0, nullptr, 0},
	};
	for (auto &c : cases) {
		auto *rt = (struct rt6_info *)kmem_cache_zalloc(ops.kmem_cachep, GFP_KERNEL);
		rt->dst.ops = &ops;
		rt->dst.flags = 0x0008;
		rt->dst.obsolete = DST_OBSOLETE_DEAD; // every get asks the check
		rcuref_init(&rt->dst.refcnt, 1);
		rt->sernum = c.sernum;
		rt->origin = c.origin;
		struct dst_cache cache = {};
		ASSERT_EQ(dst_cache_init(&cache, GFP_KERNEL), 0);
		ktest_tick(1);
		struct in6_addr saddr = {}, got = {};
		saddr.s6_addr[15] = 1;
		EXPECT_EQ(dst_cache_get_ip6(&cache, &got), nullptr);
		dst_cache_set_ip6(&cache, &rt->dst, &saddr);
		// No case uses this cookie, so a get that skipped the check would show up instead of
		// matching the value left by the round before.
		checked_cookie = 0xdead;
		struct dst_entry *d = dst_cache_get_ip6(&cache, &got);
		EXPECT_EQ(d, &rt->dst);
		EXPECT_EQ(checked_cookie, c.cookie) << c.sernum;
		EXPECT_EQ(got.s6_addr[15], 1);
		dst_release(d);
		dst_cache_destroy(&cache);
		dst_release(&rt->dst);
		rcu_test_end_grace_period();
	}
	kmem_cache_destroy(ops.kmem_cachep);
}
