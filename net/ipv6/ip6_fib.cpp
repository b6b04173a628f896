// The IPv6 routing tables: a binary radix tree per table keyed by
// destination prefix, a source-prefix subtree below any destination node,
// the route lists of the nodes ordered by metric, longest-prefix lookup
// with backtracking, resumable walkers (dumps, /proc, cleaner, gc) and the
// per-namespace table set-up.
#include <zelvo/bpf.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/nexthop.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/if_inet6.h>
#include <zelvo/netdevice.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/bottom_half.h>
#include <zelvo/jiffies.h>
#include <zelvo/timer.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/netlink.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <net/sock.h>
#include <uapi/rtnetlink.h>

// Every node's leaf pointer does double duty: on a node with routes it heads their list, on any
// other it borrows a route from below, or the null entry, to supply the node's key bits. fib6_add
// finds or makes the node, links the route and stamps a new serial number up to the table root;
// fib6_del unlinks the route and collapses nodes that no longer serve. Changes expect the table's
// lock held, while lookups rely on RCU. A suspended walk stays on the namespace's walker list,
// where removals move it off what they free, and its owner compares the root's serial number
// before going on.
static struct kmem_cache *fib6_node_cache;

// Null until fib6_setup has finished, which points it at fib6_flush_trees as its last step.
void (*fib6_rules_flush_trees)(struct net_namespace *net);

// The null entry is the leaf of a table root without a default route and of source-subtree roots,
// so code that needs key bits can read those leaves like others.
static inline struct fib6_info *null_entry(const struct net_namespace *net) { return net->ipv6.fib6_null_entry; }

// Bit i of an address, counted from the most significant bit of byte 0.
static inline int fib6_addr_bit(const struct in6_addr *addr, unsigned int bit)
{
	// For bit 10 this takes byte 1 and shifts it right by 5, because bit 2 of a byte, counted from
	// the top, has five bits below it.
	return (addr->s6_addr[bit >> 3] >> (7 - (bit & 7))) & 1;
}

// Index of the first bit in which two addresses differ; 128 when equal.
static unsigned int fib6_first_diff_bit(const struct in6_addr *a1, const struct in6_addr *a2)
{
	for (unsigned int i = 0; i < 4; i++) {
		// Converted to host order so that leading zeros count address bits. For 2001:db8:1:: and
		// 2001:db8:2:: word 1 gives 0x00030000 with 14 leading zeros, so the result is 32 + 14 =
		// 46.
		u32 x = ntohl(a1->s6_addr32[i] ^ a2->s6_addr32[i]);
		// The test also keeps zero away from __builtin_clz, whose result is undefined for it.
		if (x)
			return i * 32 + (unsigned int)__builtin_clz(x);
	}
	return 128;
}

// The offset picks the dst or the src key of a route, so the same insertion and search code serves
// the destination tree and the source subtrees.
static inline struct rt6key *leaf_key(struct fib6_info *leaf, size_t offset)
{
	return (struct rt6key *)((u8 *)leaf + offset);
}

/* ---- Serial numbers ---- */

int fib6_take_sernum(struct net_namespace *net)
{
	int old = atomic_read(&net->ipv6.fib6_sernum), next;

	// Never 0 or negative: route caches treat 0 as "no number".
	do {
		// The count wraps from INT_MAX to 1. A failed exchange reloads old, so next is worked out
		// again and two racing callers take different numbers.
		next = old < INT_MAX ? old + 1 : 1;
	} while (!atomic_try_cmpxchg(&net->ipv6.fib6_sernum, &old, next));
	return next;
}

// Stamps only the route's own node. Unless that node is the table root, suspended walks do not
// notice, since they compare the root's number. A route that is in no node is left alone.
void fib6_update_sernum(struct net_namespace *net, struct fib6_info *rt)
{
	struct fib6_node *fn = rt->node;

	if (fn)
		WRITE_ONCE(fn->sernum, fib6_take_sernum(net));
}

// Parent links lead from a subtree's root on to its destination node, so the climb from a source
// node also reaches the table root, whose number the dumps and the /proc reader compare.
static void fib6_stamp_to_root(struct fib6_info *rt, int sernum)
{
	struct fib6_node *fn = rt->node;

	// Orders the caller's changes to the route before the new numbers, so that a reader with the
	// matching barrier cannot take a new number together with old route data.
	smp_wmb();
	while (fn) {
		WRITE_ONCE(fn->sernum, sernum);
		fn = fn->parent;
	}
}

void fib6_update_sernum_upto_root(struct net_namespace *net, struct fib6_info *rt)
{
	fib6_stamp_to_root(rt, fib6_take_sernum(net));
}

// For callers that do not hold the table's lock. The climb needs it because insertion and removal
// rewrite the parent links.
void fib6_update_sernum_locked(struct net_namespace *net, struct fib6_info *rt)
{
	struct fib6_table *table = rt->table;

	spin_lock_bh(&table->lock);
	fib6_update_sernum_upto_root(net, rt);
	spin_unlock_bh(&table->lock);
}

/* ---- FIB notifier events ---- */

int call_fib6_entry_notifiers(struct net_namespace *net, enum fib_event_type event_type, struct fib6_info *rt,
			      struct netlink_ext_ack *extack)
{
	struct fib6_entry_notifier_info info = {};

	info.info.extack = extack;
	info.rt = rt;
	// Counted before the listeners run, so the event is counted even when one of them refuses it.
	// fib6_tables_seq_read adds these counters up, and a changed sum tells its caller that events
	// have passed.
	rt->table->fib_seq++;
	return call_fib6_notifiers(net, event_type, &info.info);
}

int call_fib6_multipath_entry_notifiers(struct net_namespace *net, enum fib_event_type event_type,
					struct fib6_info *rt, unsigned int nsiblings, struct netlink_ext_ack *extack)
{
	struct fib6_entry_notifier_info info = {};

	info.info.extack = extack;
	info.rt = rt;
	// The number of other members of the ring, without rt itself.
	info.nsiblings = nsiblings;
	rt->table->fib_seq++;
	return call_fib6_notifiers(net, event_type, &info.info);
}

int call_fib6_entry_notifiers_replace(struct net_namespace *net, struct fib6_info *rt)
{
	return call_fib6_multipath_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, rt, rt->nsiblings, nullptr);
}

/* ---- Routes ---- */

struct fib6_info *fib6_info_alloc(gfp_t gfp_flags, bool with_fib6_nh)
{
	// The embedded nexthop is trailing room behind the structure. A route allocated without it
	// needs its nh set, because much of the code here reads fib6_nh whenever nh is null.
	size_t sz = sizeof(struct fib6_info) + (with_fib6_nh ? sizeof(struct fib6_nh) : 0);
	struct fib6_info *f6i = (struct fib6_info *)kzalloc(sz, gfp_flags);

	if (!f6i)
		return nullptr;
	INIT_LIST_HEAD(&f6i->siblings);
	// New routes share the constant default block, hence the cast. It must not be written through
	// this pointer; fib6_metric_set gives the route a block of its own first.
	f6i->metrics = (struct dst_metric_block *)&dst_default_metrics;
	refcount_set(&f6i->refcnt, 1);
	return f6i;
}

// The RCU callback that frees a route after a grace period. It gives back what the route owns: its
// reference on a nexthop object or the embedded nexthop, and its share of a private metrics block.
void fib6_info_destroy_rcu(struct callback_head *head)
{
	struct fib6_info *f6i = container_of(head, struct fib6_info, rcu);

	// A linked route holds the tree's reference, so a route that still names a node here was
	// released without having been unlinked.
	WARN_ON(f6i->node);
	if (f6i->nh)
		nexthop_put(f6i->nh);
	else
		fib6_nh_release(f6i->fib6_nh);
	if (f6i->metrics != &dst_default_metrics && refcount_dec_and_test(&f6i->metrics->refcnt))
		kfree(f6i->metrics);
	kfree(f6i);
}

void fib6_metric_set(struct fib6_info *f6i, int metric, u32 val)
{
	if (!f6i)
		return;
	// Copy on first write: the shared defaults are replaced by a zeroed private block. If that
	// allocation fails the metric is silently left unset.
	if (f6i->metrics == &dst_default_metrics) {
		struct dst_metric_block *p = (struct dst_metric_block *)kzalloc(sizeof(*p), GFP_ATOMIC);

		if (!p)
			return;
		refcount_set(&p->refcnt, 1);
		f6i->metrics = p;
	}
	// Metric numbers start at 1 and the array at 0.
	f6i->metrics->metrics[metric - 1] = val;
}

static u32 fib6_metric_mtu(const struct fib6_info *f6i) { return f6i->metrics->metrics[RTAX_MTU - 1]; }

// Only routes with a gateway of their own can join a multipath ring. Keeping out routes with a
// nexthop object also leaves their siblings link free, which fib6_add uses to put them on the
// object's f6i_list.
bool fib6_ecmp_capable(const struct fib6_info *f6i)
{
	return !(f6i->flags & RTF_ADDRCONF) && !f6i->nh && f6i->fib6_nh->common.nhc_gw_family;
}

static bool fib6_duplicate_nexthop(const struct fib6_info *a, const struct fib6_info *b)
{
	// Nexthop objects are compared by identity, so a route that uses one never equals a route with
	// an embedded nexthop.
	if (a->nh || b->nh)
		return a->nh == b->nh;
	const struct fib_nh_common *na = &a->fib6_nh->common, *nb = &b->fib6_nh->common;

	return na->nhc_dev == nb->nhc_dev && ipv6_addr_same(&na->nhc_gw.ipv6, &nb->nhc_gw.ipv6) &&
	       !lwtunnel_cmp_encap(na->nhc_lwtstate, nb->nhc_lwtstate);
}

/* ---- Nodes ---- */

static struct fib6_node *fib6_node_new(struct net_namespace *net)
{
	// Atomic because insertion runs under the table's spinlock. The zeroed node starts with bit 0,
	// no flags and no links, which is just what a subtree root needs.
	struct fib6_node *fn = (struct fib6_node *)kmem_cache_zalloc(fib6_node_cache, GFP_ATOMIC);

	if (fn)
		net->ipv6.rt6_stats->fib_nodes++;
	return fn;
}

// Frees at once, so it is only for nodes that were never linked into a tree. Nodes that readers
// may have reached go through fib6_node_drop.
static void fib6_node_drop_now(struct net_namespace *net, struct fib6_node *fn)
{
	kmem_cache_free(fib6_node_cache, fn);
	net->ipv6.rt6_stats->fib_nodes--;
}

static void fib6_node_free_rcu(struct callback_head *head)
{
	kmem_cache_free(fib6_node_cache, container_of(head, struct fib6_node, rcu));
}

static void fib6_node_drop(struct net_namespace *net, struct fib6_node *fn)
{
	call_rcu(&fn->rcu, fib6_node_free_rcu);
	net->ipv6.rt6_stats->fib_nodes--;
}

// The placeholder a route-less node shows as its prefix.
static struct fib6_info *fib6_placeholder(struct net_namespace *net, struct fib6_node *fn)
{
	// A root stands for the empty prefix, which the null entry can represent.
	if (fn->flags & FIB6_NODE_ROOT)
		return null_entry(net);
	// A child agrees with its parent in all bits before the parent's own, so the child's leaf will
	// do as key. A node with nothing but a subtree borrows from there, since those routes carry
	// the same destination. No reference is taken; the caller takes it.
	while (fn) {
		if (fn->left)
			return fn->left->leaf;
		if (fn->right)
			return fn->right->leaf;
		fn = fn->subtree;
	}
	// Reached only when there is neither a branch nor a useful subtree. Callers warn and fall back
	// to the null entry.
	return nullptr;
}

/* ---- Tables ---- */

static void fib6_table_init(struct net_namespace *net, struct fib6_table *tb, u32 id)
{
	tb->id = id;
	spin_lock_init(&tb->lock);
	// The null entry must exist before any table is set up. The top root takes no reference on it,
	// unlike subtree roots and inner nodes, so code that swaps this leaf must not release it.
	tb->root.leaf = null_entry(net);
	// The top root counts as a node with routes even when it shows only the null entry. Walks
	// therefore visit it in an empty table too, and tree repair stops there instead of deleting
	// it.
	tb->root.flags = FIB6_NODE_TOP | FIB6_NODE_ROOT | FIB6_NODE_ROUTES;
	inet_peer_base_init(&tb->peers);
}

static void fib6_table_publish(struct net_namespace *net, struct fib6_table *tb)
{
	// The RCU insertion publishes a table that is already initialised. The mask picks the bucket
	// from the low bits of the id, so the bucket count has to be a power of two.
	hlist_add_head_rcu(&tb->hlist, &net->ipv6.fib6_table_hash[tb->id & (FIB6_TABLE_HASHSZ - 1)]);
}

struct fib6_table *fib6_get_table(struct net_namespace *net, u32 id)
{
	struct fib6_table *tb, *found = nullptr;

	if (!id)
		id = RT_TABLE_MAIN;
	rcu_read_lock();
	hlist_for_each_entry_rcu(tb, &net->ipv6.fib6_table_hash[id & (FIB6_TABLE_HASHSZ - 1)], hlist) {
		if (tb->id == id) {
			found = tb;
			break;
		}
	}
	rcu_read_unlock();
	// Still usable after the read lock is dropped, since a published table is freed only when its
	// namespace goes.
	return found;
}

struct fib6_table *fib6_new_table(struct net_namespace *net, u32 id)
{
	struct fib6_table *tb;

	if (!id)
		id = RT_TABLE_MAIN;
	tb = fib6_get_table(net, id);
	if (tb)
		return tb;
	// The search above and the publication below are separate steps, so callers must not create
	// the same id at the same time.
	tb = (struct fib6_table *)kzalloc(sizeof(*tb), GFP_ATOMIC);
	if (!tb)
		return nullptr;
	fib6_table_init(net, tb, id);
	fib6_table_publish(net, tb);
	return tb;
}

/* ---- Walkers ---- */

void fib6_walker_link(struct net_namespace *net, struct fib6_walker *w)
{
	// Held for writing only to change the list. Removals hold it for reading while they reposition
	// the walkers on it.
	write_lock_bh(&net->ipv6.walker_lock);
	list_add(&w->link, &net->ipv6.walkers);
	write_unlock_bh(&net->ipv6.walker_lock);
}

void fib6_walker_unlink(struct net_namespace *net, struct fib6_walker *w)
{
	write_lock_bh(&net->ipv6.walker_lock);
	list_del(&w->link);
	write_unlock_bh(&net->ipv6.walker_lock);
}

// The caller holds walker_lock.
#define fib6_for_each_walker(net, w) list_for_each_entry(w, &(net)->ipv6.walkers, link)

/* ---- Insertion ---- */

static bool fib6_may_create(bool allow_create, bool replace_required, struct netlink_ext_ack *extack)
{
	if (allow_create)
		return true;
	// Only a replace without create permission fails here. With neither flag set, the route is
	// still created after a warning.
	if (replace_required) {
		nl_set_err_msg(extack, "Can not replace route - no match found");
		pr_warn("IPv6: Can't replace route, no match found\n");
		return false;
	}
	pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
	return true;
}

// The node of exactly addr/plen in the tree below root, created if need be.
static struct fib6_node *fib6_insert_node(struct net_namespace *net, struct fib6_node *root,
					  const struct in6_addr *addr, int plen, size_t offset, bool allow_create,
					  bool replace_required, struct netlink_ext_ack *extack)
{
	struct fib6_node *fn = root, *pn = nullptr, *in, *ln;
	struct fib6_info *leaf;
	struct rt6key *key;
	unsigned int bit;
	int dir = 0;

	do {
		leaf = fn->leaf;
		// Only the first fn->bit bits of this key are sure to belong to the node, because the leaf
		// may be a route borrowed from deeper down.
		key = leaf_key(leaf, offset);
		// A root has bit 0 and matches every address, so this never fires on the root and pn is
		// always set by the time insert_above is reached.
		if (plen < fn->bit || !ipv6_addr_prefix_match(&key->addr, addr, fn->bit))
			goto insert_above;
		if (plen == fn->bit) {
			// A placeholder would be taken for the first route of the list, so it goes, along with
			// the node's reference on it. The caller must then add a route or have the leaf
			// restored.
			if (!(fn->flags & FIB6_NODE_ROUTES)) {
				RCU_INIT_POINTER(fn->leaf, nullptr);
				fib6_info_release(leaf);
			} else if ((fn->flags & FIB6_NODE_TOP) && leaf == null_entry(net)) {
				// The top root's null entry holds no reference there.
				RCU_INIT_POINTER(fn->leaf, nullptr);
			}
			return fn;
		}
		pn = fn;
		dir = fib6_addr_bit(addr, fn->bit);
		fn = dir ? fn->right : fn->left;
	} while (fn);

	// Below the deepest matching node.
	if (!fib6_may_create(allow_create, replace_required, extack))
		return (struct fib6_node *)ERR_PTR(-ENOENT);
	ln = fib6_node_new(net);
	if (!ln)
		return (struct fib6_node *)ERR_PTR(-ENOMEM);
	ln->bit = (u16)plen;
	// The parent link is in place before the node is published, because a lookup that reaches it
	// climbs back through that link.
	ln->parent = pn;
	if (dir)
		rcu_assign_pointer(pn->right, ln);
	else
		rcu_assign_pointer(pn->left, ln);
	return ln;

insert_above:
	// The prefix and fn's key part before fn's bit.
	if (!fib6_may_create(allow_create, replace_required, extack))
		return (struct fib6_node *)ERR_PTR(-ENOENT);
	pn = fn->parent;
	// With fn at 2001:db8:1::/48, a new 2001:db8:2::/48 first differs at bit 46. As 48 is above 46
	// neither prefix covers the other, and a fork is needed. A new 2001:db8::/32 differs at bit
	// 47, beyond its own length, so it covers fn.
	bit = fib6_first_diff_bit(addr, &key->addr);
	if ((unsigned int)plen > bit) {
		// A fork at the first differing bit, with the new node and fn as its branches.
		in = fib6_node_new(net);
		ln = fib6_node_new(net);
		if (!in || !ln) {
			if (in)
				fib6_node_drop_now(net, in);
			if (ln)
				fib6_node_drop_now(net, ln);
			return (struct fib6_node *)ERR_PTR(-ENOMEM);
		}
		in->bit = (u16)bit;
		in->parent = pn;
		// fn's leaf serves the fork as key too, since everything below the fork shares its leading
		// bits. The fork owns its own reference, which fib6_purge_route or fib6_repair_tree gives
		// back later.
		in->leaf = fn->leaf;
		fib6_info_hold(in->leaf);
		ln->bit = (u16)plen;
		ln->parent = in;
		// Safe to change before the fork is linked: a lookup climbing from fn reaches the fork,
		// whose parent is already pn.
		fn->parent = in;
		if (fib6_addr_bit(addr, bit)) {
			rcu_assign_pointer(in->right, ln);
			rcu_assign_pointer(in->left, fn);
		} else {
			rcu_assign_pointer(in->left, ln);
			rcu_assign_pointer(in->right, fn);
		}
		if (dir)
			rcu_assign_pointer(pn->right, in);
		else
			rcu_assign_pointer(pn->left, in);
		return ln;
	}
	// The new prefix covers fn: it goes between fn and its parent.
	ln = fib6_node_new(net);
	if (!ln)
		return (struct fib6_node *)ERR_PTR(-ENOMEM);
	ln->bit = (u16)plen;
	ln->parent = pn;
	// fn hangs on the side given by its first bit past the new prefix. For 2001:db8::/32 above
	// 2001:db8:1::/48 that is bit 32, which is 0, so fn becomes the left branch.
	if (fib6_addr_bit(&key->addr, plen))
		RCU_INIT_POINTER(ln->right, fn);
	else
		RCU_INIT_POINTER(ln->left, fn);
	fn->parent = ln;
	if (dir)
		rcu_assign_pointer(pn->right, ln);
	else
		rcu_assign_pointer(pn->left, ln);
	return ln;
}

static void fib6_drop_cached_routes(struct fib6_info *rt)
{
	// Readers that see `destroying` make no new per-processor copies of rt.
	rt->destroying = 1;
	// The flag must be visible before the caches are emptied. Otherwise a reader could still store
	// a copy in a slot that was already cleared.
	smp_mb();
	if (!rt->nh) {
		fib6_nh_drop_cached_routes(rt->fib6_nh, rt);
		return;
	}
	// A nexthop object may have several paths, each with its own cache, and those of another
	// address family hold no IPv6 copies.
	for (unsigned int i = 0; i < nexthop_num_path(rt->nh); i++) {
		struct fib_nh_common *nhc = nexthop_fib_nhc(rt->nh, (int)i);

		if (nhc->nhc_family == AF_INET6)
			fib6_nh_drop_cached_routes(container_of(nhc, struct fib6_nh, common), rt);
	}
}

// rt has left fn's list: flush what depends on it and move placeholders off it.
static void fib6_purge_route(struct fib6_info *rt, struct fib6_node *fn, struct net_namespace *net)
{
	rt6_flush_exceptions(rt);
	fib6_drop_cached_routes(rt);
	// For a route with a nexthop object this link is its place on the object's f6i_list, not a
	// multipath ring.
	if (rt->nh && !list_empty(&rt->siblings))
		list_del_init(&rt->siblings);
	// The caller still holds the tree's reference. If it is the last one, no node borrows rt and
	// the climb can be skipped.
	if (refcount_read(&rt->refcnt) == 1)
		return;
	// Placeholders are taken from below, so only fn and the nodes above it can be borrowing rt.
	for (; fn; fn = fn->parent) {
		if ((fn->flags & FIB6_NODE_ROUTES) || fn->leaf != rt)
			continue;
		struct fib6_info *new_leaf = fib6_placeholder(net, fn);

		if (WARN_ON(!new_leaf))
			new_leaf = null_entry(net);
		fib6_info_hold(new_leaf);
		rcu_assign_pointer(fn->leaf, new_leaf);
		fib6_info_release(rt);
	}
}

// Take rt out of its multipath ring.
static void fib6_leave_ring(struct fib6_info *rt)
{
	struct fib6_info *sibling, *next_sibling;

	// Taken before rt leaves the ring, because the rebalance needs a member that stays. The ring
	// must therefore have another member.
	next_sibling = list_first_entry(&rt->siblings, struct fib6_info, siblings);
	list_for_each_entry(sibling, &rt->siblings, siblings)
		sibling->nsiblings--;
	rt->nsiblings = 0;
	list_del_init(&rt->siblings);
	rt6_multipath_rebalance(next_sibling);
}

static int fib6_link_route(struct fib6_node *fn, struct fib6_info *rt, struct nl_info *info,
			    struct netlink_ext_ack *extack)
{
	struct net_namespace *net = info->nl_net;
	struct fib6_info *leaf = fn->leaf, *iter;
	struct fib6_info **ins = &fn->leaf, **fallback_ins = nullptr;
	u16 req_flags = info->nlh ? info->nlh->nlmsg_flags : 0;
	bool replace = info->nlh && (req_flags & NLM_F_REPLACE);
	bool add = !info->nlh || (req_flags & NLM_F_CREATE);
	bool rt_can_ecmp = fib6_ecmp_capable(rt);
	bool notify_sibling_rt = false;
	unsigned int nlflags = NLM_F_EXCL;
	int found = 0, err;

	if (info->nlh && (req_flags & NLM_F_APPEND))
		nlflags |= NLM_F_APPEND;

	// Looks for the link to insert at, behind all routes of equal metric. Adding metric 256 to
	// 100, 256, 1024 passes the first two and stops at 1024, so ins is the next pointer of the old
	// 256. A replace stops at its victim instead, with ins as the link that holds it.
	for (iter = leaf; iter; iter = iter->next) {
		if (iter->metric == rt->metric) {
			if (info->nlh && (req_flags & NLM_F_EXCL))
				return -EEXIST;
			nlflags &= ~NLM_F_EXCL;
			if (replace) {
				// A replace prefers a route of the same kind, multipath-capable or not. If none
				// turns up, the first route of equal metric, kept in fallback_ins, is taken.
				if (rt_can_ecmp == fib6_ecmp_capable(iter)) {
					found++;
					break;
				}
				if (!fallback_ins)
					fallback_ins = ins;
				goto next_iter;
			}
			// The same route again is refused, but an existing route with an expiry is refreshed
			// first. The caller sees -EEXIST either way.
			if (fib6_duplicate_nexthop(iter, rt)) {
				rt->nsiblings = 0;
				if (!(iter->flags & RTF_EXPIRES))
					return -EEXIST;
				// The existing route takes over the new one's expiry and MTU.
				if (rt->flags & RTF_EXPIRES) {
					iter->expires = rt->expires;
				} else {
					iter->flags &= ~RTF_EXPIRES;
					iter->expires = 0;
				}
				if (fib6_metric_mtu(rt))
					fib6_metric_set(iter, RTAX_MTU, fib6_metric_mtu(rt));
				return -EEXIST;
			}
			// Counts the members of the ring that rt is about to join.
			if (rt_can_ecmp && fib6_ecmp_capable(iter))
				rt->nsiblings++;
		}
		if (iter->metric > rt->metric)
			break;
next_iter:
		ins = &iter->next;
	}

	if (fallback_ins && !found) {
		ins = fallback_ins;
		iter = *ins;
		found++;
	}
	// The head of the list may change, so the round-robin position is cleared.
	if (ins == &fn->leaf)
		fn->rr_next = nullptr;

	if (rt->nsiblings) {
		struct fib6_info *sibling, *last = nullptr;
		unsigned int members = 0;

		for (sibling = leaf; sibling; sibling = sibling->next)
			if (sibling->metric == rt->metric && fib6_ecmp_capable(sibling))
				break;
		// Inserting before the ring's first member makes rt its last one, in line with its place
		// in the route list. Code that jumps to the end of a ring with list_last_entry relies on
		// this.
		list_add_tail(&rt->siblings, &sibling->siblings);
		notify_sibling_rt = sibling == leaf;
		// Each member's count leaves itself out. In a ring of two each holds 1; a third route
		// counted 2 on the way here, and raising the others gives 2 as well. Any other result
		// means the ring is corrupt.
		list_for_each_entry(sibling, &rt->siblings, siblings) {
			sibling->nsiblings++;
			BUG_ON(sibling->nsiblings != rt->nsiblings);
			members++;
			last = sibling;
		}
		BUG_ON(members != rt->nsiblings);
		rt6_multipath_rebalance(last);
	}

	// Plain additions come here, and so does a replace that found nothing but is allowed to
	// create.
	if (!replace || (!found && add)) {
		if (!add)
			pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
		nlflags |= NLM_F_CREATE;
		// In-kernel listeners hear only about the first route or ring of a node, so a route that
		// lands further back is not announced to them.
		if (!info->skip_notify_kernel && (notify_sibling_rt || ins == &fn->leaf)) {
			if (notify_sibling_rt)
				err = call_fib6_multipath_entry_notifiers(net, FIB_EVENT_ENTRY_APPEND, rt,
									  rt->nsiblings, extack);
			else
				err = call_fib6_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, rt, extack);
			if (err) {
				// The route is not in the list yet, so leaving the ring undoes all that was done;
				// fib6_add sees to the node.
				if (rt->nsiblings)
					fib6_leave_ring(rt);
				return err;
			}
		}
		// Successor, tree reference and node are set before the route is published, as readers may
		// follow it at once.
		rt->next = *ins;
		fib6_info_hold(rt);
		rt->node = fn;
		rcu_assign_pointer(*ins, rt);
		if (!info->skip_notify)
			inet6_rt_notify(RTM_NEWROUTE, rt, info, nlflags);
		net->ipv6.rt6_stats->fib_rt_entries++;
		if (!(fn->flags & FIB6_NODE_ROUTES)) {
			net->ipv6.rt6_stats->fib_route_nodes++;
			fn->flags |= FIB6_NODE_ROUTES;
		}
		return 0;
	}

	if (!found) {
		pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
		return -ENOENT;
	}

	// Replace iter (and, for a multipath route, its whole ring) by rt.
	if (!info->skip_notify_kernel && ins == &fn->leaf) {
		err = call_fib6_entry_notifiers(net, FIB_EVENT_ENTRY_REPLACE, rt, extack);
		if (err)
			return err;
	}
	// iter keeps its own next pointer, so a reader standing on it still reaches the rest of the
	// list.
	fib6_info_hold(rt);
	rt->node = fn;
	rt->next = iter->next;
	rcu_assign_pointer(*ins, rt);
	if (!info->skip_notify)
		inet6_rt_notify(RTM_NEWROUTE, rt, info, NLM_F_REPLACE);
	if (!(fn->flags & FIB6_NODE_ROUTES)) {
		net->ipv6.rt6_stats->fib_route_nodes++;
		fn->flags |= FIB6_NODE_ROUTES;
	}
	// Saved now, because iter may be gone after its release below.
	unsigned int nsiblings = iter->nsiblings;

	iter->node = nullptr;
	fib6_purge_route(iter, fn, net);
	if (fn->rr_next == iter)
		fn->rr_next = nullptr;
	fib6_info_release(iter);
	// Clears out the rest of the old ring. With three members iter had nsiblings 2, and the loop
	// removes exactly two capable routes of this metric, leaving the others in place. The count
	// must end at zero.
	if (nsiblings) {
		ins = &rt->next;
		iter = *ins;
		while (iter && iter->metric <= rt->metric) {
			if (fib6_ecmp_capable(iter)) {
				*ins = iter->next;
				iter->node = nullptr;
				fib6_purge_route(iter, fn, net);
				if (fn->rr_next == iter)
					fn->rr_next = nullptr;
				fib6_info_release(iter);
				nsiblings--;
				// Only these removals lower the entry count; the first member was exchanged one
				// for one.
				net->ipv6.rt6_stats->fib_rt_entries--;
			} else {
				ins = &iter->next;
			}
			iter = *ins;
		}
		WARN_ON(nsiblings != 0);
	}
	return 0;
}

static struct fib6_node *fib6_repair_tree(struct net_namespace *net, struct fib6_node *fn);

static void fib6_arm_gc(struct net_namespace *net, struct fib6_info *rt)
{
	// The timer is needed only while some route can expire, and one that is already running is not
	// pushed back.
	if (!timer_pending(&net->ipv6.fib6_gc_timer) && (rt->flags & RTF_EXPIRES))
		mod_timer(&net->ipv6.fib6_gc_timer, jiffies + net->ipv6.gc_interval);
}

void fib6_force_start_gc(struct net_namespace *net)
{
	if (!timer_pending(&net->ipv6.fib6_gc_timer))
		mod_timer(&net->ipv6.fib6_gc_timer, jiffies + net->ipv6.gc_interval);
}

// Adds rt under the table's lock. On success the tree holds its own reference, and the caller's
// remains the caller's. On failure a negative error is returned, and nodes made or stripped of
// their placeholder on the way are removed or given one again.
int fib6_add(struct fib6_node *root, struct fib6_info *rt, struct nl_info *info, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = info->nl_net;
	struct fib6_node *fn, *pn, *sfn, *sn;
	bool allow_create = true, replace_required = false;
	int err;

	if (info->nlh) {
		allow_create = info->nlh->nlmsg_flags & NLM_F_CREATE;
		replace_required = info->nlh->nlmsg_flags & NLM_F_REPLACE;
	}
	if (!allow_create && !replace_required)
		pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");

	fn = fib6_insert_node(net, root, &rt->dst.addr, rt->dst.plen, offsetof(struct fib6_info, dst), allow_create,
			      replace_required, extack);
	if (IS_ERR(fn))
		return (int)PTR_ERR(fn);
	// Remembers the destination node, since fn moves on to the source node below.
	pn = fn;

	if (rt->src.plen) {
		if (!fn->subtree) {
			// A fresh source subtree; linked only once its node exists.
			sfn = fib6_node_new(net);
			if (!sfn) {
				err = -ENOMEM;
				goto failure;
			}
			fib6_info_hold(null_entry(net));
			sfn->leaf = null_entry(net);
			sfn->flags = FIB6_NODE_ROOT;
			sn = fib6_insert_node(net, sfn, &rt->src.addr, rt->src.plen, offsetof(struct fib6_info, src),
					      allow_create, replace_required, extack);
			if (IS_ERR(sn)) {
				fib6_info_release(sfn->leaf);
				fib6_node_drop_now(net, sfn);
				err = (int)PTR_ERR(sn);
				goto failure;
			}
			sfn->parent = fn;
			rcu_assign_pointer(fn->subtree, sfn);
		} else {
			sn = fib6_insert_node(net, fn->subtree, &rt->src.addr, rt->src.plen,
					      offsetof(struct fib6_info, src), allow_create, replace_required, extack);
			if (IS_ERR(sn)) {
				err = (int)PTR_ERR(sn);
				goto failure;
			}
		}
		// fib6_insert_node may just have emptied this node. It carries no route of its own here,
		// so it borrows rt as its key, with a reference, even before rt is linked in the subtree.
		if (!fn->leaf) {
			if (fn->flags & FIB6_NODE_TOP) {
				RCU_INIT_POINTER(fn->leaf, null_entry(net));
			} else {
				fib6_info_hold(rt);
				rcu_assign_pointer(fn->leaf, rt);
			}
		}
		fn = sn;
	}

	err = fib6_link_route(fn, rt, info, extack);
	if (!err) {
		// Works because a route with a nexthop object never joins a ring, which leaves its
		// siblings link unused.
		if (rt->nh)
			list_add(&rt->siblings, &rt->nh->f6i_list);
		// Done only once the route is linked. The new number at the table root makes suspended
		// walks start over.
		fib6_update_sernum_upto_root(net, rt);
		fib6_arm_gc(net, rt);
		if (rt->src.plen)
			net->ipv6.fib6_routes_require_src++;
		return 0;
	}

	if (pn != fn) {
		// The source node refused the route: the destination node may not keep it as placeholder.
		if (pn->leaf == rt) {
			RCU_INIT_POINTER(pn->leaf, nullptr);
			fib6_info_release(rt);
		}
		// The destination node was emptied for a route that did not come, so it needs a key again
		// before the repair below looks at the tree.
		if (!pn->leaf && !(pn->flags & FIB6_NODE_ROUTES)) {
			struct fib6_info *pn_leaf = fib6_placeholder(net, pn);

			if (WARN_ON(!pn_leaf))
				pn_leaf = null_entry(net);
			fib6_info_hold(pn_leaf);
			rcu_assign_pointer(pn->leaf, pn_leaf);
		}
	}
failure:
	// A node that still has routes needs no repair, and a subtree root keeps its null entry. A
	// table root was only emptied, so it just gets the null entry back.
	if (!(fn->flags & (FIB6_NODE_ROUTES | FIB6_NODE_ROOT)))
		fib6_repair_tree(net, fn);
	else if ((fn->flags & FIB6_NODE_TOP) && !fn->leaf)
		RCU_INIT_POINTER(fn->leaf, null_entry(net));
	return err;
}

/* ---- Removal ---- */

// fn has just lost its last route (or never got one): drop the nodes that no longer serve.
static struct fib6_node *fib6_repair_tree(struct net_namespace *net, struct fib6_node *fn)
{
	struct fib6_walker *w;

	if (fn->flags & FIB6_NODE_TOP) {
		rcu_assign_pointer(fn->leaf, null_entry(net));
		return fn;
	}
	// Each turn removes one node, and goes on with the parent if that in turn has no reason left
	// to exist. The result is the nearest surviving node above, from which the caller looks for
	// placeholders.
	for (;;) {
		struct fib6_node *fn_r = fn->right, *fn_l = fn->left, *pn = fn->parent, *child = nullptr;
		int children = 0, nstate;

		WARN_ON(fn->flags & FIB6_NODE_ROUTES);
		WARN_ON(fn->flags & FIB6_NODE_TOP);
		WARN_ON(fn->leaf);
		if (fn_r) {
			child = fn_r;
			children |= 1;
		}
		if (fn_l) {
			child = fn_l;
			children |= 2;
		}
		if (children == 3 || fn->subtree || (children && (fn->flags & FIB6_NODE_ROOT))) {
			// Still a fork (or a subtree root with a branch): it keeps a placeholder.
			struct fib6_info *new_leaf = fib6_placeholder(net, fn);

			if (WARN_ON(!new_leaf))
				new_leaf = null_entry(net);
			fib6_info_hold(new_leaf);
			rcu_assign_pointer(fn->leaf, new_leaf);
			return pn;
		}

		if (pn->subtree == fn) {
			WARN_ON(!(fn->flags & FIB6_NODE_ROOT));
			RCU_INIT_POINTER(pn->subtree, nullptr);
			// A walker that was in the vanished subtree goes on as if it had finished it, with the
			// parent's left branch.
			nstate = FIB6_WALK_LEFT;
		} else {
			WARN_ON(fn->flags & FIB6_NODE_ROOT);
			if (pn->right == fn)
				rcu_assign_pointer(pn->right, child);
			else if (pn->left == fn)
				rcu_assign_pointer(pn->left, child);
			else
				WARN_ON(1);
			if (child)
				child->parent = pn;
			// The same for a branch: if fn was the left one, the right one is next. If it was the
			// right one, that link is now empty and the walk falls through to the parent's own
			// routes.
			nstate = FIB6_WALK_RIGHT;
		}

		read_lock_bh(&net->ipv6.walker_lock);
		fib6_for_each_walker(net, w) {
			if (w->node != fn)
				continue;
			if (!child) {
				w->node = pn;
				w->state = nstate;
			} else {
				// The only child takes fn's place. If the walker had already been through that
				// child it just goes up; otherwise it starts on the child afresh. A left child is
				// done once the state is past left, a right child once it has reached the node's
				// own routes.
				w->node = child;
				if (children & 2)
					w->state = w->state >= FIB6_WALK_RIGHT ? FIB6_WALK_UP : FIB6_WALK_SUBTREE;
				else
					w->state = w->state >= FIB6_WALK_CURRENT ? FIB6_WALK_UP : FIB6_WALK_SUBTREE;
			}
		}
		read_unlock_bh(&net->ipv6.walker_lock);

		// Readers may still be standing on fn, so it is freed after a grace period.
		fib6_node_drop(net, fn);
		// The parent stays if it has routes or a subtree. Otherwise it was a mere fork that lost a
		// branch, so its placeholder is released and the next turn judges it.
		if ((pn->flags & FIB6_NODE_ROUTES) || pn->subtree)
			return pn;
		struct fib6_info *old = pn->leaf;

		RCU_INIT_POINTER(pn->leaf, nullptr);
		fib6_info_release(old);
		fn = pn;
	}
}

static void fib6_unlink_route(struct fib6_node *fn, struct fib6_info **rtp, struct nl_info *info)
{
	struct net_namespace *net = info->nl_net;
	struct fib6_info *rt = *rtp, *leaf = fn->leaf, *replace_rt = nullptr;
	bool notify_del = false;
	struct fib6_walker *w;

	if (rt->src.plen)
		net->ipv6.fib6_routes_require_src--;
	// Listeners know only the first route of the node. When a single route at the head goes, its
	// successor is announced as replacement, or a deletion if there is none.
	if (rt == leaf && !rt->nsiblings) {
		replace_rt = rt->next;
		if (!replace_rt)
			notify_del = true;
	}

	*rtp = rt->next;
	// The next pointer is left as it is, for readers on rt and for the walkers moved below.
	rt->node = nullptr;
	net->ipv6.rt6_stats->fib_rt_entries--;
	net->ipv6.rt6_stats->fib_discarded_routes++;
	if (fn->rr_next == rt)
		fn->rr_next = nullptr;

	if (rt->nsiblings) {
		// A member lost from the ring at the head of the list is announced as a deletion.
		if (rt->metric == leaf->metric && fib6_ecmp_capable(leaf))
			notify_del = true;
		fib6_leave_ring(rt);
	}

	// A walker parked on rt moves on to what followed it.
	read_lock_bh(&net->ipv6.walker_lock);
	fib6_for_each_walker(net, w) {
		if (w->state == FIB6_WALK_CURRENT && w->leaf == rt) {
			w->leaf = rt->next;
			if (!w->leaf)
				w->state = FIB6_WALK_UP;
		}
	}
	read_unlock_bh(&net->ipv6.walker_lock);

	// The last route is gone. A table root keeps its routes flag and gets the null entry back; any
	// other node loses the flag and may be removed, together with parents that served only for it.
	if (!fn->leaf) {
		if (!(fn->flags & FIB6_NODE_TOP)) {
			fn->flags &= ~FIB6_NODE_ROUTES;
			net->ipv6.rt6_stats->fib_route_nodes--;
		}
		fn = fib6_repair_tree(net, fn);
	}
	// After a repair fn is the surviving node above, so the search for borrowed leaves does not
	// touch freed nodes.
	fib6_purge_route(rt, fn, net);

	if (!info->skip_notify_kernel) {
		if (notify_del)
			call_fib6_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, rt, nullptr);
		else if (replace_rt)
			call_fib6_entry_notifiers_replace(net, replace_rt);
	}
	if (!info->skip_notify)
		inet6_rt_notify(RTM_DELROUTE, rt, info, 0);
	// Drops the tree's reference last, because the notifications above still read rt.
	fib6_info_release(rt);
}

// Needs the table's lock. The null entry and a route that is in no node give -ENOENT, so deleting
// the same route twice does no harm while the caller holds a reference.
int fib6_del(struct fib6_info *rt, struct nl_info *info)
{
	struct net_namespace *net = info->nl_net;
	struct fib6_node *fn;

	if (rt == null_entry(net))
		return -ENOENT;
	fn = rt->node;
	if (!fn)
		return -ENOENT;
	WARN_ON(!(fn->flags & FIB6_NODE_ROUTES));
	// Walking the links instead of the routes lets the head and any later route be unlinked in the
	// same way.
	for (struct fib6_info **rtp = &fn->leaf; *rtp; rtp = &(*rtp)->next) {
		if (*rtp == rt) {
			fib6_unlink_route(fn, rtp, info);
			return 0;
		}
	}
	return -ENOENT;
}

/* ---- Lookups ---- */

struct fib6_lookup_key {
	// A zero can mark the end only because neither key is the first member of the route.
	size_t offset; // 0: end of the keys
	const struct in6_addr *addr;
};

static struct fib6_node *fib6_lookup_descend(struct fib6_node *root, const struct fib6_lookup_key *k)
{
	struct fib6_node *fn, *next;

	if (!k->offset)
		return nullptr;
	fn = root;
	// Goes down by single bits without comparing prefixes, so the node reached may not match at
	// all; the climb below checks that. It ends at bit 128, since there is no further address bit
	// to test.
	while (fn->bit < 128) {
		next = fib6_addr_bit(k->addr, fn->bit) ? rcu_dereference(fn->right) : rcu_dereference(fn->left);
		if (!next)
			break;
		fn = next;
	}
	// Climbing from the deepest node meets longer prefixes first, so the first match is the
	// longest.
	while (fn) {
		struct fib6_node *subtree = rcu_dereference(fn->subtree);

		if (subtree || (fn->flags & FIB6_NODE_ROUTES)) {
			struct fib6_info *leaf = rcu_dereference(fn->leaf);

			if (leaf) {
				struct rt6key *key = leaf_key(leaf, k->offset);

				if (ipv6_addr_prefix_match(&key->addr, k->addr, key->plen)) {
					struct fib6_node *hit = fn;

					// Where a subtree exists its answer decides, and a miss there continues the
					// climb in the destination tree.
					if (subtree)
						hit = fib6_lookup_descend(subtree, k + 1);
					if (hit && (hit->flags & FIB6_NODE_ROUTES))
						return hit;
				}
			}
		}
		// Table roots and subtree roots both carry this flag, so a search in a subtree ends at its
		// own root and does not climb into the destination tree.
		if (fn->flags & FIB6_NODE_ROOT)
			break;
		fn = rcu_dereference(fn->parent);
	}
	return nullptr;
}

struct fib6_node *fib6_node_lookup(struct fib6_node *root, const struct in6_addr *daddr,
				   const struct in6_addr *saddr)
{
	// A missing source matches only routes for every source.
	const struct fib6_lookup_key keys[] = {
		{offsetof(struct fib6_info, dst), daddr},
		{offsetof(struct fib6_info, src), saddr ? saddr : &in6addr_any},
		{0, nullptr},
	};
	// Without a destination the given root is itself a source subtree, and only the source key is
	// used.
	struct fib6_node *fn = fib6_lookup_descend(root, daddr ? &keys[0] : &keys[1]);

	// A miss is reported as the root, so callers get a node in any case.
	if (!fn || (fn->flags & FIB6_NODE_TOP))
		fn = root;
	return fn;
}

static struct fib6_node *fib6_locate_in_tree(struct fib6_node *root, const struct in6_addr *addr, int plen,
					     size_t offset, bool exact)
{
	struct fib6_node *fn, *prev = nullptr;

	for (fn = root; fn;) {
		struct fib6_info *leaf = rcu_dereference(fn->leaf);

		if (!leaf) {
			// Being removed: it says nothing about its prefix.
			if (plen <= fn->bit)
				break;
		} else {
			struct rt6key *key = leaf_key(leaf, offset);

			if (fn->bit > plen || !ipv6_addr_prefix_match(&key->addr, addr, fn->bit))
				break;
			if (plen == fn->bit)
				return fn;
			if (fn->flags & FIB6_NODE_ROUTES)
				prev = fn;
		}
		fn = fib6_addr_bit(addr, fn->bit) ? rcu_dereference(fn->right) : rcu_dereference(fn->left);
	}
	// Without an exact match, a search that is not strict settles for the deepest node with routes
	// passed on the way.
	return exact ? nullptr : prev;
}

struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
			      const struct in6_addr *saddr, int src_len, bool exact)
{
	struct fib6_node *fn = fib6_locate_in_tree(root, daddr, dst_len, offsetof(struct fib6_info, dst), exact);

	// A route without a source prefix sits in the destination node itself, so a source length of 0
	// skips the subtree.
	if (src_len && !WARN_ON(!saddr) && fn) {
		struct fib6_node *subtree = rcu_dereference(fn->subtree);

		if (subtree)
			fn = fib6_locate_in_tree(subtree, saddr, src_len, offsetof(struct fib6_info, src), exact);
	}
	if (fn && (fn->flags & FIB6_NODE_ROUTES))
		return fn;
	return nullptr;
}

/* ---- The walk ---- */

int fib6_walk_resume(struct fib6_walker *w)
{
	struct fib6_node *fn, *pn;

	WARN_ON_ONCE(!(w->root->flags & FIB6_NODE_TOP));
	// Visits each node's subtree, left branch, right branch and then its own routes. Node and
	// state are all that is needed to go on later, which is why removals can reposition a
	// suspended walker by changing just these two.
	for (;;) {
		fn = w->node;
		if (!fn)
			return 0;
		switch (w->state) {
		case FIB6_WALK_SUBTREE:
			if (fn->subtree) {
				w->node = fn->subtree;
				continue;
			}
			w->state = FIB6_WALK_LEFT;
			fallthrough;
		case FIB6_WALK_LEFT:
			if (fn->left) {
				w->node = fn->left;
				w->state = FIB6_WALK_SUBTREE;
				continue;
			}
			w->state = FIB6_WALK_RIGHT;
			fallthrough;
		case FIB6_WALK_RIGHT:
			if (fn->right) {
				w->node = fn->right;
				w->state = FIB6_WALK_SUBTREE;
				continue;
			}
			w->state = FIB6_WALK_CURRENT;
			w->leaf = fn->leaf;
			fallthrough;
		case FIB6_WALK_CURRENT:
			// The callback decides when a node is finished. If it returns 0 with leaf null the
			// walk moves on; with leaf still set it is called again for the same node. Any other
			// result suspends the walk right here.
			if (w->leaf && (fn->flags & FIB6_NODE_ROUTES)) {
				// After a restart this passes over whole nodes without calling the callback.
				if (w->skip > 0) {
					w->skip--;
				} else {
					int err = w->func(w);

					if (err)
						return err;
					// Counts the calls that returned 0, so a node at which the walk was suspended
					// is not yet included.
					w->count++;
					continue;
				}
			}
			w->state = FIB6_WALK_UP;
			fallthrough;
		case FIB6_WALK_UP:
			if (fn == w->root)
				return 0;
			pn = fn->parent;
			w->node = pn;
			// The way up tells which branch has just been finished and thus which one comes next.
			if (pn->subtree == fn) {
				WARN_ON(!(fn->flags & FIB6_NODE_ROOT));
				w->state = FIB6_WALK_LEFT;
				continue;
			}
			if (pn->left == fn) {
				w->state = FIB6_WALK_RIGHT;
				continue;
			}
			if (pn->right == fn) {
				w->state = FIB6_WALK_CURRENT;
				w->leaf = pn->leaf;
				continue;
			}
			WARN_ON(1);
			continue;
		}
	}
}

// A positive result leaves the walk suspended and still on the list, and the caller must then
// resume or unlink it. Zero and errors have unlinked it already.
int fib6_walk(struct net_namespace *net, struct fib6_walker *w)
{
	int res;

	w->state = FIB6_WALK_SUBTREE;
	w->node = w->root;
	fib6_walker_link(net, w);
	res = fib6_walk_resume(w);
	if (res <= 0)
		fib6_walker_unlink(net, w);
	return res;
}

/* ---- The cleaner ---- */

struct fib6_cleaner {
	struct fib6_walker w;
	struct net_namespace *net;
	int (*func)(struct fib6_info *rt, void *arg);
	// 0 means that no node is stamped.
	int sernum;
	void *arg;
	bool skip_notify;
};

static int fib6_clean_node(struct fib6_walker *w)
{
	struct fib6_cleaner *c = container_of(w, struct fib6_cleaner, w);
	struct nl_info info = {};
	struct fib6_info *rt;

	info.nl_net = c->net;
	info.skip_notify = c->skip_notify;
	// The walk calls this for nodes with routes, which includes every table root, so a stamp also
	// reaches the number that suspended dumps compare.
	if (c->sernum && w->node->sernum != c->sernum)
		w->node->sernum = c->sernum;
	if (!c->func) {
		WARN_ON_ONCE(!c->sernum);
		w->leaf = nullptr;
		return 0;
	}
	for (rt = w->leaf; rt; rt = rt->next) {
		int res = c->func(rt, c->arg);

		if (res == -1) {
			// fib6_del moves only walkers whose leaf is the route being deleted, so it is set
			// first. Returning at once is needed because the node itself may have gone; the walk
			// then continues from wherever the removal has put the walker.
			w->leaf = rt;
			// Deletion moves the walker's leaf on to the next route.
			if (!fib6_del(rt, &info))
				return 0;
		} else if (res == -2) {
			if (WARN_ON(!rt->nsiblings))
				continue;
			// -2 means the answer holds for the whole ring, so the scan continues behind its last
			// member.
			rt = list_last_entry(&rt->siblings, struct fib6_info, siblings);
		} else {
			WARN_ON(res != 0);
		}
	}
	w->leaf = nullptr;
	return 0;
}

void fib6_clean_tables(struct net_namespace *net, int (*func)(struct fib6_info *, void *arg), int sernum,
		       void *arg, bool skip_notify)
{
	rcu_read_lock();
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		struct fib6_table *table;

		hlist_for_each_entry_rcu(table, &net->ipv6.fib6_table_hash[h], hlist) {
			struct fib6_cleaner c = {};

			c.w.root = &table->root;
			c.w.func = fib6_clean_node;
			c.net = net;
			c.func = func;
			c.sernum = sernum;
			c.arg = arg;
			c.skip_notify = skip_notify;
			// Held for the whole walk of one table, so the callback must not sleep.
			spin_lock_bh(&table->lock);
			fib6_walk(net, &c.w);
			spin_unlock_bh(&table->lock);
		}
	}
	rcu_read_unlock();
}

void fib6_clean_all(struct net_namespace *net, int (*func)(struct fib6_info *, void *arg), void *arg)
{
	fib6_clean_tables(net, func, 0, arg, false);
}

void fib6_clean_all_skip_notify(struct net_namespace *net, int (*func)(struct fib6_info *, void *arg), void *arg)
{
	fib6_clean_tables(net, func, 0, arg, true);
}

void fib6_flush_trees(struct net_namespace *net)
{
	// A null callback only stamps the visited nodes, all with one new number.
	fib6_clean_tables(net, nullptr, fib6_take_sernum(net), nullptr, false);
}

/* ---- Garbage collection ---- */

static int fib6_age_route(struct fib6_info *rt, void *arg)
{
	struct fib6_gc_args *gc_args = (struct fib6_gc_args *)arg;
	unsigned long now = jiffies;

	if ((rt->flags & RTF_EXPIRES) && rt->expires) {
		// Wrap-safe comparison. A route whose expiry equals the current tick is kept for one more
		// pass.
		if (time_after(now, rt->expires))
			return -1;
		// Tells fib6_run_gc that a route with a pending expiry remains, so the timer must be armed
		// again.
		gc_args->more++;
	}
	rt6_age_exceptions(rt, gc_args, now);
	return 0;
}

void fib6_run_gc(unsigned long expires, struct net_namespace *net, bool force)
{
	struct fib6_gc_args gc_args;
	unsigned long now;

	// One processor: a pass can always begin, so `force` changes nothing.
	(void)force;
	local_bh_disable();
	gc_args.timeout = expires ? (int)expires : net->ipv6.gc_interval;
	gc_args.more = 0;
	fib6_clean_all(net, fib6_age_route, &gc_args);
	now = jiffies;
	net->ipv6.last_gc = now;
	// The timer stops when nothing is left to age; fib6_add starts it again with the next route
	// that expires.
	if (gc_args.more)
		mod_timer(&net->ipv6.fib6_gc_timer, round_jiffies(now + net->ipv6.gc_interval));
	else
		del_timer(&net->ipv6.fib6_gc_timer);
	local_bh_enable();
}

static void fib6_gc_timer_fn(struct timer_list *t)
{
	struct net_namespace *net = from_timer(net, t, ipv6.fib6_gc_timer);

	fib6_run_gc(0, net, true);
}

/* ---- Routing-netlink dumps ---- */

static int fib6_dump_node_routes(struct fib6_walker *w)
{
	struct fib6_info *rt;

	for (rt = w->leaf; rt; rt = rt->next) {
		// A negative result means the route was written completely, any other says how many of its
		// entries fitted.
		int res = rt6_dump_route(rt, w->args, (unsigned int)w->skip_in_node);

		if (res >= 0) {
			// The message filled: resume at this route, past what it already wrote.
			w->leaf = rt;
			w->skip_in_node += res;
			return 1;
		}
		w->skip_in_node = 0;
		// A multipath route is written once, with all its members.
		if (rt->nsiblings)
			rt = list_last_entry(&rt->siblings, struct fib6_info, siblings);
	}
	w->leaf = nullptr;
	return 0;
}

// The dump's walker, with the namespace whose walker list it may be on.
struct fib6_dump_walker {
	// Has to be the first member: the wrapper's address is stored in the callback's words and read
	// back as a plain walker.
	struct fib6_walker w;
	struct net_namespace *net;
};

static void fib6_dump_finish(struct netlink_callback *cb)
{
	struct fib6_dump_walker *dw = (struct fib6_dump_walker *)cb->words[2];

	if (dw) {
		if (cb->words[4]) {
			cb->words[4] = 0;
			fib6_walker_unlink(dw->net, &dw->w);
		}
		cb->words[2] = 0;
		kfree(dw);
	}
	// Puts the original handler back, so that fib6_dump_done can call it and a finished dump does
	// not come through here again.
	cb->done = (int (*)(struct netlink_callback *))cb->words[3];
}

static int fib6_dump_done(struct netlink_callback *cb)
{
	fib6_dump_finish(cb);
	return cb->done ? cb->done(cb) : 0;
}

// State between messages lives in cb->words: 0 and 1 hold the hash bucket and the table's place in
// it, 2 the walker, 3 the original done handler, 4 whether the walker is linked, 5 the root's
// serial number as last seen.
static int fib6_dump_table(struct fib6_table *table, struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct fib6_walker *w = (struct fib6_walker *)cb->words[2];
	int res;

	w->root = &table->root;
	if (!cb->words[4]) {
		w->count = 0;
		w->skip = 0;
		w->skip_in_node = 0;
		spin_lock_bh(&table->lock);
		res = fib6_walk(net, w);
		spin_unlock_bh(&table->lock);
		if (res > 0) {
			cb->words[4] = 1;
			cb->words[5] = READ_ONCE(w->root->sernum);
		}
		return res;
	}
	int sernum = READ_ONCE(w->root->sernum);

	if (cb->words[5] != sernum) {
		// The tree changed: start over, passing over the nodes already dumped.
		cb->words[5] = sernum;
		w->state = FIB6_WALK_SUBTREE;
		w->node = w->root;
		w->skip = w->count;
		w->skip_in_node = 0;
	} else {
		// Same tree as before: the walk goes on in the very node where it stopped, with
		// skip_in_node covering the part already written.
		w->skip = 0;
	}
	spin_lock_bh(&table->lock);
	res = fib6_walk_resume(w);
	spin_unlock_bh(&table->lock);
	if (res <= 0) {
		fib6_walker_unlink(net, w);
		cb->words[4] = 0;
	}
	return res;
}

int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct fib6_route_dump_state arg = {};
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct net_namespace *net = sock_net(skb->sk);
	unsigned int h, s_h, e = 0, s_e;
	struct fib6_walker *w;
	struct fib6_table *tb;
	int res = 0;

	arg.filter.dump_routes = true;
	arg.filter.dump_exceptions = true;
	if (cb->strict_check) {
		int err = ip_valid_fib_dump_req(net, nlh, &arg.filter, cb);

		if (err < 0)
			return err;
	} else if (nlmsg_len(nlh) >= (int)sizeof(struct rtmsg)) {
		const struct rtmsg *rtm = (const struct rtmsg *)nlmsg_data(nlh);

		if (rtm->rtm_flags & RTM_F_PREFIX)
			arg.filter.flags = RTM_F_PREFIX;
	}

	w = (struct fib6_walker *)cb->words[2];
	if (!w) {
		struct fib6_dump_walker *dw = (struct fib6_dump_walker *)kzalloc(sizeof(*dw), GFP_ATOMIC);

		if (!dw)
			return -ENOMEM;
		dw->net = net;
		w = &dw->w;
		w->func = fib6_dump_node_routes;
		cb->words[2] = (long)dw;
		cb->words[3] = (long)cb->done;
		cb->done = fib6_dump_done;
	}
	arg.skb = skb;
	arg.cb = cb;
	arg.net = net;
	// The state is on this call's stack, so the walker must be given the new address for every
	// message.
	w->args = &arg;

	if (arg.filter.table_id) {
		tb = fib6_get_table(net, arg.filter.table_id);
		if (!tb) {
			if (nlmsg_len(nlh) > 0 && ((const struct rtmsg *)nlmsg_data(nlh))->rtm_family == AF_INET6) {
				nl_set_err_msg(cb->extack, "ipv6: FIB table does not exist");
				res = -ENOENT;
			}
			goto out;
		}
		// With a single table, word 0 serves as a finished mark instead of a bucket number.
		if (!cb->words[0]) {
			res = fib6_dump_table(tb, skb, cb);
			if (!res)
				cb->words[0] = 1;
		}
		goto out;
	}

	s_h = (unsigned int)cb->words[0];
	s_e = (unsigned int)cb->words[1];
	rcu_read_lock();
	// The saved place in the chain applies only to the first bucket, and later ones start at their
	// first table.
	for (h = s_h; h < FIB6_TABLE_HASHSZ; h++, s_e = 0) {
		e = 0;
		hlist_for_each_entry_rcu(tb, &net->ipv6.fib6_table_hash[h], hlist) {
			if (e >= s_e) {
				res = fib6_dump_table(tb, skb, cb);
				if (res != 0)
					goto out_unlock;
			}
			e++;
		}
	}
out_unlock:
	rcu_read_unlock();
	cb->words[1] = e;
	cb->words[0] = h;
out:
	// A positive length asks for another call. An empty message or an error ends the dump, and the
	// walker is then released at once.
	res = res < 0 ? res : (int)skb->len;
	if (res <= 0)
		fib6_dump_finish(cb);
	return res;
}

/* ---- Replay to one FIB notifier ---- */

struct fib6_replay_state {
	struct net_namespace *net;
	struct notifier_block *nb;
	struct netlink_ext_ack *extack;
};

static int fib6_notify_dump_node(struct fib6_walker *w)
{
	struct fib6_replay_state *st = (struct fib6_replay_state *)w->args;
	struct fib6_info *rt = w->leaf;
	int res = 0;

	// An empty table's root shows the null entry, which is not a route to report.
	if (rt != null_entry(st->net)) {
		struct fib6_entry_notifier_info info = {};

		info.info.extack = st->extack;
		info.rt = rt;
		// The first route stands for its node, as in the live events. Clearing leaf afterwards
		// makes the walk leave the node.
		info.nsiblings = rt->nsiblings;
		res = call_fib6_notifier(st->nb, FIB_EVENT_ENTRY_REPLACE, &info.info);
	}
	w->leaf = nullptr;
	return res;
}

int fib6_tables_dump(struct net_namespace *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	struct fib6_replay_state st = {net, nb, extack};
	struct fib6_walker *w = (struct fib6_walker *)kzalloc(sizeof(*w), GFP_ATOMIC);
	int err = 0;

	if (!w)
		return -ENOMEM;
	w->func = fib6_notify_dump_node;
	w->args = &st;
	rcu_read_lock();
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ && !err; h++) {
		struct fib6_table *tb;

		hlist_for_each_entry_rcu(tb, &net->ipv6.fib6_table_hash[h], hlist) {
			w->root = &tb->root;
			spin_lock_bh(&tb->lock);
			err = fib6_walk(net, w);
			// This walk never stays suspended.
			if (err > 0)
				fib6_walker_unlink(net, w);
			spin_unlock_bh(&tb->lock);
			if (err)
				break;
		}
	}
	rcu_read_unlock();
	kfree(w);
	// A listener's positive result must not reach the caller as if it were a count.
	return err > 0 ? -EINVAL : err;
}

unsigned int fib6_tables_seq_read(struct net_namespace *net)
{
	unsigned int fib_seq = 0;

	rcu_read_lock();
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		struct fib6_table *tb;

		hlist_for_each_entry_rcu(tb, &net->ipv6.fib6_table_hash[h], hlist)
			fib_seq += READ_ONCE(tb->fib_seq);
	}
	rcu_read_unlock();
	return fib_seq;
}

/* ---- /proc/net/ipv6_route ---- */

struct ipv6_route_reader {
	// First member, because ipv6_route_seq_net reads the private data as this type.
	struct seq_netns_state p;
	struct fib6_walker w;
	// Routes still to be passed over, set from the file position whenever reading starts again.
	loff_t skip;
	struct fib6_table *tbl;
	int sernum;
};
static_assert(sizeof(struct ipv6_route_reader) == 64);

unsigned int ipv6_route_reader_size(void) { return sizeof(struct ipv6_route_reader); }

static struct net_namespace *ipv6_route_seq_net(struct seq_file *seq)
{
	return ((struct seq_netns_state *)seq->private_)->net;
}

static int ipv6_route_iter_yield(struct fib6_walker *w)
{
	struct ipv6_route_reader *iter = (struct ipv6_route_reader *)w->args;

	if (!iter->skip)
		return 1;
	// Passes over single routes and carries the remainder to the next node. With skip 3 and a node
	// of two routes, 1 remains and the next node yields its second route.
	do {
		iter->w.leaf = iter->w.leaf->next;
		iter->skip--;
		if (!iter->skip && iter->w.leaf)
			return 1;
	} while (iter->w.leaf);
	return 0;
}

static void ipv6_route_iter_setup(struct ipv6_route_reader *iter, struct net_namespace *net)
{
	memset(&iter->w, 0, sizeof(iter->w));
	iter->w.func = ipv6_route_iter_yield;
	iter->w.root = &iter->tbl->root;
	iter->w.state = FIB6_WALK_SUBTREE;
	iter->w.node = iter->w.root;
	iter->w.args = iter;
	iter->sernum = READ_ONCE(iter->w.root->sernum);
	fib6_walker_link(net, &iter->w);
}

static struct fib6_table *ipv6_route_next_table(struct fib6_table *tbl, struct net_namespace *net)
{
	struct hlist_node *node = nullptr;
	unsigned int h = 0;

	if (tbl) {
		// First the rest of the same chain, then the following buckets.
		h = (tbl->id & (FIB6_TABLE_HASHSZ - 1)) + 1;
		node = rcu_dereference(tbl->hlist.next);
	}
	while (!node && h < FIB6_TABLE_HASHSZ)
		node = rcu_dereference(net->ipv6.fib6_table_hash[h++].first);
	return node ? hlist_entry(node, struct fib6_table, hlist) : nullptr;
}

static void ipv6_route_iter_recheck(struct ipv6_route_reader *iter)
{
	int sernum = READ_ONCE(iter->w.root->sernum);

	if (iter->sernum != sernum) {
		iter->sernum = sernum;
		iter->w.state = FIB6_WALK_SUBTREE;
		iter->w.node = iter->w.root;
		WARN_ON(iter->w.skip);
		iter->w.skip = iter->w.count;
	}
}

static void *ipv6_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct net_namespace *net = ipv6_route_seq_net(seq);
	struct ipv6_route_reader *iter = (struct ipv6_route_reader *)seq->private_;
	int r;

	++*pos;
	if (v) {
		// The other routes of the node are reached through the list; the walker moves only when
		// the list ends.
		struct fib6_info *n = rcu_dereference(((struct fib6_info *)v)->next);

		if (n)
			return n;
	}
	for (;;) {
		ipv6_route_iter_recheck(iter);
		spin_lock_bh(&iter->tbl->lock);
		r = fib6_walk_resume(&iter->w);
		spin_unlock_bh(&iter->tbl->lock);
		if (r > 0)
			return iter->w.leaf;
		fib6_walker_unlink(net, &iter->w);
		if (r < 0) {
			// Unlinked already: stop must not unlink it again.
			iter->tbl = nullptr;
			return nullptr;
		}
		// The walker was taken off the list above, so it can be wiped and linked again for the
		// next table.
		iter->tbl = ipv6_route_next_table(iter->tbl, net);
		if (!iter->tbl)
			return nullptr;
		ipv6_route_iter_setup(iter, net);
	}
}

static void *ipv6_route_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct net_namespace *net = ipv6_route_seq_net(seq);
	struct ipv6_route_reader *iter = (struct ipv6_route_reader *)seq->private_;

	// Held until ipv6_route_seq_stop, since the routes handed out in between carry no reference.
	rcu_read_lock();
	iter->tbl = ipv6_route_next_table(nullptr, net);
	iter->skip = *pos;
	if (!iter->tbl)
		return nullptr;
	// A local position takes the increment made by ipv6_route_seq_next, so *pos still names the
	// first route shown.
	loff_t p = 0;

	ipv6_route_iter_setup(iter, net);
	return ipv6_route_seq_next(seq, nullptr, &p);
}

static bool ipv6_route_iter_running(struct ipv6_route_reader *iter)
{
	struct fib6_walker *w = &iter->w;

	return w->node && !(w->state == FIB6_WALK_UP && w->node == w->root);
}

static void ipv6_route_seq_stop(struct seq_file *seq, void *)
{
	struct ipv6_route_reader *iter = (struct ipv6_route_reader *)seq->private_;

	// A null table means the walk has ended and its walker is already off the list. Otherwise a
	// read that stops midway must unlink it here, as the next start sets it up anew.
	if (iter->tbl && ipv6_route_iter_running(iter))
		fib6_walker_unlink(ipv6_route_seq_net(seq), &iter->w);
	rcu_read_unlock();
}

static const struct fib6_nh *fib6_info_nh(const struct fib6_info *rt)
{
	if (!rt->nh)
		return rt->fib6_nh;
	const struct nexthop *nh = rt->nh;

	// A group is represented by its first member.
	if (nh->is_group)
		nh = nh->nh_grp->nh_entries[0].nh;
	return &nh->nh_info->fib6_nh;
}

static int ipv6_route_seq_show(struct seq_file *seq, void *v)
{
	struct fib6_info *rt = (struct fib6_info *)v;
	struct ipv6_route_reader *iter = (struct ipv6_route_reader *)seq->private_;
	const struct fib6_nh *nh = fib6_info_nh(rt);
	const struct net_device *dev = nh->common.nhc_dev;
	unsigned int flags = rt->flags;

	seq_printf(seq, "%pi6 %02x ", &rt->dst.addr, rt->dst.plen);
	seq_printf(seq, "%pi6 %02x ", &rt->src.addr, rt->src.plen);
	if (nh->common.nhc_gw_family) {
		// Set only in the printed copy; the route's own flags stay untouched.
		flags |= RTF_GATEWAY;
		seq_printf(seq, "%pi6", &nh->common.nhc_gw.ipv6);
	} else {
		seq_puts(seq, "00000000000000000000000000000000");
	}
	seq_printf(seq, " %08x %08x %08x %08x %8s\n", rt->metric, refcount_read(&rt->refcnt), 0, flags,
		   dev ? dev->name : "");
	// Tells the walk that this node is finished. Its remaining routes are still reached through
	// the route shown, not through the walker.
	iter->w.leaf = nullptr;
	return 0;
}

const struct seq_operations ipv6_route_seq_ops = {
	.start = ipv6_route_seq_start,
	.stop = ipv6_route_seq_stop,
	.next = ipv6_route_seq_next,
	.show = ipv6_route_seq_show,
};

/* ---- The BPF iterator "ipv6_route": the same walk, each route shown to the program ---- */

struct bpf_iter__ipv6_route {
	// Both pointers are widened to 64 bits, so the layout the program sees does not depend on the
	// pointer size.
	u64 meta;
	u64 rt;
};

static int ipv6_route_prog_seq_show(struct bpf_prog *prog, struct bpf_iter_meta *meta, struct fib6_info *rt)
{
	struct bpf_iter__ipv6_route ctx;

	ctx.meta = (u64)(unsigned long)meta;
	ctx.rt = (u64)(unsigned long)rt;
	return bpf_iter_run_prog(prog, &ctx);
}

static int bpf_iter_ipv6_route_seq_show(struct seq_file *seq, void *v)
{
	struct ipv6_route_reader *iter = (struct ipv6_route_reader *)seq->private_;
	struct bpf_iter_meta meta;
	struct bpf_prog *prog;
	int ret;

	meta.seq = seq;
	prog = bpf_iter_get_info(&meta, false);
	if (!prog)
		return ipv6_route_seq_show(seq, v);
	ret = ipv6_route_prog_seq_show(prog, &meta, (struct fib6_info *)v);
	// As in ipv6_route_seq_show, so that the walk can leave the node.
	iter->w.leaf = nullptr;
	return ret;
}

static void bpf_iter_ipv6_route_seq_stop(struct seq_file *seq, void *v)
{
	struct bpf_iter_meta meta;
	struct bpf_prog *prog;

	// The end of the walk: one more call with no route.
	if (!v) {
		meta.seq = seq;
		prog = bpf_iter_get_info(&meta, true);
		if (prog)
			(void)ipv6_route_prog_seq_show(prog, &meta, nullptr);
	}
	ipv6_route_seq_stop(seq, v);
}

static const struct seq_operations ipv6_route_bpf_seq_ops = {
	.start = ipv6_route_seq_start,
	.stop = bpf_iter_ipv6_route_seq_stop,
	.next = ipv6_route_seq_next,
	.show = bpf_iter_ipv6_route_seq_show,
};

static const struct bpf_iter_seq_info ipv6_route_seq_info = {
	.seq_ops = &ipv6_route_bpf_seq_ops,
	.init_seq_private = bpf_iter_init_seq_net,
	.fini_seq_private = bpf_iter_fini_seq_net,
	.seq_priv_size = sizeof(struct ipv6_route_reader),
};

static const struct bpf_iter_reg ipv6_route_reg_info = {
	.target = "ipv6_route",
	.ctx_arg_info_size = 1,
	.ctx_arg_info = {{8, 0x10ffU, 0}},
	.seq_info = &ipv6_route_seq_info,
};

int ipv6_route_bpf_iter_register(void) { return bpf_iter_reg_target(&ipv6_route_reg_info); }
void ipv6_route_bpf_iter_remove(void) { bpf_iter_target_remove(&ipv6_route_reg_info); }

/* ---- Namespaces and start-up ---- */

int fib6_net_init(struct net_namespace *net)
{
	int err = fib6_notifier_init(net);

	if (err)
		return err;
	net->ipv6.fib_multipath_hash_fields = 7;
	rwlock_init(&net->ipv6.walker_lock);
	INIT_LIST_HEAD(&net->ipv6.walkers);
	timer_setup(&net->ipv6.fib6_gc_timer, fib6_gc_timer_fn, 0);

	net->ipv6.rt6_stats = (struct rt6_statistics *)kzalloc(sizeof(struct rt6_statistics), GFP_KERNEL);
	if (!net->ipv6.rt6_stats)
		goto out_notifier;
	net->ipv6.fib6_table_hash =
		(struct hlist_head *)kzalloc(sizeof(struct hlist_head) * FIB6_TABLE_HASHSZ, GFP_KERNEL);
	if (!net->ipv6.fib6_table_hash)
		goto out_stats;
	net->ipv6.fib6_main_table = (struct fib6_table *)kzalloc(sizeof(struct fib6_table), GFP_KERNEL);
	if (!net->ipv6.fib6_main_table)
		goto out_hash;
	// Stores the null entry in the root, so that entry must have been set up for this namespace
	// before.
	fib6_table_init(net, net->ipv6.fib6_main_table, RT_TABLE_MAIN);
	net->ipv6.fib6_local_table = (struct fib6_table *)kzalloc(sizeof(struct fib6_table), GFP_KERNEL);
	if (!net->ipv6.fib6_local_table)
		goto out_main;
	fib6_table_init(net, net->ipv6.fib6_local_table, RT_TABLE_LOCAL);
	// Published only after the last allocation, so the error paths can free a table without
	// unhashing it.
	fib6_table_publish(net, net->ipv6.fib6_main_table);
	fib6_table_publish(net, net->ipv6.fib6_local_table);
	return 0;

out_main:
	kfree(net->ipv6.fib6_main_table);
out_hash:
	kfree(net->ipv6.fib6_table_hash);
out_stats:
	kfree(net->ipv6.rt6_stats);
out_notifier:
	fib6_notifier_exit(net);
	return -ENOMEM;
}

void fib6_net_exit(struct net_namespace *net)
{
	// Comes first and waits for a running handler, because garbage collection walks the tables
	// freed below.
	del_timer_sync(&net->ipv6.fib6_gc_timer);
	for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv6.fib6_table_hash[h];
		struct hlist_node *tmp;
		struct fib6_table *tb;

		hlist_for_each_entry_safe(tb, tmp, head, hlist) {
			hlist_del(&tb->hlist);
			inetpeer_invalidate_tree(&tb->peers);
			// Frees only the table itself. Nodes and routes are not released here, so the trees
			// have to be empty by now.
			kfree(tb);
		}
	}
	kfree(net->ipv6.fib6_table_hash);
	kfree(net->ipv6.rt6_stats);
	fib6_notifier_exit(net);
}

static struct pernet_operations fib6_pernet_ops = {
	.init = fib6_net_init,
	.exit = fib6_net_exit,
};

int fib6_setup(void)
{
	int ret;

	// Must exist before any namespace can add routes, as every node except the table roots comes
	// from this cache.
	fib6_node_cache = kmem_cache_create("fib6_nodes", sizeof(struct fib6_node), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, nullptr);
	if (!fib6_node_cache)
		return -ENOMEM;
	ret = register_pernet_subsys(&fib6_pernet_ops);
	if (ret)
		goto out_cache;
	ret = rtnl_register_module(nullptr, AF_INET6, RTM_GETROUTE, nullptr, inet6_dump_fib, 0);
	if (ret)
		goto out_pernet;
	// Set last, so that the hook is never offered by a set-up that failed.
	fib6_rules_flush_trees = fib6_flush_trees;
	return 0;

out_pernet:
	unregister_pernet_subsys(&fib6_pernet_ops);
out_cache:
	kmem_cache_destroy(fib6_node_cache);
	fib6_node_cache = nullptr;
	return ret;
}

void fib6_cleanup(void)
{
	// The dump handler goes with the tables it reads.
	rtnl_unregister(AF_INET6, RTM_GETROUTE);
	// Has to precede the destruction of the node cache, because the namespaces' tables are built
	// from its nodes.
	unregister_pernet_subsys(&fib6_pernet_ops);
	kmem_cache_destroy(fib6_node_cache);
	fib6_node_cache = nullptr;
}
