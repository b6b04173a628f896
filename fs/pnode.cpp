// Mount propagation. A peer group is a ring of mounts through mnt_share
// with one id; a slave sits on its master's mnt_slave_list and receives
// what the master's group gets, never the other way. Everything here runs
// with namespace_sem held for writing.
#include "mount.h"
#include <zelvo/mount.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/idr.h>
#include <zelvo/mnt_namespace.h>
#include <uapi/mount.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

static DEFINE_IDA(mnt_group_ida);

static inline struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }
static inline struct mount *first_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}
static inline struct mount *last_slave(struct mount *p)
{
	return list_entry(p->mnt_slave_list.prev, struct mount, mnt_slave);
}
static inline struct mount *next_slave(struct mount *p) { return list_entry(p->mnt_slave.next, struct mount, mnt_slave); }
static inline bool is_marked(const struct mount *m) { return m->mnt.mnt_flags & MNT_MARKED; }
static inline void set_mark(struct mount *m) { m->mnt.mnt_flags |= MNT_MARKED; }
static inline void clear_mark(struct mount *m) { m->mnt.mnt_flags &= ~MNT_MARKED; }

// Detached or internal mounts take no part: they are never targets and
// their slaves are not followed.
static inline bool is_mnt_new(const struct mount *m) { return IS_ERR_OR_NULL(m->mnt_ns) || is_anon_ns(m->mnt_ns); }

bool mnt_peers(const struct mount *m1, const struct mount *m2)
{
	return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

/* ---- Group ids ---- */

int mnt_alloc_group_id(struct mount *mnt)
{
	int id = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);

	if (id < 0)
		return id;
	mnt->mnt_group_id = id;
	return 0;
}

void mnt_release_group_id(struct mount *mnt)
{
	ida_free(&mnt_group_ida, (unsigned int)mnt->mnt_group_id);
	mnt->mnt_group_id = 0;
}

void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
	for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt))
		if (p->mnt_group_id && !IS_MNT_SHARED(p))
			mnt_release_group_id(p);
}

int invent_group_ids(struct mount *mnt, int recurse)
{
	for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
		if (p->mnt_group_id || IS_MNT_SHARED(p))
			continue;
		int err = mnt_alloc_group_id(p);
		if (err) {
			cleanup_group_ids(mnt, p);
			return err;
		}
	}
	return 0;
}

/* ---- Changing the type ---- */

// Turns mnt into a slave of a peer with the same root (else any peer),
// or of its own master; its slaves follow it there. Without either it
// ends up private and its slaves lose their master.
static void make_slave(struct mount *mnt)
{
	struct mount *master, *slave;

	if (list_empty(&mnt->mnt_share)) {
		if (IS_MNT_SHARED(mnt)) {
			mnt_release_group_id(mnt);
			mnt->mnt.mnt_flags &= ~MNT_SHARED;
		}
		master = mnt->mnt_master;
		if (!master) {
			while (!list_empty(&mnt->mnt_slave_list)) {
				slave = first_slave(mnt);
				list_del_init(&slave->mnt_slave);
				slave->mnt_master = nullptr;
			}
			return;
		}
	} else {
		master = next_peer(mnt);
		for (struct mount *m = master; m != mnt; m = next_peer(m)) {
			if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
				master = m;
				break;
			}
		}
		// The group stays with the others: its id is not given back.
		list_del_init(&mnt->mnt_share);
		mnt->mnt_group_id = 0;
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	}
	list_for_each_entry(slave, &mnt->mnt_slave_list, mnt_slave)
		slave->mnt_master = master;
	list_move(&mnt->mnt_slave, &master->mnt_slave_list);
	list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	mnt->mnt_master = master;
}

int change_mnt_propagation(struct mount *mnt, int type)
{
	switch (type) {
	case MS_SHARED:
		// The caller gave it a group id.
		mnt->mnt.mnt_flags = (mnt->mnt.mnt_flags | MNT_SHARED) & ~MNT_UNBINDABLE;
		return 0;
	case MS_SLAVE:
	case MS_PRIVATE:
	case MS_UNBINDABLE:
		break;
	default:
		return -EINVAL;
	}
	make_slave(mnt);
	if (type == MS_SLAVE)
		return 0;
	list_del_init(&mnt->mnt_slave);
	mnt->mnt_master = nullptr;
	if (type == MS_UNBINDABLE)
		mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
	else
		mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	return 0;
}

/* ---- Walking the propagation tree ---- */

// The mount after m in the propagation tree of origin: m's slaves first,
// then the rest of m's run of slaves, then up; null at the end.
static struct mount *propagation_climb(struct mount *m, struct mount *origin)
{
	for (;;) {
		struct mount *master = m->mnt_master;

		if (master == origin->mnt_master) {
			struct mount *next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->mnt_slave.next != &master->mnt_slave_list)
			return next_slave(m);
		m = master;
	}
}

struct mount *propagation_next(struct mount *m, struct mount *origin)
{
	if (!is_mnt_new(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);
	return propagation_climb(m, origin);
}

// As propagation_next, without entering m's slaves.
static struct mount *skip_propagation_subtree(struct mount *m, struct mount *origin)
{
	if (!is_mnt_new(m) && !list_empty(&m->mnt_slave_list))
		m = last_slave(m);
	return propagation_climb(m, origin);
}

// The first mount of the next peer group below origin; each group once.
static struct mount *next_group(struct mount *m, struct mount *origin)
{
	for (;;) {
		for (;;) {
			if (!is_mnt_new(m) && !list_empty(&m->mnt_slave_list))
				return first_slave(m);
			struct mount *next = next_peer(m);
			if (m->mnt_group_id == origin->mnt_group_id) {
				if (next == origin)
					return nullptr;
			} else if (m->mnt_slave.next != &next->mnt_slave) {
				break; // the last of its run
			}
			m = next;
		}
		for (;;) {
			struct mount *master = m->mnt_master;
			if (m->mnt_slave.next != &master->mnt_slave_list)
				return next_slave(m);
			m = next_peer(master);
			if (master->mnt_group_id == origin->mnt_group_id)
				break;
			if (master->mnt_slave.next == &m->mnt_slave)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

/* ---- Copies of a new mount ---- */

// One propagate_mnt call's state: the last mount that got a copy, the
// tree being mounted, the copy made for last_dest, the master of the
// destination and where the copies go.
static struct mount *last_dest, *first_source, *last_source, *dest_master;
static struct hlist_head *copy_list;

static int propagate_one(struct mount *m, struct mountpoint *dest_mp)
{
	struct mount *child;
	int type;

	if (is_mnt_new(m))
		return 0;
	// A peer that does not show the mount point gets nothing.
	if (!is_subdir(dest_mp->m_dentry, m->mnt.mnt_root))
		return 0;
	if (mnt_peers(m, last_dest)) {
		type = CL_MAKE_SHARED;
	} else {
		struct mount *n, *p;
		bool done;

		for (n = m;; n = p) {
			p = n->mnt_master;
			if (p == dest_master || is_marked(p))
				break;
		}
		// The copy to take is the one made for p's group.
		do {
			struct mount *parent = last_source->mnt_parent;
			if (mnt_peers(last_source, first_source))
				break;
			done = parent->mnt_master == p;
			if (done && mnt_peers(n, parent))
				break;
			last_source = last_source->mnt_master;
		} while (!done);
		type = CL_SLAVE;
		// A shared receiver starts a group of its own among the slaves.
		if (IS_MNT_SHARED(m))
			type |= CL_MAKE_SHARED;
	}
	child = copy_tree(last_source, last_source->mnt.mnt_root, type);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	lock_mount_hash();
	mnt_set_mountpoint(m, dest_mp, child);
	if (m->mnt_master != dest_master)
		set_mark(m->mnt_master);
	unlock_mount_hash();
	last_dest = m;
	last_source = child;
	hlist_add_head(&child->mnt_hash, copy_list);
	return count_mounts(m->mnt_ns, child);
}

int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list)
{
	struct mount *m, *n;
	int ret = 0;

	last_dest = dest_mnt;
	first_source = source_mnt;
	last_source = source_mnt;
	copy_list = tree_list;
	dest_master = dest_mnt->mnt_master;

	for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
		ret = propagate_one(n, dest_mp);
		if (ret)
			goto out;
	}
	for (m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
		n = m;
		do {
			ret = propagate_one(n, dest_mp);
			if (ret)
				goto out;
			n = next_peer(n);
		} while (n != m);
	}
out:
	lock_mount_hash();
	hlist_for_each_entry(n, tree_list, mnt_hash) {
		m = n->mnt_parent;
		if (m->mnt_master != dest_mnt->mnt_master)
			clear_mark(m->mnt_master);
	}
	unlock_mount_hash();
	return ret;
}

bool propagation_would_overmount(const struct mount *from, const struct mount *to, const struct mountpoint *mp)
{
	if (!IS_MNT_SHARED(from))
		return false;
	if (is_mnt_new(to))
		return false;
	if (to->mnt.mnt_root != mp->m_dentry)
		return false;
	for (const struct mount *m = to; m; m = m->mnt_master)
		if (mnt_peers(from, m))
			return true;
	return false;
}

/* ---- Unmounting ---- */

// A mount whose only child covers its whole root.
static struct mount *find_topper(struct mount *mnt)
{
	if (!list_is_singular(&mnt->mnt_mounts))
		return nullptr;
	struct mount *child = list_first_entry(&mnt->mnt_mounts, struct mount, mnt_child);
	if (child->mnt_mountpoint != mnt->mnt.mnt_root)
		return nullptr;
	return child;
}

int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	struct mount *parent = mnt->mnt_parent;

	if (mnt == parent)
		return mnt_get_count(mnt) > refcnt;
	// Busy: children, or users beyond the expected references.
	if (!list_empty(&mnt->mnt_mounts) || mnt_get_count(mnt) > refcnt)
		return 1;
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		int count = 1;

		if (!child)
			continue;
		// A copy with children of its own stays: it does not count.
		if (find_topper(child))
			count++;
		else if (!list_empty(&child->mnt_mounts))
			continue;
		if (mnt_get_count(child) > count)
			return 1;
	}
	return 0;
}

void propagate_mount_unlock(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;

	BUG_ON(parent == mnt);
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		if (child)
			child->mnt.mnt_flags &= ~MNT_LOCKED;
	}
}

static void umount_one(struct mount *mnt, struct list_head *to_umount)
{
	clear_mark(mnt);
	mnt->mnt.mnt_flags |= MNT_UMOUNT;
	list_del_init(&mnt->mnt_child);
	list_del_init(&mnt->mnt_umounting);
	list_move_tail(&mnt->mnt_list, to_umount);
}

// Takes a copy along unless something other than a topper or a mount
// being taken along hangs on it; returns whether it marked the copy.
static bool __propagate_umount(struct mount *mnt, struct list_head *to_umount, struct list_head *to_restore)
{
	struct mount *child;

	if (mnt->mnt.mnt_flags & (MNT_UMOUNT | MNT_MARKED))
		return false;
	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
		if (child->mnt_mountpoint == mnt->mnt.mnt_root)
			continue;
		if (!list_empty(&child->mnt_umounting) && is_marked(child))
			continue;
		// It has a child of its own: it stays.
		list_move_tail(&mnt->mnt_umounting, to_restore);
		return false;
	}
	set_mark(mnt);
	if (!(mnt->mnt.mnt_flags & MNT_LOCKED))
		umount_one(mnt, to_umount);
	else
		list_move_tail(&mnt->mnt_umounting, to_restore);
	return true;
}

// The children of what goes: toppers stay to take its place, the rest go.
static void umount_list(struct list_head *to_umount, struct list_head *to_restore)
{
	struct mount *mnt, *child, *tmp;

	list_for_each_entry(mnt, to_umount, mnt_list) {
		list_for_each_entry_safe(child, tmp, &mnt->mnt_mounts, mnt_child) {
			if (child->mnt_mountpoint == mnt->mnt.mnt_root)
				list_move_tail(&child->mnt_umounting, to_restore);
			else
				umount_one(child, to_umount);
		}
	}
}

// What stays slides down to the nearest ancestor that is not going.
static void restore_mounts(struct list_head *to_restore)
{
	while (!list_empty(to_restore)) {
		struct mount *mnt = list_first_entry(to_restore, struct mount, mnt_umounting);
		struct mount *parent = mnt->mnt_parent;
		struct mountpoint *mp = mnt->mnt_mp;

		clear_mark(mnt);
		list_del_init(&mnt->mnt_umounting);
		while (parent->mnt.mnt_flags & MNT_UMOUNT) {
			mp = parent->mnt_mp;
			parent = parent->mnt_parent;
		}
		if (parent != mnt->mnt_parent)
			mnt_change_mountpoint(parent, mp, mnt);
	}
}

int propagate_umount(struct list_head *list)
{
	struct mount *mnt;
	LIST_HEAD(to_restore);
	LIST_HEAD(to_umount);
	LIST_HEAD(visited);

	list_for_each_entry_reverse(mnt, list, mnt_list) {
		struct mount *parent = mnt->mnt_parent;

		if (!list_empty(&mnt->mnt_umounting))
			continue;
		list_add_tail(&mnt->mnt_umounting, &visited);
		struct mount *next;
		for (struct mount *m = propagation_next(parent, parent); m; m = next) {
			struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
			next = propagation_next(m, parent);
			if (!child)
				continue;
			if (!list_empty(&child->mnt_umounting)) {
				// Its group and slaves were handled.
				next = skip_propagation_subtree(m, parent);
				continue;
			}
			if (child->mnt.mnt_flags & MNT_UMOUNT) {
				list_add_tail(&child->mnt_umounting, &visited);
				continue;
			}
			while (__propagate_umount(child, &to_umount, &to_restore)) {
				child = child->mnt_parent;
				if (list_empty(&child->mnt_umounting))
					break;
			}
		}
	}
	umount_list(&to_umount, &to_restore);
	restore_mounts(&to_restore);
	while (!list_empty(&visited)) {
		mnt = list_first_entry(&visited, struct mount, mnt_umounting);
		list_del_init(&mnt->mnt_umounting);
	}
	list_splice_tail(&to_umount, list);
	return 0;
}

/* ---- Listings ---- */

// The first peer of mnt in ns whose root the reader's root reaches.
static struct mount *peer_under_root(struct mount *mnt, struct mnt_namespace *ns, const struct path *root)
{
	struct mount *m = mnt;

	do {
		if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
			return m;
		m = next_peer(m);
	} while (m != mnt);
	return nullptr;
}

int get_dominating_id(struct mount *mnt, const struct path *root)
{
	for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
		struct mount *d = peer_under_root(m, mnt->mnt_ns, root);
		if (d)
			return d->mnt_group_id;
	}
	return 0;
}
