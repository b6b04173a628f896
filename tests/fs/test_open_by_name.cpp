// Opening by name on the test file system's tree: finding, creating and
// refusing the last component, truncation, links as the last component,
// unnamed temporary files, the file system's combined lookup and open,
// opening under a given root and the repeat of a stale open.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/kcred.h"
#include "support/ktask.h"
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/mount.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

namespace {

struct open_names : ktest_names_test {
	// 0 when name opens with flags (the file is closed again), else the error.
	static long try_open(const char *name, int flags, umode_t mode = 0644)
	{
		struct file *f = filp_open(name, flags, mode);
		if (IS_ERR(f))
			return PTR_ERR(f);
		__fput_sync(f);
		return 0;
	}
};

} // namespace

TEST_F(open_names, existing_names_and_creation)
{
	// An existing name needs no write access to its directory, even with O_CREAT.
	{
		as_user u(1000, 1000, 0);
		EXPECT_EQ(try_open("/dir/file", O_RDONLY | O_CREAT), 0);
		EXPECT_EQ(try_open("/dir/new", O_RDONLY | O_CREAT), -EACCES);
		EXPECT_EQ(try_open("/dir/file", O_RDONLY | O_CREAT | O_EXCL), -EEXIST) << "existence comes first";
	}
	EXPECT_EQ(inode_of("/dir/new"), nullptr);

	struct file *f = filp_open("/dir/new", O_RDWR | O_CREAT | O_EXCL, 06777);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(f->f_mode & FMODE_CREATED);
	EXPECT_TRUE(f->f_mode & FMODE_OPENED);
	EXPECT_EQ(f->f_flags & (O_CREAT | O_EXCL), 0u);
	EXPECT_EQ(file_inode(f)->i_mode, S_IFREG | 06755) << "the umask, no other change for the owner";
	__fput_sync(f);
	EXPECT_EQ(try_open("/dir/new", O_RDWR | O_CREAT | O_EXCL), -EEXIST);
	EXPECT_EQ(try_open("/abs", O_RDONLY | O_CREAT | O_EXCL), -EEXIST) << "O_EXCL does not follow a link";
	EXPECT_EQ(try_open("/dir/sub", O_RDONLY | O_CREAT), -EISDIR);

	// A file made here is opened without the access checks of an existing one.
	{
		as_user u(1000, 1000, 0);
		EXPECT_EQ(try_open("/tmp/ro", O_WRONLY | O_CREAT | O_TRUNC, 0444), 0);
		EXPECT_EQ(try_open("/tmp/ro", O_WRONLY | O_CREAT | O_TRUNC, 0444), -EACCES);
	}
	// Another's file in a sticky world-writable directory is no O_CREAT target when protected.
	int saved_regular = sysctl_protected_regular;
	sysctl_protected_regular = 1;
	EXPECT_EQ(try_open("/tmp/ro", O_RDONLY | O_CREAT), -EACCES);
	EXPECT_EQ(try_open("/tmp/ro", O_RDONLY), 0);
	sysctl_protected_regular = saved_regular;

	// Refused last components.
	struct {
		const char *name;
		int flags;
		long want;
	} cases[] = {
		{"/dir/new2/", O_RDWR | O_CREAT, -EISDIR},
		{"/dir/file/", O_RDONLY | O_CREAT, -EISDIR},
		{"/dir/file/", O_RDONLY, -ENOTDIR},
		{"/dir/file", O_RDONLY | O_DIRECTORY, -ENOTDIR},
		{"/dir", O_WRONLY, -EISDIR},
		{"/dir/", O_RDONLY, 0},
		{"/dir/missing", O_RDONLY, -ENOENT},
		{"/dir/missing/x", O_RDONLY | O_CREAT, -ENOENT},
		{"/dir/file/x", O_RDONLY | O_CREAT, -ENOTDIR},
		{"/abs", O_RDONLY | O_NOFOLLOW, -ELOOP},
		{"/abs/", O_RDONLY | O_NOFOLLOW, 0},
		{"/abs", O_RDONLY, 0},
		{"/c1", O_RDONLY, -ELOOP},
		{"/dir/..", O_RDONLY | O_CREAT, -EISDIR},
		{"/dir/.", O_RDONLY, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(try_open(c.name, c.flags), c.want) << c.name << " flags " << std::hex << c.flags;
	EXPECT_EQ(ktest_mount_writers(tree.a), 0) << "every open gave its write access back";
}

TEST_F(open_names, read_only_mounts)
{
	tree.a->mnt_flags |= MNT_READONLY;
	EXPECT_EQ(try_open("/dir/file", O_RDONLY | O_CREAT), 0) << "an existing name opens for reading";
	EXPECT_EQ(try_open("/dir/file", O_RDONLY | O_CREAT | O_EXCL), -EEXIST);
	EXPECT_EQ(try_open("/dir/new", O_RDONLY | O_CREAT), -EROFS);
	EXPECT_EQ(try_open("/dir/file", O_WRONLY), -EROFS);
	EXPECT_EQ(try_open("/dir/file", O_RDONLY | O_TRUNC), -EROFS);
	EXPECT_EQ(try_open("/dir/missing", O_RDONLY), -ENOENT);
	tree.a->mnt_flags &= ~MNT_READONLY;
	EXPECT_EQ(inode_of("/dir/new"), nullptr);
}

TEST_F(open_names, truncation)
{
	struct inode *file = inode_of("/dir/file");
	file->i_size = 5;
	ASSERT_EQ(try_open("/dir/file", O_RDONLY), 0);
	EXPECT_EQ(file->i_size, 5);
	ASSERT_EQ(try_open("/dir/file", O_RDONLY | O_TRUNC), 0);
	EXPECT_EQ(file->i_size, 0) << "O_TRUNC asks for write access, not a writable file";

	// Truncation takes write access to the inode: a file being executed refuses it.
	file->i_size = 5;
	atomic_set(&file->i_writers, -1);
	EXPECT_EQ(try_open("/dir/file", O_RDONLY | O_TRUNC), -ETXTBSY);
	atomic_set(&file->i_writers, 0);
	file->i_attr_flags |= IFL_APPEND;
	EXPECT_EQ(try_open("/dir/file", O_WRONLY | O_APPEND | O_TRUNC), -EPERM);
	EXPECT_EQ(try_open("/dir/file", O_WRONLY), -EPERM);
	EXPECT_EQ(try_open("/dir/file", O_WRONLY | O_APPEND), 0);
	EXPECT_EQ(file->i_size, 5);

	// FIFOs and devices have nothing to truncate, so O_TRUNC is no write,
	// and the append-only rule does not see it.
	ktest_fs_add_entry(tree.a->mnt_sb, 2, "fifo", 60, S_IFIFO | 0666);
	ktest_fs_add_entry(tree.a->mnt_sb, 2, "chr", 61, S_IFCHR | 0666);
	tree.a->mnt_flags |= MNT_READONLY;
	for (const char *name : {"/dir/fifo", "/dir/chr"}) {
		EXPECT_EQ(try_open(name, O_WRONLY | O_TRUNC), 0) << name;
		struct inode *i = inode_of(name);
		i->i_attr_flags |= IFL_APPEND;
		EXPECT_EQ(try_open(name, O_RDONLY | O_TRUNC), 0) << name;
	}
	tree.a->mnt_flags &= ~MNT_READONLY;
	tree.a->mnt_flags |= MNT_NODEV;
	EXPECT_EQ(try_open("/dir/chr", O_RDONLY), -EACCES);
	EXPECT_EQ(try_open("/dir/fifo", O_RDONLY), 0);
	tree.a->mnt_flags &= ~MNT_NODEV;
	EXPECT_EQ(ktest_mount_writers(tree.a), 0);
}

TEST_F(open_names, path_only_opens)
{
	struct file *f = filp_open("/abs", O_PATH | O_NOFOLLOW, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(f->f_mode & FMODE_PATH);
	EXPECT_TRUE(S_ISLNK(file_inode(f)->i_mode)) << "the link itself";
	__fput_sync(f);
	int opens = ktest_fs.file_open;
	f = filp_open("/dir/file", O_PATH, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(file_inode(f), inode_of("/dir/file"));
	EXPECT_EQ(ktest_fs.file_open, opens) << "the file system's open is not called";
	__fput_sync(f);
	EXPECT_EQ(try_open("/dir/file/", O_PATH), -ENOTDIR);
}

TEST_F(open_names, unnamed_temporary_files)
{
	// Through the system calls: a descriptor, then a name for it.
	char *u = (char *)HOST_USER_START;
	memcpy(u, "/dir", 5);
	long fd = do_sys_open(AT_FDCWD, u, O_TMPFILE | O_RDWR, 0666);
	ASSERT_GE(fd, 0);
	struct inode *inode;
	{
		struct fd f = fdget((unsigned int)fd);
		inode = file_inode(fd_file(f));
		EXPECT_EQ(inode->i_nlink, 0u);
		EXPECT_EQ(inode->i_mode, S_IFREG | 0644);
		EXPECT_TRUE(inode->i_state_bits & IST_LINKABLE);
		EXPECT_TRUE(d_unhashed(fd_file(f)->f_path.dentry));
		fdput(f);
	}
	EXPECT_EQ(ktest_fs.tmpfile, 1);
	ASSERT_EQ(link_by_name((int)fd, getname_kernel(""), AT_FDCWD, getname_kernel("/dir/named"), AT_EMPTY_PATH), 0);
	EXPECT_EQ(inode_of("/dir/named"), inode);
	EXPECT_EQ(inode->i_nlink, 1u);
	EXPECT_EQ(close_fd((unsigned int)fd), 0);

	// With O_EXCL it can never be linked.
	fd = do_sys_open(AT_FDCWD, u, O_TMPFILE | O_EXCL | O_WRONLY, 0600);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(link_by_name((int)fd, getname_kernel(""), AT_FDCWD, getname_kernel("/dir/never"), AT_EMPTY_PATH),
		  -ENOENT);
	EXPECT_EQ(inode_of("/dir/never"), nullptr);
	EXPECT_EQ(close_fd((unsigned int)fd), 0);

	EXPECT_EQ(try_open("/dir/file", O_TMPFILE | O_RDWR), -ENOTDIR);
	EXPECT_EQ(try_open("/dir/missing", O_TMPFILE | O_RDWR), -ENOENT);
	{
		as_user user(1000, 1000, 0);
		EXPECT_EQ(try_open("/dir", O_TMPFILE | O_RDWR), -EACCES) << "the directory must be writable";
	}
	tree.a->mnt_flags |= MNT_READONLY;
	EXPECT_EQ(try_open("/dir", O_TMPFILE | O_RDWR), -EROFS);
	tree.a->mnt_flags &= ~MNT_READONLY;
	struct inode *sub = inode_of("/dir/sub");
	const struct inode_operations *ops = sub->i_op;
	sub->i_op = &simple_dir_inode_operations;
	EXPECT_EQ(try_open("/dir/sub", O_TMPFILE | O_RDWR), -EOPNOTSUPP);
	sub->i_op = ops;
	ktest_fs.create_error = -ENOSPC;
	EXPECT_EQ(try_open("/dir", O_TMPFILE | O_RDWR), -ENOSPC);
	ktest_fs.create_error = 0;

	// For the kernel: an uncounted file.
	struct path dir = tree.walk("/dir");
	struct file *k = kernel_tmpfile_open(&nop_mnt_idmap, &dir, S_IFREG | 0600, O_WRONLY, current_cred());
	ASSERT_FALSE(IS_ERR(k));
	EXPECT_TRUE(k->f_mode & FMODE_NOACCOUNT);
	EXPECT_EQ(file_inode(k)->i_mode, S_IFREG | 0600);
	__fput_sync(k);
	path_put(&dir);
	ktest_vfs_settle();
	EXPECT_EQ(ktest_mount_writers(tree.a), 0) << "the closed descriptors' files are gone";
}

TEST_F(open_names, combined_lookup_and_open)
{
	ASSERT_FALSE(inode_of("/dir")->i_op->atomic_open);
	ktest_fs.atomic_open_dirs = true;
	ASSERT_EQ(mkdir_by_name(AT_FDCWD, getname_kernel("/dir/ad"), 0755), 0);
	unsigned long ad = inode_of("/dir/ad")->i_number;
	ktest_fs_add_entry(tree.a->mnt_sb, ad, "old", 70, S_IFREG | 0644);
	ktest_fs_add_entry(tree.a->mnt_sb, ad, "old2", 71, S_IFREG | 0644);
	ASSERT_TRUE(inode_of("/dir/ad")->i_op->atomic_open);

	// Found and opened by the file system; access mode 3 is read and write to it.
	struct file *f = filp_open("/dir/ad/old", O_ACCMODE, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(ktest_fs.atomic_open, 1);
	EXPECT_EQ(ktest_fs.atomic_open_flags & O_ACCMODE, (unsigned)O_RDWR);
	EXPECT_EQ(file_inode(f)->i_number, 70u);
	__fput_sync(f);

	// Created there: the mode is prepared first, O_EXCL drops O_TRUNC.
	f = filp_open("/dir/ad/new", O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 02777);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(f->f_mode & FMODE_CREATED);
	EXPECT_EQ(ktest_fs.atomic_open_flags & (O_CREAT | O_EXCL | O_TRUNC), (unsigned)(O_CREAT | O_EXCL));
	EXPECT_EQ(ktest_fs.atomic_open_mode, S_IFREG | 02755);
	EXPECT_EQ(file_inode(f)->i_mode, S_IFREG | 02755);
	__fput_sync(f);

	// A file system that only looks up: the core opens, or reports what is missing.
	ktest_fs.atomic_open_does = ktest_fs_hooks::atomic_finds_only;
	int opens = ktest_fs.file_open;
	EXPECT_EQ(try_open("/dir/ad/old2", O_RDONLY), 0);
	EXPECT_EQ(ktest_fs.atomic_open, 3);
	EXPECT_EQ(ktest_fs.file_open, opens + 1);
	EXPECT_EQ(try_open("/dir/ad/gone", O_RDONLY), -ENOENT);
	tree.a->mnt_flags |= MNT_READONLY;
	EXPECT_EQ(try_open("/dir/ad/gone", O_RDONLY | O_CREAT | O_TRUNC), -EROFS) << "the create error, once known missing";
	EXPECT_EQ(ktest_fs.atomic_open_flags & (O_CREAT | O_TRUNC), 0u) << "no write access: neither create nor truncate";
	tree.a->mnt_flags &= ~MNT_READONLY;

	// Neither opened nor a dentry given: reported, and -EIO.
	ktest_fs.atomic_open_does = ktest_fs_hooks::atomic_says_nothing;
	KlogCapture log;
	EXPECT_EQ(try_open("/dir/ad/x", O_RDONLY | O_CREAT), -EIO);
	EXPECT_TRUE(log.contains("WARNING"));
	EXPECT_EQ(ktest_mount_writers(tree.a), 0);
}

TEST_F(open_names, opening_under_a_root)
{
	struct path root = tree.walk("/dir");
	struct file *f = file_open_root(&root, "/sub/../file", O_RDONLY, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(file_inode(f)->i_number, 3u) << "an absolute name starts at the given root";
	__fput_sync(f);
	f = file_open_root(&root, "../../file", O_RDONLY, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(file_inode(f)->i_number, 3u) << "\"..\" stops at the root";
	__fput_sync(f);
	path_put(&root);

	struct path link = tree.walk("/abs", 0);
	EXPECT_EQ(PTR_ERR(file_open_root(&link, "x", O_RDONLY, 0)), -ELOOP);
	path_put(&link);
}

TEST_F(open_names, stale_opens_are_repeated)
{
	// A lock-free attempt's stale open is repeated with references.
	ktest_fs.file_open_stale = 1;
	EXPECT_EQ(try_open("/dir/file", O_RDONLY), 0);
	EXPECT_EQ(ktest_fs.file_open, 2);
	// Stale every time: with references, then revalidating, then it is reported.
	ktest_fs.file_open = 0;
	ktest_fs.file_open_stale = 10;
	EXPECT_EQ(try_open("/dir/file", O_RDONLY), -ESTALE);
	EXPECT_EQ(ktest_fs.file_open, 3);

	// A cached name the file system calls stale is looked up again; an error is the open's.
	ktest_fs.file_open_stale = 0;
	ASSERT_EQ(try_open("/dir/file", O_RDONLY), 0);
	static int revalidate_answer;
	ktest_fs.revalidate = [](struct dentry *d, unsigned int) {
		return strcmp((const char *)d->d_name.name, "file") ? 1 : revalidate_answer;
	};
	revalidate_answer = 0;
	int lookups = ktest_fs.lookup;
	EXPECT_EQ(try_open("/dir/file", O_RDONLY | O_CREAT), 0);
	EXPECT_GT(ktest_fs.lookup, lookups);
	revalidate_answer = -EIO;
	EXPECT_EQ(try_open("/dir/file", O_RDONLY | O_CREAT), -EIO);
	ktest_fs.revalidate = nullptr;

	ktest_fs.file_open_result = -EIO;
	EXPECT_EQ(try_open("/dir/file", O_RDONLY), -EIO);
	ktest_fs.file_open_result = 0;
	ASSERT_EQ(try_open("/dir/bad", O_RDONLY | O_CREAT), 0);
	struct path p = tree.walk("/dir/bad");
	make_bad_inode(p.dentry->d_inode);
	path_put(&p);
	EXPECT_EQ(try_open("/dir/bad", O_RDONLY), -EIO) << "a bad inode opens nothing";
}

TEST_F(open_names, concurrent_opens_of_one_name)
{
	struct path root = tree.walk("/"), dir = tree.walk("/dir");
	path_put(&dir);
	ktest_fs.lookup = 0;
	struct completion gate;
	struct file *fa = nullptr, *fb = nullptr;
	auto opener = [&](struct file **out, int flags) {
		return [&root, out, flags] { *out = file_open_root(&root, "dir/race", flags, 0644); };
	};

	// Exclusive creates: the second waits for the directory, then finds the first's file.
	init_completion(&gate);
	ktest_fs.lookup_gate = &gate;
	struct task_struct *a = ktest_task_create("open-a", opener(&fa, O_RDWR | O_CREAT | O_EXCL));
	ktest_run_tasks();
	struct task_struct *b = ktest_task_create("open-b", opener(&fb, O_RDWR | O_CREAT | O_EXCL));
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(b));
	EXPECT_EQ(ktest_fs.lookup, 1);
	ktest_fs.lookup_gate = nullptr;
	complete(&gate);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(a) && ktest_task_done(b));
	ASSERT_FALSE(IS_ERR(fa));
	EXPECT_TRUE(fa->f_mode & FMODE_CREATED);
	EXPECT_EQ(PTR_ERR(fb), -EEXIST);
	EXPECT_EQ(ktest_fs.lookup, 1) << "the second found the new name cached";
	__fput_sync(fa);
	ktest_task_put(a);
	ktest_task_put(b);

	// Plain opens of a name not cached meet in one lookup.
	ktest_fs_add_entry(tree.a->mnt_sb, 2, "shared", 80, S_IFREG | 0644);
	ktest_fs.lookup = 0;
	init_completion(&gate);
	ktest_fs.lookup_gate = &gate;
	auto reader = [&](struct file **out) {
		return [&root, out] { *out = file_open_root(&root, "dir/shared", O_RDONLY, 0); };
	};
	a = ktest_task_create("open-a", reader(&fa));
	ktest_run_tasks();
	b = ktest_task_create("open-b", reader(&fb));
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(b));
	ktest_fs.lookup_gate = nullptr;
	complete(&gate);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(a) && ktest_task_done(b));
	ASSERT_FALSE(IS_ERR(fa));
	ASSERT_FALSE(IS_ERR(fb));
	EXPECT_EQ(ktest_fs.lookup, 1);
	EXPECT_EQ(file_inode(fa), file_inode(fb));
	__fput_sync(fa);
	__fput_sync(fb);
	ktest_task_put(a);
	ktest_task_put(b);
	path_put(&root);
}
