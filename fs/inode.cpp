// The inode cache: allocation and set-up of inodes, the "Inode-cache" hash
// keyed by (super block, number) with its protocol that lets one task fill
// a new inode while others wait, the final put, the per-instance LRU of
// unused inodes, eviction and link counts; then time stamps, the access
// time rules, privilege removal on write and ownership of new inodes.
//
// One processor without forced preemption: the hash, list and LRU locks
// have no code, and nothing sleeps between a test of the state bits and the
// change it guards. Every sleep rechecks from the start when it wakes.
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/blkdev.h>
#include <zelvo/filelock.h>
#include <zelvo/cdev.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/backing-dev.h>
#include <zelvo/parse_integer.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/rcupdate.h>
#include <zelvo/wait_bit.h>
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sysctl.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uaccess.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/vmstat.h>
#include <zelvo/list_lru.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <zelvo/security.h>
#include <zelvo/xattr.h>
#include <zelvo/posix_acl.h>
#include <zelvo/fsnotify.h>
#include "internal.h"
#include "mount.h"

// The inode hash size of "ihash_entries=", read when the hash is built.
unsigned long ihash_entries;

// Base 0 lets the prefix choose the radix, so 0x4000 and 16384 ask for the same size.
static int ihash_entries_setup(char *str)
{
	if (str)
		ihash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(ihash_entries, ihash_entries_setup);

// Set together with the table by inode_hash_init_early. The shift folds high bits of a hash into
// the low ones, and the mask then cuts it to a bucket index.
static unsigned int i_hash_mask;
static unsigned int i_hash_shift;
static struct hlist_head *inode_hashtable;

static struct kmem_cache *inode_cachep;

struct inodes_stat_t inodes_stat;
// Changed with local interrupts disabled: page-cache deletion may add an inode to the LRU.
static long nr_inodes;
// Follows the number of inodes on the LRU lists, so code that adds to or takes from such a list
// has to adjust it.
static long nr_unused;

// An estimate from above: an inode that is not on an LRU counts as dirty, even if it is merely in
// use. The counters are read one after the other, so a negative difference is possible and is
// reported as 0.
long get_nr_dirty_inodes(void)
{
	long nr_dirty = vfs_stat_read(&nr_inodes) - vfs_stat_read(&nr_unused);
	return nr_dirty > 0 ? nr_dirty : 0;
}

static int no_open(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	return -ENXIO;
}

// A new inode points at these empty tables, so i_op and a_ops can be followed without a null test;
// the single entries still need one.
const struct inode_operations empty_iops = {};
const struct address_space_operations empty_aops = {};
const struct file_operations inode_default_fops = {
	.open = no_open,
};

/* ---- Allocation and set-up ---- */

void address_space_init_once(struct address_space *mapping)
{
	*mapping = {};
	mapping->i_mmap = RB_ROOT_CACHED;
	__init_rwsem(&mapping->i_mmap_rwsem, "&mapping->i_mmap_rwsem", nullptr);
	// XA_FLAGS_LOCK_IRQ declares that the tree's lock is taken with interrupts disabled.
	xa_init_flags(&mapping->i_pages, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
	INIT_LIST_HEAD(&mapping->private_list);
}

// As the slab constructor this runs when an object is created, not at each allocation. An inode
// must therefore go back to the cache with its links empty and its mapping drained, because
// inode_init_always does not reset those.
void inode_init_once(struct inode *inode)
{
	memset((void *)inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->i_hash_link);
	INIT_LIST_HEAD(&inode->i_device_link);
	INIT_LIST_HEAD(&inode->i_writeback_link);
	INIT_LIST_HEAD(&inode->i_wb_wait_link);
	INIT_LIST_HEAD(&inode->i_lru_link);
	INIT_LIST_HEAD(&inode->i_sb_link);
	address_space_init_once(&inode->i_own_map);
}

static void inode_slab_ctor(void *obj) { inode_init_once((struct inode *)obj); }

// Resets what a reused object still holds from its previous life. i_state_bits is left to the
// callers: new_inode_pseudo and iget5_locked set it to 0, iget_locked to IST_NEW.
int inode_init_always(struct super_block *sb, struct inode *inode)
{
	struct address_space *const mapping = &inode->i_own_map;

	inode->i_super = sb;
	inode->i_block_bits = sb->s_blocksize_bits;
	inode->i_attr_flags = 0;
	atomic64_set(&inode->i_key_seq, 0);
	atomic_set(&inode->i_count, 1);
	inode->i_op = &empty_iops;
	inode->i_fops = &inode_default_fops;
	inode->i_number = 0;
	// Starting with one link keeps iput_final from taking an inode whose count was never set for a
	// deleted one.
	inode->i_nlink = 1;
	inode->i_op_caps = 0;
	if (sb->s_xattr)
		inode->i_op_caps |= IOPC_XATTR;
	// Id 0 is mapped through the instance's user namespace, so the default owner is that
	// namespace's root.
	inode->i_owner_uid = make_kuid(sb->s_user_ns, 0);
	inode->i_owner_gid = make_kgid(sb->s_user_ns, 0);
	atomic_set(&inode->i_writers, 0);
	inode->i_wr_hint = 0;
	inode->i_tail_bytes = 0;
	inode->i_generation_no = 0;
	inode->i_special.i_pipe = nullptr;
	inode->i_devno = 0;
	inode->i_dirtied_at = 0;
	// A reused record may still name a gone disk's write-back context.
	inode->i_wb_ctx = nullptr;
	inode->i_wb_foreign_winner = 0;
	inode->i_wb_foreign_avg_time = 0;
	inode->i_wb_foreign_history = 0;
	inode->i_size = 0;
	inode->i_sectors = 0;
	__init_rwsem(&inode->i_rwsem, "&inode->i_rwsem", nullptr);
	atomic_set(&inode->i_dio_count, 0);

	mapping->host = inode;
	mapping->flags = 0;
	mapping->wb_err = 0;
	mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
	mapping->private_data = nullptr;
	mapping->writeback_index = 0;
	mapping->a_ops = &empty_aops;
	atomic_set(&mapping->i_mmap_writable, 0);
	__init_rwsem(&mapping->invalidate_lock, "&mapping->invalidate_lock", nullptr);
	if (sb->s_iflags & SB_I_STABLE_WRITES)
		set_bit(AS_STABLE_WRITES, &mapping->flags);
	// Eviction and the LRU walk use i_own_map, so they stay with the inode's own pages even if
	// i_map is pointed elsewhere.
	inode->i_map = mapping;
	inode->i_fs_private = nullptr;
	INIT_HLIST_HEAD(&inode->i_aliases);
	inode->i_fsnotify_mask = 0;
	inode->i_fsnotify_marks = nullptr;
	inode->i_lock_ctx = nullptr;
	// The mark means not looked up yet, while null means that there is no list. It is not a real
	// object, so posix_acl_release_cached skips it.
	inode->i_acl_access = ACL_NOT_CACHED_MARK;
	inode->i_acl_default = ACL_NOT_CACHED_MARK;
	vfs_stat_add(&nr_inodes, 1);
	return 0;
}

// The result holds one reference, is neither hashed nor on the instance's list, and can go
// straight back through inode_destroy.
struct inode *inode_alloc(struct super_block *sb)
{
	const struct super_operations *ops = sb->s_op;
	struct inode *inode;

	if (ops->alloc_inode)
		inode = ops->alloc_inode(sb);
	else
		inode = (struct inode *)kmem_cache_alloc_lru(inode_cachep, inode_sb_lru(sb), GFP_KERNEL);
	if (!inode)
		return nullptr;
	(void)inode_init_always(sb, inode);
	return inode;
}

// The inode stays off s_inodes, so evict_inodes does not see it; new_inode adds it there.
struct inode *new_inode_pseudo(struct super_block *sb)
{
	struct inode *inode = inode_alloc(sb);
	if (inode)
		inode->i_state_bits = 0;
	return inode;
}

struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = new_inode_pseudo(sb);
	if (inode)
		inode_sb_list_add(inode);
	return inode;
}

void inode_sb_list_add(struct inode *inode) { list_add(&inode->i_sb_link, &inode->i_super->s_inodes); }

static void inode_sb_list_del(struct inode *inode)
{
	if (!list_empty(&inode->i_sb_link))
		list_del_init(&inode->i_sb_link);
}

void free_inode_nonrcu(struct inode *inode) { kmem_cache_free(inode_cachep, inode); }

// Runs after a grace period, when no RCU reader can still hold the pointer from a hash chain.
static void inode_free_rcu_cb(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu_head);
	if (inode->i_free_fn)
		inode->i_free_fn(inode);
	else
		free_inode_nonrcu(inode);
}

static void posix_acl_release_cached(struct posix_acl *acl)
{
	if (acl && !is_uncached_acl(acl))
		posix_acl_release(acl);
}

// Releases what the inode holds outside its own memory and leaves that memory to the caller.
void __destroy_inode(struct inode *inode)
{
	BUG_ON(inode_has_associated_buffers(inode));
	inode_detach_wb(inode);
	// An inode without links was added to s_remove_count when its count fell to 0, and that share
	// is taken back now that it goes.
	if (!inode->i_nlink) {
		WARN_ON(atomic_long_read(&inode->i_super->s_remove_count) == 0);
		atomic_long_dec(&inode->i_super->s_remove_count);
	}
	fsnotify_inode_delete(inode);
	locks_free_lock_context(inode);
	posix_acl_release_cached(inode->i_acl_access);
	posix_acl_release_cached(inode->i_acl_default);
	vfs_stat_add(&nr_inodes, -1);
}

void inode_destroy(struct inode *inode)
{
	const struct super_operations *ops = inode->i_super->s_op;

	BUG_ON(!list_empty(&inode->i_lru_link));
	__destroy_inode(inode);
	// With both hooks, destroy_inode runs now and free_inode after a grace period. With
	// destroy_inode alone, the file system has taken over the freeing. Without destroy_inode, the
	// object goes to free_inode or the shared cache after the grace period.
	if (ops->destroy_inode) {
		ops->destroy_inode(inode);
		if (!ops->free_inode)
			return;
	}
	inode->i_free_fn = ops->free_inode;
	call_rcu(&inode->i_rcu_head, inode_free_rcu_cb);
}

/* ---- Link counts ---- */

void drop_nlink(struct inode *inode)
{
	if (WARN_ON(inode->i_nlink == 0))
		return;
	// s_remove_count follows the inodes that have no links but still exist. It rises when a count
	// reaches 0 and falls when links come back or the inode is destroyed, so changing i_nlink
	// without these helpers would unbalance it.
	if (!--inode->i_nlink)
		atomic_long_inc(&inode->i_super->s_remove_count);
}

void clear_nlink(struct inode *inode)
{
	// A count already at 0 has been added to s_remove_count before; adding it again would leave
	// the total too high for good.
	if (inode->i_nlink) {
		inode->i_nlink = 0;
		atomic_long_inc(&inode->i_super->s_remove_count);
	}
}

void set_nlink(struct inode *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
		return;
	}
	// Links coming back, say from 0 to 2, cancel the pending removal.
	if (inode->i_nlink == 0)
		atomic_long_dec(&inode->i_super->s_remove_count);
	inode->i_nlink = nlink;
}

void inc_nlink(struct inode *inode)
{
	if (unlikely(inode->i_nlink == 0)) {
		// Only an inode marked IST_LINKABLE is expected to gain a link from 0, such as an unnamed
		// temporary file that is given a name.
		WARN_ON(!(inode->i_state_bits & IST_LINKABLE));
		atomic_long_dec(&inode->i_super->s_remove_count);
	}
	inode->i_nlink++;
}

/* ---- The hash ---- */

static unsigned long inode_hash(const struct super_block *sb, unsigned long hashval)
{
	// The super block's address takes part, so equal numbers on different instances spread over
	// the table.
	u32 tmp = (u32)hashval * (u32)(unsigned long)sb ^ ((0x61c88647U + (u32)hashval) >> 5);
	// Shifting a 32-bit value by 32 or more is undefined, so such a shift gives no folding.
	u32 folded = i_hash_shift < 32 ? (tmp ^ 0x61c88647U) >> i_hash_shift : 0;
	tmp ^= folded;
	return tmp & i_hash_mask;
}

static struct hlist_head *inode_bucket(const struct super_block *sb, unsigned long hashval)
{
	return inode_hashtable + inode_hash(sb, hashval);
}

// IST_NEW is not set here, so a lookup may return the inode at once without waiting for it to be
// filled.
void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
	hlist_add_head_rcu(&inode->i_hash_link, inode_bucket(inode->i_super, hashval));
}

// The link is re-initialised, which makes inode_unhashed true; iput_final and new_inode_settled
// rely on that.
void __remove_inode_hash(struct inode *inode)
{
	hlist_del_init_rcu(&inode->i_hash_link);
}

// True while an inode is being evicted, and also while iput_final writes it out beforehand. Such
// an inode must get no new reference.
static bool inode_going(const struct inode *inode) { return inode->i_state_bits & (IST_FREEING | IST_WILL_FREE); }

// Sleeps until eviction unhashes the inode and wakes bit 3.
static void inode_wait_freeing(struct inode *inode)
{
	struct wait_queue_head *wq = bit_waitqueue(&inode->i_state_bits, __IST_NEW);
	struct bit_wait_entry wait;

	// Freeing has no wait bit of its own, so the sleeper uses the queue of __IST_NEW, which
	// inode_evict wakes after unhashing.
	init_wait_var_entry(&wait, &inode->i_state_bits, 0);
	wait.key.bit = __IST_NEW;
	wait.wq_entry.wake_fn = wake_bit_function;
	prepare_to_wait(wq, &wait.wq_entry, TASK_UNINTERRUPTIBLE);
	// Tested after queueing, so that a wake-up just before the sleep is not lost. One sleep is
	// enough, as the caller searches again; the inode may be freed by then and must not be read
	// after waking.
	if (inode_going(inode))
		schedule();
	finish_wait(wq, &wait.wq_entry);
}

// Sleeps until the creator of a new inode has filled it or given up.
static void wait_on_new_inode(struct inode *inode)
{
	while (inode->i_state_bits & IST_NEW)
		(void)wait_on_bit(&inode->i_state_bits, __IST_NEW, TASK_UNINTERRUPTIBLE);
}

// Shared by the lookups by number and by test function. A match is returned with a reference
// already taken, so it cannot be evicted while the caller waits for IST_NEW.
static struct inode *inode_find_locked(struct super_block *sb, struct hlist_head *head, int (*test)(struct inode *, void *),
				       void *data, bool by_number, unsigned long ino)
{
	struct inode *inode;
repeat:
	hlist_for_each_entry(inode, head, i_hash_link) {
		// A bucket also holds inodes of other instances, so the super block is compared before
		// test gets to see the inode.
		if (inode->i_super != sb)
			continue;
		if (by_number ? inode->i_number != ino : !test(inode, data))
			continue;
		if (inode_going(inode)) {
			inode_wait_freeing(inode);
			// The chain may have changed during the sleep, so the search begins again at its head.
			goto repeat;
		}
		// insert_inode_locked and insert_inode_locked4 set this bit and unlock_new_inode clears
		// it. Until then a lookup is refused instead of made to wait.
		if (unlikely(inode->i_state_bits & IST_CREATING))
			return (struct inode *)ERR_PTR(-ESTALE);
		inode_get_ref(inode);
		return inode;
	}
	return nullptr;
}

// A referenced match, null, or ERR_PTR(-ESTALE) for an inode still being created.
static struct inode *inode_find_by_test(struct super_block *sb, struct hlist_head *head,
					int (*test)(struct inode *, void *), void *data)
{
	return inode_find_locked(sb, head, test, data, false, 0);
}

static struct inode *inode_find_by_number(struct super_block *sb, struct hlist_head *head, unsigned long ino)
{
	return inode_find_locked(sb, head, nullptr, nullptr, true, ino);
}

// After a wait for IST_NEW: false when the creator unhashed the inode (the caller starts over).
static bool new_inode_settled(struct inode *inode)
{
	wait_on_new_inode(inode);
	// Unhashed after the wait means that filling it failed. The reference from the search is
	// dropped here, so the caller must not touch the inode after false.
	if (unlikely(inode_unhashed(inode))) {
		iput(inode);
		return false;
	}
	return true;
}

// Returns the given inode, hashed and with IST_NEW, when there was no match, and an older settled
// inode with a reference when there was one. Null means that set refused or that the match is
// still being created. Unless it is the one returned, the given inode remains the caller's to
// release.
struct inode *inode_insert5(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			    int (*set)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_bucket(inode->i_super, hashval);
	struct inode *old;

again:
	old = inode_find_by_test(inode->i_super, head, test, data);
	if (IS_ERR(old))
		return nullptr;
	if (old) {
		if (!new_inode_settled(old))
			goto again;
		return old;
	}
	// set gives the inode its identity before it becomes visible in the bucket. It must not sleep,
	// or another task could hash the same identity after the search above.
	if (set && unlikely(set(inode, data)))
		return nullptr;
	inode->i_state_bits |= IST_NEW;
	hlist_add_head_rcu(&inode->i_hash_link, head);
	// An inode from inode_alloc is not listed yet, while one from new_inode already is.
	if (list_empty(&inode->i_sb_link))
		inode_sb_list_add(inode);
	return inode;
}

// Allocates only when nothing is cached. The allocation may sleep, so inode_insert5 searches once
// more, and a spare that was not inserted is destroyed. A result with IST_NEW has to be filled by
// the caller and released with unlock_new_inode; any other is ready for use.
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			   int (*set)(struct inode *, void *), void *data)
{
	struct inode *inode = ilookup5(sb, hashval, test, data);
	if (inode)
		return inode;
	struct inode *new_one = inode_alloc(sb);
	if (!new_one)
		return nullptr;
	new_one->i_state_bits = 0;
	inode = inode_insert5(new_one, hashval, test, set, data);
	if (unlikely(inode != new_one))
		inode_destroy(new_one);
	return inode;
}

// The protocol of iget5_locked with the inode number as the whole key, so no test or set function
// is needed.
struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_bucket(sb, ino);
	struct inode *inode;

again:
	// A cached inode, or none: an inode still being created also gives none below.
	inode = ilookup(sb, ino);
	if (inode)
		return inode;
	inode = inode_alloc(sb);
	if (!inode)
		return nullptr;
	// The allocation may have slept: look again before hashing.
	struct inode *old = inode_find_by_number(sb, head, ino);
	if (old) {
		// The spare was not hashed or listed, so it can be destroyed directly; a restart allocates
		// another if it needs one.
		inode_destroy(inode);
		if (IS_ERR(old))
			return nullptr;
		if (!new_inode_settled(old))
			goto again;
		return old;
	}
	// The number and IST_NEW are in place before hashing, because from then on another task can
	// find the inode and has to see that it must wait.
	inode->i_number = ino;
	inode->i_state_bits = IST_NEW;
	hlist_add_head_rcu(&inode->i_hash_link, head);
	inode_sb_list_add(inode);
	return inode;
}

// The result may still have IST_NEW set, and the caller then has to wait itself; ilookup5 adds
// that wait.
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data)
{
	struct inode *inode = inode_find_by_test(sb, inode_bucket(sb, hashval), test, data);
	return IS_ERR(inode) ? nullptr : inode;
}

struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
		       void *data)
{
	struct inode *inode;
again:
	inode = ilookup5_nowait(sb, hashval, test, data);
	if (inode && !new_inode_settled(inode))
		goto again;
	return inode;
}

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_bucket(sb, ino);
	struct inode *inode;
again:
	inode = inode_find_by_number(sb, head, ino);
	if (IS_ERR(inode))
		return nullptr;
	if (inode && !new_inode_settled(inode))
		goto again;
	return inode;
}

// match steers the search: 0 goes on, 1 returns the inode, and any other value ends with null.
// Nothing here waits or takes a reference, so match has to do that if the inode is to be kept.
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data)
{
	struct inode *inode;

	hlist_for_each_entry(inode, inode_bucket(sb, hashval), i_hash_link) {
		if (inode->i_super != sb)
			continue;
		int mval = match(inode, hashval, data);
		if (mval == 0)
			continue;
		return mval == 1 ? inode : nullptr;
	}
	return nullptr;
}

// For callers inside an RCU read-side section. No reference is taken, so eviction may begin right
// after the return, and the pointer must not be used beyond that section.
struct inode *find_inode_rcu(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			     void *data)
{
	struct inode *inode;

	hlist_for_each_entry_rcu(inode, inode_bucket(sb, hashval), i_hash_link) {
		if (inode->i_super == sb && !inode_going(inode) && test(inode, data))
			return inode;
	}
	return nullptr;
}

struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino)
{
	struct inode *inode;

	hlist_for_each_entry_rcu(inode, inode_bucket(sb, ino), i_hash_link) {
		if (inode->i_number == ino && inode->i_super == sb && !inode_going(inode))
			return inode;
	}
	return nullptr;
}

// Reserves i_number for an inode being created: 0 with the inode hashed under IST_NEW and
// IST_CREATING, or -EBUSY when another holds the number. An inode on its way out is passed over,
// not waited for.
int insert_inode_locked(struct inode *inode)
{
	struct super_block *sb = inode->i_super;
	unsigned long ino = inode->i_number;
	struct hlist_head *head = inode_bucket(sb, ino);

	for (;;) {
		struct inode *old = nullptr;
		hlist_for_each_entry(old, head, i_hash_link) {
			if (old->i_number != ino || old->i_super != sb)
				continue;
			if (inode_going(old))
				continue;
			break;
		}
		// The cursor is null when the walk ran off the end of the chain, that is, without a match.
		if (likely(!old)) {
			inode->i_state_bits |= IST_NEW | IST_CREATING;
			hlist_add_head_rcu(&inode->i_hash_link, head);
			return 0;
		}
		if (unlikely(old->i_state_bits & IST_CREATING))
			return -EBUSY;
		inode_get_ref(old);
		wait_on_new_inode(old);
		// Still hashed means the other inode was settled and keeps the number. If it was unhashed,
		// the number may be free again and the loop searches anew.
		if (unlikely(!inode_unhashed(old))) {
			iput(old);
			return -EBUSY;
		}
		iput(old);
	}
}

int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			 void *data)
{
	// Set before the inode is hashed, so no lookup can find it without the bit.
	inode->i_state_bits |= IST_CREATING;
	struct inode *old = inode_insert5(inode, hashval, test, nullptr, data);
	// old is null when the match is itself still being created. iput ignores null, so both cases
	// end as -EBUSY.
	if (old != inode) {
		iput(old);
		return -EBUSY;
	}
	return 0;
}

// Whether any inode of the instance is hashed under that number.
static bool inode_number_hashed(struct super_block *sb, unsigned long ino)
{
	struct inode *inode;
	hlist_for_each_entry(inode, inode_bucket(sb, ino), i_hash_link)
		if (inode->i_number == ino && inode->i_super == sb)
			return true;
	return false;
}

unsigned int iunique_cursor;

// With max_reserved 10 and the cursor at 3, the cursor jumps to 11, 11 is tried and the cursor is
// left at 12. The number is only unused at this moment, not reserved.
unsigned long iunique(struct super_block *sb, unsigned long max_reserved)
{
	unsigned long res;

	do {
		// This also catches the wrap: after the highest 32-bit value the cursor is 0 and skips the
		// reserved range again.
		if (iunique_cursor <= max_reserved)
			iunique_cursor = (unsigned int)max_reserved + 1;
		res = iunique_cursor++;
	} while (inode_number_hashed(sb, res));
	return res;
}

unsigned int next_ino_cursor;

// Nothing checks whether a number is still in use, so they repeat once the counter wraps;
// 0xffffffff is followed by 1.
unsigned int get_next_ino(void)
{
	unsigned int res = ++next_ino_cursor;
	// 0 is no inode number.
	if (unlikely(!res))
		res = ++next_ino_cursor;
	return res;
}

// Turns a pointer held without a reference into a counted one, or gives null once the inode is
// going.
struct inode *igrab(struct inode *inode)
{
	if (inode_going(inode))
		return nullptr;
	inode_get_ref(inode);
	return inode;
}

// For callers that already own a reference; a count below 2 after the increment shows that there
// was none.
void ihold(struct inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

void unlock_new_inode(struct inode *inode)
{
	WARN_ON(!(inode->i_state_bits & IST_NEW));
	inode->i_state_bits &= ~(unsigned long)(IST_NEW | IST_CREATING);
	// The cleared bit must be visible before the queue is examined. Otherwise a task that queues
	// itself at that moment could miss the wake-up and go on sleeping.
	smp_mb();
	wake_up_bit(&inode->i_state_bits, __IST_NEW);
}

// Lets the waiters go and drops the creator's reference. IST_NEW is cleared first because
// iput_final warns about it, while IST_CREATING stays if it was set, so lookups still refuse the
// inode.
void discard_new_inode(struct inode *inode)
{
	WARN_ON(!(inode->i_state_bits & IST_NEW));
	inode->i_state_bits &= ~(unsigned long)IST_NEW;
	smp_mb();
	wake_up_bit(&inode->i_state_bits, __IST_NEW);
	iput(inode);
}

/* ---- Release and eviction ---- */

void clear_inode(struct inode *inode)
{
	// Ends the work of an evict_inode hook: pages, private buffers and the write-back wait must be
	// gone by now. The state becomes exactly IST_FREEING and IST_CLEAR, which inode_evict checks
	// after the hook.
	BUG_ON(inode->i_own_map.nrpages || !mapping_empty(&inode->i_own_map));
	BUG_ON(!list_empty(&inode->i_own_map.private_list));
	BUG_ON(!(inode->i_state_bits & IST_FREEING));
	BUG_ON(inode->i_state_bits & IST_CLEAR);
	BUG_ON(!list_empty(&inode->i_wb_wait_link));
	inode->i_state_bits = IST_FREEING | IST_CLEAR;
}

// Expects IST_FREEING set and the inode off the LRU. It is unhashed only after the file system's
// hook has finished, so a lookup of the same inode waits until then and does not read it in again
// too early.
static void inode_evict(struct inode *inode)
{
	const struct super_operations *op = inode->i_super->s_op;

	BUG_ON(!(inode->i_state_bits & IST_FREEING));
	BUG_ON(!list_empty(&inode->i_lru_link));

	if (!list_empty(&inode->i_writeback_link))
		inode_io_list_del(inode);
	inode_sb_list_del(inode);

	// The LRU walk may still be stripping the page cache.
	while (inode->i_state_bits & IST_LRU_ISOLATING)
		(void)wait_on_bit(&inode->i_state_bits, __IST_LRU_ISOLATING, TASK_UNINTERRUPTIBLE);
	WARN_ON(inode->i_state_bits & IST_LRU_ISOLATING);

	// Write-back still uses the inode and its pages, so it has to finish before the hook or the
	// truncation below removes them.
	inode_wait_writeback_done(inode);

	if (op->evict_inode) {
		op->evict_inode(inode);
	} else {
		truncate_inode_pages_final(&inode->i_own_map);
		clear_inode(inode);
	}
	if (S_ISCHR(inode->i_mode) && inode->i_special.i_cdev)
		cd_forget(inode);

	remove_inode_hash(inode);
	// Sleepers in inode_wait_freeing search the bucket again when woken, so the inode must be out
	// of it before this call.
	wake_up_bit(&inode->i_state_bits, __IST_NEW);
	// Catches an evict_inode hook that did not call clear_inode.
	BUG_ON(inode->i_state_bits != (IST_FREEING | IST_CLEAR));
	inode_destroy(inode);
}

// The LRU link doubles as the link of the private list. It is emptied before the eviction, which
// insists on that, and the inodes must already carry IST_FREEING.
void inode_dispose_list(struct list_head *head)
{
	while (!list_empty(head)) {
		struct inode *inode = list_first_entry(head, struct inode, i_lru_link);
		list_del_init(&inode->i_lru_link);
		inode_evict(inode);
		cond_resched();
	}
}

// Gathers the unused inodes on a private list and evicts them from there. Those in use, still
// being filled or already going are left alone.
static void inodes_evict_unused(struct super_block *sb)
{
	struct inode *inode, *next;
	LIST_HEAD(dispose);

again:
	list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_link) {
		if (atomic_read(&inode->i_count))
			continue;
		if (inode->i_state_bits & (IST_NEW | IST_FREEING | IST_WILL_FREE))
			continue;
		// Marked before it is gathered, so igrab refuses the inode and lookups wait for its end.
		inode->i_state_bits |= IST_FREEING;
		inode_lru_list_del(inode);
		list_add(&inode->i_lru_link, &dispose);
		// Long lists give the processor up, disposing of what was gathered first.
		if (need_resched()) {
			cond_resched();
			inode_dispose_list(&dispose);
			// The saved next entry may have gone during the sleep, so the walk begins again at the
			// head.
			goto again;
		}
	}
	inode_dispose_list(&dispose);
}

void evict_inodes(struct super_block *sb) { inodes_evict_unused(sb); }

void inodes_invalidate_unused(struct super_block *sb) { inodes_evict_unused(sb); }

// As a drop_inode hook this makes the last iput evict the inode whatever its link count.
int generic_delete_inode(struct inode *inode)
{
	(void)inode;
	return 1;
}

static bool inode_lru_admissible(struct inode *inode)
{
	return !atomic_read(&inode->i_count) && !(inode->i_state_bits & IST_LRU_BLOCKERS) &&
	       (inode->i_super->s_flags & SB_ACTIVE) && mapping_shrinkable(&inode->i_own_map);
}

// An inode still in use is not added; its last iput offers it again.
void inode_add_lru(struct inode *inode)
{
	if (inode_lru_admissible(inode))
		inode_lru_list_add(inode);
}

// Decides about an inode whose last reference is gone. Without a drop_inode hook it stays cached
// while it has links and is hashed, unless it has IST_DONTCACHE or the instance is not active.
// Otherwise it is evicted, and written out first unless it is to be dropped.
static void iput_final(struct inode *inode)
{
	struct super_block *sb = inode->i_super;
	const struct super_operations *op = sb->s_op;
	int drop;

	WARN_ON(inode->i_state_bits & IST_NEW);
	if (op->drop_inode)
		drop = op->drop_inode(inode);
	else
		drop = !inode->i_nlink || inode_unhashed(inode);

	if (!drop && !(inode->i_state_bits & IST_DONTCACHE) && (sb->s_flags & SB_ACTIVE)) {
		// When the inode is already listed, IST_REFERENCED gives it one more pass of the LRU walk.
		if (inode_lru_admissible(inode) && !inode_lru_list_add(inode))
			inode->i_state_bits |= IST_REFERENCED;
		return;
	}

	if (!drop) {
		// The write may sleep while the count is 0. This bit makes igrab fail and lookups wait in
		// the meantime.
		inode->i_state_bits |= IST_WILL_FREE;
		(void)write_inode_now(inode, 1);
		WARN_ON(inode->i_state_bits & IST_NEW);
		// Nothing sleeps between this line and the setting of IST_FREEING, so no other task sees
		// the inode without either bit.
		inode->i_state_bits &= ~(unsigned long)IST_WILL_FREE;
	}

	inode->i_state_bits |= IST_FREEING;
	inode_lru_list_del(inode);
	inode_evict(inode);
}

void iput(struct inode *inode)
{
	if (!inode)
		return;
	BUG_ON(inode->i_state_bits & IST_CLEAR);
retry:
	if (!atomic_dec_and_test(&inode->i_count))
		return;
	// Without links the inode is about to be deleted, so its times are not worth writing.
	if (inode->i_nlink && (inode->i_state_bits & IST_DIRTY_TIME)) {
		// The lazy times are written before the inode may go.
		atomic_inc(&inode->i_count);
		__mark_inode_dirty(inode, IST_DIRTY_SYNC);
		goto retry;
	}
	iput_final(inode);
}

/* ---- Diagnostics ---- */

void dump_mapping(const struct address_space *mapping)
{
	struct inode *host;
	const struct address_space_operations *a_ops;
	struct hlist_node *dentry_first;
	struct dentry *dentry_ptr;
	struct dentry dentry;
	char fname[64] = {};
	unsigned long ino;

	// The pointer may be garbage, so each step copies through a routine that reports a fault
	// instead of taking one. What was learned up to the first failure is printed.
	if (copy_from_kernel_nofault(&host, &mapping->host, sizeof(host)) ||
	    copy_from_kernel_nofault(&a_ops, &mapping->a_ops, sizeof(a_ops))) {
		pr_warn("invalid mapping:%px\n", mapping);
		return;
	}
	if (!host) {
		pr_warn("aops:%ps\n", a_ops);
		return;
	}
	if (copy_from_kernel_nofault(&dentry_first, &host->i_aliases.first, sizeof(dentry_first)) ||
	    copy_from_kernel_nofault(&ino, &host->i_number, sizeof(ino))) {
		pr_warn("aops:%ps invalid inode:%px\n", a_ops, host);
		return;
	}
	if (!dentry_first) {
		pr_warn("aops:%ps ino:%lx\n", a_ops, ino);
		return;
	}
	// This only computes an address from the first alias; the copy below finds out whether it can
	// be read.
	dentry_ptr = container_of(dentry_first, struct dentry, d_alias_link);
	if (copy_from_kernel_nofault(&dentry, dentry_ptr, sizeof(dentry))) {
		pr_warn("aops:%ps ino:%lx invalid dentry:%px\n", a_ops, ino, dentry_ptr);
		return;
	}
	// At most 63 bytes go into the 64-byte buffer, whose zeroed last byte then ends the string.
	if (kernel_strncpy_nofault(fname, dentry.d_name.name, 63) < 0)
		strscpy(fname, "<invalid>", sizeof(fname));
	pr_warn("aops:%ps ino:%lx dentry name(?):\"%s\"\n", a_ops, ino, fname);
}

/* ---- Start-up ---- */

void inode_hash_init_early(void)
{
	// The call also sets the shift and mask used by inode_hash, so no lookup may run before it.
	inode_hashtable = (struct hlist_head *)alloc_system_hash_table("Inode-cache", sizeof(struct hlist_head),
								   ihash_entries, 14, HASH_EARLY | HASH_ZERO,
								   &i_hash_shift, &i_hash_mask, 0, 0);
}

void inode_cache_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, which is why the result is not
	// tested.
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD | SLAB_ACCOUNT, inode_slab_ctor);
}

void vfs_caches_early_init(void)
{
	dcache_hash_init_early();
	inode_hash_init_early();
}

void vfs_caches_setup(void)
{
	// The names cache first, then dentries and inodes.
	dcache_cache_init();
	inode_cache_init();
	files_init();
	files_maxfiles_init();
	mnt_init();
	chrdev_init();
	bdev_cache_setup();
}

// Refreshes the record before each access, since the live counters are kept outside it.
static int inodes_stat_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	inodes_stat.nr_inodes = vfs_stat_read(&nr_inodes);
	inodes_stat.nr_unused = vfs_stat_read(&nr_unused);
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// Both entries show the same record: inode-nr stops after two longs, inode-state goes on to seven.
static struct ctl_table inodes_sysctls[] = {
	{
		.procname = "inode-nr",
		.data = &inodes_stat,
		.maxlen = 2 * sizeof(long),
		.mode = 0444,
		.proc_handler = inodes_stat_handler,
	},
	{
		.procname = "inode-state",
		.data = &inodes_stat,
		.maxlen = 7 * sizeof(long),
		.mode = 0444,
		.proc_handler = inodes_stat_handler,
	},
};

static int __init inode_sysctls_init(void)
{
	// A failure costs only the sysctl entries, so it is logged and start-up goes on.
	if (!register_sysctl_sz("fs", inodes_sysctls, ARRAY_SIZE(inodes_sysctls)))
		pr_err("failed when register_sysctl_sz %s to %s\n", "inodes_sysctls", "fs");
	return 0;
}
early_initcall(inode_sysctls_init);

/* ---- Ownership and special files ---- */

void inode_init_owner(struct mnt_idmap *idmap, struct inode *inode, const struct inode *dir, umode_t mode)
{
	inode->i_owner_uid = mapped_fsuid(idmap, inode->i_super->s_user_ns);
	if (dir && (dir->i_mode & S_ISGID)) {
		// A set-group-id directory hands its group down, and the bit to subdirectories.
		inode->i_owner_gid = dir->i_owner_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		inode->i_owner_gid = mapped_fsgid(idmap, inode->i_super->s_user_ns);
	}
	// Stored last because the branch above may have added the set-group-id bit.
	inode->i_mode = mode;
}

// The owner, as seen through the mount, passes. For others CAP_FOWNER counts only if the owner has
// an id in the caller's namespace, so a namespace's root gains nothing over files of ids outside
// it.
bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
		return true;
	struct user_namespace *ns = current_user_ns();
	return vfsuid_valid(vfsuid) && kuid_has_mapping(ns, vfsuid) && ns_capable(ns, CAP_FOWNER);
}

// Takes set-group-id from a group-executable non-directory in a set-group-id directory when the
// creator is neither in that directory's group nor holds CAP_FSETID. Such a creator gets 0755 for
// 02755, while 02644 stays as it is for lack of group execute.
umode_t mode_strip_sgid(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode)
{
	if ((mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP))
		return mode;
	if (S_ISDIR(mode) || !dir || !(dir->i_mode & S_ISGID))
		return mode;
	if (vfsgid_in_group_p(i_gid_into_vfsgid(idmap, dir)))
		return mode;
	if (capable_wrt_inode_uidgid(idmap, dir, CAP_FSETID))
		return mode;
	return mode & ~S_ISGID;
}

void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	// FIFOs and sockets keep the device number 0 from inode_init_always. A socket also keeps the
	// default file operations, so opening it by name gives -ENXIO.
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fops = &def_chr_fops;
		inode->i_devno = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_fops = &bdev_file_operations;
		inode->i_devno = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fops = &pipefifo_fops;
	} else if (!S_ISSOCK(mode)) {
		printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_super->s_id,
			 inode->i_number);
	}
}

// GFP_USER excludes high memory, so the pages have permanent kernel addresses and need no
// temporary mapping.
void inode_nohighmem(struct inode *inode) { mapping_set_gfp_mask(inode->i_map, GFP_USER); }

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
	WARN_ON_ONCE(flags & ~mask);
	unsigned int old = READ_ONCE(inode->i_attr_flags);
	// When the flags changed meanwhile, the failed exchange reloads old and the new value is
	// computed afresh. Old 0x5 with mask 0x3 and flags 0x2 gives 0x6, leaving the bits outside the
	// mask alone.
	while (!__atomic_compare_exchange_n(&inode->i_attr_flags, &old, (old & ~mask) | flags, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		;
}

int inode_needs_sync(struct inode *inode)
{
	if (IS_SYNC(inode))
		return 1;
	if (S_ISDIR(inode->i_mode) && ((inode->i_super->s_flags & SB_DIRSYNC) || (inode->i_attr_flags & IFL_DIRSYNC)))
		return 1;
	return 0;
}

// block is both input and output, the file's block number going in and the device's coming out; on
// -EINVAL it is unchanged.
int bmap(struct inode *inode, u64 *block)
{
	if (!inode->i_map->a_ops->bmap)
		return -EINVAL;
	*block = inode->i_map->a_ops->bmap(inode->i_map, *block);
	return 0;
}

void inode_dio_wait(struct inode *inode)
{
	while (atomic_read(&inode->i_dio_count)) {
		struct wait_queue_head *wq = bit_waitqueue(&inode->i_state_bits, __IST_DIO_WAKEUP);
		struct bit_wait_entry wait;

		init_wait_var_entry(&wait, &inode->i_state_bits, 0);
		wait.key.bit = __IST_DIO_WAKEUP;
		wait.wq_entry.wake_fn = wake_bit_function;
		prepare_to_wait(wq, &wait.wq_entry, TASK_UNINTERRUPTIBLE);
		// Tested again after queueing, because the last inode_dio_end may have brought the count
		// to 0 and sent its wake-up before this task was on the queue.
		if (atomic_read(&inode->i_dio_count))
			schedule();
		finish_wait(wq, &wait.wq_entry);
	}
}

void inode_dio_end(struct inode *inode)
{
	if (atomic_dec_and_test(&inode->i_dio_count))
		wake_up_bit(&inode->i_state_bits, __IST_DIO_WAKEUP);
}

// One fixed order keeps two tasks that lock the same pair from each holding one inode and waiting
// for the other. Either pointer may be null, and an inode given twice is locked once.
void lock_two_inodes_ordered(struct inode *a, struct inode *b, unsigned int subclass_a, unsigned int subclass_b)
{
	(void)subclass_a;
	(void)subclass_b;
	if (!a || !b) {
		if (a || b)
			inode_lock(a ? a : b);
		return;
	}
	if (a == b) {
		inode_lock(a);
		return;
	}
	// A directory first, else the lower address first.
	bool a_dir = S_ISDIR(a->i_mode), b_dir = S_ISDIR(b->i_mode);
	if ((b_dir && !a_dir) || (a_dir == b_dir && b < a)) {
		struct inode *t = a;
		a = b;
		b = t;
	}
	inode_lock(a);
	inode_lock(b);
}

void lock_two_nondirectories(struct inode *a, struct inode *b)
{
	if (a)
		WARN_ON_ONCE(S_ISDIR(a->i_mode));
	if (b)
		WARN_ON_ONCE(S_ISDIR(b->i_mode));
	lock_two_inodes_ordered(a, b, 0, 0);
}

// Mirrors the locking: null is skipped and an inode given twice is unlocked once.
void unlock_two_nondirectories(struct inode *a, struct inode *b)
{
	if (a) {
		WARN_ON_ONCE(S_ISDIR(a->i_mode));
		inode_unlock(a);
	}
	if (b && b != a) {
		WARN_ON_ONCE(S_ISDIR(b->i_mode));
		inode_unlock(b);
	}
}

/* ---- Time stamps ---- */

struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode)
{
	struct super_block *sb = inode->i_super;
	unsigned int gran = sb->s_time_gran;

	// Seconds are held within what the instance can store. The nanoseconds are cleared at either
	// limit, so the result does not go past the upper one.
	if (t.tv_sec <= sb->s_time_min) {
		t.tv_sec = sb->s_time_min;
		t.tv_nsec = 0;
	} else if (t.tv_sec >= sb->s_time_max) {
		t.tv_sec = sb->s_time_max;
		t.tv_nsec = 0;
	}
	// Rounds down to the granularity: with 1000, 123456789 ns becomes 123456000. A value outside 1
	// to 1000000000 only warns.
	if (likely(gran == 1))
		;
	else if (gran == 1000000000)
		t.tv_nsec = 0;
	else if (gran > 1 && gran < 1000000000)
		t.tv_nsec -= t.tv_nsec % (long)gran;
	else
		WARN(1, "invalid file time granularity: %u", gran);
	return t;
}

// The coarse clock moves once per tick, so changes close together can get equal stamps, and the
// comparisons below then find nothing to update.
struct timespec64 current_time(struct inode *inode)
{
	struct timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	return timestamp_truncate(now, inode);
}

struct timespec64 inode_set_ctime_current(struct inode *inode)
{
	inode->i_ctime_ts = current_time(inode);
	return inode->i_ctime_ts;
}

// Returns the stamps that really changed, not those asked for. Modification, change and version
// requests are served together, so UPD_CTIME alone also brings i_mtime_ts up to date.
int inode_update_timestamps(struct inode *inode, int flags)
{
	int updated = 0;
	struct timespec64 now;

	if (flags & (UPD_MTIME | UPD_CTIME | UPD_VERSION)) {
		struct timespec64 ctime = inode->i_ctime_ts;
		now = inode_set_ctime_current(inode);
		if (!timespec64_equal(&now, &ctime))
			updated |= UPD_CTIME;
		if (!timespec64_equal(&now, &inode->i_mtime_ts)) {
			inode->i_mtime_ts = now;
			updated |= UPD_MTIME;
		}
		// A changed stamp forces the counter on; otherwise it moves only if it was read since its
		// last change.
		if ((inode->i_super->s_flags & SB_I_VERSION) && inode_maybe_inc_iversion(inode, updated))
			updated |= UPD_VERSION;
	} else {
		now = current_time(inode);
	}
	if ((flags & UPD_ATIME) && !timespec64_equal(&now, &inode->i_atime_ts)) {
		inode->i_atime_ts = now;
		updated |= UPD_ATIME;
	}
	return updated;
}

int generic_update_time(struct inode *inode, int flags)
{
	int updated = inode_update_timestamps(inode, flags);
	int dirty_flags = 0;

	// Under SB_LAZYTIME changed stamps alone only mark the times dirty, and iput sees to it later
	// that they are written. A version change asks for ordinary write-back either way.
	if (updated & (UPD_ATIME | UPD_MTIME | UPD_CTIME))
		dirty_flags = (inode->i_super->s_flags & SB_LAZYTIME) ? IST_DIRTY_TIME : IST_DIRTY_SYNC;
	if (updated & UPD_VERSION)
		dirty_flags |= IST_DIRTY_SYNC;
	if (dirty_flags)
		__mark_inode_dirty(inode, dirty_flags);
	return updated;
}

int inode_update_time(struct inode *inode, int flags)
{
	if (inode->i_op->update_time)
		return inode->i_op->update_time(inode, flags);
	(void)generic_update_time(inode, flags);
	// The generic routine returns changed stamps and not an error, so its result is not passed on.
	return 0;
}

// Finds out which stamps a write would change without changing them. A second write in the same
// tick gets 0 and skips the update.
static int inode_time_update_needed(struct inode *inode)
{
	int sync_it = 0;

	if (inode->i_attr_flags & IFL_NOCMTIME)
		return 0;
	struct timespec64 now = current_time(inode);
	if (!timespec64_equal(&inode->i_mtime_ts, &now))
		sync_it |= UPD_MTIME;
	if (!timespec64_equal(&inode->i_ctime_ts, &now))
		sync_it |= UPD_CTIME;
	// Bit 0 records that the counter was read since its last change; without it the next write
	// need not move the counter.
	if ((inode->i_super->s_flags & SB_I_VERSION) && (atomic64_read(&inode->i_change_counter) & 1))
		sync_it |= UPD_VERSION;
	return sync_it;
}

// Write access to the mount, then the update; refused access updates nothing.
static int file_update_time_flags(struct file *file, int sync_it)
{
	if (mnt_get_write_access_file(file))
		return 0;
	int ret = inode_update_time(file_inode(file), sync_it);
	mnt_put_write_access_file(file);
	return ret;
}

int file_update_time(struct file *file)
{
	int sync_it = inode_time_update_needed(file_inode(file));
	if (sync_it <= 0)
		return sync_it;
	return file_update_time_flags(file, sync_it);
}

// Privileges are removed before the stamps are looked at. With IOCB_NOWAIT either step gives
// -EAGAIN as soon as something would have to change.
static int file_modified_flags(struct file *file, int flags)
{
	int ret = file_drop_privs_flags(file, flags);
	if (ret)
		return ret;
	if (unlikely(file->f_mode & FMODE_NOCMTIME))
		return 0;
	int sync_it = inode_time_update_needed(file_inode(file));
	if (sync_it <= 0)
		return sync_it;
	if (flags & IOCB_NOWAIT)
		return -EAGAIN;
	return file_update_time_flags(file, sync_it);
}

int file_modified(struct file *file) { return file_modified_flags(file, 0); }

int kiocb_modified(struct kiocb *iocb) { return file_modified_flags(iocb->ki_filp, iocb->ki_flags); }

int file_remove_privs(struct file *file) { return file_drop_privs_flags(file, 0); }

/* ---- Privilege removal before a write ---- */

int dentry_privs_to_drop(struct mnt_idmap *idmap, struct dentry *dentry)
{
	// Returns a mask of attributes to remove, 0 for none, or a negative error, so callers must
	// test for a negative value before using it as a mask.
	struct inode *inode = d_inode(dentry);
	int mask = 0;

	if (IS_NOSEC(inode))
		return 0;
	mask = setattr_should_drop_suidgid(idmap, inode);
	int ret = cap_inode_need_killpriv(dentry);
	if (ret < 0)
		return ret;
	if (ret)
		mask |= ATTR_KILL_PRIV;
	return mask;
}

int file_drop_privs_flags(struct file *file, int flags)
{
	struct dentry *dentry = file->f_path.dentry;
	struct inode *inode = file_inode(file);

	if (IS_NOSEC(inode) || !S_ISREG(inode->i_mode))
		return 0;
	int kill = dentry_privs_to_drop(file_mnt_idmap(file), dentry);
	if (kill < 0)
		return kill;
	int error = 0;
	if (kill) {
		if (flags & IOCB_NOWAIT)
			return -EAGAIN;
		struct iattr newattrs = {};
		// ATTR_FORCE lets the removal through although the writer need not own the file.
		newattrs.ia_valid = (unsigned int)kill | ATTR_FORCE;
		error = notify_change(file_mnt_idmap(file), dentry, &newattrs, nullptr);
	}
	// A file without set-id bits on an instance that allows it skips the check from now on.
	if (!error && !(inode->i_mode & (S_ISUID | S_ISGID)) && (inode->i_super->s_flags & SB_NOSEC))
		inode->i_attr_flags |= IFL_NOSEC;
	return error;
}

/* ---- Access time ---- */

static bool relatime_need_update(struct vfsmount *mnt, struct inode *inode, struct timespec64 now)
{
	if (!(mnt->mnt_flags & MNT_RELATIME))
		return true;
	// Older modification or change times than the last access keep it, for a day.
	struct timespec64 atime = inode->i_atime_ts;
	// An access time no later than the last modification is renewed, so that a comparison of the
	// two still shows whether the file was read since.
	if (timespec64_compare(&inode->i_mtime_ts, &atime) >= 0)
		return true;
	if (timespec64_compare(&inode->i_ctime_ts, &atime) >= 0)
		return true;
	// Without any modification, an access time 25 hours old is renewed and one 23 hours old is
	// kept.
	if ((long long)(now.tv_sec - atime.tv_sec) >= 24 * 60 * 60)
		return true;
	return false;
}

// Applies the exclusions of the inode, the instance and the mount before it reads the clock, and
// changes nothing itself.
bool atime_update_needed(const struct path *path, struct inode *inode)
{
	struct vfsmount *mnt = path->mnt;
	struct mnt_idmap *idmap = mnt_idmap(mnt);

	if (inode->i_attr_flags & IFL_NOATIME)
		return false;
	// An access time stored through the mount would be written by an unmapped owner.
	if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return false;
	if (IS_NOATIME(inode))
		return false;
	if ((inode->i_super->s_flags & SB_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;
	if (mnt->mnt_flags & MNT_NOATIME)
		return false;
	if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;
	struct timespec64 now = current_time(inode);
	if (!relatime_need_update(mnt, inode, now))
		return false;
	if (timespec64_equal(&inode->i_atime_ts, &now))
		return false;
	return true;
}

// The reader is not told of any failure here. Freeze protection is taken before write access to
// the mount and given back after it.
void touch_atime(const struct path *path)
{
	struct vfsmount *mnt = path->mnt;
	struct inode *inode = d_inode(path->dentry);

	if (!atime_update_needed(path, inode))
		return;
	// Never wait for a frozen instance: the access time is not worth it.
	if (!sb_start_write_trylock(inode->i_super))
		return;
	if (mnt_get_write_access(mnt) == 0) {
		(void)inode_update_time(inode, UPD_ATIME);
		mnt_put_write_access(mnt);
	}
	sb_end_write(inode->i_super);
}

/* ---- The unused-inode LRU ---- */

struct list_lru *inode_sb_lru(struct super_block *sb) { return &sb->s_inode_lru; }

// False means the inode was already listed. Only real additions are counted, which keeps nr_unused
// in step with the lists.
bool inode_lru_list_add(struct inode *inode)
{
	if (!list_lru_add(&inode->i_super->s_inode_lru, &inode->i_lru_link))
		return false;
	vfs_stat_add(&nr_unused, 1);
	return true;
}

// An inode that is not listed leaves the counter alone, so iput_final can call this without
// testing first.
void inode_lru_list_del(struct inode *inode)
{
	if (list_lru_del(&inode->i_super->s_inode_lru, &inode->i_lru_link))
		vfs_stat_add(&nr_unused, -1);
}

// Called for one LRU entry with the list lock held. Only an inode that is unused, has no pages or
// buffers and was not used since the last pass goes to the freeable list.
static enum lru_walk_status inode_lru_isolate_one(struct list_head *item, struct lru_item_list *list,
						  spinlock_t *lock, void *arg)
{
	struct list_head *freeable = (struct list_head *)arg;
	struct inode *inode = container_of(item, struct inode, i_lru_link);

	// In use again, busy, or pinned by its pages: off the list, still cached.
	if (atomic_read(&inode->i_count) || (inode->i_state_bits & ~(unsigned long)IST_REFERENCED) ||
	    !mapping_shrinkable(&inode->i_own_map)) {
		list_lru_isolate(list, &inode->i_lru_link);
		vfs_stat_add(&nr_unused, -1);
		return LRU_WALK_REMOVED;
	}
	// Used while listed: one more pass.
	if (inode->i_state_bits & IST_REFERENCED) {
		inode->i_state_bits &= ~(unsigned long)IST_REFERENCED;
		return LRU_WALK_ROTATE;
	}
	// Strip what it still caches first, then try the inode again.
	if (inode_has_associated_buffers(inode) || inode->i_own_map.nrpages) {
		WARN_ON(inode->i_state_bits & (IST_LRU_ISOLATING | IST_FREEING | IST_WILL_FREE));
		// The list lock is dropped for the stripping, so this bit keeps the inode alive:
		// inode_evict waits until it is cleared.
		inode->i_state_bits |= IST_LRU_ISOLATING;
		spin_unlock(lock);
		if (detach_inode_buffers(inode)) {
			unsigned long reap = invalidate_mapping_pages(&inode->i_own_map, 0, ~0UL);
			count_vm_events((current->flags & TASKF_KSWAPD) ? KSWAPD_INODESTEAL : PGINODESTEAL, reap);
		}
		inode->i_state_bits &= ~(unsigned long)IST_LRU_ISOLATING;
		smp_mb();
		wake_up_bit(&inode->i_state_bits, __IST_LRU_ISOLATING);
		spin_lock(lock);
		// The list may have changed while the lock was dropped, so the walk cannot go on from its
		// old position.
		return LRU_WALK_RESTART;
	}
	WARN_ON(inode->i_state_bits & IST_NEW);
	// From here lookups wait for the inode's end instead of taking a reference, so it can stay on
	// the private list until it is evicted.
	inode->i_state_bits |= IST_FREEING;
	list_lru_isolate_move(list, &inode->i_lru_link, freeable);
	vfs_stat_add(&nr_unused, -1);
	return LRU_WALK_REMOVED;
}

// The walk only marks and gathers, because eviction may sleep and so has to follow after the list
// lock is released. The result is the walk's count.
long inode_shrink_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(freeable);
	unsigned long freed = list_lru_walk_one(&sb->s_inode_lru, sc->node_id, sc->cgroup, inode_lru_isolate_one,
						&freeable, &sc->to_scan);
	inode_dispose_list(&freeable);
	return (long)freed;
}
