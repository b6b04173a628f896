// Control-group programs on socket calls. Nothing can attach one yet: the
// hooks keep the caller's values and answer "not handled".
#include <zelvo/bpf-cgroup.h>
#include <zelvo/workqueue.h>
#include <zelvo/panic.h>
#include <zelvo/init.h>

int __cgroup_bpf_run_filter_setsockopt(struct sock *, int *, int *, void __user *, int *, char **kernel_optval)
{
	*kernel_optval = nullptr;
	return 0;
}

int __cgroup_bpf_run_filter_getsockopt(struct sock *, int, int, void __user *, int __user *, int, int ret)
{
	return ret;
}

int sock_create_protocol_hook(int, int, int protocol) { return protocol; }

/* ---- least form until control-group packet programs land ---- */

// No program can be attached: every packet passes.
int __cgroup_bpf_run_filter_skb(struct sock *, struct sk_buff *, enum cgroup_bpf_attach_type) { return 0; }

// Releasing a dead group's programs sleeps; one release at a time keeps
// the order in which groups went.
static struct workqueue_struct *cgroup_bpf_destroy_wq;

static int cgroup_bpf_destroy_wq_init(void)
{
	cgroup_bpf_destroy_wq = alloc_workqueue("cgroup_bpf_destroy", 0, 1);
	if (!cgroup_bpf_destroy_wq)
		panic("Failed to alloc workqueue for cgroup bpf destroy.\n");
	return 0;
}
core_initcall(cgroup_bpf_destroy_wq_init);
