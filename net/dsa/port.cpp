// Enabling and disabling switch ports. A least form: the driver's own
// enable and disable, and the spanning-tree state a standalone port has
// (forwarding when enabled); no bridge, VLAN or address offload yet.
#include "dsa_priv.h"

#include <uapi/if.h>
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

// CPU and DSA link ports get their links managed with the port links;
// until then a fixed link needs nothing.
int dsa_shared_port_link_register_of(struct dsa_port *) { return 0; }

void dsa_shared_port_link_unregister_of(struct dsa_port *) {}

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
