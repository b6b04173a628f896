// The object engine behind every cache. Objects are carved from slabs, runs
// of 2^order pages whose head descriptor is the slab record. Each CPU owns
// one slab at a time and allocates from a private freelist without a lock;
// other slabs with free objects wait on the node's partial list, full slabs
// on no list. A free goes onto the CPU's list when it belongs to the CPU's
// slab, otherwise onto its own slab's list. The fast paths commit freelist
// and transaction number together, and only if neither changed since they
// were read, so an interrupt that allocated or freed in between makes them
// retry instead of corrupting the list.
//
// This file also lays out the slots, chooses the slab sizes, brings the
// allocator up at start-up and provides the attribute files of the caches.
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/fault_inject.h>
#include <zelvo/byteorder.h>
#include <zelvo/percpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/workqueue.h>
#include <zelvo/memcontrol.h>
#include <zelvo/list_lru.h>
#include <zelvo/vmstat.h>
#include <zelvo/sprintf.h>
#include <zelvo/kstrtox.h>
#include <zelvo/cmdline.h>
#include <zelvo/uaccess.h>

#include "slab.h"
#include "internal.h"
#include <zelvo/init.h>

// GFP bits a slab-page request keeps from its caller.
#define SLAB_GFP_KEPT \
	(__GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM | __GFP_NOWARN | \
	 __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC | \
	 __GFP_HARDWALL | __GFP_THISNODE)
// Bits a slab must never be built with; kmalloc_sanitize_gfp removes them.
#define GFP_SLAB_BUG_MASK (__GFP_HIGHMEM | GFP_DMA32 | ~__GFP_BITS_MASK)

// The most objects the counters word can count.
#define MAX_OBJS_PER_PAGE 32767
// Free counts a shrink sorts the partial list by.
#define SHRINK_PROMOTE_MAX 32

unsigned int slub_min_order;
unsigned int slub_max_order = 3;
unsigned int slub_min_objects;
unsigned long slab_node_set;

static struct workqueue_struct *slub_flushwq;
static DEFINE_MUTEX(slab_flush_mutex);

/* ---- Free pointers, the slab pair and the node lists ---------------------- */

static slab_freelist_access void set_freepointer(const struct kmem_cache *s, void *object, void *fp)
{
	unsigned long ptr_addr = (unsigned long)object + s->offset;
	// An object chained to itself: the same object was freed twice.
	BUG_ON(object == fp);
	*(void **)ptr_addr = freeptr_encode(s, fp, ptr_addr);
}

static slab_freelist_access void clear_freepointer_slot(const struct kmem_cache *s, void *object)
{
	*(void **)((char *)object + s->offset) = nullptr;
}

static inline void prefetch_freepointer(const struct kmem_cache *s, void *object)
{
	if (object)
		__builtin_prefetch((char *)object + s->offset, 1);
}

static unsigned int obj_to_index(const struct kmem_cache *s, struct slab *slab, const void *obj)
{
	return reciprocal_divide((u32)((const char *)obj - (const char *)slab_address(slab)), s->reciprocal_size);
}

static unsigned int obj_full_size(const struct kmem_cache *s) { return s->size + sizeof(struct obj_cgroup *); }

// The slab's freelist and counters change together, and only when neither
// changed since the caller read them.
static bool slab_update_freelist(struct slab *slab, void *freelist_old, unsigned long counters_old,
				 void *freelist_new, unsigned long counters_new)
{
	unsigned long flags;
	bool done = false;

	local_irq_save(flags);
	if (slab->freelist == freelist_old && slab->counters == counters_old) {
		slab->freelist = freelist_new;
		slab->counters = counters_new;
		done = true;
	}
	local_irq_restore(flags);
	return done;
}

// Commits a new CPU freelist if neither the freelist nor the transaction
// number moved since they were read (an interrupt may have used them).
static __always_inline bool cpu_freelist_commit(struct slab_cpu_cache *c, void *old, unsigned long tid,
						void *new_head)
{
	unsigned long flags;
	bool done = false;

	local_irq_save(flags);
	if (likely(c->freelist == old && c->tid == tid)) {
		c->freelist = new_head;
		c->tid = tid + 1;
		done = true;
	}
	local_irq_restore(flags);
	return done;
}

// Takes the CPU's slab and freelist away, with interrupts masked.
static struct slab *cpu_slab_take(struct slab_cpu_cache *c, void **freelist)
{
	struct slab *slab = c->slab;
	*freelist = c->freelist;
	c->slab = nullptr;
	c->freelist = nullptr;
	c->tid++;
	return slab;
}

static void add_partial(struct kmem_cache_node *n, struct slab *slab, bool tail)
{
	n->nr_partial++;
	if (tail)
		list_add_tail(&slab->slab_list, &n->partial);
	else
		list_add(&slab->slab_list, &n->partial);
}

static void remove_partial(struct kmem_cache_node *n, struct slab *slab)
{
	list_del(&slab->slab_list);
	n->nr_partial--;
}

static struct kmem_cache_node *get_node(struct kmem_cache *s, int node) { return s->node[node < 0 ? 0 : node]; }

static enum node_stat_item cache_vmstat_idx(const struct kmem_cache *s)
{
	return (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B;
}

// A slab from the emergency reserves serves only callers that may use them.
static bool pfmemalloc_match(struct slab *slab, gfp_t gfp)
{
	if (unlikely(slab_test_pfmemalloc(slab)))
		return gfp_may_use_reserves(gfp);
	return true;
}

static inline struct obj_cgroup **slab_objcgs(struct slab *slab)
{
	unsigned long data = READ_ONCE(slab->memcg_data);
	return data > MEMCG_DATA_FLAGS_MASK ? (struct obj_cgroup **)(data & ~MEMCG_DATA_FLAGS_MASK) : nullptr;
}

/* ---- Building and discarding slabs ---------------------------------------- */

static void *setup_object(struct kmem_cache *s, void *object)
{
	if (s->ctor)
		s->ctor(object);
	return object;
}

static void *next_random_object(struct kmem_cache *s, unsigned int *pos, char *start, unsigned long limit,
				unsigned int count)
{
	unsigned int idx;

	// Entries past a fallback-geometry slab's objects are skipped.
	do {
		idx = s->random_seq[*pos];
		if (++*pos >= count)
			*pos = 0;
	} while (idx >= limit);
	return start + idx;
}

// Chains the objects of a fresh slab, constructing each as it is taken;
// returns the head of the chain.
static void *slab_chain_objects(struct kmem_cache *s, struct slab *slab)
{
	char *start = (char *)slab_address(slab);
	unsigned int objects = slab_objects(slab);
	void *head, *cur, *next;

	if (objects >= 2 && s->random_seq) {
		unsigned int count = oo_objects(s->oo);
		unsigned long limit = (unsigned long)objects * s->size;
		unsigned int pos = get_random_u32_below(count);

		head = cur = setup_object(s, next_random_object(s, &pos, start, limit, count));
		for (unsigned int i = 1; i < objects; i++) {
			next = setup_object(s, next_random_object(s, &pos, start, limit, count));
			set_freepointer(s, cur, next);
			cur = next;
		}
		set_freepointer(s, cur, nullptr);
		return head;
	}
	head = cur = setup_object(s, start);
	for (unsigned int i = 1; i < objects; i++) {
		next = setup_object(s, start + i * s->size);
		set_freepointer(s, cur, next);
		cur = next;
	}
	set_freepointer(s, cur, nullptr);
	return head;
}

static struct page *slab_pages_take(gfp_t gfp, unsigned int oo)
{
	unsigned int order = oo_order(oo);
	if (!order)
		gfp &= ~__GFP_COMP;
	return page_alloc_take(gfp, order);
}

static struct slab *slab_new(struct kmem_cache *s, gfp_t flags, int node)
{
	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_sanitize_gfp(flags);
	// A constructed object cannot also be a zeroed one.
	WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
	flags = (flags & SLAB_GFP_KEPT & gfp_allowed_bits) | s->allocflags;
	kmalloc_node_check(flags, node);

	// The preferred order is only worth a quick try: no retries, no
	// reserves, no reclaim; the fallback order then asks in earnest.
	unsigned int oo = s->oo;
	gfp_t alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if ((alloc_gfp & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min))
		alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;
	struct page *page = slab_pages_take(alloc_gfp, oo);
	if (unlikely(!page)) {
		oo = s->min;
		page = slab_pages_take(flags, oo);
		if (!page) {
			warn_alloc(flags, nullptr, "page allocation failure: order:%u", oo_order(oo));
			return nullptr;
		}
	}

	struct slab *slab = (struct slab *)page;
	// The reserve mark shares its word with the owning cache: read it first.
	bool pfmemalloc = page_is_pfmemalloc(page);
	page_flag_set(page, PG_slab);
	if (pfmemalloc)
		page_flag_set(page, PG_active);
	slab->counters = counters_make(0, oo_objects(oo), false);
	if (memcg_kmem_online() && (s->flags & SLAB_ACCOUNT))
		(void)slab_alloc_objcg_vector(slab, s, flags, true);
	mod_node_page_state(page_pgdat(page), cache_vmstat_idx(s), (long)(PAGE_SIZE << oo_order(oo)));
	slab->slab_cache = s;
	slab->freelist = slab_chain_objects(s, slab);
	slab_asan_new_slab(s, slab_address(slab), PAGE_SIZE << oo_order(oo));
	return slab;
}

static void slab_pages_free(struct kmem_cache *s, struct slab *slab)
{
	struct page *page = slab_page(slab);
	unsigned int order = slab_order(slab);

	slab_asan_discard_slab(slab_address(slab), PAGE_SIZE << order);
	page->lru_second_word = 0;
	page->mapping = nullptr;
	page_flag_clear(page, PG_active);
	page_flag_clear(page, PG_slab);
	slab->freelist = nullptr;
	slab->counters = 0;
	slab->slab_cache = nullptr;
	if (memcg_kmem_online())
		slab_free_objcg_vector(slab);
	mod_node_page_state(page_pgdat(page), cache_vmstat_idx(s), -(long)(PAGE_SIZE << order));
	__free_pages(page, order);
}

static void slab_rcu_free(struct callback_head *h)
{
	struct slab *slab = container_of(h, struct slab, rcu_head);
	slab_pages_free(slab->slab_cache, slab);
}

// Readers of a destroy-by-RCU cache may still look at its objects: the
// pages go back only after a grace period.
static void slab_discard(struct kmem_cache *s, struct slab *slab)
{
	if (s->flags & SLAB_TYPESAFE_BY_RCU)
		call_rcu(&slab->rcu_head, slab_rcu_free);
	else
		slab_pages_free(s, slab);
}

/* ---- CPU slabs -------------------------------------------------------------- */

// Gives a CPU slab back to its node with the CPU's freelist of it: to the
// partial list, to no list when full, or to the page allocator when empty
// and the node already keeps enough partial slabs.
static void slab_deactivate(struct kmem_cache *s, struct slab *slab, void *freelist)
{
	enum { TO_NO_LIST, TO_PARTIAL, TO_FREE } mode;
	struct kmem_cache_node *n = get_node(s, 0);
	unsigned int free_delta = 0;
	void *tail = nullptr;
	void *old_freelist, *new_freelist;
	unsigned long old_counters, new_counters, flags = 0;
	bool to_tail = READ_ONCE(slab->freelist) != nullptr;

	for (void *p = freelist; p; p = get_freepointer(s, p)) {
		tail = p;
		free_delta++;
	}
redo:
	old_freelist = READ_ONCE(slab->freelist);
	old_counters = READ_ONCE(slab->counters);
	new_counters = old_counters & ~1UL;
	if (freelist) {
		new_counters -= (unsigned long)free_delta << 16;
		set_freepointer(s, tail, old_freelist);
		new_freelist = freelist;
	} else {
		new_freelist = old_freelist;
	}

	if (!counters_inuse(new_counters) && n->nr_partial >= s->min_partial) {
		mode = TO_FREE;
	} else if (new_freelist) {
		mode = TO_PARTIAL;
		local_irq_save(flags);
	} else {
		mode = TO_NO_LIST;
	}
	if (!slab_update_freelist(slab, old_freelist, old_counters, new_freelist, new_counters)) {
		if (mode == TO_PARTIAL)
			local_irq_restore(flags);
		goto redo;
	}
	if (mode == TO_PARTIAL) {
		add_partial(n, slab, to_tail);
		local_irq_restore(flags);
	} else if (mode == TO_FREE) {
		slab_discard(s, slab);
	}
}

// Detaches a CPU's slab (flush work, a dead CPU, start-up).
static void slab_flush_cpu(struct kmem_cache *s, unsigned int cpu)
{
	struct slab_cpu_cache *c = per_cpu_ptr(s->cpu_slab, cpu);
	unsigned long flags;
	void *freelist;

	local_irq_save(flags);
	struct slab *slab = cpu_slab_take(c, &freelist);
	local_irq_restore(flags);
	if (slab)
		slab_deactivate(s, slab, freelist);
}

struct slab_flush_request {
	struct work_struct work;
	struct kmem_cache *s;
	bool skip;
};
static struct slab_flush_request slab_flush_requests[NR_CPUS];

static void slab_flush_work(struct work_struct *w)
{
	struct slab_flush_request *sfw = container_of(w, struct slab_flush_request, work);
	slab_flush_cpu(sfw->s, smp_processor_id());
}

void slab_flush_all(struct kmem_cache *s)
{
	unsigned int cpu;

	mutex_lock(&slab_flush_mutex);
	for_each_online_cpu(cpu) {
		struct slab_flush_request *sfw = &slab_flush_requests[cpu];
		sfw->skip = true;
		if (!per_cpu_ptr(s->cpu_slab, cpu)->slab)
			continue;
		if (!slub_flushwq) {
			// Early in start-up, before the flush workqueue exists.
			slab_flush_cpu(s, cpu);
			continue;
		}
		INIT_WORK(&sfw->work, slab_flush_work);
		sfw->s = s;
		sfw->skip = false;
		queue_work_on((int)cpu, slub_flushwq, &sfw->work);
	}
	for_each_online_cpu(cpu) {
		if (!slab_flush_requests[cpu].skip)
			flush_work(&slab_flush_requests[cpu].work);
	}
	mutex_unlock(&slab_flush_mutex);
}

int slab_cpu_dead(unsigned int cpu)
{
	struct kmem_cache *s;

	mutex_lock(&slab_caches_lock);
	list_for_each_entry(s, &slab_cache_list, list)
		slab_flush_cpu(s, cpu);
	mutex_unlock(&slab_caches_lock);
	return 0;
}

/* ---- Allocation ------------------------------------------------------------ */

// Takes a CPU slab's own freelist (its remote frees) with interrupts
// masked; the slab stays frozen only if there was one.
static void *slab_take_own_freelist(struct slab *slab)
{
	void *freelist;
	unsigned long counters, new_counters;

	do {
		freelist = slab->freelist;
		counters = slab->counters;
		new_counters = counters_make(counters_objects(counters), counters_objects(counters), freelist != nullptr);
	} while (!slab_update_freelist(slab, freelist, counters, nullptr, new_counters));
	return freelist;
}

// One slab from the node's partial list, frozen, its freelist taken.
static struct slab *slab_take_partial(struct kmem_cache *s, int node, gfp_t gfp, void **freelistp)
{
	struct kmem_cache_node *n = get_node(s, node);
	struct slab *slab, *taken = nullptr;
	unsigned long flags;

	if (!n || !READ_ONCE(n->nr_partial))
		return nullptr;
	local_irq_save(flags);
	list_for_each_entry(slab, &n->partial, slab_list) {
		if (!pfmemalloc_match(slab, gfp))
			continue;
		void *freelist = slab->freelist;
		unsigned long counters = slab->counters;
		unsigned long objects = counters_objects(counters);
		if (!slab_update_freelist(slab, freelist, counters, nullptr, counters_make(objects, objects, true)))
			break;
		remove_partial(n, slab);
		if (WARN_ON(!freelist))
			break;
		*freelistp = freelist;
		taken = slab;
		break;
	}
	local_irq_restore(flags);
	return taken;
}

static void *slab_alloc_slow(struct kmem_cache *s, gfp_t gfp, int node, struct slab_cpu_cache *c)
{
	struct slab *slab;
	void *freelist;
	unsigned long flags;

reread_slab:
	slab = READ_ONCE(c->slab);
	if (!slab)
		goto new_slab;
	if (unlikely(!pfmemalloc_match(slab, gfp))) {
		local_irq_save(flags);
		if (slab != c->slab) {
			local_irq_restore(flags);
			goto reread_slab;
		}
		cpu_slab_take(c, &freelist);
		local_irq_restore(flags);
		slab_deactivate(s, slab, freelist);
		goto new_slab;
	}
	local_irq_save(flags);
	if (unlikely(slab != c->slab)) {
		local_irq_restore(flags);
		goto reread_slab;
	}
	freelist = c->freelist;
	if (freelist)
		goto load_freelist;
	freelist = slab_take_own_freelist(slab);
	if (!freelist) {
		// Full: left behind on no list.
		c->slab = nullptr;
		c->tid++;
		local_irq_restore(flags);
		goto new_slab;
	}
load_freelist:
	c->freelist = get_freepointer(s, freelist);
	c->tid++;
	local_irq_restore(flags);
	return freelist;

new_slab:
	if (node != NUMA_NO_NODE && (node < 0 || node >= BITS_PER_LONG || !(slab_node_set & (1UL << node))))
		node = NUMA_NO_NODE;
	slab = slab_take_partial(s, node, gfp, &freelist);
	if (slab)
		goto retry_load_slab;
	slab = slab_new(s, gfp, node);
	if (unlikely(!slab))
		return nullptr;
	freelist = slab->freelist;
	slab->freelist = nullptr;
	slab->counters = counters_make(slab_objects(slab), slab_objects(slab), true);
	if (unlikely(!pfmemalloc_match(slab, gfp))) {
		// Reserve pages for a caller not entitled to them: one object only.
		slab_deactivate(s, slab, get_freepointer(s, freelist));
		return freelist;
	}
retry_load_slab:
	local_irq_save(flags);
	if (unlikely(c->slab)) {
		// An interrupt installed a slab meanwhile.
		void *flush_freelist;
		struct slab *flush_slab = cpu_slab_take(c, &flush_freelist);
		local_irq_restore(flags);
		slab_deactivate(s, flush_slab, flush_freelist);
		goto retry_load_slab;
	}
	c->slab = slab;
	goto load_freelist;
}

static __always_inline void *slab_alloc_fast(struct kmem_cache *s, gfp_t gfp, int node)
{
	struct slab_cpu_cache *c;
	unsigned long tid;
	void *object, *next;

redo:
	c = raw_cpu_ptr(s->cpu_slab);
	tid = READ_ONCE(c->tid);
	barrier();
	object = READ_ONCE(c->freelist);
	if (unlikely(!object || !READ_ONCE(c->slab)))
		return slab_alloc_slow(s, gfp, node, c);
	next = get_freepointer(s, object);
	if (unlikely(!cpu_freelist_commit(c, object, tid, next)))
		goto redo;
	prefetch_freepointer(s, next);
	return object;
}

static inline bool slab_want_init_on_alloc(gfp_t gfp, const struct kmem_cache *s)
{
	if (static_key_enabled(&init_on_alloc)) {
		if (s->ctor)
			return false;
		if (s->flags & SLAB_TYPESAFE_BY_RCU)
			return gfp & __GFP_ZERO;
		return true;
	}
	return gfp & __GFP_ZERO;
}

static inline bool slab_want_init_on_free(const struct kmem_cache *s)
{
	return static_key_enabled(&init_on_free) && !s->ctor && !(s->flags & SLAB_TYPESAFE_BY_RCU);
}

// The charge of a memory-cgroup accounted allocation, taken before the
// objects; false when it failed (the allocation then fails).
static __always_inline bool slab_charge_begin(struct kmem_cache *s, void *lru, struct obj_cgroup **objcgp,
					      size_t objects, gfp_t gfp)
{
	*objcgp = nullptr;
	if (!memcg_kmem_online())
		return true;
	if (!(gfp & __GFP_ACCOUNT) && !(s->flags & SLAB_ACCOUNT))
		return true;
	struct obj_cgroup *objcg = obj_cgroup_of_current();
	if (!objcg)
		return true;
	if (lru && list_lru_add_memcg_lists(objcg->memcg, (struct list_lru *)lru, gfp)) {
		obj_cgroup_put(objcg);
		return false;
	}
	if (objcg_charge_bytes(objcg, gfp, objects * obj_full_size(s))) {
		obj_cgroup_put(objcg);
		return false;
	}
	*objcgp = objcg;
	return true;
}

static void slab_charge_commit(struct kmem_cache *s, struct obj_cgroup *objcg, gfp_t gfp, size_t count, void **p)
{
	if (!objcg)
		return;
	for (size_t i = 0; i < count; i++) {
		if (!p[i]) {
			objcg_uncharge_bytes(objcg, obj_full_size(s));
			continue;
		}
		struct slab *slab = virt_to_slab(p[i]);
		if (!slab_objcgs(slab) && slab_alloc_objcg_vector(slab, s, gfp, false)) {
			objcg_uncharge_bytes(objcg, obj_full_size(s));
			continue;
		}
		obj_cgroup_get(objcg);
		slab_objcgs(slab)[obj_to_index(s, slab, p[i])] = objcg;
		objcg_mod_slab_state(objcg, page_pgdat(slab_page(slab)), cache_vmstat_idx(s), (int)obj_full_size(s));
	}
	obj_cgroup_put(objcg);
}

static __always_inline void slab_uncharge(struct kmem_cache *s, struct slab *slab, void *object)
{
	if (!memcg_kmem_online())
		return;
	struct obj_cgroup **objcgs = slab_objcgs(slab);
	if (!objcgs)
		return;
	unsigned int off = obj_to_index(s, slab, object);
	struct obj_cgroup *objcg = objcgs[off];
	if (!objcg)
		return;
	objcgs[off] = nullptr;
	objcg_uncharge_bytes(objcg, obj_full_size(s));
	objcg_mod_slab_state(objcg, page_pgdat(slab_page(slab)), cache_vmstat_idx(s), -(int)obj_full_size(s));
	obj_cgroup_put(objcg);
}

// What every object handed out goes through: the free-pointer slot and
// zeroing policies.
static __always_inline void slab_alloc_prepare(struct kmem_cache *s, void *object, bool init, bool clear_fp,
					       size_t orig_size)
{
	slab_asan_object_usable(s, object, s->object_size);
	if (clear_fp)
		clear_freepointer_slot(s, object);
	if (init)
		memset(object, 0, s->object_size);
	if (orig_size != s->object_size)
		slab_asan_object_usable(s, object, orig_size);
}

// The policies for each object, then the charges.
static __always_inline void slab_alloc_finish(struct kmem_cache *s, struct obj_cgroup *objcg, gfp_t gfp,
					      size_t count, void **p, size_t orig_size)
{
	bool init = slab_want_init_on_alloc(gfp, s);
	bool clear_fp = slab_want_init_on_free(s);

	for (size_t i = 0; i < count; i++)
		if (p[i])
			slab_alloc_prepare(s, p[i], init, clear_fp, orig_size);
	// Most allocations are not charged: no call for them.
	if (objcg)
		slab_charge_commit(s, objcg, gfp, count, p);
}

static __always_inline void *slab_alloc_node(struct kmem_cache *s, void *lru, gfp_t gfp, int node,
					     size_t orig_size)
{
	struct obj_cgroup *objcg;
	void *object;

	gfp &= gfp_allowed_bits;
	if (alloc_fault_inject_check(gfp, 0))
		return nullptr;
	if (!slab_charge_begin(s, lru, &objcg, 1, gfp))
		return nullptr;
	object = slab_alloc_fast(s, gfp, node);
	// One object: its policies here, and the array form of the charge
	// only for a charged allocation.
	if (likely(object))
		slab_alloc_prepare(s, object, slab_want_init_on_alloc(gfp, s), slab_want_init_on_free(s), orig_size);
	if (unlikely(objcg)) {
		void *p = object;
		slab_charge_commit(s, objcg, gfp, 1, &p);
	}
	return object;
}

void *slab_sized_alloc(struct kmem_cache *s, gfp_t flags, int node, size_t orig_size, unsigned long caller)
{
	(void)caller;
	return slab_alloc_node(s, nullptr, flags, node, orig_size);
}

// The size-class entries for a cache their callers chose when they were built.
void *kmalloc_trace(struct kmem_cache *s, gfp_t flags, size_t size)
{
	return slab_alloc_node(s, nullptr, flags, NUMA_NO_NODE, size);
}

void *kmalloc_node_trace(struct kmem_cache *s, gfp_t flags, int node, size_t size)
{
	return slab_alloc_node(s, nullptr, flags, node, size);
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	return slab_alloc_node(s, nullptr, flags, NUMA_NO_NODE, s->object_size);
}

void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t flags, int node)
{
	return slab_alloc_node(s, nullptr, flags, node, s->object_size);
}

void *kmem_cache_alloc_lru(struct kmem_cache *s, void *lru, gfp_t flags)
{
	return slab_alloc_node(s, lru, flags, NUMA_NO_NODE, s->object_size);
}

int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t count, void **p)
{
	struct obj_cgroup *objcg;
	struct slab_cpu_cache *c;
	unsigned long irqflags;
	size_t i;

	if (!count)
		return 0;
	flags &= gfp_allowed_bits;
	if (!slab_charge_begin(s, nullptr, &objcg, count, flags))
		return 0;

	c = raw_cpu_ptr(s->cpu_slab);
	local_irq_save(irqflags);
	for (i = 0; i < count; i++) {
		void *object = c->freelist;
		// Each object of a bulk request counts as one allocation for
		// failure injection.
		if (alloc_fault_inject_check(flags, 0))
			goto error;
		if (unlikely(!object)) {
			c->tid++;
			local_irq_restore(irqflags);
			p[i] = slab_alloc_slow(s, flags, NUMA_NO_NODE, c);
			if (unlikely(!p[i]))
				goto error_unmasked;
			c = raw_cpu_ptr(s->cpu_slab);
			local_irq_save(irqflags);
		} else {
			c->freelist = get_freepointer(s, object);
			p[i] = object;
		}
	}
	c->tid++;
	local_irq_restore(irqflags);
	slab_alloc_finish(s, objcg, flags, count, p, s->object_size);
	return (int)count;

error:
	c->tid++;
	local_irq_restore(irqflags);
error_unmasked:
	// The share of the charge no object took goes back first.
	if (objcg)
		objcg_uncharge_bytes(objcg, (count - i) * obj_full_size(s));
	slab_charge_commit(s, objcg, flags, i, p);
	// The objects taken so far never went through the allocation hooks:
	// they are handed back as allocated objects.
	for (size_t j = 0; j < i; j++)
		slab_asan_object_usable(s, p[j], s->object_size);
	kmem_cache_free_bulk(s, i, p);
	return 0;
}

/* ---- Freeing ---------------------------------------------------------------- */

// What every object given back goes through, before it is chained.
static __always_inline void slab_free_hook(struct kmem_cache *s, struct slab *slab, void *object)
{
	// First, so that a second free is reported before anything is written.
	slab_asan_object_free(s, object);
	slab_uncharge(s, slab, object);
	if (slab_want_init_on_free(s)) {
		slab_asan_object_usable(s, object, s->size);
		memset(object, 0, s->object_size);
		if (s->inuse < s->size)
			memset((char *)object + s->inuse, 0, s->size - s->inuse);
		slab_asan_object_free(s, object);
	}
}

// A chain of count objects of one slab, head to tail, back onto the slab's
// own freelist; the slab moves between the lists as its state changes.
static void slab_free_slow(struct kmem_cache *s, struct slab *slab, void *head, void *tail, unsigned int count)
{
	struct kmem_cache_node *n = nullptr;
	void *prior;
	unsigned long counters, new_counters, flags = 0;

	do {
		if (unlikely(n)) {
			local_irq_restore(flags);
			n = nullptr;
		}
		prior = slab->freelist;
		counters = slab->counters;
		set_freepointer(s, tail, prior);
		new_counters = counters - ((unsigned long)count << 16);
		if (!counters_frozen(counters) && (!counters_inuse(new_counters) || !prior)) {
			n = get_node(s, 0);
			local_irq_save(flags);
		}
	} while (!slab_update_freelist(slab, prior, counters, head, new_counters));

	// A frozen slab keeps the objects until its CPU takes them; a
	// partial one stays where it is.
	if (!n)
		return;
	if (!counters_inuse(new_counters) && n->nr_partial >= s->min_partial) {
		if (prior)
			remove_partial(n, slab);
		local_irq_restore(flags);
		slab_discard(s, slab);
		return;
	}
	if (!prior)
		add_partial(n, slab, true);
	local_irq_restore(flags);
}

// A chain of objects of one slab, already through the free hook.
static __always_inline void slab_free_chain(struct kmem_cache *s, struct slab *slab, void *head, void *tail,
					    unsigned int count)
{
	struct slab_cpu_cache *c;
	unsigned long tid;
	void *freelist;

redo:
	c = raw_cpu_ptr(s->cpu_slab);
	tid = READ_ONCE(c->tid);
	barrier();
	if (unlikely(slab != READ_ONCE(c->slab))) {
		slab_free_slow(s, slab, head, tail, count);
		return;
	}
	freelist = READ_ONCE(c->freelist);
	set_freepointer(s, tail, freelist);
	if (unlikely(!cpu_freelist_commit(c, freelist, tid, head)))
		goto redo;
}

// A one-object chain. Its end mark is not stored first: both ways onward
// (onto the CPU freelist, or before the slab's own) chain it at once.
static __always_inline void slab_free_one(struct kmem_cache *s, struct slab *slab, void *object)
{
	slab_free_hook(s, slab, object);
	slab_free_chain(s, slab, object, object, 1);
}

void slab_sized_free(struct slab *slab, void *object, unsigned long caller)
{
	(void)caller;
	slab_free_one(slab->slab_cache, slab, object);
}

// The cache an object on the given slab (none: not a slab page) really
// belongs to.
static __always_inline struct kmem_cache *cache_from_obj(struct kmem_cache *s, struct slab *slab)
{
	if (WARN_ONCE(!slab, "%s: Object is not a Slab page!\n", "virt_to_cache"))
		return nullptr;
	struct kmem_cache *cachep = slab->slab_cache;
	if (!cachep)
		return nullptr;
	if (unlikely(cachep != s))
		WARN(1, "%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name, cachep->name);
	return cachep;
}

void kmem_cache_free(struct kmem_cache *s, void *object)
{
	if (!object)
		return;
	struct slab *slab = virt_to_slab(object);
	s = cache_from_obj(s, slab);
	if (!s)
		return;
	slab_free_one(s, slab, object);
}

// Gathers, from the array's end backwards, the objects that share the last
// entry's slab into one chain, swapping them to the array's end; gives up
// after three entries of other slabs. Returns how many entries remain.
struct detached_freelist {
	struct slab *slab;
	struct kmem_cache *s;
	void *head;
	void *tail;
	unsigned int count;
};

static size_t build_detached_freelist(struct kmem_cache *s, size_t size, void **p, struct detached_freelist *df)
{
	unsigned int lookahead = 3;
	size_t same;
	void *object = p[--size];
	struct slab *slab = virt_to_slab(object);

	df->slab = nullptr;
	if (!s) {
		if (!slab) {
			kmalloc_large_free(virt_to_folio(object), object);
			return size;
		}
		df->s = slab->slab_cache;
	} else {
		df->s = cache_from_obj(s, slab);
		if (!df->s)
			return size;
	}
	slab_free_hook(df->s, slab, object);
	set_freepointer(df->s, object, nullptr);
	df->slab = slab;
	df->head = df->tail = object;
	df->count = 1;

	same = size;
	while (size) {
		object = p[--size];
		if (virt_to_slab(object) == slab) {
			slab_free_hook(df->s, slab, object);
			set_freepointer(df->s, object, df->head);
			df->head = object;
			df->count++;
			same--;
			if (size != same) {
				void *t = p[size];
				p[size] = p[same];
				p[same] = t;
			}
			continue;
		}
		if (!--lookahead)
			break;
	}
	return same;
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	while (size) {
		struct detached_freelist df;

		size = build_detached_freelist(s, size, p, &df);
		if (df.slab)
			slab_free_chain(df.s, df.slab, df.head, df.tail, df.count);
	}
}

/* ---- Shrinking, shutdown and teardown -------------------------------------- */

int slab_shrink_partials(struct kmem_cache *s)
{
	struct kmem_cache_node *n = get_node(s, 0);
	struct list_head discard, promote[SHRINK_PROMOTE_MAX];
	struct slab *slab, *t;
	unsigned long flags;

	INIT_LIST_HEAD(&discard);
	for (auto &l : promote)
		INIT_LIST_HEAD(&l);
	local_irq_save(flags);
	list_for_each_entry_safe(slab, t, &n->partial, slab_list) {
		int free = (int)slab_objects(slab) - (int)slab_inuse(slab);
		// A partial slab always has a free object.
		BUG_ON(free <= 0);
		if (free == (int)slab_objects(slab)) {
			list_move(&slab->slab_list, &discard);
			n->nr_partial--;
		} else if (free <= SHRINK_PROMOTE_MAX) {
			list_move(&slab->slab_list, promote + free - 1);
		}
	}
	// The fullest slabs first, so that allocation drains them and the
	// emptier ones get a chance to become free.
	for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
		list_splice(promote + i, &n->partial);
	local_irq_restore(flags);
	list_for_each_entry_safe(slab, t, &discard, slab_list)
		slab_discard(s, slab);
	return 0;
}

int slab_cache_shutdown(struct kmem_cache *s)
{
	struct kmem_cache_node *n = get_node(s, 0);
	struct slab *slab, *t;
	LIST_HEAD(discard);

	slab_flush_all(s);
	BUG_ON(irqs_disabled());
	local_irq_disable();
	list_for_each_entry_safe(slab, t, &n->partial, slab_list) {
		if (!slab_inuse(slab)) {
			list_move(&slab->slab_list, &discard);
			n->nr_partial--;
		}
	}
	local_irq_enable();
	list_for_each_entry_safe(slab, t, &discard, slab_list)
		slab_discard(s, slab);
	// Objects in full slabs are on no list and do not count.
	return n->nr_partial ? 1 : 0;
}

void slab_cache_teardown(struct kmem_cache *s)
{
	kfree(s->random_seq);
	s->random_seq = nullptr;
	if (s->cpu_slab)
		free_percpu(s->cpu_slab);
	s->cpu_slab = nullptr;
	if (s->node[0])
		kmem_cache_free(kmem_cache_node, s->node[0]);
	s->node[0] = nullptr;
}

/* ---- Objects looked up ------------------------------------------------------ */

void slab_object_lookup(struct slab_object_info *info, void *ptr, struct slab *slab)
{
	struct kmem_cache *s = slab->slab_cache;
	char *base = (char *)slab_address(slab);

	info->kp_ptr = ptr;
	info->kp_slab = slab;
	info->kp_slab_cache = s;
	unsigned int index = obj_to_index(s, slab, ptr);
	char *objp = base + (unsigned long)index * s->size;
	info->kp_objp = objp;
	info->kp_data_offset = 0;
	// A pointer into the space past the last object belongs to none.
	WARN_ON_ONCE(index >= slab_objects(slab));
}

void slab_usercopy_check(const void *ptr, unsigned long n, struct slab *slab, bool to_user)
{
	struct kmem_cache *s = slab->slab_cache;
	const char *base = (const char *)slab_address(slab);

	if ((const char *)ptr < base)
		usercopy_report_abort("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);
	unsigned long delta = (unsigned long)((const char *)ptr - base);
	unsigned long offset = delta % s->size;
	// The left-over space after the last object is no object's, whatever
	// the offset inside a slot would say.
	if (delta / s->size >= slab_objects(slab))
		usercopy_report_abort("SLUB object", s->name, to_user, offset, n);
	if (offset >= s->useroffset && offset - s->useroffset <= s->usersize &&
	    n <= s->useroffset - offset + s->usersize)
		return;
	usercopy_report_abort("SLUB object", s->name, to_user, offset, n);
}

/* ---- Slot layout and slab sizes --------------------------------------------- */

static unsigned int order_objects(unsigned int order, unsigned int size) { return (PAGE_SIZE << order) / size; }

static unsigned int oo_make(unsigned int order, unsigned int size)
{
	return order << 16 | order_objects(order, size);
}

// The smallest order whose slab holds bytes.
static unsigned int bytes_order(unsigned long long bytes)
{
	unsigned int order = 0;
	while (((unsigned long long)PAGE_SIZE << order) < bytes)
		order++;
	return order;
}

static int slab_order_for(unsigned int size, unsigned int min_objects, unsigned int max_order, unsigned int fract)
{
	unsigned int min_order = slub_min_order;
	unsigned int order;

	if (order_objects(min_order, size) > MAX_OBJS_PER_PAGE)
		return (int)bytes_order((unsigned long long)size * MAX_OBJS_PER_PAGE) - 1;
	for (order = max(min_order, bytes_order((unsigned long long)min_objects * size)); order <= max_order;
	     order++) {
		unsigned int slab_size = PAGE_SIZE << order;
		if (slab_size % size <= slab_size / fract)
			break;
	}
	return (int)order;
}

static int slab_compute_order(unsigned int size)
{
	static const unsigned int fractions[] = {16, 8, 4};
	unsigned int min_objects = slub_min_objects ? slub_min_objects : 8;
	unsigned int max_objects = order_objects(slub_max_order, size);
	int order;

	min_objects = min(min_objects, max_objects);
	while (min_objects > 1) {
		for (unsigned int fract : fractions) {
			order = slab_order_for(size, min_objects, slub_max_order, fract);
			if (order <= (int)slub_max_order)
				return order;
		}
		min_objects--;
	}
	order = slab_order_for(size, 1, slub_max_order, 1);
	if (order <= (int)slub_max_order)
		return order;
	order = slab_order_for(size, 1, MAX_ORDER, 1);
	if (order <= MAX_ORDER)
		return order;
	return -EINVAL;
}

static bool slab_compute_sizes(struct kmem_cache *s)
{
	unsigned int size = ALIGN(s->object_size, 4u);

	s->inuse = size;
	if ((s->flags & SLAB_TYPESAFE_BY_RCU) || s->ctor) {
		// The free pointer may not overwrite a live or constructed object.
		s->offset = size;
		size += sizeof(void *);
	} else {
		// Inside, away from both ends, where a small overrun reaches it last.
		s->offset = ALIGN_DOWN(s->object_size / 2, 4u);
	}
	size = ALIGN(size, s->align);
	s->size = size;
	s->reciprocal_size = reciprocal_value(size);

	int order = slab_compute_order(size);
	if (order < 0)
		return false;
	s->allocflags = 0;
	if (order)
		s->allocflags |= __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		s->allocflags |= GFP_DMA;
	if (s->flags & SLAB_CACHE_DMA32)
		s->allocflags |= GFP_DMA32;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;
	s->oo = oo_make((unsigned int)order, size);
	s->min = oo_make(bytes_order(size), size);
	if (!oo_objects(s->oo))
		return false;
	unsigned long log2 = 31 - (unsigned int)__builtin_clz(size);
	s->min_partial = min(max(log2 / 2, 5UL), 10UL);
	return true;
}

/* ---- Random order ----------------------------------------------------------- */

static int slab_random_order_create(struct kmem_cache *s, unsigned int count, gfp_t gfp)
{
	if (count < 2 || s->random_seq)
		return 0;
	unsigned int *seq = (unsigned int *)kcalloc(count, sizeof(unsigned int), gfp);
	if (!seq) {
		pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < count; i++)
		seq[i] = i;
	for (unsigned int i = count - 1; i > 0; i--) {
		unsigned int j = __get_random_u32_below(i + 1);
		unsigned int t = seq[i];
		seq[i] = seq[j];
		seq[j] = t;
	}
	for (unsigned int i = 0; i < count; i++)
		seq[i] *= s->size;
	s->random_seq = seq;
	return 0;
}

// For the caches made before the size classes could hold the arrays.
static void slab_random_order_init(void)
{
	struct kmem_cache *s;

	mutex_lock(&slab_caches_lock);
	list_for_each_entry(s, &slab_cache_list, list)
		(void)slab_random_order_create(s, oo_objects(s->oo), GFP_KERNEL);
	mutex_unlock(&slab_caches_lock);
}

/* ---- Opening a cache --------------------------------------------------------- */

static void init_kmem_cache_node(struct kmem_cache_node *n)
{
	n->nr_partial = 0;
	INIT_LIST_HEAD(&n->partial);
}

// The node record of "kmem_cache_node" itself, carved by hand from its
// first slab: there is no cache yet to take it from.
static void early_node_record_alloc(int node)
{
	BUG_ON(kmem_cache_node->size < sizeof(struct kmem_cache_node));
	struct slab *slab = slab_new(kmem_cache_node, GFP_NOWAIT, node);
	BUG_ON(!slab);
	BUG_ON(!slab->freelist);
	struct kmem_cache_node *n = (struct kmem_cache_node *)slab->freelist;
	slab->freelist = get_freepointer(kmem_cache_node, n);
	slab->counters = counters_make(1, slab_objects(slab), false);
	slab_asan_object_usable(kmem_cache_node, n, kmem_cache_node->object_size);
	kmem_cache_node->node[node] = n;
	init_kmem_cache_node(n);
	add_partial(n, slab, true);
}

static bool slab_nodes_init(struct kmem_cache *s)
{
	for (int node = 0; node < 1; node++) {
		if (!(slab_node_set & (1UL << node)))
			continue;
		if (slab_boot_stage == DOWN) {
			early_node_record_alloc(node);
			continue;
		}
		struct kmem_cache_node *n =
			(struct kmem_cache_node *)kmem_cache_alloc_node(kmem_cache_node, GFP_KERNEL, node);
		if (!n)
			return false;
		init_kmem_cache_node(n);
		s->node[node] = n;
	}
	return true;
}

int slab_cache_open(struct kmem_cache *s, slab_flags_t flags)
{
	s->flags = flags;
	s->random = get_random_u32();
	s->red_left_pad = 0;
	if (!slab_compute_sizes(s))
		goto error;
	if (slab_boot_stage >= UP && slab_random_order_create(s, oo_objects(s->oo), GFP_KERNEL))
		goto error;
	if (!slab_nodes_init(s))
		goto error;
	// Every CPU's transaction number starts at 0 with no slab.
	s->cpu_slab = (struct slab_cpu_cache *)__alloc_percpu(sizeof(struct slab_cpu_cache),
							      2 * sizeof(void *));
	if (!s->cpu_slab)
		goto error;
	// Registration under /sys/kernel/slab is made for every cache at once
	// by the sysfs start-up.
	return 0;
error:
	slab_cache_teardown(s);
	return -EINVAL;
}

/* ---- Start-up ---------------------------------------------------------------- */

// The two caches that hold cache records and node records stand in static
// records until each can be copied into an object of "kmem_cache".
static struct kmem_cache boot_kmem_cache_node_record;
static struct kmem_cache boot_kmem_cache_record;

static struct kmem_cache *slab_bootstrap(struct kmem_cache *static_cache)
{
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);
	struct slab *p;

	BUG_ON(!s);
	memcpy(s, static_cache, kmem_cache->object_size);
	slab_flush_cpu(s, smp_processor_id());
	// At this point no slab of either cache is full: the partial lists
	// hold all of them.
	list_for_each_entry(p, &s->node[0]->partial, slab_list)
		p->slab_cache = s;
	list_add(&s->list, &slab_cache_list);
	return s;
}

void slab_init(void)
{
	kmem_cache_node = &boot_kmem_cache_node_record;
	kmem_cache = &boot_kmem_cache_record;
	slab_node_set |= 1UL << 0;

	slab_boot_cache_create(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node),
			       SLAB_HWCACHE_ALIGN, 0, 0);
	slab_boot_stage = PARTIAL;
	slab_boot_cache_create(kmem_cache, "kmem_cache",
			       offsetof(struct kmem_cache, node) + sizeof(struct kmem_cache_node *), SLAB_HWCACHE_ALIGN,
			       0, 0);
	kmem_cache = slab_bootstrap(&boot_kmem_cache_record);
	kmem_cache_node = slab_bootstrap(&boot_kmem_cache_node_record);

	kmalloc_caches_setup(0);
	slab_random_order_init();
	cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slab_cpu_dead);
	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", 32, slub_min_order,
		slub_max_order, slub_min_objects, num_online_cpus(), (unsigned int)__builtin_popcountl(slab_node_set));
}

void slab_init_late(void)
{
	slub_flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM, 0);
	WARN_ON(!slub_flushwq);
}

/* ---- Boot switches ----------------------------------------------------------- */

// The largest page-allocator order; larger values would also shift a slab
// size past 32 bits.
static unsigned int order_cut(int value) { return value < 0 || value > MAX_ORDER ? MAX_ORDER : (unsigned int)value; }

int setup_slub_min_order(char *str)
{
	int value;
	if (get_option(&str, &value))
		slub_min_order = order_cut(value);
	return 1;
}

int setup_slub_max_order(char *str)
{
	int value;
	if (get_option(&str, &value))
		slub_max_order = order_cut(value);
	return 1;
}

int setup_slub_min_objects(char *str)
{
	int value;
	if (get_option(&str, &value))
		slub_min_objects = (unsigned int)value;
	return 1;
}

/* ---- Attribute files of /sys/kernel/slab/<cache>/ -------------------------- */

#define SLAB_ATTR_RO(_name) \
	static const struct slab_attribute _name##_attr = {#_name, 0400, _name##_show, nullptr}
#define SLAB_ATTR(_name) \
	static const struct slab_attribute _name##_attr = {#_name, 0600, _name##_show, _name##_store}

static ssize_t slab_size_show(struct kmem_cache *s, char *buf) { return scnprintf(buf, PAGE_SIZE, "%u\n", s->size); }
SLAB_ATTR_RO(slab_size);

static ssize_t object_size_show(struct kmem_cache *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", s->object_size);
}
SLAB_ATTR_RO(object_size);

static ssize_t objs_per_slab_show(struct kmem_cache *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", oo_objects(s->oo));
}
SLAB_ATTR_RO(objs_per_slab);

static ssize_t order_show(struct kmem_cache *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", oo_order(s->oo));
}
SLAB_ATTR_RO(order);

static ssize_t min_partial_show(struct kmem_cache *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", s->min_partial);
}

static ssize_t min_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned long min;
	int err = kstrtoul(buf, 10, &min);
	if (err)
		return err;
	s->min_partial = min;
	return (ssize_t)length;
}
SLAB_ATTR(min_partial);

// There are no per-CPU partial lists: the count is always 0.
static ssize_t cpu_partial_show(struct kmem_cache *s, char *buf)
{
	(void)s;
	return scnprintf(buf, PAGE_SIZE, "%u\n", 0u);
}

static ssize_t cpu_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned int objects;
	int err = kstrtouint(buf, 10, &objects);
	if (err)
		return err;
	if (objects)
		return -EINVAL;
	slab_flush_all(s);
	return (ssize_t)length;
}
SLAB_ATTR(cpu_partial);

enum slab_count { SLAB_COUNT_OBJECTS_PARTIAL, SLAB_COUNT_PARTIAL, SLAB_COUNT_CPU };

static ssize_t slab_count_show(struct kmem_cache *s, char *buf, enum slab_count what)
{
	unsigned long *nodes = (unsigned long *)kcalloc(1, sizeof(unsigned long), GFP_KERNEL);
	unsigned long total = 0, flags;
	unsigned int cpu;

	if (!nodes)
		return -ENOMEM;
	struct kmem_cache_node *n = get_node(s, 0);
	switch (what) {
	case SLAB_COUNT_CPU:
		for_each_online_cpu(cpu) {
			if (READ_ONCE(per_cpu_ptr(s->cpu_slab, cpu)->slab))
				nodes[0]++;
		}
		break;
	case SLAB_COUNT_PARTIAL:
		nodes[0] = READ_ONCE(n->nr_partial);
		break;
	case SLAB_COUNT_OBJECTS_PARTIAL: {
		struct slab *slab;
		local_irq_save(flags);
		list_for_each_entry(slab, &n->partial, slab_list)
			nodes[0] += slab_inuse(slab);
		local_irq_restore(flags);
		break;
	}
	}
	total = nodes[0];
	int len = scnprintf(buf, PAGE_SIZE, "%lu", total);
	len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
	kfree(nodes);
	return len;
}

static ssize_t objects_partial_show(struct kmem_cache *s, char *buf)
{
	return slab_count_show(s, buf, SLAB_COUNT_OBJECTS_PARTIAL);
}
SLAB_ATTR_RO(objects_partial);

static ssize_t partial_show(struct kmem_cache *s, char *buf) { return slab_count_show(s, buf, SLAB_COUNT_PARTIAL); }
SLAB_ATTR_RO(partial);

static ssize_t cpu_slabs_show(struct kmem_cache *s, char *buf) { return slab_count_show(s, buf, SLAB_COUNT_CPU); }
SLAB_ATTR_RO(cpu_slabs);

static ssize_t ctor_show(struct kmem_cache *s, char *buf)
{
	if (!s->ctor)
		return 0;
	return scnprintf(buf, PAGE_SIZE, "%pS\n", (void *)s->ctor);
}
SLAB_ATTR_RO(ctor);

static ssize_t aliases_show(struct kmem_cache *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1);
}
SLAB_ATTR_RO(aliases);

static ssize_t align_show(struct kmem_cache *s, char *buf) { return scnprintf(buf, PAGE_SIZE, "%u\n", s->align); }
SLAB_ATTR_RO(align);

static ssize_t slab_flag_show(struct kmem_cache *s, char *buf, slab_flags_t flag)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", (s->flags & flag) ? 1 : 0);
}

static ssize_t hwcache_align_show(struct kmem_cache *s, char *buf)
{
	return slab_flag_show(s, buf, SLAB_HWCACHE_ALIGN);
}
SLAB_ATTR_RO(hwcache_align);

static ssize_t reclaim_account_show(struct kmem_cache *s, char *buf)
{
	return slab_flag_show(s, buf, SLAB_RECLAIM_ACCOUNT);
}
SLAB_ATTR_RO(reclaim_account);

static ssize_t destroy_by_rcu_show(struct kmem_cache *s, char *buf)
{
	return slab_flag_show(s, buf, SLAB_TYPESAFE_BY_RCU);
}
SLAB_ATTR_RO(destroy_by_rcu);

static ssize_t shrink_show(struct kmem_cache *s, char *buf)
{
	(void)s;
	(void)buf;
	return 0;
}

static ssize_t shrink_store(struct kmem_cache *s, const char *buf, size_t length)
{
	if (buf[0] != '1')
		return -EINVAL;
	kmem_cache_shrink(s);
	return (ssize_t)length;
}
SLAB_ATTR(shrink);

static ssize_t slabs_cpu_partial_show(struct kmem_cache *s, char *buf)
{
	(void)s;
	int len = scnprintf(buf, PAGE_SIZE, "%d(%d)", 0, 0);
	len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
	return len;
}
SLAB_ATTR_RO(slabs_cpu_partial);

static ssize_t usersize_show(struct kmem_cache *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", s->usersize);
}
SLAB_ATTR_RO(usersize);

const struct slab_attribute *const slab_attrs[] = {
	&slab_size_attr,      &object_size_attr,     &objs_per_slab_attr, &order_attr,
	&min_partial_attr,    &cpu_partial_attr,     &objects_partial_attr, &partial_attr,
	&cpu_slabs_attr,      &ctor_attr,            &aliases_attr,       &align_attr,
	&hwcache_align_attr,  &reclaim_account_attr, &destroy_by_rcu_attr, &shrink_attr,
	&slabs_cpu_partial_attr, &usersize_attr,
};
const unsigned int slab_attrs_count = ARRAY_SIZE(slab_attrs);

ssize_t slab_attr_show(struct kobject *kobj, const struct slab_attribute *attr, char *buf)
{
	if (!attr->show)
		return -EIO;
	return attr->show(container_of(kobj, struct kmem_cache, kobj), buf);
}

ssize_t slab_attr_store(struct kobject *kobj, const struct slab_attribute *attr, const char *buf, size_t len)
{
	if (!attr->store)
		return -EIO;
	return attr->store(container_of(kobj, struct kmem_cache, kobj), buf, len);
}

// The attribute records start as a sysfs attribute does: name, then mode.
static_assert(offsetof(struct slab_attribute, name) == offsetof(struct attribute, name));
static_assert(offsetof(struct slab_attribute, mode) == offsetof(struct attribute, mode));

static ssize_t slab_sysfs_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	return slab_attr_show(kobj, (const struct slab_attribute *)attr, buf);
}

static ssize_t slab_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	return slab_attr_store(kobj, (const struct slab_attribute *)attr, buf, len);
}

static const struct sysfs_ops slab_sysfs_ops = {
	.show = slab_sysfs_show,
	.store = slab_sysfs_store,
};

const struct kobj_type slab_ktype = {.release = slab_cache_free_record, .sysfs_ops = &slab_sysfs_ops};

static struct attribute *slab_attr_list[ARRAY_SIZE(slab_attrs) + 1];
static const struct attribute_group slab_attr_group = {.attrs = slab_attr_list};
static struct kset *slab_kset;

/* ---- Names under /sys/kernel/slab -------------------------------------------- */

#define ID_STR_LENGTH 32

// The directory name of a cache that may be shared: its merge-relevant
// flags and slot size, so that every compatible cache finds the same one.
char *slab_unique_id(struct kmem_cache *s)
{
	char *name = (char *)kmalloc(ID_STR_LENGTH, GFP_KERNEL);
	char *p = name;

	if (!name)
		return (char *)ERR_PTR(-ENOMEM);
	*p++ = ':';
	if (s->flags & SLAB_CACHE_DMA)
		*p++ = 'd';
	if (s->flags & SLAB_CACHE_DMA32)
		*p++ = 'D';
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		*p++ = 'a';
	if (s->flags & SLAB_ACCOUNT)
		*p++ = 'A';
	if (p != name + 1)
		*p++ = '-';
	p += snprintf(p, ID_STR_LENGTH - (size_t)(p - name), "%07u", s->size);
	if (WARN_ON(p > name + ID_STR_LENGTH - 1)) {
		kfree(name);
		return (char *)ERR_PTR(-EINVAL);
	}
	return name;
}

struct saved_alias *slab_pending_aliases;
static_assert(sizeof(struct saved_alias) == 12, "an alias record is a 12-byte block");

// The link under /sys/kernel/slab; before the sysfs start-up, which walks
// this list, every alias waits here.
int slab_sysfs_alias(struct kmem_cache *s, const char *name)
{
	if (slab_boot_stage >= FULL) {
		sysfs_remove_link(&slab_kset->kobj, name);
		return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
	}
	struct saved_alias *al = (struct saved_alias *)kmalloc(sizeof(*al), GFP_KERNEL);
	if (!al)
		return -ENOMEM;
	al->s = s;
	al->name = name;
	al->next = slab_pending_aliases;
	slab_pending_aliases = al;
	return 0;
}

// /sys/kernel/slab/<name>: a cache that may be shared is named by its
// unique identifier, and its own name links there.
int slab_sysfs_add(struct kmem_cache *s)
{
	bool unmergeable = slab_cache_never_merges(s);
	const char *name;
	int err;

	if (unmergeable) {
		sysfs_remove_link(&slab_kset->kobj, s->name);
		name = s->name;
	} else {
		name = slab_unique_id(s);
		if (IS_ERR(name))
			return (int)PTR_ERR(name);
	}
	s->kobj.kset = slab_kset;
	err = kobject_init_and_add(&s->kobj, &slab_ktype, nullptr, "%s", name);
	if (err)
		goto out;
	err = sysfs_create_group(&s->kobj, &slab_attr_group);
	if (err) {
		kobject_del(&s->kobj);
		goto out;
	}
	if (!unmergeable)
		sysfs_create_link(&slab_kset->kobj, &s->kobj, s->name);
out:
	if (!unmergeable)
		kfree(name);
	return err;
}

int slab_sysfs_start(void)
{
	struct kmem_cache *s;

	mutex_lock(&slab_caches_lock);
	slab_kset = kset_create_and_add("slab", nullptr, kernel_kobj);
	if (!slab_kset) {
		mutex_unlock(&slab_caches_lock);
		pr_err("Cannot register slab subsystem.\n");
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < slab_attrs_count; i++)
		slab_attr_list[i] = (struct attribute *)slab_attrs[i];
	slab_boot_stage = FULL;
	list_for_each_entry(s, &slab_cache_list, list)
		if (slab_sysfs_add(s))
			pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
	while (slab_pending_aliases) {
		struct saved_alias *al = slab_pending_aliases;

		slab_pending_aliases = al->next;
		if (slab_sysfs_alias(al->s, al->name))
			pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
		kfree(al);
	}
	mutex_unlock(&slab_caches_lock);
	return 0;
}
late_initcall(slab_sysfs_start);

// Start-up switches.
boot_switch(slub_min_objects, setup_slub_min_objects);
boot_switch(slub_max_order, setup_slub_max_order);
boot_switch(slub_min_order, setup_slub_min_order);
