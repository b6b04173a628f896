// Binary32 and binary64 arithmetic in integer code, with the four rounding
// modes and the five exception flags. One implementation serves both
// formats: a value is unpacked to a sign, a biased exponent and a 64-bit
// significand whose leading one sits at bit 62, leaving ten or more guard
// bits below the widest (double) fraction and a carry bit above it.
// Portable, so the host build tests it against the host's own IEEE arithmetic.
#include <arch/spe_fp.h>

namespace {

struct fp_format {
	int frac_bits;
	int exp_bits;
	int bias() const { return (1 << (exp_bits - 1)) - 1; }
	int exp_max() const { return (1 << exp_bits) - 1; }
	u64 frac_mask() const { return (1ULL << frac_bits) - 1; }
	u64 quiet_bit() const { return 1ULL << (frac_bits - 1); }
	int sign_shift() const { return frac_bits + exp_bits; }
	u64 default_nan() const { return (((u64)exp_max() << frac_bits) | frac_mask()); }
	u64 inf(bool sign) const { return ((u64)sign << sign_shift()) | ((u64)exp_max() << frac_bits); }
};

constexpr fp_format F32 = {23, 8};
constexpr fp_format F64 = {52, 11};

enum fp_class { FP_ZERO, FP_NORMAL, FP_INF, FP_QNAN, FP_SNAN };

struct fp_value {
	bool sign;
	int exp; // biased; a normalised subnormal goes below 1
	u64 sig; // leading one at bit 62 for normal values
	fp_class cls;
};

const u64 LEAD = 1ULL << 62;

u64 shift_right_jam(u64 v, int n)
{
	if (n <= 0)
		return v;
	if (n >= 64)
		return v != 0;
	return (v >> n) | ((v & ((1ULL << n) - 1)) != 0);
}

fp_value unpack(const fp_format &f, u64 bits)
{
	fp_value v;
	v.sign = (bits >> f.sign_shift()) & 1;
	int e = (int)((bits >> f.frac_bits) & (u64)f.exp_max());
	u64 m = bits & f.frac_mask();
	v.exp = e;
	v.sig = 0;
	if (e == f.exp_max()) {
		v.cls = !m ? FP_INF : (m & f.quiet_bit()) ? FP_QNAN : FP_SNAN;
		v.sig = m;
		return v;
	}
	if (e == 0) {
		if (!m) {
			v.cls = FP_ZERO;
			return v;
		}
		// A subnormal: normalise, with an exponent below the smallest normal one.
		int lz = __builtin_clzll(m) - (63 - f.frac_bits);
		m <<= lz;
		v.exp = 1 - lz;
	} else {
		m |= 1ULL << f.frac_bits;
	}
	v.cls = FP_NORMAL;
	v.sig = m << (62 - f.frac_bits);
	return v;
}

/*
 * Rounds and packs sign, zexp (biased exponent minus one) and sig (leading
 * one at bit 62, sticky bit folded into bit 0). The leading one adds the
 * one back to the exponent field, and a rounding carry out of the
 * significand moves to the next exponent by itself.
 */
u64 round_pack(const fp_format &f, bool sign, int zexp, u64 sig, int rm, unsigned int *ex)
{
	int shift = 62 - f.frac_bits;
	u64 mask = (1ULL << shift) - 1, half = 1ULL << (shift - 1);
	u64 inc = rm == FP_RND_NEAREST ? half : rm == FP_RND_ZERO ? 0 : ((rm == FP_RND_UP) != sign) ? mask : 0;
	int top = f.exp_max() - 2; // largest zexp of a finite value

	if (zexp > top || (zexp == top && sig + inc >= (1ULL << 63))) {
		*ex |= FP_EX_OVERFLOW | FP_EX_INEXACT;
		u64 s = (u64)sign << f.sign_shift();
		return inc ? f.inf(sign) : s | (((u64)(f.exp_max() - 1) << f.frac_bits) | f.frac_mask());
	}
	if (zexp < 0) {
		sig = shift_right_jam(sig, -zexp);
		zexp = 0;
		if (sig & mask)
			*ex |= FP_EX_UNDERFLOW;
	}
	u64 rem = sig & mask;
	if (rem)
		*ex |= FP_EX_INEXACT;
	sig = (sig + inc) >> shift;
	if (rm == FP_RND_NEAREST && rem == half)
		sig &= ~1ULL;
	if (!sig)
		zexp = 0;
	return ((u64)sign << f.sign_shift()) + ((u64)zexp << f.frac_bits) + sig;
}

// Normalises sig (non-zero, leading one at bit 62 or below) and packs it.
u64 normalise_round_pack(const fp_format &f, bool sign, int exp, u64 sig, int rm, unsigned int *ex)
{
	int lz = __builtin_clzll(sig) - 1;
	return round_pack(f, sign, exp - 1 - lz, sig << lz, rm, ex);
}

// The NaN result of an operation with NaN operands: the first NaN, quieted.
u64 propagate_nan(const fp_format &f, u64 a, const fp_value &va, u64 b, const fp_value &vb, unsigned int *ex)
{
	if (va.cls == FP_SNAN || vb.cls == FP_SNAN)
		*ex |= FP_EX_INVALID;
	u64 n = (va.cls == FP_QNAN || va.cls == FP_SNAN) ? a : b;
	return n | f.quiet_bit();
}

bool is_nan(const fp_value &v) { return v.cls == FP_QNAN || v.cls == FP_SNAN; }

u64 add_sub(const fp_format &f, u64 a, u64 b, bool negate_b, int rm, unsigned int *ex)
{
	fp_value va = unpack(f, a), vb = unpack(f, b);
	if (is_nan(va) || is_nan(vb))
		return propagate_nan(f, a, va, b, vb, ex);
	vb.sign ^= negate_b;
	if (va.cls == FP_INF || vb.cls == FP_INF) {
		if (va.cls == FP_INF && vb.cls == FP_INF && va.sign != vb.sign) {
			*ex |= FP_EX_INVALID;
			return f.default_nan();
		}
		return f.inf(va.cls == FP_INF ? va.sign : vb.sign);
	}
	if (va.cls == FP_ZERO && vb.cls == FP_ZERO) {
		bool s = va.sign == vb.sign ? va.sign : rm == FP_RND_DOWN;
		return (u64)s << f.sign_shift();
	}
	if (va.cls == FP_ZERO)
		return round_pack(f, vb.sign, vb.exp - 1, vb.sig, rm, ex);
	if (vb.cls == FP_ZERO)
		return round_pack(f, va.sign, va.exp - 1, va.sig, rm, ex);

	// Larger magnitude first.
	if (vb.exp > va.exp || (vb.exp == va.exp && vb.sig > va.sig)) {
		fp_value t = va;
		va = vb;
		vb = t;
	}
	u64 bs = shift_right_jam(vb.sig, va.exp - vb.exp);
	if (va.sign == vb.sign) {
		u64 sum = va.sig + bs;
		int e = va.exp;
		if (sum & (1ULL << 63)) {
			sum = shift_right_jam(sum, 1);
			e++;
		}
		return round_pack(f, va.sign, e - 1, sum, rm, ex);
	}
	u64 diff = va.sig - bs;
	if (!diff)
		return (u64)(rm == FP_RND_DOWN) << f.sign_shift();
	return normalise_round_pack(f, va.sign, va.exp, diff, rm, ex);
}

// The 128-bit product of two 64-bit values, high half with the low half jammed into bit 0.
u64 mul_jam(u64 a, u64 b)
{
	u64 al = (u32)a, ah = a >> 32, bl = (u32)b, bh = b >> 32;
	u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
	u64 mid = (ll >> 32) + (u32)lh + (u32)hl;
	u64 lo = (mid << 32) | (u32)ll;
	u64 hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
	return hi | (lo != 0);
}

u64 multiply(const fp_format &f, u64 a, u64 b, int rm, unsigned int *ex)
{
	fp_value va = unpack(f, a), vb = unpack(f, b);
	if (is_nan(va) || is_nan(vb))
		return propagate_nan(f, a, va, b, vb, ex);
	bool sign = va.sign != vb.sign;
	if (va.cls == FP_INF || vb.cls == FP_INF) {
		if (va.cls == FP_ZERO || vb.cls == FP_ZERO) {
			*ex |= FP_EX_INVALID;
			return f.default_nan();
		}
		return f.inf(sign);
	}
	if (va.cls == FP_ZERO || vb.cls == FP_ZERO)
		return (u64)sign << f.sign_shift();
	// sig_a / 2^62 times sig_b / 2^63, read back at bit 62 of the high half.
	u64 p = mul_jam(va.sig, vb.sig << 1);
	int e = va.exp + vb.exp - f.bias();
	if (p & LEAD)
		e++;
	else
		p <<= 1;
	return round_pack(f, sign, e - 1, p, rm, ex);
}

u64 divide(const fp_format &f, u64 a, u64 b, int rm, unsigned int *ex)
{
	fp_value va = unpack(f, a), vb = unpack(f, b);
	if (is_nan(va) || is_nan(vb))
		return propagate_nan(f, a, va, b, vb, ex);
	bool sign = va.sign != vb.sign;
	if (va.cls == FP_INF) {
		if (vb.cls == FP_INF) {
			*ex |= FP_EX_INVALID;
			return f.default_nan();
		}
		return f.inf(sign);
	}
	if (vb.cls == FP_INF)
		return (u64)sign << f.sign_shift();
	if (vb.cls == FP_ZERO) {
		if (va.cls == FP_ZERO) {
			*ex |= FP_EX_INVALID;
			return f.default_nan();
		}
		*ex |= FP_EX_DIVZERO;
		return f.inf(sign);
	}
	if (va.cls == FP_ZERO)
		return (u64)sign << f.sign_shift();
	u64 rem = va.sig, d = vb.sig;
	int e = va.exp - vb.exp + f.bias();
	if (rem < d) {
		rem <<= 1;
		e--;
	}
	// Restoring division: 63 quotient bits put the leading one at bit 62.
	u64 q = 0;
	for (int i = 0; i < 63; i++) {
		q <<= 1;
		if (rem >= d) {
			rem -= d;
			q |= 1;
		}
		rem <<= 1;
	}
	q |= rem != 0;
	return round_pack(f, sign, e - 1, q, rm, ex);
}

int compare(const fp_format &f, u64 a, u64 b, unsigned int *ex)
{
	fp_value va = unpack(f, a), vb = unpack(f, b);
	if (is_nan(va) || is_nan(vb)) {
		if (va.cls == FP_SNAN || vb.cls == FP_SNAN)
			*ex |= FP_EX_INVALID;
		return FP_CMP_UNORDERED;
	}
	if (va.cls == FP_ZERO && vb.cls == FP_ZERO)
		return FP_CMP_EQ;
	if (a == b)
		return FP_CMP_EQ;
	if (va.sign != vb.sign)
		return va.sign ? FP_CMP_LT : FP_CMP_GT;
	// Same sign: the encodings order as the magnitudes do.
	u64 ma = a & ~(1ULL << f.sign_shift()), mb = b & ~(1ULL << f.sign_shift());
	bool less = ma < mb;
	return (less != va.sign) ? FP_CMP_LT : FP_CMP_GT;
}

// value * 2^scale to an integer of width bits; NaN 0, out of range the nearest limit.
u64 to_int(const fp_format &f, u64 a, int rm, bool is_signed, int scale, int width, unsigned int *ex)
{
	fp_value v = unpack(f, a);
	if (is_nan(v)) {
		*ex |= FP_EX_INVALID;
		return 0;
	}
	u64 smax = (1ULL << (width - 1)) - 1, umax = width == 64 ? ~0ULL : (1ULL << width) - 1;
	u64 limit = is_signed ? (v.sign ? smax + 1 : smax) : (v.sign ? 0 : umax);
	if (v.cls == FP_INF) {
		*ex |= FP_EX_INVALID;
		return limit;
	}
	if (v.cls == FP_ZERO)
		return 0;
	int e = v.exp - f.bias() + scale; // value = sig / 2^62 * 2^e, at least 2^e
	if (e >= width) {
		*ex |= FP_EX_INVALID;
		return limit;
	}
	int sh = 62 - e; // significand bits below the binary point
	u64 n, rest = 0, half = 0;
	bool below_half_only = false;
	if (sh <= 0) {
		n = v.sig << -sh;
	} else if (sh >= 64) {
		n = 0;
		below_half_only = true; // under a quarter
	} else {
		n = v.sig >> sh;
		rest = v.sig & ((1ULL << sh) - 1);
		half = 1ULL << (sh - 1);
	}
	bool inexact = below_half_only || rest;
	bool up;
	switch (rm) {
	case FP_RND_NEAREST:
		up = !below_half_only && (rest > half || (rest == half && rest && (n & 1)));
		break;
	case FP_RND_ZERO:
		up = false;
		break;
	case FP_RND_UP:
		up = inexact && !v.sign;
		break;
	default:
		up = inexact && v.sign;
		break;
	}
	n += up;
	bool ok;
	if (is_signed)
		ok = n <= (v.sign ? smax + 1 : smax);
	else
		ok = !v.sign ? n <= umax : n == 0;
	if (!ok) {
		*ex |= FP_EX_INVALID;
		return limit;
	}
	if (inexact)
		*ex |= FP_EX_INEXACT;
	u64 r = v.sign ? 0 - n : n;
	return width == 64 ? r : (r & umax);
}

} // namespace

u32 fp32_add(u32 a, u32 b, int rm, unsigned int *ex) { return (u32)add_sub(F32, a, b, false, rm, ex); }
u32 fp32_sub(u32 a, u32 b, int rm, unsigned int *ex) { return (u32)add_sub(F32, a, b, true, rm, ex); }
u32 fp32_mul(u32 a, u32 b, int rm, unsigned int *ex) { return (u32)multiply(F32, a, b, rm, ex); }
u32 fp32_div(u32 a, u32 b, int rm, unsigned int *ex) { return (u32)divide(F32, a, b, rm, ex); }
u64 fp64_add(u64 a, u64 b, int rm, unsigned int *ex) { return add_sub(F64, a, b, false, rm, ex); }
u64 fp64_sub(u64 a, u64 b, int rm, unsigned int *ex) { return add_sub(F64, a, b, true, rm, ex); }
u64 fp64_mul(u64 a, u64 b, int rm, unsigned int *ex) { return multiply(F64, a, b, rm, ex); }
u64 fp64_div(u64 a, u64 b, int rm, unsigned int *ex) { return divide(F64, a, b, rm, ex); }
int fp32_compare(u32 a, u32 b, unsigned int *ex) { return compare(F32, a, b, ex); }
int fp64_compare(u64 a, u64 b, unsigned int *ex) { return compare(F64, a, b, ex); }

u32 fp32_to_int(u32 a, int rm, bool is_signed, int scale, unsigned int *ex)
{
	return (u32)to_int(F32, a, rm, is_signed, scale, 32, ex);
}

u32 fp64_to_int(u64 a, int rm, bool is_signed, int scale, unsigned int *ex)
{
	return (u32)to_int(F64, a, rm, is_signed, scale, 32, ex);
}

u64 fp64_to_int64(u64 a, bool is_signed, unsigned int *ex)
{
	return to_int(F64, a, FP_RND_ZERO, is_signed, 0, 64, ex);
}

u32 fp64_to_fp32(u64 a, int rm, unsigned int *ex)
{
	fp_value v = unpack(F64, a);
	u32 sign = (u32)v.sign << 31;
	switch (v.cls) {
	case FP_SNAN:
		*ex |= FP_EX_INVALID;
		fallthrough;
	case FP_QNAN:
		return sign | 0x7fc00000U | (u32)((v.sig >> 29) & 0x7fffff);
	case FP_INF:
		return sign | 0x7f800000U;
	case FP_ZERO:
		return sign;
	default:
		return (u32)round_pack(F32, v.sign, v.exp - F64.bias() + F32.bias() - 1, v.sig, rm, ex);
	}
}

u64 fp32_to_fp64(u32 a, unsigned int *ex)
{
	fp_value v = unpack(F32, a);
	u64 sign = (u64)v.sign << 63;
	switch (v.cls) {
	case FP_SNAN:
		*ex |= FP_EX_INVALID;
		fallthrough;
	case FP_QNAN:
		return sign | 0x7ff8000000000000ULL | (v.sig << 29);
	case FP_INF:
		return sign | 0x7ff0000000000000ULL;
	case FP_ZERO:
		return sign;
	default:
		return round_pack(F64, v.sign, v.exp - F32.bias() + F64.bias() - 1, v.sig, FP_RND_NEAREST, ex);
	}
}

u32 fp32_from_int(s32 v, int rm, unsigned int *ex)
{
	if (!v)
		return 0;
	bool sign = v < 0;
	u64 m = sign ? (u64)(0 - (s64)v) : (u64)v;
	// m = m / 2^62 * 2^62: exponent 62 before normalisation.
	return (u32)normalise_round_pack(F32, sign, 62 + F32.bias(), m, rm, ex);
}
