// net.netfilter.nf_hooks_lwtunnel: off at start, 0..1 only, and once on it stays on.
#include "nf_env.h"
#include <net/nf_hooks_lwtunnel.h>

class nf_hooks_lwtunnel : public nf_proc_test {};

TEST_F(nf_hooks_lwtunnel, can_be_turned_on_but_never_off)
{
	const char *path = "sys/net/netfilter/nf_hooks_lwtunnel";
	EXPECT_EQ(read(path), "0\n");
	EXPECT_EQ(write(path, "2"), -EINVAL);
	EXPECT_FALSE(static_key_enabled(&nf_hooks_lwtunnel_enabled));
	EXPECT_EQ(write(path, "1"), 1);
	EXPECT_TRUE(static_key_enabled(&nf_hooks_lwtunnel_enabled));
	EXPECT_EQ(read(path), "1\n");
	EXPECT_EQ(write(path, "1"), 1) << "on again is no change";
	EXPECT_EQ(write(path, "0"), -EBUSY);
	EXPECT_EQ(read(path), "1\n");

	// The switch is global: every namespace shows it.
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	enter(other);
	EXPECT_EQ(read(path), "1\n");
	enter(&init_net);
	net_release(other);
}
