// Notification marks: one group's watch on one inode, mount or super block.
// The marks of an object hang on its connector in delivery order; the
// object carries the union of their masks so that dispatch can reject
// events with one test. Marks and connectors are freed only after a grace
// period of fsnotify_mark_srcu, since dispatch walks the lists unlocked.
#include <zelvo/fsnotify.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>
#include <zelvo/wait_bit.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/bug.h>
#include <zelvo/rculist.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include "../mount.h"
#include "fsnotify.h"

// Attaches marks to objects, keeps each object's mask and inode pin in step with its marks, and
// tears everything down by reference count. An add links the mark into the group's list under the
// group's mutex, then into the connector under conn->lock, creating the connector on first use.
// Removal has two halves: detaching gives up the group list's reference, freeing notifies the
// group. The last put unlinks the mark from its connector and queues it for a worker, and a
// connector left empty goes to a second worker. The group's mutex is taken before the spinlocks,
// so conn->lock must be released before a mark is destroyed.
struct kmem_cache *fsnotify_mark_connector_cachep;

// Marks waiting for the grace period, and the connectors likewise.
static DEFINE_SPINLOCK(destroy_lock);
// Linked through g_list, which is free for reuse by then: detaching took the mark off its group's
// list.
static LIST_HEAD(destroy_list);
static struct fsnotify_mark_connector *connector_destroy_list;

static void fsnotify_mark_destroy_workfn(struct work_struct *work);
static void fsnotify_connector_destroy_workfn(struct work_struct *work);
static struct delayed_work reaper_work;
static DECLARE_WORK(connector_reaper_work, fsnotify_connector_destroy_workfn);
// reaper_work is initialised at run time; this keeps fsnotify_wait_marks_destroyed from flushing
// it before that.
static bool reaper_ready;

void fsnotify_marks_init(void)
{
	INIT_DELAYED_WORK(&reaper_work, fsnotify_mark_destroy_workfn);
	reaper_ready = true;
}

struct fsnotify_mark_connector **fsnotify_inode_connp(struct inode *inode) { return &inode->i_fsnotify_marks; }

// conn->obj is the address of the slot inside the object, so container_of leads from it back to
// the object. A type outside these cases yields null; callers rule that out first, because they
// dereference the result.
static u32 *fsnotify_conn_mask_p(struct fsnotify_mark_connector *conn)
{
	switch (conn->type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return &container_of(conn->obj, struct inode, i_fsnotify_marks)->i_fsnotify_mask;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return &container_of(conn->obj, struct mount, mnt_fsnotify_marks)->mnt_fsnotify_mask;
	case FSNOTIFY_OBJ_TYPE_SB:
		return &container_of(conn->obj, struct super_block, s_fsnotify_marks)->s_fsnotify_mask;
	}
	return nullptr;
}

u32 fsnotify_conn_mask(struct fsnotify_mark_connector *conn)
{
	if (WARN_ON_ONCE(conn->type >= FSNOTIFY_OBJ_TYPE_COUNT))
		return 0;
	return READ_ONCE(*fsnotify_conn_mask_p(conn));
}

// Null also for a detached connector, whose obj is no longer set, so callers may ask without
// checking the type first.
struct inode *fsnotify_conn_inode(struct fsnotify_mark_connector *conn)
{
	if (conn->type != FSNOTIFY_OBJ_TYPE_INODE)
		return nullptr;
	return container_of(conn->obj, struct inode, i_fsnotify_marks);
}

// The super block that counts a connector on the object of slot connp.
static struct super_block *fsnotify_object_sb(struct fsnotify_mark_connector **connp, unsigned int type)
{
	switch (type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return container_of(connp, struct inode, i_fsnotify_marks)->i_super;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return container_of(connp, struct mount, mnt_fsnotify_marks)->mnt.mnt_sb;
	case FSNOTIFY_OBJ_TYPE_SB:
		return container_of(connp, struct super_block, s_fsnotify_marks);
	}
	return nullptr;
}

static struct super_block *fsnotify_connector_sb(struct fsnotify_mark_connector *conn)
{
	return fsnotify_object_sb(conn->obj, conn->type);
}

// Counts connectors and, separately, pinned inodes. An inode with one pinning mark counts 2: one
// from attaching the connector, one from the pin. Detaching gives back the first,
// fsnotify_drop_object the second.
static void fsnotify_get_sb_watched_objects(struct super_block *sb) { atomic_long_inc(&sb->s_fsnotify_connectors); }

static void fsnotify_put_sb_watched_objects(struct super_block *sb)
{
	if (atomic_long_dec_and_test(&sb->s_fsnotify_connectors))
		wake_up_var(&sb->s_fsnotify_connectors);
}

// Drops a pin the connector gave up, after its lock is released.
static void fsnotify_drop_object(struct inode *inode)
{
	if (!inode)
		return;
	// Read before iput, which may free the inode. The count goes down last, so whoever waits for
	// zero finds the inode already released.
	struct super_block *sb = inode->i_super;
	iput(inode);
	fsnotify_put_sb_watched_objects(sb);
}

// Pins or unpins the inode; an inode to unpin is handed back to the caller.
static struct inode *fsnotify_update_iref(struct fsnotify_mark_connector *conn, bool want_iref)
{
	bool has_iref = conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF;
	struct inode *inode = fsnotify_conn_inode(conn);

	// Only a change of state moves a reference; however many marks want the pin, the connector
	// holds one.
	if (!inode || want_iref == has_iref)
		return nullptr;
	if (want_iref) {
		ihold(inode);
		fsnotify_get_sb_watched_objects(inode->i_super);
		conn->flags |= FSNOTIFY_CONN_FLAG_HAS_IREF;
		return nullptr;
	}
	// The caller must pass the inode to fsnotify_drop_object after unlocking: iput may sleep and
	// conn->lock is a spinlock. Clearing the flag here keeps the same pin from being handed out
	// twice.
	conn->flags &= ~FSNOTIFY_CONN_FLAG_HAS_IREF;
	return inode;
}

// Call with conn->lock held. If two attached marks yield 0x1 and 0x2 and a detached one would
// yield 0x8, the object's mask becomes 0x3.
static struct inode *__fsnotify_recalc_mask(struct fsnotify_mark_connector *conn)
{
	u32 new_mask = 0;
	bool want_iref = false;
	struct fsnotify_mark *mark;

	if (conn->type >= FSNOTIFY_OBJ_TYPE_COUNT)
		return nullptr;
	hlist_for_each_entry(mark, &conn->list, obj_list) {
		// A detached mark stays on this list until its last reference goes, but no longer counts
		// towards the mask or the pin.
		if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED))
			continue;
		new_mask |= fsnotify_calc_mask(mark);
		if (conn->type == FSNOTIFY_OBJ_TYPE_INODE && !(mark->flags & FSNOTIFY_MARK_FLAG_NO_IREF))
			want_iref = true;
	}
	// Pairs with the READ_ONCE in fsnotify_conn_mask, which reads without the lock.
	WRITE_ONCE(*fsnotify_conn_mask_p(conn), new_mask);
	return fsnotify_update_iref(conn, want_iref);
}

static bool fsnotify_conn_watches_children(struct fsnotify_mark_connector *conn)
{
	struct inode *inode = fsnotify_conn_inode(conn);
	return inode && fsnotify_inode_watches_children(inode);
}

void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn)
{
	if (!conn)
		return;
	spin_lock(&conn->lock);
	// True at the end only if the inode did not watch its children before and does now. Off to on
	// gives true & true; on to on starts as false and stays so; on to off is false as well.
	bool update_children = !fsnotify_conn_watches_children(conn);
	struct inode *drop = __fsnotify_recalc_mask(conn);
	update_children &= fsnotify_conn_watches_children(conn);
	spin_unlock(&conn->lock);
	// A change of a mark only ever pins; unpinning belongs to the last put.
	WARN_ON_ONCE(drop);
	fsnotify_drop_object(drop);
	if (update_children)
		fsnotify_set_children_dentry_flags(fsnotify_conn_inode(conn));
}

// Clears the object's slot and mask; the inode to unpin (if pinned) comes back.
static struct inode *fsnotify_detach_connector_from_object(struct fsnotify_mark_connector *conn)
{
	struct inode *inode = nullptr;

	// Reached when fsnotify_destroy_marks has already detached the connector and the last put of
	// one of its marks comes later.
	if (conn->type >= FSNOTIFY_OBJ_TYPE_COUNT)
		return nullptr;
	struct super_block *sb = fsnotify_connector_sb(conn);
	WRITE_ONCE(*fsnotify_conn_mask_p(conn), 0);
	// The pin's reference and its count on the super block pass to the caller; the put below
	// returns only the connector's own count.
	if (conn->type == FSNOTIFY_OBJ_TYPE_INODE && (conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF)) {
		inode = fsnotify_conn_inode(conn);
		conn->flags &= ~FSNOTIFY_CONN_FLAG_HAS_IREF;
	}
	fsnotify_put_sb_watched_objects(sb);
	WRITE_ONCE(*conn->obj, nullptr);
	conn->obj = nullptr;
	// Tells a thread that loaded the slot earlier and then waited for conn->lock that this
	// connector is finished.
	conn->type = FSNOTIFY_OBJ_TYPE_DETACHED;
	return inode;
}

static void fsnotify_queue_connector_free(struct fsnotify_mark_connector *conn)
{
	spin_lock(&destroy_lock);
	conn->destroy_next = connector_destroy_list;
	connector_destroy_list = conn;
	spin_unlock(&destroy_lock);
	// Queueing work that is already pending does nothing, which is fine: one run takes the whole
	// list.
	queue_work(system_unbound_wq, &connector_reaper_work);
}

static void fsnotify_final_mark_destroy(struct fsnotify_mark *mark)
{
	// Read before free_mark, which may release the mark. The group's reference, taken in
	// fsnotify_init_mark, is dropped last so that the group outlasts the callback.
	struct fsnotify_group *group = mark->group;

	if (WARN_ON_ONCE(!group))
		return;
	group->ops->free_mark(mark);
	fsnotify_put_group(group);
}

void fsnotify_get_mark(struct fsnotify_mark *mark)
{
	// Zero means the mark is already being destroyed and must not be revived. A caller needs a
	// reference of its own, or a lock under which a listed mark cannot reach zero: conn->lock for
	// the connector's list, the group's mutex for the group's list.
	WARN_ON_ONCE(!refcount_read(&mark->refcnt));
	refcount_inc(&mark->refcnt);
}

void fsnotify_put_mark(struct fsnotify_mark *mark)
{
	struct fsnotify_mark_connector *conn = READ_ONCE(mark->connector);
	struct inode *drop = nullptr;
	bool free_conn = false;

	// Without a connector the mark was never on an object's list, so no walker can hold it and it
	// is freed without a grace period.
	if (!conn) {
		if (refcount_dec_and_test(&mark->refcnt))
			fsnotify_final_mark_destroy(mark);
		return;
	}
	// Takes conn->lock only when the count reaches zero. From 2 to 1 it returns here; from 1 to 0
	// it goes on with the lock held. Marks found on the list under conn->lock therefore have a
	// nonzero count.
	if (!refcount_dec_and_lock(&mark->refcnt, &conn->lock))
		return;
	// The RCU form leaves the forward pointer intact, so an unlocked walker standing on this mark
	// can still move on.
	hlist_del_init_rcu(&mark->obj_list);
	if (hlist_empty(&conn->list)) {
		drop = fsnotify_detach_connector_from_object(conn);
		free_conn = true;
	} else {
		// The remaining marks may want fewer events, or none of them the pin.
		drop = __fsnotify_recalc_mask(conn);
	}
	WRITE_ONCE(mark->connector, nullptr);
	spin_unlock(&conn->lock);
	fsnotify_drop_object(drop);
	if (free_conn)
		fsnotify_queue_connector_free(conn);

	spin_lock(&destroy_lock);
	list_add(&mark->g_list, &destroy_list);
	spin_unlock(&destroy_lock);
	// The delay of one tick lets marks released close together share one grace period.
	queue_delayed_work(system_unbound_wq, &reaper_work, 1);
}

static void fsnotify_mark_destroy_workfn(struct work_struct *work)
{
	(void)work;
	struct fsnotify_mark *mark, *next;
	LIST_HEAD(private_destroy_list);

	spin_lock(&destroy_lock);
	// Takes the whole batch before waiting, so each mark in it was unlinked before the grace
	// period began. Marks queued later are left for another run.
	list_replace_init(&destroy_list, &private_destroy_list);
	spin_unlock(&destroy_lock);
	synchronize_srcu(&fsnotify_mark_srcu);
	list_for_each_entry_safe(mark, next, &private_destroy_list, g_list) {
		list_del_init(&mark->g_list);
		fsnotify_final_mark_destroy(mark);
	}
}

static void fsnotify_connector_destroy_workfn(struct work_struct *work)
{
	(void)work;
	spin_lock(&destroy_lock);
	struct fsnotify_mark_connector *conn = connector_destroy_list;
	connector_destroy_list = nullptr;
	spin_unlock(&destroy_lock);
	synchronize_srcu(&fsnotify_mark_srcu);
	while (conn) {
		struct fsnotify_mark_connector *free = conn;
		// Read the link before the connector holding it is freed.
		conn = conn->destroy_next;
		kmem_cache_free(fsnotify_mark_connector_cachep, free);
	}
}

// Runs a pending reaper at once and waits for it. Connectors have their own work item, which is
// not waited for.
void fsnotify_wait_marks_destroyed(void)
{
	if (reaper_ready)
		flush_delayed_work(&reaper_work);
}

void fsnotify_group_lock(struct fsnotify_group *group)
{
	mutex_lock(&group->mark_mutex);
	// No allocation here enters file-system reclaim, so there is no mode
	// to switch; the slot keeps what the holder had for the unlock.
	if (group->flags & FSNOTIFY_GROUP_NOFS)
		group->owner_flags = 0;
}

void fsnotify_group_unlock(struct fsnotify_group *group)
{
	group->owner_flags = 0;
	mutex_unlock(&group->mark_mutex);
}

static void fsnotify_group_assert_locked(struct fsnotify_group *group)
{
	// Tells only that someone holds the mutex, not that the caller does.
	WARN_ON_ONCE(!mutex_is_locked(&group->mark_mutex));
}

void fsnotify_detach_mark(struct fsnotify_mark *mark)
{
	fsnotify_group_assert_locked(mark->group);
	spin_lock(&mark->lock);
	// A repeated detach ends here, so the group list's reference is dropped just once even if
	// several paths destroy the same mark.
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSNOTIFY_MARK_FLAG_ATTACHED;
	list_del_init(&mark->g_list);
	spin_unlock(&mark->lock);
	// The group list's reference; the caller still holds one.
	fsnotify_put_mark(mark);
}

void fsnotify_free_mark(struct fsnotify_mark *mark)
{
	struct fsnotify_group *group = mark->group;

	spin_lock(&mark->lock);
	// Whoever clears ALIVE makes the callback, so freeing_mark runs once for a mark, and outside
	// mark->lock.
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
	spin_unlock(&mark->lock);
	if (group->ops->freeing_mark)
		group->ops->freeing_mark(mark, group);
}

// The caller must hold its own reference: detaching drops the list's, and fsnotify_free_mark still
// reads the mark afterwards.
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	fsnotify_group_lock(group);
	fsnotify_detach_mark(mark);
	fsnotify_group_unlock(group);
	fsnotify_free_mark(mark);
}

// The object's connector, locked, or null when it has none (or it is going).
static struct fsnotify_mark_connector *fsnotify_grab_connector(struct fsnotify_mark_connector **connp)
{
	struct fsnotify_mark_connector *conn = READ_ONCE(*connp);

	if (!conn)
		return nullptr;
	spin_lock(&conn->lock);
	if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED) {
		spin_unlock(&conn->lock);
		return nullptr;
	}
	return conn;
}

static int fsnotify_attach_connector_to_object(struct fsnotify_mark_connector **connp, unsigned int obj_type,
						fsnotify_fsid_t *fsid)
{
	// May sleep, so no spinlock may be held here; an SRCU read section allows it.
	auto *conn = (struct fsnotify_mark_connector *)kmem_cache_alloc(fsnotify_mark_connector_cachep, GFP_KERNEL);
	if (!conn)
		return -ENOMEM;
	spin_lock_init(&conn->lock);
	INIT_HLIST_HEAD(&conn->list);
	conn->type = (u16)obj_type;
	conn->obj = connp;
	if (fsid) {
		conn->fsid = *fsid;
		conn->flags = FSNOTIFY_CONN_FLAG_HAS_FSID;
	} else {
		conn->fsid.val[0] = conn->fsid.val[1] = 0;
		conn->flags = 0;
	}
	// Counted before publishing, since another thread could detach the connector as soon as it is
	// visible and would then drop the count.
	struct super_block *sb = fsnotify_object_sb(connp, obj_type);
	fsnotify_get_sb_watched_objects(sb);
	// Publishing by exchange makes the initialised connector visible whole.
	if (cmpxchg(connp, (struct fsnotify_mark_connector *)nullptr, conn)) {
		// Another thread filled the slot first. Nobody has seen this connector, so it can be freed
		// at once; success is still returned because the caller's loop picks up the winner.
		fsnotify_put_sb_watched_objects(sb);
		kmem_cache_free(fsnotify_mark_connector_cachep, conn);
	}
	return 0;
}

static int fsnotify_add_mark_list(struct fsnotify_mark *mark, struct fsnotify_mark_connector **connp,
				  unsigned int obj_type, fsnotify_fsid_t *fsid)
{
	struct fsnotify_mark *lmark, *last = nullptr;
	struct fsnotify_mark_connector *conn;
	bool allow_dups = mark->group->flags & FSNOTIFY_GROUP_DUPS;
	int err = 0;

	if (WARN_ON_ONCE(fsid && !fsid->val[0] && !fsid->val[1]))
		return -ENODEV;
	// Keeps a connector from being freed between loading the slot and taking its lock.
	int idx = srcu_read_lock(&fsnotify_mark_srcu);
	// Null means no connector or one just detached. Detaching clears the slot too, so a new
	// connector can be installed and the grab repeated.
	while (!(conn = fsnotify_grab_connector(connp))) {
		err = fsnotify_attach_connector_to_object(connp, obj_type, fsid);
		if (err)
			goto out_srcu;
	}
	// The first mark that brings an fsid sets it for the connector; later ones must match. With
	// 5.1 stored, a mark bringing 5.2 fails with -EXDEV, while one that passes no fsid is not
	// compared.
	if (fsid && !(conn->flags & FSNOTIFY_CONN_FLAG_HAS_FSID)) {
		conn->fsid = *fsid;
		// Readers that see the flag see the value.
		smp_wmb();
		conn->flags |= FSNOTIFY_CONN_FLAG_HAS_FSID;
	} else if (fsid && (conn->fsid.val[0] != fsid->val[0] || conn->fsid.val[1] != fsid->val[1])) {
		pr_warn_ratelimited("%s: fsid mismatch on object of type %u: %x.%x != %x.%x\n",
				    "fsnotify_add_mark_list", conn->type, fsid->val[0], fsid->val[1], conn->fsid.val[0],
				    conn->fsid.val[1]);
		err = -EXDEV;
		goto out_unlock;
	}
	if (hlist_empty(&conn->list)) {
		hlist_add_head_rcu(&mark->obj_list, &conn->list);
		goto added;
	}
	hlist_for_each_entry(lmark, &conn->list, obj_list) {
		last = lmark;
		// Only attached marks count as duplicates, so a group can add a new mark while its old one
		// still waits for the last put.
		if (lmark->group == mark->group && (lmark->flags & FSNOTIFY_MARK_FLAG_ATTACHED) && !allow_dups) {
			err = -EEXIST;
			goto out_unlock;
		}
		if (fsnotify_compare_groups(lmark->group, mark->group) >= 0) {
			hlist_add_before_rcu(&mark->obj_list, &lmark->obj_list);
			goto added;
		}
	}
	// No listed group compared at or above zero, so the mark goes to the end. last is set, because
	// the empty list was handled above.
	hlist_add_behind_rcu(&mark->obj_list, &last->obj_list);
added:
	// From here on the last put goes through the connector and its lock.
	WRITE_ONCE(mark->connector, conn);
out_unlock:
	spin_unlock(&conn->lock);
out_srcu:
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	return err;
}

int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_mark_connector **connp,
			     unsigned int obj_type, int add_flags, fsnotify_fsid_t *fsid)
{
	struct fsnotify_group *group = mark->group;
	int ret;

	(void)add_flags;
	fsnotify_group_assert_locked(group);
	spin_lock(&mark->lock);
	mark->flags |= FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED;
	list_add(&mark->g_list, &group->marks_list);
	// This reference belongs to the group's list; the caller keeps its own.
	fsnotify_get_mark(mark);
	spin_unlock(&mark->lock);

	if (obj_type >= FSNOTIFY_OBJ_TYPE_COUNT) {
		ret = -EINVAL;
		goto err;
	}
	ret = fsnotify_add_mark_list(mark, connp, obj_type, fsid);
	if (ret)
		goto err;
	// Only now does the object's mask include the new mark, and the inode get pinned if the mark
	// asks for it.
	fsnotify_recalc_mask(mark->connector);
	return 0;
err:
	// Undoes the group-list half of the add. The mark never got a connector, and the caller still
	// owns its reference and must put it.
	spin_lock(&mark->lock);
	mark->flags &= ~(FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED);
	list_del_init(&mark->g_list);
	spin_unlock(&mark->lock);
	fsnotify_put_mark(mark);
	return ret;
}

int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_mark_connector **connp, unsigned int obj_type,
		      int add_flags, fsnotify_fsid_t *fsid)
{
	struct fsnotify_group *group = mark->group;

	fsnotify_group_lock(group);
	int ret = fsnotify_add_mark_locked(mark, connp, obj_type, add_flags, fsid);
	fsnotify_group_unlock(group);
	return ret;
}

struct fsnotify_mark *fsnotify_find_mark(struct fsnotify_mark_connector **connp, struct fsnotify_group *group)
{
	struct fsnotify_mark *mark;
	struct fsnotify_mark_connector *conn = fsnotify_grab_connector(connp);

	if (!conn)
		return nullptr;
	hlist_for_each_entry(mark, &conn->list, obj_list) {
		if (mark->group == group && (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
			// The returned mark carries a reference that the caller must put.
			fsnotify_get_mark(mark);
			spin_unlock(&conn->lock);
			return mark;
		}
	}
	spin_unlock(&conn->lock);
	return nullptr;
}

void fsnotify_clear_marks_by_group(struct fsnotify_group *group, int obj_type)
{
	struct fsnotify_mark *lmark, *mark;
	LIST_HEAD(to_free);
	struct list_head *head = &to_free;

	// Clearing everything works on the group's own list; otherwise the matching marks are first
	// moved to a private one. They stay attached there, so another thread may still detach them,
	// which is why each pass looks at the head afresh under the mutex.
	if (obj_type == FSNOTIFY_OBJ_TYPE_ANY) {
		head = &group->marks_list;
	} else {
		fsnotify_group_lock(group);
		list_for_each_entry_safe(mark, lmark, &group->marks_list, g_list) {
			if (mark->connector && mark->connector->type == (unsigned int)obj_type)
				list_move(&mark->g_list, &to_free);
		}
		fsnotify_group_unlock(group);
	}
	// One mark a pass: the lock is dropped between them.
	for (;;) {
		fsnotify_group_lock(group);
		if (list_empty(head)) {
			fsnotify_group_unlock(group);
			break;
		}
		mark = list_first_entry(head, struct fsnotify_mark, g_list);
		// Detaching drops the list's reference, so this one keeps the mark valid until it has been
		// freed. Detaching also unlinks it from head, which ends the loop.
		fsnotify_get_mark(mark);
		fsnotify_detach_mark(mark);
		fsnotify_group_unlock(group);
		fsnotify_free_mark(mark);
		fsnotify_put_mark(mark);
	}
}

void fsnotify_destroy_marks(struct fsnotify_mark_connector **connp)
{
	struct fsnotify_mark *mark, *old_mark = nullptr;
	struct inode *drop;

	int idx = srcu_read_lock(&fsnotify_mark_srcu);
	struct fsnotify_mark_connector *conn = fsnotify_grab_connector(connp);
	if (!conn) {
		srcu_read_unlock(&fsnotify_mark_srcu, idx);
		return;
	}
	// Each destroy may drop the connector lock's protection of the list;
	// the held mark keeps the walk's place.
	hlist_for_each_entry(mark, &conn->list, obj_list) {
		fsnotify_get_mark(mark);
		// Destroying takes the group's mutex, which may sleep, and the last put of old_mark takes
		// conn->lock itself.
		spin_unlock(&conn->lock);
		if (old_mark)
			fsnotify_put_mark(old_mark);
		old_mark = mark;
		fsnotify_destroy_mark(mark, mark->group);
		spin_lock(&conn->lock);
	}
	// Done now rather than at the last put: others may hold marks for long, and the object must
	// not stay pinned or keep its slot filled meanwhile.
	drop = fsnotify_detach_connector_from_object(conn);
	// With a held mark its last put frees the connector; else nothing will.
	bool free_conn = !old_mark && hlist_empty(&conn->list);
	spin_unlock(&conn->lock);
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	if (old_mark)
		fsnotify_put_mark(old_mark);
	fsnotify_drop_object(drop);
	if (free_conn)
		fsnotify_queue_connector_free(conn);
}

void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	// Wipes the whole mark, so callers set their own fields after this call, not before.
	memset(mark, 0, sizeof(*mark));
	spin_lock_init(&mark->lock);
	// The first reference is the caller's.
	refcount_set(&mark->refcnt, 1);
	INIT_LIST_HEAD(&mark->g_list);
	fsnotify_get_group(group);
	mark->group = group;
	WRITE_ONCE(mark->connector, nullptr);
}
