// Futex identities, the bucket table, user-word access, waiter records,
// and the futex state of a task at creation, exec and exit with its robust
// list.
#include "futex.h"

#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/mutex.h>
#include <zelvo/rwsem.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/gup.h>
#include <zelvo/rmap.h>
#include <zelvo/fs.h>
#include <zelvo/xattr.h>
#include <zelvo/pagefault.h>
#include <zelvo/uaccess.h>
#include <zelvo/irqflags.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <arch/futex.h>

// ---- The bucket table ----

static struct futex_bucket *futex_buckets;
// A power of two, so futex_bucket_of can turn a hash into an index with a mask.
static unsigned long futex_bucket_count;

int futex_bucket_table_init(void)
{
	unsigned int shift;

	// Asking for 256 entries with both limits at 256 pins the size: shift comes back as 8 and the
	// count becomes 256.
	futex_buckets = (struct futex_bucket *)alloc_system_hash_table("futex", sizeof(struct futex_bucket), 256, 0,
								       0, &shift, nullptr, 256, 256);
	futex_bucket_count = 1UL << shift;
	for (unsigned long i = 0; i < futex_bucket_count; i++)
		plist_head_init(&futex_buckets[i].chain);
	return 0;
}
core_initcall(futex_bucket_table_init);

// s must lie between 1 and 31; with 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
static inline u32 rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

// The final mix of the lookup3 hash over words 0-2, seeded with word 3.
struct futex_bucket *futex_bucket_of(const struct futex_ident *key)
{
	u32 a, b, c;

	a = b = c = 0xdeadbeefU + 12 + key->word[3];
	a += key->word[0];
	b += key->word[1];
	c += key->word[2];
	c ^= b;
	c -= rol32(b, 14);
	a ^= c;
	a -= rol32(c, 11);
	b ^= a;
	b -= rol32(a, 25);
	c ^= b;
	c -= rol32(b, 16);
	a ^= c;
	a -= rol32(c, 4);
	b ^= a;
	b -= rol32(a, 14);
	c ^= b;
	c -= rol32(b, 24);
	// Equal identities land in the same bucket, but different ones can share it, so a chain walk
	// must still compare identities as futex_first_waiter does.
	return &futex_buckets[c & (futex_bucket_count - 1)];
}

struct futex_bucket *futex_bucket_lock(struct futex_waiter *w)
{
	struct futex_bucket *b = futex_bucket_of(&w->ident);

	w->lock_ptr = &b->lock;
	return b;
}

// ---- Identities ----

static atomic64_t futex_sequence_counter;

// The inode's number for shared futexes, assigned on first use.
static u64 inode_futex_sequence(struct inode *inode)
{
	// Zero means no number has been assigned yet, which is why a counter value of zero is skipped
	// below.
	u64 old = (u64)atomic64_read(&inode->i_key_seq);

	if (old)
		return old;
	u64 seq = (u64)atomic64_inc_return(&futex_sequence_counter);
	if (WARN_ON_ONCE(!seq))
		seq = (u64)atomic64_inc_return(&futex_sequence_counter);
	// Racing callers agree on one number: if they draw 7 and 8 and 7 is stored first, the second
	// caller gets 7 back and 8 is simply never used.
	old = (u64)atomic64_cmpxchg(&inode->i_key_seq, 0, (s64)seq);
	return old ? old : seq;
}

// Builds the key that waiters and wakers must agree on. Private futexes use the mm and page
// address and never touch the page. Shared ones pin the page to learn whether anonymous memory or
// a file backs it. On failure the key may be partly written and must not be used.
int futex_ident_get(u32 __user *uaddr, bool shared, struct futex_ident *key, enum futex_access rw)
{
	unsigned long address = (unsigned long)uaddr;
	struct mm_struct *mm = current->mm;

	// With 4 KiB pages, address 0x10ab4 splits into offset 0xab4 here and page address 0x10000
	// below. The alignment check leaves the low two bits of the offset zero.
	key->word[3] = address & (PAGE_SIZE - 1);
	if (address & 3)
		return -EINVAL;
	if (address > FUTEX_USER_LAST)
		return -EFAULT;
	address &= PAGE_MASK;
	if (!shared) {
		key->word[0] = (u32)(unsigned long)mm;
		key->word[2] = (u32)address;
		return 0;
	}

	for (;;) {
		struct page *page;
		bool ro = false;
		int err = get_user_pages_fast(address, 1, GUP_WRITE, &page);

		// A caller that only reads can use a file page mapped read-only, so a failed write pin is
		// tried again without write access.
		if (err == -EFAULT && rw == FUTEX_READ) {
			err = get_user_pages_fast(address, 1, 0, &page);
			ro = true;
		}
		if (err < 0)
			return err;
		if (err == 0)
			return -EFAULT;

		struct folio *folio = page_folio(page);
		struct address_space *mapping = READ_ONCE(folio->page.mapping);
		if (!mapping) {
			// Only a page that gained a mapping meanwhile is worth another look.
			bool retry = READ_ONCE(folio->page.mapping) != nullptr;
			put_page(page);
			if (retry)
				continue;
			return -EFAULT;
		}
		if ((unsigned long)mapping & PAGE_MAPPING_ANON) {
			put_page(page);
			// The read-only fallback serves file pages only; anonymous memory must be writable.
			if (ro)
				return -EFAULT;
			key->word[0] = (u32)(unsigned long)mm;
			key->word[2] = (u32)address;
			key->word[3] |= FUTEX_IDENT_ANON;
			return 0;
		}
		// The mapping can change while the page is being looked at, for example by truncation, so
		// the lookup starts over with a fresh pin.
		if (READ_ONCE(folio->page.mapping) != mapping || !mapping->host) {
			put_page(page);
			continue;
		}
		// The number stands in for the inode pointer because the identity holds no reference, and
		// a freed inode's address could be reused by another file.
		u64 seq = inode_futex_sequence(mapping->host);
		key->word[3] |= FUTEX_IDENT_FILE;
		key->word[0] = (u32)(seq >> 32);
		key->word[1] = (u32)seq;
		// The index belongs to the folio's first page, so the position inside the folio is added:
		// index 32 and the third page give 34. It must be read before the pin is dropped.
		key->word[2] = (u32)(folio->page.index + (unsigned long)(page - &folio->page));
		put_page(page);
		return 0;
	}
}

// ---- User words ----

int futex_word_read(u32 __user *uaddr, u32 *val)
{
	if ((unsigned long)uaddr > FUTEX_USER_LAST)
		return -EFAULT;
	// With page faults disabled, a missing page yields an error instead of sleeping, so this can
	// run where sleeping is forbidden. The caller has to fault the page in and retry.
	pagefault_disable();
	int err = arch_futex_word_read(val, uaddr);
	pagefault_enable();
	return err;
}

// A return of 0 says only that the access worked. The swap took place only if *uval equals
// expected, so callers must compare the two.
int futex_word_cmpxchg(u32 *uval, u32 __user *uaddr, u32 expected, u32 newval)
{
	if ((unsigned long)uaddr > FUTEX_USER_LAST)
		return -EFAULT;
	pagefault_disable();
	int err = arch_futex_cmpxchg(uval, uaddr, expected, newval);
	pagefault_enable();
	return err;
}

int futex_word_read_sleeping(u32 __user *uaddr, u32 *val)
{
	if ((unsigned long)uaddr > FUTEX_USER_LAST)
		return -EFAULT;
	// copy_from_user returns the number of bytes left uncopied, so a partial copy also counts as a
	// fault. It may sleep to bring the page in.
	return copy_from_user(val, uaddr, sizeof(*val)) ? -EFAULT : 0;
}

// Resolves a write fault without touching the word itself. It can sleep, and the page may go away
// again afterwards, so callers must repeat their access.
int futex_make_writable(u32 __user *uaddr)
{
	struct mm_struct *mm = current->mm;

	if (!mm)
		return fixup_user_fault(nullptr, (unsigned long)uaddr, 0x1, nullptr) < 0 ? -EFAULT : 0;
	down_read(&mm->mmap_lock);
	int ret = fixup_user_fault(mm, (unsigned long)uaddr, 0x1, nullptr);
	up_read(&mm->mmap_lock);
	return ret < 0 ? ret : 0;
}

// ---- Waiters ----

const struct futex_waiter futex_waiter_template = {
	.list = {},
	.task = nullptr,
	.lock_ptr = nullptr,
	.ident = {},
	.pi_record = nullptr,
	.rt_waiter = nullptr,
	.requeue_target = nullptr,
	.bitset = FUTEX_BITSET_MATCH_ANY,
	.requeue_state = ATOMIC_INIT(0),
};

struct futex_waiter *futex_first_waiter(struct futex_bucket *b, const struct futex_ident *key)
{
	struct futex_waiter *w;

	plist_for_each_entry(w, &b->chain, list)
		if (futex_ident_equal(&w->ident, key))
			return w;
	return nullptr;
}

void futex_waiter_enqueue(struct futex_waiter *w, struct futex_bucket *b)
{
	// Real-time and deadline waiters queue by priority, all others in arrival order.
	int prio = current->policy_prio < 100 ? current->policy_prio : 100;

	// Lower values come first and equal ones keep arrival order: a waiter at 49 goes ahead of one
	// at 120, which is clamped to 100.
	plist_node_init(&w->list, prio);
	plist_add(&w->list, &b->chain);
	// The record is tied to the running task, so a task can only enqueue itself.
	w->task = current;
}

void futex_waiter_detach(struct futex_waiter *w, struct futex_bucket *b)
{
	if (WARN_ON_ONCE(plist_node_empty(&w->list)))
		return;
	plist_del(&w->list, &b->chain);
}

// Returns 1 if the record was still queued and got removed here, 0 if futex_mark_woken had already
// cleared lock_ptr. Records holding a pi_record must go through futex_waiter_dequeue_pi instead.
int futex_waiter_dequeue(struct futex_waiter *w)
{
	for (;;) {
		spinlock_t *lock = READ_ONCE(w->lock_ptr);
		if (!lock)
			return 0;
		// A requeue may have moved the record between the read and the lock.
		if (READ_ONCE(w->lock_ptr) != lock)
			continue;
		futex_waiter_detach(w, futex_bucket_of_lock(lock));
		BUG_ON(w->pi_record);
		return 1;
	}
}

void futex_waiter_dequeue_pi(struct futex_waiter *w)
{
	futex_waiter_detach(w, futex_bucket_of_lock(w->lock_ptr));
	BUG_ON(!w->pi_record);
	// Gives up the waiter's hold on the record; clearing the pointer keeps it from being put
	// twice.
	futex_pi_put(w->pi_record);
	w->pi_record = nullptr;
}

void futex_mark_woken(struct deferred_wake_list *wake, struct futex_waiter *w)
{
	if (WARN(futex_waiter_is_pi(w), "refusing to wake PI futex\n"))
		return;
	// Taken while the record is still valid, because w->task can't be read once lock_ptr is
	// cleared, yet the task is still needed for the wake list.
	struct task_struct *p = get_task_struct(w->task);
	futex_waiter_detach(w, futex_bucket_of_lock(w->lock_ptr));
	// The last touch of the record: the waiter may return and reuse its stack from here on.
	smp_mb();
	// If the null became visible before the detach, the waiter could leave and reuse its stack
	// while the chain still pointed into it.
	WRITE_ONCE(w->lock_ptr, nullptr);
	deferred_wake_list_add_ref(wake, p);
}

struct hrtimer_sleeper *futex_timeout_init(const ktime_t *time, struct hrtimer_sleeper *timeout, unsigned int flags,
					   u64 slack)
{
	// No time means no timeout; the null result can be passed straight to futex_timeout_cancel.
	if (!time)
		return nullptr;
	hrtimer_init_sleeper(timeout, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	// *time is an absolute time on the chosen clock, and the timer may fire anywhere from *time to
	// *time + slack. It is set up here but not started.
	hrtimer_set_expires_range_ns(&timeout->timer, *time, slack);
	return timeout;
}

void futex_timeout_cancel(struct hrtimer_sleeper *to)
{
	if (to)
		hrtimer_cancel(&to->timer);
}

// ---- Robust lists ----

// Reads one list word: the address with the PI mark split off.
static int robust_entry_read(u32 __user *where, u32 *entry, bool *pi)
{
	u32 v;

	// Bit 0 carries the mark, so 0x8001 reads as address 0x8000 with pi true. Nothing is stored on
	// failure.
	if ((unsigned long)where > FUTEX_USER_LAST || copy_from_user(&v, where, sizeof(v)))
		return -EFAULT;
	*entry = v & ~1U;
	*pi = v & 1;
	return 0;
}

// Marks the word as left by a dead owner and wakes one waiter if needed. A nonzero result makes
// robust_list_walk stop.
int robust_futex_owner_died(u32 __user *uaddr, struct task_struct *tsk, bool pi, bool pending)
{
	u32 uval, nval, found;

	if ((unsigned long)uaddr & 3)
		return -1;
	for (;;) {
		if (futex_word_read_sleeping(uaddr, &uval))
			return -1;
		// An owner that died before taking the lock: the next waiter must try it.
		if (pending && !pi && !(uval & FUTEX_TID_MASK)) {
			futex_op_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
			return 0;
		}
		// The word belongs to someone else or is already free, so it is left alone, and the walk
		// goes on.
		if ((uval & FUTEX_TID_MASK) != (u32)task_pid_vnr(tsk))
			return 0;
		// The owner's TID is dropped and only the waiters bit survives: TID 1234 with
		// FUTEX_WAITERS becomes FUTEX_WAITERS | FUTEX_OWNER_DIED.
		nval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
		int err = futex_word_cmpxchg(&found, uaddr, uval, nval);
		if (err == -EFAULT) {
			if (futex_make_writable(uaddr))
				return -1;
			continue;
		}
		if (err == -EAGAIN) {
			cond_resched();
			continue;
		}
		if (WARN_ON_ONCE(err))
			return err;
		// Another thread changed the word, perhaps by setting the waiters bit, so every check is
		// repeated on the new value.
		if (found != uval)
			continue;
		break;
	}
	// Waiters of a priority-inheritance word are handed on with its record.
	if (!pi && (uval & FUTEX_WAITERS))
		futex_op_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
	return 0;
}

// Reads the list through user addresses, so tsk must be the current task and its old address space
// must still be in place.
void robust_list_walk(struct task_struct *tsk)
{
	auto *head = (struct robust_futex_head __user *)tsk->robust_head;
	u32 entry, pending, next;
	bool pi, pending_pi, next_pi;
	s32 offset;

	if (robust_entry_read(&head->list, &entry, &pi))
		return;
	if (copy_from_user(&offset, &head->futex_offset, sizeof(offset)))
		return;
	if (robust_entry_read(&head->list_op_pending, &pending, &pending_pi))
		return;

	unsigned int limit = ROBUST_LIST_LIMIT;
	// The list is circular and ends when a link leads back to the head. Because user space can
	// build an endless loop, the limit also bounds the walk.
	while (entry != (u32)(unsigned long)&head->list) {
		// The link is read before the entry's word may be handed on.
		int rc = robust_entry_read((u32 __user *)(unsigned long)entry, &next, &next_pi);
		// The pending entry is skipped here and handled once after the loop. The offset is added
		// modulo 2^32, so entry 0x5000 with offset -16 gives 0x4ff0.
		if (entry != pending &&
		    robust_futex_owner_died((u32 __user *)(unsigned long)(entry + (u32)offset), tsk, pi, false))
			return;
		// An unreadable link ends the walk only after the current entry has been dealt with.
		if (rc)
			return;
		entry = next;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		robust_futex_owner_died((u32 __user *)(unsigned long)(pending + (u32)offset), tsk, pending_pi, true);
}

// ---- The task's futex state ----

void futex_task_init(struct task_struct *tsk)
{
	// These pointers start empty so that a task struct copied from a parent doesn't share the
	// parent's list or free its spare record.
	tsk->robust_head = nullptr;
	INIT_LIST_HEAD(&tsk->pi_records);
	tsk->pi_record_spare = nullptr;
	tsk->futex_exit_state = FUTEX_STATE_OK;
	__mutex_init(&tsk->futex_exit_mutex, "&tsk->futex_exit_mutex", nullptr);
}

// The exit mutex makes lockers that meet this task as an owner wait for the
// release instead of spinning.
static void futex_release_all(struct task_struct *tsk, unsigned int end_state)
{
	unsigned long flags;

	mutex_lock(&tsk->futex_exit_mutex);
	local_irq_save(flags);
	WRITE_ONCE(tsk->futex_exit_state, FUTEX_STATE_EXITING);
	local_irq_restore(flags);
	if (tsk->robust_head) {
		robust_list_walk(tsk);
		// Cleared so that a later release doesn't walk the same list again.
		tsk->robust_head = nullptr;
	}
	if (!list_empty(&tsk->pi_records))
		futex_pi_exit_release(tsk);
	// Set before the unlock, so that a locker waiting on the mutex finds the final state once it
	// gets in.
	WRITE_ONCE(tsk->futex_exit_state, end_state);
	mutex_unlock(&tsk->futex_exit_mutex);
}

void futex_release_at_exit(struct task_struct *tsk)
{
	futex_release_all(tsk, FUTEX_STATE_DEAD);
	// No futex operation runs for this task again.
	kfree(tsk->pi_record_spare);
	tsk->pi_record_spare = nullptr;
}

// Must run before the old address space goes. Ending in FUTEX_STATE_OK lets the task use futexes
// again in the new program.
void futex_release_at_exec(struct task_struct *tsk) { futex_release_all(tsk, FUTEX_STATE_OK); }

// Does no cleanup of its own. The state is FUTEX_STATE_EXITING only while futex_release_all holds
// the mutex, so it tells whether there is one to unlock.
void futex_exit_abandon(struct task_struct *tsk)
{
	// A fault inside the release left the mutex held.
	if (READ_ONCE(tsk->futex_exit_state) == FUTEX_STATE_EXITING)
		mutex_unlock(&tsk->futex_exit_mutex);
	WRITE_ONCE(tsk->futex_exit_state, FUTEX_STATE_DEAD);
}
