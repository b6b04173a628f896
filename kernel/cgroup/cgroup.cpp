// The cgroup core: the controller table, subsystem states and their life
// cycle, cgroups made and removed as directories, lookups and walks, the
// unified hierarchy, the "cgroup2" file system and start-up.
#include "cgroup-internal.h"

#include <zelvo/init.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/dcache.h>
#include <zelvo/file.h>
#include <zelvo/seq_file.h>
#include <zelvo/cred.h>
#include <zelvo/kobject.h>
#include <zelvo/sysfs.h>
#include <zelvo/string_helpers.h>
#include <zelvo/memcontrol.h>
#include <zelvo/blk-cgroup.h>
#include <zelvo/proc_fs.h>

// Serialises changes to the tree, the states and the controller masks. Holders may sleep. The cset
// lock nests inside it, as in cgroup_path_ns and cgroup_setup_hierarchy; the reverse order is
// impossible, because a mutex cannot be taken under a spin lock.
DEFINE_MUTEX(cgroup_config_mutex);
// Guards the links between css sets and cgroups, the e_csets lists and the descendant and frozen
// counters of ancestors. Holders must not sleep, which is why cgroup_setup_hierarchy allocates its
// link records before taking it.
DEFINE_SPINLOCK(cgroup_cset_lock);
DECLARE_RWSEM(cgroup_threadgroup_sem);

// The unified hierarchy. Its root carries CSS_STATE_NOREF, so it is not reference counted, and
// controllers that leave a legacy hierarchy come back to it.
struct cgroup_hierarchy cgrp_dfl_root;
bool cgroup_dfl_visible;
LIST_HEAD(cgroup_hierarchy_list);
int cgroup_hierarchy_count;
static DEFINE_IDR(cgroup_hierarchy_ids);
// Next creation number, shared by cgroups and controller states. New children are added at the
// tail of the sibling list, so these numbers rise along it; css_child_after depends on that order
// to resume from a position that has been unlinked.
u64 css_serial_next = 1;

// Points a list head of the boot set at itself, which is what an empty list looks like. It makes
// the lists usable from static initialisation, with no start-up code run first.
#define BOOT_CSET_LIST(field) LIST_HEAD_INIT(cgroup_boot_cset.field)
// Static, so that tasks forked before start-up (and in programs that never
// run it) already find a usable set.
struct css_set cgroup_boot_cset = {
	.subsys = {},
	.refcount = REFCOUNT_INIT(1),
	.dom_cset = &cgroup_boot_cset,
	.dfl_cgrp = &cgrp_dfl_root.cgrp,
	.nr_tasks = 0,
	.tasks = BOOT_CSET_LIST(tasks),
	.mg_tasks = BOOT_CSET_LIST(mg_tasks),
	.dying_tasks = BOOT_CSET_LIST(dying_tasks),
	.task_iters = BOOT_CSET_LIST(task_iters),
	.e_cset_node = {BOOT_CSET_LIST(e_cset_node[0]), BOOT_CSET_LIST(e_cset_node[1]),
			BOOT_CSET_LIST(e_cset_node[2]), BOOT_CSET_LIST(e_cset_node[3]),
			BOOT_CSET_LIST(e_cset_node[4]), BOOT_CSET_LIST(e_cset_node[5]),
			BOOT_CSET_LIST(e_cset_node[6])},
	.threaded_csets = BOOT_CSET_LIST(threaded_csets),
	.threaded_csets_node = BOOT_CSET_LIST(threaded_csets_node),
	.hlist = {},
	.cgrp_links = BOOT_CSET_LIST(cgrp_links),
	.mg_src_preload_node = BOOT_CSET_LIST(mg_src_preload_node),
	.mg_dst_preload_node = BOOT_CSET_LIST(mg_dst_preload_node),
	.mg_node = BOOT_CSET_LIST(mg_node),
};
static_assert(CGROUP_SUBSYS_COUNT == 7, "the boot set lists one effective node per controller");
// Number of sets in the table below. It starts at 1 for the boot set, and cgroup_setup_hierarchy
// sizes its link allocation from it.
int cgroup_cset_count;
struct hlist_head cgroup_cset_table[1 << CGROUP_CSET_TABLE_BITS];

// Set by "cgroup_debug": debug files are shown.
bool cgroup_debug;

// One bit per controller id, filled in by cgroup_init_boot: controllers that work in threaded
// groups, those that are on implicitly, and those with no files for the unified hierarchy, which
// cannot be enabled there.
u16 cgroup_dfl_threaded_mask, cgroup_dfl_implicit_mask, cgroup_dfl_inhibit_mask;
// Bits of the controllers that have the given callback, gathered in cgroup_subsys_init_one, so
// that a caller can visit just those instead of testing each record.
u16 cgroup_fork_cb_mask, cgroup_canfork_cb_mask, cgroup_exit_cb_mask, cgroup_release_cb_mask;
// Controllers kept out of version-1 mounts, and whether named ones are.
u16 cgroup_no_v1_mask;
bool cgroup_no_v1_named;

// A pair per controller: whether it is enabled, cleared by the "cgroup_disable" boot switch, and
// whether it sits on the unified hierarchy, kept current by cgroup_on_dfl_key_set.
int cpu_cgrp_subsys_enabled_key = 1, cpu_cgrp_subsys_on_dfl_key;
int cpuacct_cgrp_subsys_enabled_key = 1, cpuacct_cgrp_subsys_on_dfl_key;
int io_cgrp_subsys_enabled_key = 1, io_cgrp_subsys_on_dfl_key;
int memory_cgrp_subsys_enabled_key = 1, memory_cgrp_subsys_on_dfl_key;
int net_cls_cgrp_subsys_enabled_key = 1, net_cls_cgrp_subsys_on_dfl_key;
int pids_cgrp_subsys_enabled_key = 1, pids_cgrp_subsys_on_dfl_key;
int rdma_cgrp_subsys_enabled_key = 1, rdma_cgrp_subsys_on_dfl_key;

// Indexed by controller id, so the order must match cgroup_subsys_name, cgroup_on_dfl_keys and
// cgroup_subsys_records. A mismatch would still compile and would switch the wrong controller.
static int *const cgroup_enabled_keys[CGROUP_SUBSYS_COUNT] = {
	&cpu_cgrp_subsys_enabled_key,  &cpuacct_cgrp_subsys_enabled_key, &io_cgrp_subsys_enabled_key,
	&memory_cgrp_subsys_enabled_key, &net_cls_cgrp_subsys_enabled_key, &pids_cgrp_subsys_enabled_key,
	&rdma_cgrp_subsys_enabled_key,
};
static int *const cgroup_on_dfl_keys[CGROUP_SUBSYS_COUNT] = {
	&cpu_cgrp_subsys_on_dfl_key,  &cpuacct_cgrp_subsys_on_dfl_key, &io_cgrp_subsys_on_dfl_key,
	&memory_cgrp_subsys_on_dfl_key, &net_cls_cgrp_subsys_on_dfl_key, &pids_cgrp_subsys_on_dfl_key,
	&rdma_cgrp_subsys_on_dfl_key,
};

bool cgroup_controller_enabled(int ssid) { return READ_ONCE(*cgroup_enabled_keys[ssid]) > 0; }

/* ---- Controllers ---- */

// Their ids in this order.
static const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT] = {
	"cpu", "cpuacct", "io", "memory", "net_cls", "pids", "rdma",
};

// The position in this array becomes the controller's id in cgroup_init_early_boot. A record
// without dfl_files (cpuacct, net_cls) is inhibited on the unified hierarchy, and one whose two
// file pointers are equal (pids, rdma) registers a single table for both kinds. Names are left
// unset here and filled in at early boot, which warns if one is already present.
struct cgroup_subsys cgroup_subsys_records[CGROUP_SUBSYS_COUNT] = {
	{
		.css_alloc = cpu_css_alloc,
		.css_online = cpu_css_online,
		.css_released = cpu_css_released,
		.css_free = cpu_css_free,
		.css_extra_stat_show = cpu_extra_stat_show,
		.css_local_stat_show = cpu_local_stat_show,
		.can_attach = cpu_can_attach,
		.attach = cpu_attach,
		.flags = CGROUP_SS_EARLY_INIT | CGROUP_SS_THREADED,
		.dfl_files = cpu_dfl_files,
		.legacy_files = cpu_legacy_files,
	},
	{
		.css_alloc = cpu_acct_css_alloc,
		.css_free = cpu_acct_css_free,
		.flags = CGROUP_SS_EARLY_INIT,
		.legacy_files = cpu_acct_files,
	},
	{
		.css_alloc = blkcg_css_alloc,
		.css_online = blkcg_css_online,
		.css_offline = blkcg_css_offline,
		.css_free = blkcg_css_free,
		.css_rstat_flush = blkcg_rstat_flush,
		.exit = blkcg_exit,
		.legacy_name = "blkio",
		.dfl_files = blkcg_files,
		.legacy_files = blkcg_legacy_files,
		.depends_on = 1U << memory_cgrp_id,
	},
	{
		.css_alloc = memcg_css_alloc,
		.css_online = memcg_css_online,
		.css_offline = memcg_css_offline,
		.css_released = memcg_css_released,
		.css_free = memcg_css_free,
		.css_reset = memcg_css_reset,
		.css_rstat_flush = memcg_css_rstat_flush,
		.can_attach = memcg_can_attach,
		.cancel_attach = memcg_cancel_attach,
		.post_attach = memcg_post_attach,
		.dfl_files = memory_files,
		.legacy_files = memory_legacy_files,
	},
	{
		.css_alloc = net_cls_css_alloc,
		.css_online = net_cls_css_online,
		.css_free = net_cls_css_free,
		.attach = net_cls_attach,
		.legacy_files = net_cls_files,
	},
	{
		.css_alloc = pids_state_alloc,
		.css_free = pids_state_free,
		.can_attach = pids_attach_check,
		.cancel_attach = pids_attach_abort,
		.can_fork = pids_fork_check,
		.cancel_fork = pids_fork_abort,
		.release = pids_task_released,
		.flags = CGROUP_SS_THREADED,
		.dfl_files = pids_files,
		.legacy_files = pids_files,
	},
	{
		.css_alloc = rdma_cg_state_alloc,
		.css_offline = rdma_cg_state_offline,
		.css_free = rdma_cg_state_free,
		.dfl_files = rdma_cg_files,
		.legacy_files = rdma_cg_files,
	},
};

/* ---- Cgroup predicates and masks ---- */

bool cgroup_is_threaded(struct cgroup *cgrp) { return cgrp->dom_cgrp != cgrp; }

// Counts the group's own populated css sets plus its populated children, domain and threaded. Any
// non-zero sum means that tasks live somewhere at or below it, and cgroup_destroy then answers
// -EBUSY.
bool cgroup_is_populated(struct cgroup *cgrp)
{
	return cgrp->nr_populated_csets + cgrp->nr_populated_domain_children + cgrp->nr_populated_threaded_children;
}

// Looks at the group's own css sets alone, unlike cgroup_is_populated, which also takes in the
// children.
static bool cgroup_has_tasks(struct cgroup *cgrp) { return cgrp->nr_populated_csets; }

// A domain becomes a thread root in one of two ways: it has threaded children, or it holds tasks
// itself while passing threaded controllers on to its children.
bool cgroup_is_thread_root(struct cgroup *cgrp)
{
	if (cgroup_is_threaded(cgrp))
		return false;
	if (cgrp->nr_threaded_children)
		return true;
	return cgroup_has_tasks(cgrp) && (cgrp->subtree_control & cgroup_dfl_threaded_mask);
}

// A domain is unusable as such when an ancestor below the root is threaded or a thread root. The
// walk starts at the parent, so the group's own thread-root status does not count against it.
bool cgroup_is_valid_domain(struct cgroup *cgrp)
{
	if (cgroup_is_threaded(cgrp))
		return false;
	// The root may mix threads and domains.
	while ((cgrp = cgroup_parent(cgrp))) {
		if (cgroup_parent(cgrp) && (cgroup_is_thread_root(cgrp) || cgroup_is_threaded(cgrp)))
			return false;
	}
	return true;
}

// Tells whether threaded children could be put under this group. The root qualifies at once.
// Others must be domains without populated domain children, and may have only threaded controllers
// in subtree_control: with cpu and pids threaded (mask 0x21), a value of 0x20 passes and 0x28,
// which adds memory, does not.
bool cgroup_can_be_thread_root(struct cgroup *cgrp)
{
	if (!cgroup_parent(cgrp))
		return true;
	if (cgroup_is_threaded(cgrp))
		return false;
	if (cgrp->nr_populated_domain_children)
		return false;
	if (cgrp->subtree_control & ~cgroup_dfl_threaded_mask)
		return false;
	return true;
}

// Controllers that may be used in this group, as its parent granted them. With a parent
// subtree_control of 0x2d (cpu, io, memory, pids), a domain child gets 0x2d and a threaded child
// 0x2d & 0x21 = 0x21.
u16 cgroup_control_mask(struct cgroup *cgrp)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	u16 root_ss_mask = (u16)cgrp->root->subsys_mask;

	if (parent) {
		u16 ss_mask = parent->subtree_control;
		if (cgroup_is_threaded(cgrp))
			ss_mask &= cgroup_dfl_threaded_mask;
		return ss_mask;
	}
	// The unified root does not offer controllers that have no files there or that are on anyway.
	// With the seven enabled, 0x7f loses cpuacct and net_cls (0x12) and leaves 0x6d.
	if (cgroup_on_dfl(cgrp))
		root_ss_mask &= (u16) ~(cgroup_dfl_inhibit_mask | cgroup_dfl_implicit_mask);
	return root_ss_mask;
}

// Like cgroup_control_mask, but built from subtree_ss_mask, so it also covers controllers that are
// on without being asked for: implicit ones and those another controller depends on. The root is
// not filtered for the same reason.
u16 cgroup_ss_mask(struct cgroup *cgrp)
{
	struct cgroup *parent = cgroup_parent(cgrp);

	if (parent) {
		u16 ss_mask = parent->subtree_ss_mask;
		if (cgroup_is_threaded(cgrp))
			ss_mask &= cgroup_dfl_threaded_mask;
		return ss_mask;
	}
	return (u16)cgrp->root->subsys_mask;
}

// Widens the requested controllers by the implicit ones and by dependencies, repeating until a
// pass adds nothing, so that chains of dependencies are followed. A request for io (0x4) gains
// memory and becomes 0xc; the second pass gives 0xc again and ends the loop.
u16 cgroup_calc_subtree_ss_mask(u16 subtree_control, u16 this_ss_mask)
{
	u16 cur_ss_mask = subtree_control;
	struct cgroup_subsys *ss;
	int ssid;

	cur_ss_mask |= cgroup_dfl_implicit_mask;
	while (true) {
		u16 new_ss_mask = cur_ss_mask;
		for_each_subsys_which(cur_ss_mask, ss, ssid) new_ss_mask |= (u16)ss->depends_on;
		// Limits the result to what this group has. If memory (0x8) is missing here, a request for
		// io stays 0x4: the dependency is dropped and io is still kept.
		new_ss_mask &= this_ss_mask;
		if (new_ss_mask == cur_ss_mask)
			break;
		cur_ss_mask = new_ss_mask;
	}
	return cur_ss_mask;
}

/* ---- References and lookups ---- */

void cgroup_get_alive(struct cgroup *cgrp)
{
	// For callers that know the group is alive, for example because they hold the config mutex.
	// Where it may be dying, cgroup_tryget is the call to use, since it can fail.
	WARN_ON_ONCE(cgroup_is_dead(cgrp));
	cgroup_get(cgrp);
}

// Finds the state behind an open control file. The file's node carries its file type and the
// parent directory's node carries the cgroup. Files without a controller belong to the cgroup's
// own base state.
struct cgroup_subsys_state *of_css(struct kernfs_open_file *of)
{
	struct cgroup *cgrp = (struct cgroup *)of->kn->parent->priv;
	struct cgroup_file_type *cft = (struct cgroup_file_type *)of->kn->priv;

	if (cft->ss)
		return rcu_dereference_raw(cgrp->subsys[cft->ss->id]);
	return &cgrp->self;
}

static struct cgroup_subsys_state *cgroup_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	return ss ? rcu_dereference_raw(cgrp->subsys[ss->id]) : &cgrp->self;
}

// Nearest state of the controller at or above the group, which is the one that governs it when the
// controller is not enabled there. No reference is taken, so the caller must keep the result alive
// by RCU or a lock.
struct cgroup_subsys_state *css_find_effective(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	if (!ss)
		return &cgrp->self;
	for (; cgrp; cgrp = cgroup_parent(cgrp)) {
		struct cgroup_subsys_state *css = rcu_dereference_raw(cgrp->subsys[ss->id]);
		if (css)
			return css;
	}
	// Reached when not even the root of this hierarchy has the controller, as when it is attached
	// to another one. The boot set holds the controller's root state.
	return cgroup_boot_cset.subsys[ss->id];
}

// Same climb as css_find_effective, but the result is returned with a reference. A state that is
// already going offline fails css_tryget_online and the climb moves on to its parent.
struct cgroup_subsys_state *cgroup_get_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	rcu_read_lock();
	for (; cgrp; cgrp = cgroup_parent(cgrp)) {
		struct cgroup_subsys_state *css = rcu_dereference(cgrp->subsys[ss->id]);
		if (css && css_tryget_online(css)) {
			rcu_read_unlock();
			return css;
		}
	}
	rcu_read_unlock();
	struct cgroup_subsys_state *css = cgroup_boot_cset.subsys[ss->id];
	css_get(css);
	return css;
}

// A null result covers both cases, no state here or one that is on its way out. With a null ss it
// works on the cgroup's own base state.
static struct cgroup_subsys_state *css_tryget_live(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	struct cgroup_subsys_state *css = cgroup_css(cgrp, ss);
	if (css && !css_tryget_online(css))
		css = nullptr;
	return css;
}

// Finds nothing for an id whose state is still being built or has been released: css_create_state
// reserves the id with a null pointer, and css_release_work puts null back.
struct cgroup_subsys_state *css_from_subsys_id(int id, struct cgroup_subsys *ss)
{
	return (struct cgroup_subsys_state *)idr_find(&ss->css_idr, (unsigned long)id);
}

extern struct file_system_type cgroup2_fs_type;

// Turns an open cgroup directory into a referenced state. Anything that is not a directory of one
// of the two cgroup file systems gives -EBADF; a missing or dying state gives -ENOENT. The caller
// must drop the reference.
struct cgroup_subsys_state *css_get_from_cgroup_dir(struct dentry *dentry, struct cgroup_subsys *ss)
{
	struct kernfs_node *kn = kernfs_node_of_dentry(dentry);
	struct file_system_type *s_type = dentry->d_sb->s_type;
	struct cgroup_subsys_state *css = nullptr;

	if ((s_type != &cgroup2_fs_type && s_type != &cgroup_fs_type) || !kn || kernfs_type(kn) != KERNFS_NODE_DIR)
		return (struct cgroup_subsys_state *)ERR_PTR(-EBADF);
	// The node can outlive its cgroup. css_release_work clears priv, and the record is freed only
	// after an RCU grace period, so inside this section a non-null pointer is still valid memory
	// and the tryget decides whether it is alive.
	rcu_read_lock();
	struct cgroup *cgrp = (struct cgroup *)rcu_dereference(kn->priv);
	if (cgrp)
		css = css_tryget_live(cgrp, ss);
	rcu_read_unlock();
	return css ? css : (struct cgroup_subsys_state *)ERR_PTR(-ENOENT);
}

static struct cgroup *current_cgns_cgroup_from_root(struct cgroup_hierarchy *root)
{
	struct css_set *cset = current->nsproxy->cgroup_ns->root_cset;
	return cset_cgroup_from_root(cset, root);
}

// Resolves the path from the root of the caller's cgroup namespace in the unified hierarchy, not
// from the real root. The node reference from the walk is dropped once the cgroup itself has been
// pinned; the caller owns that cgroup reference.
struct cgroup *cgroup_get_from_path(const char *path)
{
	struct cgroup *root_cgrp = current_cgns_cgroup_from_root(&cgrp_dfl_root);
	struct kernfs_node *kn = kernfs_walk_and_get_ns(root_cgrp->kn, path, nullptr);
	struct cgroup *cgrp;

	if (!kn)
		return (struct cgroup *)ERR_PTR(-ENOENT);
	if (kernfs_type(kn) != KERNFS_NODE_DIR) {
		kernfs_put(kn);
		return (struct cgroup *)ERR_PTR(-ENOTDIR);
	}
	rcu_read_lock();
	cgrp = (struct cgroup *)rcu_dereference(kn->priv);
	if (!cgrp || !cgroup_tryget(cgrp))
		cgrp = (struct cgroup *)ERR_PTR(-ENOENT);
	rcu_read_unlock();
	kernfs_put(kn);
	return cgrp;
}

// Ids are global, so the group found is checked against the caller's namespace afterwards. One
// outside it gives the same -ENOENT as an id that does not exist, which keeps its existence
// hidden.
struct cgroup *cgroup_get_from_id(u64 id)
{
	struct kernfs_node *kn = kernfs_get_node_by_id(cgrp_dfl_root.kf_root, id);
	struct cgroup *cgrp;

	if (!kn)
		return (struct cgroup *)ERR_PTR(-ENOENT);
	if (kernfs_type(kn) != KERNFS_NODE_DIR) {
		kernfs_put(kn);
		return (struct cgroup *)ERR_PTR(-ENOENT);
	}
	rcu_read_lock();
	cgrp = (struct cgroup *)rcu_dereference(kn->priv);
	if (cgrp && !cgroup_tryget(cgrp))
		cgrp = nullptr;
	rcu_read_unlock();
	kernfs_put(kn);
	if (!cgrp)
		return (struct cgroup *)ERR_PTR(-ENOENT);
	struct cgroup *root_cgrp = current_cgns_cgroup_from_root(&cgrp_dfl_root);
	if (!cgroup_is_descendant(cgrp, root_cgrp)) {
		cgroup_put(cgrp);
		return (struct cgroup *)ERR_PTR(-ENOENT);
	}
	return cgrp;
}

// The base state's reference is the cgroup's reference, so the css returned for a null controller
// can be handed on as a cgroup or dropped with cgroup_put. Legacy groups are refused with -EBADF.
struct cgroup *cgroup_get_from_fd(int fd)
{
	struct file *f = fget_raw((unsigned int)fd);
	if (!f)
		return (struct cgroup *)ERR_PTR(-EBADF);
	struct cgroup_subsys_state *css = css_get_from_cgroup_dir(f->f_path.dentry, nullptr);
	fput(f);
	if (IS_ERR(css))
		return (struct cgroup *)css;
	struct cgroup *cgrp = css->cgroup;
	if (!cgroup_on_dfl(cgrp)) {
		cgroup_put(cgrp);
		return (struct cgroup *)ERR_PTR(-EBADF);
	}
	return cgrp;
}

// The cgroup of a css set in a hierarchy.
struct cgroup *cset_cgroup_from_root(struct css_set *cset, struct cgroup_hierarchy *root)
{
	// The boot set belongs to the root of each hierarchy, so no search is needed. The unified case
	// next is a plain pointer as well; only legacy hierarchies need the list walk, and for that
	// the caller must keep the links stable, as cgroup_path_ns does with the cset lock.
	if (cset == &cgroup_boot_cset)
		return &root->cgrp;
	if (root == &cgrp_dfl_root)
		return cset->dfl_cgrp;
	struct cgroup_cset_link *link;
	list_for_each_entry(link, &cset->cgrp_links, cgrp_link)
		if (link->cgrp->root == root)
			return link->cgrp;
	// cgroup_setup_hierarchy links the sets in the table to a new root, so a set without a link
	// for this hierarchy means the bookkeeping is corrupt.
	BUG();
	return nullptr;
}

// Writes the path as seen from the root of the given namespace. A result that would not fit
// becomes -E2BIG: with buflen 16, a length of 15 still leaves room for the terminator and 16 does
// not.
int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns)
{
	mutex_lock(&cgroup_config_mutex);
	spin_lock_irq(&cgroup_cset_lock);
	struct cgroup *root = cset_cgroup_from_root(ns->root_cset, cgrp->root);
	int ret = kernfs_path_from_node(cgrp->kn, root->kn, buf, buflen);
	spin_unlock_irq(&cgroup_cset_lock);
	mutex_unlock(&cgroup_config_mutex);
	if (ret >= 0 && (size_t)ret >= buflen)
		ret = -E2BIG;
	return ret;
}

/* ---- Walks ---- */

struct cgroup_subsys_state *css_child_after(struct cgroup_subsys_state *pos, struct cgroup_subsys_state *parent)
{
	struct cgroup_subsys_state *next;

	// With no position the first child is taken. On an empty list "next" is computed from the list
	// head itself, which is not a real state; the comparison at the end turns that into null.
	if (!pos) {
		next = list_entry(READ_ONCE(parent->children.next), struct cgroup_subsys_state, sibling);
	} else if (likely(!(pos->flags & CSS_STATE_RELEASED))) {
		next = list_entry(READ_ONCE(pos->sibling.next), struct cgroup_subsys_state, sibling);
	} else {
		// The position left the list: resume after the newest sibling not newer than it.
		list_for_each_entry_rcu(next, &parent->children, sibling)
			if (next->serial_nr > pos->serial_nr)
				break;
	}
	// Ends each of the three routes above. In the released case, with children numbered 5, 9 and
	// 12 and a position of 9 that has left, the scan stops at 12; had 12 left, it would run to the
	// head and give null.
	if (&next->sibling != &parent->children)
		return next;
	return nullptr;
}

// Parents come before their children. Starting from null it returns the root itself, then goes
// down to a first child if there is one, and otherwise climbs until some ancestor below the root
// has a next sibling. For a root R with children A and B, and A1 under A, the order is R, A, A1,
// B.
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos, struct cgroup_subsys_state *root)
{
	struct cgroup_subsys_state *next;

	if (!pos)
		return root;
	next = css_child_after(nullptr, pos);
	if (next)
		return next;
	while (pos != root) {
		next = css_child_after(pos, pos->parent);
		if (next)
			return next;
		pos = pos->parent;
	}
	return nullptr;
}

// Follows first children down to a state that has none. This is where a post-order walk of a
// subtree has to begin; a childless state is its own result.
static struct cgroup_subsys_state *css_leftmost_descendant(struct cgroup_subsys_state *pos)
{
	struct cgroup_subsys_state *last;
	do {
		last = pos;
		pos = css_child_after(nullptr, pos);
	} while (pos);
	return last;
}

// Children come before their parents, and the root is returned last. For a root R with children A
// and B, and A1 under A, the order is A1, A, B, R. After a sibling is found the walk dives to its
// leftmost leaf, and without one the parent is due.
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
						     struct cgroup_subsys_state *root)
{
	struct cgroup_subsys_state *next;

	if (!pos)
		return css_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	next = css_child_after(pos, pos->parent);
	if (next)
		return css_leftmost_descendant(next);
	return pos->parent;
}

/* ---- Locking a cgroup through its node ---- */

static bool css_has_dying_child_states(struct cgroup *cgrp)
{
	// Looks for a state below, or in, this group that has been killed but is not yet offline. If
	// one is found, it sleeps until something goes offline in that group and returns true with the
	// config mutex released. A false result leaves the mutex held. cgroup_lock_drain is built
	// around this difference.
	struct cgroup_subsys_state *d_css;
	for (d_css = css_next_descendant_post(nullptr, &cgrp->self); d_css;
	     d_css = css_next_descendant_post(d_css, &cgrp->self)) {
		struct cgroup *dsct = d_css->cgroup;
		struct cgroup_subsys *ss;
		int ssid;
		for_each_subsys(ss, ssid) {
			struct cgroup_subsys_state *css = dsct->subsys[ssid];
			if (!css || !percpu_ref_is_dying(&css->refcnt) || (css->flags & CSS_STATE_NOREF))
				continue;
			// Keeps the group, and with it the wait queue, in place while the mutex is dropped.
			cgroup_get(dsct);
			struct wait_queue_entry wait;
			init_wait_entry(&wait, 0);
			// The waiter is queued before the mutex is released. css_offline_work needs that mutex
			// to clear the pointer and wake the queue, so the wake-up cannot slip in between and
			// be lost.
			prepare_to_wait(&dsct->offline_waitq, &wait, TASK_UNINTERRUPTIBLE);
			mutex_unlock(&cgroup_config_mutex);
			schedule();
			finish_wait(&dsct->offline_waitq, &wait);
			cgroup_put(dsct);
			return true;
		}
	}
	return false;
}

// Takes the config mutex with no half-dead states left under the group. After each sleep the whole
// check starts again, since the tree may have changed while the mutex was free.
void cgroup_lock_drain(struct cgroup *cgrp)
{
	do {
		mutex_lock(&cgroup_config_mutex);
	} while (css_has_dying_child_states(cgrp));
}

// Entry point for file-system operations: pins the cgroup of a directory, or of a file's
// directory, and takes the config mutex. Null means that nothing is held. After success the caller
// must use cgroup_node_unlock, which undoes the steps in order.
struct cgroup *cgroup_node_lock(struct kernfs_node *kn, bool drain)
{
	struct cgroup *cgrp;

	if (kernfs_type(kn) == KERNFS_NODE_DIR)
		cgrp = (struct cgroup *)kn->priv;
	else
		cgrp = (struct cgroup *)kn->parent->priv;
	if (!cgrp || !cgroup_tryget(cgrp))
		return nullptr;
	// Removing a node waits for its active users. Without this break, an operation waiting here
	// for the mutex and a removal holding that mutex would wait for each other.
	kernfs_break_active_protection(kn);
	if (drain)
		cgroup_lock_drain(cgrp);
	else
		mutex_lock(&cgroup_config_mutex);
	// The group may have been removed while this thread waited for the mutex, so being alive has
	// to be checked again under it.
	if (!cgroup_is_dead(cgrp))
		return cgrp;
	cgroup_node_unlock(kn);
	return nullptr;
}

void cgroup_node_unlock(struct kernfs_node *kn)
{
	struct cgroup *cgrp;

	if (kernfs_type(kn) == KERNFS_NODE_DIR)
		cgrp = (struct cgroup *)kn->priv;
	else
		cgrp = (struct cgroup *)kn->parent->priv;
	// The cgroup was read from the node before anything is let go. The reference goes last,
	// because it is what keeps the record in place up to this point.
	mutex_unlock(&cgroup_config_mutex);
	kernfs_unbreak_active_protection(kn);
	cgroup_put(cgrp);
}

/* ---- State life cycle ---- */

static void css_free_work(struct work_struct *work);
static void css_release_work(struct work_struct *work);

// Runs when the last reference is dropped, possibly in a context that cannot sleep, so the real
// work is queued. The same work item served for going offline earlier, hence the new function.
static void css_release_ref(struct percpu_ref *ref)
{
	struct cgroup_subsys_state *css = container_of(ref, struct cgroup_subsys_state, refcnt);
	css->destroy_work.func = css_release_work;
	queue_work(cgroup_release_wq, &css->destroy_work);
}

static void cgroup_free_record(struct cgroup *cgrp)
{
	kfree(cgrp);
}

static void cgroup_hierarchy_destroy(struct cgroup_hierarchy *root);

// Last stage, run after an RCU grace period. For a controller state it frees the controller's data
// and drops what css_link took. For a base state it frees the cgroup itself, or the whole
// hierarchy if this was its root.
static void css_free_work(struct work_struct *work)
{
	struct rcu_work *rwork = container_of(work, struct rcu_work, work);
	struct cgroup_subsys_state *css = container_of(rwork, struct cgroup_subsys_state, destroy_rwork);
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;

	percpu_ref_exit(&css->refcnt);
	if (ss) {
		// Parent and id are read first, because css_free gives the memory back. The references to
		// the cgroup and the parent state are dropped after it, so both outlive the child.
		struct cgroup_subsys_state *parent = css->parent;
		int id = css->id;
		ss->css_free(css);
		if (id > 0)
			idr_remove(&ss->css_idr, (unsigned long)id);
		cgroup_put(cgrp);
		if (parent)
			css_put(parent);
		return;
	}
	atomic_dec(&cgrp->root->nr_cgrps);
	cancel_work_sync(&cgrp->release_agent_work);
	if (cgroup_parent(cgrp)) {
		// A unified-hierarchy group's BPF release exits its reference.
		if (!cgroup_on_dfl(cgrp))
			percpu_ref_exit(&cgrp->bpf.refcnt);
		// Unlinks it from the parent's updated list while the parent is held.
		cgroup_rstat_teardown(cgrp);
		cgroup_put(cgroup_parent(cgrp));
		kernfs_put(cgrp->kn);
		bpf_cgrp_storage_free(cgrp);
		cgroup_free_record(cgrp);
	} else {
		cgroup_hierarchy_destroy(cgrp->root);
	}
}

// Second stage, entered at a count of zero. It takes the state out of the lists and lookups under
// the config mutex, then leaves the freeing to css_free_work after a grace period, since RCU
// walkers may still be standing on it.
static void css_release_work(struct work_struct *work)
{
	struct cgroup_subsys_state *css = container_of(work, struct cgroup_subsys_state, destroy_work);
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;

	mutex_lock(&cgroup_config_mutex);
	// Tells css_child_after that this state's next pointer can no longer be trusted and that it
	// must search by serial number.
	css->flags |= CSS_STATE_RELEASED;
	list_del_rcu(&css->sibling);
	if (ss) {
		if (!list_empty(&css->rstat_css_node))
			list_del_rcu(&css->rstat_css_node);
		// Lookups by id fail from now on, while the id itself stays taken until css_free_work
		// removes it, so it cannot be given to a new state too early.
		if (css->id > 0)
			idr_replace(&ss->css_idr, nullptr, (unsigned long)css->id);
		if (ss->css_released)
			ss->css_released(css);
	} else {
		legacy_pid_lists_destroy(cgrp);
		spin_lock_irq(&cgroup_cset_lock);
		// cgroup_destroy moved the group from the live to the dying count of each ancestor; here
		// it leaves the dying count as well.
		for (struct cgroup *tcgrp = cgroup_parent(cgrp); tcgrp; tcgrp = cgroup_parent(tcgrp))
			tcgrp->nr_dying_descendants--;
		spin_unlock_irq(&cgroup_cset_lock);
		// RCU readers of the node now find no cgroup.
		if (cgrp->kn)
			WRITE_ONCE(cgrp->kn->priv, nullptr);
	}
	mutex_unlock(&cgroup_config_mutex);
	INIT_WORK(&css->destroy_rwork.work, css_free_work);
	queue_rcu_work(cgroup_free_wq, &css->destroy_rwork);
}

// First stage after a kill: takes the state offline and then, in the same run, any ancestor that
// was waiting for it. A parent killed first with one online child has its online_cnt go from 2 to
// 1; the child's offlining brings it to 0 and the loop continues with the parent. Children thus go
// offline before their parents.
static void css_offline_work(struct work_struct *work)
{
	struct cgroup_subsys_state *css = container_of(work, struct cgroup_subsys_state, destroy_work);

	mutex_lock(&cgroup_config_mutex);
	do {
		struct cgroup_subsys *ss = css->ss;
		struct cgroup_subsys_state *parent = css->parent;
		if (css->flags & CSS_STATE_ONLINE) {
			if (ss->css_offline)
				ss->css_offline(css);
			css->flags &= ~CSS_STATE_ONLINE;
			// From here css_find_effective passes over this group to its ancestors. The wake-up
			// after it serves css_has_dying_child_states, which waits for this pointer to be gone.
			RCU_INIT_POINTER(css->cgroup->subsys[ss->id], nullptr);
			wake_up_all(&css->cgroup->offline_waitq);
		}
		// Returns the reference that css_kill took. It may be the last one, so the parent was read
		// before it.
		css_put(css);
		css = parent;
	} while (css && atomic_dec_and_test(&css->online_cnt));
	mutex_unlock(&cgroup_config_mutex);
}

// Called once the kill is visible on every CPU, so no new online reference can be handed out. It
// removes the state's own share of online_cnt; if children are still online, the last of them
// triggers the work instead.
static void css_killed_ref(struct percpu_ref *ref)
{
	struct cgroup_subsys_state *css = container_of(ref, struct cgroup_subsys_state, refcnt);
	if (atomic_dec_and_test(&css->online_cnt)) {
		css->destroy_work.func = css_offline_work;
		queue_work(cgroup_offline_wq, &css->destroy_work);
	}
}

// Starts the teardown of a controller state; a second call does nothing. The extra reference keeps
// the state in place until css_offline_work is done with it, even if the other users let go at
// once.
void css_kill(struct cgroup_subsys_state *css)
{
	if (css->flags & CSS_STATE_DYING)
		return;
	css->flags |= CSS_STATE_DYING;
	css_hide_files(css);
	css_get(css);
	percpu_ref_kill_and_confirm(&css->refcnt, css_killed_ref);
}

// Undo path for a state that failed during css_create_state. It goes through css_free_work like a
// normal death, so the references taken in css_link and any id are given back there. "linked" says
// whether it had reached the parent's child list.
static void css_unlink_and_free(struct cgroup_subsys_state *css, bool linked)
{
	if (linked)
		list_del_rcu(&css->sibling);
	if (!list_empty(&css->rstat_css_node))
		list_del_rcu(&css->rstat_css_node);
	INIT_WORK(&css->destroy_rwork.work, css_free_work);
	queue_rcu_work(cgroup_free_wq, &css->destroy_rwork);
}

static void css_link(struct cgroup_subsys_state *css, struct cgroup_subsys *ss, struct cgroup *cgrp)
{
	cgroup_get_alive(cgrp);
	// Clears everything except cgroup and ss, which therefore have to be the first two members.
	// Flags are wiped too, so CSS_STATE_NOREF can be set only after this call.
	memset((char *)css + sizeof(css->cgroup) + sizeof(css->ss), 0,
	       sizeof(*css) - sizeof(css->cgroup) - sizeof(css->ss));
	css->cgroup = cgrp;
	css->ss = ss;
	// Marks "no id yet": css_free_work and css_release_work touch the id table only for values
	// above 0.
	css->id = -1;
	INIT_LIST_HEAD(&css->sibling);
	INIT_LIST_HEAD(&css->children);
	INIT_LIST_HEAD(&css->rstat_css_node);
	INIT_WORK(&css->destroy_work, css_offline_work);
	css->serial_nr = css_serial_next++;
	atomic_set(&css->online_cnt, 0);
	// A state pins its parent state, which must already exist. Controllers therefore have to be
	// enabled from the top of the tree downwards.
	if (cgroup_parent(cgrp)) {
		css->parent = cgroup_parent(cgrp)->subsys[ss->id];
		css_get(css->parent);
	}
	if (ss->css_rstat_flush)
		list_add_rcu(&css->rstat_css_node, &cgrp->rstat_css_list);
	BUG_ON(cgrp->subsys[ss->id]);
}

// The pointer in the cgroup is published only after the controller's own css_online has succeeded,
// so others do not find a state that failed to start. online_cnt then counts the state itself plus
// its online children.
static int css_bring_online(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;
	if (ss->css_online) {
		int ret = ss->css_online(css);
		if (ret)
			return ret;
	}
	css->flags |= CSS_STATE_ONLINE;
	rcu_assign_pointer(css->cgroup->subsys[ss->id], css);
	atomic_inc(&css->online_cnt);
	if (css->parent)
		atomic_inc(&css->parent->online_cnt);
	return 0;
}

static DEFINE_SPINLOCK(cgroup_idr_lock);

// Lowest free id from 2 up; allocated without sleeping under the id lock.
static int cgroup_id_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	// Memory is set aside here, where sleeping is still allowed, so that the allocation under the
	// spin lock can do without it.
	idr_preload(gfp);
	spin_lock_bh(&cgroup_idr_lock);
	// The end is exclusive and 0 means no upper limit. A range of 1 to 2 can therefore give only
	// id 1, which is how root states get theirs; css_create_state passes 2 and 0 for the rest.
	int ret = idr_alloc(idr, ptr, start, end, gfp & ~__GFP_DIRECT_RECLAIM);
	spin_unlock_bh(&cgroup_idr_lock);
	idr_preload_end();
	return ret;
}

// Builds a controller state for a non-root group in steps: allocate, link, count references,
// reserve an id, join the parent's children, go online. The caller must have made the parent's
// state first. A failure after css_link is handled by css_unlink_and_free, not by a direct free.
int css_create_state(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	struct cgroup_subsys_state *parent_css = parent ? parent->subsys[ss->id] : nullptr;
	struct cgroup_subsys_state *css = ss->css_alloc(parent_css);
	int err;

	if (!css)
		return -ENOMEM;
	if (IS_ERR(css))
		return (int)PTR_ERR(css);
	css_link(css, ss, cgrp);
	err = percpu_ref_init(&css->refcnt, css_release_ref, 0, GFP_KERNEL);
	if (err)
		goto err_free;
	// Reserved with a null pointer, so a lookup by id cannot meet the state before it is in the
	// sibling list; the real pointer follows through idr_replace.
	err = cgroup_id_alloc(&ss->css_idr, nullptr, 2, 0, GFP_KERNEL);
	if (err < 0)
		goto err_free;
	css->id = err;
	list_add_tail_rcu(&css->sibling, &parent_css->children);
	idr_replace(&ss->css_idr, css, (unsigned long)css->id);
	err = css_bring_online(css);
	if (err)
		goto err_list_del;
	return 0;

err_list_del:
	css_unlink_and_free(css, true);
	return err;
err_free:
	css_unlink_and_free(css, false);
	return err;
}

/* ---- Making and removing cgroups ---- */

static void cgroup_bpf_release_noop(struct percpu_ref *ref) { (void)ref; }

// Sets the fields whose neutral value is not zero; the rest relies on the record being zeroed
// beforehand. A new group is its own domain, and its limits start at INT_MAX, which is no limit in
// practice.
static void cgroup_init_fields(struct cgroup *cgrp)
{
	cgrp->self.cgroup = cgrp;
	cgrp->self.flags |= CSS_STATE_ONLINE;
	cgrp->self.id = -1;
	cgrp->dom_cgrp = cgrp;
	cgrp->max_descendants = INT_MAX;
	cgrp->max_depth = INT_MAX;
	INIT_LIST_HEAD(&cgrp->self.sibling);
	INIT_LIST_HEAD(&cgrp->self.children);
	INIT_LIST_HEAD(&cgrp->self.rstat_css_node);
	INIT_LIST_HEAD(&cgrp->cset_links);
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		INIT_LIST_HEAD(&cgrp->e_csets[i]);
	INIT_LIST_HEAD(&cgrp->rstat_css_list);
	INIT_LIST_HEAD(&cgrp->pidlists);
	mutex_init(&cgrp->pidlist_mutex);
	init_waitqueue_head(&cgrp->offline_waitq);
	INIT_WORK(&cgrp->release_agent_work, cgroup1_release_agent_work);
	INIT_WORK(&cgrp->self.destroy_work, css_release_work);
}

// Checks the new child against the limits of the parent and each ancestor above it. depth grows by
// one per step up: a parent with max_depth 0 refuses at once, while a grandparent with max_depth 1
// sees depth 1 and refuses too. The caller reports -EAGAIN.
static bool cgroup_check_hierarchy_limits(struct cgroup *parent)
{
	int depth = 0;
	for (struct cgroup *cgroup = parent; cgroup; cgroup = cgroup_parent(cgroup)) {
		if (cgroup->nr_descendants >= cgroup->max_descendants)
			return false;
		if (depth >= cgroup->max_depth)
			return false;
		depth++;
	}
	return true;
}

// Nodes made by a task with other file-system ids belong to it.
int cgroup_kn_set_owner(struct kernfs_node *kn)
{
	struct iattr iattr = {};
	iattr.ia_valid = ATTR_UID | ATTR_GID;
	iattr.ia_vfsuid = current_fsuid();
	iattr.ia_vfsgid = current_fsgid();
	if (uid_eq(iattr.ia_vfsuid, GLOBAL_ROOT_UID) && gid_eq(iattr.ia_vfsgid, GLOBAL_ROOT_GID))
		return 0;
	return kernfs_set_attributes(kn, &iattr);
}

// Builds and links a group, but without its files or controller states, which cgroup_mkdir_op
// adds. Steps that can fail come before the group is put in the tree, so the error labels need
// only undo private work, in reverse order.
static struct cgroup *cgroup_create(struct cgroup *parent, const char *name, umode_t mode)
{
	struct cgroup_hierarchy *root = parent->root;
	int level = parent->level + 1;
	struct cgroup *cgrp;
	struct kernfs_node *kn;
	int ret;

	// The ancestors array lies directly behind the record in the same allocation. A group at level
	// 2 gets three slots, for the root, its parent and itself.
	cgrp = (struct cgroup *)kzalloc(sizeof(*cgrp) + (size_t)(level + 1) * sizeof(struct cgroup *), GFP_KERNEL);
	if (!cgrp)
		return (struct cgroup *)ERR_PTR(-ENOMEM);
	cgrp->ancestors = (struct cgroup **)(cgrp + 1);
	ret = percpu_ref_init(&cgrp->self.refcnt, css_release_ref, 0, GFP_KERNEL);
	if (ret)
		goto out_free;
	kn = kernfs_make_dir_ns(parent->kn, name, mode, current_fsuid(), current_fsgid(), cgrp, nullptr);
	if (IS_ERR(kn)) {
		ret = (int)PTR_ERR(kn);
		goto out_ref;
	}
	cgrp->kn = kn;
	cgroup_init_fields(cgrp);
	cgrp->self.parent = &parent->self;
	cgrp->root = root;
	cgrp->level = level;
	ret = cgroup_rstat_setup(cgrp);
	if (ret)
		goto out_kn;
	// Only the unified hierarchy runs programs; other groups keep a bare
	// reference. Nothing fails after this, so nothing undoes it here.
	ret = cgroup_on_dfl(cgrp) ? cgroup_bpf_inherit(cgrp)
				  : percpu_ref_init(&cgrp->bpf.refcnt, cgroup_bpf_release_noop, 0, GFP_KERNEL);
	if (ret)
		goto out_rstat;

	// A group born under a frozen parent is empty, so it counts as frozen at once and is added to
	// its ancestors' frozen counts below. cgroup_destroy takes it out again by looking at the same
	// flag.
	cgrp->freezer.e_freeze = parent->freezer.e_freeze;
	if (cgrp->freezer.e_freeze)
		cgrp->flags |= CGRP_FLAG_FREEZE | CGRP_FLAG_FROZEN;

	spin_lock_irq(&cgroup_cset_lock);
	for (struct cgroup *tcgrp = cgrp; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
		cgrp->ancestors[tcgrp->level] = tcgrp;
		if (tcgrp != cgrp) {
			tcgrp->nr_descendants++;
			if (cgrp->freezer.e_freeze)
				tcgrp->freezer.nr_frozen_descendants++;
		}
	}
	spin_unlock_irq(&cgroup_cset_lock);

	cgrp->flags |= parent->flags & (CGRP_FLAG_NOTIFY_ON_RELEASE | CGRP_FLAG_CLONE_CHILDREN);
	cgrp->self.serial_nr = css_serial_next++;
	// From here RCU walkers can find the group. The serial number was set just before, because
	// css_child_after compares it.
	list_add_tail_rcu(&cgrp->self.sibling, &parent->self.children);
	atomic_inc(&root->nr_cgrps);
	cgroup_get_alive(parent);
	// Legacy hierarchies have no step of enabling controllers per group: a new group passes on
	// what it received. On the unified hierarchy subtree_control starts empty.
	if (!cgroup_on_dfl(cgrp))
		cgrp->subtree_control = cgroup_control_mask(cgrp);
	cgroup_control_propagate(cgrp);
	return cgrp;

out_rstat:
	cgroup_rstat_teardown(cgrp);
out_kn:
	kernfs_remove(kn);
out_ref:
	percpu_ref_exit(&cgrp->self.refcnt);
out_free:
	kfree(cgrp);
	return (struct cgroup *)ERR_PTR(ret);
}

static int cgroup_destroy(struct cgroup *cgrp);

// Creates a directory's cgroup. The nodes stay inactive until everything is in place, so user
// space sees either a complete directory or none.
int cgroup_mkdir_op(struct kernfs_node *parent_kn, const char *name, umode_t mode)
{
	struct cgroup *parent, *cgrp;
	int ret;

	// A name with a line break would split a path across two lines wherever paths are printed one
	// per line.
	if (strchr(name, '\n'))
		return -EINVAL;
	parent = cgroup_node_lock(parent_kn, false);
	if (!parent)
		return -ENODEV;
	if (!cgroup_check_hierarchy_limits(parent)) {
		ret = -EAGAIN;
		goto out_unlock;
	}
	cgrp = cgroup_create(parent, name, mode);
	if (IS_ERR(cgrp)) {
		ret = (int)PTR_ERR(cgrp);
		goto out_unlock;
	}
	// Dropped when the cgroup is freed.
	kernfs_get(cgrp->kn);
	ret = cgroup_kn_set_owner(cgrp->kn);
	if (ret)
		goto out_destroy;
	ret = css_show_files(&cgrp->self);
	if (ret)
		goto out_destroy;
	ret = cgroup_control_enable(cgrp);
	if (ret)
		goto out_destroy;
	// The hierarchy is created with deferred activation, so the directory and its files become
	// visible together here.
	kernfs_activate(cgrp->kn);
	ret = 0;
	goto out_unlock;

out_destroy:
	// The group is already linked and counted at this point, so it needs the normal removal path;
	// a plain free would leave ancestors and references wrong.
	cgroup_destroy(cgrp);
out_unlock:
	cgroup_node_unlock(parent_kn);
	return ret;
}

// Children that cgroup_destroy has taken offline may linger in the list until their last reference
// goes. They do not count, so a parent can be removed while old children are still dying.
bool css_has_online_children(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys_state *child;
	list_for_each_entry_rcu(child, &css->children, sibling)
		if (child->flags & CSS_STATE_ONLINE)
			return true;
	return false;
}

// Needs the config mutex. The group is refused while it holds tasks or online children; after
// these checks nothing fails. It disappears from the file system here, but the record lives on
// until its states and other holders drop their references.
static int cgroup_destroy(struct cgroup *cgrp)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	struct cgroup_cset_link *link;
	struct cgroup_subsys *ss;
	int ssid;

	if (cgroup_is_populated(cgrp))
		return -EBUSY;
	if (css_has_online_children(&cgrp->self))
		return -EBUSY;

	cgrp->self.flags &= ~CSS_STATE_ONLINE;
	// The sets linked to this group are marked dead under the lock that guards the link list.
	spin_lock_irq(&cgroup_cset_lock);
	list_for_each_entry(link, &cgrp->cset_links, cset_link)
		link->cset->dead = true;
	spin_unlock_irq(&cgroup_cset_lock);

	for_each_subsys(ss, ssid) {
		struct cgroup_subsys_state *css = cgrp->subsys[ssid];
		if (css)
			css_kill(css);
	}
	css_hide_files(&cgrp->self);
	// The directory goes at once. The extra node reference taken in cgroup_mkdir_op keeps the
	// node's memory until css_free_work puts it.
	kernfs_remove(cgrp->kn);

	if (parent && cgroup_is_threaded(cgrp))
		parent->nr_threaded_children--;

	spin_lock_irq(&cgroup_cset_lock);
	// Moves the group from live to dying in each ancestor, so nr_descendants has room for a new
	// group while this one is still being freed.
	for (struct cgroup *tcgrp = parent; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
		tcgrp->nr_descendants--;
		tcgrp->nr_dying_descendants++;
		if (cgrp->flags & CGRP_FLAG_FROZEN)
			tcgrp->freezer.nr_frozen_descendants--;
	}
	spin_unlock_irq(&cgroup_cset_lock);

	if (parent)
		cgroup1_queue_release_check(parent);
	if (cgroup_on_dfl(cgrp))
		cgroup_bpf_offline(cgrp);
	// Drops the base reference. Each controller state holds one on the group, so css_release_work
	// for the group cannot run before those states have been freed.
	percpu_ref_kill(&cgrp->self.refcnt);
	return 0;
}

// Reports success if the group is already gone, since another removal has then done the job.
int cgroup_rmdir_op(struct kernfs_node *kn)
{
	struct cgroup *cgrp = cgroup_node_lock(kn, false);
	if (!cgrp)
		return 0;
	int ret = cgroup_destroy(cgrp);
	cgroup_node_unlock(kn);
	return ret;
}

/* ---- Hierarchies ---- */

void cgroup_hierarchy_init(struct cgroup_hierarchy *root)
{
	struct cgroup *cgrp = &root->cgrp;
	INIT_LIST_HEAD(&root->root_list);
	atomic_set(&root->nr_cgrps, 1);
	cgrp->root = root;
	// A root is at level 0 and needs a single ancestor slot, which lives in the hierarchy record
	// because the root is not allocated with a trailing array.
	cgrp->ancestors = &root->cgrp_ancestor_storage;
	cgroup_init_fields(cgrp);
}

struct cgroup_hierarchy *cgroup_hierarchy_of_kf(struct kernfs_root *kf_root)
{
	struct cgroup *root_cgrp = (struct cgroup *)kernfs_root_to_node(kf_root)->priv;
	return root_cgrp->root;
}

// Hashes the addresses of the states, not their contents. A set whose state pointers change must
// therefore be taken out and inserted again, as cgroup_init_boot does with the boot set. The high
// half is folded in, and the top bits of the product select one of the 1 << CGROUP_CSET_TABLE_BITS
// chains.
u32 cgroup_cset_hash(struct cgroup_subsys_state **css)
{
	u32 key = 0;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		key += (u32)(unsigned long)css[i];
	key = key ^ (key >> 16);
	return (key * 0x61C88647u) >> (32 - CGROUP_CSET_TABLE_BITS);
}

// Brings up a hierarchy, with the config mutex held: reference count, links, id, kernfs root,
// files, and then the move of the controllers in ss_mask. Only when nothing more can fail does it
// join the global list and connect the existing css sets.
int cgroup_setup_hierarchy(struct cgroup_hierarchy *root, u16 ss_mask)
{
	struct cgroup *root_cgrp = &root->cgrp;
	LIST_HEAD(tmp_links);
	struct cgroup_cset_link *link, *tmp;
	int ret, i;

	ret = cgroup_rstat_setup(root_cgrp);
	if (ret)
		return ret;
	// The unified root is exempt from counting, as it is not destroyed.
	if (!(root_cgrp->self.flags & CSS_STATE_NOREF)) {
		ret = percpu_ref_init(&root_cgrp->self.refcnt, css_release_ref, 0, GFP_KERNEL);
		if (ret)
			return ret;
	}
	// Every existing set gets a link to the new root.
	for (i = 0; i < 2 * cgroup_cset_count; i++) {
		// Links cannot be allocated under the cset lock, and tasks may create more sets before it
		// is taken, so twice the current number is prepared: 40 sets give 80 links. The surplus is
		// freed at the end, on success too.
		link = (struct cgroup_cset_link *)kzalloc(sizeof(*link), GFP_KERNEL);
		if (!link) {
			ret = -ENOMEM;
			goto out_free_links;
		}
		list_add(&link->cset_link, &tmp_links);
	}
	ret = idr_alloc_cyclic(&cgroup_hierarchy_ids, root, 0, 0, GFP_KERNEL);
	if (ret < 0)
		goto out_free_links;
	root->hierarchy_id = ret;

	root->kf_root = kernfs_create_root(root == &cgrp_dfl_root ? &cgroup_kf_syscall_ops : &cgroup1_kf_syscall_ops,
					   KERNFS_ROOT_DEFER_ACTIVATION | KERNFS_ROOT_EXPORT_OPS |
						   KERNFS_ROOT_USER_XATTRS,
					   root_cgrp);
	if (IS_ERR(root->kf_root)) {
		ret = (int)PTR_ERR(root->kf_root);
		goto out_free_id;
	}
	root_cgrp->kn = kernfs_root_to_node(root->kf_root);
	WARN_ON_ONCE(kernfs_ino(root_cgrp->kn) != 1);
	root_cgrp->ancestors[0] = root_cgrp;

	ret = css_show_files(&root_cgrp->self);
	if (ret)
		goto out_destroy_root;
	ret = cgroup_rebind(root, ss_mask);
	if (ret)
		goto out_destroy_root;
	if (cgroup_on_dfl(root_cgrp))
		WARN_ON_ONCE(cgroup_bpf_inherit(root_cgrp));

	list_add_rcu(&root->root_list, &cgroup_hierarchy_list);
	cgroup_hierarchy_count++;

	// Connects each set in the table to the new root, where its tasks now count as members.
	// Running out of prepared links is treated as a bug.
	spin_lock_irq(&cgroup_cset_lock);
	for (i = 0; i < (1 << CGROUP_CSET_TABLE_BITS); i++) {
		struct css_set *cset;
		hlist_for_each_entry(cset, &cgroup_cset_table[i], hlist) {
			BUG_ON(list_empty(&tmp_links));
			link = list_first_entry(&tmp_links, struct cgroup_cset_link, cset_link);
			cgroup_link_cset(link, cset, root_cgrp);
			if (cset->nr_tasks)
				cgroup_update_populated(root_cgrp, true);
		}
	}
	spin_unlock_irq(&cgroup_cset_lock);
	BUG_ON(!list_empty(&root_cgrp->self.children));
	BUG_ON(atomic_read(&root->nr_cgrps) != 1);
	ret = 0;
	goto out_free_links;

out_destroy_root:
	kernfs_destroy_root(root->kf_root);
	root->kf_root = nullptr;
out_free_id:
	idr_remove(&cgroup_hierarchy_ids, (unsigned long)root->hierarchy_id);
out_free_links:
	if (ret && !(root_cgrp->self.flags & CSS_STATE_NOREF))
		percpu_ref_exit(&root_cgrp->self.refcnt);
	list_for_each_entry_safe(link, tmp, &tmp_links, cset_link) {
		list_del(&link->cset_link);
		kfree(link);
	}
	return ret;
}

static void cgroup_on_dfl_key_set(int ssid, bool on) { WRITE_ONCE(*cgroup_on_dfl_keys[ssid], on ? 1 : 0); }

// Applies changed controller masks to a root and its descendants. Callers use it to take
// controllers away from a root, and a failure there is only warned about.
static void cgroup_apply_root_change(struct cgroup *root_cgrp)
{
	int ret = cgroup_control_apply(root_cgrp);
	WARN_ON_ONCE(ret);
	cgroup_control_finish(root_cgrp, 0);
}

// Moves the controllers in ss_mask, with their root states, to another hierarchy. The first loop
// only checks, so a -EBUSY leaves things as they were. A controller with child states cannot move
// unless it is implicit, and one side of the move has to be the unified hierarchy.
int cgroup_rebind(struct cgroup_hierarchy *dst_root, u16 ss_mask)
{
	struct cgroup *dcgrp = &dst_root->cgrp;
	struct cgroup_subsys *ss;
	u16 dfl_disable_ss_mask = 0;
	int ssid;

	for_each_subsys_which(ss_mask, ss, ssid) {
		struct cgroup_subsys_state *rcss = ss->root->cgrp.subsys[ssid];
		if (rcss && !list_empty(&rcss->children) && !(ss->flags & CGROUP_SS_IMPLICIT_ON_DFL))
			return -EBUSY;
		// No controller moves straight between two legacy hierarchies.
		if (ss->root != &cgrp_dfl_root && dst_root != &cgrp_dfl_root)
			return -EBUSY;
		if (ss->root == &cgrp_dfl_root)
			dfl_disable_ss_mask |= (u16)(1U << ssid);
	}
	// Controllers leaving the unified hierarchy are switched off there together, before any state
	// is moved, so that the tree is updated once and not once per controller.
	if (dfl_disable_ss_mask && dst_root != &cgrp_dfl_root) {
		cgrp_dfl_root.subsys_mask &= ~dfl_disable_ss_mask;
		cgroup_apply_root_change(&cgrp_dfl_root.cgrp);
	}

	for_each_subsys_which(ss_mask, ss, ssid) {
		struct cgroup_hierarchy *src_root = ss->root;
		struct cgroup *scgrp = &src_root->cgrp;
		struct cgroup_subsys_state *css = scgrp->subsys[ssid];
		struct css_set *cset;
		struct css_task_iterator *it;

		WARN_ON(!css || (src_root != dst_root && dcgrp->subsys[ssid]));
		if (src_root != dst_root) {
			if (src_root != &cgrp_dfl_root) {
				src_root->subsys_mask &= ~(1U << ssid);
				cgroup_apply_root_change(scgrp);
			}
			// The root state is handed over, not rebuilt, so the controller keeps its data. It
			// leaves the old root before it appears in the new one.
			RCU_INIT_POINTER(scgrp->subsys[ssid], nullptr);
			rcu_assign_pointer(dcgrp->subsys[ssid], css);
			ss->root = dst_root;
			spin_lock_irq(&cgroup_cset_lock);
			css->cgroup = dcgrp;
			WARN_ON(!list_empty(&dcgrp->e_csets[ssid]));
			struct list_head *l, *next;
			// The sets that use this state move to the new root's list. The next pointer is saved
			// first because the entry leaves the list. A task iterator remembers the list head at
			// which it has to stop, so iterators under way are pointed at the new head; otherwise
			// they would run past the end.
			for (l = scgrp->e_csets[ssid].next; l != &scgrp->e_csets[ssid]; l = next) {
				next = l->next;
				cset = cgroup_cset_of_e_node(l, ssid);
				list_move_tail(&cset->e_cset_node[ssid], &dcgrp->e_csets[ssid]);
				list_for_each_entry(it, &cset->task_iters, iters_node)
					if (it->cset_head == &scgrp->e_csets[ssid])
						it->cset_head = &dcgrp->e_csets[ssid];
			}
			spin_unlock_irq(&cgroup_cset_lock);
			if (ss->css_rstat_flush) {
				list_del_rcu(&css->rstat_css_node);
				// The same list node is used again. Without the wait, a reader still on the old
				// list could follow it into the new one and miss its own end.
				synchronize_rcu();
				list_add_rcu(&css->rstat_css_node, &dcgrp->rstat_css_list);
			}
		}
		dst_root->subsys_mask |= 1U << ssid;
		if (dst_root == &cgrp_dfl_root) {
			cgroup_on_dfl_key_set(ssid, true);
		} else {
			// On a legacy root the controller is passed to children straight away, since groups
			// there inherit what their parent has.
			dcgrp->subtree_control |= (u16)(1U << ssid);
			cgroup_on_dfl_key_set(ssid, false);
		}
		int ret = cgroup_control_apply(dcgrp);
		// The controller has already moved by now, so an error is logged and the loop goes on with
		// the next one; the function still returns 0.
		if (ret)
			pr_warn("cgroup: partial failure to rebind %s controller (err=%d)\n", ss->name, ret);
		cgroup_control_finish(dcgrp, ret);
		if (ss->bind)
			ss->bind(css);
	}
	kernfs_activate(dcgrp->kn);
	return 0;
}

// Only legacy hierarchies are ever destroyed; they come with the legacy mount.
static void cgroup_hierarchy_destroy(struct cgroup_hierarchy *root)
{
	struct cgroup *cgrp = &root->cgrp;
	struct cgroup_cset_link *link, *tmp_link;

	// Takes the config mutex, which is released further down, after waiting for states still on
	// their way offline.
	cgroup_lock_drain(&cgrp_dfl_root.cgrp);
	BUG_ON(atomic_read(&root->nr_cgrps));
	BUG_ON(!list_empty(&cgrp->self.children));
	// Hands the remaining controllers back to the unified hierarchy, so that a later mount can
	// claim them again.
	WARN_ON(cgroup_rebind(&cgrp_dfl_root, (u16)root->subsys_mask));
	spin_lock_irq(&cgroup_cset_lock);
	list_for_each_entry_safe(link, tmp_link, &cgrp->cset_links, cset_link) {
		list_del(&link->cset_link);
		list_del(&link->cgrp_link);
		kfree(link);
	}
	spin_unlock_irq(&cgroup_cset_lock);
	if (!list_empty(&root->root_list)) {
		list_del_rcu(&root->root_list);
		cgroup_hierarchy_count--;
	}
	idr_remove(&cgroup_hierarchy_ids, (unsigned long)root->hierarchy_id);
	mutex_unlock(&cgroup_config_mutex);
	kernfs_destroy_root(root->kf_root);
	cgroup_rstat_teardown(cgrp);
	// The hierarchy was on an RCU list, so its memory has to outlast readers that are still
	// walking it.
	kfree_rcu(root, rcu);
}

/* ---- The "cgroup2" file system ---- */

void cgroup_dynmods_mode_set(struct cgroup_hierarchy *root, bool on)
{
	// The readers of the thread-group lock have no slow path to keep them on.
	if (on)
		root->flags |= CGRP_ROOT_FAVOR_DYNMODS;
	else
		root->flags &= ~CGRP_ROOT_FAVOR_DYNMODS;
}

// Sets or clears each option, so the flags given replace the old ones. Mounting with just
// "nsdelegate" turns the other three off.
static void cgroup_apply_root_flags(unsigned int root_flags)
{
	if (root_flags & CGRP_ROOT_NS_DELEGATE)
		cgrp_dfl_root.flags |= CGRP_ROOT_NS_DELEGATE;
	else
		cgrp_dfl_root.flags &= ~CGRP_ROOT_NS_DELEGATE;
	cgroup_dynmods_mode_set(&cgrp_dfl_root, root_flags & CGRP_ROOT_FAVOR_DYNMODS);
	if (root_flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS)
		cgrp_dfl_root.flags |= CGRP_ROOT_MEMORY_LOCAL_EVENTS;
	else
		cgrp_dfl_root.flags &= ~CGRP_ROOT_MEMORY_LOCAL_EVENTS;
	if (root_flags & CGRP_ROOT_MEMORY_RECURSIVE_PROT)
		cgrp_dfl_root.flags |= CGRP_ROOT_MEMORY_RECURSIVE_PROT;
	else
		cgrp_dfl_root.flags &= ~CGRP_ROOT_MEMORY_RECURSIVE_PROT;
}

static int cgroup_show_mount_options(struct seq_file *seq, struct kernfs_root *kf_root)
{
	(void)kf_root;
	if (cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE)
		seq_puts(seq, ",nsdelegate");
	if (cgrp_dfl_root.flags & CGRP_ROOT_FAVOR_DYNMODS)
		seq_puts(seq, ",favordynmods");
	if (cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS)
		seq_puts(seq, ",memory_localevents");
	if (cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_RECURSIVE_PROT)
		seq_puts(seq, ",memory_recursiveprot");
	return 0;
}

// Prints which directory of the hierarchy a mount shows, relative to the reader's cgroup
// namespace. Blanks, tabs, line breaks and backslashes are written in octal, because mount tables
// separate their fields with white space. A path that does not fit gives -ERANGE.
int cgroup_show_mount_path(struct seq_file *sf, struct kernfs_node *kf_node, struct kernfs_root *kf_root)
{
	char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	int len;

	if (!buf)
		return -ENOMEM;
	// For a legacy hierarchy the namespace root is found by walking the links of a css set, which
	// this lock keeps stable.
	spin_lock_irq(&cgroup_cset_lock);
	struct cgroup_hierarchy *kf_cgroot = cgroup_hierarchy_of_kf(kf_root);
	struct cgroup *ns_cgroup = current_cgns_cgroup_from_root(kf_cgroot);
	len = kernfs_path_from_node(kf_node, ns_cgroup->kn, buf, PATH_MAX);
	spin_unlock_irq(&cgroup_cset_lock);
	if (len >= PATH_MAX)
		len = -ERANGE;
	else if (len > 0)
		seq_escape_mem(sf, buf, (size_t)len, ESC_OCTAL, " \t\n\\");
	kfree(buf);
	return len < 0 ? len : 0;
}

const struct kernfs_root_ops cgroup_kf_syscall_ops = {
	.show_options = cgroup_show_mount_options,
	.mkdir = cgroup_mkdir_op,
	.rmdir = cgroup_rmdir_op,
	.show_path = cgroup_show_mount_path,
};

enum cgroup2_param {
	Opt_nsdelegate,
	Opt_favordynmods,
	Opt_memory_localevents,
	Opt_memory_recursiveprot,
};

static const struct fs_parameter_spec cgroup2_fs_parameters[] = {
	{"nsdelegate", nullptr, Opt_nsdelegate, 0, nullptr},
	{"favordynmods", nullptr, Opt_favordynmods, 0, nullptr},
	{"memory_localevents", nullptr, Opt_memory_localevents, 0, nullptr},
	{"memory_recursiveprot", nullptr, Opt_memory_recursiveprot, 0, nullptr},
	{},
};

// Only collects flags in the mount context. They reach the hierarchy in cgroup2_get_tree or
// cgroup2_reconfigure, so a mount that fails changes no options.
static int cgroup2_param_parse(struct fs_context *fc, struct fs_parameter *param)
{
	struct cgroup_mount_ctx *ctx = cgroup_fc2context(fc);
	struct fs_parse_result result;
	int opt = __fs_parse(&fc->log, cgroup2_fs_parameters, param, &result);

	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_nsdelegate:
		ctx->flags |= CGRP_ROOT_NS_DELEGATE;
		return 0;
	case Opt_favordynmods:
		ctx->flags |= CGRP_ROOT_FAVOR_DYNMODS;
		return 0;
	case Opt_memory_localevents:
		ctx->flags |= CGRP_ROOT_MEMORY_LOCAL_EVENTS;
		return 0;
	case Opt_memory_recursiveprot:
		ctx->flags |= CGRP_ROOT_MEMORY_RECURSIVE_PROT;
		return 0;
	}
	return -EINVAL;
}

// Shared by both file systems. The caller passes in a reference on the root cgroup: a new
// superblock keeps it until cgroup_sb_kill, and it is dropped here if an existing superblock was
// reused or none was made.
int cgroup_mount_tree(struct fs_context *fc)
{
	struct cgroup_mount_ctx *ctx = cgroup_fc2context(fc);
	int ret;

	ctx->kfc.root = ctx->root->kf_root;
	ctx->kfc.magic = cgroup_on_dfl(&ctx->root->cgrp) ? 0x63677270 : 0x27e0eb;
	ret = kernfs_get_tree(fc);
	// In another cgroup namespace the mount must show that namespace's root as its top directory,
	// so the dentry of that cgroup replaces the real root's.
	if (!ret && ctx->ns != &cgroup_ns_initial) {
		struct cgroup *cgrp;
		mutex_lock(&cgroup_config_mutex);
		spin_lock_irq(&cgroup_cset_lock);
		cgrp = cset_cgroup_from_root(ctx->ns->root_cset, ctx->root);
		spin_unlock_irq(&cgroup_cset_lock);
		mutex_unlock(&cgroup_config_mutex);
		struct dentry *nsdentry = kernfs_node_dentry(cgrp->kn, fc->root->d_sb);
		dput(fc->root);
		if (IS_ERR(nsdentry)) {
			deactivate_locked_super(fc->root->d_sb);
			ret = (int)PTR_ERR(nsdentry);
			nsdentry = nullptr;
		}
		fc->root = nsdentry;
	}
	if (!ctx->kfc.new_sb_created)
		cgroup_put(&ctx->root->cgrp);
	return ret;
}

static int cgroup2_get_tree(struct fs_context *fc)
{
	struct cgroup_mount_ctx *ctx = cgroup_fc2context(fc);
	int ret;

	WRITE_ONCE(cgroup_dfl_visible, true);
	cgroup_get_alive(&cgrp_dfl_root.cgrp);
	ctx->root = &cgrp_dfl_root;
	ret = cgroup_mount_tree(fc);
	// The options apply to the one unified hierarchy and hence to all its mounts, so only the
	// initial namespace may change them. From elsewhere they are accepted and have no effect, here
	// and on reconfigure.
	if (!ret && ctx->ns == &cgroup_ns_initial)
		cgroup_apply_root_flags(ctx->flags);
	return ret;
}

static int cgroup2_reconfigure(struct fs_context *fc)
{
	struct cgroup_mount_ctx *ctx = cgroup_fc2context(fc);
	if (ctx->ns == &cgroup_ns_initial)
		cgroup_apply_root_flags(ctx->flags);
	return 0;
}

// Releases what cgroup_mount_ctx_init and option parsing gathered. The strings may be null, which
// kfree accepts. The context goes last, because the calls before it still use it.
void cgroup_mount_ctx_free(struct fs_context *fc)
{
	struct cgroup_mount_ctx *ctx = cgroup_fc2context(fc);
	kfree(ctx->name);
	kfree(ctx->release_agent);
	put_cgroup_ns(ctx->ns);
	kernfs_mount_context_free(fc);
	kfree(ctx);
}

static const struct fs_context_operations cgroup2_fs_context_ops = {
	.free = cgroup_mount_ctx_free,
	.parse_param = cgroup2_param_parse,
	.get_tree = cgroup2_get_tree,
	.reconfigure = cgroup2_reconfigure,
};

// Used by both file systems; the type selects the operations. The context pins the caller's cgroup
// namespace, and the mount's user namespace is replaced by the one that owns it, so that rights
// are judged against that owner.
int cgroup_mount_ctx_init(struct fs_context *fc)
{
	struct cgroup_mount_ctx *ctx = (struct cgroup_mount_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->ns = current->nsproxy->cgroup_ns;
	get_cgroup_ns(ctx->ns);
	fc->fs_private = &ctx->kfc;
	fc->ops = fc->fs_type == &cgroup_fs_type ? &cgroup1_fs_context_ops : &cgroup2_fs_context_ops;
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(ctx->ns->user_ns);
	fc->global = true;
	return 0;
}

// Gives back the reference the superblock held on the root. A legacy hierarchy that still has
// child groups is not killed and stays for a later mount.
void cgroup_sb_kill(struct super_block *sb)
{
	struct kernfs_root *kf_root = kernfs_root_from_sb(sb);
	struct cgroup_hierarchy *root = cgroup_hierarchy_of_kf(kf_root);

	// An empty legacy hierarchy goes once its last mount does.
	if (list_empty(&root->cgrp.self.children) && root != &cgrp_dfl_root &&
	    !percpu_ref_is_dying(&root->cgrp.self.refcnt))
		percpu_ref_kill(&root->cgrp.self.refcnt);
	cgroup_put(&root->cgrp);
	kernfs_sb_kill(sb);
}

struct file_system_type cgroup2_fs_type = {
	.name = "cgroup2",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = cgroup_mount_ctx_init,
	.parameters = cgroup2_fs_parameters,
	.kill_sb = cgroup_sb_kill,
};

/* ---- Start-up ---- */

static void cgroup_subsys_init_one(struct cgroup_subsys *ss, bool early)
{
	struct cgroup_subsys_state *css;

	// Gives a controller its root state and enters it in the boot set. Called once per controller,
	// either at early boot or from cgroup_init_boot.
	mutex_lock(&cgroup_config_mutex);
	idr_init(&ss->css_idr);
	INIT_LIST_HEAD(&ss->cfts);
	ss->root = &cgrp_dfl_root;
	css = ss->css_alloc(nullptr);
	// No controller can work without its root state.
	BUG_ON(IS_ERR_OR_NULL(css));
	css_link(css, ss, &cgrp_dfl_root.cgrp);
	// Root states are not counted, and indeed no percpu_ref_init is done for them. The flag is set
	// after css_link, which clears the flags.
	css->flags |= CSS_STATE_NOREF;
	if (early) {
		// Id allocation is put off at early boot. The value 1 is written directly and
		// cgroup_init_boot reserves the same number in the table later.
		css->id = 1;
	} else {
		css->id = cgroup_id_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
		BUG_ON(css->id < 0);
	}
	// Tasks in the boot set now use this state, and css_find_effective falls back on it.
	cgroup_boot_cset.subsys[ss->id] = css;
	u16 bit = (u16)(1U << ss->id);
	if (ss->fork)
		cgroup_fork_cb_mask |= bit;
	if (ss->exit)
		cgroup_exit_cb_mask |= bit;
	if (ss->release)
		cgroup_release_cb_mask |= bit;
	if (ss->can_fork)
		cgroup_canfork_cb_mask |= bit;
	// An early state is made before any task exists for the boot set to cover.
	BUG_ON(early && !list_empty(&init_task.children));
	BUG_ON(css_bring_online(css));
	mutex_unlock(&cgroup_config_mutex);
}

// First step of start-up, to be run before cgroup_init_boot. It prepares the unified root, puts
// the first task in the boot set, and gives the controllers their ids and names. Only those marked
// CGROUP_SS_EARLY_INIT get a state at this point.
void cgroup_init_early_boot(void)
{
	cgroup_hierarchy_init(&cgrp_dfl_root);
	cgrp_dfl_root.cgrp.self.flags |= CSS_STATE_NOREF;
	init_task.cgroups = &cgroup_boot_cset;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = &cgroup_subsys_records[i];
		WARN(!ss->css_alloc || !ss->css_free || ss->name || ss->id,
		     "invalid cgroup_subsys %d:%s css_alloc=%p css_free=%p id:name=%d:%s\n", i, cgroup_subsys_name[i],
		     (void *)ss->css_alloc, (void *)ss->css_free, ss->id, ss->name);
		WARN(strlen(cgroup_subsys_name[i]) > MAX_CGROUP_TYPE_NAMELEN, "cgroup_subsys_name %s too long\n",
		     cgroup_subsys_name[i]);
		ss->id = i;
		ss->name = cgroup_subsys_name[i];
		// Only io brings a legacy name of its own, "blkio"; the others use the same name for both.
		if (!ss->legacy_name)
			ss->legacy_name = cgroup_subsys_name[i];
		if (ss->flags & CGROUP_SS_EARLY_INIT)
			cgroup_subsys_init_one(ss, true);
	}
}

static int cgroup_add_files_of(struct cgroup_subsys *ss)
{
	// One shared table is registered in a single call for both kinds of hierarchy. Separate
	// tables, one of which may be null, go to their own kind.
	if (ss->dfl_files == ss->legacy_files)
		return cgroup_register_files(ss, ss->dfl_files);
	int ret = cgroup_add_v2_files(ss, ss->dfl_files);
	if (ret)
		return ret;
	return cgroup_add_v1_files(ss, ss->legacy_files);
}

// Second step of start-up. It sets up the unified hierarchy while empty, adds the controllers to
// it one by one, and registers the file systems last, when there is something complete to mount.
void cgroup_init_boot(void)
{
	struct cgroup_subsys *ss;
	int ssid;

	BUG_ON(cgroup_prepare_files(cgroup_base_files, nullptr));
	BUG_ON(cgroup_prepare_files(cgroup1_base_files, nullptr));
	get_user_ns(cgroup_ns_initial.user_ns);

	mutex_lock(&cgroup_config_mutex);
	// The boot set has to be in the table, and counted, before the hierarchy is set up, because
	// that call links the sets it finds there to the new root.
	hlist_add_head(&cgroup_boot_cset.hlist, &cgroup_cset_table[cgroup_cset_hash(cgroup_boot_cset.subsys)]);
	cgroup_cset_count = 1;
	BUG_ON(cgroup_setup_hierarchy(&cgrp_dfl_root, 0));
	mutex_unlock(&cgroup_config_mutex);

	for_each_subsys(ss, ssid) {
		if (ss->flags & CGROUP_SS_EARLY_INIT) {
			struct cgroup_subsys_state *css = cgroup_boot_cset.subsys[ssid];
			// The range from 1 to 2 allows only id 1, the value the early state already carries.
			css->id = cgroup_id_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
			BUG_ON(css->id < 0);
		} else {
			cgroup_subsys_init_one(ss, false);
		}
		list_add_tail(&cgroup_boot_cset.e_cset_node[ssid], &cgrp_dfl_root.cgrp.e_csets[ssid]);
		// A disabled controller still has a root state and its place in the boot set, so pointers
		// to it are valid. It gets no bit in the root's mask and no files, so it cannot be
		// enabled.
		if (!cgroup_controller_enabled(ssid))
			continue;
		if (cgroup_no_v1_mask & (1U << ssid))
			pr_info("cgroup: Disabling %s control group subsystem in v1 mounts\n", ss->legacy_name);
		cgrp_dfl_root.subsys_mask |= 1U << ssid;
		cgroup_on_dfl_key_set(ssid, true);
		WARN_ON((ss->flags & CGROUP_SS_IMPLICIT_ON_DFL) && !(ss->flags & CGROUP_SS_THREADED));
		if (ss->flags & CGROUP_SS_IMPLICIT_ON_DFL)
			cgroup_dfl_implicit_mask |= (u16)(1U << ssid);
		else if (!ss->dfl_files)
			cgroup_dfl_inhibit_mask |= (u16)(1U << ssid);
		if (ss->flags & CGROUP_SS_THREADED)
			cgroup_dfl_threaded_mask |= (u16)(1U << ssid);
		WARN_ON(cgroup_add_files_of(ss));
		if (ss->bind)
			ss->bind(cgroup_boot_cset.subsys[ssid]);
		mutex_lock(&cgroup_config_mutex);
		css_show_files(cgroup_boot_cset.subsys[ssid]);
		mutex_unlock(&cgroup_config_mutex);
	}

	// Its state pointers changed.
	hlist_del(&cgroup_boot_cset.hlist);
	hlist_add_head(&cgroup_boot_cset.hlist, &cgroup_cset_table[cgroup_cset_hash(cgroup_boot_cset.subsys)]);
	kernfs_activate(cgrp_dfl_root.cgrp.kn);

	WARN_ON(sysfs_create_mount_point(fs_kobj, "cgroup"));
	WARN_ON(register_filesystem(&cgroup2_fs_type));
	WARN_ON(register_filesystem(&cgroup_fs_type));
	WARN_ON(!proc_create_single("cgroups", 0, nullptr, cgroup1_proc_stats_show));
}

// Calls fn with each non-empty comma-separated word of str.
template <typename F> static void for_each_token(char *str, F fn)
{
	// Cuts the string in place by writing a terminator over each comma, so the caller's text is
	// changed. "memory,,io" calls fn with "memory" and "io"; the empty word between the commas is
	// skipped.
	while (str && *str) {
		char *token = str;
		char *comma = strchr(str, ',');
		if (comma) {
			*comma = '\0';
			str = comma + 1;
		} else {
			str = nullptr;
		}
		if (*token)
			fn(token);
	}
}

static int cgroup_debug_setup(char *str)
{
	(void)str;
	cgroup_debug = true;
	return 1;
}
boot_switch(cgroup_debug, cgroup_debug_setup);

// Accepts either name of a controller, so both "io" and "blkio" switch off io. Unknown words are
// ignored. Only the key is cleared here; cgroup_init_boot acts on it later.
static int cgroup_disable_setup(char *str)
{
	for_each_token(str, [](const char *token) {
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
			const struct cgroup_subsys *ss = &cgroup_subsys_records[i];
			// legacy_name is null until cgroup_init_early_boot fills it in, so the common name
			// stands in for it.
			const char *legacy = ss->legacy_name ? ss->legacy_name : cgroup_subsys_name[i];
			if (strcmp(token, cgroup_subsys_name[i]) && strcmp(token, legacy))
				continue;
			WRITE_ONCE(*cgroup_enabled_keys[i], 0);
			pr_info("cgroup: Disabling %s control group subsystem\n", cgroup_subsys_name[i]);
		}
	});
	return 1;
}
boot_switch(cgroup_disable, cgroup_disable_setup);

// Takes the same names as "cgroup_disable", plus "all" for each controller and "named" for
// hierarchies known by a name. "all" does not include "named"; both words are needed to block the
// two kinds.
static int cgroup_no_v1_setup(char *str)
{
	for_each_token(str, [](const char *token) {
		if (!strcmp(token, "all")) {
			cgroup_no_v1_mask = 0xffff;
			return;
		}
		if (!strcmp(token, "named")) {
			cgroup_no_v1_named = true;
			return;
		}
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
			const struct cgroup_subsys *ss = &cgroup_subsys_records[i];
			const char *legacy = ss->legacy_name ? ss->legacy_name : cgroup_subsys_name[i];
			if (!strcmp(token, cgroup_subsys_name[i]) || !strcmp(token, legacy))
				cgroup_no_v1_mask |= (u16)(1U << i);
		}
	});
	return 1;
}
boot_switch(cgroup_no_v1, cgroup_no_v1_setup);

// Taking states offline, releasing and freeing cgroups run one at a time each.
struct workqueue_struct *cgroup_offline_wq;
struct workqueue_struct *cgroup_release_wq;
struct workqueue_struct *cgroup_free_wq;

// Three queues are needed, not one. Freeing a legacy root runs cgroup_lock_drain, which can sleep
// until css_offline_work has run; on a shared queue with one running item that work could not
// start, and both would wait for ever.
int cgroup_workqueues_init(void)
{
	cgroup_offline_wq = alloc_workqueue("cgroup_offline", 0, 1);
	BUG_ON(!cgroup_offline_wq);
	cgroup_release_wq = alloc_workqueue("cgroup_release", 0, 1);
	BUG_ON(!cgroup_release_wq);
	cgroup_free_wq = alloc_workqueue("cgroup_free", 0, 1);
	BUG_ON(!cgroup_free_wq);
	return 0;
}
core_initcall_at(cgroup_workqueues_init, 006);
