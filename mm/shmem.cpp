// Tmpfs: files kept only in the page cache. The type with its mount
// options and limits, the kernel-internal mount, the inode records and the
// directory operations. Directories live only in the dentry cache: every
// name holds one extra reference on its dentry until it is unlinked, and
// readdir positions come from each directory's offset map.
#include <zelvo/shmem_fs.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/mount.h>
#include <zelvo/dcache.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/user_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/statfs.h>
#include <zelvo/seq_file.h>
#include <zelvo/pagemap.h>
#include <zelvo/backing-dev.h>
#include <zelvo/random.h>
#include <zelvo/uuid.h>
#include <zelvo/cmdline.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include <zelvo/pagemap.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/delayed_call.h>
#include <zelvo/xattr.h>

struct vfsmount *shmem_internal_mount;
static struct kmem_cache *shmem_inode_cachep;

extern const struct super_operations shmem_super_ops;
extern const struct inode_operations shmem_file_inode_ops;
extern const struct inode_operations shmem_dir_inode_ops;
extern const struct inode_operations shmem_special_inode_ops;
extern const struct inode_operations shmem_short_symlink_ops;
extern const struct inode_operations shmem_long_symlink_ops;

const struct address_space_operations shmem_aops = {
	.dirty_folio = noop_dirty_folio,
};

static unsigned long shmem_default_max_blocks(void) { return totalram_pages() / 2; }

static unsigned long shmem_default_max_inodes(void)
{
	unsigned long pages = totalram_pages() / 2;

	return pages < SHMEM_MAX_INODES ? pages : SHMEM_MAX_INODES;
}

static bool shmem_is_internal(struct super_block *sb) { return sb->s_flags & SB_KERNMOUNT; }

/* ---- Inode space and numbers ---- */

// Takes one inode's worth of space and, when inop is given, a number.
static int shmem_reserve_inode(struct super_block *sb, unsigned long *inop)
{
	struct shmem_super *sbinfo = SHMEM_SB(sb);

	if (!shmem_is_internal(sb)) {
		spin_lock(&sbinfo->stat_lock);
		if (sbinfo->inode_limit) {
			if (sbinfo->inode_space_free < SHMEM_INODE_SPACE_COST) {
				spin_unlock(&sbinfo->stat_lock);
				return -ENOSPC;
			}
			sbinfo->inode_space_free -= SHMEM_INODE_SPACE_COST;
		}
		if (inop) {
			u32 ino = sbinfo->next_inode_number++;
			if (!ino)
				ino = sbinfo->next_inode_number++;
			*inop = ino;
		}
		spin_unlock(&sbinfo->stat_lock);
	} else if (inop) {
		u32 next = *sbinfo->inode_number_batch;

		// Refill the batch from the shared counter every 1024 numbers.
		if (next % 1024 == 0) {
			spin_lock(&sbinfo->stat_lock);
			next = sbinfo->next_inode_number;
			sbinfo->next_inode_number += 1024;
			spin_unlock(&sbinfo->stat_lock);
			if (!next)
				next = 1;
		}
		*inop = next;
		*sbinfo->inode_number_batch = next + 1;
	}
	return 0;
}

static void shmem_free_inode_space(struct super_block *sb, size_t freed_xattr)
{
	struct shmem_super *sbinfo = SHMEM_SB(sb);

	if (!sbinfo->inode_limit)
		return;
	spin_lock(&sbinfo->stat_lock);
	sbinfo->inode_space_free += (s64)(SHMEM_INODE_SPACE_COST + freed_xattr);
	spin_unlock(&sbinfo->stat_lock);
}

/* ---- Blocks ---- */

int shmem_account_blocks(struct inode *inode, long pages)
{
	struct shmem_inode *info = SHMEM_I(inode);
	struct shmem_super *sbinfo = SHMEM_SB(inode->i_super);

	if ((info->shm_flags & SHMEM_NORESERVE) && __vm_enough_memory(current->mm, pages, capable(CAP_SYS_ADMIN)))
		return -ENOSPC;
	if (sbinfo->block_limit) {
		unsigned long flags;

		local_irq_save(flags);
		if (sbinfo->blocks_used + pages > (s64)sbinfo->block_limit) {
			local_irq_restore(flags);
			if (info->shm_flags & SHMEM_NORESERVE)
				vm_committed_add(-pages);
			return -ENOSPC;
		}
		sbinfo->blocks_used += pages;
		local_irq_restore(flags);
	}
	inode->i_sectors += (u64)pages * (PAGE_SIZE >> 9);
	return 0;
}

void shmem_unaccount_blocks(struct inode *inode, long pages)
{
	struct shmem_inode *info = SHMEM_I(inode);
	struct shmem_super *sbinfo = SHMEM_SB(inode->i_super);

	inode->i_sectors -= (u64)pages * (PAGE_SIZE >> 9);
	if (sbinfo->block_limit) {
		unsigned long flags;

		local_irq_save(flags);
		sbinfo->blocks_used -= pages;
		local_irq_restore(flags);
	}
	if (info->shm_flags & SHMEM_NORESERVE)
		vm_committed_add(-pages);
}

// Until tmpfs has swap and hole punching of its own, truncation drops the
// cached pages of the range and gives their blocks back.
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct shmem_inode *info = SHMEM_I(inode);
	unsigned long before = inode->i_map->nrpages;
	long freed;

	truncate_inode_pages_range(inode->i_map, lstart, lend);
	freed = (long)(before - inode->i_map->nrpages);
	if (freed > 0) {
		spin_lock(&info->lock);
		info->pages_allocated -= (u32)freed;
		spin_unlock(&info->lock);
		shmem_unaccount_blocks(inode, freed);
	}
}

/* ---- Inode records ---- */

static struct inode *shmem_alloc_inode_record(struct super_block *sb)
{
	auto *info = (struct shmem_inode *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);

	(void)sb;
	return info ? &info->vfs_inode : nullptr;
}

static void shmem_destroy_inode_record(struct inode *inode)
{
	if (S_ISDIR(inode->i_mode))
		simple_offset_destroy(&SHMEM_I(inode)->dir_offsets);
}

static void shmem_free_inode_record(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode) && inode->i_op == &shmem_short_symlink_ops)
		kfree(inode->i_special.i_link);
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

static void shmem_inode_ctor(void *obj)
{
	auto *info = (struct shmem_inode *)obj;

	inode_init_once(&info->vfs_inode);
}

static void shmem_evict_inode_record(struct inode *inode)
{
	struct shmem_inode *info = SHMEM_I(inode);

	if (inode->i_map->a_ops == &shmem_aops) {
		if (!(info->shm_flags & SHMEM_NORESERVE))
			vm_committed_add(-(s64)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT));
		inode->i_size = 0;
		set_bit(AS_EXITING, &inode->i_map->flags);
		shmem_truncate_range(inode, 0, (loff_t)-1);
	}
	truncate_inode_pages_final(inode->i_map);
	size_t freed = 0;
	simple_xattrs_free(&info->xattrs, SHMEM_SB(inode->i_super)->inode_limit ? &freed : nullptr);
	shmem_free_inode_space(inode->i_super, freed);
	WARN_ON(inode->i_sectors);
	clear_inode(inode);
}

/* ---- Inodes ---- */

struct inode *shmem_new_inode(struct super_block *sb, struct inode *dir, umode_t mode, dev_t dev,
			      unsigned long flags)
{
	struct shmem_super *sbinfo = SHMEM_SB(sb);
	struct shmem_inode *info;
	struct inode *inode;
	unsigned long ino;
	int error;

	error = shmem_reserve_inode(sb, &ino);
	if (error)
		return (struct inode *)ERR_PTR(error);
	inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode_space(sb, 0);
		return (struct inode *)ERR_PTR(-ENOSPC);
	}
	inode->i_number = ino;
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	inode->i_sectors = 0;
	inode->i_atime_ts = inode->i_mtime_ts = inode_set_ctime_current(inode);
	inode->i_generation_no = get_random_u32();

	info = SHMEM_I(inode);
	spin_lock_init(&info->lock);
	info->seals = F_SEAL_SEAL;
	info->shm_flags = (u32)(flags & SHMEM_NORESERVE);
	info->pages_allocated = 0;
	info->pages_swapped = 0;
	info->fallocate_end = 0;
	info->memory_policy = nullptr;
	simple_xattrs_init(&info->xattrs);
	info->creation_time = inode->i_mtime_ts;
	atomic_set(&info->stop_eviction, 0);
	info->attr_flags = dir ? SHMEM_I(dir)->attr_flags & SHMEM_FL_INHERITED : 0;
	if (info->attr_flags)
		inode_set_flags(inode, (info->attr_flags & SHMEM_FL_NOATIME) ? IFL_NOATIME : 0,
				IFL_NOATIME | IFL_APPEND | IFL_IMMUTABLE);
	INIT_LIST_HEAD(&info->huge_shrink_link);
	INIT_LIST_HEAD(&info->swapped_link);
	if (sbinfo->no_swap)
		set_bit(AS_UNEVICTABLE, &inode->i_map->flags);
	inode->i_acl_access = inode->i_acl_default = ACL_NOT_CACHED_MARK;

	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_map->a_ops = &shmem_aops;
		inode->i_op = &shmem_file_inode_ops;
		break;
	case S_IFDIR:
		inc_nlink(inode);
		inode->i_size = SHMEM_DIR_EMPTY_SIZE;
		inode->i_op = &shmem_dir_inode_ops;
		inode->i_fops = &simple_offset_dir_operations;
		simple_offset_init(&info->dir_offsets);
		break;
	case S_IFLNK:
		break;
	default:
		inode->i_op = &shmem_special_inode_ops;
		init_special_inode(inode, mode, dev);
		break;
	}
	return inode;
}

static struct offset_ctx *shmem_dir_offset_ctx(struct inode *inode) { return &SHMEM_I(inode)->dir_offsets; }

// The directory changed by one entry: its size, times and version.
static void shmem_dir_changed(struct inode *dir, int entries, struct timespec64 now)
{
	dir->i_size += entries * SHMEM_DIR_ENTRY_SIZE;
	dir->i_mtime_ts = dir->i_ctime_ts = now;
	inode_maybe_inc_iversion(dir, true);
}

static int shmem_make_node(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
			   dev_t dev)
{
	struct inode *inode;
	int error;

	(void)idmap;
	inode = shmem_new_inode(dir->i_super, dir, mode, dev, SHMEM_NORESERVE);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	error = simple_offset_add(shmem_dir_offset_ctx(dir), dentry);
	if (error) {
		iput(inode);
		return error;
	}
	shmem_dir_changed(dir, 1, inode_set_ctime_current(dir));
	d_instantiate(dentry, inode);
	dget(dentry); // the name's pin
	return 0;
}

static int shmem_create_file(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
			     bool excl)
{
	(void)excl;
	return shmem_make_node(idmap, dir, dentry, (umode_t)(mode | S_IFREG), 0);
}

static int shmem_make_dir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = shmem_make_node(idmap, dir, dentry, (umode_t)(mode | S_IFDIR), 0);

	if (error)
		return error;
	inc_nlink(dir);
	return 0;
}

static int shmem_create_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	struct inode *inode;

	(void)idmap;
	inode = shmem_new_inode(dir->i_super, dir, mode, 0, SHMEM_NORESERVE);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	d_tmpfile(file, inode);
	return finish_open_simple(file, 0);
}

static int shmem_hard_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	int error;

	// A file made by tmpfile has no link yet and paid for its first.
	if (inode->i_nlink) {
		error = shmem_reserve_inode(inode->i_super, nullptr);
		if (error)
			return error;
	}
	error = simple_offset_add(shmem_dir_offset_ctx(dir), dentry);
	if (error) {
		if (inode->i_nlink)
			shmem_free_inode_space(inode->i_super, 0);
		return error;
	}
	shmem_dir_changed(dir, 1, inode_set_ctime_current(inode));
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

static int shmem_unlink_entry(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode_space(inode->i_super, 0);
	simple_offset_remove(shmem_dir_offset_ctx(dir), dentry);
	shmem_dir_changed(dir, -1, inode_set_ctime_current(inode));
	drop_nlink(inode);
	dput(dentry); // drops the pin; the last reference frees the inode
	return 0;
}

static int shmem_remove_dir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(dentry->d_inode);
	drop_nlink(dir);
	return shmem_unlink_entry(dir, dentry);
}

#define SHMEM_RENAME_NOREPLACE 1U
#define SHMEM_RENAME_EXCHANGE 2U
#define SHMEM_RENAME_WHITEOUT 4U

// Leaves a 0/0 character device under the old name, for overlays.
static int shmem_whiteout(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry)
{
	struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
	int error;

	if (!whiteout)
		return -ENOMEM;
	error = shmem_make_node(idmap, old_dir, whiteout, S_IFCHR, 0);
	dput(whiteout);
	if (!error)
		d_rehash(whiteout);
	return error;
}

static int shmem_rename_entry(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
			      struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	struct inode *inode = old_dentry->d_inode;
	int they_are_dirs = S_ISDIR(inode->i_mode);
	int error;

	if (flags & ~(SHMEM_RENAME_NOREPLACE | SHMEM_RENAME_EXCHANGE | SHMEM_RENAME_WHITEOUT))
		return -EINVAL;
	if (flags & SHMEM_RENAME_EXCHANGE)
		return simple_offset_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (flags & SHMEM_RENAME_WHITEOUT) {
		error = shmem_whiteout(idmap, old_dir, old_dentry);
		if (error)
			return error;
	}
	error = simple_offset_rename(old_dir, old_dentry, new_dir, new_dentry);
	if (error)
		return error;
	if (new_dentry->d_inode) {
		(void)shmem_unlink_entry(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(new_dentry->d_inode);
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_size -= SHMEM_DIR_ENTRY_SIZE;
	new_dir->i_size += SHMEM_DIR_ENTRY_SIZE;
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	inode_maybe_inc_iversion(old_dir, true);
	inode_maybe_inc_iversion(new_dir, true);
	return 0;
}

// Page 0 of a long symlink, locked and charged to the link.
static struct folio *shmem_symlink_folio(struct inode *inode)
{
	struct folio *folio;
	int error = shmem_account_blocks(inode, 1);

	if (error)
		return (struct folio *)ERR_PTR(error);
	folio = __filemap_get_folio(inode->i_map, 0, FGP_LOCK | FGP_CREAT | FGP_WRITE, mapping_gfp_mask(inode->i_map));
	if (IS_ERR(folio)) {
		shmem_unaccount_blocks(inode, 1);
		return folio;
	}
	spin_lock(&SHMEM_I(inode)->lock);
	SHMEM_I(inode)->pages_allocated++;
	spin_unlock(&SHMEM_I(inode)->lock);
	return folio;
}

static int shmem_make_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			      const char *target)
{
	size_t len = strlen(target) + 1;
	struct inode *inode;
	int error;

	(void)idmap;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	inode = shmem_new_inode(dir->i_super, dir, S_IFLNK | 0777, 0, SHMEM_NORESERVE);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	error = simple_offset_add(shmem_dir_offset_ctx(dir), dentry);
	if (error)
		goto out_iput;
	inode->i_size = (loff_t)(len - 1);
	if (len <= SHMEM_SHORT_SYMLINK_LEN) {
		inode->i_special.i_link = (char *)kmemdup(target, len, GFP_KERNEL);
		if (!inode->i_special.i_link) {
			error = -ENOMEM;
			goto out_remove;
		}
		inode->i_op = &shmem_short_symlink_ops;
	} else {
		struct folio *folio;

		inode_nohighmem(inode);
		inode->i_map->a_ops = &shmem_aops;
		folio = shmem_symlink_folio(inode);
		if (IS_ERR(folio)) {
			error = (int)PTR_ERR(folio);
			goto out_remove;
		}
		inode->i_op = &shmem_long_symlink_ops;
		memcpy(folio_address(folio), target, len);
		page_flag_set(&folio->page, PG_uptodate);
		folio_mark_dirty(folio);
		folio_unlock(folio);
		folio_put_refs(folio, 1);
	}
	shmem_dir_changed(dir, 1, inode_set_ctime_current(dir));
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;

out_remove:
	simple_offset_remove(shmem_dir_offset_ctx(dir), dentry);
out_iput:
	iput(inode);
	return error;
}

static void shmem_put_link_folio(void *arg)
{
	auto *folio = (struct folio *)arg;

	folio_mark_accessed(folio);
	folio_put_refs(folio, 1);
}

static const char *shmem_follow_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct folio *folio = __filemap_get_folio(inode->i_map, 0, dentry ? FGP_LOCK : 0, 0);

	// Without a dentry the walk may not sleep: only a cached page will do.
	if (IS_ERR(folio))
		return (const char *)ERR_PTR(-ECHILD);
	if (dentry)
		folio_unlock(folio);
	if (!page_flag_test(&folio->page, PG_uptodate)) {
		folio_put_refs(folio, 1);
		return (const char *)ERR_PTR(-ECHILD);
	}
	set_delayed_call(done, shmem_put_link_folio, folio);
	return (const char *)folio_address(folio);
}

static int shmem_set_attributes(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	struct shmem_inode *info = SHMEM_I(inode);
	bool update_mtime = false, update_ctime = true;

	if ((info->seals & F_SEAL_EXEC) && (attr->ia_valid & ATTR_MODE) &&
	    ((inode->i_mode ^ attr->ia_mode) & 0111))
		return -EPERM;
	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
		loff_t oldsize = inode->i_size, newsize = attr->ia_size;

		if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & F_SEAL_GROW)))
			return -EPERM;
		if (newsize != oldsize) {
			if (!(info->shm_flags & SHMEM_NORESERVE)) {
				long change = (long)(((newsize + PAGE_SIZE - 1) >> PAGE_SHIFT) -
						     ((oldsize + PAGE_SIZE - 1) >> PAGE_SHIFT));
				if (change > 0) {
					if (__vm_enough_memory(current->mm, change, capable(CAP_SYS_ADMIN)))
						return -ENOMEM;
				} else if (change < 0) {
					vm_committed_add(change);
				}
			}
			inode->i_size = newsize;
			update_mtime = true;
		} else {
			update_ctime = false;
		}
		if (newsize <= oldsize) {
			loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);

			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_map, holebegin, 0, 1);
			if (info->pages_allocated)
				shmem_truncate_range(inode, newsize, (loff_t)-1);
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_map, holebegin, 0, 1);
		}
	}
	// A size request that changes nothing moves no time stamp, even with the
	// time bits a truncation adds.
	if (!update_ctime) {
		attr->ia_valid &= ~ATTR_CTIME;
		if (!(attr->ia_valid & ATTR_MTIME_SET))
			attr->ia_valid &= ~ATTR_MTIME;
		if (attr->ia_valid & ~(ATTR_SIZE | ATTR_ATIME | ATTR_ATIME_SET | ATTR_MTIME | ATTR_MTIME_SET))
			update_ctime = true;
	}
	setattr_copy(idmap, inode, attr);
	if (update_ctime) {
		struct timespec64 now = inode_set_ctime_current(inode);
		if (update_mtime)
			inode->i_mtime_ts = now;
		inode_maybe_inc_iversion(inode, true);
	}
	return 0;
}

/* ---- Extended attributes ---- */

static int shmem_xattr_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			   const char *name, void *buffer, size_t size)
{
	(void)dentry;
	return simple_xattr_get_value(&SHMEM_I(inode)->xattrs, xattr_full_name(handler, name), buffer, size);
}

static int shmem_xattr_set(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			   const char *name, const void *value, size_t size, int flags)
{
	struct shmem_inode *info = SHMEM_I(inode);
	struct shmem_super *sbinfo = SHMEM_SB(inode->i_super);
	struct simple_xattr *old;
	size_t charged = 0, give_back;
	int error;

	(void)dentry;
	name = xattr_full_name(handler, name);
	// Attributes take inode space on a mount that limits it.
	if (value && sbinfo->inode_limit) {
		charged = simple_xattr_charge_size(name, size);
		spin_lock(&sbinfo->stat_lock);
		if (!charged || sbinfo->inode_space_free < (s64)charged) {
			spin_unlock(&sbinfo->stat_lock);
			return -ENOSPC;
		}
		sbinfo->inode_space_free -= (s64)charged;
		spin_unlock(&sbinfo->stat_lock);
	}
	error = simple_xattr_set(&info->xattrs, name, value, size, flags, &old);
	if (error) {
		give_back = charged;
	} else {
		give_back = (old && sbinfo->inode_limit) ? simple_xattr_charge_size(old->name, old->size) : 0;
		simple_xattr_free(old);
		inode_set_ctime_current(inode);
		inode_maybe_inc_iversion(inode, true);
	}
	if (give_back) {
		spin_lock(&sbinfo->stat_lock);
		sbinfo->inode_space_free += (s64)give_back;
		spin_unlock(&sbinfo->stat_lock);
	}
	return error;
}

static ssize_t shmem_list_xattrs(struct dentry *dentry, char *buffer, size_t size)
{
	return simple_xattr_list_names(dentry->d_inode, &SHMEM_I(dentry->d_inode)->xattrs, buffer, size);
}

static const struct xattr_handler shmem_user_xattr_handler = {
	.prefix = XATTR_USER_PREFIX,
	.get = shmem_xattr_get,
	.set = shmem_xattr_set,
};
static const struct xattr_handler shmem_trusted_xattr_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.get = shmem_xattr_get,
	.set = shmem_xattr_set,
};
static const struct xattr_handler shmem_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.get = shmem_xattr_get,
	.set = shmem_xattr_set,
};
static const struct xattr_handler *const shmem_xattr_handler_table[] = {
	&shmem_user_xattr_handler,
	&shmem_trusted_xattr_handler,
	&shmem_security_xattr_handler,
	nullptr,
};

const struct inode_operations shmem_file_inode_ops = {
	.setattr = shmem_set_attributes,
	.listxattr = shmem_list_xattrs,
};

const struct inode_operations shmem_dir_inode_ops = {
	.lookup = simple_lookup,
	.create = shmem_create_file,
	.link = shmem_hard_link,
	.unlink = shmem_unlink_entry,
	.symlink = shmem_make_symlink,
	.mkdir = shmem_make_dir,
	.rmdir = shmem_remove_dir,
	.mknod = shmem_make_node,
	.rename = shmem_rename_entry,
	.setattr = shmem_set_attributes,
	.listxattr = shmem_list_xattrs,
	.tmpfile = shmem_create_tmpfile,
	.get_offset_ctx = shmem_dir_offset_ctx,
};

const struct inode_operations shmem_special_inode_ops = {
	.setattr = shmem_set_attributes,
	.listxattr = shmem_list_xattrs,
};

const struct inode_operations shmem_short_symlink_ops = {
	.get_link = simple_get_link,
	.setattr = shmem_set_attributes,
	.listxattr = shmem_list_xattrs,
};

const struct inode_operations shmem_long_symlink_ops = {
	.get_link = shmem_follow_link,
	.setattr = shmem_set_attributes,
	.listxattr = shmem_list_xattrs,
};

/* ---- The super block ---- */

int shmem_statfs_fill(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb;
	struct shmem_super *sbinfo = SHMEM_SB(sb);

	buf->f_type = TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = 255;
	if (sbinfo->block_limit) {
		buf->f_blocks = sbinfo->block_limit;
		buf->f_bavail = buf->f_bfree = (u64)((s64)sbinfo->block_limit - sbinfo->blocks_used);
	}
	if (sbinfo->inode_limit) {
		buf->f_files = sbinfo->inode_limit;
		buf->f_ffree = (u64)(sbinfo->inode_space_free / SHMEM_INODE_SPACE_COST);
	}
	u32 w[4];
	for (int i = 0; i < 4; i++)
		w[i] = (u32)sbinfo->uuid.b[4 * i] | (u32)sbinfo->uuid.b[4 * i + 1] << 8 |
		       (u32)sbinfo->uuid.b[4 * i + 2] << 16 | (u32)sbinfo->uuid.b[4 * i + 3] << 24;
	buf->f_fsid.val[0] = (int)(w[0] ^ w[2]);
	buf->f_fsid.val[1] = (int)(w[1] ^ w[3]);
	return 0;
}

static int shmem_show_mount_options(struct seq_file *seq, struct dentry *root)
{
	struct shmem_super *sbinfo = SHMEM_SB(root->d_sb);

	if (sbinfo->block_limit != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", (unsigned long)sbinfo->block_limit * (PAGE_SIZE / 1024));
	if (sbinfo->inode_limit != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", (unsigned long)sbinfo->inode_limit);
	if (sbinfo->root_mode != (S_IRWXUGO | S_ISVTX))
		seq_printf(seq, ",mode=%03ho", sbinfo->root_mode);
	if (!uid_eq(sbinfo->root_uid, GLOBAL_ROOT_UID))
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->root_uid));
	if (!gid_eq(sbinfo->root_gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->root_gid));
	if (sbinfo->no_swap)
		seq_puts(seq, ",noswap");
	return 0;
}

static void shmem_put_super_info(struct super_block *sb)
{
	struct shmem_super *sbinfo = SHMEM_SB(sb);

	if (!sbinfo)
		return;
	kfree(sbinfo->inode_number_batch);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
}

const struct super_operations shmem_super_ops = {
	.alloc_inode = shmem_alloc_inode_record,
	.destroy_inode = shmem_destroy_inode_record,
	.free_inode = shmem_free_inode_record,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_inode_record,
	.put_super = shmem_put_super_info,
	.statfs = shmem_statfs_fill,
	.show_options = shmem_show_mount_options,
};

static int shmem_fill_super_block(struct super_block *sb, struct fs_context *fc)
{
	auto *ctx = (struct shmem_mount_options *)fc->fs_private;
	struct shmem_super *sbinfo;
	struct inode *inode;
	int error = -ENOMEM;

	sbinfo = (struct shmem_super *)kzalloc(sizeof(*sbinfo), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	sb->s_fs_info = sbinfo;
	spin_lock_init(&sbinfo->stat_lock);
	spin_lock_init(&sbinfo->shrink_lock);
	INIT_LIST_HEAD(&sbinfo->shrink_list);

	if (!(sb->s_flags & SB_KERNMOUNT)) {
		if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
			ctx->blocks = shmem_default_max_blocks();
		if (!(ctx->seen & SHMEM_SEEN_INODES))
			ctx->inodes = shmem_default_max_inodes();
		if (!(ctx->seen & SHMEM_SEEN_INUMS))
			ctx->wide_inode_numbers = false;
		sbinfo->no_swap = ctx->no_swap;
	} else {
		sb->s_flags |= SB_NOUSER;
	}
	sb->s_flags |= SB_NOSEC | SB_I_VERSION;
	sbinfo->block_limit = (u32)ctx->blocks;
	sbinfo->inode_limit = (u32)ctx->inodes;
	sbinfo->inode_space_free = (s64)(u32)ctx->inodes * SHMEM_INODE_SPACE_COST;
	if (sb->s_flags & SB_KERNMOUNT) {
		sbinfo->inode_number_batch = (u32 *)kzalloc(sizeof(u32), GFP_KERNEL);
		if (!sbinfo->inode_number_batch)
			goto failed;
	}
	sbinfo->root_uid = ctx->uid;
	sbinfo->root_gid = ctx->gid;
	sbinfo->wide_inode_numbers = ctx->wide_inode_numbers;
	sbinfo->root_mode = ctx->mode;
	sbinfo->huge_policy = (u8)ctx->huge;
	sbinfo->memory_policy = ctx->memory_policy;
	ctx->memory_policy = nullptr;

	sb->s_maxbytes = 0xFFFFFFFF000LL;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_super_ops;
	sb->s_time_gran = 1;
	sb->s_xattr = shmem_xattr_handler_table;
	sb->s_flags |= SB_POSIXACL;
	sb->s_bdi = &noop_backing_dev_info;
	uuid_gen(&sbinfo->uuid);

	inode = shmem_new_inode(sb, nullptr, (umode_t)(S_IFDIR | sbinfo->root_mode), 0, SHMEM_NORESERVE);
	if (IS_ERR(inode)) {
		error = (int)PTR_ERR(inode);
		goto failed;
	}
	inode->i_owner_uid = sbinfo->root_uid;
	inode->i_owner_gid = sbinfo->root_gid;
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		goto failed;
	return 0;

failed:
	shmem_put_super_info(sb);
	return error;
}

static int shmem_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super_block); }

static void shmem_free_mount_options(struct fs_context *fc) { kfree(fc->fs_private); }

/* ---- Mount options ---- */

enum shmem_param {
	Opt_gid,
	Opt_huge,
	Opt_mode,
	Opt_mpol,
	Opt_nr_blocks,
	Opt_nr_inodes,
	Opt_size,
	Opt_uid,
	Opt_inode32,
	Opt_inode64,
	Opt_noswap,
};

static const struct constant_table shmem_param_enums_huge[] = {
	{"never", 0},
	{"always", 1},
	{"within_size", 2},
	{"advise", 3},
	{},
};

static const struct fs_parameter_spec shmem_mount_param_table[] = {
	{"gid", fs_param_is_u32, Opt_gid, 0, nullptr},
	{"huge", fs_param_is_enum, Opt_huge, 0, shmem_param_enums_huge},
	{"mode", fs_param_is_u32, Opt_mode, 0, fs_param_base(8)},
	{"mpol", fs_param_is_string, Opt_mpol, 0, nullptr},
	{"nr_blocks", fs_param_is_string, Opt_nr_blocks, 0, nullptr},
	{"nr_inodes", fs_param_is_string, Opt_nr_inodes, 0, nullptr},
	{"size", fs_param_is_string, Opt_size, 0, nullptr},
	{"uid", fs_param_is_u32, Opt_uid, 0, nullptr},
	{"inode32", nullptr, Opt_inode32, 0, nullptr},
	{"inode64", nullptr, Opt_inode64, 0, nullptr},
	{"noswap", nullptr, Opt_noswap, 0, nullptr},
	{},
};

static int shmem_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = (struct shmem_mount_options *)fc->fs_private;
	struct fs_parse_result result;
	unsigned long long size;
	char *rest;
	int opt;

	opt = __fs_parse(&fc->log, shmem_mount_param_table, param, &result);
	if (opt < 0)
		return opt;

	switch (opt) {
	case Opt_size:
		size = memparse(param->string, &rest);
		if (*rest == '%') {
			size <<= PAGE_SHIFT;
			size *= totalram_pages();
			size /= 100;
			rest++;
		}
		if (*rest)
			goto bad_value;
		ctx->blocks = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	case Opt_nr_blocks:
		ctx->blocks = memparse(param->string, &rest);
		if (*rest || ctx->blocks > SHMEM_MAX_BLOCKS)
			goto bad_value;
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	case Opt_nr_inodes:
		ctx->inodes = memparse(param->string, &rest);
		if (*rest || ctx->inodes > SHMEM_MAX_INODES)
			goto bad_value;
		ctx->seen |= SHMEM_SEEN_INODES;
		break;
	case Opt_mode:
		ctx->mode = (umode_t)(result.uint_32 & 07777);
		break;
	case Opt_uid: {
		kuid_t kuid = make_kuid(current_user_ns(), result.uint_32);
		if (!uid_valid(kuid) || !kuid_has_mapping(fc->user_ns, kuid))
			goto bad_value;
		ctx->uid = kuid;
		break;
	}
	case Opt_gid: {
		kgid_t kgid = make_kgid(current_user_ns(), result.uint_32);
		if (!gid_valid(kgid) || !kgid_has_mapping(fc->user_ns, kgid))
			goto bad_value;
		ctx->gid = kgid;
		break;
	}
	case Opt_huge:
		// Huge folios are not used: only "never" is accepted.
		if (result.uint_32 != 0)
			goto unsupported;
		ctx->huge = 0;
		ctx->seen |= SHMEM_SEEN_HUGE;
		break;
	case Opt_mpol:
		goto unsupported;
	case Opt_inode32:
		ctx->wide_inode_numbers = false;
		ctx->seen |= SHMEM_SEEN_INUMS;
		break;
	case Opt_inode64:
		errorf(fc, "Cannot use inode64 with <64bit inums in kernel\n");
		return -EINVAL;
	case Opt_noswap:
		if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN)) {
			errorf(fc, "Turning off swap in unprivileged tmpfs mounts unsupported");
			return -EINVAL;
		}
		ctx->no_swap = true;
		ctx->seen |= SHMEM_SEEN_NOSWAP;
		break;
	}
	return 0;

unsupported:
	errorf(fc, "Unsupported parameter '%s'", param->key);
	return -EINVAL;
bad_value:
	errorf(fc, "Bad value for '%s'", param->key);
	return -EINVAL;
}

static int shmem_parse_option_string(struct fs_context *fc, void *data)
{
	auto *options = (char *)data;

	while (options && *options) {
		char *this_char = options, *value;
		int error;

		// A comma followed by a digit stays inside the option (a node list).
		for (;;) {
			options = strchr(options, ',');
			if (!options)
				break;
			options++;
			if (*options < '0' || *options > '9') {
				options[-1] = '\0';
				break;
			}
		}
		if (*this_char) {
			size_t len = 0;

			value = strchr(this_char, '=');
			if (value) {
				*value++ = '\0';
				len = strlen(value);
			}
			error = vfs_parse_fs_string(fc, this_char, value, len);
			if (error < 0)
				return error;
		}
	}
	return 0;
}

static int shmem_reconfigure_mount(struct fs_context *fc)
{
	auto *ctx = (struct shmem_mount_options *)fc->fs_private;
	struct shmem_super *sbinfo = SHMEM_SB(fc->root->d_sb);
	const char *err;
	u64 used;

	spin_lock(&sbinfo->stat_lock);
	used = (u64)sbinfo->inode_limit * SHMEM_INODE_SPACE_COST - (u64)sbinfo->inode_space_free;
	if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
		if (!sbinfo->block_limit) {
			err = "Cannot retroactively limit size";
			goto out;
		}
		if (sbinfo->blocks_used > (s64)ctx->blocks) {
			err = "Too small a size for current use";
			goto out;
		}
	}
	if ((ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
		if (!sbinfo->inode_limit) {
			err = "Cannot retroactively limit inodes";
			goto out;
		}
		if (ctx->inodes * SHMEM_INODE_SPACE_COST < used) {
			err = "Too few inodes for current use";
			goto out;
		}
	}
	if ((ctx->seen & SHMEM_SEEN_NOSWAP) && ctx->no_swap && !sbinfo->no_swap) {
		err = "Cannot disable swap on remount";
		goto out;
	}
	if (!(ctx->seen & SHMEM_SEEN_NOSWAP) && !ctx->no_swap && sbinfo->no_swap) {
		err = "Cannot enable swap on remount if it was disabled on first mount";
		goto out;
	}
	if (ctx->seen & SHMEM_SEEN_HUGE)
		sbinfo->huge_policy = (u8)ctx->huge;
	if (ctx->seen & SHMEM_SEEN_INUMS)
		sbinfo->wide_inode_numbers = ctx->wide_inode_numbers;
	if (ctx->seen & SHMEM_SEEN_BLOCKS)
		sbinfo->block_limit = (u32)ctx->blocks;
	if (ctx->seen & SHMEM_SEEN_INODES) {
		sbinfo->inode_limit = (u32)ctx->inodes;
		sbinfo->inode_space_free = (s64)(ctx->inodes * SHMEM_INODE_SPACE_COST - used);
	}
	if (ctx->no_swap)
		sbinfo->no_swap = true;
	spin_unlock(&sbinfo->stat_lock);
	return 0;
out:
	spin_unlock(&sbinfo->stat_lock);
	errorf(fc, "%s", err);
	return -EINVAL;
}

static const struct fs_context_operations shmem_mount_context_ops = {
	.free = shmem_free_mount_options,
	.parse_param = shmem_parse_param,
	.parse_monolithic = shmem_parse_option_string,
	.get_tree = shmem_get_tree,
	.reconfigure = shmem_reconfigure_mount,
};

int shmem_init_mount_context(struct fs_context *fc)
{
	auto *ctx = (struct shmem_mount_options *)kzalloc(sizeof(struct shmem_mount_options), GFP_KERNEL);

	if (!ctx)
		return -ENOMEM;
	ctx->mode = S_IRWXUGO | S_ISVTX;
	ctx->uid = current_fsuid();
	ctx->gid = current_fsgid();
	fc->fs_private = ctx;
	fc->ops = &shmem_mount_context_ops;
	return 0;
}

struct file_system_type tmpfs_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT | FS_ALLOW_IDMAP,
	.init_fs_context = shmem_init_mount_context,
	.parameters = shmem_mount_param_table,
	.kill_sb = kill_litter_super,
};

void shmem_init_at_boot(void)
{
	int error;

	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode), 0,
					       SLAB_PANIC | SLAB_ACCOUNT, shmem_inode_ctor);
	error = register_filesystem(&tmpfs_fs_type);
	if (error) {
		pr_err("Could not register tmpfs\n");
		goto out_cache;
	}
	shmem_internal_mount = kern_mount(&tmpfs_fs_type);
	if (IS_ERR(shmem_internal_mount)) {
		error = (int)PTR_ERR(shmem_internal_mount);
		pr_err("Could not kern_mount tmpfs\n");
		unregister_filesystem(&tmpfs_fs_type);
		goto out_cache;
	}
	return;
out_cache:
	kmem_cache_destroy(shmem_inode_cachep);
	shmem_inode_cachep = nullptr;
	shmem_internal_mount = (struct vfsmount *)ERR_PTR(error);
}
