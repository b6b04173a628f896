// Flash memories as nvmem providers once the nvmem layer is up: an MTD
// device's contents (root-only, read-only) and its user and factory OTP
// areas ("user-otp", "factory-otp") register on the "nvmem" bus and read
// through their "nvmem" files; they go with the MTD device.
#include <gtest/gtest.h>

#include "drivers/mtd/mtd_test.h"
#include "sim/mtd_ram.h"
#include "support/ksysfs.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/nvmem-consumer.h>

#include "../../../drivers/nvmem/internals.h"

namespace {

// Boots the MTD test environment, the worker threads and the nvmem layer once for the suite, then
// checks one RAM-backed NOR flash from registration to removal. Registering the flash is what
// creates its three providers; the test compares each one through the nvmem device calls and
// through its sysfs files. The boot steps run in that order before any test. At the end the MTD
// device is unregistered before its parent device is deleted.
struct nvmem_mtd : files_test {
	static inline oftree::Blob *blob;
	static void SetUpTestSuite()
	{
		mtd_test_boot(DTB_MTD, blob);
		ktest_workers_boot();
		ASSERT_EQ(nvmem_init(), 0);
	}
	// Gives -1 for a missing node, so a single helper checks both permissions and absence. The
	// mask keeps only the permission bits.
	static int mode_of(const std::string &path)
	{
		struct kernfs_node *kn = ksysfs_node(path.c_str());
		return kn ? (int)(kn->mode & 0777) : -1;
	}
};

TEST_F(nvmem_mtd, contents_and_otp_areas_become_providers)
{
	struct device flash = {};
	device_initialize(&flash);
	// The device lives on the stack, so its release has nothing to free, but the driver core warns
	// about a device without one.
	flash.release = [](struct device *) {};
	ASSERT_EQ(dev_set_name(&flash, "otp-flash"), 0);
	ASSERT_EQ(device_add(&flash), 0);

	mtd_ram m(mtd_ram::NOR, {}, "otp");
	m.mtd.dev.parent = &flash;
	// The regions of 16 and 48 bytes form one 64-byte factory provider.
	m.set_factory_otp({16, 48});
	m.set_user_otp({32});
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);

	ASSERT_NE(m.mtd.otp_user_nvmem, nullptr);
	ASSERT_NE(m.mtd.otp_factory_nvmem, nullptr);
	ASSERT_NE(m.mtd.nvmem, nullptr);
	// The names are copied into strings because they are needed again after unregistering, when
	// the providers are gone.
	std::string user = nvmem_dev_name(m.mtd.otp_user_nvmem);
	std::string factory = nvmem_dev_name(m.mtd.otp_factory_nvmem);
	// A match at position 0 tests the prefix only, so the name may carry a suffix.
	EXPECT_EQ(user.rfind("user-otp", 0), 0u) << user;
	EXPECT_EQ(factory.rfind("factory-otp", 0), 0u) << factory;
	EXPECT_EQ(nvmem_dev_size(m.mtd.otp_user_nvmem), 32u);
	EXPECT_EQ(nvmem_dev_size(m.mtd.otp_factory_nvmem), 64u);
	EXPECT_EQ(ksysfs_read(("bus/nvmem/devices/" + factory + "/type").c_str()), "OTP\n");
	EXPECT_EQ(mode_of("bus/nvmem/devices/" + factory + "/nvmem"), 0400) << "root only, read only";
	EXPECT_EQ(ksysfs_read_bin(("bus/nvmem/devices/" + factory + "/nvmem").c_str(), 0, 64),
		  std::string((const char *)m.factory_otp.data(), 64));

	std::string contents = nvmem_dev_name(m.mtd.nvmem);
	EXPECT_EQ(contents, dev_name(&m.mtd.dev));
	EXPECT_EQ(nvmem_dev_size(m.mtd.nvmem), (size_t)m.mtd.size);
	EXPECT_EQ(mode_of("bus/nvmem/devices/" + contents + "/nvmem"), 0400);
	EXPECT_EQ(mode_of("bus/nvmem/devices/" + contents + "/force_ro"), -1) << "no write operation";

	ASSERT_EQ(mtd_device_unregister(&m.mtd), 0);
	EXPECT_EQ(ksysfs_node(("bus/nvmem/devices/" + user).c_str()), nullptr);
	EXPECT_EQ(ksysfs_node(("bus/nvmem/devices/" + factory).c_str()), nullptr);
	EXPECT_EQ(ksysfs_node(("bus/nvmem/devices/" + contents).c_str()), nullptr);
	device_del(&flash);
	// Drops the reference taken by device_initialize before the stack object goes out of scope.
	put_device(&flash);
}

} // namespace
