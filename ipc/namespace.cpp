// IPC namespaces: a private set of System V tables and POSIX queues for a
// task that asks for one, freed in batches from the system workqueue after
// one grace period, and the namespace-type operations of namespace files
// and setns.
#include <zelvo/ipc_namespace.h>
#include <zelvo/msg.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/workqueue.h>
#include <zelvo/mount.h>
#include <zelvo/dec_and_lock.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/irqflags.h>

// Builds, shares and tears down IPC namespaces by way of the count in the embedded ns member.
// copy_ipcs takes another reference on the old namespace or has create_ipc_ns build a new one,
// charged to UCOUNT_IPC_NAMESPACES. The put that reaches zero does not free: it queues the
// namespace on free_ipc_list, and free_ipc later drains the whole list from a workqueue. The
// charge is held until then, so creation at the limit may have to wait for that work.
struct ipc_namespace init_ipc_ns = {
	.user_ns = &init_user_ns,
	.ns = {.ops = &ipcns_operations, .inum = 0xEFFFFFFFu, .count = {1}},
};

unsigned int ipc_ns_free_grace_periods;

static LLIST_HEAD(free_ipc_list);

// Undoes create_ipc_ns. The memory goes last because the calls before it still take ns.
static void free_ipc_ns(struct ipc_namespace *ns)
{
	mq_put_mnt(ns);
	sem_exit_ns(ns);
	msg_exit_ns(ns);
	shm_exit_ns(ns);
	retire_mq_sysctls(ns);
	retire_ipc_sysctls(ns);
	ucounts_dec(ns->ucounts, UCOUNT_IPC_NAMESPACES);
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
	kfree(ns);
}

// One grace period for every namespace queued since the last run.
static void free_ipc(struct work_struct *unused)
{
	struct llist_node *node = llist_del_all(&free_ipc_list);
	struct ipc_namespace *n, *t;

	// This pass only marks the queue mounts, so that the single synchronize_rcu below covers them
	// all; freeing here would need a wait for each namespace.
	llist_for_each_entry_safe(n, t, node, free_link) {
		if (n->mq_mnt)
			mnt_make_shortterm(n->mq_mnt);
	}
	synchronize_rcu();
	ipc_ns_free_grace_periods++;
	// The walk must read the next link before free_ipc_ns frees the node holding it.
	llist_for_each_entry_safe(n, t, node, free_link)
		free_ipc_ns(n);
}

static DECLARE_WORK(free_ipc_work, free_ipc);

void ipc_ns_flush_free(void) { flush_work(&free_ipc_work); }

static struct ipc_namespace *create_ipc_ns(struct user_namespace *user_ns, struct ipc_namespace *old_ns)
{
	struct ipc_namespace *ns;
	struct ucounts *ucounts;
	int err;

	for (;;) {
		ucounts = ucounts_inc_limited(user_ns, current_euid(), UCOUNT_IPC_NAMESPACES);
		if (ucounts)
			break;
		// Namespaces waiting for the free work still count: let it run once.
		if (!flush_work(&free_ipc_work))
			return (struct ipc_namespace *)ERR_PTR(-ENOSPC);
	}

	err = -ENOMEM;
	ns = (struct ipc_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL_ACCOUNT);
	if (!ns)
		goto fail_dec;
	err = ns_alloc_inum(&ns->ns);
	if (err)
		goto fail_free;
	ns->ns.ops = &ipcns_operations;
	atomic_set(&ns->ns.count, 1);
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;

	err = mq_init_ns(ns);
	if (err)
		goto fail_put;
	err = -ENOMEM;
	if (!setup_mq_sysctls(ns))
		goto fail_mq;
	if (!setup_ipc_sysctls(ns))
		goto fail_mq_sysctls;
	err = msg_init_ns(ns);
	if (err)
		goto fail_ipc_sysctls;
	sem_init_ns(ns);
	shm_init_ns(ns);
	return ns;

// The labels unwind in reverse order of setup, each falling into the next: a failed msg_init_ns
// runs them all, a failed kzalloc only returns the charge.
fail_ipc_sysctls:
	retire_ipc_sysctls(ns);
fail_mq_sysctls:
	retire_mq_sysctls(ns);
fail_mq:
	mq_put_mnt(ns);
fail_put:
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
fail_free:
	kfree(ns);
fail_dec:
	ucounts_dec(ucounts, UCOUNT_IPC_NAMESPACES);
	return (struct ipc_namespace *)ERR_PTR(err);
}

struct ipc_namespace *copy_ipcs(u64 flags, struct user_namespace *user_ns, struct ipc_namespace *old_ns)
{
	if (!(flags & DUP_NEWIPC))
		return get_ipc_ns(old_ns);
	return create_ipc_ns(user_ns, old_ns);
}

void put_ipc_ns(struct ipc_namespace *ns)
{
	// Under mq_lock, so the queue file system never revives a namespace that reached 0.
	if (atomic_dec_and_lock(&ns->ns.count, &mq_lock)) {
		mq_clear_sbinfo(ns);
		spin_unlock(&mq_lock);
		// llist_add returns true only when the list was empty, so a burst of puts schedules the
		// work once and the later ones join that batch.
		if (llist_add(&ns->free_link, &free_ipc_list))
			schedule_work(&free_ipc_work);
	}
}

static struct ipc_namespace *to_ipc_ns(struct namespace_common *ns)
{
	return container_of(ns, struct ipc_namespace, ns);
}

static struct namespace_common *ipcns_get(struct task_struct *task)
{
	struct ipc_namespace *ns = nullptr;
	unsigned long flags;

	local_irq_save(flags);
	if (task->nsproxy)
		ns = get_ipc_ns(task->nsproxy->ipc_ns);
	local_irq_restore(flags);
	return ns ? &ns->ns : nullptr;
}

static void ipcns_put(struct namespace_common *ns) { put_ipc_ns(to_ipc_ns(ns)); }

static int ipcns_install(struct namespace_install_set *nsset, struct namespace_common *new_ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct ipc_namespace *ns = to_ipc_ns(new_ns);

	// The capability is needed twice: over the user namespace that owns the target, and over that
	// of the credentials being installed.
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	put_ipc_ns(nsproxy->ipc_ns);
	nsproxy->ipc_ns = get_ipc_ns(ns);
	return 0;
}

static struct user_namespace *ipcns_owner(struct namespace_common *ns) { return to_ipc_ns(ns)->user_ns; }

// Initialised by position, so the entries must keep the order of the struct's members.
const struct namespace_ops ipcns_operations = {
	"ipc", nullptr, (int)DUP_NEWIPC, ipcns_get, ipcns_put, ipcns_install, ipcns_owner, nullptr,
};
