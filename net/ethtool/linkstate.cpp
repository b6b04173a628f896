/*
 * The link-state message of the ethtool family: whether the link is up,
 * the PHY's signal quality, why the link is down as the driver tells it,
 * and (asked for with statistics) how often it went down.
 */
#include "netlink.h"

#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/phy.h>
#include <uapi/if.h>

struct linkstate_reply_data {
	struct ethnl_reply_data base;
	/* 1 up, 0 down, or a negative error. */
	int link;
	/* Signal quality and its maximum, each or a negative error. */
	int sqi;
	int sqi_max;
	struct ethtool_link_ext_counters link_stats;
	bool link_ext_state_provided;
	struct ethtool_link_ext_state_report ext_state_info;
};

/*
 * The attached PHY's signal quality (max: its maximum), read by its driver
 * under the PHY's lock: -EOPNOTSUPP without a PHY or without the reading,
 * -ENETDOWN while the PHY has no link.
 */
static int linkstate_get_sqi(struct net_device *dev, bool max)
{
	struct phy_device *phydev = dev->phydev;
	int ret;

	if (!phydev)
		return -EOPNOTSUPP;
	mutex_lock(&phydev->lock);
	int (*read)(struct phy_device *) = nullptr;
	if (phydev->drv)
		read = max ? phydev->drv->get_sqi_max : phydev->drv->get_sqi;
	if (!read)
		ret = -EOPNOTSUPP;
	else if (!phydev->link)
		ret = -ENETDOWN;
	else
		ret = read(phydev);
	mutex_unlock(&phydev->lock);
	return ret;
}

/* A PHY without the reading, or with its link down, is no failure of the request. */
static bool linkstate_sqi_critical_error(int sqi) { return sqi < 0 && sqi != -EOPNOTSUPP && sqi != -ENETDOWN; }

static int linkstate_prepare_data(const struct ethnl_req_info *req_base, struct ethnl_reply_data *reply_base,
				  const struct genl_info *)
{
	struct linkstate_reply_data *data = container_of(reply_base, struct linkstate_reply_data, base);
	struct net_device *dev = reply_base->dev;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	int ret;

	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;

	data->link = __ethtool_get_link(dev);

	ret = linkstate_get_sqi(dev, false);
	if (linkstate_sqi_critical_error(ret))
		goto out;
	data->sqi = ret;
	ret = linkstate_get_sqi(dev, true);
	if (linkstate_sqi_critical_error(ret))
		goto out;
	data->sqi_max = ret;

	if ((dev->flags & IFFLAG_UP) && ops->get_link_ext_state) {
		ret = ops->get_link_ext_state(dev, &data->ext_state_info);
		if (ret < 0 && ret != -EOPNOTSUPP && ret != -ENODATA)
			goto out;
		if (!ret)
			data->link_ext_state_provided = true;
	}

	// The driver's own statistics may overwrite the PHY's count.
	data->link_stats.link_down_events = ETHTOOL_STAT_NOT_SET;
	if (req_base->flags & ETHTOOL_FLAG_STATS) {
		if (dev->phydev)
			data->link_stats.link_down_events = READ_ONCE(dev->phydev->link_down_events);
		if (ops->get_link_ext_stats)
			ops->get_link_ext_stats(dev, &data->link_stats);
	}
	ret = 0;
out:
	ethnl_ops_complete(dev);
	return ret;
}

static bool linkstate_sqi_valid(const struct linkstate_reply_data *data)
{
	return data->sqi >= 0 && data->sqi_max >= 0 && data->sqi <= data->sqi_max;
}

static int linkstate_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base)
{
	const struct linkstate_reply_data *data = container_of(reply_base, struct linkstate_reply_data, base);
	int len = nla_total_size(sizeof(u8));

	if (linkstate_sqi_valid(data))
		len += 2 * nla_total_size(sizeof(u32));
	if (data->link_ext_state_provided)
		len += nla_total_size(sizeof(u8));
	if (data->ext_state_info.substate)
		len += nla_total_size(sizeof(u8));
	if (data->link_stats.link_down_events != ETHTOOL_STAT_NOT_SET)
		len += nla_total_size(sizeof(u32));
	return len;
}

static int linkstate_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *,
				const struct ethnl_reply_data *reply_base)
{
	const struct linkstate_reply_data *data = container_of(reply_base, struct linkstate_reply_data, base);

	if (data->link >= 0 && nla_put_u8(skb, ETHTOOL_A_LINKSTATE_LINK, !!data->link))
		return -EMSGSIZE;
	if (linkstate_sqi_valid(data) && (nla_put_u32(skb, ETHTOOL_A_LINKSTATE_SQI, (u32)data->sqi) ||
					  nla_put_u32(skb, ETHTOOL_A_LINKSTATE_SQI_MAX, (u32)data->sqi_max)))
		return -EMSGSIZE;
	if (data->link_ext_state_provided) {
		if (nla_put_u8(skb, ETHTOOL_A_LINKSTATE_EXT_STATE, (u8)data->ext_state_info.state))
			return -EMSGSIZE;
		if (data->ext_state_info.substate &&
		    nla_put_u8(skb, ETHTOOL_A_LINKSTATE_EXT_SUBSTATE, data->ext_state_info.substate))
			return -EMSGSIZE;
	}
	if (data->link_stats.link_down_events != ETHTOOL_STAT_NOT_SET &&
	    nla_put_u32(skb, ETHTOOL_A_LINKSTATE_EXT_DOWN_CNT, (u32)data->link_stats.link_down_events))
		return -EMSGSIZE;
	return 0;
}

const struct ethnl_request_ops ethnl_linkstate_request_ops = {
	.request_cmd = ETHNL_REQ_LINKSTATE_GET,
	.reply_cmd = ETHNL_KMSG_LINKSTATE_REPLY,
	.hdr_attr = ETHTOOL_A_LINKSTATE_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct linkstate_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = 0,
	.parse_request = nullptr,
	.prepare_data = linkstate_prepare_data,
	.reply_size = linkstate_reply_size,
	.fill_reply = linkstate_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = nullptr,
	.set = nullptr,
};
