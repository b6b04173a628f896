// Partitions: the scan on a RAM disk (names, listings, extended numbers,
// the end of the disk, rescans and edits, device-tree nodes), the MBR, GPT
// and fixed-partitions readers on tables written byte by byte, and the
// root device lookup with the listing of every device; last, tables that
// sfdisk and sgdisk wrote.
#include <functional>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "drivers/of/of_test.h"
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "sim/ram_bdev.h"
#include <zelvo/blkdev.h>
#include <zelvo/crc32.h>
#include <zelvo/ctype.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kobject.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

#include "../../block/partitions/check.h"

namespace {

// Default disk signature put_mbr() stores at byte 440. The MBR tests expect partition uuids made
// of it and the partition number in two hex digits: number 2 reads "1234abcd-02", number 20 reads
// "1234abcd-14".
constexpr u32 SIG = 0x1234abcd;

// One 16-byte table entry. Start and length count logical blocks, not 512-byte sectors. In an
// extended boot record, a data entry's start is relative to that record, while a link's start is
// relative to the extended partition: with the partition at 1024, link 128 leads to 1152 and data
// at 8 there begins at 1160.
struct mbr_part {
	u8 type;
	u32 start, length;
	u8 boot = 0;
};

// A table sector (the MBR or an extended boot record) at byte offset at.
void put_mbr(std::vector<u8> &d, u64 at, std::initializer_list<mbr_part> parts, u32 sig = SIG)
{
	u8 *s = d.data() + at;
	put_unaligned_le32(sig, s + 440);
	// Slots without a listed part end up empty, even when an older table sat here. The other bytes
	// of the sector are kept, so tests may place boot-sector fields or magic around the table.
	// Four parts are the limit: a fifth entry would begin at 446 + 64 = 510, on the signature
	// bytes.
	memset(s + 446, 0, 64);
	int i = 0;
	for (const mbr_part &p : parts) {
		u8 *e = s + 446 + 16 * i++;
		e[0] = p.boot;
		e[4] = p.type;
		put_unaligned_le32(p.start, e + 8);
		put_unaligned_le32(p.length, e + 12);
	}
	s[510] = 0x55;
	s[511] = 0xaa;
}

// crc32_le() neither seeds nor inverts by itself, so the all-ones start and the final inversion
// are done here. Both headers and entry arrays use this form.
u32 crc(const void *p, size_t n) { return ~crc32_le(~0u, p, n); }

// One GPT entry. Both bounds are inclusive, so 40 to 1063 is 1024 blocks. The name holds 16-bit
// units and may be left out; raid selects raid_guid as the type instead of a filler GUID.
struct gpt_part {
	u64 first, last;
	std::vector<u16> name = {};
	bool raid = false;
};

// Type GUID in the byte order it has on the disk. Entries carrying it are expected back with
// ADDPART_FLAG_RAID.
const u8 raid_guid[16] = { 0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
			   0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e };

// A GUID partition table on a disk of blocks blocks of bs bytes: the
// alternate header at alt (the last block unless set), entries after the
// primary and before the alternate. Entry i's unique GUID is 00 01 .. 0e i.
struct gpt_disk {
	unsigned int bs = 512;
	u64 blocks;
	u32 entries = 128;
	// Goes into the header and also sets how many bytes its CRC covers, so a test can vary the
	// size and still get a matching CRC.
	u32 header_size = 92;
	u64 alt = 0;
	std::vector<gpt_part> parts;

	// Blocks taken by one copy of the entry array, rounded up: 128 entries give 32 blocks of 512
	// bytes or 4 of 4096, and 65537 entries give 16385 of 512. The product is formed in 64 bits so
	// that a large entry count can't wrap it.
	u64 entry_blocks() const { return ((u64)entries * 128 + bs - 1) / bs; }

	// Writes one header copy at block my, pointing to its twin at other and to its own array copy.
	// The array's CRC is passed in because it is part of what the header's CRC covers, so it has
	// to be known first.
	void header(std::vector<u8> &d, u64 my, u64 other, u64 array, u32 array_crc) const
	{
		u64 last = alt ? alt : blocks - 1;
		u8 *h = d.data() + my * bs;
		memset(h, 0, bs);
		memcpy(h, "EFI PART", 8);
		put_unaligned_le32(0x00010000, h + 8);
		put_unaligned_le32(header_size, h + 12);
		put_unaligned_le64(my, h + 24);
		put_unaligned_le64(other, h + 32);
		// Usable range between the two array copies: with 4096 blocks of 512 bytes and 128 entries
		// it runs from 34 to 4095 - 32 - 1 = 4062.
		put_unaligned_le64(2 + entry_blocks(), h + 40);
		put_unaligned_le64(last - entry_blocks() - 1, h + 48);
		for (int i = 0; i < 16; i++)
			h[56 + i] = (u8)(0xd0 + i);
		put_unaligned_le64(array, h + 72);
		put_unaligned_le32(entries, h + 80);
		put_unaligned_le32(128, h + 84);
		put_unaligned_le32(array_crc, h + 88);
		// Must stay the last store: the CRC covers the fields above, with its own four bytes still
		// zero from the memset. The length is capped at one block so that a header size of 513
		// doesn't read past the end of the medium when the alternate in the last block is summed.
		put_unaligned_le32(crc(h, header_size < bs ? header_size : bs), h + 16);
	}

	// Lays down a protective MBR, both array copies and both headers. The rest of the medium is
	// left alone, so tests that change the geometry clear it first. The medium must hold at least
	// blocks * bs bytes, and parts must not outnumber entries, since the array is sized by
	// entries.
	void write(std::vector<u8> &d) const
	{
		u64 last = alt ? alt : blocks - 1;
		put_mbr(d, 0, { { 0xee, 1, (u32)(blocks - 1) } }, 0);
		std::vector<u8> array((size_t)entries * 128);
		for (size_t i = 0; i < parts.size(); i++) {
			u8 *e = array.data() + i * 128;
			for (int j = 0; j < 16; j++)
				e[j] = parts[i].raid ? raid_guid[j] : (u8)(0xa0 + j);
			for (int j = 0; j < 15; j++)
				e[16 + j] = (u8)j;
			// The last GUID byte is the entry's index, which keeps the GUIDs apart. Entry 0 reads
			// back as 03020100-0504-0706-0809-0a0b0c0d0e00 because the first three groups are
			// stored little-endian.
			e[31] = (u8)i;
			put_unaligned_le64(parts[i].first, e + 32);
			put_unaligned_le64(parts[i].last, e + 40);
			// A name has room for 36 units: 56 + 2 * 36 = 128, the entry's end. Shorter names are
			// ended by the zeroed array.
			for (size_t j = 0; j < parts[i].name.size() && j < 36; j++)
				put_unaligned_le16(parts[i].name[j], e + 56 + 2 * j);
		}
		// The sum runs over the unused entries too, so it depends on the entry count as well as on
		// the parts.
		u32 array_crc = crc(array.data(), array.size());
		memcpy(d.data() + 2 * bs, array.data(), array.size());
		// The alternate's array ends right before its header: with the last block at 4095 and 32
		// array blocks it starts at 4063.
		memcpy(d.data() + (last - entry_blocks()) * bs, array.data(), array.size());
		header(d, 1, last, 2, array_crc);
		header(d, last, 1, last - entry_blocks(), array_crc);
	}
};

// Widens a string to 16-bit units, one per byte and without a terminator. The cast to u8 keeps
// bytes above 0x7f from being sign-extended.
std::vector<u16> units(const char *s)
{
	std::vector<u16> v;
	while (*s)
		v.push_back((u8)*s++);
	return v;
}

// The variables a partition's own uevent operation adds.
std::vector<std::string> part_uevent_vars(struct block_device *part)
{
	// The parentheses zero the environment, so envp_idx counts from 0. The variables are copied
	// into strings before the environment is freed on return.
	std::unique_ptr<::kobj_uevent_env> env(new ::kobj_uevent_env());
	std::vector<std::string> v;

	part->device.type->uevent(&part->device, env.get());
	for (int i = 0; i < env->envp_idx; i++)
		v.push_back(env->envp[i]);
	return v;
}

// Looks a partition up by number; null means there is none. No reference is taken, and a rescan
// can replace the partitions, so tests call this again rather than keep the pointer.
struct block_device *part(ram_bdev &rd, unsigned long n)
{
	return (struct block_device *)xa_load(&rd.disk.part_table, n);
}

// Runs the full scan: the readers are tried and the partitions found are added to the disk.
// reader_run below calls a single reader and creates no partitions.
int rescan(ram_bdev &rd) { return scan_disk_partitions(&rd.disk, BLK_OPEN_READ); }

// One reader run on a disk, as the scan makes it.
struct reader_run {
	// Holds pointers into slots and text of the same object. run() sets them anew, so one
	// reader_run can serve several tables in a row.
	struct partition_scan_state state = {};
	// Indexed by partition number. Slot 0 stands for the whole disk and stays out of used().
	std::vector<struct partition_slot> slots = std::vector<struct partition_slot>(PARTITION_SLOTS);
	char text[PARTITION_TEXT_LEN] = {};

	// Returns the reader's own verdict. In the tests 1 means the table was taken, 0 that it isn't
	// this reader's table, and -1 that the table is this reader's but unusable.
	int run(ram_bdev &rd, partition_reader reader)
	{
		// The model's medium was written behind the cache's back.
		truncate_inode_pages(rd.bdev.inode->i_map, 0);
		state = {};
		state.disk = &rd.disk;
		state.slots = slots.data();
		state.limit = PARTITION_SLOTS;
		state.text = text;
		for (auto &s : slots)
			s = {};
		// The reader appends its partition names to this start, which gives listings such as "
		// sda: sda1 sda2".
		snprintf(text, sizeof(text), " %s:", rd.disk.disk_name);
		size_t len = strlen(rd.disk.disk_name);
		// A disk name ending in a digit gets "p" before the partition number, others repeat the
		// disk name: "p1" for mmcblk0, "sda1" for sda. The name must not be empty, since len - 1
		// indexes it.
		strscpy(state.name, isdigit((unsigned char)rd.disk.disk_name[len - 1]) ? "p" : rd.disk.disk_name,
			sizeof(state.name));
		return reader(&state);
	}
	// Start and size of the filled slots, in sectors and in order of partition number. A size of 0
	// marks a free slot. The order can differ from the text, where logical partitions appear
	// inside their extended one.
	std::vector<std::pair<u64, u64>> used() const
	{
		std::vector<std::pair<u64, u64>> v;
		for (int i = 1; i < PARTITION_SLOTS; i++)
			if (slots[i].size)
				v.emplace_back(slots[i].start, slots[i].size);
		return v;
	}
};

using Ranges = std::vector<std::pair<u64, u64>>;

// The disk layer is booted once for the suite. gpt_force is a global, so it is cleared on both
// sides of a test: one that stops at a failed ASSERT while the switch is on doesn't change the
// next one's result.
struct partitions : ::testing::Test {
	static void SetUpTestSuite() { ktest_disk_boot(); }
	void SetUp() override { gpt_force = 0; }
	void TearDown() override { gpt_force = 0; }
};

} // namespace

// ---- The scan ----

TEST_F(partitions, names_and_listings_follow_a_trailing_digit)
{
	// Both rounds use the same device number, which works because rd is destroyed at the end of
	// each round.
	for (const char *name : { "mmcblk0", "sda" }) {
		ram_bdev rd(MKDEV(8, 0), 4096, 0, name, 16);
		put_mbr(rd.data, 0, { { 0x83, 2048, 1024 }, { 0x83, 3072, 1024 } });
		KlogCapture log;
		ASSERT_EQ(rescan(rd), 0);
		bool digit = name[0] == 'm';
		EXPECT_TRUE(log.contains(digit ? " mmcblk0: p1 p2" : " sda: sda1 sda2")) << log.joined();
		ASSERT_NE(part(rd, 1), nullptr);
		EXPECT_STREQ(dev_name(&part(rd, 1)->device), digit ? "mmcblk0p1" : "sda1");
		EXPECT_STREQ(dev_name(&part(rd, 2)->device), digit ? "mmcblk0p2" : "sda2");
		EXPECT_EQ(part(rd, 2)->start_sector, 3072u);
		EXPECT_EQ(part(rd, 2)->nr_sectors, 1024u);
		// With 16 minors reserved, partition n takes the disk's first minor plus n.
		EXPECT_EQ(part(rd, 2)->dev, MKDEV(8, 2));
		EXPECT_STREQ(part(rd, 2)->meta_info->uuid, "1234abcd-02");
		EXPECT_EQ(part(rd, 3), nullptr);
		EXPECT_EQ(part_uevent_vars(part(rd, 2)), std::vector<std::string>{ "PARTN=2" }) << "no volume name";
	}
}

TEST_F(partitions, logical_partitions_past_the_minors_get_extended_numbers)
{
	ram_bdev rd(MKDEV(8, 16), 8192, 0, "sdb", 16);
	put_mbr(rd.data, 0, { { 0x83, 64, 64 }, { 0x05, 1024, 4096 } });
	// Sixteen logical partitions 5 to 20, each record linking to the next.
	for (u32 i = 0; i < 16; i++) {
		// Records sit 128 sectors apart. The one for partition n is at 1024 + 128 * (n - 5), and
		// its data starts 8 sectors further on: partition 20 has its record at 2944 and its data
		// at 2952.
		u32 ebr = 1024 + 128 * i;
		if (i < 15)
			put_mbr(rd.data, (u64)ebr * 512, { { 0x83, 8, 64 }, { 0x05, 128 * (i + 1), 128 } });
		else
			put_mbr(rd.data, (u64)ebr * 512, { { 0x83, 8, 64 } });
	}
	ASSERT_EQ(rescan(rd), 0);
	for (unsigned long n = 5; n <= 20; n++) {
		ASSERT_NE(part(rd, n), nullptr) << n;
		// Sixteen minors cover the disk and partitions 1 to 15. Partition 15 still gets 16 + 15 =
		// 31 under major 8; from 16 on the number comes from the extended major.
		EXPECT_EQ(MAJOR(part(rd, n)->dev), n < 16 ? 8u : (unsigned int)BLOCK_EXT_MAJOR) << n;
		EXPECT_EQ(part(rd, n)->start_sector, 1024 + 128 * (n - 5) + 8) << n;
	}
	EXPECT_EQ(part(rd, 15)->dev, MKDEV(8, 31));
	EXPECT_EQ(part(rd, 2)->nr_sectors, 2u) << "the extended partition's placeholder";
	EXPECT_STREQ(part(rd, 20)->meta_info->uuid, "1234abcd-14");
}

TEST_F(partitions, tables_past_the_end_are_skipped_or_cut_unless_the_capacity_grows)
{
	ram_bdev rd(MKDEV(8, 32), 4096, 0, "sdc", 16);
	// On 4096 sectors, the first partition starts where the disk ends and is dropped. The second
	// would end at 2048 + 2049 = 4097, one too far, and is shortened.
	put_mbr(rd.data, 0, { { 0x83, 4096, 16 }, { 0x83, 2048, 2049 } });
	KlogCapture log;
	ASSERT_EQ(rescan(rd), 0);
	EXPECT_EQ(part(rd, 1), nullptr) << "starts exactly at the capacity";
	ASSERT_NE(part(rd, 2), nullptr);
	EXPECT_EQ(part(rd, 2)->nr_sectors, 2048u) << "cut by one sector";
	std::string all = log.joined();
	EXPECT_NE(all.find("sdc: p1 start 4096 is beyond EOD, "), std::string::npos) << all;
	EXPECT_NE(all.find("sdc: p2 size 2049 extends beyond EOD, "), std::string::npos) << all;
	EXPECT_NE(all.find("truncated"), std::string::npos) << all;

	// A driver that can show more of the disk: the scan starts again once.
	static int unlocks;
	// The counter is static because a lambda without captures, as a plain function pointer needs,
	// can't reach a local. It is reset here since a static keeps its value if the test is run
	// again in the same process.
	unlocks = 0;
	rd.ops.unlock_native_capacity = [](struct gendisk *disk) {
		unlocks++;
		set_capacity(disk, 8192);
	};
	// The medium is enlarged before the scan, since the callback raises the capacity while the
	// scan is running and sectors up to 8191 can be read from then on.
	rd.data.resize(8192 * 512);
	log.clear();
	ASSERT_EQ(rescan(rd), 0);
	// One call is enough: with 8192 sectors both partitions fit, so the second pass meets no end
	// of disk.
	EXPECT_EQ(unlocks, 1);
	EXPECT_TRUE(log.contains("enabling native capacity")) << log.joined();
	ASSERT_NE(part(rd, 1), nullptr);
	EXPECT_EQ(part(rd, 2)->nr_sectors, 2049u);
}

TEST_F(partitions, rescans_and_edits_refuse_open_and_overlapping_partitions)
{
	ram_bdev rd(MKDEV(8, 48), 8192, 0, "sdd", 16);
	put_mbr(rd.data, 0, { { 0x83, 2048, 1024 }, { 0x83, 3072, 1024 } });
	ASSERT_EQ(rescan(rd), 0);
	// Holding partition 1 open is what makes the rescan and the deletion below fail with -EBUSY.
	struct block_device *p1 = blkdev_get_by_dev(MKDEV(8, 49), BLK_OPEN_READ, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(p1));
	// This table is on the medium from here on. The refused rescan must not apply it; the last
	// rescan of the test does, which is why partition 1 then starts at 100.
	put_mbr(rd.data, 0, { { 0x83, 100, 100 } });
	// bdev_disk_changed() is called directly here, so the test takes open_mutex itself; the calls
	// to rescan() are made without it.
	mutex_lock(&rd.disk.open_mutex);
	EXPECT_EQ(bdev_disk_changed(&rd.disk, false), -EBUSY);
	mutex_unlock(&rd.disk.open_mutex);
	EXPECT_EQ(part(rd, 1), p1) << "nothing changed";
	EXPECT_EQ(part(rd, 2)->start_sector, 3072u);
	EXPECT_EQ(partition_del_op(&rd.disk, 1), -EBUSY);
	blkdev_put(p1, nullptr);

	// The rows run in order and build on each other: the second adds number 3, which the third
	// then finds taken. Ends are exclusive, so 1024 + 1025 = 2049 overlaps the partition at 2048
	// while 1024 + 1024 doesn't, and 8000 + 192 = 8192 just fits. In the wrapping row, start plus
	// length comes to 7899 in 64 bits, which a plain check of the sum against the capacity would
	// accept.
	struct {
		const char *what;
		int n;
		u64 start, length;
		int want;
	} adds[] = {
		{ "overlaps partition 1 by one sector", 3, 1024, 1025, -EBUSY },
		{ "ends where partition 1 starts", 3, 1024, 1024, 0 },
		{ "number taken", 3, 5000, 10, -EBUSY },
		{ "starts at the capacity", 4, 8192, 1, -EINVAL },
		{ "ends one past the capacity", 4, 8000, 193, -EINVAL },
		{ "wraps 64 bits", 4, 8000, ~0ull - 100, -EINVAL },
		{ "number past the table", 256, 5000, 10, -EINVAL },
		{ "the whole disk's number", 0, 5000, 10, -EINVAL },
		{ "a negative number", -1, 5000, 10, -EINVAL },
		{ "extended number", 40, 8000, 192, 0 },
		{ "the last number", 255, 7000, 100, 0 },
	};
	for (auto &c : adds)
		EXPECT_EQ(partition_add_op(&rd.disk, c.n, c.start, c.length), c.want) << c.what;
	EXPECT_EQ(MAJOR(part(rd, 40)->dev), (unsigned int)BLOCK_EXT_MAJOR);

	// 2048 + 1025 = 3073 goes one sector into partition 2 at 3072. The start is passed to identify
	// the partition and can't be changed by a resize.
	EXPECT_EQ(partition_resize_op(&rd.disk, 1, 2048, 1025), -EBUSY) << "touches partition 2";
	EXPECT_EQ(partition_resize_op(&rd.disk, 1, 2049, 100), -EINVAL) << "another start";
	EXPECT_EQ(partition_resize_op(&rd.disk, 9, 0, 1), -ENXIO);
	EXPECT_EQ(partition_resize_op(&rd.disk, 1, 2048, 512), 0);
	EXPECT_EQ(part(rd, 1)->nr_sectors, 512u);
	EXPECT_EQ(partition_del_op(&rd.disk, 9), -ENXIO);
	EXPECT_EQ(partition_del_op(&rd.disk, 3), 0);
	EXPECT_EQ(part(rd, 3), nullptr);

	// No partition open: the rescan replaces them all.
	ASSERT_EQ(rescan(rd), 0);
	EXPECT_EQ(part(rd, 1)->start_sector, 100u);
	EXPECT_EQ(part(rd, 2), nullptr);
	EXPECT_EQ(part(rd, 40), nullptr);
	EXPECT_EQ(part(rd, 255), nullptr);
}

TEST_F(partitions, a_disk_node_child_names_its_partition_by_number_uuid_or_name)
{
	oftest::Blob blob = oftest::load(DTB_PARTITIONS);
	ASSERT_NE(oftest::unflatten_live(blob), nullptr);
	struct device_node *disk_node = of_find_node_by_path("/disk-nodes");
	ASSERT_NE(disk_node, nullptr);
	{
	// The disk lives in its own block so that it is destroyed before reset_tree() takes the nodes
	// away.
	ram_bdev rd(MKDEV(8, 64), 8192, 0, "sde", 16);
	// Set before the scan, because partitions are matched to child nodes when the scan adds them.
	disk_to_dev(&rd.disk)->of_node = disk_node;
	put_mbr(rd.data, 0, { { 0x83, 100, 100 }, { 0x83, 200, 100 }, { 0x83, 300, 100 } });
	ASSERT_EQ(rescan(rd), 0);
	EXPECT_EQ(part(rd, 1)->device.of_node, nullptr) << "the uuid matches, the number does not";
	EXPECT_EQ(part(rd, 2)->device.of_node, of_find_node_by_path("/disk-nodes/partitions/by-number"));
	EXPECT_EQ(part(rd, 3)->device.of_node, nullptr) << "MBR partitions have no volume name";
	}
	// The partitions that pointed into the tree are gone with their disk.
	oftest::reset_tree();
}

// ---- MBR ----

TEST_F(partitions, mbr_primaries_extended_chains_and_what_is_left_to_others)
{
	ram_bdev rd(MKDEV(8, 80), 8192, 0, "sda", 16);
	reader_run r;

	// The extended partition covers 1024 to 3071. Its first record gives 1024 + 8 = 1032 and links
	// to 1024 + 512 = 1536, whose data starts at 1544. Entry 3 there would run from 1736 to 3736,
	// past 3072, and gets no number.
	put_mbr(rd.data, 0, { { 0x83, 64, 64 }, { 0x05, 1024, 2048 }, { 0x83, 4096, 64 }, { 0x83, 5000, 64 } });
	put_mbr(rd.data, 1024 * 512, { { 0x83, 8, 100 }, { 0x05, 512, 512 } });
	// Entry 3 of the second record reaches past the extended partition.
	put_mbr(rd.data, 1536 * 512, { { 0x83, 8, 100 }, { 0, 0, 0 }, { 0x83, 200, 2000 } });
	ASSERT_EQ(r.run(rd, mbr_read_table), 1);
	// Logical partitions are listed where their extended partition is met, before sda3, yet are
	// numbered from 5. The extended partition itself shows as 2 sectors in used().
	EXPECT_STREQ(r.text, " sda: sda1 sda2 < sda5 sda6 > sda3 sda4\n");
	EXPECT_EQ(r.used(), (Ranges{ { 64, 64 }, { 1024, 2 }, { 4096, 64 }, { 5000, 64 }, { 1032, 100 }, { 1544, 100 } }));
	EXPECT_TRUE(r.slots[1].has_info);
	EXPECT_STREQ(r.slots[6].info.uuid, "1234abcd-06");

	// A record linking to itself: a hundred links, then the walk gives up.
	put_mbr(rd.data, 0, { { 0x05, 1024, 2048 } });
	// A link's start is relative to the extended partition, so 0 leads back to 1024, this same
	// record.
	put_mbr(rd.data, 1024 * 512, { { 0x05, 0, 2048 } });
	ASSERT_EQ(r.run(rd, mbr_read_table), 1);
	EXPECT_STREQ(r.text, " sda: sda1 < >\n");

	// A protective entry: GPT's disk.
	put_mbr(rd.data, 0, { { 0x83, 64, 64 }, { 0xee, 1, 8000 } });
	EXPECT_EQ(r.run(rd, mbr_read_table), 0);
	// No signature.
	rd.data[511] = 0;
	EXPECT_EQ(r.run(rd, mbr_read_table), 0);

	// RAID members are flagged; 4096-byte blocks count eight sectors each.
	put_mbr(rd.data, 0, { { 0xfd, 2, 4 } });
	rd.queue->limits.logical_block_size = 4096;
	ASSERT_EQ(r.run(rd, mbr_read_table), 1);
	// Block 2 becomes sector 2 * 8 = 16, and 4 blocks become 32 sectors.
	EXPECT_EQ(r.used(), (Ranges{ { 16, 32 } }));
	EXPECT_EQ(r.slots[1].flags, ADDPART_FLAG_RAID);
	rd.queue->limits.logical_block_size = 512;
}

TEST_F(partitions, an_aix_label_without_pc_types_and_with_its_volume_group_is_no_table)
{
	ram_bdev rd(MKDEV(8, 208), 2048, 0, "sdg", 16);
	reader_run r;
	// Two things decide: the "_LVM" record in sector 7 has to be there, and no entry may have a
	// type that marks a real PC table, such as 0x83 or 0xfd. The third and fourth rows break the
	// second condition, the last row the first.
	const struct {
		const char *what;
		u8 type;
		bool lvm;
		bool aix;
	} cases[] = {
		{ "no entries", 0, true, true },
		{ "an entry of a type no PC table needs", 0x07, true, true },
		{ "a Linux entry", 0x83, true, false },
		{ "a RAID member", 0xfd, true, false },
		{ "no volume-group record", 0, false, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::fill(rd.data.begin(), rd.data.end(), 0);
		if (c.type)
			put_mbr(rd.data, 0, { { c.type, 64, 64 } });
		else
			put_mbr(rd.data, 0, {});
		// put_mbr() doesn't touch the first four bytes, so the label and the PC table share the
		// sector.
		memcpy(rd.data.data(), "\xc9\xc2\xd4\xc1", 4);
		if (c.lvm)
			memcpy(rd.data.data() + 7 * 512, "_LVM", 4);
		if (c.aix) {
			EXPECT_EQ(r.run(rd, mbr_read_table), 0);
			// The reader adds its note to the text even though it returns 0 and leaves the disk to
			// other readers.
			EXPECT_STREQ(r.text, " sdg: [AIX]");
		} else {
			EXPECT_EQ(r.run(rd, mbr_read_table), 1);
			// Without the volume-group record and without entries this is still an MBR table, just
			// an empty one: the reader returns 1 and fills no slot.
			EXPECT_EQ(r.used().size(), c.type ? 1u : 0u);
		}
	}
}

TEST_F(partitions, mbr_bad_boot_indicators_are_a_fat_file_system_or_no_table)
{
	ram_bdev rd(MKDEV(8, 96), 2880, 0, "fd", 16);
	reader_run r;
	// A bad indicator in the first entry makes the reader look for a FAT boot sector instead:
	// reserved sectors and FAT count must be nonzero and the media byte valid. In the first five
	// rows one field changes at a time. In the last the FAT fields are good, but the bad indicator
	// is in the second entry, which is refused outright.
	struct {
		const char *what;
		int entry;
		u16 reserved;
		u8 fats, media;
		int want;
	} cases[] = {
		{ "a floppy's FAT", 0, 1, 2, 0xf0, 1 },
		{ "media 0xf8", 0, 1, 2, 0xf8, 1 },
		{ "an invalid media byte", 0, 1, 2, 0xf7, 0 },
		{ "no reserved sectors", 0, 0, 2, 0xf0, 0 },
		{ "no FATs", 0, 1, 0, 0xf0, 0 },
		{ "the indicator in entry 2", 1, 1, 2, 0xf0, 0 },
	};
	for (auto &c : cases) {
		std::fill(rd.data.begin(), rd.data.begin() + 512, 0);
		put_mbr(rd.data, 0, { { 0x83, 64, 64 }, { 0x83, 200, 64 } });
		// A boot indicator is 0x00 or 0x80; 0xe9 is neither. It is written after put_mbr(), which
		// sets the byte to 0.
		rd.data[446 + 16 * c.entry] = 0xe9;
		put_unaligned_le16(c.reserved, rd.data.data() + 14);
		rd.data[16] = c.fats;
		rd.data[21] = c.media;
		EXPECT_EQ(r.run(rd, mbr_read_table), c.want) << c.what;
		// Even when the result is 1 no partition comes out, though the table holds two plausible
		// entries: a FAT file system fills the whole disk.
		EXPECT_TRUE(r.used().empty()) << c.what;
		if (c.want)
			EXPECT_STREQ(r.text, " fd:\n") << c.what;
	}
}

// ---- GPT ----

TEST_F(partitions, gpt_entries_give_partitions_with_guids_and_names)
{
	// The CRC is IEEE 802.3's, reflected and inverted.
	ASSERT_EQ(crc("123456789", 9), 0xcbf43926u);
	ram_bdev rd(MKDEV(8, 112), 4096, 0, "sda", 16);
	gpt_disk g{ .blocks = 4096 };
	// Entries keep their numbers when others are dropped, so 5 and 6 follow 2. The bound is the
	// disk's last block, not the header's usable range: entry 6 ends at 4095, beyond the 4062 the
	// header names, and is accepted.
	g.parts = { { 40, 1063, units("rootfs") },
		    { 1064, 1100, { 'c', 0x00e9, 'f', 0x0007, 0x0100 } },
		    { 1200, 1100 },
		    { 1300, 4096 },
		    { 1400, 1400, {}, true },
		    { 1500, 4095 },
		    { 4096, 4096 } };
	g.write(rd.data);
	reader_run r;
	ASSERT_EQ(r.run(rd, gpt_read_table), 1);
	EXPECT_STREQ(r.text, " sda: sda1 sda2 sda5 sda6\n")
		<< "entry 3 ends before it starts, entries 4 and 7 one block past the disk";
	EXPECT_EQ(r.used(), (Ranges{ { 40, 1024 }, { 1064, 37 }, { 1400, 1 }, { 1500, 2596 } }));
	EXPECT_STREQ(r.slots[1].info.uuid, "03020100-0504-0706-0809-0a0b0c0d0e00");
	EXPECT_STREQ((const char *)r.slots[1].info.volname, "rootfs");
	// 0x00e9 keeps 0x69, an "i"; 0x0007 isn't printable and turns into "!"; 0x0100 has no low bits
	// left and acts as the terminator.
	EXPECT_STREQ((const char *)r.slots[2].info.volname, "cif!") << "low 7 bits; a unit of 0x0100 ends the name";
	EXPECT_EQ(r.slots[5].flags, ADDPART_FLAG_RAID);

	// The whole scan: a protective MBR is not an MBR table.
	ASSERT_EQ(rescan(rd), 0);
	EXPECT_STREQ((const char *)part(rd, 1)->meta_info->volname, "rootfs");
	EXPECT_EQ(part(rd, 3), nullptr);
}

TEST_F(partitions, gpt_on_4096_byte_blocks_and_the_255_entry_limit)
{
	ram_bdev rd(MKDEV(8, 128), 8192, 0, "sdb", 16);
	rd.queue->limits.logical_block_size = 4096;
	// 1024 blocks of 4096 bytes fill the same medium as 8192 sectors. The array takes 4 blocks
	// after the two at the front, so block 6 is the first one free; blocks 6 to 9 are sectors 48
	// to 79.
	gpt_disk g{ .bs = 4096, .blocks = 1024 };
	g.parts = { { 6, 9 } };
	g.write(rd.data);
	reader_run r;
	ASSERT_EQ(r.run(rd, gpt_read_table), 1);
	EXPECT_EQ(r.used(), (Ranges{ { 48, 32 } }));
	rd.queue->limits.logical_block_size = 512;

	gpt_disk many{ .blocks = 8192, .entries = 256 };
	// One-block partitions at 100 to 355, one more than there are numbers. Number 255 belongs to
	// the entry with index 254, hence the start at 354; the last entry is left out.
	for (u64 i = 0; i < 256; i++)
		many.parts.push_back({ 100 + i, 100 + i });
	std::fill(rd.data.begin(), rd.data.end(), 0);
	many.write(rd.data);
	ASSERT_EQ(r.run(rd, gpt_read_table), 1);
	EXPECT_EQ(r.used().size(), 255u);
	EXPECT_EQ(r.slots[255].start, 354u);
	EXPECT_NE(strstr(r.text, " sdb255\n"), nullptr);
}

TEST_F(partitions, gpt_entry_array_size_bounds)
{
	// 65536 entries are 8 MiB of array, the most a header may ask for.
	ram_bdev rd(MKDEV(8, 192), 40000, 0, "sdf", 16);
	reader_run r;
	// The disk is sized for two arrays of 16384 blocks. The partition at 17000 lies after the
	// primary array, which ends before 16386, and before the alternate one at 23615.
	for (auto [entries, want] : { std::pair{ 65536u, 1 }, { 65537u, 0 }, { 0u, 0 } }) {
		gpt_disk g{ .blocks = 40000, .entries = entries };
		// With no entries the array is empty, so a part would be written outside it.
		if (entries)
			g.parts = { { 17000, 17100 } };
		std::fill(rd.data.begin(), rd.data.end(), 0);
		g.write(rd.data);
		EXPECT_EQ(r.run(rd, gpt_read_table), want) << entries;
	}
}

TEST_F(partitions, gpt_header_size_bounds)
{
	ram_bdev rd(MKDEV(8, 144), 4096, 0, "sdc", 16);
	reader_run r;
	// Valid sizes run from 92 bytes up to one block. The header of 91 bytes carries a CRC that
	// matches its size, so it is refused for the size itself.
	for (auto [size, want] : { std::pair{ 91u, 0 }, { 92u, 1 }, { 512u, 1 }, { 513u, 0 } }) {
		gpt_disk g{ .blocks = 4096, .header_size = size };
		g.parts = { { 40, 100 } };
		g.write(rd.data);
		EXPECT_EQ(r.run(rd, gpt_read_table), want) << size;
	}
}

TEST_F(partitions, gpt_copies_with_a_bad_entry_array_or_a_wrong_own_block_are_not_used)
{
	ram_bdev rd(MKDEV(8, 176), 4096, 0, "sde", 16);
	reader_run r;
	gpt_disk g{ .blocks = 4096 };
	g.parts = { { 40, 100 } };
	const u64 alt_array = 4095 - g.entry_blocks();
	// Both copies damaged the same way: no table, even with the switch.
	const struct {
		const char *what;
		std::function<void(std::vector<u8> &)> damage;
	} cases[] = {
		{ "entry arrays that fail their CRC",
		  [&](std::vector<u8> &d) {
			  // Flips a bit in the low byte of the first entry's last block, 100 to 101. The entry
			  // stays plausible; what gives it away is the array's CRC.
			  d[2 * 512 + 40] ^= 1;
			  d[alt_array * 512 + 40] ^= 1;
		  } },
		{ "headers naming another block as their own",
		  [&](std::vector<u8> &d) {
			  for (u64 lba : { 1ull, 4095ull }) {
				  u8 *h = d.data() + lba * 512;
				  // Offset 24 is the header's own block number. The CRC field is zeroed and
				  // computed again afterwards, so the header stays intact otherwise and is refused
				  // for the wrong number alone.
				  put_unaligned_le64(lba + 1, h + 24);
				  put_unaligned_le32(0, h + 16);
				  put_unaligned_le32(crc(h, 92), h + 16);
			  }
		  } },
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		std::fill(rd.data.begin(), rd.data.end(), 0);
		g.write(rd.data);
		ASSERT_EQ(r.run(rd, gpt_read_table), 1) << "intact";
		t.damage(rd.data);
		EXPECT_EQ(r.run(rd, gpt_read_table), 0);
		// The switch lets the reader go to the alternate at the end of the disk but doesn't relax
		// the checks on it.
		gpt_force = 1;
		EXPECT_EQ(r.run(rd, gpt_read_table), 0);
		gpt_force = 0;
	}
}

TEST_F(partitions, gpt_copies_compared_and_the_alternate_found_with_the_switch)
{
	ram_bdev rd(MKDEV(8, 160), 8192, 0, "sdd", 16);
	reader_run r;
	// The disk grew: the alternate still sits at the old last block.
	gpt_disk g{ .blocks = 4096 };
	g.parts = { { 40, 100 } };
	g.write(rd.data);
	KlogCapture log;
	ASSERT_EQ(r.run(rd, gpt_read_table), 1);
	auto texts = log.texts();
	std::vector<std::string> want = { "GPT:Primary header thinks Alt. header is not at the end of the disk.",
					  "GPT:4095 != 8191", "GPT:Alternate GPT header not at the end of the disk.",
					  "GPT:4095 != 8191", "GPT: Use GNU Parted to correct GPT errors." };
	EXPECT_EQ(texts, want);
	EXPECT_EQ(r.used(), (Ranges{ { 40, 61 } }));

	// A damaged primary: only the switch finds the alternate at the end.
	std::fill(rd.data.begin(), rd.data.end(), 0);
	gpt_disk at_end{ .blocks = 8192 };
	at_end.parts = { { 50, 100 } };
	at_end.write(rd.data);
	// Byte 30 is part of the header's own block number. The CRC isn't renewed, so the primary
	// fails. The alternate isn't tried without the switch, since its place would come from the
	// primary.
	rd.data[512 + 30] ^= 1;
	EXPECT_EQ(r.run(rd, gpt_read_table), 0);
	gpt_force = 1;
	log.clear();
	ASSERT_EQ(r.run(rd, gpt_read_table), 1);
	EXPECT_TRUE(log.contains("Primary GPT is invalid, using alternate GPT.")) << log.joined();
	EXPECT_EQ(r.used(), (Ranges{ { 50, 51 } }));

	// A damaged alternate is reported and the primary used.
	gpt_force = 0;
	at_end.write(rd.data);
	rd.data[8191 * 512 + 30] ^= 1;
	log.clear();
	ASSERT_EQ(r.run(rd, gpt_read_table), 1);
	EXPECT_TRUE(log.contains("Alternate GPT is invalid, using primary GPT.")) << log.joined();

	// Without a protective MBR only the switch lets the table count.
	at_end.write(rd.data);
	// Changes the type of the protective entry from 0xee to that of a Linux partition. Both GPT
	// copies are whole at this point.
	rd.data[446 + 4] = 0x83;
	EXPECT_EQ(r.run(rd, gpt_read_table), 0);
	gpt_force = 1;
	EXPECT_EQ(r.run(rd, gpt_read_table), 1);
}

// ---- Fixed partitions ----

TEST_F(partitions, fixed_partitions_from_the_disk_node)
{
	oftest::Blob blob = oftest::load(DTB_PARTITIONS);
	ASSERT_NE(oftest::unflatten_live(blob), nullptr);
	{
	// The disk reuses its number in a second block below, and it must be gone before the tree is
	// reset.
	ram_bdev rd(MKDEV(8, 176), 8192, 0, "mmcblk1", 16);
	// The medium's own table loses to the node's, and wins when the node is unusable.
	put_mbr(rd.data, 0, { { 0x83, 4000, 100 } });
	reader_run r;
	struct device *ddev = disk_to_dev(&rd.disk);

	ddev->of_node = of_find_node_by_path("/good");
	KlogCapture log;
	ASSERT_EQ(rescan(rd), 0);
	EXPECT_TRUE(log.contains(" mmcblk1: p1(boot) p2(rootfs)")) << log.joined();
	EXPECT_EQ(part(rd, 1)->nr_sectors, 2048u);
	EXPECT_EQ(part(rd, 2)->start_sector, 2048u);
	EXPECT_TRUE(part(rd, 1)->read_only);
	EXPECT_FALSE(part(rd, 2)->read_only);
	EXPECT_STREQ((const char *)part(rd, 2)->meta_info->volname, "rootfs") << "the node name";
	EXPECT_STREQ(part(rd, 2)->meta_info->uuid, "");
	EXPECT_EQ(part_uevent_vars(part(rd, 1)), (std::vector<std::string>{ "PARTN=1", "PARTNAME=boot" }));

	for (const char *path : { "/odd-offset", "/zero-size" }) {
		ddev->of_node = of_find_node_by_path(path);
		// -1 here doesn't end the scan: the rescan below succeeds and finds the MBR's partition at
		// 4000. A node that isn't a fixed table gives 0 instead.
		EXPECT_EQ(r.run(rd, fixed_partitions_read), -1) << path;
		ASSERT_EQ(rescan(rd), 0) << path;
		EXPECT_EQ(part(rd, 1)->start_sector, 4000u) << path << ": the MBR reader ran";
	}
	ddev->of_node = of_find_node_by_path("/not-fixed");
	EXPECT_EQ(r.run(rd, fixed_partitions_read), 0);

	// The node pointer is dropped before the disk goes away and the tree is reset.
	ddev->of_node = nullptr;
	}
	oftest::reset_tree();

	oftest::Blob many = oftest::load(DTB_PARTITIONS_MANY);
	ASSERT_NE(oftest::unflatten_live(many), nullptr);
	{
	ram_bdev rd(MKDEV(8, 176), 8192, 0, "mmcblk1", 16);
	reader_run r;
	disk_to_dev(&rd.disk)->of_node = of_find_node_by_path("/many");
	ASSERT_EQ(r.run(rd, fixed_partitions_read), 1);
	EXPECT_EQ(r.used().size(), 255u);
	EXPECT_EQ(r.slots[255].start, 254u);
	disk_to_dev(&rd.disk)->of_node = nullptr;
	}
	oftest::reset_tree();
}

// A child's "reg" is read with the node's cell counts, each taken from 1
// to 4 cells; one out of range refuses the table before any sum or read
// is formed from it (a huge count wrapped the sum, -1 read without end).
TEST_F(partitions, fixed_partitions_take_cell_counts_from_1_to_4)
{
	// a and s are the values of #address-cells and #size-cells, reg_cells the number of cells
	// actually written. In the last row a + s wraps to 2 in 32 bits, which equals reg_cells, so a
	// check of the sum alone would let it pass.
	struct {
		u32 a, s, reg_cells;
		int want;
	} cases[] = {
		{4, 4, 8, 1}, {1, 1, 2, 1}, {5, 1, 6, -1}, {1, 5, 6, -1}, {0, 1, 1, -1}, {1, 0, 1, -1},
		// "reg" one cell longer or shorter than the counts.
		{1, 1, 3, -1}, {1, 1, 1, -1},
		{0x7fffffff, 1, 2, -1}, {0xffffffff, 3, 2, -1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.a << " " << c.s << " " << c.reg_cells);
		oftest::Blob blob = oftest::edit(oftest::load(DTB_PARTITIONS), [&](void *fdt) {
			int node = fdt_add_subnode(fdt, 0, "cells");
			fdt_setprop_string(fdt, node, "compatible", "fixed-partitions");
			fdt_setprop_u32(fdt, node, "#address-cells", c.a);
			fdt_setprop_u32(fdt, node, "#size-cells", c.s);
			// Offset 0x1000 and size 0x2000, each in its last cell, as far
			// as "reg" holds them.
			std::vector<fdt32_t> reg(c.reg_cells, 0);
			// Numbers are big-endian across cells, so a small value goes into the last cell of its
			// field: with 4 and 4 the offset lands in cell 3 and the size in cell 7. The test for
			// 0 avoids an index below the array.
			if (c.a && c.a <= c.reg_cells)
				reg[c.a - 1] = cpu_to_fdt32(0x1000);
			// The sum is taken in 64 bits so that 0xffffffff + 3 counts as too long instead of
			// wrapping to 2.
			if (c.s && (u64)c.a + c.s <= c.reg_cells)
				reg[c.a + c.s - 1] = cpu_to_fdt32(0x2000);
			fdt_setprop(fdt, fdt_add_subnode(fdt, node, "p"), "reg", reg.data(), (int)(reg.size() * 4));
		});
		ASSERT_NE(oftest::unflatten_live(blob), nullptr);
		{
			ram_bdev rd(MKDEV(8, 176), 8192, 0, "mmcblk1", 16);
			reader_run r;
			disk_to_dev(&rd.disk)->of_node = of_find_node_by_path("/cells");
			EXPECT_EQ(r.run(rd, fixed_partitions_read), c.want);
			if (c.want == 1)
				EXPECT_EQ(r.used(), (std::vector<std::pair<u64, u64>>{ { 8, 16 } }));
			else
				EXPECT_TRUE(r.used().empty());
			disk_to_dev(&rd.disk)->of_node = nullptr;
		}
		oftest::reset_tree();
	}
}

// ---- Root device lookup ----

TEST_F(partitions, root_device_texts)
{
	// sda has MBR partitions 1 to 3, sdb one GPT partition, and mmcblk0 8 minors and no table. The
	// last two have names with a digit at the end and with "!" for a slash.
	ram_bdev sda(MKDEV(8, 0), 8192, 0, "sda", 16);
	put_mbr(sda.data, 0, { { 0x83, 100, 100 }, { 0x83, 200, 100 }, { 0x83, 300, 100 } });
	ASSERT_EQ(rescan(sda), 0);
	ram_bdev sdb(MKDEV(8, 16), 4096, 0, "sdb", 16);
	gpt_disk g{ .blocks = 4096 };
	g.parts = { { 40, 100, units("rootfs") } };
	g.write(sdb.data);
	ASSERT_EQ(rescan(sdb), 0);
	ram_bdev mmc(MKDEV(179, 0), 64, 0, "mmcblk0", 8);
	ram_bdev ubi(MKDEV(252, 0), 64, 0, "ubiblock0_1");
	ram_bdev slashed(MKDEV(252, 1), 64, 0, "cciss!c0d0");

	// PARTNROFF is added to the number of the partition found: 2 + 1 gives 8:3, while 3 + 4 = 7
	// doesn't exist. A bare signature matches by prefix and gives the first partition. "/dev/sda9"
	// needs no such partition, just a number within the 16 minors. Decimal pairs allow 12 bits of
	// major and 20 of minor. In hex the minor's low byte is last, the major above it and the
	// minor's upper bits on top: fff10345 is major 0x103, minor 0xfff45.
	struct {
		const char *text;
		int ret;
		dev_t dev;
	} cases[] = {
		{ "PARTUUID=1234ABCD-02", 0, MKDEV(8, 2) },
		{ "PARTUUID=1234abcd-02/PARTNROFF=1", 0, MKDEV(8, 3) },
		{ "PARTUUID=1234abcd-03/PARTNROFF=-2", 0, MKDEV(8, 1) },
		{ "PARTUUID=1234abcd-02/PARTNROFF=1x", -EINVAL, 0 },
		{ "PARTUUID=1234abcd-02/NROFF=1", -EINVAL, 0 },
		{ "PARTUUID=/PARTNROFF=1", -EINVAL, 0 },
		{ "PARTUUID=", -EINVAL, 0 },
		{ "PARTUUID=1234abcd", 0, MKDEV(8, 1) },
		{ "PARTUUID=1234abcd-03/PARTNROFF=4", -ENODEV, 0 },
		{ "PARTUUID=1234abcd-033", -ENODEV, 0 },
		{ "PARTUUID=03020100-0504-0706-0809-0a0b0c0d0e00", 0, MKDEV(8, 17) },
		{ "PARTLABEL=rootfs", 0, MKDEV(8, 17) },
		{ "PARTLABEL=RootFS", -ENODEV, 0 },
		{ "PARTLABEL=", 0, MKDEV(8, 1) }, // an MBR partition's empty name
		{ "/dev/sda", 0, MKDEV(8, 0) },
		{ "/dev/sda2", 0, MKDEV(8, 2) },
		{ "/dev/sda9", 0, MKDEV(8, 9) },
		{ "/dev/sda16", -ENODEV, 0 },
		{ "/dev/sda0", -ENODEV, 0 },
		{ "/dev/mmcblk0p2", 0, MKDEV(179, 2) },
		{ "/dev/mmcblk0p8", -ENODEV, 0 },
		{ "/dev/mmcblk02", -ENODEV, 0 },
		{ "/dev/ubiblock0_1", 0, MKDEV(252, 0) },
		{ "/dev/cciss/c0d0", 0, MKDEV(252, 1) },
		{ "/dev/123", -ENODEV, 0 },
		{ "/dev/sdz", -ENODEV, 0 },
		{ "/dev/abcdefghijklmnopqrstuvwxyz012345", -EINVAL, 0 },
		{ "/dev/abcdefghijklmnopqrstuvwxyz01234", -ENODEV, 0 },
		{ "31:3", 0, MKDEV(31, 3) },
		{ "31:3:0", 0, MKDEV(31, 3) },
		{ "4095:1048575", 0, MKDEV(4095, 1048575) },
		{ "4096:0", -EINVAL, 0 },
		{ "0:1048576", -EINVAL, 0 },
		{ "31:3x", -EINVAL, 0 },
		{ "1f03", 0, MKDEV(31, 3) },
		{ "fff10345", 0, MKDEV(0x103, 0xfff45) },
		{ "1f03z", -EINVAL, 0 },
		{ "sda", -EINVAL, 0 },
	};
	for (auto &c : cases) {
		// Starts at 0 so that the comparison below also shows that a failed lookup leaves no
		// number behind.
		dev_t dev = 0;
		KlogCapture log;
		EXPECT_EQ(early_lookup_block_device(c.text, &dev), c.ret) << c.text;
		EXPECT_EQ(dev, c.dev) << c.text;
		// The message belongs to malformed PARTUUID texts; a well-formed one that matches nothing
		// gives -ENODEV without it.
		bool partuuid_error = c.ret == -EINVAL && !strncmp(c.text, "PARTUUID=", 9);
		EXPECT_EQ(log.contains("VFS: PARTUUID= is invalid."), partuuid_error) << c.text;
	}
}

TEST_F(partitions, the_device_listing_shows_numbers_as_root_takes_them)
{
	// Sizes are listed in KiB, so 1000 sectors show as 500. The second disk has no capacity and
	// must not appear in the listing.
	ram_bdev mtd(MKDEV(31, 0), 1000, 0, "mtdblock0");
	ram_bdev empty(MKDEV(31, 1), 0, 0, "mtdblock1");
	ram_bdev sda(MKDEV(8, 0), 8192, 0, "sda", 1);
	// Major and minor 255 still fit the four digits; 256 does not.
	ram_bdev top(MKDEV(255, 255), 2, 0, "ramff");
	ram_bdev wide(MKDEV(256, 0), 2, 0, "ram100");
	put_mbr(sda.data, 0, { { 0x83, 100, 100 } });
	ASSERT_EQ(rescan(sda), 0);
	// One minor: the partition is numbered in the extended space.
	char ext[64];
	// The extended minor is handed out at run time, so the expected line takes it from the
	// partition. 103 is the extended major 259 in hex; 100 sectors are 50 KiB.
	snprintf(ext, sizeof(ext), "  103:%05x         50 sda1 1234abcd-01", MINOR(part(sda, 1)->dev));
	KlogCapture log;
	print_all_partitions();
	std::vector<std::string> want = {
		"1f00      " "       500 mtdblock0  (driver?)",
		"0800      " "      4096 sda  (driver?)",
		ext,
		"ffff      " "         1 ramff  (driver?)",
		"100:00000 " "         1 ram100  (driver?)",
	};
	// Compares the whole log, so an extra line, such as one for mtdblock1, or a different order
	// would fail too.
	auto texts = log.texts();
	EXPECT_EQ(texts, want);
}

// ---- Tables the partitioning tools wrote ----

namespace {

// An image of tests/block/partition_images.sh onto the model's medium.
void load_image(ram_bdev &rd, const char *name)
{
	std::ifstream f(std::string(PARTITION_IMAGES "/") + name, std::ios::binary);
	std::vector<u8> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	// The image replaces the medium as a whole, so it has to be exactly as large as the disk:
	// 16384 sectors, or 8 MiB, for the disks below.
	ASSERT_EQ(img.size(), rd.data.size()) << name;
	rd.data = img;
}

} // namespace

TEST_F(partitions, an_extended_chain_and_named_gpt_entries_written_by_sfdisk)
{
	ram_bdev rd(MKDEV(8, 192), 16384, 0, "sdm", 16);
	load_image(rd, "mbr_chain.img");
	KlogCapture log;
	ASSERT_EQ(rescan(rd), 0);
	EXPECT_TRUE(log.contains(" sdm: sdm1 sdm2 < sdm5 sdm6 sdm7 > sdm3")) << log.joined();
	struct {
		unsigned long n;
		// Number 2 is the extended partition, shown with 2 sectors whatever its real length.
		// Number 4 is missing because the logical ones start at 5.
		u64 start, size;
	} want[] = { { 1, 2048, 2048 }, { 2, 4096, 2 }, { 3, 12288, 2048 },
		     { 5, 5120, 1024 }, { 6, 7168, 1024 }, { 7, 9216, 1024 } };
	for (auto &w : want) {
		ASSERT_NE(part(rd, w.n), nullptr) << w.n;
		EXPECT_EQ(part(rd, w.n)->start_sector, w.start) << w.n;
		EXPECT_EQ(part(rd, w.n)->nr_sectors, w.size) << w.n;
	}
	EXPECT_EQ(part(rd, 8), nullptr);
	EXPECT_STREQ(part(rd, 7)->meta_info->uuid, "1234abcd-07");

	// The second image goes onto the same disk, so this also shows that a rescan drops the MBR
	// partitions, number 3 among them.
	load_image(rd, "gpt_named.img");
	log.clear();
	ASSERT_EQ(rescan(rd), 0);
	EXPECT_TRUE(log.contains(" sdm: sdm1 sdm2")) << log.joined();
	EXPECT_EQ(part(rd, 3), nullptr) << "the old table is gone";
	EXPECT_EQ(part(rd, 2)->start_sector, 4096u);
	EXPECT_EQ(part(rd, 2)->nr_sectors, 4096u);
	EXPECT_STREQ(part(rd, 1)->meta_info->uuid, "00112233-4455-6677-8899-aabbccddeeff");
	EXPECT_STREQ((const char *)part(rd, 1)->meta_info->volname, "boot");
	EXPECT_STREQ((const char *)part(rd, 2)->meta_info->volname, "rootfs");
	EXPECT_EQ(part_uevent_vars(part(rd, 2)), (std::vector<std::string>{ "PARTN=2", "PARTNAME=rootfs" }));
	// The flags are read from a reader's slots, so the GPT reader is run again on its own.
	reader_run r;
	ASSERT_EQ(r.run(rd, gpt_read_table), 1);
	EXPECT_EQ(r.slots[2].flags, ADDPART_FLAG_RAID) << "the RAID type GUID";
	EXPECT_EQ(r.slots[1].flags, 0);
}

TEST_F(partitions, a_grown_disk_and_a_damaged_primary_written_by_sgdisk)
{
	ram_bdev rd(MKDEV(8, 208), 16384, 0, "sdn", 16);
	load_image(rd, "gpt_grown.img");
	KlogCapture log;
	ASSERT_EQ(rescan(rd), 0);
	// The table was made for 8192 sectors and the disk has 16384, so the alternate is recorded at
	// 8191 and the end is 16383. The partition list comes last, once the reader has accepted the
	// table.
	std::vector<std::string> want = { "GPT:Primary header thinks Alt. header is not at the end of the disk.",
					  "GPT:8191 != 16383", "GPT:Alternate GPT header not at the end of the disk.",
					  "GPT:8191 != 16383", "GPT: Use GNU Parted to correct GPT errors.",
					  " sdn: sdn1" };
	EXPECT_EQ(log.texts(), want);
	ASSERT_NE(part(rd, 1), nullptr);
	EXPECT_EQ(part(rd, 1)->start_sector, 2048u);
	EXPECT_EQ(part(rd, 1)->nr_sectors, 2048u);
	EXPECT_STREQ((const char *)part(rd, 1)->meta_info->volname, "data");

	// Without the switch the alternate is only found through the primary,
	// and the protective MBR is no MBR table.
	load_image(rd, "gpt_damaged.img");
	log.clear();
	// Finding no table isn't an error: the scan returns 0 and leaves the disk without partitions,
	// including the one from the image before.
	ASSERT_EQ(rescan(rd), 0);
	EXPECT_EQ(part(rd, 1), nullptr) << log.joined();
	// With the switch the reader takes the alternate from the disk's last block. TearDown() clears
	// it again.
	gpt_force = 1;
	log.clear();
	ASSERT_EQ(rescan(rd), 0);
	EXPECT_TRUE(log.contains("Primary GPT is invalid, using alternate GPT.")) << log.joined();
	ASSERT_NE(part(rd, 1), nullptr);
	EXPECT_EQ(part(rd, 1)->start_sector, 2048u);
	EXPECT_EQ(part(rd, 1)->nr_sectors, 4096u);
}
