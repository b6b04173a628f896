// LRU lists for the LRU hash maps: a common set of global lists with
// per-CPU local free and pending lists, or a complete set per CPU. On this
// uniprocessor build masking interrupts is the only lock the lists need.
#include <zelvo/bpf_lru_list.h>
#include <zelvo/percpu.h>
#include <zelvo/irqflags.h>
#include <zelvo/minmax.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>

// Hands out element nodes to a hash map and reclaims old ones when none are free. A node goes from
// a free list to a pending or inactive list, moves between inactive and active by its ref bit, and
// becomes free again when the caller pushes it back or del_from_htab agrees to its removal. The
// common variant refills a CPU's local list in batches from the shared lists and steals from local
// lists last; the per-CPU variant uses one CPU's complete set. bpf_lru_init must succeed before
// bpf_lru_populate, and the list movers rely on callers to mask interrupts once the lists are in
// use.
#define IS_LOCAL_LIST_TYPE(t) ((t) >= BPF_LOCAL_LIST_T_OFFSET)

// With 4 CPU ids, 2 is followed by 3 and 3 by 0.
static inline int next_cpu_wrap(int cpu) { return cpu + 1 < (int)nr_cpu_ids ? cpu + 1 : 0; }

static inline struct list_head *local_free_list(struct bpf_lru_locallist *loc_l)
{
	return &loc_l->lists[BPF_LRU_LOCAL_LIST_T_FREE - BPF_LOCAL_LIST_T_OFFSET];
}

static inline struct list_head *local_pending_list(struct bpf_lru_locallist *loc_l)
{
	return &loc_l->lists[BPF_LRU_LOCAL_LIST_T_PENDING - BPF_LOCAL_LIST_T_OFFSET];
}

// Types from NR_BPF_LRU_LIST_COUNT upwards have no counter and are passed over, so the movers can
// call this and its counterpart without testing the type first.
static inline void bpf_lru_list_count_inc(struct bpf_lru_list *l, enum bpf_lru_list_type type)
{
	if (type < NR_BPF_LRU_LIST_COUNT)
		l->counts[type]++;
}

static inline void bpf_lru_list_count_dec(struct bpf_lru_list *l, enum bpf_lru_list_type type)
{
	if (type < NR_BPF_LRU_LIST_COUNT)
		l->counts[type]--;
}

// Scans run towards prev, so one step that way is where the next scan would have gone anyway. It
// has to happen before list_move, after which prev belongs to the target list.
static inline void step_back_rotation(struct bpf_lru_list *l, struct bpf_lru_node *node)
{
	// The rotation position must not follow the node to another list.
	if (&node->list == l->next_inactive_rotation)
		l->next_inactive_rotation = l->next_inactive_rotation->prev;
}

// Global list to a free list (global or local).
static void __bpf_lru_node_move_to_free(struct bpf_lru_list *l, struct bpf_lru_node *node,
					struct list_head *free_list, enum bpf_lru_list_type tgt_free_type)
{
	if (WARN_ON_ONCE(IS_LOCAL_LIST_TYPE(node->type)))
		return;
	step_back_rotation(l, node);
	bpf_lru_list_count_dec(l, (enum bpf_lru_list_type)node->type);
	// ref is left as it is, since both pop paths clear it before they hand a node out.
	node->type = tgt_free_type;
	list_move(&node->list, free_list);
}

// Local pending list to a global list.
static void __bpf_lru_node_move_in(struct bpf_lru_list *l, struct bpf_lru_node *node,
				   enum bpf_lru_list_type tgt_type)
{
	if (WARN_ON_ONCE(!IS_LOCAL_LIST_TYPE(node->type)) || WARN_ON_ONCE(IS_LOCAL_LIST_TYPE(tgt_type)))
		return;
	// Nodes on a pending list are in no count, so there is nothing to decrement for the list being
	// left.
	bpf_lru_list_count_inc(l, tgt_type);
	node->type = tgt_type;
	node->ref = 0;
	list_move(&node->list, &l->lists[tgt_type]);
}

// Between the global lists.
static void __bpf_lru_node_move(struct bpf_lru_list *l, struct bpf_lru_node *node, enum bpf_lru_list_type tgt_type)
{
	if (WARN_ON_ONCE(IS_LOCAL_LIST_TYPE(node->type)) || WARN_ON_ONCE(IS_LOCAL_LIST_TYPE(tgt_type)))
		return;
	// A move within one list, as for a referenced active node, leaves the counts alone but still
	// clears ref and puts the node at the head as the newest.
	if (node->type != tgt_type) {
		bpf_lru_list_count_dec(l, (enum bpf_lru_list_type)node->type);
		bpf_lru_list_count_inc(l, tgt_type);
		node->type = tgt_type;
	}
	node->ref = 0;
	step_back_rotation(l, node);
	list_move(&node->list, &l->lists[tgt_type]);
}

static bool bpf_lru_list_inactive_low(const struct bpf_lru_list *l)
{
	return l->counts[BPF_LRU_LIST_T_INACTIVE] < l->counts[BPF_LRU_LIST_T_ACTIVE];
}

// From the oldest active node: referenced ones stay active, the others become inactive.
static void __bpf_lru_list_rotate_active(struct bpf_lru *lru, struct bpf_lru_list *l)
{
	struct list_head *active = &l->lists[BPF_LRU_LIST_T_ACTIVE];
	struct bpf_lru_node *node, *tmp_node, *first_node;
	unsigned int i = 0;

	// Marks the newest node before anything moves. Referenced nodes return to the head of this
	// same list with ref cleared, so a walk past this mark would meet them again and demote them.
	// With A, B, C from newest to oldest and only C referenced, C goes to the head, B and A become
	// inactive, and the walk stops at A.
	first_node = list_first_entry(active, struct bpf_lru_node, list);
	list_for_each_entry_safe_reverse(node, tmp_node, active, list) {
		if (node->ref)
			__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
		else
			__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_INACTIVE);
		if (++i == lru->nr_scans || node == first_node)
			break;
	}
}

// Referenced inactive nodes go active, resuming where the last rotation stopped.
static void __bpf_lru_list_rotate_inactive(struct bpf_lru *lru, struct bpf_lru_list *l)
{
	struct list_head *inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
	struct list_head *cur, *last, *next = inactive;
	struct bpf_lru_node *node;
	unsigned int i = 0;

	if (list_empty(inactive))
		return;
	// The neighbour on the older side of the start is the last node of a full circle; if that is
	// the list head, the one beyond it is taken. With A, B, C from newest to oldest, no refs and
	// the position at B, last is C: the walk visits B and A, skips the head and ends at C, unless
	// nr_scans stops it sooner. The position is then B again.
	last = l->next_inactive_rotation->next;
	if (last == inactive)
		last = last->next;
	cur = l->next_inactive_rotation;
	while (i < lru->nr_scans) {
		// The head is not a node, so it is skipped without counting as a scan. On an empty list
		// its prev is itself and this would spin forever, hence the early return above.
		if (cur == inactive) {
			cur = cur->prev;
			continue;
		}
		node = list_entry(cur, struct bpf_lru_node, list);
		// Read before the move, after which cur->prev would lead into the active list.
		next = cur->prev;
		if (node->ref)
			__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
		if (cur == last)
			break;
		cur = next;
		i++;
	}
	l->next_inactive_rotation = next;
}

static void __bpf_lru_list_rotate(struct bpf_lru *lru, struct bpf_lru_list *l)
{
	// Active nodes are demoted only while they outnumber the inactive ones: 5 against 3 rotates, 4
	// against 4 does not. Running this first lets the inactive list be topped up before it is
	// scanned.
	if (bpf_lru_list_inactive_low(l))
		__bpf_lru_list_rotate_active(lru, l);
	__bpf_lru_list_rotate_inactive(lru, l);
}

static unsigned int __bpf_lru_list_shrink_inactive(struct bpf_lru *lru, struct bpf_lru_list *l,
						   unsigned int tgt_nshrink, struct list_head *free_list,
						   enum bpf_lru_list_type tgt_free_type)
{
	struct list_head *inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
	struct bpf_lru_node *node, *tmp_node;
	unsigned int nshrinked = 0, i = 0;

	list_for_each_entry_safe_reverse(node, tmp_node, inactive, list) {
		// A referenced node gets a second chance on the active list. One that del_from_htab
		// refuses stays where it is, because its element has not been removed. Both still count
		// towards nr_scans, so the result can be below tgt_nshrink, even 0.
		if (node->ref) {
			__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
		} else if (lru->del_from_htab(lru->del_arg, node)) {
			__bpf_lru_node_move_to_free(l, node, free_list, tgt_free_type);
			if (++nshrinked == tgt_nshrink)
				break;
		}
		if (++i == lru->nr_scans)
			break;
	}
	return nshrinked;
}

// Frees up to tgt_nshrink nodes; when nothing unreferenced goes, one node goes whatever its bit.
static unsigned int __bpf_lru_list_shrink(struct bpf_lru *lru, struct bpf_lru_list *l, unsigned int tgt_nshrink,
					  struct list_head *free_list, enum bpf_lru_list_type tgt_free_type)
{
	struct bpf_lru_node *node, *tmp_node;
	struct list_head *force_shrink_list;
	unsigned int nshrinked;

	nshrinked = __bpf_lru_list_shrink_inactive(lru, l, tgt_nshrink, free_list, tgt_free_type);
	if (nshrinked)
		return nshrinked;

	// The scan above may have promoted the last inactive nodes, in which case the active list has
	// to supply the victim. nr_scans does not limit this walk: it continues until one deletion
	// succeeds, and 0 means that none did.
	if (!list_empty(&l->lists[BPF_LRU_LIST_T_INACTIVE]))
		force_shrink_list = &l->lists[BPF_LRU_LIST_T_INACTIVE];
	else
		force_shrink_list = &l->lists[BPF_LRU_LIST_T_ACTIVE];

	list_for_each_entry_safe_reverse(node, tmp_node, force_shrink_list, list) {
		if (lru->del_from_htab(lru->del_arg, node)) {
			__bpf_lru_node_move_to_free(l, node, free_list, tgt_free_type);
			return 1;
		}
	}
	return 0;
}

static void __local_list_flush(struct bpf_lru_list *l, struct bpf_lru_locallist *loc_l)
{
	struct bpf_lru_node *node, *tmp_node;

	// Going from oldest to newest while each node is put at the head of its target list keeps
	// their relative age.
	list_for_each_entry_safe_reverse(node, tmp_node, local_pending_list(loc_l), list) {
		if (node->ref)
			__bpf_lru_node_move_in(l, node, BPF_LRU_LIST_T_ACTIVE);
		else
			__bpf_lru_node_move_in(l, node, BPF_LRU_LIST_T_INACTIVE);
	}
}

static void bpf_lru_list_push_free(struct bpf_lru_list *l, struct bpf_lru_node *node)
{
	unsigned long flags;

	if (WARN_ON_ONCE(IS_LOCAL_LIST_TYPE(node->type)))
		return;
	local_irq_save(flags);
	__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_FREE);
	local_irq_restore(flags);
}

static void bpf_lru_list_pop_free_to_local(struct bpf_lru *lru, struct bpf_lru_locallist *loc_l)
{
	struct bpf_lru_list *l = &lru->common_lru.lru_list;
	struct bpf_lru_node *node, *tmp_node;
	unsigned int nfree = 0;

	// Interrupts are already masked by the caller. Flushing first makes this CPU's pending nodes
	// candidates for the rotation and the shrink below. Only the shortfall is reclaimed: with a
	// target of 8 and 3 nodes on the global free list, 5 more are asked for.
	__local_list_flush(l, loc_l);
	__bpf_lru_list_rotate(lru, l);
	list_for_each_entry_safe(node, tmp_node, &l->lists[BPF_LRU_LIST_T_FREE], list) {
		__bpf_lru_node_move_to_free(l, node, local_free_list(loc_l), BPF_LRU_LOCAL_LIST_T_FREE);
		if (++nfree == lru->target_free)
			break;
	}
	if (nfree < lru->target_free)
		__bpf_lru_list_shrink(lru, l, lru->target_free - nfree, local_free_list(loc_l),
				      BPF_LRU_LOCAL_LIST_T_FREE);
}

// The node must be on no list, because list_add does not unlink it. The hash is written into the
// element, hash_offset bytes from the node, and cpu records whose local lists hold it, which
// bpf_common_lru_push_free needs to find them.
static void __local_list_add_pending(struct bpf_lru *lru, struct bpf_lru_locallist *loc_l, int cpu,
				     struct bpf_lru_node *node, u32 hash)
{
	*(u32 *)((char *)node + lru->hash_offset) = hash;
	node->cpu = (u16)cpu;
	node->type = BPF_LRU_LOCAL_LIST_T_PENDING;
	node->ref = 0;
	list_add(&node->list, local_pending_list(loc_l));
}

static struct bpf_lru_node *__local_list_pop_free(struct bpf_lru_locallist *loc_l)
{
	struct bpf_lru_node *node = list_first_entry_or_null(local_free_list(loc_l), struct bpf_lru_node, list);

	if (node)
		list_del(&node->list);
	return node;
}

// The first pass takes only unreferenced nodes, the second ignores ref. Nodes that del_from_htab
// refuses are passed over and stay pending, so null is returned when both passes find no removable
// node. Returning straight after list_del is what allows the plain iterator here.
static struct bpf_lru_node *__local_list_pop_pending(struct bpf_lru *lru, struct bpf_lru_locallist *loc_l)
{
	struct bpf_lru_node *node;
	bool force = false;

again:
	// The oldest pending node first, unreferenced ones before the rest.
	list_for_each_entry_reverse(node, local_pending_list(loc_l), list) {
		if ((!node->ref || force) && lru->del_from_htab(lru->del_arg, node)) {
			list_del(&node->list);
			return node;
		}
	}
	if (!force) {
		force = true;
		goto again;
	}
	return nullptr;
}

static struct bpf_lru_node *bpf_percpu_lru_pop_free(struct bpf_lru *lru, u32 hash)
{
	struct bpf_lru_node *node = nullptr;
	struct list_head *free_list;
	struct bpf_lru_list *l;
	unsigned long flags;
	int cpu = raw_smp_processor_id();

	l = per_cpu_ptr(lru->percpu_lru, cpu);
	local_irq_save(flags);
	__bpf_lru_list_rotate(lru, l);
	free_list = &l->lists[BPF_LRU_LIST_T_FREE];
	// Reclaiming waits until the list is empty and then asks for a batch, so that later calls can
	// be served without a shrink.
	if (list_empty(free_list))
		__bpf_lru_list_shrink(lru, l, PERCPU_FREE_TARGET, free_list, BPF_LRU_LIST_T_FREE);
	if (!list_empty(free_list)) {
		node = list_first_entry(free_list, struct bpf_lru_node, list);
		*(u32 *)((char *)node + lru->hash_offset) = hash;
		node->ref = 0;
		// There is no pending stage in this variant. The node starts inactive with ref clear and
		// must be referenced before a scan reaches it to become active.
		__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_INACTIVE);
	}
	local_irq_restore(flags);
	return node;
}

static struct bpf_lru_node *bpf_common_lru_pop_free(struct bpf_lru *lru, u32 hash)
{
	struct bpf_common_lru *clru = &lru->common_lru;
	struct bpf_lru_locallist *loc_l, *steal_loc_l;
	struct bpf_lru_node *node;
	int steal, first_steal;
	unsigned long flags;
	int cpu = raw_smp_processor_id();

	loc_l = per_cpu_ptr(clru->local_list, cpu);
	local_irq_save(flags);
	node = __local_list_pop_free(loc_l);
	if (!node) {
		bpf_lru_list_pop_free_to_local(lru, loc_l);
		node = __local_list_pop_free(loc_l);
	}
	// Done in the same masked section as the pop, so that an interrupt does not find the node
	// between lists.
	if (node)
		__local_list_add_pending(lru, loc_l, cpu, node, hash);
	local_irq_restore(flags);
	if (node)
		return node;

	// Nothing here or globally: take one from the CPUs' local lists in turn.
	first_steal = loc_l->next_steal;
	// With 4 CPU ids and a start at 2 the order is 2, 3, 0, 1, and arriving at 2 again ends the
	// search. Free nodes are preferred to pending ones on each CPU. The do-while form gives the
	// starting CPU its turn; with one CPU id the body runs exactly once.
	steal = first_steal;
	do {
		steal_loc_l = per_cpu_ptr(clru->local_list, steal);
		local_irq_save(flags);
		node = __local_list_pop_free(steal_loc_l);
		if (!node)
			node = __local_list_pop_pending(lru, steal_loc_l);
		local_irq_restore(flags);
		steal = next_cpu_wrap(steal);
	} while (!node && steal != first_steal);
	// After a success this is the CPU following the one that gave the node, so steals are spread
	// out. After a fruitless round it is unchanged.
	loc_l->next_steal = (u16)steal;

	if (node) {
		local_irq_save(flags);
		__local_list_add_pending(lru, loc_l, cpu, node, hash);
		local_irq_restore(flags);
	}
	return node;
}

struct bpf_lru_node *bpf_lru_pop_free(struct bpf_lru *lru, u32 hash)
{
	if (lru->percpu)
		return bpf_percpu_lru_pop_free(lru, hash);
	return bpf_common_lru_pop_free(lru, hash);
}

static void bpf_common_lru_push_free(struct bpf_lru *lru, struct bpf_lru_node *node)
{
	// Read with interrupts still enabled, so this value only chooses the path; the pending case
	// tests the type again once they are masked.
	u8 node_type = READ_ONCE(node->type);
	unsigned long flags;

	// A node that is already free is refused before its links are touched.
	if (WARN_ON_ONCE(node_type == BPF_LRU_LIST_T_FREE) || WARN_ON_ONCE(node_type == BPF_LRU_LOCAL_LIST_T_FREE))
		return;
	if (node_type == BPF_LRU_LOCAL_LIST_T_PENDING) {
		struct bpf_lru_locallist *loc_l = per_cpu_ptr(lru->common_lru.local_list, node->cpu);

		local_irq_save(flags);
		// A flush may have moved it to the global lists meanwhile.
		if (node->type == BPF_LRU_LOCAL_LIST_T_PENDING) {
			node->type = BPF_LRU_LOCAL_LIST_T_FREE;
			node->ref = 0;
			list_move(&node->list, local_free_list(loc_l));
			local_irq_restore(flags);
			return;
		}
		local_irq_restore(flags);
	}
	bpf_lru_list_push_free(&lru->common_lru.lru_list, node);
}

static void bpf_percpu_lru_push_free(struct bpf_lru *lru, struct bpf_lru_node *node)
{
	// Populating sets node->cpu and this variant does not rewrite it, so a node returns to the set
	// it came from, whichever CPU frees it.
	struct bpf_lru_list *l = per_cpu_ptr(lru->percpu_lru, node->cpu);
	unsigned long flags;

	local_irq_save(flags);
	__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_FREE);
	local_irq_restore(flags);
}

void bpf_lru_push_free(struct bpf_lru *lru, struct bpf_lru_node *node)
{
	if (lru->percpu)
		bpf_percpu_lru_push_free(lru, node);
	else
		bpf_common_lru_push_free(lru, node);
}

static void bpf_common_lru_populate(struct bpf_lru *lru, void *buf, u32 node_offset, u32 elem_size, u32 nr_elems)
{
	struct bpf_lru_list *l = &lru->common_lru.lru_list;

	for (u32 i = 0; i < nr_elems; i++) {
		struct bpf_lru_node *node = (struct bpf_lru_node *)((char *)buf + node_offset);
		node->type = BPF_LRU_LIST_T_FREE;
		node->ref = 0;
		list_add(&node->list, &l->lists[BPF_LRU_LIST_T_FREE]);
		buf = (char *)buf + elem_size;
	}
	// Half of one CPU's share, limited to LOCAL_FREE_TARGET. A single element on one CPU gives 0,
	// which is raised to 1: a target of 0 would let the refill loop drain the global free list and
	// would never request a shrink. Pops in the common variant need this value, so populating
	// comes before them.
	lru->target_free = clamp((nr_elems / nr_cpu_ids) / 2, 1U, (unsigned int)LOCAL_FREE_TARGET);
}

static void bpf_percpu_lru_populate(struct bpf_lru *lru, void *buf, u32 node_offset, u32 elem_size, u32 nr_elems)
{
	// Each CPU gets an equal run of consecutive elements: 1000 elements over 4 CPUs make 250 each.
	u32 pcpu_entries = nr_elems / nr_cpu_ids, i = 0;
	int cpu;

	for_each_possible_cpu(cpu) {
		struct bpf_lru_list *l = per_cpu_ptr(lru->percpu_lru, cpu);
		for (u32 j = 0; j < pcpu_entries && i < nr_elems; j++, i++) {
			struct bpf_lru_node *node = (struct bpf_lru_node *)((char *)buf + node_offset);
			node->cpu = (u16)cpu;
			node->type = BPF_LRU_LIST_T_FREE;
			node->ref = 0;
			list_add(&node->list, &l->lists[BPF_LRU_LIST_T_FREE]);
			buf = (char *)buf + elem_size;
		}
	}
}

void bpf_lru_populate(struct bpf_lru *lru, void *buf, u32 node_offset, u32 elem_size, u32 nr_elems)
{
	if (lru->percpu)
		bpf_percpu_lru_populate(lru, buf, node_offset, elem_size, nr_elems);
	else
		bpf_common_lru_populate(lru, buf, node_offset, elem_size, nr_elems);
}

static void bpf_lru_list_init(struct bpf_lru_list *l)
{
	for (int i = 0; i < NR_BPF_LRU_LIST_T; i++)
		INIT_LIST_HEAD(&l->lists[i]);
	for (int i = 0; i < NR_BPF_LRU_LIST_COUNT; i++)
		l->counts[i] = 0;
	// The list head is a valid position: the first inactive rotation steps over it and begins with
	// the oldest node.
	l->next_inactive_rotation = &l->lists[BPF_LRU_LIST_T_INACTIVE];
}

static void bpf_lru_locallist_init(struct bpf_lru_locallist *loc_l, int cpu)
{
	for (int i = 0; i < NR_BPF_LRU_LOCAL_LIST_T; i++)
		INIT_LIST_HEAD(&loc_l->lists[i]);
	// The first steal therefore looks at the CPU's own local lists before those of others.
	loc_l->next_steal = (u16)cpu;
}

// Returns -ENOMEM if the per-CPU allocation fails, before the variant and callback fields are set.
// The scan limit matches the batch size of the chosen variant.
int bpf_lru_init(struct bpf_lru *lru, bool percpu, u32 hash_offset, del_from_htab_func del_from_htab,
		 void *del_arg)
{
	int cpu;

	if (percpu) {
		lru->percpu_lru = (struct bpf_lru_list *)__alloc_percpu_gfp(sizeof(struct bpf_lru_list),
									    alignof(struct bpf_lru_list), GFP_KERNEL);
		if (!lru->percpu_lru)
			return -ENOMEM;
		for_each_possible_cpu(cpu)
			bpf_lru_list_init(per_cpu_ptr(lru->percpu_lru, cpu));
		lru->nr_scans = PERCPU_FREE_TARGET;
	} else {
		struct bpf_common_lru *clru = &lru->common_lru;
		clru->local_list = (struct bpf_lru_locallist *)__alloc_percpu_gfp(
			sizeof(struct bpf_lru_locallist), alignof(struct bpf_lru_locallist), GFP_KERNEL);
		if (!clru->local_list)
			return -ENOMEM;
		for_each_possible_cpu(cpu)
			bpf_lru_locallist_init(per_cpu_ptr(clru->local_list, cpu), cpu);
		bpf_lru_list_init(&clru->lru_list);
		lru->nr_scans = LOCAL_FREE_TARGET;
	}
	// Populate, pop, push and destroy all branch on this flag, so it must match the lists
	// allocated above and stay fixed while they exist.
	lru->percpu = percpu;
	lru->del_from_htab = del_from_htab;
	lru->del_arg = del_arg;
	lru->hash_offset = hash_offset;
	return 0;
}

// Releases only the per-CPU list structures. The nodes lie in the buffer passed to
// bpf_lru_populate, which is not freed here.
void bpf_lru_destroy(struct bpf_lru *lru)
{
	if (lru->percpu)
		free_percpu(lru->percpu_lru);
	else
		free_percpu(lru->common_lru.local_list);
}
