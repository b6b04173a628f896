// Cable tests of the ethtool family: the two requests that ask a device's
// PHY for a plain test or a TDR run, the "started" notification sent once
// the PHY has accepted one, and the completed report the PHY library and
// its drivers fill while the test runs and send to the "monitor" group of
// the device's namespace when it ends.
#include <zelvo/ethtool_netlink.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/phy.h>
#include <zelvo/rtnetlink.h>
#include "netlink.h"

// What a started notification holds: the header and the status.
#define ETHNL_CABLE_TEST_STARTED_SIZE 3840
// Room for the many small nests of a TDR run.
#define ETHNL_CABLE_TEST_REPORT_SIZE 16384

// The largest distance a TDR run reaches, in centimetres.
#define CABLE_TEST_TDR_MAX_CM 15000

const struct nla_policy ethnl_cable_test_act_policy[ETHTOOL_A_CABLE_TEST_MAX + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
};

static const struct nla_policy cable_test_tdr_cfg_policy[ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX + 1] = {
	{},
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
	nla_pol(NLA_U8),
};

const struct nla_policy ethnl_cable_test_tdr_act_policy[ETHTOOL_A_CABLE_TEST_TDR_MAX + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	{ .type = NLA_NESTED, .validation_type = 0, .len = ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX,
	  .nested_policy = cable_test_tdr_cfg_policy },
};

// Tells "monitor" that the PHY took the test. The request has already
// succeeded, so a failure here is only logged.
static int ethnl_cable_test_started(struct phy_device *phydev, u8 cmd)
{
	struct sk_buff *skb;
	void *ehdr;
	int err = -ENOMEM;

	skb = genlmsg_new(ETHNL_CABLE_TEST_STARTED_SIZE, GFP_KERNEL);
	if (!skb)
		goto out;
	err = -EMSGSIZE;
	ehdr = ethnl_bcastmsg_put(skb, cmd);
	if (!ehdr)
		goto out;
	err = ethnl_fill_reply_header(skb, phydev->attached_dev, ETHTOOL_A_CABLE_TEST_NTF_HEADER);
	if (err)
		goto out;
	err = nla_put_u8(skb, ETHTOOL_A_CABLE_TEST_NTF_STATUS, ETHTOOL_A_CABLE_TEST_NTF_STATUS_STARTED);
	if (err)
		goto out;
	genlmsg_end(skb, ehdr);
	return ethnl_multicast(skb, phydev->attached_dev);
out:
	if (skb)
		nlmsg_free(skb);
	phydev_err(phydev, "%s: Error %pe\n", __func__, ERR_PTR(err));
	return err;
}

// The common path of both requests: the device's PHY, then under RTNL the
// PHY library's start operation between the driver's begin and complete.
static int ethnl_cable_test_run(struct genl_info *info, u16 hdr_attr, bool tdr)
{
	struct ethnl_req_info req_info = {};
	struct phy_tdr_config cfg;
	const struct ethtool_phy_ops *ops;
	struct net_device *dev;
	int ret;

	if (!info->attrs || !info->attrs[hdr_attr]) {
		ethnl_set_missing(info->extack, nullptr, hdr_attr);
		return -EINVAL;
	}
	ret = ethnl_parse_header(&req_info, info->attrs[hdr_attr], info->net, info->extack, true);
	if (ret < 0)
		return ret;
	dev = req_info.dev;
	if (!dev->phydev) {
		ret = -EOPNOTSUPP;
		goto out_dev;
	}
	if (tdr) {
		ret = ethnl_act_cable_test_tdr_cfg(info->attrs[ETHTOOL_A_CABLE_TEST_TDR_CFG], info, &cfg);
		if (ret)
			goto out_dev;
	}
	rtnl_lock();
	ops = ethtool_phylib_ops;
	if (!ops || (tdr ? !ops->start_cable_test_tdr : !ops->start_cable_test)) {
		ret = -EOPNOTSUPP;
		goto out_rtnl;
	}
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		goto out_rtnl;
	if (tdr)
		ret = ops->start_cable_test_tdr(dev->phydev, info->extack, &cfg);
	else
		ret = ops->start_cable_test(dev->phydev, info->extack);
	ethnl_ops_complete(dev);
	if (!ret)
		ethnl_cable_test_started(dev->phydev, tdr ? ETHNL_KMSG_CABLE_TEST_TDR_NTF : ETHNL_KMSG_CABLE_TEST_NTF);
out_rtnl:
	rtnl_unlock();
out_dev:
	netdev_ref_put(dev);
	return ret;
}

int ethnl_act_cable_test(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	return ethnl_cable_test_run(info, ETHTOOL_A_CABLE_TEST_HEADER, false);
}

int ethnl_act_cable_test_tdr(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	return ethnl_cable_test_run(info, ETHTOOL_A_CABLE_TEST_TDR_HEADER, true);
}

int ethnl_act_cable_test_tdr_cfg(const struct nlattr *nest, struct genl_info *info, struct phy_tdr_config *cfg)
{
	struct nlattr *tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX + 1];
	struct netlink_ext_ack *extack = info->extack;
	int ret;

	cfg->first = 100;
	cfg->last = CABLE_TEST_TDR_MAX_CM;
	cfg->step = 100;
	cfg->pair = -1;
	if (!nest)
		return 0;
	if (!(nest->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, nest, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	ret = __nla_parse(tb, ETHTOOL_A_CABLE_TEST_TDR_CFG_MAX, (const struct nlattr *)nla_data(nest), nla_len(nest),
			  cable_test_tdr_cfg_policy, NL_VALIDATE_STRICT, extack);
	if (ret < 0)
		return ret;
	if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST])
		cfg->first = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST]);
	if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST])
		cfg->last = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST]);
	if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP])
		cfg->step = nla_get_u32(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP]);
	if (tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR])
		cfg->pair = (s8)nla_get_u8(tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR]);

	// Pairs are A to D; a negative one means all of them.
	if (cfg->pair > 3) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_PAIR], nullptr, "invalid pair parameter");
		return -EINVAL;
	}
	if (cfg->first > CABLE_TEST_TDR_MAX_CM) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_FIRST], nullptr, "invalid first parameter");
		return -EINVAL;
	}
	if (cfg->last > CABLE_TEST_TDR_MAX_CM) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_LAST], nullptr, "invalid last parameter");
		return -EINVAL;
	}
	if (cfg->first > cfg->last) {
		nl_set_err_msg(extack, "invalid first/last parameter");
		return -EINVAL;
	}
	if (!cfg->step) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP], nullptr, "invalid step parameter");
		return -EINVAL;
	}
	if (cfg->step > cfg->last - cfg->first) {
		nl_set_err_msg_attr(extack, tb[ETHTOOL_A_CABLE_TEST_TDR_CFG_STEP], nullptr, "step parameter too big");
		return -EINVAL;
	}
	return 0;
}

/* ---- The completed report ---- */

int ethnl_cable_test_alloc(struct phy_device *phydev, u8 cmd)
{
	int err = -ENOMEM;

	phydev->skb = genlmsg_new(ETHNL_CABLE_TEST_REPORT_SIZE, GFP_KERNEL);
	if (!phydev->skb)
		goto out;
	err = -EMSGSIZE;
	phydev->ehdr = ethnl_bcastmsg_put(phydev->skb, cmd);
	if (!phydev->ehdr)
		goto out;
	if (ethnl_fill_reply_header(phydev->skb, phydev->attached_dev, ETHTOOL_A_CABLE_TEST_NTF_HEADER) ||
	    nla_put_u8(phydev->skb, ETHTOOL_A_CABLE_TEST_NTF_STATUS, ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED))
		goto out;
	phydev->nest = nla_open_nest(phydev->skb, ETHTOOL_A_CABLE_TEST_NTF_NEST);
	if (!phydev->nest)
		goto out;
	return 0;
out:
	ethnl_cable_test_free(phydev);
	return err;
}

void ethnl_cable_test_free(struct phy_device *phydev)
{
	if (phydev->skb)
		nlmsg_free(phydev->skb);
	phydev->skb = nullptr;
	phydev->ehdr = nullptr;
	phydev->nest = nullptr;
}

void ethnl_cable_test_finished(struct phy_device *phydev)
{
	struct sk_buff *skb = phydev->skb;

	// A PHY attached to no device has no namespace to report to.
	if (!skb || !phydev->attached_dev) {
		ethnl_cable_test_free(phydev);
		return;
	}
	nla_close_nest(skb, phydev->nest);
	genlmsg_end(skb, phydev->ehdr);
	phydev->skb = nullptr;
	phydev->ehdr = nullptr;
	phydev->nest = nullptr;
	ethnl_multicast(skb, phydev->attached_dev);
}

// One result nest of up to three attributes, each a (type, width, value);
// a nest that does not fit is taken out whole.
struct cable_test_attr {
	u16 type;
	u8 width;
	u32 value;
};

static int ethnl_cable_test_nest(struct phy_device *phydev, int nest_type, const struct cable_test_attr *attrs,
				 int n)
{
	struct sk_buff *skb = phydev->skb;
	struct nlattr *nest = nla_open_nest(skb, nest_type);

	if (!nest)
		return -EMSGSIZE;
	for (int i = 0; i < n; i++) {
		int err;

		switch (attrs[i].width) {
		case 1:
			err = nla_put_u8(skb, attrs[i].type, (u8)attrs[i].value);
			break;
		case 2:
			err = nla_put_u16(skb, attrs[i].type, (u16)attrs[i].value);
			break;
		default:
			err = nla_put_u32(skb, attrs[i].type, attrs[i].value);
			break;
		}
		if (err) {
			nla_drop_nest(skb, nest);
			return -EMSGSIZE;
		}
	}
	nla_close_nest(skb, nest);
	return 0;
}

int ethnl_cable_test_result(struct phy_device *phydev, u8 pair, u8 result)
{
	const struct cable_test_attr a[] = { { ETHTOOL_A_CABLE_RESULT_PAIR, 1, pair },
					     { ETHTOOL_A_CABLE_RESULT_CODE, 1, result } };

	return ethnl_cable_test_nest(phydev, ETHTOOL_A_CABLE_NEST_RESULT, a, 2);
}

int ethnl_cable_test_fault_length(struct phy_device *phydev, u8 pair, u32 cm)
{
	const struct cable_test_attr a[] = { { ETHTOOL_A_CABLE_FAULT_LENGTH_PAIR, 1, pair },
					     { ETHTOOL_A_CABLE_FAULT_LENGTH_CM, 4, cm } };

	return ethnl_cable_test_nest(phydev, ETHTOOL_A_CABLE_NEST_FAULT_LENGTH, a, 2);
}

int ethnl_cable_test_amplitude(struct phy_device *phydev, u8 pair, s16 mV)
{
	const struct cable_test_attr a[] = { { ETHTOOL_A_CABLE_AMPLITUDE_PAIR, 1, pair },
					     { ETHTOOL_A_CABLE_AMPLITUDE_mV, 2, (u16)mV } };

	return ethnl_cable_test_nest(phydev, ETHTOOL_A_CABLE_TDR_NEST_AMPLITUDE, a, 2);
}

int ethnl_cable_test_pulse(struct phy_device *phydev, u16 mV)
{
	const struct cable_test_attr a[] = { { ETHTOOL_A_CABLE_PULSE_mV, 2, mV } };

	return ethnl_cable_test_nest(phydev, ETHTOOL_A_CABLE_TDR_NEST_PULSE, a, 1);
}

int ethnl_cable_test_step(struct phy_device *phydev, u32 first, u32 last, u32 step)
{
	const struct cable_test_attr a[] = { { ETHTOOL_A_CABLE_STEP_FIRST_DISTANCE, 4, first },
					     { ETHTOOL_A_CABLE_STEP_LAST_DISTANCE, 4, last },
					     { ETHTOOL_A_CABLE_STEP_STEP_DISTANCE, 4, step } };

	return ethnl_cable_test_nest(phydev, ETHTOOL_A_CABLE_TDR_NEST_STEP, a, 3);
}
