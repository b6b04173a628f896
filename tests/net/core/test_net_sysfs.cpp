// /sys/class/net as each network namespace mounts it: a registered device
// appears under its name with its uevent variables, two namespaces keep a
// device of one name each, renames and removals stay in their namespace,
// and a mount holds its namespace's record only while it lives.
#include <algorithm>
#include <string>
#include <vector>

#include "ktest.h"
#include "fs/proc/proc_env.h"
#include "support/kcred.h"
#include <zelvo/netdevice.h>
#include <zelvo/device.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <net/net_namespace.h>

namespace {

void plain_setup(struct net_device *dev)
{
	dev->addr_len = 6;
	dev->type = 1;
}

class net_sysfs : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool done;
		if (done)
			return;
		done = true;
		proc_test_boot();
		device_model_init();
		ktest_netdev_boot();
	}
	void TearDown() override
	{
		enter(&init_net);
		ktest_vfs_settle();
	}
	// The current task moves into net.
	static void enter(struct net_namespace *net)
	{
		struct nsproxy *n = nsproxy_create(0, current, &init_user_ns, current->fs);
		ASSERT_FALSE(IS_ERR(n));
		net_release(n->net_ns);
		n->net_ns = get_net(net);
		task_switch_nsproxy(current, n);
	}
	// Sysfs as the current task mounts it, or an error pointer.
	static struct vfsmount *mount_sysfs()
	{
		struct file_system_type *type = get_fs_type("sysfs");
		struct fs_context *fc = fs_context_for_mount(type, 0);
		put_filesystem(type);
		if (IS_ERR(fc))
			return (struct vfsmount *)fc;
		struct vfsmount *mnt = fc_mount(fc);
		put_fs_context(fc);
		return mnt;
	}
	static struct net_device *registered(struct net_namespace *net, const char *name, int ifindex = 0)
	{
		struct net_device *dev = alloc_netdev(0, name, NAME_USER, plain_setup);
		EXPECT_NE(dev, nullptr);
		dev->nd_net = net;
		dev->ifindex = ifindex;
		EXPECT_EQ(register_netdev(dev), 0);
		return dev;
	}
	static void gone(struct net_device *dev)
	{
		unregister_netdev(dev);
		free_netdev(dev);
	}
	static std::vector<std::string> listing(struct vfsmount *mnt, const char *dir)
	{
		auto names = proc_test_list(mnt, dir);
		names.erase(std::remove_if(names.begin(), names.end(),
					   [](const std::string &n) { return n == "." || n == ".."; }),
			    names.end());
		std::sort(names.begin(), names.end());
		return names;
	}
};

} // namespace

TEST_F(net_sysfs, each_namespace_sees_its_own_device_of_one_name)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	struct net_device *here = registered(&init_net, "eth0");
	struct net_device *there = registered(other, "eth0", 7);
	struct net_device *only_there = registered(other, "wlan0");

	struct vfsmount *boot_mnt = mount_sysfs();
	ASSERT_FALSE(IS_ERR(boot_mnt));
	enter(other);
	struct vfsmount *other_mnt = mount_sysfs();
	ASSERT_FALSE(IS_ERR(other_mnt));
	EXPECT_NE(boot_mnt->mnt_sb, other_mnt->mnt_sb) << "one instance per namespace";

	EXPECT_EQ(listing(boot_mnt, "class/net"), (std::vector<std::string>{"eth0", "lo"}));
	EXPECT_EQ(listing(other_mnt, "class/net"), (std::vector<std::string>{"eth0", "lo", "wlan0"}));
	EXPECT_EQ(listing(other_mnt, "devices/virtual/net"), (std::vector<std::string>{"eth0", "lo", "wlan0"}));
	std::string boot_event = proc_test_read(boot_mnt, "class/net/eth0/uevent");
	std::string other_event = proc_test_read(other_mnt, "class/net/eth0/uevent");
	EXPECT_NE(boot_event.find("INTERFACE=eth0\nIFINDEX=" + std::to_string(here->ifindex) + "\n"),
		  std::string::npos)
		<< boot_event;
	EXPECT_NE(other_event.find("INTERFACE=eth0\nIFINDEX=7\n"), std::string::npos) << other_event;
	EXPECT_NE(here->ifindex, 7);

	// A rename and a removal change only the namespace they happen in.
	rtnl_lock();
	EXPECT_EQ(dev_change_name(there, "wan0"), 0);
	rtnl_unlock();
	EXPECT_EQ(listing(other_mnt, "class/net"), (std::vector<std::string>{"lo", "wan0", "wlan0"}));
	EXPECT_EQ(listing(boot_mnt, "class/net"), (std::vector<std::string>{"eth0", "lo"}));
	EXPECT_NE(proc_test_read(other_mnt, "class/net/wan0/uevent").find("INTERFACE=wan0\n"), std::string::npos);
	gone(here);
	EXPECT_EQ(listing(boot_mnt, "class/net"), std::vector<std::string>{"lo"});
	EXPECT_EQ(listing(other_mnt, "class/net"), (std::vector<std::string>{"lo", "wan0", "wlan0"}));
	// The boot namespace may take the name again.
	here = registered(&init_net, "wan0");
	EXPECT_EQ(listing(boot_mnt, "class/net"), (std::vector<std::string>{"lo", "wan0"}));

	gone(here);
	gone(there);
	gone(only_there);
	EXPECT_EQ(listing(other_mnt, "class/net"), std::vector<std::string>{"lo"});
	proc_test_umount(other_mnt);
	proc_test_umount(boot_mnt);
	enter(&init_net);
	net_release(other);
}

TEST_F(net_sysfs, a_mount_holds_its_namespace_record_while_it_lives)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	enter(other);
	unsigned int before = refcount_read(&other->passive_refs);
	struct vfsmount *first = mount_sysfs();
	ASSERT_FALSE(IS_ERR(first));
	struct vfsmount *second = mount_sysfs();
	ASSERT_FALSE(IS_ERR(second));
	EXPECT_EQ(first->mnt_sb, second->mnt_sb) << "the namespace's instance is shared";
	EXPECT_EQ(refcount_read(&other->passive_refs), before + 1) << "the second mount's tag was dropped";
	proc_test_umount(second);
	proc_test_umount(first);
	EXPECT_EQ(refcount_read(&other->passive_refs), before);
	enter(&init_net);
	net_release(other);
}

TEST_F(net_sysfs, mounting_needs_administration_of_the_namespace)
{
	{
		as_user guest(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(mount_sysfs(), ERR_PTR(-EPERM));
	}
	struct vfsmount *mnt = mount_sysfs();
	ASSERT_FALSE(IS_ERR(mnt));
	proc_test_umount(mnt);
}

namespace {

int fake_change_carrier(struct net_device *dev, bool on)
{
	if (on)
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
	return 0;
}

const struct net_device_ops carrier_ops = { .ndo_change_carrier = fake_change_carrier };

// A registered device's files read and written through the boot namespace's sysfs mount.
class net_sysfs_files : public net_sysfs {
protected:
	void SetUp() override
	{
		mnt = mount_sysfs();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		proc_test_umount(mnt);
		net_sysfs::TearDown();
	}
	std::string read(const char *dev, const char *file)
	{
		return proc_test_read(mnt, (std::string("class/net/") + dev + "/" + file).c_str());
	}
	ssize_t write(const char *dev, const char *file, const std::string &text)
	{
		ssize_t n = proc_test_write(mnt, (std::string("class/net/") + dev + "/" + file).c_str(), text);
		// A restarted write leaves the restart request behind; the test is no system call.
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
		return n;
	}
	struct vfsmount *mnt = nullptr;
};

} // namespace

TEST_F(net_sysfs_files, numbers_parse_with_any_base_and_bad_text_changes_nothing)
{
	struct net_device *dev = registered(&init_net, "eth0");
	dev->mtu_max = 9000;

	EXPECT_EQ(read("eth0", "type"), "1\n");
	EXPECT_EQ(read("eth0", "ifindex"), std::to_string(dev->ifindex) + "\n");
	dev->dev_id = 0x12;
	EXPECT_EQ(read("eth0", "dev_id"), "0x12\n");
	struct { const char *text; ssize_t ret; const char *mtu; } cases[] = {
		{ "1400", 4, "1400\n" },
		{ "0x5dc", 5, "1500\n" },
		{ "1400\n", 5, "1400\n" },
		{ "abc", -EINVAL, "1400\n" },
		{ "1500\n\n", -EINVAL, "1400\n" },
		{ "01000", 5, "512\n" }, // octal
	};
	for (auto &c : cases) {
		EXPECT_EQ(write("eth0", "mtu", c.text), c.ret) << c.text;
		EXPECT_EQ(read("eth0", "mtu"), c.mtu) << c.text;
	}
	EXPECT_EQ(write("eth0", "netdev_group", "7"), 1);
	EXPECT_EQ(read("eth0", "netdev_group"), "7\n");
	dev->flags = 0x1002;
	EXPECT_EQ(read("eth0", "flags"), "0x1002\n");
	gone(dev);
}

TEST_F(net_sysfs_files, a_down_device_hides_its_link_state)
{
	struct net_device *dev = registered(&init_net, "eth0");
	dev->operstate = 6;
	for (const char *f : { "carrier", "dormant", "testing", "speed", "duplex" })
		EXPECT_EQ(read("eth0", f), "ERR -22") << f;
	EXPECT_EQ(read("eth0", "operstate"), "down\n") << "whatever the field holds";

	rtnl_lock();
	ASSERT_EQ(dev_open(dev, nullptr), 0);
	rtnl_unlock();
	EXPECT_EQ(read("eth0", "carrier"), "1\n");
	EXPECT_EQ(read("eth0", "dormant"), "0\n");
	EXPECT_EQ(read("eth0", "speed"), "ERR -22") << "no link-settings read";
	dev->operstate = 0;
	EXPECT_EQ(read("eth0", "operstate"), "unknown\n");
	dev->operstate = 7;
	EXPECT_EQ(read("eth0", "operstate"), "ERR -22");
	gone(dev);
}

TEST_F(net_sysfs_files, writes_need_the_right_the_driver_and_the_lock)
{
	struct net_device *plain = registered(&init_net, "eth0");
	plain->mtu = 1500;
	{
		as_user guest(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(write("eth0", "carrier", "1"), -EOPNOTSUPP) << "tested before the right";
		EXPECT_EQ(write("eth0", "mtu", "1400"), -EPERM);
		EXPECT_EQ(write("eth0", "ifalias", "x"), -EPERM);
	}
	// The lock held elsewhere: the write asks to be restarted and changes nothing.
	rtnl_lock();
	EXPECT_EQ(proc_test_write(mnt, "class/net/eth0/mtu", "1400"), -ERESTARTNOINTR);
	EXPECT_TRUE(test_tsk_thread_flag(current, _TIF_SIGPENDING));
	clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	EXPECT_EQ(write("eth0", "ifalias", "x"), -ERESTARTNOINTR);
	rtnl_unlock();
	EXPECT_EQ(read("eth0", "mtu"), "1500\n");

	struct net_device *dev = alloc_netdev(0, "eth1", NAME_USER, plain_setup);
	dev->device_ops = &carrier_ops;
	dev->mtu = 1500;
	ASSERT_EQ(register_netdev(dev), 0);
	EXPECT_EQ(write("eth1", "carrier", "0"), -EINVAL) << "down";
	rtnl_lock();
	ASSERT_EQ(dev_open(dev, nullptr), 0);
	rtnl_unlock();
	EXPECT_EQ(write("eth1", "carrier", "0"), 1);
	EXPECT_EQ(read("eth1", "carrier"), "0\n");
	EXPECT_EQ(read("eth1", "carrier_down_count"), "1\n");

	// The alias: one newline dropped, an empty line removes it.
	EXPECT_EQ(write("eth1", "ifalias", "word\n"), 5);
	EXPECT_EQ(read("eth1", "ifalias"), "word\n");
	EXPECT_EQ(write("eth1", "ifalias", "\n"), 1);
	EXPECT_EQ(read("eth1", "ifalias"), "");
	EXPECT_EQ(write("eth1", "ifalias", std::string(256, 'a')), -EINVAL);

	// After unregistration the files' methods still run but change nothing.
	struct attribute *mtu = nullptr;
	for (struct attribute **a = dev->dev.dev_class->dev_groups[0]->attrs; *a; a++)
		if (!strcmp((*a)->name, "mtu"))
			mtu = *a;
	ASSERT_NE(mtu, nullptr);
	struct kobject *k = &dev->dev.kobj;
	unregister_netdev(dev);
	EXPECT_EQ(k->ktype->sysfs_ops->store(k, mtu, "1400", 4), 0);
	EXPECT_EQ(dev->mtu, 1500u);
	char page[4096] = {};
	EXPECT_EQ(k->ktype->sysfs_ops->show(k, mtu, page), -EINVAL);
	free_netdev(dev);
	gone(plain);
}

TEST_F(net_sysfs_files, statistics_are_the_first_24_counters)
{
	struct net_device *dev = registered(&init_net, "eth0");
	dev->legacy_stats.tx_compressed = 3;
	auto files = listing(mnt, "class/net/eth0/statistics");
	EXPECT_EQ(files.size(), 24u);
	EXPECT_EQ(std::count(files.begin(), files.end(), "rx_otherhost_drops"), 0);
	EXPECT_EQ(read("eth0", "statistics/tx_compressed"), "3\n");
	EXPECT_EQ(read("eth0", "statistics/tx_packets"), "0\n");
	gone(dev);
}

TEST_F(net_sysfs_files, queue_directories_follow_the_queue_count)
{
	struct net_device *dev = alloc_netdev_mqs(0, "eth0", NAME_USER, plain_setup, 4, 4);
	netif_set_real_num_tx_queues(dev, 2);
	ASSERT_EQ(register_netdev(dev), 0);
	EXPECT_EQ(listing(mnt, "class/net/eth0/queues"), (std::vector<std::string>{ "tx-0", "tx-1" }))
		<< "receive queues only with a driver group";
	unsigned int refs = netdev_refcnt_read(dev);
	rtnl_lock();
	ASSERT_EQ(netif_set_real_num_tx_queues(dev, 3), 0);
	rtnl_unlock();
	EXPECT_EQ(netdev_refcnt_read(dev), (int)refs + 1) << "each queue object holds the device";
	EXPECT_EQ(read("eth0", "queues/tx-2/tx_timeout"), "0\n");
	EXPECT_EQ(read("eth0", "queues/tx-1/traffic_class"), "0\n") << "no traffic classes: all in class 0";
	rtnl_lock();
	ASSERT_EQ(netdev_set_num_tc(dev, 2), 0);
	ASSERT_EQ(netdev_set_tc_queue(dev, 1, 2, 1), 0);
	ASSERT_EQ(netdev_set_tc_queue(dev, 0, 1, 0), 0);
	rtnl_unlock();
	EXPECT_EQ(read("eth0", "queues/tx-2/traffic_class"), "1\n");

	struct { const char *file, *text; ssize_t ret; const char *after; } cases[] = {
		{ "limit_min", "max", 3, "1879048192\n" },
		{ "limit_min", "1879048193", -EINVAL, "1879048192\n" },
		{ "limit_max", "max\n", 4, "1879048192\n" },
		{ "limit", "0x10", -EINVAL, "0\n" },
		{ "limit", "1000\n", 5, "1000\n" },
		{ "hold_time", "1000", 4, "1000\n" },
		{ "inflight", "1", -EACCES, "0\n" },
	};
	for (auto &c : cases) {
		std::string f = std::string("queues/tx-0/byte_queue_limits/") + c.file;
		EXPECT_EQ(write("eth0", f.c_str(), c.text), c.ret) << c.file << " " << c.text;
		EXPECT_EQ(read("eth0", f.c_str()), c.after) << c.file;
	}

	rtnl_lock();
	ASSERT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
	rtnl_unlock();
	EXPECT_EQ(listing(mnt, "class/net/eth0/queues"), std::vector<std::string>{ "tx-0" });
	EXPECT_EQ(netdev_refcnt_read(dev), (int)refs - 1);

	// Growth while the device is going still makes the directories (with a warning).
	dev->reg_state = REG_UNREGISTERING;
	EXPECT_EQ(netdev_tx_queue_kobjects_update(dev, 1, 2), 0);
	EXPECT_EQ(listing(mnt, "class/net/eth0/queues"), (std::vector<std::string>{ "tx-0", "tx-1" }));
	EXPECT_EQ(netdev_tx_queue_kobjects_update(dev, 2, 1), 0);
	dev->reg_state = REG_REGISTERED;
	gone(dev);
}

TEST_F(net_sysfs_files, a_single_queue_has_no_traffic_class)
{
	struct net_device *dev = registered(&init_net, "eth0");
	EXPECT_EQ(read("eth0", "queues/tx-0/traffic_class"), "ERR -2");
	gone(dev);
}
