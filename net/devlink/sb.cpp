/*
 * Shared buffers: the packet memory a switch's ports share, as pools
 * (ingress ones first, then egress ones) with per-port thresholds,
 * traffic-class bindings and occupancy. The core keeps only what each
 * buffer looks like; sizes, thresholds, bindings and occupancy live in
 * the driver and pass through its slots. Nothing here is announced.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

/* ---- Registration ---- */

static struct devlink_sb *devlink_sb_lookup(struct devlink *devlink, unsigned int sb_index)
{
	struct devlink_sb *sb;

	// The index is the number given at registration, not a place in the list, so gaps between
	// indexes are fine. Null means no such buffer.
	list_for_each_entry(sb, &devlink->sb_list, list)
		if (sb->index == sb_index)
			return sb;
	return nullptr;
}

// The sum of two 16-bit counts can exceed 16 bits, so the result is wider: 40000 and 40000 give
// 80000.
static u32 devlink_sb_pool_count(const struct devlink_sb *sb)
{
	return (u32)sb->ingress_pools_count + sb->egress_pools_count;
}

int devl_sb_register(struct devlink *devlink, unsigned int sb_index, u32 size, u16 ingress_pools_count,
		     u16 egress_pools_count, u16 ingress_tc_count, u16 egress_tc_count)
{
	struct devlink_sb *sb;

	devl_assert_locked(devlink);
	// Requests name a buffer by its index alone, so an index may be registered once per instance.
	if (devlink_sb_lookup(devlink, sb_index))
		return -EEXIST;
	sb = (struct devlink_sb *)kzalloc(sizeof(*sb), GFP_KERNEL);
	if (!sb)
		return -ENOMEM;
	sb->index = sb_index;
	sb->size = size;
	sb->ingress_pools_count = ingress_pools_count;
	sb->egress_pools_count = egress_pools_count;
	sb->ingress_tc_count = ingress_tc_count;
	sb->egress_tc_count = egress_tc_count;
	// List order is the order in which the dumps number their parts, so new buffers go at the end.
	list_add_tail(&sb->list, &devlink->sb_list);
	return 0;
}

// Takes the instance lock around devl_sb_register; a caller that already holds it must call that
// one directly.
int devlink_sb_register(struct devlink *devlink, unsigned int sb_index, u32 size, u16 ingress_pools_count,
			u16 egress_pools_count, u16 ingress_tc_count, u16 egress_tc_count)
{
	devl_lock(devlink);
	int err = devl_sb_register(devlink, sb_index, size, ingress_pools_count, egress_pools_count, ingress_tc_count,
				   egress_tc_count);
	devl_unlock(devlink);
	return err;
}

// Drops the core's description of the buffer without calling the driver. An unknown index raises a
// warning and changes nothing.
void devl_sb_unregister(struct devlink *devlink, unsigned int sb_index)
{
	struct devlink_sb *sb = devlink_sb_lookup(devlink, sb_index);

	devl_assert_locked(devlink);
	if (WARN_ON(!sb))
		return;
	list_del(&sb->list);
	kfree(sb);
}

void devlink_sb_unregister(struct devlink *devlink, unsigned int sb_index)
{
	devl_lock(devlink);
	devl_sb_unregister(devlink, sb_index);
	devl_unlock(devlink);
}

/* ---- What a request names ---- */

/* Whether the request lacks the attribute, which the acknowledgement then names. */
static bool devlink_sb_attr_missing(struct genl_info *info, int type)
{
	if (info->attrs[type])
		return false;
	if (info->extack)
		info->extack->miss_type = (u16)type;
	return true;
}

// Failures come back as error pointers and never as null, so callers test with IS_ERR: -EINVAL
// when the index attribute is absent, -ENODEV when no buffer has that index.
static struct devlink_sb *devlink_sb_from_info(struct devlink *devlink, struct genl_info *info)
{
	struct devlink_sb *sb;

	if (devlink_sb_attr_missing(info, DL_A_SB_INDEX))
		return (struct devlink_sb *)ERR_PTR(-EINVAL);
	sb = devlink_sb_lookup(devlink, nla_get_u32(info->attrs[DL_A_SB_INDEX]));
	return sb ? sb : (struct devlink_sb *)ERR_PTR(-ENODEV);
}

static int devlink_sb_pool_index_get(const struct devlink_sb *sb, struct genl_info *info, u16 *pool_index)
{
	if (devlink_sb_attr_missing(info, DL_A_SB_POOL_INDEX))
		return -EINVAL;
	*pool_index = nla_get_u16(info->attrs[DL_A_SB_POOL_INDEX]);
	// Ingress and egress pools share one index range. With 4 of each, 0 to 7 are accepted and 8 is
	// refused. The output has been written even on refusal, so callers must check the result
	// first.
	return *pool_index < devlink_sb_pool_count(sb) ? 0 : -EINVAL;
}

static int devlink_sb_pool_type_get(struct genl_info *info, enum devlink_sb_pool_type *pool_type)
{
	if (devlink_sb_attr_missing(info, DL_A_SB_POOL_TYPE))
		return -EINVAL;
	u8 type = nla_get_u8(info->attrs[DL_A_SB_POOL_TYPE]);
	// The raw byte is checked against the last enumerator before the cast, so that no value
	// outside the enum reaches a driver.
	if (type > DEVLINK_SB_POOL_EGRESS)
		return -EINVAL;
	*pool_type = (enum devlink_sb_pool_type)type;
	return 0;
}

/* The traffic class is bounded by the count of the pool type's own direction. */
static int devlink_sb_tc_index_get(const struct devlink_sb *sb, struct genl_info *info,
				   enum devlink_sb_pool_type pool_type, u16 *tc_index)
{
	if (devlink_sb_attr_missing(info, DL_A_SB_TC_INDEX))
		return -EINVAL;
	*tc_index = nla_get_u16(info->attrs[DL_A_SB_TC_INDEX]);
	// With 8 ingress and 4 egress classes, class 5 is accepted for ingress and refused for egress.
	// The pool type must therefore be parsed before this is called.
	u16 count = pool_type == DEVLINK_SB_POOL_INGRESS ? sb->ingress_tc_count : sb->egress_tc_count;
	return *tc_index < count ? 0 : -EINVAL;
}

static int devlink_sb_threshold_type_get(struct genl_info *info, enum devlink_sb_threshold_type *type)
{
	if (devlink_sb_attr_missing(info, DL_A_SB_THRESHOLD_TYPE))
		return -EINVAL;
	u8 t = nla_get_u8(info->attrs[DL_A_SB_THRESHOLD_TYPE]);
	// Same bound check before the cast as for the pool type.
	if (t > DEVLINK_SB_THRESHOLD_DYNAMIC)
		return -EINVAL;
	*type = (enum devlink_sb_threshold_type)t;
	return 0;
}

/* ---- Messages ---- */

/* One message part's object: a buffer, and the pool, port or traffic class within it. */
struct devlink_sb_part {
	struct devlink *devlink;
	struct devlink_sb *sb;
	// Read by the port-pool and traffic-class messages; the buffer and pool messages ignore it.
	struct devlink_port *port;
	// An input for the pool and port-pool messages. The traffic-class message ignores it and
	// reports the pool the driver returns.
	u16 pool_index;
	u16 tc_index;
	// Selects the direction of a traffic class. The pool message takes its type from the driver
	// instead.
	enum devlink_sb_pool_type pool_type;
};

// Needs no driver call, since every value was stored at registration.
static int devlink_sb_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
			   struct netlink_ext_ack *)
{
	const struct devlink_sb_part *p = (const struct devlink_sb_part *)obj;
	const struct devlink_sb *sb = p->sb;
	void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);

	if (!hdr)
		return -EMSGSIZE;
	if (devlink_nl_handle_put(msg, p->devlink) || nla_put_u32(msg, DL_A_SB_INDEX, sb->index) ||
	    nla_put_u32(msg, DL_A_SB_SIZE, sb->size) || nla_put_u16(msg, DL_A_SB_INGRESS_POOLS, sb->ingress_pools_count) ||
	    nla_put_u16(msg, DL_A_SB_EGRESS_POOLS, sb->egress_pools_count) ||
	    nla_put_u16(msg, DL_A_SB_INGRESS_TCS, sb->ingress_tc_count) ||
	    nla_put_u16(msg, DL_A_SB_EGRESS_TCS, sb->egress_tc_count)) {
		// Cancelling removes the half-written part, so parts already in the same message stay
		// intact.
		genlmsg_cancel(msg, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return 0;
}

static int devlink_sb_pool_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				struct netlink_ext_ack *)
{
	const struct devlink_sb_part *p = (const struct devlink_sb_part *)obj;
	struct devlink_sb_pool_info pool = {};
	void *hdr;
	// The driver is asked before the header is written, so its error returns with the message
	// untouched. In a dump, -EOPNOTSUPP from here ends the walk of this buffer.
	int err = p->devlink->ops->sb_pool_get(p->devlink, p->sb->index, p->pool_index, &pool);

	if (err)
		return err;
	hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	if (devlink_nl_handle_put(msg, p->devlink) || nla_put_u32(msg, DL_A_SB_INDEX, p->sb->index) ||
	    nla_put_u16(msg, DL_A_SB_POOL_INDEX, p->pool_index) || nla_put_u8(msg, DL_A_SB_POOL_TYPE, (u8)pool.pool_type) ||
	    nla_put_u32(msg, DL_A_SB_POOL_SIZE, pool.size) ||
	    nla_put_u8(msg, DL_A_SB_THRESHOLD_TYPE, (u8)pool.threshold_type) ||
	    nla_put_u32(msg, DL_A_SB_POOL_CELL_SIZE, pool.cell_size)) {
		genlmsg_cancel(msg, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return 0;
}

/* The occupancy pair, when the driver reads it; -EOPNOTSUPP from the driver leaves it out. */
static int devlink_sb_occ_put(struct sk_buff *msg, int err, u32 cur, u32 max)
{
	// Swallowing this code here matters to the dumps: passed on, it would look like a refusal of
	// the whole part and end the buffer's walk.
	if (err == -EOPNOTSUPP)
		return 0;
	if (err)
		return err;
	if (nla_put_u32(msg, DL_A_SB_OCC_CURRENT, cur) || nla_put_u32(msg, DL_A_SB_OCC_MAX, max))
		return -EMSGSIZE;
	return 0;
}

static int devlink_sb_port_pool_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				     struct netlink_ext_ack *)
{
	const struct devlink_sb_part *p = (const struct devlink_sb_part *)obj;
	const struct devlink_ops *ops = p->devlink->ops;
	u32 threshold = 0, cur = 0, max = 0;
	void *hdr;
	// The threshold is required, so a driver error here drops the part, unlike a missing occupancy
	// reading further down.
	int err = ops->sb_port_pool_get(p->port, p->sb->index, p->pool_index, &threshold);

	if (err)
		return err;
	hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	// Set in advance so that a failed attribute and a failed occupancy reading can share the
	// cancel label.
	err = -EMSGSIZE;
	if (devlink_nl_handle_put(msg, p->devlink) || nla_put_u32(msg, DL_A_PORT_INDEX, p->port->index) ||
	    nla_put_u32(msg, DL_A_SB_INDEX, p->sb->index) || nla_put_u16(msg, DL_A_SB_POOL_INDEX, p->pool_index) ||
	    nla_put_u32(msg, DL_A_SB_THRESHOLD, threshold))
		goto cancel;
	// The occupancy slot is optional. Without it the message goes out with the threshold alone.
	if (ops->sb_occ_port_pool_get) {
		err = ops->sb_occ_port_pool_get(p->port, p->sb->index, p->pool_index, &cur, &max);
		// The driver's result goes in along with the values, which are used just when it is 0.
		err = devlink_sb_occ_put(msg, err, cur, max);
		if (err)
			goto cancel;
	}
	genlmsg_end(msg, hdr);
	return 0;
cancel:
	genlmsg_cancel(msg, hdr);
	return err;
}

static int devlink_sb_tc_bind_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				   struct netlink_ext_ack *)
{
	const struct devlink_sb_part *p = (const struct devlink_sb_part *)obj;
	const struct devlink_ops *ops = p->devlink->ops;
	u32 threshold = 0, cur = 0, max = 0;
	u16 pool_index = 0;
	void *hdr;
	// The driver answers with both the bound pool and its threshold for this port, class and
	// direction.
	int err = ops->sb_tc_pool_bind_get(p->port, p->sb->index, p->tc_index, p->pool_type, &pool_index, &threshold);

	if (err)
		return err;
	hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	err = -EMSGSIZE;
	if (devlink_nl_handle_put(msg, p->devlink) || nla_put_u32(msg, DL_A_PORT_INDEX, p->port->index) ||
	    nla_put_u32(msg, DL_A_SB_INDEX, p->sb->index) || nla_put_u16(msg, DL_A_SB_TC_INDEX, p->tc_index) ||
	    nla_put_u8(msg, DL_A_SB_POOL_TYPE, (u8)p->pool_type) || nla_put_u16(msg, DL_A_SB_POOL_INDEX, pool_index) ||
	    nla_put_u32(msg, DL_A_SB_THRESHOLD, threshold))
		goto cancel;
	if (ops->sb_occ_tc_port_bind_get) {
		// Classes are numbered per direction, so the pool type goes along with the class index
		// here too.
		err = ops->sb_occ_tc_port_bind_get(p->port, p->sb->index, p->tc_index, p->pool_type, &cur, &max);
		err = devlink_sb_occ_put(msg, err, cur, max);
		if (err)
			goto cancel;
	}
	genlmsg_end(msg, hdr);
	return 0;
cancel:
	genlmsg_cancel(msg, hdr);
	return err;
}

/* ---- Get requests ---- */

int devlink_nl_sb_get(struct sk_buff *, struct genl_info *info)
{
	// The initialiser is positional, here and in the other users of this struct, so its values
	// must follow the order of the fields.
	struct devlink_sb_part p = { (struct devlink *)info->user[0], nullptr, nullptr, 0, 0, DEVLINK_SB_POOL_INGRESS };

	p.sb = devlink_sb_from_info(p.devlink, info);
	if (IS_ERR(p.sb))
		return (int)PTR_ERR(p.sb);
	return devlink_nl_reply_obj(info, devlink_sb_fill, &p, DL_CMD_SB_NEW, info->extack);
}

/* A pool's request: the buffer and the pool it names, then the driver's slot for the message. */
static int devlink_sb_pool_reply(struct genl_info *info, bool has_slot, devlink_nl_msg_fill_t fill, u8 cmd)
{
	// The port comes from user[1] whichever message is asked for; the pool message does not look
	// at it.
	struct devlink_sb_part p = { (struct devlink *)info->user[0], nullptr, (struct devlink_port *)info->user[1], 0,
				     0, DEVLINK_SB_POOL_INGRESS };
	int err;

	p.sb = devlink_sb_from_info(p.devlink, info);
	if (IS_ERR(p.sb))
		return (int)PTR_ERR(p.sb);
	err = devlink_sb_pool_index_get(p.sb, info, &p.pool_index);
	if (err)
		return err;
	// The slot is tested after the request has been parsed, so a malformed request gets its own
	// error even from a driver without the slot. It must be tested before the reply, as the fill
	// function calls the slot unchecked.
	if (!has_slot)
		return -EOPNOTSUPP;
	return devlink_nl_reply_obj(info, fill, &p, cmd, info->extack);
}

int devlink_nl_sb_pool_get(struct sk_buff *, struct genl_info *info)
{
	const struct devlink_ops *ops = ((struct devlink *)info->user[0])->ops;

	// The slot pointer converts to bool here: a null slot becomes false and leads to -EOPNOTSUPP.
	return devlink_sb_pool_reply(info, ops->sb_pool_get, devlink_sb_pool_fill, DL_CMD_SB_POOL_NEW);
}

int devlink_nl_sb_port_pool_get(struct sk_buff *, struct genl_info *info)
{
	const struct devlink_ops *ops = ((struct devlink *)info->user[0])->ops;

	return devlink_sb_pool_reply(info, ops->sb_port_pool_get, devlink_sb_port_pool_fill, DL_CMD_SB_PORT_POOL_NEW);
}

int devlink_nl_sb_tc_bind_get(struct sk_buff *, struct genl_info *info)
{
	struct devlink_sb_part p = { (struct devlink *)info->user[0], nullptr, (struct devlink_port *)info->user[1], 0,
				     0, DEVLINK_SB_POOL_INGRESS };
	int err;

	p.sb = devlink_sb_from_info(p.devlink, info);
	if (IS_ERR(p.sb))
		return (int)PTR_ERR(p.sb);
	// The type comes first because it decides which class count bounds the index.
	err = devlink_sb_pool_type_get(info, &p.pool_type);
	if (!err)
		err = devlink_sb_tc_index_get(p.sb, info, p.pool_type, &p.tc_index);
	if (err)
		return err;
	if (!p.devlink->ops->sb_tc_pool_bind_get)
		return -EOPNOTSUPP;
	return devlink_nl_reply_obj(info, devlink_sb_tc_bind_fill, &p, DL_CMD_SB_TC_BIND_NEW, info->extack);
}

/* ---- Dumps ---- */

/*
 * One instance's walk: every part has a fixed place in the running
 * position, so that a resumed dump skips exactly what went before, even
 * past a buffer whose driver refused some of its pools.
 */
struct devlink_sb_walk {
	struct sk_buff *msg;
	struct netlink_callback *cb;
	int flags;
	u8 cmd;
	devlink_nl_msg_fill_t fill;
	// Counts parts from the start of the instance, including those skipped or refused, and is
	// compared with the position saved in the dump state.
	int idx;
	/* The driver refused a part of this buffer: its other parts only keep their places. */
	bool sb_ended;
};

/* The part at the walk's position, unless a resumed dump already sent it or its buffer ended. */
static int devlink_sb_walk_part(struct devlink_sb_walk *w, struct devlink_sb_part *p)
{
	struct devlink_nl_dump_state *state = devlink_dump_state(w->cb);
	const struct genl_info *info = genl_dump_request(w->cb);
	int err = 0;

	// Take buffers of 3 and 2 pools, at positions 0 to 2 and 3 to 4. If position 3 does not fit, 3
	// is saved; the next call counts from 0 again, passes over 0 to 2 without asking the driver
	// and resumes at 3.
	if (!w->sb_ended && w->idx >= state->idx) {
		err = w->fill(w->msg, p, w->cmd, info->portid, info->seq, w->flags, nullptr);
		if (err == -EOPNOTSUPP) {
			// A refusal is not an error for the dump. If position 1 is refused, position 2 is
			// passed over as well, and the next buffer still starts at 3.
			w->sb_ended = true;
			err = 0;
		} else if (err) {
			// Saves the part that failed, not the one after it, so a resumed dump tries it again.
			state->idx = w->idx;
		}
	}
	// Moves on in every case, sent or not; otherwise later parts would shift between one call and
	// the next.
	w->idx++;
	return err;
}

/* Every value of *field below count, each one part. */
static int devlink_sb_walk_range(struct devlink_sb_walk *w, struct devlink_sb_part *p, u16 *field, u32 count)
{
	// The field points into the part itself, so each turn changes what the fill function will
	// read. A count of 0 sends nothing and takes up no position.
	for (u32 i = 0; i < count; i++) {
		*field = (u16)i;
		int err = devlink_sb_walk_part(w, p);
		if (err)
			return err;
	}
	return 0;
}

static int devlink_nl_sb_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
				  int flags)
{
	struct devlink_sb_walk w = { msg, cb, flags, DL_CMD_SB_NEW, devlink_sb_fill, 0, false };
	struct devlink_sb_part p = { devlink, nullptr, nullptr, 0, 0, DEVLINK_SB_POOL_INGRESS };

	// The loop cursor is the part's own buffer field, so each turn already describes the next
	// buffer. One buffer is one position here.
	list_for_each_entry(p.sb, &devlink->sb_list, list) {
		int err = devlink_sb_walk_part(&w, &p);
		if (err)
			return err;
	}
	return 0;
}

int devlink_nl_sb_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_sb_dump_one);
}

// Tells the shared walk which parts lie under each buffer; the choice must match the fill function
// held in the walk.
enum devlink_sb_walk_kind { DEVLINK_SB_WALK_POOLS, DEVLINK_SB_WALK_PORT_POOLS, DEVLINK_SB_WALK_PORT_CLASSES };

/* Every buffer's pools, or per port (in index order) its pools or its ingress then egress classes. */
static int devlink_sb_walk_buffers(struct devlink_sb_walk *w, struct devlink *devlink, enum devlink_sb_walk_kind kind)
{
	struct devlink_sb_part p = { devlink, nullptr, nullptr, 0, 0, DEVLINK_SB_POOL_INGRESS };
	unsigned long index;
	void *port;
	int err;

	list_for_each_entry(p.sb, &devlink->sb_list, list) {
		// A refusal counts for one buffer, so the next one starts afresh. For port walks it covers
		// the remaining ports of the buffer too, as the flag is not reset between ports.
		w->sb_ended = false;
		// Pools belong to the buffer and not to a port, so this kind skips the port loop.
		if (kind == DEVLINK_SB_WALK_POOLS) {
			err = devlink_sb_walk_range(w, &p, &p.pool_index, devlink_sb_pool_count(p.sb));
			if (err)
				return err;
			continue;
		}
		// With 2 ports and 4 pools, a buffer takes 8 positions: port by port, and pool by pool
		// within each.
		xa_for_each(&devlink->ports, index, port) {
			p.port = (struct devlink_port *)port;
			if (kind == DEVLINK_SB_WALK_PORT_POOLS) {
				err = devlink_sb_walk_range(w, &p, &p.pool_index, devlink_sb_pool_count(p.sb));
			} else {
				// Set again for each port, because the previous port left the type at egress.
				p.pool_type = DEVLINK_SB_POOL_INGRESS;
				err = devlink_sb_walk_range(w, &p, &p.tc_index, p.sb->ingress_tc_count);
				p.pool_type = DEVLINK_SB_POOL_EGRESS;
				// An ingress error must stop here: going on would advance the position and could
				// overwrite the error.
				if (!err)
					err = devlink_sb_walk_range(w, &p, &p.tc_index, p.sb->egress_tc_count);
			}
			if (err)
				return err;
		}
	}
	return 0;
}

static int devlink_nl_sb_pool_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
				       int flags)
{
	struct devlink_sb_walk w = { msg, cb, flags, DL_CMD_SB_POOL_NEW, devlink_sb_pool_fill, 0, false };

	// An instance whose driver lacks the slot adds nothing and returns 0, so the dump goes on to
	// other instances, where a single get would fail. The test is also needed because the fill
	// function calls the slot unchecked.
	return devlink->ops->sb_pool_get ? devlink_sb_walk_buffers(&w, devlink, DEVLINK_SB_WALK_POOLS) : 0;
}

int devlink_nl_sb_pool_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_sb_pool_dump_one);
}

static int devlink_nl_sb_port_pool_dump_one(struct sk_buff *msg, struct devlink *devlink,
					    struct netlink_callback *cb, int flags)
{
	struct devlink_sb_walk w = { msg, cb, flags, DL_CMD_SB_PORT_POOL_NEW, devlink_sb_port_pool_fill, 0, false };

	// Same rule as for pools: no slot means no parts, not an error.
	return devlink->ops->sb_port_pool_get ? devlink_sb_walk_buffers(&w, devlink, DEVLINK_SB_WALK_PORT_POOLS) : 0;
}

int devlink_nl_sb_port_pool_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_sb_port_pool_dump_one);
}

static int devlink_nl_sb_tc_bind_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
					  int flags)
{
	// The command and the fill function belong together, as the command is written into each
	// part's header.
	struct devlink_sb_walk w = { msg, cb, flags, DL_CMD_SB_TC_BIND_NEW, devlink_sb_tc_bind_fill, 0, false };

	return devlink->ops->sb_tc_pool_bind_get ? devlink_sb_walk_buffers(&w, devlink, DEVLINK_SB_WALK_PORT_CLASSES)
						 : 0;
}

int devlink_nl_sb_tc_bind_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_sb_tc_bind_dump_one);
}

/* ---- Set requests ---- */

int devlink_nl_sb_pool_set(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_sb *sb = devlink_sb_from_info(devlink, info);
	enum devlink_sb_threshold_type threshold_type;
	u16 pool_index;
	int err;

	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	err = devlink_sb_pool_index_get(sb, info, &pool_index);
	// Runs only when the pool index was good, so the first problem found is the one reported.
	if (!err)
		err = devlink_sb_threshold_type_get(info, &threshold_type);
	if (err)
		return err;
	if (devlink_sb_attr_missing(info, DL_A_SB_POOL_SIZE))
		return -EINVAL;
	// Parsing comes first, so a bad request is refused as such even where the driver cannot set
	// pools.
	if (!devlink->ops->sb_pool_set)
		return -EOPNOTSUPP;
	// The core checks the index and the threshold type but passes the size on unchecked. Whatever
	// the driver returns becomes the result, and it can explain a refusal through extack.
	return devlink->ops->sb_pool_set(devlink, sb->index, pool_index, nla_get_u32(info->attrs[DL_A_SB_POOL_SIZE]),
					 threshold_type, info->extack);
}

int devlink_nl_sb_port_pool_set(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_port *port = (struct devlink_port *)info->user[1];
	struct devlink_sb *sb = devlink_sb_from_info(devlink, info);
	u16 pool_index;
	int err;

	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	err = devlink_sb_pool_index_get(sb, info, &pool_index);
	if (err)
		return err;
	// The threshold only has to be present; judging its value is left to the driver.
	if (devlink_sb_attr_missing(info, DL_A_SB_THRESHOLD))
		return -EINVAL;
	if (!devlink->ops->sb_port_pool_set)
		return -EOPNOTSUPP;
	return devlink->ops->sb_port_pool_set(port, sb->index, pool_index, nla_get_u32(info->attrs[DL_A_SB_THRESHOLD]),
					      info->extack);
}

int devlink_nl_sb_tc_bind_set(struct sk_buff *, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_port *port = (struct devlink_port *)info->user[1];
	struct devlink_sb *sb = devlink_sb_from_info(devlink, info);
	enum devlink_sb_pool_type pool_type;
	u16 tc_index, pool_index;
	int err;

	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	// The chain keeps the order type, class, pool: the class bound depends on the type, and each
	// step runs only if the one before succeeded.
	err = devlink_sb_pool_type_get(info, &pool_type);
	if (!err)
		err = devlink_sb_tc_index_get(sb, info, pool_type, &tc_index);
	if (!err)
		err = devlink_sb_pool_index_get(sb, info, &pool_index);
	if (err)
		return err;
	if (devlink_sb_attr_missing(info, DL_A_SB_THRESHOLD))
		return -EINVAL;
	if (!devlink->ops->sb_tc_pool_bind_set)
		return -EOPNOTSUPP;
	// The class and pool indexes are within the buffer's counts by now, and the driver's result is
	// returned as it is.
	return devlink->ops->sb_tc_pool_bind_set(port, sb->index, tc_index, pool_type, pool_index,
						 nla_get_u32(info->attrs[DL_A_SB_THRESHOLD]), info->extack);
}

/* An occupancy command: the buffer it names, then the driver's slot. */
static int devlink_sb_occ_call(struct genl_info *info, int (*slot)(struct devlink *devlink, unsigned int sb_index))
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	// Looked up before the slot is tested, so an unknown buffer gives -ENODEV even when the driver
	// lacks the command.
	struct devlink_sb *sb = devlink_sb_from_info(devlink, info);

	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	if (!slot)
		return -EOPNOTSUPP;
	return slot(devlink, sb->index);
}

int devlink_nl_sb_occ_snapshot(struct sk_buff *, struct genl_info *info)
{
	// The slot is read from the ops table here and may be null; the shared helper turns that into
	// -EOPNOTSUPP.
	return devlink_sb_occ_call(info, ((struct devlink *)info->user[0])->ops->sb_occ_snapshot);
}

int devlink_nl_sb_occ_max_clear(struct sk_buff *, struct genl_info *info)
{
	return devlink_sb_occ_call(info, ((struct devlink *)info->user[0])->ops->sb_occ_max_clear);
}
