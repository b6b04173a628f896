/*
 * The wake-on-LAN message of the ethtool family: the modes the device
 * wakes on within those it offers, and the magic-packet password. The
 * password goes only into replies to a request (whose sender holds the
 * administration right) and never into notifications.
 */
#include "netlink.h"
#include "common.h"

#include <zelvo/errno.h>
#include <zelvo/string.h>

// Reads the wake-up settings for replies and changes them by read, modify and write. For a reply
// wol_prepare_data takes a snapshot through get_wol and decides whether the password may be shown;
// sizing and filling then follow that one decision. For a change ethnl_set_wol starts from the
// current settings, applies the request to a local copy and hands it to set_wol only if something
// differs.
#define ETHNL_WOL_MODE_COUNT 8
// Bit n takes its name from row n, so the count must equal the number of rows.
static_assert(sizeof(wol_mode_names) / ETH_GSTRING_LEN == ETHNL_WOL_MODE_COUNT);

struct wol_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_wolinfo wol;
	// Decided once while preparing, so that the size and the contents cannot disagree about the
	// password.
	bool show_sopass;
};

static int wol_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
			    const struct genl_info *info)
{
	struct wol_reply_data *data = container_of(reply_base, struct wol_reply_data, base);
	struct net_device *dev = reply_base->dev;
	int ret;

	// Checked before ethnl_ops_begin, so this exit has nothing to complete.
	if (!dev->ethtool_handlers->get_wol)
		return -EOPNOTSUPP;
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	dev->ethtool_handlers->get_wol(dev, &data->wol);
	ethnl_ops_complete(dev);
	// A notification is built without a request message.
	data->show_sopass = info && info->nlh && (data->wol.supported & WAKE_MAGICSECURE);
	return 0;
}

static int wol_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *reply_base)
{
	const struct wol_reply_data *data = container_of(reply_base, struct wol_reply_data, base);
	int len;

	// The supported modes serve as the mask, so a reader can tell a mode that is off from one the
	// device lacks.
	len = ethnl_bitset32_size(&data->wol.wolopts, &data->wol.supported, ETHNL_WOL_MODE_COUNT, wol_mode_names,
				  req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
	if (len < 0)
		return len;
	if (data->show_sopass)
		len += nla_total_size(SOPASS_MAX);
	return len;
}

static int wol_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
			  const struct ethnl_reply_data *reply_base)
{
	const struct wol_reply_data *data = container_of(reply_base, struct wol_reply_data, base);
	int ret;

	ret = ethnl_put_bitset32(skb, ETHTOOL_A_WOL_MODES, &data->wol.wolopts, &data->wol.supported,
				 ETHNL_WOL_MODE_COUNT, wol_mode_names, req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
	if (ret < 0)
		return ret;
	if (data->show_sopass && nla_put(skb, ETHTOOL_A_WOL_SOPASS, SOPASS_MAX, data->wol.sopass))
		return -EMSGSIZE;
	return 0;
}

const struct nla_policy ethnl_wol_set_policy[ETHTOOL_A_WOL_SOPASS + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	ETHNL_BITSET_NEST,
	nla_pol(NLA_BINARY, SOPASS_MAX),
};

// Both callbacks are required even though this is a change, because ethnl_set_wol reads the
// current settings before it writes.
static int ethnl_set_wol_validate(struct ethnl_req_info *req_info, struct genl_info *)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;

	return ops->get_wol && ops->set_wol ? 1 : -EOPNOTSUPP;
}

// Returns 1 after a change, 0 when the request matches the current settings and a negative error
// otherwise.
static int ethnl_set_wol(struct ethnl_req_info *req_info, struct genl_info *info)
{
	struct ethtool_wolinfo wol = {};
	struct net_device *dev = req_info->dev;
	struct nlattr **tb = info->attrs;
	bool mod = false;
	int ret;

	wol.cmd = ETHTOOL_GET_WOL;
	dev->ethtool_handlers->get_wol(dev, &wol);
	ret = ethnl_update_bitset32(&wol.wolopts, ETHNL_WOL_MODE_COUNT, tb[ETHTOOL_A_WOL_MODES], wol_mode_names,
				    info->extack, &mod);
	if (ret < 0)
		return ret;
	// Checked on the merged result, not on the request alone. With supported 0x22 and a result of
	// 0x21 the rest is 0x01, so the request is refused before the device is touched.
	if (wol.wolopts & ~wol.supported) {
		nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_WOL_MODES], nullptr, "cannot enable unsupported WoL mode");
		return -EINVAL;
	}
	if (tb[ETHTOOL_A_WOL_SOPASS]) {
		const struct nlattr *attr = tb[ETHTOOL_A_WOL_SOPASS];
		// A password shorter than SOPASS_MAX replaces just its leading bytes; the others keep the
		// values read from the device.
		size_t len = (size_t)nla_len(attr) < SOPASS_MAX ? (size_t)nla_len(attr) : SOPASS_MAX;

		if (!(wol.supported & WAKE_MAGICSECURE)) {
			nl_set_err_msg_attr(info->extack, attr, nullptr, "magicsecure not supported, cannot set password");
			return -EINVAL;
		}
		// Sending the current password again does not count as a change, so it causes no call to
		// set_wol by itself.
		if (memcmp(wol.sopass, nla_data(attr), len)) {
			memcpy(wol.sopass, nla_data(attr), len);
			mod = true;
		}
	}
	if (!mod)
		return 0;
	ret = dev->ethtool_handlers->set_wol(dev, &wol);
	if (ret)
		return ret;
	// Updated after the driver has accepted the settings, so a failed call leaves the old state in
	// place. Any enabled mode makes it true.
	dev->wol_enabled = !!wol.wolopts;
	return 1;
}

const struct ethnl_request_ops ethnl_wol_request_ops = {
	.request_cmd = ETHNL_REQ_WOL_GET,
	.reply_cmd = ETHNL_KMSG_WOL_REPLY,
	.hdr_attr = ETHTOOL_A_WOL_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct wol_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_WOL_NTF,
	.parse_request = nullptr,
	.prepare_data = wol_prepare_data,
	.reply_size = wol_reply_size,
	.fill_reply = wol_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_wol_validate,
	.set = ethnl_set_wol,
};
