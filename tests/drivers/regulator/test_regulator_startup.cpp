// The regulator framework as the core-level start-up leaves it, with
// debugfs up first: one regulator, the always-on dummy, and the
// framework's debugfs directory with its two listings.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kdebugfs.h"

#include <arch/uaccess.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/debugfs.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/kobject.h>
#include <zelvo/mount.h>
#include <zelvo/property.h>
#include <zelvo/seq_file.h>

#include "../../../drivers/regulator/core.h"

namespace {

class RegulatorStartup : public ::testing::Test {
protected:
	static inline struct vfsmount *mnt;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		device_model_init();
		seq_file_init();
		ASSERT_EQ(software_node_init(), 0);
		ktest_debugfs_start();
		mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", nullptr);
		ASSERT_FALSE(IS_ERR(mnt));
		ktest_boot_irq();
		ktest_workers_boot();
		ASSERT_EQ(regulator_framework_init(), 0);
	}
	void SetUp() override { host_user_reset(); }
	void TearDown() override { ktest_vfs_settle(); }

	static std::string read_file(struct dentry *d) { return ktest_debugfs_read(mnt, d); }
};

int count_one(struct device *dev, void *data)
{
	auto *names = static_cast<std::string *>(data);
	*names += std::string(names->empty() ? "" : " ") + rdev_get_name(dev_to_rdev(dev));
	return 0;
}

TEST_F(RegulatorStartup, the_class_holds_only_the_always_on_dummy)
{
	std::string names;
	class_for_each_device(&regulator_class, nullptr, &names, count_one);
	EXPECT_EQ(names, "regulator-dummy");

	ASSERT_NE(dummy_regulator, nullptr);
	EXPECT_STREQ(dev_name(dummy_regulator->dev.parent), "reg-dummy");
	EXPECT_TRUE(dummy_regulator->constraints->always_on);
	EXPECT_EQ(dummy_regulator->use_count, 1u) << "switched on at registration";
}

TEST_F(RegulatorStartup, debugfs_has_the_framework_listings)
{
	struct dentry *dir = debugfs_lookup("regulator", nullptr);
	ASSERT_NE(dir, nullptr);
	for (const char *name : {"supply_map", "regulator_summary"}) {
		struct dentry *d = debugfs_lookup(name, dir);
		ASSERT_NE(d, nullptr) << name;
		EXPECT_EQ(d_inode(d)->i_mode & 0777, 0444u) << name;
		if (std::string(name) == "regulator_summary")
			EXPECT_NE(read_file(d).find("regulator-dummy"), std::string::npos) << read_file(d);
		dput(d);
	}
	dput(dir);
}

} // namespace
