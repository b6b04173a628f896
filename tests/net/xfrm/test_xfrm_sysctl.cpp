// The IPsec settings under /proc/sys/net/core: defaults in every new
// namespace, a private copy each, none for a namespace another user
// namespace owns.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kuserns.h"
#include "fs/proc/proc_env.h"
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/xfrm.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>

namespace {

struct xfrm_sysctl : ::testing::Test {
	struct vfsmount *mnt = nullptr;

	static void SetUpTestSuite()
	{
		proc_test_boot();
		ktest_skb_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(net_sysctl_init(), 0);
			xfrm_init();
		}
	}
	void SetUp() override
	{
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		enter(&init_net);
		proc_test_umount(mnt);
		ktest_vfs_settle();
	}
	static void enter(struct net_namespace *net)
	{
		struct nsproxy *n = nsproxy_create(0, current, &init_user_ns, current->fs);
		ASSERT_FALSE(IS_ERR(n));
		net_release(n->net_ns);
		n->net_ns = get_net(net);
		task_switch_nsproxy(current, n);
	}
	std::string read4()
	{
		std::string s;
		for (const char *f : {"xfrm_aevent_etime", "xfrm_aevent_rseqth", "xfrm_larval_drop", "xfrm_acq_expires"})
			s += proc_test_read(mnt, (std::string("sys/net/core/") + f).c_str());
		return s;
	}
};

} // namespace

TEST_F(xfrm_sysctl, a_new_namespace_starts_with_the_defaults_and_keeps_its_own_values)
{
	struct net_namespace *a = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	struct net_namespace *b = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	enter(a);
	EXPECT_EQ(read4(), "10\n2\n1\n30\n");
	EXPECT_EQ(proc_test_write(mnt, "sys/net/core/xfrm_larval_drop", "0"), 1);
	EXPECT_EQ(proc_test_write(mnt, "sys/net/core/xfrm_aevent_etime", "4294967295"), 10);
	EXPECT_EQ(a->xfrm.settings.larval_drop, 0);
	EXPECT_EQ(a->xfrm.settings.aevent_etime, 4294967295u);
	EXPECT_EQ(proc_test_write(mnt, "sys/net/core/xfrm_acq_expires", "-5"), 2) << "no range limits";
	EXPECT_EQ(a->xfrm.settings.acq_expires, -5);
	enter(b);
	EXPECT_EQ(read4(), "10\n2\n1\n30\n");
	enter(&init_net);
	EXPECT_EQ(init_net.xfrm.settings.larval_drop, 1);
	net_release(a);
	net_release(b);
}

TEST_F(xfrm_sysctl, a_namespace_of_another_user_namespace_shows_none)
{
	struct net_namespace *a = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(a));
	enter(a);
	auto before = proc_test_list(mnt, "sys/net/core");
	EXPECT_NE(std::find(before.begin(), before.end(), "xfrm_larval_drop"), before.end());
	enter(&init_net);
	// Registered again as a namespace owned elsewhere would be.
	mapped_ns other(100000);
	xfrm_sysctl_fini(a);
	struct user_namespace *owner = a->owner_user_ns;
	a->owner_user_ns = &other.ns;
	ASSERT_EQ(xfrm_sysctl_init(a), 0);
	a->owner_user_ns = owner;
	EXPECT_EQ(a->xfrm.settings.larval_drop, 1) << "the defaults are still stored";
	enter(a);
	for (const char *f : {"xfrm_aevent_etime", "xfrm_aevent_rseqth", "xfrm_larval_drop", "xfrm_acq_expires"}) {
		auto names = proc_test_list(mnt, "sys/net/core");
		EXPECT_EQ(std::find(names.begin(), names.end(), f), names.end()) << f;
	}
	enter(&init_net);
	net_release(a);
}

TEST_F(xfrm_sysctl, a_registration_without_memory_fails)
{
	struct net_namespace *a = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(a));
	xfrm_sysctl_fini(a);
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(xfrm_sysctl_init(a), -ENOMEM);
	}
	{
		// The copy comes, its registration cannot.
		auto fail = ScopedAllocFailure::nth(2);
		EXPECT_EQ(xfrm_sysctl_init(a), -ENOMEM);
	}
	EXPECT_EQ(a->xfrm.settings.header, nullptr);
	ASSERT_EQ(xfrm_sysctl_init(a), 0);
	net_release(a);
}
