/*
 * System V semaphore sets and undo state (ipc/sem.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/ipc.h>
#include <uapi/sem.h>

struct task_struct;
struct pid;
struct pt_regs;
struct seq_file;
struct timespec64;
struct deferred_wake_list;

/* The largest value, and the bound of an adjustment. */
#define SEMVMX 32767
#define SEMAEM SEMVMX
/* Operations read onto the stack, and values handled in a stack buffer. */
#define SEMOPM_FAST 64
#define SEMMSL_FAST 256
/* The most semaphores a set can have: its allocation stays below 2^31 bytes. */
#define SEM_MAX_NSEMS 67108860

struct sem_entry {
	int semval;
	struct pid *sempid;
	spinlock_t lock;
	struct list_head pending_alter;
	struct list_head pending_const;
	s64 otime;
};

struct sem_set {
	struct kern_ipc_perm perm;
	s64 ctime;
	struct list_head pending_alter;
	struct list_head pending_const;
	struct list_head undo_entries;
	int nsems;
	int complex_count;
	unsigned int use_global_lock;
	struct sem_entry sems[];
};

struct sem_undo_entry;

/* A sleeping call's operations. */
struct sem_pending_op {
	struct list_head link;
	struct task_struct *sleeper;
	struct sem_undo_entry *undo;
	struct pid *pid;
	int status;
	struct sembuf *sops;
	struct sembuf *blocking;
	int nsops;
	bool alter;
	bool dupsop;
};

/* The undo records of the tasks sharing them. */
struct sem_undo_list {
	refcount_t refcount;
	spinlock_t lock;
	struct list_head entries;
};

struct sem_undo_entry {
	struct list_head owner_link;
	struct callback_head rcu;
	struct sem_undo_list *owner;
	struct list_head set_link;
	int semid;
	short semadj[];
};

long ksys_semget(int key, int nsems, int semflg);
/* timeout null: no time-out. */
long do_semtimedop(int semid, struct sembuf __user *tsops, unsigned int nsops, const struct timespec64 *timeout);
long ksys_semtimedop(int semid, struct sembuf __user *tsops, unsigned int nsops, const void __user *timeout);
/* The form of ipc(): a time-out in 32-bit seconds and nanoseconds. */
long compat_ksys_semtimedop(int semid, struct sembuf __user *tsops, unsigned int nsops, const void __user *timeout);
/* layout: IPC_LAYOUT64 for the current records, 0 for the legacy ones. */
long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg, int layout);

/* The lock a call takes: a semaphore's number, or -1 for the whole set. */
int sem_lock_ops(struct sem_set *sma, struct sembuf *sops, int nsops);
void sem_unlock_ops(struct sem_set *sma, int locknum);
void sem_update_after_change(struct sem_set *sma, struct sembuf *sops, int nsops, int otime,
			     struct deferred_wake_list *wake);
void sem_wake_op(struct sem_pending_op *q, int error, struct deferred_wake_list *wake);
void sem_unlink_op(struct sem_set *sma, struct sem_pending_op *q);
struct sem_undo_entry *sem_find_alloc_undo(struct ipc_namespace *ns, int semid);

/* The line format of /proc/sysvipc/sem, and its heading. */
extern const char sem_proc_header[];
int sysvipc_sem_proc_show(struct seq_file *m, void *object);
/* Whether the waiter-count notice was printed this boot; a test clears it to re-arm it. */
extern bool sem_count_notice_told;

/* With DUP_SYSVSEM the child shares the caller's list (made first if missing); else none. */
int copy_semundo(u64 clone_flags, struct task_struct *tsk);
/* Applies and drops the task's undo list. */
void exit_sem(struct task_struct *tsk);
