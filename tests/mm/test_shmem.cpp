// Tmpfs: mount options and their display, statfs, remount limits, inode
// space and numbers, directory sizes and links, symlinks, rename and
// attribute changes, mounted through the mount-context entry points.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include <zelvo/shmem_fs.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/statfs.h>
#include <zelvo/seq_file.h>
#include <zelvo/delayed_call.h>
#include <zelvo/xattr.h>
#include <zelvo/gfp.h>
#include <zelvo/stat.h>
#include <zelvo/bitops.h>
#include <zelvo/string.h>
#include <zelvo/fileattr.h>
#include <zelvo/exportfs.h>
#include <uapi/stat.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

namespace {

// Tests mount a tmpfs from option strings, then call the superblock and inode operations directly
// through the helpers below, which take the locks and do the dentry updates the VFS would do
// around them. Each successful mount is recorded and put in TearDown. Dentries handed to a test
// carry a reference that it must drop, through dput() or remove(), before the mount goes.
struct shmem : ::testing::Test {
	std::vector<struct vfsmount *> mounts;

	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void TearDown() override
	{
		for (auto *m : mounts)
			mntput(m);
		ktest_vfs_settle();
	}
	// Splits an option at its first '=' and stops at the first refusal. "size=50%" gives key
	// "size" and value "50%"; "noswap" has no '=', so it is passed with a null value, which marks
	// a flag and differs from an empty string.
	static int parse(struct fs_context *fc, const std::vector<std::string> &opts)
	{
		for (auto &o : opts) {
			auto eq = o.find('=');
			std::string key = o.substr(0, eq);
			std::string val = eq == std::string::npos ? "" : o.substr(eq + 1);
			int err = vfs_parse_fs_string(fc, key.c_str(), eq == std::string::npos ? nullptr : val.c_str(),
						      val.size());
			if (err)
				return err;
		}
		return 0;
	}
	// A new tmpfs mount with the options, or the error pointer of the failure.
	struct vfsmount *mount(const std::vector<std::string> &opts)
	{
		struct fs_context *fc = fs_context_for_mount(&tmpfs_fs_type, 0);
		if (IS_ERR(fc))
			return (struct vfsmount *)fc;
		int err = parse(fc, opts);
		// A parse error becomes an error pointer, so callers see a bad option and a failed mount
		// in the same form.
		struct vfsmount *mnt = err ? (struct vfsmount *)ERR_PTR(err) : fc_mount(fc);
		// The context is released on both paths; a mount that was made holds its own references
		// and outlives it.
		put_fs_context(fc);
		if (!IS_ERR(mnt))
			mounts.push_back(mnt);
		return mnt;
	}
	// Records a failure and returns null, so the caller still has to check before using the mount.
	struct vfsmount *must_mount(const std::vector<std::string> &opts)
	{
		struct vfsmount *mnt = mount(opts);
		EXPECT_FALSE(IS_ERR(mnt)) << PTR_ERR(mnt);
		return IS_ERR(mnt) ? nullptr : mnt;
	}
	static int remount(struct vfsmount *mnt, const std::vector<std::string> &opts)
	{
		struct super_block *sb = mnt->mnt_sb;
		// The context starts from the mounted root, so the options are judged against the limits
		// and usage of the live superblock.
		struct fs_context *fc = fs_context_for_reconfigure(mnt->mnt_root, 0, 0);
		if (IS_ERR(fc))
			return (int)PTR_ERR(fc);
		int err = parse(fc, opts);
		if (!err) {
			// Reconfiguring needs s_umount held for writing. Parsing is done before it is taken,
			// and a context that failed to parse does not get this far.
			down_write(&sb->s_umount);
			err = reconfigure_super(fc);
			up_write(&sb->s_umount);
		}
		put_fs_context(fc);
		return err;
	}
	static struct kstatfs statfs(struct vfsmount *mnt)
	{
		struct kstatfs st;
		memset(&st, 0, sizeof(st));
		EXPECT_EQ(mnt->mnt_sb->s_op->statfs(mnt->mnt_root, &st), 0);
		return st;
	}
	static std::string shown(struct vfsmount *mnt)
	{
		// The buffer is static, but the result is copied out by length, so a later call does not
		// change a string returned earlier.
		static char buf[512];
		struct seq_file m = {.buf = buf, .size = sizeof(buf)};
		EXPECT_EQ(mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root), 0);
		return std::string(buf, m.count);
	}

	// A negative, hashed dentry of name under parent (the caller's reference).
	static struct dentry *neg(struct dentry *parent, const char *name)
	{
		inode_lock(parent->d_inode);
		// The lookup requires the directory's lock. If the name exists, the dentry returned is
		// positive; some tests use that to reach a whiteout or a hard link by name.
		struct dentry *d = lookup_one_len(name, parent, (int)strlen(name));
		inode_unlock(parent->d_inode);
		EXPECT_FALSE(IS_ERR(d));
		return d;
	}
	// Creates name under parent through the directory operations: 0 or the error; *out keeps a reference.
	static int make(struct dentry *parent, const char *name, umode_t mode, struct dentry **out = nullptr,
			const char *target = nullptr)
	{
		struct inode *dir = parent->d_inode;
		// neg() locks the directory itself, so it has to run before the lock is taken below. Inode
		// locks do not nest on the same inode.
		struct dentry *d = neg(parent, name);
		int err;
		inode_lock(dir);
		// A target selects symlink whatever the mode says. Otherwise the type bits choose, and
		// anything that is neither a directory nor a regular file goes to mknod with device number
		// 0.
		if (target)
			err = dir->i_op->symlink(&nop_mnt_idmap, dir, d, target);
		else if (S_ISDIR(mode))
			err = dir->i_op->mkdir(&nop_mnt_idmap, dir, d, mode);
		else if (S_ISREG(mode))
			err = dir->i_op->create(&nop_mnt_idmap, dir, d, mode, true);
		else
			err = dir->i_op->mknod(&nop_mnt_idmap, dir, d, mode, 0);
		inode_unlock(dir);
		// On failure *out is left untouched and the dentry is dropped, so a caller must check the
		// result before using it.
		if (out && !err)
			*out = d;
		else
			dput(d);
		return err;
	}
	static int link(struct dentry *old, struct dentry *parent, const char *name)
	{
		struct dentry *d = neg(parent, name);
		inode_lock(parent->d_inode);
		int err = parent->d_inode->i_op->link(old, parent->d_inode, d);
		inode_unlock(parent->d_inode);
		// Drops just the lookup's reference; the new name stays and can be looked up again.
		dput(d);
		return err;
	}
	// Unlinks (or removes) d and drops the caller's reference.
	static int remove(struct dentry *d)
	{
		struct inode *dir = d->d_parent->d_inode;
		inode_lock(dir);
		int err = S_ISDIR(d->d_inode->i_mode) ? dir->i_op->rmdir(dir, d) : dir->i_op->unlink(dir, d);
		inode_unlock(dir);
		// The operation updates the inode and the directory, while unhashing the name is the
		// caller's part. It is skipped on failure, as the entry still exists.
		if (!err)
			d_delete(d);
		// The reference is dropped on failure too, so a caller that expects a refusal and wants to
		// keep its dentry passes dget(d).
		dput(d);
		return err;
	}
	static int rename(struct dentry *old, struct dentry *parent, const char *name, unsigned int flags)
	{
		struct dentry *target = neg(parent, name);
		struct inode *old_dir = old->d_parent->d_inode;
		int err = old_dir->i_op->rename(&nop_mnt_idmap, old_dir, old, parent->d_inode, target, flags);
		// The file system changes its own records and the dentry tree is moved here, after
		// success. From then on old carries the new name and parent, so tests go on using the same
		// pointer.
		if (!err)
			d_move(old, target);
		dput(target);
		return err;
	}
	// A fresh mount with a regular file, a fifo and a directory in its root.
	void three_kinds(struct vfsmount **mnt, struct dentry **f, struct dentry **fifo, struct dentry **dir)
	{
		*mnt = must_mount({});
		ASSERT_NE(*mnt, nullptr);
		ASSERT_EQ(make((*mnt)->mnt_root, "f", S_IFREG | 0644, f), 0);
		ASSERT_EQ(make((*mnt)->mnt_root, "p", S_IFIFO | 0644, fifo), 0);
		ASSERT_EQ(make((*mnt)->mnt_root, "d", S_IFDIR | 0755, dir), 0);
	}
	static int setattr(struct dentry *d, struct iattr *attr)
	{
		inode_lock(d->d_inode);
		// Calling the operation directly skips the VFS step that adds time stamp flags, so tmpfs
		// sees exactly the ia_valid bits the test chose.
		int err = d->d_inode->i_op->setattr(&nop_mnt_idmap, d, attr);
		inode_unlock(d->d_inode);
		return err;
	}
};

// The default block limit, rounded down: 1001 pages give 500. An explicit size=50% rounds up to
// 501 instead, so with an odd page count it differs from the default and is displayed.
unsigned long half_ram() { return totalram_pages() / 2; }

} // namespace

TEST_F(shmem, mount_options)
{
	unsigned long n = totalram_pages();
	// The default inode limit is half of RAM in pages, capped at 4194303, the largest nr_inodes
	// the table below shows as accepted.
	unsigned long inodes = half_ram() < 4194303 ? half_ram() : 4194303;
	// For a refused mount error is set and show is null. Options equal to the defaults display as
	// an empty string. Sizes round up to whole 4k blocks, so size=1 shows 4k, and nr_blocks=1k is
	// 1024 blocks, shown as 4096k.
	struct {
		std::vector<std::string> opts;
		const char *error; // logged text of a refused mount
		const char *show;
		unsigned long blocks, files;
	} cases[] = {
		{{}, nullptr, "", half_ram(), inodes},
		{{"size=50%"}, nullptr, n % 2 ? ",size=" : "", (n + 1) / 2, inodes},
		{{"size=1"}, nullptr, ",size=4k", 1, inodes},
		{{"size=8k"}, nullptr, ",size=8k", 2, inodes},
		{{"size=10x"}, "Bad value for 'size'", nullptr, 0, 0},
		{{"nr_blocks=1k"}, nullptr, ",size=4096k", 1024, inodes},
		{{"nr_blocks=2147483648"}, "Bad value for 'nr_blocks'", nullptr, 0, 0},
		{{"nr_inodes=4194304"}, "Bad value for 'nr_inodes'", nullptr, 0, 0},
		{{"nr_inodes=4194303"}, nullptr, inodes == 4194303 ? "" : ",nr_inodes=4194303", half_ram(), 4194303},
		{{"nr_inodes=0"}, nullptr, ",nr_inodes=0", half_ram(), 0},
		{{"huge=never"}, nullptr, "", half_ram(), inodes},
		{{"huge=always"}, "Unsupported parameter 'huge'", nullptr, 0, 0},
		{{"mpol=default"}, "Unsupported parameter 'mpol'", nullptr, 0, 0},
		{{"inode64"}, "Cannot use inode64 with <64bit inums in kernel", nullptr, 0, 0},
		{{"inode32"}, nullptr, "", half_ram(), inodes},
		{{"mode=1777"}, nullptr, "", half_ram(), inodes},
		{{"mode=700"}, nullptr, ",mode=700", half_ram(), inodes},
		{{"uid=5", "gid=6"}, nullptr, ",uid=5,gid=6", half_ram(), inodes},
		{{"noswap"}, nullptr, ",noswap", half_ram(), inodes},
	};
	for (auto &c : cases) {
		std::string what = c.opts.empty() ? "(none)" : c.opts[0];
		// A new capture for each case keeps a message logged by an earlier one from satisfying
		// this check.
		KlogCapture klog;
		struct vfsmount *mnt = mount(c.opts);
		if (c.error) {
			EXPECT_EQ(mnt, ERR_PTR(-EINVAL)) << what;
			EXPECT_TRUE(klog.contains(c.error)) << what << ": " << klog.joined();
			continue;
		}
		ASSERT_FALSE(IS_ERR(mnt)) << what;
		struct kstatfs st = statfs(mnt);
		EXPECT_EQ(st.f_type, TMPFS_MAGIC);
		EXPECT_EQ(st.f_bsize, 4096);
		EXPECT_EQ(st.f_namelen, 255);
		EXPECT_EQ(st.f_blocks, c.blocks) << what;
		// A fresh mount has used no blocks, so free equals total; the root directory costs an
		// inode but no block.
		EXPECT_EQ(st.f_bfree, c.blocks) << what;
		EXPECT_EQ(st.f_files, c.files) << what;
		// The root paid for itself.
		EXPECT_EQ(st.f_ffree, c.files ? c.files - 1 : 0) << what;
		// Odd RAM with size=50% gives a number that depends on the machine, so just the prefix is
		// compared; rfind from position 0 matches at the start or not at all.
		if (!strcmp(c.show, ",size="))
			EXPECT_EQ(shown(mnt).rfind(",size=", 0), 0u) << what;
		else
			EXPECT_EQ(shown(mnt), c.show) << what;
		struct inode *root = mnt->mnt_root->d_inode;
		EXPECT_EQ(root->i_number, 1u) << what;
		// Without a mode option the root is 01777, which is also why mode=1777 is not displayed.
		EXPECT_EQ(root->i_mode & 07777, what == "mode=700" ? 0700u : 01777u) << what;
	}
}

TEST_F(shmem, noswap_needs_privilege_and_options_strings_split_at_commas)
{
	// A copy of the current credentials without capabilities replaces them for one mount. The old
	// ones must be restored before the copy is put, as it is in use until then.
	struct cred *c = prepare_creds();
	c->cap_effective = CAP_EMPTY_SET;
	const struct cred *old = override_creds(c);
	KlogCapture klog;
	EXPECT_EQ(mount({"noswap"}), ERR_PTR(-EINVAL));
	EXPECT_TRUE(klog.contains("Turning off swap in unprivileged tmpfs mounts unsupported")) << klog.joined();
	revert_creds(old);
	put_cred(c);

	// A legacy option string: a comma before a digit stays in the option.
	struct fs_context *fc = fs_context_for_mount(&tmpfs_fs_type, 0);
	ASSERT_FALSE(IS_ERR(fc));
	// The parser cuts the string up in place, so it needs a writable array and not a literal.
	char data[] = "size=2,3k,mode=700,,nr_inodes=9";
	// Forgets the noswap message, so the text found below comes from this parse.
	klog.clear();
	EXPECT_EQ(fc->ops->parse_monolithic(fc, data), -EINVAL) << "\"2,3k\" is one value";
	EXPECT_TRUE(klog.contains("Bad value for 'size'")) << klog.joined();
	put_fs_context(fc);

	fc = fs_context_for_mount(&tmpfs_fs_type, 0);
	char data2[] = "size=8k,mode=700,,nr_inodes=9";
	// The empty option between the two commas is skipped, not treated as an error.
	ASSERT_EQ(fc->ops->parse_monolithic(fc, data2), 0);
	struct vfsmount *mnt = fc_mount(fc);
	put_fs_context(fc);
	ASSERT_FALSE(IS_ERR(mnt));
	// This mount did not go through mount(), so it is recorded by hand for TearDown to put.
	mounts.push_back(mnt);
	// The display has its own fixed order: nr_inodes comes before mode, although it was given
	// after it.
	EXPECT_EQ(shown(mnt), ",size=8k,nr_inodes=9,mode=700");
}

TEST_F(shmem, remount_limits)
{
	struct vfsmount *mnt = must_mount({"nr_blocks=4", "nr_inodes=4"});
	ASSERT_NE(mnt, nullptr);
	struct inode *root = mnt->mnt_root->d_inode;
	struct dentry *f;
	ASSERT_EQ(make(mnt->mnt_root, "f", S_IFREG | 0644, &f), 0);
	// Charges the mount as if three pages were in use, without creating them. Two more would need
	// 5 of 4 blocks, so that call fails and charges nothing.
	ASSERT_EQ(shmem_account_blocks(f->d_inode, 3), 0);
	EXPECT_EQ(shmem_account_blocks(f->d_inode, 2), -ENOSPC) << "only one block left";
	EXPECT_EQ(statfs(mnt).f_bfree, 1u);
	// i_sectors counts 512-byte units, so a 4096-byte block adds 8 and three blocks give 24.
	EXPECT_EQ(f->d_inode->i_sectors, 3u * 8);

	// The cases run in order on one mount, and accepted ones set the limits for the next. With 3
	// blocks and 2 inodes in use, limits of 2 and 1 are too small, while 3 and 2 fit exactly. Once
	// 0 has lifted a limit, a new one is refused.
	struct {
		std::vector<std::string> opts;
		const char *error;
	} cases[] = {
		{{"nr_blocks=2"}, "Too small a size for current use"},
		{{"nr_inodes=1"}, "Too few inodes for current use"},
		{{"nr_blocks=3", "nr_inodes=2"}, nullptr},
		{{"noswap"}, "Cannot disable swap on remount"},
		{{"size=0"}, nullptr},
		{{"size=10"}, "Cannot retroactively limit size"}, // one block,
		{{"nr_inodes=0"}, nullptr},
		{{"nr_inodes=5"}, "Cannot retroactively limit inodes"},
	};
	for (auto &c : cases) {
		KlogCapture klog;
		int err = remount(mnt, c.opts);
		EXPECT_EQ(err, c.error ? -EINVAL : 0) << c.opts[0];
		if (c.error)
			EXPECT_TRUE(klog.contains(c.error)) << c.opts[0] << ": " << klog.joined();
		if (c.opts[0] == "nr_blocks=3") {
			EXPECT_EQ(statfs(mnt).f_blocks, 3u);
			EXPECT_EQ(statfs(mnt).f_ffree, 0u) << "root and f use both";
			// With both inodes taken the create fails; the same name succeeds after the loop, when
			// the inode limit has been lifted.
			EXPECT_EQ(make(mnt->mnt_root, "g", S_IFREG | 0644), -ENOSPC);
		}
	}
	EXPECT_EQ(statfs(mnt).f_blocks, 0u) << "unlimited now";
	EXPECT_EQ(make(mnt->mnt_root, "g", S_IFREG | 0644), 0);
	// Returns the blocks charged by hand, so the inode's accounts are balanced before it is
	// released.
	shmem_unaccount_blocks(f->d_inode, 3);
	EXPECT_EQ(f->d_inode->i_sectors, 0u);
	dput(f);
	(void)root;

	// A no-swap mount keeps it: a remount that leaves it out fails.
	struct vfsmount *ns = must_mount({"noswap"});
	ASSERT_NE(ns, nullptr);
	KlogCapture klog;
	// The size alone would be acceptable; the refusal comes from the missing noswap, which counts
	// as asking for swap again.
	EXPECT_EQ(remount(ns, {"size=8"}), -EINVAL);
	EXPECT_TRUE(klog.contains("Cannot enable swap on remount if it was disabled on first mount"));
	EXPECT_EQ(remount(ns, {"noswap", "size=8"}), 0);
	// The flag on the root's mapping marks its pages as not to be reclaimed, which is how a mount
	// without swap keeps them in memory.
	EXPECT_TRUE(test_bit(AS_UNEVICTABLE, &ns->mnt_root->d_inode->i_map->flags));
}

// An empty directory has size 40 and each entry adds 20, so the root goes from 40 to 60 with d. A
// subdirectory also adds a link to its parent, for its \"..\", while a file does not.
TEST_F(shmem, directories_count_entries_and_links)
{
	struct vfsmount *mnt = must_mount({});
	ASSERT_NE(mnt, nullptr);
	struct dentry *root = mnt->mnt_root;
	struct dentry *d, *f, *s;
	EXPECT_EQ(root->d_inode->i_size, 40);
	ASSERT_EQ(make(root, "d", S_IFDIR | 0755, &d), 0);
	EXPECT_EQ(d->d_inode->i_size, 40);
	EXPECT_EQ(d->d_inode->i_nlink, 2u);
	EXPECT_EQ(root->d_inode->i_nlink, 3u);
	EXPECT_EQ(root->d_inode->i_size, 60);
	// The root has number 1, so the first inode made on a new mount gets 2.
	EXPECT_EQ(d->d_inode->i_number, 2u);

	ASSERT_EQ(make(d, "f", S_IFREG | 0644, &f), 0);
	EXPECT_EQ(d->d_inode->i_size, 60);
	EXPECT_EQ(d->d_inode->i_nlink, 2u) << "a file adds no link to its parent";
	EXPECT_EQ(f->d_inode->i_nlink, 1u);
	EXPECT_EQ(f->d_inode->i_map->a_ops, &shmem_aops);
	ASSERT_EQ(make(d, "s", S_IFDIR | 0755, &s), 0);
	EXPECT_EQ(d->d_inode->i_nlink, 3u);
	EXPECT_EQ(d->d_inode->i_size, 80);

	// rmdir refuses a directory with entries; the pinned name keeps the dentry.
	EXPECT_EQ(remove(dget(d)), -ENOTEMPTY);
	// Removing the subdirectory takes back one link and 20 bytes; removing the file next takes
	// back 20 bytes and no link. The order of removal matters, since d must be empty before its
	// own rmdir.
	EXPECT_EQ(remove(s), 0);
	EXPECT_EQ(d->d_inode->i_nlink, 2u);
	EXPECT_EQ(d->d_inode->i_size, 60);
	EXPECT_EQ(remove(f), 0);
	EXPECT_EQ(d->d_inode->i_size, 40);
	EXPECT_EQ(remove(d), 0);
	EXPECT_EQ(root->d_inode->i_nlink, 2u);
	EXPECT_EQ(root->d_inode->i_size, 40);
}

TEST_F(shmem, inode_space_limits_files_and_links)
{
	// The root takes one of the two inodes and f the other, so creating a file, a symlink or even
	// a hard link must fail.
	struct vfsmount *mnt = must_mount({"nr_inodes=2"});
	ASSERT_NE(mnt, nullptr);
	struct dentry *root = mnt->mnt_root, *f;
	ASSERT_EQ(make(root, "f", S_IFREG | 0600, &f), 0);
	EXPECT_EQ(statfs(mnt).f_ffree, 0u);
	EXPECT_EQ(make(root, "g", S_IFREG | 0600), -ENOSPC);
	EXPECT_EQ(make(root, "l", S_IFLNK, nullptr, "f"), -ENOSPC);
	EXPECT_EQ(link(f, root, "h"), -ENOSPC);
	EXPECT_EQ(f->d_inode->i_nlink, 1u);
	EXPECT_EQ(root->d_inode->i_size, 60) << "the failed entries left no size";

	// With room, a hard link costs inode space; unlinking one of two gives it back.
	ASSERT_EQ(remount(mnt, {"nr_inodes=3"}), 0);
	ASSERT_EQ(link(f, root, "h"), 0);
	EXPECT_EQ(f->d_inode->i_nlink, 2u);
	EXPECT_EQ(statfs(mnt).f_ffree, 0u);
	// One name goes and the inode stays alive through h, so just the link's share comes back. The
	// reference to f is dropped here, and f must not be used afterwards.
	EXPECT_EQ(remove(f), 0);
	EXPECT_EQ(statfs(mnt).f_ffree, 1u);
	// The last link: the inode goes, and its space with it.
	struct dentry *h = neg(root, "h");
	ASSERT_NE(h->d_inode, nullptr);
	EXPECT_EQ(remove(h), 0);
	// Of the three, the root alone is still charged.
	EXPECT_EQ(statfs(mnt).f_ffree, 2u);
	EXPECT_EQ(root->d_inode->i_size, 40);
}

// A mount of one block makes the storage of a link visible: a target of 127 characters, 128 bytes
// with its terminator, stays out of the page cache, and one of 128 characters takes a page and a
// block.
TEST_F(shmem, symlinks_short_long_and_too_long)
{
	struct vfsmount *mnt = must_mount({"size=1"});
	ASSERT_NE(mnt, nullptr);
	struct dentry *root = mnt->mnt_root;
	for (size_t len : {127u, 128u}) {
		std::string target(len, 'x');
		std::string name = "l" + std::to_string(len);
		struct dentry *l;
		ASSERT_EQ(make(root, name.c_str(), S_IFLNK, &l, target.c_str()), 0) << len;
		struct inode *inode = l->d_inode;
		EXPECT_EQ(inode->i_size, (loff_t)len);
		EXPECT_EQ(inode->i_mode, S_IFLNK | 0777);
		EXPECT_EQ(inode->i_map->nrpages, len == 127 ? 0u : 1u) << len;
		EXPECT_EQ(inode->i_sectors, len == 127 ? 0u : 8u) << len;
		// get_link may leave a release action here for the page that holds the text. It has to run
		// after the text was last read, so the comparison comes first.
		DEFINE_DELAYED_CALL(done);
		const char *text = inode->i_op->get_link(l, inode, &done);
		ASSERT_FALSE(IS_ERR(text)) << len;
		EXPECT_EQ(std::string(text), target);
		do_delayed_call(&done);
		if (len == 128) {
			// A walk that may not sleep still finds the cached page.
			DEFINE_DELAYED_CALL(rcu);
			// The null dentry is what marks a walk that must not sleep. It succeeds here because
			// the page is already in the cache.
			text = inode->i_op->get_link(nullptr, inode, &rcu);
			ASSERT_FALSE(IS_ERR(text));
			EXPECT_EQ(std::string(text), target);
			do_delayed_call(&rcu);
			EXPECT_EQ(statfs(mnt).f_bfree, 0u);
			// The mount's one block is used: a second long link does not fit.
			EXPECT_EQ(make(root, "l2", S_IFLNK, nullptr, target.c_str()), -ENOSPC);
			// The block is needed again for the longest link at the end of the test. The short
			// link from the first round stays, as it uses none.
			EXPECT_EQ(remove(l), 0);
			EXPECT_EQ(statfs(mnt).f_bfree, 1u) << "eviction gave the block back";
		} else {
			dput(l);
		}
	}
	// With its terminator the target would need 4097 bytes, more than a page. The 4095-character
	// one below fills the 4096 bytes exactly.
	std::string huge(4096, 'y');
	EXPECT_EQ(make(root, "big", S_IFLNK, nullptr, huge.c_str()), -ENAMETOOLONG);
	std::string most(4095, 'y');
	EXPECT_EQ(make(root, "most", S_IFLNK, nullptr, most.c_str()), 0);
}

TEST_F(shmem, rename_whiteout_exchange_and_flags)
{
	struct vfsmount *mnt = must_mount({});
	ASSERT_NE(mnt, nullptr);
	struct dentry *root = mnt->mnt_root, *a, *d, *e;
	ASSERT_EQ(make(root, "a", S_IFREG | 0644, &a), 0);
	ASSERT_EQ(make(root, "d", S_IFDIR | 0755, &d), 0);
	ASSERT_EQ(make(root, "e", S_IFDIR | 0755, &e), 0);
	// Both flag values hold a bit that tmpfs does not support, so the rename is refused before
	// anything changes and a keeps its name.
	EXPECT_EQ(rename(a, root, "b", 8), -EINVAL);
	EXPECT_EQ(rename(a, root, "b", 0x10), -EINVAL);

	// Whiteout: the old name becomes a 0/0 character device.
	ASSERT_EQ(rename(a, d, "b", 4), 0);
	// Three entries as before: the whiteout named a, d and e.
	EXPECT_EQ(root->d_inode->i_size, 40 + 3 * 20) << "a moved out, its whiteout came in";
	EXPECT_EQ(d->d_inode->i_size, 60);
	struct dentry *w = neg(root, "a");
	ASSERT_NE(w->d_inode, nullptr);
	// The mode is compared whole, so the whiteout has no permission bits set.
	EXPECT_EQ(w->d_inode->i_mode, S_IFCHR);
	EXPECT_EQ(w->d_inode->i_devno, 0u);
	dput(w);

	// A directory moved into another moves its parent link.
	EXPECT_EQ(root->d_inode->i_nlink, 4u);
	ASSERT_EQ(rename(e, d, "e", 0), 0);
	EXPECT_EQ(root->d_inode->i_nlink, 3u);
	EXPECT_EQ(d->d_inode->i_nlink, 3u);
	EXPECT_EQ(d->d_inode->i_size, 80);

	// Over an existing name: the replaced entry goes, the size stays.
	struct dentry *c;
	ASSERT_EQ(make(root, "c", S_IFREG | 0644, &c), 0);
	unsigned long c_size = (unsigned long)root->d_inode->i_size;
	// Looked up by hand instead of through the rename() helper, so the test can first check that
	// the name is really taken.
	struct dentry *target = neg(d, "b");
	ASSERT_NE(target->d_inode, nullptr);
	int err = root->d_inode->i_op->rename(&nop_mnt_idmap, root->d_inode, c, d->d_inode, target, 0);
	ASSERT_EQ(err, 0);
	d_move(c, target);
	dput(target);
	// d loses the old b and gains c under that name, so it still has two entries and 40 + 2 * 20 =
	// 80. The root loses c and with it 20.
	EXPECT_EQ(d->d_inode->i_size, 80);
	EXPECT_EQ((unsigned long)root->d_inode->i_size, c_size - 20);
	// A non-empty directory cannot be replaced.
	struct dentry *x;
	ASSERT_EQ(make(root, "x", S_IFDIR | 0755, &x), 0);
	target = neg(root, "d");
	// d still holds b and e. The operation itself must refuse, since no VFS check runs before it,
	// and no d_move follows.
	EXPECT_EQ(root->d_inode->i_op->rename(&nop_mnt_idmap, root->d_inode, x, root->d_inode, target, 0),
		  -ENOTEMPTY);
	dput(target);
	dput(x);
	dput(c);
	dput(a);
	dput(d);
	dput(e);
}

TEST_F(shmem, setattr_times_and_seals)
{
	struct vfsmount *mnt = must_mount({});
	ASSERT_NE(mnt, nullptr);
	struct dentry *f;
	ASSERT_EQ(make(mnt->mnt_root, "f", S_IFREG | 0755, &f), 0);
	struct inode *inode = f->d_inode;
	// A time far in the past, so a stamp set to the current time is sure to differ from it.
	const struct timespec64 old = {1000, 5};

	// Truncating to the current size touches no time stamp.
	inode->i_ctime_ts = inode->i_mtime_ts = old;
	struct iattr same = {};
	// The second round also supplies times of 2000 seconds. They must not be applied either,
	// because a truncation from 0 to 0 changes nothing.
	for (unsigned int extra : {0u, (unsigned int)(ATTR_CTIME | ATTR_MTIME)}) {
		same.ia_valid = ATTR_SIZE | extra;
		same.ia_size = 0;
		same.ia_ctime = same.ia_mtime = {2000, 0};
		EXPECT_EQ(setattr(f, &same), 0);
		EXPECT_EQ(inode->i_ctime_ts.tv_sec, old.tv_sec) << extra;
		EXPECT_EQ(inode->i_mtime_ts.tv_sec, old.tv_sec) << extra;
	}
	// With another change beside it, the change time moves.
	same.ia_valid = ATTR_SIZE | ATTR_MODE;
	same.ia_mode = S_IFREG | 0750;
	EXPECT_EQ(setattr(f, &same), 0);
	EXPECT_NE(inode->i_ctime_ts.tv_sec, old.tv_sec);
	// Changing the mode moves the change time, but the contents are untouched, so the modification
	// time stays.
	EXPECT_EQ(inode->i_mtime_ts.tv_sec, old.tv_sec);
	EXPECT_EQ(inode->i_mode, S_IFREG | 0750);

	struct iattr grow = {};
	grow.ia_valid = ATTR_SIZE;
	grow.ia_size = 10000;
	// Growing from 0 to 10000 is a real size change and moves both stamps, although no time flag
	// was set.
	EXPECT_EQ(setattr(f, &grow), 0);
	EXPECT_EQ(inode->i_size, 10000);
	EXPECT_NE(inode->i_ctime_ts.tv_sec, old.tv_sec);
	EXPECT_NE(inode->i_mtime_ts.tv_sec, old.tv_sec);

	// Seals: no shrinking, no growing, no change of execute bits.
	struct shmem_inode *info = SHMEM_I(inode);
	// The seals are set straight in the inode, so what is tested is how setattr obeys them, not
	// how they are added.
	info->seals |= F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_EXEC;
	struct iattr shrink = {};
	shrink.ia_valid = ATTR_SIZE;
	shrink.ia_size = 5;
	EXPECT_EQ(setattr(f, &shrink), -EPERM);
	EXPECT_EQ(setattr(f, &grow), 0) << "the same size is no growth";
	grow.ia_size = 10001;
	EXPECT_EQ(setattr(f, &grow), -EPERM);
	struct iattr chmod = {};
	chmod.ia_valid = ATTR_MODE;
	// From 0750 to 0640 the execute bits of owner and group go, which the seal forbids. The later
	// 0770 keeps the same execute bits, 0110, and changes just a write bit, so it passes.
	chmod.ia_mode = S_IFREG | 0640;
	EXPECT_EQ(setattr(f, &chmod), -EPERM);
	chmod.ia_mode = S_IFREG | 0770;
	EXPECT_EQ(setattr(f, &chmod), 0);
	EXPECT_EQ(inode->i_mode & 0777, 0770u);
	EXPECT_EQ(inode->i_size, 10000);
	dput(f);
}

TEST_F(shmem, internal_mount_numbers_and_file_attributes_inherit)
{
	// The internal mount is not made by the test and is not recorded in mounts; it exists once the
	// suite has booted and must be left alone.
	ASSERT_FALSE(IS_ERR_OR_NULL(shmem_internal_mount));
	struct super_block *sb = shmem_internal_mount->mnt_sb;
	EXPECT_TRUE(sb->s_flags & SB_NOUSER);
	EXPECT_EQ(sb->s_magic, TMPFS_MAGIC);
	EXPECT_EQ(SHMEM_SB(sb)->block_limit, 0u) << "the internal mount is unlimited";
	EXPECT_EQ(SHMEM_SB(sb)->inode_limit, 0u);
	// With no directory given there is nothing to inherit from. The two inodes are made back to
	// back, so their numbers must follow each other.
	struct inode *a = shmem_new_inode(sb, nullptr, S_IFREG | 0600, 0, 0);
	struct inode *b = shmem_new_inode(sb, nullptr, S_IFREG | 0600, 0, 0);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_NE(a->i_number, 0u);
	EXPECT_EQ(b->i_number, a->i_number + 1);
	// A new inode starts sealed against adding seals.
	EXPECT_EQ(SHMEM_I(a)->seals, F_SEAL_SEAL);
	EXPECT_EQ(SHMEM_I(a)->shm_flags, 0u);

	// nodump and noatime pass from a directory to what is made in it.
	SHMEM_I(a)->attr_flags = SHMEM_FL_NOATIME | SHMEM_FL_APPEND;
	// a serves as the parent here although it is a regular file, because its attribute flags are
	// what is passed on. Append is not inherited, and the extra bit 1 in the flags must be
	// dropped.
	struct inode *c = shmem_new_inode(sb, a, S_IFREG | 0600, 0, SHMEM_NORESERVE | 1);
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_EQ(SHMEM_I(c)->attr_flags, SHMEM_FL_NOATIME);
	// The attribute has to reach the inode's own flags too, as generic code looks there.
	EXPECT_TRUE(c->i_attr_flags & IFL_NOATIME);
	EXPECT_EQ(SHMEM_I(c)->shm_flags, SHMEM_NORESERVE) << "only the no-reserve bit is kept";
	iput(a);
	iput(b);
	iput(c);
}

TEST_F(shmem, extended_attributes)
{
	// Three inodes give 3 * 1024 bytes of inode space. The root and f take 2048, so the attributes
	// share the last 1024.
	struct vfsmount *mnt = must_mount({"nr_inodes=3"});
	ASSERT_NE(mnt, nullptr);
	struct dentry *f;
	ASSERT_EQ(make(mnt->mnt_root, "f", S_IFREG | 0644, &f), 0);
	struct inode *inode = f->d_inode;
	// The prefix checks below guard the positions used here, so a reordered handler table fails at
	// once instead of testing the wrong handler.
	const struct xattr_handler *user = mnt->mnt_sb->s_xattr[0];
	const struct xattr_handler *trusted = mnt->mnt_sb->s_xattr[1];
	ASSERT_STREQ(user->prefix, "user.");
	ASSERT_STREQ(trusted->prefix, "trusted.");
	ASSERT_STREQ(mnt->mnt_sb->s_xattr[2]->prefix, "security.");
	// Calls a handler directly with the name after its prefix, the form it expects. Names outside
	// \"user.\" go to the trusted handler, and a null value asks for removal.
	auto set = [&](const char *full, const void *v, size_t n, int flags) {
		const struct xattr_handler *h = strncmp(full, "user.", 5) ? trusted : user;
		return h->set(h, &nop_mnt_idmap, f, inode, full + strlen(h->prefix), v, n, flags);
	};
	char buf[64];
	EXPECT_EQ(__vfs_getxattr(f, inode, "user.a", buf, sizeof(buf)), -ENODATA);
	EXPECT_EQ(set("user.b", "two", 3, 0), 0);
	EXPECT_EQ(set("user.a", "1", 1, 0), 0);
	EXPECT_EQ(set("trusted.t", "x", 1, 0), 0);
	// The create flag refuses a name that exists, the replace flag one that does not; with
	// neither, set does whichever is needed.
	EXPECT_EQ(set("user.a", "9", 1, XATTR_CREATE), -EEXIST);
	EXPECT_EQ(set("user.z", "9", 1, XATTR_REPLACE), -ENODATA);
	EXPECT_EQ(__vfs_getxattr(f, inode, "user.b", nullptr, 0), 3) << "no buffer: the length";
	EXPECT_EQ(__vfs_getxattr(f, inode, "user.b", buf, 2), -ERANGE);
	ASSERT_EQ(__vfs_getxattr(f, inode, "user.b", buf, sizeof(buf)), 3);
	EXPECT_EQ(std::string(buf, 3), "two");

	// Names in order; trusted ones only for the privileged.
	ssize_t n = inode->i_op->listxattr(f, buf, sizeof(buf));
	// The names come sorted, not in the order they were set, each with its terminator: 10 + 7 + 7
	// = 24 bytes. The explicit length keeps the embedded zero bytes in the expected string.
	EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), std::string("trusted.t\0user.a\0user.b\0", 24));
	EXPECT_EQ(inode->i_op->listxattr(f, nullptr, 0), 24);
	EXPECT_EQ(inode->i_op->listxattr(f, buf, 10), -ERANGE);
	struct cred *c = prepare_creds();
	c->cap_effective = CAP_EMPTY_SET;
	const struct cred *old = override_creds(c);
	// Without the capability the trusted name is left out and 24 - 10 = 14 bytes remain.
	EXPECT_EQ(inode->i_op->listxattr(f, buf, sizeof(buf)), 14);
	revert_creds(old);
	put_cred(c);

	// Values take inode space: one larger than what is free does not fit.
	struct shmem_super *sbinfo = SHMEM_SB(mnt->mnt_sb);
	// What is left is the baseline for the checks below, each of which compares the free space
	// with it.
	s64 before = sbinfo->inode_space_free;
	EXPECT_LT(before, 1024) << "the three attributes above are charged";
	std::string big(2048, 'v');
	EXPECT_EQ(set("user.big", big.data(), big.size(), 0), -ENOSPC);
	EXPECT_EQ(sbinfo->inode_space_free, before) << "a refused attribute charges nothing";
	std::string mid(300, 'v');
	EXPECT_EQ(set("user.mid", mid.data(), mid.size(), 0), 0);
	// The charge covers more than the value, so it is computed with the same function tmpfs has
	// for the name and length together.
	EXPECT_EQ(sbinfo->inode_space_free, before - (s64)simple_xattr_space("user.mid", 300));
	EXPECT_EQ(set("user.mid", "v", 1, 0), 0) << "a replacement charges the new and returns the old";
	// Measured from the baseline, not from the previous charge: the 300-byte value must be fully
	// returned, not just the difference in length.
	EXPECT_EQ(sbinfo->inode_space_free, before - (s64)simple_xattr_space("user.mid", 1));
	EXPECT_EQ(set("user.mid", nullptr, 0, 0), 0) << "removal";
	EXPECT_EQ(__vfs_getxattr(f, inode, "user.mid", nullptr, 0), -ENODATA);
	EXPECT_EQ(set("user.mid", nullptr, 0, 0), 0) << "removing a missing name: nothing to do";
	EXPECT_EQ(set("user.mid", nullptr, 0, XATTR_REPLACE), -ENODATA) << "as removexattr asks";
	EXPECT_EQ(sbinfo->inode_space_free, before);

	// The inode's end gives back the inode and what its attributes held.
	EXPECT_EQ(remove(f), 0);
	// The root keeps its 1024 of the 3072 bytes; f's inode and its three attributes are all
	// returned.
	EXPECT_EQ(sbinfo->inode_space_free, 2 * 1024);
}

TEST_F(shmem, getattr_attributes_birth_time_and_recount)
{
	struct vfsmount *mnt;
	struct dentry *f, *fifo, *dir;
	ASSERT_NO_FATAL_FAILURE(three_kinds(&mnt, &f, &fifo, &dir));
	struct inode *inode = f->d_inode;
	struct shmem_inode *info = SHMEM_I(inode);
	struct vfs_kstat st;
	struct path path = {mnt, f};
	const u64 all = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE | STATX_ATTR_NODUMP;

	// Birth time stays the creation time after the other stamps move.
	const struct timespec64 born = info->creation_time;
	inode->i_mtime_ts = inode->i_ctime_ts = {born.tv_sec + 100, 0};
	info->attr_flags = SHMEM_FL_APPEND | SHMEM_FL_NODUMP | SHMEM_FL_NOATIME;
	ASSERT_EQ(vfs_getattr(&path, &st, STATX_BASIC_STATS | STATX_BTIME, 0), 0);
	EXPECT_TRUE(st.valid_mask & STATX_BTIME);
	EXPECT_EQ(st.btime.tv_sec, born.tv_sec);
	EXPECT_EQ(st.btime.tv_nsec, born.tv_nsec);
	EXPECT_EQ(st.mtime.tv_sec, born.tv_sec + 100);
	// Noatime is set on the inode as well but has no bit among those compared, so just append and
	// nodump show.
	EXPECT_EQ(st.attr_flags & all, STATX_ATTR_APPEND | STATX_ATTR_NODUMP);
	EXPECT_EQ(st.attr_supported & all, all);
	EXPECT_EQ(st.ino, inode->i_number);
	EXPECT_EQ(st.size, 0);
	ASSERT_EQ(vfs_getattr(&path, &st, STATX_BASIC_STATS, 0), 0);
	EXPECT_FALSE(st.valid_mask & STATX_BTIME) << "not asked for";
	EXPECT_EQ(st.btime.tv_sec, 0);

	// Every kind of tmpfs inode answers, with its own kind's fields.
	for (struct dentry *d : {fifo, dir}) {
		struct path p = {mnt, d};
		ASSERT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS | STATX_BTIME, 0), 0);
		EXPECT_TRUE(st.valid_mask & STATX_BTIME);
		EXPECT_EQ(st.attr_supported & all, all);
		EXPECT_EQ(st.attr_flags & all, 0u);
		EXPECT_EQ(st.mode, d->d_inode->i_mode);
	}
	// st still holds the answer for the last dentry of the loop, the empty directory: two links
	// and size 40.
	EXPECT_EQ(st.nlink, 2u);
	EXPECT_EQ(st.size, 40);

	// A page counted as cached but gone from the cache is given back at stat.
	struct shmem_super *sbinfo = SHMEM_SB(mnt->mnt_sb);
	s64 used = sbinfo->blocks_used;
	// Charges a block and counts a page that is not in the cache, the state left when a clean page
	// is dropped behind the inode's back. The stat below sees one page counted and none present,
	// and returns one block.
	ASSERT_EQ(shmem_account_blocks(inode, 1), 0);
	info->pages_allocated += 1;
	EXPECT_EQ(sbinfo->blocks_used, used + 1);
	ASSERT_EQ(vfs_getattr(&path, &st, STATX_BASIC_STATS, 0), 0);
	EXPECT_EQ(info->pages_allocated, 0u);
	EXPECT_EQ(sbinfo->blocks_used, used);
	EXPECT_EQ(st.blocks, 0u);
	dput(f);
	dput(fifo);
	dput(dir);
}

TEST_F(shmem, file_attribute_flags)
{
	struct vfsmount *mnt;
	struct dentry *f, *fifo, *dir;
	ASSERT_NO_FATAL_FAILURE(three_kinds(&mnt, &f, &fifo, &dir));
	struct inode *inode = f->d_inode;
	struct shmem_inode *info = SHMEM_I(inode);
	struct fileattr fa;
	const struct timespec64 old = {1000, 0};
	// Each call fills fa afresh and replaces the whole visible set; flags not named are switched
	// off, not kept.
	auto set_flags = [&](u32 flags) {
		fileattr_fill_flags(&fa, flags);
		return vfs_fileattr_set(&nop_mnt_idmap, f, &fa);
	};

	// A bit beyond what is shown stays hidden and survives a write.
	info->attr_flags = 0x40000;
	inode->i_ctime_ts = old;
	// The change counter and the old change time together show whether a call altered the inode:
	// both must move on success and stay put on a refusal.
	s64 version = atomic64_read(&inode->i_change_counter);
	ASSERT_EQ(set_flags(FS_APPEND_FL | FS_NOATIME_FL | FS_NODUMP_FL), 0);
	EXPECT_EQ(info->attr_flags, 0x40000u | SHMEM_FL_APPEND | SHMEM_FL_NOATIME | SHMEM_FL_NODUMP);
	EXPECT_EQ(inode->i_attr_flags & (IFL_APPEND | IFL_NOATIME | IFL_IMMUTABLE), (unsigned)(IFL_APPEND | IFL_NOATIME));
	EXPECT_NE(inode->i_ctime_ts.tv_sec, old.tv_sec);
	EXPECT_GT(atomic64_read(&inode->i_change_counter), version);
	// Clears what the last set left in fa, so the flags compared next come from the get.
	memset(&fa, 0, sizeof(fa));
	ASSERT_EQ(vfs_fileattr_get(f, &fa), 0);
	EXPECT_EQ(fa.flags, (u32)(FS_APPEND_FL | FS_NOATIME_FL | FS_NODUMP_FL));

	// Switching one flag for another moves the inode's own flags with it.
	ASSERT_EQ(set_flags(FS_IMMUTABLE_FL), 0);
	EXPECT_EQ(info->attr_flags, 0x40000u | SHMEM_FL_IMMUTABLE);
	EXPECT_EQ(inode->i_attr_flags & (IFL_APPEND | IFL_NOATIME | IFL_IMMUTABLE), (unsigned)IFL_IMMUTABLE);
	ASSERT_EQ(set_flags(0), 0);
	EXPECT_EQ(inode->i_attr_flags & (IFL_APPEND | IFL_NOATIME | IFL_IMMUTABLE), 0u);

	// What tmpfs cannot keep is refused and changes nothing.
	inode->i_ctime_ts = old;
	version = atomic64_read(&inode->i_change_counter);
	EXPECT_EQ(set_flags(FS_SYNC_FL), -EOPNOTSUPP);
	// One unsupported flag refuses the whole request, so the valid append beside it is not applied
	// either.
	EXPECT_EQ(set_flags(FS_APPEND_FL | FS_PROJINHERIT_FL), -EOPNOTSUPP);
	fileattr_fill_xflags(&fa, FS_XFLAG_APPEND);
	// An extent size is something tmpfs cannot store, so the extended form is refused although its
	// append flag alone would pass.
	fa.fsx_extsize = 4096;
	fa.fsx_xflags |= FS_XFLAG_EXTSIZE;
	EXPECT_EQ(vfs_fileattr_set(&nop_mnt_idmap, f, &fa), -EOPNOTSUPP);
	EXPECT_EQ(info->attr_flags, 0x40000u);
	EXPECT_EQ(inode->i_ctime_ts.tv_sec, old.tv_sec);
	EXPECT_EQ(atomic64_read(&inode->i_change_counter), version);
	// The extended view's common flags do the same as the flags view.
	fileattr_fill_xflags(&fa, FS_XFLAG_NODUMP | FS_XFLAG_APPEND);
	ASSERT_EQ(vfs_fileattr_set(&nop_mnt_idmap, f, &fa), 0);
	EXPECT_EQ(info->attr_flags, 0x40000u | SHMEM_FL_NODUMP | SHMEM_FL_APPEND);

	// Directories have them (and pass nodump on); special files do not.
	fileattr_fill_flags(&fa, FS_NODUMP_FL);
	ASSERT_EQ(vfs_fileattr_set(&nop_mnt_idmap, dir, &fa), 0);
	struct dentry *child;
	ASSERT_EQ(make(dir, "c", S_IFREG | 0644, &child), 0);
	// The new file receives nodump from its directory at creation, without a call of its own.
	EXPECT_EQ(SHMEM_I(child->d_inode)->attr_flags, SHMEM_FL_NODUMP);
	// A fifo's inode offers no attribute operations, so both calls report an unknown request
	// instead of an unsupported flag.
	EXPECT_EQ(vfs_fileattr_get(fifo, &fa), -ENOIOCTLCMD);
	EXPECT_EQ(vfs_fileattr_set(&nop_mnt_idmap, fifo, &fa), -ENOIOCTLCMD);
	dput(child);
	dput(f);
	dput(fifo);
	dput(dir);
}

TEST_F(shmem, file_handles)
{
	struct vfsmount *mnt = must_mount({});
	ASSERT_NE(mnt, nullptr);
	struct super_block *sb = mnt->mnt_sb;
	const struct export_operations *ops = sb->s_export_op;
	ASSERT_NE(ops, nullptr);
	EXPECT_EQ(ops->fh_to_parent, nullptr);
	struct dentry *f, *g;
	ASSERT_EQ(make(mnt->mnt_root, "f", S_IFREG | 0644, &f), 0);
	ASSERT_EQ(make(mnt->mnt_root, "g", S_IFREG | 0644, &g), 0);
	struct inode *inode = f->d_inode;

	// A handle is three 32-bit words: the inode's generation, then the low and the high half of
	// its number. The lookup compares them all.
	struct fid fid = {};
	// Two words are too few. The call then reports the size it needs through len, so a caller can
	// retry with enough room.
	int len = 2;
	EXPECT_EQ(ops->encode_fh(inode, fid.raw, &len, nullptr), FILEID_INVALID);
	EXPECT_EQ(len, 3) << "the room it needs";
	EXPECT_TRUE(inode_unhashed(inode)) << "a refused handle hashes nothing";
	len = 6;
	// A parent is offered and there is room for more, but len comes back as 3: the handle does not
	// record the parent.
	ASSERT_EQ(ops->encode_fh(inode, fid.raw, &len, mnt->mnt_root->d_inode), FILEID_INO32_GEN);
	EXPECT_EQ(len, 3);
	EXPECT_EQ(fid.raw[0], inode->i_generation_no);
	EXPECT_EQ(fid.raw[1], (u32)inode->i_number);
	EXPECT_EQ(fid.raw[2], 0u);
	// Encoding puts the inode into the hash, since the lookup from a handle finds inodes there.
	// One for which no handle was made stays out.
	EXPECT_FALSE(inode_unhashed(inode));
	EXPECT_EQ(ops->encode_fh(inode, fid.raw, &len, nullptr), FILEID_INO32_GEN) << "a second handle, hashed once";

	// The lookup returns the existing dentry with a new reference, which is dropped after the
	// comparison.
	struct dentry *d = ops->fh_to_dentry(sb, &fid, 3, FILEID_INO32_GEN);
	EXPECT_EQ(d, f);
	dput(d);
	EXPECT_EQ(ops->fh_to_dentry(sb, &fid, 2, FILEID_INO32_GEN), nullptr) << "too short";
	// Another file, a wrong generation or a nonzero upper half names nothing.
	struct fid other = fid;
	other.raw[0] ^= 1;
	EXPECT_EQ(ops->fh_to_dentry(sb, &other, 3, FILEID_INO32_GEN), nullptr);
	other = fid;
	other.raw[2] = 1;
	EXPECT_EQ(ops->fh_to_dentry(sb, &other, 3, FILEID_INO32_GEN), nullptr);
	other = fid;
	other.raw[1] = (u32)g->d_inode->i_number;
	EXPECT_EQ(ops->fh_to_dentry(sb, &other, 3, FILEID_INO32_GEN), nullptr) << "g was never handed out";
	struct dentry *parent = ops->get_parent(f);
	// tmpfs cannot find a parent from the inode, so the operation answers with an error pointer,
	// not null.
	EXPECT_EQ(PTR_ERR(parent), -ESTALE);

	// Once the file is gone, its handle is stale.
	EXPECT_EQ(remove(f), 0);
	EXPECT_EQ(ops->fh_to_dentry(sb, &fid, 3, FILEID_INO32_GEN), nullptr);
	dput(g);
}
