// What the notification core's files share among themselves.
#pragma once

#include <zelvo/fsnotify_backend.h>
#include <zelvo/fs.h>

struct kmem_cache;
extern struct kmem_cache *fsnotify_mark_connector_cachep;

/* Sets up the mark reaper; part of the core's start-up. */
void fsnotify_marks_init(void);

/*
 * Delivery order of groups: higher priority first, then the group at the
 * higher address; a missing group sorts last. Negative when a goes first.
 */
static inline int fsnotify_compare_groups(const struct fsnotify_group *a, const struct fsnotify_group *b)
{
	if (a == b)
		return 0;
	if (!a)
		return 1;
	if (!b)
		return -1;
	if (a->priority != b->priority)
		return a->priority < b->priority ? 1 : -1;
	return a < b ? 1 : -1;
}

/* The child events a directory's marks want, or 0 when none watches children. */
static inline u32 fsnotify_inode_watches_children(const struct inode *inode)
{
	u32 mask = READ_ONCE(inode->i_fsnotify_mask);
	if (!(mask & FS_EVENT_ON_CHILD))
		return 0;
	return mask & FS_EVENTS_POSS_ON_CHILD;
}
