// Multiple spanning trees as a bridge without per-VLAN trees sees them:
// every VLAN follows instance 0, whose state is the port's own, so setting
// it has nothing more to record.
#include <zelvo/br_private.h>
#include <zelvo/errno.h>

int br_mst_set_state(struct net_bridge_port *p, u16 msti, u8 state, struct netlink_ext_ack *)
{
	if (msti != 0 || state > BR_STATE_BLOCKING)
		return -EINVAL;
	return p ? 0 : -EINVAL;
}
