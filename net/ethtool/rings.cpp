/*
 * The rings message of the ethtool family: descriptor ring maxima and
 * sizes, and the ring options (buffer length, TCP data split, completion
 * entry size, push modes) the driver declares it takes.
 */
#include "netlink.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/sprintf.h>

// Holds what the driver answered during prepare, so that the reply can be filled after the
// device's begin and complete pair has ended. It owns no allocation, hence the null cleanup_data
// below.
struct rings_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_ringparam ringparam;
	struct kernel_ethtool_ringparam kernel_ringparam;
	// Copied from the driver's ops so that rings_fill_reply can decide on the push buffer
	// attributes without going back to the device.
	u32 supported_ring_params;
};

/* What supported_ring_params declares. */
#define ETHTOOL_RING_USE_RX_BUF_LEN 0x01
#define ETHTOOL_RING_USE_CQE_SIZE 0x02
#define ETHTOOL_RING_USE_TX_PUSH 0x04
#define ETHTOOL_RING_USE_RX_PUSH 0x08
// The one bit that also shapes the reply; the others only decide whether a set request is
// accepted.
#define ETHTOOL_RING_USE_TX_PUSH_BUF_LEN 0x10

static int rings_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
			      const struct genl_info *info)
{
	struct rings_reply_data *data = container_of(reply_base, struct rings_reply_data, base);
	struct net_device *dev = reply_base->dev;
	int ret;

	// Tested before ethnl_ops_begin, so this return has nothing to undo.
	if (!dev->ethtool_handlers->get_ringparam)
		return -EOPNOTSUPP;
	data->supported_ring_params = dev->ethtool_handlers->supported_ring_params;
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	// This callback's return is not used, so prepare succeeds once begin has. info may be null, in
	// which case the driver gets no place for a message.
	dev->ethtool_handlers->get_ringparam(dev, &data->ringparam, &data->kernel_ringparam,
					     info ? info->extack : nullptr);
	ethnl_ops_complete(dev);
	return 0;
}

/* Attributes 2 to 16, each 8 bytes at most. */
static int rings_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *) { return 120; }

// Writes at most 15 attributes: eight ring values, five options and two push buffer lengths. At 8
// bytes each that is the 120 of rings_reply_size, so an attribute added here needs that number
// raised.
static int rings_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base)
{
	const struct rings_reply_data *data = container_of(reply_base, struct rings_reply_data, base);
	const struct kernel_ethtool_ringparam *kr = &data->kernel_ringparam;
	const struct ethtool_ringparam *r = &data->ringparam;

	// Only a warning: a larger value is still put in the reply below.
	WARN_ON(kr->tcp_data_split > 2);
	// A maximum of 0 leaves out both values of that ring. With an RX maximum of 4096 and a mini
	// maximum of 0, the RX pair is sent and the mini pair is not. Buffer length, data split and
	// entry size are left out when 0, while the two push modes go out each time, reduced to 0 or
	// 1.
	if ((r->rx_max_pending && (nla_put_u32(skb, ETHTOOL_A_RINGS_RX_MAX, r->rx_max_pending) ||
				   nla_put_u32(skb, ETHTOOL_A_RINGS_RX, r->rx_pending))) ||
	    (r->rx_mini_max_pending && (nla_put_u32(skb, ETHTOOL_A_RINGS_RX_MINI_MAX, r->rx_mini_max_pending) ||
					nla_put_u32(skb, ETHTOOL_A_RINGS_RX_MINI, r->rx_mini_pending))) ||
	    (r->rx_jumbo_max_pending && (nla_put_u32(skb, ETHTOOL_A_RINGS_RX_JUMBO_MAX, r->rx_jumbo_max_pending) ||
					 nla_put_u32(skb, ETHTOOL_A_RINGS_RX_JUMBO, r->rx_jumbo_pending))) ||
	    (r->tx_max_pending && (nla_put_u32(skb, ETHTOOL_A_RINGS_TX_MAX, r->tx_max_pending) ||
				   nla_put_u32(skb, ETHTOOL_A_RINGS_TX, r->tx_pending))) ||
	    (kr->rx_buf_len && nla_put_u32(skb, ETHTOOL_A_RINGS_RX_BUF_LEN, kr->rx_buf_len)) ||
	    (kr->tcp_data_split && nla_put_u8(skb, ETHTOOL_A_RINGS_TCP_DATA_SPLIT, kr->tcp_data_split)) ||
	    (kr->cqe_size && nla_put_u32(skb, ETHTOOL_A_RINGS_CQE_SIZE, kr->cqe_size)) ||
	    nla_put_u8(skb, ETHTOOL_A_RINGS_TX_PUSH, !!kr->tx_push) ||
	    nla_put_u8(skb, ETHTOOL_A_RINGS_RX_PUSH, !!kr->rx_push))
		return -EMSGSIZE;
	// Here the driver's declaration decides, not the value, so a length of 0 is still reported.
	if ((data->supported_ring_params & ETHTOOL_RING_USE_TX_PUSH_BUF_LEN) &&
	    (nla_put_u32(skb, ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN_MAX, kr->tx_push_buf_max_len) ||
	     nla_put_u32(skb, ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, kr->tx_push_buf_len)))
		return -EMSGSIZE;
	return 0;
}

// Entries are placed by attribute number, so their order matters. The four empty slots after the
// header are the maxima, which a set does not read. Buffer length and entry size must be at least
// 1, as 0 is how the reply treats a value not given.
const struct nla_policy ethnl_rings_set_policy[ETHTOOL_A_RINGS_MAX + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	{}, {}, {}, {},
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
	ethnl_pol_min(NLA_U32, 1),
	{},
	ethnl_pol_min(NLA_U32, 1),
	nla_pol_max(NLA_U8, 1),
	nla_pol_max(NLA_U8, 1),
	nla_pol(NLA_U32),
};

// Refuses options the driver has not declared before ethnl_set_rings runs; the plain ring sizes
// need no such bit.
static int ethnl_set_rings_validate(struct ethnl_req_info *req_info, struct genl_info *info)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;
	struct nlattr **tb = info->attrs;
	// One row per optional attribute: the bit that permits it and the message for its refusal. A
	// new option needs a row here, or it would reach the driver unchecked.
	static constexpr struct {
		u16 attr;
		u32 bit;
		const char *msg;
	} options[] = {
		{ ETHTOOL_A_RINGS_RX_BUF_LEN, ETHTOOL_RING_USE_RX_BUF_LEN, "setting rx buf len not supported" },
		{ ETHTOOL_A_RINGS_CQE_SIZE, ETHTOOL_RING_USE_CQE_SIZE, "setting cqe size not supported" },
		{ ETHTOOL_A_RINGS_TX_PUSH, ETHTOOL_RING_USE_TX_PUSH, "setting tx push not supported" },
		{ ETHTOOL_A_RINGS_RX_PUSH, ETHTOOL_RING_USE_RX_PUSH, "setting rx push not supported" },
		{ ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN, ETHTOOL_RING_USE_TX_PUSH_BUF_LEN,
		  "setting tx push buf len is not supported" },
	};

	// The first undeclared option in table order is the one reported. With a driver mask of 0x03,
	// a TX push attribute fails, since 0x03 & 0x04 is 0.
	for (const auto &o : options)
		if (tb[o.attr] && !(ops->supported_ring_params & o.bit)) {
			nl_set_err_msg_attr(info->extack, tb[o.attr], nullptr, o.msg);
			return -EOPNOTSUPP;
		}
	// Both callbacks are required because the set reads the current values before it writes.
	return ops->get_ringparam && ops->set_ringparam ? 1 : -EOPNOTSUPP;
}

// Reads the driver's values, lays the request over them, checks the result and writes it all back.
// Returns 1 for a change, 0 for none, or a negative errno.
static int ethnl_set_rings(struct ethnl_req_info *req_info, struct genl_info *info)
{
	// Zeroed so that a field the driver leaves alone reads as 0. An unfilled maximum then refuses
	// a requested size above 0.
	struct kernel_ethtool_ringparam kernel_ringparam = {};
	struct ethtool_ringparam ringparam = {};
	struct net_device *dev = req_info->dev;
	struct nlattr **tb = info->attrs;
	const struct nlattr *err_attr;
	bool mod = false;
	int ret;

	dev->ethtool_handlers->get_ringparam(dev, &ringparam, &kernel_ringparam, info->extack);
	// The calls share one mod flag, so a single changed value is enough to go on to the checks and
	// the driver.
	ethnl_update_u32(&ringparam.rx_pending, tb[ETHTOOL_A_RINGS_RX], &mod);
	ethnl_update_u32(&ringparam.rx_mini_pending, tb[ETHTOOL_A_RINGS_RX_MINI], &mod);
	ethnl_update_u32(&ringparam.rx_jumbo_pending, tb[ETHTOOL_A_RINGS_RX_JUMBO], &mod);
	ethnl_update_u32(&ringparam.tx_pending, tb[ETHTOOL_A_RINGS_TX], &mod);
	ethnl_update_u32(&kernel_ringparam.rx_buf_len, tb[ETHTOOL_A_RINGS_RX_BUF_LEN], &mod);
	ethnl_update_u32(&kernel_ringparam.cqe_size, tb[ETHTOOL_A_RINGS_CQE_SIZE], &mod);
	ethnl_update_u8(&kernel_ringparam.tx_push, tb[ETHTOOL_A_RINGS_TX_PUSH], &mod);
	ethnl_update_u8(&kernel_ringparam.rx_push, tb[ETHTOOL_A_RINGS_RX_PUSH], &mod);
	ethnl_update_u32(&kernel_ringparam.tx_push_buf_len, tb[ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN], &mod);
	if (!mod)
		return 0;

	// Only a size the request gave is its fault; an excess the driver reported is let through.
	if (ringparam.rx_pending > ringparam.rx_max_pending)
		err_attr = tb[ETHTOOL_A_RINGS_RX];
	else if (ringparam.rx_mini_pending > ringparam.rx_mini_max_pending)
		err_attr = tb[ETHTOOL_A_RINGS_RX_MINI];
	else if (ringparam.rx_jumbo_pending > ringparam.rx_jumbo_max_pending)
		err_attr = tb[ETHTOOL_A_RINGS_RX_JUMBO];
	else if (ringparam.tx_pending > ringparam.tx_max_pending)
		err_attr = tb[ETHTOOL_A_RINGS_TX];
	else
		err_attr = nullptr;
	// Asking for 8192 RX descriptors with a maximum of 4096 ends here, with the error pointing at
	// the RX attribute.
	if (err_attr) {
		nl_set_err_msg_attr(info->extack, err_attr, nullptr, "requested ring size exceeds maximum");
		return -EINVAL;
	}
	if (kernel_ringparam.tx_push_buf_len > kernel_ringparam.tx_push_buf_max_len) {
		// The text carries a number, so it is formatted into the extack's own buffer, which
		// outlasts this function as a local one would not. Without an extack the request still
		// fails, only without a message.
		if (info->extack) {
			snprintf(info->extack->_msg_buf, sizeof(info->extack->_msg_buf),
				 "%sRequested TX push buffer exceeds the maximum of %u%s", "",
				 kernel_ringparam.tx_push_buf_max_len, "");
			nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_RINGS_TX_PUSH_BUF_LEN], nullptr,
					    info->extack->_msg_buf);
		}
		return -EINVAL;
	}
	// The driver gets both complete records, including the values the request did not touch.
	ret = dev->ethtool_handlers->set_ringparam(dev, &ringparam, &kernel_ringparam, info->extack);
	return ret < 0 ? ret : 1;
}

const struct ethnl_request_ops ethnl_rings_request_ops = {
	.request_cmd = ETHNL_REQ_RINGS_GET,
	.reply_cmd = ETHNL_KMSG_RINGS_REPLY,
	.hdr_attr = ETHTOOL_A_RINGS_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct rings_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_RINGS_NTF,
	.parse_request = nullptr,
	.prepare_data = rings_prepare_data,
	.reply_size = rings_reply_size,
	.fill_reply = rings_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_rings_validate,
	.set = ethnl_set_rings,
};
