/*
 * Checks the kernel's BLAKE2s through its update and final functions, with the initial state built
 * here. Expected digests come from the RFC 7693 vectors, published keyed answers and libb2, which
 * is reached through a renamed wrapper. Other tests look inside the state for the buffering of the
 * last block, the byte counter and the wipe at the end. The order is always initialise, update any
 * number of times, then finalise once, since finalising destroys the state.
 */
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <crypto/blake2s.h>
#include <zelvo/string.h>

// Declared by hand because the definition is C and comes without a header here; C linkage and the
// argument order have to match it.
extern "C" int ref_blake2s(uint8_t *out, size_t outlen, const void *key, size_t keylen,
			   const void *in, size_t inlen);

namespace {

using bytes = std::vector<uint8_t>;

// The users' set-up, as RFC 7693 describes it: the parameter block folded
// into h[0], and a key as a zero-padded first block.
void b2s_init(blake2s_state *s, size_t outlen, const uint8_t *key = nullptr, size_t keylen = 0)
{
	const uint32_t iv[8] = { BLAKE2S_IV0, BLAKE2S_IV1, BLAKE2S_IV2, BLAKE2S_IV3,
				 BLAKE2S_IV4, BLAKE2S_IV5, BLAKE2S_IV6, BLAKE2S_IV7 };
	// Clears the byte counter and the buffer fill as well, both of which must start at zero.
	memset(s, 0, sizeof(*s));
	for (int i = 0; i < 8; i++)
		s->h[i] = iv[i];
	// The low byte holds the digest length and the next the key length; the top two bytes are the
	// fanout and depth of 1 for plain sequential hashing. A 32-byte digest with a 32-byte key
	// gives 0x01012020.
	s->h[0] ^= 0x01010000 ^ (uint32_t)(keylen << 8) ^ (uint32_t)outlen;
	s->outlen = (unsigned)outlen;
	if (keylen) {
		uint8_t block[BLAKE2S_BLOCK_SIZE] = {};
		std::copy(key, key + keylen, block);
		// The padded key counts as 64 bytes of input. With an empty message it is also the last
		// block, which works because update keeps a full block back.
		blake2s_update(s, block, BLAKE2S_BLOCK_SIZE);
	}
}

bytes b2s(const uint8_t *in, size_t inlen, size_t outlen, const uint8_t *key = nullptr, size_t keylen = 0)
{
	blake2s_state s;
	b2s_init(&s, outlen, key, keylen);
	blake2s_update(&s, in, inlen);
	bytes out(outlen);
	blake2s_final(&s, out.data());
	return out;
}

bytes ref(const uint8_t *in, size_t inlen, size_t outlen, const uint8_t *key = nullptr, size_t keylen = 0)
{
	bytes out(outlen);
	EXPECT_EQ(ref_blake2s(out.data(), outlen, key, keylen, in, inlen), 0);
	return out;
}

bytes unhex(const char *h)
{
	bytes v;
	for (; h[0] && h[1]; h += 2)
		v.push_back((uint8_t)std::stoi(std::string(h, 2), nullptr, 16));
	return v;
}

bytes random_bytes(size_t n, uint32_t seed)
{
	std::mt19937 rng(seed);
	bytes v(n);
	for (auto &b : v)
		b = rng();
	return v;
}

// RFC 7693 appendix E: the sequence generator of its self-test.
void selftest_seq(uint8_t *out, size_t len, uint32_t seed)
{
	// The product wraps modulo 2^32. Each output is the top byte of a Fibonacci-style sum, so
	// equal length and seed always give the same bytes.
	uint32_t a = 0xDEAD4BAD * seed, b = 1;
	for (size_t i = 0; i < len; i++) {
		uint32_t t = a + b;
		a = b;
		b = t;
		out[i] = (t >> 24) & 0xFF;
	}
}

} // namespace

TEST(blake2s, rfc7693_vectors)
{
	// Appendix B: BLAKE2s-256 of "abc".
	EXPECT_EQ(b2s((const uint8_t *)"abc", 3, 32),
		  unhex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));

	// Appendix E: digests of 16..32 bytes, unkeyed and keyed, over inputs of
	// 0..1024 bytes, all hashed together.
	const size_t md_len[] = { 16, 20, 28, 32 }, in_len[] = { 0, 3, 64, 65, 255, 1024 };
	uint8_t in[1024], key[32];
	blake2s_state all;
	// Collects 48 digests (4 digest lengths, 6 input lengths, unkeyed and keyed), 1152 bytes in
	// all, so one wrong digest changes the single final answer.
	b2s_init(&all, 32);
	for (size_t outlen : md_len)
		for (size_t inlen : in_len) {
			selftest_seq(in, inlen, (uint32_t)inlen);
			auto md = b2s(in, inlen, outlen);
			blake2s_update(&all, md.data(), outlen);
			selftest_seq(key, outlen, (uint32_t)outlen);
			md = b2s(in, inlen, outlen, key, outlen);
			blake2s_update(&all, md.data(), outlen);
		}
	uint8_t res[32];
	blake2s_final(&all, res);
	EXPECT_EQ(bytes(res, res + 32), unhex("6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe"));
}

TEST(blake2s, keyed_known_answers)
{
	// The reference known answers: key 00..1f, input 00, 01, 02, ...
	uint8_t key[32], in[255];
	for (int i = 0; i < 32; i++)
		key[i] = i;
	for (int i = 0; i < 255; i++)
		in[i] = i;
	EXPECT_EQ(b2s(in, 0, 32, key, 32), unhex("48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"));
	EXPECT_EQ(b2s(in, 255, 32, key, 32), unhex("3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"));
}

TEST(blake2s, last_block_stays_buffered_and_counter_counts_bytes)
{
	auto data = random_bytes(65, 1);
	blake2s_state s;
	b2s_init(&s, 32);
	blake2s_update(&s, data.data(), 64);
	// The last block is compressed with a final flag, so update cannot process a full buffer until
	// it knows that more input follows.
	EXPECT_EQ(s.buflen, 64u);
	EXPECT_EQ(s.t[0], 0u) << "a full last block is not compressed before finalisation";
	blake2s_state s65 = s;
	// The 65th byte proves that the first block was not the last: it is compressed, the counter
	// moves to 64 and one byte stays buffered.
	blake2s_update(&s65, data.data() + 64, 1);
	EXPECT_EQ(s65.t[0], 64u);
	EXPECT_EQ(s65.buflen, 1u);

	uint8_t out[32];
	blake2s_final(&s, out);
	EXPECT_EQ(bytes(out, out + 32), ref(data.data(), 64, 32));
	blake2s_final(&s65, out);
	EXPECT_EQ(bytes(out, out + 32), ref(data.data(), 65, 32));
	const uint8_t *raw = (const uint8_t *)&s65;
	EXPECT_TRUE(std::all_of(raw, raw + sizeof(s65), [](uint8_t b) { return b == 0; })) << "state wiped";

	// The counter carries from its low word into its high word.
	blake2s_state c;
	b2s_init(&c, 32);
	// Starting at 0xFFFFFFF5, the one compressed block adds 64 and gives 0x100000035: 53 in the
	// low word and a carry of 1. The 65th byte is still buffered and not counted.
	c.t[0] = 0xFFFFFFFF - 10;
	blake2s_update(&c, data.data(), 65);
	EXPECT_EQ(c.t[0], 53u);
	EXPECT_EQ(c.t[1], 1u);
}

TEST(blake2s, zero_length_update_and_splits)
{
	auto data = random_bytes(500, 2);
	blake2s_state s, before;
	b2s_init(&s, 32);
	blake2s_update(&s, data.data(), 10);
	before = s;
	blake2s_update(&s, data.data(), 0);
	EXPECT_EQ(memcmp(&s, &before, sizeof(s)), 0);

	// Sizes on both sides of the 64-byte block make pieces end before, on and after a block
	// boundary.
	for (size_t chunk : { 1u, 63u, 64u, 65u })
		for (size_t len : { 0u, 1u, 63u, 64u, 65u, 128u, 129u, 500u }) {
			blake2s_state p;
			b2s_init(&p, 32);
			for (size_t off = 0; off < len; off += chunk)
				blake2s_update(&p, data.data() + off, std::min(chunk, len - off));
			uint8_t out[32];
			blake2s_final(&p, out);
			EXPECT_EQ(bytes(out, out + 32), b2s(data.data(), len, 32)) << chunk << "/" << len;
		}
}

// Only a corrupted buflen can ask for more than the room left in buf: the
// copy warns once for its site and goes ahead (here into spare room).
TEST(blake2s, oversized_buffer_copy_warns_once)
{
	struct {
		blake2s_state s;
		uint8_t spare[64];
	} w;
	const uint8_t in[2] = { 1, 2 };
	KlogCapture log;
	unsigned int warnings = ktest_warning_count();
	// Both passes reach the same copy with the same bad fill level, so a count that rises by
	// exactly one shows the second pass stayed silent.
	for (int i = 0; i < 2; i++) {
		b2s_init(&w.s, 32);
		w.s.buflen = 65;
		blake2s_update(&w.s, in, 2);
	}
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_TRUE(log.contains("memcpy: detected field-spanning write (size 2) of single "
				 "state->buf + state->buflen (size 0)"));
}

TEST(blake2s, agrees_with_libb2_for_every_length_and_alignment)
{
	// The 8 extra bytes keep the longest input inside the buffer at the largest offset, 7.
	auto buf = random_bytes(4096 + 8, 3);
	auto keys = random_bytes(32, 4);
	std::mt19937 rng(5);
	for (size_t len = 0; len <= 4096; len++)
		for (size_t align = 0; align < 8; align++) {
			// Digest lengths are 1 to 32. About a third of the cases are unkeyed by the first
			// draw; the others take a key length of 0 to 32, so zero can come up there too.
			size_t outlen = 1 + rng() % 32, keylen = rng() % 3 ? rng() % 33 : 0;
			const uint8_t *p = buf.data() + align;
			ASSERT_EQ(b2s(p, len, outlen, keys.data(), keylen), ref(p, len, outlen, keys.data(), keylen))
				<< len << "@" << align << " out " << outlen << " key " << keylen;
		}
}
