/*
 * The debug message of the ethtool family: the driver's message classes as
 * a 15-bit set named by the message-class strings, read and set.
 */
#include "netlink.h"
#include "common.h"

#include <zelvo/errno.h>

// Reads and changes a driver's message mask through one table of callbacks for the ethtool netlink
// code. A read copies the mask into the reply data, and the size and fill steps both work from
// that copy, so they describe the same bits. A change starts from the current mask and is written
// back only if a bit differs.
#define ETHNL_MSG_CLASS_COUNT 15
// The bit-set helpers index the names by bit, so the two counts have to match.
static_assert(sizeof(msg_class_names) / ETH_GSTRING_LEN == ETHNL_MSG_CLASS_COUNT);

// Embeds the common reply; the callbacks get a pointer to base and recover this record with
// container_of.
struct debug_reply_data {
	struct ethnl_reply_data base;
	u32 msg_mask;
};

static int debug_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
			      const struct genl_info *)
{
	struct debug_reply_data *data = container_of(reply_base, struct debug_reply_data, base);
	struct net_device *dev = reply_base->dev;
	int ret;

	if (!dev->ethtool_handlers->get_msglevel)
		return -EOPNOTSUPP;
	// Each successful begin is paired with the complete below; a failed one returns without it.
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	data->msg_mask = dev->ethtool_handlers->get_msglevel(dev);
	ethnl_ops_complete(dev);
	return 0;
}

static int debug_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *reply_base)
{
	const struct debug_reply_data *data = container_of(reply_base, struct debug_reply_data, base);

	// Takes the same arguments as the fill step, compact flag included, or the reserved size would
	// not match.
	return ethnl_bitset32_size(&data->msg_mask, nullptr, ETHNL_MSG_CLASS_COUNT, msg_class_names,
				   req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
}

static int debug_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
			    const struct ethnl_reply_data *reply_base)
{
	const struct debug_reply_data *data = container_of(reply_base, struct debug_reply_data, base);

	return ethnl_put_bitset32(skb, ETHTOOL_A_DEBUG_MSGMASK, &data->msg_mask, nullptr, ETHNL_MSG_CLASS_COUNT,
				  msg_class_names, req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS);
}

const struct nla_policy ethnl_debug_set_policy[ETHTOOL_A_DEBUG_MSGMASK + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	ETHNL_BITSET_NEST,
};

// Returns 1 to go ahead. The getter is needed too, because ethnl_set_debug calls it unchecked.
static int ethnl_set_debug_validate(struct ethnl_req_info *req_info, struct genl_info *)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;

	return ops->get_msglevel && ops->set_msglevel ? 1 : -EOPNOTSUPP;
}

static int ethnl_set_debug(struct ethnl_req_info *req_info, struct genl_info *info)
{
	struct net_device *dev = req_info->dev;
	bool mod = false;
	u32 msg_mask;
	int ret;

	msg_mask = dev->ethtool_handlers->get_msglevel(dev);
	ret = ethnl_update_bitset32(&msg_mask, ETHNL_MSG_CLASS_COUNT, info->attrs[ETHTOOL_A_DEBUG_MSGMASK],
				    msg_class_names, info->extack, &mod);
	// An error or an unchanged mask ends here, without calling the driver; 1 below reports a
	// change.
	if (ret < 0 || !mod)
		return ret;
	dev->ethtool_handlers->set_msglevel(dev, msg_mask);
	return 1;
}

const struct ethnl_request_ops ethnl_debug_request_ops = {
	.request_cmd = ETHNL_REQ_DEBUG_GET,
	.reply_cmd = ETHNL_KMSG_DEBUG_REPLY,
	.hdr_attr = ETHTOOL_A_DEBUG_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct debug_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_DEBUG_NTF,
	.parse_request = nullptr,
	.prepare_data = debug_prepare_data,
	.reply_size = debug_reply_size,
	.fill_reply = debug_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_debug_validate,
	.set = ethnl_set_debug,
};
