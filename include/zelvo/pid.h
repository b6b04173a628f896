/*
 * Process ids (kernel/pid.cpp). A pid is a record, not a number: it holds
 * one number per namespace level, from the initial namespace down to the
 * one it was allocated in, and the lists of tasks using it as task pid,
 * thread-group, process-group or session pid.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/wait.h>
#include <zelvo/sched.h>

struct pid_namespace;
struct file;
struct seq_file;

/* A number in one namespace. */
struct upid {
	int nr;
	struct pid_namespace *ns;
};

struct pid {
	refcount_t refs;
	unsigned int level;
	struct hlist_head task_lists[PIDTYPE_MAX];
	struct hlist_head proc_inodes;
	struct wait_queue_head wait_pidfd;
	struct callback_head rcu_head;
	struct upid nr_by_level[1];
};

/* The pid record of the idle tasks: number 0, never freed. */
extern struct pid init_struct_pid;

/* pid_max and its bounds ("pid_max"). */
extern int pid_max;
extern int pid_max_lower;
extern int pid_max_upper;
/* Numbers below this are only handed out before the first wrap. */
#define RESERVED_PIDS 300
#define PID_MAX_DEFAULT 0x8000

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		refcount_inc(&pid->refs);
	return pid;
}
void put_pid(struct pid *pid);

struct pid *pid_alloc(struct pid_namespace *ns, pid_t *wanted, size_t count);
void pid_free(struct pid *pid);
void pid_disable_allocation(struct pid_namespace *ns);

void pid_attach(struct task_struct *task, enum pid_type type);
void pid_detach(struct task_struct *task, enum pid_type type);
void pid_change(struct task_struct *task, enum pid_type type, struct pid *pid);
void pid_transfer(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type);
void pid_exchange_tids(struct task_struct *left, struct task_struct *right);

struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
struct task_struct *task_lookup_pid_ns(pid_t nr, struct pid_namespace *ns);
struct task_struct *task_lookup_vpid(pid_t vnr);
struct task_struct *task_lookup_get_vpid(pid_t vnr);

static inline pid_t pid_nr(const struct pid *pid) { return pid ? pid->nr_by_level[0].nr : 0; }
static inline struct pid_namespace *ns_of_pid(const struct pid *pid)
{
	return pid ? pid->nr_by_level[pid->level].ns : nullptr;
}
static inline bool pid_has_task(const struct pid *pid, enum pid_type type)
{
	return !hlist_empty(&pid->task_lists[type]);
}
static inline pid_t task_pid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr); }
static inline pid_t task_tgid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_TGID, nullptr); }

/* The task owning a link of a pid's list of that type. */
static inline struct task_struct *pid_link_task(struct hlist_node *node, enum pid_type type)
{
	return (struct task_struct *)((char *)(node - type) - offsetof(struct task_struct, pid_hash_links));
}
/* The tasks of a pid's list (the loop body may not unlink the current one). */
#define do_each_pid_task(pid, type, task) \
	for (struct hlist_node *__n = (pid) ? (pid)->task_lists[type].first : nullptr; \
	     __n && ((task) = pid_link_task(__n, type), true); __n = __n->next)

/* Pidfds: "[pidfd]" files whose private data is a pid reference. */
#define PIDFD_READABLE 0x41
unsigned int pidfd_poll_mask(struct pid *pid);
/* The referenced thread-group leader a process descriptor names, or an error pointer. */
struct task_struct *pidfd_get_task(int pidfd, unsigned int *flags);
void pidfd_fdinfo_show(struct seq_file *m, struct pid *pid, struct pid_namespace *ns);
struct file;
/* A reserved close-on-exec descriptor and the file in *ret (the caller installs it): or an error. */
int pidfd_prepare_file(struct pid *pid, unsigned int flags, struct file **ret);
/* The same for a pid whose task is not linked yet (process duplication). */
int pidfd_prepare_new_file(struct pid *pid, unsigned int flags, struct file **ret);
/* The pid of a pidfd's file; -EBADF for other files. */
struct pid *pidfd_pid_of_file(const struct file *file);
/* The pid behind a descriptor, referenced, and the file's flags; -EBADF. */
struct pid *pidfd_get_pid_ref(int fd, unsigned int *flags);
long pidfd_open_core(pid_t upid, unsigned int flags);
long pidfd_getfd_core(int pidfd, int fd, unsigned int flags);

/* Start-up: pid_max and its bounds, the initial namespace's map, the "pid" cache. */
void pid_table_init(void);
