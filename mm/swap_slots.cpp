// Per-CPU swap slot caches: a batch of slots taken from the areas in one
// scan for pages about to be written out, and a batch of released slots
// given back in one sorted call. They work only while plenty of swap is
// free, and are drained and switched off while swap-off runs.
#include <zelvo/swap.h>
#include <zelvo/bug.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/errno.h>
#include <zelvo/irqflags.h>
#include <zelvo/memcontrol.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/rmap.h>

static struct swap_slot_cache swap_slot_caches[NR_CPUS];
static bool slot_cache_active;
static bool slot_cache_enabled;
static bool slot_cache_initialized;
// Guards the caches' arrays, draining and activation.
static DEFINE_MUTEX(slot_caches_mutex);
// Held from swap-off's disabling to its re-enabling.
static DEFINE_MUTEX(slot_cache_enable_mutex);

// Activation thresholds, in free slots.
#define SLOT_CACHE_ACTIVATE (5 * SWAP_SLOTS_CACHE_SIZE)
#define SLOT_CACHE_DEACTIVATE (2 * SWAP_SLOTS_CACHE_SIZE)

struct swap_slot_cache *swap_slot_cache_of(unsigned int cpu) { return &swap_slot_caches[cpu]; }

bool swap_slot_cache_in_use(void) { return READ_ONCE(slot_cache_active) && READ_ONCE(slot_cache_enabled); }

// Gives both arrays' slots back to the areas; with free, the arrays go too.
static void swap_slot_cache_drain(unsigned int cpu, bool free)
{
	struct swap_slot_cache *cache = swap_slot_cache_of(cpu);
	swp_entry_t *slots = nullptr;
	unsigned long flags;

	if (cache->slots) {
		mutex_lock(&cache->alloc_lock);
		swap_slots_release(cache->slots + cache->cur, cache->nr);
		cache->cur = 0;
		cache->nr = 0;
		if (free && cache->slots) {
			kvfree(cache->slots);
			cache->slots = nullptr;
		}
		mutex_unlock(&cache->alloc_lock);
	}
	if (cache->slots_ret) {
		local_irq_save(flags);
		swap_slots_release(cache->slots_ret, cache->n_ret);
		cache->n_ret = 0;
		if (free) {
			slots = cache->slots_ret;
			cache->slots_ret = nullptr;
		}
		local_irq_restore(flags);
		kvfree(slots);
	}
}

static void swap_slot_caches_drain_all(bool free)
{
	unsigned int cpu;

	for_each_online_cpu(cpu)
		swap_slot_cache_drain(cpu, free);
}

static int swap_slot_cache_alloc(unsigned int cpu)
{
	auto *slots = (swp_entry_t *)kvcalloc(SWAP_SLOTS_CACHE_SIZE, sizeof(swp_entry_t), GFP_KERNEL);
	if (!slots)
		return -ENOMEM;
	auto *slots_ret = (swp_entry_t *)kvcalloc(SWAP_SLOTS_CACHE_SIZE, sizeof(swp_entry_t), GFP_KERNEL);
	if (!slots_ret) {
		kvfree(slots);
		return -ENOMEM;
	}
	mutex_lock(&slot_caches_mutex);
	struct swap_slot_cache *cache = swap_slot_cache_of(cpu);
	if (cache->slots || cache->slots_ret) {
		mutex_unlock(&slot_caches_mutex);
		kvfree(slots);
		kvfree(slots_ret);
		return 0;
	}
	if (!cache->alloc_lock_ready) {
		mutex_init(&cache->alloc_lock);
		cache->alloc_lock_ready = true;
	}
	cache->nr = 0;
	cache->cur = 0;
	cache->n_ret = 0;
	WRITE_ONCE(cache->slots, slots);
	WRITE_ONCE(cache->slots_ret, slots_ret);
	mutex_unlock(&slot_caches_mutex);
	return 0;
}

static int swap_slot_cache_free(unsigned int cpu)
{
	mutex_lock(&slot_caches_mutex);
	swap_slot_cache_drain(cpu, true);
	mutex_unlock(&slot_caches_mutex);
	return 0;
}

void enable_swap_slots_cache(void)
{
	mutex_lock(&slot_cache_enable_mutex);
	if (!slot_cache_initialized) {
		int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "swap_slots_cache", swap_slot_cache_alloc,
					    swap_slot_cache_free);
		if (WARN_ONCE(ret < 0, "Cache allocation failed (%s), operating without swap slots cache.\n",
			      "enable_swap_slots_cache"))
			goto out;
		slot_cache_initialized = true;
	}
	WRITE_ONCE(slot_cache_enabled, has_usable_swap());
out:
	mutex_unlock(&slot_cache_enable_mutex);
}

void slot_caches_disable_locked(void)
{
	mutex_lock(&slot_cache_enable_mutex);
	WRITE_ONCE(slot_cache_enabled, false);
	if (slot_cache_initialized) {
		mutex_lock(&slot_caches_mutex);
		swap_slot_caches_drain_all(false);
		mutex_unlock(&slot_caches_mutex);
	}
}

void slot_caches_reenable_unlock(void)
{
	WRITE_ONCE(slot_cache_enabled, has_usable_swap());
	mutex_unlock(&slot_cache_enable_mutex);
}

// Switches the caches on while plenty of swap is free, off (emptying
// them) when it runs short.
static void swap_slot_cache_update_activation(void)
{
	if (!READ_ONCE(slot_cache_active)) {
		if (atomic_long_read(&nr_swap_pages) > SLOT_CACHE_ACTIVATE) {
			mutex_lock(&slot_caches_mutex);
			WRITE_ONCE(slot_cache_active, true);
			mutex_unlock(&slot_caches_mutex);
		}
	} else if (atomic_long_read(&nr_swap_pages) < SLOT_CACHE_DEACTIVATE) {
		mutex_lock(&slot_caches_mutex);
		WRITE_ONCE(slot_cache_active, false);
		swap_slot_caches_drain_all(false);
		mutex_unlock(&slot_caches_mutex);
	}
}

static bool swap_slot_cache_refill(struct swap_slot_cache *cache)
{
	if (!swap_slot_cache_in_use())
		return false;
	cache->cur = 0;
	cache->nr = swap_slots_allocate(SWAP_SLOTS_CACHE_SIZE, cache->slots);
	return cache->nr > 0;
}

swp_entry_t swap_slot_alloc_for_folio(struct folio *folio)
{
	swp_entry_t entry = { 0 };

	if (folio_test_large(folio))
		return entry;
	if (READ_ONCE(slot_cache_enabled))
		swap_slot_cache_update_activation();

	// The lock, not the CPU, guards the arrays: the task may move between
	// taking the pointer and the lock.
	struct swap_slot_cache *cache = swap_slot_cache_of(smp_processor_id());
	if (READ_ONCE(slot_cache_active) && READ_ONCE(cache->slots)) {
		mutex_lock(&cache->alloc_lock);
		if (cache->slots) {
			if (cache->nr || swap_slot_cache_refill(cache)) {
				entry = cache->slots[cache->cur];
				cache->slots[cache->cur++].val = 0;
				cache->nr--;
			}
		}
		mutex_unlock(&cache->alloc_lock);
	}
	if (!entry.val)
		swap_slots_allocate(1, &entry);
	if (entry.val && memcg_try_charge_swap(folio, entry)) {
		put_swap_folio(folio, entry);
		entry.val = 0;
	}
	return entry;
}

void swap_slot_return(swp_entry_t entry)
{
	struct swap_slot_cache *cache = swap_slot_cache_of(smp_processor_id());
	unsigned long flags;

	if (swap_slot_cache_in_use() && READ_ONCE(cache->slots_ret)) {
		local_irq_save(flags);
		// Checked again: a drain may have run in between.
		if (swap_slot_cache_in_use() && cache->slots_ret) {
			if (cache->n_ret >= SWAP_SLOTS_CACHE_SIZE) {
				swap_slots_release(cache->slots_ret, cache->n_ret);
				cache->n_ret = 0;
			}
			cache->slots_ret[cache->n_ret++] = entry;
			local_irq_restore(flags);
			return;
		}
		local_irq_restore(flags);
	}
	swap_slots_release(&entry, 1);
}
