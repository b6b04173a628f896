/*
 * The module message of the ethtool family: the power-mode policy of a
 * device's plug-in module and the mode it runs in, and changing the
 * policy.
 */
#include "netlink.h"

#include <zelvo/errno.h>
#include <zelvo/kernel.h>

// Reads a plug-in module's power policy and mode from the driver, and applies a requested policy
// only when it differs from the current one. A get runs module_prepare_data first;
// module_reply_size then sizes the result kept in module_reply_data and module_fill_reply writes
// it, so these two must test the same fields. A set passes ethnl_set_module_validate before
// ethnl_set_module, which relies on its checks. The table at the end hands these steps to the
// shared get, dump, set and notification code.
struct module_reply_data {
	struct ethnl_reply_data base;
	struct ethtool_module_power_mode_params power;
};

static int module_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
			       const struct genl_info *info)
{
	struct module_reply_data *data = container_of(reply_base, struct module_reply_data, base);
	struct net_device *dev = reply_base->dev;
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	int ret;

	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	// Without this hook ret keeps begin's non-negative result, so the request still succeeds.
	if (ops->get_module_power_mode)
		ret = ops->get_module_power_mode(dev, &data->power, info ? info->extack : nullptr);
	// begin has succeeded, so complete must run even when the hook failed; ret carries that
	// failure out.
	ethnl_ops_complete(dev);
	return ret;
}

static int module_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base)
{
	const struct module_reply_data *data = container_of(reply_base, struct module_reply_data, base);
	int len = 0;

	// Zero means not reported. With both values set the sum is 8 + 8 = 16 bytes, since a one-byte
	// attribute pads to 8; with neither it is 0.
	if (data->power.policy)
		len += nla_total_size(sizeof(u8));
	if (data->power.mode)
		len += nla_total_size(sizeof(u8));
	return len;
}

static int module_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *,
			     const struct ethnl_reply_data *reply_base)
{
	const struct module_reply_data *data = container_of(reply_base, struct module_reply_data, base);

	if (data->power.policy && nla_put_u8(skb, ETHTOOL_A_MODULE_POWER_MODE_POLICY, (u8)data->power.policy))
		return -EMSGSIZE;
	if (data->power.mode && nla_put_u8(skb, ETHTOOL_A_MODULE_POWER_MODE, (u8)data->power.mode))
		return -EMSGSIZE;
	return 0;
}

const struct nla_policy ethnl_module_set_policy[ETHTOOL_A_MODULE_POWER_MODE_POLICY + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	nla_pol_range(NLA_U8, ETHTOOL_MODULE_POWER_MODE_POLICY_HIGH, ETHTOOL_MODULE_POWER_MODE_POLICY_AUTO),
};

static int ethnl_set_module_validate(struct ethnl_req_info *req_info, struct genl_info *info)
{
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;
	struct nlattr **tb = info->attrs;

	if (!tb[ETHTOOL_A_MODULE_POWER_MODE_POLICY])
		return 0;
	// The get hook is required too, because ethnl_set_module reads the current policy before it
	// writes.
	if (!ops->get_module_power_mode || !ops->set_module_power_mode) {
		nl_set_err_msg_attr(info->extack, tb[ETHTOOL_A_MODULE_POWER_MODE_POLICY], nullptr,
				    "Setting power mode policy is not supported by this device");
		return -EOPNOTSUPP;
	}
	return 1;
}

static int ethnl_set_module(struct ethnl_req_info *req_info, struct genl_info *info)
{
	struct ethtool_module_power_mode_params power = {};
	struct ethtool_module_power_mode_params power_new = {};
	const struct ethtool_ops *ops = req_info->dev->ethtool_handlers;
	struct nlattr **tb = info->attrs;
	int ret;

	power_new.policy = nla_get_u8(tb[ETHTOOL_A_MODULE_POWER_MODE_POLICY]);
	ret = ops->get_module_power_mode(req_info->dev, &power, info->extack);
	if (ret < 0)
		return ret;
	// An unchanged policy returns 0, which skips both the driver call and the notification.
	if (power_new.policy == power.policy)
		return 0;
	ret = ops->set_module_power_mode(req_info->dev, &power_new, info->extack);
	// A non-negative driver result becomes 1, which tells ethnl_default_set_doit to notify.
	return ret < 0 ? ret : 1;
}

const struct ethnl_request_ops ethnl_module_request_ops = {
	.request_cmd = ETHNL_REQ_MODULE_GET,
	.reply_cmd = ETHNL_KMSG_MODULE_REPLY,
	.hdr_attr = ETHTOOL_A_MODULE_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct module_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = ETHNL_KMSG_MODULE_NTF,
	.parse_request = nullptr,
	.prepare_data = module_prepare_data,
	.reply_size = module_reply_size,
	.fill_reply = module_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_module_validate,
	.set = ethnl_set_module,
};
