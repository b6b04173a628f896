// The physmap platform driver on tree nodes over the flash model: the
// device registered with the tree's partitions, the bank width required,
// the partition parsers a node names, windows that are no power of two,
// maps without direct access, and probes that find no chip undone.
#include <memory>
#include <string>
#include <vector>

#include "mtd_test.h"
#include "support/klog.h"
#include "support/kmodule_requests.h"
#include "sim/cfi_flash.h"

#include <zelvo/mtd/map.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/of.h>
#include <zelvo/of_platform.h>
#include <zelvo/mtd/physmap.h>
#include <zelvo/platform_device.h>
#include <zelvo/err.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

int cfi_probe_init(void);
int physmap_init(void);
int ofpart_parser_init(void);

namespace {

// Each test has its own devices and flash models on top of one boot shared by the suite. A
// platform device's number is the count of devices held, so the first one probed after a TearDown
// is again "physmap-flash.0", a name some tests look for.
struct physmap_test : ::testing::Test {
	static inline oftree::Blob *blob;
	std::vector<struct platform_device *> devices;
	// Destroyed after TearDown has removed the devices on them.
	std::vector<std::unique_ptr<cfi_flash>> models;

	cfi_flash &model(const cfi_flash_geometry &g, unsigned long base)
	{
		// The vector may move its elements when it grows, but the models stay where they are, so a
		// reference returned earlier survives later calls; the test with two chips relies on this.
		models.push_back(std::make_unique<cfi_flash>(g, base));
		return *models.back();
	}

	static void SetUpTestSuite()
	{
		mtd_test_boot(DTB_PHYSMAP, blob);
		platform_core_init();
		ASSERT_EQ(ofpart_parser_init(), 0);
		cfi_probe_init();
		ASSERT_EQ(physmap_init(), 0);
	}
	// Some tests also call this themselves, between cases or to watch a removal. Clearing the list
	// keeps the later call by the test framework from unregistering a device twice.
	void TearDown() override
	{
		for (auto *pdev : devices)
			platform_device_unregister(pdev);
		devices.clear();
	}
	// The node's platform device with its one window; whether a driver bound.
	bool probe(const char *path, unsigned long base, unsigned long size) { return probe(path, {{base, size}}); }
	// The same with several windows: (base, size) each.
	bool probe(const char *path, const std::vector<std::pair<unsigned long, unsigned long>> &windows)
	{
		struct device_node *np = of_find_node_by_path(path);
		EXPECT_NE(np, nullptr) << path;
		struct platform_device *pdev = platform_device_alloc("physmap-flash", (int)devices.size());
		std::vector<struct resource> res(windows.size());
		for (size_t i = 0; i < windows.size(); i++) {
			res[i].start = windows[i].first;
			// A resource's end is its last address, not one past it: base 0xe8000000 with size
			// 0x20000 ends at 0xe801ffff.
			res[i].end = windows[i].first + windows[i].second - 1;
			res[i].flags = IORESOURCE_MEM;
		}
		EXPECT_EQ(platform_device_add_resources(pdev, res.data(), (unsigned int)res.size()), 0);
		// Node and windows are set before the add, because adding matches the device and runs the
		// driver's probe at once.
		pdev->dev.of_node = np;
		pdev->dev.fwnode = of_fwnode_handle(np);
		EXPECT_EQ(platform_device_add(pdev), 0);
		devices.push_back(pdev);
		// A failed probe leaves the driver pointer null, so it shows as false here and not as an
		// error of the add.
		return pdev->dev.driver != nullptr;
	}
	static bool registered(const char *name)
	{
		struct mtd_info *mtd = get_mtd_device_nm(name);
		if (IS_ERR(mtd))
			return false;
		put_mtd_device(mtd);
		return true;
	}
	static bool requested(const std::string &name)
	{
		return std::find(ktest_module_requests.begin(), ktest_module_requests.end(), name) !=
		       ktest_module_requests.end();
	}
};

TEST_F(physmap_test, the_chip_is_registered_with_the_trees_partitions_and_removed_with_the_device)
{
	cfi_flash &f = model({}, 0xe8000000);
	// Offset 0x10000 of the chip is where "high" begins, so these two bytes are read back at
	// offset 0 of that partition.
	f.fill(0x10000, {0xca, 0xfe});
	KlogCapture log;
	ASSERT_TRUE(probe("/flash@e8000000", 0xe8000000, 0x20000)) << log.joined();
	EXPECT_TRUE(log.contains("physmap platform flash device: [mem 0xe8000000-0xe801ffff]")) << log.joined();
	EXPECT_TRUE(log.contains("physmap-flash.0: Found 1 x16 devices at 0x0 in 16-bit bank")) << log.joined();

	struct mtd_info *high = get_mtd_device_nm("high");
	ASSERT_FALSE(IS_ERR(high));
	EXPECT_EQ(high->size, 0x10000u);
	EXPECT_EQ(mtd_master_of(high)->dev.parent, &devices[0]->dev);
	u8 buf[2];
	size_t retlen;
	EXPECT_EQ(mtd_read(high, 0, 2, &retlen, buf), 0);
	EXPECT_EQ(buf[0], 0xca);
	EXPECT_EQ(buf[1], 0xfe);
	put_mtd_device(high);
	EXPECT_TRUE(registered("low"));

	platform_device_unregister(devices[0]);
	devices.clear();
	EXPECT_FALSE(registered("low"));
	EXPECT_FALSE(registered("high"));
}

TEST_F(physmap_test, board_data_switches_the_program_voltage_once_for_nested_requests)
{
	// set_vpp is a plain function pointer, so its lambda cannot capture; the record must be
	// static, and is emptied first in case the test runs again.
	static std::vector<int> vpp;
	vpp.clear();
	struct physmap_board_data pdata = {};
	pdata.width = 2;
	pdata.set_vpp = [](struct platform_device *, int on) { vpp.push_back(on); };
	model({}, 0xeb000000);
	// No tree node is involved here: the bank width comes from the board data, and the number 7
	// gives the name under which the chip is looked up below.
	struct platform_device *pdev = platform_device_alloc("physmap-flash", 7);
	struct resource res = {};
	res.start = 0xeb000000;
	res.end = 0xeb01ffff;
	res.flags = IORESOURCE_MEM;
	ASSERT_EQ(platform_device_add_resources(pdev, &res, 1), 0);
	ASSERT_EQ(platform_device_add_data(pdev, &pdata, sizeof(pdata)), 0);
	ASSERT_EQ(platform_device_add(pdev), 0);
	devices.push_back(pdev);
	ASSERT_NE(pdev->dev.driver, nullptr);
	struct mtd_info *mtd = get_mtd_device_nm("physmap-flash.7");
	ASSERT_FALSE(IS_ERR(mtd));
	auto *map = (struct map_info *)mtd->priv;
	// On with the first request, off with the last.
	map_set_vpp(map, 1);
	EXPECT_EQ(vpp, (std::vector<int>{ 1 }));
	// The four calls take the request count through 1, 2, 1 and 0. Only the steps from 0 to 1 and
	// from 1 to 0 reach the board's function, so the middle two add nothing to the record.
	map_set_vpp(map, 1);
	map_set_vpp(map, 0);
	EXPECT_EQ(vpp, (std::vector<int>{ 1 }));
	map_set_vpp(map, 0);
	EXPECT_EQ(vpp, (std::vector<int>{ 1, 0 }));
	put_mtd_device(mtd);
}

TEST_F(physmap_test, a_node_without_bank_width_is_refused)
{
	cfi_flash &f = model({}, 0xe8100000);
	KlogCapture log;
	EXPECT_FALSE(probe("/flash@e8100000", 0xe8100000, 0x20000));
	EXPECT_TRUE(log.contains("Can't get bank width from device tree")) << log.joined();
	// Looking for a chip starts with writing a query command, so an empty record means the refusal
	// came first.
	EXPECT_TRUE(f.writes.empty()) << "no chip touched";
}

TEST_F(physmap_test, the_nodes_parser_list_is_passed_alone_and_the_default_otherwise)
{
	{
		cfi_flash &f = model({}, 0xe8200000);
		ktest_module_requests.clear();
		ASSERT_TRUE(probe("/flash@e8200000", 0xe8200000, 0x20000));
		EXPECT_TRUE(registered("whole"));
		EXPECT_TRUE(requested("cmdlinepart"));
		// RedBoot is in the default list, as the last block shows. Its absence here means the
		// node's list replaced the default instead of being added to it.
		EXPECT_FALSE(requested("RedBoot"));
		EXPECT_FALSE(requested("ofoldpart"));
		TearDown();
		models.clear();
	}
	{
		// No listed parser finds anything: the walk reads on to the list's end,
		// which must be its own (the allocator poisons what lies past it).
		cfi_flash &f = model({}, 0xe8800000);
		ktest_module_requests.clear();
		ASSERT_TRUE(probe("/flash@e8800000", 0xe8800000, 0x20000));
		EXPECT_TRUE(registered("unparted"));
		EXPECT_EQ(ktest_module_requests, (std::vector<std::string>{"cmdlinepart", "RedBoot"}));
		TearDown();
		models.clear();
	}
	{
		cfi_flash &f = model({}, 0xe8000000);
		ktest_module_requests.clear();
		ASSERT_TRUE(probe("/flash@e8000000", 0xe8000000, 0x20000));
		EXPECT_TRUE(requested("cmdlinepart"));
		EXPECT_TRUE(requested("RedBoot"));
	}
}

TEST_F(physmap_test, the_nodes_byte_order_sets_the_maps_swap)
{
	// Big-endian: the processor's order; the chip answers as it is.
	model({}, 0xe8600000);
	ASSERT_TRUE(probe("/flash@e8600000", 0xe8600000, 0x20000));
	struct mtd_info *mtd = get_mtd_device_nm("be");
	ASSERT_FALSE(IS_ERR(mtd));
	EXPECT_EQ(((struct map_info *)mtd->priv)->swap, 3);
	put_mtd_device(mtd);
	// Little-endian: the query's 16-bit numbers read swapped, so this
	// big-endian model's command set is not recognised.
	model({}, 0xe8700000);
	KlogCapture log;
	EXPECT_FALSE(probe("/flash@e8700000", 0xe8700000, 0x20000));
	EXPECT_FALSE(registered("le"));
	EXPECT_TRUE(log.contains("map_probe failed")) << log.joined();
}

TEST_F(physmap_test, a_window_that_is_no_power_of_two_maps_the_largest_one_inside)
{
	// Three 8 MiB chips in 24 MiB: the map covers the first two.
	cfi_flash &f = model({.dev_size = 23, .regions = {{0x10000, 128}}, .chipsets = 3}, 0xe9000000);
	KlogCapture log;
	ASSERT_TRUE(probe("/flash@e9000000", 0xe9000000, 0x1800000)) << log.joined();
	struct mtd_info *mtd = get_mtd_device_nm("big");
	ASSERT_FALSE(IS_ERR(mtd));
	EXPECT_EQ(mtd->size, 16ull << 20);
	put_mtd_device(mtd);
}

TEST_F(physmap_test, several_windows_are_registered_as_one_device_named_after_the_platform_device)
{
	// An Intel chip set in the first window, an AMD/Fujitsu one in the second.
	cfi_flash &intel = model({}, 0xea000000);
	cfi_flash &amd = model({.dev_size = 18, .regions = {{0x10000, 4}}, .primary_id = 0x0002, .mfr = 0x0001, .id = 0x2249},
			       0xea100000);
	KlogCapture log;
	ASSERT_TRUE(probe("/flash@ea000000", {{0xea000000, 0x20000}, {0xea100000, 0x40000}})) << log.joined();
	EXPECT_TRUE(log.contains("into device \"physmap-flash.0\"")) << log.joined();
	struct mtd_info *mtd = get_mtd_device_nm("physmap-flash.0");
	ASSERT_FALSE(IS_ERR(mtd)) << log.joined();
	EXPECT_EQ(mtd->size, 0x60000u);
	ASSERT_EQ(mtd->numeraseregions, 2);
	EXPECT_EQ(mtd->erasesize, 0x10000u);
	EXPECT_EQ(mtd->eraseregions[1].offset, 0x20000u);

	// A write across the boundary lands in both chips.
	const std::vector<u8> data = {1, 2, 3, 4, 5, 6};
	size_t retlen = 0;
	// Six bytes from 0x1fffe: two fill the first chip's end, 0x1fffe and 0x1ffff, and the other
	// four continue at offset 0 of the second chip.
	ASSERT_EQ(mtd_write(mtd, 0x20000 - 2, data.size(), &retlen, data.data()), 0);
	EXPECT_EQ(retlen, data.size());
	EXPECT_EQ(intel.array(0x1fffe, 2), std::vector<u8>({1, 2}));
	EXPECT_EQ(amd.array(0, 4), std::vector<u8>({3, 4, 5, 6}));
	put_mtd_device(mtd);

	TearDown();
	EXPECT_FALSE(registered("physmap-flash.0"));
}

TEST_F(physmap_test, a_map_without_direct_access_offers_no_point)
{
	cfi_flash &f = model({}, 0xe8300000);
	ASSERT_TRUE(probe("/flash@e8300000", 0xe8300000, 0x20000));
	struct mtd_info *mtd = get_mtd_device_nm("indirect");
	ASSERT_FALSE(IS_ERR(mtd));
	EXPECT_EQ(mtd->point, nullptr);
	put_mtd_device(mtd);
}

TEST_F(physmap_test, without_a_chip_the_probe_fails_and_leaves_nothing)
{
	// The test calls the driver's probe itself, as a failed probe during platform_device_add shows
	// only as a device without a driver, and its error code would be lost.
	struct device_driver *drv = driver_find("physmap-flash", &platform_bus_type);
	ASSERT_NE(drv, nullptr);
	struct {
		const char *path;
		unsigned long base;
		const char *probe_name;
	} cases[] = {
		{"/flash@e8400000", 0xe8400000, nullptr},
		{"/flash@e8500000", 0xe8500000, "jedec_probe"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		model({.answers_query = false}, c.base);
		ktest_module_requests.clear();
		// A device no driver binds, probed by hand to see the result.
		struct platform_device *pdev = platform_device_alloc("physmap-flash", 0);
		// An override lets the device bind only to a driver of that name, and none is called
		// "none". The string is allocated because the device's release frees it.
		pdev->driver_override = kstrdup("none", GFP_KERNEL);
		pdev->dev.of_node = of_find_node_by_path(c.path);
		pdev->dev.fwnode = of_fwnode_handle(pdev->dev.of_node);
		ASSERT_EQ(platform_device_add(pdev), 0);
		devices.push_back(pdev);
		// The driver core would release managed resources after a failed probe. A probe called by
		// hand has nobody to do so; the group marks what it acquired, and releasing the group
		// takes that back.
		void *group = devres_open_group(&pdev->dev, nullptr, GFP_KERNEL);
		KlogCapture log;
		EXPECT_EQ(to_platform_driver(drv)->probe(pdev), -ENXIO);
		devres_release_group(&pdev->dev, group);
		EXPECT_TRUE(log.contains("map_probe failed")) << log.joined();
		if (c.probe_name)
			EXPECT_TRUE(requested(c.probe_name));
		// With no name to look up, the whole table is counted, under the mutex that guards it.
		// Zero also requires that no earlier case left a device behind.
		struct mtd_info *mtd;
		int n = 0;
		mutex_lock(&mtd_table_mutex);
		for_each_registered_mtd(mtd)
			n++;
		mutex_unlock(&mtd_table_mutex);
		EXPECT_EQ(n, 0);
		TearDown();
		models.clear();
	}
}

} // namespace
