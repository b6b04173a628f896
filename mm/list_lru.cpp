// List LRUs: one item list per node, and per (cgroup, node) for caches whose
// objects are charged to memory cgroups, each with its own count. Walks run
// their callback under the node lock; a callback that drops the lock says so
// with a restart status, and the walk then looks its list up again and
// starts over from the head.
#include <zelvo/list_lru.h>
#include <zelvo/shrinker.h>
#include <zelvo/memcontrol.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/irqflags.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/module.h>

// Keeps counted lists of items behind one spinlock per node, with a count for each list and a
// total for the node. Adding and removing find the list through the item's owning cgroup, walks
// and counts through an index, and both paths share one lookup in which a negative index means the
// node's root list. Cgroup lists sit in an xarray keyed by that index; they are built for a whole
// branch of the hierarchy in advance, and reparenting splices their items to the parent.
// Cgroup-aware LRUs are linked on a registry under a mutex, so that reparenting can reach them.
static LIST_HEAD(memcg_aware_lrus);
static DEFINE_MUTEX(memcg_aware_lrus_lock);

// The flags of a caller's allocation that concern reclaim.
static constexpr gfp_t lru_reclaim_gfp_mask = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
					      __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
					      __GFP_NOMEMALLOC;

static void lru_item_list_init(struct lru_item_list *l)
{
	INIT_LIST_HEAD(&l->list);
	l->nr_items = 0;
}

// The list of a cgroup index (-1: the root list); null when the cgroup has none.
static struct lru_item_list *lru_list_of_index(struct list_lru *lru, int nid, int idx)
{
	if (idx < 0 || !lru->cgroup_aware)
		return &lru->nodes[nid].root_list;
	// This lookup does not take the array's lock. Adders, removers and walkers hold the node lock
	// while they use the result, and list_lru_count_one relies on RCU, which is why reparenting
	// delays the free.
	auto *cl = (struct lru_cgroup_lists *)xa_load(&lru->cgroup_lists, (unsigned long)idx);
	return cl ? &cl->node[nid] : nullptr;
}

// Gives -1, the root list, for an LRU without cgroup lists and for a null cgroup. A cgroup whose
// own id is negative ends at the root list too.
static int lru_index_of(struct list_lru *lru, struct mem_cgroup *memcg)
{
	return lru->cgroup_aware && memcg ? memcg_kmem_id(memcg) : -1;
}

// The list an object belongs on, with the cgroup that owns it.
static struct lru_item_list *lru_list_of_item(struct list_lru *lru, int nid, struct list_head *item,
					      struct mem_cgroup **memcgp)
{
	struct mem_cgroup *memcg = lru->cgroup_aware ? memcg_from_slab_obj(item) : nullptr;
	struct lru_item_list *l = lru_list_of_index(lru, nid, lru_index_of(lru, memcg));

	// The cgroup's lists are made before its objects are charged.
	if (WARN_ON_ONCE(!l)) {
		memcg = nullptr;
		l = &lru->nodes[nid].root_list;
	}
	*memcgp = memcg;
	return l;
}

int __list_lru_init(struct list_lru *lru, bool cgroup_aware, void *key, struct shrinker *shrinker)
{
	(void)key;
	lru->shrinker_id = shrinker ? shrinker->id : -1;
	lru->nodes = (struct lru_node_lists *)kcalloc(MAX_NUMNODES, sizeof(*lru->nodes), GFP_KERNEL);
	// After this failure list_lru_destroy may still be called: it sees the null array and returns
	// before it touches the registry link or the xarray, neither of which is set up yet.
	if (!lru->nodes)
		return -ENOMEM;
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		spin_lock_init(&lru->nodes[nid].lock);
		lru_item_list_init(&lru->nodes[nid].root_list);
		lru->nodes[nid].node_items = 0;
	}
	lru->cgroup_aware = cgroup_aware;
	INIT_LIST_HEAD(&lru->registry_link);
	if (cgroup_aware) {
		xa_init_flags(&lru->cgroup_lists, XA_FLAGS_LOCK_IRQ);
		mutex_lock(&memcg_aware_lrus_lock);
		list_add(&lru->registry_link, &memcg_aware_lrus);
		mutex_unlock(&memcg_aware_lrus_lock);
	}
	return 0;
}
EXPORT_SYMBOL(__list_lru_init);

void list_lru_destroy(struct list_lru *lru)
{
	if (!lru->nodes)
		return;
	if (lru->cgroup_aware) {
		unsigned long idx, flags;
		void *cl;

		mutex_lock(&memcg_aware_lrus_lock);
		list_del(&lru->registry_link);
		mutex_unlock(&memcg_aware_lrus_lock);
		// xa_erase takes the array's lock without masking interrupts, but the array was
		// initialised with XA_FLAGS_LOCK_IRQ, so interrupts are turned off around the loop.
		local_irq_save(flags);
		xa_for_each(&lru->cgroup_lists, idx, cl) {
			xa_erase(&lru->cgroup_lists, idx);
			kfree(cl);
		}
		local_irq_restore(flags);
	}
	kfree(lru->nodes);
	lru->nodes = nullptr;
	lru->shrinker_id = -1;
}
EXPORT_SYMBOL(list_lru_destroy);

bool list_lru_add(struct list_lru *lru, struct list_head *item)
{
	const int nid = 0;
	struct lru_node_lists *nl = &lru->nodes[nid];
	struct mem_cgroup *memcg;
	bool added = false;

	spin_lock(&nl->lock);
	// The item's own link tells whether it is on a list: linked to itself means off. A second add
	// therefore returns false, and the link must be initialised before the first one.
	if (list_empty(item)) {
		struct lru_item_list *l = lru_list_of_item(lru, nid, item, &memcg);
		list_add_tail(item, &l->list);
		// Marks the shrinker only on the step from empty to non-empty: an old count of 0 marks, an
		// old count of 1 or more does not.
		if (!l->nr_items++)
			cgroup_shrinker_mark(memcg, nid, lru->shrinker_id);
		nl->node_items++;
		added = true;
	}
	spin_unlock(&nl->lock);
	return added;
}
EXPORT_SYMBOL(list_lru_add);

bool list_lru_del(struct list_lru *lru, struct list_head *item)
{
	const int nid = 0;
	struct lru_node_lists *nl = &lru->nodes[nid];
	struct mem_cgroup *memcg;
	bool removed = false;

	spin_lock(&nl->lock);
	if (!list_empty(item)) {
		struct lru_item_list *l = lru_list_of_item(lru, nid, item, &memcg);
		list_del_init(item);
		l->nr_items--;
		nl->node_items--;
		removed = true;
	}
	spin_unlock(&nl->lock);
	return removed;
}
EXPORT_SYMBOL(list_lru_del);

unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg)
{
	rcu_read_lock();
	struct lru_item_list *l = lru_list_of_index(lru, nid, lru_index_of(lru, memcg));
	long count = l ? READ_ONCE(l->nr_items) : 0;
	rcu_read_unlock();
	// During reparenting the ids change before the items move, so a delete can lower the parent's
	// count for an item still on the child's list. The parent then goes from 0 to -1 until the
	// child's count, say 5 with 4 items left, is added and gives 4. The passing negative value
	// reads as 0.
	return count > 0 ? (unsigned long)count : 0;
}
EXPORT_SYMBOL(list_lru_count_one);

long list_lru_count_node(struct list_lru *lru, int nid) { return READ_ONCE(lru->nodes[nid].node_items); }
EXPORT_SYMBOL(list_lru_count_node);

void list_lru_isolate(struct lru_item_list *list, struct list_head *item)
{
	list_del_init(item);
	list->nr_items--;
}
EXPORT_SYMBOL(list_lru_isolate);

void list_lru_isolate_move(struct lru_item_list *list, struct list_head *item, struct list_head *head)
{
	list_move(item, head);
	list->nr_items--;
}
EXPORT_SYMBOL(list_lru_isolate_move);

static unsigned long list_lru_walk_index(struct list_lru *lru, int nid, int idx, list_lru_walk_cb isolate,
					 void *arg, unsigned long *nr_to_walk)
{
	struct lru_node_lists *nl = &lru->nodes[nid];
	unsigned long isolated = 0;
	struct list_head *item, *next;
	struct lru_item_list *l;

	spin_lock(&nl->lock);
restart:
	// The lookup must be repeated after a restart: while the callback had the lock dropped,
	// reparenting may have taken this cgroup's lists out of the array and queued them for freeing.
	l = lru_list_of_index(lru, nid, idx);
	if (!l)
		goto out;
	list_for_each_safe(item, next, &l->list) {
		if (!*nr_to_walk)
			break;
		// The budget is charged before the callback runs and a restart does not refund it, so a
		// callback that keeps asking for restarts still ends the walk at 0.
		--*nr_to_walk;
		enum lru_walk_status ret = isolate(item, l, &nl->lock, arg);
		switch (ret) {
		case LRU_WALK_REMOVED_RESTART:
			isolated++;
			// The list's own count was lowered by the callback through list_lru_isolate or
			// list_lru_isolate_move; the node's total is lowered here.
			nl->node_items--;
			goto restart;
		case LRU_WALK_REMOVED:
			isolated++;
			nl->node_items--;
			break;
		case LRU_WALK_ROTATE:
			list_move_tail(item, &l->list);
			break;
		case LRU_WALK_SKIP:
			break;
		case LRU_WALK_RESTART:
			goto restart;
		default:
			// The item's state is unknown: the walk cannot go on safely.
			WARN_ONCE(1, "list_lru: walk callback returned status %d\n", (int)ret);
			goto out;
		}
	}
out:
	spin_unlock(&nl->lock);
	return isolated;
}

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg, list_lru_walk_cb isolate,
				void *arg, unsigned long *nr_to_walk)
{
	return list_lru_walk_index(lru, nid, lru_index_of(lru, memcg), isolate, arg, nr_to_walk);
}
EXPORT_SYMBOL(list_lru_walk_one);

unsigned long list_lru_walk_one_irqoff(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				       list_lru_walk_cb isolate, void *arg, unsigned long *nr_to_walk)
{
	unsigned long flags;

	local_irq_save(flags);
	unsigned long isolated = list_lru_walk_one(lru, nid, memcg, isolate, arg, nr_to_walk);
	local_irq_restore(flags);
	return isolated;
}
EXPORT_SYMBOL(list_lru_walk_one_irqoff);

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *arg,
				 unsigned long *nr_to_walk)
{
	unsigned long isolated = list_lru_walk_index(lru, nid, -1, isolate, arg, nr_to_walk);
	unsigned long idx;
	void *entry;

	if (!lru->cgroup_aware)
		return isolated;
	// One budget covers all lists: if 100 items may be walked and the root list uses 70, the
	// cgroups share the remaining 30.
	xa_for_each(&lru->cgroup_lists, idx, entry) {
		if (!*nr_to_walk)
			break;
		isolated += list_lru_walk_index(lru, nid, (int)idx, isolate, arg, nr_to_walk);
	}
	return isolated;
}
EXPORT_SYMBOL(list_lru_walk_node);

// ---- Cgroup lists ------------------------------------------------------------

static struct lru_cgroup_lists *lru_cgroup_lists_new(gfp_t gfp)
{
	auto *cl = (struct lru_cgroup_lists *)kmalloc(sizeof(struct lru_cgroup_lists), gfp);
	if (cl)
		for (auto &l : cl->node)
			lru_item_list_init(&l);
	return cl;
}

int list_lru_add_memcg_lists(struct mem_cgroup *memcg, struct list_lru *lru, gfp_t gfp)
{
	struct pending {
		struct mem_cgroup *memcg;
		struct lru_cgroup_lists *lists;
	};
	unsigned long flags;
	int idx = lru_index_of(lru, memcg);

	if (idx < 0 || xa_load(&lru->cgroup_lists, (unsigned long)idx))
		return 0;
	gfp &= lru_reclaim_gfp_mask;

	// One slot per level of the hierarchy, filled up to the first cgroup that has lists.
	size_t levels = 0;
	for (struct mem_cgroup *pos = memcg; pos; pos = parent_mem_cgroup(pos))
		levels++;
	auto *table = (struct pending *)kmalloc_array(levels, sizeof(struct pending), gfp);
	if (!table)
		return -ENOMEM;
	int n = 0;
	// The lists are allocated here, before the array's lock is taken with interrupts off.
	for (struct mem_cgroup *pos = memcg; pos; pos = parent_mem_cgroup(pos)) {
		int id = memcg_kmem_id(pos);
		if (id < 0 || xa_load(&lru->cgroup_lists, (unsigned long)id))
			break;
		table[n].memcg = pos;
		table[n].lists = lru_cgroup_lists_new(gfp);
		if (!table[n].lists) {
			while (n--)
				kfree(table[n].lists);
			kfree(table);
			return -ENOMEM;
		}
		n++;
	}

	// Ancestors first, so a child's lists never exist without its parent's.
	XA_STATE(xas, &lru->cgroup_lists, 0);
	// A store that needs memory under the lock sets an error instead. The lock is dropped,
	// xas_nomem allocates with gfp and asks for another round, and slots already stored are null
	// by then and skipped.
	do {
		xas_lock_irqsave(&xas, flags);
		for (int i = n - 1; i >= 0; i--) {
			if (!table[i].lists)
				continue;
			// The id is read again under the lock, since the cgroup may have been reparented after
			// the table was filled. Lists are surplus, and freed below, when the id is now
			// negative or its entry is already taken.
			int id = memcg_kmem_id(table[i].memcg);
			if (id >= 0) {
				xas_set(&xas, (unsigned long)id);
				if (!xas_load(&xas)) {
					xas_store(&xas, table[i].lists);
					if (xas_error(&xas))
						break;
					table[i].lists = nullptr;
					continue;
				}
			}
			kfree(table[i].lists);
			table[i].lists = nullptr;
		}
		xas_unlock_irqrestore(&xas, flags);
	} while (xas_nomem(&xas, gfp));
	for (int i = 0; i < n; i++)
		kfree(table[i].lists);
	kfree(table);
	return xas_error(&xas);
}
EXPORT_SYMBOL(list_lru_add_memcg_lists);

void list_lru_reparent_cgroup(struct mem_cgroup *memcg, struct mem_cgroup *parent)
{
	int src = memcg_kmem_id(memcg);
	int dst = memcg_kmem_id(parent);
	struct list_lru *lru;

	if (src < 0)
		return;
	// New objects of the cgroup and its descendants go to the parent from now on.
	for (struct mem_cgroup *pos = mem_cgroup_iter(memcg, nullptr, nullptr); pos;
	     pos = mem_cgroup_iter(memcg, pos, nullptr))
		memcg_set_kmem_id(pos, dst);

	mutex_lock(&memcg_aware_lrus_lock);
	list_for_each_entry(lru, &memcg_aware_lrus, registry_link) {
		auto *cl = (struct lru_cgroup_lists *)xa_load(&lru->cgroup_lists, (unsigned long)src);
		if (!cl)
			continue;
		for (int nid = 0; nid < MAX_NUMNODES; nid++) {
			struct lru_node_lists *nl = &lru->nodes[nid];
			// The ids were changed before this lock is taken. An add that read the old index did
			// so under the lock and is finished, so its item is spliced; a later one sees the new
			// index. Nothing is left on the lists freed below.
			spin_lock_irq(&nl->lock);
			struct lru_item_list *from = &cl->node[nid];
			struct lru_item_list *to = lru_list_of_index(lru, nid, dst);
			if (!to)
				to = &nl->root_list;
			// The node's total stays as it is, because the items change lists but not nodes.
			list_splice_init(&from->list, &to->list);
			if (from->nr_items) {
				to->nr_items += from->nr_items;
				cgroup_shrinker_mark(parent, nid, lru->shrinker_id);
				from->nr_items = 0;
			}
			spin_unlock_irq(&nl->lock);
		}
		unsigned long flags;
		xa_lock_irqsave(&lru->cgroup_lists, flags);
		__xa_erase(&lru->cgroup_lists, (unsigned long)src);
		xa_unlock_irqrestore(&lru->cgroup_lists, flags);
		// list_lru_count_one may still be reading a count under RCU alone, so the memory has to
		// outlive a grace period.
		kfree_rcu(cl, rcu);
	}
	mutex_unlock(&memcg_aware_lrus_lock);
}
EXPORT_SYMBOL(list_lru_reparent_cgroup);
