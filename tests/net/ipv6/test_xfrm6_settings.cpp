// The bundle-route settings of both families: "xfrm4_gc_thresh" and
// "xfrm6_gc_thresh" in every namespace, each namespace with its own copy
// of the route operations; and IPv6's IPsec start-up undoing itself.
#include <functional>
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "fs/proc/proc_env.h"
#include <net/dst_ops.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/xfrm.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>

namespace {

struct xfrm_settings : ::testing::Test {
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
			xfrm4_init();
			// A taken IPv6 state slot makes the start-up fail and undo its policy step.
			static struct xfrm_state_afinfo squatter = {};
			squatter.family = 10;
			ASSERT_EQ(xfrm_state_register_afinfo(&squatter), 0);
			EXPECT_EQ(xfrm6_setup(), -EEXIST);
			rcu_read_lock();
			EXPECT_EQ(xfrm_policy_get_afinfo(10), nullptr);
			rcu_read_unlock();
			EXPECT_EQ(xfrm6_net_dst_ops(&init_net), nullptr) << "no namespace operations either";
			ASSERT_EQ(xfrm_state_unregister_afinfo(&squatter), 0);
			ASSERT_EQ(xfrm6_setup(), 0);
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
	umode_t mode(const char *name)
	{
		struct file *f = proc_test_open(mnt, name, O_RDONLY);
		if (IS_ERR(f))
			return 0;
		umode_t m = file_inode(f)->i_mode & 0777;
		proc_test_close(f);
		return m;
	}
};

} // namespace

TEST_F(xfrm_settings, every_namespace_has_both_thresholds_of_its_own)
{
	struct net_namespace *a = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(a));
	for (struct net_namespace *net : {&init_net, a}) {
		enter(net);
		EXPECT_EQ(proc_test_read(mnt, "sys/net/ipv4/xfrm4_gc_thresh"), "32768\n");
		EXPECT_EQ(proc_test_read(mnt, "sys/net/ipv6/xfrm6_gc_thresh"), "32768\n");
		EXPECT_EQ(mode("sys/net/ipv4/xfrm4_gc_thresh"), 0644);
		EXPECT_EQ(mode("sys/net/ipv6/xfrm6_gc_thresh"), 0644);
		ASSERT_NE(xfrm4_net_dst_ops(net), nullptr);
		EXPECT_EQ(xfrm4_net_dst_ops(net)->entries, 0u);
		EXPECT_EQ(xfrm6_net_dst_ops(net)->family, 10);
	}
	enter(a);
	EXPECT_EQ(proc_test_write(mnt, "sys/net/ipv4/xfrm4_gc_thresh", "100"), 3);
	EXPECT_EQ(proc_test_write(mnt, "sys/net/ipv6/xfrm6_gc_thresh", "200"), 3);
	EXPECT_EQ(xfrm4_net_dst_ops(a)->gc_thresh, 100u);
	EXPECT_EQ(xfrm6_net_dst_ops(a)->gc_thresh, 200u);
	EXPECT_EQ(xfrm4_net_dst_ops(&init_net)->gc_thresh, 32768u);
	EXPECT_EQ(xfrm6_net_dst_ops(&init_net)->gc_thresh, 32768u);
	enter(&init_net);
	EXPECT_EQ(proc_test_read(mnt, "sys/net/ipv4/xfrm4_gc_thresh"), "32768\n");
	EXPECT_EQ(proc_test_write(mnt, "sys/net/ipv4/xfrm4_gc_thresh", "7"), 1);
	EXPECT_EQ(xfrm4_net_dst_ops(&init_net)->gc_thresh, 7u);
	EXPECT_EQ(xfrm4_net_dst_ops(a)->gc_thresh, 100u);
	EXPECT_EQ(proc_test_write(mnt, "sys/net/ipv4/xfrm4_gc_thresh", "32768"), 5);
	// The copies carry the bundle operations the registration filled in.
	EXPECT_NE(xfrm4_net_dst_ops(a)->check, nullptr);
	EXPECT_NE(xfrm6_net_dst_ops(a)->mtu, nullptr);
	net_release(a);
}

TEST_F(xfrm_settings, a_namespace_takes_its_setting_tables_with_it)
{
	auto settle = [] {
		for (int i = 0; i < 3; i++) {
			ktest_run_tasks();
			rcu_test_end_grace_period();
		}
		ktest_run_tasks();
	};
	// One namespace's life first: what it makes once for all later ones is made then.
	net_release(copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net));
	settle();
	unsigned long before = ktest_slab_held_objects();
	struct net_namespace *a = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_NE(xfrm4_net_dst_ops(a), nullptr);
	EXPECT_GT(ktest_slab_held_objects(), before);
	net_release(a);
	settle();
	EXPECT_EQ(ktest_slab_held_objects(), before) << "the copies of both setting tables are freed with it";
}

TEST_F(xfrm_settings, a_namespace_that_cannot_be_made_leaves_nothing_behind)
{
	auto settle = [] {
		for (int i = 0; i < 3; i++) {
			ktest_run_tasks();
			rcu_test_end_grace_period();
		}
		ktest_run_tasks();
	};
	// Each allocation of the set-up in turn fails, the setting tables' among them; fn sees what was made.
	auto each_failure = [&](const std::function<void(unsigned long, struct net_namespace *)> &fn) {
		for (unsigned long n = 1; n < 1000; n++) {
			struct net_namespace *a;
			unsigned long failures;
			{
				ScopedAllocFailure fail = ScopedAllocFailure::nth(n);
				a = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
				failures = fail.failures();
			}
			if (!IS_ERR(a)) {
				fn(n, a);
				net_release(a);
			}
			settle();
			if (!IS_ERR(a) && !failures)
				return n;
		}
		return 1000ul;
	};
	net_release(copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net));
	settle();
	unsigned long before = ktest_slab_held_objects();
	// A record that never became a namespace is freed with the next namespace that goes.
	unsigned long walked = each_failure([](unsigned long, struct net_namespace *) {});
	EXPECT_GT(walked, 10u) << "the set-up's allocations were walked";
	EXPECT_LT(walked, 1000u);
	EXPECT_EQ(ktest_slab_held_objects(), before);
	// A namespace made despite a failure lacks nothing.
	each_failure([&](unsigned long n, struct net_namespace *a) {
		enter(a);
		EXPECT_EQ(proc_test_read(mnt, "sys/net/ipv4/xfrm4_gc_thresh"), "32768\n") << n;
		EXPECT_EQ(proc_test_read(mnt, "sys/net/ipv6/xfrm6_gc_thresh"), "32768\n") << n;
		enter(&init_net);
	});
}
