// Kernel asynchronous I/O: contexts made by io_setup, each with a ring of
// completion events mapped shared into its process, the free-slot
// accounting that bounds requests in flight, and the requests io_submit
// starts (reads, writes, syncs and polls) that complete into the ring.
//
// Lock order: aio_table_lock, then ctx_lock, then completion_lock; the
// ring lock (a mutex) is outermost of all and never taken under them.
#include <zelvo/aio.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/pseudo_fs.h>
#include <zelvo/mount.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/mman.h>
#include <zelvo/pagemap.h>
#include <zelvo/migrate.h>
#include <zelvo/slab.h>
#include <zelvo/percpu.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/time.h>
#include <zelvo/uaccess.h>
#include <zelvo/uio.h>
#include <zelvo/poll.h>
#include <zelvo/eventfd.h>
#include <zelvo/cred.h>
#include <zelvo/blkdev.h>
#include <zelvo/iocontext.h>
#include <zelvo/sysctl.h>
#include <zelvo/syscalls.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/stat.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>
#include <arch/barrier.h>
#include <uapi/uio.h>

// Turns user control blocks into running operations and their results into ring events.
// aio_submit_one takes a free slot and a reference, then starts the operation; a callback, work
// item or poll wake-up ends it, and the last of two references writes the event. Completion,
// reading and submission share struct kioctx: tail moves under completion_lock, head under
// ring_lock, and slots become free again once head has passed their events. Teardown runs in
// stages: a kill ends the users count, whose end cancels requests and kills the reqs count, whose
// end frees the memory. io_setup comes first, since its ring address identifies the context.
#define AIO_FS_MAGIC 0xa10a10a1
#define AIO_EVENTS_PER_PAGE (PAGE_SIZE / sizeof(struct io_event))
#define AIO_EVENTS_FIRST_PAGE ((PAGE_SIZE - sizeof(struct aio_ring)) / sizeof(struct io_event))
// One processor in this system: the floor of 4 × P events is 4.
#define AIO_NR_CPUS 1U
// 0x10000000 bytes of events at most: 8,388,608 doubled events.
#define AIO_MAX_EVENTS (0x10000000U / sizeof(struct io_event))

// Sum of max_reqs over the contexts not yet killed, changed under aio_nr_lock. It counts what
// callers asked for, not the larger rings they get.
unsigned long aio_nr;
// Ceiling for aio_nr, writable through a sysctl. Setting it below aio_nr leaves existing contexts
// alone but makes new ones fail with EAGAIN.
unsigned long aio_max_nr = 0x10000;
static DEFINE_SPINLOCK(aio_nr_lock);

static struct vfsmount *aio_mnt;
static struct kmem_cache *kiocb_cachep;
static struct kmem_cache *kioctx_cachep;

// ---- The "aio" pseudo file system and the ring file ----

static int aio_init_fs_context(struct fs_context *fc)
{
	if (!init_pseudo(fc, AIO_FS_MAGIC))
		return -ENOMEM;
	// Bars executable mappings of files on this mount, which matters because user space can write
	// the ring pages.
	fc->s_iflags |= SB_I_NOEXEC;
	return 0;
}

static struct file_system_type aio_fs = {
	.name = "aio",
	.init_fs_context = aio_init_fs_context,
	.kill_sb = kill_anon_super,
};

// Follows a ring that the process moves with mremap. The mapping address is also the context's id,
// so both fields take the new start; the old id then stops matching in aio_context_lookup. If no
// live context owns the file, EINVAL makes the move fail.
static int aio_ring_mremap(struct vm_area_struct *vma)
{
	struct file *file = vma->file;
	struct mm_struct *mm = vma->mm;
	int res = -EINVAL;

	// aio_context_kill marks the context dead and empties its slot under this lock, so after that
	// mmap_base no longer changes and can be used for the unmap.
	spin_lock(&mm->aio_table_lock);
	struct aio_context_table *table = mm->aio_table;
	for (unsigned int i = 0; table && i < table->nr; i++) {
		struct kioctx *ctx = table->table[i];
		if (ctx && ctx->ring_file == file) {
			if (!atomic_read(&ctx->dead)) {
				ctx->user_id = ctx->mmap_base = vma->start;
				res = 0;
			}
			break;
		}
	}
	spin_unlock(&mm->aio_table_lock);
	return res;
}

static const struct vm_operations_struct aio_ring_vm_ops = {
	.mremap = aio_ring_mremap,
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

static int aio_ring_mmap(struct file *file, struct vm_area_struct *vma)
{
	(void)file;
	// The number of pages is fixed when the context is made, so the mapping may move but not grow.
	vma->vm_flags |= VM_DONTEXPAND;
	vma->ops = &aio_ring_vm_ops;
	return 0;
}

static const struct file_operations aio_ring_fops = {
	.mmap = aio_ring_mmap,
};

int aio_ring_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src, int mode)
{
	struct kioctx *ctx;
	unsigned long flags;
	int rc = 0;

	// The copy of the contents is ours to make, under completion_lock.
	if (mode == MIGRATE_MODE_SYNC_NO_COPY)
		return -EINVAL;
	// aio_ring_free clears private_data under this lock, so a context found here stays allocated
	// until the lock is released.
	spin_lock(&mapping->private_lock);
	ctx = (struct kioctx *)mapping->private_data;
	if (!ctx) {
		rc = -EINVAL;
		goto out;
	}
	// A reader or the set-up holds the ring: try again later.
	if (!mutex_trylock(&ctx->ring_lock)) {
		// The mutex can only be tried, not waited for, because private_lock is a spin lock and
		// sleeping under it is forbidden.
		rc = -EAGAIN;
		goto out;
	}
	{
		unsigned long idx = src->page.index;
		if (idx >= (unsigned long)ctx->nr_pages) {
			rc = -EINVAL;
			goto out_unlock;
		}
		if (ctx->ring_pages[idx] != &src->page) {
			rc = -EAGAIN;
			goto out_unlock;
		}
		// ring_pages holds a reference of its own beside the page cache's, so the new page gets
		// one here. The count of 1 passed to folio_migrate_mapping accounts for the same reference
		// on the old page, which is dropped after the switch.
		get_page(&dst->page);
		rc = folio_migrate_mapping(mapping, dst, src, 1);
		if (rc) {
			put_page(&dst->page);
			goto out_unlock;
		}
		// Completions must see the copy and the pointer switch as one step: an event written to
		// the old page after the copy would be lost.
		spin_lock_irqsave(&ctx->completion_lock, flags);
		folio_migrate_copy(dst, src);
		ctx->ring_pages[idx] = &dst->page;
		spin_unlock_irqrestore(&ctx->completion_lock, flags);
		put_page(&src->page);
	}
out_unlock:
	mutex_unlock(&ctx->ring_lock);
out:
	spin_unlock(&mapping->private_lock);
	return rc;
}

static const struct address_space_operations aio_ctx_aops = {
	.dirty_folio = noop_dirty_folio,
	.migrate_folio = aio_ring_migrate_folio,
};

// Makes the file whose page cache is the ring. private_data leads page migration from the mapping
// back to the context. On success the file owns the inode; if the file cannot be made, the inode
// is dropped here and the error pointer is passed on.
static struct file *aio_private_file(struct kioctx *ctx, loff_t nr_pages)
{
	struct inode *inode = alloc_anon_inode(aio_mnt->mnt_sb);
	if (IS_ERR(inode))
		return (struct file *)inode;
	inode->i_map->a_ops = &aio_ctx_aops;
	inode->i_map->private_data = ctx;
	inode->i_size = (loff_t)PAGE_SIZE * nr_pages;
	struct file *file = alloc_file_pseudo(inode, aio_mnt, "[aio]", O_RDWR, &aio_ring_fops);
	if (IS_ERR(file))
		iput(inode);
	return file;
}

static struct aio_ring *ring_header(struct kioctx *ctx) { return (struct aio_ring *)page_address(ctx->ring_pages[0]); }

// Event slot i sits at byte 32 × (i + 1) of the ring.
static struct io_event *ring_slot(struct kioctx *ctx, unsigned int i)
{
	// The 32-byte header fills the place of one event, hence the + 1. With 4096-byte pages, 128
	// places fit in a page: event 126 gets pos 127, the last in page 0, and event 127 gets pos
	// 128, the first in page 1.
	unsigned int pos = i + 1;
	return (struct io_event *)page_address(ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE]) + pos % AIO_EVENTS_PER_PAGE;
}

// Releases whatever aio_ring_setup managed to build, judging by ring_file, nr_pages and
// ring_pages, so a half-built ring can be passed in as well as a complete one.
static void aio_ring_free(struct kioctx *ctx)
{
	if (ctx->ring_file) {
		struct file *file = ctx->ring_file;
		struct inode *inode = file_inode(file);

		// The file is cut off from the context before the pages go. Truncation drops the page
		// cache's references, and clearing private_data makes a later migration fail with EINVAL
		// instead of reaching a context about to be freed.
		truncate_setsize(inode, 0);
		spin_lock(&inode->i_map->private_lock);
		inode->i_map->private_data = nullptr;
		ctx->ring_file = nullptr;
		spin_unlock(&inode->i_map->private_lock);
		fput(file);
	}
	for (long i = 0; i < ctx->nr_pages; i++) {
		if (ctx->ring_pages[i]) {
			put_page(ctx->ring_pages[i]);
			ctx->ring_pages[i] = nullptr;
		}
	}
	// A small ring uses the array inside the context, which is freed along with it; kfree is right
	// only for a separately allocated array.
	if (ctx->ring_pages && ctx->ring_pages != ctx->internal_pages) {
		kfree(ctx->ring_pages);
		ctx->ring_pages = nullptr;
	}
}

// Builds and maps a ring for at least nr_events events; the caller holds ring_lock. Capacity is
// recomputed from whole pages, so it can exceed the request: with 4096-byte pages, 256 events
// become 258, need 8288 bytes, take 3 pages and leave (12288 - 32) / 32 = 383 slots.
static int aio_ring_setup(struct kioctx *ctx, unsigned int nr_events)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate;
	unsigned long size;
	long nr_pages;
	struct file *file;

	// Room for the head/tail overlap and one spare.
	nr_events += 2;
	size = sizeof(struct aio_ring) + sizeof(struct io_event) * (unsigned long)nr_events;
	nr_pages = (long)((size + PAGE_SIZE - 1) / PAGE_SIZE);
	if (nr_pages < 0)
		return -EINVAL;

	file = aio_private_file(ctx, nr_pages);
	if (IS_ERR(file)) {
		ctx->ring_file = nullptr;
		return -ENOMEM;
	}
	// Stored before the next steps so that aio_ring_free can find the file if one of them fails.
	ctx->ring_file = file;

	ctx->ring_pages = ctx->internal_pages;
	if (nr_pages > AIO_RING_PAGES) {
		ctx->ring_pages = (struct page **)kcalloc((size_t)nr_pages, sizeof(struct page *), GFP_KERNEL);
		if (!ctx->ring_pages) {
			aio_ring_free(ctx);
			return -ENOMEM;
		}
	}
	for (long i = 0; i < nr_pages; i++) {
		struct folio *folio = __filemap_get_folio(file->f_mapping, (unsigned long)i,
							  FGP_LOCK | FGP_ACCESSED | FGP_CREAT, GFP_USER | __GFP_ZERO);
		if (IS_ERR(folio))
			break;
		// The pages are zeroed at allocation and aio_ctx_aops has no read operation, so they must
		// already count as up to date when a fault maps them.
		page_flag_set(&folio->page, PG_uptodate);
		folio_unlock(folio);
		ctx->ring_pages[i] = &folio->page;
		// Kept in step with the loop, so that after a failed allocation aio_ring_free puts exactly
		// the pages obtained so far.
		ctx->nr_pages = i + 1;
	}
	if (ctx->nr_pages != nr_pages) {
		aio_ring_free(ctx);
		return -ENOMEM;
	}

	ctx->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
	if (down_write_killable(&mm->mmap_lock)) {
		ctx->mmap_size = 0;
		aio_ring_free(ctx);
		return -EINTR;
	}
	ctx->mmap_base =
		mm_do_mmap(ctx->ring_file, 0, ctx->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0, &populate);
	up_write(&mm->mmap_lock);
	if (IS_ERR_VALUE(ctx->mmap_base)) {
		// A size of zero stands for no mapping; the teardown paths test it before calling
		// vm_munmap.
		ctx->mmap_size = 0;
		aio_ring_free(ctx);
		return -ENOMEM;
	}
	// User space gets the ring's address as its context id, and aio_context_lookup reads the table
	// index from the word at that address.
	ctx->user_id = ctx->mmap_base;
	ctx->nr_events = (unsigned int)((ctx->mmap_size - sizeof(struct aio_ring)) / sizeof(struct io_event));

	struct aio_ring *ring = ring_header(ctx);
	// All ones is beyond any table's size, so lookups fail until aio_table_add writes the real
	// index.
	ring->id = cpu_to_be32(~0U);
	ring->nr = cpu_to_be32(ctx->nr_events);
	ring->head = ring->tail = 0;
	ring->magic = cpu_to_be32(AIO_RING_MAGIC);
	ring->compat_features = cpu_to_be32(AIO_RING_COMPAT_FEATURES);
	ring->incompat_features = cpu_to_be32(AIO_RING_INCOMPAT_FEATURES);
	ring->header_length = cpu_to_be32(sizeof(struct aio_ring));
	return 0;
}

// ---- The per-process table ----

static int aio_table_add(struct kioctx *ctx, struct mm_struct *mm)
{
	struct aio_context_table *table, *old;

	spin_lock(&mm->aio_table_lock);
	// Takes the first empty slot, growing the table if there is none. The allocation may sleep, so
	// the lock is dropped for it and the search starts over: meanwhile a slot may have come free
	// or another thread may have grown the table.
	for (;;) {
		table = mm->aio_table;
		if (table) {
			for (unsigned int i = 0; i < table->nr; i++) {
				if (!table->table[i]) {
					ctx->id = i;
					rcu_assign_pointer(table->table[i], ctx);
					spin_unlock(&mm->aio_table_lock);
					// The caller still holds ring_lock, so migration cannot replace the ring's
					// first page during this write.
					ring_header(ctx)->id = cpu_to_be32(ctx->id);
					return 0;
				}
			}
		}
		// Having no table counts as one slot, so sizes run 4, 16, 64 and so on.
		unsigned int new_nr = (table ? table->nr : 1) * 4;
		spin_unlock(&mm->aio_table_lock);

		table = (struct aio_context_table *)kzalloc(
			sizeof(struct aio_context_table) + sizeof(struct kioctx *) * new_nr, GFP_KERNEL);
		if (!table)
			return -ENOMEM;
		table->nr = new_nr;

		spin_lock(&mm->aio_table_lock);
		old = mm->aio_table;
		if (!old) {
			rcu_assign_pointer(mm->aio_table, table);
		} else if (table->nr > old->nr) {
			// Contexts keep their index in the bigger table, since that index is already stored in
			// ctx->id and in the ring header. Lookups may still be reading the old table, so it is
			// freed after a grace period.
			memcpy(table->table, old->table, old->nr * sizeof(struct kioctx *));
			rcu_assign_pointer(mm->aio_table, table);
			kfree_rcu(old, rcu);
		} else {
			// Another thread installed a table at least this large while the lock was dropped.
			kfree(table);
		}
	}
}

// Gives back what aio_context_create charged. If the books do not balance, the total stops at zero
// with a warning; wrapping to a huge value would make every later io_setup fail.
static void aio_nr_release(unsigned int nr)
{
	spin_lock(&aio_nr_lock);
	if (WARN_ON(aio_nr < nr))
		aio_nr = 0;
	else
		aio_nr -= nr;
	spin_unlock(&aio_nr_lock);
}

// ---- Teardown ----

static void aio_context_free(struct work_struct *work)
{
	// Runs on a workqueue because truncating and releasing the ring file may sleep, which the
	// count's callback may not.
	struct kioctx *ctx = container_of(work, struct kioctx, free_rwork.work);

	aio_ring_free(ctx);
	free_percpu(ctx->cpu);
	percpu_ref_exit(&ctx->reqs);
	percpu_ref_exit(&ctx->users);
	kmem_cache_free(kioctx_cachep, ctx);
}

static void aio_context_reqs_gone(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, reqs);

	// The waiter may be counting several contexts: exit_aio waits for the whole table,
	// sys_io_destroy for one. Whichever context brings the count to zero wakes it.
	if (ctx->rq_wait && atomic_dec_and_test(&ctx->rq_wait->count))
		complete(&ctx->rq_wait->comp);
	// Lookups under RCU may still see the context until a grace period ends.
	INIT_WORK(&ctx->free_rwork.work, aio_context_free);
	queue_rcu_work(system_wq, &ctx->free_rwork);
}

struct aio_kiocb;
static void aio_cancel_all(struct kioctx *ctx);

// Runs when the last system call using a killed context has let go. Cancelling makes waiting
// requests end soon. The put drops the reference taken in aio_context_create, so from here the
// requests in flight alone keep the context alive.
static void aio_context_users_gone(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, users);

	aio_cancel_all(ctx);
	percpu_ref_kill(&ctx->reqs);
	percpu_ref_put(&ctx->reqs);
}

// Takes a context out of service without freeing it. The exchange on dead lets one caller through;
// a second gets EINVAL and must not wait, because its wait is never stored.
static int aio_context_kill(struct mm_struct *mm, struct kioctx *ctx, struct ctx_rq_wait *wait)
{
	spin_lock(&mm->aio_table_lock);
	if (atomic_xchg(&ctx->dead, 1)) {
		spin_unlock(&mm->aio_table_lock);
		return -EINVAL;
	}
	struct aio_context_table *table = mm->aio_table;
	WARN_ON(!table || ctx->id >= table->nr || table->table[ctx->id] != ctx);
	if (table && ctx->id < table->nr)
		rcu_assign_pointer(table->table[ctx->id], nullptr);
	spin_unlock(&mm->aio_table_lock);

	// Threads asleep in aio_get_events hold users references. Woken, they find dead set and leave;
	// otherwise the teardown could hang on a sleeper whose events never come.
	wake_up_all(&ctx->wait);
	// The system-wide count drops now, not when the requests finish.
	aio_nr_release(ctx->max_reqs);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	// Must be stored before the kill, since aio_context_reqs_gone may run as soon as the counts
	// fall and reads it.
	ctx->rq_wait = wait;
	percpu_ref_kill(&ctx->users);
	return 0;
}

void exit_aio(struct mm_struct *mm)
{
	struct aio_context_table *table = mm->aio_table;
	struct ctx_rq_wait wait;

	if (!table)
		return;
	// The count starts at the table size and the empty slots are subtracted in one go after the
	// loop. With 4 slots and 1 context, it falls by 3 here and by 1 when the context ends, in
	// either order; if the subtraction reaches zero, there is nothing left to wait for.
	atomic_set(&wait.count, (int)table->nr);
	init_completion(&wait.comp);

	int skipped = 0;
	for (unsigned int i = 0; i < table->nr; ++i) {
		struct kioctx *ctx = table->table[i];
		if (!ctx) {
			skipped++;
			continue;
		}
		// The mapping goes with the address space itself.
		ctx->mmap_size = 0;
		aio_context_kill(mm, ctx, &wait);
	}
	if (!atomic_sub_and_test(skipped, &wait.count))
		wait_for_completion(&wait.comp);
	RCU_INIT_POINTER(mm->aio_table, nullptr);
	kfree(table);
}

// ---- Free slots ----

static bool aio_reqs_take(struct kioctx *ctx)
{
	unsigned long flags;
	bool ret = false;

	// Interrupts stay off because a completion in interrupt context may return slots to the same
	// per-CPU count.
	local_irq_save(flags);
	struct kioctx_cpu *kcpu = this_cpu_ptr(ctx->cpu);
	if (!kcpu->reqs_available) {
		int avail = atomic_read(&ctx->reqs_available);
		// Slots move from the shared count a whole batch at a time. A failed exchange reloads
		// avail and the test is repeated. Less than a batch cannot be taken: with a batch of 95
		// and 382 free, four batches go and 2 slots stay behind until returns build up another
		// batch.
		do {
			if (avail < (int)ctx->req_batch)
				goto out;
		} while (!atomic_try_cmpxchg(&ctx->reqs_available, &avail, avail - (int)ctx->req_batch));
		kcpu->reqs_available += ctx->req_batch;
	}
	ret = true;
	kcpu->reqs_available--;
out:
	local_irq_restore(flags);
	return ret;
}

static void aio_reqs_give(struct kioctx *ctx, unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	struct kioctx_cpu *kcpu = this_cpu_ptr(ctx->cpu);
	kcpu->reqs_available += nr;
	// Surplus goes back to the shared count, but a full batch stays local for the next takers.
	// With a batch of 95, a local count of 190 becomes 95 and the shared count gains 95.
	while (kcpu->reqs_available >= ctx->req_batch * 2) {
		kcpu->reqs_available -= ctx->req_batch;
		atomic_add((int)ctx->req_batch, &ctx->reqs_available);
	}
	local_irq_restore(flags);
}

// Returns to the free pool the slots of events user space has consumed.
// A head written wrong by user space can only make this return fewer.
static void aio_refill_locked(struct kioctx *ctx, unsigned int head, unsigned int tail)
{
	unsigned int events_in_ring, completed;

	// User space can write head, so it is brought into range before the distance to tail is worked
	// out.
	head %= ctx->nr_events;
	if (head <= tail)
		events_in_ring = tail - head;
	else
		events_in_ring = ctx->nr_events - (head - tail);
	// completed_events counts events whose slots have not been returned; those between head and
	// tail are unread, and the rest have been consumed. With 383 slots, head 380 and tail 3, 383 -
	// 377 = 6 are unread, so of 10 completed events 4 give back their slots.
	completed = ctx->completed_events;
	if (events_in_ring < completed)
		completed -= events_in_ring;
	else
		completed = 0;
	if (!completed)
		return;
	ctx->completed_events -= completed;
	aio_reqs_give(ctx, completed);
}

// Slots are otherwise returned when a later request completes. A submitter that finds none free
// may have nothing in flight to do that, so it collects the consumed ones itself.
static void aio_reqs_refill(struct kioctx *ctx)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->completion_lock, flags);
	if (ctx->completed_events) {
		unsigned int head = be32_to_cpu(READ_ONCE(ring_header(ctx)->head));
		aio_refill_locked(ctx, head, ctx->tail);
	}
	spin_unlock_irqrestore(&ctx->completion_lock, flags);
}

static bool aio_get_req_slot(struct kioctx *ctx)
{
	if (aio_reqs_take(ctx))
		return true;
	aio_reqs_refill(ctx);
	return aio_reqs_take(ctx);
}

// ---- Contexts ----

static struct kioctx *aio_context_create(unsigned int nr_events)
{
	// The order matters: limits, then counts and ring, then the charge to aio_nr, and the table
	// last, because from that point other threads can find the context. On failure the labels at
	// the end undo the steps already taken.
	struct mm_struct *mm = current->mm;
	struct kioctx *ctx;
	int err = -ENOMEM;
	// aio_nr is charged with the number asked for, before it is enlarged, and aio_context_kill
	// releases this same number.
	unsigned int max_reqs = nr_events;

	// Up to half the slots may sit in per-CPU counts: double the ring.
	nr_events = (nr_events > 4 * AIO_NR_CPUS ? nr_events : 4 * AIO_NR_CPUS) * 2;
	if (nr_events > AIO_MAX_EVENTS)
		return (struct kioctx *)ERR_PTR(-EINVAL);
	// The doubling is done in 32 bits and can wrap: 0x80000000 becomes 0, passes the test above
	// and is turned away here.
	if (!nr_events || (unsigned long)max_reqs > aio_max_nr)
		return (struct kioctx *)ERR_PTR(-EAGAIN);

	ctx = (struct kioctx *)kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL);
	if (!ctx)
		return (struct kioctx *)ERR_PTR(-ENOMEM);
	ctx->max_reqs = max_reqs;
	spin_lock_init(&ctx->ctx_lock);
	spin_lock_init(&ctx->completion_lock);
	__mutex_init(&ctx->ring_lock, "&ctx->ring_lock", nullptr);
	// Page migration must not see a half-built ring.
	mutex_lock(&ctx->ring_lock);
	__init_waitqueue_head(&ctx->wait, "&ctx->wait", nullptr);
	INIT_LIST_HEAD(&ctx->active_reqs);

	if (percpu_ref_init(&ctx->users, aio_context_users_gone, 0, GFP_KERNEL))
		goto err;
	if (percpu_ref_init(&ctx->reqs, aio_context_reqs_gone, 0, GFP_KERNEL))
		goto err;
	ctx->cpu = alloc_percpu(struct kioctx_cpu);
	if (!ctx->cpu)
		goto err;

	err = aio_ring_setup(ctx, nr_events);
	if (err < 0)
		goto err;

	// One slot fewer than the ring holds, because head equal to tail means empty and a completely
	// full ring would look the same. With 383 slots, 382 requests may be in flight and a batch is
	// 382 / 4 = 95.
	atomic_set(&ctx->reqs_available, (int)ctx->nr_events - 1);
	ctx->req_batch = (ctx->nr_events - 1) / (AIO_NR_CPUS * 4);
	// A batch of zero would keep aio_reqs_give looping for ever.
	if (ctx->req_batch < 1)
		ctx->req_batch = 1;

	spin_lock(&aio_nr_lock);
	// The limit is tested again under the lock, now with the other contexts counted in; the second
	// comparison catches a sum that wrapped.
	if (aio_nr + ctx->max_reqs > aio_max_nr || aio_nr + ctx->max_reqs < aio_nr) {
		spin_unlock(&aio_nr_lock);
		err = -EAGAIN;
		goto err_ctx;
	}
	aio_nr += ctx->max_reqs;
	spin_unlock(&aio_nr_lock);

	// Beyond the initial references, the one on users belongs to the caller and is dropped by
	// sys_io_setup. The one on reqs stands for all users together and is dropped by
	// aio_context_users_gone.
	percpu_ref_get(&ctx->users);
	percpu_ref_get(&ctx->reqs);

	err = aio_table_add(ctx, mm);
	if (err)
		goto err_cleanup;

	mutex_unlock(&ctx->ring_lock);
	return ctx;

err_cleanup:
	aio_nr_release(ctx->max_reqs);
err_ctx:
	// The context never got into the table, so aio_context_kill does not apply and its parts are
	// undone one by one.
	atomic_set(&ctx->dead, 1);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	aio_ring_free(ctx);
err:
	mutex_unlock(&ctx->ring_lock);
	free_percpu(ctx->cpu);
	percpu_ref_exit(&ctx->reqs);
	percpu_ref_exit(&ctx->users);
	kmem_cache_free(kioctx_cachep, ctx);
	return (struct kioctx *)ERR_PTR(err);
}

// Finds a context by its ring address and returns it with a users reference that the caller must
// put, or null. The index comes from ring memory that user space can write, so an entry is
// accepted only if its user_id equals the address given.
struct kioctx *aio_context_lookup(unsigned long ctx_id)
{
	struct mm_struct *mm = current->mm;
	struct kioctx *ctx, *ret = nullptr;
	__be32 id_be;

	if (!mm || !access_ok(ctx_id, sizeof(id_be)))
		return nullptr;
	if (copy_from_user(&id_be, (const void __user *)ctx_id, sizeof(id_be)))
		return nullptr;
	unsigned int id = be32_to_cpu(id_be);

	rcu_read_lock();
	struct aio_context_table *table = rcu_dereference(mm->aio_table);
	if (!table || id >= table->nr)
		goto out;
	// Clamped so that a speculated load stays inside the table.
	id &= (id < table->nr) ? ~0U : 0U;
	ctx = rcu_dereference(table->table[id]);
	// Taking a reference fails on a killed count, so a context in teardown is not returned even if
	// RCU readers still see it in the table.
	if (ctx && ctx->user_id == ctx_id && percpu_ref_tryget_live(&ctx->users))
		ret = ctx;
out:
	rcu_read_unlock();
	return ret;
}

long sys_io_setup(struct pt_regs *regs)
{
	unsigned int nr_events = (unsigned int)regs->gpr[3];
	auto *ctxp = (u32 __user *)regs->gpr[4];
	struct kioctx *ioctx;
	__be32 ctx;

	if (copy_from_user(&ctx, ctxp, sizeof(ctx)))
		return -EFAULT;
	// A non-zero word could be the id of a context still in use, so it is refused rather than
	// overwritten.
	if (ctx || !nr_events)
		return -EINVAL;
	ioctx = aio_context_create(nr_events);
	if (IS_ERR(ioctx))
		return PTR_ERR(ioctx);
	ctx = cpu_to_be32((u32)ioctx->user_id);
	long ret = 0;
	if (copy_to_user(ctxp, &ctx, sizeof(ctx))) {
		// Without the id, user space could not destroy the context, so it is killed right away.
		// Nobody waits for it, hence the null.
		aio_context_kill(current->mm, ioctx, nullptr);
		ret = -EFAULT;
	}
	percpu_ref_put(&ioctx->users);
	return ret;
}

long sys_io_destroy(struct pt_regs *regs)
{
	struct kioctx *ioctx = aio_context_lookup(regs->gpr[3]);
	if (!ioctx)
		return -EINVAL;
	struct ctx_rq_wait wait;
	init_completion(&wait.comp);
	atomic_set(&wait.count, 1);
	int ret = aio_context_kill(current->mm, ioctx, &wait);
	// This reference must go before the wait. The reqs count is killed only when the users count
	// ends, so waiting while holding a users reference would never finish.
	percpu_ref_put(&ioctx->users);
	// Every request has ended once the context's last reference went.
	if (!ret)
		wait_for_completion(&wait.comp);
	return ret;
}

// ---- Completions ----

struct aio_fsync_req {
	struct file *file;
	struct work_struct work;
	bool datasync;
	// The submitter's identity, needed because the sync runs in a worker thread.
	const struct cred *creds;
};

struct aio_poll_request {
	struct file *file;
	// The queue that holds the wait entry; becomes null when a POLLFREE wake-up announces that the
	// queue is going away.
	struct wait_queue_head *head;
	__poll_t events;
	// Makes the work item finish the request even though the file is not ready.
	bool cancelled;
	// The work item is queued or running, so wake-ups leave the completion to it.
	bool work_scheduled;
	// A wake-up came while the work was pending. The work then runs once more instead of going
	// back to waiting, or that event would be missed.
	bool work_need_resched;
	struct wait_queue_entry wait;
	struct work_struct work;
};

// The event to come, in native byte order until aio_complete_event converts it. obj is the user
// address of the control block, which sys_io_cancel also searches by.
struct aio_result {
	u64 data;
	u64 obj;
	s64 res;
	s64 res2;
};

// One request. The opcode decides which union member is in use, yet iocb_destroy can release the
// file through ki_filp without knowing which.
struct aio_kiocb {
	// The file pointer comes first in every variant.
	union {
		struct file *ki_filp;
		struct kiocb rw;
		struct aio_fsync_req fsync;
		struct aio_poll_request poll;
	};
	struct kioctx *ki_ctx;
	kiocb_cancel_fn *ki_cancel;
	struct aio_result ki_res;
	// Linked into ctx->active_reqs while the request can be cancelled, otherwise empty; changed
	// under ctx_lock once the request has been set up.
	struct list_head ki_list;
	// Starts at 2: one reference for the submitter and one for whoever completes the request.
	atomic_t ki_refcnt;
	struct eventfd_ctx *ki_eventfd;
};

// Publishes a result and wakes readers. It writes at the kernel's own ctx->tail, since the copy in
// the ring can be altered by user space. Nothing here tests for a full ring: the slot taken at
// submission is what reserves the room.
static void aio_complete_event(struct aio_kiocb *iocb)
{
	struct kioctx *ctx = iocb->ki_ctx;
	unsigned long flags;
	unsigned int tail, head;

	spin_lock_irqsave(&ctx->completion_lock, flags);
	tail = ctx->tail;
	if (++tail >= ctx->nr_events)
		tail = 0;
	struct io_event *ev = ring_slot(ctx, ctx->tail);
	ev->data = cpu_to_be64(iocb->ki_res.data);
	ev->obj = cpu_to_be64(iocb->ki_res.obj);
	ev->res = cpu_to_be64((u64)iocb->ki_res.res);
	ev->res2 = cpu_to_be64((u64)iocb->ki_res.res2);
	// The event must be in place before user space can see the tail move.
	smp_wmb();
	ctx->tail = tail;
	struct aio_ring *ring = ring_header(ctx);
	head = be32_to_cpu(READ_ONCE(ring->head));
	WRITE_ONCE(ring->tail, cpu_to_be32(tail));
	ctx->completed_events++;
	// With just the event added now there is nothing to return, because head was read before user
	// space could see the new tail.
	if (ctx->completed_events > 1)
		aio_refill_locked(ctx, head, tail);
	spin_unlock_irqrestore(&ctx->completion_lock, flags);

	if (iocb->ki_eventfd)
		eventfd_signal(iocb->ki_eventfd, 1);
	// Puts the tail store before the look at the wait queue. aio_get_events queues itself before
	// it reads the ring, so either it sees this event or it is seen here and woken.
	smp_mb();
	if (waitqueue_active(&ctx->wait))
		wake_up(&ctx->wait);
}

// Handles a partly set-up request too, hence the null tests. Dropping the reqs reference may start
// the freeing of the context, so nothing here may touch the ring afterwards.
static void iocb_destroy(struct aio_kiocb *iocb)
{
	if (iocb->ki_eventfd)
		eventfd_ctx_put(iocb->ki_eventfd);
	if (iocb->ki_filp)
		fput(iocb->ki_filp);
	percpu_ref_put(&iocb->ki_ctx->reqs);
	kmem_cache_free(kiocb_cachep, iocb);
}

// The event is written once both the submitter and the completer are done.
static void iocb_put(struct aio_kiocb *iocb)
{
	if (atomic_dec_and_test(&iocb->ki_refcnt)) {
		aio_complete_event(iocb);
		iocb_destroy(iocb);
	}
}

// ctx_lock is held with interrupts off across the cancel calls, so a cancel function must neither
// sleep nor take that lock. aio_poll_cancel keeps to this by leaving the completion to a work
// item.
static void aio_cancel_all(struct kioctx *ctx)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->ctx_lock, flags);
	while (!list_empty(&ctx->active_reqs)) {
		struct aio_kiocb *req = list_first_entry(&ctx->active_reqs, struct aio_kiocb, ki_list);
		req->ki_cancel(&req->rw);
		list_del_init(&req->ki_list);
	}
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

// Makes a read or write cancellable by listing it where sys_io_cancel and the teardown look. It
// may be called once per request; aio_complete_rw takes the request off the list again.
void kiocb_set_cancel_fn(struct kiocb *iocb, kiocb_cancel_fn *cancel)
{
	struct aio_kiocb *req;
	unsigned long flags;

	// Only asynchronous reads and writes sit inside an aio_kiocb.
	if (!(iocb->ki_flags & IOCB_AIO_RW))
		return;
	req = container_of(iocb, struct aio_kiocb, rw);
	if (WARN_ON_ONCE(!list_empty(&req->ki_list)))
		return;
	struct kioctx *ctx = req->ki_ctx;
	spin_lock_irqsave(&ctx->ctx_lock, flags);
	list_add_tail(&req->ki_list, &ctx->active_reqs);
	req->ki_cancel = cancel;
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

// ---- Reading events ----

static long aio_ring_read(struct kioctx *ctx, struct io_event __user *event, long nr)
{
	// Copies up to nr events, starting at head; the caller holds ring_lock. If a copy faults, head
	// stays where it was, so even the events already copied in this call will be read again.
	struct aio_ring *ring = ring_header(ctx);
	unsigned int head, tail;
	long ret = 0;

	head = be32_to_cpu(READ_ONCE(ring->head));
	tail = be32_to_cpu(READ_ONCE(ring->tail));
	// The events up to tail were written before tail was.
	smp_rmb();
	if (head == tail)
		return 0;
	// User space can write both indices, so they are reduced to the ring's range before they
	// select a page.
	head %= ctx->nr_events;
	tail %= ctx->nr_events;
	while (ret < nr) {
		if (head == tail)
			break;
		// A run stops at tail, the ring's end, the page's edge or nr, whichever comes first. With
		// 383 slots, 4096-byte pages, head 126 and tail 200, the first run is 1 event because pos
		// 127 is the page's last place; the second takes the other 73 from page 1.
		long avail = (long)((head <= tail ? tail : ctx->nr_events) - head);
		unsigned int pos = head + 1;
		long in_page = (long)(AIO_EVENTS_PER_PAGE - pos % AIO_EVENTS_PER_PAGE);
		if (avail > in_page)
			avail = in_page;
		if (avail > nr - ret)
			avail = nr - ret;
		if (copy_to_user(event + ret, ring_slot(ctx, head), sizeof(struct io_event) * (unsigned long)avail))
			return -EFAULT;
		ret += avail;
		head = (head + (unsigned int)avail) % ctx->nr_events;
	}
	WRITE_ONCE(ring->head, cpu_to_be32(head));
	return ret;
}

// Makes one pass over the ring, adds what it read to *i and returns true when the caller should
// stop. An error or a dead context stops it too, but the code is stored in *i only if nothing was
// read before, so events already delivered are still counted.
static bool aio_read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event, long *i)
{
	mutex_lock(&ctx->ring_lock);
	long ret = aio_ring_read(ctx, event + *i, nr - *i);
	mutex_unlock(&ctx->ring_lock);
	if (ret > 0)
		*i += ret;
	if (atomic_read(&ctx->dead))
		ret = -EINVAL;
	if (!*i)
		*i = ret;
	return ret < 0 || *i >= min_nr;
}

static long aio_get_events(unsigned long ctx_id, long min_nr, long nr, struct io_event __user *events,
			   struct timespec64 *ts)
{
	// No timeout means waiting without limit, and a zero timeout means a single look at the ring.
	ktime_t until = ts ? timespec64_to_ktime(*ts) : KTIME_MAX;
	struct kioctx *ioctx = aio_context_lookup(ctx_id);
	long ret = -EINVAL;

	if (!ioctx)
		return -EINVAL;
	if (min_nr >= 0 && min_nr <= nr) {
		long got = 0;

		if (until == 0) {
			aio_read_events(ioctx, min_nr, nr, events, &got);
		} else if (!aio_read_events(ioctx, min_nr, nr, events, &got)) {
			struct hrtimer_sleeper t;
			struct wait_queue_entry w;

			init_wait_entry(&w, 0);
			if (until != KTIME_MAX) {
				hrtimer_init_sleeper(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
				hrtimer_set_expires_range_ns(&t.timer, until, current->timer_slack);
				hrtimer_sleeper_start_expires(&t, HRTIMER_MODE_REL);
			}
			for (;;) {
				// Joins the queue before reading the ring, so an event that lands between the read
				// and schedule causes a wake-up instead of being missed.
				prepare_to_wait(&ioctx->wait, &w, TASK_INTERRUPTIBLE);
				if (aio_read_events(ioctx, min_nr, nr, events, &got) || signal_pending(current))
					break;
				// The timer clears t.task when it fires. The test comes after the read, so a
				// thread woken by the timer still takes one last look at the ring.
				if (until != KTIME_MAX && !t.task)
					break;
				schedule();
			}
			finish_wait(&ioctx->wait, &w);
			// t lives on this stack, so the timer must be stopped before the function returns.
			if (until != KTIME_MAX)
				hrtimer_cancel(&t.timer);
		}
		// May be a count, zero or an error. A signal that arrives with nothing read gives zero,
		// which the system calls turn into their own error codes.
		ret = got;
	}
	percpu_ref_put(&ioctx->users);
	return ret;
}

long sys_io_getevents(struct pt_regs *regs)
{
	const void __user *timeout = (const void __user *)regs->gpr[7];
	struct timespec64 ts;

	if (timeout && get_old_timespec32(&ts, timeout))
		return -EFAULT;
	long ret = aio_get_events(regs->gpr[3], (long)regs->gpr[4], (long)regs->gpr[5],
				  (struct io_event __user *)regs->gpr[6], timeout ? &ts : nullptr);
	if (!ret && signal_pending(current))
		ret = -EINTR;
	return ret;
}

static long do_io_pgetevents(struct pt_regs *regs, bool time64)
{
	const void __user *timeout = (const void __user *)regs->gpr[7];
	const void __user *usig = (const void __user *)regs->gpr[8];
	struct timespec64 ts;

	if (timeout) {
		int err = time64 ? get_timespec64(&ts, (const struct __kernel_timespec __user *)timeout)
				 : get_old_timespec32(&ts, timeout);
		if (err)
			return -EFAULT;
	}
	// usig points to two 32-bit words: the address of a signal mask and its size.
	__be32 pair[2] = {0, 0};
	if (usig && copy_from_user(pair, usig, sizeof(pair)))
		return -EFAULT;
	int err = signal_set_user_sigmask((const void __user *)(unsigned long)be32_to_cpu(pair[0]),
					  be32_to_cpu(pair[1]));
	if (err)
		return err;
	long ret = aio_get_events(regs->gpr[3], (long)regs->gpr[4], (long)regs->gpr[5],
				  (struct io_event __user *)regs->gpr[6], timeout ? &ts : nullptr);
	bool interrupted = signal_pending(current);
	// If a signal is pending, the temporary mask stays in force so that the signal can be
	// delivered under it; otherwise the old mask comes back now.
	poll_restore_saved_sigmask_unless(interrupted);
	if (interrupted && !ret)
		ret = -ERESTARTNOHAND;
	return ret;
}

long sys_io_pgetevents(struct pt_regs *regs) { return do_io_pgetevents(regs, false); }
long sys_io_pgetevents_time64(struct pt_regs *regs) { return do_io_pgetevents(regs, true); }

// ---- Reads and writes ----

static void aio_complete_rw(struct kiocb *kiocb, long res)
{
	struct aio_kiocb *iocb = container_of(kiocb, struct aio_kiocb, rw);

	// Listed only if a cancel function was set. Completion may come from interrupt context, hence
	// the interrupt-saving lock.
	if (!list_empty_careful(&iocb->ki_list)) {
		unsigned long flags;
		spin_lock_irqsave(&iocb->ki_ctx->ctx_lock, flags);
		list_del_init(&iocb->ki_list);
		spin_unlock_irqrestore(&iocb->ki_ctx->ctx_lock, flags);
	}
	// Pairs with file_start_write in aio_write, which sets IOCB_WRITE straight after it.
	if (kiocb->ki_flags & IOCB_WRITE)
		file_end_write(kiocb->ki_filp);
	iocb->ki_res.res = res;
	iocb->ki_res.res2 = 0;
	iocb_put(iocb);
}

// The control block in native byte order, filled from one copy of user memory, so the checks and
// the later use see the same values even if user space changes the original.
struct iocb_k {
	u64 aio_data;
	u32 aio_rw_flags;
	u16 aio_lio_opcode;
	s16 aio_reqprio;
	u32 aio_fildes;
	u64 aio_buf;
	u64 aio_nbytes;
	s64 aio_offset;
	u64 aio_reserved2;
	u32 aio_flags;
	u32 aio_resfd;
};

// Fills in the kiocb, whose ki_filp is already set. Request memory is not zeroed on allocation, so
// even null fields are written. An error here refuses the request before any I/O starts.
static int aio_prep_rw(struct kiocb *req, const struct iocb_k *iocb)
{
	req->ki_complete = aio_complete_rw;
	req->private_ = nullptr;
	req->ki_pos = iocb->aio_offset;
	// IOCB_AIO_RW tells kiocb_set_cancel_fn that this kiocb sits inside an aio_kiocb.
	req->ki_flags = (int)(req->ki_filp->f_iocb_flags | IOCB_AIO_RW);
	req->ki_waitq = nullptr;
	if (iocb->aio_flags & IOCB_FLAG_RESFD)
		req->ki_flags |= IOCB_EVENTFD;
	if (iocb->aio_flags & IOCB_FLAG_IOPRIO) {
		int ret = ioprio_check_cap(iocb->aio_reqprio);
		if (ret)
			return ret;
		req->ki_ioprio = (u16)iocb->aio_reqprio;
	} else {
		req->ki_ioprio = (u16)__get_task_ioprio(current);
	}
	u32 rw_flags = iocb->aio_rw_flags;
	if (rw_flags) {
		if (rw_flags & ~RWF_SUPPORTED)
			return -EOPNOTSUPP;
		if (rw_flags & RWF_NOWAIT) {
			if (!(req->ki_filp->f_mode & FMODE_NOWAIT))
				return -EOPNOTSUPP;
			req->ki_flags |= IOCB_NOIO;
		}
		req->ki_flags |= (int)rw_flags;
		// Code that tests only for data sync must honour a full sync too, so both flags are set.
		if (rw_flags & RWF_SYNC)
			req->ki_flags |= IOCB_DSYNC;
	}
	// Nobody polls for these completions.
	req->ki_flags &= ~IOCB_HIPRI;
	return 0;
}

// For a vectored request, aio_nbytes is the number of segments, not bytes. *iovec comes back null
// if the caller's inline array was enough, otherwise pointing to heap memory, so the caller can
// pass it to kfree in both cases.
static ssize_t aio_setup_rw(int rw, const struct iocb_k *iocb, struct iovec **iovec, bool vectored,
			    struct iov_iter *iter)
{
	void __user *buf = (void __user *)(unsigned long)iocb->aio_buf;
	size_t len = (size_t)iocb->aio_nbytes;

	if (!vectored) {
		ssize_t ret = import_ubuf(rw, buf, len, iter);
		*iovec = nullptr;
		return ret;
	}
	return import_iovec(rw, (const struct iovec __user *)buf, (unsigned int)len, UIO_FASTIOV, iovec, iter);
}

// -EIOCBQUEUED means ki_complete will be called later. Any other result is final and is delivered
// here, so a read that fails at once still ends as an event and not as an io_submit error.
static void aio_rw_done(struct kiocb *req, ssize_t ret)
{
	switch (ret) {
	case -EIOCBQUEUED:
		break;
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
	case -ERESTARTNOHAND:
	case -ERESTART_RESTARTBLOCK:
		// A batch half submitted cannot be restarted.
		ret = -EINTR;
		fallthrough;
	default:
		req->ki_complete(req, (long)ret);
	}
}

// Failures before read_iter is called are returned and refuse the request. After the call the
// result goes to aio_rw_done and 0 is returned; the request may have completed by then, but the
// submitter's reference keeps it allocated.
static int aio_read(struct kiocb *req, const struct iocb_k *iocb, bool vectored)
{
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct iov_iter iter;
	struct file *file;
	int ret;

	ret = aio_prep_rw(req, iocb);
	if (ret)
		return ret;
	file = req->ki_filp;
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!file->f_op->read_iter)
		return -EINVAL;
	ssize_t sret = aio_setup_rw(ITER_DEST, iocb, &iovec, vectored, &iter);
	if (sret < 0)
		return (int)sret;
	ret = rw_verify_area(READ, file, &req->ki_pos, iov_iter_count(&iter));
	if (!ret)
		aio_rw_done(req, file->f_op->read_iter(req, &iter));
	kfree(iovec);
	return ret;
}

static int aio_write(struct kiocb *req, const struct iocb_k *iocb, bool vectored)
{
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct iov_iter iter;
	struct file *file;
	int ret;

	ret = aio_prep_rw(req, iocb);
	if (ret)
		return ret;
	file = req->ki_filp;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!file->f_op->write_iter)
		return -EINVAL;
	ssize_t sret = aio_setup_rw(ITER_SOURCE, iocb, &iovec, vectored, &iter);
	if (sret < 0)
		return (int)sret;
	ret = rw_verify_area(WRITE, file, &req->ki_pos, iov_iter_count(&iter));
	if (!ret) {
		file_start_write(file);
		// Set before write_iter, because the completion may run before that call returns and must
		// know that a write has to be ended.
		req->ki_flags |= IOCB_WRITE;
		aio_rw_done(req, file->f_op->write_iter(req, &iter));
	}
	kfree(iovec);
	return ret;
}

// ---- Syncs ----

static void aio_fsync_work(struct work_struct *work)
{
	struct aio_kiocb *iocb = container_of(work, struct aio_kiocb, fsync.work);
	const struct cred *old = override_creds(iocb->fsync.creds);

	iocb->ki_res.res = vfs_fsync(iocb->fsync.file, iocb->fsync.datasync);
	revert_creds(old);
	// Done before iocb_put, which may free the request that holds the pointer.
	put_cred(iocb->fsync.creds);
	iocb_put(iocb);
}

static int aio_fsync(struct aio_fsync_req *req, const struct iocb_k *iocb, bool datasync)
{
	if (iocb->aio_buf || iocb->aio_offset || iocb->aio_nbytes || iocb->aio_rw_flags)
		return -EINVAL;
	if (!req->file->f_op->fsync)
		return -EINVAL;
	// From here the work item owns the credentials and puts them after the sync.
	req->creds = prepare_creds();
	if (!req->creds)
		return -ENOMEM;
	req->datasync = datasync;
	INIT_WORK(&req->work, aio_fsync_work);
	schedule_work(&req->work);
	return 0;
}

// ---- Polls ----

#define AIO_POLL_EVENTS 0x27ff

// Polls the file again from a worker and either completes the request or leaves it waiting. The
// null callback in pt keeps this poll from queueing the request a second time.
static void aio_poll_complete_work(struct work_struct *work)
{
	struct aio_poll_request *req = container_of(work, struct aio_poll_request, work);
	struct aio_kiocb *iocb = container_of(req, struct aio_kiocb, poll);
	struct poll_table_struct pt = {nullptr, req->events};
	struct kioctx *ctx = iocb->ki_ctx;
	__poll_t mask = 0;

	if (!READ_ONCE(req->cancelled))
		mask = vfs_poll(req->file, &pt) & req->events;

	spin_lock_irq(&ctx->ctx_lock);
	// A null head means the queue has gone and no further wake-up can come, so the request
	// completes even if the mask is empty.
	struct wait_queue_head *head = __atomic_load_n(&req->head, __ATOMIC_ACQUIRE);
	if (head) {
		spin_lock(&head->lock);
		if (!list_empty(&req->wait.link)) {
			if (!mask && !READ_ONCE(req->cancelled)) {
				// Not ready after all: wait for the next wake-up.
				if (req->work_need_resched) {
					schedule_work(&req->work);
					req->work_need_resched = false;
				} else {
					// Hands the request back to aio_poll_wake, which may now complete it or
					// schedule the work again.
					req->work_scheduled = false;
				}
				spin_unlock(&head->lock);
				spin_unlock_irq(&ctx->ctx_lock);
				return;
			}
			list_del_init(&req->wait.link);
		}
		spin_unlock(&head->lock);
	}
	list_del_init(&iocb->ki_list);
	// The result is 0 if the request was cancelled before the file was polled.
	iocb->ki_res.res = (s64)(mask & AIO_POLL_EVENTS);
	spin_unlock_irq(&ctx->ctx_lock);
	iocb_put(iocb);
}

// Marks the request and leaves the event to the work item. An entry already off its queue means a
// wake-up has taken over the completion, so nothing is left to do; the result is 0 in both cases.
static int aio_poll_cancel(struct kiocb *iocb)
{
	struct aio_kiocb *aiocb = container_of(iocb, struct aio_kiocb, rw);
	struct aio_poll_request *req = &aiocb->poll;
	struct wait_queue_head *head = __atomic_load_n(&req->head, __ATOMIC_ACQUIRE);

	if (head) {
		spin_lock(&head->lock);
		if (!list_empty(&req->wait.link)) {
			WRITE_ONCE(req->cancelled, true);
			if (!req->work_scheduled) {
				schedule_work(&aiocb->poll.work);
				req->work_scheduled = true;
			}
		}
		spin_unlock(&head->lock);
	}
	return 0;
}

// The result is already stored. Only the put is left, and doing it from a worker keeps the eventfd
// signal from nesting inside another one.
static void aio_poll_put_work(struct work_struct *work)
{
	struct aio_poll_request *req = container_of(work, struct aio_poll_request, work);
	iocb_put(container_of(req, struct aio_kiocb, poll));
}

// Wake-up callback; key carries the events, or 0 if the waker does not name them. Named events
// that were not asked for are ignored, and others can complete the request without polling again.
// With 0, the work item has to poll the file to find out.
static int aio_poll_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	(void)mode;
	(void)sync;
	struct aio_poll_request *req = container_of(wait, struct aio_poll_request, wait);
	struct aio_kiocb *iocb = container_of(req, struct aio_kiocb, poll);
	__poll_t mask = (__poll_t)(unsigned long)key;
	unsigned long flags;

	if (mask && !(mask & req->events))
		return 0;
	if (mask && !req->work_scheduled) {
		// Ready now: complete here, unless the eventfd signal would recurse.
		struct kioctx *ctx = iocb->ki_ctx;
		bool defer = iocb->ki_eventfd && current->in_eventfd_signal;

		spin_lock_irqsave(&ctx->ctx_lock, flags);
		list_del_init(&iocb->ki_list);
		iocb->ki_res.res = (s64)(mask & AIO_POLL_EVENTS);
		list_del_init(&req->wait.link);
		if (defer) {
			INIT_WORK(&req->work, aio_poll_put_work);
			schedule_work(&req->work);
		}
		spin_unlock_irqrestore(&ctx->ctx_lock, flags);
		if (!defer)
			iocb_put(iocb);
	} else if (mask) {
		req->work_need_resched = true;
		if (mask & POLLFREE) {
			// The head goes away: leave it before it is freed.
			WRITE_ONCE(req->cancelled, true);
			list_del_init(&req->wait.link);
			// Stored last, with release order, so that whoever loads a null head also sees the
			// entry off the queue.
			__atomic_store_n(&req->head, nullptr, __ATOMIC_RELEASE);
		}
	} else {
		if (req->work_scheduled) {
			req->work_need_resched = true;
		} else {
			schedule_work(&req->work);
			req->work_scheduled = true;
		}
	}
	return 1;
}

// Carries the request into vfs_poll, where the callback gets back to it from pt, and brings queued
// and error back to aio_poll.
struct aio_poll_table {
	struct poll_table_struct pt;
	struct aio_kiocb *iocb;
	bool queued;
	int error;
};

// The file calls this from inside vfs_poll. A second call records an error and leaves the first
// registration for aio_poll to undo.
static void aio_poll_queue_proc(struct file *file, struct wait_queue_head *head, struct poll_table_struct *p)
{
	(void)file;
	struct aio_poll_table *pt = container_of(p, struct aio_poll_table, pt);

	// Only one wait queue per file can carry the request.
	if (pt->queued) {
		pt->error = -EINVAL;
		return;
	}
	pt->queued = true;
	pt->error = 0;
	pt->iocb->poll.head = head;
	add_wait_queue(head, &pt->iocb->poll.wait);
}

// Ends in one of three ways: the file is ready and the request completes here, it waits and can be
// cancelled, or it is refused. Wake-ups can arrive while vfs_poll is still running, so the outcome
// is settled afterwards under ctx_lock.
static int aio_poll(struct aio_kiocb *aiocb, const struct iocb_k *iocb)
{
	struct kioctx *ctx = aiocb->ki_ctx;
	struct aio_poll_request *req = &aiocb->poll;
	struct aio_poll_table apt;
	bool cancel = false;
	__poll_t mask;

	// aio_buf holds the wanted events here, not an address; a value wider than 16 bits is refused
	// rather than cut short.
	if ((u16)iocb->aio_buf != iocb->aio_buf)
		return -EINVAL;
	if (iocb->aio_offset || iocb->aio_nbytes || iocb->aio_rw_flags)
		return -EINVAL;

	// Errors and hang-ups are reported even if they were not asked for.
	req->events = ((__poll_t)iocb->aio_buf & AIO_POLL_EVENTS) | EPOLLERR | EPOLLHUP;
	req->head = nullptr;
	req->cancelled = false;
	req->work_scheduled = false;
	req->work_need_resched = false;
	init_waitqueue_func_entry(&req->wait, aio_poll_wake);
	INIT_WORK(&req->work, aio_poll_complete_work);

	apt.pt.qproc = aio_poll_queue_proc;
	apt.pt.key = req->events;
	apt.iocb = aiocb;
	apt.queued = false;
	// A file that registers nothing cannot be polled this way.
	apt.error = -EINVAL;

	mask = vfs_poll(req->file, &apt.pt) & req->events;
	spin_lock_irq(&ctx->ctx_lock);
	if (apt.queued) {
		struct wait_queue_head *head = req->head;
		bool on_queue = head && !list_empty(&req->wait.link);
		if (head)
			spin_lock(&head->lock);
		if (!on_queue || req->work_scheduled) {
			// A wake-up took over, or the queue went: no event of ours.
			if (apt.error)
				cancel = true;
			apt.error = 0;
			mask = 0;
		}
		if (mask || apt.error) {
			// Off the queue, the request can no longer be completed a second time by a later
			// wake-up.
			list_del_init(&req->wait.link);
		} else if (cancel) {
			// The file used a second queue, but a wake-up already owns the request, so it is too
			// late to refuse it. The flag lets a pending work item finish without waiting for
			// readiness.
			WRITE_ONCE(req->cancelled, true);
		} else if (on_queue) {
			list_add_tail(&aiocb->ki_list, &ctx->active_reqs);
			aiocb->ki_cancel = aio_poll_cancel;
		}
		if (head)
			spin_unlock(&head->lock);
	}
	if (mask) {
		aiocb->ki_res.res = (s64)(mask & AIO_POLL_EVENTS);
		// A file that is ready at once counts as success, even if it registered no queue or more
		// than one.
		apt.error = 0;
	}
	spin_unlock_irq(&ctx->ctx_lock);
	if (mask)
		iocb_put(aiocb);
	return apt.error;
}

// ---- Submission ----

static int aio_submit_one(struct kioctx *ctx, struct iocb __user *user_iocb)
{
	struct iocb raw;
	struct iocb_k iocb;
	struct aio_kiocb *req;
	int err;

	if (copy_from_user(&raw, user_iocb, sizeof(raw)))
		return -EFAULT;
	iocb.aio_data = be64_to_cpu(raw.aio_data);
	iocb.aio_rw_flags = be32_to_cpu(raw.aio_rw_flags);
	iocb.aio_lio_opcode = be16_to_cpu(raw.aio_lio_opcode);
	iocb.aio_reqprio = (s16)be16_to_cpu(raw.aio_reqprio);
	iocb.aio_fildes = be32_to_cpu(raw.aio_fildes);
	iocb.aio_buf = be64_to_cpu(raw.aio_buf);
	iocb.aio_nbytes = be64_to_cpu(raw.aio_nbytes);
	iocb.aio_offset = (s64)be64_to_cpu(raw.aio_offset);
	iocb.aio_reserved2 = be64_to_cpu(raw.aio_reserved2);
	iocb.aio_flags = be32_to_cpu(raw.aio_flags);
	iocb.aio_resfd = be32_to_cpu(raw.aio_resfd);

	if (iocb.aio_reserved2)
		return -EINVAL;
	// User pointers are 32 bits; counts stay below 2 GiB.
	if ((u32)iocb.aio_buf != iocb.aio_buf || (u32)iocb.aio_nbytes != iocb.aio_nbytes ||
	    iocb.aio_nbytes >= 0x80000000ULL)
		return -EINVAL;

	req = (struct aio_kiocb *)kmem_cache_alloc(kiocb_cachep, GFP_KERNEL);
	if (!req)
		return -EAGAIN;
	// The slot is taken before anything starts, so that the event of an accepted request has a
	// place in the ring.
	if (!aio_get_req_slot(ctx)) {
		kmem_cache_free(kiocb_cachep, req);
		return -EAGAIN;
	}
	// Keeps the context and its ring until the event has been written; iocb_destroy drops it.
	percpu_ref_get(&ctx->reqs);
	req->ki_ctx = ctx;
	INIT_LIST_HEAD(&req->ki_list);
	atomic_set(&req->ki_refcnt, 2);
	req->ki_eventfd = nullptr;
	req->ki_cancel = nullptr;

	req->ki_filp = fget(iocb.aio_fildes);
	if (!req->ki_filp) {
		err = -EBADF;
		goto out_destroy;
	}
	if (iocb.aio_flags & IOCB_FLAG_RESFD) {
		struct eventfd_ctx *eventfd = eventfd_ctx_fdget((int)iocb.aio_resfd);
		if (IS_ERR(eventfd)) {
			err = (int)PTR_ERR(eventfd);
			goto out_destroy;
		}
		req->ki_eventfd = eventfd;
	}
	{
		// sys_io_cancel refuses a control block whose key is not zero, so accepting one means
		// writing the zero back.
		__be32 zero = 0;
		if (copy_to_user(&user_iocb->aio_key, &zero, sizeof(zero))) {
			err = -EFAULT;
			goto out_destroy;
		}
	}
	req->ki_res.data = iocb.aio_data;
	req->ki_res.obj = (u64)(unsigned long)user_iocb;
	req->ki_res.res = 0;
	req->ki_res.res2 = 0;

	switch (iocb.aio_lio_opcode) {
	case IOCB_CMD_PREAD:
		err = aio_read(&req->rw, &iocb, false);
		break;
	case IOCB_CMD_PWRITE:
		err = aio_write(&req->rw, &iocb, false);
		break;
	case IOCB_CMD_PREADV:
		err = aio_read(&req->rw, &iocb, true);
		break;
	case IOCB_CMD_PWRITEV:
		err = aio_write(&req->rw, &iocb, true);
		break;
	case IOCB_CMD_FSYNC:
		err = aio_fsync(&req->fsync, &iocb, false);
		break;
	case IOCB_CMD_FDSYNC:
		err = aio_fsync(&req->fsync, &iocb, true);
		break;
	case IOCB_CMD_POLL:
		err = aio_poll(req, &iocb);
		break;
	default:
		err = -EINVAL;
		break;
	}
	// The submission reference; a refused request never reaches the ring.
	if (!err) {
		iocb_put(req);
		return 0;
	}
	// A refusal means no completion is coming, so the count falls from 2 to 1. iocb_put is avoided
	// because reaching zero there would write an event.
	if (atomic_dec_and_test(&req->ki_refcnt))
		WARN_ON_ONCE(1);
out_destroy:
	iocb_destroy(req);
	// ctx is still valid after iocb_destroy because the caller holds a users reference.
	aio_reqs_give(ctx, 1);
	return err;
}

// Stops at the first request that is refused. If any were accepted, their number is returned and
// the error is dropped; the caller meets it again when submitting the rest.
long sys_io_submit(struct pt_regs *regs)
{
	long nr = (long)regs->gpr[4];
	auto *iocbpp = (const __be32 __user *)regs->gpr[5];
	struct blk_plug plug;
	long i = 0;
	int ret = 0;

	if (nr < 0)
		return -EINVAL;
	struct kioctx *ctx = aio_context_lookup(regs->gpr[3]);
	if (!ctx)
		return -EINVAL;
	if (nr > (long)ctx->nr_events)
		nr = (long)ctx->nr_events;
	// Plugging holds block requests back so that neighbours can be merged, and is used for three
	// or more. nr does not change before the matching test that ends it.
	if (nr > 2)
		blk_start_plug(&plug);
	for (i = 0; i < nr; i++) {
		__be32 user_iocb;
		if (copy_from_user(&user_iocb, iocbpp + i, sizeof(user_iocb))) {
			ret = -EFAULT;
			break;
		}
		ret = aio_submit_one(ctx, (struct iocb __user *)(unsigned long)be32_to_cpu(user_iocb));
		if (ret)
			break;
	}
	if (nr > 2)
		blk_finish_plug(&plug);
	percpu_ref_put(&ctx->users);
	return i ? i : ret;
}

// Looks up a request by the address of its control block. Only requests with a cancel function are
// on the list, so a sync, for example, gives EINVAL as if it did not exist.
long sys_io_cancel(struct pt_regs *regs)
{
	auto *iocb = (struct iocb __user *)regs->gpr[4];
	u64 obj = (u64)(unsigned long)iocb;
	struct aio_kiocb *kiocb;
	__be32 key;
	int ret = -EINVAL;

	if (copy_from_user(&key, &iocb->aio_key, sizeof(key)))
		return -EFAULT;
	if (key)
		return -EINVAL;
	struct kioctx *ctx = aio_context_lookup(regs->gpr[3]);
	if (!ctx)
		return -EINVAL;
	spin_lock_irq(&ctx->ctx_lock);
	list_for_each_entry(kiocb, &ctx->active_reqs, ki_list) {
		if (kiocb->ki_res.obj == obj) {
			ret = kiocb->ki_cancel(&kiocb->rw);
			// Taken off the list so that neither a second cancel nor the teardown calls its cancel
			// function again.
			list_del_init(&kiocb->ki_list);
			break;
		}
	}
	spin_unlock_irq(&ctx->ctx_lock);
	// The event of a cancelled request still arrives through the ring.
	if (!ret)
		ret = -EINPROGRESS;
	percpu_ref_put(&ctx->users);
	return ret;
}

// ---- Start-up ----

static struct ctl_table aio_sysctls[] = {
	{
		.procname = "aio-nr",
		.data = &aio_nr,
		.maxlen = sizeof(aio_nr),
		.mode = 0444,
		.proc_handler = proc_doulongvec_minmax,
	},
	{
		.procname = "aio-max-nr",
		.data = &aio_max_nr,
		.maxlen = sizeof(aio_max_nr),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
	},
};

// Failure here stops the boot, through the panic for the mount and SLAB_PANIC for the caches, so
// the rest of the code uses all three without testing them.
int __init aio_start_up(void)
{
	aio_mnt = kern_mount(&aio_fs);
	if (IS_ERR(aio_mnt))
		panic("Failed to create aio fs mount.");
	kiocb_cachep = kmem_cache_create("aio_kiocb", sizeof(struct aio_kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					 nullptr);
	kioctx_cachep =
		kmem_cache_create("kioctx", sizeof(struct kioctx), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	register_sysctl_init("fs", aio_sysctls, "aio_sysctls", ARRAY_SIZE(aio_sysctls));
	return 0;
}
device_initcall(aio_start_up);
