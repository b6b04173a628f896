/*
 * The MAC merge message of the ethtool family: frame preemption, an
 * express and a preemptible MAC sharing one link, with its verification
 * and its counters; and the test whether a device has such a layer, which
 * the pause and statistics messages ask before reading one MAC alone.
 */
#include "netlink.h"

#include <zelvo/errno.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

// A get takes the layer's state from the driver, adds counters if statistics were asked for, and
// writes both out as attributes. A set copies the configurable part of that state into an
// ethtool_mm_cfg, merges the request, checks the combination and hands it to the driver. The
// support tests rest on the same get_mm handler: ethtool_dev_mm_supported brackets the call with
// begin and complete itself, while the double-underscore form leaves that to its caller.
struct mm_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_mm_state state;
	struct ethtool_mm_stats stats;
};

// A get accepts nothing beyond the header, which uses the statistics variant of the policy because
// this message honours ETHTOOL_FLAG_STATS.
const struct nla_policy ethnl_mm_get_policy[ETHTOOL_A_MM_HEADER + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy_stats),
};

static int mm_prepare_data(const struct ethnl_req_info *req_base, struct ethnl_reply_data *reply_base,
			   const struct genl_info *)
{
	struct mm_reply_data *data = container_of(reply_base, struct mm_reply_data, base);
	struct net_device *dev = reply_base->dev;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	int ret;

	if (!ops->get_mm)
		return -EOPNOTSUPP;
	// Bytes of 0xff make every u64 counter equal ETHTOOL_STAT_NOT_SET, so those the driver does
	// not fill in are left out of the reply. This has to precede get_mm_stats.
	memset(&data->stats, 0xff, sizeof(data->stats));
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	ret = ops->get_mm(dev, &data->state);
	// Counters are optional: without the handler the request still succeeds, and its statistics
	// nest goes out empty.
	if (!ret && (req_base->flags & ETHTOOL_FLAG_STATS) && ops->get_mm_stats)
		ops->get_mm_stats(dev, &data->stats);
	// Reached after a failed get_mm too, so each successful begin is paired with a complete.
	ethnl_ops_complete(dev);
	return ret;
}

// Every one of the nine attributes takes 8 bytes with padding, 72 in all. Statistics add 4 for the
// nest header and 6 * 12 for the counters, giving 148; counters not set make the real reply
// shorter.
static int mm_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *)
{
	// Five u8 and four u32 attributes; the counters' nest with six u64.
	int n = 9 * nla_total_size(sizeof(u32));

	if (req_base->flags & ETHTOOL_FLAG_STATS)
		n += nla_total_size(0) + 6 * nla_total_size(sizeof(u64));
	return n;
}

// A counter that is not set returns 0 like a successful put, so the chain in mm_put_stats goes on
// to the next one.
static int mm_put_stat(struct sk_buff *skb, u64 val, u16 attrtype)
{
	// u64 attributes go without an alignment pad: read at any 4-byte boundary.
	if (val == ETHTOOL_STAT_NOT_SET)
		return 0;
	return nla_put(skb, attrtype, sizeof(u64), &val);
}

static int mm_put_stats(struct sk_buff *skb, const struct ethtool_mm_stats *stats)
{
	struct nlattr *nest = nla_open_nest(skb, ETHTOOL_A_MM_STATS);

	if (!nest)
		return -EMSGSIZE;
	if (mm_put_stat(skb, stats->MACMergeFrameAssErrorCount, ETHTOOL_A_MM_STAT_REASSEMBLY_ERRORS) ||
	    mm_put_stat(skb, stats->MACMergeFrameSmdErrorCount, ETHTOOL_A_MM_STAT_SMD_ERRORS) ||
	    mm_put_stat(skb, stats->MACMergeFrameAssOkCount, ETHTOOL_A_MM_STAT_REASSEMBLY_OK) ||
	    mm_put_stat(skb, stats->MACMergeFragCountRx, ETHTOOL_A_MM_STAT_RX_FRAG_COUNT) ||
	    mm_put_stat(skb, stats->MACMergeFragCountTx, ETHTOOL_A_MM_STAT_TX_FRAG_COUNT) ||
	    mm_put_stat(skb, stats->MACMergeHoldCount, ETHTOOL_A_MM_STAT_HOLD_COUNT)) {
		// Takes the half-written nest back out of the message before the error is reported.
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, nest);
	return 0;
}

static int mm_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
			 const struct ethnl_reply_data *reply_base)
{
	const struct mm_reply_data *data = container_of(reply_base, struct mm_reply_data, base);
	const struct ethtool_mm_state *state = &data->state;

	if (nla_put_u8(skb, ETHTOOL_A_MM_TX_ENABLED, state->tx_enabled) ||
	    nla_put_u8(skb, ETHTOOL_A_MM_TX_ACTIVE, state->tx_active) ||
	    nla_put_u8(skb, ETHTOOL_A_MM_PMAC_ENABLED, state->pmac_enabled) ||
	    nla_put_u8(skb, ETHTOOL_A_MM_VERIFY_ENABLED, state->verify_enabled) ||
	    nla_put_u8(skb, ETHTOOL_A_MM_VERIFY_STATUS, (u8)state->verify_status) ||
	    nla_put_u32(skb, ETHTOOL_A_MM_VERIFY_TIME, state->verify_time) ||
	    nla_put_u32(skb, ETHTOOL_A_MM_MAX_VERIFY_TIME, state->max_verify_time) ||
	    nla_put_u32(skb, ETHTOOL_A_MM_TX_MIN_FRAG_SIZE, state->tx_min_frag_size) ||
	    nla_put_u32(skb, ETHTOOL_A_MM_RX_MIN_FRAG_SIZE, state->rx_min_frag_size))
		return -EMSGSIZE;
	// The same flag decides in mm_reply_size whether room for the nest was reserved.
	if ((req_base->flags & ETHTOOL_FLAG_STATS) && mm_put_stats(skb, &data->stats))
		return -EMSGSIZE;
	return 0;
}

// Entries are matched by attribute number, so their order must not shift. Ranges are inclusive:
// 252 passes where 253 is refused. The empty slots belong to attributes that ethnl_set_mm does not
// read.
const struct nla_policy ethnl_mm_set_policy[ETHTOOL_A_MM_MAX + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	nla_pol_max(NLA_U8, 1),
	nla_pol_max(NLA_U8, 1),
	{},
	nla_pol_range(NLA_U32, 60, 252),
	{},
	nla_pol_max(NLA_U8, 1),
	{},
	nla_pol_range(NLA_U32, 1, 128),
	{},
	{},
};

// A set needs get_mm as well, because it builds the new configuration on the current state;
// ethnl_set_mm calls both handlers without testing them.
static int ethnl_set_mm_validate(struct ethnl_req_info *req_info, struct genl_info *)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;

	return ops->get_mm && ops->set_mm ? 1 : -EOPNOTSUPP;
}

// A truth value into a bool, counted as a change only where it differs.
static void mm_update_bool(bool *dst, const struct nlattr *attr, bool *mod)
{
	if (!attr || *dst == !!nla_get_u8(attr))
		return;
	*dst = !!nla_get_u8(attr);
	*mod = true;
}

static int ethnl_set_mm(struct ethnl_req_info *req_info, struct genl_info *info)
{
	struct netlink_ext_ack *extack = info->extack;
	struct net_device *dev = req_info->dev;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_mm_state state = {};
	struct ethtool_mm_cfg cfg = {};
	struct nlattr **tb = info->attrs;
	bool mod = false;
	int ret;

	ret = ops->get_mm(dev, &state);
	if (ret)
		return ret;
	// The driver receives a full configuration, so fields the request leaves out must carry their
	// current values.
	cfg.verify_enabled = state.verify_enabled;
	cfg.verify_time = state.verify_time;
	cfg.tx_enabled = state.tx_enabled;
	cfg.pmac_enabled = state.pmac_enabled;
	cfg.tx_min_frag_size = state.tx_min_frag_size;

	mm_update_bool(&cfg.verify_enabled, tb[ETHTOOL_A_MM_VERIFY_ENABLED], &mod);
	ethnl_update_u32(&cfg.verify_time, tb[ETHTOOL_A_MM_VERIFY_TIME], &mod);
	mm_update_bool(&cfg.tx_enabled, tb[ETHTOOL_A_MM_TX_ENABLED], &mod);
	mm_update_bool(&cfg.pmac_enabled, tb[ETHTOOL_A_MM_PMAC_ENABLED], &mod);
	ethnl_update_u32(&cfg.tx_min_frag_size, tb[ETHTOOL_A_MM_TX_MIN_FRAG_SIZE], &mod);
	// This comes before the checks, so a request that repeats the current values succeeds without
	// their being judged.
	if (!mod)
		return 0;

	// The checks see the merged configuration, values not sent included.
	if (cfg.verify_time > state.max_verify_time) {
		// The limit is the device's own and may be tighter than the fixed range in the policy.
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_MM_VERIFY_TIME], nullptr, "verifyTime exceeds device maximum");
		return -ERANGE;
	}
	// Verification depends on TX, and TX on the pMAC. With all three on, a request that turns off
	// only TX fails here, and one that turns off only the pMAC fails at the next check; the
	// dependent settings must be switched off in the same request.
	if (cfg.verify_enabled && !cfg.tx_enabled) {
		nl_set_err_msg(extack, "Verification requires TX enabled");
		return -EINVAL;
	}
	if (cfg.tx_enabled && !cfg.pmac_enabled) {
		nl_set_err_msg(extack, "TX enabled requires pMAC enabled");
		return -EINVAL;
	}
	ret = ops->set_mm(dev, &cfg, extack);
	return ret < 0 ? ret : 1;
}

const struct ethnl_request_ops ethnl_mm_request_ops = {
	.request_cmd = ETHNL_REQ_MM_GET,
	.reply_cmd = ETHNL_KMSG_MM_REPLY,
	.hdr_attr = ETHTOOL_A_MM_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct mm_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_MM_NTF,
	.parse_request = nullptr,
	.prepare_data = mm_prepare_data,
	.reply_size = mm_reply_size,
	.fill_reply = mm_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_mm_validate,
	.set = ethnl_set_mm,
};

/* ---- Whether a device has the layer ---- */

bool __ethtool_dev_mm_supported(struct net_device *dev)
{
	// Having the handler is not enough: get_mm must also return 0. The state it fills in is
	// discarded.
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_mm_state state = {};

	return ops && ops->get_mm && ops->get_mm(dev, &state) == 0;
}

// Only a request for one MAC alone needs the layer; other sources pass on any device. Since this
// uses the double-underscore test, begin and complete are up to the caller.
int ethnl_check_stats_src(struct net_device *dev, u32 src, const struct genl_info *info)
{
	if ((src == ETHTOOL_MAC_STATS_SRC_EMAC || src == ETHTOOL_MAC_STATS_SRC_PMAC) && !__ethtool_dev_mm_supported(dev)) {
		nl_set_err_msg(info ? info->extack : nullptr, "ethtool_nl: Device does not support MAC merge layer");
		return -EOPNOTSUPP;
	}
	return 0;
}

bool ethtool_dev_mm_supported(struct net_device *dev)
{
	bool supported;

	// The caller must hold the RTNL lock.
	ASSERT_RTNL();
	// A device whose begin fails is reported as lacking the layer, and no complete follows as
	// nothing was begun.
	if (!dev->ethtool_handlers || ethnl_ops_begin(dev) < 0)
		return false;
	supported = __ethtool_dev_mm_supported(dev);
	ethnl_ops_complete(dev);
	return supported;
}
