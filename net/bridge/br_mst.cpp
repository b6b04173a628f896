// Multiple spanning trees as a bridge without per-VLAN trees sees them:
// every VLAN follows instance 0, whose state is the port's own, so setting
// it has nothing more to record.
#include <zelvo/br_private.h>
#include <zelvo/errno.h>
#include <zelvo/netlink.h>
#include <net/switchdev.h>

// Whether any bridge of the system runs per-VLAN trees.
bool br_mst_used;
static unsigned int br_mst_users;

int br_mst_set_state(struct net_bridge_port *p, u16 msti, u8 state, struct netlink_ext_ack *)
{
	if (msti != 0 || state > BR_STATE_BLOCKING)
		return -EINVAL;
	return p ? 0 : -EINVAL;
}

int br_mst_set_enabled(struct net_bridge *br, bool on, struct netlink_ext_ack *extack)
{
	struct switchdev_attr attr = {};

	if (br_vlan_any_port_has_vlans(br)) {
		nl_set_err_msg(extack, "MST mode can't be changed while VLANs exist");
		return -EBUSY;
	}
	if (br_opt_get(br, BR_OPTION_MST_ENABLED) == on)
		return 0;
	attr.orig_dev = br->dev;
	attr.id = SWITCHDEV_ATTR_BRIDGE_MST_ENABLED;
	attr.u.mst_enabled = on;
	int err = switchdev_port_attr_set(br->dev, &attr, extack);
	if (err && err != -EOPNOTSUPP)
		return err;
	if (on)
		br_mst_users++;
	else
		br_mst_users--;
	WRITE_ONCE(br_mst_used, br_mst_users != 0);
	br_opt_toggle(br, BR_OPTION_MST_ENABLED, on);
	return 0;
}

// Every VLAN starts in the common tree, forwarding, until trees can be assigned.
void br_mst_init_vlan_state(struct net_bridge_vlan *v)
{
	v->msti = 0;
	v->state = BR_STATE_FORWARDING;
}
