/*
 * The FEC message of the ethtool family: the configured FEC modes as link
 * modes with the automatic flag, the active mode, and with statistics the
 * corrected, uncorrectable and corrected-bit counters, a total and one
 * value per lane.
 */
#include "netlink.h"

#include <zelvo/bitmap.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

/* One counter group as the reply carries it: the total, then the lanes. */
struct fec_stat_grp {
	// The total is at index 0 and lane n at index n + 1.
	u64 stats[1 + ETHTOOL_MAX_LANES];
	u8 cnt;
};

// The link-mode map has to start out empty, because the conversion that fills it only sets bits.
// active_fec holds a link-mode number and not a FEC bit, with 0 meaning none to report.
struct fec_reply_data {
	struct ethnl_reply_data base;
	unsigned long fec_link_modes[ETHTOOL_LINK_MODE_WORDS];
	u32 active_fec;
	u8 fec_auto;
	struct fec_stat_grp corr, uncorr, corr_bits;
};

/* The FEC bits and their link modes. */
static constexpr struct {
	u32 fec_bit;
	unsigned int link_mode;
} fec_link_mode_map[] = {
	{ ETHTOOL_FEC_OFF, ETH_LINK_MODE_None },
	{ ETHTOOL_FEC_RS, ETH_LINK_MODE_RS },
	{ ETHTOOL_FEC_BASER, ETH_LINK_MODE_BASER },
	{ ETHTOOL_FEC_LLRS, ETH_LINK_MODE_LLRS },
};
// These numbers are sent to user space as bit positions and as the active mode. None of them is 0,
// which leaves 0 free to mean no active mode.
static_assert(ETH_LINK_MODE_None == 49 && ETH_LINK_MODE_RS == 50 && ETH_LINK_MODE_BASER == 51 &&
	      ETH_LINK_MODE_LLRS == 74);

// The automatic bit has no link mode and comes back through fec_auto, for which null may be passed
// when the caller has no use for it. Existing bits of the map are kept.
static void ethtool_fec_to_link_modes(u32 fec, unsigned long *link_modes, u8 *fec_auto)
{
	if (fec_auto)
		*fec_auto = !!(fec & ETHTOOL_FEC_AUTO);
	for (const auto &m : fec_link_mode_map)
		if (fec & m.fec_bit)
			__set_bit(m.link_mode, link_modes);
}

/* The configured FEC bits of a link-mode map, each mode taken out of it. */
static u32 ethtool_link_modes_to_fec(unsigned long *link_modes, bool fec_auto)
{
	u32 fec = fec_auto ? ETHTOOL_FEC_AUTO : 0;

	// Clearing each recognised mode is what lets ethnl_set_fec detect the rest: whatever is still
	// set afterwards is not a FEC mode.
	for (const auto &m : fec_link_mode_map)
		if (__test_and_clear_bit(m.link_mode, link_modes))
			fec |= m.fec_bit;
	return fec;
}

/* The reply's form of a group: a driver's lanes with their sum first, or its total alone. */
static void fec_stats_recalc(struct fec_stat_grp *grp, const struct ethtool_fec_stat *stats)
{
	// The first lane decides the form. Without it the driver's total is used, and if that is unset
	// too the count becomes 0 and the attribute goes out empty.
	if (stats->lanes[0] == ETHTOOL_STAT_NOT_SET) {
		grp->stats[0] = stats->total;
		grp->cnt = stats->total != ETHTOOL_STAT_NOT_SET;
		return;
	}
	grp->cnt = 1;
	grp->stats[0] = 0;
	// Stops at the first unset lane, so lanes must be filled from 0 without gaps. Lanes 5, 7 and
	// then unset give the counters 12, 5, 7 and a count of 3; the driver's own total is ignored.
	for (unsigned int i = 0; i < ETHTOOL_MAX_LANES && stats->lanes[i] != ETHTOOL_STAT_NOT_SET; i++) {
		grp->stats[0] += stats->lanes[i];
		grp->stats[grp->cnt++] = stats->lanes[i];
	}
}

static int fec_prepare_data(const struct ethnl_req_info *req_base, struct ethnl_reply_data *reply_base,
			    const struct genl_info *)
{
	struct fec_reply_data *data = container_of(reply_base, struct fec_reply_data, base);
	struct net_device *dev = reply_base->dev;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_fecparam fec = {};
	unsigned long active[ETHTOOL_LINK_MODE_WORDS] = {};
	int ret;

	if (!ops->get_fecparam)
		return -EOPNOTSUPP;
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	ret = ops->get_fecparam(dev, &fec);
	if (ret)
		goto out_complete;
	if ((req_base->flags & ETHTOOL_FLAG_STATS) && ops->get_fec_stats) {
		struct ethtool_fec_stats stats;

		// All ones is the value of a counter that is not set. A counter the driver leaves alone
		// can thus be told from a real zero.
		memset(&stats, 0xff, sizeof(stats));
		ops->get_fec_stats(dev, &stats);
		fec_stats_recalc(&data->corr, &stats.corrected_blocks);
		fec_stats_recalc(&data->uncorr, &stats.uncorrectable_blocks);
		fec_stats_recalc(&data->corr_bits, &stats.corrected_bits);
	}
	WARN_ON_ONCE(fec.reserved);

	ethtool_fec_to_link_modes(fec.fec, data->fec_link_modes, &data->fec_auto);
	ethtool_fec_to_link_modes(fec.active_fec, active, nullptr);
	// The lowest link mode wins if the driver reports several: with RS and BASER both active the
	// answer is 50. A search that finds nothing returns the bit count, which the next test turns
	// into 0.
	data->active_fec = (u32)find_first_bit(active, ETH_LINK_MODE_COUNT);
	// The automatic bit maps to no link mode: no mapped bit is no active mode.
	if (data->active_fec == ETH_LINK_MODE_COUNT)
		data->active_fec = 0;
out_complete:
	ethnl_ops_complete(dev);
	return ret;
}

/* The nest and three groups of up to nine counters. */
#define FEC_STATS_SIZE 232

static int fec_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *reply_base)
{
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
	const struct fec_reply_data *data = container_of(reply_base, struct fec_reply_data, base);
	int len;

	len = ethnl_bitset_size(data->fec_link_modes, nullptr, ETH_LINK_MODE_COUNT, link_mode_names, compact);
	if (len < 0)
		return len;
	len += nla_total_size(sizeof(u8)) + nla_total_size(sizeof(u32));
	// Reserves the largest possible nest whatever the counters hold. The condition is the flag
	// alone, as in fec_fill_reply, which writes the nest even for a driver without statistics.
	if (req_base->flags & ETHTOOL_FLAG_STATS)
		len += FEC_STATS_SIZE;
	return len;
}
// Ties the literal to its parts: with 4-byte headers and nine counters a group takes 4 + 72 = 76
// bytes, and 4 + 3 * 76 = 232.
static_assert(FEC_STATS_SIZE == NLA_HDRLEN + 3 * (NLA_HDRLEN + 8 * (1 + ETHTOOL_MAX_LANES)));

static int fec_put_stats(struct sk_buff *skb, const struct fec_reply_data *data)
{
	struct nlattr *nest;

	nest = nla_open_nest(skb, ETHTOOL_A_FEC_STATS);
	if (!nest)
		return -EMSGSIZE;
	if (nla_put(skb, ETHTOOL_A_FEC_STAT_CORRECTED, sizeof(u64) * data->corr.cnt, data->corr.stats) ||
	    nla_put(skb, ETHTOOL_A_FEC_STAT_UNCORR, sizeof(u64) * data->uncorr.cnt, data->uncorr.stats) ||
	    nla_put(skb, ETHTOOL_A_FEC_STAT_CORR_BITS, sizeof(u64) * data->corr_bits.cnt, data->corr_bits.stats)) {
		// Removes the partly written nest, so that the message is not left with an unclosed
		// attribute.
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, nest);
	return 0;
}

static int fec_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
			  const struct ethnl_reply_data *reply_base)
{
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
	const struct fec_reply_data *data = container_of(reply_base, struct fec_reply_data, base);
	int ret;

	ret = ethnl_put_bitset(skb, ETHTOOL_A_FEC_MODES, data->fec_link_modes, nullptr, ETH_LINK_MODE_COUNT,
			       link_mode_names, compact);
	if (ret < 0)
		return ret;
	// The active mode is left out altogether when it is 0, so its absence means that none is
	// known.
	if (nla_put_u8(skb, ETHTOOL_A_FEC_AUTO, data->fec_auto) ||
	    (data->active_fec && nla_put_u32(skb, ETHTOOL_A_FEC_ACTIVE, data->active_fec)))
		return -EMSGSIZE;
	if ((req_base->flags & ETHTOOL_FLAG_STATS) && fec_put_stats(skb, data))
		return -EMSGSIZE;
	return 0;
}

const struct nla_policy ethnl_fec_set_policy[ETHTOOL_A_FEC_AUTO + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	ETHNL_BITSET_NEST,
	nla_pol_max(NLA_U8, 1),
};

// Both handlers are needed, as ethnl_set_fec merges the request into the current configuration and
// calls them unchecked.
static int ethnl_set_fec_validate(struct ethnl_req_info *req_info, struct genl_info *)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;

	return ops->get_fecparam && ops->set_fecparam ? 1 : -EOPNOTSUPP;
}

static int ethnl_set_fec(struct ethnl_req_info *req_info, struct genl_info *info)
{
	unsigned long fec_link_modes[ETHTOOL_LINK_MODE_WORDS] = {};
	struct net_device *dev = req_info->dev;
	struct nlattr **tb = info->attrs;
	struct ethtool_fecparam fec = {};
	bool mod = false;
	u8 fec_auto;
	int ret;

	ret = dev->ethtool_handlers->get_fecparam(dev, &fec);
	if (ret < 0)
		return ret;
	// The request edits link modes, so the current FEC bits are converted to that form, updated
	// there and converted back below. The automatic flag travels beside the map because it has no
	// bit in it.
	ethtool_fec_to_link_modes(fec.fec, fec_link_modes, &fec_auto);
	ret = ethnl_update_bitset(fec_link_modes, ETH_LINK_MODE_COUNT, tb[ETHTOOL_A_FEC_MODES], link_mode_names,
				  info->extack, &mod);
	if (ret < 0)
		return ret;
	ethnl_update_u8(&fec_auto, tb[ETHTOOL_A_FEC_AUTO], &mod);
	if (!mod)
		return 0;

	// Drops what get_fecparam reported, including the active mode, so that the driver is handed
	// only the new configuration.
	memset(&fec, 0, sizeof(fec));
	fec.fec = ethtool_link_modes_to_fec(fec_link_modes, fec_auto);
	// Has to come after the conversion, which removes the valid modes. A request for RS plus an
	// ordinary speed mode leaves the speed bit behind and is refused.
	if (!bitmap_empty(fec_link_modes, ETH_LINK_MODE_COUNT)) {
		nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_FEC_MODES], nullptr, "invalid FEC modes requested");
		return -EINVAL;
	}
	// Turning FEC off is a mode with its own bit, so an empty result is an error and not a way to
	// switch it off. The automatic flag alone is enough to pass.
	if (!fec.fec) {
		nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_FEC_MODES], nullptr, "no FEC modes set");
		return -EINVAL;
	}
	ret = dev->ethtool_handlers->set_fecparam(dev, &fec);
	return ret < 0 ? ret : 1;
}

const struct ethnl_request_ops ethnl_fec_request_ops = {
	.request_cmd = ETHNL_REQ_FEC_GET,
	.reply_cmd = ETHNL_KMSG_FEC_REPLY,
	.hdr_attr = ETHTOOL_A_FEC_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct fec_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_FEC_NTF,
	.parse_request = nullptr,
	.prepare_data = fec_prepare_data,
	.reply_size = fec_reply_size,
	.fill_reply = fec_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_fec_validate,
	.set = ethnl_set_fec,
};
