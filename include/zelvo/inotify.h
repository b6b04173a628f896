/* inotify: per-descriptor event queues on watched inodes (fs/notify/inotify). */
#pragma once

#include <zelvo/types.h>
#include <uapi/inotify.h>

/* Every bit inotify_add_watch accepts. */
#define ALL_INOTIFY_BITS \
	(IN_ALL_EVENTS | IN_UNMOUNT | IN_Q_OVERFLOW | IN_IGNORED | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK | \
	 IN_MASK_CREATE | IN_MASK_ADD | IN_ISDIR | IN_ONESHOT)
static_assert(ALL_INOTIFY_BITS == 0xf700efffU);

/* The limits of "fs/inotify". */
extern int inotify_max_queued_events;

/* Start-up: the mark cache, the limits and their sysctl table. */
int inotify_user_setup(void);
