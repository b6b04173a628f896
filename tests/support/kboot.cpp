#include "support/kfs.h"
#include <zelvo/skbuff.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/device.h>
#include <zelvo/blk_mq.h>
#include <zelvo/iocontext.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <csetjmp>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kboot.h"
#include "core_boot.h"
#include "../../mm/slab.h"
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/vmalloc.h>
#include <zelvo/percpu.h>
#include <zelvo/gfp.h>
#include <zelvo/rcupdate.h>
#include <zelvo/interrupt.h>
#include <zelvo/workqueue.h>
#include <zelvo/completion.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <zelvo/clocksource.h>
#include <zelvo/timer.h>
#include <zelvo/fault_inject.h>
#include <zelvo/buffer_head.h>
#include <zelvo/panic.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/irqflags.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/irq_work.h>
#include <zelvo/maple_tree.h>
#include "../../lib/maple_tree_internal.h"
#include <zelvo/radix-tree.h>
#include <zelvo/jump_label.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/nsproxy.h>
#include <zelvo/utsname.h>
#include <net/net_namespace.h>
#include "../../kernel/sched/sched.h"
#include <arch/host_irq.h>
#include <zelvo/hrtimer.h>
#include <zelvo/bug.h>
#include "sim/fake_clockevent.h"

extern u64 host_clock_ns;
extern unsigned long host_ram_bytes_wanted;
extern void (*host_memory_released_hook)(void);

static bool booted;
static void (*boot_after_zones)();

void ktest_set_ram_size(unsigned long bytes) { host_ram_bytes_wanted = bytes; }

void ktest_set_boot_hooks(void (*after_zones)(), void (*after_release)())
{
	boot_after_zones = after_zones;
	host_memory_released_hook = after_release;
}

void ktest_boot()
{
	if (booted)
		return;
	booted = true;
	core_boot(boot_after_zones);
	// The folio wait table, as the image sets it up after the VFS caches.
	pagecache_init_boot();
	ktest_time_boot();
	// Tests run as the system does once it is up: every allocation flag
	// allowed, a task with interrupts enabled.
	core_boot_running();
}

static bool time_booted;

void ktest_time_boot()
{
	if (time_booted)
		return;
	time_booted = true;
	// The image's order: timekeeping on "jiffies", the platform's time base,
	// then the core and fs initcalls that register "jiffies" and switch.
	timer_wheel_init();
	hrtimer_queues_init();
	timekeeping_init_boot();
	time_init();
	// The decrementer's stand-in becomes the tick device.
	fake_clockevent_register(&fake_tick_device);
	init_jiffies_clocksource();
	clocksource_done_booting();
	// Tests run as a task with interrupts enabled: the tick can come.
	local_irq_enable();
}

bool ktest_booted() { return booted; }

void ktest_boot_irq()
{
	static bool irq_booted;

	ktest_boot();
	if (irq_booted)
		return;
	irq_booted = true;
	if (!maple_node_cache)
		maple_tree_init();
	if (!radix_tree_node_cachep)
		radix_tree_init();
	irq_early_init();
}

unsigned int ktest_irq_domain_remove(struct irq_domain *d)
{
	unsigned int left;

	for (unsigned int virq = 1; virq < nr_irqs; virq++) {
		struct irq_data *data = irq_get_irq_data(virq);

		if (data && data->domain == d)
			irq_dispose_mapping(virq);
	}
	left = d->map_count;
	irq_domain_remove(d);
	return left;
}

void rcu_test_end_grace_period()
{
	rcu_quiescent_state();
	softirq_run_now();
}

unsigned int ktest_run_work() { return workqueue_run_pending(); }

namespace {
struct ktest_blocker {
	struct work_struct work;
	struct completion started, release;
};

void ktest_block(struct work_struct *work)
{
	struct ktest_blocker *b = container_of(work, struct ktest_blocker, work);
	complete(&b->started);
	wait_for_completion(&b->release);
}
} // namespace

void ktest_idle_workers(unsigned int n)
{
	// n items held at once take n workers; released, all n are idle.
	std::vector<ktest_blocker> held(n);
	for (auto &b : held) {
		INIT_WORK(&b.work, ktest_block);
		init_completion(&b.started);
		init_completion(&b.release);
		queue_work(system_wq, &b.work);
		wait_for_completion(&b.started);
	}
	for (auto &b : held)
		complete(&b.release);
	for (auto &b : held)
		flush_work(&b.work);
}

unsigned long long ktest_clock_ns() { return sched_clock(); }

void ktest_clock_advance_ns(unsigned long long ns)
{
	u64 target = __atomic_load_n(&host_clock_ns, __ATOMIC_RELAXED) + ns;

	// Clock-event devices interrupt at each expiry on the way, at its time.
	while (struct fake_clockevent *fc = fake_clockevent_due(target)) {
		if (__atomic_load_n(&host_clock_ns, __ATOMIC_RELAXED) < fc->expiry_ns)
			__atomic_store_n(&host_clock_ns, fc->expiry_ns, __ATOMIC_RELAXED);
		fake_clockevent_fire(fc);
	}
	// An interrupt taken on the way may have moved the clock further.
	if (__atomic_load_n(&host_clock_ns, __ATOMIC_RELAXED) < target)
		__atomic_store_n(&host_clock_ns, target, __ATOMIC_RELAXED);
}

bool ktest_idle_wait()
{
	struct fake_clockevent *fc = fake_clockevent_due(~0ULL);

	if (!fc)
		return false;
	u64 now = __atomic_load_n(&host_clock_ns, __ATOMIC_RELAXED);
	ktest_clock_advance_ns(fc->expiry_ns > now ? fc->expiry_ns - now : 0);
	return true;
}

void ktest_tick(unsigned long ticks)
{
	ktest_time_boot();
	// Ticks are interrupts: with interrupts disabled none would be taken.
	BUG_ON(irqs_disabled());
	unsigned long target = jiffies + ticks;
	// 10 ms of clock per tick; the switch to high resolution costs one more.
	for (unsigned long n = 0; time_before(jiffies, target) && n <= ticks + 2; n++)
		ktest_clock_advance_ns(TICK_NSEC);
}

// Slabs are found through the page descriptors, since full slabs are on
// no list. A CPU slab counts all its objects in use; those on its CPU's
// freelist are free.
static void slab_walk(struct kmem_cache *only, unsigned long *objects, unsigned long *pages)
{
	*objects = *pages = 0;
	for (unsigned long pfn = 0; pfn < max_mapnr; pfn++) {
		struct page *page = pfn_to_page(pfn);
		if (!PageSlab(page))
			continue;
		struct slab *slab = (struct slab *)page;
		if (only && slab->slab_cache != only)
			continue;
		*objects += slab_inuse(slab);
		*pages += 1UL << slab_order(slab);
	}
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_cache_list, list) {
		if ((only && s != only) || !s->cpu_slab)
			continue;
		for (void *p = s->cpu_slab->freelist; p; p = get_freepointer(s, p))
			--*objects;
	}
}

unsigned long ktest_slab_live_objects()
{
	unsigned long objects, pages;
	slab_walk(nullptr, &objects, &pages);
	return objects;
}

unsigned long ktest_slab_cache_objects(struct kmem_cache *s)
{
	unsigned long objects, pages;
	slab_walk(s, &objects, &pages);
	return objects;
}

unsigned long ktest_slab_held_objects()
{
	static struct kmem_cache *ranges;
	if (!ranges) {
		struct kmem_cache *s;
		list_for_each_entry(s, &slab_cache_list, list)
			if (!strcmp(s->name, "vmap_area"))
				ranges = s;
		BUG_ON(!ranges);
	}
	return ktest_slab_live_objects() - ktest_slab_cache_objects(ranges);
}

unsigned long ktest_vmalloc_pages() { return vmalloc_page_count_read(); }

unsigned long ktest_slab_pages()
{
	unsigned long objects, pages;
	slab_walk(nullptr, &objects, &pages);
	return pages;
}

unsigned long ktest_pages_in_use() { return totalram_pages() - nr_free_pages(); }

unsigned long ktest_pages_held()
{
	unsigned long cached = 0;
	struct pcp_lists *seen[MAX_NR_ZONES] = {};
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct pcp_lists *pcp = contig_page_data.zones[i].pageset;
		bool again = false;
		for (int j = 0; j < i; j++)
			again |= seen[j] == pcp;
		// Zones share the boot lists until they get their own.
		if (pcp && !again)
			cached += (unsigned long)pcp->count;
		seen[i] = pcp;
	}
	return totalram_pages() - nr_free_pages() - cached;
}

std::vector<ktest_slab_count> ktest_slab_census()
{
	std::vector<ktest_slab_count> counts;
	std::vector<struct kmem_cache *> caches;
	std::unordered_map<struct kmem_cache *, size_t> index;
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_cache_list, list) {
		index[s] = counts.size();
		counts.push_back({s->name ? s->name : "?", 0, s->object_size, s->refcount > 1 ? s->refcount - 1 : 0});
		caches.push_back(s);
	}
	for (unsigned long pfn = 0; pfn < max_mapnr; pfn++) {
		struct page *page = pfn_to_page(pfn);
		if (!PageSlab(page))
			continue;
		auto it = index.find(((struct slab *)page)->slab_cache);
		if (it != index.end())
			counts[it->second].objects += slab_inuse((struct slab *)page);
	}
	for (size_t i = 0; i < caches.size(); i++)
		if (caches[i]->cpu_slab)
			for (void *p = caches[i]->cpu_slab->freelist; p; p = get_freepointer(caches[i], p))
				counts[i].objects--;
	return counts;
}

unsigned int ktest_warning_count() { return warn_count; }

ScopedAllocFailure ScopedAllocFailure::nth(unsigned long n)
{
	alloc_fault_inject_reset();
	alloc_fault_inject_nth(n);
	return ScopedAllocFailure();
}

ScopedAllocFailure ScopedAllocFailure::all()
{
	alloc_fault_inject_reset();
	alloc_fault_inject_all(true);
	return ScopedAllocFailure();
}

ScopedAllocFailure ScopedAllocFailure::with_flags(unsigned int gfp_bits)
{
	alloc_fault_inject_reset();
	alloc_fault_inject_flags(gfp_bits);
	return ScopedAllocFailure();
}

ScopedAllocFailure::ScopedAllocFailure(ScopedAllocFailure &&other) noexcept : active_(other.active_)
{
	other.active_ = false;
}

ScopedAllocFailure::~ScopedAllocFailure()
{
	if (active_)
		alloc_fault_inject_reset();
}

unsigned long ScopedAllocFailure::failures() const { return alloc_fault_inject_count(); }

static sigjmp_buf *panic_jump;
static std::string *panic_message;

static void ktest_panic_hook(const char *message)
{
	if (panic_message)
		*panic_message = message;
	siglongjmp(*panic_jump, 1);
}

bool ktest_catch_panic(const std::function<void()> &fn, std::string *message)
{
	sigjmp_buf env;
	sigjmp_buf *saved_jump = panic_jump;
	std::string *saved_message = panic_message;
	void (*saved_hook)(const char *) = panic_stop_hook;
	bool panicked = false;

	panic_jump = &env;
	panic_message = message;
	panic_stop_hook = ktest_panic_hook;
	unsigned long irqflags;
	local_save_flags(irqflags);
	if (sigsetjmp(env, 1) == 0) {
		fn();
	} else {
		panicked = true;
		// Let the next panic start afresh, with the log and interrupts back.
		panic_cpu = -1;
		oops_in_progress = 0;
		printk_suppressed = false;
		console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
		local_irq_restore(irqflags);
	}
	panic_stop_hook = saved_hook;
	panic_jump = saved_jump;
	panic_message = saved_message;
	return panicked;
}

void ktest_namespace_boot()
{
	static bool done;
	ktest_boot();
	if (done)
		return;
	done = true;
	nsproxy_cache_init();
	uts_ns_cache_init();
	net_ns_init();
}

void ktest_skb_boot()
{
	static bool done;
	// The buffer caches come from the slab allocator.
	ktest_boot();
	if (done)
		return;
	done = true;
	skb_init();
}

void ktest_seq_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	seq_file_init();
}

void ktest_bio_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	ktest_boot();
	bio_layer_init();
	blk_ioc_init();
	blk_mq_init();
	blk_dev_init();
	blk_timeout_init();
}

void ktest_disk_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	// Disks are devices (of class "block") in front of inodes of the
	// "bdev" file system the VFS set-up mounts.
	ktest_vfs_boot();
	ktest_bio_boot();
	device_model_init();
	// The rest of the disk core's start-up, after the block core's above.
	BUG_ON(class_register(&block_class));
	BUG_ON(__register_blkdev(BLOCK_EXT_MAJOR, "blkext", nullptr));
	block_depr = kobject_create_and_add("block", nullptr);
	BUG_ON(bdev_dio_pool_init());
}

void ktest_buffer_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	ktest_boot();
	buffer_init();
}

void ktest_proc_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	ktest_vfs_boot();
	ktest_namespace_boot();
	ktest_seq_boot();
	ktest_proc_root_boot();
}

void ktest_proc_root_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	proc_root_init_boot();
}

void ktest_netdev_boot()
{
	static bool done;
	ktest_namespace_boot();
	if (done)
		return;
	done = true;
	netdev_core_init();
}
