// Test image: a link manager on the running system. The board tree's
// "zelvo,test-phylink" node (added by the test) describes a fixed 1000/full
// link; a plain-device instance over it is started, its resolve work brings
// the link up to the MAC on the system's workqueue, and stop takes it down.
// A second instance, in PHY mode, connects the emulated PHY of a fixed
// 1000/full link and hears the link from the PHY's state machine.
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/of.h>
#include <zelvo/phy.h>
#include <zelvo/phy_fixed.h>
#include <zelvo/phylink.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include "image_thread.h"

// Runs two link manager instances one after the other against the same table of MAC callbacks. The
// callbacks do no hardware work: they count and print, and the run functions poll those counters
// between start and stop to learn what happened. Because the table is shared, the up callback
// tells the instances apart by the address of their config, while downs go into one counter. The
// first instance is destroyed before the second is created, and the verdict needs both to succeed.
static struct phylink *phylink_image_pl;
static int phylink_image_ups, phylink_image_downs;
static bool phylink_image_on_work;
static struct phylink_mac_desc phylink_image_phy_config;
static int phylink_image_phy_ups;

static void phylink_image_configure(struct phylink_mac_desc *, unsigned int, const struct phylink_state *) {}

static void phylink_image_down(struct phylink_mac_desc *, unsigned int, enum phy_interface_t)
{
	phylink_image_downs++;
}

static void phylink_image_up(struct phylink_mac_desc *config, struct phy_device *phy, unsigned int mode,
			     enum phy_interface_t interface, int speed, int duplex, bool tx, bool rx)
{
	// The PHY-mode instance is known by its config's address, so its link-up leaves the first
	// instance's counter and work flag untouched.
	if (config == &phylink_image_phy_config) {
		phylink_image_phy_ups++;
		pr_info("test phylink: phy mac_up mode %u %s %d/%d with %s\n", mode, phy_modes(interface), speed,
			duplex, phy ? phydev_name(phy) : "no PHY");
		return;
	}
	phylink_image_ups++;
	// True only when this call runs inside the instance's own resolve work. The pointer compared
	// here is set by phylink_create, which returns before the instance is started.
	phylink_image_on_work = current_work() == &phylink_image_pl->resolve_work;
	pr_info("test phylink: mac_up mode %u %s %d/%d pause %d/%d, %s\n", mode, phy_modes(interface), speed, duplex,
		tx, rx, phylink_image_on_work ? "on the resolve work" : "elsewhere");
}

static const struct phylink_mac_table phylink_image_mac = {
	.mac_configure = phylink_image_configure,
	.mac_down = phylink_image_down,
	.mac_up = phylink_image_up,
};

static bool phylink_image_run_phy(void);

static int phylink_image_run(void)
{
	static struct phylink_mac_desc config;
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "zelvo,test-phylink");
	struct platform_device *pdev = platform_device_register_simple("phylink-test", -1, nullptr, 0);
	bool ok = false;

	if (!np || IS_ERR_OR_NULL(pdev)) {
		pr_info("test phylink: no node or no device\n");
		goto out;
	}
	config.dev = &pdev->dev;
	config.type = PHYLINK_DEV;
	__set_bit(PHY_INTERFACE_MODE_RGMII, config.iface_set);
	config.mac_caps = CAP_SYM_PAUSE | CAP_ASYM_PAUSE | CAP_10HD | CAP_10FD | CAP_100HD | CAP_100FD | CAP_1000FD;
	phylink_image_pl = phylink_create(&config, of_fwnode_handle(np), PHY_INTERFACE_MODE_RGMII, &phylink_image_mac);
	pr_info("test phylink: create %ld\n", IS_ERR(phylink_image_pl) ? PTR_ERR(phylink_image_pl) : 0L);
	if (IS_ERR(phylink_image_pl))
		goto out;

	rtnl_lock();
	phylink_start(phylink_image_pl);
	rtnl_unlock();
	// Waits up to 30 sleeps of 100 ms, about three seconds, with the RTNL lock released, and ends
	// early at the first link-up.
	for (int i = 0; i < 30 && !phylink_image_ups; i++)
		msleep(100);
	pr_info("test phylink: up %d\n", phylink_image_ups);

	rtnl_lock();
	phylink_stop(phylink_image_pl);
	rtnl_unlock();
	pr_info("test phylink: down %d\n", phylink_image_downs);
	phylink_destroy(phylink_image_pl);
	// Judged before the second instance runs, since stopping that one can reach the same down
	// callback and raise the shared count.
	ok = phylink_image_ups == 1 && phylink_image_downs == 1 && phylink_image_on_work;
	// The call stands left of the && so that the PHY-mode part runs even when the first part
	// failed.
	ok = phylink_image_run_phy() && ok;
out:
	of_node_put(np);
	pr_info("test phylink: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

// A PHY-mode instance over the fixed bus's emulated PHY: true when the
// PHY's link report reached the MAC once.
static bool phylink_image_run_phy(void)
{
	// In order: link up, speed 1000, full duplex, and both pause flags off.
	const struct fixed_phy_status status = {1, 1000, DUPLEX_FULL, 0, 0};
	struct platform_device *pdev = platform_device_register_simple("phylink-phy-test", -1, nullptr, 0);
	struct phylink_mac_desc *config = &phylink_image_phy_config;
	struct phy_device *phy;
	struct phylink *pl;
	int ret;

	if (IS_ERR_OR_NULL(pdev))
		return false;
	phy = fixed_phy_register(PHY_POLL, &status, nullptr);
	if (IS_ERR(phy)) {
		pr_info("test phylink: fixed PHY %ld\n", PTR_ERR(phy));
		return false;
	}
	config->dev = &pdev->dev;
	config->type = PHYLINK_DEV;
	__set_bit(PHY_INTERFACE_MODE_RGMII, config->iface_set);
	config->mac_caps = CAP_SYM_PAUSE | CAP_ASYM_PAUSE | CAP_10HD | CAP_10FD | CAP_100HD | CAP_100FD | CAP_1000FD;
	// No firmware node is passed here; the PHY is handed over directly by phylink_connect_phy
	// below.
	pl = phylink_create(config, nullptr, PHY_INTERFACE_MODE_RGMII, &phylink_image_mac);
	if (IS_ERR(pl)) {
		pr_info("test phylink: phy-mode create %ld\n", PTR_ERR(pl));
		fixed_phy_unregister(phy);
		phy_device_free(phy);
		return false;
	}
	rtnl_lock();
	ret = phylink_connect_phy(pl, phy);
	pr_info("test phylink: connect %d\n", ret);
	if (!ret)
		phylink_start(pl);
	rtnl_unlock();
	// A failed connect skips the wait; otherwise it lasts up to about five seconds, as the report
	// has to come through the polled PHY first.
	for (int i = 0; !ret && i < 50 && !phylink_image_phy_ups; i++)
		msleep(100);
	pr_info("test phylink: phy up %d\n", phylink_image_phy_ups);
	rtnl_lock();
	if (!ret)
		phylink_stop(pl);
	phylink_disconnect_phy(pl);
	rtnl_unlock();
	phylink_destroy(pl);
	// The PHY goes last: the manager has to be stopped, disconnected from it and destroyed before
	// it is unregistered and freed.
	fixed_phy_unregister(phy);
	phy_device_free(phy);
	return !ret && phylink_image_phy_ups == 1;
}

static int phylink_image_tests(void)
{
	// The two waits can sleep for about eight seconds together, so the run needs a context that
	// may sleep.
	image_run_in_thread("phylink-test", phylink_image_run);
	return 0;
}
late_initcall(phylink_image_tests);
