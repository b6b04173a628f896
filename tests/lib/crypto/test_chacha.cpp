/*
 * Checks the kernel's ChaCha block function and HChaCha against RFC 8439, a published HChaCha20
 * vector, libsodium and a small reference written here. States are laid out by chacha_init and
 * handed over as sixteen words. The kernel's block function advances the counter in that state,
 * while the reference leaves its input alone, so an expected block has to be computed from the
 * state before the kernel call or from a rebuilt one.
 */
#include <random>
#include <sodium.h>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <crypto/chacha.h>
#include <zelvo/unaligned.h>

namespace {

using bytes = std::vector<uint8_t>;

// RFC 8439 state layout: constant, key, counter, nonce, all little-endian words.
void chacha_init(uint32_t st[16], const uint8_t key[32], uint32_t counter, const uint8_t nonce[12])
{
	st[0] = 0x61707865;
	st[1] = 0x3320646e;
	st[2] = 0x79622d32;
	st[3] = 0x6b206574;
	for (int i = 0; i < 8; i++)
		st[4 + i] = get_unaligned_le32(key + 4 * i);
	st[12] = counter;
	for (int i = 0; i < 3; i++)
		st[13 + i] = get_unaligned_le32(nonce + 4 * i);
}

// A plain reference for any even round count, checked against RFC 8439 and
// libsodium at 20 rounds below.
bytes ref_block(const uint32_t in[16], int rounds)
{
	uint32_t x[16];
	std::copy(in, in + 16, x);
	// The counts used are 16, 12, 8 and 7; a count of 0 would shift by 32, which is undefined.
	auto rotl = [](uint32_t v, int r) { return (v << r) | (v >> (32 - r)); };
	auto qr = [&](int a, int b, int c, int d) {
		x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
		x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
		x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
		x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
	};
	// Each pass does a column round and then a diagonal round, hence the step of two: 20 rounds
	// are ten passes, and an odd count would be rounded up.
	for (int i = 0; i < rounds; i += 2) {
		qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
		qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
	}
	bytes out(64);
	// Adding the input words back is what separates a ChaCha block from the bare permutation;
	// HChaCha leaves this step out.
	for (int i = 0; i < 16; i++)
		put_unaligned_le32(x[i] + in[i], &out[4 * i]);
	return out;
}

bytes unhex(const char *h)
{
	bytes v;
	for (; h[0] && h[1]; h += 2) {
		// Stepping back one before the loop's step of two moves past a single space, so the digit
		// pairs after it stay aligned.
		if (*h == ' ') {
			h--;
			continue;
		}
		v.push_back((uint8_t)std::stoi(std::string(h, 2), nullptr, 16));
	}
	return v;
}

const uint8_t rfc_key[32] = { 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
			      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31 };

} // namespace

TEST(chacha, rfc8439_block_and_counter)
{
	const uint8_t nonce[12] = { 0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0 };
	uint32_t st[16];
	chacha_init(st, rfc_key, 1, nonce);
	uint8_t out[CHACHA_BLOCK_SIZE];
	chacha_block_generic(st, out, 20);
	EXPECT_EQ(bytes(out, out + 64),
		  unhex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
			"d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));
	EXPECT_EQ(st[12], 2u);
	// The call above moved the counter to 2, so the state is rebuilt at 1 before the reference
	// uses it.
	chacha_init(st, rfc_key, 1, nonce);
	EXPECT_EQ(bytes(out, out + 64), ref_block(st, 20)) << "the reference agrees";
}

TEST(chacha, counter_wraps_without_carry)
{
	const uint8_t nonce[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
	uint32_t st[16];
	chacha_init(st, rfc_key, 0xFFFFFFFF, nonce);
	uint32_t before[16];
	std::copy(st, st + 16, before);
	uint8_t out[64];
	chacha_block_generic(st, out, 20);
	EXPECT_EQ(st[12], 0u);
	// With word 12 gone from 0xFFFFFFFF to 0, a carry would show up in word 13, the first nonce
	// word, and change the nonce.
	for (int i = 0; i < 16; i++)
		if (i != 12)
			EXPECT_EQ(st[i], before[i]) << "word " << i;
}

TEST(chacha, round_counts)
{
	const uint8_t nonce[12] = {};
	uint32_t st[16];
	for (int rounds : { 20, 12 }) {
		chacha_init(st, rfc_key, 7, nonce);
		// Taken before the kernel call, which would otherwise leave the reference working on
		// counter 8 instead of 7.
		auto want = ref_block(st, rounds);
		uint8_t out[64];
		chacha_block_generic(st, out, rounds);
		EXPECT_EQ(bytes(out, out + 64), want) << rounds;
	}
	// Guards the reference itself: if it ignored the round count, both results would be equal.
	EXPECT_NE(ref_block(st, 12), ref_block(st, 20));
}

// Only 20 and 12 rounds are meant: another count warns, once, and runs anyway.
TEST(chacha, other_round_counts_warn_once_and_still_run)
{
	const uint8_t nonce[12] = { 3 };
	uint32_t st[16];
	uint8_t out[64];
	KlogCapture log;
	unsigned int warnings = ktest_warning_count();
	chacha_init(st, rfc_key, 0, nonce);
	// The two supported counts run first, so the checks after them show that they add no warning
	// before the unsupported one is tried.
	for (int rounds : { 20, 12 })
		chacha_block_generic(st, out, rounds);
	EXPECT_EQ(ktest_warning_count(), warnings);
	EXPECT_FALSE(log.contains("WARNING"));

	// Two runs with 8 rounds must both give correct output, yet raise the warning count by one in
	// total.
	for (int i = 0; i < 2; i++) {
		chacha_init(st, rfc_key, i, nonce);
		auto want = ref_block(st, 8);
		chacha_block_generic(st, out, 8);
		EXPECT_EQ(bytes(out, out + 64), want);
	}
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_TRUE(log.contains("lib/crypto/chacha.cpp"));
}

TEST(chacha, agrees_with_libsodium)
{
	// libsodium returns 0 on first initialisation, 1 if it was already done and -1 on failure.
	ASSERT_GE(sodium_init(), 0);
	std::mt19937 rng(1);
	for (int iter = 0; iter < 200; iter++) {
		uint8_t key[32], nonce[12];
		for (auto &b : key)
			b = rng();
		for (auto &b : nonce)
			b = rng();
		// The first five cases use counters 0xFFFFFFFF down to 0xFFFFFFFB, values that random
		// draws would hardly hit.
		uint32_t counter = iter < 5 ? 0xFFFFFFFF - iter : rng();
		uint32_t st[16];
		chacha_init(st, key, counter, nonce);
		// XORing the stream into zeros yields the raw keystream block.
		uint8_t out[64], want[64], zeros[64] = {};
		chacha_block_generic(st, out, 20);
		crypto_stream_chacha20_ietf_xor_ic(want, zeros, 64, nonce, counter, key);
		ASSERT_EQ(bytes(out, out + 64), bytes(want, want + 64)) << iter;
	}
}

TEST(hchacha, xchacha_vector_and_libsodium)
{
	// The XChaCha construction's HChaCha20 test: words 0-3 and 12-15 of the
	// permuted state, no feed-forward.
	const uint8_t nonce[16] = { 0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0, 0x31, 0x41, 0x59, 0x27 };
	uint32_t st[16];
	// HChaCha takes 16 nonce bytes in words 12 to 15, so the first four go in through the counter
	// argument and the other twelve as the nonce.
	chacha_init(st, rfc_key, get_unaligned_le32(nonce), nonce + 4);
	uint32_t before[16];
	std::copy(st, st + 16, before);
	uint32_t out[HCHACHA_OUT_WORDS];
	hchacha_block_generic(st, out, 20);
	const uint32_t want[8] = { 0x423b4182, 0xfe7bb227, 0x50420ed3, 0x737d878a,
				   0xd5e4f9a0, 0x53a8748a, 0x13c42ec1, 0xdcecd326 };
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(out[i], want[i]) << i;
	EXPECT_TRUE(std::equal(st, st + 16, before)) << "state unchanged";

	std::mt19937 rng(2);
	for (int iter = 0; iter < 100; iter++) {
		uint8_t key[32], in[16], ref[32];
		for (auto &b : key)
			b = rng();
		for (auto &b : in)
			b = rng();
		chacha_init(st, key, get_unaligned_le32(in), in + 4);
		hchacha_block_generic(st, out, 20);
		// A null constant selects libsodium's standard one, the same four words that chacha_init
		// sets.
		crypto_core_hchacha20(ref, in, key, nullptr);
		for (int i = 0; i < 8; i++)
			ASSERT_EQ(out[i], get_unaligned_le32(ref + 4 * i)) << iter << "/" << i;
	}
}
