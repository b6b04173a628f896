/*
 * The library that memory and pseudo file systems are assembled from: the
 * dentry cache holds their whole tree, directories are read through a
 * cursor or by stable offsets, and small files are served from buffers.
 */
#include <zelvo/fs.h>
#include <zelvo/fs_types.h>
#include <zelvo/fsnotify.h>
#include <zelvo/pseudo_fs.h>
#include <zelvo/statfs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/cred.h>
#include <zelvo/slab.h>
#include <zelvo/gfp.h>
#include <zelvo/pfn.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/mutex.h>
#include <zelvo/kstrtox.h>
#include <zelvo/sprintf.h>
#include <zelvo/printk.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/atomic.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>
#include <uapi/fs.h>
#include <zelvo/buffer_head.h>
#include <zelvo/blkdev.h>

#define NAME_MAX_LEN 255
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
#define RENAME_EXCHANGE 2
#endif
// Offsets of offset directories: 0 ".", 1 "..", 2 the first entry, then entries, then the end.
#define DIR_OFFSET_MIN 3
#define DIR_OFFSET_MAX 0x7ffffffe
#define DIR_OFFSET_EOD 0x7fffffff

static_assert(sizeof(struct simple_transaction_argresp) + SIMPLE_TRANSACTION_LIMIT == PAGE_SIZE);

/* ---- Buffer helpers ---- */

// The part of a buffer of available bytes that a transfer of count bytes at
// *ppos covers: its length (0: nothing), or -EINVAL for a negative position.
static ssize_t buffer_span(size_t count, const loff_t *ppos, size_t available)
{
	loff_t pos = *ppos;

	if (pos < 0)
		return -EINVAL;
	if ((unsigned long long)pos >= available || !count)
		return 0;
	return (ssize_t)(count < available - (size_t)pos ? count : available - (size_t)pos);
}

// A user copy that left `left` of n bytes: what moved (advancing *ppos), or -EFAULT when nothing did.
static ssize_t buffer_copied(loff_t *ppos, size_t n, size_t left)
{
	if (left == n)
		return -EFAULT;
	*ppos += (loff_t)(n - left);
	return (ssize_t)(n - left);
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	ssize_t n = buffer_span(count, ppos, available);

	if (n <= 0)
		return n;
	memcpy(to, (const char *)from + *ppos, (size_t)n);
	*ppos += n;
	return n;
}

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	ssize_t n = buffer_span(count, ppos, available);

	if (n <= 0)
		return n;
	return buffer_copied(ppos, (size_t)n, copy_to_user(to, (const char *)from + *ppos, (size_t)n));
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from,
			       size_t count)
{
	ssize_t n = buffer_span(count, ppos, available);

	if (n <= 0)
		return n;
	return buffer_copied(ppos, (size_t)n, copy_from_user((char *)to + *ppos, from, (size_t)n));
}

/* ---- Trivial operations ---- */

int always_delete_dentry(const struct dentry *dentry)
{
	(void)dentry;
	return 1;
}

const struct dentry_operations simple_dentry_operations = {
	.d_delete = always_delete_dentry,
};

ssize_t generic_read_dir(struct file *filp, char __user *buf, size_t siz, loff_t *ppos)
{
	(void)filp;
	(void)buf;
	(void)siz;
	(void)ppos;
	return -EISDIR;
}

// The data range is written outside the inode lock; the buffers and the
// inode itself under it, so that a concurrent change of either waits.
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err = file_write_and_wait_range(file, start, end);

	if (err)
		return err;
	inode_lock(inode);
	err = fsync_inode_buffers_and_metadata(file, datasync);
	inode_unlock(inode);
	return err;
}

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct block_device *bdev = file->f_mapping->host->i_super->s_bdev;
	int err = __generic_file_fsync(file, start, end, datasync);

	if (!err && bdev)
		err = blkdev_issue_flush(bdev);
	return err;
}

int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	(void)file;
	(void)start;
	(void)end;
	(void)datasync;
	return 0;
}

ssize_t noop_direct_IO(struct kiocb *iocb, struct iov_iter *iter)
{
	(void)iocb;
	(void)iter;
	return -EINVAL;
}

int simple_nosetlease(struct file *file, int arg, struct file_lock **flp, void **priv)
{
	(void)file;
	(void)arg;
	(void)flp;
	(void)priv;
	return -EINVAL;
}

const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	(void)dentry;
	(void)done;
	return inode->i_special.i_link;
}

const struct inode_operations simple_symlink_inode_operations = {
	.get_link = simple_get_link,
};

void kfree_link(void *p) { kfree(p); }

// Names compare exactly here: there is no case folding to set up.
void generic_set_encrypted_ci_d_ops(struct dentry *dentry) { (void)dentry; }

int simple_open(struct inode *inode, struct file *file)
{
	if (inode->i_fs_private)
		file->private_data = inode->i_fs_private;
	return 0;
}

struct timespec64 simple_inode_init_ts(struct inode *inode)
{
	struct timespec64 ts = inode_set_ctime_current(inode);

	inode->i_atime_ts = ts;
	inode->i_mtime_ts = ts;
	return ts;
}

void simple_rename_timestamp(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry)
{
	old_dir->i_mtime_ts = inode_set_ctime_current(old_dir);
	if (new_dir != old_dir)
		new_dir->i_mtime_ts = inode_set_ctime_current(new_dir);
	inode_set_ctime_current(d_inode(old_dentry));
	if (d_inode(new_dentry))
		inode_set_ctime_current(d_inode(new_dentry));
}

int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks)
{
	u64 last_fs_block = num_blocks - 1;
	u64 last_fs_page;

	if (unlikely(num_blocks == 0))
		return 0;
	if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
		return -EINVAL;
	last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
	// Sector numbers and page indexes are 64 and 32 bits wide here.
	if (last_fs_block > (~0ULL) >> (blocksize_bits - 9) || last_fs_page > (u64)(~0UL))
		return -EFBIG;
	return 0;
}

// The lowest bit of the change counter says the value was queried since
// the last increment: only then does a change have to be visible.
#define I_VERSION_QUERIED 1ULL
#define I_VERSION_INCREMENT 2ULL

bool inode_maybe_inc_iversion(struct inode *inode, bool force)
{
	u64 cur, new_val;

	smp_mb();
	cur = (u64)atomic64_read(&inode->i_change_counter);
	do {
		if (!force && !(cur & I_VERSION_QUERIED))
			return false;
		new_val = (cur & ~I_VERSION_QUERIED) + I_VERSION_INCREMENT;
		u64 seen = (u64)atomic64_cmpxchg(&inode->i_change_counter, (s64)cur, (s64)new_val);
		if (seen == cur)
			break;
		cur = seen;
	} while (true);
	return true;
}

u64 inode_query_iversion(struct inode *inode)
{
	u64 cur, new_val;

	cur = (u64)atomic64_read(&inode->i_change_counter);
	do {
		if (cur & I_VERSION_QUERIED) {
			smp_mb();
			break;
		}
		new_val = cur | I_VERSION_QUERIED;
		u64 seen = (u64)atomic64_cmpxchg(&inode->i_change_counter, (s64)cur, (s64)new_val);
		if (seen == cur)
			break;
		cur = seen;
	} while (true);
	return cur >> 1;
}

/* ---- Memory trees ---- */

static inline bool simple_positive(const struct dentry *dentry)
{
	return d_really_is_positive(dentry) && !d_unhashed(dentry);
}

struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	(void)dir;
	(void)flags;
	if (dentry->d_name.len > NAME_MAX_LEN)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	if (!dentry->d_sb->s_d_op)
		d_set_d_op(dentry, &simple_dentry_operations);
	d_add(dentry, nullptr);
	return nullptr;
}

const struct inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);

	dir->i_mtime_ts = dir->i_ctime_ts = inode_set_ctime_current(inode);
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	dir->i_mtime_ts = dir->i_ctime_ts = inode_set_ctime_current(inode);
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

int simple_empty(struct dentry *dentry)
{
	struct dentry *child;
	int ret = 0;

	spin_lock(&dentry->d_lockref.lock);
	list_for_each_entry(child, &dentry->d_children, d_child_link) {
		spin_lock(&child->d_lockref.lock);
		if (simple_positive(child)) {
			spin_unlock(&child->d_lockref.lock);
			goto out;
		}
		spin_unlock(&child->d_lockref.lock);
	}
	ret = 1;
out:
	spin_unlock(&dentry->d_lockref.lock);
	return ret;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(d_inode(dentry));
	simple_unlink(dir, dentry);
	drop_nlink(dir);
	return 0;
}

int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			   struct dentry *new_dentry)
{
	bool old_is_dir = d_is_dir(old_dentry);
	bool new_is_dir = d_is_dir(new_dentry);

	// The ".." link of a directory follows it to its new parent.
	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

int simple_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		  struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	bool they_are_dirs = d_is_dir(old_dentry);

	(void)idmap;
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (d_really_is_positive(new_dentry)) {
		simple_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

// Attribute changes of an inode that lives only in memory: the size moves
// the page cache with it.
int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	int error = setattr_prepare(idmap, dentry, iattr);

	if (error)
		return error;
	if ((iattr->ia_valid & ATTR_SIZE) && iattr->ia_size != inode->i_size)
		truncate_setsize(inode, iattr->ia_size);
	setattr_copy(idmap, inode, iattr);
	mark_inode_dirty(inode);
	return 0;
}

// The next positive hashed child of parent after prev (from the start when
// prev is null), referenced; prev's reference is dropped.
static struct dentry *find_next_child(struct dentry *parent, struct dentry *prev)
{
	struct dentry *child = nullptr;
	struct list_head *p = prev ? prev->d_child_link.next : parent->d_children.next;

	spin_lock(&parent->d_lockref.lock);
	for (; p != &parent->d_children; p = p->next) {
		struct dentry *d = list_entry(p, struct dentry, d_child_link);

		if (d->d_flags & DCACHE_DENTRY_CURSOR)
			continue;
		if (simple_positive(d)) {
			spin_lock(&d->d_lockref.lock);
			if (simple_positive(d))
				child = dget_dlock(d);
			spin_unlock(&d->d_lockref.lock);
			if (likely(child))
				break;
		}
	}
	spin_unlock(&parent->d_lockref.lock);
	dput(prev);
	return child;
}

void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *))
{
	struct dentry *self = dget(dentry);

	// Depth first without recursion: descend to a leaf, remove it, climb.
	while (true) {
		struct dentry *victim = nullptr, *child;
		struct inode *inode = d_inode(self);

		inode_lock(inode);
		if (d_is_dir(self))
			inode->i_attr_flags |= IFL_DEAD;
		while ((child = find_next_child(self, victim)) == nullptr) {
			inode_set_ctime_current(inode);
			clear_nlink(inode);
			inode_unlock(inode);
			victim = self;
			self = self->d_parent;
			inode = d_inode(self);
			inode_lock(inode);
			if (simple_positive(victim)) {
				// Mounts on it are detached, not lost.
				d_invalidate(victim);
				if (d_is_dir(victim))
					fsnotify_rmdir(inode, victim);
				else
					fsnotify_unlink(inode, victim);
				if (callback)
					callback(victim);
				dput(victim); // the creation reference
			}
			if (victim == dentry) {
				inode->i_mtime_ts = inode_set_ctime_current(inode);
				if (d_is_dir(dentry))
					drop_nlink(inode);
				inode_unlock(inode);
				dput(dentry);
				return;
			}
		}
		inode_unlock(inode);
		self = child;
	}
}

/* ---- Directories read through a cursor ---- */

/*
 * The count-th positive child after p in the cursor's directory,
 * referenced (last's reference is dropped). Other readers' cursors are
 * skipped; before yielding the processor the cursor is parked at the scan
 * position so that the list may change meanwhile.
 */
static struct dentry *scan_positives(struct dentry *cursor, struct list_head *p, loff_t count,
				     struct dentry *last)
{
	struct dentry *dentry = cursor->d_parent, *found = nullptr;

	spin_lock(&dentry->d_lockref.lock);
	while ((p = p->next) != &dentry->d_children) {
		struct dentry *d = list_entry(p, struct dentry, d_child_link);

		if (d->d_flags & DCACHE_DENTRY_CURSOR)
			continue;
		if (simple_positive(d) && !--count) {
			spin_lock(&d->d_lockref.lock);
			if (simple_positive(d))
				found = dget_dlock(d);
			spin_unlock(&d->d_lockref.lock);
			if (likely(found))
				break;
			count = 1;
		}
		if (need_resched()) {
			list_move(&cursor->d_child_link, p);
			p = &cursor->d_child_link;
			spin_unlock(&dentry->d_lockref.lock);
			cond_resched();
			spin_lock(&dentry->d_lockref.lock);
		}
	}
	spin_unlock(&dentry->d_lockref.lock);
	dput(last);
	return found;
}

int dcache_dir_open(struct inode *inode, struct file *file)
{
	(void)inode;
	file->private_data = d_alloc_cursor(file->f_path.dentry);
	return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *inode, struct file *file)
{
	(void)inode;
	dput((struct dentry *)file->private_data);
	return 0;
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;

	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		fallthrough;
	case SEEK_SET:
		if (offset >= 0)
			break;
		fallthrough;
	default:
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		auto *cursor = (struct dentry *)file->private_data;
		struct dentry *to = nullptr;

		inode_lock_shared(dentry->d_inode);
		if (offset > 2)
			to = scan_positives(cursor, &dentry->d_children, offset - 2, nullptr);
		spin_lock(&dentry->d_lockref.lock);
		if (to)
			list_move(&cursor->d_child_link, &to->d_child_link);
		else
			list_del_init(&cursor->d_child_link);
		spin_unlock(&dentry->d_lockref.lock);
		dput(to);
		file->f_pos = offset;
		inode_unlock_shared(dentry->d_inode);
	}
	return offset;
}

int dcache_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	auto *cursor = (struct dentry *)file->private_data;
	struct list_head *anchor = &dentry->d_children;
	struct dentry *next = nullptr;
	struct list_head *p;

	if (!dir_emit_dots(file, ctx))
		return 0;
	if (ctx->pos == 2)
		p = anchor;
	else if (!list_empty(&cursor->d_child_link))
		p = &cursor->d_child_link;
	else
		return 0;

	while ((next = scan_positives(cursor, p, 1, next)) != nullptr) {
		if (!dir_emit(ctx, (const char *)next->d_name.name, (int)next->d_name.len, d_inode(next)->i_number,
			      fs_umode_to_dtype(d_inode(next)->i_mode)))
			break;
		ctx->pos++;
		p = &next->d_child_link;
	}
	// The cursor waits just before the first entry not taken.
	spin_lock(&dentry->d_lockref.lock);
	if (next)
		list_move_tail(&cursor->d_child_link, &next->d_child_link);
	else
		list_del_init(&cursor->d_child_link);
	spin_unlock(&dentry->d_lockref.lock);
	dput(next);
	return 0;
}

const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate_shared = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

// A seek by SEEK_SET or SEEK_CUR (and SEEK_END at eof when eof is not
// negative) to a position in [0, maxsize].
static loff_t dir_setpos_limited(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		break;
	case SEEK_SET:
		break;
	case SEEK_END:
		if (eof >= 0) {
			offset += eof;
			break;
		}
		fallthrough;
	default:
		return -EINVAL;
	}
	if (offset < 0 || offset > maxsize)
		return -EINVAL;
	file->f_pos = offset;
	return offset;
}

/* ---- Offset directories ---- */

static inline u32 dentry_get_offset(const struct dentry *dentry) { return (u32)(unsigned long)dentry->d_fsdata; }
static inline void offset_set(struct dentry *dentry, u32 offset) { dentry->d_fsdata = (void *)(unsigned long)offset; }

static struct offset_ctx *dir_offset_ctx(struct inode *dir) { return dir->i_op->get_offset_ctx(dir); }

void simple_offset_init(struct offset_ctx *octx)
{
	xa_init_flags(&octx->xa, XA_FLAGS_ALLOC1);
	octx->next_offset = DIR_OFFSET_MIN;
}

int simple_offset_add(struct offset_ctx *octx, struct dentry *dentry)
{
	u32 offset;
	int ret;

	if (dentry_get_offset(dentry) != 0)
		return -EBUSY;
	ret = xa_alloc_cyclic(&octx->xa, &offset, dentry, XA_ID_RANGE(DIR_OFFSET_MIN, DIR_OFFSET_MAX),
			      &octx->next_offset, GFP_KERNEL);
	if (ret < 0)
		return ret == -EBUSY ? -ENOSPC : ret;
	offset_set(dentry, offset);
	return 0;
}

void simple_offset_remove(struct offset_ctx *octx, struct dentry *dentry)
{
	u32 offset = dentry_get_offset(dentry);

	if (offset == 0)
		return;
	xa_erase(&octx->xa, offset);
	offset_set(dentry, 0);
}

// Puts dentry at a known offset of the map.
static int simple_offset_replace(struct offset_ctx *octx, struct dentry *dentry, u32 offset)
{
	void *ret = xa_store(&octx->xa, offset, dentry, GFP_KERNEL);

	if (xa_is_err(ret))
		return xa_err(ret);
	offset_set(dentry, offset);
	return 0;
}

int simple_offset_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry)
{
	struct offset_ctx *old_ctx = dir_offset_ctx(old_dir);
	struct offset_ctx *new_ctx = dir_offset_ctx(new_dir);
	u32 new_offset = dentry_get_offset(new_dentry);

	simple_offset_remove(old_ctx, old_dentry);
	// The moved entry takes the replaced one's place in the listing.
	if (new_offset) {
		offset_set(new_dentry, 0);
		return simple_offset_replace(new_ctx, old_dentry, new_offset);
	}
	return simple_offset_add(new_ctx, old_dentry);
}

int simple_offset_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
				  struct dentry *new_dentry)
{
	struct offset_ctx *old_ctx = dir_offset_ctx(old_dir);
	struct offset_ctx *new_ctx = dir_offset_ctx(new_dir);
	u32 old_index = dentry_get_offset(old_dentry);
	u32 new_index = dentry_get_offset(new_dentry);
	int ret;

	simple_offset_remove(old_ctx, old_dentry);
	simple_offset_remove(new_ctx, new_dentry);

	ret = simple_offset_replace(new_ctx, old_dentry, new_index);
	if (ret)
		goto out_restore;
	ret = simple_offset_replace(old_ctx, new_dentry, old_index);
	if (ret) {
		simple_offset_remove(new_ctx, old_dentry);
		goto out_restore;
	}
	ret = simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (ret) {
		simple_offset_remove(new_ctx, old_dentry);
		simple_offset_remove(old_ctx, new_dentry);
		goto out_restore;
	}
	return 0;

out_restore:
	(void)simple_offset_replace(old_ctx, old_dentry, old_index);
	(void)simple_offset_replace(new_ctx, new_dentry, new_index);
	return ret;
}

void simple_offset_destroy(struct offset_ctx *octx) { xa_destroy(&octx->xa); }

static loff_t offset_dir_llseek(struct file *file, loff_t offset, int whence)
{
	return dir_setpos_limited(file, offset, whence, 0xffffffffLL, -1);
}

// The first positive hashed child of parent from p on (p itself
// included), referenced; null at the end of the list.
static struct dentry *offset_find_positive(struct dentry *parent, struct list_head *p)
{
	struct dentry *found = nullptr;

	spin_lock(&parent->d_lockref.lock);
	for (; p != &parent->d_children; p = p->next) {
		struct dentry *d = list_entry(p, struct dentry, d_child_link);

		if (d->d_flags & DCACHE_DENTRY_CURSOR)
			continue;
		spin_lock(&d->d_lockref.lock);
		if (simple_positive(d))
			found = dget_dlock(d);
		spin_unlock(&d->d_lockref.lock);
		if (found)
			break;
	}
	spin_unlock(&parent->d_lockref.lock);
	return found;
}

/*
 * Where a read resumes. The position is the offset of the entry the last
 * read stopped at. If that entry went meanwhile, the read goes on with the
 * entry of the highest offset below it: without renames the child list
 * runs in falling offsets, so that is the entry that followed it, and
 * nothing already returned is returned again. Null: nothing is left.
 */
static struct dentry *offset_resume(struct offset_ctx *octx, loff_t pos)
{
	struct dentry *d = (struct dentry *)xa_load(&octx->xa, (unsigned long)pos);
	unsigned long index;
	void *entry;

	if (!d) {
		xa_for_each_range(&octx->xa, index, entry, DIR_OFFSET_MIN, (unsigned long)pos - 1)
			d = (struct dentry *)entry;
	}
	return d;
}

static void offset_iterate_dir(struct inode *inode, struct dir_context *ctx, struct dentry *dir)
{
	struct offset_ctx *octx = dir_offset_ctx(inode);
	struct dentry *dentry;

	if (ctx->pos == 2) {
		dentry = offset_find_positive(dir, dir->d_children.next);
	} else {
		struct dentry *at = offset_resume(octx, ctx->pos);

		dentry = at ? offset_find_positive(dir, &at->d_child_link) : nullptr;
	}
	while (dentry) {
		struct inode *child = d_inode(dentry);
		struct dentry *next;

		ctx->pos = dentry_get_offset(dentry);
		if (!dir_emit(ctx, (const char *)dentry->d_name.name, (int)dentry->d_name.len, child->i_number,
			      fs_umode_to_dtype(child->i_mode))) {
			// The position stays at this entry: the next read starts with it.
			dput(dentry);
			return;
		}
		next = offset_find_positive(dir, dentry->d_child_link.next);
		dput(dentry);
		dentry = next;
	}
	ctx->pos = DIR_OFFSET_EOD;
}

static int offset_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dir = file->f_path.dentry;

	if (!dir_emit_dots(file, ctx))
		return 0;
	if (ctx->pos != DIR_OFFSET_EOD)
		offset_iterate_dir(d_inode(dir), ctx, dir);
	return 0;
}

const struct file_operations simple_offset_dir_operations = {
	.llseek = offset_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = offset_readdir,
	.fsync = noop_fsync,
};

/* ---- Permanently empty directories ---- */

static struct dentry *empty_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	(void)dir;
	(void)dentry;
	(void)flags;
	return (struct dentry *)ERR_PTR(-ENOENT);
}

static int empty_dir_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	(void)idmap;
	(void)dentry;
	(void)attr;
	return -EPERM;
}

static ssize_t empty_dir_listxattr(struct dentry *dentry, char *list, size_t size)
{
	(void)dentry;
	(void)list;
	(void)size;
	return -EOPNOTSUPP;
}

// Permission and attributes are the generic ones (empty slots).
static const struct inode_operations empty_dir_inode_operations = {
	.lookup = empty_dir_lookup,
	.setattr = empty_dir_setattr,
	.listxattr = empty_dir_listxattr,
};

static loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
	// Only "." at 0 and ".." at 1: the end is 2.
	return dir_setpos_limited(file, offset, whence, 2, 2);
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
	dir_emit_dots(file, ctx);
	return 0;
}

static const struct file_operations empty_dir_operations = {
	.llseek = empty_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = empty_dir_readdir,
	.fsync = noop_fsync,
};

void make_empty_dir_inode(struct inode *inode)
{
	set_nlink(inode, 2);
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
	inode->i_owner_uid = GLOBAL_ROOT_UID;
	inode->i_owner_gid = GLOBAL_ROOT_GID;
	inode->i_devno = 0;
	inode->i_size = 0;
	inode->i_block_bits = PAGE_SHIFT;
	inode->i_sectors = 0;
	inode->i_op = &empty_dir_inode_operations;
	inode->i_op_caps &= (u16)~IOPC_XATTR;
	inode->i_fops = &empty_dir_operations;
}

bool is_empty_dir_inode(struct inode *inode)
{
	return inode->i_fops == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}

/* ---- Super blocks from a table ---- */

int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files)
{
	struct inode *inode;
	struct dentry *root;
	struct dentry *dentry;
	int i;

	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = &simple_super_operations;
	s->s_time_gran = 1;

	inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	// Files take their inode numbers from the table's indexes: the root is 1.
	inode->i_number = 1;
	inode->i_mode = S_IFDIR | 0755;
	simple_inode_init_ts(inode);
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fops = &simple_dir_operations;
	set_nlink(inode, 2);
	root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	for (i = 0; !files->name || files->name[0]; i++, files++) {
		if (!files->name)
			continue;
		// Index 1 collides with the root's inode number.
		if (unlikely(i == 1))
			pr_warn("%s: %s passed in a files array"
				"with an index of 1!\n",
				__func__, s->s_type->name);
		dentry = d_alloc_name(root, files->name);
		if (!dentry)
			goto out;
		inode = new_inode(s);
		if (!inode) {
			dput(dentry);
			goto out;
		}
		inode->i_mode = (umode_t)(S_IFREG | files->mode);
		simple_inode_init_ts(inode);
		inode->i_fops = files->ops;
		inode->i_number = (unsigned long)i;
		// The allocation's reference stays: it is the entry's creation reference.
		d_add(dentry, inode);
	}
	s->s_root = root;
	return 0;
out:
	d_genocide(root);
	shrink_dcache_parent(root);
	dput(root);
	return -ENOMEM;
}

/* ---- Pinned internal mounts ---- */

static DEFINE_SPINLOCK(pin_fs_lock);

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt = nullptr;

	spin_lock(&pin_fs_lock);
	if (unlikely(!*mount)) {
		// Mounting may sleep: not under the lock.
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
		if (IS_ERR(mnt))
			return (int)PTR_ERR(mnt);
		spin_lock(&pin_fs_lock);
		if (!*mount)
			*mount = mnt;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pin_fs_lock);
	// Our own reference, or the spare mount of a race we lost.
	mntput(mnt);
	return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt;

	spin_lock(&pin_fs_lock);
	mnt = *mount;
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

/* ---- Transaction files ---- */

static DEFINE_SPINLOCK(simple_transaction_lock);

char *simple_transaction_get(struct file *file, const char __user *buf, size_t size)
{
	struct simple_transaction_argresp *ar;

	// One byte of the data area stays free for a terminating NUL.
	if (size > SIMPLE_TRANSACTION_LIMIT - 1)
		return (char *)ERR_PTR(-EFBIG);
	ar = (struct simple_transaction_argresp *)get_zeroed_page(GFP_KERNEL);
	if (!ar)
		return (char *)ERR_PTR(-ENOMEM);
	spin_lock(&simple_transaction_lock);
	// Only one write per open file.
	if (file->private_data) {
		spin_unlock(&simple_transaction_lock);
		free_page((unsigned long)ar);
		return (char *)ERR_PTR(-EBUSY);
	}
	file->private_data = ar;
	spin_unlock(&simple_transaction_lock);
	if (copy_from_user(ar->data, buf, size))
		return (char *)ERR_PTR(-EFAULT);
	return ar->data;
}

void simple_transaction_set(struct file *file, size_t n)
{
	auto *ar = (struct simple_transaction_argresp *)file->private_data;

	BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
	// The reply is complete before its length is seen.
	smp_mb();
	ar->size = (u32)n;
}

ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos)
{
	auto *ar = (struct simple_transaction_argresp *)file->private_data;

	if (!ar)
		return 0;
	return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(struct inode *inode, struct file *file)
{
	(void)inode;
	free_page((unsigned long)file->private_data);
	return 0;
}

/* ---- Attribute files ---- */

struct simple_attr {
	int (*get)(void *, u64 *);
	int (*set)(void *, u64);
	char get_buf[24];
	char set_buf[24];
	void *data;
	const char *fmt;
	struct mutex mutex;
};

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt)
{
	auto *attr = (struct simple_attr *)kzalloc(sizeof(struct simple_attr), GFP_KERNEL);

	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_fs_private;
	attr->fmt = fmt;
	__mutex_init(&attr->mutex, "&attr->mutex", nullptr);
	file->private_data = attr;
	// Every read formats the value anew: positions mean nothing.
	file->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

int simple_attr_release(struct inode *inode, struct file *file)
{
	(void)inode;
	kfree(file->private_data);
	return 0;
}

ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	auto *attr = (struct simple_attr *)file->private_data;
	size_t size;
	ssize_t ret;

	if (!attr->get)
		return -EACCES;
	ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	if (*ppos && attr->get_buf[0]) {
		// A continued read goes on with the text of its start.
		size = strlen(attr->get_buf);
	} else {
		u64 val;

		ret = attr->get(attr->data, &val);
		if (ret)
			goto out;
		size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
	}
	ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

static ssize_t simple_attr_write_xsigned(struct file *file, const char __user *buf, size_t len, loff_t *ppos,
					 bool is_signed)
{
	auto *attr = (struct simple_attr *)file->private_data;
	unsigned long long val;
	size_t size;
	ssize_t ret;

	(void)ppos;
	if (!attr->set)
		return -EACCES;
	ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	ret = -EFAULT;
	size = min(sizeof(attr->set_buf) - 1, len);
	if (copy_from_user(attr->set_buf, buf, size))
		goto out;
	attr->set_buf[size] = '\0';
	if (is_signed)
		ret = kstrtoll(attr->set_buf, 0, (long long *)&val);
	else
		ret = kstrtoull(attr->set_buf, 0, &val);
	if (ret)
		goto out;
	ret = attr->set(attr->data, val);
	// Input beyond the buffer is taken and ignored.
	if (ret == 0)
		ret = (ssize_t)len;
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return simple_attr_write_xsigned(file, buf, len, ppos, false);
}

ssize_t simple_attr_write_signed(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	return simple_attr_write_xsigned(file, buf, len, ppos, true);
}

/* ---- Page cache of memory-only files ---- */

// Nothing is stored anywhere else: a page read in is a hole.
static int simple_read_folio(struct file *file, struct folio *folio)
{
	(void)file;
	memset(folio_address(folio), 0, PAGE_SIZE);
	page_flag_set(&folio->page, PG_uptodate);
	folio_unlock(folio);
	return 0;
}

int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		       struct page **pagep, void **fsdata)
{
	struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT));

	(void)file;
	(void)fsdata;
	if (!page)
		return -ENOMEM;
	*pagep = page;
	if (!page_flag_test(page, PG_uptodate) && len != PAGE_SIZE) {
		unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
		char *kaddr = (char *)page_address(page);

		// What the write does not cover must not show old memory.
		memset(kaddr, 0, from);
		memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
	}
	return 0;
}

static int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			    unsigned int copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	loff_t last_pos = pos + copied;

	(void)file;
	(void)fsdata;
	if (!page_flag_test(page, PG_uptodate)) {
		// A short copy leaves the rest of the written range as zeros.
		if (copied < len) {
			unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));

			memset((char *)page_address(page) + from + copied, 0, len - copied);
		}
		page_flag_set(page, PG_uptodate);
	}
	if (last_pos > inode->i_size)
		inode->i_size = last_pos;
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return (int)copied;
}

const struct address_space_operations ram_aops = {
	.read_folio = simple_read_folio,
	// Dirty pages of memory files have nowhere to go: only the page's own bit.
	.dirty_folio = noop_dirty_folio,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

/* ---- Pseudo file systems ---- */

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	buf->f_type = (long)dentry->d_sb->s_magic;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX_LEN;
	return 0;
}

const struct super_operations simple_super_operations = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

static int pseudo_fs_fill_super(struct super_block *s, struct fs_context *fc)
{
	auto *ctx = (struct pseudo_fs_context *)fc->fs_private;
	struct inode *root;

	s->s_maxbytes = 0xffffffffLL << PAGE_SHIFT;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = ctx->magic;
	s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
	s->s_xattr = ctx->xattr;
	s->s_time_gran = 1;
	root = new_inode(s);
	if (!root)
		return -ENOMEM;
	// The root is never looked up from outside: mode 0600 keeps it so.
	root->i_number = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_atime_ts = root->i_mtime_ts = root->i_ctime_ts = current_time(root);
	s->s_root = d_make_root(root);
	if (!s->s_root)
		return -ENOMEM;
	s->s_d_op = ctx->dops;
	return 0;
}

static int pseudo_fs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

static void pseudo_fs_free(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_operations pseudo_fs_context_ops = {
	.free = pseudo_fs_free,
	.get_tree = pseudo_fs_get_tree,
};

struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic)
{
	auto *ctx = (struct pseudo_fs_context *)kzalloc(sizeof(struct pseudo_fs_context), GFP_KERNEL);

	if (likely(ctx)) {
		ctx->magic = magic;
		fc->fs_private = ctx;
		fc->ops = &pseudo_fs_context_ops;
		fc->sb_flags |= SB_NOUSER;
		fc->global = true;
	}
	return ctx;
}

// Pages of anonymous inodes are never written back.
static const struct address_space_operations anon_aops = {
	.dirty_folio = noop_dirty_folio,
};

struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_number = get_next_ino();
	inode->i_map->a_ops = &anon_aops;
	// Dirty from the start, it never joins a dirty list.
	inode->i_state_bits = IST_DIRTY_INODE | IST_DIRTY_PAGES;
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_owner_uid = current_fsuid();
	inode->i_owner_gid = current_fsgid();
	inode->i_attr_flags |= IFL_PRIVATE;
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	return inode;
}

/* ---- File handles of 32-bit inode numbers and generations ---- */

struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	if (fh_len < 2)
		return nullptr;
	if (fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT)
		return (struct dentry *)ERR_PTR(-ESTALE);
	return d_obtain_alias(get_inode(sb, fid->raw[0], fid->raw[1]));
}

struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
	if (fh_len <= 2 || fh_type != FILEID_INO32_GEN_PARENT)
		return nullptr;
	// A three-word handle carries the parent's number without its generation.
	return d_obtain_alias(get_inode(sb, fid->raw[2], fh_len > 3 ? fid->raw[3] : 0));
}
