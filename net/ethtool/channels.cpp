/*
 * The channels message of the ethtool family: the receive, transmit, other
 * and combined queue counts and their maxima. A set may not leave the
 * device without a receive or transmit queue, nor drop a queue that a
 * classification rule or the user's indirection table still uses.
 */
#include "netlink.h"
#include "common.h"

#include <zelvo/errno.h>

// Reads a device's queue counts through its driver's get_channels and turns them into a netlink
// reply, or applies requested counts through set_channels. The operations table at the end ties
// the callbacks together: a get fills the reply data in the prepare step and then writes
// attributes from it, while a set is first checked for driver support. The set starts from the
// driver's current counts, overlays the attributes present, and tests the resulting whole, so a
// request naming one count is judged together with those it leaves alone.
struct channels_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_channels channels;
};

static int channels_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
				 const struct genl_info *)
{
	struct channels_reply_data *data = container_of(reply_base, struct channels_reply_data, base);
	struct net_device *dev = reply_base->dev;
	int ret;

	if (!dev->ethtool_handlers->get_channels)
		return -EOPNOTSUPP;
	// The driver is queried only between a successful begin and its matching complete; when begin
	// fails, complete is not called.
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	dev->ethtool_handlers->get_channels(dev, &data->channels);
	ethnl_ops_complete(dev);
	return 0;
}

/* Eight u32 attributes. */
static int channels_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *) { return 64; }

static int channels_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *,
			       const struct ethnl_reply_data *reply_base)
{
	const struct ethtool_channels *c = &container_of(reply_base, struct channels_reply_data, base)->channels;

	// A maximum of zero leaves out both attributes of that kind, so a device with only combined
	// queues reports just two of the eight. The || chain stops at the first put that fails.
	if ((c->max_rx && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_RX_MAX, c->max_rx) ||
			   nla_put_u32(skb, ETHTOOL_A_CHANNELS_RX_COUNT, c->rx_count))) ||
	    (c->max_tx && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_TX_MAX, c->max_tx) ||
			   nla_put_u32(skb, ETHTOOL_A_CHANNELS_TX_COUNT, c->tx_count))) ||
	    (c->max_other && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_OTHER_MAX, c->max_other) ||
			      nla_put_u32(skb, ETHTOOL_A_CHANNELS_OTHER_COUNT, c->other_count))) ||
	    (c->max_combined && (nla_put_u32(skb, ETHTOOL_A_CHANNELS_COMBINED_MAX, c->max_combined) ||
				 nla_put_u32(skb, ETHTOOL_A_CHANNELS_COMBINED_COUNT, c->combined_count))))
		return -EMSGSIZE;
	return 0;
}

// Indexed by attribute number: the four empty entries are the maxima, which a set never reads, and
// the last four are the counts.
const struct nla_policy ethnl_channels_set_policy[ETHTOOL_A_CHANNELS_COMBINED_COUNT + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	{}, {}, {}, {},
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
};

// Both operations are required because the set reads the current counts before it writes.
static int ethnl_set_channels_validate(struct ethnl_req_info *req_info, struct genl_info *)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;

	return ops->get_channels && ops->set_channels ? 1 : -EOPNOTSUPP;
}

// Returns 0 when the request changes nothing, 1 after the driver took new counts, or a negative
// error.
static int ethnl_set_channels(struct ethnl_req_info *req_info, struct genl_info *info)
{
	struct ethtool_channels channels = {};
	struct net_device *dev = req_info->dev;
	struct nlattr **tb = info->attrs;
	bool mod = false, mod_combined = false;
	u16 err_attr;
	u64 rule_max;
	u32 rxfh_max;
	int ret;

	dev->ethtool_handlers->get_channels(dev, &channels);
	ethnl_update_u32(&channels.rx_count, tb[ETHTOOL_A_CHANNELS_RX_COUNT], &mod);
	ethnl_update_u32(&channels.tx_count, tb[ETHTOOL_A_CHANNELS_TX_COUNT], &mod);
	ethnl_update_u32(&channels.other_count, tb[ETHTOOL_A_CHANNELS_OTHER_COUNT], &mod);
	// Combined has its own flag so that a later error can point at this attribute when it was the
	// one changed.
	ethnl_update_u32(&channels.combined_count, tb[ETHTOOL_A_CHANNELS_COMBINED_COUNT], &mod_combined);
	mod |= mod_combined;
	if (!mod)
		return 0;

	if (channels.rx_count > channels.max_rx)
		err_attr = ETHTOOL_A_CHANNELS_RX_COUNT;
	else if (channels.tx_count > channels.max_tx)
		err_attr = ETHTOOL_A_CHANNELS_TX_COUNT;
	else if (channels.other_count > channels.max_other)
		err_attr = ETHTOOL_A_CHANNELS_OTHER_COUNT;
	else if (channels.combined_count > channels.max_combined)
		err_attr = ETHTOOL_A_CHANNELS_COMBINED_COUNT;
	else
		err_attr = 0;
	if (err_attr) {
		nl_set_err_msg_attr(info->extack, tb[err_attr], nullptr, "requested channel count exceeds maximum");
		return -EINVAL;
	}

	// err_attr is still 0 here, as the maximum check returned otherwise. A combined queue serves
	// both directions, so rx 0 and tx 4 pass with combined 1 but fail with combined 0.
	if (!channels.combined_count && !channels.rx_count)
		err_attr = ETHTOOL_A_CHANNELS_RX_COUNT;
	else if (!channels.combined_count && !channels.tx_count)
		err_attr = ETHTOOL_A_CHANNELS_TX_COUNT;
	if (err_attr) {
		if (mod_combined)
			err_attr = ETHTOOL_A_CHANNELS_COMBINED_COUNT;
		nl_set_err_msg_attr(info->extack, tb[err_attr], nullptr,
				    "requested channel counts would result in no RX or TX channel being configured");
		return -EINVAL;
	}

	ethtool_queues_in_use(dev, &rule_max, &rxfh_max);
	// The limit is a queue index, hence <=: if the table uses queue 7, combined 4 plus rx 3 is
	// refused and a sum of 8 passes. A table the user has not configured does not restrict the
	// change.
	if ((dev->priv_flags & PRIV_RXFH_CONFIGURED) && channels.combined_count + channels.rx_count <= rxfh_max) {
		nl_set_err_msg(info->extack, "requested channel counts are too low for existing indirection table settings");
		return -EINVAL;
	}
	if ((u64)channels.combined_count + channels.rx_count <= rule_max) {
		nl_set_err_msg(info->extack, "requested channel counts are too low for existing ntuple filter settings");
		return -EINVAL;
	}
	ret = dev->ethtool_handlers->set_channels(dev, &channels);
	return ret < 0 ? ret : 1;
}

// reply_data_size covers the whole wrapper because the callbacks step from base to the enclosing
// record with container_of.
const struct ethnl_request_ops ethnl_channels_request_ops = {
	.request_cmd = ETHNL_REQ_CHANNELS_GET,
	.reply_cmd = ETHNL_KMSG_CHANNELS_REPLY,
	.hdr_attr = ETHTOOL_A_CHANNELS_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct channels_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_CHANNELS_NTF,
	.parse_request = nullptr,
	.prepare_data = channels_prepare_data,
	.reply_size = channels_reply_size,
	.fill_reply = channels_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_channels_validate,
	.set = ethnl_set_channels,
};
