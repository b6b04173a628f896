/*
 * The PLCA messages of the ethtool family: the configuration and the
 * status of physical layer collision avoidance (10 Mb/s single-pair
 * Ethernet) in the device's PHY, through the PHY library's operations.
 */
#include "netlink.h"

#include <zelvo/errno.h>
#include <zelvo/phy.h>
#include <zelvo/string.h>

// Serves two get messages, configuration and status, and a configuration set, all through the
// operations the PHY library registers in ethtool_phylib_ops. Both gets share this record, each
// filling and reading only its own member. In a configuration, -1 marks a field as absent: a get
// leaves such fields out of the reply, and a set passes them on as not to be changed. The
// operations table, the single operation and the device's PHY may each be missing, which is
// answered with -EOPNOTSUPP.
struct plca_reply_data {
	struct ethnl_reply_data base;
	struct phy_plca_cfg plca_cfg;
	struct phy_plca_status plca_st;
};

// Every field not reported, or not to be changed.
static void plca_cfg_unset(struct phy_plca_cfg *cfg)
{
	// Minus one lies outside the values a set can carry, which the policy keeps between 0 and 255,
	// so it cannot be mistaken for a setting.
	cfg->version = cfg->enabled = cfg->node_id = cfg->node_cnt = -1;
	cfg->to_tmr = cfg->burst_cnt = cfg->burst_tmr = -1;
}

static int plca_get_cfg_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
				     const struct genl_info *)
{
	struct plca_reply_data *data = container_of(reply_base, struct plca_reply_data, base);
	struct net_device *dev = reply_base->dev;
	const struct ethtool_phy_ops *ops = ethtool_phylib_ops;
	int ret;

	// Tested before ethnl_ops_begin, so this exit has nothing to complete.
	if (!dev->phydev || !ops || !ops->get_plca_cfg)
		return -EOPNOTSUPP;
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	// Must come before the PHY is asked: a field it does not write stays at -1 and is skipped by
	// the fill step, where a zero would be reported as a real setting.
	plca_cfg_unset(&data->plca_cfg);
	ret = ops->get_plca_cfg(dev->phydev, &data->plca_cfg);
	// Completes before the result is looked at, so a failed read also ends what begin started.
	ethnl_ops_complete(dev);
	return ret;
}

// Counts all seven attributes at 8 bytes each, 56 in all, even though the fill step may skip some;
// the size need only be an upper bound.
static int plca_get_cfg_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *)
{
	// The version (u16), the enabled flag (u8) and five u32 settings.
	return nla_total_size(sizeof(u16)) + nla_total_size(sizeof(u8)) + 5 * nla_total_size(sizeof(u32));
}

static int plca_get_cfg_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *,
				   const struct ethnl_reply_data *reply_base)
{
	const struct plca_reply_data *data = container_of(reply_base, struct plca_reply_data, base);
	const struct phy_plca_cfg *cfg = &data->plca_cfg;

	// Zero is a valid value and is sent; only negative fields are left out. With node_id 0 and
	// burst_cnt -1, the reply has a node id but no burst count.
	if ((cfg->version >= 0 && nla_put_u16(skb, ETHTOOL_A_PLCA_VERSION, (u16)cfg->version)) ||
	    (cfg->enabled >= 0 && nla_put_u8(skb, ETHTOOL_A_PLCA_ENABLED, !!cfg->enabled)) ||
	    (cfg->node_id >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_NODE_ID, (u32)cfg->node_id)) ||
	    (cfg->node_cnt >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_NODE_CNT, (u32)cfg->node_cnt)) ||
	    (cfg->to_tmr >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_TO_TMR, (u32)cfg->to_tmr)) ||
	    (cfg->burst_cnt >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_BURST_CNT, (u32)cfg->burst_cnt)) ||
	    (cfg->burst_tmr >= 0 && nla_put_u32(skb, ETHTOOL_A_PLCA_BURST_TMR, (u32)cfg->burst_tmr)))
		return -EMSGSIZE;
	return 0;
}

// The caps at 255 also protect the conversion to int in plca_update_sint: a u32 above the int
// range could turn negative and read as not set. The node count alone has a lower limit, 1.
const struct nla_policy ethnl_plca_set_cfg_policy[ETHTOOL_A_PLCA_MAX + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	{},
	nla_pol_max(NLA_U8, 1),
	{},
	nla_pol_range(NLA_U32, 1, 255),
	nla_pol_max(NLA_U32, 255),
	nla_pol_max(NLA_U32, 255),
	nla_pol_max(NLA_U32, 255),
	nla_pol_max(NLA_U32, 255),
};

// A present attribute is a setting to apply, whatever the PHY holds now.
static void plca_update_sint(int *dst, const struct nlattr *attr, bool is_u8, bool *mod)
{
	if (!attr)
		return;
	*dst = is_u8 ? (int)nla_get_u8(attr) : (int)nla_get_u32(attr);
	*mod = true;
}

// Unlike the pause set, this does not read the current configuration first. A request with only
// node id 5 hands the PHY node_id 5 and -1 elsewhere, and counts as a change even if the id was 5
// already.
static int ethnl_set_plca(struct ethnl_req_info *req_info, struct genl_info *info)
{
	const struct ethtool_phy_ops *ops = ethtool_phylib_ops;
	struct net_device *dev = req_info->dev;
	struct nlattr **tb = info->attrs;
	struct phy_plca_cfg cfg;
	bool mod = false;
	int ret;

	// The record below has no set_validate, so the set step makes this test itself.
	if (!dev->phydev || !ops || !ops->set_plca_cfg)
		return -EOPNOTSUPP;
	plca_cfg_unset(&cfg);
	// The version has no line here, so it stays at -1 in every set.
	plca_update_sint(&cfg.enabled, tb[ETHTOOL_A_PLCA_ENABLED], true, &mod);
	plca_update_sint(&cfg.node_id, tb[ETHTOOL_A_PLCA_NODE_ID], false, &mod);
	plca_update_sint(&cfg.node_cnt, tb[ETHTOOL_A_PLCA_NODE_CNT], false, &mod);
	plca_update_sint(&cfg.to_tmr, tb[ETHTOOL_A_PLCA_TO_TMR], false, &mod);
	plca_update_sint(&cfg.burst_cnt, tb[ETHTOOL_A_PLCA_BURST_CNT], false, &mod);
	plca_update_sint(&cfg.burst_tmr, tb[ETHTOOL_A_PLCA_BURST_TMR], false, &mod);
	// A request that names no setting ends here, without a PHY call or a notification.
	if (!mod)
		return 0;
	// The extended acknowledgement goes along so that the PHY side can explain a refusal to the
	// requester.
	ret = ops->set_plca_cfg(dev->phydev, &cfg, info->extack);
	return ret < 0 ? ret : 1;
}

const struct ethnl_request_ops ethnl_plca_cfg_request_ops = {
	.request_cmd = ETHNL_REQ_PLCA_GET_CFG,
	.reply_cmd = ETHNL_KMSG_PLCA_CFG_REPLY,
	.hdr_attr = ETHTOOL_A_PLCA_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct plca_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_PLCA_NTF,
	.parse_request = nullptr,
	.prepare_data = plca_get_cfg_prepare_data,
	.reply_size = plca_get_cfg_reply_size,
	.fill_reply = plca_get_cfg_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = nullptr,
	.set = ethnl_set_plca,
};

static int plca_get_status_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
					const struct genl_info *)
{
	struct plca_reply_data *data = container_of(reply_base, struct plca_reply_data, base);
	struct net_device *dev = reply_base->dev;
	const struct ethtool_phy_ops *ops = ethtool_phylib_ops;
	int ret;

	if (!dev->phydev || !ops || !ops->get_plca_status)
		return -EOPNOTSUPP;
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	// Fills the status with ones beforehand, so a status the PHY operation leaves unwritten goes
	// out as 0xff and not as 0.
	memset(&data->plca_st, 0xff, sizeof(data->plca_st));
	ret = ops->get_plca_status(dev->phydev, &data->plca_st);
	ethnl_ops_complete(dev);
	return ret;
}

static int plca_get_status_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *)
{
	return nla_total_size(sizeof(u8));
}

static int plca_get_status_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *,
				      const struct ethnl_reply_data *reply_base)
{
	const struct plca_reply_data *data = container_of(reply_base, struct plca_reply_data, base);
	u8 status;

	// The status is sent as one raw byte, with no conversion to 0 or 1. Should the structure grow,
	// the build stops here rather than dropping the rest of it.
	static_assert(sizeof(data->plca_st) == sizeof(status));
	memcpy(&status, &data->plca_st, sizeof(status));
	return nla_put_u8(skb, ETHTOOL_A_PLCA_STATUS, status) ? -EMSGSIZE : 0;
}

const struct ethnl_request_ops ethnl_plca_status_request_ops = {
	.request_cmd = ETHNL_REQ_PLCA_GET_STATUS,
	.reply_cmd = ETHNL_KMSG_PLCA_STATUS_REPLY,
	.hdr_attr = ETHTOOL_A_PLCA_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct plca_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = 0,
	.parse_request = nullptr,
	.prepare_data = plca_get_status_prepare_data,
	.reply_size = plca_get_status_reply_size,
	.fill_reply = plca_get_status_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = nullptr,
	.set = nullptr,
};
