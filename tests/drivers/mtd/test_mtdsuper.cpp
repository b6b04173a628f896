// Mounting on MTD devices through a test file system whose get-tree is
// get_tree_mtd: the source spellings (a name, a number in any base, a
// block node of major 31) and their refusals with their messages, one
// super block per device holding one reference; and the openers by
// number, name or character node.
#include <memory>
#include <string>
#include <vector>

#include "drivers/of/of_test.h"
#include "support/kfiles.h"
#include "support/klog.h"
#include "support/kmtdfs.h"
#include "sim/mtd_ram.h"
#include "sim/ram_bdev.h"
#include "mtd_test.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/super.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kdev_t.h>

namespace {

struct mtd_super : files_test {
	static inline oftree::Blob *blob;
	std::vector<std::unique_ptr<mtd_ram>> masters;
	std::vector<std::string> nodes;
	KlogCapture log;

	// As mtd_test_boot, with the disk core's start-up (which brings the
	// device model) for the block nodes' disks.
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		proc_test_boot();
		blob = new oftree::Blob(oftest::load(DTB_MTD));
		ASSERT_NE(oftree::unflatten_live(*blob), nullptr);
		ktest_disk_boot();
		ktest_debugfs_start();
		ASSERT_EQ(mtd_core_start(), 0);
		ASSERT_EQ(register_filesystem(&ktest_mtd_fs_type), 0);
	}
	void SetUp() override
	{
		files_test::SetUp();
		ktest_mtd_fs = {};
		log.clear();
	}
	void TearDown() override
	{
		for (const auto &n : nodes)
			init_unlink(n.c_str());
		masters.clear();
		EXPECT_EQ(__mtd_next_device(0), nullptr) << "a test left a device registered";
		files_test::TearDown();
	}
	mtd_ram &registered(const char *name)
	{
		masters.push_back(std::make_unique<mtd_ram>(mtd_ram::NOR, mtd_ram_geometry{.size = 0x20000}, name));
		mtd_ram &m = *masters.back();
		EXPECT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0) << name;
		return m;
	}
	// Devices registered until device n exists; it is returned.
	mtd_ram &device(int n)
	{
		while (masters.empty() || masters.back()->mtd.index < n)
			registered(("dev" + std::to_string(masters.size())).c_str());
		EXPECT_EQ(masters.back()->mtd.index, n);
		return *masters.back();
	}
	static int held(const mtd_ram &m) { return (int)m.get_device_calls - (int)m.put_device_calls; }
	static struct super_block *mount(const char *source, unsigned int flags = 0)
	{
		return ktest_fs_mount(&ktest_mtd_fs_type, flags, source);
	}
	void node(const char *path, umode_t type, unsigned int major, unsigned int minor)
	{
		ASSERT_EQ(init_mknod(path, type | 0600, (major << 8) | minor), 0) << path;
		nodes.push_back(path);
	}
};

TEST_F(mtd_super, a_name_mounts_and_a_second_mount_shares_the_super_block)
{
	registered("kernel");
	mtd_ram &data = registered("rootfs_data");

	struct super_block *sb = mount("mtd:rootfs_data");
	ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
	EXPECT_EQ(sb->s_mtd, &data.mtd);
	EXPECT_EQ(sb->s_dev, MKDEV(MTD_BLOCK_MAJOR, (unsigned int)data.mtd.index));
	EXPECT_EQ(sb->s_bdi, mtd_backing_dev);
	EXPECT_EQ(held(data), 1);
	EXPECT_EQ(ktest_mtd_fs.fills, 1);

	// The same device by number: the same super block, no further reference.
	std::string by_number = "mtd" + std::to_string(data.mtd.index);
	struct super_block *again = mount(by_number.c_str());
	ASSERT_FALSE(IS_ERR(again));
	EXPECT_EQ(again, sb);
	EXPECT_EQ(held(data), 1) << "the second mount dropped its own reference";
	EXPECT_EQ(ktest_mtd_fs.fills, 1);
	ktest_fs_umount(again);
	EXPECT_EQ(held(data), 1);
	ktest_fs_umount(sb);
	settle();
	EXPECT_EQ(held(data), 0) << "the dying super block dropped its reference";
}

TEST_F(mtd_super, numbers_mount_only_when_the_whole_text_is_one)
{
	mtd_ram &third = device(3);
	mtd_ram &sixteenth = device(16);

	struct {
		const char *source;
		const mtd_ram *dev;
	} mounted[] = {{"mtd3", &third}, {"mtd0x10", &sixteenth}, {"mtd020", &sixteenth}};
	for (const auto &c : mounted) {
		struct super_block *sb = mount(c.source);
		ASSERT_FALSE(IS_ERR(sb)) << c.source << " " << PTR_ERR(sb);
		EXPECT_EQ(sb->s_mtd, &c.dev->mtd) << c.source;
		ktest_fs_umount(sb);
		settle();
	}

	// A number that stops early is a path.
	EXPECT_EQ(PTR_ERR(mount("mtd3x")), -ENOENT);
	EXPECT_TRUE(log.contains("MTD: Couldn't look up 'mtd3x': -2")) << log.joined();
	EXPECT_EQ(held(third), 0);
	EXPECT_EQ(PTR_ERR(mount("mtd17")), -ENODEV);
	EXPECT_TRUE(log.contains("MTDSB: Device #17 doesn't appear to exist")) << log.joined();
	EXPECT_EQ(ktest_mtd_fs.fills, 3);
}

TEST_F(mtd_super, refusals_report_why)
{
	mtd_ram &m = registered("only");

	EXPECT_EQ(PTR_ERR(mount(nullptr)), -EINVAL);
	EXPECT_TRUE(log.contains("No source specified"));
	// An unknown name still tries the block path, which fails on its own.
	EXPECT_EQ(PTR_ERR(mount("mtd:nothing")), -ENOENT);
	EXPECT_TRUE(log.contains("MTD: MTD device with name \"nothing\" not found"));
	EXPECT_TRUE(log.contains("MTD: Couldn't look up 'mtd:nothing': -2"));

	// A failing fill leaves no super block and no reference.
	ktest_mtd_fs.fill_error = -EIO;
	EXPECT_EQ(PTR_ERR(mount("mtd:only")), -EIO);
	settle();
	EXPECT_EQ(held(m), 0);
	ktest_mtd_fs.fill_error = 0;
	struct super_block *sb = mount("mtd:only");
	ASSERT_FALSE(IS_ERR(sb));
	EXPECT_EQ(ktest_mtd_fs.fills, 2) << "a new super block, filled again";
	ktest_fs_umount(sb);
	settle();
	EXPECT_EQ(held(m), 0);
}

TEST_F(mtd_super, block_nodes_of_major_31_name_mtd_devices)
{
	mtd_ram &second = device(2);
	ram_bdev mtdblock(MKDEV(MTD_BLOCK_MAJOR, 2), 8, 0, "mtdblock2");
	ram_bdev disk(MKDEV(8, 0), 8, 0, "sdq");

	struct super_block *sb = mount("/dev/mtdblock2");
	ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
	EXPECT_EQ(sb->s_mtd, &second.mtd);
	ktest_fs_umount(sb);
	settle();

	EXPECT_EQ(PTR_ERR(mount("/dev/sdq")), -EINVAL);
	EXPECT_TRUE(log.contains("MTD: Attempt to mount non-MTD device \"/dev/sdq\"")) << log.joined();
	log.clear();
	EXPECT_EQ(PTR_ERR(mount("/dev/sdq", SB_SILENT)), -EINVAL);
	EXPECT_FALSE(log.contains("non-MTD")) << "a silent mount says nothing";
	EXPECT_EQ(held(second), 0);
}

TEST_F(mtd_super, openers_take_a_number_a_name_or_the_read_write_node)
{
	mtd_ram &zero = registered("zero");
	mtd_ram &one = registered("/ronode");
	ASSERT_EQ(one.mtd.index, zero.mtd.index + 1);
	unsigned int rw = (unsigned int)one.mtd.index * 2;
	node("/mtdrw", S_IFCHR, MTD_CHAR_MAJOR, rw);
	node("/ronode", S_IFCHR, MTD_CHAR_MAJOR, rw + 1);
	node("/ro1", S_IFCHR, MTD_CHAR_MAJOR, rw + 1);
	node("/other", S_IFCHR, 1, rw);
	node("/blk", S_IFBLK, MTD_CHAR_MAJOR, rw);

	std::string number = std::to_string(one.mtd.index);
	struct {
		const char *text;
		struct mtd_info *dev;
		long err;
	} cases[] = {
		{number.c_str(), &one.mtd, 0},
		{"zero", &zero.mtd, 0},
		{"/ronode", &one.mtd, 0}, // a device's name, never resolved as the path it also is
		{"/mtdrw", &one.mtd, 0},
		{"/ro1", nullptr, -EINVAL},
		{"/other", nullptr, -EINVAL},
		{"/blk", nullptr, -EINVAL},
		{"/missing", nullptr, -ENOENT},
		{"99", nullptr, -ENODEV},
	};
	for (const auto &c : cases) {
		struct mtd_info *mtd = open_mtd_device(c.text);
		if (c.dev) {
			ASSERT_FALSE(IS_ERR(mtd)) << c.text << " " << PTR_ERR(mtd);
			EXPECT_EQ(mtd, c.dev) << c.text;
			put_mtd_device(mtd);
		} else {
			EXPECT_EQ(PTR_ERR(mtd), c.err) << c.text;
		}
	}
	// The read-only node of device 1 names no device to attach.
	EXPECT_EQ(PTR_ERR(open_mtd_by_chdev("/ronode")), -EINVAL);
	struct mtd_info *mtd = open_mtd_by_chdev("/mtdrw");
	ASSERT_FALSE(IS_ERR(mtd));
	EXPECT_EQ(mtd, &one.mtd);
	put_mtd_device(mtd);
	EXPECT_EQ(held(one), 0);
	EXPECT_EQ(held(zero), 0);
}

} // namespace
