/*
 * Policy descriptions in extended acknowledgements. No description is
 * written yet: an acknowledgement reserves no room for one and carries
 * no policy attribute.
 */
#include <zelvo/netlink.h>

int netlink_policy_attr_size(const struct nla_policy *pt)
{
	(void)pt;
	return 0;
}

int netlink_policy_write_attr(struct sk_buff *skb, const struct nla_policy *pt, int nestattr)
{
	(void)skb;
	(void)pt;
	(void)nestattr;
	return 0;
}
