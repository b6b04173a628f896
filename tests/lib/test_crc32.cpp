/*
 * Compares three CRC-32 routines with bitwise references, and the little-endian one with zlib as
 * well. One table pairs each routine with its reference, so the length, alignment and split tests
 * cover all three alike. The routines take and return the raw running value; any inversion is done
 * by the tests. The shift functions are checked as a shortcut for feeding zero bytes, then used to
 * join the CRCs of two blocks.
 */
#include <random>
#include <zlib.h>

#include "ktest.h"
#include <zelvo/crc32.h>

namespace {

// POLY_LE is POLY_BE with its bits reversed, for the right-shifting form; POLY_C is a different
// polynomial, also in reflected form.
constexpr uint32_t POLY_LE = 0xEDB88320, POLY_BE = 0x04C11DB7, POLY_C = 0x82F63B78;

// Bit-at-a-time references, independent of the tables and the slicing.
uint32_t crc_reflected(uint32_t crc, const uint8_t *p, size_t len, uint32_t poly)
{
	while (len--) {
		crc ^= *p++;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

uint32_t crc_normal(uint32_t crc, const uint8_t *p, size_t len)
{
	while (len--) {
		// The most significant bit goes first here, so each byte enters at the top of the register
		// and bit 31 decides the XOR.
		crc ^= (uint32_t)*p++ << 24;
		for (int k = 0; k < 8; k++)
			crc = (crc << 1) ^ ((crc & 0x80000000) ? POLY_BE : 0);
	}
	return crc;
}

// fn and ref must agree on the raw running value, with no inversion in either. The captureless
// lambdas in the table bind a polynomial and still convert to plain function pointers.
struct variant {
	const char *name;
	uint32_t (*fn)(uint32_t, const void *, size_t);
	uint32_t (*ref)(uint32_t, const uint8_t *, size_t);
};

const variant variants[] = {
	{ "crc32_le", crc32_le, [](uint32_t c, const uint8_t *p, size_t n) { return crc_reflected(c, p, n, POLY_LE); } },
	{ "__crc32c_le", __crc32c_le, [](uint32_t c, const uint8_t *p, size_t n) { return crc_reflected(c, p, n, POLY_C); } },
	{ "crc32_be", crc32_be, crc_normal },
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
	std::mt19937 rng(seed);
	std::vector<uint8_t> v(n);
	for (auto &b : v)
		b = rng();
	return v;
}

} // namespace

TEST(crc32, check_values)
{
	// The length 9 leaves out the terminating NUL. The big-endian value is checked both raw and
	// inverted.
	const uint8_t d[] = "123456789";
	EXPECT_EQ(crc32_le(0xFFFFFFFF, d, 9) ^ 0xFFFFFFFF, 0xCBF43926u);
	EXPECT_EQ(__crc32c_le(0xFFFFFFFF, d, 9) ^ 0xFFFFFFFF, 0xE3069283u);
	EXPECT_EQ(crc32_be(0xFFFFFFFF, d, 9), 0x0376E6E7u);
	EXPECT_EQ(crc32_be(0xFFFFFFFF, d, 9) ^ 0xFFFFFFFF, 0xFC891918u);
}

TEST(crc32, zero_length_returns_running_value)
{
	const uint8_t b = 0x5a;
	for (uint32_t v : { 0u, 0xFFFFFFFFu, 0x12345678u }) {
		for (auto &var : variants)
			EXPECT_EQ(var.fn(v, &b, 0), v) << var.name;
		EXPECT_EQ(crc32_le_shift(v, 0), v);
		EXPECT_EQ(__crc32c_le_shift(v, 0), v);
	}
}

TEST(crc32, every_alignment_matches_bytewise_and_splits_agree)
{
	// 64 bytes cover the furthest read, 3 + 20.
	auto buf = random_bytes(64, 1);
	for (auto &var : variants)
		for (size_t align = 0; align < 4; align++)
			for (size_t len = 0; len <= 20; len++) {
				const uint8_t *p = buf.data() + align;
				uint32_t want = var.ref(0xFFFFFFFF, p, len);
				EXPECT_EQ(var.fn(0xFFFFFFFF, p, len), want) << var.name << " " << align << "/" << len;
				// Every cut is tried, so each piece can start at an alignment and length unlike
				// those of the whole.
				for (size_t cut = 0; cut <= len; cut++)
					EXPECT_EQ(var.fn(var.fn(0xFFFFFFFF, p, cut), p + cut, len - cut), want)
						<< var.name << " split " << cut;
			}
}

TEST(crc32, long_buffers_match_bytewise)
{
	auto buf = random_bytes(5000, 2);
	std::mt19937 rng(3);
	for (auto &var : variants)
		for (int i = 0; i < 40; i++) {
			// Offset and length reach at most 7 + 4899 = 4906, inside the 5000 bytes.
			size_t off = rng() % 8, len = rng() % 4900;
			uint32_t seed = rng();
			EXPECT_EQ(var.fn(seed, buf.data() + off, len), var.ref(seed, buf.data() + off, len))
				<< var.name << " " << off << "/" << len;
		}
}

// Long buffers are cut into runs of three 256-byte stretches: lengths on
// each side of one, two and three runs, at every alignment, from a running
// value that is not zero, for every variant.
TEST(crc32, lengths_around_the_three_stretch_runs)
{
	// The longest case ends at 3 + 2311 = 2314 bytes.
	auto buf = random_bytes(2400, 8);
	std::mt19937 rng(9);
	for (auto &var : variants)
		for (size_t len : { 767u, 768u, 769u, 775u, 776u, 1535u, 1536u, 1544u, 2303u, 2304u, 2311u })
			for (size_t align = 0; align < 4; align++) {
				uint32_t seed = rng();
				const uint8_t *p = buf.data() + align;
				EXPECT_EQ(var.fn(seed, p, len), var.ref(seed, p, len)) << var.name << " " << len << "@" << align;
			}
}

TEST(crc32, shift_equals_crc_over_zero_bytes_and_combines)
{
	// Must be at least as long as the largest entry of lens, 2999.
	std::vector<uint8_t> zeros(3000, 0);
	std::mt19937 rng(4);
	std::vector<size_t> lens = { 1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 255, 256, 1000, 2047, 2999 };
	for (size_t n : lens) {
		uint32_t v = rng();
		EXPECT_EQ(crc32_le_shift(v, n), crc32_le(v, zeros.data(), n)) << n;
		EXPECT_EQ(__crc32c_le_shift(v, n), __crc32c_le(v, zeros.data(), n)) << n;
	}

	// CRC(A || B) = shift(CRC(A), len B) ^ CRC(B), for CRCs inverted on entry and exit.
	auto buf = random_bytes(2000, 5);
	// Inverts on entry and exit, the form the combining rule needs. An empty block then has CRC 0,
	// so a length of 0 on either side leaves the other block's CRC unchanged.
	auto full = [](uint32_t (*f)(uint32_t, const void *, size_t), const uint8_t *p, size_t n) {
		return f(0xFFFFFFFF, p, n) ^ 0xFFFFFFFF;
	};
	for (size_t a : { 0u, 1u, 13u, 700u })
		for (size_t b : { 0u, 1u, 6u, 999u }) {
			EXPECT_EQ(crc32_le_shift(full(crc32_le, buf.data(), a), b) ^ full(crc32_le, buf.data() + a, b),
				  full(crc32_le, buf.data(), a + b));
			EXPECT_EQ(__crc32c_le_shift(full(__crc32c_le, buf.data(), a), b) ^
					  full(__crc32c_le, buf.data() + a, b),
				  full(__crc32c_le, buf.data(), a + b));
		}
}

TEST(crc32, agrees_with_zlib_for_every_length_and_alignment)
{
	auto buf = random_bytes(4096 + 8, 6);
	std::mt19937 rng(7);
	for (size_t len = 0; len <= 4096; len++)
		for (size_t align = 0; align < 8; align++) {
			const uint8_t *p = buf.data() + align;
			// Even lengths start from 0, as a fresh zlib CRC does; odd ones continue from a random
			// value.
			uint32_t seed = (len & 1) ? rng() : 0;
			// zlib inverts on entry and exit; the kernel leaves that to the caller.
			uint32_t want = (uint32_t)crc32(seed, p, len);
			// zlib inverts its seed first, so the raw routine must start from ~seed to hold the
			// same register. ASSERT ends the test at the first mismatch instead of reporting
			// thousands.
			ASSERT_EQ(crc32_le(~seed, p, len) ^ 0xFFFFFFFF, want) << len << "@" << align;
		}
}
