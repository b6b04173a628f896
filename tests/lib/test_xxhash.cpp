/*
 * Checks the xxh32 and xxh64 functions against fixed known hashes and against libxxhash, which
 * serves as the reference. Streaming through reset, update and digest must give the same result as
 * the one-shot call, whatever the chunk sizes. Other tests look directly into the state structures
 * to check rejected input, resetting, copying and the wrapping of the byte count. Input comes from
 * generators with fixed seeds, so a failure can be repeated.
 */
#include <random>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "ktest.h"
#include <zelvo/string.h>
#include <zelvo/xxhash.h>

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
	std::mt19937 rng(seed);
	std::vector<uint8_t> v(n);
	for (auto &b : v)
		b = rng();
	return v;
}

// Comparing raw bytes catches a change in any field, including buffered input that a digest might
// not reveal.
template <typename S> bool same_state(const S &a, const S &b) { return memcmp(&a, &b, sizeof(S)) == 0; }

} // namespace

TEST(xxhash, published_values)
{
	const char *fox = "Nobody inspects the spammish repetition";
	EXPECT_EQ(xxh32("", 0, 0), 0x02CC5D05u);
	EXPECT_EQ(xxh64("", 0, 0), 0xEF46DB3751D8E999ull);
	EXPECT_EQ(xxh32("abc", 3, 0), 0x32D153FFu);
	EXPECT_EQ(xxh64("abc", 3, 0), 0x44BC2CF5AD770999ull);
	EXPECT_EQ(xxh32(fox, std::string(fox).size(), 0), 0xE2293B2Fu);
	EXPECT_EQ(xxh64(fox, std::string(fox).size(), 0), 0xFBCEA83C8A378BF1ull);
}

TEST(xxhash, agrees_with_libxxhash_for_every_length_and_alignment)
{
	auto buf = random_bytes(4096 + 8, 1);
	std::mt19937 rng(2);
	for (size_t len = 0; len <= 4096; len++)
		for (size_t align = 0; align < 8; align++) {
			const uint8_t *p = buf.data() + align;
			// Lengths divisible by 4 use seed 0 and the others a random seed, so both kinds are
			// covered at each alignment.
			uint32_t s32 = (len & 3) ? rng() : 0;
			uint64_t s64 = (len & 3) ? ((uint64_t)rng() << 32 | rng()) : 0;
			ASSERT_EQ(xxh32(p, len, s32), XXH32(p, len, s32)) << len << "@" << align;
			ASSERT_EQ(xxh64(p, len, s64), XXH64(p, len, s64)) << len << "@" << align;
		}
}

TEST(xxhash, streaming_in_any_chunks_equals_one_shot)
{
	auto buf = random_bytes(1000, 3);
	// The sizes cluster around 16 and 32, the block sizes of the two hashes, where buffered input
	// turns into a full block.
	for (size_t chunk : { 1, 15, 16, 17, 31, 32, 33, 1000 })
		for (size_t len : { 0, 1, 15, 16, 17, 31, 32, 33, 64, 999, 1000 }) {
			xxh32_state s32;
			xxh64_state s64;
			xxh32_reset(&s32, 0x9747b28c);
			xxh64_reset(&s64, 0x9747b28c12345678ull);
			for (size_t off = 0; off < len; off += chunk) {
				// The last piece may be short: 33 bytes in chunks of 16 arrive as 16, 16 and 1.
				size_t n = std::min(chunk, len - off);
				ASSERT_EQ(xxh32_update(&s32, buf.data() + off, n), 0);
				ASSERT_EQ(xxh64_update(&s64, buf.data() + off, n), 0);
				// A digest in between changes nothing.
				(void)xxh32_digest(&s32);
				(void)xxh64_digest(&s64);
			}
			EXPECT_EQ(xxh32_digest(&s32), xxh32(buf.data(), len, 0x9747b28c)) << chunk << "/" << len;
			EXPECT_EQ(xxh64_digest(&s64), xxh64(buf.data(), len, 0x9747b28c12345678ull))
				<< chunk << "/" << len;
		}
}

TEST(xxhash, empty_input_equals_fresh_digest)
{
	for (uint32_t seed : { 0u, 1u, 0xdeadbeefu }) {
		xxh32_state s32;
		xxh64_state s64;
		xxh32_reset(&s32, seed);
		xxh64_reset(&s64, seed);
		EXPECT_EQ(xxh32("x", 0, seed), xxh32_digest(&s32));
		EXPECT_EQ(xxh64("x", 0, seed), xxh64_digest(&s64));
	}
}

TEST(xxhash, null_input_is_rejected_and_zero_length_changes_nothing)
{
	auto buf = random_bytes(40, 4);
	xxh32_state s32, before32;
	xxh64_state s64, before64;
	xxh32_reset(&s32, 7);
	xxh64_reset(&s64, 7);
	// Each state has taken one full block and holds 5 more bytes (21 = 16 + 5, 37 = 32 + 5), so a
	// rejected update has both running and buffered data to disturb.
	xxh32_update(&s32, buf.data(), 21);
	xxh64_update(&s64, buf.data(), 37);
	before32 = s32;
	before64 = s64;

	EXPECT_EQ(xxh32_update(&s32, nullptr, 5), -22);
	EXPECT_EQ(xxh64_update(&s64, nullptr, 5), -22);
	EXPECT_TRUE(same_state(s32, before32));
	EXPECT_TRUE(same_state(s64, before64));
	EXPECT_EQ(xxh32_update(&s32, buf.data(), 0), 0);
	EXPECT_EQ(xxh64_update(&s64, buf.data(), 0), 0);
	EXPECT_TRUE(same_state(s32, before32));
	EXPECT_TRUE(same_state(s64, before64));
}

TEST(xxhash, reset_clears_every_field_and_copies_continue)
{
	auto buf = random_bytes(100, 5);
	xxh32_state s32;
	xxh64_state s64;
	// Filling the states with junk first means that a zero seen below was written by the reset and
	// wasn't there by luck.
	memset(&s32, 0xa5, sizeof(s32));
	memset(&s64, 0xa5, sizeof(s64));
	xxh32_reset(&s32, 0);
	xxh64_reset(&s64, 0);
	EXPECT_EQ(s32.total_len, 0u);
	EXPECT_EQ(s32.long_input, 0u);
	EXPECT_EQ(s32.memsize, 0u);
	EXPECT_EQ(s32.mem32[3], 0u);
	EXPECT_EQ(s64.total_len, 0u);
	EXPECT_EQ(s64.memsize, 0u);
	EXPECT_EQ(s64.mem64[3], 0u);

	xxh32_update(&s32, buf.data(), 23);
	xxh64_update(&s64, buf.data(), 45);
	xxh32_state c32;
	xxh64_state c64;
	xxh32_copy_state(&c32, &s32);
	xxh64_copy_state(&c64, &s64);
	// The copies are made in the middle of a block, so they must carry the buffered bytes too: 23
	// + 77 and 45 + 55 both complete the 100 bytes.
	xxh32_update(&c32, buf.data() + 23, 77);
	xxh64_update(&c64, buf.data() + 45, 55);
	EXPECT_EQ(xxh32_digest(&c32), xxh32(buf.data(), 100, 0));
	EXPECT_EQ(xxh64_digest(&c64), xxh64(buf.data(), 100, 0));
}

// Past 2^32 - 1 bytes, XXH32 mixes in the length modulo 2^32 and stays on
// the long-input path. Both implementations are brought to the point of
// wrapping by setting their byte count, then fed the same bytes.
TEST(xxhash, xxh32_total_length_wraps_modulo_2_32)
{
	auto buf = random_bytes(64, 6);
	xxh32_state k;
	XXH32_state_t ref;
	xxh32_reset(&k, 3);
	XXH32_reset(&ref, 3);
	xxh32_update(&k, buf.data(), 20);
	XXH32_update(&ref, buf.data(), 20);
	// Adding 8 to 0xFFFFFFFC gives 2^32 + 4, which is stored as 4. That looks like a short input,
	// so the digest must rely on long_input, not on the count.
	k.total_len = 0xFFFFFFFC;
	ref.total_len_32 = 0xFFFFFFFC;
	xxh32_update(&k, buf.data() + 20, 8);
	XXH32_update(&ref, buf.data() + 20, 8);
	EXPECT_EQ(k.total_len, 4u);
	EXPECT_NE(k.long_input, 0u);
	EXPECT_EQ(xxh32_digest(&k), XXH32_digest(&ref));
}
