/*
 * Record locks, whole-file locks, leases and delegations (fs/locks.cpp).
 * One record type serves every kind of lock and every request; each inode
 * that ever had a lock keeps its three lists in a lock context.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/wait.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/fcntl.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>

struct file;
struct inode;
struct seq_file;
struct files_struct;
struct module;
struct notifier_block;
struct pid_namespace;

#define FL_POSIX 0x1
#define FL_FLOCK 0x2
#define FL_DELEG 0x4
#define FL_ACCESS 0x8
#define FL_EXISTS 0x10
#define FL_LEASE 0x20
#define FL_CLOSE 0x40
#define FL_SLEEP 0x80
#define FL_DOWNGRADE_PENDING 0x100
#define FL_UNLOCK_PENDING 0x200
#define FL_OFDLCK 0x400
#define FL_LAYOUT 0x800

/* The request is queued behind a conflicting lock: the caller waits. */
#define FILE_LOCK_DEFERRED 1

/* Cancels a queued request through a file's lock operation. */
#define F_CANCELLK 1029

/* flock(2) commands. */
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define LOCK_MAND 0x20

struct file_lock;
struct file_lock_context;

struct file_lock_operations {
	void (*fl_copy_lock)(struct file_lock *dst, struct file_lock *fl);
	void (*fl_release_private)(struct file_lock *fl);
};

struct lock_manager_operations {
	struct module *lm_mod_owner;
	fl_owner_t (*lm_get_owner)(fl_owner_t owner);
	void (*lm_put_owner)(fl_owner_t owner);
	void (*lm_notify)(struct file_lock *fl);
	int (*lm_grant)(struct file_lock *fl, int result);
	bool (*lm_break)(struct file_lock *fl);
	int (*lm_change)(struct file_lock *fl, int type, struct list_head *dispose);
	void (*lm_setup)(struct file_lock *fl, void **priv);
	bool (*lm_breaker_owns_lease)(struct file_lock *fl);
	bool (*lm_lock_expirable)(struct file_lock *fl);
	void (*lm_expire_lock)(void);
};

struct file_lock {
	/* What this request waits on; cleared (release) last when it is woken. */
	struct file_lock *fl_blocker;
	struct list_head fl_list;
	/* The global list of held locks, or the hash of blocked POSIX requests. */
	struct hlist_node fl_global_link;
	struct list_head fl_waiters;
	struct list_head fl_waiter_link;
	fl_owner_t fl_owner;
	u32 fl_flags;
	u8 fl_type;
	u32 fl_pid;
	int fl_global_cpu;
	struct wait_queue_head fl_wait;
	struct file *fl_file;
	loff_t fl_start;
	loff_t fl_end;
	struct fasync_struct *fl_fasync;
	unsigned long fl_break_time;
	unsigned long fl_downgrade_time;
	const struct file_lock_operations *fl_ops;
	const struct lock_manager_operations *fl_lm_ops;
	union {
		void *owner;
		unsigned long state;
	} fl_private;
};

struct file_lock_context {
	spinlock_t flc_lock;
	struct list_head flc_flock;
	struct list_head flc_posix;
	struct list_head flc_lease;
};

/* Sysctls "fs/leases-enable" and "fs/lease-break-time" (seconds). */
extern int leases_enable;
extern int lease_break_time;

/* Records. */
struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_copy_lock(struct file_lock *dst, struct file_lock *fl);
void locks_copy_conflock(struct file_lock *dst, struct file_lock *fl);
int locks_delete_block(struct file_lock *waiter);

/* Record locks. */
int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 *flock);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *flock);
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
int vfs_test_lock(struct file *filp, struct file_lock *fl);
void posix_test_lock(struct file *filp, struct file_lock *fl);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl);
static inline int locks_lock_file_wait(struct file *filp, struct file_lock *fl)
{
	return locks_lock_inode_wait(file_inode(filp), fl);
}
/* The pid a lock shows to readers in ns: -1 for OFD locks, 0 when not visible. */
pid_t locks_translate_pid(struct file_lock *fl, struct pid_namespace *ns);

/* Close and release: every descriptor close, the final release, inode destruction. */
void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_remove_file(struct file *filp);
void locks_free_lock_context(struct inode *inode);
bool locks_owner_has_blockers(struct file_lock_context *flctx, fl_owner_t owner);
bool vfs_inode_has_locks(struct inode *inode);

/* flock(2). */
int flock_lock_inode(struct inode *inode, struct file_lock *request);
long ksys_flock(unsigned int fd, unsigned int cmd);

/* Leases. */
int fcntl_setlease(unsigned int fd, struct file *filp, int arg);
int fcntl_getlease(struct file *filp);
int vfs_setlease(struct file *filp, int arg, struct file_lock **lease, void **priv);
int generic_setlease(struct file *filp, int arg, struct file_lock **flp, void **priv);
int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
void lease_get_mtime(struct inode *inode, struct timespec64 *time);
int lease_register_notifier(struct notifier_block *nb);
void lease_unregister_notifier(struct notifier_block *nb);

/* The walk behind /proc/locks; its private state is 16 bytes. */
extern const struct seq_operations locks_seq_operations;

/* The "lock:" lines of a descriptor's fdinfo. */
void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files);

/* Start-up: the caches (core level), then the sysctls and /proc/locks. */
int filelock_init(void);

static inline struct file_lock_context *locks_inode_context(const struct inode *inode)
{
	return __atomic_load_n(&inode->i_lock_ctx, __ATOMIC_ACQUIRE);
}

/* Opens and truncations meet leases here; only inodes with leases pay for it. */
static inline int break_lease(struct inode *inode, unsigned int mode)
{
	struct file_lock_context *ctx = locks_inode_context(inode);

	if (ctx && !list_empty_careful(&ctx->flc_lease))
		return __break_lease(inode, mode, FL_LEASE);
	return 0;
}

static inline int break_deleg(struct inode *inode, unsigned int mode)
{
	struct file_lock_context *ctx = locks_inode_context(inode);

	if (ctx && !list_empty_careful(&ctx->flc_lease))
		return __break_lease(inode, mode, FL_DELEG);
	return 0;
}

/*
 * Asks a delegation holder to give way without waiting; on -EWOULDBLOCK the
 * inode comes back referenced in *delegated_inode for the caller to wait on
 * (outside its locks) before it tries again.
 */
static inline int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
	int ret = break_deleg(inode, O_WRONLY | O_NONBLOCK);

	if (ret == -EWOULDBLOCK && delegated_inode) {
		*delegated_inode = inode;
		ihold(inode);
	}
	return ret;
}

/* After an operation met a delegation: wait for its break, drop the inode. */
static inline int break_deleg_wait(struct inode **delegated_inode)
{
	int ret = __break_lease(*delegated_inode, O_WRONLY, FL_DELEG);

	iput(*delegated_inode);
	*delegated_inode = nullptr;
	return ret;
}

