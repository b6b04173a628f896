/*
 * Devlink regions: named address spaces of a device (a switch's register
 * file, a firmware memory) on an instance or on one of its ports. Their
 * contents are captured into snapshots, by the driver or at a user's
 * request, kept until deleted and read back in chunks; a region its
 * driver can read live is also read directly. Every snapshot carries an
 * id from the instance's one id space, so the snapshots of several
 * regions taken for one event can share it; each id's entry counts its
 * users, and the id is free again when the last one goes.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/minmax.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/sock.h>

/* Bytes moved per chunk, through one bounce buffer per round. */
#define DEVLINK_REGION_READ_CHUNK_SIZE 256

/* ---- Snapshot ids ---- */

/* One more user of an id that exists. */
static int devlink_snapshot_id_increment(struct devlink *devlink, u32 id)
{
	void *entry;
	int err;

	xa_lock(&devlink->snapshot_ids);
	entry = xa_load(&devlink->snapshot_ids, id);
	if (WARN_ON(!entry) || WARN_ON(!xa_is_value(entry))) {
		err = -EINVAL;
	} else {
		// Under the spin lock: no sleeping allocation.
		err = xa_err(__xa_store(&devlink->snapshot_ids, id, xa_mk_value(xa_to_value(entry) + 1), GFP_ATOMIC));
	}
	xa_unlock(&devlink->snapshot_ids);
	return err;
}

/* One user less; the last one (a count of 1 or less) frees the id. */
static void devlink_snapshot_id_decrement(struct devlink *devlink, u32 id)
{
	void *entry;

	xa_lock(&devlink->snapshot_ids);
	entry = xa_load(&devlink->snapshot_ids, id);
	if (!WARN_ON(!entry) && !WARN_ON(!xa_is_value(entry))) {
		unsigned long count = xa_to_value(entry);

		if (count > 1)
			__xa_store(&devlink->snapshot_ids, id, xa_mk_value(count - 1), GFP_ATOMIC);
		else
			__xa_erase(&devlink->snapshot_ids, id);
	}
	xa_unlock(&devlink->snapshot_ids);
}

/* An id a user chose, entered without users: -EEXIST when the instance uses it already. */
static int devlink_snapshot_id_insert(struct devlink *devlink, u32 id)
{
	int err;

	xa_lock(&devlink->snapshot_ids);
	if (xa_load(&devlink->snapshot_ids, id))
		err = -EEXIST;
	else
		err = xa_err(__xa_store(&devlink->snapshot_ids, id, xa_mk_value(0), GFP_ATOMIC));
	xa_unlock(&devlink->snapshot_ids);
	return err;
}

int devlink_region_snapshot_id_get(struct devlink *devlink, u32 *id)
{
	return xa_alloc(&devlink->snapshot_ids, id, xa_mk_value(1), xa_limit_32b, GFP_KERNEL);
}

void devlink_region_snapshot_id_put(struct devlink *devlink, u32 id)
{
	devlink_snapshot_id_decrement(devlink, id);
}

/* ---- Messages ---- */

/* What a region notification is about: the region, and the snapshot when it concerns one. */
struct devlink_region_event {
	struct devlink_region *region;
	struct devlink_snapshot *snapshot;
};

/* What every region message begins with: the handle, the port for a port region, the name. */
static int devlink_region_head_put(struct sk_buff *msg, struct devlink_region *region)
{
	if (devlink_nl_handle_put(msg, region->devlink))
		return -EMSGSIZE;
	if (region->port && nla_put_u32(msg, DL_A_PORT_INDEX, region->port->index))
		return -EMSGSIZE;
	return nla_put_string(msg, DL_A_REGION_NAME, region->ops->name);
}

static int devlink_region_snapshots_put(struct sk_buff *msg, struct devlink_region *region)
{
	struct nlattr *list = nla_open_nest(msg, DL_A_REGION_SNAPSHOTS);
	struct devlink_snapshot *snapshot;

	if (!list)
		return -EMSGSIZE;
	list_for_each_entry(snapshot, &region->snapshot_list, list) {
		struct nlattr *one = nla_open_nest(msg, DL_A_REGION_SNAPSHOT);

		if (!one || nla_put_u32(msg, DL_A_REGION_SNAPSHOT_ID, snapshot->id)) {
			nla_drop_nest(msg, list);
			return -EMSGSIZE;
		}
		nla_close_nest(msg, one);
	}
	nla_close_nest(msg, list);
	return 0;
}

/* The get reply and dump entry. */
static int devlink_nl_region_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
				  struct netlink_ext_ack *extack)
{
	struct devlink_region *region = (struct devlink_region *)obj;
	void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);

	(void)extack;
	if (!hdr)
		return -EMSGSIZE;
	if (devlink_region_head_put(msg, region) || nla_put_u64(msg, DL_A_REGION_SIZE, region->size, DL_A_PAD) ||
	    nla_put_u32(msg, DL_A_REGION_MAX_SNAPSHOTS, region->max_snapshots) ||
	    devlink_region_snapshots_put(msg, region)) {
		genlmsg_cancel(msg, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return 0;
}

/* A notification (44, 45) or the answer to a capture: the snapshot's id, or else the region's size. */
static int devlink_nl_region_event_fill(struct sk_buff *msg, void *obj, u8 cmd, u32 portid, u32 seq, int flags,
					struct netlink_ext_ack *extack)
{
	struct devlink_region_event *ev = (struct devlink_region_event *)obj;
	void *hdr = genlmsg_put(msg, portid, seq, &devlink_family, flags, cmd);

	(void)extack;
	if (!hdr)
		return -EMSGSIZE;
	if (devlink_region_head_put(msg, ev->region) ||
	    (ev->snapshot ? nla_put_u32(msg, DL_A_REGION_SNAPSHOT_ID, ev->snapshot->id)
			  : nla_put_u64(msg, DL_A_REGION_SIZE, ev->region->size, DL_A_PAD))) {
		genlmsg_cancel(msg, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return 0;
}

static void devlink_region_notify(struct devlink_region *region, struct devlink_snapshot *snapshot, u8 cmd)
{
	struct devlink_region_event ev = { region, snapshot };

	WARN_ON(cmd != DL_CMD_REGION_NEW && cmd != DL_CMD_REGION_DEL);
	devlink_nl_notify_obj(region->devlink, devlink_nl_region_event_fill, &ev, cmd);
}

void devlink_regions_announce_all(struct devlink *devlink, bool added)
{
	struct devlink_region *region;

	if (added) {
		list_for_each_entry(region, &devlink->region_list, list)
			devlink_region_notify(region, nullptr, DL_CMD_REGION_NEW);
	} else {
		list_for_each_entry_reverse(region, &devlink->region_list, list)
			devlink_region_notify(region, nullptr, DL_CMD_REGION_DEL);
	}
}

/* ---- Snapshots ---- */

static struct devlink_snapshot *devlink_region_snapshot_get_by_id(struct devlink_region *region, u32 id)
{
	struct devlink_snapshot *snapshot;

	list_for_each_entry(snapshot, &region->snapshot_list, list)
		if (snapshot->id == id)
			return snapshot;
	return nullptr;
}

/* The snapshot lock is held. */
static int devlink_region_snapshot_add(struct devlink_region *region, u8 *data, u32 id)
{
	struct devlink_snapshot *snapshot;
	int err;

	if (region->cur_snapshots == region->max_snapshots)
		return -ENOSPC;
	if (devlink_region_snapshot_get_by_id(region, id))
		return -EEXIST;
	snapshot = (struct devlink_snapshot *)kzalloc(sizeof(*snapshot), GFP_KERNEL);
	if (!snapshot)
		return -ENOMEM;
	err = devlink_snapshot_id_increment(region->devlink, id);
	if (err) {
		kfree(snapshot);
		return err;
	}
	snapshot->id = id;
	snapshot->region = region;
	snapshot->data = data;
	list_add_tail(&snapshot->list, &region->snapshot_list);
	region->cur_snapshots++;
	devlink_region_notify(region, snapshot, DL_CMD_REGION_NEW);
	return 0;
}

/* The snapshot lock is held. */
static void devlink_region_snapshot_del(struct devlink_region *region, struct devlink_snapshot *snapshot)
{
	struct devlink *devlink = region->devlink;

	devlink_region_notify(region, snapshot, DL_CMD_REGION_DEL);
	region->cur_snapshots--;
	list_del(&snapshot->list);
	region->ops->destructor(snapshot->data);
	devlink_snapshot_id_decrement(devlink, snapshot->id);
	kfree(snapshot);
}

int devlink_region_snapshot_create(struct devlink_region *region, u8 *data, u32 snapshot_id)
{
	int err;

	mutex_lock(&region->snapshot_lock);
	err = devlink_region_snapshot_add(region, data, snapshot_id);
	mutex_unlock(&region->snapshot_lock);
	return err;
}

/* ---- Regions ---- */

static struct devlink_region *devlink_region_find(struct list_head *head, const char *name)
{
	struct devlink_region *region;

	list_for_each_entry(region, head, list)
		if (!strcmp(region->ops->name, name))
			return region;
	return nullptr;
}

static struct devlink_region *devlink_region_new(struct devlink *devlink, struct devlink_port *port,
						 const void *ops, u32 max_snapshots, u64 size)
{
	struct devlink_region *region = (struct devlink_region *)kzalloc(sizeof(*region), GFP_KERNEL);

	if (!region)
		return (struct devlink_region *)ERR_PTR(-ENOMEM);
	region->devlink = devlink;
	region->port = port;
	region->ops = (const struct devlink_region_ops *)ops;
	region->max_snapshots = max_snapshots;
	region->size = size;
	INIT_LIST_HEAD(&region->snapshot_list);
	__mutex_init(&region->snapshot_lock, "&region->snapshot_lock", nullptr);
	list_add_tail(&region->list, port ? &port->region_list : &devlink->region_list);
	devlink_region_notify(region, nullptr, DL_CMD_REGION_NEW);
	return region;
}

struct devlink_region *devl_region_create(struct devlink *devlink, const struct devlink_region_ops *ops,
					  u32 region_max_snapshots, u64 region_size)
{
	devl_assert_locked(devlink);
	if (WARN_ON(!ops) || WARN_ON(!ops->destructor))
		return (struct devlink_region *)ERR_PTR(-EINVAL);
	if (devlink_region_find(&devlink->region_list, ops->name))
		return (struct devlink_region *)ERR_PTR(-EEXIST);
	return devlink_region_new(devlink, nullptr, ops, region_max_snapshots, region_size);
}

struct devlink_region *devlink_region_create(struct devlink *devlink, const struct devlink_region_ops *ops,
					     u32 region_max_snapshots, u64 region_size)
{
	struct devlink_region *region;

	devl_lock(devlink);
	region = devl_region_create(devlink, ops, region_max_snapshots, region_size);
	devl_unlock(devlink);
	return region;
}

struct devlink_region *devlink_port_region_create(struct devlink_port *port, const struct devlink_port_region_ops *ops,
						  u32 region_max_snapshots, u64 region_size)
{
	struct devlink *devlink = port->devlink;
	struct devlink_region *region;

	/* An uninitialised port has neither instance nor region list to go on with. */
	if (WARN_ON_ONCE(!port->initialized))
		return (struct devlink_region *)ERR_PTR(-EINVAL);
	if (WARN_ON(!ops) || WARN_ON(!ops->destructor))
		return (struct devlink_region *)ERR_PTR(-EINVAL);
	devl_lock(devlink);
	if (devlink_region_find(&port->region_list, ops->name))
		region = (struct devlink_region *)ERR_PTR(-EEXIST);
	else
		region = devlink_region_new(devlink, port, ops, region_max_snapshots, region_size);
	devl_unlock(devlink);
	return region;
}

void devl_region_destroy(struct devlink_region *region)
{
	struct devlink_snapshot *snapshot, *next;

	devl_assert_locked(region->devlink);
	mutex_lock(&region->snapshot_lock);
	list_for_each_entry_safe(snapshot, next, &region->snapshot_list, list)
		devlink_region_snapshot_del(region, snapshot);
	mutex_unlock(&region->snapshot_lock);
	list_del(&region->list);
	devlink_region_notify(region, nullptr, DL_CMD_REGION_DEL);
	kfree(region);
}

void devlink_region_destroy(struct devlink_region *region)
{
	struct devlink *devlink = region->devlink;

	devl_lock(devlink);
	devl_region_destroy(region);
	devl_unlock(devlink);
}

/* ---- Requests ---- */

/* The region the request names (its port's when attribute 3 is given); -ENODEV for a missing port, null when none. */
static struct devlink_region *devlink_region_from_attrs(struct devlink *devlink, struct nlattr **attrs)
{
	const char *name = (const char *)nla_data(attrs[DL_A_REGION_NAME]);
	struct devlink_port *port;

	if (!attrs[DL_A_PORT_INDEX])
		return devlink_region_find(&devlink->region_list, name);
	port = devlink_port_lookup(devlink, nla_get_u32(attrs[DL_A_PORT_INDEX]));
	if (!port)
		return (struct devlink_region *)ERR_PTR(-ENODEV);
	return devlink_region_find(&port->region_list, name);
}

static bool devlink_region_name_missing(struct nlattr **attrs, struct netlink_ext_ack *extack)
{
	if (attrs[DL_A_REGION_NAME])
		return false;
	if (extack)
		extack->miss_type = DL_A_REGION_NAME;
	return true;
}

int devlink_nl_region_get(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_region *region;

	(void)skb;
	if (devlink_region_name_missing(info->attrs, info->extack))
		return -EINVAL;
	region = devlink_region_from_attrs(devlink, info->attrs);
	if (IS_ERR(region))
		return (int)PTR_ERR(region);
	if (!region)
		return -EINVAL;
	return devlink_nl_reply_obj(info, devlink_nl_region_fill, region, DL_CMD_REGION_GET, info->extack);
}

/* The instance's regions, then each port's in index order, counted by one index. */
static int devlink_nl_region_dump_one(struct sk_buff *msg, struct devlink *devlink, struct netlink_callback *cb,
				      int flags)
{
	return devlink_nl_lists_dump_one(msg, cb, devlink, offsetof(struct devlink, region_list),
					 offsetof(struct devlink_port, region_list), offsetof(struct devlink_region, list),
					 devlink_nl_region_fill, DL_CMD_REGION_GET, flags);
}

int devlink_nl_region_dump(struct sk_buff *msg, struct netlink_callback *cb)
{
	return devlink_nl_dump_walk(msg, cb, devlink_nl_region_dump_one);
}

/* The snapshot callback of an instance or a port region. */
static int devlink_region_take(struct devlink_region *region, struct netlink_ext_ack *extack, u8 **data)
{
	if (region->port)
		return region->port_ops->snapshot(region->port, region->port_ops, extack, data);
	return region->ops->snapshot(region->devlink, region->ops, extack, data);
}

/* Under the snapshot lock: the capture, and its answer when the core chose the id. */
static int devlink_region_capture(struct devlink_region *region, struct genl_info *info)
{
	struct devlink *devlink = region->devlink;
	struct netlink_ext_ack *extack = info->extack;
	struct nlattr *id_attr = info->attrs[DL_A_REGION_SNAPSHOT_ID];
	struct devlink_region_event ev = { region, nullptr };
	u8 *data;
	u32 id;
	int err;

	if (region->cur_snapshots == region->max_snapshots) {
		nl_set_err_msg(extack, "The region has reached the maximum number of stored snapshots");
		return -ENOSPC;
	}
	if (id_attr) {
		id = nla_get_u32(id_attr);
		if (devlink_region_snapshot_get_by_id(region, id)) {
			nl_set_err_msg_attr(extack, id_attr, nullptr, "The requested snapshot id is already in use");
			return -EEXIST;
		}
		err = devlink_snapshot_id_insert(devlink, id);
		if (err)
			return err;
	} else {
		err = devlink_region_snapshot_id_get(devlink, &id);
		if (err) {
			nl_set_err_msg(extack, "Failed to allocate a new snapshot id");
			return err;
		}
	}
	err = devlink_region_take(region, extack, &data);
	if (err)
		goto put_id;
	err = devlink_region_snapshot_add(region, data, id);
	if (err) {
		region->ops->destructor(data);
		goto put_id;
	}
	if (id_attr)
		return 0;
	ev.snapshot = devlink_region_snapshot_get_by_id(region, id);
	if (WARN_ON(!ev.snapshot)) {
		err = -EINVAL;
		goto put_id;
	}
	err = devlink_nl_reply_obj(info, devlink_nl_region_event_fill, &ev, DL_CMD_REGION_NEW, extack);
	if (err)
		devlink_region_snapshot_del(region, ev.snapshot);
	// The allocation's own reference goes too: the id lives as long as its snapshots.
put_id:
	devlink_snapshot_id_decrement(devlink, id);
	return err;
}

int devlink_nl_region_new(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_region *region;
	int err;

	(void)skb;
	if (devlink_region_name_missing(info->attrs, info->extack)) {
		nl_set_err_msg(info->extack, "No region name provided");
		return -EINVAL;
	}
	region = devlink_region_from_attrs(devlink, info->attrs);
	if (IS_ERR(region))
		return (int)PTR_ERR(region);
	if (!region) {
		nl_set_err_msg(info->extack, "The requested region does not exist");
		return -EINVAL;
	}
	if (region->port ? !region->port_ops->snapshot : !region->ops->snapshot) {
		nl_set_err_msg(info->extack, "The requested region does not support taking an immediate snapshot");
		return -EOPNOTSUPP;
	}
	mutex_lock(&region->snapshot_lock);
	err = devlink_region_capture(region, info);
	mutex_unlock(&region->snapshot_lock);
	return err;
}

int devlink_nl_region_del(struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];
	struct devlink_snapshot *snapshot;
	struct devlink_region *region;

	(void)skb;
	if (devlink_region_name_missing(info->attrs, info->extack))
		return -EINVAL;
	if (!info->attrs[DL_A_REGION_SNAPSHOT_ID]) {
		if (info->extack)
			info->extack->miss_type = DL_A_REGION_SNAPSHOT_ID;
		return -EINVAL;
	}
	region = devlink_region_from_attrs(devlink, info->attrs);
	if (IS_ERR(region))
		return (int)PTR_ERR(region);
	if (!region)
		return -EINVAL;
	mutex_lock(&region->snapshot_lock);
	snapshot = devlink_region_snapshot_get_by_id(region, nla_get_u32(info->attrs[DL_A_REGION_SNAPSHOT_ID]));
	if (snapshot)
		devlink_region_snapshot_del(region, snapshot);
	mutex_unlock(&region->snapshot_lock);
	return snapshot ? 0 : -EINVAL;
}

/* ---- Reading ---- */

/* Where a read stands between rounds, after the walk's state. */
struct devlink_region_read_state {
	struct devlink_nl_dump_state walk;
	u64 start_offset;
};
static_assert(sizeof(struct devlink_region_read_state) <= sizeof(((struct netlink_callback *)nullptr)->ctx));

/* Where the bytes come from: a snapshot's buffer, or the driver's live read. */
struct devlink_region_source {
	struct devlink_region *region;
	const u8 *data;
	struct netlink_ext_ack *extack;
};

static int devlink_region_source_read(const struct devlink_region_source *src, u64 offset, u32 size, u8 *buf)
{
	struct devlink_region *region = src->region;

	if (src->data) {
		memcpy(buf, src->data + offset, size);
		return 0;
	}
	if (region->port)
		return region->port_ops->read(region->port, region->port_ops, src->extack, offset, size, buf);
	return region->ops->read(region->devlink, region->ops, src->extack, offset, size, buf);
}

static int devlink_region_chunk_put(struct sk_buff *msg, const u8 *buf, u32 size, u64 addr)
{
	struct nlattr *chunk = nla_open_nest(msg, DL_A_REGION_CHUNK);

	if (!chunk)
		return -EMSGSIZE;
	if (nla_put(msg, DL_A_REGION_CHUNK_DATA, (int)size, buf) ||
	    nla_put_u64(msg, DL_A_REGION_CHUNK_ADDR, addr, DL_A_PAD)) {
		nla_drop_nest(msg, chunk);
		return -EMSGSIZE;
	}
	nla_close_nest(msg, chunk);
	return 0;
}

/* Appends chunks from *offset towards end; *offset moves past each one written. */
static int devlink_region_chunks_fill(struct sk_buff *msg, const struct devlink_region_source *src, u64 *offset,
				      u64 end)
{
	u8 *buf = (u8 *)kmalloc(DEVLINK_REGION_READ_CHUNK_SIZE, GFP_KERNEL);
	int err = 0;

	if (!buf)
		return -ENOMEM;
	while (*offset < end) {
		u32 size = (u32)min_t(u64, DEVLINK_REGION_READ_CHUNK_SIZE, end - *offset);

		err = devlink_region_source_read(src, *offset, size, buf);
		if (err)
			break;
		err = devlink_region_chunk_put(msg, buf, size, *offset);
		if (err)
			break;
		*offset += size;
	}
	kfree(buf);
	return err;
}

/* Picks the source the request asks for: 0 or the refusal. */
static int devlink_region_source_pick(struct devlink_region *region, struct nlattr **attrs,
				      struct netlink_ext_ack *extack, struct devlink_region_source *src)
{
	struct nlattr *id_attr = attrs[DL_A_REGION_SNAPSHOT_ID];
	struct devlink_snapshot *snapshot;

	src->region = region;
	src->extack = extack;
	src->data = nullptr;
	if (attrs[DL_A_REGION_DIRECT]) {
		if (id_attr) {
			nl_set_err_msg_attr(extack, id_attr, nullptr, "Direct region read does not use snapshot");
			return -EINVAL;
		}
		if (region->port ? !region->port_ops->read : !region->ops->read) {
			nl_set_err_msg(extack, "Requested region does not support direct read");
			return -EOPNOTSUPP;
		}
		return 0;
	}
	if (!id_attr) {
		nl_set_err_msg(extack, "No snapshot id provided");
		return -EINVAL;
	}
	snapshot = devlink_region_snapshot_get_by_id(region, nla_get_u32(id_attr));
	if (!snapshot) {
		nl_set_err_msg_attr(extack, id_attr, nullptr, "Requested snapshot does not exist");
		return -EINVAL;
	}
	src->data = snapshot->data;
	return 0;
}

/* One round of a read with the instance locked: the message length, 0 at the end, or an error. */
static int devlink_region_read_round(struct sk_buff *skb, struct netlink_callback *cb, struct devlink *devlink)
{
	struct devlink_region_read_state *state = (struct devlink_region_read_state *)cb->ctx;
	const struct genl_info *info = genl_dump_request(cb);
	struct netlink_ext_ack *extack = cb->extack;
	struct nlattr **attrs = info->attrs;
	struct devlink_region_source src;
	struct devlink_region *region;
	struct nlattr *chunks;
	u64 start, end, offset;
	void *hdr;
	int err;

	if (!attrs[DL_A_REGION_NAME]) {
		nl_set_err_msg(extack, "No region name provided");
		return -EINVAL;
	}
	region = devlink_region_from_attrs(devlink, attrs);
	if (IS_ERR(region))
		return (int)PTR_ERR(region);
	if (!region) {
		nl_set_err_msg_attr(extack, attrs[DL_A_REGION_NAME], nullptr, "Requested region does not exist");
		return -EINVAL;
	}
	err = devlink_region_source_pick(region, attrs, extack, &src);
	if (err)
		return err;

	start = state->start_offset;
	end = U64_MAX;
	if (attrs[DL_A_REGION_CHUNK_ADDR] && attrs[DL_A_REGION_CHUNK_LEN]) {
		u64 addr = devlink_nla_u64(attrs[DL_A_REGION_CHUNK_ADDR]);
		u64 len = devlink_nla_u64(attrs[DL_A_REGION_CHUNK_LEN]);

		if (!start)
			start = addr;
		// A range past 2^64 - 1 ends there.
		end = addr + len < addr ? U64_MAX : addr + len;
	}
	end = min_t(u64, end, region->size);
	if (start == end)
		return 0;

	hdr = genlmsg_put(skb, info->portid, info->seq, &devlink_family, NLM_F_WANT_ACK | NLM_F_MULTI_MSG,
			  DL_CMD_REGION_READ);
	if (!hdr)
		return -EMSGSIZE;
	// The name as the request gave it: the lookup matched it exactly.
	if (devlink_region_head_put(skb, region)) {
		err = -EMSGSIZE;
		goto cancel;
	}
	chunks = nla_open_nest(skb, DL_A_REGION_CHUNKS);
	if (!chunks) {
		err = -EMSGSIZE;
		goto cancel;
	}
	offset = start;
	err = devlink_region_chunks_fill(skb, &src, &offset, end);
	if (err && err != -EMSGSIZE)
		goto cancel;
	// No chunk in this round (or a start beyond the end) is an error; a full one goes on next round.
	if (offset == start) {
		err = -EINVAL;
		goto cancel;
	}
	state->start_offset = offset;
	nla_close_nest(skb, chunks);
	genlmsg_end(skb, hdr);
	return (int)skb->len;

cancel:
	genlmsg_cancel(skb, hdr);
	return err;
}

int devlink_nl_region_read(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct genl_info *info = genl_dump_request(cb);
	struct devlink *devlink = devlink_lookup_locked(info->net, info->attrs);
	int err;

	if (IS_ERR(devlink))
		return (int)PTR_ERR(devlink);
	err = devlink_region_read_round(skb, cb, devlink);
	devl_unlock(devlink);
	devlink_put(devlink);
	return err;
}
