// File-system usage figures: a super block's statfs operation fills the
// record, the mount's and super block's flags are added, and the record is
// converted for the statfs, statfs64 and ustat calls.
#include <zelvo/fs.h>
#include <zelvo/statfs.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/file.h>
#include <zelvo/dcache.h>
#include <zelvo/kdev_t.h>
#include <zelvo/uaccess.h>
#include <zelvo/syscalls.h>
#include <zelvo/byteorder.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>
#include <uapi/fcntl.h>
#include <uapi/statfs.h>

// The usage calls all end in statfs_by_dentry, which asks the file system itself. Path and
// descriptor calls reach it through vfs_statfs, which adds the flags, while ustat and vfs_get_fsid
// take the bare figures. The put functions receive the error together with the record, so that a
// record is converted and copied only if it was filled.
static int flags_by_mnt(int mnt_flags)
{
	int flags = 0;

	if (mnt_flags & MNT_READONLY)
		flags |= ST_RDONLY;
	if (mnt_flags & MNT_NOSUID)
		flags |= ST_NOSUID;
	if (mnt_flags & MNT_NODEV)
		flags |= ST_NODEV;
	if (mnt_flags & MNT_NOEXEC)
		flags |= ST_NOEXEC;
	if (mnt_flags & MNT_NOATIME)
		flags |= ST_NOATIME;
	if (mnt_flags & MNT_NODIRATIME)
		flags |= ST_NODIRATIME;
	if (mnt_flags & MNT_RELATIME)
		flags |= ST_RELATIME;
	if (mnt_flags & MNT_NOSYMFOLLOW)
		flags |= ST_NOSYMFOLLOW;
	return flags;
}

static int flags_by_sb(unsigned long s_flags)
{
	int flags = 0;

	if (s_flags & SB_SYNCHRONOUS)
		flags |= ST_SYNCHRONOUS;
	if (s_flags & SB_MANDLOCK)
		flags |= ST_MANDLOCK;
	// Read-only may come from the super block or from the mount; vfs_statfs joins both sets with
	// OR, so either is enough.
	if (s_flags & SB_RDONLY)
		flags |= ST_RDONLY;
	return flags;
}

int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
	if (!dentry->d_sb->s_op->statfs)
		return -ENOSYS;
	// Fields the file system leaves alone read as 0, which is also how a missing fragment size is
	// noticed below.
	memset(buf, 0, sizeof(*buf));
	int retval = dentry->d_sb->s_op->statfs(dentry, buf);
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

int vfs_get_fsid(struct dentry *dentry, int fsid[2])
{
	struct kstatfs st;
	int error = statfs_by_dentry(dentry, &st);

	if (!error)
		memcpy(fsid, st.f_fsid.val, sizeof(st.f_fsid.val));
	return error;
}

int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
	int error = statfs_by_dentry(path->dentry, buf);

	// ST_VALID tells user space that the flags field is really filled in.
	if (!error)
		buf->f_flags = ST_VALID | flags_by_mnt(path->mnt->mnt_flags) | flags_by_sb(path->dentry->d_sb->s_flags);
	return error;
}

static int user_statfs(const char __user *pathname, struct kstatfs *st)
{
	struct path path;
	unsigned int lookup_flags = WALK_FOLLOW | WALK_AUTOMOUNT;
	int error;

retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (!error) {
		error = vfs_statfs(&path, st);
		path_put(&path);
		// Only -ESTALE from the file system starts a second round; an error of the walk itself is
		// returned at once. The path is already released here, so the rounds do not pile up
		// references.
		if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
			lookup_flags |= WALK_REVAL;
			goto retry;
		}
	}
	return error;
}

static int fd_statfs(int fd, struct kstatfs *st)
{
	// The raw form takes O_PATH descriptors too, as vfs_fstat does.
	struct fd f = fdget_raw((unsigned int)fd);

	if (!fd_file(f))
		return -EBADF;
	int error = vfs_statfs(&fd_file(f)->f_path, st);
	fdput(f);
	return error;
}

// The 32-bit record: -EOVERFLOW when a figure does not fit (-1 counts pass).
int statfs_to_user32(const struct kstatfs *st, struct statfs_user *buf)
{
	// One shift tests three counts: a bit above 31 in any of them survives the OR.
	if ((st->f_blocks | st->f_bfree | st->f_bavail) >> 32)
		return -EOVERFLOW;
	if (st->f_bsize < 0 || st->f_frsize < 0)
		return -EOVERFLOW;
	// All ones is still all ones when cut to 32 bits, so it loses nothing, whereas 0x100000000
	// would turn into 0.
	if ((st->f_files >> 32) && st->f_files != ~0ULL)
		return -EOVERFLOW;
	if ((st->f_ffree >> 32) && st->f_ffree != ~0ULL)
		return -EOVERFLOW;
	memset(buf, 0, sizeof(*buf));
	buf->f_type = cpu_to_be32((u32)st->f_type);
	buf->f_bsize = cpu_to_be32((u32)st->f_bsize);
	buf->f_blocks = cpu_to_be32((u32)st->f_blocks);
	buf->f_bfree = cpu_to_be32((u32)st->f_bfree);
	buf->f_bavail = cpu_to_be32((u32)st->f_bavail);
	buf->f_files = cpu_to_be32((u32)st->f_files);
	buf->f_ffree = cpu_to_be32((u32)st->f_ffree);
	buf->f_fsid[0] = cpu_to_be32((u32)st->f_fsid.val[0]);
	buf->f_fsid[1] = cpu_to_be32((u32)st->f_fsid.val[1]);
	buf->f_namelen = cpu_to_be32((u32)st->f_namelen);
	buf->f_frsize = cpu_to_be32((u32)st->f_frsize);
	buf->f_flags = cpu_to_be32((u32)st->f_flags);
	return 0;
}

// Counts keep their 64 bits, so there is no overflow case and no result.
void statfs_to_user64(const struct kstatfs *st, struct statfs64_user *buf)
{
	memset(buf, 0, sizeof(*buf));
	buf->f_type = cpu_to_be32((u32)st->f_type);
	buf->f_bsize = cpu_to_be32((u32)st->f_bsize);
	buf->f_blocks = cpu_to_be64(st->f_blocks);
	buf->f_bfree = cpu_to_be64(st->f_bfree);
	buf->f_bavail = cpu_to_be64(st->f_bavail);
	buf->f_files = cpu_to_be64(st->f_files);
	buf->f_ffree = cpu_to_be64(st->f_ffree);
	buf->f_fsid[0] = cpu_to_be32((u32)st->f_fsid.val[0]);
	buf->f_fsid[1] = cpu_to_be32((u32)st->f_fsid.val[1]);
	buf->f_namelen = cpu_to_be32((u32)st->f_namelen);
	buf->f_frsize = cpu_to_be32((u32)st->f_frsize);
	buf->f_flags = cpu_to_be32((u32)st->f_flags);
}

static long put_statfs32(int error, const struct kstatfs *st, void __user *ubuf)
{
	struct statfs_user buf;

	if (!error)
		error = statfs_to_user32(st, &buf);
	// After a failed conversion buf is not filled, and copying it would hand out stack contents.
	if (!error && copy_to_user(ubuf, &buf, sizeof(buf)))
		error = -EFAULT;
	return error;
}

static long put_statfs64(int error, const struct kstatfs *st, void __user *ubuf)
{
	struct statfs64_user buf;

	if (error)
		return error;
	statfs_to_user64(st, &buf);
	return copy_to_user(ubuf, &buf, sizeof(buf)) ? -EFAULT : 0;
}

#define SYS_ARG(n) (regs->gpr[3 + (n)])
#define SYS_UPTR(n) ((void __user *)SYS_ARG(n))

long sys_statfs(struct pt_regs *regs)
{
	struct kstatfs st;
	return put_statfs32(user_statfs((const char __user *)SYS_UPTR(0), &st), &st, SYS_UPTR(1));
}

long sys_fstatfs(struct pt_regs *regs)
{
	struct kstatfs st;
	return put_statfs32(fd_statfs((int)SYS_ARG(0), &st), &st, SYS_UPTR(1));
}

long sys_statfs64(struct pt_regs *regs)
{
	struct kstatfs st;
	// The caller states the size of its record; a different size means another layout, and the
	// copy would not match it.
	if (SYS_ARG(1) != sizeof(struct statfs64_user))
		return -EINVAL;
	return put_statfs64(user_statfs((const char __user *)SYS_UPTR(0), &st), &st, SYS_UPTR(2));
}

long sys_fstatfs64(struct pt_regs *regs)
{
	struct kstatfs st;
	if (SYS_ARG(1) != sizeof(struct statfs64_user))
		return -EINVAL;
	return put_statfs64(fd_statfs((int)SYS_ARG(0), &st), &st, SYS_UPTR(2));
}

int vfs_ustat(dev_t dev, struct kstatfs *sbuf)
{
	struct super_block *s = get_super_by_dev(dev, false);

	if (!s)
		return -EINVAL;
	// get_super_by_dev returned a shared lock and a passive reference, which keep s_root in place
	// for this call; drop_super gives both back.
	int err = statfs_by_dentry(s->s_root, sbuf);
	drop_super(s);
	return err;
}

long sys_ustat(struct pt_regs *regs)
{
	// Undoes new_encode_dev: 0x100823 gives major 8 and minor 0x23 | 0x100 = 0x123.
	unsigned int udev = (unsigned int)SYS_ARG(0);
	// The user encoding: 12 bits of major, 20 of minor split around it.
	dev_t dev = MKDEV((udev & 0xfff00) >> 8, (udev & 0xff) | ((udev >> 12) & 0xfff00));
	struct kstatfs sbuf;
	struct ustat_user tmp;
	int err = vfs_ustat(dev, &sbuf);

	if (err)
		return err;
	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = cpu_to_be32((u32)sbuf.f_bfree);
	tmp.f_tinode = cpu_to_be32((u32)sbuf.f_ffree);
	return copy_to_user(SYS_UPTR(1), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}
