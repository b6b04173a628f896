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
#include <zelvo/eventfd.h>
#include <zelvo/wait.h>
#include <zelvo/kernfs.h>
#include <zelvo/sched/task.h>
#include <zelvo/seq_file.h>
#include <zelvo/list_lru.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/pagemap.h>
#include <zelvo/backing-dev.h>
#include <net/sock.h>
#include <arch/layout.h>

#include "slab.h"
#include "memcontrol-v1.h"
#include <zelvo/init.h>

// Charges memory to control groups and keeps their limits, statistics and reclaim state. A charge
// tries the pre-charged stock, then the page counters up the tree, and at a limit turns to
// reclaim, draining and the OOM path before it fails or is forced through. The charge word of a
// folio names its cgroup or a tagged object cgroup, and uncharging, swap-out and charge moving
// start from it. Per-CPU deltas reach the totals only when the flush folds them upwards. Stock and
// statistics change with interrupts off. An id outlives offlining while swap entries hold
// references to it.
struct static_key memcg_kmem_online_key = STATIC_KEY_INIT_FALSE;

struct mem_cgroup *root_mem_cgroup;
// The payer chosen by set_active_memcg outside task context; a task keeps its choice in its own
// field.
struct mem_cgroup *int_active_memcg;
// Maps ids to cgroups. memcg_alloc reserves an id with a null pointer and memcg_css_online fills
// it in, so a lookup cannot find a cgroup that is half built.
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
	// The walk begins with memcg itself, so a cgroup lies in its own subtree, and a null memcg
	// gives false.
	for (; memcg; memcg = parent_mem_cgroup(memcg))
		if (memcg == root)
			return true;
	return false;
}

// Takes no reference: the answer is good only while something else, such as an RCU read section,
// keeps the cgroup from going away.
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *task)
{
	if (!task || mem_cgroup_disabled())
		return nullptr;
	return mem_cgroup_from_css(task_css(task, memory_cgrp_id));
}

// Chooses who pays for charges made without an mm and returns the former choice, which the caller
// puts back afterwards, as memcg_css_alloc does. Task and interrupt context have separate slots,
// so an interrupt does not disturb the choice of the task it broke into. No reference is taken on
// either cgroup.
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
	// Without an mm the active cgroup is asked first and the current task's own mm second. A
	// caller that passes an mm bypasses the active cgroup altogether.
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
	// The owner's cgroup may be dying, in which case css_tryget fails and the owner is read again:
	// by then the task has moved or another owner has taken over. The RCU section keeps the record
	// readable between the lookup and the tryget.
	do {
		struct task_struct *owner = READ_ONCE(mm->owner);
		memcg = owner ? mem_cgroup_from_task(owner) : nullptr;
		if (!memcg)
			memcg = root_mem_cgroup;
	} while (!css_tryget(&memcg->css));
	rcu_read_unlock();
	return memcg;
}

// True when the mm's owner sits in memcg or anywhere below it, not only in memcg itself. An mm
// without an owner matches nothing.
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

// Takes no reference, so callers look up and use the result within an RCU section. An id that is
// reserved but not yet online gives null.
struct mem_cgroup *memcg_from_id(unsigned short id)
{
	if (mem_cgroup_disabled())
		return nullptr;
	return (struct mem_cgroup *)idr_find(&memcg_id_map, id);
}

// Takes an id reference on the nearest cgroup, from memcg upwards, whose id is still alive. An
// offline cgroup without swap entries has dropped to zero, and its parent stands in for it. The
// result may thus differ from the argument, and the caller must record the id of the result.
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

// Zeroing the id makes a second call harmless. That matters because memcg_css_free calls this
// again, for cgroups that never came online and so never passed through memcg_id_put_many.
static void memcg_id_remove(struct mem_cgroup *memcg)
{
	if (memcg->id > 0) {
		idr_remove(&memcg_id_map, (unsigned long)memcg->id);
		memcg->id = 0;
	}
}

// References are held by swap entries, one per page, and by the online state. When the last goes,
// the id becomes free for reuse, so no swap record may name it any more.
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
	// A slab's word points to a vector of object cgroups, one per object, so there is no single
	// cgroup to name. A kernel page's word carries a flag on its object cgroup's address, which
	// must be masked off. A folio charged to user memory holds the plain address.
	if (!word || (word & MEMCG_DATA_OBJCGS))
		return nullptr;
	if (word & MEMCG_DATA_KMEM)
		return ((struct obj_cgroup *)(word & ~MEMCG_DATA_FLAGS_MASK))->memcg;
	return (struct mem_cgroup *)word;
}

// On a version-1 hierarchy the answer is the root whatever the folio's charge.
struct mem_cgroup *folio_memcg_or_root(struct folio *folio)
{
	struct mem_cgroup *memcg = memcg_on_dfl() ? folio_memcg(folio) : nullptr;
	return memcg ? memcg : root_mem_cgroup;
}

// The root has no lists of its own in use: its folios, uncharged ones and those of a disabled
// controller share the node's vector. Code that needs the root's record must therefore go through
// lruvec_node_info.
struct lruvec *memcg_lruvec(struct mem_cgroup *memcg, struct pglist_data *pgdat)
{
	struct lruvec *lruvec;

	if (mem_cgroup_disabled() || !memcg || mem_cgroup_is_root(memcg))
		lruvec = &pgdat->lruvec;
	else
		lruvec = &memcg->nodeinfo[pgdat->node_number]->lruvec;
	// The node's own vector is not set up by memcg_alloc, so its back pointer is filled in on
	// first use.
	if (unlikely(lruvec->node != pgdat))
		lruvec->node = pgdat;
	return lruvec;
}

static bool lruvec_is_node_own(struct lruvec *lruvec) { return lruvec == &lruvec_pgdat(lruvec)->lruvec; }

// container_of works only for a vector embedded in a memcg_node_info. The node's own vector lies
// in the node's data, so it has to be recognised first and answered with the root.
struct mem_cgroup *lruvec_memcg(struct lruvec *lruvec)
{
	if (mem_cgroup_disabled())
		return nullptr;
	if (lruvec_is_node_own(lruvec))
		return root_mem_cgroup;
	return container_of(lruvec, struct memcg_node_info, lruvec)->memcg;
}

// Statistics and list sizes of the root live in its own per-node record even though its folios sit
// on the node's vector. This is where that vector is mapped back to the record.
static struct memcg_node_info *lruvec_node_info(struct lruvec *lruvec)
{
	if (lruvec_is_node_own(lruvec))
		return root_mem_cgroup->nodeinfo[lruvec_pgdat(lruvec)->node_number];
	return container_of(lruvec, struct memcg_node_info, lruvec);
}

// Null for the root's vector, which has nothing above it; a child of the root gets the node's own
// vector.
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

// For callers that may already run with interrupts off: the former state goes to flags and must be
// handed back on unlocking.
struct lruvec *folio_lruvec_lock_saving_irq(struct folio *folio, unsigned long *flags)
{
	struct lruvec *lruvec = folio_lruvec(folio);
	spin_lock_irqsave(&lruvec->lock, *flags);
	return lruvec;
}

// A removal is applied before the check and an addition after it. A count that has gone below zero
// is thus caught and set to 0 before an addition can hide it. With a size of 2, nr_pages of -3
// gives -1, a warning and 0.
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
	// Reclaimers that pass a cookie share one position per root and node, so several of them
	// divide the subtree instead of each scanning it from the top. The generation counts finished
	// rounds: a walker that finds it changed since its start ends there, as others have completed
	// the round for it.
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
	// Without a position css_next_descendant_pre begins at the root itself, so parents come before
	// their children. mem_cgroup_calculate_protection relies on that order when reclaim walks
	// down.
	css = pos ? &pos->css : nullptr;
	for (;;) {
		css = css_next_descendant_pre(css, &root->css);
		if (!css) {
			// A fresh walker gets at least one cgroup: start over.
			if (!prev)
				continue;
			break;
		}
		// The starting cgroup is kept by the caller and gets no reference here; each other one is
		// returned with a reference. The next call drops it as prev, and a walk left early has to
		// drop it through mem_cgroup_iter_break.
		if (css == &root->css || css_tryget(css)) {
			memcg = mem_cgroup_from_css(css);
			break;
		}
	}
	// The position advances only if it is still the one this walker read; otherwise another walker
	// has moved it and this one leaves it alone. At the end of the tree memcg is null, which
	// clears the position for the next round, and the generation goes up.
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
	// Reached on the early exit too, so the reference from the previous step is dropped on each
	// path that began a step.
	if (prev && prev != root)
		css_put(&prev->css);
	return memcg;
}

// Must be called when a walk stops before mem_cgroup_iter has returned null, with the same root
// and the last cgroup returned. A null prev is allowed and does nothing.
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
	// Only memory in use can be protected, so a setting above usage counts as usage. With 80 pages
	// in use and a setting of 100, 80 are claimed; if the siblings together claim 200 and the
	// parent has 100 to give, the result is 80 * 100 / 200 = 40.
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
		// Say the parent has 100 protected and 160 used, the children claim 60, and this child
		// uses 80 with a setting of 40. Then 40 pages are unclaimed, this child holds 40 of the
		// 100 unprotected pages, and 40 * 40 / 100 = 16 are added to its 40.
		u64 unclaimed = (u64)(parent_effective - siblings_protected) * (usage - protected_);
		ep += (unsigned long)(unclaimed / (parent_usage - siblings_protected));
	}
	return ep;
}

// Reads the parent's effective values, so ancestors below root must have been worked out first:
// callers go from the top down. The results are relative to the root that reclaim started from,
// and a different root may give a different answer for the same cgroup.
void mem_cgroup_calculate_protection(struct mem_cgroup *root, struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled())
		return;
	if (!root)
		root = root_mem_cgroup;
	if (memcg == root)
		return;
	// An empty cgroup has nothing to protect, and its old effective values are left as they are.
	unsigned long usage = page_counter_read(&memcg->memory);
	if (!usage)
		return;
	struct mem_cgroup *parent = parent_mem_cgroup(memcg);
	// Directly below the reclaim root there is no parent's share to divide, so the settings take
	// effect as written.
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

// Inverts memcg_vm_event_stat once, when the root is created. The stored value is slot + 1 so that
// the zeroed table reads as not tracked, which memcg_event_slot turns into -1.
static void memcg_build_events_index(void)
{
	for (int i = 0; i < NR_MEMCG_EVENTS; i++)
		memcg_events_index[memcg_vm_event_stat[i]] = (u8)(i + 1);
}

static int memcg_event_slot(enum vm_event_item item) { return (int)memcg_events_index[item] - 1; }

unsigned int memcg_stats_updates;
// How many steps of updates are outstanding since the last flush. memcg_flush_stats compares it
// with the number of online CPUs, so that a reader pays for a flush only when the totals can be
// noticeably off.
atomic_t memcg_flush_threshold;
static atomic_t memcg_flush_ongoing;
// The time after which memcg_flush_stats_ratelimited stops relying on the periodic work.
static u64 memcg_flush_next_time;
static struct delayed_work memcg_stats_flush_work;

#define MEMCG_FLUSH_PERIOD 200
#define MEMCG_UPDATES_PER_STEP 64

// Callers have interrupts off, since the plain counter memcg_stats_updates is changed here. It
// sums magnitudes, so +50 and -50 count as 100 changes although they cancel out. At 130 the
// threshold rises by 130 / 64 = 2, and the rest of the division is dropped with the reset.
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
	// An interrupt may charge or count events for the same cgroup, so the addition and the
	// bookkeeping that follows must not be split by one.
	local_irq_save(flags);
	memcg->stats_cpu->state[item] += delta;
	memcg_rstat_updated(memcg, delta);
	local_irq_restore(flags);
}

// Raises both the per-node and the whole-cgroup figure, so callers must not add the same change
// through memcg_mod_state. The node's global counter is left alone; lruvec_mod_state does that as
// well.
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

// The cgroup comes from the folio's head, where the charge word is kept, and the node from the
// page. An uncharged page changes the node's counter alone.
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

void kmem_obj_mod_lruvec_state(void *p, enum node_stat_item item, long delta)
{
	struct pglist_data *pgdat = page_pgdat(virt_to_page(p));

	// The object's cgroup is read under RCU: a cgroup going offline
	// re-points its object cgroups to the parent meanwhile.
	rcu_read_lock();
	struct mem_cgroup *memcg = memcg_from_slab_obj(p);
	if (memcg)
		lruvec_mod_state(memcg_lruvec(memcg, pgdat), item, delta);
	else
		mod_node_page_state(pgdat, item, delta);
	rcu_read_unlock();
}

// Gives the subtree's total as of the last flush, while lruvec_page_state_local leaves out the
// descendants. Per-CPU deltas can arrive out of step, so a sum that is negative for a moment is
// shown as zero.
unsigned long lruvec_page_state(struct lruvec *lruvec, enum node_stat_item item)
{
	long v;
	// The root's vector is the node's: its live node counters are exact.
	// They keep byte items in pages; a cgroup's vector keeps bytes.
	if (mem_cgroup_disabled() || lruvec_is_node_own(lruvec)) {
		v = node_page_state(lruvec_pgdat(lruvec), item);
		// Byte items of the node are brought to the unit a cgroup's vector uses: 3 pages of slab
		// become 3 << PAGE_SHIFT bytes.
		if (node_stat_item_in_bytes(item))
			v <<= PAGE_SHIFT;
	} else
		v = READ_ONCE(lruvec_node_info(lruvec)->state[item]);
	return v > 0 ? (unsigned long)v : 0;
}

unsigned long lruvec_page_state_local(struct lruvec *lruvec, enum node_stat_item item)
{
	long v;
	// The root's vector is the node's: its live node counters are exact.
	// They keep byte items in pages; a cgroup's vector keeps bytes.
	if (mem_cgroup_disabled() || lruvec_is_node_own(lruvec)) {
		v = node_page_state(lruvec_pgdat(lruvec), item);
		if (node_stat_item_in_bytes(item))
			v <<= PAGE_SHIFT;
	} else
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

// Events the cgroup does not track have no slot and are dropped silently. The increment goes to
// the per-CPU array only; memcg_events shows it after the next flush.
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

// The reference-free lookup is enough here, as the RCU section spans both finding the cgroup and
// counting.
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
		// Pending holds what children have passed up since the last fold, and it is taken exactly
		// once. With 4 pending, a CPU count of 10 and 7 seen before, the local figure grows by 3
		// while the total and the parent's pending each grow by 7.
		long delta = pending[i];
		if (delta)
			pending[i] = 0;
		long v = READ_ONCE(cpu[i]);
		// The per-CPU counter itself is never reset; remembering the value last seen lets updaters
		// go on adding without any agreement with the flush.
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

// Works on one cgroup and one CPU and reaches no further than the parent's pending deltas. Totals
// higher up are right only once the parents are flushed after their children.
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
	// One flush at a time is enough. A caller that finds another under way returns at once and may
	// read totals that are slightly old. The plain read in front avoids the exchange in the common
	// busy case.
	if (atomic_read(&memcg_flush_ongoing) || atomic_xchg(&memcg_flush_ongoing, 1))
		return;
	// The periodic work flushes each MEMCG_FLUSH_PERIOD and pushes this time two periods ahead.
	// Rate-limited readers therefore flush by themselves only when the work has fallen a whole
	// period behind.
	WRITE_ONCE(memcg_flush_next_time, get_jiffies_64() + 2 * MEMCG_FLUSH_PERIOD);
	cgroup_rstat_flush(root_mem_cgroup->css.cgroup);
	atomic_set(&memcg_flush_threshold, 0);
	atomic_set(&memcg_flush_ongoing, 0);
}

void memcg_flush_stats(void)
{
	// With one CPU online the threshold has to reach 2, which takes at least two runs of more than
	// 64 changes or one large change.
	if (atomic_read(&memcg_flush_threshold) > (int)num_online_cpus())
		memcg_flush_stats_now();
}

void memcg_flush_stats_ratelimited(void)
{
	if (time_after64(get_jiffies_64(), READ_ONCE(memcg_flush_next_time)))
		memcg_flush_stats();
}

// Queues itself again after each run, so the totals keep up even if nobody reads them.
static void memcg_flush_stats_work(struct work_struct *work)
{
	(void)work;
	memcg_flush_stats_now();
	queue_delayed_work(system_unbound_wq, &memcg_stats_flush_work, MEMCG_FLUSH_PERIOD);
}

static void soft_limit_tree_forget(struct mem_cgroup *memcg);

static void memcg_soft_limit_update(struct mem_cgroup *memcg, int nid) { memcg_soft_limit_tree_update(memcg, nid); }

// Called with interrupts off after page_events has grown. It is a cheap test on most calls:
// thresholds are looked at once per 128 pages and the soft-limit tree once per 1024.
void memcg_check_events(struct mem_cgroup *memcg, int nid)
{
	struct memcg_stats_cpu *sc = this_cpu_ptr(memcg->stats_cpu);

	// The difference is taken as signed, so the comparison stays right when the unsigned counters
	// wrap around.
	if ((long)(sc->page_events - sc->threshold_target) < 0)
		return;
	sc->threshold_target = sc->page_events + 128;
	bool soft_due = (long)(sc->page_events - sc->soft_limit_target) >= 0;
	if (soft_due)
		sc->soft_limit_target = sc->page_events + 1024;
	// A charge counts in each ancestor too, so any of them may have crossed one of its thresholds.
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
	// Swap events have a file of their own and no local variant, so readers polling events.local
	// are not woken by them.
	bool swap_event = event == MEMCG_SWAP_HIGH || event == MEMCG_SWAP_MAX || event == MEMCG_SWAP_FAIL;

	atomic_long_inc(&memcg->memory_events_local[event]);
	if (!swap_event)
		cgroup_file_notify(&memcg->events_local_file);
	// The cgroup itself is counted before the parent is looked at, so an event raised on the root
	// is recorded there, while one from below stops short of the root. Version 1, and version 2
	// mounted with local events, stop after the first step.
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
	// Bytes in one count of the item: 4096 for page counts, 1024 for kernel stacks counted in
	// kilobytes, and 1 for what is already bytes or a plain event count.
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

// Version 1 has its own names for the same counters. memory_stat_format_v1 prints this table
// twice, first for the cgroup alone and then with "total_" for its subtree.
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

// The name table lists the zone items, the node items and two further entries before the events,
// which explains the offset. A change in that layout shifts the names printed here.
static const char *vm_event_name(enum vm_event_item item)
{
	return vmstat_names[(int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + 2 + (int)item];
}

static void memory_stat_format_v2(struct mem_cgroup *memcg, struct seq_buf *s)
{
	for (const auto &row : memory_stats) {
		seq_buf_printf(s, "%s %llu\n", row.name, (unsigned long long)memcg_page_state(memcg, row.item) * row.unit);
		// The sum of both slab figures follows directly on the second of them. Both are in bytes,
		// so no unit is applied.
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
		// The page-in and page-out counts are kept for version 1 only in its own format, so this
		// one passes over them. The scan and steal events appear one by one here in addition to
		// the sums above.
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
			// A cgroup is bound by the tightest limit on its path to the root. With limits of 100
			// on the cgroup, 60 on its parent and none above, the value shown is that of 60 pages.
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

// Flushes first, as the figures printed are the folded totals. The buffer should hold the whole
// text: an overflow truncates it and warns.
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

static struct obj_cgroup *drain_obj_stock(struct memcg_charge_stock *stock);

struct memcg_charge_stock memcg_stock;
static DEFINE_MUTEX(memcg_drain_mutex);

// Version 1 counts memory plus swap in the swap counter.
static bool memcg_memsw(void) { return !memcg_on_dfl(); }

// How many pages could still be charged to this cgroup by its own limits; ancestors are not looked
// at. With 90 of 100 pages of memory and 118 of 120 pages of memory plus swap in use, version 1
// leaves 2.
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

// Takes pages that the counters were already charged for, so success touches no counter. A stock
// too small for the request is left whole and not used in part; requests above one batch are
// turned away without looking.
static bool consume_stock(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	bool done = false;
	unsigned long flags;

	if (nr_pages > MEMCG_CHARGE_BATCH)
		return false;
	local_irq_save(flags);
	// The stock serves exactly one cgroup at a time. The test and the subtraction share one
	// interrupt-off section, as an interrupt could charge from the same stock.
	if (memcg_stock.cached == memcg && memcg_stock.nr_pages >= nr_pages) {
		memcg_stock.nr_pages -= nr_pages;
		done = true;
	}
	local_irq_restore(flags);
	return done;
}

// Returns the unused pre-charge to the counters and drops the reference that kept the cached
// cgroup alive. The caller has interrupts off, and the pointer is cleared last so that the cgroup
// is not needed afterwards.
static void drain_stock(struct memcg_charge_stock *stock)
{
	struct mem_cgroup *old = stock->cached;
	if (!old)
		return;
	if (stock->nr_pages && !mem_cgroup_is_root(old)) {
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
	// The object stock goes first, as whole pages left in it are handed to the page stock, which
	// the next line then empties. The other order would leave those pages behind.
	struct obj_cgroup *old = drain_obj_stock(&memcg_stock);
	drain_stock(&memcg_stock);
	clear_bit(MEMCG_STOCK_DRAIN_PENDING, &memcg_stock.flags);
	local_irq_restore(flags);
	// Dropped with interrupts restored: the last reference runs objcg_release, which returns pages
	// and takes a lock of its own.
	if (old)
		obj_cgroup_put(old);
}

static void drain_local_stock_work(struct work_struct *work)
{
	(void)work;
	memcg_drain_local_stock();
}

// Adds pages already charged to the counters. A different cached cgroup is drained out first. If
// the total passes one batch the whole stock is given back and not just the surplus, which bounds
// how much charge can sit idle.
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
	// A failed trylock means somebody else is draining already, so a second pass would gain
	// little. Callers cannot take it for granted that the stock is empty on return.
	if (!mutex_trylock(&memcg_drain_mutex))
		return;
	struct mem_cgroup *cached = READ_ONCE(memcg_stock.cached);
	// Only a stock that counts against root is worth draining. The pending bit keeps a second
	// drain from starting before memcg_drain_local_stock clears it.
	if (cached && memcg_stock.nr_pages && memcg_in_subtree(cached, root) &&
	    !test_and_set_bit(MEMCG_STOCK_DRAIN_PENDING, &memcg_stock.flags))
		memcg_drain_local_stock();
	mutex_unlock(&memcg_drain_mutex);
}

// Runs when a CPU has gone offline: its stock would otherwise keep charges and references that
// nobody there can use or return.
static int memcg_dead_cpu(unsigned int cpu)
{
	(void)cpu;
	unsigned long flags;
	local_irq_save(flags);
	struct obj_cgroup *old = drain_obj_stock(per_cpu_ptr(&memcg_stock, cpu));
	drain_stock(per_cpu_ptr(&memcg_stock, cpu));
	local_irq_restore(flags);
	if (old)
		obj_cgroup_put(old);
	return 0;
}

// page_counter_try_charge reports which counter on the path refused. As counters are embedded in
// their cgroups, the address leads back to the cgroup whose limit was hit, often an ancestor of
// the one charged.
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

// Does the reclaim for charges made outside task context, where there is no task that could be
// made to do it on its way out.
static void memcg_high_work(struct work_struct *work)
{
	struct mem_cgroup *memcg = container_of(work, struct mem_cgroup, high_work);
	memcg_reclaim_high(memcg, MEMCG_CHARGE_BATCH, GFP_KERNEL);
}

// Settles the debt that memcg_try_charge left on the task. The count is cleared before reclaiming,
// so charges made during the reclaim start a new debt instead of being wiped out afterwards.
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
		// At least 1, since it is divided by below. The overrun is scaled by 2^20 and events below
		// one part in that are dropped: one page over a limit of 2^21 pages gives 2^20 / 2^21 = 0
		// and is not counted.
		unsigned long high = max(READ_ONCE(m->swap.high), 1UL);
		if (usage > high && ((u64)(usage - high) << 20) / high)
			memcg_memory_event(m, MEMCG_SWAP_HIGH);
	}
	mem_cgroup_put(memcg);
}

static bool task_is_dying(void)
{
	// Such a task is about to free its memory, so it should neither loop in the charge path nor
	// cause another kill.
	return tsk_is_oom_victim(current) || fatal_signal_pending(current) || (current->flags & TASKF_EXITING);
}

// Charges nr_pages to the cgroup and its ancestors, returning 0 or -ENOMEM. It asks for a whole
// batch first, so that the surplus can serve later charges from the stock, and falls back to the
// exact size. Only when that fails as well does it reclaim, drain, wait for a charge move and
// finally call the OOM path. The root is not charged.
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
	// Version 1 charges memory plus swap before memory. If that sum is the one at its limit,
	// swapping would not lower it, so may_swap goes off and stays off for the later tries.
	if (memcg_memsw() && !page_counter_try_charge(&memcg->swap, batch, &fail)) {
		over_limit = counter_owner(fail, true);
		may_swap = false;
	} else if (page_counter_try_charge(&memcg->memory, batch, &fail)) {
		goto done;
	} else {
		// Memory was refused after memory plus swap had been granted. The first charge is undone,
		// or it would be counted again on the next try.
		if (memcg_memsw())
			page_counter_uncharge(&memcg->swap, batch);
		over_limit = counter_owner(fail, false);
	}
	// The optional surplus must not cause reclaim. If 3 pages are wanted and a full batch does not
	// fit, the next round asks for exactly 3.
	if (batch > nr_pages) {
		batch = nr_pages;
		goto retry;
	}
	// A task that is itself freeing memory must not be held up, so it goes over the limit.
	if (current->flags & PF_MEMALLOC)
		goto force;
	// This task has already met an OOM in the present fault and is on its way to
	// memcg_oom_synchronize; more reclaim would only delay that.
	if (current->memcg_in_oom)
		goto nomem;
	if (!(gfp & __GFP_DIRECT_RECLAIM))
		goto nomem;
	// Raised once per pass that reaches reclaim, on the cgroup whose limit refused the charge.
	// max_event_raised keeps the forced path below from counting the same trouble again.
	memcg_memory_event(over_limit, MEMCG_MAX);
	max_event_raised = true;
	{
		unsigned long reclaimed =
			cgroup_reclaim_pages(over_limit, nr_pages, gfp, may_swap ? MEMCG_RECLAIM_MAY_SWAP : 0);
		// The room is judged by the margin and not by the number reclaimed, since others may have
		// freed or taken pages in the meantime.
		if (memcg_margin(over_limit) >= nr_pages)
			goto retry;
		// Pre-charge held in the stock counts as usage. It is returned once per call, before the
		// harsher steps.
		if (!drained) {
			memcg_drain_all_stocks(over_limit);
			drained = true;
			goto retry;
		}
		if (gfp & __GFP_NORETRY)
			goto nomem;
		// Partial progress earns another try without using up a retry, but only for up to 8 pages.
		// For larger requests a few freed pages say little about success.
		if (reclaimed && nr_pages <= (1U << MEMCG_COSTLY_ORDER))
			goto retry;
	}
	// A move in progress charges pages twice for a while. After waiting for it the charge is worth
	// repeating without using up a retry.
	if (memcg_wait_for_move(over_limit))
		goto retry;
	if (retries) {
		retries--;
		goto retry;
	}
	if (gfp & __GFP_RETRY_MAYFAIL)
		goto nomem;
	// A dying task that has been through the OOM path once gives up here; it would otherwise retry
	// for as long as the limit stays full.
	if (passed_oom && task_is_dying())
		goto nomem;
	if (memcg_oom(over_limit, gfp, get_order((unsigned long)nr_pages * PAGE_SIZE))) {
		passed_oom = true;
		// The OOM path reported progress, so reclaim gets its full number of tries again.
		retries = MEMCG_RECLAIM_RETRIES;
		goto retry;
	}
nomem:
	// A request that must not fail, or that is of high priority, goes on to the forced charge even
	// though the limit is exceeded; others get the error.
	if (!(gfp & (__GFP_NOFAIL | __GFP_HIGH)))
		return -ENOMEM;
force:
	if (!max_event_raised)
		memcg_memory_event(over_limit, MEMCG_MAX);
	// Charges exactly nr_pages without regard to limits. Usage may now be above the limit, which
	// later charges will have to reclaim.
	page_counter_charge(&memcg->memory, nr_pages);
	if (memcg_memsw())
		page_counter_charge(&memcg->swap, nr_pages);
	return 0;

done:
	if (batch > nr_pages)
		memcg_refill_stock(memcg, batch - nr_pages);
	// Goes up to the first cgroup over its high mark. A task is given the debt and a flag, so that
	// it reclaims on its return to user mode with no locks held; other contexts hand the work to
	// high_work, for memory only.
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
	// A debt above one batch is worked off at once, as a long stretch in the kernel could
	// otherwise run far past the mark.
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
	// PGPGIN counts the folio once whatever its size, while page_events grows by its pages, since
	// the pacing goes by amount of memory.
	memcg_count_events(memcg, PGPGIN, 1);
	this_cpu_ptr(memcg->stats_cpu)->page_events += folio_pages(folio);
	memcg_check_events(memcg, page_pgdat(&folio->page)->node_number);
	local_irq_restore(flags);
}

// Turns a granted charge into ownership. Each charged folio holds a css reference, which keeps the
// cgroup's record alive until the folio is uncharged, moved or swapped out, even after the cgroup
// is offline.
static void commit_charge(struct folio *folio, struct mem_cgroup *memcg)
{
	css_get(&memcg->css);
	folio->page.charge = (unsigned long)memcg;
	count_charged_folio(folio, memcg);
}

// The charge word is written only after the counters have accepted, so a failure leaves the folio
// uncharged. At the root nothing is counted against a limit, but the folio is still assigned and
// its events counted.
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

// Gathers neighbouring folios of one cgroup so that the counters are updated once for all of them.
// It holds its own css reference from the first folio until uncharge_flush, because the folios'
// references are dropped one by one before that.
struct uncharge_accumulator {
	struct mem_cgroup *memcg;
	unsigned long nr_memory;
	unsigned long pgpgout;
	unsigned long nr_kmem;
	int nid;
};

// After the counters drop, waiting OOM tasks are woken, as there is room now. The events are
// counted for the root as well, although its counters are left alone.
static void uncharge_flush(struct uncharge_accumulator *ug)
{
	unsigned long flags;

	if (ug->nr_memory && !mem_cgroup_is_root(ug->memcg)) {
		page_counter_uncharge(&ug->memcg->memory, ug->nr_memory);
		if (memcg_memsw())
			page_counter_uncharge(&ug->memcg->swap, ug->nr_memory);
		if (ug->nr_kmem)
			memcg_account_kmem(ug->memcg, -(long)ug->nr_kmem);
		memcg_oom_recover(ug->memcg);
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
		// The object cgroup may be re-pointed to the parent while it is being read. If the cgroup
		// just seen is already gone, the tryget fails and the next read finds the new one.
		do {
			memcg = READ_ONCE(objcg->memcg);
		} while (!css_tryget(&memcg->css));
		rcu_read_unlock();
	} else {
		memcg = (struct mem_cgroup *)word;
	}
	// A change of owner sends off what has been gathered. A list of owners A, A, B, A takes three
	// flushes, so lists sorted by owner are cheaper but not required.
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
		// The word is cleared before the reference behind it is dropped, so that it does not name
		// something that may be freed.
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

// Leaves the pages on the list and only takes their charges away. Uncharged pages among them are
// skipped.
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

// Charges the new folio to the old one's cgroup without checking limits, as a replacement has no
// way to fail. Both count for a while, until the old folio is uncharged on its own.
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

// After a split each page is freed by itself, so each needs the charge word and a reference of its
// own. Of 4 pages the head keeps the existing reference and 3 are added. The counters stay as they
// are, for the number of pages has not changed.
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

/* ---- Out-of-memory handling ---- */

// Changes of oom_lock and under_oom; a no-op lock on one CPU, kept for the order.
DEFINE_SPINLOCK(memcg_oom_lock);
// Every task waiting for a cgroup OOM to end; wake-ups carry the cgroup.
static DECLARE_WAIT_QUEUE_HEAD(memcg_oom_waitq);

// Locks the whole subtree unless some part of it already is locked.
static bool memcg_oom_trylock(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter, *failed = nullptr;

	spin_lock(&memcg_oom_lock);
	// The walk runs under memcg_oom_lock, so another task cannot change the flags between this
	// pass and the undoing below.
	for (iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter; iter = mem_cgroup_iter(memcg, iter, nullptr)) {
		if (iter->oom_lock) {
			failed = iter;
			mem_cgroup_iter_break(memcg, iter);
			break;
		}
		iter->oom_lock = true;
	}
	if (failed) {
		// Undo what this walk set: everything visited before the locked one.
		for (iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
		     iter = mem_cgroup_iter(memcg, iter, nullptr)) {
			if (iter == failed) {
				mem_cgroup_iter_break(memcg, iter);
				break;
			}
			iter->oom_lock = false;
		}
	}
	spin_unlock(&memcg_oom_lock);
	return !failed;
}

// Only the task whose trylock succeeded may call this: it clears the flags of the whole subtree
// without asking who set them.
static void memcg_oom_unlock(struct mem_cgroup *memcg)
{
	spin_lock(&memcg_oom_lock);
	for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
	     iter = mem_cgroup_iter(memcg, iter, nullptr))
		iter->oom_lock = false;
	spin_unlock(&memcg_oom_lock);
}

// Marks each cgroup of the subtree, as tasks in any of them may be waiting for this OOM. It is a
// count, because an ancestor and a descendant can be in OOM together.
static void memcg_mark_under_oom(struct mem_cgroup *memcg)
{
	spin_lock(&memcg_oom_lock);
	for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
	     iter = mem_cgroup_iter(memcg, iter, nullptr))
		iter->under_oom++;
	spin_unlock(&memcg_oom_lock);
}

static void memcg_unmark_under_oom(struct mem_cgroup *memcg)
{
	spin_lock(&memcg_oom_lock);
	for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
	     iter = mem_cgroup_iter(memcg, iter, nullptr))
		if (iter->under_oom > 0)
			iter->under_oom--;
	spin_unlock(&memcg_oom_lock);
}

static void memcg_oom_notify_one(struct mem_cgroup *memcg)
{
	struct memcg_oom_notify_entry *ev;

	spin_lock(&memcg_oom_lock);
	list_for_each_entry(ev, &memcg->oom_notify, list)
		eventfd_signal(ev->eventfd, 1);
	spin_unlock(&memcg_oom_lock);
}

static void memcg_oom_notify(struct mem_cgroup *memcg)
{
	for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
	     iter = mem_cgroup_iter(memcg, iter, nullptr))
		memcg_oom_notify_one(iter);
}

// Lives on the waiting task's stack. The cgroup beside the queue entry lets the wake function
// judge each waiter.
struct memcg_oom_waiter {
	struct mem_cgroup *memcg;
	struct wait_queue_entry wait;
};

// Related cgroups: one is the other or lies in its subtree.
static bool memcg_oom_related(struct mem_cgroup *a, struct mem_cgroup *b)
{
	struct cgroup *ca = a->css.cgroup, *cb = b->css.cgroup;
	return cgroup_is_descendant(ca, cb) || cgroup_is_descendant(cb, ca);
}

// One queue serves the waiters of all cgroups, so each wake-up is filtered. Memory freed in an
// ancestor or in a descendant can help a waiter; an unrelated cgroup's cannot, and its waiters
// sleep on.
static int memcg_oom_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *arg)
{
	struct mem_cgroup *woken = (struct mem_cgroup *)arg;
	struct memcg_oom_waiter *waiter = container_of(wait, struct memcg_oom_waiter, wait);

	if (!memcg_oom_related(waiter->memcg, woken))
		return 0;
	return autoremove_wake_function(wait, mode, sync, arg);
}

// Called whenever charges drop or limits rise, so the usual case of nobody in OOM must cost just
// one read. A null cgroup is accepted.
void memcg_oom_recover(struct mem_cgroup *memcg)
{
	if (memcg && READ_ONCE(memcg->under_oom) > 0)
		__wake_up(&memcg_oom_waitq, TASK_NORMAL, 0, memcg);
}

bool memcg_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp, int order)
{
	struct oom_control oc = {};
	bool progress;

	oc.memcg = memcg;
	oc.gfp_mask = gfp;
	oc.order = order;
	// The wait ends early only for a fatal signal. The task is dying then, which counts as
	// progress because its memory will be freed.
	if (mutex_lock_killable(&oom_lock))
		return true;
	// Another task may have killed or freed something while this one waited for the mutex. If the
	// request fits now, no victim is needed.
	if (memcg_margin(memcg) >= (1UL << order)) {
		progress = true;
		goto unlock;
	}
	// A dying task frees its memory soon: killing another would be too much.
	progress = task_is_dying() || oom_out_of_memory(&oc);
unlock:
	mutex_unlock(&oom_lock);
	return progress;
}

// Returns true when another charge attempt is worthwhile. With the killer disabled it returns
// false, and a user fault leaves a note in the task, with a css reference, for
// memcg_oom_synchronize to pick up.
bool memcg_oom(struct mem_cgroup *memcg, gfp_t gfp, int order)
{
	bool locked, progress;

	if (order > MEMCG_COSTLY_ORDER)
		return false;
	memcg_memory_event(memcg, MEMCG_OOM);
	if (READ_ONCE(memcg->oom_kill_disable)) {
		// The fault unwinds first and waits at its end, holding no locks.
		if (current->in_user_fault) {
			css_get(&memcg->css);
			current->memcg_in_oom = memcg;
			current->memcg_oom_gfp_mask = gfp;
			current->memcg_oom_order = order;
		}
		return false;
	}
	memcg_mark_under_oom(memcg);
	// The lock decides who notifies: if several tasks run into the same OOM, only the one that
	// locked the subtree signals the listeners. The kill below goes ahead either way, under its
	// own mutex.
	locked = memcg_oom_trylock(memcg);
	if (locked)
		memcg_oom_notify(memcg);
	memcg_unmark_under_oom(memcg);
	progress = memcg_out_of_memory(memcg, gfp, order);
	if (locked)
		memcg_oom_unlock(memcg);
	return progress;
}

// Finishes the OOM that memcg_oom noted during a fault. Returns false if there was none; otherwise
// it clears the note and returns true, after sleeping if handle is set. With handle false only the
// note and its reference are dropped.
bool memcg_oom_synchronize(bool handle)
{
	struct mem_cgroup *memcg = current->memcg_in_oom;
	struct memcg_oom_waiter owait;
	bool locked;

	if (!memcg)
		return false;
	if (!handle)
		goto cleanup;
	owait.memcg = memcg;
	init_waitqueue_func_entry(&owait.wait, memcg_oom_wake_function);
	owait.wait.private_ = current;
	// The task is queued before under_oom is raised and the listeners are told. A wake-up that
	// follows right away then finds it on the queue and schedule returns instead of sleeping on.
	prepare_to_wait(&memcg_oom_waitq, &owait.wait, TASK_KILLABLE);
	memcg_mark_under_oom(memcg);
	locked = memcg_oom_trylock(memcg);
	if (locked)
		memcg_oom_notify(memcg);
	schedule();
	memcg_unmark_under_oom(memcg);
	finish_wait(&memcg_oom_waitq, &owait.wait);
	if (locked)
		memcg_oom_unlock(memcg);
cleanup:
	current->memcg_in_oom = nullptr;
	css_put(&memcg->css);
	return true;
}

/* ---- Kernel memory and object cgroups ---- */

// Guards every objcg_list and the re-pointing of object cgroups.
static DEFINE_SPINLOCK(objcg_lock);

bool memcg_kmem_switched_off(void) { return memcg_no_kmem; }

// A reference on the object cgroup's current cgroup, which re-parenting may change under us.
static struct mem_cgroup *objcg_get_memcg(struct obj_cgroup *objcg)
{
	struct mem_cgroup *memcg;

	rcu_read_lock();
	do {
		memcg = READ_ONCE(objcg->memcg);
	} while (!css_tryget(&memcg->css));
	rcu_read_unlock();
	return memcg;
}

// Negative nr_pages takes pages away. The statistic is kept on both versions, while the separate
// kernel counter is charged on version 1 only, and without a check of its limit.
void memcg_account_kmem(struct mem_cgroup *memcg, long nr_pages)
{
	memcg_mod_state(memcg, MEMCG_KMEM, nr_pages);
	if (!memcg_on_dfl() && !mem_cgroup_is_root(memcg)) {
		if (nr_pages > 0)
			page_counter_charge(&memcg->kmem, (unsigned long)nr_pages);
		else
			page_counter_uncharge(&memcg->kmem, (unsigned long)-nr_pages);
	}
}

// Kernel pages count as ordinary memory first, through the stock or the counters, and are then
// marked as kernel memory. The css reference is needed just for the call: the lasting tie is the
// object cgroup.
static int objcg_charge_pages(struct obj_cgroup *objcg, gfp_t gfp, unsigned int nr_pages)
{
	struct mem_cgroup *memcg = objcg_get_memcg(objcg);
	int ret = memcg_try_charge(memcg, gfp, nr_pages);
	if (!ret)
		memcg_account_kmem(memcg, nr_pages);
	css_put(&memcg->css);
	return ret;
}

// The pages leave the counters when the page stock drains.
static void objcg_uncharge_pages(struct obj_cgroup *objcg, unsigned int nr_pages)
{
	struct mem_cgroup *memcg = objcg_get_memcg(objcg);
	memcg_account_kmem(memcg, -(long)nr_pages);
	if (!mem_cgroup_is_root(memcg))
		memcg_refill_stock(memcg, nr_pages);
	css_put(&memcg->css);
}

// Returns the payer for a kernel allocation with a reference, or null if the allocation is not to
// be charged. An active cgroup takes precedence over the current task's and is honoured in
// interrupts too.
struct obj_cgroup *obj_cgroup_of_current(void)
{
	struct mem_cgroup *memcg;
	struct obj_cgroup *objcg = nullptr;

	if (mem_cgroup_disabled() || memcg_no_kmem)
		return nullptr;
	rcu_read_lock();
	memcg = active_memcg();
	if (!memcg) {
		// Outside a user task's context nobody pays.
		if (!in_task() || !current->mm || (current->flags & TASKF_KTHREAD))
			goto out;
		memcg = mem_cgroup_from_task(current);
	}
	// The root is never charged for kernel memory.
	for (; memcg && !mem_cgroup_is_root(memcg); memcg = parent_mem_cgroup(memcg)) {
		objcg = READ_ONCE(memcg->objcg);
		// An offline cgroup has lost its object cgroup or is killing it, so the search moves to
		// the parent, which has taken over its charges.
		if (objcg && percpu_ref_tryget_live(&objcg->refcnt))
			break;
		objcg = nullptr;
	}
out:
	rcu_read_unlock();
	return objcg;
}

// Returns 0 both for a charged page and for one that nobody pays for; only the charge word tells
// them apart, and memcg_kmem_uncharge_page goes by it.
int memcg_kmem_charge_page(struct page *page, gfp_t gfp, int order)
{
	struct obj_cgroup *objcg = obj_cgroup_of_current();
	if (!objcg)
		return 0;
	int ret = objcg_charge_pages(objcg, gfp, 1U << order);
	if (ret) {
		obj_cgroup_put(objcg);
		return ret;
	}
	// The reference moves to the page.
	page->charge = (unsigned long)objcg | MEMCG_DATA_KMEM;
	return 0;
}

// order must be the one used for charging, as the page count is taken from it. The reference is
// dropped last, since returning the pages still needs the object cgroup.
void memcg_kmem_uncharge_page(struct page *page, int order)
{
	if (!(page->charge & MEMCG_DATA_KMEM))
		return;
	struct obj_cgroup *objcg = (struct obj_cgroup *)(page->charge & ~MEMCG_DATA_FLAGS_MASK);
	objcg_uncharge_pages(objcg, 1U << order);
	page->charge = 0;
	obj_cgroup_put(objcg);
}

// The cgroup is looked up at flush time and not when the bytes were gathered. If the object cgroup
// has been re-pointed in between, the parent gets the change. RCU keeps that cgroup readable.
static void objcg_flush_slab_deltas(struct memcg_charge_stock *stock)
{
	if (!stock->nr_slab_reclaimable && !stock->nr_slab_unreclaimable)
		return;
	if (stock->cached_node) {
		rcu_read_lock();
		struct lruvec *lruvec = memcg_lruvec(READ_ONCE(stock->cached_objcg->memcg), stock->cached_node);
		if (stock->nr_slab_reclaimable)
			memcg_mod_node_state(lruvec, NR_SLAB_RECLAIMABLE_B, stock->nr_slab_reclaimable);
		if (stock->nr_slab_unreclaimable)
			memcg_mod_node_state(lruvec, NR_SLAB_UNRECLAIMABLE_B, stock->nr_slab_unreclaimable);
		rcu_read_unlock();
	}
	stock->nr_slab_reclaimable = 0;
	stock->nr_slab_unreclaimable = 0;
}

// Interrupts off; the caller drops the returned object cgroup's reference.
static struct obj_cgroup *drain_obj_stock(struct memcg_charge_stock *stock)
{
	struct obj_cgroup *old = stock->cached_objcg;

	if (!old)
		return nullptr;
	if (stock->nr_bytes) {
		// With 4096-byte pages, 5000 stocked bytes give one page back and leave 904 in
		// nr_charged_bytes. Those 904 are part of a page that is still charged, so they must not
		// be lost.
		unsigned int nr_pages = stock->nr_bytes >> PAGE_SHIFT;
		if (nr_pages)
			objcg_uncharge_pages(old, nr_pages);
		// The sub-page rest stays with the object cgroup for its next user or its release.
		atomic_add((int)(stock->nr_bytes & (PAGE_SIZE - 1)), &old->nr_charged_bytes);
		stock->nr_bytes = 0;
	}
	// Uses cached_objcg and cached_node, so it has to come before both are cleared.
	objcg_flush_slab_deltas(stock);
	stock->cached_node = nullptr;
	stock->cached_objcg = nullptr;
	return old;
}

// Interrupts off: makes objcg the stock's, returning the old one to put.
static struct obj_cgroup *obj_stock_take(struct memcg_charge_stock *stock, struct obj_cgroup *objcg)
{
	struct obj_cgroup *old = drain_obj_stock(stock);
	obj_cgroup_get(objcg);
	stock->cached_objcg = objcg;
	// Picks up the bytes an earlier drain left with the object cgroup. Reading first avoids the
	// exchange when there are none.
	stock->nr_bytes = atomic_read(&objcg->nr_charged_bytes) ? (unsigned int)atomic_xchg(&objcg->nr_charged_bytes, 0)
								 : 0;
	return old;
}

static void refill_obj_stock(struct obj_cgroup *objcg, unsigned int nr_bytes, bool allow_uncharge)
{
	struct memcg_charge_stock *stock = &memcg_stock;
	struct obj_cgroup *old = nullptr;
	unsigned int nr_pages = 0;
	unsigned long flags;

	local_irq_save(flags);
	// Taking over the stock can bring in leftover bytes on top of the new ones, enough for more
	// than a page, so whole pages may be returned even if the caller did not ask for it.
	if (stock->cached_objcg != objcg) {
		old = obj_stock_take(stock, objcg);
		allow_uncharge = true;
	}
	stock->nr_bytes += nr_bytes;
	// With 4096-byte pages, 4000 stocked bytes and 1000 freed ones make 5000: one page is returned
	// and 904 bytes stay. The page is uncharged after interrupts are restored.
	if (allow_uncharge && stock->nr_bytes > PAGE_SIZE) {
		nr_pages = stock->nr_bytes >> PAGE_SHIFT;
		stock->nr_bytes &= PAGE_SIZE - 1;
	}
	local_irq_restore(flags);
	if (old)
		obj_cgroup_put(old);
	if (nr_pages)
		objcg_uncharge_pages(objcg, nr_pages);
}

// Charges whole pages and keeps the unused part in the stock. With 4096-byte pages, 5000 bytes
// from an empty stock charge 2 pages, and 8192 - 5000 = 3192 bytes serve later allocations without
// touching the counters.
int objcg_charge_bytes(struct obj_cgroup *objcg, gfp_t gfp, size_t size)
{
	unsigned long flags;

	local_irq_save(flags);
	if (memcg_stock.cached_objcg == objcg && memcg_stock.nr_bytes >= size) {
		memcg_stock.nr_bytes -= (unsigned int)size;
		local_irq_restore(flags);
		return 0;
	}
	local_irq_restore(flags);
	unsigned int nr_pages = (unsigned int)(size >> PAGE_SHIFT);
	unsigned int rest = (unsigned int)(size & (PAGE_SIZE - 1));
	if (rest)
		nr_pages++;
	int ret = objcg_charge_pages(objcg, gfp, nr_pages);
	// The rest is less than a page and was charged just now, so nothing is to be returned: hence
	// false.
	if (!ret && rest)
		refill_obj_stock(objcg, (unsigned int)PAGE_SIZE - rest, false);
	return ret;
}

void objcg_uncharge_bytes(struct obj_cgroup *objcg, size_t size) { refill_obj_stock(objcg, (unsigned int)size, true); }

// Gathers byte changes for one object cgroup and node, since slab objects come and go far too
// often to update the statistics each time. Another object cgroup or node first pushes out what
// has been gathered.
void objcg_mod_slab_state(struct obj_cgroup *objcg, struct pglist_data *pgdat, enum node_stat_item item, int nr)
{
	struct memcg_charge_stock *stock = &memcg_stock;
	struct obj_cgroup *old = nullptr;
	unsigned long flags;

	local_irq_save(flags);
	if (stock->cached_objcg != objcg) {
		old = obj_stock_take(stock, objcg);
		stock->cached_node = pgdat;
	} else if (stock->cached_node != pgdat) {
		objcg_flush_slab_deltas(stock);
		stock->cached_node = pgdat;
	}
	int *bytes = item == NR_SLAB_RECLAIMABLE_B ? &stock->nr_slab_reclaimable : &stock->nr_slab_unreclaimable;
	// The first change is kept even if it is larger than a page. An allocation soon followed by a
	// free then cancels out here and does not reach the statistics.
	if (!*bytes) {
		*bytes = nr;
	} else {
		*bytes += nr;
		// Statistics move in chunks of more than a page.
		if (*bytes > (int)PAGE_SIZE || *bytes < -(int)PAGE_SIZE) {
			rcu_read_lock();
			memcg_mod_node_state(memcg_lruvec(READ_ONCE(objcg->memcg), pgdat), item, *bytes);
			rcu_read_unlock();
			*bytes = 0;
		}
	}
	local_irq_restore(flags);
	if (old)
		obj_cgroup_put(old);
}

int slab_alloc_objcg_vector(struct slab *slab, struct kmem_cache *s, gfp_t gfp, bool new_slab)
{
	(void)s;
	unsigned int objects = slab_objects(slab);
	// Clearing __GFP_ACCOUNT keeps the vector itself from being charged, which would lead back
	// into this code. The zone and no-fail wishes concern the objects and not their vector.
	gfp &= ~(__GFP_DMA | __GFP_RECLAIMABLE | __GFP_NOFAIL | __GFP_ACCOUNT);
	void *vec = kcalloc(objects, sizeof(struct obj_cgroup *), gfp | __GFP_ZERO);
	if (!vec)
		return -ENOMEM;
	unsigned long word = (unsigned long)vec | MEMCG_DATA_OBJCGS;
	// Nobody else can see a new slab yet, so a plain store will do. Later, two allocations may
	// both find the vector missing, and the exchange lets one of them win.
	if (new_slab) {
		slab->memcg_data = word;
	} else {
		unsigned long expected = 0;
		// Another context gave the slab its vector first.
		if (!__atomic_compare_exchange_n(&slab->memcg_data, &expected, word, false, __ATOMIC_SEQ_CST,
						 __ATOMIC_SEQ_CST))
			kfree(vec);
	}
	return 0;
}

// A value no larger than the flag mask carries no pointer, so there is nothing to free.
void slab_free_objcg_vector(struct slab *slab)
{
	if (slab->memcg_data > MEMCG_DATA_FLAGS_MASK)
		kfree((void *)(slab->memcg_data & ~MEMCG_DATA_FLAGS_MASK));
	slab->memcg_data = 0;
}

// Takes no reference, so the caller holds an RCU section, as kmem_obj_mod_lruvec_state does. Works
// for slab objects and for whole pages from the page allocator; an object that was not charged
// gives null.
struct mem_cgroup *memcg_from_slab_obj(const void *p)
{
	if (mem_cgroup_disabled())
		return nullptr;
	struct page *page = compound_head(virt_to_page(p));
	unsigned long word = READ_ONCE(page->charge);
	if (PageSlab(page)) {
		struct slab *slab = (struct slab *)page;
		struct obj_cgroup **objcgs = (struct obj_cgroup **)(READ_ONCE(slab->memcg_data) & ~MEMCG_DATA_FLAGS_MASK);
		if (!objcgs)
			return nullptr;
		struct kmem_cache *s = slab->slab_cache;
		// The distance from the slab's start divided by the object size gives the object's index,
		// through a precomputed reciprocal. With objects of 256 bytes, offset 800 gives 3, so a
		// pointer into the middle of an object works too.
		unsigned int off =
			reciprocal_divide((u32)((const char *)p - (const char *)slab_address(slab)), s->reciprocal_size);
		struct obj_cgroup *objcg = objcgs[off];
		return objcg ? READ_ONCE(objcg->memcg) : nullptr;
	}
	if (word & MEMCG_DATA_OBJCGS)
		return nullptr;
	if (word & MEMCG_DATA_KMEM)
		return READ_ONCE(((struct obj_cgroup *)(word & ~MEMCG_DATA_FLAGS_MASK))->memcg);
	return (struct mem_cgroup *)word;
}

// Runs when the last object charged through this object cgroup is gone. All its bytes have come
// back by then, so the leftovers must add up to whole pages; those are returned to the cgroup it
// names now, perhaps an ancestor.
static void objcg_release(struct percpu_ref *ref)
{
	struct obj_cgroup *objcg = container_of(ref, struct obj_cgroup, refcnt);
	unsigned int nr_bytes = (unsigned int)atomic_read(&objcg->nr_charged_bytes);
	unsigned long flags;

	WARN_ON_ONCE(nr_bytes & (PAGE_SIZE - 1));
	if (nr_bytes >> PAGE_SHIFT)
		objcg_uncharge_pages(objcg, nr_bytes >> PAGE_SHIFT);
	spin_lock_irqsave(&objcg_lock, flags);
	list_del(&objcg->list);
	spin_unlock_irqrestore(&objcg_lock, flags);
	percpu_ref_exit(ref);
	// Freed after a grace period, because lookups read the object cgroup under RCU before they try
	// for a reference.
	kfree_rcu(objcg, rcu);
}

static struct obj_cgroup *objcg_alloc(void)
{
	struct obj_cgroup *objcg = (struct obj_cgroup *)kzalloc(sizeof(*objcg), GFP_KERNEL);
	if (!objcg)
		return nullptr;
	if (percpu_ref_init(&objcg->refcnt, objcg_release, 0, GFP_KERNEL)) {
		kfree(objcg);
		return nullptr;
	}
	INIT_LIST_HEAD(&objcg->list);
	return objcg;
}

// The root gets no object cgroup, since kernel memory is not charged to it. The object cgroup
// holds no css reference: offlining re-points it before the cgroup can go away.
static int memcg_online_kmem(struct mem_cgroup *memcg)
{
	if (memcg_no_kmem || mem_cgroup_is_root(memcg))
		return 0;
	struct obj_cgroup *objcg = objcg_alloc();
	if (!objcg)
		return -ENOMEM;
	objcg->memcg = memcg;
	WRITE_ONCE(memcg->objcg, objcg);
	static_key_enable(&memcg_kmem_online_key);
	memcg->kmem_id = memcg->id;
	return 0;
}

// Charged objects keep their object cgroup, which now names the parent.
static void memcg_reparent_objcgs(struct mem_cgroup *memcg, struct mem_cgroup *parent)
{
	struct obj_cgroup *objcg = memcg->objcg, *iter;
	unsigned long flags;

	if (!objcg)
		return;
	// Hidden first, so that new allocations stop finding it and climb to the parent.
	WRITE_ONCE(memcg->objcg, nullptr);
	spin_lock_irqsave(&objcg_lock, flags);
	list_add(&objcg->list, &memcg->objcg_list);
	list_for_each_entry(iter, &memcg->objcg_list, list)
		WRITE_ONCE(iter->memcg, parent);
	// The list holds this object cgroup and those inherited from children that went offline
	// earlier. The parent takes them all over, so the next offlining re-points them again.
	list_splice_init(&memcg->objcg_list, &parent->objcg_list);
	spin_unlock_irqrestore(&objcg_lock, flags);
	// Drops the initial reference only after the re-pointing. Objects still charged hold
	// references of their own, so objcg_release runs when the last of them is freed.
	percpu_ref_kill(&objcg->refcnt);
}

static void memcg_offline_kmem(struct mem_cgroup *memcg)
{
	if (memcg_no_kmem || mem_cgroup_is_root(memcg))
		return;
	struct mem_cgroup *parent = parent_mem_cgroup(memcg);
	if (!parent)
		parent = root_mem_cgroup;
	// The object cgroups come first: lookups already name the parent when the lists of this cgroup
	// are moved there.
	memcg_reparent_objcgs(memcg, parent);
	list_lru_reparent_cgroup(memcg, parent);
}

/* ---- The controller's callbacks ---- */

// The multi-generation LRU's order of cgroups (mm/lru_gen.cpp).
void cgroup_gen_online(struct mem_cgroup *memcg);
void cgroup_gen_offline(struct mem_cgroup *memcg);
void cgroup_gen_release(struct mem_cgroup *memcg);

// Copes with a record that is only partly built, as memcg_alloc calls it on failure: a node
// without a record is skipped. The id must have been removed before.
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

static DECLARE_WAIT_QUEUE_HEAD(memcg_foreign_flush_waitq);

static struct mem_cgroup *memcg_alloc(void)
{
	struct mem_cgroup *memcg = (struct mem_cgroup *)kzalloc(sizeof(*memcg), GFP_KERNEL);
	int id;

	if (!memcg)
		return (struct mem_cgroup *)ERR_PTR(-ENOMEM);
	idr_preload(GFP_KERNEL);
	// Ids run from 1 to MEMCG_ID_MAX, the upper bound of idr_alloc being exclusive. 0 stays free
	// to mean no cgroup in the swap records. The preload supplies memory in advance, which is why
	// the allocation itself must not wait.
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
		// Stored before its own allocation is tried, so that memcg_free finds and releases it if
		// that fails.
		memcg->nodeinfo[nid] = pn;
		pn->stats_cpu = alloc_percpu_gfp(struct memcg_node_stats_cpu, GFP_KERNEL | __GFP_ZERO);
		if (!pn->stats_cpu)
			goto fail;
		lruvec_init_lists(&pn->lruvec);
		pn->lruvec.node = NODE_DATA(nid);
		pn->memcg = memcg;
	}
	// The last step that can fail, so the fail path needs no teardown of the domain.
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
	memcg_pressure_init(&memcg->pressure);
	memcg->socket_pressure = jiffies;
	memcg->kmem_id = -1;
	for (auto &frn : memcg->foreign_dirty) {
		// A count of 1 means that no foreign write-back is in flight; the slot searches and
		// memcg_css_free all test for it.
		atomic_set(&frn.done.cnt, 1);
		frn.done.waitq = &memcg_foreign_flush_waitq;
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

// Builds the record but makes it neither findable by id nor able to charge kernel memory;
// memcg_css_online does both. The first call, without a parent, creates the root and sets up what
// all cgroups share.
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
		// Linking each counter to the parent's is what makes a charge count in all ancestors.
		page_counter_init(&memcg->memory, &parent->memory);
		page_counter_init(&memcg->swap, &parent->swap);
		page_counter_init(&memcg->kmem, &parent->kmem);
		page_counter_init(&memcg->tcpmem, &parent->tcpmem);
		// The conditions for both keys must match those in memcg_css_free, or the counts would
		// drift.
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

	if (memcg_online_kmem(memcg))
		goto fail;
	// A failure here undoes the kernel memory set-up. The id is given back on either failure;
	// memcg_css_free then finds it zero.
	if (cgroup_shrinker_map_alloc(memcg)) {
		memcg_offline_kmem(memcg);
		goto fail;
	}
	if (mem_cgroup_is_root(memcg))
		queue_delayed_work(system_unbound_wq, &memcg_stats_flush_work, MEMCG_FLUSH_PERIOD);
	cgroup_gen_online(memcg);
	// The reference for being online, given back by memcg_css_offline. It comes with a css
	// reference, so that the record outlives its offlining while swap entries name the id.
	refcount_set(&memcg->id_refs, 1);
	css_get(css);
	// Publishes the cgroup as the last step, when all that a lookup by id could use is ready.
	idr_replace(&memcg_id_map, memcg, (unsigned long)memcg->id);
	return 0;
fail:
	memcg_id_remove(memcg);
	return -ENOMEM;
}

// The cgroup stops taking part but its pages may stay charged. Protection is removed so that
// reclaim can get at them, kernel charges pass to the parent, and the stock is drained because it
// holds a css reference. The id goes at once unless swap entries still use it.
void memcg_css_offline(struct cgroup_subsys_state *css)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	page_counter_set_min(&memcg->memory, 0);
	page_counter_set_low(&memcg->memory, 0);
	memcg_offline_kmem(memcg);
	wb_memcg_going_offline(memcg);
	cgroup_gen_offline(memcg);
	memcg_drain_all_stocks(memcg);
	memcg_v1_offline_events(memcg);
	memcg_id_put_many(memcg, 1);
}

// No reclaim iterator may keep naming a cgroup that is going away.
static void memcg_invalidate_iters(struct mem_cgroup *dead)
{
	struct mem_cgroup *memcg = dead, *last = dead;

	// Each ancestor may have been the root of a walk and so have a position naming this cgroup.
	// The exchange clears a position only if it still does; one that has moved on is left alone.
	for (; memcg; memcg = parent_mem_cgroup(memcg)) {
		last = memcg;
		for (int nid = 0; nid < MAX_NUMNODES; nid++) {
			struct mem_cgroup *expected = dead;
			__atomic_compare_exchange_n(&memcg->nodeinfo[nid]->iter.position, &expected,
						    (struct mem_cgroup *)nullptr, false, __ATOMIC_SEQ_CST,
						    __ATOMIC_SEQ_CST);
		}
	}
	// If the chain of parents ended before the hierarchy's root, walks from the root are covered
	// separately.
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

// Anything that could still reach the record is stopped or waited for before memcg_free: the high
// work, the pressure state, the soft-limit trees and foreign flushes.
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
	memcg_pressure_cleanup(&memcg->pressure);
	// The tree nodes are embedded in the per-node records, so one left in a tree would point into
	// freed memory.
	soft_limit_tree_forget(memcg);
	// A foreign flush in flight still names the record.
	for (auto &frn : memcg->foreign_dirty)
		wait_event(*frn.done.waitq, atomic_read(&frn.done.cnt) == 1);
	cgroup_shrinker_map_free(memcg);
	// A cgroup that never came online still holds its unmapped id.
	memcg_id_remove(memcg);
	wb_domain_teardown(&memcg->cgwb_domain);
	if (memcg == root_mem_cgroup)
		root_mem_cgroup = nullptr;
	memcg_free(memcg);
}

// Puts the limits back to none and protection to zero. Usage is left alone; the dirty limit is
// cleared too, as it was worked out from the old limits.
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

/* ---- Version-2 control files ---- */

static struct mem_cgroup *memcg_of_file(struct kernfs_open_file *of) { return mem_cgroup_from_css(of_css(of)); }

static u64 memory_current_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return (u64)page_counter_read(&mem_cgroup_from_css(css)->memory) * PAGE_SIZE;
}

static u64 memory_peak_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return (u64)READ_ONCE(mem_cgroup_from_css(css)->memory.peak) * PAGE_SIZE;
}

// PAGE_COUNTER_MAX is shown as the word "max", the same word that the write handlers accept, so a
// value read can be written back.
static int seq_puts_limit(struct seq_file *m, unsigned long value)
{
	if (value == PAGE_COUNTER_MAX)
		seq_puts(m, "max\n");
	else
		seq_printf(m, "%llu\n", (unsigned long long)value * PAGE_SIZE);
	return 0;
}

#define MEMCG_LIMIT_SHOW(fn, counter, field)                                                                 \
	static int fn(struct seq_file *m, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)     \
	{                                                                                                    \
		(void)cft;                                                                                   \
		return seq_puts_limit(m, READ_ONCE(mem_cgroup_from_css(css)->counter.field));                \
	}
MEMCG_LIMIT_SHOW(memory_min_show, memory, min)
MEMCG_LIMIT_SHOW(memory_low_show, memory, low)
MEMCG_LIMIT_SHOW(memory_high_show, memory, high)
MEMCG_LIMIT_SHOW(memory_max_show, memory, max)
MEMCG_LIMIT_SHOW(swap_high_show, swap, high)
MEMCG_LIMIT_SHOW(swap_max_show, swap, max)

static ssize_t memory_min_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	unsigned long min;
	int err = page_counter_memparse(strim(buf), "max", &min);
	if (err)
		return err;
	page_counter_set_min(&memcg_of_file(of)->memory, min);
	return (ssize_t)nbytes;
}

static ssize_t memory_low_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	unsigned long low;
	int err = page_counter_memparse(strim(buf), "max", &low);
	if (err)
		return err;
	page_counter_set_low(&memcg_of_file(of)->memory, low);
	return (ssize_t)nbytes;
}

// The cgroup's dirty limit is worked out afresh from its new size.
static void memcg_wb_domain_size_changed(struct mem_cgroup *memcg)
{
	memcg->cgwb_domain.dirty_limit_tstamp = jiffies;
	memcg->cgwb_domain.dirty_limit = 0;
}

// The high mark is soft: the write succeeds even if usage stays above it. The new value is set
// before reclaiming, so charges made meanwhile are already measured against it.
static ssize_t memory_high_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	struct mem_cgroup *memcg = memcg_of_file(of);
	unsigned int retries = MEMCG_RECLAIM_RETRIES;
	bool drained = false;
	unsigned long high;
	int err = page_counter_memparse(strim(buf), "max", &high);
	if (err)
		return err;
	WRITE_ONCE(memcg->memory.high, high);
	for (;;) {
		unsigned long usage = page_counter_read(&memcg->memory);
		// A signal ends the reclaim but not the write, as the mark has been set by then.
		if (usage <= high || signal_pending(current))
			break;
		if (!drained) {
			memcg_drain_all_stocks(memcg);
			drained = true;
			continue;
		}
		// Charging enforces the rest.
		if (!cgroup_reclaim_pages(memcg, usage - high, GFP_KERNEL, CGROUP_RECLAIM_MAY_SWAP) && !retries--)
			break;
	}
	memcg_wb_domain_size_changed(memcg);
	return (ssize_t)nbytes;
}

// Unlike version 1, the limit takes effect first, even below usage, and usage is then brought down
// to it. New charges already run against the new limit, so the loop does not chase a growing
// cgroup.
static ssize_t memory_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	struct mem_cgroup *memcg = memcg_of_file(of);
	unsigned int reclaims = MEMCG_RECLAIM_RETRIES;
	bool drained = false;
	unsigned long max;
	int err = page_counter_memparse(strim(buf), "max", &max);
	if (err)
		return err;
	__atomic_exchange_n(&memcg->memory.max, max, __ATOMIC_SEQ_CST);
	for (;;) {
		unsigned long usage = page_counter_read(&memcg->memory);
		if (usage <= max || signal_pending(current))
			break;
		if (!drained) {
			memcg_drain_all_stocks(memcg);
			drained = true;
			continue;
		}
		if (reclaims) {
			// Only a pass that frees nothing costs a try. After 16 of them reclaim is given up for
			// the rest of this write and each further turn goes to the killer.
			if (!cgroup_reclaim_pages(memcg, usage - max, GFP_KERNEL, CGROUP_RECLAIM_MAY_SWAP))
				reclaims--;
			continue;
		}
		// What reclaim cannot free, the killer does; its victim needs the CPU to exit.
		memcg_memory_event(memcg, MEMCG_OOM);
		// False means there was nobody to kill. The limit stays in place with usage above it.
		if (!memcg_out_of_memory(memcg, GFP_KERNEL, 0))
			break;
		cond_resched();
	}
	memcg_wb_domain_size_changed(memcg);
	return (ssize_t)nbytes;
}

// The names follow the order of the event enumeration, so the index serves both. The swap events
// come after these and are shown by swap_events_show.
static void memory_events_show_of(struct seq_file *m, atomic_long_t *events)
{
	static const char *const names[] = {"low", "high", "max", "oom", "oom_kill", "oom_group_kill"};
	for (int i = 0; i <= MEMCG_OOM_GROUP_KILL; i++)
		seq_printf(m, "%s %lu\n", names[i], (unsigned long)atomic_long_read(&events[i]));
}

static int memory_events_show(struct seq_file *m, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	memory_events_show_of(m, mem_cgroup_from_css(css)->memory_events);
	return 0;
}

static int memory_events_local_show(struct seq_file *m, struct cgroup_subsys_state *css,
				    struct cgroup_file_type *cft)
{
	(void)cft;
	memory_events_show_of(m, mem_cgroup_from_css(css)->memory_events_local);
	return 0;
}

int memory_stat_show(struct seq_file *m, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	// The text has to fit one page; memory_stat_format warns if it does not.
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	struct seq_buf s;
	if (!buf)
		return -ENOMEM;
	seq_buf_init(&s, buf, PAGE_SIZE);
	memory_stat_format(mem_cgroup_from_css(css), &s);
	seq_write(m, buf, seq_buf_used(&s));
	kfree(buf);
	return 0;
}

static int memory_oom_group_show(struct seq_file *m, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	seq_printf(m, "%d\n", READ_ONCE(mem_cgroup_from_css(css)->oom_group) ? 1 : 0);
	return 0;
}

static ssize_t memory_oom_group_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	int value;
	buf = strim(buf);
	// Tested before parsing, so that blank input is refused in any case.
	if (!*buf)
		return -EINVAL;
	int err = kstrtoint(buf, 0, &value);
	if (err)
		return err;
	if (value != 0 && value != 1)
		return -EINVAL;
	WRITE_ONCE(memcg_of_file(of)->oom_group, value == 1);
	return (ssize_t)nbytes;
}

static ssize_t memory_reclaim_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	struct mem_cgroup *memcg = memcg_of_file(of);
	unsigned int retries = MEMCG_RECLAIM_RETRIES;
	unsigned long requested, done = 0;
	// An empty request asks for everything that can be freed.
	int err = page_counter_memparse(strim(buf), "", &requested);
	if (err)
		return err;
	// Asks for at most 32 pages at a time, so a signal is noticed between the portions. Passes may
	// free more than they were asked for, which the comparison with requested allows for.
	while (done < requested) {
		if (signal_pending(current))
			return -EINTR;
		// The last try also reclaims what the LRU batches still hold.
		if (!retries)
			lru_drain_all_cpus();
		unsigned long reclaimed =
			cgroup_reclaim_pages(memcg, min(requested - done, 32UL), GFP_KERNEL,
					     CGROUP_RECLAIM_MAY_SWAP | CGROUP_RECLAIM_PROACTIVE);
		// Fails on the 17th pass that frees nothing: sixteen use up the retries, and the next
		// finds none left. What was freed until then stays freed although the write reports
		// -EAGAIN.
		if (!reclaimed && !retries--)
			return -EAGAIN;
		done += reclaimed;
	}
	return (ssize_t)nbytes;
}

static u64 swap_current_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return (u64)page_counter_read(&mem_cgroup_from_css(css)->swap) * PAGE_SIZE;
}

static u64 swap_peak_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return (u64)READ_ONCE(mem_cgroup_from_css(css)->swap.peak) * PAGE_SIZE;
}

static ssize_t swap_high_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	unsigned long high;
	int err = page_counter_memparse(strim(buf), "max", &high);
	if (err)
		return err;
	WRITE_ONCE(memcg_of_file(of)->swap.high, high);
	return (ssize_t)nbytes;
}

// Only later swap-outs are refused: swap in use stays where it is.
static ssize_t swap_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	unsigned long max;
	int err = page_counter_memparse(strim(buf), "max", &max);
	if (err)
		return err;
	__atomic_exchange_n(&memcg_of_file(of)->swap.max, max, __ATOMIC_SEQ_CST);
	return (ssize_t)nbytes;
}

static int swap_events_show(struct seq_file *m, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	seq_printf(m, "high %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_SWAP_HIGH]));
	seq_printf(m, "max %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_SWAP_MAX]));
	seq_printf(m, "fail %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_SWAP_FAIL]));
	return 0;
}

// file_offset tells the core where in the record to keep the handle of a file; memcg_memory_event
// wakes its pollers through that handle. Files marked CGF_NOT_ON_ROOT do not appear in the root
// cgroup, so their handlers do not have to deal with it.
struct cgroup_file_type memory_files[] = {
	{.name = "current", .flags = CGF_NOT_ON_ROOT, .read_u64 = memory_current_read},
	{.name = "peak", .flags = CGF_NOT_ON_ROOT, .read_u64 = memory_peak_read},
	{.name = "min", .flags = CGF_NOT_ON_ROOT, .seq_show = memory_min_show, .write = memory_min_write},
	{.name = "low", .flags = CGF_NOT_ON_ROOT, .seq_show = memory_low_show, .write = memory_low_write},
	{.name = "high", .flags = CGF_NOT_ON_ROOT, .seq_show = memory_high_show, .write = memory_high_write},
	{.name = "max", .flags = CGF_NOT_ON_ROOT, .seq_show = memory_max_show, .write = memory_max_write},
	{.name = "events",
	 .flags = CGF_NOT_ON_ROOT,
	 .file_offset = offsetof(struct mem_cgroup, events_file),
	 .seq_show = memory_events_show},
	{.name = "events.local",
	 .flags = CGF_NOT_ON_ROOT,
	 .file_offset = offsetof(struct mem_cgroup, events_local_file),
	 .seq_show = memory_events_local_show},
	{.name = "stat", .seq_show = memory_stat_show},
	{.name = "oom.group",
	 .flags = CGF_NOT_ON_ROOT | CGF_DELEGATABLE,
	 .seq_show = memory_oom_group_show,
	 .write = memory_oom_group_write},
	{.name = "reclaim", .flags = CGF_DELEGATABLE, .write = memory_reclaim_write},
	{},
};

// Kept as a table of its own, which mem_cgroup_swap_init adds for version 2 beside the
// memory-plus-swap files of version 1.
struct cgroup_file_type memory_swap_files[] = {
	{.name = "swap.current", .flags = CGF_NOT_ON_ROOT, .read_u64 = swap_current_read},
	{.name = "swap.high", .flags = CGF_NOT_ON_ROOT, .seq_show = swap_high_show, .write = swap_high_write},
	{.name = "swap.max", .flags = CGF_NOT_ON_ROOT, .seq_show = swap_max_show, .write = swap_max_write},
	{.name = "swap.peak", .flags = CGF_NOT_ON_ROOT, .read_u64 = swap_peak_read},
	{.name = "swap.events",
	 .flags = CGF_NOT_ON_ROOT,
	 .file_offset = offsetof(struct mem_cgroup, swap_events_file),
	 .seq_show = swap_events_show},
	{},
};

/* ---- Boot switches and start-up ---- */

// "cgroup.memory=": comma-separated words; unknown ones are ignored.
int memcg_parse_boot_options(char *s)
{
	// Cuts the string in place at each comma. "nosocket,,nokmem" sets two switches, and the empty
	// word between the commas is passed over.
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

// Fills in all three switches and returns whether at least one is set.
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

int __init mem_cgroup_swap_init(void)
{
	// With the controller disabled there is nothing to show, so the files are not added.
	if (READ_ONCE(memory_cgrp_subsys_enabled_key) <= 0)
		return 0;
	WARN_ON(cgroup_add_v2_files(&memory_cgrp_subsys, memory_swap_files));
	WARN_ON(cgroup_add_v1_files(&memory_cgrp_subsys, memory_memsw_files));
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



// ---- What the out-of-memory killer asks of a cgroup ----

// With the controller disabled a domain holds nothing: no limit, no task, no text.
unsigned long memcg_get_max(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled())
		return 0;
	unsigned long max = READ_ONCE(memcg->memory.max);

	// Swap extends what the cgroup can hold only if its anonymous memory may be swapped, so with a
	// swappiness of 0 the memory limit alone counts.
	if (memcg_swappiness(memcg)) {
		unsigned long swap_max = READ_ONCE(memcg->swap.max);
		unsigned long total = total_swap_pages > 0 ? (unsigned long)total_swap_pages : 0;
		// Version 1 limits memory plus swap: the swap part is the difference.
		unsigned long swap = memcg_on_dfl() ? swap_max : swap_max - max;
		// Swap that does not exist cannot be used. On version 1, with memory limited to 100 pages,
		// memory plus swap to 150 and 30 pages of swap in the system, the result is 100 + min(50,
		// 30) = 130.
		max += min(swap, total);
	}
	return max;
}

unsigned long memcg_size(struct mem_cgroup *memcg)
{
	return mem_cgroup_disabled() ? 0 : page_counter_read(&memcg->memory);
}

// Calls fn for each process in the subtree until it returns something other than zero, which
// becomes the result. The walk is meant for cgroups below the root and warns about the root.
int memcg_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg)
{
	int ret = 0;

	if (mem_cgroup_disabled())
		return 0;
	WARN_ON_ONCE(mem_cgroup_is_root(memcg));
	for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter && !ret;
	     iter = mem_cgroup_iter(memcg, iter, nullptr)) {
		struct css_task_iterator it;
		struct task_struct *task;

		css_task_iter_begin(&iter->css, CSS_ITER_PROCS, &it);
		while (!ret && (task = css_task_iter_next_task(&it))) {
			ret = fn(task, arg);
			cond_resched();
		}
		css_task_iter_finish(&it);
		if (ret) {
			// Leaves the walk early, so the reference on iter has to be dropped here.
			mem_cgroup_iter_break(memcg, iter);
			break;
		}
	}
	return ret;
}

// Finds the topmost cgroup between the victim's and the domain that asks to be killed as a whole.
// With the flag set on the victim's cgroup and on its grandparent, the grandparent is chosen,
// provided that it is not above the domain. The result carries a reference for memcg_put.
struct mem_cgroup *memcg_get_oom_group(struct task_struct *victim, struct mem_cgroup *domain)
{
	struct mem_cgroup *group = nullptr, *memcg;

	if (!memcg_on_dfl() || mem_cgroup_disabled())
		return nullptr;
	if (!domain)
		domain = root_mem_cgroup;
	rcu_read_lock();
	memcg = mem_cgroup_from_task(victim);
	if (!memcg || mem_cgroup_is_root(memcg))
		goto out;
	// A victim that moved out of the domain takes nobody with it.
	if (!memcg_in_subtree(memcg, domain))
		goto out;
	for (; memcg; memcg = parent_mem_cgroup(memcg)) {
		if (READ_ONCE(memcg->oom_group))
			group = memcg;
		if (memcg == domain)
			break;
	}
	if (group)
		css_get(&group->css);
out:
	rcu_read_unlock();
	return group;
}

void memcg_put(struct mem_cgroup *memcg)
{
	if (memcg)
		css_put(&memcg->css);
}

static void pr_cont_memcg_path(struct mem_cgroup *memcg) { pr_cont_kernfs_path(memcg->css.cgroup->kn); }

void memcg_print_oom_group(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled())
		return;
	pr_info("Tasks in ");
	pr_cont_memcg_path(memcg);
	pr_cont(" are going to be killed due to memory.oom.group set\n");
}

// Continues a log line begun by the caller, so nothing here ends the line. The RCU section keeps
// the task's cgroup readable while its path is printed.
void memcg_print_oom_context(struct mem_cgroup *memcg, struct task_struct *p)
{
	if (mem_cgroup_disabled()) {
		if (!memcg)
			pr_cont(",global_oom");
		return;
	}
	rcu_read_lock();
	if (memcg) {
		pr_cont(",oom_memcg=");
		pr_cont_memcg_path(memcg);
	} else {
		pr_cont(",global_oom");
	}
	struct mem_cgroup *task_memcg = p ? mem_cgroup_from_task(p) : nullptr;
	if (task_memcg) {
		pr_cont(",task_memcg=");
		pr_cont_memcg_path(task_memcg);
	}
	rcu_read_unlock();
}

static void pr_counter(const char *name, struct page_counter *c)
{
	pr_info("%s: usage %llukB, limit %llukB, failcnt %lu\n", name, (unsigned long long)page_counter_read(c) * 4,
		(unsigned long long)READ_ONCE(c->max) * 4, READ_ONCE(c->failcnt));
}

void memcg_print_oom_meminfo(struct mem_cgroup *memcg)
{
	// The killer's mutex is held, so one buffer serves every report.
	static char buf[4096];
	struct seq_buf s;

	if (mem_cgroup_disabled())
		return;
	pr_counter("memory", &memcg->memory);
	if (memcg_on_dfl()) {
		pr_counter("swap", &memcg->swap);
	} else {
		pr_counter("memory+swap", &memcg->swap);
		pr_counter("kmem", &memcg->kmem);
	}
	pr_info("Memory cgroup stats for ");
	pr_cont_memcg_path(memcg);
	pr_cont(":\n");
	seq_buf_init(&s, buf, sizeof(buf));
	memory_stat_format(memcg, &s);
	size_t len = seq_buf_used(&s);
	// Prints the text line by line, so that each line becomes a log record of its own. A last line
	// without a newline ends at len, and the loop stops there.
	for (size_t at = 0; at < len;) {
		char *nl = (char *)memchr(buf + at, '\n', len - at);
		size_t end = nl ? (size_t)(nl - buf) : len;
		pr_info("%.*s\n", (int)(end - at), buf + at);
		at = end + 1;
	}
}


/* ---- Swap accounting ---- */

// Weak, so that a test of the swap slots can stand in a cgroup that refuses.
__weak int memcg_try_charge_swap(struct folio *folio, swp_entry_t entry)
{
	struct page_counter *fail;

	// Version 1 moves the memory-plus-swap charge when the folio leaves memory.
	if (mem_cgroup_disabled() || !memcg_on_dfl())
		return 0;
	struct mem_cgroup *memcg = folio_memcg(folio);
	if (!memcg)
		return 0;
	// There was no swap slot to be had. That is recorded as a failure of swap, but it is no
	// refusal by the cgroup, hence 0.
	if (!entry.val) {
		memcg_memory_event(memcg, MEMCG_SWAP_FAIL);
		return 0;
	}
	// Gone offline meanwhile: an online ancestor takes the charge.
	memcg = memcg_id_get_online(memcg);
	unsigned int nr = folio_pages(folio);
	if (!mem_cgroup_is_root(memcg) && !page_counter_try_charge(&memcg->swap, nr, &fail)) {
		memcg_memory_event(memcg, MEMCG_SWAP_MAX);
		memcg_memory_event(memcg, MEMCG_SWAP_FAIL);
		memcg_id_put_many(memcg, 1);
		return -ENOMEM;
	}
	// memcg_id_get_online took one reference and the others are added here, so each swapped page
	// holds one. A folio of 8 pages adds 7; memcg_uncharge_swap later gives back as many as it has
	// pages to release.
	if (nr > 1)
		refcount_add((int)nr - 1, &memcg->id_refs);
	swap_cgroup_record(entry, mem_cgroup_id(memcg), nr);
	memcg_mod_state(memcg, MEMCG_SWAP, nr);
	return 0;
}

// Version 1's side of swapping a folio out: its charge passes from the folio to the swap entry.
// Version 2 charges swap separately in memcg_try_charge_swap, so each of the two functions does
// nothing on the other version.
void memcg_swapout(struct folio *folio, swp_entry_t entry)
{
	if (mem_cgroup_disabled() || memcg_on_dfl())
		return;
	struct mem_cgroup *memcg = folio_memcg(folio);
	if (!memcg)
		return;
	struct mem_cgroup *swap_memcg = memcg_id_get_online(memcg);
	unsigned int nr = folio_pages(folio);
	if (nr > 1)
		refcount_add((int)nr - 1, &swap_memcg->id_refs);
	swap_cgroup_record(entry, mem_cgroup_id(swap_memcg), nr);
	memcg_mod_state(swap_memcg, MEMCG_SWAP, nr);
	folio->page.charge = 0;
	// Memory plus swap keeps covering the page: only the memory part goes.
	if (!mem_cgroup_is_root(memcg))
		page_counter_uncharge(&memcg->memory, nr);
	// The folio's cgroup is offline and an ancestor now owns the entry. The memory-plus-swap
	// charge follows the recorded owner, because memcg_uncharge_swap will take it from there.
	if (swap_memcg != memcg) {
		if (!mem_cgroup_is_root(swap_memcg))
			page_counter_charge(&swap_memcg->swap, nr);
		page_counter_uncharge(&memcg->swap, nr);
	}
	unsigned long flags;
	local_irq_save(flags);
	memcg_count_events(memcg, PGPGOUT, 1);
	this_cpu_ptr(memcg->stats_cpu)->page_events += nr;
	memcg_check_events(memcg, page_pgdat(&folio->page)->node_number);
	local_irq_restore(flags);
	// The folio's own css reference. It goes last, as the counting above still uses the cgroup.
	css_put(&memcg->css);
}

__weak void memcg_uncharge_swap(swp_entry_t entry, unsigned int nr)
{
	if (mem_cgroup_disabled())
		return;
	// Clears the record and learns the former owner in one step, so a second call for the same
	// entry finds 0 and uncharges nothing.
	unsigned short id = swap_cgroup_record(entry, 0, nr);
	rcu_read_lock();
	struct mem_cgroup *memcg = id ? memcg_from_id(id) : nullptr;
	if (memcg) {
		if (!mem_cgroup_is_root(memcg))
			page_counter_uncharge(&memcg->swap, nr);
		memcg_mod_state(memcg, MEMCG_SWAP, -(long)nr);
		// The last reference of an offline cgroup frees its id.
		memcg_id_put_many(memcg, nr);
	}
	rcu_read_unlock();
}

// Charges a folio read from swap to the cgroup that swapped it out, whoever faults it in. If that
// cgroup is gone or offline, the cgroup of mm pays instead.
int mem_cgroup_charge_swapin(struct folio *folio, struct mm_struct *mm, gfp_t gfp, swp_entry_t entry)
{
	struct mem_cgroup *memcg = nullptr;

	if (mem_cgroup_disabled())
		return 0;
	unsigned short id = swap_cgroup_lookup_id(entry);
	rcu_read_lock();
	memcg = id ? memcg_from_id(id) : nullptr;
	if (memcg && !css_tryget_online(&memcg->css))
		memcg = nullptr;
	rcu_read_unlock();
	if (!memcg)
		memcg = get_mem_cgroup_from_mm(mm);
	int ret = memcg_charge_folio_to(folio, memcg, gfp);
	mem_cgroup_put(memcg);
	return ret;
}

// Releases the entry's charge of version 1, which would otherwise count the page twice. On version
// 2 swap has a counter of its own, and the entry keeps its charge until it is freed.
void memcg_swapin_uncharge_swap(swp_entry_t entry)
{
	// The new memory charge of version 1 already covers memory plus swap.
	if (!mem_cgroup_disabled() && !memcg_on_dfl())
		memcg_uncharge_swap(entry, 1);
}

// The swap still open to this cgroup: the free slots, cut down to the smallest room on the way to
// the root. Limits can be lowered below usage, so the result may be negative.
long memcg_nr_swap_pages(struct mem_cgroup *memcg)
{
	long nr = get_nr_swap_pages();

	if (mem_cgroup_disabled() || !memcg_on_dfl())
		return nr;
	for (; memcg && !mem_cgroup_is_root(memcg); memcg = parent_mem_cgroup(memcg))
		nr = min(nr, (long)READ_ONCE(memcg->swap.max) - (long)page_counter_read(&memcg->swap));
	return nr;
}

// Half full counts as full: with a limit of 100 pages, 50 in use give true. Each ancestor is
// asked, since any of them can run out first.
bool memcg_swap_full(struct folio *folio)
{
	if (swap_space_full())
		return true;
	if (mem_cgroup_disabled() || !memcg_on_dfl())
		return false;
	struct mem_cgroup *memcg = folio_memcg(folio);
	for (; memcg && !mem_cgroup_is_root(memcg); memcg = parent_mem_cgroup(memcg)) {
		unsigned long usage = page_counter_read(&memcg->swap);
		if (usage * 2 >= READ_ONCE(memcg->swap.high) || usage * 2 >= READ_ONCE(memcg->swap.max))
			return true;
	}
	return false;
}

/* ---- Write-back: the move lock, domains and foreign dirtying ---- */

void folio_memcg_move_lock(struct folio *folio)
{
	if (mem_cgroup_disabled())
		return;
	for (;;) {
		struct mem_cgroup *memcg = folio_memcg(folio);
		// Only while charges may be moving does a folio's cgroup change under us.
		if (!memcg || atomic_read(&memcg->moving_account) <= 0)
			return;
		unsigned long flags;
		local_irq_save(flags);
		// The folio's cgroup was read with interrupts on and may have changed before they went
		// off. If so, the lock would guard the wrong cgroup, and the loop starts over.
		if (memcg == folio_memcg(folio)) {
			memcg->move_lock_task = current;
			memcg->move_lock_flags = flags;
			return;
		}
		local_irq_restore(flags);
	}
}

void folio_memcg_move_unlock(struct folio *folio)
{
	struct mem_cgroup *memcg = mem_cgroup_disabled() ? nullptr : folio_memcg(folio);

	// The lock call may have returned without locking, when nothing was moving. The recorded task
	// tells the two cases apart, so callers need not remember which it was.
	if (!memcg || memcg->move_lock_task != current)
		return;
	unsigned long flags = memcg->move_lock_flags;
	memcg->move_lock_task = nullptr;
	memcg->move_lock_flags = 0;
	local_irq_restore(flags);
}

static struct mem_cgroup *wb_memcg(struct bdi_writeback *wb)
{
	return wb && wb->memcg_css ? mem_cgroup_from_css(wb->memcg_css) : nullptr;
}

// Null for the root and for write-back without a cgroup; only a cgroup below the root has a domain
// of its own.
struct writeback_domain *memcg_wb_domain_of(struct bdi_writeback *wb)
{
	struct mem_cgroup *memcg = wb_memcg(wb);

	if (!memcg || !memcg->css.parent)
		return nullptr;
	return &memcg->cgwb_domain;
}

// Headroom is the least room left below max or high on the path up, leaving out the root. A cgroup
// with 30 pages free under a parent with 10 free gets 10. One already above its ceiling gives 0
// instead of wrapping.
void memcg_wb_dirty_stats(struct bdi_writeback *wb, unsigned long *filepages, unsigned long *headroom,
			  unsigned long *dirty, unsigned long *writeback)
{
	struct mem_cgroup *memcg = wb_memcg(wb);

	*filepages = *dirty = *writeback = 0;
	*headroom = PAGE_COUNTER_MAX;
	if (!memcg)
		return;
	memcg_flush_stats();
	*dirty = memcg_page_state(memcg, NR_FILE_DIRTY);
	*writeback = memcg_page_state(memcg, NR_WRITEBACK);
	*filepages = memcg_page_state(memcg, NR_INACTIVE_FILE) + memcg_page_state(memcg, NR_ACTIVE_FILE);
	for (; parent_mem_cgroup(memcg); memcg = parent_mem_cgroup(memcg)) {
		unsigned long ceiling = min(READ_ONCE(memcg->memory.max), READ_ONCE(memcg->memory.high));
		unsigned long used = page_counter_read(&memcg->memory);
		*headroom = min(*headroom, ceiling - min(ceiling, used));
	}
}

static u64 foreign_dirty_interval(void)
{
	// dirty_expire_interval is kept in hundredths of a second, so ten times its value is in
	// milliseconds.
	return msecs_to_jiffies(dirty_expire_interval * 10);
}

/*
 * Slot updates take no lock: a lost update only delays or repeats a
 * flush of the owning cgroup.
 */
void memcg_track_foreign_dirty(struct folio *folio, struct bdi_writeback *wb)
{
	struct mem_cgroup *memcg = mem_cgroup_disabled() ? nullptr : folio_memcg(folio);
	struct mem_cgroup *wb_cg = wb_memcg(wb);

	// Only a page that belongs to one cgroup and is dirtied through another's write-back context
	// is of interest here.
	if (!memcg || !wb_cg || memcg == wb_cg || !wb->bdi)
		return;
	u64 now = get_jiffies_64(), oldest_at = now;
	struct memcg_cgwb_frn *oldest = nullptr;
	u64 bdi_id = wb->bdi->id;
	int wb_id = wb->memcg_css->id;

	for (auto &frn : memcg->foreign_dirty) {
		if (frn.bdi_id == bdi_id && frn.memcg_id == wb_id) {
			// Refreshing the stamp more often than this gains nothing.
			u64 interval = min((u64)100, foreign_dirty_interval() / 8);
			if (time_before64(frn.at, now - interval))
				frn.at = now;
			return;
		}
		// Looks for the slot unused the longest that has no write-back in flight, to be taken over
		// if no slot matches. A busy slot must keep its names until its flush is done.
		if (time_before64(frn.at, oldest_at) && atomic_read(&frn.done.cnt) == 1) {
			oldest = &frn;
			oldest_at = frn.at;
		}
	}
	// With every slot's write-back in flight the event is dropped.
	if (oldest) {
		oldest->bdi_id = bdi_id;
		oldest->memcg_id = wb_id;
		oldest->at = now;
	}
}

// The owner of pages dirtied through other cgroups' contexts asks those
// contexts to write them: each recent, idle slot once.
void memcg_flush_foreign(struct bdi_writeback *wb)
{
	struct mem_cgroup *memcg = wb_memcg(wb);

	if (!memcg)
		return;
	u64 interval = foreign_dirty_interval();
	u64 now = get_jiffies_64();
	for (auto &frn : memcg->foreign_dirty) {
		// Older slots are passed over, since ordinary expiry has had time to write those pages.
		// The stamp is cleared before the write-back starts, so the next call does not ask for it
		// again without new dirtying.
		if (time_after64(frn.at, now - interval) && atomic_read(&frn.done.cnt) == 1) {
			frn.at = 0;
			wb_start_foreign_by_id(frn.bdi_id, frn.memcg_id, WB_REASON_FOREIGN_FLUSH, &frn.done);
		}
	}
}

/* ---- Socket memory ---- */

void mem_cgroup_sk_assign(struct sock *sk)
{
	if (!mem_cgroup_sockets_enabled() || mem_cgroup_disabled())
		return;
	// An interrupted task's cgroup has nothing to do with this socket.
	if (!in_task())
		return;
	rcu_read_lock();
	struct mem_cgroup *memcg = mem_cgroup_from_task(current);
	// On version 1 a cgroup without a TCP limit leaves its sockets untracked, so sk_memcg stays
	// null. Otherwise the socket keeps a css reference until mem_cgroup_sk_release.
	if (memcg && !mem_cgroup_is_root(memcg) && (memcg_on_dfl() || READ_ONCE(memcg->tcpmem_active)) &&
	    css_tryget(&memcg->css))
		sk->sk_memcg = memcg;
	rcu_read_unlock();
}

void mem_cgroup_sk_release(struct sock *sk)
{
	if (sk->sk_memcg) {
		css_put(&sk->sk_memcg->css);
		sk->sk_memcg = nullptr;
	}
}

// On version 1 pressure is a flag set by the last refused charge. On version 2 it is a time up to
// which it lasts, so it ends by itself.
bool mem_cgroup_under_socket_pressure(struct mem_cgroup *memcg)
{
	if (!memcg_on_dfl())
		return READ_ONCE(memcg->tcpmem_pressure);
	// Pressure anywhere up the hierarchy holds back the sockets below it.
	do {
		if (time_before(jiffies, READ_ONCE(memcg->socket_pressure)))
			return true;
	} while ((memcg = parent_mem_cgroup(memcg)));
	return false;
}

// Returns whether the socket may have the pages. Version 1 charges the separate TCP counter, and a
// charge that must not fail goes over the limit but still leaves the pressure flag set. Version 2
// charges ordinary memory and counts it under MEMCG_SOCK.
bool mem_cgroup_charge_socket_pages(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp)
{
	if (!memcg_on_dfl()) {
		struct page_counter *fail;
		if (page_counter_try_charge(&memcg->tcpmem, nr_pages, &fail)) {
			WRITE_ONCE(memcg->tcpmem_pressure, 0);
			return true;
		}
		WRITE_ONCE(memcg->tcpmem_pressure, 1);
		if (gfp & __GFP_NOFAIL) {
			page_counter_charge(&memcg->tcpmem, nr_pages);
			return true;
		}
		return false;
	}
	if (!mem_cgroup_is_root(memcg) && memcg_try_charge(memcg, gfp, nr_pages))
		return false;
	memcg_mod_state(memcg, MEMCG_SOCK, nr_pages);
	return true;
}

// Must mirror the charge. On version 2 the pages go to the stock, so the counters drop only when
// that is drained.
void mem_cgroup_uncharge_socket_pages(struct mem_cgroup *memcg, unsigned int nr_pages)
{
	if (!memcg_on_dfl()) {
		page_counter_uncharge(&memcg->tcpmem, nr_pages);
		return;
	}
	memcg_mod_state(memcg, MEMCG_SOCK, -(long)nr_pages);
	if (!mem_cgroup_is_root(memcg))
		memcg_refill_stock(memcg, nr_pages);
}

/* ---- Soft limits ---- */

// One per node; the lock is taken with interrupts off, as the event pacing runs so.
struct memcg_soft_limit_tree {
	struct rb_root rb_root;
	// The node with the largest excess, kept up to date on each insert and removal so that it is
	// found without descending the tree.
	struct rb_node *rb_rightmost;
	spinlock_t lock;
};
static struct memcg_soft_limit_tree memcg_soft_limit_trees[MAX_NUMNODES];

unsigned long memcg_soft_limit_excess(struct mem_cgroup *memcg)
{
	unsigned long usage = page_counter_read(&memcg->memory), limit = READ_ONCE(memcg->soft_limit);

	return usage > limit ? usage - limit : 0;
}

static void soft_limit_tree_remove(struct memcg_node_info *pn, struct memcg_soft_limit_tree *tree)
{
	if (!pn->on_tree)
		return;
	// The neighbour has to be found before the erase, while the node is still linked.
	if (&pn->tree_node == tree->rb_rightmost)
		tree->rb_rightmost = rb_prev(&pn->tree_node);
	rb_erase(&pn->tree_node, &tree->rb_root);
	pn->on_tree = false;
}

static void soft_limit_tree_insert(struct memcg_node_info *pn, struct memcg_soft_limit_tree *tree,
				   unsigned long excess)
{
	if (pn->on_tree)
		return;
	// The key is a copy and not the live excess, which changes without the tree's knowledge. The
	// order stays consistent because a node is taken out before its key is changed.
	pn->usage_in_excess = excess;
	if (!excess)
		return;
	struct rb_node **link = &tree->rb_root.node, *parent = nullptr;
	bool rightmost = true;
	while (*link) {
		parent = *link;
		auto *at = container_of(parent, struct memcg_node_info, tree_node);
		// The new node is the rightmost only if the descent never turned left. Equal keys go to
		// the right, so the latest of them becomes the rightmost.
		if (excess < at->usage_in_excess) {
			link = &parent->left;
			rightmost = false;
		} else {
			link = &parent->right;
		}
	}
	if (rightmost)
		tree->rb_rightmost = &pn->tree_node;
	rb_link_node(&pn->tree_node, parent, link);
	rb_insert_color(&pn->tree_node, &tree->rb_root);
	pn->on_tree = true;
}

void memcg_soft_limit_tree_update(struct mem_cgroup *memcg, int nid)
{
	if (lru_gen_enabled()) {
		// The generations keep their own order: ask for the excess there.
		if (memcg_soft_limit_excess(memcg))
			cgroup_gen_soft_reclaim(memcg, NODE_DATA(nid));
		return;
	}
	struct memcg_soft_limit_tree *tree = &memcg_soft_limit_trees[nid];
	// Usage of the ancestors changes with each charge below them, so each gets its place updated.
	// Those without excess that are not on the tree are skipped without the lock.
	for (; memcg; memcg = parent_mem_cgroup(memcg)) {
		struct memcg_node_info *pn = memcg->nodeinfo[nid];
		unsigned long excess = memcg_soft_limit_excess(memcg);
		if (!excess && !pn->on_tree)
			continue;
		unsigned long flags;
		spin_lock_irqsave(&tree->lock, flags);
		soft_limit_tree_remove(pn, tree);
		soft_limit_tree_insert(pn, tree, excess);
		spin_unlock_irqrestore(&tree->lock, flags);
	}
}

static void soft_limit_tree_forget(struct mem_cgroup *memcg)
{
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		struct memcg_soft_limit_tree *tree = &memcg_soft_limit_trees[nid];
		unsigned long flags;
		spin_lock_irqsave(&tree->lock, flags);
		soft_limit_tree_remove(memcg->nodeinfo[nid], tree);
		spin_unlock_irqrestore(&tree->lock, flags);
	}
}

// The tree lock is held: the node furthest over its limit, referenced and off the tree.
static struct memcg_node_info *soft_limit_largest_locked(struct memcg_soft_limit_tree *tree)
{
	for (;;) {
		if (!tree->rb_rightmost)
			return nullptr;
		auto *pn = container_of(tree->rb_rightmost, struct memcg_node_info, tree_node);
		// Taken off before it is judged, since its key may be out of date. One that is no longer
		// over its limit or is going away stays off, and the next largest is tried. The one
		// returned is put back by memcg_soft_limit_reclaim.
		soft_limit_tree_remove(pn, tree);
		if (!memcg_soft_limit_excess(pn->memcg) || !css_tryget(&pn->memcg->css))
			continue;
		return pn;
	}
}

static struct memcg_node_info *soft_limit_largest(struct memcg_soft_limit_tree *tree)
{
	unsigned long flags;
	spin_lock_irqsave(&tree->lock, flags);
	struct memcg_node_info *pn = soft_limit_largest_locked(tree);
	spin_unlock_irqrestore(&tree->lock, flags);
	return pn;
}

// Reclaims R's subtree on the node until R is back under its soft limit.
static unsigned long soft_limit_reclaim_subtree(struct mem_cgroup *root, struct pglist_data *pgdat, gfp_t gfp,
						unsigned long *scanned)
{
	struct mem_cgroup_reclaim_cookie cookie = {pgdat, 0};
	unsigned long excess = memcg_soft_limit_excess(root), total = 0;
	struct mem_cgroup *victim = nullptr;
	int loop = 0;

	for (;;) {
		victim = mem_cgroup_iter(root, victim, &cookie);
		if (!victim) {
			loop++;
			// A second round only while it still pays.
			if (loop >= 2 && (!total || total >= excess / 4 || loop > 100))
				break;
			continue;
		}
		unsigned long nr_scanned = 0;
		total += cgroup_soft_limit_reclaim_node(victim, gfp, false, pgdat, &nr_scanned);
		*scanned += nr_scanned;
		// Back under the limit in the middle of a walk. The victim still holds its reference,
		// which the break below drops.
		if (!memcg_soft_limit_excess(root))
			break;
	}
	mem_cgroup_iter_break(root, victim);
	return total;
}

unsigned long memcg_soft_limit_reclaim(struct pglist_data *pgdat, int order, gfp_t gfp, unsigned long *scanned)
{
	// Soft limits are served only for single pages, and not at all with the generational LRU,
	// which keeps an order of its own.
	if (lru_gen_enabled() || order > 0 || mem_cgroup_disabled())
		return 0;
	struct memcg_soft_limit_tree *tree = &memcg_soft_limit_trees[pgdat->node_number];
	if (RB_EMPTY_ROOT(&tree->rb_root))
		return 0;
	struct memcg_node_info *next = nullptr;
	unsigned long total = 0;
	int loop = 0;

	do {
		struct memcg_node_info *pn = next ? next : soft_limit_largest(tree);
		if (!pn)
			break;
		unsigned long reclaimed = soft_limit_reclaim_subtree(pn->memcg, pgdat, gfp, scanned);
		total += reclaimed;
		unsigned long flags;
		spin_lock_irqsave(&tree->lock, flags);
		next = nullptr;
		// Nothing came back from this one: try the next largest.
		if (!reclaimed)
			next = soft_limit_largest_locked(tree);
		soft_limit_tree_remove(pn, tree);
		// Goes back with its present excess as the key. With no excess left it stays off the tree.
		soft_limit_tree_insert(pn, tree, memcg_soft_limit_excess(pn->memcg));
		spin_unlock_irqrestore(&tree->lock, flags);
		css_put(&pn->memcg->css);
		loop++;
		if (!total && (!next || loop > 2))
			break;
	} while (!total);
	// The last candidate was referenced when it was picked but not reclaimed from.
	if (next)
		css_put(&next->memcg->css);
	return total;
}

/* ---- Moving charges with a migrating process ---- */

// The one move in progress: set up by can_attach, run by post_attach.
static struct {
	// Guards from, to, mm and flags. The counts are changed by the moving task.
	spinlock_t lock;
	struct mem_cgroup *from;
	struct mem_cgroup *to;
	struct mm_struct *mm;
	// Pages charged to the destination in advance and not yet matched with a moved page or swap
	// entry.
	unsigned long precharge;
	unsigned long moved_charge;
	unsigned long moved_swap;
	unsigned long flags;
	struct task_struct *moving_task;
	struct wait_queue_head waitq;
} mc = {
	.waitq = __WAIT_QUEUE_HEAD_INITIALIZER(mc.waitq),
};

enum move_target {
	MOVE_NONE,
	MOVE_PAGE,
	MOVE_SWAP,
	MOVE_DEVICE,
};

// Returns true if the caller should try its charge again, because a move touching the cgroup at
// its limit was under way. The moving task itself must not wait, as it would wait for itself.
bool memcg_wait_for_move(struct mem_cgroup *memcg)
{
	struct mem_cgroup *from, *to;

	if (!READ_ONCE(mc.moving_task) || mc.moving_task == current)
		return false;
	spin_lock(&mc.lock);
	from = mc.from;
	to = mc.to;
	spin_unlock(&mc.lock);
	if (!from || !(memcg_in_subtree(from, memcg) || memcg_in_subtree(to, memcg)))
		return false;
	// Moved pages count twice until the move settles: reclaiming now would be wasted.
	if (mc.moving_task) {
		struct wait_queue_entry wait;
		init_wait_entry(&wait, 0);
		prepare_to_wait(&mc.waitq, &wait, TASK_INTERRUPTIBLE);
		// Checked again after queueing: a move that ended in between has already sent its wake-up,
		// and sleeping now could last for good.
		if (mc.moving_task)
			schedule();
		finish_wait(&mc.waitq, &wait);
	}
	return true;
}

// Charges nr pages to the destination for the move: at once without reclaim, else page by page.
static int move_precharge(unsigned long nr)
{
	if (!nr)
		return 0;
	if (mem_cgroup_is_root(mc.to)) {
		mc.precharge += nr;
		return 0;
	}
	if (!memcg_try_charge(mc.to, GFP_KERNEL & ~__GFP_DIRECT_RECLAIM, (unsigned int)nr)) {
		mc.precharge += nr;
		return 0;
	}
	while (nr--) {
		// A failure keeps what has been charged so far in mc.precharge, from where move_clear
		// returns it.
		if (memcg_try_charge(mc.to, GFP_KERNEL | __GFP_NORETRY, 1))
			return -ENOMEM;
		mc.precharge++;
		cond_resched();
	}
	return 0;
}

// Squares the counters in one go instead of page by page. Say 10 pages were pre-charged, and 6
// single pages and 2 swap entries moved: the destination gives back the 2 left over and then 2 of
// memory for the swap entries. It keeps 6 of memory and 8 of memory plus swap, which is what the
// source loses.
static void move_settle_counters(void)
{
	struct mem_cgroup *from = mc.from, *to = mc.to;

	if (mc.precharge) {
		if (!mem_cgroup_is_root(to)) {
			page_counter_uncharge(&to->memory, mc.precharge);
			if (memcg_memsw())
				page_counter_uncharge(&to->swap, mc.precharge);
		}
		mc.precharge = 0;
	}
	if (mc.moved_charge) {
		if (!mem_cgroup_is_root(from)) {
			page_counter_uncharge(&from->memory, mc.moved_charge);
			if (memcg_memsw())
				page_counter_uncharge(&from->swap, mc.moved_charge);
		}
		mc.moved_charge = 0;
	}
	if (mc.moved_swap) {
		// The entries' memory-plus-swap charge now lies with the destination's pre-charge.
		if (!mem_cgroup_is_root(from))
			page_counter_uncharge(&from->swap, mc.moved_swap);
		// Each moved entry now holds an id reference on the destination, so the source's
		// references for them are dropped here together.
		memcg_id_put_many(from, (unsigned int)mc.moved_swap);
		if (!mem_cgroup_is_root(to))
			page_counter_uncharge(&to->memory, mc.moved_swap);
		mc.moved_swap = 0;
	}
	memcg_oom_recover(from);
	memcg_oom_recover(to);
	wake_up_all(&mc.waitq);
}

static void move_clear(void)
{
	struct mm_struct *mm = mc.mm;

	// Cleared before the waiters are woken, so that none of them finds the move still running and
	// goes back to sleep.
	mc.moving_task = nullptr;
	move_settle_counters();
	spin_lock(&mc.lock);
	mc.from = nullptr;
	mc.to = nullptr;
	mc.mm = nullptr;
	spin_unlock(&mc.lock);
	mmput(mm);
}

// A page the move would take: locked when asked for, and referenced; null otherwise.
static struct folio *move_candidate(struct folio *folio, bool want, bool unmapped_only)
{
	if (!want)
		return folio;
	// Through an empty or swap entry the page must be ours alone.
	if ((unmapped_only && folio_mapped(folio)) || !folio_trylock(folio)) {
		put_page(&folio->page);
		return nullptr;
	}
	return folio;
}

// What one page-table entry of the moving space holds for the source cgroup.
static enum move_target move_target_of(struct vm_area_struct *area, unsigned long addr, pte_t pte,
				       struct folio **target, swp_entry_t *entry)
{
	struct folio *folio = nullptr;
	bool want = target != nullptr;
	bool is_swap = false;
	swp_entry_t e = {0};

	// A mapped page is taken by its kind, anonymous or file, as far as the flags ask for it. An
	// empty entry can still stand for a cached file page, and a swap entry for a page in the swap
	// cache or the slot itself.
	if (pte_present(pte)) {
		struct page *page = area_normal_page(area, addr, pte);
		if (!page)
			return MOVE_NONE;
		folio = page_folio(page);
		if (!(mc.flags & (folio_test_anon(folio) ? MOVE_CHARGE_ANON : MOVE_CHARGE_FILE)))
			return MOVE_NONE;
		get_page(&folio->page);
		if (want && !folio_trylock(folio)) {
			put_page(&folio->page);
			return MOVE_NONE;
		}
	} else if (pte_none(pte)) {
		if (!area->file || !(mc.flags & MOVE_CHARGE_FILE))
			return MOVE_NONE;
		unsigned long index = area->page_offset + ((addr - area->start) >> PAGE_SHIFT);
		folio = cache_get_incore_folio(area->file->f_mapping, index);
		if (IS_ERR(folio))
			return MOVE_NONE;
		folio = move_candidate(folio, want, true);
		if (!folio)
			return MOVE_NONE;
	} else {
		e = pte_to_swp_entry(pte);
		if (!(mc.flags & MOVE_CHARGE_ANON) || is_pte_marker_entry(e) || swp_type(e) >= MAX_SWAPFILES)
			return MOVE_NONE;
		is_swap = true;
		struct address_space *space = swap_cache_space_of(e);
		folio = space ? cache_get_incore_folio(space, swp_offset(e)) : nullptr;
		if (IS_ERR(folio))
			folio = nullptr;
		if (folio)
			folio = move_candidate(folio, want, true);
	}
	if (folio) {
		if (folio_memcg(folio) == mc.from) {
			// With a target the folio is handed over locked and referenced, and the caller
			// releases both. Without one this is only a count, and the reference is dropped at
			// once.
			if (want)
				*target = folio;
			else
				put_page(&folio->page);
			return MOVE_PAGE;
		}
		if (want)
			folio_unlock(folio);
		put_page(&folio->page);
	}
	// No page in the swap cache was taken, so the entry's own charge may move, provided that the
	// source is still its recorded owner.
	if (is_swap && swap_cgroup_lookup_id(e) == mem_cgroup_id(mc.from)) {
		if (entry)
			*entry = e;
		return MOVE_SWAP;
	}
	return MOVE_NONE;
}

// An estimate: entries can change before the move. Pre-charge left over is returned by
// move_settle_counters, and what is missing is charged one page at a time during the walk.
static int move_count_pte(pte_t *pte, unsigned long addr, unsigned long next, struct page_walk_state *walk)
{
	(void)next;
	if (move_target_of(walk->vma, addr, READ_ONCE(*pte), nullptr, nullptr) != MOVE_NONE)
		++*(unsigned long *)walk->private_data;
	return 0;
}

// Between page-table pages, where no table lock is held.
static int move_yield_pmd(pmd_t *pmd, unsigned long addr, unsigned long next, struct page_walk_state *walk)
{
	(void)pmd, (void)addr, (void)next, (void)walk;
	cond_resched();
	return 0;
}

static const struct page_walk_ops move_count_ops = {
	.on_pmd = move_yield_pmd,
	.on_pte = move_count_pte,
	.lock_mode = PGWALK_RDLOCK,
};

// Moves a locked, isolated folio's charge and statistics from one cgroup to another.
static int memcg_move_account(struct folio *folio, struct mem_cgroup *from, struct mem_cgroup *to)
{
	// The folio may have been uncharged or charged elsewhere since it was found; it is then left
	// as it is.
	if (folio_memcg(folio) != from)
		return -EINVAL;
	struct pglist_data *pgdat = page_pgdat(&folio->page);
	struct lruvec *from_vec = memcg_lruvec(from, pgdat), *to_vec = memcg_lruvec(to, pgdat);
	long nr = (long)folio_nr_pages(folio);
	struct page *page = &folio->page;
	auto move = [&](enum node_stat_item item) {
		memcg_mod_node_state(from_vec, item, -nr);
		memcg_mod_node_state(to_vec, item, nr);
	};

	folio_memcg_move_lock(folio);
	if (!folio_test_anon(folio)) {
		move(NR_FILE_PAGES);
		if (page_flag_test(page, PG_swapbacked))
			move(NR_SHMEM);
		if (folio_mapped(folio))
			move(NR_FILE_MAPPED);
		struct address_space *mapping = folio_mapping(folio);
		if (page_flag_test(page, PG_dirty) && mapping && mapping_can_writeback(mapping))
			move(NR_FILE_DIRTY);
	} else if (folio_mapped(folio)) {
		move(NR_ANON_MAPPED);
	}
	if (page_flag_test(page, PG_swapcache))
		move(NR_SWAPCACHE);
	if (page_flag_test(page, PG_writeback))
		move(NR_WRITEBACK);
	// The charge word owns one css reference, so that passes from the source to the destination
	// together with the word.
	css_get(&to->css);
	css_put(&from->css);
	folio->page.charge = (unsigned long)to;
	folio_memcg_move_unlock(folio);

	unsigned long flags;
	local_irq_save(flags);
	memcg_count_events(to, PGPGIN, 1);
	this_cpu_ptr(to->stats_cpu)->page_events += (unsigned long)nr;
	memcg_check_events(to, pgdat->node_number);
	memcg_count_events(from, PGPGOUT, 1);
	this_cpu_ptr(from->stats_cpu)->page_events += (unsigned long)nr;
	memcg_check_events(from, pgdat->node_number);
	local_irq_restore(flags);
	return 0;
}

// Where the move walk stopped to pre-charge another page (the table lock must be dropped for it).
struct move_walk {
	unsigned long resume;
};
#define MOVE_WALK_CHARGE 1

static int move_charge_pte(pte_t *pte, unsigned long addr, unsigned long next, struct page_walk_state *walk)
{
	(void)next;
	// Charging may sleep, which is not possible under the page table lock. The walk stops at this
	// entry, memcg_post_attach gets another page and resumes at the same address, so no entry is
	// left out.
	if (!mc.precharge) {
		((struct move_walk *)walk->private_data)->resume = addr;
		return MOVE_WALK_CHARGE;
	}
	struct folio *folio = nullptr;
	swp_entry_t entry = {0};
	switch (move_target_of(walk->vma, addr, READ_ONCE(*pte), &folio, &entry)) {
	case MOVE_PAGE:
		// The folio sits on a list of the source's vector. It must be off that list while its
		// owner changes, and the putback then files it under the destination.
		if (isolate_lru_page(&folio->page)) {
			if (!memcg_move_account(folio, mc.from, mc.to)) {
				mc.precharge--;
				mc.moved_charge++;
			}
			putback_page_to_lru(&folio->page);
		}
		folio_unlock(folio);
		put_page(&folio->page);
		break;
	case MOVE_SWAP:
		// The entry may have been freed or reused meanwhile, so the owner is changed only if it is
		// still the source. Nothing else is touched when that fails.
		if (swap_cgroup_cmpxchg(entry, mem_cgroup_id(mc.from), mem_cgroup_id(mc.to))) {
			memcg_mod_state(mc.from, MEMCG_SWAP, -1);
			memcg_mod_state(mc.to, MEMCG_SWAP, 1);
			mc.precharge--;
			refcount_inc(&mc.to->id_refs);
			mc.moved_swap++;
		}
		break;
	default:
		break;
	}
	return 0;
}

static const struct page_walk_ops move_charge_ops = {
	.on_pmd = move_yield_pmd,
	.on_pte = move_charge_pte,
	.lock_mode = PGWALK_RDLOCK,
};

// Prepares the move before the process changes cgroup, since this is the last point at which the
// attach can be refused. Returns 0 without preparing anything when no charges are to move.
int memcg_can_attach(struct cgroup_migrate_set *tset)
{
	struct task_struct *leader = nullptr, *p;
	struct cgroup_subsys_state *css, *dst_css = nullptr;

	if (memcg_on_dfl() || mem_cgroup_disabled())
		return 0;
	for (p = cgroup_migrate_set_first(tset, &css); p; p = cgroup_migrate_set_next(tset, &css)) {
		if (!thread_group_leader(p))
			continue;
		// One move at a time: with several processes the last one's charges move.
		WARN_ON_ONCE(leader);
		leader = p;
		dst_css = css;
	}
	if (!leader)
		return 0;
	struct mem_cgroup *to = mem_cgroup_from_css(dst_css);
	// The destination decides whether charges follow and of which kind. The flags are copied, so a
	// later write to the file does not change a move in progress.
	unsigned long flags = READ_ONCE(to->move_charge_at_immigrate) & MOVE_CHARGE_MASK;
	if (!flags)
		return 0;
	struct mem_cgroup *from = mem_cgroup_from_task(leader);
	if (from == to)
		return 0;
	struct mm_struct *mm = get_task_mm(leader);
	if (!mm)
		return 0;
	// A space shared with another owner stays charged where its owner is.
	if (mm->owner != leader) {
		mmput(mm);
		return 0;
	}
	spin_lock(&mc.lock);
	mc.mm = mm;
	mc.from = from;
	mc.to = to;
	mc.flags = flags;
	spin_unlock(&mc.lock);

	unsigned long count = 0;
	down_read(&mm->mmap_lock);
	page_walk_range(mm, 0, TASK_SIZE, &move_count_ops, &count);
	up_read(&mm->mmap_lock);
	// From here on charges that meet a full limit wait for the move, through memcg_wait_for_move.
	mc.moving_task = current;
	int ret = move_precharge(count);
	if (ret)
		move_clear();
	return ret;
}

void memcg_cancel_attach(struct cgroup_migrate_set *tset)
{
	(void)tset;
	// mc.to is set exactly while a move is prepared, so this does nothing if memcg_can_attach
	// found nothing to move.
	if (mc.to)
		move_clear();
}

// Carries out what memcg_can_attach prepared. It cannot fail any more: entries that could not be
// moved stay charged to the source.
void memcg_post_attach(void)
{
	if (!mc.to)
		return;
	struct mm_struct *mm = mc.mm;
	struct mem_cgroup *from = mc.from;

	// Pages still in per-CPU batches are on no LRU list and could not be isolated by the walk.
	lru_drain_all_cpus();
	atomic_inc(&from->moving_account);
	// Every statistics updater sees the count raised before a folio's cgroup changes.
	synchronize_rcu();
	while (!down_read_trylock(&mm->mmap_lock)) {
		// Whoever holds it may be charging to us: give the pre-charge back meanwhile.
		move_settle_counters();
		// Let the holder run: waiting for a tick here could take long without preemption.
		yield();
	}
	struct move_walk w = {0};
	unsigned long addr = 0;
	while (page_walk_range(mm, addr, TASK_SIZE, &move_charge_ops, &w) == MOVE_WALK_CHARGE) {
		// The destination has no more room. The walk ends, and the remaining pages stay with the
		// source.
		if (move_precharge(1))
			break;
		addr = w.resume;
	}
	up_read(&mm->mmap_lock);
	atomic_dec(&from->moving_account);
	move_clear();
}
