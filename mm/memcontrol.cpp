// Memory control groups: the controller's per-cgroup record and its
// lifecycle, the walk over a subtree with reclaim's shared positions, the
// effective protections, LRU vectors per cgroup, charging and uncharging
// of folios with a per-CPU pre-charge stock, and the cgroup statistics
// folded up the tree by the cgroup core's flush.
#include <zelvo/memcontrol.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/printk.h>
#include <zelvo/mm.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/oom.h>
#include <zelvo/percpu.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/jiffies.h>
#include <zelvo/seq_buf.h>
#include <zelvo/string.h>
#include <zelvo/kstrtox.h>
#include <zelvo/log2.h>
#include <zelvo/rcupdate.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/shrinker.h>

#include "slab.h"
#include <zelvo/init.h>

struct static_key memcg_kmem_online_key = STATIC_KEY_INIT_FALSE;

bool memcg_kmem_switched_off(void) { return true; }

struct obj_cgroup *obj_cgroup_of_current(void) { return nullptr; }

int objcg_charge_bytes(struct obj_cgroup *objcg, gfp_t gfp, size_t bytes) { return 0; }

void objcg_uncharge_bytes(struct obj_cgroup *objcg, size_t bytes) {}

void objcg_mod_slab_state(struct obj_cgroup *objcg, struct pglist_data *pgdat, enum node_stat_item item, int delta)
{
}

int slab_alloc_objcg_vector(struct slab *slab, struct kmem_cache *s, gfp_t gfp, bool new_slab)
{
	unsigned int objects = slab_objects(slab);
	void *vec = kcalloc(objects, sizeof(struct obj_cgroup *), gfp & ~__GFP_ACCOUNT);
	if (!vec)
		return -ENOMEM;
	slab->memcg_data = (unsigned long)vec | MEMCG_DATA_OBJCGS;
	return 0;
}

void slab_free_objcg_vector(struct slab *slab)
{
	if (slab->memcg_data > MEMCG_DATA_FLAGS_MASK)
		kfree((void *)(slab->memcg_data & ~MEMCG_DATA_FLAGS_MASK));
	slab->memcg_data = 0;
}

struct mem_cgroup *root_mem_cgroup;
struct mem_cgroup *int_active_memcg;
DEFINE_IDR(memcg_id_map);

// Boot switches of "cgroup.memory=".
static bool memcg_no_socket, memcg_no_kmem, memcg_no_bpf;
int memcg_sockets_enabled_key, memcg_bpf_enabled_key;

#define MEMCG_ID_MAX 65535
#define MEMCG_RECLAIM_RETRIES 16
// Larger charges never call the cgroup OOM killer nor retry after partial reclaim.
#define MEMCG_COSTLY_ORDER 3
#define MEMCG_RECLAIM_MAY_SWAP 2

/* ---- Finding a cgroup ---- */

static bool memcg_in_subtree(struct mem_cgroup *memcg, struct mem_cgroup *root)
{
	for (; memcg; memcg = parent_mem_cgroup(memcg))
		if (memcg == root)
			return true;
	return false;
}

struct mem_cgroup *mem_cgroup_from_task(struct task_struct *task)
{
	if (!task || mem_cgroup_disabled())
		return nullptr;
	return mem_cgroup_from_css(task_css(task, memory_cgrp_id));
}

struct mem_cgroup *set_active_memcg(struct mem_cgroup *memcg)
{
	struct mem_cgroup *old;
	if (!in_task()) {
		old = int_active_memcg;
		int_active_memcg = memcg;
	} else {
		old = current->active_memcg;
		current->active_memcg = memcg;
	}
	return old;
}

static struct mem_cgroup *active_memcg(void)
{
	return in_task() ? current->active_memcg : int_active_memcg;
}

struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm)
{
	struct mem_cgroup *memcg;

	if (mem_cgroup_disabled())
		return nullptr;
	if (!mm) {
		memcg = active_memcg();
		if (memcg) {
			css_get(&memcg->css);
			return memcg;
		}
		mm = current->mm;
		if (!mm)
			return root_mem_cgroup;
	}
	rcu_read_lock();
	do {
		struct task_struct *owner = READ_ONCE(mm->owner);
		memcg = owner ? mem_cgroup_from_task(owner) : nullptr;
		if (!memcg)
			memcg = root_mem_cgroup;
	} while (!css_tryget(&memcg->css));
	rcu_read_unlock();
	return memcg;
}

bool mm_match_cgroup(struct mm_struct *mm, struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || !mm)
		return false;
	rcu_read_lock();
	struct task_struct *owner = READ_ONCE(mm->owner);
	struct mem_cgroup *task_memcg = owner ? mem_cgroup_from_task(owner) : nullptr;
	bool match = task_memcg && memcg_in_subtree(task_memcg, memcg);
	rcu_read_unlock();
	return match;
}

struct mem_cgroup *memcg_from_id(unsigned short id)
{
	if (mem_cgroup_disabled())
		return nullptr;
	return (struct mem_cgroup *)idr_find(&memcg_id_map, id);
}

struct mem_cgroup *memcg_id_get_online(struct mem_cgroup *memcg)
{
	while (!refcount_inc_not_zero(&memcg->id_refs)) {
		if (mem_cgroup_is_root(memcg)) {
			WARN_ON_ONCE(1);
			break;
		}
		memcg = parent_mem_cgroup(memcg);
		if (!memcg)
			memcg = root_mem_cgroup;
	}
	return memcg;
}

static void memcg_id_remove(struct mem_cgroup *memcg)
{
	if (memcg->id > 0) {
		idr_remove(&memcg_id_map, (unsigned long)memcg->id);
		memcg->id = 0;
	}
}

void memcg_id_put_many(struct mem_cgroup *memcg, unsigned int n)
{
	if (refcount_sub_and_test((int)n, &memcg->id_refs)) {
		memcg_id_remove(memcg);
		// The reference the id held since online.
		css_put(&memcg->css);
	}
}

/* ---- The folio charge word and LRU vectors ---- */

struct mem_cgroup *folio_memcg(struct folio *folio)
{
	unsigned long word = READ_ONCE(folio->page.charge);
	if (!word || (word & MEMCG_DATA_OBJCGS))
		return nullptr;
	if (word & MEMCG_DATA_KMEM)
		return ((struct obj_cgroup *)(word & ~MEMCG_DATA_FLAGS_MASK))->memcg;
	return (struct mem_cgroup *)word;
}

struct mem_cgroup *folio_memcg_or_root(struct folio *folio)
{
	struct mem_cgroup *memcg = memcg_on_dfl() ? folio_memcg(folio) : nullptr;
	return memcg ? memcg : root_mem_cgroup;
}

struct lruvec *memcg_lruvec(struct mem_cgroup *memcg, struct pglist_data *pgdat)
{
	struct lruvec *lruvec;

	if (mem_cgroup_disabled() || !memcg || mem_cgroup_is_root(memcg))
		lruvec = &pgdat->lruvec;
	else
		lruvec = &memcg->nodeinfo[pgdat->node_number]->lruvec;
	if (unlikely(lruvec->node != pgdat))
		lruvec->node = pgdat;
	return lruvec;
}

static bool lruvec_is_node_own(struct lruvec *lruvec) { return lruvec == &lruvec_pgdat(lruvec)->lruvec; }

struct mem_cgroup *lruvec_memcg(struct lruvec *lruvec)
{
	if (mem_cgroup_disabled())
		return nullptr;
	if (lruvec_is_node_own(lruvec))
		return root_mem_cgroup;
	return container_of(lruvec, struct memcg_node_info, lruvec)->memcg;
}

static struct memcg_node_info *lruvec_node_info(struct lruvec *lruvec)
{
	if (lruvec_is_node_own(lruvec))
		return root_mem_cgroup->nodeinfo[lruvec_pgdat(lruvec)->node_number];
	return container_of(lruvec, struct memcg_node_info, lruvec);
}

struct lruvec *parent_lruvec(struct lruvec *lruvec)
{
	struct mem_cgroup *parent = parent_mem_cgroup(lruvec_memcg(lruvec));
	return parent ? memcg_lruvec(parent, lruvec_pgdat(lruvec)) : nullptr;
}

struct lruvec *folio_lruvec(struct folio *folio)
{
	return memcg_lruvec(folio_memcg(folio), page_pgdat(&folio->page));
}

struct lruvec *folio_lruvec_lock(struct folio *folio)
{
	struct lruvec *lruvec = folio_lruvec(folio);
	spin_lock_irq(&lruvec->lock);
	return lruvec;
}

struct lruvec *folio_lruvec_lock_saving_irq(struct folio *folio, unsigned long *flags)
{
	struct lruvec *lruvec = folio_lruvec(folio);
	spin_lock_irqsave(&lruvec->lock, *flags);
	return lruvec;
}

void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int zid, int nr_pages)
{
	if (mem_cgroup_disabled())
		return;
	long *size = &lruvec_node_info(lruvec)->lru_zone_size[zid][lru];
	if (nr_pages < 0)
		*size += nr_pages;
	if (WARN_ONCE(*size < 0, "%s(%p, %d, %d): lru_size %ld\n", "mem_cgroup_update_lru_size", (void *)lruvec,
		      (int)lru, nr_pages, *size))
		*size = 0;
	if (nr_pages > 0)
		*size += nr_pages;
}

unsigned long mem_cgroup_lru_zone_size(struct lruvec *lruvec, enum lru_list lru, int zid)
{
	if (mem_cgroup_disabled())
		return 0;
	return (unsigned long)READ_ONCE(lruvec_node_info(lruvec)->lru_zone_size[zid][lru]);
}

/* ---- Walking a subtree ---- */

struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *cookie)
{
	struct memcg_reclaim_iter *iter = nullptr;
	struct mem_cgroup *pos = nullptr, *memcg = nullptr;
	struct cgroup_subsys_state *css;

	if (mem_cgroup_disabled())
		return nullptr;
	if (!root)
		root = root_mem_cgroup;
	rcu_read_lock();
	if (cookie) {
		iter = &root->nodeinfo[cookie->pgdat->node_number]->iter;
		if (!prev)
			cookie->generation = iter->generation;
		else if (cookie->generation != iter->generation)
			goto out_unlock;
		for (;;) {
			pos = READ_ONCE(iter->position);
			if (!pos || css_tryget(&pos->css))
				break;
			// A dying cgroup: forget it and read again.
			__atomic_compare_exchange_n(&iter->position, &pos, (struct mem_cgroup *)nullptr, false,
						    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
		}
	} else if (prev) {
		pos = prev;
	}
	css = pos ? &pos->css : nullptr;
	for (;;) {
		css = css_next_descendant_pre(css, &root->css);
		if (!css) {
			// A fresh walker gets at least one cgroup: start over.
			if (!prev)
				continue;
			break;
		}
		if (css == &root->css || css_tryget(css)) {
			memcg = mem_cgroup_from_css(css);
			break;
		}
	}
	if (cookie) {
		// The position holds no reference: a released cgroup clears itself out.
		struct mem_cgroup *seen = pos;
		__atomic_compare_exchange_n(&iter->position, &seen, memcg, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
		if (pos)
			css_put(&pos->css);
		if (!memcg)
			iter->generation++;
	}
out_unlock:
	rcu_read_unlock();
	if (prev && prev != root)
		css_put(&prev->css);
	return memcg;
}

void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev)
{
	if (!root)
		root = root_mem_cgroup;
	if (prev && prev != root)
		css_put(&prev->css);
}

/* ---- Protection ---- */

static unsigned long effective_protection(unsigned long usage, unsigned long parent_usage, unsigned long setting,
					  unsigned long parent_effective, unsigned long siblings_protected)
{
	unsigned long protected_ = usage < setting ? usage : setting;
	unsigned long ep;

	// Overcommitted children share the parent's protection by their protected usage.
	if (siblings_protected > parent_effective)
		return (unsigned long)((u64)protected_ * parent_effective / siblings_protected);
	ep = protected_;
	// Protection the parent leaves unclaimed goes to children by their
	// unprotected usage. Both products can pass 32 bits.
	if ((cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_RECURSIVE_PROT) && parent_effective > siblings_protected &&
	    parent_usage > siblings_protected && usage > protected_) {
		u64 unclaimed = (u64)(parent_effective - siblings_protected) * (usage - protected_);
		ep += (unsigned long)(unclaimed / (parent_usage - siblings_protected));
	}
	return ep;
}

void mem_cgroup_calculate_protection(struct mem_cgroup *root, struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled())
		return;
	if (!root)
		root = root_mem_cgroup;
	if (memcg == root)
		return;
	unsigned long usage = page_counter_read(&memcg->memory);
	if (!usage)
		return;
	struct mem_cgroup *parent = parent_mem_cgroup(memcg);
	if (parent == root) {
		WRITE_ONCE(memcg->memory.effective_min, READ_ONCE(memcg->memory.min));
		WRITE_ONCE(memcg->memory.effective_low, READ_ONCE(memcg->memory.low));
		return;
	}
	unsigned long parent_usage = page_counter_read(&parent->memory);
	WRITE_ONCE(memcg->memory.effective_min,
		   effective_protection(usage, parent_usage, READ_ONCE(memcg->memory.min),
					READ_ONCE(parent->memory.effective_min),
					(unsigned long)atomic_long_read(&parent->memory.children_protected_min)));
	WRITE_ONCE(memcg->memory.effective_low,
		   effective_protection(usage, parent_usage, READ_ONCE(memcg->memory.low),
					READ_ONCE(parent->memory.effective_low),
					(unsigned long)atomic_long_read(&parent->memory.children_protected_low)));
}

/* ---- Statistics ---- */

// The events a cgroup tracks, in slot order.
static const enum vm_event_item memcg_vm_event_stat[NR_MEMCG_EVENTS] = {
	PGPGIN,		 PGPGOUT,	     PGSCAN_KSWAPD, PGSCAN_DIRECT, PGSCAN_KHUGEPAGED,
	PGSTEAL_KSWAPD,	 PGSTEAL_DIRECT,     PGSTEAL_KHUGEPAGED, PGFAULT, PGMAJFAULT,
	PGREFILL,	 PGACTIVATE,	     PGDEACTIVATE,  PGLAZYFREE,	   PGLAZYFREED,
};
// Slot + 1 of each system event, 0 when a cgroup does not track it.
static u8 memcg_events_index[NR_VM_EVENT_ITEMS];

static void memcg_build_events_index(void)
{
	for (int i = 0; i < NR_MEMCG_EVENTS; i++)
		memcg_events_index[memcg_vm_event_stat[i]] = (u8)(i + 1);
}

static int memcg_event_slot(enum vm_event_item item) { return (int)memcg_events_index[item] - 1; }

unsigned int memcg_stats_updates;
atomic_t memcg_flush_threshold;
static atomic_t memcg_flush_ongoing;
static u64 memcg_flush_next_time;
static struct delayed_work memcg_stats_flush_work;

#define MEMCG_FLUSH_PERIOD 200
#define MEMCG_UPDATES_PER_STEP 64

static void memcg_rstat_updated(struct mem_cgroup *memcg, long delta)
{
	if (!delta)
		return;
	cgroup_rstat_mark_updated(memcg->css.cgroup, 0);
	memcg_stats_updates += (unsigned int)(delta < 0 ? -delta : delta);
	if (memcg_stats_updates > MEMCG_UPDATES_PER_STEP) {
		// Once past the CPU count the threshold is not written again.
		if (atomic_read(&memcg_flush_threshold) <= (int)num_online_cpus())
			atomic_add((int)(memcg_stats_updates / MEMCG_UPDATES_PER_STEP), &memcg_flush_threshold);
		memcg_stats_updates = 0;
	}
}

void memcg_mod_state(struct mem_cgroup *memcg, int item, long delta)
{
	if (mem_cgroup_disabled() || !memcg)
		return;
	unsigned long flags;
	local_irq_save(flags);
	memcg->stats_cpu->state[item] += delta;
	memcg_rstat_updated(memcg, delta);
	local_irq_restore(flags);
}

void memcg_mod_node_state(struct lruvec *lruvec, enum node_stat_item item, long delta)
{
	struct memcg_node_info *pn = lruvec_node_info(lruvec);
	unsigned long flags;

	local_irq_save(flags);
	pn->stats_cpu->state[item] += delta;
	pn->memcg->stats_cpu->state[item] += delta;
	memcg_rstat_updated(pn->memcg, delta);
	local_irq_restore(flags);
}

void lruvec_mod_state(struct lruvec *lruvec, enum node_stat_item item, long delta)
{
	mod_node_page_state(lruvec_pgdat(lruvec), item, delta);
	if (!mem_cgroup_disabled())
		memcg_mod_node_state(lruvec, item, delta);
}

void __mod_lruvec_page_state(struct page *page, enum node_stat_item item, long delta)
{
	struct folio *folio = page_folio(page);
	struct pglist_data *pgdat = page_pgdat(page);
	struct mem_cgroup *memcg = mem_cgroup_disabled() ? nullptr : folio_memcg(folio);

	if (!memcg) {
		mod_node_page_state(pgdat, item, delta);
		return;
	}
	lruvec_mod_state(memcg_lruvec(memcg, pgdat), item, delta);
}

unsigned long lruvec_page_state(struct lruvec *lruvec, enum node_stat_item item)
{
	long v;
	// The root's vector is the node's: its live node counters are exact.
	if (mem_cgroup_disabled() || lruvec_is_node_own(lruvec))
		v = node_page_state(lruvec_pgdat(lruvec), item);
	else
		v = READ_ONCE(lruvec_node_info(lruvec)->state[item]);
	return v > 0 ? (unsigned long)v : 0;
}

unsigned long lruvec_page_state_local(struct lruvec *lruvec, enum node_stat_item item)
{
	long v;
	// The root's vector is the node's: its live node counters are exact.
	if (mem_cgroup_disabled() || lruvec_is_node_own(lruvec))
		v = node_page_state(lruvec_pgdat(lruvec), item);
	else
		v = READ_ONCE(lruvec_node_info(lruvec)->state_local[item]);
	return v > 0 ? (unsigned long)v : 0;
}

unsigned long memcg_page_state(struct mem_cgroup *memcg, int item)
{
	long v = READ_ONCE(memcg->stats->state[item]);
	return v > 0 ? (unsigned long)v : 0;
}

unsigned long memcg_page_state_local(struct mem_cgroup *memcg, int item)
{
	long v = READ_ONCE(memcg->stats->state_local[item]);
	return v > 0 ? (unsigned long)v : 0;
}

void memcg_count_events(struct mem_cgroup *memcg, enum vm_event_item item, unsigned long count)
{
	int slot = memcg_event_slot(item);
	if (mem_cgroup_disabled() || !memcg || slot < 0)
		return;
	unsigned long flags;
	local_irq_save(flags);
	memcg->stats_cpu->events[slot] += count;
	memcg_rstat_updated(memcg, (long)count);
	local_irq_restore(flags);
}

unsigned long memcg_events(struct mem_cgroup *memcg, enum vm_event_item item)
{
	int slot = memcg_event_slot(item);
	return slot < 0 ? 0 : READ_ONCE(memcg->stats->events[slot]);
}

unsigned long memcg_events_local(struct mem_cgroup *memcg, enum vm_event_item item)
{
	int slot = memcg_event_slot(item);
	return slot < 0 ? 0 : READ_ONCE(memcg->stats->events_local[slot]);
}

void count_memcg_folio_events(struct folio *folio, enum vm_event_item item, unsigned long nr)
{
	if (mem_cgroup_disabled())
		return;
	memcg_count_events(folio_memcg(folio), item, nr);
}

void count_memcg_event_mm(struct mm_struct *mm, enum vm_event_item item)
{
	if (mem_cgroup_disabled() || !mm)
		return;
	rcu_read_lock();
	struct task_struct *owner = READ_ONCE(mm->owner);
	struct mem_cgroup *memcg = owner ? mem_cgroup_from_task(owner) : nullptr;
	if (memcg)
		memcg_count_events(memcg, item, 1);
	rcu_read_unlock();
}

// Folds one set of per-CPU counters into the totals and the parent's pending deltas.
static void memcg_fold(long *totals, long *locals, long *pending, long *parent_pending, const long *cpu, long *prev,
		       int n)
{
	for (int i = 0; i < n; i++) {
		long delta = pending[i];
		if (delta)
			pending[i] = 0;
		long v = READ_ONCE(cpu[i]);
		if (v != prev[i]) {
			long d = v - prev[i];
			prev[i] = v;
			locals[i] += d;
			delta += d;
		}
		if (delta) {
			totals[i] += delta;
			if (parent_pending)
				parent_pending[i] += delta;
		}
	}
}

void memcg_css_rstat_flush(struct cgroup_subsys_state *css, int cpu)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	struct mem_cgroup *parent = parent_mem_cgroup(memcg);
	struct memcg_stats_cpu *sc = per_cpu_ptr(memcg->stats_cpu, cpu);
	struct memcg_stats *st = memcg->stats;

	memcg_fold(st->state, st->state_local, st->state_pending, parent ? parent->stats->state_pending : nullptr,
		   sc->state, sc->state_prev, MEMCG_NR_STAT);
	// Event counts are unsigned; the fold's arithmetic is the same.
	memcg_fold((long *)st->events, (long *)st->events_local, (long *)st->events_pending,
		   parent ? (long *)parent->stats->events_pending : nullptr, (const long *)sc->events,
		   (long *)sc->events_prev, NR_MEMCG_EVENTS);
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		struct memcg_node_info *pn = memcg->nodeinfo[nid];
		struct memcg_node_info *ppn = parent ? parent->nodeinfo[nid] : nullptr;
		struct memcg_node_stats_cpu *nc = per_cpu_ptr(pn->stats_cpu, cpu);
		memcg_fold(pn->state, pn->state_local, pn->state_pending, ppn ? ppn->state_pending : nullptr,
			   nc->state, nc->state_prev, NR_VM_NODE_STAT_ITEMS);
	}
}

void memcg_flush_stats_now(void)
{
	if (mem_cgroup_disabled())
		return;
	if (atomic_read(&memcg_flush_ongoing) || atomic_xchg(&memcg_flush_ongoing, 1))
		return;
	WRITE_ONCE(memcg_flush_next_time, get_jiffies_64() + 2 * MEMCG_FLUSH_PERIOD);
	cgroup_rstat_flush(root_mem_cgroup->css.cgroup);
	atomic_set(&memcg_flush_threshold, 0);
	atomic_set(&memcg_flush_ongoing, 0);
}

void memcg_flush_stats(void)
{
	if (atomic_read(&memcg_flush_threshold) > (int)num_online_cpus())
		memcg_flush_stats_now();
}

void memcg_flush_stats_ratelimited(void)
{
	if (time_after64(get_jiffies_64(), READ_ONCE(memcg_flush_next_time)))
		memcg_flush_stats();
}

static void memcg_flush_stats_work(struct work_struct *work)
{
	(void)work;
	memcg_flush_stats_now();
	queue_delayed_work(system_unbound_wq, &memcg_stats_flush_work, MEMCG_FLUSH_PERIOD);
}

// The usage-threshold check and the soft-limit tree come with the
// version-1 files; pacing them is done here.
static void memcg_threshold_check(struct mem_cgroup *memcg, bool memsw) { (void)memcg, (void)memsw; }
static void memcg_soft_limit_update(struct mem_cgroup *memcg, int nid) { (void)memcg, (void)nid; }

void memcg_check_events(struct mem_cgroup *memcg, int nid)
{
	struct memcg_stats_cpu *sc = this_cpu_ptr(memcg->stats_cpu);

	if ((long)(sc->page_events - sc->threshold_target) < 0)
		return;
	sc->threshold_target = sc->page_events + 128;
	bool soft_due = (long)(sc->page_events - sc->soft_limit_target) >= 0;
	if (soft_due)
		sc->soft_limit_target = sc->page_events + 1024;
	for (struct mem_cgroup *m = memcg; m; m = parent_mem_cgroup(m)) {
		memcg_threshold_check(m, false);
		if (!memcg_on_dfl())
			memcg_threshold_check(m, true);
	}
	if (soft_due)
		memcg_soft_limit_update(memcg, nid);
}

void memcg_memory_event(struct mem_cgroup *memcg, enum memcg_memory_event event)
{
	if (mem_cgroup_disabled() || !memcg)
		return;
	bool swap_event = event == MEMCG_SWAP_HIGH || event == MEMCG_SWAP_MAX || event == MEMCG_SWAP_FAIL;

	atomic_long_inc(&memcg->memory_events_local[event]);
	if (!swap_event)
		cgroup_file_notify(&memcg->events_local_file);
	do {
		atomic_long_inc(&memcg->memory_events[event]);
		cgroup_file_notify(swap_event ? &memcg->swap_events_file : &memcg->events_file);
		if (!memcg_on_dfl() || (cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS))
			break;
	} while ((memcg = parent_mem_cgroup(memcg)) && !mem_cgroup_is_root(memcg));
}

void memcg_memory_event_mm(struct mm_struct *mm, enum memcg_memory_event event)
{
	if (mem_cgroup_disabled() || !mm)
		return;
	rcu_read_lock();
	struct task_struct *owner = READ_ONCE(mm->owner);
	struct mem_cgroup *memcg = owner ? mem_cgroup_from_task(owner) : nullptr;
	if (memcg)
		memcg_memory_event(memcg, event);
	rcu_read_unlock();
}

/* memory.stat */

struct memory_stat_row {
	const char *name;
	int item;
	unsigned int unit;
};
static const struct memory_stat_row memory_stats[] = {
	{"anon", NR_ANON_MAPPED, 4096},
	{"file", NR_FILE_PAGES, 4096},
	{"kernel", MEMCG_KMEM, 4096},
	{"kernel_stack", NR_KERNEL_STACK_KB, 1024},
	{"pagetables", NR_PAGETABLE, 4096},
	{"sec_pagetables", NR_SECONDARY_PAGETABLE, 4096},
	{"percpu", MEMCG_PERCPU_B, 1},
	{"sock", MEMCG_SOCK, 4096},
	{"vmalloc", MEMCG_VMALLOC, 4096},
	{"shmem", NR_SHMEM, 4096},
	{"file_mapped", NR_FILE_MAPPED, 4096},
	{"file_dirty", NR_FILE_DIRTY, 4096},
	{"file_writeback", NR_WRITEBACK, 4096},
	{"swapcached", NR_SWAPCACHE, 4096},
	{"inactive_anon", NR_INACTIVE_ANON, 4096},
	{"active_anon", NR_ACTIVE_ANON, 4096},
	{"inactive_file", NR_INACTIVE_FILE, 4096},
	{"active_file", NR_ACTIVE_FILE, 4096},
	{"unevictable", NR_UNEVICTABLE, 4096},
	{"slab_reclaimable", NR_SLAB_RECLAIMABLE_B, 1},
	{"slab_unreclaimable", NR_SLAB_UNRECLAIMABLE_B, 1},
	{"workingset_refault_anon", WORKINGSET_REFAULT_ANON, 1},
	{"workingset_refault_file", WORKINGSET_REFAULT_FILE, 1},
	{"workingset_activate_anon", WORKINGSET_ACTIVATE_ANON, 1},
	{"workingset_activate_file", WORKINGSET_ACTIVATE_FILE, 1},
	{"workingset_restore_anon", WORKINGSET_RESTORE_ANON, 1},
	{"workingset_restore_file", WORKINGSET_RESTORE_FILE, 1},
	{"workingset_nodereclaim", WORKINGSET_NODERECLAIM, 1},
};

static const struct memory_stat_row memory_stats_v1[] = {
	{"cache", NR_FILE_PAGES, 4096},
	{"rss", NR_ANON_MAPPED, 4096},
	{"shmem", NR_SHMEM, 4096},
	{"mapped_file", NR_FILE_MAPPED, 4096},
	{"dirty", NR_FILE_DIRTY, 4096},
	{"writeback", NR_WRITEBACK, 4096},
	{"workingset_refault_anon", WORKINGSET_REFAULT_ANON, 1},
	{"workingset_refault_file", WORKINGSET_REFAULT_FILE, 1},
	{"swap", MEMCG_SWAP, 4096},
};
static const enum vm_event_item memory_events_v1[] = {PGPGIN, PGPGOUT, PGFAULT, PGMAJFAULT};
static const char *const lru_list_names[NR_LRU_LISTS] = {
	"inactive_anon", "active_anon", "inactive_file", "active_file", "unevictable",
};

static const char *vm_event_name(enum vm_event_item item)
{
	return vmstat_names[(int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + 2 + (int)item];
}

static void memory_stat_format_v2(struct mem_cgroup *memcg, struct seq_buf *s)
{
	for (const auto &row : memory_stats) {
		seq_buf_printf(s, "%s %llu\n", row.name, (unsigned long long)memcg_page_state(memcg, row.item) * row.unit);
		if (row.item == NR_SLAB_UNRECLAIMABLE_B)
			seq_buf_printf(s, "slab %llu\n",
				       (unsigned long long)memcg_page_state(memcg, NR_SLAB_RECLAIMABLE_B) +
					       memcg_page_state(memcg, NR_SLAB_UNRECLAIMABLE_B));
	}
	seq_buf_printf(s, "pgscan %lu\n",
		       memcg_events(memcg, PGSCAN_KSWAPD) + memcg_events(memcg, PGSCAN_DIRECT) +
			       memcg_events(memcg, PGSCAN_KHUGEPAGED));
	seq_buf_printf(s, "pgsteal %lu\n",
		       memcg_events(memcg, PGSTEAL_KSWAPD) + memcg_events(memcg, PGSTEAL_DIRECT) +
			       memcg_events(memcg, PGSTEAL_KHUGEPAGED));
	for (int i = 0; i < NR_MEMCG_EVENTS; i++) {
		enum vm_event_item item = memcg_vm_event_stat[i];
		if (item == PGPGIN || item == PGPGOUT)
			continue;
		seq_buf_printf(s, "%s %lu\n", vm_event_name(item),
			       memcg_events(memcg, item));
	}
}

static unsigned long memcg_lru_pages(struct mem_cgroup *memcg, enum lru_list lru, bool local)
{
	return local ? memcg_page_state_local(memcg, (int)NR_INACTIVE_ANON + (int)lru)
		     : memcg_page_state(memcg, (int)NR_INACTIVE_ANON + (int)lru);
}

static void memory_stat_format_v1(struct mem_cgroup *memcg, struct seq_buf *s)
{
	for (int pass = 0; pass < 2; pass++) {
		bool local = pass == 0;
		const char *prefix = local ? "" : "total_";
		for (const auto &row : memory_stats_v1) {
			unsigned long v = local ? memcg_page_state_local(memcg, row.item) : memcg_page_state(memcg, row.item);
			seq_buf_printf(s, "%s%s %llu\n", prefix, row.name, (unsigned long long)v * row.unit);
		}
		for (enum vm_event_item item : memory_events_v1)
			seq_buf_printf(s, "%s%s %llu\n", prefix,
				       vm_event_name(item),
				       (unsigned long long)(local ? memcg_events_local(memcg, item)
								  : memcg_events(memcg, item)));
		for (int lru = 0; lru < NR_LRU_LISTS; lru++)
			seq_buf_printf(s, "%s%s %llu\n", prefix, lru_list_names[lru],
				       (unsigned long long)memcg_lru_pages(memcg, (enum lru_list)lru, local) * 4096);
		if (local) {
			unsigned long memory = PAGE_COUNTER_MAX, memsw = PAGE_COUNTER_MAX;
			for (struct mem_cgroup *m = memcg; m; m = parent_mem_cgroup(m)) {
				memory = min(memory, READ_ONCE(m->memory.max));
				memsw = min(memsw, READ_ONCE(m->swap.max));
			}
			seq_buf_printf(s, "hierarchical_memory_limit %llu\n", (unsigned long long)memory * 4096);
			seq_buf_printf(s, "hierarchical_memsw_limit %llu\n", (unsigned long long)memsw * 4096);
		}
	}
}

void memory_stat_format(struct mem_cgroup *memcg, struct seq_buf *s)
{
	memcg_flush_stats();
	if (memcg_on_dfl())
		memory_stat_format_v2(memcg, s);
	else
		memory_stat_format_v1(memcg, s);
	WARN_ON_ONCE(seq_buf_has_overflowed(s));
}

/* ---- Charging ---- */

struct memcg_charge_stock memcg_stock;
static DEFINE_MUTEX(memcg_drain_mutex);

// Version 1 counts memory plus swap in the swap counter.
static bool memcg_memsw(void) { return !memcg_on_dfl(); }

unsigned long memcg_margin(struct mem_cgroup *memcg)
{
	unsigned long count = page_counter_read(&memcg->memory);
	unsigned long limit = READ_ONCE(memcg->memory.max);
	unsigned long margin = count < limit ? limit - count : 0;

	if (memcg_memsw()) {
		count = page_counter_read(&memcg->swap);
		limit = READ_ONCE(memcg->swap.max);
		margin = min(margin, count < limit ? limit - count : 0UL);
	}
	return margin;
}

static bool consume_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	bool done = false;
	unsigned long flags;

	if (nr_pages > MEMCG_CHARGE_BATCH)
		return false;
	local_irq_save(flags);
	if (memcg_stock.cached == memcg && memcg_stock.nr_pages >= nr_pages) {
		memcg_stock.nr_pages -= nr_pages;
		done = true;
	}
	local_irq_restore(flags);
	return done;
}

static void drain_stock(struct memcg_charge_stock *stock)
{
	struct mem_cgroup *old = stock->cached;
	if (!old)
		return;
	if (stock->nr_pages) {
		page_counter_uncharge(&old->memory, stock->nr_pages);
		if (memcg_memsw())
			page_counter_uncharge(&old->swap, stock->nr_pages);
		stock->nr_pages = 0;
	}
	css_put(&old->css);
	stock->cached = nullptr;
}

void memcg_drain_local_stock(void)
{
	unsigned long flags;
	local_irq_save(flags);
	drain_stock(&memcg_stock);
	// The object stock comes with kernel-memory accounting.
	clear_bit(MEMCG_STOCK_DRAIN_PENDING, &memcg_stock.flags);
	local_irq_restore(flags);
}

static void drain_local_stock_work(struct work_struct *work)
{
	(void)work;
	memcg_drain_local_stock();
}

void memcg_refill_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	unsigned long flags;

	local_irq_save(flags);
	if (memcg_stock.cached != memcg) {
		drain_stock(&memcg_stock);
		css_get(&memcg->css);
		memcg_stock.cached = memcg;
	}
	memcg_stock.nr_pages += nr_pages;
	if (memcg_stock.nr_pages > MEMCG_CHARGE_BATCH)
		drain_stock(&memcg_stock);
	local_irq_restore(flags);
}


void memcg_drain_all_stocks(struct mem_cgroup *root)
{
	if (!mutex_trylock(&memcg_drain_mutex))
		return;
	struct mem_cgroup *cached = READ_ONCE(memcg_stock.cached);
	if (cached && memcg_stock.nr_pages && memcg_in_subtree(cached, root) &&
	    !test_and_set_bit(MEMCG_STOCK_DRAIN_PENDING, &memcg_stock.flags))
		memcg_drain_local_stock();
	mutex_unlock(&memcg_drain_mutex);
}

static int memcg_dead_cpu(unsigned int cpu)
{
	(void)cpu;
	unsigned long flags;
	local_irq_save(flags);
	drain_stock(per_cpu_ptr(&memcg_stock, cpu));
	local_irq_restore(flags);
	return 0;
}

static struct mem_cgroup *counter_owner(struct page_counter *counter, bool memsw)
{
	return memsw ? container_of(counter, struct mem_cgroup, swap) : container_of(counter, struct mem_cgroup, memory);
}

// Reclaim above memory.high for the cgroup and each ancestor below the root.
static void memcg_reclaim_high(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp)
{
	for (; memcg && !mem_cgroup_is_root(memcg); memcg = parent_mem_cgroup(memcg)) {
		if (page_counter_read(&memcg->memory) <= READ_ONCE(memcg->memory.high))
			continue;
		memcg_memory_event(memcg, MEMCG_HIGH);
		cgroup_reclaim_pages(memcg, nr_pages, gfp, MEMCG_RECLAIM_MAY_SWAP);
	}
}

static void memcg_high_work(struct work_struct *work)
{
	struct mem_cgroup *memcg = container_of(work, struct mem_cgroup, high_work);
	memcg_reclaim_high(memcg, MEMCG_CHARGE_BATCH, GFP_KERNEL);
}

void memcg_handle_over_high(gfp_t gfp)
{
	unsigned int nr_pages = current->memcg_pages_over_high;
	if (!nr_pages)
		return;
	struct mem_cgroup *memcg = get_mem_cgroup_from_mm(current->mm);
	current->memcg_pages_over_high = 0;
	if (!memcg)
		return;
	memcg_reclaim_high(memcg, nr_pages, gfp);
	// Tasks left over their swap.high are counted; this system does not delay them.
	for (struct mem_cgroup *m = memcg; m && !mem_cgroup_is_root(m); m = parent_mem_cgroup(m)) {
		unsigned long usage = page_counter_read(&m->swap);
		unsigned long high = max(READ_ONCE(m->swap.high), 1UL);
		if (usage > high && ((u64)(usage - high) << 20) / high)
			memcg_memory_event(m, MEMCG_SWAP_HIGH);
	}
	mem_cgroup_put(memcg);
}

static bool task_is_dying(void)
{
	return tsk_is_oom_victim(current) || fatal_signal_pending(current) || (current->flags & TASKF_EXITING);
}

int memcg_try_charge(struct mem_cgroup *memcg, gfp_t gfp, unsigned int nr_pages)
{
	unsigned int batch = max(MEMCG_CHARGE_BATCH, nr_pages);
	int retries = MEMCG_RECLAIM_RETRIES;
	bool may_swap = true, drained = false, passed_oom = false, max_event_raised = false;
	struct mem_cgroup *over_limit;
	struct page_counter *fail;

	if (mem_cgroup_is_root(memcg))
		return 0;
retry:
	if (consume_stock(memcg, nr_pages))
		return 0;
	if (memcg_memsw() && !page_counter_try_charge(&memcg->swap, batch, &fail)) {
		over_limit = counter_owner(fail, true);
		may_swap = false;
	} else if (page_counter_try_charge(&memcg->memory, batch, &fail)) {
		goto done;
	} else {
		if (memcg_memsw())
			page_counter_uncharge(&memcg->swap, batch);
		over_limit = counter_owner(fail, false);
	}
	if (batch > nr_pages) {
		batch = nr_pages;
		goto retry;
	}
	if (current->flags & PF_MEMALLOC)
		goto force;
	if (current->memcg_in_oom)
		goto nomem;
	if (!(gfp & __GFP_DIRECT_RECLAIM))
		goto nomem;
	memcg_memory_event(over_limit, MEMCG_MAX);
	max_event_raised = true;
	{
		unsigned long reclaimed =
			cgroup_reclaim_pages(over_limit, nr_pages, gfp, may_swap ? MEMCG_RECLAIM_MAY_SWAP : 0);
		if (memcg_margin(over_limit) >= nr_pages)
			goto retry;
		if (!drained) {
			memcg_drain_all_stocks(over_limit);
			drained = true;
			goto retry;
		}
		if (gfp & __GFP_NORETRY)
			goto nomem;
		if (reclaimed && nr_pages <= (1U << MEMCG_COSTLY_ORDER))
			goto retry;
	}
	if (memcg_wait_for_move(over_limit))
		goto retry;
	if (retries) {
		retries--;
		goto retry;
	}
	if (gfp & __GFP_RETRY_MAYFAIL)
		goto nomem;
	if (passed_oom && task_is_dying())
		goto nomem;
	if (memcg_oom(over_limit, gfp, get_order((unsigned long)nr_pages * PAGE_SIZE))) {
		passed_oom = true;
		retries = MEMCG_RECLAIM_RETRIES;
		goto retry;
	}
nomem:
	if (!(gfp & (__GFP_NOFAIL | __GFP_HIGH)))
		return -ENOMEM;
force:
	if (!max_event_raised)
		memcg_memory_event(over_limit, MEMCG_MAX);
	page_counter_charge(&memcg->memory, nr_pages);
	if (memcg_memsw())
		page_counter_charge(&memcg->swap, nr_pages);
	return 0;

done:
	if (batch > nr_pages)
		memcg_refill_stock(memcg, batch - nr_pages);
	for (struct mem_cgroup *m = memcg; m; m = parent_mem_cgroup(m)) {
		bool mem_high = page_counter_read(&m->memory) > READ_ONCE(m->memory.high);
		bool swap_high = page_counter_read(&m->swap) > READ_ONCE(m->swap.high);
		if (!in_task()) {
			if (mem_high) {
				schedule_work(&m->high_work);
				break;
			}
			continue;
		}
		if (mem_high || swap_high) {
			current->memcg_pages_over_high += batch;
			set_tsk_thread_flag(current, _TIF_NOTIFY_RESUME);
			break;
		}
	}
	if (current->memcg_pages_over_high > MEMCG_CHARGE_BATCH && !(current->flags & PF_MEMALLOC) &&
	    (gfp & __GFP_DIRECT_RECLAIM))
		memcg_handle_over_high(gfp);
	return 0;
}

static unsigned int folio_pages(struct folio *folio) { return 1U << folio_order(folio); }

// The page-in count and event pacing of a folio just charged to memcg.
static void count_charged_folio(struct folio *folio, struct mem_cgroup *memcg)
{
	unsigned long flags;

	local_irq_save(flags);
	memcg_count_events(memcg, PGPGIN, 1);
	this_cpu_ptr(memcg->stats_cpu)->page_events += folio_pages(folio);
	memcg_check_events(memcg, page_pgdat(&folio->page)->node_number);
	local_irq_restore(flags);
}

static void commit_charge(struct folio *folio, struct mem_cgroup *memcg)
{
	css_get(&memcg->css);
	folio->page.charge = (unsigned long)memcg;
	count_charged_folio(folio, memcg);
}

int memcg_charge_folio_to(struct folio *folio, struct mem_cgroup *memcg, gfp_t gfp)
{
	int ret = memcg_try_charge(memcg, gfp, folio_pages(folio));
	if (ret)
		return ret;
	commit_charge(folio, memcg);
	return 0;
}

int mem_cgroup_charge_folio(struct folio *folio, struct mm_struct *mm, gfp_t gfp)
{
	if (mem_cgroup_disabled())
		return 0;
	struct mem_cgroup *memcg = get_mem_cgroup_from_mm(mm);
	int ret = memcg_charge_folio_to(folio, memcg, gfp);
	mem_cgroup_put(memcg);
	return ret;
}

struct uncharge_accumulator {
	struct mem_cgroup *memcg;
	unsigned long nr_memory;
	unsigned long pgpgout;
	unsigned long nr_kmem;
	int nid;
};

static void uncharge_flush(struct uncharge_accumulator *ug)
{
	unsigned long flags;

	if (ug->nr_memory) {
		page_counter_uncharge(&ug->memcg->memory, ug->nr_memory);
		if (memcg_memsw())
			page_counter_uncharge(&ug->memcg->swap, ug->nr_memory);
		// Kernel-memory statistics and OOM waiters come with their owners.
	}
	local_irq_save(flags);
	memcg_count_events(ug->memcg, PGPGOUT, ug->pgpgout);
	this_cpu_ptr(ug->memcg->stats_cpu)->page_events += ug->nr_memory;
	memcg_check_events(ug->memcg, ug->nid);
	local_irq_restore(flags);
	css_put(&ug->memcg->css);
}

static void uncharge_folio(struct folio *folio, struct uncharge_accumulator *ug)
{
	unsigned long word = folio->page.charge;
	struct mem_cgroup *memcg;
	struct obj_cgroup *objcg = nullptr;

	if (!word)
		return;
	if (word & MEMCG_DATA_KMEM) {
		objcg = (struct obj_cgroup *)(word & ~MEMCG_DATA_FLAGS_MASK);
		rcu_read_lock();
		do {
			memcg = READ_ONCE(objcg->memcg);
		} while (!css_tryget(&memcg->css));
		rcu_read_unlock();
	} else {
		memcg = (struct mem_cgroup *)word;
	}
	if (ug->memcg != memcg) {
		if (ug->memcg) {
			uncharge_flush(ug);
			*ug = {};
		}
		ug->memcg = memcg;
		ug->nid = page_pgdat(&folio->page)->node_number;
		css_get(&memcg->css);
	}
	unsigned int nr = folio_pages(folio);
	if (objcg) {
		ug->nr_memory += nr;
		ug->nr_kmem += nr;
		folio->page.charge = 0;
		obj_cgroup_put(objcg);
		css_put(&memcg->css);
	} else {
		if (!mem_cgroup_is_root(memcg))
			ug->nr_memory += nr;
		ug->pgpgout++;
		folio->page.charge = 0;
		css_put(&memcg->css);
	}
}

void mem_cgroup_uncharge_folio(struct folio *folio)
{
	if (mem_cgroup_disabled() || !folio->page.charge)
		return;
	struct uncharge_accumulator ug = {};
	uncharge_folio(folio, &ug);
	if (ug.memcg)
		uncharge_flush(&ug);
}

void mem_cgroup_uncharge_list(struct list_head *page_list)
{
	if (mem_cgroup_disabled())
		return;
	struct uncharge_accumulator ug = {};
	struct page *page;
	list_for_each_entry(page, page_list, lru)
		uncharge_folio(page_folio(page), &ug);
	if (ug.memcg)
		uncharge_flush(&ug);
}

void mem_cgroup_charge_replacement(struct folio *old, struct folio *new_folio)
{
	if (mem_cgroup_disabled() || new_folio->page.charge)
		return;
	struct mem_cgroup *memcg = folio_memcg(old);
	if (!memcg)
		return;
	unsigned int nr = folio_pages(new_folio);

	if (!mem_cgroup_is_root(memcg)) {
		page_counter_charge(&memcg->memory, nr);
		if (memcg_memsw())
			page_counter_charge(&memcg->swap, nr);
	}
	commit_charge(new_folio, memcg);
}

void memcg_split_page_charge(struct page *head, unsigned int nr)
{
	if (mem_cgroup_disabled() || !head->charge)
		return;
	for (unsigned int i = 1; i < nr; i++)
		head[i].charge = head->charge;
	if (head->charge & MEMCG_DATA_KMEM) {
		struct obj_cgroup *objcg = (struct obj_cgroup *)(head->charge & ~MEMCG_DATA_FLAGS_MASK);
		for (unsigned int i = 1; i < nr; i++)
			obj_cgroup_get(objcg);
	} else {
		struct mem_cgroup *memcg = (struct mem_cgroup *)head->charge;
		for (unsigned int i = 1; i < nr; i++)
			css_get(&memcg->css);
	}
}

// The cgroup OOM killer comes with its own handling: until then a cgroup
// at its limit only records the event and makes no progress.
bool memcg_oom(struct mem_cgroup *memcg, gfp_t gfp, int order)
{
	(void)gfp;
	if (order > MEMCG_COSTLY_ORDER)
		return false;
	memcg_memory_event(memcg, MEMCG_OOM);
	return false;
}

// Charges never move between cgroups yet.
bool memcg_wait_for_move(struct mem_cgroup *memcg)
{
	(void)memcg;
	return false;
}

/* ---- The controller's callbacks ---- */

// The multi-generation LRU's order of cgroups (mm/lru_gen.cpp).
void cgroup_gen_online(struct mem_cgroup *memcg);
void cgroup_gen_offline(struct mem_cgroup *memcg);
void cgroup_gen_release(struct mem_cgroup *memcg);

static void memcg_free(struct mem_cgroup *memcg)
{
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		struct memcg_node_info *pn = memcg->nodeinfo[nid];
		if (!pn)
			continue;
		free_percpu(pn->stats_cpu);
		kfree(pn);
	}
	free_percpu(memcg->stats_cpu);
	kfree(memcg->stats);
	kfree(memcg);
}

static void memcg_foreign_flush_noop(struct work_struct *work) { (void)work; }
static DECLARE_WAIT_QUEUE_HEAD(memcg_foreign_flush_waitq);

static struct mem_cgroup *memcg_alloc(void)
{
	struct mem_cgroup *memcg = (struct mem_cgroup *)kzalloc(sizeof(*memcg), GFP_KERNEL);
	int id;

	if (!memcg)
		return (struct mem_cgroup *)ERR_PTR(-ENOMEM);
	idr_preload(GFP_KERNEL);
	id = idr_alloc(&memcg_id_map, nullptr, 1, MEMCG_ID_MAX + 1, GFP_NOWAIT);
	idr_preload_end();
	if (id < 0) {
		kfree(memcg);
		return (struct mem_cgroup *)ERR_PTR(id);
	}
	memcg->id = id;
	memcg->stats = (struct memcg_stats *)kzalloc(sizeof(struct memcg_stats), GFP_KERNEL);
	memcg->stats_cpu = alloc_percpu_gfp(struct memcg_stats_cpu, GFP_KERNEL | __GFP_ZERO);
	if (!memcg->stats || !memcg->stats_cpu)
		goto fail;
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		struct memcg_node_info *pn = (struct memcg_node_info *)kzalloc(sizeof(*pn), GFP_KERNEL);
		if (!pn)
			goto fail;
		memcg->nodeinfo[nid] = pn;
		pn->stats_cpu = alloc_percpu_gfp(struct memcg_node_stats_cpu, GFP_KERNEL | __GFP_ZERO);
		if (!pn->stats_cpu)
			goto fail;
		lruvec_init_lists(&pn->lruvec);
		pn->lruvec.node = NODE_DATA(nid);
		pn->memcg = memcg;
	}
	if (wb_domain_setup(&memcg->cgwb_domain, GFP_KERNEL))
		goto fail;
	INIT_WORK(&memcg->high_work, memcg_high_work);
	INIT_LIST_HEAD(&memcg->oom_notify);
	INIT_LIST_HEAD(&memcg->event_list);
	INIT_LIST_HEAD(&memcg->objcg_list);
	INIT_LIST_HEAD(&memcg->cgwb_list);
	INIT_LIST_HEAD(&memcg->lru_gen_mm_list.fifo);
	spin_lock_init(&memcg->lru_gen_mm_list.lock);
	mutex_init(&memcg->thresholds_lock);
	INIT_LIST_HEAD(&memcg->pressure.events);
	mutex_init(&memcg->pressure.events_lock);
	INIT_WORK(&memcg->pressure.work, memcg_foreign_flush_noop);
	memcg->socket_pressure = jiffies;
	memcg->kmem_id = -1;
	for (auto &frn : memcg->foreign_dirty) {
		atomic_set(&frn.done_count, 1);
		frn.done_waitq = &memcg_foreign_flush_waitq;
	}
	return memcg;
fail:
	memcg_id_remove(memcg);
	memcg_free(memcg);
	return (struct mem_cgroup *)ERR_PTR(-ENOMEM);
}

static int memcg_parent_swappiness(struct mem_cgroup *parent)
{
	if (memcg_on_dfl() || mem_cgroup_is_root(parent))
		return vm_swappiness;
	return parent->swappiness;
}

struct cgroup_subsys_state *memcg_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct mem_cgroup *parent = mem_cgroup_from_css(parent_css);
	// What the record needs is charged to the parent.
	struct mem_cgroup *old = set_active_memcg(parent);
	struct mem_cgroup *memcg = memcg_alloc();
	set_active_memcg(old);
	if (IS_ERR(memcg))
		return (struct cgroup_subsys_state *)memcg;

	if (!parent) {
		memcg_build_events_index();
		INIT_DELAYED_WORK(&memcg_stats_flush_work, memcg_flush_stats_work);
		page_counter_init(&memcg->memory, nullptr);
		page_counter_init(&memcg->swap, nullptr);
		page_counter_init(&memcg->kmem, nullptr);
		page_counter_init(&memcg->tcpmem, nullptr);
	} else {
		memcg->swappiness = memcg_parent_swappiness(parent);
		memcg->oom_kill_disable = parent->oom_kill_disable;
		page_counter_init(&memcg->memory, &parent->memory);
		page_counter_init(&memcg->swap, &parent->swap);
		page_counter_init(&memcg->kmem, &parent->kmem);
		page_counter_init(&memcg->tcpmem, &parent->tcpmem);
		if (memcg_on_dfl() && !memcg_no_socket)
			memcg_sockets_enabled_key++;
		if (!memcg_no_bpf)
			memcg_bpf_enabled_key++;
	}
	memcg->memory.high = PAGE_COUNTER_MAX;
	memcg->swap.high = PAGE_COUNTER_MAX;
	memcg->soft_limit = PAGE_COUNTER_MAX;
	if (!parent)
		root_mem_cgroup = memcg;
	return &memcg->css;
}

int memcg_css_online(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	// Object cgroups and kernel-memory ids come with kernel-memory accounting.
	if (cgroup_shrinker_map_alloc(memcg)) {
		memcg_id_remove(memcg);
		return -ENOMEM;
	}
	if (mem_cgroup_is_root(memcg))
		queue_delayed_work(system_unbound_wq, &memcg_stats_flush_work, MEMCG_FLUSH_PERIOD);
	cgroup_gen_online(memcg);
	refcount_set(&memcg->id_refs, 1);
	css_get(css);
	idr_replace(&memcg_id_map, memcg, (unsigned long)memcg->id);
	return 0;
}

void memcg_css_offline(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	page_counter_set_min(&memcg->memory, 0);
	page_counter_set_low(&memcg->memory, 0);
	cgroup_gen_offline(memcg);
	memcg_drain_all_stocks(memcg);
	memcg_id_put_many(memcg, 1);
}

// No reclaim iterator may keep naming a cgroup that is going away.
static void memcg_invalidate_iters(struct mem_cgroup *dead)
{
	struct mem_cgroup *memcg = dead, *last = dead;

	for (; memcg; memcg = parent_mem_cgroup(memcg)) {
		last = memcg;
		for (int nid = 0; nid < MAX_NUMNODES; nid++) {
			struct mem_cgroup *expected = dead;
			__atomic_compare_exchange_n(&memcg->nodeinfo[nid]->iter.position, &expected,
						    (struct mem_cgroup *)nullptr, false, __ATOMIC_SEQ_CST,
						    __ATOMIC_SEQ_CST);
		}
	}
	if (last != root_mem_cgroup && root_mem_cgroup)
		for (int nid = 0; nid < MAX_NUMNODES; nid++) {
			struct mem_cgroup *expected = dead;
			__atomic_compare_exchange_n(&root_mem_cgroup->nodeinfo[nid]->iter.position, &expected,
						    (struct mem_cgroup *)nullptr, false, __ATOMIC_SEQ_CST,
						    __ATOMIC_SEQ_CST);
		}
}

void memcg_css_released(struct cgroup_subsys_state *css)
{
	memcg_invalidate_iters(mem_cgroup_from_css(css));
	cgroup_gen_release(mem_cgroup_from_css(css));
}

void memcg_css_free(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	if (memcg_on_dfl() && !memcg_no_socket && !mem_cgroup_is_root(memcg))
		memcg_sockets_enabled_key--;
	if (!memcg_on_dfl() && memcg->tcpmem_active)
		memcg_sockets_enabled_key--;
	if (!memcg_no_bpf && !mem_cgroup_is_root(memcg))
		memcg_bpf_enabled_key--;
	cancel_work_sync(&memcg->high_work);
	cgroup_shrinker_map_free(memcg);
	// A cgroup that never came online still holds its unmapped id.
	memcg_id_remove(memcg);
	wb_domain_teardown(&memcg->cgwb_domain);
	if (memcg == root_mem_cgroup)
		root_mem_cgroup = nullptr;
	memcg_free(memcg);
}

void memcg_css_reset(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	page_counter_set_max(&memcg->memory, PAGE_COUNTER_MAX);
	page_counter_set_max(&memcg->swap, PAGE_COUNTER_MAX);
	page_counter_set_max(&memcg->kmem, PAGE_COUNTER_MAX);
	page_counter_set_max(&memcg->tcpmem, PAGE_COUNTER_MAX);
	page_counter_set_min(&memcg->memory, 0);
	page_counter_set_low(&memcg->memory, 0);
	WRITE_ONCE(memcg->memory.high, PAGE_COUNTER_MAX);
	WRITE_ONCE(memcg->soft_limit, PAGE_COUNTER_MAX);
	WRITE_ONCE(memcg->swap.high, PAGE_COUNTER_MAX);
	memcg->cgwb_domain.dirty_limit_tstamp = jiffies;
	memcg->cgwb_domain.dirty_limit = 0;
}

/* ---- Boot switches and start-up ---- */

// "cgroup.memory=": comma-separated words; unknown ones are ignored.
int memcg_parse_boot_options(char *s)
{
	while (s) {
		char *word = s;
		char *comma = strchr(s, ',');
		if (comma)
			*comma = '\0';
		s = comma ? comma + 1 : nullptr;
		if (!*word)
			continue;
		if (!strcmp(word, "nosocket"))
			memcg_no_socket = true;
		else if (!strcmp(word, "nokmem"))
			memcg_no_kmem = true;
		else if (!strcmp(word, "nobpf"))
			memcg_no_bpf = true;
	}
	return 1;
}
boot_switch(cgroup_memory, memcg_parse_boot_options);

bool memcg_boot_switches(bool *no_socket, bool *no_kmem, bool *no_bpf)
{
	*no_socket = memcg_no_socket;
	*no_kmem = memcg_no_kmem;
	*no_bpf = memcg_no_bpf;
	return memcg_no_socket || memcg_no_kmem || memcg_no_bpf;
}

// Swap is always accounted; asking otherwise is only warned about.
int memcg_parse_swapaccount(char *s)
{
	bool enable;
	if (!kstrtobool(s, &enable) && !enable)
		pr_warn_once("The swapaccount=0 commandline option is deprecated in favor of configuring swap control "
			     "via cgroupfs. Please report your use case to the memory-management maintainers' "
			     "mailing list if you depend on this functionality.\n");
	return 1;
}
boot_switch(swapaccount, memcg_parse_swapaccount);

static int __init mem_cgroup_swap_init(void)
{
	if (mem_cgroup_disabled() && READ_ONCE(memory_cgrp_subsys_enabled_key) <= 0)
		return 0;
	// The swap and memory-plus-swap file tables come with the control files.
	return 0;
}
subsys_initcall(mem_cgroup_swap_init);

static int __init mem_cgroup_init(void)
{
	cpuhp_setup_state_nocalls(CPUHP_MM_MEMCQ_DEAD, "mm/memctrl:dead", nullptr, memcg_dead_cpu);
	INIT_WORK(&memcg_stock.drain_work, drain_local_stock_work);
	return 0;
}
subsys_initcall(mem_cgroup_init);


// Swap is not limited per cgroup yet: a cgroup may use what the system has.
long memcg_nr_swap_pages(struct mem_cgroup *memcg)
{
	(void)memcg;
	return get_nr_swap_pages();
}

// ---- Out-of-memory services ----
// The cgroup OOM killer is not built yet: no cgroup is ever a domain, so
// the killer only runs system-wide and these have nothing to look at.

unsigned long memcg_get_max(struct mem_cgroup *memcg) { return 0; }

int memcg_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg) { return 0; }

struct mem_cgroup *memcg_get_oom_group(struct task_struct *victim, struct mem_cgroup *domain) { return nullptr; }

void memcg_put(struct mem_cgroup *memcg)
{
	if (memcg)
		css_put(&memcg->css);
}

void memcg_print_oom_meminfo(struct mem_cgroup *memcg) {}

// Tasks belong to no memory cgroup, so only the domain is named.
void memcg_print_oom_context(struct mem_cgroup *memcg, struct task_struct *p)
{
	if (!memcg)
		pr_cont(",global_oom");
}

void memcg_print_oom_group(struct mem_cgroup *memcg) {}

// No charge fails inside a cgroup, so no task ever records a cgroup OOM.
bool memcg_oom_synchronize(bool handle) { return false; }


/*
 * Swap charges. No memory cgroup holds a swap limit yet, so a slot is
 * charged to nobody and never refused; swap counts as full for a folio
 * only when it is full for the whole system. (Weak, so that a test can
 * stand in a cgroup that refuses.)
 */
#include <zelvo/swap.h>

__weak int memcg_try_charge_swap(struct folio *folio, swp_entry_t entry)
{
	(void)folio;
	(void)entry;
	return 0;
}

__weak void memcg_uncharge_swap(swp_entry_t entry, unsigned int nr)
{
	(void)entry;
	(void)nr;
}

bool memcg_swap_full(struct folio *folio)
{
	(void)folio;
	return swap_space_full();
}

// Swap-in and swap-on hooks, least forms until swap accounting lands:
// a swapped-in folio is charged to nobody, no per-area map is kept.
int mem_cgroup_charge_swapin(struct folio *folio, struct mm_struct *mm, gfp_t gfp, swp_entry_t entry)
{
	(void)folio;
	(void)mm;
	(void)gfp;
	(void)entry;
	return 0;
}

void memcg_swapin_uncharge_swap(swp_entry_t entry) { (void)entry; }

int swap_cgroup_swapon(int type, unsigned long max_pages)
{
	(void)type;
	(void)max_pages;
	return 0;
}

void swap_cgroup_swapoff(int type) { (void)type; }

// Charges never move between cgroups yet, so there is nothing to hold off.
void folio_memcg_move_lock(struct folio *folio) { (void)folio; }

void folio_memcg_move_unlock(struct folio *folio) { (void)folio; }

// No cgroup has a write-back domain of its own yet.
struct writeback_domain *memcg_wb_domain_of(struct bdi_writeback *wb)
{
	(void)wb;
	return nullptr;
}

// Folios are not charged to cgroups yet, so no dirtying is foreign.
void memcg_track_foreign_dirty(struct folio *folio, struct bdi_writeback *wb)
{
	(void)folio;
	(void)wb;
}

// Nothing foreign is recorded (see memcg_track_foreign_dirty), so nothing to start.
void memcg_flush_foreign(struct bdi_writeback *wb) { (void)wb; }
