/*
 * Control groups (kernel/cgroup/): trees of groups whose directories are a
 * "cgroup2" file system, the controllers' per-group states, the css sets
 * tasks point to, migration between groups, the interface files, and the
 * hooks process duplication and exit call.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/refcount.h>
#include <zelvo/rwsem.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>
#include <zelvo/atomic.h>
#include <zelvo/percpu-refcount.h>
#include <zelvo/workqueue.h>
#include <zelvo/timer.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/idr.h>
#include <zelvo/spinlock.h>
#include <zelvo/seqlock.h>
#include <zelvo/sched.h>

struct task_struct;
struct clone_request;
struct seq_file;
struct kernfs_node;
struct kernfs_root;
struct kernfs_open_file;
struct cgroup_namespace;
struct dentry;
struct file;
struct poll_table_struct;
struct fs_context;
struct fs_parameter;
struct super_block;

/* Controller ids, in table order. */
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
#define CGROUP_FILE_NAME_MAX 98

struct cgroup;
struct cgroup_subsys;
struct cgroup_hierarchy;
struct css_set;

/* State flags. */
#define CSS_STATE_NOREF 0x1
#define CSS_STATE_ONLINE 0x2
#define CSS_STATE_RELEASED 0x4
#define CSS_STATE_VISIBLE 0x8
#define CSS_STATE_DYING 0x10

/* A controller's state in one cgroup; the cgroup's own state has no controller. */
struct cgroup_subsys_state {
	struct cgroup *cgroup;
	struct cgroup_subsys *ss;
	struct percpu_ref refcnt;
	struct list_head sibling;
	struct list_head children;
	struct list_head rstat_css_node;
	int id;
	unsigned int flags;
	u64 serial_nr;
	atomic_t online_cnt;
	struct work_struct destroy_work;
	struct rcu_work destroy_rwork;
	/* The same controller's state in the parent cgroup; null at the root. */
	struct cgroup_subsys_state *parent;
};

/*
 * The tasks of one migration, walked per source set (before the move) or
 * destination set (after it). Controllers iterate it with
 * cgroup_migrate_set_first/next for the controller they serve.
 */
struct cgroup_migrate_set {
	struct list_head src_csets;
	struct list_head dst_csets;
	int nr_tasks;
	int ssid;
	struct list_head *csets;
	struct css_set *cur_cset;
	struct task_struct *cur_task;
};
struct task_struct *cgroup_migrate_set_first(struct cgroup_migrate_set *tset, struct cgroup_subsys_state **dst_css);
struct task_struct *cgroup_migrate_set_next(struct cgroup_migrate_set *tset, struct cgroup_subsys_state **dst_css);

/* Interface-file flags. */
#define CGF_ONLY_ON_ROOT 0x1
#define CGF_NOT_ON_ROOT 0x2
#define CGF_DELEGATABLE 0x4
#define CGF_NO_PREFIX 0x8
#define CGF_WORLD_WRITABLE 0x10
#define CGF_DEBUG 0x20
#define CGF_V2_ONLY 0x10000
#define CGF_V1_ONLY 0x20000
#define CGF_REGISTERED 0x40000

/* A file whose changes are announced at most once per tick. */
struct cgroup_notify_file {
	struct kernfs_node *kn;
	unsigned long notified_at;
	struct timer_list notify_timer;
};

struct kernfs_ops;

/* One interface file; arrays end with an empty name. */
struct cgroup_file_type {
	char name[64];
	unsigned long private_;
	size_t max_write_len;
	unsigned int flags;
	unsigned int file_offset;
	struct cgroup_subsys *ss;
	struct list_head node;
	struct kernfs_ops *kf_ops;
	int (*open)(struct kernfs_open_file *of);
	void (*release)(struct kernfs_open_file *of);
	u64 (*read_u64)(struct cgroup_subsys_state *css, struct cgroup_file_type *cft);
	s64 (*read_s64)(struct cgroup_subsys_state *css, struct cgroup_file_type *cft);
	int (*seq_show)(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	int (*write_u64)(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 val);
	int (*write_s64)(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, s64 val);
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
	unsigned int (*poll)(struct kernfs_open_file *of, struct poll_table_struct *pt);
};

/* Controller flag bits. */
#define CGROUP_SS_EARLY_INIT 0x80
#define CGROUP_SS_IMPLICIT_ON_DFL 0x40
#define CGROUP_SS_THREADED 0x20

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
	int (*can_attach)(struct cgroup_migrate_set *tset);
	void (*cancel_attach)(struct cgroup_migrate_set *tset);
	void (*attach)(struct cgroup_migrate_set *tset);
	void (*post_attach)(void);
	int (*can_fork)(struct task_struct *task, struct css_set *cset);
	void (*cancel_fork)(struct task_struct *task, struct css_set *cset);
	void (*fork)(struct task_struct *task);
	void (*exit)(struct task_struct *task);
	void (*release)(struct task_struct *task);
	void (*bind)(struct cgroup_subsys_state *root_css);
	u8 flags;
	int id;
	const char *name;
	const char *legacy_name;
	struct cgroup_hierarchy *root;
	struct idr css_idr;
	struct list_head cfts;
	struct cgroup_file_type *dfl_files;
	struct cgroup_file_type *legacy_files;
	unsigned int depends_on;
};

extern struct cgroup_subsys cgroup_subsys_records[CGROUP_SUBSYS_COUNT];
inline struct cgroup_subsys &cpu_cgrp_subsys = cgroup_subsys_records[cpu_cgrp_id];
inline struct cgroup_subsys &cpuacct_cgrp_subsys = cgroup_subsys_records[cpuacct_cgrp_id];
inline struct cgroup_subsys &io_cgrp_subsys = cgroup_subsys_records[io_cgrp_id];
inline struct cgroup_subsys &memory_cgrp_subsys = cgroup_subsys_records[memory_cgrp_id];

/*
 * The per-controller switches: enabled at all, and bound to the unified
 * hierarchy (positive while on).
 */
extern int cpu_cgrp_subsys_enabled_key, cpu_cgrp_subsys_on_dfl_key;
extern int cpuacct_cgrp_subsys_enabled_key, cpuacct_cgrp_subsys_on_dfl_key;
extern int io_cgrp_subsys_enabled_key, io_cgrp_subsys_on_dfl_key;
extern int memory_cgrp_subsys_enabled_key, memory_cgrp_subsys_on_dfl_key;
extern int net_cls_cgrp_subsys_enabled_key, net_cls_cgrp_subsys_on_dfl_key;
extern int pids_cgrp_subsys_enabled_key, pids_cgrp_subsys_on_dfl_key;
extern int rdma_cgrp_subsys_enabled_key, rdma_cgrp_subsys_on_dfl_key;

/* The cpu controller's operations and files (kernel/sched/group.cpp). */
struct cgroup_subsys_state *cpu_css_alloc(struct cgroup_subsys_state *parent_css);
int cpu_css_online(struct cgroup_subsys_state *css);
void cpu_css_released(struct cgroup_subsys_state *css);
void cpu_css_free(struct cgroup_subsys_state *css);
int cpu_extra_stat_show(struct seq_file *sf, struct cgroup_subsys_state *css);
int cpu_local_stat_show(struct seq_file *sf, struct cgroup_subsys_state *css);
int cpu_can_attach(struct cgroup_migrate_set *tset);
void cpu_attach(struct cgroup_migrate_set *tset);
extern struct cgroup_file_type cpu_dfl_files[];
extern struct cgroup_file_type cpu_legacy_files[];
/* The cpuacct controller's (kernel/sched/cpuacct.cpp). */
struct cgroup_subsys_state *cpu_acct_css_alloc(struct cgroup_subsys_state *parent_css);
void cpu_acct_css_free(struct cgroup_subsys_state *css);
extern struct cgroup_file_type cpu_acct_files[];
/* The pids controller's (kernel/cgroup/pids.cpp). */
struct cgroup_subsys_state *pids_state_alloc(struct cgroup_subsys_state *parent_css);
void pids_state_free(struct cgroup_subsys_state *css);
int pids_attach_check(struct cgroup_migrate_set *tset);
void pids_attach_abort(struct cgroup_migrate_set *tset);
int pids_fork_check(struct task_struct *task, struct css_set *cset);
void pids_fork_abort(struct task_struct *task, struct css_set *cset);
void pids_task_released(struct task_struct *task);
extern struct cgroup_file_type pids_files[];
/* The net_cls controller's (net/core/net_cls.cpp). */
struct cgroup_subsys_state *net_cls_css_alloc(struct cgroup_subsys_state *parent_css);
int net_cls_css_online(struct cgroup_subsys_state *css);
void net_cls_css_free(struct cgroup_subsys_state *css);
void net_cls_attach(struct cgroup_migrate_set *tset);
extern struct cgroup_file_type net_cls_files[];
/* The rdma controller's (kernel/cgroup/rdma.cpp). */
struct cgroup_subsys_state *rdma_cg_state_alloc(struct cgroup_subsys_state *parent_css);
void rdma_cg_state_offline(struct cgroup_subsys_state *css);
void rdma_cg_state_free(struct cgroup_subsys_state *css);
extern struct cgroup_file_type rdma_cg_files[];
extern u16 cgroup_no_v1_mask;
extern bool cgroup_no_v1_named;
extern bool cgroup_debug;
extern u16 cgroup_dfl_threaded_mask, cgroup_dfl_implicit_mask, cgroup_dfl_inhibit_mask;
extern u16 cgroup_fork_cb_mask, cgroup_canfork_cb_mask, cgroup_exit_cb_mask, cgroup_release_cb_mask;
bool cgroup_controller_enabled(int ssid);
/* Start-up: the controllers' ids and names and the early ones' root states; then the rest. */
void cgroup_init_early_boot(void);
void cgroup_init_boot(void);
extern struct workqueue_struct *cgroup_offline_wq;
extern struct workqueue_struct *cgroup_release_wq;
extern struct workqueue_struct *cgroup_free_wq;
extern struct workqueue_struct *cgroup_pidlist_destroy_wq;

/* A tryget that fails only once the count has reached zero. */
static inline bool cgroup_percpu_ref_tryget(struct percpu_ref *ref) { return percpu_ref_tryget(ref); }
static inline void css_get(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_STATE_NOREF))
		percpu_ref_get(&css->refcnt);
}
static inline void css_put(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_STATE_NOREF))
		percpu_ref_put(&css->refcnt);
}
static inline bool css_tryget(struct cgroup_subsys_state *css)
{
	return (css->flags & CSS_STATE_NOREF) || cgroup_percpu_ref_tryget(&css->refcnt);
}
static inline bool css_tryget_online(struct cgroup_subsys_state *css)
{
	return (css->flags & CSS_STATE_NOREF) || percpu_ref_tryget_live(&css->refcnt);
}

/* Cgroup flags. */
#define CGRP_FLAG_NOTIFY_ON_RELEASE 0x1
#define CGRP_FLAG_CLONE_CHILDREN 0x2
#define CGRP_FLAG_FREEZE 0x4
#define CGRP_FLAG_FROZEN 0x8

/* CPU time in ns: system, user, and all run time. */
struct cgroup_cpu_time_totals {
	u64 stime;
	u64 utime;
	u64 sum_exec_runtime;
};

/*
 * One processor's statistics of a cgroup. updated_children chains the
 * children with pending updates and ends at the cgroup itself;
 * updated_next is null exactly while the cgroup is off the updated tree.
 */
struct cgroup_stat_percpu {
	seqcount_t sync;
	struct cgroup_cpu_time_totals bstat;
	struct cgroup_cpu_time_totals last_bstat;
	struct cgroup_cpu_time_totals subtree_bstat;
	struct cgroup_cpu_time_totals last_subtree_bstat;
	struct cgroup *updated_children;
	struct cgroup *updated_next;
};

/* What the freezer keeps per cgroup. */
struct cgroup_freezer_state {
	bool freeze;
	int e_freeze;
	int nr_frozen_descendants;
	int nr_frozen_tasks;
};

/*
 * Attached BPF programs. effective[i] is what the hooks run (read under
 * RCU, never null once set up); progs[i] is what was attached here, in
 * attach order, with its mode in flags[i]. Each descendant holds a
 * reference on refcnt; its release queues release_work.
 */
struct bpf_prog_array;
struct cgroup_bpf {
	struct bpf_prog_array *effective[MAX_CGROUP_BPF_ATTACH_TYPE];
	struct hlist_head progs[MAX_CGROUP_BPF_ATTACH_TYPE];
	u8 flags[MAX_CGROUP_BPF_ATTACH_TYPE];
	struct list_head storages;
	struct bpf_prog_array *inactive;
	struct percpu_ref refcnt;
	struct work_struct release_work;
};

struct cgroup {
	struct cgroup_subsys_state self;
	unsigned long flags;
	int level;
	int max_depth;
	int nr_descendants;
	int nr_dying_descendants;
	int max_descendants;
	int nr_populated_csets;
	int nr_populated_domain_children;
	int nr_populated_threaded_children;
	int nr_threaded_children;
	unsigned int kill_seq;
	struct kernfs_node *kn;
	struct cgroup_notify_file procs_file;
	struct cgroup_notify_file events_file;
	u16 subtree_control;
	u16 subtree_ss_mask;
	u16 old_subtree_control;
	u16 old_subtree_ss_mask;
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	struct cgroup_hierarchy *root;
	struct list_head cset_links;
	struct list_head e_csets[CGROUP_SUBSYS_COUNT];
	struct cgroup *dom_cgrp;
	struct cgroup *old_dom_cgrp;
	struct cgroup_stat_percpu *rstat_cpu;
	struct list_head rstat_css_list;
	struct cgroup_cpu_time_totals last_bstat;
	struct cgroup_cpu_time_totals bstat;
	struct cputime_reported prev_cputime;
	struct list_head pidlists;
	struct mutex pidlist_mutex;
	struct wait_queue_head offline_waitq;
	struct work_struct release_agent_work;
	struct cgroup_bpf bpf;
	struct cgroup_freezer_state freezer;
	void *bpf_cgrp_storage;
	/* ancestors[i] is the ancestor at level i; the storage follows the record. */
	struct cgroup **ancestors;
};

/* Hierarchy flags. */
#define CGRP_ROOT_NOPREFIX 0x2
#define CGRP_ROOT_XATTR 0x4
#define CGRP_ROOT_NS_DELEGATE 0x8
#define CGRP_ROOT_FAVOR_DYNMODS 0x10
#define CGRP_ROOT_CPUSET_V2_MODE 0x10000
#define CGRP_ROOT_MEMORY_LOCAL_EVENTS 0x20000
#define CGRP_ROOT_MEMORY_RECURSIVE_PROT 0x40000

/* One tree of cgroups and the controllers bound to it. */
struct cgroup_hierarchy {
	struct kernfs_root *kf_root;
	unsigned int subsys_mask;
	int hierarchy_id;
	struct list_head root_list;
	struct callback_head rcu;
	struct cgroup cgrp;
	struct cgroup *cgrp_ancestor_storage;
	atomic_t nr_cgrps;
	unsigned int flags;
	char release_agent_path[4096];
	char name[64];
};

extern struct cgroup_hierarchy cgrp_dfl_root;
extern bool cgroup_dfl_visible;
extern struct mutex cgroup_config_mutex;
extern int cgroup_hierarchy_count;

/* A set of states, one per controller, and of cgroups, one per hierarchy, that tasks share. */
struct css_set {
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	refcount_t refcount;
	struct css_set *dom_cset;
	struct cgroup *dfl_cgrp;
	int nr_tasks;
	/* Live tasks, tasks being migrated, exited tasks not yet released. */
	struct list_head tasks;
	struct list_head mg_tasks;
	struct list_head dying_tasks;
	struct list_head task_iters;
	struct list_head e_cset_node[CGROUP_SUBSYS_COUNT];
	struct list_head threaded_csets;
	struct list_head threaded_csets_node;
	struct hlist_node hlist;
	struct list_head cgrp_links;
	struct list_head mg_src_preload_node;
	struct list_head mg_dst_preload_node;
	struct list_head mg_node;
	struct cgroup *mg_src_cgrp;
	struct cgroup *mg_dst_cgrp;
	struct css_set *mg_dst_cset;
	bool dead;
	struct callback_head rcu_head;
};

/* Links one css set to its cgroup in one hierarchy. */
struct cgroup_cset_link {
	struct cgroup *cgrp;
	struct css_set *cset;
	struct list_head cset_link;
	struct list_head cgrp_link;
};

/* Sets staged for one migration, and the controllers whose states differ. */
struct cgroup_migrate_ctx {
	struct list_head preloaded_src_csets;
	struct list_head preloaded_dst_csets;
	struct cgroup_migrate_set tset;
	u16 ss_mask;
};

extern struct css_set cgroup_boot_cset;
extern int cgroup_cset_count;
/* Migration takes it for writing; duplication holds it for reading from prepare to commit. */
extern struct rw_semaphore cgroup_threadgroup_sem;
/* Guards css sets, their links, task lists and counts; on this system interrupts off. */
extern spinlock_t cgroup_cset_lock;

/* Iterating the tasks of a state. */
#define CSS_ITER_PROCS 0x1
#define CSS_ITER_THREADED 0x2
#define CSS_ITER_SKIPPED 0x10000
struct css_task_iterator {
	struct cgroup_subsys *ss;
	unsigned int flags;
	struct list_head *cset_pos;
	struct list_head *cset_head;
	struct list_head *tcset_pos;
	struct list_head *tcset_head;
	struct list_head *task_pos;
	struct list_head *cur_tasks_head;
	struct css_set *cur_cset;
	struct css_set *cur_dcset;
	struct task_struct *cur_task;
	struct list_head iters_node;
};
void css_task_iter_begin(struct cgroup_subsys_state *css, unsigned int flags, struct css_task_iterator *it);
struct task_struct *css_task_iter_next_task(struct css_task_iterator *it);
void css_task_iter_finish(struct css_task_iterator *it);

void cgroup_fork_init(struct task_struct *child);
int cgroup_fork_prepare(struct task_struct *child, struct clone_request *args);
void cgroup_fork_cancel(struct task_struct *child, struct clone_request *args);
void cgroup_fork_commit(struct task_struct *child, struct clone_request *args);
void cgroup_task_exit(struct task_struct *tsk);
void cgroup_task_release(struct task_struct *tsk);
void cgroup_task_free(struct task_struct *tsk);

/*
 * The freezer (kernel/cgroup/freezer.cpp). The current task parks (the
 * freeze trap, or a sleep a frozen cgroup counts as frozen: stops and the
 * vfork wait) and unparks; always_leave drops the frozen mark even while
 * its cgroup is still freezing.
 */
void cgroup_freezer_task_parked(void);
void cgroup_freezer_task_unparked(bool always_leave);
void cgroup_freezer_set(struct cgroup *cgrp, bool freeze);
void cgroup_freezer_kick_task(struct task_struct *task, bool freeze);
void cgroup_freezer_task_moved(struct task_struct *task, struct cgroup *src, struct cgroup *dst);
void cgroup_freezer_update_state(struct cgroup *cgrp);

static inline void get_css_set(struct css_set *cset) { refcount_inc(&cset->refcount); }
void cgroup_cset_put(struct css_set *cset);
void cgroup_cset_put_locked(struct css_set *cset);
struct css_set *cgroup_find_cset(struct css_set *old_cset, struct cgroup *cgrp);

/* Moves a task between sets (either may be null) under cgroup_cset_lock. */
void cgroup_task_move(struct task_struct *task, struct css_set *from, struct css_set *to, bool use_mg_tasks);
int cgroup_move_task_to(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup);
int cgroup_task_total(struct cgroup *cgrp);
/* The same with cgroup_cset_lock held by the caller. */
int cgroup_own_task_count(struct cgroup *cgrp);
/* The task's state of a controller (its css set's). */
struct cgroup_subsys_state *task_css(struct task_struct *task, int ssid);
/* The task's cgroup in the unified hierarchy. */
struct cgroup *task_dfl_cgroup(struct task_struct *task);
/* Statistics (kernel/cgroup/rstat.cpp). */
int cgroup_rstat_setup(struct cgroup *cgrp);
void cgroup_rstat_teardown(struct cgroup *cgrp);
void cgroup_rstat_mark_updated(struct cgroup *cgrp, int cpu);
void cgroup_account_runtime(struct cgroup *cgrp, u64 delta_ns);
void cgroup_account_cputime_field(struct cgroup *cgrp, int category, u64 delta_ns);
/* The scheduler's entries: charge the task's unified-hierarchy cgroup. */
void cgroup_account_runtime(struct task_struct *task, u64 delta_ns);
void cgroup_account_task_cputime(struct task_struct *task, int category, u64 delta_ns);
void cgroup_rstat_flush(struct cgroup *cgrp);
void cgroup_rstat_flush_tree(struct cgroup *cgrp);
void cgroup_rstat_flush_hook(struct cgroup *cgrp, struct cgroup *parent, int cpu);
/* Folds the per-CPU statistics of the cgroup's subtree, children first. */
void cgroup_rstat_flush(struct cgroup *cgrp);
int cgroup_cputime_stat_show(struct seq_file *seq, struct cgroup *cgrp);

static inline struct cgroup *cgroup_parent(struct cgroup *cgrp)
{
	struct cgroup_subsys_state *parent = cgrp->self.parent;
	return parent ? parent->cgroup : nullptr;
}
static inline bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor)
{
	return cgrp->root == ancestor->root && cgrp->level >= ancestor->level &&
	       cgrp->ancestors[ancestor->level] == ancestor;
}
static inline bool cgroup_is_dead(const struct cgroup *cgrp) { return !(cgrp->self.flags & CSS_STATE_ONLINE); }
static inline bool cgroup_on_dfl(const struct cgroup *cgrp) { return cgrp->root == &cgrp_dfl_root; }
static inline void cgroup_get(struct cgroup *cgrp) { css_get(&cgrp->self); }
static inline void cgroup_put(struct cgroup *cgrp) { css_put(&cgrp->self); }
static inline bool cgroup_tryget(struct cgroup *cgrp) { return css_tryget(&cgrp->self); }

/* Lookups. */
struct cgroup_subsys_state *of_css(struct kernfs_open_file *of);
struct cgroup_subsys_state *cgroup_get_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_find_effective(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_from_subsys_id(int id, struct cgroup_subsys *ss);
/* Either hierarchy version's directory; callers check the version they accept. */
struct cgroup_subsys_state *css_get_from_cgroup_dir(struct dentry *dentry, struct cgroup_subsys *ss);
/* The version-1 file system ("cgroup"). */
extern struct file_system_type cgroup_fs_type;
struct cgroup *cgroup_get_from_path(const char *path);
struct cgroup *cgroup_get_from_id(u64 id);
struct cgroup *cgroup_get_from_fd(int fd);
int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns);

/* Walks; callers hold cgroup_config_mutex or an RCU read lock. */
struct cgroup_subsys_state *css_child_after(struct cgroup_subsys_state *pos, struct cgroup_subsys_state *parent);
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos, struct cgroup_subsys_state *root);
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
						     struct cgroup_subsys_state *root);

/* Registering controller files. */
int cgroup_add_v2_files(struct cgroup_subsys *ss, struct cgroup_file_type *cfts);
int cgroup_add_v1_files(struct cgroup_subsys *ss, struct cgroup_file_type *cfts);
int cgroup_unregister_files(struct cgroup_file_type *cfts);
void cgroup_file_notify(struct cgroup_notify_file *cfile);

/* Sockets' cgroup. */
struct sock_cgroup_data {
	struct cgroup *cgroup;
};
void cgroup_sock_alloc_ref(struct sock_cgroup_data *skcd);
void cgroup_sock_clone_refs(struct sock_cgroup_data *skcd);
void cgroup_sock_release_refs(struct sock_cgroup_data *skcd);

/* /proc/<pid>/cgroup. */
struct pid_namespace;
struct pid;
int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk);

/* The legacy side (kernel/cgroup/cgroup-v1.cpp). */
extern struct cgroup_file_type cgroup1_base_files[];
void cgroup1_queue_release_check(struct cgroup *cgrp);
/* Attaches task to from's cgroup in every hierarchy: 0 or the first error. */
int cgroup_attach_task_all(struct task_struct *from, struct task_struct *task);

/* Mounting and binding. */
int cgroup_setup_hierarchy(struct cgroup_hierarchy *root, u16 ss_mask);
int cgroup_rebind(struct cgroup_hierarchy *dst_root, u16 ss_mask);
