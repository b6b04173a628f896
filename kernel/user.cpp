// Per-uid accounting records, found through a 128-bucket hash.
#include <zelvo/sched/user.h>
#include <zelvo/slab.h>
#include <zelvo/init.h>
#include <zelvo/spinlock.h>
#include <zelvo/jiffies.h>

// Keeps one shared, counted record per uid. Look-up and creation both search under uidhash_lock
// and hand the caller a reference, and free_uid gives it back, unhashing and freeing the record
// with the last one. uid_cache_init must run before the first creation, because it makes the slab
// cache that new records come from; it also hashes the statically allocated record of uid 0.
#define USER_RATELIMIT_INTERVAL HZ
#define USER_RATELIMIT_BURST 100

struct user_struct boot_user_struct = {
	.count = REFCOUNT_INIT(1),
	.epoll_watches = ATOMIC64_INIT(0),
	.unix_inflight = 0,
	.pipe_bufs = ATOMIC_INIT(0),
	.uidhash_node = {},
	.uid = GLOBAL_ROOT_UID,
	.locked_vm = ATOMIC_INIT(0),
	.ratelimit = RATELIMIT_STATE_INIT_FLAGS(boot_user_struct.ratelimit, USER_RATELIMIT_INTERVAL,
						USER_RATELIMIT_BURST, RATELIMIT_REPORT_BY_OWNER),
};

static struct kmem_cache *uid_cachep;
static struct hlist_head uidhash_table[UIDHASH_SZ];
// Taken with interrupts disabled: the last reference may be dropped from any context.
static DEFINE_SPINLOCK(uidhash_lock);

static struct hlist_head *uidhashentry(kuid_t uid)
{
	// Folds the higher bits into the bucket index. With 128 buckets, uid 1000 gives (7 + 1000) &
	// 127 = 111.
	return &uidhash_table[((uid >> UIDHASH_BITS) + uid) & (UIDHASH_SZ - 1)];
}

// The caller must hold uidhash_lock, or a match could be freed before its count is raised. The
// reference taken here is the caller's to drop with free_uid.
struct user_struct *user_struct_hash_find(kuid_t uid, struct hlist_head *hashent)
{
	struct user_struct *user;
	hlist_for_each_entry(user, hashent, uidhash_node) {
		if (uid_eq(user->uid, uid)) {
			refcount_inc(&user->count);
			return user;
		}
	}
	return nullptr;
}

struct user_struct *user_struct_lookup(kuid_t uid)
{
	unsigned long flags;

	spin_lock_irqsave(&uidhash_lock, flags);
	struct user_struct *user = user_struct_hash_find(uid, uidhashentry(uid));
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return user;
}

// Allocation happens outside the lock; the second look-up settles a race
// between two creators of the same uid's record.
struct user_struct *user_struct_find_or_alloc(kuid_t uid)
{
	struct hlist_head *hashent = uidhashentry(uid);
	struct user_struct *up, *fresh;

	// The plain irq variant turns interrupts back on at unlock, so callers must come with
	// interrupts enabled and be able to sleep in the allocation.
	spin_lock_irq(&uidhash_lock);
	up = user_struct_hash_find(uid, hashent);
	spin_unlock_irq(&uidhash_lock);
	if (up)
		return up;

	fresh = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
	if (!fresh)
		return nullptr;
	fresh->uid = uid;
	refcount_set(&fresh->count, 1);
	ratelimit_state_init(&fresh->ratelimit, USER_RATELIMIT_INTERVAL, USER_RATELIMIT_BURST);
	ratelimit_set_flags(&fresh->ratelimit, RATELIMIT_REPORT_BY_OWNER);

	spin_lock_irq(&uidhash_lock);
	up = user_struct_hash_find(uid, hashent);
	if (!up) {
		// The count of 1 belongs to the caller; the hash table holds no reference of its own.
		hlist_add_head(&fresh->uidhash_node, hashent);
		spin_unlock_irq(&uidhash_lock);
		return fresh;
	}
	spin_unlock_irq(&uidhash_lock);
	// The loser's record was never hashed, so it can be freed directly; up already carries a
	// reference.
	kmem_cache_free(uid_cachep, fresh);
	return up;
}

void free_uid(struct user_struct *up)
{
	unsigned long flags;

	if (!up)
		return;
	// The count reaches 0 only with the lock held, so no look-up can revive the record.
	if (refcount_dec_and_lock_irqsave(&up->count, &uidhash_lock, &flags)) {
		hlist_del_init(&up->uidhash_node);
		spin_unlock_irqrestore(&uidhash_lock, flags);
		kmem_cache_free(uid_cachep, up);
	}
}

int uid_cache_init(void)
{
	unsigned long flags;

	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	for (struct hlist_head &head : uidhash_table)
		INIT_HLIST_HEAD(&head);
	atomic64_set(&boot_user_struct.epoll_watches, 0);

	spin_lock_irqsave(&uidhash_lock, flags);
	hlist_add_head(&boot_user_struct.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return 0;
}
subsys_initcall_at(uid_cache_init, 007);
