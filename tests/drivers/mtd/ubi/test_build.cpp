// UBI in the running system over registered RAM MTD devices: attaching
// with its geometry, limits and refusals, the attach notices and the
// device attributes, detaching; the "ubi.mtd" parameter; creating,
// removing, resizing and renaming volumes with their accounting and
// events; and the kernel volume interface's open modes and LEB checks.
#include <memory>
#include <string>
#include <vector>

#include "../mtd_test.h"
#include "ubi_test.h"
#include "support/klog.h"

#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/sysfs.h>

using namespace ubitest;

namespace {

// Fixture whose helpers build on each other: master creates a chip and copies an image into it,
// registered also registers it, attach puts a UBI device on it, and nor_device does all of this
// for the usual NOR chip. A test that must set flags, a tree node or partitions before
// registration calls master and registers the chip itself. TearDown removes the nodes, then the
// devices, then the chips.
struct ubi_build : files_test {
	std::vector<std::unique_ptr<mtd_ram>> masters;
	std::vector<int> attached;
	// Paths for TearDown to unlink; a test that makes device nodes or files lists them here.
	std::vector<std::string> nodes;
	KlogCapture log;

	static inline oftree::Blob *blob;

	// As the MTD tests start, with a tree whose nodes describe volumes.
	static void SetUpTestSuite()
	{
		ubi_system_test_boot(DTB_UBI, blob);
	}
	void SetUp() override
	{
		files_test::SetUp();
		// The table of "ubi.mtd" values is global, and ubi_init_attach would act on entries left
		// by an earlier test.
		ubi_mtd_params_reset();
		log.clear();
	}
	void TearDown() override
	{
		for (const auto &n : nodes)
			init_unlink(n.c_str());
		mutex_lock(&ubi_devices_mutex);
		// Numbers are not taken out when a test detaches a device itself, and one may be listed
		// twice after a second attach. The slot check covers both: once a slot is empty, the
		// number is skipped.
		for (int n : attached) {
			if (ubi_devices[n]) {
				EXPECT_EQ(ubi_detach_mtd_dev(n, 1), 0);
			}
		}
		mutex_unlock(&ubi_devices_mutex);
		// Works after the detaching above, since an attached device holds a reference to its chip.
		for (auto &m : masters)
			EXPECT_EQ(mtd_device_unregister(&m->mtd), 0);
		masters.clear();
		files_test::TearDown();
	}

	// Leaves the chip unregistered so that the caller can still change its mtd. The image is
	// copied in full and must fit into the chip; without one the chip keeps its initial contents.
	mtd_ram &master(mtd_ram::chip kind, const mtd_ram_geometry &g, const char *image = nullptr,
			const char *name = "ram0")
	{
		masters.push_back(std::make_unique<mtd_ram>(kind, g, name));
		mtd_ram &m = *masters.back();
		m.mtd.bitflip_threshold = 1;
		if (image) {
			std::vector<u8> img = read_file(image);
			EXPECT_FALSE(img.empty());
			memcpy(m.data.data(), img.data(), img.size());
		}
		return m;
	}
	mtd_ram &registered(mtd_ram::chip kind, const mtd_ram_geometry &g, const char *image = nullptr,
			    const char *name = "ram0")
	{
		mtd_ram &m = master(kind, g, image, name);
		EXPECT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
		return m;
	}
	// Attaches as start-up does: a user reference, kept by the device on success.
	int attach(struct mtd_info *mtd, int ubi_num = UBI_DEV_NUM_AUTO, int vid_hdr_offset = 0, int beb = 0)
	{
		// The attach takes over this reference when it succeeds. When it fails the reference is
		// still held here and must be dropped, or the chip would stay in use and TearDown could
		// not unregister it.
		struct mtd_info *got = get_mtd_device(nullptr, mtd->index);
		EXPECT_EQ(got, mtd);
		mutex_lock(&ubi_devices_mutex);
		int n = ubi_attach_mtd_dev(mtd, ubi_num, vid_hdr_offset, beb, true);
		mutex_unlock(&ubi_devices_mutex);
		if (n >= 0)
			attached.push_back(n);
		else
			put_mtd_device(mtd);
		return n;
	}
	// Returns the error unchecked, because several tests expect a refusal. The number stays in
	// attached, which TearDown copes with.
	int detach(int n, int anyway)
	{
		mutex_lock(&ubi_devices_mutex);
		int err = ubi_detach_mtd_dev(n, anyway);
		mutex_unlock(&ubi_devices_mutex);
		return err;
	}
	// A UBI device over a fresh NOR master of 16 eraseblocks with the ubinize image of two volumes.
	struct ubi_device *nor_device(const char *image = UBI_VOLUMES_NOR)
	{
		// With nullptr for the image the chip has no UBI data, and the attach sets up a device
		// without user volumes.
		mtd_ram &m = registered(mtd_ram::NOR, nor_geometry(), image);
		int n = attach(&m.mtd);
		EXPECT_GE(n, 0) << log.joined();
		return n >= 0 ? ubi_devices[n] : nullptr;
	}
};

// The text an attribute shows, read through its show method.
std::string show(struct device *dev, const char *name)
{
	// Both the list of groups and the attribute list of a group end with a null pointer. The first
	// attribute of the given name is used.
	for (const struct attribute_group *const *g = dev->groups; *g; g++)
		for (struct attribute *const *a = (*g)->attrs; *a; a++)
			if (!strcmp((*a)->name, name)) {
				// The groups list the embedded attribute; the show method sits in the structure
				// around it.
				auto *attr = container_of(*a, struct device_attribute, attr);
				// sysfs hands show methods a page of their own.
				char *buf = (char *)__get_free_page(GFP_KERNEL);
				ssize_t n = attr->show(dev, attr, buf);
				// An error becomes text such as "error -19", so callers compare one string for
				// success and failure. The sign is checked first because a negative n cast to
				// size_t would be a huge length.
				std::string text = n < 0 ? "error " + std::to_string(n) : std::string(buf, (size_t)n);
				free_page((unsigned long)buf);
				return text;
			}
	return "no attribute";
}

struct event {
	unsigned long type;
	int ubi_num, vol_id;
	std::string name;
};
// Global because the callback gets no test object. It keeps its contents between tests, so a test
// clears it before the part it watches.
std::vector<event> events;
int record_event(struct notifier_block *, unsigned long type, void *data)
{
	auto *nt = (struct ubi_notification *)data;
	// The name is copied by its length into a string of its own, so a recorded event can be
	// checked after its volume is gone.
	events.push_back({type, nt->vi.ubi_num, nt->vi.vol_id, std::string(nt->vi.name, (size_t)nt->vi.name_len)});
	// Zero lets the notifier chain go on to the next listener.
	return 0;
}

// Builds a creation request. A vol_id of -1 asks for the lowest free number, and bytes need not be
// a multiple of the LEB size. The copy includes the terminating zero, so the name must leave room
// for it in the request.
struct ubi_mkvol_req mkvol(const char *name, long long bytes, int type = UBI_DYNAMIC_VOLUME, int vol_id = -1)
{
	struct ubi_mkvol_req req = {};
	req.vol_id = vol_id;
	req.alignment = 1;
	req.bytes = bytes;
	req.vol_type = (s8)type;
	req.name_len = (s16)strlen(name);
	memcpy(req.name, name, strlen(name) + 1);
	return req;
}

// ubi_create_volume is called with device_mutex held. On success the number chosen for the volume
// is written back into the request.
int create(struct ubi_device *ubi, struct ubi_mkvol_req *req)
{
	mutex_lock(&ubi->device_mutex);
	int err = ubi_create_volume(ubi, req);
	mutex_unlock(&ubi->device_mutex);
	return err;
}

// ---- Attaching ----

TEST_F(ubi_build, a_nor_attach_prints_its_notices_and_shows_its_attributes)
{
	struct ubi_device *ubi = nor_device();
	ASSERT_NE(ubi, nullptr);
	const int mtd = ubi->mtd->index;
	// The numbers hang together: data starts at 128, so a LEB has 65536 - 128 = 65408 bytes. The
	// auto-resize gives "rootfs" the 5 PEBs that were free, which leaves 0 available and 16
	// reserved.
	const std::vector<std::string> lines = {
		"ubi0: attaching mtd" + std::to_string(mtd),
		"ubi0: volume 0 (\"rootfs\") re-sized from 5 to 10 LEBs",
		"ubi0: attached mtd" + std::to_string(mtd) + " (name \"ram0\", size 1 MiB)",
		"ubi0: PEB size: 65536 bytes (64 KiB), LEB size: 65408 bytes",
		"ubi0: min./max. I/O unit sizes: 1/64, sub-page size 1",
		"ubi0: VID header offset: 64 (aligned 64), data offset: 128",
		"ubi0: good PEBs: 16, bad PEBs: 0, corrupted PEBs: 0",
		"ubi0: user volume: 2, internal volumes: 1, max. volumes count: 128",
		"ubi0: max/mean erase counter: 1/0, WL threshold: 4096, image sequence number: 1592594996",
		"ubi0: available PEBs: 0, total reserved PEBs: 16, PEBs reserved for bad PEB handling: 0",
	};
	std::string all = log.joined();
	// Searching from the last hit checks the order of the notices while allowing other lines
	// between them. A missing line leaves the position alone, so the lines after it are still
	// judged on their own.
	size_t at = 0;
	for (const auto &l : lines) {
		size_t found = all.find(l, at);
		EXPECT_NE(found, std::string::npos) << l << "\n" << all;
		if (found != std::string::npos)
			at = found;
	}
	const struct {
		const char *name;
		std::string text;
	} attrs[] = {
		{"eraseblock_size", "65408\n"}, {"avail_eraseblocks", "0\n"}, {"total_eraseblocks", "16\n"},
		{"volumes_count", "2\n"},	{"reserved_for_bad", "0\n"},  {"bad_peb_count", "0\n"},
		{"max_vol_count", "128\n"},	{"min_io_size", "1\n"},	      {"bgt_enabled", "1\n"},
		{"mtd_num", std::to_string(mtd) + "\n"},		      {"ro_mode", "0\n"},
	};
	for (const auto &a : attrs)
		EXPECT_EQ(show(&ubi->dev, a.name), a.text) << a.name;
	// The auto-resize flag is gone from the record once the volume grew.
	EXPECT_EQ(ubi->vtbl[0].flags & UBI_VTBL_AUTORESIZE_FLG, 0);
	// The table is kept in its flash format, big-endian, so its fields are converted before
	// comparing.
	EXPECT_EQ(be32_to_cpu(ubi->vtbl[0].reserved_pebs), 10u);
	struct ubi_volume *rootfs = ubi->volumes[0], *data = ubi->volumes[1];
	EXPECT_EQ(show(&rootfs->dev, "type"), "dynamic\n");
	EXPECT_EQ(show(&rootfs->dev, "reserved_ebs"), "10\n");
	EXPECT_EQ(show(&data->dev, "type"), "static\n");
	EXPECT_EQ(show(&data->dev, "name"), "data\n");
	EXPECT_EQ(show(&data->dev, "data_bytes"), "100000\n");
	EXPECT_EQ(std::string(dev_name(&data->dev)), "ubi0_1");
	EXPECT_EQ(MINOR(data->dev.devt), 2u);
}

TEST_F(ubi_build, a_device_is_attached_once_and_slots_run_out_at_32)
{
	struct ubi_device *ubi = nor_device();
	ASSERT_NE(ubi, nullptr);
	struct mtd_info *mtd = ubi->mtd;
	// The refused attach does not take over this reference, so it is dropped by hand below.
	struct mtd_info *again = get_mtd_device(nullptr, mtd->index);
	mutex_lock(&ubi_devices_mutex);
	EXPECT_EQ(ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0, true), -EEXIST);
	mutex_unlock(&ubi_devices_mutex);
	put_mtd_device(again);
	EXPECT_TRUE(log.contains("ubi: mtd" + std::to_string(mtd->index) + " is already attached to ubi0"));
	EXPECT_EQ(ubi_devices[0], ubi) << "the first device stays";

	// Every other slot taken by stand-ins over another MTD number.
	struct mtd_info other = {};
	// An attach compares its MTD number with those of the taken slots. A number that no chip here
	// has keeps that check from answering before the one for free slots.
	other.index = 99;
	struct ubi_device standin = {};
	standin.mtd = &other;
	mtd_ram &m = registered(mtd_ram::NOR, nor_geometry(), nullptr, "ram1");
	for (int i = 1; i < UBI_MAX_DEVICES; i++)
		ubi_devices[i] = &standin;
	// Three different refusals: no free slot for an automatic number, a number outside 0 to 31,
	// and a number in range whose slot is taken.
	EXPECT_EQ(attach(&m.mtd), -ENFILE);
	EXPECT_TRUE(log.contains("ubi: only 32 UBI devices may be created"));
	EXPECT_EQ(attach(&m.mtd, 40), -EINVAL);
	EXPECT_EQ(attach(&m.mtd, 5), -EEXIST);
	EXPECT_TRUE(log.contains("ubi: ubi5 already exists"));
	// The slots point to a local variable, so they must be emptied before the test returns.
	for (int i = 1; i < UBI_MAX_DEVICES; i++)
		ubi_devices[i] = nullptr;
}

TEST_F(ubi_build, the_bad_peb_allowance_is_checked_and_shared_over_the_whole_chip)
{
	// 8192 eraseblocks of 4 KiB with 512-byte pages; a partition of 2048 of them.
	mtd_ram &m = master(mtd_ram::NAND, {.size = 8192 * 4096ull, .erasesize = 4096, .writesize = 512});
	// The size 0 of "rest" means everything up to the end of the chip. "ubi" gets 2048 of the 8192
	// eraseblocks.
	static const struct mtd_partition parts[] = {{.name = "ubi", .types = nullptr, .size = 2048 * 4096ull, .offset = 0},
						     {.name = "rest", .types = nullptr, .size = 0, .offset = 2048 * 4096ull}};
	ASSERT_EQ(mtd_device_register(&m.mtd, parts, 2), 0);
	struct mtd_info *part = get_mtd_device_nm("ubi");
	ASSERT_FALSE(IS_ERR(part));
	// The lookup was needed just for the pointer; attach takes a reference of its own.
	put_mtd_device(part);

	log.clear();
	// 769 is one above the highest allowance, 768, which is accepted further down.
	EXPECT_EQ(attach(part, UBI_DEV_NUM_AUTO, 0, 769), -EINVAL);
	EXPECT_EQ(log.joined(), "") << "no message";
	int n = attach(part, UBI_DEV_NUM_AUTO, 0, 0);
	ASSERT_GE(n, 0) << log.joined();
	// An allowance of 0 selects the default of 20 per 1024: 8192 * 20 / 1024 = 160. Counting the
	// partition alone would give 40.
	EXPECT_EQ(ubi_devices[n]->bad_peb_limit, 160) << "20 per 1024 of 8192, not of 2048";
	EXPECT_EQ(ubi_devices[n]->beb_rsvd_pebs, 160);
	EXPECT_EQ(detach(n, 0), 0);
	EXPECT_TRUE(log.contains("ubi0: mtd" + std::to_string(part->index) + " is detached"));
	n = attach(part, UBI_DEV_NUM_AUTO, 0, 768);
	ASSERT_GE(n, 0) << log.joined();
	// 8192 * 768 / 1024 = 6144. This is more than the 2048 eraseblocks of the partition, and the
	// attach still succeeds.
	EXPECT_EQ(ubi_devices[n]->bad_peb_limit, 6144);
}

TEST_F(ubi_build, the_bad_peb_allowance_is_rounded_up)
{
	// 20 per 1024 of 1000 eraseblocks is 19.53: 20.
	mtd_ram &m = registered(mtd_ram::NAND, {.size = 1000 * 4096ull, .erasesize = 4096, .writesize = 512});
	int n = attach(&m.mtd, UBI_DEV_NUM_AUTO, 0, 20);
	ASSERT_GE(n, 0) << log.joined();
	// Rounding down would give 19. The allowance is passed explicitly here, where the test above
	// relied on the default.
	EXPECT_EQ(ubi_devices[n]->bad_peb_limit, 20);
	EXPECT_EQ(detach(n, 0), 0);
}

TEST_F(ubi_build, the_headers_and_the_data_are_placed_by_the_io_units)
{
	// The VID header follows the 64-byte EC header at the next header I/O unit, and the data
	// follows at the next full I/O unit. With 512-byte sub-pages that is 512, and 512 + 64 = 576
	// rounded up to 2048. Without sub-pages it is 2048 and 4096. With the VID header put at 1024,
	// the data still starts at 2048.
	const struct {
		mtd_ram::chip kind;
		mtd_ram_geometry g;
		int vid_hdr_offset, vid, aligned, data;
	} cases[] = {
		{mtd_ram::NAND, {.size = 16 * 0x20000, .erasesize = 0x20000, .writesize = 2048, .subpage_sft = 2}, 0, 512,
		 512, 2048},
		{mtd_ram::NAND, {.size = 16 * 0x20000, .erasesize = 0x20000, .writesize = 2048}, 0, 2048, 2048, 4096},
		{mtd_ram::NOR, nor_geometry(), 0, 64, 64, 128},
		{mtd_ram::NAND, {.size = 16 * 0x20000, .erasesize = 0x20000, .writesize = 2048, .subpage_sft = 2}, 1024,
		 1024, 1024, 2048},
	};
	for (const auto &c : cases) {
		// The chips of earlier cases stay registered until TearDown, but their devices are
		// detached at the end of each round.
		mtd_ram &m = registered(c.kind, c.g);
		int n = attach(&m.mtd, UBI_DEV_NUM_AUTO, c.vid_hdr_offset);
		ASSERT_GE(n, 0) << log.joined();
		struct ubi_device *ubi = ubi_devices[n];
		EXPECT_EQ(ubi->vid_hdr_offset, c.vid);
		EXPECT_EQ(ubi->vid_hdr_aloffset, c.aligned);
		EXPECT_EQ(ubi->leb_start, c.data);
		EXPECT_EQ(show(&ubi->dev, "volumes_count"), "0\n") << "only the layout volume";
		// 126976 = 131072 - 4096, so this runs just for the NAND case without sub-pages. A dynamic
		// volume reports its whole size as data: 3 * 126976 = 380928.
		if (ubi->leb_size == 126976) {
			struct ubi_mkvol_req req = mkvol("three", 3 * 126976);
			ASSERT_EQ(create(ubi, &req), 0);
			EXPECT_EQ(ubi->volumes[0]->reserved_pebs, 3);
			EXPECT_EQ(show(&ubi->volumes[0]->dev, "data_bytes"), "380928\n");
		}
		EXPECT_EQ(detach(n, 0), 0);
	}
	mtd_ram &m = registered(mtd_ram::NAND, cases[0].g);
	log.clear();
	// The shift is the distance from the sub-page boundary below the offset: 513 is 512 plus 1. It
	// must be a multiple of 4, so 1, 2 and 3 are refused.
	for (int shift : {1, 2, 3}) {
		EXPECT_EQ(attach(&m.mtd, UBI_DEV_NUM_AUTO, 512 + shift), -EINVAL);
		EXPECT_TRUE(log.contains("unaligned VID header shift " + std::to_string(shift))) << log.joined();
	}
	// 508 passes the multiple-of-4 rule, but its boundary is 0, and 508 + 64 = 572 runs past the
	// 512-byte sub-page.
	EXPECT_EQ(attach(&m.mtd, UBI_DEV_NUM_AUTO, 512 - 4), -EINVAL);
	EXPECT_TRUE(log.contains("Invalid VID header offset 508, VID header shift(508) + VID header size(64) > VID "
				 "header aligned size(512).")) << log.joined();

	// The data may start as late as one VID header's size before the PEB's end, no later.
	mtd_ram &nor = registered(mtd_ram::NOR, nor_geometry());
	const int peb = (int)nor.mtd.erasesize;
	// With an I/O unit of 1 nothing is rounded. 65408 + 64 = 65472 is exactly 64 bytes before the
	// end of the PEB and is allowed; 65409 gives 65473, one too far.
	for (int offset : {peb - 128, peb - 127}) {
		SCOPED_TRACE(offset);
		log.clear();
		int n = attach(&nor.mtd, UBI_DEV_NUM_AUTO, offset);
		// Whether the attach succeeds is left open, since the test judges the message alone. A
		// device that did come up is detached so that the chip can be attached again.
		if (n >= 0)
			EXPECT_EQ(detach(n, 0), 0);
		EXPECT_EQ(log.contains("bad VID header (" + std::to_string(offset) + ") or data offsets"),
			  offset == peb - 127)
			<< log.joined();
	}
}

TEST_F(ubi_build, volumes_get_the_first_tree_node_that_names_them)
{
	mtd_ram &m = master(mtd_ram::NOR, nor_geometry(), UBI_VOLUMES_NOR);
	// Set before the attach, because the volumes get their nodes while the device is being
	// attached.
	m.mtd.dev.of_node = oftest::node_at("/flash");
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	int n = attach(&m.mtd);
	ASSERT_GE(n, 0) << log.joined();
	// "both" names rootfs but the wrong id; "by-name" is data's, "by-id" rootfs's.
	EXPECT_EQ(ubi_devices[n]->volumes[0]->dev.of_node, oftest::node_at("/flash/volumes/by-id"));
	EXPECT_EQ(ubi_devices[n]->volumes[1]->dev.of_node, oftest::node_at("/flash/volumes/by-name"));
}

TEST_F(ubi_build, a_write_protected_device_attaches_read_only)
{
	mtd_ram &m = master(mtd_ram::NOR, nor_geometry(), UBI_VOLUMES_NOR);
	// Cleared before registration, which is why the chip comes from master and not from
	// registered.
	m.mtd.flags &= ~MTD_FLAG_WRITEABLE;
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	int n = attach(&m.mtd);
	ASSERT_GE(n, 0) << log.joined();
	EXPECT_TRUE(log.contains("ubi0: MTD device " + std::to_string(m.mtd.index) +
				 " is write-protected, attach in read-only mode"));
	EXPECT_TRUE(log.contains("skip auto-resize because of R/O mode"));
	EXPECT_EQ(show(&ubi_devices[n]->dev, "ro_mode"), "1\n");
	// Still the 5 PEBs of the image; the same image on a writable chip grows to 10.
	EXPECT_EQ(ubi_devices[n]->volumes[0]->reserved_pebs, 5);
}

TEST_F(ubi_build, an_open_volume_keeps_its_device_attached_unless_anyway)
{
	struct ubi_device *ubi = nor_device();
	ASSERT_NE(ubi, nullptr);
	struct notifier_block nb = {.notifier_call = record_event};
	// The 1 leaves out the volumes that exist already, so the list holds just what happens from
	// here on.
	ASSERT_EQ(ubi_register_volume_notifier(&nb, 1), 0);
	events.clear();
	struct ubi_volume_desc *desc = ubi_open_volume(0, 0, UBI_READONLY);
	ASSERT_FALSE(IS_ERR(desc));
	EXPECT_EQ(detach(0, 0), -EBUSY);
	EXPECT_EQ(ubi_devices[0], ubi);
	// The refusal comes before any listener is told, so a failed detach has no visible effect.
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(detach(0, 1), 0);
	EXPECT_TRUE(log.contains("ubi0 error: ubi_detach_mtd_dev: ubi0 reference count 1, destroy anyway")) << log.joined();
	EXPECT_EQ(ubi_devices[0], nullptr);
	EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 1, UBI_READONLY)), -ENODEV);
	// Two volumes with two events apiece. The shutdown events come first, then, from index 2, the
	// removals.
	ASSERT_EQ(events.size(), 4u);
	EXPECT_EQ(events[0].type, (unsigned long)UBI_VOLUME_SHUTDOWN);
	EXPECT_EQ(events[2].type, (unsigned long)UBI_VOLUME_REMOVED);
	// The descriptor still holds a valid record.
	EXPECT_EQ(std::string(desc->vol->name), "rootfs");
	// The descriptor outlives the detach and keeps its volume record alive, so it still has to be
	// closed.
	ubi_close_volume(desc);
	// The notifier block is a local variable and must leave the chain before the test returns.
	EXPECT_EQ(ubi_unregister_volume_notifier(&nb), 0);
	// An empty slot and a number past the last slot get the same error.
	EXPECT_EQ(detach(0, 0), -EINVAL);
	EXPECT_EQ(detach(32, 0), -EINVAL);
}

// ---- The "ubi.mtd" parameter ----

TEST_F(ubi_build, mtd_parameter_values_fill_the_table_or_are_refused)
{
	// The fields are name, VID header offset, bad PEB allowance, device number and a fifth one
	// that is accepted but not compared. A missing number becomes -1, but an empty field in the
	// middle, as in "2,,25", is an error. 2147483646 is the largest offset taken. "4G" is 2 to the
	// 32nd, which would become 0 if cut to 32 bits, so it shows that the range is checked first.
	const struct {
		const char *value;
		int err;
		const char *message;
		int vid_hdr_offs, beb, ubi_num;
	} cases[] = {
		{"rootfs", 0, nullptr, 0, 0, -1},
		{"2,2048", 0, nullptr, 2048, 0, -1},
		{"2,2K", 0, nullptr, 2048, 0, -1},
		{"2,0x800,25,3,1\n", 0, nullptr, 2048, 25, 3},
		{"2,1G", 0, nullptr, 1073741824, 0, -1},
		{"2,2147483646", 0, nullptr, 2147483646, 0, -1},
		{"2,2147483647", -EINVAL, "UBI error: incorrect bytes count: \"2147483647\"", 0, 0, 0},
		{"2,4G", -EINVAL, "UBI error: incorrect bytes count: \"4G\"", 0, 0, 0},
		{"2,2G", -EINVAL, "UBI error: incorrect bytes count: \"2G\"", 0, 0, 0},
		{"2,,25", -EINVAL, "UBI error: incorrect bytes count: \"\"", 0, 0, 0},
		{"2,12x", -EINVAL, "UBI error: incorrect bytes count: \"12x\"", 0, 0, 0},
		{"a,b,c,d,e,f", -EINVAL, "UBI error: too many arguments at \"a,b,c,d,e,f\"", 0, 0, 0},
		{"2,0,x", -EINVAL, "UBI error: bad value for max_beb_per1024 parameter: x", 0, 0, 0},
		{"2,0,0,-2", -EINVAL, "UBI error: bad value for ubi_num parameter: -2", 0, 0, 0},
		{"2,0,0,1,y", -EINVAL, "UBI error: bad value for enable_fm parameter: y", 0, 0, 0},
		{"", 0, "UBI warning: empty 'mtd=' parameter - ignored", 0, 0, 0},
		{"0123456789012345678901234567890123456789012345678901234567890123", -EINVAL,
		 "UBI error: parameter \"0123456789012345678901234567890123456789012345678901234567890123\" is too long, "
		 "max. is 64",
		 0, 0, 0},
	};
	for (const auto &c : cases) {
		ubi_mtd_params_reset();
		log.clear();
		EXPECT_EQ(ubi_mtd_param_parse(c.value, nullptr), c.err) << c.value;
		if (c.message) {
			EXPECT_TRUE(log.contains(c.message)) << c.value << "\n" << log.joined();
		}
		// The empty value returns 0 as well but stores nothing, so success alone does not mean
		// there is an entry. After a refusal the count must still be 0.
		bool stored = c.err == 0 && *c.value;
		EXPECT_EQ(mtd_devs, stored ? 1 : 0) << c.value;
		if (stored) {
			EXPECT_EQ(mtd_dev_param[0].vid_hdr_offs, c.vid_hdr_offs) << c.value;
			EXPECT_EQ(mtd_dev_param[0].max_beb_per1024, c.beb) << c.value;
			EXPECT_EQ(mtd_dev_param[0].ubi_num, c.ubi_num) << c.value;
		}
	}
	ubi_mtd_params_reset();
	EXPECT_EQ(ubi_mtd_param_parse("x", nullptr), 0);
	EXPECT_STREQ(mtd_dev_param[0].name, "x");
	ubi_mtd_params_reset();
	EXPECT_EQ(ubi_mtd_param_parse(nullptr, nullptr), -EINVAL);
	// The same name may be given repeatedly; 32 entries fill the table. The next one is refused
	// and leaves the count at 32.
	for (int i = 0; i < UBI_MAX_DEVICES; i++)
		ASSERT_EQ(ubi_mtd_param_parse("rootfs", nullptr), 0);
	log.clear();
	EXPECT_EQ(ubi_mtd_param_parse("rootfs", nullptr), -EINVAL);
	EXPECT_TRUE(log.contains("UBI error: too many parameters, max. is 32"));
	EXPECT_EQ(mtd_devs, 32);
}

TEST_F(ubi_build, late_start_up_attaches_the_named_devices_and_goes_on_past_missing_ones)
{
	mtd_ram &m = registered(mtd_ram::NOR, nor_geometry(), UBI_VOLUMES_NOR, "rootfs");
	// The missing device is listed first, so the second entry is attached only if the loop goes on
	// after an error.
	ASSERT_EQ(ubi_mtd_param_parse("nosuch", nullptr), 0);
	ASSERT_EQ(ubi_mtd_param_parse("rootfs,0,0,3", nullptr), 0);
	EXPECT_EQ(ubi_init_attach(), 0);
	EXPECT_TRUE(log.contains("UBI error: cannot open mtd nosuch, error -2")) << "no such name, no such path";
	ASSERT_NE(ubi_devices[3], nullptr) << log.joined();
	// ubi_init_attach does not go through the fixture's attach, so the number, 3 from the fourth
	// field, is recorded by hand for TearDown.
	attached.push_back(3);
	EXPECT_EQ(ubi_devices[3]->mtd, &m.mtd);
}

TEST_F(ubi_build, without_parameters_a_data_partition_with_ubi_headers_is_attached_by_itself)
{
	mtd_ram &m = registered(mtd_ram::NOR, nor_geometry(), nullptr, "data");
	// Finding no UBI headers is reported in the log, yet the call returns 0.
	EXPECT_EQ(ubi_init_attach(), 0);
	EXPECT_TRUE(log.contains("UBI error: no valid UBI magic found inside mtd" + std::to_string(m.mtd.index)));
	// Writes the image straight into the chip's memory, behind the MTD layer. Both vectors are
	// temporaries that live until the end of the statement, so the pointer stays valid during the
	// copy.
	memcpy(m.data.data(), read_file(UBI_VOLUMES_NOR).data(), read_file(UBI_VOLUMES_NOR).size());
	log.clear();
	EXPECT_EQ(ubi_init_attach(), 0);
	EXPECT_TRUE(log.contains("UBI: auto-attach mtd" + std::to_string(m.mtd.index)));
	ASSERT_NE(ubi_devices[0], nullptr);
	attached.push_back(0);
}

// ---- Volumes ----

TEST_F(ubi_build, created_volumes_take_whole_pebs_and_the_lowest_free_id)
{
	struct ubi_device *ubi = nor_device(nullptr);
	ASSERT_NE(ubi, nullptr);
	struct notifier_block nb = {.notifier_call = record_event};
	ASSERT_EQ(ubi_register_volume_notifier(&nb, 1), 0);
	events.clear();
	// The checks below are differences from this value, so they do not depend on how many PEBs UBI
	// reserves for itself.
	const int avail = ubi->avail_pebs;

	// One byte takes a whole PEB and 3 * 65408 bytes exactly 3, so the three volumes use 1 + 3 + 1
	// = 5 PEBs.
	struct ubi_mkvol_req a = mkvol("a", 1), b = mkvol("b", 3 * 65408), c = mkvol("c", 1, UBI_STATIC_VOLUME);
	ASSERT_EQ(create(ubi, &a), 0);
	ASSERT_EQ(create(ubi, &b), 0);
	EXPECT_EQ(ubi->volumes[0]->reserved_pebs, 1);
	EXPECT_EQ(ubi->volumes[1]->reserved_pebs, 3);
	ASSERT_EQ(create(ubi, &c), 0);
	EXPECT_EQ(c.vol_id, 2) << "written back";
	EXPECT_EQ(ubi->avail_pebs, avail - 5);
	EXPECT_EQ(show(&ubi->volumes[2]->dev, "type"), "static\n");
	EXPECT_EQ(show(&ubi->volumes[2]->dev, "data_bytes"), "0\n");
	EXPECT_EQ(be32_to_cpu(ubi->vtbl[1].reserved_pebs), 3u);
	EXPECT_EQ(ubi->vtbl[2].vol_type, UBI_VID_STATIC);
	ASSERT_EQ(events.size(), 3u);
	EXPECT_EQ(events[2].type, (unsigned long)UBI_VOLUME_ADDED);
	EXPECT_EQ(events[2].name, "c");

	struct ubi_mkvol_req again = mkvol("b", 1);
	// The refusals below must leave the accounting as it was: the reserved count is compared after
	// the first one and the available count after the last.
	const int rsvd = ubi->rsvd_pebs;
	EXPECT_EQ(create(ubi, &again), -EEXIST);
	EXPECT_TRUE(log.contains("volume \"b\" exists (ID 1)"));
	EXPECT_EQ(ubi->avail_pebs, avail - 5);
	EXPECT_EQ(ubi->rsvd_pebs, rsvd);
	struct ubi_mkvol_req taken = mkvol("d", 1, UBI_DYNAMIC_VOLUME, 1);
	EXPECT_EQ(create(ubi, &taken), -EEXIST);
	EXPECT_TRUE(log.contains("volume 1 already exists"));
	// 5 PEBs are used, so avail - 5 are left and this asks for one more than that.
	struct ubi_mkvol_req big = mkvol("e", (long long)(avail - 4) * 65408);
	EXPECT_EQ(create(ubi, &big), -ENOSPC);
	EXPECT_TRUE(log.contains("not enough PEBs, only " + std::to_string(avail - 5) + " available"));
	EXPECT_EQ(ubi->avail_pebs, avail - 5);
	EXPECT_EQ(events.size(), 3u);
	EXPECT_EQ(ubi_unregister_volume_notifier(&nb), 0);

	// What was created is on the flash: a second attach finds it.
	struct mtd_info *mtd = ubi->mtd;
	ASSERT_EQ(detach(0, 0), 0);
	// The second attach gets number 0 again, and attached then lists it twice.
	ASSERT_EQ(attach(mtd), 0) << log.joined();
	EXPECT_EQ(std::string(ubi_devices[0]->volumes[1]->name), "b");
	EXPECT_EQ(ubi_devices[0]->volumes[2]->vol_type, UBI_STATIC_VOLUME);
}

TEST_F(ubi_build, a_creation_whose_table_write_fails_gives_its_pebs_back)
{
	struct ubi_device *ubi = nor_device(nullptr);
	ASSERT_NE(ubi, nullptr);
	const int avail = ubi->avail_pebs, rsvd = ubi->rsvd_pebs;
	// Every header write fails: the table's new copy cannot be written.
	mtd_ram &ram = *masters.back();
	// The faults are keyed by the byte offset on the chip. For PEB p this is p * 65536 + 64, the
	// place of its VID header. The cast to u64 comes first so that the product is formed in 64
	// bits.
	for (int p = 0; p < ubi->peb_count; p++)
		ram.write_faults[(u64)p * ubi->peb_size + (u64)ubi->vid_hdr_offset] = -EIO;
	struct ubi_mkvol_req a = mkvol("a", 2 * 65408);
	EXPECT_LT(create(ubi, &a), 0);
	// Removed before TearDown detaches the device, so that later writes work again.
	ram.write_faults.clear();
	EXPECT_TRUE(log.contains("cannot create volume 0")) << log.joined();
	// The creation had already taken 2 PEBs when the table write failed, so equal counts show that
	// they were given back.
	EXPECT_EQ(ubi->avail_pebs, avail);
	EXPECT_EQ(ubi->rsvd_pebs, rsvd);
	EXPECT_EQ(ubi->volumes[0], nullptr);
}

TEST_F(ubi_build, a_volume_being_read_cannot_be_removed_and_a_removed_one_gives_its_pebs_back)
{
	struct ubi_device *ubi = nor_device(nullptr);
	ASSERT_NE(ubi, nullptr);
	struct ubi_mkvol_req a = mkvol("a", 2 * 65408);
	ASSERT_EQ(create(ubi, &a), 0);
	const int avail = ubi->avail_pebs;
	struct ubi_volume_desc *desc = ubi_open_volume(0, 0, UBI_EXCLUSIVE);
	ASSERT_FALSE(IS_ERR(desc));
	// Kept because the table slot becomes null on removal while the record is still examined
	// below.
	struct ubi_volume *vol = ubi->volumes[0];

	// A sysfs reader in progress counts as a user of the record.
	spin_lock(&ubi->volumes_lock);
	// The exclusive descriptor accounts for one user and this makes two. The count is guarded by
	// volumes_lock, so it is changed under that lock here too.
	vol->ref_count += 1;
	spin_unlock(&ubi->volumes_lock);
	mutex_lock(&ubi->device_mutex);
	EXPECT_EQ(ubi_remove_volume(desc, 0), -EBUSY);
	mutex_unlock(&ubi->device_mutex);
	spin_lock(&ubi->volumes_lock);
	vol->ref_count -= 1;
	spin_unlock(&ubi->volumes_lock);
	// The refused removal must leave the volume in the table and not marked dead, or it would be
	// unusable for the reader.
	EXPECT_EQ(ubi->volumes[0], vol);
	EXPECT_FALSE(vol->dead);

	mutex_lock(&ubi->device_mutex);
	EXPECT_EQ(ubi_remove_volume(desc, 0), 0);
	mutex_unlock(&ubi->device_mutex);
	EXPECT_EQ(ubi->volumes[0], nullptr);
	EXPECT_EQ(ubi->avail_pebs, avail + 2);
	EXPECT_EQ(ubi->vtbl[0].reserved_pebs, 0u);
	// -19 is -ENODEV, turned into text by show. The record may still be read here because the
	// descriptor holds it; after the close it must not be used.
	EXPECT_EQ(show(&vol->dev, "name"), "error -19") << "a dead volume is not shown";
	ubi_close_volume(desc);
}

TEST_F(ubi_build, resizing_keeps_the_data_of_a_static_volume_and_the_accounting)
{
	struct ubi_device *ubi = nor_device(nullptr);
	ASSERT_NE(ubi, nullptr);
	struct ubi_mkvol_req s = mkvol("s", 6 * 65408, UBI_STATIC_VOLUME), d = mkvol("d", 2 * 65408);
	ASSERT_EQ(create(ubi, &s), 0);
	ASSERT_EQ(create(ubi, &d), 0);
	struct ubi_volume *vol = ubi->volumes[0];
	// As an update leaves it: 5 LEBs of data.
	vol->used_ebs = 5;
	vol->used_bytes = 5 * 65408;
	vol->last_eb_bytes = 65408;
	const int avail = ubi->avail_pebs;
	// Filled in by hand, not opened, so it takes no reference and needs no close. Opening a static
	// volume would read its data back to check it, and these 5 LEBs were never written.
	struct ubi_volume_desc desc = {vol, UBI_READWRITE};
	mutex_lock(&ubi->device_mutex);
	// 5 LEBs hold data, so 4 is too small, while exactly 5 is allowed. Going from 6 to 5 frees one
	// PEB, hence avail + 1.
	EXPECT_EQ(ubi_resize_volume(&desc, 4), -EINVAL);
	EXPECT_EQ(ubi_resize_volume(&desc, 5), 0);
	mutex_unlock(&ubi->device_mutex);
	EXPECT_TRUE(log.contains("too small size 4, 5 LEBs contain data"));
	EXPECT_EQ(vol->reserved_pebs, 5);
	EXPECT_EQ(ubi->avail_pebs, avail + 1);
	EXPECT_EQ(be32_to_cpu(ubi->vtbl[0].reserved_pebs), 5u);

	struct ubi_volume_desc dd = {ubi->volumes[1], UBI_READWRITE};
	mutex_lock(&ubi->device_mutex);
	// Growing from 2 to 2 + available + 1 needs one PEB more than there is. The growth to 3 then
	// uses the PEB that the first volume gave up, which brings the count back to avail.
	EXPECT_EQ(ubi_resize_volume(&dd, 2 + ubi->avail_pebs + 1), -ENOSPC);
	EXPECT_EQ(ubi_resize_volume(&dd, 3), 0);
	mutex_unlock(&ubi->device_mutex);
	EXPECT_EQ(ubi->avail_pebs, avail);
	// A dynamic volume's data size follows its reserved size, unlike the static one, whose
	// contents set the lower limit.
	EXPECT_EQ(ubi->volumes[1]->used_bytes, 3 * 65408);
}

// The general self-check after a change finds a name longer than its recorded length.
TEST_F(ubi_build, the_self_check_finds_a_name_longer_than_its_length)
{
	struct ubi_device *ubi = nor_device(nullptr);
	ASSERT_NE(ubi, nullptr);
	struct ubi_mkvol_req a = mkvol("data", 65408), b = mkvol("more", 65408);
	ASSERT_EQ(create(ubi, &a), 0);
	ubi->dbg.chk_gen = 1;
	// The name "data" has 4 characters, so a recorded length of 3 contradicts it. The check runs
	// over the existing volumes when the second one is created; it logs what it finds, and the
	// creation still succeeds.
	ubi->volumes[0]->name_len = 3;
	log.clear();
	ASSERT_EQ(create(ubi, &b), 0);
	EXPECT_TRUE(log.contains("bad name_len 4")) << log.joined();
	// The right length is restored and the check switched off again before TearDown detaches the
	// device.
	ubi->volumes[0]->name_len = 4;
	ubi->dbg.chk_gen = 0;
}

TEST_F(ubi_build, swapping_two_names_writes_the_table_once_with_two_events)
{
	struct ubi_device *ubi = nor_device();
	ASSERT_NE(ubi, nullptr);
	struct notifier_block nb = {.notifier_call = record_event};
	ASSERT_EQ(ubi_register_volume_notifier(&nb, 1), 0);
	events.clear();
	struct ubi_volume_desc *d0 = ubi_open_volume(0, 0, UBI_METAONLY), *d1 = ubi_open_volume(0, 1, UBI_METAONLY);
	ASSERT_FALSE(IS_ERR(d0));
	ASSERT_FALSE(IS_ERR(d1));
	struct ubi_rename_entry r0 = {}, r1 = {};
	LIST_HEAD(list);
	r0.desc = d0;
	r0.new_name_len = 4;
	// The lengths 4 and 6 leave out the terminating zero, but the copies of 5 and 7 bytes include
	// it.
	memcpy(r0.new_name, "data", 5);
	r1.desc = d1;
	r1.new_name_len = 6;
	memcpy(r1.new_name, "rootfs", 7);
	list_add_tail(&r0.list, &list);
	list_add_tail(&r1.list, &list);
	// A LEB change uses one sequence number. Renaming the volumes one after the other would write
	// the table twice and add 4, and both would bear the same name in between.
	const unsigned long long sqnum = ubi->global_sqnum;
	mutex_lock(&ubi->device_mutex);
	EXPECT_EQ(ubi_rename_volumes(ubi, &list), 0);
	mutex_unlock(&ubi->device_mutex);
	// One table write: each of the two layout LEBs changed once.
	EXPECT_EQ(ubi->global_sqnum, sqnum + 2);
	ASSERT_EQ(events.size(), 2u);
	// The events follow the order of the list and already carry the new names.
	EXPECT_EQ(events[0].type, (unsigned long)UBI_VOLUME_RENAMED);
	EXPECT_EQ(events[0].name, "data");
	EXPECT_EQ(events[1].name, "rootfs");
	EXPECT_EQ(show(&ubi->volumes[0]->dev, "name"), "data\n");
	ubi_close_volume(d0);
	ubi_close_volume(d1);
	EXPECT_EQ(ubi_unregister_volume_notifier(&nb), 0);
}

// ---- The kernel volume interface ----

TEST_F(ubi_build, opens_check_ids_and_modes)
{
	struct ubi_device *ubi = nor_device();
	ASSERT_NE(ubi, nullptr);
	// Numbers run from 0 to 127, so 128 is the first one out of range. The internal layout volume
	// is refused with the same error although it exists.
	EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 128, UBI_READONLY)), -EINVAL);
	EXPECT_TRUE(log.contains("cannot open device 0, volume 128, error -22"));
	EXPECT_EQ(PTR_ERR(ubi_open_volume(0, UBI_LAYOUT_VOLUME_ID, UBI_READONLY)), -EINVAL);
	EXPECT_TRUE(log.contains("cannot open device 0, volume 2147479551, error -22"));
	EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, 5)), -EINVAL);
	EXPECT_EQ(PTR_ERR(ubi_open_volume(32, 0, UBI_READONLY)), -EINVAL);
	// Flushing checks the device number the same way: 31 is the last there may be.
	EXPECT_EQ(ubi_flush(UBI_MAX_DEVICES, UBI_UNKNOWN, UBI_UNKNOWN), -ENODEV);
	EXPECT_EQ(ubi_flush(UBI_MAX_DEVICES - 1, UBI_UNKNOWN, UBI_UNKNOWN), -ENODEV) << "none attached there";
	EXPECT_EQ(ubi_flush(0, UBI_UNKNOWN, UBI_UNKNOWN), 0);
	// A number in range with nothing behind it gives -ENODEV, for devices and volumes alike, where
	// one out of range gave -EINVAL.
	EXPECT_EQ(PTR_ERR(ubi_open_volume(1, 0, UBI_READONLY)), -ENODEV);
	EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 5, UBI_READONLY)), -ENODEV);

	// With a writer open, a second writer and an exclusive user are refused, while readers and a
	// single metadata user are let in.
	struct ubi_volume_desc *w = ubi_open_volume(0, 0, UBI_READWRITE);
	ASSERT_FALSE(IS_ERR(w));
	EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, UBI_READWRITE)), -EBUSY);
	EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, UBI_EXCLUSIVE)), -EBUSY);
	struct ubi_volume_desc *r = ubi_open_volume(0, 0, UBI_READONLY), *m = ubi_open_volume(0, 0, UBI_METAONLY);
	EXPECT_FALSE(IS_ERR(r));
	EXPECT_FALSE(IS_ERR(m));
	EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, UBI_METAONLY)), -EBUSY);
	// Writer, reader and metadata user make 3; the refused opens left no reference behind.
	EXPECT_EQ(ubi->volumes[0]->ref_count, 3);
	ubi_close_volume(w);
	ubi_close_volume(r);
	ubi_close_volume(m);
	// Possible because the three descriptors were closed. An exclusive user keeps even readers
	// out.
	struct ubi_volume_desc *x = ubi_open_volume(0, 0, UBI_EXCLUSIVE);
	ASSERT_FALSE(IS_ERR(x));
	EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, UBI_READONLY)), -EBUSY);
	ubi_close_volume(x);
	EXPECT_EQ(ubi->volumes[0]->ref_count, 0);

	// 127 characters is the longest name looked up, so it fails with "not found"; 128 are refused
	// before the search.
	const std::string n127(127, 'n'), n128(128, 'n');
	EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(0, n127.c_str(), UBI_READONLY)), -ENODEV) << "a name it may be";
	EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(0, n128.c_str(), UBI_READONLY)), -EINVAL);
	EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(0, nullptr, UBI_READONLY)), -EINVAL);
	EXPECT_EQ(PTR_ERR(ubi_open_volume_nm(0, "data", 0)), -EINVAL);
	struct ubi_volume_desc *byname = ubi_open_volume_nm(0, "data", UBI_READONLY);
	ASSERT_FALSE(IS_ERR(byname));
	EXPECT_EQ(byname->vol->vol_id, 1);
	EXPECT_TRUE(byname->vol->checked) << "the static volume's data was read back once";
	ubi_close_volume(byname);

	// By node: the device's own node is no volume, a regular file no node.
	const unsigned int major = MAJOR(ubi->cdev.dev);
	// Minor 0 belongs to the UBI device and minor 2 to volume 1. The first is a proper character
	// device but names no volume, hence -ENODEV, whereas a regular file gives -EINVAL.
	ASSERT_EQ(init_mknod("/ubi0", S_IFCHR | 0600, (major << 8) | 0), 0);
	ASSERT_EQ(init_mknod("/ubi0_1", S_IFCHR | 0600, (major << 8) | 2), 0);
	struct file *plain = filp_open("/plain", O_WRONLY | O_CREAT, 0600);
	ASSERT_FALSE(IS_ERR(plain)) << PTR_ERR(plain);
	fput(plain);
	nodes = {"/ubi0", "/ubi0_1", "/plain"};
	EXPECT_EQ(PTR_ERR(ubi_open_volume_path("/ubi0", UBI_READONLY)), -ENODEV);
	EXPECT_EQ(PTR_ERR(ubi_open_volume_path("/plain", UBI_READONLY)), -EINVAL);
	EXPECT_EQ(PTR_ERR(ubi_open_volume_path("", UBI_READONLY)), -EINVAL);
	struct ubi_volume_desc *bynode = ubi_open_volume_path("/ubi0_1", UBI_READONLY);
	ASSERT_FALSE(IS_ERR(bynode));
	EXPECT_EQ(bynode->vol->vol_id, 1);
	ubi_close_volume(bynode);
}

TEST_F(ubi_build, leb_calls_check_their_arguments_before_any_io)
{
	mtd_ram &m = registered(mtd_ram::NAND,
				{.size = 16 * 0x20000, .erasesize = 0x20000, .writesize = 2048, .subpage_sft = 2},
				UBI_VOLUMES_NAND);
	int n = attach(&m.mtd);
	ASSERT_GE(n, 0) << log.joined();
	struct ubi_device *ubi = ubi_devices[n];
	const int leb = ubi->leb_size;

	struct ubi_volume_desc *dyn = ubi_open_volume(n, 0, UBI_READWRITE);
	struct ubi_volume_desc *st = ubi_open_volume(n, 1, UBI_READWRITE);
	// A second descriptor on volume 0, next to the writer, to show that write access is judged by
	// descriptor and not by volume.
	struct ubi_volume_desc *ro = ubi_open_volume(n, 0, UBI_READONLY);
	ASSERT_FALSE(IS_ERR(dyn));
	ASSERT_FALSE(IS_ERR(st));
	ASSERT_FALSE(IS_ERR(ro));
	const int last = dyn->vol->reserved_pebs - 1;
	std::vector<char> buf((size_t)leb);
	const int used = st->vol->used_ebs;
	ASSERT_LT(used, st->vol->reserved_pebs + 1);
	EXPECT_EQ(ubi_leb_read(st, used, buf.data(), 0, 1, 0), -EINVAL) << "beyond the data of a static volume";
	// The last LEB of a static volume ends where its data ends, so one byte more is refused
	// although the LEB itself is larger.
	EXPECT_EQ(ubi_leb_read(st, used - 1, buf.data(), 0, st->vol->last_eb_bytes + 1, 0), -EINVAL);
	EXPECT_EQ(ubi_leb_read(st, used - 1, buf.data(), 0, st->vol->last_eb_bytes, 1), 0);
	EXPECT_EQ(ubi_leb_read(dyn, last, buf.data(), 0, leb, 0), 0) << "an unmapped LEB reads as 0xFF";
	EXPECT_EQ((u8)buf[(size_t)leb - 1], 0xFF);
	EXPECT_EQ(ubi_leb_read(dyn, 0, buf.data(), leb, 1, 0), -EINVAL);
	EXPECT_EQ(ubi_leb_read(dyn, 0, buf.data(), -1, 1, 0), -EINVAL);
	EXPECT_EQ(ubi_leb_read(dyn, 0, buf.data(), 0, 0, 0), 0);

	// Drops the calls recorded for the reads above, so the list shows whether anything below
	// reached the flash.
	m.calls.clear();
	// The I/O unit is 2048 bytes: a length of 100 breaks the alignment, and so does an offset of
	// 100 with a proper length. A length of 0 succeeds without doing anything.
	EXPECT_EQ(ubi_leb_write(dyn, last, buf.data(), 0, 100), -EINVAL);
	EXPECT_EQ(ubi_leb_write(dyn, last, buf.data(), 100, 2048), -EINVAL);
	EXPECT_EQ(ubi_leb_write(dyn, last, buf.data(), 0, 0), 0);
	EXPECT_EQ(ubi_leb_write(dyn, last + 1, buf.data(), 0, 2048), -EINVAL);
	EXPECT_EQ(ubi_leb_write(ro, last, buf.data(), 0, 2048), -EROFS);
	// The descriptor is writable, but LEBs of a static volume are not written through this
	// interface.
	EXPECT_EQ(ubi_leb_write(st, 0, buf.data(), 0, 2048), -EROFS);
	EXPECT_EQ(ubi_leb_change(dyn, last, buf.data(), 100), -EINVAL);
	EXPECT_EQ(ubi_leb_unmap(ro, last), -EROFS);
	EXPECT_EQ(ubi_leb_map(dyn, -1), -EINVAL);
	EXPECT_EQ(ubi_is_mapped(dyn, last + 1), -EINVAL);
	EXPECT_TRUE(m.calls.empty()) << "no flash access";

	EXPECT_EQ(ubi_is_mapped(dyn, 0), 1);
	// Mapping a LEB that is already mapped is an error; the unmapped last one can be mapped.
	EXPECT_EQ(ubi_leb_map(dyn, 0), -EBADMSG);
	EXPECT_EQ(ubi_is_mapped(dyn, last), 0);
	EXPECT_EQ(ubi_leb_map(dyn, last), 0);
	EXPECT_EQ(ubi_is_mapped(dyn, last), 1);
	memset(buf.data(), 'z', 2048);
	// Writing maps the LEB by itself, and the offset need not be 0 as long as it is aligned.
	// Erasing then unmaps it again.
	EXPECT_EQ(ubi_leb_write(dyn, last - 1, buf.data(), 2048, 2048), 0);
	std::vector<char> back(2048);
	EXPECT_EQ(ubi_leb_read(dyn, last - 1, back.data(), 2048, 2048, 0), 0);
	EXPECT_EQ(memcmp(back.data(), buf.data(), 2048), 0);
	EXPECT_EQ(ubi_leb_erase(dyn, last - 1), 0);
	EXPECT_EQ(ubi_is_mapped(dyn, last - 1), 0);

	// Set by hand to imitate a volume whose update was not finished. Reads and writes are both
	// refused until the marker is cleared.
	dyn->vol->upd_marker = 1;
	EXPECT_EQ(ubi_leb_write(dyn, 0, buf.data(), 0, 2048), -EBADF);
	EXPECT_EQ(ubi_leb_read(dyn, 0, buf.data(), 0, 1, 0), -EBADF);
	dyn->vol->upd_marker = 0;

	ubi_close_volume(dyn);
	ubi_close_volume(st);
	ubi_close_volume(ro);
}

TEST_F(ubi_build, a_static_volume_that_fails_its_crc_is_marked_corrupted)
{
	struct ubi_device *ubi = nor_device();
	ASSERT_NE(ubi, nullptr);
	struct ubi_volume *vol = ubi->volumes[1];
	int pnum = vol->eba_tbl->entries[0];
	// A negative entry would mean that the LEB is not mapped, and the offset below would be wrong.
	ASSERT_GE(pnum, 0);
	// Flips one bit of the data directly in the chip's memory: the start of the PEB, plus 128 for
	// the headers, plus 10. The headers stay intact, so the damage shows only in the data's CRC.
	masters.back()->data[(size_t)pnum * 0x10000 + ubi->leb_start + 10] ^= 0x01;
	struct ubi_volume_desc *desc = ubi_open_volume(0, 1, UBI_READONLY);
	// The open succeeds in spite of the damage; the volume is marked and the error logged.
	ASSERT_FALSE(IS_ERR(desc));
	EXPECT_TRUE(log.contains("volume 1 on UBI device 0 is corrupted")) << log.joined();
	EXPECT_EQ(show(&vol->dev, "corrupted"), "1\n");
	// The open has set the flag already. Clearing it lets the checked read below prove that it
	// sets the flag on its own.
	vol->corrupted = 0;
	std::vector<char> buf(65408);
	EXPECT_EQ(ubi_leb_read(desc, 0, buf.data(), 0, 65408, 1), -EBADMSG);
	EXPECT_TRUE(log.contains("mark volume 1 as corrupted"));
	EXPECT_EQ(vol->corrupted, 1u);
	ubi_close_volume(desc);
}

TEST_F(ubi_build, a_registering_notifier_hears_every_volume_before_the_call_returns)
{
	ASSERT_NE(nor_device(), nullptr);
	mtd_ram &m = registered(mtd_ram::NOR, nor_geometry(), UBI_VOLUMES_NOR, "ram1");
	ASSERT_EQ(attach(&m.mtd), 1);
	struct notifier_block nb = {.notifier_call = record_event};
	events.clear();
	// The 0 asks for the existing volumes too, unlike the 1 in the tests above. Two devices with
	// two volumes give 4 events, the first from device 0 and the last from device 1.
	ASSERT_EQ(ubi_register_volume_notifier(&nb, 0), 0);
	ASSERT_EQ(events.size(), 4u);
	EXPECT_EQ(events[0].ubi_num, 0);
	EXPECT_EQ(events[0].name, "rootfs");
	EXPECT_EQ(events[3].ubi_num, 1);
	EXPECT_EQ(events[3].name, "data");
	for (const auto &e : events)
		EXPECT_EQ(e.type, (unsigned long)UBI_VOLUME_ADDED);
	EXPECT_EQ(ubi_unregister_volume_notifier(&nb), 0);
	struct ubi_device_info di;
	EXPECT_EQ(ubi_get_device_info(1, &di), 0);
	EXPECT_EQ(di.leb_size, 65408);
	// As with opens, a free slot gives -ENODEV and an impossible number -EINVAL.
	EXPECT_EQ(ubi_get_device_info(2, &di), -ENODEV);
	EXPECT_EQ(ubi_get_device_info(-1, &di), -EINVAL);
}

} // namespace
