/*
 * The standard statistics message of the ethtool family: the IEEE 802.3
 * PHY, MAC and MAC-control counters and the RMON counters with their
 * frame-size histograms, of the aggregate, the express or the preemptible
 * MAC. Beside it, the helpers with which a driver that keeps the two MACs
 * of a MAC merge layer apart sums them into the aggregate.
 */
#include "netlink.h"
#include "common.h"

#include <zelvo/errno.h>
#include <zelvo/string.h>

// What stats_parse_request takes from the request; prepare, size and fill all read it, so they
// agree on the groups.
struct stats_req_info {
	struct ethnl_req_info base;
	// One bit per group, at the group's number.
	unsigned long stat_mask;
	u32 src;
};

struct stats_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_eth_phy_stats phy_stats;
	struct ethtool_eth_mac_stats mac_stats;
	struct ethtool_eth_ctrl_stats ctrl_stats;
	struct ethtool_rmon_stats rmon_stats;
	// Set by the driver's RMON callback and only borrowed: nothing here frees it. While null, no
	// histograms are sent.
	const struct ethtool_rmon_hist_range *rmon_ranges;
};

// Placed by attribute number: the header is at 2, the groups at 3 and the source at 5. The range
// on the source keeps larger values away from the driver.
const struct nla_policy ethnl_stats_get_policy[ETHTOOL_A_STATS_SRC + 1] = {
	{},
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	ETHNL_BITSET_NEST,
	{},
	nla_pol_max(NLA_U32, ETHTOOL_MAC_STATS_SRC_PMAC),
};

static int stats_parse_request(struct ethnl_req_info *req_base, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	struct stats_req_info *req_info = container_of(req_base, struct stats_req_info, base);
	bool mod = false;
	int err;

	err = ethnl_update_bitset(&req_info->stat_mask, ETHTOOL_STATS_COUNT, tb[ETHTOOL_A_STATS_GROUPS],
				  stats_std_names, extack, &mod);
	if (err)
		return err;
	// Without a group the reply would carry only its source, so an empty selection is an error.
	if (!req_info->stat_mask) {
		nl_set_err_msg(extack, "no stats requested");
		return -EINVAL;
	}
	// Without the attribute, src keeps the value it had on entry.
	if (tb[ETHTOOL_A_STATS_SRC])
		req_info->src = nla_get_u32(tb[ETHTOOL_A_STATS_SRC]);
	return 0;
}

// Filling with 0xff makes every counter all ones, which is how a counter the driver never writes
// is later known as unset and left out. Must run before the driver's callback, which also reads
// src to learn which MAC is meant.
#define STATS_PRESET(rec, source)                                     \
	do {                                                           \
		memset((rec).stats, 0xff, sizeof((rec).stats));        \
		(rec).src = (source);                                  \
	} while (0)

static int stats_prepare_data(const struct ethnl_req_info *req_base, struct ethnl_reply_data *reply_base,
			      const struct genl_info *info)
{
	const struct stats_req_info *req_info = container_of(req_base, struct stats_req_info, base);
	struct stats_reply_data *data = container_of(reply_base, struct stats_reply_data, base);
	struct net_device *dev = reply_base->dev;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	unsigned long mask = req_info->stat_mask;
	int ret;

	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	// This check runs after begin, so its failure has to call complete itself.
	ret = ethnl_check_stats_src(dev, req_info->src, info);
	if (ret < 0) {
		ethnl_ops_complete(dev);
		return ret;
	}
	// All four records are preset, requested or not, so none holds a stale zero that could pass
	// for a real count.
	STATS_PRESET(data->phy_stats, req_info->src);
	STATS_PRESET(data->mac_stats, req_info->src);
	STATS_PRESET(data->ctrl_stats, req_info->src);
	STATS_PRESET(data->rmon_stats, req_info->src);
	// A missing callback is no error: the group is still sent, with its ids but without counters.
	if ((mask & (1ul << ETHTOOL_STATS_ETH_PHY)) && ops && ops->get_eth_phy_stats)
		ops->get_eth_phy_stats(dev, &data->phy_stats);
	if ((mask & (1ul << ETHTOOL_STATS_ETH_MAC)) && ops && ops->get_eth_mac_stats)
		ops->get_eth_mac_stats(dev, &data->mac_stats);
	if ((mask & (1ul << ETHTOOL_STATS_ETH_CTRL)) && ops && ops->get_eth_ctrl_stats)
		ops->get_eth_ctrl_stats(dev, &data->ctrl_stats);
	// This callback also hands back the bucket bounds, without which the counts in the record
	// could not be labelled.
	if ((mask & (1ul << ETHTOOL_STATS_RMON)) && ops && ops->get_rmon_stats)
		ops->get_rmon_stats(dev, &data->rmon_stats, &data->rmon_ranges);
	ethnl_ops_complete(dev);
	return 0;
}

// A group's counter slots, its source counted as one.
static const int stats_group_slots[ETHTOOL_STATS_COUNT] = {
	1 + 1,
	1 + 22,
	1 + 3,
	1 + 4 + 2 * ETHTOOL_RMON_HIST_MAX,
};

// An upper bound that takes every counter as set, since the fill only ever leaves counters out.
static int stats_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *)
{
	const struct stats_req_info *req_info = container_of(req_base, struct stats_req_info, base);
	// The group nest with its id and string-set id; a counter nest with its u64.
	const int group = nla_total_size(0) + 2 * nla_total_size(sizeof(u32));
	// With 4-byte attribute headers this is 4 + 12 = 16 bytes, and group is 4 + 2 * 8 = 20.
	const int counter = nla_total_size(0) + nla_total_size(sizeof(u64));
	int n = nla_total_size(sizeof(u32));

	for (int g = 0; g < ETHTOOL_STATS_COUNT; g++) {
		if (!(req_info->stat_mask & (1ul << g)))
			continue;
		// The PHY group, with two slots, adds 20 + 2 * 16 = 52 bytes; with the 8 for the source, a
		// request for it alone reserves 60.
		n += group + stats_group_slots[g] * counter;
		// Each bucket adds its nest and bounds to the counter its value was counted as.
		if (g == ETHTOOL_STATS_RMON)
			n += 2 * ETHTOOL_RMON_HIST_MAX * (nla_total_size(0) + 2 * nla_total_size(sizeof(u32)));
	}
	return n;
}

// Writes one counter as a nest holding a single u64, whose attribute type is the counter's index.
static int stat_put(struct sk_buff *skb, u16 index, u64 val)
{
	struct nlattr *nest;

	// Left out rather than sent as a huge number; this counts as success.
	if (val == ETHTOOL_STAT_NOT_SET)
		return 0;
	nest = nla_open_nest(skb, ETHTOOL_A_STATS_GRP_STAT);
	if (!nest)
		return -EMSGSIZE;
	// u64 attributes go without an alignment pad: read at any 4-byte boundary.
	if (nla_put(skb, index, sizeof(u64), &val)) {
		// Takes the half-written nest out again, so that the message does not keep an unclosed
		// one.
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, nest);
	return 0;
}

// The position in the array becomes the attribute type on the wire, so reordering a record's
// counters changes what user space reads.
static int stat_put_array(struct sk_buff *skb, const u64 *stats, int n)
{
	for (int i = 0; i < n; i++)
		if (stat_put(skb, (u16)i, stats[i]))
			return -EMSGSIZE;
	return 0;
}

static int stats_put_hist(struct sk_buff *skb, u16 attr, const u64 *hist, const struct ethtool_rmon_hist_range *ranges)
{
	if (!ranges)
		return 0;
	// The list ends at the first range with both bounds 0, or at the array's limit. Ranges of 0 to
	// 64, 65 to 127 and then 0 to 0 give two buckets; the first counts because its upper bound is
	// not 0.
	for (int i = 0; i < ETHTOOL_RMON_HIST_MAX && (ranges[i].low || ranges[i].high); i++) {
		struct nlattr *nest;

		// Skips only this bucket: hist and ranges share the index, so later counts keep their own
		// bounds.
		if (hist[i] == ETHTOOL_STAT_NOT_SET)
			continue;
		nest = nla_open_nest(skb, attr);
		if (!nest)
			return -EMSGSIZE;
		if (nla_put_u32(skb, ETHTOOL_A_STATS_GRP_HIST_BKT_LOW, ranges[i].low) ||
		    nla_put_u32(skb, ETHTOOL_A_STATS_GRP_HIST_BKT_HI, ranges[i].high) ||
		    nla_put(skb, ETHTOOL_A_STATS_GRP_HIST_VAL, sizeof(u64), &hist[i])) {
			nla_drop_nest(skb, nest);
			return -EMSGSIZE;
		}
		nla_close_nest(skb, nest);
	}
	return 0;
}

static int stats_put_group_data(struct sk_buff *skb, const struct stats_reply_data *data, int g)
{
	switch (g) {
	case ETHTOOL_STATS_ETH_PHY:
		return stat_put_array(skb, data->phy_stats.stats, ARRAY_SIZE(data->phy_stats.stats));
	case ETHTOOL_STATS_ETH_MAC:
		return stat_put_array(skb, data->mac_stats.stats, ARRAY_SIZE(data->mac_stats.stats));
	case ETHTOOL_STATS_ETH_CTRL:
		return stat_put_array(skb, data->ctrl_stats.stats, ARRAY_SIZE(data->ctrl_stats.stats));
	// Reached for RMON alone, as the caller's g stays below ETHTOOL_STATS_COUNT. A new group needs
	// its own case, or it would be sent with RMON's data.
	default: {
		const struct ethtool_rmon_stats *rmon = &data->rmon_stats;

		if (stats_put_hist(skb, ETHTOOL_A_STATS_GRP_HIST_RX, rmon->hist, data->rmon_ranges) ||
		    stats_put_hist(skb, ETHTOOL_A_STATS_GRP_HIST_TX, rmon->hist_tx, data->rmon_ranges))
			return -EMSGSIZE;
		// Only the first four entries go out as plain counters; the histograms were written above.
		return stat_put_array(skb, rmon->stats, 4);
	}
	}
}

static int stats_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
			    const struct ethnl_reply_data *reply_base)
{
	const struct stats_req_info *req_info = container_of(req_base, struct stats_req_info, base);
	const struct stats_reply_data *data = container_of(reply_base, struct stats_reply_data, base);

	// The source is sent once, ahead of the groups, and applies to all of them.
	if (nla_put_u32(skb, ETHTOOL_A_STATS_SRC, req_info->src))
		return -EMSGSIZE;
	for (int g = 0; g < ETHTOOL_STATS_COUNT; g++) {
		struct nlattr *nest;

		if (!(req_info->stat_mask & (1ul << g)))
			continue;
		nest = nla_open_nest(skb, ETHTOOL_A_STATS_GRP);
		if (!nest)
			return -EMSGSIZE;
		// The string-set id is found by adding the group number, so the sets must be numbered in
		// the same order as the groups, without gaps.
		if (nla_put_u32(skb, ETHTOOL_A_STATS_GRP_ID, (u32)g) ||
		    nla_put_u32(skb, ETHTOOL_A_STATS_GRP_SS_ID, (u32)(ETH_SS_STATS_ETH_PHY + g)) ||
		    stats_put_group_data(skb, data, g)) {
			// Drops the whole group, including any counters already written into it.
			nla_drop_nest(skb, nest);
			return -EMSGSIZE;
		}
		nla_close_nest(skb, nest);
	}
	return 0;
}

const struct ethnl_request_ops ethnl_stats_request_ops = {
	.request_cmd = ETHNL_REQ_STATS_GET,
	.reply_cmd = ETHNL_KMSG_STATS_REPLY,
	.hdr_attr = ETHTOOL_A_STATS_HEADER,
	.req_info_size = sizeof(struct stats_req_info),
	.reply_data_size = sizeof(struct stats_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = 0,
	.parse_request = stats_parse_request,
	.prepare_data = stats_prepare_data,
	.reply_size = stats_reply_size,
	.fill_reply = stats_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = nullptr,
	.set = nullptr,
};

/* ---- Sums of the express and the preemptible MAC ---- */

// One counter of the two MACs: the one that keeps it, or their sum.
static void ethtool_aggregate_counters(u64 *dst, const u64 *emac, const u64 *pmac, size_t n)
{
	// Each slot of dst is overwritten, not added to. 100 and 5 give 105; 100 and an unset counter
	// give 100; two unset ones stay unset, because the first branch copies the other unset value.
	for (size_t i = 0; i < n; i++) {
		if (emac[i] == ETHTOOL_STAT_NOT_SET)
			dst[i] = pmac[i];
		else if (pmac[i] == ETHTOOL_STAT_NOT_SET)
			dst[i] = emac[i];
		else
			dst[i] = emac[i] + pmac[i];
	}
}

// Both MACs' records of the group's kind read by op and summed into
// *dst's counters; the rest of the arguments (the RMON ranges) follow.
template <typename Rec, typename... Extra>
static void ethtool_aggregate(struct net_device *dev, Rec *dst, void (*op)(struct net_device *, Rec *, Extra...),
			      Extra... extra)
{
	// Preset the way STATS_PRESET does it, so that a counter one MAC lacks is not added in as all
	// ones.
	Rec emac, pmac;

	memset(emac.stats, 0xff, sizeof(emac.stats));
	memset(pmac.stats, 0xff, sizeof(pmac.stats));
	// The source tells op which MAC to read. A driver that calls these helpers from the same
	// callback must do so only for the aggregate source; doing it for these two as well would
	// recurse without end.
	emac.src = ETHTOOL_MAC_STATS_SRC_EMAC;
	pmac.src = ETHTOOL_MAC_STATS_SRC_PMAC;
	op(dev, &emac, extra...);
	op(dev, &pmac, extra...);
	// Only the counters of dst are written; its src stays as the caller set it.
	ethtool_aggregate_counters(dst->stats, emac.stats, pmac.stats, ARRAY_SIZE(dst->stats));
}

// The callback is called without a test, here and in the helpers below, so the driver must provide
// the one that matches.
void ethtool_aggregate_mac_stats(struct net_device *dev, struct ethtool_eth_mac_stats *mac_stats)
{
	ethtool_aggregate(dev, mac_stats, dev->ethtool_handlers->get_eth_mac_stats);
}

void ethtool_aggregate_phy_stats(struct net_device *dev, struct ethtool_eth_phy_stats *phy_stats)
{
	ethtool_aggregate(dev, phy_stats, dev->ethtool_handlers->get_eth_phy_stats);
}

void ethtool_aggregate_ctrl_stats(struct net_device *dev, struct ethtool_eth_ctrl_stats *ctrl_stats)
{
	ethtool_aggregate(dev, ctrl_stats, dev->ethtool_handlers->get_eth_ctrl_stats);
}

void ethtool_aggregate_rmon_stats(struct net_device *dev, struct ethtool_rmon_stats *rmon_stats)
{
	// The caller has its own ranges: the two answered here are dropped.
	const struct ethtool_rmon_hist_range *dropped = nullptr;

	// Both reads write to this one local pointer, so the caller's own range pointer is not
	// disturbed.
	ethtool_aggregate(dev, rmon_stats, dev->ethtool_handlers->get_rmon_stats, &dropped);
}

// Pause counters are not part of the statistics message above; their record fits the template
// because it too has stats and src.
void ethtool_aggregate_pause_stats(struct net_device *dev, struct ethtool_pause_stats *pause_stats)
{
	ethtool_aggregate(dev, pause_stats, dev->ethtool_handlers->get_pause_stats);
}
