// Clocks published as character devices: a driver's clock registered on
// a device, reached through the clock id of an open descriptor, refused
// for other descriptors and after the driver went away.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/posix-clock.h>
#include <zelvo/posix-timers.h>
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/kdev_t.h>
#include <zelvo/syscalls.h>
#include <uapi/ioctls.h>
#include "support/kfiles.h"

namespace {

// Registers a fake driver clock on a character device and reaches it through clock ids made from
// open descriptors. The callbacks raise counters in the global tc, so a test can tell a call that
// got to the driver from one refused before it. The fixture resets tc and reserves a device
// number; open_clock then makes inodes that carry this number and so lead to the registered clock.
struct test_clock {
	struct posix_clock clock;
	struct device dev;
	int gets, sets, ioctls, releases;
};
test_clock tc;

test_clock *of(struct posix_clock *pc) { return container_of(pc, test_clock, clock); }

const struct posix_clock_ops test_ops = {
	.owner = nullptr,
	.clock_adjtime = nullptr,
	.clock_gettime =
		[](struct posix_clock *pc, struct timespec64 *ts) {
			*ts = {1000, 5};
			// The comma operator counts the call and still returns 0 for success.
			return ++of(pc)->gets, 0;
		},
	.clock_getres = nullptr,
	.clock_settime = [](struct posix_clock *pc, const struct timespec64 *) { return ++of(pc)->sets, 0; },
	.ioctl = [](struct posix_clock *pc, unsigned int cmd, unsigned long) { return ++of(pc)->ioctls, 11L; },
	.open = nullptr,
	.poll = nullptr,
	.release = [](struct posix_clock *pc) { return ++of(pc)->releases, 0; },
	.read = nullptr,
};

void dev_release(struct device *) {}

struct posix_clock_dev : files_test {
	dev_t devt = 0;
	void SetUp() override
	{
		files_test::SetUp();
		tc.gets = tc.sets = tc.ioctls = tc.releases = 0;
		tc.clock.ops = test_ops;
		// tc outlives each test, so the device is cleared of what an earlier one left before
		// device_initialize sets it up.
		memset(&tc.dev, 0, sizeof(tc.dev));
		device_initialize(&tc.dev);
		tc.dev.release = dev_release;
		ASSERT_EQ(alloc_chrdev_region(&devt, 0, 1, "ptp"), 0);
	}
	void TearDown() override
	{
		unregister_chrdev_region(devt, 1);
		files_test::TearDown();
	}
	int open_clock(int flags)
	{
		// Each access mode has its own file name, so one test can hold both open at once.
		struct dentry *d = make(flags == O_RDONLY ? "ptp-ro" : "ptp-rw", S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, devt);
		return open_fd(d, flags);
	}
};

TEST_F(posix_clock_dev, a_descriptor_of_the_clock_device_reaches_the_driver_until_it_goes)
{
	tc.dev.init_name = "ptp0";
	tc.dev.devt = devt;
	ASSERT_EQ(posix_clock_register(&tc.clock, &tc.dev), 0);
	int ro = open_clock(O_RDONLY), rw = open_clock(O_RDWR);
	int plain = open_fd(make("plain"), O_RDWR);

	struct timespec64 ts = {};
	ASSERT_EQ(posix_clock_gettime(clock_desc_id(ro), &ts), 0);
	EXPECT_EQ(ts.tv_sec, 1000);
	EXPECT_EQ(ts.tv_nsec, 5);
	EXPECT_EQ(posix_clock_settime(clock_desc_id(ro), &ts), -EACCES) << "opened read-only";
	EXPECT_EQ(posix_clock_settime(clock_desc_id(rw), &ts), 0);
	// One call counted: the read-only descriptor was refused before the driver's callback.
	EXPECT_EQ(tc.sets, 1);
	// test_ops leaves clock_getres null, hence the refusal.
	EXPECT_EQ(posix_clock_getres(clock_desc_id(rw), &ts), -EOPNOTSUPP);
	EXPECT_EQ(ksys_ioctl(rw, 0x4242, 0), 11) << "the device file's ioctl is the clock's";

	EXPECT_EQ(posix_clock_gettime(clock_desc_id(plain), &ts), -EINVAL) << "not a clock file";
	EXPECT_EQ(posix_clock_gettime(clock_desc_id(77), &ts), -EINVAL) << "no such descriptor";
	ksys_close(plain);
	EXPECT_EQ(posix_clock_gettime(clock_desc_id(plain), &ts), -EINVAL) << "a closed descriptor";

	posix_clock_unregister(&tc.clock);
	EXPECT_EQ(posix_clock_gettime(clock_desc_id(ro), &ts), -ENODEV);
	EXPECT_EQ(ksys_ioctl(rw, 0x4242, 0), -ENODEV);
	// Still 1 from the first read, so the calls after unregistering never entered the driver.
	EXPECT_EQ(tc.gets, 1);
	EXPECT_EQ(tc.ioctls, 1);
	ksys_close(ro);
	ksys_close(rw);
	settle();
	// Both clock files release through the callback even after unregistering; the plain file adds
	// nothing.
	EXPECT_EQ(tc.releases, 2) << "the files close through the driver's record";
}

TEST_F(posix_clock_dev, a_device_that_cannot_be_added_is_reported)
{
	// SetUp left init_name null, and registration fails for want of a name.
	tc.dev.devt = devt;
	KlogCapture log;
	EXPECT_EQ(posix_clock_register(&tc.clock, &tc.dev), -EINVAL) << "a device without a name";
	std::string want = " unable to add device " + std::to_string(MAJOR(devt)) + ":0";
	EXPECT_TRUE(log.contains(want)) << log.joined();
	struct dentry *d = make("ptp", S_IFCHR | 0600);
	init_special_inode(d->d_inode, S_IFCHR | 0600, devt);
	EXPECT_EQ(PTR_ERR(open(d, O_RDONLY)), -ENXIO) << "no clock device was left behind";
}

} // namespace
