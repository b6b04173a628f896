/*
 * The generic netlink family "ethtool": the request header that names a
 * device, gets answered from a message's steps (one device, or every
 * device of the namespace as a dump), sets applied between the driver's
 * begin and complete, and the notifications of group "monitor" that a
 * change sends. The messages supply their steps through one
 * ethnl_request_ops record each (net/ethtool/netlink.h).
 */
#include "netlink.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/xarray.h>
#include <net/net_namespace.h>
#include <net/sock.h>

// Turns ethtool requests into calls on the ethnl_request_ops record that the command number
// selects, and builds messages around what those calls return. A get parses the header, prepares
// data under RTNL, then sizes, fills and sends; a dump repeats preparing and filling per device
// and keeps its place in the callback's context. A set runs under RTNL between ethnl_ops_begin and
// ethnl_ops_complete, and a positive result leads through ethtool_notify to a multicast built from
// the same steps. A device reference taken by ethnl_parse_header must be dropped by its caller.
bool ethnl_ok;
u32 ethnl_bcast_seq;

/* A name is at most 127 characters; a longer one names no device anyway. */
#define ETHNL_NAME_MAX_LEN 127

// Indexed by header attribute: device index, device name, flags. A flag bit outside .mask makes
// the header invalid, so requests checked with this table may set only the compact-bitset and
// omit-reply flags.
const struct nla_policy ethnl_header_policy[ETHTOOL_A_HEADER_MAX + 1] = {
	{},
	nla_pol(NLA_U32),
	nla_pol(NLA_NUL_STRING, ETHNL_NAME_MAX_LEN),
	{ .type = NLA_U32, .validation_type = NLA_VALIDATE_MASK, .len = 0, .mask = ETHTOOL_FLAG_COMPACT_BITSETS | ETHTOOL_FLAG_OMIT_REPLY },
};

// Differs from the basic table only in its mask. ethnl_parse_header parses with this one, so a
// flag that a command must not accept has to be refused by that command's own policy.
const struct nla_policy ethnl_header_policy_stats[ETHTOOL_A_HEADER_MAX + 1] = {
	{},
	nla_pol(NLA_U32),
	nla_pol(NLA_NUL_STRING, ETHNL_NAME_MAX_LEN),
	{ .type = NLA_U32, .validation_type = NLA_VALIDATE_MASK, .len = 0, .mask = ETHTOOL_FLAG_ALL },
};

// Sends a fixed-width string field as a NUL-terminated attribute. The copy is needed because s may
// fill its field with no NUL; strnlen keeps the read inside the field. For "rx" len is 2 and the
// attribute carries 3 bytes; for a full field len drops to ETH_GSTRING_LEN - 1, leaving room in
// name for the NUL.
int ethnl_put_strz(struct sk_buff *skb, u16 attrtype, const char *s)
{
	unsigned int len = (unsigned int)strnlen(s, ETH_GSTRING_LEN);
	char name[ETH_GSTRING_LEN];

	// A full field without its NUL loses the last character.
	if (len == ETH_GSTRING_LEN)
		len--;
	memcpy(name, s, len);
	name[len] = '\0';
	return nla_put(skb, attrtype, (int)len + 1, name);
}

/* ---- The request header ---- */

int ethnl_parse_header(struct ethnl_req_info *req_info, const struct nlattr *header, struct net_namespace *net,
		       struct netlink_ext_ack *extack, bool require_dev)
{
	struct nlattr *tb[ETHTOOL_A_HEADER_MAX + 1];
	const struct nlattr *devname_attr;
	struct net_device *dev = nullptr;
	u32 flags = 0;
	int ret;

	// A missing header is an error only where a device is required; otherwise req_info stays
	// untouched, so callers must have zeroed it.
	if (!header) {
		if (!require_dev)
			return 0;
		nl_set_err_msg(extack, "request header missing");
		return -EINVAL;
	}
	if (!(header->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, header, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	// The operation's policy has checked the contents; the statistics form admits every flag.
	ret = __nla_parse(tb, ETHTOOL_A_HEADER_MAX, (const struct nlattr *)nla_data(header), nla_len(header),
			  ethnl_header_policy_stats, NL_VALIDATE_STRICT, extack);
	if (ret < 0)
		return ret;
	if (tb[ETHTOOL_A_HEADER_FLAGS])
		flags = nla_get_u32(tb[ETHTOOL_A_HEADER_FLAGS]);

	devname_attr = tb[ETHTOOL_A_HEADER_DEV_NAME];
	if (tb[ETHTOOL_A_HEADER_DEV_INDEX]) {
		u32 ifindex = nla_get_u32(tb[ETHTOOL_A_HEADER_DEV_INDEX]);

		// An index above INT_MAX would turn negative in the cast, so it counts as no such device.
		dev = ifindex <= INT_MAX ? netdev_get_by_index(net, (int)ifindex, nullptr, GFP_KERNEL) : nullptr;
		if (!dev) {
			nl_set_err_msg_attr(extack, tb[ETHTOOL_A_HEADER_DEV_INDEX], nullptr, "no device matches ifindex");
			return -ENODEV;
		}
		// With both given, the name has to be the device's own: if index 3 is eth0 and the header
		// says eth1, the reference just taken is dropped and the request fails.
		if (devname_attr && strncmp(dev->name, (const char *)nla_data(devname_attr), IFNAMSIZ)) {
			netdev_ref_put(dev);
			nl_set_err_msg_attr(extack, header, nullptr, "ifindex and name do not match");
			return -ENODEV;
		}
	} else if (devname_attr) {
		dev = netdev_get_by_name(net, (const char *)nla_data(devname_attr), nullptr, GFP_KERNEL);
		if (!dev) {
			nl_set_err_msg_attr(extack, devname_attr, nullptr, "no device matches name");
			return -ENODEV;
		}
	} else if (require_dev) {
		nl_set_err_msg_attr(extack, header, nullptr, "neither ifindex nor name specified");
		return -EINVAL;
	}
	// Written only on success. dev may be null when require_dev is false; when it is set, its
	// reference passes to the caller.
	req_info->dev = dev;
	req_info->flags = flags;
	return 0;
}

int ethnl_fill_reply_header(struct sk_buff *skb, struct net_device *dev, u16 attrtype)
{
	struct nlattr *nest;

	if (!dev)
		return 0;
	nest = nla_open_nest(skb, attrtype);
	if (!nest)
		return -EMSGSIZE;
	if (nla_put_u32(skb, ETHTOOL_A_HEADER_DEV_INDEX, (u32)dev->ifindex) ||
	    nla_put_string(skb, ETHTOOL_A_HEADER_DEV_NAME, dev->name)) {
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, nest);
	return 0;
}

/* ---- Messages ---- */

struct sk_buff *ethnl_reply_init(size_t payload, struct net_device *dev, u8 cmd, u16 hdr_attrtype,
				 struct genl_info *info, void **ehdrp)
{
	// Allocates a message and writes its headers, leaving the caller to append attributes and call
	// genlmsg_end. Without info the port and sequence are 0. Each failure frees the buffer and
	// returns null with no error code, so callers choose their own.
	struct sk_buff *skb = genlmsg_new(payload, GFP_KERNEL);
	void *ehdr;

	if (!skb)
		goto err;
	ehdr = genlmsg_put(skb, info ? info->portid : 0, info ? info->seq : 0, &ethtool_genl_family, 0, cmd);
	if (!ehdr || ethnl_fill_reply_header(skb, dev, hdr_attrtype))
		goto err;
	if (ehdrp)
		*ehdrp = ehdr;
	return skb;
err:
	if (skb)
		nlmsg_free(skb);
	if (info)
		nl_set_err_msg(info->extack, "failed to setup reply message");
	return nullptr;
}

void *ethnl_dump_put(struct sk_buff *skb, struct netlink_callback *cb, u8 cmd)
{
	return genlmsg_put(skb, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, &ethtool_genl_family, 0, cmd);
}

void *ethnl_bcastmsg_put(struct sk_buff *skb, u8 cmd)
{
	// An unsolicited message answers no request, so its port is 0 and its sequence comes from the
	// shared counter, starting at 1. The increment has no lock of its own; ethnl_default_notify
	// gets here from ethtool_notify, which asserts RTNL.
	return genlmsg_put(skb, 0, ++ethnl_bcast_seq, &ethtool_genl_family, 0, cmd);
}

// Takes over skb on both paths: it is freed here when the family has no group, and otherwise
// handed to genl_multicast_netns for the device's own namespace. A positive result is folded into
// 0, so callers see only 0 or a negative error.
int ethnl_multicast(struct sk_buff *skb, struct net_device *dev)
{
	if (WARN_ON_ONCE(!ethtool_genl_family.group_count)) {
		nlmsg_free(skb);
		return -EINVAL;
	}
	int ret = genl_multicast_netns(&ethtool_genl_family, dev_net(dev), skb, 0, 0, GFP_KERNEL);

	return ret > 0 ? 0 : ret;
}

/* ---- Calls into the device ---- */

int ethnl_ops_begin(struct net_device *dev)
{
	// A device that is absent or past the registered state is refused before its driver is called.
	// Callers run ethnl_ops_complete only after a success here.
	if (!dev || !netif_device_present(dev) || dev->reg_state > REG_REGISTERED)
		return -ENODEV;
	if (dev->ethtool_handlers && dev->ethtool_handlers->begin)
		return dev->ethtool_handlers->begin(dev);
	return 0;
}

void ethnl_ops_complete(struct net_device *dev)
{
	if (dev->ethtool_handlers && dev->ethtool_handlers->complete)
		dev->ethtool_handlers->complete(dev);
}

/* ---- Gets, dumps and sets ---- */

/*
 * Written only before the boot ends (and by the host tests' hook): a
 * message is named here under its request commands, and under its
 * notification command when a set of it notifies.
 */
const struct ethnl_request_ops *ethnl_default_requests[ETHNL_TABLE_SIZE] __ro_after_init = {
	nullptr,
	&ethnl_strset_request_ops,
	&ethnl_linkinfo_request_ops, /* 2: link information get */
	&ethnl_linkinfo_request_ops, /* 3: and set */
	&ethnl_linkmodes_request_ops, /* 4: link modes get */
	&ethnl_linkmodes_request_ops, /* 5: and set */
	&ethnl_linkstate_request_ops, /* 6: link state get */
	&ethnl_debug_request_ops, /* 7: debug get */
	&ethnl_debug_request_ops, /* 8: and set */
	&ethnl_wol_request_ops, /* 9: wake-on-LAN get */
	&ethnl_wol_request_ops, /* 10: and set */
	&ethnl_features_request_ops, /* 11: features get (the set has its own handler) */
	nullptr,
	&ethnl_privflags_request_ops, /* 13: private flags get */
	&ethnl_privflags_request_ops, /* 14: and set */
	&ethnl_rings_request_ops, /* 15: rings get */
	&ethnl_rings_request_ops, /* 16: and set */
	&ethnl_channels_request_ops, /* 17: channels get */
	&ethnl_channels_request_ops, /* 18: and set */
	&ethnl_coalesce_request_ops, /* 19: coalescing get */
	&ethnl_coalesce_request_ops, /* 20: and set */
	&ethnl_pause_request_ops, /* 21: pause get */
	&ethnl_pause_request_ops, /* 22: and set */
	&ethnl_eee_request_ops, /* 23: EEE get */
	&ethnl_eee_request_ops, /* 24: and set */
	&ethnl_tsinfo_request_ops, /* 25: timestamping information get */
	nullptr, nullptr,
	nullptr, /* 28: tunnel information get has its own handlers */
	&ethnl_fec_request_ops, /* 29: FEC get */
	&ethnl_fec_request_ops, /* 30: and set */
	&ethnl_module_eeprom_request_ops, /* 31: module EEPROM get */
	&ethnl_stats_request_ops, /* 32: standard statistics get */
	&ethnl_phc_vclocks_request_ops, /* 33: virtual clocks get */
	&ethnl_module_request_ops, /* 34: module power mode get */
	&ethnl_module_request_ops, /* 35: and set */
	&ethnl_pse_request_ops, /* 36: PSE get */
	&ethnl_pse_request_ops, /* 37: and set */
	&ethnl_rss_request_ops, /* 38: RSS get */
	&ethnl_plca_cfg_request_ops, /* 39: PLCA configuration get */
	&ethnl_plca_cfg_request_ops, /* 40: and set */
	&ethnl_plca_status_request_ops, /* 41: PLCA status get */
	&ethnl_mm_request_ops, /* 42: MAC merge get */
	&ethnl_mm_request_ops, /* 43: and set */
};

// Indexed by notification command, which is numbered apart from requests: 36 means PSE get in
// ethnl_default_requests but the module power mode here. A lookup in the wrong table would
// silently pick another message's steps.
const struct ethnl_request_ops *ethnl_default_notify_ops[ETHNL_TABLE_SIZE] __ro_after_init = {
	nullptr, nullptr, nullptr,
	&ethnl_linkinfo_request_ops, /* 3: link information */
	nullptr,
	&ethnl_linkmodes_request_ops, /* 5: link modes */
	nullptr, nullptr,
	&ethnl_debug_request_ops, /* 8: debug */
	nullptr,
	&ethnl_wol_request_ops, /* 10: wake-on-LAN */
	nullptr, nullptr,
	&ethnl_features_request_ops, /* 13: features */
	nullptr,
	&ethnl_privflags_request_ops, /* 15: private flags */
	nullptr,
	&ethnl_rings_request_ops, /* 17: rings */
	nullptr,
	&ethnl_channels_request_ops, /* 19: channels */
	nullptr,
	&ethnl_coalesce_request_ops, /* 21: coalescing */
	nullptr,
	&ethnl_pause_request_ops, /* 23: pause */
	nullptr,
	&ethnl_eee_request_ops, /* 25: energy-efficient Ethernet */
	nullptr, nullptr, nullptr, nullptr, nullptr,
	&ethnl_fec_request_ops, /* 31: FEC */
	nullptr, nullptr, nullptr, nullptr,
	&ethnl_module_request_ops, /* 36: module power mode */
	nullptr, nullptr, nullptr, nullptr,
	&ethnl_plca_cfg_request_ops, /* 41: PLCA configuration */
	nullptr,
	&ethnl_mm_request_ops, /* 43: MAC merge */
};

static const struct ethnl_request_ops *ethnl_request_ops_of(u8 cmd)
{
	return cmd < ETHNL_TABLE_SIZE ? ethnl_default_requests[cmd] : nullptr;
}

/* Header and message attributes into the request record. */
static int ethnl_default_parse(struct ethnl_req_info *req_info, const struct genl_info *info,
			       const struct ethnl_request_ops *ops, bool require_dev)
{
	struct nlattr **tb = info->attrs;
	int ret;

	ret = ethnl_parse_header(req_info, tb ? tb[ops->hdr_attr] : nullptr, info->net, info->extack, require_dev);
	if (ret < 0)
		return ret;
	if (ops->parse_request) {
		// By now req_info->dev may hold a reference. It is not dropped here on failure, so callers
		// have to run ethnl_drop_dev after an error too.
		ret = ops->parse_request(req_info, tb, info->extack);
		if (ret < 0)
			return ret;
	}
	return 0;
}

static void ethnl_drop_dev(struct ethnl_req_info *req_info)
{
	if (req_info && req_info->dev) {
		netdev_ref_put(req_info->dev);
		req_info->dev = nullptr;
	}
}

// Answers a get for one device. The error labels undo in reverse: err_cleanup releases what
// prepare_data attached, err_dev the device reference, err_free the two records. A failure jumps
// to the label matching what has been acquired so far.
int ethnl_default_doit(struct sk_buff *skb, struct genl_info *info)
{
	u8 cmd = info->ghdr->cmd;
	const struct ethnl_request_ops *ops = ethnl_request_ops_of(cmd);
	struct ethnl_reply_data *reply_data = nullptr;
	struct ethnl_req_info *req_info = nullptr;
	struct sk_buff *rskb;
	void *reply_payload;
	int reply_len, consumed;
	int ret;

	(void)skb;
	if (WARN_ONCE(!ops, "cmd %u has no ethnl_request_ops\n", cmd))
		return -EOPNOTSUPP;
	// Checked even for operations that allow no device: those may leave the device out of the
	// header, but not the header itself.
	if (!info->attrs || !info->attrs[ops->hdr_attr]) {
		ethnl_set_missing(info->extack, nullptr, ops->hdr_attr);
		return -EINVAL;
	}
	// Zeroed because err_dev looks at req_info->dev even when parsing failed before setting it.
	// reply_data goes through ethnl_init_reply_data before use instead.
	req_info = (struct ethnl_req_info *)kzalloc(ops->req_info_size, GFP_KERNEL);
	reply_data = (struct ethnl_reply_data *)kmalloc(ops->reply_data_size, GFP_KERNEL);
	if (!req_info || !reply_data) {
		ret = -ENOMEM;
		goto err_free;
	}
	ret = ethnl_default_parse(req_info, info, ops, !ops->allow_nodev_do);
	if (ret < 0)
		goto err_dev;
	ethnl_init_reply_data(reply_data, ops->reply_data_size, req_info->dev);

	// The device is asked under RTNL; sizing, filling and sending use what it gave.
	rtnl_lock();
	ret = ops->prepare_data(req_info, reply_data, info);
	rtnl_unlock();
	// cleanup_data is skipped here, so a failing prepare_data must release whatever it had already
	// attached.
	if (ret < 0)
		goto err_dev;
	ret = ops->reply_size(req_info, reply_data);
	if (ret < 0)
		goto err_cleanup;
	// reply_size counts only the message's own attributes; the device header is added here. A
	// module reply with policy and mode thus asks for 16 bytes plus the header's.
	reply_len = ret + ethnl_reply_header_size();
	ret = -ENOMEM;
	rskb = ethnl_reply_init((size_t)reply_len, req_info->dev, ops->reply_cmd, ops->hdr_attr, info, &reply_payload);
	if (!rskb)
		goto err_cleanup;
	ret = ops->fill_reply(rskb, req_info, reply_data);
	if (ret < 0) {
		WARN_ONCE(ret == -EMSGSIZE, "calculated message payload length (%d) not sufficient\n", reply_len);
		nlmsg_free(rskb);
		goto err_cleanup;
	}
	// The buffer's slack let an estimate that was too small through: tell, and send.
	consumed = (int)(skb_tail_pointer(rskb) - (unsigned char *)reply_payload);
	WARN_ONCE(consumed > reply_len, "ethnl cmd %d: calculated reply length %d, but consumed %d\n", cmd, reply_len,
		  consumed);
	if (ops->cleanup_data)
		ops->cleanup_data(reply_data);
	genlmsg_end(rskb, reply_payload);
	// What the reply needs is already in rskb, so the device and both records can go before it is
	// sent.
	ethnl_drop_dev(req_info);
	kfree(reply_data);
	kfree(req_info);
	return nlmsg_unicast(info->net->genetlink_sock, rskb, info->portid);

err_cleanup:
	if (ops->cleanup_data)
		ops->cleanup_data(reply_data);
err_dev:
	ethnl_drop_dev(req_info);
err_free:
	kfree(reply_data);
	kfree(req_info);
	return ret;
}

static struct ethnl_dump_ctx *ethnl_dump_context(struct netlink_callback *cb)
{
	static_assert(sizeof(struct ethnl_dump_ctx) <= sizeof(cb->ctx));
	return (struct ethnl_dump_ctx *)cb->ctx;
}

// Prepares a dump once, before its first buffer. The header is optional, and what counts from it
// is the flags, not the device. The context is filled only when everything has succeeded;
// ethnl_default_done then owns freeing the two records.
int ethnl_default_start(struct netlink_callback *cb)
{
	struct ethnl_dump_ctx *ctx = ethnl_dump_context(cb);
	const struct genl_info *info = genl_dump_request(cb);
	u8 cmd = info->ghdr->cmd;
	const struct ethnl_request_ops *ops = ethnl_request_ops_of(cmd);
	struct ethnl_reply_data *reply_data;
	struct ethnl_req_info *req_info;
	int ret;

	if (WARN_ONCE(!ops, "cmd %u has no ethnl_request_ops\n", cmd))
		return -EOPNOTSUPP;
	req_info = (struct ethnl_req_info *)kzalloc(ops->req_info_size, GFP_KERNEL);
	reply_data = (struct ethnl_reply_data *)kmalloc(ops->reply_data_size, GFP_KERNEL);
	if (!req_info || !reply_data) {
		ret = -ENOMEM;
		goto err_free;
	}
	ret = ethnl_default_parse(req_info, info, ops, false);
	// A dump covers every device, whatever the header named.
	ethnl_drop_dev(req_info);
	// Tested after the drop, because a failed parse_request can leave a device reference behind.
	if (ret < 0)
		goto err_free;
	ctx->ops = ops;
	ctx->req_info = req_info;
	ctx->reply_data = reply_data;
	ctx->pos_ifindex = 0;
	return 0;

err_free:
	kfree(reply_data);
	kfree(req_info);
	return ret;
}

/* One device's message: the bytes it took, or an error with the message taken out. */
static int ethnl_default_dump_one(struct sk_buff *skb, struct net_device *dev, const struct ethnl_dump_ctx *ctx,
				  struct netlink_callback *cb)
{
	const struct ethnl_request_ops *ops = ctx->ops;
	void *ehdr;
	int ret;

	ehdr = genlmsg_put(skb, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, &ethtool_genl_family,
			   NLM_F_MULTI_MSG, ops->reply_cmd);
	if (!ehdr)
		return -EMSGSIZE;
	// One reply record serves the devices in turn, so it is set up afresh for each.
	ethnl_init_reply_data(ctx->reply_data, ops->reply_data_size, dev);
	rtnl_lock();
	// req_info->dev is null in a dump, so the steps have to take the device from reply_data.
	ret = ops->prepare_data(ctx->req_info, ctx->reply_data, genl_dump_request(cb));
	rtnl_unlock();
	if (ret < 0)
		goto out;
	ret = ethnl_fill_reply_header(skb, dev, ops->hdr_attr);
	if (!ret)
		ret = ops->fill_reply(skb, ctx->req_info, ctx->reply_data);
	if (ops->cleanup_data)
		ops->cleanup_data(ctx->reply_data);
out:
	// The record outlives the reference the caller holds on dev, so the pointer must not stay.
	ctx->reply_data->dev = nullptr;
	// Cancelling trims the unfinished message and leaves the messages of earlier devices in skb.
	if (ret < 0)
		genlmsg_cancel(skb, ehdr);
	else
		genlmsg_end(skb, ehdr);
	return ret;
}

// Fills one buffer with as many devices as fit, in order of index. With devices 1, 2 and 5, a
// start at 0 finds 1, then 2, and the search from 3 finds 5. If 5 does not fit, the position stays
// 5 and the buffer's length is returned, so the next call begins with it. Reaching the end returns
// 0, which ends the dump.
int ethnl_default_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct ethnl_dump_ctx *ctx = ethnl_dump_context(cb);
	struct net_namespace *net = sock_net(skb->sk);
	unsigned long ifindex = ctx->pos_ifindex;
	struct net_device *dev;
	int ret = 0;

	rtnl_lock();
	while ((dev = (struct net_device *)xa_find(&net->dev_by_ifindex, &ifindex, ULONG_MAX, XA_PRESENT))) {
		// RTNL is released because ethnl_default_dump_one takes it itself; the reference keeps dev
		// valid meanwhile. Going on by index rather than by pointer lets devices come and go in
		// between.
		netdev_ref_hold(dev);
		rtnl_unlock();
		ret = ethnl_default_dump_one(skb, dev, ctx, cb);
		rtnl_lock();
		netdev_ref_put(dev);
		// A device without the operation is left out; any other failure ends this buffer at it.
		if (ret < 0 && ret != -EOPNOTSUPP) {
			// Messages already in the buffer go out first, and the failing device is tried again
			// in the next one. With an empty buffer the error itself is returned, since a retry
			// would start from the same point.
			if (skb->len)
				ret = (int)skb->len;
			break;
		}
		ret = 0;
		ifindex++;
	}
	rtnl_unlock();
	ctx->pos_ifindex = ifindex;
	return ret;
}

int ethnl_default_done(struct netlink_callback *cb)
{
	struct ethnl_dump_ctx *ctx = ethnl_dump_context(cb);

	kfree(ctx->reply_data);
	kfree(ctx->req_info);
	return 0;
}

// Applies a set to one device. The order matters: set_validate runs before RTNL is taken, then
// begin, set, notification and complete run under it. parse_request is not called here, so the set
// steps read their attributes from info.
int ethnl_default_set_doit(struct sk_buff *skb, struct genl_info *info)
{
	u8 cmd = info->ghdr->cmd;
	const struct ethnl_request_ops *ops = ethnl_request_ops_of(cmd);
	struct ethnl_req_info req_info = {};
	struct net_device *dev;
	int ret;

	(void)skb;
	if (WARN_ONCE(!ops, "cmd %u has no ethnl_request_ops\n", cmd))
		return -EOPNOTSUPP;
	if (!info->attrs || !info->attrs[ops->hdr_attr]) {
		ethnl_set_missing(info->extack, nullptr, ops->hdr_attr);
		return -EINVAL;
	}
	ret = ethnl_parse_header(&req_info, info->attrs[ops->hdr_attr], info->net, info->extack, true);
	if (ret < 0)
		return ret;
	dev = req_info.dev;
	if (!ops->set) {
		ret = -EOPNOTSUPP;
		goto out_dev;
	}
	if (ops->set_validate) {
		// Zero ends the request as a success with nothing to do, as when a module set carries no
		// policy; a negative value is the error.
		ret = ops->set_validate(&req_info, info);
		if (ret <= 0)
			goto out_dev;
	}
	rtnl_lock();
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		goto out_rtnl;
	ret = ops->set(&req_info, info);
	// Positive means something changed. The notification goes out before complete, so its
	// prepare_data may call begin and complete nested inside this pair, as the module's does.
	if (ret > 0) {
		ethtool_notify(dev, ops->set_ntf_cmd, nullptr);
		ret = 0;
	}
	// Reached after a failed set as well, to balance begin; only a failed begin skips it.
	ethnl_ops_complete(dev);
out_rtnl:
	rtnl_unlock();
out_dev:
	netdev_ref_put(dev);
	return ret;
}

/* ---- Notifications ---- */

void ethnl_default_notify(struct net_device *dev, unsigned int cmd, const void *data)
{
	// There is no request to answer, so a minimal one is made up: prepare_data sees the
	// notification's command number and a null extack.
	struct genlmsghdr ghdr = { (u8)cmd, 0, 0 };
	struct genl_info info = {};
	const struct ethnl_request_ops *ops = cmd < ETHNL_TABLE_SIZE ? ethnl_default_notify_ops[cmd] : nullptr;
	struct ethnl_reply_data *reply_data;
	struct ethnl_req_info *req_info;
	struct sk_buff *skb;
	void *reply_payload;
	int reply_len;
	int ret;

	(void)data;
	if (WARN_ONCE(!ops, "unexpected notification type %u\n", cmd))
		return;
	info.family = &ethtool_genl_family;
	info.ghdr = &ghdr;
	req_info = (struct ethnl_req_info *)kzalloc(ops->req_info_size, GFP_KERNEL);
	reply_data = (struct ethnl_reply_data *)kmalloc(ops->reply_data_size, GFP_KERNEL);
	if (!req_info || !reply_data)
		goto err_free;
	// Listeners of every kind read notifications: always the compact form.
	req_info->dev = dev;
	req_info->flags |= ETHTOOL_FLAG_COMPACT_BITSETS;
	// dev is borrowed from the caller: no reference is taken, so none is dropped on the way out.
	ethnl_init_reply_data(reply_data, ops->reply_data_size, dev);
	// Called without taking RTNL, since ethtool_notify has asserted that it is held; locking it
	// again would deadlock.
	ret = ops->prepare_data(req_info, reply_data, &info);
	if (ret < 0)
		goto err_free;
	ret = ops->reply_size(req_info, reply_data);
	if (ret < 0)
		goto err_cleanup;
	reply_len = ret + ethnl_reply_header_size();
	skb = genlmsg_new((size_t)reply_len, GFP_KERNEL);
	if (!skb)
		goto err_cleanup;
	reply_payload = ethnl_bcastmsg_put(skb, (u8)cmd);
	if (!reply_payload)
		goto err_skb;
	ret = ethnl_fill_reply_header(skb, dev, ops->hdr_attr);
	if (!ret)
		ret = ops->fill_reply(skb, req_info, reply_data);
	if (ret < 0) {
		WARN_ONCE(ret == -EMSGSIZE, "calculated message payload length (%d) not sufficient\n", reply_len);
		goto err_skb;
	}
	if (ops->cleanup_data)
		ops->cleanup_data(reply_data);
	kfree(reply_data);
	kfree(req_info);
	genlmsg_end(skb, reply_payload);
	ethnl_multicast(skb, dev);
	return;

// The labels fall through from the latest resource to the earliest; cleanup_data is reached only
// once prepare_data has succeeded.
err_skb:
	nlmsg_free(skb);
err_cleanup:
	if (ops->cleanup_data)
		ops->cleanup_data(reply_data);
err_free:
	kfree(reply_data);
	kfree(req_info);
}

// A slot that uses ethnl_default_notify needs a record at the same index of
// ethnl_default_notify_ops, where that function looks up its steps; without one it warns and sends
// nothing.
typedef void (*ethnl_notify_handler_t)(struct net_device *dev, unsigned int cmd, const void *data);

/* The notifications something sends; the others have no sender. */
static const ethnl_notify_handler_t ethnl_notify_handlers[ETHNL_TABLE_SIZE] = {
	nullptr, nullptr, nullptr,
	ethnl_default_notify, /* 3: link information */
	nullptr,
	ethnl_default_notify, /* 5: link modes */
	nullptr, nullptr,
	ethnl_default_notify, /* 8: debug */
	nullptr,
	ethnl_default_notify, /* 10: wake-on-LAN */
	nullptr, nullptr,
	ethnl_default_notify, /* 13: features */
	nullptr,
	ethnl_default_notify, /* 15: private flags */
	nullptr,
	ethnl_default_notify, /* 17: rings */
	nullptr,
	ethnl_default_notify, /* 19: channels */
	nullptr,
	ethnl_default_notify, /* 21: coalescing */
	nullptr,
	ethnl_default_notify, /* 23: pause */
	nullptr,
	ethnl_default_notify, /* 25: energy-efficient Ethernet */
	nullptr, nullptr, nullptr, nullptr, nullptr,
	ethnl_default_notify, /* 31: forward error correction */
	nullptr, nullptr, nullptr, nullptr,
	ethnl_default_notify, /* 36: module */
	nullptr, nullptr, nullptr, nullptr,
	ethnl_default_notify, /* 41: PLCA configuration */
	nullptr,
	ethnl_default_notify, /* 43: MAC merge */
};

// Until ethnl_init has set ethnl_ok a call returns quietly, even without RTNL, because that test
// comes first; afterwards the caller must hold RTNL. An out-of-range command and an empty slot
// both end in the one-time warning.
void ethtool_notify(struct net_device *dev, unsigned int cmd, const void *data)
{
	if (unlikely(!ethnl_ok))
		return;
	ASSERT_RTNL();
	if (likely(cmd < ETHNL_TABLE_SIZE && ethnl_notify_handlers[cmd]))
		ethnl_notify_handlers[cmd](dev, cmd, data);
	else
		WARN_ONCE(1, "notification %u not implemented (dev=%s)\n", cmd, netdev_print_name(dev));
}

// Announces a feature change reported through the notifier chain, so changes made outside this
// family are covered too. Other events are ignored, and NOTIFY_DONE lets the rest of the chain
// run.
int ethnl_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	(void)nb;
	if (event == NETDEV_FEAT_CHANGE)
		ethtool_notify(((struct dev_notifier_info *)ptr)->dev, ETHNL_KMSG_FEATURES_NTF, nullptr);
	return NOTIFY_DONE;
}

static struct notifier_block ethnl_netdev_notifier = { .notifier_call = ethnl_netdev_event };

/* ---- The family ---- */

/*
 * Requests that are their header alone: the header at attribute 1 of the
 * basic or the statistics kind; every other attribute up to 28 is refused.
 */
#define ETHNL_HDR_ONLY_MAX 28

static const struct nla_policy ethnl_hdr_policy_basic[ETHNL_HDR_ONLY_MAX + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
};
static const struct nla_policy ethnl_hdr_policy_stats[ETHNL_HDR_ONLY_MAX + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy_stats),
};

/* A get with its dump, a get without one, and a set (which needs the namespace's administrator). */
static constexpr struct genl_full_op ethnl_get(u8 cmd, const struct nla_policy *policy, u32 maxattr, u8 flags = 0)
{
	// The initialisers are positional, so their order must follow genl_full_op. The wake-on-LAN
	// and module EEPROM gets pass GENL_OP_NS_ADMIN as flags, which limits even reading to the
	// administrator.
	return { ethnl_default_doit, ethnl_default_start, ethnl_default_dumpit, ethnl_default_done, policy, maxattr,
		 cmd, 0, flags, 0 };
}
static constexpr struct genl_full_op ethnl_get_nodump(u8 cmd, const struct nla_policy *policy, u32 maxattr)
{
	return { ethnl_default_doit, nullptr, nullptr, nullptr, policy, maxattr, cmd, 0, 0, 0 };
}
static constexpr struct genl_full_op ethnl_set(u8 cmd, const struct nla_policy *policy, u32 maxattr)
{
	return { ethnl_default_set_doit, nullptr, nullptr, nullptr, policy, maxattr, cmd, 0, GENL_OP_NS_ADMIN, 0 };
}
/* A set with its own handler. */
static constexpr struct genl_full_op ethnl_set_own(u8 cmd, int (*doit)(struct sk_buff *, struct genl_info *),
						   const struct nla_policy *policy, u32 maxattr)
{
	// Bypasses ethnl_default_set_doit, so the handler has to do its own header parsing, locking
	// and notifying.
	return { doit, nullptr, nullptr, nullptr, policy, maxattr, cmd, 0, GENL_OP_NS_ADMIN, 0 };
}

// Each row ties a command to its handlers, its policy and the highest attribute number, which must
// not exceed the policy table's last index. With the default handlers the command also needs an
// entry in ethnl_default_requests, or the request ends in a warning and -EOPNOTSUPP.
static const struct genl_full_op ethtool_genl_ops[] = {
	ethnl_get(ETHNL_REQ_STRSET_GET, ethnl_strset_get_policy, ETHTOOL_A_STRSET_MAX),
	ethnl_get(ETHNL_REQ_LINKINFO_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set(ETHNL_REQ_LINKINFO_SET, ethnl_linkinfo_set_policy, ETHTOOL_A_LINKINFO_TP_MDIX_CTRL),
	ethnl_get(ETHNL_REQ_LINKMODES_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set(ETHNL_REQ_LINKMODES_SET, ethnl_linkmodes_set_policy, ETHTOOL_A_LINKMODES_LANES),
	ethnl_get(ETHNL_REQ_LINKSTATE_GET, ethnl_hdr_policy_stats, 1),
	ethnl_get(ETHNL_REQ_DEBUG_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set(ETHNL_REQ_DEBUG_SET, ethnl_debug_set_policy, ETHTOOL_A_DEBUG_MSGMASK),
	ethnl_get(ETHNL_REQ_WOL_GET, ethnl_hdr_policy_basic, 1, GENL_OP_NS_ADMIN),
	ethnl_set(ETHNL_REQ_WOL_SET, ethnl_wol_set_policy, ETHTOOL_A_WOL_SOPASS),
	ethnl_get(ETHNL_REQ_FEATURES_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set_own(ETHNL_REQ_FEATURES_SET, ethnl_set_features, ethnl_features_set_policy, ETHTOOL_A_FEATURES_WANTED),
	ethnl_get(ETHNL_REQ_PRIVFLAGS_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set(ETHNL_REQ_PRIVFLAGS_SET, ethnl_privflags_set_policy, ETHTOOL_A_PRIVFLAGS_FLAGS),
	ethnl_get(ETHNL_REQ_RINGS_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set(ETHNL_REQ_RINGS_SET, ethnl_rings_set_policy, ETHTOOL_A_RINGS_MAX),
	ethnl_get(ETHNL_REQ_CHANNELS_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set(ETHNL_REQ_CHANNELS_SET, ethnl_channels_set_policy, ETHTOOL_A_CHANNELS_COMBINED_COUNT),
	ethnl_get(ETHNL_REQ_COALESCE_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set(ETHNL_REQ_COALESCE_SET, ethnl_coalesce_set_policy, ETHTOOL_A_COALESCE_MAX),
	ethnl_get(ETHNL_REQ_PAUSE_GET, ethnl_pause_get_policy, ETHTOOL_A_PAUSE_STATS_SRC),
	ethnl_set(ETHNL_REQ_PAUSE_SET, ethnl_pause_set_policy, ETHTOOL_A_PAUSE_TX),
	ethnl_get(ETHNL_REQ_EEE_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set(ETHNL_REQ_EEE_SET, ethnl_eee_set_policy, ETHTOOL_A_EEE_TX_LPI_TIMER),
	ethnl_get(ETHNL_REQ_TSINFO_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set_own(ETHNL_REQ_CABLE_TEST_ACT, ethnl_act_cable_test, ethnl_cable_test_act_policy,
		      ETHTOOL_A_CABLE_TEST_MAX),
	ethnl_set_own(ETHNL_REQ_CABLE_TEST_TDR_ACT, ethnl_act_cable_test_tdr, ethnl_cable_test_tdr_act_policy,
		      ETHTOOL_A_CABLE_TEST_TDR_MAX),
	{ ethnl_tunnel_info_doit, ethnl_tunnel_info_start, ethnl_tunnel_info_dumpit, nullptr, ethnl_hdr_policy_basic, 1,
	  ETHNL_REQ_TUNNEL_INFO_GET, 0, 0, 0 },
	ethnl_get(ETHNL_REQ_FEC_GET, ethnl_hdr_policy_stats, 1),
	ethnl_set(ETHNL_REQ_FEC_SET, ethnl_fec_set_policy, ETHTOOL_A_FEC_AUTO),
	ethnl_get(ETHNL_REQ_MODULE_EEPROM_GET, ethnl_module_eeprom_get_policy, ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS,
		  GENL_OP_NS_ADMIN),
	ethnl_get(ETHNL_REQ_STATS_GET, ethnl_stats_get_policy, ETHTOOL_A_STATS_SRC),
	ethnl_get(ETHNL_REQ_PHC_VCLOCKS_GET, ethnl_hdr_policy_basic, 1),
	ethnl_get(ETHNL_REQ_MODULE_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set(ETHNL_REQ_MODULE_SET, ethnl_module_set_policy, ETHTOOL_A_MODULE_POWER_MODE_POLICY),
	ethnl_get(ETHNL_REQ_PSE_GET, ethnl_hdr_policy_basic, 1),
	ethnl_set(ETHNL_REQ_PSE_SET, ethnl_pse_set_policy, ETHTOOL_A_PSE_MAX),
	ethnl_get_nodump(ETHNL_REQ_RSS_GET, ethnl_rss_get_policy, ETHTOOL_A_RSS_CONTEXT),
	ethnl_get(ETHNL_REQ_PLCA_GET_CFG, ethnl_hdr_policy_basic, 1),
	ethnl_set(ETHNL_REQ_PLCA_SET_CFG, ethnl_plca_set_cfg_policy, ETHTOOL_A_PLCA_MAX),
	ethnl_get(ETHNL_REQ_PLCA_GET_STATUS, ethnl_hdr_policy_basic, 1),
	ethnl_get(ETHNL_REQ_MM_GET, ethnl_mm_get_policy, ETHTOOL_A_MM_HEADER),
	ethnl_set(ETHNL_REQ_MM_SET, ethnl_mm_set_policy, ETHTOOL_A_MM_MAX),
};
// Catches a forgotten or surplus row. Only the counts are compared, so a row with the wrong
// command still compiles.
static_assert(sizeof(ethtool_genl_ops) / sizeof(ethtool_genl_ops[0]) == ETHNL_REQ_MAX);

// ethnl_multicast sends to group 0, the index of this entry; a group added before it would
// redirect the notifications.
static const struct genl_mcast_group ethtool_nl_mcgrps[] = {
	{ ETHTOOL_MCGRP_MONITOR_NAME, 0, 0 },
};

/* Commands from this one on have their generic header's reserved field checked. */
#define ETHNL_FIRST_STRICT_CMD ETHNL_REQ_MODULE_SET

// pre_do and post_do are null, so no hook here locks or looks up a device around a command; the
// handlers do that. group_count is written by hand and has to match ethtool_nl_mcgrps, while
// full_op_count is computed.
struct genl_family ethtool_genl_family = {
	.header_size = 0,
	.name = ETHTOOL_GENL_NAME,
	.version = ETHTOOL_GENL_VERSION,
	.maxattr = 0,
	.ns_aware = 1,
	.parallel = 1,
	.full_op_count = sizeof(ethtool_genl_ops) / sizeof(ethtool_genl_ops[0]),
	.small_op_count = 0,
	.split_op_count = 0,
	.group_count = 1,
	.strict_start_cmd = ETHNL_FIRST_STRICT_CMD,
	.policy = nullptr,
	.pre_do = nullptr,
	.post_do = nullptr,
	.full_ops = ethtool_genl_ops,
	.small_op_array = nullptr,
	.split_op_array = nullptr,
	.group_array = ethtool_nl_mcgrps,
	.module = nullptr,
	.id = 0,
	.first_group = 0,
};

// ethnl_ok is set between the two registrations, so a feature event arriving as soon as the
// notifier is in place can already be sent. If the family fails to register, the flag stays false
// and ethtool_notify remains silent.
int ethnl_init(void)
{
	int ret = genl_register_family(&ethtool_genl_family);

	if (WARN(ret < 0, "ethtool: genetlink family registration failed"))
		return ret;
	ethnl_ok = true;
	ret = register_netdevice_notifier(&ethnl_netdev_notifier);
	WARN(ret < 0, "ethtool: net device notifier registration failed");
	return ret;
}
subsys_initcall(ethnl_init);
