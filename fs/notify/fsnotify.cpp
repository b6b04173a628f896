// Dispatch of file-system events to notification groups: find the marks
// of the objects an event touches, serve each group once in delivery
// order, and tear marks down when inodes, mounts and super blocks go.
#include <zelvo/fsnotify.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/slab.h>
#include <zelvo/srcu.h>
#include <zelvo/wait_bit.h>
#include <zelvo/sched.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/bug.h>
#include "../mount.h"
#include "fsnotify.h"

// Takes an event from a file-system hook to the groups that want it. __fsnotify_parent decides
// whether parent and name go along; fsnotify then collects the first mark of each object's list
// and merges the lists by group, inside an SRCU read section that protects the walk. send_to_group
// weighs the combined masks of a group's marks and calls either the group's handle_event or the
// per-mark path. fsnotify_sb_delete and the delete helpers remove marks when their object goes.
// fsnotify_init has to run before any dispatch, since it sets up the SRCU domain.
struct srcu_struct fsnotify_mark_srcu;

static atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

// The increment comes first, so the first cookie is 1; 0, which __fsnotify_parent passes for its
// events, turns up only when the counter wraps.
u32 fsnotify_get_cookie(void) { return (u32)atomic_inc_return(&fsnotify_sync_cookie); }

struct inode *fsnotify_data_inode(const void *data, int data_type)
{
	switch (data_type) {
	case FSNOTIFY_EVENT_INODE:
		return (struct inode *)data;
	case FSNOTIFY_EVENT_DENTRY:
		return d_inode((const struct dentry *)data);
	case FSNOTIFY_EVENT_PATH:
		return d_inode(((const struct path *)data)->dentry);
	case FSNOTIFY_EVENT_ERROR:
		return ((const struct fs_error_report *)data)->inode;
	}
	// An unlisted type has no inode, and a negative dentry gives null as well, so callers must be
	// ready for null.
	return nullptr;
}

struct dentry *fsnotify_data_dentry(const void *data, int data_type)
{
	switch (data_type) {
	case FSNOTIFY_EVENT_DENTRY:
		return (struct dentry *)data;
	case FSNOTIFY_EVENT_PATH:
		return ((const struct path *)data)->dentry;
	}
	return nullptr;
}

const struct path *fsnotify_data_path(const void *data, int data_type)
{
	// Of the data types only a path names a mount, so a null here also keeps mount marks out of
	// the dispatch.
	return data_type == FSNOTIFY_EVENT_PATH ? (const struct path *)data : nullptr;
}

struct super_block *fsnotify_data_sb(const void *data, int data_type)
{
	switch (data_type) {
	case FSNOTIFY_EVENT_INODE:
		return ((const struct inode *)data)->i_super;
	case FSNOTIFY_EVENT_DENTRY:
		return ((const struct dentry *)data)->d_sb;
	case FSNOTIFY_EVENT_PATH:
		return ((const struct path *)data)->dentry->d_sb;
	case FSNOTIFY_EVENT_ERROR:
		return ((const struct fs_error_report *)data)->sb;
	}
	return nullptr;
}

void __fsnotify_inode_delete(struct inode *inode) { fsnotify_destroy_marks(&inode->i_fsnotify_marks); }

void __fsnotify_vfsmount_delete(struct vfsmount *mnt) { fsnotify_destroy_marks(&real_mount(mnt)->mnt_fsnotify_marks); }

void fsnotify_set_children_dentry_flags(struct inode *inode)
{
	struct dentry *alias, *child;

	if (!inode || !S_ISDIR(inode->i_mode))
		return;
	hlist_for_each_entry(alias, &inode->i_aliases, d_alias_link) {
		list_for_each_entry(child, &alias->d_children, d_child_link) {
			if (!child->d_inode)
				continue;
			// Setting a bit in d_flags is a read-modify-write, so without the lock a concurrent
			// change to another flag could be lost.
			spin_lock(&child->d_lockref.lock);
			child->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
			spin_unlock(&child->d_lockref.lock);
		}
	}
}

// The child's parent stopped watching children: forget the flag, lazily.
static void fsnotify_clear_child_dentry_flag(struct dentry *dentry)
{
	spin_lock(&dentry->d_lockref.lock);
	dentry->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
	spin_unlock(&dentry->d_lockref.lock);
}

// Child events the object's own marks want reported with parent and name.
static u32 fsnotify_object_child_interest(u32 mask)
{
	// Without FS_EVENT_ON_CHILD the mask asks for nothing about children, so its other bits must
	// not force a parent lookup.
	return (mask & FS_EVENT_ON_CHILD) ? (mask & FS_EVENTS_POSS_ON_CHILD) : 0;
}

int __fsnotify_parent(struct dentry *dentry, u32 mask, const void *data, int data_type)
{
	const struct path *path = fsnotify_data_path(data, data_type);
	struct mount *mnt = path ? real_mount(path->mnt) : nullptr;
	struct inode *inode = d_inode(dentry);
	// The dentry must be positive, as its inode is dereferenced from here on without a null check.
	struct super_block *sb = inode->i_super;
	bool parent_watched = dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED;
	bool parent_needed = false, parent_interested;
	struct dentry *parent = nullptr;
	struct inode *p_inode = nullptr;
	struct name_snapshot name;
	const struct qstr *file_name = nullptr;
	int ret;

	if (!inode->i_fsnotify_marks && !sb->s_fsnotify_marks && (!mnt || !mnt->mnt_fsnotify_marks) &&
	    !parent_watched)
		return 0;
	// Directory events leave parent_needed false, so for them only a watching parent can bring
	// parent and name into the report.
	if (!(mask & FS_ISDIR)) {
		u32 want = fsnotify_object_child_interest(READ_ONCE(inode->i_fsnotify_mask)) |
			   fsnotify_object_child_interest(READ_ONCE(sb->s_fsnotify_mask));
		if (mnt)
			want |= fsnotify_object_child_interest(READ_ONCE(mnt->mnt_fsnotify_mask));
		parent_needed = want & mask;
	}
	if (!parent_watched && !parent_needed)
		return fsnotify(mask, data, data_type, nullptr, nullptr, inode, 0);

	// The reference pins the parent, and with it p_inode, until fsnotify has returned; a rename
	// meanwhile could otherwise let it go.
	parent = dget_parent(dentry);
	p_inode = parent->d_inode;
	u32 p_mask = fsnotify_inode_watches_children(p_inode);
	// The flag is only a hint, and p_mask has the final say. Just this child is corrected; each
	// sibling waits for its own next event.
	if (parent_watched && !p_mask)
		fsnotify_clear_child_dentry_flag(dentry);
	parent_interested = mask & p_mask & ALL_FSNOTIFY_EVENTS;
	if (parent_needed || parent_interested) {
		WARN_ON_ONCE(inode != fsnotify_data_inode(data, data_type));
		// A rename may change the dentry's name during delivery, so the handlers get a snapshot,
		// released after the call.
		take_dentry_name_snapshot(&name, dentry);
		file_name = &name.name;
		// This bit makes fsnotify look at the parent's marks. When only the object's own marks
		// need the parent, dir and name go along but the parent slot stays empty.
		if (parent_interested)
			mask |= FS_EVENT_ON_CHILD;
	}
	ret = fsnotify(mask, data, data_type, p_inode, file_name, inode, 0);
	if (file_name)
		release_dentry_name_snapshot(&name);
	dput(parent);
	return ret;
}

static struct fsnotify_mark *fsnotify_first_mark(struct fsnotify_mark_connector *const *connp)
{
	struct fsnotify_mark_connector *conn = READ_ONCE(*connp);
	if (!conn)
		return nullptr;
	// The acquire load makes a newly linked mark's contents visible before the mark is used. The
	// caller must be inside the SRCU read section.
	struct hlist_node *node = __atomic_load_n(&conn->list.first, __ATOMIC_ACQUIRE);
	return hlist_entry_safe(node, struct fsnotify_mark, obj_list);
}

static struct fsnotify_mark *fsnotify_next_mark(struct fsnotify_mark *mark)
{
	struct hlist_node *node = __atomic_load_n(&mark->obj_list.next, __ATOMIC_ACQUIRE);
	return hlist_entry_safe(node, struct fsnotify_mark, obj_list);
}

// Whether a mark in the parent slot watches its directory's children.
static bool fsnotify_mark_watches_children(const struct fsnotify_mark *mark)
{
	if (mark->mask & FS_EVENT_ON_CHILD)
		return true;
	// A mark that only ignores child events has to take part too, or its ignore mask could not
	// hold them back.
	return (mark->flags & FSNOTIFY_MARK_FLAG_HAS_IGNORE_FLAGS) && (mark->ignore_mask & FS_EVENT_ON_CHILD);
}

// Picks the group that goes first among the current list heads and sets a bit for each of its
// marks. If the super block and inode heads belong to A and the mount head to B, with A first, A
// is served with two bits set, then B with one. Returns false when all lists are used up.
static bool fsnotify_iter_select_report_types(struct fsnotify_iter_info *iter)
{
	struct fsnotify_group *group = nullptr;

	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter->marks[type];
		if (mark && fsnotify_compare_groups(group, mark->group) > 0)
			group = mark->group;
	}
	if (!group)
		return false;
	iter->current_group = group;
	iter->report_mask = 0;
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter->marks[type];
		if (!mark || mark->group != group)
			continue;
		// A parent mark that does not watch children is left out of the report mask, which may
		// then be 0; send_to_group returns early in that case.
		if (type == FSNOTIFY_ITER_TYPE_PARENT && !fsnotify_mark_watches_children(mark))
			continue;
		iter->report_mask |= 1U << type;
	}
	return true;
}

// Advances by group, not by report mask: a parent mark that was left out must move on too, or the
// same group would be selected again without end.
static void fsnotify_iter_next(struct fsnotify_iter_info *iter)
{
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter->marks[type];
		if (mark && mark->group == iter->current_group)
			iter->marks[type] = fsnotify_next_mark(mark);
	}
}

static int fsnotify_handle_inode_event(struct fsnotify_group *group, struct fsnotify_mark *mark, u32 mask,
				       const void *data, int data_type, struct inode *dir,
				       const struct qstr *name, u32 cookie)
{
	const struct path *path = fsnotify_data_path(data, data_type);
	struct inode *inode = fsnotify_data_inode(data, data_type);
	const struct fsnotify_ops *ops = group->ops;

	if (WARN_ON_ONCE(!ops->handle_inode_event))
		return 0;
	if (WARN_ON_ONCE(!inode && !dir))
		return 0;
	// Whether the file is unlinked can be told only from a path here, so inode and dentry events
	// pass this test.
	if ((mark->flags & FSNOTIFY_MARK_FLAG_EXCL_UNLINK) && path && d_unlinked(path->dentry))
		return 0;
	// send_to_group tested the group's masks together, so each mark is checked again: if the inode
	// mark wants FS_OPEN and the parent mark only FS_MODIFY, an open stops here for the parent
	// mark.
	if (!(mask & mark->mask & ALL_FSNOTIFY_EVENTS))
		return 0;
	return ops->handle_inode_event(mark, mask, inode, dir, name, cookie);
}

// Per-mark delivery, for groups without a whole-event handler.
static int fsnotify_handle_event(struct fsnotify_group *group, u32 mask, const void *data, int data_type,
				 struct inode *dir, const struct qstr *name, u32 cookie,
				 struct fsnotify_iter_info *iter)
{
	struct fsnotify_mark *inode_mark = nullptr, *parent_mark = nullptr;
	int ret;

	// handle_inode_event deals in inodes, so a group that takes mount or super block marks has to
	// supply handle_event.
	if (WARN_ON_ONCE(fsnotify_iter_should_report_type(iter, FSNOTIFY_ITER_TYPE_VFSMOUNT) ||
			 fsnotify_iter_should_report_type(iter, FSNOTIFY_ITER_TYPE_SB)))
		return 0;
	if (fsnotify_iter_should_report_type(iter, FSNOTIFY_ITER_TYPE_INODE))
		inode_mark = iter->marks[FSNOTIFY_ITER_TYPE_INODE];
	if (fsnotify_iter_should_report_type(iter, FSNOTIFY_ITER_TYPE_PARENT))
		parent_mark = iter->marks[FSNOTIFY_ITER_TYPE_PARENT];
	// These groups see a rename as one event only within one directory.
	if (mask & FS_RENAME) {
		// dir is the old directory, while the moved dentry already hangs under the new one; if
		// they differ, the rename crossed directories.
		struct dentry *moved = fsnotify_data_dentry(data, data_type);
		if (!moved || moved->d_parent->d_inode != dir)
			return 0;
	}
	if (parent_mark) {
		ret = fsnotify_handle_inode_event(group, parent_mark, mask, data, data_type, dir, name, 0);
		if (ret)
			return ret;
	}
	if (!inode_mark)
		return 0;
	// The inode mark sees the event as its own, not as a child's. An open loses dir and name,
	// while an entry event such as a create keeps them, because there the marked inode is the
	// directory.
	mask &= ~FS_EVENT_ON_CHILD;
	if (!(mask & ALL_FSNOTIFY_DIRENT_EVENTS)) {
		dir = nullptr;
		name = nullptr;
	}
	return fsnotify_handle_inode_event(group, inode_mark, mask, data, data_type, dir, name, cookie);
}

static int send_to_group(u32 mask, const void *data, int data_type, struct inode *dir, const struct qstr *name,
			 u32 cookie, struct fsnotify_iter_info *iter)
{
	struct fsnotify_group *group = iter->current_group;
	u32 test_mask = mask & ALL_FSNOTIFY_EVENTS;
	u32 marks_mask = 0, ignore = 0;
	bool is_dir = mask & FS_ISDIR;

	if (!iter->report_mask)
		return 0;
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter->marks[type];
		if (!fsnotify_iter_should_report_type(iter, type))
			continue;
		// A write ends what the mark ignored, unless told otherwise.
		if ((mask & FS_MODIFY) && !(mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
			mark->ignore_mask = 0;
		marks_mask |= READ_ONCE(mark->mask);
		ignore |= fsnotify_effective_ignore_mask(mark, is_dir, type);
	}
	// Wanted and ignored bits are pooled over the group's marks, so one mark can veto another: if
	// the super block mark wants FS_OPEN and the inode mark's effective ignore mask holds it, the
	// group hears nothing.
	if (!(test_mask & marks_mask & ~ignore))
		return 0;
	if (group->ops->handle_event)
		return group->ops->handle_event(group, mask, data, data_type, dir, name, cookie, iter);
	return fsnotify_handle_event(group, mask, data, data_type, dir, name, cookie, iter);
}

// Returns 0 unless a group answers a permission event with a nonzero result. dir may be null, and
// a null inode means that the event concerns an entry of dir.
int fsnotify(u32 mask, const void *data, int data_type, struct inode *dir, const struct qstr *file_name,
	     struct inode *inode, u32 cookie)
{
	const struct path *path = fsnotify_data_path(data, data_type);
	struct super_block *sb = fsnotify_data_sb(data, data_type);
	struct mount *mnt = path ? real_mount(path->mnt) : nullptr;
	struct inode *parent = nullptr, *inode2 = nullptr;
	struct fsnotify_iter_info iter = {};
	int ret = 0;

	if (!inode) {
		// An entry event: the directory is the object.
		inode = dir;
		if (mask & FS_RENAME) {
			struct dentry *moved = fsnotify_data_dentry(data, data_type);
			// The moved dentry's parent is the new directory, so marks on both sides of a rename
			// are consulted.
			if (moved)
				inode2 = moved->d_parent->d_inode;
		}
	} else if (mask & FS_EVENT_ON_CHILD) {
		parent = dir;
	}
	if (!sb && inode)
		sb = inode->i_super;
	if (!sb)
		return 0;
	// Leaves before the SRCU lock when no object has marks, which keeps unwatched files cheap.
	if (!sb->s_fsnotify_marks && (!mnt || !mnt->mnt_fsnotify_marks) && (!inode || !inode->i_fsnotify_marks) &&
	    (!parent || !parent->i_fsnotify_marks) && (!inode2 || !inode2->i_fsnotify_marks))
		return 0;
	// The objects' summary masks are joined so that an event no mark asked for ends here, without
	// walking a list.
	u32 marks_mask = READ_ONCE(sb->s_fsnotify_mask);
	if (mnt)
		marks_mask |= READ_ONCE(mnt->mnt_fsnotify_mask);
	if (inode)
		marks_mask |= READ_ONCE(inode->i_fsnotify_mask);
	if (parent)
		marks_mask |= READ_ONCE(parent->i_fsnotify_mask);
	if (inode2)
		marks_mask |= READ_ONCE(inode2->i_fsnotify_mask);
	if (!(mask & ALL_FSNOTIFY_EVENTS & marks_mask))
		return 0;

	iter.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
	// iter starts zeroed, so slots for absent objects stay null and are passed over by the
	// selection.
	iter.marks[FSNOTIFY_ITER_TYPE_SB] = fsnotify_first_mark(&sb->s_fsnotify_marks);
	if (mnt)
		iter.marks[FSNOTIFY_ITER_TYPE_VFSMOUNT] = fsnotify_first_mark(&mnt->mnt_fsnotify_marks);
	if (inode)
		iter.marks[FSNOTIFY_ITER_TYPE_INODE] = fsnotify_first_mark(&inode->i_fsnotify_marks);
	if (parent)
		iter.marks[FSNOTIFY_ITER_TYPE_PARENT] = fsnotify_first_mark(&parent->i_fsnotify_marks);
	if (inode2)
		iter.marks[FSNOTIFY_ITER_TYPE_INODE2] = fsnotify_first_mark(&inode2->i_fsnotify_marks);
	// The lists share one order, so one pass serves each group once.
	while (fsnotify_iter_select_report_types(&iter)) {
		ret = send_to_group(mask, data, data_type, dir, file_name, cookie, &iter);
		// For a permission event the first nonzero answer is final and later groups are not asked.
		// For other events the result is dropped and the loop goes on.
		if (ret && (mask & ALL_FSNOTIFY_PERM_EVENTS))
			goto out;
		fsnotify_iter_next(&iter);
	}
	ret = 0;
out:
	srcu_read_unlock(&fsnotify_mark_srcu, iter.srcu_idx);
	return ret;
}

// Sends FS_UNMOUNT to the inodes in use and removes their marks, then removes the super block's
// own marks. May sleep, so it must not be called in atomic context.
void fsnotify_sb_delete(struct super_block *sb)
{
	struct inode *inode, *iput_inode = nullptr;

	if (!atomic_long_read(&sb->s_fsnotify_connectors))
		return;
	list_for_each_entry(inode, &sb->s_inodes, i_sb_link) {
		if (inode->i_state_bits & (IST_NEW | IST_FREEING | IST_WILL_FREE))
			continue;
		if (!atomic_read(&inode->i_count))
			continue;
		// Held until the next one is, so the walk keeps its place.
		inode_get_ref(inode);
		if (iput_inode)
			iput(iput_inode);
		// Checked again for each inode, since the count can reach zero during the walk and there
		// is then nobody left to tell.
		if (atomic_long_read(&sb->s_fsnotify_connectors))
			fsnotify_inode(inode, FS_UNMOUNT);
		fsnotify_inode_delete(inode);
		iput_inode = inode;
		cond_resched();
	}
	if (iput_inode)
		iput(iput_inode);
	fsnotify_destroy_marks(&sb->s_fsnotify_marks);
	// Connectors may still be on their way out elsewhere, so the super block has to stay until its
	// count is zero.
	wait_var_event(&sb->s_fsnotify_connectors, !atomic_long_read(&sb->s_fsnotify_connectors));
}

int fsnotify_init(void)
{
	if (init_srcu_struct(&fsnotify_mark_srcu))
		panic("initializing fsnotify_mark_srcu");
	// SLAB_PANIC makes a failed creation fatal, so the result needs no check.
	fsnotify_mark_connector_cachep = kmem_cache_create("fsnotify_mark_connector",
							   sizeof(struct fsnotify_mark_connector), 0, SLAB_PANIC,
							   nullptr);
	fsnotify_marks_init();
	return 0;
}
core_initcall(fsnotify_init);
