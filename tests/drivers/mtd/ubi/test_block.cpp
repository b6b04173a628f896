// UBI block devices over a RAM MTD device with ubinize's two volumes (0
// "rootfs", dynamic; 1 "data", static): the "ubi.block" values, the
// entries matching added volumes by path, name or number, the automatic
// disk of a "rootfs" volume and the root choice, and the scatter-gather
// read the disks serve their requests with.
#include <memory>
#include <string>
#include <vector>

#include "../mtd_test.h"
#include "ubi_test.h"
#include "support/klog.h"

#include <zelvo/blkdev.h>
#include <zelvo/cdev.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kdev_t.h>

using namespace ubitest;

namespace {

// Fixture that owns the RAM chips and attached devices of one test. A test calls nor_device, which
// stores the chip in masters and the device number in attached, and TearDown undoes both in
// reverse: detach first, then unregister, then free. The parameter table and root_dev_number are
// globals that outlive a test, so they are reset on both sides of it.
struct ubi_block : files_test {
	std::vector<std::unique_ptr<mtd_ram>> masters;
	std::vector<int> attached;
	KlogCapture log;

	static inline oftree::Blob *blob;

	static void SetUpTestSuite()
	{
		ubi_system_test_boot(DTB_UBI, blob);
	}
	void SetUp() override
	{
		files_test::SetUp();
		ubiblock_params_reset();
		root_dev_number = 0;
		log.clear();
	}
	void TearDown() override
	{
		// Just one test makes this node. The result is ignored, so a missing node does no harm in
		// the others.
		init_unlink("/ubi0_1");
		mutex_lock(&ubi_devices_mutex);
		// A slot may be empty again by now, hence the check before detaching. The 1 detaches even
		// while a volume is still open, as it may be after an assertion ended a test early.
		for (int n : attached)
			if (ubi_devices[n])
				EXPECT_EQ(ubi_detach_mtd_dev(n, 1), 0);
		mutex_unlock(&ubi_devices_mutex);
		// The masters go after the devices, because an attached device keeps the MTD reference
		// that nor_device took.
		for (auto &m : masters)
			EXPECT_EQ(mtd_device_unregister(&m->mtd), 0);
		masters.clear();
		ubiblock_params_reset();
		root_dev_number = 0;
		files_test::TearDown();
	}
	struct ubi_device *nor_device()
	{
		// Held by pointer so that the chip keeps its address when the vector grows; the MTD layer
		// and the UBI device point to the mtd inside it.
		masters.push_back(std::make_unique<mtd_ram>(mtd_ram::NOR, nor_geometry(), "ram0"));
		mtd_ram &m = *masters.back();
		std::vector<u8> img = read_file(UBI_VOLUMES_NOR);
		EXPECT_FALSE(img.empty());
		memcpy(m.data.data(), img.data(), img.size());
		EXPECT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
		// Takes the reference that the UBI device keeps when the attach succeeds. On failure it is
		// still ours, so the branch below gives it back.
		EXPECT_EQ(get_mtd_device(nullptr, m.mtd.index), &m.mtd);
		mutex_lock(&ubi_devices_mutex);
		int n = ubi_attach_mtd_dev(&m.mtd, UBI_DEV_NUM_AUTO, 0, 0, true);
		mutex_unlock(&ubi_devices_mutex);
		EXPECT_GE(n, 0) << log.joined();
		if (n < 0) {
			put_mtd_device(&m.mtd);
			return nullptr;
		}
		attached.push_back(n);
		return ubi_devices[n];
	}
	// Returns a snapshot by value. A test can change its copy, as one does with used_bytes,
	// without touching the volume. The volume must exist, since its table slot is used unchecked.
	static struct ubi_volume_info info(struct ubi_device *ubi, int vol_id)
	{
		struct ubi_volume_info vi;
		ubi_do_get_volume_info(ubi, ubi->volumes[vol_id], &vi);
		return vi;
	}
	// Whether the volume has a block device: removing it tells, and takes it away.
	static bool take_disk(struct ubi_device *ubi, int vol_id)
	{
		struct ubi_volume_info vi = info(ubi, vol_id);
		return ubiblock_remove(&vi) == 0;
	}
};

TEST_F(ubi_block, parameter_values_fill_the_table_or_are_refused)
{
	// The boundary lies between 62 and 63 characters: 62 are taken and 63 refused, so the 63 of
	// the message includes the terminating zero.
	const std::string longest(62, 'p'), too_long(63, 'p');
	struct {
		const char *value;
		int err;
	} cases[] = {
		{"0,rootfs", 0}, {"/dev/ubi0_1", 0}, {"1,2\n", 0}, {"0,a,b", 0}, {longest.c_str(), 0},
		{too_long.c_str(), -EINVAL}, {"x,1", -EINVAL}, {",1", -EINVAL}, {nullptr, -EINVAL},
	};
	// The reset makes the cases independent. A first field that is no number ("x,1") or is empty
	// (",1") is refused, while a trailing newline and a third field ("0,a,b") are accepted.
	for (const auto &c : cases) {
		ubiblock_params_reset();
		EXPECT_EQ(ubiblock_set_param(c.value, nullptr), c.err) << (c.value ? c.value : "(none)");
	}
	EXPECT_TRUE(log.contains("UBI: block: parameter \"" + too_long + "\" is too long, max. is 63"));

	ubiblock_params_reset();
	EXPECT_EQ(ubiblock_set_param("", nullptr), 0);
	EXPECT_TRUE(log.contains("UBI: block: empty 'block=' parameter - ignored"));
	// Fills the table to its 32 entries right after the empty value. Had that value used a slot,
	// the last of these would fail. Repeated values are not merged; each takes a slot of its own.
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(ubiblock_set_param("0,nosuch", nullptr), 0) << i << ": the empty value took no slot";
	EXPECT_EQ(ubiblock_set_param("0,1", nullptr), -EINVAL) << "a 33rd entry";
}

// Each entry form makes the disk of volume 1 when the volume is added;
// near misses make none.
TEST_F(ubi_block, entries_match_added_volumes_by_path_name_or_number)
{
	struct ubi_device *ubi = nor_device();
	ASSERT_NE(ubi, nullptr);
	const unsigned int major = MAJOR(ubi->cdev.dev);
	// Minor 0 is the UBI device itself and volume n has minor n + 1, so minor 2 is volume 1,
	// "data".
	ASSERT_EQ(init_mknod("/ubi0_1", S_IFCHR | 0600, (major << 8) | 2), 0);
	// The misses change one thing at a time: "0,dat" and "0,datax" show that the whole name must
	// match, "1,data" has the wrong device and "0,0" the wrong volume.
	struct {
		const char *value;
		bool disk;
	} cases[] = {
		{"/ubi0_1", true}, {"0,data", true}, {"0,1", true}, {"/nosuch", false},
		{"0,dat", false},  {"0,datax", false}, {"1,data", false}, {"0,0", false},
	};
	for (const auto &c : cases) {
		// Without the reset an entry from an earlier case would still match and hide a miss.
		ubiblock_params_reset();
		ASSERT_EQ(ubiblock_set_param(c.value, nullptr), 0);
		// Replays the event of a volume being added, so the entries are tried without a new
		// attach. take_disk then removes what was made, and the next case starts with no disk.
		ubi_volume_notify(ubi, ubi->volumes[1], UBI_VOLUME_ADDED);
		EXPECT_EQ(take_disk(ubi, 1), c.disk) << c.value;
	}

	// A failing create is reported and no later entry is tried.
	ubiblock_params_reset();
	ASSERT_EQ(ubiblock_set_param("0,1", nullptr), 0);
	ubi_volume_notify(ubi, ubi->volumes[1], UBI_VOLUME_ADDED);
	// The second event finds the disk of the first, so the create fails with -EEXIST, the -17 in
	// the message. The first disk survives, as take_disk shows.
	ubi_volume_notify(ubi, ubi->volumes[1], UBI_VOLUME_ADDED);
	EXPECT_TRUE(log.contains("UBI: block: can't add 'data' volume on ubi0_1, err=-17"));
	EXPECT_TRUE(take_disk(ubi, 1));
}

// "rootfs" gets its disk at attach without an entry and becomes the root,
// unless it holds the UBI flash file system; a root chosen before stays.
TEST_F(ubi_block, a_rootfs_volume_gets_a_disk_and_the_root_unless_it_holds_the_flash_file_system)
{
	struct ubi_device *ubi = nor_device();
	ASSERT_NE(ubi, nullptr);
	EXPECT_TRUE(log.contains("ubiblock0_0: created from ubi0:0(rootfs)")) << log.joined();
	EXPECT_TRUE(log.contains("ubiblock: device ubiblock0_0 (rootfs) set to be root filesystem"));
	dev_t disk = 0;
	ASSERT_EQ(early_lookup_block_device("/dev/ubiblock0_0", &disk), 0);
	EXPECT_EQ(root_dev_number, (u32)disk);
	// The disk refuses writes, and says so.
	struct block_device *bdev = blkdev_get_no_open(disk);
	ASSERT_NE(bdev, nullptr);
	EXPECT_TRUE(get_disk_ro(bdev->disk));
	EXPECT_TRUE(bdev_read_only(bdev));
	blkdev_put_no_open(bdev);
	EXPECT_FALSE(take_disk(ubi, 1)) << "no entry names data";

	ASSERT_TRUE(take_disk(ubi, 0));
	// A nonzero number plays the root chosen earlier. SetUp left it 0 for the attach above, which
	// is why "rootfs" could become the root there.
	root_dev_number = MKDEV(31, 2);
	// The attach already logged the root message; left in the log, it would make the EXPECT_FALSE
	// below fail.
	log.clear();
	ubi_volume_notify(ubi, ubi->volumes[0], UBI_VOLUME_ADDED);
	EXPECT_TRUE(log.contains("created from ubi0:0(rootfs)"));
	EXPECT_FALSE(log.contains("set to be root filesystem"));
	EXPECT_EQ(root_dev_number, MKDEV(31, 2));
	ASSERT_TRUE(take_disk(ubi, 0));

	struct ubi_volume_desc *w = ubi_open_volume(0, 0, UBI_READWRITE);
	ASSERT_FALSE(IS_ERR(w));
	std::vector<u8> leb(4096, 0);
	// Read as a little-endian word these bytes are 0x06101831, the magic the disk creation looks
	// for at the start of the volume.
	leb[0] = 0x31, leb[1] = 0x18, leb[2] = 0x10, leb[3] = 0x06;
	ASSERT_EQ(ubi_leb_change(w, 0, leb.data(), (int)leb.size()), 0);
	ubi_close_volume(w);
	ubi_volume_notify(ubi, ubi->volumes[0], UBI_VOLUME_ADDED);
	EXPECT_FALSE(take_disk(ubi, 0)) << "the flash file system's magic";
}

TEST_F(ubi_block, a_volumes_disk_reads_across_lebs_refuses_writers_and_stays_while_open)
{
	struct ubi_device *ubi = nor_device();
	ASSERT_NE(ubi, nullptr);
	struct ubi_volume_info vi = info(ubi, 1);
	ASSERT_EQ(ubiblock_create(&vi), 0) << log.joined();
	EXPECT_EQ(ubiblock_create(&vi), -EEXIST);
	dev_t devt = 0;
	ASSERT_EQ(early_lookup_block_device("/dev/ubiblock0_1", &devt), 0);
	// Its address serves as the holder's identity, so blkdev_put below must get the same pointer.
	int holder;
	struct block_device *bdev = blkdev_get_by_dev(devt, BLK_OPEN_READ, &holder, nullptr);
	ASSERT_FALSE(IS_ERR(bdev));
	EXPECT_EQ(ubiblock_remove(&vi), -EBUSY) << "its disk is open";
	// The first open did the setup, so this one raises a count without looking at the write flag.
	// The release takes that count back; otherwise the later remove would still find the disk
	// open.
	EXPECT_EQ(bdev->disk->disk_ops->open(bdev->disk, BLK_OPEN_READ | BLK_OPEN_WRITE), 0) << "an open disk only counts";
	bdev->disk->disk_ops->release(bdev->disk);

	// Sector 127 starts in LEB 0 (65408 bytes) and ends in LEB 1, read from its offset 0.
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(bdev, 1, BIO_OP_READ, GFP_KERNEL);
	// Sector 127 covers bytes 65024 to 65535: 384 bytes come from the end of LEB 0 and 128 from
	// the start of LEB 1. The first byte is 'a' + 65024 % 10, an 'e'.
	bio->cursor.sector = 127;
	bio_add_page(bio, page, 512, 0);
	EXPECT_EQ(submit_bio_wait(bio), 0);
	bio_put(bio);
	const u8 *got = (const u8 *)page_address(page);
	bool same = true;
	for (int i = 0; i < 512; i++)
		same &= got[i] == 'a' + (127 * 512 + i) % 10;
	EXPECT_TRUE(same);
	// A write request ends with an I/O error.
	bio = bio_alloc(bdev, 1, BIO_OP_WRITE, GFP_KERNEL);
	bio->cursor.sector = 0;
	bio_add_page(bio, page, 512, 0);
	EXPECT_EQ(submit_bio_wait(bio), -EIO);
	bio_put(bio);
	__free_page(page);
	blkdev_put(bdev, &holder);
	ASSERT_EQ(ubiblock_remove(&vi), 0);

	// Closed, a disk is not opened for writing.
	ASSERT_EQ(ubiblock_create(&vi), 0);
	// Looked up again because this is a new disk, whose number need not be that of the removed
	// one.
	ASSERT_EQ(early_lookup_block_device("/dev/ubiblock0_1", &devt), 0);
	struct block_device *raw = blkdev_get_no_open(devt);
	ASSERT_NE(raw, nullptr);
	EXPECT_EQ(raw->disk->disk_ops->open(raw->disk, BLK_OPEN_READ | BLK_OPEN_WRITE), -EROFS);
	blkdev_put_no_open(raw);
	ASSERT_EQ(ubiblock_remove(&vi), 0);

	// 1000 bytes: one sector; the last 488 bytes are ignored.
	vi.used_bytes = 1000;
	log.clear();
	ASSERT_EQ(ubiblock_create(&vi), 0);
	EXPECT_TRUE(log.contains("UBI: block: volume size is not a multiple of 512, last 488 bytes are ignored!"))
		<< log.joined();
	ASSERT_EQ(early_lookup_block_device("/dev/ubiblock0_1", &devt), 0);
	raw = blkdev_get_no_open(devt);
	ASSERT_NE(raw, nullptr);
	EXPECT_EQ(get_capacity(raw->disk), 1u);
	blkdev_put_no_open(raw);
	ASSERT_EQ(ubiblock_remove(&vi), 0);
}

TEST_F(ubi_block, an_update_resizes_the_disk_of_a_static_volume_only)
{
	struct ubi_device *ubi = nor_device();
	ASSERT_NE(ubi, nullptr);
	// The id doubles as the "is static" flag in the expectations below: 1 is the static "data", 0
	// the dynamic "rootfs".
	for (int vol_id : {1, 0}) {
		SCOPED_TRACE(vol_id);
		struct ubi_volume *vol = ubi->volumes[vol_id];
		ASSERT_EQ(vol->vol_type, vol_id ? UBI_STATIC_VOLUME : UBI_DYNAMIC_VOLUME);
		struct ubi_volume_info vi = info(ubi, vol_id);
		// "rootfs" has its disk already.
		ASSERT_EQ(ubiblock_create(&vi), vol_id ? 0 : -EEXIST) << log.joined();
		std::string path = "/dev/ubiblock0_" + std::to_string(vol_id);
		dev_t devt = 0;
		ASSERT_EQ(early_lookup_block_device(path.c_str(), &devt), 0);
		struct block_device *raw = blkdev_get_no_open(devt);
		ASSERT_NE(raw, nullptr);
		sector_t before = get_capacity(raw->disk);
		long long used = vol->used_bytes;
		// The new size is in place just for the notification and is then put back. 1024 bytes are
		// 2 sectors, which the static volume's disk takes over; the dynamic one keeps its
		// capacity.
		vol->used_bytes = 1024;
		ubi_volume_notify(ubi, vol, UBI_VOLUME_UPDATED);
		vol->used_bytes = used;
		EXPECT_EQ(get_capacity(raw->disk), vol_id ? 2u : before);
		blkdev_put_no_open(raw);
		ASSERT_EQ(ubiblock_remove(&vi), 0);
	}
}

// The cursor goes on from entry to entry and from read to read.
TEST_F(ubi_block, a_scatter_gather_read_fills_entries_in_order_and_continues_where_it_stopped)
{
	struct ubi_device *ubi = nor_device();
	ASSERT_NE(ubi, nullptr);
	struct ubi_volume_desc *d = ubi_open_volume(0, 1, UBI_READONLY);
	ASSERT_FALSE(IS_ERR(d));
	auto *usgl = (struct ubi_sgl *)kzalloc(sizeof(struct ubi_sgl), GFP_KERNEL);
	auto *buf = (char *)kmalloc(400, GFP_KERNEL);
	memset(buf, 0, 400);
	sg_init_table(usgl->sg, UBI_MAX_SG_COUNT);
	sg_set_buf(&usgl->sg[0], buf, 100);
	sg_set_buf(&usgl->sg[1], buf + 100, 200);
	sg_set_buf(&usgl->sg[2], buf + 300, 100);
	ubi_sgl_init(usgl);

	// "abcdefghij" over and over: byte i of the volume is 'a' + i % 10.
	ASSERT_EQ(ubi_leb_read_sg(d, 0, usgl, 5, 120, 0), 0);
	EXPECT_EQ(usgl->list_pos, 1);
	EXPECT_EQ(usgl->page_pos, 20);
	// Starts at 125 = 5 + 120, where the first read ended. 20 + 180 fills the second entry
	// exactly, and the cursor moves on to the start of the third. The buffer then holds volume
	// bytes 5 to 304 without a gap.
	ASSERT_EQ(ubi_leb_read_sg(d, 0, usgl, 125, 180, 0), 0);
	EXPECT_EQ(usgl->list_pos, 2) << "the second entry is full";
	EXPECT_EQ(usgl->page_pos, 0);
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(buf[i], 'a' + (5 + i) % 10) << i;
	EXPECT_EQ(buf[300], 0);

	// 65400 + 9 = 65409, one byte more than the LEB's 65408.
	EXPECT_EQ(ubi_leb_read_sg(d, 0, usgl, 65400, 9, 0), -EINVAL) << "past the LEB";
	// Puts the cursor behind the last entry, so even a single byte has no place to go.
	usgl->list_pos = UBI_MAX_SG_COUNT;
	EXPECT_EQ(ubi_leb_read_sg(d, 0, usgl, 0, 1, 0), -EINVAL) << "no entry left to read into";
	EXPECT_TRUE(log.contains("UBI assert failed in ubi_eba_read_leb_sg"));
	kfree(buf);
	kfree(usgl);
	ubi_close_volume(d);
}

} // namespace
