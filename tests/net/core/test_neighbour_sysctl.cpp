// Neighbour parameter sets as sysctl directories: the files, the handlers'
// bounds and units, and defaults flowing to device sets never written;
// the listing walk over entries and proxy entries.
#include <string>
#include <vector>

#include "support/kboot.h"
#include "support/kneigh.h"
#include "support/ktask.h"
#include "fs/proc/proc_env.h"
#include "support/krtnl.h"
#include <net/neighbour.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/seq_file.h>
#include <zelvo/rtnetlink.h>

namespace {

std::vector<unsigned long> netevents;
struct neigh_parms *event_parms;
int netevent_seen(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETEVENT_DELAY_PROBE_TIME_UPDATE) {
		netevents.push_back(event);
		event_parms = (struct neigh_parms *)ptr;
	}
	return NOTIFY_DONE;
}

class neigh_sysctl_test : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		neigh_fixture_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(net_sysctl_init(), 0);
		}
	}
	void SetUp() override
	{
		host_user_reset();
		fx = neigh_fixture_start();
		tbl = &fx->tbl;
		eth = neigh_eth_create("eth0", 1);
		ASSERT_NE(eth, nullptr);
		ASSERT_EQ(neigh_sysctl_register(nullptr, &tbl->parms, nullptr), 0);
		devp = neigh_parms_alloc(eth->dev, tbl);
		ASSERT_NE(devp, nullptr);
		ASSERT_EQ(neigh_sysctl_register(eth->dev, devp, nullptr), 0);
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		proc_test_umount(mnt);
		neigh_sysctl_unregister(devp);
		neigh_parms_release(tbl, devp);
		neigh_sysctl_unregister(&tbl->parms);
		neigh_fixture_stop(fx);
		neigh_eth_destroy(eth);
		ktest_run_tasks();
	}
	// Reads and writes from a task, whose namespace the sysctl tree is.
	std::string read(const std::string &file)
	{
		std::string text;
		std::string path = "sys/net/ipv4/neigh/" + file;
		struct task_struct *t = ktest_task_create("reader", [&] { text = proc_test_read(mnt, path.c_str()); });
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		return text;
	}
	ssize_t write(const std::string &file, const std::string &value)
	{
		ssize_t n = 0;
		std::string path = "sys/net/ipv4/neigh/" + file;
		struct task_struct *t = ktest_task_create("writer", [&] { n = proc_test_write(mnt, path.c_str(), value); });
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		return n;
	}
	std::vector<std::string> list(const std::string &dir)
	{
		std::vector<std::string> names;
		std::string path = "sys/net/ipv4/neigh/" + dir;
		struct task_struct *t = ktest_task_create("lister", [&] { names = proc_test_list(mnt, path.c_str()); });
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		return names;
	}

	struct neigh_fixture *fx;
	struct neigh_table *tbl;
	struct neigh_eth *eth;
	struct neigh_parms *devp;
	struct vfsmount *mnt;
};

} // namespace

TEST_F(neigh_sysctl_test, the_files_of_a_device_and_of_the_default)
{
	auto dev_files = list("eth0");
	auto dflt_files = list("default");
	auto real = [](const std::vector<std::string> &v) {
		size_t n = 0;
		for (auto &f : v)
			n += f != "." && f != "..";
		return n;
	};
	EXPECT_EQ(real(dev_files), 17u);
	EXPECT_EQ(real(dflt_files), 21u);

	struct row {
		const char *file;
		const char *value;
	} defaults[] = {
		{"mcast_solicit", "3"}, {"ucast_solicit", "3"}, {"app_solicit", "0"}, {"mcast_resolicit", "0"},
		{"retrans_time", "100"}, {"retrans_time_ms", "1000"}, {"base_reachable_time", "30"},
		{"base_reachable_time_ms", "30000"}, {"delay_first_probe_time", "5"}, {"interval_probe_time_ms", "5000"},
		{"gc_stale_time", "60"}, {"unres_qlen_bytes", "180224"}, {"unres_qlen", "91"}, {"proxy_qlen", "64"},
		{"anycast_delay", "100"}, {"proxy_delay", "80"}, {"locktime", "100"}, {"gc_interval", "30"},
		{"gc_thresh1", "128"}, {"gc_thresh2", "512"}, {"gc_thresh3", "1024"},
	};
	for (const auto &r : defaults)
		EXPECT_EQ(read(std::string("default/") + r.file), std::string(r.value) + "\n") << r.file;
}

TEST_F(neigh_sysctl_test, handlers_bounds_and_units)
{
	EXPECT_EQ(write("default/unres_qlen", "10"), 2);
	EXPECT_EQ(tbl->parms.values[NEIGH_VAR_UNRES_QLEN_BYTES], 19620);
	EXPECT_EQ(read("default/unres_qlen"), "10\n");
	EXPECT_EQ(write("default/unres_qlen_bytes", "1000"), 4);
	EXPECT_EQ(read("default/unres_qlen"), "0\n");
	EXPECT_EQ(write("default/unres_qlen", "1094539"), -EINVAL);
	EXPECT_EQ(write("default/unres_qlen", "1094538"), 7);

	EXPECT_EQ(write("eth0/interval_probe_time_ms", "0"), -EINVAL);
	EXPECT_EQ(write("eth0/interval_probe_time_ms", "1"), 1);
	EXPECT_EQ(devp->values[NEIGH_VAR_INTERVAL_PROBE_TIME_MS], 1) << "rounded up to one jiffy";
	for (const char *f : {"default/mcast_solicit", "default/proxy_qlen", "default/gc_thresh1"})
		EXPECT_EQ(write(f, "-1"), -EINVAL) << f;

	EXPECT_EQ(write("eth0/base_reachable_time", "10"), 2);
	EXPECT_GE(devp->reachable_time, 500);
	EXPECT_LT(devp->reachable_time, 1500);
	EXPECT_EQ(write("eth0/base_reachable_time_ms", "0"), 1);
	EXPECT_EQ(devp->reachable_time, 0);

	struct notifier_block nb = {.notifier_call = netevent_seen};
	netevents.clear();
	register_netevent_notifier(&nb);
	EXPECT_EQ(write("eth0/delay_first_probe_time", "3"), 1);
	unregister_netevent_notifier(&nb);
	EXPECT_EQ(netevents.size(), 1u);
	EXPECT_EQ(event_parms, devp);
	EXPECT_EQ(devp->values[NEIGH_VAR_DELAY_FIRST_PROBE_TIME], 300);
}

TEST_F(neigh_sysctl_test, defaults_reach_only_device_sets_never_written)
{
	struct neigh_eth *other = neigh_eth_create("eth1", 2);
	struct neigh_parms *otherp = neigh_parms_alloc(other->dev, tbl);
	ASSERT_EQ(write("eth0/ucast_solicit", "7"), 1);
	EXPECT_EQ(write("default/ucast_solicit", "5"), 1);
	EXPECT_EQ(devp->values[NEIGH_VAR_UCAST_SOLICIT], 7) << "its own value stays";
	EXPECT_EQ(otherp->values[NEIGH_VAR_UCAST_SOLICIT], 5);
	EXPECT_EQ(write("default/ucast_solicit", "4"), 1);
	EXPECT_EQ(devp->values[NEIGH_VAR_UCAST_SOLICIT], 7);
	EXPECT_EQ(otherp->values[NEIGH_VAR_UCAST_SOLICIT], 4);
	neigh_parms_release(tbl, otherp);
	rcu_test_end_grace_period();
	neigh_eth_destroy(other);
}

namespace {
// A listing file's walk, driven as the sequential-file layer drives it:
// from position pos, every element's name until the end.
std::vector<std::string> walk_from(struct neigh_table *tbl, loff_t pos, unsigned int flags)
{
	struct neigh_iter_state state = {};
	state.net = &init_net;
	struct seq_file seq = {};
	seq.private_ = &state;
	std::vector<std::string> shown;
	void *v = neigh_seq_start(&seq, &pos, tbl, flags);
	while (v) {
		if (v == SEQ_START_TOKEN)
			shown.push_back("header");
		else if (state.flags & NEIGH_SEQ_IS_PNEIGH)
			shown.push_back("proxy " + std::to_string(((struct pneigh_node *)v)->key[0]));
		else
			shown.push_back("entry " + std::to_string(((struct neighbour *)v)->key[0]));
		v = neigh_seq_next(&seq, v, &pos);
	}
	neigh_seq_stop(&seq, v);
	return shown;
}
} // namespace

TEST_F(neigh_sysctl_test, a_listing_of_two_proxy_entries_read_whole_or_resumed)
{
	u32 k1 = 0x0a000001, k2 = 0x0a000002;
	rtnl_lock();
	pneigh_lookup(tbl, &init_net, &k1, eth->dev, 1);
	pneigh_lookup(tbl, &init_net, &k2, nullptr, 1);
	rtnl_unlock();
	auto whole = walk_from(tbl, 0, 0);
	ASSERT_EQ(whole.size(), 3u);
	EXPECT_EQ(whole[0], "header");
	for (loff_t pos = 1; pos <= 3; pos++)
		EXPECT_EQ(walk_from(tbl, pos, 0), std::vector<std::string>(whole.begin() + pos, whole.end())) << pos;
	EXPECT_EQ(walk_from(tbl, 0, NEIGH_SEQ_NEIGH_ONLY), std::vector<std::string>{"header"});

	// Entries come first; with flag 0x4 those with no state beyond noarp are left out.
	u32 k3 = 0x0a000003;
	struct neighbour *n = __neigh_create(tbl, &k3, eth->dev, true);
	auto with_entry = walk_from(tbl, 0, 0);
	EXPECT_EQ(with_entry.size(), 4u);
	EXPECT_EQ(with_entry[1].substr(0, 5), "entry");
	EXPECT_EQ(walk_from(tbl, 0, NEIGH_SEQ_SKIP_NOARP).size(), 3u);
	neigh_release(n);
}
