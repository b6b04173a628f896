// Reading merged-tree directories: a directory of one real directory is
// read from its real file, a merged one from a listing of the names of all
// its layers (hidden names marked), built once per directory version and
// shared by every open file. Also the mount's reads of real directories:
// whether a file system reports entry types, the removal of what an earlier
// mount left in the work directory, and the check of the index directory.
#include "overlay.h"

#include <zelvo/atomic.h>
#include <zelvo/cred.h>
#include <zelvo/fs_types.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/stat.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/namei.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Serves reads, seeks and syncs of overlay directories, and reads real ones during a mount. Open
// gives a file a handle; the first read of a merged directory takes the inode's listing or builds
// one, with ovl_read_layer feeding the layers through an actor into a list and a tree of names. A
// cursor then walks that list, and inode numbers are worked out as entries are handed out.
// Listings hang off the inode and are counted without atomics, so the inode lock must cover their
// use. An open file moves to a newer listing when it is back at position 0.
struct ovl_dtype_probe {
	struct dir_context ctx;
	bool d_type_supported;
};

// A type of 0 means unknown, so one nonzero type is enough. The dot entries don't count, as a file
// system can know they are directories without storing types.
static bool ovl_dtype_filler(struct dir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned int d_type)
{
	auto *probe = container_of(ctx, struct ovl_dtype_probe, ctx);

	if (!(namelen == 1 && name[0] == '.') && !(namelen == 2 && name[0] == '.' && name[1] == '.') && d_type)
		probe->d_type_supported = true;
	return true;
}

// Returns 1 or 0 for whether types are reported, or a negative error. A directory holding nothing
// but the dot entries gives 0, so it needs at least one real name; ovl_make_workdir has just
// created "work" there.
int ovl_dtype_supported(struct ovl_fs *ofs, const struct path *realpath)
{
	struct ovl_dtype_probe probe = {};
	struct file *file;
	int err;

	(void)ofs;
	probe.ctx.actor = ovl_dtype_filler;
	file = dentry_open(realpath, O_RDONLY | O_DIRECTORY, current_cred());
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	err = iterate_dir(file, &probe.ctx);
	fput(file);
	return err ? err : probe.d_type_supported;
}

// The names of a directory, one after another, each ended by a NUL.
struct ovl_name_list {
	struct dir_context ctx;
	char *buf;
	size_t len, size;
	int err;
};

static bool ovl_list_filler(struct dir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned int)
{
	auto *list = container_of(ctx, struct ovl_name_list, ctx);

	if ((namelen == 1 && name[0] == '.') || (namelen == 2 && name[0] == '.' && name[1] == '.'))
		return true;
	// Room is needed for the name and its NUL. With 250 of 256 bytes used, a name of 10 needs 261,
	// so the buffer doubles to 512.
	if (list->len + (size_t)namelen + 1 > list->size) {
		size_t size = list->size ? list->size * 2 : 256;
		while (size < list->len + (size_t)namelen + 1)
			size *= 2;
		char *grown = (char *)krealloc(list->buf, size, GFP_KERNEL);
		if (!grown) {
			list->err = -ENOMEM;
			return false;
		}
		list->buf = grown;
		list->size = size;
	}
	memcpy(list->buf + list->len, name, (size_t)namelen);
	list->len += (size_t)namelen;
	list->buf[list->len++] = '\0';
	return true;
}

static int ovl_list_names(struct vfsmount *mnt, struct dentry *dir, struct ovl_name_list *list)
{
	struct path path = {mnt, dir};
	struct file *file;
	int err;

	list->ctx.actor = ovl_list_filler;
	file = dentry_open(&path, O_RDONLY | O_DIRECTORY, current_cred());
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	err = iterate_dir(file, &list->ctx);
	fput(file);
	return err ? err : list->err;
}

// The caller holds dir locked on entry and gets it back locked. A plain rmdir is tried first; a
// directory that is not empty is emptied child by child. Level 0 is the work directory itself,
// level 1 its children, and anything deeper goes straight to ovl_cleanup_entry, which bounds the
// descent.
int ovl_work_entry_cleanup(struct ovl_fs *ofs, struct inode *dir, struct vfsmount *mnt, struct dentry *dentry,
			   int level)
{
	struct ovl_name_list list = {};
	int err;

	if (!d_is_dir(dentry) || level > 1)
		return ovl_cleanup_entry(ofs, dir, dentry);
	err = vfs_rmdir(ovl_upper_idmap(ofs), dir, dentry);
	if (!err)
		return 0;

	// The parent's lock is given up while the directory is read and emptied, so other names in dir
	// can change meanwhile.
	inode_unlock(dir);
	err = ovl_list_names(mnt, dentry, &list);
	// A name inside "incompat" marks a feature that must not be wiped away. For
	// work/incompat/volatile/dirty, made by ovl_create_volatile_dirty, the name read here is
	// "volatile"; the message stops at the first NUL, and -EINVAL leaves the directory in place.
	if (!err && level == 1 && !strcmp((const char *)dentry->d_name.name, "incompat") && list.len) {
		pr_err("overlayfs: overlay with incompat feature '%s' cannot be mounted\n", list.buf);
		err = -EINVAL;
	}
	if (!err) {
		inode_lock(d_inode(dentry));
		// Steps by the name's length plus one: for "ab" and "cde" the offsets are 0 and 3, and 7
		// equals len and ends the loop. The names were copied beforehand, so removing children
		// does not disturb the walk.
		for (size_t off = 0; off < list.len && !err; off += strlen(list.buf + off) + 1) {
			const char *name = list.buf + off;
			struct dentry *child = lookup_one(ovl_upper_idmap(ofs), name, dentry, (int)strlen(name));
			if (IS_ERR(child))
				continue;
			if (d_inode(child))
				err = ovl_work_entry_cleanup(ofs, d_inode(dentry), mnt, child, level + 1);
			dput(child);
		}
		inode_unlock(d_inode(dentry));
	}
	kfree(list.buf);
	inode_lock(dir);
	if (!err)
		err = ovl_cleanup_entry(ofs, dir, dentry);
	return err;
}

// One name of a listing.
struct ovl_listing_entry {
	u32 len;
	u32 type;
	// The number the layer reported; ino is the one handed to readers, with 0 meaning that
	// ovl_cache_update_ino has yet to work it out.
	u64 real_ino;
	u64 ino;
	struct list_head l_node;
	// Linked only for names that are looked up later: entries first seen in the lowest layer stay
	// out of the tree, as do those of a plain listing until ovl_impure_listing adds them.
	struct rb_node node;
	struct ovl_listing_entry *next_maybe_whiteout;
	bool is_upper;
	bool is_whiteout;
	char name[];
};

// The merged listing of one directory.
struct ovl_dir_listing {
	// The number of open files holding the listing; the inode's own pointer isn't counted. A
	// listing made by ovl_impure_listing keeps 0 and belongs to the inode alone.
	long refcount;
	u64 version;
	struct list_head entries;
	struct rb_root root;
};

// State carried from layer to layer while a listing is built. dentry is the overlay directory, or
// null for a directory outside the merged tree, which turns off number translation and whiteout
// checks.
struct ovl_layer_reader {
	struct dir_context ctx;
	struct dentry *dentry;
	bool is_lowest;
	struct rb_root *root;
	struct list_head *list;
	struct list_head middle;
	struct ovl_listing_entry *first_maybe_whiteout;
	int count;
	int err;
	bool is_upper;
};

// The private data of an open merged-tree directory.
struct ovl_dir_handle {
	bool is_real;
	bool is_upper;
	struct ovl_dir_listing *cache;
	struct list_head *cursor;
	struct file *realfile;
	struct file *upperfile;
};

static bool ovl_is_dot(const char *name, int len) { return len == 1 && name[0] == '.'; }
static bool ovl_is_dotdot(const char *name, int len) { return len == 2 && name[0] == '.' && name[1] == '.'; }

static struct ovl_listing_entry *ovl_listing_find(struct rb_root *root, const char *name, int len,
						   struct rb_node ***link, struct rb_node **parent)
{
	struct rb_node **p = &root->node;
	struct rb_node *par = nullptr;

	while (*p) {
		struct ovl_listing_entry *e = rb_entry(*p, struct ovl_listing_entry, node);
		// Compares at most len bytes, as name need not end in a NUL. Looking for "ab" at "abc"
		// gives 0 and goes left because 2 < 3; looking for "abc" at "ab" meets the stored NUL and
		// goes right.
		int cmp = strncmp(name, e->name, (size_t)len);
		par = *p;
		if (cmp > 0)
			p = &(*p)->right;
		else if (cmp < 0 || (u32)len < e->len)
			p = &(*p)->left;
		else
			return e;
	}
	if (link) {
		*link = p;
		*parent = par;
	}
	return nullptr;
}

static struct ovl_listing_entry *ovl_listing_entry_new(struct ovl_layer_reader *rd, const char *name, int len,
							u64 ino, unsigned int type)
{
	auto *e = (struct ovl_listing_entry *)kmalloc(sizeof(struct ovl_listing_entry) + (size_t)len + 1,
						      GFP_KERNEL);

	if (!e) {
		rd->err = -ENOMEM;
		return nullptr;
	}
	memcpy(e->name, name, (size_t)len);
	e->name[len] = '\0';
	e->len = (u32)len;
	e->type = type;
	// Both start as the layer's number. In a merged-tree read, ino is then cleared for "..", for
	// "." of the upper layer and for every name of an upper directory marked impure.
	e->real_ino = e->ino = ino;
	// Numbers that stat reports differently are worked out when first returned.
	if (rd->dentry && (ovl_is_dotdot(name, len) ||
			   (rd->is_upper && (ovl_is_dot(name, len) ||
					     test_bit(OVL_I_IMPURE_DIR, &OVL_I(d_inode(rd->dentry))->flags)))))
		e->ino = 0;
	e->is_upper = rd->is_upper;
	e->is_whiteout = false;
	e->next_maybe_whiteout = nullptr;
	RB_CLEAR_NODE(&e->node);
	if (type == DT_CHR) {
		e->next_maybe_whiteout = rd->first_maybe_whiteout;
		rd->first_maybe_whiteout = e;
	}
	return e;
}

// Layers come from the top down. A name already found above is skipped, which keeps the higher
// entry and its whiteout mark, so a whiteout hides the same name in the layers below.
static bool ovl_fill_merge(struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned int type)
{
	auto *rd = container_of(ctx, struct ovl_layer_reader, ctx);
	struct rb_node **link = nullptr, *parent = nullptr;
	struct ovl_listing_entry *e;

	// Duplicates count as well, or a batch made up of known names would look like the end of the
	// directory.
	rd->count++;
	if (!rd->is_lowest) {
		// The higher layer's entry wins.
		if (ovl_listing_find(rd->root, name, len, &link, &parent))
			return true;
		e = ovl_listing_entry_new(rd, name, len, ino, type);
		if (!e)
			return false;
		list_add_tail(&e->l_node, rd->list);
		rb_link_node(&e->node, parent, link);
		rb_insert_color(&e->node, rd->root);
	} else {
		e = ovl_listing_find(rd->root, name, len, nullptr, nullptr);
		if (e) {
			// The entry keeps its higher layer's data but takes the lowest layer's place. With c,
			// a above and a, b at the bottom, the list goes from c, a to a, b, c.
			list_move_tail(&e->l_node, &rd->middle);
		} else {
			e = ovl_listing_entry_new(rd, name, len, ino, type);
			if (!e)
				return false;
			// No layer follows, so this name won't be looked up again and stays out of the tree.
			list_add_tail(&e->l_node, &rd->middle);
		}
	}
	return true;
}

static bool ovl_fill_plain(struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned int type)
{
	auto *rd = container_of(ctx, struct ovl_layer_reader, ctx);
	struct ovl_listing_entry *e;

	rd->count++;
	e = ovl_listing_entry_new(rd, name, len, ino, type);
	if (!e)
		return false;
	list_add_tail(&e->l_node, rd->list);
	return true;
}

// Character devices with device number 0 are whiteouts; ask the layer which.
static int ovl_resolve_maybe_whiteouts(struct ovl_layer_reader *rd, const struct path *path)
{
	struct dentry *dir = path->dentry;
	const struct cred *old = ovl_as_mounter(rd->dentry->d_sb);
	// The chain must be resolved in the layer it was read from, under that directory's lock. A
	// fatal signal during the wait fails the whole listing.
	int err = down_write_killable(&d_inode(dir)->i_rwsem);

	if (!err) {
		while (rd->first_maybe_whiteout) {
			struct ovl_listing_entry *e = rd->first_maybe_whiteout;
			rd->first_maybe_whiteout = e->next_maybe_whiteout;
			struct dentry *d = lookup_one(mnt_idmap(path->mnt), e->name, dir, (int)e->len);
			if (!IS_ERR(d)) {
				e->is_whiteout = ovl_is_real_whiteout(d);
				dput(d);
			}
		}
		inode_unlock(d_inode(dir));
	}
	revert_creds(old);
	return err;
}

static int ovl_read_layer(const struct path *path, struct ovl_layer_reader *rd)
{
	struct file *realfile = ovl_open_real(path, O_RDONLY | O_LARGEFILE);
	int err;

	if (IS_ERR(realfile))
		return (int)PTR_ERR(realfile);
	rd->first_maybe_whiteout = nullptr;
	rd->ctx.pos = 0;
	// One iterate_dir call may return just part of a directory, so it is repeated from the
	// position reached until a call delivers nothing or fails.
	do {
		rd->count = 0;
		rd->err = 0;
		err = iterate_dir(realfile, &rd->ctx);
		if (err >= 0)
			err = rd->err;
	} while (!err && rd->count);
	if (!err && rd->first_maybe_whiteout && rd->dentry)
		err = ovl_resolve_maybe_whiteouts(rd, path);
	fput(realfile);
	return err;
}

void ovl_listing_free_entries(struct list_head *list)
{
	struct ovl_listing_entry *e, *n;

	list_for_each_entry_safe(e, n, list, l_node)
		kfree(e);
	INIT_LIST_HEAD(list);
}

// Goes down the layers until ovl_next_real_path answers -1, which makes the current one the last.
// On failure the entries gathered so far stay on list for the caller to free.
static int ovl_read_merged_listing(struct dentry *dentry, struct list_head *list, struct rb_root *root)
{
	struct ovl_layer_reader rd = {};
	struct path realpath;
	int idx = 0, next;
	int err = 0;

	rd.ctx.actor = ovl_fill_merge;
	rd.dentry = dentry;
	rd.list = list;
	rd.root = root;
	INIT_LIST_HEAD(&rd.middle);
	for (; idx != -1; idx = next) {
		next = ovl_next_real_path(idx, dentry, &realpath);
		rd.is_upper = idx == 0 && ovl_upper_of(dentry);
		if (next == -1) {
			// The lowest layer's names go first, in its own order.
			list_add(&rd.middle, list);
			rd.is_lowest = true;
			err = ovl_read_layer(&realpath, &rd);
			// The marker lives in this function's stack frame and is no entry, so it must leave
			// the list before anyone walks it.
			list_del(&rd.middle);
		} else {
			err = ovl_read_layer(&realpath, &rd);
		}
		if (err)
			break;
	}
	return err;
}

static void ovl_listing_put(struct ovl_dir_listing *cache, struct inode *inode)
{
	if (WARN_ON(cache->refcount <= 0))
		return;
	if (--cache->refcount)
		return;
	// A newer listing may have taken its place on the inode, and that one must stay.
	if (ovl_dir_cache_of(inode) == cache)
		ovl_dir_cache_set(inode, nullptr);
	ovl_listing_free_entries(&cache->entries);
	kfree(cache);
}

// Frees the listing without looking at its count, so it fits an inode that is going away and the
// uncounted impure listings, not one that open files hold.
void ovl_dir_listing_drop(struct inode *inode)
{
	struct ovl_dir_listing *cache = OVL_I(inode)->dir_cache;

	if (cache) {
		ovl_listing_free_entries(&cache->entries);
		kfree(cache);
		OVL_I(inode)->dir_cache = nullptr;
	}
}

static struct ovl_dir_listing *ovl_listing_get(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	struct ovl_dir_listing *cache = ovl_dir_cache_of(inode);
	int err;

	if (cache && cache->version == ovl_dir_version_of(inode)) {
		WARN_ON(!cache->refcount);
		cache->refcount++;
		return cache;
	}
	// Open files still holding the old listing go on using it.
	ovl_dir_cache_set(inode, nullptr);
	cache = (struct ovl_dir_listing *)kzalloc(sizeof(*cache), GFP_KERNEL);
	if (!cache)
		return (struct ovl_dir_listing *)ERR_PTR(-ENOMEM);
	cache->refcount = 1;
	INIT_LIST_HEAD(&cache->entries);
	cache->root = RB_ROOT;
	err = ovl_read_merged_listing(dentry, &cache->entries, &cache->root);
	if (err) {
		ovl_listing_free_entries(&cache->entries);
		kfree(cache);
		return (struct ovl_dir_listing *)ERR_PTR(err);
	}
	cache->version = ovl_dir_version_of(inode);
	ovl_dir_cache_set(inode, cache);
	return cache;
}

// Run at position 0, so a reader that is partway through keeps a stable listing and sees changes
// after rewinding.
static void ovl_dir_file_reset(struct file *file)
{
	struct ovl_dir_handle *od = (struct ovl_dir_handle *)file->private_data;
	struct inode *inode = file_inode(file);
	bool is_real;

	if (od->cache && od->cache->version != ovl_dir_version_of(inode)) {
		ovl_listing_put(od->cache, inode);
		od->cache = nullptr;
		od->cursor = nullptr;
	}
	is_real = !test_bit(OVL_I_MERGED_DIR, &OVL_I(inode)->flags);
	if (od->is_real != is_real) {
		// A directory only ever goes from real to merged (after copy-up).
		if (WARN_ON(is_real))
			return;
		od->is_real = false;
	}
}

// The number stat reports for the entry (the real one unless it was copied up).
static int ovl_cache_update_ino(const struct path *path, struct ovl_listing_entry *p)
{
	struct dentry *dir = path->dentry;
	struct ovl_fs *ofs = OVL_FS(dir->d_sb);
	struct dentry *obj;
	int err = 0;

	if (ofs->ino_bits < 0)
		goto out;
	if (ovl_is_dot(p->name, (int)p->len)) {
		obj = dget(dir);
	} else if (ovl_is_dotdot(p->name, (int)p->len)) {
		obj = dget_parent(dir);
	} else {
		obj = lookup_one(mnt_idmap(path->mnt), p->name, dir, (int)p->len);
		if (IS_ERR_OR_NULL(obj) || !obj->d_inode) {
			if (IS_ERR(obj)) {
				err = (int)PTR_ERR(obj);
				pr_warn_ratelimited("overlayfs: failed to look up (%s) for ino (%i)\n", p->name, err);
				obj = nullptr;
			}
			// The name is gone: hide it.
			p->is_whiteout = true;
			dput(obj);
			goto out;
		}
	}
	if (ovl_path_kind(obj) & OVL_PATH_ORIGIN) {
		struct vfs_kstat stat = {};
		struct path statpath = {path->mnt, obj};
		err = vfs_getattr(&statpath, &stat, STATX_INO, 0);
		if (err) {
			pr_warn_ratelimited("overlayfs: failed to look up (%s) for ino (%i)\n", p->name, err);
			dput(obj);
			goto out;
		}
		WARN_ON_ONCE(dir->d_sb->s_dev != stat.dev);
		p->ino = stat.ino;
	} else {
		p->ino = p->real_ino;
	}
	dput(obj);
	return 0;
// ino should not stay 0, or the next read would try to work it out again.
out:
	if (!p->ino)
		p->ino = p->real_ino;
	return err;
}

// The entries of an impure upper directory whose reported numbers differ
// from the real ones; none left removes the stale impure mark.
static struct ovl_dir_listing *ovl_impure_listing(const struct path *path)
{
	struct dentry *dentry = path->dentry;
	struct inode *inode = d_inode(dentry);
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct ovl_dir_listing *cache = ovl_dir_cache_of(inode);
	struct ovl_layer_reader rd = {};
	struct ovl_listing_entry *p, *n;
	struct path upperpath;
	int err;

	// The listing belongs to the inode with no count and is good until the directory's version
	// changes. A null result means that no number needs translating.
	if (cache && cache->version == ovl_dir_version_of(inode))
		return cache;
	ovl_dir_listing_drop(inode);
	cache = (struct ovl_dir_listing *)kzalloc(sizeof(*cache), GFP_KERNEL);
	if (!cache)
		return (struct ovl_dir_listing *)ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&cache->entries);
	cache->root = RB_ROOT;
	ovl_upper_path(dentry, &upperpath);
	rd.ctx.actor = ovl_fill_plain;
	rd.dentry = dentry;
	rd.list = &cache->entries;
	rd.is_upper = true;
	err = ovl_read_layer(&upperpath, &rd);
	list_for_each_entry_safe(p, n, &cache->entries, l_node) {
		struct rb_node **link = nullptr, *parent = nullptr;

		if (err)
			break;
		if (ovl_is_dot(p->name, (int)p->len) || ovl_is_dotdot(p->name, (int)p->len))
			goto drop;
		err = ovl_cache_update_ino(path, p);
		if (err)
			break;
		// An equal number needs no translation. If the layer says 70 and stat says 12, the entry
		// stays; with 70 and 70 it goes, and readers take the real number as it comes.
		if (p->ino == p->real_ino)
			goto drop;
		if (WARN_ON(ovl_listing_find(&cache->root, p->name, (int)p->len, &link, &parent))) {
			err = -EIO;
			break;
		}
		rb_link_node(&p->node, parent, link);
		rb_insert_color(&p->node, &cache->root);
		continue;
drop:
		list_del(&p->l_node);
		kfree(p);
	}
	if (err) {
		ovl_listing_free_entries(&cache->entries);
		kfree(cache);
		return (struct ovl_dir_listing *)ERR_PTR(err);
	}
	if (list_empty(&cache->entries)) {
		if (!ovl_upper_want_write(dentry->d_sb)) {
			ovl_removexattr_plain(ofs, upperpath.dentry, OVL_XATTR_IMPURE);
			ovl_upper_drop_write(dentry->d_sb);
		}
		clear_bit(OVL_I_IMPURE_DIR, &OVL_I(inode)->flags);
		kfree(cache);
		return nullptr;
	}
	cache->version = ovl_dir_version_of(inode);
	ovl_dir_cache_set(inode, cache);
	return cache;
}

// A real directory read through with the numbers stat reports: ".." of a
// directory in a merged parent, and copied-up entries of an impure one.
struct ovl_real_translate {
	struct dir_context *caller;
	struct ovl_dir_listing *cache;
	struct dir_context ctx;
	u64 parent_ino;
};

// Hands each real entry to the caller's actor with only the number exchanged. A name missing from
// the impure listing has the same number in stat, so it passes as it is.
static bool ovl_fill_real(struct dir_context *ctx, const char *name, int len, loff_t off, u64 ino, unsigned int type)
{
	auto *rdt = container_of(ctx, struct ovl_real_translate, ctx);

	if (rdt->parent_ino && ovl_is_dotdot(name, len)) {
		ino = rdt->parent_ino;
	} else if (rdt->cache) {
		struct ovl_listing_entry *p = ovl_listing_find(&rdt->cache->root, name, len, nullptr, nullptr);
		if (p)
			ino = p->ino;
	}
	rdt->caller->pos = ctx->pos;
	return rdt->caller->actor(rdt->caller, name, len, off, ino, type);
}

static bool ovl_dir_is_impure(struct inode *inode) { return test_bit(OVL_I_IMPURE_DIR, &OVL_I(inode)->flags); }

// Reads the real file through a context of its own, so that ovl_fill_real stands between the two,
// and then copies the position back so the next call resumes there.
static int ovl_iterate_real_dir(struct file *file, struct dir_context *ctx)
{
	struct ovl_dir_handle *od = (struct ovl_dir_handle *)file->private_data;
	struct dentry *dir = file->f_path.dentry;
	struct ovl_real_translate rdt = {};
	int err;

	rdt.caller = ctx;
	rdt.ctx.actor = ovl_fill_real;
	rdt.ctx.pos = ctx->pos;
	if (ovl_path_kind(dir->d_parent) & OVL_PATH_MERGE) {
		struct vfs_kstat stat = {};
		struct path statpath = {file->f_path.mnt, dir->d_parent};
		err = vfs_getattr(&statpath, &stat, STATX_INO, 0);
		if (err)
			return err;
		WARN_ON_ONCE(dir->d_sb->s_dev != stat.dev);
		rdt.parent_ino = stat.ino;
	}
	if (ovl_dir_is_impure(d_inode(dir)) && od->is_upper) {
		rdt.cache = ovl_impure_listing(&file->f_path);
		if (IS_ERR(rdt.cache))
			return (int)PTR_ERR(rdt.cache);
	}
	err = iterate_dir(od->realfile, &rdt.ctx);
	ctx->pos = rdt.ctx.pos;
	return err;
}

// The cursor on the entry whose index is pos (hidden entries count), or at the end.
static void ovl_cursor_place(struct ovl_dir_handle *od, loff_t pos)
{
	// Positions count list entries the way ovl_dir_iterate_locked does: position 2 lands on the
	// third entry, and one past the end lands on the list head.
	od->cursor = od->cache->entries.next;
	for (loff_t off = 0; od->cursor != &od->cache->entries && off < pos; off++)
		od->cursor = od->cursor->next;
}

static int ovl_dir_iterate_locked(struct file *file, struct dir_context *ctx)
{
	struct ovl_dir_handle *od = (struct ovl_dir_handle *)file->private_data;
	struct dentry *dentry = file->f_path.dentry;
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct ovl_listing_entry *p;
	int err = 0;

	if (!ctx->pos)
		ovl_dir_file_reset(file);
	if (od->is_real) {
		if (!ofs->ino_bits && ((ovl_dir_is_impure(d_inode(dentry)) && od->is_upper) ||
					(ovl_path_kind(dentry->d_parent) & OVL_PATH_MERGE)))
			return ovl_iterate_real_dir(file, ctx);
		err = iterate_dir(od->realfile, ctx);
		return err;
	}
	if (!od->cache) {
		struct ovl_dir_listing *cache = ovl_listing_get(dentry);

		if (IS_ERR(cache))
			return (int)PTR_ERR(cache);
		od->cache = cache;
		ovl_cursor_place(od, ctx->pos);
	}
	while (od->cursor != &od->cache->entries) {
		p = list_entry(od->cursor, struct ovl_listing_entry, l_node);
		// Done here so that names not reached cost no lookup; the call may also find the name gone
		// and mark it hidden.
		if (!p->is_whiteout && !p->ino) {
			err = ovl_cache_update_ino(&file->f_path, p);
			if (err)
				return err;
		}
		// When the reader's buffer is full, cursor and position stay on this entry and the next
		// call offers it again.
		if (!p->is_whiteout && !dir_emit(ctx, p->name, (int)p->len, p->ino, p->type))
			break;
		od->cursor = p->l_node.next;
		ctx->pos++;
	}
	return 0;
}

static int ovl_dir_iterate(struct file *file, struct dir_context *ctx)
{
	const struct cred *old = ovl_as_mounter(file_inode(file)->i_super);
	int err = ovl_dir_iterate_locked(file, ctx);

	revert_creds(old);
	return err;
}

// wrap_directory_iterator turns the shared inode lock into an exclusive one for the read, which
// the cursor, the count and the inode's listing need.
static int ovl_dir_iterate_shared(struct file *file, struct dir_context *ctx)
{
	return wrap_directory_iterator(file, ctx, ovl_dir_iterate);
}

static loff_t ovl_dir_file_llseek(struct file *file, loff_t offset, int origin)
{
	struct ovl_dir_handle *od = (struct ovl_dir_handle *)file->private_data;
	struct inode *inode = file_inode(file);
	loff_t res;

	inode_lock(inode);
	if (!file->f_pos)
		ovl_dir_file_reset(file);
	if (od->is_real) {
		res = vfs_llseek(od->realfile, offset, origin);
		file->f_pos = od->realfile->f_pos;
	} else {
		res = -EINVAL;
		// A merged directory knows SEEK_SET and SEEK_CUR. From position 5, an offset of -2 with
		// SEEK_CUR gives 3 and puts the cursor on the fourth entry; a negative result or SEEK_END
		// leaves -EINVAL.
		if (origin == SEEK_CUR)
			offset += file->f_pos;
		if ((origin == SEEK_SET || origin == SEEK_CUR) && offset >= 0) {
			if (offset != file->f_pos)
				file->f_pos = offset;
			if (od->cache)
				ovl_cursor_place(od, offset);
			res = offset;
		}
	}
	inode_unlock(inode);
	return res;
}

// Opens the real directory at once, as the mounter, and leaves a merged listing to the first read.
// If that open fails the handle is freed here, since release won't run.
static int ovl_dir_file_open(struct inode *inode, struct file *file)
{
	struct ovl_dir_handle *od = (struct ovl_dir_handle *)kzalloc(sizeof(*od), GFP_KERNEL);
	struct path realpath;
	const struct cred *old;
	unsigned int kind;

	if (!od)
		return -ENOMEM;
	kind = ovl_real_path(file->f_path.dentry, &realpath);
	old = ovl_as_mounter(inode->i_super);
	od->realfile = ovl_open_real(&realpath, O_RDONLY | (file->f_flags & O_LARGEFILE));
	revert_creds(old);
	if (IS_ERR(od->realfile)) {
		int err = (int)PTR_ERR(od->realfile);
		kfree(od);
		return err;
	}
	od->is_real = !test_bit(OVL_I_MERGED_DIR, &OVL_I(inode)->flags);
	od->is_upper = kind & OVL_PATH_UPPER;
	file->private_data = od;
	return 0;
}

static int ovl_dir_file_release(struct inode *inode, struct file *file)
{
	struct ovl_dir_handle *od = (struct ovl_dir_handle *)file->private_data;

	if (od->cache) {
		inode_lock(inode);
		ovl_listing_put(od->cache, inode);
		inode_unlock(inode);
	}
	fput(od->realfile);
	if (od->upperfile)
		fput(od->upperfile);
	kfree(od);
	return 0;
}

// Prefers the upper directory. With none, the result is null if one was asked for, else the file
// from the open. The handle keeps ownership, so callers must not fput the result.
struct file *ovl_dir_current_real_file(struct file *file, bool want_upper)
{
	struct ovl_dir_handle *od = (struct ovl_dir_handle *)file->private_data;
	struct dentry *dentry = file->f_path.dentry;
	struct file *realfile;
	struct path upperpath;
	const struct cred *old;

	if (!ovl_upper_of(dentry))
		return want_upper ? nullptr : od->realfile;
	if (od->is_upper)
		return od->realfile;
	// Copied up since it was opened: the upper directory, opened once.
	realfile = READ_ONCE(od->upperfile);
	if (realfile)
		return realfile;
	ovl_upper_path(dentry, &upperpath);
	old = ovl_as_mounter(dentry->d_sb);
	realfile = ovl_open_real(&upperpath, O_RDONLY | (file->f_flags & O_LARGEFILE));
	revert_creds(old);
	if (IS_ERR(realfile))
		return realfile;
	struct file *prev = cmpxchg(&od->upperfile, nullptr, realfile);
	// Two callers may both have opened it; the first to store wins, and the other closes its own
	// file and uses the stored one.
	if (prev) {
		fput(realfile);
		realfile = prev;
	}
	return realfile;
}

// A negative answer from ovl_sync_needed is an error and 0 means nothing to do. A directory with
// no upper one yields a null file and counts as synced.
static int ovl_dir_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct file *realfile;
	int err = ovl_sync_needed(OVL_FS(file_inode(file)->i_super));

	if (err <= 0)
		return err;
	realfile = ovl_dir_current_real_file(file, true);
	if (IS_ERR_OR_NULL(realfile))
		return (int)PTR_ERR_OR_ZERO(realfile);
	return vfs_fsync_range(realfile, start, end, datasync);
}

const struct file_operations ovl_dir_operations = {
	.llseek = ovl_dir_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = ovl_dir_iterate_shared,
	.open = ovl_dir_file_open,
	.release = ovl_dir_file_release,
	.fsync = ovl_dir_file_fsync,
};

// On success list holds just the upper layer's whiteouts, ready for ovl_clear_upper_whiteouts;
// after an error it may hold more. Either way the entries are the caller's to free. An upper
// directory with a whiteout for "a" and nothing visible gives 0 with "a" on the list.
int ovl_check_dir_empty(struct dentry *dentry, struct list_head *list)
{
	struct rb_root root = RB_ROOT;
	struct ovl_listing_entry *p, *n;
	const struct cred *old = ovl_as_mounter(dentry->d_sb);
	int err = ovl_read_merged_listing(dentry, list, &root);

	revert_creds(old);
	if (err)
		return err;
	list_for_each_entry_safe(p, n, list, l_node) {
		if (p->is_whiteout && p->is_upper)
			continue;
		if (p->is_whiteout || ovl_is_dot(p->name, (int)p->len) || ovl_is_dotdot(p->name, (int)p->len)) {
			list_del(&p->l_node);
			kfree(p);
			continue;
		}
		return -ENOTEMPTY;
	}
	return 0;
}

// Takes a list left by ovl_check_dir_empty. A name that is already gone is skipped, and a failed
// lookup is logged without stopping the rest.
void ovl_clear_upper_whiteouts(struct ovl_fs *ofs, struct dentry *upper, struct list_head *list)
{
	struct ovl_listing_entry *p;

	inode_lock(d_inode(upper));
	list_for_each_entry(p, list, l_node) {
		if (WARN_ON(!p->is_whiteout || !p->is_upper))
			continue;
		struct dentry *d = lookup_one(ovl_upper_idmap(ofs), p->name, upper, (int)p->len);
		if (IS_ERR(d)) {
			pr_err("overlayfs: lookup '%s/%.*s' failed (%i)\n", (const char *)upper->d_name.name,
			       (int)p->len, p->name, (int)PTR_ERR(d));
			continue;
		}
		if (d->d_inode)
			ovl_cleanup_entry(ofs, d_inode(upper), d);
		dput(d);
	}
	inode_unlock(d_inode(upper));
}

// An orphan index entry of an exported mount stays as a whiteout, so that
// old file handles of the object are answered as stale.
static int ovl_index_to_whiteout(struct ovl_fs *ofs, struct inode *dir, struct dentry *index)
{
	struct dentry *parent = index->d_parent;
	struct dentry *wh;
	int err = ovl_cleanup_entry(ofs, dir, index);

	if (err)
		return err;
	wh = lookup_one(ovl_upper_idmap(ofs), (const char *)index->d_name.name, parent, (int)index->d_name.len);
	if (IS_ERR(wh))
		return (int)PTR_ERR(wh);
	err = d_inode(wh) ? -EEXIST : vfs_mknod(ovl_upper_idmap(ofs), dir, wh, S_IFCHR, 0);
	dput(wh);
	return err;
}

int ovl_index_dir_cleanup(struct ovl_fs *ofs)
{
	struct dentry *indexdir = ofs->index_dir;
	struct inode *dir = d_inode(indexdir);
	struct path path = {ovl_upper_mnt(ofs), indexdir};
	struct ovl_layer_reader rd = {};
	struct ovl_listing_entry *p;
	LIST_HEAD(list);
	int err;

	rd.ctx.actor = ovl_fill_plain;
	rd.list = &list;
	err = ovl_read_layer(&path, &rd);
	if (err)
		goto out;
	inode_lock(dir);
	list_for_each_entry(p, &list, l_node) {
		struct dentry *index;

		if (ovl_is_dot(p->name, (int)p->len) || ovl_is_dotdot(p->name, (int)p->len))
			continue;
		index = lookup_one(ovl_upper_idmap(ofs), p->name, indexdir, (int)p->len);
		if (IS_ERR(index)) {
			err = (int)PTR_ERR(index);
			break;
		}
		if (p->name[0] == '#') {
			// A temporary left by an interrupted operation.
			err = ovl_work_entry_cleanup(ofs, dir, path.mnt, index, 1);
		} else {
			err = ovl_verify_index(ofs, index);
			// An entry answered with -ENOENT becomes a whiteout with nfs_export and is removed
			// without it; -ESTALE ones are removed. Other errors end the walk and fail the mount.
			if (err == -ENOENT && ofs->opts.nfs_export)
				err = ovl_index_to_whiteout(ofs, dir, index);
			else if (err == -ESTALE || err == -ENOENT)
				err = ovl_cleanup_entry(ofs, dir, index);
		}
		dput(index);
		if (err)
			break;
	}
	inode_unlock(dir);
out:
	ovl_listing_free_entries(&list);
	if (err)
		pr_err("overlayfs: failed index dir cleanup (%i)\n", err);
	return err;
}
