// The Intel/Sharp command set on the flash model: reads, word and buffer
// programs and erases for each bus layout, partial words and buffer
// boundaries, status errors and retries, block locks, direct mapping,
// power-management suspend, the reboot reset, and erase suspend for
// reads of other blocks by another task.
#include <string>
#include <vector>

#include "cfi_test.h"
#include "support/klog.h"
#include "support/ktask.h"

#include <zelvo/errno.h>

namespace {

// The data words programmed with the word command, in order: (address, word).
std::vector<std::pair<u32, u32>> programmed_words(const probed &p)
{
	std::vector<std::pair<u32, u32>> out;
	// A word program is 0x40 followed by the data at the same address. The extra i++ steps over
	// the data, so that a data word of 0x40 is not taken for the next command. Testing i + 1
	// against the size also copes with an empty log, where size() - 1 would wrap around.
	const auto &w = p.flash.writes;
	for (size_t i = 0; i + 1 < w.size(); i++)
		if (w[i].val == 0x40 && w[i + 1].ofs == w[i].ofs)
			out.push_back({w[i + 1].ofs, w[i + 1].val}), i++;
	return out;
}

// Whether want occurs in order (not necessarily adjacent) in got.
bool in_order(const std::vector<u8> &got, const std::vector<u8> &want)
{
	// j is the index of the next wanted byte. Taking the first match each time is enough to find a
	// subsequence if there is one; an empty want is always found.
	size_t j = 0;
	for (u8 b : got)
		if (j < want.size() && b == want[j])
			j++;
	return j == want.size();
}

struct cfi_cmdset_0001_test : ktest_task_fixture {
	static void SetUpTestSuite() { cfi_test_boot(); }
};

TEST_F(cfi_cmdset_0001_test, data_is_erased_programmed_and_read_back_on_each_layout)
{
	// The bus width is the number of interleaved chips times the bytes each one delivers, such as
	// 4 = 2 x 2. A buf_typ of 0 describes a chip without buffer programming, which makes the
	// driver use word programs.
	struct {
		int bankwidth, interleave, device_type;
		u8 buf_typ;
	} cases[] = {
		{2, 1, 2, 0}, {2, 2, 1, 0}, {1, 1, 1, 0}, {2, 1, 2, 4}, {2, 2, 1, 4}, {4, 2, 2, 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.bankwidth << " " << c.interleave << "x" << c.device_type
						<< (c.buf_typ ? " buffered" : " words"));
		probed p({.bankwidth = c.bankwidth, .interleave = c.interleave, .device_type = c.device_type,
			  .buf_typ = c.buf_typ});
		ASSERT_NE(p.mtd, nullptr);
		EXPECT_EQ(p.mtd->type, MTD_TYPE_NOR);
		EXPECT_EQ(p.mtd->flags, MTD_FLAG_WRITEABLE | MTD_FLAG_BIT_WRITEABLE);
		// 32 bytes for each interleaved chip, so 64 for a pair. The figure is the same for the
		// layouts that end up programming by words.
		EXPECT_EQ(p.mtd->writebufsize, (u32)c.interleave << 5);
		u32 block = p.mtd->erasesize;
		// Zeros first, so that the 0xff found after the erase can only come from the erase.
		p.flash.fill(block, std::vector<u8>(block, 0x00));

		ASSERT_EQ(p.erase(block, block), 0);
		EXPECT_EQ(p.flash.array(block, block), std::vector<u8>(block, 0xff));
		// 301 bytes from offset 5 end at offset 306. On a 2-byte bus only the first word is
		// partial, on a 4-byte bus both the first and the last are, and the 1-byte bus has no
		// partial words.
		auto data = pattern(301, 3);
		ASSERT_EQ(p.write(block + 5, data), 0);
		EXPECT_EQ(p.flash.array(block + 5, 301), data);
		EXPECT_EQ(p.read(block + 5, 301), data);
		EXPECT_EQ(p.flash.array(block, 5), std::vector<u8>(5, 0xff)) << "bytes before the range unchanged";
		// The last eraseblock, in the upper half of an interleaved pair's bytes.
		u32 last = (u32)p.mtd->size - block;
		p.flash.fill(last, std::vector<u8>(block, 0x00));
		ASSERT_EQ(p.erase(last, block), 0);
		EXPECT_EQ(p.flash.array(last, block), std::vector<u8>(block, 0xff));
		// This range ends on the last byte of the device, which checks that the driver neither
		// stops short nor runs past the end.
		ASSERT_EQ(p.write(last + block - 301, data), 0);
		EXPECT_EQ(p.flash.array(last + block - 301, 301), data);
		EXPECT_EQ(p.read(last + block - 301, 301), data);
		EXPECT_EQ(p.flash.buffer_programs > 0, c.buf_typ != 0);
		EXPECT_EQ(p.flash.buffer_violations, 0u);
	}
}

TEST_F(cfi_cmdset_0001_test, partial_bus_words_are_padded_with_ff)
{
	// The byte at the lower address is the upper half of the recorded word. Three bytes at offset
	// 1 give 0xff11 at 0 and 0x2233 at 2. The 0xff stands in for a byte the caller did not write,
	// and programming it changes nothing, since a program only clears bits.
	struct {
		loff_t ofs;
		std::vector<u8> data;
		std::vector<std::pair<u32, u32>> words;
	} cases[] = {
		{1, {0x11, 0x22, 0x33}, {{0, 0xff11}, {2, 0x2233}}},
		{1, {0x11, 0x22}, {{0, 0xff11}, {2, 0x22ff}}},
		{2, {0x11}, {{2, 0x11ff}}},
	};
	for (const auto &c : cases) {
		probed p({});
		ASSERT_NE(p.mtd, nullptr);
		ASSERT_EQ(p.write(c.ofs, c.data), 0);
		EXPECT_EQ(programmed_words(p), c.words);
		EXPECT_EQ(p.read(c.ofs, c.data.size()), c.data);
	}
}

TEST_F(cfi_cmdset_0001_test, buffer_programs_stop_at_buffer_and_chip_boundaries)
{
	probed p({.chipsets = 2, .buf_typ = 4});
	ASSERT_NE(p.mtd, nullptr);
	u32 chip = p.flash.chip_size();
	auto data = pattern(100, 9);
	// 8 bytes to a buffer boundary, a buffer to the chip's end, a buffer and 28 bytes on the next chip.
	ASSERT_EQ(p.write(chip - 40, data), 0);
	// 8 + 32 + 32 + 28 makes the 100 bytes, one program for each piece. A piece crossing a 32-byte
	// boundary would be counted as a violation by the model.
	EXPECT_EQ(p.flash.buffer_programs, 4u);
	EXPECT_EQ(p.flash.buffer_violations, 0u);
	EXPECT_EQ(p.flash.array(chip - 40, 100), data);
	EXPECT_EQ(p.read(chip - 40, 100), data);
}

TEST_F(cfi_cmdset_0001_test, buffer_write_clears_old_error_bits_first)
{
	probed p({.buf_typ = 4});
	ASSERT_NE(p.mtd, nullptr);
	// 0x30 is SR.4 and SR.5 together, as if left over from an earlier failure. With the ready bit
	// 0x80 the status reads b0, the value in the message.
	p.flash.set_status_bits(0x30);
	KlogCapture log;
	auto data = pattern(40, 1);
	EXPECT_EQ(p.write(0x100, data), 0);
	EXPECT_TRUE(log.contains("SR.4 or SR.5 bits set in buffer write (status b0). Clearing.")) << log.joined();
	EXPECT_EQ(p.flash.array(0x100, 40), data);
}

TEST_F(cfi_cmdset_0001_test, program_status_errors_map_to_codes)
{
	for (u8 buf_typ : {(u8)0, (u8)4}) {
		const char *what = buf_typ ? "buffer write" : "word write";
		// With the ready bit, 0x10 reads as status 0x90, a plain program failure. Bit 3 on top of
		// it means bad VPP and bit 1 a locked block, and each has its own error code. An empty
		// message means that the log is not checked.
		struct {
			u8 bits;
			int ret;
			std::string message;
		} cases[] = {
			{0x10, -EINVAL, std::string("cfi0: ") + what + " error (status 0x90)"},
			{0x18, -EIO, std::string("cfi0: ") + what + " error (bad VPP)"},
			{0x12, -EROFS, ""},
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(testing::Message() << what << " " << std::hex << (int)c.bits);
			probed p({.buf_typ = buf_typ});
			ASSERT_NE(p.mtd, nullptr);
			p.flash.program_error = c.bits;
			KlogCapture log;
			EXPECT_EQ(p.write(0x10, {1, 2}), c.ret);
			if (!c.message.empty())
				EXPECT_TRUE(log.contains(c.message)) << log.joined();
			// The error is cleared: the next program succeeds.
			EXPECT_EQ(p.write(0x20, {3, 4}), 0);
		}
	}
}

TEST_F(cfi_cmdset_0001_test, a_failing_erase_is_tried_four_times_in_all)
{
	for (unsigned failures : {3u, 4u}) {
		probed p({});
		ASSERT_NE(p.mtd, nullptr);
		p.flash.erase_failures = failures;
		KlogCapture log;
		EXPECT_EQ(p.erase(0x4000, 0x4000), failures < 4 ? 0 : -EIO);
		auto cmds = p.flash.commands_at(0x4000);
		// Four erase commands in both cases: after three failures the fourth attempt succeeds,
		// after four the driver gives up. The status 0xa0 in the message is the ready bit plus the
		// erase error 0x20.
		EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x20), 4);
		if (failures == 4)
			EXPECT_TRUE(log.contains("cfi0: block erase failed at 0x00004000 (status 0xa0)")) << log.joined();
	}
}

TEST_F(cfi_cmdset_0001_test, an_erase_that_never_ends_times_out)
{
	// The model stays busy for a million polls while its table promises a short erase, so the
	// driver's time limit runs out first. The result is -ETIME, unlike the -EIO of an erase that
	// the chip itself reports as failed.
	probed p({.erase_typ = 1, .erase_max = 1, .erase_polls = 1000000});
	ASSERT_NE(p.mtd, nullptr);
	KlogCapture log;
	EXPECT_EQ(p.erase(0, 0x4000), -ETIME);
	EXPECT_TRUE(log.contains("cfi0: block erase error: (status timeout)")) << log.joined();
}

TEST_F(cfi_cmdset_0001_test, locked_blocks_refuse_programs_and_erases)
{
	probed p({});
	ASSERT_NE(p.mtd, nullptr);
	p.flash.lock_block(0x4000);
	EXPECT_EQ(p.write(0x4000, {1, 2}), -EROFS);
	EXPECT_EQ(p.erase(0x4000, 0x4000), -EROFS);
	EXPECT_EQ(p.mtd->is_locked(p.mtd, 0x4000, 0x4000), 1);
	EXPECT_EQ(p.mtd->is_locked(p.mtd, 0, 0x4000), 0);
	// One locked block is enough for the answer 1: the range holds block 0, which is open, and
	// block 0x4000, which is not.
	EXPECT_EQ(p.mtd->is_locked(p.mtd, 0, 0x8000), 1);
	// The identifier mode the status read left is left again by the next read.
	EXPECT_EQ(p.read(0, 2), std::vector<u8>(2, 0xff));

	ASSERT_EQ(p.mtd->unlock(p.mtd, 0x4000, 0x4000), 0);
	EXPECT_FALSE(p.flash.locked(0x4000));
	EXPECT_EQ(p.mtd->is_locked(p.mtd, 0, 0x20000), 0);
	EXPECT_EQ(p.erase(0x4000, 0x4000), 0);
	// The range covers two 16 KiB blocks, 0x8000 and 0xc000. The block at 0x10000 begins where the
	// range ends and must stay open.
	ASSERT_EQ(p.mtd->lock(p.mtd, 0x8000, 0x8000), 0);
	EXPECT_TRUE(p.flash.locked(0x8000));
	EXPECT_TRUE(p.flash.locked(0xc000));
	EXPECT_FALSE(p.flash.locked(0x10000));
}

TEST_F(cfi_cmdset_0001_test, direct_mapping_is_counted_and_refused_when_never_taken)
{
	probed p({});
	ASSERT_NE(p.mtd, nullptr);
	ASSERT_NE(p.mtd->point, nullptr);
	KlogCapture log;
	EXPECT_EQ(p.mtd->unpoint(p.mtd, 0, 0x100), -EINVAL);
	EXPECT_TRUE(log.contains("cfi0: Error: unpoint called on non pointed region")) << log.joined();

	void *virt = nullptr;
	resource_size_t phys = 0;
	size_t retlen = 0;
	ASSERT_EQ(p.mtd->point(p.mtd, 0x40, 0x100, &retlen, &virt, &phys), 0);
	EXPECT_EQ(retlen, 0x100u);
	EXPECT_EQ(virt, (void *)(p.flash.base() + 0x40));
	EXPECT_EQ(phys, p.flash.base() + 0x40);
	// The chip stays in FL_POINT as long as a mapping is out, and the matching unpoint brings it
	// back to FL_READY.
	EXPECT_EQ(p.cfi()->chips[0].state, FL_POINT);
	EXPECT_EQ(p.mtd->unpoint(p.mtd, 0x40, 0x100), 0);
	EXPECT_EQ(p.cfi()->chips[0].state, FL_READY);

	// A map that must not be mapped directly gets no point slot.
	probed q({}, MAP_NO_PHYS);
	ASSERT_NE(q.mtd, nullptr);
	EXPECT_EQ(q.mtd->point, nullptr);
}

TEST_F(cfi_cmdset_0001_test, suspend_refuses_a_busy_chip_and_restores_the_others)
{
	probed p({.chipsets = 3});
	ASSERT_NE(p.mtd, nullptr);
	struct cfi_private *cfi = p.cfi();
	// The state is set by hand and no erase is running. Suspend handles the chips in order: chip 0
	// is already suspended when chip 1 refuses, so it has to be set back, while chip 2 has not
	// been touched yet.
	cfi->chips[1].state = FL_ERASING;
	KlogCapture log;
	EXPECT_EQ(p.mtd->suspend(p.mtd), -EAGAIN);
	EXPECT_TRUE(log.contains("Flash device refused suspend due to active operation (state 4)")) << log.joined();
	EXPECT_EQ(cfi->chips[0].state, FL_READY);
	EXPECT_EQ(cfi->chips[2].state, FL_READY) << "never reached";

	cfi->chips[1].state = FL_READY;
	ASSERT_EQ(p.mtd->suspend(p.mtd), 0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(cfi->chips[i].state, FL_PM_SUSPENDED);
	p.mtd->resume(p.mtd);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(cfi->chips[i].state, FL_READY);
	EXPECT_EQ(p.read(0, 4), std::vector<u8>(4, 0xff));
}

TEST_F(cfi_cmdset_0001_test, after_the_reboot_reset_every_request_fails)
{
	probed p({});
	ASSERT_NE(p.mtd, nullptr);
	// The notifier is called directly, as a reboot would do it. FL_SHUTDOWN is final, so later
	// requests have to fail at once; waiting for the chip to become ready would never end.
	p.mtd->reboot_notifier.notifier_call(&p.mtd->reboot_notifier, 0, nullptr);
	EXPECT_EQ(p.cfi()->chips[0].state, FL_SHUTDOWN);
	int ret = 0;
	p.read(0, 4, &ret);
	EXPECT_EQ(ret, -EIO);
	EXPECT_EQ(p.write(0, {1}), -EIO);
	EXPECT_EQ(p.erase(0, 0x4000), -EIO);
	EXPECT_EQ(p.mtd->lock(p.mtd, 0, 0x4000), -EIO);
}

// An erase of block A by one task, whose polls sleep, and a read (or a write) by another.
struct erase_and_read {
	probed &p;
	// Both results start at 1, which is neither success nor a negative error code, so a task that
	// never got to its request cannot pass for a good one.
	int erase_ret = 1, read_ret = 1;
	bool read_done = false, write = false;
	std::vector<u8> got;

	erase_and_read(probed &p) : p(p) {}
	// Fills both ranges, starts the erase and runs it until it sleeps in a poll, then starts the
	// second task and checks whether it got through in the meantime. Afterwards both tasks run to
	// their end. If a and b are the same block, the pattern replaces its first len zeros before
	// the erase begins.
	void run(u32 a, u32 a_size, u32 b, size_t len, bool expect_suspend)
	{
		p.flash.fill(a, std::vector<u8>(a_size, 0x00));
		p.flash.fill(b, pattern(len, 5));
		struct task_struct *eraser = ktest_task_create("eraser", [&] { erase_ret = p.erase(a, a_size); });
		ktest_run_tasks();
		// The second task may start only now. If the erase had not begun or were already over, the
		// read would find a free chip and prove nothing.
		ASSERT_EQ(p.cfi()->chips[0].state, FL_ERASING);
		ASSERT_TRUE(p.flash.chips[0].erasing);

		struct task_struct *reader = ktest_task_create("reader", [&] {
			if (write)
				read_ret = p.write(b, std::vector<u8>(len, 0x00));
			else
				got = p.read(b, len, &read_ret);
			read_done = true;
		});
		ktest_run_tasks();
		// A finished read while the chip is still erasing can only mean suspend and resume.
		// Without a suspend the second task must still be waiting at this point.
		if (expect_suspend) {
			EXPECT_TRUE(read_done) << "the read went on during the erase";
			EXPECT_TRUE(p.flash.chips[0].erasing) << "the erase was resumed";
		} else {
			EXPECT_FALSE(read_done) << "the read waits for the erase";
		}
		ASSERT_TRUE(ktest_run_until_done(eraser));
		ktest_task_put(eraser);
		ASSERT_TRUE(ktest_run_until_done(reader));
		ktest_task_put(reader);
		EXPECT_EQ(erase_ret, 0);
		EXPECT_EQ(read_ret, 0);
		EXPECT_EQ(p.flash.array(a, a_size), std::vector<u8>(a_size, 0xff));
	}
};

// The chip stays busy for several polls, so the eraser sleeps in between and the other task gets
// to run in the middle of the erase.
const cfi_flash_geometry sleepy_erase = {.erase_typ = 5, .erase_polls = 4};

TEST_F(cfi_cmdset_0001_test, a_read_of_another_block_suspends_the_erase_and_resumes_it)
{
	probed p(sleepy_erase);
	ASSERT_NE(p.mtd, nullptr);
	erase_and_read t(p);
	t.run(0x4000, 0x4000, 0x8000, 64, true);
	EXPECT_EQ(t.got, pattern(64, 5));
	// Erase setup and confirm, then suspend and a status read, then resume and another status
	// read. Further status reads may lie between them, which is why only the order is checked.
	EXPECT_TRUE(in_order(p.flash.commands_at(0x4000), {0x20, 0xd0, 0xb0, 0x70, 0xd0, 0x70}));
}

TEST_F(cfi_cmdset_0001_test, a_write_elsewhere_suspends_the_erase_only_where_the_chip_programs_meanwhile)
{
	for (u8 support : {0, 1}) {
		SCOPED_TRACE(support);
		cfi_flash_geometry g = sleepy_erase;
		g.suspend_cmd_support = support;
		probed p(g);
		ASSERT_NE(p.mtd, nullptr);
		erase_and_read t(p);
		// The write stores zeros over the pattern. That needs no erase, because programming only
		// clears bits.
		t.write = true;
		t.run(0x4000, 0x4000, 0x8000, 16, support);
		EXPECT_EQ(p.flash.array(0x8000, 4), std::vector<u8>(4, 0x00));
		auto cmds = p.flash.commands_at(0x4000);
		EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0xb0) > 0, support == 1);
	}
}

TEST_F(cfi_cmdset_0001_test, a_read_of_the_block_being_erased_waits)
{
	probed p(sleepy_erase);
	ASSERT_NE(p.mtd, nullptr);
	erase_and_read t(p);
	t.run(0x4000, 0x4000, 0x4000, 64, false);
	// run() had put a pattern in these 64 bytes, so 0xff shows that the read was served after the
	// erase and not before it.
	EXPECT_EQ(t.got, std::vector<u8>(64, 0xff)) << "read after the erase";
	auto cmds = p.flash.commands_at(0x4000);
	EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0xb0), 0);
}

TEST_F(cfi_cmdset_0001_test, chips_without_erase_suspend_make_every_read_wait)
{
	cfi_flash_geometry g = sleepy_erase;
	// With no feature bits the chip does not offer erase suspend, so even a read of a different
	// block has to wait.
	g.feature_support = 0;
	probed p(g);
	ASSERT_NE(p.mtd, nullptr);
	erase_and_read t(p);
	t.run(0x4000, 0x4000, 0x8000, 16, false);
	auto cmds = p.flash.commands_at(0x4000);
	EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0xb0), 0);
}

TEST_F(cfi_cmdset_0001_test, the_8963_part_never_suspends_an_erase_of_a_32k_block)
{
	cfi_flash_geometry g = sleepy_erase;
	g.id = 0x8963;
	// Four blocks of 32 KiB make up the same 128 KiB chip. The settings are otherwise those with
	// which a read does suspend the erase, so the waiting here comes from this part and block
	// size.
	g.regions = {{0x8000, 4}};
	probed p(g);
	ASSERT_NE(p.mtd, nullptr);
	erase_and_read t(p);
	t.run(0x8000, 0x8000, 0x10000, 16, false);
	EXPECT_EQ(t.got, pattern(16, 5));
	auto cmds = p.flash.commands_at(0x8000);
	EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0xb0), 0);
}

TEST_F(cfi_cmdset_0001_test, hardware_partitions_are_never_smaller_than_a_block)
{
	// A 128 KiB chip of 16 KiB blocks: eight partitions are one block each, sixteen half a block.
	for (u16 parts : {8, 16}) {
		SCOPED_TRACE(parts);
		cfi_flash_geometry g = sleepy_erase;
		g.ext_minor = '3';
		g.feature_support = 0x202;
		g.partition_regions = {parts};
		// The capture has to exist before the probe, since the refusal is logged while the device
		// is being set up.
		KlogCapture log;
		probed p(g);
		if (parts == 8) {
			ASSERT_NE(p.mtd, nullptr) << log.joined();
			// Each hardware partition is entered as a chip of its own, so one chip with eight
			// partitions counts as eight.
			EXPECT_EQ(p.cfi()->numchips, 8);
		} else {
			EXPECT_EQ(p.mtd, nullptr);
			EXPECT_TRUE(log.contains("cfi_intelext_partition_fixup: bad number of hw partitions (16)"))
				<< log.joined();
		}
	}
}

TEST_F(cfi_cmdset_0001_test, a_program_in_another_hardware_partition_borrows_the_engine_from_an_erase)
{
	cfi_flash_geometry g = sleepy_erase;
	g.ext_minor = '3';
	g.feature_support = 0x202;
	g.suspend_cmd_support = 1;
	g.partition_regions = {4};
	probed p(g);
	ASSERT_NE(p.mtd, nullptr);
	struct cfi_private *cfi = p.cfi();
	ASSERT_EQ(cfi->numchips, 4);
	// All partitions of one physical chip point to the same shared record. It names the partition
	// that owns the write engine and the one that is erasing, since the chip can do only one of
	// these at a time.
	auto *shared = (struct flash_chip_shared *)cfi->chips[0].priv;
	ASSERT_NE(shared, nullptr);
	EXPECT_EQ(cfi->chips[3].priv, shared);

	int erase_ret = 1, write_ret = 1;
	bool written = false;
	p.flash.fill(0x4000, std::vector<u8>(0x4000, 0x00));
	// The second block of partition 0: its start is not in the block being erased.
	struct task_struct *eraser = ktest_task_create("eraser", [&] { erase_ret = p.erase(0x4000, 0x4000); });
	ktest_run_tasks();
	ASSERT_EQ(cfi->chips[0].state, FL_ERASING);
	EXPECT_EQ(shared->erasing, &cfi->chips[0]);

	struct task_struct *writer = ktest_task_create("writer", [&] {
		// Four partitions of 128 KiB are 32 KiB each, so 0x10000 is the start of partition 2,
		// while the erase runs in partition 0. The writer finds its own partition idle and has to
		// learn of the erase from the shared record.
		write_ret = p.write(0x10000, {0x12, 0x34});
		written = true;
	});
	ktest_run_tasks();
	EXPECT_TRUE(written) << "the program went on during the erase";
	EXPECT_TRUE(p.flash.chips[0].erasing && !p.flash.chips[0].suspended) << "the erase was resumed";
	EXPECT_EQ(shared->writing, &cfi->chips[0]) << "the engine went back to the eraser";
	ASSERT_TRUE(ktest_run_until_done(eraser));
	ktest_task_put(eraser);
	ASSERT_TRUE(ktest_run_until_done(writer));
	ktest_task_put(writer);
	EXPECT_EQ(erase_ret, 0);
	EXPECT_EQ(write_ret, 0);
	EXPECT_EQ(p.flash.array(0x10000, 2), (std::vector<u8>{0x12, 0x34}));
	EXPECT_EQ(p.flash.array(0x4000, 0x4000), std::vector<u8>(0x4000, 0xff));
	EXPECT_TRUE(in_order(p.flash.commands_at(0x4000), {0x20, 0xd0, 0xb0, 0x70, 0xd0, 0x70}));
	// Once both tasks are done nobody may own the engine; a pointer left here would make later
	// requests deal with an owner that is no longer at work.
	EXPECT_EQ(shared->writing, nullptr);
	EXPECT_EQ(shared->erasing, nullptr);
}

} // namespace
