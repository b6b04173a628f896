// The /proc entry registry: the tree of named entries below the root, their
// names, inode numbers and references, creation and removal, and the
// directory operations of registered directories.
#include "internal.h"
#include <zelvo/ns_common.h>
#include <zelvo/idr.h>
#include <zelvo/gfp.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/dcache.h>
#include <zelvo/fs_types.h>
#include <zelvo/namei.h>
#include <zelvo/stat.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/delayed_call.h>
#include <zelvo/seq_file.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// Keeps a tree of registered entries, each directory holding its children in a red-black tree
// sorted by name, and answers lookups and listings from it. Creation goes in steps: resolve the
// parent and allocate, fill in the operations, then register, which assigns the inode number and
// makes the entry findable. Removal unlinks under the tree lock, drains the entry outside it and
// drops the registration's reference; the last drop frees the entry. One reader-writer lock covers
// the trees, while a reference count keeps a single entry's memory beyond the lock.
#define PROC_DYNAMIC_FIRST 0xF0000000U

// Holds offsets from PROC_DYNAMIC_FIRST, not the inode numbers themselves.
static DEFINE_IDA(proc_inum_ida);

// One lock over every children tree: lookups and listings read, changes
// write; nobody sleeps holding it.
static DEFINE_RWLOCK(proc_subdir_lock);

struct kmem_cache *proc_dir_entry_cache;

// The highest id allowed is 0x0FFFFFFF, which gives inode number 0xFFFFFFFF, so the sum cannot
// wrap; id 5 gives 0xF0000005. On failure the negative error is returned and *inum is left alone.
int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_alloc_max(&proc_inum_ida, ~0U - PROC_DYNAMIC_FIRST, GFP_KERNEL);
	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

// Expects the full inode number as proc_alloc_inum gave it and subtracts the base again:
// 0xF0000005 releases id 5.
void proc_free_inum(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

/* ---- Children trees ---- */

int pde_name_cmp(unsigned int len, const char *name, const struct proc_dir_entry *de)
{
	// Shorter names sort first and only names of equal length are compared byte by byte, so "z"
	// comes before "ab". Insertion and search must share this order, and listings follow it. The
	// name is measured by len and needs no NUL at its end.
	if (len < de->namelen)
		return -1;
	if (len > de->namelen)
		return 1;
	return memcmp(name, de->name, len);
}

static struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir)
{
	return rb_entry_safe(rb_first(&dir->subdir), struct proc_dir_entry, subdir_node);
}

static struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *dir)
{
	return rb_entry_safe(rb_next(&dir->subdir_node), struct proc_dir_entry, subdir_node);
}

// Call with the tree lock held. The entry returned carries no new reference, so pde_lookup_child
// takes one before it lets the lock go.
static struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name, unsigned int len)
{
	struct rb_node *node = dir->subdir.node;

	while (node) {
		struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, subdir_node);
		int result = pde_name_cmp(len, name, de);

		if (result < 0)
			node = node->left;
		else if (result > 0)
			node = node->right;
		else
			return de;
	}
	return nullptr;
}

// Walks down to the empty slot where the name belongs, remembering the node above it for linking
// and rebalancing. A name already present gives false and leaves the tree unchanged. Needs the
// lock held for writing.
static bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
	struct rb_root *root = &dir->subdir;
	struct rb_node **link = &root->node, *parent = nullptr;

	while (*link) {
		struct proc_dir_entry *at = rb_entry(*link, struct proc_dir_entry, subdir_node);
		int result = pde_name_cmp(de->namelen, de->name, at);

		parent = *link;
		if (result < 0)
			link = &(*link)->left;
		else if (result > 0)
			link = &(*link)->right;
		else
			return false;
	}
	rb_link_node(&de->subdir_node, parent, link);
	rb_insert_color(&de->subdir_node, root);
	return true;
}

// Every component of name but the last must exist below *ret (the root
// when null); *residual is the last. Called with the tree lock held.
static int proc_resolve_parent(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	// For "a/b/c" with a null *ret, a is found below the root and b below a; then *ret is b and
	// *residual points at "c" inside the caller's string. A name without a slash keeps the given
	// parent. On failure neither output is written.
	const char *cp = name, *next;
	struct proc_dir_entry *de = *ret ? *ret : &proc_root_entry;

	while ((next = strchr(cp, '/')) != nullptr) {
		de = pde_subdir_find(de, cp, (unsigned int)(next - cp));
		if (!de) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
		cp = next + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

/* ---- Entries ---- */

struct proc_dir_entry *pde_alloc(struct proc_dir_entry **parent, const char *name, umode_t mode,
				 unsigned int nlink)
{
	// Builds an entry that is not yet in the tree and has no inode number; pde_register supplies
	// both. *parent is replaced by the directory that holds the last component, and callers pass
	// that one on to pde_register.
	const char *fn;
	struct proc_dir_entry *ent;
	unsigned int len;
	int err;

	read_lock(&proc_subdir_lock);
	err = proc_resolve_parent(name, parent, &fn);
	read_unlock(&proc_subdir_lock);
	if (err)
		return nullptr;

	len = strlen(fn);
	// namelen is a u8, so 255 is the longest length it can hold. An empty last component, as in
	// "a/", is refused here too.
	if (WARN(!len || len > 255, "name len %u\n", len))
		return nullptr;
	if (WARN(!strcmp(fn, "."), "name '.'\n") || WARN(!strcmp(fn, ".."), "name '..'\n"))
		return nullptr;
	// Numbers directly below the root are the names of process directories, so "123" is refused
	// there but accepted in a deeper directory.
	if (*parent == &proc_root_entry && proc_parse_number(fn, len) != ~0U) {
		WARN(1, "create '/proc/%s' by hand\n", fn);
		return nullptr;
	}
	// Directories made by proc_create_mount_point have no inode operations; this test is what
	// keeps them empty.
	if (S_ISDIR((*parent)->mode) && !(*parent)->proc_iops) {
		WARN(1, "attempt to add to permanently empty directory");
		return nullptr;
	}

	ent = (struct proc_dir_entry *)kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL);
	if (!ent)
		return nullptr;
	// The NUL counts, so a name is stored inline only if len + 1 bytes fit. pde_destroy tells the
	// two cases apart by comparing name with inline_name.
	if (len + 1 <= PDE_INLINE_NAME_LEN) {
		ent->name = ent->inline_name;
	} else {
		ent->name = (char *)kmalloc(len + 1, GFP_KERNEL);
		if (!ent->name) {
			kmem_cache_free(proc_dir_entry_cache, ent);
			return nullptr;
		}
	}
	memcpy(ent->name, fn, len + 1);
	ent->namelen = (u8)len;
	ent->mode = mode;
	ent->nlink = nlink;
	ent->subdir = RB_ROOT;
	// This first reference stands for the registration and is given up by the removal functions.
	refcount_set(&ent->pde_refs, 1);
	spin_lock_init(&ent->pde_openers_lock);
	INIT_LIST_HEAD(&ent->pde_openers);
	ent->uid = (*parent)->uid;
	ent->gid = (*parent)->gid;
	// Children of a directory whose names are looked up anew on each walk get the same dentry
	// operations, so the property passes down as the subtree is created.
	ent->proc_dops = (*parent)->proc_dops == &pde_net_dentry_ops ? &pde_net_dentry_ops : &pde_dentry_ops;
	return ent;
}

// Frees memory only and leaves the inode number alone, so it fits an entry that has no number or
// whose number was already given back. A link's data is the entry's own copy of the target; for
// other types data belongs to whoever created the entry and is not freed.
void pde_destroy(struct proc_dir_entry *pde)
{
	if (S_ISLNK(pde->mode))
		kfree(pde->data);
	if (pde->name != pde->inline_name)
		kfree(pde->name);
	kmem_cache_free(proc_dir_entry_cache, pde);
}

void pde_drop(struct proc_dir_entry *pde)
{
	if (refcount_dec_and_test(&pde->pde_refs)) {
		proc_free_inum(pde->low_ino);
		pde_destroy(pde);
	}
}

// Takes over dp: on success the tree holds it, on failure it is destroyed and null is returned, so
// callers must not touch it then. Operations, data and sizes have to be set before the call, since
// lookups can find the entry as soon as the lock is released.
struct proc_dir_entry *pde_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	// The allocation may sleep, so the number is drawn before the lock is taken and given back if
	// the insertion fails.
	if (proc_alloc_inum(&dp->low_ino)) {
		pde_destroy(dp);
		return nullptr;
	}
	// Later calls trust these bits only: the operations' owner may be gone.
	if (!S_ISDIR(dp->mode) && dp->proc_ops) {
		if (dp->proc_ops->proc_flags & PROC_ENTRY_PERMANENT)
			dp->flags |= PDE_PERMANENT;
		if (dp->proc_ops->proc_read_iter)
			dp->flags |= PDE_HAS_READ_ITER;
		if (dp->proc_ops->proc_lseek)
			dp->flags |= PDE_HAS_LSEEK;
	}

	write_lock(&proc_subdir_lock);
	dp->parent = dir;
	// The insertion is also the test for duplicates. As it runs under the write lock, only one of
	// two callers racing with the same name can succeed.
	if (!pde_subdir_insert(dir, dp)) {
		write_unlock(&proc_subdir_lock);
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
		proc_free_inum(dp->low_ino);
		pde_destroy(dp);
		return nullptr;
	}
	dir->nlink++;
	write_unlock(&proc_subdir_lock);
	return dp;
}

// Fills in the missing parts of mode: 0 becomes a regular file with 0444, and 0644 becomes a
// regular file with 0644. Other file types are refused with a warning. The entry returned still
// has to be registered.
struct proc_dir_entry *pde_alloc_file(const char *name, umode_t mode, struct proc_dir_entry **parent, void *data)
{
	struct proc_dir_entry *p;

	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if ((mode & S_IALLUGO) == 0)
		mode |= S_IRUSR | S_IRGRP | S_IROTH;
	if (WARN_ON(!S_ISREG(mode)))
		return nullptr;
	p = pde_alloc(parent, name, mode, 1);
	if (p) {
		p->proc_iops = &pde_file_inode_ops;
		p->data = data;
	}
	return p;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct proc_ops *proc_ops, void *data)
{
	struct proc_dir_entry *p = pde_alloc_file(name, mode, &parent, data);

	if (!p)
		return nullptr;
	// Must be set before pde_register, which derives the entry's flags from it. The table is kept
	// by pointer, not copied.
	p->proc_ops = proc_ops;
	return pde_register(parent, p);
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *proc_ops)
{
	return proc_create_data(name, mode, parent, proc_ops, nullptr);
}

/* ---- Sequence and single-record files ---- */

static int pde_seq_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);

	int err;

	// With a state size, each open gets its own zeroed state buffer, which seq_release_private
	// must free. pde_seq_release makes the same test, so state_size may not change while a file is
	// open.
	if (de->state_size)
		return seq_open_private(file, de->seq_ops, (int)de->state_size);
	err = seq_open(file, de->seq_ops);
	// Iterators without state of their own find the entry's data there.
	if (!err)
		((struct seq_file *)file->private_data)->private_ = de->data;
	return err;
}

static int pde_seq_release(struct inode *inode, struct file *file)
{
	if (PDE(inode)->state_size)
		return seq_release_private(inode, file);
	return seq_release(inode, file);
}

// Shared by the entries of proc_create_seq_private; the iterator and its state size are read from
// the entry at open time.
static const struct proc_ops pde_seq_ops = {
	.proc_flags = 0,
	.proc_open = pde_seq_open,
	.proc_read = nullptr,
	.proc_read_iter = seq_read_iter,
	.proc_write = nullptr,
	.proc_lseek = seq_lseek,
	.proc_release = pde_seq_release,
	.proc_poll = nullptr,
	.proc_ioctl = nullptr,
	.proc_mmap = nullptr,
	.proc_get_unmapped_area = nullptr,
};

// A state_size of 0 lets the iterator find data in the sequence file's private pointer. With any
// other size that pointer leads to the state buffer, and data remains on the entry.
struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       const struct seq_operations *ops, unsigned int state_size, void *data)
{
	struct proc_dir_entry *p = pde_alloc_file(name, mode, &parent, data);

	if (!p)
		return nullptr;
	p->proc_ops = &pde_seq_ops;
	p->seq_ops = ops;
	p->state_size = state_size;
	return pde_register(parent, p);
}

static int pde_single_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);

	// The show function gets the entry's data through the private pointer of the sequence file.
	return single_open(file, de->single_show, de->data);
}

static const struct proc_ops pde_single_ops = {
	.proc_flags = 0,
	.proc_open = pde_single_open,
	.proc_read = nullptr,
	.proc_read_iter = seq_read_iter,
	.proc_write = nullptr,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
	.proc_poll = nullptr,
	.proc_ioctl = nullptr,
	.proc_mmap = nullptr,
	.proc_get_unmapped_area = nullptr,
};

struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data)
{
	struct proc_dir_entry *p = pde_alloc_file(name, mode, &parent, data);

	if (!p)
		return nullptr;
	p->proc_ops = &pde_single_ops;
	p->single_show = show;
	return pde_register(parent, p);
}

// Hands the write function a NUL-terminated kernel copy of the input. The limit leaves room for
// the NUL within one page: with 4096-byte pages, 4095 bytes are accepted and 4096 refused. A
// result of 0 is reported as the whole input written, any other result is returned as it is, and
// *pos does not move.
ssize_t pde_simple_write(struct file *file, const char __user *ubuf, size_t count, loff_t *pos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	char *buf;
	int ret;

	if (!pde->pde_write_fn)
		return -EACCES;
	if (count == 0 || count > PAGE_SIZE - 1)
		return -EINVAL;
	buf = (char *)memdup_user_nul(ubuf, count);
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	ret = pde->pde_write_fn(file, buf, count);
	kfree(buf);
	return ret == 0 ? (ssize_t)count : ret;
}

/* ---- Directories and links ---- */

struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
				   bool force_lookup)
{
	// A mode of 0 stands for 0555. The link count starts at 2, for the name in the parent and the
	// directory's own ".".
	struct proc_dir_entry *ent;

	if (mode == 0)
		mode = S_IRUGO | S_IXUGO;
	ent = pde_alloc(&parent, name, (umode_t)(S_IFDIR | mode), 2);
	if (!ent)
		return nullptr;
	ent->data = data;
	ent->proc_dir_ops = &pde_dir_file_ops;
	ent->proc_iops = &pde_dir_inode_ops;
	// Without force_lookup the dentry operations remain those pde_alloc chose from the parent, so
	// false does not switch an inherited lookup on each walk off.
	if (force_lookup)
		ent->proc_dops = &pde_net_dentry_ops;
	return pde_register(parent, ent);
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data)
{
	return _proc_mkdir(name, mode, parent, data, false);
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry *proc_create_mount_point(const char *name)
{
	// A null parent makes pde_alloc resolve the name from the root.
	struct proc_dir_entry *ent, *parent = nullptr;

	ent = pde_alloc(&parent, name, (umode_t)(S_IFDIR | S_IRUGO | S_IXUGO), 2);
	if (!ent)
		return nullptr;
	// No inode operations: nothing can ever be created below it.
	ent->data = nullptr;
	ent->proc_dir_ops = nullptr;
	ent->proc_iops = nullptr;
	return pde_register(parent, ent);
}

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
	struct proc_dir_entry *ent = pde_alloc(&parent, name, (umode_t)(S_IFLNK | S_IRWXUGO), 1);

	if (!ent)
		return nullptr;
	ent->size = (s64)strlen(dest);
	// The copy includes the NUL and belongs to the entry, so dest may go away after the call;
	// pde_destroy frees the copy.
	ent->data = kmemdup(dest, (size_t)ent->size + 1, GFP_KERNEL);
	if (!ent->data) {
		// No inode number has been assigned yet, so the entry is destroyed directly; pde_drop
		// would try to give one back.
		pde_destroy(ent);
		return nullptr;
	}
	ent->proc_iops = &pde_link_inode_ops;
	return pde_register(parent, ent);
}

/* ---- Removal ---- */

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	// Removes a single entry. An unknown name or a permanent entry ends in a warning and leaves
	// the tree as it was; children of a removed directory are reported, not freed.
	struct proc_dir_entry *de = nullptr;
	const char *fn = name;

	write_lock(&proc_subdir_lock);
	if (proc_resolve_parent(name, &parent, &fn) != 0) {
		write_unlock(&proc_subdir_lock);
		return;
	}
	de = pde_subdir_find(parent, fn, strlen(fn));
	if (de) {
		if (pde_is_permanent(de)) {
			WARN(1, "removing permanent /proc entry '%s'", de->name);
			de = nullptr;
		} else {
			rb_erase(&de->subdir_node, &parent->subdir);
			if (S_ISDIR(de->mode))
				parent->nlink--;
		}
	}
	write_unlock(&proc_subdir_lock);
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}

	// The entry has left the tree, so no new lookup reaches it while it is drained. The call is
	// made without the tree lock, under which sleeping is forbidden.
	pde_drain(de);
	if (!RB_EMPTY_ROOT(&de->subdir))
		WARN(1, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
		     de->parent->name, de->name, pde_subdir_first(de)->name);
	// Gives up the registration's reference; the memory lasts until other holders, such as a
	// listing in progress, have dropped theirs.
	pde_drop(de);
}

// Removes the entry and everything below it without recursion. If r holds a and b, and a holds x,
// then r, a and x are unlinked on the way down, x is drained and dropped, then a, then b is
// unlinked and treated the same, and r comes last.
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *root = nullptr, *de, *next;
	const char *fn = name;

	write_lock(&proc_subdir_lock);
	if (proc_resolve_parent(name, &parent, &fn) != 0) {
		write_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	root = pde_subdir_find(parent, fn, strlen(fn));
	if (!root) {
		write_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	if (pde_is_permanent(root)) {
		write_unlock(&proc_subdir_lock);
		WARN(1, "removing permanent /proc entry '%s/%s'", root->parent->name, root->name);
		return -EINVAL;
	}
	rb_erase(&root->subdir_node, &parent->subdir);

	// Depth first: detach down to a leaf, drain it, then climb back.
	de = root;
	while (1) {
		next = pde_subdir_first(de);
		if (next) {
			if (pde_is_permanent(next)) {
				write_unlock(&proc_subdir_lock);
				WARN(1, "removing permanent /proc entry '%s/%s'", next->parent->name, next->name);
				return -EINVAL;
			}
			rb_erase(&next->subdir_node, &de->subdir);
			de = next;
			continue;
		}
		// Read before de is dropped, since the drop may free de. Within the subtree the parent is
		// still allocated, because a directory is dropped only after its children; for root this
		// is the directory outside the subtree, needed just for its link count.
		next = de->parent;
		if (S_ISDIR(de->mode))
			next->nlink--;
		write_unlock(&proc_subdir_lock);

		pde_drain(de);
		if (de == root)
			break;
		pde_drop(de);

		write_lock(&proc_subdir_lock);
		de = next;
	}
	pde_drop(root);
	return 0;
}

// Null is accepted and does nothing. The stored name is a single component without a slash, so it
// resolves directly below de->parent.
void proc_remove(struct proc_dir_entry *de)
{
	if (de)
		remove_proc_subtree(de->name, de->parent);
}

void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->size = size; }

// Entries created below de later inherit these values, as pde_alloc copies them from the parent;
// children that exist already keep their own.
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
	de->uid = uid;
	de->gid = gid;
}

void *proc_get_parent_data(const struct inode *inode) { return PDE(inode)->parent->data; }

/* ---- Lookup and listing ---- */

struct dentry *pde_lookup_child(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de)
{
	struct inode *inode;

	read_lock(&proc_subdir_lock);
	de = pde_subdir_find(de, (const char *)dentry->d_name.name, dentry->d_name.len);
	if (de) {
		// Making an inode can sleep, so it happens outside the lock. The reference taken first
		// keeps a concurrent removal from freeing the entry in the meantime.
		pde_get(de);
		read_unlock(&proc_subdir_lock);
		inode = proc_entry_inode(dir->i_super, de);
		if (!inode)
			return (struct dentry *)ERR_PTR(-ENOMEM);
		// Set before d_splice_alias, which makes the dentry visible to other walks.
		d_set_d_op(dentry, de->proc_dops);
		return d_splice_alias(inode, dentry);
	}
	read_unlock(&proc_subdir_lock);
	return (struct dentry *)ERR_PTR(-ENOENT);
}

// On an instance limited to processes the registered entries are hidden: the lookup finds nothing
// here, and proc_dir_list emits nothing.
struct dentry *proc_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	if (proc_sb_info(dir->i_super)->pidonly == PROC_PIDONLY_ON)
		return (struct dentry *)ERR_PTR(-ENOENT);
	return pde_lookup_child(dir, dentry, PDE(dir));
}

// Positions 0 and 1 are the dots, and position 2 + n is the child with index n in tree order.
// Returns 0 when the reader's buffer is full and 1 once the children have run out, so a caller can
// tell whether it may go on emitting.
int pde_list_children(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, de->low_ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, de->parent->low_ino, DT_DIR))
			return 0;
		ctx->pos = 2;
	}

	// At position 5 three children are skipped and the fourth is the first to be emitted.
	loff_t i = ctx->pos - 2;
	read_lock(&proc_subdir_lock);
	de = pde_subdir_first(de);
	while (i-- > 0 && de)
		de = pde_subdir_next(de);
	while (de) {
		struct proc_dir_entry *next;

		pde_get(de);
		read_unlock(&proc_subdir_lock);
		// Emitting may fault on the reader's buffer and sleep, so the lock is released around it
		// while the reference holds the entry's memory. The shift turns the file type into the
		// directory-entry type: 0040000 for a directory becomes 4, which is DT_DIR. If the buffer
		// is full the position stays, and the next call starts with this entry.
		if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
			pde_drop(de);
			return 0;
		}
		ctx->pos++;
		read_lock(&proc_subdir_lock);
		next = pde_subdir_next(de);
		pde_drop(de);
		de = next;
	}
	read_unlock(&proc_subdir_lock);
	return 1;
}

int proc_dir_list(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);

	if (proc_sb_info(inode->i_super)->pidonly == PROC_PIDONLY_ON)
		return 1;
	return pde_list_children(file, ctx, PDE(inode));
}

/* ---- Dentries, attributes, links ---- */

static int pde_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	// An RCU walk is sent back to retry with references. After that the dentry is good while the
	// entry's user count is not negative; below zero the result is 0, and the name is looked up
	// again.
	if (flags & WALK_RCU)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	if (inode && PDE(inode))
		return atomic_read(&PDE(inode)->pde_users) >= 0;
	return 1;
}

// A true result makes the cache discard the dentry at its last put instead of keeping it; that
// happens once the user count is negative.
static int pde_d_delete(const struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	return inode && PDE(inode) && atomic_read(&PDE(inode)->pde_users) < 0;
}

const struct dentry_operations pde_dentry_ops = {
	.d_revalidate = pde_d_revalidate,
	.d_delete = pde_d_delete,
};

// Every walk looks these names up again: the entries below differ per
// namespace while the names stay the same.
static int pde_net_d_revalidate(struct dentry *dentry, unsigned int flags) { return 0; }

const struct dentry_operations pde_net_dentry_ops = {
	.d_revalidate = pde_net_d_revalidate,
	.d_delete = pde_d_delete,
};

static int pde_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct proc_dir_entry *de = PDE(inode);
	// Nothing is written until the change has been approved, so a refused one leaves both the
	// inode and the entry as they were.
	int error = setattr_prepare(&nop_mnt_idmap, dentry, iattr);

	if (error)
		return error;
	setattr_copy(&nop_mnt_idmap, inode, iattr);
	// The entry keeps the change for inodes made after this one is gone.
	de->uid = inode->i_owner_uid;
	de->gid = inode->i_owner_gid;
	de->mode = inode->i_mode;
	return 0;
}

int pde_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat, u32 request_mask,
		unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct proc_dir_entry *de = PDE(inode);

	// The entry's count moves as children are registered and removed, so the inode's copy is
	// brought up to date before it is reported.
	if (de && de->nlink > 0)
		set_nlink(inode, de->nlink);
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	return 0;
}

const struct inode_operations pde_file_inode_ops = {
	.setattr = pde_setattr,
};

const struct inode_operations pde_dir_inode_ops = {
	.lookup = proc_dir_lookup,
	.setattr = pde_setattr,
	.getattr = pde_getattr,
};

const struct file_operations pde_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_dir_list,
};

// The counterpart of pde_enter in proc_link_get, run through the delayed call when the walk has
// finished with the target string.
static void proc_link_put(void *p) { pde_leave((struct proc_dir_entry *)p); }

static const char *proc_link_get(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct proc_dir_entry *pde = PDE(inode);

	// The target belongs to the entry, so the entry is entered for as long as the walk reads it.
	// If that is refused, no delayed call is set and the walk gets -EINVAL.
	if (!pde_enter(pde))
		return (const char *)ERR_PTR(-EINVAL);
	set_delayed_call(done, proc_link_put, pde);
	return (const char *)pde->data;
}

const struct inode_operations pde_link_inode_ops = {
	.get_link = proc_link_get,
};

/* ---- Invalidating the dentries of a list of inodes ---- */

void proc_invalidate_sibling_dentries(struct hlist_head *inodes, spinlock_t *lock)
{
	// The instance whose active reference is held at the moment, or null. A run of inodes of one
	// instance takes that reference once: for inodes of A, A and B it is taken for A, released
	// when B comes up, taken for B and released after the loop.
	struct super_block *old_sb = nullptr;

	for (;;) {
		struct proc_inode_info *ei;
		struct super_block *sb;
		struct inode *inode;

		spin_lock(lock);
		if (hlist_empty(inodes)) {
			spin_unlock(lock);
			break;
		}
		ei = hlist_entry(inodes->first, struct proc_inode_info, sibling_inodes);
		// Each pass removes its inode from the list before any continue, so a skipped inode does
		// not come up again and the loop ends. The lock is released before the invalidation, which
		// may sleep.
		hlist_del_init(&ei->sibling_inodes);
		spin_unlock(lock);

		sb = ei->vfs_inode.i_super;
		if (sb != old_sb) {
			if (old_sb)
				deactivate_super(old_sb);
			old_sb = nullptr;
			// An instance already shutting down drops its dentries itself.
			if (!atomic_inc_not_zero(&sb->s_active))
				continue;
			old_sb = sb;
		}
		inode = igrab(&ei->vfs_inode);
		if (!inode)
			continue;
		// A directory has at most one alias, so a single search is enough. Other inodes may have
		// several; d_invalidate unhashes each one, so d_find_alias does not return it again and
		// the inner loop ends.
		if (S_ISDIR(inode->i_mode)) {
			struct dentry *dir = d_find_any_alias(inode);
			if (dir) {
				d_invalidate(dir);
				dput(dir);
			}
		} else {
			struct dentry *dentry;
			while ((dentry = d_find_alias(inode))) {
				d_invalidate(dentry);
				dput(dentry);
			}
		}
		iput(inode);
	}
	if (old_sb)
		deactivate_super(old_sb);
}
