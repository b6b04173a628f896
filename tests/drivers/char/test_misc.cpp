// Misc devices: dynamic minors from 127 down and then from 256, fixed
// minors that collide, the /proc/misc listing, and opens of minors with
// and without a driver.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kfiles.h"
#include "support/kchardev.h"
#include "support/kmodule_requests.h"
#include "../../fs/proc/proc_env.h"
#include <zelvo/kdev_t.h>
#include <zelvo/device.h>
#include <zelvo/seq_file.h>
#include <zelvo/sprintf.h>
#include <zelvo/kmod.h>
#include <zelvo/miscdevice.h>
#include <zelvo/slab.h>

// Registers misc devices that share one toy set of file operations, then checks the minor each was
// given, the /proc listing and what an open reaches. The fixture owns every device it makes: tests
// register and unregister them freely, and teardown removes whatever is still linked before
// freeing the memory. The toy driver's counters and the list of module requests are global, so
// they are reset before each test.
int misc_dev_init(void);

namespace {

struct misc_dev : files_test {
	std::vector<struct miscdevice *> registered;

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		proc_test_boot();
		device_model_init();
		ASSERT_EQ(misc_dev_init(), 0);
	}
	void SetUp() override
	{
		files_test::SetUp();
		toydev_reset();
		ktest_module_requests.clear();
	}
	void TearDown() override
	{
		// The list link tells the states apart: a null `next` was never registered, the poison
		// value means already deregistered, and an empty list means registration was refused.
		// Deregistering any of those would unlink an entry that is not on the list.
		for (auto *m : registered)
			if (m->list.next && m->list.next != LIST_POISON1 && !list_empty(&m->list))
				misc_deregister(m);
		// A separate pass, because devices still on the list link to each other and must all be
		// unlinked before one is freed.
		for (auto *m : registered)
			delete m;
		files_test::TearDown();
	}
	struct miscdevice *dev(int minor, const char *name)
	{
		// The braces zero the structure, which is what lets teardown recognise a device that was
		// never registered.
		auto *m = new miscdevice{};
		m->minor = minor;
		// Only the pointer is stored, so the name must live as long as the device.
		m->name = name;
		m->fops = &toydev_fops;
		registered.push_back(m);
		return m;
	}
	int reg(struct miscdevice *m) { return misc_register(m); }
	void unreg(struct miscdevice *m) { misc_deregister(m); }
	std::string proc_misc() { return proc_test_read_file("misc"); }
};

} // namespace

TEST_F(misc_dev, dynamic_minors_count_down_from_127_and_reuse_the_freed)
{
	auto *a = dev(MISC_DYNAMIC_MINOR, "a"), *b = dev(MISC_DYNAMIC_MINOR, "b"), *c = dev(MISC_DYNAMIC_MINOR, "c");
	ASSERT_EQ(reg(a), 0);
	ASSERT_EQ(reg(b), 0);
	ASSERT_EQ(reg(c), 0);
	EXPECT_EQ(a->minor, 127);
	EXPECT_EQ(b->minor, 126);
	EXPECT_EQ(c->minor, 125);
	EXPECT_EQ(MINOR(a->this_device->devt), 127u);
	unreg(a);
	auto *d = dev(MISC_DYNAMIC_MINOR, "d");
	ASSERT_EQ(reg(d), 0);
	// The search starts again from the top, so the freed 127 is found before the unused 124.
	EXPECT_EQ(d->minor, 127);
	auto *fixed = dev(127, "fixed");
	EXPECT_EQ(reg(fixed), -EBUSY) << "a fixed minor taken dynamically";
}

TEST_F(misc_dev, the_129th_dynamic_minor_is_256)
{
	std::vector<struct miscdevice *> all;
	// Sized up front: growing the vector could move the strings and leave the devices with
	// dangling name pointers.
	std::vector<std::string> names(129);
	for (int i = 0; i < 129; i++) {
		names[i] = "d" + std::to_string(i);
		all.push_back(dev(MISC_DYNAMIC_MINOR, names[i].c_str()));
		ASSERT_EQ(reg(all.back()), 0) << i;
	}
	// Device i gets minor 127 - i, so number 127 takes the last low one, 0. The next skips 128 to
	// 255 and gets 256.
	EXPECT_EQ(all[127]->minor, 0);
	EXPECT_EQ(all[128]->minor, 256);
	for (auto *m : all)
		unreg(m);
}

TEST_F(misc_dev, fixed_minors_collide)
{
	auto *a = dev(130, "one"), *b = dev(130, "two");
	ASSERT_EQ(reg(a), 0);
	EXPECT_EQ(reg(b), -EBUSY);
	EXPECT_TRUE(list_empty(&b->list)) << "nothing stays registered";
	// Minors above 255 are checked for duplicates in the same way as low ones.
	auto *hi = dev(300, "high"), *hi2 = dev(300, "high2");
	ASSERT_EQ(reg(hi), 0);
	EXPECT_EQ(reg(hi2), -EBUSY);
}

TEST_F(misc_dev, proc_misc_lists_the_newest_first)
{
	auto *a = dev(131, "first"), *b = dev(MISC_DYNAMIC_MINOR, "second");
	ASSERT_EQ(reg(a), 0);
	ASSERT_EQ(reg(b), 0);
	std::string text = proc_misc();
	// The two lines are 11 and 10 characters, 21 together; cutting there ignores entries of
	// devices registered earlier. The order follows registration, not minor number.
	EXPECT_EQ(text.substr(0, 21), "127 second\n131 first\n") << text;
}

TEST_F(misc_dev, opening_a_minor_reaches_its_driver_or_asks_for_one)
{
	auto *a = dev(140, "toy");
	ASSERT_EQ(reg(a), 0);
	struct dentry *d = make("toy", S_IFCHR | 0600);
	init_special_inode(d->d_inode, S_IFCHR | 0600, MKDEV(MISC_MAJOR, 140));
	struct file *f = open(d, O_RDWR);
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	EXPECT_EQ(toydev.open, 1);
	// The open swaps in the driver's own operations, so later calls on the file go straight to it,
	// and leaves the misc device in `private_data`.
	EXPECT_EQ(f->f_op, &toydev_fops);
	EXPECT_EQ(f->private_data, a);
	EXPECT_TRUE(ktest_module_requests.empty());
	fput(f);

	struct dentry *none = make("none", S_IFCHR | 0600);
	init_special_inode(none->d_inode, S_IFCHR | 0600, MKDEV(MISC_MAJOR, 200));
	EXPECT_EQ(PTR_ERR(open(none, O_RDWR)), -ENODEV);
	ASSERT_EQ(ktest_module_requests.size(), 1u);
	// The open asks for a module by major and minor; as none provides the device, it still ends in
	// -ENODEV.
	EXPECT_EQ(ktest_module_requests[0], "char-major-10-200");
}

TEST_F(misc_dev, node_names_and_modes_come_from_the_device)
{
	auto *tun = dev(MISC_DYNAMIC_MINOR, "tun");
	tun->nodename = "net/tun";
	tun->mode = 0666;
	ASSERT_EQ(reg(tun), 0);
	// Starts at a different mode, so that 0666 afterwards can only have come from the device.
	umode_t mode = 0600;
	char *name = tun->this_device->dev_class->devnode(tun->this_device, &mode);
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name, "net/tun");
	EXPECT_EQ(mode, 0666);
	// The name was allocated for the caller, who has to free it.
	kfree(name);
}
