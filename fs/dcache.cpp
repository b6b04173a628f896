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

/*
 * ---- Least forms until the dentry cache exists ----
 * What mounts, mount contexts, pseudo files and fs_struct call of the
 * dentry cache, path names and the path walk (fs/dcache_calls.h), in the
 * smallest form that serves them: dentries are never freed (dput above
 * keeps them), names are walked only when they are empty, "/" or ".", and
 * path-name copies are plain allocations.
 */
#include <zelvo/fs_struct.h>
#include <zelvo/fdtable.h>
#include <zelvo/mount.h>
#include <zelvo/sched.h>
#include <zelvo/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include "dcache_calls.h"

static inline bool least_dentry_unlinked(const struct dentry *dentry)
{
	return hlist_unhashed(&dentry->d_hash_link) && !IS_ROOT(dentry);
}

int d_set_mounted(struct dentry *dentry)
{
	for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent)
		if (hlist_unhashed(&p->d_hash_link))
			return -ENOENT;
	if (least_dentry_unlinked(dentry) || (dentry->d_flags & DCACHE_MOUNTED))
		return -EBUSY;
	dentry->d_flags |= DCACHE_MOUNTED;
	return 0;
}

void dput_to_list(struct dentry *dentry, struct list_head *list)
{
	(void)list;
	dput(dentry);
}

void shrink_dentry_list(struct list_head *list)
{
	while (!list_empty(list))
		list_del_init(list->next);
}

bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	for (struct dentry *p = new_dentry;; p = p->d_parent) {
		if (p == old_dentry)
			return true;
		if (IS_ROOT(p))
			return false;
	}
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = d_alloc_anon_root(sb);
	char *dname;

	if (!dentry)
		return nullptr;
	if (name->len < DNAME_INLINE_LEN) {
		dname = (char *)dentry->d_iname;
	} else {
		dname = (char *)kmalloc(name->len + 1, GFP_KERNEL);
		if (!dname) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
	}
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	dentry->d_name.name = (const unsigned char *)dname;
	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;
	return dentry;
}

void d_instantiate(struct dentry *dentry, struct inode *inode)
{
	dentry->d_inode = inode;
	if (inode) {
		hlist_add_head(&dentry->d_alias_link, &inode->i_aliases);
		if (!inode->i_dentry)
			inode->i_dentry = dentry;
	}
}

void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}

void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

static struct filename *least_filename_alloc(size_t size)
{
	auto *result = (struct filename *)kmalloc(sizeof(struct filename) + size, GFP_KERNEL);

	if (!result)
		return (struct filename *)ERR_PTR(-ENOMEM);
	result->name = result->inline_name;
	result->user_ptr = nullptr;
	atomic_set(&result->refcount, 1);
	result->audit_slot = nullptr;
	return result;
}

struct filename *getname_with_flags(const char __user *filename, int flags, int *empty)
{
	struct filename *result = least_filename_alloc(PATH_MAX);
	long len;

	if (IS_ERR(result))
		return result;
	len = strncpy_from_user((char *)result->inline_name, filename, PATH_MAX);
	if (len < 0 || len == PATH_MAX) {
		kfree(result);
		return (struct filename *)ERR_PTR(len < 0 ? len : -ENAMETOOLONG);
	}
	result->user_ptr = filename;
	if (!len) {
		if (empty)
			*empty = 1;
		if (!(flags & WALK_EMPTY)) {
			putname(result);
			return (struct filename *)ERR_PTR(-ENOENT);
		}
	}
	return result;
}

struct filename *getname_kernel(const char *filename)
{
	size_t len = strlen(filename) + 1;
	struct filename *result;

	if (len > PATH_MAX)
		return (struct filename *)ERR_PTR(-ENAMETOOLONG);
	result = least_filename_alloc(len);
	if (!IS_ERR(result))
		memcpy((char *)result->inline_name, filename, len);
	return result;
}

void putname(struct filename *name)
{
	if (IS_ERR_OR_NULL(name))
		return;
	if (atomic_dec_and_test(&name->refcount))
		kfree(name);
}

int lookup_name(int dfd, struct filename *name, unsigned int flags, struct path *path, const struct path *root)
{
	const char *s = name->name;
	struct file *file = nullptr;
	struct path start;

	if (!*s && !(flags & WALK_EMPTY))
		return -ENOENT;
	if (*s == '/') {
		start = root ? *root : current->fs->root;
	} else if (dfd == AT_FDCWD) {
		start = current->fs->pwd;
	} else {
		file = fget_raw((unsigned int)dfd);
		if (!file)
			return -EBADF;
		start = file->f_path;
	}
	// Only components that stay where they are: lookups of names come
	// with the dentry cache.
	for (; *s; s++) {
		if (*s == '/')
			continue;
		if (s[0] == '.' && (s[1] == '/' || !s[1]))
			continue;
		start.mnt = nullptr;
		break;
	}
	int ret = -ENOENT;
	if (start.mnt) {
		*path = start;
		path_get(path);
		ret = 0;
	}
	if (file)
		fput(file);
	return ret;
}

int user_path_at_empty(int dfd, const char __user *name, unsigned int flags, struct path *path, int *empty)
{
	struct filename *f = getname_with_flags(name, (int)flags, empty);
	int ret;

	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	ret = lookup_name(dfd, f, flags, path, nullptr);
	putname(f);
	return ret;
}
