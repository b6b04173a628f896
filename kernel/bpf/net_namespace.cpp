// Programs attached to a network namespace: the flow dissector (one
// program, directly or by link) and socket lookup (up to 64 links). The
// namespace's run array is what the packet path reads under RCU.
#include <zelvo/bpf-netns.h>
#include <zelvo/bpf.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/uaccess.h>
#include <net/flow_dissector.h>
#include <net/net_namespace.h>
#include <uapi/bpf.h>

// Attaches programs to a namespace in two ways that exclude each other: one program held in
// net->bpf.progs, or links queued on net->bpf.links. Either way the result is published in the run
// array, which has its single slot overwritten or is rebuilt from the link list. Creating a link
// holds a namespace reference only during the call; afterwards the link's net pointer is good
// until release or the namespace's pre_exit clears it. Both do that under netns_bpf_mutex, so
// whoever follows the pointer takes the mutex first.
struct bpf_netns_link {
	struct bpf_link link;
	// The attach type as user space passed it, reported back by fdinfo and link info.
	u32 netns_type;
	// Index into net->bpf.links, progs and run_array, derived from the attach type by
	// netns_bpf_type().
	u32 type;
	/* Null once detached; holds no reference on the namespace. */
	struct net_namespace *net;
	// Entry in net->bpf.links[type]; the order there is the order of programs in the run array.
	struct list_head node;
};

struct static_key bpf_sk_lookup_enabled = STATIC_KEY_INIT_FALSE;

// Serialises every attachment of every namespace.
static DEFINE_MUTEX(netns_bpf_mutex);

// Turns an attach type from user space into an array index. Unknown values give -EINVAL, so
// callers test for a negative result before indexing.
static int netns_bpf_type(u32 attach_type)
{
	switch (attach_type) {
	case BPF_FLOW_DISSECTOR:
		return NETNS_BPF_FLOW_DISSECTOR;
	case BPF_SK_LOOKUP:
		return NETNS_BPF_SK_LOOKUP;
	default:
		return -EINVAL;
	}
}

// With one flow dissector link attached, a second finds a count of 1, which is not below the limit
// of 1, and gets -E2BIG.
static u32 netns_bpf_max_progs(int type) { return type == NETNS_BPF_SK_LOOKUP ? 64 : 1; }

static inline struct bpf_netns_link *netns_link(const struct bpf_link *link)
{
	return container_of(link, struct bpf_netns_link, link);
}

// Call with netns_bpf_mutex held; the constant condition 1 means lockdep does not check it.
static struct bpf_prog_array *netns_run_array(struct net_namespace *net, int type)
{
	return rcu_dereference_protected(net->bpf.run_array[type], 1);
}

// Publishes null before the old array is given up, so that no new reader can pick it up.
static void netns_bpf_run_array_detach(struct net_namespace *net, int type)
{
	struct bpf_prog_array *run_array = rcu_replace_pointer(net->bpf.run_array[type], (struct bpf_prog_array *)nullptr, 1);
	bpf_prog_array_free(run_array);
}

static u32 link_count(struct net_namespace *net, int type) { return (u32)list_count_nodes(&net->bpf.links[type]); }

static int link_index(struct net_namespace *net, int type, struct bpf_netns_link *nl)
{
	struct bpf_netns_link *pos;
	int i = 0;

	list_for_each_entry(pos, &net->bpf.links[type], node) {
		if (pos == nl)
			return i;
		i++;
	}
	return -ENOENT;
}

// Slot i gets the program of the i-th link. The array must have a slot for every link on the list,
// as no bound is checked here.
static void fill_prog_array(struct net_namespace *net, int type, struct bpf_prog_array *prog_array)
{
	struct bpf_netns_link *pos;
	unsigned int i = 0;

	list_for_each_entry(pos, &net->bpf.links[type], node)
		prog_array->items[i++].prog = pos->link.prog;
}

// A count of zero means the namespace is going away, though links may point to it until pre_exit
// has run.
static bool netns_alive(const struct net_namespace *net) { return atomic_read(&net->ns.count) != 0; }

// Also serves as detach, so it can run twice for one link. The second run, like one after
// pre_exit, finds net null and changes nothing.
static void bpf_netns_link_release(struct bpf_link *link)
{
	struct bpf_netns_link *nl = netns_link(link);
	int type = (int)nl->type;
	struct bpf_prog_array *old_array, *new_array;
	struct net_namespace *net;
	int idx;

	mutex_lock(&netns_bpf_mutex);
	net = nl->net;
	if (!net)
		goto out;
	if (type == NETNS_BPF_SK_LOOKUP)
		static_key_slow_dec(&bpf_sk_lookup_enabled);
	// Taken before list_del(), because the fallback below needs the position the link had in the
	// old array.
	idx = link_index(net, type, nl);
	list_del(&nl->node);
	if (!link_count(net, type)) {
		netns_bpf_run_array_detach(net, type);
		goto out_clear;
	}
	old_array = netns_run_array(net, type);
	// The link is already off the list: if there were three, this allocates two slots.
	new_array = bpf_prog_array_alloc(link_count(net, type), GFP_KERNEL);
	if (!new_array) {
		// Readers skip the placeholder; the array keeps its length.
		WARN_ON(bpf_prog_array_delete_safe_at(old_array, idx));
		goto out_clear;
	}
	fill_prog_array(net, type, new_array);
	// The new array is complete before it is published, so readers see either the old set or the
	// new one.
	rcu_assign_pointer(net->bpf.run_array[type], new_array);
	bpf_prog_array_free(old_array);
out_clear:
	nl->net = nullptr;
out:
	mutex_unlock(&netns_bpf_mutex);
}

// Succeeds for an already detached link too. The link stays allocated until dealloc and reports
// inode number 0 from here on.
static int bpf_netns_link_detach(struct bpf_link *link)
{
	bpf_netns_link_release(link);
	return 0;
}

static void bpf_netns_link_dealloc(struct bpf_link *link) { kfree(netns_link(link)); }

// Swaps the program in the link's own slot without rebuilding the array. On success the link takes
// over the caller's reference on new_prog and drops the one on the program it replaced.
static int bpf_netns_link_update_prog(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog)
{
	struct bpf_netns_link *nl = netns_link(link);
	int type = (int)nl->type;
	struct net_namespace *net;
	int idx, ret;

	// A given old_prog is a condition: the update goes ahead only if the link still runs that
	// program. Null replaces whatever is there.
	if (old_prog && old_prog != link->prog)
		return -EPERM;
	if (new_prog->type != link->prog->type)
		return -EINVAL;
	mutex_lock(&netns_bpf_mutex);
	net = nl->net;
	if (!net || !netns_alive(net)) {
		ret = -ENOLINK;
		goto out;
	}
	idx = link_index(net, type, nl);
	if (idx < 0) {
		ret = idx;
		goto out;
	}
	// The array comes before link->prog, so if this fails the link still names the program that
	// runs.
	ret = bpf_prog_array_update_at(netns_run_array(net, type), idx, new_prog);
	if (ret)
		goto out;
	old_prog = xchg(&link->prog, new_prog);
	bpf_prog_put(old_prog);
out:
	mutex_unlock(&netns_bpf_mutex);
	return ret;
}

// Gives 0 once the link is detached or the namespace is dying. The mutex keeps net from being
// cleared between the test and the read.
static u32 bpf_netns_link_ino(const struct bpf_netns_link *nl)
{
	u32 inum = 0;

	mutex_lock(&netns_bpf_mutex);
	if (nl->net && netns_alive(nl->net))
		inum = nl->net->ns.inum;
	mutex_unlock(&netns_bpf_mutex);
	return inum;
}

static void bpf_netns_link_show_fdinfo(const struct bpf_link *link, struct seq_file *seq)
{
	const struct bpf_netns_link *nl = netns_link(link);

	seq_printf(seq, "netns_ino:\t%u\nattach_type:\t%u\n", bpf_netns_link_ino(nl), nl->netns_type);
}

static int bpf_netns_link_fill_info(const struct bpf_link *link, struct bpf_link_info *info)
{
	const struct bpf_netns_link *nl = netns_link(link);

	info->netns.netns_ino = bpf_netns_link_ino(nl);
	info->netns.attach_type = nl->netns_type;
	return 0;
}

static const struct bpf_link_ops bpf_netns_link_ops = {
	.release = bpf_netns_link_release,
	.dealloc = bpf_netns_link_dealloc,
	.dealloc_deferred = nullptr,
	.detach = bpf_netns_link_detach,
	.update_prog = bpf_netns_link_update_prog,
	.show_fdinfo = bpf_netns_link_show_fdinfo,
	.fill_link_info = bpf_netns_link_fill_info,
	.update_map = nullptr,
};

static int netns_bpf_attach_check(struct net_namespace *net, int type, struct bpf_prog *prog)
{
	return type == NETNS_BPF_FLOW_DISSECTOR ? flow_dissector_bpf_prog_attach_check(net, prog) : 0;
}

// Works on the caller's own namespace, hence no target_fd. A different program already attached is
// replaced, the same one is refused. On success the namespace keeps the caller's reference on
// prog.
int netns_bpf_prog_attach(const union bpf_attr *attr, struct bpf_prog *prog)
{
	struct net_namespace *net;
	struct bpf_prog *attached;
	struct bpf_prog_array *run_array;
	int type, ret;

	if (attr->target_fd || attr->attach_flags || attr->replace_bpf_fd)
		return -EINVAL;
	type = netns_bpf_type(attr->attach_type);
	if (type < 0)
		return -EINVAL;
	net = current->nsproxy->net_ns;
	mutex_lock(&netns_bpf_mutex);
	if (!list_empty(&net->bpf.links[type])) {
		ret = -EEXIST;
		goto out;
	}
	// Socket lookup takes links only.
	if (type != NETNS_BPF_FLOW_DISSECTOR) {
		ret = -EINVAL;
		goto out;
	}
	ret = netns_bpf_attach_check(net, type, prog);
	if (ret)
		goto out;
	attached = net->bpf.progs[type];
	if (attached == prog) {
		ret = -EINVAL;
		goto out;
	}
	run_array = netns_run_array(net, type);
	if (run_array) {
		// Replacing in place needs no new array; a concurrent reader gets either the old program
		// or the new one.
		WRITE_ONCE(run_array->items[0].prog, prog);
	} else {
		run_array = bpf_prog_array_alloc(1, GFP_KERNEL);
		if (!run_array) {
			ret = -ENOMEM;
			goto out;
		}
		run_array->items[0].prog = prog;
		rcu_assign_pointer(net->bpf.run_array[type], run_array);
	}
	net->bpf.progs[type] = prog;
	if (attached)
		bpf_prog_put(attached);
out:
	mutex_unlock(&netns_bpf_mutex);
	return ret;
}

// Call with netns_bpf_mutex held. old must be the program attached now, so a caller cannot remove
// one that has since taken its place.
static int __netns_bpf_prog_detach(struct net_namespace *net, int type, struct bpf_prog *old)
{
	struct bpf_prog *attached;

	// Programs of links go with their links.
	if (!list_empty(&net->bpf.links[type]))
		return -EINVAL;
	attached = net->bpf.progs[type];
	if (!attached || attached != old)
		return -ENOENT;
	netns_bpf_run_array_detach(net, type);
	net->bpf.progs[type] = nullptr;
	bpf_prog_put(attached);
	return 0;
}

int netns_bpf_prog_detach(const union bpf_attr *attr, u32 ptype)
{
	struct bpf_prog *prog;
	int type, ret;

	if (attr->target_fd)
		return -EINVAL;
	type = netns_bpf_type(attr->attach_type);
	if (type < 0)
		return -EINVAL;
	prog = bpf_prog_get_type_dev(attr->attach_bpf_fd, (int)ptype, false);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	mutex_lock(&netns_bpf_mutex);
	ret = __netns_bpf_prog_detach(current->nsproxy->net_ns, type, prog);
	mutex_unlock(&netns_bpf_mutex);
	// Drops the reference from the lookup above; the attachment's own was dropped by the helper if
	// it succeeded.
	bpf_prog_put(prog);
	return ret;
}

static int __netns_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr,
				  struct net_namespace *net, int type)
{
	char __user *ua = (char __user *)uattr;
	struct bpf_prog_array *run_array = netns_run_array(net, type);
	u32 prog_cnt = run_array ? (u32)bpf_prog_array_length(run_array) : 0;
	u64 prog_ids = attr->query.prog_ids;
	bpf_be32 be;

	be = 0;
	if (copy_to_user(ua + __builtin_offsetof(union bpf_attr, query.attach_flags), &be, sizeof(be)))
		return -EFAULT;
	be = prog_cnt;
	if (copy_to_user(ua + __builtin_offsetof(union bpf_attr, query.prog_cnt), &be, sizeof(be)))
		return -EFAULT;
	// The count has been written by now, so a caller may pass prog_cnt 0 to learn the size it
	// needs and then ask again with a buffer.
	if (!attr->query.prog_cnt || !prog_ids || !prog_cnt)
		return 0;
	return bpf_prog_array_copy_to_user(run_array, (u32 __user *)(unsigned long)prog_ids, attr->query.prog_cnt);
}

int netns_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	struct net_namespace *net;
	int type, ret;

	if (attr->query.query_flags)
		return -EINVAL;
	type = netns_bpf_type(attr->query.attach_type);
	if (type < 0)
		return -EINVAL;
	net = get_net_ns_by_fd((int)(u32)attr->query.target_fd);
	if (IS_ERR(net))
		return (int)PTR_ERR(net);
	mutex_lock(&netns_bpf_mutex);
	ret = __netns_bpf_prog_query(attr, uattr, net, type);
	mutex_unlock(&netns_bpf_mutex);
	net_release(net);
	return ret;
}

// Everything that can fail comes before list_add_tail(), so an error leaves the list and the run
// array as they were.
static int netns_bpf_link_attach(struct net_namespace *net, struct bpf_netns_link *nl, int type)
{
	struct bpf_prog_array *run_array;
	u32 cnt;
	int err;

	mutex_lock(&netns_bpf_mutex);
	cnt = link_count(net, type);
	if (cnt >= netns_bpf_max_progs(type)) {
		err = -E2BIG;
		goto out;
	}
	// Links and a direct attachment exclude each other.
	if (net->bpf.progs[type]) {
		err = -EEXIST;
		goto out;
	}
	err = netns_bpf_attach_check(net, type, nl->link.prog);
	if (err)
		goto out;
	// With two links attached cnt is 2, and the new one goes into slot 2 of a three-slot array.
	run_array = bpf_prog_array_alloc(cnt + 1, GFP_KERNEL);
	if (!run_array) {
		err = -ENOMEM;
		goto out;
	}
	list_add_tail(&nl->node, &net->bpf.links[type]);
	fill_prog_array(net, type, run_array);
	run_array = rcu_replace_pointer(net->bpf.run_array[type], run_array, 1);
	bpf_prog_array_free(run_array);
	if (type == NETNS_BPF_SK_LOOKUP)
		static_key_fast_inc_not_disabled(&bpf_sk_lookup_enabled);
out:
	mutex_unlock(&netns_bpf_mutex);
	return err;
}

int netns_bpf_link_create(const union bpf_attr *attr, struct bpf_prog *prog)
{
	struct bpf_link_primer primer;
	struct bpf_netns_link *nl;
	struct net_namespace *net;
	int type, err;

	if (attr->link_create.flags)
		return -EINVAL;
	type = netns_bpf_type(attr->link_create.attach_type);
	if (type < 0)
		return -EINVAL;
	net = get_net_ns_by_fd((int)(u32)attr->link_create.target_fd);
	if (IS_ERR(net))
		return (int)PTR_ERR(net);
	nl = (struct bpf_netns_link *)kzalloc(sizeof(*nl), GFP_USER);
	if (!nl) {
		err = -ENOMEM;
		goto out_put_net;
	}
	bpf_link_init(&nl->link, BPF_LINK_TYPE_NETNS, &bpf_netns_link_ops, prog);
	nl->net = net;
	nl->type = (u32)type;
	nl->netns_type = attr->link_create.attach_type;
	err = bpf_link_prime(&nl->link, &primer);
	if (err) {
		// Before priming has succeeded a plain kfree() is enough; after it, bpf_link_cleanup() has
		// to dispose of the link.
		kfree(nl);
		goto out_put_net;
	}
	err = netns_bpf_link_attach(net, nl, type);
	if (err) {
		// The link never joined the list; with net null, a release would return before touching
		// it.
		nl->net = nullptr;
		bpf_link_cleanup(&primer);
		goto out_put_net;
	}
	net_release(net);
	return bpf_link_settle(&primer);
out_put_net:
	net_release(net);
	return err;
}

static int netns_bpf_pernet_init(struct net_namespace *net)
{
	for (int type = 0; type < MAX_NETNS_BPF_ATTACH_TYPE; type++)
		INIT_LIST_HEAD(&net->bpf.links[type]);
	return 0;
}

// Cuts attachments loose while the namespace still exists. Links stay allocated and chained, but
// with net null their release returns before list_del() and so never writes to the list head of a
// namespace that is gone.
static void netns_bpf_pernet_pre_exit(struct net_namespace *net)
{
	struct bpf_netns_link *nl;

	mutex_lock(&netns_bpf_mutex);
	for (int type = 0; type < MAX_NETNS_BPF_ATTACH_TYPE; type++) {
		// The packet path loses the programs before their references are dropped below.
		netns_bpf_run_array_detach(net, type);
		list_for_each_entry(nl, &net->bpf.links[type], node) {
			nl->net = nullptr;
			if (type == NETNS_BPF_SK_LOOKUP)
				static_key_slow_dec(&bpf_sk_lookup_enabled);
		}
		if (net->bpf.progs[type]) {
			bpf_prog_put(net->bpf.progs[type]);
			net->bpf.progs[type] = nullptr;
		}
	}
	mutex_unlock(&netns_bpf_mutex);
}

static struct pernet_operations netns_bpf_pernet_ops = {
	.init = netns_bpf_pernet_init,
	.pre_exit = netns_bpf_pernet_pre_exit,
};

int netns_bpf_init(void) { return register_pernet_subsys(&netns_bpf_pernet_ops); }
subsys_initcall(netns_bpf_init);
