// /proc/sys/net per network namespace: global data made read-only outside
// init_net, the count cut at the first nameless entry, each namespace's
// tables seen only from inside it, and the administrator's rights.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/klog.h"
#include "fs/proc/proc_env.h"
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/sysctl.h>
#include <zelvo/nsproxy.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/slab.h>
#include <arch/uaccess.h>

namespace {

// It has to be a variable of the program image and not heap memory, since that is what the
// registration check recognizes as global data.
int global_value = 5;

// A test registers tables for chosen namespaces, moves the current task between them with enter,
// and reads or writes through one proc mount. What the mount shows follows the task's namespace,
// so the mount itself is not changed along the way.
struct sysctl_net : ::testing::Test {
	struct vfsmount *mnt = nullptr;

	static void SetUpTestSuite()
	{
		proc_test_boot();
		static bool once;
		// Suite set-up can run again in the same process, but net_sysctl_init is to be called
		// once.
		if (!once) {
			once = true;
			ASSERT_EQ(net_sysctl_init(), 0);
		}
	}
	void SetUp() override
	{
		host_user_reset();
		// Creating a network namespace is charged to the user's count, so the limit is raised to
		// leave room for copy_net_ns.
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		// The task returns to init_net first; otherwise its nsproxy would still hold the test's
		// namespace while the teardown is waited for.
		enter(&init_net);
		proc_test_umount(mnt);
		// The namespaces the test let go are torn down by the "netns" worker.
		ktest_vfs_settle();
	}
	// The current task moves into net.
	static void enter(struct net_namespace *net)
	{
		struct nsproxy *n = nsproxy_create(0, current, &init_user_ns, current->fs);
		ASSERT_FALSE(IS_ERR(n));
		// The new nsproxy arrives with a reference on its own network namespace. That one is
		// dropped and one on net is taken in its place, so the later release of the nsproxy stays
		// balanced.
		net_release(n->net_ns);
		n->net_ns = get_net(net);
		task_switch_nsproxy(current, n);
	}
	// A private copy of one entry, as a namespace registers it.
	static struct ctl_table *entry(const char *name, void *data, umode_t mode)
	{
		// The entry is allocated because registration may rewrite its mode. The test frees it,
		// after unregistering the table that uses it.
		auto *t = (struct ctl_table *)kzalloc(sizeof(struct ctl_table), GFP_KERNEL);
		*t = {name, data, sizeof(int), mode, 0, proc_dointvec, nullptr, nullptr, nullptr};
		return t;
	}
	std::vector<std::string> list(const char *dir) { return proc_test_list(mnt, (std::string("sys/") + dir).c_str()); }
};

} // namespace

TEST_F(sysctl_net, global_data_is_read_only_outside_the_boot_namespace)
{
	struct net_namespace *b = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(b));
	int *own = (int *)kzalloc(sizeof(int), GFP_KERNEL);
	KlogCapture log;

	struct ctl_table *in_init = entry("g", &global_value, 0644);
	struct ctl_table_header *hi = register_net_sysctl_sz(&init_net, "net/tglobal", in_init, 1);
	ASSERT_NE(hi, nullptr);
	EXPECT_EQ(in_init->mode, 0644) << "init_net's tables are not checked";
	EXPECT_FALSE(log.contains("global data")) << log.joined();

	struct ctl_table *tb = (struct ctl_table *)kzalloc(3 * sizeof(struct ctl_table), GFP_KERNEL);
	tb[0] = {"g", &global_value, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr};
	tb[1] = {"own", own, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr};
	tb[2] = {"ro", &global_value, sizeof(int), 0444, 0, proc_dointvec, nullptr, nullptr, nullptr};
	struct ctl_table_header *hb = register_net_sysctl_sz(b, "net/tglobal", tb, 3);
	ASSERT_NE(hb, nullptr);
	// Clearing the write bits turns 0644 into 0444 in the caller's own table, so a table
	// registered for another namespace has to be writable memory.
	EXPECT_EQ(tb[0].mode, 0444) << "the write bits went";
	EXPECT_EQ(tb[1].mode, 0644) << "the namespace's own data";
	EXPECT_EQ(tb[2].mode, 0444);
	EXPECT_TRUE(log.contains("sysctl net/tglobal/g: data points to kernel global data: ")) << log.joined();
	EXPECT_FALSE(log.contains("net/tglobal/ro")) << "read-only entries are not looked at";

	enter(b);
	EXPECT_EQ(proc_test_write(mnt, "sys/net/tglobal/g", "9"), -EACCES);
	EXPECT_EQ(proc_test_write(mnt, "sys/net/tglobal/own", "9"), 1);
	EXPECT_EQ(*own, 9);
	enter(&init_net);
	// The same path now leads to init_net's entry, whose mode was left alone, so this write
	// reaches global_value where the one from b got -EACCES.
	EXPECT_EQ(proc_test_write(mnt, "sys/net/tglobal/g", "7"), 1);
	EXPECT_EQ(global_value, 7);

	// The headers refer to the entries, and the entries to their data, so unregistering comes
	// before the frees. The namespace is released last.
	unregister_net_sysctl_table(hb);
	unregister_net_sysctl_table(hi);
	kfree(tb);
	kfree(in_init);
	kfree(own);
	net_release(b);
}

TEST_F(sysctl_net, the_first_nameless_entry_ends_the_table)
{
	static int v[3];
	struct ctl_table t[4] = {
		{"one", &v[0], sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
		{"two", &v[1], sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
		{},
		{"four", &v[2], sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	};
	struct ctl_table_header *h = register_net_sysctl_sz(&init_net, "net/tshort", t, 4);
	ASSERT_NE(h, nullptr);
	// Four entries are passed, but counting stops at the empty third one. The size becomes 2, and
	// "four" stays out of the listing although it is complete.
	EXPECT_EQ(h->ctl_table_size, 2);
	EXPECT_EQ(list("net/tshort"), (std::vector<std::string>{".", "..", "one", "two"}));
	unregister_net_sysctl_table(h);
}

TEST_F(sysctl_net, each_namespace_sees_only_its_own_entries)
{
	struct net_namespace *a = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	struct net_namespace *b = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	int *va = (int *)kzalloc(sizeof(int), GFP_KERNEL), *vb = (int *)kzalloc(sizeof(int), GFP_KERNEL);
	*va = 1;
	*vb = 2;
	struct ctl_table *ta = entry("a", va, 0644), *tb = entry("b", vb, 0644);
	struct ctl_table_header *ha = register_net_sysctl_sz(a, "net/tvis", ta, 1);
	struct ctl_table_header *hb = register_net_sysctl_sz(b, "net/tvis", tb, 1);
	ASSERT_TRUE(ha && hb);

	enter(a);
	EXPECT_EQ(list("net/tvis"), (std::vector<std::string>{".", "..", "a"}));
	EXPECT_EQ(proc_test_read(mnt, "sys/net/tvis/a"), "1\n");
	// Both tables share one directory path, but the other namespace's name is simply not found: -2
	// is -ENOENT, not a permission error.
	EXPECT_EQ(proc_test_read(mnt, "sys/net/tvis/b"), "ERR -2") << "B's entry is out of sight";
	enter(b);
	EXPECT_EQ(list("net/tvis"), (std::vector<std::string>{".", "..", "b"}));
	EXPECT_EQ(proc_test_read(mnt, "sys/net/tvis/b"), "2\n");
	EXPECT_EQ(proc_test_read(mnt, "sys/net/tvis/a"), "ERR -2");

	// The administrator of the namespace has the owner's rights; others the entry's mode.
	EXPECT_EQ(sysctl_entry_mode(hb, tb), 0666);
	struct cred *weak = prepare_creds();
	weak->cap_effective = CAP_EMPTY_SET;
	const struct cred *saved = override_creds(weak);
	EXPECT_EQ(sysctl_entry_mode(hb, tb), 0644);
	// The saved credentials are put back before the last reference to weak is dropped, so the task
	// does not run on freed ones.
	revert_creds(saved);
	put_cred(weak);

	enter(&init_net);
	unregister_net_sysctl_table(ha);
	unregister_net_sysctl_table(hb);
	for (void *p : {(void *)ta, (void *)tb, (void *)va, (void *)vb})
		kfree(p);
	net_release(a);
	net_release(b);
}
