/*
 * Link-mode bitmaps: one bit per ethtool link mode (the numbers of
 * uapi/ethtool.h), 102 bits in four 32-bit words, bit n in word n / 32.
 * The PHY library keeps its abilities and advertisements in them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/bitmap.h>
#include <zelvo/bitops.h>
#include <zelvo/ethtool.h>
#include <uapi/ethtool.h>

#define LINK_MODE_NBITS ETH_LINK_MODE_COUNT
#define DECLARE_LINK_MODES(name) unsigned long name[ETHTOOL_LINK_MODE_WORDS]
static_assert(LINK_MODE_NBITS == 102 && BITS_TO_LONGS(LINK_MODE_NBITS) == ETHTOOL_LINK_MODE_WORDS);
static_assert(sizeof(unsigned long) * ETHTOOL_LINK_MODE_WORDS == 16, "four 32-bit words");

static inline void linkmode_zero(unsigned long *dst) { bitmap_zero(dst, LINK_MODE_NBITS); }
static inline void linkmode_fill(unsigned long *dst) { bitmap_fill(dst, LINK_MODE_NBITS); }
static inline void linkmode_copy(unsigned long *dst, const unsigned long *src)
{
	bitmap_copy(dst, src, LINK_MODE_NBITS);
}
/* dst = a AND b: whether anything is left. */
static inline bool linkmode_and(unsigned long *dst, const unsigned long *a, const unsigned long *b)
{
	return __bitmap_and(dst, a, b, LINK_MODE_NBITS);
}
static inline void linkmode_or(unsigned long *dst, const unsigned long *a, const unsigned long *b)
{
	__bitmap_or(dst, a, b, LINK_MODE_NBITS);
}
/* dst = a AND NOT b: whether anything is left. */
static inline bool linkmode_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b)
{
	return __bitmap_andnot(dst, a, b, LINK_MODE_NBITS);
}
static inline bool linkmode_empty(const unsigned long *src) { return bitmap_empty(src, LINK_MODE_NBITS); }
static inline bool linkmode_equal(const unsigned long *a, const unsigned long *b)
{
	return bitmap_equal(a, b, LINK_MODE_NBITS);
}
static inline bool linkmode_intersects(const unsigned long *a, const unsigned long *b)
{
	return __bitmap_intersects(a, b, LINK_MODE_NBITS);
}
/* Every mode of a is in b. */
static inline bool linkmode_subset(const unsigned long *a, const unsigned long *b)
{
	return __bitmap_subset(a, b, LINK_MODE_NBITS);
}
static inline void linkmode_set_bit(unsigned int nr, unsigned long *addr) { __set_bit(nr, addr); }
static inline void linkmode_clear_bit(unsigned int nr, unsigned long *addr) { __clear_bit(nr, addr); }
static inline void linkmode_mod_bit(unsigned int nr, unsigned long *addr, bool set)
{
	if (set)
		__set_bit(nr, addr);
	else
		__clear_bit(nr, addr);
}
static inline bool linkmode_test_bit(unsigned int nr, const unsigned long *addr) { return test_bit(nr, addr); }

/* Sets the bits of an array of link-mode numbers (drivers/net/phy/phy_tables.cpp). */
void linkmode_set_bit_array(const int *array, int array_size, unsigned long *addr);
/* "Pause" = rx, "Asym_Pause" = rx XOR tx. */
void linkmode_set_pause(unsigned long *advertisement, bool tx, bool rx);
/* Pause of a link from both advertisements: both ways, one way, or none. */
void linkmode_resolve_pause(const unsigned long *local_adv, const unsigned long *partner_adv, bool *tx_pause,
			    bool *rx_pause);

/* One link mode and the register bit that stands for it. */
struct linkmode_reg_bit {
	u16 bit;
	u8 mode;
};

/* The register bits of the modes set in modes. */
template <unsigned int N> static inline u32 linkmode_to_reg(const struct linkmode_reg_bit (&map)[N], const unsigned long *modes)
{
	u32 val = 0;

	for (const struct linkmode_reg_bit &m : map)
		if (linkmode_test_bit(m.mode, modes))
			val |= m.bit;
	return val;
}

/* Sets or clears each mode of the map as its bit in val says; other modes stay. */
template <unsigned int N>
static inline void linkmode_mod_from_reg(const struct linkmode_reg_bit (&map)[N], unsigned long *modes, u32 val)
{
	for (const struct linkmode_reg_bit &m : map)
		linkmode_mod_bit(m.mode, modes, val & m.bit);
}
