// Device core dumps: one dump per failing device, numbered devcd1 on; the
// "data" file read through the driver's reader and written to discard the
// dump; expiry after five minutes; scatter-gather dumps read by offset and
// freed page by page and chunk by chunk; and switching the facility off.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/ksysfs.h"
#include "support/ktask.h"

#include <zelvo/devcoredump.h>
#include <zelvo/fs.h>
#include <zelvo/device.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/workqueue.h>

namespace {

void quiet_release(struct device *) {}

std::vector<std::string> freed;

ssize_t read_text(char *buffer, loff_t offset, size_t count, void *data, size_t datalen)
{
	return memory_read_from_buffer(buffer, count, &offset, data, datalen);
}
void free_text(void *data) { freed.push_back((const char *)data); }

ssize_t write_data(const char *dump, const char *text)
{
	std::string path = std::string("class/devcoredump/") + dump + "/data";
	struct kernfs_node *kn = ksysfs_node(path.c_str());
	if (!kn)
		return -ENOENT;
	auto *k = (struct kobject *)kn->parent->priv;
	auto *battr = (struct bin_attribute *)kn->priv;
	std::string copy = text;
	return battr->write(nullptr, k, battr, copy.data(), 0, copy.size());
}

struct kernfs_node *dump_node(const char *name)
{
	return ksysfs_node((std::string("class/devcoredump/") + name).c_str());
}
struct kernfs_node *dump_node(const std::string &name) { return dump_node(name.c_str()); }

// Numbers are never reused within a program: each test learns where they stand from a probe dump.
constexpr int max_number = 1000;
// The probe's number in the program's first set-up, 0 before it.
int first_probe;

class DevCoredump : public ::testing::Test {
protected:
	struct device failing = {}, other = {};

	static void SetUpTestSuite()
	{
		ktest_workers_boot();
		ktest_vfs_boot();
		ktest_time_boot();
		device_model_init();
		ASSERT_EQ(devcoredump_init(), 0);
	}
	// The number the test's first dump takes.
	int base = 0;

	void SetUp() override
	{
		for (auto [dev, name] : {std::pair{&failing, "crashy"}, std::pair{&other, "steady"}}) {
			device_initialize(dev);
			dev->init_name = name;
			dev->release = quiet_release;
			ASSERT_EQ(device_add(dev), 0);
		}
		dump(&other, "probe");
		for (int n = 1; n < max_number && !base; n++)
			if (dump_node(named(n))) {
				discard(named(n));
				base = n + 1;
			}
		if (!first_probe)
			first_probe = base - 1;
		freed.clear();
	}
	void TearDown() override
	{
		// Dumps hold the fixture's devices: none may outlive them.
		for (int i = base; i > 0 && i < base + 20; i++) {
			if (dump_node(named(i)))
				write_data(named(i).c_str(), "x");
		}
		flush_workqueue(system_wq);
		device_unregister(&failing);
		device_unregister(&other);
	}
	static void dump(struct device *dev, const char *text)
	{
		dev_coredumpm(dev, nullptr, (void *)text, strlen(text), GFP_KERNEL, read_text, free_text);
	}
	// Frees that wait for workers, grace periods or the file layer have happened.
	static void settle()
	{
		flush_workqueue(system_wq);
		rcu_test_end_grace_period();
		ktest_vfs_settle();
	}
	static void discard(const std::string &name)
	{
		EXPECT_EQ(write_data(name.c_str(), "x"), 1);
		flush_workqueue(system_wq);
	}
	static std::string named(int n) { return "devcd" + std::to_string(n); }
	// The data file of the test's n-th numbered dump (from 0).
	std::string data(int n) const { return "class/devcoredump/" + named(base + n) + "/data"; }
};

TEST_F(DevCoredump, one_dump_per_failing_device_numbered_from_one)
{
	EXPECT_EQ(first_probe, 1) << "the program's first dump";
	dump(&failing, "first");
	dump(&failing, "second");
	EXPECT_EQ(freed, (std::vector<std::string>{"second"})) << "dropped at once while the first is there";
	ASSERT_NE(dump_node(named(base)), nullptr);
	EXPECT_EQ(dump_node(named(base + 1)), nullptr);
	EXPECT_EQ(ksysfs_read_bin(data(0).c_str()), "first");
	EXPECT_EQ(ksysfs_read_bin(data(0).c_str(), 2, 2), "rs");
	EXPECT_EQ(ksysfs_node(("class/devcoredump/" + named(base) + "/failing_device").c_str()), failing.kobj.sd);
	EXPECT_EQ(ksysfs_node("devices/crashy/devcoredump"), dump_node(named(base)));
	EXPECT_TRUE(((struct kobject *)dump_node(named(base))->priv)->state_add_uevent_sent);

	discard(named(base));
	EXPECT_EQ(dump_node(named(base)), nullptr);
	EXPECT_EQ(ksysfs_node("devices/crashy/devcoredump"), nullptr) << "the back link goes with it";
	EXPECT_EQ(freed, (std::vector<std::string>{"second", "first"}));
	dump(&failing, "third");
	EXPECT_NE(dump_node(named(base + 1)), nullptr) << "a dropped dump takes no number";

	// Another device's dump is its own.
	dump(&other, "other");
	EXPECT_NE(dump_node(named(base + 2)), nullptr);
	discard(named(base + 1));
	discard(named(base + 2));
	EXPECT_EQ(freed.size(), 4u);
}

TEST_F(DevCoredump, an_uncollected_dump_goes_after_five_minutes)
{
	char *data = (char *)vmalloc(8);
	memcpy(data, "vmalloc", 8);
	dev_coredumpv(&failing, data, 8, GFP_KERNEL);
	ASSERT_NE(dump_node(named(base)), nullptr);
	ktest_tick(299 * HZ);
	ktest_run_tasks();
	EXPECT_NE(dump_node(named(base)), nullptr);
	// The timer wheel may round five minutes up by an eighth.
	ktest_tick(40 * HZ);
	flush_workqueue(system_wq);
	EXPECT_EQ(dump_node(named(base)), nullptr);
}

// A chained table of two chunks: 6 bytes on one page, then 4 on another.
struct scatterlist *two_chunk_table()
{
	auto *first = (struct scatterlist *)kmalloc_array(2, sizeof(struct scatterlist), GFP_KERNEL);
	auto *second = (struct scatterlist *)kmalloc_array(1, sizeof(struct scatterlist), GFP_KERNEL);
	sg_init_table(first, 2);
	sg_init_table(second, 1);
	struct page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
	memcpy(page_address(a), "abcdef", 6);
	memcpy(page_address(b), "ghij", 4);
	sg_set_page(&first[0], a, 6, 0);
	sg_chain(first, 2, second);
	sg_set_page(&second[0], b, 4, 0);
	return first;
}

TEST_F(DevCoredump, a_scatter_gather_dump_reads_by_offset_and_frees_everything)
{
	settle();
	unsigned long objects = ktest_slab_live_objects(), pages = ktest_pages_in_use();
	dev_coredumpsg(&failing, two_chunk_table(), 10, GFP_KERNEL);
	ASSERT_NE(dump_node(named(base)), nullptr);
	EXPECT_EQ(ksysfs_read_bin(data(0).c_str(), 12, 100), "error -22");
	EXPECT_EQ(ksysfs_read_bin(data(0).c_str(), 4, 100), "efghij");
	EXPECT_EQ(ksysfs_read_bin(data(0).c_str(), 10, 100), "");
	discard(named(base));
	EXPECT_EQ(dump_node(named(base)), nullptr);
	settle();
	EXPECT_EQ(ktest_slab_live_objects(), objects);
	EXPECT_EQ(ktest_pages_in_use(), pages);
}

// Last: switching dumps off cannot be undone.
TEST_F(DevCoredump, disabling_deletes_every_dump_and_drops_later_ones)
{
	dump(&failing, "one");
	dump(&other, "two");
	EXPECT_EQ(ksysfs_read("class/devcoredump/disabled"), "0\n");
	EXPECT_EQ(ksysfs_write("class/devcoredump/disabled", "0"), -EINVAL);
	EXPECT_EQ(ksysfs_write("class/devcoredump/disabled", "2"), -EINVAL);
	EXPECT_TRUE(freed.empty()) << "a refused write changes nothing";
	EXPECT_EQ(ksysfs_write("class/devcoredump/disabled", "1"), 1);
	EXPECT_EQ(ksysfs_read("class/devcoredump/disabled"), "1\n");
	EXPECT_EQ(freed, (std::vector<std::string>{"one", "two"}));
	EXPECT_EQ(dump_node(named(base)), nullptr);
	EXPECT_EQ(dump_node(named(base + 1)), nullptr);
	dump(&failing, "late");
	EXPECT_EQ(freed.back(), "late");
	EXPECT_EQ(dump_node(named(base + 2)), nullptr);
}

} // namespace
