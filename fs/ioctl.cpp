// ioctl: the commands the file layer answers for every file, then the
// file's own unlocked_ioctl; file attributes through the file system's
// fileattr operations; and the helpers of extent maps. -ENOIOCTLCMD
// means "not handled at this level" and never reaches user space.
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fcntl.h>
#include <zelvo/fileattr.h>
#include <zelvo/fiemap.h>
#include <zelvo/pagemap.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/pid.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/uaccess.h>
#include <zelvo/syscalls.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/errno.h>
#include <uapi/ioctls.h>
#include <arch/ptrace.h>
#include <limits.h>

// User integers: a fault, or an address whose four bytes reach past the
// user limit, is -EFAULT.
static int get_user_int(int *val, const void __user *p) { return copy_from_user(val, p, sizeof(*val)) ? -EFAULT : 0; }
static int put_user_int(int val, void __user *p) { return copy_to_user(p, &val, sizeof(val)) ? -EFAULT : 0; }

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	// A file with no handler of its own answers -ENOTTY, the same error a handler's -ENOIOCTLCMD
	// becomes below, so the caller can't tell the two apart.
	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	if (error == -ENOIOCTLCMD)
		error = -ENOTTY;
	return error;
}

// ---- File attributes ----

// The flags both views share, each as the flags view and the extended view spell it.
static constexpr struct {
	// A pair added here must also be in FS_COMMON_FL and FS_XFLAG_COMMON. Otherwise
	// vfs_fileattr_set ors the old bit back into the other view, and the flag can't be cleared
	// consistently.
	u32 flag, xflag;
} fileattr_common[] = {
	{FS_SYNC_FL, FS_XFLAG_SYNC},	       {FS_IMMUTABLE_FL, FS_XFLAG_IMMUTABLE},
	{FS_APPEND_FL, FS_XFLAG_APPEND},       {FS_NODUMP_FL, FS_XFLAG_NODUMP},
	{FS_NOATIME_FL, FS_XFLAG_NOATIME},     {FS_DAX_FL, FS_XFLAG_DAX},
	{FS_PROJINHERIT_FL, FS_XFLAG_PROJINHERIT},
};

// Starts a request in the extended view. The flags view receives only the shared bits:
// FS_XFLAG_SYNC | FS_XFLAG_EXTSIZE leaves both in fsx_xflags, but just FS_SYNC_FL in flags. The
// memset wipes the whole structure, so callers fill in extent sizes and project id afterwards.
void fileattr_fill_xflags(struct fileattr *fa, u32 xflags)
{
	memset(fa, 0, sizeof(*fa));
	fa->fsx_valid = true;
	fa->fsx_xflags = xflags;
	for (const auto &c : fileattr_common)
		if (xflags & c.xflag)
			fa->flags |= c.flag;
}

// The mirror of fileattr_fill_xflags. Bits without an extended spelling stay in flags alone, and
// the numeric fields stay zero until vfs_fileattr_set copies the inode's current ones in.
void fileattr_fill_flags(struct fileattr *fa, u32 flags)
{
	memset(fa, 0, sizeof(*fa));
	fa->flags_valid = true;
	fa->flags = flags;
	for (const auto &c : fileattr_common)
		if (flags & c.flag)
			fa->fsx_xflags |= c.xflag;
}

// Without the operation the answer is -ENOIOCTLCMD, not a final error, so ksys_ioctl goes on to
// offer the command to the file's own handler.
int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = dentry->d_inode;
	if (!inode->i_op->fileattr_get)
		return -ENOIOCTLCMD;
	return inode->i_op->fileattr_get(dentry, fa);
}

int copy_fsxattr_to_user(const struct fileattr *fa, struct fsxattr __user *ufa)
{
	// Starting from zero keeps bytes that no assignment below sets from carrying old stack
	// contents to user space.
	struct fsxattr xfa = {};
	xfa.fsx_xflags = fa->fsx_xflags;
	xfa.fsx_extsize = fa->fsx_extsize;
	xfa.fsx_nextents = fa->fsx_nextents;
	xfa.fsx_projid = fa->fsx_projid;
	xfa.fsx_cowextsize = fa->fsx_cowextsize;
	return copy_to_user(ufa, &xfa, sizeof(xfa)) ? -EFAULT : 0;
}

// The checks of a change from old to fa (the inode locked).
static int fileattr_set_prepare(struct inode *inode, const struct fileattr *old, struct fileattr *fa)
{
	// The capability is needed only when one of these two bits changes. Setting another flag on an
	// append-only file, with FS_APPEND_FL passed again, gets past this check.
	if (((old->flags ^ fa->flags) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) && !capable(CAP_IMMUTABLE))
		return -EPERM;
	if (current_user_ns() == &init_user_ns) {
		// Every id of the initial name space maps, but the invalid one.
		if (old->fsx_projid != fa->fsx_projid && fa->fsx_projid == (u32)-1)
			return -EINVAL;
	} else if (old->fsx_projid != fa->fsx_projid ||
		   ((old->fsx_xflags ^ fa->fsx_xflags) & FS_XFLAG_PROJINHERIT)) {
		// Outside the initial user name space neither the project id nor its inheritance bit may
		// change; passing the current values back is accepted.
		return -EINVAL;
	}
	if ((fa->fsx_xflags & FS_XFLAG_EXTSIZE) && !S_ISREG(inode->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & FS_XFLAG_EXTSZINHERIT) && !S_ISDIR(inode->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & (FS_XFLAG_COWEXTSIZE | FS_XFLAG_DAX)) && !S_ISREG(inode->i_mode) &&
	    !S_ISDIR(inode->i_mode))
		return -EINVAL;
	// A size hint of zero means no hint, so its flags are dropped rather than refused. This comes
	// after the type checks: FS_XFLAG_EXTSIZE with size 0 on a directory is still -EINVAL.
	if (fa->fsx_extsize == 0)
		fa->fsx_xflags &= ~(FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT);
	if (fa->fsx_cowextsize == 0)
		fa->fsx_xflags &= ~FS_XFLAG_COWEXTSIZE;
	return 0;
}

// Changes attributes given in either view: reads the current ones, merges in what the view leaves
// out, checks the change, then calls the file system. The callers here hold write access to the
// mount around it. fa is modified on the way, so it doesn't keep the caller's exact request.
int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = dentry->d_inode;
	struct fileattr old;
	int err;

	if (!inode->i_op->fileattr_set)
		return -ENOIOCTLCMD;
	if (!inode_owner_or_capable(idmap, inode))
		return -EPERM;

	// Held from reading the old attributes to setting the new ones, so that two callers can't both
	// merge and check against the same old state and lose one change.
	inode_lock(inode);
	memset(&old, 0, sizeof(old));
	err = vfs_fileattr_get(dentry, &old);
	if (!err) {
		// Keep what the caller's view cannot express.
		if (fa->flags_valid) {
			// Only bits outside the shared set are carried over. Keeping a shared one would undo a
			// request to clear it: with FS_XFLAG_NOATIME set before and FS_NOATIME_FL absent now,
			// it has to stay clear.
			fa->fsx_xflags |= old.fsx_xflags & ~FS_XFLAG_COMMON;
			fa->fsx_extsize = old.fsx_extsize;
			fa->fsx_nextents = old.fsx_nextents;
			fa->fsx_projid = old.fsx_projid;
			fa->fsx_cowextsize = old.fsx_cowextsize;
		} else {
			fa->flags |= old.flags & ~FS_COMMON_FL;
		}
		err = fileattr_set_prepare(inode, &old, fa);
		if (!err)
			err = inode->i_op->fileattr_set(idmap, dentry, fa);
	}
	inode_unlock(inode);
	return err;
}

static int ioctl_getflags(struct file *file, void __user *argp)
{
	struct fileattr fa = {};
	// Marks which view is wanted before the file system fills the structure.
	fa.flags_valid = true;
	int err = vfs_fileattr_get(file->f_path.dentry, &fa);
	if (!err)
		err = put_user_int((int)fa.flags, argp);
	return err;
}

static int ioctl_setflags(struct file *file, void __user *argp)
{
	struct fileattr fa;
	int flags;
	int err = get_user_int(&flags, argp);
	if (err)
		return err;
	// Taken after the user copy, so a bad pointer fails without touching the mount's write count;
	// each success is paired with mnt_drop_write_file.
	err = mnt_want_write_file(file);
	if (!err) {
		fileattr_fill_flags(&fa, (u32)flags);
		err = vfs_fileattr_set(file_mnt_idmap(file), file->f_path.dentry, &fa);
		mnt_drop_write_file(file);
	}
	return err;
}

static int ioctl_fsgetxattr(struct file *file, void __user *argp)
{
	struct fileattr fa = {};
	fa.fsx_valid = true;
	int err = vfs_fileattr_get(file->f_path.dentry, &fa);
	if (!err)
		err = copy_fsxattr_to_user(&fa, (struct fsxattr __user *)argp);
	return err;
}

static int ioctl_fssetxattr(struct file *file, void __user *argp)
{
	struct fsxattr xfa;
	struct fileattr fa;
	if (copy_from_user(&xfa, argp, sizeof(xfa)))
		return -EFAULT;
	fileattr_fill_xflags(&fa, xfa.fsx_xflags);
	fa.fsx_extsize = xfa.fsx_extsize;
	fa.fsx_nextents = xfa.fsx_nextents;
	fa.fsx_projid = xfa.fsx_projid;
	fa.fsx_cowextsize = xfa.fsx_cowextsize;
	int err = mnt_want_write_file(file);
	if (!err) {
		err = vfs_fileattr_set(file_mnt_idmap(file), file->f_path.dentry, &fa);
		mnt_drop_write_file(file);
	}
	return err;
}

// ---- Extent maps ----

int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
	struct fiemap_extent extent;

	// Only counting.
	if (fieinfo->fi_extents_max == 0) {
		// With no room given, extents are counted and nothing is copied, which lets a caller learn
		// how large an array to pass.
		fieinfo->fi_extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
		return 1;
	// Some flags imply a more general one, added here so that file systems need not set both: a
	// delayed allocation has no known location, encrypted data is encoded, and tail or inline data
	// is not aligned.
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;

	memset(&extent, 0, sizeof(extent));
	extent.fe_logical = logical;
	extent.fe_physical = phys;
	extent.fe_length = len;
	extent.fe_flags = flags;
	if (copy_to_user(fieinfo->fi_extents_start + fieinfo->fi_extents_mapped, &extent, sizeof(extent)))
		return -EFAULT;
	fieinfo->fi_extents_mapped++;
	// 1 tells the file system to stop, 0 to go on. With room for 2 extents the first call returns
	// 0 and the second 1, even if neither is the last.
	if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

// Validates a request for a file system's fiemap operation and trims *len in place.
int fiemap_prep(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 *len, u32 supported_flags)
{
	u64 maxbytes = (u64)inode->i_super->s_maxbytes;

	if (*len == 0)
		return -EINVAL;
	if (start >= maxbytes)
		return -EFBIG;
	// Trim a request that runs past the largest file.
	if (*len > maxbytes || (maxbytes - *len) < start)
		*len = maxbytes - start;

	// Syncing is done here, so it is accepted for every file system, while flags outside
	// FIEMAP_FLAGS_COMPAT are refused even if the caller lists them.
	supported_flags |= FIEMAP_FLAG_SYNC;
	supported_flags &= FIEMAP_FLAGS_COMPAT;
	u32 incompat_flags = fieinfo->fi_flags & ~supported_flags;
	if (incompat_flags) {
		// The refused flags replace the request's; ioctl_fiemap copies them out even on error, so
		// user space sees which ones caused -EBADR.
		fieinfo->fi_flags = incompat_flags;
		return -EBADR;
	}
	if (fieinfo->fi_flags & FIEMAP_FLAG_SYNC)
		return filemap_write_and_wait_range(inode->i_map, 0, LLONG_MAX);
	return 0;
}

static int ioctl_fiemap(struct file *filp, struct fiemap __user *ufiemap)
{
	struct inode *inode = file_inode(filp);
	struct fiemap fiemap;
	struct fiemap_extent_info fieinfo = {};

	if (!inode->i_op->fiemap)
		return -EOPNOTSUPP;
	if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
		return -EFAULT;
	// Bounds the count before it is handed on as the limit of the user array.
	if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;

	fieinfo.fi_flags = fiemap.fm_flags;
	fieinfo.fi_extents_max = fiemap.fm_extent_count;
	fieinfo.fi_extents_start = ufiemap->fm_extents;

	int error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, fiemap.fm_length);
	// Copied back whatever the result, since both the flags and the count of mapped extents may
	// matter after an error; a fault here replaces that error.
	fiemap.fm_flags = fieinfo.fi_flags;
	fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
	if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
		error = -EFAULT;
	return error;
}

// ---- Block maps, preallocation, freezing ----

static int ioctl_fibmap(struct file *filp, int __user *p)
{
	struct inode *inode = file_inode(filp);
	struct super_block *sb = inode->i_super;
	int error, ur_block;
	u64 block;

	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	error = get_user_int(&ur_block, p);
	if (error)
		return error;
	if (ur_block < 0)
		return -EINVAL;

	// bmap works in place: the file's block number goes in and the device's comes out.
	block = (u64)ur_block;
	error = bmap(inode, &block);
	// The result travels in an int, so a larger block number is reported as -ERANGE and 0 is
	// stored instead of a truncated value.
	if (block > INT_MAX) {
		error = -ERANGE;
		pr_warn_ratelimited("[%s/%d] FS: %s File: %pD4 would truncate fibmap result\n", current->command_name,
				    task_pid_vnr(current), sb->s_id, filp);
	}
	ur_block = error ? 0 : (int)block;
	if (put_user_int(ur_block, p))
		error = -EFAULT;
	return error;
}

// A space_resv record: its range from the whence it names.
struct space_resv {
	s16 l_type;
	s16 l_whence;
	u32 l_pad0;
	s64 l_start;
	s64 l_len;
	s32 l_sysid;
	u32 l_pid;
	s32 l_pad[4];
};
// User space passes this record as raw bytes, so its layout is fixed: the 64-bit fields start at 8
// and 16, and the four pad words end it at 48.
static_assert(sizeof(struct space_resv) == 48 && offsetof(struct space_resv, l_sysid) == 24);

static int ioctl_preallocate(struct file *filp, int mode, void __user *argp)
{
	struct inode *inode = file_inode(filp);
	struct space_resv sr;

	if (copy_from_user(&sr, argp, sizeof(sr)))
		return -EFAULT;
	switch (sr.l_whence) {
	case SEEK_SET:
		break;
	case SEEK_CUR:
		sr.l_start += filp->f_pos;
		break;
	case SEEK_END:
		sr.l_start += inode->i_size;
		break;
	default:
		return -EINVAL;
	}
	// The start is now absolute. The command alone picks the mode, l_type is not consulted, and
	// FALLOC_FL_KEEP_SIZE asks that the file size stay as it is.
	return vfs_fallocate(filp, mode | FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

static int ioctl_fsfreeze(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_super;
	if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super)
		return -EOPNOTSUPP;
	// A file system's own freeze_super takes precedence over the generic one; freeze_fs alone only
	// shows that freezing is supported.
	if (sb->s_op->freeze_super)
		return sb->s_op->freeze_super(sb, FREEZE_HOLDER_USERSPACE);
	return freeze_super(sb, FREEZE_HOLDER_USERSPACE);
}

static int ioctl_fsthaw(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_super;
	if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (sb->s_op->thaw_super)
		return sb->s_op->thaw_super(sb, FREEZE_HOLDER_USERSPACE);
	return thaw_super(sb, FREEZE_HOLDER_USERSPACE);
}

// ---- Cloning ----

static long ioctl_file_clone(struct file *dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff)
{
	struct fd src = fdget((unsigned int)srcfd);
	if (fd_empty(src))
		return -EBADF;
	// olen 0 sets no expected length, so any non-negative result succeeds. Otherwise a short clone
	// is an error: 4096 bytes cloned of 8192 asked gives -EINVAL.
	loff_t cloned = vfs_clone_file_range(fd_file(src), (loff_t)off, dst_file, (loff_t)destoff, (loff_t)olen, 0);
	long ret;
	if (cloned < 0)
		ret = (long)cloned;
	else if (olen && (u64)cloned != olen)
		ret = -EINVAL;
	else
		ret = 0;
	fdput(src);
	return ret;
}

struct file_clone_range {
	s64 src_fd;
	u64 src_offset;
	u64 src_length;
	u64 dest_offset;
};
static_assert(sizeof(struct file_clone_range) == 32);

static long ioctl_file_clone_range(struct file *file, void __user *argp)
{
	struct file_clone_range args;
	if (copy_from_user(&args, argp, sizeof(args)))
		return -EFAULT;
	return ioctl_file_clone(file, (unsigned long)args.src_fd, args.src_offset, args.src_length, args.dest_offset);
}

static long ioctl_file_dedupe_range(struct file *file, struct file_dedupe_range __user *argp)
{
	u16 count;
	if (copy_from_user(&count, &argp->dest_count, sizeof(count)))
		return -EFAULT;
	// The count is 16 bits wide, so this can't overflow a size_t.
	size_t size = sizeof(struct file_dedupe_range) + count * sizeof(struct file_dedupe_range_info);
	// One page holds every request a caller may make.
	if (size > PAGE_SIZE)
		return -ENOMEM;
	struct file_dedupe_range *same = (struct file_dedupe_range *)memdup_user(argp, size);
	if (IS_ERR(same))
		return PTR_ERR(same);
	// The count may have changed since it was read: the size was computed from the first.
	same->dest_count = count;
	long ret = vfs_dedupe_file_range(file, same);
	if (!ret && copy_to_user(argp, same, size))
		ret = -EFAULT;
	kfree(same);
	return ret;
}

// ---- Dispatch ----

static int ioctl_fionbio(struct file *filp, int __user *argp)
{
	int on;
	int error = get_user_int(&on, argp);
	if (error)
		return error;
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	return 0;
}

static int ioctl_fioasync(unsigned int fd, struct file *filp, int __user *argp)
{
	int on;
	int error = get_user_int(&on, argp);
	if (error)
		return error;
	// The fasync operation is called only when the state would change, so repeating a request does
	// nothing. FASYNC in f_flags is not written here.
	unsigned int flag = on ? FASYNC : 0;
	if ((flag ^ filp->f_flags) & FASYNC) {
		if (filp->f_op->fasync)
			error = filp->f_op->fasync((int)fd, filp, on);
		else
			error = -ENOTTY;
	}
	// A positive result from fasync counts as success.
	return error < 0 ? error : 0;
}

// The generic commands: a result, or -ENOIOCTLCMD for the file's own ioctl.
static long do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	struct inode *inode = file_inode(filp);

	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, (int __user *)argp);
	case FIOASYNC:
		return ioctl_fioasync(fd, filp, (int __user *)argp);
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			loff_t res = inode_get_bytes(inode);
			return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	case FIFREEZE:
		return ioctl_fsfreeze(filp);
	case FITHAW:
		return ioctl_fsthaw(filp);
	case FS_IOC_FIEMAP:
		return ioctl_fiemap(filp, (struct fiemap __user *)argp);
	case FICLONE:
		// The argument is the source descriptor itself, not a pointer; zero offsets and length ask
		// for the whole file.
		return ioctl_file_clone(filp, arg, 0, 0, 0);
	case FICLONERANGE:
		return ioctl_file_clone_range(filp, argp);
	case FIDEDUPERANGE:
		return ioctl_file_dedupe_range(filp, (struct file_dedupe_range __user *)argp);
	case FIONREAD:
		if (!S_ISREG(inode->i_mode))
			return vfs_ioctl(filp, cmd, arg);
		// Past the end the count is negative, as an int.
		return put_user_int((int)(inode->i_size - filp->f_pos), argp);
	case FS_IOC_GETFLAGS:
		return ioctl_getflags(filp, argp);
	case FS_IOC_SETFLAGS:
		return ioctl_setflags(filp, argp);
	case FS_IOC_FSGETXATTR:
		return ioctl_fsgetxattr(filp, argp);
	case FS_IOC_FSSETXATTR:
		return ioctl_fssetxattr(filp, argp);
	case FIGETBSZ:
		if (!inode->i_super->s_blocksize)
			return -EINVAL;
		return put_user_int((int)inode->i_super->s_blocksize, argp);
	}

	// The rest are regular files' commands; other files answer them themselves.
	if (!S_ISREG(inode->i_mode))
		return -ENOIOCTLCMD;
	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(filp, (int __user *)argp);
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		return ioctl_preallocate(filp, 0, argp);
	case FS_IOC_UNRESVSP:
	case FS_IOC_UNRESVSP64:
		return ioctl_preallocate(filp, FALLOC_FL_PUNCH_HOLE, argp);
	case FS_IOC_ZERO_RANGE:
		return ioctl_preallocate(filp, FALLOC_FL_ZERO_RANGE, argp);
	}
	return -ENOIOCTLCMD;
}

long ksys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	// The generic commands come first, so a file's handler can't override them. It sees a command
	// only after -ENOIOCTLCMD, which also covers attribute commands on inodes without the
	// operations.
	long error = do_vfs_ioctl(fd_file(f), fd, cmd, arg);
	if (error == -ENOIOCTLCMD)
		error = vfs_ioctl(fd_file(f), cmd, arg);
	fdput(f);
	return error;
}

long sys_ioctl(struct pt_regs *regs)
{
	return ksys_ioctl((unsigned int)regs->gpr[3], (unsigned int)regs->gpr[4], regs->gpr[5]);
}
