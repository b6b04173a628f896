// The clock source registry and the tick device as sysfs shows them:
// /sys/devices/system/clocksource/clocksource0 and clockevents/clockevent0.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ksysfs.h"

#include <zelvo/clocksource.h>
#include <zelvo/clockchips.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>

#include <string>

namespace {

class ClockSysfs : public ::testing::Test {
protected:
	// The file system and timekeeping come up before the device model, and the two groups of files
	// are added last, because they hang below its system directory.
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_time_boot();
		device_model_init();
		ASSERT_EQ(clocksource_sysfs_setup(), 0);
		ASSERT_EQ(clockevents_sysfs_setup(), 0);
	}
};

constexpr const char *cs_dir = "devices/system/clocksource/clocksource0/";
constexpr const char *ce_dir = "devices/system/clockevents/clockevent0/";

std::string at(const char *dir, const char *file) { return std::string(dir) + file; }

TEST_F(ClockSysfs, the_registry_files_name_the_sources)
{
	EXPECT_EQ(ksysfs_read(at(cs_dir, "current_clocksource").c_str()), "timebase\n");
	std::string avail = ksysfs_read(at(cs_dir, "available_clocksource").c_str());
	// Searching backwards from position 0 makes this a prefix test, and the space keeps a longer
	// name from matching.
	EXPECT_EQ(avail.rfind("timebase ", 0), 0u) << avail;
	EXPECT_EQ(avail.back(), '\n');
	EXPECT_NE(ksysfs_node("bus/clocksource/devices/clocksource0"), nullptr);
	// The third name is 31 characters plus a newline, 32 bytes in all, and is refused for its
	// length before any lookup: -EINVAL, not the -ENODEV of an unknown name.
	const struct {
		const char *file, *text;
		ssize_t ret;
	} writes[] = {
		{"unbind_clocksource", "", -EINVAL},
		{"unbind_clocksource", "no-such-clock", -ENODEV},
		{"unbind_clocksource", "0123456789012345678901234567890\n", -EINVAL},
		{"current_clocksource", "no-such-clock\n", -ENODEV},
	};
	for (const auto &w : writes)
		EXPECT_EQ(ksysfs_write(at(cs_dir, w.file).c_str(), w.text), w.ret) << w.file << " " << w.text;
	EXPECT_EQ(ksysfs_read(at(cs_dir, "current_clocksource").c_str()), "timebase\n") << "nothing changed";
}

TEST_F(ClockSysfs, the_tick_device_file_and_its_unbinding)
{
	// The device's name is not fixed here, so it is read first and compared again after the
	// refused writes.
	std::string cur = ksysfs_read(at(ce_dir, "current_device").c_str());
	ASSERT_FALSE(cur.empty());
	EXPECT_EQ(cur.back(), '\n');
	EXPECT_EQ(ksysfs_write(at(ce_dir, "unbind_device").c_str(), "no-such-device"), -ENODEV);
	EXPECT_EQ(ksysfs_write(at(ce_dir, "unbind_device").c_str(), ""), -EINVAL);
	EXPECT_EQ(ksysfs_read(at(ce_dir, "current_device").c_str()), cur);
}

} // namespace
