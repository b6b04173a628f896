// Serial NOR extras on the chip model: block protection through the BP
// bits, the security registers as the user OTP area, the "spi-nor"
// sysfs group and debugfs files, and the vendor and part hooks.
#include "spi_nor_test.h"
#include "support/kdebugfs.h"

#include <functional>
#include <set>

#include <zelvo/debugfs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sysfs.h>

using namespace spitest;

namespace {

constexpr u64 KiB = 1024;
const std::vector<u8> W25Q128JWM = {0xef, 0x80, 0x18};
const std::vector<u8> W25Q32DW = {0xef, 0x60, 0x16};

// The tests share one pattern: attach() puts a chip model on the bus, scan() lets the driver
// identify it, and chip->log then shows which commands a call really sent. A test that goes
// through several chips has to call TearDown() itself before the next attach().
struct SpiNorExtras : SpiNor {
	// The user range is mapped before the large chip arrays can take its place.
	static void SetUpTestSuite()
	{
		SpiNor::SetUpTestSuite();
		host_user_reset();
		seq_file_init();
		ktest_debugfs_start();
	}
	// Runs one of the MTD lock callbacks inside run() and hands its result back. The starting
	// value 1 differs from the 0 and the negative errors that the lock and unlock cases expect.
	int locking(int (*op)(struct mtd_info *, loff_t, u64), u64 ofs, u64 len)
	{
		int ret = 1;
		run([&] { ret = op(&nor->mtd, (loff_t)ofs, len); });
		return ret;
	}
};

/* ---- block protection ---- */

TEST_F(SpiNorExtras, the_bp_values_of_a_16_mib_chip)
{
	attach(W25Q128JWM, 16 * MiB);
	ASSERT_EQ(scan(), 0) << ops();
	ASSERT_EQ(nor->mtd.lock, spi_nor_mtd_lock);
	// With three BP bits each value doubles the one before, ending at the whole chip for 7. Seven
	// sizes from 16 MiB down leave 16 MiB / 64 = 256 KiB for the value 1.
	EXPECT_EQ(spi_nor_min_prot_len(nor), 256 * KiB);
	// The BP value sits in bits 2 to 4, so 0x18 is BP 6 and protects 256 KiB << 5 = 8 MiB, counted
	// from the top of the chip. With four bits the base is 64 KiB: 0x20 is then BP 8, which gives
	// 64 KiB << 7 = 8 MiB again, and 0x44 is BP 9, the whole 16 MiB.
	struct Case {
		u8 sr;
		u32 extra_flags;
		u64 ofs, len;
	} cases[] = {
		{0x00, 0, 0, 0},
		{0x04, 0, 16 * MiB - 256 * KiB, 256 * KiB},
		{0x18, 0, 8 * MiB, 8 * MiB},
		{0x1c, 0, 0, 16 * MiB},
		{0x04 | 0x20, 0, 0, 256 * KiB}, // the top/bottom bit moves the range to the bottom
		// Four BP bits: 14 slots, so the minimum is one 64 KiB sector.
		{0x20, SNOR_F_HAS_4BIT_BP, 8 * MiB, 8 * MiB},
		// Bit 6 stands for BP bit 3; bit 5 is then not a BP bit.
		{0x40, SNOR_F_HAS_4BIT_BP | SNOR_F_HAS_SR_BP3_BIT6, 8 * MiB, 8 * MiB},
		{0x44, SNOR_F_HAS_4BIT_BP | SNOR_F_HAS_SR_BP3_BIT6, 0, 16 * MiB},
		{0x04, SNOR_F_HAS_4BIT_BP | SNOR_F_HAS_SR_BP3_BIT6, 16 * MiB - 64 * KiB, 64 * KiB}, // bit 6 clear: BP 1
	};
	// Each case starts again from the flags that scan() found, so the extra BP flags of one case
	// do not leak into the next.
	u32 flags = nor->flags;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.sr);
		nor->flags = flags | c.extra_flags;
		if (c.extra_flags)
			nor->flags &= ~SNOR_F_HAS_SR_TB; // bits 5 and 6 are BP bits here
		// Both outputs start at a value that no case expects, so even the unprotected case has to
		// write its zeros.
		u64 ofs = 1, len = 1;
		spi_nor_locked_range(nor, c.sr, &ofs, &len);
		EXPECT_EQ(ofs, c.ofs);
		EXPECT_EQ(len, c.len);
	}
}

TEST_F(SpiNorExtras, lock_and_unlock_requests)
{
	// Expected bytes combine bit 7, the top/bottom bit 0x20 and the BP value in bits 2 to 4.
	// Locking the top 4 MiB needs 256 KiB << 4, which is BP 5 or 0x14, and 0x94 with bit 7.
	// Unlocking 1 to 2 MiB of 0xb0 (the bottom 2 MiB) leaves 1 MiB, BP 3, hence 0xac. Bit 7 stays
	// out for the node without a write-protect pin and is cleared when nothing remains locked.
	struct Case {
		const char *what;
		const char *node;
		// False takes the top/bottom flag away after the scan, which leaves the driver no way to
		// express a range at the bottom.
		bool tb;
		u8 sr;
		bool lock;
		u64 ofs, len;
		// A request has to leave one range at an end of the chip whose length is a BP step.
		// Locking 4 to 12 MiB on top of 8 to 16 MiB would need 12 MiB, between the 8 and 16 MiB
		// steps, so it is refused instead of being rounded.
		int ret;
		int written; // the status byte written, or -1 for no write
	} cases[] = {
		{"lock the top 4 MiB", nullptr, true, 0x00, true, 12 * MiB, 4 * MiB, 0, 0x94},
		{"no write-protect pin", "/no-wp-flash", true, 0x00, true, 12 * MiB, 4 * MiB, 0, 0x14},
		{"bottom without a top/bottom bit", nullptr, false, 0x00, true, 0, 4 * MiB, -EINVAL, -1},
		{"bottom with a top/bottom bit", nullptr, true, 0x00, true, 0, 4 * MiB, 0, 0xb4},
		{"the whole chip", nullptr, true, 0x00, true, 0, 16 * MiB, 0, 0x9c},
		{"a length below the minimum", nullptr, true, 0x00, true, 16 * MiB - 64 * KiB, 64 * KiB, -EINVAL, -1},
		{"already locked", nullptr, true, 0x98, true, 12 * MiB, 4 * MiB, 0, -1},
		{"locking more than is locked", nullptr, true, 0x98, true, 0, 16 * MiB, 0, 0x9c},
		{"a length between two steps", nullptr, true, 0x00, true, 4 * MiB, 12 * MiB, -EINVAL, -1},
		{"growing the top by less than a step", nullptr, true, 0x98, true, 4 * MiB, 8 * MiB, -EINVAL, -1},
		{"growing the top by a step", nullptr, true, 0x98, true, 0, 8 * MiB, 0, 0x9c},
		{"a hole in the protected top", nullptr, true, 0x98, false, 10 * MiB, 1 * MiB, -EINVAL, -1},
		{"unlock the bottom half of the top", nullptr, true, 0x98, false, 8 * MiB, 4 * MiB, 0, 0x94},
		{"unlock everything", nullptr, true, 0x9c, false, 0, 16 * MiB, 0, 0x00},
		{"unlock the top half of the locked bottom", nullptr, true, 0xb0, false, 1 * MiB, 1 * MiB, 0, 0xac},
		{"already unlocked", nullptr, true, 0x94, false, 0, 4 * MiB, 0, -1},
		{"zero length", nullptr, true, 0x00, true, 0, 0, 0, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		attach(W25Q128JWM, 16 * MiB);
		ASSERT_EQ(scan(nullptr, c.node), 0);
		if (!c.tb)
			nor->flags &= ~SNOR_F_HAS_SR_TB;
		// The starting status is set behind the driver's back after the scan, and the log is
		// emptied, so the counts below cover the lock or unlock request alone.
		chip->sr = c.sr;
		chip->log.clear();
		EXPECT_EQ(locking(c.lock ? spi_nor_mtd_lock : spi_nor_mtd_unlock, c.ofs, c.len), c.ret);
		// Without a write the status must also be unchanged. This covers both refused requests and
		// those that already hold: locking 12 to 16 MiB while 0x98 protects 8 to 16 MiB returns 0
		// and sends no status write.
		if (c.written < 0) {
			EXPECT_EQ(chip->count(0x01), 0u) << ops();
			EXPECT_EQ(chip->sr, c.sr);
		} else {
			EXPECT_EQ(chip->count(0x01), 1u) << ops();
			EXPECT_EQ(chip->sr, (u8)c.written);
		}
		TearDown();
		// gtest calls TearDown() once more after the test body, so spi must not go on naming the
		// device that was just taken down.
		spi = nullptr;
	}

	// A status read that fails is the answer, and nothing is written.
	for (bool lock : { true, false }) {
		SCOPED_TRACE(lock ? "lock" : "unlock");
		attach(W25Q128JWM, 16 * MiB);
		ASSERT_EQ(scan(), 0);
		// Both starting values make the request need a change, so a missing write comes from the
		// failed read and not from there being nothing to do.
		chip->sr = lock ? 0x00 : 0x9c;
		chip->log.clear();
		// The first transmitted byte is the opcode. Only status reads (0x05) fail, and other
		// transfers set the error back to 0, so a status write sent in spite of the failure would
		// still reach the chip and be counted.
		m->on_transfer = [this](struct spi_transfer *t) {
			m->fail_with = t->tx_buf && ((const u8 *)t->tx_buf)[0] == 0x05 ? -EIO : 0;
		};
		EXPECT_EQ(locking(lock ? spi_nor_mtd_lock : spi_nor_mtd_unlock, 12 * MiB, 4 * MiB), -EIO);
		// The hook and its error are removed before TearDown(), so that neither carries over into
		// the next round.
		m->on_transfer = nullptr;
		m->fail_with = 0;
		EXPECT_EQ(chip->count(0x01), 0u) << ops();
		EXPECT_EQ(chip->sr, lock ? 0x00 : 0x9c);
		TearDown();
		spi = nullptr;
	}
}

TEST_F(SpiNorExtras, is_locked_follows_the_status_register)
{
	attach(W25Q128JWM, 16 * MiB);
	ASSERT_EQ(scan(), 0);
	chip->sr = 0x98; // the top 8 MiB
	EXPECT_EQ(locking(spi_nor_mtd_is_locked, 8 * MiB, 8 * MiB), 1);
	// The two bytes straddle the lower edge of the protected range, one on each side. A range that
	// is only partly protected counts as not locked.
	EXPECT_EQ(locking(spi_nor_mtd_is_locked, 8 * MiB - 1, 2), 0);
	// An empty range counts as locked even at offset 0, which lies outside the protected half.
	EXPECT_EQ(locking(spi_nor_mtd_is_locked, 0, 0), 1);
}

/* ---- one-time-programmable regions ---- */

struct SpiNorOtp : SpiNorExtras {
	// The chip has three 256-byte security registers at chip addresses 0x1000, 0x2000 and 0x3000,
	// which MTD users see as one run of offsets 0 to 767. They are filled with a pattern so that a
	// write to the wrong place, or one byte too many, shows up. The log is cleared so that the
	// tests count their own commands and not those of the scan.
	void SetUp() override
	{
		SpiNorExtras::SetUp();
		attach(W25Q32DW, 4 * MiB);
		ASSERT_EQ(scan(), 0) << ops();
		ASSERT_NE(nor->mtd.read_user_prot_reg, nullptr);
		for (size_t i = 0; i < chip->secr.size(); i++)
			chip->secr[i] = (u8)(i * 7 + 3);
		chip->log.clear();
	}
};

TEST_F(SpiNorOtp, region_information)
{
	// Regions count from 0 and each has its own lock bit in this register: 0x10 for region 1 and
	// 0x20 for region 2.
	chip->cr = 0x10; // region 1 locked
	struct otp_info info[4] = {};
	size_t retlen = 0;
	int ret = 1;
	// Three entries of 12 bytes need 36 bytes. With room for 35 the call fails as a whole and
	// reports length 0, instead of returning the two entries that would fit.
	run([&] { ret = nor->mtd.get_user_prot_info(&nor->mtd, 35, &retlen, info); });
	EXPECT_EQ(ret, -ENOSPC);
	EXPECT_EQ(retlen, 0u);
	run([&] { ret = nor->mtd.get_user_prot_info(&nor->mtd, 36, &retlen, info); });
	ASSERT_EQ(ret, 0);
	EXPECT_EQ(retlen, 36u);
	const u32 want[3][3] = {{0, 256, 0}, {256, 256, 1}, {512, 256, 0}};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(info[i].start, want[i][0]);
		EXPECT_EQ(info[i].length, want[i][1]);
		EXPECT_EQ(info[i].locked, want[i][2]);
	}
}

TEST_F(SpiNorOtp, reads_are_cut_at_the_end_and_addressed_per_region)
{
	std::vector<u8> buf(1000, 0);
	size_t retlen = 0;
	int ret = 1;
	// 700 lies 188 bytes into region 2, which begins at 512, so the command goes to 0x3000 + 188.
	// Of the 1000 bytes asked for, 768 - 700 = 68 exist, and the shortened read is a success.
	run([&] { ret = nor->mtd.read_user_prot_reg(&nor->mtd, 700, 1000, &retlen, buf.data()); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(retlen, 68u);
	ASSERT_EQ(chip->count(0x48), 1u);
	EXPECT_EQ(chip->with(0x48)[0].addr, 0x3000u + 188);
	EXPECT_EQ(chip->with(0x48)[0].len, 68u);
	EXPECT_EQ(memcmp(buf.data(), &chip->secr[0x3000 + 188], 68), 0);
	// At or past the end: nothing.
	retlen = 0;
	run([&] { ret = nor->mtd.read_user_prot_reg(&nor->mtd, 768, 10, &retlen, buf.data()); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(retlen, 0u);
	// The count is still that of the earlier read, so a read at the end returns without sending a
	// command.
	EXPECT_EQ(chip->count(0x48), 1u);
}

TEST_F(SpiNorOtp, writes_stop_at_region_ends_and_locked_regions_refuse)
{
	std::vector<u8> data(300, 0x00);
	size_t retlen = 0;
	int ret = 1;
	// The range 200 to 499 crosses the region boundary at 256 and must become two programs: 56
	// bytes at 0x1000 + 200, then 244 at 0x2000. The regions are not adjacent in chip addresses,
	// so one command could not cover both.
	run([&] { ret = nor->mtd.write_user_prot_reg(&nor->mtd, 200, 300, &retlen, data.data()); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(retlen, 300u);
	auto w = chip->with(0x42);
	ASSERT_EQ(w.size(), 2u) << ops();
	EXPECT_EQ(w[0].addr, 0x1000u + 200);
	EXPECT_EQ(w[0].len, 56u);
	EXPECT_EQ(w[1].addr, 0x2000u);
	EXPECT_EQ(w[1].len, 244u);
	EXPECT_EQ(chip->secr[0x1000 + 255], 0);
	EXPECT_EQ(chip->secr[0x2000 + 243], 0);
	// The first byte past the write keeps its pattern value: index 0x2000 + 244 was filled with
	// 0xaf.
	EXPECT_NE(chip->secr[0x2000 + 244], 0);

	chip->cr = 0x20; // region 2 locked
	chip->log.clear();
	retlen = 0;
	// Offsets 400 to 599 begin in the open region 1 and end in the locked region 2. The locks are
	// checked for the whole range before anything is sent, so not even the part in region 1 is
	// written and no write enable (0x06) goes out.
	run([&] { ret = nor->mtd.write_user_prot_reg(&nor->mtd, 400, 200, &retlen, data.data()); });
	EXPECT_EQ(ret, -EROFS);
	EXPECT_EQ(retlen, 0u);
	EXPECT_EQ(chip->count(0x42), 0u);
	EXPECT_EQ(chip->count(0x06), 0u);
}

TEST_F(SpiNorOtp, locking_takes_whole_regions)
{
	int ret = 1;
	// The four ranges fail for different reasons: a length that is not a whole region, a start
	// inside a region, an end at 1024 past the last region, and a negative offset.
	for (auto [ofs, len] : {std::pair<loff_t, size_t>{256, 100}, {100, 256}, {512, 512}, {-256, 256}}) {
		run([&] { ret = nor->mtd.lock_user_prot_reg(&nor->mtd, ofs, len); });
		EXPECT_EQ(ret, -EINVAL) << ofs << " " << len;
	}
	EXPECT_EQ(chip->count(0x01), 0u);
	run([&] { ret = nor->mtd.lock_user_prot_reg(&nor->mtd, 256, 256); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(chip->cr, 0x10);
	ASSERT_EQ(chip->count(0x01), 1u);
	// The write is checked by reading both registers back.
	auto wr = std::find_if(chip->log.begin(), chip->log.end(), [](const auto &c) { return c.opcode == 0x01; });
	// Collects the register reads that follow the status write. Other opcodes add nothing to the
	// string, so a command between the two reads would not hide the pair.
	std::string after;
	for (auto it = wr + 1; it != chip->log.end(); ++it)
		after += it->opcode == 0x05 ? "sr " : it->opcode == 0x35 ? "cr " : "";
	EXPECT_NE(after.find("sr cr"), std::string::npos) << ops();
	// A locked region cannot be erased or unlocked by writing the bit back.
	run([&] { ret = nor->mtd.erase_user_prot_reg(&nor->mtd, 256, 256); });
	EXPECT_EQ(ret, -EROFS);
	EXPECT_EQ(chip->count(0x44), 0u);
	// The lock holds for one region: with region 1 locked, region 2 can still be erased, at its
	// own address 0x3000.
	run([&] { ret = nor->mtd.erase_user_prot_reg(&nor->mtd, 512, 256); });
	EXPECT_EQ(ret, 0);
	ASSERT_EQ(chip->count(0x44), 1u);
	EXPECT_EQ(chip->with(0x44)[0].addr, 0x3000u);
	EXPECT_EQ(chip->secr[0x3000 + 17], 0xff);
	// Registers that cannot be erased refuse before any command.
	struct spi_nor_otp_ops no_erase = *nor->params->otp.ops;
	no_erase.erase = nullptr;
	const struct spi_nor_otp_ops *kept = nor->params->otp.ops;
	nor->params->otp.ops = &no_erase;
	run([&] { ret = nor->mtd.erase_user_prot_reg(&nor->mtd, 512, 256); });
	// The copy lives on this test's stack while nor is still in use during TearDown(), so the
	// original table has to go back.
	nor->params->otp.ops = kept;
	EXPECT_EQ(ret, -EOPNOTSUPP);
	EXPECT_EQ(chip->count(0x44), 1u);
}

TEST_F(SpiNorOtp, a_region_size_not_a_power_of_two_installs_nothing)
{
	// The layout is static because nor->params keeps a pointer to it after the test body has
	// returned.
	static const struct spi_nor_otp_layout odd = {100, 0x1000, 0x1000, 3};
	nor->params->otp.org = &odd;
	// SetUp() has already scanned the chip and installed the callbacks. They are cleared here so
	// that a null pointer afterwards shows that the second call left them alone.
	nor->mtd.read_user_prot_reg = nullptr;
	nor->mtd.get_user_prot_info = nullptr;
	log.clear();
	spi_nor_set_mtd_otp(nor);
	EXPECT_EQ(nor->mtd.read_user_prot_reg, nullptr);
	EXPECT_EQ(nor->mtd.get_user_prot_info, nullptr);
	EXPECT_TRUE(logged("WARNING"));
}

/* ---- the sysfs group and the debugfs files ---- */

struct SpiNorFiles : SpiNorExtras {
	// One debugfs mount is kept for the whole suite and is not made again if the suite is set up a
	// second time.
	static inline struct vfsmount *mnt;
	static void SetUpTestSuite()
	{
		SpiNorExtras::SetUpTestSuite();
		if (!mnt)
			mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", nullptr);
		ASSERT_FALSE(IS_ERR_OR_NULL(mnt));
	}
	const struct attribute_group *group() const { return spi_nor_sysfs_groups[0]; }
	// The file's text, or "hidden" when the group does not show it.
	std::string show(const char *name)
	{
		// The attribute list ends with a null pointer. Visibility is asked before show(), as sysfs
		// does when it creates the files, so a hidden file is never read.
		for (int i = 0; group()->attrs[i]; i++) {
			struct attribute *a = group()->attrs[i];
			if (strcmp(a->name, name))
				continue;
			if (!group()->is_visible(&spi->dev.kobj, a, i))
				return "hidden";
			// sysfs hands show() a whole page, and sysfs_emit() expects the buffer to be page
			// aligned. Being static keeps the 4 KiB off the stack, and the text is copied out
			// before the next call reuses it.
			alignas(4096) static char page[4096];
			// The group holds pointers to the plain attribute embedded in each device_attribute,
			// and show() belongs to the outer structure.
			struct device_attribute *da = container_of(a, struct device_attribute, attr);
			ssize_t n = da->show(&spi->dev, da, page);
			return n < 0 ? "error" : std::string(page, (size_t)n);
		}
		return "no such file";
	}
	// The string is cut to what the read returned, so a request for 4096 bytes yields the size of
	// the whole table. Both an error and a read at the end give an empty string.
	std::string sfdp(loff_t off, size_t count)
	{
		struct bin_attribute *b = group()->bin_attrs[0];
		if (!group()->is_bin_visible(&spi->dev.kobj, b, 0))
			return "hidden";
		std::string s(count, '\0');
		ssize_t n = b->read(nullptr, &spi->dev.kobj, b, s.data(), off, count);
		s.resize(n < 0 ? 0 : (size_t)n);
		return s;
	}
	// Reads a file from the directory that bears the device's name, or gives "missing" when the
	// directory or the file is not there. Each lookup returns a reference that has to be dropped,
	// and dput() accepts null, so the same releases serve both outcomes.
	std::string debug(const char *file)
	{
		struct dentry *root = debugfs_lookup("spi-nor", nullptr);
		EXPECT_NE(root, nullptr);
		if (!root)
			return "";
		struct dentry *dir = debugfs_lookup(dev_name(&spi->dev), root);
		struct dentry *d = dir ? debugfs_lookup(file, dir) : nullptr;
		std::string s = d ? ktest_debugfs_read(mnt, d) : "missing";
		dput(d);
		dput(dir);
		dput(root);
		ktest_vfs_settle();
		return s;
	}
};

TEST_F(SpiNorFiles, sysfs_files_by_what_was_learned)
{
	// A chip that only SFDP describes.
	attach({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, 1 * MiB);
	chip->sfdp = sfdp_image({{0xff00, 6, 1, sfdp_bfpt(1 * MiB)}});
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(group()->name, std::string("spi-nor"));
	EXPECT_EQ(show("manufacturer"), "hidden");
	// No row of the part tables matched, so the chip gets the generic name. It has no vendor to
	// show either, which is why the manufacturer file is hidden.
	EXPECT_EQ(show("partname"), "spi-nor-generic\n");
	EXPECT_EQ(show("jedec_id"), "123456789abc\n");
	std::string all = sfdp(0, 4096);
	ASSERT_EQ(all.size(), nor->sfdp->num_dwords * 4u);
	EXPECT_EQ(all.substr(0, 4), "SFDP");
	// A read from the middle must honour its offset and match the same bytes of the full read.
	EXPECT_EQ(sfdp(4, 4), all.substr(4, 4));
	EXPECT_EQ(sfdp((loff_t)all.size(), 4), "");
	TearDown();

	// A row without an ID taken by name: its vendor, no ID.
	attach({0xc2, 0x20, 0x17}, 512 * KiB);
	ASSERT_EQ(scan("mr25h40"), 0);
	EXPECT_EQ(show("manufacturer"), "everspin\n");
	EXPECT_EQ(show("jedec_id"), "hidden");
	TearDown();

	// A legacy row found by ID: the row's ID bytes, no SFDP copy.
	attach({0x20, 0x20, 0x14, 0x55}, 1 * MiB);
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(show("manufacturer"), "st\n");
	// The chip answers 20 20 14 55, but the row defines three ID bytes and the file shows exactly
	// those.
	EXPECT_EQ(show("jedec_id"), "202014\n");
	EXPECT_EQ(sfdp(0, 16), "hidden");
}

TEST_F(SpiNorFiles, debugfs_params_and_capabilities_of_a_legacy_chip)
{
	attach({0x1c, 0x30, 0x18}, 16 * MiB); // en25q128: 16 MiB of 64 KiB sectors, no 4 KiB erase
	// This node allows fast reads, so the chosen read opcode is 0x0b with 8 dummy cycles, while
	// the capabilities file goes on listing the plain 0x03 read beside it.
	ASSERT_EQ(scan(nullptr, "/fast-flash"), 0);
	spi_nor_debugfs_register(nor);
	ASSERT_NE(nor->debugfs_dir, nullptr);
	// A three-byte ID is padded with zeros to six. The number in brackets after an erase command
	// is its erase type, and the erase mask of the sector map refers to the same numbers, so [0
	// ] means that 64 KiB erases work over the whole range.
	EXPECT_EQ(debug("params"), "name\t\ten25q128\n"
				   "id\t\t1c 30 18 00 00 00\n"
				   "size\t\t16.0 MiB\n"
				   "write size\t1\n"
				   "page size\t256\n"
				   "address nbytes\t3\n"
				   "flags\t\tHAS_16BIT_SR\n"
				   "\n"
				   "opcodes\n"
				   " read\t\t0x0b\n"
				   "  dummy cycles\t8\n"
				   " erase\t\t0xd8\n"
				   " program\t0x02\n"
				   " 8D extension\tnone\n"
				   "\n"
				   "protocols\n"
				   " read\t\t1S-1S-1S\n"
				   " write\t\t1S-1S-1S\n"
				   " register\t1S-1S-1S\n"
				   "\n"
				   "erase commands\n"
				   " d8 (64.0 KiB) [0]\n"
				   " c7 (16.0 MiB)\n"
				   "\n"
				   "sector map\n"
				   " region (in hex)   | erase mask | flags\n"
				   " ------------------+------------+----------\n"
				   " 00000000-00ffffff |     [0   ] | \n");
	EXPECT_EQ(debug("capabilities"), "Supported read modes by the flash\n"
					 " 1S-1S-1S\n"
					 "  opcode\t0x03\n"
					 "  mode cycles\t0\n"
					 "  dummy cycles\t0\n"
					 " 1S-1S-1S (fast read)\n"
					 "  opcode\t0x0b\n"
					 "  mode cycles\t0\n"
					 "  dummy cycles\t8\n"
					 "\n"
					 "Supported page program modes by the flash\n"
					 " 1S-1S-1S\n"
					 "  opcode\t0x02\n");

	// Flag names in bit order, unknown bits by number; an unknown protocol by name.
	nor->flags = SNOR_F_HAS_LOCK | SNOR_F_HAS_16BIT_SR | SNOR_F_SOFT_RESET;
	std::string p = debug("params");
	EXPECT_NE(p.find("flags\t\tHAS_LOCK | HAS_16BIT_SR | SOFT_RESET\n"), std::string::npos) << p;
	// Bit 20 has no name, so it is printed as a number. The named flag also has an effect of its
	// own: with no chip erase available, the c7 line must disappear from the list of erase
	// commands.
	nor->flags = 1u << 20 | SNOR_F_NO_OP_CHIP_ERASE;
	nor->reg_protocol = 0x30303;
	nor->cmd_ext = 7;
	p = debug("params");
	EXPECT_NE(p.find("flags\t\tNO_OP_CHIP_ERASE | 1<<20\n"), std::string::npos) << p;
	EXPECT_NE(p.find(" register\t<unknown>\n"), std::string::npos) << p;
	EXPECT_NE(p.find(" 8D extension\t<unknown>\n"), std::string::npos) << p;
	EXPECT_EQ(p.find(" c7 ("), std::string::npos) << "no chip erase line";

	// The chip's directory goes with the device; the root stays.
	std::string name = dev_name(&spi->dev);
	// The device name was copied first, since the string from dev_name() belongs to the device
	// that goes away here.
	TearDown();
	spi = nullptr;
	struct dentry *root = debugfs_lookup("spi-nor", nullptr);
	ASSERT_NE(root, nullptr);
	struct dentry *dir = debugfs_lookup(name.c_str(), root);
	EXPECT_EQ(dir, nullptr);
	dput(dir);
	dput(root);
}

TEST_F(SpiNorFiles, debugfs_params_and_capabilities_of_an_sfdp_chip)
{
	attach({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}, 1 * MiB);
	std::vector<u32> bfpt = sfdp_bfpt(1 * MiB);
	bfpt[0] |= 1u << 16 | 1u << 22; // 1-1-2 and 1-1-4 fast reads
	// In each 16-bit half the opcode is the upper byte, and the low byte holds the mode cycles in
	// its top three bits and the wait states in the rest. 0x08 therefore reads as no mode cycles
	// and 8 dummy cycles.
	bfpt[2] = 0x6b08u << 16;	 // 1-1-4: opcode 0x6b, 8 wait states
	bfpt[3] = 0x3b08u;		 // 1-1-2: opcode 0x3b, 8 wait states
	chip->sfdp = sfdp_image({{0xff00, 6, 1, bfpt}});
	ASSERT_EQ(scan(), 0);
	spi_nor_debugfs_register(nor);
	std::string caps = debug("capabilities");
	// Cutting at the page program heading compares the read modes alone. The dual mode comes
	// before the quad mode although its word comes later in the table.
	EXPECT_EQ(caps.substr(0, caps.find("\nSupported page")), "Supported read modes by the flash\n"
								  " 1S-1S-1S\n"
								  "  opcode\t0x03\n"
								  "  mode cycles\t0\n"
								  "  dummy cycles\t0\n"
								  " 1S-1S-1S (fast read)\n"
								  "  opcode\t0x0b\n"
								  "  mode cycles\t0\n"
								  "  dummy cycles\t8\n"
								  " 1S-1S-2S\n"
								  "  opcode\t0x3b\n"
								  "  mode cycles\t0\n"
								  "  dummy cycles\t8\n"
								  " 1S-1S-4S\n"
								  "  opcode\t0x6b\n"
								  "  mode cycles\t0\n"
								  "  dummy cycles\t8\n")
		<< caps;
	std::string p = debug("params");
	// The two erase types sit in slots 2 and 3, not 0 and 1, and the region's mask [  23] has to
	// name those same slots.
	EXPECT_NE(p.find("erase commands\n 20 (4.00 KiB) [2]\n d8 (64.0 KiB) [3]\n c7 (1.00 MiB)\n"), std::string::npos)
		<< p;
	EXPECT_NE(p.find(" 00000000-000fffff |     [  23] | \n"), std::string::npos) << p;
}

/* ---- part tables and hooks ---- */

TEST(SpiNorTables, names_counts_and_identical_ids)
{
	// Vendors are listed in search order, which decides which of two rows with the same ID is
	// found. Adding a part means raising both the vendor's count here and the total below.
	const std::pair<const char *, u32> counts[] = {
		{"atmel", 12}, {"catalyst", 5}, {"eon", 14},	   {"esmt", 4},	   {"everspin", 4}, {"fujitsu", 1},
		{"gigadevice", 10}, {"intel", 3}, {"issi", 15},	   {"macronix", 29}, {"micron", 2},   {"st", 49},
		{"spansion", 45},   {"sst", 16},  {"winbond", 35}, {"xilinx", 5},    {"xmc", 4},      {"xtx", 1},
	};
	// This has to be an ASSERT, because the loop below uses the vendor index on the counts array
	// as well.
	ASSERT_EQ(spi_nor_nvendors, 18u);
	u32 total = 0;
	for (unsigned int v = 0; v < spi_nor_nvendors; v++) {
		const struct spi_nor_vendor *vendor = spi_nor_vendors[v];
		EXPECT_STREQ(vendor->name, counts[v].first);
		EXPECT_EQ(vendor->nparts, counts[v].second) << vendor->name;
		std::set<std::string> names;
		// insert() reports false for a name that is already in the set, so a duplicate part name
		// within one vendor fails here.
		for (u32 i = 0; i < vendor->nparts; i++)
			EXPECT_TRUE(names.insert(vendor->parts[i].name).second) << vendor->parts[i].name;
		total += vendor->nparts;
	}
	EXPECT_EQ(total, 254u);
	EXPECT_EQ(spi_nor_vendors[10]->hooks, spi_nor_vendors[11]->hooks) << "micron and st share one";

	// Of two rows with one ID, the first in search order is the one an ID finds.
	auto first_by_id = [](const struct spi_nor_part *p) -> const struct spi_nor_part * {
		for (unsigned int v = 0; v < spi_nor_nvendors; v++)
			for (u32 i = 0; i < spi_nor_vendors[v]->nparts; i++) {
				const struct spi_nor_part *q = &spi_nor_vendors[v]->parts[i];
				// Rows without an ID are skipped. A row also matches when its ID is a prefix of
				// the one looked for, so an earlier row with a shorter ID would hide a later,
				// longer one.
				if (q->id_len && q->id_len <= p->id_len && !memcmp(q->id, p->id, q->id_len))
					return q;
			}
		return nullptr;
	};
	auto by_name = [](const char *name) -> const struct spi_nor_part * {
		for (unsigned int v = 0; v < spi_nor_nvendors; v++)
			for (u32 i = 0; i < spi_nor_vendors[v]->nparts; i++)
				if (!strcmp(spi_nor_vendors[v]->parts[i].name, name))
					return &spi_nor_vendors[v]->parts[i];
		return nullptr;
	};
	// In each pair the first name comes earlier in search order. Looking up the ID of the second
	// yields the first, which leaves the second to a lookup by name; moving a row or a vendor
	// could turn this round.
	const std::pair<const char *, const char *> pairs[] = {
		{"at25df321", "at26df321"}, {"mx25u51245g", "mx66u51235f"}, {"s25fl064k", "w25q64"},
		{"s25fl008k", "w25q80bl"},  {"3S200AN", "3S400AN"},	    {"at45db081d", "3S700AN"},
	};
	for (auto [first, second] : pairs) {
		const struct spi_nor_part *a = by_name(first), *b = by_name(second);
		ASSERT_TRUE(a && b) << first << " " << second;
		EXPECT_EQ(a->id_len, b->id_len);
		EXPECT_EQ(memcmp(a->id, b->id, a->id_len), 0) << first << " " << second;
		EXPECT_EQ(first_by_id(b), a) << second;
	}
}

TEST_F(SpiNorExtras, w25q256_four_byte_handling_by_bfpt_revision)
{
	// Both rounds use the same chip ID and the same table contents, so the minor revision alone
	// decides. Revision 5 brings the separate four-byte opcodes, while revision 0 keeps the
	// ordinary program opcode and switches the chip into four-byte mode with 0xb7.
	for (u8 minor : {5, 0}) {
		SCOPED_TRACE(minor);
		attach({0xef, 0x40, 0x19}, 32 * MiB);
		chip->sfdp = sfdp_image({{0xff00, minor, 1, sfdp_bfpt(32 * MiB, 9)}});
		ASSERT_EQ(scan(), 0) << ops();
		ASSERT_STREQ(nor->part->name, "w25q256");
		if (minor == 5) {
			EXPECT_TRUE(nor->flags & SNOR_F_4B_OPCODES);
			EXPECT_EQ(nor->program_op, 0x12);
			EXPECT_EQ(chip->count(0xb7), 0u);
		} else {
			EXPECT_FALSE(nor->flags & SNOR_F_4B_OPCODES);
			EXPECT_EQ(nor->program_op, 0x02);
			EXPECT_EQ(chip->count(0xb7), 1u);
			EXPECT_TRUE(chip->four_byte);
			// Pretends that the upper 16 MiB are selected, so the call below has something to
			// reset.
			chip->ear = 0x01;
			chip->log.clear();
			int ret = 1;
			run([&] { ret = nor->params->set_4byte_addr_mode(nor, false); });
			EXPECT_EQ(ret, 0);
			EXPECT_FALSE(chip->four_byte);
			// Leaving four-byte mode (e9) is followed by a write of 0 to the extended address
			// register (c5) between write enable and write disable. With 1 left in it, three-byte
			// addresses would land in the upper 16 MiB.
			EXPECT_EQ(ops(), "e9 06 c5 04 ");
			EXPECT_EQ(chip->ear, 0);
		}
		TearDown();
		spi = nullptr;
	}
}

TEST_F(SpiNorExtras, part_hooks_correct_the_tables)
{
	// Each case bends the SFDP words in the way its part's hook reacts to, then checks the value
	// the hook should leave. For is25wp256, clearing bits 17 and 18 of the first word claims three
	// address bytes and the driver must still use four; with bit 17 set, the width stays at three.
	struct Case {
		const char *name;
		std::vector<u8> id;
		u64 size;
		u8 minor;
		// Word 1 is bfpt[0] and word 5 is bfpt[4]. The bits to set are applied first, so a bit
		// given in both masks ends up clear.
		u32 word1_set, word1_clear, word5_set;
		const char *by_name;
		std::function<void(struct spi_nor *)> check;
	} cases[] = {
		{"gd25q256", {0xc8, 0x40, 0x19}, 32 * MiB, 0, 0, 0, 0, nullptr,
		 [](struct spi_nor *n) { EXPECT_EQ(n->params->quad_enable, spi_nor_qe_sr1_bit6) << "revision 1.0"; }},
		{"gd25q256", {0xc8, 0x40, 0x19}, 32 * MiB, 6, 0, 0, 0, nullptr,
		 [](struct spi_nor *n) { EXPECT_NE(n->params->quad_enable, spi_nor_qe_sr1_bit6) << "revision 1.6"; }},
		{"is25wp256", {0x9d, 0x70, 0x19}, 16 * MiB, 6, 0, 3u << 17, 0, nullptr,
		 [](struct spi_nor *n) { EXPECT_EQ(n->addr_width, 4u) << "three address bytes claimed"; }},
		{"is25wp256", {0x9d, 0x70, 0x19}, 16 * MiB, 6, 1u << 17, 0, 0, nullptr,
		 [](struct spi_nor *n) { EXPECT_EQ(n->addr_width, 3u); }},
		{"mx25l25635e", {0xc2, 0x20, 0x19}, 32 * MiB, 6, 0, 0, 1u << 4, nullptr,
		 [](struct spi_nor *n) { EXPECT_TRUE(n->flags & SNOR_F_4B_OPCODES); }},
		{"mx25l25635e", {0xc2, 0x20, 0x19}, 32 * MiB, 6, 0, 0, 0, nullptr,
		 [](struct spi_nor *n) {
			 // This is the same ID as in the case before, which set bit 4 of word 5. Without that
			 // bit the chip has to be switched into four-byte mode instead of using separate
			 // opcodes.
			 EXPECT_FALSE(n->flags & SNOR_F_4B_OPCODES);
			 EXPECT_EQ(n->params->set_4byte_addr_mode, spi_nor_4byte_en_ex) << "the macronix default";
			 EXPECT_FALSE(n->flags & SNOR_F_HAS_16BIT_SR);
		 }},
		{"s25fs512s", {0x01, 0x02, 0x20, 0x4d, 0x00, 0x81}, 64 * MiB, 6, 0, 0, 0, nullptr,
		 [](struct spi_nor *n) { EXPECT_EQ(n->params->page_size, 256u); }},
		{"pm25lv512", {0xff, 0xff, 0xff}, 64 * KiB, 0, 0, 0, 0, "pm25lv512",
		 [](struct spi_nor *n) { EXPECT_EQ(n->params->erase_map.erase_type[0].opcode, 0xd7); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " minor " + std::to_string(c.minor));
		attach(c.id, c.size);
		std::vector<u32> bfpt = sfdp_bfpt(c.size, 16);
		bfpt[0] = (bfpt[0] | c.word1_set) & ~c.word1_clear;
		bfpt[4] |= c.word5_set;
		// The page size is stored as a power of two, and 9 gives 1 << 9 = 512. As the table claims
		// 512 for these chips, the 256 expected of s25fs512s can only come from its hook.
		bfpt[10] = (bfpt[10] & ~0xf0u) | 9u << 4; // 512-byte pages
		// The part taken by name gets no SFDP, and its ID bytes are all 0xff, so the name is what
		// selects the row.
		if (!c.by_name)
			chip->sfdp = sfdp_image({{0xff00, c.minor, 1, bfpt}});
		ASSERT_EQ(scan(c.by_name), 0) << ops();
		ASSERT_STREQ(nor->part->name, c.name);
		c.check(nor);
		TearDown();
		spi = nullptr;
	}
}

TEST_F(SpiNorExtras, at25df321a_is_unlocked_at_start)
{
	attach({0x1f, 0x47, 0x01}, 4 * MiB);
	chip->sr = 0xbc; // everything protected, status register frozen
	// The scan itself must lift the protection, including the frozen state; the test sends no
	// unlock request of its own.
	ASSERT_EQ(scan(), 0) << ops();
	ASSERT_STREQ(nor->part->name, "at25df321a");
	EXPECT_EQ(chip->sr & 0xbc, 0) << ops();
	// The global form locks and unlocks only the whole chip.
	EXPECT_EQ(locking(spi_nor_mtd_lock, 0, 1 * MiB), -EINVAL);
	EXPECT_EQ(locking(spi_nor_mtd_lock, 0, 4 * MiB), 0);
	EXPECT_EQ(chip->sr & 0xbc, 0xbc);
	// One state covers the chip, so any range inside it gets that answer. The range is still
	// checked: offset 4 MiB is the first byte past the end and is an error, not "unlocked".
	EXPECT_EQ(locking(spi_nor_mtd_is_locked, 1 * MiB, 1 * MiB), 1);
	EXPECT_EQ(locking(spi_nor_mtd_is_locked, 4 * MiB, 1), -EINVAL);
}

TEST_F(SpiNorExtras, a_flag_status_chip_is_ready_only_when_both_registers_say_so)
{
	attach({0x20, 0xba, 0x19, 0x10, 0x45, 0x00}, 32 * MiB);
	ASSERT_EQ(scan(), 0) << ops();
	ASSERT_STREQ(nor->part->name, "n25q256a");
	// The flag status register reads ready while the status register is still busy twice.
	chip->busy_reads = 2;
	chip->log.clear();
	struct erase_info e = {0, 65536, 0};
	int ret = 1;
	run([&] { ret = nor->mtd.erase(&nor->mtd, &e); });
	EXPECT_EQ(ret, 0);
	// Two busy answers and the ready one make three status reads. Had the driver trusted the flag
	// status register alone, it would have gone on too early.
	EXPECT_EQ(chip->count(0x05), 3u) << ops();
	// Nothing but reads of the two status registers may be sent while the chip is busy.
	for (const auto &c : chip->log)
		EXPECT_TRUE(c.opcode == 0x05 || c.opcode == 0x70 || !c.busy) << ops();
}

TEST_F(SpiNorExtras, flag_status_errors_fail_the_erase)
{
	attach({0x20, 0xba, 0x19, 0x10, 0x45, 0x00}, 32 * MiB);
	ASSERT_EQ(scan(), 0) << ops();
	ASSERT_STREQ(nor->part->name, "n25q256a");
	// 0x80 is the ready bit and 0x20 the erase error. The protection bit 0x02 is absent, so the
	// message about a protected sector must not appear.
	chip->fsr_after = 0xa0;
	chip->log.clear();
	struct erase_info e = {0, 65536, 0};
	int ret = 1;
	run([&] { ret = nor->mtd.erase(&nor->mtd, &e); });
	EXPECT_EQ(ret, -EIO);
	EXPECT_TRUE(logged("Erase operation failed."));
	EXPECT_FALSE(logged("Attempted to modify a protected sector."));
	EXPECT_EQ(chip->fsr, 0x80) << "cleared";
	EXPECT_EQ(chip->count(0x50), 1u);
	auto clr = std::find_if(chip->log.begin(), chip->log.end(), [](const auto &c) { return c.opcode == 0x50; });
	ASSERT_NE(clr + 1, chip->log.end());
	// A failed erase can leave the write enable latch set, so clearing the error flags is followed
	// by a write disable.
	EXPECT_EQ((clr + 1)->opcode, 0x04) << "then write disable";

	// A program error with the protection bit names both.
	chip->fsr_after = 0x92;
	log.clear();
	std::vector<u8> d(4, 0);
	size_t retlen = 0;
	run([&] { ret = nor->mtd.write(&nor->mtd, 0, 4, &retlen, d.data()); });
	EXPECT_EQ(ret, -EIO);
	EXPECT_TRUE(logged("Program operation failed."));
	EXPECT_TRUE(logged("Attempted to modify a protected sector."));
}

TEST_F(SpiNorExtras, spansion_status_errors_are_cleared_with_the_vendor_opcode)
{
	attach({0x01, 0x02, 0x19, 0x4d, 0x00, 0x80}, 32 * MiB);
	ASSERT_EQ(scan(), 0) << ops();
	ASSERT_STREQ(nor->part->name, "s25fl256s0");
	EXPECT_TRUE(nor->flags & SNOR_F_4B_OPCODES) << "above 16 MiB";
	EXPECT_EQ(nor->erase_op, 0xdc);
	// The model has to be told what the four-byte erase opcode covers: one 256 KiB sector, the
	// length that the request below erases.
	chip->erases[0xdc] = 256 * 1024;
	// 0x20 marks a failed erase and 0x40, used further down, a failed program. The 0x60 mask
	// checks that neither bit is left in the status register.
	chip->sr_error_after = 0x20;
	chip->log.clear();
	struct erase_info e = {0, 256 * 1024, 0};
	int ret = 1;
	run([&] { ret = nor->mtd.erase(&nor->mtd, &e); });
	EXPECT_EQ(ret, -EIO);
	EXPECT_TRUE(logged("Erase Error occurred"));
	EXPECT_EQ(chip->sr & 0x60, 0) << ops();
	auto clr = std::find_if(chip->log.begin(), chip->log.end(), [](const auto &c) { return c.opcode == 0x30; });
	ASSERT_NE(clr, chip->log.end()) << ops();
	ASSERT_NE(clr + 1, chip->log.end());
	EXPECT_EQ((clr + 1)->opcode, 0x04);
	// This part takes 0x30 to clear its errors, so the other clearing opcode must not be sent.
	EXPECT_EQ(chip->count(0x82), 0u);

	chip->sr_error_after = 0x40;
	log.clear();
	std::vector<u8> d(4, 0);
	size_t retlen = 0;
	run([&] { ret = nor->mtd.write(&nor->mtd, 0, 4, &retlen, d.data()); });
	EXPECT_EQ(ret, -EIO);
	EXPECT_TRUE(logged("Programming Error occurred"));
}

// The last address of a 16 MiB chip is 0xffffff, which still fits in three bytes. Four-byte
// opcodes begin strictly above that size.
TEST_F(SpiNorExtras, a_spansion_chip_of_exactly_16_mib_keeps_three_address_bytes)
{
	attach({0x01, 0x20, 0x18, 0x4d, 0x00, 0x80}, 16 * MiB);
	ASSERT_EQ(scan(), 0) << ops();
	ASSERT_STREQ(nor->part->name, "s25fl128s0");
	EXPECT_FALSE(nor->flags & SNOR_F_4B_OPCODES);
	EXPECT_EQ(nor->addr_width, 3u);
}

TEST_F(SpiNorExtras, aai_writes_go_in_byte_pairs)
{
	// Pairs have to start at an even address. Five bytes at 1 go out as one byte with 0x02, then a
	// 0xad pair carrying the address and a 0xad pair that continues without one. From 0 the two
	// pairs come first and the odd byte last.
	struct Case {
		u32 at;
		std::vector<std::pair<u8, unsigned int>> cmds; // opcode and address bytes of each data command
	} cases[] = {
		{1, {{0x02, 3}, {0xad, 3}, {0xad, 0}}}, // a write enable between the byte and the pairs
		{0, {{0xad, 3}, {0xad, 0}, {0x02, 3}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.at);
		attach({0xbf, 0x25, 0x8d}, 512 * KiB);
		ASSERT_EQ(scan(), 0) << ops();
		ASSERT_STREQ(nor->part->name, "sst25vf040b");
		chip->log.clear();
		const u8 data[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
		size_t retlen = 0;
		int ret = 1;
		run([&] { ret = nor->mtd.write(&nor->mtd, c.at, 5, &retlen, data); });
		EXPECT_EQ(ret, 0);
		EXPECT_EQ(retlen, 5u);
		std::vector<std::pair<u8, unsigned int>> seen;
		std::vector<unsigned int> sizes;
		// Write enables, write disables and status reads are left out, so the comparison covers
		// the data commands alone.
		for (const auto &cmd : chip->log)
			if (cmd.opcode == 0x02 || cmd.opcode == 0xad) {
				seen.push_back({cmd.opcode, cmd.naddr});
				sizes.push_back(cmd.len);
			}
		EXPECT_EQ(seen, c.cmds) << ops();
		const std::vector<unsigned int> want = (c.at & 1) ? std::vector<unsigned int>{1, 2, 2}
								  : std::vector<unsigned int>{2, 2, 1};
		EXPECT_EQ(sizes, want);
		EXPECT_EQ(memcmp(&chip->array[c.at], data, 5), 0);
		// The write must end with write enable off again, whichever command came last.
		EXPECT_FALSE(chip->wel());
		TearDown();
		spi = nullptr;
	}
}

TEST_F(SpiNorExtras, xilinx_page_addressing)
{
	attach({0x1f, 0x22, 0x00}, 64 * 2112);
	chip->xsr = 0x80; // default mode: 264-byte pages
	ASSERT_EQ(scan(), 0) << ops();
	ASSERT_STREQ(nor->part->name, "3S50AN");
	ASSERT_NE(nor->params->convert_addr, nullptr);
	// A 264-byte page needs 9 bits for the offset within it, so the page number moves up to bit 9.
	// Linear 264 is page 1, byte 0, or 0x200, and 2 * 264 + 5 is page 2, byte 5, or 0x405. Within
	// page 0 nothing changes.
	EXPECT_EQ(nor->params->convert_addr(nor, 264), 0x200u);
	EXPECT_EQ(nor->params->convert_addr(nor, 263), 263u);
	EXPECT_EQ(nor->params->convert_addr(nor, 2 * 264 + 5), 0x405u);
	EXPECT_EQ(nor->erase_op, 0x50);
	EXPECT_EQ(nor->program_op, 0x82);
	// An erase covers eight pages: 8 * 264 = 2112 bytes.
	EXPECT_EQ(nor->mtd.erasesize, 2112u);
	EXPECT_TRUE(nor->flags & SNOR_F_NO_OP_CHIP_ERASE);
	TearDown();

	attach({0x1f, 0x22, 0x00}, 64 * 2112);
	chip->xsr = 0x81; // power-of-two pages
	ASSERT_EQ(scan(), 0);
	// With 256-byte pages linear addresses already match the chip's, so no conversion is
	// installed. The page count stays the same while the sizes shrink: 8 * 256 = 2048 bytes per
	// erase and 64 times that in total.
	EXPECT_EQ(nor->params->convert_addr, nullptr);
	EXPECT_EQ(nor->params->page_size, 256u);
	EXPECT_EQ(nor->mtd.size, 64u * 256 * 8);
	EXPECT_EQ(nor->mtd.erasesize, 2048u);
}

// A Cypress SFDP space: a BFPT for the size and an SCCR table giving one die's registers.
std::vector<u8> cypress_sfdp(u64 size)
{
	std::vector<u32> sccr(22, 0);
	// The first word is the base address of the die's volatile registers, which the scan has to
	// deliver as vreg_offset[0].
	sccr[0] = 0x800000;
	return sfdp_image({{0xff00, 6, 1, sfdp_bfpt(size, 16)}, {0xff87, 0, 1, sccr}});
}

TEST_F(SpiNorExtras, two_dice_for_256_mib_cypress_parts)
{
	struct Case {
		std::vector<u8> id;
		const char *name;
	} cases[] = {
		{{0x34, 0x2a, 0x1c, 0x0f, 0x00, 0x90}, "s25hl02gt"},
		{{0x34, 0x5b, 0x1c}, "s28hs02gt"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The model is attached with size 0, and the 256 MiB come from the SFDP. The test
		// identifies the chip without reading or writing its array.
		attach(c.id, 0);
		chip->sfdp = cypress_sfdp(256 * MiB);
		// Status 1 through the register space agrees with the plain status read in 3-byte mode.
		// (Write enable is set while the address mode is probed.)
		chip->vregs[0x800000] = 0x02;
		chip->vregs[0x800003] = 0;
		chip->vregs[0x800004] = 0x10;
		ASSERT_EQ(scan(), 0) << ops();
		ASSERT_STREQ(nor->part->name, c.name);
		// The register table describes one die, yet a part of this size must come out with two.
		EXPECT_EQ(nor->params->n_dice, 2u);
		EXPECT_EQ(nor->params->vreg_offset[0], 0x800000u);
		EXPECT_EQ(nor->params->page_size, 512u) << "both dice have 512-byte pages";
		EXPECT_EQ(nor->params->writesize, 16u);
		EXPECT_TRUE(nor->flags & SNOR_F_ECC);
		TearDown();
		spi = nullptr;
	}
	// Without the register table the fixup names itself and fails.
	attach({0x34, 0x2a, 0x1c, 0x0f, 0x00, 0x90}, 0);
	// The same size table without the register table: the scan has to fail instead of carrying on
	// without a register offset.
	chip->sfdp = sfdp_image({{0xff00, 6, 1, sfdp_bfpt(256 * MiB, 16)}});
	EXPECT_EQ(scan(), -EOPNOTSUPP);
	EXPECT_TRUE(logged("s25hx_t_post_sfdp_fixup failed. The volatile register offset could not be retrieved from SFDP."))
		;
}

} // namespace
