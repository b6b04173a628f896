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
	refcount_t refcnt;
	unsigned int flags;
	struct cgroup_subsys *ss;
	int id;
	bool online;
};

/* A controller. The core grows the operation slots; start-up needs these. */
struct cgroup_subsys {
	struct cgroup_subsys_state *(*css_alloc)(struct cgroup_subsys_state *parent_css);
	void (*css_free)(struct cgroup_subsys_state *css);
	/* Set up before memory allocation works ("cpu" and "cpuacct"). */
	bool early_init;
	int id;
	const char *name;
	const char *legacy_name;
	bool implicit_on_dfl;
	bool threaded;
	bool has_fork;
	bool has_exit;
};

extern struct cgroup_subsys cgroup_subsys_records[CGROUP_SUBSYS_COUNT];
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
