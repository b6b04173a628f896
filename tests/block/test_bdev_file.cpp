// Block-device files on RAM disks: reads and writes at the device's end,
// buffered and direct I/O (its alignment rule and its multi-bio shape),
// fsync and fallocate, and the block ioctls with their checks, through
// device nodes of a test file system opened as a program opens them.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/kdatafs.h"
#include "support/kfs.h"
#include "support/kmm.h"
#include "sim/ram_bdev.h"
#include <arch/mmu_context.h>
#include <zelvo/backing-dev-defs.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kdev_t.h>
#include <zelvo/string.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/gfp.h>
#include <zelvo/gup.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/mm.h>
#include <zelvo/mount.h>
#include <zelvo/pagemap.h>
#include <zelvo/uaccess.h>
#include <zelvo/uio.h>
#include <uapi/blkdev_ioctl.h>
#include <uapi/fcntl.h>

namespace {

// Tests block-device files from the open of a device node down to the bytes on a RAM disk. Set-up
// gives each test a user address space and a freshly mounted file system as root and working
// directory; helpers then add disks, partitions and nodes, and open them by name. Data and ioctl
// records pass through one user range, by default from its start, so a call often overwrites what
// the previous one left there. Results are checked against the disk's bytes, its submitted bios
// and its log of driver calls. Tear-down closes files first and destroys disks last, since open
// files still refer to them.
struct bdev_file : ktest_user_mm {
	struct vfsmount *mnt = nullptr;
	struct path saved_root{}, saved_pwd{};
	std::vector<std::unique_ptr<ram_bdev>> disks;
	std::vector<struct file *> files;

	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		// The hooks take effect only if they are set before the boot, so both steps are skipped
		// together when the program has already booted.
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		ktest_disk_boot();
		ktest_buffer_boot();
		// Set-up of the suite may run more than once in a program, but a file system type can be
		// registered only once.
		static bool once;
		if (!once) {
			ASSERT_EQ(register_filesystem(&ktest_datafs_type), 0);
			once = true;
		}
	}
	void SetUp() override
	{
		ktest_user_mm::SetUp();
		// Both calls take references, which tear-down gives back with path_put() after restoring
		// the paths.
		get_fs_root(current->fs, &saved_root);
		get_fs_pwd(current->fs, &saved_pwd);
		mnt = kern_mount(&ktest_datafs_type);
		ASSERT_FALSE(IS_ERR(mnt));
		struct path root = { mnt, mnt->mnt_root };
		// From here on absolute names such as /disk resolve inside the new mount, where the nodes
		// are made.
		set_fs_root(current->fs, &root);
		set_fs_pwd(current->fs, &root);
		ASSERT_NE(map(0, USER_BYTES), nullptr);
	}
	void TearDown() override
	{
		// Open files and the root and working directory all hold the mount, so they are released
		// or moved back before it is unmounted. The disks go last.
		for (struct file *f : files)
			filp_close(f, nullptr);
		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_root);
		path_put(&saved_pwd);
		kern_unmount(mnt);
		ktest_vfs_settle();
		ktest_user_mm::TearDown();
		disks.clear();
	}

	// User memory for the calls: the whole simulated user range (1 MiB).
	static constexpr unsigned long USER_BYTES = HOST_USER_SIZE;
	static constexpr unsigned int MAJOR = 8;

	// A RAM disk of sectors sectors (room for 15 partitions) at /name, bytes i % 251.
	ram_bdev &disk(const char *name, u64 sectors, unsigned int features = 0)
	{
		// Taken before the disk is added, so the first gets minor 0 and the second 16. The sixteen
		// minors are the whole disk and its 15 partitions.
		int minor = (int)disks.size() * 16;
		disks.push_back(std::make_unique<ram_bdev>(MKDEV(MAJOR, minor), sectors, features, name, 16));
		ram_bdev &d = *disks.back();
		// 251 does not divide a sector or a page, so data from a wrong sector shows: byte 0 holds
		// 0, but byte 512 holds 10.
		for (size_t i = 0; i < d.data.size(); i++)
			d.data[i] = (u8)(i % 251);
		node(name, (unsigned int)minor);
		return d;
	}
	void node(const char *name, unsigned int minor)
	{
		// Packs the device number as major and minor bytes: major 8 and minor 16 give 0x810.
		// Minors above 255 do not fit this form.
		EXPECT_EQ(init_mknod(name, S_IFBLK | 0600, (minor & 0xff) | (MAJOR << 8)), 0);
	}
	// Partition n of d (sectors) with its node.
	void partition(ram_bdev &d, const char *name, int n, u64 start, u64 length)
	{
		// Partition n answers at the disk's first minor plus n, so its node is derived from the
		// same sum.
		ASSERT_EQ(partition_add_op(&d.disk, n, start, length), 0);
		node(name, (unsigned int)(d.disk.first_minor + n));
	}
	struct file *open(const char *name, int flags)
	{
		struct file *f = filp_open(name, flags, 0);
		// Error pointers go back to the caller but are not kept, since tear-down closes whatever
		// is in the list.
		if (!IS_ERR(f))
			files.push_back(f);
		return f;
	}
	void close(struct file *f)
	{
		// Leaves the list first, so that tear-down does not close the file a second time.
		std::erase(files, f);
		filp_close(f, nullptr);
		// Lets the final release finish before returning; deleting a partition right after closing
		// its file depends on it.
		ktest_vfs_settle();
	}
	static void __user *ubuf(unsigned long off = 0) { return (void __user *)uaddr(off); }
	static void fill_user(unsigned long off, size_t len, u8 byte)
	{
		std::vector<u8> b(len, byte);
		ASSERT_EQ(copy_to_user(ubuf(off), b.data(), len), 0u);
	}
	static std::vector<u8> user_bytes(unsigned long off, size_t len)
	{
		std::vector<u8> b(len);
		EXPECT_EQ(copy_from_user(b.data(), ubuf(off), len), 0u);
		return b;
	}
	// The position is a by-value copy that the read advances, so calls do not depend on each other
	// or on the file's own position.
	static ssize_t pread(struct file *f, size_t len, loff_t pos, unsigned long off = 0)
	{
		return vfs_read(f, (char __user *)ubuf(off), len, &pos);
	}
	static ssize_t pwrite(struct file *f, size_t len, loff_t pos, unsigned long off = 0)
	{
		return vfs_write(f, (const char __user *)ubuf(off), len, &pos);
	}
	// A request through write_iter with the given kiocb flags.
	static ssize_t write_flags(struct file *f, size_t len, loff_t pos, int flags)
	{
		// Calls the file's operation directly because vfs_write() has no argument for request
		// flags. The data comes from the start of the user range.
		struct kiocb kiocb;
		struct iov_iter iter;
		init_sync_kiocb(&kiocb, f);
		kiocb.ki_pos = pos;
		kiocb.ki_flags |= flags;
		EXPECT_EQ(import_ubuf(ITER_SOURCE, ubuf(), len, &iter), 0);
		return f->f_op->write_iter(&kiocb, &iter);
	}
	// Direct I/O over kernel pages (more than the user range holds): every
	// other page of a block, so that no two pages of the request merge.
	struct scattered {
		struct page *block;
		std::vector<struct kvec> kv;
		explicit scattered(unsigned int pages)
		{
			// Order 10 is 1024 pages. Using every other one gives at most 512 usable pages, so a
			// larger count would run past the block.
			block = alloc_pages(GFP_KERNEL, 10);
			for (unsigned int i = 0; i < pages; i++)
				kv.push_back({ page_address(block + 2 * i), PAGE_SIZE });
		}
		~scattered() { __free_pages(block, 10); }
		u8 *page(unsigned int i) { return (u8 *)kv[i].iov_base; }
	};
	// The direction is seen from the memory: ITER_DEST fills the buffer by reading the device, and
	// ITER_SOURCE writes the buffer to it. The length is the whole buffer.
	static ssize_t direct_kernel(struct file *f, scattered &buf, loff_t pos, int flags, unsigned int dir)
	{
		struct kiocb kiocb;
		struct iov_iter iter;
		init_sync_kiocb(&kiocb, f);
		kiocb.ki_pos = pos;
		kiocb.ki_flags |= IOCB_DIRECT | flags;
		iov_iter_kvec(&iter, dir, buf.kv.data(), buf.kv.size(), buf.kv.size() * PAGE_SIZE);
		return dir == ITER_DEST ? f->f_op->read_iter(&kiocb, &iter) : f->f_op->write_iter(&kiocb, &iter);
	}
	static long ioctl(struct file *f, unsigned int cmd, unsigned long arg) { return vfs_ioctl(f, cmd, arg); }
	template <typename T> static long ioctl_record(struct file *f, unsigned int cmd, const T &record)
	{
		// Puts the record at the start of the user range, overwriting data or a result still
		// there. Callers that need a second structure place it further on.
		EXPECT_EQ(copy_to_user(ubuf(), &record, sizeof(record)), 0u);
		return ioctl(f, cmd, (unsigned long)ubuf());
	}
	template <typename T> static T result(unsigned long off = 0)
	{
		T value{};
		EXPECT_EQ(copy_from_user(&value, ubuf(off), sizeof(value)), 0u);
		return value;
	}
	// The range is half-open: the byte at to is not looked at, so tests check that neighbour on
	// their own.
	static bool all_bytes(const ram_bdev &d, size_t from, size_t to, u8 byte)
	{
		for (size_t i = from; i < to; i++)
			if (d.data[i] != byte)
				return false;
		return true;
	}
};

unsigned int count_op(const ram_bdev &d, u32 op)
{
	unsigned int n = 0;
	// The first member holds the operation together with its flags, so the flags are masked off
	// before comparing.
	for (const auto &s : d.submitted)
		n += (s.first & BIO_OP_MASK) == op;
	return n;
}

} // namespace

// ---- Reads and writes ----

TEST_F(bdev_file, reads_stop_at_the_end_and_writes_are_cut_there)
{
	ram_bdev &d = disk("/disk", 64);
	struct file *f = open("/disk", O_RDWR);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(f->f_flags & O_LARGEFILE);
	EXPECT_EQ(f->f_mode & (FMODE_CAN_ODIRECT | FMODE_BUF_RASYNC), FMODE_CAN_ODIRECT | FMODE_BUF_RASYNC);
	// 64 sectors of 512 bytes.
	EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), 32768);

	EXPECT_EQ(pread(f, 512, 32768), 0) << "at the exact size";
	// A marker unlike the expected data, so that bytes the read must not touch can be told apart.
	fill_user(0, 1024, 0xee);
	EXPECT_EQ(pread(f, 1024, 32768 - 512), 512) << "across it, only the bytes before";
	std::vector<u8> got = user_bytes(0, 1024);
	for (size_t i = 0; i < 512; i++)
		ASSERT_EQ(got[i], (u8)((32768 - 512 + i) % 251)) << i;
	EXPECT_EQ(got[512], 0xee) << "nothing beyond the end is stored";

	fill_user(0, 8192, 0x5a);
	EXPECT_EQ(pwrite(f, 8192, 4096), 8192);
	// The write went to the page cache; the disk's own bytes can be compared only after this sync.
	EXPECT_EQ(vfs_fsync(f, 0), 0) << "a driver without flush support still syncs";
	EXPECT_TRUE(all_bytes(d, 4096, 12288, 0x5a));
	EXPECT_EQ(d.data[12288], (u8)(12288 % 251));

	// Only sector 63 is left, so half of the 1024 bytes is written. Starting at the very end, as
	// in the next call, leaves no room at all and is an error.
	EXPECT_EQ(pwrite(f, 1024, 32768 - 512), 512) << "cut at the end";
	EXPECT_EQ(pwrite(f, 512, 32768), -ENOSPC);
	EXPECT_EQ(pwrite(f, 0, 32768), 0) << "an empty write is not checked against the end";
	EXPECT_EQ(vfs_fsync(f, 0), 0);
	EXPECT_TRUE(all_bytes(d, 32768 - 512, 32768, 0x5a));

	EXPECT_EQ(write_flags(f, 512, 0, IOCB_NOWAIT), -EOPNOTSUPP) << "no-wait buffered";
	EXPECT_EQ(d.data[0], 0);
}

TEST_F(bdev_file, read_only_devices_and_partitions_refuse_writes)
{
	ram_bdev &d = disk("/disk", 256);
	// Covers sectors 64 to 127 of the disk. Offset 0 of the partition is therefore byte 32768 of
	// the disk.
	partition(d, "/part1", 1, 64, 64);
	struct file *p = open("/part1", O_RDWR);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(vfs_llseek(p, 0, SEEK_END), 64 * 512);
	fill_user(0, 512, 0x11);
	EXPECT_EQ(pwrite(p, 512, 0), 512);
	EXPECT_EQ(vfs_fsync(p, 0), 0);
	EXPECT_TRUE(all_bytes(d, 64 * 512, 65 * 512, 0x11)) << "partition offsets apply";

	int one = 1;
	// Marks only the partition read-only. The file was opened for writing before that, so the
	// refusal comes from a check made at the write itself.
	EXPECT_EQ(ioctl_record(p, BLKROSET, one), 0);
	EXPECT_EQ(pwrite(p, 512, 0), -EPERM);
	EXPECT_EQ(ioctl(p, BLKROGET, (unsigned long)ubuf()), 0);
	EXPECT_EQ(result<int>(), 1);
	struct file *whole = open("/disk", O_RDWR);
	EXPECT_EQ(pwrite(whole, 512, 0), 512) << "the whole disk keeps its own policy";
}

// ---- Direct I/O ----

TEST_F(bdev_file, direct_io_needs_alignment_and_takes_several_bios_above_256_pages)
{
	ram_bdev &d = disk("/disk", 8192);
	struct file *f = open("/disk", O_RDWR | O_DIRECT);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(pread(f, 512, 256), -EINVAL) << "256 bytes into a 512-byte sector";
	EXPECT_EQ(pread(f, 256, 0), -EINVAL) << "a length of part of a sector";
	EXPECT_EQ(pread(f, 512, 0, 100), -EINVAL) << "a misaligned buffer";

	// A simple one: 8 KiB written at 4096 and read back directly.
	fill_user(0, 8192, 0xc3);
	// Emptied so that the first record below is the write under test.
	d.submitted.clear();
	EXPECT_EQ(pwrite(f, 8192, 4096), 8192);
	ASSERT_EQ(count_op(d, BIO_OP_WRITE), 1u);
	EXPECT_TRUE(d.submitted[0].first & BIO_SYNC);
	EXPECT_TRUE(all_bytes(d, 4096, 12288, 0xc3));
	fill_user(0, 8192, 0);
	EXPECT_EQ(pread(f, 8192, 4096), 8192);
	EXPECT_EQ(user_bytes(0, 8192), std::vector<u8>(8192, 0xc3));
	// The user's pages are dirtied by a read into them, never by a write from them.
	struct page *up = nullptr;
	// Holds the page behind the start of the user range, so that its dirty flag can be watched
	// across the calls. The reference is dropped by put_page() below.
	ASSERT_EQ(get_user_pages_fast(uaddr(0), 1, 0, &up), 1);
	// The earlier copies and the read left the page dirty; cleared here, the flag tells what the
	// next request does.
	page_flag_clear(up, PG_dirty);
	EXPECT_EQ(pwrite(f, 4096, 4096), 4096);
	EXPECT_FALSE(page_flag_test(up, PG_dirty));
	EXPECT_EQ(pread(f, 4096, 4096), 4096);
	EXPECT_TRUE(page_flag_test(up, PG_dirty));
	put_page(up);

	// 2 MiB: 512 pages in two bios of 256.
	scattered buf(512);
	d.submitted.clear();
	d.log.clear();
	EXPECT_EQ(direct_kernel(f, buf, 0, 0, ITER_DEST), 2097152);
	EXPECT_EQ(count_op(d, BIO_OP_READ), 2u);
	u64 bytes = 0;
	for (const auto &r : d.log)
		bytes += r.bytes;
	EXPECT_EQ(bytes, 2097152u);
	for (unsigned int i = 0; i < 512; i++)
		ASSERT_EQ(memcmp(buf.page(i), d.data.data() + i * PAGE_SIZE, PAGE_SIZE), 0) << i;

	// A failing bio (the second) makes the whole request fail.
	d.bad_sectors = { 3000 };
	EXPECT_EQ(direct_kernel(f, buf, 0, 0, ITER_DEST), -EIO);
	d.bad_sectors.clear();

	// A no-wait request needing more than one bio: refused before any I/O.
	d.submitted.clear();
	// Submitting the first bio and then having to wait for the second would break the no-wait
	// promise, so the size is judged beforehand.
	EXPECT_EQ(direct_kernel(f, buf, 0, IOCB_NOWAIT, ITER_SOURCE), -EAGAIN);
	EXPECT_TRUE(d.submitted.empty());
}

namespace {
// Filled in by the callback. The test resets the call count before each request, so a count of 1
// means exactly one completion.
long async_result;
int async_calls;
void async_done(struct kiocb *iocb, long ret)
{
	(void)iocb;
	async_result = ret;
	async_calls++;
}
} // namespace

TEST_F(bdev_file, asynchronous_direct_requests_complete_through_their_callback)
{
	ram_bdev &d = disk("/disk", 8192);
	struct file *f = open("/disk", O_RDWR | O_DIRECT);
	// Two pages fit one bio and 512 need two. Either way the callback must run once, with the byte
	// count of the whole request.
	for (unsigned int pages : { 2u, 512u }) {
		scattered buf(pages);
		struct kiocb kiocb;
		struct iov_iter iter;
		init_sync_kiocb(&kiocb, f);
		kiocb.ki_flags |= IOCB_DIRECT;
		// Setting a callback is what makes the request asynchronous: the call then returns
		// -EIOCBQUEUED and the result arrives through async_done().
		kiocb.ki_complete = async_done;
		kiocb.ki_pos = 4096;
		iov_iter_kvec(&iter, ITER_DEST, buf.kv.data(), buf.kv.size(), pages * PAGE_SIZE);
		async_calls = 0;
		// Holding the disk keeps the request unfinished, so the state between submission and
		// completion can be checked.
		d.hold = true;
		EXPECT_EQ(f->f_op->read_iter(&kiocb, &iter), -EIOCBQUEUED) << pages;
		EXPECT_EQ(async_calls, 0) << "until the device completes";
		EXPECT_EQ(kiocb.ki_pos, 4096) << "moved by the completion";
		d.hold = false;
		d.fire();
		EXPECT_EQ(async_calls, 1);
		EXPECT_EQ(async_result, (long)(pages * PAGE_SIZE));
		EXPECT_EQ(kiocb.ki_pos, (loff_t)(4096 + pages * PAGE_SIZE));
		// The last page of the buffer, index pages - 1, was read from 4096 + (pages - 1) * 4096,
		// which is pages * 4096.
		EXPECT_EQ(memcmp(buf.page(pages - 1), d.data.data() + pages * PAGE_SIZE, PAGE_SIZE), 0);
	}
}

TEST_F(bdev_file, a_direct_write_drops_the_cached_pages_it_overwrites)
{
	ram_bdev &d = disk("/disk", 64);
	struct file *buffered = open("/disk", O_RDWR);
	struct file *direct = open("/disk", O_RDWR | O_DIRECT);
	// Brings the old contents into the page cache. Without this read there would be no stale page
	// for the direct write to drop.
	EXPECT_EQ(pread(buffered, 4096, 0), 4096);
	fill_user(0, 4096, 0x77);
	EXPECT_EQ(pwrite(direct, 4096, 0), 4096);
	EXPECT_TRUE(all_bytes(d, 0, 4096, 0x77));
	// Wipes the 0x77 bytes from the user range, so that finding them again proves the read
	// delivered them.
	fill_user(0, 4096, 0);
	EXPECT_EQ(pread(buffered, 4096, 0), 4096);
	EXPECT_EQ(user_bytes(0, 4096), std::vector<u8>(4096, 0x77)) << "the cache does not hide the new data";
}

// ---- fallocate ----

TEST_F(bdev_file, fallocate_zeroes_punches_and_checks_its_range)
{
	ram_bdev &d = disk("/disk", 64);
	struct file *f = open("/disk", O_RDWR);
	// 31744 + 2048 is 33792, or 1024 bytes past the end. With keep-size the same range is cut to
	// those up to 32768.
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 31744, 2048), -EINVAL) << "past the end";
	EXPECT_EQ(d.data[31744], (u8)(31744 % 251));
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 31744, 2048), 0);
	EXPECT_TRUE(all_bytes(d, 31744, 32768, 0)) << "zeroed up to the end";
	EXPECT_EQ(d.data[31743], (u8)(31743 % 251));
	// One byte past the end: refused, or with keep-size cut to the end.
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 31232, 1537), -EINVAL);
	EXPECT_EQ(d.data[31232], (u8)(31232 % 251));
	// 31232 + 1537 is 32769. The length is not a multiple of a sector, but the cut to 1536 makes
	// it one, so the call succeeds.
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 31232, 1537), 0);
	EXPECT_TRUE(all_bytes(d, 31232, 32768, 0));
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 30720, 2048), 0) << "ending at the last byte";
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 32768, 512), -EINVAL) << "starting at the end";
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 100, 512), -EINVAL) << "misaligned";

	// Punching needs a device that zeroes by itself; this one only takes page writes.
	d.submitted.clear();
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), -EOPNOTSUPP);
	EXPECT_TRUE(d.submitted.empty());
	// Byte 1 is checked because byte 0 is zero in the pattern already and would not show a punched
	// hole.
	EXPECT_EQ(d.data[1], 1);

	ram_bdev &z = disk("/zdisk", 64, ram_bdev::WRITE_ZEROES);
	struct file *g = open("/zdisk", O_RDWR);
	// The 4096 bytes reach the device as 8 sectors in a single zeroing request, with no pages of
	// zeroes.
	EXPECT_EQ(vfs_fallocate(g, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
	EXPECT_EQ(z.zeroed, (std::vector<std::pair<u64, u64>>{ { 0, 8 } }));
	EXPECT_FALSE(z.submitted.back().first & BIO_NO_UNMAP) << "a hole may be unmapped";
	EXPECT_EQ(vfs_fallocate(g, FALLOC_FL_ZERO_RANGE, 4096, 4096), 0);
	EXPECT_TRUE(z.submitted.back().first & BIO_NO_UNMAP) << "zeroed space stays allocated";
}

// ---- Ioctls ----

TEST_F(bdev_file, size_and_block_size_queries)
{
	ram_bdev &d = disk("/disk", 64);
	struct file *f = open("/disk", O_RDONLY);
	EXPECT_EQ(ioctl(f, BLKGETSIZE64, (unsigned long)ubuf()), 0);
	EXPECT_EQ(result<u64>(), 32768u);
	EXPECT_EQ(ioctl(f, BLKSSZGET, (unsigned long)ubuf()), 0);
	EXPECT_EQ(result<int>(), 512);
	EXPECT_EQ(ioctl(f, BLKROTATIONAL, (unsigned long)ubuf()), 0);
	// The disk was made without the non-rotational feature, so it reports 1.
	EXPECT_EQ(result<u16>(), 1);
	EXPECT_EQ(ioctl(f, BLKGETSIZE, (unsigned long)ubuf()), 0);
	EXPECT_EQ(result<u32>(), 64u);

	// Exactly 2^32 sectors no longer fit the sector count's 32 bits.
	set_capacity(&d.disk, 1ull << 32);
	// The count would be cut to 0 in 32 bits, so the call fails instead. The byte size has 64 bits
	// and still works: 2^32 * 512 = 2^41.
	EXPECT_EQ(ioctl(f, BLKGETSIZE, (unsigned long)ubuf()), -EFBIG);
	EXPECT_EQ(ioctl(f, BLKGETSIZE64, (unsigned long)ubuf()), 0);
	EXPECT_EQ(result<u64>(), 1ull << 41);
	set_capacity(&d.disk, (1ull << 32) - 1);
	EXPECT_EQ(ioctl(f, BLKGETSIZE, (unsigned long)ubuf()), 0);
	EXPECT_EQ(result<u32>(), 0xffffffffu);
	// Puts the real size back, since the checks above only pretended to have a larger disk.
	set_capacity(&d.disk, 64);

	// A store reaching into kernel space fails whole.
	EXPECT_EQ(ioctl(f, BLKGETSIZE64, TASK_SIZE - 4), -EFAULT);
	EXPECT_EQ(ioctl(f, BLKSSZGET, TASK_SIZE - 4), 0) << "the last place a 4-byte store fits";

	int size = 8192;
	EXPECT_EQ(ioctl_record(f, BLKBSZSET, size), -EINVAL) << "larger than a page";
	size = 1024;
	EXPECT_EQ(ioctl_record(f, BLKBSZSET, size), 0);
	EXPECT_EQ(ioctl(f, BLKBSZGET, (unsigned long)ubuf()), 0);
	EXPECT_EQ(result<int>(), 1024);
	EXPECT_EQ(ioctl(f, BLKBSZSET, 0), -EINVAL) << "null";
	// Two bytes of the integer would lie beyond the user range, so the read of the argument fails
	// and the size set before stays.
	EXPECT_EQ(ioctl(f, BLKBSZSET, TASK_SIZE - 2), -EFAULT) << "a size reaching into kernel space";
	EXPECT_EQ(ioctl(f, BLKBSZGET, (unsigned long)ubuf()), 0);
	EXPECT_EQ(result<int>(), 1024) << "unchanged";

	// Read-ahead in sectors, kept in pages.
	EXPECT_EQ(ioctl(f, BLKRASET, 1024), 0);
	// 1024 sectors are 512 KiB, or 128 pages of 4 KiB.
	EXPECT_EQ(d.disk.bdi->ra_pages, 128u);
	EXPECT_EQ(ioctl(f, BLKRAGET, (unsigned long)ubuf()), 0);
	EXPECT_EQ(result<s32>(), 1024);
	EXPECT_EQ(ioctl(f, BLKFRAGET, 0), -EINVAL);

	EXPECT_EQ(ioctl(f, BLKGETZONESZ, (unsigned long)ubuf()), 0);
	EXPECT_EQ(result<u32>(), 0u);
	// Neither the block layer nor this disk, made without driver operations, answers these
	// commands.
	for (unsigned int cmd : { BLKTRACESETUP, BLKTRACESTART, BLKREPORTZONE, BLKRESETZONE, BLKSECTSET, 0x2000126aU })
		EXPECT_EQ(ioctl(f, cmd, (unsigned long)ubuf()), -ENOTTY) << std::hex << cmd;
}

TEST_F(bdev_file, the_driver_takes_what_the_block_layer_does_not_answer)
{
	ram_bdev &d = disk("/disk", 64, ram_bdev::DRIVER_OPS);
	struct file *f = open("/disk", O_RDWR);
	EXPECT_EQ(ioctl(f, BLKSECTSET, 7), 0);
	EXPECT_EQ(ioctl(f, BLKTRACESTART, 7), -ENOTTY) << "never the driver's";
	// This result stays in force for the driver calls that follow, including the first attempt to
	// change the read-only policy below.
	d.driver_result = -EIO;
	EXPECT_EQ(ioctl(f, 0x1234, 9), -EIO);
	// The tracing command is absent from the list: it was refused before the driver was asked.
	// Mode 0x3 stands for a file open for reading and writing.
	EXPECT_EQ(d.driver_calls, (std::vector<std::string>{ "ioctl 0x20001266 mode 0x3 arg 0x7", "ioctl 0x1234 mode 0x3 arg 0x9" }));

	// Geometry: the argument first, then the driver.
	EXPECT_EQ(ioctl(f, HDIO_GETGEO, 0), -EINVAL);
	EXPECT_EQ(ioctl(f, HDIO_GETGEO, (unsigned long)ubuf()), -ENOTTY);

	// The read-only policy: the driver is asked first and may refuse.
	d.driver_calls.clear();
	int five = 5;
	// The driver's refusal must leave the device writable, so it is asked before the flag changes.
	EXPECT_EQ(ioctl_record(f, BLKROSET, five), -EIO);
	EXPECT_FALSE(d.bdev.read_only);
	d.driver_result = 0;
	EXPECT_EQ(ioctl_record(f, BLKROSET, five), 0);
	EXPECT_TRUE(d.bdev.read_only);
	// The user's 5 arrives as 1: nonzero values are reduced to a plain yes before the driver sees
	// them.
	EXPECT_EQ(d.driver_calls, (std::vector<std::string>{ "ro 1", "ro 1" }));
	{
		// User 0 with no capabilities shows that the capability decides and not the user number.
		// The identity ends with the block.
		as_user root_without_caps(0, 0, 0);
		int zero = 0;
		EXPECT_EQ(ioctl_record(f, BLKROSET, zero), -EACCES) << "even for root's file open for writing";
		EXPECT_EQ(ioctl(f, BLKFLSBUF, 0), -EACCES);
		EXPECT_EQ(ioctl(f, BLKRASET, 8), -EACCES);
	}
	EXPECT_TRUE(d.bdev.read_only);
}

TEST_F(bdev_file, discard_secure_erase_and_zero_out_ranges)
{
	ram_bdev &d = disk("/disk", 64, ram_bdev::DISCARD | ram_bdev::SECURE_ERASE);
	struct file *f = open("/disk", O_RDWR);
	// Start and length are in bytes: the last sector of the disk, recorded by the device as sector
	// 63, length 1.
	struct blk_range_abi last = { 63 * 512, 512 };
	EXPECT_EQ(ioctl_record(f, BLKDISCARD, last), 0);
	EXPECT_EQ(d.discards, (std::vector<std::pair<u64, u64>>{ { 63, 1 } }));
	// In turn: one sector past the end, a length that is no whole sector, a misaligned start, and
	// a sum that wraps. The last starts at 2^64 - 512, so adding 1024 gives 512, which a plain
	// comparison with the disk size would accept.
	struct blk_range_abi cases[] = { { 63 * 512, 1024 }, { 0, 300 }, { 100, 512 }, { ~0ull - 511, 1024 } };
	for (const auto &r : cases)
		EXPECT_EQ(ioctl_record(f, BLKDISCARD, r), -EINVAL) << r.start << "+" << r.len;
	EXPECT_EQ(d.discards.size(), 1u);

	EXPECT_EQ(ioctl_record(f, BLKSECDISCARD, (struct blk_range_abi){ 512, 1024 }), 0);
	EXPECT_EQ(d.erased, (std::vector<std::pair<u64, u64>>{ { 1, 2 } }));

	struct blk_range_abi zero = { 4096, 4096 };
	EXPECT_EQ(ioctl_record(f, BLKZEROOUT, zero), 0);
	EXPECT_TRUE(all_bytes(d, 4096, 8192, 0));
	EXPECT_EQ(d.data[8192], (u8)(8192 % 251));
	EXPECT_EQ(ioctl_record(f, BLKZEROOUT, (struct blk_range_abi){ 4096, 0 }), -EINVAL) << "length 0";
	EXPECT_EQ(ioctl_record(f, BLKZEROOUT, (struct blk_range_abi){ 32768 - 512, 1024 }), -EINVAL);
	// Ends exactly at the last byte, where the call before it went one sector too far.
	EXPECT_EQ(ioctl_record(f, BLKZEROOUT, (struct blk_range_abi){ 32768 - 512, 512 }), 0);
	EXPECT_EQ(ioctl(f, BLKZEROOUT, TASK_SIZE - 8), -EFAULT);

	// Reading only: none of them.
	struct file *r = open("/disk", O_RDONLY);
	// The records are the ones accepted above, so only the mode of this file can be the reason for
	// refusing them.
	EXPECT_EQ(ioctl_record(r, BLKDISCARD, last), -EBADF);
	EXPECT_EQ(ioctl_record(r, BLKZEROOUT, zero), -EBADF);
	EXPECT_EQ(ioctl_record(r, BLKSECDISCARD, last), -EBADF);

	// A device that cannot.
	disk("/plain", 64);
	struct file *p = open("/plain", O_RDWR);
	EXPECT_EQ(ioctl_record(p, BLKDISCARD, last), -EOPNOTSUPP);
	EXPECT_EQ(ioctl_record(p, BLKSECDISCARD, last), -EOPNOTSUPP);
	EXPECT_EQ(ioctl_record(p, BLKZEROOUT, last), 0) << "zero pages do it";
}

TEST_F(bdev_file, partition_edits)
{
	ram_bdev &d = disk("/disk", 8192);
	struct file *f = open("/disk", O_RDWR);
	struct blkpg_partition p = {};
	// One MiB is 2048 sectors, a quarter of this disk.
	p.start = 1 << 20;
	p.length = 1 << 20;
	p.pno = 1;
	ASSERT_EQ(copy_to_user(ubuf(4096), &p, sizeof(p)), 0u);
	auto edit = [&](int op) {
		// The request carries the user address of the partition record. That record sits at offset
		// 4096 because ioctl_record() writes the request itself at offset 0. Changes to p count
		// only after it is copied there again.
		struct blkpg_ioctl_arg req = { op, 0, 0, (u32)(unsigned long)ubuf(4096) };
		return ioctl_record(f, BLKPG, req);
	};
	EXPECT_EQ(edit(BLKPG_ADD_PARTITION), 0);
	struct block_device *part = nullptr;
	ASSERT_EQ(disk_part_devt(&d.disk, 1), MKDEV(MAJOR, 1));
	node("/part1", 1);
	struct file *pf = open("/part1", O_RDONLY);
	ASSERT_FALSE(IS_ERR(pf));
	part = I_BDEV(pf->f_mapping->host);
	EXPECT_EQ(part->start_sector, 2048u);
	EXPECT_EQ(part->nr_sectors, 2048u);
	EXPECT_EQ(edit(BLKPG_DEL_PARTITION), -EBUSY) << "while open";
	EXPECT_EQ(ioctl(pf, BLKRRPART, 0), -EINVAL) << "only a whole disk rereads its table";
	EXPECT_EQ(part->start_sector, 2048u);
	// Resizing keeps the start and stays on the disk.
	p.length = 3 << 20;
	ASSERT_EQ(copy_to_user(ubuf(4096), &p, sizeof(p)), 0u);
	// Start 1 MiB plus 3 MiB ends exactly at the disk's 4 MiB, so 6144 sectors is the largest size
	// that fits.
	EXPECT_EQ(edit(BLKPG_RESIZE_PARTITION), 0);
	EXPECT_EQ(part->nr_sectors, 6144u);
	p.length = (4 << 20) - (1 << 20) + 512;
	ASSERT_EQ(copy_to_user(ubuf(4096), &p, sizeof(p)), 0u);
	EXPECT_EQ(edit(BLKPG_RESIZE_PARTITION), -EINVAL) << "one sector past the end";
	// Adding the start of 1 MiB to this length exceeds the largest signed 64-bit value, so the sum
	// alone cannot be trusted to reveal it.
	p.length = 0x7fffffffffff0000;
	ASSERT_EQ(copy_to_user(ubuf(4096), &p, sizeof(p)), 0u);
	EXPECT_EQ(edit(BLKPG_RESIZE_PARTITION), -EINVAL) << "far past it";
	EXPECT_EQ(part->nr_sectors, 6144u);
	// A valid length again, so that the unknown operation is the only thing wrong with the next
	// request.
	p.length = 1 << 20;
	ASSERT_EQ(copy_to_user(ubuf(4096), &p, sizeof(p)), 0u);
	EXPECT_EQ(edit(7), -EINVAL);
	// The partition was busy only because of this file; once it is closed the same deletion
	// succeeds.
	close(pf);
	EXPECT_EQ(edit(BLKPG_DEL_PARTITION), 0);

	// Checked before anything changes.
	struct blkpg_partition bad[] = { { -512, 512, 1, {}, {} }, { 0, 0, 1, {}, {} }, { 512, 100, 1, {}, {} },
					 { 0x7fffffffffffff00, 0x1000, 1, {}, {} }, { 0, 512, 0, {}, {} } };
	// The records have, in turn, a negative start, no length, a length of part of a sector, an end
	// beyond the signed 64-bit range, and partition number 0.
	for (const auto &b : bad) {
		ASSERT_EQ(copy_to_user(ubuf(4096), &b, sizeof(b)), 0u);
		EXPECT_EQ(edit(BLKPG_ADD_PARTITION), -EINVAL) << b.start << "+" << b.length << " #" << b.pno;
	}
	{
		as_user nobody(1000, 1000, 0);
		// The user range still holds the last bad record, which gave -EINVAL above. Getting
		// -EACCES now shows that permission is checked first.
		EXPECT_EQ(edit(BLKPG_ADD_PARTITION), -EACCES);
		EXPECT_EQ(ioctl(f, BLKRRPART, 0), -EACCES);
	}
	EXPECT_EQ(ioctl(f, BLKRRPART, 0), 0);
	EXPECT_EQ(ioctl(f, BLKPG, TASK_SIZE - 8), -EFAULT);
}

TEST_F(bdev_file, reservations_are_checked_before_their_record_is_read)
{
	ram_bdev &d = disk("/disk", 256, ram_bdev::DRIVER_OPS);
	partition(d, "/part1", 1, 64, 64);
	struct file *p = open("/part1", O_RDWR);
	// The argument points into kernel space: only a read of it could fail.
	EXPECT_EQ(ioctl(p, IOC_PR_REGISTER, TASK_SIZE), -EPERM) << "a partition";

	struct file *f = open("/disk", O_RDWR);
	// On the whole disk the checks pass and the record is read, which fails at this address. The
	// partition's -EPERM above therefore came before any read.
	EXPECT_EQ(ioctl(f, IOC_PR_REGISTER, TASK_SIZE), -EFAULT);
	EXPECT_EQ(ioctl_record(f, IOC_PR_REGISTER, (struct pr_registration){ 1, 2, 1, 0 }), 0);
	// The same call with an unknown flag value. The driver's list below has no second
	// registration, so it was refused before reaching the driver.
	EXPECT_EQ(ioctl_record(f, IOC_PR_REGISTER, (struct pr_registration){ 1, 2, 2, 0 }), -EOPNOTSUPP);
	EXPECT_EQ(ioctl_record(f, IOC_PR_RESERVE, (struct pr_reservation){ 3, 5, 1 }), 0);
	EXPECT_EQ(ioctl_record(f, IOC_PR_RELEASE, (struct pr_reservation){ 3, 5, 1 }), -EOPNOTSUPP);
	// Preempt and abort share one driver operation; the final 1 in its record tells it to abort as
	// well.
	EXPECT_EQ(ioctl_record(f, IOC_PR_PREEMPT_ABORT, (struct pr_preempt){ 3, 4, 5, 0 }), 0);
	EXPECT_EQ(ioctl_record(f, IOC_PR_CLEAR, (struct pr_clear){ 9, 0, 0 }), 0);
	EXPECT_EQ(d.driver_calls, (std::vector<std::string>{ "register 1 2 1 0", "reserve 3 5 1 0", "preempt 3 4 5 1",
							      "clear 9 0 0 0" }));

	struct file *r = open("/disk", O_RDONLY);
	EXPECT_EQ(ioctl_record(r, IOC_PR_CLEAR, (struct pr_clear){ 9, 0, 0 }), 0) << "administrators may read-only";
	{
		as_user nobody(0, 0, 0);
		// User 0 without capabilities, on a file open only for reading. The bad address would give
		// -EFAULT if the record were read before the permission check.
		EXPECT_EQ(ioctl(r, IOC_PR_CLEAR, TASK_SIZE), -EPERM) << "others must write";
	}
	disk("/plain", 64);
	struct file *plain = open("/plain", O_RDWR);
	// This disk was made without driver operations, and that too is found before the record is
	// read.
	EXPECT_EQ(ioctl(plain, IOC_PR_CLEAR, TASK_SIZE), -EOPNOTSUPP) << "no reservation operations";
}
