// Test image: a device moved into a network namespace and back. "mv0" is
// registered in the boot namespace and moved into a new one; when the new
// namespace's last reference goes, its teardown sends mv0 home under its
// name while the namespace's own lo goes with it.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/delay.h>
#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/user_namespace.h>
#include <net/net_namespace.h>
#include "image_thread.h"

static int netns_move_run(void)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	struct net_device *dev = alloc_netdev(0, "mv0", NAME_USER, ether_setup);
	bool ok = false;

	if (IS_ERR(other) || !dev || register_netdev(dev)) {
		pr_info("netns-move: FAILED to set up\n");
		return 0;
	}
	rtnl_lock();
	int err = __dev_change_net_namespace(dev, other, nullptr, 0);
	bool there = dev_net(dev) == other && __dev_get_by_name(other, "mv0") == dev &&
		     !__dev_get_by_name(&init_net, "mv0");
	rtnl_unlock();
	pr_info("netns-move: into the namespace %d, found there %s\n", err, there ? "yes" : "no");

	// The teardown runs on the namespaces' workqueue.
	net_release(other);
	for (int i = 0; i < 100 && dev_net(dev) != &init_net; i++)
		msleep(20);
	rtnl_lock();
	bool home = dev_net(dev) == &init_net && __dev_get_by_name(&init_net, "mv0") == dev;
	rtnl_unlock();
	pr_info("netns-move: back in the boot namespace as %s: %s\n", dev->name, home ? "yes" : "no");
	ok = !err && there && home;
	unregister_netdev(dev);
	free_netdev(dev);
	pr_info("netns-move: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int netns_move_tests(void)
{
	image_run_in_thread("netns-move", netns_move_run);
	return 0;
}
late_initcall(netns_move_tests);
