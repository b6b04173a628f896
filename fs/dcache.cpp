// The directory-entry cache: its hash and object cache, and for now the
// root dentries that super blocks hang their trees on. Lookups, the
// unused-dentry LRU and tree changes come with the cache proper.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/rcupdate.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>

// The dentry hash size of "dhash_entries=", read when the hash is built.
unsigned long dhash_entries;

static int dhash_entries_setup(char *str)
{
	if (str)
		dhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(dhash_entries, dhash_entries_setup);

// How hard the super-block shrinkers press on the dentry and inode caches (percent).
int sysctl_vfs_cache_pressure = 100;

static struct hlist_head *dentry_hashtable;
// The top bits of a name hash choose the bucket.
static unsigned int d_hash_shift;
// Dentries of names being looked up in parallel.
#define IN_LOOKUP_SHIFT 10
static struct hlist_head in_lookup_hashtable[1 << IN_LOOKUP_SHIFT];

static struct kmem_cache *dentry_cache;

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
	dentry_cache = kmem_cache_create_usercopy(
		"dentry", sizeof(struct dentry), 8, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD | SLAB_ACCOUNT,
		offsetof(struct dentry, d_iname), DNAME_INLINE_LEN, nullptr);
}

struct dentry *dget(struct dentry *dentry)
{
	if (dentry)
		lockref_get(&dentry->d_lockref);
	return dentry;
}

// An unused dentry stays cached; only the unmount walk frees what the tree holds.
void dput(struct dentry *dentry)
{
	if (!dentry)
		return;
	WARN_ON_ONCE(dentry->d_lockref.count <= 0);
	dentry->d_lockref.count--;
}

static struct dentry *d_alloc_anon_root(struct super_block *sb)
{
	struct dentry *dentry = (struct dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
	if (!dentry)
		return nullptr;
	*dentry = {};
	dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
	memcpy(dentry->d_iname, "/", 2);
	dentry->d_name.name = dentry->d_iname;
	dentry->d_name.len = 1;
	dentry->d_lockref.count = 1;
	dentry->d_parent = dentry;
	dentry->d_sb = sb;
	dentry->d_op = sb->s_d_op;
	INIT_LIST_HEAD(&dentry->d_lru_link);
	INIT_LIST_HEAD(&dentry->d_child_link);
	INIT_LIST_HEAD(&dentry->d_children);
	INIT_HLIST_NODE(&dentry->d_alias_link);
	return dentry;
}

struct dentry *d_make_root(struct inode *root_inode)
{
	if (!root_inode)
		return nullptr;
	struct dentry *res = d_alloc_anon_root(root_inode->i_super);
	if (!res) {
		iput(root_inode);
		return nullptr;
	}
	res->d_inode = root_inode;
	hlist_add_head(&res->d_alias_link, &root_inode->i_aliases);
	root_inode->i_dentry = res;
	return res;
}

struct dentry *d_find_any_alias(struct inode *inode) { return dget(inode->i_dentry); }

static void d_free_rcu(struct callback_head *head)
{
	kmem_cache_free(dentry_cache, container_of(head, struct dentry, d_rcu_head));
}

// The last holder of a dentry of the tree lets it go with its inode.
static void dentry_kill(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	if (inode) {
		hlist_del_init(&dentry->d_alias_link);
		if (inode->i_dentry == dentry)
			inode->i_dentry = nullptr;
		dentry->d_inode = nullptr;
		iput(inode);
	}
	call_rcu(&dentry->d_rcu_head, d_free_rcu);
}

void shrink_dcache_for_umount(struct super_block *sb)
{
	struct dentry *root = sb->s_root;

	if (!root)
		return;
	sb->s_root = nullptr;
	// The instance's own reference is the one left.
	if (root->d_lockref.count != 1)
		pr_err("BUG: Dentry %p{i=%lx,n=%s} still in use (%d) [unmount of %s %s]\n", root,
		       root->d_inode ? root->d_inode->i_number : 0UL, (const char *)root->d_name.name,
		       root->d_lockref.count, sb->s_type->name, sb->s_id);
	dentry_kill(root);
}

// Nothing sits on the unused-dentry list until lookups make dentries.
void shrink_dcache_sb(struct super_block *sb) { (void)sb; }

long dentry_shrink_sb(struct super_block *sb, struct shrink_control *sc)
{
	(void)sb;
	(void)sc;
	return 0;
}

void d_genocide(struct dentry *root) { (void)root; }
