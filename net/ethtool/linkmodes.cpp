/*
 * The link-modes message of the ethtool family: autonegotiation, our
 * advertised and supported modes and the partner's, speed, lanes, duplex,
 * master/slave and rate matching. A set applies what the request carries;
 * with autonegotiation on and only speed, lanes or duplex asked for, the
 * advertised modes become the supported ones that match them.
 */
#include "netlink.h"

#include <zelvo/bitmap.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/log2.h>

// A get stores one snapshot of the driver's settings in linkmodes_reply_data; the size and fill
// callbacks only read it, so both depend on linkmodes_prepare_data having run. Size and fill have
// to agree on which optional attributes go out. A set works on its own stack copy instead: it
// reads the current settings, merges the request's attributes into them, may derive the advertised
// modes, and calls the driver only if something changed. Checks that need the request alone sit in
// the validate callback, those that need the device's state in the set itself.
struct linkmodes_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_link_ksettings ksettings;
	struct ethtool_link_settings *lsettings;
	/* The partner advertises no mode at all: its bit set is left out. */
	bool peer_empty;
};

// A device without a handler table counts as lacking the capability, so callers need no null check
// of their own.
static bool linkmodes_lanes_supported(const struct net_device *dev)
{
	return dev->ethtool_handlers && (dev->ethtool_handlers->cap_link_lanes_supported & ETHTOOL_CAP_LINK_LANES);
}

static int linkmodes_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
				  const struct genl_info *info)
{
	struct linkmodes_reply_data *data = container_of(reply_base, struct linkmodes_reply_data, base);
	struct net_device *dev = reply_base->dev;
	int ret;

	// The pointer leads back into the same reply data, so a bytewise copy of the struct would
	// still refer to the original's settings.
	data->lsettings = &data->ksettings.base;
	// info may be null here, in which case a failure carries its code but no message.
	ret = ethnl_get_link_ksettings(dev, &data->ksettings, info ? info->extack : nullptr);
	if (ret < 0)
		return ret;
	// Whatever a driver without the capability left in lanes is not reported: zero makes
	// linkmodes_fill_reply omit the attribute.
	if (!linkmodes_lanes_supported(dev))
		data->ksettings.lanes = 0;
	// Decided once here, so that size and fill take the same view of the partner's bit set.
	data->peer_empty = bitmap_empty(data->ksettings.link_modes.lp_advertising, ETH_LINK_MODE_COUNT);
	return 0;
}

// The result is an upper bound: lanes are counted even when zero keeps them out of the reply. A u8
// attribute pads to the same 8 bytes as a u32 one (4 of header, 4 of payload), so the five fixed
// attributes come to 5 * 8 = 40 bytes.
static int linkmodes_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *reply_base)
{
	const struct linkmodes_reply_data *data = container_of(reply_base, struct linkmodes_reply_data, base);
	const struct ethtool_link_ksettings *ksettings = &data->ksettings;
	const struct ethtool_link_settings *lsettings = &ksettings->base;
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
	/* Autonegotiation, duplex and rate matching (u8), speed and lanes (u32). */
	int len = 5 * nla_total_size(sizeof(u32));
	int ret;

	// The bitmaps, names and compact flag must be those given to ethnl_put_bitset in
	// linkmodes_fill_reply, or the reserved length would not fit what is written.
	ret = ethnl_bitset_size(ksettings->link_modes.advertising, ksettings->link_modes.supported, ETH_LINK_MODE_COUNT,
				link_mode_names, compact);
	if (ret < 0)
		return ret;
	len += ret;
	if (!data->peer_empty) {
		ret = ethnl_bitset_size(ksettings->link_modes.lp_advertising, nullptr, ETH_LINK_MODE_COUNT,
					link_mode_names, compact);
		if (ret < 0)
			return ret;
		len += ret;
	}
	// Both master/slave attributes are counted under the same conditions as in
	// linkmodes_fill_reply; a change to one side needs the other.
	if (lsettings->master_slave_cfg != MASTER_SLAVE_CFG_UNSUPPORTED)
		len += nla_total_size(sizeof(u8));
	if (lsettings->master_slave_state != MASTER_SLAVE_STATE_UNSUPPORTED)
		len += nla_total_size(sizeof(u8));
	return len;
}

static int linkmodes_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
				const struct ethnl_reply_data *reply_base)
{
	const struct linkmodes_reply_data *data = container_of(reply_base, struct linkmodes_reply_data, base);
	const struct ethtool_link_ksettings *ksettings = &data->ksettings;
	const struct ethtool_link_settings *lsettings = &ksettings->base;
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;

	if (nla_put_u8(skb, ETHTOOL_A_LINKMODES_AUTONEG, lsettings->autoneg))
		return -EMSGSIZE;
	if (ethnl_put_bitset(skb, ETHTOOL_A_LINKMODES_OURS, ksettings->link_modes.advertising,
			     ksettings->link_modes.supported, ETH_LINK_MODE_COUNT, link_mode_names, compact) < 0)
		return -EMSGSIZE;
	if (!data->peer_empty && ethnl_put_bitset(skb, ETHTOOL_A_LINKMODES_PEER, ksettings->link_modes.lp_advertising,
						  nullptr, ETH_LINK_MODE_COUNT, link_mode_names, compact) < 0)
		return -EMSGSIZE;
	if (nla_put_u32(skb, ETHTOOL_A_LINKMODES_SPEED, lsettings->speed) ||
	    nla_put_u8(skb, ETHTOOL_A_LINKMODES_DUPLEX, lsettings->duplex))
		return -EMSGSIZE;
	if (ksettings->lanes && nla_put_u32(skb, ETHTOOL_A_LINKMODES_LANES, ksettings->lanes))
		return -EMSGSIZE;
	if (lsettings->master_slave_cfg != MASTER_SLAVE_CFG_UNSUPPORTED &&
	    nla_put_u8(skb, ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG, lsettings->master_slave_cfg))
		return -EMSGSIZE;
	if (lsettings->master_slave_state != MASTER_SLAVE_STATE_UNSUPPORTED &&
	    nla_put_u8(skb, ETHTOOL_A_LINKMODES_MASTER_SLAVE_STATE, lsettings->master_slave_state))
		return -EMSGSIZE;
	if (nla_put_u8(skb, ETHTOOL_A_LINKMODES_RATE_MATCHING, lsettings->rate_matching))
		return -EMSGSIZE;
	return 0;
}

// Returns a negative error, or 1 from the shared check when the driver can both read and write
// link settings. ethnl_set_linkmodes calls those handlers without testing them again.
static int ethnl_set_linkmodes_validate(struct ethnl_req_info *req_info, struct genl_info *info)
{
	const struct nlattr *master_slave_cfg = info->attrs[ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG];
	const struct nlattr *lanes = info->attrs[ETHTOOL_A_LINKMODES_LANES];

	if (master_slave_cfg) {
		u8 cfg = nla_get_u8(master_slave_cfg);

		if (cfg < MASTER_SLAVE_CFG_MASTER_PREFERRED || cfg > MASTER_SLAVE_CFG_SLAVE_FORCE) {
			nl_set_err_msg_attr(info->extack, master_slave_cfg, nullptr, "master/slave value is invalid");
			return -EOPNOTSUPP;
		}
	}
	// The policy already limits lanes to 1 to 8, which together with this test leaves 1, 2, 4 and
	// 8; a request for 3 gets past the policy and fails here.
	if (lanes && !is_power_of_2(nla_get_u32(lanes))) {
		nl_set_err_msg_attr(info->extack, lanes, nullptr, "lanes value is invalid");
		return -EINVAL;
	}
	return ethnl_link_ksettings_set_validate(req_info, info);
}

/*
 * Every mode of known speed becomes advertised exactly when it is
 * supported and matches each of speed, lanes and duplex that the request
 * named; port, pause and FEC bits stay as they were. Whether the
 * advertised modes changed.
 */
static bool ethnl_auto_linkmodes(struct ethtool_link_ksettings *ksettings, bool req_speed, bool req_lanes,
				 bool req_duplex)
{
	// The requested speed, lanes and duplex are read from ksettings, so the caller must have
	// merged the request before this runs.
	unsigned long *advertising = ksettings->link_modes.advertising;
	unsigned long old_adv[ETHTOOL_LINK_MODE_WORDS];

	bitmap_copy(old_adv, advertising, ETH_LINK_MODE_COUNT);
	for (unsigned int i = 0; i < ETH_LINK_MODE_COUNT; i++) {
		const struct link_mode_info *info = &link_mode_params[i];

		if (info->speed == SPEED_UNKNOWN)
			continue;
		// A property the request did not name matches every mode. With speed 1000 alone, supported
		// 1000 half and full duplex modes are both advertised, while modes of 100 are cleared.
		if (test_bit(i, ksettings->link_modes.supported) && (!req_speed || info->speed == ksettings->base.speed) &&
		    (!req_lanes || info->lanes == ksettings->lanes) &&
		    (!req_duplex || info->duplex == ksettings->base.duplex))
			__set_bit(i, advertising);
		else
			__clear_bit(i, advertising);
	}
	return !bitmap_equal(old_adv, advertising, ETH_LINK_MODE_COUNT);
}

static int ethnl_set_linkmodes(struct ethnl_req_info *req_info, struct genl_info *info)
{
	struct ethtool_link_ksettings ksettings = {};
	struct ethtool_link_settings *lsettings = &ksettings.base;
	struct net_device *dev = req_info->dev;
	struct netlink_ext_ack *extack = info->extack;
	struct nlattr **tb = info->attrs;
	bool req_speed, req_lanes, req_duplex;
	const struct nlattr *master_slave_cfg = tb[ETHTOOL_A_LINKMODES_MASTER_SLAVE_CFG];
	const struct nlattr *lanes_attr = tb[ETHTOOL_A_LINKMODES_LANES];
	bool mod = false;
	int ret;

	// Starting from the current settings keeps every value the request does not mention, since the
	// driver is handed the whole structure.
	ret = __ethtool_get_link_ksettings(dev, &ksettings);
	if (ret < 0) {
		nl_set_err_msg(extack, "failed to retrieve link settings");
		return ret;
	}
	// Only the settings just read tell whether the device has this option, so the validate
	// callback could not check it.
	if (master_slave_cfg && lsettings->master_slave_cfg == MASTER_SLAVE_CFG_UNSUPPORTED) {
		nl_set_err_msg_attr(extack, master_slave_cfg, nullptr, "master/slave configuration not supported by device");
		return -EOPNOTSUPP;
	}

	// These record that an attribute was sent, not that its value differs: asking again for the
	// current speed still narrows the advertised modes.
	req_speed = tb[ETHTOOL_A_LINKMODES_SPEED];
	req_lanes = lanes_attr;
	req_duplex = tb[ETHTOOL_A_LINKMODES_DUPLEX];

	// Merged first because the tests below go by the resulting mode, whether it was sent or was
	// already set.
	ethnl_update_u8(&lsettings->autoneg, tb[ETHTOOL_A_LINKMODES_AUTONEG], &mod);
	if (lsettings->autoneg == AUTONEG_DISABLE) {
		// The capability is demanded only for a fixed link; with autonegotiation on, the lanes
		// serve to pick among the supported modes.
		if (lanes_attr && !linkmodes_lanes_supported(dev)) {
			nl_set_err_msg_attr(extack, lanes_attr, nullptr, "lanes configuration not supported by device");
			return -EOPNOTSUPP;
		}
		// A fixed link without a lanes request gives up the lanes chosen before.
		if (!lanes_attr && ksettings.lanes) {
			ksettings.lanes = 0;
			mod = true;
		}
	}

	// An error here leaves the device as it was, as only the local copy has been changed so far.
	ret = ethnl_update_bitset(ksettings.link_modes.advertising, ETH_LINK_MODE_COUNT, tb[ETHTOOL_A_LINKMODES_OURS],
				  link_mode_names, extack, &mod);
	if (ret < 0)
		return ret;
	ethnl_update_u32(&lsettings->speed, tb[ETHTOOL_A_LINKMODES_SPEED], &mod);
	ethnl_update_u32(&ksettings.lanes, lanes_attr, &mod);
	ethnl_update_u8(&lsettings->duplex, tb[ETHTOOL_A_LINKMODES_DUPLEX], &mod);
	ethnl_update_u8(&lsettings->master_slave_cfg, master_slave_cfg, &mod);

	// An explicit mode set from the request takes precedence over derived modes. The derivation
	// can be the sole change: if the speed equals the current one, mod is still false until the
	// advertised set differs.
	if (!tb[ETHTOOL_A_LINKMODES_OURS] && lsettings->autoneg != AUTONEG_DISABLE &&
	    (req_speed || req_lanes || req_duplex) && ethnl_auto_linkmodes(&ksettings, req_speed, req_lanes, req_duplex))
		mod = true;

	// Zero tells that nothing changed, as opposed to the 1 returned once the driver has taken new
	// settings.
	if (!mod)
		return 0;
	return ethnl_set_link_ksettings(dev, &ksettings, info);
}

/* Lanes: 1 to 8. */
static constexpr struct nla_policy ethnl_lanes_policy()
{
	struct nla_policy p = nla_pol(NLA_U32);

	// Both bounds are inclusive. Zero is refused, so a request cannot send the value that stands
	// for no lanes in the settings.
	p.validation_type = NLA_VALIDATE_RANGE;
	p.min = 1;
	p.max = 8;
	return p;
}

/* The partner's modes, master/slave state and rate matching are read-only: the strict check refuses them. */
const struct nla_policy ethnl_linkmodes_set_policy[ETHTOOL_A_LINKMODES_LANES + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	nla_pol(NLA_U8),
	{ .type = NLA_NESTED, .validation_type = 0, .len = ETHTOOL_A_BITSET_MAX, .nested_policy = bitset_policy },
	{},
	nla_pol(NLA_U32),
	nla_pol(NLA_U8),
	nla_pol(NLA_U8),
	{},
	ethnl_lanes_policy(),
};

// No cleanup callback is needed, as the reply data owns no separate allocation; the plain request
// header suffices because only its flags are read.
const struct ethnl_request_ops ethnl_linkmodes_request_ops = {
	.request_cmd = ETHNL_REQ_LINKMODES_GET,
	.reply_cmd = ETHNL_KMSG_LINKMODES_REPLY,
	.hdr_attr = ETHTOOL_A_LINKMODES_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct linkmodes_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_LINKMODES_NTF,
	.parse_request = nullptr,
	.prepare_data = linkmodes_prepare_data,
	.reply_size = linkmodes_reply_size,
	.fill_reply = linkmodes_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_linkmodes_validate,
	.set = ethnl_set_linkmodes,
};
