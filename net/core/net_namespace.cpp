// Network namespaces: the registry of per-namespace operations, creation
// and set-up, references, the batched teardown on the ordered "netns"
// workqueue, the generic private-data arrays, the namespace-file
// operations and the lookups by pid, descriptor and id.
//
// Setup runs the operations front to back, teardown back to front, each
// stage for every record and namespace before the next stage starts, so
// one grace period, one RTNL section and one barrier serve a whole batch.
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <zelvo/nsproxy.h>
#include <zelvo/proc_ns.h>
#include <zelvo/user_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/pid.h>
#include <zelvo/file.h>
#include <zelvo/key.h>
#include <zelvo/slab.h>
#include <zelvo/random.h>
#include <zelvo/workqueue.h>
#include <zelvo/string.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/irqflags.h>

// init_net's key domain: never removed, as init_net never goes.
static struct key_tag init_net_key_domain = {.rcu = {}, .usage = REFCOUNT_INIT(1), .removed = false};

struct net_namespace init_net = {
	.passive_refs = REFCOUNT_INIT(1),
	.key_domain_tag = &init_net_key_domain,
	.owner_user_ns = &init_user_ns,
	.ns = {.stashed = nullptr, .ops = &netns_operations, .inum = 0, .count = ATOMIC_INIT(1)},
};

LIST_HEAD(net_namespace_list);
DECLARE_RWSEM(net_rwsem);
DECLARE_RWSEM(pernet_ops_rwsem);

// Subsystems first, devices after them from pernet_first_device on.
static LIST_HEAD(pernet_ops_list);
static struct list_head *pernet_first_device = &pernet_ops_list;
static DEFINE_IDA(pernet_id_allocator);
unsigned int net_generic_max_slots = 13;

static struct kmem_cache *net_namespace_cachep;
static struct workqueue_struct *netns_workqueue;
static void net_cleanup(struct work_struct *work);
static DECLARE_WORK(net_cleanup_work, net_cleanup);
static LLIST_HEAD(net_cleanup_queue);
static LLIST_HEAD(net_free_queue);

int sysctl_fb_tunnels_only_for_init_net;

struct list_head *pernet_first_device_pos(void) { return pernet_first_device; }

/* ---- Cookies ---- */

// A call that interrupted another one counts down from -1, so it never
// takes a value the interrupted call may be about to use.
static struct {
	atomic_t nesting;
	u64 last;
	u64 reverse;
} net_cookie_counter;

static u64 net_cookie_next(void)
{
	u64 v;

	if (atomic_inc_return(&net_cookie_counter.nesting) == 1)
		v = ++net_cookie_counter.last;
	else
		v = --net_cookie_counter.reverse;
	atomic_dec(&net_cookie_counter.nesting);
	return v;
}

/* ---- Generic arrays ---- */

static struct net_generic_slots *net_generic_alloc(void)
{
	unsigned int len = READ_ONCE(net_generic_max_slots);
	auto *ng = (struct net_generic_slots *)kzalloc(len * sizeof(void *), GFP_KERNEL);

	if (ng)
		ng->len = len;
	return ng;
}

static struct net_generic_slots *net_generic_slots_of(struct net_namespace *net)
{
	return rcu_dereference_protected(net->generic_slots, 1);
}

// Stores data as word id, growing the array first when id lies beyond it:
// readers go on reading the old one until a grace period has passed.
static int net_generic_assign(struct net_namespace *net, unsigned int id, void *data)
{
	struct net_generic_slots *ng = net_generic_slots_of(net);

	if (id < ng->len) {
		ng->ptr[id - NET_GENERIC_FIRST_ID] = data;
		return 0;
	}
	struct net_generic_slots *bigger = net_generic_alloc();
	if (!bigger)
		return -ENOMEM;
	memcpy(bigger->ptr, ng->ptr, (ng->len - NET_GENERIC_FIRST_ID) * sizeof(void *));
	bigger->ptr[id - NET_GENERIC_FIRST_ID] = data;
	rcu_assign_pointer(net->generic_slots, bigger);
	kfree_rcu(ng, rcu);
	return 0;
}

/* ---- Running the operations ---- */

static int pernet_ops_init(const struct pernet_operations *ops, struct net_namespace *net)
{
	void *data = nullptr;
	int err;

	if (ops->id && ops->size) {
		data = kzalloc(ops->size, GFP_KERNEL);
		if (!data)
			return -ENOMEM;
		err = net_generic_assign(net, *ops->id, data);
		if (err) {
			kfree(data);
			return err;
		}
	}
	if (!ops->init)
		return 0;
	err = ops->init(net);
	if (err && data) {
		net_generic_slots_of(net)->ptr[*ops->id - NET_GENERIC_FIRST_ID] = nullptr;
		kfree(data);
	}
	return err;
}

static void pernet_ops_pre_exit(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net_namespace *net;

	if (ops->pre_exit)
		list_for_each_entry(net, net_exit_list, exit_link)
			ops->pre_exit(net);
}

static void pernet_ops_exit(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net_namespace *net;

	if (ops->exit)
		list_for_each_entry(net, net_exit_list, exit_link) {
			ops->exit(net);
			cond_resched();
		}
	if (ops->exit_batch)
		ops->exit_batch(net_exit_list);
}

static void pernet_ops_free(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net_namespace *net;

	if (!ops->id || !ops->size)
		return;
	list_for_each_entry(net, net_exit_list, exit_link) {
		void **slot = &net_generic_slots_of(net)->ptr[*ops->id - NET_GENERIC_FIRST_ID];

		kfree(*slot);
		*slot = nullptr;
	}
}

// The stages of teardown for every record from stop's predecessor back to
// the first one, over the namespaces of net_exit_list.
#define pernet_ops_before_each(ops, stop) \
	for (ops = list_entry((stop)->prev, struct pernet_operations, ops_link); &ops->ops_link != &pernet_ops_list; \
	     ops = list_entry(ops->ops_link.prev, struct pernet_operations, ops_link))

static void pernet_ops_teardown_before(struct list_head *stop, struct list_head *net_exit_list)
{
	struct pernet_operations *ops;
	LIST_HEAD(dev_kill_list);

	pernet_ops_before_each(ops, stop)
		pernet_ops_pre_exit(ops, net_exit_list);
	synchronize_rcu();
	rtnl_lock();
	pernet_ops_before_each(ops, stop)
		if (ops->rtnl_exit_batch)
			ops->rtnl_exit_batch(net_exit_list, &dev_kill_list);
	unregister_netdevice_many(&dev_kill_list);
	rtnl_unlock();
	pernet_ops_before_each(ops, stop)
		pernet_ops_exit(ops, net_exit_list);
	pernet_ops_before_each(ops, stop)
		pernet_ops_free(ops, net_exit_list);
}

// One record torn down over a list of namespaces: a registration that
// failed part-way, or an unregistration.
static void pernet_ops_undo(const struct pernet_operations *ops, struct list_head *net_exit_list)
{
	pernet_ops_pre_exit(ops, net_exit_list);
	synchronize_rcu();
	if (ops->rtnl_exit_batch) {
		LIST_HEAD(dev_kill_list);

		rtnl_lock();
		ops->rtnl_exit_batch(net_exit_list, &dev_kill_list);
		unregister_netdevice_many(&dev_kill_list);
		rtnl_unlock();
	}
	pernet_ops_exit(ops, net_exit_list);
	pernet_ops_free(ops, net_exit_list);
}

/* ---- Set-up ---- */

// The namespaces of a local list leave it, their links pointing at themselves.
static void net_exit_list_clear(struct list_head *net_exit_list)
{
	while (!list_empty(net_exit_list))
		list_del_init(net_exit_list->next);
}

// The lock class of every namespace's router-alert mutex.
static char ra_mutex_key;

// The caller holds pernet_ops_rwsem.
static int setup_net(struct net_namespace *net, struct user_namespace *user_ns)
{
	struct pernet_operations *ops;
	int err = 0;

	atomic_set(&net->ns.count, 1);
	refcount_set(&net->passive_refs, 1);
	get_random_bytes(&net->hash_salt, sizeof(net->hash_salt));
	net->cookie = net_cookie_next();
	net->dev_list_seq = 1;
	net->owner_user_ns = user_ns;
	idr_init(&net->peer_ids);
	spin_lock_init(&net->peer_ids_lock);
	__mutex_init(&net->ipv4.ra_mutex, "&net->ipv4.ra_mutex", &ra_mutex_key);
	INIT_LIST_HEAD(&net->exit_link);
	INIT_LIST_HEAD(&net->dev_list);
	INIT_LIST_HEAD(&net->rule_families);

	list_for_each_entry(ops, &pernet_ops_list, ops_link) {
		err = pernet_ops_init(ops, net);
		if (err)
			goto undo;
	}
	down_write(&net_rwsem);
	list_add_tail_rcu(&net->ns_list_link, &net_namespace_list);
	up_write(&net_rwsem);
	return 0;

undo: {
	// The failing record cleaned up after itself: undo those before it.
	LIST_HEAD(net_exit_list);

	list_add(&net->exit_link, &net_exit_list);
	pernet_ops_teardown_before(&ops->ops_link, &net_exit_list);
	net_exit_list_clear(&net_exit_list);
	rcu_barrier();
	return err;
}
}

struct net_namespace *copy_net_ns(u64 flags, struct user_namespace *user_ns, struct net_namespace *old_net)
{
	struct net_namespace *net;
	struct net_generic_slots *ng;
	struct key_tag *tag;
	int err;

	if (!(flags & DUP_NEWNET))
		return net_hold(old_net);

	struct ucounts *ucounts = ucounts_inc_limited(user_ns, current_euid(), UCOUNT_NET_NAMESPACES);
	if (!ucounts)
		return (struct net_namespace *)ERR_PTR(-ENOSPC);
	err = -ENOMEM;
	ng = net_generic_alloc();
	if (!ng)
		goto out_dec;
	net = (struct net_namespace *)kmem_cache_zalloc(net_namespace_cachep, GFP_KERNEL);
	if (!net) {
		kfree(ng);
		goto out_dec;
	}
	tag = (struct key_tag *)kzalloc(sizeof(*tag), GFP_KERNEL);
	if (!tag) {
		kmem_cache_free(net_namespace_cachep, net);
		kfree(ng);
		goto out_dec;
	}
	refcount_set(&tag->usage, 1);
	net->key_domain_tag = tag;
	rcu_assign_pointer(net->generic_slots, ng);
	refcount_set(&net->passive_refs, 1);
	net->owner_ucounts = ucounts;
	get_user_ns(user_ns);

	err = down_read_killable(&pernet_ops_rwsem);
	if (!err) {
		err = setup_net(net, user_ns);
		up_read(&pernet_ops_rwsem);
	}
	if (!err)
		return net;

	// Nothing of the record is on any list: the passive drop queues it for freeing.
	key_remove_domain(net->key_domain_tag);
	put_user_ns(user_ns);
	net_passive_dec(net);
out_dec:
	ucounts_dec(ucounts, UCOUNT_NET_NAMESPACES);
	return (struct net_namespace *)ERR_PTR(err);
}

/* ---- References and teardown ---- */

void net_passive_dec(struct net_namespace *net)
{
	if (refcount_dec_and_test(&net->passive_refs)) {
		kfree(net_generic_slots_of(net));
		net->generic_slots = nullptr;
		// Returned to the cache by a later cleanup pass, after its barrier.
		llist_add(&net->free_link, &net_free_queue);
	}
}

void net_drop_passive(void *net)
{
	if (net)
		net_passive_dec((struct net_namespace *)net);
}

void __put_net(struct net_namespace *net)
{
	// A push onto a non-empty queue finds the pass already queued.
	if (llist_add(&net->cleanup_link, &net_cleanup_queue))
		queue_work(netns_workqueue, &net_cleanup_work);
}

struct peer_match {
	struct net_namespace *peer;
};

static int peer_id_match(int id, void *p, void *data)
{
	if (p == ((struct peer_match *)data)->peer)
		return id ? id : -1;
	return 0;
}

// The id under which net knows peer, or -1; the caller holds the ids' lock or RCU.
static int peernet_id_lookup(const struct net_namespace *net, struct net_namespace *peer)
{
	struct peer_match m = {peer};
	int ret = idr_for_each(&net->peer_ids, peer_id_match, &m);

	if (ret == -1)
		return 0;
	return ret > 0 ? ret : -1;
}

int peernet2id(const struct net_namespace *net, struct net_namespace *peer)
{
	rcu_read_lock();
	int id = peernet_id_lookup(net, peer);
	rcu_read_unlock();
	return id;
}

bool peernet_has_id(const struct net_namespace *net, struct net_namespace *peer) { return peernet2id(net, peer) >= 0; }

// The lowest free id from want on (any free id for a negative want), taken for peer: the id or an error.
static int peernet_id_take(struct net_namespace *net, struct net_namespace *peer, int want)
{
	int min = want >= 0 ? want : 0, max = want >= 0 ? want + 1 : 0;

	return idr_alloc(&net->peer_ids, peer, min, max, GFP_ATOMIC);
}

int peernet2id_alloc(struct net_namespace *net, struct net_namespace *peer, gfp_t gfp)
{
	if (!atomic_read(&net->ns.count))
		return -1;
	spin_lock_bh(&net->peer_ids_lock);
	int id = peernet_id_lookup(net, peer);
	if (id >= 0) {
		spin_unlock_bh(&net->peer_ids_lock);
		return id;
	}
	if (!net_tryhold(peer)) {
		spin_unlock_bh(&net->peer_ids_lock);
		return -1;
	}
	id = peernet_id_take(net, peer, -1);
	spin_unlock_bh(&net->peer_ids_lock);
	net_release(peer);
	if (id < 0)
		return -1;
	netns_id_notify(net, RTM_NSID_NEW, id, 0, nullptr, gfp);
	return id;
}

/* ---- Namespace ids over routing netlink ---- */

static const struct nla_policy rtnl_net_policy[NSID_ATTR_MAX + 1] = {
	[NSID_UNSPEC] = {},
	[nsid_id] = {.type = NLA_S32},
	[nsid_pid] = {.type = NLA_U32},
	[nsid_fd] = {.type = NLA_U32},
	[nsid_target] = {.type = NLA_S32},
	[nsid_current] = {},
};

// Header, the family block, the id and the requester's own id of the peer.
static size_t rtnl_net_msg_size(void) { return NLMSG_ALIGN(sizeof(struct rtgenmsg)) + 2 * nla_total_size(sizeof(s32)); }

static int rtnl_net_fill(struct sk_buff *skb, u32 portid, u32 seq, int flags, int type, int nsid, bool with_current,
			 int current_nsid)
{
	if (skb_is_nonlinear(skb))
		return -EMSGSIZE;
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct rtgenmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family = 0;
	if (nla_put(skb, nsid_id, sizeof(nsid), &nsid) ||
	    (with_current && nla_put(skb, nsid_current, sizeof(current_nsid), &current_nsid))) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

void netns_id_notify(struct net_namespace *net, int type, int id, u32 portid, const struct nlmsghdr *nlh, gfp_t gfp)
{
	// A namespace without its routing socket has nobody to tell.
	if (!net->rtnl_sock)
		return;
	int err = -ENOMEM;
	struct sk_buff *msg = nlmsg_new(rtnl_net_msg_size(), gfp);
	if (!msg)
		goto fail;
	err = rtnl_net_fill(msg, portid, nlh ? nlh->nlmsg_seq : 0, 0, type, id, false, 0);
	if (err < 0) {
		nlmsg_free(msg);
		goto fail;
	}
	rtnl_notify(msg, net, portid, RTNL_GROUP_NSID, nlh, gfp);
	return;
fail:
	rtnl_set_sk_err(net, RTNL_GROUP_NSID, err);
}

static s32 nsid_attr_s32(const struct nlattr *nla)
{
	s32 v;

	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

static int rtnl_net_parse(struct nlattr **tb, const struct nlmsghdr *nlh, unsigned int validate,
			  struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtgenmsg))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	int len = nlmsg_attrlen(nlh, sizeof(struct rtgenmsg));
	return __nla_parse(tb, NSID_ATTR_MAX, nlmsg_attrdata(nlh, sizeof(struct rtgenmsg)), len > 0 ? len : 0,
			   rtnl_net_policy, validate, extack);
}

// The peer a request names by process or descriptor, referenced; *attr the attribute used.
static struct net_namespace *rtnl_net_peer(struct nlattr **tb, struct nlattr **attr)
{
	if (tb[nsid_pid]) {
		*attr = tb[nsid_pid];
		return get_net_ns_by_pid((pid_t)(u32)nsid_attr_s32(tb[nsid_pid]));
	}
	if (tb[nsid_fd]) {
		*attr = tb[nsid_fd];
		return get_net_ns_by_fd((int)(u32)nsid_attr_s32(tb[nsid_fd]));
	}
	*attr = nullptr;
	return nullptr;
}

static int rtnl_net_newid(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tb[NSID_ATTR_MAX + 1];
	struct nlattr *nla;

	int err = rtnl_net_parse(tb, nlh, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	if (!tb[nsid_id]) {
		nl_set_err_msg(extack, "nsid is missing");
		return -EINVAL;
	}
	int want = nsid_attr_s32(tb[nsid_id]);
	struct net_namespace *peer = rtnl_net_peer(tb, &nla);
	if (!nla) {
		nl_set_err_msg(extack, "Peer netns reference is missing");
		return -EINVAL;
	}
	if (IS_ERR(peer)) {
		nl_set_err_msg_attr(extack, nla, nullptr, "Peer netns reference is invalid");
		return (int)PTR_ERR(peer);
	}

	spin_lock_bh(&net->peer_ids_lock);
	if (peernet_id_lookup(net, peer) >= 0) {
		spin_unlock_bh(&net->peer_ids_lock);
		nl_set_err_msg_attr(extack, nla, nullptr, "Peer netns already has a nsid assigned");
		err = -EEXIST;
		goto out;
	}
	err = peernet_id_take(net, peer, want);
	spin_unlock_bh(&net->peer_ids_lock);
	if (err >= 0) {
		netns_id_notify(net, RTM_NSID_NEW, err, NL_CB(skb).portid, nlh, GFP_KERNEL);
		err = 0;
	} else if (err == -ENOSPC && want >= 0) {
		nl_set_err_msg_attr(extack, tb[nsid_id], nullptr, "The specified nsid is already used");
		err = -EEXIST;
	}
out:
	net_release(peer);
	return err;
}

static int rtnl_net_getid(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct net_namespace *target = nullptr;
	struct nlattr *tb[NSID_ATTR_MAX + 1];
	struct nlattr *nla;
	bool strict = netlink_strict_get_check(skb);

	int err = rtnl_net_parse(tb, nlh, strict ? NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE : NL_VALIDATE_LIBERAL,
				 extack);
	if (err < 0)
		return err;
	if (strict && tb[nsid_current]) {
		nl_set_bad_attr(extack, tb[nsid_current], nullptr);
		nl_set_err_msg(extack, "Unsupported attribute in peer netns getid request");
		return -EINVAL;
	}
	struct net_namespace *peer = rtnl_net_peer(tb, &nla);
	if (!nla && tb[nsid_id]) {
		nla = tb[nsid_id];
		peer = get_net_ns_by_id(net, nsid_attr_s32(nla));
		if (!peer)
			peer = (struct net_namespace *)ERR_PTR(-ENOENT);
	}
	if (!nla) {
		nl_set_err_msg(extack, "Peer netns reference is missing");
		return -EINVAL;
	}
	if (IS_ERR(peer)) {
		nl_set_err_msg_attr(extack, nla, nullptr, "Peer netns reference is invalid");
		return (int)PTR_ERR(peer);
	}
	if (tb[nsid_target]) {
		target = rtnl_get_net_ns_capable(NL_CB(skb).sk, nsid_attr_s32(tb[nsid_target]));
		if (IS_ERR(target)) {
			nl_set_err_msg_attr(extack, tb[nsid_target], nullptr, "Target netns reference is invalid");
			err = (int)PTR_ERR(target);
			target = nullptr;
			goto out;
		}
	}
	{
		struct sk_buff *msg = nlmsg_new(rtnl_net_msg_size(), GFP_KERNEL);

		err = -ENOMEM;
		if (!msg)
			goto out;
		int id = peernet2id(target ? target : net, peer);
		err = rtnl_net_fill(msg, NL_CB(skb).portid, nlh->nlmsg_seq, 0, RTM_NSID_NEW, id, target != nullptr,
				    target ? peernet2id(net, peer) : 0);
		if (err < 0) {
			nlmsg_free(msg);
			goto out;
		}
		err = rtnl_unicast(msg, net, NL_CB(skb).portid);
	}
out:
	if (target)
		net_release(target);
	net_release(peer);
	return err;
}

static int rtnl_net_dumpid(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct net_namespace *target = net;
	const struct nlmsghdr *nlh = cb->request_hdr;
	bool with_target = false;

	if (cb->strict_check) {
		struct nlattr *tb[NSID_ATTR_MAX + 1];
		int err = rtnl_net_parse(tb, nlh, NL_VALIDATE_TRAILING | NL_VALIDATE_MAXTYPE, cb->extack);

		if (err < 0)
			return err;
		for (int i = 0; i <= NSID_ATTR_MAX; i++) {
			if (!tb[i])
				continue;
			if (i != nsid_target) {
				nl_set_bad_attr(cb->extack, tb[i], nullptr);
				nl_set_err_msg(cb->extack, "Unsupported attribute in dump request");
				return -EINVAL;
			}
			target = rtnl_get_net_ns_capable(NL_CB(cb->request).sk, nsid_attr_s32(tb[i]));
			if (IS_ERR(target)) {
				nl_set_err_msg_attr(cb->extack, tb[i], nullptr, "Invalid target network namespace id");
				return (int)PTR_ERR(target);
			}
			with_target = true;
		}
	}

	long pos = 0, s_idx = cb->words[0];
	void *entry;
	int id;

	rcu_read_lock();
	idr_for_each_entry(&target->peer_ids, entry, id) {
		struct net_namespace *peer = (struct net_namespace *)entry;

		if (pos >= s_idx &&
		    rtnl_net_fill(skb, NL_CB(cb->request).portid, nlh->nlmsg_seq, NLM_F_MULTI_MSG, RTM_NSID_NEW, id,
				  with_target, with_target ? peernet2id(net, peer) : 0))
			break;
		pos++;
	}
	rcu_read_unlock();
	cb->words[0] = pos;
	if (with_target)
		net_release(target);
	return (int)skb->len;
}

// Every namespace up to last forgets its id of the dying one and says so;
// the dying namespace's own ids go with it.
static void net_peer_ids_unhash(struct net_namespace *dying, struct net_namespace *last)
{
	struct net_namespace *tmp;

	down_read(&net_rwsem);
	list_for_each_entry(tmp, &net_namespace_list, ns_list_link) {
		spin_lock_bh(&tmp->peer_ids_lock);
		int id = peernet_id_lookup(tmp, dying);
		if (id >= 0)
			idr_remove(&tmp->peer_ids, id);
		spin_unlock_bh(&tmp->peer_ids_lock);
		if (id >= 0)
			netns_id_notify(tmp, RTM_NSID_DEL, id, 0, nullptr, GFP_KERNEL);
		if (tmp == last)
			break;
	}
	up_read(&net_rwsem);

	spin_lock_bh(&dying->peer_ids_lock);
	idr_destroy(&dying->peer_ids);
	spin_unlock_bh(&dying->peer_ids_lock);
}

// One pass tears down every namespace queued so far.
static void net_cleanup(struct work_struct *work)
{
	struct net_namespace *net, *tmp, *last;
	LIST_HEAD(net_exit_list);

	struct llist_node *net_kill_list = llist_del_all(&net_cleanup_queue);

	down_read(&pernet_ops_rwsem);
	down_write(&net_rwsem);
	llist_for_each_entry(net, net_kill_list, cleanup_link)
		list_del_rcu(&net->ns_list_link);
	// Namespaces made from here on never knew the dying ones.
	last = list_last_entry(&net_namespace_list, struct net_namespace, ns_list_link);
	up_write(&net_rwsem);

	llist_for_each_entry(net, net_kill_list, cleanup_link) {
		net_peer_ids_unhash(net, last);
		list_add_tail(&net->exit_link, &net_exit_list);
	}
	pernet_ops_teardown_before(&pernet_ops_list, &net_exit_list);
	up_read(&pernet_ops_rwsem);
	// The records freed by earlier passes may have had callbacks pending until now.
	rcu_barrier();

	struct llist_node *freed = llist_del_all(&net_free_queue);
	llist_for_each_entry_safe(net, tmp, freed, free_link)
		kmem_cache_free(net_namespace_cachep, net);

	list_for_each_entry_safe(net, tmp, &net_exit_list, exit_link) {
		list_del_init(&net->exit_link);
		ucounts_dec(net->owner_ucounts, UCOUNT_NET_NAMESPACES);
		key_remove_domain(net->key_domain_tag);
		put_user_ns(net->owner_user_ns);
		net_passive_dec(net);
	}
}

void net_ns_barrier(void)
{
	down_write(&pernet_ops_rwsem);
	up_write(&pernet_ops_rwsem);
}

/* ---- Registration of operations ---- */

static int register_pernet_operations(struct list_head *position, struct pernet_operations *ops)
{
	struct net_namespace *net;
	LIST_HEAD(net_exit_list);
	int err = 0;

	if (ops->id) {
		err = ida_alloc_range(&pernet_id_allocator, NET_GENERIC_FIRST_ID, ~0u >> 1, GFP_KERNEL);
		if (err < 0)
			return err;
		*ops->id = (unsigned int)err;
		err = 0;
		if (net_generic_max_slots < *ops->id + 1)
			WRITE_ONCE(net_generic_max_slots, *ops->id + 1);
	}
	list_add_tail(&ops->ops_link, position);
	if (ops->init || (ops->id && ops->size)) {
		list_for_each_entry(net, &net_namespace_list, ns_list_link) {
			err = pernet_ops_init(ops, net);
			if (err)
				break;
			list_add_tail(&net->exit_link, &net_exit_list);
		}
	}
	if (err) {
		// Undone only where it succeeded.
		list_del(&ops->ops_link);
		pernet_ops_undo(ops, &net_exit_list);
		rcu_barrier();
		if (ops->id)
			ida_free(&pernet_id_allocator, *ops->id);
	}
	net_exit_list_clear(&net_exit_list);
	return err;
}

static void unregister_pernet_operations(struct pernet_operations *ops)
{
	struct net_namespace *net;
	LIST_HEAD(net_exit_list);

	list_del(&ops->ops_link);
	list_for_each_entry(net, &net_namespace_list, ns_list_link)
		list_add_tail(&net->exit_link, &net_exit_list);
	pernet_ops_undo(ops, &net_exit_list);
	rcu_barrier();
	net_exit_list_clear(&net_exit_list);
	if (ops->id)
		ida_free(&pernet_id_allocator, *ops->id);
}

int register_pernet_subsys(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	int err = register_pernet_operations(pernet_first_device, ops);
	up_write(&pernet_ops_rwsem);
	return err;
}

void unregister_pernet_subsys(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	unregister_pernet_operations(ops);
	up_write(&pernet_ops_rwsem);
}

int register_pernet_device(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	int err = register_pernet_operations(&pernet_ops_list, ops);
	if (!err && pernet_first_device == &pernet_ops_list)
		pernet_first_device = &ops->ops_link;
	up_write(&pernet_ops_rwsem);
	return err;
}

void unregister_pernet_device(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	if (&ops->ops_link == pernet_first_device)
		pernet_first_device = pernet_first_device->next;
	unregister_pernet_operations(ops);
	up_write(&pernet_ops_rwsem);
}

/* ---- Lookups ---- */

static struct net_namespace *to_net_ns(struct namespace_common *ns)
{
	return container_of(ns, struct net_namespace, ns);
}

// A task's namespace set changes only with interrupts off on this processor.
static struct net_namespace *task_net_get(struct task_struct *task)
{
	struct net_namespace *net = nullptr;
	unsigned long flags;

	local_irq_save(flags);
	if (task->nsproxy)
		net = get_net(task->nsproxy->net_ns);
	local_irq_restore(flags);
	return net;
}

struct net_namespace *get_net_ns_by_pid(pid_t pid)
{
	struct net_namespace *net = nullptr;

	rcu_read_lock();
	struct task_struct *tsk = task_lookup_vpid(pid);
	if (tsk)
		net = task_net_get(tsk);
	rcu_read_unlock();
	return net ? net : (struct net_namespace *)ERR_PTR(-ESRCH);
}

struct net_namespace *get_net_ns_by_fd(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct net_namespace *net = (struct net_namespace *)ERR_PTR(-EINVAL);

	if (fd_empty(f))
		return (struct net_namespace *)ERR_PTR(-EBADF);
	if (proc_ns_file(fd_file(f))) {
		struct namespace_common *ns = get_proc_ns(file_inode(fd_file(f)));
		if (ns->ops == &netns_operations)
			net = get_net(to_net_ns(ns));
	}
	fdput(f);
	return net;
}

struct net_namespace *get_net_ns_by_id(const struct net_namespace *net, int id)
{
	struct net_namespace *peer;

	if (id < 0)
		return nullptr;
	rcu_read_lock();
	peer = (struct net_namespace *)idr_find(&net->peer_ids, (unsigned long)id);
	if (peer)
		peer = net_tryhold(peer);
	rcu_read_unlock();
	return peer;
}

struct namespace_common *get_net_ns(struct namespace_common *ns)
{
	return net_tryhold(to_net_ns(ns)) ? ns : (struct namespace_common *)ERR_PTR(-EINVAL);
}

void net_ns_get_ownership(const struct net_namespace *net, kuid_t *uid, kgid_t *gid)
{
	if (!net) {
		*uid = GLOBAL_ROOT_UID;
		*gid = GLOBAL_ROOT_GID;
		return;
	}
	kuid_t ns_root_uid = make_kuid(net->owner_user_ns, 0);
	kgid_t ns_root_gid = make_kgid(net->owner_user_ns, 0);
	if (uid_valid(ns_root_uid))
		*uid = ns_root_uid;
	if (gid_valid(ns_root_gid))
		*gid = ns_root_gid;
}

/* ---- Namespace files ---- */

static struct namespace_common *netns_get(struct task_struct *task)
{
	struct net_namespace *net = task_net_get(task);
	return net ? &net->ns : nullptr;
}

static void netns_put(struct namespace_common *ns) { net_release(to_net_ns(ns)); }

static int netns_install(struct namespace_install_set *nsset, struct namespace_common *ns)
{
	struct net_namespace *net = to_net_ns(ns);
	struct nsproxy *nsproxy = nsset->nsproxy;

	if (!ns_capable(net->owner_user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	net_release(nsproxy->net_ns);
	nsproxy->net_ns = get_net(net);
	return 0;
}

static struct user_namespace *netns_owner(struct namespace_common *ns) { return to_net_ns(ns)->owner_user_ns; }

const struct namespace_ops netns_operations = {
	"net", nullptr, (int)DUP_NEWNET, netns_get, netns_put, netns_install, netns_owner, nullptr,
};

/* ---- Per-namespace operations owned here ---- */

static int net_ns_inum_init(struct net_namespace *net)
{
	net->ns.ops = &netns_operations;
	return ns_alloc_inum(&net->ns);
}

static void net_ns_inum_exit(struct net_namespace *net) { ns_free_inum(&net->ns); }

static struct pernet_operations net_ns_inode_ops = {
	.ops_link = LIST_HEAD_INIT(net_ns_inode_ops.ops_link),
	.init = net_ns_inum_init,
	.exit = net_ns_inum_exit,
};

int net_core_defaults_init(struct net_namespace *net)
{
	net->core_settings.somaxconn = 4096;
	net->core_settings.txrehash = 1;
	return 0;
}

static struct pernet_operations net_defaults_ops = {
	.ops_link = LIST_HEAD_INIT(net_defaults_ops.ops_link),
	.init = net_core_defaults_init,
};

static int net_defaults_init(void)
{
	if (register_pernet_subsys(&net_defaults_ops))
		panic("Cannot initialize net default settings");
	return 0;
}
core_initcall(net_defaults_init);

/* ---- Start-up ---- */

void net_ns_init(void)
{
	net_namespace_cachep = kmem_cache_create("net_namespace", sizeof(struct net_namespace), 32,
						 SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	netns_workqueue = alloc_workqueue("%s", WQF_UNBOUND | WQ_MEM_RECLAIM | WQF_ORDERED | WQF_LEGACY |
							WQF_ORDERED_EXPLICIT, 1, "netns");
	if (!netns_workqueue)
		panic("Could not create netns workq");
	struct net_generic_slots *ng = net_generic_alloc();
	if (!ng)
		panic("Could not allocate generic netns");
	rcu_assign_pointer(init_net.generic_slots, ng);

	down_write(&pernet_ops_rwsem);
	if (setup_net(&init_net, &init_user_ns))
		panic("Could not setup the initial network namespace");
	up_write(&pernet_ops_rwsem);

	if (register_pernet_subsys(&net_ns_inode_ops))
		panic("Could not register network namespace subsystems");

	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NSID_NEW, rtnl_net_newid, nullptr, RTNL_DOIT_UNLOCKED);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NSID_GET, rtnl_net_getid, rtnl_net_dumpid, RTNL_DOIT_UNLOCKED);
}

// "fb_tunnels=initns" or "fb_tunnels=none"; the comparison stops at the
// word's length, so longer values that begin with it match too.
static int fb_tunnels_setup(char *str)
{
	if (!strncmp(str, "initns", 6))
		sysctl_fb_tunnels_only_for_init_net = 1;
	else if (!strncmp(str, "none", 4))
		sysctl_fb_tunnels_only_for_init_net = 2;
	return 1;
}
boot_switch(fb_tunnels, fb_tunnels_setup);
