/*
 * Devlink configuration parameters: the generic table, registration with
 * its checks, the parameter message with a value per supported mode, the
 * get, dump and set commands, the driver-initialisation values the core
 * keeps (current and pending, the pending ones made current by a
 * re-initialising reload) and the announcements when the instance comes
 * and goes. The instance lock guards it all.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Only the two ends of the run of attribute numbers are pinned, so a renumbering that moves either
// one stops the build. The comments below name attributes by number, such as 83 for the type and
// 86 for the value data.
static_assert(DL_A_PARAM == 80 && DL_A_PARAM_VALUE_MODE == 87);

// The name and type a generic parameter must have. devlink_param_check compares a driver's
// parameter with it; messages take both from the driver's own struct.
struct devlink_param_generic {
	const char *name;
	enum devlink_param_type type;
};

/* By id. */
static const struct devlink_param_generic devlink_param_generic_table[] = {
	{ "internal_error_reset", DEVLINK_PARAM_TYPE_BOOL },
	{ "max_macs", DEVLINK_PARAM_TYPE_U32 },
	{ "enable_sriov", DEVLINK_PARAM_TYPE_BOOL },
	{ "region_snapshot_enable", DEVLINK_PARAM_TYPE_BOOL },
	{ "ignore_ari", DEVLINK_PARAM_TYPE_BOOL },
	{ "msix_vec_per_pf_max", DEVLINK_PARAM_TYPE_U32 },
	{ "msix_vec_per_pf_min", DEVLINK_PARAM_TYPE_U32 },
	{ "fw_load_policy", DEVLINK_PARAM_TYPE_U8 },
	{ "reset_dev_on_drv_probe", DEVLINK_PARAM_TYPE_U8 },
	{ "enable_roce", DEVLINK_PARAM_TYPE_BOOL },
	{ "enable_remote_dev_reset", DEVLINK_PARAM_TYPE_BOOL },
	{ "enable_eth", DEVLINK_PARAM_TYPE_BOOL },
	{ "enable_rdma", DEVLINK_PARAM_TYPE_BOOL },
	{ "enable_vnet", DEVLINK_PARAM_TYPE_BOOL },
	{ "enable_iwarp", DEVLINK_PARAM_TYPE_BOOL },
	{ "io_eq_size", DEVLINK_PARAM_TYPE_U32 },
	{ "event_eq_size", DEVLINK_PARAM_TYPE_U32 },
};
// The position in the table is the generic id, so a new id needs its row at the same place. This
// catches a missing or extra row, but not two rows in the wrong order.
static_assert(ARRAY_SIZE(devlink_param_generic_table) == DEVLINK_PARAM_GENERIC_ID_MAX + 1);

/* The netlink attribute type of each value type, as attribute 83 carries it. */
static const u8 devlink_param_nla_types[] = { NLA_U8, NLA_U16, NLA_U32, NLA_STRING, NLA_FLAG };
// The table is indexed by the parameter type, so its order must follow the enum. A bool travels as
// type 6, a flag, and a string as 5. Code that indexes it first checks that the type is not above
// DEVLINK_PARAM_TYPE_BOOL.
static_assert(NLA_U8 == 1 && NLA_U16 == 2 && NLA_U32 == 3 && NLA_STRING == 5 && NLA_FLAG == 6);

// supported_cmodes has one bit per mode: a mask of 0x5 means modes 0 and 2 are supported and mode
// 1 is not. The mode must be in range before it is used as a shift, which is why the set command
// tests the maximum first.
static bool devlink_param_cmode_supported(const struct devlink_param *param, enum devlink_param_cmode cmode)
{
	return param->supported_cmodes & BIT(cmode);
}

static inline struct devlink_param_item *devlink_param_item_of(void *entry)
{
	return (struct devlink_param_item *)entry;
}

// The array is keyed by id, so a name takes a walk over the entries. Registration warns of a
// duplicate name but still accepts it, and then the first entry met is the one returned.
static struct devlink_param_item *devlink_param_find_by_name(struct devlink *devlink, const char *name)
{
	void *entry;
	unsigned long id;

	xa_for_each(&devlink->params, id, entry)
		if (!strcmp(devlink_param_item_of(entry)->param->name, name))
			return devlink_param_item_of(entry);
	return nullptr;
}

/* ---- The parameter message ---- */

/* What a message's fill needs: the item and its instance. */
struct devlink_param_ref {
	struct devlink *devlink;
	struct devlink_param_item *item;
};

// Adds one nest holding a mode and its value. Whatever fails is reported as -EMSGSIZE, and the
// half-built nest is dropped.
static int devlink_nl_param_value_put(struct sk_buff *msg, enum devlink_param_type type,
				      enum devlink_param_cmode cmode, const union devlink_param_value *val)
{
	struct nlattr *nest = nla_open_nest(msg, DL_A_PARAM_VALUE);
	int err = 0;

	if (!nest || nla_put_u8(msg, DL_A_PARAM_VALUE_MODE, (u8)cmode))
		goto full;
	// There is no default case: the caller has already turned away types beyond the enum, which
	// would otherwise yield a nest with a mode and no value.
	switch (type) {
	case DEVLINK_PARAM_TYPE_U8:
		err = nla_put_u8(msg, DL_A_PARAM_VALUE_DATA, val->vu8);
		break;
	case DEVLINK_PARAM_TYPE_U16:
		err = nla_put_u16(msg, DL_A_PARAM_VALUE_DATA, val->vu16);
		break;
	case DEVLINK_PARAM_TYPE_U32:
		err = nla_put_u32(msg, DL_A_PARAM_VALUE_DATA, val->vu32);
		break;
	case DEVLINK_PARAM_TYPE_STRING:
		err = nla_put_string(msg, DL_A_PARAM_VALUE_DATA, val->vstr);
		break;
	case DEVLINK_PARAM_TYPE_BOOL:
		// False is the attribute's absence.
		if (val->vbool)
			err = nla_put_flag(msg, DL_A_PARAM_VALUE_DATA);
		break;
	}
	if (err)
		goto full;
	nla_close_nest(msg, nest);
	return 0;
full:
	if (nest)
		nla_drop_nest(msg, nest);
	return -EMSGSIZE;
}

// Works in two passes: first it collects the value of each supported mode, then it writes the
// message. It returns -EOPNOTSUPP when a mode has no value to show, the driver's own error when
// its get fails, and -EMSGSIZE when the message has no room.
static int devlink_nl_param_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				 struct netlink_ext_ack *extack)
{
	const struct devlink_param_ref *ref = (const struct devlink_param_ref *)obj;
	const struct devlink_param_item *item = ref->item;
	const struct devlink_param *param = item->param;
	// Indexed by mode and not initialised. Slots of unsupported modes stay unset, so the writing
	// loop must apply the same support test as the reading loop.
	union devlink_param_value values[DEVLINK_PARAM_CMODE_COUNT];
	struct nlattr *param_attr, *values_list;
	void *hdr;

	(void)extack;
	// Every value is read before anything is written, so a refusing mode leaves no partial message.
	for (u32 m = 0; m <= DEVLINK_PARAM_CMODE_MAX; m++) {
		enum devlink_param_cmode cmode = (enum devlink_param_cmode)m;

		if (!devlink_param_cmode_supported(param, cmode))
			continue;
		// The core holds this mode's value, so the driver is not asked. A pending value wins over
		// the current one: with 64 current and 128 pending, the message shows 128.
		if (cmode == DEVLINK_PARAM_CMODE_DRIVERINIT) {
			if (item->driverinit_value_new_valid)
				values[m] = item->driverinit_value_new;
			else if (item->driverinit_value_valid)
				values[m] = item->driverinit_value;
			else
				return -EOPNOTSUPP;
			continue;
		}
		if (!param->get)
			return -EOPNOTSUPP;
		// A fresh zeroed context for each mode, so nothing left by one get call can show up in the
		// next.
		struct devlink_param_ctx ctx = {};
		ctx.cmode = cmode;
		int err = param->get(ref->devlink, param->id, &ctx);
		if (err)
			return err;
		values[m] = ctx.val;
	}
	// Guards the index into devlink_param_nla_types below.
	if (param->type > DEVLINK_PARAM_TYPE_BOOL)
		return -EMSGSIZE;
	hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	if (devlink_nl_handle_put(msg, ref->devlink))
		goto cancel;
	param_attr = nla_open_nest(msg, DL_A_PARAM);
	if (!param_attr || nla_put_string(msg, DL_A_PARAM_NAME, param->name) ||
	    (param->generic && nla_put_flag(msg, DL_A_PARAM_GENERIC)) ||
	    nla_put_u8(msg, DL_A_PARAM_TYPE, devlink_param_nla_types[param->type]))
		goto cancel;
	values_list = nla_open_nest(msg, DL_A_PARAM_VALUES);
	if (!values_list)
		goto cancel;
	for (u32 m = 0; m <= DEVLINK_PARAM_CMODE_MAX; m++)
		if (devlink_param_cmode_supported(param, (enum devlink_param_cmode)m) &&
		    devlink_nl_param_value_put(msg, param->type, (enum devlink_param_cmode)m, &values[m]))
			goto cancel;
	nla_close_nest(msg, values_list);
	nla_close_nest(msg, param_attr);
	genlmsg_end(msg, hdr);
	return 0;
// Cancelling trims the message back to its header, which also removes any nests still open.
// Messages already in a dump buffer stay intact.
cancel:
	genlmsg_cancel(msg, hdr);
	return -EMSGSIZE;
}

// The fill reads the item for a removal too, so the item must still be alive when this is called
// with DL_CMD_PARAM_DEL.
static void devlink_param_notify(struct devlink *devlink, struct devlink_param_item *item, u8 cmd)
{
	struct devlink_param_ref ref = { devlink, item };

	WARN_ON(cmd != DL_CMD_PARAM_NEW && cmd != DL_CMD_PARAM_DEL);
	devlink_nl_notify_obj(devlink, devlink_nl_param_fill, &ref, cmd);
}

// Sends one message per registered parameter. The entries themselves are untouched, so they remain
// registered after a removal is announced.
void devlink_params_announce_all(struct devlink *devlink, bool added)
{
	void *entry;
	unsigned long id;

	xa_for_each(&devlink->params, id, entry)
		devlink_param_notify(devlink, devlink_param_item_of(entry), added ? DL_CMD_PARAM_NEW : DL_CMD_PARAM_DEL);
}

/* ---- Commands ---- */

static struct devlink_param_item *devlink_nl_param_lookup(struct devlink *devlink, struct genl_info *info)
{
	// A missing name and an unknown name both give null, which the callers turn into -EINVAL. The
	// missing attribute is recorded in the extended ack, so user space can tell the two apart.
	if (!info->attrs[DL_A_PARAM_NAME]) {
		if (info->extack)
			info->extack->miss_type = DL_A_PARAM_NAME;
		return nullptr;
	}
	return devlink_param_find_by_name(devlink, (const char *)nla_data(info->attrs[DL_A_PARAM_NAME]));
}

int devlink_nl_param_get(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_param_ref ref = { devlink, devlink_nl_param_lookup(devlink, info) };

	(void)skb;
	if (!ref.item)
		return -EINVAL;
	return devlink_nl_reply_obj(info, devlink_nl_param_fill, &ref, DL_CMD_PARAM_GET, info->extack);
}

static int devlink_nl_param_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
				     int flags)
{
	struct devlink_nl_dump_state *state = devlink_dump_state(cb);
	const struct genl_info *info = genl_dump_request(cb);
	void *entry;
	unsigned long id;

	// The saved position is the id of the parameter that did not fit.
	xa_for_each_start(&devlink->params, id, entry, (unsigned long)state->idx) {
		struct devlink_param_ref ref = { devlink, devlink_param_item_of(entry) };
		int err = devlink_nl_param_fill(msg, &ref, DL_CMD_PARAM_GET, info->portid, info->seq, flags, nullptr);

		// A parameter with a valueless mode, for example a driver-initialisation value not set
		// yet, is left out instead of ending the dump for the others.
		if (err == -EOPNOTSUPP)
			continue;
		if (err) {
			// With ids 3, 7 and 9 and no room at 7, the index becomes 7 and the next call starts
			// there, so 7 is neither lost nor sent twice.
			state->idx = (int)id;
			return err;
		}
	}
	return 0;
}

int devlink_nl_param_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_param_dump_one);
}

/* The value attribute 86 carries for the type: 0 or -EINVAL. */
static int devlink_param_value_get_from_attr(enum devlink_param_type type, const struct nlattr *data,
					     union devlink_param_value *value)
{
	// An absent attribute counts as length 0; the cases still test the pointer, because for a bool
	// absence is itself a value.
	int len = data ? nla_len(data) : 0;

	switch (type) {
	case DEVLINK_PARAM_TYPE_U8:
		if (!data || len != 1)
			return -EINVAL;
		value->vu8 = nla_get_u8(data);
		return 0;
	case DEVLINK_PARAM_TYPE_U16:
		if (!data || len != 2)
			return -EINVAL;
		value->vu16 = nla_get_u16(data);
		return 0;
	case DEVLINK_PARAM_TYPE_U32:
		if (!data || len != 4)
			return -EINVAL;
		value->vu32 = nla_get_u32(data);
		return 0;
	case DEVLINK_PARAM_TYPE_STRING: {
		size_t n;

		if (!data)
			return -EINVAL;
		// The terminator must lie inside the attribute. "abc" sent as 4 bytes gives n = 3 and
		// copies 4 bytes; sent as 3 bytes without the terminator, n equals the length and it is
		// refused. An empty attribute is refused the same way. The second test keeps room for the
		// terminator in vstr.
		n = strnlen((const char *)nla_data(data), (size_t)len);
		if (n == (size_t)len || n >= DEVLINK_PARAM_MAX_STRING_VALUE)
			return -EINVAL;
		memcpy(value->vstr, nla_data(data), n + 1);
		return 0;
	}
	case DEVLINK_PARAM_TYPE_BOOL:
		// Absent means false, present and empty means true, and a flag with a payload is refused.
		if (data && len)
			return -EINVAL;
		value->vbool = data != nullptr;
		return 0;
	}
	return -EINVAL;
}

// Checks run in the order name, type, value, driver validation, mode, and nothing is stored or
// passed to the driver's set until they have passed.
int devlink_nl_param_set(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct nlattr **tb = info->attrs;
	struct devlink_param_item *item = devlink_nl_param_lookup(devlink, info);
	const struct devlink_param *param;
	union devlink_param_value value = {};
	enum devlink_param_cmode cmode;
	int err;

	(void)skb;
	if (!item)
		return -EINVAL;
	param = item->param;
	if (!tb[DL_A_PARAM_TYPE]) {
		if (info->extack)
			info->extack->miss_type = DL_A_PARAM_TYPE;
		return -EINVAL;
	}
	// The range test comes first because the type is then used as an index. The sender must state
	// the type the parameter was registered with; values are not converted.
	if (param->type > DEVLINK_PARAM_TYPE_BOOL || nla_get_u8(tb[DL_A_PARAM_TYPE]) != devlink_param_nla_types[param->type])
		return -EINVAL;
	err = devlink_param_value_get_from_attr(param->type, tb[DL_A_PARAM_VALUE_DATA], &value);
	if (err)
		return err;
	// The mode has not been read yet, so validate judges the value alone, whatever mode it is
	// meant for.
	if (param->validate) {
		err = param->validate(devlink, param->id, value, info->extack);
		if (err)
			return err;
	}
	if (!tb[DL_A_PARAM_VALUE_MODE]) {
		if (info->extack)
			info->extack->miss_type = DL_A_PARAM_VALUE_MODE;
		return -EINVAL;
	}
	cmode = (enum devlink_param_cmode)nla_get_u8(tb[DL_A_PARAM_VALUE_MODE]);
	if (cmode > DEVLINK_PARAM_CMODE_MAX || !devlink_param_cmode_supported(param, cmode))
		return -EOPNOTSUPP;
	if (cmode == DEVLINK_PARAM_CMODE_DRIVERINIT) {
		// The driver sees it at the next re-initialisation.
		item->driverinit_value_new = value;
		// A further set before the reload overwrites the pending value, so the last one wins. The
		// current value stays as it was until devlink_params_apply_pending.
		item->driverinit_value_new_valid = true;
	} else {
		struct devlink_param_ctx ctx = {};

		if (!param->set)
			return -EOPNOTSUPP;
		ctx.val = value;
		ctx.cmode = cmode;
		err = param->set(devlink, param->id, &ctx);
		if (err)
			return err;
	}
	// Sent after the store, so for the driver-initialisation mode the message already carries the
	// new pending value.
	devlink_param_notify(devlink, item, DL_CMD_PARAM_NEW);
	return 0;
}

int devlink_nl_port_param_refuse(struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	nl_set_err_msg(info->extack, "Port params are not supported");
	return -EINVAL;
}

int devlink_nl_port_param_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	(void)msg;
	// Unlike the refusal above, this returns 0: the dump ends empty with the message attached, not
	// as a failure.
	nl_set_err_msg(cb->extack, "Port params are not supported");
	return 0;
}

/* ---- Registration ---- */

/* The driver's mistakes are warned of; registration goes on with what it can use. */
static void devlink_param_check(struct devlink *devlink, const struct devlink_param *param)
{
	WARN_ON(!param->supported_cmodes);
	if (param->generic) {
		WARN_ON(param->id > DEVLINK_PARAM_GENERIC_ID_MAX);
		if (param->id <= DEVLINK_PARAM_GENERIC_ID_MAX) {
			const struct devlink_param_generic *g = &devlink_param_generic_table[param->id];

			WARN_ON(strcmp(param->name, g->name));
			WARN_ON(param->type != g->type);
		}
	} else {
		bool generic_name = false;

		// Generic ids run from 0 to 16, one for each of the 17 table rows, so a driver's own ids
		// start at 17.
		WARN_ON(param->id <= DEVLINK_PARAM_GENERIC_ID_MAX);
		for (const auto &g : devlink_param_generic_table)
			generic_name |= !strcmp(param->name, g.name);
		WARN_ON(generic_name);
	}
	// Must run before the insertion, or the parameter would find itself and warn each time.
	WARN_ON(devlink_param_find_by_name(devlink, param->name));
	// With this as the sole mode the core keeps the value, so callbacks would have no use. Any
	// other mask, including one that mixes this mode with others, needs both get and set.
	if (param->supported_cmodes == BIT(DEVLINK_PARAM_CMODE_DRIVERINIT))
		WARN_ON(param->get || param->set);
	else
		WARN_ON(!param->get || !param->set);
}

static int devlink_param_register(struct devlink *devlink, const struct devlink_param *param)
{
	struct devlink_param_item *item;
	int err;

	// An entry without a name cannot be found or announced: refused.
	if (WARN_ON(!param || !param->name))
		return -EINVAL;
	devlink_param_check(devlink, param);
	// Zeroed memory leaves both valid flags false, so a driver-initialisation mode has no value
	// until one is set.
	item = (struct devlink_param_item *)kzalloc(sizeof(*item), GFP_KERNEL);
	if (!item)
		return -ENOMEM;
	// The pointer is kept, not a copy, so the driver's struct must outlive the registration.
	item->param = param;
	// An id already in use makes the insertion fail and leaves the earlier entry in place; the new
	// item is then freed here.
	err = xa_insert(&devlink->params, param->id, item, GFP_KERNEL);
	if (err) {
		kfree(item);
		return err;
	}
	devlink_param_notify(devlink, item, DL_CMD_PARAM_NEW);
	return 0;
}

static void devlink_param_unregister(struct devlink *devlink, const struct devlink_param *param)
{
	struct devlink_param_item *item = (struct devlink_param_item *)xa_load(&devlink->params, param->id);

	if (WARN_ON(!item))
		return;
	// Announced before the erase and the free, since the message is built from the item.
	devlink_param_notify(devlink, item, DL_CMD_PARAM_DEL);
	xa_erase(&devlink->params, param->id);
	kfree(item);
}

int devl_params_register(struct devlink *devlink, const struct devlink_param *params, size_t params_count)
{
	devl_assert_locked(devlink);
	for (size_t i = 0; i < params_count; i++) {
		int err = devlink_param_register(devlink, &params[i]);

		if (err) {
			// Undoes the entries already added, newest first. A failure at i = 2 removes 1 and
			// then 0; entry 2 itself was never inserted. The caller thus gets either the whole
			// array registered or none of it.
			while (i--)
				devlink_param_unregister(devlink, &params[i]);
			return err;
		}
	}
	return 0;
}

// Takes the instance lock itself, so a caller already holding it must use devl_params_register.
int devlink_params_register(struct devlink *devlink, const struct devlink_param *params, size_t params_count)
{
	int err;

	devl_lock(devlink);
	err = devl_params_register(devlink, params, params_count);
	devl_unlock(devlink);
	return err;
}

void devl_params_unregister(struct devlink *devlink, const struct devlink_param *params, size_t params_count)
{
	devl_assert_locked(devlink);
	for (size_t i = 0; i < params_count; i++)
		devlink_param_unregister(devlink, &params[i]);
}

void devlink_params_unregister(struct devlink *devlink, const struct devlink_param *params, size_t params_count)
{
	devl_lock(devlink);
	devl_params_unregister(devlink, params, params_count);
	devl_unlock(devlink);
}

/* ---- Driver-initialisation values ---- */

int devl_param_driverinit_value_get(struct devlink *devlink, u32 param_id, union devlink_param_value *val)
{
	struct devlink_param_item *item;

	devl_assert_locked(devlink);
	if (WARN_ON(!devlink_reload_supported(devlink->ops)))
		return -EOPNOTSUPP;
	item = (struct devlink_param_item *)xa_load(&devlink->params, param_id);
	if (!item)
		return -EINVAL;
	// Hands out the current value alone. A pending one stays invisible to the driver until it has
	// been applied, and on any error the caller's val is left untouched.
	if (!item->driverinit_value_valid)
		return -EOPNOTSUPP;
	if (WARN_ON(!devlink_param_cmode_supported(item->param, DEVLINK_PARAM_CMODE_DRIVERINIT)))
		return -EOPNOTSUPP;
	*val = item->driverinit_value;
	return 0;
}

void devl_param_driverinit_value_set(struct devlink *devlink, u32 param_id, union devlink_param_value init_val)
{
	struct devlink_param_item *item = (struct devlink_param_item *)xa_load(&devlink->params, param_id);

	devl_assert_locked(devlink);
	if (WARN_ON(!item) || WARN_ON(!devlink_param_cmode_supported(item->param, DEVLINK_PARAM_CMODE_DRIVERINIT)))
		return;
	// Replaces the current value and leaves a pending one alone. With 16 pending, setting 8 here
	// still announces 16, because the message prefers the pending value.
	item->driverinit_value = init_val;
	item->driverinit_value_valid = true;
	devlink_param_notify(devlink, item, DL_CMD_PARAM_NEW);
}

// For a driver that changed a value on its own: nothing is stored here, and building the message
// asks the driver's get for the values it holds.
void devl_param_value_changed(struct devlink *devlink, u32 param_id)
{
	struct devlink_param_item *item = (struct devlink_param_item *)xa_load(&devlink->params, param_id);

	if (WARN_ON(!item))
		return;
	devlink_param_notify(devlink, item, DL_CMD_PARAM_NEW);
}

// Has to run before the driver reads its values again with devl_param_driverinit_value_get, or it
// would still see the old ones.
void devlink_params_apply_pending(struct devlink *devlink)
{
	void *entry;
	unsigned long id;

	xa_for_each(&devlink->params, id, entry) {
		struct devlink_param_item *item = devlink_param_item_of(entry);

		if (!devlink_param_cmode_supported(item->param, DEVLINK_PARAM_CMODE_DRIVERINIT) ||
		    !item->driverinit_value_new_valid)
			continue;
		// With 8 current and 16 pending, 16 becomes current and the pending flag is cleared.
		// Messages showed 16 before and still do, and no announcement is sent here.
		item->driverinit_value = item->driverinit_value_new;
		item->driverinit_value_valid = true;
		item->driverinit_value_new_valid = false;
	}
}
