// Ramfs: mount options and their display, file data that only the page
// cache holds (and that memory pressure leaves alone), symbolic links,
// pinned entries, the tree operations through the VFS, special nodes,
// size changes and unnamed temporary files.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <zelvo/ramfs.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/mount.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/cred.h>
#include <zelvo/pagemap.h>
#include <zelvo/shrinker.h>
#include <zelvo/swap.h>
#include <zelvo/seq_file.h>
#include <zelvo/delayed_call.h>
#include <zelvo/kdev_t.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>

namespace {

// Mounts fresh instances of an in-memory filesystem, drives them with in-kernel VFS calls, and
// checks the error codes and the inode, dentry and page-cache state left behind. The tree helpers
// build on one lookup, which takes the directory lock itself, so no caller may hold that lock when
// using them. A dentry handed to a test carries a reference that the test drops, while the mounts
// are collected by the fixture and released after the test body. Before checking what survives or
// disappears, a test gives up its own file and dentry references, because these alone would keep
// objects alive.
struct ramfs : ::testing::Test {
	// Holds one reference for each successful mount, which TearDown drops, so a test must not call
	// mntput on these itself.
	std::vector<struct vfsmount *> mounts;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		// -EBUSY is accepted too, so a type that is already registered does not fail the suite.
		int err = register_filesystem(&ramfs_fs_type);
		ASSERT_TRUE(err == 0 || err == -EBUSY) << err;
	}
	void TearDown() override
	{
		for (auto *m : mounts)
			mntput(m);
		ktest_vfs_settle();
	}
	// A new instance with the comma-separated options, or the error pointer of the failure.
	struct vfsmount *mount(const std::string &opts)
	{
		std::string data = opts;
		// The options go in through a writable copy, because opts is const and the mount call
		// takes a plain char pointer. An empty string becomes null, meaning no option data at all.
		struct vfsmount *mnt = vfs_kern_mount(&ramfs_fs_type, 0, "ramfs", opts.empty() ? nullptr : data.data());
		// An error pointer must stay out of the list, or TearDown would hand it to mntput.
		if (!IS_ERR(mnt))
			mounts.push_back(mnt);
		return mnt;
	}
	struct vfsmount *must_mount(const std::string &opts = "")
	{
		struct vfsmount *mnt = mount(opts);
		// EXPECT is used because gtest's ASSERT macros return without a value and so cannot appear
		// in a function that returns one. The failure is recorded and the caller gets null.
		EXPECT_FALSE(IS_ERR(mnt)) << PTR_ERR(mnt);
		return IS_ERR(mnt) ? nullptr : mnt;
	}
	static std::string shown(struct vfsmount *mnt)
	{
		static char buf[256];
		// The hand-made seq_file has just a buffer and its size. show_options advances count, so
		// the string is built from that length and needs no terminator.
		struct seq_file m = {.buf = buf, .size = sizeof(buf)};
		EXPECT_EQ(mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root), 0);
		return std::string(buf, m.count);
	}
	// The dentry of name under parent (positive or not), with the caller's reference.
	static struct dentry *at(struct dentry *parent, const char *name)
	{
		// The lookup must run under the parent's inode lock. A missing name is no error: it gives
		// a dentry whose d_inode is null, ready for a creation.
		inode_lock(parent->d_inode);
		struct dentry *d = lookup_one_len(name, parent, (int)strlen(name));
		inode_unlock(parent->d_inode);
		EXPECT_FALSE(IS_ERR(d));
		return d;
	}
	// Creates name under parent with the VFS call for its kind: 0 or the error; *out keeps a reference.
	static int make(struct dentry *parent, const char *name, umode_t mode, struct dentry **out = nullptr,
			const char *target = nullptr, dev_t dev = 0)
	{
		struct inode *dir = parent->d_inode;
		// The lookup locks and unlocks the same directory, so it has to finish before the
		// inode_lock below; nesting the two would deadlock.
		struct dentry *d = at(parent, name);
		int err;
		inode_lock(dir);
		// A target takes precedence over mode, so symlink callers may pass mode 0. Directories and
		// regular files get the permission bits only, as the call implies the type, while
		// vfs_mknod needs the whole mode to tell a device from a fifo.
		if (target)
			err = vfs_symlink(&nop_mnt_idmap, dir, d, target);
		else if (S_ISDIR(mode))
			err = vfs_mkdir(&nop_mnt_idmap, dir, d, mode & 07777);
		else if (S_ISREG(mode))
			err = vfs_create(&nop_mnt_idmap, dir, d, mode & 07777, true);
		else
			err = vfs_mknod(&nop_mnt_idmap, dir, d, mode, dev);
		inode_unlock(dir);
		// The lookup's reference moves to the caller only on success. On an error *out keeps its
		// old value and the reference is dropped here.
		if (out && !err)
			*out = d;
		else
			dput(d);
		return err;
	}
	static int remove(struct dentry *parent, const char *name)
	{
		struct dentry *d = at(parent, name);
		struct inode *dir = parent->d_inode;
		inode_lock(dir);
		// d_inode is tested first because a missing name has no mode to read; such a name goes to
		// vfs_unlink, whose error is returned.
		int err = d->d_inode && S_ISDIR(d->d_inode->i_mode) ? vfs_rmdir(&nop_mnt_idmap, dir, d)
								    : vfs_unlink(&nop_mnt_idmap, dir, d, nullptr);
		inode_unlock(dir);
		dput(d);
		return err;
	}
	static struct file *open(struct vfsmount *mnt, struct dentry *d)
	{
		struct path p = {mnt, d};
		struct file *f = dentry_open(&p, O_RDWR, current_cred());
		EXPECT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		return IS_ERR(f) ? nullptr : f;
	}
	static std::string read_all(struct file *f, size_t len)
	{
		std::string s(len, '\0');
		loff_t pos = 0;
		ssize_t n = kernel_read(f, s.data(), len, &pos);
		EXPECT_GE(n, 0);
		// The string shrinks to what was read, so asking for more than the file holds still
		// compares equal to its contents. A failed read gives an empty string.
		s.resize(n < 0 ? 0 : (size_t)n);
		return s;
	}
	static size_t inode_count(struct super_block *sb)
	{
		size_t n = 0;
		struct inode *inode;
		// The count covers every inode on the superblock's list, the root's included, so tests
		// compare it before and after a change.
		list_for_each_entry(inode, &sb->s_inodes, i_sb_link)
			n++;
		return n;
	}
};

// Bytes that differ from page to page, so a lost or moved page shows.
std::string pattern(size_t len)
{
	std::string s(len, '\0');
	// The i / 4096 term shifts the sequence by one more letter on each page: pages 0 to 3 start
	// with a, v, q and l.
	for (size_t i = 0; i < len; i++)
		s[i] = (char)('a' + (i * 7 + i / 4096) % 26);
	return s;
}

} // namespace

TEST_F(ramfs, mount_options_set_the_root_mode_and_others_are_ignored)
{
	// The mode is read as octal and cut to 07777, so 177777 gives 7777. It is shown only when it
	// differs from 0755, even if 0755 was given explicitly. The digit 8 and the trailing x are
	// errors, while unknown options pass.
	struct {
		const char *opts;
		int error;
		umode_t root_mode;
		const char *show;
	} cases[] = {
		{"", 0, S_IFDIR | 0755, ""},
		{"mode=1777", 0, S_IFDIR | 01777, ",mode=1777"},
		{"mode=0755", 0, S_IFDIR | 0755, ""},
		{"mode=177777", 0, S_IFDIR | 07777, ",mode=7777"},
		{"size=10m", 0, S_IFDIR | 0755, ""},
		{"size=10m,nr_inodes=5,mode=700,huge=always,noswap", 0, S_IFDIR | 0700, ",mode=700"},
		{"mode=12x", -EINVAL, 0, nullptr},
		{"mode=8", -EINVAL, 0, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.opts);
		struct vfsmount *mnt = mount(c.opts);
		if (c.error) {
			EXPECT_EQ(PTR_ERR(mnt), c.error);
			continue;
		}
		ASSERT_FALSE(IS_ERR(mnt)) << PTR_ERR(mnt);
		EXPECT_EQ(mnt->mnt_root->d_inode->i_mode, c.root_mode);
		EXPECT_EQ(shown(mnt), c.show);
	}
	struct super_block *sb = must_mount()->mnt_sb;
	EXPECT_EQ(sb->s_magic, 0x858458f6u);
	EXPECT_EQ(sb->s_blocksize, 4096u);
	EXPECT_EQ(sb->s_maxbytes, 0xFFFFFFFF000LL);
	EXPECT_TRUE(sb->s_type->fs_flags & FS_USERNS_MOUNT);
	// Each mount is a new instance.
	EXPECT_NE(must_mount()->mnt_sb, sb);
}

TEST_F(ramfs, file_data_stays_under_memory_pressure_until_removed)
{
	struct vfsmount *mnt = must_mount();
	struct super_block *sb = mnt->mnt_sb;
	struct dentry *d = nullptr;
	ASSERT_EQ(make(mnt->mnt_root, "data", S_IFREG | 0644, &d), 0);
	struct address_space *mapping = d->d_inode->i_map;
	EXPECT_EQ(mapping->a_ops, &ram_aops);
	// This flag on the mapping is what makes folio_evictable() false for its pages further down.
	EXPECT_TRUE(test_bit(AS_UNEVICTABLE, &mapping->flags));

	const std::string text = pattern(3 * 4096 + 123);
	struct file *f = open(mnt, d);
	ASSERT_NE(f, nullptr);
	loff_t pos = 0;
	EXPECT_EQ(kernel_write(f, text.data(), text.size(), &pos), (ssize_t)text.size());
	EXPECT_EQ(d->d_inode->i_size, (loff_t)text.size());
	// 3 * 4096 + 123 bytes fill three pages and start a fourth.
	EXPECT_EQ(mapping->nrpages, 4u);
	// Our references go before the pressure starts; otherwise they, and not the filesystem's pin,
	// could be what keeps the entry alive.
	fput(f);
	dput(d);
	ktest_vfs_settle();

	// What memory pressure can take from the page cache and the caches:
	// nothing of a ramfs file, whose only copy this is.
	lru_drain_all_cpus();
	struct folio *folio = filemap_get_folio(mapping, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(folio));
	EXPECT_FALSE(folio_evictable(folio));
	// The lookup took a reference, and it must go before the drop, since a page held by an extra
	// user could stay for that reason alone.
	put_page(&folio->page);
	drop_pagecache_of_super(sb, nullptr);
	drop_slab_caches();
	shrink_dcache_sb(sb);
	EXPECT_EQ(mapping->nrpages, 4u);

	d = at(mnt->mnt_root, "data");
	ASSERT_NE(d->d_inode, nullptr) << "the pinned entry outlives every cache shrink";
	f = open(mnt, d);
	ASSERT_NE(f, nullptr);
	// Ten bytes more than the file holds are requested, so a wrong end of file would show as well
	// as wrong data.
	EXPECT_EQ(read_all(f, text.size() + 10), text);
	fput(f);
	dput(d);
	ktest_vfs_settle();

	size_t before = inode_count(sb);
	EXPECT_EQ(remove(mnt->mnt_root, "data"), 0);
	ktest_vfs_settle();
	EXPECT_EQ(inode_count(sb), before - 1) << "the last reference evicts the inode at once";
	d = at(mnt->mnt_root, "data");
	EXPECT_EQ(d->d_inode, nullptr);
	dput(d);
}

TEST_F(ramfs, size_changes_drop_and_zero_the_tail)
{
	struct vfsmount *mnt = must_mount();
	struct dentry *d = nullptr;
	ASSERT_EQ(make(mnt->mnt_root, "f", S_IFREG | 0600, &d), 0);
	struct file *f = open(mnt, d);
	ASSERT_NE(f, nullptr);
	const std::string text = pattern(2 * 4096);
	loff_t pos = 0;
	ASSERT_EQ(kernel_write(f, text.data(), text.size(), &pos), (ssize_t)text.size());

	struct iattr attr = {};
	attr.ia_valid = ATTR_SIZE;
	// Cutting 8192 bytes to 100 frees the second page and keeps the first, hence one page left.
	attr.ia_size = 100;
	inode_lock(d->d_inode);
	EXPECT_EQ(d->d_inode->i_op->setattr(&nop_mnt_idmap, d, &attr), 0);
	inode_unlock(d->d_inode);
	EXPECT_EQ(d->d_inode->i_map->nrpages, 1u);
	// Growing to 200 exposes bytes 100 to 199 of the page that stayed cached. They held pattern
	// text before the cut, so they read as zeros only if the old tail was cleared.
	attr.ia_size = 200;
	inode_lock(d->d_inode);
	EXPECT_EQ(d->d_inode->i_op->setattr(&nop_mnt_idmap, d, &attr), 0);
	inode_unlock(d->d_inode);
	EXPECT_EQ(read_all(f, 4096), text.substr(0, 100) + std::string(100, '\0'));
	fput(f);
	dput(d);
}

TEST_F(ramfs, symlinks_keep_their_whole_target)
{
	struct vfsmount *mnt = must_mount();
	const std::string targets[] = {"x", "../some/where/else", std::string(3000, 't') + "/end"};
	int i = 0;
	for (auto &target : targets) {
		std::string name = "l" + std::to_string(i++);
		struct dentry *d = nullptr;
		ASSERT_EQ(make(mnt->mnt_root, name.c_str(), 0, &d, target.c_str()), 0);
		struct inode *inode = d->d_inode;
		EXPECT_EQ(inode->i_mode, S_IFLNK | 0777);
		// get_link returns a plain kernel pointer into the target's page, so that page must not
		// come from high memory, which has no permanent mapping.
		EXPECT_EQ(mapping_gfp_mask(inode->i_map) & __GFP_HIGHMEM, 0u);
		DEFINE_DELAYED_CALL(done);
		const char *link = inode->i_op->get_link(d, inode, &done);
		ASSERT_FALSE(IS_ERR(link));
		EXPECT_EQ(std::string(link), target);
		// The delayed call releases what get_link kept for the string, so link may not be used
		// after it.
		do_delayed_call(&done);
		dput(d);
	}
}

TEST_F(ramfs, tree_operations_through_the_vfs)
{
	struct vfsmount *mnt = must_mount();
	struct dentry *root = mnt->mnt_root;
	struct dentry *dir = nullptr, *file = nullptr;

	ASSERT_EQ(make(root, "d", S_IFDIR | 0755, &dir), 0);
	// A directory starts with two links, its name and its own "."; the ".." of each subdirectory
	// adds one to the parent.
	EXPECT_EQ(root->d_inode->i_nlink, 3u);
	EXPECT_EQ(dir->d_inode->i_nlink, 2u);
	ASSERT_EQ(make(dir, "f", S_IFREG | 0644, &file), 0);
	// Ours and the pin that keeps an entry with no backing store alive.
	EXPECT_EQ(d_count(file), 2);
	EXPECT_EQ(make(dir, "f", S_IFREG | 0644), -EEXIST);

	struct dentry *g = at(dir, "g");
	inode_lock(dir->d_inode);
	EXPECT_EQ(vfs_link(file, &nop_mnt_idmap, dir->d_inode, g, nullptr), 0);
	inode_unlock(dir->d_inode);
	EXPECT_EQ(file->d_inode->i_nlink, 2u);
	EXPECT_EQ(g->d_inode, file->d_inode);

	// The destination is looked up before lock_rename, which takes both directory locks, because
	// the helper needs root's lock itself.
	struct dentry *h = at(root, "h");
	lock_rename(dir, root);
	struct rename_request rd = {};
	rd.src_idmap = rd.dst_idmap = &nop_mnt_idmap;
	rd.src_dir = dir->d_inode;
	rd.src_dentry = g;
	rd.dst_dir = root->d_inode;
	rd.dst_dentry = h;
	EXPECT_EQ(vfs_rename(&rd), 0);
	unlock_rename(dir, root);
	// The rename moves the source dentry itself: g now carries the new name and parent, and h was
	// only the negative placeholder.
	EXPECT_EQ(g->d_parent, root);
	EXPECT_STREQ((const char *)g->d_name.name, "h");
	dput(h);
	dput(g);

	// "f" is still inside, so the directory cannot go yet. Once it is unlinked and "h" has been
	// moved out, the same call succeeds below.
	EXPECT_EQ(remove(root, "d"), -ENOTEMPTY);
	EXPECT_EQ(remove(dir, "f"), 0);
	EXPECT_TRUE(d_unhashed(file)) << "an unlinked entry we still hold leaves the tree";
	dput(file);
	struct dentry *gone = at(dir, "f");
	EXPECT_EQ(gone->d_inode, nullptr);
	dput(gone);
	struct dentry *moved = at(root, "h");
	ASSERT_NE(moved->d_inode, nullptr);
	// The link had raised the count to 2, the rename left it alone, and unlinking "f" brought it
	// back to 1.
	EXPECT_EQ(moved->d_inode->i_nlink, 1u);
	dput(moved);
	EXPECT_EQ(remove(root, "h"), 0);
	dput(dir);
	EXPECT_EQ(remove(root, "d"), 0);
	EXPECT_EQ(root->d_inode->i_nlink, 2u);
}

TEST_F(ramfs, special_nodes_and_unnamed_temporary_files)
{
	struct vfsmount *mnt = must_mount();
	struct dentry *root = mnt->mnt_root, *d = nullptr;

	ASSERT_EQ(make(root, "tty", S_IFCHR | 0644, &d, nullptr, MKDEV(4, 64)), 0);
	EXPECT_EQ(d->d_inode->i_mode, S_IFCHR | 0644);
	EXPECT_EQ(d->d_inode->i_devno, MKDEV(4, 64));
	dput(d);
	ASSERT_EQ(make(root, "fifo", S_IFIFO | 0600, &d), 0);
	EXPECT_TRUE(S_ISFIFO(d->d_inode->i_mode));
	dput(d);

	// The tmpfile method is called directly, so the test prepares the file itself: an empty file,
	// a mount reference and a new dentry without an inode.
	struct file *f = alloc_empty_file(O_RDWR, current_cred());
	ASSERT_FALSE(IS_ERR(f));
	struct qstr slash = qstr_init("/", 1);
	// fput drops the file's path references, so the file needs a mount reference of its own
	// besides the fixture's.
	f->f_path.mnt = mntget(mnt);
	f->f_path.dentry = d_alloc(root, &slash);
	ASSERT_NE(f->f_path.dentry, nullptr);
	f->f_mode |= FMODE_READ | FMODE_WRITE;
	EXPECT_EQ(root->d_inode->i_op->tmpfile(&nop_mnt_idmap, root->d_inode, f, S_IFREG | 0600), 0);
	struct inode *inode = file_inode(f);
	ASSERT_NE(inode, nullptr);
	EXPECT_EQ(inode->i_nlink, 0u);
	EXPECT_EQ(inode->i_fops, &ramfs_file_operations);
	loff_t pos = 0;
	EXPECT_EQ(kernel_write(f, "scratch", 7, &pos), 7);
	EXPECT_EQ(read_all(f, 16), "scratch");
	fput(f);
}

TEST_F(ramfs, dentry_create_makes_and_opens_a_regular_file_only_once)
{
	struct vfsmount *mnt = must_mount();
	struct dentry *root = mnt->mnt_root;
	struct dentry *d = at(root, "made");
	struct path p = {mnt, d};

	// dentry_create creates an entry in the directory, so the caller holds the parent's lock
	// around it.
	inode_lock(root->d_inode);
	struct file *f = dentry_create(&p, O_RDWR, S_IFREG | 0640, current_cred());
	inode_unlock(root->d_inode);
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	ASSERT_NE(d->d_inode, nullptr) << "the dentry became positive";
	EXPECT_EQ(d->d_inode->i_mode, S_IFREG | 0640);
	EXPECT_EQ(file_inode(f), d->d_inode);
	loff_t pos = 0;
	EXPECT_EQ(kernel_write(f, "fresh", 5, &pos), 5);
	EXPECT_EQ(read_all(f, 16), "fresh");
	fput(f);

	// The name exists now: an exclusive creation is refused and nothing is opened.
	inode_lock(root->d_inode);
	// The mode differs from the first call on purpose: 0640 afterwards shows that the refused call
	// changed nothing. f is an error pointer now, so there is no file to put.
	f = dentry_create(&p, O_RDWR, S_IFREG | 0600, current_cred());
	inode_unlock(root->d_inode);
	EXPECT_EQ(PTR_ERR(f), -EEXIST);
	EXPECT_EQ(d->d_inode->i_mode, S_IFREG | 0640) << "the file is untouched";
	dput(d);
}
