/*
 * The link-information message of the ethtool family: port type, PHY
 * address, MDI-X state and control and transceiver type, read from the
 * driver's link settings; a set changes port, PHY address and MDI-X
 * control and calls the driver only when one of them differs.
 */
#include "netlink.h"

#include <zelvo/errno.h>

struct linkinfo_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_link_ksettings ksettings;
	/* The settings' head, where every attribute of the reply comes from. */
	struct ethtool_link_settings *lsettings;
};

/* The driver's link settings between begin and complete; its failure is the request's. */
int ethnl_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *ksettings,
			     struct netlink_ext_ack *extack)
{
	int ret = ethnl_ops_begin(dev);

	if (ret < 0)
		return ret;
	ret = __ethtool_get_link_ksettings(dev, ksettings);
	if (ret < 0)
		nl_set_err_msg(extack, "failed to retrieve link settings");
	ethnl_ops_complete(dev);
	return ret;
}

static int linkinfo_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
				 const struct genl_info *info)
{
	struct linkinfo_reply_data *data = container_of(reply_base, struct linkinfo_reply_data, base);

	data->lsettings = &data->ksettings.base;
	return ethnl_get_link_ksettings(reply_base->dev, &data->ksettings, info ? info->extack : nullptr);
}

/* Five u8 attributes. */
static int linkinfo_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *)
{
	return 5 * nla_total_size(sizeof(u8));
}

static int linkinfo_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *,
			       const struct ethnl_reply_data *reply_base)
{
	const struct linkinfo_reply_data *data = container_of(reply_base, struct linkinfo_reply_data, base);
	const struct ethtool_link_settings *lsettings = data->lsettings;

	if (nla_put_u8(skb, ETHTOOL_A_LINKINFO_PORT, lsettings->port) ||
	    nla_put_u8(skb, ETHTOOL_A_LINKINFO_PHYADDR, lsettings->phy_address) ||
	    nla_put_u8(skb, ETHTOOL_A_LINKINFO_TP_MDIX, lsettings->eth_tp_mdix) ||
	    nla_put_u8(skb, ETHTOOL_A_LINKINFO_TP_MDIX_CTRL, lsettings->eth_tp_mdix_ctrl) ||
	    nla_put_u8(skb, ETHTOOL_A_LINKINFO_TRANSCEIVER, lsettings->transceiver))
		return -EMSGSIZE;
	return 0;
}

/* A set needs both halves of the driver's link settings. */
int ethnl_link_ksettings_set_validate(struct ethnl_req_info *req_info, struct genl_info *)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;

	return ops && ops->get_link_ksettings && ops->set_link_ksettings ? 1 : -EOPNOTSUPP;
}

/* The settings as the request leaves them go to the driver: 1 when it took them. */
int ethnl_set_link_ksettings(struct net_device *dev, const struct ethtool_link_ksettings *ksettings,
			     struct genl_info *info)
{
	int ret = dev->ethtool_handlers->set_link_ksettings(dev, ksettings);

	if (ret < 0) {
		nl_set_err_msg(info->extack, "link settings update failed");
		return ret;
	}
	return 1;
}

static int ethnl_set_linkinfo(struct ethnl_req_info *req_info, struct genl_info *info)
{
	struct ethtool_link_ksettings ksettings = {};
	struct ethtool_link_settings *lsettings = &ksettings.base;
	struct net_device *dev = req_info->dev;
	struct nlattr **tb = info->attrs;
	bool mod = false;
	int ret;

	ret = __ethtool_get_link_ksettings(dev, &ksettings);
	if (ret < 0) {
		nl_set_err_msg(info->extack, "failed to retrieve link settings");
		return ret;
	}
	ethnl_update_u8(&lsettings->port, tb[ETHTOOL_A_LINKINFO_PORT], &mod);
	ethnl_update_u8(&lsettings->phy_address, tb[ETHTOOL_A_LINKINFO_PHYADDR], &mod);
	ethnl_update_u8(&lsettings->eth_tp_mdix_ctrl, tb[ETHTOOL_A_LINKINFO_TP_MDIX_CTRL], &mod);
	if (!mod)
		return 0;
	return ethnl_set_link_ksettings(dev, &ksettings, info);
}

/* MDI-X state is read-only: the strict check refuses it. */
const struct nla_policy ethnl_linkinfo_set_policy[ETHTOOL_A_LINKINFO_TP_MDIX_CTRL + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	nla_pol(NLA_U8),
	nla_pol(NLA_U8),
	{},
	nla_pol(NLA_U8),
};

const struct ethnl_request_ops ethnl_linkinfo_request_ops = {
	.request_cmd = ETHNL_REQ_LINKINFO_GET,
	.reply_cmd = ETHNL_KMSG_LINKINFO_REPLY,
	.hdr_attr = ETHTOOL_A_LINKINFO_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct linkinfo_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_LINKINFO_NTF,
	.parse_request = nullptr,
	.prepare_data = linkinfo_prepare_data,
	.reply_size = linkinfo_reply_size,
	.fill_reply = linkinfo_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_link_ksettings_set_validate,
	.set = ethnl_set_linkinfo,
};
