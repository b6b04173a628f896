/* fanotify: whole-mount, whole-file-system and inode watching (fs/notify/fanotify). */
#pragma once

#include <zelvo/types.h>
#include <uapi/fanotify.h>

/* The queue limit of "fs/fanotify" for new groups. */
extern int fanotify_max_queued_events;

/* The system calls' bodies. */
long do_fanotify_init(unsigned int flags, unsigned int event_f_flags);
long do_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd, const char __user *pathname);

/* Start-up: the mark and event caches, the limits and their sysctl table. */
int fanotify_user_setup(void);
