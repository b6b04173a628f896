// Bundle entries and the route operations of their family: each comes
// from, and counts in, its namespace's own copy.
#include "ktest.h"
#include "support/kboot.h"
#include "fs/proc/proc_env.h"
#include <net/dst_ops.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <zelvo/err.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>

namespace {

// Checks that a bundle entry is allocated from the route operations of the given namespace and
// address family, and is counted there. The suite setup brings up sysctl and the IPv4 and IPv6
// sides of IPsec once per process. The test then compares a fresh namespace's own operations with
// those the entry points to.
struct xfrm_dst_ops : ::testing::Test {
	static void SetUpTestSuite()
	{
		proc_test_boot();
		ktest_skb_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(net_sysctl_init(), 0);
			xfrm_init();
			xfrm4_init();
			ASSERT_EQ(xfrm6_setup(), 0);
		}
	}
};

TEST_F(xfrm_dst_ops, an_entry_comes_from_its_namespace_and_family)
{
	init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
	struct net_namespace *a = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(a));
	const struct {
		unsigned short family;
		struct dst_ops *ops;
	} cases[] = {{2, xfrm4_net_dst_ops(a)}, {10, xfrm6_net_dst_ops(a)}};
	for (const auto &c : cases) {
		ASSERT_NE(c.ops, nullptr);
		// Taken as a baseline, so the checks measure one entry's effect, not an absolute count.
		unsigned int entries = c.ops->entries;
		struct xfrm_dst *x = xfrm_dst_alloc(a, c.family);
		ASSERT_FALSE(IS_ERR(x)) << c.family;
		EXPECT_EQ(x->u.dst.ops, c.ops) << c.family;
		EXPECT_EQ(c.ops->entries, entries + 1) << c.family;
		EXPECT_EQ(c.ops->family, c.family);
		// The immediate release drops the entry without waiting for a grace period, so the count
		// can be compared right after it.
		dst_release_immediate(&x->u.dst);
		EXPECT_EQ(c.ops->entries, entries) << c.family;
	}
	EXPECT_EQ(PTR_ERR(xfrm_dst_alloc(a, 7)), -EINVAL) << "a family without policy operations";
	net_release(a);
	rcu_test_end_grace_period();
}

} // namespace
