// Advisory file locks: POSIX and open-file record locks with deadlock
// detection, whole-file flock locks, leases and their breaking, and the
// listings of /proc/locks and of a descriptor's fdinfo. Every kind shares
// one record, one per-inode context with three lists, and one way of
// queueing a request behind the lock that blocks it.
#include <zelvo/filelock.h>
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/wait.h>
#include <zelvo/spinlock.h>
#include <zelvo/percpu-rwsem.h>
#include <zelvo/rcupdate.h>
#include <zelvo/jiffies.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/notifier.h>
#include <zelvo/module_ref.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sysctl.h>
#include <zelvo/syscalls.h>
#include <zelvo/kdev_t.h>
#include <zelvo/err.h>
#include <zelvo/time.h>
#include <arch/ptrace.h>

// Zero refuses new leases with -EINVAL. generic_add_lease tests it after it has dealt with a lease
// the caller already holds, so changing an existing lease still works while this is off.
int leases_enable = 1;
// Seconds a lease holder gets once a break starts. __break_lease turns it into an absolute jiffies
// deadline at that moment, so a later change does not move deadlines already set. Zero or a
// negative value sets no deadline.
int lease_break_time = 45;

static struct kmem_cache *flctx_cache;
static struct kmem_cache *filelock_cache;

// Every list change reads-locks it; /proc/locks write-locks it so that
// the lists stand still while they are printed.
static struct percpu_rw_semaphore file_rwsem;

// Held locks, for /proc/locks. One processor: one list.
static struct hlist_head file_lock_list;

// Guards the blocker tree and the hash of blocked POSIX requests.
static DEFINE_SPINLOCK(blocked_lock_lock);

// Seven bits give 128 buckets. blocked_hash_key must yield exactly this many bits, since its
// result indexes the table unchecked.
#define BLOCKED_HASH_BITS 7
static struct hlist_head blocked_hash[1 << BLOCKED_HASH_BITS];

static struct srcu_notifier_head lease_notifier_chain;

static inline u32 blocked_hash_key(fl_owner_t owner)
{
	// Multiplicative hashing: the product wraps in 32 bits and its top 7 bits, after a shift by
	// 25, become the bucket number 0 to 127. The high bits are taken because they depend on the
	// whole low half of the pointer, while the low bits of aligned pointers hardly vary.
	return ((u32)(unsigned long)owner * 0x61C88647u) >> (32 - BLOCKED_HASH_BITS);
}

static inline bool is_posix(const struct file_lock *fl) { return fl->fl_flags & FL_POSIX; }
static inline bool is_flock(const struct file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
static inline bool is_lease(const struct file_lock *fl)
{
	// These three kinds share flc_lease and the break code; leases_conflict is what keeps them
	// apart.
	return fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT);
}
static inline bool lease_breaking(const struct file_lock *fl)
{
	return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
}

// Outermost lock of the file: file_rwsem first, then a context's flc_lock, then blocked_lock_lock.
// It can sleep, so it has to be taken before either spinlock.
static inline void file_rwsem_down_read(void) { percpu_down_read(&file_rwsem); }
static inline void file_rwsem_up_read(void) { percpu_up_read(&file_rwsem); }

/* ---- Records and contexts ---- */

static struct file_lock_context *locks_get_lock_context(struct inode *inode, int type)
{
	struct file_lock_context *ctx = locks_inode_context(inode);

	// An unlock never creates a context, because without one nothing can be held. A null result
	// therefore means "nothing to unlock" for F_UNLCK and "out of memory" for the other types, and
	// callers tell the two apart by the type they passed.
	if (ctx || type == F_UNLCK)
		return ctx;
	struct file_lock_context *fresh = (struct file_lock_context *)kmem_cache_alloc(flctx_cache, GFP_KERNEL);
	if (!fresh)
		return nullptr;
	spin_lock_init(&fresh->flc_lock);
	INIT_LIST_HEAD(&fresh->flc_flock);
	INIT_LIST_HEAD(&fresh->flc_posix);
	INIT_LIST_HEAD(&fresh->flc_lease);
	// Installed once; whoever loses the race uses the winner's.
	ctx = cmpxchg(&inode->i_lock_ctx, (struct file_lock_context *)nullptr, fresh);
	if (ctx) {
		kmem_cache_free(flctx_cache, fresh);
		return ctx;
	}
	return fresh;
}

static void locks_dump_ctx_list(struct list_head *list, const char *list_type)
{
	struct file_lock *fl;

	list_for_each_entry(fl, list, fl_list)
		pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", list_type, fl->fl_owner,
			fl->fl_flags, fl->fl_type, fl->fl_pid);
}

void locks_free_lock_context(struct inode *inode)
{
	struct file_lock_context *ctx = locks_inode_context(inode);

	if (!ctx)
		return;
	if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease)) {
		pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(inode->i_super->s_dev),
			MINOR(inode->i_super->s_dev), inode->i_number);
		locks_dump_ctx_list(&ctx->flc_flock, "FLOCK");
		locks_dump_ctx_list(&ctx->flc_posix, "POSIX");
		locks_dump_ctx_list(&ctx->flc_lease, "LEASE");
	}
	inode->i_lock_ctx = nullptr;
	kmem_cache_free(flctx_cache, ctx);
}

static void locks_init_lock_heads(struct file_lock *fl)
{
	INIT_HLIST_NODE(&fl->fl_global_link);
	INIT_LIST_HEAD(&fl->fl_list);
	INIT_LIST_HEAD(&fl->fl_waiters);
	INIT_LIST_HEAD(&fl->fl_waiter_link);
	__init_waitqueue_head(&fl->fl_wait, "&fl->fl_wait", nullptr);
}

struct file_lock *locks_alloc_lock(void)
{
	struct file_lock *fl = (struct file_lock *)kmem_cache_zalloc(filelock_cache, GFP_KERNEL);

	if (fl)
		locks_init_lock_heads(fl);
	return fl;
}

void locks_init_lock(struct file_lock *fl)
{
	// For records that live on the stack. The zeroing must come before the list heads are set up.
	// Such a record ends with locks_release_private or its file-system hook, not with
	// locks_free_lock, which would hand stack memory to the slab cache.
	memset(fl, 0, sizeof(*fl));
	locks_init_lock_heads(fl);
}

void locks_release_private(struct file_lock *fl)
{
	// A record may go only when nothing can reach it: no sleeper, no list, no waiter pointing at
	// it and no blocker. A waiter left behind would keep fl_blocker aimed at freed memory.
	BUG_ON(waitqueue_active(&fl->fl_wait));
	BUG_ON(!list_empty(&fl->fl_list));
	BUG_ON(!list_empty(&fl->fl_waiters));
	BUG_ON(!list_empty(&fl->fl_waiter_link));
	BUG_ON(!hlist_unhashed(&fl->fl_global_link));

	if (fl->fl_ops) {
		if (fl->fl_ops->fl_release_private)
			fl->fl_ops->fl_release_private(fl);
		fl->fl_ops = nullptr;
	}
	// Drops the owner reference that locks_copy_conflock took through lm_get_owner. Clearing both
	// operation pointers means a second call on the same record finds nothing left to release.
	if (fl->fl_lm_ops) {
		if (fl->fl_lm_ops->lm_put_owner) {
			fl->fl_lm_ops->lm_put_owner(fl->fl_owner);
			fl->fl_owner = nullptr;
		}
		fl->fl_lm_ops = nullptr;
	}
}

void locks_free_lock(struct file_lock *fl)
{
	locks_release_private(fl);
	kmem_cache_free(filelock_cache, fl);
}

static void locks_dispose_list(struct list_head *dispose)
{
	// Records are gathered here while flc_lock is held and freed after it is dropped, so release
	// hooks run outside the spinlock. Having left its inode list, a record has fl_list free to
	// serve as the link.
	while (!list_empty(dispose)) {
		struct file_lock *fl = list_first_entry(dispose, struct file_lock, fl_list);
		list_del_init(&fl->fl_list);
		locks_free_lock(fl);
	}
}

void locks_copy_conflock(struct file_lock *dst, struct file_lock *fl)
{
	// Copies what a reader needs to know about a lock, without its file or file-system state. If
	// the lock manager counts owners, the copy takes its own reference, so the destination must
	// later pass through locks_release_private.
	dst->fl_owner = fl->fl_owner;
	dst->fl_pid = fl->fl_pid;
	dst->fl_file = nullptr;
	dst->fl_flags = fl->fl_flags;
	dst->fl_type = fl->fl_type;
	dst->fl_start = fl->fl_start;
	dst->fl_end = fl->fl_end;
	dst->fl_lm_ops = fl->fl_lm_ops;
	dst->fl_ops = nullptr;
	if (fl->fl_lm_ops && fl->fl_lm_ops->lm_get_owner)
		fl->fl_lm_ops->lm_get_owner(fl->fl_owner);
}

void locks_copy_lock(struct file_lock *dst, struct file_lock *fl)
{
	// A record that already has file-system state would lose it here.
	WARN_ON_ONCE(dst->fl_ops);
	locks_copy_conflock(dst, fl);
	// Must follow locks_copy_conflock, which sets both of these fields to null.
	dst->fl_file = fl->fl_file;
	dst->fl_ops = fl->fl_ops;
	if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
		fl->fl_ops->fl_copy_lock(dst, fl);
}

// A request record replaced by its copy hands its waiters over.
static void locks_move_blocks(struct file_lock *dst, struct file_lock *src)
{
	struct file_lock *w;

	if (list_empty(&src->fl_waiters))
		return;
	spin_lock(&blocked_lock_lock);
	// Splicing alone is not enough: the deadlock search and the /proc/locks walk climb through
	// fl_blocker, so the waiters must point at the new record before the lock is released.
	list_splice_init(&src->fl_waiters, &dst->fl_waiters);
	list_for_each_entry(w, &dst->fl_waiters, fl_waiter_link)
		w->fl_blocker = dst;
	spin_unlock(&blocked_lock_lock);
}

static inline int assign_type(struct file_lock *fl, int type)
{
	// An unknown type leaves fl_type untouched and returns -EINVAL, so lease_modify can refuse a
	// change without having altered the lease.
	switch (type) {
	case F_RDLCK:
	case F_WRLCK:
	case F_UNLCK:
		fl->fl_type = (u8)type;
		return 0;
	}
	return -EINVAL;
}

/* ---- The global list, the blocked hash and the blocker tree ---- */

static void locks_insert_global_locks(struct file_lock *fl)
{
	fl->fl_global_cpu = 0;
	hlist_add_head(&fl->fl_global_link, &file_lock_list);
}

static void locks_delete_global_locks(struct file_lock *fl)
{
	if (hlist_unhashed(&fl->fl_global_link))
		return;
	hlist_del_init(&fl->fl_global_link);
}

static void locks_insert_global_blocked(struct file_lock *waiter)
{
	// Hashed by the waiter's owner, so that what_owner_is_waiting_for can go from an owner to its
	// pending request. The link is the one held locks use for file_lock_list; one field is enough
	// because a record is either waiting or held.
	hlist_add_head(&waiter->fl_global_link, &blocked_hash[blocked_hash_key(waiter->fl_owner)]);
}

static void locks_delete_global_blocked(struct file_lock *waiter) { hlist_del_init(&waiter->fl_global_link); }

static void __locks_delete_block(struct file_lock *waiter)
{
	// Waiters behind flock locks, leases and OFD locks were never hashed; removing an unhashed
	// node does nothing, so no test is needed. Call with blocked_lock_lock held.
	locks_delete_global_blocked(waiter);
	list_del_init(&waiter->fl_waiter_link);
}

static void __locks_wake_up_blocks(struct file_lock *blocker)
{
	// Being woken is not being granted anything: a waiter is merely unlinked and has to try again.
	// It is unlinked before the wake-up because sleepers wait for fl_waiter_link to become empty.
	while (!list_empty(&blocker->fl_waiters)) {
		struct file_lock *waiter = list_first_entry(&blocker->fl_waiters, struct file_lock, fl_waiter_link);

		__locks_delete_block(waiter);
		if (waiter->fl_lm_ops && waiter->fl_lm_ops->lm_notify)
			waiter->fl_lm_ops->lm_notify(waiter);
		else
			wake_up(&waiter->fl_wait);
		// From here on its owner may free the record.
		__atomic_store_n(&waiter->fl_blocker, nullptr, __ATOMIC_RELEASE);
	}
}

int locks_delete_block(struct file_lock *waiter)
{
	// Returns 0 if the request was still queued and -ENOENT if its blocker had already let it go.
	int status = -ENOENT;

	// Shortcut without the lock. The acquire load pairs with the release store that ends a
	// wake-up: once fl_blocker reads as null, the waker has finished with this record and the
	// caller may free it. Requests queued behind this one still force the slow path.
	if (!__atomic_load_n(&waiter->fl_blocker, __ATOMIC_ACQUIRE) && list_empty(&waiter->fl_waiters))
		return status;
	spin_lock(&blocked_lock_lock);
	if (waiter->fl_blocker)
		status = 0;
	// Requests that had queued behind this one must retry now; otherwise they would sleep on a
	// record that is about to disappear.
	__locks_wake_up_blocks(waiter);
	__locks_delete_block(waiter);
	__atomic_store_n(&waiter->fl_blocker, nullptr, __ATOMIC_RELEASE);
	spin_unlock(&blocked_lock_lock);
	return status;
}

typedef bool (*lock_conflict_fn)(struct file_lock *, struct file_lock *);

// A waiter that the new one conflicts with becomes its blocker, so that
// requests that could never be granted together are not all woken at once.
static void __locks_insert_block(struct file_lock *blocker, struct file_lock *waiter, lock_conflict_fn conflict)
{
	struct file_lock *fl;

	// A request can wait in one place at a time; it must have been removed from its old blocker
	// before it is queued again.
	BUG_ON(!list_empty(&waiter->fl_waiter_link));
new_blocker:
	// Descends until no waiter at the current level conflicts. Say A holds a write lock on 0-99. B
	// asks to write 0-9 and queues under A. C asks to write 5-15, conflicts with B and queues
	// under B. D asks to write 20-29, conflicts with neither and queues directly under A. When A
	// unlocks, B and D wake, while C waits for B.
	list_for_each_entry(fl, &blocker->fl_waiters, fl_waiter_link) {
		if (conflict(fl, waiter)) {
			blocker = fl;
			goto new_blocker;
		}
	}
	waiter->fl_blocker = blocker;
	list_add_tail(&waiter->fl_waiter_link, &blocker->fl_waiters);
	// The hash feeds the deadlock search, which follows process-owned POSIX locks. The test looks
	// at the blocker reached by the descent, not the one passed in, and leaves out OFD, flock and
	// lease blockers.
	if ((blocker->fl_flags & (FL_POSIX | FL_OFDLCK)) == FL_POSIX)
		locks_insert_global_blocked(waiter);
	// Its own waiters may not conflict with the new blocker.
	__locks_wake_up_blocks(waiter);
}

static void locks_insert_block(struct file_lock *blocker, struct file_lock *waiter, lock_conflict_fn conflict)
{
	spin_lock(&blocked_lock_lock);
	__locks_insert_block(blocker, waiter, conflict);
	spin_unlock(&blocked_lock_lock);
}

static void locks_wake_up_blocks(struct file_lock *blocker)
{
	// Checking without blocked_lock_lock works because the callers hold flc_lock and requests are
	// queued under that same lock, so an empty list cannot gain a waiter meanwhile.
	if (list_empty(&blocker->fl_waiters))
		return;
	spin_lock(&blocked_lock_lock);
	__locks_wake_up_blocks(blocker);
	spin_unlock(&blocked_lock_lock);
}

static void locks_insert_lock_ctx(struct file_lock *fl, struct list_head *before)
{
	// Adding at the tail of "before" puts the lock just ahead of that entry; passing the list head
	// itself appends to the end.
	list_add_tail(&fl->fl_list, before);
	locks_insert_global_locks(fl);
}

static void locks_unlink_lock_ctx(struct file_lock *fl)
{
	// The waiters woken at the end need flc_lock to retry, and the caller holds it, so they will
	// look at a list that no longer contains this lock.
	locks_delete_global_locks(fl);
	list_del_init(&fl->fl_list);
	locks_wake_up_blocks(fl);
}

static void locks_delete_lock_ctx(struct file_lock *fl, struct list_head *dispose)
{
	locks_unlink_lock_ctx(fl);
	// With a dispose list the record lives until the caller empties it; without one it is freed
	// right here, and the caller must not touch it again.
	if (dispose)
		list_add(&fl->fl_list, dispose);
	else
		locks_free_lock(fl);
}

/* ---- Conflicts ---- */

static inline bool locks_overlap(const struct file_lock *a, const struct file_lock *b)
{
	// Both ends are inclusive. 0-9 and 10-19 do not overlap, since 9 >= 10 fails, but 0-10 and
	// 10-19 share byte 10.
	return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

static inline bool posix_same_owner(const struct file_lock *a, const struct file_lock *b)
{
	// The owner is the descriptor table for a process lock and the open file for an OFD lock. The
	// two never compare equal, so a process can conflict with its own OFD lock.
	return a->fl_owner == b->fl_owner;
}

static inline bool locks_conflict(const struct file_lock *a, const struct file_lock *b)
{
	// Two read locks can coexist; one write lock on either side is enough for a conflict. Owner
	// and range are the callers' business.
	return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK;
}

static bool posix_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
	if (posix_same_owner(caller, sys) || !locks_overlap(caller, sys))
		return false;
	return locks_conflict(caller, sys);
}

// F_OFD_GETLK with F_UNLCK asks for the caller's own locks.
static bool posix_test_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
	if (caller->fl_type == F_UNLCK)
		return posix_same_owner(caller, sys) && locks_overlap(caller, sys);
	return posix_locks_conflict(caller, sys);
}

static bool flock_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
	// The open file is the identity here: duplicated descriptors share one lock, while two
	// separate opens of the same file conflict even within one process.
	if (caller->fl_file == sys->fl_file)
		return false;
	return locks_conflict(caller, sys);
}

static bool lock_expirable(struct file_lock *fl)
{
	return fl->fl_lm_ops && fl->fl_lm_ops->lm_lock_expirable && fl->fl_lm_ops->lm_lock_expirable(fl);
}

// Called with every lock dropped: the manager's expiry may sleep.
static void lock_expire(struct file_lock *fl)
{
	const struct lock_manager_operations *ops = fl->fl_lm_ops;
	struct module *owner = ops->lm_mod_owner;
	bool held = !owner || try_module_get(owner);

	ops->lm_expire_lock();
	if (held && owner)
		module_put(owner);
}

/* ---- Pids as readers see them ---- */

pid_t locks_translate_pid(struct file_lock *fl, struct pid_namespace *ns)
{
	// An OFD lock belongs to an open file that several processes may share, so no single pid would
	// be right.
	if (fl->fl_flags & FL_OFDLCK)
		return -1;
	if (!fl->fl_pid || !ns || ns == &init_pid_ns)
		return (pid_t)fl->fl_pid;
	rcu_read_lock();
	// fl_pid holds the number from the initial name space, so it is looked up there and then
	// renumbered for the reader. Zero stands for a process the reader's name space does not show,
	// and locks_show skips such locks.
	pid_t vnr = pid_nr_ns(find_pid_ns((int)fl->fl_pid, &init_pid_ns), ns);
	rcu_read_unlock();
	return vnr;
}

/* ---- POSIX and OFD record locks ---- */

void posix_test_lock(struct file *filp, struct file_lock *fl)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	struct file_lock *cfl;

	if (!ctx || list_empty_careful(&ctx->flc_posix)) {
		fl->fl_type = F_UNLCK;
		return;
	}
retry:
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(cfl, &ctx->flc_posix, fl_list) {
		if (!posix_test_locks_conflict(fl, cfl))
			continue;
		if (lock_expirable(cfl)) {
			spin_unlock(&ctx->flc_lock);
			lock_expire(cfl);
			goto retry;
		}
		// The answer overwrites the question: fl now describes the first conflicting lock in list
		// order, with that lock's type, range and owner. F_UNLCK in fl_type is how a caller learns
		// that there is no conflict.
		locks_copy_conflock(fl, cfl);
		goto out;
	}
	fl->fl_type = F_UNLCK;
out:
	spin_unlock(&ctx->flc_lock);
}

// Bounds the walk so that a long chain cannot hold blocked_lock_lock for long. The counter is
// tested before it is incremented, so 11 owners are compared with the caller, and a twelfth step
// gives up and reports no deadlock.
#define MAX_DEADLK_ITERATIONS 10

// The held lock at the root of what the owner of block_fl waits for.
static struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl)
{
	struct file_lock *fl;

	hlist_for_each_entry(fl, &blocked_hash[blocked_hash_key(block_fl->fl_owner)], fl_global_link) {
		if (posix_same_owner(fl, block_fl)) {
			// Waiters can hang below other waiters, so climb to the record without a blocker. That
			// one is a held lock, and its owner is the next to be asked what it waits for. Needs
			// blocked_lock_lock.
			while (fl->fl_blocker)
				fl = fl->fl_blocker;
			return fl;
		}
	}
	return nullptr;
}

static bool posix_locks_deadlock(struct file_lock *caller, struct file_lock *block_fl)
{
	int i = 0;

	// An open file is no process: it waits for nobody.
	if (caller->fl_flags & FL_OFDLCK)
		return false;
	// Say A holds 0-9, B holds 10-19 and B already waits for 0-9. When A asks for 10-19, block_fl
	// is B's lock. The hash finds B's request, whose root is A's lock, and that owner is the
	// caller: granting the wait would close a circle.
	while ((block_fl = what_owner_is_waiting_for(block_fl))) {
		if (i++ > MAX_DEADLK_ITERATIONS)
			return false;
		if (posix_same_owner(caller, block_fl))
			return true;
	}
	return false;
}

static int posix_lock_inode(struct inode *inode, struct file_lock *request, struct file_lock *conflock)
{
	struct file_lock *fl, *tmp;
	struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	struct file_lock *left = nullptr, *right = nullptr;
	struct file_lock_context *ctx;
	struct list_head *before;
	bool added = false;
	int error;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, request->fl_type);
	// For an unlock a missing context is success, as there was nothing to release.
	if (!ctx)
		return request->fl_type == F_UNLCK ? 0 : -ENOMEM;

	// The walk below never allocates; unlocking the whole file needs no spares.
	if (!(request->fl_flags & FL_ACCESS) &&
	    (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
		// One spare is for the new lock, the other for the extra piece when a lock is split.
		// Allocation may sleep, so it happens before any lock is taken. A failure is not reported
		// here: a merge may need no spare, and the places that do need one return -ENOLCK.
		new_fl = locks_alloc_lock();
		new_fl2 = locks_alloc_lock();
	}

retry:
	file_rwsem_down_read();
	spin_lock(&ctx->flc_lock);
	// First pass: look for locks of other owners that stand in the way. An unlock can conflict
	// with nobody and goes straight to the second pass.
	if (request->fl_type != F_UNLCK) {
		list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
			if (!posix_locks_conflict(request, fl))
				continue;
			if (lock_expirable(fl)) {
				spin_unlock(&ctx->flc_lock);
				file_rwsem_up_read();
				lock_expire(fl);
				// The list may have changed while the locks were dropped, so the scan starts from
				// the beginning.
				goto retry;
			}
			if (conflock)
				locks_copy_conflock(conflock, fl);
			error = -EAGAIN;
			if (!(request->fl_flags & FL_SLEEP))
				goto out;
			error = -EDEADLK;
			// Held across both the search and the queueing. If it were dropped in between, two
			// requests could each pass the deadlock test and then complete a cycle together.
			spin_lock(&blocked_lock_lock);
			// On a retry, others may be queued behind this request. They are released first so
			// that the search does not run into waiters that hang on the caller itself.
			__locks_wake_up_blocks(request);
			if (!posix_locks_deadlock(request, fl)) {
				error = FILE_LOCK_DEFERRED;
				__locks_insert_block(fl, request, posix_locks_conflict);
			}
			spin_unlock(&blocked_lock_lock);
			goto out;
		}
	}

	error = 0;
	// An access check ends here, before anything changes. That is also why it allocated no spares.
	if (request->fl_flags & FL_ACCESS)
		goto out;

	// The owner's locks lie together, ordered by start.
	before = &ctx->flc_posix;
	list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
		if (posix_same_owner(request, fl))
			break;
	}
	// Second pass, over the caller's own locks. The next entry is fetched first because fl may
	// move to the dispose list inside the body. Afterwards fl is either the lock at which the walk
	// stopped or the list head, which is not a real lock.
	for (; !list_entry_is_head(fl, &ctx->flc_posix, fl_list); fl = tmp) {
		tmp = list_next_entry(fl, fl_list);
		before = &fl->fl_list;
		if (!posix_same_owner(request, fl))
			break;
		// Same type: merge, including ranges that merely touch. With a read lock on 0-9 held and
		// 10-19 requested, 9 < 10 - 1 is false, so the two join. The request's start drops to 0,
		// the held lock's end grows to 19, and that record becomes the result.
		if (request->fl_type == fl->fl_type) {
			// start - 1, never end + 1: that would overflow at OFFSET_MAX.
			if (fl->fl_end < request->fl_start - 1)
				continue;
			if (fl->fl_start - 1 > request->fl_end)
				break;
			if (fl->fl_start > request->fl_start)
				fl->fl_start = request->fl_start;
			else
				request->fl_start = fl->fl_start;
			if (fl->fl_end < request->fl_end)
				fl->fl_end = request->fl_end;
			else
				request->fl_end = fl->fl_end;
			// A second match means the request now closes a gap. The lines above have already
			// widened the earlier record to cover this one, so this one can go.
			if (added) {
				locks_delete_lock_ctx(fl, &dispose);
				continue;
			}
			// From here on "request" is the lock in the list and no longer the caller's record, so
			// later merges widen the held lock directly.
			request = fl;
			added = true;
		} else {
			// Different type: neighbours do not matter, only a true overlap does.
			if (fl->fl_end < request->fl_start)
				continue;
			if (fl->fl_start > request->fl_end)
				break;
			// For an unlock, "added" means that something was found to release. It prevents both
			// the insertion and the -ENOENT further down.
			if (request->fl_type == F_UNLCK)
				added = true;
			// A lock that begins before the request keeps its front part, and one that ends after
			// it keeps its tail. A single lock can be both. Trimming waits until nothing can fail
			// any more.
			if (fl->fl_start < request->fl_start)
				left = fl;
			if (fl->fl_end > request->fl_end) {
				right = fl;
				break;
			}
			if (fl->fl_start >= request->fl_start) {
				// The lock lies inside the request.
				if (added) {
					locks_delete_lock_ctx(fl, &dispose);
					continue;
				}
				error = -ENOLCK;
				if (!new_fl)
					goto out;
				// The new lock takes the place of the first one it covers, which keeps the owner's
				// locks sorted by start. Later ones inside the range are then just deleted.
				locks_copy_lock(new_fl, request);
				// Whoever queued behind the request while it was waiting must now wait for the
				// granted lock, since the request record goes away.
				locks_move_blocks(new_fl, request);
				request = new_fl;
				new_fl = nullptr;
				locks_insert_lock_ctx(request, &fl->fl_list);
				locks_delete_lock_ctx(fl, &dispose);
				added = true;
			}
		}
	}
	if (list_entry_is_head(fl, &ctx->flc_posix, fl_list))
		before = &ctx->flc_posix;

	// Splitting one lock in two needs the second spare.
	error = -ENOLCK;
	// Checked before either boundary moves, so that running out of memory leaves the lock being
	// split whole.
	if (right && left == right && !new_fl2)
		goto out;

	error = 0;
	if (!added) {
		// Nothing of the owner's overlapped the range. That is an error only if the caller
		// demanded that a lock exist.
		if (request->fl_type == F_UNLCK) {
			if (request->fl_flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}
		if (!new_fl) {
			error = -ENOLCK;
			goto out;
		}
		locks_copy_lock(new_fl, request);
		locks_move_blocks(new_fl, request);
		locks_insert_lock_ctx(new_fl, before);
		// If a left piece has to be inserted as well, it belongs ahead of the new lock.
		before = &new_fl->fl_list;
		new_fl = nullptr;
	}
	if (right) {
		// Unlocking 40-59 inside a lock on 0-99: left and right are the same record, so the spare
		// becomes a copy placed in front of it. The original then shrinks to 60-99 and the copy to
		// 0-39.
		if (left == right) {
			// The request sits inside one lock: its left piece is a copy.
			left = new_fl2;
			new_fl2 = nullptr;
			locks_copy_lock(left, right);
			locks_insert_lock_ctx(left, before);
		}
		right->fl_start = request->fl_end + 1;
		// The lock still exists but covers less, so waiters that wanted the released part may now
		// succeed; all of them retry and the rest queue again.
		locks_wake_up_blocks(right);
	}
	if (left) {
		left->fl_end = request->fl_start - 1;
		locks_wake_up_blocks(left);
	}
out:
	spin_unlock(&ctx->flc_lock);
	file_rwsem_up_read();
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	locks_dispose_list(&dispose);
	return error;
}

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
	return posix_lock_inode(file_inode(filp), fl, conflock);
}

int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
	WARN_ON_ONCE(filp != fl->fl_file);
	// A file system with its own lock method replaces the generic code entirely; conf is not
	// passed on and stays as it was.
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, (int)cmd, fl);
	return posix_lock_file(filp, fl, conf);
}

int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
	WARN_ON_ONCE(filp != fl->fl_file);
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, F_GETLK, fl);
	posix_test_lock(filp, fl);
	return 0;
}

int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
	WARN_ON_ONCE(filp != fl->fl_file);
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, F_CANCELLK, fl);
	return 0;
}

// Repeats a request while it is queued behind a blocker, sleeping until
// the blocker lets it go; -ERESTARTSYS on a signal.
template <typename Attempt>
static int lock_request_wait(struct file_lock *fl, Attempt attempt)
{
	int error;

	for (;;) {
		error = attempt();
		if (error != FILE_LOCK_DEFERRED)
			break;
		// The sleep ends when a waker has unlinked the request. Another request may have taken the
		// range by then, hence the new attempt instead of assuming success.
		error = wait_event_interruptible(fl->fl_wait, list_empty(&fl->fl_waiter_link));
		if (error)
			break;
	}
	// Runs on every way out. After a signal the request is still queued and must be removed, and
	// after success there may be requests behind it to wake; without this the caller could not
	// free the record.
	locks_delete_block(fl);
	return error;
}

static int posix_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	return lock_request_wait(fl, [&] { return posix_lock_inode(inode, fl, nullptr); });
}

static int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
	return lock_request_wait(fl, [&] { return vfs_lock_file(filp, cmd, fl, nullptr); });
}

static int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock64 *l)
{
	loff_t base;

	switch (l->l_whence) {
	case 0:
		base = 0;
		break;
	case 1:
		base = filp->f_pos;
		break;
	case 2:
		base = file_inode(filp)->i_size;
		break;
	default:
		return -EINVAL;
	}
	// Written as a subtraction because base + l_start could overflow. A negative l_start passes
	// this test and is caught below if the sum falls before the start of the file.
	if (l->l_start > OFFSET_MAX - base)
		return -EOVERFLOW;
	fl->fl_start = base + l->l_start;
	if (fl->fl_start < 0)
		return -EINVAL;

	// The end is inclusive. From offset 100, a length of 10 gives 100-109, a length of -10 gives
	// the ten bytes before it, 90-99, and 0 runs to OFFSET_MAX, however far the file grows.
	if (l->l_len > 0) {
		if (l->l_len - 1 > OFFSET_MAX - fl->fl_start)
			return -EOVERFLOW;
		fl->fl_end = fl->fl_start + (l->l_len - 1);
	} else if (l->l_len < 0) {
		if (fl->fl_start + l->l_len < 0)
			return -EINVAL;
		fl->fl_end = fl->fl_start - 1;
		fl->fl_start += l->l_len;
	} else {
		fl->fl_end = OFFSET_MAX;
	}

	// The descriptor table is the owner, so threads that share it share their locks. The OFD
	// commands replace the owner afterwards.
	fl->fl_owner = current->files;
	fl->fl_pid = (u32)task_tgid_nr(current);
	fl->fl_file = filp;
	fl->fl_flags = FL_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lm_ops = nullptr;
	return assign_type(fl, l->l_type);
}

static int flock_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock *l)
{
	// Widening the record first lets both sizes use the same whence, overflow and sign checks.
	struct flock64 wide = {};

	wide.l_type = l->l_type;
	wide.l_whence = l->l_whence;
	wide.l_start = l->l_start;
	wide.l_len = l->l_len;
	return flock64_to_posix_lock(filp, fl, &wide);
}

static inline s32 flock_len(const struct file_lock *fl)
{
	// The reverse of the conversion on input: a lock that runs to OFFSET_MAX is reported with
	// length 0.
	return fl->fl_end == OFFSET_MAX ? 0 : (s32)(fl->fl_end - fl->fl_start + 1);
}

static int posix_lock_to_flock(struct flock *l, struct file_lock *fl)
{
	l->l_pid = locks_translate_pid(fl, task_active_pid_ns(current));
	// The 32-bit record cannot describe a lock beyond 2 GiB.
	if (fl->fl_start > 0x7fffffff)
		return -EOVERFLOW;
	// OFFSET_MAX is exempt because it is reported as length 0 and not as a number.
	if (fl->fl_end != OFFSET_MAX && fl->fl_end > 0x7fffffff)
		return -EOVERFLOW;
	l->l_start = (s32)fl->fl_start;
	l->l_len = flock_len(fl);
	l->l_whence = 0;
	l->l_type = fl->fl_type;
	return 0;
}

static void posix_lock_to_flock64(struct flock64 *l, struct file_lock *fl)
{
	l->l_pid = locks_translate_pid(fl, task_active_pid_ns(current));
	l->l_start = fl->fl_start;
	l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
	l->l_whence = 0;
	l->l_type = fl->fl_type;
}

// Both record sizes share one body; the widths differ only at the edges.
template <typename Rec>
static int do_fcntl_getlk(struct file *filp, unsigned int cmd, Rec *flock,
			  int (*to_posix)(struct file *, struct file_lock *, const Rec *))
{
	struct file_lock *fl = locks_alloc_lock();
	int error;

	if (!fl)
		return -ENOMEM;
	error = -EINVAL;
	// Asking what would block an unlock makes no sense for the process commands. F_OFD_GETLK lets
	// F_UNLCK through, and other bad types are rejected by the conversion.
	if (cmd != F_OFD_GETLK && flock->l_type != F_RDLCK && flock->l_type != F_WRLCK)
		goto out;
	error = to_posix(filp, fl, flock);
	if (error)
		goto out;
	if (cmd == F_OFD_GETLK) {
		error = -EINVAL;
		// The OFD commands have no pid to take, so a nonzero field is refused instead of ignored.
		if (flock->l_pid != 0)
			goto out;
		fl->fl_flags |= FL_OFDLCK;
		fl->fl_owner = filp;
	}
	error = vfs_test_lock(filp, fl);
	if (error)
		goto out;
	// Without a conflict this is the only field that changes; the caller's range stays as it was
	// given.
	flock->l_type = fl->fl_type;
	if (fl->fl_type != F_UNLCK) {
		if constexpr (sizeof(Rec) == sizeof(struct flock))
			error = posix_lock_to_flock(flock, fl);
		else
			posix_lock_to_flock64(flock, fl);
	}
out:
	locks_free_lock(fl);
	return error;
}

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock)
{
	return do_fcntl_getlk(filp, cmd, flock, flock_to_posix_lock);
}

int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 *flock)
{
	return do_fcntl_getlk(filp, cmd, flock, flock64_to_posix_lock);
}

static int check_fmode_for_setlk(struct file_lock *fl)
{
	// A read lock needs a descriptor open for reading and a write lock one open for writing.
	// Unlocking passes in any mode.
	switch (fl->fl_type) {
	case F_RDLCK:
		if (!(fl->fl_file->f_mode & FMODE_READ))
			return -EBADF;
		break;
	case F_WRLCK:
		if (!(fl->fl_file->f_mode & FMODE_WRITE))
			return -EBADF;
		break;
	}
	return 0;
}

template <typename Rec>
static int do_fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, Rec *flock,
			  int (*to_posix)(struct file *, struct file_lock *, const Rec *), unsigned int setlk,
			  unsigned int setlkw)
{
	struct file_lock *fl = locks_alloc_lock();
	int error;

	if (!fl)
		return -ENOLCK;
	error = to_posix(filp, fl, flock);
	if (error)
		goto out;
	error = check_fmode_for_setlk(fl);
	if (error)
		goto out;

	if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		fl->fl_flags |= FL_OFDLCK;
		fl->fl_owner = filp;
		// From here the command looks like an ordinary one of the matching size, so file-system
		// lock methods see no separate OFD commands. FL_OFDLCK and the owner carry the difference.
		cmd = cmd == F_OFD_SETLK ? setlk : setlkw;
	}
	// Must follow the mapping above, or F_OFD_SETLKW would not sleep.
	if (cmd == setlkw)
		fl->fl_flags |= FL_SLEEP;

	error = do_lock_file_wait(filp, cmd, fl);

	// A close that ran while we waited must not leave this lock behind.
	if (!error && fl->fl_type != F_UNLCK && !(fl->fl_flags & FL_OFDLCK)) {
		struct files_struct *files = current->files;
		rcu_read_lock();
		struct file *now = task_lookup_fd_rcu(current, fd);
		rcu_read_unlock();
		if (now != filp) {
			locks_remove_posix(filp, files);
			error = -EBADF;
		}
	}
out:
	locks_free_lock(fl);
	return error;
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock)
{
	return do_fcntl_setlk(fd, filp, cmd, flock, flock_to_posix_lock, F_SETLK, F_SETLKW);
}

int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *flock)
{
	return do_fcntl_setlk(fd, filp, cmd, flock, flock64_to_posix_lock, F_SETLK64, F_SETLKW64);
}

void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	struct file_lock lock;

	if (!ctx || list_empty(&ctx->flc_posix))
		return;
	// Builds an unlock of the whole range on the stack and sends it along the normal path, so that
	// a file system with its own lock method hears about it too. The whole range can split
	// nothing, so posix_lock_inode needs no spare records for it.
	locks_init_lock(&lock);
	lock.fl_type = F_UNLCK;
	lock.fl_flags = FL_POSIX | FL_CLOSE;
	lock.fl_start = 0;
	lock.fl_end = OFFSET_MAX;
	lock.fl_owner = owner;
	lock.fl_pid = (u32)task_tgid_nr(current);
	lock.fl_file = filp;
	(void)vfs_lock_file(filp, F_SETLK, &lock, nullptr);
	if (lock.fl_ops && lock.fl_ops->fl_release_private)
		lock.fl_ops->fl_release_private(&lock);
}

bool locks_owner_has_blockers(struct file_lock_context *flctx, fl_owner_t owner)
{
	struct file_lock *fl;
	bool ret = false;

	spin_lock(&flctx->flc_lock);
	list_for_each_entry(fl, &flctx->flc_posix, fl_list) {
		// A lock counts only if someone is queued directly behind it; merely holding locks does
		// not make the answer true.
		if (fl->fl_owner == owner && !list_empty(&fl->fl_waiters)) {
			ret = true;
			break;
		}
	}
	spin_unlock(&flctx->flc_lock);
	return ret;
}

bool vfs_inode_has_locks(struct inode *inode)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	bool ret;

	if (!ctx)
		return false;
	spin_lock(&ctx->flc_lock);
	// Leases are left out on purpose of the test: the result covers record and flock locks.
	ret = !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_flock);
	spin_unlock(&ctx->flc_lock);
	return ret;
}

/* ---- flock(2) ---- */

static void flock_make_lock(struct file *filp, struct file_lock *fl, int type)
{
	locks_init_lock(fl);
	fl->fl_file = filp;
	// File and owner are both the open file. fl_start stays 0 from the initialisation, so the
	// range is the whole file.
	fl->fl_owner = filp;
	fl->fl_pid = (u32)task_tgid_nr(current);
	fl->fl_flags = FL_FLOCK;
	fl->fl_type = (u8)type;
	fl->fl_end = OFFSET_MAX;
}

int flock_lock_inode(struct inode *inode, struct file_lock *request)
{
	struct file_lock *new_fl = nullptr;
	struct file_lock *fl;
	struct file_lock_context *ctx;
	bool found = false;
	int error = 0;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, request->fl_type);
	if (!ctx) {
		if (request->fl_type != F_UNLCK)
			return -ENOMEM;
		return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
	}
	if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
		// Allocated before the locks are taken, because it may sleep. Unlocks and access checks
		// leave before the point where the record would be used.
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}

	file_rwsem_down_read();
	spin_lock(&ctx->flc_lock);
	if (request->fl_flags & FL_ACCESS)
		goto find_conflict;

	// A conversion gives up the old lock before the new one is granted.
	list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
		if (request->fl_file != fl->fl_file)
			continue;
		// Asking again for the type already held succeeds without giving the lock up or waking
		// anybody.
		if (request->fl_type == fl->fl_type)
			goto out;
		found = true;
		// Consequence for a non-blocking conversion: if two files hold shared locks and one asks
		// for an exclusive lock, its shared lock goes first, then the other's lock conflicts, and
		// the caller gets -EAGAIN and holds nothing.
		locks_delete_lock_ctx(fl, &dispose);
		break;
	}
	if (request->fl_type == F_UNLCK) {
		if ((request->fl_flags & FL_EXISTS) && !found)
			error = -ENOENT;
		goto out;
	}

find_conflict:
	list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
		if (!flock_locks_conflict(request, fl))
			continue;
		error = -EAGAIN;
		if (!(request->fl_flags & FL_SLEEP))
			goto out;
		error = FILE_LOCK_DEFERRED;
		// Queued while flc_lock is held, so the blocker cannot be released between the conflict
		// test and the queueing.
		locks_insert_block(fl, request, flock_locks_conflict);
		goto out;
	}
	if (request->fl_flags & FL_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	locks_move_blocks(new_fl, request);
	locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
	// The list owns the record now; clearing the pointer keeps the exit path from freeing it.
	new_fl = nullptr;
	error = 0;
out:
	spin_unlock(&ctx->flc_lock);
	file_rwsem_up_read();
	if (new_fl)
		locks_free_lock(new_fl);
	locks_dispose_list(&dispose);
	return error;
}

static int flock_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	return lock_request_wait(fl, [&] { return flock_lock_inode(inode, fl); });
}

int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	// Exactly one of the two flags must be set; a record with both or neither is a caller's bug
	// and stops here.
	switch (fl->fl_flags & (FL_POSIX | FL_FLOCK)) {
	case FL_POSIX:
		return posix_lock_inode_wait(inode, fl);
	case FL_FLOCK:
		return flock_lock_inode_wait(inode, fl);
	}
	BUG();
	return -EINVAL;
}

static int flock_translate_cmd(unsigned int cmd)
{
	switch (cmd) {
	case LOCK_SH:
		return F_RDLCK;
	case LOCK_EX:
		return F_WRLCK;
	case LOCK_UN:
		return F_UNLCK;
	}
	return -EINVAL;
}

long ksys_flock(unsigned int fd, unsigned int cmd)
{
	struct file_lock fl;
	int type, error;

	if (cmd & LOCK_MAND) {
		pr_warn_once("%s(%d): Attempt to set a LOCK_MAND lock via flock(2). This support has been "
			     "removed and the request ignored.\n",
			     current->command_name, task_pid_nr(current));
		return 0;
	}
	type = flock_translate_cmd(cmd & ~LOCK_NB);
	if (type < 0)
		return type;

	struct fd f = fdget(fd);
	struct file *filp = fd_file(f);
	if (fd_empty(f))
		return -EBADF;
	error = -EBADF;
	// Unlocking is allowed on any descriptor, but taking a lock needs one opened for reading or
	// writing.
	if (type != F_UNLCK && !(filp->f_mode & (FMODE_READ | FMODE_WRITE)))
		goto out;

	flock_make_lock(filp, &fl, type);
	if (!(cmd & LOCK_NB))
		fl.fl_flags |= FL_SLEEP;
	if (filp->f_op->flock)
		error = filp->f_op->flock(filp, (cmd & LOCK_NB) ? F_SETLK : F_SETLKW, &fl);
	else
		error = locks_lock_file_wait(filp, &fl);
	// The record is on the stack, so its private state is released without freeing the record.
	// This also asserts that it is no longer queued anywhere.
	locks_release_private(&fl);
out:
	fdput(f);
	return error;
}

long sys_flock(struct pt_regs *regs)
{
	return ksys_flock((unsigned int)regs->gpr[3], (unsigned int)regs->gpr[4]);
}

static void locks_remove_flock(struct file *filp, struct file_lock_context *ctx)
{
	struct file_lock fl;

	if (list_empty(&ctx->flc_flock))
		return;
	flock_make_lock(filp, &fl, F_UNLCK);
	fl.fl_flags |= FL_CLOSE;
	// The generic path calls flock_lock_inode directly, without the waiting loop: an unlock
	// conflicts with nothing and cannot be deferred.
	if (filp->f_op->flock)
		filp->f_op->flock(filp, F_SETLKW, &fl);
	else
		flock_lock_inode(file_inode(filp), &fl);
	if (fl.fl_ops && fl.fl_ops->fl_release_private)
		fl.fl_ops->fl_release_private(&fl);
}

/* ---- Leases ---- */

static bool lease_break_callback(struct file_lock *fl)
{
	kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
	// The lease stays until its holder gives it up or its time runs out.
	return false;
}

static void lease_setup(struct file_lock *fl, void **priv)
{
	struct file *filp = fl->fl_file;
	struct fasync_struct *fa = (struct fasync_struct *)*priv;

	// A file that already had an entry keeps it: the caller frees ours.
	if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_fasync, fa))
		*priv = nullptr;
	__f_setown(filp, task_tgid(current), PIDTYPE_TGID, 0);
}

static const struct lock_manager_operations lease_manager_ops = {
	.lm_mod_owner = nullptr,
	.lm_get_owner = nullptr,
	.lm_put_owner = nullptr,
	.lm_notify = nullptr,
	.lm_grant = nullptr,
	.lm_break = lease_break_callback,
	.lm_change = lease_modify,
	.lm_setup = lease_setup,
	.lm_breaker_owns_lease = nullptr,
	.lm_lock_expirable = nullptr,
	.lm_expire_lock = nullptr,
};

static struct file_lock *lease_alloc(struct file *filp, int type)
{
	struct file_lock *fl = locks_alloc_lock();

	// Errors come back encoded in the pointer, so callers test with IS_ERR and not for null.
	if (!fl)
		return (struct file_lock *)ERR_PTR(-ENOMEM);
	if (assign_type(fl, type)) {
		locks_free_lock(fl);
		return (struct file_lock *)ERR_PTR(-EINVAL);
	}
	fl->fl_owner = filp;
	fl->fl_pid = (u32)task_tgid_nr(current);
	fl->fl_file = filp;
	fl->fl_flags = FL_LEASE;
	fl->fl_start = 0;
	fl->fl_end = OFFSET_MAX;
	fl->fl_ops = nullptr;
	fl->fl_lm_ops = &lease_manager_ops;
	return fl;
}

static void lease_clear_pending(struct file_lock *fl, int arg)
{
	// Giving the lease up settles both requests. Going down to a read lease settles only a
	// downgrade: a lease that was asked to go away completely stays marked as breaking. F_WRLCK
	// clears nothing.
	switch (arg) {
	case F_UNLCK:
		fl->fl_flags &= ~FL_UNLOCK_PENDING;
		fallthrough;
	case F_RDLCK:
		fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
	}
}

int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose)
{
	int error = assign_type(fl, arg);

	if (error)
		return error;
	lease_clear_pending(fl, arg);
	// Any change may satisfy a waiting opener, not just removal. The openers check for themselves
	// in __break_lease and queue again if the lease still conflicts.
	locks_wake_up_blocks(fl);
	if (arg == F_UNLCK) {
		struct file *filp = fl->fl_file;

		// The lease is going away, so its signal delivery is taken down first: the file's signal
		// owner and number, then the fasync entry. fl must not be used after the deletion below,
		// which frees it when no dispose list was given.
		f_delown(filp);
		filp->f_owner.signum = 0;
		fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
		if (fl->fl_fasync) {
			pr_err("locks_delete_lock: fasync == %p\n", fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
		locks_delete_lock_ctx(fl, dispose);
	}
	return 0;
}

static bool past_time(unsigned long then)
{
	// Zero marks "no deadline" and so never expires. Other values are compared with time_after,
	// which stays correct when jiffies wraps.
	if (!then)
		return false;
	return time_after(jiffies, then);
}

static void time_out_leases(struct inode *inode, struct list_head *dispose)
{
	struct file_lock_context *ctx = inode->i_lock_ctx;
	struct file_lock *fl, *tmp;

	// Call with flc_lock held. lease_modify may unlink the entry, hence the walk that fetches the
	// next one in advance. Overdue downgrades become read leases and overdue breaks remove the
	// lease.
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
		if (past_time(fl->fl_downgrade_time))
			lease_modify(fl, F_RDLCK, dispose);
		if (past_time(fl->fl_break_time))
			lease_modify(fl, F_UNLCK, dispose);
	}
}

static bool leases_conflict(struct file_lock *lease, struct file_lock *breaker)
{
	if (lease->fl_lm_ops && lease->fl_lm_ops->lm_breaker_owns_lease &&
	    lease->fl_lm_ops->lm_breaker_owns_lease(lease))
		return false;
	// A layout conflicts only with the breaking of layouts, and the other kinds only with a break
	// that is not for layouts.
	if ((breaker->fl_flags & FL_LAYOUT) != (lease->fl_flags & FL_LAYOUT))
		return false;
	// One-sided: breaking delegations leaves ordinary leases alone, but an ordinary break does hit
	// delegations.
	if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
		return false;
	return locks_conflict(breaker, lease);
}

static bool any_leases_conflict(struct inode *inode, struct file_lock *breaker)
{
	struct file_lock_context *ctx = inode->i_lock_ctx;
	struct file_lock *fl;

	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (leases_conflict(fl, breaker))
			return true;
	}
	return false;
}

int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
	struct file_lock_context *ctx;
	struct file_lock *new_fl, *fl, *tmp;
	unsigned long break_time;
	bool want_write = (mode & O_ACCMODE) != O_RDONLY;
	int error = 0;
	LIST_HEAD(dispose);

	// This record never becomes a lease. It stands for the opener, both in the conflict tests and
	// in the queue behind a lease. As a read lock it conflicts with write leases alone; as a write
	// lock it conflicts with read leases too.
	new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
	if (IS_ERR(new_fl))
		return (int)PTR_ERR(new_fl);
	new_fl->fl_flags = type;

	ctx = locks_inode_context(inode);
	if (!ctx) {
		WARN_ON_ONCE(1);
		goto free_lock;
	}

	file_rwsem_down_read();
	spin_lock(&ctx->flc_lock);
	// Overdue leases go first, so that an opener does not wait for a holder whose time has already
	// run out.
	time_out_leases(inode, &dispose);
	if (!any_leases_conflict(inode, new_fl))
		goto out;

	break_time = 0;
	if (lease_break_time > 0) {
		break_time = jiffies + (unsigned long)lease_break_time * HZ;
		if (break_time == 0)
			break_time++; // 0 means no deadline
	}

	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list) {
		if (!leases_conflict(fl, new_fl))
			continue;
		// A writer needs the lease gone, a reader is content with a downgrade. Leases already
		// asked are skipped, so a second opener neither signals the holder again nor extends its
		// time. A lease that is only being downgraded is still asked to go when a writer arrives.
		if (want_write) {
			if (fl->fl_flags & FL_UNLOCK_PENDING)
				continue;
			fl->fl_flags |= FL_UNLOCK_PENDING;
			fl->fl_break_time = break_time;
		} else {
			if (lease_breaking(fl))
				continue;
			fl->fl_flags |= FL_DOWNGRADE_PENDING;
			fl->fl_downgrade_time = break_time;
		}
		// True means the lease manager gives the lease up at once; false leaves it in the list
		// until the holder reacts or time runs out.
		if (fl->fl_lm_ops->lm_break(fl))
			locks_delete_lock_ctx(fl, &dispose);
	}

	if (list_empty(&ctx->flc_lease))
		goto out;
	// Tested after the holders were notified: the non-blocking caller fails now, but the break is
	// under way and a later attempt can succeed.
	if (mode & O_NONBLOCK) {
		error = -EWOULDBLOCK;
		goto out;
	}

restart:
	fl = list_first_entry(&ctx->flc_lease, struct file_lock, fl_list);
	break_time = fl->fl_break_time;
	if (break_time != 0)
		break_time -= jiffies;
	if (break_time == 0)
		break_time++;
	// Queued before flc_lock is dropped, so a lease given up right afterwards still finds this
	// waiter and wakes it.
	locks_insert_block(fl, new_fl, leases_conflict);
	spin_unlock(&ctx->flc_lock);
	file_rwsem_up_read();

	// Emptied before the sleep so that removed leases do not linger for its duration. The list may
	// fill again on the next round, which is why it is emptied again at the end.
	locks_dispose_list(&dispose);
	error = (int)wait_event_interruptible_timeout(new_fl->fl_wait, list_empty(&new_fl->fl_waiter_link),
						      (long)break_time);

	file_rwsem_down_read();
	spin_lock(&ctx->flc_lock);
	// Needed after a timeout or a signal, when the record is still queued: it must be free before
	// it is queued again or released.
	locks_delete_block(new_fl);
	// Zero is a timeout, a positive value a wake-up, and a negative one a signal, which ends the
	// wait and is returned as the error.
	if (error >= 0) {
		// Time out what is due, then look again for what still conflicts.
		if (error == 0)
			time_out_leases(inode, &dispose);
		if (any_leases_conflict(inode, new_fl))
			goto restart;
		error = 0;
	}
out:
	spin_unlock(&ctx->flc_lock);
	file_rwsem_up_read();
	locks_dispose_list(&dispose);
free_lock:
	locks_free_lock(new_fl);
	return error;
}

void lease_get_mtime(struct inode *inode, struct timespec64 *time)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	bool has_write_lease = false;

	// The list is peeked at without the lock to keep the usual case cheap, then read again under
	// it. The time is written only for a write lease, so the caller must have filled it in
	// beforehand.
	if (ctx && !list_empty_careful(&ctx->flc_lease)) {
		spin_lock(&ctx->flc_lock);
		struct file_lock *fl = list_first_entry_or_null(&ctx->flc_lease, struct file_lock, fl_list);
		has_write_lease = fl && fl->fl_type == F_WRLCK;
		spin_unlock(&ctx->flc_lock);
	}
	if (has_write_lease)
		*time = current_time(inode);
}

// The type a lease holder is asked to reach.
static int target_leasetype(struct file_lock *fl)
{
	// Removal outranks a downgrade when both are pending.
	if (fl->fl_flags & FL_UNLOCK_PENDING)
		return F_UNLCK;
	if (fl->fl_flags & FL_DOWNGRADE_PENDING)
		return F_RDLCK;
	return fl->fl_type;
}

int fcntl_getlease(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock *fl;
	int type = F_UNLCK;
	LIST_HEAD(dispose);

	if (ctx && !list_empty_careful(&ctx->flc_lease)) {
		file_rwsem_down_read();
		spin_lock(&ctx->flc_lock);
		time_out_leases(inode, &dispose);
		list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
			if (fl->fl_file != filp)
				continue;
			// Reports where the lease is heading: a holder whose write lease is being broken for a
			// writer reads F_UNLCK here although the record still exists. Without a lease the
			// answer is F_UNLCK as well.
			type = target_leasetype(fl);
			break;
		}
		spin_unlock(&ctx->flc_lock);
		file_rwsem_up_read();
		locks_dispose_list(&dispose);
	}
	return type;
}

// A lease is refused while opens that it would have to break exist.
static int check_conflicting_open(struct file *filp, int arg, unsigned int flags)
{
	struct inode *inode = file_inode(filp);
	int self_wcount = 0, self_rcount = 0;

	if (flags & (FL_LAYOUT | FL_DELEG))
		return 0;
	if (arg == F_RDLCK)
		return atomic_read(&inode->i_writers) > 0 ? -EAGAIN : 0;
	if (arg != F_WRLCK)
		return 0;
	// The caller's own open must not count against it. A file opened only for reading needs
	// exactly one reader and no writer; one opened for writing, even read-write, needs exactly one
	// writer and no reader.
	if (filp->f_mode & FMODE_WRITE)
		self_wcount = 1;
	else if (filp->f_mode & FMODE_READ)
		self_rcount = 1;
	if (atomic_read(&inode->i_writers) != self_wcount || atomic_read(&inode->i_readers) != self_rcount)
		return -EAGAIN;
	return 0;
}

static int generic_add_lease(struct file *filp, int arg, struct file_lock **flp, void **priv)
{
	struct inode *inode = file_inode(filp);
	struct file_lock *fl, *my_fl = nullptr, *lease = *flp;
	struct file_lock_context *ctx;
	bool is_deleg = lease->fl_flags & FL_DELEG;
	int error;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, arg);
	if (!ctx)
		return -ENOMEM;
	// A delegation must not wait for the inode behind an operation that would break it.
	if (is_deleg && !down_write_trylock(&inode->i_rwsem))
		return -EAGAIN;

	file_rwsem_down_read();
	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	error = check_conflicting_open(filp, arg, lease->fl_flags);
	if (error)
		goto out;

	error = -EAGAIN;
	// Finds the caller's own lease and refuses what others rule out: a write lease tolerates no
	// other lease, and none is granted while someone is waiting for a lease to be removed.
	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (fl->fl_file == filp && fl->fl_owner == lease->fl_owner) {
			my_fl = fl;
			continue;
		}
		if (arg == F_WRLCK)
			goto out;
		if (fl->fl_flags & FL_UNLOCK_PENDING)
			goto out;
	}

	if (my_fl) {
		lease = my_fl;
		// The existing lease is changed in place, and the record that the caller brought stays
		// unused.
		error = lease->fl_lm_ops->lm_change(lease, arg, &dispose);
		if (error)
			goto out;
		goto out_setup;
	}

	error = -EINVAL;
	if (!leases_enable)
		goto out;
	locks_insert_lock_ctx(lease, &ctx->flc_lease);
	// An open may have slipped in since the first check.
	error = check_conflicting_open(filp, arg, lease->fl_flags);
	if (error) {
		// The lease leaves the lists again but is not freed; it still belongs to the caller
		// because *flp was not cleared.
		locks_unlink_lock_ctx(lease);
		goto out;
	}
out_setup:
	if (lease->fl_lm_ops->lm_setup)
		lease->fl_lm_ops->lm_setup(lease, priv);
out:
	spin_unlock(&ctx->flc_lock);
	file_rwsem_up_read();
	locks_dispose_list(&dispose);
	if (is_deleg)
		up_write(&inode->i_rwsem);
	// A newly inserted record now belongs to the inode, and the null tells the caller not to free
	// it. If an existing lease was changed or an error occurred, the caller keeps its record.
	if (!error && !my_fl)
		*flp = nullptr;
	return error;
}

static int generic_delete_lease(struct file *filp, void *owner)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	struct file_lock *fl, *victim = nullptr;
	// Also the answer when the inode has no leases or none matches both file and owner.
	int error = -EAGAIN;
	LIST_HEAD(dispose);

	if (!ctx)
		return error;
	file_rwsem_down_read();
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_lease, fl_list) {
		if (fl->fl_file == filp && fl->fl_owner == owner) {
			victim = fl;
			break;
		}
	}
	if (victim)
		error = victim->fl_lm_ops->lm_change(victim, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	file_rwsem_up_read();
	locks_dispose_list(&dispose);
	return error;
}

int generic_setlease(struct file *filp, int arg, struct file_lock **flp, void **priv)
{
	struct inode *inode = file_inode(filp);
	vfsuid_t vfsuid = i_uid_into_vfsuid(file_mnt_idmap(filp), inode);

	// Leases are for the file's owner as seen through the mount's id mapping; others need
	// CAP_LEASE.
	if (!vfsuid_eq_kuid(vfsuid, current_fsuid()) && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	switch (arg) {
	case F_UNLCK:
		// For an unlock, priv carries the owner to match instead of set-up data.
		return generic_delete_lease(filp, *priv);
	case F_RDLCK:
	case F_WRLCK:
		if (!(*flp)->fl_lm_ops->lm_break) {
			WARN_ON_ONCE(1);
			return -ENOLCK;
		}
		return generic_add_lease(filp, arg, flp, priv);
	}
	return -EINVAL;
}

int lease_register_notifier(struct notifier_block *nb)
{
	return srcu_notifier_chain_register(&lease_notifier_chain, nb);
}

void lease_unregister_notifier(struct notifier_block *nb)
{
	srcu_notifier_chain_unregister(&lease_notifier_chain, nb);
}

int vfs_setlease(struct file *filp, int arg, struct file_lock **lease, void **priv)
{
	if (lease && *lease && arg != F_UNLCK)
		srcu_notifier_call_chain(&lease_notifier_chain, (unsigned long)arg, *lease);
	if (filp->f_op->setlease)
		return filp->f_op->setlease(filp, arg, lease, priv);
	return generic_setlease(filp, arg, lease, priv);
}

static int do_fcntl_add_lease(unsigned int fd, struct file *filp, int arg)
{
	struct file_lock *fl = lease_alloc(filp, arg);
	struct fasync_struct *fa;
	int error;

	if (IS_ERR(fl))
		return (int)PTR_ERR(fl);
	// Allocated up front because lease_setup runs under flc_lock, where sleeping is not allowed.
	fa = fasync_alloc();
	if (!fa) {
		locks_free_lock(fl);
		return -ENOMEM;
	}
	fa->fa_fd = (int)fd;
	error = vfs_setlease(filp, arg, &fl, (void **)&fa);
	// vfs_setlease clears whichever pointer it consumed, so what is left here is still ours. When
	// an existing lease was merely changed, both may be left over even though the call succeeded.
	if (fl)
		locks_free_lock(fl);
	if (fa)
		fasync_free(fa);
	return error;
}

int fcntl_setlease(unsigned int fd, struct file *filp, int arg)
{
	// The address of filp serves as priv, so the owner to match is the file itself, which is what
	// lease_alloc stored.
	if (arg == F_UNLCK)
		return vfs_setlease(filp, F_UNLCK, nullptr, (void **)&filp);
	return do_fcntl_add_lease(fd, filp, arg);
}

static void locks_remove_lease(struct file *filp, struct file_lock_context *ctx)
{
	struct file_lock *fl, *tmp;
	LIST_HEAD(dispose);

	if (list_empty(&ctx->flc_lease))
		return;
	file_rwsem_down_read();
	spin_lock(&ctx->flc_lock);
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list)
		if (filp == fl->fl_file)
			lease_modify(fl, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	file_rwsem_up_read();
	locks_dispose_list(&dispose);
}

/* ---- The final release ---- */

static void locks_check_ctx_file_list(struct file *filp, struct list_head *list, const char *list_type)
{
	struct inode *inode = file_inode(filp);
	struct file_lock *fl;

	list_for_each_entry(fl, list, fl_list)
		if (fl->fl_file == filp)
			pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x "
				"fl_pid=%u\n",
				list_type, MAJOR(inode->i_super->s_dev), MINOR(inode->i_super->s_dev), inode->i_number,
				fl->fl_owner, fl->fl_flags, fl->fl_type, fl->fl_pid);
}

void locks_remove_file(struct file *filp)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));

	if (!ctx)
		return;
	// OFD locks are owned by the file itself.
	locks_remove_posix(filp, filp);
	// All three kinds are dropped before the lists are checked below, so anything still tied to
	// this file there is reported as leaked.
	locks_remove_flock(filp, ctx);
	locks_remove_lease(filp, ctx);

	spin_lock(&ctx->flc_lock);
	locks_check_ctx_file_list(filp, &ctx->flc_posix, "POSIX");
	locks_check_ctx_file_list(filp, &ctx->flc_flock, "FLOCK");
	locks_check_ctx_file_list(filp, &ctx->flc_lease, "LEASE");
	spin_unlock(&ctx->flc_lock);
}

/* ---- Listings ---- */

// The reader's pid name space: that of the /proc mount the file lives on.
static struct pid_namespace *locks_reader_pid_ns(struct seq_file *f)
{
	// Falls back to the reader's own name space when the listing is not backed by a file on a proc
	// mount.
	if (f->file) {
		struct super_block *sb = file_inode(f->file)->i_super;
		if (sb->s_magic == PROC_SUPER_MAGIC && proc_sb_info(sb))
			return proc_sb_info(sb)->pid_ns;
	}
	return task_active_pid_ns(current);
}

static void lock_get_status(struct seq_file *f, struct file_lock *fl, loff_t id, const char *pfx, int repeat)
{
	struct inode *inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
	pid_t fl_pid = locks_translate_pid(fl, locks_reader_pid_ns(f));
	// A breaking lease is listed with the type it has been asked to reach, not the one it still
	// has.
	int type = is_lease(fl) ? target_leasetype(fl) : fl->fl_type;

	seq_printf(f, "%lld: ", (long long)id);
	// Right-aligns the prefix, one more space per level. With "-> " at level 1 the width is 3 and
	// nothing is added; at level 3 it is 5, which gives two leading spaces.
	if (repeat)
		seq_printf(f, "%*s", repeat - 1 + (int)strlen(pfx), pfx);
	if (is_posix(fl)) {
		if (fl->fl_flags & FL_ACCESS)
			seq_puts(f, "ACCESS");
		else if (fl->fl_flags & FL_OFDLCK)
			seq_puts(f, "OFDLCK");
		else
			seq_puts(f, "POSIX ");
		seq_printf(f, " %s ", inode ? "ADVISORY " : "*NOINODE*");
	} else if (is_flock(fl)) {
		seq_puts(f, "FLOCK  ADVISORY  ");
	} else if (is_lease(fl)) {
		seq_puts(f, (fl->fl_flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
		if (lease_breaking(fl))
			seq_puts(f, "BREAKING  ");
		else if (fl->fl_file)
			seq_puts(f, "ACTIVE    ");
		else
			seq_puts(f, "BREAKER   ");
	} else {
		seq_puts(f, "UNKNOWN UNKNOWN  ");
	}
	seq_printf(f, "%s ", type == F_WRLCK ? "WRITE" : type == F_RDLCK ? "READ" : "UNLCK");
	if (inode)
		seq_printf(f, "%d %02x:%02x:%lu ", fl_pid, MAJOR(inode->i_super->s_dev), MINOR(inode->i_super->s_dev),
			   inode->i_number);
	else
		seq_printf(f, "%d <none>:0 ", fl_pid);
	if (is_posix(fl)) {
		if (fl->fl_end == OFFSET_MAX)
			seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
		else
			seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
	} else {
		seq_puts(f, "0 EOF\n");
	}
}

struct locks_iterator {
	int li_cpu;
	alignas(8) loff_t li_pos;
};
static_assert(sizeof(struct locks_iterator) == 16 && offsetof(struct locks_iterator, li_pos) == 8);

// The next waiter of the same blocker, if any.
static struct file_lock *get_next_blocked_member(struct file_lock *node)
{
	// A lock without a blocker heads its own tree and has no siblings. Relies on
	// blocked_lock_lock, which locks_start holds.
	if (!node || !node->fl_blocker)
		return nullptr;
	struct file_lock *next = list_next_entry(node, fl_waiter_link);
	if (list_entry_is_head(next, &node->fl_blocker->fl_waiters, fl_waiter_link))
		return nullptr;
	return next;
}

static int locks_show(struct seq_file *f, void *v)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;
	struct file_lock *fl = hlist_entry((struct hlist_node *)v, struct file_lock, fl_global_link);
	struct file_lock *cur = fl;
	int level = 0;

	// A lock whose owner the reader's name space cannot see is left out together with its waiters.
	if (locks_translate_pid(fl, locks_reader_pid_ns(f)) == 0)
		return 0;
	lock_get_status(f, fl, iter->li_pos, "", 0);

	// The waiters, depth first, each under its blocker.
	for (;;) {
		// If A blocks B and C, and B blocks D, the order is A, B at level 1, D at level 2, C at
		// level 1. Go down to the first waiter if there is one; otherwise climb until some
		// ancestor has a next sibling, and stop on reaching the root again.
		struct file_lock *next = nullptr;

		if (!list_empty(&cur->fl_waiters)) {
			next = list_first_entry(&cur->fl_waiters, struct file_lock, fl_waiter_link);
			level++;
		} else {
			while (cur != fl) {
				next = get_next_blocked_member(cur);
				if (next)
					break;
				cur = cur->fl_blocker;
				level--;
			}
			if (!next)
				break;
		}
		cur = next;
		// Waiters repeat the number of the held lock at their root, so a number names a whole
		// tree.
		lock_get_status(f, cur, iter->li_pos, "-> ", level);
	}
	return 0;
}

static void *locks_start(struct seq_file *f, loff_t *pos)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;

	// The position counts from 0 and the printed numbers from 1.
	iter->li_pos = *pos + 1;
	iter->li_cpu = 0;
	// The write lock keeps held locks from coming or going, and the spinlock keeps the waiters in
	// place. Both stay held until locks_stop, so the show and next steps in between must not
	// sleep.
	percpu_down_write(&file_rwsem);
	spin_lock(&blocked_lock_lock);
	return seq_hlist_start(&file_lock_list, *pos);
}

static void *locks_next(struct seq_file *f, void *v, loff_t *pos)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;

	++iter->li_pos;
	return seq_hlist_next(v, &file_lock_list, pos);
}

static void locks_stop(struct seq_file *f, void *v)
{
	(void)f;
	(void)v;
	spin_unlock(&blocked_lock_lock);
	percpu_up_write(&file_rwsem);
}

const struct seq_operations locks_seq_operations = {
	.start = locks_start,
	.stop = locks_stop,
	.next = locks_next,
	.show = locks_show,
};

static void __show_fd_locks(struct seq_file *f, struct list_head *head, int *id, struct file *filp,
			    struct files_struct *files)
{
	struct file_lock *fl;

	list_for_each_entry(fl, head, fl_list) {
		if (filp != fl->fl_file)
			continue;
		// One open file can be shared by processes with separate descriptor tables. POSIX locks of
		// another table are skipped; locks owned by the open file itself are shown to all who
		// share it.
		if (fl->fl_owner != files && fl->fl_owner != filp)
			continue;
		(*id)++;
		seq_puts(f, "lock:\t");
		lock_get_status(f, fl, *id, "", 0);
	}
}

void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	int id = 0;

	if (!ctx)
		return;
	spin_lock(&ctx->flc_lock);
	// The counter runs on through the three lists, so the numbers are unique within one
	// descriptor's listing.
	__show_fd_locks(f, &ctx->flc_flock, &id, filp, files);
	__show_fd_locks(f, &ctx->flc_posix, &id, filp, files);
	__show_fd_locks(f, &ctx->flc_lease, &id, filp, files);
	spin_unlock(&ctx->flc_lock);
}

/* ---- Start-up ---- */

static struct ctl_table locks_sysctls[] = {
	{
		.procname = "leases-enable",
		.data = &leases_enable,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "lease-break-time",
		.data = &lease_break_time,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
};

static int __init init_fs_locks_sysctls(void)
{
	if (!register_sysctl_sz("fs", locks_sysctls, ARRAY_SIZE(locks_sysctls)))
		pr_err("failed when register_sysctl_sz %s to %s\n", "locks_sysctls", "fs");
	return 0;
}
early_initcall(init_fs_locks_sysctls);

int __init filelock_init(void)
{
	// SLAB_PANIC stops the boot if a cache cannot be made, so neither result is checked.
	flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(struct file_lock_context), 0, SLAB_PANIC, nullptr);
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0, SLAB_PANIC, nullptr);
	if (percpu_init_rwsem(&file_rwsem))
		panic("file locks: no memory for the list lock\n");
	INIT_HLIST_HEAD(&file_lock_list);
	for (auto &b : blocked_hash)
		INIT_HLIST_HEAD(&b);
	srcu_init_notifier_head(&lease_notifier_chain);
	return 0;
}
core_initcall(filelock_init);

static int __init proc_locks_init(void)
{
	proc_create_seq_private("locks", 0, nullptr, &locks_seq_operations, sizeof(struct locks_iterator), nullptr);
	return 0;
}
// Runs at a later initcall level than filelock_init, so the semaphore and the global list are
// ready before /proc/locks can be opened.
fs_initcall(proc_locks_init);
