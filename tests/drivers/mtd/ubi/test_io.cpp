// UBI flash I/O over the RAM MTD model: what the header readers make of
// erased, damaged and valid headers under every ECC outcome, the header
// validations in their order, header writes with their CRC and alignment,
// retried reads and erases, read-only mode, the torture test, the I/O
// self-checks, NOR invalidation before an erase, bad blocks, and headers
// of images made by ubinize.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <zlib.h>

#include "ubi_test.h"

#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/unaligned.h>

using namespace ubitest;

namespace {

// Each test gets a new fixture and so its own capture, which SetUp empties again so that messages
// from building the fixture can't count in a test.
struct ubi_io : ::testing::Test {
	// Runs once for the whole suite: the tests share one booted kernel environment and device
	// model, while each makes its own device.
	static void SetUpTestSuite()
	{
		ktest_boot();
		device_model_init();
	}
	KlogCapture log;
	void SetUp() override { log.clear(); }

	// The lines with the text, for counting retries.
	size_t count(const std::string &needle) const
	{
		// A text that holds the needle twice still counts once, so the result is a number of
		// messages, not of matches.
		size_t n = 0;
		for (const auto &t : log.texts())
			n += t.find(needle) != std::string::npos;
		return n;
	}
};

// ---- Header readers ----

enum content { ERASED, GOOD, BAD_MAGIC, BAD_CRC, EC_TOO_BIG };
// BITFLIPS still delivers the right data but reports a correction; ECC_ERROR marks the page as
// uncorrectable.
enum fault { NONE, BITFLIPS, ECC_ERROR };

// One row drives both readers, which must agree on the result; they differ in their messages,
// hence the two message fields.
struct reader_case {
	const char *name;
	enum content content;
	enum fault fault;
	int result;
	// A message the reader gives with verbose set (nullptr: none of its own).
	const char *ec_message, *vid_message;
};

// Crosses five header contents with the read outcomes and runs every row twice, with and without
// verbose. The result must not depend on verbose, while the messages must.
TEST_F(ubi_io, header_readers_sort_every_header_and_read_outcome)
{
	const reader_case cases[] = {
		{"erased", ERASED, NONE, UBI_IO_ALL_FF, "no EC header found at PEB 2, only 0xFF bytes",
		 "no VID header found at PEB 2, only 0xFF bytes"},
		{"erased with corrected bit-flips", ERASED, BITFLIPS, UBI_IO_ALL_FF_BITFLIPS,
		 "no EC header found at PEB 2, only 0xFF bytes", "no VID header found at PEB 2, only 0xFF bytes"},
		// Under an uncorrectable error even 0xFFs prove nothing, and nothing is said.
		{"erased under an ECC error", ERASED, ECC_ERROR, UBI_IO_HDR_BAD_ECC, nullptr, nullptr},
		{"wrong magic under an ECC error", BAD_MAGIC, ECC_ERROR, UBI_IO_HDR_BAD_ECC, nullptr, nullptr},
		{"wrong magic", BAD_MAGIC, NONE, UBI_IO_HDR_BAD, "bad magic number at PEB 2: 12345678 instead of 55424923",
		 "bad magic number at PEB 2: 12345678 instead of 55424921"},
		{"wrong magic with corrected bit-flips", BAD_MAGIC, BITFLIPS, UBI_IO_HDR_BAD, "bad magic number at PEB 2",
		 "bad magic number at PEB 2"},
		{"wrong CRC", BAD_CRC, NONE, UBI_IO_HDR_BAD, "bad EC header CRC at PEB 2, calculated",
		 "bad CRC at PEB 2, calculated"},
		{"wrong CRC with corrected bit-flips", BAD_CRC, BITFLIPS, UBI_IO_HDR_BAD_ECC,
		 "bad EC header CRC at PEB 2", "bad CRC at PEB 2"},
		{"wrong CRC under an ECC error", BAD_CRC, ECC_ERROR, UBI_IO_HDR_BAD_ECC, "bad EC header CRC at PEB 2",
		 "bad CRC at PEB 2"},
		{"good", GOOD, NONE, 0, nullptr, nullptr},
		{"good with corrected bit-flips", GOOD, BITFLIPS, UBI_IO_FIXED_BITFLIPS, nullptr, nullptr},
		// A good CRC is trusted even when ECC failed.
		{"good under an ECC error", GOOD, ECC_ERROR, UBI_IO_FIXED_BITFLIPS, nullptr, nullptr},
	};
	// A new device for every row keeps the flash contents and page faults of one row out of the
	// next.
	for (bool verbose : {true, false}) {
		for (const auto &c : cases) {
			// A shifted VID header in its aligned unit.
			device_under_test d(mtd_ram::NAND, nand_geometry(), 0, 520);
			// The expected messages spell out PEB 2, so this number and the table change together.
			const int pnum = 2;
			struct ubi_ec_hdr ec = d.ec_hdr();
			struct ubi_vid_hdr vid = d.vid_hdr();
			if (c.content == BAD_MAGIC) {
				// Sealing again after the change gives the header a CRC that fits, which leaves
				// the magic as the one thing wrong with it.
				ec.magic = vid.magic = cpu_to_be32(0x12345678);
				d.seal(ec);
				d.seal(vid);
			} else if (c.content == BAD_CRC) {
				// Flipping one bit of the stored CRC guarantees a mismatch whatever the correct
				// value is, and leaves the magic intact so that the reader gets as far as the CRC.
				ec.hdr_crc ^= cpu_to_be32(1);
				vid.hdr_crc ^= cpu_to_be32(1);
			}
			// An erased PEB needs no set-up: the new device already reads as 0xFF there.
			if (c.content != ERASED) {
				d.put_ec(pnum, ec);
				d.put_vid(pnum, vid);
			}
			// Both headers lie in the first page of the PEB, the VID header at bytes 520 to 583,
			// so one page fault reaches both reads.
			if (c.fault == BITFLIPS)
				d.ram->bitflips[d.page(pnum)] = 1;
			else if (c.fault == ECC_ERROR)
				d.ram->uncorrectable.insert(d.page(pnum));

			// Starts zeroed, so nothing left on the stack can look like a header that was read.
			struct ubi_ec_hdr got = {};
			struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(d.ubi, GFP_KERNEL);
			log.clear();
			EXPECT_EQ(ubi_io_read_ec_hdr(d.ubi, pnum, &got, verbose), c.result) << c.name;
			// Saved before the log is cleared for the VID reader; otherwise the messages of the
			// two readers could stand in for each other.
			std::string ec_log = log.joined();
			log.clear();
			EXPECT_EQ(ubi_io_read_vid_hdr(d.ubi, pnum, vidb, verbose), c.result) << c.name;
			std::string vid_log = log.joined();
			// With VID offset 520 the header starts 8 bytes into its buffer, so this fails if the
			// reader puts the data at the start of the buffer instead.
			if (c.content == GOOD)
				EXPECT_EQ(memcmp(vidb->hdr, &vid, sizeof(vid)), 0) << c.name << ": the header at its shift";
			ubi_vid_buf_free(vidb);

			// The same rules apply to both logs, so each log is paired with the message its reader
			// should give.
			for (const auto &[text, message] : {std::pair{ec_log, c.ec_message}, std::pair{vid_log, c.vid_message}}) {
				// A null message can't be searched for; such rows go to the silence check below.
				if (verbose && message)
					EXPECT_NE(text.find(message), std::string::npos) << c.name << "\n" << text;
				// The trailing underscore in the pattern matters: it matches the header readers
				// but not ubi_io_read itself, which may warn about retries under an ECC error even
				// when the header readers stay silent.
				if (!verbose || !message) {
					EXPECT_EQ(text.find("warning: ubi_io_read_"), std::string::npos) << c.name << "\n" << text;
					EXPECT_EQ(text.find("header dump"), std::string::npos) << c.name << "\n" << text;
				}
			}
		}
	}
}

TEST_F(ubi_io, an_ec_header_with_a_good_crc_must_still_pass_validation)
{
	// Each row breaks one field of an otherwise valid header. The first erase counter, 0x80000000
	// or 2147483648, is just one above the largest valid value, and the second has bit 63 set,
	// which would be negative if taken as signed.
	struct {
		const char *name;
		void (*spoil)(struct ubi_ec_hdr &h);
		const char *message;
	} cases[] = {
		{"erase counter above the limit", [](struct ubi_ec_hdr &h) { h.ec = cpu_to_be64(0x80000000ull); },
		 "bad erase counter 2147483648"},
		{"erase counter with its top bit", [](struct ubi_ec_hdr &h) { h.ec = cpu_to_be64(1ull << 63); },
		 "bad erase counter"},
		{"version 2", [](struct ubi_ec_hdr &h) { h.version = 2; },
		 "node with incompatible UBI version found: this UBI version is 1, image version is 2"},
		{"VID header elsewhere", [](struct ubi_ec_hdr &h) { h.vid_hdr_offset = cpu_to_be32(128); },
		 "bad VID header offset 128, expected 64"},
		{"data elsewhere", [](struct ubi_ec_hdr &h) { h.data_offset = cpu_to_be32(256); },
		 "bad data offset 256, expected 128"},
	};
	// One device serves all rows, since each row puts its header over the previous one in PEB 1.
	device_under_test d(mtd_ram::NOR, nor_geometry());
	for (const auto &c : cases) {
		struct ubi_ec_hdr h = d.ec_hdr();
		c.spoil(h);
		// Without a new CRC the reader would stop at the CRC mismatch and never come to the
		// validation.
		d.seal(h);
		d.put_ec(1, h);
		struct ubi_ec_hdr got;
		log.clear();
		// Verbose is off here, yet the messages below are still expected: a failed validation is
		// reported either way.
		EXPECT_EQ(ubi_io_read_ec_hdr(d.ubi, 1, &got, 0), -EINVAL) << c.name;
		std::vector<std::string> texts = log.texts();
		// Gives the index of the first text with the string, or -1. Both returns are long because
		// a lambda's deduced return type must be the same in each.
		auto at = [&](const std::string &s) {
			for (size_t i = 0; i < texts.size(); i++)
				if (texts[i].find(s) != std::string::npos)
					return (long)i;
			return -1L;
		};
		long reason = at(c.message), bad = at("error: ec_hdr_validate: bad EC header"),
		     dump = at("Erase counter header dump:"), failed = at("validation failed for PEB 1");
		// Once the reason is known to be at index 0 or later, the chain of comparisons also proves
		// that the other three messages are there, as a missing one would be -1.
		EXPECT_GE(reason, 0) << c.name << "\n" << log.joined();
		EXPECT_LT(reason, bad) << c.name;
		EXPECT_LT(bad, dump) << c.name;
		EXPECT_LT(dump, failed) << c.name;
	}
	// The largest valid erase counter.
	d.put_ec(1, d.ec_hdr(0x7FFFFFFF));
	struct ubi_ec_hdr got;
	EXPECT_EQ(ubi_io_read_ec_hdr(d.ubi, 1, &got, 1), 0);
}

// ---- VID header validation ----

struct vid_case {
	// The setter changes a fresh valid header, so a row lists only what differs from it.
	const char *name;
	void (*set)(struct ubi_vid_hdr &h);
	// The first complaint, or nullptr for a valid header.
	const char *message;
};

// Makes a lambda without captures, which converts to the plain function pointer in vid_case. The
// macro adds the last semicolon, so VID() is an empty body that leaves the header as it was.
#define VID(...) [](struct ubi_vid_hdr &h) { __VA_ARGS__; }

// Calls the validator directly, without flash or CRC, so that each rule can be met on its own; the
// end of the test then goes through the reader once.
TEST_F(ubi_io, vid_header_validation_in_its_order)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	const int leb = d.ubi->leb_size; // 65408
	// A lambda without captures can't use the local leb but can use a static. It is assigned
	// separately because a static initialiser would run only the first time.
	static int s_leb;
	s_leb = leb;
	// The rows sit on both sides of each limit. With 65408-byte LEBs, data_pad 32703 passes and
	// 32704, half the LEB, fails. The default header has lnum 3, so used_ebs 5 makes it a middle
	// LEB, which with data_pad 8 must hold 65400 bytes; used_ebs 4 makes it the last one and
	// used_ebs 3 puts it out of range.
	const vid_case cases[] = {
		{"dynamic, no copy", VID(), nullptr},
		{"copy_flag 2", VID(h.copy_flag = 2), "bad copy_flag"},
		{"negative vol_id", VID(h.vol_id = cpu_to_be32(0x80000000u)), "negative values"},
		{"negative lnum", VID(h.lnum = cpu_to_be32(0xffffffffu)), "negative values"},
		{"negative data_size", VID(h.data_size = cpu_to_be32(0xfffffff0u)), "negative values"},
		{"negative used_ebs", VID(h.used_ebs = cpu_to_be32(0x80000001u)), "negative values"},
		{"negative data_pad", VID(h.data_pad = cpu_to_be32(0x80000000u)), "negative values"},
		{"user id 127", VID(h.vol_id = cpu_to_be32(127)), nullptr},
		{"id 128", VID(h.vol_id = cpu_to_be32(128)), "bad vol_id"},
		{"id below the internal ones", VID(h.vol_id = cpu_to_be32(0x7FFFEFFE)), "bad vol_id"},
		{"user id with compat 1", VID(h.compat = 1), "bad compat"},
		{"internal id with compat 0", VID(h.vol_id = cpu_to_be32(0x7FFFEFFF)), "bad compat"},
		{"internal id with compat 3", VID(h.vol_id = cpu_to_be32(0x7FFFEFFF); h.compat = 3), "bad compat"},
		{"internal id with compat 6", VID(h.vol_id = cpu_to_be32(0x7FFFF000); h.compat = 6), "bad compat"},
		{"internal id with compat 1", VID(h.vol_id = cpu_to_be32(0x7FFFEFFF); h.compat = 1), nullptr},
		{"internal id with compat 2", VID(h.vol_id = cpu_to_be32(0x7FFFF000); h.compat = 2), nullptr},
		{"internal id with compat 4", VID(h.vol_id = cpu_to_be32(0x7FFFEFFF); h.compat = 4), nullptr},
		{"internal id with compat 5", VID(h.vol_id = cpu_to_be32(0x7FFFEFFF); h.compat = 5), nullptr},
		{"vol_type 0", VID(h.vol_type = 0), "bad vol_type"},
		{"vol_type 3", VID(h.vol_type = 3), "bad vol_type"},
		{"data_pad half the LEB", VID(h.data_pad = cpu_to_be32((u32)s_leb / 2)), "bad data_pad"},
		{"data_pad just under half", VID(h.data_pad = cpu_to_be32((u32)s_leb / 2 - 1)), nullptr},
		{"copy of a whole LEB", VID(h.copy_flag = 1; h.data_size = cpu_to_be32((u32)s_leb)), nullptr},
		{"copy beyond the LEB", VID(h.copy_flag = 1; h.data_size = cpu_to_be32((u32)s_leb + 1)),
		 "bad data_size"},
		// Static volumes: LEB 3 of 5 must be full, the last one may be short.
		{"static, middle LEB full",
		 VID(h.vol_type = 2; h.used_ebs = cpu_to_be32(5); h.data_pad = cpu_to_be32(8);
		     h.data_size = cpu_to_be32((u32)s_leb - 8)),
		 nullptr},
		{"static, middle LEB short",
		 VID(h.vol_type = 2; h.used_ebs = cpu_to_be32(5); h.data_size = cpu_to_be32((u32)s_leb - 1)),
		 "bad data_size"},
		{"static, last LEB short",
		 VID(h.vol_type = 2; h.used_ebs = cpu_to_be32(4); h.data_pad = cpu_to_be32(8); h.data_size = cpu_to_be32(1)),
		 nullptr},
		{"static, beyond the last LEB",
		 VID(h.vol_type = 2; h.used_ebs = cpu_to_be32(3); h.data_size = cpu_to_be32(1)), "too high lnum"},
		{"static, no LEBs", VID(h.vol_type = 2; h.data_size = cpu_to_be32(1)), "zero used_ebs"},
		{"static, no data", VID(h.vol_type = 2; h.used_ebs = cpu_to_be32(4)), "zero data_size"},
		{"copy without data", VID(h.copy_flag = 1), "zero data_size of copy"},
		{"copy with used_ebs", VID(h.copy_flag = 1; h.data_size = cpu_to_be32(1); h.used_ebs = cpu_to_be32(1)),
		 "bad used_ebs"},
		{"dynamic with a data CRC", VID(h.data_crc = cpu_to_be32(1)), "non-zero data CRC"},
		{"dynamic with data_size", VID(h.data_size = cpu_to_be32(1)), "non-zero data_size"},
		{"dynamic with used_ebs", VID(h.used_ebs = cpu_to_be32(1)), "bad used_ebs"},
	};
	for (const auto &c : cases) {
		struct ubi_vid_hdr h = d.vid_hdr();
		c.set(h);
		log.clear();
		int r = vid_hdr_validate(d.ubi, &h);
		std::vector<std::string> texts = log.texts();
		// A valid header must also be silent; any text here would mean a complaint that did not
		// reach the result.
		if (!c.message) {
			EXPECT_EQ(r, 0) << c.name << "\n" << log.joined();
			EXPECT_TRUE(texts.empty()) << c.name;
			continue;
		}
		// The validator reports a bad header as 1, not as an errno; the reader turns that into
		// -EINVAL, as checked after the loop.
		EXPECT_EQ(r, 1) << c.name;
		// Asserted rather than expected, because the next lines index the first two texts.
		ASSERT_GE(texts.size(), 2u) << c.name;
		EXPECT_EQ(texts[0], std::string("ubi0 error: vid_hdr_validate: ") + c.message) << c.name;
		EXPECT_EQ(texts[1], "ubi0 error: vid_hdr_validate: bad VID header") << c.name;
		EXPECT_TRUE(log.contains("Volume identifier header dump:")) << c.name;
	}

	// Through the reader: a good CRC with a failed validation is -22.
	struct ubi_vid_hdr h = d.vid_hdr();
	// The default header belongs to a user volume, where compat must be 0, so this repeats one of
	// the table's failures with a good CRC on flash.
	h.compat = 1;
	d.seal(h);
	d.put_vid(5, h);
	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(d.ubi, GFP_KERNEL);
	log.clear();
	EXPECT_EQ(ubi_io_read_vid_hdr(d.ubi, 5, vidb, 0), -EINVAL);
	EXPECT_TRUE(log.contains("validation failed for PEB 5"));
	ubi_vid_buf_free(vidb);
}

// ---- Header writes ----

TEST_F(ubi_io, header_writes_fill_the_fixed_fields_and_a_crc_of_the_first_60_bytes)
{
	// VID offset 520 splits into an aligned unit at 512 and a shift of 8, so the header itself is
	// not aligned to the 512-byte sub-page that gets written.
	device_under_test d(mtd_ram::NAND, nand_geometry(), 0, 520);
	d.ubi->image_seq = 0xCAFE0001;
	// Allocated at the aligned size rather than the 64 bytes of the header, because the write
	// takes the whole 512-byte unit from this buffer.
	auto *ec = (struct ubi_ec_hdr *)kzalloc((size_t)d.ubi->ec_hdr_alsize, GFP_KERNEL);
	// The erase counter is all the caller supplies; magic, version, offsets, image sequence and
	// CRC must come from the write.
	ec->ec = cpu_to_be64(1234);
	ASSERT_EQ(ubi_io_write_ec_hdr(d.ubi, 3, ec), 0);
	const u8 *f = d.flash(3);
	// Four bytes of magic, version 1 and three zero bytes. The raw bytes are compared here and
	// below, so a wrong field offset or byte order can't hide behind the struct.
	EXPECT_EQ(memcmp(f, "UBI#\x01\0\0\0", 8), 0);
	EXPECT_EQ(get_unaligned_be64(f + 8), 1234u);
	EXPECT_EQ(get_unaligned_be32(f + 16), 520u);
	EXPECT_EQ(get_unaligned_be32(f + 20), 2048u);
	EXPECT_EQ(get_unaligned_be32(f + 24), 0xCAFE0001u);
	// zlib's CRC-32 is the same CRC inverted at both ends.
	EXPECT_EQ(get_unaligned_be32(f + 60), ~(u32)crc32(0, f, 60));
	auto writes = d.ram->calls_of("write_oob");
	ASSERT_EQ(writes.size(), 1u);
	EXPECT_EQ(writes[0].addr, d.addr(3));
	EXPECT_EQ(writes[0].len, 512u) << "one sub-page";
	kfree(ec);

	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(d.ubi, GFP_KERNEL);
	// The header pointer lies inside the buffer, and the 8 bytes before it are part of what is
	// written.
	EXPECT_EQ((u8 *)vidb->hdr - (u8 *)vidb->buffer, 8);
	vidb->hdr->vol_type = UBI_VID_STATIC;
	vidb->hdr->vol_id = cpu_to_be32(9);
	vidb->hdr->used_ebs = cpu_to_be32(1);
	vidb->hdr->data_size = cpu_to_be32(100);
	vidb->hdr->sqnum = cpu_to_be64(77);
	ASSERT_EQ(ubi_io_write_vid_hdr(d.ubi, 3, vidb), 0);
	writes = d.ram->calls_of("write_oob");
	// The log still holds the EC header write, so the VID header write is the second entry.
	ASSERT_EQ(writes.size(), 2u);
	EXPECT_EQ(writes[1].addr, d.addr(3, 512)) << "the aligned unit";
	EXPECT_EQ(writes[1].len, 512u);
	const u8 *v = d.flash(3, 520);
	// After the magic come version 1, the static volume type 2, and zeroes for copy_flag and
	// compat.
	EXPECT_EQ(memcmp(v, "UBI!\x01\x02\0\0", 8), 0);
	EXPECT_EQ(get_unaligned_be32(v + 60), ~(u32)crc32(0, v, 60));
	EXPECT_TRUE(ubi_all_bytes_are(d.flash(3, 512), 0, 8)) << "the zeroed lead-in of the unit";

	// Both read back.
	struct ubi_ec_hdr back;
	EXPECT_EQ(ubi_io_read_ec_hdr(d.ubi, 3, &back, 1), 0);
	// Wiped first, so that the sequence number 77 below can only have come from the flash.
	memset(vidb->buffer, 0, (size_t)d.ubi->vid_hdr_alsize);
	EXPECT_EQ(ubi_io_read_vid_hdr(d.ubi, 3, vidb, 1), 0);
	EXPECT_EQ(be64_to_cpu(vidb->hdr->sqnum), 77u);
	auto reads = d.ram->calls_of("read_oob");
	// Unlike the write, the read starts at the aligned unit but stops at the end of the header: 72
	// bytes, not 512.
	EXPECT_EQ(reads.back().addr, d.addr(3, 512));
	EXPECT_EQ(reads.back().len, 8u + 64u) << "the shift and the header";
	ubi_vid_buf_free(vidb);
}

// Goes through seven operations that would change the flash and checks the result, the messages,
// the driver calls and the flash contents.
TEST_F(ubi_io, read_only_mode_refuses_every_change_and_leaves_the_flash_alone)
{
	device_under_test d(mtd_ram::NAND, nand_geometry());
	d.ubi->ro_mode = 1;
	std::vector<u8> buf((size_t)d.ubi->peb_size, 0);
	struct ubi_ec_hdr *ec = (struct ubi_ec_hdr *)kzalloc((size_t)d.ubi->ec_hdr_alsize, GFP_KERNEL);
	struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(d.ubi, GFP_KERNEL);
	vidb->hdr->vol_type = UBI_VID_DYNAMIC;
	// A copy of the whole flash, taken before the first attempt, shows a change in any PEB and not
	// just in the one addressed.
	const std::vector<u8> before = d.ram->data;

	EXPECT_EQ(ubi_io_write(d.ubi, buf.data(), 1, 0, 2048), -EROFS);
	EXPECT_EQ(ubi_io_write_data(d.ubi, buf.data(), 1, 0, 2048), -EROFS);
	EXPECT_EQ(ubi_io_write_ec_hdr(d.ubi, 1, ec), -EROFS);
	EXPECT_EQ(ubi_io_write_vid_hdr(d.ubi, 1, vidb), -EROFS);
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 1, 0), -EROFS);
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 1, 1), -EROFS);
	EXPECT_EQ(ubi_io_mark_bad(d.ubi, 1), -EROFS);
	// Seven calls must give exactly seven errors, so none is refused silently or reported twice.
	EXPECT_EQ(count("ubi0 error: "), 7u);
	EXPECT_EQ(count("read-only mode"), 7u);
	// The refusal must come before the driver: an attempt that the driver turned down would still
	// show up among its calls.
	EXPECT_TRUE(d.ram->calls_of("write_oob").empty());
	EXPECT_TRUE(d.ram->calls_of("erase").empty());
	EXPECT_TRUE(d.ram->calls_of("block_markbad").empty());
	EXPECT_TRUE(d.ram->data == before);
	// Reads go on.
	EXPECT_EQ(ubi_io_read(d.ubi, buf.data(), 1, 0, 2048), 0);
	kfree(ec);
	ubi_vid_buf_free(vidb);
}

// A locked block makes the driver refuse the write with -EROFS, which is the -30 in the messages;
// ubi_io_write hands it on as it is.
TEST_F(ubi_io, a_failed_write_is_reported_with_a_dump_of_the_range_and_not_retried)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	d.ram->locked.insert(3);
	std::vector<u8> buf(16, 0x42);
	EXPECT_EQ(ubi_io_write(d.ubi, buf.data(), 3, 32, 16), -EROFS);
	// Unlike reads and erases, a write gets a single attempt.
	EXPECT_EQ(d.ram->calls_of("write").size(), 1u);
	EXPECT_TRUE(log.contains("ubi0 error: ubi_io_write: error -30 while writing 16 bytes to PEB 3:32, written 0 bytes"))
		<< log.joined();
	EXPECT_TRUE(log.contains("ubi0: dumping 16 bytes of data from PEB 3, offset 32"));

	// Neither can a NOR PEB be invalidated before its erase (small PEBs: the whole one is dumped).
	device_under_test small(mtd_ram::NOR, {.size = 16 * 4096, .erasesize = 4096});
	small.ram->locked.insert(3);
	// A valid EC header is needed here: without one there is nothing to invalidate, so the locked
	// write would not be tried.
	small.put_ec(3, small.ec_hdr());
	log.clear();
	// The preparation's failure comes out as -EIO and not as the driver's -EROFS, which appears
	// only in the message.
	EXPECT_EQ(ubi_io_sync_erase(small.ubi, 3, 0), -EIO);
	EXPECT_TRUE(log.contains("ubi0 error: nor_erase_prepare: cannot invalidate PEB 3, write returned -30"))
		<< log.joined();
	EXPECT_TRUE(log.contains("ubi0: dumping 4096 bytes of data from PEB 3, offset 0"));
	// If the headers can't be spoiled the erase must not start.
	EXPECT_TRUE(small.ram->calls_of("erase").empty());
}

// ---- Reads ----

TEST_F(ubi_io, failed_reads_are_tried_four_times_and_ecc_results_are_sorted)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	std::vector<u8> buf(64);
	// Faults are keyed by flash address. Each holds the error, then how many reads it hits (-1, or
	// left out, for every one), then how many bytes the driver claims to have read.
	const u64 at = d.addr(2, 100);

	// -EIO every time: three retries, then the error.
	d.ram->read_faults[at] = {-EIO};
	EXPECT_EQ(ubi_io_read(d.ubi, buf.data(), 2, 100, 64), -EIO);
	EXPECT_EQ(d.ram->calls_of("read").size(), 4u);
	// The three retry warnings say "read only 64 bytes", while the final error says "read 64
	// bytes", so the two kinds can be counted apart.
	EXPECT_EQ(count("warning: ubi_io_read: error -5 while reading 64 bytes from PEB 2:100, read only 64 bytes, retry"),
		  3u)
		<< log.joined();
	EXPECT_TRUE(log.contains("ubi0 error: ubi_io_read: error -5 while reading 64 bytes from PEB 2:100, read 64 bytes"));

	// A failure that clears up on the last try is a success.
	d.ram->calls.clear();
	d.ram->read_faults[at] = {-EIO, 3};
	log.clear();
	EXPECT_EQ(ubi_io_read(d.ubi, buf.data(), 2, 100, 64), 0);
	// Three failures and the success make four calls: the last permitted try is the one that
	// works.
	EXPECT_EQ(d.ram->calls_of("read").size(), 4u);
	// The warnings of the retries may remain, but a read that succeeds in the end must not log an
	// error.
	EXPECT_EQ(count("ubi0 error:"), 0u);

	// An uncorrectable ECC error with all the data: the error, its name in the messages.
	d.ram->read_faults[at] = {-EBADMSG};
	log.clear();
	EXPECT_EQ(ubi_io_read(d.ubi, buf.data(), 2, 100, 64), -EBADMSG);
	EXPECT_EQ(count("error -74 (ECC error) while reading 64 bytes from PEB 2:100, read only 64 bytes, retry"), 3u);
	// All 64 bytes arrived, so the caller may still use the data and no assertion is due, in
	// contrast to the short read that follows.
	EXPECT_EQ(count("assert failed"), 0u);

	// ... and without all of it the data is lost: -EIO, after an assertion report.
	d.ram->read_faults[at] = {-EBADMSG, -1, 10};
	log.clear();
	EXPECT_EQ(ubi_io_read(d.ubi, buf.data(), 2, 100, 64), -EIO);
	EXPECT_TRUE(log.contains("error -74 (ECC error) while reading 64 bytes from PEB 2:100, read 10 bytes"));
	EXPECT_TRUE(log.contains("UBI assert failed in ubi_io_read at"));

	// Corrected bit-flips: no retry.
	d.ram->calls.clear();
	d.ram->read_faults[at] = {-EUCLEAN};
	log.clear();
	EXPECT_EQ(ubi_io_read(d.ubi, buf.data(), 2, 100, 64), UBI_IO_FIXED_BITFLIPS);
	// The data is already corrected, so reading again would gain nothing; the caller gets a
	// positive code rather than an error.
	EXPECT_EQ(d.ram->calls_of("read").size(), 1u);
	EXPECT_TRUE(log.contains("ubi0: fixable bit-flip detected at PEB 2"));
}

// The buffer starts out with a valid header. If the reader trusted the reported success, it would
// check that old content, find a good CRC and return 0.
TEST_F(ubi_io, a_read_that_moves_no_data_cannot_pass_off_an_old_header)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	struct ubi_ec_hdr h = d.ec_hdr();
	// The driver says success but hands back nothing.
	d.ram->read_faults[d.addr(4)] = {0, -1, 0};
	EXPECT_EQ(ubi_io_read_ec_hdr(d.ubi, 4, &h, 0), UBI_IO_HDR_BAD);
}

// ---- Erasing ----

TEST_F(ubi_io, a_failing_erase_is_tried_four_times)
{
	// The failure address lies 4096 bytes into PEB 5, and an erase of the whole PEB covers it.
	device_under_test d(mtd_ram::NAND, nand_geometry());
	d.ram->erase_fail_at = d.addr(5, 4096);
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 5, 0), -EIO);
	EXPECT_EQ(d.ram->calls_of("erase").size(), 4u);
	EXPECT_EQ(count("warning: do_sync_erase: error -5 while erasing PEB 5, retry"), 3u) << log.joined();
	EXPECT_TRUE(log.contains("error: do_sync_erase: cannot erase PEB 5, error -5"));

	// Switches the failure off again, and clearing the calls makes the counts below start from
	// zero.
	d.ram->erase_fail_at = MTD_FAIL_ADDR_UNKNOWN;
	d.ram->calls.clear();
	// Dirties the PEB, so that finding it full of 0xFF proves an erase took place.
	memset(d.flash(5), 0, 100);
	// On success the result is the number of erases done, not zero, as the caller's wear count
	// needs it.
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 5, 0), 1) << "one erase";
	EXPECT_TRUE(ubi_all_bytes_are(d.flash(5), 0xFF, d.ubi->peb_size));
	auto erases = d.ram->calls_of("erase");
	ASSERT_EQ(erases.size(), 1u);
	EXPECT_EQ(erases[0].addr, d.addr(5));
	EXPECT_EQ(erases[0].len, (u64)d.ubi->peb_size);
}

// A worn NOR cell: its top bit reads 0 after any write, whatever was written.
static int (*real_write)(struct mtd_info *, loff_t, size_t, size_t *, const u8 *);
// The replacement has to fit the driver's plain function pointer and so can't carry state; a test
// must set real_write and this address before it installs stuck_write.
static u64 stuck_at;
// The real write runs first and its result is passed on unchanged, so the caller sees a success
// and the damage shows only when the data is read. For example, 0xA5 written to the cell reads
// back as 0x25.
static int stuck_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	int err = real_write(mtd, to, len, retlen, buf);
	// The range excludes its end, so a write that stops just before the cell leaves it alone.
	if ((u64)to <= stuck_at && stuck_at < (u64)to + len)
		mtd_ram::of(mtd)->data[stuck_at] &= 0x7F;
	return err;
}

// A PEB passes with a result of 4: three patterns, each written over the whole PEB, and four
// erases in all, the last of which leaves it blank.
TEST_F(ubi_io, the_torture_test_passes_a_good_peb_and_fails_a_bad_one)
{
	device_under_test d(mtd_ram::NAND, nand_geometry());
	// Old data in the middle of the PEB must be gone from the first blank check on.
	memset(d.flash(6, 3000), 0x11, 10);
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 6, 1), 4) << log.joined();
	EXPECT_TRUE(log.contains("ubi0: run torture test for PEB 6"));
	EXPECT_TRUE(log.contains("ubi0: PEB 6 passed torture test, do not mark it as bad"));
	EXPECT_TRUE(ubi_all_bytes_are(d.flash(6), 0xFF, d.ubi->peb_size)) << "left erased";
	EXPECT_EQ(d.ram->calls_of("erase").size(), 4u);
	auto writes = d.ram->calls_of("write_oob");
	ASSERT_EQ(writes.size(), 3u) << "one whole-PEB write per pattern";
	EXPECT_EQ(writes[0].len, (u64)d.ubi->peb_size);
	// The test works in a buffer shared under buf_mutex. A path that returned without unlocking
	// would hang the next user, so the lock is checked after success and after failures.
	EXPECT_FALSE(mutex_is_locked(&d.ubi->buf_mutex));

	// Fresh data that needs correcting already: bad.
	d.ram->bitflips[d.page(6, 4096)] = 1;
	log.clear();
	// A correction is normally harmless, but on a freshly erased PEB it counts as a sign of wear,
	// so the positive bit-flip code becomes -EIO.
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 6, 1), -EIO);
	EXPECT_TRUE(log.contains("read problems on freshly erased PEB 6, must be bad"));
	EXPECT_FALSE(mutex_is_locked(&d.ubi->buf_mutex));
	// Removed before the next case, or this fault would end the test before the next one is
	// reached.
	d.ram->bitflips.clear();

	// An uncorrectable page likewise.
	d.ram->uncorrectable.insert(d.page(6, 8192));
	log.clear();
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 6, 1), -EIO);
	EXPECT_TRUE(log.contains("read problems on freshly erased PEB 6, must be bad"));
	d.ram->uncorrectable.clear();

	// Another read error ends the test with that error.
	d.ram->read_faults[d.addr(6, 100)] = {-ENOMEM};
	log.clear();
	// Running out of memory says nothing about the flash, so the error is passed on as it is and
	// the PEB is not declared bad.
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 6, 1), -ENOMEM);
	EXPECT_FALSE(log.contains("must be bad"));
	EXPECT_FALSE(mutex_is_locked(&d.ubi->buf_mutex));
}

TEST_F(ubi_io, a_cell_that_does_not_hold_its_pattern_fails_the_torture_test)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	// The driver's own function is saved before it is replaced, because stuck_write calls it.
	real_write = d.ram->mtd.write;
	stuck_at = d.addr(7, 777);
	d.ram->mtd.write = stuck_write;
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 7, 1), -EIO);
	// 0xA5 has its top bit set, so the stuck cell shows with this pattern; one with that bit clear
	// would read back correctly.
	EXPECT_TRUE(log.contains("ubi0 error: peb_torture: pattern a5 checking failed for PEB 7")) << log.joined();
	EXPECT_FALSE(log.contains("passed torture test"));
	EXPECT_FALSE(mutex_is_locked(&d.ubi->buf_mutex));

}

// ---- Self-checks ----

TEST_F(ubi_io, io_self_checks_refuse_writes_over_programmed_flash_and_catch_bad_read_backs)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	d.ubi->dbg.chk_io = 1;
	std::vector<u8> buf(256, 0x3C);
	// Byte 300 lies inside the region from 200 to 456 that the write would cover, and a single
	// cleared bit is enough to refuse it.
	d.flash(3)[300] = 0xFE;

	EXPECT_EQ(ubi_io_write(d.ubi, buf.data(), 3, 200, 256), -EINVAL);
	EXPECT_TRUE(
		log.contains("ubi0 error: ubi_chk_region_ff: flash region at PEB 3:200, length 256 does not contain all 0xFF bytes"))
		<< log.joined();
	EXPECT_TRUE(log.contains("self-check failed for PEB 3"));
	EXPECT_TRUE(log.contains("hex dump of the 200-456 region"));
	EXPECT_TRUE(d.ram->calls_of("write").empty()) << "the flash is left alone";

	// Before the region it is fine, and everything after a write must still be erased.
	d.put_ec(2, d.ec_hdr());
	d.put_vid(2, d.vid_hdr());
	// Byte 65520 lies behind the 32 bytes written at 65280. The check before the write passes, and
	// the one after it covers 65312 to 65536, which is 224 bytes, and finds this byte. The headers
	// put above let a write into the data area get this far.
	d.flash(2)[0xFFF0] = 0xFE;
	log.clear();
	EXPECT_EQ(ubi_io_write(d.ubi, buf.data(), 2, 0xFF00, 32), -EINVAL);
	EXPECT_TRUE(log.contains("flash region at PEB 2:65312, length 224 does not contain all 0xFF bytes"))
		<< log.joined();
	// The write itself did happen; the error comes from the check that follows it.
	EXPECT_EQ(d.ram->calls_of("write").size(), 1u);

	// A write whose data does not read back.
	real_write = d.ram->mtd.write;
	stuck_at = d.addr(4, 10);
	d.ram->mtd.write = stuck_write;
	log.clear();
	// The data must have its top bit set at byte 10, so that it reads back as 0x7F there. The 0x3C
	// buffer used above has that bit clear and would hide the stuck cell.
	std::vector<u8> ones(32, 0xFF);
	EXPECT_EQ(ubi_io_write(d.ubi, ones.data(), 4, 0, 32), -EINVAL);
	EXPECT_TRUE(log.contains("self-check failed for PEB 4:0, len 32")) << log.joined();
	EXPECT_TRUE(log.contains("data differ at position 10"));
	// The dump starts at the first difference and not at the start of the write.
	EXPECT_TRUE(log.contains("hex dump of the original buffer from 10 to 32"));
	// Put back so that the writes below reach the flash unchanged.
	d.ram->mtd.write = real_write;

	// Data goes only behind valid headers.
	log.clear();
	// PEB 5 is still erased, so the EC header check is the first to fail. Each header is then
	// added in turn, and the same write gets one check further.
	EXPECT_EQ(ubi_io_write_data(d.ubi, buf.data(), 5, 0, 16), -EINVAL);
	EXPECT_TRUE(log.contains("bad CRC, calculated")) << log.joined();
	d.put_ec(5, d.ec_hdr());
	log.clear();
	EXPECT_EQ(ubi_io_write_data(d.ubi, buf.data(), 5, 0, 16), -EINVAL);
	EXPECT_TRUE(log.contains("bad VID header CRC at PEB 5")) << log.joined();
	d.put_vid(5, d.vid_hdr());
	EXPECT_EQ(ubi_io_write_data(d.ubi, buf.data(), 5, 0, 16), 0);
	// Offset 0 of a data write is relative to the LEB, so the bytes land at leb_start, behind both
	// headers.
	EXPECT_EQ(memcmp(d.flash(5, d.ubi->leb_start), buf.data(), 16), 0);

	// A header about to be written must be valid.
	struct ubi_ec_hdr *ec = (struct ubi_ec_hdr *)kzalloc(64, GFP_KERNEL);
	ec->ec = cpu_to_be64(0x80000000ull);
	log.clear();
	EXPECT_EQ(ubi_io_write_ec_hdr(d.ubi, 6, ec), -EINVAL);
	EXPECT_TRUE(log.contains("bad erase counter"));
	// The check runs before the write, so the spot for the header is still erased.
	EXPECT_TRUE(ubi_all_bytes_are(d.flash(6), 0xFF, 64));
	kfree(ec);
}

// The bad-block check depends on chk_io: the same read of PEB 2 succeeds with it off and fails
// with it on.
TEST_F(ubi_io, io_self_checks_refuse_bad_pebs)
{
	device_under_test d(mtd_ram::NAND, nand_geometry());
	d.ram->bad.insert(2);
	std::vector<u8> buf(2048);
	EXPECT_EQ(ubi_io_is_bad(d.ubi, 2), 1);
	EXPECT_EQ(ubi_io_is_bad(d.ubi, 3), 0);
	EXPECT_EQ(ubi_io_read(d.ubi, buf.data(), 2, 0, 2048), 0) << "unchecked";
	d.ubi->dbg.chk_io = 1;
	log.clear();
	EXPECT_EQ(ubi_io_read(d.ubi, buf.data(), 2, 0, 2048), -EINVAL);
	EXPECT_EQ(ubi_io_write(d.ubi, buf.data(), 2, 0, 2048), -EINVAL);
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 2, 0), -EINVAL);
	// One message each for the read, the write and the erase; the count would also show a check
	// that ran twice.
	EXPECT_EQ(count("self-check failed for PEB 2"), 3u);

	// Marking, the first PEB as well as any.
	EXPECT_EQ(ubi_io_mark_bad(d.ubi, 4), 0);
	// Checked in the driver model as well as through ubi_io_is_bad, so the mark has really reached
	// the device.
	EXPECT_TRUE(d.ram->bad.count(4));
	EXPECT_EQ(ubi_io_is_bad(d.ubi, 4), 1);
	log.clear();
	EXPECT_EQ(ubi_io_mark_bad(d.ubi, 0), 0);
	EXPECT_EQ(ubi_io_is_bad(d.ubi, 0), 1);
	// PEB 0 is a valid number, and a range assertion that left it out would be reported here.
	EXPECT_EQ(count("assert failed"), 0u);
}

TEST_F(ubi_io, nor_flash_has_no_bad_blocks_to_ask_about)
{
	device_under_test d(mtd_ram::NOR, nor_geometry());
	EXPECT_EQ(ubi_io_is_bad(d.ubi, 1), 0);
	EXPECT_EQ(ubi_io_mark_bad(d.ubi, 1), 0);
	// Both calls succeed without a single driver call, so the question is settled before it
	// reaches the device.
	EXPECT_TRUE(d.ram->calls.empty());
}

// ---- NOR invalidation ----

TEST_F(ubi_io, nor_erase_first_spoils_the_ec_header_then_the_vid_header)
{
	// NOR can clear bits without an erase, so an interrupted erase must not leave headers that
	// still look valid. Zeroing the magic of each header first ensures that.
	device_under_test d(mtd_ram::NOR, nor_geometry());
	d.put_ec(9, d.ec_hdr());
	d.put_vid(9, d.vid_hdr());
	// Keep the erase from covering the evidence.
	d.ram->erase_fail_at = d.addr(9);
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 9, 0), -EIO);
	EXPECT_TRUE(ubi_all_bytes_are(d.flash(9), 0, 4));
	EXPECT_TRUE(ubi_all_bytes_are(d.flash(9, 64), 0, 4));
	auto writes = d.ram->calls_of("write");
	// Two writes in total although the failing erase is retried: the headers are spoiled once,
	// before the first attempt, and not again for each retry.
	ASSERT_EQ(writes.size(), 2u);
	EXPECT_EQ(writes[0].addr, d.addr(9));
	EXPECT_EQ(writes[0].len, 4u);
	EXPECT_EQ(writes[1].addr, d.addr(9, 64));
	EXPECT_EQ(d.ram->calls.back().op, "erase") << "the writes come before the erase";

	// A header that fails validation is still a header to spoil; an erased or broken one is not.
	d.ram->calls.clear();
	d.ram->erase_fail_at = MTD_FAIL_ADDR_UNKNOWN;
	memset(d.flash(10), 0xFF, 128);
	// An erase counter one above the limit under a good CRC: the header fails validation but is
	// still recognisable, so it has to be spoiled.
	d.put_ec(10, d.ec_hdr(0x80000000ull));
	struct ubi_vid_hdr broken = d.vid_hdr();
	// With a CRC that doesn't fit, the VID header is already unusable, so the EC header gets the
	// single write expected below.
	broken.hdr_crc = 0;
	d.put_vid(10, broken);
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 10, 0), 1);
	writes = d.ram->calls_of("write");
	ASSERT_EQ(writes.size(), 1u);
	EXPECT_EQ(writes[0].addr, d.addr(10));

	d.ram->calls.clear();
	// The erase just before left PEB 10 blank, which makes this the case without headers.
	EXPECT_EQ(ubi_io_sync_erase(d.ubi, 10, 0), 1);
	EXPECT_TRUE(d.ram->calls_of("write").empty()) << "an erased PEB is erased at once";
}

// ---- Images made by ubinize ----

static std::vector<u8> read_file(const char *path)
{
	// A missing file gives an empty vector and no error here; the size assertion in the test
	// catches it and prints the path.
	std::ifstream in(path, std::ios::binary);
	return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// The two offsets are what both the attached device and the headers written by the tool must agree
// on.
struct image_case {
	const char *name;
	const char *path;
	mtd_ram::chip kind;
	mtd_ram_geometry geometry;
	int vid_hdr_offset, data_offset;
};

// Loads each image into the flash as it is and reads every PEB through the header readers, which
// checks the code against headers it did not write itself.
TEST_F(ubi_io, headers_of_ubinize_images_read_back_with_the_tools_layout)
{
	const image_case cases[] = {
		{"NOR", UBI_IMAGE_NOR, mtd_ram::NOR, nor_geometry(), 64, 128},
		{"NAND", UBI_IMAGE_NAND, mtd_ram::NAND, nand_geometry(), 512, 2048},
	};
	for (const auto &c : cases) {
		device_under_test d(c.kind, c.geometry);
		std::vector<u8> image = read_file(c.path);
		ASSERT_GT(image.size(), 0u) << c.path;
		// These assertions come before the copy: the first guards the end of the flash, the second
		// ensures that the image is made of whole PEBs.
		ASSERT_LE(image.size(), d.ram->data.size());
		ASSERT_EQ(image.size() % (size_t)d.ubi->peb_size, 0u);
		memcpy(d.ram->data.data(), image.data(), image.size());
		const int pebs = (int)(image.size() / (size_t)d.ubi->peb_size);
		EXPECT_EQ(d.ubi->vid_hdr_offset, c.vid_hdr_offset) << c.name;
		EXPECT_EQ(d.ubi->leb_start, c.data_offset) << c.name;

		struct ubi_vid_buf *vidb = ubi_vid_buf_alloc(d.ubi, GFP_KERNEL);
		// Counted separately, because the loop would also pass on an image that lacked one of the
		// two volumes.
		int layout = 0, data_lebs = 0;
		for (int pnum = 0; pnum < pebs; pnum++) {
			struct ubi_ec_hdr ec;
			ASSERT_EQ(ubi_io_read_ec_hdr(d.ubi, pnum, &ec, 1), 0) << c.name << " PEB " << pnum << log.joined();
			EXPECT_EQ(be32_to_cpu(ec.image_seq), 0x5eed1234u) << c.name;
			EXPECT_EQ(be32_to_cpu(ec.vid_hdr_offset), (u32)c.vid_hdr_offset);
			EXPECT_EQ(be32_to_cpu(ec.data_offset), (u32)c.data_offset);
			ASSERT_EQ(ubi_io_read_vid_hdr(d.ubi, pnum, vidb, 1), 0) << c.name << " PEB " << pnum << log.joined();
			const struct ubi_vid_hdr *v = vidb->hdr;
			// Layout volume PEBs are sorted out first, since the checks below hold for the user
			// volume alone.
			if (be32_to_cpu(v->vol_id) == UBI_LAYOUT_VOLUME_ID) {
				EXPECT_EQ(v->compat, UBI_COMPAT_REJECT);
				layout++;
				continue;
			}
			// The volume's 100000 bytes fill whole LEBs but the last.
			const u32 leb = (u32)d.ubi->leb_size, used = (100000 + leb - 1) / leb;
			const u32 lnum = be32_to_cpu(v->lnum);
			EXPECT_EQ(be32_to_cpu(v->vol_id), 0u);
			EXPECT_EQ(v->vol_type, UBI_VID_STATIC);
			EXPECT_EQ(be32_to_cpu(v->used_ebs), used);
			// On NOR, LEB 0 is full with 65408 bytes and LEB 1 holds the remaining 34592; on NAND
			// the single LEB holds all 100000.
			EXPECT_EQ(be32_to_cpu(v->data_size), lnum + 1 < used ? leb : 100000 - lnum * leb) << c.name;
			data_lebs++;
		}
		// The layout volume is kept in two copies, one PEB each.
		EXPECT_EQ(layout, 2) << c.name;
		// Matches the rounded-up LEB count, so no LEB of the volume is missing or present twice.
		EXPECT_EQ(data_lebs, c.kind == mtd_ram::NOR ? 2 : 1) << c.name;
		ubi_vid_buf_free(vidb);
	}
}

} // namespace
