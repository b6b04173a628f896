// Namespace sets. A child shares its parent's set: namespaces of its own
// come with the namespace code, so a request for one is refused for now.
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/utsname.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>

struct nsproxy init_nsproxy = {
	.count = REFCOUNT_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = nullptr,
	.mnt_ns = nullptr,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = nullptr,
	.time_ns = nullptr,
	.time_ns_for_children = nullptr,
	.cgroup_ns = nullptr,
};

static struct kmem_cache *nsproxy_cachep;

void nsproxy_cache_init(void)
{
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 4, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

#define DUP_NEW_NAMESPACES \
	(DUP_NEWNS | DUP_NEWUTS | DUP_NEWIPC | DUP_NEWPID | DUP_NEWNET | DUP_NEWCGROUP | DUP_NEWTIME)

int nsproxy_copy_for_fork(u64 flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy;
	if (flags & DUP_NEW_NAMESPACES)
		return -EINVAL;
	refcount_inc(&old_ns->count);
	return 0;
}

void nsproxy_put(struct nsproxy *ns)
{
	if (refcount_dec_and_test(&ns->count) && ns != &init_nsproxy)
		kmem_cache_free(nsproxy_cachep, ns);
}

void task_exit_nsproxy(struct task_struct *p)
{
	struct nsproxy *ns = p->nsproxy;
	unsigned long flags;
	local_irq_save(flags);
	p->nsproxy = nullptr;
	local_irq_restore(flags);
	if (ns)
		nsproxy_put(ns);
}
