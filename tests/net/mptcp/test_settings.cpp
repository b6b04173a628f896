// Per-namespace MPTCP settings under /proc/sys/net/mptcp with their
// defaults and bounds, the scheduler name, and the MPTcpExt counters: the
// two lines, zeros in a namespace without counters, one array per
// namespace however the first sockets race.
#include <sstream>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "fs/proc/proc_env.h"
#include "../../../net/mptcp/protocol.h"
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

namespace {

// Runs the settings tests from inside a chosen network namespace: enter() moves the calling task,
// and get() and set() then reach the values of that namespace through a procfs mount made for each
// test. Values written as text are checked against the mptcp_net_* readers, which take the
// namespace as an argument and need no switch. The counters go another way, printed by
// mptcp_counters_show into a memory buffer. init_net is shared by the tests, so one that changes
// its settings has to put them back before it ends.
struct mptcp_settings : ::testing::Test {
	struct vfsmount *mnt = nullptr;

	static void SetUpTestSuite()
	{
		proc_test_boot();
		ktcp_boot();
	}
	void SetUp() override
	{
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		// Leaves whatever namespace the test entered before the mount goes, so the next test
		// starts in init_net.
		enter(&init_net);
		proc_test_umount(mnt);
		ktest_vfs_settle();
	}
	// Builds a fresh nsproxy for the task and exchanges its network namespace. The proxy owns one
	// reference on its net_ns, so the old one is released and a new one taken on net before the
	// proxy is installed; without get_net the proxy would later drop a reference it never had.
	static void enter(struct net_namespace *net)
	{
		struct nsproxy *n = nsproxy_create(0, current, &init_user_ns, current->fs);
		ASSERT_FALSE(IS_ERR(n));
		net_release(n->net_ns);
		n->net_ns = get_net(net);
		task_switch_nsproxy(current, n);
	}
	std::string get(const char *name)
	{
		return proc_test_read(mnt, (std::string("sys/net/mptcp/") + name).c_str());
	}
	ssize_t set(const char *name, const std::string &v)
	{
		return proc_test_write(mnt, (std::string("sys/net/mptcp/") + name).c_str(), v);
	}
	// Prints the counters of net without opening a proc file: the seq_file is filled in by hand
	// over an 8192-byte buffer. The string is built from m.count, since the buffer is not relied
	// on to end in a NUL.
	static std::string counters_text(struct net_namespace *net)
	{
		struct seq_file m = {};
		std::vector<char> buf(8192);
		m.buf = buf.data();
		m.size = buf.size();
		m.private_ = net;
		mptcp_counters_show(&m);
		return std::string(m.buf, m.count);
	}
};

TEST_F(mptcp_settings, a_new_namespace_shows_the_defaults_and_keeps_its_own_values)
{
	struct net_namespace *b = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(b));
	enter(&init_net);
	// Written after b was made and while the task is in init_net. The 0 read in b below then shows
	// that the two namespaces do not share the value.
	ASSERT_GT(set("checksum_enabled", "1"), 0);
	enter(b);
	EXPECT_EQ(get("enabled"), "1\n");
	EXPECT_EQ(get("add_addr_timeout"), "120\n");
	EXPECT_EQ(get("checksum_enabled"), "0\n");
	EXPECT_EQ(get("allow_join_initial_addr_port"), "1\n");
	EXPECT_EQ(get("stale_loss_cnt"), "4\n");
	EXPECT_EQ(get("pm_type"), "0\n");
	EXPECT_EQ(get("scheduler"), "default\n");
	// The proc file speaks in seconds and the reader in ticks: 120 * 100 = 12000, and 30 becomes
	// 3000 further down.
	EXPECT_EQ(mptcp_net_add_addr_timeout(b), 12000u);
	EXPECT_EQ(mptcp_net_checksum_enabled(b), 0);
	EXPECT_EQ(mptcp_net_checksum_enabled(&init_net), 1);

	ASSERT_GT(set("add_addr_timeout", "30"), 0);
	EXPECT_EQ(mptcp_net_add_addr_timeout(b), 3000u);
	EXPECT_EQ(mptcp_net_add_addr_timeout(&init_net), 12000u);
	ASSERT_GT(set("stale_loss_cnt", "9"), 0);
	EXPECT_EQ(mptcp_net_stale_loss_cnt(b), 9u);
	enter(&init_net);
	ASSERT_GT(set("checksum_enabled", "0"), 0);

	// A table that cannot be registered fails the namespace's set-up.
	struct mptcp_net_settings *pernet = (struct mptcp_net_settings *)net_generic_ptr(b, *mptcp_net_settings_ops.id);
	// The second set-up run may replace this pointer although its table was refused. The header of
	// the table that is registered is kept and put back, so that releasing b takes down the right
	// one.
	struct ctl_table_header *hdr = pernet->ctl_table_hdr;
	EXPECT_EQ(mptcp_net_settings_init(b), -ENOMEM) << "the names are taken";
	pernet->ctl_table_hdr = hdr;
	net_release(b);
}

TEST_F(mptcp_settings, byte_settings_take_only_0_and_1)
{
	for (const char *name : {"enabled", "checksum_enabled", "allow_join_initial_addr_port", "pm_type"}) {
		std::string before = get(name);
		EXPECT_EQ(set(name, "2"), -EINVAL) << name;
		EXPECT_EQ(get(name), before) << name;
	}
	ASSERT_GT(set("pm_type", "1"), 0);
	EXPECT_EQ(mptcp_net_pm_type(&init_net), 1);
	ASSERT_GT(set("pm_type", "0"), 0);
	ASSERT_GT(set("allow_join_initial_addr_port", "0"), 0);
	EXPECT_EQ(mptcp_net_allow_join_id0(&init_net), 0);
	ASSERT_GT(set("allow_join_initial_addr_port", "1"), 0);
	ASSERT_GT(set("enabled", "0"), 0);
	EXPECT_EQ(mptcp_net_enabled(&init_net), 0);
	ASSERT_GT(set("enabled", "1"), 0);
	EXPECT_EQ(mptcp_net_enabled(&init_net), 1);
}

TEST_F(mptcp_settings, scheduler_takes_only_a_registered_name)
{
	EXPECT_EQ(set("scheduler", "nope"), -ENOENT);
	EXPECT_EQ(get("scheduler"), "default\n");
	EXPECT_GT(set("scheduler", "default"), 0);
	EXPECT_STREQ(mptcp_net_scheduler(&init_net), "default");
	// A name cut to the buffer is looked up as cut.
	EXPECT_EQ(set("scheduler", "defaultdefaultdefault"), -ENOENT);
	EXPECT_EQ(get("scheduler"), "default\n");
}

TEST_F(mptcp_settings, counters_show_63_names_then_values)
{
	struct net_namespace *b = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(b));
	std::string text = counters_text(b);
	std::istringstream in(text);
	std::string names, values;
	ASSERT_TRUE(std::getline(in, names));
	ASSERT_TRUE(std::getline(in, values));
	EXPECT_EQ(text.back(), '\n');
	EXPECT_EQ(names.rfind("MPTcpExt: MPCapableSYNRX MPCapableSYNTX ", 0), 0u) << names;
	// A space and the 11 letters of the last name make the 12 characters compared.
	EXPECT_EQ(names.substr(names.size() - 12), " MPCurrEstab");
	std::istringstream ns(names), vs(values);
	std::vector<std::string> n, v;
	for (std::string w; ns >> w;)
		n.push_back(w);
	for (std::string w; vs >> w;)
		v.push_back(w);
	ASSERT_EQ(n.size(), 64u);
	ASSERT_EQ(v.size(), 64u);
	EXPECT_EQ(v[0], "MPTcpExt:");
	// Word 0 is the prefix on both lines, so counter values start at index 1 and 63 counters give
	// 64 words.
	for (size_t i = 1; i < v.size(); i++)
		EXPECT_EQ(v[i], "0") << n[i];
	EXPECT_EQ(n[30], "AddAddr");
	EXPECT_EQ(n[60], "RcvWndShared");

	// Counting without an array is skipped; with one it shows at its name's place.
	mptcp_count(b, MPTCP_CNT_AddAddr);
	EXPECT_EQ(mptcp_counter_read(b, MPTCP_CNT_AddAddr), 0u);
	ASSERT_TRUE(mptcp_counters_alloc(b));
	unsigned long *first = b->ipv4.mib.mptcp_statistics;
	// A second allocation reports success too, but the array already in place stays, so counts
	// made through it are not lost.
	ASSERT_TRUE(mptcp_counters_alloc(b));
	EXPECT_EQ(b->ipv4.mib.mptcp_statistics, first) << "the second allocation gives way";
	mptcp_count(b, MPTCP_CNT_AddAddr);
	// Adding 3 and then -1 leaves 2 in the last column, index 63; AddAddr at index 30 shows the
	// single count made after the array existed.
	mptcp_count_add(b, MPTCP_CNT_MPCurrEstab, 3);
	mptcp_count_add(b, MPTCP_CNT_MPCurrEstab, -1);
	std::istringstream in2(counters_text(b));
	std::getline(in2, names);
	std::getline(in2, values);
	std::istringstream vs2(values);
	v.clear();
	for (std::string w; vs2 >> w;)
		v.push_back(w);
	EXPECT_EQ(v[30], "1");
	EXPECT_EQ(v[63], "2");
	EXPECT_EQ(v[29], "0");
	net_release(b);
}

} // namespace
