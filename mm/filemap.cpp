// The page cache: each caching inode's index from page offsets to the
// folios holding its data, with insertion (consuming the shadow entries
// reclaim left), lookup, removal and replacement; the folio lock and the
// bit waits, which share one hashed table of wait heads instead of a queue
// per folio; the end of write-back; the lookups over ranges that
// write-back, truncation and seeking walk; the read path (read iterator,
// splice, reads of single folios for file systems); and faults on file
// areas with read-around and fault-around.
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
#include <uapi/fcntl.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/uio.h>
#include <zelvo/iocontext.h>
#include <zelvo/pgtable.h>
#include <zelvo/errseq.h>
#include <zelvo/ratelimit.h>
#include <zelvo/dcache.h>
#include <limits.h>

#include "internal.h"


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

void __init pagecache_init_boot(void)
{
	for (auto &head : folio_wait_table)
		__init_waitqueue_head(&head, "&folio_wait_table[i]", nullptr);
	page_writeback_init();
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

/* ---- Reading through the cache -------------------------------------------- */

static void file_touch_atime(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

static loff_t folio_pos(const struct folio *folio) { return (loff_t)folio->page.index << PAGE_SHIFT; }

// A writable shared mapping may have stale lines of the folio in the data
// cache: the next user mapping flushes them.
static void folio_clear_dcache_clean(struct folio *folio) { page_flag_clear(&folio->page, PG_arch_1); }

void filemap_read_batch_lookup(struct address_space *mapping, unsigned long first, unsigned long last,
			       struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, first);
	struct folio *folio;

	rcu_read_lock();
	for (folio = (struct folio *)xas_load(&xas); folio; folio = (struct folio *)xas_next(&xas)) {
		if (xas_retry(&xas, folio))
			continue;
		if (xas.xa_index > last || xa_is_value(folio) || xa_is_zero(folio))
			break;
		if (!folio_try_get(folio))
			goto retry;
		if (unlikely(folio != xas_reload(&xas))) {
			folio_put(folio);
			goto retry;
		}
		if (!folio_batch_add(fbatch, folio))
			break;
		// The caller deals with this one before looking further.
		if (!folio_flag(folio, PG_uptodate) || folio_test_readahead(folio))
			break;
		continue;
retry:
		xas_reset(&xas);
	}
	rcu_read_unlock();
}

int filemap_fill_folio(struct file *file, filler_t fill, struct folio *folio)
{
	page_flag_clear(&folio->page, PG_error);
	int err = fill(file, folio);
	if (err)
		return err;
	err = folio_wait_bit_killable(folio, PG_locked);
	if (err)
		return err;
	if (folio_flag(folio, PG_uptodate))
		return 0;
	// Retries should not repeat large failing reads.
	if (file)
		file->f_ra.ra_pages /= 4;
	return -EIO;
}

// Whether the bytes [pos, pos + count) of the locked folio can be read as they are.
static bool filemap_range_uptodate(struct address_space *mapping, loff_t pos, size_t count, struct folio *folio,
				   bool need_uptodate)
{
	if (folio_flag(folio, PG_uptodate))
		return true;
	if (need_uptodate || !mapping->a_ops->is_partially_uptodate)
		return false;
	if (mapping->host->i_block_bits >= PAGE_SHIFT + folio_order(folio))
		return false;
	loff_t start = folio_pos(folio);
	if (start > pos) {
		count -= (size_t)(start - pos);
		pos = 0;
	} else {
		pos -= start;
	}
	count = min(count, (size_t)(folio_size(folio) - (size_t)pos));
	return mapping->a_ops->is_partially_uptodate(folio, (size_t)pos, count);
}

// Brings the batch's last folio up to date. AOP_TRUNCATED_PAGE means the
// folio's reference is gone and the lookup is to be repeated.
static int filemap_update_folio(struct kiocb *iocb, struct address_space *mapping, size_t count,
				struct folio *folio, bool need_uptodate)
{
	int flags = iocb->ki_flags;
	int error;

	if (flags & IOCB_NOWAIT) {
		if (!filemap_invalidate_trylock_shared(mapping))
			return -EAGAIN;
	} else {
		filemap_invalidate_lock_shared(mapping);
	}
	if (!folio_trylock(folio)) {
		error = -EAGAIN;
		if (flags & (IOCB_NOWAIT | IOCB_NOIO))
			goto unlock_mapping;
		if (!(flags & IOCB_WAITQ)) {
			// Only up-to-date data is wanted: wait for the lock's holder
			// to finish without taking it, then look again.
			filemap_invalidate_unlock_shared(mapping);
			folio_put_wait_locked(folio, TASK_KILLABLE);
			return AOP_TRUNCATED_PAGE;
		}
		error = folio_lock_or_queue(folio, iocb->ki_waitq);
		if (error)
			goto unlock_mapping;
	}
	error = AOP_TRUNCATED_PAGE;
	if (!folio->page.mapping)
		goto unlock;
	error = 0;
	if (filemap_range_uptodate(mapping, iocb->ki_pos, count, folio, need_uptodate))
		goto unlock;
	error = -EAGAIN;
	if (flags & (IOCB_NOIO | IOCB_NOWAIT | IOCB_WAITQ))
		goto unlock;
	error = filemap_fill_folio(iocb->ki_filp, mapping->a_ops->read_folio, folio);
	goto unlock_mapping;
unlock:
	folio_unlock(folio);
unlock_mapping:
	filemap_invalidate_unlock_shared(mapping);
	if (error == AOP_TRUNCATED_PAGE)
		folio_put(folio);
	return error;
}

// Creates and reads the folio at index: 0 with it in the batch, AOP_TRUNCATED_PAGE to look again, or an error.
static int filemap_create_folio(struct file *file, struct address_space *mapping, unsigned long index,
				struct folio_batch *fbatch)
{
	struct folio *folio = __folio_alloc(mapping_gfp_mask(mapping), 0, NUMA_NO_NODE, nullptr);
	int error;

	if (!folio)
		return -ENOMEM;
	// A hole punch (the exclusive holder) must not meet a folio read from blocks it freed.
	filemap_invalidate_lock_shared(mapping);
	error = filemap_add_folio(mapping, folio, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
	if (error == -EEXIST)
		error = AOP_TRUNCATED_PAGE;
	if (!error)
		error = filemap_fill_folio(file, mapping->a_ops->read_folio, folio);
	filemap_invalidate_unlock_shared(mapping);
	if (error) {
		folio_put(folio);
		return error;
	}
	folio_batch_add(fbatch, folio);
	return 0;
}

int filemap_get_read_folios(struct kiocb *iocb, size_t count, struct folio_batch *fbatch, bool need_uptodate)
{
	struct file *filp = iocb->ki_filp;
	struct address_space *mapping = filp->f_mapping;
	unsigned long first = (unsigned long)(iocb->ki_pos >> PAGE_SHIFT);
	unsigned long end = (unsigned long)((iocb->ki_pos + (loff_t)count + PAGE_SIZE - 1) >> PAGE_SHIFT);
	struct folio *folio;
	int err;

retry:
	if (fatal_signal_pending(current))
		return -EINTR;
	filemap_read_batch_lookup(mapping, first, end - 1, fbatch);
	if (!folio_batch_count(fbatch)) {
		struct readahead_control rac;

		if (iocb->ki_flags & IOCB_NOIO)
			return -EAGAIN;
		readahead_control_init(&rac, filp, &filp->f_ra, mapping, first);
		page_cache_sync_ra(&rac, end - first);
		filemap_read_batch_lookup(mapping, first, end - 1, fbatch);
	}
	if (!folio_batch_count(fbatch)) {
		if (iocb->ki_flags & (IOCB_NOWAIT | IOCB_WAITQ))
			return -EAGAIN;
		err = filemap_create_folio(filp, mapping, first, fbatch);
		if (err == AOP_TRUNCATED_PAGE)
			goto retry;
		return err;
	}

	folio = fbatch->entries[folio_batch_count(fbatch) - 1];
	if (folio_test_readahead(folio)) {
		struct readahead_control rac;

		err = -EAGAIN;
		if (iocb->ki_flags & IOCB_NOIO)
			goto err;
		readahead_control_init(&rac, filp, &filp->f_ra, mapping, folio->page.index);
		page_cache_async_ra(&rac, folio, end - folio->page.index);
	}
	if (!folio_flag(folio, PG_uptodate)) {
		// The folios before it can go to the caller at once.
		if ((iocb->ki_flags & IOCB_WAITQ) && folio_batch_count(fbatch) > 1)
			iocb->ki_flags |= IOCB_NOWAIT;
		err = filemap_update_folio(iocb, mapping, count, folio, need_uptodate);
		if (err)
			goto err;
	}
	return 0;
err:
	if (err < 0)
		folio_put(folio);
	if (likely(--fbatch->count))
		return 0;
	if (err == AOP_TRUNCATED_PAGE)
		goto retry;
	return err;
}

// Whether two positions fall in the folio-sized block of the same folio.
static bool pos_same_folio(loff_t pos1, loff_t pos2, const struct folio *folio)
{
	unsigned int shift = PAGE_SHIFT + folio_order(folio);
	return (pos1 >> shift) == (pos2 >> shift);
}

ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already)
{
	struct file *filp = iocb->ki_filp;
	struct file_ra_state *ra = &filp->f_ra;
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	loff_t maxbytes = inode->i_super->s_maxbytes;
	struct folio_batch fbatch;
	loff_t isize = 0, last_pos = ra->prev_pos;
	int error = 0;

	if (unlikely(iocb->ki_pos >= maxbytes))
		return 0;
	if (unlikely(!iov_iter_count(iter)))
		return 0;
	if ((loff_t)iter->count > maxbytes - iocb->ki_pos)
		iter->count = (size_t)(maxbytes - iocb->ki_pos);
	folio_batch_init(&fbatch);

	do {
		cond_resched();
		// Once something was read the request can no longer be queued.
		if ((iocb->ki_flags & IOCB_WAITQ) && already)
			iocb->ki_flags |= IOCB_NOWAIT;
		if (unlikely(iocb->ki_pos >= READ_ONCE(inode->i_size)))
			break;
		error = filemap_get_read_folios(iocb, iov_iter_count(iter), &fbatch, false);
		if (error < 0)
			break;
		// The size is read only now: the folios were up to date before it.
		isize = READ_ONCE(inode->i_size);
		if (unlikely(iocb->ki_pos >= isize))
			goto put_folios;
		{
			loff_t end_offset = min(isize, iocb->ki_pos + (loff_t)iov_iter_count(iter));
			bool writably_mapped = atomic_read(&mapping->i_mmap_writable) > 0;

			// Small reads of one folio count as one access.
			if (!pos_same_folio(iocb->ki_pos, last_pos - 1, fbatch.entries[0]))
				folio_mark_accessed(fbatch.entries[0]);
			for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
				struct folio *folio = fbatch.entries[i];
				size_t fsize = folio_size(folio);
				size_t offset = (size_t)(iocb->ki_pos & (loff_t)(fsize - 1));

				if (end_offset < folio_pos(folio))
					break;
				if (i > 0)
					folio_mark_accessed(folio);
				if (writably_mapped)
					folio_clear_dcache_clean(folio);
				size_t bytes = (size_t)min(end_offset - iocb->ki_pos, (loff_t)(fsize - offset));
				size_t copied = copy_page_to_iter(&folio->page, offset, bytes, iter);

				already += (ssize_t)copied;
				iocb->ki_pos += (loff_t)copied;
				last_pos = iocb->ki_pos;
				if (copied < bytes) {
					error = -EFAULT;
					break;
				}
			}
		}
put_folios:
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
			folio_put(fbatch.entries[i]);
		folio_batch_init(&fbatch);
	} while (iov_iter_count(iter) && iocb->ki_pos < isize && !error);

	file_touch_atime(filp);
	ra->prev_pos = last_pos;
	return already ? already : error;
}

/* ---- Writing and waiting on ranges; write-back errors ---------------------- */

// Legacy error bits are reported once, to whoever checks first.
static bool mapping_take_flag(struct address_space *mapping, unsigned long bit)
{
	unsigned long flags;

	if (!test_bit(bit, &mapping->flags))
		return false;
	local_irq_save(flags);
	bool was = __test_and_clear_bit(bit, &mapping->flags);
	local_irq_restore(flags);
	return was;
}

int filemap_check_errors(struct address_space *mapping)
{
	int ret = 0;

	if (mapping_take_flag(mapping, AS_ENOSPC))
		ret = -ENOSPC;
	// An I/O error says more than lack of space: it wins.
	if (mapping_take_flag(mapping, AS_EIO))
		ret = -EIO;
	return ret;
}

static int filemap_check_and_keep_errors(struct address_space *mapping)
{
	if (test_bit(AS_EIO, &mapping->flags))
		return -EIO;
	if (test_bit(AS_ENOSPC, &mapping->flags))
		return -ENOSPC;
	return 0;
}

void __filemap_set_wb_err(struct address_space *mapping, int err) { errseq_set(&mapping->wb_err, err); }

int filemap_fdatawrite_wbc(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping_can_writeback(mapping) || !xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY))
		return 0;
	struct inode *inode = mapping->host;
	if (!inode_to_wb(inode))
		__inode_attach_wb(inode, nullptr);
	wbc->wb = inode_to_wb(inode);
	wbc->inode = inode;
	int ret = write_mapping_pages(mapping, wbc);
	wbc->wb = nullptr;
	wbc->inode = nullptr;
	return ret;
}

int filemap_fdatawrite_range_mode(struct address_space *mapping, loff_t start, loff_t end,
				  enum writeback_sync_modes mode)
{
	struct writeback_control wbc = {};

	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = start;
	wbc.range_end = end;
	wbc.sync_mode = mode;
	return filemap_fdatawrite_wbc(mapping, &wbc);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return filemap_fdatawrite_range_mode(mapping, start, end, WB_SYNC_ALL);
}

int filemap_fdatawrite(struct address_space *mapping)
{
	return filemap_fdatawrite_range_mode(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}

int filemap_flush(struct address_space *mapping)
{
	return filemap_fdatawrite_range_mode(mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}

void filemap_wait_writeback_range(struct address_space *mapping, loff_t start, loff_t end)
{
	struct folio_batch fbatch;
	unsigned long index = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long last = (unsigned long)(end >> PAGE_SHIFT);

	folio_batch_init(&fbatch);
	while (index <= last && filemap_get_folios_tag(mapping, &index, last, PAGECACHE_TAG_WRITEBACK, &fbatch)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			folio_wait_writeback(fbatch.entries[i]);
			page_flag_clear(&fbatch.entries[i]->page, PG_error);
		}
		folio_batch_release(&fbatch);
		cond_resched();
	}
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end)
{
	filemap_wait_writeback_range(mapping, start, end);
	return filemap_check_errors(mapping);
}

int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start, loff_t end)
{
	filemap_wait_writeback_range(mapping, start, end);
	return filemap_check_and_keep_errors(mapping);
}

int filemap_fdatawait_keep_errors(struct address_space *mapping)
{
	return filemap_fdatawait_range_keep_errors(mapping, 0, LLONG_MAX);
}

// Starts integrity write-back of the range and waits for it; the write's own result.
static int filemap_write_then_wait(struct address_space *mapping, loff_t start, loff_t end)
{
	if (!mapping->nrpages)
		return 0;
	int err = filemap_fdatawrite_range_mode(mapping, start, end, WB_SYNC_ALL);
	// After -ENOSPC some pages may be under I/O; after -EIO something
	// worse happened and there is nothing worth waiting for.
	if (err != -EIO)
		filemap_wait_writeback_range(mapping, start, end);
	return err;
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end)
{
	if (end < start)
		return 0;
	int err = filemap_write_then_wait(mapping, start, end);
	int err2 = filemap_check_errors(mapping);
	return err ? err : err2;
}

int file_check_and_advance_wb_err(struct file *file)
{
	struct address_space *mapping = file->f_mapping;
	errseq_t old = READ_ONCE(file->f_wb_err);
	int err = 0;

	if (errseq_check(&mapping->wb_err, old)) {
		// One opener's cursor moves under its own lock; on one CPU that
		// is keeping interrupts off for the two steps.
		unsigned long flags;
		local_irq_save(flags);
		err = errseq_check_and_advance(&mapping->wb_err, &file->f_wb_err);
		local_irq_restore(flags);
	}
	// The error was reported through the sequence: legacy checkers must
	// not see it a second time.
	mapping_take_flag(mapping, AS_EIO);
	mapping_take_flag(mapping, AS_ENOSPC);
	return err;
}

int file_fdatawait_range(struct file *file, loff_t start, loff_t end)
{
	filemap_wait_writeback_range(file->f_mapping, start, end);
	return file_check_and_advance_wb_err(file);
}

int file_write_and_wait_range(struct file *file, loff_t start, loff_t end)
{
	if (end < start)
		return 0;
	int err = filemap_write_then_wait(file->f_mapping, start, end);
	int err2 = file_check_and_advance_wb_err(file);
	return err ? err : err2;
}

int dio_write_and_wait_range(struct kiocb *iocb, size_t count)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	loff_t pos = iocb->ki_pos, end = pos + (loff_t)count - 1;

	if (iocb->ki_flags & IOCB_NOWAIT) {
		if (mapping->nrpages &&
		    (xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY) ||
		     xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK)) &&
		    filemap_range_has_writeback(mapping, pos, end))
			return -EAGAIN;
		return 0;
	}
	return filemap_write_and_wait_range(mapping, pos, end);
}

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t count = iov_iter_count(iter);
	ssize_t retval = 0;

	if (!count)
		return 0;
	if (iocb->ki_flags & IOCB_DIRECT) {
		struct file *file = iocb->ki_filp;
		struct address_space *mapping = file->f_mapping;

		if (!mapping->a_ops->direct_IO)
			return -EINVAL;
		retval = dio_write_and_wait_range(iocb, count);
		if (retval < 0)
			return retval;
		file_touch_atime(file);
		retval = mapping->a_ops->direct_IO(iocb, iter);
		if (retval >= 0) {
			iocb->ki_pos += retval;
			count -= (size_t)retval;
		}
		// The operation may have taken more of the iterator than it moved.
		if (retval != -EIOCBQUEUED)
			iov_iter_revert(iter, count - iov_iter_count(iter));
		if (retval < 0 || !count || iocb->ki_pos >= READ_ONCE(mapping->host->i_size))
			return retval;
	}
	return filemap_read(iocb, iter, retval);
}

/* ---- The write path -------------------------------------------------------- */

int dio_invalidate_cached_range(struct kiocb *iocb, size_t count)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	loff_t pos = iocb->ki_pos, end = pos + (loff_t)count - 1;

	if (iocb->ki_flags & IOCB_NOWAIT) {
		if (filemap_range_has_page(mapping, pos, end))
			return -EAGAIN;
	} else {
		int ret = filemap_write_and_wait_range(mapping, pos, end);
		if (ret)
			return ret;
	}
	return invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT),
					     (unsigned long)(end >> PAGE_SHIFT));
}

void dio_warn_stale_pagecache(struct file *file)
{
	static DEFINE_RATELIMIT_STATE(stale_rs, 86400 * HZ, DEFAULT_RATELIMIT_BURST);
	char pathname[128];

	// Tell fsync callers their data may not be what the disk holds.
	__filemap_set_wb_err(file->f_mapping, -EIO);
	if (!___ratelimit(&stale_rs, "dio_warn_stale_pagecache"))
		return;
	char *path = d_path(&file->f_path, pathname, sizeof(pathname));
	if (IS_ERR(path))
		path = (char *)"(unknown)";
	pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
	pr_crit("File: %s PID: %d Comm: %.20s\n", path, current->pid, current->command_name);
}

void dio_invalidate_after_write(struct kiocb *iocb, size_t count)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	loff_t pos = iocb->ki_pos, end = pos + (loff_t)count - 1;

	// Read-ahead or a fault may have cached the old data meanwhile.
	if (mapping->nrpages && invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT),
							       (unsigned long)(end >> PAGE_SHIFT)))
		dio_warn_stale_pagecache(iocb->ki_filp);
}

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;
	struct inode *inode = mapping->host;
	size_t count = iov_iter_count(from);

	if (!mapping->a_ops->direct_IO)
		return -EINVAL;
	ssize_t written = dio_invalidate_cached_range(iocb, count);
	if (written) {
		// A page that cannot be dropped: the caller writes through the cache.
		if (written == -EBUSY)
			return 0;
		return written;
	}
	written = mapping->a_ops->direct_IO(iocb, from);
	if (written > 0) {
		dio_invalidate_after_write(iocb, (size_t)written);
		loff_t pos = iocb->ki_pos + written;
		count -= (size_t)written;
		if (pos > READ_ONCE(inode->i_size) && !S_ISBLK(inode->i_mode)) {
			WRITE_ONCE(inode->i_size, pos);
			mark_inode_dirty(inode);
		}
		iocb->ki_pos = pos;
	}
	// The operation may have taken more of the iterator than it wrote.
	if (written != -EIOCBQUEUED)
		iov_iter_revert(from, count - iov_iter_count(from));
	return written;
}

ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *i)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	loff_t pos = iocb->ki_pos;
	ssize_t written = 0;
	long status = 0;

	do {
		struct page *page;
		void *fsdata = nullptr;
		size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
		size_t bytes = PAGE_SIZE - offset;
		size_t copied;

		if (bytes > iov_iter_count(i))
			bytes = iov_iter_count(i);
	again:
		// Fault the source in before any folio lock is held: a copy from a
		// mapping of this very page could not fault in under it.
		if (unlikely(fault_in_iov_iter_readable(i, bytes) == bytes)) {
			status = -EFAULT;
			break;
		}
		if (fatal_signal_pending(current)) {
			status = -EINTR;
			break;
		}
		status = a_ops->write_begin(file, mapping, pos, (unsigned int)bytes, &page, &fsdata);
		if (unlikely(status < 0))
			break;
		// User mappings may see the page: its data cache is no longer clean.
		bool writably_mapped = atomic_read(&mapping->i_mmap_writable) > 0;
		if (writably_mapped)
			page_flag_clear(page, PG_arch_1);
		copied = copy_page_from_iter_atomic(page, (unsigned int)offset, bytes, i);
		if (writably_mapped)
			page_flag_clear(page, PG_arch_1);
		status = a_ops->write_end(file, mapping, pos, (unsigned int)bytes, (unsigned int)copied, page, fsdata);
		if (unlikely(status != (long)copied)) {
			size_t kept = status > 0 ? (size_t)status : 0;
			iov_iter_revert(i, copied - kept);
			if (unlikely(status < 0))
				break;
		}
		cond_resched();
		if (unlikely(status == 0)) {
			// A short copy refused whole: try again with just what
			// copied, so that a faulting tail cannot stall the loop.
			if (copied)
				bytes = copied;
			goto again;
		}
		pos += status;
		written += status;
		balance_dirty_pages_ratelimited(mapping);
	} while (iov_iter_count(i));

	if (!written)
		return status;
	iocb->ki_pos += written;
	return written;
}

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;

	ssize_t ret = file_remove_privs(file);
	if (ret)
		return ret;
	ret = file_update_time(file);
	if (ret)
		return ret;
	if (!(iocb->ki_flags & IOCB_DIRECT))
		return generic_perform_write(iocb, from);

	ssize_t direct = generic_file_direct_write(iocb, from);
	if (direct < 0 || !iov_iter_count(from))
		return direct;
	return direct_write_fallback(iocb, from, direct, generic_perform_write(iocb, from));
}

ssize_t direct_write_fallback(struct kiocb *iocb, struct iov_iter *from, ssize_t direct, ssize_t buffered)
{
	struct address_space *mapping = iocb->ki_filp->f_mapping;

	(void)from;
	if (buffered < 0)
		return direct ? direct : buffered;
	// What went through the cache is written and dropped, so the caller
	// still gets what a direct write promises.
	loff_t end = iocb->ki_pos - 1;
	int err = filemap_write_and_wait_range(mapping, iocb->ki_pos - buffered, end);
	if (err) {
		iocb->ki_pos -= buffered;
		return direct ? direct : err;
	}
	invalidate_mapping_pages(mapping, (unsigned long)((iocb->ki_pos - buffered) >> PAGE_SHIFT),
				 (unsigned long)(end >> PAGE_SHIFT));
	return direct + buffered;
}

ssize_t generic_write_sync(struct kiocb *iocb, ssize_t count)
{
	struct file *file = iocb->ki_filp;

	if (count > 0 && ((iocb->ki_flags & (IOCB_DSYNC | IOCB_SYNC)) || IS_SYNC(file->f_mapping->host))) {
		int err = vfs_fsync_range(file, iocb->ki_pos - count, iocb->ki_pos - 1,
					  (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
		if (err < 0)
			return err;
	}
	return count;
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	ssize_t ret;

	inode_lock(inode);
	ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	inode_unlock(inode);
	return generic_write_sync(iocb, ret);
}

/* ---- Splicing cached folios into pipes ------------------------------------- */

size_t splice_folio_to_pipe(struct pipe_inode_info *pipe, struct folio *folio, loff_t pos, size_t size)
{
	size_t offset = (size_t)(pos - folio_pos(folio)), spliced = 0;
	struct page *page = folio_page(folio, offset / PAGE_SIZE);

	size = min(size, (size_t)folio_size(folio) - offset);
	offset %= PAGE_SIZE;
	while (spliced < size && !pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->head);
		size_t part = min((size_t)PAGE_SIZE - offset, size - spliced);

		buf->page = page;
		buf->offset = (unsigned int)offset;
		buf->len = (unsigned int)part;
		buf->ops = &page_cache_pipe_buf_ops;
		buf->flags = 0;
		buf->private_ = 0;
		get_page(&folio->page);
		pipe->head++;
		page++;
		spliced += part;
		offset = 0;
	}
	return spliced;
}

ssize_t filemap_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			    unsigned int flags)
{
	struct address_space *mapping = in->f_mapping;
	struct inode *inode = mapping->host;
	struct folio_batch fbatch;
	struct kiocb iocb = {};
	size_t total = 0;
	int error = 0;

	(void)flags;
	if (unlikely(*ppos >= inode->i_super->s_maxbytes))
		return 0;
	iocb.ki_filp = in;
	iocb.ki_pos = *ppos;
	iocb.ki_ioprio = (u16)__get_task_ioprio(current);
	len = min(len, (size_t)(pipe_space_for_user(pipe->head, pipe->tail, pipe) * PAGE_SIZE));
	folio_batch_init(&fbatch);

	while (len) {
		cond_resched();
		if (*ppos >= READ_ONCE(inode->i_size))
			break;
		iocb.ki_pos = *ppos;
		// A pipe cannot carry a partly valid folio.
		error = filemap_get_read_folios(&iocb, len, &fbatch, true);
		if (error < 0)
			break;
		loff_t isize = READ_ONCE(inode->i_size);
		if (*ppos >= isize)
			break;
		loff_t end = min(isize, *ppos + (loff_t)len);
		bool writably_mapped = atomic_read(&mapping->i_mmap_writable) > 0;

		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.entries[i];

			if (folio_pos(folio) >= end)
				goto out;
			folio_mark_accessed(folio);
			if (writably_mapped)
				folio_clear_dcache_clean(folio);
			size_t n = min(len, (size_t)(isize - *ppos));
			n = splice_folio_to_pipe(pipe, folio, *ppos, n);
			if (!n)
				goto out;
			len -= n;
			total += n;
			*ppos += (loff_t)n;
			in->f_ra.prev_pos = *ppos;
			if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
				goto out;
		}
		folio_batch_release(&fbatch);
	}
out:
	folio_batch_release(&fbatch);
	file_touch_atime(in);
	return total ? (ssize_t)total : error;
}

/* ---- Reading one folio for a file system ----------------------------------- */

struct folio *read_cache_folio_common(struct address_space *mapping, unsigned long index, filler_t fill,
				      struct file *file, gfp_t gfp)
{
	struct folio *folio;
	int err;

	if (!fill)
		fill = mapping->a_ops->read_folio;
repeat:
	folio = filemap_get_folio(mapping, index);
	if (IS_ERR(folio)) {
		folio = __folio_alloc(gfp, 0, NUMA_NO_NODE, nullptr);
		if (!folio)
			return (struct folio *)ERR_PTR(-ENOMEM);
		err = filemap_add_folio(mapping, folio, index, gfp);
		if (unlikely(err)) {
			folio_put(folio);
			if (err == -EEXIST)
				goto repeat;
			return (struct folio *)ERR_PTR(err);
		}
		goto fill;
	}
	if (folio_flag(folio, PG_uptodate))
		goto out;
	if (!folio_trylock(folio)) {
		folio_put_wait_locked(folio, TASK_UNINTERRUPTIBLE);
		goto repeat;
	}
	if (!folio->page.mapping) {
		folio_unlock(folio);
		folio_put(folio);
		goto repeat;
	}
	if (folio_flag(folio, PG_uptodate)) {
		folio_unlock(folio);
		goto out;
	}
fill:
	err = filemap_fill_folio(file, fill, folio);
	if (err) {
		folio_put(folio);
		if (err == AOP_TRUNCATED_PAGE)
			goto repeat;
		return (struct folio *)ERR_PTR(err);
	}
out:
	folio_mark_accessed(folio);
	return folio;
}

struct folio *read_cache_folio(struct address_space *mapping, unsigned long index, filler_t fill,
			       struct file *file)
{
	return read_cache_folio_common(mapping, index, fill, file, mapping_gfp_mask(mapping));
}

struct folio *mapping_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	return read_cache_folio_common(mapping, index, nullptr, nullptr, gfp);
}

static struct page *folio_page_at(struct folio *folio, unsigned long index)
{
	if (IS_ERR(folio))
		return (struct page *)folio;
	return folio_page(folio, index - folio->page.index);
}

struct page *read_cache_page(struct address_space *mapping, unsigned long index, filler_t fill,
			     struct file *file)
{
	return folio_page_at(read_cache_folio(mapping, index, fill, file), index);
}

struct page *read_cache_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	return folio_page_at(mapping_read_folio_gfp(mapping, index, gfp), index);
}

/* ---- Faults on file areas -------------------------------------------------- */

// Faults that missed the cache, net of hits, beyond which read-around stops paying.
#define MMAP_LOTSAMISS 100

// Before sleeping for I/O a retriable fault lets the address space go; the
// pinned file keeps the mapping alive, and the fault ends with retry.
static struct file *fault_pin_and_unlock(struct vm_fault *vmf, struct file *fpin)
{
	if (fpin)
		return fpin;
	if ((vmf->flags & (FF_ALLOW_RETRY | FF_TRIED | FF_RETRY_NOWAIT)) != FF_ALLOW_RETRY)
		return nullptr;
	fpin = get_file(vmf->area->file);
	up_read(&vmf->area->mm->mmap_lock);
	return fpin;
}

// A cache miss: read ahead (sequential advice) or around the fault.
static struct file *fault_sync_readahead(struct vm_fault *vmf)
{
	struct vm_area_struct *area = vmf->area;
	struct file *file = area->file;
	struct file_ra_state *ra = &file->f_ra;
	struct readahead_control rac;
	struct file *fpin = nullptr;

	readahead_control_init(&rac, file, ra, file->f_mapping, vmf->page_offset);
	if ((area->vm_flags & VM_RAND_READ) || !ra->ra_pages)
		return nullptr;
	if (area->vm_flags & VM_SEQ_READ) {
		fpin = fault_pin_and_unlock(vmf, fpin);
		page_cache_sync_ra(&rac, ra->ra_pages);
		return fpin;
	}
	unsigned int miss = READ_ONCE(ra->mmap_miss);
	if (miss < MMAP_LOTSAMISS * 10)
		WRITE_ONCE(ra->mmap_miss, ++miss);
	if (miss > MMAP_LOTSAMISS)
		return nullptr;
	fpin = fault_pin_and_unlock(vmf, fpin);
	ra->start = vmf->page_offset > ra->ra_pages / 2 ? vmf->page_offset - ra->ra_pages / 2 : 0;
	ra->size = ra->ra_pages;
	ra->async_size = ra->ra_pages / 4;
	rac.index = ra->start;
	readahead_window_read(&rac, ra);
	return fpin;
}

// A cache hit: it counts against earlier misses, and a marker starts the next window.
static struct file *fault_async_readahead(struct vm_fault *vmf, struct folio *folio)
{
	struct file *file = vmf->area->file;
	struct file_ra_state *ra = &file->f_ra;
	struct file *fpin = nullptr;

	if ((vmf->area->vm_flags & VM_RAND_READ) || !ra->ra_pages)
		return nullptr;
	unsigned int miss = READ_ONCE(ra->mmap_miss);
	if (miss)
		WRITE_ONCE(ra->mmap_miss, miss - 1);
	if (folio_test_readahead(folio)) {
		struct readahead_control rac;

		fpin = fault_pin_and_unlock(vmf, fpin);
		readahead_control_init(&rac, file, ra, file->f_mapping, vmf->page_offset);
		page_cache_async_ra(&rac, folio, ra->ra_pages);
	}
	return fpin;
}

// False when the fault is to end with retry (the address-space lock then
// released, unless the fault asked not to wait).
static bool fault_lock_folio(struct vm_fault *vmf, struct folio *folio, struct file **fpin)
{
	if (folio_trylock(folio))
		return true;
	if (vmf->flags & FF_RETRY_NOWAIT)
		return false;
	*fpin = fault_pin_and_unlock(vmf, *fpin);
	if (vmf->flags & FF_KILLABLE) {
		if (__folio_lock_killable(folio)) {
			if (!*fpin)
				up_read(&vmf->area->mm->mmap_lock);
			return false;
		}
	} else {
		__folio_lock(folio);
	}
	return true;
}

static unsigned long file_size_pages(struct inode *inode)
{
	return (unsigned long)DIV_ROUND_UP((u64)READ_ONCE(inode->i_size), PAGE_SIZE);
}

vm_fault_t filemap_fault(struct vm_fault *vmf)
{
	struct file *file = vmf->area->file;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	unsigned long index = vmf->page_offset;
	struct file *fpin = nullptr;
	struct folio *folio;
	bool mapping_locked = false;
	vm_fault_t ret = 0;
	int error;

	if (unlikely(index >= file_size_pages(inode)))
		return FR_SIGBUS;
	folio = filemap_get_folio(mapping, index);
	if (!IS_ERR(folio)) {
		if (!(vmf->flags & FF_TRIED))
			fpin = fault_async_readahead(vmf, folio);
		if (unlikely(!folio_flag(folio, PG_uptodate))) {
			filemap_invalidate_lock_shared(mapping);
			mapping_locked = true;
		}
	} else {
		count_vm_event(PGMAJFAULT);
		count_memcg_event_mm(vmf->area->mm, PGMAJFAULT);
		ret = FR_MAJOR;
		fpin = fault_sync_readahead(vmf);
retry_find:
		if (!mapping_locked) {
			filemap_invalidate_lock_shared(mapping);
			mapping_locked = true;
		}
		folio = __filemap_get_folio(mapping, index, FGP_CREAT | FGP_FOR_MMAP, vmf->alloc_flags);
		if (IS_ERR(folio)) {
			if (fpin)
				goto out_retry;
			filemap_invalidate_unlock_shared(mapping);
			return FR_OOM;
		}
	}
	if (!fault_lock_folio(vmf, folio, &fpin))
		goto out_retry;
	// Truncated while we waited.
	if (unlikely(folio->page.mapping != mapping)) {
		folio_unlock(folio);
		folio_put(folio);
		goto retry_find;
	}
	if (unlikely(!folio_flag(folio, PG_uptodate))) {
		// It was up to date when found: read it under the invalidate lock.
		if (!mapping_locked) {
			folio_unlock(folio);
			folio_put(folio);
			goto retry_find;
		}
		goto not_uptodate;
	}
	if (fpin) {
		folio_unlock(folio);
		goto out_retry;
	}
	if (mapping_locked)
		filemap_invalidate_unlock_shared(mapping);
	// The size again, under the folio lock: truncation may have passed meanwhile.
	if (unlikely(index >= file_size_pages(inode))) {
		folio_unlock(folio);
		folio_put(folio);
		return FR_SIGBUS;
	}
	vmf->page = folio_page(folio, index - folio->page.index);
	return ret | FR_LOCKED;

not_uptodate:
	// One synchronous read; a second failure is the caller's bus error.
	fpin = fault_pin_and_unlock(vmf, fpin);
	error = filemap_fill_folio(file, mapping->a_ops->read_folio, folio);
	if (fpin)
		goto out_retry;
	folio_put(folio);
	if (!error || error == AOP_TRUNCATED_PAGE)
		goto retry_find;
	filemap_invalidate_unlock_shared(mapping);
	return FR_SIGBUS;

out_retry:
	if (!IS_ERR_OR_NULL(folio))
		folio_put(folio);
	if (mapping_locked)
		filemap_invalidate_unlock_shared(mapping);
	if (fpin)
		fput(fpin);
	return ret | FR_RETRY;
}

struct folio *filemap_fault_around_next(struct xa_state *xas, struct address_space *mapping, unsigned long last)
{
	struct folio *folio;

	for (;;) {
		folio = (struct folio *)xas_find(xas, last);
		if (!folio)
			return nullptr;
		if (xas_retry(xas, folio) || xa_is_value(folio) || xa_is_zero(folio))
			continue;
		if (folio_flag(folio, PG_locked))
			continue;
		if (!folio_try_get(folio))
			continue;
		if (unlikely(folio != xas_reload(xas)))
			goto skip;
		if (!folio_flag(folio, PG_uptodate) || folio_test_readahead(folio))
			goto skip;
		if (!folio_trylock(folio))
			goto skip;
		if (folio->page.mapping != mapping || !folio_flag(folio, PG_uptodate))
			goto unlock;
		if (xas->xa_index >= file_size_pages(mapping->host))
			goto unlock;
		return folio;
unlock:
		folio_unlock(folio);
skip:
		folio_put(folio);
	}
}

vm_fault_t filemap_map_pages(struct vm_fault *vmf, unsigned long first, unsigned long last)
{
	struct vm_area_struct *area = vmf->area;
	struct mm_struct *mm = area->mm;
	struct file *file = area->file;
	struct address_space *mapping = file->f_mapping;
	XA_STATE(xas, &mapping->i_pages, first);
	unsigned long addr, at = first;
	unsigned int mapped = 0;
	struct folio *folio;
	vm_fault_t ret = 0;

	rcu_read_lock();
	folio = filemap_fault_around_next(&xas, mapping, last);
	if (!folio)
		goto out;
	if (pgd_none(*vmf->dir_entry) && vmf->new_table)
		pmd_install_table(mm, vmf->dir_entry, &vmf->new_table);
	addr = area->start + ((first - area->page_offset) << PAGE_SHIFT);
	vmf->entry = pte_map_lock(mm, vmf->dir_entry, addr, &vmf->table_lock);
	if (!vmf->entry) {
		folio_unlock(folio);
		folio_put(folio);
		goto out;
	}
	do {
		addr += (xas.xa_index - at) << PAGE_SHIFT;
		vmf->entry += xas.xa_index - at;
		at = xas.xa_index;
		mapped++;
		// Entries already there (mapped, or a marker) stay as they are.
		if (pte_none(*vmf->entry)) {
			if (addr == vmf->address)
				ret = FR_NOPAGE;
			fault_install_folio_ptes(vmf, folio, folio_page(folio, at - folio->page.index), 1, addr);
			get_page(&folio->page);
		}
		folio_unlock(folio);
		folio_put(folio);
	} while ((folio = filemap_fault_around_next(&xas, mapping, last)));
	pte_unmap_unlock(vmf->entry, vmf->table_lock);
	vmf->entry = nullptr;
out:
	rcu_read_unlock();
	// What fault-around found counts as hits against earlier misses.
	unsigned int miss = READ_ONCE(file->f_ra.mmap_miss);
	WRITE_ONCE(file->f_ra.mmap_miss, miss > mapped ? miss - mapped : 0);
	return ret;
}

vm_fault_t filemap_page_mkwrite(struct vm_fault *vmf)
{
	struct file *file = vmf->area->file;
	struct inode *inode = file_inode(file);
	struct folio *folio = page_folio(vmf->page);
	vm_fault_t ret = FR_LOCKED;

	sb_start_pagefault(inode->i_super);
	file_update_time(file);
	folio_lock(folio);
	if (folio->page.mapping != file->f_mapping) {
		folio_unlock(folio);
		ret = FR_NOPAGE;
		goto out;
	}
	// Dirty now, so that write-back during a freeze sees it and protects it again.
	folio_mark_dirty(folio);
	folio_wait_stable(folio);
out:
	sb_end_pagefault(inode->i_super);
	return ret;
}

const struct vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *area)
{
	if (!file->f_mapping->a_ops->read_folio)
		return -ENOEXEC;
	file_touch_atime(file);
	area->ops = &generic_file_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *area)
{
	// May-write counts too: mprotect could make a read-only shared area writable later.
	if ((area->vm_flags & VM_SHARED) && (area->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, area);
}

const struct file_operations generic_ro_fops = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.mmap = generic_file_readonly_mmap,
	.splice_read = filemap_splice_read,
};
