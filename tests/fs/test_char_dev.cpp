// Character-device regions and devices: reservation limits and messages,
// dynamic majors, ranges over a major boundary and /proc/devices, overlap,
// adding number 0, and opening special files with and without a driver.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/cdev.h>
#include <zelvo/kdev_t.h>
#include <zelvo/seq_file.h>
#include <zelvo/sprintf.h>
#include <zelvo/kmod.h>
#include "support/kfiles.h"
#include "support/kchardev.h"
#include "support/kmodule_requests.h"

namespace {

// Calls chrdev_show() for each major from from to to, both included, with a hand-made seq_file
// over a local buffer. The returned string ends at m.count, so the unused rest of the buffer is
// left out.
std::string proc_devices(unsigned int from, unsigned int to)
{
	std::string buf(4096, '\0');
	struct seq_file m = {};
	m.buf = buf.data();
	m.size = buf.size();
	for (unsigned int major = from; major <= to; major++)
		chrdev_show(&m, major);
	return std::string(m.buf, m.count);
}

// Every test starts with a reset toy driver and an empty list of module requests, so counts and
// requests seen in a test are its own.
struct char_dev : files_test {
	void SetUp() override
	{
		files_test::SetUp();
		toydev_reset();
		ktest_module_requests.clear();
	}
	// A character special file for dev on the test file system.
	struct dentry *node(const char *name, dev_t dev)
	{
		struct dentry *d = make(name, S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, dev);
		return d;
	}
};

TEST_F(char_dev, reservations_beyond_the_limits_are_refused_and_logged)
{
	KlogCapture log;
	// Major 512 is one past the highest allowed, 511.
	EXPECT_EQ(register_chrdev_region(MKDEV(512, 0), 1, "big"), -EINVAL);
	EXPECT_TRUE(log.contains("CHRDEV \"big\" major requested (512) is greater than the maximum (511)"))
		<< log.joined();
	// The last minor would be 0xfff00 + 0x101 - 1 = 0x100000, or 1048576, one past the limit. The
	// null result pointer is harmless because the range is refused before a number is stored.
	EXPECT_EQ(alloc_chrdev_region(nullptr, 0xfff00, 0x101, "wide"), -EINVAL);
	EXPECT_TRUE(log.contains("CHRDEV \"wide\" minor range requested (1048320-1048576) is out of range of maximum "
				 "range (0-1048575) for a single major"))
		<< log.joined();
	// A first minor past the field would otherwise wrap the limit.
	dev_t wrapped;
	EXPECT_EQ(alloc_chrdev_region(&wrapped, 0x100001, 1, "past"), -EINVAL);
	EXPECT_EQ(__register_chrdev(0, 0x200000, 1, "past", &toydev_fops), -EINVAL);
	// The last 256 minors fit.
	dev_t dev;
	// With one minor fewer the range ends at 0xfffff, the highest minor.
	ASSERT_EQ(alloc_chrdev_region(&dev, 0xfff00, 0x100, "tail"), 0);
	EXPECT_EQ(MINOR(dev), 0xfff00u);
	unregister_chrdev_region(dev, 0x100);
}

TEST_F(char_dev, dynamic_majors_come_from_254_down_then_from_511)
{
	dev_t a, b;
	ASSERT_EQ(alloc_chrdev_region(&a, 0, 1, "dyn-a"), 0);
	// The requested first minor is kept and just the major is chosen, so the second region starts
	// at 253:3.
	ASSERT_EQ(alloc_chrdev_region(&b, 3, 2, "dyn-b"), 0);
	EXPECT_EQ(a, MKDEV(254, 0));
	EXPECT_EQ(b, MKDEV(253, 3));
	// Together with the two regions above this fills majors 234 to 254, which forces the next
	// request into the upper range starting at 511.
	for (unsigned int major = 234; major <= 252; major++)
		ASSERT_EQ(register_chrdev_region(MKDEV(major, 0), 1, "fill"), 0) << major;
	dev_t c;
	ASSERT_EQ(alloc_chrdev_region(&c, 0, 1, "dyn-c"), 0);
	EXPECT_EQ(MAJOR(c), 511u);
	// Major 511 is taken; 510 lies in chain 0, which a region of major 255 does not make busy.
	ASSERT_EQ(register_chrdev_region(MKDEV(255, 0), 1, "chain0"), 0);
	dev_t d;
	ASSERT_EQ(alloc_chrdev_region(&d, 0, 1, "dyn-d"), 0);
	EXPECT_EQ(MAJOR(d), 510u);

	for (unsigned int major = 234; major <= 252; major++)
		unregister_chrdev_region(MKDEV(major, 0), 1);
	unregister_chrdev_region(a, 1);
	unregister_chrdev_region(b, 2);
	unregister_chrdev_region(c, 1);
	unregister_chrdev_region(d, 1);
	unregister_chrdev_region(MKDEV(255, 0), 1);
	// An empty listing shows that each region was given back with the bounds it was registered
	// with.
	EXPECT_EQ(proc_devices(0, 511), "");
}

TEST_F(char_dev, ranges_split_at_majors_keep_apart_and_list_in_proc_devices)
{
	// The 0x20 numbers cross a major boundary: 16 are the last minors of major 10, 0xffff0 to
	// 0xfffff, and 16 are minors 0 to 0xf of major 11. Each piece is listed on its own.
	ASSERT_EQ(register_chrdev_region(MKDEV(10, 0xffff0), 0x20, "split"), 0);
	EXPECT_EQ(proc_devices(0, 511), " 10 split\n 11 split\n");
	// One minor of overlap at either end is refused; touching ranges pass.
	EXPECT_EQ(register_chrdev_region(MKDEV(11, 0xf), 1, "over"), -EBUSY);
	// This range ends at 0xfffe0 + 0x10 = 0xffff0, the first minor already taken. The one
	// registered below is one shorter and ends at 0xfffef.
	EXPECT_EQ(register_chrdev_region(MKDEV(10, 0xfffe0), 0x11, "over"), -EBUSY);
	ASSERT_EQ(register_chrdev_region(MKDEV(11, 0x10), 1, "next"), 0);
	ASSERT_EQ(register_chrdev_region(MKDEV(10, 0xfffe0), 0x10, "prev"), 0);
	EXPECT_EQ(proc_devices(10, 11), " 10 prev\n 10 split\n 11 split\n 11 next\n") << "sorted by first minor";

	// A failing second piece gives the first back.
	ASSERT_EQ(register_chrdev_region(MKDEV(13, 0x10), 1, "block"), 0);
	// The first 16 numbers fit into major 12, and the other 32 would be minors 0 to 0x1f of major
	// 13, which include the taken 0x10. Major 12 must not show up in the listing afterwards.
	EXPECT_EQ(register_chrdev_region(MKDEV(12, 0xffff0), 0x30, "half"), -EBUSY) << "runs into 13:0x10";
	EXPECT_EQ(proc_devices(12, 13), " 13 block\n");
	unregister_chrdev_region(MKDEV(13, 0x10), 1);
	// Only exact bounds are given back.
	unregister_chrdev_region(MKDEV(11, 0x10), 2);
	EXPECT_EQ(proc_devices(11, 11), " 11 split\n 11 next\n");

	unregister_chrdev_region(MKDEV(10, 0xffff0), 0x20);
	unregister_chrdev_region(MKDEV(11, 0x10), 1);
	unregister_chrdev_region(MKDEV(10, 0xfffe0), 0x10);
	EXPECT_EQ(proc_devices(0, 511), "");
}

TEST_F(char_dev, adding_number_0_warns_and_is_busy)
{
	struct cdev c;
	cdev_init(&c, &toydev_fops);
	KlogCapture log;
	EXPECT_EQ(cdev_add(&c, 0, 1), -EBUSY);
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	// The failed add does not use up the reference from cdev_init(), so it is dropped here before
	// c goes out of scope.
	kobject_put(&c.kobj);
}

TEST_F(char_dev, a_number_without_a_driver_asks_for_modules_and_gives_enxio)
{
	struct dentry *d = node("nodrv", MKDEV(42, 7));
	struct file *f = open(d, O_RDWR);
	EXPECT_EQ(PTR_ERR(f), -ENXIO);
	// The name with major and minor is asked for first, then the one for the whole major. With
	// neither bringing a driver, the open fails.
	EXPECT_EQ(ktest_module_requests, (std::vector<std::string>{"char-major-42-7", "char-major-42"}));
}

TEST_F(char_dev, an_open_reaches_the_driver_and_holds_it_until_close)
{
	// A major of 0 asks for a free one, which is returned. The region has minors 4 and 5, so the
	// node uses its last number and minor 6 is the first one outside.
	int major = __register_chrdev(0, 4, 2, "toy", &toydev_fops);
	ASSERT_GT(major, 0);
	struct dentry *d = node("toy", MKDEV(major, 5));
	struct file *f = open(d, O_RDWR);
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	EXPECT_EQ(toydev.open, 1);
	EXPECT_EQ(f->f_op, &toydev_fops);
	EXPECT_EQ(toydev_module_refs(), 2) << "the device's and the table's";
	EXPECT_NE(d->d_inode->i_special.i_cdev, nullptr) << "the inode is linked to the device";
	EXPECT_TRUE(ktest_module_requests.empty());

	// Outside the registered minors nothing answers.
	EXPECT_EQ(PTR_ERR(open(node("toy-out", MKDEV(major, 6)), O_RDWR)), -ENXIO);

	fput(f);
	// The release is checked after settle(), since the last fput() may put that work off.
	settle();
	EXPECT_EQ(toydev.release, 1);
	EXPECT_EQ(toydev_module_refs(), 0);

	// An open the driver refuses keeps nothing.
	toydev.open_result = -EIO;
	EXPECT_EQ(PTR_ERR(open(d, O_RDWR)), -EIO);
	// The references taken on the way to the driver's open must be dropped again when it fails.
	EXPECT_EQ(toydev_module_refs(), 0);
	__unregister_chrdev(major, 4, 2, "toy");
}

TEST_F(char_dev, a_driver_going_away_is_not_opened)
{
	int major = __register_chrdev(0, 0, 1, "toy", &toydev_fops);
	ASSERT_GT(major, 0);
	struct dentry *d = node("toy", MKDEV(major, 0));
	// A module that is on its way out can't be pinned, so the open ends as if there were no driver
	// and does not reach the driver's open. The state is put back before the device is
	// unregistered.
	toydev_module.state = MODULE_STATE_GOING;
	EXPECT_EQ(PTR_ERR(open(d, O_RDWR)), -ENXIO);
	EXPECT_EQ(toydev.open, 0);
	toydev_module.state = MODULE_STATE_LIVE;
	__unregister_chrdev(major, 0, 1, "toy");
}

TEST_F(char_dev, deleting_the_device_leaves_open_files_working)
{
	int major = __register_chrdev(0, 0, 1, "toy", &toydev_fops);
	ASSERT_GT(major, 0);
	struct dentry *d = node("toy", MKDEV(major, 0));
	struct file *f = open(d, O_RDWR);
	ASSERT_FALSE(IS_ERR(f));
	// The number is given up while the file is still open. The file's reference keeps the device
	// alive until the fput() below.
	__unregister_chrdev(major, 0, 1, "toy");

	toydev.ioctl_result = 7;
	EXPECT_EQ(vfs_ioctl(f, 0x1234, 0), 7) << "the driver still answers its open file";
	fput(f);
	settle();
	EXPECT_EQ(toydev.release, 1);
	EXPECT_EQ(toydev_module_refs(), 0);
	EXPECT_EQ(d->d_inode->i_special.i_cdev, nullptr) << "the last reference unlinked the inode";
	// The number has no device any more, so a new open of the same node finds nothing.
	EXPECT_EQ(PTR_ERR(open(d, O_RDWR)), -ENXIO);
}

} // namespace
