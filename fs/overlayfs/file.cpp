// Open regular files of the overlay: each holds a real file (upper, or the
// lower one holding the data) and forwards its operations to it under the
// mounter's credentials. An object copied up while a file stays open gets
// its upper file opened anew for each call, so readers see the new data
// without reopening; the overlay file's position stays the master copy.
#include "overlay.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/namei.h>
#include <zelvo/refcount.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/uio.h>
#include <uapi/fcntl.h>
#include <uapi/fs.h>

// The flags an fcntl may change and the real file must follow.
#define OVL_SETFL_MASK (O_APPEND | O_NONBLOCK | O_DIRECT)
// Flags that did their work at the overlay's open.
#define OVL_OPEN_ONLY_FLAGS (O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC)
// The caller completes direct I/O itself: the overlay cannot hand that back.
#define OVL_IOCB_DIO_CALLER_COMP 0x400000
// The per-call bits passed down with a synchronous request.
#define OVL_IOCB_CALL_BITS (IOCB_HIPRI | IOCB_DSYNC | IOCB_SYNC | IOCB_NOWAIT)

// Both the first open and the per-call reopen in ovl_real_file_for come through here. The result
// is a real file whose reference the caller must drop, or an ERR_PTR. Access to the layer is
// checked for the mounter, not for the calling task.
struct file *ovl_open_real_file(struct file *file, const struct path *realpath)
{
	struct inode *realinode = d_inode(realpath->dentry);
	int flags = (int)file->f_flags;
	int acc;
	struct file *realfile;
	const struct cred *old;
	int err;

	// The access mode becomes a permission mask: O_RDWR with O_APPEND gives PERM_READ | PERM_WRITE
	// | PERM_APPEND, and PERM_OPEN joins it at the check below.
	switch (flags & O_ACCMODE) {
	case O_RDONLY:
		acc = PERM_READ;
		break;
	case O_WRONLY:
		acc = PERM_WRITE;
		break;
	default:
		acc = PERM_READ | PERM_WRITE;
		break;
	}
	if (flags & O_APPEND)
		acc |= PERM_APPEND;
	old = ovl_as_mounter(file_inode(file)->i_super);
	err = inode_permission(mnt_idmap(realpath->mnt), realinode, PERM_OPEN | acc);
	if (err) {
		realfile = (struct file *)ERR_PTR(err);
	} else {
		// O_NOATIME is decided by what the mounter may do, whatever the user asked for. The real
		// file's bit can therefore differ from the overlay file's, which is why ovl_real_file_for
		// ignores it when comparing flags.
		if (inode_owner_or_capable(mnt_idmap(realpath->mnt), realinode))
			flags |= O_NOATIME;
		else
			flags &= ~O_NOATIME;
		// current_cred() is still the mounter's here, so this must stay ahead of revert_creds.
		realfile = backing_file_open(&file->f_path, flags, realpath, current_cred());
	}
	revert_creds(old);
	return realfile;
}

static int ovl_open_file(struct inode *inode, struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct file *realfile;
	struct path realpath;
	int err;

	(void)inode;

	// Lower data must be ready before anything else, since both a copy-up and the real open below
	// may depend on it.
	err = ovl_lowerdata_ready(dentry);
	if (err)
		return err;
	err = ovl_copy_up_for_open(dentry, (int)file->f_flags);
	if (err)
		return err;
	// The copy-up above has already seen these flags. Clearing them now keeps them out of the real
	// open below and of every later reopen, which takes its flags from f_flags again.
	file->f_flags &= ~(unsigned int)OVL_OPEN_ONLY_FLAGS;
	// Looked up only after the copy-up, so that an open that caused one gets the upper file and
	// not the lower one.
	ovl_real_data_path(dentry, &realpath);
	if (!realpath.dentry)
		return -EIO;
	realfile = ovl_open_real_file(file, &realpath);
	if (IS_ERR(realfile))
		return (int)PTR_ERR(realfile);
	// This reference lasts until ovl_release_file. It is not replaced after a later copy-up, so
	// the held file may still be the lower one.
	file->private_data = realfile;
	return 0;
}

static int ovl_release_file(struct inode *inode, struct file *file)
{
	(void)inode;
	// Drops only the file held since the open; files opened anew for a single call were put by
	// that call.
	fput((struct file *)file->private_data);
	return 0;
}

// Brings the held real file's changeable flags in line with the overlay file's.
static int ovl_sync_real_flags(struct file *file, struct file *realfile)
{
	unsigned int flags = file->f_flags & OVL_SETFL_MASK;
	struct inode *realinode = file_inode(realfile);

	// On an append-only inode O_APPEND may not change in either direction: if the real file has it
	// and the overlay file has lost it, the XOR leaves the bit set and the result is -EPERM.
	if (((flags ^ realfile->f_flags) & O_APPEND) && (realinode->i_attr_flags & IFL_APPEND))
		return -EPERM;
	if ((flags & O_DIRECT) && !(realfile->f_mode & FMODE_CAN_ODIRECT))
		return -EINVAL;
	// All checks come before the first store, so a refused change leaves the real file's flags as
	// they were.
	if (realfile->f_op->check_flags) {
		int err = realfile->f_op->check_flags((int)flags);
		if (err)
			return err;
	}
	realfile->f_flags = (realfile->f_flags & ~OVL_SETFL_MASK) | flags;
	// f_iocb_flags is derived from f_flags and has to be recomputed with it, or new requests would
	// start with the old settings.
	realfile->f_iocb_flags = iocb_flags(realfile);
	return 0;
}

// Fills the handle with the real file to use for this call. It is either borrowed from
// private_data (must_put false) or newly opened (must_put true). After an error the caller must
// not put the handle.
int ovl_real_file_for(struct file *file, struct ovl_file_handle *h, bool allow_meta)
{
	struct dentry *dentry = file->f_path.dentry;
	struct file *realfile = (struct file *)file->private_data;
	struct path realpath;
	int err;

	h->file = realfile;
	h->must_put = false;
	if (allow_meta) {
		// With allow_meta an upper file that holds only metadata will do; otherwise the path must
		// lead to the file that has the data.
		ovl_real_path(dentry, &realpath);
	} else {
		err = ovl_lowerdata_ready(dentry);
		if (err)
			return err;
		ovl_real_data_path(dentry, &realpath);
	}
	if (!realpath.dentry)
		return -EIO;
	// A copy-up shows as a different inode behind the same dentry, so comparing inodes is enough
	// to notice it.
	if (file_inode(realfile) != d_inode(realpath.dentry)) {
		// Copied up since the open: this call uses the upper file.
		struct file *f = ovl_open_real_file(file, &realpath);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		h->file = f;
		h->must_put = true;
		return 0;
	}
	// An fcntl on the overlay file reaches the held real file only here, at the next call that
	// uses it. A file opened anew above needs no such step, as it was opened with the current
	// flags.
	if ((file->f_flags ^ realfile->f_flags) & ~(unsigned int)O_NOATIME)
		return ovl_sync_real_flags(file, realfile);
	return 0;
}

int ovl_real_file_get(struct file *file, struct ovl_file_handle *h)
{
	// A directory's real file is only borrowed, so must_put stays false.
	if (d_is_dir(file->f_path.dentry)) {
		struct file *f = ovl_dir_current_real_file(file, false);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		h->file = f;
		h->must_put = false;
		return 0;
	}
	return ovl_real_file_for(file, h, false);
}

void ovl_real_file_put(struct ovl_file_handle *h)
{
	// Call this once after each successful get; a handle from a failed get may not even be filled
	// in.
	if (h->must_put)
		fput(h->file);
}

static loff_t ovl_seek_file(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	struct ovl_file_handle h;
	const struct cred *old;
	loff_t res;
	int err;

	// The common questions never touch the real file.
	if (offset == 0) {
		if (whence == SEEK_CUR)
			return file->f_pos;
		if (whence == SEEK_SET)
			return vfs_setpos(file, 0, 0);
	}
	err = ovl_real_file_get(file, &h);
	if (err)
		return err;
	// Holes, data and size limits are the real file system's to know.
	mutex_lock(&OVL_I(inode)->lock);
	// The held real file's position is shared, so the lock covers copying it in, seeking and
	// copying it out. With f_pos at 100, SEEK_CUR by 20 sets the real file to 100, moves it to 120
	// and stores 120 back.
	h.file->f_pos = file->f_pos;
	old = ovl_as_mounter(inode->i_super);
	res = vfs_llseek(h.file, offset, whence);
	revert_creds(old);
	file->f_pos = h.file->f_pos;
	mutex_unlock(&OVL_I(inode)->lock);
	ovl_real_file_put(&h);
	return res;
}

void ovl_note_file_access(struct file *file)
{
	struct inode *inode = file_inode(file);
	struct inode *upperinode;

	if (file->f_flags & O_NOATIME)
		return;
	// Without an upper inode no access time is recorded.
	upperinode = ovl_upper_inode(inode);
	if (!upperinode)
		return;
	// touch_atime may weigh the access time against mtime and ctime, as relatime does, so the
	// overlay inode first takes over the upper inode's values.
	if (!timespec64_equal(&inode->i_mtime_ts, &upperinode->i_mtime_ts) ||
	    !timespec64_equal(&inode->i_ctime_ts, &upperinode->i_ctime_ts)) {
		inode->i_mtime_ts = upperinode->i_mtime_ts;
		inode->i_ctime_ts = upperinode->i_ctime_ts;
	}
	touch_atime(&file->f_path);
}

static void ovl_aio_put(struct ovl_aio_req *aio)
{
	// Whoever drops the last reference also releases the real file that ovl_aio_submit took for
	// the request.
	if (refcount_dec_and_test(&aio->refs)) {
		fput(aio->real_req.ki_filp);
		kmem_cache_free(ovl_aio_request_cachep, aio);
	}
}

static void ovl_aio_finish(struct ovl_aio_req *aio)
{
	struct kiocb *orig = aio->orig_req;

	// Ends the write section opened in ovl_aio_submit, then brings the new size and times to the
	// overlay inode. This depends on IOCB_WRITE being set in the flags copied from the original
	// request.
	if (aio->real_req.ki_flags & IOCB_WRITE) {
		file_end_write(aio->real_req.ki_filp);
		ovl_copy_real_attrs(file_inode(orig->ki_filp));
	}
	// The position has to be copied before the put, which may free the record.
	orig->ki_pos = aio->real_req.ki_pos;
	ovl_aio_put(aio);
}

static void ovl_aio_done(struct kiocb *real_req, long res)
{
	struct ovl_aio_req *aio = container_of(real_req, struct ovl_aio_req, real_req);
	// Fetched first because ovl_aio_finish may free the record. The original request is completed
	// last, so its owner finds the position and attributes already updated.
	struct kiocb *orig = aio->orig_req;

	ovl_aio_finish(aio);
	orig->ki_complete(orig, res);
}

// Submits an asynchronous request on the real file; the record lives until
// both the submitter and the completion dropped it.
static ssize_t ovl_aio_submit(struct kiocb *iocb, struct iov_iter *iter, struct file *realfile, int flags,
			      bool write)
{
	struct ovl_aio_req *aio;
	ssize_t res;

	aio = (struct ovl_aio_req *)kmem_cache_zalloc(ovl_aio_request_cachep, GFP_KERNEL);
	if (!aio)
		return -ENOMEM;
	aio->orig_req = iocb;
	// The record needs a reference of its own: the caller puts its handle as soon as this returns,
	// while the request may still be running.
	aio->real_req.ki_filp = get_file(realfile);
	aio->real_req.ki_pos = iocb->ki_pos;
	aio->real_req.ki_flags = flags;
	aio->real_req.ki_ioprio = iocb->ki_ioprio;
	aio->real_req.ki_complete = ovl_aio_done;
	// One reference is the submitter's, one the completion's. The completion may run before the
	// submitting call returns, and the submitter's reference keeps the record valid until then.
	refcount_set(&aio->refs, 2);
	if (write) {
		file_start_write(realfile);
		res = vfs_iocb_iter_write(realfile, &aio->real_req, iter);
	} else {
		res = vfs_iocb_iter_read(realfile, &aio->real_req, iter);
	}
	ovl_aio_put(aio);
	// A queued request goes from 2 to 1 above and to 0 in ovl_aio_done. Any other result means no
	// completion will come, so the second reference is dropped here and the caller gets the result
	// directly.
	if (res != -EIOCBQUEUED)
		ovl_aio_finish(aio);
	return res;
}

static ssize_t ovl_read_data(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *file = iocb->ki_filp;
	struct ovl_file_handle h;
	const struct cred *old;
	ssize_t res;
	int err;

	if (!iov_iter_count(iter))
		return 0;
	err = ovl_real_file_get(file, &h);
	if (err)
		return err;
	// Checked on the file actually used, since one opened after a copy-up can lie on another file
	// system than the one seen at open.
	if ((iocb->ki_flags & IOCB_DIRECT) && !(h.file->f_mode & FMODE_CAN_ODIRECT)) {
		res = -EINVAL;
		goto out;
	}
	old = ovl_as_mounter(file_inode(file)->i_super);
	// No ki_complete means a synchronous request. It advances ki_pos directly and passes down only
	// the per-call bits; the rest comes from the real file's own flags.
	if (!iocb->ki_complete)
		res = vfs_iter_read(h.file, iter, &iocb->ki_pos, iocb->ki_flags & OVL_IOCB_CALL_BITS);
	else
		res = ovl_aio_submit(iocb, iter, h.file, iocb->ki_flags, false);
	revert_creds(old);
	ovl_note_file_access(file);
out:
	ovl_real_file_put(&h);
	return res;
}

// What every change of data first does to the overlay inode (locked).
static int ovl_prepare_write(struct file *file)
{
	// The attributes are refreshed first so that file_remove_privs judges the current mode. It
	// runs before any switch to the mounter, thus with the caller's own credentials.
	ovl_copy_real_attrs(file_inode(file));
	return file_remove_privs(file);
}

// Locks the overlay inode, readies it for a change of data and gets the
// real file; on failure nothing stays locked.
static int ovl_write_begin(struct file *file, struct ovl_file_handle *h)
{
	struct inode *inode = file_inode(file);
	int err;

	// On success the inode stays locked and the handle filled: the caller must put the handle and
	// then unlock.
	inode_lock(inode);
	err = ovl_prepare_write(file);
	if (!err)
		err = ovl_real_file_get(file, h);
	if (err)
		inode_unlock(inode);
	return err;
}

static ssize_t ovl_write_data(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	struct ovl_file_handle h;
	const struct cred *old;
	int flags = iocb->ki_flags;
	ssize_t res;
	int err;

	if (!iov_iter_count(iter))
		return 0;
	inode_lock(inode);
	err = ovl_prepare_write(file);
	if (err) {
		res = err;
		goto out_unlock;
	}
	err = ovl_real_file_get(file, &h);
	if (err) {
		res = err;
		goto out_unlock;
	}
	if ((flags & IOCB_DIRECT) && !(h.file->f_mode & FMODE_CAN_ODIRECT)) {
		res = -EINVAL;
		goto out;
	}
	// A volatile mount gives up durability, so the request's sync bits are dropped before they
	// reach the real file.
	if (ovl_is_volatile(OVL_FS(inode->i_super)))
		flags &= ~(IOCB_DSYNC | IOCB_SYNC);
	old = ovl_as_mounter(inode->i_super);
	if (!iocb->ki_complete) {
		// The synchronous path opens and closes the write section here; the asynchronous one
		// leaves closing it to ovl_aio_finish.
		file_start_write(h.file);
		res = vfs_iter_write(h.file, iter, &iocb->ki_pos, flags & OVL_IOCB_CALL_BITS);
		file_end_write(h.file);
		ovl_copy_real_attrs(inode);
	} else {
		res = ovl_aio_submit(iocb, iter, h.file, flags & ~OVL_IOCB_DIO_CALLER_COMP, true);
	}
	revert_creds(old);
out:
	ovl_real_file_put(&h);
out_unlock:
	inode_unlock(inode);
	return res;
}

static ssize_t ovl_splice_from_file(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				    unsigned int flags)
{
	struct ovl_file_handle h;
	const struct cred *old;
	ssize_t res;
	int err;

	err = ovl_real_file_get(in, &h);
	if (err)
		return err;
	old = ovl_as_mounter(file_inode(in)->i_super);
	res = vfs_splice_read(h.file, ppos, pipe, len, flags);
	revert_creds(old);
	ovl_note_file_access(in);
	ovl_real_file_put(&h);
	return res;
}

static ssize_t ovl_splice_to_file(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				  unsigned int flags)
{
	struct inode *inode = file_inode(out);
	struct ovl_file_handle h;
	const struct cred *old;
	ssize_t res;
	int err;

	err = ovl_write_begin(out, &h);
	if (err)
		return err;
	old = ovl_as_mounter(inode->i_super);
	file_start_write(h.file);
	// Called on the real file directly. On the overlay file it would take the pipe's lock and then
	// come back through ovl_write_data for the inode lock, the reverse of the order used here.
	res = iter_file_splice_write(pipe, h.file, ppos, len, flags);
	file_end_write(h.file);
	ovl_copy_real_attrs(inode);
	revert_creds(old);
	ovl_real_file_put(&h);
	inode_unlock(inode);
	return res;
}

static int ovl_sync_file(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file_inode(file);
	struct ovl_file_handle h;
	const struct cred *old;
	int err;

	// Zero means there is nothing to sync and a negative value is an error; both are returned as
	// they are.
	err = ovl_sync_needed(OVL_FS(inode->i_super));
	if (err <= 0)
		return err;
	// A full fsync accepts an upper file with metadata only, while a data sync wants the file
	// holding the data. If that is a lower one, the call succeeds without syncing.
	err = ovl_real_file_for(file, &h, !datasync);
	if (err)
		return err;
	// Lower files are never synced: a read-only layer has nothing to write.
	if (file_inode(h.file) == ovl_upper_inode(inode)) {
		old = ovl_as_mounter(inode->i_super);
		err = vfs_fsync_range(h.file, start, end, datasync);
		revert_creds(old);
	}
	ovl_real_file_put(&h);
	return err;
}

static int ovl_map_file(struct file *file, struct vm_area_struct *area)
{
	// Uses the file held since the open and not a per-call handle, so a file copied up since then
	// is still mapped from the old one.
	struct file *realfile = (struct file *)file->private_data;
	const struct cred *old;
	int err;

	if (!realfile->f_op->mmap)
		return -ENODEV;
	if (WARN_ON(file != area->file))
		return -EIO;
	// The mapping's pages are the real file's; a later copy-up leaves them.
	vma_set_file(area, realfile);
	old = ovl_as_mounter(file_inode(file)->i_super);
	// The mapping already points at the real file, as the real file system's mmap expects to find
	// its own file there.
	err = realfile->f_op->mmap(realfile, area);
	revert_creds(old);
	ovl_note_file_access(file);
	return err;
}

static long ovl_allocate_space(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct ovl_file_handle h;
	const struct cred *old;
	int err;

	err = ovl_write_begin(file, &h);
	if (err)
		return err;
	old = ovl_as_mounter(inode->i_super);
	err = vfs_fallocate(h.file, mode, offset, len);
	revert_creds(old);
	// Runs whatever the result, so the overlay inode follows any change the real file did see.
	ovl_copy_real_attrs(inode);
	ovl_real_file_put(&h);
	inode_unlock(inode);
	return err;
}

static int ovl_advise_file(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct ovl_file_handle h;
	const struct cred *old;
	int err;

	err = ovl_real_file_get(file, &h);
	if (err)
		return err;
	old = ovl_as_mounter(file_inode(file)->i_super);
	err = vfs_fadvise(h.file, offset, len, advice);
	revert_creds(old);
	ovl_real_file_put(&h);
	return err;
}

static int ovl_flush_file(struct file *file, fl_owner_t id)
{
	struct ovl_file_handle h;
	const struct cred *old;
	int err;

	err = ovl_real_file_get(file, &h);
	if (err)
		return err;
	// A real file system without a flush operation counts as success, since err is still 0 from
	// the get.
	if (h.file->f_op->flush) {
		old = ovl_as_mounter(file_inode(file)->i_super);
		err = h.file->f_op->flush(h.file, id);
		revert_creds(old);
	}
	ovl_real_file_put(&h);
	return err;
}

// Selects the call ovl_copy_file_data makes on the two real files; only OVL_DEDUPE skips the
// preparation for a write.
enum ovl_copy_op { OVL_COPY, OVL_CLONE, OVL_DEDUPE };

static loff_t ovl_copy_file_data(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
				 loff_t len, unsigned int flags, enum ovl_copy_op op)
{
	struct inode *inode_out = file_inode(file_out);
	struct ovl_file_handle in, out;
	const struct cred *old;
	loff_t ret;
	int err;

	inode_lock(inode_out);
	// Deduplication only shares blocks whose contents already match, so the target's data does not
	// change and its privileges need not be removed.
	if (op != OVL_DEDUPE) {
		err = ovl_prepare_write(file_out);
		if (err)
			goto out_unlock;
	}
	err = ovl_real_file_get(file_out, &out);
	if (err)
		goto out_unlock;
	err = ovl_real_file_get(file_in, &in);
	if (err) {
		// The target's handle was obtained first, so it has to be given back when the source's
		// fails.
		ovl_real_file_put(&out);
		goto out_unlock;
	}
	old = ovl_as_mounter(inode_out->i_super);
	switch (op) {
	case OVL_COPY:
		ret = vfs_copy_file_range(in.file, pos_in, out.file, pos_out, (size_t)len, flags);
		break;
	case OVL_CLONE:
		ret = vfs_clone_file_range(in.file, pos_in, out.file, pos_out, len, flags);
		break;
	default:
		ret = vfs_dedupe_file_range_one(in.file, pos_in, out.file, pos_out, len, flags);
		break;
	}
	revert_creds(old);
	ovl_copy_real_attrs(inode_out);
	ovl_real_file_put(&in);
	ovl_real_file_put(&out);
	inode_unlock(inode_out);
	return ret;
out_unlock:
	inode_unlock(inode_out);
	return err;
}

static loff_t ovl_remap_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			      loff_t len, unsigned int remap_flags)
{
	enum ovl_copy_op op;

	// Unknown flags are refused before anything is locked. REMAP_FILE_CAN_SHORTEN alone leads to a
	// clone; together with REMAP_FILE_DEDUP it leads to a deduplication.
	if (remap_flags & ~(unsigned int)(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN))
		return -EINVAL;
	// Both files must already have an upper inode, otherwise the answer is -EPERM.
	if (remap_flags & REMAP_FILE_DEDUP) {
		// Deduplication never copies anything up.
		if (!ovl_upper_inode(file_inode(file_in)) || !ovl_upper_inode(file_inode(file_out)))
			return -EPERM;
		op = OVL_DEDUPE;
	} else {
		op = OVL_CLONE;
	}
	return ovl_copy_file_data(file_in, pos_in, file_out, pos_out, len, remap_flags, op);
}

static ssize_t ovl_copy_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			      size_t len, unsigned int flags)
{
	return (ssize_t)ovl_copy_file_data(file_in, pos_in, file_out, pos_out, (loff_t)len, flags, OVL_COPY);
}

// With read and write null, plain reads and writes go through the iter versions, so ovl_read_data
// and ovl_write_data serve them all. check_flags is null too: the real file system's own check
// runs later, in ovl_sync_real_flags.
const struct file_operations ovl_file_operations = {
	.owner = nullptr,
	.llseek = ovl_seek_file,
	.read = nullptr,
	.write = nullptr,
	.read_iter = ovl_read_data,
	.write_iter = ovl_write_data,
	.iopoll = nullptr,
	.iterate_shared = nullptr,
	.poll = nullptr,
	.unlocked_ioctl = nullptr,
	.compat_ioctl = nullptr,
	.mmap = ovl_map_file,
	.mmap_supported_flags = 0,
	.open = ovl_open_file,
	.flush = ovl_flush_file,
	.release = ovl_release_file,
	.fsync = ovl_sync_file,
	.fasync = nullptr,
	.lock = nullptr,
	.get_unmapped_area = nullptr,
	.check_flags = nullptr,
	.flock = nullptr,
	.splice_write = ovl_splice_to_file,
	.splice_read = ovl_splice_from_file,
	.splice_eof = nullptr,
	.setlease = nullptr,
	.fallocate = ovl_allocate_space,
	.show_fdinfo = nullptr,
	.copy_file_range = ovl_copy_range,
	.remap_file_range = ovl_remap_range,
	.fadvise = ovl_advise_file,
	.uring_cmd = nullptr,
	.uring_cmd_iopoll = nullptr,
};

// Every request record must have been freed by then, so no asynchronous I/O may still be in
// flight.
void ovl_aio_cache_destroy(void) { kmem_cache_destroy(ovl_aio_request_cachep); }
