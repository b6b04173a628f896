/*
 * min/max/clamp as typed functions rather than macros: they evaluate each
 * argument once, refuse mixed signedness at compile time, and do not
 * collide with the same names in other namespaces.
 */
#pragma once

template <typename T> constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max(T a, T b) { return a > b ? a : b; }
template <typename T> constexpr T clamp(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }
/* The smaller of the two, where 0 means "no limit". */
template <typename T> constexpr T min_not_zero(T a, T b) { return a == 0 ? b : (b == 0 ? a : min(a, b)); }

/* The explicitly typed forms: both arguments converted to T first. */
#define min_t(type, a, b) min<type>((type)(a), (type)(b))
#define max_t(type, a, b) max<type>((type)(a), (type)(b))
#define clamp_t(type, v, lo, hi) clamp<type>((type)(v), (type)(lo), (type)(hi))
#define min3(a, b, c) min(min(a, b), c)
#define max3(a, b, c) max(max(a, b), c)

template <typename T> constexpr void swap(T &a, T &b)
{
	T t = a;
	a = b;
	b = t;
}
