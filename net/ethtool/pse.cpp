/*
 * The PSE message of the ethtool family: power sourcing equipment on the
 * data lines of the device's PHY, its state and its switch. No PSE
 * controller driver exists in this system, so a PHY's controller pointer
 * stays null; should one be set, its questions are still answered
 * "not supported" until a controller service exists.
 */
#include "netlink.h"

#include <zelvo/errno.h>
#include <zelvo/phy.h>
#include <zelvo/string.h>

struct pse_reply_data {
	struct ethnl_reply_data base;
	u32 admin_state;
	u32 pw_d_status;
};

// The controller's status query and configuration: no controller service here.
static int pse_controller_status(struct pse_control *, struct netlink_ext_ack *, struct pse_reply_data *)
{
	return -EOPNOTSUPP;
}
static int pse_controller_configure(struct pse_control *, struct netlink_ext_ack *, u32)
{
	return -EOPNOTSUPP;
}

// The device's PHY and its controller, or -EOPNOTSUPP with the message why not.
static int pse_of(struct net_device *dev, struct netlink_ext_ack *extack, struct pse_control **psec)
{
	if (!dev->phydev) {
		nl_set_err_msg(extack, "No PHY is attached");
		return -EOPNOTSUPP;
	}
	if (!dev->phydev->psec) {
		nl_set_err_msg(extack, "No PSE is attached");
		return -EOPNOTSUPP;
	}
	*psec = dev->phydev->psec;
	return 0;
}

static int pse_prepare_data(const struct ethnl_req_info *, struct ethnl_reply_data *reply_base,
			    const struct genl_info *info)
{
	struct pse_reply_data *data = container_of(reply_base, struct pse_reply_data, base);
	struct netlink_ext_ack *extack = info ? info->extack : nullptr;
	struct net_device *dev = reply_base->dev;
	struct pse_control *psec;
	int ret;

	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	ret = pse_of(dev, extack, &psec);
	if (!ret) {
		data->admin_state = 0;
		data->pw_d_status = 0;
		ret = pse_controller_status(psec, extack, data);
	}
	ethnl_ops_complete(dev);
	return ret;
}

static int pse_reply_size(const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base)
{
	const struct pse_reply_data *data = container_of(reply_base, struct pse_reply_data, base);

	return (data->admin_state > 0 ? nla_total_size(sizeof(u32)) : 0) +
	       (data->pw_d_status > 0 ? nla_total_size(sizeof(u32)) : 0);
}

static int pse_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *, const struct ethnl_reply_data *reply_base)
{
	const struct pse_reply_data *data = container_of(reply_base, struct pse_reply_data, base);

	if (data->admin_state > 0 && nla_put_u32(skb, ETHTOOL_A_PODL_PSE_ADMIN_STATE, data->admin_state))
		return -EMSGSIZE;
	if (data->pw_d_status > 0 && nla_put_u32(skb, ETHTOOL_A_PODL_PSE_PW_D_STATUS, data->pw_d_status))
		return -EMSGSIZE;
	return 0;
}

const struct nla_policy ethnl_pse_set_policy[ETHTOOL_A_PSE_MAX + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	{},
	nla_pol_range(NLA_U32, ETHTOOL_PODL_PSE_ADMIN_STATE_DISABLED, ETHTOOL_PODL_PSE_ADMIN_STATE_ENABLED),
	{},
};

static int ethnl_set_pse_validate(struct ethnl_req_info *, struct genl_info *info)
{
	return info->attrs[ETHTOOL_A_PODL_PSE_ADMIN_CONTROL] ? 1 : 0;
}

static int ethnl_set_pse(struct ethnl_req_info *req_info, struct genl_info *info)
{
	u32 admin_control = nla_get_u32(info->attrs[ETHTOOL_A_PODL_PSE_ADMIN_CONTROL]);
	struct pse_control *psec;
	int ret;

	ret = pse_of(req_info->dev, info->extack, &psec);
	if (ret)
		return ret;
	// The controller's answer as it is: a change here is never announced.
	return pse_controller_configure(psec, info->extack, admin_control);
}

const struct ethnl_request_ops ethnl_pse_request_ops = {
	.request_cmd = ETHNL_REQ_PSE_GET,
	.reply_cmd = ETHNL_KMSG_PSE_REPLY,
	.hdr_attr = ETHTOOL_A_PSE_HEADER,
	.req_info_size = sizeof(struct ethnl_req_info),
	.reply_data_size = sizeof(struct pse_reply_data),
	.allow_nodev_do = false,
	.set_ntf_cmd = 0,
	.parse_request = nullptr,
	.prepare_data = pse_prepare_data,
	.reply_size = pse_reply_size,
	.fill_reply = pse_fill_reply,
	.cleanup_data = nullptr,
	.set_validate = ethnl_set_pse_validate,
	.set = ethnl_set_pse,
};
