/*
 * The timestamping-information message of the ethtool family: which
 * timestamping flags, transmit types and receive filters the device
 * offers, each a bit set without a mask, and its hardware clock.
 */
#include "netlink.h"
#include "common.h"

#include <zelvo/errno.h>

// Reads the device's timestamping abilities once and encodes them as up to three named bit sets
// and a clock index. tsinfo_prepare_data stores them in the reply data, and tsinfo_sets then
// describes the three sets for both tsinfo_reply_size and tsinfo_fill_reply. Those two must skip
// the same items, or the computed size no longer covers what is written.
#define ETHNL_SOF_TIMESTAMPING_COUNT 17
#define ETHNL_TS_TX_TYPE_COUNT 4
#define ETHNL_TS_RX_FILTER_COUNT 16
// The counts are written by hand, so these checks stop the build when a name table grows or
// shrinks without them.
static_assert(sizeof(sof_timestamping_names) / ETH_GSTRING_LEN == ETHNL_SOF_TIMESTAMPING_COUNT);
static_assert(sizeof(ts_tx_type_names) / ETH_GSTRING_LEN == ETHNL_TS_TX_TYPE_COUNT);
static_assert(sizeof(ts_rx_filter_names) / ETH_GSTRING_LEN == ETHNL_TS_RX_FILTER_COUNT);

struct tsinfo_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_ts_info ts_info;
};

static int tsinfo_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
			       const struct genl_info *)
{
	struct tsinfo_reply_data *data = container_of(reply_base, struct tsinfo_reply_data, base);
	struct net_device *dev = reply_base->dev;
	int ret;

	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	// The result is kept until after ethnl_ops_complete, so a failed query still ends the begun
	// operation.
	ret = __ethtool_get_ts_info(dev, &data->ts_info);
	ethnl_ops_complete(dev);
	return ret;
}

/* The three sets in attribute order: each is left out while empty. */
struct tsinfo_set {
	u16 attr;
	unsigned int nbits;
	ethnl_names_t names;
	// Points into the reply data, which must outlive this description.
	const u32 *value;
};

// Both users walk the array in this order, so it also fixes the order of the attributes in the
// message.
static void tsinfo_sets(const struct ethtool_ts_info *ts, struct tsinfo_set sets[3])
{
	sets[0] = { ETHTOOL_A_TSINFO_TIMESTAMPING, ETHNL_SOF_TIMESTAMPING_COUNT, sof_timestamping_names,
		    &ts->so_timestamping };
	sets[1] = { ETHTOOL_A_TSINFO_TX_TYPES, ETHNL_TS_TX_TYPE_COUNT, ts_tx_type_names, &ts->tx_types };
	sets[2] = { ETHTOOL_A_TSINFO_RX_FILTERS, ETHNL_TS_RX_FILTER_COUNT, ts_rx_filter_names, &ts->rx_filters };
}

static int tsinfo_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *reply_base)
{
	const struct tsinfo_reply_data *data = container_of(reply_base, struct tsinfo_reply_data, base);
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
	struct tsinfo_set sets[3];
	int len = 0;

	tsinfo_sets(&data->ts_info, sets);
	for (const struct tsinfo_set &set : sets) {
		// A zero word has no bit to report, so its attribute is absent instead of empty; the fill
		// function makes the same test.
		if (!*set.value)
			continue;
		// The null argument stands for the mask: these sets state what is offered and have no
		// second word to qualify it.
		int ret = ethnl_bitset32_size(set.value, nullptr, set.nbits, set.names, compact);
		if (ret < 0)
			return ret;
		len += ret;
	}
	// Index 0 is a valid clock, so the test is for a negative value, which leaves the attribute
	// out.
	if (data->ts_info.phc_index >= 0)
		len += nla_total_size(sizeof(u32));
	return len;
}

static int tsinfo_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
			     const struct ethnl_reply_data *reply_base)
{
	const struct tsinfo_reply_data *data = container_of(reply_base, struct tsinfo_reply_data, base);
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
	struct tsinfo_set sets[3];

	tsinfo_sets(&data->ts_info, sets);
	for (const struct tsinfo_set &set : sets) {
		if (!*set.value)
			continue;
		int ret = ethnl_put_bitset32(skb, set.attr, set.value, nullptr, set.nbits, set.names, compact);
		// A failure leaves the sets written so far in the buffer; this function does not trim
		// them.
		if (ret < 0)
			return ret;
	}
	if (data->ts_info.phc_index >= 0 &&
	    nla_put_u32(skb, ETHTOOL_A_TSINFO_PHC_INDEX, (u32)data->ts_info.phc_index))
		return -EMSGSIZE;
	return 0;
}

// No parse step is needed because the request uses the common structure alone, and no cleanup
// because the reply data holds its values inline.
const struct ethnl_request_ops ethnl_tsinfo_request_ops = {
	.request_cmd = ETHNL_REQ_TSINFO_GET,
	.reply_cmd = ETHNL_KMSG_TSINFO_REPLY,
	.hdr_attr = ETHTOOL_A_TSINFO_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct tsinfo_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = 0,
	.parse_request = nullptr,
	.prepare_data = tsinfo_prepare_data,
	.reply_size = tsinfo_reply_size,
	.fill_reply = tsinfo_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = nullptr,
	.set = nullptr,
};
