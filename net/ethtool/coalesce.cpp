/*
 * The coalescing message of the ethtool family: the 22 parameters of the
 * ioctl record and the netlink-only ones, each reported when non-zero or
 * declared, and set only where the driver declares it takes them.
 */
#include "netlink.h"

#include <zelvo/errno.h>

// Reports and changes interrupt coalescing settings, which are spread over two driver records but
// addressed by one run of attribute numbers. Loops over that run drive the reply, the support
// check and the update, and small helpers map each number to its field and to its bit in the
// driver's supported mask. A get copies the mask and both records into the reply data before
// attributes are written. A set rejects undeclared attributes first, then reads the records,
// overlays the request and writes both back, with a second pass when modes and values change
// together.
struct coalesce_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_coalesce coalesce;
	struct kernel_ethtool_coalesce kernel_coalesce;
	// Copy of the driver's declared mask, kept so that the fill step can tell a supported
	// parameter that is zero from one the driver does not have.
	u32 supported_params;
};

/* Attribute a (2 to 28) stands for bit a - 2 of the supported parameters. */
static constexpr u32 attr_to_mask(unsigned int attr) { return 1u << (attr - ETHTOOL_A_COALESCE_RX_USECS); }

/* Attributes 24 and 25 are kernel-only u8 values; 26 to 28 kernel-only u32 values. */
static u32 *coalesce_kernel_u32(struct kernel_ethtool_coalesce *k, unsigned int attr)
{
	switch (attr) {
	case ETHTOOL_A_COALESCE_TX_AGGR_MAX_BYTES:
		return &k->tx_aggr_max_bytes;
	case ETHTOOL_A_COALESCE_TX_AGGR_MAX_FRAMES:
		return &k->tx_aggr_max_frames;
	// Takes every number not named above, so callers must have dealt with attributes 2 to 25
	// before they come here.
	default:
		return &k->tx_aggr_time_usecs;
	}
}

static int coalesce_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
				 const struct genl_info *info)
{
	struct coalesce_reply_data *data = container_of(reply_base, struct coalesce_reply_data, base);
	struct net_device *dev = reply_base->dev;
	int ret;

	if (!dev->ethtool_handlers->get_coalesce)
		return -EOPNOTSUPP;
	data->supported_params = dev->ethtool_handlers->supported_coalesce_params;
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	// info may be null, in which case the driver gets no extack to write a message to.
	ret = dev->ethtool_handlers->get_coalesce(dev, &data->coalesce, &data->kernel_coalesce,
						  info ? info->extack : nullptr);
	ethnl_ops_complete(dev);
	return ret;
}

/* Attributes 2 to 28, each 8 bytes at most. */
static int coalesce_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *) { return 216; }

// Modes are on/off switches carried as u8, as opposed to the u32 values. The split decides the
// width in a reply and which change flag a set raises.
static bool coalesce_is_mode(unsigned int attr)
{
	return attr == ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX || attr == ETHTOOL_A_COALESCE_USE_ADAPTIVE_TX ||
	       attr == ETHTOOL_A_COALESCE_USE_CQE_MODE_TX || attr == ETHTOOL_A_COALESCE_USE_CQE_MODE_RX;
}

/* The value attribute attr holds in the records. */
static u32 coalesce_value(const struct coalesce_reply_data *data, unsigned int attr)
{
	// The ioctl record is indexed from 0, so attribute 2 is parameter 0 and attribute 23 is
	// parameter 21. The cast drops const only because the helper returns a writable pointer; the
	// value is just read.
	if (attr <= ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL)
		return *ethtool_coalesce_param((struct ethtool_coalesce *)&data->coalesce, attr - ETHTOOL_A_COALESCE_RX_USECS);
	if (attr == ETHTOOL_A_COALESCE_USE_CQE_MODE_TX)
		return data->kernel_coalesce.use_cqe_mode_tx;
	if (attr == ETHTOOL_A_COALESCE_USE_CQE_MODE_RX)
		return data->kernel_coalesce.use_cqe_mode_rx;
	return *coalesce_kernel_u32((struct kernel_ethtool_coalesce *)&data->kernel_coalesce, attr);
}

static int coalesce_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *,
			       const struct ethnl_reply_data *reply_base)
{
	const struct coalesce_reply_data *data = container_of(reply_base, struct coalesce_reply_data, base);

	for (unsigned int attr = ETHTOOL_A_COALESCE_RX_USECS; attr <= ETHTOOL_A_COALESCE_MAX; attr++) {
		u32 val = coalesce_value(data, attr);
		int err;

		// A zero is sent only if the driver declares the parameter, while a non-zero value goes
		// out even when undeclared.
		if (!val && !(data->supported_params & attr_to_mask(attr)))
			continue;
		// Modes from the ioctl record are u32 fields, so !! folds them to 0 or 1 before they are
		// narrowed; a plain cast would turn 256 into 0.
		if (coalesce_is_mode(attr))
			err = nla_put_u8(skb, (int)attr, !!val);
		else
			err = nla_put_u32(skb, (int)attr, val);
		if (err)
			return -EMSGSIZE;
	}
	return 0;
}

// Indexed by attribute number, so the order of entries must follow the numbering. The modes at 24
// and 25 are limited to 1 here, whereas 11 and 12 accept any u8 and are folded to 0 or 1 when
// applied.
const struct nla_policy ethnl_coalesce_set_policy[ETHTOOL_A_COALESCE_MAX + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_U32), /* 2 to 5 */
	nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_U32), /* 6 to 9 */
	nla_pol(NLA_U32),							/* 10 */
	nla_pol(NLA_U8), nla_pol(NLA_U8),					/* 11, 12 */
	nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_U32), /* 13 to 16 */
	nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_U32), /* 17 to 20 */
	nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_U32),			/* 21 to 23 */
	nla_pol_max(NLA_U8, 1), nla_pol_max(NLA_U8, 1),				/* 24, 25 */
	nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_U32),			/* 26 to 28 */
};

static int ethnl_set_coalesce_validate(struct ethnl_req_info *req_info, struct genl_info *info)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;
	struct nlattr **tb = info->attrs;

	if (!ops->get_coalesce || !ops->set_coalesce)
		return -EOPNOTSUPP;
	// One undeclared attribute refuses the whole request before anything is written. Attribute 24,
	// for example, needs bit 22 of the driver's mask.
	for (unsigned int a = ETHTOOL_A_COALESCE_RX_USECS; a <= ETHTOOL_A_COALESCE_MAX; a++)
		if (tb[a] && !(ops->supported_coalesce_params & attr_to_mask(a))) {
			nl_set_err_msg_attr(info->extack, tb[a], nullptr, "cannot modify an unsupported parameter");
			return -EINVAL;
		}
	return 1;
}

/* One read, apply and write (forced: written even when nothing differs); *dual is set when a mode and a value both changed. */
static int __ethnl_set_coalesce(struct ethnl_req_info *req_info, struct genl_info *info, bool *dual, bool forced)
{
	struct kernel_ethtool_coalesce kernel_coalesce = {};
	struct ethtool_coalesce coalesce = {};
	struct net_device *dev = req_info->dev;
	struct nlattr **tb = info->attrs;
	bool mod = false, mod_mode = false;
	int ret;

	// Starting from the driver's current values keeps parameters the request does not name, since
	// the write below passes both records whole.
	ret = dev->ethtool_handlers->get_coalesce(dev, &coalesce, &kernel_coalesce, info->extack);
	if (ret < 0)
		return ret;
	for (unsigned int a = ETHTOOL_A_COALESCE_RX_USECS; a <= ETHTOOL_A_COALESCE_MAX; a++) {
		// The order of the branches matters: the two CQE modes live in the kernel record and must
		// be taken before the general mode test, whose branch indexes the ioctl record.
		if (a == ETHTOOL_A_COALESCE_USE_CQE_MODE_TX)
			ethnl_update_u8(&kernel_coalesce.use_cqe_mode_tx, tb[a], &mod_mode);
		else if (a == ETHTOOL_A_COALESCE_USE_CQE_MODE_RX)
			ethnl_update_u8(&kernel_coalesce.use_cqe_mode_rx, tb[a], &mod_mode);
		else if (coalesce_is_mode(a)) {
			u32 *field = ethtool_coalesce_param(&coalesce, a - ETHTOOL_A_COALESCE_RX_USECS);
			// Compared as truth values, so a request of 5 on a field holding 1 is no change and
			// does not raise mod_mode.
			if (tb[a] && !!*field != !!nla_get_u8(tb[a])) {
				*field = !!nla_get_u8(tb[a]);
				mod_mode = true;
			}
		} else if (a <= ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL)
			ethnl_update_u32(ethtool_coalesce_param(&coalesce, a - ETHTOOL_A_COALESCE_RX_USECS), tb[a], &mod);
		else
			ethnl_update_u32(coalesce_kernel_u32(&kernel_coalesce, a), tb[a], &mod);
	}
	*dual = mod && mod_mode;
	// On a forced pass the fresh read may already match the request, and without this exception
	// the second write would be skipped.
	if (!mod && !mod_mode && !forced)
		return 0;
	ret = dev->ethtool_handlers->set_coalesce(dev, &coalesce, &kernel_coalesce, info->extack);
	return ret < 0 ? ret : 1;
}

/*
 * A driver may read its values differently once a mode changed: a request
 * that changes a mode and a value applies them twice, the second time on
 * what the first call left.
 */
static int ethnl_set_coalesce(struct ethnl_req_info *req_info, struct genl_info *info)
{
	bool dual = false;
	int ret;

	// A result of 0 means nothing differed and nothing was written, so only a positive one can
	// lead to a second pass.
	ret = __ethnl_set_coalesce(req_info, info, &dual, false);
	if (ret > 0 && dual) {
		// This pass reads the driver again, so the values are laid over what it holds under the
		// new mode. If it fails, its error is returned although the first write has already been
		// made.
		int again = __ethnl_set_coalesce(req_info, info, &dual, true);
		if (again < 0)
			return again;
	}
	return ret;
}

// The set callback relies on set_validate having run first, as it calls get_coalesce and
// set_coalesce without testing that they exist.
const struct ethnl_request_ops ethnl_coalesce_request_ops = {
	.request_cmd = ETHNL_REQ_COALESCE_GET,
	.reply_cmd = ETHNL_KMSG_COALESCE_REPLY,
	.hdr_attr = ETHTOOL_A_COALESCE_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct coalesce_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_COALESCE_NTF,
	.parse_request = nullptr,
	.prepare_data = coalesce_prepare_data,
	.reply_size = coalesce_reply_size,
	.fill_reply = coalesce_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_coalesce_validate,
	.set = ethnl_set_coalesce,
};
