// UBI's messages and assertion reports, data lengths, header and volume
// dumps line by line, the emulated power cut, and the per-device debugfs
// switches and erase-counter listing.
#include <string>
#include <vector>

#include "ubi_test.h"
#include "support/kfs.h"
#include "support/kdebugfs.h"

#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <arch/uaccess.h>

using namespace ubitest;

namespace {

// Fixture shared by the tests below: one debugfs mount serves the whole suite, while the log
// capture starts empty for each test. The static helpers reach a device's debugfs files by device
// number and file name, going through the real open, read and write operations, so a test compares
// plain strings and return codes.
struct ubi_debug : ::testing::Test {
	static inline struct vfsmount *mnt;
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		device_model_init();
		seq_file_init();
		ktest_debugfs_start();
		ASSERT_EQ(dbgfs_root_create(), 0);
		mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", nullptr);
		ASSERT_FALSE(IS_ERR(mnt));
	}
	KlogCapture log;
	void SetUp() override
	{
		host_user_reset();
		log.clear();
	}

	// The lines since the capture, with their levels.
	std::vector<std::pair<int, std::string>> lines() const
	{
		std::vector<std::pair<int, std::string>> out;
		for (const auto &l : log.lines())
			out.emplace_back(l.level, l.text);
		return out;
	}

	// Returns a dentry holding a reference that the caller must drop with dput, or null if any
	// step of the lookup finds nothing. With a null name the result is the device's directory
	// itself, which is how a test checks that the directory is gone.
	static struct dentry *entry(int ubi_num, const char *name)
	{
		struct dentry *root = debugfs_lookup("ubi", nullptr);
		if (!root)
			return nullptr;
		std::string dir = "ubi" + std::to_string(ubi_num);
		struct dentry *d = debugfs_lookup(dir.c_str(), root);
		dput(root);
		if (!d || !name)
			return d;
		struct dentry *f = debugfs_lookup(name, d);
		dput(d);
		return f;
	}
	// The file's text from the start, or the error as "error N".
	static std::string read(int ubi_num, const char *name)
	{
		struct dentry *d = entry(ubi_num, name);
		if (!d)
			return "absent";
		// dentry_open takes its own references on the path, so the lookup's reference can be
		// dropped at once, whether or not the open worked.
		struct path p = {mnt, d};
		struct file *f = dentry_open(&p, O_RDONLY, current_cred());
		dput(d);
		if (IS_ERR(f))
			return "error " + std::to_string(PTR_ERR(f));
		loff_t pos = 0;
		// The file operation is called directly and copies out to a user pointer, so the buffer
		// must be a user address. The test itself may touch that memory only between
		// allow_user_access and prevent_user_access.
		char __user *ubuf = (char __user *)HOST_USER_START;
		std::string s;
		ssize_t r;
		while ((r = f->f_op->read(f, ubuf, 4096, &pos)) > 0) {
			allow_user_access();
			s.append((const char *)ubuf, (size_t)r);
			prevent_user_access();
		}
		fput(f);
		// The final release after fput can be deferred, and the ref_count checks further down need
		// it to have happened by the time this helper returns.
		ktest_vfs_settle();
		// An error in the middle of a file discards the text gathered so far. Open and read
		// failures give the same "error N" form, so callers need not know which of the two steps
		// refused.
		return r < 0 ? "error " + std::to_string(r) : s;
	}
	// What a write of the text returns.
	static ssize_t write(int ubi_num, const char *name, const std::string &text)
	{
		struct dentry *d = entry(ubi_num, name);
		// -1000 cannot be mistaken for a byte count or for an error number the kernel returns, so
		// a missing file stands apart from a refused write.
		if (!d)
			return -1000;
		struct path p = {mnt, d};
		struct file *f = dentry_open(&p, O_WRONLY, current_cred());
		dput(d);
		if (IS_ERR(f))
			return PTR_ERR(f);
		char __user *ubuf = (char __user *)HOST_USER_START;
		allow_user_access();
		memcpy((char *)ubuf, text.data(), text.size());
		prevent_user_access();
		loff_t pos = 0;
		// A single call with no retry, so the test sees exactly the count the handler claims to
		// have consumed.
		ssize_t r = f->f_op->write(f, ubuf, text.size(), &pos);
		fput(f);
		ktest_vfs_settle();
		return r;
	}
};

TEST_F(ubi_debug, messages_carry_the_device_the_level_and_the_reporting_function)
{
	device_under_test d(mtd_ram::NOR, nor_geometry(), 3);
	ubi_msg(d.ubi, "hello %d", 7);
	ubi_warn(d.ubi, "careful %s", "now");
	ubi_err(d.ubi, "broken at %d", 9);
	// The assertion must stay on the line directly below this one, because its report is compared
	// with this number.
	int line = __LINE__ + 1;
	ubi_assert_check(1 + 1 == 3);
	ubi_msg(d.ubi, "and on");
	auto got = lines();
	// Only a lower bound, since the assertion report may add further lines after its first. For
	// that reason the last message is looked up with back() and not by index.
	ASSERT_GE(got.size(), 5u);
	EXPECT_EQ(got[0], std::pair(5, std::string("ubi3: hello 7")));
	EXPECT_EQ(got[1], std::pair(4, std::string("ubi3 warning: TestBody: careful now")));
	EXPECT_EQ(got[2], std::pair(3, std::string("ubi3 error: TestBody: broken at 9")));
	EXPECT_EQ(got[3], std::pair(2, "UBI assert failed in TestBody at " + std::to_string(line) + " (pid " +
					       std::to_string(task_pid_nr(current)) + ")"));
	EXPECT_EQ(got.back(), std::pair(5, std::string("ubi3: and on"))) << "the code goes on after the report";

	// Read-only mode is entered once.
	log.clear();
	ubi_set_ro_mode(d.ubi);
	EXPECT_EQ(d.ubi->ro_mode, 1);
	EXPECT_TRUE(log.contains("ubi3 warning: ubi_set_ro_mode: switch to read-only mode"));
	log.clear();
	ubi_set_ro_mode(d.ubi);
	EXPECT_TRUE(log.lines().empty());
}

TEST_F(ubi_debug, data_length_drops_trailing_0xff_bytes_in_whole_units)
{
	device_under_test nand(mtd_ram::NAND, nand_geometry());
	device_under_test nor(mtd_ram::NOR, nor_geometry());
	// Here last is the index of the final byte that is not 0xFF, with -1 for a buffer that is all
	// 0xFF. The length is last + 1 rounded up to the unit: index 511 gives 512, index 512 gives
	// 513 and so 1024, and with unit 1 index 100 gives 101.
	struct {
		struct ubi_device *ubi;
		int unit, last, result;
	} cases[] = {
		{nand.ubi, 512, 100, 512}, {nand.ubi, 512, -1, 0},     {nand.ubi, 512, 511, 512}, {nand.ubi, 512, 512, 1024},
		{nand.ubi, 512, 2047, 2048}, {nand.ubi, 512, 0, 512}, {nor.ubi, 1, 100, 101},     {nor.ubi, 1, -1, 0},
	};
	for (const auto &c : cases) {
		c.ubi->min_io_size = c.unit;
		std::vector<u8> buf(2048, 0xFF);
		if (c.last >= 0) {
			// Byte 0 is set as well, so the 0xFF bytes between it and the last one must be kept:
			// only the trailing run is dropped.
			buf[0] = 0;
			buf[(size_t)c.last] = 0x12;
		}
		EXPECT_EQ(ubi_calc_data_len(c.ubi, buf.data(), 2048), c.result) << c.unit << " " << c.last;
	}
	EXPECT_TRUE(ubi_all_bytes_are("\x5a\x5a\x5a", 0x5a, 3));
	EXPECT_FALSE(ubi_all_bytes_are("\x5a\x5a\x5b", 0x5a, 3));
}

TEST_F(ubi_debug, header_dumps_line_by_line)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	struct ubi_ec_hdr ec = d.ec_hdr(99);
	dump_ec_hdr(&ec);
	char crc[16];
	snprintf(crc, sizeof(crc), "%#08x", be32_to_cpu(ec.hdr_crc));
	const std::vector<std::string> ec_lines = {
		"Erase counter header dump:", "\tmagic          0x55424923", "\tversion        1",
		"\tec             99",         "\tvid_hdr_offset 64",         "\tdata_offset    128",
		"\timage_seq      4660",       std::string("\thdr_crc        ") + crc, "erase counter header hexdump:",
	};
	auto got = lines();
	// The two extra lines are the hexdump: a 64-byte header at 32 bytes a row, hence the offsets
	// 00000000 and 00000020. They are logged at level 7, the decoded fields at level 3.
	ASSERT_EQ(got.size(), ec_lines.size() + 2) << log.joined();
	for (size_t i = 0; i < ec_lines.size(); i++)
		EXPECT_EQ(got[i], std::pair(3, ec_lines[i]));
	EXPECT_EQ(got[9].first, 7);
	// Fields are big-endian on flash: the magic 55 42 49 23, version 01, three zero bytes, then
	// the 64-bit erase counter ending in 63, which is 99.
	EXPECT_EQ(got[9].second.rfind("00000000: 55 42 49 23 01 00 00 00 00 00 00 00 00 00 00 63", 0), 0u) << got[9].second;
	EXPECT_NE(got[9].second.find("UBI#"), std::string::npos) << "the ASCII column";
	EXPECT_EQ(got[10].first, 7);
	EXPECT_EQ(got[10].second.rfind("00000020: ", 0), 0u);

	log.clear();
	struct ubi_vid_hdr vid = d.vid_hdr();
	vid.data_crc = cpu_to_be32(0xDEADBEEF);
	dump_vid_hdr(&vid);
	snprintf(crc, sizeof(crc), "%08x", be32_to_cpu(vid.hdr_crc));
	const std::vector<std::string> vid_lines = {
		"Volume identifier header dump:", "\tmagic     55424921", "\tversion   1", "\tvol_type  1",
		"\tcopy_flag 0",  "\tcompat    0", "\tvol_id    1", "\tlnum      3", "\tdata_size 0", "\tused_ebs  0",
		"\tdata_pad  0",  "\tsqnum     42", std::string("\thdr_crc   ") + crc, "Volume identifier header hexdump:",
	};
	got = lines();
	ASSERT_EQ(got.size(), vid_lines.size() + 2) << log.joined();
	for (size_t i = 0; i < vid_lines.size(); i++)
		EXPECT_EQ(got[i], std::pair(3, vid_lines[i]));
	EXPECT_EQ(got[14].first, 7);
	// The hexdump writes its bytes apart, as in "de ad be ef", so this search would match only a
	// decoded field line.
	EXPECT_FALSE(log.contains("deadbeef")) << "the data CRC is not printed";
}

TEST_F(ubi_debug, a_volume_dump_prints_a_name_only_when_its_length_agrees)
{
	struct ubi_volume vol = {};
	vol.vol_id = 4;
	vol.vol_type = 3;
	// 2^33 does not fit in 32 bits, so a dump that cut the value short would fail the used_bytes
	// check.
	vol.used_bytes = 1ll << 33;
	// Nine bytes, to include the terminator. The real length is 8, so of the lengths tried only
	// name_len 8 agrees; 3 is too short, 9 too long, and 128 is beyond UBI's limit of 127.
	memcpy(vol.name, "abcdefgh", 9);
	struct {
		int name_len;
		const char *line;
	} cases[] = {
		{8, "\tname            abcdefgh"},
		{3, "\t1st 5 characters of name: abcde"},
		{9, "\t1st 5 characters of name: abcde"},
		{128, "\t1st 5 characters of name: abcde"},
	};
	for (const auto &c : cases) {
		vol.name_len = c.name_len;
		log.clear();
		dump_vol_info(&vol);
		auto got = lines();
		ASSERT_EQ(got.size(), 15u);
		EXPECT_EQ(got[0].second, "Volume information dump:");
		EXPECT_EQ(got[1].second, "\tvol_id          4");
		EXPECT_EQ(got[9].second, "\tused_bytes      8589934592");
		EXPECT_EQ(got[14], std::pair(3, std::string(c.line))) << c.name_len;
	}
}

TEST_F(ubi_debug, a_power_cut_drops_the_header_write_after_the_armed_count)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	d.ubi->dbg.tst_emulate_power_cut = UBI_POWER_CUT_EC;
	// Equal bounds leave nothing to chance. The first EC header write finds the counter at 0, sets
	// it to 3 and goes through; the writes to PEBs 1 and 2 pass, and the one to PEB 3 triggers the
	// cut.
	d.ubi->dbg.tst_emulate_power_cut_min = d.ubi->dbg.tst_emulate_power_cut_max = 3;
	auto *ec = (struct ubi_ec_hdr *)kzalloc(64, GFP_KERNEL);
	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(d.ubi, GFP_KERNEL);
	vidb->hdr->vol_type = UBI_VID_DYNAMIC;

	EXPECT_EQ(ubi_io_write_ec_hdr(d.ubi, 0, ec), 0) << "arms the counter";
	EXPECT_EQ(d.ubi->dbg.power_cut_counter, 3u);
	// VID header writes are not counted unless their bit is set.
	EXPECT_EQ(ubi_io_write_vid_hdr(d.ubi, 0, vidb), 0);
	EXPECT_EQ(d.ubi->dbg.power_cut_counter, 3u);
	EXPECT_EQ(ubi_io_write_ec_hdr(d.ubi, 1, ec), 0);
	EXPECT_EQ(ubi_io_write_ec_hdr(d.ubi, 2, ec), 0);
	EXPECT_FALSE(log.contains("power cut"));
	EXPECT_EQ(ubi_io_write_ec_hdr(d.ubi, 3, ec), -EROFS) << "the third after arming";
	EXPECT_TRUE(log.contains("ubi0: XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX"));
	EXPECT_TRUE(log.contains("switch to read-only mode"));
	EXPECT_EQ(d.ubi->ro_mode, 1);
	EXPECT_TRUE(ubi_all_bytes_are(d.flash(3), 0xFF, 64)) << "the write never happened";
	// The buffer was handed over zeroed, so the magic on flash was filled in by the write itself.
	EXPECT_EQ(memcmp(d.flash(2), "UBI#", 4), 0);
	// Refused because the device is now read-only; the VID bit is still not set in the mask.
	EXPECT_EQ(ubi_io_write_vid_hdr(d.ubi, 4, vidb), -EROFS) << "and nothing is written after it";

	// VID header writes alone: the bounds draw a count between them.
	device_under_test e(mtd_ram::NOR, nor_geometry(), 1);
	e.ubi->dbg.tst_emulate_power_cut = UBI_POWER_CUT_VID;
	e.ubi->dbg.tst_emulate_power_cut_min = 2;
	e.ubi->dbg.tst_emulate_power_cut_max = 5;
	EXPECT_EQ(ubi_io_write_ec_hdr(e.ubi, 0, ec), 0);
	EXPECT_EQ(e.ubi->dbg.power_cut_counter, 0u) << "EC header writes are not counted";
	EXPECT_EQ(ubi_io_write_vid_hdr(e.ubi, 0, vidb), 0);
	EXPECT_GE(e.ubi->dbg.power_cut_counter, 2u);
	// The upper bound is exclusive: with 2 and 5 the count is 2, 3 or 4.
	EXPECT_LT(e.ubi->dbg.power_cut_counter, 5u);
	kfree(ec);
	ubi_vid_buf_free(vidb);
}

TEST_F(ubi_debug, debugfs_switches_read_and_write_as_digits_and_numbers)
{
	device_under_test d(mtd_ram::NAND, nand_geometry(), 1);
	// The debugfs files find their device by its number when used, so it has to be published
	// before they are opened.
	d.publish();
	ASSERT_EQ(dbgfs_dev_create(d.ubi), 0);
	EXPECT_STREQ(d.ubi->dbg.dir_name, "ubi1");

	const char *bits[] = {"chk_gen", "chk_io", "chk_fastmap", "tst_disable_bgt", "tst_emulate_bitflips",
			      "tst_emulate_io_failures"};
	for (const char *name : bits) {
		struct dentry *f = entry(1, name);
		ASSERT_NE(f, nullptr) << name;
		EXPECT_EQ(d_inode(f)->i_mode & 0777, 0600u) << name;
		dput(f);
		EXPECT_EQ(read(1, name), "0\n") << name;
		EXPECT_EQ(write(1, name, "2"), -EINVAL) << name;
		// Only the first character decides, yet the whole length is reported as consumed, so 4
		// comes back and the switch reads 1.
		EXPECT_EQ(write(1, name, "1abc"), 4) << name;
		EXPECT_EQ(read(1, name), "1\n") << name;
	}
	EXPECT_TRUE(d.ubi->dbg.chk_gen && d.ubi->dbg.chk_io && d.ubi->dbg.chk_fastmap && d.ubi->dbg.tst_disable_bgt &&
		    d.ubi->dbg.tst_emulate_bitflips && d.ubi->dbg.tst_emulate_io_failures);
	EXPECT_EQ(write(1, "chk_io", "0\n"), 2);
	EXPECT_FALSE(d.ubi->dbg.chk_io);
	EXPECT_TRUE(d.ubi->dbg.chk_gen) << "one switch per file";

	// Each row is a write, its return value and what the file reads afterwards. 0x7 masked to two
	// bits is 3, and -2 ends in binary 10, which is 2. "010" is taken as octal, giving 8. The
	// eight-digit text returns 8 although only seven digits reach the value.
	struct {
		const char *file, *text;
		ssize_t result;
		const char *after;
	} numbers[] = {
		{"tst_emulate_power_cut", "0x7", 3, "3\n"}, // the low two bits
		{"tst_emulate_power_cut", "-2", 2, "2\n"},
		{"tst_emulate_power_cut", "x", -EINVAL, "2\n"},
		{"tst_emulate_power_cut_min", "010\n", 4, "8\n"},
		{"tst_emulate_power_cut_min", "-1", -EINVAL, "8\n"},
		{"tst_emulate_power_cut_max", "12345678", 8, "1234567\n"}, // at most 7 bytes are read
		{"tst_emulate_power_cut_max", "abc", -EINVAL, "1234567\n"},
	};
	// The rows depend on their order: a refused write must leave the value set by an earlier row
	// for the same file.
	for (const auto &n : numbers) {
		EXPECT_EQ(write(1, n.file, n.text), n.result) << n.file << " " << n.text;
		EXPECT_EQ(read(1, n.file), n.after) << n.file << " " << n.text;
	}
	EXPECT_EQ(d.ubi->dbg.tst_emulate_power_cut_min, 8u);

	struct dentry *info = entry(1, "detailed_erase_block_info");
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(d_inode(info)->i_mode & 0777, 0400u);
	dput(info);
	EXPECT_EQ(d.ubi->ref_count, 0) << "every read gave the device back";

	// A device that went away.
	ubi_devices[1] = nullptr;
	EXPECT_EQ(read(1, "chk_gen"), "error " + std::to_string(-ENODEV));
	EXPECT_EQ(write(1, "chk_gen", "0"), -ENODEV);
	EXPECT_EQ(read(1, "detailed_erase_block_info"), "error " + std::to_string(-ENODEV));
	// The device is put back first, so that the dead flag alone explains the next failure.
	d.publish();
	d.ubi->dead = true;
	EXPECT_EQ(read(1, "chk_gen"), "error " + std::to_string(-ENODEV));
	d.ubi->dead = false;

	dbgfs_dev_remove(d.ubi);
	EXPECT_EQ(entry(1, nullptr), nullptr);
}

TEST_F(ubi_debug, the_erase_counter_list_skips_bad_pebs_and_pebs_without_a_counter)
{
	device_under_test d(mtd_ram::NAND, nand_geometry(), 2);
	d.publish();
	ASSERT_EQ(dbgfs_dev_create(d.ubi), 0);
	// The listing without wear-levelling entries at all.
	EXPECT_EQ(read(2, "detailed_erase_block_info"), "physical_block_number\terase_count\n");

	std::vector<struct ubi_wl_entry> entries((size_t)d.ubi->peb_count);
	std::vector<struct ubi_wl_entry *> table((size_t)d.ubi->peb_count, nullptr);
	for (int i = 0; i < d.ubi->peb_count; i++) {
		entries[(size_t)i].pnum = i;
		entries[(size_t)i].ec = 100 + i;
		table[(size_t)i] = &entries[(size_t)i];
	}
	// Three different reasons to be skipped: PEB 3 has a negative counter, PEB 5 has no entry, and
	// PEB 1 is bad. That leaves 0, 2, 4, 6 and 7 of the eight.
	entries[3].ec = -1;
	table[5] = nullptr;
	d.ram->bad.insert(1);
	d.ubi->peb_entries = table.data();

	std::string want = "physical_block_number\terase_count\n";
	for (int pnum : {0, 2, 4, 6, 7}) {
		char line[64];
		snprintf(line, sizeof(line), "%-22d\t%-11d\n", pnum, 100 + pnum);
		want += line;
	}
	EXPECT_EQ(read(2, "detailed_erase_block_info"), want);
	EXPECT_EQ(d.ubi->ref_count, 0) << "released with the file";

	// A query that fails ends the listing with its error.
	d.ram->mtd.block_isbad = [](struct mtd_info *, loff_t ofs) { return ofs >= 4 * 0x20000 ? -EIO : 0; };
	// With PEBs of 0x20000 bytes the replaced query fails from PEB 4 on, so the error arises
	// partway through the listing.
	EXPECT_EQ(read(2, "detailed_erase_block_info"), "error " + std::to_string(-EIO));

	// The table belongs to a local vector that is destroyed before the device, so the pointer must
	// be cleared while it is still valid.
	d.ubi->peb_entries = nullptr;
	dbgfs_dev_remove(d.ubi);
}

} // namespace
