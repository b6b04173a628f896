/*
 * Match-action tables: a switch driver shows user space the tables its
 * hardware forwards by, what each matches on and does (fields of the
 * packet headers the driver registers), their entries with per-entry
 * packet counters, and lets user space switch those counters. The core
 * keeps the descriptions; the driver fills every message body through
 * its table slots. Answers span as many messages as they need and end
 * with an end-of-dump message.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

/* ---- The headers every driver may use ---- */

static struct devlink_dpipe_field devlink_dpipe_fields_ethernet[] = {
	{ "destination mac", 0, 48, DEVLINK_DPIPE_FIELD_MAPPING_TYPE_NONE },
};
// The 1 is the length of the field array and has to grow with it, because devlink_dpipe_header_put
// walks that many fields. The last value marks the header as global, which each match or action on
// it repeats to user space.
struct devlink_dpipe_header devlink_dpipe_header_ethernet = { "ethernet", 0, devlink_dpipe_fields_ethernet, 1, true };

static struct devlink_dpipe_field devlink_dpipe_fields_ipv4[] = {
	{ "destination ip", 0, 32, DEVLINK_DPIPE_FIELD_MAPPING_TYPE_NONE },
};
// Ids 0, 1 and 2 keep the three global headers apart, while field id 0 recurs in each of them, so
// a field is identified by its header id, the global mark and its own id together.
struct devlink_dpipe_header devlink_dpipe_header_ipv4 = { "ipv4", 1, devlink_dpipe_fields_ipv4, 1, true };

static struct devlink_dpipe_field devlink_dpipe_fields_ipv6[] = {
	{ "destination ip", 0, 128, DEVLINK_DPIPE_FIELD_MAPPING_TYPE_NONE },
};
struct devlink_dpipe_header devlink_dpipe_header_ipv6 = { "ipv6", 2, devlink_dpipe_fields_ipv6, 1, true };

/* ---- Registration ---- */

/* Safe for readers without the instance lock: tables leave the list a grace period before they are freed. */
static struct devlink_dpipe_table *devlink_dpipe_table_find(struct devlink *devlink, const char *table_name)
{
	struct devlink_dpipe_table *table;

	// Names are compared whole and the first match wins. The caller needs the instance lock or an
	// RCU read section for as long as it uses the table returned.
	list_for_each_entry_rcu(table, &devlink->dpipe_table_list, list)
		if (!strcmp(table->name, table_name))
			return table;
	return nullptr;
}

// Keeps the driver's pointer without copying, so the structure has to stay in place until it is
// unregistered. A second call replaces the first.
void devl_dpipe_headers_register(struct devlink *devlink, struct devlink_dpipe_headers *dpipe_headers)
{
	devl_assert_locked(devlink);
	devlink->dpipe_headers = dpipe_headers;
}

// From here on devlink_nl_dpipe_headers_get answers -EOPNOTSUPP, as for a driver that registered
// no headers.
void devl_dpipe_headers_unregister(struct devlink *devlink)
{
	devl_assert_locked(devlink);
	devlink->dpipe_headers = nullptr;
}

// The name, the slots and priv are kept as pointers, so they must outlive the table. The
// counter_control_extern argument makes devlink_nl_dpipe_table_counters_set refuse to switch this
// table's counters.
int devl_dpipe_table_register(struct devlink *devlink, const char *table_name,
			      const struct devlink_dpipe_table_ops *dpipe_table_ops, void *priv,
			      bool counter_control_extern)
{
	struct devlink_dpipe_table *table;

	devl_assert_locked(devlink);
	// The size slot is mandatory because devlink_dpipe_table_put calls it without a test. The
	// other slots used here are checked for null first.
	if (WARN_ON(!dpipe_table_ops->size_get))
		return -EINVAL;
	if (devlink_dpipe_table_find(devlink, table_name))
		return -EEXIST;
	table = (struct devlink_dpipe_table *)kzalloc(sizeof(*table), GFP_KERNEL);
	if (!table)
		return -ENOMEM;
	table->name = table_name;
	table->table_ops = dpipe_table_ops;
	table->priv = priv;
	table->counter_control_extern = counter_control_extern;
	// Publishing comes last: a reader under RCU can find the table as soon as it is linked, and
	// must see its fields filled in.
	list_add_tail_rcu(&table->list, &devlink->dpipe_table_list);
	return 0;
}

// A name that is not registered is ignored, so a driver can call this on a partly completed setup.
void devl_dpipe_table_unregister(struct devlink *devlink, const char *table_name)
{
	struct devlink_dpipe_table *table = devlink_dpipe_table_find(devlink, table_name);

	devl_assert_locked(devlink);
	if (!table)
		return;
	list_del_rcu(&table->list);
	// The free waits for a grace period because devlink_dpipe_table_counter_enabled may still be
	// looking at the table without the instance lock.
	kfree_rcu(table, rcu);
}

// Ties a registered table to a resource and the units it takes there. A later call for the same
// table overwrites both numbers.
int devl_dpipe_table_resource_set(struct devlink *devlink, const char *table_name, u64 resource_id,
				  u64 resource_units)
{
	struct devlink_dpipe_table *table = devlink_dpipe_table_find(devlink, table_name);

	devl_assert_locked(devlink);
	if (!table)
		return -EINVAL;
	table->resource_id = resource_id;
	table->resource_units = resource_units;
	// Without this flag devlink_dpipe_table_put leaves both resource attributes out, so a resource
	// id of 0 is still distinct from having no resource.
	table->resource_valid = true;
	return 0;
}

// Can be called without the instance lock. A table that is not registered counts as having its
// counters off.
bool devlink_dpipe_table_counter_enabled(struct devlink *devlink, const char *table_name)
{
	struct devlink_dpipe_table *table;
	bool enabled;

	rcu_read_lock();
	table = devlink_dpipe_table_find(devlink, table_name);
	// The flag is copied inside the read section, since the table may be freed once it ends.
	// READ_ONCE pairs with the WRITE_ONCE in devlink_nl_dpipe_table_counters_set.
	enabled = table && READ_ONCE(table->counters_enabled);
	rcu_read_unlock();
	return enabled;
}

/* ---- Descriptions ---- */

/* A match or an action: the nest, its type, and the header field it concerns. */
static int devlink_dpipe_field_ref_put(struct sk_buff *skb, int nest_type, int type_attr, u32 type, u32 header_index,
				       const struct devlink_dpipe_header *header, u32 field_id)
{
	struct nlattr *nest = nla_open_plain_nest(skb, nest_type);

	if (!nest)
		return -EMSGSIZE;
	if (nla_put_u32(skb, type_attr, type) || nla_put_u32(skb, DL_A_DPIPE_HEADER_INDEX, header_index) ||
	    nla_put_u32(skb, DL_A_DPIPE_HEADER_ID, header->id) || nla_put_u32(skb, DL_A_DPIPE_FIELD_ID, field_id) ||
	    nla_put_u8(skb, DL_A_DPIPE_HEADER_GLOBAL, header->global)) {
		// Dropping the nest takes back the attributes already written, so a failed call adds
		// nothing to the message.
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, nest);
	return 0;
}

// Serves the driver's matches_dump slot and also devlink_dpipe_value_put, so an entry's value
// names its field exactly as the table's description does.
int devlink_dpipe_match_put(struct sk_buff *skb, struct devlink_dpipe_match *match)
{
	return devlink_dpipe_field_ref_put(skb, DL_A_DPIPE_MATCH, DL_A_DPIPE_MATCH_TYPE, match->type,
					   match->header_index, match->header, match->field_id);
}

int devlink_dpipe_action_put(struct sk_buff *skb, struct devlink_dpipe_action *action)
{
	return devlink_dpipe_field_ref_put(skb, DL_A_DPIPE_ACTION, DL_A_DPIPE_ACTION_TYPE, action->type,
					   action->header_index, action->header, action->field_id);
}

/* The driver's descriptions of a table's matches or actions, in their nest; null slot: an empty nest. */
static int devlink_dpipe_table_part_put(struct sk_buff *skb, int nest_type, int (*dump)(void *priv, struct sk_buff *),
					void *priv)
{
	struct nlattr *nest = nla_open_plain_nest(skb, nest_type);

	// Whatever error the driver returns becomes -EMSGSIZE, which devlink_dpipe_reply_items takes
	// as a full message. The nest stays open here because the caller drops the table's nest around
	// it.
	if (!nest || (dump && dump(priv, skb)))
		return -EMSGSIZE;
	nla_close_nest(skb, nest);
	return 0;
}

// Appends one table whole or leaves the message as it was, which lets the caller send what came
// before it and try this table again in the next message.
static int devlink_dpipe_table_put(struct sk_buff *skb, struct devlink_dpipe_table *table)
{
	const struct devlink_dpipe_table_ops *ops = table->table_ops;
	u64 size = ops->size_get(table->priv);
	struct nlattr *nest = nla_open_plain_nest(skb, DL_A_DPIPE_TABLE);

	if (!nest)
		return -EMSGSIZE;
	if (nla_put_string(skb, DL_A_DPIPE_TABLE_NAME, table->name) ||
	    nla_put_u64(skb, DL_A_DPIPE_TABLE_SIZE, size, DL_A_PAD) ||
	    nla_put_u8(skb, DL_A_DPIPE_COUNTERS_ON, table->counters_enabled))
		goto full;
	if (table->resource_valid &&
	    (nla_put_u64(skb, DL_A_DPIPE_TABLE_RESOURCE_ID, table->resource_id, DL_A_PAD) ||
	     nla_put_u64(skb, DL_A_DPIPE_TABLE_RESOURCE_UNITS, table->resource_units, DL_A_PAD)))
		goto full;
	if (devlink_dpipe_table_part_put(skb, DL_A_DPIPE_TABLE_MATCHES, ops->matches_dump, table->priv) ||
	    devlink_dpipe_table_part_put(skb, DL_A_DPIPE_TABLE_ACTIONS, ops->actions_dump, table->priv))
		goto full;
	nla_close_nest(skb, nest);
	return 0;
full:
	// One drop is enough at whatever depth the failure came, since it cuts the message back to
	// where the table began, inner nests included.
	nla_drop_nest(skb, nest);
	return -EMSGSIZE;
}

// Follows the same whole-or-nothing rule as a table: a field that does not fit takes the entire
// header back, so a header is not split across messages.
static int devlink_dpipe_header_put(struct sk_buff *skb, const struct devlink_dpipe_header *header)
{
	struct nlattr *nest = nla_open_plain_nest(skb, DL_A_DPIPE_HEADER), *fields, *field;

	if (!nest)
		return -EMSGSIZE;
	if (nla_put_string(skb, DL_A_DPIPE_HEADER_NAME, header->name) ||
	    nla_put_u32(skb, DL_A_DPIPE_HEADER_ID, header->id) ||
	    nla_put_u8(skb, DL_A_DPIPE_HEADER_GLOBAL, header->global))
		goto full;
	fields = nla_open_plain_nest(skb, DL_A_DPIPE_HEADER_FIELDS);
	if (!fields)
		goto full;
	for (u32 i = 0; i < header->fields_count; i++) {
		const struct devlink_dpipe_field *f = &header->fields[i];

		field = nla_open_plain_nest(skb, DL_A_DPIPE_FIELD);
		if (!field || nla_put_string(skb, DL_A_DPIPE_FIELD_NAME, f->name) ||
		    nla_put_u32(skb, DL_A_DPIPE_FIELD_ID, f->id) || nla_put_u32(skb, DL_A_DPIPE_FIELD_BITS, f->bitwidth) ||
		    nla_put_u32(skb, DL_A_DPIPE_FIELD_MAPPING, f->mapping_type))
			goto full;
		nla_close_nest(skb, field);
	}
	nla_close_nest(skb, fields);
	nla_close_nest(skb, nest);
	return 0;
full:
	nla_drop_nest(skb, nest);
	return -EMSGSIZE;
}

/*
 * A multi-part answer of items in one nest: each message part holds as
 * many whole items as fit; an item that does not fit goes first into the
 * next message, and one that does not fit an empty part fails the
 * answer. With stop_when_full (a request for one name) a full message
 * just ends the walk. put_next appends the next item (0, advancing), says
 * there is none left (1) or fails (negative).
 */
template <typename PutNext>
static int devlink_dpipe_reply_items(struct genl_info *info, u8 cmd, int nest_type, bool stop_when_full,
				     PutNext put_next)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct sk_buff *msg = nullptr;
	bool more;

	do {
		// In the first round msg is null; later it holds the part completed in the round before.
		// The call leaves in msg the part to fill now.
		int err = devlink_nl_reply_continue(&msg, info), count = 0;
		struct nlattr *nest;
		void *hdr;

		if (err)
			return err;
		hdr = genlmsg_put(msg, info->portid, info->seq, &devlink_family, NLM_F_MULTI_MSG, cmd);
		if (!hdr || devlink_nl_handle_put(msg, devlink) || !(nest = nla_open_plain_nest(msg, nest_type))) {
			nlmsg_free(msg);
			return -EMSGSIZE;
		}
		more = false;
		// The loop ends on 1 (nothing left) or on an error; count then tells whether this part
		// received any item.
		while (!(err = put_next(msg)))
			count++;
		// Take five tables of which three fit: the fourth fails with count at 3, so this part is
		// closed and more is set, and the next round appends the last two and gets 1. Had the
		// fourth failed on an empty part, count would be 0 and the answer would end with the error
		// instead of looping.
		if (err < 0 && !stop_when_full) {
			if (!count) {
				nlmsg_free(msg);
				return err;
			}
			more = true;
		}
		// The nest can be closed even after a failure, because put_next has already withdrawn the
		// item that did not fit.
		nla_close_nest(msg, nest);
		genlmsg_end(msg, hdr);
	} while (more);
	return devlink_nl_reply_done(&msg, info);
}

/* ---- Commands ---- */

int devlink_nl_dpipe_tables_get(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	const struct nlattr *name_attr = info->attrs[DL_A_DPIPE_TABLE_NAME];
	const char *name = name_attr ? (const char *)nla_data(name_attr) : nullptr;
	// The position lives outside the lambda and is captured by reference, so the walk resumes in
	// the next message where the last one stopped.
	struct list_head *pos = devlink->dpipe_table_list.next;

	return devlink_dpipe_reply_items(info, DL_CMD_DPIPE_TABLES_GET, DL_A_DPIPE_TABLES, name != nullptr,
					 [&](struct sk_buff *msg) {
		for (; pos != &devlink->dpipe_table_list; pos = pos->next) {
			struct devlink_dpipe_table *table = list_entry(pos, struct devlink_dpipe_table, list);

			// Names are unique in the list, so after the one match the walk runs to the end and
			// reports 1. An unknown name yields an empty nest rather than an error.
			if (name && strcmp(table->name, name))
				continue;
			int err = devlink_dpipe_table_put(msg, table);
			// The position moves on only after success; a table that did not fit is offered again
			// to the next message.
			if (!err)
				pos = pos->next;
			return err;
		}
		return 1;
	});
}

int devlink_nl_dpipe_headers_get(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_dpipe_headers *headers = devlink->dpipe_headers;
	u32 next = 0;

	if (!headers)
		return -EOPNOTSUPP;
	return devlink_dpipe_reply_items(info, DL_CMD_DPIPE_HEADERS_GET, DL_A_DPIPE_HEADERS, false,
					 [&](struct sk_buff *msg) {
		if (next >= headers->headers_count)
			return 1;
		int err = devlink_dpipe_header_put(msg, headers->headers[next]);
		if (!err)
			next++;
		return err;
	});
}

/* Whether the request lacks the attribute, which the acknowledgement then names. */
static bool devlink_dpipe_attr_missing(struct genl_info *info, int type)
{
	if (info->attrs[type])
		return false;
	if (info->extack)
		info->extack->miss_type = (u16)type;
	return true;
}

// The driver runs the loop inside entries_dump: it prepares a part, appends entries until one is
// refused for space, closes the part and prepares the next. The last closed part is left in ctx
// and goes out with the final call here.
int devlink_nl_dpipe_entries_get(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_dpipe_dump_ctx ctx = { info, DL_CMD_DPIPE_ENTRIES_GET, nullptr, nullptr, nullptr };
	struct devlink_dpipe_table *table;
	int err;

	if (devlink_dpipe_attr_missing(info, DL_A_DPIPE_TABLE_NAME))
		return -EINVAL;
	table = devlink_dpipe_table_find(devlink, (const char *)nla_data(info->attrs[DL_A_DPIPE_TABLE_NAME]));
	// An unknown table and a table whose driver cannot list entries get the same error.
	if (!table || !table->table_ops->entries_dump)
		return -EINVAL;
	err = table->table_ops->entries_dump(table->priv, table->counters_enabled, &ctx);
	if (err) {
		// What went out already stays with the requester; the part being built does not.
		if (ctx.skb)
			nlmsg_free(ctx.skb);
		return err;
	}
	return devlink_nl_reply_done(&ctx.skb, info);
}

int devlink_nl_dpipe_table_counters_set(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_dpipe_table *table;
	bool enable;

	if (devlink_dpipe_attr_missing(info, DL_A_DPIPE_TABLE_NAME) ||
	    devlink_dpipe_attr_missing(info, DL_A_DPIPE_COUNTERS_ON))
		return -EINVAL;
	table = devlink_dpipe_table_find(devlink, (const char *)nla_data(info->attrs[DL_A_DPIPE_TABLE_NAME]));
	if (!table)
		return -EINVAL;
	if (table->counter_control_extern)
		return -EOPNOTSUPP;
	// Any nonzero byte becomes true here, so 2 and 1 both switch the counters on.
	enable = nla_get_u8(info->attrs[DL_A_DPIPE_COUNTERS_ON]);
	// Asking for the state already in force succeeds without bothering the driver.
	if (table->counters_enabled == enable)
		return 0;
	// The flag changes before the driver is told, so a callback that asks
	// devlink_dpipe_table_counter_enabled sees the new state.
	WRITE_ONCE(table->counters_enabled, enable);
	if (table->table_ops->counters_set_update)
		table->table_ops->counters_set_update(table->priv, enable);
	return 0;
}

/* ---- Entries, as the driver's entries_dump produces them ---- */

int devlink_dpipe_entry_ctx_prepare(struct devlink_dpipe_dump_ctx *dump_ctx)
{
	struct genl_info *info = dump_ctx->info;
	int err = devlink_nl_reply_continue(&dump_ctx->skb, info);

	if (err)
		return err;
	// The header and the nest are stored in the context because closing them is left to a separate
	// call, devlink_dpipe_entry_ctx_close.
	dump_ctx->hdr = genlmsg_put(dump_ctx->skb, info->portid, info->seq, &devlink_family, NLM_F_MULTI_MSG,
				    (u8)dump_ctx->cmd);
	if (!dump_ctx->hdr || devlink_nl_handle_put(dump_ctx->skb, (struct devlink *)info->user[0]) ||
	    !(dump_ctx->nest = nla_open_plain_nest(dump_ctx->skb, DL_A_DPIPE_ENTRIES))) {
		nlmsg_free(dump_ctx->skb);
		// The pointer is cleared because devlink_nl_dpipe_entries_get frees whatever is left in
		// ctx.skb on error, and would otherwise free this message twice.
		dump_ctx->skb = nullptr;
		return -EMSGSIZE;
	}
	return 0;
}

/* One value in its nest: the description it belongs to, then the bytes, the mask and the mapping. */
static int devlink_dpipe_value_put(struct sk_buff *skb, const struct devlink_dpipe_value *value, bool action)
{
	struct nlattr *nest;
	int err;

	// A value must point to the description for its own side. This is -EINVAL rather than
	// -EMSGSIZE, since a new message would not help.
	if (action ? !value->action : !value->match)
		return -EINVAL;
	nest = nla_open_plain_nest(skb, action ? DL_A_DPIPE_ACTION_VALUE : DL_A_DPIPE_MATCH_VALUE);
	if (!nest)
		return -EMSGSIZE;
	err = action ? devlink_dpipe_action_put(skb, value->action) : devlink_dpipe_match_put(skb, value->match);
	// The mask is sent with the length of the value, so its buffer must hold value_size bytes as
	// well. On failure the nest stays open until devlink_dpipe_entry_ctx_append drops the whole
	// entry.
	if (err || nla_put(skb, DL_A_DPIPE_VALUE, (int)value->value_size, value->value) ||
	    (value->mask && nla_put(skb, DL_A_DPIPE_VALUE_MASK, (int)value->value_size, value->mask)) ||
	    (value->mapping_valid && nla_put_u32(skb, DL_A_DPIPE_VALUE_MAPPING, value->mapping_value)))
		return -EMSGSIZE;
	nla_close_nest(skb, nest);
	return 0;
}

static int devlink_dpipe_values_put(struct sk_buff *skb, int nest_type, const struct devlink_dpipe_value *values,
				    u32 count, bool action)
{
	struct nlattr *nest = nla_open_plain_nest(skb, nest_type);

	if (!nest)
		return -EMSGSIZE;
	for (u32 i = 0; i < count; i++) {
		int err = devlink_dpipe_value_put(skb, &values[i], action);
		if (err)
			return err;
	}
	nla_close_nest(skb, nest);
	return 0;
}

// Adds the entry whole or not at all. After -EMSGSIZE the driver can close this part, prepare
// another and append the same entry again.
int devlink_dpipe_entry_ctx_append(struct devlink_dpipe_dump_ctx *dump_ctx, struct devlink_dpipe_entry *entry)
{
	struct sk_buff *skb = dump_ctx->skb;
	struct nlattr *nest = nla_open_plain_nest(skb, DL_A_DPIPE_ENTRY);
	int err = -EMSGSIZE;

	if (!nest)
		return -EMSGSIZE;
	if (nla_put_u64(skb, DL_A_DPIPE_ENTRY_INDEX, entry->index, DL_A_PAD) ||
	    (entry->counter_valid && nla_put_u64(skb, DL_A_DPIPE_ENTRY_COUNTER, entry->counter, DL_A_PAD)))
		goto withdraw;
	err = devlink_dpipe_values_put(skb, DL_A_DPIPE_ENTRY_MATCH_VALUES, entry->match_values,
				       entry->match_values_count, false);
	// With a count of 0 either side is still sent, as an empty nest.
	if (!err)
		err = devlink_dpipe_values_put(skb, DL_A_DPIPE_ENTRY_ACTION_VALUES, entry->action_values,
					       entry->action_values_count, true);
	if (err)
		goto withdraw;
	nla_close_nest(skb, nest);
	return 0;
withdraw:
	nla_drop_nest(skb, nest);
	return err;
}

// Completes the message but does not send it: it stays in the context for the next prepare or for
// the end of devlink_nl_dpipe_entries_get.
int devlink_dpipe_entry_ctx_close(struct devlink_dpipe_dump_ctx *dump_ctx)
{
	nla_close_nest(dump_ctx->skb, dump_ctx->nest);
	genlmsg_end(dump_ctx->skb, dump_ctx->hdr);
	return 0;
}

// Frees the value and mask buffers, which must therefore come from the kernel allocator or be
// null. The arrays and the descriptions they point to are left alone.
static void devlink_dpipe_values_clear(struct devlink_dpipe_value *values, u32 count)
{
	for (u32 i = 0; i < count; i++) {
		kfree(values[i].value);
		kfree(values[i].mask);
		// With the pointers nulled, clearing the same entry again frees nothing twice.
		values[i].value = values[i].mask = nullptr;
	}
}

void devlink_dpipe_entry_clear(struct devlink_dpipe_entry *entry)
{
	devlink_dpipe_values_clear(entry->action_values, entry->action_values_count);
	devlink_dpipe_values_clear(entry->match_values, entry->match_values_count);
}
