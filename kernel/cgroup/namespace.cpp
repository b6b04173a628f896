// Cgroup namespaces: a task's view of the cgroup trees rooted at the css
// set it had when the namespace was made. Paths shown inside are relative
// to those roots.
#include "cgroup-internal.h"

#include <zelvo/sched.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <arch/irqflags.h>

// Creates, shares, switches and frees the objects that pin a css set as the root of a task's
// cgroup view. cgroup_ns_copy either adds a reference to the namespace it is given or builds a new
// one around the current task's css set. cgroupns_operations offers lookup, put, install and owner
// calls, which turn the embedded common part back into the whole object. The reference count
// decides the lifetime: at zero, the css set, the ucounts charge, the user namespace and the inode
// number are given back.
struct cgroup_namespace cgroup_ns_initial = {
	.ns = {.stashed = nullptr, .ops = &cgroupns_operations, .inum = 0xEFFFFFFBu, .count = {2}},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.root_cset = &cgroup_boot_cset,
};

static struct cgroup_namespace *to_cgroup_ns(struct namespace_common *ns)
{
	return container_of(ns, struct cgroup_namespace, ns);
}

// Returns a namespace with a reference for the caller, or an ERR_PTR, never null. Without
// DUP_NEWCGROUP that is old_ns itself, shared.
struct cgroup_namespace *cgroup_ns_copy(u64 flags, struct user_namespace *user_ns, struct cgroup_namespace *old_ns)
{
	struct cgroup_namespace *ns;
	struct ucounts *ucounts;
	struct css_set *cset;
	int err;

	BUG_ON(!old_ns);
	if (!(flags & DUP_NEWCGROUP)) {
		get_cgroup_ns(old_ns);
		return old_ns;
	}
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return (struct cgroup_namespace *)ERR_PTR(-EPERM);
	ucounts = ucounts_inc_limited(user_ns, current_euid(), UCOUNT_CGROUP_NAMESPACES);
	if (!ucounts)
		return (struct cgroup_namespace *)ERR_PTR(-ENOSPC);

	// The lock keeps the task's css set from changing between the read and get_css_set, which
	// might otherwise take a reference on a set already released.
	spin_lock_irq(&cgroup_cset_lock);
	cset = current->cgroups;
	get_css_set(cset);
	spin_unlock_irq(&cgroup_cset_lock);

	err = -ENOMEM;
	ns = (struct cgroup_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL_ACCOUNT);
	if (!ns)
		goto fail;
	err = ns_alloc_inum(&ns->ns);
	if (err) {
		kfree(ns);
		goto fail;
	}
	atomic_set(&ns->ns.count, 1);
	ns->ns.ops = &cgroupns_operations;
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;
	ns->root_cset = cset;
	return ns;

// Reached only with both the css set reference and the ucounts charge held, so both are given
// back.
fail:
	cgroup_cset_put(cset);
	ucounts_dec(ucounts, UCOUNT_CGROUP_NAMESPACES);
	return (struct cgroup_namespace *)ERR_PTR(err);
}

void free_cgroup_ns(struct cgroup_namespace *ns)
{
	cgroup_cset_put(ns->root_cset);
	ucounts_dec(ns->ucounts, UCOUNT_CGROUP_NAMESPACES);
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
	kfree(ns);
}

void put_cgroup_ns(struct cgroup_namespace *ns)
{
	// The initial namespace starts at 2 and never reaches 0.
	if (atomic_dec_and_test(&ns->ns.count))
		free_cgroup_ns(ns);
}

static struct namespace_common *cgroup_ns_get_op(struct task_struct *task)
{
	struct cgroup_namespace *ns = nullptr;
	unsigned long flags;

	local_irq_save(flags);
	struct nsproxy *nsproxy = task->nsproxy;
	// A task without an nsproxy yields null, and no reference is taken.
	if (nsproxy) {
		ns = nsproxy->cgroup_ns;
		get_cgroup_ns(ns);
	}
	local_irq_restore(flags);
	return ns ? &ns->ns : nullptr;
}

static void cgroup_ns_put_op(struct namespace_common *ns) { put_cgroup_ns(to_cgroup_ns(ns)); }

static int cgroup_ns_install(struct namespace_install_set *nsset, struct namespace_common *new_ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct cgroup_namespace *ns = to_cgroup_ns(new_ns);

	// CAP_SYS_ADMIN is needed both in the user namespace of the credentials being installed and in
	// the one that owns the target.
	if (!ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN) || !ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (nsproxy->cgroup_ns == ns)
		return 0;
	get_cgroup_ns(ns);
	put_cgroup_ns(nsproxy->cgroup_ns);
	nsproxy->cgroup_ns = ns;
	return 0;
}

static struct user_namespace *cgroup_ns_owner(struct namespace_common *ns) { return to_cgroup_ns(ns)->user_ns; }

const struct namespace_ops cgroupns_operations = {
	"cgroup", nullptr, (int)DUP_NEWCGROUP, cgroup_ns_get_op, cgroup_ns_put_op, cgroup_ns_install, cgroup_ns_owner, nullptr,
};
