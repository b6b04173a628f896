// The memory devices through real character nodes: empty minors, the null,
// zero and full devices with partial user buffers, the port window at the
// end of I/O space and its seek limits, and the kernel log device.
#include "ktest.h"
#include "support/kfiles.h"
#include "../kernel/printk/internal.h"
#include <zelvo/kdev_t.h>
#include <zelvo/device.h>
#include <zelvo/io.h>
#include <zelvo/poll.h>
#include <zelvo/syslog.h>
#include <zelvo/sprintf.h>
#include <arch/io.h>

// Opens character nodes of major 1 and drives them through the VFS calls, comparing returned
// counts, positions and user memory. The suite registers the devices once and puts a register
// model behind the I/O port base, so port accesses get predictable answers; it removes the model
// at the end. Each test opens its own node by minor number. The log test also swaps the global log
// ring for a local one and must put the old one back before that ring goes out of scope.
int memdev_chr_dev_init(void);

namespace {

// I/O space answers each port with its low byte.
u32 port_read(struct host_mmio_model *m, unsigned long offset, int width) { return offset & 0xff; }
// Writes are dropped, so a port's value depends on its number alone.
void port_write(struct host_mmio_model *m, unsigned long offset, int width, u32 value) {}
u8 io_space_window[16];
// The base is 0 until suite set-up, when the window's address is stored; that has to happen before
// the model is registered.
struct host_mmio_model io_space = {0, 0x10000, port_read, port_write, nullptr, nullptr};

struct mem_dev : files_test {
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		device_model_init();
		ASSERT_EQ(memdev_chr_dev_init(), 0);
		// The window's base is a host address the test owns; the model answers for all 64 KiB.
		isa_io_base = (unsigned long)io_space_window;
		io_space.base = isa_io_base;
		host_mmio_register(&io_space);
	}
	static void TearDownTestSuite() { host_mmio_unregister(&io_space); }
	// Makes a fresh node for the minor and opens it. A failure comes back as an error pointer, so
	// callers test it with `IS_ERR` or `PTR_ERR`.
	struct file *open_minor(unsigned int minor, int flags = O_RDWR)
	{
		char name[16];
		snprintf(name, sizeof(name), "mem%u", minor);
		struct dentry *d = make(name, S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, MKDEV(1, minor));
		return open(d, flags);
	}
};

} // namespace

TEST_F(mem_dev, minors_without_a_device_cannot_be_opened)
{
	for (unsigned int minor : {0u, 1u, 2u, 6u, 10u, 12u, 200u})
		EXPECT_EQ(PTR_ERR(open_minor(minor)), -ENXIO) << minor;
	struct file *f = open_minor(3);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(f->f_mode & FMODE_NOWAIT) << "null never blocks";
	fput(f);
}

TEST_F(mem_dev, null_swallows_writes_and_reads_as_empty)
{
	struct file *f = open_minor(3);
	ASSERT_FALSE(IS_ERR(f));
	loff_t pos = 0;
	EXPECT_EQ(vfs_write(f, user(), 70000, &pos), 70000);
	EXPECT_EQ(vfs_read(f, user(), 100, &pos), 0);
	// Any seek lands at 0, since a device that is always empty has no positions to keep.
	EXPECT_EQ(vfs_llseek(f, 12345, SEEK_SET), 0);
	EXPECT_EQ(f->f_pos, 0);
	fput(f);
}

TEST_F(mem_dev, zero_reads_stop_at_an_unreachable_page)
{
	struct file *f = open_minor(5);
	ASSERT_FALSE(IS_ERR(f));
	loff_t pos = 0;
	// Filled with a non-zero byte first, so zeros found afterwards must have been written by the
	// read.
	put_user_bytes(0, std::string(10000, 'x'));
	EXPECT_EQ(vfs_read(f, user(), 10000, &pos), 10000);
	EXPECT_TRUE(get_user_bytes(0, 10000) == std::string(10000, '\0'));

	// With the first of three pages absent nothing can be copied, so the read reports the fault
	// itself.
	host_user_set_pages(HOST_USER_START, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(vfs_read(f, user(), 12288, &pos), -EFAULT) << "first page unmapped";
	host_user_reset();
	// Two pages succeed before the fault, so the caller gets the partial count, 2 * 4096 = 8192,
	// and no error. The reset before this makes the first page reachable again.
	host_user_set_pages(HOST_USER_START + 8192, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(vfs_read(f, user(), 12288, &pos), 8192) << "third page unmapped";
	host_user_reset();
	fput(f);
}

TEST_F(mem_dev, full_refuses_writes_and_reads_zeros)
{
	struct file *f = open_minor(7);
	ASSERT_FALSE(IS_ERR(f));
	loff_t pos = 0;
	EXPECT_EQ(vfs_write(f, user(), 1, &pos), -ENOSPC);
	put_user_bytes(0, "abc");
	EXPECT_EQ(vfs_read(f, user(), 3, &pos), 3);
	EXPECT_EQ(get_user_bytes(0, 3), std::string(3, '\0'));
	fput(f);
}

TEST_F(mem_dev, port_reads_end_with_io_space)
{
	struct file *f = open_minor(4);
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	EXPECT_EQ(vfs_llseek(f, 0x1234, SEEK_SET), 0x1234);
	// `vfs_read` advances the position it is handed, so the test works on a copy of the one the
	// seek left in the file.
	loff_t pos = f->f_pos;
	EXPECT_EQ(vfs_read(f, user(), 2, &pos), 2);
	// Ports 0x1234 and 0x1235 answer with their low bytes, 0x34 and 0x35.
	EXPECT_EQ(get_user_bytes(0, 2), "\x34\x35");
	pos = 65535;
	// Only port 65535 is left, so one byte of the four is read and the position stops at 65536.
	// From there reads and writes both return 0, not an error.
	EXPECT_EQ(vfs_read(f, user(), 4, &pos), 1);
	EXPECT_EQ(pos, 65536);
	EXPECT_EQ(get_user_bytes(0, 1), "\xff");
	EXPECT_EQ(vfs_read(f, user(), 4, &pos), 0);
	EXPECT_EQ(vfs_write(f, user(), 4, &pos), 0);

	EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(vfs_llseek(f, -1, SEEK_SET), -EOVERFLOW);
	EXPECT_EQ(vfs_llseek(f, 10, SEEK_SET), 10);
	EXPECT_EQ(vfs_llseek(f, 5, SEEK_CUR), 15);
	fput(f);
}

TEST_F(mem_dev, kmsg_writes_records_and_polls_ready_for_them)
{
	// A log of its own, so that only this test's records are in it.
	std::vector<char> text(16384);
	std::vector<log_desc> descs(16);
	std::vector<log_info> infos(16);
	struct log_ring ring;
	// Saves the globals when constructed and restores them on every way out, including an ASSERT
	// that returns early. Being declared after the ring and its buffers, it is destroyed first, so
	// `printk_ring` never points at a dead ring.
	struct restore {
		struct log_ring *ring = printk_ring;
		int mode = devkmsg_mode;
		~restore()
		{
			printk_ring = ring;
			devkmsg_mode = mode;
		}
	} saved;
	// Sizes are given as powers of two and must match the vectors: 2^14 = 16384 text bytes and 2^4
	// = 16 descriptors.
	log_ring_init(&ring, text.data(), 14, descs.data(), 4, infos.data());
	printk_ring = &ring;
	devkmsg_mode = DEVKMSG_MODE_ON;

	// Non-blocking, so that reading an empty log returns -EAGAIN below and does not wait. It is
	// opened after the swap so that it reads the local ring.
	struct file *f = open_minor(11, O_RDWR | O_NONBLOCK);
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	EXPECT_EQ(f->f_op->poll(f, nullptr) & EPOLLIN, 0u) << "an empty log";
	put_user_bytes(0, "<14>hi");
	loff_t pos = 0;
	EXPECT_EQ(vfs_write(f, user(), 6, &pos), 6);
	EXPECT_EQ(f->f_op->poll(f, nullptr) & (EPOLLIN | EPOLLRDNORM), (unsigned)(EPOLLIN | EPOLLRDNORM));
	ssize_t n = vfs_read(f, user(), 1024, &pos);
	ASSERT_GT(n, 0);
	std::string rec = get_user_bytes(0, (size_t)n);
	// The prefix packs facility and level into one number: 1 * 8 + 6 = 14.
	EXPECT_EQ(rec.substr(0, 3), "14,") << "user facility, level 6: " << rec;
	// The comparison starts at the semicolon because the header fields before it, such as the
	// time, vary from run to run.
	EXPECT_EQ(rec.substr(rec.find(';')), ";hi\n");
	EXPECT_EQ(vfs_read(f, user(), 1024, &pos), -EAGAIN);
	EXPECT_EQ(f->f_op->poll(f, nullptr) & EPOLLIN, 0u) << "all read";
	fput(f);
}
