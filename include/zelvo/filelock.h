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

/*
 * The fcntl side of record locks and leases. With no lock table no lock
 * conflicts, so a test finds none (F_UNLCK); a lock cannot be recorded,
 * so setting one reports no locks available; no file holds a lease.
 */
#include <zelvo/fcntl.h>
#include <zelvo/errno.h>

static inline int fcntl_test_no_lock(s16 *l_type, unsigned int cmd)
{
	// An OFD query may also ask with F_UNLCK.
	if (*l_type != F_RDLCK && *l_type != F_WRLCK && !(cmd == F_OFD_GETLK && *l_type == F_UNLCK))
		return -EINVAL;
	*l_type = F_UNLCK;
	return 0;
}
static inline int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock)
{
	(void)filp;
	return fcntl_test_no_lock(&flock->l_type, cmd);
}
static inline int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 *flock)
{
	(void)filp;
	return fcntl_test_no_lock(&flock->l_type, cmd);
}
static inline int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock)
{
	(void)fd;
	(void)filp;
	(void)cmd;
	(void)flock;
	return -ENOLCK;
}
static inline int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *flock)
{
	(void)fd;
	(void)filp;
	(void)cmd;
	(void)flock;
	return -ENOLCK;
}
static inline int fcntl_setlease(unsigned int fd, struct file *filp, int arg)
{
	(void)fd;
	(void)filp;
	(void)arg;
	return -EINVAL;
}
static inline int fcntl_getlease(struct file *filp)
{
	(void)filp;
	return F_UNLCK;
}
