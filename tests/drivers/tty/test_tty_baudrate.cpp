// Line speeds: decoding the codes of c_cflag and encoding requested speeds
// back into codes, with the 2% tolerance and the exact-speed code BOTHER.
#include "ktest.h"
#include <zelvo/tty.h>

namespace {

// Two tables drive the speed helpers: one encodes requested speeds into a ktermios and checks
// codes, stored speeds and untouched bits, the other decodes codes back into speeds.
struct encode_case {
	const char *what;
	u32 cflag_before;
	speed_t ibaud, obaud;
	u32 out_code, in_code;
	speed_t ispeed, ospeed;
};

// Two percent of 9700 is 194, so 9600 matches and gives code 13, yet the stored speed stays 9700.
// An input code of 0 means that input follows output.
const encode_case encode_cases[] = {
	{"a table speed", 0, 115200, 115200, 17, 0, 115200, 115200},
	{"no table speed within 2%", 0, 100000, 100000, BOTHER, 0, 100000, 100000},
	{"9600 lies within 9700 +- 194", 0, 9700, 9700, 13, 0, 9700, 9700},
	{"BOTHER before: exact speeds only", BOTHER, 9600, 9600, 13, 0, 9600, 9600},
	{"BOTHER before: 9601 stays exact", BOTHER, 9601, 9601, BOTHER, 0, 9601, 9601},
	{"output 0 forces input 0", 0, 115200, 0, 0, 0, 0, 0},
	{"different input speed gets its own code", 0, 1200, 9600, 13, 9, 1200, 9600},
	{"given input code is kept apart", 13u << IBSHIFT, 9600, 9600, 13, 13, 9600, 9600},
	{"input without a table speed", 0, 12345, 9600, 13, BOTHER, 12345, 9600},
};

TEST(tty_baudrate, encoding_picks_codes_within_tolerance)
{
	for (const auto &c : encode_cases) {
		struct ktermios t = {};
		t.c_cflag = c.cflag_before | CS8 | CREAD;
		tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
		EXPECT_EQ(t.c_cflag & CBAUD, c.out_code) << c.what;
		EXPECT_EQ((t.c_cflag & CIBAUD) >> IBSHIFT, c.in_code) << c.what;
		EXPECT_EQ(t.c_cflag & ~(CBAUD | CIBAUD), (u32)(CS8 | CREAD)) << c.what << ": other bits kept";
		EXPECT_EQ(t.c_ispeed, c.ispeed) << c.what;
		EXPECT_EQ(t.c_ospeed, c.ospeed) << c.what;
	}
}

TEST(tty_baudrate, decoding_codes_and_exact_speeds)
{
	// The stored speeds count only under BOTHER: B9600 with 1 and 2 stored still decodes to 9600.
	// Input code 0 takes the output speed, and codes such as 32 or 40 decode to 0.
	struct {
		u32 cflag;
		speed_t ispeed, ospeed;
		speed_t out, in;
	} cases[] = {
		{B0, 0, 0, 0, 0},
		{B9600, 1, 2, 9600, 9600},
		{30, 0, 0, 4000000, 4000000},
		{32, 0, 0, 0, 0},
		{BOTHER, 0, 250000, 250000, 250000},
		{B9600 | (BOTHER << IBSHIFT), 31250, 0, 9600, 31250},
		{B9600 | (B1200 << IBSHIFT), 0, 0, 9600, 1200},
		{B9600 | (40u << IBSHIFT), 0, 0, 9600, 0},
	};
	for (const auto &c : cases) {
		struct ktermios t = {};
		t.c_cflag = c.cflag;
		t.c_ispeed = c.ispeed;
		t.c_ospeed = c.ospeed;
		EXPECT_EQ(tty_termios_baud_rate(&t), c.out) << std::hex << c.cflag;
		EXPECT_EQ(tty_termios_input_baud_rate(&t), c.in) << std::hex << c.cflag;
	}
}

} // namespace
