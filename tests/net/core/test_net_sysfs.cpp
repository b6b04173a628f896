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
