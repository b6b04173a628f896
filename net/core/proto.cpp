// Transport protocols register here: caches for their socks, request
// socks and time-wait socks, a slot in every namespace's in-use counters
// and a line in /proc/net/protocols. Also the loader of the modules that
// describe a family or protocol to socket diagnostics.
#include <net/sock.h>
#include <net/protocol.h>
#include <zelvo/net.h>
#include <zelvo/init.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/bitmap.h>
#include <zelvo/find.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/percpu.h>
#include <zelvo/irqflags.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <uapi/socket_numbers.h>

// Per namespace and per processor.
struct sock_inuse_counts {
	// Moved by sock_inuse_add alone and not derived from val, so the two are kept up by separate
	// calls.
	int all;
	// Indexed by inuse_idx. An entry can be negative when a socket is counted in on one processor
	// and out on another; only the sum over processors has a meaning.
	int val[PROTO_INUSE_NR];
};

// Newest first; registration, unregistration and the /proc listing serialise on the mutex.
static DEFINE_MUTEX(proto_list_mutex);
static LIST_HEAD(proto_list);
// One bit per slot of val, set while a protocol owns it. It is changed with non-atomic bit
// helpers, so proto_list_mutex must be held.
static DECLARE_BITMAP(proto_inuse_idx, PROTO_INUSE_NR);

/* ---- In-use counters ------------------------------------------------------------- */

void sock_prot_inuse_add(const struct net_namespace *net, const struct proto *prot, int val)
{
	unsigned long flags;

	// With interrupts off the task stays on this processor, and no handler can break into the
	// update of the same counter.
	local_irq_save(flags);
	this_cpu_ptr(net->sock_inuse)->val[prot->inuse_idx] += val;
	local_irq_restore(flags);
}

void sock_inuse_add(const struct net_namespace *net, int val)
{
	unsigned long flags;

	local_irq_save(flags);
	this_cpu_ptr(net->sock_inuse)->all += val;
	local_irq_restore(flags);
}

// Sums over possible rather than online processors, because one that went offline keeps its share:
// +3 on one and -1 on another give 2. The entries are read in turn without a lock, so a passing
// negative sum can occur and is reported as 0.
int sock_prot_inuse_get(struct net_namespace *net, struct proto *prot)
{
	int cpu, res = 0;

	for_each_possible_cpu(cpu)
		res += per_cpu_ptr(net->sock_inuse, cpu)->val[prot->inuse_idx];
	return res >= 0 ? res : 0;
}

int sock_inuse_get(struct net_namespace *net)
{
	int cpu, res = 0;

	for_each_possible_cpu(cpu)
		res += per_cpu_ptr(net->sock_inuse, cpu)->all;
	return res;
}

static int sock_inuse_init_net(struct net_namespace *net)
{
	// Per-processor memory comes zeroed, so a new namespace starts with all counts at 0.
	net->sock_inuse = alloc_percpu(struct sock_inuse_counts);
	return net->sock_inuse ? 0 : -ENOMEM;
}

static void sock_inuse_exit_net(struct net_namespace *net)
{
	free_percpu(net->sock_inuse);
	net->sock_inuse = nullptr;
}

static struct pernet_operations sock_inuse_ops = {
	.ops_link = LIST_HEAD_INIT(sock_inuse_ops.ops_link),
	.init = sock_inuse_init_net,
	.exit = sock_inuse_exit_net,
};

// Registration runs the init hook for namespaces that exist and for later ones. The counting
// functions use net->sock_inuse without a null test, so boot does not continue without it.
int sock_inuse_counters_init(void)
{
	if (register_pernet_subsys(&sock_inuse_ops))
		panic("Cannot initialize net inuse counters");
	return 0;
}
core_initcall(sock_inuse_counters_init);

/* ---- Registration ------------------------------------------------------------------ */

static int assign_proto_idx(struct proto *prot)
{
	// Runs under proto_list_mutex and takes the lowest free slot, so one given back is used again:
	// with 0, 1 and 3 taken, the next protocol gets 2. When none is free the search returns
	// PROTO_INUSE_NR.
	unsigned int idx = (unsigned int)find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);

	if (unlikely(idx >= PROTO_INUSE_NR)) {
		pr_err("sock: PROTO_INUSE_NR exhausted\n");
		return -ENOSPC;
	}
	prot->inuse_idx = idx;
	__set_bit(idx, proto_inuse_idx);
	return 0;
}

static void release_proto_idx(struct proto *prot)
{
	if (prot->inuse_idx != PROTO_INUSE_NR)
		__clear_bit(prot->inuse_idx, proto_inuse_idx);
}

// Copes with a half-finished req_prot_init, since kfree and kmem_cache_destroy ignore null.
// Resetting both pointers keeps a repeated cleanup from freeing them twice.
static void req_prot_cleanup(struct request_sock_ops *rsk_prot)
{
	if (!rsk_prot)
		return;
	kfree(rsk_prot->slab_name);
	rsk_prot->slab_name = nullptr;
	kmem_cache_destroy(rsk_prot->slab);
	rsk_prot->slab = nullptr;
}

// Undoes nothing on failure: a name already allocated stays in rsk_prot until proto_register calls
// req_prot_cleanup. A protocol without request socks succeeds at once.
static int req_prot_init(const struct proto *prot)
{
	struct request_sock_ops *rsk_prot = prot->rsk_prot;

	if (!rsk_prot)
		return 0;
	rsk_prot->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
	if (!rsk_prot->slab_name)
		return -ENOMEM;
	rsk_prot->slab = kmem_cache_create(rsk_prot->slab_name, rsk_prot->obj_size, 0, SLAB_ACCOUNT | prot->slab_flags,
					   nullptr);
	if (!rsk_prot->slab) {
		pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
		return -ENOMEM;
	}
	return 0;
}

static void tw_prot_cleanup(struct timewait_sock_ops *twsk_prot)
{
	if (!twsk_prot)
		return;
	kfree(twsk_prot->twsk_slab_name);
	twsk_prot->twsk_slab_name = nullptr;
	kmem_cache_destroy(twsk_prot->twsk_slab);
	twsk_prot->twsk_slab = nullptr;
}

// Follows the same contract as req_prot_init, with tw_prot_cleanup as its counterpart. For a
// protocol named TCP the cache is called tw_sock_TCP.
static int tw_prot_init(const struct proto *prot)
{
	struct timewait_sock_ops *twsk_prot = prot->twsk_prot;

	if (!twsk_prot)
		return 0;
	twsk_prot->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
	if (!twsk_prot->twsk_slab_name)
		return -ENOMEM;
	twsk_prot->twsk_slab = kmem_cache_create(twsk_prot->twsk_slab_name, twsk_prot->twsk_obj_size, 0,
						 SLAB_ACCOUNT | prot->slab_flags, nullptr);
	if (!twsk_prot->twsk_slab) {
		pr_crit("sock: %s: Can't create timewait sock SLAB cache!\n", prot->name);
		return -ENOMEM;
	}
	return 0;
}

// Builds the caches first and puts the protocol on the list last, so the listing meets only
// complete entries. With alloc_slab zero no cache is created, and just the counter slot and the
// list entry are set up.
int proto_register(struct proto *prot, int alloc_slab)
{
	int ret = -ENOBUFS;

	// Both checks come before anything is allocated, so they can return directly.
	if (prot->memory_allocated && !prot->sysctl_mem) {
		pr_err("sock: %s: missing sysctl_mem\n", prot->name);
		return -EINVAL;
	}
	if (prot->memory_allocated && !prot->per_cpu_fw_alloc) {
		pr_err("sock: %s: missing per_cpu_fw_alloc\n", prot->name);
		return -EINVAL;
	}
	if (alloc_slab) {
		// useroffset and usersize name the one region of each object that checked copies to and
		// from user space may touch.
		prot->slab = kmem_cache_create_usercopy(prot->name, prot->obj_size, 0,
							SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT | prot->slab_flags,
							prot->useroffset, prot->usersize, nullptr);
		if (!prot->slab) {
			pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
			return -ENOBUFS;
		}
		// The helper's own errno is dropped: ret still holds -ENOBUFS, and that is what the caller
		// gets even after an -ENOMEM.
		if (req_prot_init(prot))
			goto out_free_request_sock_slab;
		if (tw_prot_init(prot))
			goto out_free_timewait_sock_slab;
	}
	mutex_lock(&proto_list_mutex);
	ret = assign_proto_idx(prot);
	if (ret) {
		mutex_unlock(&proto_list_mutex);
		goto out_free_timewait_sock_slab;
	}
	list_add(&prot->node, &proto_list);
	mutex_unlock(&proto_list_mutex);
	return 0;

// The labels fall through and undo the steps in reverse. A failed tw_prot_init enters here too,
// because it may have left its name allocated.
out_free_timewait_sock_slab:
	if (alloc_slab)
		tw_prot_cleanup(prot->twsk_prot);
out_free_request_sock_slab:
	if (alloc_slab) {
		req_prot_cleanup(prot->rsk_prot);
		kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}
	return ret ? ret : -ENOBUFS;
}

// The protocol leaves the list under the mutex before its caches go, so the listing cannot meet
// one being torn down. Its socks must all have been freed by then, as the caches are destroyed
// here. Caches that were never created are null and ignored.
void proto_unregister(struct proto *prot)
{
	mutex_lock(&proto_list_mutex);
	release_proto_idx(prot);
	list_del(&prot->node);
	mutex_unlock(&proto_list_mutex);
	kmem_cache_destroy(prot->slab);
	prot->slab = nullptr;
	req_prot_cleanup(prot->rsk_prot);
	tw_prot_cleanup(prot->twsk_prot);
}

/* ---- Modules for socket diagnostics --------------------------------------------------- */

int sock_load_diag_module(int family, int protocol)
{
	// Protocol 0 asks for the family as a whole, so the module alias ends with the family number.
	if (!protocol) {
		if (!sock_family_is_registered(family))
			return -ENOENT;
		return request_module("net-pf-%d-proto-%d-type-%d", AF_NETLINK, 4, family);
	}
	// Only a protocol IPv4 knows can have a module describing it.
	if (family == AF_INET && protocol >= 0 && protocol < 255 &&
	    !rcu_access_pointer(inet_protos[protocol]))
		return -ENOENT;
	// For family 2 and protocol 6 the alias ends in type-2-6. Other families, and protocol numbers
	// outside 0 to 254, get here without the table test.
	return request_module("net-pf-%d-proto-%d-type-%d-%d", AF_NETLINK, 4, family, protocol);
}

/* ---- /proc/net/protocols -------------------------------------------------------------- */

static void *proto_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Held until proto_seq_stop, which seq_file calls even after a null start, so the list stands
	// still while a batch of rows is produced. Position 0 yields the list head itself, which
	// becomes the heading; the first protocol is at position 1.
	mutex_lock(&proto_list_mutex);
	return seq_list_start_head(&proto_list, *pos);
}

static void *proto_seq_next(struct seq_file *seq, void *v, loff_t *pos) { return seq_list_next(v, &proto_list, pos); }

static void proto_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&proto_list_mutex); }

static char proto_method_implemented(const void *method) { return method ? 'y' : 'n'; }

static long sock_prot_memory_allocated(struct proto *proto)
{
	// -1 marks a protocol without memory accounting; a negative reading is shown as 0 below, so
	// the two cannot be confused.
	if (!proto->memory_allocated)
		return -1L;
	long v = atomic_long_read(proto->memory_allocated);
	return v > 0 ? v : 0;
}

static const char *sock_prot_memory_pressure(struct proto *proto)
{
	if (!proto->memory_pressure)
		return "NI";
	return READ_ONCE(*proto->memory_pressure) ? "yes" : "no";
}

static void proto_seq_printf(struct seq_file *seq, struct proto *proto)
{
	// Only the socket count depends on the reader's namespace; the other columns describe the
	// protocol itself and read the same everywhere.
	struct net_namespace *net = ((struct seq_netns_state *)seq->private_)->net;

	seq_printf(seq,
		   "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s "
		   "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
		   proto->name, proto->obj_size, sock_prot_inuse_get(net, proto), sock_prot_memory_allocated(proto),
		   sock_prot_memory_pressure(proto), (unsigned int)proto->max_header, proto->slab ? "yes" : "no",
		   proto->owner ? proto->owner->name : "kernel", proto_method_implemented((const void *)proto->close),
		   proto_method_implemented((const void *)proto->connect),
		   proto_method_implemented((const void *)proto->disconnect),
		   proto_method_implemented((const void *)proto->accept),
		   proto_method_implemented((const void *)proto->ioctl), proto_method_implemented((const void *)proto->init),
		   proto_method_implemented((const void *)proto->destroy),
		   proto_method_implemented((const void *)proto->shutdown),
		   proto_method_implemented((const void *)proto->setsockopt),
		   proto_method_implemented((const void *)proto->getsockopt),
		   proto_method_implemented((const void *)proto->sendmsg),
		   proto_method_implemented((const void *)proto->recvmsg),
		   proto_method_implemented((const void *)proto->bind),
		   proto_method_implemented((const void *)proto->backlog_rcv),
		   proto_method_implemented((const void *)proto->hash),
		   proto_method_implemented((const void *)proto->unhash),
		   proto_method_implemented((const void *)proto->get_port),
		   proto_method_implemented((const void *)proto->enter_memory_pressure));
}

static int proto_seq_show(struct seq_file *seq, void *v)
{
	// The two-letter headings follow the order of the method arguments in proto_seq_printf, from
	// cl for close to em for enter_memory_pressure, so a new column has to be added in both
	// places.
	if (v == &proto_list)
		seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
			   "press", "maxhdr", "slab", "module",
			   "cl co di ac io in de sh ss gs se re bi br ha uh gp em\n");
	else
		proto_seq_printf(seq, list_entry(v, struct proto, node));
	return 0;
}

static const struct seq_operations proto_seq_ops = {
	.start = proto_seq_start,
	.stop = proto_seq_stop,
	.next = proto_seq_next,
	.show = proto_seq_show,
};

static int proto_proc_init_net(struct net_namespace *net)
{
	// The private area has to be a seq_netns_state, because proto_seq_printf takes the namespace
	// from it.
	if (!proc_create_net_data("protocols", 0444, net->proc_dir, &proto_seq_ops, sizeof(struct seq_netns_state),
				  nullptr))
		return -ENOMEM;
	return 0;
}

static void proto_proc_exit_net(struct net_namespace *net) { remove_proc_entry("protocols", net->proc_dir); }

static struct pernet_operations proto_proc_ops = {
	.ops_link = LIST_HEAD_INIT(proto_proc_ops.ops_link),
	.init = proto_proc_init_net,
	.exit = proto_proc_exit_net,
};

// A failure is returned rather than ending in a panic as for the counters, since sockets work
// without the listing.
int proto_proc_init(void) { return register_pernet_subsys(&proto_proc_ops); }
core_initcall(proto_proc_init);
