// The BPF object allocator: per-CPU caches of ready objects that never
// wait, refilled and trimmed by interrupt work, with frees that readers may
// still see passing RCU and RCU-tasks-trace grace periods first.
#include <zelvo/bpf_mem_alloc.h>
#include <zelvo/bpf.h>
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/memcontrol.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/irqflags.h>
#include <zelvo/workqueue.h>
#include <zelvo/bitops.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>

// Class index + 1 for sizes 1..192 in steps of 8 (0-based classes: 96, 192, 16, 32, 64, 128, ...).
static const u8 size_index[24] = {
	3, 3, 4, 4, 5, 5, 5, 5, 1, 1, 1, 1, 6, 6, 6, 6, 2, 2, 2, 2, 2, 2, 2, 2,
};

// Unit sizes by class index, header included. From index 2 on, the size is 1 << (idx + 2), which
// the fls formula in bpf_mem_cache_idx relies on; 96 and 192 sit in front because they break that
// rule.
static const int sizes[NUM_CACHES] = {96, 192, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096};

// Runs with interrupts off, right after the guard is won and before the winner touches a list.
// Allocating or freeing on the same cache from here finds the guard taken and goes the fallback
// way.
void (*bpf_mem_guard_hook)(struct bpf_mem_cache *c);

// Gives the smallest class that holds size, which must already count the object header. Zero and
// sizes above the largest unit give -1.
int bpf_mem_cache_idx(size_t size)
{
	if (!size || size > BPF_MEM_ALLOC_MAX_UNIT)
		return -1;
	// Taking one off keeps exact multiples of 8 in the lower step: 96 reads entry 11, class 0 (96
	// bytes), while 97 reads entry 12, class 5 (128 bytes).
	if (size <= 192)
		return size_index[(size - 1) / 8] - 1;
	// 256 gives fls(255) - 2 = 6, the 256-byte class; 257 gives fls(256) - 2 = 7, the 512-byte
	// class.
	return fls((u32)(size - 1)) - 2;
}

// ---- Plain and atomic list steps (the plain ones only under the guard) ----

static inline void __llist_add(struct llist_node *node, struct llist_head *head)
{
	node->next = head->first;
	// Heads are also tested without the guard, as by llist_empty in check_free_by_rcu, so the
	// store must be a single one.
	WRITE_ONCE(head->first, node);
}

static inline struct llist_node *__llist_del_first(struct llist_head *head)
{
	struct llist_node *entry = head->first;
	if (!entry)
		return nullptr;
	WRITE_ONCE(head->first, entry->next);
	return entry;
}

static inline struct llist_node *__llist_del_all(struct llist_head *head)
{
	struct llist_node *first = head->first;
	WRITE_ONCE(head->first, nullptr);
	return first;
}

// Only the operation that raises active from 0 to 1 may touch the plain lists. The count goes up
// even when this returns false, so guard_leave must follow in both cases. An operation that
// interrupts the holder on its CPU cannot wait for it, so it has to fall back or give up.
static inline bool guard_enter(struct bpf_mem_cache *c)
{
	bool ok = atomic_inc_return(&c->active) == 1;
	if (ok && bpf_mem_guard_hook)
		bpf_mem_guard_hook(c);
	return ok;
}
static inline void guard_leave(struct bpf_mem_cache *c) { atomic_dec(&c->active); }

// ---- Memory from and back to the general allocator ----

static struct mem_cgroup *cache_memcg(const struct bpf_mem_cache *c)
{
	return c->objcg ? c->objcg->memcg : nullptr;
}

// A plain object is one zeroed block of unit_size bytes, header included. A per-CPU object is two
// allocations: a small block with the header and, in slot 1, the pointer to a per-CPU area of
// unit_size bytes.
static void *__alloc(struct bpf_mem_cache *c, int node, gfp_t flags)
{
	if (c->percpu_size) {
		void **obj = (void **)kmalloc_node((size_t)c->percpu_size, flags, node);
		void *pptr = __alloc_percpu_gfp((size_t)c->unit_size, 8, flags);
		// Both allocations were tried, so either may be null here; the two free calls accept that.
		if (!obj || !pptr) {
			free_percpu(pptr);
			kfree(obj);
			return nullptr;
		}
		obj[1] = pptr;
		return obj;
	}
	return kmalloc_node((size_t)c->unit_size, flags | __GFP_ZERO, node);
}

static void free_one(void *obj, bool percpu)
{
	// The pointer to the per-CPU area lives in the block, so the area goes first.
	if (percpu)
		free_percpu(((void **)obj)[1]);
	kfree(obj);
}

static int free_all(struct llist_node *llnode, bool percpu)
{
	struct llist_node *pos, *t;
	int cnt = 0;

	// The link is inside the object being freed, so the next node must be read beforehand.
	llist_for_each_safe(pos, t, llnode) {
		free_one(pos, percpu);
		cnt++;
	}
	return cnt;
}

static void add_obj_to_free_list(struct bpf_mem_cache *c, void *obj)
{
	unsigned long flags;

	local_irq_save(flags);
	// Refill runs in interrupt work on this CPU: nobody else can hold the guard.
	if (!guard_enter(c))
		WARN_ON_ONCE(1);
	__llist_add((struct llist_node *)obj, &c->free_llist);
	c->free_cnt++;
	guard_leave(c);
	local_irq_restore(flags);
}

// Objects waiting for the tasks-trace grace period are reused before new memory is taken.
static void alloc_bulk(struct bpf_mem_cache *c, int cnt, int node, bool atomic)
{
	gfp_t gfp = __GFP_NOWARN | __GFP_ACCOUNT | (atomic ? GFP_NOWAIT : GFP_KERNEL);
	struct mem_cgroup *old_memcg;
	struct llist_node *obj;
	int i;

	// The index runs on through all three loops, so each source supplies only what the earlier
	// ones lacked: for 48 objects, with 10 and 5 on the two lists, 33 are newly allocated.
	for (i = 0; i < cnt; i++) {
		// Other CPUs may push to this list through their tgt at the same moment, hence the atomic
		// removal.
		obj = llist_del_first(&c->free_by_rcu_ttrace);
		if (!obj)
			break;
		add_obj_to_free_list(c, obj);
	}
	for (; i < cnt; i++) {
		obj = llist_del_first(&c->waiting_for_gp_ttrace);
		if (!obj)
			break;
		add_obj_to_free_list(c, obj);
	}
	if (i >= cnt)
		return;
	// Interrupt work borrows whatever task is running; the charge must go to the cache's memory
	// cgroup instead, and the old setting must come back even if the loop stops early.
	old_memcg = set_active_memcg(cache_memcg(c));
	for (; i < cnt; i++) {
		void *p = __alloc(c, node, gfp);
		// No error is reported: the cache just stays short until a later refill.
		if (!p)
			break;
		add_obj_to_free_list(c, p);
	}
	set_active_memcg(old_memcg);
}

// ---- The grace-period chains ----

static void __free_rcu(struct callback_head *head)
{
	struct bpf_mem_cache *c = container_of(head, struct bpf_mem_cache, rcu_ttrace);

	free_all(llist_del_all(&c->waiting_for_gp_ttrace), !!c->percpu_size);
	// Cleared last, because whoever wins this flag next expects waiting_for_gp_ttrace to be empty.
	atomic_set(&c->call_rcu_ttrace_in_progress, 0);
}

// Starts a tasks-trace wait for everything on free_by_rcu_ttrace. The cache has a single callback
// head for this, so the in-progress flag allows one wait at a time. Objects arriving meanwhile
// stay on the list until a later call, or until alloc_bulk takes them back.
static void do_call_rcu_ttrace(struct bpf_mem_cache *c)
{
	struct llist_node *llnode, *t;

	if (atomic_xchg(&c->call_rcu_ttrace_in_progress, 1)) {
		// A wait is running: it takes what is there now; at destruction nothing may wait.
		if (unlikely(READ_ONCE(c->draining)))
			free_all(llist_del_all(&c->free_by_rcu_ttrace), !!c->percpu_size);
		return;
	}
	WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp_ttrace));
	// The batch is cut off here, so that objects freed later do not join a grace period that began
	// before them.
	llist_for_each_safe(llnode, t, llist_del_all(&c->free_by_rcu_ttrace))
		llist_add(llnode, &c->waiting_for_gp_ttrace);
	if (unlikely(READ_ONCE(c->draining))) {
		// While draining, the callback is run by hand, which frees the batch, clears the flag and
		// leaves nothing new pending.
		__free_rcu(&c->rcu_ttrace);
		return;
	}
	call_rcu_tasks_trace(&c->rcu_ttrace, __free_rcu);
}

// Trims free_llist to the midpoint of the watermarks, so that neither limit is hit again at once:
// with 32 and 96 it stops at 64. The batch goes to tgt, the cache recorded in the object last
// freed here, so memory tends to flow back to the CPU that handed it out.
static void free_bulk(struct bpf_mem_cache *c)
{
	struct bpf_mem_cache *tgt = c->tgt;
	struct llist_node *llnode, *t;
	unsigned long flags;
	int cnt;

	do {
		// Reset in each round, so that an empty list or a lost guard ends the loop.
		cnt = 0;
		llnode = nullptr;
		local_irq_save(flags);
		if (guard_enter(c)) {
			llnode = __llist_del_first(&c->free_llist);
			cnt = llnode ? --c->free_cnt : 0;
		}
		guard_leave(c);
		local_irq_restore(flags);
		if (llnode)
			llist_add(llnode, &tgt->free_by_rcu_ttrace);
	} while (cnt > (c->high_watermark + c->low_watermark) / 2);

	// These objects were never counted in free_cnt, so it stays as it is.
	llist_for_each_safe(llnode, t, llist_del_all(&c->free_llist_extra))
		llist_add(llnode, &tgt->free_by_rcu_ttrace);
	do_call_rcu_ttrace(tgt);
}

// Second stage for objects from unit_free_rcu: their RCU grace period is over, so the saved tail
// lets the whole chain be spliced at once onto the tasks-trace list of tgt.
static void __free_by_rcu(struct callback_head *head)
{
	struct bpf_mem_cache *c = container_of(head, struct bpf_mem_cache, rcu);
	struct bpf_mem_cache *tgt = c->tgt;
	struct llist_node *llnode = llist_del_all(&c->waiting_for_gp);

	if (llnode) {
		llist_add_batch(llnode, c->waiting_for_gp_tail, &tgt->free_by_rcu_ttrace);
		do_call_rcu_ttrace(tgt);
	}
	atomic_set(&c->call_rcu_in_progress, 0);
}

// Starts an RCU wait for what unit_free_rcu collected, one wait at a time for the cache. Objects
// that find one running stay on free_by_rcu for a later refill run.
static void check_free_by_rcu(struct bpf_mem_cache *c)
{
	struct llist_node *llnode, *t;
	unsigned long flags;

	if (unlikely(!llist_empty(&c->free_llist_extra_rcu))) {
		local_irq_save(flags);
		if (guard_enter(c)) {
			llist_for_each_safe(llnode, t, llist_del_all(&c->free_llist_extra_rcu)) {
				// Nodes are pushed at the head, so the first one into an empty list remains its
				// tail.
				if (!c->free_by_rcu.first)
					c->free_by_rcu_tail = llnode;
				__llist_add(llnode, &c->free_by_rcu);
			}
		}
		guard_leave(c);
		local_irq_restore(flags);
	}
	if (llist_empty(&c->free_by_rcu))
		return;
	if (atomic_xchg(&c->call_rcu_in_progress, 1))
		return;

	WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp));
	local_irq_save(flags);
	if (guard_enter(c)) {
		// Holding the in-progress flag makes this run the only one to fill waiting_for_gp, so one
		// store hands the chain over. The tail is copied under the same guard, since the next free
		// into the emptied list overwrites free_by_rcu_tail.
		WRITE_ONCE(c->waiting_for_gp.first, __llist_del_all(&c->free_by_rcu));
		c->waiting_for_gp_tail = c->free_by_rcu_tail;
	}
	guard_leave(c);
	local_irq_restore(flags);

	if (unlikely(READ_ONCE(c->draining))) {
		free_all(llist_del_all(&c->waiting_for_gp), !!c->percpu_size);
		atomic_set(&c->call_rcu_in_progress, 0);
	} else {
		call_rcu_hurry(&c->rcu, __free_by_rcu);
	}
}

// Between the two watermarks only the RCU frees are looked at. The count is read without the
// guard; a stale value at worst causes a needless or a late step.
static void bpf_mem_refill(struct irq_work *work)
{
	struct bpf_mem_cache *c = container_of(work, struct bpf_mem_cache, refill_work);
	int cnt = c->free_cnt;

	if (cnt < c->low_watermark)
		alloc_bulk(c, c->batch, NUMA_NO_NODE, true);
	else if (cnt > c->high_watermark)
		free_bulk(c);
	check_free_by_rcu(c);
}

// Queueing work that is already pending does nothing, so callers need not check.
static void irq_work_raise(struct bpf_mem_cache *c) { irq_work_queue(&c->refill_work); }

// ---- Set-up ----

static void init_refill_work(struct bpf_mem_cache *c)
{
	init_irq_work(&c->refill_work, bpf_mem_refill);
	if (c->unit_size <= 256) {
		c->low_watermark = 32;
		c->high_watermark = 96;
		c->batch = 48;
	} else {
		// Bigger objects: keep about 8 KiB ready and trim above 24 KiB.
		c->low_watermark = max(8 * 1024 / c->unit_size, 1);
		c->high_watermark = max(24 * 1024 / c->unit_size, 3);
		// Three quarters of the gap, divided first and never below 1: units of 4096 bytes give
		// watermarks 2 and 6 and a batch of 3.
		c->batch = max((c->high_watermark - c->low_watermark) / 4 * 3, 1);
	}
}

static void prefill_mem_cache(struct bpf_mem_cache *c, int cpu)
{
	(void)cpu;
	// Set-up may sleep, so this does not use the atomic mode. A shortfall goes unnoticed, and
	// first allocations may find the cache empty.
	alloc_bulk(c, c->unit_size <= 256 ? 4 : 1, NUMA_NO_NODE, false);
}

static void init_cache(struct bpf_mem_cache *c, int unit_size, int percpu_size, struct obj_cgroup *objcg)
{
	memset(c, 0, sizeof(*c));
	c->unit_size = unit_size;
	c->objcg = objcg;
	c->percpu_size = percpu_size;
	// Gives tgt a valid value before the first free sets it.
	c->tgt = c;
	init_refill_work(c);
}

// A non-zero size builds one cache per CPU for objects of that size; zero builds all size classes
// per CPU, for plain objects only. Returns 0 or a negative errno.
int bpf_mem_alloc_init(struct bpf_mem_alloc *ma, int size, bool percpu)
{
	struct obj_cgroup *objcg = nullptr;
	int cpu, i, unit_size, percpu_size = 0;

	if (size) {
		struct bpf_mem_cache *pc = (struct bpf_mem_cache *)__alloc_percpu_gfp(
			sizeof(*pc), 8, GFP_KERNEL);
		if (!pc)
			return -ENOMEM;
		// A per-CPU object has its header in the outer block, so its area keeps the asked size; a
		// plain object grows by the header.
		if (percpu)
			percpu_size = (int)(LLIST_NODE_SZ + sizeof(void *));
		else
			size += (int)LLIST_NODE_SZ;
		unit_size = size;
		if (memcg_kmem_online())
			objcg = obj_cgroup_of_current();
		ma->objcg = objcg;
		for_each_possible_cpu(cpu) {
			struct bpf_mem_cache *c = per_cpu_ptr(pc, cpu);
			init_cache(c, unit_size, percpu_size, objcg);
			prefill_mem_cache(c, cpu);
		}
		ma->cache = pc;
		ma->percpu = percpu;
		return 0;
	}

	if (WARN_ON_ONCE(percpu))
		return -EINVAL;
	struct bpf_mem_caches *pcc = (struct bpf_mem_caches *)__alloc_percpu_gfp(sizeof(*pcc), 8, GFP_KERNEL);
	if (!pcc)
		return -ENOMEM;
	objcg = obj_cgroup_of_current();
	ma->objcg = objcg;
	for_each_possible_cpu(cpu) {
		struct bpf_mem_caches *cc = per_cpu_ptr(pcc, cpu);
		for (i = 0; i < NUM_CACHES; i++) {
			struct bpf_mem_cache *c = &cc->cache[i];
			init_cache(c, sizes[i], 0, objcg);
			prefill_mem_cache(c, cpu);
		}
	}
	ma->caches = pcc;
	ma->percpu = false;
	return 0;
}

// ---- Destruction ----

static void drain_mem_cache(struct bpf_mem_cache *c)
{
	bool percpu = !!c->percpu_size;

	// The lists go in this order so that nothing a callback still moves is missed.
	free_all(llist_del_all(&c->free_by_rcu_ttrace), percpu);
	free_all(llist_del_all(&c->waiting_for_gp_ttrace), percpu);
	free_all(__llist_del_all(&c->free_llist), percpu);
	free_all(__llist_del_all(&c->free_llist_extra), percpu);
	free_all(__llist_del_all(&c->free_by_rcu), percpu);
	free_all(__llist_del_all(&c->free_llist_extra_rcu), percpu);
	free_all(llist_del_all(&c->waiting_for_gp), percpu);
}

static void check_mem_cache(struct bpf_mem_cache *c)
{
	WARN_ON_ONCE(!llist_empty(&c->free_by_rcu_ttrace));
	WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp_ttrace));
	WARN_ON_ONCE(!llist_empty(&c->free_llist));
	WARN_ON_ONCE(!llist_empty(&c->free_llist_extra));
	WARN_ON_ONCE(!llist_empty(&c->free_by_rcu));
	WARN_ON_ONCE(!llist_empty(&c->free_llist_extra_rcu));
	WARN_ON_ONCE(!llist_empty(&c->waiting_for_gp));
}

// Once the caches are gone nothing points to an object still listed, so any leftover is reported
// first.
static void check_leaked_objs(struct bpf_mem_alloc *ma)
{
	int cpu, i;

	if (ma->cache) {
		for_each_possible_cpu(cpu)
			check_mem_cache(per_cpu_ptr(ma->cache, cpu));
	}
	if (ma->caches) {
		for_each_possible_cpu(cpu) {
			struct bpf_mem_caches *cc = per_cpu_ptr(ma->caches, cpu);
			for (i = 0; i < NUM_CACHES; i++)
				check_mem_cache(&cc->cache[i]);
		}
	}
}

// Callable only when no callback can still run, since callbacks reach into this memory. The
// cleared pointers make a repeated bpf_mem_alloc_destroy return early.
static void free_mem_alloc_no_barrier(struct bpf_mem_alloc *ma)
{
	check_leaked_objs(ma);
	free_percpu(ma->cache);
	free_percpu(ma->caches);
	ma->cache = nullptr;
	ma->caches = nullptr;
}

static void free_mem_alloc(struct bpf_mem_alloc *ma)
{
	// Callbacks still pending point into the caches: wait for both flavours first.
	rcu_barrier_tasks_trace();
	rcu_barrier();
	free_mem_alloc_no_barrier(ma);
}

static void free_mem_alloc_deferred(struct work_struct *work)
{
	struct bpf_mem_alloc *ma = container_of(work, struct bpf_mem_alloc, work);

	free_mem_alloc(ma);
	kfree(ma);
}

static void destroy_mem_alloc(struct bpf_mem_alloc *ma, int rcu_in_progress)
{
	struct bpf_mem_alloc *copy;

	if (!rcu_in_progress) {
		free_mem_alloc_no_barrier(ma);
		return;
	}
	copy = (struct bpf_mem_alloc *)kmemdup(ma, sizeof(*ma), GFP_KERNEL);
	if (!copy) {
		// Without memory for the copy, the wait happens here in the caller.
		free_mem_alloc(ma);
		return;
	}
	// The owner may go away at once; the copy carries the caches to the work.
	memset(ma, 0, sizeof(*ma));
	INIT_WORK(&copy->work, free_mem_alloc_deferred);
	queue_work(system_unbound_wq, &copy->work);
}

// The order matters: draining is set first so that later steps free directly, then a queued or
// running refill is waited out, and only then are the lists emptied. A non-zero result means
// callbacks are still pending.
static int drain_cache_for_destroy(struct bpf_mem_cache *c)
{
	WRITE_ONCE(c->draining, true);
	irq_work_sync(&c->refill_work);
	drain_mem_cache(c);
	return atomic_read(&c->call_rcu_ttrace_in_progress) + atomic_read(&c->call_rcu_in_progress);
}

// The caller must have ended all allocation and freeing on every CPU, because the drain takes
// several lists with plain steps. An ma with no caches is left alone.
void bpf_mem_alloc_destroy(struct bpf_mem_alloc *ma)
{
	int cpu, i, rcu_in_progress = 0;

	if (ma->cache) {
		for_each_possible_cpu(cpu)
			rcu_in_progress += drain_cache_for_destroy(per_cpu_ptr(ma->cache, cpu));
	}
	if (ma->caches) {
		for_each_possible_cpu(cpu) {
			struct bpf_mem_caches *cc = per_cpu_ptr(ma->caches, cpu);
			for (i = 0; i < NUM_CACHES; i++)
				rcu_in_progress += drain_cache_for_destroy(&cc->cache[i]);
		}
	}
	if (!ma->cache && !ma->caches)
		return;
	if (ma->objcg)
		obj_cgroup_put(ma->objcg);
	ma->objcg = nullptr;
	destroy_mem_alloc(ma, rcu_in_progress);
}

// ---- Taking and giving back ----

static void *unit_alloc(struct bpf_mem_cache *c)
{
	struct llist_node *llnode = nullptr;
	unsigned long flags;
	int cnt = 0;

	// Interrupts stay off until the refill is queued, so that it runs as soon as they are on.
	local_irq_save(flags);
	// An allocation that interrupts another operation gets null; cnt stays 0, which still raises a
	// refill.
	if (guard_enter(c)) {
		llnode = __llist_del_first(&c->free_llist);
		// Off the list the link word is unused, so it records the cache, which the free paths read
		// back.
		if (llnode) {
			cnt = --c->free_cnt;
			*(struct bpf_mem_cache **)llnode = c;
		}
	}
	guard_leave(c);
	WARN_ON(cnt < 0);
	if (cnt < c->low_watermark)
		irq_work_raise(c);
	local_irq_restore(flags);
	return llnode;
}

// The object can be handed out again at once, with no grace period in between; use unit_free_rcu
// when readers may still hold it.
static void unit_free(struct bpf_mem_cache *c, void *ptr)
{
	struct llist_node *llnode = (struct llist_node *)((char *)ptr - LLIST_NODE_SZ);
	unsigned long flags;
	int cnt = 0;

	// Must be read before the list add, which overwrites this word with the link.
	c->tgt = *(struct bpf_mem_cache **)llnode;
	local_irq_save(flags);
	if (guard_enter(c)) {
		__llist_add(llnode, &c->free_llist);
		cnt = ++c->free_cnt;
	} else {
		// Interrupted an operation on this list: the atomic list takes it, a free never fails.
		llist_add(llnode, &c->free_llist_extra);
	}
	guard_leave(c);
	if (cnt > c->high_watermark)
		irq_work_raise(c);
	local_irq_restore(flags);
}

static void unit_free_rcu(struct bpf_mem_cache *c, void *ptr)
{
	struct llist_node *llnode = (struct llist_node *)((char *)ptr - LLIST_NODE_SZ);
	unsigned long flags;

	c->tgt = *(struct bpf_mem_cache **)llnode;
	local_irq_save(flags);
	if (guard_enter(c)) {
		if (!c->free_by_rcu.first)
			c->free_by_rcu_tail = llnode;
		__llist_add(llnode, &c->free_by_rcu);
	} else {
		llist_add(llnode, &c->free_llist_extra_rcu);
	}
	guard_leave(c);
	// With a wait already running, a refill could not start another, so the object leaves with a
	// later run.
	if (!atomic_read(&c->call_rcu_in_progress))
		irq_work_raise(c);
	local_irq_restore(flags);
}

void *bpf_mem_sized_alloc(struct bpf_mem_alloc *ma, size_t size)
{
	if (!size)
		return nullptr;
	// With an 8-byte header a request for 96 bytes needs 104 and so comes from the 128-byte class.
	int idx = bpf_mem_cache_idx(size + LLIST_NODE_SZ);
	if (idx < 0)
		return nullptr;
	void *ret = unit_alloc(&this_cpu_ptr(ma->caches)->cache[idx]);
	return ret ? (char *)ret + LLIST_NODE_SZ : nullptr;
}

void *bpf_mem_cache_alloc(struct bpf_mem_alloc *ma)
{
	void *ret = unit_alloc(this_cpu_ptr(ma->cache));
	return ret ? (char *)ret + LLIST_NODE_SZ : nullptr;
}

void *bpf_mem_cache_alloc_flags(struct bpf_mem_alloc *ma, gfp_t flags)
{
	struct bpf_mem_cache *c = this_cpu_ptr(ma->cache);
	void *ret = unit_alloc(c);

	// Only callers that may sleep get this second try. The object bypasses unit_alloc, so the
	// owner must be written into its header here.
	if (!ret && flags == GFP_KERNEL) {
		struct mem_cgroup *old_memcg = set_active_memcg(cache_memcg(c));
		ret = __alloc(c, NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN | __GFP_ACCOUNT);
		if (ret)
			*(struct bpf_mem_cache **)ret = c;
		set_active_memcg(old_memcg);
	}
	return ret ? (char *)ret + LLIST_NODE_SZ : nullptr;
}

// The cache an object goes back to: this CPU's, of the class the object came from.
static struct bpf_mem_cache *free_cache(struct bpf_mem_alloc *ma, void *ptr)
{
	if (ma->cache)
		return this_cpu_ptr(ma->cache);
	// Only the address is passed in, so the size class has to come from the header.
	struct bpf_mem_cache *from = *(struct bpf_mem_cache **)((char *)ptr - LLIST_NODE_SZ);
	int idx = bpf_mem_cache_idx((size_t)from->unit_size);
	if (WARN_ON_ONCE(idx < 0))
		return nullptr;
	return &this_cpu_ptr(ma->caches)->cache[idx];
}

void bpf_mem_cache_free(struct bpf_mem_alloc *ma, void *ptr)
{
	if (!ptr)
		return;
	struct bpf_mem_cache *c = free_cache(ma, ptr);
	if (c)
		unit_free(c, ptr);
}

void bpf_mem_cache_free_rcu(struct bpf_mem_alloc *ma, void *ptr)
{
	if (!ptr)
		return;
	struct bpf_mem_cache *c = free_cache(ma, ptr);
	if (c)
		unit_free_rcu(c, ptr);
}

// Bypasses the caches and every grace period, so the caller must have waited for readers itself.
// It frees one block, so a per-CPU area in slot 1 would stay allocated.
void bpf_mem_cache_raw_free(void *ptr)
{
	if (!ptr)
		return;
	kfree((char *)ptr - LLIST_NODE_SZ);
}

// ---- The size-class allocator of start-up ----

struct bpf_mem_alloc bpf_global_ma;
// Stays false until the late initcall has set up bpf_global_ma, and after a failure.
bool bpf_global_ma_set;

static int bpf_global_ma_init(void)
{
	int ret = bpf_mem_alloc_init(&bpf_global_ma, 0, false);

	bpf_global_ma_set = !ret;
	return ret;
}
late_initcall(bpf_global_ma_init);
