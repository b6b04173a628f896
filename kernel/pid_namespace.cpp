// Pid namespaces: creation one level below the caller's, the per-level pid
// caches, reference counting with freeing after a grace period, setns, the
// end of a namespace whose reaper exits, reboot requests from inside one,
// and the "memfd_noexec" scope.
#include <zelvo/pid_namespace.h>
#include <zelvo/pid.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sysctl.h>
#include <zelvo/slab.h>
#include <zelvo/mutex.h>
#include <zelvo/sprintf.h>
#include <zelvo/reboot.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <arch/irqflags.h>

static struct kmem_cache *pid_ns_cachep;

// Entry L-1 holds the cache of level L; filled once, never freed.
static struct kmem_cache *pid_cache[MAX_PID_NS_LEVEL];
static DEFINE_MUTEX(pid_cache_mutex);

struct kmem_cache *pid_ns_cache_for_level(unsigned int level)
{
	struct kmem_cache **pkc = &pid_cache[level - 1];
	struct kmem_cache *kc = READ_ONCE(*pkc);
	char name[15];

	if (kc)
		return kc;
	snprintf(name, sizeof(name), "pid_%u", level + 1);
	unsigned int len = sizeof(struct pid) + level * sizeof(struct upid);
	mutex_lock(&pid_cache_mutex);
	// Another creator may have made it while this one waited.
	if (!*pkc)
		*pkc = kmem_cache_create(name, len, 0, SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, nullptr);
	mutex_unlock(&pid_cache_mutex);
	return READ_ONCE(*pkc);
}

int pid_ns_memfd_noexec_scope(struct pid_namespace *ns)
{
	int scope = 0;
	for (; ns; ns = ns->parent)
		scope = max(scope, READ_ONCE(ns->memfd_noexec_scope));
	return scope;
}

struct pid_namespace *pid_ns_copy(u64 flags, struct user_namespace *user_ns, struct pid_namespace *old_ns)
{
	struct pid_namespace *ns;
	struct ucounts *ucounts;
	unsigned int level;
	int err;

	if (!(flags & DUP_NEWPID))
		return get_pid_ns(old_ns);
	// Only the caller's own namespace gets a child: its children land there.
	if (task_active_pid_ns(current) != old_ns)
		return (struct pid_namespace *)ERR_PTR(-EINVAL);
	if (!user_ns_is_ancestor(old_ns->user_ns, user_ns))
		return (struct pid_namespace *)ERR_PTR(-EINVAL);

	level = old_ns->level + 1;
	err = -ENOSPC;
	if (level > MAX_PID_NS_LEVEL)
		goto out;
	ucounts = ucounts_inc_limited(user_ns, current_euid(), UCOUNT_PID_NAMESPACES);
	if (!ucounts)
		goto out;

	err = -ENOMEM;
	ns = (struct pid_namespace *)kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL);
	if (!ns)
		goto out_dec;
	idr_init(&ns->idr);
	ns->pid_cachep = pid_ns_cache_for_level(level);
	if (!ns->pid_cachep)
		goto out_free_idr;
	err = ns_alloc_inum(&ns->ns);
	if (err)
		goto out_free_idr;
	ns->ns.ops = &pid_ns_ops;
	atomic_set(&ns->ns.count, 1);
	ns->level = level;
	ns->parent = get_pid_ns(old_ns);
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;
	ns->pid_allocated = PIDNS_ADDING;
	ns->memfd_noexec_scope = pid_ns_memfd_noexec_scope(old_ns);
	return ns;

out_free_idr:
	idr_destroy(&ns->idr);
	kmem_cache_free(pid_ns_cachep, ns);
out_dec:
	ucounts_dec(ucounts, UCOUNT_PID_NAMESPACES);
out:
	return (struct pid_namespace *)ERR_PTR(err);
}

static void pid_ns_free_rcu(struct callback_head *p)
{
	struct pid_namespace *ns = container_of(p, struct pid_namespace, rcu);
	ucounts_dec(ns->ucounts, UCOUNT_PID_NAMESPACES);
	put_user_ns(ns->user_ns);
	kmem_cache_free(pid_ns_cachep, ns);
}

void put_pid_ns(struct pid_namespace *ns)
{
	// Each freed namespace held its parent: release upwards without recursion.
	while (ns && ns != &init_pid_ns) {
		struct pid_namespace *parent = ns->parent;
		if (!atomic_dec_and_test(&ns->ns.count))
			break;
		ns_free_inum(&ns->ns);
		idr_destroy(&ns->idr);
		// Lock-free pid look-ups may still be reading it.
		call_rcu(&ns->rcu, pid_ns_free_rcu);
		ns = parent;
	}
}

/* The end of a namespace. */

static int kill_one(int id, void *p, void *data)
{
	(void)data;
	struct task_struct *task = pid_task((struct pid *)p, PIDTYPE_PID);
	// The reaper itself, number 1, stays.
	if (id >= 2 && task && !sigset_has(&task->pending.signal, SIGKILL))
		group_send_signal(SIGKILL, SEND_SIG_PRIV, task, PIDTYPE_MAX);
	return 0;
}

// Children that died before SIGCHLD was ignored are released here; the
// later ones are reaped as they die.
static void release_zombie_children(void)
{
	for (;;) {
		struct task_struct *zombie = nullptr, *p;
		write_lock_irq(&tasklist_lock);
		list_for_each_entry(p, &current->children, sibling_link) {
			if (p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
				p->exit_state = EXIT_DEAD;
				zombie = p;
				break;
			}
		}
		write_unlock_irq(&tasklist_lock);
		if (!zombie)
			return;
		task_release(zombie);
	}
}

void pid_ns_kill_all(struct pid_namespace *ns)
{
	unsigned long flags;

	pid_disable_allocation(ns);
	// The initial namespace's reaper is init, whose exit stops the system.
	if (ns == &init_pid_ns) {
		read_lock(&tasklist_lock);
		idr_for_each(&ns->idr, kill_one, nullptr);
		read_unlock(&tasklist_lock);
		return;
	}

	local_irq_save(flags);
	current->sighand->actions[SIGCHLD - 1].handler = SIGHANDLER_IGNORE;
	local_irq_restore(flags);

	read_lock(&tasklist_lock);
	idr_for_each(&ns->idr, kill_one, nullptr);
	read_unlock(&tasklist_lock);

	clear_tsk_thread_flag(current, _TIF_SIGPENDING | _TIF_NOTIFY_SIGNAL);
	release_zombie_children();

	// Wait until only the reaper's own pids remain; pid_free wakes it.
	for (;;) {
		set_current_state_value(TASK_INTERRUPTIBLE);
		if (READ_ONCE(ns->pid_allocated) == (thread_group_leader(current) ? 1U : 2U))
			break;
		schedule();
	}
	set_current_state_value(TASK_RUNNING);

	if (ns->reboot)
		current->signal->group_exit_code = ns->reboot;
}

int pid_ns_reboot(struct pid_namespace *ns, int cmd)
{
	if (ns == &init_pid_ns)
		return 0;
	switch ((unsigned int)cmd) {
	case REBOOT_CMD_RESTART2:
	case REBOOT_CMD_RESTART:
		ns->reboot = SIGHUP;
		break;
	case REBOOT_CMD_POWER_OFF:
	case REBOOT_CMD_HALT:
		ns->reboot = SIGINT;
		break;
	default:
		return -EINVAL;
	}
	read_lock(&tasklist_lock);
	group_send_signal(SIGKILL, SEND_SIG_PRIV, ns->child_reaper, PIDTYPE_MAX);
	read_unlock(&tasklist_lock);
	task_group_exit(0);
}

/* Namespace operations. */

static struct pid_namespace *to_pid_ns(struct namespace_common *ns)
{
	return container_of(ns, struct pid_namespace, ns);
}

static struct namespace_common *pid_ns_get_op(struct task_struct *task)
{
	rcu_read_lock();
	struct pid_namespace *ns = task_active_pid_ns(task);
	get_pid_ns(ns);
	rcu_read_unlock();
	return ns ? &ns->ns : nullptr;
}

static struct namespace_common *pid_ns_for_children_get_op(struct task_struct *task)
{
	struct pid_namespace *ns = nullptr;
	unsigned long flags;

	local_irq_save(flags);
	if (task->nsproxy) {
		ns = task->nsproxy->pid_ns_for_children;
		get_pid_ns(ns);
	}
	local_irq_restore(flags);
	// No process was ever made in it: nothing to name yet.
	if (ns && !READ_ONCE(ns->child_reaper)) {
		put_pid_ns(ns);
		ns = nullptr;
	}
	return ns ? &ns->ns : nullptr;
}

static void pid_ns_put_op(struct namespace_common *ns) { put_pid_ns(to_pid_ns(ns)); }

static int pid_ns_install(struct namespace_install_set *nsset, struct namespace_common *ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct pid_namespace *active = task_active_pid_ns(current);
	struct pid_namespace *ancestor, *new_ns = to_pid_ns(ns);

	if (!ns_capable(new_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// Only the caller's namespace or one below it: a task never leaves its own.
	if (new_ns->level < active->level)
		return -EINVAL;
	ancestor = new_ns;
	while (ancestor->level > active->level)
		ancestor = ancestor->parent;
	if (ancestor != active)
		return -EINVAL;

	put_pid_ns(nsproxy->pid_ns_for_children);
	nsproxy->pid_ns_for_children = get_pid_ns(new_ns);
	return 0;
}

static struct user_namespace *pid_ns_owner(struct namespace_common *ns) { return to_pid_ns(ns)->user_ns; }

static struct namespace_common *pid_ns_get_parent_op(struct namespace_common *ns)
{
	struct pid_namespace *active = task_active_pid_ns(current);
	struct pid_namespace *pid_ns, *p;

	// The parent is visible only from inside it or below.
	pid_ns = p = to_pid_ns(ns)->parent;
	for (;;) {
		if (!p)
			return (struct namespace_common *)ERR_PTR(-EPERM);
		if (p == active)
			break;
		p = p->parent;
	}
	return &get_pid_ns(pid_ns)->ns;
}

const struct namespace_ops pid_ns_ops = {
	"pid", nullptr, (int)DUP_NEWPID, pid_ns_get_op, pid_ns_put_op, pid_ns_install, pid_ns_owner,
	pid_ns_get_parent_op,
};
const struct namespace_ops pid_ns_for_children_ops = {
	"pid_for_children", "pid", (int)DUP_NEWPID, pid_ns_for_children_get_op, pid_ns_put_op, pid_ns_install,
	pid_ns_owner, pid_ns_get_parent_op,
};

/* "vm.memfd_noexec". */

int pid_ns_memfd_noexec_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct ctl_table table_copy;
	int err, scope, parent_scope;

	if (write && !ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	table_copy = *table;
	// A namespace never lowers the scope an ancestor set.
	parent_scope = pid_ns_memfd_noexec_scope(ns->parent);
	scope = max(READ_ONCE(ns->memfd_noexec_scope), parent_scope);
	table_copy.data = &scope;
	table_copy.extra1 = &parent_scope;
	err = proc_dointvec_minmax(&table_copy, write, buffer, lenp, ppos);
	if (!err && write)
		WRITE_ONCE(ns->memfd_noexec_scope, scope);
	return err;
}

struct ctl_table pid_ns_vm_table[1] = {
	{"memfd_noexec", &init_pid_ns.memfd_noexec_scope, sizeof(int), 0644, 0, pid_ns_memfd_noexec_sysctl, nullptr,
	 SYSCTL_ZERO, SYSCTL_TWO},
};

int pid_ns_cache_init(void)
{
	pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(struct pid_namespace), 4, SLAB_PANIC | SLAB_ACCOUNT,
					  nullptr);
	register_sysctl_sz("vm", pid_ns_vm_table, ARRAY_SIZE(pid_ns_vm_table));
	return 0;
}
device_initcall_at(pid_ns_cache_init, 017);
