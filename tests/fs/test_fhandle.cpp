// File handles on the test file system: the size handshake of
// name_to_handle_at and its refusals, open_by_handle_at's capability,
// header and mount checks, stale handles, and decoding of dentries the
// cache does not hold: a file opens disconnected, a directory is
// connected to the root again, and a connectable handle finds its name.
#include "ktest.h"
#include "support/kfiles.h"
#include "support/kcred.h"
#include "support/ksyscall.h"
#include <zelvo/exportfs.h>
#include <zelvo/syscalls.h>
#include <zelvo/capability.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>
#include "../../fs/mount.h"

namespace {

struct fhandle_test : files_test {
	static constexpr unsigned long NAME = 0x100, HANDLE = 0x200, MNT_ID = 0x300;
	int root_fd = -1;

	void SetUp() override
	{
		files_test::SetUp();
		ktest_fs_make_exportable(sb);
		// /f 200, /d 210, /d/e 211, /d/e/g 212; none looked up yet.
		ktest_fs_add_entry(sb, 1, "f", 200, S_IFREG | 0644);
		ktest_fs_add_entry(sb, 1, "d", 210, S_IFDIR | 0755);
		ktest_fs_add_entry(sb, 210, "x", 213, S_IFREG | 0644);
		ktest_fs_add_entry(sb, 210, "e", 211, S_IFDIR | 0755);
		ktest_fs_add_entry(sb, 211, "g", 212, S_IFREG | 0644);
		root_fd = open_fd(sb->s_root, O_RDONLY);
	}
	void TearDown() override
	{
		if (root_fd >= 0)
			close_fd((unsigned int)root_fd);
		files_test::TearDown();
	}
	// name_to_handle_at of name under the root, into a handle of capacity bytes.
	long to_handle(const char *name, u32 capacity, int flags = 0, int dfd = -1)
	{
		put_user_bytes(NAME, std::string(name) + '\0');
		put_user_bytes(HANDLE, std::string((const char *)&capacity, 4) + std::string(4, '\0'));
		return ksyscall(sys_name_to_handle_at, (unsigned long)(dfd < 0 ? root_fd : dfd),
				(unsigned long)user(NAME), (unsigned long)user(HANDLE), (unsigned long)user(MNT_ID),
				(unsigned long)flags);
	}
	std::vector<u32> handle_words(size_t n)
	{
		std::string s = get_user_bytes(HANDLE, 8 + 4 * n);
		std::vector<u32> w(n + 2);
		memcpy(w.data(), s.data(), s.size());
		return w;
	}
	// A handle of the generic layout in user memory, and its open.
	long open_handle(int type, std::vector<u32> words, int flags = O_RDONLY)
	{
		u32 head[2] = {(u32)(4 * words.size()), (u32)type};
		put_user_bytes(HANDLE, std::string((const char *)head, 8) +
					       std::string((const char *)words.data(), 4 * words.size()));
		return ksyscall(sys_open_by_handle_at, (unsigned long)root_fd, (unsigned long)user(HANDLE),
				(unsigned long)flags);
	}
};

struct dentry *opened_dentry(long fd)
{
	struct file *f = fget((unsigned int)fd);
	struct dentry *d = f->f_path.dentry;
	fput(f);
	return d;
}

} // namespace

TEST_F(fhandle_test, name_to_handle_size_handshake_and_refusals)
{
	EXPECT_EQ(to_handle("f", 0), -EOVERFLOW);
	EXPECT_EQ(handle_words(0)[0], 8u) << "the generic handle needs two words";
	ASSERT_EQ(to_handle("f", 8), 0);
	auto w = handle_words(2);
	EXPECT_EQ(w[0], 8u);
	EXPECT_EQ((int)w[1], FILEID_INO32_GEN);
	EXPECT_EQ(w[2], 200u);
	EXPECT_EQ(w[3], 0u) << "the generation";
	int id;
	memcpy(&id, get_user_bytes(MNT_ID, 4).data(), 4);
	EXPECT_EQ(id, real_mount(mnt)->mnt_id);

	// The descriptor itself, with an empty name.
	struct dentry *f = ktest_fs_lookup(sb->s_root, "f");
	int f_fd = open_fd(f, O_RDONLY);
	dput(f);
	EXPECT_EQ(to_handle("", 16, AT_EMPTY_PATH, f_fd), 0);
	EXPECT_EQ(handle_words(2)[2], 200u);
	EXPECT_EQ(to_handle("", 16, 0, f_fd), -ENOENT);
	close_fd((unsigned int)f_fd);

	EXPECT_EQ(to_handle("f", 8, AT_SYMLINK_NOFOLLOW), -EINVAL);
	EXPECT_EQ(to_handle("f", MAX_HANDLE_SZ + 1), -EINVAL);
	EXPECT_EQ(to_handle("nosuch", 8), -ENOENT);

	// An instance without export operations gives no handles, not even identifiers.
	struct super_block *plain = ktest_fs_mount(&ktest_fs_type, 0);
	ASSERT_FALSE(IS_ERR(plain));
	struct vfsmount *plain_mnt = ktest_mount_new(plain, 0);
	int plain_fd = open_fd(plain->s_root, O_RDONLY);
	EXPECT_EQ(to_handle("", 16, AT_EMPTY_PATH, plain_fd), -EOPNOTSUPP);
	EXPECT_EQ(to_handle("", 16, AT_EMPTY_PATH | AT_HANDLE_FID, plain_fd), -EOPNOTSUPP);
	close_fd((unsigned int)plain_fd);
	settle();
	ktest_mount_free(plain_mnt);
	ktest_fs_umount(plain);
}

TEST_F(fhandle_test, open_by_handle_checks_before_decoding)
{
	{
		as_user u(1000, 1000, 0);
		// The capability is checked before the handle is even read.
		EXPECT_EQ(ksyscall(sys_open_by_handle_at, (unsigned long)root_fd, TASK_SIZE, O_RDONLY), -EPERM);
	}
	EXPECT_EQ(ksyscall(sys_open_by_handle_at, (unsigned long)root_fd, TASK_SIZE, O_RDONLY), -EFAULT);
	EXPECT_EQ(open_handle(FILEID_INO32_GEN, {}), -EINVAL) << "an empty handle";
	std::vector<u32> big(MAX_HANDLE_SZ / 4 + 1);
	EXPECT_EQ(open_handle(FILEID_INO32_GEN, big), -EINVAL);
	EXPECT_EQ(open_handle(FILEID_INO32_GEN, {999, 0}), -ESTALE) << "no such inode";
	EXPECT_EQ(ksyscall(sys_open_by_handle_at, 77, (unsigned long)user(HANDLE), O_RDONLY), -EBADF)
		<< "a closed mount descriptor";
	EXPECT_EQ(open_handle(0x77, {200, 0}), -ESTALE) << "a type the file system does not know";

	// A handle taken, then the file deleted.
	ASSERT_EQ(to_handle("f", 8), 0);
	auto w = handle_words(2);
	long fd = open_handle((int)w[1], {w[2], w[3]});
	ASSERT_GE(fd, 0);
	EXPECT_EQ(d_inode(opened_dentry(fd))->i_number, 200u);
	close_fd((unsigned int)fd);
	ktest_fs_remove_entry(sb, 1, "f");
	EXPECT_EQ(open_handle((int)w[1], {w[2], w[3]}), -ESTALE);
}

TEST_F(fhandle_test, disconnected_files_open_as_they_are_and_directories_reconnect)
{
	int lookups = ktest_fs.lookup;
	long fd = open_handle(FILEID_INO32_GEN, {212, 0});
	ASSERT_GE(fd, 0);
	struct dentry *g = opened_dentry(fd);
	EXPECT_TRUE(IS_ROOT(g));
	EXPECT_TRUE(g->d_flags & DCACHE_DISCONNECTED);
	EXPECT_EQ(ktest_fs.lookup, lookups) << "nothing was looked up for a file";
	close_fd((unsigned int)fd);

	// /d/e: its parents from the file system, its names by reading the directories.
	fd = open_handle(FILEID_INO32_GEN, {211, 0}, O_RDONLY | O_DIRECTORY);
	ASSERT_GE(fd, 0);
	struct dentry *e = opened_dentry(fd);
	EXPECT_FALSE(e->d_flags & DCACHE_DISCONNECTED);
	EXPECT_EQ(std::string((const char *)e->d_name.name), "e");
	EXPECT_EQ(std::string((const char *)e->d_parent->d_name.name), "d");
	EXPECT_FALSE(e->d_parent->d_flags & DCACHE_DISCONNECTED);
	EXPECT_EQ(e->d_parent->d_parent, sb->s_root);
	close_fd((unsigned int)fd);
}

namespace {
int connected_only(void *, struct dentry *d) { return !(d->d_flags & DCACHE_DISCONNECTED); }
} // namespace

TEST_F(fhandle_test, a_connectable_handle_finds_the_file_through_its_parent)
{
	struct fid fid = {{212, 0, 211, 0}};
	struct dentry *d = exportfs_decode_fh(mnt, &fid, 4, FILEID_INO32_GEN_PARENT, connected_only, nullptr);
	ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
	EXPECT_EQ(std::string((const char *)d->d_name.name), "g");
	EXPECT_EQ(std::string((const char *)d->d_parent->d_name.name), "e");
	EXPECT_FALSE(IS_ROOT(d));
	dput(d);

	// Without the parent's words the file cannot be connected.
	struct fid only = {{213, 0}};
	EXPECT_EQ(exportfs_decode_fh(mnt, &only, 2, FILEID_INO32_GEN, connected_only, nullptr), ERR_PTR(-ESTALE));
	// Encoding a looked-up file as connectable gives both.
	struct dentry *x = ktest_fs_lookup(ktest_fs_lookup(sb->s_root, "d"), "x");
	int len = 4;
	EXPECT_EQ(exportfs_encode_fh(x, &fid, &len, EXPORT_FH_CONNECTABLE), FILEID_INO32_GEN_PARENT);
	EXPECT_EQ(len, 4);
	EXPECT_EQ(fid.raw[0], 213u);
	EXPECT_EQ(fid.raw[2], 210u);
	len = 3;
	EXPECT_EQ(exportfs_encode_fh(x, &fid, &len, EXPORT_FH_CONNECTABLE), FILEID_INVALID);
	EXPECT_EQ(len, 4);
	struct dentry *parent = x->d_parent;
	dput(x);
	dput(parent);
}
