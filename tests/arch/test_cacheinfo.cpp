// Processor 0's sysfs device after the topology start-up: its physical id,
// the cache directories built from the device tree (a split L1 whose data
// cache has one set, an instruction cache with a block size only, and a
// unified L2), the counters' one-time switch-on and the 2-cell frequency.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kfs.h"
#include "support/ksysfs.h"
#include "support/of_tree.h"

#include <zelvo/cpu.h>
#include <zelvo/device.h>
#include <zelvo/proc_fs.h>
#include <arch/cputable.h>
#include <arch/cpu_sysfs.h>
#include <arch/machdep.h>
#include <arch/time.h>

namespace {

// Static storage lets the blob outlive SetUpTestSuite, and the same goes for test_spec, whose
// address is left in cur_cpu_spec.
oftree::Blob live_blob;
struct cpu_spec test_spec;

class CpuCaches : public ::testing::Test {
protected:
	// Runs once for the suite, and the tests read what it leaves behind. The order matters: the
	// file systems come first, then the live device tree, the device model and the CPU record.
	// cpu_topology_init() goes last because it builds the cpu0 directories out of them.
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		proc_root_init_boot();
		std::ifstream f(DTB_CACHEINFO, std::ios::binary);
		live_blob = oftree::Blob::of(
			std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
		ASSERT_NE(oftree::unflatten_live(live_blob), nullptr);
		device_model_init();
		test_spec.platform = "ppc8548";
		cur_cpu_spec = &test_spec;
		ASSERT_EQ(cpu_topology_init(), 0);
	}
	static std::string index(int n, const char *file)
	{
		return ksysfs_read(("devices/system/cpu/cpu0/cache/index" + std::to_string(n) + "/" + file).c_str());
	}
};

TEST_F(CpuCaches, physical_id_is_the_boot_processor)
{
	EXPECT_EQ(ksysfs_read("devices/system/cpu/cpu0/physical_id"), "0\n");
}

TEST_F(CpuCaches, chain_is_l1_data_l1_instruction_then_l2)
{
	// With one processor, the map "1" is a mask with bit 0 set and the list "0" names that same
	// processor. The missing index3 shows that the chain ends at the L2.
	struct {
		int index;
		const char *type, *level;
	} cases[] = {{0, "Data\n", "1\n"}, {1, "Instruction\n", "1\n"}, {2, "Unified\n", "2\n"}};
	for (auto &c : cases) {
		EXPECT_EQ(index(c.index, "type"), c.type) << c.index;
		EXPECT_EQ(index(c.index, "level"), c.level) << c.index;
		EXPECT_EQ(index(c.index, "shared_cpu_map"), "1\n") << c.index;
		EXPECT_EQ(index(c.index, "shared_cpu_list"), "0\n") << c.index;
	}
	EXPECT_EQ(ksysfs_node("devices/system/cpu/cpu0/cache/index3"), nullptr);
}

TEST_F(CpuCaches, optional_files_follow_the_properties)
{
	// "(none)" is the expected text for a file that does not exist. The L2 numbers tie together:
	// 256K over 1024 sets of 8 ways leaves 32-byte lines. Without a set count the ways cannot be
	// worked out, so index 1 lacks both files.
	struct {
		int index;
		const char *file, *text;
	} cases[] = {
		{0, "size", "32K\n"},
		{0, "coherency_line_size", "32\n"},
		{0, "number_of_sets", "1\n"},
		{0, "ways_of_associativity", "0\n"}, // one set: fully associative
		{1, "size", "16K\n"},
		{1, "coherency_line_size", "64\n"},  // the block size stands in
		{1, "number_of_sets", "(none)"},
		{1, "ways_of_associativity", "(none)"},
		{2, "size", "256K\n"},
		{2, "number_of_sets", "1024\n"},
		{2, "ways_of_associativity", "8\n"},
	};
	for (auto &c : cases)
		EXPECT_EQ(index(c.index, c.file), c.text) << c.index << " " << c.file;
}

int pmcs_hook_calls;
void count_pmcs_hook() { pmcs_hook_calls++; }

TEST_F(CpuCaches, counters_are_switched_on_once)
{
	// Set before the first call, since the second one no longer reaches the hook.
	ppc_md.enable_pmcs = count_pmcs_hook;
	ppc_enable_pmcs();
	ppc_enable_pmcs();
	EXPECT_EQ(pmcs_hook_calls, 1);
	ppc_md.enable_pmcs = nullptr;
}

TEST_F(CpuCaches, two_cell_frequency_gives_its_low_word)
{
	unsigned long tb = 0, clk = 0;
	// The return value is 1 when the property was found and 0 when it is absent, as for
	// bus-frequency below.
	ASSERT_EQ(cpu_freq_property_read("timebase-frequency", 2, &tb), 1);
	EXPECT_EQ(tb, 400000000ul);
	ASSERT_EQ(cpu_freq_property_read("clock-frequency", 1, &clk), 1);
	EXPECT_EQ(clk, 400000000ul);
	EXPECT_EQ(cpu_freq_property_read("bus-frequency", 1, &clk), 0);
}

} // namespace
