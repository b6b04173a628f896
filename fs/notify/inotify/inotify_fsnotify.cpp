// inotify's side of dispatch: turn an event on a watch into a queued
// record, merge repeats, and queue IN_IGNORED when a watch goes.
#include <zelvo/fsnotify_backend.h>
#include <zelvo/dcache.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include "inotify.h"

// Repeats of the newest record are dropped: same mask, watch and name.
static int inotify_merge(struct fsnotify_group *group, struct fsnotify_event *event)
{
	// On an empty list this would treat the list head as an event, so a record must already be
	// queued when the merge runs.
	struct fsnotify_event *last = list_last_entry(&group->notification_list, struct fsnotify_event, list);
	struct inotify_event_info *old = INOTIFY_E(last), *nev = INOTIFY_E(event);

	// An IN_IGNORED at the tail absorbs nothing, so the end of a watch always stays a record of
	// its own.
	if (old->mask & FS_IN_IGNORED)
		return 0;
	// The cookie is not compared, so two records that differ only there still count as repeats.
	if (old->mask != nev->mask || old->wd != nev->wd || old->name_len != nev->name_len)
		return 0;
	// Lengths are equal by now. Two nameless records match without looking at name, which has no
	// storage when the length is 0.
	return !old->name_len || !strcmp(old->name, nev->name);
}

// Serves both dispatched events and the final IN_IGNORED, which arrives from
// inotify_ignored_and_remove_idr without a name. A merged repeat also returns 0; only a failed
// allocation is reported as an error.
int inotify_handle_inode_event(struct fsnotify_mark *inode_mark, u32 mask, struct inode *inode, struct inode *dir,
			       const struct qstr *name, u32 cookie)
{
	(void)inode;
	(void)dir;
	struct inotify_inode_mark *i_mark = container_of(inode_mark, struct inotify_inode_mark, fsn_mark);
	struct fsnotify_group *group = inode_mark->group;
	// wd is written under idr_lock but read here without it, so one snapshot is taken and used for
	// both the check and the record.
	int wd = READ_ONCE(i_mark->wd);
	int len = name ? (int)name->len : 0;

	// The watch is on its way out.
	if (wd == -1)
		return 0;
	// The name is stored inline with its NUL: "a.txt" adds 5 + 1 bytes, a nameless event adds
	// none.
	auto *event = (struct inotify_event_info *)kmalloc(sizeof(struct inotify_event_info) + (len ? len + 1 : 0),
							    GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL);
	if (!event) {
		// The reader learns that something was lost.
		fsnotify_add_event(group, group->overflow_event, nullptr);
		return -ENOMEM;
	}
	// A deleted or moved directory reports itself without IN_ISDIR.
	if (mask & (FS_DELETE_SELF | FS_MOVE_SELF))
		mask &= ~FS_ISDIR;
	// kmalloc does not clear memory, so each field has to be set before the record is queued.
	fsnotify_init_event(&event->fse);
	event->mask = mask;
	event->wd = wd;
	event->sync_cookie = cookie;
	event->name_len = len;
	if (len) {
		memcpy(event->name, name->name, (size_t)len);
		event->name[len] = 0;
	}
	// A nonzero result means the queue did not take the record, for instance because it was
	// merged, so it is still owned here and must be released.
	if (fsnotify_add_event(group, &event->fse, inotify_merge))
		fsnotify_destroy_event(group, &event->fse);
	// The mark goes only after its event is queued, so the reader sees the event before the
	// IN_IGNORED that ends the watch.
	if (inode_mark->flags & FSNOTIFY_MARK_FLAG_IN_ONESHOT)
		fsnotify_destroy_mark(inode_mark, group);
	return 0;
}

// The mark for id wd with a new reference, or null; idr_lock held.
static struct inotify_inode_mark *inotify_idr_find_locked(struct fsnotify_group *group, int wd)
{
	// The caller keeps idr_lock until the reference is taken; otherwise a concurrent removal could
	// free the mark in between.
	auto *i_mark = (struct inotify_inode_mark *)idr_find(&group->inotify_data.idr, (unsigned long)wd);
	if (i_mark)
		fsnotify_get_mark(&i_mark->fsn_mark);
	return i_mark;
}

// Takes the mark out of the id map and drops the map's reference. If the id is missing or belongs
// to another mark, it warns and leaves the map alone, but wd still ends up as -1.
static void inotify_remove_from_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
	struct inotify_inode_mark *found = nullptr;

	spin_lock(&group->inotify_data.idr_lock);
	int wd = i_mark->wd;
	if (wd == -1) {
		WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", i_mark,
			  i_mark->wd, i_mark->fsn_mark.group);
		goto out;
	}
	found = inotify_idr_find_locked(group, wd);
	if (!found) {
		WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", i_mark,
			  i_mark->wd, i_mark->fsn_mark.group);
		goto out;
	}
	if (found != i_mark) {
		WARN_ONCE(1,
			  "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p found_i_mark=%p found_i_mark->wd=%d "
			  "found_i_mark->group=%p\n",
			  "inotify_remove_from_idr", i_mark, i_mark->wd, i_mark->fsn_mark.group, found, found->wd,
			  found->fsn_mark.group);
		goto out;
	}
	// The id map's reference and the lookup's, at least.
	if (refcount_read(&i_mark->fsn_mark.refcnt) < 2) {
		pr_err("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", i_mark, i_mark->wd,
		       i_mark->fsn_mark.group);
		BUG();
	}
	// The map's reference goes here, while the one from the lookup keeps the mark valid for the
	// write to wd below and is dropped after unlocking.
	idr_remove(&group->inotify_data.idr, (unsigned long)wd);
	fsnotify_put_mark(&i_mark->fsn_mark);
out:
	i_mark->wd = -1;
	spin_unlock(&group->inotify_data.idr_lock);
	if (found)
		fsnotify_put_mark(&found->fsn_mark);
}

// IN_IGNORED must be queued first: once the id is removed, wd is -1 and the handler would return
// without queueing anything.
void inotify_ignored_and_remove_idr(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
	inotify_handle_inode_event(fsn_mark, FS_IN_IGNORED, nullptr, nullptr, nullptr, 0);
	inotify_remove_from_idr(group, container_of(fsn_mark, struct inotify_inode_mark, fsn_mark));
	ucounts_dec(group->inotify_data.ucounts, UCOUNT_INOTIFY_WATCHES);
}

static void inotify_freeing_mark(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
	inotify_ignored_and_remove_idr(fsn_mark, group);
}

// Returning 0 lets idr_for_each carry on, so each leftover entry is visited rather than just the
// first.
static int idr_callback(int id, void *p, void *data)
{
	WARN(1, "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n", id,
	     p, data);
	return 0;
}

static void inotify_free_group_priv(struct fsnotify_group *group)
{
	idr_for_each(&group->inotify_data.idr, idr_callback, group);
	idr_destroy(&group->inotify_data.idr);
	// This is null when inotify_new_group failed before or while charging the instance, and then
	// there is nothing to give back.
	if (group->inotify_data.ucounts)
		ucounts_dec(group->inotify_data.ucounts, UCOUNT_INOTIFY_INSTANCES);
}

static void inotify_free_event(struct fsnotify_group *group, struct fsnotify_event *fsn_event)
{
	(void)group;
	kfree(INOTIFY_E(fsn_event));
}

static void inotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	kmem_cache_free(inotify_inode_mark_cachep, container_of(fsn_mark, struct inotify_inode_mark, fsn_mark));
}

const struct fsnotify_ops inotify_fsnotify_ops = {
	.handle_event = nullptr,
	.handle_inode_event = inotify_handle_inode_event,
	.free_group_priv = inotify_free_group_priv,
	.freeing_mark = inotify_freeing_mark,
	.free_event = inotify_free_event,
	.free_mark = inotify_free_mark,
};
