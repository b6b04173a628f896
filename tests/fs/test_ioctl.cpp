// ioctl: dispatch to the generic commands and to the file's own ioctl,
// file attributes through the file system's operations and their rules,
// extent maps, block maps, and the records that are refused.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/fcntl.h>
#include <zelvo/fileattr.h>
#include <zelvo/fiemap.h>
#include <uapi/ioctls.h>
#include <zelvo/syscalls.h>
#include "support/kfiles.h"
#include "support/kcred.h"
#include "support/kchardev.h"

namespace {

// The attributes the test file system keeps for its one attributed inode.
struct fileattr stored;
// Counts the calls of attr_set. A refused request must leave it alone, so comparing it before and
// after shows whether a change got as far as the file system.
int sets;

int attr_get(struct dentry *, struct fileattr *fa)
{
	// The caller says which view it wants in flags_valid before the call. The copy of stored
	// overwrites that bit, so it is saved first and put back, and fsx_valid becomes its opposite.
	bool flags_view = fa->flags_valid;
	*fa = stored;
	fa->flags_valid = flags_view;
	fa->fsx_valid = !flags_view;
	return 0;
}

int attr_set(struct mnt_idmap *, struct dentry *, struct fileattr *fa)
{
	sets++;
	// The validity bits of this request are stored along with the attributes. They do no harm
	// there, as attr_get sets both again after copying.
	stored = *fa;
	return 0;
}

// Three extents; the map is asked through the generic preparation.
int toy_fiemap(struct inode *inode, struct fiemap_extent_info *fi, u64 start, u64 len)
{
	// The last argument declares no optional request flags for this file system, which is why the
	// extent test gets -EBADR for FIEMAP_FLAG_XATTR. The three extents are reported whatever start
	// and len are.
	int err = fiemap_prep(inode, fi, start, &len, 0);
	if (err)
		return err;
	const u32 flags[] = {0, FIEMAP_EXTENT_DELALLOC, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_LAST};
	for (u64 i = 0; i < 3; i++) {
		err = fiemap_fill_next_extent(fi, i * 4096, 0x100000 + i * 4096, 4096, flags[i]);
		// A positive result is the helper's way to say stop, for instance because the caller's
		// array is full. It ends the loop and becomes 0, while a negative error is passed on.
		if (err)
			return err < 0 ? err : 0;
	}
	return 0;
}

// Inodes keep a pointer to this table, so it needs static storage and cannot be a local of
// attributed().
struct inode_operations attr_iops;

struct ioctl_test : files_test {
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		fcntl_init();
	}
	long ioctl(int fd, unsigned int cmd, unsigned long arg = 0) { return ksys_ioctl(fd, cmd, arg); }
	void SetUp() override
	{
		files_test::SetUp();
		// The driver state, the stored attributes and the counter are globals and would otherwise
		// carry over from one test to the next.
		toydev_reset();
		stored = {};
		sets = 0;
	}
	// A regular file with the attribute and extent operations.
	struct dentry *attributed(const char *name)
	{
		struct dentry *d = make(name);
		// The inode's own table is copied first, so that the operations not replaced below keep
		// working. The inode is pointed at the copy before the test opens the file.
		attr_iops = *d->d_inode->i_op;
		attr_iops.fileattr_get = attr_get;
		attr_iops.fileattr_set = attr_set;
		attr_iops.fiemap = toy_fiemap;
		d->d_inode->i_op = &attr_iops;
		return d;
	}
	void put_int(unsigned long off, int v) { put_user_bytes(off, std::string((const char *)&v, 4)); }
	// Reads back four raw bytes. memcpy is used because the returned bytes carry no promise of
	// being aligned for an int.
	int get_int(unsigned long off)
	{
		int v;
		memcpy(&v, get_user_bytes(off, 4).data(), 4);
		return v;
	}
	unsigned long uaddr(unsigned long off) { return (unsigned long)user(off); }
};

TEST_F(ioctl_test, unknown_commands_reach_the_file_and_not_handled_becomes_enotty)
{
	int plain = open_fd(make("plain"), O_RDWR);
	EXPECT_EQ(ioctl(plain, 0x1234), -ENOTTY) << "no unlocked_ioctl";

	struct dentry *d = make("drv");
	// The operations are swapped before the open, because an open file takes its operations from
	// the inode at that moment.
	d->d_inode->i_fops = &toydev_fops;
	int fd = open_fd(d, O_RDWR);
	toydev.ioctl_result = 77;
	EXPECT_EQ(ioctl(fd, 0x1234, 5), 77);
	EXPECT_EQ(toydev.last_cmd, 0x1234u);
	EXPECT_EQ(toydev.last_arg, 5u);
	toydev.ioctl_result = -ENOIOCTLCMD;
	EXPECT_EQ(ioctl(fd, 0x1234), -ENOTTY) << "never returned to user space";

	// No attribute operations: the flag commands are the driver's too.
	toydev.ioctl_result = 0;
	EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, uaddr(0)), 0);
	EXPECT_EQ(toydev.last_cmd, FS_IOC_GETFLAGS);
	EXPECT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, uaddr(0)), 0);
	EXPECT_EQ(toydev.last_cmd, FS_IOC_FSSETXATTR);
	EXPECT_EQ(ioctl(99, FIOCLEX), -EBADF);

	// FIOASYNC reaches the driver's fasync; the last close takes the entry off.
	struct file *f = fget(fd);
	// The reference held in f lets the test look at f_flags directly. The value 1 stays at offset
	// 0 for both FIOASYNC calls, so the second asks for what is already set.
	put_int(0, 1);
	EXPECT_EQ(ioctl(fd, FIOASYNC, uaddr(0)), 0) << "the helper's 1 is no error";
	EXPECT_TRUE(f->f_flags & FASYNC);
	ASSERT_NE(toydev.fasync_list, nullptr);
	EXPECT_EQ(toydev.fasync_list->fa_fd, fd);
	EXPECT_EQ(ioctl(fd, FIOASYNC, uaddr(0)), 0);
	EXPECT_EQ(toydev.fasync, 1) << "no change, no call";
	// The extra reference has to go before the close. Otherwise the close would not be the last
	// put, and neither the release nor the removal of the fasync entry would follow.
	fput(f);
	ksys_close(fd);
	settle();
	EXPECT_EQ(toydev.fasync_list, nullptr);
	EXPECT_EQ(toydev.release, 1);
}

TEST_F(ioctl_test, descriptor_and_file_flags_and_user_integers)
{
	struct dentry *d = make("f", S_IFREG | 0644, std::string(10, 'x'));
	int fd = open_fd(d, O_RDWR);
	struct file *f = fget(fd);
	EXPECT_EQ(ioctl(fd, FIOCLEX), 0);
	EXPECT_TRUE(get_close_on_exec(fd));
	EXPECT_EQ(ioctl(fd, FIONCLEX), 0);
	EXPECT_FALSE(get_close_on_exec(fd));

	// Any nonzero integer means on, so 3 sets O_NONBLOCK just as 1 would, and 0 clears it.
	put_int(0, 3);
	EXPECT_EQ(ioctl(fd, FIONBIO, uaddr(0)), 0);
	EXPECT_TRUE(f->f_flags & O_NONBLOCK);
	put_int(0, 0);
	EXPECT_EQ(ioctl(fd, FIONBIO, uaddr(0)), 0);
	EXPECT_FALSE(f->f_flags & O_NONBLOCK);
	// Four bytes from 0xbffffffd end at 0xc0000001, one past the limit of 0xc0000000. Four bytes
	// from 0xbffffffc end exactly at it and are accepted.
	EXPECT_EQ(ioctl(fd, FIONBIO, 0xbffffffdUL), -EFAULT) << "the int would reach past the user limit";
	put_user_bytes(HOST_USER_SIZE - 4, std::string(4, '\0'));
	EXPECT_EQ(ioctl(fd, FIONBIO, 0xbffffffcUL), 0) << "the last four bytes are user memory";

	put_int(0, 1);
	EXPECT_EQ(ioctl(fd, FIOASYNC, uaddr(0)), 0);
	EXPECT_EQ(memfile.fasync, 1);
	EXPECT_EQ(memfile.fasync_on, 1);

	// The answer is the file size less the position: 10 - 0 gives 10, and with the position moved
	// to 25 it is 10 - 25 = -15.
	EXPECT_EQ(ioctl(fd, FIONREAD, uaddr(4)), 0);
	EXPECT_EQ(get_int(4), 10);
	f->f_pos = 25;
	EXPECT_EQ(ioctl(fd, FIONREAD, uaddr(4)), 0);
	EXPECT_EQ(get_int(4), -15) << "past the end the count is negative";

	struct super_block *sb = d->d_inode->i_super;
	unsigned long saved = sb->s_blocksize;
	// A block size of 0 means there is none to report, hence -EINVAL. The superblock serves the
	// mount's other files too, so the saved value is restored afterwards.
	sb->s_blocksize = 0;
	EXPECT_EQ(ioctl(fd, FIGETBSZ, uaddr(8)), -EINVAL);
	sb->s_blocksize = 4096;
	EXPECT_EQ(ioctl(fd, FIGETBSZ, uaddr(8)), 0);
	EXPECT_EQ(get_int(8), 4096);
	sb->s_blocksize = saved;
	EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, uaddr(8)), -ENOTTY) << "no attributes and no ioctl";
	fput(f);
}

TEST_F(ioctl_test, attributes_keep_the_other_view_and_guard_their_rules)
{
	int fd = open_fd(attributed("a"), O_RDWR);
	// The value 0x100000 serves as a bit that exists only in the flags view, and FS_XFLAG_EXTSIZE
	// as one that exists only in the extended view. Each test step checks which of them survives.
	stored.flags = FS_NODUMP_FL | 0x100000;
	stored.fsx_xflags = FS_XFLAG_NODUMP | FS_XFLAG_EXTSIZE;
	stored.fsx_extsize = 4096;
	stored.fsx_projid = 7;

	EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, uaddr(0)), 0);
	EXPECT_EQ(get_int(0), (int)(FS_NODUMP_FL | 0x100000));

	// The flags view keeps extended-only bits and the numbers.
	put_int(0, FS_NOATIME_FL | FS_SYNC_FL);
	ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, uaddr(0)), 0);
	EXPECT_EQ(stored.flags, (u32)(FS_NOATIME_FL | FS_SYNC_FL));
	// NODUMP has a counterpart in both views and was not in the request, so it is gone from both.
	// EXTSIZE cannot be expressed in the flags view and therefore stays.
	EXPECT_EQ(stored.fsx_xflags, (u32)(FS_XFLAG_NOATIME | FS_XFLAG_SYNC | FS_XFLAG_EXTSIZE));
	EXPECT_EQ(stored.fsx_extsize, 4096u);
	EXPECT_EQ(stored.fsx_projid, 7u);

	// The extended view keeps flags-only bits; an extent size of 0 drops its flag.
	stored.flags |= 0x100000;
	struct fsxattr x = {};
	x.fsx_xflags = FS_XFLAG_EXTSIZE | FS_XFLAG_NODUMP;
	// The record replaces the project id as well, so the current 7 is repeated. Leaving it 0 would
	// ask for a change of project on top of what is tested.
	x.fsx_projid = 7;
	put_user_bytes(0, std::string((const char *)&x, sizeof(x)));
	ASSERT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, uaddr(0)), 0);
	EXPECT_EQ(stored.flags, (u32)(FS_NODUMP_FL | 0x100000));
	EXPECT_EQ(stored.fsx_xflags, (u32)FS_XFLAG_NODUMP);

	// The area is filled with 0xff first, so the zero padding checked below must have been written
	// by the call. 28 bytes is the whole record: five 32-bit fields and 8 bytes of padding.
	put_user_bytes(32, std::string(28, '\xff'));
	ASSERT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, uaddr(32)), 0);
	struct fsxattr got;
	memcpy(&got, get_user_bytes(32, 28).data(), 28);
	EXPECT_EQ(got.fsx_xflags, (u32)FS_XFLAG_NODUMP);
	EXPECT_EQ(got.fsx_projid, 7u);
	EXPECT_EQ(std::string((const char *)got.fsx_pad, 8), std::string(8, '\0'));

	const struct {
		const char *what;
		u32 xflags;
		int want;
	} refused[] = {
		{"inherited extent size on a regular file", FS_XFLAG_EXTSZINHERIT, -EINVAL},
		{"copy-on-write hint without a size is fine", FS_XFLAG_COWEXTSIZE, 0},
	};
	// The order of the rows matters: the second is accepted and changes stored, and the check
	// after the loop looks at that result.
	for (auto &r : refused) {
		x = {};
		x.fsx_xflags = r.xflags;
		x.fsx_projid = 7;
		put_user_bytes(0, std::string((const char *)&x, sizeof(x)));
		EXPECT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, uaddr(0)), r.want) << r.what;
	}
	EXPECT_EQ(stored.fsx_xflags & FS_XFLAG_COWEXTSIZE, 0u) << "a zero hint clears its flag";

	int before = sets;
	{
		// The owner without the capability may not make it immutable.
		as_user owner(0, 0, cap(CAP_FOWNER));
		// The user id is 0 here, yet the change is refused: the missing capability decides, not
		// the id. The credentials last until the closing brace.
		put_int(0, FS_IMMUTABLE_FL);
		EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, uaddr(0)), -EPERM);
		put_int(0, FS_NOATIME_FL);
		EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, uaddr(0)), 0) << "other flags it may change";
	}
	{
		as_user stranger(1000, 1000, 0);
		put_int(0, FS_NOATIME_FL);
		EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, uaddr(0)), -EPERM) << "not the owner";
	}
	// Of the three requests above, only the owner's NOATIME change went through. The two refused
	// ones never called attr_set.
	EXPECT_EQ(sets, before + 1);
	put_int(0, FS_IMMUTABLE_FL);
	EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, uaddr(0)), 0) << "with the capability";
}

TEST_F(ioctl_test, extent_maps_count_fill_and_refuse_undeclared_flags)
{
	int fd = open_fd(attributed("m"), O_RDWR);
	struct fiemap fm = {};
	fm.fm_length = ~0ULL;
	// The record is both input and output: fm is written to user memory and read back after the
	// call, also when it fails. Count and flags are set anew each time, while fm_length carries
	// over between requests.
	auto request = [&](u32 count, u32 flags) {
		fm.fm_extent_count = count;
		fm.fm_flags = flags;
		put_user_bytes(0, std::string((const char *)&fm, sizeof(fm)));
		// The three slots after the header are filled with 0xee, so a slot the call left alone
		// reads back as 0xeeeeeeee.
		put_user_bytes(sizeof(fm), std::string(3 * sizeof(struct fiemap_extent), '\xee'));
		long r = ioctl(fd, FS_IOC_FIEMAP, uaddr(0));
		memcpy(&fm, get_user_bytes(0, sizeof(fm)).data(), sizeof(fm));
		return r;
	};
	auto extent = [&](int i) {
		struct fiemap_extent e;
		memcpy(&e, get_user_bytes(sizeof(fm) + i * sizeof(e), sizeof(e)).data(), sizeof(e));
		return e;
	};

	EXPECT_EQ(request(0, 0), 0);
	EXPECT_EQ(fm.fm_mapped_extents, 3u) << "count 0 only counts";
	EXPECT_EQ(extent(0).fe_flags, 0xeeeeeeeeu) << "and writes nothing";

	EXPECT_EQ(request(2, 0), 0);
	EXPECT_EQ(fm.fm_mapped_extents, 2u);
	EXPECT_EQ(extent(1).fe_logical, 4096u);
	EXPECT_EQ(extent(1).fe_physical, 0x101000u);
	// The toy reported DELALLOC alone. UNKNOWN is added on the way out because such an extent has
	// no settled location; in the same way DATA_INLINE brings NOT_ALIGNED below.
	EXPECT_EQ(extent(1).fe_flags, (u32)(FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN));
	EXPECT_EQ(extent(1).fe_reserved64[0], 0u);
	EXPECT_EQ(extent(2).fe_flags, 0xeeeeeeeeu) << "the array was full";

	EXPECT_EQ(request(3, FIEMAP_FLAG_SYNC), 0);
	EXPECT_EQ(fm.fm_mapped_extents, 3u);
	EXPECT_EQ(extent(2).fe_flags,
		  (u32)(FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST));

	EXPECT_EQ(request(3, FIEMAP_FLAG_CACHE | FIEMAP_FLAG_SYNC), -EBADR);
	// Of the two flags asked for, SYNC is accepted, so the record comes back with CACHE alone. A
	// caller can tell from this what to leave out.
	EXPECT_EQ(fm.fm_flags, (u32)FIEMAP_FLAG_CACHE) << "the flag that is not supported";
	EXPECT_EQ(request(3, FIEMAP_FLAG_XATTR), -EBADR) << "nor declared by this file system";
	EXPECT_EQ(request(FIEMAP_MAX_EXTENTS + 1, 0), -EINVAL);
	fm.fm_length = 0;
	EXPECT_EQ(request(1, 0), -EINVAL);

	int plain = open_fd(make("plain"), O_RDWR);
	// The argument is a null address. Had the record been read first, the result would be -EFAULT.
	EXPECT_EQ(ioctl(plain, FS_IOC_FIEMAP, 0), -EOPNOTSUPP) << "checked before the record is read";
}

TEST_F(ioctl_test, block_maps_clones_and_oversized_dedupe_requests)
{
	int fd = open_fd(make("b"), O_RDWR);
	put_int(0, -1);
	EXPECT_EQ(ioctl(fd, FIBMAP, uaddr(0)), -EINVAL);
	{
		// User id 0 with an empty capability set: the block map asks for a capability, so the id
		// alone is not enough.
		as_user plain(0, 0, 0);
		put_int(0, 0);
		EXPECT_EQ(ioctl(fd, FIBMAP, uaddr(0)), -EPERM);
	}

	// 24 + 128 * 32 bytes is more than a page.
	std::string rec(24, '\0');
	// Byte 16 is the low byte of the request's destination count. With 128 the record takes 24 +
	// 4096 = 4120 bytes and is over a page of 4096; with 127 it takes 4088 and fits, so the
	// request gets further.
	rec[16] = (char)128;
	put_user_bytes(0, rec);
	EXPECT_EQ(ioctl(fd, FIDEDUPERANGE, uaddr(0)), -ENOMEM);
	rec[16] = 127;
	put_user_bytes(0, rec);
	EXPECT_EQ(ioctl(fd, FIDEDUPERANGE, uaddr(0)), -EOPNOTSUPP) << "no file system shares blocks";
	// The argument of FICLONE is the source descriptor itself, not an address. An unopened one
	// such as 99 is therefore -EBADF, ahead of the answer about support.
	EXPECT_EQ(ioctl(fd, FICLONE, (unsigned long)fd), -EOPNOTSUPP);
	EXPECT_EQ(ioctl(fd, FICLONE, 99), -EBADF);
}

} // namespace
