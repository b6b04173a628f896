// Inode attribute flags: the on-flash flags' images in the generic inode
// flags and in the file attributes user space reads, and the file
// system's ioctls, over a bare in-memory inode and dentry.
#include <memory>

#include "ubifs_test.h"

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

} // namespace
