/*
 * The RSS message of the ethtool family: the hash function, indirection
 * table and hash key of the default context or of a numbered one. Single
 * requests only; the table and the key share one buffer the reply owns.
 */
#include "netlink.h"

#include <zelvo/errno.h>
#include <zelvo/slab.h>

struct rss_req_info {
	struct ethnl_req_info base;
	u32 rss_context;
};

struct rss_reply_data {
	struct ethnl_reply_data base;
	u32 indir_size;
	u32 hkey_size;
	u32 hfunc;
	/* Both in one allocation, the table first; null when the size is 0. */
	u32 *indir_table;
	u8 *hkey;
};

static int rss_parse_request(struct ethnl_req_info *req_base, struct nlattr **tb, struct netlink_ext_ack *)
{
	struct rss_req_info *request = container_of(req_base, struct rss_req_info, base);

	if (tb[ETHTOOL_A_RSS_CONTEXT])
		request->rss_context = nla_get_u32(tb[ETHTOOL_A_RSS_CONTEXT]);
	return 0;
}

/* The buffer's start, whichever part it holds. */
static void *rss_buffer(const struct rss_reply_data *data)
{
	return data->indir_table ? (void *)data->indir_table : (void *)data->hkey;
}

static void rss_free_buffer(struct rss_reply_data *data)
{
	kfree(rss_buffer(data));
	data->indir_table = nullptr;
	data->hkey = nullptr;
}

static int rss_prepare_data(const struct ethnl_req_info *req_base, struct ethnl_reply_data *reply_base,
			    const struct genl_info *)
{
	const struct rss_req_info *request = container_of(req_base, struct rss_req_info, base);
	struct rss_reply_data *data = container_of(reply_base, struct rss_reply_data, base);
	struct net_device *dev = reply_base->dev;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	u8 hfunc = 0;
	u8 *buf;
	int ret;

	if (!ops->get_rxfh || (request->rss_context && !ops->get_rxfh_context))
		return -EOPNOTSUPP;
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	data->indir_size = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
	data->hkey_size = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
	// Sizes the driver reports that no buffer can hold are no configuration to read.
	if (data->indir_size > (SIZE_MAX - data->hkey_size) / sizeof(u32)) {
		ret = -ENOMEM;
		goto out;
	}
	buf = (u8 *)kzalloc((size_t)data->indir_size * sizeof(u32) + data->hkey_size, GFP_KERNEL);
	if (!buf) {
		ret = -ENOMEM;
		goto out;
	}
	if (data->indir_size)
		data->indir_table = (u32 *)buf;
	if (data->hkey_size)
		data->hkey = buf + data->indir_size * sizeof(u32);
	if (!data->indir_size && !data->hkey_size)
		kfree(buf);

	if (request->rss_context)
		ret = ops->get_rxfh_context(dev, data->indir_table, data->hkey, &hfunc, request->rss_context);
	else
		ret = ops->get_rxfh(dev, data->indir_table, data->hkey, &hfunc);
	if (ret == 0)
		data->hfunc = hfunc;
	else
		// A failed prepare has no cleanup step after it: the buffer goes now.
		rss_free_buffer(data);
out:
	ethnl_ops_complete(dev);
	return ret;
}

static int rss_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base)
{
	const struct rss_reply_data *data = container_of(reply_base, struct rss_reply_data, base);

	return nla_total_size(sizeof(u32)) + nla_total_size((int)(sizeof(u32) * data->indir_size)) +
	       nla_total_size((int)data->hkey_size);
}

static int rss_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base)
{
	const struct rss_reply_data *data = container_of(reply_base, struct rss_reply_data, base);

	if ((data->hfunc && nla_put_u32(skb, ETHTOOL_A_RSS_HFUNC, data->hfunc)) ||
	    (data->indir_size &&
	     nla_put(skb, ETHTOOL_A_RSS_INDIR, (int)(sizeof(u32) * data->indir_size), data->indir_table)) ||
	    (data->hkey_size && nla_put(skb, ETHTOOL_A_RSS_HKEY, (int)data->hkey_size, data->hkey)))
		return -EMSGSIZE;
	return 0;
}

static void rss_cleanup_data(struct ethnl_reply_data *reply_base)
{
	rss_free_buffer(container_of(reply_base, struct rss_reply_data, base));
}

const struct nla_policy ethnl_rss_get_policy[ETHTOOL_A_RSS_CONTEXT + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	nla_pol(NLA_U32),
};

const struct ethnl_request_ops ethnl_rss_request_ops = {
	.request_cmd = ETHNL_REQ_RSS_GET,
	.reply_cmd = ETHNL_KMSG_RSS_REPLY,
	.hdr_attr = ETHTOOL_A_RSS_HEADER,
	.req_info_size = sizeof(struct rss_req_info),
	.reply_data_size = sizeof(struct rss_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = 0,
	.parse_request = rss_parse_request,
	.prepare_data = rss_prepare_data,
	.reply_size = rss_reply_size,
	.fill_reply = rss_fill_reply,
	.cleanup_data = rss_cleanup_data,
	.set_validate = nullptr,
	.set = nullptr,
};
