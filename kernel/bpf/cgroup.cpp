// Control-group programs on socket calls, packets and devices. Nothing can
// attach one through bpf() yet: the socket hooks keep the caller's values
// and answer "not handled"; the device check runs what tests attach.
#include <zelvo/bpf-cgroup.h>
#include <zelvo/bpf.h>
#include <zelvo/cgroup.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/errno.h>
#include <zelvo/workqueue.h>
#include <zelvo/panic.h>
#include <zelvo/init.h>

struct static_key cgroup_bpf_type_users[MAX_CGROUP_BPF_ATTACH_TYPE];

static_assert(sizeof(struct bpf_cgroup_dev_ctx) == 12, "device programs read three words");

int __cgroup_bpf_check_dev_permission(short dev_type, u32 major, u32 minor, short access,
				      enum cgroup_bpf_attach_type atype)
{
	struct bpf_cgroup_dev_ctx ctx = {
		.access_type = ((u32)(u16)access << 16) | (u16)dev_type,
		.major = major,
		.minor = minor,
	};
	int ret = 0;

	rcu_read_lock();
	struct bpf_prog_array *array = rcu_dereference(task_dfl_cgroup(current)->bpf.effective[atype]);
	if (array) {
		// Every program runs, as each may count what it saw; one refusal decides.
		for (struct bpf_prog_array_item *item = array->items; item->prog; item++)
			if (!bpf_prog_run(item->prog, &ctx))
				ret = -EPERM;
	}
	rcu_read_unlock();
	return ret;
}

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
