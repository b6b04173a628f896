/*
 * Devlink ports: their announcements when the instance comes and goes,
 * their handles in link messages, and the network-device events of
 * devices that carry one. A port's message holds its handle and index
 * until the ports' own operations fill it out; nothing registers ports
 * before then, so the instance's port table stays empty.
 */
#include "core.h"

#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>

static int devlink_port_msg_fill(struct sk_buff *msg, const void *obj)
{
	const struct devlink_port *port = (const struct devlink_port *)obj;

	return nla_put_u32(msg, DL_A_PORT_INDEX, port->index) ? -EMSGSIZE : 0;
}

void devlink_port_announce(struct devlink_port *port, u8 cmd)
{
	devlink_nl_obj_notify(port->devlink, cmd, devlink_port_msg_fill, port);
}

void devlink_ports_announce_all(struct devlink *devlink, bool added)
{
	unsigned long index;
	void *port;

	// In index order both ways.
	xa_for_each(&devlink->ports, index, port)
		devlink_port_announce((struct devlink_port *)port, added ? DL_CMD_PORT_NEW : DL_CMD_PORT_DEL);
}

int devlink_port_handle_fill(struct sk_buff *skb, struct devlink_port *port)
{
	(void)skb, (void)port;
	return 0;
}

size_t devlink_port_handle_size(struct devlink_port *port)
{
	(void)port;
	return 0;
}

/* Ports follow their network devices' types once they have types; until then every event goes on. */
static int devlink_port_netdevice_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	(void)nb, (void)event, (void)ptr;
	return NOTIFY_OK;
}

struct notifier_block devlink_port_netdevice_nb = { .notifier_call = devlink_port_netdevice_event };
