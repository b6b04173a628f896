// Cloning and deduplicating ranges between files: the checks around a file
// system's remap_file_range, and the preparation it calls to validate,
// flush, compare and trim a request.
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/fsnotify.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/string.h>
#include <zelvo/mm.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// A single deduplication covers at most this much.
#define DEDUPE_MAX_BYTES 0x40000000LL

// A negative position or length, or an end past the largest offset.
static int remap_verify_area(loff_t pos, loff_t len)
{
	if (pos < 0 || len < 0)
		return -EINVAL;
	loff_t end;
	// The builtin reports overflow without relying on signed wrap-around, which is undefined in
	// C++. The end may equal the largest offset but not pass it: pos = LLONG_MAX is accepted with
	// len = 0 and refused with len = 1.
	if (__builtin_add_overflow(pos, len, &end))
		return -EINVAL;
	return 0;
}

// The same limit for a length held as u64. The builtin catches a sum that wraps past 64 bits, the
// second test an end that fits in u64 but not in loff_t, so later sums of position and count can
// be done in loff_t.
static bool range_overflows(loff_t pos, u64 len)
{
	u64 end;
	return __builtin_add_overflow((u64)pos, len, &end) || end > (u64)LLONG_MAX;
}

// Clips the count to the source and to the write limits, rounds it to blocks, and only then tests
// for overlap, which needs the rounded length. *req_count is written only on success and only if
// REMAP_FILE_CAN_SHORTEN is set; without that flag a changed count is -EINVAL.
static int generic_remap_checks(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				loff_t *req_count, unsigned int remap_flags)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	u64 count = (u64)*req_count;
	u64 bs = inode_out->i_super->s_blocksize;
	loff_t size_in = inode_in->i_size;

	// Joining the positions with OR tests both at once, which needs bs to be a power of two. With
	// bs = 4096, positions 8192 and 4608 leave 512 under the mask and are refused.
	if (((u64)pos_in | (u64)pos_out) & (bs - 1))
		return -EINVAL;
	if (range_overflows(pos_in, count) || range_overflows(pos_out, count))
		return -EINVAL;
	if (remap_flags & REMAP_FILE_DEDUP) {
		// A dedup compares existing bytes on both sides, so a range reaching past either end of
		// file is refused here, while a clone is clipped to the source further down.
		if (pos_in >= size_in || pos_in + (loff_t)count > size_in || pos_out >= inode_out->i_size ||
		    pos_out + (loff_t)count > inode_out->i_size)
			return -EINVAL;
	}
	if (pos_in >= size_in)
		return -EINVAL;
	if ((loff_t)count > size_in - pos_in)
		count = (u64)(size_in - pos_in);

	loff_t limited = (loff_t)count;
	int ret = generic_write_check_limits(file_out, pos_out, &limited);
	if (ret)
		return ret;
	count = (u64)limited;

	// A range ending at the source's end of file takes its partial last
	// block whole; elsewhere only whole blocks are shared.
	u64 bcount;
	if (pos_in + (loff_t)count == size_in &&
	    (!(remap_flags & REMAP_FILE_DEDUP) || pos_out + (loff_t)count == inode_out->i_size)) {
		// count keeps the byte length while bcount covers the whole blocks touched. With bs =
		// 4096, size_in = 10000 and pos_in = 4096, count is 5904 and bcount is 12288 - 4096 =
		// 8192.
		bcount = (((u64)size_in + bs - 1) & ~(bs - 1)) - (u64)pos_in;
	} else {
		count &= ~(bs - 1);
		bcount = count;
	}
	// Within one file the block ranges may touch but not overlap. With pos_in = 0 and bcount =
	// 8192, pos_out = 8192 passes and pos_out = 4096 is refused.
	if (inode_in == inode_out && (u64)pos_out + bcount > (u64)pos_in && (u64)pos_out < (u64)pos_in + bcount)
		return -EINVAL;

	if ((u64)*req_count != count) {
		if (!(remap_flags & REMAP_FILE_CAN_SHORTEN))
			return -EINVAL;
		*req_count = (loff_t)count;
	}
	return 0;
}

// Reads the page of the file at pos into the cache: a referenced folio or an error pointer.
static struct folio *remap_read_folio(struct inode *inode, loff_t pos)
{
	return read_cache_folio(inode->i_map, (unsigned long)(pos >> PAGE_SHIFT), nullptr, nullptr);
}

// Whether the two cached pages still hold the file's data.
static bool remap_folio_current(struct folio *folio, struct inode *inode)
{
	// Ask this with the folio locked: until the lock is held, truncation can still detach the page
	// from the inode after the test.
	return page_flag_test(&folio->page, PG_uptodate) && folio->page.mapping == inode->i_map;
}

// Locks in increasing page order so that two comparisons of the same pair
// in opposite directions cannot deadlock.
static void remap_lock_two(struct folio *a, struct folio *b)
{
	if (a->page.index > b->page.index) {
		struct folio *t = a;
		a = b;
		b = t;
	}
	folio_lock(a);
	// Two positions in one page of one file give the same folio twice, and locking it a second
	// time would wait forever.
	if (a != b)
		folio_lock(b);
}

static void remap_unlock_two(struct folio *a, struct folio *b)
{
	folio_unlock(a);
	if (a != b)
		folio_unlock(b);
}

// 0 with *is_same set, or a read error.
static int vfs_dedupe_file_range_compare(struct file *src, loff_t srcoff, struct file *dest, loff_t dstoff, loff_t len,
					 bool *is_same)
{
	struct inode *src_inode = file_inode(src);
	struct inode *dest_inode = file_inode(dest);
	bool same = true;

	while (len > 0) {
		loff_t srcpoff = srcoff & (PAGE_SIZE - 1);
		loff_t dstpoff = dstoff & (PAGE_SIZE - 1);
		// Each round stops at the nearer page end, so memcmp stays inside one page on both sides.
		// With 4096-byte pages, srcpoff = 1024 and dstpoff = 3072 leave 3072 and 1024 bytes, so
		// 1024 are compared and the destination moves on to its next page.
		loff_t cmp_len = (loff_t)PAGE_SIZE - srcpoff;
		if ((loff_t)PAGE_SIZE - dstpoff < cmp_len)
			cmp_len = (loff_t)PAGE_SIZE - dstpoff;
		if (len < cmp_len)
			cmp_len = len;

		struct folio *src_folio = remap_read_folio(src_inode, srcoff);
		if (IS_ERR(src_folio))
			return (int)PTR_ERR(src_folio);
		struct folio *dst_folio = remap_read_folio(dest_inode, dstoff);
		if (IS_ERR(dst_folio)) {
			// The source folio's reference is already held at this point and has to be given back
			// before the error is returned.
			put_page(&src_folio->page);
			return (int)PTR_ERR(dst_folio);
		}
		remap_lock_two(src_folio, dst_folio);
		// Truncated or invalidated meanwhile: nothing to compare against.
		if (!remap_folio_current(src_folio, src_inode) || !remap_folio_current(dst_folio, dest_inode))
			same = false;
		else
			same = memcmp((const char *)folio_address(src_folio) + srcpoff,
				      (const char *)folio_address(dst_folio) + dstpoff, (size_t)cmp_len) == 0;
		remap_unlock_two(src_folio, dst_folio);
		put_page(&dst_folio->page);
		put_page(&src_folio->page);
		if (!same)
			break;
		srcoff += cmp_len;
		dstoff += cmp_len;
		len -= cmp_len;
	}
	*is_same = same;
	return 0;
}

// A length ending inside a block before the destination's end of file
// would share a partial block: trim to whole blocks where allowed.
static int generic_remap_check_len(struct inode *inode_in, struct inode *inode_out, loff_t pos_out, loff_t *len,
				   unsigned int remap_flags)
{
	u64 blkmask = (1ULL << inode_in->i_block_bits) - 1;
	loff_t new_len = *len;

	if (((u64)*len & blkmask) == 0)
		return 0;
	// With 4096-byte blocks a length of 6000 ending before the destination's end of file becomes
	// 4096, and 2000 becomes 0. A range that reaches the end keeps its partial block, as no
	// destination data follows it.
	if (pos_out + *len < inode_out->i_size)
		new_len = (loff_t)((u64)new_len & ~blkmask);
	if (new_len == *len)
		return 0;
	if (remap_flags & REMAP_FILE_CAN_SHORTEN) {
		*len = new_len;
		return 0;
	}
	// vfs_dedupe_file_range turns -EBADE into FILE_DEDUPE_RANGE_DIFFERS, so a dedup that may not
	// be shortened is reported as a mismatch.
	return (remap_flags & REMAP_FILE_DEDUP) ? -EBADE : -EINVAL;
}

// A caller has to look at both results: 0 with *len above zero means that many bytes may be
// remapped, 0 with *len at zero means there is nothing to do, and a negative value is an error.
int generic_remap_file_range_prep(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				  loff_t *len, unsigned int remap_flags)
{
	struct inode *inode_in = file_inode(file_in);
	struct inode *inode_out = file_inode(file_out);
	bool same_inode = inode_in == inode_out;
	int ret;

	if (inode_out->i_attr_flags & IFL_IMMUTABLE)
		return -EPERM;
	if ((inode_in->i_attr_flags | inode_out->i_attr_flags) & IFL_SWAPFILE)
		return -ETXTBSY;
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;

	if (*len == 0) {
		loff_t isize = inode_in->i_size;
		if ((remap_flags & REMAP_FILE_DEDUP) || pos_in == isize)
			return 0;
		if (pos_in > isize)
			return -EINVAL;
		// Zero means to the end of the source.
		*len = isize - pos_in;
		if (*len == 0)
			return 0;
	}

	ret = generic_remap_checks(file_in, pos_in, file_out, pos_out, len, remap_flags);
	if (ret || *len == 0)
		return ret;

	// Direct I/O goes around the page cache, so transfers under way must finish before the ranges
	// are flushed and compared.
	inode_dio_wait(inode_in);
	if (!same_inode)
		inode_dio_wait(inode_out);

	// Dirty pages must reach the disk first, because it is the blocks there that get shared. The
	// end is inclusive, hence the - 1, which relies on *len being above zero by now.
	ret = filemap_write_and_wait_range(inode_in->i_map, pos_in, pos_in + *len - 1);
	if (ret)
		return ret;
	ret = filemap_write_and_wait_range(inode_out->i_map, pos_out, pos_out + *len - 1);
	if (ret)
		return ret;

	if (remap_flags & REMAP_FILE_DEDUP) {
		bool is_same = false;
		ret = vfs_dedupe_file_range_compare(file_in, pos_in, file_out, pos_out, *len, &is_same);
		if (ret)
			return ret;
		if (!is_same)
			return -EBADE;
	}

	// This can follow the comparison because it only shortens the range, and the front part of
	// equal data is still equal.
	ret = generic_remap_check_len(inode_in, inode_out, pos_out, len, remap_flags);
	if (ret || *len == 0)
		return ret;

	// A clone replaces the destination's contents and so counts as a modification of the file; a
	// dedup leaves the bytes as they were.
	if (!(remap_flags & REMAP_FILE_DEDUP))
		ret = file_modified(file_out);
	return ret;
}

loff_t do_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, loff_t len,
			   unsigned int remap_flags)
{
	WARN_ON_ONCE(remap_flags & REMAP_FILE_DEDUP);

	if (file_inode(file_in)->i_super != file_inode(file_out)->i_super)
		return -EXDEV;
	loff_t ret = generic_file_rw_checks(file_in, file_out);
	if (ret < 0)
		return ret;
	if (!file_in->f_op->remap_file_range)
		return -EOPNOTSUPP;
	ret = remap_verify_area(pos_in, len);
	if (ret < 0)
		return ret;
	ret = remap_verify_area(pos_out, len);
	if (ret < 0)
		return ret;

	ret = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
	if (ret < 0)
		return ret;
	fsnotify_access(file_in);
	fsnotify_modify(file_out);
	return ret;
}

loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, loff_t len,
			    unsigned int remap_flags)
{
	// Holds off a freeze of the file system for the whole clone. do_clone_file_range does not do
	// this itself, so its direct callers must.
	file_start_write(file_out);
	loff_t ret = do_clone_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
	file_end_write(file_out);
	return ret;
}

// Deduplicating only shares what is already equal, so it needs less than
// write access: owning the file or being able to write it is enough.
static bool may_dedupe_file(struct file *file)
{
	struct mnt_idmap *idmap = file_mnt_idmap(file);
	struct inode *inode = file_inode(file);

	if (capable(CAP_SYS_ADMIN))
		return true;
	if (file->f_mode & FMODE_WRITE)
		return true;
	if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid()))
		return true;
	return inode_permission(idmap, inode, PERM_WRITE) == 0;
}

loff_t vfs_dedupe_file_range_one(struct file *src_file, loff_t src_pos, struct file *dst_file, loff_t dst_pos,
				 loff_t len, unsigned int remap_flags)
{
	WARN_ON_ONCE(remap_flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));

	// Once write access to the mount is held, the later exits go through out_drop, which gives it
	// back. Each test there sets ret to its error code before jumping.
	loff_t ret = mnt_want_write_file(dst_file);
	if (ret)
		return ret;
	ret = remap_verify_area(dst_pos, len);
	if (!ret)
		ret = remap_verify_area(src_pos, len);
	if (ret < 0)
		goto out_drop;
	ret = -EPERM;
	if (!may_dedupe_file(dst_file))
		goto out_drop;
	ret = -EXDEV;
	if (file_inode(src_file)->i_super != file_inode(dst_file)->i_super)
		goto out_drop;
	ret = -EISDIR;
	if (S_ISDIR(file_inode(dst_file)->i_mode))
		goto out_drop;
	ret = -EINVAL;
	if (!dst_file->f_op->remap_file_range)
		goto out_drop;
	ret = 0;
	if (len == 0)
		goto out_drop;
	ret = dst_file->f_op->remap_file_range(src_file, src_pos, dst_file, dst_pos, len,
					       remap_flags | REMAP_FILE_DEDUP);
out_drop:
	mnt_drop_write_file(dst_file);
	return ret;
}

int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same)
{
	struct file_dedupe_range_info *info;
	struct inode *src = file_inode(file);
	u16 count = same->dest_count;
	loff_t off = (loff_t)same->src_offset;
	u64 len = same->src_length;

	if (!(file->f_mode & FMODE_READ))
		return -EINVAL;
	if (same->reserved1 || same->reserved2)
		return -EINVAL;
	if (S_ISDIR(src->i_mode))
		return -EISDIR;
	if (!S_ISREG(src->i_mode))
		return -EINVAL;
	if (!file->f_op->remap_file_range)
		return -EOPNOTSUPP;
	if (len > (u64)LLONG_MAX || remap_verify_area(off, (loff_t)len) < 0)
		return -EINVAL;
	if (off + (loff_t)len > src->i_size)
		return -EINVAL;
	if ((loff_t)len > DEDUPE_MAX_BYTES)
		len = (u64)DEDUPE_MAX_BYTES;

	// The results are preset because a fatal signal can end the next loop early; entries it does
	// not reach then report zero bytes.
	for (int i = 0; i < count; i++) {
		same->info[i].bytes_deduped = 0ULL;
		same->info[i].status = FILE_DEDUPE_RANGE_SAME;
	}

	// A failing destination does not stop the others: its error goes into its own status, and the
	// function still returns 0.
	for (int i = 0; i < count; i++) {
		info = &same->info[i];
		struct fd dst_fd = fdget((unsigned int)info->dest_fd);
		if (fd_empty(dst_fd)) {
			info->status = -EBADF;
			goto next_loop;
		}
		if (info->reserved) {
			info->status = -EINVAL;
			goto next_fdput;
		}
		{
			loff_t deduped = vfs_dedupe_file_range_one(file, off, fd_file(dst_fd), (loff_t)info->dest_offset,
								   (loff_t)len, REMAP_FILE_CAN_SHORTEN);
			if (deduped == -EBADE)
				info->status = FILE_DEDUPE_RANGE_DIFFERS;
			else if (deduped < 0)
				info->status = (s32)deduped;
			else
				info->bytes_deduped = len;
		}
next_fdput:
		fdput(dst_fd);
next_loop:
		if (fatal_signal_pending(current))
			break;
	}
	return 0;
}
