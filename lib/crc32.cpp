/*
 * CRC-32 and CRC-32C, eight bytes per step ("slice by 8").
 *
 * One loop serves all three variants. It always works most significant bit
 * first on words loaded big-endian, as this processor loads them natively.
 * The reflected variants reuse it by keeping their running value and their
 * tables byte-reversed: each reflected table entry is stored in
 * little-endian byte order, so the big-endian load the loop makes yields the
 * reversed value. Every load goes through the explicit big-endian accessors,
 * so the memory image of the tables and the results are the same in every
 * build.
 *
 * Each eight-byte step waits on the one before it through the running
 * value, so long buffers run three such chains side by side over three
 * consecutive stretches and join them afterwards: the CRC is linear, so
 * the value after A || B is the value after A advanced over |B| zero bytes,
 * XOR the value of B alone from zero. The advance over one stretch is a
 * fixed linear map, kept as eight tables of sixteen entries per table set.
 */
#include <zelvo/crc32.h>
#include <zelvo/byteorder.h>

namespace {

constexpr u32 CRC32_POLY_LE = 0xedb88320;
constexpr u32 CRC32_POLY_BE = 0x04c11db7;
constexpr u32 CRC32C_POLY_LE = 0x82f63b78;

/* Eight tables T0..T7 of 256 entries, T0 first, as big-endian loads see them. */
struct crc32_table_set {
	__be32 t[8][256];
};

constexpr crc32_table_set crc32_make_reflected(u32 poly)
{
	u32 raw[8][256] = {};
	for (u32 i = 0; i < 256; i++) {
		u32 v = i;
		for (int k = 0; k < 8; k++)
			v = (v >> 1) ^ ((v & 1) ? poly : 0);
		raw[0][i] = v;
	}
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			raw[k][i] = (raw[k - 1][i] >> 8) ^ raw[0][raw[k - 1][i] & 0xff];

	/* Stored in little-endian byte order: a big-endian load reverses them. */
	crc32_table_set s = {};
	for (int k = 0; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k][i] = (__be32)cpu_to_le32(raw[k][i]);
	return s;
}

constexpr crc32_table_set crc32_make_normal(u32 poly)
{
	u32 raw[8][256] = {};
	for (u32 i = 0; i < 256; i++) {
		u32 v = i << 24;
		for (int k = 0; k < 8; k++)
			v = (v << 1) ^ ((v & 0x80000000) ? poly : 0);
		raw[0][i] = v;
	}
	for (int k = 1; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			raw[k][i] = (raw[k - 1][i] << 8) ^ raw[0][raw[k - 1][i] >> 24];

	crc32_table_set s = {};
	for (int k = 0; k < 8; k++)
		for (u32 i = 0; i < 256; i++)
			s.t[k][i] = cpu_to_be32(raw[k][i]);
	return s;
}

constexpr crc32_table_set crc32_le_tables = crc32_make_reflected(CRC32_POLY_LE);
constexpr crc32_table_set crc32_be_tables = crc32_make_normal(CRC32_POLY_BE);
constexpr crc32_table_set crc32c_le_tables = crc32_make_reflected(CRC32C_POLY_LE);

static_assert(sizeof(crc32_table_set) == 8192);
static_assert(be32_to_cpu(crc32_be_tables.t[0][1]) == 0x04c11db7);
static_assert(le32_to_cpu(crc32_le_tables.t[0][1]) == 0x77073096);

/* The byte step in normal orientation; table entries are big-endian words. */
inline u32 crc32_byte_step(u32 c, u8 b, const crc32_table_set &tab)
{
	return be32_to_cpu(tab.t[0][(c >> 24) ^ b]) ^ (c << 8);
}

/*
 * Byte k (0 first in memory) of a stored big-endian word: bits 31-24,
 * 23-16, ... of the value it holds.
 */
inline u32 be_byte(__be32 w, int k)
{
	u8 b[4];
	__builtin_memcpy(b, &w, 4);
	return b[k];
}

/* The bytes of one chain's stretch; a multiple of 8 keeps every load aligned. */
constexpr size_t CRC32_STRETCH = 256;
constexpr size_t CRC32_CHAINS = 3;

/*
 * The running value (normal orientation, as the byte step keeps it)
 * advanced over CRC32_STRETCH zero bytes, as XORs of one entry per nibble.
 */
struct crc32_advance {
	u32 t[8][16];
};

constexpr crc32_advance crc32_make_advance(const crc32_table_set &tab)
{
	u32 bit[32] = {};
	for (int j = 0; j < 32; j++) {
		u32 v = (u32)1 << j;
		for (size_t n = 0; n < CRC32_STRETCH; n++)
			v = be32_to_cpu(tab.t[0][v >> 24]) ^ (v << 8);
		bit[j] = v;
	}
	crc32_advance a = {};
	for (int n = 0; n < 8; n++)
		for (u32 x = 0; x < 16; x++)
			for (int k = 0; k < 4; k++)
				if (x & (1u << k))
					a.t[n][x] ^= bit[4 * n + k];
	return a;
}

constexpr crc32_advance crc32_le_advance = crc32_make_advance(crc32_le_tables);
constexpr crc32_advance crc32_be_advance = crc32_make_advance(crc32_be_tables);
constexpr crc32_advance crc32c_le_advance = crc32_make_advance(crc32c_le_tables);

inline u32 crc32_advance_stretch(u32 v, const crc32_advance &a)
{
	return a.t[0][v & 15] ^ a.t[1][(v >> 4) & 15] ^ a.t[2][(v >> 8) & 15] ^ a.t[3][(v >> 12) & 15] ^
	       a.t[4][(v >> 16) & 15] ^ a.t[5][(v >> 20) & 15] ^ a.t[6][(v >> 24) & 15] ^ a.t[7][v >> 28];
}

/* One eight-byte step of the main loop, on big-endian memory forms. */
inline __be32 crc32_slice8_step(__be32 c, const __be32 *w, const __be32 (*t)[256])
{
	__be32 q1 = c ^ w[0];
	__be32 q2 = w[1];
	return t[7][be_byte(q1, 0)] ^ t[6][be_byte(q1, 1)] ^ t[5][be_byte(q1, 2)] ^ t[4][be_byte(q1, 3)] ^
	       t[3][be_byte(q2, 0)] ^ t[2][be_byte(q2, 1)] ^ t[1][be_byte(q2, 2)] ^ t[0][be_byte(q2, 3)];
}

u32 crc32_slice8_body(u32 crc, const u8 *p, size_t len, const crc32_table_set &tab, const crc32_advance &adv)
{
	const __be32(*t)[256] = tab.t;

	/* Head: the main loop only ever makes aligned word loads. */
	while (len && ((uintptr_t)p & 3)) {
		crc = crc32_byte_step(crc, *p++, tab);
		len--;
	}
	if (!len)
		return crc;

	/*
	 * The main loop keeps the running value in its big-endian memory form,
	 * like the data words and table entries it combines: XOR does not care
	 * about byte order, and each index is the byte at the position the
	 * big-endian value puts it. On this processor that is the plain
	 * big-endian loop; elsewhere it needs no byte swaps either.
	 */
	__be32 c = cpu_to_be32(crc);
	const __be32 *w = (const __be32 *)(const void *)p;
	constexpr size_t words = CRC32_STRETCH / 4;
	for (; len >= CRC32_CHAINS * CRC32_STRETCH; len -= CRC32_CHAINS * CRC32_STRETCH) {
		__be32 c1 = 0, c2 = 0;
		for (size_t i = 0; i < words; i += 2) {
			c = crc32_slice8_step(c, w + i, t);
			c1 = crc32_slice8_step(c1, w + words + i, t);
			c2 = crc32_slice8_step(c2, w + 2 * words + i, t);
		}
		w += CRC32_CHAINS * words;
		u32 v = crc32_advance_stretch(be32_to_cpu(c), adv) ^ be32_to_cpu(c1);
		v = crc32_advance_stretch(v, adv) ^ be32_to_cpu(c2);
		c = cpu_to_be32(v);
	}
	for (size_t blocks = len >> 3; blocks; blocks--) {
		c = crc32_slice8_step(c, w, t);
		w += 2;
	}
	crc = be32_to_cpu(c);

	p = (const u8 *)w;
	for (len &= 7; len; len--)
		crc = crc32_byte_step(crc, *p++, tab);
	return crc;
}

/* x * y modulo the polynomial, both in reflected representation (Horner). */
u32 gf2_mulmod32(u32 x, u32 y, u32 poly)
{
	u32 product = (x & 1) ? y : 0;

	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? poly : 0);
		x >>= 1;
		product ^= (x & 1) ? y : 0;
	}
	return product;
}

/*
 * crc * x^(8 * len) mod poly: the odd bytes bit by bit, then whole words by
 * square-and-multiply of x^32, which in reflected form is poly itself.
 */
u32 crc32_shift_zeros(u32 crc, size_t len, u32 poly)
{
	for (size_t i = 8 * (len & 3); i; i--)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);

	size_t n = len >> 2;
	if (!n)
		return crc;
	u32 power = poly;
	for (;;) {
		if (n & 1)
			crc = gf2_mulmod32(crc, power, poly);
		n >>= 1;
		if (!n)
			return crc;
		power = gf2_mulmod32(power, power, poly);
	}
}

} // namespace

u32 crc32_le(u32 crc, const void *p, size_t len)
{
	return swab32(crc32_slice8_body(swab32(crc), (const u8 *)p, len, crc32_le_tables, crc32_le_advance));
}

u32 __crc32c_le(u32 crc, const void *p, size_t len)
{
	return swab32(crc32_slice8_body(swab32(crc), (const u8 *)p, len, crc32c_le_tables, crc32c_le_advance));
}

u32 crc32_be(u32 crc, const void *p, size_t len)
{
	return crc32_slice8_body(crc, (const u8 *)p, len, crc32_be_tables, crc32_be_advance);
}

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_shift_zeros(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_shift_zeros(crc, len, CRC32C_POLY_LE);
}
