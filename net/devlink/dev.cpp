/*
 * The instance message (the answer to command 1 and the notifications 3
 * and 4) with its reload counters, and reload: the driver takes the
 * device down and up again, to initialise it anew or for its second
 * action, optionally into another network namespace; the device's
 * information (versions and serial numbers) and flash updates with their
 * progress notifications, also for the ethtool ioctl.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/device.h>
#include <zelvo/firmware.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>

/* ---- The instance message ---- */

/* The counter of (action, limit). */
static inline unsigned int devlink_reload_stat(u8 limit, u8 action) { return limit * DL_RELOAD_ACTION_COUNT + action; }

/*
 * One side's counters: the local side lists the actions the driver has,
 * with limit 1 only where the driver has it; the remote side lists every
 * valid combination, whatever the driver says.
 */
static int devlink_reload_stats_put(struct sk_buff *msg, const struct devlink *devlink, bool remote)
{
	const u32 *stats = remote ? devlink->stats.remote_reload_stats : devlink->stats.reload_stats;
	struct nlattr *side, *info, *per_limit, *entry;

	side = nla_open_nest(msg, remote ? DL_A_REMOTE_RELOAD_STATS : DL_A_RELOAD_STATS);
	if (!side)
		return -EMSGSIZE;
	for (u8 action = DL_RELOAD_ACTION_DRIVER_REINIT; action <= DL_RELOAD_ACTION_MAX; action++) {
		if (!remote && !(devlink->ops->reload_actions & BIT(action)))
			continue;
		info = nla_open_nest(msg, DL_A_RELOAD_ACTION_INFO);
		if (!info || nla_put_u8(msg, DL_A_RELOAD_ACTION, action))
			return -EMSGSIZE;
		per_limit = nla_open_nest(msg, DL_A_RELOAD_ACTION_STATS);
		if (!per_limit)
			return -EMSGSIZE;
		for (u8 limit = DL_RELOAD_LIMIT_UNSPEC; limit <= DL_RELOAD_LIMIT_MAX; limit++) {
			// Re-initialising within a limit is no combination at all.
			if (limit != DL_RELOAD_LIMIT_UNSPEC &&
			    (action == DL_RELOAD_ACTION_DRIVER_REINIT ||
			     (!remote && !(devlink->ops->reload_limits & BIT(limit)))))
				continue;
			entry = nla_open_nest(msg, DL_A_RELOAD_STATS_ENTRY);
			if (!entry || nla_put_u8(msg, DL_A_RELOAD_STATS_LIMIT, limit) ||
			    nla_put_u32(msg, DL_A_RELOAD_STATS_VALUE, stats[devlink_reload_stat(limit, action)]))
				return -EMSGSIZE;
			nla_close_nest(msg, entry);
		}
		nla_close_nest(msg, per_limit);
		nla_close_nest(msg, info);
	}
	nla_close_nest(msg, side);
	return 0;
}

static int devlink_nl_instance_fill(struct sk_buff *msg, struct devlink *devlink, u8 cmd, u32 portid, u32 seq,
				    int flags)
{
	void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
	struct nlattr *dev_stats;

	if (!hdr)
		return -EMSGSIZE;
	if (devlink_nl_handle_put(msg, devlink) || nla_put_u8(msg, DL_A_RELOAD_FAILED, devlink->reload_failed))
		goto cancel;
	dev_stats = nla_open_nest(msg, DL_A_DEV_STATS);
	if (!dev_stats || devlink_reload_stats_put(msg, devlink, false) || devlink_reload_stats_put(msg, devlink, true))
		goto cancel;
	nla_close_nest(msg, dev_stats);
	genlmsg_end(msg, hdr);
	return 0;
cancel:
	genlmsg_cancel(msg, hdr);
	return -EMSGSIZE;
}

int devlink_nl_instance_get(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct sk_buff *msg = devlink_nl_msg_alloc();
	int err;

	(void)skb;
	if (!msg)
		return -ENOMEM;
	err = devlink_nl_instance_fill(msg, devlink, DL_CMD_NEW, info->portid, info->seq, 0);
	if (err) {
		nlmsg_free(msg);
		return err;
	}
	return nlmsg_unicast(info->net->genetlink_sock, msg, info->portid);
}

static int devlink_nl_instance_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
					int flags)
{
	const struct genl_info *info = genl_dump_request(cb);

	return devlink_nl_instance_fill(msg, devlink, DL_CMD_NEW, info->portid, info->seq, flags);
}

int devlink_nl_instance_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_instance_dump_one);
}

void devlink_instance_announce(struct devlink *devlink, u8 cmd)
{
	struct sk_buff *msg;

	WARN_ON(cmd != DL_CMD_NEW && cmd != DL_CMD_DEL);
	// Only the replays and reload announce the instance, all while it is registered.
	WARN_ON(!devlink_test_registered(devlink));
	msg = devlink_nl_msg_alloc();
	if (!msg)
		return;
	if (devlink_nl_instance_fill(msg, devlink, cmd, 0, 0, 0)) {
		nlmsg_free(msg);
		return;
	}
	devlink_nl_multicast(devlink, msg);
}

/* ---- Reload ---- */

bool devlink_is_reload_failed(const struct devlink *devlink) { return devlink->reload_failed; }

bool devlink_reload_config_valid(const struct devlink_ops *ops)
{
	unsigned long actions = ops->reload_actions, limits = ops->reload_limits;

	if (!devlink_reload_supported(ops))
		return !WARN_ON(actions);
	if (WARN_ON(!actions || (actions & BIT(DL_RELOAD_ACTION_UNSPEC)) || actions >= BIT(DL_RELOAD_ACTION_COUNT)))
		return false;
	if (WARN_ON((limits & BIT(DL_RELOAD_LIMIT_UNSPEC)) || limits >= BIT(DL_RELOAD_LIMIT_COUNT)))
		return false;
	// Re-initialising only, and only within a limit: nothing could ever be asked for.
	return !(actions == BIT(DL_RELOAD_ACTION_DRIVER_REINIT) && limits == BIT(DL_RELOAD_LIMIT_DRIVER));
}

/* Counts every action of the set at the limit in one side's counters and announces the instance. */
static void devlink_reload_stats_count(struct devlink *devlink, u32 *stats, u8 limit, u32 actions_performed)
{
	for (u8 action = 0; action <= DL_RELOAD_ACTION_MAX; action++)
		if (actions_performed & BIT(action))
			stats[devlink_reload_stat(limit, action)]++;
	devlink_instance_announce(devlink, DL_CMD_NEW);
}

void devlink_remote_reload_actions_performed(struct devlink *devlink, u8 limit, u32 actions_performed)
{
	if (WARN_ON(!actions_performed || (actions_performed & BIT(DL_RELOAD_ACTION_UNSPEC)) ||
		    actions_performed >= BIT(DL_RELOAD_ACTION_COUNT) || limit > DL_RELOAD_LIMIT_MAX))
		return;
	devlink_reload_stats_count(devlink, devlink->stats.remote_reload_stats, limit, actions_performed);
}

int devlink_reload_run(struct devlink *devlink, struct net_namespace *dest_net, u8 action, u8 limit,
		       u32 *actions_performed, struct netlink_ext_ack *extack)
{
	u32 remote_before[DEVLINK_RELOAD_STATS_SIZE];
	struct net_namespace *cur_net = devlink_net(devlink);
	bool failed;
	int err;

	memcpy(remote_before, devlink->stats.remote_reload_stats, sizeof(remote_before));
	*actions_performed = 0;
	err = devlink->ops->reload_down(devlink, !!dest_net, action, limit, extack);
	if (err)
		return err;
	if (dest_net && !net_eq(dest_net, cur_net)) {
		// Listeners of the old namespace see it go, those of the new one see it come.
		devlink_replay_del(devlink);
		net_passive_inc(dest_net);
		WRITE_ONCE(devlink->net, dest_net);
		net_passive_dec(cur_net);
		devlink_replay_new(devlink);
	}
	if (action == DL_RELOAD_ACTION_DRIVER_REINIT)
		devlink_params_apply_pending(devlink);
	err = devlink->ops->reload_up(devlink, action, limit, actions_performed, extack);
	failed = err != 0;
	if (devlink->reload_failed != failed) {
		devlink->reload_failed = failed;
		devlink_instance_announce(devlink, DL_CMD_NEW);
	}
	if (err)
		return err;
	WARN_ON(!(*actions_performed & BIT(action)));
	// A driver must not report its own reload as someone else's.
	WARN_ON(memcmp(remote_before, devlink->stats.remote_reload_stats, sizeof(remote_before)));
	devlink_reload_stats_count(devlink, devlink->stats.reload_stats, limit, *actions_performed);
	return 0;
}

/* The namespace the request names (referenced), an error pointer, or null when it names none. */
static struct net_namespace *devlink_nl_reload_net(struct sk_buff *skb, struct genl_info *info)
{
	struct nlattr **tb = info->attrs;
	struct net_namespace *net;

	if (!!tb[DL_A_NETNS_FD] + !!tb[DL_A_NETNS_PID] + !!tb[DL_A_NETNS_ID] > 1) {
		nl_set_err_msg(info->extack, "multiple netns identifying attributes specified");
		return (struct net_namespace *)ERR_PTR(-EINVAL);
	}
	if (tb[DL_A_NETNS_PID])
		net = get_net_ns_by_pid((pid_t)nla_get_u32(tb[DL_A_NETNS_PID]));
	else if (tb[DL_A_NETNS_FD])
		net = get_net_ns_by_fd((int)nla_get_u32(tb[DL_A_NETNS_FD]));
	else if (tb[DL_A_NETNS_ID])
		net = get_net_ns_by_id(info->net, (int)nla_get_u32(tb[DL_A_NETNS_ID]));
	else
		return nullptr;
	if (IS_ERR_OR_NULL(net)) {
		nl_set_err_msg(info->extack, "Unknown network namespace");
		return (struct net_namespace *)ERR_PTR(-EINVAL);
	}
	if (!netlink_ns_capable(skb, net->owner_user_ns, CAP_NET_ADMIN)) {
		net_release(net);
		return (struct net_namespace *)ERR_PTR(-EPERM);
	}
	return net;
}

int devlink_nl_reload(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	const struct devlink_ops *ops = devlink->ops;
	struct nlattr **tb = info->attrs;
	struct netlink_ext_ack *extack = info->extack;
	u8 action = DL_RELOAD_ACTION_DRIVER_REINIT, limit = DL_RELOAD_LIMIT_UNSPEC;
	struct net_namespace *dest_net;
	u32 actions_performed;
	struct sk_buff *msg;
	void *hdr;
	int err;

	err = devlink_resource_tree_validate(devlink);
	if (err) {
		nl_set_err_msg(extack, "resources size validation failed");
		return err;
	}
	if (tb[DL_A_RELOAD_ACTION])
		action = nla_get_u8(tb[DL_A_RELOAD_ACTION]);
	if (!(ops->reload_actions & BIT(action))) {
		nl_set_err_msg(extack, "Requested reload action is not supported by the driver");
		return -EOPNOTSUPP;
	}
	if (tb[DL_A_RELOAD_LIMITS]) {
		struct nla_bitfield32 limits = nla_get_bitfield32(tb[DL_A_RELOAD_LIMITS]);
		u32 selected = limits.value & limits.selector;

		if (!selected) {
			nl_set_err_msg(extack, "Invalid limit selected");
			return -EINVAL;
		}
		limit = (u8)__builtin_ctz(selected);
		if (selected & (selected - 1)) {
			nl_set_err_msg(extack, "Multiselection of limit is not supported");
			return -EOPNOTSUPP;
		}
		if (!(ops->reload_limits & BIT(limit))) {
			nl_set_err_msg(extack, "Requested limit is not supported by the driver");
			return -EOPNOTSUPP;
		}
		if (action == DL_RELOAD_ACTION_DRIVER_REINIT && limit == DL_RELOAD_LIMIT_DRIVER) {
			nl_set_err_msg(extack, "Requested limit is invalid for this action");
			return -EINVAL;
		}
	}
	dest_net = devlink_nl_reload_net(skb, info);
	if (IS_ERR(dest_net))
		return (int)PTR_ERR(dest_net);
	if (dest_net && !net_eq(dest_net, devlink_net(devlink)) && action != DL_RELOAD_ACTION_DRIVER_REINIT) {
		net_release(dest_net);
		nl_set_err_msg(extack, "dev: Changing namespace is only supported for reinit action");
		return -EOPNOTSUPP;
	}
	err = devlink_reload_run(devlink, dest_net, action, limit, &actions_performed, extack);
	if (dest_net)
		net_release(dest_net);
	if (err)
		return err;
	// Asked for nothing in particular: the acknowledgement is the answer.
	if (!tb[DL_A_RELOAD_ACTION] && !tb[DL_A_RELOAD_LIMITS])
		return 0;
	msg = devlink_nl_msg_alloc();
	if (!msg)
		return -ENOMEM;
	hdr = genlmsg_put(msg, info->portid, info->seq, &devlink_family, 0, DL_CMD_RELOAD);
	if (!hdr || devlink_nl_handle_put(msg, devlink) ||
	    nla_put_bitfield32(msg, DL_A_RELOAD_ACTIONS_DONE, actions_performed, actions_performed)) {
		nlmsg_free(msg);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return nlmsg_unicast(info->net->genetlink_sock, msg, info->portid);
}

/* ---- Device information ---- */

int devlink_info_serial_number_put(struct devlink_info_request *req, const char *sn)
{
	if (!req->msg)
		return 0;
	return nla_put_string(req->msg, DL_A_INFO_SERIAL_NUMBER, sn) ? -EMSGSIZE : 0;
}

int devlink_info_board_serial_number_put(struct devlink_info_request *req, const char *bsn)
{
	if (!req->msg)
		return 0;
	return nla_put_string(req->msg, DL_A_INFO_BOARD_SERIAL, bsn) ? -EMSGSIZE : 0;
}

/* One version in a nest of the given kind; the callback sees it even when no message is built. */
static int devlink_info_version_put(struct devlink_info_request *req, int attr, const char *version_name,
				    const char *version_value, enum devlink_info_version_type version_type)
{
	struct nlattr *nest;

	if (req->version_cb)
		req->version_cb(version_name, version_type, req->version_cb_priv);
	if (!req->msg)
		return 0;
	nest = nla_open_plain_nest(req->msg, attr);
	if (!nest)
		return -EMSGSIZE;
	if (nla_put_string(req->msg, DL_A_INFO_VERSION_NAME, version_name) ||
	    nla_put_string(req->msg, DL_A_INFO_VERSION_VALUE, version_value)) {
		nla_drop_nest(req->msg, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(req->msg, nest);
	return 0;
}

int devlink_info_version_fixed_put(struct devlink_info_request *req, const char *version_name,
				   const char *version_value)
{
	return devlink_info_version_put(req, DL_A_INFO_VERSION_FIXED, version_name, version_value,
					DEVLINK_INFO_VERSION_TYPE_NONE);
}

int devlink_info_version_running_put_ext(struct devlink_info_request *req, const char *version_name,
					 const char *version_value, enum devlink_info_version_type version_type)
{
	return devlink_info_version_put(req, DL_A_INFO_VERSION_RUNNING, version_name, version_value, version_type);
}

int devlink_info_version_running_put(struct devlink_info_request *req, const char *version_name,
				     const char *version_value)
{
	return devlink_info_version_running_put_ext(req, version_name, version_value, DEVLINK_INFO_VERSION_TYPE_NONE);
}

int devlink_info_version_stored_put_ext(struct devlink_info_request *req, const char *version_name,
					const char *version_value, enum devlink_info_version_type version_type)
{
	return devlink_info_version_put(req, DL_A_INFO_VERSION_STORED, version_name, version_value, version_type);
}

int devlink_info_version_stored_put(struct devlink_info_request *req, const char *version_name,
				    const char *version_value)
{
	return devlink_info_version_stored_put_ext(req, version_name, version_value, DEVLINK_INFO_VERSION_TYPE_NONE);
}

static int devlink_nl_info_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				struct netlink_ext_ack *extack)
{
	struct devlink *devlink = (struct devlink *)obj;
	struct devlink_info_request req = {};
	const struct device_driver *drv = devlink->dev->driver;
	void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
	int err = -EMSGSIZE;

	if (!hdr)
		return -EMSGSIZE;
	if (devlink_nl_handle_put(msg, devlink))
		goto cancel;
	if (devlink->ops->info_get) {
		req.msg = msg;
		err = devlink->ops->info_get(devlink, &req, extack);
		if (err)
			goto cancel;
		err = -EMSGSIZE;
	}
	if (drv && drv->name && drv->name[0] && nla_put_string(msg, DL_A_INFO_DRIVER_NAME, drv->name))
		goto cancel;
	genlmsg_end(msg, hdr);
	return 0;
cancel:
	genlmsg_cancel(msg, hdr);
	return err;
}

int devlink_nl_info_get(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	return devlink_nl_reply_obj(info, devlink_nl_info_fill, info->user[0], DL_CMD_INFO_GET, info->extack);
}

static int devlink_nl_info_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
				    int flags)
{
	const struct genl_info *info = genl_dump_request(cb);
	int err = devlink_nl_info_fill(msg, devlink, DL_CMD_INFO_GET, info->portid, info->seq, flags, cb->extack);

	// A driver with nothing to tell leaves its instance out, not the dump.
	return err == -EOPNOTSUPP ? 0 : err;
}

int devlink_nl_info_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_info_dump_one);
}

/* ---- Flash updates ---- */

static int devlink_nl_flash_progress_fill(struct sk_buff *msg, const void *obj)
{
	const struct devlink_flash_progress *p = (const struct devlink_flash_progress *)obj;

	if (!p)
		return 0;
	if (p->status_msg && nla_put_string(msg, DL_A_FLASH_STATUS_MSG, p->status_msg))
		return -EMSGSIZE;
	if (p->component && nla_put_string(msg, DL_A_FLASH_COMPONENT, p->component))
		return -EMSGSIZE;
	if (nla_put_u64(msg, DL_A_FLASH_DONE, p->done, DL_A_PAD) || nla_put_u64(msg, DL_A_FLASH_TOTAL, p->total, DL_A_PAD) ||
	    nla_put_u64(msg, DL_A_FLASH_TIMEOUT, p->timeout, DL_A_PAD))
		return -EMSGSIZE;
	return 0;
}

static void devlink_flash_update_notify(struct devlink *devlink, u8 cmd, const struct devlink_flash_progress *p)
{
	WARN_ON(cmd != DL_CMD_FLASH && cmd != DL_CMD_FLASH_END && cmd != DL_CMD_FLASH_STATUS);
	devlink_nl_obj_notify(devlink, cmd, devlink_nl_flash_progress_fill, p);
}

void devlink_flash_update_status_notify(struct devlink *devlink, const char *status_msg, const char *component,
					unsigned long done, unsigned long total)
{
	struct devlink_flash_progress p = { status_msg, component, done, total, 0 };

	devlink_flash_update_notify(devlink, DL_CMD_FLASH_STATUS, &p);
}

void devlink_flash_update_timeout_notify(struct devlink *devlink, const char *status_msg, const char *component,
					 unsigned long timeout)
{
	struct devlink_flash_progress p = { status_msg, component, 0, 0, timeout };

	devlink_flash_update_notify(devlink, DL_CMD_FLASH_STATUS, &p);
}

/* Loads the image, brackets the driver's work with the begin and end notifications, and lets the image go. */
static int devlink_flash_run(struct devlink *devlink, struct devlink_flash_params *params, const char *file_name,
			     struct netlink_ext_ack *extack, const struct nlattr *file_attr)
{
	int err = request_firmware(&params->fw, file_name, devlink->dev);

	if (err) {
		nl_set_err_msg_attr(extack, file_attr, nullptr, "failed to locate the requested firmware file");
		return err;
	}
	devlink_flash_update_notify(devlink, DL_CMD_FLASH, nullptr);
	err = devlink->ops->flash_update(devlink, params, extack);
	devlink_flash_update_notify(devlink, DL_CMD_FLASH_END, nullptr);
	release_firmware(params->fw);
	params->fw = nullptr;
	return err;
}

struct devlink_flash_component_lookup {
	const char *component;
	bool found;
};

static void devlink_flash_component_match(const char *version_name, enum devlink_info_version_type version_type,
					  void *priv)
{
	struct devlink_flash_component_lookup *lookup = (struct devlink_flash_component_lookup *)priv;

	if (!lookup->found && version_type == DEVLINK_INFO_VERSION_TYPE_COMPONENT &&
	    !strcmp(version_name, lookup->component))
		lookup->found = true;
}

int devlink_nl_flash_update(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct netlink_ext_ack *extack = info->extack;
	struct nlattr **tb = info->attrs;
	struct devlink_flash_params params = {};
	struct nlattr *component = tb[DL_A_FLASH_COMPONENT];
	struct nlattr *mask = tb[DL_A_FLASH_OVERWRITE_MASK];

	(void)skb;
	if (!devlink->ops->flash_update)
		return -EOPNOTSUPP;
	if (!tb[DL_A_FLASH_FILE_NAME]) {
		if (extack)
			extack->miss_type = DL_A_FLASH_FILE_NAME;
		return -EINVAL;
	}
	if (component) {
		struct devlink_flash_component_lookup lookup = { (const char *)nla_data(component), false };
		struct devlink_info_request req = {};
		int err;

		if (!devlink->ops->info_get) {
			nl_set_err_msg_attr(extack, component, nullptr,
					    "component update is not supported by this device");
			return -EOPNOTSUPP;
		}
		req.version_cb = devlink_flash_component_match;
		req.version_cb_priv = &lookup;
		err = devlink->ops->info_get(devlink, &req, nullptr);
		if (err)
			return err;
		if (!lookup.found) {
			nl_set_err_msg_attr(extack, component, nullptr,
					    "selected component is not supported by this device");
			return -EINVAL;
		}
		params.component = lookup.component;
	}
	if (mask) {
		struct nla_bitfield32 bf = nla_get_bitfield32(mask);

		if (!(devlink->ops->supported_flash_update_params & DEVLINK_SUPPORT_FLASH_UPDATE_OVERWRITE_MASK)) {
			nl_set_err_msg_attr(extack, mask, nullptr, "overwrite settings are not supported by this device");
			return -EOPNOTSUPP;
		}
		params.overwrite_mask = bf.value & bf.selector;
	}
	return devlink_flash_run(devlink, &params, (const char *)nla_data(tb[DL_A_FLASH_FILE_NAME]), extack,
				 tb[DL_A_FLASH_FILE_NAME]);
}

/* ---- Through ethtool's ioctl ---- */

/* Appends text to the string in buf, never writing past len bytes. */
static void devlink_compat_append(char *buf, size_t len, const char *text)
{
	size_t used = strnlen(buf, len);

	if (used < len)
		strscpy(buf + used, text, len - used);
}

void devlink_compat_running_version(struct devlink *devlink, char *buf, size_t len)
{
	struct devlink_info_request req = {};
	const struct nlattr *attr, *inner;
	int rem, inner_rem;

	if (!devlink->ops->info_get)
		return;
	devl_lock(devlink);
	if (!devlink_test_registered(devlink))
		goto unlock;
	req.msg = devlink_nl_msg_alloc();
	if (!req.msg)
		goto unlock;
	if (!devlink->ops->info_get(devlink, &req, nullptr)) {
		nla_for_each_attr(attr, (struct nlattr *)req.msg->data, (int)req.msg->len, rem) {
			if (nla_type(attr) != DL_A_INFO_VERSION_RUNNING)
				continue;
			nla_for_each_nested(inner, attr, inner_rem) {
				if (nla_type(inner) != DL_A_INFO_VERSION_VALUE)
					continue;
				devlink_compat_append(buf, len, (const char *)nla_data(inner));
				devlink_compat_append(buf, len, " ");
			}
		}
	}
	nlmsg_free(req.msg);
unlock:
	devl_unlock(devlink);
}

int devlink_compat_flash_update(struct devlink *devlink, const char *file_name)
{
	struct devlink_flash_params params = {};
	int err;

	devl_lock(devlink);
	if (!devlink_test_registered(devlink))
		err = -ENODEV;
	else if (!devlink->ops->flash_update)
		err = -EOPNOTSUPP;
	else
		err = devlink_flash_run(devlink, &params, file_name, nullptr, nullptr);
	devl_unlock(devlink);
	return err;
}

/* ---- The embedded switch ---- */

int devlink_nl_eswitch_get(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	const struct devlink_ops *ops = devlink->ops;
	struct sk_buff *msg = devlink_nl_msg_alloc();
	void *hdr;
	int err = -EMSGSIZE;

	if (!msg)
		return -ENOMEM;
	hdr = genlmsg_put(msg, info->portid, info->seq, &devlink_family, 0, DL_CMD_ESWITCH_GET);
	if (!hdr || devlink_nl_handle_put(msg, devlink))
		goto free;
	if (ops->eswitch_mode_get) {
		u16 mode;

		err = ops->eswitch_mode_get(devlink, &mode);
		if (err)
			goto free;
		err = -EMSGSIZE;
		if (nla_put_u16(msg, DL_A_ESWITCH_MODE, mode))
			goto free;
	}
	if (ops->eswitch_inline_mode_get) {
		u8 inline_mode;

		err = ops->eswitch_inline_mode_get(devlink, &inline_mode);
		if (err)
			goto free;
		err = -EMSGSIZE;
		if (nla_put_u8(msg, DL_A_ESWITCH_INLINE_MODE, inline_mode))
			goto free;
	}
	if (ops->eswitch_encap_mode_get) {
		enum devlink_eswitch_encap_mode encap_mode;

		err = ops->eswitch_encap_mode_get(devlink, &encap_mode);
		if (err)
			goto free;
		err = -EMSGSIZE;
		if (nla_put_u8(msg, DL_A_ESWITCH_ENCAP_MODE, (u8)encap_mode))
			goto free;
	}
	genlmsg_end(msg, hdr);
	return nlmsg_unicast(info->net->genetlink_sock, msg, info->portid);
free:
	nlmsg_free(msg);
	return err;
}

/* Each change the request asks for, in order; one that fails leaves those before it made. */
int devlink_nl_eswitch_set(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	const struct devlink_ops *ops = devlink->ops;
	struct nlattr **tb = info->attrs;
	int err;

	if (tb[DL_A_ESWITCH_MODE]) {
		if (!ops->eswitch_mode_set)
			return -EOPNOTSUPP;
		err = devlink_rate_nodes_check(devlink, info->extack);
		if (!err)
			err = ops->eswitch_mode_set(devlink, nla_get_u16(tb[DL_A_ESWITCH_MODE]), info->extack);
		if (err)
			return err;
	}
	if (tb[DL_A_ESWITCH_INLINE_MODE]) {
		if (!ops->eswitch_inline_mode_set)
			return -EOPNOTSUPP;
		err = ops->eswitch_inline_mode_set(devlink, nla_get_u8(tb[DL_A_ESWITCH_INLINE_MODE]), info->extack);
		if (err)
			return err;
	}
	if (tb[DL_A_ESWITCH_ENCAP_MODE]) {
		if (!ops->eswitch_encap_mode_set)
			return -EOPNOTSUPP;
		return ops->eswitch_encap_mode_set(
			devlink, (enum devlink_eswitch_encap_mode)nla_get_u8(tb[DL_A_ESWITCH_ENCAP_MODE]), info->extack);
	}
	return 0;
}

/* ---- Self-tests ---- */

static int devlink_nl_selftests_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				     struct netlink_ext_ack *extack)
{
	struct devlink *devlink = (struct devlink *)obj;
	void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
	struct nlattr *tests;

	if (!hdr)
		return -EMSGSIZE;
	if (devlink_nl_handle_put(msg, devlink) || !(tests = nla_open_nest(msg, DL_A_SELFTESTS)))
		goto cancel;
	for (unsigned int id = DL_SELFTEST_ID_1; id <= DL_SELFTEST_ID_MAX; id++)
		if (devlink->ops->selftest_check(devlink, id, extack) && nla_put_flag(msg, (int)id))
			goto cancel;
	nla_close_nest(msg, tests);
	genlmsg_end(msg, hdr);
	return 0;
cancel:
	genlmsg_cancel(msg, hdr);
	return -EMSGSIZE;
}

int devlink_nl_selftests_get(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];

	if (!devlink->ops->selftest_check)
		return -EOPNOTSUPP;
	return devlink_nl_reply_obj(info, devlink_nl_selftests_fill, devlink, DL_CMD_SELFTESTS_GET, info->extack);
}

static int devlink_nl_selftests_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
					 int flags)
{
	const struct genl_info *info = genl_dump_request(cb);

	// A driver without self-tests leaves its instance out, not the dump.
	if (!devlink->ops->selftest_check)
		return 0;
	return devlink_nl_selftests_fill(msg, devlink, DL_CMD_SELFTESTS_GET, info->portid, info->seq, flags,
					 cb->extack);
}

int devlink_nl_selftests_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_selftests_dump_one);
}

/* What a run request may name: a flag per self-test id. */
static constexpr auto devlink_selftest_policy = [] {
	struct {
		struct nla_policy p[DL_SELFTEST_ID_MAX + 1];
	} t = {};
	t.p[DL_SELFTEST_ID_1] = nla_pol(NLA_FLAG);
	return t;
}();

int devlink_nl_selftests_run(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	const struct devlink_ops *ops = devlink->ops;
	struct netlink_ext_ack *extack = info->extack;
	struct nlattr *tb[DL_SELFTEST_ID_MAX + 1] = {};
	struct nlattr *attr = info->attrs[DL_A_SELFTESTS], *tests, *result;
	struct sk_buff *msg;
	void *hdr;
	int err;

	if (!ops->selftest_run || !ops->selftest_check)
		return -EOPNOTSUPP;
	if (!attr) {
		if (extack)
			extack->miss_type = DL_A_SELFTESTS;
		return -EINVAL;
	}
	if (!(attr->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, attr, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	err = __nla_parse(tb, DL_SELFTEST_ID_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr),
			  devlink_selftest_policy.p, NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	msg = devlink_nl_msg_alloc();
	if (!msg)
		return -ENOMEM;
	hdr = genlmsg_put(msg, info->portid, info->seq, &devlink_family, 0, DL_CMD_SELFTESTS_RUN);
	if (!hdr || devlink_nl_handle_put(msg, devlink) || !(tests = nla_open_nest(msg, DL_A_SELFTESTS)))
		goto full;
	for (unsigned int id = DL_SELFTEST_ID_1; id <= DL_SELFTEST_ID_MAX; id++) {
		if (!tb[id])
			continue;
		// A test the device does not have is reported as not run, without asking the driver to run it.
		u8 status = ops->selftest_check(devlink, id, extack) ? (u8)ops->selftest_run(devlink, id, extack) : 0;
		result = nla_open_nest(msg, DL_SELFTEST_A_RESULT);
		if (!result || nla_put_u32(msg, DL_SELFTEST_A_RESULT_ID, id) ||
		    nla_put_u8(msg, DL_SELFTEST_A_RESULT_STATUS, status))
			goto full;
		nla_close_nest(msg, result);
	}
	nla_close_nest(msg, tests);
	genlmsg_end(msg, hdr);
	return nlmsg_unicast(info->net->genetlink_sock, msg, info->portid);
full:
	nlmsg_free(msg);
	return -EMSGSIZE;
}
