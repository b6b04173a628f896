// The page cache: each caching inode's index from page offsets to the
// folios holding its data, with insertion (consuming the shadow entries
// reclaim left), lookup, removal and replacement; the folio lock and the
// bit waits, which share one hashed table of wait heads instead of a queue
// per folio; the end of write-back; and the lookups over ranges that
// write-back, truncation and seeking walk.
//
// Only single-page folios enter the index, but every count is kept in
// pages so that the sums hold for larger ones.
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/buffer_head.h>
#include <zelvo/backing-dev.h>
#include <zelvo/memcontrol.h>
#include <zelvo/swap.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/xarray.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/sysctl.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/mmdebug.h>
#include <zelvo/dump_stack.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <uapi/fs.h>

// The node-allocation bits a caller's flags may pass to index-node allocation.
#define GFP_RECLAIM_MASK ((gfp_t)0xbece0)

static bool folio_flag(const struct folio *folio, int bit) { return page_flag_test(&folio->page, bit); }
static bool folio_try_get(struct folio *folio) { return page_ref_get_unless_zero(&folio->page); }
static void folio_put(struct folio *folio) { put_page(&folio->page); }

bool mapping_can_writeback(struct address_space *mapping)
{
	return inode_to_bdi(mapping->host)->capabilities & BDI_CAP_WRITEBACK;
}

/* ---- Insertion ------------------------------------------------------------ */

static int filemap_insert_folio(struct address_space *mapping, struct folio *folio, unsigned long index,
				gfp_t gfp, void **shadowp)
{
	XA_STATE(xas, &mapping->i_pages, index);
	long nr = (long)folio_nr_pages(folio);
	bool charged = false;
	int error;

	// The index holds single pages only.
	BUG_ON(folio_test_large(folio));
	mapping_set_update(&xas, mapping);
	if (!mem_cgroup_disabled()) {
		error = mem_cgroup_charge_folio(folio, nullptr, gfp);
		if (error)
			return error;
		charged = true;
	}
	page_ref_add(&folio->page, (int)nr);
	folio->page.mapping = mapping;
	folio->page.index = index;
	gfp &= GFP_RECLAIM_MASK;

	do {
		xas_lock_irq(&xas);
		void *old = xas_load(&xas);
		if (old && !xa_is_value(old) && !xa_is_zero(old)) {
			xas_set_err(&xas, -EEXIST);
		} else {
			xas_store(&xas, folio);
			if (!xas_error(&xas)) {
				if (xa_is_value(old))
					*shadowp = old;
				mapping->nrpages += (unsigned long)nr;
				__mod_lruvec_page_state(&folio->page, NR_FILE_PAGES, nr);
			}
		}
		xas_unlock_irq(&xas);
	} while (xas_nomem(&xas, gfp));

	error = xas_error(&xas);
	if (!error)
		return 0;
	if (charged)
		mem_cgroup_uncharge_folio(folio);
	// The offset stays: only the mapping tells that the folio is cached.
	folio->page.mapping = nullptr;
	__atomic_fetch_sub(&folio->page._refcount.counter, (int)nr, __ATOMIC_RELEASE);
	return error;
}

int filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index, gfp_t gfp)
{
	void *shadow = nullptr;

	// Nobody else sees the folio yet: a plain store takes the lock.
	folio->page.flags |= 1UL << PG_locked;
	int ret = filemap_insert_folio(mapping, folio, index, gfp, &shadow);
	if (ret) {
		folio->page.flags &= ~(1UL << PG_locked);
		return ret;
	}
	WARN_ON_ONCE(folio_flag(folio, PG_active));
	// A write is no sign of a working set coming back.
	if (shadow && !(gfp & __GFP_WRITE))
		workingset_handle_refault(folio, shadow);
	folio_add_lru(folio);
	return 0;
}

/* ---- Lookup --------------------------------------------------------------- */

void *filemap_lookup_entry(struct address_space *mapping, unsigned long index)
{
	XA_STATE(xas, &mapping->i_pages, index);
	struct folio *folio;

	rcu_read_lock();
repeat:
	xas_reset(&xas);
	folio = (struct folio *)xas_load(&xas);
	if (xa_is_retry(folio))
		goto repeat;
	if (xa_is_zero(folio))
		folio = nullptr;
	if (!folio || xa_is_value(folio))
		goto out;
	// A count of 0 is a folio being freed; a slot that changed meanwhile is looked at again.
	if (!folio_try_get(folio))
		goto repeat;
	if (folio != xas_reload(&xas)) {
		folio_put(folio);
		goto repeat;
	}
out:
	rcu_read_unlock();
	return folio;
}

struct folio *__filemap_get_folio(struct address_space *mapping, unsigned long index, unsigned int fgp_flags,
				  gfp_t gfp)
{
	struct folio *folio;

repeat:
	folio = (struct folio *)filemap_lookup_entry(mapping, index);
	if (xa_is_value(folio))
		folio = nullptr;
	if (!folio)
		goto no_page;

	if (fgp_flags & FGP_LOCK) {
		if (fgp_flags & FGP_NOWAIT) {
			if (!folio_trylock(folio)) {
				folio_put(folio);
				return (struct folio *)ERR_PTR(-EAGAIN);
			}
		} else {
			folio_lock(folio);
		}
		// Truncated while we waited for the lock.
		if (folio->page.mapping != mapping) {
			folio_unlock(folio);
			folio_put(folio);
			goto repeat;
		}
	}
	if (fgp_flags & FGP_ACCESSED)
		folio_mark_accessed(folio);
	if (fgp_flags & FGP_STABLE)
		folio_wait_stable(folio);
	return folio;

no_page:
	if (!(fgp_flags & FGP_CREAT))
		return (struct folio *)ERR_PTR(-ENOENT);
	if ((fgp_flags & FGP_WRITE) && mapping_can_writeback(mapping))
		gfp |= __GFP_WRITE;
	if (fgp_flags & FGP_NOFS)
		gfp &= ~__GFP_FS;
	if (fgp_flags & FGP_NOWAIT) {
		gfp &= ~GFP_KERNEL;
		gfp |= __GFP_KSWAPD_RECLAIM | __GFP_NOWARN;
	}
	// A new folio is locked while it goes in; only the fault path wants it back unlocked.
	if (WARN_ON_ONCE(!(fgp_flags & (FGP_LOCK | FGP_FOR_MMAP))))
		fgp_flags |= FGP_LOCK;

	folio = __folio_alloc(gfp, 0, NUMA_NO_NODE, nullptr);
	if (!folio)
		return (struct folio *)ERR_PTR(fgp_flags & FGP_NOWAIT ? -EAGAIN : -ENOMEM);
	if (fgp_flags & FGP_ACCESSED)
		folio->page.flags |= 1UL << PG_referenced;
	int err = filemap_add_folio(mapping, folio, index, gfp);
	if (err) {
		folio_put(folio);
		if (err == -EEXIST)
			goto repeat;
		if (err == -ENOMEM && (fgp_flags & FGP_NOWAIT))
			err = -EAGAIN;
		return (struct folio *)ERR_PTR(err);
	}
	if (fgp_flags & FGP_FOR_MMAP)
		folio_unlock(folio);
	return folio;
}

/* ---- Removal -------------------------------------------------------------- */

static void filemap_unaccount_folio(struct address_space *mapping, struct folio *folio)
{
	long nr = (long)folio_nr_pages(folio);

	if (unlikely(folio_mapped(folio))) {
		pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->command_name, folio_pfn(folio));
		dump_page(&folio->page, "still mapped when deleted");
		dump_stack();
		add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
		// The areas of an evicted inode are gone: its mappings are stale
		// and their references would leak the folio.
		if (mapping_exiting(mapping) && !folio_test_large(folio)) {
			int mapcount = atomic_read(&folio->page.mapcount) + 1;
			if (page_ref_count(&folio->page) >= mapcount + 2) {
				atomic_set(&folio->page.mapcount, -1);
				__atomic_fetch_sub(&folio->page._refcount.counter, mapcount, __ATOMIC_RELEASE);
			}
		}
	}
	__mod_lruvec_page_state(&folio->page, NR_FILE_PAGES, -nr);
	if (folio_flag(folio, PG_swapbacked))
		__mod_lruvec_page_state(&folio->page, NR_SHMEM, -nr);
	// Truncation cleans folios before they go; a dirty one here would leave
	// the dirty counts too high for good.
	if (WARN_ON_ONCE(folio_flag(folio, PG_dirty) && mapping_can_writeback(mapping)))
		folio_account_cleaned_pages(folio, mapping);
}

static void page_cache_delete(struct address_space *mapping, struct folio *folio, void *shadow)
{
	XA_STATE(xas, &mapping->i_pages, folio->page.index);

	mapping_set_update(&xas, mapping);
	xas_set_order(&xas, folio->page.index, folio_order(folio));
	WARN_ON_ONCE(!folio_flag(folio, PG_locked));
	xas_store(&xas, shadow);
	xas_init_marks(&xas);
	// The offset stays: truncation relies on it.
	folio->page.mapping = nullptr;
	mapping->nrpages -= folio_nr_pages(folio);
}

void __filemap_delete_folio(struct folio *folio, void *shadow)
{
	struct address_space *mapping = folio->page.mapping;

	filemap_unaccount_folio(mapping, folio);
	page_cache_delete(mapping, folio, shadow);
}

void filemap_free_deleted_folio(struct address_space *mapping, struct folio *folio)
{
	void (*free_folio)(struct folio *) = mapping->a_ops ? mapping->a_ops->free_folio : nullptr;

	if (free_folio)
		free_folio(folio);
	folio_put_refs(folio, (int)folio_nr_pages(folio));
}

// An index with nothing, or with a lone shadow at its root that the
// shadow-node shrinker cannot reach, no longer keeps its inode busy.
static void mapping_offer_inode(struct address_space *mapping)
{
	if (mapping->host && mapping_shrinkable(mapping))
		inode_add_lru(mapping->host);
}

void filemap_delete_folio(struct folio *folio)
{
	struct address_space *mapping = folio->page.mapping;

	BUG_ON(!folio_flag(folio, PG_locked));
	xa_lock_irq(&mapping->i_pages);
	__filemap_delete_folio(folio, nullptr);
	xa_unlock_irq(&mapping->i_pages);
	mapping_offer_inode(mapping);
	filemap_free_deleted_folio(mapping, folio);
}

// The batch follows the offsets: one walk from the first folio takes them all.
static void page_cache_delete_batch(struct address_space *mapping, struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, fbatch->entries[0]->page.index);
	unsigned long total = 0;
	unsigned int i = 0;
	void *entry;

	mapping_set_update(&xas, mapping);
	xas_for_each(&xas, entry, ~0UL) {
		if (i >= folio_batch_count(fbatch))
			break;
		if (xa_is_value(entry) || entry != fbatch->entries[i])
			continue;
		struct folio *folio = (struct folio *)entry;
		WARN_ON_ONCE(!folio_flag(folio, PG_locked));
		folio->page.mapping = nullptr;
		i++;
		xas_store(&xas, nullptr);
		total += folio_nr_pages(folio);
	}
	mapping->nrpages -= total;
}

void filemap_delete_folio_batch(struct address_space *mapping, struct folio_batch *fbatch)
{
	unsigned int n = folio_batch_count(fbatch);

	if (!n)
		return;
	xa_lock_irq(&mapping->i_pages);
	for (unsigned int i = 0; i < n; i++)
		filemap_unaccount_folio(mapping, fbatch->entries[i]);
	page_cache_delete_batch(mapping, fbatch);
	xa_unlock_irq(&mapping->i_pages);
	mapping_offer_inode(mapping);
	for (unsigned int i = 0; i < n; i++)
		filemap_free_deleted_folio(mapping, fbatch->entries[i]);
}

void replace_page_cache_folio(struct folio *old, struct folio *new_folio)
{
	struct address_space *mapping = old->page.mapping;
	void (*free_folio)(struct folio *) = mapping->a_ops ? mapping->a_ops->free_folio : nullptr;
	unsigned long offset = old->page.index;
	XA_STATE(xas, &mapping->i_pages, offset);

	WARN_ON_ONCE(!folio_flag(old, PG_locked) || !folio_flag(new_folio, PG_locked));
	WARN_ON_ONCE(new_folio->page.mapping);
	get_page(&new_folio->page);
	new_folio->page.mapping = mapping;
	new_folio->page.index = offset;
	mem_cgroup_charge_replacement(old, new_folio);

	xas_lock_irq(&xas);
	// The slot's marks stay with it.
	xas_store(&xas, new_folio);
	old->page.mapping = nullptr;
	__mod_lruvec_page_state(&old->page, NR_FILE_PAGES, -(long)folio_nr_pages(old));
	__mod_lruvec_page_state(&new_folio->page, NR_FILE_PAGES, (long)folio_nr_pages(new_folio));
	if (folio_flag(old, PG_swapbacked))
		__mod_lruvec_page_state(&old->page, NR_SHMEM, -(long)folio_nr_pages(old));
	if (folio_flag(new_folio, PG_swapbacked))
		__mod_lruvec_page_state(&new_folio->page, NR_SHMEM, (long)folio_nr_pages(new_folio));
	xas_unlock_irq(&xas);
	if (free_folio)
		free_folio(old);
	folio_put(old);
}

bool filemap_release_folio(struct folio *folio, gfp_t gfp)
{
	struct address_space *mapping = folio_mapping(folio);

	if (!folio_flag(folio, PG_private) && !folio_flag(folio, PG_private_2) &&
	    !(mapping && mapping_release_always(mapping)))
		return true;
	if (folio_flag(folio, PG_writeback))
		return false;
	if (mapping && mapping->a_ops && mapping->a_ops->release_folio)
		return mapping->a_ops->release_folio(folio, gfp);
	return try_to_free_buffers(folio);
}

void filemap_invalidate_lock_two(struct address_space *mapping1, struct address_space *mapping2)
{
	if (mapping1 > mapping2) {
		struct address_space *t = mapping1;
		mapping1 = mapping2;
		mapping2 = t;
	}
	if (mapping1)
		down_write(&mapping1->invalidate_lock);
	if (mapping2 && mapping1 != mapping2)
		down_write(&mapping2->invalidate_lock);
}

void filemap_invalidate_unlock_two(struct address_space *mapping1, struct address_space *mapping2)
{
	if (mapping1)
		up_write(&mapping1->invalidate_lock);
	if (mapping2 && mapping1 != mapping2)
		up_write(&mapping2->invalidate_lock);
}

/* ---- The folio wait table ------------------------------------------------- */

#define PAGE_WAIT_TABLE_BITS 8
#define PAGE_WAIT_TABLE_SIZE (1 << PAGE_WAIT_TABLE_BITS)

static struct wait_queue_head folio_wait_table[PAGE_WAIT_TABLE_SIZE] __attribute__((aligned(64)));

int sysctl_page_lock_unfairness = 5;

struct wait_queue_head *folio_waitqueue(const struct folio *folio)
{
	u32 hash = (u32)(unsigned long)folio * 0x61C88647U;
	return &folio_wait_table[hash >> (32 - PAGE_WAIT_TABLE_BITS)];
}

int folio_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *arg)
{
	auto *key = (struct folio_wait_key *)arg;
	struct folio_wait_entry *entry = container_of(wait, struct folio_wait_entry, wait);
	unsigned int flags = wait->flags;

	(void)sync;
	if (entry->folio != key->folio)
		return 0;
	key->page_match = 1;
	if (entry->bit_nr != key->bit_nr)
		return 0;
	if (flags & WQ_EXCLUSIVE) {
		// Taken again already: whoever holds it will wake the next one.
		if (folio_flag(key->folio, key->bit_nr))
			return -1;
		// Hand-off: the bit is taken here, for the waiter.
		if (flags & WQ_CUSTOM) {
			if (page_flag_test_set(&key->folio->page, key->bit_nr))
				return -1;
			flags |= WQ_DONE;
		}
	}
	// Once woken is visible the waiter may return and its entry be gone.
	struct task_struct *task = (struct task_struct *)wait->private_;
	__atomic_store_n(&wait->flags, flags | WQ_WOKEN, __ATOMIC_RELEASE);
	task_try_to_wake_up(task, mode, 0);
	list_del_init(&wait->link);
	return (flags & WQ_EXCLUSIVE) ? 1 : 0;
}

static void folio_wake_bit(struct folio *folio, int bit_nr)
{
	struct wait_queue_head *q = folio_waitqueue(folio);
	struct folio_wait_key key = { folio, bit_nr, 0 };
	struct wait_queue_entry bookmark;
	unsigned long flags;

	bookmark.flags = 0;
	bookmark.private_ = nullptr;
	bookmark.wake_fn = nullptr;
	INIT_LIST_HEAD(&bookmark.link);

	spin_lock_irqsave(&q->lock, flags);
	__wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
	// Long queues are walked in chunks, with interrupts let in between.
	while (bookmark.flags & WQ_BOOKMARK) {
		spin_unlock_irqrestore(&q->lock, flags);
		spin_lock_irqsave(&q->lock, flags);
		__wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
	}
	// A waiter of another folio on this head leaves the flag set: its
	// folio's next wake-up clears it.
	if (!waitqueue_active(q) || !key.page_match)
		page_flag_clear(&folio->page, PG_waiters);
	spin_unlock_irqrestore(&q->lock, flags);
}

enum folio_wait_kind {
	FOLIO_WAIT_EXCLUSIVE,
	FOLIO_WAIT_SHARED,
	FOLIO_WAIT_DROP,
};

static void folio_wait_entry_init(struct folio_wait_entry *entry, struct folio *folio, int bit_nr)
{
	entry->folio = folio;
	entry->bit_nr = bit_nr;
	entry->wait.flags = 0;
	entry->wait.private_ = current;
	entry->wait.wake_fn = folio_wake_function;
	INIT_LIST_HEAD(&entry->wait.link);
}

// The last try before queueing, with the head locked and waiters set: the
// waker either sees waiters or we see the bit clear.
static bool folio_trylock_flag(struct folio *folio, int bit_nr, struct wait_queue_entry *wait)
{
	if (wait->flags & WQ_EXCLUSIVE) {
		if (page_flag_test_set(&folio->page, bit_nr))
			return false;
	} else if (folio_flag(folio, bit_nr)) {
		return false;
	}
	wait->flags |= WQ_WOKEN | WQ_DONE;
	return true;
}

static void folio_wait_enqueue(struct wait_queue_head *q, struct folio *folio, struct folio_wait_entry *entry)
{
	spin_lock_irq(&q->lock);
	page_flag_set(&folio->page, PG_waiters);
	if (!folio_trylock_flag(folio, entry->bit_nr, &entry->wait))
		list_add_tail(&entry->wait.link, &q->entries);
	spin_unlock_irq(&q->lock);
}

static int folio_wait_bit_common(struct folio *folio, int bit_nr, unsigned int state, enum folio_wait_kind kind)
{
	struct wait_queue_head *q = folio_waitqueue(folio);
	int unfairness = READ_ONCE(sysctl_page_lock_unfairness);
	struct folio_wait_entry entry;
	struct wait_queue_entry *wait = &entry.wait;
	unsigned int flags;

	folio_wait_entry_init(&entry, folio, bit_nr);
repeat:
	wait->flags = 0;
	if (kind == FOLIO_WAIT_EXCLUSIVE) {
		wait->flags = WQ_EXCLUSIVE;
		// After losing the lock that often, ask to be handed it.
		if (--unfairness < 0)
			wait->flags |= WQ_CUSTOM;
	}
	folio_wait_enqueue(q, folio, &entry);
	// The folio may be freed from here on; only its address is compared.
	if (kind == FOLIO_WAIT_DROP)
		folio_put(folio);

	for (;;) {
		set_current_state(state);
		flags = __atomic_load_n(&wait->flags, __ATOMIC_ACQUIRE);
		if (flags & WQ_WOKEN) {
			if (kind != FOLIO_WAIT_EXCLUSIVE || (flags & WQ_DONE))
				break;
			// Woken without hand-off: someone may have taken it first.
			__set_current_state(TASK_RUNNING);
			if (page_flag_test_set(&folio->page, bit_nr))
				goto repeat;
			wait->flags |= WQ_DONE;
			break;
		}
		if (signal_ends_sleep(state, current))
			break;
		io_schedule();
	}
	finish_wait(q, wait);

	// A wake-up that raced with the signal still counts.
	flags = wait->flags;
	if (kind == FOLIO_WAIT_EXCLUSIVE)
		return (flags & WQ_DONE) ? 0 : -EINTR;
	return (flags & WQ_WOKEN) ? 0 : -EINTR;
}

void __folio_lock(struct folio *folio)
{
	folio_wait_bit_common(folio, PG_locked, TASK_UNINTERRUPTIBLE, FOLIO_WAIT_EXCLUSIVE);
}

int __folio_lock_killable(struct folio *folio)
{
	return folio_wait_bit_common(folio, PG_locked, TASK_KILLABLE, FOLIO_WAIT_EXCLUSIVE);
}

void folio_wait_bit(struct folio *folio, int bit_nr)
{
	folio_wait_bit_common(folio, bit_nr, TASK_UNINTERRUPTIBLE, FOLIO_WAIT_SHARED);
}

int folio_wait_bit_killable(struct folio *folio, int bit_nr)
{
	return folio_wait_bit_common(folio, bit_nr, TASK_KILLABLE, FOLIO_WAIT_SHARED);
}

int folio_put_wait_locked(struct folio *folio, unsigned int state)
{
	return folio_wait_bit_common(folio, PG_locked, state, FOLIO_WAIT_DROP);
}

void folio_unlock(struct folio *folio)
{
	unsigned long old = __atomic_fetch_and(&folio->page.flags, ~(1UL << PG_locked), __ATOMIC_RELEASE);

	if (old & (1UL << PG_waiters))
		folio_wake_bit(folio, PG_locked);
}

void folio_add_wait_queue(struct folio *folio, struct wait_queue_entry *wait)
{
	struct wait_queue_head *q = folio_waitqueue(folio);
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	list_add_tail(&wait->link, &q->entries);
	page_flag_set(&folio->page, PG_waiters);
	spin_unlock_irqrestore(&q->lock, flags);
}

int folio_lock_or_queue(struct folio *folio, struct folio_wait_entry *wait)
{
	struct wait_queue_head *q = folio_waitqueue(folio);

	wait->folio = folio;
	wait->bit_nr = PG_locked;
	spin_lock_irq(&q->lock);
	list_add_tail(&wait->wait.link, &q->entries);
	page_flag_set(&folio->page, PG_waiters);
	int ret = folio_trylock(folio) ? 0 : -EIOCBQUEUED;
	if (!ret)
		list_del_init(&wait->wait.link);
	spin_unlock_irq(&q->lock);
	return ret;
}

void folio_wait_private_2(struct folio *folio)
{
	while (folio_flag(folio, PG_private_2))
		folio_wait_bit(folio, PG_private_2);
}

int folio_wait_private_2_killable(struct folio *folio)
{
	while (folio_flag(folio, PG_private_2))
		if (folio_wait_bit_killable(folio, PG_private_2) < 0)
			return -EINTR;
	return 0;
}

void folio_end_private_2(struct folio *folio)
{
	page_flag_clear(&folio->page, PG_private_2);
	folio_wake_bit(folio, PG_private_2);
	// The private I/O held this reference.
	folio_put(folio);
}

void folio_wait_writeback(struct folio *folio)
{
	while (folio_flag(folio, PG_writeback))
		folio_wait_bit(folio, PG_writeback);
}

// From I/O completion, possibly in an interrupt.
void folio_end_writeback(struct folio *folio)
{
	// Reclaim wanted the folio: it goes to its list's tail to be taken early.
	if (page_flag_test_clear(&folio->page, PG_reclaim))
		lru_rotate_folio(folio);
	// Write-back holds no reference: the wake-up must not meet a freed folio.
	get_page(&folio->page);
	if (!folio_end_writeback_accounting(folio))
		BUG();
	if (folio_flag(folio, PG_waiters))
		folio_wake_bit(folio, PG_writeback);
	struct pglist_data *pgdat = page_pgdat(&folio->page);
	int throttled = atomic_read(&pgdat->nr_writeback_throttled);
	if (throttled)
		account_reclaim_writeback(pgdat, folio, throttled);
	folio_put(folio);
}

bool folio_clear_dirty_for_io(struct folio *folio)
{
	return page_flag_test_clear(&folio->page, PG_dirty);
}

unsigned int folio_lock_or_fault_retry(struct folio *folio, struct vm_fault *vmf)
{
	unsigned int flags = vmf->flags;
	struct mm_struct *mm = vmf->area->mm;

	// First try of a retriable fault: sleep without the address-space lock.
	if ((flags & FF_ALLOW_RETRY) && !(flags & FF_TRIED)) {
		if (flags & FF_RETRY_NOWAIT)
			return FR_RETRY;
		up_read(&mm->mmap_lock);
		if (flags & FF_KILLABLE)
			folio_wait_bit_killable(folio, PG_locked);
		else
			folio_wait_bit(folio, PG_locked);
		return FR_RETRY;
	}
	if (flags & FF_KILLABLE) {
		if (__folio_lock_killable(folio)) {
			up_read(&mm->mmap_lock);
			return FR_RETRY;
		}
	} else {
		__folio_lock(folio);
	}
	return 0;
}

void migration_entry_wait_unlock(swp_entry_t entry, spinlock_t *ptl)
{
	struct folio *folio = page_folio(pfn_to_page(swp_offset_pfn(entry)));
	struct wait_queue_head *q = folio_waitqueue(folio);
	struct folio_wait_entry wait;

	folio_wait_entry_init(&wait, folio, PG_locked);
	folio_wait_enqueue(q, folio, &wait);
	// The migration holds a reference until its entries go, which needs
	// this lock: the folio stays valid until here, and is not touched after.
	spin_unlock(ptl);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&wait.wait.flags, __ATOMIC_ACQUIRE) & WQ_WOKEN)
			break;
		io_schedule();
	}
	finish_wait(q, &wait.wait);
}

static struct ctl_table filemap_sysctl_table[] = {
	{ .procname = "page_lock_unfairness", .data = &sysctl_page_lock_unfairness, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO },
};

void __init pagecache_init_boot(void)
{
	for (auto &head : folio_wait_table)
		__init_waitqueue_head(&head, "&folio_wait_table[i]", nullptr);
	WARN_ON(!register_sysctl_sz("vm", filemap_sysctl_table, ARRAY_SIZE(filemap_sysctl_table)));
	// The dirty thresholds' start-up joins here once write-back keeps them.
}

/* ---- Range lookups -------------------------------------------------------- */

// The next present (or marked) entry up to max: a folio with a reference,
// or a value entry.
static void *filemap_next_entry(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	struct folio *folio;

retry:
	if (mark == XA_PRESENT)
		folio = (struct folio *)xas_find(xas, max);
	else
		folio = (struct folio *)xas_find_marked(xas, max, mark);
	if (xas_retry(xas, folio))
		goto retry;
	if (!folio || xa_is_value(folio))
		return folio;
	if (!folio_try_get(folio))
		goto reset;
	if (unlikely(folio != xas_reload(xas))) {
		folio_put(folio);
		goto reset;
	}
	return folio;
reset:
	xas_reset(xas);
	goto retry;
}

// The next call continues after the last entry gathered.
static void filemap_advance_start(struct folio_batch *fbatch, unsigned long *indices, unsigned long *start)
{
	unsigned int n = folio_batch_count(fbatch);

	if (!n)
		return;
	struct folio *last = fbatch->entries[n - 1];
	*start = indices[n - 1] + (xa_is_value(last) ? 1 : folio_nr_pages(last));
}

unsigned int filemap_get_entries(struct address_space *mapping, unsigned long *start, unsigned long end,
				 struct folio_batch *fbatch, unsigned long *indices)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	void *entry;

	rcu_read_lock();
	while ((entry = filemap_next_entry(&xas, end, XA_PRESENT))) {
		indices[folio_batch_count(fbatch)] = xas.xa_index;
		if (!folio_batch_add(fbatch, (struct folio *)entry))
			break;
	}
	rcu_read_unlock();
	filemap_advance_start(fbatch, indices, start);
	return folio_batch_count(fbatch);
}

unsigned int filemap_get_locked_entries(struct address_space *mapping, unsigned long *start, unsigned long end,
					struct folio_batch *fbatch, unsigned long *indices)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	void *entry;

	rcu_read_lock();
	while ((entry = filemap_next_entry(&xas, end, XA_PRESENT))) {
		if (!xa_is_value(entry)) {
			struct folio *folio = (struct folio *)entry;
			unsigned long first = folio->page.index;
			if (first < *start || first + folio_nr_pages(folio) - 1 > end)
				goto put;
			if (!folio_trylock(folio))
				goto put;
			if (folio->page.mapping != mapping || folio_flag(folio, PG_writeback)) {
				folio_unlock(folio);
				goto put;
			}
		}
		indices[folio_batch_count(fbatch)] = xas.xa_index;
		if (!folio_batch_add(fbatch, (struct folio *)entry))
			break;
		continue;
put:
		folio_put((struct folio *)entry);
	}
	rcu_read_unlock();
	filemap_advance_start(fbatch, indices, start);
	return folio_batch_count(fbatch);
}

unsigned int filemap_get_folios_tag(struct address_space *mapping, unsigned long *start, unsigned long end,
				    xa_mark_t tag, struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	void *entry;

	rcu_read_lock();
	while ((entry = filemap_next_entry(&xas, end, tag))) {
		if (xa_is_value(entry))
			continue;
		struct folio *folio = (struct folio *)entry;
		if (!folio_batch_add(fbatch, folio)) {
			*start = folio->page.index + folio_nr_pages(folio);
			goto out;
		}
	}
	// Nothing more up to end; at the top of the range there is nowhere to go on to.
	*start = end == ~0UL ? ~0UL : end + 1;
out:
	rcu_read_unlock();
	return folio_batch_count(fbatch);
}

unsigned int filemap_get_folios(struct address_space *mapping, unsigned long *start, unsigned long end,
				struct folio_batch *fbatch)
{
	return filemap_get_folios_tag(mapping, start, end, XA_PRESENT, fbatch);
}

unsigned int filemap_get_folios_contig(struct address_space *mapping, unsigned long *start, unsigned long end,
				       struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	struct folio *folio;
	unsigned int n;

	rcu_read_lock();
	for (folio = (struct folio *)xas_load(&xas); folio && xas.xa_index <= end;
	     folio = (struct folio *)xas_next(&xas)) {
		if (xa_is_retry(folio)) {
			xas_reset(&xas);
			continue;
		}
		// A reserved or shadowed slot ends the run as a hole does.
		if (xa_is_zero(folio) || xa_is_value(folio))
			break;
		if (!folio_try_get(folio)) {
			xas_reset(&xas);
			continue;
		}
		if (unlikely(folio != xas_reload(&xas))) {
			folio_put(folio);
			xas_reset(&xas);
			continue;
		}
		if (!folio_batch_add(fbatch, folio)) {
			*start = folio->page.index + folio_nr_pages(folio);
			goto out;
		}
	}
	n = folio_batch_count(fbatch);
	if (n) {
		folio = fbatch->entries[n - 1];
		*start = folio->page.index + folio_nr_pages(folio);
	}
out:
	rcu_read_unlock();
	return folio_batch_count(fbatch);
}

// The first hole or value entry within max_scan slots from index, walking
// up or down; the last slot examined when all are present, and the
// wrapped-to offset when the walk wraps.
static unsigned long page_cache_miss(struct address_space *mapping, unsigned long index, unsigned long max_scan,
				     bool up)
{
	XA_STATE(xas, &mapping->i_pages, index);
	unsigned long wrapped = up ? 0 : ~0UL;
	bool first = true;

	rcu_read_lock();
	while (max_scan--) {
		void *entry = up ? xas_next(&xas) : xas_prev(&xas);
		if (!entry || xa_is_value(entry))
			break;
		if (!first && xas.xa_index == wrapped)
			break;
		first = false;
	}
	rcu_read_unlock();
	return xas.xa_index;
}

unsigned long page_cache_next_miss(struct address_space *mapping, unsigned long index, unsigned long max_scan)
{
	return page_cache_miss(mapping, index, max_scan, true);
}

unsigned long page_cache_prev_miss(struct address_space *mapping, unsigned long index, unsigned long max_scan)
{
	return page_cache_miss(mapping, index, max_scan, false);
}

// Whether a folio (value entries do not count) of the byte range passes
// the test; a snapshot, no reference is taken.
static bool filemap_range_any(struct address_space *mapping, loff_t start_byte, loff_t end_byte,
			      bool (*test)(struct folio *folio))
{
	if (end_byte < start_byte)
		return false;
	XA_STATE(xas, &mapping->i_pages, (unsigned long)(start_byte >> PAGE_SHIFT));
	unsigned long max = (unsigned long)(end_byte >> PAGE_SHIFT);
	void *entry;

	rcu_read_lock();
	xas_for_each(&xas, entry, max) {
		if (xas_retry(&xas, entry) || xa_is_value(entry))
			continue;
		if (!test || test((struct folio *)entry))
			break;
	}
	rcu_read_unlock();
	return entry != nullptr;
}

bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	return filemap_range_any(mapping, start_byte, end_byte, nullptr);
}

static bool folio_has_writeback_work(struct folio *folio)
{
	return folio_flag(folio, PG_dirty) || folio_flag(folio, PG_locked) || folio_flag(folio, PG_writeback);
}

bool filemap_range_has_writeback(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	return filemap_range_any(mapping, start_byte, end_byte, folio_has_writeback_work);
}

// Where in [start, end) of one entry the data (or the hole) begins; end
// when the entry holds none.
static loff_t folio_seek_hole_data(struct xa_state *xas, struct address_space *mapping, void *entry, loff_t start,
				   loff_t end, bool seek_data)
{
	const struct address_space_operations *ops = mapping->a_ops;

	if (xa_is_value(entry) || folio_flag((struct folio *)entry, PG_uptodate))
		return seek_data ? start : end;
	if (!ops || !ops->is_partially_uptodate)
		return seek_data ? end : start;

	auto *folio = (struct folio *)entry;
	size_t bsz = 1U << mapping->host->i_block_bits;
	xas_pause(xas);
	rcu_read_unlock();
	folio_lock(folio);
	if (unlikely(folio->page.mapping != mapping)) {
		// Gone meanwhile: a hole now.
		if (seek_data)
			start = end;
		goto unlock;
	}
	{
		size_t offset = (size_t)(start & (folio_size(folio) - 1)) & ~(bsz - 1);
		do {
			if (ops->is_partially_uptodate(folio, offset, bsz) == seek_data)
				break;
			start = (start + (loff_t)bsz) & ~(loff_t)(bsz - 1);
			offset += bsz;
		} while (offset < folio_size(folio));
	}
unlock:
	folio_unlock(folio);
	rcu_read_lock();
	return start;
}

loff_t filemap_seek_data_hole(struct address_space *mapping, loff_t start, loff_t end, int whence)
{
	bool seek_data = whence == SEEK_DATA;
	void *entry = nullptr;

	if (end <= start)
		return -ENXIO;
	XA_STATE(xas, &mapping->i_pages, (unsigned long)(start >> PAGE_SHIFT));
	unsigned long max = (unsigned long)((end - 1) >> PAGE_SHIFT);

	rcu_read_lock();
	while ((entry = filemap_next_entry(&xas, max, XA_PRESENT))) {
		loff_t pos = (loff_t)xas.xa_index << PAGE_SHIFT;

		if (start < pos) {
			// A hole lies before this entry.
			if (!seek_data)
				goto unlock;
			start = pos;
		}
		size_t seek_size = xa_is_value(entry) ? PAGE_SIZE : folio_size((struct folio *)entry);
		pos = round_up(pos + 1, (loff_t)seek_size);
		start = folio_seek_hole_data(&xas, mapping, entry, start, pos, seek_data);
		if (start < pos)
			goto unlock;
		if (start >= end)
			break;
		if (!xa_is_value(entry))
			folio_put((struct folio *)entry);
	}
	if (seek_data)
		start = -ENXIO;
unlock:
	rcu_read_unlock();
	if (entry && !xa_is_value(entry))
		folio_put((struct folio *)entry);
	if (start > end)
		return end;
	return start;
}
