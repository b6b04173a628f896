/*
 * Checks the CRC-16 table entry by entry, then the routine built on it against a bitwise reference
 * that does not use the table.
 */
#include <random>

#include "ktest.h"
#include <zelvo/crc16.h>

namespace {

// Bit-at-a-time reference, independent of the table.
uint16_t crc16_bitwise(uint16_t crc, const uint8_t *p, size_t len)
{
	while (len--) {
		crc ^= *p++;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ ((crc & 1) ? 0xA001 : 0);
	}
	return crc;
}

} // namespace

TEST(crc16, table_follows_its_rule)
{
	for (unsigned i = 0; i < 256; i++) {
		uint16_t v = i;
		for (int k = 0; k < 8; k++)
			v = (v >> 1) ^ ((v & 1) ? 0xA001 : 0);
		EXPECT_EQ(crc16_table[i], v) << "entry " << i;
	}
	EXPECT_EQ(crc16_table[1], 0xC0C1);
}

TEST(crc16, check_value_empty_and_split)
{
	const uint8_t digits[] = "123456789";
	EXPECT_EQ(crc16(0, digits, 9), 0xBB3D);
	EXPECT_EQ(crc16(0x1234, digits, 0), 0x1234);
	// The result of one piece seeds the next; cuts 0 and 9 make one piece empty.
	for (size_t cut = 0; cut <= 9; cut++)
		EXPECT_EQ(crc16(crc16(0, digits, cut), digits + cut, 9 - cut), 0xBB3D) << cut;
}

TEST(crc16, matches_bitwise_reference_at_every_alignment)
{
	std::mt19937 rng(16);
	// The furthest read ends at 3 + 256 = 259 bytes, within the 300. The fixed generator seed
	// makes a failure repeatable.
	std::vector<uint8_t> buf(300);
	for (auto &b : buf)
		b = rng();
	for (size_t align = 0; align < 4; align++)
		for (size_t len = 0; len <= 256; len++) {
			uint16_t seed = rng();
			EXPECT_EQ(crc16(seed, buf.data() + align, len),
				  crc16_bitwise(seed, buf.data() + align, len))
				<< align << "/" << len;
		}
}
