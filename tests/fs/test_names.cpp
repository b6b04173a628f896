// Changes by name (create, mkdir, mknod, symlink, link, unlink, rmdir,
// rename and their locks), readlink, the status records and attribute
// changes, on the test file system's tree.
#include <map>
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/kcred.h"
#include "support/ksignal.h"
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/stat.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/mount.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/xattr.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include "../../fs/mount.h"

namespace {

// A NUL-terminated name at u in the user range.
void user_text(char *u, const char *text) { memcpy(u, text, strlen(text) + 1); }

// The wrappers let the tests pass plain strings. k() makes a struct filename, which goes straight
// into one by-name call with AT_FDCWD, so a relative name starts at the working directory.
// inode_of(), used throughout, hands back a pointer the tests never release: take ihold() before a
// step that may drop the inode's last name. It also does not follow a symlink in the last place,
// since creating_objects_and_their_modes finds S_IFLNK through it.
struct names : ktest_names_test {
	static struct filename *k(const char *s) { return getname_kernel(s); }
	static bool exists(const char *name) { return inode_of(name) != nullptr; }
	static int mkdir(const char *name, umode_t mode = 0755) { return mkdir_by_name(AT_FDCWD, k(name), mode); }
	static int mknod(const char *name, umode_t mode, unsigned int dev = 0)
	{
		return mknod_by_name(AT_FDCWD, k(name), mode, dev);
	}
	static int unlink(const char *name) { return do_unlinkat(AT_FDCWD, k(name)); }
	static int rmdir(const char *name) { return rmdir_by_name(AT_FDCWD, k(name)); }
	static int link(const char *from, const char *to, int flags = 0)
	{
		return link_by_name(AT_FDCWD, k(from), AT_FDCWD, k(to), flags);
	}
	static int rename(const char *from, const char *to, unsigned int flags = 0)
	{
		return rename_by_name(AT_FDCWD, k(from), AT_FDCWD, k(to), flags);
	}
	static int symlink(const char *target, const char *name)
	{
		return symlink_by_name(k(target), AT_FDCWD, k(name));
	}
};

} // namespace

TEST_F(names, creating_objects_and_their_modes)
{
	// Of 07777 the set-user-id and set-group-id bits go and the sticky bit stays. The umask 022
	// then turns 0777 into 0755, which gives 01755.
	ASSERT_EQ(mkdir("/dir/new", 07777), 0);
	struct inode *d = inode_of("/dir/new");
	ASSERT_TRUE(d);
	EXPECT_EQ(d->i_mode, S_IFDIR | 01755) << "no set-id bits, umask removed";
	// One new subdirectory brings /dir to 3, so it starts at 2 although sub is already in it. The
	// renames test relies on the same start when it moves sub out and expects 1.
	EXPECT_EQ(inode_of("/dir")->i_nlink, 3u);
	EXPECT_EQ(mkdir("/dir/new"), -EEXIST);
	// A last component of ".." can't be created, and it is reported as a name that exists. In the
	// next call it is the parent /dir/a that is missing, hence the other error.
	EXPECT_EQ(mkdir("/dir/.."), -EEXIST);
	EXPECT_EQ(mkdir("/dir/a/b"), -ENOENT);
	ASSERT_EQ(mkdir("/dir/new/b/"), 0) << "a trailing slash names the directory made";
	EXPECT_TRUE(exists("/dir/new/b"));

	EXPECT_EQ(mknod("/dir/new/c/", S_IFREG | 0644), -ENOENT) << "only directories end in a slash";
	EXPECT_FALSE(exists("/dir/new/c"));
	// The umask applies here too: 0666 becomes 0644. The fifo below asks for 0600, which has no
	// bits for 022 to clear.
	ASSERT_EQ(mknod("/dir/new/reg", 0666), 0) << "type 0 is a regular file";
	EXPECT_EQ(inode_of("/dir/new/reg")->i_mode, S_IFREG | 0644);
	// A known type that mknod may not make gives -EPERM. With all four type bits set the mode
	// names no type, and that gives -EINVAL.
	EXPECT_EQ(mknod("/dir/new/d", S_IFDIR | 0755), -EPERM);
	EXPECT_EQ(mknod("/dir/new/x", 0170000 | 0644), -EINVAL);
	ASSERT_EQ(mknod("/dir/new/fifo", S_IFIFO | 0600), 0);
	EXPECT_EQ(inode_of("/dir/new/fifo")->i_mode, S_IFIFO | 0600);

	// Device numbers in the user's encoding: major 0x123, minor 0x45678.
	unsigned int user_dev = (0x45678 & 0xff) | (0x123 << 8) | ((0x45678 & ~0xffU) << 12);
	// The user's encoding splits the minor around the major: 0x78 | 0x12300 | 0x45600000 =
	// 0x45612378. The inode must hold the kernel's layout, with the major above 20 minor bits:
	// 0x12300000 | 0x45678 = 0x12345678.
	ASSERT_EQ(mknod("/dir/new/blk", S_IFBLK | 0600, user_dev), 0);
	EXPECT_EQ(inode_of("/dir/new/blk")->i_devno, (dev_t)((0x123 << 20) | 0x45678));

	{
		// The caller is uid 0 but holds only CAP_DAC_OVERRIDE, so the refusal shows that the
		// capability counts and not the uid. Device 0x0101 is major 1, minor 1; a character device
		// numbered 0 is the whiteout.
		as_user u(0, 0, cap(CAP_DAC_OVERRIDE));
		EXPECT_EQ(mknod("/dir/new/chr", S_IFCHR | 0600, 0x0101), -EPERM) << "devices need CAP_MKNOD";
		EXPECT_EQ(mknod("/dir/new/wh", S_IFCHR | 0600, 0), 0) << "a whiteout does not";
	}

	ASSERT_EQ(symlink("some/where", "/dir/new/sl"), 0);
	struct inode *sl = inode_of("/dir/new/sl");
	ASSERT_TRUE(sl);
	EXPECT_TRUE(S_ISLNK(sl->i_mode));
	EXPECT_STREQ(sl->i_special.i_link, "some/where");

	// The injected error makes the file system itself refuse, after the name has been looked up.
	// It has to be reset before anything else is created, and the failed name must not appear in
	// the tree afterwards.
	ktest_fs.create_error = -ENOSPC;
	EXPECT_EQ(mkdir("/dir/new/full"), -ENOSPC);
	ktest_fs.create_error = 0;
	EXPECT_FALSE(exists("/dir/new/full"));
	// The count covers the failed calls above as well as the successful ones: an error path that
	// kept its write access would leave it above 0.
	EXPECT_EQ(ktest_mount_writers(tree.a), 0) << "every call gave its write access back";
}

TEST_F(names, creating_on_a_read_only_mount)
{
	// The flag is set directly on the mount, so it must be cleared again before the test ends.
	// /dir/new does not exist, which leaves the read-only mount as the only thing to report.
	tree.a->mnt_flags |= MNT_READONLY;
	EXPECT_EQ(mkdir("/dir/new"), -EROFS);
	EXPECT_EQ(mkdir("/dir/sub"), -EEXIST) << "an existing name is reported before the mount";
	tree.a->mnt_flags &= ~MNT_READONLY;
}

TEST_F(names, removing_names)
{
	// unlink and rmdir fit the op pointer because they take nothing but a name; the wrappers with
	// default arguments have other types. A trailing slash asks for a directory, so unlink answers
	// -ENOTDIR for a file and -EISDIR for a directory. For rmdir the special last components
	// differ: "." is -EINVAL, ".." is -ENOTEMPTY and the root is -EBUSY.
	struct {
		int (*op)(const char *);
		const char *name;
		int err;
	} const cases[] = {
		{unlink, "/dir", -EISDIR},
		{unlink, "/dir/none", -ENOENT},
		{unlink, "/dir/file/", -ENOTDIR},
		{unlink, "/dir/sub/", -EISDIR},
		{unlink, "/dir/..", -EISDIR},
		{rmdir, "/dir/file", -ENOTDIR},
		{rmdir, "/dir/.", -EINVAL},
		{rmdir, "/dir/sub/..", -ENOTEMPTY},
		{rmdir, "/", -EBUSY},
		{rmdir, "/dir", -ENOTEMPTY},
		{rmdir, "/dir/none", -ENOENT},
	};
	// The cases all fail and must leave the tree as it was, because /dir/file and /dir/sub are
	// removed for real below.
	for (const auto &c : cases)
		EXPECT_EQ(c.op(c.name), c.err) << c.name;

	struct inode *file = inode_of("/dir/file");
	// The extra reference keeps the inode alive once its only name is gone, so that its link count
	// can still be read. The directory below is held for the same reason, to read IFL_DEAD.
	ihold(file);
	ASSERT_EQ(unlink("/dir/file"), 0);
	EXPECT_FALSE(exists("/dir/file"));
	EXPECT_EQ(file->i_nlink, 0u);
	iput(file);

	struct inode *sub = inode_of("/dir/sub");
	ihold(sub);
	ASSERT_EQ(rmdir("/dir/sub"), 0);
	EXPECT_FALSE(exists("/dir/sub"));
	EXPECT_TRUE(sub->i_attr_flags & IFL_DEAD);
	iput(sub);

	// unlinkat's flag check.
	struct pt_regs regs = {};
	// System call arguments start at gpr[3]: here the directory descriptor, the name and the
	// flags. Only gpr[5] changes between the three calls.
	regs.gpr[3] = (unsigned long)AT_FDCWD;
	char *u = (char *)HOST_USER_START;
	user_text(u, "/file");
	regs.gpr[4] = (unsigned long)u;
	regs.gpr[5] = 0x1;
	// Bit 0x1 is not a flag unlinkat knows, and the call must fail before it removes anything: the
	// last call still needs /file. With AT_REMOVEDIR the call acts as rmdir, so the regular file
	// gives -ENOTDIR.
	EXPECT_EQ(sys_unlinkat(&regs), -EINVAL);
	regs.gpr[5] = AT_REMOVEDIR;
	EXPECT_EQ(sys_unlinkat(&regs), -ENOTDIR);
	regs.gpr[5] = 0;
	EXPECT_EQ(sys_unlinkat(&regs), 0);
	EXPECT_EQ(ktest_mount_writers(tree.a), 0);
}

TEST_F(names, links)
{
	ASSERT_EQ(link("/dir/file", "/dir/file2"), 0);
	EXPECT_EQ(inode_of("/dir/file2"), inode_of("/dir/file"));
	EXPECT_EQ(inode_of("/dir/file")->i_nlink, 2u);

	EXPECT_EQ(link("/dir/sub", "/dir/sub2"), -EPERM) << "no links to directories";
	// /mnt/inner lies on another mount, and a hard link can't cross mounts. Flag 0x8 two lines
	// down is none that link accepts.
	EXPECT_EQ(link("/dir/file", "/mnt/inner/f"), -EXDEV);
	EXPECT_EQ(link("/dir/file", "/dir/sub"), -EEXIST);
	EXPECT_EQ(link("/dir/file", "/dir/x", 0x8), -EINVAL);
	{
		as_user u(0, 0, 0);
		EXPECT_EQ(link("", "/dir/x", AT_EMPTY_PATH), -ENOENT) << "linking a descriptor needs CAP_DAC_READ_SEARCH";
	}

	// Without AT_SYMLINK_FOLLOW a symlink is linked itself.
	ASSERT_EQ(link("/abs", "/abs2"), 0);
	EXPECT_TRUE(S_ISLNK(inode_of("/abs2")->i_mode));
	ASSERT_EQ(link("/c41", "/c41b", AT_SYMLINK_FOLLOW), 0);
	EXPECT_EQ(inode_of("/c41b"), inode_of("/file")) << "with it the link's target is";
	EXPECT_EQ(ktest_mount_writers(tree.a), 0);

	// A removed file can be named again only when marked linkable.
	struct inode *f = inode_of("/dev/ptmx");
	// Two references are needed: this one keeps the inode for the final comparison, and the path p
	// below keeps the old dentry, which is the source for vfs_link after the name is removed.
	ihold(f);
	struct path p;
	ASSERT_EQ(kern_path("/dev/ptmx", 0, &p), 0);
	ASSERT_EQ(unlink("/dev/ptmx"), 0);
	{
		// lookup_one_len and vfs_link both need the parent directory locked by the caller. The
		// length 5 is that of "again". The first vfs_link fails without using up d, so the same
		// negative dentry serves the second try.
		inode_lock(tree.a->mnt_root->d_inode);
		struct dentry *d = lookup_one_len("again", tree.a->mnt_root, 5);
		ASSERT_FALSE(IS_ERR(d));
		EXPECT_EQ(vfs_link(p.dentry, &nop_mnt_idmap, tree.a->mnt_root->d_inode, d, nullptr), -ENOENT);
		// With a link count of 0 the inode counts as deleted and gets -ENOENT. The mark is the
		// exception for files that never had a name, and vfs_link clears it when the link is made,
		// so it works once.
		f->i_state_bits |= IST_LINKABLE;
		EXPECT_EQ(vfs_link(p.dentry, &nop_mnt_idmap, tree.a->mnt_root->d_inode, d, nullptr), 0);
		EXPECT_FALSE(f->i_state_bits & IST_LINKABLE) << "the mark goes with the first name";
		dput(d);
		inode_unlock(tree.a->mnt_root->d_inode);
	}
	path_put(&p);
	EXPECT_EQ(inode_of("/again"), f);
	iput(f);

	// A link limit of the super block.
	tree.a->mnt_sb->s_max_links = 2;
	// The limit is compared with the count before the new link. /dir/file already has two names
	// from the first step, so a third is refused. /dir/sub is at 2 as an empty directory, so its
	// first subdirectory is refused as well.
	EXPECT_EQ(link("/dir/file", "/dir/file3"), -EMLINK);
	EXPECT_EQ(mkdir("/dir/sub/x"), -EMLINK) << "a directory's subdirectories count too";
	// 0 means no limit, so later operations on this super block are not affected.
	tree.a->mnt_sb->s_max_links = 0;
}

TEST_F(names, renames)
{
	ASSERT_EQ(link("/dir/file", "/dir/hard"), 0);
	// The second row moves a directory below itself, which would cut it off the tree: -EINVAL. In
	// the third the target is an ancestor of the source, so it can't be empty; exchanging the two
	// is again -EINVAL. A last component of ".." is -EBUSY, but with RENAME_NOREPLACE it counts as
	// existing. A trailing slash on either name demands a directory. RENAME_EXCHANGE needs a
	// target and RENAME_NOREPLACE forbids one, so together they are invalid.
	struct {
		const char *from, *to;
		unsigned int flags;
		int err;
	} const cases[] = {
		{"/dir/file", "/dir/hard", 0, 0},
		{"/dir", "/dir/sub/x", 0, -EINVAL},
		{"/dir/sub", "/dir", 0, -ENOTEMPTY},
		{"/dir/sub", "/dir", RENAME_EXCHANGE, -EINVAL},
		{"/dir/none", "/dir/x", 0, -ENOENT},
		{"/dir/file", "/mnt/inner/x", 0, -EXDEV},
		{"/dir/..", "/dir/x", 0, -EBUSY},
		{"/dir/file", "/dir/..", RENAME_NOREPLACE, -EEXIST},
		{"/dir/file", "/dir/..", 0, -EBUSY},
		{"/dir/file", "/file", RENAME_NOREPLACE, -EEXIST},
		{"/dir/file", "/nothere", RENAME_EXCHANGE, -ENOENT},
		{"/dir/file", "/file/", RENAME_EXCHANGE, -ENOTDIR},
		{"/dir/file/", "/x", 0, -ENOTDIR},
		{"/dir/file", "/x/", 0, -ENOTDIR},
		{"/dir/file", "/x", 0x8, -EINVAL},
		{"/dir/file", "/x", RENAME_EXCHANGE | RENAME_NOREPLACE, -EINVAL},
	};
	// Even the first row, which returns 0, changes nothing: both names refer to one inode. The
	// steps after the loop depend on /dir/file still being there.
	for (const auto &c : cases)
		EXPECT_EQ(rename(c.from, c.to, c.flags), c.err) << c.from << " -> " << c.to;
	EXPECT_TRUE(exists("/dir/file")) << "renaming onto another name of the same file keeps both";
	EXPECT_TRUE(exists("/dir/hard"));

	struct inode *file = inode_of("/dir/file");
	ASSERT_EQ(rename("/dir/file", "/moved"), 0);
	EXPECT_FALSE(exists("/dir/file"));
	EXPECT_EQ(inode_of("/moved"), file);

	// A plain rename over a file replaces it.
	struct inode *old_root_file = inode_of("/file");
	// The rename takes the last name of the inode at /file. Without this reference its link count
	// could not be read afterwards.
	ihold(old_root_file);
	ASSERT_EQ(rename("/moved", "/file"), 0);
	EXPECT_EQ(inode_of("/file"), file);
	EXPECT_EQ(old_root_file->i_nlink, 0u);
	iput(old_root_file);

	// A directory moves between parents with the link counts.
	ASSERT_EQ(rename("/dir/sub", "/sub"), 0);
	// Moving sub out takes away the link its ".." gave to /dir: 2 becomes 1.
	EXPECT_EQ(inode_of("/dir")->i_nlink, 1u);
	EXPECT_TRUE(exists("/sub"));
	EXPECT_EQ(ktest_mount_writers(tree.a), 0);
}

TEST_F(names, exchange_of_a_directory_and_a_file_across_directories)
{
	ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
	struct inode *d = inode_of("/tmp/d"), *f = inode_of("/dir/file");
	// Moving the directory rewrites its "..": the caller needs write on it.
	d->i_mode = S_IFDIR | 0555;
	// /dir is opened to everyone so that its own permissions can't cause the refusal. Only the
	// missing write bit on the moved directory is left to do so.
	inode_of("/dir")->i_mode = S_IFDIR | 0777;
	{
		// The caller owns d, so the owner bits of 0555 apply, and without capabilities nothing
		// overrides them. Ownership alone does not replace write permission.
		as_user u(d->i_owner_uid, 0, 0);
		EXPECT_EQ(rename("/tmp/d", "/dir/file", RENAME_EXCHANGE), -EACCES);
	}
	// With write permission back the same exchange succeeds, and the inodes have traded places:
	// the directory is now under /dir and the file under /tmp.
	d->i_mode = S_IFDIR | 0755;
	ASSERT_EQ(rename("/tmp/d", "/dir/file", RENAME_EXCHANGE), 0);
	EXPECT_EQ(inode_of("/dir/file"), d);
	EXPECT_EQ(inode_of("/tmp/d"), f);
}

// lock_rename locks two directories and returns the trap, the entry that must not be the one moved
// or replaced because the other directory lies at or below it. A null result means that neither
// directory is an ancestor of the other. Each lock is undone with the same pair before the next is
// taken, or the test would block on itself.
TEST_F(names, rename_locks_return_the_trap)
{
	struct path dir = tree.walk("/dir"), sub = tree.walk("/dir/sub"), root = tree.walk("/");
	struct mutex *m = &dir.dentry->d_sb->s_vfs_rename_mutex;
	EXPECT_EQ(lock_rename(sub.dentry, root.dentry), dir.dentry) << "the child of the ancestor on the way";
	EXPECT_TRUE(mutex_is_locked(m));
	unlock_rename(sub.dentry, root.dentry);
	EXPECT_FALSE(mutex_is_locked(m));
	// The order of the arguments must not matter: root and sub still give /dir.
	EXPECT_EQ(lock_rename(root.dentry, sub.dentry), dir.dentry);
	unlock_rename(root.dentry, sub.dentry);
	struct path file = tree.walk("/file");
	// /dir is a direct child of the root, so the child on the way down is /dir itself.
	EXPECT_EQ(lock_rename(dir.dentry, root.dentry), dir.dentry);
	unlock_rename(dir.dentry, root.dentry);
	EXPECT_EQ(lock_rename(dir.dentry, dir.dentry), nullptr);
	EXPECT_FALSE(mutex_is_locked(m)) << "one directory needs no rename mutex";
	unlock_rename(dir.dentry, dir.dentry);
	struct path tmp = tree.walk("/tmp");
	EXPECT_EQ(lock_rename(tmp.dentry, dir.dentry), nullptr) << "unrelated directories";
	unlock_rename(tmp.dentry, dir.dentry);
	// lock_rename_child takes a child and locks its parent. /file lies in the root, so this is the
	// case of one directory, and the unlock names the root twice: unlock_rename expects the
	// parents, not the child.
	EXPECT_EQ(lock_rename_child(file.dentry, root.dentry), nullptr);
	EXPECT_FALSE(mutex_is_locked(m));
	unlock_rename(root.dentry, root.dentry);
	EXPECT_EQ(lock_rename_child(file.dentry, sub.dentry), dir.dentry) << "from the child's parent";
	EXPECT_TRUE(mutex_is_locked(m));
	unlock_rename(root.dentry, sub.dentry);
	for (auto *p : {&dir, &sub, &root, &file, &tmp})
		path_put(p);
}

TEST_F(names, readlink)
{
	char *u = (char *)HOST_USER_START;
	// The name lies at u and the buffer 256 bytes on, so writing a new name does not disturb the
	// last result.
	char *buf = u + 256;
	user_text(u, "/abs");
	// The fill makes a stray terminator visible. After a read of 3 bytes the fourth must still be
	// 'x', which is why four bytes are compared with "/dix".
	memset(buf, 'x', 16);
	EXPECT_EQ(readlink_by_name(AT_FDCWD, u, buf, 3), 3) << "a short buffer gets what fits";
	EXPECT_EQ(std::string(buf, 4), "/dix") << "and no terminator";
	EXPECT_EQ(readlink_by_name(AT_FDCWD, u, buf, 64), 4);
	EXPECT_EQ(std::string(buf, 4), "/dir");
	EXPECT_EQ(readlink_by_name(AT_FDCWD, u, buf, 0), -EINVAL);
	user_text(u, "/file");
	EXPECT_EQ(readlink_by_name(AT_FDCWD, u, buf, 64), -EINVAL) << "not a link";
	user_text(u, "/c41");
	// Only the link itself is read: the result is its text "file", with nothing resolved.
	EXPECT_EQ(readlink_by_name(AT_FDCWD, u, buf, 64), 4);
	EXPECT_EQ(std::string(buf, 4), "file");

	// An empty name reads the link a descriptor stands on.
	u[0] = 0;
	// A named file that is no link gave -EINVAL above. An empty name that lands on something else
	// than a link gives -ENOENT instead.
	tree.set_pwd("/dir");
	EXPECT_EQ(readlink_by_name(AT_FDCWD, u, buf, 64), -ENOENT) << "the working directory is no link";
	tree.set_pwd("/");
}

/* ---- Status ---- */

namespace {

// The fields hold different values so that a swapped or misplaced one shows up in the hex images.
// The minor 0x12345 needs more than 8 bits and the birth time more than 32. STATX_CHANGE_COOKIE
// and STATX_ATTR_CHANGE_MONOTONIC are set so that the test can see statx leave them out.
struct vfs_kstat sample_stat()
{
	struct vfs_kstat s = {};
	s.valid_mask = STATX_BASIC_STATS | STATX_MNT_ID | STATX_CHANGE_COOKIE;
	s.mode = S_IFCHR | 0640;
	s.nlink = 3;
	s.blksize = 4096;
	s.attr_flags = STATX_ATTR_APPEND | STATX_ATTR_CHANGE_MONOTONIC;
	s.attr_supported = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
	s.ino = 0x1234;
	s.dev = (8 << 20) | 0x12345;
	s.rdev = (4 << 20) | 0x41;
	s.uid = 1000;
	s.gid = 100;
	s.size = 0x01020304;
	s.atime = {0x11223344, 5};
	s.mtime = {0x55667788, 6};
	s.ctime = {0x99aabbcc, 7};
	s.btime = {0x100000001LL, 8};
	s.blocks = 0x10;
	s.mount_id = 0x2a;
	return s;
}

// Prints bytes in memory order, two digits each with the high half first, so a big-endian record
// reads like its numbers whatever the byte order of the host.
std::string hex(const void *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (size_t i = 0; i < n; i++) {
		unsigned char c = ((const unsigned char *)p)[i];
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

} // namespace

TEST_F(names, status_records_are_big_endian_images)
{
	struct vfs_kstat s = sample_stat();
	struct old_stat_record o;
	// The old record has 16 bits for a device, major above an 8-bit minor: 8 and 0x12 give 0x0812.
	// The sample's own minor would not fit.
	s.dev = (8 << 20) | 0x12;
	ASSERT_EQ(stat_to_old(&s, &o), 0);
	// Mode S_IFCHR | 0640 is 0x21a0, uid 1000 is 0x03e8 and rdev 4:0x41 is 0x0441. The "0000"
	// before the size is padding. The record is not initialized here, so the converter has to
	// write those zeros itself.
	EXPECT_EQ(hex(&o, sizeof(o)), "0812"
				      "1234"
				      "21a0"
				      "0003"
				      "03e8"
				      "0064"
				      "0441"
				      "0000"
				      "01020304"
				      "11223344"
				      "55667788"
				      "99aabbcc");

	struct stat_record n;
	// The larger minor is back. In 32 bits its low byte stays at the bottom and the rest goes
	// above the major: 0x45 | 0x800 | 0x12300000 = 0x12300845. The stat64 image below has the same
	// number in a 64-bit field.
	s.dev = (8 << 20) | 0x12345;
	ASSERT_EQ(stat_to_new(&s, &n), 0);
	EXPECT_EQ(hex(&n, sizeof(n)), "12300845"
				      "00001234"
				      "000021a0"
				      "0003"
				      "0000"
				      "000003e8"
				      "00000064"
				      "00000441"
				      "01020304"
				      "00001000"
				      "00000010"
				      "11223344"
				      "00000005"
				      "55667788"
				      "00000006"
				      "99aabbcc"
				      "00000007"
				      "0000000000000000");

	struct stat64_record l;
	stat_to_stat64(&s, &l);
	EXPECT_EQ(hex(&l, sizeof(l)), "0000000012300845"
				      "0000000000001234"
				      "000021a0"
				      "00000003"
				      "000003e8"
				      "00000064"
				      "0000000000000441"
				      "0000000000000000"
				      "0000000001020304"
				      "00001000"
				      "00000000"
				      "0000000000000010"
				      "11223344"
				      "00000005"
				      "55667788"
				      "00000006"
				      "99aabbcc"
				      "00000007"
				      "0000000000000000");

	struct statx_record x;
	stat_to_statx(&s, &x);
	// The mask 0x17ff is the basic bits 0x7ff plus 0x1000 for the mount id. Devices are stored as
	// separate major and minor words: 4 and 0x41, then 8 and 0x12345. A time takes 16 bytes, with
	// 64-bit seconds, 32-bit nanoseconds and 4 bytes of padding, so the birth time keeps its upper
	// half.
	EXPECT_EQ(hex(&x, 0xa0), "000017ff"
				 "00001000"
				 "0000000000000020"
				 "00000003"
				 "000003e8"
				 "00000064"
				 "21a0"
				 "0000"
				 "0000000000001234"
				 "0000000001020304"
				 "0000000000000010"
				 "0000000000000030"
				 "0000000011223344"
				 "0000000500000000"
				 "0000000100000001"
				 "0000000800000000"
				 "0000000099aabbcc"
				 "0000000700000000"
				 "0000000055667788"
				 "0000000600000000"
				 "00000004"
				 "00000041"
				 "00000008"
				 "00012345"
				 "000000000000002a"
				 "00000000"
				 "00000000")
		<< "no change cookie in the mask, no change-monotonic attribute";
	// The spare bytes after the known fields must be written as zeros, since x starts out
	// uninitialized: 96 bytes make 192 digits.
	EXPECT_EQ(hex((char *)&x + 0xa0, 96), std::string(192, '0'));
}

TEST_F(names, status_overflows_by_format)
{
	// The old and new records limit the size to 0x7fffffff and the link count to 16 bits. They
	// differ in the inode number: 0x10000 is too large for the 16-bit field of the old record but
	// fits the 32 bits of the new one.
	struct {
		const char *what;
		s64 size;
		u32 nlink;
		u64 ino;
		int old_err, new_err;
	} const cases[] = {
		{"2 GiB", 0x80000000LL, 1, 5, -EOVERFLOW, -EOVERFLOW},
		{"just below 2 GiB", 0x7fffffffLL, 1, 5, 0, 0},
		{"65536 links", 1, 65536, 5, -EOVERFLOW, -EOVERFLOW},
		{"a 17-bit inode number", 1, 1, 0x10000, -EOVERFLOW, 0},
		{"a 33-bit inode number", 1, 1, 0x100000000ULL, -EOVERFLOW, -EOVERFLOW},
	};
	for (const auto &c : cases) {
		struct vfs_kstat s = sample_stat();
		s.size = c.size;
		s.nlink = c.nlink;
		s.ino = c.ino;
		struct old_stat_record o;
		struct stat_record n;
		struct stat64_record l;
		struct statx_record x;
		// The sample's minor 0x12345 does not fit the old record, yet the result is the same as
		// with 0x12 below: the device number does not make the old conversion fail.
		EXPECT_EQ(stat_to_old(&s, &o), c.old_err) << c.what;
		s.dev = (8 << 20) | 0x12;
		EXPECT_EQ(stat_to_old(&s, &o), c.old_err) << c.what;
		EXPECT_EQ(stat_to_new(&s, &n), c.new_err) << c.what;
		stat_to_stat64(&s, &l);
		// stat64 and statx have room for the values in the table, so they must carry them
		// unchanged even where the older formats give up.
		EXPECT_EQ(be64_to_cpu(l.st_size), (u64)c.size) << c.what;
		stat_to_statx(&s, &x);
		EXPECT_EQ(be64_to_cpu(x.stx_size), (u64)c.size) << c.what;
		EXPECT_EQ(be32_to_cpu(x.stx_nlink), c.nlink) << c.what;
	}
}

TEST_F(names, status_by_name_and_by_descriptor)
{
	struct inode *f = inode_of("/dir/file");
	// 2 GiB is one more than the older records can hold. The append flag is set on the inode to
	// check further down that it does not reach the statx attributes by itself.
	f->i_size = 0x80000000LL;
	f->i_attr_flags |= IFL_APPEND;
	struct vfs_kstat s;
	char *u = (char *)HOST_USER_START;
	user_text(u, "/dir/file");
	ASSERT_EQ(fstatat_by_name(AT_FDCWD, u, &s, 0), 0);
	EXPECT_EQ(s.ino, 3u);
	EXPECT_EQ(s.size, 0x80000000LL);
	EXPECT_EQ(s.mount_id, (u64)real_mount(tree.a)->mnt_id);
	EXPECT_EQ(s.valid_mask & STATX_ATIME, STATX_ATIME);
	user_text(u, "/abs");
	// /abs points to /dir. With AT_SYMLINK_NOFOLLOW the link is reported, without it the
	// directory, inode 2.
	ASSERT_EQ(fstatat_by_name(AT_FDCWD, u, &s, AT_SYMLINK_NOFOLLOW), 0);
	EXPECT_TRUE(S_ISLNK(s.mode));
	ASSERT_EQ(fstatat_by_name(AT_FDCWD, u, &s, 0), 0);
	EXPECT_EQ(s.ino, 2u) << "followed to /dir";
	user_text(u, "/");
	ASSERT_EQ(fstatat_by_name(AT_FDCWD, u, &s, 0), 0);
	EXPECT_TRUE(s.attr_flags & STATX_ATTR_MOUNT_ROOT);
	EXPECT_EQ(fstatat_by_name(AT_FDCWD, u, &s, 0x2), -EINVAL);

	// The old record: 2 GiB does not fit; stat64 takes it.
	struct pt_regs regs = {};
	user_text(u, "/dir/file");
	// Both calls take the name and then the buffer, so one set of registers serves the failing
	// newstat and the stat64 that succeeds.
	regs.gpr[3] = (unsigned long)u;
	regs.gpr[4] = (unsigned long)(u + 512);
	EXPECT_EQ(sys_newstat(&regs), -EOVERFLOW);
	ASSERT_EQ(sys_stat64(&regs), 0);
	struct stat64_record l;
	memcpy(&l, u + 512, sizeof(l));
	EXPECT_EQ(be64_to_cpu(l.st_size), 0x80000000ULL);
	EXPECT_EQ(be64_to_cpu(l.st_ino), 3u);

	// statx: the flags and the mask it refuses.
	regs.gpr[3] = (unsigned long)AT_FDCWD;
	regs.gpr[4] = (unsigned long)u;
	// The arguments are descriptor, name, flags, mask and buffer, in gpr[3] to gpr[7]. The two
	// sync flags contradict each other, so asking for both is refused.
	regs.gpr[5] = AT_STATX_FORCE_SYNC | AT_STATX_DONT_SYNC;
	regs.gpr[6] = STATX_BASIC_STATS;
	regs.gpr[7] = (unsigned long)(u + 512);
	EXPECT_EQ(sys_statx(&regs), -EINVAL);
	regs.gpr[5] = 0;
	regs.gpr[6] = STATX__RESERVED;
	EXPECT_EQ(sys_statx(&regs), -EINVAL);
	regs.gpr[6] = STATX_BASIC_STATS | STATX_CHANGE_COOKIE;
	// With SB_I_VERSION the inode can supply a change cookie. The cleared bit in the result then
	// shows that the cookie is kept from user space even when it is asked for.
	tree.a->mnt_sb->s_flags |= SB_I_VERSION;
	ASSERT_EQ(sys_statx(&regs), 0);
	tree.a->mnt_sb->s_flags &= ~SB_I_VERSION;
	struct statx_record x;
	memcpy(&x, u + 512, sizeof(x));
	EXPECT_EQ(be32_to_cpu(x.stx_mask) & STATX_CHANGE_COOKIE, 0u);
	EXPECT_EQ(be64_to_cpu(x.stx_size), 0x80000000ULL);
	EXPECT_EQ(be64_to_cpu(x.stx_attributes) & STATX_ATTR_APPEND, 0u) << "the generic fill adds no flags itself";

	// A path-only descriptor, with AT_EMPTY_PATH and an empty name.
	struct file *file = filp_open("/abs", O_PATH | O_NOFOLLOW, 0);
	ASSERT_FALSE(IS_ERR(file));
	int fd = get_unused_fd_flags(0);
	ASSERT_GE(fd, 0);
	fd_install((unsigned int)fd, file);
	u[0] = 0;
	ASSERT_EQ(fstatat_by_name(fd, u, &s, AT_EMPTY_PATH), 0);
	EXPECT_TRUE(S_ISLNK(s.mode)) << "the descriptor's own file";
	EXPECT_EQ(fstatat_by_name(fd, u, &s, 0), -ENOENT) << "without the flag an empty name is no name";
	char *buf = u + 512;
	EXPECT_EQ(readlink_by_name(fd, u, buf, 64), 4) << "readlinkat of the descriptor's link";
	EXPECT_EQ(std::string(buf, 4), "/dir");
	user_text(u, "file");
	EXPECT_EQ(close_fd((unsigned int)fd), 0);
	file = filp_open("/dir", O_PATH, 0);
	ASSERT_FALSE(IS_ERR(file));
	fd = get_unused_fd_flags(0);
	fd_install((unsigned int)fd, file);
	// AT_EMPTY_PATH merely allows an empty name. The name here is "file", so the lookup starts at
	// /dir and finds inode 3 rather than reporting /dir itself.
	ASSERT_EQ(fstatat_by_name(fd, u, &s, AT_EMPTY_PATH), 0);
	EXPECT_EQ(s.ino, 3u) << "a name is looked up relative to the descriptor";
	u[0] = 0;
	EXPECT_EQ(readlink_by_name(fd, u, buf, 64), -ENOENT) << "an empty name on a non-link";
	EXPECT_EQ(close_fd((unsigned int)fd), 0);
}

TEST_F(names, old_stat_warns_five_times)
{
	KlogCapture log;
	struct pt_regs regs = {};
	char *u = (char *)HOST_USER_START;
	user_text(u, "/dir/file");
	regs.gpr[3] = (unsigned long)u;
	regs.gpr[4] = (unsigned long)(u + 512);
	// The log is cleared before each call, so contains() answers for that call alone, and after
	// the loop the log holds only what the sixth one printed. The total is right only if all five
	// warnings are still to come when the test starts.
	int warned = 0;
	for (int i = 0; i < 6; i++) {
		log.clear();
		EXPECT_EQ(sys_oldstat(&regs), 0);
		warned += log.contains("using old stat() call. Recompile your binary.");
	}
	EXPECT_EQ(warned, 5);
	EXPECT_FALSE(log.contains("old stat()")) << "the sixth call prints nothing";
}

TEST_F(names, byte_usage)
{
	struct inode *f = inode_of("/dir/file");
	// Usage is kept as 512-byte sectors plus a tail below 512: 1000 = 512 + 488.
	inode_set_bytes(f, 1000);
	EXPECT_EQ(f->i_sectors, 1u);
	EXPECT_EQ(f->i_tail_bytes, 488u);
	// 488 + 30 = 518 passes a sector, leaving 2 sectors and 6 bytes. The 1034 bytes added next are
	// 2 sectors and 10 bytes, which makes 4 and 16.
	inode_add_bytes(f, 30);
	EXPECT_EQ(inode_get_bytes(f), 1030);
	inode_add_bytes(f, 1024 + 10);
	EXPECT_EQ(f->i_sectors, 4u) << "the tail carried into a block";
	EXPECT_EQ(f->i_tail_bytes, 16u);
	// 20 is more than the tail of 16, so a sector is borrowed: 3 sectors and 508 bytes, 2044 in
	// all.
	inode_sub_bytes(f, 20);
	EXPECT_EQ(inode_get_bytes(f), 2044);
	EXPECT_EQ(f->i_sectors, 3u);
	inode_set_bytes(f, 0);
}


/* ---- Attribute changes ---- */

namespace {

// notify_change needs the inode locked by its caller. It may also alter ia, as the ATTR_KILL_PRIV
// test shows, so refill the struct before using it again.
int change(struct dentry *d, struct iattr *ia)
{
	inode_lock(d->d_inode);
	int err = notify_change(&nop_mnt_idmap, d, ia, nullptr);
	inode_unlock(d->d_inode);
	return err;
}

} // namespace

TEST_F(names, attribute_changes_and_their_checks)
{
	struct path link = tree.walk("/abs"), file = tree.walk("/dir/file");
	struct inode *f = file.dentry->d_inode;
	f->i_owner_uid = 1000;
	f->i_owner_gid = 1000;
	f->i_mode = S_IFREG | 0644;

	struct iattr ia = {};
	ia.ia_valid = ATTR_MODE;
	ia.ia_mode = S_IFLNK | 0600;
	EXPECT_EQ(change(link.dentry, &ia), -EOPNOTSUPP) << "symlinks have no mode of their own";

	// uid, gid and caps describe the caller, and valid decides which of the two new ids counts.
	// Without CAP_CHOWN an owner may only keep the uid and choose a group it belongs to. Someone
	// else may not even set the group the file already has.
	struct {
		const char *what;
		kuid_t uid;
		kgid_t gid;
		kernel_cap_t caps;
		unsigned int valid;
		kuid_t new_uid;
		kgid_t new_gid;
		int err;
	} const owners[] = {
		{"chown to oneself", 1000, 1000, 0, ATTR_UID, 1000, 0, 0},
		{"chown to another", 1000, 1000, 0, ATTR_UID, 2000, 0, -EPERM},
		{"chown with CAP_CHOWN", 1000, 1000, cap(CAP_CHOWN), ATTR_UID, 2000, 0, 0},
		{"chgrp by the owner into a group it is in", 1000, 2000, 0, ATTR_GID, 0, 2000, 0},
		{"chgrp by the owner into another group", 1000, 2000, 0, ATTR_GID, 0, 3000, -EPERM},
		{"chgrp by another to the current group", 2000, 1000, 0, ATTR_GID, 0, 1000, -EPERM},
		{"chgrp with CAP_CHOWN", 2000, 2000, cap(CAP_CHOWN), ATTR_GID, 0, 3000, 0},
	};
	// Successful cases change the inode, so the ids go back to 1000:1000 before each one.
	for (const auto &c : owners) {
		f->i_owner_uid = 1000;
		f->i_owner_gid = 1000;
		struct iattr a = {};
		a.ia_valid = c.valid;
		a.ia_vfsuid = c.new_uid;
		a.ia_vfsgid = c.new_gid;
		as_user u(c.uid, c.gid, c.caps);
		EXPECT_EQ(change(file.dentry, &a), c.err) << c.what;
	}
	f->i_owner_uid = 1000;

	// A non-member without CAP_FSETID loses the set-group-id bit.
	{
		as_user u(1000, 2000, 0);
		struct iattr a = {};
		a.ia_valid = ATTR_MODE;
		a.ia_mode = S_IFREG | 02755;
		// The caller owns the file but is in group 2000, so for group 3000 the request 02755 ends
		// as 0755. The mode is filled in again for the second call, so that it asks for the bit
		// whatever the first call left in the struct.
		f->i_owner_gid = 3000;
		ASSERT_EQ(change(file.dentry, &a), 0);
		EXPECT_EQ(f->i_mode, S_IFREG | 0755);
		a.ia_mode = S_IFREG | 02755;
		f->i_owner_gid = 2000;
		ASSERT_EQ(change(file.dentry, &a), 0);
		EXPECT_EQ(f->i_mode, S_IFREG | 02755) << "a member keeps it";
	}

	// What a writer drops.
	struct {
		const char *what;
		umode_t mode;
		kgid_t caller_gid;
		umode_t after;
	} const kills[] = {
		{"set-user-id executable", S_IFREG | 06755, 1000, S_IFREG | 0755},
		{"set-group-id without group execute, non-member", S_IFREG | 02644, 1000, S_IFREG | 0644},
		{"set-group-id without group execute, member", S_IFREG | 02644, 3000, S_IFREG | 02644},
		{"nothing to drop", S_IFREG | 0755, 1000, S_IFREG | 0755},
	};
	for (const auto &c : kills) {
		f->i_mode = c.mode;
		f->i_owner_gid = 3000;
		as_user u(1000, c.caller_gid, 0);
		struct iattr a = {};
		// The result is a set of attribute bits that goes straight into ia_valid. 0 means there is
		// nothing to drop, and then no change is made.
		a.ia_valid = (unsigned int)setattr_should_drop_suidgid(&nop_mnt_idmap, f);
		if (a.ia_valid)
			ASSERT_EQ(change(file.dentry, &a), 0) << c.what;
		EXPECT_EQ(f->i_mode, c.after) << c.what;
	}

	// Explicit times need the owner; immutable files take no change.
	{
		// The caller is neither the owner nor privileged. Setting a chosen time needs one of the
		// two.
		as_user u(2000, 2000, 0);
		struct iattr a = {};
		a.ia_valid = ATTR_ATIME | ATTR_ATIME_SET | ATTR_TIMES_SET;
		a.ia_atime = {12345, 0};
		EXPECT_EQ(change(file.dentry, &a), -EPERM);
	}
	// An immutable file refuses the fixture's usual caller too, both for a mode and for a plain
	// touch to the current time. The flag is cleared again so the inode is left changeable.
	f->i_attr_flags |= IFL_IMMUTABLE;
	ia = {};
	ia.ia_valid = ATTR_MODE;
	ia.ia_mode = S_IFREG | 0600;
	EXPECT_EQ(change(file.dentry, &ia), -EPERM);
	ia.ia_valid = ATTR_TOUCH | ATTR_MTIME | ATTR_ATIME;
	EXPECT_EQ(change(file.dentry, &ia), -EPERM);
	f->i_attr_flags &= ~IFL_IMMUTABLE;
	path_put(&link);
	path_put(&file);
}

TEST_F(names, size_changes_and_their_limits)
{
	struct path file = tree.walk("/dir/file");
	struct inode *f = file.dentry->d_inode;
	f->i_size = 100;
	struct iattr ia = {};
	ia.ia_valid = ATTR_SIZE;
	ia.ia_size = -1;
	EXPECT_EQ(change(file.dentry, &ia), -EINVAL);

	ktest_user_faults_begin();
	// The limit belongs to the running task, so it must be restored or it would hold for whatever
	// runs next. It is inclusive: 4097 fails and raises SIGXFSZ, while 4096 is allowed.
	unsigned long saved = current->signal->limits[RLIMIT_FSIZE].rlim_cur;
	current->signal->limits[RLIMIT_FSIZE].rlim_cur = 4096;
	ia.ia_size = 4097;
	EXPECT_EQ(change(file.dentry, &ia), -EFBIG);
	EXPECT_EQ(ktest_fault_siginfo(SIGXFSZ).si_signo, SIGXFSZ);
	ia.ia_size = 4096;
	EXPECT_EQ(change(file.dentry, &ia), 0);
	EXPECT_EQ(f->i_size, 4096);
	current->signal->limits[RLIMIT_FSIZE].rlim_cur = saved;
	ktest_user_faults_end();

	// The size is 4096 from the step above, so 10 would be a shrink.
	f->i_attr_flags |= IFL_SWAPFILE;
	ia.ia_size = 10;
	EXPECT_EQ(change(file.dentry, &ia), -ETXTBSY) << "a swap file does not shrink";
	f->i_attr_flags &= ~IFL_SWAPFILE;
	// The old limit of the task is back by now, so this tests the super block's own maximum, again
	// by one byte too many.
	ia.ia_size = f->i_super->s_maxbytes + 1;
	EXPECT_EQ(change(file.dentry, &ia), -EFBIG);
	path_put(&file);
}

TEST_F(names, bad_inodes_fail_everything)
{
	ASSERT_EQ(mkdir("/dir/bad"), 0);
	struct path p = tree.walk("/dir/bad");
	struct inode *bad = p.dentry->d_inode;
	// The inode was a directory. It now turns into a regular file with no permission bits, its
	// times are set to one common value and its operations are replaced.
	make_bad_inode(bad);
	EXPECT_TRUE(is_bad_inode(bad));
	EXPECT_FALSE(is_bad_inode(inode_of("/dir")));
	EXPECT_EQ(bad->i_mode, S_IFREG);
	EXPECT_EQ(bad->i_atime_ts.tv_sec, bad->i_ctime_ts.tv_sec);
	// The operations are called directly, several with null arguments. They must return -EIO
	// without looking at what they are given.
	EXPECT_EQ(bad->i_fops->open(bad, nullptr), -EIO);
	const struct inode_operations *op = bad->i_op;
	EXPECT_EQ(PTR_ERR(op->lookup(bad, p.dentry, 0)), -EIO);
	EXPECT_EQ(PTR_ERR(op->get_link(p.dentry, bad, nullptr)), -EIO);
	EXPECT_EQ(op->permission(&nop_mnt_idmap, bad, PERM_READ), -EIO);
	EXPECT_EQ(PTR_ERR(op->get_inode_acl(bad, 0, false)), -EIO);
	EXPECT_EQ(op->readlink(p.dentry, nullptr, 0), -EIO);
	EXPECT_EQ(op->create(&nop_mnt_idmap, bad, p.dentry, 0, false), -EIO);
	EXPECT_EQ(op->link(p.dentry, bad, p.dentry), -EIO);
	EXPECT_EQ(op->unlink(bad, p.dentry), -EIO);
	EXPECT_EQ(op->symlink(&nop_mnt_idmap, bad, p.dentry, "x"), -EIO);
	EXPECT_EQ(op->mkdir(&nop_mnt_idmap, bad, p.dentry, 0), -EIO);
	EXPECT_EQ(op->rmdir(bad, p.dentry), -EIO);
	EXPECT_EQ(op->mknod(&nop_mnt_idmap, bad, p.dentry, 0, 0), -EIO);
	EXPECT_EQ(op->rename(&nop_mnt_idmap, bad, p.dentry, bad, p.dentry, 0), -EIO);
	EXPECT_EQ(op->setattr(&nop_mnt_idmap, p.dentry, nullptr), -EIO);
	EXPECT_EQ(op->getattr(&nop_mnt_idmap, &p, nullptr, 0, 0), -EIO);
	EXPECT_EQ(op->listxattr(p.dentry, nullptr, 0), -EIO);
	EXPECT_EQ(op->fiemap(bad, nullptr, 0, 0), -EIO);
	EXPECT_EQ(op->update_time(bad, 0), -EIO);
	EXPECT_EQ(op->atomic_open(bad, p.dentry, nullptr, 0, 0), -EIO);
	EXPECT_EQ(op->tmpfile(&nop_mnt_idmap, bad, nullptr, 0), -EIO);
	EXPECT_EQ(op->set_acl(&nop_mnt_idmap, p.dentry, nullptr, 0), -EIO);
	// These entries stay null instead of returning -EIO, so a caller has to check them before use.
	EXPECT_FALSE(op->get_acl || op->fileattr_set || op->fileattr_get || op->get_offset_ctx);

	// Through the name calls: status, and names below it.
	struct vfs_kstat s;
	EXPECT_EQ(vfs_getattr(&p, &s, STATX_BASIC_STATS, 0), -EIO);
	struct iattr ia = {};
	ia.ia_valid = ATTR_UID;
	ia.ia_vfsuid = 0;
	EXPECT_EQ(change(p.dentry, &ia), -EIO);
	path_put(&p);
}

namespace {

// "security.capability" values of the tree's inodes, for the kill-priv cases.
std::map<const struct inode *, std::string> stored_caps;
// Set to false, it makes caps_set answer -EOPNOTSUPP for setting and removing alike. It is shared
// by the whole file, so a test that changes it has to put it back.
bool caps_removable = true;

// The name arrives without the "security." prefix. A size of 0 asks for the length only. For the
// 4-byte value "caps", size 0 returns 4 and copies nothing, size 3 gives -ERANGE, and 4 or more
// copies the value and returns 4.
int caps_get(const struct xattr_handler *, struct dentry *, struct inode *inode, const char *name, void *buffer,
	     size_t size)
{
	auto it = stored_caps.find(inode);
	if (strcmp(name, "capability") || it == stored_caps.end())
		return -ENODATA;
	if (size < it->second.size())
		return size ? -ERANGE : (int)it->second.size();
	memcpy(buffer, it->second.data(), it->second.size());
	return (int)it->second.size();
}
// A null value means removal, and removing what is not stored gives -ENODATA. The caps_removable
// check comes first, so a refusal leaves the map as it was.
int caps_set(const struct xattr_handler *, struct mnt_idmap *, struct dentry *, struct inode *inode, const char *name, const void *value,
	     size_t size, int)
{
	if (!caps_removable)
		return -EOPNOTSUPP;
	if (value)
		stored_caps[inode] = std::string((const char *)value, size);
	else if (!stored_caps.erase(inode))
		return -ENODATA;
	return 0;
}
const struct xattr_handler security_handler = {.prefix = "security.", .get = caps_get, .set = caps_set};
const struct xattr_handler *const tree_handlers[] = {&security_handler, nullptr};

} // namespace

TEST_F(names, kill_priv_drops_file_capabilities)
{
	struct path file = tree.walk("/dir/file"), other = tree.walk("/file");
	tree.a->mnt_sb->s_xattr = tree_handlers;
	// Inodes made before the table was set learn of it here.
	file.dentry->d_inode->i_op_caps |= IOPC_XATTR;
	other.dentry->d_inode->i_op_caps |= IOPC_XATTR;
	// Only this inode gets a value. The one behind other has none and serves for the case with
	// nothing to drop.
	stored_caps[file.dentry->d_inode] = "caps";

	struct iattr ia = {};
	ia.ia_valid = ATTR_KILL_PRIV;
	EXPECT_EQ(change(file.dentry, &ia), 0);
	EXPECT_EQ(stored_caps.count(file.dentry->d_inode), 0u) << "the capabilities are gone";

	ia.ia_valid = ATTR_KILL_PRIV | ATTR_MODE;
	// Finding no capabilities must not stop the rest of the request: the kill bit is taken out of
	// ia_valid and the mode is still changed.
	ia.ia_mode = S_IFREG | 0600;
	EXPECT_EQ(change(other.dentry, &ia), 0);
	EXPECT_EQ(ia.ia_valid & ATTR_KILL_PRIV, 0u) << "none to drop: the bit is cleared";
	EXPECT_EQ(other.dentry->d_inode->i_mode, S_IFREG | 0600);

	stored_caps[file.dentry->d_inode] = "caps";
	caps_removable = false;
	// ia_valid is filled in again because the call before cleared the kill bit. Here caps_set
	// refuses the removal, and the attribute change still returns 0.
	ia.ia_valid = ATTR_KILL_PRIV;
	EXPECT_EQ(change(file.dentry, &ia), 0) << "a file system that cannot remove them counts as done";
	caps_removable = true;
	// The map is keyed by inode address, so an entry left behind could be taken for that of a
	// later inode at the same address.
	stored_caps.clear();
	tree.a->mnt_sb->s_xattr = nullptr;
	path_put(&file);
	path_put(&other);
}
