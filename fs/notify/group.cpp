// Notification groups: one per consumer. A group holds its queue and its
// marks; each mark holds a group reference, so the record outlives its
// last mark.
#include <zelvo/fsnotify_backend.h>
#include <zelvo/fs.h>
#include <zelvo/fcntl.h>
#include <zelvo/slab.h>
#include <zelvo/wait.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// Creates consumer groups, counts the references to them and tears them down in a fixed order. A
// new group starts with one reference, which fsnotify_destroy_group gives up as its last act;
// whichever put brings the count to zero frees the record. Teardown first marks the group as shut
// down, then clears its marks and waits for outstanding users, and only afterwards empties the
// queue.
void fsnotify_group_stop_queueing(struct fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	group->shutdown = true;
	spin_unlock(&group->notification_lock);
}

void fsnotify_get_group(struct fsnotify_group *group) { refcount_inc(&group->refcnt); }

void fsnotify_put_group(struct fsnotify_group *group)
{
	if (!refcount_dec_and_test(&group->refcnt))
		return;
	// The backend's hook must run before kfree because it still reads the group, as inotify's does
	// to empty its id map.
	if (group->ops->free_group_priv)
		group->ops->free_group_priv(group);
	kfree(group);
}

void fsnotify_destroy_group(struct fsnotify_group *group)
{
	fsnotify_group_stop_queueing(group);
	fsnotify_clear_marks_by_group(group, FSNOTIFY_OBJ_TYPE_ANY);
	wait_event(group->notification_waitq, !atomic_read(&group->user_waits));
	// After this no dispatch can still see the group's marks.
	fsnotify_wait_marks_destroyed();
	// Flushing waits until dispatch is over: a handler still running could pass further events, or
	// the overflow event, to this queue.
	fsnotify_flush_notify(group);
	if (group->overflow_event)
		group->ops->free_event(group, group->overflow_event);
	fsnotify_put_group(group);
}

struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops, int flags)
{
	gfp_t gfp = (flags & FSNOTIFY_GROUP_USER) ? GFP_KERNEL_ACCOUNT : GFP_KERNEL;
	auto *group = (struct fsnotify_group *)kzalloc(sizeof(struct fsnotify_group), gfp);

	if (!group)
		return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
	refcount_set(&group->refcnt, 1);
	atomic_set(&group->user_waits, 0);
	spin_lock_init(&group->notification_lock);
	INIT_LIST_HEAD(&group->notification_list);
	__init_waitqueue_head(&group->notification_waitq, "&group->notification_waitq", nullptr);
	group->max_events = 0xffffffffU;
	__mutex_init(&group->mark_mutex, "&group->mark_mutex", nullptr);
	INIT_LIST_HEAD(&group->marks_list);
	group->ops = ops;
	group->flags = flags;
	return group;
}

int fsnotify_fasync(int fd, struct file *file, int on)
{
	auto *group = (struct fsnotify_group *)file->private_data;
	// fasync_helper may return a positive value on success, which is folded to 0 here; any failure
	// becomes -EIO.
	return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}
