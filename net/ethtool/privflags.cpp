/*
 * The private-flags message of the ethtool family: the driver's own flag
 * word as a bit set of at most 32 bits under the names its private-flags
 * string set gives.
 */
#include "netlink.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

/* A flag word holds 32 flags; a driver naming more shows the first 32. */
#define ETHNL_PRIV_FLAGS_MAX 32

/* Names, when asked for, are allocated here and freed by the caller. */
static int ethnl_get_priv_flags_info(struct net_device *dev, unsigned int *count, ethnl_names_t *names)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	int nflags;

	// The driver's count comes first because it sizes everything below; a negative value is an
	// errno and goes back as it is, with neither output written.
	nflags = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
	if (nflags < 0)
		return nflags;
	// A caller that only needs the count passes null here, and the allocation and the string query
	// are both skipped.
	if (names) {
		// The driver's own count sizes the array get_strings fills.
		if ((size_t)nflags > SIZE_MAX / ETH_GSTRING_LEN)
			return -ENOMEM;
		u8 *buff = (u8 *)kzalloc((size_t)nflags * ETH_GSTRING_LEN, GFP_KERNEL);
		if (!buff)
			return -ENOMEM;
		// The callback gets no length, so the buffer has to cover the full count the driver
		// reported, not the capped one.
		ops->get_strings(dev, ETH_SS_PRIV_FLAGS, buff);
		*names = (ethnl_names_t)buff;
	}
	// The cap comes after the strings are read. A driver reporting 40 flags fills a buffer of 40
	// names, of which the caller is told of 32; capping earlier would let get_strings write past
	// the end.
	if (nflags > ETHNL_PRIV_FLAGS_MAX) {
		DO_ONCE_LITE_IF(true, pr_warn, "device %s reports more than 32 private flags (%d)\n",
				netdev_print_name(dev), nflags);
		nflags = ETHNL_PRIV_FLAGS_MAX;
	}
	*count = (unsigned int)nflags;
	return 0;
}

// The names array belongs to this record from a successful prepare until privflags_cleanup_data
// frees it.
struct privflags_reply_data {
	struct ethnl_reply_data base;
	ethnl_names_t priv_flag_names;
	unsigned int n_priv_flags;
	u32 priv_flags;
};

static int privflags_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
				  const struct genl_info *)
{
	struct privflags_reply_data *data = container_of(reply_base, struct privflags_reply_data, base);
	struct net_device *dev = reply_base->dev;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	ethnl_names_t names = nullptr;
	unsigned int nflags = 0;
	int ret;

	// All three callbacks are needed, since ethnl_get_priv_flags_info calls the count and string
	// queries without testing them.
	if (!ops->get_priv_flags || !ops->get_sset_count || !ops->get_strings)
		return -EOPNOTSUPP;
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	ret = ethnl_get_priv_flags_info(dev, &nflags, &names);
	// The reply takes the names only on success; on failure names is still null, so nothing is
	// left to free.
	if (ret == 0) {
		data->priv_flags = ops->get_priv_flags(dev);
		data->priv_flag_names = names;
		data->n_priv_flags = nflags;
	}
	// Runs after a failed query too, to pair with the successful begin above.
	ethnl_ops_complete(dev);
	return ret;
}

/* The low n bits: the flags the driver has. */
static u32 privflags_mask(unsigned int n) { return n >= 32 ? ~0u : (1u << n) - 1; }
/* A device without flags shows a set without a mask. */
static const u32 *privflags_mask_of(unsigned int n, u32 *mask)
{
	*mask = privflags_mask(n);
	// The result points at the caller's variable, which must outlive its use. Three flags give
	// mask 0x7; 32 give all ones, chosen apart because shifting a 32-bit value by 32 is undefined.
	return n ? mask : nullptr;
}

static int privflags_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *reply_base)
{
	const struct privflags_reply_data *data = container_of(reply_base, struct privflags_reply_data, base);
	u32 mask;

	// These arguments must match those in privflags_fill_reply, or the size reserved would not fit
	// the set written.
	return ethnl_bitset32_size(&data->priv_flags, privflags_mask_of(data->n_priv_flags, &mask),
				   data->n_priv_flags, data->priv_flag_names,
				   req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
}

static int privflags_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
				const struct ethnl_reply_data *reply_base)
{
	const struct privflags_reply_data *data = container_of(reply_base, struct privflags_reply_data, base);
	u32 mask;

	return ethnl_put_bitset32(skb, ETHTOOL_A_PRIVFLAGS_FLAGS, &data->priv_flags,
				  privflags_mask_of(data->n_priv_flags, &mask), data->n_priv_flags,
				  data->priv_flag_names, req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
}

static void privflags_cleanup_data(struct ethnl_reply_data *reply_base)
{
	struct privflags_reply_data *data = container_of(reply_base, struct privflags_reply_data, base);

	kfree(data->priv_flag_names);
	data->priv_flag_names = nullptr;
}

const struct nla_policy ethnl_privflags_set_policy[ETHTOOL_A_PRIVFLAGS_FLAGS + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	ETHNL_BITSET_NEST,
};

// Returns 1 to let the set go on, or a negative errno.
static int ethnl_set_privflags_validate(struct ethnl_req_info *req_info, struct genl_info *info)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;

	// Tested before the driver's callbacks, so a request without flags gets -EINVAL whatever the
	// driver supports.
	if (!info->attrs[ETHTOOL_A_PRIVFLAGS_FLAGS]) {
		ethnl_set_missing(info->extack, nullptr, ETHTOOL_A_PRIVFLAGS_FLAGS);
		return -EINVAL;
	}
	// Reading is required as well as writing, because the set starts from the driver's current
	// word.
	if (!ops->get_priv_flags || !ops->set_priv_flags || !ops->get_sset_count || !ops->get_strings)
		return -EOPNOTSUPP;
	return 1;
}

static int ethnl_set_privflags(struct ethnl_req_info *req_info, struct genl_info *info)
{
	const struct nlattr *attr = info->attrs[ETHTOOL_A_PRIVFLAGS_FLAGS];
	struct net_device *dev = req_info->dev;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	ethnl_names_t names = nullptr;
	unsigned int nflags;
	bool compact;
	bool mod = false;
	u32 flags;
	int ret;

	ret = ethnl_bitset_is_compact(attr, &compact);
	if (ret < 0)
		return ret;
	// A compact set names no bits: the driver's names are not needed.
	ret = ethnl_get_priv_flags_info(dev, &nflags, compact ? nullptr : &names);
	if (ret < 0)
		return ret;
	// The request is applied to the current word, and the driver is later handed a whole word, not
	// single bits.
	flags = ops->get_priv_flags(dev);
	ret = ethnl_update_bitset32(&flags, nflags, attr, names, info->extack, &mod);
	// When nothing changed the driver is not called, and the result does not become 1.
	if (ret < 0 || !mod)
		goto out;
	ret = ops->set_priv_flags(dev, flags);
	// 1 reports a change made, which sets it apart from a request that changed nothing.
	if (ret == 0)
		ret = 1;
// Every path after the names were fetched ends here, so they are freed on success, error and no
// change alike.
out:
	kfree(names);
	return ret;
}

const struct ethnl_request_ops ethnl_privflags_request_ops = {
	.request_cmd = ETHNL_REQ_PRIVFLAGS_GET,
	.reply_cmd = ETHNL_KMSG_PRIVFLAGS_REPLY,
	.hdr_attr = ETHTOOL_A_PRIVFLAGS_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct privflags_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_PRIVFLAGS_NTF,
	.parse_request = nullptr,
	.prepare_data = privflags_prepare_data,
	.reply_size = privflags_reply_size,
	.fill_reply = privflags_fill_reply,
	.cleanup_data = privflags_cleanup_data,
	.set_validate = ethnl_set_privflags_validate,
	.set = ethnl_set_privflags,
};
