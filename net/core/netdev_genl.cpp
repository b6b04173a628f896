// The "netdev" generic netlink family: devices with their XDP capability
// bits, one at a time or as a dump, and notifications on group "mgmt" when
// devices come, go or change those bits.
#include <uapi/netdev.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/xdp.h>
#include <net/sock.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/notifier.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>

// Every reply and notification fits in this much.
#define NETDEV_MSG_SIZE 3840

int netdev_genl_dev_fill(struct net_device *dev, struct sk_buff *rsp, const struct genl_info *info)
{
	void *hdr = genlmsg_put(rsp, info->portid, info->seq, &netdev_nl_family, 0, info->ghdr->cmd);

	if (!hdr)
		return -EMSGSIZE;
	struct nlmsghdr *nlh = (struct nlmsghdr *)((u8 *)hdr - GENL_HEADER_LEN - NLMSG_HDRLEN);
	if (nla_put_u32(rsp, NETDEV_GENL_A_IFINDEX, (u32)dev->ifindex) ||
	    nla_put_u64(rsp, NETDEV_GENL_A_XDP_FEATURES, dev->xdp_feature_bits, NETDEV_GENL_A_PAD) ||
	    ((dev->xdp_feature_bits & XDP_FEAT_ZEROCOPY) &&
	     nla_put_u32(rsp, NETDEV_GENL_A_XDP_ZC_MAX_SEGS, dev->xdp_zc_max_segs))) {
		nlmsg_cancel(rsp, nlh);
		return -EINVAL;
	}
	nlmsg_end(rsp, nlh);
	return 0;
}

int netdev_genl_dev_get(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	if (!info->attrs[NETDEV_GENL_A_IFINDEX]) {
		if (info->extack) {
			info->extack->miss_type = NETDEV_GENL_A_IFINDEX;
			info->extack->miss_nest = nullptr;
		}
		return -EINVAL;
	}
	u32 ifindex = nla_get_u32(info->attrs[NETDEV_GENL_A_IFINDEX]);
	struct sk_buff *rsp = nlmsg_new(NETDEV_MSG_SIZE, GFP_KERNEL);
	if (!rsp)
		return -ENOMEM;

	rtnl_lock();
	struct net_device *dev = __dev_get_by_index(genl_request_net(info), (int)ifindex);
	int err = dev ? netdev_genl_dev_fill(dev, rsp, info) : -ENODEV;
	rtnl_unlock();
	if (err) {
		kfree_skb(rsp);
		return err;
	}
	return nlmsg_unicast(genl_request_net(info)->genetlink_sock, rsp, info->portid);
}

// The namespace's device with the lowest index at or above ifindex.
static struct net_device *netdev_genl_next_dev(struct net_namespace *net, int ifindex)
{
	struct net_device *dev, *best = nullptr;

	list_for_each_entry(dev, &net->dev_list, ns_link)
		if (dev->ifindex >= ifindex && (!best || dev->ifindex < best->ifindex))
			best = dev;
	return best;
}

int netdev_genl_dev_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct genl_info *info = genl_dump_request(cb);
	struct net_namespace *net = sock_net(skb->sk);
	struct net_device *dev;
	int err = 0;

	rtnl_lock();
	while ((dev = netdev_genl_next_dev(net, (int)cb->words[0]))) {
		err = netdev_genl_dev_fill(dev, skb, info);
		if (err)
			break;
		cb->words[0] = dev->ifindex + 1;
	}
	rtnl_unlock();
	// A full buffer, whether the header or the attributes found no room: the
	// dump goes on later from the device that did not fit.
	if (err == -EMSGSIZE || err == -EINVAL)
		return (int)skb->len;
	return err;
}

static void netdev_genl_notify(struct net_device *dev, u8 cmd)
{
	struct net_namespace *net = dev_net(dev);
	struct genlmsghdr ghdr = {cmd, 0, 0};
	struct genl_info info = {};

	if (WARN_ON_ONCE(!netdev_nl_family.group_count))
		return;
	if (!net->genetlink_sock || !netlink_has_listeners(net->genetlink_sock, netdev_nl_family.first_group))
		return;
	struct sk_buff *ntf = nlmsg_new(NETDEV_MSG_SIZE, GFP_KERNEL);
	if (!ntf)
		return;
	info.ghdr = &ghdr;
	if (netdev_genl_dev_fill(dev, ntf, &info)) {
		kfree_skb(ntf);
		return;
	}
	nlmsg_multicast(net->genetlink_sock, ntf, 0, netdev_nl_family.first_group, GFP_KERNEL);
}

int netdev_genl_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	(void)nb;
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;

	switch (event) {
	case NETDEV_REGISTER:
		netdev_genl_notify(dev, NETDEV_GENL_CMD_DEV_ADD_NTF);
		break;
	case NETDEV_UNREGISTER:
		netdev_genl_notify(dev, NETDEV_GENL_CMD_DEV_DEL_NTF);
		break;
	case NETDEV_XDP_FEAT_CHANGE:
		netdev_genl_notify(dev, NETDEV_GENL_CMD_DEV_CHANGE_NTF);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block netdev_genl_nb = {.notifier_call = netdev_genl_event};

static const struct nla_policy netdev_dev_get_policy[] = {
	{},
	{.type = NLA_U32, .validation_type = NLA_VALIDATE_MIN, .len = 0, .min = 1},
};

static struct genl_split_ops netdev_nl_ops[2];

static const struct genl_mcast_group netdev_nl_mcgrps[] = {
	{NETDEV_MCGRP_MGMT, 0, 0},
};

struct genl_family netdev_nl_family = {
	.header_size = 0,
	.name = NETDEV_FAMILY_NAME,
	.version = NETDEV_FAMILY_VERSION,
	.maxattr = 0,
	.ns_aware = 1,
	.parallel = 1,
	.full_op_count = 0,
	.small_op_count = 0,
	.split_op_count = 2,
	.group_count = 1,
	.strict_start_cmd = 0,
	.policy = nullptr,
	.pre_do = nullptr,
	.post_do = nullptr,
	.full_ops = nullptr,
	.small_op_array = nullptr,
	.split_op_array = netdev_nl_ops,
	.group_array = netdev_nl_mcgrps,
	.module = nullptr,
	.id = 0,
	.first_group = 0,
};

int netdev_genl_start(void)
{
	netdev_nl_ops[0].cmd = NETDEV_GENL_CMD_DEV_GET;
	netdev_nl_ops[0].flags = GENL_OP_DO;
	netdev_nl_ops[0].policy = netdev_dev_get_policy;
	netdev_nl_ops[0].maxattr = NETDEV_GENL_A_IFINDEX;
	netdev_nl_ops[0].doit = netdev_genl_dev_get;
	netdev_nl_ops[1].cmd = NETDEV_GENL_CMD_DEV_GET;
	netdev_nl_ops[1].flags = GENL_OP_DUMP;
	netdev_nl_ops[1].dumpit = netdev_genl_dev_dump;

	int err = register_netdevice_notifier(&netdev_genl_nb);
	if (err)
		return err;
	err = genl_register_family(&netdev_nl_family);
	if (err)
		unregister_netdevice_notifier(&netdev_genl_nb);
	return err;
}
subsys_initcall(netdev_genl_start);
