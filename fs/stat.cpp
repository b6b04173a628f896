// File status: filling a status record from an inode (or by the file
// system), the byte usage the record reports, the three stat formats of
// this platform and statx, and readlink.
#include <zelvo/fs.h>
#include <zelvo/stat.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/path.h>
#include <zelvo/mount.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/uidgid.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kdev_t.h>
#include <zelvo/syscalls.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>
#include <arch/ptrace.h>
#include "mount.h"

// Answers status queries in three stages: a name or descriptor is resolved to an inode, the inode
// or its file system fills one vfs_kstat, and a converter turns that into the big-endian record of
// the system call in use. vfs_getattr_nosec zeroes the vfs_kstat, so whatever a caller puts in
// beforehand is lost, and statx_by_name adds the mount details afterwards. The byte helpers in the
// middle keep an inode's usage as 512-byte sectors plus a remainder; the status reports only the
// sectors.
void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode, struct vfs_kstat *stat)
{
	struct super_block *sb = inode->i_super;

	stat->dev = sb->s_dev;
	stat->ino = inode->i_number;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = (kuid_t)i_uid_into_vfsuid(idmap, inode);
	stat->gid = (kgid_t)i_gid_into_vfsgid(idmap, inode);
	stat->rdev = inode->i_devno;
	stat->size = inode->i_size;
	stat->atime = inode->i_atime_ts;
	stat->mtime = inode->i_mtime_ts;
	stat->ctime = inode->i_ctime_ts;
	stat->blksize = 1U << inode->i_block_bits;
	stat->blocks = inode->i_sectors;
	// The counter is given only when it was asked for and the super block keeps one; the mask bit
	// tells the caller that the field is filled.
	if ((request_mask & STATX_CHANGE_COOKIE) && (sb->s_flags & SB_I_VERSION)) {
		stat->valid_mask |= STATX_CHANGE_COOKIE;
		stat->change_counter = (u64)atomic64_read(&inode->i_change_counter);
	}
}

// Both attributes are marked as supported even when clear, so that a reader can tell "not set"
// from "not known". Bits are only added, so the record must have been zeroed before.
void generic_fill_statx_attr(struct inode *inode, struct vfs_kstat *stat)
{
	if (inode->i_attr_flags & IFL_IMMUTABLE)
		stat->attr_flags |= STATX_ATTR_IMMUTABLE;
	if (inode->i_attr_flags & IFL_APPEND)
		stat->attr_flags |= STATX_ATTR_APPEND;
	stat->attr_supported |= STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
}

// A getattr operation replaces generic_fillattr entirely: the plain fields are then up to the file
// system.
int vfs_getattr_nosec(const struct path *path, struct vfs_kstat *stat, u32 request_mask, unsigned int query_flags)
{
	struct mnt_idmap *idmap;
	struct inode *inode = d_backing_inode(path->dentry);

	// Zeroing comes first, because the masks here and in statx_by_name are built with OR and a
	// field that nobody fills has to read as 0.
	memset(stat, 0, sizeof(*stat));
	stat->valid_mask = STATX_BASIC_STATS;
	if (inode->i_super->s_flags & SB_NOATIME)
		stat->valid_mask &= ~STATX_ATIME;
	if (inode->i_attr_flags & IFL_AUTOMOUNT)
		stat->attr_flags |= STATX_ATTR_AUTOMOUNT;
	stat->attr_supported |= STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX;

	// Of the caller's flags only the sync bits reach the file system; AT_GETATTR_NOSEC is added to
	// show which way the call came.
	query_flags &= AT_STATX_SYNC_TYPE;
	query_flags |= AT_GETATTR_NOSEC;
	idmap = mnt_idmap(path->mnt);
	if (inode->i_op->getattr)
		return inode->i_op->getattr(idmap, path, stat, request_mask, query_flags);
	generic_fillattr(idmap, request_mask, inode, stat);
	return 0;
}

int vfs_getattr(const struct path *path, struct vfs_kstat *stat, u32 request_mask, unsigned int query_flags)
{
	// vfs_getattr_nosec sets this bit itself, so a caller that already passes it is refused.
	if (WARN_ON_ONCE(query_flags & AT_GETATTR_NOSEC))
		return -EPERM;
	return vfs_getattr_nosec(path, stat, request_mask, query_flags);
}

int vfs_fstat(int fd, struct vfs_kstat *stat)
{
	// O_PATH descriptors may be asked too.
	struct file *f = fget_raw((unsigned int)fd);
	int error;

	if (!f)
		return -EBADF;
	// The file reference keeps f_path valid, so it is dropped only after the status is read.
	error = vfs_getattr(&f->f_path, stat, STATX_BASIC_STATS, 0);
	fput(f);
	return error;
}

// The name stays with the caller, who releases it; that also lets the retry walk the same name
// again.
int statx_by_name(int dfd, struct filename *name, unsigned int flags, struct vfs_kstat *stat, u32 request_mask)
{
	struct path path;
	unsigned int lookup_flags = 0;
	int error;

	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE))
		return -EINVAL;
	// The first two flags are opt-outs, so their absence turns a walk flag on; AT_EMPTY_PATH is an
	// opt-in.
	if (!(flags & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= WALK_FOLLOW;
	if (!(flags & AT_NO_AUTOMOUNT))
		lookup_flags |= WALK_AUTOMOUNT;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= WALK_EMPTY;
retry:
	error = lookup_name(dfd, name, lookup_flags, &path, nullptr);
	if (error)
		return error;
	error = vfs_getattr(&path, stat, request_mask, flags);
	// Must come before path_put, which may drop the last hold on the mount. It runs after a failed
	// getattr too, which does no harm since callers use the record only on success.
	stat->mount_id = (u64)(s64)real_mount(path.mnt)->mnt_id;
	stat->valid_mask |= STATX_MNT_ID;
	if (path.mnt->mnt_root == path.dentry)
		stat->attr_flags |= STATX_ATTR_MOUNT_ROOT;
	stat->attr_supported |= STATX_ATTR_MOUNT_ROOT;
	// Direct-I/O alignment comes from block devices, none of which report one yet.
	path_put(&path);
	// Cached entries may have been out of date, so the walk is repeated once with WALK_REVAL. With
	// that flag set, a second -ESTALE goes to the caller.
	if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}

int fstatat_by_name(int dfd, const char __user *filename, struct vfs_kstat *stat, int flags)
{
	struct filename *name;
	unsigned int lookup_flags = 0;
	int ret;

	// An empty name on a real descriptor is a plain fstat and needs no walk. AT_FDCWD is negative
	// and so takes the long way, as does any other flag beside AT_EMPTY_PATH.
	if (dfd >= 0 && flags == AT_EMPTY_PATH) {
		char c;

		if (copy_from_user(&c, filename, 1))
			return -EFAULT;
		if (!c)
			return vfs_fstat(dfd, stat);
	}
	// Status never triggers an automount.
	flags |= AT_NO_AUTOMOUNT;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= WALK_EMPTY;
	name = getname_with_flags(filename, (int)lookup_flags, nullptr);
	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	ret = statx_by_name(dfd, name, (unsigned int)flags, stat, STATX_BASIC_STATS);
	putname(name);
	return ret;
}

/* ---- Byte usage ---- */

void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
	// Whole sectors are added first; the remainder then carries at most once, as two tails below
	// 512 add up to less than 1024. From 0 sectors and tail 100, adding 1000 gives 1 and 588,
	// which carries to 2 and 76, or 1100 bytes.
	inode->i_sectors += (u64)(bytes >> 9);
	bytes &= 511;
	inode->i_tail_bytes = (u16)(inode->i_tail_bytes + bytes);
	if (inode->i_tail_bytes >= 512) {
		inode->i_sectors++;
		inode->i_tail_bytes -= 512;
	}
}

void inode_add_bytes(struct inode *inode, loff_t bytes) { __inode_add_bytes(inode, bytes); }

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	// The reverse, with a borrow when the tail is too small: 2 sectors and 76 less 1000 gives 1
	// sector, then 0 sectors and 588, and 588 - 488 leaves 100. i_sectors is not checked, so
	// callers must not take off more than was added.
	inode->i_sectors -= (u64)(bytes >> 9);
	bytes &= 511;
	if (inode->i_tail_bytes < bytes) {
		inode->i_sectors--;
		inode->i_tail_bytes = (u16)(inode->i_tail_bytes + 512);
	}
	inode->i_tail_bytes = (u16)(inode->i_tail_bytes - bytes);
}

void inode_sub_bytes(struct inode *inode, loff_t bytes) { __inode_sub_bytes(inode, bytes); }

loff_t inode_get_bytes(struct inode *inode) { return (loff_t)((inode->i_sectors << 9) + inode->i_tail_bytes); }

void inode_set_bytes(struct inode *inode, loff_t bytes)
{
	// Keeps the tail below 512, the range that the add and sub helpers count on: 1100 is stored as
	// 2 and 76.
	inode->i_sectors = (u64)bytes >> 9;
	inode->i_tail_bytes = (u16)(bytes & 511);
}

/* ---- User formats ---- */

static inline u16 old_encode_dev(dev_t dev) { return (u16)((MAJOR(dev) << 8) | MINOR(dev)); }
// The low 8 bits of the minor stay at the bottom, the major starts at bit 8 and the rest of the
// minor moves above it. Major 8, minor 0x123 gives 0x23 | 0x800 | 0x100000 = 0x100823.
static inline u32 new_encode_dev(dev_t dev)
{
	unsigned int major = MAJOR(dev), minor = MINOR(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
}

// Ids as the caller's user namespace sees them; unmapped ones as the overflow ids.
static inline u32 user_uid(kuid_t uid) { return from_kuid_munged(current_user_ns(), uid); }
static inline u32 user_gid(kgid_t gid) { return from_kgid_munged(current_user_ns(), gid); }

int stat_to_old(const struct vfs_kstat *stat, struct old_stat_record *out)
{
	// A cut-off inode number, link count or size would mislead the program, so the call fails
	// instead and out is left untouched.
	if (stat->ino > 0xffff || stat->nlink > 0xffff || stat->size > 0x7fffffff)
		return -EOVERFLOW;
	// Cleared whole, padding included, because put_old_stat copies all bytes of the record to the
	// user.
	memset(out, 0, sizeof(*out));
	out->st_dev = cpu_to_be16(old_encode_dev(stat->dev));
	out->st_ino = cpu_to_be16(stat->ino);
	out->st_mode = cpu_to_be16(stat->mode);
	out->st_nlink = cpu_to_be16(stat->nlink);
	out->st_uid = cpu_to_be16(user_uid(stat->uid) & 0xffff);
	out->st_gid = cpu_to_be16(user_gid(stat->gid) & 0xffff);
	out->st_rdev = cpu_to_be16(old_encode_dev(stat->rdev));
	out->st_size = cpu_to_be32((u32)stat->size);
	out->st_atime_sec = cpu_to_be32((u32)stat->atime.tv_sec);
	out->st_mtime_sec = cpu_to_be32((u32)stat->mtime.tv_sec);
	out->st_ctime_sec = cpu_to_be32((u32)stat->ctime.tv_sec);
	return 0;
}

int stat_to_new(const struct vfs_kstat *stat, struct stat_record *out)
{
	// The inode number has 32 bits here instead of 16; the size must still fit 31 bits and the
	// link count 16.
	if (stat->size > 0x7fffffff || stat->ino > 0xffffffffULL || stat->nlink > 0xffff)
		return -EOVERFLOW;
	memset(out, 0, sizeof(*out));
	out->st_dev = cpu_to_be32(new_encode_dev(stat->dev));
	out->st_ino = cpu_to_be32((u32)stat->ino);
	out->st_mode = cpu_to_be32(stat->mode);
	out->st_nlink = cpu_to_be16(stat->nlink);
	out->st_uid = cpu_to_be32(user_uid(stat->uid));
	out->st_gid = cpu_to_be32(user_gid(stat->gid));
	out->st_rdev = cpu_to_be32(new_encode_dev(stat->rdev));
	out->st_size = cpu_to_be32((u32)stat->size);
	out->st_blksize = cpu_to_be32(stat->blksize);
	out->st_blocks = cpu_to_be32((u32)stat->blocks);
	out->st_atime_sec = cpu_to_be32((u32)stat->atime.tv_sec);
	out->st_atime_nsec = cpu_to_be32((u32)stat->atime.tv_nsec);
	out->st_mtime_sec = cpu_to_be32((u32)stat->mtime.tv_sec);
	out->st_mtime_nsec = cpu_to_be32((u32)stat->mtime.tv_nsec);
	out->st_ctime_sec = cpu_to_be32((u32)stat->ctime.tv_sec);
	out->st_ctime_nsec = cpu_to_be32((u32)stat->ctime.tv_nsec);
	return 0;
}

// Cannot fail: size, inode number and block count have 64-bit fields, so there is no range check
// and no result.
void stat_to_stat64(const struct vfs_kstat *stat, struct stat64_record *out)
{
	memset(out, 0, sizeof(*out));
	out->st_dev = cpu_to_be64(new_encode_dev(stat->dev));
	out->st_ino = cpu_to_be64(stat->ino);
	out->st_mode = cpu_to_be32(stat->mode);
	out->st_nlink = cpu_to_be32(stat->nlink);
	out->st_uid = cpu_to_be32(user_uid(stat->uid));
	out->st_gid = cpu_to_be32(user_gid(stat->gid));
	out->st_rdev = cpu_to_be64(new_encode_dev(stat->rdev));
	out->st_size = cpu_to_be64((u64)stat->size);
	out->st_blksize = cpu_to_be32(stat->blksize);
	out->st_blocks = cpu_to_be64(stat->blocks);
	out->st_atime_sec = cpu_to_be32((u32)stat->atime.tv_sec);
	out->st_atime_nsec = cpu_to_be32((u32)stat->atime.tv_nsec);
	out->st_mtime_sec = cpu_to_be32((u32)stat->mtime.tv_sec);
	out->st_mtime_nsec = cpu_to_be32((u32)stat->mtime.tv_nsec);
	out->st_ctime_sec = cpu_to_be32((u32)stat->ctime.tv_sec);
	out->st_ctime_nsec = cpu_to_be32((u32)stat->ctime.tv_nsec);
}

static inline void statx_time(struct statx_time_record *out, const struct timespec64 *ts)
{
	out->tv_sec = cpu_to_be64((u64)ts->tv_sec);
	out->tv_nsec = cpu_to_be32((u32)ts->tv_nsec);
	out->reserved = 0;
}

void stat_to_statx(const struct vfs_kstat *stat, struct statx_record *out)
{
	memset(out, 0, sizeof(*out));
	// The change counter has no field in this record, so its mask bit must not reach the user.
	out->stx_mask = cpu_to_be32(stat->valid_mask & ~STATX_CHANGE_COOKIE);
	out->stx_blksize = cpu_to_be32(stat->blksize);
	out->stx_attributes = cpu_to_be64(stat->attr_flags & ~STATX_ATTR_CHANGE_MONOTONIC);
	out->stx_nlink = cpu_to_be32(stat->nlink);
	out->stx_uid = cpu_to_be32(user_uid(stat->uid));
	out->stx_gid = cpu_to_be32(user_gid(stat->gid));
	out->stx_mode = cpu_to_be16(stat->mode);
	out->stx_ino = cpu_to_be64(stat->ino);
	out->stx_size = cpu_to_be64((u64)stat->size);
	out->stx_blocks = cpu_to_be64(stat->blocks);
	out->stx_attributes_mask = cpu_to_be64(stat->attr_supported);
	statx_time(&out->stx_atime, &stat->atime);
	statx_time(&out->stx_btime, &stat->btime);
	statx_time(&out->stx_ctime, &stat->ctime);
	statx_time(&out->stx_mtime, &stat->mtime);
	// Major and minor have fields of their own here, so no packed device encoding is needed.
	out->stx_rdev_major = cpu_to_be32(MAJOR(stat->rdev));
	out->stx_rdev_minor = cpu_to_be32(MINOR(stat->rdev));
	out->stx_dev_major = cpu_to_be32(MAJOR(stat->dev));
	out->stx_dev_minor = cpu_to_be32(MINOR(stat->dev));
	out->stx_mnt_id = cpu_to_be64(stat->mount_id);
	out->stx_dio_mem_align = cpu_to_be32(stat->dio_mem_alignment);
	out->stx_dio_offset_align = cpu_to_be32(stat->dio_offset_alignment);
}

/* ---- System calls ---- */

// Programs built for the 16-bit record hear about it a few times, not forever.
static int old_stat_warnings = 5;

static void warn_old_stat(void)
{
	// The three old calls share this budget across all processes; once it is used up, nothing more
	// is logged.
	if (old_stat_warnings > 0) {
		old_stat_warnings--;
		pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->command_name);
	} else if (old_stat_warnings < 0) {
		old_stat_warnings = 0;
	}
}

// The put functions share one signature, so that stat_by_name and stat_by_fd can take the record
// format as an argument. A figure that does not fit is reported before user memory is touched.
static long put_old_stat(const struct vfs_kstat *stat, void __user *buf)
{
	struct old_stat_record rec;
	int error = stat_to_old(stat, &rec);

	if (error)
		return error;
	return copy_to_user(buf, &rec, sizeof(rec)) ? -EFAULT : 0;
}

static long put_new_stat(const struct vfs_kstat *stat, void __user *buf)
{
	struct stat_record rec;
	int error = stat_to_new(stat, &rec);

	if (error)
		return error;
	return copy_to_user(buf, &rec, sizeof(rec)) ? -EFAULT : 0;
}

static long put_stat64(const struct vfs_kstat *stat, void __user *buf)
{
	struct stat64_record rec;

	stat_to_stat64(stat, &rec);
	return copy_to_user(buf, &rec, sizeof(rec)) ? -EFAULT : 0;
}

// System call argument n is in gpr[3 + n], so argument 0 is in gpr[3].
#define SYS_ARG(n) (regs->gpr[3 + (n)])
#define SYS_UPTR(n) ((const char __user *)SYS_ARG(n))
#define SYS_BUF(n) ((void __user *)SYS_ARG(n))

// One name-based stat: flags 0 follows the last link, AT_SYMLINK_NOFOLLOW does not.
static long stat_by_name(struct pt_regs *regs, int flags, long (*put)(const struct vfs_kstat *, void __user *))
{
	struct vfs_kstat stat;
	int error = fstatat_by_name(AT_FDCWD, SYS_UPTR(0), &stat, flags);

	// put must not run after an error: when the name lookup fails, stat was never filled.
	return error ? error : put(&stat, SYS_BUF(1));
}

static long stat_by_fd(struct pt_regs *regs, long (*put)(const struct vfs_kstat *, void __user *))
{
	struct vfs_kstat stat;
	int error = vfs_fstat((int)SYS_ARG(0), &stat);

	return error ? error : put(&stat, SYS_BUF(1));
}

long sys_oldstat(struct pt_regs *regs)
{
	warn_old_stat();
	return stat_by_name(regs, 0, put_old_stat);
}
long sys_oldlstat(struct pt_regs *regs)
{
	warn_old_stat();
	return stat_by_name(regs, AT_SYMLINK_NOFOLLOW, put_old_stat);
}
long sys_oldfstat(struct pt_regs *regs)
{
	warn_old_stat();
	return stat_by_fd(regs, put_old_stat);
}
long sys_newstat(struct pt_regs *regs) { return stat_by_name(regs, 0, put_new_stat); }
long sys_newlstat(struct pt_regs *regs) { return stat_by_name(regs, AT_SYMLINK_NOFOLLOW, put_new_stat); }
long sys_newfstat(struct pt_regs *regs) { return stat_by_fd(regs, put_new_stat); }
long sys_stat64(struct pt_regs *regs) { return stat_by_name(regs, 0, put_stat64); }
long sys_lstat64(struct pt_regs *regs) { return stat_by_name(regs, AT_SYMLINK_NOFOLLOW, put_stat64); }
long sys_fstat64(struct pt_regs *regs) { return stat_by_fd(regs, put_stat64); }

long sys_fstatat64(struct pt_regs *regs)
{
	struct vfs_kstat stat;
	// These flags come straight from the user; statx_by_name refuses the ones it does not know.
	int error = fstatat_by_name((int)SYS_ARG(0), SYS_UPTR(1), &stat, (int)SYS_ARG(3));

	return error ? error : put_stat64(&stat, SYS_BUF(2));
}

long sys_statx(struct pt_regs *regs)
{
	int dfd = (int)SYS_ARG(0);
	unsigned int flags = (unsigned int)SYS_ARG(2);
	u32 mask = (u32)SYS_ARG(3);
	struct vfs_kstat stat;
	struct statx_record rec;
	struct filename *name;
	int error;

	name = getname_with_flags(SYS_UPTR(1), (flags & AT_EMPTY_PATH) ? WALK_EMPTY : 0, nullptr);
	if (IS_ERR(name))
		return PTR_ERR(name);
	error = -EINVAL;
	// The name is already held, so a refusal leaves through out to release it. Setting both sync
	// bits asks for opposite things at once.
	if ((mask & STATX__RESERVED) || (flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
		goto out;
	// The change counter is for the kernel's own clients.
	mask &= ~STATX_CHANGE_COOKIE;
	error = statx_by_name(dfd, name, flags, &stat, mask);
	if (!error) {
		stat_to_statx(&stat, &rec);
		if (copy_to_user(SYS_BUF(4), &rec, sizeof(rec)))
			error = -EFAULT;
	}
out:
	putname(name);
	return error;
}

// Walks without WALK_FOLLOW, so that the last link itself is found and not its target. A stale
// result is retried once, as in statx_by_name.
int readlink_by_name(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
	struct path path;
	struct inode *inode;
	int error, empty = 0;
	unsigned int lookup_flags = WALK_EMPTY;

	if (bufsiz <= 0)
		return -EINVAL;
retry:
	error = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty);
	if (error)
		return error;
	inode = d_backing_inode(path.dentry);
	// An inode that is no symlink by type is accepted as well if it has a readlink operation.
	if (d_is_symlink(path.dentry) || inode->i_op->readlink) {
		touch_atime(&path);
		error = vfs_readlink(path.dentry, buf, bufsiz);
	} else {
		// An empty name that leads to something other than a link reports -ENOENT, a proper name
		// -EINVAL.
		error = empty ? -ENOENT : -EINVAL;
	}
	path_put(&path);
	if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}

long sys_readlink(struct pt_regs *regs)
{
	return readlink_by_name(AT_FDCWD, SYS_UPTR(0), (char __user *)SYS_ARG(1), (int)SYS_ARG(2));
}
long sys_readlinkat(struct pt_regs *regs)
{
	return readlink_by_name((int)SYS_ARG(0), SYS_UPTR(1), (char __user *)SYS_ARG(2), (int)SYS_ARG(3));
}
