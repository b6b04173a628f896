// MTD start-up when a step fails: the class name or the character major
// already taken. Each failure is logged and undoes the steps before it,
// so the start-up never succeeds in this program (test_mtdcore starts it).
#include <string>

#include "ktest.h"
#include "support/kfiles.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/kchardev.h"
#include "../../fs/proc/proc_env.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/cdev.h>
#include <zelvo/device.h>

#include "../../../drivers/mtd/mtdcore.h"

namespace {

struct mtd_start : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		proc_test_boot();
		device_model_init();
	}
	static std::string proc_mtd() { return proc_test_read_file("mtd"); }
	// Nothing of the start-up is left.
	static void expect_nothing_made()
	{
		EXPECT_FALSE(class_is_registered(&mtd_class));
		EXPECT_EQ(mtd_backing_dev, nullptr);
		EXPECT_EQ(ksysfs_node("class/bdi/mtd-0"), nullptr);
		EXPECT_EQ(proc_mtd(), "ERR -2");
	}
};

TEST_F(mtd_start, a_taken_class_name_fails_the_start)
{
	struct device_class other = DEVICE_CLASS_INIT(other, "mtd");
	ASSERT_EQ(class_register(&other), 0);
	KlogCapture log;
	EXPECT_EQ(mtd_core_start(), -EEXIST);
	EXPECT_TRUE(log.contains("Error registering mtd class or bdi: -17")) << log.joined();
	class_unregister(&other);
	expect_nothing_made();
}

TEST_F(mtd_start, a_taken_major_undoes_the_class_backing_device_and_proc_file)
{
	ASSERT_EQ(__register_chrdev(MTD_CHAR_MAJOR, 7, 1, "squatter", &toydev_fops), 0);
	KlogCapture log;
	EXPECT_EQ(mtd_core_start(), -EBUSY);
	EXPECT_TRUE(log.contains("Can't allocate major number 90 for MTD")) << log.joined();
	EXPECT_TRUE(log.contains("Error registering mtd class or bdi: -16"));
	__unregister_chrdev(MTD_CHAR_MAJOR, 7, 1, "squatter");
	expect_nothing_made();
}

} // namespace
