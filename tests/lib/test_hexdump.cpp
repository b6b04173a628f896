/*
 * Checks the hex dump formatter on a fixed byte array: first a table of single rows, then buffers
 * too short for a row, and last whole dumps read back from the captured kernel log. The formatter
 * returns the length of the full text without its terminator, which the first two tests compare as
 * well as the text.
 */
#include "ktest.h"
#include "support/klog.h"
#include <zelvo/printk.h>
#include <zelvo/hexdump.h>
#include <zelvo/string.h>

namespace {
// Sixteen letters, then bytes at the edges of the printable range; the ten entries not listed are
// zero.
const u8 letters[32] = { 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K',
			 'L', 'M', 'N', 'O', 'P', 0x00, 0x7f, 0x80, 0xff, ' ', '~' };
}

TEST(hexdump, rows)
{
	struct {
		size_t len;
		int rowsize, groupsize;
		bool ascii;
		std::string want;
	} cases[] = {
		{ 16, 16, 1, true,
		  "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP" },
		{ 16, 16, 4, false, "41424344 45464748 494a4b4c 4d4e4f50" },
		{ 16, 16, 8, false, "4142434445464748 494a4b4c4d4e4f50" },
		{ 16, 16, 2, false, "4142 4344 4546 4748 494a 4b4c 4d4e 4f50" },
		{ 3, 16, 2, false, "41 42 43" }, // 2 does not divide 3
		{ 4, 16, 3, false, "41 42 43 44" }, // 3 is not a group size
		{ 3, 16, 1, true, "41 42 43" + std::string(41, ' ') + "ABC" },
		{ 4, 16, 4, true, "41424344" + std::string(29, ' ') + "ABCD" },
		{ 6, 17, 1, false, "41 42 43 44 45 46" }, // row size 17 becomes 16
		{ 0, 16, 1, true, "" },
		{ 40, 16, 1, false,
		  "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50" }, // cut to one row
	};
	for (auto &c : cases) {
		char buf[200];
		int n = hex_dump_to_buffer(letters, c.len, c.rowsize, c.groupsize, buf, sizeof(buf), c.ascii);
		EXPECT_EQ(std::string(buf), c.want) << c.len << " " << c.groupsize;
		EXPECT_EQ(n, (int)c.want.size());
	}
	// Non-printable and non-ASCII bytes show as '.'; a 32-byte row.
	char buf[200];
	// The bytes are O, P, 00, 7f, 80, ff, a space and a tilde. Their hex takes 23 characters, and
	// padding fills up to column 2 x 32 + 32 + 1 = 97.
	int n = hex_dump_to_buffer(letters + 14, 8, 32, 1, buf, sizeof(buf), true);
	std::string want = "4f 50 00 7f 80 ff 20 7e" + std::string(2 * 32 + 32 + 1 - 23, ' ') + "OP.... ~";
	EXPECT_EQ(std::string(buf), want);
	EXPECT_EQ(n, (int)want.size());
	EXPECT_EQ(buf[97], 'O') << "the text column of a 32-byte row";
}

// A buffer that is too small is never overrun; the length needed comes back.
TEST(hexdump, small_buffers)
{
	// 47 characters of hex, 2 spaces and 16 letters make 65, so the full text needs 66 bytes with
	// its terminator.
	const std::string full = "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP";
	char guard[80];
	for (size_t size = 0; size < 70; size++) {
		memset(guard, '#', sizeof(guard));
		int n = hex_dump_to_buffer(letters, 16, 16, 1, guard, size, true);
		if (size > full.size()) {
			ASSERT_EQ(n, 65);
			ASSERT_EQ(std::string(guard), full);
			continue;
		}
		ASSERT_EQ(n, 65) << size;
		for (size_t i = size; i < sizeof(guard); i++)
			ASSERT_EQ(guard[i], '#') << "overrun at " << size;
		// Size 0 has no room even for a terminator, so only the guard bytes count there.
		if (size) {
			size_t l = strnlen(guard, size);
			ASSERT_LT(l, size) << "terminated";
			ASSERT_EQ(std::string(guard, l), full.substr(0, l));
		}
	}
	for (int gs : { 2, 4, 8 }) {
		memset(guard, '#', sizeof(guard));
		// A group is two digits a byte and a space, with no space after the last: 39 characters
		// for groups of 2, 35 for 4 and 33 for 8.
		int need = (gs * 2 + 1) * (16 / gs) - 1;
		EXPECT_EQ(hex_dump_to_buffer(letters, 16, 16, gs, guard, 10, false), need);
		EXPECT_EQ(guard[10], '#');
		EXPECT_EQ(hex_dump_to_buffer(letters, 16, 16, gs, guard, 0, false), need);
	}
}


TEST(hexdump, print_hex_dump_lines)
{
	KlogCapture log;
	// 20 bytes make one row of 16 and one of 4; the short row is padded so that its text also
	// starts at column 11 + 38 = 49.
	print_hex_dump(KERN_INFO, "pfx: ", HEXDUMP_PREFIX_OFFSET, 16, 1, letters, 20, true);
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].level, 6);
	EXPECT_EQ(lines[0].text, "pfx: 00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP");
	EXPECT_EQ(lines[1].text, "pfx: 00000010: 00 7f 80 ff" + std::string(38, ' ') + "....");

	log.clear();
	print_hex_dump(KERN_ERR, "", HEXDUMP_PREFIX_NONE, 20, 4, letters, 32, false); // row 20 becomes 16
	lines = log.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].level, 3);
	EXPECT_EQ(lines[0].text, "41424344 45464748 494a4b4c 4d4e4f50");

	log.clear();
	print_hex_dump(KERN_INFO, "a ", HEXDUMP_PREFIX_ADDRESS, 32, 1, letters, 4, false);
	lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	// The printed address is not known beforehand, so only the text around it is checked.
	EXPECT_NE(lines[0].text.find(": 41 42 43 44"), std::string::npos) << lines[0].text;
	EXPECT_EQ(lines[0].text.rfind("a ", 0), 0u);
}
