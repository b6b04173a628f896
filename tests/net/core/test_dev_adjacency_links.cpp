// The directory links that show stacking, on devices given sysfs entries:
// made and removed with the links, and following a rename of the lower
// device on its neighbour's side only.
#include "stack_env.h"
#include "support/kfs.h"
#include "support/ksysfs.h"
#include <zelvo/sched.h>
#include <zelvo/user_namespace.h>

namespace {

class adjacency_links_test : public stack_test {
protected:
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_netdev_boot();
	}
	void SetUp() override
	{
		stack_test::SetUp();
		eth0 = add("eth0");
		br0 = add("br0");
		for (auto *d : {eth0, br0})
			ASSERT_EQ(kobject_add(&d->dev.kobj, nullptr, "%s", d->name), 0);
		rtnl_lock();
	}
	void TearDown() override
	{
		rtnl_unlock();
		for (auto *d : {eth0, br0})
			kobject_del(&d->dev.kobj);
		stack_test::TearDown();
	}
	static bool is_link(const std::string &path)
	{
		struct kernfs_node *parent = ksysfs_node(path.substr(0, path.rfind('/')).c_str());
		if (!parent)
			return false;
		struct kernfs_node *kn = kernfs_find_and_get_ns(parent, path.substr(path.rfind('/') + 1).c_str(), nullptr);
		bool link = kn && kernfs_type(kn) == KERNFS_NODE_LINK;
		if (kn)
			kernfs_put(kn);
		return link;
	}
	struct net_device *eth0, *br0;
};

} // namespace

TEST_F(adjacency_links_test, a_master_link_shows_on_both_sides_and_goes_with_it)
{
	ASSERT_EQ(netdev_master_upper_dev_link(eth0, br0, nullptr, nullptr, nullptr), 0);
	EXPECT_TRUE(is_link("eth0/upper_br0"));
	EXPECT_TRUE(is_link("eth0/master"));
	EXPECT_TRUE(is_link("br0/lower_eth0"));
	EXPECT_FALSE(is_link("br0/master"));

	netdev_upper_dev_unlink(eth0, br0);
	EXPECT_FALSE(is_link("eth0/upper_br0"));
	EXPECT_FALSE(is_link("eth0/master"));
	EXPECT_FALSE(is_link("br0/lower_eth0"));
}

TEST_F(adjacency_links_test, a_rename_renames_the_neighbours_link_not_the_devices_own)
{
	ASSERT_EQ(netdev_upper_dev_link(eth0, br0, nullptr), 0);
	// The rename's step for the stacking links (the entries here are bare objects, not class devices
	// that the device model could rename).
	strscpy(eth0->name, "wan0", sizeof(eth0->name));
	adjacency_rename_links(eth0, "eth0");
	EXPECT_TRUE(is_link("br0/lower_wan0"));
	EXPECT_FALSE(is_link("br0/lower_eth0"));
	EXPECT_TRUE(is_link("eth0/upper_br0")) << "its own entry keeps its name until sysfs renames it";
	netdev_upper_dev_unlink(eth0, br0);
	EXPECT_FALSE(is_link("br0/lower_wan0"));
}

TEST_F(adjacency_links_test, devices_of_different_namespaces_link_without_directory_links)
{
	// The second namespace lives until the program ends. Its set-up registers
	// its loopback device, which takes RTNL.
	rtnl_unlock();
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	struct net_device *far = alloc_netdev(0, "far0", NAME_USER, stack_setup);
	ASSERT_NE(far, nullptr);
	far->nd_net = other;
	ASSERT_EQ(register_netdev(far), 0);
	rtnl_lock();
	ASSERT_EQ(kobject_add(&far->dev.kobj, nullptr, "%s", far->name), 0);

	ASSERT_EQ(netdev_master_upper_dev_link(eth0, far, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(netdev_master_upper_dev_get(eth0), far) << "the records are made";
	EXPECT_FALSE(is_link("eth0/upper_far0"));
	EXPECT_FALSE(is_link("eth0/master"));
	EXPECT_FALSE(is_link("far0/lower_eth0"));
	netdev_upper_dev_unlink(eth0, far);

	kobject_del(&far->dev.kobj);
	rtnl_unlock();
	unregister_netdev(far);
	free_netdev(far);
	rtnl_lock();
}
