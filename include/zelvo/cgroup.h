/*
 * Control groups as process duplication and exit meet them
 * (kernel/cgroup/cgroup.cpp). The hierarchy, the controllers and migration
 * come with the cgroup core; until then every task is in the one boot css
 * set, whose default cgroup is the root.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/rwsem.h>

struct task_struct;
struct clone_request;
struct cgroup;
struct seq_file;

/* Controller ids. */
enum cgroup_subsys_id {
	cpu_cgrp_id,
	cpuacct_cgrp_id,
	io_cgrp_id,
	memory_cgrp_id,
	net_cls_cgrp_id,
	pids_cgrp_id,
	rdma_cgrp_id,
	CGROUP_SUBSYS_COUNT,
};
#define MAX_CGROUP_TYPE_NAMELEN 32

struct cgroup_subsys;

/* A controller's state in one cgroup; a state flagged not counted is never got nor put. */
#define CSS_NO_REF 0x1
struct cgroup_subsys_state {
	struct cgroup *cgroup;
	refcount_t refcnt;
	unsigned int flags;
	struct cgroup_subsys *ss;
	int id;
	bool online;
	/* The same controller's state in the parent cgroup; null at the root. */
	struct cgroup_subsys_state *parent;
};

/*
 * The tasks of one migration: each moves to dst_cset (null: stays in its
 * own set, as a cancelled move sees it). Controllers iterate it with
 * cgroup_migrate_set_first/next for the controller they serve.
 */
struct cgroup_taskset {
	struct task_struct **tasks;
	unsigned int nr_tasks;
	struct css_set *dst_cset;
	enum cgroup_subsys_id ssid;
	unsigned int cursor;
};
struct task_struct *cgroup_migrate_set_first(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_css);
struct task_struct *cgroup_migrate_set_next(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_css);

/* Interface-file flags. */
#define CGF_ONLY_ON_ROOT 0x1
#define CGF_NOT_ON_ROOT 0x2
#define CGF_V2_ONLY 0x10000
#define CGF_V1_ONLY 0x20000

/* One interface file of a controller; arrays end with an empty name. */
struct cgroup_file_type {
	char name[64];
	unsigned long private_;
	size_t max_write_len;
	unsigned int flags;
	u64 (*read_u64)(struct cgroup_subsys_state *css, struct cgroup_file_type *cft);
	s64 (*read_s64)(struct cgroup_subsys_state *css, struct cgroup_file_type *cft);
	int (*seq_show)(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft);
	int (*write_u64)(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 val);
	int (*write_s64)(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, s64 val);
	ssize_t (*write)(struct cgroup_subsys_state *css, char *buf, size_t nbytes, loff_t off);
};

/* A controller: its operations (each optional), start-up facts, names and file tables. */
struct cgroup_subsys {
	struct cgroup_subsys_state *(*css_alloc)(struct cgroup_subsys_state *parent_css);
	int (*css_online)(struct cgroup_subsys_state *css);
	void (*css_offline)(struct cgroup_subsys_state *css);
	void (*css_released)(struct cgroup_subsys_state *css);
	void (*css_free)(struct cgroup_subsys_state *css);
	void (*css_reset)(struct cgroup_subsys_state *css);
	void (*css_rstat_flush)(struct cgroup_subsys_state *css, int cpu);
	int (*css_extra_stat_show)(struct seq_file *sf, struct cgroup_subsys_state *css);
	int (*css_local_stat_show)(struct seq_file *sf, struct cgroup_subsys_state *css);
	int (*can_attach)(struct cgroup_taskset *tset);
	void (*cancel_attach)(struct cgroup_taskset *tset);
	void (*attach)(struct cgroup_taskset *tset);
	void (*post_attach)(void);
	int (*can_fork)(struct task_struct *task, struct css_set *cset);
	void (*cancel_fork)(struct task_struct *task, struct css_set *cset);
	void (*fork)(struct task_struct *task);
	void (*exit)(struct task_struct *task);
	void (*release)(struct task_struct *task);
	void (*bind)(struct cgroup_subsys_state *root_css);
	/* Set up before memory allocation works ("cpu" and "cpuacct"). */
	bool early_init;
	int id;
	const char *name;
	const char *legacy_name;
	bool implicit_on_dfl;
	bool threaded;
	bool has_fork;
	bool has_exit;
	struct cgroup_file_type *dfl_files;
	struct cgroup_file_type *legacy_files;
	unsigned int depends_on;
};

extern struct cgroup_subsys cgroup_subsys_records[CGROUP_SUBSYS_COUNT];
inline struct cgroup_subsys &cpu_cgrp_subsys = cgroup_subsys_records[cpu_cgrp_id];
inline struct cgroup_subsys &cpuacct_cgrp_subsys = cgroup_subsys_records[cpuacct_cgrp_id];
/* Positive while the cpu controller is bound to the unified hierarchy. */
extern int cpu_cgrp_subsys_on_dfl_key;

/* The cpu controller's operations and files (kernel/sched/group.cpp). */
struct cgroup_subsys_state *cpu_css_alloc(struct cgroup_subsys_state *parent_css);
int cpu_css_online(struct cgroup_subsys_state *css);
void cpu_css_released(struct cgroup_subsys_state *css);
void cpu_css_free(struct cgroup_subsys_state *css);
int cpu_extra_stat_show(struct seq_file *sf, struct cgroup_subsys_state *css);
int cpu_local_stat_show(struct seq_file *sf, struct cgroup_subsys_state *css);
int cpu_can_attach(struct cgroup_taskset *tset);
void cpu_attach(struct cgroup_taskset *tset);
extern struct cgroup_file_type cpu_dfl_files[];
extern struct cgroup_file_type cpu_legacy_files[];
/* The cpuacct controller's (kernel/sched/cpuacct.cpp). */
struct cgroup_subsys_state *cpu_acct_css_alloc(struct cgroup_subsys_state *parent_css);
void cpu_acct_css_free(struct cgroup_subsys_state *css);
extern struct cgroup_file_type cpu_acct_files[];
extern bool cgroup_subsys_enabled_key[CGROUP_SUBSYS_COUNT];
extern u16 cgroup_no_v1_mask;
extern bool cgroup_no_v1_named;
extern u16 cgrp_dfl_root_ss_mask;
extern bool cgroup_debug;
bool cgroup_controller_enabled(int ssid);
/* Start-up: the controllers' ids and names and the early ones' root states; then the rest. */
void cgroup_init_early_boot(void);
void cgroup_init_boot(void);
struct workqueue_struct;
extern struct workqueue_struct *cgroup_offline_wq;
extern struct workqueue_struct *cgroup_release_wq;
extern struct workqueue_struct *cgroup_free_wq;
extern struct workqueue_struct *cgroup_pidlist_destroy_wq;
static inline void css_get(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		refcount_inc(&css->refcnt);
}
static inline void css_put(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		(void)refcount_dec_and_test(&css->refcnt);
}

/* Cgroup flags. */
#define CGRP_FLAG_FREEZE 0x1

struct cgroup {
	unsigned long flags;
	/* Rises with every cgroup.kill. */
	unsigned int kill_seq;
};

/* A set of cgroups, one per hierarchy, that tasks share. */
struct css_set {
	refcount_t refcount;
	/* Live tasks, tasks being migrated, exited tasks not yet released. */
	struct list_head tasks;
	struct list_head mg_tasks;
	struct list_head dying_tasks;
	int nr_tasks;
	struct cgroup *dfl_cgrp;
	/* Each controller's state, by id. */
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
};

extern struct cgroup cgroup_root_default;
extern struct css_set cgroup_boot_cset;
/* Migration takes it for writing; duplication holds it for reading from prepare to commit. */
extern struct rw_semaphore cgroup_threadgroup_sem;

void cgroup_fork_init(struct task_struct *child);
int cgroup_fork_prepare(struct task_struct *child, struct clone_request *args);
void cgroup_fork_cancel(struct task_struct *child, struct clone_request *args);
void cgroup_fork_commit(struct task_struct *child, struct clone_request *args);
void cgroup_task_exit(struct task_struct *tsk);
void cgroup_task_release(struct task_struct *tsk);
void cgroup_task_free(struct task_struct *tsk);

/* A sleep of the current task that a frozen cgroup counts as frozen. */
void cgroup_freezer_enter(void);
void cgroup_freezer_leave(void);

static inline void get_css_set(struct css_set *cset) { refcount_inc(&cset->refcount); }
void put_css_set(struct css_set *cset);

/* Moves a task between sets (either may be null), keeping counts and references. */
void cgroup_task_move(struct task_struct *task, struct css_set *from, struct css_set *to, bool use_mg_tasks);
/* The task's state of a controller (its css set's). */
struct cgroup_subsys_state *task_css(struct task_struct *task, int ssid);
/* Adds execution time to the task's cgroup statistics (cgroups with a parent only). */
void cgroup_account_runtime(struct task_struct *task, u64 delta_ns);
