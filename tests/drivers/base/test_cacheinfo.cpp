// CPU cache information: without the processor layer's description the
// online step fails and nothing appears; with a description (here from the
// test's own hooks) the leaves are completed from the device tree and each
// index directory shows the files whose properties are known.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/ksysfs.h"
#include "support/of_tree.h"

#include <zelvo/cacheinfo.h>
#include <zelvo/cpu.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/proc_fs.h>
#include <zelvo/slab.h>

namespace {

// The leaves the fake processor layer describes; empty: no description.
std::vector<struct cacheinfo> described;

oftree::Blob live_blob;
struct cpu cpu0;

} // namespace

// The processor layer's hooks, standing in for an architecture that knows its caches.
int init_cache_level(unsigned int cpu)
{
	if (described.empty())
		return -ENOENT;
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	ci->num_leaves = (unsigned int)described.size();
	ci->num_levels = described.back().level;
	return 0;
}

int populate_cache_leaves(unsigned int cpu)
{
	if (described.empty())
		return -ENOENT;
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	for (size_t i = 0; i < described.size(); i++)
		ci->info_list[i] = described[i];
	return 0;
}

namespace {

struct cacheinfo leaf(enum cache_type type, u32 level, u32 attributes = 0, u32 id = 0)
{
	struct cacheinfo l = {};
	l.type = type;
	l.level = level;
	l.attributes = attributes;
	l.id = id;
	return l;
}

std::string idx(int i, const char *file)
{
	return ksysfs_read(("devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/" + file).c_str());
}

class CacheInfo : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		proc_root_init_boot();
		std::ifstream f(DTB_CPU_CACHES, std::ios::binary);
		std::vector<uint8_t> blob((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		live_blob = oftree::Blob::of(blob);
		ASSERT_NE(oftree::unflatten_live(live_blob), nullptr);
		device_model_init();
		ASSERT_EQ(cpu_device_register(&cpu0, 0), 0);
	}
	void TearDown() override
	{
		EXPECT_EQ(cacheinfo_cpu_pre_down(0), 0);
		EXPECT_EQ(ksysfs_node("devices/system/cpu/cpu0/cache"), nullptr);
		// A new description next time: the leaves are counted afresh.
		struct cpu_cacheinfo *ci = get_cpu_cacheinfo(0);
		kfree(ci->info_list);
		*ci = {};
		described.clear();
	}
	static int online(std::vector<struct cacheinfo> leaves)
	{
		described = std::move(leaves);
		return cacheinfo_cpu_online(0);
	}
};

TEST_F(CacheInfo, without_a_description_the_online_step_fails_and_leaves_nothing)
{
	EXPECT_EQ(cacheinfo_sysfs_init(), -ENOENT);
	EXPECT_EQ(ksysfs_node("devices/system/cpu/cpu0/cache"), nullptr);

	// The same state registers once the processor layer describes a cache.
	described = {leaf(CACHE_TYPE_DATA, 1)};
	ASSERT_EQ(cacheinfo_sysfs_init(), 0);
	EXPECT_NE(ksysfs_node("devices/system/cpu/cpu0/cache/index0"), nullptr);
	cpuhp_remove_state(CPUHP_AP_BASE_CACHEINFO_ONLINE);
	EXPECT_EQ(ksysfs_node("devices/system/cpu/cpu0/cache"), nullptr);
}

TEST_F(CacheInfo, a_level_one_data_cache_from_the_tree)
{
	ASSERT_EQ(online({leaf(CACHE_TYPE_DATA, 1)}), 0);
	const struct {
		const char *file;
		const char *text;
	} files[] = {
		{"type", "Data\n"},
		{"level", "1\n"},
		{"size", "32K\n"},
		{"coherency_line_size", "64\n"},
		{"number_of_sets", "128\n"},
		{"ways_of_associativity", "4\n"},
		{"shared_cpu_map", "1\n"},
		{"shared_cpu_list", "0\n"},
		// Properties nobody described have no file.
		{"id", "(none)"},
		{"allocation_policy", "(none)"},
		{"write_policy", "(none)"},
		{"physical_line_partition", "(none)"},
	};
	for (const auto &f : files)
		EXPECT_EQ(idx(0, f.file), f.text) << f.file;
	EXPECT_EQ(ksysfs_node("devices/system/cpu/cpu0/cache/index1"), nullptr);
	EXPECT_GE(coherency_max_size, 64u);
}

TEST_F(CacheInfo, a_second_level_comes_from_the_next_cache_node)
{
	ASSERT_EQ(online({leaf(CACHE_TYPE_DATA, 1), leaf(CACHE_TYPE_NOCACHE, 2)}), 0);
	EXPECT_EQ(idx(1, "type"), "Unified\n") << "the node says cache-unified";
	EXPECT_EQ(idx(1, "size"), "256K\n");
	EXPECT_EQ(idx(1, "coherency_line_size"), "32\n") << "the block size stands in for the line size";
	EXPECT_EQ(idx(1, "ways_of_associativity"), "8\n");
}

TEST_F(CacheInfo, policies_ids_and_hidden_files_follow_the_leaf)
{
	const struct {
		struct cacheinfo l;
		const char *file;
		const char *text;
	} cases[] = {
		{leaf(CACHE_TYPE_DATA, 1, 12), "allocation_policy", "ReadWriteAllocate\n"},
		{leaf(CACHE_TYPE_DATA, 1, 4), "allocation_policy", "ReadAllocate\n"},
		{leaf(CACHE_TYPE_DATA, 1, 8), "allocation_policy", "WriteAllocate\n"},
		{leaf(CACHE_TYPE_DATA, 1, 3), "write_policy", "WriteThrough\n"},
		{leaf(CACHE_TYPE_DATA, 1, 2), "write_policy", "WriteBack\n"},
		{leaf(CACHE_TYPE_DATA, 1, CACHE_ID, 7), "id", "7\n"},
		// The tree describes no instruction cache: its size is 0, and so no size or ways.
		{leaf(CACHE_TYPE_INST, 1), "type", "Instruction\n"},
		{leaf(CACHE_TYPE_INST, 1), "size", "(none)"},
		{leaf(CACHE_TYPE_INST, 1), "ways_of_associativity", "(none)"},
		{leaf(CACHE_TYPE_SEPARATE, 1), "type", "error -22"},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(online({c.l}), 0) << c.file;
		EXPECT_EQ(idx(0, c.file), c.text) << c.file << " with attributes " << c.l.attributes;
		TearDown();
	}
}

TEST_F(CacheInfo, a_tree_that_describes_too_few_levels_fails_the_step)
{
	KlogCapture log;
	EXPECT_EQ(online({leaf(CACHE_TYPE_DATA, 1), leaf(CACHE_TYPE_UNIFIED, 2), leaf(CACHE_TYPE_UNIFIED, 3)}),
		  -ENOENT);
	EXPECT_TRUE(log.contains("cacheinfo: Unable to detect cache hierarchy for CPU 0")) << log.joined();
	EXPECT_EQ(ksysfs_node("devices/system/cpu/cpu0/cache"), nullptr);
}

} // namespace
