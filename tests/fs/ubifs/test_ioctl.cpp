// Inode attribute flags: the on-flash flags' images in the generic inode
// flags and in the file attributes user space reads, the refusals of set
// requests, and the file system's ioctls, over a bare in-memory inode and
// dentry; then set requests on the inodes of a mounted image: the flags,
// the change time, the dirty state and the budget each leaves.
#include <memory>

#include "mount_test.h"

#include <zelvo/dcache.h>
#include <zelvo/fileattr.h>

using namespace ubifstest;

namespace {

struct bare_inode {
	std::unique_ptr<struct ubifs_inode> ui = std::make_unique<struct ubifs_inode>();
	std::unique_ptr<struct dentry> d = std::make_unique<struct dentry>();
	struct inode *inode() { return &ui->vfs_inode; }
	explicit bare_inode(unsigned int type, int flags)
	{
		ui->flags = flags;
		d->d_flags = type;
		d->d_inode = &ui->vfs_inode;
	}
};

struct row {
	int ubifs;
	unsigned int generic;
	u32 attr;
};
const row rows[] = {
	{UBIFS_COMPR_FL, 0, FS_COMPR_FL},
	{UBIFS_SYNC_FL, IFL_SYNC, FS_SYNC_FL},
	{UBIFS_IMMUTABLE_FL, IFL_IMMUTABLE, FS_IMMUTABLE_FL},
	{UBIFS_APPEND_FL, IFL_APPEND, FS_APPEND_FL},
	{UBIFS_DIRSYNC_FL, IFL_DIRSYNC, FS_DIRSYNC_FL},
	{UBIFS_XATTR_FL, 0, 0},
	{UBIFS_CRYPT_FL, IFL_ENCRYPTED, FS_ENCRYPT_FL},
};

TEST(ubifs_flags, EachFlagMapsToItsGenericAndAttributeImage)
{
	for (const row &r : rows) {
		SCOPED_TRACE(r.ubifs);
		bare_inode b(DCACHE_REGULAR_TYPE, r.ubifs);
		// Flags the VFS owns survive; the file system's own are recomputed.
		b.inode()->i_attr_flags = IFL_NOATIME | IFL_SYNC | IFL_IMMUTABLE | IFL_APPEND | IFL_DIRSYNC | IFL_ENCRYPTED;
		ubifs_set_inode_flags(b.inode());
		EXPECT_EQ(b.inode()->i_attr_flags, IFL_NOATIME | r.generic);

		struct fileattr fa;
		ASSERT_EQ(ubifs_fileattr_get(b.d.get(), &fa), 0);
		EXPECT_TRUE(fa.flags_valid);
		EXPECT_EQ(fa.flags, r.attr);
	}

	bare_inode all(DCACHE_DIRECTORY_TYPE, 0x7f);
	ubifs_set_inode_flags(all.inode());
	EXPECT_EQ(all.inode()->i_attr_flags, (unsigned int)(IFL_SYNC | IFL_IMMUTABLE | IFL_APPEND | IFL_DIRSYNC | IFL_ENCRYPTED));
	struct fileattr fa;
	ASSERT_EQ(ubifs_fileattr_get(all.d.get(), &fa), 0);
	EXPECT_EQ(fa.flags, 0x1083Cu);
	// The extended view carries the common ones.
	EXPECT_EQ(fa.fsx_xflags, (u32)(FS_XFLAG_SYNC | FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND));
}

TEST(ubifs_flags, SpecialFilesHaveNoAttributes)
{
	bare_inode fifo(DCACHE_SPECIAL_TYPE, UBIFS_SYNC_FL);
	struct fileattr fa = {};
	EXPECT_EQ(ubifs_fileattr_get(fifo.d.get(), &fa), -ENOTTY);
}

// Refusals come before any budget: a bare inode on no file system shows it.
TEST(ubifs_flags, SetRequestsOutsideTheSettableFlagsAreRefused)
{
	bare_inode fifo(DCACHE_SPECIAL_TYPE, 0);
	struct fileattr fa = {};
	fileattr_fill_flags(&fa, FS_SYNC_FL);
	EXPECT_EQ(ubifs_fileattr_set(nullptr, fifo.d.get(), &fa), -ENOTTY);

	bare_inode b(DCACHE_REGULAR_TYPE, UBIFS_SYNC_FL);
	b.inode()->i_mode = S_IFREG | 0644;
	struct {
		u32 flags;
		bool fsx;
		u32 xflags, extsize, projid, cowextsize;
	} cases[] = {
		{FS_NODUMP_FL, false, 0, 0, 0, 0},
		{FS_NOATIME_FL, false, 0, 0, 0, 0},
		{0x1, false, 0, 0, 0, 0},
		{0x00020000, false, 0, 0, 0, 0},
		{FS_SYNC_FL | 0x80000000, false, 0, 0, 0, 0},
		{0, true, FS_XFLAG_EXTSIZE, 0, 0, 0},
		{0, true, FS_XFLAG_COWEXTSIZE, 0, 0, 0},
		{0, true, 0, 4096, 0, 0},
		{0, true, 0, 0, 1, 0},
		{0, true, 0, 0, 0, 4096},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(std::to_string(k.flags) + "/" + std::to_string(k.xflags));
		struct fileattr req = {};
		req.flags = k.flags;
		req.flags_valid = !k.fsx;
		req.fsx_valid = k.fsx;
		req.fsx_xflags = k.xflags;
		req.fsx_extsize = k.extsize;
		req.fsx_projid = k.projid;
		req.fsx_cowextsize = k.cowextsize;
		EXPECT_EQ(ubifs_fileattr_set(nullptr, b.d.get(), &req), -EOPNOTSUPP);
		EXPECT_EQ(b.ui->flags, UBIFS_SYNC_FL) << "nothing changed";
	}
}

TEST(ubifs_flags, EncryptionRequestsAreRefusedAndOthersUnknown)
{
	struct ubifs_info info = {};
	struct super_block sb = {};
	sb.s_fs_info = &info;
	bare_inode b(DCACHE_REGULAR_TYPE, 0);
	b.inode()->i_super = &sb;
	struct file f = {};
	f.f_inode = b.inode();

	for (unsigned int cmd : {0x400C6613u, 0x800C6615u, 0xC0096616u, 0xC0506617u, 0xC0406618u, 0xC0406619u,
				 0xC080661Au, 0x4010661Bu})
		EXPECT_EQ(ubifs_ioctl(&f, cmd, 0), -EOPNOTSUPP) << std::hex << cmd;
	// Neighbours of the numbers and the flag requests the VFS serves itself.
	for (unsigned int cmd : {0x400C6614u, 0x4010661Cu, 0x80086601u, 0x40086602u, 0u})
		EXPECT_EQ(ubifs_ioctl(&f, cmd, 0), -ENOTTY) << std::hex << cmd;
}

struct ubifs_setflags : mount_suite {
	struct super_block *sb = nullptr;
	struct ubifs_info *c = nullptr;
	void SetUp() override
	{
		mount_suite::SetUp();
		ro_volume(ro_image("lzo"));
		// Read-write: a sync flag writes the inode through the journal.
		sb = mount_ubifs_src(this, "ubi0:rootfs", 0);
		ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
		c = info(sb);
	}
	void TearDown() override
	{
		// The dirty inodes' budgets go back as their write-back would return them.
		for (struct dentry *d : held) {
			struct ubifs_inode *ui = ubifs_inode(d_inode(d));
			if (ui->dirty) {
				ubifs_release_dirty_inode_budget(c, ui);
				ui->dirty = 0;
			}
			dput(d);
		}
		held.clear();
		EXPECT_EQ(c->bi.dd_growth, 0);
		mount_suite::TearDown();
	}
	std::vector<struct dentry *> held;
	struct dentry *at(const std::string &path)
	{
		struct dentry *d = walk(sb, path);
		EXPECT_FALSE(IS_ERR_OR_NULL(d)) << path;
		held.push_back(d);
		return d;
	}
	int set(struct dentry *d, u32 flags)
	{
		struct fileattr fa;
		fileattr_fill_flags(&fa, flags);
		return ubifs_fileattr_set(nullptr, d, &fa);
	}
	static u32 get(struct dentry *d)
	{
		struct fileattr fa;
		EXPECT_EQ(ubifs_fileattr_get(d, &fa), 0);
		return fa.flags;
	}
};

TEST_F(ubifs_setflags, ImmutableSetsBothFlagsTheChangeTimeAndTheDirtyState)
{
	struct dentry *d = at("data/text");
	struct inode *inode = d_inode(d);
	struct ubifs_inode *ui = ubifs_inode(inode);
	ASSERT_FALSE(ui->dirty);
	const struct timespec64 old = {0x7fff0000, 7};
	inode->i_ctime_ts = old;
	long long dd = c->bi.dd_growth;

	ASSERT_EQ(set(d, FS_IMMUTABLE_FL), 0);
	EXPECT_EQ(ui->flags & UBIFS_IMMUTABLE_FL, UBIFS_IMMUTABLE_FL);
	EXPECT_TRUE(inode->i_attr_flags & IFL_IMMUTABLE);
	EXPECT_TRUE(inode->i_ctime_ts.tv_sec != old.tv_sec || inode->i_ctime_ts.tv_nsec != old.tv_nsec);
	EXPECT_TRUE(ui->dirty);
	EXPECT_TRUE(inode->i_state_bits & IST_DIRTY_SYNC);
	EXPECT_EQ(c->bi.dd_growth, dd + c->bi.inode_budget) << "the dirty inode keeps its budget";
	EXPECT_EQ(get(d), (u32)FS_IMMUTABLE_FL);

	// Dirty already: the new budget is given back; the encrypted bit is ignored.
	ASSERT_EQ(set(d, FS_COMPR_FL | FS_APPEND_FL | FS_ENCRYPT_FL), 0);
	EXPECT_EQ(c->bi.dd_growth, dd + c->bi.inode_budget);
	EXPECT_EQ(ui->flags & 0x7f, UBIFS_COMPR_FL | UBIFS_APPEND_FL);
	EXPECT_EQ(inode->i_attr_flags & (IFL_IMMUTABLE | IFL_APPEND | IFL_ENCRYPTED), (unsigned int)IFL_APPEND);
}

TEST_F(ubifs_setflags, DirsyncTakesOnlyOnDirectoriesAndTheEncryptedFlagStays)
{
	struct dentry *file = at("etc/hostname");
	ASSERT_EQ(set(file, FS_DIRSYNC_FL), 0);
	EXPECT_EQ(ubifs_inode(d_inode(file))->flags & UBIFS_DIRSYNC_FL, 0);
	EXPECT_FALSE(d_inode(file)->i_attr_flags & IFL_DIRSYNC);

	struct dentry *dir = at("data");
	ASSERT_EQ(set(dir, FS_DIRSYNC_FL), 0);
	EXPECT_EQ(ubifs_inode(d_inode(dir))->flags & UBIFS_DIRSYNC_FL, UBIFS_DIRSYNC_FL);
	EXPECT_TRUE(d_inode(dir)->i_attr_flags & IFL_DIRSYNC);
	EXPECT_EQ(get(dir) & FS_DIRSYNC_FL, (u32)FS_DIRSYNC_FL);

	// An encrypted inode reports it, and a clear-all keeps it.
	struct ubifs_inode *ui = ubifs_inode(d_inode(dir));
	ui->flags |= UBIFS_CRYPT_FL;
	EXPECT_EQ(get(dir), (u32)(FS_DIRSYNC_FL | FS_ENCRYPT_FL));
	ASSERT_EQ(set(dir, 0), 0);
	EXPECT_EQ(ui->flags & 0x7f, UBIFS_CRYPT_FL);
	EXPECT_EQ(get(dir), (u32)FS_ENCRYPT_FL);
	EXPECT_TRUE(d_inode(dir)->i_attr_flags & IFL_ENCRYPTED);
	ui->flags &= ~UBIFS_CRYPT_FL;
}

TEST_F(ubifs_setflags, TheBudgetCountsInlineDataAndASyncInodeIsWrittenAtOnce)
{
	// A symbolic link's target is inline data: its budget grows by it, rounded to 8.
	struct dentry *link = at("data/link");
	struct ubifs_inode *ui = ubifs_inode(d_inode(link));
	ASSERT_EQ(ui->data_len, 15);
	long long dd = c->bi.dd_growth;
	ASSERT_EQ(set(link, FS_APPEND_FL), 0);
	EXPECT_EQ(c->bi.dd_growth, dd + c->bi.inode_budget + 16);

	// The sync flag makes the change written before the call returns.
	struct dentry *text = at("data/text");
	ASSERT_EQ(set(text, FS_SYNC_FL), 0);
	EXPECT_TRUE(d_inode(text)->i_attr_flags & IFL_SYNC);
	EXPECT_FALSE(d_inode(text)->i_state_bits & IST_DIRTY_SYNC) << "written out";
}

// The generic attribute and ioctl calls reach these operations through the inode's tables.
TEST_F(ubifs_setflags, TheVfsReachesTheFlagOperationsOfFilesAndDirectories)
{
	struct fileattr fa;
	EXPECT_EQ(vfs_fileattr_get(at("fifo"), &fa), -ENOTTY);
	for (const char *path : {"data/text", "data"}) {
		SCOPED_TRACE(path);
		struct dentry *d = at(path);
		ubifs_inode(d_inode(d))->flags |= UBIFS_APPEND_FL;
		ASSERT_EQ(vfs_fileattr_get(d, &fa), 0);
		EXPECT_EQ(fa.flags & FS_APPEND_FL, (u32)FS_APPEND_FL);
		ubifs_inode(d_inode(d))->flags &= ~UBIFS_APPEND_FL;

		struct file f = {};
		f.f_inode = d_inode(d);
		const struct file_operations *fops = d_inode(d)->i_fops;
		ASSERT_NE(fops->unlocked_ioctl, nullptr);
		EXPECT_EQ(fops->unlocked_ioctl(&f, 0x800C6615u, 0), -EOPNOTSUPP);
		EXPECT_EQ(fops->unlocked_ioctl(&f, 0x1234, 0), -ENOTTY);
		EXPECT_EQ(d_inode(d)->i_op->fileattr_set, &ubifs_fileattr_set);
	}
}

TEST_F(ubifs_setflags, ANoSpaceBudgetFailsTheRequestAndChangesNothing)
{
	struct dentry *d = at("data/text");
	struct ubifs_inode *ui = ubifs_inode(d_inode(d));
	int flags = ui->flags;
	spin_lock(&c->space_lock);
	c->bi.nospace = 1;
	c->bi.nospace_rp = 1;
	spin_unlock(&c->space_lock);
	EXPECT_EQ(set(d, FS_IMMUTABLE_FL), -ENOSPC);
	EXPECT_EQ(ui->flags, flags);
	EXPECT_FALSE(ui->dirty);
	spin_lock(&c->space_lock);
	c->bi.nospace = 0;
	c->bi.nospace_rp = 0;
	spin_unlock(&c->space_lock);
}

} // namespace
