// Enabling and disabling switch ports. A least form: the driver's own
// enable and disable, and the spanning-tree state a standalone port has
// (forwarding when enabled); no bridge, VLAN or address offload yet.
#include "dsa_priv.h"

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

#define DSA_PORT_STATE_DISABLED 0
#define DSA_PORT_STATE_FORWARDING 3

static void dsa_port_set_state_now(struct dsa_port *dp, u8 state)
{
	dp->stp_state = state;
}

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
		dsa_port_set_state_now(dp, DSA_PORT_STATE_FORWARDING);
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

void dsa_port_disable_rt(struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;

	if (dp->pl)
		phylink_stop(dp->pl);
	if (!dp->bridge)
		dsa_port_set_state_now(dp, DSA_PORT_STATE_DISABLED);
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

	if (!ds->ops->phylink_mac_select_pcs)
		return (struct phylink_pcs_handle *)ERR_PTR(-EOPNOTSUPP);
	return ds->ops->phylink_mac_select_pcs(ds, (int)dp->index, interface);
}

static int dsa_port_phylink_mac_prepare(struct phylink_mac_desc *config, unsigned int mode,
					enum phy_interface_t interface)
{
	struct dsa_port *dp = dsa_phylink_to_port(config);
	struct dsa_switch *ds = dp->ds;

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

	if (ds->ops->phylink_mac_link_down) {
		ds->ops->phylink_mac_link_down(ds, (int)dp->index, mode, interface);
		return;
	}
	if (ds->ops->adjust_link && dsa_port_is_user(dp) && dp->slave && dp->slave->phydev)
		ds->ops->adjust_link(ds, (int)dp->index, dp->slave->phydev);
}

static void dsa_port_phylink_mac_link_up(struct phylink_mac_desc *config, struct phy_device *phydev,
					 unsigned int mode, enum phy_interface_t interface, int speed, int duplex,
					 bool tx_pause, bool rx_pause)
{
	struct dsa_port *dp = dsa_phylink_to_port(config);
	struct dsa_switch *ds = dp->ds;

	if (ds->ops->phylink_mac_link_up) {
		ds->ops->phylink_mac_link_up(ds, (int)dp->index, mode, interface, phydev, speed, duplex, tx_pause,
					     rx_pause);
		return;
	}
	if (ds->ops->adjust_link && phydev)
		ds->ops->adjust_link(ds, (int)dp->index, phydev);
}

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

int dsa_port_phylink_create(struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;
	phy_interface_t mode = PHY_INTERFACE_MODE_NA;
	struct phylink *pl;

	if (dp->dn && of_get_phy_mode(dp->dn, &mode))
		mode = PHY_INTERFACE_MODE_NA;

	if (ds->ops->phylink_get_caps) {
		ds->ops->phylink_get_caps(ds, (int)dp->index, dp->pl_config.iface_set, &dp->pl_config.mac_caps);
	} else if (mode == PHY_INTERFACE_MODE_NA) {
		// Ports of unknown mode are the switch's own: internal or GMII.
		__set_bit(PHY_INTERFACE_MODE_INTERNAL, dp->pl_config.iface_set);
		__set_bit(PHY_INTERFACE_MODE_GMII, dp->pl_config.iface_set);
	} else {
		__set_bit(mode, dp->pl_config.iface_set);
	}

	pl = phylink_create(&dp->pl_config, dp->dn ? of_fwnode_handle(dp->dn) : nullptr, mode,
			    ds->phylink_mac_ops ? ds->phylink_mac_ops : &dsa_port_phylink_mac_ops);
	if (IS_ERR(pl)) {
		pr_err("error creating PHYLINK: %ld\n", PTR_ERR(pl));
		return (int)PTR_ERR(pl);
	}
	dp->pl = pl;
	return 0;
}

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
static_assert(sizeof(dsa_switches_apply_workarounds) / sizeof(dsa_switches_apply_workarounds[0]) == 34);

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

static const char *dsa_port_kind_name(const struct dsa_port *dp) { return dsa_port_is_cpu(dp) ? "CPU" : "DSA"; }

// The legacy PHY path: the port's PHY is resumed or suspended and the
// driver told its state.
int dsa_port_setup_phy_of(struct dsa_port *dp, bool enable)
{
	struct dsa_switch *ds = dp->ds;
	struct device_node *phy_dn = of_parse_phandle(dp->dn, "phy-handle", 0);
	struct phy_device *phydev;
	int err = 0;

	if (!phy_dn)
		return 0;
	phydev = of_phy_find_device(phy_dn);
	of_node_put(phy_dn);
	if (!phydev)
		return -EPROBE_DEFER;

	if (enable) {
		err = phy_resume(phydev);
		if (!err)
			err = phy_read_status(phydev);
	} else {
		err = phy_suspend(phydev);
	}
	if (!err && ds->ops->adjust_link)
		ds->ops->adjust_link(ds, (int)dp->index, phydev);
	put_device(&phydev->mdio.dev);
	return err;
}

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
	if (err && err != -ENODEV) {
		pr_err("could not attach to PHY: %d\n", err);
		dsa_port_phylink_destroy(dp);
		return err;
	}
	return 0;
}

int dsa_shared_port_link_register_of(struct dsa_port *dp)
{
	struct dsa_switch *ds = dp->ds;
	struct device_node *dn = dp->dn;
	bool missing_link_description = false;
	bool missing_phy_mode = false;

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
	if ((missing_phy_mode || missing_link_description) && !dsa_switch_needs_link_workaround(ds))
		return -EINVAL;

	if (!ds->ops->adjust_link) {
		if (missing_link_description) {
			dev_warn(ds->dev, "Skipping phylink registration for %s port %d\n", dsa_port_kind_name(dp),
				 (int)dp->index);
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
	return ds->ops->port_hwtstamp_get(ds, (int)dp->index, &ifr) != -EOPNOTSUPP;
}

// Standalone addresses and VLANs. A least form: each goes straight to the
// driver of this switch; the cross-chip events and reference counts that
// carry them through a tree of several switches come with the port
// offloads.

static struct dsa_db dsa_port_standalone_db(const struct dsa_port *dp)
{
	struct dsa_db db = {};
	db.type = DSA_DB_PORT;
	db.dp = dp;
	return db;
}

int dsa_port_standalone_host_fdb_add(struct dsa_port *dp, const unsigned char *addr, u16 vid)
{
	struct dsa_port *cpu_dp = dp->cpu_dp;
	struct dsa_switch *ds = cpu_dp->ds;

	if (!ds->ops->port_fdb_add)
		return -EOPNOTSUPP;
	return ds->ops->port_fdb_add(ds, (int)cpu_dp->index, addr, vid, dsa_port_standalone_db(dp));
}

int dsa_port_standalone_host_fdb_del(struct dsa_port *dp, const unsigned char *addr, u16 vid)
{
	struct dsa_port *cpu_dp = dp->cpu_dp;
	struct dsa_switch *ds = cpu_dp->ds;

	if (!ds->ops->port_fdb_del)
		return -EOPNOTSUPP;
	return ds->ops->port_fdb_del(ds, (int)cpu_dp->index, addr, vid, dsa_port_standalone_db(dp));
}

int dsa_port_standalone_host_mdb_add(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb)
{
	struct dsa_port *cpu_dp = dp->cpu_dp;
	struct dsa_switch *ds = cpu_dp->ds;

	if (!ds->ops->port_mdb_add)
		return -EOPNOTSUPP;
	return ds->ops->port_mdb_add(ds, (int)cpu_dp->index, mdb, dsa_port_standalone_db(dp));
}

int dsa_port_standalone_host_mdb_del(struct dsa_port *dp, const struct switchdev_obj_port_mdb *mdb)
{
	struct dsa_port *cpu_dp = dp->cpu_dp;
	struct dsa_switch *ds = cpu_dp->ds;

	if (!ds->ops->port_mdb_del)
		return -EOPNOTSUPP;
	return ds->ops->port_mdb_del(ds, (int)cpu_dp->index, mdb, dsa_port_standalone_db(dp));
}

int dsa_port_vlan_add(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan, struct netlink_ext_ack *extack)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->port_vlan_add)
		return -EOPNOTSUPP;
	return ds->ops->port_vlan_add(ds, (int)dp->index, vlan, extack);
}

int dsa_port_vlan_del(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->port_vlan_del)
		return -EOPNOTSUPP;
	return ds->ops->port_vlan_del(ds, (int)dp->index, vlan);
}

int dsa_port_host_vlan_add(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan,
			   struct netlink_ext_ack *extack)
{
	return dsa_port_vlan_add(dp->cpu_dp, vlan, extack);
}

int dsa_port_host_vlan_del(struct dsa_port *dp, const struct switchdev_obj_port_vlan *vlan)
{
	return dsa_port_vlan_del(dp->cpu_dp, vlan);
}

int dsa_port_fdb_dump(struct dsa_port *dp, dsa_fdb_dump_cb_t *cb, void *data)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->port_fdb_dump)
		return -EOPNOTSUPP;
	return ds->ops->port_fdb_dump(ds, (int)dp->index, cb, data);
}

int dsa_port_set_host_flood(struct dsa_port *dp, bool uc, bool mc)
{
	struct dsa_switch *ds = dp->ds;

	if (!ds->ops->port_set_host_flood)
		return -EOPNOTSUPP;
	ds->ops->port_set_host_flood(ds, (int)dp->index, uc, mc);
	return 0;
}
