/*
 * Devlink health reporters and the formatted messages they speak in.
 *
 * A reporter watches one kind of fault of an instance or a port. The
 * driver reports each fault; the core counts it, marks the reporter in
 * error, keeps the first dump since the last clear and asks the driver
 * to recover, but not again within the grace period after the last
 * recovery, nor while the last fault is still unrecovered. Reports come
 * from the driver's own context: the lock is taken only around the dump
 * and the recovery, which run the driver's callbacks.
 *
 * A formatted message is a tree of named values (objects, pairs, arrays)
 * kept as a flat list of items while the driver builds it, and encoded
 * into attribute 106 of as many netlink messages as it needs.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/minmax.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <net/sock.h>
#include <uapi/rtnetlink.h>

/* ---- Building formatted messages ---- */

static struct devlink_fmsg *devlink_fmsg_alloc(void)
{
	// Zeroed memory leaves putting_binary false, so a new message accepts ordinary values at once.
	struct devlink_fmsg *fmsg = (struct devlink_fmsg *)kzalloc(sizeof(*fmsg), GFP_KERNEL);

	if (fmsg)
		INIT_LIST_HEAD(&fmsg->item_list);
	return fmsg;
}

// Null is accepted because a reporter without a stored dump passes its empty pointer here.
static void devlink_fmsg_free(struct devlink_fmsg *fmsg)
{
	struct devlink_fmsg_item *item, *next;

	if (!fmsg)
		return;
	list_for_each_entry_safe(item, next, &fmsg->item_list, list) {
		list_del(&item->list);
		kfree(item);
	}
	kfree(fmsg);
}

// Every mark, name and value joins the message through this function. The bytes are copied behind
// the item in the same allocation, so callers may pass the address of a local variable, as
// devlink_fmsg_u32_put does.
static int devlink_fmsg_item_add(struct devlink_fmsg *fmsg, int attrtype, u8 nla_type, const void *value, u32 len)
{
	struct devlink_fmsg_item *item;

	// An item is not split when it is encoded, so one longer than a part could not be sent. The
	// limit also keeps the length within the u16 field below.
	if (len > DEVLINK_FMSG_MAX_SIZE)
		return -EMSGSIZE;
	item = (struct devlink_fmsg_item *)kzalloc(sizeof(*item) + len, GFP_KERNEL);
	if (!item)
		return -ENOMEM;
	item->attrtype = attrtype;
	item->nla_type = nla_type;
	item->len = (u16)len;
	if (len)
		memcpy(item->value, value, len);
	list_add_tail(&item->list, &fmsg->item_list);
	return 0;
}

/* An item without a value (107 to 110); refused inside a binary pair. */
static int devlink_fmsg_mark(struct devlink_fmsg *fmsg, int attrtype)
{
	if (fmsg->putting_binary)
		return -EINVAL;
	return devlink_fmsg_item_add(fmsg, attrtype, 0, nullptr, 0);
}

static int devlink_fmsg_name_put(struct devlink_fmsg *fmsg, const char *name)
{
	if (fmsg->putting_binary)
		return -EINVAL;
	// The length counts the closing zero, so "ab" is stored as 3 bytes and can be read back as a
	// string during encoding.
	return devlink_fmsg_item_add(fmsg, DL_A_FMSG_NAME, NLA_NUL_STRING, name, (u32)strlen(name) + 1);
}

static int devlink_fmsg_value_put(struct devlink_fmsg *fmsg, u8 nla_type, const void *value, u32 len)
{
	if (fmsg->putting_binary)
		return -EINVAL;
	return devlink_fmsg_item_add(fmsg, DL_A_FMSG_VALUE, nla_type, value, len);
}

int devlink_fmsg_obj_nest_start(struct devlink_fmsg *fmsg) { return devlink_fmsg_mark(fmsg, DL_A_FMSG_OBJ_START); }
// Objects, pairs and arrays share this one end mark, which closes the nest opened last. The
// builder has to match each start with an end, because encoding passes the marks on as they stand.
int devlink_fmsg_obj_nest_end(struct devlink_fmsg *fmsg) { return devlink_fmsg_mark(fmsg, DL_A_FMSG_NEST_END); }

// If the name is refused, the start mark is already in the list. The caller should pass the error
// on, upon which the dump and diagnose paths throw the whole message away.
int devlink_fmsg_pair_nest_start(struct devlink_fmsg *fmsg, const char *name)
{
	int err = devlink_fmsg_mark(fmsg, DL_A_FMSG_PAIR_START);

	return err ? err : devlink_fmsg_name_put(fmsg, name);
}

int devlink_fmsg_pair_nest_end(struct devlink_fmsg *fmsg) { return devlink_fmsg_mark(fmsg, DL_A_FMSG_NEST_END); }

int devlink_fmsg_arr_pair_nest_start(struct devlink_fmsg *fmsg, const char *name)
{
	int err = devlink_fmsg_pair_nest_start(fmsg, name);

	return err ? err : devlink_fmsg_mark(fmsg, DL_A_FMSG_ARRAY_START);
}

// Two ends are needed: the first closes the array, the second the pair around it.
int devlink_fmsg_arr_pair_nest_end(struct devlink_fmsg *fmsg)
{
	int err = devlink_fmsg_mark(fmsg, DL_A_FMSG_NEST_END);

	return err ? err : devlink_fmsg_mark(fmsg, DL_A_FMSG_NEST_END);
}

int devlink_fmsg_binary_pair_nest_start(struct devlink_fmsg *fmsg, const char *name)
{
	int err = devlink_fmsg_arr_pair_nest_start(fmsg, name);

	// The flag is set after the opening marks, since devlink_fmsg_mark refuses marks while it is
	// on. From then on devlink_fmsg_binary_put is the way to add data.
	if (!err)
		fmsg->putting_binary = true;
	return err;
}

int devlink_fmsg_binary_pair_nest_end(struct devlink_fmsg *fmsg)
{
	if (!fmsg->putting_binary)
		return -EINVAL;
	// The flag has to fall before the closing marks, which would be refused otherwise.
	fmsg->putting_binary = false;
	return devlink_fmsg_arr_pair_nest_end(fmsg);
}

int devlink_fmsg_u32_put(struct devlink_fmsg *fmsg, u32 value)
{
	return devlink_fmsg_value_put(fmsg, NLA_U32, &value, sizeof(value));
}

int devlink_fmsg_string_put(struct devlink_fmsg *fmsg, const char *value)
{
	return devlink_fmsg_value_put(fmsg, NLA_NUL_STRING, value, (u32)strlen(value) + 1);
}

// The reverse of the other values: accepted inside a binary pair and refused outside one. One call
// adds one item, so a longer buffer needs several calls or devlink_fmsg_binary_pair_put.
int devlink_fmsg_binary_put(struct devlink_fmsg *fmsg, const void *value, u32 value_len)
{
	if (!fmsg->putting_binary)
		return -EINVAL;
	return devlink_fmsg_item_add(fmsg, DL_A_FMSG_VALUE, NLA_BINARY, value, value_len);
}

/* A pair of one value: 108, 111, 113, 110. */
static int devlink_fmsg_value_pair_put(struct devlink_fmsg *fmsg, const char *name, u8 nla_type, const void *value,
				       u32 len)
{
	int err = devlink_fmsg_pair_nest_start(fmsg, name);

	// The value goes through the ordinary path, so a complete pair is refused as well while a
	// binary pair is open.
	if (!err)
		err = devlink_fmsg_value_put(fmsg, nla_type, value, len);
	if (!err)
		err = devlink_fmsg_pair_nest_end(fmsg);
	return err;
}

int devlink_fmsg_u8_pair_put(struct devlink_fmsg *fmsg, const char *name, u8 value)
{
	return devlink_fmsg_value_pair_put(fmsg, name, NLA_U8, &value, sizeof(value));
}

int devlink_fmsg_bool_pair_put(struct devlink_fmsg *fmsg, const char *name, bool value)
{
	u8 v = value ? 1 : 0;

	// The value is typed as a flag but carries one byte, so false is sent as 0 instead of being
	// shown by absence.
	return devlink_fmsg_value_pair_put(fmsg, name, NLA_FLAG, &v, sizeof(v));
}

int devlink_fmsg_u32_pair_put(struct devlink_fmsg *fmsg, const char *name, u32 value)
{
	return devlink_fmsg_value_pair_put(fmsg, name, NLA_U32, &value, sizeof(value));
}

int devlink_fmsg_u64_pair_put(struct devlink_fmsg *fmsg, const char *name, u64 value)
{
	return devlink_fmsg_value_pair_put(fmsg, name, NLA_U64, &value, sizeof(value));
}

int devlink_fmsg_string_pair_put(struct devlink_fmsg *fmsg, const char *name, const char *value)
{
	return devlink_fmsg_value_pair_put(fmsg, name, NLA_NUL_STRING, value, (u32)strlen(value) + 1);
}

int devlink_fmsg_binary_pair_put(struct devlink_fmsg *fmsg, const char *name, const void *value, u32 value_len)
{
	int err = devlink_fmsg_binary_pair_nest_start(fmsg, name);

	// Cuts the buffer into array elements of at most the largest item size: with a limit of L, 2L
	// + 5 bytes become pieces of L, L and 5. An empty buffer adds no piece and leaves an empty
	// array.
	for (u32 off = 0; !err && off < value_len; off += DEVLINK_FMSG_MAX_SIZE)
		err = devlink_fmsg_binary_put(fmsg, (const u8 *)value + off,
					      min_t(u32, DEVLINK_FMSG_MAX_SIZE, value_len - off));
	// A failed piece closes the binary state too, so the message stays usable.
	fmsg->putting_binary = false;
	return err ? err : devlink_fmsg_arr_pair_nest_end(fmsg);
}

/* ---- Encoding ---- */

static int devlink_fmsg_item_encode(struct sk_buff *skb, const struct devlink_fmsg_item *item)
{
	switch (item->attrtype) {
	case DL_A_FMSG_OBJ_START:
	case DL_A_FMSG_PAIR_START:
	case DL_A_FMSG_ARRAY_START:
	case DL_A_FMSG_NEST_END:
		// Marks travel as attributes without data; their order in the message alone conveys the
		// tree.
		return nla_put_flag(skb, item->attrtype);
	case DL_A_FMSG_NAME:
		return nla_put_string(skb, DL_A_FMSG_NAME, (const char *)item->value);
	case DL_A_FMSG_VALUE:
		break;
	default:
		return -EINVAL;
	}
	// A type outside this list gives -EINVAL, not -EMSGSIZE, so the callers stop instead of trying
	// the item in another part.
	switch (item->nla_type) {
	case NLA_U8:
	case NLA_FLAG:
	case NLA_U32:
	case NLA_NUL_STRING:
	case NLA_BINARY:
	case NLA_U64:
		break;
	default:
		return -EINVAL;
	}
	// A value takes two attributes, its type and then its bytes, because the bytes alone do not
	// tell the reader how to interpret them.
	if (nla_put_u8(skb, DL_A_FMSG_VALUE_TYPE, item->nla_type))
		return -EMSGSIZE;
	// A 64-bit value may need a padding attribute before it to be aligned, which the plain put
	// below would not add.
	if (item->nla_type == NLA_U64)
		return nla_put_64bit(skb, DL_A_FMSG_VALUE, item->len, item->value, DL_A_PAD);
	return nla_put(skb, DL_A_FMSG_VALUE, item->len, item->value);
}

// Encodes items from *pos onward until they run out (0) or one fails, and leaves *pos at the first
// item not encoded. Calling it again with a fresh message and the same pos continues the list.
int devlink_fmsg_prepare_skb(struct devlink_fmsg *fmsg, struct sk_buff *skb, int *pos)
{
	struct nlattr *nest = nla_open_nest(skb, DL_A_FMSG);
	struct devlink_fmsg_item *item;
	int i = 0, err = 0;

	if (!nest)
		return -EMSGSIZE;
	list_for_each_entry(item, &fmsg->item_list, list) {
		// The list has no index, so each call walks past what was already sent: with *pos at 4,
		// items 0 to 3 are skipped and the fifth item is encoded first.
		if (i++ < *pos)
			continue;
		unsigned char *mark = skb_tail_pointer(skb);

		err = devlink_fmsg_item_encode(skb, item);
		if (err) {
			// An item goes whole or not at all: a value's type without its value is taken back.
			nlmsg_trim(skb, mark);
			break;
		}
		(*pos)++;
	}
	// The nest is closed after an error too, since the items before the failed one are complete.
	// Callers compare pos before and after to see whether the part is worth sending.
	nla_close_nest(skb, nest);
	return err;
}

/*
 * A part holds 3840 bytes after its headers, no more and no less, so
 * that a value of the largest size fits a part of its own.
 */
static struct sk_buff *devlink_fmsg_part_alloc(void)
{
	const int room = NLMSG_HDRLEN + GENL_HEADER_LEN + DEVLINK_MSG_SIZE;
	struct sk_buff *skb = alloc_skb(room, GFP_KERNEL);

	// The allocator may give more space than asked for. Moving the surplus to the front leaves
	// exactly room bytes to write: with 64 bytes too many, 64 are reserved.
	if (skb)
		skb_reserve(skb, skb_tailroom(skb) - room);
	return skb;
}

/*
 * Answers a request with the message in as many parts as it takes, each
 * with the header and attribute 106 only, then a "done" message.
 */
static int devlink_fmsg_snd(struct devlink_fmsg *fmsg, struct genl_info *info, u8 cmd, int flags)
{
	struct sock *sk = info->net->genetlink_sock;
	struct nlmsghdr *nlh;
	struct sk_buff *skb;
	bool last = false;
	int pos = 0, err;

	while (!last) {
		// Remembered to tell a part that filled up from one that could not take even its first
		// item.
		int before = pos;
		void *hdr;

		skb = devlink_fmsg_part_alloc();
		if (!skb)
			return -ENOMEM;
		hdr = genlmsg_put(skb, info->portid, info->seq, &devlink_family, flags | NLM_F_MULTI_MSG, cmd);
		if (!hdr) {
			nlmsg_free(skb);
			return -EMSGSIZE;
		}
		err = devlink_fmsg_prepare_skb(fmsg, skb, &pos);
		// Suppose ten items of which six fit: pos goes from 0 to 6 with -EMSGSIZE and the part is
		// sent, then from 6 to 10 with 0, which makes that part the last. If pos had not moved,
		// another part would fail the same way for ever, so the answer ends with the error.
		if (!err)
			last = true;
		else if (err != -EMSGSIZE || pos == before) {
			nlmsg_free(skb);
			return err;
		}
		genlmsg_end(skb, hdr);
		// The send takes over the message whether it succeeds or not, so it is not freed on
		// failure.
		err = nlmsg_unicast(sk, skb, info->portid);
		if (err < 0)
			return err;
	}
	skb = devlink_nl_msg_alloc();
	if (!skb)
		return -ENOMEM;
	nlh = nlmsg_put(skb, info->portid, info->seq, NLMSG_TYPE_DONE, sizeof(int), NLM_F_MULTI_MSG);
	if (!nlh) {
		nlmsg_free(skb);
		return -EMSGSIZE;
	}
	// The "done" message carries an error code, and zero tells the requester that the answer is
	// complete.
	memset(nlmsg_data(nlh), 0, sizeof(int));
	nlmsg_end(skb, nlh);
	return nlmsg_unicast(sk, skb, info->portid);
}

/* ---- Reporters ---- */

static struct devlink_health_reporter *devlink_health_reporter_find(struct list_head *head, const char *name)
{
	struct devlink_health_reporter *reporter;

	list_for_each_entry(reporter, head, list)
		if (!strcmp(reporter->ops->name, name))
			return reporter;
	return nullptr;
}

static struct devlink_health_reporter *devlink_health_reporter_new(struct devlink *devlink, struct devlink_port *port,
								   struct list_head *head,
								   const struct devlink_health_reporter_ops *ops,
								   u64 graceful_period, void *priv)
{
	struct devlink_health_reporter *reporter;

	// Names are unique within one list, so a port's reporter may share its name with one of the
	// instance or of another port.
	if (devlink_health_reporter_find(head, ops->name))
		return (struct devlink_health_reporter *)ERR_PTR(-EEXIST);
	// A grace period only delays recovery, so giving one without a recover callback is a driver
	// mistake.
	if (WARN_ON(graceful_period && !ops->recover))
		return (struct devlink_health_reporter *)ERR_PTR(-EINVAL);
	reporter = (struct devlink_health_reporter *)kzalloc(sizeof(*reporter), GFP_KERNEL);
	if (!reporter)
		return (struct devlink_health_reporter *)ERR_PTR(-ENOMEM);
	reporter->priv = priv;
	reporter->ops = ops;
	reporter->devlink = devlink;
	reporter->devlink_port = port;
	reporter->graceful_period = graceful_period;
	// Automatic recovery and dumping start switched on wherever the driver has the callback; user
	// space can change both through devlink_nl_health_set.
	reporter->auto_recover = !!ops->recover;
	reporter->auto_dump = !!ops->dump;
	list_add_tail(&reporter->list, head);
	return reporter;
}

// For callers that already hold the instance lock; devlink_health_reporter_create takes it for the
// others. Both return an error pointer on failure, not null.
struct devlink_health_reporter *devl_health_reporter_create(struct devlink *devlink,
							    const struct devlink_health_reporter_ops *ops,
							    u64 graceful_period, void *priv)
{
	devl_assert_locked(devlink);
	return devlink_health_reporter_new(devlink, nullptr, &devlink->reporter_list, ops, graceful_period, priv);
}

struct devlink_health_reporter *devlink_health_reporter_create(struct devlink *devlink,
							       const struct devlink_health_reporter_ops *ops,
							       u64 graceful_period, void *priv)
{
	struct devlink_health_reporter *reporter;

	devl_lock(devlink);
	reporter = devl_health_reporter_create(devlink, ops, graceful_period, priv);
	devl_unlock(devlink);
	return reporter;
}

// The reporter goes on the port's own list and remembers the port, which makes its messages carry
// the port index.
struct devlink_health_reporter *devl_port_health_reporter_create(struct devlink_port *port,
								 const struct devlink_health_reporter_ops *ops,
								 u64 graceful_period, void *priv)
{
	devl_assert_locked(port->devlink);
	return devlink_health_reporter_new(port->devlink, port, &port->reporter_list, ops, graceful_period, priv);
}

struct devlink_health_reporter *devlink_port_health_reporter_create(struct devlink_port *port,
								    const struct devlink_health_reporter_ops *ops,
								    u64 graceful_period, void *priv)
{
	struct devlink_health_reporter *reporter;

	devl_lock(port->devlink);
	reporter = devl_port_health_reporter_create(port, ops, graceful_period, priv);
	devl_unlock(port->devlink);
	return reporter;
}

// The stored dump belongs to the reporter and goes with it. Unlinking comes first, so that no
// request can find a reporter that is being freed.
void devl_health_reporter_destroy(struct devlink_health_reporter *reporter)
{
	devl_assert_locked(reporter->devlink);
	list_del(&reporter->list);
	devlink_fmsg_free(reporter->dump_fmsg);
	kfree(reporter);
}

void devlink_health_reporter_destroy(struct devlink_health_reporter *reporter)
{
	// Fetched beforehand because the reporter is gone by the time the lock is released.
	struct devlink *devlink = reporter->devlink;

	devl_lock(devlink);
	devl_health_reporter_destroy(reporter);
	devl_unlock(devlink);
}

void *devlink_health_reporter_priv(struct devlink_health_reporter *reporter) { return reporter->priv; }

/* ---- The reporter message ---- */

static int devlink_health_reporter_put(struct sk_buff *msg, struct devlink_health_reporter *reporter)
{
	const struct devlink_health_reporter_ops *ops = reporter->ops;
	struct nlattr *nest = nla_open_nest(msg, DL_A_HEALTH_REPORTER);

	if (!nest)
		return -EMSGSIZE;
	// Some attributes depend on the reporter: grace period and automatic recovery need a recover
	// callback, the automatic dump setting needs a dump callback, and the two dump times need a
	// stored dump. Their absence tells user space that there is nothing to set or read.
	if (nla_put_string(msg, DL_A_HEALTH_REPORTER_NAME, ops->name) ||
	    nla_put_u8(msg, DL_A_HEALTH_REPORTER_STATE, reporter->health_state) ||
	    nla_put_u64(msg, DL_A_HEALTH_REPORTER_ERRORS, reporter->error_count, DL_A_PAD) ||
	    nla_put_u64(msg, DL_A_HEALTH_REPORTER_RECOVERIES, reporter->recovery_count, DL_A_PAD) ||
	    (ops->recover &&
	     (nla_put_u64(msg, DL_A_HEALTH_REPORTER_GRACE, reporter->graceful_period, DL_A_PAD) ||
	      nla_put_u8(msg, DL_A_HEALTH_REPORTER_AUTO_RECOVER, reporter->auto_recover))) ||
	    (reporter->dump_fmsg &&
	     (nla_put_u64(msg, DL_A_HEALTH_REPORTER_DUMP_MS, jiffies_to_msecs((unsigned long)reporter->dump_ts),
			  DL_A_PAD) ||
	      nla_put_u64(msg, DL_A_HEALTH_REPORTER_DUMP_NS, reporter->dump_real_ts, DL_A_PAD))) ||
	    (ops->dump && nla_put_u8(msg, DL_A_HEALTH_REPORTER_AUTO_DUMP, reporter->auto_dump))) {
		nla_drop_nest(msg, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(msg, nest);
	return 0;
}

// Writes one complete reporter message, for single answers, list dumps and notifications alike. On
// failure the message is cut back to where it was, so reporters already in it stay intact.
static int devlink_nl_health_reporter_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
					   struct netlink_ext_ack *extack)
{
	struct devlink_health_reporter *reporter = (struct devlink_health_reporter *)obj;
	void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);

	(void)extack;
	if (!hdr)
		return -EMSGSIZE;
	if (devlink_nl_handle_put(msg, reporter->devlink) ||
	    (reporter->devlink_port && nla_put_u32(msg, DL_A_PORT_INDEX, reporter->devlink_port->index)) ||
	    devlink_health_reporter_put(msg, reporter)) {
		genlmsg_cancel(msg, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return 0;
}

/* Every change of a reporter is told with command 54, even (with a warning) before the instance is registered. */
static void devlink_health_reporter_notify(struct devlink_health_reporter *reporter)
{
	struct devlink *devlink = reporter->devlink;
	struct sk_buff *msg;

	WARN_ON_ONCE(!devlink_test_registered(devlink));
	msg = devlink_nl_msg_alloc();
	// A notification that cannot be allocated or filled is dropped silently; the reporter's state
	// has changed regardless.
	if (!msg)
		return;
	if (devlink_nl_health_reporter_fill(msg, reporter, DL_CMD_HEALTH_RECOVER, 0, 0, 0, nullptr)) {
		nlmsg_free(msg);
		return;
	}
	devlink_nl_multicast(devlink, msg);
}

/* ---- Recovery, dumps and reports ---- */

void devlink_health_reporter_recovery_done(struct devlink_health_reporter *reporter)
{
	// Counts the recovery and restarts the grace period, but leaves the health state alone;
	// devlink_health_reporter_recover sets that itself.
	reporter->recovery_count++;
	reporter->last_recovery_ts = jiffies;
}

// Shared by automatic recovery, which passes the driver's context of the fault, and by the user's
// request, which passes null. The grace period is not looked at here, so a user can recover within
// it.
static int devlink_health_reporter_recover(struct devlink_health_reporter *reporter, void *priv_ctx,
					   struct netlink_ext_ack *extack)
{
	int err;

	// A healthy reporter counts as success without calling the driver, and even when it has no
	// recover callback.
	if (reporter->health_state == DEVLINK_HEALTH_REPORTER_STATE_HEALTHY)
		return 0;
	if (!reporter->ops->recover)
		return -EOPNOTSUPP;
	err = reporter->ops->recover(reporter, priv_ctx, extack);
	// A failed recovery leaves the reporter in error, and with automatic recovery on, later
	// reports are then refused until something makes it healthy again.
	if (err)
		return err;
	devlink_health_reporter_recovery_done(reporter);
	// Set before the notification so that the message shows the healthy state and the new count.
	reporter->health_state = DEVLINK_HEALTH_REPORTER_STATE_HEALTHY;
	devlink_health_reporter_notify(reporter);
	return 0;
}

static void devlink_health_dump_clear(struct devlink_health_reporter *reporter)
{
	devlink_fmsg_free(reporter->dump_fmsg);
	// An empty pointer is what allows devlink_health_do_dump to take a new dump.
	reporter->dump_fmsg = nullptr;
}

/* The instance lock is held; a stored dump is kept. */
static int devlink_health_do_dump(struct devlink_health_reporter *reporter, void *priv_ctx,
				  struct netlink_ext_ack *extack)
{
	int err;

	// Zero does not promise that a dump exists, since a reporter without the callback also ends
	// here. A caller that needs one has to check the callback itself.
	if (!reporter->ops->dump || reporter->dump_fmsg)
		return 0;
	reporter->dump_fmsg = devlink_fmsg_alloc();
	if (!reporter->dump_fmsg)
		return -ENOMEM;
	// The core puts the object marks around the driver's output, so the driver adds only the
	// contents.
	err = devlink_fmsg_obj_nest_start(reporter->dump_fmsg);
	if (!err)
		err = reporter->ops->dump(reporter, reporter->dump_fmsg, priv_ctx, extack);
	if (!err)
		err = devlink_fmsg_obj_nest_end(reporter->dump_fmsg);
	if (err) {
		// A partly built dump is discarded; if it stayed, it would pass for the first dump and
		// block later attempts.
		devlink_health_dump_clear(reporter);
		return err;
	}
	// Besides being shown to user space, this time identifies the dump to a read that takes
	// several rounds.
	reporter->dump_ts = jiffies;
	reporter->dump_real_ts = ktime_get_real_ns();
	return 0;
}

/* Whether the last recovery is recent enough to refuse another one. */
static bool devlink_health_in_grace(const struct devlink_health_reporter *reporter)
{
	// The period is a u64 in milliseconds but the conversion takes 32 bits, so a larger value is
	// capped instead of losing its upper bits.
	unsigned long grace = msecs_to_jiffies((unsigned int)min_t(u64, reporter->graceful_period, UINT_MAX));
	unsigned long until = (unsigned long)reporter->last_recovery_ts + grace;

	// The signed difference stays right when jiffies wraps. With a recovery at 1000 and a grace of
	// 500, jiffies at 1300 gives -200 and is within grace, while 1500 gives 0 and is not. A grace
	// of 0 thus refuses nothing, and neither does a reporter that has not recovered yet.
	return reporter->last_recovery_ts && reporter->recovery_count && (long)(jiffies - until) < 0;
}

int devlink_health_report(struct devlink_health_reporter *reporter, const char *msg, void *priv_ctx)
{
	struct devlink *devlink = reporter->devlink;
	u8 prev_state;
	int err;

	WARN_ON(!msg);
	reporter->error_count++;
	// The old state has to be read before it is overwritten, because the check below depends on
	// whether the previous fault was still open.
	prev_state = reporter->health_state;
	reporter->health_state = DEVLINK_HEALTH_REPORTER_STATE_ERROR;
	devlink_health_reporter_notify(reporter);

	// Take a grace of 500 ms and a recovery at 1000 ms. A fault at 1300 is refused and leaves the
	// reporter in error, so one at 2000 is refused too, though the grace is over, until a user's
	// recovery or a state update makes it healthy. A refused report is still counted and
	// announced, but takes no dump.
	if (reporter->auto_recover &&
	    (prev_state != DEVLINK_HEALTH_REPORTER_STATE_HEALTHY || devlink_health_in_grace(reporter)))
		return -ECANCELED;

	// The dump comes before the recovery, which may wipe out the state worth recording. Its result
	// is ignored, as a missing dump should not keep the driver from recovering.
	if (reporter->auto_dump) {
		devl_lock(devlink);
		devlink_health_do_dump(reporter, priv_ctx, nullptr);
		devl_unlock(devlink);
	}
	if (!reporter->auto_recover)
		return 0;
	devl_lock(devlink);
	err = devlink_health_reporter_recover(reporter, priv_ctx, nullptr);
	devl_unlock(devlink);
	return err;
}

// Lets the driver set the state directly, without counting a fault or a recovery. An unchanged
// state sends no notification.
void devlink_health_reporter_state_update(struct devlink_health_reporter *reporter,
					  enum devlink_health_reporter_state state)
{
	if (WARN_ON(state != DEVLINK_HEALTH_REPORTER_STATE_HEALTHY && state != DEVLINK_HEALTH_REPORTER_STATE_ERROR))
		return;
	if (reporter->health_state == state)
		return;
	reporter->health_state = state;
	devlink_health_reporter_notify(reporter);
}

/* ---- Requests ---- */

/* The reporter attribute 115 names, in the list of the port attribute 3 names when there is one; else null. */
static struct devlink_health_reporter *devlink_health_reporter_lookup(struct devlink *devlink,
								      struct devlink_port *port, struct nlattr **attrs)
{
	if (!attrs[DL_A_HEALTH_REPORTER_NAME])
		return nullptr;
	return devlink_health_reporter_find(port ? &port->reporter_list : &devlink->reporter_list,
					    (const char *)nla_data(attrs[DL_A_HEALTH_REPORTER_NAME]));
}

// Takes the instance and the port, which may be null, from the request's user slots, and the
// reporter's name from its attributes.
static struct devlink_health_reporter *devlink_health_reporter_of(struct genl_info *info)
{
	return devlink_health_reporter_lookup((struct devlink *)info->user[0], (struct devlink_port *)info->user[1],
					      info->attrs);
}

int devlink_nl_health_get(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink_health_reporter *reporter = devlink_health_reporter_of(info);

	(void)skb;
	if (!reporter)
		return -EINVAL;
	// The reply uses the same fill function as dumps and notifications, so a reporter looks alike
	// in all three.
	return devlink_nl_reply_obj(info, devlink_nl_health_reporter_fill, reporter, DL_CMD_HEALTH_GET, info->extack);
}

/* The instance's reporters, then each port's in index order; or, when the dump names a port, that port's only. */
static int devlink_nl_health_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
				      int flags)
{
	struct nlattr **attrs = genl_dump_request(cb)->attrs;
	struct devlink_port *port;

	// The attributes are tested first because a dump request may come without any.
	if (attrs && attrs[DL_A_PORT_INDEX]) {
		port = devlink_port_lookup(devlink, nla_get_u32(attrs[DL_A_PORT_INDEX]));
		// An instance without that port contributes nothing and is no error, so the walk can go on
		// to the next instance.
		if (!port)
			return 0;
		return devlink_nl_list_dump_one(msg, cb, &port->reporter_list,
						offsetof(struct devlink_health_reporter, list),
						devlink_nl_health_reporter_fill, DL_CMD_HEALTH_GET,
						flags | NLM_F_DUMP_FILTERED);
	}
	return devlink_nl_lists_dump_one(msg, cb, devlink, offsetof(struct devlink, reporter_list),
					 offsetof(struct devlink_port, reporter_list),
					 offsetof(struct devlink_health_reporter, list), devlink_nl_health_reporter_fill,
					 DL_CMD_HEALTH_GET, flags);
}

int devlink_nl_health_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_health_dump_one);
}

// Changes the settings named in the request and leaves the others as they are.
int devlink_nl_health_set(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink_health_reporter *reporter = devlink_health_reporter_of(info);
	struct nlattr **attrs = info->attrs;

	(void)skb;
	if (!reporter)
		return -EINVAL;
	// Both refusals come before the first assignment, so a rejected request does not leave half of
	// its settings applied.
	if (!reporter->ops->recover && (attrs[DL_A_HEALTH_REPORTER_GRACE] || attrs[DL_A_HEALTH_REPORTER_AUTO_RECOVER]))
		return -EOPNOTSUPP;
	if (!reporter->ops->dump && attrs[DL_A_HEALTH_REPORTER_AUTO_DUMP])
		return -EOPNOTSUPP;
	if (attrs[DL_A_HEALTH_REPORTER_GRACE])
		reporter->graceful_period = devlink_nla_u64(attrs[DL_A_HEALTH_REPORTER_GRACE]);
	if (attrs[DL_A_HEALTH_REPORTER_AUTO_RECOVER])
		reporter->auto_recover = !!nla_get_u8(attrs[DL_A_HEALTH_REPORTER_AUTO_RECOVER]);
	if (attrs[DL_A_HEALTH_REPORTER_AUTO_DUMP])
		reporter->auto_dump = !!nla_get_u8(attrs[DL_A_HEALTH_REPORTER_AUTO_DUMP]);
	return 0;
}

// With no fault report behind it, the driver's callback gets a null context here and has to cope
// with that.
int devlink_nl_health_recover(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink_health_reporter *reporter = devlink_health_reporter_of(info);

	(void)skb;
	if (!reporter)
		return -EINVAL;
	return devlink_health_reporter_recover(reporter, nullptr, info->extack);
}

// Unlike a dump, a diagnosis is built anew for each request and not stored, so it is freed below
// whether or not sending it worked.
int devlink_nl_health_diagnose(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink_health_reporter *reporter = devlink_health_reporter_of(info);
	struct devlink_fmsg *fmsg;
	int err;

	(void)skb;
	if (!reporter)
		return -EINVAL;
	if (!reporter->ops->diagnose)
		return -EOPNOTSUPP;
	fmsg = devlink_fmsg_alloc();
	if (!fmsg)
		return -ENOMEM;
	err = devlink_fmsg_obj_nest_start(fmsg);
	if (!err)
		err = reporter->ops->diagnose(reporter, fmsg, info->extack);
	if (!err)
		err = devlink_fmsg_obj_nest_end(fmsg);
	// Sending starts after the message is complete, so an error from the driver reaches the
	// requester without part of an answer before it.
	if (!err)
		err = devlink_fmsg_snd(fmsg, info, DL_CMD_HEALTH_DIAGNOSE, 0);
	devlink_fmsg_free(fmsg);
	return err;
}

/* Where a dump read stands between rounds. */
struct devlink_health_dump_state {
	/* The stored dump's time seen in the first round. */
	u64 dump_ts;
	/* The first item not sent. */
	int pos;
};
// The state is kept in the callback's fixed scratch space between rounds, so it must not outgrow
// it.
static_assert(sizeof(struct devlink_health_dump_state) <= sizeof(((struct netlink_callback *)nullptr)->ctx));

/* One round with the instance locked: the part's length, 0 at the end, or an error. */
static int devlink_health_dump_round(struct sk_buff *skb, struct netlink_callback *cb, struct devlink *devlink)
{
	struct devlink_health_dump_state *state = (struct devlink_health_dump_state *)cb->ctx;
	const struct genl_info *info = genl_dump_request(cb);
	struct devlink_health_reporter *reporter;
	struct nlattr **attrs = info->attrs;
	struct devlink_port *port = nullptr;
	int before = state->pos, err;
	void *hdr;

	if (attrs[DL_A_PORT_INDEX])
		port = devlink_port_lookup(devlink, nla_get_u32(attrs[DL_A_PORT_INDEX]));
	reporter = devlink_health_reporter_lookup(devlink, port, attrs);
	if (!reporter)
		return -EINVAL;
	if (!reporter->ops->dump)
		return -EOPNOTSUPP;
	// Position 0 means the first round, because a stored dump has at least its two object marks
	// and a successful round moves past one of them. A dump already stored is used as it is;
	// otherwise one is taken now.
	if (!state->pos) {
		err = devlink_health_do_dump(reporter, nullptr, cb->extack);
		if (err)
			return err;
		state->dump_ts = reporter->dump_ts;
	}
	// The lock is released between rounds, so the dump may have been cleared or replaced
	// meanwhile. Continuing at the old position would mix two dumps, so the reader is told to
	// start again.
	if (!reporter->dump_fmsg || state->dump_ts != reporter->dump_ts) {
		nl_set_err_msg(cb->extack, "Dump trampled, please retry");
		return -EAGAIN;
	}
	hdr = genlmsg_put(skb, info->portid, info->seq, &devlink_family, NLM_F_WANT_ACK | NLM_F_MULTI_MSG,
			  DL_CMD_HEALTH_DUMP_GET);
	if (!hdr)
		return -EMSGSIZE;
	err = devlink_fmsg_prepare_skb(reporter->dump_fmsg, skb, &state->pos);
	// With ten items of which six fit, the rounds move the position to 6, then to 10, and a third
	// finds it still at 10 and returns 0, which ends the read. An item that does not fit an empty
	// part also leaves the position unmoved, but returns its error.
	if (state->pos == before) {
		// Nothing left (the end) or nothing that fits (its error).
		genlmsg_cancel(skb, hdr);
		return err;
	}
	// Running out of room after some progress is the normal end of a part; another error discards
	// the part.
	if (err && err != -EMSGSIZE) {
		genlmsg_cancel(skb, hdr);
		return err;
	}
	genlmsg_end(skb, hdr);
	return (int)skb->len;
}

int devlink_nl_health_dump_get(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct genl_info *info = genl_dump_request(cb);
	// The lookup hands back the instance locked and with a reference, and it is repeated in each
	// round, so nothing is held while user space reads.
	struct devlink *devlink = devlink_lookup_locked(info->net, info->attrs);
	int err;

	if (IS_ERR(devlink))
		return (int)PTR_ERR(devlink);
	err = devlink_health_dump_round(skb, cb, devlink);
	// The lock belongs to the instance, so it is released before the reference that keeps the
	// instance alive.
	devl_unlock(devlink);
	devlink_put(devlink);
	return err;
}

int devlink_nl_health_dump_clear(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink_health_reporter *reporter = devlink_health_reporter_of(info);

	(void)skb;
	if (!reporter)
		return -EINVAL;
	if (!reporter->ops->dump)
		return -EOPNOTSUPP;
	// Makes room for a new dump at the next fault or read. A read in progress gets -EAGAIN in its
	// next round.
	devlink_health_dump_clear(reporter);
	return 0;
}

int devlink_nl_health_test(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink_health_reporter *reporter = devlink_health_reporter_of(info);

	(void)skb;
	if (!reporter)
		return -EINVAL;
	if (!reporter->ops->test)
		return -EOPNOTSUPP;
	// The driver's result goes back unchanged; the core alters neither the state nor the counts
	// here.
	return reporter->ops->test(reporter, info->extack);
}
