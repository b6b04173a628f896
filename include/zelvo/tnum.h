/*
 * Tristate numbers: what is known of each bit of a 64-bit value. A set
 * mask bit is an unknown bit (its value bit reads 0); a clear one is known
 * and equal to the value bit. Every operation covers all concrete results
 * its inputs allow.
 */
#pragma once

#include <zelvo/types.h>

struct tnum {
	u64 value;
	u64 mask;
};
static_assert(sizeof(struct tnum) == 16);

#define TNUM(_v, _m) ((struct tnum){.value = (_v), .mask = (_m)})
/* Every bit unknown. */
constexpr struct tnum tnum_unknown = {0, ~0ULL};

struct tnum tnum_const(u64 value);
struct tnum tnum_range(u64 min, u64 max);
struct tnum tnum_lshift(struct tnum a, u8 shift);
struct tnum tnum_rshift(struct tnum a, u8 shift);
struct tnum tnum_arshift(struct tnum a, u8 min_shift, u8 insn_bitness);
struct tnum tnum_add(struct tnum a, struct tnum b);
struct tnum tnum_sub(struct tnum a, struct tnum b);
struct tnum tnum_and(struct tnum a, struct tnum b);
struct tnum tnum_or(struct tnum a, struct tnum b);
struct tnum tnum_xor(struct tnum a, struct tnum b);
struct tnum tnum_mul(struct tnum a, struct tnum b);
struct tnum tnum_intersect(struct tnum a, struct tnum b);
struct tnum tnum_cast(struct tnum a, u8 size);
bool tnum_is_aligned(struct tnum a, u64 size);
bool tnum_in(struct tnum a, struct tnum b);
struct tnum tnum_subreg(struct tnum a);
struct tnum tnum_clear_subreg(struct tnum a);
struct tnum tnum_const_subreg(struct tnum a, u32 value);
int tnum_strn(char *str, size_t size, struct tnum a);

static inline bool tnum_is_const(struct tnum a) { return !a.mask; }
static inline bool tnum_equals_const(struct tnum a, u64 b) { return tnum_is_const(a) && a.value == b; }
static inline bool tnum_is_unknown(struct tnum a) { return !~a.mask; }
static inline bool tnum_subreg_is_const(struct tnum a) { return !(u32)a.mask; }
static inline bool tnum_equals(struct tnum a, struct tnum b) { return a.value == b.value && a.mask == b.mask; }
