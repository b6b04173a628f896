// Namespace sets. A child shares its parent's set unless it asks for
// namespaces of its own; then a new set holds copies of the asked-for
// kinds and references to the rest. Also setns.
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/utsname.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/cgroup_namespace.h>
#include <net/net_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/fs_struct.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ns_common.h>
#include <zelvo/pid.h>
#include <zelvo/file.h>
#include <arch/ptrace.h>
#include <zelvo/ptrace.h>
#include <zelvo/sem.h>
#include <zelvo/sched/task.h>
#include <zelvo/syscalls.h>
#include <zelvo/proc_ns.h>
#include <arch/irqflags.h>

// Gives each task a counted set of namespace pointers and replaces the set as a whole when a
// member has to differ. Fork, unshare, exec and setns all obtain their candidate from
// nsproxy_create(); exec and setns then install it with task_switch_nsproxy(). Because several
// tasks can share one set, changes are made only to a candidate that no task points at yet. On
// success the candidate's single reference passes to the task, and on failure the task keeps the
// set it had. The static first set below is never given back to the slab cache.
struct nsproxy init_nsproxy = {
	.count = REFCOUNT_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = &init_ipc_ns,
	.mnt_ns = &init_mnt_ns,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = &init_net,
	.time_ns = nullptr,
	.time_ns_for_children = nullptr,
	.cgroup_ns = &cgroup_ns_initial,
};

static struct kmem_cache *nsproxy_cachep;

void nsproxy_cache_init(void)
{
	// Must run before the first nsproxy_create(). With SLAB_PANIC a failed creation stops the
	// boot, so the pointer needs no check afterwards.
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 4, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

#define DUP_NEW_NAMESPACES \
	(DUP_NEWNS | DUP_NEWUTS | DUP_NEWIPC | DUP_NEWPID | DUP_NEWNET | DUP_NEWCGROUP | DUP_NEWTIME)

// Returns a set with a count of 1 or an ERR_PTR, never null. With flags 0 the result is a private
// duplicate that refers to the same namespaces, which is what exec and setns start from.
struct nsproxy *nsproxy_create(u64 flags, struct task_struct *tsk, struct user_namespace *user_ns,
			       struct fs_struct *new_fs)
{
	struct nsproxy *old = tsk->nsproxy;
	int err;

	// Time namespaces are not available on their own.
	if (flags & DUP_NEWTIME)
		return (struct nsproxy *)ERR_PTR(-EINVAL);
	auto *new_nsp = (struct nsproxy *)kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL);
	if (!new_nsp)
		return (struct nsproxy *)ERR_PTR(-ENOMEM);
	*new_nsp = *old;
	// The structure copy above brought the old set's count along, so it is reset for the one new
	// owner. Only the two time namespace pointers keep their copied values; every other member is
	// replaced below.
	refcount_set(&new_nsp->count, 1);

	new_nsp->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
	if (IS_ERR(new_nsp->mnt_ns)) {
		err = (int)PTR_ERR(new_nsp->mnt_ns);
		goto out_free;
	}
	new_nsp->uts_ns = uts_ns_copy(flags, user_ns, old->uts_ns);
	if (IS_ERR(new_nsp->uts_ns)) {
		err = (int)PTR_ERR(new_nsp->uts_ns);
		goto out_mnt;
	}
	new_nsp->ipc_ns = copy_ipcs(flags, user_ns, old->ipc_ns);
	if (IS_ERR(new_nsp->ipc_ns)) {
		err = (int)PTR_ERR(new_nsp->ipc_ns);
		goto out_uts;
	}
	new_nsp->pid_ns_for_children = pid_ns_copy(flags, user_ns, old->pid_ns_for_children);
	if (IS_ERR(new_nsp->pid_ns_for_children)) {
		err = (int)PTR_ERR(new_nsp->pid_ns_for_children);
		goto out_ipc;
	}
	new_nsp->cgroup_ns = cgroup_ns_copy(flags, user_ns, old->cgroup_ns);
	if (IS_ERR(new_nsp->cgroup_ns)) {
		err = (int)PTR_ERR(new_nsp->cgroup_ns);
		goto out_pid;
	}
	new_nsp->net_ns = copy_net_ns(flags, user_ns, old->net_ns);
	if (IS_ERR(new_nsp->net_ns)) {
		err = (int)PTR_ERR(new_nsp->net_ns);
		goto out_cgroup;
	}
	return new_nsp;

// The labels undo the copies in reverse order, and a failing step jumps to the label of the step
// before it, so its own member, which holds an error pointer, is never put. A failed cgroup copy,
// for example, enters at out_pid and releases pid, ipc, uts and mnt before freeing the set.
out_cgroup:
	put_cgroup_ns(new_nsp->cgroup_ns);
out_pid:
	put_pid_ns(new_nsp->pid_ns_for_children);
out_ipc:
	put_ipc_ns(new_nsp->ipc_ns);
out_uts:
	put_uts_ns(new_nsp->uts_ns);
out_mnt:
	put_mnt_ns(new_nsp->mnt_ns);
out_free:
	kmem_cache_free(nsproxy_cachep, new_nsp);
	return (struct nsproxy *)ERR_PTR(err);
}

// Expects tsk->nsproxy to hold the set to start from. On an error that field is left unchanged and
// no reference has been taken for tsk.
int nsproxy_copy_for_fork(u64 flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy;
	// A child with no namespace of its own shares the set, unless it would
	// enter a time namespace other than the parent's active one.
	if (!(flags & DUP_NEW_NAMESPACES) &&
	    ((flags & DUP_VM) || old_ns->time_ns_for_children == old_ns->time_ns)) {
		refcount_inc(&old_ns->count);
		return 0;
	}
	struct user_namespace *user_ns = tsk->objective_cred->user_ns;
	if (flags & DUP_NEW_NAMESPACES) {
		// The check uses the task's own credentials, so a user namespace made for it in the same
		// fork must already be in place there.
		if (!ns_capable(user_ns, CAP_SYS_ADMIN))
			return -EPERM;
		// A shared semaphore undo list refers to semaphores of one ipc namespace, so it cannot be
		// shared with a child that gets another.
		if ((flags & (DUP_NEWIPC | DUP_SYSVSEM)) == (DUP_NEWIPC | DUP_SYSVSEM))
			return -EINVAL;
	}
	struct nsproxy *new_ns = nsproxy_create(flags, tsk, user_ns, tsk->fs);
	if (IS_ERR(new_ns))
		return (int)PTR_ERR(new_ns);
	tsk->nsproxy = new_ns;
	return 0;
}

// Only prepares the set; installing it is left to the caller. Without a namespace flag it returns
// 0 and does not write *new_nsp, so the caller must have initialised that pointer.
int nsproxy_unshare(u64 unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred, struct fs_struct *new_fs)
{
	if (!(unshare_flags & DUP_NEW_NAMESPACES))
		return 0;
	struct user_namespace *user_ns = new_cred ? new_cred->user_ns : current_user_ns();
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct nsproxy *n = nsproxy_create(unshare_flags, current, user_ns, new_fs ? new_fs : current->fs);
	if (IS_ERR(n))
		return (int)PTR_ERR(n);
	*new_nsp = n;
	return 0;
}

// Does not look at the count: the caller must hold the last reference, or own a set that was never
// installed.
void nsproxy_free(struct nsproxy *ns)
{
	put_mnt_ns(ns->mnt_ns);
	put_uts_ns(ns->uts_ns);
	put_ipc_ns(ns->ipc_ns);
	put_pid_ns(ns->pid_ns_for_children);
	put_cgroup_ns(ns->cgroup_ns);
	net_release(ns->net_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

void nsproxy_put(struct nsproxy *ns)
{
	if (refcount_dec_and_test(&ns->count) && ns != &init_nsproxy)
		nsproxy_free(ns);
}

// Takes over the caller's reference to new_nsp. The old set is put only after the pointer has
// changed and interrupts are restored, so the task never points at a freed set.
void task_switch_nsproxy(struct task_struct *p, struct nsproxy *new_nsp)
{
	struct nsproxy *ns = p->nsproxy;
	unsigned long flags;
	// Readers take their references with interrupts masked.
	local_irq_save(flags);
	p->nsproxy = new_nsp;
	local_irq_restore(flags);
	if (ns)
		nsproxy_put(ns);
}

void task_exit_nsproxy(struct task_struct *p) { task_switch_nsproxy(p, nullptr); }

// Applies a pending time namespace at exec. The set may be shared with other tasks, so a duplicate
// is changed and swapped in instead of the current one.
int nsproxy_exec_refresh(void)
{
	struct nsproxy *ns = current->nsproxy;
	if (ns->time_ns_for_children == ns->time_ns)
		return 0;
	struct nsproxy *n = nsproxy_create(0, current, current_user_ns(), current->fs);
	if (IS_ERR(n))
		return (int)PTR_ERR(n);
	n->time_ns = n->time_ns_for_children;
	task_switch_nsproxy(current, n);
	return 0;
}

// ---- Joining namespaces (setns) ----

#define SETNS_PIDFD_MASK (DUP_NEW_NAMESPACES | DUP_NEWUSER)

extern const struct namespace_ops uts_ns_ops;

// The kinds a pidfd join installs, in order (time namespaces are never
// new here, so there is nothing to install for them).
static const struct {
	// Row order is install order. The user namespace comes first, so the later installs receive an
	// nsset it has already worked on.
	u64 flag;
	const struct namespace_ops *ops;
} setns_order[] = {
	{DUP_NEWUSER, &user_ns_ops}, {DUP_NEWNS, &mntns_operations},   {DUP_NEWUTS, &uts_ns_ops},  {DUP_NEWIPC, &ipcns_operations},
	{DUP_NEWPID, &pid_ns_ops},   {DUP_NEWCGROUP, &cgroupns_operations}, {DUP_NEWNET, &netns_operations},
};

// Builds everything a join may change without touching the caller. On failure it has cleaned up
// after itself, so setns_run() can return at once.
static int setns_prepare(struct namespace_install_set *nsset, unsigned int flags)
{
	nsset->flags = flags;
	nsset->nsproxy = nsproxy_create(0, current, current_user_ns(), current->fs);
	if (IS_ERR(nsset->nsproxy))
		return (int)PTR_ERR(nsset->nsproxy);
	// Without DUP_NEWUSER this is a borrowed pointer to the current credentials and must not be
	// aborted; the clean-up paths test the flag for that reason.
	nsset->cred = (flags & DUP_NEWUSER) ? prepare_creds() : (struct cred *)current_cred();
	if (!nsset->cred) {
		nsproxy_free(nsset->nsproxy);
		return -ENOMEM;
	}
	// Alone, a mount namespace moves the caller's own root and pwd; with
	// others a copy takes them until every kind has been installed.
	nsset->fs = nullptr;
	if (flags & DUP_NEWNS) {
		nsset->fs = flags == DUP_NEWNS ? current->fs : copy_fs_struct(current->fs);
		if (!nsset->fs) {
			if (flags & DUP_NEWUSER)
				abort_creds(nsset->cred);
			nsproxy_free(nsset->nsproxy);
			return -ENOMEM;
		}
	}
	return 0;
}

// A failure halfway leaves the earlier kinds installed in nsset only, and setns_run() then
// discards it.
static int setns_from_task(struct namespace_install_set *nsset, struct pid *pid)
{
	struct task_struct *tsk = get_pid_task(pid, PIDTYPE_PID);
	if (!tsk)
		return -ESRCH;
	int err = -EPERM;
	if (!ptrace_access_allowed(tsk, TRACE_ACCESS_READ | TRACE_ACCESS_REALCREDS))
		goto out;
	err = -ESRCH;
	// An exiting task has given up its set through task_exit_nsproxy(), so there is nothing left
	// to join.
	if (!tsk->nsproxy)
		goto out;
	err = 0;
	for (const auto &k : setns_order) {
		if (!(nsset->flags & k.flag) || !k.ops)
			continue;
		struct namespace_common *ns = k.ops->get(tsk);
		if (!ns) {
			err = -ESRCH;
			break;
		}
		err = k.ops->install(nsset, ns);
		k.ops->put(ns);
		if (err)
			break;
	}
out:
	put_task_struct(tsk);
	return err;
}

// Exactly one source is used: ns if given, otherwise pid. All checks and installs work on nsset,
// and the caller changes only in the success block, which has no failing step.
int setns_run(struct namespace_common *ns, struct pid *pid, unsigned int flags)
{
	struct namespace_install_set nsset;
	int err;

	if (ns) {
		// For a namespace file flags is only a cross-check, and 0 accepts any kind. The
		// namespace's own type then replaces it.
		if (flags && flags != (unsigned int)ns->ops->type)
			return -EINVAL;
		flags = (unsigned int)ns->ops->type;
	} else if (pid) {
		if (!flags || (flags & ~SETNS_PIDFD_MASK))
			return -EINVAL;
	} else {
		return -EINVAL;
	}
	err = setns_prepare(&nsset, flags);
	if (err)
		return err;
	err = ns ? ns->ops->install(&nsset, ns) : setns_from_task(&nsset, pid);
	if (!err) {
		if (flags & DUP_NEWUSER) {
			commit_creds(nsset.cred);
			nsset.cred = nullptr;
		}
		if ((flags & DUP_NEWNS) && flags != DUP_NEWNS) {
			set_fs_root(current->fs, &nsset.fs->root);
			set_fs_pwd(current->fs, &nsset.fs->pwd);
		}
		// The undo list belongs to the old ipc namespace, so it is dealt with while current still
		// has that set.
		if (flags & DUP_NEWIPC)
			exit_sem(current);
		task_switch_nsproxy(current, nsset.nsproxy);
		nsset.nsproxy = nullptr;
	}
	if (nsset.cred && (flags & DUP_NEWUSER))
		abort_creds(nsset.cred);
	// This set was never installed and has no other holder, so it is freed directly instead of
	// through its count.
	if (nsset.nsproxy)
		nsproxy_free(nsset.nsproxy);
	// A copied fs is freed on success and failure alike; the caller's own, used for a lone mount
	// namespace, is not.
	if (nsset.fs && nsset.fs != current->fs)
		free_fs_struct(nsset.fs);
	return err;
}

// A namespace file joins its namespace, a pidfd the namespaces of its
// process; any other file is refused.
long sys_setns(struct pt_regs *regs)
{
	int fd = (int)regs->gpr[3];
	unsigned int flags = (unsigned int)regs->gpr[4];
	struct fd f = fdget((unsigned int)fd);
	long err;

	if (fd_empty(f))
		return -EBADF;
	if (proc_ns_file(fd_file(f))) {
		err = setns_run(get_proc_ns(file_inode(fd_file(f))), nullptr, flags);
	} else {
		struct pid *pid = pidfd_pid_of_file(fd_file(f));
		err = IS_ERR(pid) ? -EINVAL : setns_run(nullptr, pid, flags);
	}
	// The file is held until the join is done, since the namespace or pid was reached through it.
	fdput(f);
	return err;
}
