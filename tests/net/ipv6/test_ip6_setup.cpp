// IPv6 start-up: the route start-up unwinds completely when the policy
// rules cannot register, and once it succeeds the caches, handlers, rules
// and reassembly settings are all there, in every new namespace too.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/krtnl.h"
#include "support/knetlink.h"
#include "support/ktask.h"
#include "../../../mm/slab.h"
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_frag.h>
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/sysctl.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/netlink.h>
#include <uapi/rtnetlink.h>

namespace {
int rules_setup_fails;
}

extern "C" int __real__Z16fib6_rules_setupv();
extern "C" int __wrap__Z16fib6_rules_setupv()
{
	if (rules_setup_fails)
		return rules_setup_fails;
	return __real__Z16fib6_rules_setupv();
}

namespace {

bool cache_exists(const char *name)
{
	struct kmem_cache *c;
	list_for_each_entry(c, &slab_cache_list, list)
		if (!strcmp(c->name, name))
			return true;
	return false;
}

// What the routing socket answers a family-10 route request of this type.
int route_request(u16 type)
{
	struct rtmsg rtm = {};
	rtm.rtm_family = AF_INET6;
	std::string bytes = nl_msg(type, NLM_F_IS_REQUEST, 1, std::string((const char *)&rtm, sizeof rtm));
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb->sk = init_net.rtnl_sock;
	// From the kernel itself: permitted, so only a missing handler refuses it.
	NL_CB(skb).flags |= NL_CB_DST_GIVEN;
	struct netlink_ext_ack ack = {};
	// The dispatcher takes the routing-netlink lock for the handlers that need it.
	int err = rtnl_dispatch(skb, (struct nlmsghdr *)bytes.data(), &ack);
	kfree_skb(skb);
	return err;
}

void settle()
{
	for (int round = 0; round < 4; round++) {
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
	ktest_run_tasks();
}

struct ip6_setup : ::testing::Test {
	static void SetUpTestSuite()
	{
		// Every cache keeps its own name, so that a name found is the one created.
		slab_merge_disabled = 1;
		krtnl_boot();
		ASSERT_EQ(net_sysctl_init(), 0);
		ASSERT_EQ(fib_notifier_init(), 0);
		ASSERT_EQ(fib_rules_init(), 0);
		if (!blackhole_netdev)
			ASSERT_EQ(blackhole_netdev_init(), 0);
		ktest_time_boot();
	}
};

TEST_F(ip6_setup, failed_rules_unwind_the_route_start_then_all_comes_up)
{
	rules_setup_fails = -ENOMEM;
	EXPECT_EQ(ipv6_route_setup(), -ENOMEM);
	rules_setup_fails = 0;
	EXPECT_FALSE(cache_exists("ip6_dst_cache"));
	EXPECT_FALSE(cache_exists("fib6_nodes"));
	for (u16 type : {RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE})
		EXPECT_EQ(route_request(type), -EOPNOTSUPP) << "message " << type;
	EXPECT_FALSE(init_net.ipv6.fib6_rules_ops);
	{
		// No route namespace operations: a new namespace gets no tables and no special routes.
		struct net_namespace *ns = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		ASSERT_FALSE(IS_ERR(ns));
		EXPECT_FALSE(ns->ipv6.fib6_main_table);
		EXPECT_FALSE(ns->ipv6.ip6_entry_noroute);
		EXPECT_FALSE(ns->ipv6.fib6_rules_ops);
		net_release(ns);
		settle();
	}

	ASSERT_EQ(ipv6_route_setup(), 0);
	ASSERT_EQ(ipv6_frag_setup(), 0);
	for (const char *name : {"ip6_dst_cache", "fib6_nodes", "ip6-frags"})
		EXPECT_TRUE(cache_exists(name)) << name;
	EXPECT_NE(route_request(RTM_NEWROUTE), -EOPNOTSUPP);
	ASSERT_TRUE(init_net.ipv6.fib6_rules_ops);
	ASSERT_TRUE(init_net.ipv6.fqdir);

	// The global setting is in the tree: a second entry of that name is refused.
	static struct ctl_table twin[] = {{.procname = "ip6frag_secret_interval", .data = &ip6frag_secret_interval,
					   .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies}};
	KlogCapture log;
	EXPECT_FALSE(register_net_sysctl_sz(&init_net, "net/ipv6", twin, 1));
	EXPECT_TRUE(log.contains("ip6frag_secret_interval")) << log.joined();

	struct net_namespace *ns = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(ns));
	EXPECT_TRUE(ns->ipv6.fib6_main_table);
	ASSERT_TRUE(ns->ipv6.fib6_rules_ops);
	int rules = 0;
	struct fib_rule *r;
	list_for_each_entry(r, &ns->ipv6.fib6_rules_ops->rules, rule_link) {
		EXPECT_TRUE(fib6_rule_default(r));
		rules++;
	}
	EXPECT_EQ(rules, 2) << "a fresh namespace has the two default rules";
	ASSERT_TRUE(ns->ipv6.fqdir);
	EXPECT_EQ(ns->ipv6.fqdir->timeout, 6000);
	net_release(ns);
	settle();
}

} // namespace
