/*
 * The features message of the ethtool family: the device's changeable,
 * wanted, active and never-changeable offload sets as 64-bit bit sets
 * named by the feature strings, and the set request, which changes the
 * wanted set, recomputes the features and answers which requested
 * features did not end up as asked and which active ones changed.
 */
#include "netlink.h"

#include <zelvo/errno.h>
#include <zelvo/netdev_features.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>

/* A 64-bit feature set as the two 32-bit words a bit set carries, low word first. */
struct ethnl_feature_words {
	// Bit n of the feature set is bit n % 32 of word n / 32, so feature bit 35 is bit 3 of w[1].
	u32 w[2];
};

static struct ethnl_feature_words ethnl_features_to_words(netdev_features_t features)
{
	return { { (u32)features, (u32)(features >> 32) } };
}

static netdev_features_t ethnl_words_to_features(const unsigned long *words)
{
	return (netdev_features_t)(u32)words[0] | (netdev_features_t)(u32)words[1] << 32;
}

// A snapshot of the device's feature sets, already split into words so that the size and fill
// steps work on identical data even if the device changes between them.
struct features_reply_data {
	struct ethnl_reply_data base;
	struct ethnl_feature_words hw;
	struct ethnl_feature_words wanted;
	struct ethnl_feature_words active;
	struct ethnl_feature_words nochange;
	struct ethnl_feature_words all;
};

static int features_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
				 const struct genl_info *)
{
	struct features_reply_data *data = container_of(reply_base, struct features_reply_data, base);
	struct net_device *dev = reply_base->dev;

	data->hw = ethnl_features_to_words(dev->changeable_features);
	data->wanted = ethnl_features_to_words(dev->requested_features);
	data->active = ethnl_features_to_words(dev->features);
	data->nochange = ethnl_features_to_words(NETDEV_FEAT_NEVER_CHANGE);
	// Every bit set, used as the mask of the changeable features so that the reply covers the
	// features that cannot be changed as well as those that can.
	data->all = ethnl_features_to_words(~(netdev_features_t)0);
	return 0;
}

// Adds up the four bit sets with the same masks that features_fill_reply passes. Any difference
// between the two could leave the buffer too small.
static int features_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *reply_base)
{
	const struct features_reply_data *data = container_of(reply_base, struct features_reply_data, base);
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
	int len = 0, ret;

	ret = ethnl_bitset32_size(data->hw.w, data->all.w, NETDEV_FEAT_COUNT, netdev_feature_names, compact);
	if (ret < 0)
		return ret;
	len += ret;
	// These three go out without a mask, unlike the changeable set sized above.
	const struct ethnl_feature_words *sets[] = { &data->wanted, &data->active, &data->nochange };
	for (const struct ethnl_feature_words *set : sets) {
		ret = ethnl_bitset32_size(set->w, nullptr, NETDEV_FEAT_COUNT, netdev_feature_names, compact);
		if (ret < 0)
			return ret;
		len += ret;
	}
	return len;
}

static int features_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
			       const struct ethnl_reply_data *reply_base)
{
	const struct features_reply_data *data = container_of(reply_base, struct features_reply_data, base);
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
	int ret;

	ret = ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_HW, data->hw.w, data->all.w, NETDEV_FEAT_COUNT,
				 netdev_feature_names, compact);
	if (ret < 0)
		return ret;
	ret = ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_WANTED, data->wanted.w, nullptr, NETDEV_FEAT_COUNT,
				 netdev_feature_names, compact);
	if (ret < 0)
		return ret;
	ret = ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_ACTIVE, data->active.w, nullptr, NETDEV_FEAT_COUNT,
				 netdev_feature_names, compact);
	if (ret < 0)
		return ret;
	return ethnl_put_bitset32(skb, ETHTOOL_A_FEATURES_NOCHANGE, data->nochange.w, nullptr, NETDEV_FEAT_COUNT,
				  netdev_feature_names, compact);
}

// The set callbacks stay null because changes go through ethnl_set_features below, which sends a
// reply of its own with the differences.
const struct ethnl_request_ops ethnl_features_request_ops = {
	.request_cmd = ETHNL_REQ_FEATURES_GET,
	.reply_cmd = ETHNL_KMSG_FEATURES_REPLY,
	.hdr_attr = ETHTOOL_A_FEATURES_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct features_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = 0,
	.parse_request = nullptr,
	.prepare_data = features_prepare_data,
	.reply_size = features_reply_size,
	.fill_reply = features_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = nullptr,
	.set = nullptr,
};

/* ---- The set request ---- */

const struct nla_policy ethnl_features_set_policy[ETHTOOL_A_FEATURES_WANTED + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	{},
	ETHNL_BITSET_NEST,
};

/*
 * The reply to a set: the requested features that did not end up as asked
 * (attribute 3) and the active features that changed (attribute 4), each
 * as value within mask; sent to the requester only.
 */
static int features_send_reply(struct net_device *dev, struct genl_info *info, netdev_features_t wanted,
			       netdev_features_t wanted_mask, netdev_features_t active, netdev_features_t active_mask,
			       bool compact)
{
	// Each pair must stay alive and unchanged until the puts below, as the sizes computed first
	// hold only for the same values and masks.
	struct ethnl_feature_words wv = ethnl_features_to_words(wanted), wm = ethnl_features_to_words(wanted_mask);
	struct ethnl_feature_words av = ethnl_features_to_words(active), am = ethnl_features_to_words(active_mask);
	struct sk_buff *rskb;
	void *reply_payload;
	int reply_len;
	int ret;

	reply_len = ethnl_reply_header_size();
	ret = ethnl_bitset32_size(wv.w, wm.w, NETDEV_FEAT_COUNT, netdev_feature_names, compact);
	if (ret < 0)
		goto err;
	reply_len += ret;
	ret = ethnl_bitset32_size(av.w, am.w, NETDEV_FEAT_COUNT, netdev_feature_names, compact);
	if (ret < 0)
		goto err;
	reply_len += ret;

	// ethnl_reply_init signals failure by a null pointer without a code, so the error is set
	// beforehand.
	ret = -ENOMEM;
	rskb = ethnl_reply_init((size_t)reply_len, dev, ETHNL_KMSG_FEATURES_SET_REPLY, ETHTOOL_A_FEATURES_HEADER, info,
				&reply_payload);
	if (!rskb)
		goto err;
	ret = ethnl_put_bitset32(rskb, ETHTOOL_A_FEATURES_WANTED, wv.w, wm.w, NETDEV_FEAT_COUNT, netdev_feature_names,
				 compact);
	if (!ret)
		ret = ethnl_put_bitset32(rskb, ETHTOOL_A_FEATURES_ACTIVE, av.w, am.w, NETDEV_FEAT_COUNT,
					 netdev_feature_names, compact);
	// The message is still owned here and has to be freed. Running out of room would mean that the
	// sizes above and the puts disagree, which is a programming error and therefore warned about
	// once.
	if (ret < 0) {
		nlmsg_free(rskb);
		WARN_ONCE(ret == -EMSGSIZE, "calculated message payload length (%d) not sufficient\n", reply_len);
		goto err;
	}
	genlmsg_end(rskb, reply_payload);
	// After this call the message is no longer freed here, even when sending fails.
	ret = nlmsg_unicast(info->net->genetlink_sock, rskb, info->portid);
	if (ret >= 0)
		return 0;
err:
	nl_set_err_msg(info->extack, "failed to send reply message");
	return ret;
}

// Applies a change of the wanted features in a fixed order: take a snapshot, merge the request
// into the wanted set, let the core recompute, then compare the active set with the snapshot. The
// recomputation may refuse or add features, so the result is read back from the device and not
// assumed from the request.
int ethnl_set_features(struct sk_buff *skb, struct genl_info *info)
{
	unsigned long req_wanted[2] = {}, req_mask[2] = {};
	netdev_features_t old_active, old_wanted, new_active, wanted, mask;
	struct ethnl_req_info req_info = {};
	struct nlattr **tb = info->attrs;
	struct net_device *dev;
	bool mod;
	int ret;

	(void)skb;
	if (!tb || !tb[ETHTOOL_A_FEATURES_WANTED]) {
		ethnl_set_missing(info->extack, nullptr, ETHTOOL_A_FEATURES_WANTED);
		return -EINVAL;
	}
	ret = ethnl_parse_header(&req_info, tb[ETHTOOL_A_FEATURES_HEADER], info->net, info->extack, true);
	if (ret < 0)
		return ret;
	dev = req_info.dev;

	// The lock is held from the snapshot to the notification, so that the differences computed
	// below come from this request and not from a concurrent change. Later exits must go through
	// the labels at the end, which also drop the device reference obtained with the header.
	rtnl_lock();
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		goto out_rtnl;
	old_active = dev->features;
	old_wanted = dev->requested_features;
	ret = ethnl_parse_bitset(req_wanted, req_mask, NETDEV_FEAT_COUNT, tb[ETHTOOL_A_FEATURES_WANTED],
				 netdev_feature_names, info->extack);
	if (ret < 0)
		goto out_ops;
	wanted = ethnl_words_to_features(req_wanted);
	mask = ethnl_words_to_features(req_mask);
	// The test is on the mask, so merely naming such a feature is refused, even with the value it
	// already has.
	if (mask & NETDEV_FEAT_NEVER_CHANGE) {
		nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_FEATURES_WANTED], nullptr,
				    "attempt to change non-ethtool features");
		ret = -EINVAL;
		goto out_ops;
	}

	// Features outside the mask keep their wanted state. With old wanted 0110, mask 0011 and
	// requested value 0001, the result is 0001 | 0100 = 0101.
	wanted = (wanted & mask) | (old_wanted & ~mask);
	if (wanted != old_wanted) {
		// Only changeable bits are taken over. A requested bit that the device cannot change is
		// dropped here without an error, but stays in the local wanted set and so can still appear
		// in the reply as not fulfilled.
		dev->requested_features = (dev->requested_features & ~dev->changeable_features) |
					  (wanted & dev->changeable_features);
		__netdev_update_features(dev);
	}
	new_active = dev->features;
	mod = new_active != old_active;

	ret = 0;
	if (!(req_info.flags & ETHTOOL_FLAG_OMIT_REPLY)) {
		// Limited to the features the request named. With wanted 0101, mask 0011 and new active
		// 0100 the difference is 0001, and its value bit of 1 says that the feature was asked to
		// be on but is off.
		netdev_features_t wanted_diff = (wanted ^ new_active) & mask;
		// Not limited by the mask, since a change can switch dependent features too. Going from
		// 0110 to 0100 gives the mask 0010 with value 0, a feature that went off.
		netdev_features_t active_diff = old_active ^ new_active;

		// A failed reply becomes the return value of the request, although the feature change is
		// not rolled back.
		ret = features_send_reply(dev, info, wanted & wanted_diff, wanted_diff, new_active & active_diff,
					  active_diff, req_info.flags & ETHTOOL_FLAG_COMPACT_BITSETS);
	}
	// The change happened whatever became of the reply: listeners hear of it.
	if (mod)
		netdev_features_change(dev);

out_ops:
	ethnl_ops_complete(dev);
out_rtnl:
	rtnl_unlock();
	netdev_ref_put(dev);
	return ret;
}
