/*
 * The EEE message of the ethtool family: the link modes on which the
 * device advertises energy-efficient Ethernet (of those it supports), the
 * partner's, whether it is active and enabled, and the low-power idle.
 */
#include "netlink.h"

#include <zelvo/errno.h>

/* The legacy 32-bit masks: link modes 0 to 31. */
#define EEE_MODE_BITS 32

// Carries one device's EEE settings from eee_prepare_data, which fills it through the driver, to
// the size and fill steps, which only read it. The three callbacks get a pointer to base and
// recover this record with container_of, so they work only on replies allocated at the size given
// in ethnl_eee_request_ops.
struct eee_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_eee eee;
};

static int eee_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
			    const struct genl_info *)
{
	struct eee_reply_data *data = container_of(reply_base, struct eee_reply_data, base);
	struct net_device *dev = reply_base->dev;
	int ret;

	if (!dev->ethtool_handlers->get_eee)
		return -EOPNOTSUPP;
	// Once begin succeeds, complete must follow whatever the driver answers, so the driver's
	// result is kept in ret and returned only after that call.
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	ret = dev->ethtool_handlers->get_eee(dev, &data->eee);
	ethnl_ops_complete(dev);
	return ret;
}

// Must pass the same masks, bit count and name table as eee_fill_reply, or the buffer could be too
// small for what is put in it. The fixed part comes to 32 bytes, as each of the four small
// attributes takes a 4-byte header plus a value padded to 4 bytes.
static int eee_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *reply_base)
{
	const struct ethtool_eee *eee = &container_of(reply_base, struct eee_reply_data, base)->eee;
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
	int len, ours;

	ours = ethnl_bitset32_size(&eee->advertised, &eee->supported, EEE_MODE_BITS, link_mode_names, compact);
	if (ours < 0)
		return ours;
	len = ethnl_bitset32_size(&eee->lp_advertised, nullptr, EEE_MODE_BITS, link_mode_names, compact);
	if (len < 0)
		return len;
	// Three u8 attributes and the u32 timer.
	return ours + len + 3 * nla_total_size(sizeof(u8)) + nla_total_size(sizeof(u32));
}

static int eee_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
			  const struct ethnl_reply_data *reply_base)
{
	const struct ethtool_eee *eee = &container_of(reply_base, struct eee_reply_data, base)->eee;
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
	int ret;

	// The supported modes go along as the mask of the advertised ones. The partner's modes below
	// have no such mask, so null is passed.
	ret = ethnl_put_bitset32(skb, ETHTOOL_A_EEE_MODES_OURS, &eee->advertised, &eee->supported, EEE_MODE_BITS,
				 link_mode_names, compact);
	if (ret < 0)
		return ret;
	ret = ethnl_put_bitset32(skb, ETHTOOL_A_EEE_MODES_PEER, &eee->lp_advertised, nullptr, EEE_MODE_BITS,
				 link_mode_names, compact);
	if (ret < 0)
		return ret;
	// The double negation turns any nonzero driver value into 1, since a plain cut to u8 would
	// send 0x100 as 0.
	if (nla_put_u8(skb, ETHTOOL_A_EEE_ACTIVE, !!eee->eee_active) ||
	    nla_put_u8(skb, ETHTOOL_A_EEE_ENABLED, !!eee->eee_enabled) ||
	    nla_put_u8(skb, ETHTOOL_A_EEE_TX_LPI_ENABLED, !!eee->tx_lpi_enabled) ||
	    nla_put_u32(skb, ETHTOOL_A_EEE_TX_LPI_TIMER, eee->tx_lpi_timer))
		return -EMSGSIZE;
	return 0;
}

// Indexed by attribute number, so the order of the entries matters. The two empty ones stand for
// the partner's modes and the active state, which ethnl_set_eee does not read.
const struct nla_policy ethnl_eee_set_policy[ETHTOOL_A_EEE_TX_LPI_TIMER + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	ETHNL_BITSET_NEST,
	{}, {},
	nla_pol(NLA_U8),
	nla_pol(NLA_U8),
	nla_pol(NLA_U32),
};

// Requires both handlers because ethnl_set_eee reads the settings before it writes them and calls
// both pointers without a test of its own.
static int ethnl_set_eee_validate(struct ethnl_req_info *req_info, struct genl_info *)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;

	return ops->get_eee && ops->set_eee ? 1 : -EOPNOTSUPP;
}

static int ethnl_set_eee(struct ethnl_req_info *req_info, struct genl_info *info)
{
	struct net_device *dev = req_info->dev;
	struct nlattr **tb = info->attrs;
	struct ethtool_eee eee = {};
	bool mod = false;
	int ret;

	// Starting from the current settings lets attributes absent from the request keep their
	// values, as set_eee is handed the whole structure.
	ret = dev->ethtool_handlers->get_eee(dev, &eee);
	if (ret < 0)
		return ret;
	ret = ethnl_update_bitset32(&eee.advertised, EEE_MODE_BITS, tb[ETHTOOL_A_EEE_MODES_OURS], link_mode_names,
				    info->extack, &mod);
	if (ret < 0)
		return ret;
	ethnl_update_bool32(&eee.eee_enabled, tb[ETHTOOL_A_EEE_ENABLED], &mod);
	ethnl_update_bool32(&eee.tx_lpi_enabled, tb[ETHTOOL_A_EEE_TX_LPI_ENABLED], &mod);
	ethnl_update_u32(&eee.tx_lpi_timer, tb[ETHTOOL_A_EEE_TX_LPI_TIMER], &mod);
	// A request that matches the current state returns 0 without touching the driver, while 1
	// below reports that a change was applied.
	if (!mod)
		return 0;
	ret = dev->ethtool_handlers->set_eee(dev, &eee);
	return ret < 0 ? ret : 1;
}

const struct ethnl_request_ops ethnl_eee_request_ops = {
	.request_cmd = ETHNL_REQ_EEE_GET,
	.reply_cmd = ETHNL_KMSG_EEE_REPLY,
	.hdr_attr = ETHTOOL_A_EEE_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct eee_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_EEE_NTF,
	.parse_request = nullptr,
	.prepare_data = eee_prepare_data,
	.reply_size = eee_reply_size,
	.fill_reply = eee_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_eee_validate,
	.set = ethnl_set_eee,
};
