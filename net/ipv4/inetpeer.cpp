// Peer records: one per remote address, in a red-black tree per base.
//
// A lookup first walks the tree without a lock, under RCU and the base's
// sequence count; a miss (or a writer meanwhile) walks again under the
// lock, creating the record when it is still missing. The locked walk also
// collects the records it passes: those idle long enough and referenced
// only by the tree are reclaimed on the spot, so the tree is kept small
// without a timer. The idle time allowed shrinks as the tree fills, down
// to none at inet_peer_threshold records.
#include <net/inetpeer.h>
#include <zelvo/bottom_half.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/gfp.h>
#include <zelvo/minmax.h>
#include <zelvo/module.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>

// At most this many records passed by one insertion are looked at.
#define PEER_MAX_GC 32

// The burst of ICMP errors allowed to one host, in timeouts.
#define XRLIM_BURST_FACTOR 6

int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;

static struct kmem_cache *peer_cachep;

// One record per 1 % of memory counted in 128-byte records, within bounds.
int inet_peer_threshold_for_ram(u64 bytes)
{
	u64 entries = bytes / (100 << 7);

	return (int)clamp_t(u64, entries, 4096, 65536 + 128);
}

void inet_peer_setup(void)
{
	inet_peer_threshold = inet_peer_threshold_for_ram((u64)totalram_pages() << PAGE_SHIFT);
	peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(struct inet_peer), 0,
					SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

void inet_peer_base_init(struct inet_peer_base *base)
{
	base->rb_root = RB_ROOT;
	seqlock_init(&base->lock);
	base->total = 0;
}
EXPORT_SYMBOL(inet_peer_base_init);

// Word by word as unsigned values: -1, 0 or 1.
static int inetpeer_addr_cmp(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
	unsigned int words = a->family == AF_INET ? 2 : 4;

	for (unsigned int i = 0; i < words; i++) {
		if (a->key[i] == b->key[i])
			continue;
		return a->key[i] < b->key[i] ? -1 : 1;
	}
	return 0;
}

// One walk from the root. Lock-free (gc_stack null), it gives up as soon
// as a writer moved the tree; locked, it notes the records it passes. A
// miss leaves where the key would be linked in *parent_p and *pp_p.
static struct inet_peer *lookup(const struct inetpeer_addr *daddr, struct inet_peer_base *base, unsigned int seq,
				struct inet_peer *gc_stack[], unsigned int *gc_cnt, struct rb_node **parent_p,
				struct rb_node ***pp_p)
{
	struct rb_node **pp = &base->rb_root.node;
	struct rb_node *parent = nullptr;

	for (;;) {
		struct rb_node *next = rcu_dereference_raw(*pp);
		if (!next)
			break;
		parent = next;
		struct inet_peer *p = rb_entry(parent, struct inet_peer, rb_node);
		int cmp = inetpeer_addr_cmp(daddr, &p->daddr);
		if (cmp == 0) {
			u32 now = (u32)jiffies;
			// Written only when it changes, so readers keep the line shared.
			if (READ_ONCE(p->dtime) != now)
				WRITE_ONCE(p->dtime, now);
			return p;
		}
		if (gc_stack) {
			if (*gc_cnt < PEER_MAX_GC)
				gc_stack[(*gc_cnt)++] = p;
		} else if (unlikely(read_seqretry(&base->lock, seq))) {
			break;
		}
		pp = cmp < 0 ? &next->left : &next->right;
	}
	*parent_p = parent;
	*pp_p = pp;
	return nullptr;
}

static void inetpeer_free_rcu(struct callback_head *head)
{
	kmem_cache_free(peer_cachep, container_of(head, struct inet_peer, rcu));
}

// Reclaims the candidates idle for at least the allowed time that nobody
// but the tree holds. The caller holds the base's lock.
static void inet_peer_gc(struct inet_peer_base *base, struct inet_peer *gc_stack[], unsigned int gc_cnt)
{
	int threshold = READ_ONCE(inet_peer_threshold);
	int maxttl = READ_ONCE(inet_peer_maxttl);
	int minttl = READ_ONCE(inet_peer_minttl);
	u32 ttl;

	if (base->total >= threshold)
		ttl = 0;
	else
		ttl = (u32)(maxttl - (maxttl - minttl) / HZ * base->total / threshold * HZ);

	// Decide every candidate before unlinking any: erasing rebalances the tree.
	for (unsigned int i = 0; i < gc_cnt; i++) {
		struct inet_peer *p = gc_stack[i];
		u32 delta = (u32)jiffies - READ_ONCE(p->dtime);

		if (delta < ttl || !refcount_dec_if_one(&p->refcnt))
			gc_stack[i] = nullptr;
	}
	for (unsigned int i = 0; i < gc_cnt; i++) {
		struct inet_peer *p = gc_stack[i];

		if (p) {
			rb_erase(&p->rb_node, &base->rb_root);
			base->total--;
			call_rcu(&p->rcu, inetpeer_free_rcu);
		}
	}
}

struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr)
{
	struct inet_peer *p, *gc_stack[PEER_MAX_GC];
	struct rb_node **pp, *parent;
	unsigned int gc_cnt = 0, seq;

	rcu_read_lock();
	seq = read_seqbegin(&base->lock);
	p = lookup(daddr, base, seq, nullptr, &gc_cnt, &parent, &pp);
	rcu_read_unlock();
	if (p)
		return p;

	// A writer may have hidden the record from the lock-free walk: look again under the lock.
	write_seqlock_bh(&base->lock);
	gc_cnt = 0;
	p = lookup(daddr, base, seq, gc_stack, &gc_cnt, &parent, &pp);
	if (!p) {
		p = (struct inet_peer *)kmem_cache_alloc(peer_cachep, GFP_ATOMIC);
		if (p) {
			p->daddr = *daddr;
			p->dtime = (u32)jiffies;
			refcount_set(&p->refcnt, 1);
			atomic_set(&p->rid, 0);
			p->metrics[0] = INETPEER_METRICS_NEW;
			p->rate_tokens = 0;
			p->n_redirects = 0;
			// A minute back: the first token count starts full.
			p->rate_last = jiffies - 60 * HZ;
			rb_link_node_rcu(&p->rb_node, parent, pp);
			rb_insert_color(&p->rb_node, &base->rb_root);
			base->total++;
		}
	}
	if (gc_cnt)
		inet_peer_gc(base, gc_stack, gc_cnt);
	write_sequnlock_bh(&base->lock);
	return p;
}
EXPORT_SYMBOL(inet_getpeer);

void inet_putpeer(struct inet_peer *p)
{
	if (refcount_dec_and_test(&p->refcnt))
		call_rcu(&p->rcu, inetpeer_free_rcu);
}

void inetpeer_invalidate_tree(struct inet_peer_base *base)
{
	struct rb_node *node = rb_first(&base->rb_root);

	while (node) {
		struct inet_peer *peer = rb_entry(node, struct inet_peer, rb_node);

		node = rb_next(node);
		rb_erase(&peer->rb_node, &base->rb_root);
		inet_putpeer(peer);
		cond_resched();
	}
	base->total = 0;
}
EXPORT_SYMBOL(inetpeer_invalidate_tree);

bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout)
{
	if (!peer)
		return true;

	// Plain stores: a lost update only changes one rate decision.
	unsigned long now = jiffies;
	unsigned long token = peer->rate_tokens + (now - peer->rate_last);
	bool allow = false;

	peer->rate_last = now;
	token = min(token, (unsigned long)(XRLIM_BURST_FACTOR * timeout));
	if (token >= (unsigned long)timeout) {
		token -= timeout;
		allow = true;
	}
	peer->rate_tokens = token;
	return allow;
}
EXPORT_SYMBOL(inet_peer_xrlim_allow);
