// /proc/sys/net/core: the derived weights, the compiler switches and
// their rights, ranges, the jiffies entry, the key text, the default
// discipline, and the pair every other namespace has alone.
#include <algorithm>
#include <string>
#include <vector>

#include "ktest.h"
#include "fs/proc/proc_env.h"
#include "support/kcred.h"
#include <zelvo/netdevice.h>
#include <zelvo/bpf.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/ratelimit.h>
#include <zelvo/inet.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/qdisc.h>

int sysctl_core_init(void);

namespace {

// The tests go through a proc mount of their own and change kernel-wide settings, so a test that
// writes a value others depend on has to write the old one back.
class sysctl_net_core : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		proc_test_boot();
		ktest_netdev_boot();
		// The tables are registered once per process, even if the suite is set up again.
		// net_sysctl_init runs ahead of sysctl_core_init, which adds its entries to what the first
		// one prepared.
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(net_sysctl_init(), 0);
			ASSERT_EQ(sysctl_core_init(), 0);
		}
	}
	void SetUp() override
	{
		// New network namespaces count against this limit, and one test creates one with
		// copy_net_ns.
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		// A failed ASSERT can end a test while the task is still in another namespace, so the way
		// back is taken here.
		enter(&init_net);
		proc_test_umount(mnt);
		ktest_vfs_settle();
	}
	// A fresh nsproxy is built, since the current one may be shared. It arrives holding a network
	// namespace, whose reference is dropped before a reference to the wanted one goes in.
	static void enter(struct net_namespace *net)
	{
		struct nsproxy *n = nsproxy_create(0, current, &init_user_ns, current->fs);
		ASSERT_FALSE(IS_ERR(n));
		net_release(n->net_ns);
		n->net_ns = get_net(net);
		task_switch_nsproxy(current, n);
	}
	// A failed read comes back as text with the negative error number, so "ERR -1" stands for
	// -EPERM. A write returns the bytes taken or the negative error.
	std::string read(const char *name) { return proc_test_read(mnt, (std::string("sys/net/core/") + name).c_str()); }
	ssize_t write(const char *name, const std::string &text)
	{
		return proc_test_write(mnt, (std::string("sys/net/core/") + name).c_str(), text);
	}
	struct vfsmount *mnt = nullptr;
};

} // namespace

TEST_F(sysctl_net_core, the_weight_entries_set_both_derived_weights)
{
	EXPECT_EQ(write("dev_weight", "0"), -EINVAL);
	EXPECT_EQ(dev_rx_weight, 64);
	EXPECT_EQ(tx_run_quota, 64);
	EXPECT_EQ(write("dev_weight", "32"), 2);
	EXPECT_EQ(dev_rx_weight, 32);
	EXPECT_EQ(tx_run_quota, 32);
	// The bias multiplies the transmit side alone: 32 * 3 = 96, while the receive weight stays 32.
	EXPECT_EQ(write("dev_weight_tx_bias", "3"), 1);
	EXPECT_EQ(dev_rx_weight, 32);
	EXPECT_EQ(tx_run_quota, 96);
	// Bias 1 and then weight 64 bring both derived values back to their start.
	EXPECT_EQ(write("dev_weight_tx_bias", "1"), 1);
	EXPECT_EQ(write("dev_weight", "64"), 2);
	EXPECT_EQ(tx_run_quota, 64);
}

TEST_F(sysctl_net_core, the_compiler_switches_check_range_and_rights)
{
	EXPECT_EQ(write("bpf_jit_enable", "3"), -EINVAL);
	{
		// Administration without the right to see kernel addresses.
		as_user admin(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, cap(CAP_SYS_ADMIN));
		// CAP_SYS_ADMIN is enough to write 0, but the value 2 asks for more.
		EXPECT_EQ(write("bpf_jit_enable", "2"), -EPERM);
		EXPECT_EQ(write("bpf_jit_enable", "0"), 1);
	}
	EXPECT_EQ(bpf_jit_enable, 0);
	{
		// The user id is root's but the capability set is empty, so the refusals show that
		// capabilities decide and not the id.
		as_user guest(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(read("bpf_jit_enable"), "0\n") << "reading needs no right";
		EXPECT_EQ(write("bpf_jit_enable", "1"), -EPERM);
		EXPECT_EQ(read("bpf_jit_harden"), "ERR -1") << "restricted even to read";
		EXPECT_EQ(read("bpf_jit_limit"), "ERR -1");
	}
	EXPECT_EQ(write("bpf_jit_enable", "2"), 1);
	EXPECT_EQ(bpf_jit_enable, 2);
	EXPECT_EQ(write("bpf_jit_enable", "1"), 1);
	EXPECT_EQ(read("bpf_jit_harden"), "0\n");
	EXPECT_EQ(write("bpf_jit_kallsyms", "2"), -EINVAL);
	EXPECT_EQ(write("bpf_jit_limit", "0"), -EINVAL);
}

TEST_F(sysctl_net_core, ranges_units_and_texts)
{
	// An accepted write returns its length, 5 for "20000". The key entry answers -EACCES and not
	// -EINVAL: writing as such is refused, whatever the value.
	struct { const char *name, *text; ssize_t ret; } cases[] = {
		{ "netdev_budget_usecs", "19999", -EINVAL },
		{ "netdev_budget_usecs", "20000", 5 },
		{ "max_skb_frags", "18", -EINVAL },
		{ "wmem_max", "4479", -EINVAL },
		{ "netdev_unregister_timeout_secs", "3601", -EINVAL },
		{ "netdev_rss_key", "00", -EACCES },
	};
	for (auto &c : cases)
		EXPECT_EQ(write(c.name, c.text), c.ret) << c.name << " " << c.text;

	EXPECT_EQ(read("message_cost"), "5\n");
	EXPECT_EQ(write("message_cost", "2"), 1);
	// The entry is in seconds and the state in jiffies, so 2 is stored as 2 * HZ.
	EXPECT_EQ(net_ratelimit_state.interval, 2 * HZ);
	EXPECT_EQ(write("message_cost", "5"), 1);

	std::string key = read("netdev_rss_key");
	// 52 bytes make 104 hex digits, with 51 colons between them and a newline: 156 characters. The
	// last byte starts at 51 * 3 = 153.
	EXPECT_EQ(key.size(), 156u);
	EXPECT_EQ(key.substr(0, 6), "00:00:");
	EXPECT_EQ(key.substr(153), "00\n");

	char before[16];
	qdisc_get_default_name(before, sizeof(before));
	EXPECT_EQ(read("default_qdisc"), std::string(before) + "\n");
	EXPECT_LT(write("default_qdisc", "nosuchqdisc"), 0);
	EXPECT_EQ(read("default_qdisc"), std::string(before) + "\n");
}

TEST_F(sysctl_net_core, another_namespace_has_only_its_own_pair)
{
	int init_somaxconn = init_net.core_settings.somaxconn;
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	enter(other);
	auto names = proc_test_list(mnt, "sys/net/core");
	// The dot entries are dropped and the rest sorted, so the comparison doesn't depend on the
	// listing order.
	names.erase(std::remove_if(names.begin(), names.end(),
				   [](const std::string &n) { return n == "." || n == ".."; }),
		    names.end());
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{ "somaxconn", "txrehash" }));
	EXPECT_EQ(write("somaxconn", "100"), 3);
	EXPECT_EQ(write("txrehash", "2"), -EINVAL);
	EXPECT_EQ(other->core_settings.somaxconn, 100);
	EXPECT_EQ(init_net.core_settings.somaxconn, init_somaxconn);
	// The mount stays the same, so the different value shows that the reader's namespace picks the
	// table.
	enter(&init_net);
	EXPECT_EQ(read("somaxconn"), std::to_string(init_somaxconn) + "\n");
	// This drops the reference from copy_net_ns. The one that enter() took was held by the
	// nsproxy.
	net_release(other);
}
