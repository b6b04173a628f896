// The directory-entry cache: dentries, their names, the hash that finds
// them by (parent, name) for locked and lock-free readers, parallel
// lookups of one name, references and the kill path, the unused-dentry
// LRU; and the tree's changes: moves, exchanges, alias splicing, subtree
// walks, shrinking, unmount teardown and invalidation.
//
// Lock-free readers see consistent dentries through three rules every
// writer here follows: a change of name, parent, inode or type happens
// while d_seq is odd; unhashing raises d_seq by 2; dentries and external
// names are freed only after an RCU grace period. rename_lock's count
// moves around every move, so walks over several dentries retry too. On
// this uniprocessor the dentry, bucket, inode and LRU locks are empty:
// nothing here sleeps between a test and the change it guards.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/namei.h>
#include <zelvo/path.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/rcupdate.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/bug.h>
#include <zelvo/fortify.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/sched.h>
#include <zelvo/wait.h>
#include <zelvo/list_lru.h>
#include <zelvo/mmzone.h>
#include <zelvo/shrinker.h>
#include <zelvo/sysctl.h>
#include <zelvo/writeback.h>
#include <zelvo/irqflags.h>
#include <zelvo/mutex.h>
#include <zelvo/rwsem.h>
#include <zelvo/stat.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fsnotify.h>
#include "mount.h"
#include "internal.h"

// The dentry hash size of "dhash_entries=", read when the hash is built.
unsigned long dhash_entries;

static int dhash_entries_setup(char *str)
{
	if (str)
		dhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(dhash_entries, dhash_entries_setup);

int sysctl_vfs_cache_pressure = 100;

DEFINE_SEQLOCK(rename_lock);

const struct qstr slash_name = qstr_init("/", 1);

static struct hlist_head *dentry_hashtable;
// The top bits of a name hash choose the bucket.
static unsigned int d_hash_shift;
// Dentries of names being looked up, by (parent, hash).
#define IN_LOOKUP_SHIFT 10
static struct hlist_head in_lookup_hashtable[1 << IN_LOOKUP_SHIFT];

static struct kmem_cache *dentry_cache;

// Bits of i_fsnotify_mask that make a directory's children report to it.
#define DCACHE_FS_EVENT_ON_CHILD 0x8000000U
#define DCACHE_FS_EVENTS_POSS_ON_CHILD 0x7103fU

// A bounded copy names its field and where it is made.
#define FIELD_AT(field) field " at " __FILE__ ":" __stringify(__LINE__)

static inline struct hlist_head *d_hash(u32 hash) { return dentry_hashtable + (hash >> d_hash_shift); }

static inline struct hlist_head *in_lookup_hash(const struct dentry *parent, u32 hash)
{
	u32 key = (hash + (u32)((unsigned long)parent / 32)) * 0x61c88647U;
	return in_lookup_hashtable + (key >> (32 - IN_LOOKUP_SHIFT));
}

static inline struct external_name *external_name(const struct dentry *dentry)
{
	return container_of(dentry->d_name.name, struct external_name, name[0]);
}

/* ---- Counters and "dentry-state" ---- */

// Changed with local interrupts disabled; read without a lock.
static long nr_dentry;
static long nr_dentry_unused;
static long nr_dentry_negative;

static struct dentry_stat_t dentry_stat = {.age_limit = 45};

static int dentry_stat_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	dentry_stat.nr_dentry = vfs_stat_read(&nr_dentry);
	dentry_stat.nr_unused = vfs_stat_read(&nr_dentry_unused);
	dentry_stat.nr_negative = vfs_stat_read(&nr_dentry_negative);
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static struct ctl_table fs_dcache_sysctls[] = {
	{
		.procname = "dentry-state",
		.data = &dentry_stat,
		.maxlen = 6 * sizeof(long),
		.mode = 0444,
		.proc_handler = dentry_stat_handler,
	},
};

int __init dcache_sysctls_init(void)
{
	if (!register_sysctl_sz("fs", fs_dcache_sysctls, ARRAY_SIZE(fs_dcache_sysctls)))
		pr_err("failed when register_sysctl_sz %s to %s\n", "fs_dcache_sysctls", "fs");
	return 0;
}
fs_initcall(dcache_sysctls_init);

/* ---- Start-up ---- */

void dcache_hash_init_early(void)
{
	unsigned int shift = 0;

	for (auto &b : in_lookup_hashtable)
		INIT_HLIST_HEAD(&b);
	dentry_hashtable = (struct hlist_head *)alloc_system_hash_table(
		"Dentry cache", sizeof(struct hlist_head), dhash_entries, 13, HASH_EARLY | HASH_ZERO, &shift, nullptr, 0, 0);
	d_hash_shift = 32 - shift;
}

void dcache_cache_init(void)
{
	names_cachep = kmem_cache_create_usercopy("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, 0,
						  PATH_MAX, nullptr);
	dentry_cache = kmem_cache_create_usercopy(
		"dentry", sizeof(struct dentry), 8, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD | SLAB_ACCOUNT,
		offsetof(struct dentry, d_iname), DNAME_INLINE_LEN, nullptr);
}

/* ---- Freeing ---- */

static void dentry_free_rcu(struct callback_head *head)
{
	kmem_cache_free(dentry_cache, container_of(head, struct dentry, d_rcu_head));
}

static void dentry_free_external_rcu(struct callback_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_rcu_head);
	kfree(external_name(dentry));
	kmem_cache_free(dentry_cache, dentry);
}

static void dentry_free(struct dentry *dentry)
{
	WARN_ON(!hlist_unhashed(&dentry->d_alias_link));
	if (unlikely(dname_external(dentry))) {
		struct external_name *p = external_name(dentry);
		if (atomic_dec_and_test(&p->u.count)) {
			call_rcu(&dentry->d_rcu_head, dentry_free_external_rcu);
			return;
		}
	}
	// A pseudo dentry was never visible to lock-free readers.
	if (dentry->d_flags & DCACHE_NORCU)
		kmem_cache_free(dentry_cache, dentry);
	else
		call_rcu(&dentry->d_rcu_head, dentry_free_rcu);
}

static void external_name_put(struct external_name *p)
{
	if (atomic_dec_and_test(&p->u.count))
		kfree_rcu(p, u.head);
}

/* ---- The unused-dentry LRU and shrink lists ---- */

// Unused: on the LRU, or on a shrink list. Negative: the LRU's negative ones.
static void dentry_lru_add(struct dentry *dentry)
{
	WARN_ON(dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
	dentry->d_flags |= DCACHE_LRU_LIST;
	vfs_stat_add(&nr_dentry_unused, 1);
	if (d_is_negative(dentry))
		vfs_stat_add(&nr_dentry_negative, 1);
	WARN_ON_ONCE(!list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru_link));
}

static void dentry_lru_del(struct dentry *dentry)
{
	WARN_ON((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
	dentry->d_flags &= ~DCACHE_LRU_LIST;
	vfs_stat_add(&nr_dentry_unused, -1);
	if (d_is_negative(dentry))
		vfs_stat_add(&nr_dentry_negative, -1);
	WARN_ON_ONCE(!list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru_link));
}

static void dentry_shrink_add(struct dentry *dentry, struct list_head *list)
{
	WARN_ON(dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
	list_add(&dentry->d_lru_link, list);
	dentry->d_flags |= DCACHE_SHRINK_LIST | DCACHE_LRU_LIST;
	vfs_stat_add(&nr_dentry_unused, 1);
}

static void dentry_shrink_del(struct dentry *dentry)
{
	WARN_ON((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) !=
		(DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
	list_del_init(&dentry->d_lru_link);
	dentry->d_flags &= ~(DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
	vfs_stat_add(&nr_dentry_unused, -1);
}

// Inside an LRU walk: off the LRU altogether (it has users again).
static void dentry_lru_isolate(struct lru_item_list *lru, struct dentry *dentry)
{
	dentry->d_flags &= ~DCACHE_LRU_LIST;
	vfs_stat_add(&nr_dentry_unused, -1);
	if (d_is_negative(dentry))
		vfs_stat_add(&nr_dentry_negative, -1);
	list_lru_isolate(lru, &dentry->d_lru_link);
}

// Inside an LRU walk: onto the walker's shrink list, still counted unused.
static void dentry_lru_isolate_shrink(struct lru_item_list *lru, struct dentry *dentry, struct list_head *list)
{
	dentry->d_flags |= DCACHE_SHRINK_LIST;
	if (d_is_negative(dentry))
		vfs_stat_add(&nr_dentry_negative, -1);
	list_lru_isolate_move(lru, &dentry->d_lru_link, list);
}

/* ---- Hashing ---- */

static void dentry_rehash_locked(struct dentry *dentry)
{
	hlist_add_head_rcu(&dentry->d_hash_link, d_hash(dentry->d_name.hash));
}

void d_rehash(struct dentry *dentry) { dentry_rehash_locked(dentry); }

// Unhashes without touching d_seq: for writers inside an odd phase.
static void dentry_unhash_locked(struct dentry *dentry) { hlist_del_init_rcu(&dentry->d_hash_link); }

void __d_drop(struct dentry *dentry)
{
	if (!d_unhashed(dentry)) {
		// The same unlinking serves a bucket and the super block's s_roots.
		dentry_unhash_locked(dentry);
		write_seqcount_invalidate(&dentry->d_seq);
	}
}

void d_drop(struct dentry *dentry) { __d_drop(dentry); }

/* ---- Allocation ---- */

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
	WARN_ON_ONCE(dentry->d_op);
	WARN_ON_ONCE(dentry->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
					DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE | DCACHE_OP_REAL));
	dentry->d_op = op;
	if (!op)
		return;
	if (op->d_hash)
		dentry->d_flags |= DCACHE_OP_HASH;
	if (op->d_compare)
		dentry->d_flags |= DCACHE_OP_COMPARE;
	if (op->d_revalidate)
		dentry->d_flags |= DCACHE_OP_REVALIDATE;
	if (op->d_weak_revalidate)
		dentry->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
	if (op->d_delete)
		dentry->d_flags |= DCACHE_OP_DELETE;
	if (op->d_prune)
		dentry->d_flags |= DCACHE_OP_PRUNE;
	if (op->d_real)
		dentry->d_flags |= DCACHE_OP_REAL;
}

void d_set_fallthru(struct dentry *dentry) { dentry->d_flags |= DCACHE_FALLTHRU; }

// The characters of an external name follow its 8-byte header and a NUL ends them.
#define EXTERNAL_NAME_SIZE(len) (offsetof(struct external_name, name[1]) + (len))

struct dentry *dentry_alloc_for_sb(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = (struct dentry *)kmem_cache_alloc_lru(dentry_cache, &sb->s_dentry_lru, GFP_KERNEL);
	unsigned char *dname;

	if (!dentry)
		return nullptr;
	// Lock-free readers may see the area before the name is stored: end it first.
	dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
	if (!name) {
		name = &slash_name;
		dname = dentry->d_iname;
	} else if (name->len > DNAME_INLINE_LEN - 1) {
		auto *p = (struct external_name *)kmalloc(EXTERNAL_NAME_SIZE(name->len),
							  GFP_KERNEL_ACCOUNT | __GFP_RECLAIMABLE);
		if (!p) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
		atomic_set(&p->u.count, 1);
		dname = p->name;
	} else {
		dname = dentry->d_iname;
	}

	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;
	if (dname == dentry->d_iname) {
		memcpy_field_bounded(dname, name->name, name->len, DNAME_INLINE_LEN - 1, FIELD_AT("dname"));
		dname[min_t(u32, name->len, DNAME_INLINE_LEN - 1)] = 0;
	} else {
		memcpy(dname, name->name, name->len);
		dname[name->len] = 0;
	}
	// The name is terminated before the pointer to it is published.
	smp_wmb();
	WRITE_ONCE(dentry->d_name.name, dname);

	dentry->d_lockref.count = 1;
	dentry->d_flags = 0;
	seqcount_init(&dentry->d_seq);
	dentry->d_inode = nullptr;
	dentry->d_parent = dentry;
	dentry->d_sb = sb;
	dentry->d_op = nullptr;
	dentry->d_time = 0;
	dentry->d_fsdata = nullptr;
	INIT_HLIST_NODE(&dentry->d_hash_link);
	INIT_LIST_HEAD(&dentry->d_lru_link);
	INIT_LIST_HEAD(&dentry->d_child_link);
	INIT_LIST_HEAD(&dentry->d_children);
	INIT_HLIST_NODE(&dentry->d_alias_link);
	d_set_d_op(dentry, sb->s_d_op);

	if (dentry->d_op && dentry->d_op->d_init) {
		int err = dentry->d_op->d_init(dentry);
		if (err) {
			if (dname_external(dentry))
				kfree(external_name(dentry));
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
	}
	vfs_stat_add(&nr_dentry, 1);
	return dentry;
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry = dentry_alloc_for_sb(parent->d_sb, name);
	if (!dentry)
		return nullptr;
	dentry->d_parent = dget_dlock(parent);
	list_add(&dentry->d_child_link, &parent->d_children);
	return dentry;
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;
	q.name = (const unsigned char *)name;
	q.hash_len = hashlen_string(parent, name);
	return d_alloc(parent, &q);
}

struct dentry *d_alloc_anon(struct super_block *sb) { return dentry_alloc_for_sb(sb, nullptr); }

struct dentry *d_alloc_cursor(struct dentry *parent)
{
	struct dentry *dentry = d_alloc_anon(parent->d_sb);
	if (dentry) {
		dentry->d_flags |= DCACHE_DENTRY_CURSOR;
		dentry->d_parent = dget(parent);
	}
	return dentry;
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = dentry_alloc_for_sb(sb, name);
	if (dentry)
		dentry->d_flags |= DCACHE_NORCU;
	return dentry;
}

/* ---- Attaching inodes ---- */

static unsigned int d_type_flags_for_inode(struct inode *inode)
{
	unsigned int add_flags = DCACHE_REGULAR_TYPE;

	if (!inode)
		return DCACHE_MISS_TYPE;
	if (S_ISDIR(inode->i_mode)) {
		add_flags = DCACHE_DIRECTORY_TYPE;
		if (!(inode->i_op_caps & IOPC_LOOKUP)) {
			if (!inode->i_op->lookup)
				add_flags = DCACHE_AUTODIR_TYPE;
			else
				inode->i_op_caps |= IOPC_LOOKUP;
		}
		goto type_determined;
	}
	if (!(inode->i_op_caps & IOPC_NOFOLLOW)) {
		if (inode->i_op->get_link) {
			add_flags = DCACHE_SYMLINK_TYPE;
			goto type_determined;
		}
		inode->i_op_caps |= IOPC_NOFOLLOW;
	}
	if (!S_ISREG(inode->i_mode))
		add_flags = DCACHE_SPECIAL_TYPE;
type_determined:
	if (inode->i_attr_flags & IFL_AUTOMOUNT)
		add_flags |= DCACHE_NEED_AUTOMOUNT;
	return add_flags;
}

// Whether the parent directory wants to hear about this child.
static void dentry_update_parent_watched(struct dentry *dentry)
{
	struct inode *dir = dentry->d_parent->d_inode;
	u32 mask = dir ? dir->i_fsnotify_mask : 0;

	if ((mask & DCACHE_FS_EVENT_ON_CHILD) && (mask & DCACHE_FS_EVENTS_POSS_ON_CHILD))
		dentry->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
	else
		dentry->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

static void dentry_set_inode_and_type(struct dentry *dentry, struct inode *inode, unsigned int type_flags)
{
	hlist_add_head(&dentry->d_alias_link, &inode->i_aliases);
	write_seqcount_begin(&dentry->d_seq);
	WRITE_ONCE(dentry->d_inode, inode);
	dentry->d_flags = (dentry->d_flags & ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU)) | type_flags;
	write_seqcount_end(&dentry->d_seq);
	dentry_update_parent_watched(dentry);
}

static void dentry_instantiate_locked(struct dentry *dentry, struct inode *inode)
{
	unsigned int add_flags = d_type_flags_for_inode(inode);

	WARN_ON(d_in_lookup(dentry));
	if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
		vfs_stat_add(&nr_dentry_negative, -1);
	dentry_set_inode_and_type(dentry, inode, add_flags);
}

static inline bool dentry_is_alias(const struct dentry *dentry)
{
	return !d_in_lookup(dentry) && !hlist_unhashed(&dentry->d_alias_link);
}

void d_instantiate(struct dentry *dentry, struct inode *inode)
{
	BUG_ON(dentry_is_alias(dentry));
	if (inode)
		dentry_instantiate_locked(dentry, inode);
}

void d_instantiate_new(struct dentry *dentry, struct inode *inode)
{
	BUG_ON(dentry_is_alias(dentry));
	BUG_ON(!inode);
	dentry_instantiate_locked(dentry, inode);
	// Warns without IST_NEW, clears it and IST_CREATING, wakes the waiters on bit 3.
	unlock_new_inode(inode);
}

/* ---- The in-lookup state ---- */

// The directory's sequence is odd while an entry joins it from the
// in-lookup state: d_alloc_parallel callers that sampled it retry.
static unsigned int start_dir_add(struct inode *dir)
{
	for (;;) {
		unsigned int n = READ_ONCE(dir->i_special.i_dir_seq);
		if (!(n & 1)) {
			WRITE_ONCE(dir->i_special.i_dir_seq, n + 1);
			smp_wmb();
			return n;
		}
		cpu_relax();
	}
}

static void end_dir_add(struct inode *dir, unsigned int n, struct wait_queue_head *wq)
{
	smp_wmb();
	WRITE_ONCE(dir->i_special.i_dir_seq, n + 2);
	wake_up_all(wq);
}

// Leaves the in-lookup state; the caller wakes the returned waiters.
static struct wait_queue_head *dentry_end_in_lookup(struct dentry *dentry)
{
	struct wait_queue_head *wq = dentry->d_wait;

	dentry->d_flags &= ~DCACHE_PAR_LOOKUP;
	hlist_del_init(&dentry->d_in_lookup_link);
	INIT_LIST_HEAD(&dentry->d_lru_link);
	INIT_HLIST_NODE(&dentry->d_alias_link);
	return wq;
}

void __d_lookup_unhash_wake(struct dentry *dentry) { wake_up_all(dentry_end_in_lookup(dentry)); }

static void dentry_add_locked(struct dentry *dentry, struct inode *inode)
{
	struct wait_queue_head *wq = nullptr;
	struct inode *dir = nullptr;
	unsigned int n = 0;

	if (d_in_lookup(dentry)) {
		dir = dentry->d_parent->d_inode;
		n = start_dir_add(dir);
		wq = dentry_end_in_lookup(dentry);
	}
	if (inode)
		dentry_set_inode_and_type(dentry, inode, d_type_flags_for_inode(inode));
	dentry_rehash_locked(dentry);
	if (dir)
		end_dir_add(dir, n, wq);
}

void d_add(struct dentry *dentry, struct inode *inode) { dentry_add_locked(dentry, inode); }

struct dentry *d_make_root(struct inode *root_inode)
{
	if (!root_inode)
		return nullptr;
	struct dentry *res = d_alloc_anon(root_inode->i_super);
	if (!res) {
		iput(root_inode);
		return nullptr;
	}
	d_instantiate(res, root_inode);
	return res;
}

void d_tmpfile(struct file *file, struct inode *inode)
{
	struct dentry *dentry = file->f_path.dentry;

	drop_nlink(inode);
	mark_inode_dirty(inode);
	BUG_ON(dname_external(dentry) || !hlist_unhashed(&dentry->d_alias_link) || !d_unhashed(dentry) ||
	       IS_ROOT(dentry));
	write_seqcount_begin(&dentry->d_seq);
	int len = snprintf((char *)dentry->d_iname, DNAME_INLINE_LEN, "#%llu", (unsigned long long)inode->i_number);
	dentry->d_name.len = (u32)len;
	write_seqcount_end(&dentry->d_seq);
	d_instantiate(dentry, inode);
}

static struct dentry *dentry_instantiate_anon_locked(struct dentry *dentry, struct inode *inode, bool disconnected)
{
	struct dentry *res = d_find_any_alias(inode);

	if (res) {
		dput(dentry);
		iput(inode);
		return res;
	}
	unsigned int add_flags = d_type_flags_for_inode(inode);
	if (disconnected)
		add_flags |= DCACHE_DISCONNECTED;
	dentry_set_inode_and_type(dentry, inode, add_flags);
	// A connected root is hashed on its super block's roots.
	if (!disconnected)
		hlist_add_head(&dentry->d_hash_link, &dentry->d_sb->s_roots);
	return dentry;
}

struct dentry *d_instantiate_anon(struct dentry *dentry, struct inode *inode)
{
	return dentry_instantiate_anon_locked(dentry, inode, true);
}

static struct dentry *dentry_obtain_alias(struct inode *inode, bool disconnected)
{
	if (!inode)
		return (struct dentry *)ERR_PTR(-ESTALE);
	if (IS_ERR(inode))
		return (struct dentry *)ERR_CAST(inode);

	struct dentry *res = d_find_any_alias(inode);
	if (res) {
		iput(inode);
		return res;
	}
	struct dentry *dentry = d_alloc_anon(inode->i_super);
	if (!dentry) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return dentry_instantiate_anon_locked(dentry, inode, disconnected);
}

struct dentry *d_obtain_alias(struct inode *inode) { return dentry_obtain_alias(inode, true); }
struct dentry *d_obtain_root(struct inode *inode) { return dentry_obtain_alias(inode, false); }

/* ---- Lookup ---- */

// Compares a dentry's name with tcount characters. The name may change
// under a lock-free reader: the loop stops at the first difference, and the
// stored name's NUL differs from any character of a component, so it never
// reads past the stored name.
static int dentry_cmp(const struct dentry *dentry, const unsigned char *ct, unsigned int tcount)
{
	const unsigned char *cs = READ_ONCE(dentry->d_name.name);

	smp_rmb();
	for (unsigned int i = 0; i < tcount; i++)
		if (cs[i] != ct[i])
			return 1;
	return 0;
}

bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name)
{
	if (likely(!(parent->d_flags & DCACHE_OP_COMPARE))) {
		if (dentry->d_name.len != name->len)
			return false;
		return dentry_cmp(dentry, name->name, name->len) == 0;
	}
	return parent->d_op->d_compare(dentry, dentry->d_name.len, (const char *)dentry->d_name.name, name) == 0;
}

// The lock-free lookup with the parent's own comparison: the length and
// characters handed to d_compare are a pair read under one d_seq sample.
static struct dentry *d_lookup_rcu_compare(const struct dentry *parent, const struct qstr *name, unsigned int *seqp)
{
	u32 hash = name->hash;
	struct hlist_head *b = d_hash(hash);
	struct dentry *dentry;

	hlist_for_each_entry_rcu(dentry, b, d_hash_link) {
		unsigned int seq;
		u32 tlen;
		const char *tname;
	seqretry:
		seq = raw_seqcount_begin(&dentry->d_seq);
		if (READ_ONCE(dentry->d_parent) != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (READ_ONCE(dentry->d_name.hash) != hash)
			continue;
		tlen = READ_ONCE(dentry->d_name.len);
		tname = (const char *)READ_ONCE(dentry->d_name.name);
		if (read_seqcount_retry(&dentry->d_seq, seq)) {
			cpu_relax();
			goto seqretry;
		}
		if (parent->d_op->d_compare(dentry, tlen, tname, name) != 0)
			continue;
		*seqp = seq;
		return dentry;
	}
	return nullptr;
}

struct dentry *d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned int *seqp)
{
	u64 hashlen = name->hash_len;
	const unsigned char *str = name->name;
	struct hlist_head *b = d_hash(hashlen_hash(hashlen));
	struct dentry *dentry;

	if (unlikely(parent->d_flags & DCACHE_OP_COMPARE))
		return d_lookup_rcu_compare(parent, name, seqp);

	hlist_for_each_entry_rcu(dentry, b, d_hash_link) {
		// No waiting for a writer: its odd count fails the caller's check.
		unsigned int seq = raw_seqcount_begin(&dentry->d_seq);
		if (READ_ONCE(dentry->d_parent) != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (READ_ONCE(dentry->d_name.hash_len) != hashlen)
			continue;
		if (dentry_cmp(dentry, str, hashlen_len(hashlen)) != 0)
			continue;
		*seqp = seq;
		return dentry;
	}
	return nullptr;
}

struct dentry *d_lookup_locked(const struct dentry *parent, const struct qstr *name)
{
	u32 hash = name->hash;
	struct hlist_head *b = d_hash(hash);
	struct dentry *dentry;

	rcu_read_lock();
	hlist_for_each_entry_rcu(dentry, b, d_hash_link) {
		if (dentry->d_name.hash != hash)
			continue;
		if (dentry->d_parent != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (!d_same_name(dentry, parent, name))
			continue;
		dentry->d_lockref.count++;
		rcu_read_unlock();
		return dentry;
	}
	rcu_read_unlock();
	return nullptr;
}

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry;
	unsigned int seq;

	// A move during the walk may have carried the wanted dentry to another bucket.
	do {
		seq = read_seqbegin(&rename_lock);
		dentry = d_lookup_locked(parent, name);
		if (dentry)
			break;
	} while (read_seqretry(&rename_lock, seq));
	return dentry;
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
	name->hash = full_name_hash(dir, (const char *)name->name, name->len);
	if (dir->d_flags & DCACHE_OP_HASH) {
		int err = dir->d_op->d_hash(dir, name);
		if (unlikely(err < 0))
			return (struct dentry *)ERR_PTR(err);
	}
	return d_lookup(dir, name);
}

// Sleeps until the dentry's lookup has ended.
static void d_wait_lookup(struct dentry *dentry)
{
	if (!d_in_lookup(dentry))
		return;
	struct wait_queue_head *wq = dentry->d_wait;
	struct wait_queue_entry wait;

	// The queue lives only while the lookup does: test before touching it again.
	init_wait_entry(&wait, 0);
	while (d_in_lookup(dentry)) {
		prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
		if (d_in_lookup(dentry))
			schedule();
		finish_wait(wq, &wait);
	}
}

struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name, struct wait_queue_head *wq)
{
	u32 hash = name->hash;
	struct hlist_head *b = in_lookup_hash(parent, hash);
	struct dentry *new_dentry = d_alloc(parent, name);
	struct dentry *dentry;
	unsigned int seq, r_seq, d_seq;

	if (unlikely(!new_dentry))
		return (struct dentry *)ERR_PTR(-ENOMEM);
retry:
	rcu_read_lock();
	seq = READ_ONCE(parent->d_inode->i_special.i_dir_seq);
	smp_rmb();
	r_seq = read_seqbegin(&rename_lock);
	dentry = d_lookup_rcu(parent, name, &d_seq);
	if (unlikely(dentry)) {
		if (!lockref_get_not_dead(&dentry->d_lockref)) {
			rcu_read_unlock();
			goto retry;
		}
		if (read_seqcount_retry(&dentry->d_seq, d_seq)) {
			rcu_read_unlock();
			dput(dentry);
			goto retry;
		}
		rcu_read_unlock();
		dput(new_dentry);
		return dentry;
	}
	if (unlikely(read_seqretry(&rename_lock, r_seq))) {
		rcu_read_unlock();
		goto retry;
	}
	// An entry is joining the directory: its name may be the one wanted.
	if (unlikely(seq & 1) || unlikely(READ_ONCE(parent->d_inode->i_special.i_dir_seq) != seq)) {
		rcu_read_unlock();
		goto retry;
	}

	hlist_for_each_entry(dentry, b, d_in_lookup_link) {
		if (dentry->d_name.hash != hash)
			continue;
		if (dentry->d_parent != parent)
			continue;
		if (!d_same_name(dentry, parent, name))
			continue;
		// Someone else is looking the name up: wait for the result.
		if (!lockref_get_not_dead(&dentry->d_lockref)) {
			rcu_read_unlock();
			goto retry;
		}
		rcu_read_unlock();
		d_wait_lookup(dentry);
		// It may have been dropped, renamed or moved meanwhile.
		if (unlikely(dentry->d_name.hash != hash || dentry->d_parent != parent || d_unhashed(dentry) ||
			     !d_same_name(dentry, parent, name))) {
			dput(dentry);
			goto retry;
		}
		dput(new_dentry);
		return dentry;
	}
	rcu_read_unlock();
	new_dentry->d_flags |= DCACHE_PAR_LOOKUP;
	new_dentry->d_wait = wq;
	hlist_add_head(&new_dentry->d_in_lookup_link, b);
	return new_dentry;
}

struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode)
{
	struct dentry *alias;

	hlist_for_each_entry(alias, &inode->i_aliases, d_alias_link) {
		if (alias->d_name.hash != entry->d_name.hash)
			continue;
		if (alias->d_parent != entry->d_parent)
			continue;
		if (!d_same_name(alias, entry->d_parent, &entry->d_name))
			continue;
		if (!d_unhashed(alias))
			return nullptr;
		dget_dlock(alias);
		dentry_rehash_locked(alias);
		return alias;
	}
	return nullptr;
}

/* ---- Aliases ---- */

struct dentry *d_find_any_alias(struct inode *inode)
{
	if (hlist_empty(&inode->i_aliases))
		return nullptr;
	return dget(hlist_entry(inode->i_aliases.first, struct dentry, d_alias_link));
}

struct dentry *d_find_alias(struct inode *inode)
{
	struct dentry *alias;

	if (S_ISDIR(inode->i_mode))
		return d_find_any_alias(inode);
	hlist_for_each_entry(alias, &inode->i_aliases, d_alias_link)
		if (!d_unhashed(alias))
			return dget(alias);
	return nullptr;
}

void d_mark_dontcache(struct inode *inode)
{
	struct dentry *alias;

	hlist_for_each_entry(alias, &inode->i_aliases, d_alias_link)
		alias->d_flags |= DCACHE_DONTCACHE;
	inode->i_state_bits |= IST_DONTCACHE;
}

/* ---- References and the kill path ---- */

struct dentry *dget_parent(struct dentry *dentry)
{
	struct dentry *ret;
	unsigned int seq;
	bool gotref;

	// Optimistically: the parent as read under one d_seq sample.
	rcu_read_lock();
	seq = raw_seqcount_begin(&dentry->d_seq);
	ret = READ_ONCE(dentry->d_parent);
	gotref = lockref_get_not_zero(&ret->d_lockref);
	rcu_read_unlock();
	if (likely(gotref)) {
		if (!read_seqcount_retry(&dentry->d_seq, seq))
			return ret;
		dput(ret);
	}
	ret = dentry->d_parent;
	BUG_ON(!ret->d_lockref.count);
	ret->d_lockref.count++;
	return ret;
}

static void dentry_unlink_inode(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	write_seqcount_begin(&dentry->d_seq);
	dentry->d_flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
	WRITE_ONCE(dentry->d_inode, nullptr);
	if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
		vfs_stat_add(&nr_dentry_negative, 1);
	hlist_del_init(&dentry->d_alias_link);
	write_seqcount_end(&dentry->d_seq);
	if (!inode->i_nlink)
		fsnotify_inoderemove(inode);
	if (dentry->d_op && dentry->d_op->d_iput)
		dentry->d_op->d_iput(dentry, inode);
	else
		iput(inode);
}

// Kills a dentry whose last reference the caller holds; returns the parent
// whose reference the dentry held (null for a root), for the caller to drop.
static struct dentry *dentry_kill(struct dentry *dentry)
{
	struct dentry *parent = nullptr;

	lockref_mark_dead(&dentry->d_lockref);
	if (dentry->d_flags & DCACHE_OP_PRUNE)
		dentry->d_op->d_prune(dentry);
	if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
		dentry_lru_del(dentry);
	__d_drop(dentry);

	dentry->d_flags |= DCACHE_DENTRY_KILLED;
	if (!IS_ROOT(dentry)) {
		parent = dentry->d_parent;
		if (!list_empty(&dentry->d_child_link)) {
			// A subtree walk standing on this dentry resumes from its stale
			// next pointer: point it past cursors that moved beyond it.
			__list_del_entry(&dentry->d_child_link);
			struct list_head *next = dentry->d_child_link.next;
			while (next != &parent->d_children &&
			       (list_entry(next, struct dentry, d_child_link)->d_flags & DCACHE_DENTRY_CURSOR))
				next = next->next;
			dentry->d_child_link.next = next;
		}
	}
	if (dentry->d_inode)
		dentry_unlink_inode(dentry);
	vfs_stat_add(&nr_dentry, -1);
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);

	// The owner of a shrink list frees what dies on it.
	if (dentry->d_flags & DCACHE_SHRINK_LIST)
		dentry->d_flags |= DCACHE_MAY_FREE;
	else
		dentry_free(dentry);
	cond_resched();
	return parent;
}

// Drops one reference; true when it was the last and the caller now holds
// it (the count left at 1) to decide the dentry's fate.
static bool dentry_put_needs_decision(struct dentry *dentry)
{
	if (unlikely(dentry->d_lockref.count <= 0)) {
		WARN_ON_ONCE(1);
		return false;
	}
	if (dentry->d_flags & DCACHE_OP_DELETE) {
		if (dentry->d_lockref.count > 1) {
			dentry->d_lockref.count--;
			return false;
		}
		return true;
	}
	if (--dentry->d_lockref.count)
		return false;
	dentry->d_lockref.count = 1;
	return true;
}

// Keeps an unreferenced dentry cached (count 0, on the LRU) unless it has
// a reason to die; false when it must be killed.
static bool dentry_retain(struct dentry *dentry)
{
	WARN_ON(d_in_lookup(dentry));
	if (d_unhashed(dentry))
		return false;
	if (dentry->d_flags & DCACHE_DISCONNECTED)
		return false;
	if ((dentry->d_flags & DCACHE_OP_DELETE) && dentry->d_op->d_delete(dentry))
		return false;
	if (dentry->d_flags & DCACHE_DONTCACHE)
		return false;
	dentry->d_lockref.count = 0;
	if (!(dentry->d_flags & DCACHE_LRU_LIST))
		dentry_lru_add(dentry);
	else if (!(dentry->d_flags & DCACHE_REFERENCED))
		dentry->d_flags |= DCACHE_REFERENCED;
	return true;
}

void dput(struct dentry *dentry)
{
	// A child dies before the reference it held on its parent is dropped.
	while (dentry) {
		if (!dentry_put_needs_decision(dentry))
			return;
		if (dentry_retain(dentry))
			return;
		dentry = dentry_kill(dentry);
	}
}

// Drops a reference in a shrink context: a dentry that reaches 0 leaves the
// LRU for the caller's list; one on another owner's list is only decremented.
static void dentry_put_to_list_locked(struct dentry *dentry, struct list_head *list)
{
	if (dentry->d_flags & DCACHE_SHRINK_LIST) {
		--dentry->d_lockref.count;
		return;
	}
	if (dentry->d_flags & DCACHE_LRU_LIST)
		dentry_lru_del(dentry);
	if (!--dentry->d_lockref.count)
		dentry_shrink_add(dentry, list);
}

void dput_to_list(struct dentry *dentry, struct list_head *list)
{
	if (!dentry_put_needs_decision(dentry))
		return;
	if (dentry_retain(dentry))
		return;
	dentry_put_to_list_locked(dentry, list);
}

void d_delete(struct dentry *dentry)
{
	// The only user: the name stays cached as a negative entry.
	if (dentry->d_lockref.count == 1 && dentry->d_inode) {
		dentry->d_flags &= ~DCACHE_CANT_MOUNT;
		dentry_unlink_inode(dentry);
	} else {
		__d_drop(dentry);
	}
}

/* ---- Name snapshots ---- */

void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry)
{
	if (unlikely(dname_external(dentry))) {
		atomic_inc(&external_name(dentry)->u.count);
		name->name = dentry->d_name;
		return;
	}
	memcpy_field_bounded(name->inline_name, dentry->d_iname, dentry->d_name.len + 1, DNAME_INLINE_LEN,
			     FIELD_AT("name->inline_name"));
	name->inline_name[DNAME_INLINE_LEN - 1] = 0;
	name->name = dentry->d_name;
	name->name.name = name->inline_name;
}

void release_dentry_name_snapshot(struct name_snapshot *name)
{
	if (unlikely(name->name.name != name->inline_name))
		external_name_put(container_of(name->name.name, struct external_name, name[0]));
}

/* ---- Moves and exchanges ---- */

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
		if (p->d_parent == p1)
			return p;
	return nullptr;
}

// target's name becomes dentry's: an external one is shared, a short one copied.
static void copy_name(struct dentry *dentry, struct dentry *target)
{
	struct external_name *old_name = dname_external(dentry) ? external_name(dentry) : nullptr;

	if (unlikely(dname_external(target))) {
		atomic_inc(&external_name(target)->u.count);
		dentry->d_name = target->d_name;
	} else {
		memcpy_field_bounded(dentry->d_iname, target->d_name.name, target->d_name.len + 1, DNAME_INLINE_LEN,
				     FIELD_AT("dentry->d_iname"));
		dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
		dentry->d_name.name = dentry->d_iname;
		dentry->d_name.hash_len = target->d_name.hash_len;
	}
	if (old_name)
		external_name_put(old_name);
}

static void swap_names(struct dentry *dentry, struct dentry *target)
{
	if (unlikely(dname_external(target))) {
		if (unlikely(dname_external(dentry))) {
			swap(target->d_name.name, dentry->d_name.name);
		} else {
			// dentry's short name moves into target's area; target's external name to dentry.
			memcpy_field_bounded(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1,
					     DNAME_INLINE_LEN, FIELD_AT("target->d_iname"));
			target->d_iname[DNAME_INLINE_LEN - 1] = 0;
			dentry->d_name.name = target->d_name.name;
			target->d_name.name = target->d_iname;
		}
	} else {
		if (unlikely(dname_external(dentry))) {
			memcpy_field_bounded(dentry->d_iname, target->d_name.name, target->d_name.len + 1,
					     DNAME_INLINE_LEN, FIELD_AT("dentry->d_iname"));
			dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = dentry->d_iname;
		} else {
			// Both short: the whole areas change places, word by word.
			u32 *a = (u32 *)(void *)dentry->d_iname, *b = (u32 *)(void *)target->d_iname;
			for (unsigned int i = 0; i < DNAME_INLINE_LEN / sizeof(u32); i++)
				swap(a[i], b[i]);
		}
	}
	swap(dentry->d_name.hash_len, target->d_name.hash_len);
}

// Moves dentry to target's name and parent (or exchanges the two), with
// rename_lock held for writing.
static void dentry_move_locked(struct dentry *dentry, struct dentry *target, bool exchange)
{
	struct dentry *old_parent = dentry->d_parent;
	struct wait_queue_head *wq = nullptr;
	struct inode *dir = nullptr;
	unsigned int n = 0;

	WARN_ON(!dentry->d_inode);
	if (WARN_ON(dentry == target))
		return;
	// Neither may lie above the other: the tree would lose a branch.
	BUG_ON(d_ancestor(dentry, target));
	BUG_ON(!IS_ROOT(dentry) && (target == old_parent || d_ancestor(target, old_parent)));

	if (unlikely(d_in_lookup(target))) {
		dir = target->d_parent->d_inode;
		n = start_dir_add(dir);
		wq = dentry_end_in_lookup(target);
	}
	write_seqcount_begin(&dentry->d_seq);
	write_seqcount_begin(&target->d_seq);

	dentry_unhash_locked(dentry);
	dentry_unhash_locked(target);

	dentry->d_parent = target->d_parent;
	if (!exchange) {
		copy_name(dentry, target);
		// One parent reference moves from the old parent to the new one.
		dget_dlock(dentry->d_parent);
		if (old_parent != dentry)
			WARN_ON(!--old_parent->d_lockref.count);
	} else {
		target->d_parent = old_parent;
		swap_names(dentry, target);
		list_move(&target->d_child_link, &target->d_parent->d_children);
		dentry_rehash_locked(target);
		dentry_update_parent_watched(target);
	}
	list_move(&dentry->d_child_link, &dentry->d_parent->d_children);
	dentry_rehash_locked(dentry);
	dentry_update_parent_watched(dentry);

	write_seqcount_end(&target->d_seq);
	write_seqcount_end(&dentry->d_seq);

	if (dir)
		end_dir_add(dir, n, wq);
}

void d_move(struct dentry *dentry, struct dentry *target)
{
	write_seqlock(&rename_lock);
	dentry_move_locked(dentry, target, false);
	write_sequnlock(&rename_lock);
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
	write_seqlock(&rename_lock);
	WARN_ON(!dentry1->d_inode);
	WARN_ON(!dentry2->d_inode);
	WARN_ON(IS_ROOT(dentry1));
	WARN_ON(IS_ROOT(dentry2));
	dentry_move_locked(dentry1, dentry2, true);
	write_sequnlock(&rename_lock);
}

bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	bool result;
	unsigned int seq;

	if (new_dentry == old_dentry)
		return true;
	do {
		seq = read_seqbegin(&rename_lock);
		rcu_read_lock();
		result = d_ancestor(old_dentry, new_dentry) != nullptr;
		rcu_read_unlock();
	} while (read_seqretry(&rename_lock, seq));
	return result;
}

/* ---- Splicing aliases ---- */

// A connected directory alias found by a lookup under another name: move
// it into place, never waiting for the locks a concurrent rename holds.
static int dentry_unalias_locked(struct dentry *dentry, struct dentry *alias)
{
	if (alias->d_parent == dentry->d_parent) {
		dentry_move_locked(alias, dentry, false);
		return 0;
	}
	struct mutex *m1 = &dentry->d_sb->s_vfs_rename_mutex;
	if (!mutex_trylock(m1))
		return -ESTALE;
	struct inode *m2 = alias->d_parent->d_inode;
	if (!down_read_trylock(&m2->i_rwsem)) {
		mutex_unlock(m1);
		return -ESTALE;
	}
	dentry_move_locked(alias, dentry, false);
	up_read(&m2->i_rwsem);
	mutex_unlock(m1);
	return 0;
}

// At most 10 loop reports per 500 jiffies.
static DEFINE_RATELIMIT_STATE(splice_loop_rs, 500, 10);

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
	if (IS_ERR(inode))
		return (struct dentry *)ERR_CAST(inode);
	BUG_ON(!d_unhashed(dentry));

	if (inode && S_ISDIR(inode->i_mode)) {
		struct dentry *new_dentry = d_find_any_alias(inode);
		if (new_dentry) {
			write_seqlock(&rename_lock);
			if (unlikely(d_ancestor(new_dentry, dentry))) {
				// The directory would become its own descendant.
				write_sequnlock(&rename_lock);
				dput(new_dentry);
				new_dentry = (struct dentry *)ERR_PTR(-ELOOP);
				if (__ratelimit(&splice_loop_rs))
					pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n",
						(const char *)dentry->d_name.name, inode->i_super->s_type->name,
						inode->i_super->s_id);
			} else if (!IS_ROOT(new_dentry)) {
				struct dentry *old_parent = dget(new_dentry->d_parent);
				int err = dentry_unalias_locked(dentry, new_dentry);
				write_sequnlock(&rename_lock);
				if (err) {
					dput(new_dentry);
					new_dentry = (struct dentry *)ERR_PTR(err);
				}
				dput(old_parent);
			} else {
				// A disconnected alias from a file handle takes its place in the tree.
				dentry_move_locked(new_dentry, dentry, false);
				write_sequnlock(&rename_lock);
			}
			iput(inode);
			return new_dentry;
		}
	}
	dentry_add_locked(dentry, inode);
	return nullptr;
}

struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name)
{
	struct dentry *found = d_hash_and_lookup(dentry->d_parent, name);

	if (found) {
		iput(inode);
		return found;
	}
	// When the parent's comparison takes the stored spelling for the looked-up
	// one, the dentry in lookup is the entry a parallel allocation would wait
	// for: waiting would never end. Everyone else waits on it already, so a
	// plain allocation is safe then.
	if (d_in_lookup(dentry) && !d_same_name(dentry, dentry->d_parent, name)) {
		found = d_alloc_parallel(dentry->d_parent, name, dentry->d_wait);
		if (IS_ERR(found) || !d_in_lookup(found)) {
			iput(inode);
			return found;
		}
	} else {
		found = d_alloc(dentry->d_parent, name);
		if (!found) {
			iput(inode);
			return (struct dentry *)ERR_PTR(-ENOMEM);
		}
	}
	struct dentry *res = d_splice_alias(inode, found);
	if (res) {
		d_lookup_done(found);
		dput(found);
		return res;
	}
	return found;
}

/* ---- Subtree walks ---- */

void dentry_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *data, struct dentry *dentry))
{
	struct dentry *this_parent;
	struct list_head *next;
	unsigned int seq = 0;
	enum d_walk_ret ret;
	bool retry = true;

again:
	// Lock-free first; after a rename intervened, with renames kept out.
	read_seqbegin_or_lock(&rename_lock, &seq);
	this_parent = parent;
	ret = enter(data, this_parent);
	switch (ret) {
	case D_WALK_CONTINUE:
		break;
	case D_WALK_QUIT:
	case D_WALK_SKIP:
		goto out_unlock;
	case D_WALK_NORETRY:
		retry = false;
		break;
	}
repeat:
	next = this_parent->d_children.next;
resume:
	while (next != &this_parent->d_children) {
		struct list_head *tmp = next;
		struct dentry *dentry = list_entry(tmp, struct dentry, d_child_link);
		next = tmp->next;

		if (unlikely(dentry->d_flags & DCACHE_DENTRY_CURSOR))
			continue;
		ret = enter(data, dentry);
		switch (ret) {
		case D_WALK_CONTINUE:
			break;
		case D_WALK_QUIT:
			goto out_unlock;
		case D_WALK_NORETRY:
			retry = false;
			break;
		case D_WALK_SKIP:
			continue;
		}
		if (!list_empty(&dentry->d_children)) {
			this_parent = dentry;
			goto repeat;
		}
	}
	// All children done: go up and on with the next live sibling.
	rcu_read_lock();
ascend:
	if (this_parent != parent) {
		struct dentry *child = this_parent;
		this_parent = child->d_parent;
		if (need_seqretry(&rename_lock, seq))
			goto rename_retry;
		do {
			next = child->d_child_link.next;
			if (next == &this_parent->d_children)
				goto ascend;
			child = list_entry(next, struct dentry, d_child_link);
		} while (unlikely(child->d_flags & DCACHE_DENTRY_KILLED));
		rcu_read_unlock();
		goto resume;
	}
	if (need_seqretry(&rename_lock, seq))
		goto rename_retry;
	rcu_read_unlock();
out_unlock:
	done_seqretry(&rename_lock, seq);
	return;

rename_retry:
	rcu_read_unlock();
	if (!retry)
		return;
	seq = 1;
	goto again;
}

struct check_mount {
	struct vfsmount *mnt;
	int mounted;
};

static enum d_walk_ret path_check_mount_cb(void *data, struct dentry *dentry)
{
	auto *info = (struct check_mount *)data;

	if (unlikely(d_mountpoint(dentry))) {
		struct mount *m = __lookup_mnt(info->mnt, dentry);
		if (m && !(m->mnt.mnt_flags & MNT_SYNC_UMOUNT)) {
			info->mounted = 1;
			return D_WALK_QUIT;
		}
	}
	return D_WALK_CONTINUE;
}

int path_has_submounts(const struct path *parent)
{
	struct check_mount data = {.mnt = parent->mnt, .mounted = 0};

	read_seqlock_excl(&mount_lock);
	dentry_walk(parent->dentry, &data, path_check_mount_cb);
	read_sequnlock_excl(&mount_lock);
	return data.mounted;
}

int d_set_mounted(struct dentry *dentry)
{
	int ret = -ENOENT;

	write_seqlock(&rename_lock);
	for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent)
		if (unlikely(d_unhashed(p)))
			goto out;
	ret = -EBUSY;
	if (!d_unlinked(dentry) && !d_mountpoint(dentry)) {
		dentry->d_flags |= DCACHE_MOUNTED;
		ret = 0;
	}
out:
	write_sequnlock(&rename_lock);
	return ret;
}

/* ---- Shrinking ---- */

void shrink_dentry_list(struct list_head *list)
{
	while (!list_empty(list)) {
		struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru_link);

		if (dentry->d_lockref.count != 0) {
			// Referenced meanwhile, or killed while listed (then ours to free).
			bool can_free = dentry->d_flags & DCACHE_MAY_FREE;
			dentry_shrink_del(dentry);
			if (dentry->d_lockref.count < 0 && can_free)
				dentry_free(dentry);
			continue;
		}
		dentry_shrink_del(dentry);
		struct dentry *parent = dentry->d_parent;
		if (parent != dentry)
			dentry_put_to_list_locked(parent, list);
		dentry_kill(dentry);
	}
}

struct select_data {
	struct dentry *start;
	long found;
	struct dentry *victim;
	struct list_head dispose;
};

// Off the LRU, and onto the private list when unused.
static void select_collect_one(struct select_data *data, struct dentry *dentry, bool count)
{
	if (dentry->d_flags & DCACHE_LRU_LIST)
		dentry_lru_del(dentry);
	if (!dentry->d_lockref.count) {
		dentry_shrink_add(dentry, &data->dispose);
		if (count)
			data->found++;
	}
}

static enum d_walk_ret select_answer(struct select_data *data)
{
	// Dispose of what was collected soon: a rename restart would only find it again.
	if (!list_empty(&data->dispose))
		return need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
	return D_WALK_CONTINUE;
}

static enum d_walk_ret select_collect_cb(void *_data, struct dentry *dentry)
{
	auto *data = (struct select_data *)_data;

	if (data->start == dentry)
		return D_WALK_CONTINUE;
	if (dentry->d_flags & DCACHE_SHRINK_LIST)
		data->found++;
	else
		select_collect_one(data, dentry, true);
	return select_answer(data);
}

static enum d_walk_ret select_victim_cb(void *_data, struct dentry *dentry)
{
	auto *data = (struct select_data *)_data;

	if (data->start == dentry)
		return D_WALK_CONTINUE;
	if (dentry->d_flags & DCACHE_SHRINK_LIST) {
		if (!dentry->d_lockref.count) {
			data->victim = dentry;
			return D_WALK_QUIT;
		}
	} else {
		select_collect_one(data, dentry, false);
	}
	return select_answer(data);
}

void shrink_dcache_parent(struct dentry *parent)
{
	for (;;) {
		struct select_data data = {.start = parent, .found = 0, .victim = nullptr, .dispose = {}};
		INIT_LIST_HEAD(&data.dispose);

		dentry_walk(parent, &data, select_collect_cb);
		if (!list_empty(&data.dispose)) {
			shrink_dentry_list(&data.dispose);
			continue;
		}
		cond_resched();
		if (!data.found)
			break;
		// Only dentries on other owners' lists are left: kill one of
		// them here; its owner will only free it.
		dentry_walk(parent, &data, select_victim_cb);
		if (data.victim && !data.victim->d_lockref.count) {
			struct dentry *v = data.victim;
			if (!IS_ROOT(v))
				dentry_put_to_list_locked(v->d_parent, &data.dispose);
			dentry_kill(v);
		}
		if (!list_empty(&data.dispose))
			shrink_dentry_list(&data.dispose);
	}
}

static enum lru_walk_status dentry_lru_isolate_cb(struct list_head *item, struct lru_item_list *lru,
						  spinlock_t *lock, void *arg)
{
	auto *freeable = (struct list_head *)arg;
	struct dentry *dentry = container_of(item, struct dentry, d_lru_link);

	// Used again since it was put: no longer unused.
	if (dentry->d_lockref.count) {
		dentry_lru_isolate(lru, dentry);
		return LRU_WALK_REMOVED;
	}
	// Put again while on the LRU: one more pass.
	if (dentry->d_flags & DCACHE_REFERENCED) {
		dentry->d_flags &= ~DCACHE_REFERENCED;
		return LRU_WALK_ROTATE;
	}
	dentry_lru_isolate_shrink(lru, dentry, freeable);
	return LRU_WALK_REMOVED;
}

long dentry_shrink_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(dispose);
	unsigned long freed = list_lru_walk_one(&sb->s_dentry_lru, sc->node_id, sc->cgroup, dentry_lru_isolate_cb,
						&dispose, &sc->to_scan);
	shrink_dentry_list(&dispose);
	return (long)freed;
}

static enum lru_walk_status dentry_lru_isolate_shrink_cb(struct list_head *item, struct lru_item_list *lru,
							 spinlock_t *lock, void *arg)
{
	dentry_lru_isolate_shrink(lru, container_of(item, struct dentry, d_lru_link), (struct list_head *)arg);
	return LRU_WALK_REMOVED;
}

void shrink_dcache_sb(struct super_block *sb)
{
	for (;;) {
		long left = 0;
		for (int nid = 0; nid < MAX_NUMNODES; nid++) {
			LIST_HEAD(dispose);
			unsigned long budget = 1024;
			list_lru_walk_node(&sb->s_dentry_lru, nid, dentry_lru_isolate_shrink_cb, &dispose, &budget);
			shrink_dentry_list(&dispose);
			left += list_lru_count_node(&sb->s_dentry_lru, nid);
		}
		if (!left)
			break;
	}
}

void d_prune_aliases(struct inode *inode)
{
	struct dentry *dentry;
restart:
	hlist_for_each_entry(dentry, &inode->i_aliases, d_alias_link) {
		if (!dentry->d_lockref.count) {
			dput(dentry_kill(dentry));
			goto restart;
		}
	}
}

/* ---- Unmount teardown ---- */

static enum d_walk_ret umount_check_cb(void *data, struct dentry *dentry)
{
	// Their descendants are reported instead.
	if (!list_empty(&dentry->d_children))
		return D_WALK_CONTINUE;
	// The instance's own reference on its root.
	if (dentry == data && dentry->d_lockref.count == 1)
		return D_WALK_CONTINUE;
	struct inode *inode = dentry->d_inode;
	WARN(1, "BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", dentry,
	     inode ? inode->i_number : 0UL, dentry, dentry->d_lockref.count, dentry->d_sb->s_type->name,
	     dentry->d_sb->s_id);
	return D_WALK_CONTINUE;
}

static void dentry_tree_teardown(struct dentry *dentry)
{
	shrink_dcache_parent(dentry);
	dentry_walk(dentry, dentry, umount_check_cb);
	d_drop(dentry);
	dput(dentry);
}

void shrink_dcache_for_umount(struct super_block *sb)
{
	if (down_read_trylock(&sb->s_umount)) {
		up_read(&sb->s_umount);
		WARN(1, "s_umount should've been locked");
	}
	struct dentry *dentry = sb->s_root;
	sb->s_root = nullptr;
	if (dentry)
		dentry_tree_teardown(dentry);
	while (!hlist_empty(&sb->s_roots)) {
		dentry = dget(hlist_entry(sb->s_roots.first, struct dentry, d_hash_link));
		dentry_tree_teardown(dentry);
	}
}

/* ---- Invalidation ---- */

static enum d_walk_ret find_submount_cb(void *data, struct dentry *dentry)
{
	if (d_mountpoint(dentry)) {
		*(struct dentry **)data = dget_dlock(dentry);
		return D_WALK_QUIT;
	}
	return D_WALK_CONTINUE;
}

void d_invalidate(struct dentry *dentry)
{
	bool had_submounts = false;

	if (d_unhashed(dentry))
		return;
	__d_drop(dentry);
	// A negative dentry has no subtree and nothing mounted below.
	if (!dentry->d_inode)
		return;
	shrink_dcache_parent(dentry);
	for (;;) {
		struct dentry *victim = nullptr;
		dentry_walk(dentry, &victim, find_submount_cb);
		if (!victim) {
			if (had_submounts)
				shrink_dcache_parent(dentry);
			return;
		}
		had_submounts = true;
		__detach_mounts(victim);
		dput(victim);
	}
}

static enum d_walk_ret genocide_cb(void *data, struct dentry *dentry)
{
	if (dentry != data) {
		if (d_unhashed(dentry) || !dentry->d_inode)
			return D_WALK_SKIP;
		if (!(dentry->d_flags & DCACHE_GENOCIDE)) {
			dentry->d_flags |= DCACHE_GENOCIDE;
			dentry->d_lockref.count--;
		}
	}
	return D_WALK_CONTINUE;
}

void d_genocide(struct dentry *root) { dentry_walk(root, root, genocide_cb); }
