// Bridge link messages. Until the bridge family's link messages exist,
// port changes announce nothing and the link kind "bridge" only creates
// and deletes bridges.
#include <zelvo/br_private.h>
#include <zelvo/rtnetlink.h>

void br_link_notify(int, struct net_bridge *, struct net_bridge_port *) {}

static int br_link_newlink(struct net_namespace *, struct net_device *dev, struct nlattr **, struct nlattr **,
			   struct netlink_ext_ack *)
{
	return register_netdevice(dev);
}

static void br_link_dellink(struct net_device *dev, struct list_head *head) { br_bridge_delete(dev, head); }

static struct rtnl_link_ops br_link_ops = {
	.kind = "bridge",
	.priv_size = sizeof(struct net_bridge),
	.setup = br_device_setup,
	.newlink = br_link_newlink,
	.dellink = br_link_dellink,
};

int br_netlink_init(void) { return rtnl_link_register(&br_link_ops); }

void br_netlink_fini(void) { rtnl_link_unregister(&br_link_ops); }
