// Control groups as process duplication and exit meet them. The hierarchy,
// the controllers and migration come with the cgroup core; until then every
// task is in the one boot css set, whose default cgroup is the root, and the
// hooks keep its task lists, counts and references as the core will.
#include <zelvo/cgroup.h>
#include <zelvo/init.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/spinlock.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/workqueue.h>

struct cgroup cgroup_root_default = {
	.flags = 0,
	.kill_seq = 0,
};

struct css_set cgroup_boot_cset = {
	.refcount = REFCOUNT_INIT(1),
	.tasks = LIST_HEAD_INIT(cgroup_boot_cset.tasks),
	.mg_tasks = LIST_HEAD_INIT(cgroup_boot_cset.mg_tasks),
	.dying_tasks = LIST_HEAD_INIT(cgroup_boot_cset.dying_tasks),
	.nr_tasks = 0,
	.dfl_cgrp = &cgroup_root_default,
};

DECLARE_RWSEM(cgroup_threadgroup_sem);
// Guards the css sets' task lists and counts.
static DEFINE_SPINLOCK(cgroup_cset_lock);

void put_css_set(struct css_set *cset)
{
	// The boot set is part of the image and always has the boot task.
	if (refcount_dec_and_test(&cset->refcount))
		WARN_ON_ONCE(cset == &cgroup_boot_cset);
}

void cgroup_fork_init(struct task_struct *child)
{
	child->cgroups = &cgroup_boot_cset;
	INIT_LIST_HEAD(&child->cg_list);
}

static void cgroup_fork_unwind(struct clone_request *args)
{
	up_read(&cgroup_threadgroup_sem);
	if (args->target_css_set) {
		put_css_set(args->target_css_set);
		args->target_css_set = nullptr;
	}
}

int cgroup_fork_prepare(struct task_struct *child, struct clone_request *args)
{
	(void)child;
	// No cgroup directory exists for a descriptor to name.
	if (args->flags & DUP_INTO_CGROUP)
		return -EBADF;
	down_read(&cgroup_threadgroup_sem);
	spin_lock_irq(&cgroup_cset_lock);
	struct css_set *cset = current->cgroups;
	get_css_set(cset);
	args->kill_sequence = cset->dfl_cgrp->kill_seq;
	spin_unlock_irq(&cgroup_cset_lock);
	args->target_css_set = cset;
	return 0;
}

void cgroup_fork_cancel(struct task_struct *child, struct clone_request *args)
{
	(void)child;
	cgroup_fork_unwind(args);
}

void cgroup_fork_commit(struct task_struct *child, struct clone_request *args)
{
	struct css_set *cset = args->target_css_set;
	unsigned long cgrp_flags = 0;
	bool kill = false;

	args->target_css_set = nullptr;
	spin_lock_irq(&cgroup_cset_lock);
	// Idle tasks built at start-up stay out of the lists.
	if (child->pid) {
		struct cgroup *cgrp = args->target_cgroup ? args->target_cgroup : cset->dfl_cgrp;
		cgrp_flags = cgrp->flags;
		kill = args->kill_sequence != cgrp->kill_seq;
		WARN_ON_ONCE(!list_empty(&child->cg_list));
		cset->nr_tasks++;
		child->cgroups = cset;
		list_add_tail(&child->cg_list, &cset->tasks);
	} else {
		put_css_set(cset);
	}
	spin_unlock_irq(&cgroup_cset_lock);

	if (child->flags & TASKF_KTHREAD) {
		kill = false;
	} else if (cgrp_flags & CGRP_FLAG_FREEZE) {
		// It stops on its way to user space.
		spin_lock_irq(&child->sighand->siglock);
		WARN_ON_ONCE(child->state & TASK_FROZEN);
		child->job_control |= JC_TRAP_FREEZE;
		spin_unlock_irq(&child->sighand->siglock);
	}
	// A cgroup.kill ran while the child was being made: it missed the child.
	if (kill)
		task_send_signal(SIGKILL, SEND_SIG_NOINFO, child, PIDTYPE_TGID);
	cgroup_fork_unwind(args);
}

void cgroup_task_exit(struct task_struct *tsk)
{
	spin_lock_irq(&cgroup_cset_lock);
	WARN_ON_ONCE(list_empty(&tsk->cg_list));
	struct css_set *cset = tsk->cgroups;
	list_move_tail(&tsk->cg_list, &cset->dying_tasks);
	cset->nr_tasks--;
	WARN_ON_ONCE(tsk->state & TASK_FROZEN);
	spin_unlock_irq(&cgroup_cset_lock);
}

void cgroup_task_release(struct task_struct *tsk)
{
	spin_lock_irq(&cgroup_cset_lock);
	if (!list_empty(&tsk->cg_list))
		list_del_init(&tsk->cg_list);
	spin_unlock_irq(&cgroup_cset_lock);
}

void cgroup_task_free(struct task_struct *tsk) { put_css_set(tsk->cgroups); }

// The cpu controller starts on the legacy hierarchy; binding it to the
// unified one raises this.
int cpu_cgrp_subsys_on_dfl_key;

struct cgroup_subsys_state *task_css(struct task_struct *task, int ssid) { return task->cgroups->subsys[ssid]; }

void cgroup_task_move(struct task_struct *task, struct css_set *from, struct css_set *to, bool use_mg_tasks)
{
	if (to)
		get_css_set(to);
	spin_lock_irq(&cgroup_cset_lock);
	if (from) {
		WARN_ON_ONCE(list_empty(&task->cg_list));
		list_del_init(&task->cg_list);
		from->nr_tasks--;
	}
	if (to) {
		task->cgroups = to;
		list_add_tail(&task->cg_list, use_mg_tasks ? &to->mg_tasks : &to->tasks);
		to->nr_tasks++;
	}
	spin_unlock_irq(&cgroup_cset_lock);
	if (from)
		put_css_set(from);
}

static struct task_struct *migrate_set_at(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_css)
{
	if (tset->cursor >= tset->nr_tasks)
		return nullptr;
	struct task_struct *task = tset->tasks[tset->cursor];
	struct css_set *cset = tset->dst_cset ? tset->dst_cset : task->cgroups;
	*dst_css = cset->subsys[tset->ssid];
	return task;
}

struct task_struct *cgroup_migrate_set_first(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_css)
{
	tset->cursor = 0;
	return migrate_set_at(tset, dst_css);
}

struct task_struct *cgroup_migrate_set_next(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_css)
{
	tset->cursor++;
	return migrate_set_at(tset, dst_css);
}

// Only the root cgroup exists, and it keeps no statistics of its own.
void cgroup_account_runtime(struct task_struct *task, u64 delta_ns)
{
	(void)task;
	(void)delta_ns;
}

// No cgroup can be frozen before the freezer exists: a sleeper has nothing to report.
void cgroup_freezer_enter(void) {}
void cgroup_freezer_leave(void) {}

// Set by "cgroup_debug": the debug controller is shown.
bool cgroup_debug;

static int cgroup_debug_setup(char *str)
{
	cgroup_debug = true;
	return 1;
}
boot_switch(cgroup_debug, cgroup_debug_setup);

/* Controllers and start-up. */

// Their ids in this order; a controller's legacy name is its name.
static const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT] = {
	"cpu", "cpuacct", "io", "memory", "net_cls", "pids", "rdma",
};

// Until each controller's own code exists, every one has just its root
// state, which the boot css set holds.
static struct cgroup_subsys_state cgroup_root_states[CGROUP_SUBSYS_COUNT];

static struct cgroup_subsys_state *cgroup_root_state_alloc(struct cgroup_subsys_state *parent)
{
	(void)parent;
	for (auto &css : cgroup_root_states)
		if (!css.ss)
			return &css;
	return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}
static void cgroup_root_state_free(struct cgroup_subsys_state *css) { css->ss = nullptr; }

#define CGROUP_SUBSYS(early) {.css_alloc = cgroup_root_state_alloc, .css_free = cgroup_root_state_free, .early_init = early}
// The scheduler's two controllers are built (kernel/sched/group.cpp, cpuacct.cpp).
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
		.early_init = true,
		.threaded = true,
		.dfl_files = cpu_dfl_files,
		.legacy_files = cpu_legacy_files,
	},
	{
		.css_alloc = cpu_acct_css_alloc,
		.css_free = cpu_acct_css_free,
		.early_init = true,
		.legacy_files = cpu_acct_files,
	},
	CGROUP_SUBSYS(false), CGROUP_SUBSYS(false), CGROUP_SUBSYS(false), CGROUP_SUBSYS(false), CGROUP_SUBSYS(false),
};

// Each controller's enabled switch; "cgroup_disable=" turns it off.
bool cgroup_subsys_enabled_key[CGROUP_SUBSYS_COUNT] = {true, true, true, true, true, true, true};
// Controllers kept out of version-1 mounts, and whether named ones are.
u16 cgroup_no_v1_mask;
bool cgroup_no_v1_named;
// Controllers bound to the default hierarchy.
u16 cgrp_dfl_root_ss_mask;

bool cgroup_controller_enabled(int ssid) { return READ_ONCE(cgroup_subsys_enabled_key[ssid]); }

static void cgroup_subsys_init_one(struct cgroup_subsys *ss, bool early)
{
	struct cgroup_subsys_state *css = ss->css_alloc(nullptr);
	// No controller can work without its root state.
	BUG_ON(IS_ERR(css));
	css->ss = ss;
	css->cgroup = &cgroup_root_default;
	css->parent = nullptr;
	css->flags |= CSS_NO_REF;
	// Early ones cannot allocate yet; the id is the only one at the root either way.
	css->id = 1;
	(void)early;
	cgroup_boot_cset.subsys[ss->id] = css;
	// The boot task must still be alone for its state to cover everybody.
	BUG_ON(!list_empty(&init_task.children));
	css->online = true;
}

void cgroup_init_early_boot(void)
{
	cgroup_root_default.flags = 0;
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
		if (!ss->legacy_name)
			ss->legacy_name = cgroup_subsys_name[i];
		if (ss->early_init)
			cgroup_subsys_init_one(ss, true);
	}
}

void cgroup_init_boot(void)
{
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = &cgroup_subsys_records[i];
		if (!ss->early_init)
			cgroup_subsys_init_one(ss, false);
		if (!cgroup_controller_enabled(i))
			continue;
		if (cgroup_no_v1_mask & (1U << i))
			pr_info("cgroup: Disabling %s control group subsystem in v1 mounts\n", ss->legacy_name);
		cgrp_dfl_root_ss_mask |= (u16)(1U << i);
	}
}

// Calls fn with each non-empty comma-separated word of str.
template <typename F> static void for_each_token(char *str, F fn)
{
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

static int cgroup_disable_setup(char *str)
{
	for_each_token(str, [](const char *token) {
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
			const struct cgroup_subsys *ss = &cgroup_subsys_records[i];
			const char *legacy = ss->legacy_name ? ss->legacy_name : cgroup_subsys_name[i];
			if (strcmp(token, cgroup_subsys_name[i]) && strcmp(token, legacy))
				continue;
			cgroup_subsys_enabled_key[i] = false;
			pr_info("cgroup: Disabling %s control group subsystem\n", cgroup_subsys_name[i]);
		}
	});
	return 1;
}
boot_switch(cgroup_disable, cgroup_disable_setup);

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

static int cgroup_workqueues_init(void)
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
