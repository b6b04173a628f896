#include "ktest.h"
#include <zelvo/bcd.h>

TEST(bcd, round_trip_every_two_digit_value)
{
	EXPECT_EQ(_bcd2bin(0x59), 59u);
	EXPECT_EQ(_bin2bcd(59), 0x59);
	for (unsigned v = 0; v < 100; v++) {
		u8 b = _bin2bcd(v);
		ASSERT_EQ(b, (v / 10) << 4 | v % 10) << v;
		ASSERT_EQ(_bcd2bin(b), v);
	}
	// Digits are not validated: 0x1f reads as 10 + 15.
	EXPECT_EQ(_bcd2bin(0x1f), 25u);
	EXPECT_EQ(_bcd2bin(0xff), 165u);
	// Values of 100 and more keep only 8 bits.
	EXPECT_EQ(_bin2bcd(123), (u8)((12 << 4) + 3));
}
