// Partitions: the parser registry and the order parsers run in, building
// partitions from records (special offsets, truncation, erase regions,
// alignment), failed tables, run-time partitions and depth-first deletion;
// the device-tree tables; the firmware-image splitters over images made
// by the real tools, with headers written from their layouts.
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mtd_test.h"
#include "support/ksysfs.h"
#include "sim/mtd_ram.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/of.h>
#include <zelvo/unaligned.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>

#include "../../../drivers/mtd/mtdsplit/mtdsplit.h"
#include "support/kwarn.h"

using namespace oftest;

namespace {

// Special start values for a record's offset. APPEND starts where the previous record ended,
// NXTBLK rounds that place up to an eraseblock, and RETAIN starts at the same place but takes its
// size as the space to leave free at the end of the device.
const u64 APPEND = MTDPART_OFS_APPEND, NXTBLK = MTDPART_OFS_NXTBLK, RETAIN = MTDPART_OFS_RETAIN;

// A registered device as the tests compare it: where it lies on its master.
struct piece {
	std::string name;
	u64 offset, size;
	// True by default, so the tables spell out only the partitions they expect to be read-only.
	bool writeable = true;
	bool operator==(const piece &o) const
	{
		return name == o.name && offset == o.offset && size == o.size && writeable == o.writeable;
	}
};

// gtest uses this to print both sides of a failed comparison; offsets come out in hex, and the
// stream goes back to decimal afterwards.
std::ostream &operator<<(std::ostream &os, const piece &p)
{
	return os << "{" << p.name << " 0x" << std::hex << p.offset << " 0x" << p.size << std::dec
		  << (p.writeable ? " rw" : " ro") << "}";
}

using Pieces = std::vector<piece>;

// A file that cannot be opened gives an empty vector and no error, so a caller has to check the
// size itself.
std::vector<u8> read_bytes(const char *path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

// A partition record of a table.
struct mtd_partition rec(const char *name, u64 size, u64 offset)
{
	// Zeroed first, so a record carries no flag mask and no parsers of its own unless a test adds
	// them.
	struct mtd_partition p = {};
	p.name = name;
	p.size = size;
	p.offset = offset;
	return p;
}

// The 64-byte boot loader image header, big-endian.
std::vector<u8> uimage_header(u32 data_size, u8 type = 2, u32 magic = 0x27051956)
{
	// Every byte not set below stays zero, the checksums included. The splitter cases still expect
	// these images to be recognised, so recognition cannot depend on a checksum.
	std::vector<u8> h(64, 0);
	put_unaligned_be32(magic, &h[0]);
	// Counts the data only, without the 64 bytes of the header: 0x100000 here makes a kernel piece
	// of 0x100040.
	put_unaligned_be32(data_size, &h[12]);
	h[28] = 5;
	h[29] = 2;
	h[30] = type;
	memcpy(&h[32], "zelvo", 5);
	return h;
}

// The 512-byte firmware header: version little-endian, the three fields big-endian.
std::vector<u8> dedozo_header(u32 version, u32 kernel_ofs, u32 kernel_len, u32 rootfs_ofs)
{
	std::vector<u8> h(512, 0);
	put_unaligned_le32(version, &h[0]);
	// The three fields lie next to each other in both layouts; only their start differs, 128 for
	// version 1 and 116 for any other version.
	unsigned int at = version == 1 ? 128 : 116;
	put_unaligned_be32(kernel_ofs, &h[at]);
	put_unaligned_be32(kernel_len, &h[at + 4]);
	put_unaligned_be32(rootfs_ofs, &h[at + 8]);
	return h;
}

// The fixture of all the tests. The tree is booted and the parsers are registered once for the
// suite, while masters, log and the root globals start afresh for each test. A test makes a master
// with model(), fills it with put(), registers it and compares devices() with the expected pieces.
struct mtd_part : files_test {
	static inline Blob *blob;
	// Held by pointer so that a master keeps its address when the vector grows; the MTD core keeps
	// hold of a registered device, so it must be unregistered before it is destroyed.
	std::vector<std::unique_ptr<mtd_ram>> masters;
	KlogCapture log;

	static void SetUpTestSuite()
	{
		mtd_test_boot(DTB_MTDPART, blob);
		// A fatal assertion inside the boot helper only returns from the helper, so the failure
		// has to be checked for here.
		if (HasFatalFailure())
			return;
		// The start-up calls of the parsers, in the image's order.
		ASSERT_EQ(mtdsplit_squashfs_init(), 0);
		// This order is visible to the tests: a new parser goes to the head of the list, so the
		// registry test expects the reverse of these calls.
		ASSERT_EQ(mtdsplit_dedozo_init(), 0);
		// Registers two parsers, fixed-partitions and then ofoldpart, so four start-up calls give
		// five registry entries.
		ASSERT_EQ(ofpart_parser_init(), 0);
		ASSERT_EQ(mtdsplit_uimage_init(), 0);
	}
	void SetUp() override
	{
		files_test::SetUp();
		// A global that outlives a master. Left true by an earlier test, it would keep the next
		// test's firmware partition from being split.
		rootfs_found = false;
		root_dev_number = 0;
		log.clear();
	}
	void TearDown() override
	{
		// Masters that never went through registration have no lists to walk.
		for (auto &m : masters)
			if (m->mtd.partitions.next)
				mtd_device_unregister(&m->mtd);
		// Only after the unregistering above, since this frees the devices.
		masters.clear();
		// The search from number 0 finds any device still in the table. Such a leftover would be
		// seen by the next test's devices().
		EXPECT_EQ(__mtd_next_device(0), nullptr) << "a test left a device registered";
		rootfs_found = false;
		root_dev_number = 0;
		files_test::TearDown();
	}
	// Makes a master but does not register it, so a test can still set its node, regions or
	// contents. The reference holds until masters is cleared.
	mtd_ram &model(u64 size = 1u << 20, const char *name = "ram0", mtd_ram::chip kind = mtd_ram::NOR)
	{
		mtd_ram_geometry g;
		g.size = size;
		masters.push_back(std::make_unique<mtd_ram>(kind, g, name));
		return *masters.back();
	}
	// Copies straight into the model's memory instead of writing through the MTD calls, so nothing
	// has to be erased first.
	static void put(mtd_ram &m, u64 offset, const std::vector<u8> &bytes)
	{
		// A failure here leaves only this helper: the test is marked failed but carries on without
		// the bytes.
		ASSERT_LE(offset + bytes.size(), m.data.size());
		memcpy(m.data.data() + offset, bytes.data(), bytes.size());
	}
	// Every registered device, by number.
	static Pieces devices()
	{
		Pieces t;
		struct mtd_info *mtd;
		// The table may only be walked with this mutex held.
		mutex_lock(&mtd_table_mutex);
		// mtd_master_offset adds up the offsets of all the parents, so a nested piece shows its
		// place on the master, not in its parent.
		for_each_registered_mtd(mtd)
			t.push_back({mtd->name, mtd_master_offset(mtd, 0), mtd->size, (mtd->flags & MTD_FLAG_WRITEABLE) != 0});
		mutex_unlock(&mtd_table_mutex);
		return t;
	}
	static struct mtd_info *device(const char *name)
	{
		struct mtd_info *mtd = get_mtd_device_nm(name);
		if (IS_ERR(mtd))
			return nullptr;
		// The reference is dropped at once, so no test has to give one back. The pointer is
		// therefore good only while the device stays registered.
		put_mtd_device(mtd);
		return mtd;
	}
	// The log lines ending in the text, in order.
	std::vector<std::string> lines_ending(const std::string &text) const
	{
		// The length is compared before the subtraction, which would wrap around for a line
		// shorter than the text.
		std::vector<std::string> out;
		for (const auto &l : log.texts())
			if (l.size() >= text.size() && !l.compare(l.size() - text.size(), text.size(), text))
				out.push_back(l);
		return out;
	}
};

// ---- The registry and the order of parsers ----

TEST_F(mtd_part, the_registry_lists_the_newest_parser_first)
{
	std::vector<std::string> names;
	struct mtd_part_parser *p;
	list_for_each_entry(p, &part_parsers, list)
		names.push_back(p->name);
	EXPECT_EQ(names,
		  (std::vector<std::string>{"uimage-fw", "ofoldpart", "fixed-partitions", "dedozo-fw", "squashfs-split"}));
	list_for_each_entry(p, &part_parsers, list)
		EXPECT_NE(p->cleanup, nullptr) << p->name << ": registration gives the default";
}

// Parsers of the test: one fails, one finds nothing, one finds two partitions.
std::vector<std::string> failed_on;
// Notes the name of each device it is run on, so a test can tell how often it ran and whether it
// was reached through a partition.
int test_parse_fail(struct mtd_info *mtd, const struct mtd_partition **, struct mtd_part_parser_data *)
{
	failed_on.push_back(mtd->name);
	return -EIO;
}
// Returning 0 means that nothing was found, which is not an error: the next parser named gets its
// turn.
int test_parse_none(struct mtd_info *, const struct mtd_partition **, struct mtd_part_parser_data *) { return 0; }
struct mtd_part_parser_data *seen_data;
int cleanups;
// The table is static, so its cleanup has nothing to free. "first" names a parser of its own, to
// be run on the new partition; "second" has size 0 and runs to the end, 0x100000 - 0x10000 =
// 0xf0000 on the default master.
int test_parse_two(struct mtd_info *, const struct mtd_partition **pparts, struct mtd_part_parser_data *data)
{
	static const char *const sub_types[] = {"t-fail", nullptr};
	static const struct mtd_partition two[] = {
		{.name = "first", .types = sub_types, .size = 0x10000, .offset = 0},
		{.name = "second", .size = 0, .offset = APPEND},
	};
	seen_data = data;
	*pparts = two;
	return 2;
}
// Adds the number of records, not 1, so a total of 2 means that the table of two came back exactly
// once.
void test_cleanup(const struct mtd_partition *, int n) { cleanups += n; }

TEST_F(mtd_part, parsers_run_in_the_order_named_and_the_first_error_counts_only_without_partitions)
{
	struct mtd_part_parser fail = {.name = "t-fail", .parse_fn = test_parse_fail};
	struct mtd_part_parser none = {.name = "t-none", .parse_fn = test_parse_none};
	struct mtd_part_parser two = {.name = "t-two", .parse_fn = test_parse_two, .cleanup = test_cleanup};
	// The parsers are local to the test and the registry links to them directly, so they have to
	// be taken out again before it ends.
	register_mtd_parser(&fail);
	register_mtd_parser(&none);
	register_mtd_parser(&two);
	cleanups = 0;
	failed_on.clear();

	mtd_ram &m = model();
	// The unknown name is skipped, t-none gives 0, t-fail gives -EIO and the second t-none gives 0
	// again. The result shows that a later empty parser does not wipe out the error.
	static const char *const nothing[] = {"t-missing", "t-none", "t-fail", "t-none", nullptr};
	EXPECT_EQ(parse_mtd_partitions(&m.mtd, nothing, nullptr), -EIO);

	// Only the address matters: the parsers of this test store or ignore the pointer and never
	// read through it.
	struct mtd_part_parser_data *data = (struct mtd_part_parser_data *)&m;
	// t-fail fails before t-two finds its table, so its error must be dropped for the call to
	// return 0.
	static const char *const found[] = {"t-missing", "t-fail", "t-two", "t-none", nullptr};
	ASSERT_EQ(mtd_device_parse_register(&m.mtd, found, data, nullptr, 0), 0);
	EXPECT_EQ(seen_data, data) << "the driver's data reaches the parser";
	EXPECT_EQ(devices(), (Pieces{{"first", 0, 0x10000}, {"second", 0x10000, 0xf0000}}))
		<< "the master registers as its partitions only";
	EXPECT_TRUE(log.contains("2 t-two partitions found on MTD device ram0")) << log.joined();
	EXPECT_TRUE(log.contains("Creating 2 MTD partitions on \"ram0\":"));
	EXPECT_EQ(cleanups, 2) << "the table went back to its parser";
	// One entry from the parse call alone, one from the registration of the master, and one from
	// the parsers of "first".
	EXPECT_EQ(failed_on, (std::vector<std::string>{"ram0", "ram0", "first"}))
		<< "a record's own parsers run on its partition, and their failure leaves it standing";

	deregister_mtd_parser(&fail);
	deregister_mtd_parser(&none);
	deregister_mtd_parser(&two);
}

// ---- Building partitions ----

struct table_case {
	const char *what;
	std::vector<struct mtd_partition> parts;
	// The smaller erase unit the master offers; 0 means it has none, and then only the full
	// eraseblock counts for alignment.
	u32 erasesize_minor;
	Pieces expect;
	std::vector<std::string> logged;
};

TEST_F(mtd_part, records_become_partitions_with_special_offsets_limits_and_alignment)
{
	// The eraseblock is 0x10000 on a device of 0x100000. NXTBLK after 0x12345 therefore gives
	// 0x20000, and RETAIN of 0x20000 after 0x10000 gives 0x100000 - 0x10000 - 0x20000 = 0xd0000.
	// In the three cases about the start, the partition ends at 0x10000, a full boundary, so the
	// start alone decides: 0x1000 is a multiple of the minor unit 0x1000 and 0x800 is not.
	const table_case cases[] = {
		{"append runs to the end",
		 {rec("a", 0x10000, 0), rec("b", 0, APPEND)},
		 0,
		 {{"a", 0, 0x10000}, {"b", 0x10000, 0xf0000}},
		 {"0x000000010000-0x000000100000 : \"b\""}},
		{"next block moves to the boundary",
		 {rec("a", 0x12345, 0), rec("b", 0x10000, NXTBLK)},
		 0,
		 {{"a", 0, 0x12345, false}, {"b", 0x20000, 0x10000}},
		 {"Moving partition 1: 0x000000012345 -> 0x000000020000",
		  "mtd: partition \"a\" doesn't end on an erase/write block -- force read-only"}},
		{"next block already on a boundary stays",
		 {rec("a", 0x20000, 0), rec("b", 0x10000, NXTBLK)},
		 0,
		 {{"a", 0, 0x20000}, {"b", 0x20000, 0x10000}},
		 {}},
		{"a start on the minor unit stays writeable",
		 {rec("a", 0xf000, 0x1000)},
		 0x1000,
		 {{"a", 0x1000, 0xf000}},
		 {}},
		{"a start off the minor unit is read-only",
		 {rec("a", 0xf800, 0x800)},
		 0x1000,
		 {{"a", 0x800, 0xf800, false}},
		 {"mtd: partition \"a\" doesn't start on an erase/write block boundary -- force read-only"}},
		{"without a minor unit the start is read-only",
		 {rec("a", 0xf000, 0x1000)},
		 0,
		 {{"a", 0x1000, 0xf000, false}},
		 {"mtd: partition \"a\" doesn't start on an erase/write block boundary -- force read-only"}},
		{"out of reach is registered empty and keeps the numbering",
		 {rec("a", 0x10000, 0), rec("far", 0x10000, 0x100000), rec("c", 0x10000, 0x20000)},
		 0,
		 {{"a", 0, 0x10000}, {"far", 0, 0}, {"c", 0x20000, 0x10000}},
		 {"mtd: partition \"far\" is out of reach -- disabled"}},
		{"beyond the end is truncated",
		 {rec("a", 0x100000, 0x80000)},
		 0,
		 {{"a", 0x80000, 0x80000}},
		 {"mtd: partition \"a\" extends beyond the end of device \"ram0\" -- size truncated to 0x80000"}},
		{"retain leaves the size free at the end",
		 {rec("a", 0x10000, 0), rec("b", 0x20000, RETAIN)},
		 0,
		 {{"a", 0, 0x10000}, {"b", 0x10000, 0xd0000}},
		 {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Otherwise a line logged by an earlier case could satisfy this one.
		log.clear();
		mtd_ram &m = model();
		// Set before registering, because the alignment of each partition is judged while it is
		// being built.
		m.mtd.erasesize_minor = c.erasesize_minor;
		ASSERT_EQ(mtd_device_register(&m.mtd, c.parts.data(), (int)c.parts.size()), 0) << log.joined();
		EXPECT_EQ(devices(), c.expect);
		for (const auto &l : c.logged)
			EXPECT_TRUE(log.contains(l)) << l << "\n" << log.joined();
		ASSERT_EQ(mtd_device_unregister(&m.mtd), 0);
		// Dropped here, so that TearDown does not unregister the same master a second time.
		masters.clear();
	}
}

TEST_F(mtd_part, a_partition_takes_the_largest_eraseblock_of_the_regions_it_overlaps)
{
	mtd_ram &m = model();
	// Each entry is offset, eraseblock size and number of blocks: 4 x 0x10000 up to 0x40000, one
	// block of 0x40000 up to 0x80000, and 8 x 0x10000 up to 0x100000.
	struct mtd_erase_region_info regions[] = {
		{0x00000, 0x10000, 4, nullptr},
		{0x40000, 0x40000, 1, nullptr},
		{0x80000, 0x10000, 8, nullptr},
	};
	m.mtd.numeraseregions = 3;
	m.mtd.eraseregions = regions;
	m.mtd.erasesize = 0x40000;
	// The first three records match the regions one to one. "span" covers 0x30000 to 0x50000, so
	// it touches the first two and takes the larger size, 0x40000; 0x30000 is no multiple of that,
	// which makes it read-only.
	struct mtd_partition parts[] = {
		{.name = "low", .size = 0x40000, .offset = 0},
		{.name = "mid", .size = 0x40000, .offset = APPEND},
		{.name = "high", .size = 0, .offset = APPEND},
		{.name = "span", .size = 0x20000, .offset = 0x30000},
	};
	ASSERT_EQ(mtd_device_register(&m.mtd, parts, 4), 0);
	EXPECT_EQ(device("low")->erasesize, 0x10000u) << "a region starting at the end is not overlapped";
	EXPECT_EQ(device("mid")->erasesize, 0x40000u);
	EXPECT_EQ(device("high")->erasesize, 0x10000u) << "a region ending at the start is not overlapped";
	EXPECT_EQ(device("span")->erasesize, 0x40000u);
	EXPECT_FALSE(device("span")->flags & MTD_FLAG_WRITEABLE) << "aligned to its own eraseblock";
}

TEST_F(mtd_part, bad_and_reserved_eraseblocks_are_counted_per_partition)
{
	mtd_ram &m = model(1u << 20, "nand0", mtd_ram::NAND);
	// These are eraseblock numbers. With blocks of 0x10000, "a" holds blocks 0 to 3 and so bad
	// block 1, while "b" holds 4 to 15 and so bad block 5 and reserved block 15.
	m.bad = {1, 5};
	m.reserved = {15};
	struct mtd_partition parts[] = {
		{.name = "a", .size = 0x40000, .offset = 0},
		{.name = "b", .size = 0, .offset = APPEND},
	};
	ASSERT_EQ(mtd_device_register(&m.mtd, parts, 2), 0);
	EXPECT_EQ(device("a")->ecc_stats.badblocks, 1u);
	EXPECT_EQ(device("b")->ecc_stats.badblocks, 1u);
	EXPECT_EQ(device("b")->ecc_stats.bbtblocks, 1u);
	EXPECT_EQ(device("a")->ecc_stats.bbtblocks, 0u);
}

TEST_F(mtd_part, one_failed_registration_removes_every_partition_of_the_master)
{
	// The failing registration also raises a kernel warning, which has to be announced before the
	// call that causes it.
	ktest_expect_warning("drivers/mtd/mtdcore.cpp:");
	mtd_ram &m = model();
	// "a" and "b" end at 0x20000, which leaves 0xe0000. "tight" wants 0x200000 kept free, so it is
	// disabled and its registration fails, taking the two good partitions with it.
	struct mtd_partition parts[] = {
		{.name = "a", .size = 0x10000, .offset = 0},
		{.name = "b", .size = 0x10000, .offset = APPEND},
		{.name = "tight", .size = 0x200000, .offset = RETAIN},
	};
	EXPECT_EQ(mtd_device_register(&m.mtd, parts, 3), -EINVAL);
	EXPECT_TRUE(log.contains("mtd partition \"tight\" doesn't have enough space: 0xe0000 < 0x200000, disabled"))
		<< log.joined();
	EXPECT_TRUE(devices().empty());
	EXPECT_TRUE(list_empty(&m.mtd.partitions));
	// The same master registers again once the table is sound.
	parts[2].size = 0x10000;
	ASSERT_EQ(mtd_device_register(&m.mtd, parts, 3), 0);
	// With 0x10000 to keep free, "tight" gets 0x100000 - 0x20000 - 0x10000 = 0xd0000.
	EXPECT_EQ(devices().back(), (piece{"tight", 0x20000, 0xd0000}));
}

// ---- Run-time partitions and deletion ----

TEST_F(mtd_part, run_time_partitions_refuse_appending_offsets_and_empty_lengths)
{
	mtd_ram &m = model();
	// Without a table and without a node there is nothing to parse, so the master itself is
	// registered; it is the one device counted below.
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	// Offsets relative to a previous record make sense in a table only; a single run-time
	// partition has no previous record.
	EXPECT_EQ(mtd_add_partition(&m.mtd, "x", -1, 0x10000), -EINVAL);
	EXPECT_EQ(mtd_add_partition(&m.mtd, "x", -2, 0x10000), -EINVAL);
	EXPECT_EQ(mtd_add_partition(&m.mtd, "x", 0x10000, -0x10000), -EINVAL);
	EXPECT_EQ(mtd_add_partition(&m.mtd, "x", 0x100000, 0), -EINVAL) << "nothing left up to the end";
	EXPECT_EQ(devices().size(), 1u);

	ASSERT_EQ(mtd_add_partition(&m.mtd, "tail", 0x30000, 0), 0);
	struct mtd_info *tail = device("tail");
	ASSERT_NE(tail, nullptr);
	EXPECT_EQ(tail->size, 0xd0000u) << "length 0 runs to the end";
	EXPECT_EQ(mtd_get_device_size(tail), 0x100000u);
	// The file gives the offset in decimal: 0x30000 is 196608.
	EXPECT_EQ(ksysfs_read(("class/mtd/mtd" + std::to_string(tail->index) + "/offset").c_str()), "196608\n");

	EXPECT_EQ(mtd_del_partition(&m.mtd, tail->index + 1), -EINVAL);
	// Copied before the deletion, after which tail must no longer be used.
	int index = tail->index;
	ASSERT_EQ(mtd_del_partition(&m.mtd, index), 0);
	EXPECT_EQ(mtd_del_partition(&m.mtd, index), -EINVAL) << "gone";
	EXPECT_EQ(devices(), (Pieces{{"ram0", 0, 0x100000}}));
}

TEST_F(mtd_part, nested_partitions_are_deleted_depth_first)
{
	mtd_ram &m = model();
	struct mtd_partition parts[] = {
		{.name = "outer", .size = 0x80000, .offset = 0},
		{.name = "next", .size = 0, .offset = APPEND},
	};
	ASSERT_EQ(mtd_device_register(&m.mtd, parts, 2), 0);
	struct mtd_info *outer = device("outer");
	// The offset is relative to the parent: "inner" lies at 0x20000 in "outer", and "innermost" at
	// 0x10000 in "inner", which makes 0x30000 on the master.
	ASSERT_EQ(mtd_add_partition(outer, "inner", 0x20000, 0x40000), 0);
	ASSERT_EQ(mtd_add_partition(device("inner"), "innermost", 0x10000, 0x10000), 0);
	EXPECT_EQ(devices().back(), (piece{"innermost", 0x30000, 0x10000})) << "offsets add up to the master";
	EXPECT_EQ(device("inner")->dev.parent, &outer->dev);

	// Leaves only the lines of the deletion for the comparison below.
	log.clear();
	ASSERT_EQ(mtd_device_unregister(&m.mtd), 0);
	// Children go before their parent, and the whole tree under "outer" goes before its sibling
	// "next".
	EXPECT_EQ(lines_ending(" MTD partition"),
		  (std::vector<std::string>{"Deleting innermost MTD partition", "Deleting inner MTD partition",
					    "Deleting outer MTD partition", "Deleting next MTD partition"}));
	EXPECT_TRUE(devices().empty());
	masters.clear();
}

// ---- Device-tree tables ----

TEST_F(mtd_part, a_dedicated_container_gives_one_partition_per_available_child)
{
	mtd_ram &m = model(4u << 20, "flash0");
	// The node has to be set before registration, since that is when the parsers look it up. The
	// other tree tests do the same.
	m.mtd.dev.of_node = node_at("/flash@0");
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_EQ(devices(), (Pieces{{"boot", 0, 0x40000}, {"data", 0x40000, 0x3c0000, false}, {"cells", 0, 0x1000, false}}));
	EXPECT_TRUE(log.contains("3 fixed-partitions partitions found on MTD device flash0")) << log.joined();
	EXPECT_EQ(device("data")->dev.of_node, node_at("/flash@0/partitions/partition@40000"));
	EXPECT_TRUE(of_node_check_flag(node_at("/flash@0/partitions/cells"), of_flag_populated))
		<< "nvmem cells get no platform device";
}

TEST_F(mtd_part, a_container_of_another_binding_is_left_to_its_parser)
{
	mtd_ram &m = model(1u << 20, "flash1");
	m.mtd.dev.of_node = node_at("/flash@1");
	// No registered parser answers to this container's binding. That counts as finding no
	// partitions, not as an error, so registration succeeds.
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_EQ(devices(), (Pieces{{"flash1", 0, 0x100000}})) << "registered whole";
}

TEST_F(mtd_part, the_flash_node_itself_skips_devices_and_drops_children_without_reg)
{
	mtd_ram &m = model(1u << 20, "flash2");
	// A partition inherits this flag from its master, and a writeable device that has it is
	// unlocked on registration. The "lock" property masks the flag out, so no unlock call may
	// reach the model.
	m.mtd.flags |= MTD_FLAG_POWERUP_LOCK;
	m.mtd.dev.of_node = node_at("/flash@2");
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_EQ(devices(), (Pieces{{"kernel", 0, 0x20000}})) << log.joined();
	EXPECT_FALSE(device("kernel")->flags & MTD_FLAG_POWERUP_LOCK) << "\"lock\" keeps it locked";
	EXPECT_TRUE(m.calls_of("unlock").empty());
}

TEST_F(mtd_part, a_reg_of_the_wrong_length_fails_the_whole_table)
{
	mtd_ram &m = model(1u << 20, "flash3");
	m.mtd.dev.of_node = node_at("/flash@3");
	// Called without registering, so the parser's own error can be seen.
	EXPECT_EQ(parse_mtd_partitions(&m.mtd, nullptr, nullptr), -EINVAL);
	EXPECT_TRUE(log.contains("flash3: error parsing ofpart partition /flash@3/partitions/partition@0 (/flash@3)"))
		<< log.joined();
	EXPECT_TRUE(devices().empty());
}

TEST_F(mtd_part, a_container_parsers_error_stands_when_the_fixed_table_finds_nothing)
{
	mtd_ram &m = model(1u << 20, "flash7");
	m.mtd.dev.of_node = node_at("/flash@7");
	// The fixed table's empty result must not hide the error of the parser that ran before it, the
	// same rule as for the parsers named by hand above.
	EXPECT_EQ(parse_mtd_partitions(&m.mtd, nullptr, nullptr), -ENODEV);
	EXPECT_TRUE(devices().empty());
}

TEST_F(mtd_part, the_obsolete_binding_names_missing_partitions_unnamed_and_reads_bit_0_as_read_only)
{
	mtd_ram &m = model(1u << 20, "flash4");
	m.mtd.dev.of_node = node_at("/flash@4");
	static const char *const old[] = {"ofoldpart", nullptr};
	ASSERT_EQ(mtd_device_parse_register(&m.mtd, old, nullptr, nullptr, 0), 0);
	// In this binding the lowest bit of the length marks a read-only partition and is not part of
	// the size: 0x20001 stands for the 0x20000 read-only bytes of "env".
	EXPECT_EQ(devices(), (Pieces{{"loader", 0, 0x10000}, {"env", 0x10000, 0x20000, false}, {"unnamed", 0x30000, 0x10000}}));
	EXPECT_TRUE(log.contains("Device tree uses obsolete partition map binding: /flash@4")) << log.joined();
}

TEST_F(mtd_part, a_quirk_container_keeps_its_table)
{
	mtd_ram &m = model(1u << 20, "flash5");
	m.mtd.dev.of_node = node_at("/flash@5");
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_EQ(devices(), (Pieces{{"one", 0, 0x80000}}));
}

// ---- Splitters ----

// Where a splitter case puts its bytes, on the master.
struct content {
	// Counted from the start of the master, not of the partition that holds the bytes.
	u64 at;
	std::vector<u8> bytes;
};

// Like table_case, with the bytes that must be on the flash before registration, because the
// splitters read them while the partitions are being added.
struct split_case {
	const char *what;
	std::vector<struct mtd_partition> parts;
	std::vector<content> contents;
	Pieces expect;
	std::vector<std::string> logged;
};

std::vector<u8> squashfs_with_length(u64 bytes_used)
{
	std::vector<u8> sq = read_bytes(ROOTFS_SQUASHFS);
	// The length is the little-endian 64-bit field at byte 40 of the squashfs superblock. Only the
	// claim changes: the image itself stays as long as it was.
	put_unaligned_le64(bytes_used, &sq[40]);
	return sq;
}

// A version 2 header names 0x12345 as root, where no filesystem lies, so the search starts at
// 0x80000 and leaves 0x600000 - 0x80000 = 0x580000. In the version 1 case the named offset 0xa0000
// holds a JFFS2 image, which wins over the squashfs lying before it at 0x80000. The kernel size
// includes the 512 bytes before it: 0x70000 + 0x200 = 0x70200.
TEST_F(mtd_part, splitters_cut_root_and_firmware_partitions_into_pieces)
{
	const std::vector<u8> sqfs = read_bytes(ROOTFS_SQUASHFS), jffs2 = read_bytes(ROOTFS_JFFS2),
			      ubi = read_bytes(ROOTFS_UBI);
	// The length field takes up bytes 40 to 47, and it is read and overwritten below.
	ASSERT_GT(sqfs.size(), 48u);
	ASSERT_EQ(get_unaligned_be32(&jffs2[0]), JFFS2_ROOTFS_MAGIC) << "mkfs.jffs2 -b writes big-endian nodes";
	ASSERT_EQ(get_unaligned_be32(&ubi[0]), UBI_EC_MAGIC);
	// Where the overlay may start, counted from the squashfs: its length rounded up to an
	// eraseblock of 0x10000. An exact multiple stays as it is.
	const u64 sq_end = (get_unaligned_le32(&sqfs[40]) + 0xffffu) & ~0xffffull;
	// In the first case the length 0x2a1234 rounds up to 0x2b0000, so the overlay starts at
	// 0x200000 + 0x2b0000 = 0x4b0000 and keeps 0x150000 of the 0x400000. The uImage with 0x1f0000
	// bytes of data ends at 0x1f0040 with its header, so the root piece starts at the next
	// eraseblock, 0x200000. A squashfs of 0x1f0001 bytes rounds up to the full 0x200000 of its
	// partition, and nothing is left for an overlay.
	const split_case cases[] = {
		{"the overlay behind a squashfs",
		 {rec("boot", 0x200000, 0), rec("rootfs", 0x400000, APPEND), rec("rest", 0, APPEND)},
		 {{0x200000, squashfs_with_length(42 * 0x10000 + 0x1234)}},
		 {{"boot", 0, 0x200000},
		  {"rootfs", 0x200000, 0x400000},
		  {"rootfs_data", 0x4b0000, 0x150000},
		  {"rest", 0x600000, 0x200000}},
		 {"1 squashfs-split partitions found on MTD device rootfs"}},
		{"a uImage first, then a squashfs split again",
		 {rec("firmware", 0x600000, 0x100000)},
		 {{0x100000, uimage_header(0x1f0000)}, {0x300000, sqfs}},
		 {{"firmware", 0x100000, 0x600000},
		  {"kernel", 0x100000, 0x200000},
		  {"rootfs", 0x300000, 0x400000},
		  {"rootfs_data", 0x300000 + sq_end, 0x400000 - sq_end}},
		 {"2 uimage-fw partitions found on MTD device firmware"}},
		{"a UBI image names its piece ubi",
		 {rec("firmware", 0x600000, 0x100000)},
		 {{0x100000, uimage_header(0x1f0000)}, {0x300000, ubi}},
		 {{"firmware", 0x100000, 0x600000}, {"kernel", 0x100000, 0x200000}, {"ubi", 0x300000, 0x400000}},
		 {}},
		{"a uImage behind a JFFS2 image",
		 {rec("firmware", 0x600000, 0x100000)},
		 {{0x100000, jffs2}, {0x110000, uimage_header(0x100000)}},
		 {{"firmware", 0x100000, 0x600000}, {"rootfs", 0x100000, 0x10000}, {"kernel", 0x110000, 0x100040, false}},
		 {}},
		{"a version 2 header pointing at garbage: the squashfs is searched from 0x80000",
		 {rec("firmware", 0x600000, 0x100000)},
		 {{0x100000, dedozo_header(2, 512, 0x70000, 0x12345)}, {0x180000, sqfs}},
		 {{"firmware", 0x100000, 0x600000},
		  {"kernel", 0x100000, 0x70200, false},
		  {"rootfs", 0x180000, 0x580000},
		  {"rootfs_data", 0x180000 + sq_end, 0x580000 - sq_end}},
		 {"2 dedozo-fw partitions found on MTD device firmware"}},
		{"a version 1 header with its root offset",
		 {rec("firmware", 0x600000, 0x100000)},
		 {{0x100000, dedozo_header(1, 512, 0x1000, 0xa0000)}, {0x1a0000, jffs2}, {0x180000, sqfs}},
		 {{"firmware", 0x100000, 0x600000}, {"kernel", 0x100000, 0x1200, false}, {"rootfs", 0x1a0000, 0x560000}},
		 {}},
		{"an empty squashfs: the low 32 bits of its length are 0",
		 {rec("rootfs", 0x200000, 0x100000)},
		 {{0x100000, squashfs_with_length(0x100000000ull)}},
		 {{"rootfs", 0x100000, 0x200000}},
		 {"mtdsplit: squashfs is empty in \"rootfs\""}},
		{"a squashfs longer than its partition",
		 {rec("rootfs", 0x200000, 0x100000)},
		 {{0x100000, squashfs_with_length(0x200001)}},
		 {{"rootfs", 0x100000, 0x200000}},
		 {"mtdsplit: squashfs has invalid size in \"rootfs\""}},
		{"a squashfs filling its partition leaves no overlay",
		 {rec("rootfs", 0x200000, 0x100000), rec("after", 0, APPEND)},
		 {{0x100000, squashfs_with_length(0x200000)}},
		 {{"rootfs", 0x100000, 0x200000}, {"after", 0x300000, 0x500000}},
		 {}},
		{"a squashfs ending in the last eraseblock leaves no overlay",
		 {rec("rootfs", 0x200000, 0x100000), rec("after", 0, APPEND)},
		 {{0x100000, squashfs_with_length(0x1f0001)}},
		 {{"rootfs", 0x100000, 0x200000}, {"after", 0x300000, 0x500000}},
		 {}},
		{"a root partition first: the firmware behind it is not split",
		 {rec("rootfs", 0x100000, 0x100000), rec("firmware", 0x400000, APPEND)},
		 {{0x200000, uimage_header(0x1f0000)}, {0x400000, sqfs}},
		 {{"rootfs", 0x100000, 0x100000}, {"firmware", 0x200000, 0x400000}},
		 {"mtdsplit: no squashfs found in \"rootfs\""}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log.clear();
		// A root partition found by the previous case would stop this one from splitting its
		// firmware, which is just what the last case expects to happen within a single table.
		rootfs_found = false;
		mtd_ram &m = model(8u << 20, "flash");
		for (const auto &w : c.contents)
			put(m, w.at, w.bytes);
		ASSERT_EQ(mtd_device_register(&m.mtd, c.parts.data(), (int)c.parts.size()), 0) << log.joined();
		EXPECT_EQ(devices(), c.expect) << log.joined();
		for (const auto &l : c.logged)
			EXPECT_TRUE(log.contains(l)) << l << "\n" << log.joined();
		ASSERT_EQ(mtd_device_unregister(&m.mtd), 0);
		masters.clear();
	}
}

TEST_F(mtd_part, a_firmware_node_names_its_splitter_and_settings_and_gets_sub_partitions)
{
	mtd_ram &m = model(8u << 20, "flash6");
	m.mtd.dev.of_node = node_at("/flash@6");
	// Eraseblock 1: the prefix with its magic, then a header of type 4.
	std::vector<u8> image(0x10, 0);
	// The magic opens the 0x10-byte prefix, so the image header itself starts at 0x10010.
	put_unaligned_be32(0x46574152, &image[0]);
	std::vector<u8> hdr = uimage_header(0x20000, 4);
	image.insert(image.end(), hdr.begin(), hdr.end());
	put(m, 0x10000, image);
	// Written after the header at 0x10000, so the squashfs must fit into the first eraseblock or
	// it would overwrite that header.
	put(m, 0, read_bytes(ROOTFS_SQUASHFS));
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	// The root piece runs up to the image at 0x10000. The kernel's 0x20150 bytes are the prefix
	// 0x10, the header 0x40, the data 0x20000 and 0x100 more that come from the node's settings.
	EXPECT_EQ(devices(), (Pieces{{"firmware", 0, 0x800000}, {"rootfs", 0, 0x10000}, {"kernel", 0x10000, 0x20150, false}}))
		<< log.joined();
	EXPECT_EQ(device("kernel")->parent, device("firmware")) << "pieces of a parser by node are sub-partitions";
}

TEST_F(mtd_part, a_firmware_prefix_longer_than_the_partition_is_no_image)
{
	// The node's prefix is 0x10 bytes; the device holds 8.
	mtd_ram_geometry g;
	g.size = 8;
	g.erasesize = 8;
	// Made by hand because model() sets only the size, not the eraseblock. The master is never
	// registered, so TearDown finds no lists on it and just frees it.
	masters.push_back(std::make_unique<mtd_ram>(mtd_ram::NOR, g, "tiny"));
	mtd_ram &m = *masters.back();
	m.mtd.dev.of_node = node_at("/flash@6/partitions/firmware@0");
	const char *const types[] = {"uimage-fw", nullptr};
	// The prefix does not fit, and the answer is the same as for a device without an image.
	EXPECT_EQ(parse_mtd_partitions(&m.mtd, types, nullptr), -ENODEV);
}

TEST_F(mtd_part, a_corrected_read_does_not_recognise_an_image)
{
	mtd_ram_geometry g;
	g.ecc_strength = 4;
	g.ecc_step_size = 512;
	masters.push_back(std::make_unique<mtd_ram>(mtd_ram::NAND, g, "nand0"));
	mtd_ram &m = *masters.back();
	put(m, 0, read_bytes(ROOTFS_SQUASHFS));
	// A read that had to correct at least this many bits returns -EUCLEAN, although the data is
	// right. Two is below the strength of 4, so the flips set below are still correctable.
	m.mtd.bitflip_threshold = 2;
	enum mtdsplit_part_type type = MTDSPLIT_PART_TYPE_UNK;
	u64 len = 0, at = 0;
	// First without bit flips, to show that the image is recognised and the later failures come
	// from the corrected read alone.
	ASSERT_EQ(mtd_check_rootfs_magic(&m.mtd, 0, &type), 0);
	EXPECT_EQ(type, MTDSPLIT_PART_TYPE_SQUASHFS);
	ASSERT_EQ(mtd_get_squashfs_len(&m.mtd, 0, &len), 0);

	m.bitflips[0] = 2;
	EXPECT_EQ(mtd_check_rootfs_magic(&m.mtd, 0, &type), -EUCLEAN);
	// The length helper turns the read's error into -EIO, while the magic check above passes
	// -EUCLEAN through.
	EXPECT_EQ(mtd_get_squashfs_len(&m.mtd, 0, &len), -EIO);
	EXPECT_TRUE(log.contains("mtdsplit: error occured while reading from \"nand0\"")) << log.joined();
	// An eraseblock that cannot be read cleanly is passed over, and the limit of 0x10000 leaves no
	// other block to try.
	EXPECT_EQ(mtd_find_rootfs_from(&m.mtd, 0, 0x10000, &at, nullptr), -ENODEV);
	m.bitflips.clear();
	EXPECT_EQ(mtd_find_rootfs_from(&m.mtd, 0, 0x10000, &at, nullptr), 0);
	// Nothing starts at byte 1, and the next eraseblock begins at 0x10000, which is already the
	// limit.
	EXPECT_EQ(mtd_find_rootfs_from(&m.mtd, 1, 0x10000, &at, nullptr), -ENODEV) << "the next try is the next eraseblock";
}

} // namespace
