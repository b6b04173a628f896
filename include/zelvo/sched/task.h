/*
 * Making and ending tasks: the duplication request and its entry points
 * (kernel/fork.cpp), task references and kernel stacks, address-space
 * references, and exit (kernel/exit.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/spinlock.h>
#include <zelvo/sched.h>

struct cgroup;
struct css_set;

/* What a new task is made from; built on the caller's stack, all zero unless set. */
struct clone_request {
	u64 flags;
	int __user *pidfd_addr;
	int __user *child_tid_addr;
	int __user *parent_tid_addr;
	const char *name;
	int exit_signal;
	unsigned int is_kthread : 1;
	unsigned int is_io_worker : 1;
	unsigned int is_user_worker : 1;
	unsigned int no_files : 1;
	/* The new user stack (already its top address), its size, the thread pointer. */
	unsigned long stack;
	unsigned long stack_size;
	unsigned long tls;
	/* Wanted pid numbers, one per namespace level from the deepest. */
	pid_t *wanted_pids;
	size_t wanted_pid_count;
	int cgroup_fd;
	unsigned int is_idle : 1;
	/* A thread that starts in kernel code: its function and argument. */
	int (*thread_fn)(void *arg);
	void *thread_arg;
	/* Chosen by cgroup_fork_prepare. */
	struct cgroup *target_cgroup;
	struct css_set *target_css_set;
	unsigned int kill_sequence;
};

/* Ptrace events a duplication may report. */
#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT 6

/* Duplication (kernel/fork.cpp). */
struct task_struct *task_duplicate(struct pid *pid, int trace, int node, struct clone_request *args);
pid_t task_clone(struct clone_request *args);
pid_t kernel_thread_fork(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
pid_t user_mode_thread_fork(int (*fn)(void *), void *arg, unsigned long flags);
int task_idle_fn(void *arg);

/* Task counts: tasks with a pid, successful duplications, the limit. */
extern int task_count_total;
extern unsigned long total_forks;
extern int task_count_limit;
/* The handler of "threads-max": the limit changes only when the whole write is good. */
struct ctl_table;
int threads_max_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* The core-dump filter new address spaces get, as their flags keep it ("coredump_filter="). */
extern unsigned long coredump_filter_default;
int process_count_sum(void);

static inline struct task_struct *get_task_struct(struct task_struct *t)
{
	refcount_inc(&t->refs);
	return t;
}

/* Frees the task record after its last reference. */
void __put_task_struct(struct task_struct *t);
void __put_task_struct_rcu_cb(struct callback_head *rhp);
void free_task(struct task_struct *t);

static inline void put_task_struct(struct task_struct *t)
{
	if (refcount_dec_and_test(&t->refs))
		__put_task_struct(t);
}

/* Drops the RCU-user reference: the last one frees the task after a grace period. */
void task_put_rcu_user(struct task_struct *t);

/* Drops a reference on the task's kernel stack: the last one frees it (the task must be dead). */
void task_stack_put(struct task_struct *t);
/* The kernel-stack statistic falls by one stack. */
void task_stack_account_exit(struct task_struct *t);
/* Writes the stack-end marker into the lowest word of the task's stack. */
void task_stack_end_mark(struct task_struct *t);
#define task_stack_end_magic_set task_stack_end_mark
static inline bool task_stack_end_corrupted(const struct task_struct *t)
{
	return *(const unsigned long *)t->stack != STACK_END_MAGIC;
}

/* The task's handler table loses a reference; the last frees it. */
void sighand_put(struct sighand_struct *sighand);
/* A private copy of the current task's handler table (one reference), or null. */
struct sighand_struct *sighand_copy_current(void);

/* Address-space references (kernel/fork.cpp). */
struct mm_struct *get_task_mm(struct task_struct *task);
struct mm_struct *task_mm_access(struct task_struct *task, unsigned int mode);
void mmput(struct mm_struct *mm);
void mmput_async(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
/* References to the address-space record itself (lazy users, exit). */
void mmgrab(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);
void mm_drop_async(struct mm_struct *mm);
struct mm_struct *mm_struct_alloc(void);
void task_mm_release_exit(struct task_struct *tsk, struct mm_struct *mm);
void task_mm_release_exec(struct task_struct *tsk, struct mm_struct *mm);

/* The clone3 record as the user passes it: every field 64 bits. */
struct clone3_args {
	u64 flags;
	u64 pidfd_addr;
	u64 child_tid_addr;
	u64 parent_tid_addr;
	u64 exit_signal;
	u64 stack;
	u64 stack_size;
	u64 tls;
	u64 wanted_pids_addr;
	u64 wanted_pid_count;
	u64 cgroup_fd;
};
static_assert(sizeof(struct clone3_args) == 88);
static_assert(__builtin_offsetof(struct clone3_args, wanted_pids_addr) == 64);
/* The accepted sizes: up to the thread pointer, with the wanted pids, with the cgroup. */
#define CLONE3_ARGS_SIZE_VER0 64
#define CLONE3_ARGS_SIZE_VER1 80
#define CLONE3_ARGS_SIZE_VER2 88
#define CLONE3_MAX_WANTED_PIDS 32

/* Reads and checks the user record into req (wanted pids into the 32-entry array): 0 or an error. */
int clone3_args_copy(struct clone_request *req, pid_t *wanted_pids, const struct clone3_args __user *uargs,
		     size_t size);
/* The flag and stack rules of clone3, then the child made: its pid, or -EINVAL or task_clone's error. */
long clone3_run(struct clone_request *req);
/* Private copies of what the caller shares, by unshare flags: 0 or an error; on error nothing changed. */
int task_unshare(u64 flags);
/* A private descriptor table for exec: 0 or an error. */
int task_unshare_files(void);

/* Small process calls (kernel/fork.cpp). */
pid_t task_set_tid_address(int __user *tidptr);
int task_walk_process_tree(struct task_struct *top, int (*visitor)(struct task_struct *, void *), void *data);
unsigned int personality_run(unsigned int personality);

/* The command name: set from a string (truncated to 15 characters), copied out NUL-padded. */
void task_set_comm(struct task_struct *tsk, const char *buf);
char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk);

/* Start-up of the process caches and limits (kernel/fork.cpp). */
void fork_cache_init(unsigned long total_pages);
/* The thread limit from the memory size, the boot task's process limits and the initial namespace's maxima. */
void fork_limits_init(unsigned long total_pages);
void process_caches_init(void);
void mm_struct_cache_init(void);

/* Exit (kernel/exit.cpp). */
__noreturn void task_exit(long code);
__noreturn void task_group_exit(int exit_code);
__noreturn void task_make_dead_after_oops(int signr);
void task_release(struct task_struct *p);
bool task_notify_parent_exit(struct task_struct *tsk, int sig);
int pgrp_orphan_check(struct pid *pgrp, struct task_struct *ignored_task);
int pgrp_current_is_orphaned(void);
bool thread_group_exited(struct pid *pid);

/* Waiting for children (kernel/exit.cpp): options of wait4, waitpid and waitid. */
#ifndef WNOHANG
#define WNOHANG 0x1
#define WUNTRACED 0x2
#define WSTOPPED WUNTRACED
#define WEXITED 0x4
#define WCONTINUED 0x8
#define WNOWAIT 0x1000000
#endif
#define WAIT_NOTHREAD 0x20000000
#define WAIT_ALL 0x40000000
#define WAIT_CLONE 0x80000000U
/* Waits for the exit of one task; stores its status word when it was reaped (a positive result). */
long task_wait_pid(pid_t pid, int *status);
long task_wait4(pid_t upid, int __user *stat_addr, int options, void __user *ru);
long task_waitid(int which, pid_t upid, void __user *infop, int options, void __user *ru);
void mm_update_owner(struct mm_struct *mm);
ssize_t oops_count_show(char *buf);
extern atomic_t oops_count;
extern unsigned int oops_limit;
extern atomic_long_t dirty_leak_pages;

/* Clears the signal-pending flag unless a signal is really pending (kernel/signal.cpp). */
void signal_pending_recalc(struct task_struct *t);

/* The task-list lock: parent, child, sibling, thread and pid links. */
extern rwlock_t tasklist_lock;

#define for_each_process(p) list_for_each_entry(p, &init_task.leader_link, leader_link)
