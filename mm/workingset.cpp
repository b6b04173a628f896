// Working-set detection. When reclaim evicts a page-cache or swap-cache
// folio it leaves a shadow entry in the folio's slot: the LRU vector's
// non-resident clock at eviction and the cgroup it left from. When the slot
// faults back in, the clock's advance since then (evictions and activations
// in between) is the refault distance; a folio that refaults within the
// size of the working set is activated at once instead of waiting for a
// second access.
//
// Index nodes that hold only shadow entries sit on a list LRU; the
// "mm-shadow" shrinker frees them when they grow numerous beside the
// memory they describe.
#include <zelvo/swap.h>
#include <zelvo/list_lru.h>
#include <zelvo/shrinker.h>
#include <zelvo/memcontrol.h>
#include <zelvo/xarray.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/rmap.h>
#include <zelvo/bitops.h>
#include <zelvo/printk.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/module.h>
#include <zelvo/fs.h>

// Shadow value, above the value-entry bit: the workingset flag, the cgroup
// id and node (16 bits), then the eviction timestamp.
#define WORKINGSET_SHIFT 1
#define MEMCG_ID_SHIFT 16
#define NODES_SHIFT 0
#define EVICTION_SHIFT (1 + WORKINGSET_SHIFT + MEMCG_ID_SHIFT + NODES_SHIFT)
#define EVICTION_BITS (BITS_PER_LONG - EVICTION_SHIFT)
#define EVICTION_MASK ((1UL << EVICTION_BITS) - 1)

static_assert(EVICTION_BITS == 14);

// Evictions are counted in buckets of 2^bucket_order pages, so that the
// timestamp's bits span all of memory.
static unsigned int bucket_order;

struct list_lru shadow_nodes;
static struct shrinker shadow_shrinker;

static void *shadow_pack(unsigned short memcgid, int nid, unsigned long eviction, bool workingset)
{
	eviction &= EVICTION_MASK;
	eviction = (eviction << NODES_SHIFT) | (unsigned long)nid;
	eviction = (eviction << MEMCG_ID_SHIFT) | memcgid;
	eviction = (eviction << WORKINGSET_SHIFT) | (workingset ? 1 : 0);
	// The value entry's shift would lose the top bit.
	WARN_ON_ONCE(eviction & (1UL << (BITS_PER_LONG - 1)));
	return xa_mk_value(eviction);
}

static void shadow_unpack(const void *shadow, unsigned short *memcgid, unsigned long *eviction, bool *workingset)
{
	unsigned long entry = xa_to_value(shadow);

	*workingset = entry & ((1UL << WORKINGSET_SHIFT) - 1);
	entry >>= WORKINGSET_SHIFT;
	*memcgid = (unsigned short)(entry & ((1UL << MEMCG_ID_SHIFT) - 1));
	entry >>= MEMCG_ID_SHIFT + NODES_SHIFT;
	*eviction = entry;
}

unsigned int workingset_bucket_order(unsigned long ram_pages, unsigned int *max_order)
{
	unsigned int order = ram_pages > 1 ? (unsigned int)fls((unsigned int)(ram_pages - 1)) : 0;

	*max_order = order;
	return order > EVICTION_BITS ? order - EVICTION_BITS : 0;
}

void workingset_advance_clock(struct lruvec *lruvec, unsigned long nr_pages)
{
	// Up the cgroup tree: a parent's working set includes its children's.
	for (; lruvec; lruvec = parent_lruvec(lruvec))
		atomic_long_add((long)nr_pages, &lruvec->nonresident_clock);
}

void *workingset_make_shadow(struct folio *folio, struct mem_cgroup *target_memcg)
{
	struct pglist_data *pgdat = page_pgdat(&folio->page);

	WARN_ON_ONCE(page_flag_test(&folio->page, PG_lru));
	struct lruvec *lruvec = memcg_lruvec(target_memcg, pgdat);
	// The folio's own eviction is counted before the stamp is taken: a
	// refault with nothing evicted or activated in between is at distance 0.
	workingset_advance_clock(lruvec, folio_nr_pages(folio));
	unsigned long eviction = (unsigned long)atomic_long_read(&lruvec->nonresident_clock) >> bucket_order;
	return shadow_pack(mem_cgroup_id(lruvec_memcg(lruvec)), pgdat->node_number, eviction,
			   page_flag_test(&folio->page, PG_workingset));
}

bool workingset_shadow_is_recent(void *shadow, bool file, bool *workingset)
{
	unsigned short memcgid;
	unsigned long eviction;

	shadow_unpack(shadow, &memcgid, &eviction, workingset);

	// A cgroup that died since the eviction is not found.
	rcu_read_lock();
	struct mem_cgroup *memcg = memcg_from_id(memcgid);
	if (!mem_cgroup_disabled() && !memcg) {
		rcu_read_unlock();
		return false;
	}
	struct lruvec *lruvec = memcg_lruvec(memcg, NODE_DATA(0));
	unsigned long refault = (unsigned long)atomic_long_read(&lruvec->nonresident_clock);
	unsigned long distance = (refault - (eviction << bucket_order)) & EVICTION_MASK;

	// What the refaulting folio competes with: the active file pages, the
	// inactive ones too for an anonymous folio, and anonymous pages while
	// they can still be swapped out.
	unsigned long size = lruvec_page_state(lruvec, NR_ACTIVE_FILE);
	if (!file)
		size += lruvec_page_state(lruvec, NR_INACTIVE_FILE);
	if (memcg_nr_swap_pages(memcg) > 0) {
		size += lruvec_page_state(lruvec, NR_ACTIVE_ANON);
		if (file)
			size += lruvec_page_state(lruvec, NR_INACTIVE_ANON);
	}
	rcu_read_unlock();
	return distance <= size;
}

void workingset_handle_refault(struct folio *folio, void *shadow)
{
	bool file = folio_is_file_lru(folio);
	unsigned long nr = folio_nr_pages(folio);
	bool workingset;

	memcg_flush_stats_ratelimited();
	rcu_read_lock();
	struct lruvec *lruvec = folio_lruvec(folio);
	lruvec_mod_state(lruvec, (enum node_stat_item)(WORKINGSET_REFAULT_ANON + file), (long)nr);
	if (!workingset_shadow_is_recent(shadow, file, &workingset))
		goto out;
	page_flag_set(&folio->page, PG_active);
	workingset_advance_clock(lruvec, nr);
	lruvec_mod_state(lruvec, (enum node_stat_item)(WORKINGSET_ACTIVATE_ANON + file), (long)nr);
	// A folio that was part of the working set when evicted: restoring it is thrashing.
	if (workingset) {
		page_flag_set(&folio->page, PG_workingset);
		lru_record_refault_cost(folio);
		lruvec_mod_state(lruvec, (enum node_stat_item)(WORKINGSET_RESTORE_ANON + file), (long)nr);
	}
out:
	rcu_read_unlock();
}

// The node counters of an index node's memory.
static void shadow_node_mod_state(struct radix_tree_node *node, enum node_stat_item item, long delta)
{
	mod_node_page_state(page_pgdat(virt_to_page(node)), item, delta);
}

void workingset_node_update(struct radix_tree_node *node)
{
	// Nodes holding only shadows join the list; one that holds a folio again, or nothing, leaves it.
	if (node->count && node->count == node->nr_values) {
		if (list_empty(&node->private_list)) {
			list_lru_add(&shadow_nodes, &node->private_list);
			shadow_node_mod_state(node, WORKINGSET_NODES, 1);
		}
	} else if (!list_empty(&node->private_list)) {
		list_lru_del(&shadow_nodes, &node->private_list);
		shadow_node_mod_state(node, WORKINGSET_NODES, -1);
	}
}

long shadow_nodes_count(struct shrinker *shrinker, struct shrink_control *sc)
{
	unsigned long nodes = list_lru_count_one(&shadow_nodes, sc->node_id, sc->cgroup);
	unsigned long pages = 0;

	if (!nodes)
		return SHRINK_RESULT_EMPTY;
	// Shadows may describe up to an eighth of the memory they compete with.
	if (sc->cgroup) {
		struct lruvec *lruvec = memcg_lruvec(sc->cgroup, NODE_DATA(sc->node_id));
		memcg_flush_stats_ratelimited();
		for (int lru = 0; lru < NR_LRU_LISTS; lru++)
			pages += lruvec_page_state_local(lruvec, (enum node_stat_item)(NR_INACTIVE_ANON + lru));
		pages += lruvec_page_state_local(lruvec, NR_SLAB_RECLAIMABLE_B) / PAGE_SIZE;
		pages += lruvec_page_state_local(lruvec, NR_SLAB_UNRECLAIMABLE_B) / PAGE_SIZE;
	} else {
		pages = NODE_DATA(sc->node_id)->present;
	}
	unsigned long max_nodes = pages / 8;
	return nodes > max_nodes ? (long)(nodes - max_nodes) : 0;
}

static enum lru_walk_status shadow_lru_isolate(struct list_head *item, struct lru_item_list *list,
					       spinlock_t *lru_lock, void *arg)
{
	struct radix_tree_node *node = container_of(item, struct radix_tree_node, private_list);
	struct xarray *xa = node->array;

	// The index lock has no state on one processor: taking it never fails here.
	xa_lock(xa);
	list_lru_isolate(list, item);
	shadow_node_mod_state(node, WORKINGSET_NODES, -1);
	spin_unlock(lru_lock);

	// Only a node of nothing but shadows may go.
	if (WARN_ON_ONCE(!node->nr_values) || WARN_ON_ONCE(node->count != node->nr_values))
		goto out;
	xa_delete_node(node, workingset_node_update);
	shadow_node_mod_state(node, WORKINGSET_NODERECLAIM, 1);
	// The index may now keep its inode no longer.
	{
		struct address_space *mapping = container_of(xa, struct address_space, i_pages);
		if (mapping->host && mapping_shrinkable(mapping))
			inode_add_lru(mapping->host);
	}
out:
	xa_unlock(xa);
	local_irq_enable();
	cond_resched();
	local_irq_disable();
	spin_lock(lru_lock);
	return LRU_WALK_REMOVED_RESTART;
}

long shadow_nodes_scan(struct shrinker *shrinker, struct shrink_control *sc)
{
	unsigned long nr_to_walk = sc->to_scan;
	return (long)list_lru_walk_one_irqoff(&shadow_nodes, sc->node_id, sc->cgroup, shadow_lru_isolate, nullptr,
					      &nr_to_walk);
}

int workingset_init(void)
{
	unsigned int max_order;
	int ret;

	bucket_order = workingset_bucket_order(totalram_pages(), &max_order);
	pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", EVICTION_BITS, max_order,
		bucket_order);

	// The list needs the shrinker's id before the shrinker goes live.
	shadow_shrinker.count_objects = shadow_nodes_count;
	shadow_shrinker.scan_objects = shadow_nodes_scan;
	shadow_shrinker.seeks = 0;
	shadow_shrinker.flags = SHRINKER_PER_NODE | SHRINKER_PER_CGROUP;
	ret = shrinker_prepare(&shadow_shrinker, "mm-shadow");
	if (ret)
		return ret;
	ret = __list_lru_init(&shadow_nodes, true, nullptr, &shadow_shrinker);
	if (ret) {
		shrinker_free_prepared(&shadow_shrinker);
		return ret;
	}
	shrinker_add_prepared(&shadow_shrinker);
	return 0;
}
device_initcall(workingset_init);
