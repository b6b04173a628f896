/*
 * Devlink line cards: the slots of a modular device, which user programs
 * provision with one of the card types the driver supports or
 * unprovision. The driver carries provisioning out on its own time and
 * reports the outcome and the card's activation; every change of state
 * is announced.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/sock.h>

/* ---- Messages ---- */

static int devlink_linecard_types_put(struct sk_buff *msg, struct devlink_linecard *linecard)
{
	// The nest reuses the attribute number that carries the card's current type at the top level,
	// so a reader tells the supported types from the current one by the nesting alone.
	struct nlattr *nest = nla_open_nest(msg, DL_A_LINECARD_TYPES);

	if (!nest)
		return -EMSGSIZE;
	for (unsigned int i = 0; i < linecard->types_count; i++) {
		// A name that does not fit drops the whole nest, so a reader gets the full list or no
		// list.
		if (nla_put_string(msg, DL_A_LINECARD_TYPE, linecard->types[i].type)) {
			nla_drop_nest(msg, nest);
			return -EMSGSIZE;
		}
	}
	nla_close_nest(msg, nest);
	return 0;
}

// The nested instance is named inside its own nest because the same two attributes at the top
// level already name the instance that owns the card.
static int devlink_linecard_nested_put(struct sk_buff *msg, struct devlink *nested)
{
	struct nlattr *nest = nla_open_nest(msg, DL_A_NESTED_INSTANCE);

	if (!nest)
		return -EMSGSIZE;
	if (devlink_nl_handle_put(msg, nested)) {
		nla_drop_nest(msg, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(msg, nest);
	return 0;
}

/* The card's state_lock is held. */
static int devlink_nl_linecard_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				    struct netlink_ext_ack *extack)
{
	struct devlink_linecard *linecard = (struct devlink_linecard *)obj;
	void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);

	if (!hdr)
		return -EMSGSIZE;
	// Type, type list and nested handle are optional: a card without one of them sends no
	// attribute for it, and the chain stops at the first put that fails.
	if (devlink_nl_handle_put(msg, linecard->devlink) || nla_put_u32(msg, DL_A_LINECARD_INDEX, linecard->index) ||
	    nla_put_u8(msg, DL_A_LINECARD_STATE, (u8)linecard->state) ||
	    (linecard->type && nla_put_string(msg, DL_A_LINECARD_TYPE, linecard->type)) ||
	    (linecard->types_count && devlink_linecard_types_put(msg, linecard)) ||
	    (linecard->nested_devlink && devlink_linecard_nested_put(msg, linecard->nested_devlink))) {
		// Cancelling takes the half-written message back out, so a dump buffer keeps the cards
		// that were completed before this one.
		genlmsg_cancel(msg, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return 0;
}

/* The card's state_lock is held (or nobody else can see the card yet). */
static void devlink_linecard_notify(struct devlink_linecard *linecard, u8 cmd)
{
	// A wrong command is only warned about; the message still goes out with it.
	WARN_ON(cmd != DL_CMD_LINECARD_NEW && cmd != DL_CMD_LINECARD_DEL);
	// The unlocked fill is used because callers that change a card's state already hold
	// state_lock, and taking the mutex a second time would deadlock.
	devlink_nl_notify_obj(linecard->devlink, devlink_nl_linecard_fill, linecard, cmd);
}

/* The fill under the card's state_lock. */
static int devlink_nl_linecard_fill_locked(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
					   struct netlink_ext_ack *extack)
{
	struct devlink_linecard *linecard = (struct devlink_linecard *)obj;
	int err;

	// Get and dump requests come here without state_lock. Holding it across the fill keeps state,
	// type and nested instance from changing between two attributes of one message.
	mutex_lock(&linecard->state_lock);
	err = devlink_nl_linecard_fill(msg, linecard, cmd, portid, seq, flags, extack);
	mutex_unlock(&linecard->state_lock);
	return err;
}

void devlink_linecards_announce_all(struct devlink *devlink, bool added)
{
	struct devlink_linecard *linecard;

	// Additions go in list order, which is creation order, and removals in the reverse, so the
	// card created last is withdrawn first.
	if (added) {
		list_for_each_entry(linecard, &devlink->linecard_list, list)
			devlink_linecard_notify(linecard, DL_CMD_LINECARD_NEW);
	} else {
		list_for_each_entry_reverse(linecard, &devlink->linecard_list, list)
			devlink_linecard_notify(linecard, DL_CMD_LINECARD_DEL);
	}
}

/* ---- Lookups ---- */

static struct devlink_linecard *devlink_linecard_get_by_index(struct devlink *devlink, unsigned int index)
{
	struct devlink_linecard *linecard;

	// At most one card can match, because devl_linecard_create refuses an index already on the
	// list.
	list_for_each_entry(linecard, &devlink->linecard_list, list)
		if (linecard->index == index)
			return linecard;
	return nullptr;
}

static struct devlink_linecard *devlink_linecard_get_from_attrs(struct devlink *devlink, struct nlattr **attrs)
{
	struct devlink_linecard *linecard;

	// A request without an index gives -EINVAL and an index no card has gives -ENODEV. Neither
	// returns null, so callers test with IS_ERR.
	if (!attrs[DL_A_LINECARD_INDEX])
		return (struct devlink_linecard *)ERR_PTR(-EINVAL);
	linecard = devlink_linecard_get_by_index(devlink, nla_get_u32(attrs[DL_A_LINECARD_INDEX]));
	return linecard ? linecard : (struct devlink_linecard *)ERR_PTR(-ENODEV);
}

/* ---- Requests ---- */

int devlink_nl_linecard_get(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_linecard *linecard = devlink_linecard_get_from_attrs(devlink, info->attrs);

	(void)skb;
	if (IS_ERR(linecard))
		return (int)PTR_ERR(linecard);
	return devlink_nl_reply_obj(info, devlink_nl_linecard_fill_locked, linecard, DL_CMD_LINECARD_NEW, info->extack);
}

static int devlink_nl_linecard_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
					int flags)
{
	// The generic walk sees only list links; the offset lets it step back from a link to the card
	// that contains it.
	return devlink_nl_list_dump_one(msg, cb, &devlink->linecard_list, offsetof(struct devlink_linecard, list),
					devlink_nl_linecard_fill_locked, DL_CMD_LINECARD_NEW, flags);
}

int devlink_nl_linecard_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_linecard_dump_one);
}

/* Whether a request must wait for the driver's report; says so when it must. */
static bool devlink_linecard_busy(struct devlink_linecard *linecard, struct netlink_ext_ack *extack)
{
	// Both states mean the driver still owes a report. Callers hold state_lock and answer -EBUSY,
	// so a second request cannot overtake the first.
	if (linecard->state == DEVLINK_LINECARD_STATE_PROVISIONING) {
		nl_set_err_msg(extack, "Line card is currently being provisioned");
		return true;
	}
	if (linecard->state == DEVLINK_LINECARD_STATE_UNPROVISIONING) {
		nl_set_err_msg(extack, "Line card is currently being unprovisioned");
		return true;
	}
	return false;
}

/* A driver that could not start leaves the card unprovisioned. */
static void devlink_linecard_back_to_unprovisioned(struct devlink_linecard *linecard)
{
	// Takes state_lock itself, so it must be called after the caller has released it. It serves a
	// failed start of either operation, provisioning or unprovisioning.
	mutex_lock(&linecard->state_lock);
	linecard->state = DEVLINK_LINECARD_STATE_UNPROVISIONED;
	linecard->type = nullptr;
	devlink_linecard_notify(linecard, DL_CMD_LINECARD_NEW);
	mutex_unlock(&linecard->state_lock);
}

static int devlink_linecard_type_set(struct devlink_linecard *linecard, const char *type,
				     struct netlink_ext_ack *extack)
{
	const struct devlink_linecard_type *found = nullptr;
	int err;

	mutex_lock(&linecard->state_lock);
	if (devlink_linecard_busy(linecard, extack)) {
		err = -EBUSY;
		goto out;
	}
	// The type is looked up before the state is judged, so an unknown name gives -EINVAL even on a
	// card that is already provisioned.
	for (unsigned int i = 0; i < linecard->types_count; i++) {
		if (!strcmp(linecard->types[i].type, type)) {
			found = &linecard->types[i];
			break;
		}
	}
	if (!found) {
		nl_set_err_msg(extack, "Unsupported line card type provided");
		err = -EINVAL;
		goto out;
	}
	// A card whose last attempt failed may be given a new type directly, without being
	// unprovisioned first.
	if (linecard->state != DEVLINK_LINECARD_STATE_UNPROVISIONED &&
	    linecard->state != DEVLINK_LINECARD_STATE_PROVISIONING_FAILED) {
		nl_set_err_msg(extack, "Line card already provisioned");
		err = -EBUSY;
		// The same_provision callback is optional. If it accepts the request as matching what is
		// there, the request succeeds with state and type untouched and nothing announced.
		if (linecard->ops->same_provision &&
		    linecard->ops->same_provision(linecard, linecard->priv, found->type, found->priv))
			err = 0;
		goto out;
	}
	// State and type are set before the lock is dropped: from here on other requests see a busy
	// card, and the driver's report finds the type it is compared with.
	linecard->state = DEVLINK_LINECARD_STATE_PROVISIONING;
	linecard->type = found->type;
	devlink_linecard_notify(linecard, DL_CMD_LINECARD_NEW);
	mutex_unlock(&linecard->state_lock);
	// The driver may report from its own context as soon as it is asked.
	err = linecard->ops->provision(linecard, linecard->priv, found->type, found->priv, extack);
	// A nonzero return means no report is to be expected, so the card must leave PROVISIONING here
	// or it would refuse requests as busy.
	if (err)
		devlink_linecard_back_to_unprovisioned(linecard);
	return err;
out:
	mutex_unlock(&linecard->state_lock);
	return err;
}

static int devlink_linecard_type_unset(struct devlink_linecard *linecard, struct netlink_ext_ack *extack)
{
	int err = 0;

	mutex_lock(&linecard->state_lock);
	if (devlink_linecard_busy(linecard, extack)) {
		err = -EBUSY;
		goto out;
	}
	// A failed card is reset without asking the driver; only the remembered type and the state are
	// cleared.
	if (linecard->state == DEVLINK_LINECARD_STATE_PROVISIONING_FAILED) {
		linecard->state = DEVLINK_LINECARD_STATE_UNPROVISIONED;
		linecard->type = nullptr;
		devlink_linecard_notify(linecard, DL_CMD_LINECARD_NEW);
		goto out;
	}
	// Unprovisioning an unprovisioned card returns 0 with a message, so repeating the request does
	// no harm.
	if (linecard->state == DEVLINK_LINECARD_STATE_UNPROVISIONED) {
		nl_set_err_msg(extack, "Line card is not provisioned");
		goto out;
	}
	// The type stays set while the driver works; devlink_linecard_provision_clear removes it.
	linecard->state = DEVLINK_LINECARD_STATE_UNPROVISIONING;
	devlink_linecard_notify(linecard, DL_CMD_LINECARD_NEW);
	mutex_unlock(&linecard->state_lock);
	// Called without state_lock, since the driver's reports take that lock themselves.
	err = linecard->ops->unprovision(linecard, linecard->priv, extack);
	if (err)
		devlink_linecard_back_to_unprovisioned(linecard);
	return err;
out:
	mutex_unlock(&linecard->state_lock);
	return err;
}

int devlink_nl_linecard_set(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_linecard *linecard = devlink_linecard_get_from_attrs(devlink, info->attrs);
	const struct nlattr *type;

	(void)skb;
	if (IS_ERR(linecard))
		return (int)PTR_ERR(linecard);
	type = info->attrs[DL_A_LINECARD_TYPE];
	// A request that names a card but no type changes nothing and succeeds.
	if (!type)
		return 0;
	// The policy demands a terminated string, so the first byte can be read: a name selects
	// provisioning, an empty string unprovisioning.
	if (*(const char *)nla_data(type))
		return devlink_linecard_type_set(linecard, (const char *)nla_data(type), info->extack);
	return devlink_linecard_type_unset(linecard, info->extack);
}

/* ---- The driver's calls ---- */

struct devlink_linecard *devl_linecard_create(struct devlink *devlink, unsigned int linecard_index,
					      const struct devlink_linecard_ops *ops, void *priv)
{
	struct devlink_linecard *linecard;
	unsigned int count;

	devl_assert_locked(devlink);
	// same_provision is not demanded here, because devlink_linecard_type_set tests for it before
	// calling.
	if (WARN_ON(!ops || !ops->provision || !ops->unprovision || !ops->types_count || !ops->types_get))
		return (struct devlink_linecard *)ERR_PTR(-EINVAL);
	if (devlink_linecard_get_by_index(devlink, linecard_index))
		return (struct devlink_linecard *)ERR_PTR(-EEXIST);
	// The zeroed memory gives the card no type, no nested instance and an empty type list to start
	// with.
	linecard = (struct devlink_linecard *)kzalloc(sizeof(*linecard), GFP_KERNEL);
	if (!linecard)
		return (struct devlink_linecard *)ERR_PTR(-ENOMEM);
	linecard->devlink = devlink;
	linecard->index = linecard_index;
	linecard->ops = ops;
	linecard->priv = priv;
	linecard->state = DEVLINK_LINECARD_STATE_UNPROVISIONED;
	__mutex_init(&linecard->state_lock, "&linecard->state_lock", nullptr);
	count = ops->types_count(linecard, priv);
	if (count) {
		// Bounds the array's byte size to 32 bits: with 16-byte entries, at most 268435455 types
		// pass.
		if (count > 0xffffffffu / sizeof(*linecard->types))
			goto nomem;
		linecard->types =
			(struct devlink_linecard_type *)kmalloc_array(count, sizeof(*linecard->types), GFP_KERNEL);
		if (!linecard->types)
			goto nomem;
		linecard->types_count = count;
		// The array is not zeroed, so types_get must write both name and private pointer for each
		// index. The names are kept as pointers and must stay valid as long as the card.
		for (unsigned int i = 0; i < count; i++)
			ops->types_get(linecard, priv, i, &linecard->types[i].type, &linecard->types[i].priv);
	}
	// The card joins the list only once its types are complete, so a request never finds it half
	// built.
	list_add_tail(&linecard->list, &devlink->linecard_list);
	devlink_linecard_notify(linecard, DL_CMD_LINECARD_NEW);
	return linecard;
// Both jumps here happen with no type array allocated, so the card is all there is to free.
nomem:
	kfree(linecard);
	return (struct devlink_linecard *)ERR_PTR(-ENOMEM);
}

void devl_linecard_destroy(struct devlink_linecard *linecard)
{
	// The farewell message is filled from the card and its types, so it must precede the frees.
	devlink_linecard_notify(linecard, DL_CMD_LINECARD_DEL);
	list_del(&linecard->list);
	kfree(linecard->types);
	kfree(linecard);
}

void devlink_linecard_provision_set(struct devlink_linecard *linecard, const char *type)
{
	mutex_lock(&linecard->state_lock);
	// After a user's request the type is already set and must match by content. It is null when
	// the driver reports a card nobody asked for, and then any name is taken.
	WARN_ON(linecard->type && strcmp(linecard->type, type));
	linecard->state = DEVLINK_LINECARD_STATE_PROVISIONED;
	linecard->type = type;
	devlink_linecard_notify(linecard, DL_CMD_LINECARD_NEW);
	mutex_unlock(&linecard->state_lock);
}

/* The driver's word that the card has gone: cleared (type too) or failed (type kept). */
static void devlink_linecard_provision_end(struct devlink_linecard *linecard, enum devlink_linecard_state state)
{
	mutex_lock(&linecard->state_lock);
	// The driver should detach the nested instance with devlink_linecard_nested_dl_set before
	// reporting the end.
	WARN_ON(linecard->nested_devlink);
	linecard->state = state;
	// On failure the type stays, so messages still name what could not be provisioned.
	if (state == DEVLINK_LINECARD_STATE_UNPROVISIONED)
		linecard->type = nullptr;
	devlink_linecard_notify(linecard, DL_CMD_LINECARD_NEW);
	mutex_unlock(&linecard->state_lock);
}

void devlink_linecard_provision_clear(struct devlink_linecard *linecard)
{
	devlink_linecard_provision_end(linecard, DEVLINK_LINECARD_STATE_UNPROVISIONED);
}

void devlink_linecard_provision_fail(struct devlink_linecard *linecard)
{
	devlink_linecard_provision_end(linecard, DEVLINK_LINECARD_STATE_PROVISIONING_FAILED);
}

void devlink_linecard_activate(struct devlink_linecard *linecard)
{
	mutex_lock(&linecard->state_lock);
	// Activation is expected only after devlink_linecard_provision_set; another state warns but is
	// overwritten all the same.
	WARN_ON(linecard->state != DEVLINK_LINECARD_STATE_PROVISIONED);
	linecard->state = DEVLINK_LINECARD_STATE_ACTIVE;
	devlink_linecard_notify(linecard, DL_CMD_LINECARD_NEW);
	mutex_unlock(&linecard->state_lock);
}

void devlink_linecard_deactivate(struct devlink_linecard *linecard)
{
	mutex_lock(&linecard->state_lock);
	// Only an active card steps back to provisioned. Any state other than the two named leaves the
	// card unchanged and warns.
	switch (linecard->state) {
	case DEVLINK_LINECARD_STATE_ACTIVE:
		linecard->state = DEVLINK_LINECARD_STATE_PROVISIONED;
		devlink_linecard_notify(linecard, DL_CMD_LINECARD_NEW);
		break;
	case DEVLINK_LINECARD_STATE_UNPROVISIONING:
		// Unprovisioning deactivates the card on the way; the clear report follows.
		break;
	default:
		WARN_ON(1);
		break;
	}
	mutex_unlock(&linecard->state_lock);
}

void devlink_linecard_nested_dl_set(struct devlink_linecard *linecard, struct devlink *nested_devlink)
{
	mutex_lock(&linecard->state_lock);
	// A null pointer detaches the instance. The lock keeps the link from changing while a fill is
	// reading it.
	linecard->nested_devlink = nested_devlink;
	mutex_unlock(&linecard->state_lock);
}
