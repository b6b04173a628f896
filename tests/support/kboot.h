/*
 * Shared fixtures of the host tests: the memory core over the host's RAM
 * arena (set up once per test program), and the explicit points that drive
 * what a scheduler, the tick and the idle loop would drive in the image.
 * Include after the system headers, like every kernel header.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

struct irq_domain;

/*
 * Boots what the early services need, once per program: boot memory over a
 * 64 MiB arena at 0xc0000000, the page allocator, the slab allocator, the
 * vmalloc range, the scheduler (the boot task becomes the idle task) and
 * RCU. Tests of boot memory itself must not call it.
 */
void ktest_boot();
/* ktest_boot, then the namespace-set and UTS namespace caches and init_net, once per program. */
void ktest_namespace_boot();
/* ktest_namespace_boot, then the device core's start-up (every namespace's device tables), once. */
void ktest_netdev_boot();
/* The socket-buffer caches, once. */
void ktest_skb_boot();
/* The sequence-file cache, once. */
void ktest_seq_boot();
/* ktest_boot, then the bio layer's start-up (the vector slabs, fs_bio_set), once. */
void ktest_bio_boot();
/*
 * The VFS, ktest_bio_boot, the device model and the disk core: what adding
 * disks needs, once. Call it before ktest_boot, as for the VFS alone.
 */
void ktest_disk_boot();
/* ktest_boot, then the buffer layer's start-up (the "buffer_head" cache and its limit), once. */
void ktest_buffer_boot();
/* The VFS, the sequence files and the /proc tree with every namespace's /proc/net, once. */
void ktest_proc_boot();
/* The /proc tree alone, once. */
void ktest_proc_root_boot();
bool ktest_booted();
/*
 * ktest_boot, then what interrupt code needs: the maple- and radix-tree
 * node caches and the preallocated interrupt descriptors (once).
 */
void ktest_boot_irq();
/* Disposes of every mapping of a domain and removes it: the mappings it still counted then (0). */
unsigned int ktest_irq_domain_remove(struct irq_domain *d);

/* The RAM arena ktest_boot sets up (default 64 MiB); call before it. */
void ktest_set_ram_size(unsigned long bytes);
/*
 * Functions ktest_boot calls for tests of the memory start-up itself:
 * after_zones once the zones and the descriptor array exist, after_release
 * right after free boot memory went to the page allocator. Call before it.
 */
void ktest_set_boot_hooks(void (*after_zones)(), void (*after_release)());

/* Ends the current RCU grace period and runs the callbacks that became ready. */
void rcu_test_end_grace_period();
/* Runs every queued work item; returns how many ran. */
unsigned int ktest_run_work();
/*
 * Leaves at least n idle workers in the system workqueue's pool. A work
 * item that blocks makes the pool start another worker, which stays (the
 * clock that would retire it stands still): a target that counts objects
 * across such items starts with enough workers already there.
 */
void ktest_idle_workers(unsigned int n);

/*
 * Time as the image starts it, once per program (ktest_boot and ktest_tick
 * call it): the timer wheel and hrtimer queues, timekeeping on "jiffies",
 * the host's time base (counting the host clock's nanoseconds) and a
 * one-shot clock-event device over the host clock as the tick device, then
 * the switch to the time base. The first tick switches to high resolution.
 */
void ktest_time_boot();

/*
 * The clock: the host's nanosecond clock stands still until moved. Moving
 * it interrupts at every expiry of the tick device on the way, at the time
 * it falls due (held while interrupts are disabled).
 */
unsigned long long ktest_clock_ns();
void ktest_clock_advance_ns(unsigned long long ns);
/*
 * Moves the clock on in steps of 10 ms until jiffies advanced by ticks,
 * each tick doing its work (timers, softirqs, lazy irq_work). Interrupts
 * must be enabled.
 */
void ktest_tick(unsigned long ticks);
/*
 * What the idle loop does: waits for the next interrupt. The clock moves to
 * the earliest programmed clock-event expiry, which interrupts; false when
 * no device is programmed.
 */
bool ktest_idle_wait();

/*
 * Objects in use in every slab cache and in one, pages that slabs hold, and
 * pages the page allocator holds out.
 */
struct kmem_cache;
unsigned long ktest_slab_live_objects();
unsigned long ktest_slab_cache_objects(struct kmem_cache *s);
unsigned long ktest_slab_pages();
/*
 * Objects in use but the vmalloc allocator's own address-range records (free
 * ranges and the record it keeps ready for a split), whose number follows
 * how the address space is cut, not what callers hold; a held area shows in
 * ktest_vmalloc_pages() instead.
 */
unsigned long ktest_slab_held_objects();
/* Pages that vmalloc areas hold. */
unsigned long ktest_vmalloc_pages();
unsigned long ktest_pages_in_use();
/*
 * Pages the page allocator holds out, its per-CPU lists counted as free:
 * unlike ktest_pages_in_use(), one page allocated or freed moves it by one.
 */
unsigned long ktest_pages_held();
/*
 * Objects in use in each slab cache: what a census of growth compares. A
 * cache that others were merged into (their objects fitting its own) is
 * known by its first name alone: merged counts them.
 */
struct ktest_slab_count {
	std::string name;
	unsigned long objects;
	unsigned int size;
	int merged;
};
std::vector<ktest_slab_count> ktest_slab_census();
/* Warnings reported since the program started. */
unsigned int ktest_warning_count();

/* Failure injection for the allocation in scope; reset when it ends. */
class ScopedAllocFailure {
public:
	static ScopedAllocFailure nth(unsigned long n);
	static ScopedAllocFailure all();
	static ScopedAllocFailure with_flags(unsigned int gfp_bits);
	~ScopedAllocFailure();
	ScopedAllocFailure(ScopedAllocFailure &&other) noexcept;
	unsigned long failures() const;

private:
	ScopedAllocFailure() = default;
	bool active_ = true;
};

/*
 * Runs fn; a kernel panic inside it returns control here (true) with the
 * panic message, instead of stopping the program.
 */
bool ktest_catch_panic(const std::function<void()> &fn, std::string *message = nullptr);
