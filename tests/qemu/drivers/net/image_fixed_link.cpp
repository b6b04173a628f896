// Test image: a fixed link on the running system. The board tree's
// "zelvo,test-fixed-link" node (added by the test) describes a 1000/full
// fixed link; it is registered on the fixed bus, connected to tp0 with a
// handler that prints the link, and started: the state machine polls it on
// the system's workqueue and reports it up; forced down through its
// carrier, the next poll reports it down. /bin/fixed_link_probe then reads
// the PHY's identifier and the bus's read count from sysfs.
#include <zelvo/delay.h>
#include <zelvo/init.h>
#include <zelvo/netdevice.h>
#include <zelvo/of.h>
#include <zelvo/of_mdio.h>
#include <zelvo/phy.h>
#include <zelvo/phy_fixed.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include "image_thread.h"
#include "image_user_prog.h"
#include "tp_pair.h"

IMAGE_USER_PROG_EXTERN(fixed_link_probe);

static int link_changes;

static void fixed_link_adjust(struct net_device *dev)
{
	link_changes++;
	phy_print_status(dev->phydev);
}

// Waits up to three polls of the state machine for the link to be up or down.
static bool wait_link(struct phy_device *phydev, bool up)
{
	for (int i = 0; i < 30; i++) {
		if (!!phydev->link == up && netif_carrier_ok(phydev->attached_dev) == up)
			return true;
		msleep(100);
	}
	return false;
}

static bool fixed_link_user(void)
{
	static const char *const argv[] = {"/bin/fixed_link_probe", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"fixed_link_probe", IMAGE_USER_PROG_BYTES(fixed_link_probe), argv,
						    envp};
	pid_t pid;
	int status = -1;
	int err = image_user_prog_run(&prog, &pid, &status);

	pr_info("test fixed_link: fixed_link_probe %d, status %d\n", err, status);
	return !err && status == 0;
}

static int fixed_link_run(void)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "zelvo,test-fixed-link");
	struct phy_device *phydev = nullptr;
	struct net_device *tp0;
	bool ok = false;
	int err;

	if (!np || tp_pair_create(1) || !(tp0 = tp_device(0))) {
		pr_info("test fixed_link: no node or no tp0\n");
		goto out;
	}
	pr_info("test fixed_link: fixed link %d\n", of_phy_is_fixed_link(np));
	err = of_phy_register_fixed_link(np);
	pr_info("test fixed_link: register %d\n", err);
	if (err)
		goto out;
	phydev = of_phy_connect(tp0, np, fixed_link_adjust, 0, PHY_INTERFACE_MODE_GMII);
	pr_info("test fixed_link: connect %s, %s\n", phydev ? "ok" : "failed",
		phydev ? phydev_name(phydev) : "-");
	if (!phydev)
		goto out_deregister;

	phy_start(phydev);
	ok = wait_link(phydev, true);
	pr_info("test fixed_link: up %d, speed %d, duplex %d\n", ok, phydev->speed, phydev->duplex);
	ok = !fixed_phy_change_carrier(tp0, false) && wait_link(phydev, false) && ok;
	pr_info("test fixed_link: down %d, changes %d\n", !phydev->link, link_changes);
	ok = fixed_link_user() && ok;

	rtnl_lock();
	phy_stop(phydev);
	rtnl_unlock();
	phy_disconnect(phydev);
out_deregister:
	of_phy_deregister_fixed_link(np);
out:
	of_node_put(np);
	ok = ok && link_changes == 2;
	pr_info("test fixed_link: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int fixed_link_tests(void)
{
	image_run_in_thread("fixed-link-test", fixed_link_run);
	return 0;
}
late_initcall(fixed_link_tests);
