/*
 * Division by a run-time constant through a precomputed multiplier
 * (lib/math/reciprocal_div.cpp).
 */
#pragma once

#include <zelvo/types.h>

struct reciprocal_divisor {
	u32 m;
	u8 sh1, sh2;
};

struct reciprocal_divisor_adv {
	u32 m;
	u8 sh, exp;
	bool is_wide_m;
};

struct reciprocal_divisor reciprocal_value(u32 d);
struct reciprocal_divisor_adv reciprocal_value_adv(u32 d, u8 prec);

/* a / d for the divisor d that R was computed from. */
static inline u32 reciprocal_divide(u32 a, struct reciprocal_divisor R)
{
	u32 t = (u32)(((u64)a * R.m) >> 32);
	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}
