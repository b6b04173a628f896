/*
 * The pause message of the ethtool family: flow-control autonegotiation
 * and the two directions, and with statistics the pause frames counted by
 * the aggregate, express or preemptible MAC.
 */
#include "netlink.h"

#include <zelvo/errno.h>

// Reports a device's pause settings, with pause frame counters on request, and applies changes to
// the settings. For a get, pause_parse_request picks the counters' source, pause_prepare_data
// queries the driver, and pause_reply_size and pause_fill_reply turn the gathered record into
// attributes. A set reads the driver's current settings, merges in the attributes present and
// writes back only when something differs. ETHTOOL_FLAG_STATS must steer size and fill alike, or
// the reply could outgrow its estimate.
struct pause_req_info {
	struct ethnl_req_info base;
	u32 src;
};

// The callbacks receive a pointer to the embedded base and get back to this record with
// container_of, so reply_data_size must cover the whole of it.
struct pause_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_pauseparam pauseparam;
	struct ethtool_pause_stats pausestat;
};

// This header policy admits the statistics flag, which the set policy's header does not. The
// maximum on the last entry bounds the source before pause_parse_request reads it.
const struct nla_policy ethnl_pause_get_policy[ETHTOOL_A_PAUSE_STATS_SRC + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy_stats),
	{}, {}, {}, {},
	nla_pol_max(NLA_U32, ETHTOOL_MAC_STATS_SRC_PMAC),
};

static int pause_parse_request(struct ethnl_req_info *req_base, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	struct pause_req_info *req_info = container_of(req_base, struct pause_req_info, base);

	if (!tb[ETHTOOL_A_PAUSE_STATS_SRC]) {
		req_info->src = ETHTOOL_MAC_STATS_SRC_AGGREGATE;
		return 0;
	}
	// A source without the statistics flag is refused, since the reply would carry no counters for
	// it to apply to.
	if (!(req_base->flags & ETHTOOL_FLAG_STATS)) {
		nl_set_err_msg(extack, "ethtool_nl: ETHTOOL_FLAG_STATS must be set when requesting a source of stats");
		return -EINVAL;
	}
	req_info->src = nla_get_u32(tb[ETHTOOL_A_PAUSE_STATS_SRC]);
	return 0;
}

static int pause_prepare_data(const struct ethnl_req_info *req_base, struct ethnl_reply_data *reply_base,
			      const struct genl_info *info)
{
	const struct pause_req_info *req_info = container_of(req_base, struct pause_req_info, base);
	struct pause_reply_data *data = container_of(reply_base, struct pause_reply_data, base);
	struct net_device *dev = reply_base->dev;
	int ret;

	if (!dev->ethtool_handlers->get_pauseparam)
		return -EOPNOTSUPP;
	// Both counters start as not set, so one the driver leaves alone is omitted from the reply
	// rather than sent as a made-up count.
	data->pausestat.tx_pause_frames = ETHTOOL_STAT_NOT_SET;
	data->pausestat.rx_pause_frames = ETHTOOL_STAT_NOT_SET;
	data->pausestat.src = req_info->src;
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	// This runs after a successful begin, so a refusal must call ethnl_ops_complete before it
	// returns.
	ret = ethnl_check_stats_src(dev, req_info->src, info);
	if (ret < 0) {
		ethnl_ops_complete(dev);
		return ret;
	}
	dev->ethtool_handlers->get_pauseparam(dev, &data->pauseparam);
	// A driver without get_pause_stats is no error: the reply then has the source and a nest with
	// no counters.
	if ((req_base->flags & ETHTOOL_FLAG_STATS) && dev->ethtool_handlers->get_pause_stats)
		dev->ethtool_handlers->get_pause_stats(dev, &data->pausestat);
	ethnl_ops_complete(dev);
	return 0;
}

// With 4-byte attribute headers and padding to 4, the switches take 3 * 8 = 24 bytes and
// statistics add 8 + 4 + 2 * 12 = 36, so 60 in all. Counters that are not set only make this an
// overestimate.
static int pause_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *)
{
	// Three u8 switches; with statistics the source, the nest and two u64 counters.
	int n = 3 * nla_total_size(sizeof(u8));

	if (req_base->flags & ETHTOOL_FLAG_STATS)
		n += nla_total_size(sizeof(u32)) + nla_total_size(0) + 2 * nla_total_size(sizeof(u64));
	return n;
}

/* The counters go without an alignment pad: this system reads u64 attributes at any 4-byte boundary. */
static int pause_put_stats(struct sk_buff *skb, const struct ethtool_pause_stats *pause_stats)
{
	struct nlattr *nest;

	if (nla_put_u32(skb, ETHTOOL_A_PAUSE_STATS_SRC, pause_stats->src))
		return -EMSGSIZE;
	nest = nla_open_nest(skb, ETHTOOL_A_PAUSE_STATS);
	if (!nest)
		return -EMSGSIZE;
	if ((pause_stats->tx_pause_frames != ETHTOOL_STAT_NOT_SET &&
	     nla_put(skb, ETHTOOL_A_PAUSE_STAT_TX_FRAMES, sizeof(u64), &pause_stats->tx_pause_frames)) ||
	    (pause_stats->rx_pause_frames != ETHTOOL_STAT_NOT_SET &&
	     nla_put(skb, ETHTOOL_A_PAUSE_STAT_RX_FRAMES, sizeof(u64), &pause_stats->rx_pause_frames))) {
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, nest);
	return 0;
}

static int pause_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
			    const struct ethnl_reply_data *reply_base)
{
	const struct pause_reply_data *data = container_of(reply_base, struct pause_reply_data, base);
	const struct ethtool_pauseparam *pauseparam = &data->pauseparam;

	if (nla_put_u8(skb, ETHTOOL_A_PAUSE_AUTONEG, !!pauseparam->autoneg) ||
	    nla_put_u8(skb, ETHTOOL_A_PAUSE_RX, !!pauseparam->rx_pause) ||
	    nla_put_u8(skb, ETHTOOL_A_PAUSE_TX, !!pauseparam->tx_pause))
		return -EMSGSIZE;
	if ((req_base->flags & ETHTOOL_FLAG_STATS) && pause_put_stats(skb, &data->pausestat))
		return -EMSGSIZE;
	return 0;
}

const struct nla_policy ethnl_pause_set_policy[ETHTOOL_A_PAUSE_TX + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	nla_pol(NLA_U8),
	nla_pol(NLA_U8),
	nla_pol(NLA_U8),
};

// Reading is required as well as writing, because ethnl_set_pause starts from the current
// settings.
static int ethnl_set_pause_validate(struct ethnl_req_info *req_info, struct genl_info *)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;

	return ops->get_pauseparam && ops->set_pauseparam ? 1 : -EOPNOTSUPP;
}

static int ethnl_set_pause(struct ethnl_req_info *req_info, struct genl_info *info)
{
	struct ethtool_pauseparam params = {};
	struct net_device *dev = req_info->dev;
	struct nlattr **tb = info->attrs;
	bool mod = false;
	int ret;

	dev->ethtool_handlers->get_pauseparam(dev, &params);
	// An absent attribute keeps the value just read. If the driver reports autoneg 1 and rx_pause
	// 1, a request with autoneg 1 and rx 0 changes rx_pause alone; with autoneg 1 only, mod stays
	// false and the driver is not called.
	ethnl_update_bool32(&params.autoneg, tb[ETHTOOL_A_PAUSE_AUTONEG], &mod);
	ethnl_update_bool32(&params.rx_pause, tb[ETHTOOL_A_PAUSE_RX], &mod);
	ethnl_update_bool32(&params.tx_pause, tb[ETHTOOL_A_PAUSE_TX], &mod);
	if (!mod)
		return 0;
	ret = dev->ethtool_handlers->set_pauseparam(dev, &params);
	return ret < 0 ? ret : 1;
}

const struct ethnl_request_ops ethnl_pause_request_ops = {
	.request_cmd = ETHNL_REQ_PAUSE_GET,
	.reply_cmd = ETHNL_KMSG_PAUSE_REPLY,
	.hdr_attr = ETHTOOL_A_PAUSE_HEADER,
	.req_info_size = sizeof(struct pause_req_info),
	.reply_data_size = sizeof(struct pause_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_PAUSE_NTF,
	.parse_request = pause_parse_request,
	.prepare_data = pause_prepare_data,
	.reply_size = pause_reply_size,
	.fill_reply = pause_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_pause_validate,
	.set = ethnl_set_pause,
};
