/*
 * Multipliers for division by a run-time constant, so that hot paths
 * divide with a multiply and two shifts.
 */
#include <zelvo/reciprocal_div.h>
#include <zelvo/math64.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>

struct reciprocal_divisor reciprocal_value(u32 d)
{
	struct reciprocal_divisor R;
	int l = fls(d - 1);
	u64 m;

	if ((1ULL << l) == d)
		m = 1;
	else
		m = div_u64((1ULL << 32) * ((1ULL << l) - d), d) + 1;

	R.m = (u32)m;
	R.sh1 = (u8)(l < 1 ? l : 1);
	R.sh2 = (u8)(l - 1 > 0 ? l - 1 : 0);
	return R;
}

struct reciprocal_divisor_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_divisor_adv R;
	u32 l = (u32)fls(d - 1), post;
	u64 mlow, mhigh;

	WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d,
	     "reciprocal_value_adv");

	/* 2^(32 + l) does not fit in 64 bits then; it wraps to 0 here. */
	u64 top = l < 32 ? 1ULL << (32 + l) : 0;
	u64 half = 32 + l - prec < 64 ? 1ULL << (32 + l - prec) : 0;

	mlow = div_u64(top, d);
	mhigh = div_u64(top + half, d);

	for (post = l; post > 0 && (mlow >> 1) < (mhigh >> 1); post--) {
		mlow >>= 1;
		mhigh >>= 1;
	}

	R.m = (u32)mhigh;
	R.sh = (u8)post;
	R.exp = (u8)l;
	R.is_wide_m = mhigh > 0xffffffff;
	return R;
}
