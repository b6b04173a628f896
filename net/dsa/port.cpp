// Switch ports: enabling them, their links, and turning what happens to a
// port (bridge and LAG membership, bridge attributes, addresses, VLANs, a
// new conduit) into driver calls and cross-chip events.
#include "dsa_priv.h"

#include <net/if_vlan.h>
#include <net/switchdev.h>
#include <uapi/if_bridge.h>
#include <zelvo/bitops.h>
#include <zelvo/br_private.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethertype.h>
#include <zelvo/jiffies.h>
#include <zelvo/netlink.h>
#include <zelvo/slab.h>

#include <uapi/if.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/netdevice.h>
#include <zelvo/of.h>
#include <zelvo/of_mdio.h>
#include <zelvo/of_net.h>
#include <zelvo/phy.h>
#include <zelvo/phylink.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/rtnetlink.h>

// Declared early because enabling and disabling a port set its state, while the definition sits
// with the spanning-tree code further down.
static void dsa_port_set_state_now(struct dsa_port *dp, u8 state, bool do_fast_age);

// Brings the port up under the RTNL lock, which the caller must hold; dsa_port_enable takes it by
// itself. The order is driver, forwarding state, phylink, so the link cannot be reported before
// the hardware has been enabled. If the driver refuses, neither the state nor the link is touched.
// A driver without port_enable counts as success.
int dsa_port_enable_rt(struct dsa_port *dp, struct phy_device *phy)
{
	struct dsa_switch *ds = dp->ds;

	if (ds->ops->port_enable) {
		int err = ds->ops->port_enable(ds, (int)dp->index, phy);
		if (err)
			return err;
	}
	// A port outside any bridge forwards: it is its own segment.
	if (!dp->bridge)
		dsa_port_set_state_now(dp, BR_STATE_FORWARDING, false);
	// dp->pl is null for a port that has no phylink, such as a shared port driven through
	// adjust_link, so the start is conditional.
	if (dp->pl)
		phylink_start(dp->pl);
	return 0;
}

int dsa_port_enable(struct dsa_port *dp, struct phy_device *phy)
{
	rtnl_lock();
	int err = dsa_port_enable_rt(dp, phy);
	rtnl_unlock();
	return err;
}

// Runs the steps of dsa_port_enable_rt backwards: the link stops first, then the state goes to
// disabled, and the driver is told last. A bridged port keeps its state here, because the bridge
// decides it. The caller holds the RTNL lock.
void dsa_port_disable_rt(struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;

	if (dp->pl)
		phylink_stop(dp->pl);
	if (!dp->bridge)
		dsa_port_set_state_now(dp, BR_STATE_DISABLED, false);
	if (ds->ops->port_disable)
		ds->ops->port_disable(ds, (int)dp->index);
}

void dsa_port_disable(struct dsa_port *dp)
{
	rtnl_lock();
	dsa_port_disable_rt(dp);
	rtnl_unlock();
}

// Port links. phylink drives a port's MAC through the table below, which
// maps its configuration back to the port and calls the switch driver;
// old drivers with adjust_link are driven by the PHY library directly.

static struct dsa_port *dsa_phylink_to_port(struct phylink_mac_desc *config)
{
	// The pointer phylink hands back is the pl_config embedded in the port, so the port is found
	// by its offset. This holds only for a config that lives inside a struct dsa_port.
	return container_of(config, struct dsa_port, pl_config);
}

static void dsa_port_phylink_validate(struct phylink_mac_desc *config, unsigned long *supported,
				      struct phylink_state *state)
{
	// Without MAC capabilities nothing is known to restrict.
	if (config->mac_caps)
		phylink_generic_validate(config, supported, state);
}

static struct phylink_pcs_handle *dsa_port_phylink_mac_select_pcs(struct phylink_mac_desc *config,
								  enum phy_interface_t interface)
{
	struct dsa_port *dp = dsa_phylink_to_port(config);
	struct dsa_switch *ds = dp->ds;

	// The error pointer, rather than null, tells phylink that the driver has no PCS selection at
	// all; a null result would mean that no PCS is needed.
	if (!ds->ops->phylink_mac_select_pcs)
		return (struct phylink_pcs_handle *)ERR_PTR(-EOPNOTSUPP);
	return ds->ops->phylink_mac_select_pcs(ds, (int)dp->index, interface);
}

static int dsa_port_phylink_mac_prepare(struct phylink_mac_desc *config, unsigned int mode,
					enum phy_interface_t interface)
{
	struct dsa_port *dp = dsa_phylink_to_port(config);
	struct dsa_switch *ds = dp->ds;

	// Preparing is optional, so a driver without this step reports success and phylink goes on to
	// the configuration. dsa_port_phylink_mac_finish treats its own step in the same way.
	if (!ds->ops->phylink_mac_prepare)
		return 0;
	return ds->ops->phylink_mac_prepare(ds, (int)dp->index, mode, interface);
}

static void dsa_port_phylink_mac_config(struct phylink_mac_desc *config, unsigned int mode,
					const struct phylink_state *state)
{
	struct dsa_port *dp = dsa_phylink_to_port(config);
	struct dsa_switch *ds = dp->ds;

	if (ds->ops->phylink_mac_config)
		ds->ops->phylink_mac_config(ds, (int)dp->index, mode, state);
}

static int dsa_port_phylink_mac_finish(struct phylink_mac_desc *config, unsigned int mode,
				       enum phy_interface_t interface)
{
	struct dsa_port *dp = dsa_phylink_to_port(config);
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->phylink_mac_finish)
		return 0;
	return ds->ops->phylink_mac_finish(ds, (int)dp->index, mode, interface);
}

static void dsa_port_phylink_mac_link_down(struct phylink_mac_desc *config, unsigned int mode,
					   enum phy_interface_t interface)
{
	struct dsa_port *dp = dsa_phylink_to_port(config);
	struct dsa_switch *ds = dp->ds;

	// The driver's phylink callback has priority, and once it has run adjust_link must not be
	// called as well.
	if (ds->ops->phylink_mac_link_down) {
		ds->ops->phylink_mac_link_down(ds, (int)dp->index, mode, interface);
		return;
	}
	// The fallback needs a PHY to hand to adjust_link. Phylink gives none on link down, so it is
	// taken from the user port's net device; CPU and DSA ports have no such device and are passed
	// over.
	if (ds->ops->adjust_link && dsa_port_is_user(dp) && dp->slave && dp->slave->phydev)
		ds->ops->adjust_link(ds, (int)dp->index, dp->slave->phydev);
}

static void dsa_port_phylink_mac_link_up(struct phylink_mac_desc *config, struct phy_device *phydev,
					 unsigned int mode, enum phy_interface_t interface, int speed, int duplex,
					 bool tx_pause, bool rx_pause)
{
	struct dsa_port *dp = dsa_phylink_to_port(config);
	struct dsa_switch *ds = dp->ds;

	// As on link down, the phylink callback excludes adjust_link. The fallback passes on just the
	// PHY, so speed, duplex and pause reach an old driver only through what the PHY device holds.
	if (ds->ops->phylink_mac_link_up) {
		ds->ops->phylink_mac_link_up(ds, (int)dp->index, mode, interface, phydev, speed, duplex, tx_pause,
					     rx_pause);
		return;
	}
	if (ds->ops->adjust_link && phydev)
		ds->ops->adjust_link(ds, (int)dp->index, phydev);
}

// The default table, given to phylink when the switch brings no phylink_mac_ops of its own. A
// switch with its own table bypasses the wrappers above, so a change made in them does not reach
// it.
static const struct phylink_mac_table dsa_port_phylink_mac_ops = {
	.mac_validate = dsa_port_phylink_validate,
	.mac_select_pcs = dsa_port_phylink_mac_select_pcs,
	.mac_prepare = dsa_port_phylink_mac_prepare,
	.mac_configure = dsa_port_phylink_mac_config,
	.mac_finish = dsa_port_phylink_mac_finish,
	.mac_down = dsa_port_phylink_mac_link_down,
	.mac_up = dsa_port_phylink_mac_link_up,
};

// The driver saw its MAC's link change; phylink resolves the link again.
// A port without phylink (unused, or its set-up failed) has nothing to tell.
void dsa_port_phylink_mac_change(struct dsa_switch *ds, int port, bool up)
{
	struct dsa_port *dp = dsa_to_port(ds, port);

	if (dp && dp->pl)
		phylink_mac_change(dp->pl, up);
}

// Fills pl_config with the interfaces the port can use and creates its phylink. The caller sets
// pl_config.dev and pl_config.type beforehand. dp->pl is written only on success, which lets other
// code test it to learn whether the port has a phylink.
int dsa_port_phylink_create(struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;
	phy_interface_t mode = PHY_INTERFACE_MODE_NA;
	struct phylink *pl;

	// of_get_phy_mode returns non-zero when the node has no usable mode; the mode is then reset to
	// NA, which the choice below relies on.
	if (dp->dn && of_get_phy_mode(dp->dn, &mode))
		mode = PHY_INTERFACE_MODE_NA;

	// A driver that reports its capabilities has the last word, whatever mode the node gives.
	// Without such a report the set comes from the mode alone: a node that says "sgmii" yields a
	// set with just SGMII in it.
	if (ds->ops->phylink_get_caps) {
		ds->ops->phylink_get_caps(ds, (int)dp->index, dp->pl_config.iface_set, &dp->pl_config.mac_caps);
	} else if (mode == PHY_INTERFACE_MODE_NA) {
		// Ports of unknown mode are the switch's own: internal or GMII.
		__set_bit(PHY_INTERFACE_MODE_INTERNAL, dp->pl_config.iface_set);
		__set_bit(PHY_INTERFACE_MODE_GMII, dp->pl_config.iface_set);
	} else {
		__set_bit(mode, dp->pl_config.iface_set);
	}

	// A port without a device tree node passes a null firmware node. The switch's own MAC table,
	// if it has one, replaces the default one as a whole.
	pl = phylink_create(&dp->pl_config, dp->dn ? of_fwnode_handle(dp->dn) : nullptr, mode,
			    ds->phylink_mac_ops ? ds->phylink_mac_ops : &dsa_port_phylink_mac_ops);
	if (IS_ERR(pl)) {
		pr_err("error creating PHYLINK: %ld\n", PTR_ERR(pl));
		return (int)PTR_ERR(pl);
	}
	dp->pl = pl;
	return 0;
}

// The port must have a phylink, as there is no test here. Clearing the pointer keeps later calls
// such as dsa_port_phylink_mac_change from using the freed instance.
void dsa_port_phylink_destroy(struct dsa_port *dp)
{
	phylink_destroy(dp->pl);
	dp->pl = nullptr;
}

// Switches whose CPU and link ports were long described without a link:
// they still work unmanaged.
static constexpr const char *dsa_switches_apply_workarounds[] = {
	"brcm,bcm5325",	      "brcm,bcm53115",	    "brcm,bcm53125",	  "brcm,bcm53128",
	"brcm,bcm5365",	      "brcm,bcm5389",	    "brcm,bcm5395",	  "brcm,bcm5397",
	"brcm,bcm5398",	      "brcm,bcm53010-srab", "brcm,bcm53011-srab", "brcm,bcm53012-srab",
	"brcm,bcm53018-srab", "brcm,bcm53019-srab", "brcm,bcm5301x-srab", "brcm,bcm11360-srab",
	"brcm,bcm58522-srab", "brcm,bcm58525-srab", "brcm,bcm58535-srab", "brcm,bcm58622-srab",
	"brcm,bcm58623-srab", "brcm,bcm58625-srab", "brcm,bcm88312-srab", "brcm,cygnus-srab",
	"brcm,nsp-srab",      "brcm,omega-srab",    "brcm,bcm3384-switch", "brcm,bcm6328-switch",
	"brcm,bcm6368-switch", "brcm,bcm63xx-switch", "marvell,mv88e6060", "marvell,mv88e6085",
	"marvell,mv88e6190",  "marvell,mv88e6250",
};
// Catches an entry lost or doubled while editing the list; adding a switch means raising this
// number too.
static_assert(sizeof(dsa_switches_apply_workarounds) / sizeof(dsa_switches_apply_workarounds[0]) == 34);

// Compares the switch's own node, not the port's, with the list. A switch without a device or node
// never qualifies, so its incomplete port descriptions are refused.
static bool dsa_switch_needs_link_workaround(const struct dsa_switch *ds)
{
	struct device_node *dn = ds->dev ? ds->dev->of_node : nullptr;

	if (!dn)
		return false;
	for (const char *compatible : dsa_switches_apply_workarounds)
		if (of_device_is_compatible(dn, compatible))
			return true;
	return false;
}

// Used in messages about shared ports only, so whatever is not a CPU port is named a DSA link.
static const char *dsa_port_kind_name(const struct dsa_port *dp) { return dsa_port_is_cpu(dp) ? "CPU" : "DSA"; }

// The legacy PHY path: the port's PHY is resumed or suspended and the
// driver told its state.
int dsa_port_setup_phy_of(struct dsa_port *dp, bool enable)
{
	struct dsa_switch *ds = dp->ds;
	// The look-up takes a reference on the PHY's node, which is given back as soon as the PHY
	// device has been found.
	struct device_node *phy_dn = of_parse_phandle(dp->dn, "phy-handle", 0);
	struct phy_device *phydev;
	int err = 0;

	// A port described without a PHY has nothing to resume or suspend, which counts as success.
	// Tearing down a port whose registration was skipped for lack of a link description ends here
	// too.
	if (!phy_dn)
		return 0;
	phydev = of_phy_find_device(phy_dn);
	of_node_put(phy_dn);
	// The node names a PHY whose device does not exist yet, so probing is to be tried again later.
	if (!phydev)
		return -EPROBE_DEFER;

	// When enabling, the status is read after the resume so that adjust_link sees current link
	// values. When disabling, the suspend alone is enough before the driver is told.
	if (enable) {
		err = phy_resume(phydev);
		if (!err)
			err = phy_read_status(phydev);
	} else {
		err = phy_suspend(phydev);
	}
	if (!err && ds->ops->adjust_link)
		ds->ops->adjust_link(ds, (int)dp->index, phydev);
	// Gives back the device reference taken by of_phy_find_device, on failure as well as on
	// success.
	put_device(&phydev->mdio.dev);
	return err;
}

// Legacy path for a shared port with a fixed link: a software PHY is registered from the node, its
// status is read once, and the driver gets that through adjust_link. The later deregistration is
// done by dsa_shared_port_link_unregister_of.
static int dsa_shared_port_fixed_link_register_of(struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;
	struct device_node *dn = dp->dn;
	phy_interface_t mode;
	struct phy_device *phydev;
	int err;

	err = of_phy_register_fixed_link(dn);
	if (err) {
		dev_err(ds->dev, "failed to register the fixed PHY of port %d\n", (int)dp->index);
		return err;
	}
	phydev = of_phy_find_device(dn);
	if (!phydev)
		return -ENODEV;
	if (of_get_phy_mode(dn, &mode))
		mode = PHY_INTERFACE_MODE_NA;
	// The interface mode must be in the PHY device before adjust_link runs, since the PHY is all
	// the driver is given.
	phydev->interface = mode;
	phy_read_status(phydev);
	if (ds->ops->adjust_link)
		ds->ops->adjust_link(ds, (int)dp->index, phydev);
	put_device(&phydev->mdio.dev);
	return 0;
}

static int dsa_shared_port_phylink_register(struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;
	int err;

	dp->pl_config.dev = ds->dev;
	dp->pl_config.type = PHYLINK_DEV;
	err = dsa_port_phylink_create(dp);
	if (err)
		return err;
	err = phylink_of_phy_connect(dp->pl, dp->dn, 0);
	// -ENODEV means that there is no PHY to attach to, which is acceptable here, so the phylink
	// stays. Other errors destroy it again, leaving dp->pl null.
	if (err && err != -ENODEV) {
		pr_err("could not attach to PHY: %d\n", err);
		dsa_port_phylink_destroy(dp);
		return err;
	}
	return 0;
}

// Checks the description of a CPU or DSA port and then picks one of two worlds: phylink if the
// driver has no adjust_link, the PHY library if it has. Both worlds are undone by
// dsa_shared_port_link_unregister_of, which tells them apart by the same test.
int dsa_shared_port_link_register_of(struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;
	struct device_node *dn = dp->dn;
	bool missing_link_description = false;
	bool missing_phy_mode = false;

	// Both checks run before anything is refused, so a node lacking two properties gets both
	// messages in one go.
	if (!of_find_property(dn, "phy-mode", nullptr)) {
		dev_err(ds->dev, "OF node %pOF of %s port %d lacks the required \"phy-mode\" property\n", dn,
			dsa_port_kind_name(dp), (int)dp->index);
		missing_phy_mode = true;
	}
	if (!of_phy_is_fixed_link(dn) && !of_find_property(dn, "phy-handle", nullptr)) {
		dev_err(ds->dev,
			"OF node %pOF of %s port %d lacks the required \"phy-handle\", \"fixed-link\" or \"managed\" properties\n",
			dn, dsa_port_kind_name(dp), (int)dp->index);
		missing_link_description = true;
	}
	// An incomplete description is fatal unless the switch is on the workaround list. A listed
	// switch that lacks only the phy-mode still registers its link, with the mode taken as NA.
	if ((missing_phy_mode || missing_link_description) && !dsa_switch_needs_link_workaround(ds))
		return -EINVAL;

	if (!ds->ops->adjust_link) {
		if (missing_link_description) {
			dev_warn(ds->dev, "Skipping phylink registration for %s port %d\n", dsa_port_kind_name(dp),
				 (int)dp->index);
			// Without a link description phylink could never bring the link up, so the port is
			// left as it is and success is returned.
			return 0;
		}
		// The link starts down; phylink raises it once it is resolved.
		if (ds->phylink_mac_ops && ds->phylink_mac_ops->mac_down)
			ds->phylink_mac_ops->mac_down(&dp->pl_config, PHYLINK_MODE_FIXED, PHY_INTERFACE_MODE_NA);
		else if (ds->ops->phylink_mac_link_down)
			ds->ops->phylink_mac_link_down(ds, (int)dp->index, PHYLINK_MODE_FIXED, PHY_INTERFACE_MODE_NA);
		return dsa_shared_port_phylink_register(dp);
	}

	dev_warn(ds->dev, "Using legacy PHYLIB callbacks. Please migrate to PHYLINK!\n");
	if (of_phy_is_fixed_link(dn))
		return dsa_shared_port_fixed_link_register_of(dp);
	return dsa_port_setup_phy_of(dp, true);
}

void dsa_shared_port_link_unregister_of(struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->adjust_link && dp->pl) {
		// Disconnecting the PHY requires the RTNL lock, while phylink_destroy has to run without
		// it, hence the unlock in between. The caller must therefore not hold the lock.
		rtnl_lock();
		phylink_disconnect_phy(dp->pl);
		rtnl_unlock();
		dsa_port_phylink_destroy(dp);
		return;
	}
	if (of_phy_is_fixed_link(dp->dn))
		of_phy_deregister_fixed_link(dp->dn);
	else
		dsa_port_setup_phy_of(dp, false);
}

// A port can stamp when its driver answers the time-stamping query with
// anything but "not supported".
bool dsa_port_supports_hwtstamp(struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;
	struct ifreq ifr = {};

	if (!ds->ops->port_hwtstamp_get)
		return false;
	// The request is empty and its answer is thrown away; just the error code counts. An error
	// such as -EINVAL still means that the port can stamp.
	return ds->ops->port_hwtstamp_get(ds, (int)dp->index, &ifr) != -EOPNOTSUPP;
}

// Keeps the copy of the receive function in step with the tagger, because the receive path reads
// it from the port. On first set-up this has to happen before dsa_master_setup publishes the port
// to the conduit.
void dsa_port_set_tag_protocol(struct dsa_port *cpu_dp, const struct dsa_device_ops *tag_ops)
{
	cpu_dp->rcv = tag_ops->rcv;
	cpu_dp->tag_ops = tag_ops;
}

// Spanning-tree state and ageing.

static bool dsa_port_can_configure_learning(struct dsa_port *dp)
{
	// A trial request to turn learning off: the value is 0 and the mask selects BR_LEARNING. Only
	// the checking callback is called, so the hardware does not change.
	struct switchdev_brport_flags flags = {0, BR_LEARNING};
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->port_bridge_flags || !ds->ops->port_pre_bridge_flags)
		return false;
	return !ds->ops->port_pre_bridge_flags(ds, (int)dp->index, flags, nullptr);
}

// Tells whether a change of state ends address learning. Forwarding to blocking does, and so does
// learning to disabled; learning to forwarding does not, nor does blocking to disabled.
static bool dsa_port_leaves_learning(u8 old_state, u8 new_state)
{
	bool was_learning = old_state == BR_STATE_LEARNING || old_state == BR_STATE_FORWARDING;
	bool learning = new_state == BR_STATE_LEARNING || new_state == BR_STATE_FORWARDING;
	return was_learning && !learning;
}

// The bridge forgets what it learned through the port for vid (0: all).
static void dsa_port_notify_bridge_fdb_flush(const struct dsa_port *dp, u16 vid)
{
	struct net_device *brport_dev = dsa_port_to_bridge_port(dp);
	struct switchdev_notifier_fdb_info info = {};

	// A port that is not under a bridge has no bridge entries to forget.
	if (!brport_dev)
		return;
	info.vid = vid;
	call_switchdev_notifiers(SWITCHDEV_FDB_FLUSH_TO_BRIDGE, brport_dev, &info.info, nullptr);
}

// Flushes the addresses the hardware learned on the port and then the bridge's copies, so that the
// two tables agree. If the driver cannot flush, the bridge keeps its entries too.
static void dsa_port_fast_age(const struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->port_fast_age)
		return;
	ds->ops->port_fast_age(ds, (int)dp->index);
	dsa_port_notify_bridge_fdb_flush(dp, 0);
}

static int dsa_port_vlan_fast_age(const struct dsa_port *dp, u16 vid)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->port_vlan_fast_age)
		return -EOPNOTSUPP;
	int err = ds->ops->port_vlan_fast_age(ds, (int)dp->index, vid);
	// The bridge is told only after the hardware has really dropped the VLAN's entries; after a
	// failure both sides keep them.
	if (!err)
		dsa_port_notify_bridge_fdb_flush(dp, vid);
	return err;
}

// Flushes the port for one spanning-tree instance. The bridge first marks the VLANs mapped to that
// instance in a bitmap, then each marked VLAN is flushed by itself. With VLANs 10 and 20 mapped,
// the loop makes two calls out of its 4096 rounds. The first failure ends it, leaving later VLANs
// unflushed.
static int dsa_port_msti_fast_age(const struct dsa_port *dp, u16 msti)
{
	unsigned long vids[BITS_TO_LONGS(VLAN_N_VID)] = {};
	int err = br_mst_get_info(dsa_port_bridge_dev_get(dp), msti, vids);

	if (err)
		return err;
	for (unsigned int vid = 0; vid < VLAN_N_VID; vid++) {
		if (!test_bit(vid, vids))
			continue;
		err = dsa_port_vlan_fast_age(dp, (u16)vid);
		if (err)
			return err;
	}
	return 0;
}

// Sets the spanning-tree state in hardware and flushes learned addresses if the port stops
// learning. When the driver cannot switch learning off, a flush follows whatever do_fast_age says;
// otherwise it takes both do_fast_age and a port that has learning on.
int dsa_port_set_state(struct dsa_port *dp, u8 state, bool do_fast_age)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->port_stp_state_set)
		return -EOPNOTSUPP;
	ds->ops->port_stp_state_set(ds, (int)dp->index, state);
	if ((!dsa_port_can_configure_learning(dp) || (do_fast_age && dp->learning)) &&
	    dsa_port_leaves_learning(dp->stp_state, state))
		dsa_port_fast_age(dp);
	// Stored last, since the test above still needs the old state to compare with the new one.
	dp->stp_state = state;
	return 0;
}

// For callers that cannot pass an error on. A driver without spanning-tree states is normal and is
// not reported.
static void dsa_port_set_state_now(struct dsa_port *dp, u8 state, bool do_fast_age)
{
	int err = dsa_port_set_state(dp, state, do_fast_age);
	if (err && err != -EOPNOTSUPP)
		pr_err("port %d failed to set STP state %u: %pe\n", (int)dp->index, (unsigned int)state, ERR_PTR(err));
}

// The per-instance counterpart of dsa_port_set_state. The bridge is asked for the previous state,
// because the port itself stores just the common one in stp_state.
int dsa_port_set_mst_state(struct dsa_port *dp, const struct switchdev_mst_state *state,
			   struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dp->ds;
	u8 prev_state;
	int err;

	if (!ds->ops->port_mst_state_set)
		return -EOPNOTSUPP;
	err = br_mst_get_state(dsa_port_to_bridge_port(dp), state->msti, &prev_state);
	if (err)
		return err;
	err = ds->ops->port_mst_state_set(ds, (int)dp->index, state);
	if (err)
		return err;
	// By now the hardware has taken the new state, so a failed flush is put into the message and
	// the call still succeeds.
	if (dp->learning && dsa_port_leaves_learning(prev_state, state->state) &&
	    dsa_port_msti_fast_age(dp, state->msti))
		nl_set_err_msg(extack, "dsa_core: Unable to flush associated VLANs");
	return 0;
}

// Asks the driver whether it accepts the flags without applying them. A driver without this check
// gets -EINVAL, so flags it never vouched for are refused before dsa_port_bridge_flags is reached.
int dsa_port_pre_bridge_flags(const struct dsa_port *dp, struct switchdev_brport_flags flags,
			      struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->port_pre_bridge_flags)
		return -EINVAL;
	return ds->ops->port_pre_bridge_flags(ds, (int)dp->index, flags, extack);
}

// Applies the flags chosen by the mask and follows learning in dp->learning, which later decides
// about flushes. That copy changes only once the driver has accepted the flags.
int dsa_port_bridge_flags(struct dsa_port *dp, struct switchdev_brport_flags flags, struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dp->ds;
	int err;

	if (!ds->ops->port_bridge_flags)
		return -EOPNOTSUPP;
	err = ds->ops->port_bridge_flags(ds, (int)dp->index, flags, extack);
	if (err)
		return err;
	if (flags.mask & BR_LEARNING) {
		bool learning = flags.val & BR_LEARNING;
		// Repeating the present setting must not flush the addresses learned so far.
		if (learning == dp->learning)
			return 0;
		// Addresses learned earlier would otherwise stay in use after learning is off. In the
		// blocking, listening or disabled state no flush is needed, as leaving the learning states
		// has dealt with that.
		if (!learning && (dp->stp_state == BR_STATE_LEARNING || dp->stp_state == BR_STATE_FORWARDING))
			dsa_port_fast_age(dp);
		dp->learning = learning;
	}
	return 0;
}

// Converts the bridge's ageing time from user clock ticks through jiffies to milliseconds: with
// 100 ticks per second, 30000 ticks are 300 seconds and become 300000 ms. The port remembers the
// value only if the notifier succeeded.
int dsa_port_ageing_time(struct dsa_port *dp, unsigned long ageing_clock)
{
	unsigned long ageing_jiffies = clock_t_to_jiffies(ageing_clock);
	struct dsa_notifier_ageing_time_info info;
	int err;

	info.ageing_time = jiffies_to_msecs(ageing_jiffies);
	err = dsa_port_notify(dp, DSA_NOTIFIER_AGEING_TIME, &info);
	if (err)
		return err;
	dp->ageing_time = info.ageing_time;
	return 0;
}

// Only checks whether it can be done and programs nothing. Turning MST off is accepted on any
// hardware.
int dsa_port_mst_enable(struct dsa_port *dp, bool on, struct netlink_ext_ack *extack)
{
	if (on && !dsa_port_supports_mst(dp)) {
		nl_set_err_msg(extack, "dsa_core: Hardware does not support MST");
		return -EINVAL;
	}
	return 0;
}

int dsa_port_vlan_msti(struct dsa_port *dp, const struct switchdev_vlan_msti *msti)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->vlan_msti_set)
		return -EOPNOTSUPP;
	// The port must be in a bridge here, as dp->bridge is dereferenced without a test.
	return ds->ops->vlan_msti_set(ds, *dp->bridge, msti);
}

// MST needs the whole set: mapping VLANs to instances, a port state per instance, flushing single
// VLANs and controllable learning. The last two are what allows one instance to be flushed without
// disturbing the others.
bool dsa_port_supports_mst(struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;

	return ds->ops->vlan_msti_set && ds->ops->port_mst_state_set && ds->ops->port_vlan_fast_age &&
	       dsa_port_can_configure_learning(dp);
}

// VLAN awareness.

static bool dsa_port_can_apply_vlan_filtering(struct dsa_port *dp, bool vlan_filtering,
					      struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dp->ds;
	struct dsa_port *other_dp;
	bool ok = true;

	// The walk over the upper devices and the bridge's VLAN look-up both depend on RCU, so the
	// loops leave by break to reach the unlock.
	rcu_read_lock();
	if (vlan_filtering && dsa_port_is_user(dp) && dp->slave && dp->bridge) {
		struct net_device *br = dsa_port_bridge_dev_get(dp);
		struct net_device *upper;
		struct list_head *iter = &dp->slave->upper_adjacent;
		while ((upper = netdev_upper_get_next_dev_rcu(dp->slave, &iter))) {
			struct bridge_vid_info info;
			if (!is_vlan_dev(upper))
				continue;
			// Zero means that the bridge knows this VID. If the port has a VLAN device for VID 10
			// and the bridge also has VLAN 10, both would claim the same tagged frames once
			// filtering is on, so the change is refused.
			if (!br_vlan_get_info_rcu(br, vlan_dev_vlan_id(upper), &info)) {
				nl_set_err_msg(extack,
					       "dsa_core: Must first remove VLAN uppers having VIDs also present in bridge");
				ok = false;
				break;
			}
		}
	}
	if (ok && ds->vlan_filtering_is_global) {
		dsa_switch_for_each_port(other_dp, ds) {
			struct net_device *other_br = dsa_port_bridge_dev_get(other_dp);
			// Ports outside a bridge do not object, and ports of the same bridge share its
			// setting. Only a port in another bridge with the opposite setting can veto the
			// change.
			if (!other_br || other_dp == dp || dsa_port_bridge_same(dp, other_dp))
				continue;
			if (br_vlan_enabled(other_br) != vlan_filtering) {
				nl_set_err_msg(extack, "dsa_core: VLAN filtering is a global setting");
				ok = false;
				break;
			}
		}
	}
	rcu_read_unlock();
	return ok;
}

// Records the new awareness and lets the user ports adapt their own VLANs. Where filtering is
// global the flag lives in the switch and each of its user ports is updated; otherwise it concerns
// this port alone.
static int dsa_port_apply_awareness(struct dsa_port *dp, bool vlan_filtering)
{
	struct dsa_switch *ds = dp->ds;
	struct dsa_port *other_dp;
	int err;

	if (!ds->vlan_filtering_is_global) {
		dp->vlan_filtering = vlan_filtering;
		return dp->slave && dsa_port_is_user(dp) ? dsa_slave_manage_vlan_filtering(dp->slave, vlan_filtering)
							 : 0;
	}
	ds->vlan_filtering = vlan_filtering;
	dsa_switch_for_each_port(other_dp, ds) {
		if (!dsa_port_is_user(other_dp) || !other_dp->slave)
			continue;
		err = dsa_slave_manage_vlan_filtering(other_dp->slave, vlan_filtering);
		if (err)
			return err;
	}
	return 0;
}

// Order matters: the conflicts are checked first, then the hardware is switched, and last the
// software follows. If the software step fails, the hardware and the recorded flag both go back to
// the old value.
int dsa_port_vlan_filtering(struct dsa_port *dp, bool vlan_filtering, struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dp->ds;
	bool old = ds->vlan_filtering_is_global ? ds->vlan_filtering : dp->vlan_filtering;
	int err;

	if (!ds->ops->port_vlan_filtering)
		return -EOPNOTSUPP;
	if (!dsa_port_can_apply_vlan_filtering(dp, vlan_filtering, extack))
		return -EINVAL;
	// Comes after the check, so a conflicting request is refused even when it would change
	// nothing.
	if (old == vlan_filtering)
		return 0;
	err = ds->ops->port_vlan_filtering(ds, (int)dp->index, vlan_filtering, extack);
	if (err)
		return err;
	err = dsa_port_apply_awareness(dp, vlan_filtering);
	if (err) {
		ds->ops->port_vlan_filtering(ds, (int)dp->index, old, nullptr);
		if (ds->vlan_filtering_is_global)
			ds->vlan_filtering = old;
		else
			dp->vlan_filtering = old;
		return err;
	}
	return 0;
}

// After a bridge: the awareness a standalone port of this switch needs.
static void dsa_port_reset_vlan_filtering(struct dsa_port *dp, struct dsa_bridge bridge)
{
	struct netlink_ext_ack extack = {};
	bool change_vlan_filtering = false;
	struct dsa_switch *ds = dp->ds;
	struct dsa_port *other_dp;
	bool vlan_filtering;
	int err;

	// Two cases need a change: the switch wants filtering on standalone ports but the bridge had
	// it off, or the other way round. If the bridge's setting already matches what standalone
	// ports need, nothing is done.
	if (ds->needs_standalone_vlan_filtering && !br_vlan_enabled(bridge.dev)) {
		change_vlan_filtering = true;
		vlan_filtering = true;
	} else if (!ds->needs_standalone_vlan_filtering && br_vlan_enabled(bridge.dev)) {
		change_vlan_filtering = true;
		vlan_filtering = false;
	}
	if (!change_vlan_filtering)
		return;
	// With global filtering, another port still in a VLAN-aware bridge needs the present setting,
	// so it must stay.
	if (ds->vlan_filtering_is_global) {
		dsa_switch_for_each_port(other_dp, ds) {
			struct net_device *br = dsa_port_bridge_dev_get(other_dp);
			if (br && br_vlan_enabled(br))
				return;
		}
	}
	err = dsa_port_vlan_filtering(dp, vlan_filtering, &extack);
	// There is no user request to answer at this point, so the driver's message goes to the log
	// instead.
	if (extack._msg)
		dev_err(ds->dev, "port %d: %s\n", (int)dp->index, extack._msg);
	if (err && err != -EOPNOTSUPP)
		dev_err(ds->dev, "port %d failed to reset VLAN filtering to %d: %pe\n", (int)dp->index,
			(int)vlan_filtering, ERR_PTR(err));
}

// True when VLAN changes should be left out: the port is in a bridge that does not filter, and the
// driver has not asked to be configured in that condition. A standalone port is never skipped.
bool dsa_port_skip_vlan_configuration(struct dsa_port *dp)
{
	struct net_device *br = dsa_port_bridge_dev_get(dp);
	struct dsa_switch *ds = dp->ds;

	if (!br)
		return false;
	return !ds->configure_vlan_while_not_filtering && !br_vlan_enabled(br);
}

// Bridging.

// The bridge flags a port takes from (and gives back to) its bridge, in bit order.
static constexpr unsigned long dsa_inherited_flags[] = {BR_LEARNING, BR_FLOOD, BR_MCAST_FLOOD, BR_BCAST_FLOOD,
							 BR_PORT_LOCKED};
// What a port outside a bridge needs: it floods all three kinds of frames to the CPU's side, but
// it neither learns nor is locked.
static constexpr unsigned long dsa_standalone_flags = BR_FLOOD | BR_MCAST_FLOOD | BR_BCAST_FLOOD;
static_assert(BR_LEARNING == 0x20 && BR_FLOOD == 0x40 && BR_MCAST_FLOOD == 0x800 && BR_BCAST_FLOOD == 0x4000 &&
	      BR_PORT_LOCKED == 0x200000);

static int dsa_port_inherit_brport_flags(struct dsa_port *dp, struct netlink_ext_ack *extack)
{
	struct net_device *brport_dev = dsa_port_to_bridge_port(dp);

	// One bit goes to the driver at a time, so a flag it does not support can be passed over while
	// the remaining ones are still applied.
	for (unsigned long bit : dsa_inherited_flags) {
		struct switchdev_brport_flags flags = {(u32)(br_port_flag_is_set(brport_dev, bit) ? bit : 0),
						       (u32)bit};
		int err = dsa_port_bridge_flags(dp, flags, extack);
		if (err && err != -EOPNOTSUPP)
			return err;
	}
	return 0;
}

static void dsa_port_clear_brport_flags(struct dsa_port *dp)
{
	for (unsigned long bit : dsa_inherited_flags) {
		// Value and mask together set or clear the one bit. The standalone flags add up to 0x4840,
		// so BR_FLOOD (0x40) gives value 0x40 and is set, while BR_LEARNING (0x20) gives 0 and is
		// cleared.
		struct switchdev_brport_flags flags = {(u32)(dsa_standalone_flags & bit), (u32)bit};
		int err = dsa_port_bridge_flags(dp, flags, nullptr);
		if (err && err != -EOPNOTSUPP)
			pr_err("failed to clear bridge port flag %lu: %pe\n", (unsigned long)flags.val, ERR_PTR(err));
	}
}

// Brings a port that has just joined up to the bridge's present settings, since changes made
// before the join never reached it. Attributes the driver does not support are passed over; a real
// error goes back to dsa_port_bridge_join, which undoes the join.
static int dsa_port_switchdev_sync_attrs(struct dsa_port *dp, struct netlink_ext_ack *extack)
{
	struct net_device *brport_dev = dsa_port_to_bridge_port(dp);
	struct net_device *br = dsa_port_bridge_dev_get(dp);
	int err;

	err = dsa_port_inherit_brport_flags(dp, extack);
	if (err)
		return err;
	err = dsa_port_set_state(dp, br_port_get_stp_state(brport_dev), false);
	if (err && err != -EOPNOTSUPP)
		return err;
	err = dsa_port_vlan_filtering(dp, br_vlan_enabled(br), extack);
	if (err && err != -EOPNOTSUPP)
		return err;
	err = dsa_port_ageing_time(dp, br_get_ageing_time(br));
	if (err && err != -EOPNOTSUPP)
		return err;
	return 0;
}

// The opposite of the sync, run once dp->bridge is null. The bridge is handed in as a copy because
// its own record may be freed by then. The ageing time is left alone.
static void dsa_port_switchdev_unsync_attrs(struct dsa_port *dp, struct dsa_bridge bridge)
{
	dsa_port_clear_brport_flags(dp);
	// A standalone port must go on forwarding, whatever state the bridge left it in.
	dsa_port_set_state_now(dp, BR_STATE_FORWARDING, true);
	dsa_port_reset_vlan_filtering(dp, bridge);
}

// Finds or makes the record that the tree's ports in one bridge share. The first port creates it
// with a count of 1, a second raises that to 2, and dsa_port_bridge_destroy counts down again. On
// failure dp->bridge is not touched.
static int dsa_port_bridge_create(struct dsa_port *dp, struct net_device *br, struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dp->ds;
	struct dsa_bridge *bridge = dsa_tree_bridge_find(ds->dst, br);

	if (bridge) {
		refcount_inc(&bridge->refcount);
		dp->bridge = bridge;
		return 0;
	}
	bridge = (struct dsa_bridge *)kzalloc(sizeof(*bridge), GFP_KERNEL);
	if (!bridge)
		return -ENOMEM;
	refcount_set(&bridge->refcount, 1);
	bridge->dev = br;
	bridge->num = dsa_bridge_num_get(br, (int)ds->max_num_bridges);
	// Number 0 means that no number was assigned. That is an error only if the switch has a limit;
	// with max_num_bridges at 0 the bridge simply goes on without one.
	if (ds->max_num_bridges && !bridge->num) {
		nl_set_err_msg(extack, "dsa_core: Range of offloadable bridges exceeded");
		kfree(bridge);
		return -EOPNOTSUPP;
	}
	dp->bridge = bridge;
	return 0;
}

static void dsa_port_bridge_destroy(struct dsa_port *dp, const struct net_device *br)
{
	struct dsa_bridge *bridge = dp->bridge;

	// The port lets go first, whether or not the record survives. Only the last port to leave
	// returns the bridge number and frees the memory, so callers that still need the record copy
	// it beforehand.
	dp->bridge = nullptr;
	if (!refcount_dec_and_test(&bridge->refcount))
		return;
	if (bridge->num)
		dsa_bridge_num_put(br, bridge->num);
	kfree(bridge);
}

static void dsa_port_bridge_leave_notify(struct dsa_port *dp, struct dsa_bridge bridge)
{
	struct dsa_notifier_bridge_info info = {};

	info.dp = dp;
	info.bridge = bridge;
	int err = dsa_broadcast(DSA_NOTIFIER_BRIDGE_LEAVE, &info);
	if (err)
		dev_err(dp->ds->dev, "port %d failed to notify DSA_NOTIFIER_BRIDGE_LEAVE: %pe\n", (int)dp->index,
			ERR_PTR(err));
}

static void dsa_port_bridge_unoffload(struct dsa_port *dp)
{
	struct net_device *brport_dev = dsa_port_to_bridge_port(dp);

	if (!brport_dev)
		return;
	switchdev_bridge_port_unoffload(brport_dev, dp, &dsa_slave_switchdev_notifier,
					&dsa_slave_switchdev_blocking_notifier);
	// Waits for address work that is already queued, so that it is done before the caller goes on
	// to drop the port's bridge.
	dsa_flush_workqueue();
}

// Joins in four steps: the shared record, the cross-chip event, the offload to switchdev, then the
// bridge's attributes. A failure undoes the finished steps in reverse order through the labels
// below.
int dsa_port_bridge_join(struct dsa_port *dp, struct net_device *br, struct netlink_ext_ack *extack)
{
	struct dsa_notifier_bridge_info info = {};
	struct net_device *brport_dev;
	int err;

	// Checked before anything is allocated or announced, so there is nothing to undo.
	if (br_mst_enabled(br) && !dsa_port_supports_mst(dp))
		return -EOPNOTSUPP;
	err = dsa_port_bridge_create(dp, br, extack);
	if (err)
		return err;
	brport_dev = dsa_port_to_bridge_port(dp);

	info.dp = dp;
	info.bridge = *dp->bridge;
	info.extack = extack;
	err = dsa_broadcast(DSA_NOTIFIER_BRIDGE_JOIN, &info);
	if (err)
		goto out_rollback;
	// The answer travels back in info: the handlers of the join event set it, and the offload call
	// below passes it on to the bridge.
	dp->bridge->tx_fwd_offload = info.tx_fwd_offload;

	err = switchdev_bridge_port_offload(brport_dev, dp->slave, dp, &dsa_slave_switchdev_notifier,
					    &dsa_slave_switchdev_blocking_notifier, dp->bridge->tx_fwd_offload,
					    extack);
	if (err)
		goto out_rollback_unbridge;
	err = dsa_port_switchdev_sync_attrs(dp, extack);
	if (err)
		goto out_rollback_unoffload;
	return 0;

out_rollback_unoffload:
	switchdev_bridge_port_unoffload(brport_dev, dp, &dsa_slave_switchdev_notifier,
					&dsa_slave_switchdev_blocking_notifier);
	dsa_flush_workqueue();
out_rollback_unbridge:
	// The same info is sent again, so the leave event names exactly the bridge that was announced.
	// When the join event itself failed this step is skipped and only the record is released.
	dsa_broadcast(DSA_NOTIFIER_BRIDGE_LEAVE, &info);
out_rollback:
	dsa_port_bridge_destroy(dp, br);
	return err;
}

// The first half of leaving. It needs dp->bridge, so it has to come before dsa_port_bridge_leave,
// which clears it.
void dsa_port_pre_bridge_leave(struct dsa_port *dp, struct net_device *)
{
	dsa_port_bridge_unoffload(dp);
}

// The second half of leaving. A port whose bridge was not offloaded has no record and returns at
// once.
void dsa_port_bridge_leave(struct dsa_port *dp, struct net_device *br)
{
	if (!dp->bridge)
		return;
	// Copied by value because dsa_port_bridge_destroy may free the record, while the event and the
	// attribute reset below still need its contents.
	struct dsa_bridge bridge = *dp->bridge;

	dsa_port_bridge_destroy(dp, br);
	dsa_port_bridge_leave_notify(dp, bridge);
	dsa_port_switchdev_unsync_attrs(dp, bridge);
}

// Link aggregation.

static int dsa_port_lag_create(struct dsa_port *dp, struct net_device *lag_dev)
{
	struct dsa_switch_tree *dst = dp->ds->dst;
	struct dsa_lag *lag = dsa_tree_lag_find(dst, lag_dev);

	if (lag) {
		refcount_inc(&lag->refcount);
		dp->lag = lag;
		return 0;
	}
	lag = (struct dsa_lag *)kzalloc(sizeof(*lag), GFP_KERNEL);
	if (!lag)
		return -ENOMEM;
	refcount_set(&lag->refcount, 1);
	mutex_init(&lag->fdb_lock);
	INIT_LIST_HEAD(&lag->fdbs);
	lag->dev = lag_dev;
	dsa_lag_map(dst, lag);
	dp->lag = lag;
	return 0;
}

static void dsa_port_lag_destroy(struct dsa_port *dp)
{
	struct dsa_lag *lag = dp->lag;

	dp->lag = nullptr;
	dp->lag_tx_enabled = false;
	if (!refcount_dec_and_test(&lag->refcount))
		return;
	// Addresses installed on the LAG should have been removed before its last port leaves, as the
	// list head is about to be freed.
	WARN_ON(!list_empty(&lag->fdbs));
	dsa_lag_unmap(dp->ds->dst, lag);
	kfree(lag);
}

int dsa_port_lag_change(struct dsa_port *dp, struct netdev_lag_lower_state_info *linfo)
{
	struct dsa_notifier_lag_info info = {};
	bool tx_enabled;

	if (!dp->lag)
		return 0;
	// Both are required: a port may be marked as sending while its link is down, and it must not
	// be chosen for traffic then.
	tx_enabled = linfo->link_up && linfo->tx_enabled;
	// Only a real change is sent on; a repeated report ends here without an event.
	if (tx_enabled == (bool)dp->lag_tx_enabled)
		return 0;
	dp->lag_tx_enabled = tx_enabled;
	info.dp = dp;
	info.lag = *dp->lag;
	return dsa_port_notify(dp, DSA_NOTIFIER_LAG_CHANGE, &info);
}

// Joins the LAG and, if the LAG is itself in a bridge, that bridge as well. When the bridge join
// fails the LAG is left again, so the port never stays half joined.
int dsa_port_lag_join(struct dsa_port *dp, struct net_device *lag_dev, struct netdev_lag_upper_info *uinfo,
		      struct netlink_ext_ack *extack)
{
	struct dsa_notifier_lag_info info = {};
	struct net_device *bridge_dev;
	int err;

	err = dsa_port_lag_create(dp, lag_dev);
	if (err)
		return err;
	info.dp = dp;
	info.lag = *dp->lag;
	info.info = uinfo;
	info.extack = extack;
	err = dsa_port_notify(dp, DSA_NOTIFIER_LAG_JOIN, &info);
	if (err)
		goto err_lag_join;
	bridge_dev = netdev_master_upper_dev_get(lag_dev);
	// A LAG without a bridge above it is complete at this point.
	if (!bridge_dev || !netif_is_bridge_master(bridge_dev))
		return 0;
	err = dsa_port_bridge_join(dp, bridge_dev, extack);
	if (err)
		goto err_bridge_join;
	return 0;

err_bridge_join:
	dsa_port_notify(dp, DSA_NOTIFIER_LAG_LEAVE, &info);
err_lag_join:
	dsa_port_lag_destroy(dp);
	return err;
}

// Unoffloads a bridge above the LAG while dp->bridge still exists; the LAG itself needs no
// preparation.
void dsa_port_pre_lag_leave(struct dsa_port *dp, struct net_device *)
{
	if (dp->bridge)
		dsa_port_pre_bridge_leave(dp, dp->bridge->dev);
}

void dsa_port_lag_leave(struct dsa_port *dp, struct net_device *)
{
	struct dsa_notifier_lag_info info = {};

	if (!dp->lag)
		return;
	// The reverse of joining: the bridge above the LAG goes first, then the LAG.
	if (dp->bridge)
		dsa_port_bridge_leave(dp, dp->bridge->dev);
	info.dp = dp;
	// Taken before the destroy, which may free the record and does clear dp->lag; the event still
	// has to name the LAG.
	info.lag = *dp->lag;
	dsa_port_lag_destroy(dp);
	int err = dsa_port_notify(dp, DSA_NOTIFIER_LAG_LEAVE, &info);
	if (err)
		dev_err(dp->ds->dev, "port %d failed to notify DSA_NOTIFIER_LAG_LEAVE: %pe\n", (int)dp->index,
			ERR_PTR(err));
}

// MTU.

int dsa_port_mtu_change(struct dsa_port *dp, int new_mtu)
{
	struct dsa_notifier_mtu_info info = {dp, new_mtu};

	return dsa_port_notify(dp, DSA_NOTIFIER_MTU, &info);
}

// Addresses. A bridge address belongs to the bridge's database (bridge 0
// when the switch cannot tell bridges apart), a standalone one to the port's.

static struct dsa_db dsa_port_standalone_db(const struct dsa_port *dp)
{
	struct dsa_db db = {};
	db.type = DSA_DB_PORT;
	db.dp = dp;
	return db;
}

// Without FDB isolation the hardware has a single table for its bridges, so the number is forced
// to 0: entries of bridges 1 and 2 then land in the same database. With isolation each bridge
// keeps its own number. Only the copy changes, not the record in dp->bridge.
static struct dsa_db dsa_port_bridge_db(const struct dsa_port *dp)
{
	struct dsa_db db = {};
	db.type = DSA_DB_BRIDGE;
	if (dp->bridge)
		db.bridge = *dp->bridge;
	if (!dp->ds->fdb_isolation)
		db.bridge.num = 0;
	return db;
}

static int dsa_port_fdb_event(struct dsa_port *dp, unsigned long event, const unsigned char *addr, u16 vid,
			      struct dsa_db db)
{
	struct dsa_notifier_fdb_info info = {dp, addr, vid, db};

	return dsa_port_notify(dp, event, &info);
}

int dsa_port_fdb_add(struct dsa_port *dp, const unsigned char *addr, u16 vid)
{
	return dsa_port_fdb_event(dp, DSA_NOTIFIER_FDB_ADD, addr, vid, dsa_port_bridge_db(dp));
}

int dsa_port_fdb_del(struct dsa_port *dp, const unsigned char *addr, u16 vid)
{
	return dsa_port_fdb_event(dp, DSA_NOTIFIER_FDB_DEL, addr, vid, dsa_port_bridge_db(dp));
}

int dsa_port_standalone_host_fdb_add(struct dsa_port *dp, const unsigned char *addr, u16 vid)
{
	return dsa_port_fdb_event(dp, DSA_NOTIFIER_HOST_FDB_ADD, addr, vid, dsa_port_standalone_db(dp));
}

int dsa_port_standalone_host_fdb_del(struct dsa_port *dp, const unsigned char *addr, u16 vid)
{
	return dsa_port_fdb_event(dp, DSA_NOTIFIER_HOST_FDB_DEL, addr, vid, dsa_port_standalone_db(dp));
}

// The conduit a port's host traffic arrives on.
static struct net_device *dsa_port_host_master(const struct dsa_port *dp)
{
	struct net_device *master = dsa_port_to_master(dp);

	// Without a conduit from dsa_port_to_master, the one of the port's CPU port is used, so cpu_dp
	// must be set.
	return master ? master : dp->cpu_dp->master;
}

int dsa_port_bridge_host_fdb_add(struct dsa_port *dp, const unsigned char *addr, u16 vid)
{
	struct net_device *master = dsa_port_host_master(dp);

	// Only a conduit that filters unicast by itself has to be told the address. For others
	// dev_uc_add would switch on promiscuity, which needs the RTNL lock, and that may not be held
	// here.
	if (master->priv_flags & PRIV_UNICAST_FLT) {
		int err = dev_uc_add(master, addr);
		if (err)
			return err;
	}
	return dsa_port_fdb_event(dp, DSA_NOTIFIER_HOST_FDB_ADD, addr, vid, dsa_port_bridge_db(dp));
}

int dsa_port_bridge_host_fdb_del(struct dsa_port *dp, const unsigned char *addr, u16 vid)
{
	struct net_device *master = dsa_port_host_master(dp);

	// The same test as when adding, so an address is taken off only where it was put on.
	if (master->priv_flags & PRIV_UNICAST_FLT)
		dev_uc_del(master, addr);
	return dsa_port_fdb_event(dp, DSA_NOTIFIER_HOST_FDB_DEL, addr, vid, dsa_port_bridge_db(dp));
}

static int dsa_port_lag_fdb_event(struct dsa_port *dp, unsigned long event, const unsigned char *addr, u16 vid)
{
	// Names the LAG instead of a single port; the port must be in one, as it supplies both the LAG
	// and the bridge database.
	struct dsa_notifier_lag_fdb_info info = {dp->lag, addr, vid, dsa_port_bridge_db(dp)};

	return dsa_port_notify(dp, event, &info);
}

int dsa_port_lag_fdb_add(struct dsa_port *dp, const unsigned char *addr, u16 vid)
{
	return dsa_port_lag_fdb_event(dp, DSA_NOTIFIER_LAG_FDB_ADD, addr, vid);
}

int dsa_port_lag_fdb_del(struct dsa_port *dp, const unsigned char *addr, u16 vid)
{
	return dsa_port_lag_fdb_event(dp, DSA_NOTIFIER_LAG_FDB_DEL, addr, vid);
}

int dsa_port_fdb_dump(struct dsa_port *dp, dsa_fdb_dump_cb_t *cb, void *data)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->port_fdb_dump)
		return -EOPNOTSUPP;
	return ds->ops->port_fdb_dump(ds, (int)dp->index, cb, data);
}

static int dsa_port_mdb_event(struct dsa_port *dp, unsigned long event, const struct switchdev_obj_port_mdb *mdb,
			      struct dsa_db db)
{
	struct dsa_notifier_mdb_info info = {dp, mdb, db};

	return dsa_port_notify(dp, event, &info);
}

int dsa_port_mdb_add(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb)
{
	return dsa_port_mdb_event(dp, DSA_NOTIFIER_MDB_ADD, mdb, dsa_port_bridge_db(dp));
}

int dsa_port_mdb_del(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb)
{
	return dsa_port_mdb_event(dp, DSA_NOTIFIER_MDB_DEL, mdb, dsa_port_bridge_db(dp));
}

int dsa_port_standalone_host_mdb_add(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb)
{
	return dsa_port_mdb_event(dp, DSA_NOTIFIER_HOST_MDB_ADD, mdb, dsa_port_standalone_db(dp));
}

int dsa_port_standalone_host_mdb_del(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb)
{
	return dsa_port_mdb_event(dp, DSA_NOTIFIER_HOST_MDB_DEL, mdb, dsa_port_standalone_db(dp));
}

int dsa_port_bridge_host_mdb_add(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb)
{
	// Unlike unicast, a multicast address is given to the conduit without asking for its filtering
	// flag. If the conduit refuses, the switch is not told.
	int err = dev_mc_add(dsa_port_host_master(dp), mdb->addr);

	if (err)
		return err;
	return dsa_port_mdb_event(dp, DSA_NOTIFIER_HOST_MDB_ADD, mdb, dsa_port_bridge_db(dp));
}

int dsa_port_bridge_host_mdb_del(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb)
{
	dev_mc_del(dsa_port_host_master(dp), mdb->addr);
	return dsa_port_mdb_event(dp, DSA_NOTIFIER_HOST_MDB_DEL, mdb, dsa_port_bridge_db(dp));
}

// VLANs.

static int dsa_port_vlan_event(struct dsa_port *dp, unsigned long event, const struct switchdev_obj_port_vlan *vlan,
			       struct netlink_ext_ack *extack)
{
	struct dsa_notifier_vlan_info info = {dp, vlan, extack};

	return dsa_port_notify(dp, event, &info);
}

int dsa_port_vlan_add(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan, struct netlink_ext_ack *extack)
{
	return dsa_port_vlan_event(dp, DSA_NOTIFIER_VLAN_ADD, vlan, extack);
}

int dsa_port_vlan_del(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan)
{
	return dsa_port_vlan_event(dp, DSA_NOTIFIER_VLAN_DEL, vlan, nullptr);
}

int dsa_port_host_vlan_add(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan,
			   struct netlink_ext_ack *extack)
{
	int err = dsa_port_vlan_event(dp, DSA_NOTIFIER_HOST_VLAN_ADD, vlan, extack);

	// The conduit filters too: it must let the VLAN through when the switch does.
	if (err == 0 || err == -EOPNOTSUPP) {
		// A refusal by the conduit is only noted for debugging; the caller gets the switch's
		// result.
		if (vlan_vid_add(dsa_port_host_master(dp), cpu_to_be16(ETHERTYPE_8021Q), vlan->vid))
			pr_debug("conduit refused VLAN %u\n", (unsigned int)vlan->vid);
	}
	return err;
}

int dsa_port_host_vlan_del(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan)
{
	int err = dsa_port_vlan_event(dp, DSA_NOTIFIER_HOST_VLAN_DEL, vlan, nullptr);

	// Mirrors the add: if the switch failed to remove the VLAN, the conduit keeps letting it
	// through.
	if (err == 0 || err == -EOPNOTSUPP)
		vlan_vid_del(dsa_port_host_master(dp), cpu_to_be16(ETHERTYPE_8021Q), vlan->vid);
	return err;
}

// Ring redundancy objects go straight to this switch.
int dsa_port_mrp_add(const struct dsa_port *dp, const struct switchdev_obj *mrp)
{
	struct dsa_switch *ds = dp->ds;

	return ds->ops->port_mrp_add ? ds->ops->port_mrp_add(ds, (int)dp->index, mrp) : -EOPNOTSUPP;
}

int dsa_port_mrp_del(const struct dsa_port *dp, const struct switchdev_obj *mrp)
{
	struct dsa_switch *ds = dp->ds;

	return ds->ops->port_mrp_del ? ds->ops->port_mrp_del(ds, (int)dp->index, mrp) : -EOPNOTSUPP;
}

int dsa_port_mrp_add_ring_role(const struct dsa_port *dp, const struct switchdev_obj *mrp)
{
	struct dsa_switch *ds = dp->ds;

	return ds->ops->port_mrp_add_ring_role ? ds->ops->port_mrp_add_ring_role(ds, (int)dp->index, mrp)
					       : -EOPNOTSUPP;
}

int dsa_port_mrp_del_ring_role(const struct dsa_port *dp, const struct switchdev_obj *mrp)
{
	struct dsa_switch *ds = dp->ds;

	return ds->ops->port_mrp_del_ring_role ? ds->ops->port_mrp_del_ring_role(ds, (int)dp->index, mrp)
					       : -EOPNOTSUPP;
}

// The driver's callback returns nothing, so the sole failure the caller can see is a driver
// without it.
int dsa_port_set_host_flood(struct dsa_port *dp, bool uc, bool mc)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->port_set_host_flood)
		return -EOPNOTSUPP;
	ds->ops->port_set_host_flood(ds, (int)dp->index, uc, mc);
	return 0;
}

// VLAN-based tagging VIDs.

int dsa_port_tag_8021q_vlan_add(struct dsa_port *dp, u16 vid, bool broadcast)
{
	struct dsa_notifier_tag_8021q_vlan_info info = {dp, vid};

	// A broadcast takes the VLAN beyond the port's own tree, whereas the notify stays within it.
	// The deletion must be called with the same choice as the addition.
	if (broadcast)
		return dsa_broadcast(DSA_NOTIFIER_TAG_8021Q_VLAN_ADD, &info);
	return dsa_port_notify(dp, DSA_NOTIFIER_TAG_8021Q_VLAN_ADD, &info);
}

// Deleting cannot be refused to the caller, so an error is logged and nothing is returned.
void dsa_port_tag_8021q_vlan_del(struct dsa_port *dp, u16 vid, bool broadcast)
{
	struct dsa_notifier_tag_8021q_vlan_info info = {dp, vid};
	int err;

	if (broadcast)
		err = dsa_broadcast(DSA_NOTIFIER_TAG_8021Q_VLAN_DEL, &info);
	else
		err = dsa_port_notify(dp, DSA_NOTIFIER_TAG_8021Q_VLAN_DEL, &info);
	if (err)
		dev_err(dp->ds->dev, "port %d failed to notify tag_8021q VLAN %d deletion: %pe\n", (int)dp->index,
			(int)vid, ERR_PTR(err));
}

// Changing a user port's conduit.

int dsa_port_assign_master(struct dsa_port *dp, struct net_device *master, struct netlink_ext_ack *extack,
			   bool fail_on_err)
{
	struct dsa_switch *ds = dp->ds;
	int err;

	err = ds->ops->port_change_master(ds, (int)dp->index, master, extack);
	if (err && fail_on_err)
		return err;
	if (err)
		dev_err(ds->dev, "port %d failed to assign master %s: %pe\n", (int)dp->index, master->name,
			ERR_PTR(err));
	// Taken from the pointer that dsa_master_setup publishes, so the conduit has to be set up
	// before a port is assigned to it.
	dp->cpu_dp = master->dsa_port_data;
	dp->cpu_port_in_lag = netif_is_lag_master(master);
	return 0;
}

int dsa_port_change_master(struct dsa_port *dp, struct net_device *master, struct netlink_ext_ack *extack)
{
	// Read at the start, because leaving the bridge clears dp->bridge and the rewind must know
	// where to return to. The old conduit is kept for the same reason.
	struct net_device *bridge_dev = dsa_port_bridge_dev_get(dp);
	struct net_device *old_master = dsa_port_to_master(dp);
	struct net_device *dev = dp->slave;
	bool vlan_filtering = dp->ds->vlan_filtering_is_global ? dp->ds->vlan_filtering : dp->vlan_filtering;
	struct dsa_switch *ds = dp->ds;
	int err, tmp;

	// The port leaves its bridge and its addresses leave the old CPU port first.
	if (bridge_dev) {
		dsa_port_pre_bridge_leave(dp, bridge_dev);
		dsa_port_bridge_leave(dp, bridge_dev);
	}
	if (vlan_filtering) {
		err = dsa_slave_manage_vlan_filtering(dev, false);
		if (err) {
			nl_set_err_msg(extack, "dsa_core: Failed to remove standalone VLANs");
			goto rewind_old_bridge;
		}
	}
	dsa_slave_unsync_ha(dev);

	err = dsa_port_assign_master(dp, master, extack, true);
	if (err)
		goto rewind_old_addrs;

	// The port now names the new CPU port, so the addresses are installed there.
	dsa_slave_sync_ha(dev);
	if (vlan_filtering) {
		err = dsa_slave_manage_vlan_filtering(dev, true);
		if (err) {
			nl_set_err_msg(extack, "dsa_core: Failed to restore standalone VLANs");
			goto rewind_new_addrs;
		}
	}
	if (bridge_dev) {
		// Any failure of the new join leaves the port unoffloaded; go back.
		err = dsa_port_bridge_join(dp, bridge_dev, extack);
		if (err) {
			// Only this error gets a message here; with others the text set during the join is
			// kept.
			if (err == -EOPNOTSUPP)
				nl_set_err_msg(extack, "dsa_core: Failed to reoffload bridge");
			goto rewind_new_vlan;
		}
	}
	return 0;

rewind_new_vlan:
	if (vlan_filtering)
		dsa_slave_manage_vlan_filtering(dev, false);
rewind_new_addrs:
	dsa_slave_unsync_ha(dev);
	// The way back must not stop halfway: a refusal by the driver is logged and the port is
	// pointed at its old CPU port regardless.
	dsa_port_assign_master(dp, old_master, nullptr, false);
rewind_old_addrs:
	dsa_slave_sync_ha(dev);
	if (vlan_filtering) {
		tmp = dsa_slave_manage_vlan_filtering(dev, true);
		if (tmp)
			dev_err(ds->dev, "port %d failed to restore standalone VLANs: %pe\n", (int)dp->index,
				ERR_PTR(tmp));
	}
rewind_old_bridge:
	if (bridge_dev) {
		// The result goes to tmp, so a failed rejoin is logged while the caller still receives the
		// error that started the rewind.
		tmp = dsa_port_bridge_join(dp, bridge_dev, extack);
		if (tmp)
			dev_err(ds->dev, "port %d failed to rejoin bridge %s: %pe\n", (int)dp->index, bridge_dev->name,
				ERR_PTR(tmp));
	}
	return err;
}
