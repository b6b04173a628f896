// What the MTD test programs share: the start of what the MTD core stands on.
#pragma once

#include "drivers/of/of_test.h"
#include "support/kfiles.h"
#include "support/kdebugfs.h"
#include "../../fs/proc/proc_env.h"
#include "support/kboot.h"
#include "support/ktask.h"

#include <zelvo/device.h>

#include "../../../drivers/mtd/mtdcore.h"

// The file systems and /proc, the device tree of dtb (before the device
// model, so that its nodes have their sysfs directories), debugfs and the
// MTD core's start-up.
inline void mtd_test_boot(const char *dtb, oftree::Blob *&blob)
{
	files_test::SetUpTestSuite();
	proc_test_boot();
	blob = new oftree::Blob(oftest::load(dtb));
	ASSERT_NE(oftree::unflatten_live(*blob), nullptr);
	device_model_init();
	ktest_debugfs_start();
	ASSERT_EQ(mtd_core_start(), 0);
}

// As mtd_test_boot without a device tree, with the disk core and the work
// queues for the MTD block devices' disks and requests.
inline void mtd_disk_test_boot()
{
	files_test::SetUpTestSuite();
	proc_test_boot();
	ktest_disk_boot();
	ktest_workers_boot();
	ktest_debugfs_start();
	ASSERT_EQ(mtd_core_start(), 0);
}

int misc_dev_init(void);
int ubi_init(void);

// UBI in the running system: the disk core, the tree of dtb with its
// volume nodes, the MTD core, the miscellaneous devices and UBI's start-up.
inline void ubi_system_test_boot(const char *dtb, oftree::Blob *&blob)
{
	files_test::SetUpTestSuite();
	proc_test_boot();
	blob = new oftree::Blob(oftest::load(dtb));
	ASSERT_NE(oftree::unflatten_live(*blob), nullptr);
	ktest_disk_boot();
	ktest_workers_boot();
	ktest_debugfs_start();
	ASSERT_EQ(mtd_core_start(), 0);
	ktest_kthreadd_start();
	ASSERT_EQ(misc_dev_init(), 0);
	ASSERT_EQ(ubi_init(), 0);
}
