// The device files of /proc/net: their headers and line formats, the
// namespace each reader sees, and the handler walk that skips but counts
// other namespaces' handlers.
#include <regex>
#include <string>

#include "ktest.h"
#include "fs/proc/proc_env.h"
#include "support/ktask.h"
#include <zelvo/fs.h>
#include <arch/uaccess.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <net/net_namespace.h>
#include <zelvo/sprintf.h>

namespace {

void plain_setup(struct net_device *dev)
{
	dev->addr_len = 6;
	dev->type = 1;
}

const char dev_header[] = "Inter-|   Receive                                                |  Transmit\n"
			  " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
			  "drop fifo colls carrier compressed\n";

int sink(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	kfree_skb(skb);
	return 0;
}

class net_procfs : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		proc_test_boot();
		ktest_netdev_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(dev_proc_init(), 0);
		}
	}
	void SetUp() override
	{
		host_user_reset();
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
	static struct net_device *registered(struct net_namespace *net, const char *name)
	{
		struct net_device *dev = alloc_netdev(0, name, NAME_USER, plain_setup);
		EXPECT_NE(dev, nullptr);
		dev->nd_net = net;
		EXPECT_EQ(register_netdev(dev), 0);
		return dev;
	}
	static void gone(struct net_device *dev)
	{
		unregister_netdev(dev);
		free_netdev(dev);
	}
	// /proc/net is the reading task's: read from a task that has a pid.
	std::string read(const char *name)
	{
		std::string text, path = std::string("net/") + name;
		struct task_struct *t = ktest_task_create("reader", [&] {
			struct file *f = proc_test_open(mnt, path.c_str(), O_RDONLY);
			if (IS_ERR(f)) {
				text = "ERR " + std::to_string(PTR_ERR(f));
				return;
			}
			loff_t pos = 0;
			ssize_t n;
			// Sequence files are read into the user range, 100 bytes a read to cross records.
			while ((n = vfs_read(f, (char __user *)HOST_USER_START, 100, &pos)) > 0) {
				allow_user_access();
				text.append((const char *)HOST_USER_START, (size_t)n);
				prevent_user_access();
			}
			if (n < 0)
				text += "ERR " + std::to_string(n);
			proc_test_close(f);
		});
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		return text;
	}
	struct vfsmount *mnt = nullptr;
};

} // namespace

TEST_F(net_procfs, dev_lists_the_readers_namespace_one_line_each)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	enter(other);
	std::string text = read("dev");
	ASSERT_EQ(text.substr(0, sizeof(dev_header) - 1), dev_header);
	EXPECT_EQ(text.substr(sizeof(dev_header) - 1),
		  "    lo:       0       0    0    0    0     0          0         0        0       0    0    0    0"
		  "     0       0          0\n");

	// A long name widens its own line; counters are summed as the columns say.
	struct net_device *dev = registered(other, "longname9");
	dev->legacy_stats.rx_dropped = 2;
	dev->legacy_stats.rx_missed_errors = 3;
	dev->legacy_stats.tx_carrier_errors = 1;
	dev->legacy_stats.tx_window_errors = 4;
	text = read("dev");
	EXPECT_NE(text.find("\nlongname9:       0       0    0    5    0     0          0         0        0       0    0"
			    "    0    0     0       5          0\n"),
		  std::string::npos)
		<< text;
	enter(&init_net);
	EXPECT_EQ(read("dev").find("longname9"), std::string::npos);
	gone(dev);
	net_release(other);
}

TEST_F(net_procfs, softnet_stat_is_one_line_of_fifteen_words)
{
	std::string text = read("softnet_stat");
	EXPECT_TRUE(std::regex_match(text, std::regex("([0-9a-f]{8} ){14}[0-9a-f]{8}\n"))) << text;
}

TEST_F(net_procfs, ptype_shows_taps_and_protocols_of_the_readers_namespace)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	struct net_device *far = registered(other, "far0");
	struct packet_type all = {}, ip = {}, foreign = {}, bound = {};
	all.type = htons(PACKET_TYPE_ALL);
	all.handler = sink;
	ip.type = htons(0x0800);
	ip.handler = sink;
	// Handlers of the other namespace: a tap on its device, one bound to it.
	foreign.type = htons(PACKET_TYPE_ALL);
	foreign.handler = sink;
	foreign.dev = far;
	bound.type = htons(0x86dd);
	bound.handler = sink;
	bound.owner_net = other;
	for (auto *pt : { &all, &ip, &foreign, &bound })
		dev_add_pack(pt);

	std::string text = read("ptype");
	EXPECT_EQ(text.rfind("Type Device      Function\n", 0), 0u) << text;
	// (Function names need a symbol table the host build lacks.)
	EXPECT_NE(text.find("\nALL           "), std::string::npos) << text;
	EXPECT_NE(text.find("\n0800          "), std::string::npos) << text;
	EXPECT_EQ(text.find("far0"), std::string::npos) << text;
	EXPECT_EQ(text.find("86dd"), std::string::npos) << text;
	enter(other);
	text = read("ptype");
	EXPECT_EQ(text.find("\nALL  far0     "), 25u) << "device taps come first: " << text;
	EXPECT_NE(text.find("\n86dd          "), std::string::npos) << text;

	for (auto *pt : { &all, &ip, &foreign, &bound })
		dev_remove_pack(pt);
	enter(&init_net);
	gone(far);
	net_release(other);
}

TEST_F(net_procfs, dev_mcast_prints_each_entry_and_nothing_for_an_empty_list)
{
	struct net_device *quiet = registered(&init_net, "quiet0");
	struct net_device *dev = registered(&init_net, "mc0");
	const u8 group[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb };
	ASSERT_EQ(dev_mc_add(dev, group), 0);
	std::string text = read("dev_mcast");
	char line[80];
	snprintf(line, sizeof(line), "%-4d mc0             1     0     01005e0000fb\n", dev->ifindex);
	EXPECT_NE(text.find(line), std::string::npos) << text;
	EXPECT_EQ(text.find("quiet0"), std::string::npos) << text;
	gone(dev);
	gone(quiet);
}
