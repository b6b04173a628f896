// The processor subsystem in sysfs after the device model's start-up: the
// fixed tree and core buses, the root files of /sys/devices/system/cpu,
// CPU 0's device with its modalias, uevent and topology files, child
// devices of a CPU, and the stop when the subsystem cannot register.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/of_tree.h"

#include <zelvo/cpu.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/of.h>
#include <zelvo/proc_fs.h>
#include <arch/cputable.h>

namespace {

std::vector<uint8_t> read_blob(const char *path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Kept while the live tree points into it.
oftree::Blob live_blob;

void expand(const char *path)
{
	live_blob = oftree::Blob::of(read_blob(path));
	ASSERT_GT(live_blob.len, 0u) << path;
	ASSERT_NE(oftree::unflatten_live(live_blob), nullptr);
}

struct cpu cpu0;
struct cpu_spec test_spec;

class CpuSysfs : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		// As at boot, /proc exists before the device model links the tree into it.
		proc_root_init_boot();
		expand(DTB_CPUS4);
		device_model_init();
		test_spec.platform = "ppc8548";
		cur_cpu_spec = &test_spec;
		ASSERT_EQ(cpu_device_register(&cpu0, 0), 0);
		ASSERT_EQ(topology_sysfs_init(), 0);
	}
};

TEST_F(CpuSysfs, start_up_makes_the_fixed_tree_and_the_core_buses)
{
	for (const char *dir : {"bus", "class", "firmware", "firmware/devicetree", "devices/platform",
				"devices/system/cpu", "devices/system/container", "dev/char", "bus/platform",
				"bus/auxiliary", "bus/cpu", "bus/container"})
		EXPECT_NE(ksysfs_node(dir), nullptr) << dir;
}

TEST_F(CpuSysfs, root_files_describe_the_one_supported_cpu)
{
	struct {
		const char *file, *text;
	} cases[] = {
		{"kernel_max", "0\n"}, {"online", "0\n"},   {"possible", "0\n"},
		{"present", "0\n"},    {"isolated", "\n"},  {"vulnerabilities/meltdown", "Not affected\n"},
		{"vulnerabilities/vmscape", "Not affected\n"},
	};
	for (auto &c : cases)
		EXPECT_EQ(ksysfs_read((std::string("devices/system/cpu/") + c.file).c_str()), c.text) << c.file;

	// The two speculation reports are the processor layer's.
	char page[4096] = {};
	struct {
		const char *file;
		ssize_t (*show)(struct device *, struct device_attribute *, char *);
	} reports[] = {{"spectre_v1", spectre_v1_show}, {"spectre_v2", spectre_v2_show}};
	for (auto [file, show] : reports) {
		ssize_t n = show(nullptr, nullptr, page);
		ASSERT_GT(n, 0);
		EXPECT_EQ(ksysfs_read((std::string("devices/system/cpu/vulnerabilities/") + file).c_str()),
			  std::string(page, (size_t)n));
	}
}

TEST_F(CpuSysfs, cpu0_is_registered_and_no_other_number_has_a_device)
{
	EXPECT_EQ(get_cpu_device(0), &cpu0.dev);
	EXPECT_EQ(get_cpu_device(1), nullptr);
	EXPECT_EQ(ksysfs_node("devices/system/cpu/cpu0"), cpu0.dev.kobj.sd);
	EXPECT_EQ(ksysfs_node("bus/cpu/devices/cpu0"), cpu0.dev.kobj.sd);
	EXPECT_FALSE(cpu_is_hotpluggable(0)) << "the record's flag is clear";
	EXPECT_TRUE(cpu0.dev.offline_disabled);
	EXPECT_FALSE(cpu0.dev.offline);
	ASSERT_NE(cpu0.dev.of_node, nullptr);
	EXPECT_STREQ(cpu0.dev.of_node->full_name, "cpu@0");
}

TEST_F(CpuSysfs, modalias_lists_the_features_and_stops_short_of_the_page)
{
	test_spec.cpu_user_features = 1u << 0 | 1u << 31;
	test_spec.cpu_user_features2 = 1u << 1;
	EXPECT_EQ(ksysfs_read("devices/system/cpu/modalias"), "cpu:type:ppc8548:feature:,0000,001F,0021\n");
	std::string uevent = ksysfs_read("devices/system/cpu/cpu0/uevent");
	EXPECT_NE(uevent.find("MODALIAS=cpu:type:ppc8548:feature:,0000,001F,0021\n"), std::string::npos) << uevent;

	// A platform name that leaves room for three features of 64.
	std::string platform(4060, 'p');
	test_spec.platform = platform.c_str();
	test_spec.cpu_user_features = test_spec.cpu_user_features2 = ~0u;
	KlogCapture log;
	std::string text = ksysfs_read("devices/system/cpu/modalias");
	EXPECT_EQ(text, "cpu:type:" + platform + ":feature:,0000,0001,0002\n");
	EXPECT_TRUE(log.contains("CPU features overflow page"));
	test_spec.platform = "ppc8548";
	test_spec.cpu_user_features = test_spec.cpu_user_features2 = 0;
}

TEST_F(CpuSysfs, topology_shows_the_cpu_as_its_own_sibling_everywhere)
{
	const std::string t = "devices/system/cpu/cpu0/topology/";
	EXPECT_EQ(ksysfs_read((t + "physical_package_id").c_str()), "-1\n");
	EXPECT_EQ(ksysfs_read((t + "core_id").c_str()), "0\n");
	EXPECT_EQ(ksysfs_node((t + "ppin").c_str()), nullptr);
	for (const char *f : {"core_cpus", "thread_siblings", "core_siblings", "package_cpus"}) {
		EXPECT_EQ(ksysfs_read_bin((t + f).c_str()), "1\n") << f;
		EXPECT_EQ(ksysfs_read_bin((t + f + "_list").c_str()), "0\n") << f;
	}
	// Read in pieces: the text, then its end, then nothing past it.
	EXPECT_EQ(ksysfs_read_bin((t + "core_cpus_list").c_str(), 1), "\n");
	EXPECT_EQ(ksysfs_read_bin((t + "core_cpus_list").c_str(), 2), "");
	EXPECT_EQ(ksysfs_read_bin((t + "core_cpus_list").c_str(), 100), "");

	// The hot-plug state's teardown removes the directory and its start step makes it again.
	__cpuhp_remove_state(CPUHP_TOPOLOGY_PREPARE, true);
	EXPECT_EQ(ksysfs_node("devices/system/cpu/cpu0/topology"), nullptr);
	ASSERT_EQ(topology_sysfs_init(), 0);
	EXPECT_EQ(ksysfs_read_bin((t + "core_cpus").c_str()), "1\n");
}

TEST_F(CpuSysfs, a_cpu_child_device_appears_under_the_cpu_and_a_twin_is_refused)
{
	struct device *child = cpu_device_create(&cpu0.dev, &cpu0, nullptr, "cache%d", 0);
	ASSERT_FALSE(IS_ERR(child)) << PTR_ERR(child);
	EXPECT_EQ(ksysfs_node("devices/system/cpu/cpu0/cache0"), child->kobj.sd);
	EXPECT_EQ(dev_get_drvdata(child), &cpu0);
	struct device *twin = cpu_device_create(&cpu0.dev, nullptr, nullptr, "cache%d", 0);
	EXPECT_EQ(PTR_ERR(twin), -EEXIST);
	device_unregister(child);
	EXPECT_EQ(ksysfs_node("devices/system/cpu/cpu0/cache0"), nullptr);
}

TEST_F(CpuSysfs, a_subsystem_that_cannot_register_stops_the_system)
{
	std::string msg;
	// "cpu" is taken already: the second registration fails.
	EXPECT_TRUE(ktest_catch_panic([] { cpu_subsys_init(); }, &msg));
	EXPECT_EQ(msg, "Failed to register CPU subsystem");
}

// Last: it replaces the device tree CPU 0's device points into.
TEST_F(CpuSysfs, offline_adds_the_cpus_the_firmware_has_beyond_the_supported_one)
{
	struct {
		const char *dtb, *offline;
	} cases[] = {{DTB_CPUS4, ",1-3\n"}, {DTB_CPUS2, ",1\n"}};
	for (auto &c : cases) {
		expand(c.dtb);
		EXPECT_EQ(ksysfs_read("devices/system/cpu/offline"), c.offline) << c.dtb;
	}
	oftree::reset_tree();
	EXPECT_EQ(ksysfs_read("devices/system/cpu/offline"), "\n") << "no firmware CPUs beyond the supported one";
}

} // namespace
