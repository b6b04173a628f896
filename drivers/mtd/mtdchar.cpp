// The MTD character devices: major 90, minor 2N for device N read-write
// and 2N+1 read-only. Flash tools read and write whole devices here,
// erase, reach the spare area, the OTP areas and raw pages, and add or
// delete partitions through the control requests.
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <uapi/mtd-abi.h>
#include <zelvo/cdev.h>
#include <zelvo/fs.h>
#include <zelvo/capability.h>
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/minmax.h>
#include <zelvo/math64.h>
#include <zelvo/kdev_t.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

#include "mtdcore.h"

// One open file: the device it holds a reference on and its access mode.
struct mtd_file_info {
	// Taken with get_mtd_device at open and put at release, so the pointer stays valid for as long
	// as the file is open.
	struct mtd_info *mtd;
	// One of the MTD_FILE_MODE values. It picks the path in read and write, and it gates the OTP
	// list, lock and erase requests.
	int mode;
};

// User records carry addresses as 64-bit values, of which only the low 32 bits count. 0x100000000
// therefore becomes a null pointer, which the read and write requests take as a missing buffer.
static void __user *mtd_user_ptr(u64 value) { return (void __user *)(unsigned long)(u32)value; }

// A field of a user record, which need not be aligned.
static u32 __user *mtd_user_field(void __user *rec, size_t offset)
{
	return (u32 __user *)((char __user *)rec + offset);
}

static int mtd_put_u32(u32 value, void __user *to) { return copy_to_user(to, &value, sizeof(value)) ? -EFAULT : 0; }

static int mtd_chardev_open(struct inode *inode, struct file *file)
{
	unsigned int minor = MINOR(inode->i_devno);
	bool writing = file->f_mode & FMODE_WRITE;

	// The low bit of the minor marks the read-only node and the rest is the device number: minor 5
	// is device 2, read-only. The test comes before get_mtd_device, so this refusal has no
	// reference to give back.
	if ((minor & 1) && writing)
		return -EACCES;
	struct mtd_info *mtd = get_mtd_device(nullptr, (int)(minor >> 1));
	if (IS_ERR(mtd))
		return (int)PTR_ERR(mtd);
	int err;
	if (mtd->type == MTD_TYPE_ABSENT) {
		err = -ENODEV;
		goto fail;
	}
	if (writing && !(mtd->flags & MTD_FLAG_WRITEABLE)) {
		err = -EACCES;
		goto fail;
	}
	{
		// The inner block keeps mfi out of scope at the fail label, as C++ forbids a goto that
		// jumps over an initialisation into its scope.
		struct mtd_file_info *mfi = (struct mtd_file_info *)kzalloc(sizeof(*mfi), GFP_KERNEL);
		if (!mfi) {
			err = -ENOMEM;
			goto fail;
		}
		mfi->mtd = mtd;
		file->private_data = mfi;
	}
	return 0;
// Failures after get_mtd_device must leave through here, or the device reference would leak.
fail:
	put_mtd_device(mtd);
	return err;
}

static int mtd_chardev_release(struct inode *, struct file *file)
{
	struct mtd_file_info *mfi = (struct mtd_file_info *)file->private_data;
	struct mtd_info *master = mtd_master_of(mfi->mtd);

	// Whatever the chip still buffers reaches the flash before the writer goes.
	if ((file->f_mode & FMODE_WRITE) && master->sync)
		master->sync(master);
	// The sync above needs the device, so the reference goes only after it, and mfi is freed last
	// because its mtd field is still read here.
	put_mtd_device(mfi->mtd);
	file->private_data = nullptr;
	kfree(mfi);
	return 0;
}

static loff_t mtd_chardev_llseek(struct file *file, loff_t offset, int whence)
{
	struct mtd_file_info *mfi = (struct mtd_file_info *)file->private_data;

	return fixed_size_llseek(file, offset, whence, (loff_t)mfi->mtd->size);
}

// Raw access: the pages as stored, without ECC.
static int mtd_raw_transfer(struct mtd_info *mtd, loff_t pos, size_t len, size_t *retlen, u8 *buf, bool write)
{
	// The zeroed record leaves oobbuf null and ooblen 0, so only page data moves. The count done
	// is passed back even when the transfer fails.
	struct mtd_oob_ops ops = {};

	ops.mode = MTD_OOB_MODE_RAW;
	ops.datbuf = buf;
	ops.len = (u32)len;
	int ret = write ? mtd_write_oob(mtd, pos, &ops) : mtd_read_oob(mtd, pos, &ops);
	*retlen = ops.retlen;
	return ret;
}

// False at or past the device's end; else the count is cut at the end.
static bool mtd_clip_to_end(const struct mtd_info *mtd, loff_t pos, size_t *count)
{
	if (pos < 0 || (u64)pos >= mtd->size)
		return false;
	// Comparing with the space left avoids computing pos + count, which could overflow. The
	// subtraction can't wrap because pos is already known to be below the size: size 100, pos 90
	// and count 20 give a count of 10.
	if (*count > mtd->size - (u64)pos)
		*count = (size_t)(mtd->size - (u64)pos);
	return true;
}

// -EUCLEAN means bitflips were corrected and -EBADMSG that some data was uncorrectable; in both
// cases the buffer was filled. Other errors end a read.
static bool mtd_read_ok(int ret) { return ret == 0 || ret == -EUCLEAN || ret == -EBADMSG; }

static ssize_t mtd_chardev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mtd_file_info *mfi = (struct mtd_file_info *)file->private_data;
	struct mtd_info *mtd = mfi->mtd;
	size_t total = 0;

	// Reading at or past the end is an ordinary end of file and returns 0, while the write path
	// answers -ENOSPC for the same position.
	if (!mtd_clip_to_end(mtd, *ppos, &count))
		return 0;
	if (!count)
		return 0;
	// size goes in as the wanted buffer length and comes back as the length obtained, which may be
	// smaller. The loop therefore moves at most size bytes a turn through the one bounce buffer.
	size_t size = count;
	u8 *kbuf = (u8 *)mtd_kmalloc_up_to(mtd, &size);
	if (!kbuf)
		return -ENOMEM;

	while (count) {
		size_t len = min(count, size), retlen = 0;
		int ret;

		switch (mfi->mode) {
		case MTD_FILE_MODE_OTP_FACTORY:
			ret = mtd_read_fact_prot_reg(mtd, *ppos, len, &retlen, kbuf);
			break;
		case MTD_FILE_MODE_OTP_USER:
			ret = mtd_read_user_prot_reg(mtd, *ppos, len, &retlen, kbuf);
			break;
		case MTD_FILE_MODE_RAW:
			ret = mtd_raw_transfer(mtd, *ppos, len, &retlen, kbuf, false);
			break;
		default:
			ret = mtd_read(mtd, *ppos, len, &retlen, kbuf);
		}
		// Corrected and uncorrectable data still go to the reader, as a dump tool wants.
		if (!mtd_read_ok(ret)) {
			kfree(kbuf);
			return ret;
		}
		*ppos += (loff_t)retlen;
		if (copy_to_user(buf, kbuf, retlen)) {
			kfree(kbuf);
			return -EFAULT;
		}
		total += retlen;
		count -= retlen;
		buf += retlen;
		// A successful call that moved nothing would repeat for ever, so it ends the loop, and the
		// bytes read so far are returned. An OTP area that ends before the device size can lead
		// here.
		if (!retlen)
			count = 0;
	}
	kfree(kbuf);
	return (ssize_t)total;
}

static ssize_t mtd_chardev_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct mtd_file_info *mfi = (struct mtd_file_info *)file->private_data;
	struct mtd_info *mtd = mfi->mtd;
	size_t total = 0;

	if (!mtd_clip_to_end(mtd, *ppos, &count))
		return -ENOSPC;
	if (!count)
		return 0;
	size_t size = count;
	u8 *kbuf = (u8 *)mtd_kmalloc_up_to(mtd, &size);
	if (!kbuf)
		return -ENOMEM;

	while (count) {
		size_t len = min(count, size), retlen = 0;
		int ret;

		if (copy_from_user(kbuf, buf, len)) {
			kfree(kbuf);
			return -EFAULT;
		}
		switch (mfi->mode) {
		// The factory area can't be written through this device, so the request fails before any
		// chip call.
		case MTD_FILE_MODE_OTP_FACTORY:
			ret = -EROFS;
			break;
		case MTD_FILE_MODE_OTP_USER:
			ret = mtd_write_user_prot_reg(mtd, *ppos, len, &retlen, kbuf);
			break;
		case MTD_FILE_MODE_RAW:
			ret = mtd_raw_transfer(mtd, *ppos, len, &retlen, kbuf, true);
			break;
		default:
			ret = mtd_write(mtd, *ppos, len, &retlen, kbuf);
		}
		// A full OTP area after some bytes is a short write, not a failure.
		if (ret == -ENOSPC && total)
			break;
		// Unlike in read, every nonzero result is a failure here, apart from the -ENOSPC case
		// above.
		if (ret) {
			kfree(kbuf);
			return ret;
		}
		*ppos += (loff_t)retlen;
		total += retlen;
		count -= retlen;
		buf += retlen;
		if (!retlen)
			break;
	}
	kfree(kbuf);
	return (ssize_t)total;
}

static int mtd_chardev_mmap(struct file *, struct vm_area_struct *) { return -ENODEV; }

// ---- OTP areas and file modes ----

static int mtd_otp_select(struct mtd_file_info *mfi, int mode)
{
	struct mtd_info *mtd = mfi->mtd;
	size_t retlen;
	int ret;

	switch (mode) {
	case MTD_FILE_MODE_OTP_FACTORY:
		// A zero-length read only asks whether the area exists. Just -EOPNOTSUPP counts as a no;
		// other results still select the mode, and an actual problem shows up at the first real
		// read.
		ret = mtd_read_fact_prot_reg(mtd, -1, 0, &retlen, nullptr);
		break;
	case MTD_FILE_MODE_OTP_USER:
		ret = mtd_read_user_prot_reg(mtd, -1, 0, &retlen, nullptr);
		break;
	// Nothing is stored because both callers have already set the mode to normal before calling.
	case MTD_FILE_MODE_NORMAL:
		return 0;
	default:
		return -EINVAL;
	}
	if (ret == -EOPNOTSUPP)
		return -EOPNOTSUPP;
	mfi->mode = mode;
	return 0;
}

static int mtd_set_file_mode(struct file *file, struct mtd_file_info *mfi, unsigned long arg)
{
	struct mtd_info *master = mtd_master_of(mfi->mtd);
	int ret = 0;

	// Mode and position are reset before the argument is checked, so a refused request does not
	// keep the old mode: a file in raw mode that asks for an unsupported OTP area ends up in
	// normal mode at position 0.
	mfi->mode = MTD_FILE_MODE_NORMAL;
	file->f_pos = 0;
	switch (arg) {
	case MTD_FILE_MODE_NORMAL:
		break;
	case MTD_FILE_MODE_OTP_FACTORY:
	case MTD_FILE_MODE_OTP_USER:
		ret = mtd_otp_select(mfi, (int)arg);
		break;
	case MTD_FILE_MODE_RAW:
		// Raw reads and raw writes both go through the OOB calls in mtd_raw_transfer, so the mode
		// is granted only when the master has both hooks.
		if (!master->read_oob || !master->write_oob)
			return -EOPNOTSUPP;
		mfi->mode = MTD_FILE_MODE_RAW;
		break;
	default:
		return -EINVAL;
	}
	return ret;
}

// The OTP region list of the selected area into a buffer of MTD_OTP_LIST_MAX bytes.
static int mtd_otp_list(struct mtd_file_info *mfi, struct otp_info **list, size_t *retlen)
{
	// The list belongs to the selected area, so an OTP mode must have been chosen first. On
	// success the caller owns the buffer in *list and must free it; on failure *list is left
	// untouched and nothing is held.
	if (mfi->mode != MTD_FILE_MODE_OTP_FACTORY && mfi->mode != MTD_FILE_MODE_OTP_USER)
		return -EINVAL;
	struct otp_info *buf = (struct otp_info *)kmalloc(MTD_OTP_LIST_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	*retlen = 0;
	int ret = mfi->mode == MTD_FILE_MODE_OTP_FACTORY
			  ? mtd_get_fact_prot_info(mfi->mtd, MTD_OTP_LIST_MAX, retlen, buf)
			  : mtd_get_user_prot_info(mfi->mtd, MTD_OTP_LIST_MAX, retlen, buf);
	if (ret) {
		kfree(buf);
		return ret;
	}
	*list = buf;
	return 0;
}

// ---- The spare area ----

// The OOB buffer requests: start and length of the user record, the user's
// bytes at ptr, the transferred length stored at retp.
static int mtd_oob_read_req(struct mtd_file_info *mfi, u64 start, u32 length, void __user *ptr, u32 __user *retp)
{
	struct mtd_info *mtd = mfi->mtd;

	if (length > MTD_OOB_REQ_MAX)
		return -EINVAL;
	// The mask needs writesize to be a power of two. With writesize 2048, start 2056 splits into
	// page 2048 and spare offset 8, and an oobsize of 64 then allows a length up to 56. A zero
	// offset skips the check below, leaving the length to MTD_OOB_REQ_MAX and mtd_read_oob.
	u32 ooboffs = (u32)start & (mtd->writesize - 1);
	// The unit's spare bytes after the offset bound the request; an offset
	// past them leaves none.
	if (ooboffs && (ooboffs >= mtd->oobsize || length > mtd->oobsize - ooboffs))
		return -EINVAL;
	u8 *buf = (u8 *)kmalloc(max(length, 1u), GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	struct mtd_oob_ops ops = {};
	ops.mode = mfi->mode == MTD_FILE_MODE_RAW ? MTD_OOB_MODE_RAW : MTD_OOB_MODE_PLACE;
	ops.ooblen = length;
	ops.ooboffs = ooboffs;
	ops.oobbuf = buf;
	int ret = mtd_read_oob(mtd, (loff_t)(start & ~(u64)(mtd->writesize - 1)), &ops);
	// The transferred length is stored even when the read failed, and the bytes that did arrive
	// are copied out too. A fault in either copy replaces the read's own result.
	if (mtd_put_u32(ops.oobretlen, retp))
		ret = -EFAULT;
	else if (ops.oobretlen && copy_to_user(ptr, buf, ops.oobretlen))
		ret = -EFAULT;
	kfree(buf);
	// Bitflips and uncorrectable data are reported as success, since the spare bytes were
	// delivered all the same.
	if (ret == -EUCLEAN || ret == -EBADMSG)
		ret = 0;
	return ret;
}

static int mtd_oob_write_req(struct mtd_file_info *mfi, u64 start, u32 length, const void __user *ptr,
			     u32 __user *retp)
{
	struct mtd_info *mtd = mfi->mtd;

	if (length > MTD_OOB_REQ_MAX)
		return -EINVAL;
	if (!mtd_master_of(mtd)->write_oob)
		return -EOPNOTSUPP;
	u32 ooboffs = (u32)start & (mtd->writesize - 1);
	if (ooboffs && (ooboffs >= mtd->oobsize || length > mtd->oobsize - ooboffs))
		return -EINVAL;
	// memdup_user allocates as much as the user asks for, so the length limit must be tested
	// before this.
	u8 *buf = (u8 *)memdup_user(ptr, length);
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	struct mtd_oob_ops ops = {};
	ops.mode = mfi->mode == MTD_FILE_MODE_RAW ? MTD_OOB_MODE_RAW : MTD_OOB_MODE_PLACE;
	ops.ooblen = length;
	ops.ooboffs = ooboffs;
	ops.oobbuf = buf;
	int ret = mtd_write_oob(mtd, (loff_t)(start & ~(u64)(mtd->writesize - 1)), &ops);
	// As in the read request, the count is stored whatever the write returned, so the caller can
	// see how far it got.
	if (mtd_put_u32(ops.oobretlen, retp))
		ret = -EFAULT;
	kfree(buf);
	return ret;
}

static int mtd_oob_info_legacy(struct mtd_info *mtd, struct mtd_oobinfo_legacy *to)
{
	struct mtd_oob_region region;
	u32 eccbytes = 0;
	int ret;

	memset(to, 0, sizeof(*to));
	for (int section = 0;; section++) {
		ret = mtd_ooblayout_ecc(mtd, section, &region);
		if (ret == -ERANGE)
			break;
		if (ret)
			return ret;
		// Each ECC region is spread into single byte positions: offset 40 with length 24 becomes
		// entries 40 to 63. A layout with more positions than the old record holds is refused
		// rather than cut short.
		for (u32 i = 0; i < region.length; i++) {
			if (eccbytes >= MTD_OOBINFO_ECC_POSITIONS)
				return -EINVAL;
			to->eccpos[eccbytes++] = region.offset + i;
		}
	}
	// Free ranges beyond MTD_OOB_FREE_RANGES are dropped silently, unlike surplus ECC positions.
	// Slots not filled stay zero from the memset.
	for (int section = 0; section < MTD_OOB_FREE_RANGES; section++) {
		ret = mtd_ooblayout_free(mtd, section, &region);
		if (ret == -ERANGE)
			break;
		if (ret)
			return ret;
		to->oobfree[section].offset = region.offset;
		to->oobfree[section].length = region.length;
	}
	to->useecc = 2;
	to->eccbytes = eccbytes;
	return 0;
}

static void mtd_ecc_layout(struct mtd_info *mtd, struct mtd_ecclayout_user *to)
{
	struct mtd_oob_region region;

	memset(to, 0, sizeof(*to));
	// This form never fails: too many ECC positions are cut at the array's size, and any error
	// from the layout call is taken as the end of the list. eccbytes therefore counts the
	// positions stored, not those the chip has.
	for (int section = 0; to->eccbytes < MTD_ECCLAYOUT_POSITIONS; section++) {
		if (mtd_ooblayout_ecc(mtd, section, &region))
			break;
		for (u32 i = 0; i < region.length && to->eccbytes < MTD_ECCLAYOUT_POSITIONS; i++)
			to->eccpos[to->eccbytes++] = region.offset + i;
	}
	for (int section = 0; section < MTD_OOB_FREE_RANGES; section++) {
		if (mtd_ooblayout_free(mtd, section, &region))
			break;
		to->oobfree[section].offset = region.offset;
		to->oobfree[section].length = region.length;
		// Only the ranges that fitted in the table are summed, so oobavail always agrees with the
		// listed entries.
		to->oobavail += region.length;
	}
}

// ---- The read and write requests ----

// A chunk exactly one eraseblock long ends on a page boundary, so that the
// next chunk starts on one.
static size_t mtd_req_chunk(struct mtd_info *mtd, u64 start, size_t remaining, size_t bufsize)
{
	size_t len = min(remaining, bufsize);
	u32 rem;

	// With eraseblocks of 131072, pages of 2048 and start 512, the end would be 131584, which is
	// 512 past a page boundary. The chunk shrinks to 130560 and ends at 131072. Shorter chunks are
	// left as they are.
	if (len == mtd->erasesize) {
		div_u64_rem_32(start + len, mtd->writesize, &rem);
		len -= rem;
	}
	return len;
}

// The OOB bytes the pages that [start, start + len) touches offer.
static size_t mtd_req_oob_limit(struct mtd_info *mtd, u64 start, size_t len, u8 mode)
{
	u32 rem;
	// The first page is rounded down and the end rounded up, so partly touched pages count whole.
	// With 2048-byte pages, start 1000 and len 3000 give pages 0 and 1, which at 64 spare bytes
	// each offer 128.
	u64 first = div_u64_rem_32(start, mtd->writesize, &rem);
	u64 last = div_u64(start + len + mtd->writesize - 1, mtd->writesize);
	u32 per_page = mode == MTD_OOB_MODE_AUTO ? mtd->oobavail : mtd->oobsize;

	return (size_t)min((last - first) * per_page, (u64)SIZE_MAX);
}

static bool mtd_req_in_range(struct mtd_info *mtd, u64 start, u64 len)
{
	// Written without start + len, which could wrap for 64-bit user values. A zero length exactly
	// at the end passes, and for a request without data only the start matters.
	return start <= mtd->size && len <= mtd->size - start;
}

// The walk of a read or write request: what remains from the user's
// buffers, what was done, and the bounce buffers of at most an eraseblock.
struct mtd_req_walk {
	struct mtd_info *mtd;
	u8 mode;
	u64 start;
	u8 __user *usr_data;
	u8 __user *usr_oob;
	size_t len, ooblen;
	size_t done, oobdone;
	u8 *datbuf, *oobbuf;
	size_t datbuf_len, oobbuf_len;
};

// The two requests share their first fields; a missing pointer moves
// nothing of its part. 0, -EINVAL past the device's end, or -ENOMEM.
template <typename Req> static int mtd_req_walk_start(struct mtd_req_walk *w, struct mtd_info *mtd, const Req *req)
{
	*w = {};
	w->mtd = mtd;
	w->mode = req->mode;
	w->start = req->start;
	w->usr_data = (u8 __user *)mtd_user_ptr(req->usr_data);
	w->usr_oob = (u8 __user *)mtd_user_ptr(req->usr_oob);
	// Lengths are cut to their low 32 bits, and a null pointer forces its length to 0 whatever the
	// record says.
	w->len = w->usr_data ? (u32)req->len : 0;
	w->ooblen = w->usr_oob ? (u32)req->ooblen : 0;
	if (!mtd_req_in_range(mtd, w->start, w->len))
		return -EINVAL;
	w->datbuf_len = min(w->len, (size_t)mtd->erasesize);
	w->oobbuf_len = min(w->ooblen, (size_t)mtd->erasesize);
	w->datbuf = (u8 *)kmalloc(max(w->datbuf_len, (size_t)1), GFP_KERNEL);
	w->oobbuf = (u8 *)kmalloc(max(w->oobbuf_len, (size_t)1), GFP_KERNEL);
	// If one allocation fails the other is still held, so callers must run mtd_req_walk_end after
	// any result of this function. The record was zeroed first, so after a range error both
	// pointers are null and freeing them does nothing.
	return w->datbuf && w->oobbuf ? 0 : -ENOMEM;
}

// With a data buffer the walk stops once the data is done, even if OOB bytes were left over.
// Without one it goes on until the OOB bytes run out. usr_data can serve as the flag because it
// advances only by data moved, so a null pointer stays null.
static bool mtd_req_walk_more(const struct mtd_req_walk *w) { return w->len || (!w->usr_data && w->ooblen); }

// The next chunk's transfer.
static void mtd_req_walk_ops(const struct mtd_req_walk *w, struct mtd_oob_ops *ops)
{
	*ops = {};
	ops->mode = w->mode;
	ops->len = (u32)mtd_req_chunk(w->mtd, w->start, w->len, w->datbuf_len);
	ops->ooblen = (u32)min(w->ooblen, w->oobbuf_len);
	// When data moves too, the OOB part is held to what this chunk's pages offer, so that the rest
	// goes with the pages of later chunks. An OOB-only transfer is bounded by the buffer alone.
	if (ops->len && ops->ooblen)
		ops->ooblen = (u32)min((size_t)ops->ooblen, mtd_req_oob_limit(w->mtd, w->start, ops->len, w->mode));
	ops->datbuf = ops->len ? w->datbuf : nullptr;
	ops->oobbuf = ops->ooblen ? w->oobbuf : nullptr;
}

// Moves past what the chunk transferred; false when it moved nothing,
// which would be offered again for ever.
static bool mtd_req_walk_advance(struct mtd_req_walk *w, const struct mtd_oob_ops *ops)
{
	if (!ops->retlen && !ops->oobretlen)
		return false;
	w->start += ops->retlen;
	w->len -= ops->retlen;
	w->done += ops->retlen;
	w->usr_data += ops->retlen;
	// The min keeps the unsigned remainder from wrapping below zero.
	w->ooblen -= min((size_t)ops->oobretlen, w->ooblen);
	w->oobdone += ops->oobretlen;
	w->usr_oob += ops->oobretlen;
	return true;
}

static void mtd_req_walk_end(struct mtd_req_walk *w)
{
	kfree(w->datbuf);
	kfree(w->oobbuf);
}

static int mtd_write_req(struct mtd_info *mtd, struct mtd_write_req __user *argp)
{
	struct mtd_write_req req;
	struct mtd_req_walk w;

	if (copy_from_user(&req, argp, sizeof(req)))
		return -EFAULT;
	if (!mtd_master_of(mtd)->write_oob)
		return -EOPNOTSUPP;
	int ret = mtd_req_walk_start(&w, mtd, &req);
	while (!ret && mtd_req_walk_more(&w)) {
		struct mtd_oob_ops ops;

		mtd_req_walk_ops(&w, &ops);
		// User bytes are fetched chunk by chunk just before they are written. A fault or error in
		// a later chunk leaves the earlier ones on the flash, and this request has no count to
		// report them with.
		if ((ops.len && copy_from_user(w.datbuf, w.usr_data, ops.len)) ||
		    (ops.ooblen && copy_from_user(w.oobbuf, w.usr_oob, ops.ooblen))) {
			ret = -EFAULT;
			break;
		}
		ret = mtd_write_oob(mtd, (loff_t)w.start, &ops);
		if (ret || !mtd_req_walk_advance(&w, &ops))
			break;
	}
	mtd_req_walk_end(&w);
	return ret;
}

static int mtd_read_req(struct mtd_info *mtd, struct mtd_read_req __user *argp)
{
	struct mtd_read_req req;
	struct mtd_req_walk w;

	if (copy_from_user(&req, argp, sizeof(req)))
		return -EFAULT;
	if (!mtd_master_of(mtd)->read_oob)
		return -EOPNOTSUPP;
	// The record came from the user, so the counters must be cleared before the loop adds to them.
	req.uncorrectable_errors = 0;
	req.corrected_bitflips = 0;
	req.max_bitflips = 0;
	int ret = mtd_req_walk_start(&w, mtd, &req);
	// failed is kept apart from ret because -EUCLEAN and -EBADMSG are nonzero results that must
	// not stop the walk.
	bool badmsg = false, failed = ret != 0;

	while (!failed && mtd_req_walk_more(&w)) {
		// Fresh statistics for each chunk: the error and bitflip counts are summed over the
		// request, while max_bitflips keeps the worst value seen.
		struct mtd_req_stats stats = {};
		struct mtd_oob_ops ops;

		mtd_req_walk_ops(&w, &ops);
		ops.stats = &stats;
		ret = mtd_read_oob(mtd, (loff_t)w.start, &ops);
		req.uncorrectable_errors += stats.uncorrectable_errors;
		req.corrected_bitflips += stats.corrected_bitflips;
		req.max_bitflips = max(req.max_bitflips, stats.max_bitflips);
		if (!mtd_read_ok(ret)) {
			failed = true;
			break;
		}
		badmsg = ret == -EBADMSG;
		if ((ops.retlen && copy_to_user(w.usr_data, w.datbuf, ops.retlen)) ||
		    (ops.oobretlen && copy_to_user(w.usr_oob, w.oobbuf, ops.oobretlen))) {
			ret = -EFAULT;
			failed = true;
			break;
		}
		if (!mtd_req_walk_advance(&w, &ops))
			break;
	}
	// The verdict comes from the totals, since ret holds only the last chunk's result: bitflips in
	// the first chunk still give -EUCLEAN after a clean second one. Uncorrectable errors outrank
	// corrected ones.
	if (!failed) {
		if (req.uncorrectable_errors || badmsg)
			ret = -EBADMSG;
		else if (req.corrected_bitflips)
			ret = -EUCLEAN;
	}
	mtd_req_walk_end(&w);
	// The record goes back on failure as well, with len and ooblen now telling what was really
	// transferred. After a failed start both are 0.
	req.len = w.done;
	req.ooblen = w.oobdone;
	if (copy_to_user(argp, &req, sizeof(req)))
		ret = -EFAULT;
	return ret;
}

// ---- Partitions ----

static int mtd_partition_req(struct mtd_info *mtd, const struct mtd_part_req __user *argp)
{
	struct mtd_part_req req;
	struct mtd_part_desc desc;

	if (copy_from_user(&req, argp, sizeof(req)))
		return -EFAULT;
	// Partition requests are not listed in mtd_ioctl_needs_write, so a read-only open can send
	// them and this capability decides instead.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (copy_from_user(&desc, mtd_user_ptr(req.data), sizeof(desc)))
		return -EFAULT;
	switch (req.op) {
	case MTD_PART_OP_ADD:
		// New partitions are added only through a device that is not itself a partition. Deletion
		// has no such test here.
		if (mtd_is_partition(mtd))
			return -EINVAL;
		// The name is user data and may fill the whole array, so it is terminated before being
		// used as a string.
		desc.devname[sizeof(desc.devname) - 1] = '\0';
		return mtd_add_partition(mtd, desc.devname, desc.start, desc.length);
	case MTD_PART_OP_DEL:
		if (desc.pno < 0)
			return -EINVAL;
		return mtd_del_partition(mtd, desc.pno);
	default:
		return -EINVAL;
	}
}

// ---- The dispatcher ----

// An OOB buffer request of either width, and where its answer goes.
struct mtd_oob_user {
	u64 start;
	u32 length;
	void __user *ptr;
	u32 __user *retp;
};

static int mtd_oob_user_read(unsigned int cmd, void __user *argp, struct mtd_oob_user *to)
{
	if (cmd == MTD_IOC_WRITE_OOB || cmd == MTD_IOC_READ_OOB) {
		struct mtd_oob_req req;
		if (copy_from_user(&req, argp, sizeof(req)))
			return -EFAULT;
		// The old read request reports the length in its start field, as its users read it.
		size_t answer = cmd == MTD_IOC_READ_OOB ? offsetof(struct mtd_oob_req, start)
							: offsetof(struct mtd_oob_req, length);
		*to = {req.start, req.length, mtd_user_ptr(req.ptr), mtd_user_field(argp, answer)};
		return 0;
	}
	// The caller passes only the four OOB commands, so what remains here is one of the 64-bit
	// pair. Both of those get their answer in the length field.
	struct mtd_oob_req64 req;
	if (copy_from_user(&req, argp, sizeof(req)))
		return -EFAULT;
	*to = {req.start, req.length, mtd_user_ptr(req.ptr),
	       mtd_user_field(argp, offsetof(struct mtd_oob_req64, length))};
	return 0;
}

// The requests that change the flash or its state: refused on a read-only open.
static bool mtd_ioctl_needs_write(unsigned int cmd)
{
	// A command not listed is allowed on a read-only open, so a new request that changes the flash
	// has to be added here.
	switch (cmd) {
	case MTD_IOC_ERASE:
	case MTD_IOC_WRITE_OOB:
	case MTD_IOC_LOCK:
	case MTD_IOC_UNLOCK:
	case MTD_IOC_MARK_BAD:
	case MTD_IOC_OTP_LOCK:
	case MTD_IOC_ERASE64:
	case MTD_IOC_WRITE_OOB64:
	case MTD_IOC_WRITE_REQ:
	case MTD_IOC_OTP_ERASE:
		return true;
	default:
		return false;
	}
}

static int mtd_erase_range(struct mtd_info *mtd, u64 start, u64 len)
{
	struct erase_info ei = {};

	ei.addr = start;
	ei.len = len;
	return mtd_erase(mtd, &ei);
}

static long mtd_ioctl_locked(struct file *file, struct mtd_file_info *mfi, unsigned int cmd, unsigned long arg)
{
	struct mtd_info *mtd = mfi->mtd;
	struct mtd_info *master = mtd_master_of(mtd);
	void __user *argp = (void __user *)arg;

	switch (cmd) {
	case MTD_IOC_GET_INFO: {
		struct mtd_user_info info = {};
		info.type = mtd->type;
		info.flags = mtd->flags;
		// The record gets only the low 32 bits of the size: a 6 GiB device shows 2 GiB, and one of
		// exactly 4 GiB shows 0.
		info.size = (u32)mtd->size;
		info.erasesize = mtd->erasesize;
		info.writesize = mtd->writesize;
		info.oobsize = mtd->oobsize;
		return copy_to_user(argp, &info, sizeof(info)) ? -EFAULT : 0;
	}
	case MTD_IOC_ERASE: {
		struct mtd_erase_req req;
		if (copy_from_user(&req, argp, sizeof(req)))
			return -EFAULT;
		return mtd_erase_range(mtd, req.start, req.length);
	}
	case MTD_IOC_ERASE64: {
		struct mtd_erase_req64 req;
		if (copy_from_user(&req, argp, sizeof(req)))
			return -EFAULT;
		return mtd_erase_range(mtd, req.start, req.length);
	}
	case MTD_IOC_WRITE_OOB:
	case MTD_IOC_READ_OOB:
	case MTD_IOC_WRITE_OOB64:
	case MTD_IOC_READ_OOB64: {
		struct mtd_oob_user req;
		if (mtd_oob_user_read(cmd, argp, &req))
			return -EFAULT;
		if (cmd == MTD_IOC_WRITE_OOB || cmd == MTD_IOC_WRITE_OOB64)
			return mtd_oob_write_req(mfi, req.start, req.length, req.ptr, req.retp);
		return mtd_oob_read_req(mfi, req.start, req.length, req.ptr, req.retp);
	}
	case MTD_IOC_LOCK:
	case MTD_IOC_UNLOCK:
	case MTD_IOC_IS_LOCKED: {
		struct mtd_erase_req req;
		if (copy_from_user(&req, argp, sizeof(req)))
			return -EFAULT;
		if (cmd == MTD_IOC_LOCK)
			return mtd_lock(mtd, req.start, req.length);
		if (cmd == MTD_IOC_UNLOCK)
			return mtd_unlock(mtd, req.start, req.length);
		// The answer is the ioctl's return value itself, not something stored at argp; the
		// bad-block query below works the same way.
		return mtd_is_locked(mtd, req.start, req.length);
	}
	case MTD_IOC_REGION_COUNT:
		return mtd_put_u32((u32)mtd->numeraseregions, argp);
	case MTD_IOC_REGION_INFO: {
		struct mtd_region_req req;
		if (copy_from_user(&req, argp, sizeof(req)))
			return -EFAULT;
		// The sign is tested first because the cast would turn a negative region count into a huge
		// bound.
		if (mtd->numeraseregions <= 0 || req.regionindex >= (u32)mtd->numeraseregions)
			return -EINVAL;
		const struct mtd_erase_region_info *r = &mtd->eraseregions[req.regionindex];
		req.offset = (u32)r->offset;
		req.erasesize = r->erasesize;
		req.numblocks = r->numblocks;
		return copy_to_user(argp, &req, sizeof(req)) ? -EFAULT : 0;
	}
	case MTD_IOC_OOB_INFO: {
		if (!master->ooblayout)
			return -EOPNOTSUPP;
		struct mtd_oobinfo_legacy info;
		int ret = mtd_oob_info_legacy(mtd, &info);
		if (ret)
			return ret;
		return copy_to_user(argp, &info, sizeof(info)) ? -EFAULT : 0;
	}
	case MTD_IOC_ECC_LAYOUT: {
		if (!master->ooblayout)
			return -EOPNOTSUPP;
		struct mtd_ecclayout_user *layout = (struct mtd_ecclayout_user *)kmalloc(sizeof(*layout), GFP_KERNEL);
		if (!layout)
			return -ENOMEM;
		mtd_ecc_layout(mtd, layout);
		int ret = copy_to_user(argp, layout, sizeof(*layout)) ? -EFAULT : 0;
		kfree(layout);
		return ret;
	}
	case MTD_IOC_IS_BAD:
	case MTD_IOC_MARK_BAD: {
		loff_t offs;
		if (copy_from_user(&offs, argp, sizeof(offs)))
			return -EFAULT;
		return cmd == MTD_IOC_IS_BAD ? mtd_block_isbad(mtd, offs) : mtd_block_markbad(mtd, offs);
	}
	case MTD_IOC_OTP_SELECT: {
		u32 mode;
		if (copy_from_user(&mode, argp, sizeof(mode)))
			return -EFAULT;
		// As in mtd_set_file_mode, the old mode is dropped before the new one is checked, and the
		// position returns to 0 either way. Raw mode can't be chosen by this request.
		mfi->mode = MTD_FILE_MODE_NORMAL;
		int ret = mode > MTD_FILE_MODE_OTP_USER ? -EINVAL : mtd_otp_select(mfi, (int)mode);
		file->f_pos = 0;
		return ret;
	}
	case MTD_IOC_OTP_COUNT:
	case MTD_IOC_OTP_INFO: {
		struct otp_info *list;
		size_t retlen;
		int ret = mtd_otp_list(mfi, &list, &retlen);
		if (ret)
			return ret;
		// retlen is in bytes, so the count divides it by the record size. The info request
		// receives no buffer length from the user and copies the whole list, so a tool should ask
		// for the count first.
		if (cmd == MTD_IOC_OTP_COUNT)
			ret = mtd_put_u32((u32)(retlen / sizeof(struct otp_info)), argp);
		else if (retlen > MTD_OTP_LIST_MAX || copy_to_user(argp, list, retlen))
			ret = -EFAULT;
		kfree(list);
		return ret;
	}
	case MTD_IOC_OTP_LOCK:
	case MTD_IOC_OTP_ERASE: {
		struct otp_info oinfo;
		// Locking and erasing act on the user area only, and the file must have selected that mode
		// beforehand.
		if (mfi->mode != MTD_FILE_MODE_OTP_USER)
			return -EINVAL;
		if (copy_from_user(&oinfo, argp, sizeof(oinfo)))
			return -EFAULT;
		return cmd == MTD_IOC_OTP_LOCK ? mtd_lock_user_prot_reg(mtd, oinfo.start, oinfo.length)
					       : mtd_erase_user_prot_reg(mtd, oinfo.start, oinfo.length);
	}
	case MTD_IOC_ECC_STATS:
		return copy_to_user(argp, &mtd->ecc_stats, sizeof(mtd->ecc_stats)) ? -EFAULT : 0;
	case MTD_IOC_FILE_MODE:
		return mtd_set_file_mode(file, mfi, arg);
	case MTD_IOC_WRITE_REQ:
		return mtd_write_req(mtd, (struct mtd_write_req __user *)argp);
	case MTD_IOC_READ_REQ:
		return mtd_read_req(mtd, (struct mtd_read_req __user *)argp);
	case MTD_IOC_PARTITION:
		return mtd_partition_req(mtd, (const struct mtd_part_req __user *)argp);
	case MTD_IOC_REREAD_PARTITIONS:
		return 0;
	default:
		return -ENOTTY;
	}
}

static long mtd_chardev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct mtd_file_info *mfi = (struct mtd_file_info *)file->private_data;
	struct mtd_info *master = mtd_master_of(mfi->mtd);

	if (mtd_ioctl_needs_write(cmd) && !(file->f_mode & FMODE_WRITE))
		return -EPERM;
	// The lock lives in the master device, so control requests on the whole chip and on all its
	// partitions run one at a time. The helpers above rely on it being held and don't take it
	// themselves.
	mutex_lock(&master->master.chrdev_lock);
	long ret = mtd_ioctl_locked(file, mfi, cmd, arg);
	mutex_unlock(&master->master.chrdev_lock);
	return ret;
}

static const struct file_operations mtd_chardev_fops = {
	.owner = nullptr,
	.llseek = mtd_chardev_llseek,
	.read = mtd_chardev_read,
	.write = mtd_chardev_write,
	.unlocked_ioctl = mtd_chardev_ioctl,
	.mmap = mtd_chardev_mmap,
	.open = mtd_chardev_open,
	.release = mtd_chardev_release,
};

int mtd_chardev_register(void)
{
	// The whole minor range is claimed once, so MTD devices that come or go later need no
	// registration here; open looks up the device from the minor.
	return __register_chrdev(MTD_CHAR_MAJOR, 0, 1u << MINORBITS, "mtd", &mtd_chardev_fops);
}

// The major, range and name must match those given at registration.
void mtd_chardev_unregister(void) { __unregister_chrdev(MTD_CHAR_MAJOR, 0, 1u << MINORBITS, "mtd"); }
