// Opening files: open requests turned into the internal request, a file
// opened on a found dentry (mode bits, write access, the operation table,
// the open method), the kernel's own open entry points, and the
// operations that share the open path's checks: truncation, space
// allocation, access checks, mode and owner changes.
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/namei.h>
#include <zelvo/posix_acl.h>
#include <zelvo/fsnotify.h>
#include <zelvo/filelock.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/user_namespace.h>
#include <zelvo/module_ref.h>
#include <zelvo/backing-dev.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/tty.h>
#include <zelvo/sched.h>
#include <zelvo/fs_struct.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/uaccess.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include "internal.h"

// Turns open requests into struct file objects. Flags and mode become an open_how,
// build_open_flags checks it and derives the open_flags that steer the path walk, and
// do_dentry_open sets the file up on the inode found; callers that already hold a path reach
// do_dentry_open without a walk. The truncation, mode and owner operations bracket their work with
// write access to the mount or superblock. By-name operations that call retry_estale walk again
// with WALK_REVAL when it says so. The sys_ wrappers at the end take their arguments from gpr[3]
// upwards.
#define VALID_OPEN_FLAGS 0x7fffc3U
#define O_PATH_FLAGS (O_DIRECTORY | O_NOFOLLOW | O_PATH | O_CLOEXEC)
#define VALID_RESOLVE_FLAGS 0x3fU
// Pins the value, so that a changed flag definition stops the build instead of silently altering
// what an O_PATH open keeps.
static_assert(O_PATH_FLAGS == 0x28c000);
// The record is copied from user memory as raw bytes by ksys_openat2, so its size is part of the
// user interface.
static_assert(sizeof(struct open_how) == 24);

// True for device nodes, FIFOs and sockets. do_dentry_open takes no write counts for them, and
// faccess_path_check does not hold a read-only mount against them.
static inline bool special_file(umode_t mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// Tests __O_TMPFILE rather than O_TMPFILE, which also contains O_DIRECTORY: with the latter a
// plain directory open would count as creation.
static inline bool will_create(u64 flags) { return flags & (O_CREAT | __O_TMPFILE); }

/* ---- The internal request ---- */

struct open_how build_open_how(int flags, umode_t mode)
{
	// Zeroing also clears resolve, so opens built here carry no restriction on how the path is
	// walked.
	struct open_how how = {};

	// Unknown bits are dropped silently here. An open_how that came from openat2 is not masked,
	// and build_open_flags refuses such bits with -EINVAL.
	how.flags = (unsigned int)flags & VALID_OPEN_FLAGS;
	// Keeps the nine permission bits, set-uid, set-gid and sticky, and drops file type bits:
	// 0100644 becomes 0644.
	how.mode = mode & 0xfff;
	// O_PATH keeps only the flags that mean something to it.
	if (how.flags & O_PATH)
		how.flags &= O_PATH_FLAGS;
	// A mode without creation is ignored here, unlike openat2.
	if (!will_create(how.flags))
		how.mode = 0;
	return how;
}

// Checks how and fills op: open_flag for the file, acc_mode for the permission check, intent and
// lookup_flags for the walk. Returns 0 or a negative errno, and after an error op may be partly
// filled and must not be used. how stays unchanged, so do_sys_openat2 can still read O_CLOEXEC
// from it.
int build_open_flags(const struct open_how *how, struct open_flags *op)
{
	// Indexed by the two access mode bits: 0 reads, 1 writes, 2 does both, and the remaining value
	// 3 asks for both permissions as well.
	static const int acc_mode_table[4] = {PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE,
					      PERM_READ | PERM_WRITE};
	u64 flags = how->flags;
	// Close-on-exec acts on the descriptor, not the file; the internal
	// flag is never a caller's to give.
	u64 strip = (unsigned int)__FMODE_NONOTIFY | O_CLOEXEC;
	int lookup_flags = 0;
	int acc_mode;

	flags &= ~strip;
	// The cast makes the complement 64 bits wide. Without it the mask would be zero above bit 31,
	// and unknown high bits from openat2 would pass unnoticed.
	if (flags & ~(u64)VALID_OPEN_FLAGS)
		return -EINVAL;
	if (how->resolve & ~(u64)VALID_RESOLVE_FLAGS)
		return -EINVAL;
	// The two disagree about a path that climbs out of the starting directory: BENEATH fails it,
	// IN_ROOT treats the directory as the root. They cannot both hold.
	if ((how->resolve & RESOLVE_BENEATH) && (how->resolve & RESOLVE_IN_ROOT))
		return -EINVAL;

	if (will_create(flags)) {
		if (how->mode & ~(u64)0xfff)
			return -EINVAL;
		// Creation through open makes a regular file, and the caller's mode was just checked to
		// carry no type bits, so the type is added here.
		op->mode = (umode_t)(how->mode | S_IFREG);
	} else {
		// build_open_how has already cleared a stray mode, so this refuses one that came in
		// directly through an open_how.
		if (how->mode != 0)
			return -EINVAL;
		op->mode = 0;
	}

	// Creation makes a regular file, which could never satisfy the demand for a directory.
	if ((flags & (O_DIRECTORY | O_CREAT)) == (O_DIRECTORY | O_CREAT))
		return -EINVAL;
	if (flags & __O_TMPFILE) {
		// The path of an O_TMPFILE open names the directory that will hold the unnamed file, so
		// O_DIRECTORY must come with it.
		if (!(flags & O_DIRECTORY))
			return -EINVAL;
		// An unnamed file that cannot be written would stay empty, so access mode 0 fails here
		// while 1, 2 and 3 pass.
		if (!(acc_mode_table[flags & O_ACCMODE] & PERM_WRITE))
			return -EINVAL;
	}
	if (flags & O_PATH) {
		// Extra flags next to O_PATH are an error here, where build_open_how quietly removes them.
		if (flags & ~(u64)O_PATH_FLAGS)
			return -EINVAL;
		// No read or write permission is asked for, since do_dentry_open gives an O_PATH file the
		// empty operation table.
		acc_mode = 0;
	} else {
		acc_mode = acc_mode_table[flags & O_ACCMODE];
	}
	// O_SYNC is __O_SYNC together with O_DSYNC. Completing the pair lets later code test O_DSYNC
	// alone to learn that writes are synchronous.
	if (flags & __O_SYNC)
		flags |= O_DSYNC;
	// Stored before O_EXCL adds O_NOFOLLOW below, so that addition affects the walk but does not
	// show in the file's flags.
	op->open_flag = (int)flags;

	// Truncating changes data, so O_RDONLY | O_TRUNC ends up asking for both PERM_READ and
	// PERM_WRITE.
	if (flags & O_TRUNC)
		acc_mode |= PERM_WRITE;
	if (flags & O_APPEND)
		acc_mode |= PERM_APPEND;
	op->acc_mode = acc_mode;

	op->intent = (flags & O_PATH) ? 0 : WALK_OPEN;
	if (flags & O_CREAT) {
		op->intent |= WALK_CREATE;
		// An exclusive create must treat a symlink in the last place as an existing name.
		// Following it could create a file at the link's target.
		if (flags & O_EXCL) {
			op->intent |= WALK_EXCL;
			flags |= O_NOFOLLOW;
		}
	}

	if (flags & O_DIRECTORY)
		lookup_flags |= WALK_DIRECTORY;
	if (!(flags & O_NOFOLLOW))
		lookup_flags |= WALK_FOLLOW;
	if (how->resolve & RESOLVE_NO_XDEV)
		lookup_flags |= WALK_NO_XDEV;
	if (how->resolve & RESOLVE_NO_MAGICLINKS)
		lookup_flags |= WALK_NO_MAGICLINKS;
	if (how->resolve & RESOLVE_NO_SYMLINKS)
		lookup_flags |= WALK_NO_SYMLINKS;
	if (how->resolve & RESOLVE_BENEATH)
		lookup_flags |= WALK_BENEATH;
	if (how->resolve & RESOLVE_IN_ROOT)
		lookup_flags |= WALK_IN_ROOT;
	if (how->resolve & RESOLVE_CACHED) {
		// A cached-only walk cannot block, and these would.
		if (flags & (O_TRUNC | O_CREAT | __O_TMPFILE))
			return -EAGAIN;
		lookup_flags |= WALK_CACHED;
	}
	op->lookup_flags = lookup_flags;
	return 0;
}

/* ---- Opening on a dentry ---- */

static const struct file_operations *fops_get(const struct file_operations *fops)
{
	// Holds the module that owns the table for as long as the file uses it. Null comes back both
	// for a null table and for a module that can no longer be pinned; do_dentry_open turns either
	// into -ENODEV.
	if (fops && fops->owner && !try_module_get(fops->owner))
		return nullptr;
	return fops;
}

static void fops_put(const struct file_operations *fops)
{
	// Accepts null, which is what the cleanup in do_dentry_open passes when fops_get gave no
	// table.
	if (fops && fops->owner)
		module_put(fops->owner);
}

static void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	struct super_block *sb = mapping->host ? mapping->host->i_super : nullptr;

	// Without a host, a superblock or a backing device the read-ahead window is 0 pages.
	ra->ra_pages = sb && sb->s_bdi ? (unsigned int)sb->s_bdi->ra_pages : 0;
	// No read has happened yet, and -1 cannot be mistaken for a real file position.
	ra->prev_pos = -1;
}

// Completes f on inode; the caller has filled f_path. It takes the path reference, the reader or
// writer count and the operation table, breaks leases, runs the open method, then derives the
// remaining mode bits. A failure before FMODE_OPENED is set undoes these steps in reverse. The
// inode is a separate argument because it need not be that of f_path, as backing_file_open shows.
static int do_dentry_open(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *))
{
	int error;

	// The callers copy the path without taking a reference; this one belongs to the file and is
	// dropped at cleanup_file if the open fails.
	path_get(&f->f_path);
	f->f_inode = inode;
	f->f_mapping = inode->i_map;
	// The point from which this file will notice write-back errors on the mapping.
	f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);
	f->f_sb_err = 0;

	if (unlikely(f->f_flags & O_PATH)) {
		// How the record was allocated stays: it decides how it is freed
		// and whether it was counted.
		f->f_mode = FMODE_PATH | FMODE_OPENED | (f->f_mode & (FMODE_BACKING | FMODE_NOACCOUNT));
		f->f_op = &empty_fops;
		// Leaves before any counting, lease break or open method, because an O_PATH file refers to
		// the object without using its contents.
		return 0;
	}

	// An open for reading alone goes into the read count; one for reading and writing counts as a
	// writer only. The cleanup below repeats these tests, so the two places have to change
	// together.
	if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
		i_readcount_inc(inode);
	} else if ((f->f_mode & FMODE_WRITE) && !special_file(inode->i_mode)) {
		// The inode comes first, then the mount. The first call refuses while writing to the inode
		// is denied, the second when the mount cannot be written.
		error = get_write_access(inode);
		if (unlikely(error))
			goto cleanup_file;
		error = mnt_get_write_access(f->f_path.mnt);
		if (unlikely(error)) {
			// FMODE_WRITER is not set yet and cleanup_file does not look at it, so the inode count
			// has to be given back by hand.
			put_write_access(inode);
			goto cleanup_file;
		}
		// Records that both counts are held. A special file opened for writing has FMODE_WRITE but
		// not this bit.
		f->f_mode |= FMODE_WRITER;
	}

	// These files have a position that can be shared between threads, and the bit asks for it to
	// be locked during reads and writes. stream_open takes it away again.
	if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
		f->f_mode |= FMODE_ATOMIC_POS;

	f->f_op = fops_get(inode->i_fops);
	if (WARN_ON(!f->f_op)) {
		error = -ENODEV;
		goto cleanup_all;
	}

	// Holders of a conflicting lease must give it up before the open goes on. Doing this ahead of
	// the open method means a failure here has no driver state to undo.
	error = break_lease(file_inode(f), f->f_flags);
	if (error)
		goto cleanup_all;

	// The open method may take these away.
	f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	// An open function passed by the caller, as finish_open allows, replaces the one in the table.
	if (!open)
		open = f->f_op->open;
	if (open) {
		// The code after this call reads f->f_op afresh, so if the method installs another table,
		// the mode bits and the cleanup follow that one.
		error = open(inode, f);
		if (error)
			goto cleanup_all;
	}
	// From here on the file counts as open: finish_open would refuse it, and the error return
	// further down unwinds nothing.
	f->f_mode |= FMODE_OPENED;
	// FMODE_READ says what was asked for, FMODE_CAN_READ that a method exists to do it. The same
	// split holds for writing.
	if ((f->f_mode & FMODE_READ) && (f->f_op->read || f->f_op->read_iter))
		f->f_mode |= FMODE_CAN_READ;
	if ((f->f_mode & FMODE_WRITE) && (f->f_op->write || f->f_op->write_iter))
		f->f_mode |= FMODE_CAN_WRITE;
	if (!f->f_op->llseek)
		f->f_mode &= ~FMODE_LSEEK;
	if (f->f_mapping->a_ops && f->f_mapping->a_ops->direct_IO)
		f->f_mode |= FMODE_CAN_ODIRECT;

	// These flags have done their work during the open, so they are removed from the flags the
	// file keeps.
	f->f_flags &= ~(unsigned int)(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	f->f_iocb_flags = iocb_flags(f);
	// The settings come from the host of f_mapping, which need not be the inode opened if the open
	// method replaced the mapping.
	file_ra_state_init(&f->f_ra, f->f_mapping->host ? f->f_mapping->host->i_map : f->f_mapping);

	// The file stays opened: the caller drops it.
	if ((f->f_flags & O_DIRECT) && !(f->f_mode & FMODE_CAN_ODIRECT))
		return -EINVAL;

	// A file marked FMODE_NONOTIFY raises no event. An open for execution raises two, the ordinary
	// one first.
	if (!(f->f_mode & FMODE_NONOTIFY)) {
		fsnotify_open(f);
		if (f->f_flags & __FMODE_EXEC)
			fsnotify_file(f, FS_OPEN_EXEC);
	}
	return 0;

cleanup_all:
	// A positive result would go through ERR_PTR in dentry_open and come out as a pointer that
	// IS_ERR does not recognise, so it is forced to a real errno.
	if (WARN_ON_ONCE(error > 0))
		error = -EINVAL;
	fops_put(f->f_op);
	f->f_op = nullptr;
	// FMODE_WRITER decides here, not FMODE_WRITE, because a special file open for writing took no
	// counts.
	if (f->f_mode & FMODE_WRITER) {
		put_write_access(inode);
		mnt_put_write_access(f->f_path.mnt);
		f->f_mode &= ~FMODE_WRITER;
	} else if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
		i_readcount_dec(inode);
	}
cleanup_file:
	path_put(&f->f_path);
	// The reference is gone, so the pointers are cleared before the caller hands the file to fput.
	f->f_path.mnt = nullptr;
	f->f_path.dentry = nullptr;
	f->f_inode = nullptr;
	return error;
}

// Opens a preallocated file on a dentry. Only the dentry is filled in, so f_path.mnt must be set
// beforehand. A file already opened would take its references and counts twice, hence the BUG_ON.
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *))
{
	BUG_ON(file->f_mode & FMODE_OPENED);
	file->f_path.dentry = dentry;
	return do_dentry_open(file, dentry->d_inode, open);
}

// Hands back a dentry without opening it. FMODE_OPENED stays clear, which distinguishes this 0
// from the success of finish_open.
int finish_no_open(struct file *file, struct dentry *dentry)
{
	file->f_path.dentry = dentry;
	return 0;
}

int vfs_open(const struct path *path, struct file *file)
{
	file->f_path = *path;
	return do_dentry_open(file, path->dentry->d_inode, nullptr);
}

// Returns the file or an error pointer. fput must cope with two failed states: a file that was
// unwound, and one that is fully open but was refused for O_DIRECT.
struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
	BUG_ON(!path->mnt);
	struct file *f = alloc_empty_file(flags, cred);
	if (!IS_ERR(f)) {
		int error = vfs_open(path, f);
		if (error) {
			fput(f);
			f = (struct file *)ERR_PTR(error);
		}
	}
	return f;
}

// The caller holds the parent directory's lock and the negative dentry of
// path; the new regular file is made exclusively, then opened in place.
struct file *dentry_create(const struct path *path, int flags, umode_t mode, const struct cred *cred)
{
	// Allocated before the create, so that a failure to get a file leaves no new name in the
	// directory.
	struct file *f = alloc_empty_file(flags, cred);

	if (IS_ERR(f))
		return f;
	// The final true asks for exclusive creation. If the open that follows fails, the new name
	// stays in the directory.
	int error = vfs_create(mnt_idmap(path->mnt), d_inode(path->dentry->d_parent), path->dentry, mode, true);
	if (!error)
		error = vfs_open(path, f);
	if (error) {
		fput(f);
		return (struct file *)ERR_PTR(error);
	}
	return f;
}

// Differs from dentry_open in two ways: the file is allocated without being accounted, and the
// caller names the inode, which is used even if it is not the one behind path.
struct file *kernel_file_open(const struct path *path, int flags, struct inode *inode, const struct cred *cred)
{
	struct file *f = alloc_empty_file_noaccount(flags, cred);
	if (IS_ERR(f))
		return f;
	f->f_path = *path;
	int error = do_dentry_open(f, inode, nullptr);
	if (error) {
		fput(f);
		f = (struct file *)ERR_PTR(error);
	}
	return f;
}

// Opens a file with two paths: f_path shows user_path, while the inode, and with it the mapping
// and operation table, comes from real_path. For a writer the inode count is therefore taken on
// the real inode but the mount count on user_path's mount.
struct file *backing_file_open(const struct path *user_path, int flags, const struct path *real_path,
			       const struct cred *cred)
{
	struct file *f = alloc_empty_backing_file(flags, cred);
	if (IS_ERR(f))
		return f;
	f->f_path = *user_path;
	// The file gets its own reference to the real path, stored before the open so that it is in
	// place when the open method runs.
	path_get(real_path);
	*backing_file_real_path(f) = *real_path;
	int error = do_dentry_open(f, real_path->dentry->d_inode, nullptr);
	if (error) {
		fput(f);
		f = (struct file *)ERR_PTR(error);
	}
	return f;
}

// For use as an open method or at the end of one. do_dentry_open sets these bits just before
// calling the method and does not set them again, so clearing them lasts.
int nonseekable_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

// Goes further than nonseekable_open: without FMODE_ATOMIC_POS no position lock is taken, so a
// read that blocks cannot hold up a write on the same file.
int stream_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
	filp->f_mode |= FMODE_STREAM;
	return 0;
}

/* ---- Opening by name ---- */

struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
	struct open_flags op;
	// Unknown bits from kernel callers are masked off here, but a bad combination such as O_CREAT
	// | O_DIRECTORY still fails in build_open_flags.
	struct open_how how = build_open_how(flags, mode);
	int err = build_open_flags(&how, &op);
	if (err)
		return (struct file *)ERR_PTR(err);
	return do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	struct filename *name = getname_kernel(filename);
	// An error pointer keeps its value across the cast, so a failed getname_kernel is returned as
	// it is.
	struct file *file = (struct file *)name;

	if (!IS_ERR(name)) {
		file = file_open_name(name, flags, mode);
		putname(name);
	}
	return file;
}

// Like file_open_name, except that the walk starts at root instead of the task's working
// directory.
struct file *file_open_root(const struct path *root, const char *filename, int flags, umode_t mode)
{
	struct open_flags op;
	struct open_how how = build_open_how(flags, mode);
	int err = build_open_flags(&how, &op);
	if (err)
		return (struct file *)ERR_PTR(err);
	return do_file_open_root(root, filename, &op);
}

// Checks the flags, copies the name, reserves a descriptor, opens, and installs last, because
// other threads can use the descriptor the moment it is installed.
long do_sys_openat2(int dfd, const char __user *filename, struct open_how *how)
{
	struct open_flags op;
	int fd = build_open_flags(how, &op);
	if (fd)
		return fd;
	struct filename *tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	// Uses how->flags because build_open_flags has stripped O_CLOEXEC from op.open_flag.
	fd = get_unused_fd_flags((unsigned int)how->flags);
	if (fd >= 0) {
		struct file *f = do_filp_open(dfd, tmp, &op);
		if (IS_ERR(f)) {
			put_unused_fd((unsigned int)fd);
			fd = (int)PTR_ERR(f);
		} else {
			// The descriptor table takes over the reference, so f must not be put or used after
			// this.
			fd_install((unsigned int)fd, f);
		}
	}
	putname(tmp);
	return fd;
}

long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode)
{
	struct open_how how = build_open_how(flags, mode);
	return do_sys_openat2(dfd, filename, &how);
}

long ksys_openat2(int dfd, const char __user *filename, const void __user *uhow, size_t usize)
{
	struct open_how tmp;

	if (unlikely(usize < OPEN_HOW_SIZE_VER0))
		return -EINVAL;
	if (unlikely(usize > PAGE_SIZE))
		return -E2BIG;
	// A newer caller's record is accepted when what this kernel does not know is zero.
	if (usize > sizeof(tmp)) {
		// With usize 32 and a 24-byte record, the 8 bytes from offset 24 are checked. A positive
		// result means all zero, 0 means something is set and gives -E2BIG, and a negative one is
		// an access fault.
		int ret = check_zeroed_user((const char __user *)uhow + sizeof(tmp), usize - sizeof(tmp));
		if (ret < 0)
			return ret;
		if (!ret)
			return -E2BIG;
	}
	if (copy_from_user(&tmp, uhow, sizeof(tmp)))
		return -EFAULT;
	return do_sys_openat2(dfd, filename, &tmp);
}

/* ---- Truncation ---- */

int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, loff_t length, unsigned int time_attrs,
		struct file *filp)
{
	struct iattr newattrs = {};

	if (length < 0)
		return -EINVAL;
	newattrs.ia_size = length;
	newattrs.ia_valid = ATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= ATTR_FILE;
	}
	// A positive result is a set of attribute bits for privileges, such as set-uid, that must go
	// when the contents change. ATTR_FORCE lets them be removed even if the caller could not
	// change the mode.
	int ret = dentry_privs_to_drop(idmap, dentry);
	if (ret < 0)
		return ret;
	if (ret)
		newattrs.ia_valid |= (unsigned int)ret | ATTR_FORCE;
	inode_lock(dentry->d_inode);
	ret = notify_change(idmap, dentry, &newattrs, nullptr);
	inode_unlock(dentry->d_inode);
	return ret;
}

// Truncation without an open file, so it takes what an open for writing would have taken: the
// mount, permission, the inode's write count and a lease break. They are released in reverse
// order.
long vfs_truncate(const struct path *path, loff_t length)
{
	struct inode *inode = path->dentry->d_inode;
	struct mnt_idmap *idmap = path->mnt->mnt_idmap;
	long error;

	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	error = mnt_get_write_access(path->mnt);
	if (error)
		return error;
	error = inode_permission(idmap, inode, PERM_WRITE);
	if (error)
		goto mnt_drop;
	// An append-only file may grow but not be cut, whatever its permissions say.
	error = -EPERM;
	if (inode->i_attr_flags & IFL_APPEND)
		goto mnt_drop;
	error = get_write_access(inode);
	if (error)
		goto mnt_drop;
	error = break_lease(inode, O_WRONLY);
	if (!error)
		error = do_truncate(idmap, path->dentry, length, 0, nullptr);
	put_write_access(inode);
mnt_drop:
	mnt_put_write_access(path->mnt);
	return error;
}

static long do_sys_truncate(const char __user *pathname, loff_t length)
{
	unsigned int lookup_flags = WALK_FOLLOW;
	struct path path;
	long error;

	if (length < 0)
		return -EINVAL;
retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (!error) {
		error = vfs_truncate(&path, length);
		path_put(&path);
	}
	// The error may come from the walk or from the truncation. The path has been put by now, so
	// the retry leaks nothing, and passing the flags lets retry_estale see that WALK_REVAL was
	// already tried.
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
	if (length < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	struct inode *inode = file_inode(file);
	long error = -EINVAL;

	// The 32-bit limit binds only files opened without large-file support.
	if (file->f_flags & O_LARGEFILE)
		small = 0;
	// The open for writing already passed the permission check and took the write counts, so
	// neither is repeated here as in vfs_truncate.
	if (!S_ISREG(inode->i_mode) || !(file->f_mode & FMODE_WRITE))
		goto out;
	if (small && length > (loff_t)MAX_NON_LFS)
		goto out;
	error = -EPERM;
	if (inode->i_attr_flags & IFL_APPEND)
		goto out;
	// Keeps the filesystem from being frozen in the middle of the change.
	sb_start_write(inode->i_super);
	error = do_truncate(file_mnt_idmap(file), file->f_path.dentry, length, ATTR_MTIME | ATTR_CTIME, file);
	sb_end_write(inode->i_super);
out:
	fdput(f);
	return error;
}

long ksys_ftruncate(unsigned int fd, loff_t length) { return do_sys_ftruncate(fd, length, 1); }

/* ---- Space allocation ---- */

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);

	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~FALLOC_FL_SUPPORTED_MASK)
		return -EOPNOTSUPP;
	if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	// A hole never changes the size.
	if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	// Collapse and insert shift the data behind the range and combine with no other flag:
	// COLLAPSE_RANGE | KEEP_SIZE leaves a bit after the mask and gives -EINVAL.
	if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_FL_UNSHARE_RANGE) && (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE)))
		return -EINVAL;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	// Modes 0 and KEEP_SIZE, which only reserve space, mask to 0 and stay allowed on an
	// append-only file.
	if ((mode & ~FALLOC_FL_KEEP_SIZE) && (inode->i_attr_flags & IFL_APPEND))
		return -EPERM;
	if (inode->i_attr_flags & IFL_IMMUTABLE)
		return -EPERM;
	// Swapping uses the blocks of such a file directly, so its layout must not change.
	if (inode->i_attr_flags & IFL_SWAPFILE)
		return -ETXTBSY;
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
		return -ENODEV;
	// Added as unsigned because signed overflow is undefined. Offset 2^63-1 with length 1 becomes
	// -2^63 after the conversion, and the test for a negative end returns -EFBIG.
	loff_t end = (loff_t)((unsigned long long)offset + (unsigned long long)len);
	if (end > inode->i_super->s_maxbytes || end < 0)
		return -EFBIG;
	if (!file->f_op->fallocate)
		return -EOPNOTSUPP;

	file_start_write(file);
	int ret = (int)file->f_op->fallocate(file, mode, offset, len);
	if (ret == 0 && !(file->f_mode & (FMODE_NONOTIFY | FMODE_PATH)))
		fsnotify_modify(file);
	file_end_write(file);
	return ret;
}

long ksys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	long error = vfs_fallocate(fd_file(f), mode, offset, len);
	fdput(f);
	return error;
}

/* ---- Access checks ---- */

int faccess_path_check(const struct path *path, int mode)
{
	struct inode *inode = path->dentry->d_inode;

	// A noexec mount overrides the mode bits of regular files. Directories are left out, since
	// execute permission there means search.
	if ((mode & PERM_EXEC) && S_ISREG(inode->i_mode) && (path->mnt->mnt_flags & MNT_NOEXEC))
		return -EACCES;
	int res = inode_permission(path->mnt->mnt_idmap, inode, mode | PERM_ACCESS);
	// Device nodes and FIFOs are written elsewhere than on the mount.
	if (!res && (mode & PERM_WRITE) && !special_file(inode->i_mode) && __mnt_is_readonly(path->mnt))
		res = -EROFS;
	return res;
}

// The check runs with the real ids unless AT_EACCESS asks for the
// effective ones.
static const struct cred *access_override_creds(void)
{
	const struct cred *old = current_cred();

	// With the ids already equal and the effective capabilities already what the code below would
	// set, a copy would change nothing. Null tells do_faccessat that there is nothing to revert.
	if (old->fsuid == old->uid && old->fsgid == old->gid &&
	    (old->uid == GLOBAL_ROOT_UID ? old->cap_effective == old->cap_permitted
					  : cap_isclear(old->cap_effective)))
		return nullptr;
	struct cred *override = prepare_creds();
	if (!override)
		return (const struct cred *)ERR_PTR(-ENOMEM);
	override->fsuid = override->uid;
	override->fsgid = override->gid;
	// Effective capabilities follow the real user: root gets its permitted set, others get none.
	// The securebit turns this link between ids and capabilities off.
	if (!(override->securebits & (1U << SECURE_NO_SETUID_FIXUP))) {
		if (override->uid != GLOBAL_ROOT_UID)
			override->cap_effective = CAP_EMPTY_SET;
		else
			override->cap_effective = override->cap_permitted;
	}
	// Lets this short-lived copy be freed without an RCU grace period, which holds only while no
	// other task can be reading it.
	override->non_rcu = 1;
	old = override_creds(override);
	// Drops the reference from prepare_creds; the override lasts until do_faccessat calls
	// revert_creds.
	put_cred(override);
	return old;
}

long do_faccessat(int dfd, const char __user *filename, int mode, int flags)
{
	struct path path;
	unsigned int lookup_flags = WALK_FOLLOW;
	const struct cred *old_cred = nullptr;
	long res;

	// Accepts only the three bits for read, write and execute. A mode of 0 asks merely whether the
	// object can be reached.
	if (mode & ~S_IRWXO)
		return -EINVAL;
	if (flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	if (flags & AT_SYMLINK_NOFOLLOW)
		lookup_flags &= ~WALK_FOLLOW;
	// Lets an empty name stand for the object dfd refers to.
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= WALK_EMPTY;
	// Switched before the walk, so the directories along the path are searched with the real ids
	// too.
	if (!(flags & AT_EACCESS)) {
		old_cred = access_override_creds();
		if (IS_ERR(old_cred))
			return PTR_ERR(old_cred);
	}
retry:
	res = user_path_at(dfd, filename, lookup_flags, &path);
	if (res)
		goto out;
	res = faccess_path_check(&path, mode);
	path_put(&path);
	if (retry_estale(res, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
out:
	// Each exit after the switch has to come through here, or the task would go on with the
	// changed credentials.
	if (old_cred)
		revert_creds(old_cred);
	return res;
}

/* ---- Mode and owner changes ---- */

int chmod_common(const struct path *path, umode_t mode)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	struct iattr newattrs = {};
	int error = mnt_get_write_access(path->mnt);

	if (error)
		return error;
retry_deleg:
	inode_lock(inode);
	// The file type always stays that of the inode: a directory 040755 given 0700 becomes 040700.
	// It is worked out again on each retry, because the mode may change while the lock is
	// released.
	newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
	newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
	error = notify_change(path->mnt->mnt_idmap, path->dentry, &newattrs, &delegated_inode);
	// The access ACL follows the new mode.
	if (!error)
		error = posix_acl_chmod(path->mnt->mnt_idmap, path->dentry, newattrs.ia_mode);
	inode_unlock(inode);
	// A delegation stood in the way. It is waited for only after the inode lock is released, since
	// giving it back may need that lock, and then the change is tried again.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_put_write_access(path->mnt);
	return error;
}

int vfs_fchmod(struct file *file, umode_t mode) { return chmod_common(&file->f_path, mode); }

// The caller must already hold write access to the mount, as vfs_fchown and do_fchownat do;
// chmod_common takes its own.
int chown_common(const struct path *path, uid_t user, gid_t group)
{
	struct mnt_idmap *idmap = path->mnt->mnt_idmap;
	struct user_namespace *fs_userns = path->dentry->d_inode->i_super->s_user_ns;
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	struct iattr newattrs = {};
	int error;

	kuid_t uid = make_kuid(current_user_ns(), user);
	kgid_t gid = make_kgid(current_user_ns(), group);
	newattrs.ia_valid = ATTR_CTIME;
	// An id of -1 means leave it alone, so validity is tested only for an id that is to change.
	if (user != (uid_t)-1) {
		if (!uid_valid(uid))
			return -EINVAL;
		newattrs.ia_valid |= ATTR_UID;
		newattrs.ia_vfsuid = make_vfsuid(idmap, fs_userns, uid);
	}
	if (group != (gid_t)-1) {
		if (!gid_valid(gid))
			return -EINVAL;
		newattrs.ia_valid |= ATTR_GID;
		newattrs.ia_vfsgid = make_vfsgid(idmap, fs_userns, gid);
	}
retry_deleg:
	inode_lock(inode);
	// Set-id bits and file capabilities must not pass to a new owner. Directories keep theirs,
	// where set-gid means group inheritance. The test sits under the lock because it depends on
	// the current mode.
	if (!S_ISDIR(inode->i_mode))
		newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_PRIV | (unsigned int)setattr_should_drop_sgid(idmap, inode);
	error = notify_change(idmap, path->dentry, &newattrs, &delegated_inode);
	inode_unlock(inode);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	return error;
}

int vfs_fchown(struct file *file, uid_t user, gid_t group)
{
	int error = mnt_get_write_access_file(file);
	if (error)
		return error;
	error = chown_common(&file->f_path, user, group);
	mnt_put_write_access_file(file);
	return error;
}

/* ---- Working and root directories ---- */

static long change_dir(const char __user *filename, bool root)
{
	struct path path;
	unsigned int lookup_flags = WALK_FOLLOW | WALK_DIRECTORY;
	long error;

retry:
	error = user_path_at(AT_FDCWD, filename, lookup_flags, &path);
	if (error)
		return error;
	error = inode_permission(path.mnt->mnt_idmap, path.dentry->d_inode, PERM_EXEC | PERM_CHDIR);
	// Tested after the walk and the search permission, so a missing or unsearchable directory is
	// reported as such before -EPERM.
	if (!error && root && !ns_capable(current_user_ns(), CAP_SYS_CHROOT))
		error = -EPERM;
	if (!error) {
		// Changing the root leaves the working directory as it was.
		if (root)
			set_fs_root(current->fs, &path);
		else
			set_fs_pwd(current->fs, &path);
	}
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}

long ksys_fchdir(unsigned int fd)
{
	// Unlike fdget, fdget_raw accepts O_PATH descriptors, which are enough to name a directory.
	struct fd f = fdget_raw(fd);
	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	long error = -ENOTDIR;
	if (S_ISDIR(file_inode(file)->i_mode)) {
		error = inode_permission(file_mnt_idmap(file), file_inode(file), PERM_EXEC | PERM_CHDIR);
		if (!error)
			set_fs_pwd(current->fs, &file->f_path);
	}
	fdput(f);
	return error;
}

/* ---- Mode and owner changes by name ---- */

static long do_fchmodat(int dfd, const char __user *filename, umode_t mode, unsigned int flags)
{
	struct path path;
	unsigned int lookup_flags;
	long error;

	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= WALK_EMPTY;
retry:
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (!error) {
		error = chmod_common(&path, mode);
		path_put(&path);
		if (retry_estale(error, lookup_flags)) {
			lookup_flags |= WALK_REVAL;
			goto retry;
		}
	}
	return error;
}

static long do_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag)
{
	struct path path;
	unsigned int lookup_flags;
	long error;

	if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= WALK_EMPTY;
retry:
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (error)
		return error;
	// A failure here must not return at once: the path from the walk still has to be put below.
	error = mnt_get_write_access(path.mnt);
	if (!error) {
		error = chown_common(&path, user, group);
		mnt_put_write_access(path.mnt);
	}
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}

/* ---- System calls ---- */

long sys_open(struct pt_regs *regs)
{
	return do_sys_open(AT_FDCWD, (const char __user *)regs->gpr[3], (int)regs->gpr[4], (umode_t)regs->gpr[5]);
}

long sys_openat(struct pt_regs *regs)
{
	return do_sys_open((int)regs->gpr[3], (const char __user *)regs->gpr[4], (int)regs->gpr[5],
			   (umode_t)regs->gpr[6]);
}

long sys_openat2(struct pt_regs *regs)
{
	return ksys_openat2((int)regs->gpr[3], (const char __user *)regs->gpr[4], (const void __user *)regs->gpr[5],
			    regs->gpr[6]);
}

long sys_creat(struct pt_regs *regs)
{
	return do_sys_open(AT_FDCWD, (const char __user *)regs->gpr[3], O_CREAT | O_WRONLY | O_TRUNC,
			   (umode_t)regs->gpr[4]);
}

long sys_access(struct pt_regs *regs)
{
	return do_faccessat(AT_FDCWD, (const char __user *)regs->gpr[3], (int)regs->gpr[4], 0);
}

// This call has no flags argument, so the check uses the real ids; sys_faccessat2 passes flags on.
long sys_faccessat(struct pt_regs *regs)
{
	return do_faccessat((int)regs->gpr[3], (const char __user *)regs->gpr[4], (int)regs->gpr[5], 0);
}

long sys_faccessat2(struct pt_regs *regs)
{
	return do_faccessat((int)regs->gpr[3], (const char __user *)regs->gpr[4], (int)regs->gpr[5],
			    (int)regs->gpr[6]);
}

// The length comes zero-extended: past 2 GiB the 32-bit limit refuses it.
long sys_ftruncate(struct pt_regs *regs)
{
	return do_sys_ftruncate((unsigned int)regs->gpr[3], (loff_t)regs->gpr[4], 1);
}

long sys_ftruncate64(struct pt_regs *regs)
{
	// A 64-bit value takes a register pair that starts at an odd register, so gpr[4] is skipped
	// and the length lies in gpr[5] and gpr[6].
	return do_sys_ftruncate((unsigned int)regs->gpr[3], pos_from_hilo(regs->gpr[5], regs->gpr[6]), 0);
}

long sys_truncate(struct pt_regs *regs)
{
	// Where long has 32 bits, the cast makes a length of 0x80000000 negative, and do_sys_truncate
	// refuses it with -EINVAL.
	return do_sys_truncate((const char __user *)regs->gpr[3], (long)regs->gpr[4]);
}

long sys_truncate64(struct pt_regs *regs)
{
	return do_sys_truncate((const char __user *)regs->gpr[3], pos_from_hilo(regs->gpr[5], regs->gpr[6]));
}

long sys_fallocate(struct pt_regs *regs)
{
	// The descriptor and mode fill gpr[3] and gpr[4], so both register pairs follow without a gap.
	return ksys_fallocate((int)regs->gpr[3], (int)regs->gpr[4], pos_from_hilo(regs->gpr[5], regs->gpr[6]),
			      pos_from_hilo(regs->gpr[7], regs->gpr[8]));
}

long sys_fchmod(struct pt_regs *regs)
{
	struct fd f = fdget((unsigned int)regs->gpr[3]);
	if (fd_empty(f))
		return -EBADF;
	long err = vfs_fchmod(fd_file(f), (umode_t)regs->gpr[4]);
	fdput(f);
	return err;
}

long sys_fchown(struct pt_regs *regs)
{
	struct fd f = fdget((unsigned int)regs->gpr[3]);
	if (fd_empty(f))
		return -EBADF;
	long err = vfs_fchown(fd_file(f), (uid_t)regs->gpr[4], (gid_t)regs->gpr[5]);
	fdput(f);
	return err;
}

long sys_chdir(struct pt_regs *regs) { return change_dir((const char __user *)regs->gpr[3], false); }
long sys_chroot(struct pt_regs *regs) { return change_dir((const char __user *)regs->gpr[3], true); }
long sys_fchdir(struct pt_regs *regs) { return ksys_fchdir((unsigned int)regs->gpr[3]); }

// Cuts every other user off the caller's terminal, e.g. before a login runs on it.
long sys_vhangup(struct pt_regs *regs)
{
	(void)regs;
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_vhangup_self();
	return 0;
}

long sys_chmod(struct pt_regs *regs)
{
	return do_fchmodat(AT_FDCWD, (const char __user *)regs->gpr[3], (umode_t)regs->gpr[4], 0);
}

long sys_fchmodat(struct pt_regs *regs)
{
	return do_fchmodat((int)regs->gpr[3], (const char __user *)regs->gpr[4], (umode_t)regs->gpr[5], 0);
}

long sys_fchmodat2(struct pt_regs *regs)
{
	return do_fchmodat((int)regs->gpr[3], (const char __user *)regs->gpr[4], (umode_t)regs->gpr[5],
			   (unsigned int)regs->gpr[6]);
}

long sys_chown(struct pt_regs *regs)
{
	return do_fchownat(AT_FDCWD, (const char __user *)regs->gpr[3], (uid_t)regs->gpr[4], (gid_t)regs->gpr[5], 0);
}

// Changes a symlink itself: AT_SYMLINK_NOFOLLOW keeps WALK_FOLLOW out of the walk.
long sys_lchown(struct pt_regs *regs)
{
	return do_fchownat(AT_FDCWD, (const char __user *)regs->gpr[3], (uid_t)regs->gpr[4], (gid_t)regs->gpr[5],
			   AT_SYMLINK_NOFOLLOW);
}

long sys_fchownat(struct pt_regs *regs)
{
	return do_fchownat((int)regs->gpr[3], (const char __user *)regs->gpr[4], (uid_t)regs->gpr[5],
			   (gid_t)regs->gpr[6], (int)regs->gpr[7]);
}
