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
#include <zelvo/posix_acl.h>
#include <zelvo/memcontrol.h>
#include <zelvo/vmstat.h>
#include <zelvo/migrate.h>
#include <zelvo/wait_bit.h>
#include <zelvo/uio.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/splice.h>
#include <zelvo/mman.h>
#include <zelvo/writeback.h>
#include <zelvo/folio_batch.h>
#include <zelvo/xarray.h>
#include <zelvo/sched/signal.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>
#include <zelvo/fileattr.h>
#include <zelvo/exportfs.h>
#include <uapi/stat.h>

// Implements an in-memory filesystem whose file data moves between the page cache and swap. Mount
// options are parsed into a context that fills the super block, and that block holds the shared
// inode and block limits. Reads, writes, faults, symlinks and fallocate get their pages through
// one lookup routine, which allocates, swaps in or reports a hole. An index in a file's page tree
// holds nothing, a folio or a swap value, and swap-out, swap-in and truncation each recheck it
// before replacing it. Boot must create the inode cache before the type is registered and mounted
// internally.
struct vfsmount *shmem_internal_mount;
// Records for this filesystem's inodes. It is created at boot, and the constructor prepares the
// embedded VFS inode, so the remaining fields are set in shmem_new_inode.
static struct kmem_cache *shmem_inode_cachep;

extern const struct super_operations shmem_super_ops;
extern const struct inode_operations shmem_file_inode_ops;
extern const struct inode_operations shmem_dir_inode_ops;
extern const struct inode_operations shmem_special_inode_ops;
extern const struct inode_operations shmem_short_symlink_ops;
extern const struct inode_operations shmem_long_symlink_ops;

// Counted in pages: with 1,000,000 pages of RAM an unqualified mount may hold 500,000 blocks.
static unsigned long shmem_default_max_blocks(void) { return totalram_pages() / 2; }

// One inode for every two pages of RAM, capped at SHMEM_MAX_INODES, the same ceiling the nr_inodes
// option enforces.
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
	// A user mount does everything under stat_lock. The internal mount has no inode limit to check
	// and takes the lock only to refill its batch of numbers. Hard links pass a null inop, because
	// they need space but no new number.
	struct shmem_super *sbinfo = SHMEM_SB(sb);

	if (!shmem_is_internal(sb)) {
		spin_lock(&sbinfo->stat_lock);
		// A limit of 0 means unlimited, and then inode_space_free is neither checked nor changed.
		// shmem_free_inode_space makes the same test so that both sides stay balanced.
		if (sbinfo->inode_limit) {
			if (sbinfo->inode_space_free < SHMEM_INODE_SPACE_COST) {
				spin_unlock(&sbinfo->stat_lock);
				return -ENOSPC;
			}
			sbinfo->inode_space_free -= SHMEM_INODE_SPACE_COST;
		}
		if (inop) {
			// The number is 32 bits wide. When the counter wraps to 0, that value is skipped and
			// the next one, 1, is handed out.
			u32 ino = sbinfo->next_inode_number++;
			if (!ino)
				ino = sbinfo->next_inode_number++;
			*inop = ino;
		}
		spin_unlock(&sbinfo->stat_lock);
	} else if (inop) {
		// The batch cell holds the next number to give out. It starts at 0, which forces a refill:
		// the shared counter yields 0 and moves to 1024, 0 is replaced by 1, and the cell becomes
		// 2. After 1023 the cell reads 1024 and the next refill happens.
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

// Gives back the space of one inode or extra link, plus the bytes of attributes freed with it.
// Callers with no attributes to return pass 0.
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
	// Charges pages in up to two places: system-wide commit for a no-reserve file, then the
	// mount's block limit. Other files had their whole size committed when they were created or
	// resized, so they are not committed again here.
	struct shmem_inode *info = SHMEM_I(inode);
	struct shmem_super *sbinfo = SHMEM_SB(inode->i_super);

	if ((info->shm_flags & SHMEM_NORESERVE) && __vm_enough_memory(current->mm, pages, capable(CAP_SYS_ADMIN)))
		return -ENOSPC;
	if (sbinfo->block_limit) {
		unsigned long flags;

		// The limit test and the update have to be one step, so interrupts stay off across both.
		// The sum is compared as a signed value.
		local_irq_save(flags);
		if (sbinfo->blocks_used + pages > (s64)sbinfo->block_limit) {
			local_irq_restore(flags);
			// The commit charge taken above must be undone when the mount limit refuses the pages,
			// or it would leak.
			if (info->shm_flags & SHMEM_NORESERVE)
				vm_committed_add(-pages);
			return -ENOSPC;
		}
		sbinfo->blocks_used += pages;
		local_irq_restore(flags);
	}
	// i_sectors counts 512-byte units: one 4096-byte page adds 8. Eviction warns if this count has
	// not returned to 0.
	inode->i_sectors += (u64)pages * (PAGE_SIZE >> 9);
	return 0;
}

// The exact reverse of shmem_account_blocks. It must be called with the number of pages that were
// charged, since nothing here guards against going below zero.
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

/* ---- Inode records ---- */

static struct inode *shmem_alloc_inode_record(struct super_block *sb)
{
	auto *info = (struct shmem_inode *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);

	(void)sb;
	// The caller receives the embedded VFS inode; SHMEM_I gets back from it to the whole record
	// when it is freed.
	return info ? &info->vfs_inode : nullptr;
}

// Only directories had their offset map initialised in shmem_new_inode, so only they have one to
// tear down.
static void shmem_destroy_inode_record(struct inode *inode)
{
	if (S_ISDIR(inode->i_mode))
		simple_offset_destroy(&SHMEM_I(inode)->dir_offsets);
}

static void shmem_free_inode_record(struct inode *inode)
{
	// Short links own a separately allocated target string. Long links keep theirs in page 0 and
	// were emptied at eviction, so the operations table decides whether there is a string to free.
	if (S_ISLNK(inode->i_mode) && inode->i_op == &shmem_short_symlink_ops)
		kfree(inode->i_special.i_link);
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

static void shmem_inode_ctor(void *obj)
{
	auto *info = (struct shmem_inode *)obj;

	inode_init_once(&info->vfs_inode);
}

// Empties a dying inode in a fixed order: commit charge, pages and swap, remaining cache pages,
// attributes, then the inode's own space. The commit charge is computed from i_size, so it must
// come before the size is cleared.
static void shmem_evict_inode_record(struct inode *inode)
{
	struct shmem_inode *info = SHMEM_I(inode);

	if (inode->i_map->a_ops == &shmem_aops) {
		// Returns what shmem_setup_file and later resizes committed, with the same rounding up: a
		// size of 5000 with 4096-byte pages gives back 2 pages.
		if (!(info->shm_flags & SHMEM_NORESERVE))
			vm_committed_add(-(s64)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT));
		inode->i_size = 0;
		set_bit(AS_EXITING, &inode->i_map->flags);
		// An end of -1 means to the end of the file, so both cached pages and swap entries go, and
		// the final recount returns their blocks.
		shmem_truncate_range(inode, 0, (loff_t)-1);
		if (!list_empty(&info->swapped_link)) {
			mutex_lock(&shmem_swapped_inodes_lock);
			list_del_init(&info->swapped_link);
			mutex_unlock(&shmem_swapped_inodes_lock);
		}
		// Swap-off may still be bringing pages of it back.
		wait_var_event(&info->stop_eviction, !atomic_read(&info->stop_eviction));
	}
	truncate_inode_pages_final(inode->i_map);
	size_t freed = 0;
	// The freed byte count is wanted only on a mount with an inode limit, because attributes were
	// charged against inode space only there.
	simple_xattrs_free(&info->xattrs, SHMEM_SB(inode->i_super)->inode_limit ? &freed : nullptr);
	shmem_free_inode_space(inode->i_super, freed);
	// Each block charged to the inode must have been returned by now; a remainder means some path
	// lost track of a page.
	WARN_ON(inode->i_sectors);
	clear_inode(inode);
}

/* ---- Inodes ---- */

// The VFS flags that follow the immutable, append and noatime attributes.
static void shmem_apply_attr_flags(struct inode *inode, u32 attr_flags)
{
	unsigned int flags = 0;

	if (attr_flags & SHMEM_FL_IMMUTABLE)
		flags |= IFL_IMMUTABLE;
	if (attr_flags & SHMEM_FL_APPEND)
		flags |= IFL_APPEND;
	if (attr_flags & SHMEM_FL_NOATIME)
		flags |= IFL_NOATIME;
	// The last argument names the three flags this call owns, so a cleared attribute also clears
	// its VFS flag while other inode flags are left alone.
	inode_set_flags(inode, flags, IFL_IMMUTABLE | IFL_APPEND | IFL_NOATIME);
}

// Builds an inode of the given type with its space already paid for, or returns an error pointer.
// A null dir means there is nothing to inherit from, as with the root and kernel-internal files.
// The caller owns the returned reference, and iput undoes everything through eviction.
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
		// No inode exists yet, so eviction will not return the reserved space; it has to be done
		// by hand here.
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
	// Only the no-reserve bit is kept from the caller's flags. It decides for the rest of the
	// inode's life whether commit is charged page by page or by file size.
	info->shm_flags = (u32)(flags & SHMEM_NORESERVE);
	info->pages_allocated = 0;
	info->pages_swapped = 0;
	info->fallocate_end = 0;
	info->memory_policy = nullptr;
	simple_xattrs_init(&info->xattrs);
	info->creation_time = inode->i_mtime_ts;
	atomic_set(&info->stop_eviction, 0);
	// A new inode takes over the inheritable attributes of its directory; the VFS flags are then
	// brought in line with them.
	info->attr_flags = dir ? SHMEM_I(dir)->attr_flags & SHMEM_FL_INHERITED : 0;
	if (info->attr_flags)
		shmem_apply_attr_flags(inode, info->attr_flags);
	INIT_LIST_HEAD(&info->huge_shrink_link);
	INIT_LIST_HEAD(&info->swapped_link);
	// On a mount without swap the pages have nowhere to go, so the mapping is kept off reclaim
	// from the start. shmem_swap_out_folio warns if such a page reaches it.
	if (sbinfo->no_swap)
		set_bit(AS_UNEVICTABLE, &inode->i_map->flags);
	inode->i_acl_access = inode->i_acl_default = ACL_NOT_CACHED_MARK;

	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_map->a_ops = &shmem_aops;
		inode->i_op = &shmem_file_inode_ops;
		inode->i_fops = &shmem_file_ops;
		break;
	case S_IFDIR:
		// The extra link stands for the directory's own "." entry. The link for ".." is added to
		// the parent by shmem_make_dir.
		inc_nlink(inode);
		inode->i_size = SHMEM_DIR_EMPTY_SIZE;
		inode->i_op = &shmem_dir_inode_ops;
		inode->i_fops = &simple_offset_dir_operations;
		simple_offset_init(&info->dir_offsets);
		break;
	// A symlink gets its operations in shmem_make_symlink, once the length of the target shows
	// where it will be stored.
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
	// Callers pass +1 or -1, so a directory's size tracks its number of entries on top of the
	// empty size.
	dir->i_size += entries * SHMEM_DIR_ENTRY_SIZE;
	dir->i_mtime_ts = dir->i_ctime_ts = now;
	inode_maybe_inc_iversion(dir, true);
}

// The common path for files, directories and device nodes. The dentry is made visible only after
// the ACL and the offset entry have succeeded, so a failure has just the inode to drop.
static int shmem_make_node(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
			   dev_t dev)
{
	struct inode *inode;
	int error;

	(void)idmap;
	inode = shmem_new_inode(dir->i_super, dir, mode, dev, SHMEM_NORESERVE);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	// The directory's default ACL, or the umask, limits the new mode.
	error = simple_acl_create(dir, inode);
	if (!error)
		error = simple_offset_add(shmem_dir_offset_ctx(dir), dentry);
	if (error) {
		// The last reference goes here, and eviction returns the inode space that shmem_new_inode
		// reserved.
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
	// The new subdirectory's ".." counts as a link to its parent. It is added only on success, so
	// a failed mkdir leaves the parent unchanged.
	inc_nlink(dir);
	return 0;
}

// Makes a file with no name: no offset entry, no directory size change and no pin. If it is linked
// later, shmem_hard_link sees a link count of 0 and does not charge for it again.
static int shmem_create_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	struct inode *inode;

	(void)idmap;
	inode = shmem_new_inode(dir->i_super, dir, mode, 0, SHMEM_NORESERVE);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	int error = simple_acl_create(dir, inode);
	if (error) {
		iput(inode);
		return error;
	}
	d_tmpfile(file, inode);
	return finish_open_simple(file, 0);
}

// Adds another name to an inode. Each link beyond the first costs one inode's space, so a limited
// mount also bounds the number of names, whose pinned dentries take memory.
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
		// Undo the reservation only if one was made: a file with no links skipped it above. The
		// link count has not been changed yet, so the same test gives the same answer.
		if (inode->i_nlink)
			shmem_free_inode_space(inode->i_super, 0);
		return error;
	}
	shmem_dir_changed(dir, 1, inode_set_ctime_current(inode));
	inc_nlink(inode);
	// The new dentry needs its own inode reference, which d_instantiate takes over; the dget
	// before it is the name's pin.
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

// Removes one name, and also does the last part of rmdir and of a rename over an existing entry.
static int shmem_unlink_entry(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	// Returns the space of an extra link; the space of the last one goes back at eviction.
	// Directories are excluded because their count is above 1 from "." and not from a second paid
	// name.
	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode_space(inode->i_super, 0);
	simple_offset_remove(shmem_dir_offset_ctx(dir), dentry);
	shmem_dir_changed(dir, -1, inode_set_ctime_current(inode));
	drop_nlink(inode);
	dput(dentry); // drops the pin; the last reference frees the inode
	return 0;
}

// An empty directory has two links, its name and ".". One is dropped here and the other by
// shmem_unlink_entry, bringing it to 0. The parent loses the link that ".." gave it.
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
	// Drops the reference from d_alloc. On success the pin taken by shmem_make_node still holds
	// the dentry, so it can be rehashed afterwards.
	dput(whiteout);
	if (!error)
		d_rehash(whiteout);
	return error;
}

// Moves a name, possibly over an existing one. The steps that can fail, whiteout and offset move,
// come before any link count changes, so those counts need no rollback.
static int shmem_rename_entry(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
			      struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	struct inode *inode = old_dentry->d_inode;
	int they_are_dirs = S_ISDIR(inode->i_mode);
	int error;

	if (flags & ~(SHMEM_RENAME_NOREPLACE | SHMEM_RENAME_EXCHANGE | SHMEM_RENAME_WHITEOUT))
		return -EINVAL;
	// An exchange keeps the number of entries on both sides, so the size and replacement handling
	// below does not apply and the helper does the whole job.
	if (flags & SHMEM_RENAME_EXCHANGE)
		return simple_offset_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	// A missing target or a non-directory counts as empty here; only a directory that still has
	// entries stops the rename.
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
		// The replaced directory loses its "." link on top of the name dropped by the unlink. The
		// new parent keeps its count, since one subdirectory took another's place, while the old
		// parent has one fewer.
		if (they_are_dirs) {
			drop_nlink(new_dentry->d_inode);
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		// Nothing was replaced, so the link from the moved directory's ".." goes from the old
		// parent to the new one.
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	// One entry leaves the old directory and one joins the new. If a target was replaced, its
	// unlink already took one entry off the new directory, so the net change there is 0. A
	// whiteout likewise added one to the old directory beforehand.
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
	int error = shmem_get_folio_mode(inode, 0, &folio, SHMEM_GET_WRITE, mapping_gfp_mask(inode->i_map), nullptr,
					 nullptr);

	return error ? (struct folio *)ERR_PTR(error) : folio;
}

// Short targets go into a small allocation and longer ones into page 0 of the link's own mapping.
// The name is added to the offset map first, so later failures must take it out again before the
// inode is dropped.
static int shmem_make_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			      const char *target)
{
	size_t len = strlen(target) + 1;
	struct inode *inode;
	int error;

	(void)idmap;
	// The length includes the terminating zero, so the longest target is PAGE_SIZE - 1 characters
	// and fits in one page.
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	inode = shmem_new_inode(dir->i_super, dir, S_IFLNK | 0777, 0, SHMEM_NORESERVE);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	error = simple_offset_add(shmem_dir_offset_ctx(dir), dentry);
	if (error)
		goto out_iput;
	// The size leaves out the terminating zero: for the target "abc" len is 4 and i_size is 3.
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

		// shmem_follow_link returns the page's kernel address directly, so the page must come from
		// memory that has a permanent mapping. This must be set before the folio is allocated.
		inode_nohighmem(inode);
		inode->i_map->a_ops = &shmem_aops;
		folio = shmem_symlink_folio(inode);
		if (IS_ERR(folio)) {
			error = (int)PTR_ERR(folio);
			goto out_remove;
		}
		inode->i_op = &shmem_long_symlink_ops;
		memcpy(folio_address(folio), target, len);
		// The folio comes back locked and not up to date. The target has to be in place before the
		// flag is set, because readers reject the page without it. Marking it dirty makes reclaim
		// write it to swap instead of dropping it.
		page_flag_set(&folio->page, PG_uptodate);
		folio_mark_dirty(folio);
		folio_unlock(folio);
		folio_put_refs(folio, 1);
	}
	shmem_dir_changed(dir, 1, inode_set_ctime_current(dir));
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;

// The labels undo the steps in reverse order: the offset entry first, then the inode with whatever
// pages it got.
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

// Returns the target inside page 0 and hands the caller a delayed call that releases the page. The
// page is left unlocked but referenced, so the string stays valid until that call runs.
static const char *shmem_follow_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct folio *folio;

	// Without a dentry the walk may not sleep: only a cached page will do.
	if (!dentry) {
		// No creation flags are given, so a page that is not cached gives an error. -ECHILD tells
		// the path walk to try again in the mode that may sleep.
		folio = __filemap_get_folio(inode->i_map, 0, 0, 0);
		if (IS_ERR(folio))
			return (const char *)ERR_PTR(-ECHILD);
	} else {
		int error = shmem_get_folio_mode(inode, 0, &folio, SHMEM_GET_READ, 0, nullptr, nullptr);
		if (error)
			return (const char *)ERR_PTR(error);
		if (!folio)
			return (const char *)ERR_PTR(-ECHILD);
		folio_unlock(folio);
	}
	// Covers both branches. A page that is not up to date holds no target yet, so its reference is
	// dropped and the walk is told to retry.
	if (!page_flag_test(&folio->page, PG_uptodate)) {
		folio_put_refs(folio, 1);
		return (const char *)ERR_PTR(-ECHILD);
	}
	set_delayed_call(done, shmem_put_link_folio, folio);
	return (const char *)folio_address(folio);
}

// Applies attribute changes, with resizing handled here. Seals are checked before anything
// changes, and the commit charge is adjusted before i_size moves, so a refusal leaves the file as
// it was.
static int shmem_set_attributes(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	struct shmem_inode *info = SHMEM_I(inode);
	bool update_mtime = false, update_ctime = true;
	int error = setattr_prepare(idmap, dentry, attr);

	if (error)
		return error;
	// The exec seal freezes only the three execute bits: the exclusive-or finds the bits that
	// differ and 0111 picks out those.
	if ((info->seals & F_SEAL_EXEC) && (attr->ia_valid & ATTR_MODE) &&
	    ((inode->i_mode ^ attr->ia_mode) & 0111))
		return -EPERM;
	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
		loff_t oldsize = inode->i_size, newsize = attr->ia_size;

		if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & F_SEAL_GROW)))
			return -EPERM;
		if (newsize != oldsize) {
			// Files with a reservation are committed by size, so only whole-page differences
			// count. Shrinking from 10000 to 5000 bytes with 4096-byte pages goes from 3 pages to
			// 2 and returns one; growing from 5000 to 8000 costs nothing.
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
			// The new size must be visible before pages are removed, so that a racing fault or
			// lookup at a cut-off index sees it lies past the end and does not put a page back.
			inode->i_size = newsize;
			update_mtime = true;
		} else {
			update_ctime = false;
		}
		// This also runs when the size stays the same, which drops pages preallocated beyond the
		// end of the file.
		if (newsize <= oldsize) {
			loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);

			// Unmaps whole pages past the new end: a new size of 5000 gives 8192 with 4096-byte
			// pages. Doing it in one go first spares the truncation from unmapping page by page.
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_map, holebegin, 0, 1);
			if (info->pages_allocated)
				shmem_truncate_range(inode, newsize, (loff_t)-1);
			// Repeated because private copies may have been made by faults that raced with the
			// truncation; the last argument includes such copies.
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
		// If the request also carries something besides size and time bits, such as a mode or an
		// owner, the change time must still move.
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
	// The handler receives the name without its prefix, while the list stores full names, so the
	// prefix is put back first. The set path does the same.
	return simple_xattr_get(&SHMEM_I(inode)->xattrs, xattr_full_name(handler, name), buffer, size);
}

static int shmem_xattr_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			   struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	// Space for the new value is reserved before the list is touched and settled afterwards. On
	// failure the new charge is returned; on success it is the replaced or removed attribute's
	// charge. A null value removes the attribute and reserves nothing.
	struct shmem_inode *info = SHMEM_I(inode);
	struct shmem_super *sbinfo = SHMEM_SB(inode->i_super);
	struct simple_xattr *old;
	size_t charged = 0, give_back;
	int error = 0;

	(void)idmap;
	(void)dentry;
	name = xattr_full_name(handler, name);
	// Attributes take inode space on a mount that limits it.
	if (value && sbinfo->inode_limit) {
		charged = simple_xattr_space(name, size);
		spin_lock(&sbinfo->stat_lock);
		// A computed space of 0 is refused in the same way as a mount that has run out.
		if (!charged || sbinfo->inode_space_free < (s64)charged) {
			spin_unlock(&sbinfo->stat_lock);
			return -ENOSPC;
		}
		sbinfo->inode_space_free -= (s64)charged;
		spin_unlock(&sbinfo->stat_lock);
	}
	old = simple_xattr_set(&info->xattrs, name, value, size, flags);
	if (IS_ERR(old)) {
		error = (int)PTR_ERR(old);
		give_back = charged;
	} else {
		// Replacing a value of 300 charged bytes with one of 100 takes 100 first and then gives
		// back 300, so the free space grows by 200. The old attribute must be measured before it
		// is freed.
		give_back = (old && sbinfo->inode_limit) ? simple_xattr_space(old->name, old->size) : 0;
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
	return simple_xattr_list(dentry->d_inode, &SHMEM_I(dentry->d_inode)->xattrs, buffer, size);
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
// The null entry ends the table. The three namespaces share one get and one set routine and differ
// only in prefix.
static const struct xattr_handler *const shmem_xattr_handler_table[] = {
	&shmem_user_xattr_handler,
	&shmem_trusted_xattr_handler,
	&shmem_security_xattr_handler,
	nullptr,
};

/* ---- Status and file attributes ---- */

static int shmem_get_attributes(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat,
				u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_backing_inode(path->dentry);
	struct shmem_inode *info = SHMEM_I(inode);

	(void)query_flags;
	// Pages reclaim dropped from the cache are not yet counted off.
	if ((unsigned long)(READ_ONCE(info->pages_allocated) - READ_ONCE(info->pages_swapped)) !=
	    READ_ONCE(inode->i_map->nrpages))
		shmem_recalc_counts(inode, 0, 0);
	if (info->attr_flags & SHMEM_FL_APPEND)
		stat->attr_flags |= STATX_ATTR_APPEND;
	if (info->attr_flags & SHMEM_FL_IMMUTABLE)
		stat->attr_flags |= STATX_ATTR_IMMUTABLE;
	if (info->attr_flags & SHMEM_FL_NODUMP)
		stat->attr_flags |= STATX_ATTR_NODUMP;
	// Says which attribute bits this filesystem reports, so a caller can tell a flag that is clear
	// from one that is unknown.
	stat->attr_supported |= STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE | STATX_ATTR_NODUMP;
	generic_fillattr(idmap, request_mask, inode, stat);
	// The creation time lives in this filesystem's own record, so it is filled in here, and only
	// when asked for.
	if (request_mask & STATX_BTIME) {
		stat->valid_mask |= STATX_BTIME;
		stat->btime = info->creation_time;
	}
	return 0;
}

static int shmem_fileattr_read(struct dentry *dentry, struct fileattr *fa)
{
	fileattr_fill_flags(fa, SHMEM_I(dentry->d_inode)->attr_flags & SHMEM_FL_USER_VISIBLE);
	return 0;
}

// True when the extended view asks for more than the flags both views share.
static bool shmem_fileattr_has_extra(const struct fileattr *fa)
{
	return fa->fsx_valid && ((fa->fsx_xflags & ~FS_XFLAG_COMMON) || fa->fsx_extsize || fa->fsx_projid ||
				 fa->fsx_cowextsize);
}

static int shmem_fileattr_write(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = dentry->d_inode;
	struct shmem_inode *info = SHMEM_I(inode);

	(void)idmap;
	// A request with anything this filesystem cannot store is rejected whole, before any flag
	// changes.
	if (shmem_fileattr_has_extra(fa) || (fa->flags & ~SHMEM_FL_USER_MODIFIABLE))
		return -EOPNOTSUPP;
	// Replaces the bits the user may change and keeps the others. The VFS flags are then
	// recomputed from the result, because those are what the rest of the kernel checks.
	info->attr_flags = (info->attr_flags & ~SHMEM_FL_USER_MODIFIABLE) | (fa->flags & SHMEM_FL_USER_MODIFIABLE);
	shmem_apply_attr_flags(inode, info->attr_flags);
	inode_set_ctime_current(inode);
	inode_maybe_inc_iversion(inode, true);
	return 0;
}

const struct inode_operations shmem_file_inode_ops = {
	.setattr = shmem_set_attributes,
	.getattr = shmem_get_attributes,
	.listxattr = shmem_list_xattrs,
	.set_acl = simple_set_acl,
	.fileattr_set = shmem_fileattr_write,
	.fileattr_get = shmem_fileattr_read,
};

// Lookup needs no code here, since a name that is not in the dentry cache does not exist.
// get_offset_ctx lets the shared directory reader find this directory's offset map.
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
	.getattr = shmem_get_attributes,
	.listxattr = shmem_list_xattrs,
	.tmpfile = shmem_create_tmpfile,
	.set_acl = simple_set_acl,
	.fileattr_set = shmem_fileattr_write,
	.fileattr_get = shmem_fileattr_read,
	.get_offset_ctx = shmem_dir_offset_ctx,
};

const struct inode_operations shmem_special_inode_ops = {
	.setattr = shmem_set_attributes,
	.getattr = shmem_get_attributes,
	.listxattr = shmem_list_xattrs,
	.set_acl = simple_set_acl,
};

// Its address also serves as a marker: shmem_free_inode_record frees the target string only for
// inodes that use this table.
const struct inode_operations shmem_short_symlink_ops = {
	.get_link = simple_get_link,
	.setattr = shmem_set_attributes,
	.getattr = shmem_get_attributes,
	.listxattr = shmem_list_xattrs,
};

const struct inode_operations shmem_long_symlink_ops = {
	.get_link = shmem_follow_link,
	.setattr = shmem_set_attributes,
	.getattr = shmem_get_attributes,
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
	// For an unlimited mount the block and inode fields are left as the caller set them, because
	// there is no total to report.
	if (sbinfo->block_limit) {
		buf->f_blocks = sbinfo->block_limit;
		buf->f_bavail = buf->f_bfree = (u64)((s64)sbinfo->block_limit - sbinfo->blocks_used);
	}
	if (sbinfo->inode_limit) {
		buf->f_files = sbinfo->inode_limit;
		// Attributes draw on the same space, so the number of free inodes can fall without a new
		// file being made.
		buf->f_ffree = (u64)(sbinfo->inode_space_free / SHMEM_INODE_SPACE_COST);
	}
	// Reads the 16 bytes of the uuid as four little-endian words and folds them into two, giving
	// each mount an id derived from its random uuid.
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

	// Options are printed only where they differ from the defaults of a plain mount. The size is
	// in KiB: 25600 blocks of 4096 bytes show as 102400k.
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

// Also serves as the failure path of shmem_fill_super_block, where the batch cell may still be
// null. Clearing s_fs_info makes a second call return early.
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

/* ---- File handles ---- */

// Handles hash their inodes by number plus generation, so a reused number does not match.
static unsigned long shmem_handle_hash(u32 ino, u32 generation) { return (unsigned long)ino + generation; }

// The hash uses only a sum, so different inodes can share a bucket. This compares the full 64-bit
// number and the generation to settle it.
static int shmem_fh_match(struct inode *inode, void *data)
{
	const u32 *fh = (const u32 *)data;
	u64 ino = ((u64)fh[2] << 32) | fh[1];

	return ino == inode->i_number && fh[0] == inode->i_generation_no;
}

static int shmem_encode_file_handle(struct inode *inode, u32 *fh, int *len, struct inode *parent)
{
	static DEFINE_SPINLOCK(hash_lock);

	(void)parent;
	// A buffer that is too small gets the needed length of three words, so the caller can retry
	// with enough room.
	if (*len < 3) {
		*len = 3;
		return FILEID_INVALID;
	}
	// Tmpfs inodes are hashed only once a handle names them.
	if (inode_unhashed(inode)) {
		// Two callers may encode the same inode at once. The test is repeated under the lock so
		// that it is inserted only once.
		spin_lock(&hash_lock);
		if (inode_unhashed(inode))
			__insert_inode_hash(inode, shmem_handle_hash((u32)inode->i_number, inode->i_generation_no));
		spin_unlock(&hash_lock);
	}
	// The layout is generation, low half of the number, high half. shmem_fh_match and the hash in
	// shmem_fh_to_dentry read the same positions.
	fh[0] = inode->i_generation_no;
	fh[1] = (u32)inode->i_number;
	fh[2] = (u32)((u64)inode->i_number >> 32);
	*len = 3;
	return FILEID_INO32_GEN;
}

// Finds the inode through the hash filled by shmem_encode_file_handle. An inode whose handle was
// never encoded since it was created is not in the hash, and the result is null.
static struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	struct dentry *dentry = nullptr;
	struct inode *inode;

	(void)fh_type;
	if (fh_len < 3)
		return nullptr;
	inode = ilookup5(sb, shmem_handle_hash(fid->raw[1], fid->raw[0]), shmem_fh_match, fid->raw);
	if (inode) {
		// Prefers a normal alias and falls back to any alias, such as that of a file without a
		// name. The dentry holds the inode, so the lookup's own reference can be dropped.
		dentry = d_find_alias(inode);
		if (!dentry)
			dentry = d_find_any_alias(inode);
		iput(inode);
	}
	return dentry;
}

// Parents are not found from a child: a handle names only its own file.
static struct dentry *shmem_export_get_parent(struct dentry *child)
{
	(void)child;
	return (struct dentry *)ERR_PTR(-ESTALE);
}

static const struct export_operations shmem_handle_ops = {
	.encode_fh = shmem_encode_file_handle,
	.fh_to_dentry = shmem_fh_to_dentry,
	.get_parent = shmem_export_get_parent,
};

// Turns the parsed options into a super block with a root directory. Limits and the inode
// operations must be in place before the root is made, since creating it reserves inode space and
// allocates through s_op.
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

	// Defaults apply only to options the user did not give, so an explicit size=0 stays 0 and
	// means unlimited. The internal mount skips this and keeps the zeros of its context, leaving
	// it unlimited.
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
	sb->s_export_op = &shmem_handle_ops;
	sbinfo->block_limit = (u32)ctx->blocks;
	sbinfo->inode_limit = (u32)ctx->inodes;
	// The limit is turned into bytes of inode space, the unit that inodes, extra links and
	// attributes all draw on.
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
	// The policy now belongs to the super block; the context gives up its pointer so that there is
	// one owner.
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
	// With no parent directory to inherit from, the owner is set from the mount options after the
	// inode is made.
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

// The values match what shmem_parse_param tests: 0 is "never", the one choice it accepts.
static const struct constant_table shmem_param_enums_huge[] = {
	{"never", 0},
	{"always", 1},
	{"within_size", 2},
	{"advise", 3},
	{},
};

// Maps option names to cases in shmem_parse_param. Sizes and counts are taken as strings because
// memparse reads suffixes such as k, m and g; mode is read as octal.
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

// Handles one option at a time and only records it in the context. The seen bits tell an option
// that was given from one left at its zero value, which both mounting and remounting depend on.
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
		// A percentage of RAM, worked out in bytes. With 1,000,000 pages of 4096 bytes, 50% gives
		// 50 * 4096 * 1,000,000 / 100 = 2,048,000,000 bytes, or 500,000 pages. Dividing last keeps
		// the precision.
		if (*rest == '%') {
			size <<= PAGE_SHIFT;
			size *= totalram_pages();
			size /= 100;
			rest++;
		}
		// Anything left after the number, its suffix and the percent sign makes the option
		// invalid.
		if (*rest)
			goto bad_value;
		// Rounds up to whole pages: size=10000 gives 3 pages of 4096 bytes.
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
		// The number is read in the caller's user namespace and must also be mapped in the
		// namespace that owns the mount, or its files could have an owner that has no meaning
		// there.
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
	// Splits the old comma-separated option string in place and feeds each piece to the normal
	// parser. The first failure ends the loop.
	auto *options = (char *)data;

	while (options && *options) {
		char *this_char = options, *value;
		int error;

		// A comma followed by a digit stays inside the option (a node list).
		for (;;) {
			// For "mpol=bind:0,2,size=1m" the comma before 2 is passed over and the one before
			// size is cut, giving "mpol=bind:0,2" and "size=1m". With no comma left, options
			// becomes null and the outer loop ends after this piece.
			options = strchr(options, ',');
			if (!options)
				break;
			options++;
			if (*options < '0' || *options > '9') {
				options[-1] = '\0';
				break;
			}
		}
		// Empty pieces, as from two commas in a row, are skipped.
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

// Remounts with new options. All checks come before the first assignment and under the same lock,
// so a rejected remount changes nothing and usage cannot move between check and update.
static int shmem_reconfigure_mount(struct fs_context *fc)
{
	auto *ctx = (struct shmem_mount_options *)fc->fs_private;
	struct shmem_super *sbinfo = SHMEM_SB(fc->root->d_sb);
	const char *err;
	u64 used;

	spin_lock(&sbinfo->stat_lock);
	// Inode space in use, worked out from limit and free space. With a limit of 1000 inodes and
	// 900 free, 100 are in use, and a new limit of 200 then leaves 100 free.
	used = (u64)sbinfo->inode_limit * SHMEM_INODE_SPACE_COST - (u64)sbinfo->inode_space_free;
	// A limit can be raised, lowered to no less than current use, or lifted with 0. It cannot be
	// introduced later, because inode use was not counted while there was no limit, nor were
	// blocks.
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
	// The swap setting is fixed at the first mount, since existing inodes took their unevictable
	// mark from it when they were created.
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
	// The message is printed after the lock is released, so the lock is not held while logging.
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

// The context starts zeroed, so no option counts as seen. Only mode and owner need starting
// values: a sticky directory open to everyone, owned by the mounting user.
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

// The order matters: mounting the type internally creates a root inode, which needs the inode
// cache and the registered type.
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
// The error stays in shmem_internal_mount, and shmem_setup_file passes it on to whoever asks for a
// kernel-internal file.
out_cache:
	kmem_cache_destroy(shmem_inode_cachep);
	shmem_inode_cachep = nullptr;
	shmem_internal_mount = (struct vfsmount *)ERR_PTR(error);
}

/* ---- Page cache: getting folios, faults, swap ---- */

// Only the reclaim-behaviour bits of a caller's flags reach the page tree.
#define SHMEM_TREE_GFP_MASK ((gfp_t)0xbece0)
// A replacement folio may come from any zone the caller's flags allow.
#define SHMEM_REPLACE_GFP_MASK ((gfp_t)0xffcfffff)
// Swap-cache insertion of swap-out: high priority, quiet, no emergency reserves.
#define SHMEM_SWAP_OUT_GFP ((gfp_t)0x82020)

// Inodes that have, or recently had, pages in swap, so that swap-off can find them. Entries that
// no longer have swapped pages are removed lazily by shmem_unuse_swap_area.
LIST_HEAD(shmem_swapped_inodes);
// Guards the list above. Swap-out holds it from listing the inode until the page's index has
// become a swap value.
DEFINE_MUTEX(shmem_swapped_inodes_lock);

static bool folio_flag(const struct folio *folio, int bit) { return page_flag_test(&folio->page, bit); }
// Packs a swap entry as a tagged value, so that the page tree can hold it in a folio's place and
// xa_is_value can tell the two apart.
static void *swap_value(swp_entry_t entry) { return xa_mk_value(entry.val); }

// Applies changes to the inode's counts and returns the blocks of pages that vanished from the
// cache unnoticed. With 10 allocated, 2 swapped and 6 cached, 2 have gone: the allocated count
// drops to 8 and 2 blocks are given back. Calling it with zeros just reconciles.
void shmem_recalc_counts(struct inode *inode, long allocated, long swapped)
{
	struct shmem_inode *info = SHMEM_I(inode);
	long freed;

	spin_lock(&info->lock);
	info->pages_allocated += (u32)allocated;
	info->pages_swapped += (u32)swapped;
	freed = (long)info->pages_allocated - (long)info->pages_swapped - (long)READ_ONCE(inode->i_map->nrpages);
	// Swap-out raises the swapped count while its page is still cached.
	if (swapped > 0)
		freed += swapped;
	if (freed > 0)
		info->pages_allocated -= (u32)freed;
	spin_unlock(&info->lock);
	// Done after the spinlock is dropped, using the amount fixed while it was held, so two callers
	// cannot return the same blocks.
	if (freed > 0)
		shmem_unaccount_blocks(inode, freed);
}

int shmem_insert_folio(struct folio *folio, struct address_space *mapping, unsigned long index, void *expected,
		       gfp_t gfp, struct mm_struct *charge_mm)
{
	// Puts a locked folio into the page tree, but only where the tree still holds what the caller
	// expects: null for a new page, a swap value for one coming back. Anything else gives -EEXIST.
	// On success the tree owns one reference per page.
	XA_STATE(xas, &mapping->i_pages, index);
	long nr = (long)folio_nr_pages(folio);
	int error;

	page_ref_add(&folio->page, (int)nr);
	folio->page.mapping = mapping;
	folio->page.index = index;
	// A folio from the swap cache has its memory charge already, so charging it again would count
	// it twice.
	if (!mem_cgroup_disabled() && !folio_flag(folio, PG_swapcache)) {
		error = mem_cgroup_charge_folio(folio, charge_mm, gfp);
		if (error)
			goto undo;
	}
	do {
		xas_lock_irq(&xas);
		// The first call must return exactly the expected entry. If something was expected, the
		// second call must find nothing more, so that a single entry is being replaced.
		if (xas_find_conflict(&xas) != expected || (expected && xas_find_conflict(&xas))) {
			xas_set_err(&xas, -EEXIST);
		} else {
			// The conflict search moved the cursor, so it is set back to the index before the
			// store.
			xas_set(&xas, index);
			xas_store(&xas, folio);
			if (!xas_error(&xas)) {
				mapping->nrpages += (unsigned long)nr;
				__mod_lruvec_page_state(&folio->page, NR_FILE_PAGES, nr);
				__mod_lruvec_page_state(&folio->page, NR_SHMEM, nr);
			}
		}
		// Tree nodes cannot be allocated with a sleeping request under the lock. When the store
		// runs short, xas_nomem allocates outside it and the loop starts over, with the conflict
		// check made again.
		xas_unlock_irq(&xas);
	} while (xas_nomem(&xas, gfp));
	error = xas_error(&xas);
	if (!error)
		return 0;
undo:
	// Takes back the mapping and the references given at the top; the caller still has its own
	// reference and the lock.
	folio->page.mapping = nullptr;
	folio_put_refs(folio, (int)nr);
	return error;
}

// Zeroes a folio that was only preallocated and marks it up to date.
static void shmem_zero_whole_folio(struct folio *folio)
{
	for (unsigned long i = 0; i < folio_nr_pages(folio); i++) {
		memset(page_address(folio_page(folio, i)), 0, PAGE_SIZE);
		page_flag_clear(folio_page(folio, i), PG_arch_1);
	}
	page_flag_set(&folio->page, PG_uptodate);
}

static void shmem_folio_release(struct folio *folio)
{
	folio_unlock(folio);
	folio_put_refs(folio, 1);
}

// Finds or makes the page at index for all users of a file. It returns 0 with a locked, referenced
// folio, or 0 with a null folio for a hole in read mode. A new folio in write or fallocate mode
// may come back not up to date, and the caller must deal with that. Races with truncation or swap
// lead back to repeat.
int shmem_get_folio_mode(struct inode *inode, unsigned long index, struct folio **foliop, enum shmem_get_mode mode,
			 gfp_t gfp, struct vm_area_struct *area, vm_fault_t *fault_type)
{
	struct address_space *mapping = inode->i_map;
	struct mm_struct *fault_mm = area ? area->mm : nullptr;
	bool allocated = false, nospc_retried = false;
	struct folio *folio;
	int error;

	*foliop = nullptr;
repeat:
	// Modes up to SHMEM_GET_CACHE are bound by the file size. Writing and fallocate may go past
	// it, because they raise the size after the page is in hand.
	if (mode <= SHMEM_GET_CACHE && ((loff_t)index << PAGE_SHIFT) >= READ_ONCE(inode->i_size))
		return -EINVAL;
	folio = (struct folio *)filemap_lookup_entry(mapping, index);
	if (folio && xa_is_value(folio)) {
		// The variable goes in as the swap value and comes out as the folio. -EEXIST means the
		// index changed under the swap-in, so the lookup must start again.
		error = shmem_swap_in_folio(inode, index, &folio, mode, gfp, area, fault_type);
		if (error == -EEXIST)
			goto repeat;
		*foliop = folio;
		return error;
	}
	if (folio) {
		folio_lock(folio);
		// The folio was found without its lock and may have been truncated or swapped out before
		// the lock was taken.
		if (folio->page.mapping != mapping) {
			shmem_folio_release(folio);
			goto repeat;
		}
		if (mode == SHMEM_GET_WRITE)
			folio_mark_accessed(folio);
		if (folio_flag(folio, PG_uptodate))
			goto out;
		// A preallocated folio reads as a hole.
		if (mode == SHMEM_GET_READ) {
			shmem_folio_release(folio);
			return 0;
		}
		goto clear;
	}
	if (mode == SHMEM_GET_READ)
		return 0;
	if (mode == SHMEM_GET_NOALLOC)
		return -ENOENT;

	// Blocks are charged before the memory is allocated, so a full mount fails without using a
	// page; the failure paths below must each return the charge.
	error = shmem_account_blocks(inode, 1);
	if (error)
		goto alloc_failed;
	folio = __folio_alloc(gfp, 0, NUMA_NO_NODE, nullptr);
	if (!folio) {
		shmem_unaccount_blocks(inode, 1);
		return -ENOMEM;
	}
	// Nobody else sees the folio yet: plain stores take the lock.
	folio->page.flags |= (1UL << PG_locked) | (1UL << PG_swapbacked);
	if (mode == SHMEM_GET_WRITE)
		folio->page.flags |= 1UL << PG_referenced;
	error = shmem_insert_folio(folio, mapping, index, nullptr, gfp & SHMEM_TREE_GFP_MASK, fault_mm);
	if (error) {
		shmem_unaccount_blocks(inode, 1);
		shmem_folio_release(folio);
		goto alloc_failed;
	}
	folio_add_lru(folio);
	shmem_recalc_counts(inode, 1, 0);
	// Remembered so that a truncation noticed further down removes just a page this call added.
	allocated = true;
	// The fallocate counts the new folio as not yet written.
	if (mode == SHMEM_GET_FALLOC)
		mode = SHMEM_GET_WRITE;
clear:
	// A writer fills the page itself, so it is not cleared here. A page found only preallocated is
	// zeroed for the other modes, including a second fallocate over it, which then counts it as
	// ordinary data.
	if (mode != SHMEM_GET_WRITE && !folio_flag(folio, PG_uptodate))
		shmem_zero_whole_folio(folio);
	if (mode <= SHMEM_GET_CACHE && ((loff_t)index << PAGE_SHIFT) >= READ_ONCE(inode->i_size)) {
		// Truncated meanwhile: what was added here goes again.
		if (allocated) {
			// Clears dirty first because the page is being thrown away; the recount then sees one
			// cached page fewer and returns its block.
			page_flag_clear(&folio->page, PG_dirty);
			filemap_delete_folio(folio);
			shmem_recalc_counts(inode, 0, 0);
		}
		shmem_folio_release(folio);
		return -EINVAL;
	}
out:
	*foliop = folio;
	return 0;

alloc_failed:
	// Pages a racing truncation freed may still be charged: reconcile once.
	if (error == -ENOSPC && !nospc_retried) {
		nospc_retried = true;
		shmem_recalc_counts(inode, 0, 0);
		goto repeat;
	}
	if (error == -EEXIST)
		goto repeat;
	return error;
}

// Returns the folio with a reference but unlocked. It may only be called on a mapping of this
// filesystem, and an index past the end of the file gives an error.
struct folio *shmem_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	struct folio *folio;

	BUG_ON(!shmem_mapping(mapping));
	int error = shmem_get_folio_mode(mapping->host, index, &folio, SHMEM_GET_CACHE, gfp, nullptr, nullptr);
	if (error)
		return (struct folio *)ERR_PTR(error);
	folio_unlock(folio);
	return folio;
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	struct folio *folio = shmem_read_folio_gfp(mapping, index, gfp);

	if (IS_ERR(folio))
		return (struct page *)folio;
	return folio_page(folio, index - folio->page.index);
}

/* Faults */

// The waiter lives on the faulting task's stack and the queue on the
// puncher's: a woken waiter unlinks itself, so the queue can go first.
static int shmem_fault_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);

	// Unlinks whether or not the wake-up succeeded, so the queue on the puncher's stack holds no
	// entry once the wake-all is done.
	list_del_init(&wait->link);
	return ret;
}

// A fault inside a hole being punched waits instead of refilling it.
static vm_fault_t shmem_fault_wait_for_punch(struct vm_fault *vmf, struct inode *inode)
{
	struct shmem_falloc_state *falloc;
	struct file *fpin = nullptr;
	vm_fault_t ret = 0;

	// The state and its queue live on the puncher's stack. They may be used only while this lock
	// is held and i_fs_private still points to them, because the puncher clears the pointer under
	// the same lock before it returns.
	spin_lock(&SHMEM_I(inode)->lock);
	falloc = (struct shmem_falloc_state *)inode->i_fs_private;
	if (!falloc || !falloc->punch_queue || vmf->page_offset < falloc->start || vmf->page_offset >= falloc->next) {
		spin_unlock(&SHMEM_I(inode)->lock);
		return 0;
	}
	struct wait_queue_head *queue = falloc->punch_queue;
	struct wait_queue_entry wait;

	ret = FR_NOPAGE;
	init_waitqueue_func_entry(&wait, shmem_fault_wake);
	wait.private_ = current;
	// On a first try that may sleep, the memory map's lock is dropped so that others are not held
	// up by the wait, and the fault is retried from the start. The extra file reference keeps the
	// inode alive meanwhile. Otherwise the wait happens with the map locked and FR_NOPAGE makes
	// the access fault again.
	if ((vmf->flags & (FF_ALLOW_RETRY | FF_TRIED | FF_RETRY_NOWAIT)) == FF_ALLOW_RETRY) {
		fpin = get_file(vmf->area->file);
		spin_unlock(&SHMEM_I(inode)->lock);
		up_read(&vmf->area->mm->mmap_lock);
		ret = FR_RETRY;
		spin_lock(&SHMEM_I(inode)->lock);
		// The punch may have ended while the lock was dropped.
		if (inode->i_fs_private != falloc) {
			spin_unlock(&SHMEM_I(inode)->lock);
			fput(fpin);
			return ret;
		}
	}
	// The waiter is queued before the lock is released, so a wake-up coming right after the unlock
	// is not missed.
	prepare_to_wait(queue, &wait, TASK_UNINTERRUPTIBLE);
	spin_unlock(&SHMEM_I(inode)->lock);
	schedule();
	spin_lock(&SHMEM_I(inode)->lock);
	// If the wake-up already unlinked the entry, the queue may be gone and must not be touched. If
	// it is still linked, the puncher has not woken it yet and the queue exists.
	if (!list_empty(&wait.link))
		finish_wait(queue, &wait);
	spin_unlock(&SHMEM_I(inode)->lock);
	if (fpin)
		fput(fpin);
	return ret;
}

static vm_fault_t shmem_page_fault(struct vm_fault *vmf)
{
	struct inode *inode = file_inode(vmf->area->file);
	vm_fault_t ret = FR_LOCKED;
	struct folio *folio;

	// An unlocked look keeps the usual fault cheap; the helper checks again under the lock.
	if (unlikely(READ_ONCE(inode->i_fs_private))) {
		vm_fault_t waited = shmem_fault_wait_for_punch(vmf, inode);
		if (waited)
			return waited;
	}
	int error = shmem_get_folio_mode(inode, vmf->page_offset, &folio, SHMEM_GET_CACHE, mapping_gfp_mask(inode->i_map),
					 vmf->area, &ret);
	if (error == -ENOMEM)
		return FR_OOM;
	if (error == -EHWPOISON)
		return FR_HWPOISON;
	if (error)
		return FR_SIGBUS;
	vmf->page = folio_page(folio, vmf->page_offset - folio->page.index);
	// The folio stays locked, as FR_LOCKED says. A swap-in that had to read the page has added
	// FR_MAJOR to the result.
	return ret;
}

const struct vm_operations_struct shmem_area_ops = {
	.fault = shmem_page_fault,
	.map_pages = filemap_map_pages,
};

// The same handlers as the table above. The separate address lets shmem_vma_is_anon recognise
// mappings of shared anonymous memory and of files without a name.
const struct vm_operations_struct shmem_anon_area_ops = {
	.fault = shmem_page_fault,
	.map_pages = filemap_map_pages,
};

/* Swap-out */

int shmem_swap_out_folio(struct page *page, struct writeback_control *wbc)
{
	// Moves a locked page from the file to swap: get a slot, insert the page in the swap cache,
	// swap the tree entry for a swap value, then start writing. Any refusal before the tree
	// changes goes to redirty and leaves the page in the file.
	struct folio *folio = page_folio(page);
	struct address_space *mapping = folio->page.mapping;
	struct inode *inode = mapping->host;
	struct shmem_inode *info = SHMEM_I(inode);
	unsigned long index = folio->page.index;
	swp_entry_t entry;

	if (WARN_ON_ONCE(!(wbc->flags & WBC_FOR_RECLAIM)))
		goto redirty;
	if (WARN_ON_ONCE((info->shm_flags & SHMEM_LOCKED) || SHMEM_SB(inode->i_super)->no_swap))
		goto redirty;
	if (!total_swap_pages)
		goto redirty;
	// The page was preallocated and not yet written. Its contents are undefined, so it is zeroed
	// before going out, unless a fallocate still at work on that range is told to back off.
	if (!folio_flag(folio, PG_uptodate)) {
		struct shmem_falloc_state *falloc;

		spin_lock(&SHMEM_I(inode)->lock);
		falloc = (struct shmem_falloc_state *)inode->i_fs_private;
		// A running fallocate gives up rather than swap its own pages out.
		if (falloc && !falloc->punch_queue && index >= falloc->start && index < falloc->next) {
			// shmem_allocate_range compares this with the number of pages it added and stops with
			// -ENOMEM when reclaim hits more of them than that.
			falloc->unswapped_count++;
			spin_unlock(&SHMEM_I(inode)->lock);
			goto redirty;
		}
		spin_unlock(&SHMEM_I(inode)->lock);
		shmem_zero_whole_folio(folio);
	}
	entry = swap_slot_alloc_for_folio(folio);
	if (!entry.val)
		goto redirty;
	// On the list before the page leaves the cache, so that swap-off finds it.
	mutex_lock(&shmem_swapped_inodes_lock);
	if (list_empty(&info->swapped_link))
		list_add(&info->swapped_link, &shmem_swapped_inodes);
	// A failure leaves the inode on the list with perhaps nothing swapped, which does no harm as
	// swap-off drops such entries. The slot has to be returned.
	if (swap_cache_insert_folio(folio, entry, SHMEM_SWAP_OUT_GFP, nullptr)) {
		mutex_unlock(&shmem_swapped_inodes_lock);
		put_swap_folio(folio, entry);
		goto redirty;
	}
	// Counted as swapped before the page leaves the cache; the other order would let a concurrent
	// recount take the page for dropped and return its block.
	shmem_recalc_counts(inode, 0, 1);
	swap_slot_mark_tmpfs(entry);
	{
		XA_STATE(xas, &mapping->i_pages, index);

		xas_lock_irq(&xas);
		// The folio lock keeps truncation and other swap-outs away from this index, so the entry
		// has to be this folio. Replacing it in place needs no tree memory.
		BUG_ON(xas_load(&xas) != folio);
		xas_store(&xas, swap_value(entry));
		folio->page.mapping = nullptr;
		mapping->nrpages--;
		__mod_lruvec_page_state(&folio->page, NR_FILE_PAGES, -1);
		__mod_lruvec_page_state(&folio->page, NR_SHMEM, -1);
		xas_unlock_irq(&xas);
	}
	// The page tree's reference goes; the swap cache holds its own.
	folio_put_refs(folio, 1);
	mutex_unlock(&shmem_swapped_inodes_lock);
	BUG_ON(folio_mapped(folio));
	return swap_cache_writepage(folio, wbc);

// The page stays dirty because memory has its only copy. Reclaim is told to keep it active and
// gets it back still locked; any other caller gets it unlocked.
redirty:
	folio_mark_dirty(folio);
	if (wbc->flags & WBC_FOR_RECLAIM)
		return AOP_WRITEPAGE_ACTIVATE;
	folio_unlock(folio);
	return 0;
}

static int shmem_error_remove_page_noop(struct address_space *mapping, struct page *page)
{
	(void)mapping;
	(void)page;
	return 0;
}

static int shmem_write_begin_folio(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
				   struct page **pagep, void **fsdata);
static int shmem_write_end_folio(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
				 unsigned int copied, struct page *page, void *fsdata);

const struct address_space_operations shmem_aops = {
	.writepage = shmem_swap_out_folio,
	.dirty_folio = noop_dirty_folio,
	.write_begin = shmem_write_begin_folio,
	.write_end = shmem_write_end_folio,
	.migrate_folio = migrate_folio,
	.error_remove_page = shmem_error_remove_page_noop,
};

/* Swap-in */

// Whether the page tree still holds the value entry at index.
static bool shmem_entry_still(struct address_space *mapping, unsigned long index, void *value)
{
	return filemap_lookup_entry(mapping, index) == value;
}

// A failed read: the index reads -EIO until it is truncated.
static void shmem_poison_index(struct inode *inode, unsigned long index, struct folio *folio, swp_entry_t entry)
{
	struct address_space *mapping = inode->i_map;
	XA_STATE(xas, &mapping->i_pages, index);
	void *old;

	xas_lock_irq(&xas);
	// The mark is stored only if the index still holds this entry, so a racing truncation or
	// swap-in wins and nothing is poisoned.
	old = xas_load(&xas);
	if (old == swap_value(entry))
		xas_store(&xas, (void *)SHMEM_POISONED_SWAP_VALUE);
	xas_unlock_irq(&xas);
	if (old != swap_value(entry))
		return;
	folio_wait_writeback(folio);
	swap_cache_delete_folio(folio);
	// No longer allocated, so that the block count reaches 0 at eviction.
	shmem_recalc_counts(inode, -1, -1);
	// The file no longer refers to the slot, so its use of the entry is given up. The swap cache
	// copy had to go first.
	swap_entry_release(entry);
}

static struct folio *shmem_swapin_readahead(swp_entry_t entry, gfp_t gfp, struct shmem_inode *info, unsigned long index)
{
	struct vm_area_struct area = {};
	struct vm_fault vmf = {};

	// The area only steers read-ahead: its offset spreads files apart.
	area.page_offset = index + info->vfs_inode.i_number;
	area.ops = &vma_dummy_ops;
	vmf.area = &area;
	// The fault and its area are made up on the stack, since reads and writes have no real ones.
	// Null means no page could be allocated.
	struct page *page = swap_readahead_cluster(entry, gfp, &vmf);
	return page ? page_folio(page) : nullptr;
}

// Gives a swap-cache folio that lies where gfp may not reach a copy that does.
static int shmem_replace_swap_folio(struct folio **foliop, gfp_t gfp, swp_entry_t entry)
{
	// Swaps a fresh copy in for a folio in the wrong zone. The new folio is fully set up as a
	// locked, up-to-date swap-cache page before it replaces the old one, so a lookup finds either
	// of them complete.
	struct folio *old = *foliop, *copy;

	copy = __folio_alloc(gfp & SHMEM_REPLACE_GFP_MASK, 0, NUMA_NO_NODE, nullptr);
	if (!copy)
		return -ENOMEM;
	memcpy(folio_address(copy), folio_address(old), PAGE_SIZE);
	copy->page.flags |= (1UL << PG_locked) | (1UL << PG_swapbacked) | (1UL << PG_uptodate) | (1UL << PG_swapcache);
	copy->page.private_ = entry.val;
	// The copy takes the old folio's slot in the swap cache, with the
	// cache's reference.
	page_ref_add(&copy->page, 1);
	swap_cache_replace_folio(old, copy);
	mem_cgroup_charge_replacement(old, copy);
	__mod_lruvec_page_state(&copy->page, NR_FILE_PAGES, 1);
	__mod_lruvec_page_state(&copy->page, NR_SHMEM, 1);
	__mod_lruvec_page_state(&old->page, NR_FILE_PAGES, -1);
	__mod_lruvec_page_state(&old->page, NR_SHMEM, -1);
	folio_add_lru(copy);
	page_flag_clear(&old->page, PG_swapcache);
	old->page.private_ = 0;
	folio_unlock(old);
	// Two references go: the swap cache's and the caller's. The caller goes on with the copy,
	// which is locked and referenced in the same way.
	folio_put_refs(old, 2);
	*foliop = copy;
	return 0;
}

// A folio read ahead for another user may lie in the movable zone, which
// the caller's flags need not allow.
static bool shmem_folio_zone_allowed(struct folio *folio, gfp_t gfp)
{
	return (int)page_zonenum(&folio->page) <= gfp_zone(gfp);
}

// Brings one swapped page back into the file. foliop carries the swap value in and a locked,
// referenced folio out. -EEXIST means that the index changed and the caller should look again,
// -EIO that the data could not be read.
int shmem_swap_in_folio(struct inode *inode, unsigned long index, struct folio **foliop, enum shmem_get_mode mode,
			gfp_t gfp, struct vm_area_struct *area, vm_fault_t *fault_type)
{
	struct address_space *mapping = inode->i_map;
	struct shmem_inode *info = SHMEM_I(inode);
	struct mm_struct *fault_mm = area ? area->mm : nullptr;
	void *value = *foliop;
	swp_entry_t entry = {xa_to_value(value)};
	struct swap_info_struct *si;
	struct folio *folio = nullptr;
	int error;

	*foliop = nullptr;
	if ((unsigned long)value == SHMEM_POISONED_SWAP_VALUE)
		return -EIO;
	// Holds the swap device so that it cannot be turned off during the work; the exits below must
	// release it.
	si = get_swap_device(entry);
	if (!si)
		return shmem_entry_still(mapping, index, value) ? -EINVAL : -EEXIST;
	folio = swap_cache_lookup_folio(entry, nullptr, 0);
	if (!folio) {
		if (fault_type) {
			*fault_type |= FR_MAJOR;
			count_vm_event(PGMAJFAULT);
			count_memcg_event_mm(fault_mm, PGMAJFAULT);
		}
		folio = shmem_swapin_readahead(entry, gfp, info, index);
		if (!folio) {
			error = shmem_entry_still(mapping, index, value) ? -ENOMEM : -EEXIST;
			goto failed;
		}
	}
	folio_lock(folio);
	// Between lookup and lock the folio may have left the swap cache, been reused for another
	// entry, or been brought in by someone else. All three are checked under the lock.
	if (!folio_flag(folio, PG_swapcache) || folio->page.private_ != entry.val ||
	    !shmem_entry_still(mapping, index, value)) {
		error = -EEXIST;
		goto unlock;
	}
	// The read has finished, since the lock was free, and the flag is still missing: the read
	// failed. The index is marked so that later accesses fail too instead of seeing zeros.
	if (!folio_flag(folio, PG_uptodate)) {
		if (shmem_entry_still(mapping, index, value)) {
			shmem_poison_index(inode, index, folio, entry);
			error = -EIO;
		} else {
			error = -EEXIST;
		}
		goto unlock;
	}
	folio_wait_writeback(folio);
	if (!shmem_folio_zone_allowed(folio, gfp)) {
		error = shmem_replace_swap_folio(&folio, gfp, entry);
		if (error) {
			if (!shmem_entry_still(mapping, index, value))
				error = -EEXIST;
			goto unlock;
		}
	}
	// Passing the old value as the expected entry makes the insert replace exactly that swap entry
	// and fail if it has gone.
	error = shmem_insert_folio(folio, mapping, index, value, gfp, fault_mm);
	if (error) {
		if (!shmem_entry_still(mapping, index, value))
			error = -EEXIST;
		goto unlock;
	}
	shmem_recalc_counts(inode, 0, -1);
	if (mode == SHMEM_GET_WRITE)
		folio_mark_accessed(folio);
	// Only after the file's tree holds the folio may it leave the swap cache. The slot is released
	// last, when nothing refers to it any more.
	swap_cache_delete_folio(folio);
	// Its only copy is in memory now.
	folio_mark_dirty(folio);
	swap_entry_release(entry);
	put_swap_device(si);
	*foliop = folio;
	return 0;

unlock:
	folio_unlock(folio);
	folio_put_refs(folio, 1);
failed:
	put_swap_device(si);
	return error;
}

/* Swap-off */

#define SHMEM_UNUSE_BATCH 15

// Brings back an inode's pages from one swap area in batches of 15. Entries are collected under
// RCU and swapped in after it is released, because that can sleep.
static int shmem_unuse_inode_entries(struct inode *inode, unsigned int type)
{
	struct address_space *mapping = inode->i_map;
	unsigned long start = 0;

	for (;;) {
		void *values[SHMEM_UNUSE_BATCH];
		unsigned long indices[SHMEM_UNUSE_BATCH];
		unsigned int n = 0;
		XA_STATE(xas, &mapping->i_pages, start);
		void *entry;

		rcu_read_lock();
		xas_for_each(&xas, entry, ULONG_MAX) {
			if (xas_retry(&xas, entry))
				continue;
			// Folios are already in memory, and poisoned values name no slot; trying the latter
			// would only fail again.
			if (!xa_is_value(entry) || (unsigned long)entry == SHMEM_POISONED_SWAP_VALUE)
				continue;
			swp_entry_t swp = {xa_to_value(entry)};
			if (swp_type(swp) != type)
				continue;
			indices[n] = xas.xa_index;
			values[n++] = entry;
			if (n == SHMEM_UNUSE_BATCH)
				break;
			if (need_resched()) {
				// The cursor must be paused before RCU is dropped, since the tree node it points
				// to could be freed meanwhile.
				xas_pause(&xas);
				rcu_read_unlock();
				cond_resched();
				rcu_read_lock();
			}
		}
		rcu_read_unlock();
		if (!n)
			return 0;
		for (unsigned int i = 0; i < n; i++) {
			struct folio *folio = (struct folio *)values[i];
			int error = shmem_swap_in_folio(inode, indices[i], &folio, SHMEM_GET_CACHE,
							mapping_gfp_mask(mapping), nullptr, nullptr);
			if (!error) {
				shmem_folio_release(folio);
				continue;
			}
			// Out of memory ends the attempt. Other failures are passed over, and the next search
			// finds the entry again if it is still there.
			if (error == -ENOMEM)
				return error;
		}
		// Starts again at the last index, not after it: an entry already handled no longer
		// matches, while one that failed gets another try.
		start = indices[n - 1];
		cond_resched();
	}
}

// Walks the list of inodes with swapped pages and brings back those that lie in one swap area. The
// mutex is dropped around the swap-ins, which can sleep, and the first error ends the walk.
int shmem_unuse_swap_area(unsigned int type)
{
	struct shmem_inode *info, *next;
	int error = 0;

	// A look without the mutex, to return quickly when nothing has been swapped out.
	if (list_empty(&shmem_swapped_inodes))
		return 0;
	mutex_lock(&shmem_swapped_inodes_lock);
	list_for_each_entry_safe(info, next, &shmem_swapped_inodes, swapped_link) {
		// Leftovers of pages since read back or truncated, or of a swap-out that failed after
		// listing its inode.
		if (!info->pages_swapped) {
			list_del_init(&info->swapped_link);
			continue;
		}
		// A pin against eviction: an unmount could free a referenced inode.
		atomic_inc(&info->stop_eviction);
		mutex_unlock(&shmem_swapped_inodes_lock);
		error = shmem_unuse_inode_entries(&info->vfs_inode, type);
		cond_resched();
		mutex_lock(&shmem_swapped_inodes_lock);
		next = list_next_entry(info, swapped_link);
		if (!info->pages_swapped)
			list_del_init(&info->swapped_link);
		if (atomic_dec_and_test(&info->stop_eviction))
			wake_up_var(&info->stop_eviction);
		if (error)
			break;
	}
	mutex_unlock(&shmem_swapped_inodes_lock);
	return error;
}

/* ---- File reads, writes, seeking and mapping ---- */

static int shmem_write_begin_folio(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
				   struct page **pagep, void **fsdata)
{
	struct inode *inode = mapping->host;
	struct shmem_inode *info = SHMEM_I(inode);
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	struct folio *folio;
	int error;

	(void)file;
	(void)fsdata;
	// Called with the inode lock held by shmem_write_iter. Seals are tested before a page is
	// allocated, so a refused write leaves no page behind.
	if (unlikely(info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)))
		return -EPERM;
	// Under the grow seal a write may change existing bytes but not reach past the end, not even
	// in part.
	if (unlikely((info->seals & F_SEAL_GROW) && pos + len > inode->i_size))
		return -EPERM;
	error = shmem_get_folio_mode(inode, index, &folio, SHMEM_GET_WRITE, mapping_gfp_mask(mapping), nullptr, nullptr);
	if (error)
		return error;
	*pagep = folio_page(folio, index - folio->page.index);
	return 0;
}

// Zeroes [0, from) and [to, size) of a folio and marks its pages' data cache unclean.
static void shmem_zero_folio_segments(struct folio *folio, size_t from, size_t to)
{
	memset(folio_address(folio), 0, from);
	memset((char *)folio_address(folio) + to, 0, folio_size(folio) - to);
	for (unsigned long i = 0; i < folio_nr_pages(folio); i++)
		page_flag_clear(folio_page(folio, i), PG_arch_1);
}

// Completes a write after the copy: raises the size, settles the unwritten parts of a new page,
// and releases the folio that shmem_write_begin_folio returned locked.
static int shmem_write_end_folio(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
				 unsigned int copied, struct page *page, void *fsdata)
{
	struct folio *folio = page_folio(page);
	struct inode *inode = mapping->host;

	(void)file;
	(void)len;
	(void)fsdata;
	if (pos + copied > inode->i_size)
		inode->i_size = pos + copied;
	if (!folio_flag(folio, PG_uptodate)) {
		// A new page holds stale memory outside the copied bytes. Writing 100 bytes at position
		// 5000 with 4096-byte pages zeroes 0 to 903 and 1004 to the end. This must precede the
		// up-to-date flag, which lets readers see the page.
		if (copied < folio_size(folio)) {
			size_t from = (size_t)(pos & (folio_size(folio) - 1));
			shmem_zero_folio_segments(folio, from, from + copied);
		}
		page_flag_set(&folio->page, PG_uptodate);
	}
	folio_mark_dirty(folio);
	shmem_folio_release(folio);
	return (int)copied;
}

static void shmem_file_touch_atime(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

// The folio at index for a read, unlocked, or none for a hole: 0, an
// error, or 1 when the file shrank meanwhile (the read ends without error).
static int shmem_read_folio_at(struct inode *inode, unsigned long index, struct folio **foliop)
{
	int error = shmem_get_folio_mode(inode, index, foliop, SHMEM_GET_READ, mapping_gfp_mask(inode->i_map), nullptr,
					 nullptr);

	// The lookup uses -EINVAL for an index past the end. The positive 1 stops the read loops, and
	// their final min(error, 0) turns it into a plain end of file.
	if (error == -EINVAL)
		return 1;
	if (!error && *foliop)
		folio_unlock(*foliop);
	return error;
}

// Copies page by page until the buffer is full or the file ends. Holes read as zeros without
// allocating anything, and the size is read again after each lookup because the inode lock is not
// taken.
static ssize_t shmem_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	struct address_space *mapping = inode->i_map;
	unsigned long index = (unsigned long)(iocb->ki_pos >> PAGE_SHIFT);
	size_t offset = (size_t)(iocb->ki_pos & (PAGE_SIZE - 1));
	ssize_t retval = 0;
	int error = 0;

	for (;;) {
		struct folio *folio = nullptr;
		loff_t size = READ_ONCE(inode->i_size);
		unsigned long end_index = (unsigned long)(size >> PAGE_SHIFT);
		size_t nr, copied;

		// Stops at the end of the file. With a size of 6000 and 4096-byte pages, end_index is 1
		// and the last page has 1904 valid bytes, so offset 1904 on page 1 is the end.
		if (index > end_index || (index == end_index && (size_t)(size & (PAGE_SIZE - 1)) <= offset))
			break;
		error = shmem_read_folio_at(inode, index, &folio);
		if (error)
			break;
		// The file may have shrunk during the lookup. At position 5000 in that file nr is 1904 -
		// 904 = 1000, so bytes past the end are not handed out.
		size = READ_ONCE(inode->i_size);
		end_index = (unsigned long)(size >> PAGE_SHIFT);
		nr = PAGE_SIZE;
		if (index == end_index)
			nr = (size_t)(size & (PAGE_SIZE - 1));
		if (index > end_index || nr <= offset) {
			if (folio)
				folio_put_refs(folio, 1);
			break;
		}
		nr -= offset;
		if (folio) {
			struct page *page = folio_page(folio, index - folio->page.index);
			// Writers through other virtual addresses may have dirtied the data cache.
			if (atomic_read(&mapping->i_mmap_writable) > 0)
				page_flag_clear(page, PG_arch_1);
			if (!offset)
				folio_mark_accessed(folio);
			copied = copy_page_to_iter(page, offset, nr, to);
			folio_put_refs(folio, 1);
		} else if (user_backed_iter(to)) {
			// The zero page copies faster than user memory is cleared.
			copied = copy_page_to_iter(virt_to_page(empty_zero_page), offset, nr, to);
		} else {
			// A pipe must not get the same page twice in a row.
			copied = iov_iter_zero(nr, to);
		}
		retval += (ssize_t)copied;
		offset += copied;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		if (!iov_iter_count(to))
			break;
		// The destination still had room but took less than offered, so its memory could not be
		// written.
		if (copied < nr) {
			error = -EFAULT;
			break;
		}
		cond_resched();
	}
	iocb->ki_pos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
	shmem_file_touch_atime(file);
	// Bytes already copied take precedence over an error, which a following read will meet again.
	return retval ? retval : min(error, 0);
}

// Writers are serialised by the inode lock, which shmem_write_begin_folio and
// shmem_write_end_folio rely on when they test and raise the size. A check result of 0 means there
// is nothing to write and is returned as it is.
static ssize_t shmem_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	ssize_t ret;

	inode_lock(inode);
	ret = generic_write_checks(iocb, from);
	if (ret <= 0)
		goto unlock;
	ret = file_remove_privs(iocb->ki_filp);
	if (ret)
		goto unlock;
	ret = file_update_time(iocb->ki_filp);
	if (ret)
		goto unlock;
	ret = generic_perform_write(iocb, from);
unlock:
	inode_unlock(inode);
	return ret;
}

static void zero_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	(void)pipe;
	(void)buf;
}

static bool zero_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	(void)pipe;
	(void)buf;
	return false;
}

static bool zero_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	(void)pipe;
	(void)buf;
	return true;
}

// The shared zero page in a pipe: never stolen, never freed.
const struct pipe_buf_operations shmem_zero_pipe_buf_ops = {
	.release = zero_buf_release,
	.try_steal = zero_buf_try_steal,
	.get = zero_buf_get,
};

static ssize_t shmem_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags)
{
	// Puts the file's own pages into a pipe without copying, and the shared zero page for holes.
	// Each buffer takes its own page reference, so the one from the lookup is dropped after every
	// step.
	struct inode *inode = file_inode(in);
	struct address_space *mapping = inode->i_map;
	size_t total = 0;
	int error = 0;

	(void)flags;
	// Limits the request to what the free pipe slots can hold, as one slot takes at most one page.
	len = min(len, (size_t)(pipe_space_for_user(pipe->head, pipe->tail, pipe) * PAGE_SIZE));
	while (len) {
		struct folio *folio = nullptr;
		size_t part, n;
		loff_t isize;

		if (*ppos >= READ_ONCE(inode->i_size))
			break;
		error = shmem_read_folio_at(inode, (unsigned long)(*ppos >> PAGE_SHIFT), &folio);
		if (error)
			break;
		isize = READ_ONCE(inode->i_size);
		if (*ppos >= isize) {
			if (folio)
				folio_put_refs(folio, 1);
			break;
		}
		part = min((size_t)(isize - *ppos), len);
		if (folio) {
			if (atomic_read(&mapping->i_mmap_writable) > 0)
				page_flag_clear(&folio->page, PG_arch_1);
			folio_mark_accessed(folio);
			n = splice_folio_to_pipe(pipe, folio, *ppos, part);
			folio_put_refs(folio, 1);
		} else {
			size_t in_page = (size_t)(*ppos & (PAGE_SIZE - 1));

			// One buffer covers a single page, so a hole is sent in pieces that stop at page
			// boundaries.
			n = min(part, (size_t)PAGE_SIZE - in_page);
			if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
				struct pipe_buffer *buf = pipe_buf(pipe, pipe->head);

				*buf = (struct pipe_buffer){
					.page = virt_to_page(empty_zero_page),
					.offset = (unsigned int)in_page,
					.len = (unsigned int)n,
					.ops = &shmem_zero_pipe_buf_ops,
				};
				pipe->head++;
			}
		}
		if (!n)
			break;
		len -= n;
		total += n;
		*ppos += (loff_t)n;
		in->f_ra.prev_pos = *ppos;
		if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
			break;
		cond_resched();
	}
	shmem_file_touch_atime(in);
	return total ? (ssize_t)total : min(error, 0);
}

// Data and hole searches look at the page cache and need the inode lock so that size and pages
// agree; other seeks go to the generic code. A negative result from the search is returned without
// moving the file position.
static loff_t shmem_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;

	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES, inode->i_size);
	if (offset < 0)
		return -ENXIO;
	inode_lock(inode);
	offset = filemap_seek_data_hole(file->f_mapping, offset, inode->i_size, whence);
	if (offset >= 0)
		offset = vfs_setpos(file, offset, SHMEM_MAX_BYTES);
	inode_unlock(inode);
	return offset;
}

// Shared writable mappings of a write-sealed file are refused, while private ones are allowed
// because their writes go to copies.
static int shmem_map_file(struct file *file, struct vm_area_struct *area)
{
	struct inode *inode = file_inode(file);

	if (SHMEM_I(inode)->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
		if ((area->vm_flags & (VM_SHARED | VM_WRITE)) == (VM_SHARED | VM_WRITE))
			return -EPERM;
		// A read-only shared view of a sealed file may never become writable.
		if (area->vm_flags & VM_SHARED)
			area->vm_flags &= ~VM_MAYWRITE;
	}
	shmem_file_touch_atime(file);
	// A file without links, such as kernel-made shared memory, gets the table that
	// shmem_vma_is_anon looks for.
	area->ops = inode->i_nlink ? &shmem_area_ops : &shmem_anon_area_ops;
	return 0;
}

static int shmem_open_file(struct inode *inode, struct file *file)
{
	file->f_mode |= FMODE_CAN_ODIRECT;
	return generic_file_open(inode, file);
}

// The address space's own search function is used if there is one, and the top-down search
// otherwise. A length above TASK_SIZE cannot fit at all.
static unsigned long shmem_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					 unsigned long pgoff, unsigned long flags)
{
	if (len > TASK_SIZE)
		return (unsigned long)-ENOMEM;
	struct mm_struct *mm = current->mm;
	return mm->area_finder ? mm->area_finder(file, addr, len, pgoff, flags)
			       : mmap_get_area_topdown(file, addr, len, pgoff, flags);
}

const struct file_operations shmem_file_ops = {
	.llseek = shmem_llseek,
	.read_iter = shmem_read_iter,
	.write_iter = shmem_write_iter,
	.mmap = shmem_map_file,
	.open = shmem_open_file,
	.fsync = noop_fsync,
	.get_unmapped_area = shmem_unmapped_area,
	.splice_write = iter_file_splice_write,
	.splice_read = shmem_splice_read,
	.fallocate = shmem_file_fallocate,
};

/* ---- Truncation, hole punching and fallocate ---- */

// Drops the file's use of one swap entry if the tree still holds it: 0
// when it did not, 1 when a slot was freed, 2 for a poisoned index (which
// left the counts when it was marked).
static int shmem_free_swap_entry(struct address_space *mapping, unsigned long index, void *value)
{
	XA_STATE(xas, &mapping->i_pages, index);
	void *old;

	xas_lock_irq(&xas);
	old = xas_load(&xas);
	if (old == value)
		xas_store(&xas, nullptr);
	xas_unlock_irq(&xas);
	if (old != value)
		return 0;
	if ((unsigned long)value == SHMEM_POISONED_SWAP_VALUE)
		return 2;
	// Called after the tree lock is released. Having taken the value out of the tree, this caller
	// alone may free the slot.
	swap_free_entry_and_cache((swp_entry_t){xa_to_value(value)});
	return 1;
}

// The folio at an edge of a removed range, locked, or null.
static struct folio *shmem_partial_folio_get(struct inode *inode, unsigned long index)
{
	auto *folio = (struct folio *)filemap_lookup_entry(inode->i_map, index);

	if (!folio)
		return nullptr;
	if (!xa_is_value(folio)) {
		folio_lock(folio);
		if (folio->page.mapping == inode->i_map)
			return folio;
		shmem_folio_release(folio);
	}
	// Swapped out (or gone): read back what lies before the end of file.
	folio = nullptr;
	shmem_get_folio_mode(inode, index, &folio, SHMEM_GET_READ, 0, nullptr, nullptr);
	return folio;
}

// Removes the bytes from lstart to lend inclusive. The first pass takes the folios it can lock at
// once, then the edges are zeroed, and the second pass waits for what is left. With unfalloc set,
// only folios that are not up to date go, which undoes a failed fallocate.
void shmem_remove_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
	struct address_space *mapping = inode->i_map;
	struct shmem_inode *info = SHMEM_I(inode);
	// Rounds inward to whole pages. For bytes 1000 to 9999 with 4096-byte pages, start is 1 and
	// end is 2: page 1 is removed, and the edges on pages 0 and 2 are only zeroed.
	unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long end = lend == -1 ? ULONG_MAX : (unsigned long)((lend + 1) >> PAGE_SHIFT);
	unsigned long indices[FOLIO_BATCH_SIZE];
	struct folio_batch fbatch;
	unsigned long index;
	long freed_swap = 0;

	// The end of preallocation falls inside the removed range, so it moves back to where the range
	// starts.
	if (!unfalloc && info->fallocate_end > start && info->fallocate_end <= end)
		info->fallocate_end = start;

	folio_batch_init(&fbatch);
	index = start;
	while (index < end && filemap_get_locked_entries(mapping, &index, end - 1, &fbatch, indices)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.entries[i];

			if (xa_is_value(folio)) {
				// An entry that changed since it was collected is left for the second pass.
				// Poisoned values are not counted, as they left the swapped count when they were
				// marked.
				if (!unfalloc && shmem_free_swap_entry(mapping, indices[i], folio) == 1)
					freed_swap++;
				continue;
			}
			if (!unfalloc || !folio_flag(folio, PG_uptodate))
				truncate_one_folio(mapping, folio);
			folio_unlock(folio);
		}
		// Swap values are not folios and hold no reference, so they must be taken out of the batch
		// before it is released.
		folio_batch_drop_value_entries(&fbatch);
		folio_batch_release(&fbatch);
		cond_resched();
	}

	// An undo removes the failed fallocate's folios whole: no edges to zero.
	if (!unfalloc) {
		bool same = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
		struct folio *folio = shmem_partial_folio_get(inode, (unsigned long)(lstart >> PAGE_SHIFT));

		if (folio) {
			loff_t folio_end = ((loff_t)folio->page.index << PAGE_SHIFT) + (loff_t)folio_size(folio);
			// Compared as unsigned, so an end of -1 counts as beyond the folio and does not look
			// like an end inside it.
			same = (u64)lend < (u64)folio_end;
			// The zeroed part must not be lost to reclaim.
			folio_mark_dirty(folio);
			truncate_partial_folio(folio, lstart, lend);
			shmem_folio_release(folio);
		}
		if (!same && (folio = shmem_partial_folio_get(inode, (unsigned long)(lend >> PAGE_SHIFT)))) {
			folio_mark_dirty(folio);
			truncate_partial_folio(folio, lstart, lend);
			shmem_folio_release(folio);
		}
	}

	index = start;
	while (index < end) {
		cond_resched();
		if (!filemap_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
			// Only a truncation to the end sweeps until nothing is left.
			if (index == start || end != ULONG_MAX)
				break;
			index = start;
			continue;
		}
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.entries[i];

			if (xa_is_value(folio)) {
				if (unfalloc)
					continue;
				int freed = shmem_free_swap_entry(mapping, indices[i], folio);
				if (!freed) {
					// Swapped in meanwhile: go over it again.
					index = indices[i];
					break;
				}
				freed_swap += freed == 1;
				continue;
			}
			folio_lock(folio);
			if (!unfalloc || !folio_flag(folio, PG_uptodate)) {
				if (folio->page.mapping != mapping) {
					// Swapped out meanwhile.
					folio_unlock(folio);
					index = indices[i];
					break;
				}
				truncate_one_folio(mapping, folio);
			}
			folio_unlock(folio);
		}
		folio_batch_drop_value_entries(&fbatch);
		folio_batch_release(&fbatch);
	}
	// Takes the freed swap entries off the swapped count; the recount then sees those and the
	// removed pages as gone and returns their blocks.
	shmem_recalc_counts(inode, 0, -freed_swap);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	shmem_remove_range(inode, lstart, lend, false);
	inode->i_mtime_ts = inode_set_ctime_current(inode);
	inode_maybe_inc_iversion(inode, true);
}

// The inode lock of faults and swap-out, so they see either no state or a complete one. A null
// state must be published before the caller's stack frame ends.
static void shmem_falloc_publish(struct inode *inode, struct shmem_falloc_state *state)
{
	spin_lock(&SHMEM_I(inode)->lock);
	inode->i_fs_private = state;
	spin_unlock(&SHMEM_I(inode)->lock);
}

static long shmem_punch_hole(struct file *file, struct inode *inode, loff_t offset, loff_t len)
{
	// Frees a range while the file keeps its size. The range is published first so that faults
	// wait, then unmapped, then removed; without the wait, a busy reader could refill the hole as
	// fast as it is emptied.
	struct shmem_inode *info = SHMEM_I(inode);
	DECLARE_WAIT_QUEUE_HEAD(punch_queue);
	struct shmem_falloc_state state = {};
	loff_t unmap_start = round_up(offset, (loff_t)PAGE_SIZE);
	// Only whole pages are unmapped. For offset 1000 and length 2000 with 4096-byte pages, the
	// start is 4096 and the end is -1, so nothing is unmapped, and the published range from 1 to 0
	// matches no fault.
	loff_t unmap_end = round_down(offset + len, (loff_t)PAGE_SIZE) - 1;

	(void)file;
	if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
		return -EPERM;
	state.punch_queue = &punch_queue;
	state.start = (unsigned long)(unmap_start >> PAGE_SHIFT);
	state.next = (unsigned long)((unmap_end + 1) >> PAGE_SHIFT);
	shmem_falloc_publish(inode, &state);
	// Copy-on-write copies stay: a punched hole is not a truncation.
	if (unmap_end > unmap_start)
		unmap_mapping_range(inode->i_map, unmap_start, unmap_end + 1 - unmap_start, false);
	shmem_truncate_range(inode, offset, offset + len - 1);
	// Clearing the pointer and waking the waiters happen under one lock, so no fault can join the
	// queue afterwards. The queue goes away when this function returns.
	spin_lock(&SHMEM_I(inode)->lock);
	inode->i_fs_private = nullptr;
	wake_up_all(&punch_queue);
	WARN_ON_ONCE(waitqueue_active(&punch_queue));
	spin_unlock(&SHMEM_I(inode)->lock);
	return 0;
}

static long shmem_allocate_range(struct inode *inode, int mode, loff_t offset, loff_t len)
{
	// Gives each page in the range memory now, so that later writes there do not run out of
	// blocks. New folios stay not up to date, which marks them as belonging to this call: a
	// failure removes them and keeps the data that was there before.
	struct shmem_inode *info = SHMEM_I(inode);
	struct shmem_super *sbinfo = SHMEM_SB(inode->i_super);
	struct shmem_falloc_state state = {};
	unsigned long start, end, index, saved_end;
	int error;

	error = inode_newsize_ok(inode, offset + len);
	if (error)
		return error;
	if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size)
		return -EPERM;
	start = (unsigned long)(offset >> PAGE_SHIFT);
	// Rounds outward to cover partly touched pages: offset 1000 and length 4096 with 4096-byte
	// pages give start 0 and end 2.
	end = (unsigned long)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
	// A request that can never fit would only push other pages to swap.
	if (sbinfo->block_limit && end - start > sbinfo->block_limit)
		return -ENOSPC;
	// The range from start to next is what has been handled so far. Reclaim tests it to find out
	// whether a page belongs to this fallocate.
	state.start = state.next = start;
	shmem_falloc_publish(inode, &state);
	saved_end = info->fallocate_end;
	if (info->fallocate_end < end)
		info->fallocate_end = end;

	for (index = start; index < end;) {
		struct folio *folio = nullptr;

		// Checked before each page, so a long request can be interrupted. The second test means
		// reclaim is already after the new pages, and adding more would not help.
		if (signal_pending(current))
			error = -EINTR;
		else if (state.unswapped_count > state.falloced_count)
			error = -ENOMEM;
		else
			error = shmem_get_folio_mode(inode, index, &folio, SHMEM_GET_FALLOC,
						     mapping_gfp_mask(inode->i_map), nullptr, nullptr);
		if (error) {
			info->fallocate_end = saved_end;
			// Only this call's folios are still not up to date.
			if (index > start)
				shmem_remove_range(inode, (loff_t)start << PAGE_SHIFT, ((loff_t)index << PAGE_SHIFT) - 1,
						   true);
			goto out;
		}
		index = folio->page.index + folio_nr_pages(folio);
		// An index that wrapped to 0 would start the loop over from the beginning; the largest
		// value ends it.
		if (!index)
			index = ULONG_MAX;
		// Only folios that are still unwritten count as added by the fallocate; those with data
		// were there before or have been zeroed.
		if (!folio_flag(folio, PG_uptodate))
			state.falloced_count += index - state.next;
		state.next = index;
		// Dirty, so that reclaim swaps it out rather than dropping it.
		folio_mark_dirty(folio);
		shmem_folio_release(folio);
		cond_resched();
	}
	// The size grows only after the whole range has been allocated, so a failed call does not
	// leave a longer file.
	if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
		inode->i_size = offset + len;
out:
	shmem_falloc_publish(inode, nullptr);
	return error;
}

// Runs both operations under the inode lock, so neither overlaps a write, another fallocate or a
// data search, and i_fs_private has one user at a time.
long shmem_file_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	long error;

	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;
	inode_lock(inode);
	if (mode & FALLOC_FL_PUNCH_HOLE)
		error = shmem_punch_hole(file, inode, offset, len);
	else
		error = shmem_allocate_range(inode, mode, offset, len);
	// A range that was changed counts as a modification of the file; a failed call skips this.
	if (!error)
		file_modified(file);
	inode_unlock(inode);
	return error;
}

/* ---- Kernel-internal files and shared anonymous memory ---- */

static struct file *shmem_setup_file(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags,
				     unsigned int inode_flags)
{
	struct inode *inode;
	struct file *file;
	// Without the no-reserve flag the whole size is committed here, in pages. From the moment the
	// inode has its size, eviction returns that charge; until then the error paths must do it
	// themselves.
	long pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	bool charged = false;

	if (IS_ERR(mnt))
		return (struct file *)mnt;
	if (size < 0 || size > SHMEM_MAX_BYTES)
		return (struct file *)ERR_PTR(-EINVAL);
	if (!(flags & SHMEM_NORESERVE)) {
		if (__vm_enough_memory(current->mm, pages, capable(CAP_SYS_ADMIN)))
			return (struct file *)ERR_PTR(-ENOMEM);
		charged = true;
	}
	// Files made here get the plain owner mapping, so a mount with a different one is refused.
	if (mnt_idmap(mnt) != &nop_mnt_idmap) {
		if (charged)
			vm_committed_add(-pages);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	inode = shmem_new_inode(mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, flags);
	if (IS_ERR(inode)) {
		if (charged)
			vm_committed_add(-pages);
		return (struct file *)inode;
	}
	inode->i_attr_flags |= inode_flags;
	inode->i_size = size;
	// The file has no name, so its link count is 0 and the inode goes away with the last file
	// reference.
	clear_nlink(inode);
	file = alloc_file_pseudo(inode, mnt, name, O_RDWR, &shmem_file_ops);
	// Dropping the inode gives the charge back through eviction.
	if (IS_ERR(file))
		iput(inode);
	return file;
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return shmem_setup_file(shmem_internal_mount, name, size, flags, 0);
}

struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags)
{
	return shmem_setup_file(mnt, name, size, flags, 0);
}

// Like shmem_file_setup, but the inode is marked private to the kernel.
struct file *shmem_kernel_file_setup_private(const char *name, loff_t size, unsigned long flags)
{
	return shmem_setup_file(shmem_internal_mount, name, size, flags, IFL_PRIVATE);
}

// Backs a shared anonymous area with an unnamed file of the same length. The area takes over the
// new file's reference, and the reference to a file it had before is dropped.
int shmem_setup_zero_mapping(struct vm_area_struct *area)
{
	loff_t size = (loff_t)(area->end - area->start);
	// An area mapped without reservation gets a no-reserve file.
	struct file *file = shmem_kernel_file_setup_private("dev/zero", size, area->vm_flags & VM_NORESERVE ? SHMEM_NORESERVE : 0);

	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (area->file)
		fput(area->file);
	area->file = file;
	area->ops = &shmem_anon_area_ops;
	return 0;
}

bool shmem_vma_is_anon(const struct vm_area_struct *area) { return area->ops == &shmem_anon_area_ops; }

// Pins or unpins a shared memory segment by marking its mapping unevictable. The charge to the
// user comes first, so a refusal changes nothing; repeated locks or unlocks do nothing, which
// keeps charge and uncharge in pairs.
int shmem_lock_in_memory(struct file *file, bool lock, struct ucounts *ucounts)
{
	struct inode *inode = file_inode(file);
	struct shmem_inode *info = SHMEM_I(inode);

	// The segment's lock serialises callers.
	if (lock && !(info->shm_flags & SHMEM_LOCKED)) {
		if (!shm_lock_charge_user((size_t)inode->i_size, ucounts))
			return -ENOMEM;
		info->shm_flags |= SHMEM_LOCKED;
		set_bit(AS_UNEVICTABLE, &file->f_mapping->flags);
	} else if (!lock && (info->shm_flags & SHMEM_LOCKED) && ucounts) {
		// Uses the same size as the charge did. Pages already set aside as unevictable are not
		// moved here; shmem_unlock_mapping_folios does that.
		shm_lock_uncharge_user((size_t)inode->i_size, ucounts);
		info->shm_flags &= ~SHMEM_LOCKED;
		clear_bit(AS_UNEVICTABLE, &file->f_mapping->flags);
	}
	return 0;
}

// After an unlock, walks the cached pages in batches and puts those that can be reclaimed again
// back on the normal lists. It stops as soon as the mapping is marked unevictable once more.
void shmem_unlock_mapping_folios(struct address_space *mapping)
{
	struct folio_batch fbatch;
	unsigned long index = 0;

	folio_batch_init(&fbatch);
	// Someone may lock the mapping again meanwhile.
	while (!test_bit(AS_UNEVICTABLE, &mapping->flags) && filemap_get_folios(mapping, &index, ULONG_MAX, &fbatch)) {
		check_move_unevictable_folios(&fbatch);
		folio_batch_release(&fbatch);
		cond_resched();
	}
}
