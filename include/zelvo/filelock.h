/*
 * Record locks, whole-file locks, leases and delegations. The lock layer
 * is not built yet: no file holds a lock or a lease, so each hook has its
 * final name and signature and finds nothing to do.
 */
#pragma once

#include <zelvo/types.h>

struct file;
struct inode;

static inline void locks_remove_file(struct file *filp) { (void)filp; }
static inline void locks_remove_posix(struct file *filp, void *owner)
{
	(void)filp;
	(void)owner;
}
static inline int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
	(void)inode;
	(void)mode;
	(void)type;
	return 0;
}
static inline int break_lease(struct inode *inode, unsigned int mode) { return __break_lease(inode, mode, 0); }
static inline int break_deleg(struct inode *inode, unsigned int mode) { return __break_lease(inode, mode, 0); }
static inline int break_deleg_wait(struct inode **delegated_inode)
{
	(void)delegated_inode;
	return 0;
}

/* Epoll watches of a file: the event-poll layer is not built yet. */
static inline void eventpoll_release_watched_file(struct file *file) { (void)file; }
