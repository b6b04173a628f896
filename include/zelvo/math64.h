/*
 * 64-bit division on a processor without a 64-bit divide (lib/math/div64.cpp).
 * The divisor is never tested for zero: callers guarantee it.
 */
#pragma once

#include <zelvo/types.h>

/* Divides *n by base in place; returns the remainder. */
u32 __div64_32(u64 *n, u32 base);

u64 div_u64_rem_32(u64 dividend, u32 divisor, u32 *remainder);
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
s64 div64_s64(s64 dividend, s64 divisor);
/* Exact floor(a * b / c) whenever the quotient fits in 64 bits. */
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c);

static inline u64 div_u64(u64 dividend, u32 divisor)
{
	u32 rem;
	return div_u64_rem_32(dividend, divisor, &rem);
}

static inline s64 div_s64(s64 dividend, s32 divisor)
{
	s32 rem;
	return div_s64_rem(dividend, divisor, &rem);
}

/* Quotient in place, remainder as the value: the classic do_div form. */
#define do_div(n, base) __div64_32(&(n), (base))

/* (a * mul) >> shift over the full 96-bit product, for shift 0..32. */
static inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	u64 low = (u64)(u32)a * mul;
	u64 high = (a >> 32) * mul;
	if (!shift)
		return (high << 32) + low;
	return (high << (32 - shift)) + (low >> shift);
}
