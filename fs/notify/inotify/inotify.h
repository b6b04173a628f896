// What the inotify files share: the watch mark, the queued record and the helpers between them.
#pragma once

#include <zelvo/fsnotify_backend.h>
#include <zelvo/inotify.h>

struct inotify_event_info {
	struct fsnotify_event fse;
	u32 mask;
	int wd;
	u32 sync_cookie;
	int name_len;
	char name[];
};

struct inotify_inode_mark {
	struct fsnotify_mark fsn_mark;
	int wd;
};

static inline struct inotify_event_info *INOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct inotify_event_info, fse);
}

/* The user mask of a mark: events and the two flags a watch can carry. */
static inline u32 inotify_mark_user_mask(struct fsnotify_mark *fsn_mark)
{
	u32 mask = fsn_mark->mask & IN_ALL_EVENTS;
	if (fsn_mark->flags & FSNOTIFY_MARK_FLAG_EXCL_UNLINK)
		mask |= IN_EXCL_UNLINK;
	if (fsn_mark->flags & FSNOTIFY_MARK_FLAG_IN_ONESHOT)
		mask |= IN_ONESHOT;
	return mask;
}

extern const struct fsnotify_ops inotify_fsnotify_ops;
extern struct kmem_cache *inotify_inode_mark_cachep;
extern const struct file_operations inotify_fops;

void inotify_ignored_and_remove_idr(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group);
int inotify_handle_inode_event(struct fsnotify_mark *inode_mark, u32 mask, struct inode *inode, struct inode *dir,
			       const struct qstr *name, u32 cookie);
