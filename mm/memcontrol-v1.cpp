// The memory controller's files on version-1 hierarchies: usage, limits
// and failure counters of memory, memory plus swap, kernel memory and TCP
// memory, forcing a cgroup empty, swappiness, the OOM control, and
// cgroup.event_control, which ties an eventfd to a usage threshold, to
// OOM notification or to a pressure level.
#include "memcontrol-v1.h"

#include <zelvo/cgroup.h>
#include <zelvo/eventfd.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/kernfs.h>
#include <zelvo/mutex.h>
#include <zelvo/namei.h>
#include <zelvo/parse_integer.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/seq_buf.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/sort.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

// A file's private word: the resource in the upper half, the attribute in the lower.
enum memcg_v1_resource { MEMCG_RES_MEM, MEMCG_RES_MEMSW, MEMCG_RES_KMEM, MEMCG_RES_TCP };
// Which figure of a resource a file shows or changes. MEMCG_ATTR_SOFT_LIMIT goes with memory
// alone: the soft limit is a field of the cgroup and not of a page counter, so memcg_v1_read_u64
// leaves the counter it looked up unused for it.
enum memcg_v1_attribute {
	MEMCG_ATTR_USAGE,
	MEMCG_ATTR_LIMIT,
	MEMCG_ATTR_MAX_USAGE,
	MEMCG_ATTR_FAILCNT,
	MEMCG_ATTR_SOFT_LIMIT,
};
// Packs both choices into one word, so that one read and one write handler can serve many files.
// MEMCG_RES_KMEM (2) with MEMCG_ATTR_FAILCNT (3) gives 2 << 16 | 3 = 0x20003, from which
// MEMFILE_RES takes back 2 and MEMFILE_ATTR 3.
#define MEMFILE_PRIVATE(res, attr) ((unsigned long)(res) << 16 | (attr))
#define MEMFILE_RES(val) ((val) >> 16 & 0xffff)
#define MEMFILE_ATTR(val) ((val) & 0xffff)

// Limit changes, all cgroups at once: the memory/memsw order and the TCP key.
static DEFINE_MUTEX(memcg_limits_mutex);

// Reclaim calls that free nothing before force_empty gives up.
#define MEMCG_FORCE_EMPTY_RETRIES 16

// Memory plus swap shares the swap counter: on version 1 that counter holds the sum, on version 2
// swap alone. A resource other than the first three falls through to the TCP counter.
static struct page_counter *memcg_counter(struct mem_cgroup *memcg, unsigned int res)
{
	switch (res) {
	case MEMCG_RES_MEM:
		return &memcg->memory;
	case MEMCG_RES_MEMSW:
		return &memcg->swap;
	case MEMCG_RES_KMEM:
		return &memcg->kmem;
	default:
		return &memcg->tcpmem;
	}
}

// Pages in use as the usage files show them. The root charges nothing, so
// its figure comes from the global counters.
static unsigned long memcg_usage_pages(struct mem_cgroup *memcg, bool memsw)
{
	if (mem_cgroup_is_root(memcg)) {
		long val = global_node_page_state(NR_FILE_PAGES) + global_node_page_state(NR_ANON_MAPPED);
		if (memsw)
			val += total_swap_pages - get_nr_swap_pages();
		// The sum is kept signed, so a momentary negative total shows as zero instead of wrapping
		// to a huge number.
		return val > 0 ? (unsigned long)val : 0;
	}
	return page_counter_read(memsw ? &memcg->swap : &memcg->memory);
}

// Counters hold pages and the files show bytes, so each figure but the failure count is multiplied
// by PAGE_SIZE. The cast to u64 comes before the multiplication, which might not fit an unsigned
// long of 32 bits.
static u64 memcg_v1_read_u64(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	unsigned int res = MEMFILE_RES(cft->private_);
	struct page_counter *counter = memcg_counter(memcg, res);

	switch (MEMFILE_ATTR(cft->private_)) {
	case MEMCG_ATTR_USAGE:
		// These two go through memcg_usage_pages, which works out a figure for the root. Kernel
		// and TCP memory are read straight from their counters, at the root as well.
		if (res == MEMCG_RES_MEM || res == MEMCG_RES_MEMSW)
			return (u64)memcg_usage_pages(memcg, res == MEMCG_RES_MEMSW) * PAGE_SIZE;
		return (u64)page_counter_read(counter) * PAGE_SIZE;
	case MEMCG_ATTR_LIMIT:
		return (u64)READ_ONCE(counter->max) * PAGE_SIZE;
	case MEMCG_ATTR_MAX_USAGE:
		return (u64)READ_ONCE(counter->peak) * PAGE_SIZE;
	case MEMCG_ATTR_FAILCNT:
		return READ_ONCE(counter->failcnt);
	case MEMCG_ATTR_SOFT_LIMIT:
		return (u64)READ_ONCE(memcg->soft_limit) * PAGE_SIZE;
	}
	return 0;
}

// Any write resets, whatever its text. The peak restarts from the present usage and not from zero,
// since a peak below usage would be wrong at once; the failure count does restart from zero.
static ssize_t memcg_v1_reset(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)buf, (void)off;
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
	struct cgroup_file_type *cft = (struct cgroup_file_type *)of->kn->priv;
	struct page_counter *counter = memcg_counter(memcg, MEMFILE_RES(cft->private_));

	if (MEMFILE_ATTR(cft->private_) == MEMCG_ATTR_MAX_USAGE)
		WRITE_ONCE(counter->peak, page_counter_read(counter));
	else
		WRITE_ONCE(counter->failcnt, 0UL);
	return (ssize_t)nbytes;
}

// Sets a memory or memory-plus-swap limit, freeing what it can to get below it.
static int memcg_resize_max(struct mem_cgroup *memcg, unsigned long max, bool memsw)
{
	struct page_counter *counter = memsw ? &memcg->swap : &memcg->memory;
	bool drained = false;

	// Each turn tries to set the limit again. The first refusal gives back the pre-charged stock,
	// which costs no reclaim; each later one reclaims. A reclaim that frees nothing ends the write
	// with -EBUSY, and the old limit has stayed in force all along.
	for (;;) {
		if (signal_pending(current))
			return -EINTR;
		// The mutex covers the check and the set but not the draining or reclaim below. Another
		// writer may move the other limit in between, which is why the order is checked afresh on
		// each turn.
		mutex_lock(&memcg_limits_mutex);
		// Memory plus swap can never be allowed less than memory alone.
		bool ordered = memsw ? max >= READ_ONCE(memcg->memory.max) : max <= READ_ONCE(memcg->swap.max);
		// With memory limited to 100 pages and memory plus swap to 150, lowering the latter to 80
		// fails here: memory has to come down first. Raising goes the other way round, memory plus
		// swap before memory.
		if (!ordered) {
			mutex_unlock(&memcg_limits_mutex);
			return -EINVAL;
		}
		// Must be read before the counter is changed. Only a raised limit makes room for tasks
		// that wait in a cgroup OOM, so only then are they woken.
		bool enlarge = max > READ_ONCE(counter->max);
		int ret = page_counter_set_max(counter, max);
		mutex_unlock(&memcg_limits_mutex);
		if (!ret) {
			if (enlarge)
				memcg_oom_recover(memcg);
			return 0;
		}
		if (!drained) {
			memcg_drain_all_stocks(memcg);
			drained = true;
			continue;
		}
		// Swapping a page out takes it from memory but leaves memory plus swap as it was. Reclaim
		// on behalf of that limit is therefore told not to swap.
		if (!cgroup_reclaim_pages(memcg, 1, GFP_KERNEL, memsw ? 0 : CGROUP_RECLAIM_MAY_SWAP))
			return -EBUSY;
	}
}

static int memcg_update_tcp_max(struct mem_cgroup *memcg, unsigned long max)
{
	mutex_lock(&memcg_limits_mutex);
	int ret = page_counter_set_max(&memcg->tcpmem, max);
	// Sockets of a version-1 cgroup are charged only once it has a TCP limit.
	if (!ret && !memcg->tcpmem_active) {
		// The flag keeps a second write from counting the same cgroup twice. memcg_css_free takes
		// the count back when it finds the flag set.
		memcg_sockets_enabled_key++;
		memcg->tcpmem_active = true;
	}
	mutex_unlock(&memcg_limits_mutex);
	return ret;
}

static ssize_t memcg_v1_write_limit(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
	struct cgroup_file_type *cft = (struct cgroup_file_type *)of->kn->priv;
	unsigned long nr_pages;
	// "-1" is the text for no limit. strim drops the newline that a shell's echo leaves behind,
	// which would otherwise spoil the comparison.
	int ret = page_counter_memparse(strim(buf), "-1", &nr_pages);

	if (ret)
		return ret;
	// Handled ahead of the root check, so the root accepts a soft limit too. Nothing is reclaimed
	// here: the value only matters once memcg_soft_limit_excess compares usage with it.
	if (MEMFILE_ATTR(cft->private_) == MEMCG_ATTR_SOFT_LIMIT) {
		WRITE_ONCE(memcg->soft_limit, nr_pages);
		return (ssize_t)nbytes;
	}
	if (mem_cgroup_is_root(memcg))
		return -EINVAL;
	switch (MEMFILE_RES(cft->private_)) {
	case MEMCG_RES_MEM:
		ret = memcg_resize_max(memcg, nr_pages, false);
		break;
	case MEMCG_RES_MEMSW:
		ret = memcg_resize_max(memcg, nr_pages, true);
		break;
	case MEMCG_RES_KMEM:
		pr_warn_once("kmem.limit_in_bytes is deprecated and will be removed. Writing any value to this file "
			     "has no effect. Please report your usecase to the memory-management maintainers' "
			     "mailing list in case you care.\n");
		ret = 0;
		break;
	case MEMCG_RES_TCP:
		ret = memcg_update_tcp_max(memcg, nr_pages);
		break;
	}
	return ret ? ret : (ssize_t)nbytes;
}

static ssize_t memcg_v1_force_empty(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)buf, (void)off;
	struct mem_cgroup *memcg = mem_cgroup_from_css(of_css(of));
	int retries = MEMCG_FORCE_EMPTY_RETRIES;

	if (mem_cgroup_is_root(memcg))
		return -EINVAL;
	// Pages still in the batches are off the LRU lists, out of reclaim's reach.
	lru_drain_all_cpus();
	memcg_drain_all_stocks(memcg);
	// Only a pass that frees nothing uses up a retry, so the loop goes on while there is progress
	// and stops after 16 fruitless passes in all. The write reports success even if some charges
	// remain.
	while (page_counter_read(&memcg->memory)) {
		if (signal_pending(current))
			return -EINTR;
		if (!cgroup_reclaim_pages(memcg, 1, GFP_KERNEL, CGROUP_RECLAIM_MAY_SWAP) && !--retries)
			break;
	}
	return (ssize_t)nbytes;
}

static u64 memcg_use_hierarchy_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)css, (void)cft;
	return 1;
}

// Subtrees are always charged as a whole, so 1, the value in force, is the one setting accepted;
// any other is warned about once and refused.
static int memcg_use_hierarchy_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 val)
{
	(void)css, (void)cft;
	if (val == 1)
		return 0;
	pr_warn_once("Non-hierarchical mode is deprecated. Please report your usecase to the memory-management "
		     "maintainers' mailing list in case you care.\n");
	return -EINVAL;
}

static u64 memcg_swappiness_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	if (mem_cgroup_disabled())
		return (u64)vm_swappiness;
	return (u64)memcg_swappiness(memcg);
}

static int memcg_swappiness_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 val)
{
	(void)cft;
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	if (val > 200)
		return -EINVAL;
	// The root keeps no value of its own: a write there changes vm_swappiness, which
	// memcg_parent_swappiness also hands to new children of the root.
	if (mem_cgroup_is_root(memcg))
		WRITE_ONCE(vm_swappiness, (int)val);
	else
		WRITE_ONCE(memcg->swappiness, (int)val);
	return 0;
}

// The bits move_charge_at_immigrate knows: anonymous pages and file pages.
#define MEMCG_MOVE_CHARGE_MASK 0x3u

static u64 memcg_move_charge_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return READ_ONCE(mem_cgroup_from_css(css)->move_charge_at_immigrate);
}

static int memcg_move_charge_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 val)
{
	(void)cft;
	u32 flags = (u32)val;

	pr_warn_once("Cgroup memory moving (move_charge_at_immigrate) is deprecated. Please report your usecase "
		     "to the memory-management maintainers' mailing list in case you care.\n");
	if (flags & ~MEMCG_MOVE_CHARGE_MASK)
		return -EINVAL;
	// Changes nothing for charges already made. memcg_can_attach reads the destination's value
	// when a process arrives, so it is the receiving cgroup that decides.
	WRITE_ONCE(mem_cgroup_from_css(css)->move_charge_at_immigrate, (unsigned long)flags);
	return 0;
}

static int memcg_oom_control_show(struct seq_file *sf, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	seq_printf(sf, "oom_kill_disable %d\n", READ_ONCE(memcg->oom_kill_disable));
	// under_oom is a count, since OOMs of this cgroup and of its ancestors can overlap; the file
	// reduces it to yes or no.
	seq_printf(sf, "under_oom %d\n", READ_ONCE(memcg->under_oom) > 0 ? 1 : 0);
	seq_printf(sf, "oom_kill %lu\n", (unsigned long)atomic_long_read(&memcg->memory_events[MEMCG_OOM_KILL]));
	return 0;
}

static int memcg_oom_control_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 val)
{
	(void)cft;
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);

	if (mem_cgroup_is_root(memcg) || val > 1)
		return -EINVAL;
	WRITE_ONCE(memcg->oom_kill_disable, (int)val);
	// Tasks may be asleep in memcg_oom_synchronize because the killer was off. Waking them lets
	// them charge again and, if memory is still short, reach the killer.
	if (!val)
		memcg_oom_recover(memcg);
	return 0;
}

static int memcg_pressure_level_show(struct seq_file *sf, struct cgroup_subsys_state *css,
				     struct cgroup_file_type *cft)
{
	// Only named in cgroup.event_control; there is nothing to read.
	(void)sf, (void)css, (void)cft;
	return -EINVAL;
}

/* ---- Usage thresholds ---- */

struct usage_threshold {
	// The reference on the eventfd belongs to the memcg_event that registered it. Entries are
	// copied between arrays without taking another.
	struct eventfd_ctx *eventfd;
	unsigned long threshold;
};

struct usage_threshold_array {
	// The largest threshold not above usage at the last check; -1: none.
	int current_threshold;
	unsigned int size;
	// Sorted by rising threshold. Both memcg_threshold_check and threshold_index_at depend on it,
	// as they stop at the first entry on the wrong side of usage.
	struct usage_threshold entries[];
};

static struct usage_threshold_set *memcg_threshold_set(struct mem_cgroup *memcg, bool memsw)
{
	return memsw ? &memcg->memsw_thresholds : &memcg->thresholds;
}

// Walks from the remembered position to the one that fits usage now, signalling on the way. With
// thresholds at 10, 20 and 30 pages and usage fallen from 35 to 15, the index starts at 2, the
// entries 30 and 20 fire, and the index ends at 0. Rising back to 25 fires 20 alone and leaves 1.
void memcg_threshold_check(struct mem_cgroup *memcg, bool memsw)
{
	struct usage_threshold_array *t;

	// The event pacing calls this with interrupts off, so it cannot take thresholds_lock. RCU
	// keeps the array alive instead: register and unregister wait for readers before an outgoing
	// array is reused or freed.
	rcu_read_lock();
	t = rcu_dereference(memcg_threshold_set(memcg, memsw)->primary);
	if (t) {
		unsigned long usage = memcg_usage_pages(memcg, memsw);
		int i = t->current_threshold;

		// Every threshold crossed since the last check, either way, fires once.
		for (; i >= 0 && t->entries[i].threshold > usage; i--)
			eventfd_signal(t->entries[i].eventfd, 1);
		for (i++; i < (int)t->size && t->entries[i].threshold <= usage; i++)
			eventfd_signal(t->entries[i].eventfd, 1);
		t->current_threshold = i - 1;
	}
	rcu_read_unlock();
}

// Compares rather than subtracts, as the difference of two unsigned longs need not fit the int
// that sort expects.
static int compare_thresholds(const void *a, const void *b)
{
	unsigned long x = ((const struct usage_threshold *)a)->threshold;
	unsigned long y = ((const struct usage_threshold *)b)->threshold;
	return x < y ? -1 : x > y;
}

// For thresholds 10, 20 and 30 a usage of 20 gives index 1, since a threshold equal to usage
// counts as reached; a usage of 9 gives -1.
static int threshold_index_at(const struct usage_threshold_array *t, unsigned long usage)
{
	int last = -1;
	for (unsigned int i = 0; i < t->size && t->entries[i].threshold <= usage; i++)
		last = (int)i;
	return last;
}

static struct usage_threshold_array *threshold_array_alloc(unsigned int size)
{
	return (struct usage_threshold_array *)kmalloc(sizeof(struct usage_threshold_array) +
							       size * sizeof(struct usage_threshold),
						       GFP_KERNEL);
}

// Builds a new, larger array and swaps it in, because checks may be reading the present one under
// RCU. The same eventfd can be registered for several thresholds, each with an entry of its own.
static int memcg_threshold_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args,
				    bool memsw)
{
	struct usage_threshold_set *set = memcg_threshold_set(memcg, memsw);
	struct usage_threshold_array *old, *t;
	unsigned long threshold;
	unsigned int size;
	int ret = page_counter_memparse(args, "-1", &threshold);

	if (ret)
		return ret;
	mutex_lock(&memcg->thresholds_lock);
	old = set->primary;
	// Catch up first, so the new array starts from today's usage.
	if (old)
		memcg_threshold_check(memcg, memsw);
	size = old ? old->size + 1 : 1;
	t = threshold_array_alloc(size);
	if (!t) {
		ret = -ENOMEM;
		goto unlock;
	}
	t->size = size;
	if (old)
		memcpy(t->entries, old->entries, old->size * sizeof(struct usage_threshold));
	t->entries[size - 1].eventfd = eventfd;
	t->entries[size - 1].threshold = threshold;
	sort(t->entries, size, sizeof(struct usage_threshold), compare_thresholds, nullptr);
	t->current_threshold = threshold_index_at(t, memcg_usage_pages(memcg, memsw));

	// The former spare already had its grace period when it was retired, so it can go at once. The
	// outgoing array takes its place, which lets memcg_threshold_unregister work without
	// allocating and so without a way to fail.
	kfree(set->spare);
	set->spare = old;
	rcu_assign_pointer(set->primary, t);
	// No check may still be reading the array that becomes the next spare.
	synchronize_rcu();
unlock:
	mutex_unlock(&memcg->thresholds_lock);
	return ret;
}

// Copies the entries of other eventfds into the spare and swaps the two arrays. An eventfd
// registered for several thresholds loses them all in one call; a further call for it finds the
// sizes equal and changes nothing.
static void memcg_threshold_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, bool memsw)
{
	struct usage_threshold_set *set = memcg_threshold_set(memcg, memsw);
	struct usage_threshold_array *old, *t;
	unsigned int size = 0;

	mutex_lock(&memcg->thresholds_lock);
	old = set->primary;
	if (!old)
		goto unlock;
	memcg_threshold_check(memcg, memsw);
	for (unsigned int i = 0; i < old->size; i++)
		if (old->entries[i].eventfd != eventfd)
			size++;
	if (size == old->size)
		goto unlock;
	// The spare is as large as the array before the last registration: big enough.
	t = set->spare;
	if (!size) {
		kfree(t);
		t = nullptr;
	} else {
		unsigned int j = 0;
		t->size = size;
		for (unsigned int i = 0; i < old->size; i++)
			if (old->entries[i].eventfd != eventfd)
				t->entries[j++] = old->entries[i];
		t->current_threshold = threshold_index_at(t, memcg_usage_pages(memcg, memsw));
	}
	set->spare = old;
	rcu_assign_pointer(set->primary, t);
	synchronize_rcu();
	// No thresholds are left. After the grace period nobody reads the old array, so it is freed as
	// well and the set is back to its initial, empty state.
	if (!t) {
		kfree(set->spare);
		set->spare = nullptr;
	}
unlock:
	mutex_unlock(&memcg->thresholds_lock);
}

static int memcg_usage_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	return memcg_threshold_register(memcg, eventfd, args, false);
}

static void memcg_usage_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	memcg_threshold_unregister(memcg, eventfd, false);
}

static int memcg_memsw_usage_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	return memcg_threshold_register(memcg, eventfd, args, true);
}

static void memcg_memsw_usage_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	memcg_threshold_unregister(memcg, eventfd, true);
}

/* ---- OOM notification ---- */

static int memcg_oom_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	(void)args;
	// Allocated before the spinlock is taken, as a GFP_KERNEL allocation may sleep.
	struct memcg_oom_notify_entry *entry =
		(struct memcg_oom_notify_entry *)kmalloc(sizeof(*entry), GFP_KERNEL);

	if (!entry)
		return -ENOMEM;
	entry->eventfd = eventfd;
	spin_lock(&memcg_oom_lock);
	list_add(&entry->list, &memcg->oom_notify);
	// A listener that arrives during an OOM hears of it at once.
	if (memcg->under_oom)
		eventfd_signal(eventfd, 1);
	spin_unlock(&memcg_oom_lock);
	return 0;
}

static void memcg_oom_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	struct memcg_oom_notify_entry *entry, *tmp;

	spin_lock(&memcg_oom_lock);
	// Goes on after a match, since one eventfd can have been registered more than once. The safe
	// form of the walk has read the next entry before this one is freed.
	list_for_each_entry_safe(entry, tmp, &memcg->oom_notify, list) {
		if (entry->eventfd != eventfd)
			continue;
		list_del(&entry->list);
		kfree(entry);
	}
	spin_unlock(&memcg_oom_lock);
}

/* ---- cgroup.event_control ---- */

struct memcg_event {
	// Backed by the css reference that memcg_write_event_control takes through the control file;
	// memcg_event_remove drops it.
	struct mem_cgroup *memcg;
	struct eventfd_ctx *eventfd;
	// Linked into the cgroup's event_list while registered. An empty link means that the removal
	// has been claimed, or that the event is not listed yet.
	struct list_head list;
	int (*register_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
	void (*unregister_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
	poll_table pt;
	// The eventfd's wait queue, noted by the poll callback so that the removal can leave it.
	struct wait_queue_head *wqh;
	struct wait_queue_entry wait;
	struct work_struct remove;
};

// Guards every cgroup's event_list; the wake function runs from the eventfd's wake-up.
static DEFINE_SPINLOCK(memcg_event_list_lock);

// Runs from a work queue because unregistering may take a mutex and wait for RCU, which a wake
// function must not do. The event leaves the wait queue first, so no wake-up can reach it after
// kfree; the cgroup's reference goes last, since unregister_event still uses the cgroup.
static void memcg_event_remove(struct work_struct *work)
{
	struct memcg_event *event = container_of(work, struct memcg_event, remove);
	struct mem_cgroup *memcg = event->memcg;

	remove_wait_queue(event->wqh, &event->wait);
	event->unregister_event(memcg, event->eventfd);
	// A waiter sees the registration end.
	eventfd_signal(event->eventfd, 1);
	eventfd_ctx_put(event->eventfd);
	kfree(event);
	css_put(&memcg->css);
}

static int memcg_event_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	(void)mode, (void)sync;
	struct memcg_event *event = container_of(wait, struct memcg_event, wait);
	__poll_t flags = (__poll_t)(unsigned long)key;

	// The eventfd is being closed: the registration goes, unless offlining took it first.
	if (flags & EPOLLHUP) {
		unsigned long irqflags;
		spin_lock_irqsave(&memcg_event_list_lock, irqflags);
		// Whoever takes the event off the list under the lock schedules the removal. Closing the
		// eventfd and offlining the cgroup may coincide, and this keeps the work from being
		// started by both.
		if (!list_empty(&event->list)) {
			list_del_init(&event->list);
			schedule_work(&event->remove);
		}
		spin_unlock_irqrestore(&memcg_event_list_lock, irqflags);
	}
	return 0;
}

static void memcg_event_ptable_queue_proc(struct file *file, struct wait_queue_head *wqh, poll_table *pt)
{
	(void)file;
	struct memcg_event *event = container_of(pt, struct memcg_event, pt);
	event->wqh = wqh;
	add_wait_queue(wqh, &event->wait);
}

// Only unlinks and schedules; the unregistering happens later in memcg_event_remove, for which
// each event still holds its cgroup reference.
void memcg_v1_offline_events(struct mem_cgroup *memcg)
{
	struct memcg_event *event, *tmp;

	spin_lock_irq(&memcg_event_list_lock);
	list_for_each_entry_safe(event, tmp, &memcg->event_list, list) {
		list_del_init(&event->list);
		schedule_work(&event->remove);
	}
	spin_unlock_irq(&memcg_event_list_lock);
}

// The descriptor comes from user space and a file elsewhere may carry the same name, so the file
// system type is checked as well as the file being a regular one.
static bool memcg_is_cgroup1_file(struct file *file)
{
	return file->f_path.dentry->d_sb->s_type == &cgroup_fs_type && S_ISREG(file_inode(file)->i_mode);
}

// "<event fd> <control fd> [args]": the eventfd fires on the control file's event.
static ssize_t memcg_write_event_control(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	struct cgroup_subsys_state *css = of_css(of);
	struct mem_cgroup *memcg = mem_cgroup_from_css(css);
	struct cgroup_subsys_state *cfile_css;
	struct memcg_event *event;
	struct fd efile, cfile;
	const char *name;
	unsigned int efd, cfd;
	char *endp;
	int ret;

	buf = strim(buf);
	efd = (unsigned int)simple_strtoul(buf, &endp, 10);
	if (endp == buf || *endp != ' ')
		return -EINVAL;
	// Exactly one space separates the fields. "5 7 4096" gives event fd 5 and control fd 7 and
	// leaves buf at "4096"; "5 7" leaves it at the terminating zero, an empty argument.
	buf = endp + 1;
	cfd = (unsigned int)simple_strtoul(buf, &endp, 10);
	if (endp == buf)
		return -EINVAL;
	if (*endp == ' ')
		buf = endp + 1;
	else if (*endp == '\0')
		buf = endp;
	else
		return -EINVAL;

	event = (struct memcg_event *)kzalloc(sizeof(*event), GFP_KERNEL);
	if (!event)
		return -ENOMEM;
	event->memcg = memcg;
	INIT_LIST_HEAD(&event->list);
	init_poll_funcptr(&event->pt, memcg_event_ptable_queue_proc);
	init_waitqueue_func_entry(&event->wait, memcg_event_wake);
	INIT_WORK(&event->remove, memcg_event_remove);

	efile = fdget(efd);
	if (fd_empty(efile)) {
		ret = -EBADF;
		goto out_kfree;
	}
	// Takes a reference on the eventfd's context, which the event keeps after the descriptor is
	// released below.
	event->eventfd = eventfd_ctx_fileget(fd_file(efile));
	if (IS_ERR(event->eventfd)) {
		ret = (int)PTR_ERR(event->eventfd);
		goto out_put_efile;
	}
	cfile = fdget(cfd);
	if (fd_empty(cfile)) {
		ret = -EBADF;
		goto out_put_eventfd;
	}
	// Reading the control file is what the registration stands for.
	ret = inode_permission(file_mnt_idmap(fd_file(cfile)), file_inode(fd_file(cfile)), PERM_READ);
	if (ret < 0)
		goto out_put_cfile;
	if (!memcg_is_cgroup1_file(fd_file(cfile))) {
		ret = -EINVAL;
		goto out_put_cfile;
	}
	name = (const char *)fd_file(cfile)->f_path.dentry->d_name.name;
	if (!strcmp(name, "memory.usage_in_bytes")) {
		event->register_event = memcg_usage_register;
		event->unregister_event = memcg_usage_unregister;
	} else if (!strcmp(name, "memory.oom_control")) {
		event->register_event = memcg_oom_register;
		event->unregister_event = memcg_oom_unregister;
	} else if (!strcmp(name, "memory.pressure_level")) {
		event->register_event = memcg_pressure_register;
		event->unregister_event = memcg_pressure_unregister;
	} else if (!strcmp(name, "memory.memsw.usage_in_bytes")) {
		event->register_event = memcg_memsw_usage_register;
		event->unregister_event = memcg_memsw_usage_unregister;
	} else {
		ret = -EINVAL;
		goto out_put_cfile;
	}
	// The control file must be this cgroup's own; the reference is the event's.
	cfile_css = css_get_from_cgroup_dir(fd_file(cfile)->f_path.dentry->d_parent, &memory_cgrp_subsys);
	if (IS_ERR(cfile_css)) {
		ret = -EINVAL;
		goto out_put_cfile;
	}
	if (cfile_css != css) {
		css_put(cfile_css);
		ret = -EINVAL;
		goto out_put_cfile;
	}
	ret = event->register_event(memcg, event->eventfd, buf);
	if (ret)
		goto out_put_css;

	// The poll calls memcg_event_ptable_queue_proc, which hooks the event onto the eventfd's wait
	// queue. efile is still held, so the last close and its EPOLLHUP cannot come before list_add;
	// memcg_event_wake would otherwise find the event unlisted and leave the registration behind.
	vfs_poll(fd_file(efile), &event->pt);
	spin_lock_irq(&memcg_event_list_lock);
	list_add(&event->list, &memcg->event_list);
	spin_unlock_irq(&memcg_event_list_lock);
	fdput(cfile);
	fdput(efile);
	return (ssize_t)nbytes;

// The labels undo the steps in reverse order. This reference was taken as cfile_css, which has
// been found equal to css by now.
out_put_css:
	css_put(css);
out_put_cfile:
	fdput(cfile);
out_put_eventfd:
	eventfd_ctx_put(event->eventfd);
out_put_efile:
	fdput(efile);
out_kfree:
	kfree(event);
	return ret;
}

/* ---- The tables ---- */

struct cgroup_file_type memory_legacy_files[] = {
	{.name = "usage_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_MEM, MEMCG_ATTR_USAGE),
	 .read_u64 = memcg_v1_read_u64},
	{.name = "max_usage_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_MEM, MEMCG_ATTR_MAX_USAGE),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_reset},
	{.name = "limit_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_MEM, MEMCG_ATTR_LIMIT),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_write_limit},
	{.name = "soft_limit_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_MEM, MEMCG_ATTR_SOFT_LIMIT),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_write_limit},
	{.name = "failcnt",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_MEM, MEMCG_ATTR_FAILCNT),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_reset},
	{.name = "stat", .seq_show = memory_stat_show},
	{.name = "force_empty", .write = memcg_v1_force_empty},
	{.name = "use_hierarchy", .read_u64 = memcg_use_hierarchy_read, .write_u64 = memcg_use_hierarchy_write},
	{.name = "cgroup.event_control",
	 .flags = CGF_NO_PREFIX | CGF_WORLD_WRITABLE,
	 .write = memcg_write_event_control},
	{.name = "swappiness", .read_u64 = memcg_swappiness_read, .write_u64 = memcg_swappiness_write},
	{.name = "move_charge_at_immigrate", .read_u64 = memcg_move_charge_read, .write_u64 = memcg_move_charge_write},
	{.name = "oom_control", .seq_show = memcg_oom_control_show, .write_u64 = memcg_oom_control_write},
	{.name = "pressure_level", .seq_show = memcg_pressure_level_show},
	{.name = "kmem.limit_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_KMEM, MEMCG_ATTR_LIMIT),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_write_limit},
	{.name = "kmem.usage_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_KMEM, MEMCG_ATTR_USAGE),
	 .read_u64 = memcg_v1_read_u64},
	{.name = "kmem.failcnt",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_KMEM, MEMCG_ATTR_FAILCNT),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_reset},
	{.name = "kmem.max_usage_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_KMEM, MEMCG_ATTR_MAX_USAGE),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_reset},
	{.name = "kmem.tcp.limit_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_TCP, MEMCG_ATTR_LIMIT),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_write_limit},
	{.name = "kmem.tcp.usage_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_TCP, MEMCG_ATTR_USAGE),
	 .read_u64 = memcg_v1_read_u64},
	{.name = "kmem.tcp.failcnt",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_TCP, MEMCG_ATTR_FAILCNT),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_reset},
	{.name = "kmem.tcp.max_usage_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_TCP, MEMCG_ATTR_MAX_USAGE),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_reset},
	{},
};

// Kept apart from memory_legacy_files, as mem_cgroup_swap_init adds this table separately at
// start-up. There is no soft limit here: that exists for memory alone.
struct cgroup_file_type memory_memsw_files[] = {
	{.name = "memsw.usage_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_MEMSW, MEMCG_ATTR_USAGE),
	 .read_u64 = memcg_v1_read_u64},
	{.name = "memsw.max_usage_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_MEMSW, MEMCG_ATTR_MAX_USAGE),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_reset},
	{.name = "memsw.limit_in_bytes",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_MEMSW, MEMCG_ATTR_LIMIT),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_write_limit},
	{.name = "memsw.failcnt",
	 .private_ = MEMFILE_PRIVATE(MEMCG_RES_MEMSW, MEMCG_ATTR_FAILCNT),
	 .read_u64 = memcg_v1_read_u64,
	 .write = memcg_v1_reset},
	{},
};
