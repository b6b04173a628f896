// Block majors (buckets shared across 255, the free-major search, limits,
// truncated names, unregistering, probes and module requests, the
// /proc/devices listing) and the extended minors.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kmodule_requests.h"
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/kdev_t.h>
#include <zelvo/seq_file.h>

namespace {

std::string block_majors(unsigned int from, unsigned int to)
{
	std::string buf(16384, '\0');
	struct seq_file m = {};
	m.buf = buf.data();
	m.size = buf.size();
	for (unsigned int major = from; major <= to; major++)
		show_block_majors(&m, major);
	return std::string(m.buf, m.count);
}

struct genhd : ::testing::Test {
	static void SetUpTestSuite() { ktest_disk_boot(); }
	void SetUp() override { ktest_module_requests.clear(); }
};

std::vector<dev_t> probed;
void record_probe(dev_t devt) { probed.push_back(devt); }

} // namespace

TEST_F(genhd, majors_share_buckets_and_the_free_search_tests_emptiness)
{
	// 300 then 45: one bucket, in that order.
	ASSERT_EQ(__register_blkdev(300, "late", nullptr), 0);
	ASSERT_EQ(__register_blkdev(45, "early", nullptr), 0);
	EXPECT_EQ(block_majors(45, 45), " 45 early\n");
	EXPECT_EQ(block_majors(300, 300), "300 late\n");
	EXPECT_EQ(__register_blkdev(300, "again", nullptr), -EBUSY);

	// Fill every bucket from 254 down through majors of the upper range:
	// each bucket b gets b + 255, leaving all of 1..254 free as majors.
	std::vector<unsigned int> taken;
	for (unsigned int b = 254; b >= 1; b--) {
		unsigned int major = b + 255;
		if (major == 300 || major == BLOCK_EXT_MAJOR)
			continue;
		ASSERT_EQ(__register_blkdev(major, "fill", nullptr), 0) << major;
		taken.push_back(major);
	}
	KlogCapture log;
	EXPECT_EQ(__register_blkdev(0, "dynamic", nullptr), -EBUSY);
	EXPECT_TRUE(log.contains("__register_blkdev: failed to get major for dynamic")) << log.joined();

	// Freeing one bucket makes its index the next free major; 45's bucket stays skipped.
	unregister_blkdev(254 + 255, "fill");
	taken.erase(taken.begin());
	int major = __register_blkdev(0, "dynamic", nullptr);
	EXPECT_EQ(major, 254);
	unregister_blkdev(254, "dynamic");
	for (unsigned int m : taken)
		unregister_blkdev(m, "fill");
	EXPECT_EQ(__register_blkdev(0, "dynamic", nullptr), 254);
	unregister_blkdev(254, "dynamic");
	unregister_blkdev(45, "early");
	unregister_blkdev(300, "late");
	EXPECT_EQ(block_majors(0, 1023), "259 blkext\n");
}

TEST_F(genhd, limits_names_and_unregistering)
{
	KlogCapture log;
	EXPECT_EQ(__register_blkdev(512, "big", nullptr), -EINVAL);
	EXPECT_TRUE(log.contains("__register_blkdev: major requested (512) is greater than the maximum (511) for big"))
		<< log.joined();
	EXPECT_EQ(__register_blkdev(511, "top", nullptr), 0);

	// Names are cut to 15 characters; only the stored name unregisters.
	ASSERT_EQ(__register_blkdev(200, "sixteen-letters!", nullptr), 0);
	EXPECT_EQ(block_majors(200, 200), "200 sixteen-letters\n");
	log.clear();
	unregister_blkdev(200, "sixteen-letters!");
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	EXPECT_EQ(block_majors(200, 200), "200 sixteen-letters\n");
	unregister_blkdev(201, "sixteen-letters");
	EXPECT_EQ(block_majors(200, 200), "200 sixteen-letters\n") << "a major not registered changes nothing";
	unregister_blkdev(200, "sixteen-letters");
	unregister_blkdev(511, "top");
	EXPECT_EQ(block_majors(200, 511), "259 blkext\n");
}

TEST_F(genhd, numbers_without_a_device_go_to_the_probe_or_to_module_requests)
{
	ASSERT_EQ(__register_blkdev(120, "probed", record_probe), 0);
	probed.clear();
	request_block_module(MKDEV(120, 7));
	EXPECT_EQ(probed, std::vector<dev_t>{ MKDEV(120, 7) });
	EXPECT_TRUE(ktest_module_requests.empty());
	unregister_blkdev(120, "probed");

	// Without a probe: the minor's module, then (nothing found) the major's.
	request_block_module(MKDEV(121, 3));
	EXPECT_EQ(ktest_module_requests, (std::vector<std::string>{ "block-major-121-3", "block-major-121" }));
}

TEST_F(genhd, extended_minors_run_out_with_ebusy)
{
	int first = alloc_ext_minor();
	ASSERT_GE(first, 0);
	std::vector<int> all{ first };
	for (int m; (m = alloc_ext_minor()) >= 0;)
		all.push_back(m);
	EXPECT_EQ(all.size(), (size_t)NR_EXT_DEVT);
	EXPECT_EQ(alloc_ext_minor(), -EBUSY);
	free_ext_minor(77);
	EXPECT_EQ(alloc_ext_minor(), 77);
	for (int m : all)
		free_ext_minor((unsigned int)m);
}
