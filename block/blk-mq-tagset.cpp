// Tag sets: a driver's description of its hardware queues. Allocating one
// checks it, maps the CPUs onto the queues and builds for each queue a tag
// pool whose requests are carved from page chunks once, so that the I/O
// path never allocates a request. When memory is short the depth is
// halved until the pools fit.
#include <zelvo/blk_mq.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/group_cpus.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/srcu.h>
#include <zelvo/string.h>

// Builds and tears down tag sets. blk_mq_alloc_tag_set checks and clamps the driver's numbers,
// allocates the tables, has blk_mq_update_queue_map fill the CPU maps, and then builds the pools;
// the maps come first because a pool looks up its memory node through them. Each pool owns its
// page chunks through page_list, and static_rqs points into those chunks. Freeing goes the other
// way: driver exit callbacks, stale pointers in the holder table, chunks, then the arrays and the
// record.
#define REQ_ENTRY_ALIGN 32u
#define POOL_CHUNK_MAX_ORDER 4u
#define POOL_GFP (GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY)

// The driver's cmd_size bytes are counted right after the request in the same entry. The sum is
// rounded up to the alignment, for example 300 to 320, so consecutive entries stay aligned.
size_t blk_mq_rq_entry_size(const struct blk_mq_tag_set *set)
{
	return round_up(sizeof(struct request) + set->cmd_size, (size_t)REQ_ENTRY_ALIGN);
}

void blk_mq_map_queues(struct blk_mq_queue_map *qmap)
{
	struct cpumask *masks = group_cpus_evenly(qmap->nr_queues);
	unsigned int cpu;

	// Without memory for the spread all CPUs share the map's first queue, which is slower but
	// still a valid mapping, so no error is reported.
	if (!masks) {
		for_each_possible_cpu(cpu)
			qmap->mq_map[cpu] = qmap->queue_offset;
		return;
	}
	for (unsigned int queue = 0; queue < qmap->nr_queues; queue++)
		for_each_possible_cpu(cpu)
			if (cpumask_test_cpu(cpu, &masks[queue]))
				qmap->mq_map[cpu] = qmap->queue_offset + queue;
	kfree(masks);
}

void blk_mq_pci_map_queues(struct blk_mq_queue_map *qmap, struct pci_dev *pdev, int offset)
{
	unsigned int cpu;

	// Every interrupt vector of this system reports all possible CPUs.
	(void)pdev, (void)offset;
	for (unsigned int queue = 0; queue < qmap->nr_queues; queue++)
		for_each_possible_cpu(cpu)
			qmap->mq_map[cpu] = qmap->queue_offset + queue;
}

int blk_mq_hw_queue_to_node(struct blk_mq_queue_map *qmap, unsigned int index)
{
	unsigned int cpu;

	// A queue that some CPU maps to belongs to node 0; one that no CPU uses has no node, and the
	// callers choose a fallback.
	for_each_possible_cpu(cpu)
		if (qmap->mq_map[cpu] == index)
			return 0;
	return NUMA_NO_NODE;
}

// The node of hardware queue index, through the map whose range holds it.
static int hw_queue_node(struct blk_mq_tag_set *set, int index)
{
	struct blk_mq_queue_map *qmap = &set->map[BLK_MQ_TYPE_DEFAULT];
	int node;

	if (index < 0)
		return set->numa_node;
	// Each map covers the range starting at its queue_offset: an offset of 4 with 2 queues covers
	// 4 and 5. An index outside all ranges is looked up in the default map.
	for (unsigned int i = 0; i < set->nr_maps; i++)
		if ((unsigned int)index >= set->map[i].queue_offset &&
		    (unsigned int)index < set->map[i].queue_offset + set->map[i].nr_queues) {
			qmap = &set->map[i];
			break;
		}
	node = qmap->mq_map ? blk_mq_hw_queue_to_node(qmap, (unsigned int)index) : NUMA_NO_NODE;
	return node == NUMA_NO_NODE ? set->numa_node : node;
}

void blk_mq_update_queue_map(struct blk_mq_tag_set *set)
{
	// With a single map its size has to follow nr_hw_queues, which may have changed since the last
	// call. With several maps the driver sets the sizes itself.
	if (set->nr_maps == 1)
		set->map[BLK_MQ_TYPE_DEFAULT].nr_queues = set->nr_hw_queues;
	if (set->ops->map_queues) {
		unsigned int cpu;

		for (unsigned int i = 0; i < set->nr_maps; i++)
			for_each_possible_cpu(cpu)
				set->map[i].mq_map[cpu] = 0;
		// The maps were zeroed just before, so a CPU the driver leaves out points to queue 0 and
		// not to a queue of the previous layout.
		set->ops->map_queues(set);
		return;
	}
	if (set->nr_maps > 1)
		panic("blk-mq: several queue maps need the driver's map_queues\n");
	blk_mq_map_queues(&set->map[BLK_MQ_TYPE_DEFAULT]);
}

static struct page *rq_chunk_page(struct list_head *link) { return container_of(link, struct page, lru); }

// Frees the requests and chunks of a pool but not its arrays or record. An empty page_list means
// there is nothing to undo, and it makes a second call harmless.
void blk_mq_free_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, int hctx_idx)
{
	struct blk_mq_tags *drv_tags;

	if (list_empty(&tags->page_list))
		return;
	drv_tags = set->flags & TAG_SET_ONE_POOL ? set->shared_tags : set->tags[hctx_idx];
	if (tags->static_rqs && set->ops->exit_request)
		for (unsigned int i = 0; i < tags->nr_tags; i++) {
			struct request *rq = tags->static_rqs[i];

			if (!rq)
				continue;
			// The driver lets go of its part of each request while the memory is still there. Null
			// entries are ones whose set-up failed or was not reached.
			set->ops->exit_request(set, rq, (unsigned int)hctx_idx);
			tags->static_rqs[i] = nullptr;
		}

	// Scheduler pools: drop their requests from the driver's holder table.
	if (drv_tags && drv_tags != tags) {
		struct page *page;
		unsigned long flags;

		list_for_each_entry(page, &tags->page_list, lru) {
			// A table entry belongs to this pool when its address lies inside one of the pool's
			// chunks, so pointers are compared by range and a request is read only after it
			// matched.
			uintptr_t start = (uintptr_t)page_address(page);
			uintptr_t end = start + (PAGE_SIZE << page->private_);

			for (unsigned int i = 0; i < drv_tags->nr_tags; i++) {
				struct request *rq = READ_ONCE(drv_tags->rqs[i]);
				uintptr_t addr = (uintptr_t)rq;

				if (addr < start || addr >= end)
					continue;
				WARN_ON_ONCE(atomic_read(&rq->ref) != 0);
				// The exchange stores null only if the entry still holds rq; another request
				// entered meanwhile is kept.
				cmpxchg(&drv_tags->rqs[i], rq, (struct request *)nullptr);
			}
		}
		// Lookups in progress end before the chunks go.
		spin_lock_irqsave(&drv_tags->lock, flags);
		spin_unlock_irqrestore(&drv_tags->lock, flags);
	}

	while (!list_empty(&tags->page_list)) {
		struct page *page = rq_chunk_page(tags->page_list.next);

		list_del_init(&page->lru);
		__free_pages(page, (unsigned int)page->private_);
	}
}

void blk_mq_free_map_and_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, int hctx_idx)
{
	if (!tags)
		return;
	blk_mq_free_rqs(set, tags, hctx_idx);
	kfree(tags->rqs);
	kfree(tags->static_rqs);
	blk_mq_free_tags(tags);
}

// Carves the pool's entries from chunks of up to 16 pages.
static int pool_carve_requests(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, int hctx_idx,
			    unsigned int depth, int node)
{
	size_t rq_size = blk_mq_rq_entry_size(set);
	size_t left = rq_size * depth;
	unsigned int i = 0;

	while (i < depth) {
		unsigned int order = POOL_CHUNK_MAX_ORDER, entries;
		struct page *page;
		u8 *p;

		// Picks the smallest chunk that holds all that is left, up to the maximum order. With
		// 4096-byte pages and 5000 bytes left the order falls from 4 to 1, that is 8192 bytes.
		while (order && left < (PAGE_SIZE << (order - 1)))
			order--;
		do {
			page = alloc_pages_node(node, POOL_GFP | __GFP_ZERO, order);
			if (page)
				break;
			if (!order)
				return -ENOMEM;
			// Under memory pressure smaller chunks are tried, down to the point where one entry no
			// longer fits. Since the loop goes on until depth entries exist, small chunks just
			// make the list longer.
			order--;
			if ((PAGE_SIZE << order) < rq_size)
				return -ENOMEM;
		} while (1);

		page->private_ = order;
		list_add_tail(&page->lru, &tags->page_list);
		p = (u8 *)page_address(page);
		entries = min((unsigned int)((PAGE_SIZE << order) / rq_size), depth - i);
		left -= min(left, (size_t)entries * rq_size);
		for (unsigned int j = 0; j < entries; j++, i++, p += rq_size) {
			struct request *rq = (struct request *)p;

			tags->static_rqs[i] = rq;
			if (set->ops->init_request &&
			    set->ops->init_request(set, rq, (unsigned int)hctx_idx, (unsigned int)node)) {
				// An entry whose initialisation failed is taken out again, so that blk_mq_free_rqs
				// does not call exit_request for it.
				tags->static_rqs[i] = nullptr;
				return -ENOMEM;
			}
			WRITE_ONCE(rq->state, RQ_STATE_IDLE);
		}
	}
	return 0;
}

struct blk_mq_tags *blk_mq_alloc_map_and_rqs(struct blk_mq_tag_set *set, int hctx_idx, unsigned int depth)
{
	int node = hw_queue_node(set, hctx_idx);
	struct blk_mq_tags *tags;

	tags = blk_mq_init_tags(depth, set->reserved_tags, node, set->flags & TAG_SET_ROUND_ROBIN);
	if (!tags)
		return nullptr;
	tags->rqs = (struct request **)kcalloc(depth, sizeof(struct request *), POOL_GFP);
	tags->static_rqs = (struct request **)kcalloc(depth, sizeof(struct request *), POOL_GFP);
	if (!tags->rqs || !tags->static_rqs)
		goto fail;
	// blk_mq_free_rqs needs static_rqs to find the initialised entries, so it runs before the
	// failure path frees the arrays.
	if (pool_carve_requests(set, tags, hctx_idx, depth, node)) {
		blk_mq_free_rqs(set, tags, hctx_idx);
		goto fail;
	}
	return tags;

fail:
	kfree(tags->rqs);
	kfree(tags->static_rqs);
	blk_mq_free_tags(tags);
	return nullptr;
}

// With one pool the slot merely borrows shared_tags. __blk_mq_free_map_and_rqs follows the same
// rule and clears the slot without freeing, so the shared pool is released once, by whoever
// handles index -1.
bool __blk_mq_alloc_map_and_rqs(struct blk_mq_tag_set *set, int hctx_idx)
{
	if (set->flags & TAG_SET_ONE_POOL)
		set->tags[hctx_idx] = set->shared_tags;
	else
		set->tags[hctx_idx] = blk_mq_alloc_map_and_rqs(set, hctx_idx, set->queue_depth);
	return set->tags[hctx_idx];
}

void __blk_mq_free_map_and_rqs(struct blk_mq_tag_set *set, int hctx_idx)
{
	if (!(set->flags & TAG_SET_ONE_POOL))
		blk_mq_free_map_and_rqs(set, set->tags[hctx_idx], hctx_idx);
	set->tags[hctx_idx] = nullptr;
}

static int tag_set_alloc_pools(struct blk_mq_tag_set *set)
{
	int i;

	if (set->flags & TAG_SET_ONE_POOL) {
		set->shared_tags = blk_mq_alloc_map_and_rqs(set, -1, set->queue_depth);
		if (!set->shared_tags)
			return -ENOMEM;
	}
	for (i = 0; i < (int)set->nr_hw_queues; i++) {
		if (!__blk_mq_alloc_map_and_rqs(set, i))
			goto out_unwind;
		cond_resched();
	}
	return 0;

// The failing index has nothing to free, so the unwinding starts one below it.
out_unwind:
	while (--i >= 0)
		__blk_mq_free_map_and_rqs(set, i);
	if (set->flags & TAG_SET_ONE_POOL) {
		blk_mq_free_map_and_rqs(set, set->shared_tags, -1);
		set->shared_tags = nullptr;
	}
	return -ENOMEM;
}

// Halves the depth until the pools fit, or fails below the reserved tags.
static int tag_set_alloc_pools_shrinking(struct blk_mq_tag_set *set)
{
	unsigned int depth = set->queue_depth;
	int err;

	do {
		err = tag_set_alloc_pools(set);
		if (!err)
			break;
		// All pools are rebuilt at half the depth. With a depth of 64 and 20 reserved tags, 32 is
		// tried and 16 is refused because it leaves no normal tag.
		set->queue_depth >>= 1;
		if (set->queue_depth < set->reserved_tags + 1) {
			err = -ENOMEM;
			break;
		}
	} while (set->queue_depth);

	if (!set->queue_depth || err) {
		pr_err("blk-mq: failed to allocate request map\n");
		return -ENOMEM;
	}
	if (depth != set->queue_depth)
		pr_info("blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
	return 0;
}

// Also serves a half-built set: the pointers are null where nothing was allocated, and they are
// cleared after freeing.
static void tag_set_free_maps(struct blk_mq_tag_set *set)
{
	for (unsigned int i = 0; i < BLK_MQ_TYPE_COUNT; i++) {
		kfree(set->map[i].mq_map);
		set->map[i].mq_map = nullptr;
	}
	kfree(set->tags);
	set->tags = nullptr;
	if (set->srcu) {
		cleanup_srcu_struct(set->srcu);
		kfree(set->srcu);
		set->srcu = nullptr;
	}
}

int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set)
{
	int ret;

	// A depth must leave at least one normal tag. The budget callbacks come as a pair or not at
	// all, since a budget taken without a way to return it would be lost.
	if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1 || !set->ops ||
	    !set->ops->queue_rq || !set->ops->get_budget != !set->ops->put_budget)
		return -EINVAL;
	if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
		pr_info("blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
		set->queue_depth = BLK_MQ_MAX_DEPTH;
	}
	if (!set->nr_maps)
		set->nr_maps = 1;
	else if (set->nr_maps > BLK_MQ_TYPE_COUNT)
		return -EINVAL;
	// More queues than CPUs would leave some without a CPU when a single map is used. Sets with
	// several maps may exceed the CPU count, as each map covers the CPUs again.
	if (set->nr_maps == 1 && set->nr_hw_queues > nr_cpu_ids)
		set->nr_hw_queues = nr_cpu_ids;

	set->srcu = nullptr;
	if (set->flags & TAG_SET_BLOCKING) {
		set->srcu = (struct srcu_struct *)kmalloc(sizeof(*set->srcu), GFP_KERNEL);
		if (!set->srcu)
			return -ENOMEM;
		ret = init_srcu_struct(set->srcu);
		if (ret) {
			kfree(set->srcu);
			set->srcu = nullptr;
			return ret;
		}
	}

	ret = -ENOMEM;
	set->tags = (struct blk_mq_tags **)kcalloc(set->nr_hw_queues, sizeof(struct blk_mq_tags *), GFP_KERNEL);
	if (!set->tags)
		goto out_free;
	for (unsigned int i = 0; i < set->nr_maps; i++) {
		set->map[i].mq_map = (unsigned int *)kcalloc(nr_cpu_ids, sizeof(unsigned int), GFP_KERNEL);
		if (!set->map[i].mq_map)
			goto out_free;
		set->map[i].nr_queues = set->nr_hw_queues;
	}
	blk_mq_update_queue_map(set);
	ret = tag_set_alloc_pools_shrinking(set);
	if (ret)
		goto out_free;
	mutex_init(&set->tag_list_lock);
	INIT_LIST_HEAD(&set->tag_list);
	return 0;

out_free:
	tag_set_free_maps(set);
	return ret;
}

int blk_mq_alloc_sq_tag_set(struct blk_mq_tag_set *set, const struct blk_mq_ops *ops, unsigned int queue_depth,
			    unsigned int set_flags)
{
	memset(set, 0, sizeof(*set));
	set->ops = ops;
	set->nr_hw_queues = 1;
	set->nr_maps = 1;
	set->queue_depth = queue_depth;
	set->numa_node = NUMA_NO_NODE;
	set->flags = set_flags;
	return blk_mq_alloc_tag_set(set);
}

// The pools go before the maps and the tags array, because freeing a pool still indexes set->tags.
// All queues must have left the set by then.
void blk_mq_free_tag_set(struct blk_mq_tag_set *set)
{
	for (unsigned int i = 0; i < set->nr_hw_queues; i++)
		__blk_mq_free_map_and_rqs(set, (int)i);
	if (set->flags & TAG_SET_ONE_POOL) {
		blk_mq_free_map_and_rqs(set, set->shared_tags, -1);
		set->shared_tags = nullptr;
	}
	tag_set_free_maps(set);
}
