// The VLAN devices' receive step. No VLAN device exists yet: no tag is claimed.
#include <zelvo/if_vlan.h>

bool vlan_do_receive(struct sk_buff **skb)
{
	(void)skb;
	return false;
}
