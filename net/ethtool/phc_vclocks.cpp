/*
 * The virtual-clock message of the ethtool family: the virtual PTP clocks
 * built on a device's hardware clock, by index.
 */
#include "netlink.h"

#include <zelvo/slab.h>

// Answers a get request with the number of a device's virtual clocks and the array of their
// indexes. The prepare step fetches both into this record, the size and fill steps read them under
// the same num test, and the cleanup step frees the array. There is no set and no notification.
struct phc_vclocks_reply_data {
	struct ethnl_reply_data base;
	int num;
	// Holds num entries; owned by this record until phc_vclocks_cleanup_data.
	int *index;
};

static int phc_vclocks_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
				    const struct genl_info *)
{
	struct phc_vclocks_reply_data *data = container_of(reply_base, struct phc_vclocks_reply_data, base);
	struct net_device *dev = reply_base->dev;
	int ret;

	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	// A count of zero or below is not treated as a failure: the request still succeeds, and the
	// later steps then add no attributes.
	data->num = ethtool_get_phc_vclocks(dev, &data->index);
	ethnl_ops_complete(dev);
	return 0;
}

static int phc_vclocks_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base)
{
	const struct phc_vclocks_reply_data *data = container_of(reply_base, struct phc_vclocks_reply_data, base);

	if (data->num <= 0)
		return 0;
	// For three clocks this is 8 bytes for the count and 4 + 3 * 4 = 16 for the array, 24 in all.
	return nla_total_size(sizeof(u32)) + nla_total_size((int)sizeof(s32) * data->num);
}

static int phc_vclocks_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *,
				  const struct ethnl_reply_data *reply_base)
{
	const struct phc_vclocks_reply_data *data = container_of(reply_base, struct phc_vclocks_reply_data, base);

	if (data->num <= 0)
		return 0;
	if (nla_put_u32(skb, ETHTOOL_A_PHC_VCLOCKS_NUM, (u32)data->num) ||
	    nla_put(skb, ETHTOOL_A_PHC_VCLOCKS_INDEX, (int)sizeof(s32) * data->num, data->index))
		return -EMSGSIZE;
	return 0;
}

static void phc_vclocks_cleanup_data(struct ethnl_reply_data *reply_base)
{
	struct phc_vclocks_reply_data *data = container_of(reply_base, struct phc_vclocks_reply_data, base);

	// kfree accepts null, so a record without an array needs no test; clearing the pointer keeps a
	// repeated call harmless.
	kfree(data->index);
	data->index = nullptr;
}

const struct ethnl_request_ops ethnl_phc_vclocks_request_ops = {
	.request_cmd = ETHNL_REQ_PHC_VCLOCKS_GET,
	.reply_cmd = ETHNL_KMSG_PHC_VCLOCKS_REPLY,
	.hdr_attr = ETHTOOL_A_PHC_VCLOCKS_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct phc_vclocks_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = 0,
	.parse_request = nullptr,
	.prepare_data = phc_vclocks_prepare_data,
	.reply_size = phc_vclocks_reply_size,
	.fill_reply = phc_vclocks_fill_reply,
	.cleanup_data = phc_vclocks_cleanup_data,
	.set_validate = nullptr,
	.set = nullptr,
};
