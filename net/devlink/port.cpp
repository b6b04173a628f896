// Devlink port handles in link messages. Devlink has no ports yet, so a
// handle has nothing to say and takes no room.
#include <net/devlink.h>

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
