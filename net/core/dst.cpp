// Route cache entries: allocation with the family's collector, references
// with deferred destruction, the move to the blackhole device, metrics
// shared until written, the blackhole operations and metadata entries.
#include <net/dst.h>
#include <net/dst_metadata.h>
#include <net/dst_cache.h>
#include <net/lwtunnel.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/percpu.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/module.h>

// Manages the life of reference-counted route entries. An entry starts in dst_init with discarding
// handlers and a shared, read-only block of metrics, and is counted in its operations' entries
// unless DST_NOCOUNT is set. The last put takes that count back and leads to dst_destroy, after a
// grace period or at once. The metrics word is a pointer with flags in its low bits; after
// dst_init it changes here by cmpxchg, so racing writers agree on one block. Metadata entries
// begin with a dst_entry, run on the blackhole operations and come from kmalloc or per-processor
// memory.
const struct dst_metric_block dst_default_metrics = {
	.metrics = {},
	.refcnt = REFCOUNT_INIT(1),
};
EXPORT_SYMBOL(dst_default_metrics);

int dst_discard_input(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(dst_discard_input);

int dst_discard_out(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	(void)net;
	(void)sk;
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(dst_discard_out);

// The 64-bit count changes with interrupts disabled: no torn halves.
static void dst_entries_add(struct dst_ops *ops, int delta)
{
	unsigned long flags;

	local_irq_save(flags);
	// The cast through s64 sign-extends the delta, so -1 becomes all ones and the unsigned
	// addition wraps: 5 entries plus -1 gives 4.
	ops->entries += (u64)(s64)delta;
	local_irq_restore(flags);
}

void dst_init(struct dst_entry *dst, struct dst_ops *ops, struct net_device *dev, int initial_ref,
	      int initial_obsolete, u16 flags)
{
	dst->dev = dev;
	if (dev)
		netdev_ref_hold(dev);
	dst->ops = ops;
	dst_init_metrics(dst, dst_default_metrics.metrics, true);
	dst->expires = 0;
	dst->xfrm_state = nullptr;
	dst->input = dst_discard_input;
	dst->output = dst_discard_out;
	dst->error = 0;
	dst->obsolete = (s16)initial_obsolete;
	dst->header_len = 0;
	dst->trailer_len = 0;
	dst->class_id = 0;
	dst->lwt = nullptr;
	rcuref_init(&dst->refcnt, (unsigned int)initial_ref);
	INIT_LIST_HEAD(&dst->uncached_link);
	dst->uncached_list = nullptr;
	dst->use = 0;
	dst->last_use = jiffies;
	dst->flags = flags;
	if (!(flags & DST_NOCOUNT))
		dst_entries_add(ops, 1);
}
EXPORT_SYMBOL(dst_init);

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete, u16 flags)
{
	struct dst_entry *dst;

	// The collector runs only above the threshold: with gc_thresh 1024 it first runs at 1025
	// entries. Its outcome is not looked at, so the allocation goes ahead either way.
	if (ops->gc && !(flags & DST_NOCOUNT) && (u32)dst_entries_get_slow(ops) > ops->gc_thresh)
		ops->gc(ops);

	dst = (struct dst_entry *)kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC);
	if (!dst)
		return nullptr;
	dst_init(dst, ops, dev, initial_ref, initial_obsolete, flags);
	return dst;
}
EXPORT_SYMBOL(dst_alloc);

static void metadata_dst_release_data(struct metadata_dst *md)
{
	if (md->type == METADATA_IP_TUNNEL)
		dst_cache_destroy(&md->u.tun_info.dst_cache);
	else if (md->type == METADATA_XFRM)
		dst_release(md->u.xfrm_info.dst_orig);
}

struct dst_entry *dst_destroy(struct dst_entry *dst)
{
	// An IPsec bundle entry's child is released by the family's destroy operation.
	struct dst_entry *child = nullptr;

	if (dst->ops->destroy)
		dst->ops->destroy(dst);
	if (dst->dev)
		netdev_ref_put(dst->dev);
	lwtstate_put(dst->lwt);

	// Metadata entries were not taken from a slab cache, and the blackhole operations they use
	// have a null kmem_cachep, so they must go back through kfree.
	if (dst->flags & DST_METADATA) {
		metadata_dst_release_data((struct metadata_dst *)dst);
		kfree(dst);
	} else {
		kmem_cache_free(dst->ops->kmem_cachep, dst);
	}

	if (child)
		dst_release_immediate(child);
	return nullptr;
}
EXPORT_SYMBOL(dst_destroy);

static void dst_destroy_after_rcu(struct callback_head *head)
{
	dst_destroy(container_of(head, struct dst_entry, rcu));
}

void dst_release(struct dst_entry *dst)
{
	if (!dst || !rcuref_put(&dst->refcnt))
		return;
	// The tunnel's cached route is let go now, not a grace period later.
	if ((dst->flags & DST_METADATA) && ((struct metadata_dst *)dst)->type == METADATA_IP_TUNNEL)
		dst_cache_reset_now(&((struct metadata_dst *)dst)->u.tun_info.dst_cache);
	// The count drops now, not when the memory goes, so the threshold test in dst_alloc ignores
	// entries that only wait for their grace period.
	if (!(dst->flags & DST_NOCOUNT))
		dst_entries_add(dst->ops, -1);
	call_rcu(&dst->rcu, dst_destroy_after_rcu);
}
EXPORT_SYMBOL(dst_release);

// Frees without a grace period: the caller must know that no RCU reader can still reach the entry.
void dst_release_immediate(struct dst_entry *dst)
{
	if (!dst || !rcuref_put(&dst->refcnt))
		return;
	if (!(dst->flags & DST_NOCOUNT))
		dst_entries_add(dst->ops, -1);
	dst_destroy(dst);
}
EXPORT_SYMBOL(dst_release_immediate);

void dst_dev_put(struct dst_entry *dst)
{
	struct net_device *dev = dst->dev;

	dst->obsolete = DST_OBSOLETE_DEAD;
	if (dst->ops->ifdown)
		dst->ops->ifdown(dst, dev);
	dst->input = dst_discard_input;
	dst->output = dst_discard_out;
	// The entry's device reference moves with the pointer, so dst_destroy later puts the blackhole
	// device. The old device can go away while holders of the entry still find a dev to read.
	dst->dev = blackhole_netdev;
	netdev_ref_hold(blackhole_netdev);
	if (dev)
		netdev_ref_put(dev);
}
EXPORT_SYMBOL(dst_dev_put);

u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	struct dst_metric_block *p = (struct dst_metric_block *)kmalloc(sizeof(*p), GFP_ATOMIC);

	if (!p)
		return nullptr;
	// Masking the flags gives the address of the metrics array; reading it as a block relies on
	// metrics being the block's first member.
	const struct dst_metric_block *old_p = (const struct dst_metric_block *)(old & ~DST_METRICS_FLAGS);
	refcount_set(&p->refcnt, 1);
	memcpy(p->metrics, old_p->metrics, sizeof(p->metrics));

	// The new block goes in without flags, which makes it writable. The swap succeeds only if the
	// word is still the one the caller read.
	unsigned long prev = cmpxchg(&dst->metrics, old, (unsigned long)p);
	if (prev != old) {
		// Another writer installed its block first: use that one.
		kfree(p);
		// A read-only word, such as the defaults put back by __dst_destroy_metrics_generic, offers
		// nothing to write to.
		if (prev & DST_METRICS_READ_ONLY)
			return nullptr;
		return (u32 *)(prev & ~DST_METRICS_FLAGS);
	}
	// The entry now has its own copy, so its share of the old block is dropped; the last sharer
	// frees it.
	if (old & DST_METRICS_REFCOUNTED) {
		struct dst_metric_block *shared = (struct dst_metric_block *)(old & ~DST_METRICS_FLAGS);
		if (refcount_dec_and_test(&shared->refcnt))
			kfree(shared);
	}
	return p->metrics;
}
EXPORT_SYMBOL(dst_cow_metrics_generic);

void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	unsigned long def = (unsigned long)dst_default_metrics.metrics | DST_METRICS_READ_ONLY;

	// Only the caller whose swap succeeds frees the block, so racing calls cannot free it twice.
	if (cmpxchg(&dst->metrics, old, def) == old)
		kfree((void *)(old & ~DST_METRICS_FLAGS));
}
EXPORT_SYMBOL(__dst_destroy_metrics_generic);

// A null answer means that the entry is no longer valid: dst_cache_slot_get then drops it and
// reports a miss.
struct dst_entry *dst_void_check(struct dst_entry *dst, u32 cookie)
{
	(void)dst;
	(void)cookie;
	return nullptr;
}
EXPORT_SYMBOL_GPL(dst_void_check);

u32 *dst_void_cow_metrics(struct dst_entry *dst, unsigned long old)
{
	(void)dst;
	(void)old;
	return nullptr;
}
EXPORT_SYMBOL_GPL(dst_void_cow_metrics);

struct neighbour *dst_void_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	(void)dst;
	(void)skb;
	(void)daddr;
	return nullptr;
}
EXPORT_SYMBOL_GPL(dst_void_neigh_lookup);

u32 dst_blackhole_mtu(const struct dst_entry *dst)
{
	u32 mtu = dst_metric_raw(dst, RTAX_MTU);

	return mtu ? mtu : dst->dev->mtu;
}
EXPORT_SYMBOL_GPL(dst_blackhole_mtu);

void dst_blackhole_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu,
			       bool confirm_neigh)
{
	(void)dst;
	(void)sk;
	(void)skb;
	(void)mtu;
	(void)confirm_neigh;
}
EXPORT_SYMBOL_GPL(dst_blackhole_update_pmtu);

void dst_blackhole_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
	(void)dst;
	(void)sk;
	(void)skb;
}
EXPORT_SYMBOL_GPL(dst_blackhole_redirect);

struct dst_ops dst_blackhole_ops = {
	.family = 0,
	.gc_thresh = 0,
	.gc = nullptr,
	.check = dst_void_check,
	.default_advmss = nullptr,
	.mtu = dst_blackhole_mtu,
	.cow_metrics = dst_void_cow_metrics,
	.destroy = nullptr,
	.ifdown = nullptr,
	.negative_advice = nullptr,
	.link_failure = nullptr,
	.update_pmtu = dst_blackhole_update_pmtu,
	.redirect = dst_blackhole_redirect,
	.local_out = nullptr,
	.neigh_lookup = dst_void_neigh_lookup,
	.confirm_neigh = nullptr,
	.kmem_cachep = nullptr,
	.entries = 0,
};

static void metadata_dst_init(struct metadata_dst *md, u8 optslen, enum metadata_type type)
{
	dst_init(&md->dst, &dst_blackhole_ops, nullptr, 1, DST_OBSOLETE_NONE, DST_METADATA | DST_NOCOUNT);
	// Clears from just behind the dst_entry to the end of the option space, keeping what dst_init
	// wrote. The type must be set afterwards, or this would wipe it.
	memset(&md->dst + 1, 0, sizeof(*md) + optslen - sizeof(md->dst));
	md->type = type;
}

struct metadata_dst *metadata_dst_alloc(u8 optslen, enum metadata_type type, gfp_t flags)
{
	struct metadata_dst *md = (struct metadata_dst *)kmalloc(sizeof(*md) + optslen, flags);

	if (!md)
		return nullptr;
	metadata_dst_init(md, optslen, type);
	return md;
}
EXPORT_SYMBOL_GPL(metadata_dst_alloc);

// The reference count is not looked at, so the caller must be the last holder.
void metadata_dst_free(struct metadata_dst *md)
{
	metadata_dst_release_data(md);
	kfree(md);
}
EXPORT_SYMBOL_GPL(metadata_dst_free);

// A single-processor build: the per-processor area holds one copy.
struct metadata_dst *metadata_dst_alloc_percpu(u8 optslen, enum metadata_type type, gfp_t flags)
{
	struct metadata_dst *md = (struct metadata_dst *)__alloc_percpu_gfp(sizeof(*md) + optslen, 8, flags);
	int cpu;

	if (!md)
		return nullptr;
	for_each_possible_cpu(cpu)
		metadata_dst_init(per_cpu_ptr(md, cpu), optslen, type);
	return md;
}
EXPORT_SYMBOL_GPL(metadata_dst_alloc_percpu);

void metadata_dst_free_percpu(struct metadata_dst *md)
{
	int cpu;

	// Each copy may hold routes of its own, so all are released before the area is freed in one
	// piece.
	for_each_possible_cpu(cpu)
		metadata_dst_release_data(per_cpu_ptr(md, cpu));
	free_percpu(md);
}
EXPORT_SYMBOL_GPL(metadata_dst_free_percpu);
