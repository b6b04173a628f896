// The AMD/Fujitsu command set on the flash model: reads, word and buffer
// programs and erases for each bus layout, partial words, programs that
// fail or never end, the status register, whole-chip erase, the extended
// table's versions and boot-block order, the fix-ups, persistent
// protection bits, OTP and secure silicon, suspend, reboot and panic write.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cfi_test.h"
#include "support/klog.h"
#include "support/ktask.h"

#include <zelvo/of.h>
#include <zelvo/errno.h>

namespace {

// An AMD/Fujitsu chip set by default.
cfi_flash_geometry amd(cfi_flash_geometry g = {})
{
	// Turns the model's default geometry into one for this command set. The maker and id are
	// replaced only if both still have their default values, so a case that names either keeps its
	// own pair: 0x0089 with 0x227e, for one, passes through unchanged.
	g.primary_id = 0x0002;
	if (g.mfr == 0x0089 && g.id == 0x0018) {
		g.mfr = 0x0001;
		g.id = 0x2249;
	}
	return g;
}

size_t count_of(const std::vector<u8> &v, u8 b) { return (size_t)std::count(v.begin(), v.end(), b); }

// Counts how often needle occurs in text. The search goes on one character after each hit, so
// overlapping occurrences would be counted too.
size_t occurrences(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
		n++;
	return n;
}

// Runs body as a task of its own, for paths that sleep between polls.
void as_task(const std::function<void()> &body)
{
	// Waits for the task before returning, so body may refer to the caller's local variables.
	struct task_struct *t = ktest_task_create("flash", body);
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
}

struct cfi_cmdset_0002_test : ktest_task_fixture {
	static void SetUpTestSuite() { cfi_test_boot(); }
};

TEST_F(cfi_cmdset_0002_test, data_is_erased_programmed_and_read_back_on_each_layout)
{
	// Three command set numbers lead to this one driver. The last case, 0x0701, comes without an
	// extended table and uses other unlock addresses, which is checked below.
	struct {
		int bankwidth, interleave, device_type;
		u8 buf_typ;
		u16 primary_id;
		bool ext;
	} cases[] = {
		{2, 1, 2, 0, 0x0002, true}, {2, 2, 1, 0, 0x0002, true}, {1, 1, 1, 0, 0x0002, true},
		{2, 1, 2, 4, 0x0002, true}, {4, 2, 2, 4, 0x0006, true}, {2, 1, 2, 0, 0x0701, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.bankwidth << " " << c.interleave << "x" << c.device_type << " set "
						<< c.primary_id << (c.buf_typ ? " buffered" : " words"));
		cfi_flash_geometry g = amd({.bankwidth = c.bankwidth, .interleave = c.interleave,
					    .device_type = c.device_type, .buf_typ = c.buf_typ, .ext = c.ext,
					    .program_polls = 2});
		// This must come after amd(), which sets the number to 0x0002 regardless of what it was
		// given.
		g.primary_id = c.primary_id;
		probed p(g);
		ASSERT_NE(p.mtd, nullptr);
		EXPECT_STREQ(p.map.fldrv->name, "cfi_cmdset_0002");
		EXPECT_EQ(p.mtd->type, MTD_TYPE_NOR);
		EXPECT_EQ(p.mtd->flags, MTD_FLAG_WRITEABLE | MTD_FLAG_BIT_WRITEABLE);
		EXPECT_EQ(p.mtd->writebufsize, (u32)c.interleave << 5);
		EXPECT_EQ(p.cfi()->addr_unlock1, c.primary_id == 0x0701 ? 0x5555 : 0x555);
		u32 block = p.mtd->erasesize;
		// 16 KiB for each interleaved chip: a pair is erased together, so its eraseblock is 32
		// KiB.
		ASSERT_EQ(block, 0x4000u * (u32)c.interleave);
		p.flash.fill(block, std::vector<u8>(block, 0x00));

		ASSERT_EQ(p.erase(block, block), 0);
		EXPECT_EQ(p.flash.array(block, block), std::vector<u8>(block, 0xff));
		auto data = pattern(301, 3);
		ASSERT_EQ(p.write(block + 5, data), 0);
		EXPECT_EQ(p.flash.array(block + 5, 301), data);
		EXPECT_EQ(p.read(block + 5, 301), data);
		// The last eraseblock, in the upper half of an interleaved pair's bytes.
		u32 last = (u32)p.mtd->size - block;
		p.flash.fill(last, std::vector<u8>(block, 0x00));
		ASSERT_EQ(p.erase(last, block), 0);
		EXPECT_EQ(p.flash.array(last, block), std::vector<u8>(block, 0xff));
		ASSERT_EQ(p.write(last + block - 301, data), 0);
		EXPECT_EQ(p.flash.array(last + block - 301, 301), data);
		EXPECT_EQ(p.read(last + block - 301, 301), data);
		EXPECT_EQ(p.flash.buffer_programs > 0, c.buf_typ != 0);
		EXPECT_EQ(p.flash.buffer_violations, 0u);
	}
}

TEST_F(cfi_cmdset_0002_test, partial_words_keep_their_neighbours_and_equal_words_are_not_programmed)
{
	for (u8 buf_typ : {0, 4}) {
		SCOPED_TRACE(buf_typ ? "buffered" : "words");
		probed p(amd({.bankwidth = 4, .interleave = 2, .device_type = 2, .buf_typ = buf_typ}));
		ASSERT_NE(p.mtd, nullptr);
		// Four bytes at offset 1 touch two 4-byte words, 0-3 and 4-7, and fill neither. Bytes 0,
		// 5, 6 and 7 already hold data that both programs must leave as it is.
		p.flash.fill(0, {0xa1, 0xff, 0xff, 0xff, 0xff, 0xb2, 0xc3, 0xd4});
		ASSERT_EQ(p.write(1, {0x11, 0x22, 0x33, 0x44}), 0);
		EXPECT_EQ(p.flash.array(0, 8), std::vector<u8>({0xa1, 0x11, 0x22, 0x33, 0x44, 0xb2, 0xc3, 0xd4}));

		// The sum of both counters serves the word and the buffered case alike. The repeated write
		// must report its full length although the chip receives no program command.
		unsigned before = p.flash.word_programs + p.flash.buffer_programs;
		size_t retlen = 0;
		ASSERT_EQ(p.write(1, {0x11, 0x22, 0x33, 0x44}, &retlen), 0);
		EXPECT_EQ(retlen, 4u);
		EXPECT_EQ(p.flash.word_programs + p.flash.buffer_programs, before) << "no program command for equal words";
	}
}

TEST_F(cfi_cmdset_0002_test, programs_that_fail_or_never_end)
{
	// A failed word program is tried up to four times: one failure costs two commands, while nine
	// stuck programs outlast all four attempts. A buffer program gets a single attempt, and its
	// message names the last word of the 8 bytes, at address 6.
	struct {
		const char *what;
		u8 buf_typ;
		unsigned failures, stuck;
		int ret;
		unsigned commands;
		const char *log;
	} cases[] = {
		{"one failed attempt is retried", 0, 1, 0, 0, 2, "MTD do_write_oneword_once(): software timeout"},
		{"a program that never ends", 0, 0, 9, -EIO, 4, "MTD do_write_oneword_once(): software timeout"},
		{"a buffer program is not retried", 4, 1, 0, -EIO, 1,
		 "MTD do_write_buffer_wait(): software timeout, address:0x00000006."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		probed p(amd({.buf_typ = c.buf_typ, .program_polls = 2}));
		ASSERT_NE(p.mtd, nullptr);
		p.flash.program_failures = c.failures;
		p.flash.stuck_programs = c.stuck;
		KlogCapture log;
		// retlen starts at 9, a length none of these writes has, so the 0 expected after a failure
		// must have been stored by the driver.
		size_t retlen = 9, len = c.buf_typ ? 8 : 2;
		EXPECT_EQ(p.write(0, pattern(len, 1), &retlen), c.ret);
		EXPECT_TRUE(log.contains(c.log)) << log.joined();
		EXPECT_EQ(c.buf_typ ? p.flash.buffer_programs : p.flash.word_programs, c.commands);
		if (c.ret) {
			EXPECT_EQ(retlen, 0u);
			// 0xf0 is the reset command. It has to be the last write after a failure, so that the
			// chip goes back to showing its array.
			EXPECT_EQ(p.flash.writes.back().val, 0xf0u) << "left reset";
		} else {
			EXPECT_EQ(p.flash.array(0, len), pattern(len, 1));
		}
		// The chip answers again.
		p.flash.stuck_programs = 0;
		// The stuck count has to be cleared first, since the four attempts need not have used up
		// all nine. After that the write shows that the driver left the chip usable.
		EXPECT_EQ(p.write(0x100, {1, 2}), 0);
	}
}

TEST_F(cfi_cmdset_0002_test, a_buffer_program_may_take_at_least_two_milliseconds)
{
	// The table holds powers of two: the typical time is 2^typ microseconds and the maximum 2^max
	// times that. So 4 and 2 give 16 x 4 = 64, and 10 and 1 give 1024 x 2 = 2048, which is above
	// the lower limit of 2000 and is kept.
	const struct {
		u8 typ, max;
		int want;
	} cases[] = {
		{4, 2, 2000},  // 64 us from the table: raised to 2 ms
		{10, 1, 2048}, // 2048 us from the table
		{0, 0, 2000},  // no figure in the table
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.typ);
		probed p(amd({.buf_typ = c.typ, .buf_max = c.max}));
		ASSERT_NE(p.mtd, nullptr);
		EXPECT_EQ(p.cfi()->chips[0].buffer_write_time_max, c.want);
	}
}

TEST_F(cfi_cmdset_0002_test, status_register_mode_reports_failed_erases_and_programs)
{
	cfi_flash_geometry g = amd({.ext_minor = '5', .program_polls = 2});
	g.software_features = 1;
	probed p(g);
	ASSERT_NE(p.mtd, nullptr);
	{
		KlogCapture log;
		// Four failures use up all attempts; with fewer, a retry would succeed and hide the error.
		// The status a0 is the ready bit 0x80 plus the erase error 0x20, and the program error
		// below gives 90 in the same way.
		p.flash.erase_failures = 4;
		p.flash.fill(0, {0});
		EXPECT_EQ(p.erase(0, 0x4000), -EIO);
		EXPECT_TRUE(log.contains("cfi0 erase operation failed, status a0")) << log.joined();
		EXPECT_EQ(occurrences(log.joined(), "erase operation failed"), 4u) << "tried four times";
	}
	{
		KlogCapture log;
		p.flash.program_failures = 4;
		EXPECT_EQ(p.write(0x4000, {0x12, 0x34}), -EIO);
		EXPECT_TRUE(log.contains("cfi0 program operation failed, status 90")) << log.joined();
	}
	// Data polling with the same table but both polling bits: no status reads.
	g.software_features = 3;
	probed q(g);
	ASSERT_NE(q.mtd, nullptr);
	ASSERT_EQ(q.write(0, {0x12, 0x34}), 0);
	// Unlock address 0x555 counts 16-bit words, so it appears at byte address 0xaaa. 0x70 there
	// asks for the status register. The first device, which must have used it, shows that the
	// count of 0 is not just a matter of looking in the wrong place.
	EXPECT_EQ(count_of(q.flash.commands_at(0xaaa), 0x70), 0u);
	EXPECT_GT(count_of(p.flash.commands_at(0xaaa), 0x70), 0u);
}

TEST_F(cfi_cmdset_0002_test, a_read_during_an_erase_of_the_same_chip_waits_for_it)
{
	probed p(amd({.erase_typ = 5, .erase_polls = 6}));
	ASSERT_NE(p.mtd, nullptr);
	p.flash.fill(0x4000, std::vector<u8>(0x4000, 0x00));
	p.flash.fill(0x8000, pattern(32, 5));
	int erase_ret = 1, read_ret = 1;
	bool read_done = false;
	std::vector<u8> got;
	struct task_struct *eraser = ktest_task_create("eraser", [&] { erase_ret = p.erase(0x4000, 0x4000); });
	ktest_run_tasks();
	// The reader may start only once the erase is under way, otherwise it would find the chip free
	// and have nothing to wait for.
	ASSERT_EQ(p.cfi()->chips[0].state, FL_ERASING);
	struct task_struct *reader = ktest_task_create("reader", [&] {
		got = p.read(0x8000, 32, &read_ret);
		read_done = true;
	});
	ktest_run_tasks();
	EXPECT_FALSE(read_done) << "the read waits: no erase suspend";
	ASSERT_TRUE(ktest_run_until_done(eraser));
	ktest_task_put(eraser);
	ASSERT_TRUE(ktest_run_until_done(reader));
	ktest_task_put(reader);
	EXPECT_EQ(erase_ret, 0);
	EXPECT_EQ(read_ret, 0);
	// The read is served correctly after the wait, and the suspend command 0xb0 was not sent to
	// the address being read.
	EXPECT_EQ(got, pattern(32, 5));
	EXPECT_EQ(p.flash.array(0x4000, 0x4000), std::vector<u8>(0x4000, 0xff));
	EXPECT_EQ(count_of(p.flash.commands_at(0x8000), 0xb0), 0u);
}

TEST_F(cfi_cmdset_0002_test, an_erase_that_never_ends_times_out_after_four_attempts)
{
	probed p(amd({}));
	ASSERT_NE(p.mtd, nullptr);
	// One stuck erase for each of the four attempts. Each attempt has to run into its time limit,
	// and the driver sleeps between polls, which is why the erase runs in a task.
	p.flash.stuck_erases = 4;
	KlogCapture log;
	int ret = 0;
	as_task([&] { ret = p.erase(0x4000, 0x4000); });
	EXPECT_EQ(ret, -EIO);
	EXPECT_EQ(occurrences(log.joined(), "MTD do_erase_oneblock(): software timeout"), 4u) << log.joined();
	// Giving up must still release the chip; if it stayed in FL_ERASING, later requests would wait
	// for an erase that nobody is running.
	EXPECT_EQ(p.cfi()->chips[0].state, FL_READY);
}

TEST_F(cfi_cmdset_0002_test, a_chip_of_one_block_erases_only_as_a_whole)
{
	probed p(amd({.regions = {{0x20000, 1}}}));
	ASSERT_NE(p.mtd, nullptr);
	p.flash.fill(0x100, pattern(16, 1));
	// Neither half the chip nor the chip without its first 0x100 bytes is accepted, and the chip
	// erase counter shows that nothing was sent. A range that is too small must not be widened,
	// since that would destroy data the caller did not name.
	EXPECT_EQ(p.erase(0, 0x10000), -EINVAL);
	EXPECT_EQ(p.erase(0x100, 0x20000 - 0x100), -EINVAL);
	EXPECT_EQ(p.flash.chip_erases, 0u);
	ASSERT_EQ(p.erase(0, 0x20000), 0);
	EXPECT_EQ(p.flash.chip_erases, 1u);
	EXPECT_EQ(p.flash.array(0x100, 16), std::vector<u8>(16, 0xff));
}

TEST_F(cfi_cmdset_0002_test, extended_table_versions)
{
	// Versions are stored as characters, hence 0x31/0x36 for 1.6. The table is mended before the
	// version is judged: for maker 0x00ec, 0.0 becomes 1.0 and 3.3 becomes 1.3, and the 0x00bf
	// part gets 1.0 whatever its table says. Unmended, these three would be refused like 2.0.
	struct {
		u16 mfr, id;
		char major, minor;
		bool ok;
		const char *log;
	} cases[] = {
		{0x0001, 0x2201, '1', '6', false, "  Unknown Amd/Fujitsu Extended Query version 1.6 (0x31/0x36)."},
		{0x0001, 0x2201, '2', '0', false, "  Unknown Amd/Fujitsu Extended Query version 2.0 (0x32/0x30)."},
		{0x0001, 0x2201, '1', '5', true, "  Amd/Fujitsu Extended Query version 1.5."},
		{0x00ec, 0x2201, '0', '0', true, "  Fixing Samsung's Amd/Fujitsu Extended Query version to 1.0"},
		{0x00ec, 0x2201, '3', '3', true, "  Amd/Fujitsu Extended Query version 1.3."},
		{0x00bf, 0x536b, '9', '9', true, "  Amd/Fujitsu Extended Query version 1.0."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.log);
		cfi_flash_geometry g = amd({.mfr = c.mfr, .id = c.id, .ext_major = c.major, .ext_minor = c.minor});
		if (c.mfr == 0x00bf) {
			// The size is a power of two: 2^23 is 8 MiB, which is 1024 sectors of 8 KiB. The
			// regions have to add up to it or the probe fails for another reason than the version.
			g.dev_size = 23;
			g.regions = {{0x2000, 1024}};
		}
		KlogCapture log;
		probed p(g);
		EXPECT_EQ(p.mtd != nullptr, c.ok);
		EXPECT_TRUE(log.contains(c.log)) << log.joined();
		if (!c.ok)
			EXPECT_EQ(p.map.fldrv_priv, nullptr);
	}
}

TEST_F(cfi_cmdset_0002_test, boot_block_location_orders_the_regions)
{
	struct {
		u8 top_bottom;
		bool swapped;
		const char *log;
	} cases[] = {
		{3, true, "cfi0: Swapping erase regions for top-boot CFI table."},
		{2, false, nullptr},
		{7, false, "cfi0: CFI contains unrecognised boot bank location (7). Assuming bottom."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.top_bottom);
		// Eight blocks of 8 KiB and 63 of 64 KiB make 64 + 4032 KiB, exactly the 4 MiB of 2^22.
		// The table lists the small blocks first, as on a bottom-boot chip.
		cfi_flash_geometry g = amd({.dev_size = 22, .regions = {{0x2000, 8}, {0x10000, 63}}, .ext_minor = '1'});
		g.top_bottom = c.top_bottom;
		KlogCapture log;
		probed p(g);
		ASSERT_NE(p.mtd, nullptr);
		ASSERT_EQ(p.mtd->numeraseregions, 2);
		// The device reports the larger block size as its erase size, whichever region comes
		// first.
		EXPECT_EQ(p.mtd->erasesize, 0x10000u);
		const struct mtd_erase_region_info *r = p.mtd->eraseregions;
		if (c.swapped) {
			EXPECT_EQ(r[0].erasesize, 0x10000u);
			EXPECT_EQ(r[0].numblocks, 63u);
			// With the order reversed, the small blocks begin after 63 x 64 KiB, at 0x3f0000. In
			// the order of the table, the large ones begin after 8 x 8 KiB, at 0x10000.
			EXPECT_EQ(r[1].offset, 63u * 0x10000);
			EXPECT_EQ(r[1].erasesize, 0x2000u);
			EXPECT_EQ(r[1].numblocks, 8u);
		} else {
			EXPECT_EQ(r[0].erasesize, 0x2000u);
			EXPECT_EQ(r[1].offset, 0x10000u);
		}
		if (c.log)
			EXPECT_TRUE(log.contains(c.log)) << log.joined();
		else
			EXPECT_FALSE(log.contains("Swapping")) << log.joined();
	}
}

TEST_F(cfi_cmdset_0002_test, fix_ups_mend_known_bad_queries)
{
	// Three of the tables do not match the chip's size: 64 sectors of 64 KiB are 4 MiB on an 8 MiB
	// chip, 127 large sectors are too many for 4 MiB, and 256 of 128 KiB are half of 64 MiB.
	// Without the fix-up the region check would refuse them. The 0x536a table adds up either way,
	// as 128 x 64 or 1024 x 8 KiB, and only its sector size is changed.
	struct {
		u16 mfr, id;
		unsigned dev_size;
		std::vector<std::pair<unsigned, unsigned>> regions;
		u32 last_numblocks, last_erasesize;
		const char *log;
	} cases[] = {
		{0x0001, 0x0c01, 23, {{0x10000, 64}}, 128, 0x10000, "cfi0: Bad S29GL064N CFI data; adjust from 64 to 128 sectors"},
		{0x0001, 0x1a00, 22, {{0x2000, 8}, {0x10000, 127}}, 63, 0x10000,
		 "cfi0: Bad S29GL032N CFI data; adjust from 127 to 63 sectors"},
		{0x00bf, 0x536a, 23, {{0x10000, 128}}, 1024, 0x2000,
		 "cfi0: Bad 38VF640x CFI data; adjusting sector size from 64 to 8KiB"},
		{0x0001, 0x3f00, 26, {{0x20000, 256}}, 512, 0x20000, "cfi0: Bad S29NS512P CFI data; adjust to 512 sectors"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.log);
		KlogCapture log;
		probed p(amd({.dev_size = c.dev_size, .regions = c.regions, .mfr = c.mfr, .id = c.id, .ext_minor = '3'}));
		ASSERT_NE(p.mtd, nullptr) << log.joined();
		EXPECT_TRUE(log.contains(c.log)) << log.joined();
		// The fix-ups change the last region, which is the only one except on the part with boot
		// blocks.
		const struct mtd_erase_region_info &last = p.mtd->eraseregions[p.mtd->numeraseregions - 1];
		EXPECT_EQ(last.numblocks, c.last_numblocks);
		EXPECT_EQ(last.erasesize, c.last_erasesize);
	}
}

TEST_F(cfi_cmdset_0002_test, atmel_tables_are_converted_and_one_part_locks_its_own_way)
{
	// The model's byte 6 (the Atmel bottom-boot byte) is non-zero: bottom boot, but reversed on the 0x00D6 part.
	struct {
		u16 id;
		bool swapped, atmel_lock;
	} cases[] = {{0x00c8, false, false}, {0x00d6, true, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.id);
		KlogCapture log;
		// The table offers buffer programming, yet the writes at the end of the loop must go out
		// as words: 8 bytes on a 16-bit bus are four word programs.
		probed p(amd({.dev_size = 22, .regions = {{0x2000, 8}, {0x10000, 63}}, .mfr = 0x001f, .id = c.id,
			      .buf_typ = 4, .ext_minor = '1'}));
		ASSERT_NE(p.mtd, nullptr) << log.joined();
		EXPECT_EQ(p.mtd->eraseregions[0].erasesize, c.swapped ? 0x10000u : 0x2000u);
		EXPECT_EQ(p.mtd->lock != nullptr, c.atmel_lock);
		EXPECT_EQ((p.mtd->flags & MTD_FLAG_POWERUP_LOCK) != 0, c.atmel_lock);
		if (c.atmel_lock) {
			ASSERT_EQ(p.mtd->lock(p.mtd, 0x10000, 0x10000), 0);
			ASSERT_EQ(p.mtd->unlock(p.mtd, 0x10000, 0x10000), 0);
			// One command from the lock and one from the unlock reach the block's own address. The
			// other cycles of the two sequences go elsewhere and do not show up here.
			EXPECT_EQ(p.flash.commands_at(0x10000), std::vector<u8>({0x40, 0x70})) << "at the block";
		}
		// No buffer programming on these parts.
		ASSERT_EQ(p.write(0, pattern(8, 1)), 0);
		EXPECT_EQ(p.flash.buffer_programs, 0u);
		EXPECT_EQ(p.flash.word_programs, 4u);
	}
}

TEST_F(cfi_cmdset_0002_test, a_chip_showing_data_early_is_judged_by_its_toggle_bits)
{
	// Programming ones over zeros never reads back as asked: only the quirk's chips call that done.
	for (bool quirk : {false, true}) {
		SCOPED_TRACE(quirk ? "quirk" : "plain");
		// Both parts have the same geometry and differ only in the id, so the different result
		// comes from the quirk alone.
		probed p(amd({.dev_size = 23, .regions = {{0x10000, 128}}, .mfr = 0x0001, .id = (u16)(quirk ? 0x0c01 : 0x1301)}));
		ASSERT_NE(p.mtd, nullptr);
		EXPECT_EQ((p.cfi()->quirks & CFI_QUIRK_DQ_TRUE_DATA) != 0, quirk);
		p.flash.fill(0, {0x00, 0x00});
		// Programming cannot set bits, so the word stays 0x0000. The plain part compares it with
		// 0xffff, never finds a match and ends with -EIO. The quirk part only waits until the
		// toggle bits stand still and reports success.
		EXPECT_EQ(p.write(0, {0xff, 0xff}), quirk ? 0 : -EIO);
	}
}

TEST_F(cfi_cmdset_0002_test, the_regions_must_add_up_to_the_chip)
{
	KlogCapture log;
	// 2^17 is 0x20000 bytes, but seven blocks of 0x4000 come to 0x1c000, one block short. These
	// are the two figures in the message.
	probed p(amd({.dev_size = 17, .regions = {{0x4000, 7}}}));
	EXPECT_EQ(p.mtd, nullptr);
	EXPECT_TRUE(log.contains("Sum of regions (1c000) != total size of set of interleaved chips (20000)")) << log.joined();
	EXPECT_EQ(p.map.fldrv_priv, nullptr);
}

struct ppb_node {
	struct property prop = {(char *)"use-advanced-sector-protection", 0, nullptr, nullptr};
	struct device_node node = {};
	// The node points to the property inside the same object, so a copy would still refer to the
	// original. The property has no value and a length of 0; its presence alone turns the scheme
	// on.
	ppb_node() { node.properties = &prop; }
};

TEST_F(cfi_cmdset_0002_test, ppb_unlock_relocks_every_block_outside_the_range)
{
	// The protection bits can be set one by one but are only cleared all together. Unlocking one
	// block therefore means noting the other locks, clearing everything and setting those again.
	// The cases put such a lock on the last block of the device and on both sides of a chip
	// border, where a walk over the blocks could miss one.
	struct {
		const char *what;
		int chipsets;
		std::vector<u32> locked;
		u32 unlock;
		std::vector<u32> still_locked;
	} cases[] = {
		{"one chip, the last block included", 1, {0x0000, 0xc000, 0x1c000}, 0xc000, {0x0000, 0x1c000}},
		{"the last block of the first chip", 2, {0x8000, 0x1c000, 0x20000}, 0x8000, {0x1c000, 0x20000}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Declared before the device, so the node is still there while the device uses it and goes
		// away after it.
		ppb_node np;
		cfi_flash_geometry g = amd({.chipsets = c.chipsets, .ext_minor = '3'});
		g.blk_prot_unprot = 8;
		KlogCapture log;
		probed p(g, 0, &np.node);
		ASSERT_NE(p.mtd, nullptr);
		EXPECT_TRUE(log.contains("  Advanced Sector Protection (PPB Locking) supported")) << log.joined();
		// The locks are set through the driver and then looked up in the model, so the later
		// checks start from a state known to be in the chip.
		for (u32 b : c.locked)
			ASSERT_EQ(p.mtd->lock(p.mtd, b, 0x4000), 0);
		for (u32 b : c.locked)
			EXPECT_TRUE(p.flash.ppb_locked(b)) << b;
		EXPECT_EQ(p.mtd->is_locked(p.mtd, c.unlock, 0x4000), 1);

		ASSERT_EQ(p.mtd->unlock(p.mtd, c.unlock, 0x4000), 0);
		EXPECT_FALSE(p.flash.ppb_locked(c.unlock));
		EXPECT_EQ(p.mtd->is_locked(p.mtd, c.unlock, 0x4000), 0);
		for (u32 b : c.still_locked)
			EXPECT_TRUE(p.flash.ppb_locked(b)) << std::hex << b;
	}
	// Without the property the scheme stays off.
	cfi_flash_geometry g = amd({.ext_minor = '3'});
	g.blk_prot_unprot = 8;
	probed p(g);
	ASSERT_NE(p.mtd, nullptr);
	// The table still announces the protection, so the missing lock method comes from the absent
	// property.
	EXPECT_EQ(p.mtd->lock, nullptr);
}

TEST_F(cfi_cmdset_0002_test, otp_regions_of_parts_that_have_them)
{
	cfi_flash_geometry g = amd({.mfr = 0x0089, .id = 0x227e});
	struct otp_info info[2] = {};
	size_t retlen = 0;
	{
		// This byte makes the region factory-locked, so it is listed as a factory region and not
		// as a user one. With 0, further down, the same region belongs to the customer and is
		// still open.
		g.query_byte3 = 0x80;
		probed p(g);
		ASSERT_NE(p.mtd, nullptr);
		ASSERT_EQ(p.mtd->get_fact_prot_info(p.mtd, sizeof(info), &retlen, info), 0);
		ASSERT_EQ(retlen, sizeof(struct otp_info));
		EXPECT_EQ(info[0].start, 0u);
		EXPECT_EQ(info[0].length, 0x100u);
		EXPECT_EQ(info[0].locked, 1u);
		retlen = 0;
		ASSERT_EQ(p.mtd->get_user_prot_info(p.mtd, sizeof(info), &retlen, info), 0);
		EXPECT_EQ(retlen, 0u) << "no customer region on a factory-locked part";
		// Room for exactly one record is refused even though there is only one to return, which is
		// why the other calls pass an array of two.
		EXPECT_EQ(p.mtd->get_fact_prot_info(p.mtd, sizeof(struct otp_info), &retlen, info), -ENOSPC);
	}
	g.query_byte3 = 0;
	probed p(g);
	ASSERT_NE(p.mtd, nullptr);
	retlen = 0;
	ASSERT_EQ(p.mtd->get_user_prot_info(p.mtd, sizeof(info), &retlen, info), 0);
	ASSERT_EQ(retlen, sizeof(struct otp_info));
	EXPECT_EQ(info[0].locked, 0u);

	// The five bytes go to offsets 3 to 7, so the first 16-bit word is shared with this byte at
	// offset 2. It has to survive the write, and offset 8 behind the data has to stay 0xff.
	p.flash.secsi(0)[2] = 0x5a;
	const std::vector<u8> data = {1, 2, 3, 4, 5};
	retlen = 0;
	ASSERT_EQ(p.mtd->write_user_prot_reg(p.mtd, 3, data.size(), &retlen, data.data()), 0);
	EXPECT_EQ(retlen, data.size());
	EXPECT_EQ(std::vector<u8>(p.flash.secsi(0).begin() + 2, p.flash.secsi(0).begin() + 9),
		  std::vector<u8>({0x5a, 1, 2, 3, 4, 5, 0xff}));
	std::vector<u8> back(7);
	retlen = 0;
	ASSERT_EQ(p.mtd->read_user_prot_reg(p.mtd, 2, back.size(), &retlen, back.data()), 0);
	EXPECT_EQ(back, std::vector<u8>({0x5a, 1, 2, 3, 4, 5, 0xff}));
	EXPECT_EQ(p.flash.array(0, 8), std::vector<u8>(8, 0xff)) << "the array is untouched";
	// Past the only region there is nothing to read.
	retlen = 0;
	ASSERT_EQ(p.mtd->read_user_prot_reg(p.mtd, 0x180, 4, &retlen, back.data()), 0);
	EXPECT_EQ(retlen, 0u);

	// The region can only be locked as a whole: 0x80 bytes are refused, its full length of 0x100
	// is accepted.
	EXPECT_EQ(p.mtd->lock_user_prot_reg(p.mtd, 0, 0x80), -EINVAL);
	ASSERT_EQ(p.mtd->lock_user_prot_reg(p.mtd, 0, 0x100), 0);
	retlen = 0;
	ASSERT_EQ(p.mtd->get_user_prot_info(p.mtd, sizeof(info), &retlen, info), 0);
	EXPECT_EQ(info[0].locked, 1u);

	// Other makers' parts have no region.
	probed q(amd({}));
	ASSERT_NE(q.mtd, nullptr);
	retlen = 0;
	ASSERT_EQ(q.mtd->get_user_prot_info(q.mtd, sizeof(info), &retlen, info), 0);
	EXPECT_EQ(retlen, 0u);
	// Nor has the same maker's part of another id.
	probed o(amd({.mfr = 0x0089, .id = 0x2201}));
	ASSERT_NE(o.mtd, nullptr);
	retlen = 0;
	ASSERT_EQ(o.mtd->get_user_prot_info(o.mtd, sizeof(info), &retlen, info), 0);
	EXPECT_EQ(retlen, 0u);
}

TEST_F(cfi_cmdset_0002_test, secure_silicon_reads_eight_bytes_of_each_chip)
{
	probed p(amd({.chipsets = 2, .mfr = 0x0001, .id = 0x0050}));
	ASSERT_NE(p.mtd, nullptr);
	ASSERT_EQ(p.mtd->read_fact_prot_reg, p.mtd->read_user_prot_reg);
	for (int i = 0; i < 8; i++) {
		// Different values in the two chips show where each byte of the result came from. The
		// second chip's area is addressed by the start of that chip, 0x20000.
		p.flash.secsi(0)[i] = (u8)(0x10 + i);
		p.flash.secsi(0x20000)[i] = (u8)(0x20 + i);
	}
	std::vector<u8> buf(20, 0);
	size_t retlen = 0;
	ASSERT_EQ(p.mtd->read_fact_prot_reg(p.mtd, 6, buf.size(), &retlen, buf.data()), 0);
	// The chips' areas are read as one run of 2 x 8 bytes. From offset 6 that leaves two bytes of
	// the first chip and eight of the second, so 10 of the 20 requested, and the short read is not
	// an error.
	EXPECT_EQ(retlen, 10u) << "stops after the last chip";
	EXPECT_EQ(std::vector<u8>(buf.begin(), buf.begin() + 10),
		  std::vector<u8>({0x16, 0x17, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27}));
}

TEST_F(cfi_cmdset_0002_test, suspend_refuses_a_busy_chip_and_restores_the_others)
{
	probed p(amd({.chipsets = 3}));
	ASSERT_NE(p.mtd, nullptr);
	struct cfi_private *cfi = p.cfi();
	// No erase is running; the state is set by hand to make the second of three chips refuse. The
	// first has been suspended by then and must be set back.
	cfi->chips[1].state = FL_ERASING;
	EXPECT_EQ(p.mtd->suspend(p.mtd), -EAGAIN);
	EXPECT_EQ(cfi->chips[0].state, FL_READY);
	EXPECT_EQ(cfi->chips[2].state, FL_READY) << "never reached";

	cfi->chips[1].state = FL_READY;
	ASSERT_EQ(p.mtd->suspend(p.mtd), 0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(cfi->chips[i].state, FL_PM_SUSPENDED);
	p.mtd->resume(p.mtd);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(cfi->chips[i].state, FL_READY);
	KlogCapture log;
	// Nothing is suspended any more, so each of the three chips logs a complaint. The states must
	// stay FL_READY, which the sync and the read after it rely on.
	p.mtd->resume(p.mtd);
	EXPECT_EQ(occurrences(log.joined(), "Argh. Chip not in PM_SUSPENDED state upon resume()"), 3u) << log.joined();
	p.mtd->sync(p.mtd);
	EXPECT_EQ(cfi->chips[2].state, FL_READY);
	EXPECT_EQ(p.read(0, 4), std::vector<u8>(4, 0xff));
}

TEST_F(cfi_cmdset_0002_test, after_the_reboot_reset_every_request_fails)
{
	probed p(amd({.chipsets = 2}));
	ASSERT_NE(p.mtd, nullptr);
	EXPECT_EQ(p.mtd->reboot_notifier.notifier_call(&p.mtd->reboot_notifier, 0, nullptr), NOTIFY_DONE);
	// The reset has to reach both chips. One left ready would go on accepting requests after the
	// others had been shut down.
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(p.cfi()->chips[i].state, FL_SHUTDOWN);
	int ret = 0;
	p.read(0, 4, &ret);
	EXPECT_EQ(ret, -EIO);
	EXPECT_EQ(p.write(0, {1, 2}), -EIO);
	EXPECT_EQ(p.write(1, {1}), -EIO) << "a partial word does not wait for ever";
	EXPECT_EQ(p.erase(0, 0x4000), -EIO);
}

TEST_F(cfi_cmdset_0002_test, panic_write_resets_a_busy_chip_and_programs_without_the_mutex)
{
	probed p(amd({.bankwidth = 4, .interleave = 2, .device_type = 2}));
	ASSERT_NE(p.mtd, nullptr);
	// An erase left hanging by the task the panic interrupted, its mutex still held.
	p.flash.stuck_erases = 1;
	struct cfi_private *cfi = p.cfi();
	// The result is thrown away, since this erase is going to be disturbed. It only has to bring
	// the chip into FL_ERASING and leave it there with its task asleep.
	struct task_struct *eraser = ktest_task_create("eraser", [&] { (void)p.erase(0x8000, 0x8000); });
	ktest_run_tasks();
	ASSERT_EQ(cfi->chips[0].state, FL_ERASING);

	p.flash.fill(0, {0xa1});
	auto data = pattern(6, 9);
	size_t retlen = 0;
	// Called from the test itself while the eraser sleeps, so waiting for the erase would never
	// end. Six bytes at offset 1 fill neither of the two 4-byte words they touch: byte 0 has to
	// keep its 0xa1 and byte 7 its 0xff.
	ASSERT_EQ(p.mtd->panic_write(p.mtd, 1, data.size(), &retlen, data.data()), 0);
	EXPECT_EQ(retlen, data.size());
	EXPECT_EQ(p.flash.array(0, 8), std::vector<u8>({0xa1, data[0], data[1], data[2], data[3], data[4], data[5], 0xff}));

	// The erase finds the chip reset and ends.
	ASSERT_TRUE(ktest_run_until_done(eraser));
	ktest_task_put(eraser);
}

} // namespace
