// What the files of the cgroup core share among themselves.
#pragma once

#include <zelvo/cgroup.h>
#include <zelvo/cgroup_namespace.h>
#include <zelvo/kernfs.h>
#include <zelvo/fs.h>

// The comparison with nullptr cannot fail; it is there so that ss is set inside the loop
// condition, after the bound check has passed. After a full walk ssid equals CGROUP_SUBSYS_COUNT
// and ss still points at the last record.
#define for_each_subsys(ss, ssid) \
	for ((ssid) = 0; (ssid) < CGROUP_SUBSYS_COUNT && ((ss) = &cgroup_subsys_records[ssid]) != nullptr; (ssid)++)
// Visits the controllers whose bit is set in ss_mask: with a mask of 0x5 the body runs for ids 0
// and 2. The macro ends in a bare if, so an else written straight after the body would bind to
// that if. The mask expression is evaluated again on each turn.
#define for_each_subsys_which(ss_mask, ss, ssid)                                                                     \
	for ((ssid) = 0; (ssid) < CGROUP_SUBSYS_COUNT && ((ss) = &cgroup_subsys_records[ssid]) != nullptr; (ssid)++) \
		if ((ss_mask) & (1U << (ssid)))

/* Walks over the live cgroups of a subtree, the subtree's root included. */
#define cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)                                                  \
	for ((d_css) = css_next_descendant_pre(nullptr, &(cgrp)->self); (d_css);                                 \
	     (d_css) = css_next_descendant_pre((d_css), &(cgrp)->self))                                           \
		if (((dsct) = (d_css)->cgroup), cgroup_is_dead(dsct))                                            \
			;                                                                                          \
		else
// The same walk with children before their parents, for work that must take a subtree apart from
// the bottom, as cgroup_control_disable does. The body hangs on the else, so break and continue
// act on the loop itself.
#define cgroup_for_each_live_descendant_post(dsct, d_css, cgrp)                                                 \
	for ((d_css) = css_next_descendant_post(nullptr, &(cgrp)->self); (d_css);                                \
	     (d_css) = css_next_descendant_post((d_css), &(cgrp)->self))                                          \
		if (((dsct) = (d_css)->cgroup), cgroup_is_dead(dsct))                                            \
			;                                                                                          \
		else

/* The set whose effective node for a controller is the given list entry. */
static inline struct css_set *cgroup_cset_of_e_node(struct list_head *l, int ssid)
{
	// A set has one e_cset_node per controller, so stepping back ssid entries and then the offset
	// of the array gives the start of the set. The ssid must be that of the e_csets list which l
	// was taken from, or the result points into the wrong place.
	return (struct css_set *)((char *)l - offsetof(struct css_set, e_cset_node) - (size_t)ssid * sizeof(*l));
}

// Gives 1 << 7 = 128 hash buckets.
#define CGROUP_CSET_TABLE_BITS 7

/* Per open file. */
struct cgroup_open_file_ctx {
	// The namespace cgroup_procs_store hands to cgroup_attach_permission, where it bounds both
	// ends of a move.
	struct cgroup_namespace *ns;
	struct {
		bool started;
		// Holds references on a set and a task while it is positioned, so it has to be ended with
		// css_task_iter_finish.
		struct css_task_iterator iter;
	} procs;
	void *pidlist;
	// The record the last seq start or next returned, for the show handler.
	void *cur;
};

static inline struct cgroup_open_file_ctx *of_ctx(struct kernfs_open_file *of)
{
	return (struct cgroup_open_file_ctx *)of->priv;
}

struct cgroup_mount_ctx {
	// fs_private of the mount's fs_context points at this member, and cgroup_fc2context works back
	// from it to the whole structure.
	struct kernfs_mount_context kfc;
	struct cgroup_hierarchy *root;
	struct cgroup_namespace *ns;
	unsigned int flags;
	bool cpuset_clone_children;
	bool none;
	bool all_ss;
	// One bit per controller id, so ids have to stay below 16.
	u16 subsys_mask;
	char *name;
	char *release_agent;
};

static inline struct cgroup_mount_ctx *cgroup_fc2context(struct fs_context *fc)
{
	struct kernfs_mount_context *kfc = (struct kernfs_mount_context *)fc->fs_private;
	// Subtracts the member's offset, so kfc need not be the first member.
	return container_of(kfc, struct cgroup_mount_ctx, kfc);
}

/* cgroup.cpp */
extern u64 css_serial_next;
// Sets hashed by their array of controller states. Lookup, insertion and removal in
// cgroup-sets.cpp run under cgroup_cset_lock.
extern struct hlist_head cgroup_cset_table[1 << CGROUP_CSET_TABLE_BITS];
extern struct list_head cgroup_hierarchy_list;
extern struct cgroup_file_type cgroup_base_files[];
u32 cgroup_cset_hash(struct cgroup_subsys_state **css);
// A null return means there is no cgroup to work on, which cgroup_procs_store reports as -ENODEV.
// After a successful call cgroup_node_unlock must follow with the same node.
struct cgroup *cgroup_node_lock(struct kernfs_node *kn, bool drain);
void cgroup_node_unlock(struct kernfs_node *kn);
void cgroup_lock_drain(struct cgroup *cgrp);
int cgroup_mkdir_op(struct kernfs_node *parent_kn, const char *name, umode_t mode);
int cgroup_rmdir_op(struct kernfs_node *kn);
int css_create_state(struct cgroup *cgrp, struct cgroup_subsys *ss);
void css_kill(struct cgroup_subsys_state *css);
void cgroup_get_alive(struct cgroup *cgrp);
int cgroup_kn_set_owner(struct kernfs_node *kn);
bool cgroup_is_threaded(struct cgroup *cgrp);
bool cgroup_is_populated(struct cgroup *cgrp);
bool cgroup_is_thread_root(struct cgroup *cgrp);
bool cgroup_is_valid_domain(struct cgroup *cgrp);
bool cgroup_can_be_thread_root(struct cgroup *cgrp);
u16 cgroup_control_mask(struct cgroup *cgrp);
u16 cgroup_ss_mask(struct cgroup *cgrp);
u16 cgroup_calc_subtree_ss_mask(u16 subtree_control, u16 this_ss_mask);
struct cgroup *cset_cgroup_from_root(struct css_set *cset, struct cgroup_hierarchy *root);
struct cgroup_hierarchy *cgroup_hierarchy_of_kf(struct kernfs_root *kf_root);
extern const struct kernfs_root_ops cgroup_kf_syscall_ops;
int cgroup_mount_ctx_init(struct fs_context *fc);
void cgroup_mount_ctx_free(struct fs_context *fc);
void cgroup_hierarchy_init(struct cgroup_hierarchy *root);
/* Builds or reuses the super block of the context's root; 0 or an error. */
int cgroup_mount_tree(struct fs_context *fc);
void cgroup_sb_kill(struct super_block *sb);
void cgroup_dynmods_mode_set(struct cgroup_hierarchy *root, bool on);
int cgroup_show_mount_path(struct seq_file *sf, struct kernfs_node *kf_node, struct kernfs_root *kf_root);
bool css_has_online_children(struct cgroup_subsys_state *css);

/* cgroup-v1.cpp */
extern struct file_system_type cgroup_fs_type;
extern const struct fs_context_operations cgroup1_fs_context_ops;
extern const struct kernfs_root_ops cgroup1_kf_syscall_ops;
int cgroup1_proc_stats_show(struct seq_file *seq, void *v);
bool cgroup1_controller_excluded(int ssid);
void legacy_pid_lists_destroy(struct cgroup *cgrp);
void cgroup1_release_agent_work(struct work_struct *work);

/* cgroup-sets.cpp */
void cgroup_update_populated(struct cgroup *cgrp, bool populated);
// A migration runs in this order: cgroup_mig_ctx_init, cgroup_mig_stage_source for each source
// set, cgroup_mig_prepare_targets, cgroup_mig_stage_task for the tasks, cgroup_mig_run, and
// cgroup_mig_finish. The finish is also due when a step in between failed, because it drops the
// set references.
void cgroup_mig_stage_source(struct css_set *src_cset, struct cgroup *dst_cgrp, struct cgroup_migrate_ctx *mgctx);
int cgroup_mig_prepare_targets(struct cgroup_migrate_ctx *mgctx);
void cgroup_mig_stage_task(struct task_struct *task, struct cgroup_migrate_ctx *mgctx);
int cgroup_mig_run(struct cgroup_migrate_ctx *mgctx);
void cgroup_mig_finish(struct cgroup_migrate_ctx *mgctx);
int cgroup_mig_group(struct task_struct *leader, bool threadgroup, struct cgroup_migrate_ctx *mgctx);
void cgroup_mig_ctx_init(struct cgroup_migrate_ctx *mgctx);
// Must run before subtree_control is changed: cgroup_control_finish with an error goes back to the
// values saved here.
void cgroup_control_save(struct cgroup *cgrp);
void cgroup_control_restore(struct cgroup *cgrp);
void cgroup_control_propagate(struct cgroup *cgrp);
int cgroup_control_apply(struct cgroup *cgrp);
int cgroup_control_enable(struct cgroup *cgrp);
void cgroup_control_finish(struct cgroup *cgrp, int ret);
int cgroup_attach_permission(struct cgroup *src, struct cgroup *dst, struct super_block *sb, bool threadgroup,
			     struct cgroup_namespace *ns);
ssize_t cgroup_procs_store(struct kernfs_open_file *of, char *buf, bool threadgroup);
/* Finds and references the task named in buf (its leader with threadgroup), taking the thread-group lock. */
struct task_struct *cgroup_procs_write_begin(char *buf, bool threadgroup, bool *locked);
// Call it only when cgroup_procs_write_begin returned a task, with the locked value it gave; on an
// error the lock has already been released there.
void cgroup_procs_write_end(struct task_struct *task, bool locked);
void cgroup_link_cset(struct cgroup_cset_link *link, struct css_set *cset, struct cgroup *cgrp);
void css_task_iter_advance_pos(struct css_task_iterator *it);

/* cgroup-files.cpp */
int cgroup_prepare_files(struct cgroup_file_type *cfts, struct cgroup_subsys *ss);
int cgroup_register_files(struct cgroup_subsys *ss, struct cgroup_file_type *cfts);
int cgroup_addrm_files(struct cgroup_subsys_state *css, struct cgroup *cgrp, struct cgroup_file_type cfts[],
		       bool is_add);
int css_show_files(struct cgroup_subsys_state *css);
void css_hide_files(struct cgroup_subsys_state *css);
