// Memory control groups, the least form the allocators call: kernel-memory
// accounting is switched off, so there is never an object cgroup to charge.
// The controller with its limits, statistics and reclaim comes with reclaim
// and swap; these calls keep their final shape.
#include <zelvo/memcontrol.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/mm.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>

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

// With the controller off every folio's vector is its node's.
struct lruvec *folio_lruvec(struct folio *folio) { return memcg_lruvec(nullptr, page_pgdat(&folio->page)); }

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

void lruvec_mod_state(struct lruvec *lruvec, enum node_stat_item item, long delta)
{
	mod_node_page_state(lruvec_pgdat(lruvec), item, delta);
}

unsigned long lruvec_page_state(struct lruvec *lruvec, enum node_stat_item item)
{
	long v = node_page_state(lruvec_pgdat(lruvec), item);
	return v > 0 ? (unsigned long)v : 0;
}

unsigned long lruvec_page_state_local(struct lruvec *lruvec, enum node_stat_item item)
{
	return lruvec_page_state(lruvec, item);
}

long memcg_nr_swap_pages(struct mem_cgroup *memcg) { return get_nr_swap_pages(); }

// Folio charges: with the controller off nothing is charged, so every
// folio is uncharged and a replacement has no charge to take over.
int mem_cgroup_charge_folio(struct folio *folio, struct mm_struct *mm, gfp_t gfp) { return 0; }

void mem_cgroup_uncharge_folio(struct folio *folio) {}

void mem_cgroup_uncharge_list(struct list_head *page_list) {}

void mem_cgroup_charge_replacement(struct folio *old, struct folio *new_folio) {}

// "swapaccount=": swap is always accounted; the value is accepted.
static int setup_swap_account(char *s) { return 1; }
boot_switch(swapaccount, setup_swap_account);

// The options of "cgroup.memory=" ("nosocket", "nokmem", "nobpf").
const char *cgroup_memory_text;

static int cgroup_memory_setup(char *s)
{
	cgroup_memory_text = s;
	return 1;
}
boot_switch(cgroup_memory, cgroup_memory_setup);

// ---- Out-of-memory services ----
// The controller is disabled: no cgroup exists to be a domain, so the
// killer only ever runs system-wide and these have nothing to look at.

unsigned long memcg_get_max(struct mem_cgroup *memcg) { return 0; }

int memcg_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg) { return 0; }

struct mem_cgroup *memcg_get_oom_group(struct task_struct *victim, struct mem_cgroup *domain) { return nullptr; }

void memcg_put(struct mem_cgroup *memcg) {}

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

void memcg_memory_event(struct mem_cgroup *memcg, enum memcg_memory_event event) {}

void memcg_memory_event_mm(struct mm_struct *mm, enum memcg_memory_event event) {}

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
