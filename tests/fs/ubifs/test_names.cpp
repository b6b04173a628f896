// Name changes on a mounted read-write volume (the empty mkfs.ubifs image
// on NOR), through the VFS entry points: creation of every kind of file
// with the directory sizes and link counts it moves, links, removal on a
// full volume, renames with replacement, whiteout and exchange, extended
// attributes with their limits; each case is checked again after a
// remount with the whole-file-system check on.
#include "mount_test.h"

#include <zelvo/cred.h>
#include <zelvo/file.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/stat.h>
#include <zelvo/xattr.h>

#include "../../../fs/ubifs/debug.h"
#include "support/kcred.h"

using namespace ubifstest;

namespace {

struct names : mount_suite {
	ubifs_volume *vol = nullptr;
	struct super_block *sb = nullptr;
	struct ubifs_info *c = nullptr;

	void SetUp() override
	{
		mount_suite::SetUp();
		vol = ro_volume(UBIFS_IMAGE_EMPTY);
		mount();
	}
	void TearDown() override
	{
		ubifs_dbg.chk_fs = 0;
		mount_suite::TearDown();
	}
	std::string source() { return "ubi" + std::to_string(vol->ubi_num) + ":rootfs"; }
	void mount()
	{
		sb = mount_ubifs_src(this, source(), 0);
		ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb) << "\n" << log.joined();
		c = info(sb);
	}
	// Unmounts, then mounts again with the file-system check on; the check must pass.
	// The index and the cached inodes agree (the check as mount runs it, on the live mount).
	void checked()
	{
		ubifs_dbg.chk_fs = 1;
		EXPECT_EQ(dbg_verify_filesystem(c), 0) << log.joined();
		ubifs_dbg.chk_fs = 0;
	}
	void remount_checked()
	{
		umount(sb);
		ubifs_dbg.chk_fs = 1;
		log.clear();
		mount();
		ubifs_dbg.chk_fs = 0;
		if (HasFatalFailure())
			return;
		EXPECT_FALSE(log.contains("file-system check failed")) << log.joined();
	}
	struct inode *root() { return d_inode(sb->s_root); }
	// The dentry of name in dir (negative when absent), referenced.
	struct dentry *at(struct dentry *dir, const std::string &name)
	{
		struct dentry *d = ktest_fs_lookup(dir, name.c_str());
		EXPECT_FALSE(IS_ERR(d)) << name;
		return d;
	}
	struct dentry *at(const std::string &path)
	{
		size_t slash = path.rfind('/');
		if (slash == std::string::npos)
			return at(sb->s_root, path);
		struct dentry *parent = walk(sb, path.substr(0, slash));
		struct dentry *d = at(parent, path.substr(slash + 1));
		dput(parent);
		return d;
	}
	// Runs op with the parent's inode lock held as the VFS callers hold it.
	template <typename F> int in_dir(const std::string &path, F op)
	{
		struct dentry *d = at(path);
		if (IS_ERR(d))
			return (int)PTR_ERR(d);
		struct inode *dir = d_inode(d->d_parent);
		inode_lock(dir);
		int err = op(dir, d);
		inode_unlock(dir);
		dput(d);
		return err;
	}
	int create(const std::string &path, umode_t mode = 0644)
	{
		return in_dir(path, [&](struct inode *dir, struct dentry *d) {
			return vfs_create(&nop_mnt_idmap, dir, d, S_IFREG | mode, true);
		});
	}
	int mkdir(const std::string &path)
	{
		return in_dir(path, [&](struct inode *dir, struct dentry *d) {
			return vfs_mkdir(&nop_mnt_idmap, dir, d, 0755);
		});
	}
	int mknod(const std::string &path, umode_t mode, dev_t dev)
	{
		return in_dir(path, [&](struct inode *dir, struct dentry *d) {
			return vfs_mknod(&nop_mnt_idmap, dir, d, mode, dev);
		});
	}
	int symlink(const std::string &path, const std::string &target)
	{
		return in_dir(path, [&](struct inode *dir, struct dentry *d) {
			return vfs_symlink(&nop_mnt_idmap, dir, d, target.c_str());
		});
	}
	int unlink(const std::string &path)
	{
		return in_dir(path, [&](struct inode *dir, struct dentry *d) {
			return vfs_unlink(&nop_mnt_idmap, dir, d, nullptr);
		});
	}
	int rmdir(const std::string &path)
	{
		return in_dir(path, [&](struct inode *dir, struct dentry *d) {
			return vfs_rmdir(&nop_mnt_idmap, dir, d);
		});
	}
	int link(const std::string &from, const std::string &to)
	{
		struct dentry *old = at(from);
		int err = in_dir(to, [&](struct inode *dir, struct dentry *d) {
			return vfs_link(old, &nop_mnt_idmap, dir, d, nullptr);
		});
		dput(old);
		return err;
	}
	// Renames with the parents locked as the VFS callers lock them.
	int rename(const std::string &from, const std::string &to, unsigned int flags = 0)
	{
		struct dentry *a = at(from), *b = at(to);
		struct rename_request rd = {};
		rd.src_idmap = rd.dst_idmap = &nop_mnt_idmap;
		rd.src_dir = d_inode(a->d_parent);
		rd.src_dentry = a;
		rd.dst_dir = d_inode(b->d_parent);
		rd.dst_dentry = b;
		rd.flags = flags;
		// The parents as they were: a moved dentry has a new one afterwards.
		struct dentry *pa = a->d_parent, *pb = b->d_parent;
		lock_rename(pa, pb);
		int err = vfs_rename(&rd);
		unlock_rename(pa, pb);
		dput(a);
		dput(b);
		return err;
	}
	struct inode *get(const std::string &path) { return path_inode(sb, path); }
	long long size_of(const std::string &path)
	{
		struct inode *i = get(path);
		long long s = i ? i->i_size : -1;
		iput(i);
		return s;
	}
	unsigned int nlink_of(const std::string &path)
	{
		struct inode *i = get(path);
		unsigned int n = i ? i->i_nlink : ~0u;
		iput(i);
		return n;
	}
	umode_t mode_of(const std::string &path)
	{
		struct inode *i = get(path);
		umode_t m = i ? i->i_mode : 0;
		iput(i);
		return m;
	}
	long long root_size() { return root()->i_size; }
	bool exists(const std::string &path)
	{
		struct dentry *d = at(path);
		bool there = !IS_ERR_OR_NULL(d) && d_inode(d);
		if (!IS_ERR_OR_NULL(d))
			dput(d);
		return there;
	}
};

TEST_F(names, new_names_grow_their_directory_by_their_entry_and_directories_count_links)
{
	ASSERT_EQ(mkdir("d"), 0) << log.joined();
	EXPECT_EQ(size_of("d"), 160);
	EXPECT_EQ(nlink_of("d"), 2u);
	EXPECT_EQ(root()->i_nlink, 3u);
	EXPECT_EQ(root_size(), 160 + 64);
	ASSERT_EQ(mkdir("ninebytes"), 0);
	EXPECT_EQ(root_size(), 160 + 64 + 72);
	EXPECT_EQ(root()->i_nlink, 4u);

	std::string longest(255, 'n');
	ASSERT_EQ(create("d/" + longest), 0);
	EXPECT_TRUE(exists("d/" + longest));
	struct dentry *dd = walk(sb, "d");
	struct dentry *too_long = ktest_fs_lookup(dd, std::string(256, 'n').c_str());
	EXPECT_EQ(PTR_ERR(too_long), -ENAMETOOLONG);
	dput(dd);

	std::string target(4095, 't');
	ASSERT_EQ(symlink("s", target), 0);
	struct inode *s = get("s");
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(ubifs_inode(s)->data_len, 4095);
	EXPECT_EQ(s->i_size, 4095);
	iput(s);
	EXPECT_EQ(symlink("s2", std::string(4096, 't')), -ENAMETOOLONG);
	EXPECT_FALSE(exists("s2"));

	ASSERT_EQ(mknod("chr", S_IFCHR | 0600, MKDEV(0x123, 0x45678)), 0);
	ASSERT_EQ(mknod("fifo", S_IFIFO | 0600, 0), 0);
	ASSERT_EQ(link("s", "d/s-again"), 0);
	EXPECT_EQ(nlink_of("s"), 2u);

	long long before = root_size();
	ASSERT_NO_FATAL_FAILURE(remount_checked());
	EXPECT_EQ(root_size(), before);
	struct inode *chr = get("chr");
	ASSERT_NE(chr, nullptr);
	EXPECT_TRUE(S_ISCHR(chr->i_mode));
	EXPECT_EQ(chr->i_devno, MKDEV(0x123, 0x45678));
	EXPECT_EQ(ubifs_inode(chr)->data_len, 4);
	iput(chr);
	EXPECT_EQ(nlink_of("d/s-again"), 2u);
	EXPECT_EQ(nlink_of("d"), 2u);
}

TEST_F(names, an_open_tmpfile_is_an_orphan_until_it_is_linked)
{
	struct vfsmount *mnt = ktest_mount_new(sb, 0);
	ASSERT_NE(mnt, nullptr);
	struct path parent = {mnt, sb->s_root};
	int orphans = c->tot_orphans;
	long long before = root_size();
	struct file *f = kernel_tmpfile_open(&nop_mnt_idmap, &parent, S_IFREG | 0600, O_RDWR, current_cred());
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f) << log.joined();
	struct inode *inode = file_inode(f);
	EXPECT_EQ(inode->i_nlink, 0u);
	EXPECT_EQ(c->tot_orphans, orphans + 1);
	EXPECT_EQ(root_size(), before) << "no name yet";

	EXPECT_EQ(in_dir("named", [&](struct inode *dir, struct dentry *d) {
		return vfs_link(f->f_path.dentry, &nop_mnt_idmap, dir, d, nullptr);
	}), 0) << log.joined();
	EXPECT_EQ(inode->i_nlink, 1u);
	EXPECT_EQ(c->tot_orphans, orphans);
	EXPECT_EQ(root_size(), before + 64);
	fput(f);
	ktest_vfs_settle();
	ktest_mount_free(mnt);
	ASSERT_NO_FATAL_FAILURE(remount_checked());
	EXPECT_TRUE(exists("named"));
}

TEST_F(names, inode_numbers_warn_near_their_end_and_stop_before_it)
{
	c->highest_inum = 0xFFF00000;
	ASSERT_EQ(create("a"), 0);
	EXPECT_TRUE(log.contains("running out of inode numbers (current 4293918720, max 4294967040)")) << log.joined();
	c->highest_inum = 0xFFFFFF00;
	EXPECT_EQ(create("b"), -EINVAL);
	EXPECT_TRUE(log.contains("out of inode numbers"));
	EXPECT_FALSE(exists("b"));
	EXPECT_EQ(root_size(), 160 + 64);
}

TEST_F(names, removal_restores_sizes_and_links_and_works_on_a_full_volume)
{
	ASSERT_EQ(mkdir("d"), 0);
	ASSERT_EQ(create("d/f"), 0);
	ASSERT_EQ(create("g"), 0);
	long long budget_before = c->bi.idx_growth + c->bi.data_growth + c->bi.dd_growth;
	EXPECT_EQ(rmdir("d"), -ENOTEMPTY);
	EXPECT_EQ(c->bi.idx_growth + c->bi.data_growth + c->bi.dd_growth, budget_before);
	ASSERT_EQ(unlink("d/f"), 0);
	EXPECT_EQ(size_of("d"), 160);

	// Nothing can be budgeted any more: removal still goes on and clears the state.
	spin_lock(&c->space_lock);
	c->bi.nospace = c->bi.nospace_rp = 1;
	spin_unlock(&c->space_lock);
	EXPECT_EQ(create("h"), -ENOSPC);
	EXPECT_FALSE(log.contains("cannot create regular file")) << "a full volume is not reported";
	c->bi.nospace = c->bi.nospace_rp = 1;
	ASSERT_EQ(unlink("g"), 0) << log.joined();
	EXPECT_FALSE(c->bi.nospace);
	EXPECT_FALSE(c->bi.nospace_rp);
	ASSERT_EQ(rmdir("d"), 0);
	EXPECT_EQ(root()->i_nlink, 2u);
	EXPECT_EQ(root_size(), 160);
	ASSERT_NO_FATAL_FAILURE(remount_checked());
	EXPECT_FALSE(exists("g"));
	EXPECT_FALSE(exists("d"));
}

// No name is made in an encrypted directory: the refusal is reported.
TEST_F(names, a_file_in_an_encrypted_directory_is_refused_and_reported)
{
	ASSERT_EQ(mkdir("enc"), 0);
	// Looked up while still plain: lookups in an encrypted directory fail.
	struct dentry *d = at("enc/f");
	ASSERT_FALSE(IS_ERR(d));
	struct inode *dir = d_inode(d->d_parent);
	ubifs_inode(dir)->flags |= UBIFS_CRYPT_FL;
	log.clear();
	inode_lock(dir);
	int err = vfs_create(&nop_mnt_idmap, dir, d, S_IFREG | 0644, true);
	inode_unlock(dir);
	ubifs_inode(dir)->flags &= ~UBIFS_CRYPT_FL;
	dput(d);
	EXPECT_EQ(err, -EOPNOTSUPP);
	EXPECT_TRUE(log.contains("cannot create regular file, error -95")) << log.joined();
	EXPECT_FALSE(exists("enc/f"));
}

TEST_F(names, rename_moves_links_and_sizes_and_refuses_bad_flags_and_full_targets)
{
	ASSERT_EQ(mkdir("a"), 0);
	ASSERT_EQ(mkdir("b"), 0);
	ASSERT_EQ(mkdir("a/sub"), 0);
	ASSERT_EQ(create("a/f"), 0);
	ASSERT_EQ(create("a/g"), 0);
	ASSERT_EQ(mkdir("b/full"), 0);
	ASSERT_EQ(create("b/full/x"), 0);
	const long long held = c->bi.dd_growth;

	EXPECT_EQ(rename("a/f", "a/h", 8), -EINVAL);
	EXPECT_EQ(rename("a/sub", "b/full"), -ENOTEMPTY);
	EXPECT_TRUE(exists("a/sub"));
	EXPECT_EQ(c->bi.dd_growth, held) << "no budget left behind";

	// A file over a file: the directory loses the old entry's size, the replaced inode its link.
	long long a_size = size_of("a");
	struct inode *replaced = get("a/g");
	ASSERT_EQ(rename("a/f", "a/g"), 0) << log.joined();
	EXPECT_EQ(size_of("a"), a_size - 64);
	EXPECT_FALSE(exists("a/f"));
	EXPECT_EQ(replaced->i_nlink, 0u);
	iput(replaced);
	// The moved inode was clean: now dirty, holding its budget until it is written (here by a link).
	struct inode *moved = get("a/g");
	EXPECT_TRUE(ubifs_inode(moved)->dirty);
	iput(moved);
	EXPECT_GT(c->bi.dd_growth, held);
	ASSERT_EQ(link("a/g", "a/g2"), 0);
	EXPECT_EQ(c->bi.dd_growth, held);

	// A directory to another directory: one link moves.
	ASSERT_EQ(rename("a/sub", "b/sub"), 0);
	EXPECT_EQ(nlink_of("a"), 2u);
	EXPECT_EQ(nlink_of("b"), 4u);
	checked();
	// Over an empty directory: only the old parent loses a link, the replaced one has none left.
	ASSERT_EQ(mkdir("a/empty"), 0);
	ASSERT_EQ(unlink("b/full/x"), 0);
	struct inode *full = get("b/full");
	ASSERT_EQ(rename("a/empty", "b/full"), 0);
	EXPECT_EQ(full->i_nlink, 0u);
	iput(full);
	EXPECT_EQ(nlink_of("a"), 2u);
	EXPECT_EQ(nlink_of("b"), 4u);
	ASSERT_NO_FATAL_FAILURE(remount_checked());
	EXPECT_TRUE(exists("b/sub"));
	EXPECT_TRUE(exists("b/full"));
	EXPECT_FALSE(exists("a/empty"));
}

TEST_F(names, whiteout_and_exchange_keep_link_counts_in_one_write_each)
{
	ASSERT_EQ(mkdir("a"), 0);
	ASSERT_EQ(mkdir("b"), 0);
	ASSERT_EQ(create("a/f"), 0);
	ASSERT_EQ(mkdir("a/dir"), 0);
	long long a_size = size_of("a"), b_size = size_of("b");

	ASSERT_EQ(rename("a/f", "b/moved", RENAME_WHITEOUT), 0) << log.joined();
	struct inode *w = get("a/f");
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(w->i_mode, (umode_t)S_IFCHR) << "a character device with permissions 0";
	EXPECT_EQ(w->i_devno, (dev_t)0);
	EXPECT_EQ(ubifs_inode(w)->data_len, 4);
	iput(w);
	EXPECT_EQ(size_of("a"), a_size) << "the whiteout takes over the old entry";
	EXPECT_EQ(size_of("b"), b_size + 64);
	ASSERT_EQ(link("b/moved", "b/again"), 0);

	// A directory and a file across parents: one link moves; a journal call that fails before
	// writing (the head refuses after an error) moves none.
	c->ro_error = 1;
	EXPECT_EQ(rename("a/dir", "b/moved", RENAME_EXCHANGE), -EROFS);
	c->ro_error = 0;
	EXPECT_EQ(nlink_of("a"), 3u);
	EXPECT_EQ(nlink_of("b"), 2u);
	EXPECT_TRUE(S_ISDIR(mode_of("a/dir")));
	ASSERT_EQ(rename("a/dir", "b/moved", RENAME_EXCHANGE), 0) << log.joined();
	EXPECT_EQ(nlink_of("a"), 2u);
	EXPECT_EQ(nlink_of("b"), 3u);
	// The one write carried both parents: the medium has their new counts.
	ASSERT_NO_FATAL_FAILURE(remount_checked());
	EXPECT_EQ(nlink_of("a"), 2u);
	EXPECT_EQ(nlink_of("b"), 3u);
	EXPECT_TRUE(S_ISDIR(mode_of("b/moved")));
	// Within one directory no link moves.
	ASSERT_EQ(rename("b/moved", "b/again", RENAME_EXCHANGE), 0);
	EXPECT_EQ(nlink_of("b"), 3u);
	ASSERT_NO_FATAL_FAILURE(remount_checked());
	EXPECT_TRUE(S_ISDIR(mode_of("b/again")));
	EXPECT_TRUE(S_ISCHR(mode_of("a/f")));
}

TEST_F(names, attributes_keep_their_limits_and_totals)
{
	ASSERT_EQ(create("f"), 0);
	struct dentry *f = at("f");
	struct inode *host = d_inode(f);
	std::vector<u8> value(4097, 'v');
	EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, f, "user.big", value.data(), 4096, 0), 0) << log.joined();
	EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, f, "user.big2", value.data(), 4097, 0), -ERANGE);
	inode_lock(host);
	std::string name250 = "user." + std::string(250, 'n');
	EXPECT_EQ(ubifs_xattr_set(host, name250.c_str(), "x", 1, 0, true), 0);
	EXPECT_EQ(ubifs_xattr_set(host, (name250 + "n").c_str(), "x", 1, 0, true), -ENAMETOOLONG);
	EXPECT_EQ(ubifs_xattr_set(host, "user.big", "x", 1, XATTR_CREATE, true), -EEXIST);
	EXPECT_EQ(ubifs_xattr_set(host, "user.none", "x", 1, XATTR_REPLACE, true), -ENODATA);
	EXPECT_EQ(ubifs_xattr_remove(host, "user.none"), -ENODATA);
	EXPECT_EQ(ubifs_xattr_set(host, "user.four", "abcd", 4, 0, true), 0);
	EXPECT_EQ(ubifs_xattr_set(host, "user.empty", "", 0, 0, true), 0);
	EXPECT_EQ(ubifs_xattr_set(host, "trusted.t", "t", 1, 0, true), 0);
	inode_unlock(host);

	char small[3];
	EXPECT_EQ(ubifs_xattr_get(host, "user.four", small, 3), -ERANGE);
	EXPECT_EQ(ubifs_xattr_get(host, "user.four", nullptr, 0), 4);
	EXPECT_EQ(ubifs_xattr_get(host, "user.empty", nullptr, 0), 0);
	struct ubifs_inode *ui = ubifs_inode(host);
	EXPECT_EQ(ui->xattr_cnt, 5u);
	// The size query counts every name with its zero; a listing without CAP_SYS_ADMIN leaves "trusted." out.
	ssize_t all = vfs_listxattr(f, nullptr, 0);
	EXPECT_EQ(all, (ssize_t)(ui->xattr_names + ui->xattr_cnt));
	std::vector<char> buf((size_t)all);
	ASSERT_EQ(ubifs_listxattr(f, buf.data(), buf.size()), all);
	EXPECT_NE(std::string(buf.begin(), buf.end()).find("trusted.t"), std::string::npos);
	{
		as_user nobody(1000, 1000, 0);
		ssize_t shown = ubifs_listxattr(f, buf.data(), buf.size());
		EXPECT_EQ(shown, all - (ssize_t)sizeof("trusted.t"));
		EXPECT_EQ(std::string(buf.data(), (size_t)std::max<ssize_t>(shown, 0)).find("trusted."), std::string::npos);
		EXPECT_EQ(ubifs_listxattr(f, nullptr, 0), all);
	}
	EXPECT_EQ(ubifs_listxattr(f, buf.data(), (size_t)all - 1), -ERANGE);
	dput(f);
	ASSERT_NO_FATAL_FAILURE(remount_checked());
}

TEST_F(names, a_host_has_at_most_half_a_leb_of_attribute_inodes_and_too_many_go_one_by_one)
{
	// (65408 / 2) / 160 = 204 attributes fit one deletion.
	const int max = (c->leb_size / 2) / UBIFS_INO_NODE_SZ;
	ASSERT_EQ(max, 204);
	ASSERT_EQ(create("f"), 0);
	struct inode *host = get("f");
	inode_lock(host);
	for (int i = 0; i < max; i++)
		ASSERT_EQ(ubifs_xattr_set(host, ("user." + std::to_string(i)).c_str(), "v", 1, 0, true), 0) << i;
	EXPECT_EQ(ubifs_xattr_set(host, "user.over", "v", 1, 0, true), -ENOSPC);
	EXPECT_TRUE(log.contains("inode " + std::to_string(host->i_number) +
				 " already has too many xattrs (204), cannot create more"));
	inode_unlock(host);
	// One over the limit (as a volume of larger LEBs could leave it): removal goes one by one.
	ubifs_inode(host)->xattr_cnt += 1;
	EXPECT_EQ(ubifs_purge_xattrs(host), 0) << log.joined();
	EXPECT_TRUE(log.contains("has too many xattrs, doing a non-atomic deletion"));
	EXPECT_EQ(ubifs_inode(host)->xattr_cnt, 1u);
	ubifs_inode(host)->xattr_cnt = 0;
	EXPECT_EQ(ubifs_inode(host)->xattr_names, 0u);
	EXPECT_EQ(ubifs_inode(host)->xattr_size, 0u);
	iput(host);
}

TEST_F(names, attributes_beyond_one_deletion_go_only_with_the_last_name)
{
	ASSERT_EQ(create("f"), 0);
	ASSERT_EQ(link("f", "g"), 0);
	ASSERT_EQ(create("t"), 0);
	ASSERT_EQ(link("t", "u"), 0);
	for (const char *p : {"f", "t"}) {
		struct inode *host = get(p);
		inode_lock(host);
		ASSERT_EQ(ubifs_xattr_set(host, "user.a", "v", 1, 0, true), 0);
		inode_unlock(host);
		// As if the host had one attribute more than one deletion carries.
		ubifs_inode(host)->xattr_cnt += (unsigned int)ubifs_xattr_max_cnt(c);
		iput(host);
	}
	log.clear();
	// Unlinking one of two names, or renaming over it, keeps the file and its attributes.
	ASSERT_EQ(unlink("g"), 0);
	ASSERT_EQ(create("v"), 0);
	ASSERT_EQ(rename("v", "u"), 0);
	EXPECT_FALSE(log.contains("doing a non-atomic deletion")) << log.joined();
	for (const char *p : {"f", "t"}) {
		SCOPED_TRACE(p);
		struct inode *host = get(p);
		EXPECT_EQ(host->i_nlink, 1u);
		EXPECT_EQ(ubifs_xattr_get(host, "user.a", nullptr, 0), 1);
		iput(host);
	}
	// The last name takes them, one by one; the true count leaves with its host at once.
	struct inode *t = get("t");
	ubifs_inode(t)->xattr_cnt -= (unsigned int)ubifs_xattr_max_cnt(c);
	iput(t);
	ASSERT_EQ(unlink("t"), 0);
	EXPECT_FALSE(log.contains("doing a non-atomic deletion")) << log.joined();
	ASSERT_EQ(unlink("f"), 0);
	EXPECT_TRUE(log.contains("doing a non-atomic deletion")) << log.joined();

	// A rename over a target's last name, and over an empty directory, takes them too.
	for (bool dir : {false, true}) {
		SCOPED_TRACE(dir ? "directory" : "file");
		ASSERT_EQ(dir ? mkdir("w") : create("w"), 0);
		struct inode *w = get("w");
		inode_lock(w);
		ASSERT_EQ(ubifs_xattr_set(w, "user.a", "v", 1, 0, true), 0);
		inode_unlock(w);
		ubifs_inode(w)->xattr_cnt += (unsigned int)ubifs_xattr_max_cnt(c);
		iput(w);
		ASSERT_EQ(dir ? mkdir("v") : create("v"), 0);
		log.clear();
		ASSERT_EQ(rename("v", "w"), 0);
		EXPECT_TRUE(log.contains("doing a non-atomic deletion")) << log.joined();
		ASSERT_EQ(dir ? rmdir("w") : unlink("w"), 0);
	}
	ASSERT_NO_FATAL_FAILURE(remount_checked());
	EXPECT_FALSE(exists("f"));
	EXPECT_FALSE(exists("t"));
}

TEST_F(names, the_names_list_of_a_host_stays_within_64_kib)
{
	ASSERT_EQ(create("f"), 0);
	struct inode *host = get("f");
	// As if five attributes held 65530 name bytes: a 1-byte name would need 65530 + 5 + 2 bytes.
	ubifs_inode(host)->xattr_cnt = 5;
	ubifs_inode(host)->xattr_names = 65530;
	inode_lock(host);
	EXPECT_EQ(ubifs_xattr_set(host, "x", "v", 1, 0, true), -ENOSPC);
	EXPECT_TRUE(log.contains("total names length would become 65537, max. is 65536")) << log.joined();
	ubifs_inode(host)->xattr_names = 65529;
	log.clear();
	EXPECT_EQ(ubifs_xattr_set(host, "x", "v", 1, 0, true), 0) << log.joined();
	inode_unlock(host);
	ubifs_inode(host)->xattr_cnt = 1;
	ubifs_inode(host)->xattr_names = 1;
	iput(host);
}

} // namespace
