/*
 * XXH32 and XXH64, one-shot and streaming.
 *
 * Lane values are assembled from single-byte loads, least significant byte
 * first: any alignment is accepted, and this big-endian machine gives the
 * hashes of the published algorithms.
 */
#include <zelvo/xxhash.h>
#include <zelvo/fortify.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

namespace {

// All ten multipliers are odd, so multiplying by one modulo 2^32 or 2^64 loses no information.
// They belong to the algorithm: a changed digit gives hashes that no longer match other
// implementations.
constexpr u32 PRIME32_1 = 2654435761U;
constexpr u32 PRIME32_2 = 2246822519U;
constexpr u32 PRIME32_3 = 3266489917U;
constexpr u32 PRIME32_4 = 668265263U;
constexpr u32 PRIME32_5 = 374761393U;

constexpr u64 PRIME64_1 = 11400714785074694791ULL;
constexpr u64 PRIME64_2 = 14029467366897019727ULL;
constexpr u64 PRIME64_3 = 1609587929392839161ULL;
constexpr u64 PRIME64_4 = 9650029242287828579ULL;
constexpr u64 PRIME64_5 = 2870177450012600261ULL;

// Both rotations need r above 0 and below the word width, since r = 0 would shift right by the
// full width, which is undefined. The callers pass constants from 1 to 31.
inline u32 xxh_rotl32(u32 x, int r) { return (x << r) | (x >> (32 - r)); }
inline u64 xxh_rotl64(u64 x, int r) { return (x << r) | (x >> (64 - r)); }

// Folds one input word into a lane. The old accumulator feeds the rotation, so the order of words
// within a lane matters; the unsigned wrap-around is part of the arithmetic.
inline u32 xxh32_round(u32 acc, u32 input)
{
	acc += input * PRIME32_2;
	acc = xxh_rotl32(acc, 13);
	return acc * PRIME32_1;
}

inline u64 xxh64_round(u64 acc, u64 input)
{
	acc += input * PRIME64_2;
	acc = xxh_rotl64(acc, 31);
	return acc * PRIME64_1;
}

// Mixes one final lane into the 64-bit hash. The lane first goes through a round with a zero
// accumulator, so its raw value is never XORed in directly.
inline u64 xxh64_merge_round(u64 acc, u64 val)
{
	val = xxh64_round(0, val);
	acc ^= val;
	return acc * PRIME64_1 + PRIME64_4;
}

/* Tail in 4-byte pieces, then single bytes, then the avalanche. */
__always_inline u32 xxh32_finish(u32 h32, const u8 *p, size_t len)
{
	// Seven bytes left take one 4-byte step and three single-byte steps.
	for (; len >= 4; len -= 4, p += 4) {
		h32 += get_unaligned_le32(p) * PRIME32_3;
		h32 = xxh_rotl32(h32, 17) * PRIME32_4;
	}
	for (; len; len--, p++) {
		h32 += *p * PRIME32_5;
		h32 = xxh_rotl32(h32, 11) * PRIME32_1;
	}
	// Multiplication carries only upwards, so each shift and XOR brings high bits back down before
	// the next multiplication. The order of the steps is fixed.
	h32 ^= h32 >> 15;
	h32 *= PRIME32_2;
	h32 ^= h32 >> 13;
	h32 *= PRIME32_3;
	h32 ^= h32 >> 16;
	return h32;
}

/* Tail in 8-byte pieces, at most one 4-byte piece, then single bytes. */
__always_inline u64 xxh64_finish(u64 h64, const u8 *p, size_t len)
{
	// Thirty-one bytes left take three 8-byte steps, one 4-byte step and three single-byte steps:
	// 24 + 4 + 3.
	for (; len >= 8; len -= 8, p += 8) {
		h64 ^= xxh64_round(0, get_unaligned_le64(p));
		h64 = xxh_rotl64(h64, 27) * PRIME64_1 + PRIME64_4;
	}
	if (len >= 4) {
		h64 ^= (u64)get_unaligned_le32(p) * PRIME64_1;
		h64 = xxh_rotl64(h64, 23) * PRIME64_2 + PRIME64_3;
		p += 4;
		len -= 4;
	}
	for (; len; len--, p++) {
		h64 ^= *p * PRIME64_5;
		h64 = xxh_rotl64(h64, 11) * PRIME64_1;
	}
	h64 ^= h64 >> 33;
	h64 *= PRIME64_2;
	h64 ^= h64 >> 29;
	h64 *= PRIME64_3;
	h64 ^= h64 >> 32;
	return h64;
}

/*
 * The stripe loops keep the four lanes in locals and return how many bytes
 * they consumed (whole stripes only).
 */
__always_inline size_t xxh32_stripes(u32 acc[4], const u8 *p, size_t len)
{
	u32 v1 = acc[0], v2 = acc[1], v3 = acc[2], v4 = acc[3];
	size_t done = 0;

	// done never exceeds len, so the subtraction cannot wrap. With 40 bytes two stripes run and 32
	// is returned, leaving 8 to the caller; below 16 the lanes stay as they were and 0 is
	// returned.
	for (; len - done >= 16; done += 16) {
		const u8 *s = p + done;
		v1 = xxh32_round(v1, get_unaligned_le32(s));
		v2 = xxh32_round(v2, get_unaligned_le32(s + 4));
		v3 = xxh32_round(v3, get_unaligned_le32(s + 8));
		v4 = xxh32_round(v4, get_unaligned_le32(s + 12));
	}
	acc[0] = v1;
	acc[1] = v2;
	acc[2] = v3;
	acc[3] = v4;
	return done;
}

__always_inline size_t xxh64_stripes(u64 acc[4], const u8 *p, size_t len)
{
	u64 v1 = acc[0], v2 = acc[1], v3 = acc[2], v4 = acc[3];
	size_t done = 0;

	// As in the 32-bit loop, but with 32-byte stripes: 100 bytes give 96 consumed and 4 left over.
	for (; len - done >= 32; done += 32) {
		const u8 *s = p + done;
		v1 = xxh64_round(v1, get_unaligned_le64(s));
		v2 = xxh64_round(v2, get_unaligned_le64(s + 8));
		v3 = xxh64_round(v3, get_unaligned_le64(s + 16));
		v4 = xxh64_round(v4, get_unaligned_le64(s + 24));
	}
	acc[0] = v1;
	acc[1] = v2;
	acc[2] = v3;
	acc[3] = v4;
	return done;
}

// Each lane gets a different rotation, so swapping the contents of two lanes changes the sum.
inline u32 xxh32_converge(const u32 acc[4])
{
	return xxh_rotl32(acc[0], 1) + xxh_rotl32(acc[1], 7) + xxh_rotl32(acc[2], 12) +
	       xxh_rotl32(acc[3], 18);
}

// Unlike the 32-bit variant, each lane counts twice: once in the rotated sum and once in a merge
// round, in lane order.
inline u64 xxh64_converge(const u64 acc[4])
{
	u64 h64 = xxh_rotl64(acc[0], 1) + xxh_rotl64(acc[1], 7) + xxh_rotl64(acc[2], 12) +
		  xxh_rotl64(acc[3], 18);
	h64 = xxh64_merge_round(h64, acc[0]);
	h64 = xxh64_merge_round(h64, acc[1]);
	h64 = xxh64_merge_round(h64, acc[2]);
	return xxh64_merge_round(h64, acc[3]);
}

} // namespace

u32 xxh32(const void *input, size_t length, u32 seed)
{
	const u8 *p = (const u8 *)input;
	u32 h32;

	if (length >= 16) {
		// These starting lanes must stay equal to those of xxh32_reset, or one-shot and streaming
		// hashes of the same data would differ.
		u32 acc[4] = { seed + PRIME32_1 + PRIME32_2, seed + PRIME32_2, seed, seed - PRIME32_1 };
		size_t done = xxh32_stripes(acc, p, length);
		p += done;
		// The length enters modulo 2^32, just as the streaming total_len does. For 20 bytes one
		// stripe runs and the last 4 go to the finish.
		h32 = xxh32_converge(acc) + (u32)length;
		return xxh32_finish(h32, p, length - done);
	}
	// Below one stripe the lanes are never set up; the seed and the length alone start the hash.
	// With length 0 the input pointer is not read.
	h32 = seed + PRIME32_5 + (u32)length;
	return xxh32_finish(h32, p, length);
}

u64 xxh64(const void *input, size_t length, u64 seed)
{
	const u8 *p = (const u8 *)input;
	u64 h64;

	// The threshold is one 32-byte stripe and must agree with the test in xxh64_digest.
	if (length >= 32) {
		u64 acc[4] = { seed + PRIME64_1 + PRIME64_2, seed + PRIME64_2, seed, seed - PRIME64_1 };
		size_t done = xxh64_stripes(acc, p, length);
		p += done;
		h64 = xxh64_converge(acc) + (u64)length;
		return xxh64_finish(h64, p, length - done);
	}
	h64 = seed + PRIME64_5 + (u64)length;
	return xxh64_finish(h64, p, length);
}

// Must run before the first update. It clears the byte count and the buffer fill as well as
// seeding the lanes, so a state can be reused in the middle of a stream.
void xxh32_reset(struct xxh32_state *statePtr, u32 seed)
{
	struct xxh32_state state = {};

	state.acc1 = seed + PRIME32_1 + PRIME32_2;
	state.acc2 = seed + PRIME32_2;
	state.acc3 = seed;
	state.acc4 = seed - PRIME32_1;
	memcpy(statePtr, &state, sizeof(state));
}

void xxh64_reset(struct xxh64_state *statePtr, u64 seed)
{
	struct xxh64_state state = {};

	state.acc1 = seed + PRIME64_1 + PRIME64_2;
	state.acc2 = seed + PRIME64_2;
	state.acc3 = seed;
	state.acc4 = seed - PRIME64_1;
	memcpy(statePtr, &state, sizeof(state));
}

// Cutting the input into different pieces does not change the digest. A null input is refused even
// with len 0, before the state is touched.
int xxh32_update(struct xxh32_state *state, const void *input, size_t len)
{
	const u8 *p = (const u8 *)input;

	if (!input)
		return -EINVAL;

	state->total_len += (u32)len;
	// The flag sticks because total_len wraps: after 2^32 + 4 bytes it reads 4, yet the lanes have
	// run and the digest must use them.
	state->long_input |= (len >= 16) | (state->total_len >= 16);

	// Still short of a stripe: the bytes are only buffered and the lanes keep their values.
	if (state->memsize + len < 16) {
		memcpy_field_checked((u8 *)state->mem32 + state->memsize, p, len,
				     field_room(16, state->memsize), "(u8 *)state->mem32 + state->memsize");
		state->memsize += (u32)len;
		return 0;
	}

	u32 acc[4] = { state->acc1, state->acc2, state->acc3, state->acc4 };
	if (state->memsize) {
		// With 5 bytes buffered and 30 arriving, 11 complete the stripe, one more stripe runs
		// straight from the input and 3 bytes are buffered.
		size_t fill = 16 - state->memsize;
		memcpy_field_checked((u8 *)state->mem32 + state->memsize, p, fill,
				     field_room(16, state->memsize), "(u8 *)state->mem32 + state->memsize");
		xxh32_stripes(acc, (const u8 *)state->mem32, 16);
		p += fill;
		len -= fill;
		state->memsize = 0;
	}
	size_t done = xxh32_stripes(acc, p, len);
	state->acc1 = acc[0];
	state->acc2 = acc[1];
	state->acc3 = acc[2];
	state->acc4 = acc[3];

	// When the input ends on a stripe boundary nothing is stored, and memsize is already 0 here.
	if (len - done) {
		memcpy_field_checked(state->mem32, p + done, len - done,
				     sizeof(state->mem32), "state->mem32");
		state->memsize = (u32)(len - done);
	}
	return 0;
}

int xxh64_update(struct xxh64_state *state, const void *input, size_t len)
{
	const u8 *p = (const u8 *)input;

	if (!input)
		return -EINVAL;

	// This count is 64 bits wide, so the digest can test it directly and no separate long-input
	// flag is kept.
	state->total_len += len;

	if (state->memsize + len < 32) {
		memcpy_field_checked((u8 *)state->mem64 + state->memsize, p, len,
				     field_room(32, state->memsize), "(u8 *)state->mem64 + state->memsize");
		state->memsize += (u32)len;
		return 0;
	}

	u64 acc[4] = { state->acc1, state->acc2, state->acc3, state->acc4 };
	if (state->memsize) {
		// With 20 bytes buffered and 50 arriving, 12 complete the stripe, 32 run from the input
		// and 6 are buffered.
		size_t fill = 32 - state->memsize;
		memcpy_field_checked((u8 *)state->mem64 + state->memsize, p, fill,
				     field_room(32, state->memsize), "(u8 *)state->mem64 + state->memsize");
		xxh64_stripes(acc, (const u8 *)state->mem64, 32);
		p += fill;
		len -= fill;
		state->memsize = 0;
	}
	size_t done = xxh64_stripes(acc, p, len);
	state->acc1 = acc[0];
	state->acc2 = acc[1];
	state->acc3 = acc[2];
	state->acc4 = acc[3];

	if (len - done) {
		memcpy_field_checked(state->mem64, p + done, len - done,
				     sizeof(state->mem64), "state->mem64");
		state->memsize = (u32)(len - done);
	}
	return 0;
}

// Works on copies and leaves the state unchanged, so more updates may follow and a later digest
// covers them too.
u32 xxh32_digest(const struct xxh32_state *state)
{
	u32 h32;

	if (state->long_input) {
		const u32 acc[4] = { state->acc1, state->acc2, state->acc3, state->acc4 };
		h32 = xxh32_converge(acc);
	} else {
		h32 = state->acc3 /* still the seed */ + PRIME32_5;
	}
	h32 += state->total_len;
	return xxh32_finish(h32, (const u8 *)state->mem32, state->memsize);
}

u64 xxh64_digest(const struct xxh64_state *state)
{
	u64 h64;

	// Below 32 bytes no stripe has run, so acc3 still holds the seed.
	if (state->total_len >= 32) {
		const u64 acc[4] = { state->acc1, state->acc2, state->acc3, state->acc4 };
		h64 = xxh64_converge(acc);
	} else {
		h64 = state->acc3 + PRIME64_5;
	}
	h64 += state->total_len;
	return xxh64_finish(h64, (const u8 *)state->mem64, state->memsize);
}

// Copies lanes, counters and buffered tail together, so a shared prefix can be hashed once and
// continued in two ways. The two states must not overlap.
void xxh32_copy_state(struct xxh32_state *dst, const struct xxh32_state *src)
{
	memcpy(dst, src, sizeof(*dst));
}

void xxh64_copy_state(struct xxh64_state *dst, const struct xxh64_state *src)
{
	memcpy(dst, src, sizeof(*dst));
}
