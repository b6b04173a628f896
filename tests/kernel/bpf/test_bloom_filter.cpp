// The bloom filter map: creation checks and bit-array sizing, push and
// peek through bpf(), the refused operations, and the bits a push sets
// against an independent lookup3 written out here from its published
// form (also checking the big-endian map hash of jhash.h).
#include <set>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/ktask.h"
#include <zelvo/bpf.h>
#include <zelvo/jhash.h>
#include <zelvo/file.h>
#include <zelvo/syscalls.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include "support/ksyscall.h"

namespace {

// ---- lookup3 (Bob Jenkins, public domain), independent of jhash.h ----

u32 l3_rot(u32 x, int k) { return (x << k) | (x >> (32 - k)); }

// Each statement reads words the one before it has just changed, so neither the lines nor the
// parts within a line can be reordered. The references carry the state on to the next block.
void l3_mix(u32 &a, u32 &b, u32 &c)
{
	a -= c, a ^= l3_rot(c, 4), c += b;
	b -= a, b ^= l3_rot(a, 6), a += c;
	c -= b, c ^= l3_rot(b, 8), b += a;
	a -= c, a ^= l3_rot(c, 16), c += b;
	b -= a, b ^= l3_rot(a, 19), a += c;
	c -= b, c ^= l3_rot(b, 4), b += a;
}

void l3_final(u32 &a, u32 &b, u32 &c)
{
	c ^= b, c -= l3_rot(b, 14);
	a ^= c, a -= l3_rot(c, 11);
	b ^= a, b -= l3_rot(a, 25);
	c ^= b, c -= l3_rot(b, 16);
	a ^= c, a -= l3_rot(c, 4);
	b ^= a, b -= l3_rot(a, 14);
	c ^= b, c -= l3_rot(b, 24);
}

// The casts come before the shifts because a plain u8 promotes to signed int, where a first byte
// of 0x80 or more would not fit after a shift by 24. Going byte by byte also allows unaligned
// pointers.
u32 l3_be_word(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// hashword over the big-endian words of n * 4 bytes.
u32 l3_hashword(const u8 *k, u32 n, u32 initval)
{
	u32 a, b, c;
	// The length goes in as bytes, so n is multiplied by four: two words add 8.
	a = b = c = 0xdeadbeef + (n << 2) + initval;
	// The test is n > 3, not n >= 3, so a last full group of three goes to l3_final instead of
	// l3_mix. Four words take one mix and leave one word for the tail.
	for (; n > 3; n -= 3, k += 12) {
		a += l3_be_word(k), b += l3_be_word(k + 4), c += l3_be_word(k + 8);
		l3_mix(a, b, c);
	}
	// Only an empty input gets here with nothing left, and its hash is the unmixed 0xdeadbeef +
	// initval.
	if (n == 0)
		return c;
	if (n == 3)
		c += l3_be_word(k + 8);
	if (n >= 2)
		b += l3_be_word(k + 4);
	a += l3_be_word(k);
	l3_final(a, b, c);
	return c;
}

// The byte form: big-endian 12-byte blocks, then the tail byte by byte,
// byte i of it at bit 8 * (i mod 4) of word i / 4.
u32 l3_hashbytes(const u8 *k, u32 length, u32 initval)
{
	u32 a, b, c;
	a = b = c = 0xdeadbeef + length + initval;
	for (; length > 12; length -= 12, k += 12) {
		a += l3_be_word(k), b += l3_be_word(k + 4), c += l3_be_word(k + 8);
		l3_mix(a, b, c);
	}
	if (length == 0)
		return c;
	// The tail is little-endian within each word, unlike the blocks above. A 6-byte tail de ad be
	// ef 01 23 gives w[0] = 0xefbeadde and w[1] = 0x2301.
	u32 w[3] = {};
	for (u32 i = 0; i < length; i++)
		w[i / 4] += (u32)k[i] << (8 * (i % 4));
	a += w[0], b += w[1], c += w[2];
	l3_final(a, b, c);
	return c;
}

u32 l3_map_hash(const u8 *k, u32 size, u32 seed)
{
	// The two forms disagree even on whole words, so the size must pick one: de ad be ef enters as
	// 0xdeadbeef in the word form but as 0xefbeadde in the byte form.
	return size % 4 ? l3_hashbytes(k, size, seed) : l3_hashword(k, size / 4, seed);
}

TEST(map_hash, big_endian_forms_match_lookup3)
{
	// The furthest read is 40 bytes starting at offset 3, which is 43 bytes.
	u8 bytes[44];
	for (u32 i = 0; i < sizeof(bytes); i++)
		bytes[i] = (u8)(i * 37 + 11);
	// Lengths 0 to 40 cover the empty input, every tail length from 1 to 12, and up to three mixed
	// blocks. The starting offsets 0, 1 and 3 mean that at most one of the three calls gets a
	// word-aligned pointer.
	for (u32 len = 0; len <= 40; len++) {
		for (u32 seed : {0u, 1u, 0xdeadbeefu}) {
			EXPECT_EQ(jhash_be(bytes, len, seed), l3_hashbytes(bytes, len, seed)) << len;
			EXPECT_EQ(jhash_be_key(bytes + 1, len, seed), l3_map_hash(bytes + 1, len, seed)) << len;
			if (len % 4 == 0)
				EXPECT_EQ(jhash2_be(bytes + 3, len / 4, seed), l3_hashword(bytes + 3, len / 4, seed)) << len;
		}
	}
	// On this little-endian host the word form is not jhash2 over native words.
	u32 words[2] = {0x01020304, 0x05060708};
	// In memory the first word is 04 03 02 01, so the big-endian form reads 0x04030201 where
	// jhash2 takes 0x01020304.
	EXPECT_NE(jhash2_be(words, 2, 0), jhash2(words, 2, 0));
}

// ---- The map ----

constexpr unsigned long ATTR = 0x1000, VAL = 0x2100;

// The filter's record, to read its bit array.
struct bloom_view {
	// Map pointers are cast to this type, so the field order and types must stay in step with the
	// real record, with the bpf_map first.
	struct bpf_map map;
	u32 bitset_mask;
	u32 hash_seed;
	u32 nr_hash_funcs;
	unsigned long bitset[];
};

struct bloom_filter : files_test {
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
	}
	static long bpf(long cmd, const union bpf_attr &attr)
	{
		// Every command reuses the same user address for its attributes; VAL lies apart from it,
		// so a value stored by elem() survives this write.
		put_user_bytes(ATTR, std::string((const char *)&attr, sizeof(attr)));
		return ksyscall(sys_bpf, (unsigned long)cmd, HOST_USER_START + ATTR, sizeof(attr));
	}
	// The zero-seed flag is the default so that expected bits can be computed; a test wanting a
	// drawn seed passes flags 0.
	static long create(u32 max_entries, u64 extra = 0, u32 value_size = 4, u32 flags = BPF_F_ZERO_SEED,
			   u32 key_size = 0)
	{
		union bpf_attr a = {};
		a.map_type = BPF_MAP_TYPE_BLOOM_FILTER;
		a.key_size = key_size;
		a.value_size = value_size;
		a.max_entries = max_entries;
		a.map_flags = flags;
		a.map_extra = extra;
		return bpf(BPF_MAP_CREATE, a);
	}
	static struct bpf_map *map_of(long fd)
	{
		struct file *f = fget((unsigned int)fd);
		struct bpf_map *map = __bpf_map_get(f);
		// The file reference is dropped before returning, so the map pointer is to be used only
		// while the descriptor stays open.
		fput(f);
		return map;
	}
	static union bpf_attr elem(long fd, const std::string &value, u64 flags = 0)
	{
		// Each call overwrites the previous value, so build the attributes right before the
		// command that uses them.
		put_user_bytes(VAL, value);
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		a.value = HOST_USER_START + VAL;
		a.flags = flags;
		return a;
	}
	static std::set<u32> bits_of(struct bpf_map *map)
	{
		auto *b = (bloom_view *)map;
		std::set<u32> out;
		// The counter is 64 bits wide so that the loop would end even for a mask of 0xffffffff.
		// Indexing by bit / 32 relies on a 32-bit unsigned long.
		for (u64 bit = 0; bit <= b->bitset_mask; bit++)
			if (b->bitset[bit / 32] & (1UL << (bit % 32)))
				out.insert((u32)bit);
		return out;
	}
};

TEST_F(bloom_filter, creation_checks)
{
	// A want of 0 stands for any valid descriptor. The extra of 1ULL << 32 has all its low 32 bits
	// clear, so it would pass as zero if it were truncated.
	struct {
		u32 max_entries;
		u64 extra;
		u32 value_size, flags, key_size;
		long want;
	} cases[] = {
		{10, 0, 4, 0, 0, 0},
		{10, 15, 4, 0, 0, 0},
		{10, 16, 4, 0, 0, -EINVAL},
		{10, 1ULL << 32, 4, 0, 0, -EINVAL},
		{0, 0, 4, 0, 0, -EINVAL},
		{10, 0, 0, 0, 0, -EINVAL},
		{10, 0, 4, 0, 4, -EINVAL},
		{10, 0, 4, BPF_F_NO_PREALLOC, 0, -EINVAL},
		{10, 0, 4, BPF_F_MMAPABLE, 0, -EINVAL},
		{10, 0, 4, BPF_F_NUMA_NODE, 0, 0},
		{10, 0, 4, BPF_F_RDONLY_PROG, 0, 0},
		{10, 0, 4, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, 0, -EINVAL},
		{10, 0, (8U << 20) + 1, 0, 0, -E2BIG},
	};
	for (auto &c : cases) {
		long fd = create(c.max_entries, c.extra, c.value_size, c.flags, c.key_size);
		if (c.want)
			EXPECT_EQ(fd, c.want) << c.max_entries << " " << c.extra << " " << c.value_size << " " << c.flags;
		else
			EXPECT_GE(fd, 0) << c.max_entries << " " << c.extra << " " << c.flags;
		if (fd >= 0)
			close_fd((int)fd);
	}
	union bpf_attr a = {};
	// The value size limit is inclusive: exactly 8 MiB passes here, while the table's last row,
	// one byte more, gets -E2BIG.
	a.value_size = 8U << 20;
	EXPECT_EQ(bloom_filter_map_ops.map_alloc_check(&a), 0);
	EXPECT_EQ(bpf_map_types[BPF_MAP_TYPE_BLOOM_FILTER], &bloom_filter_map_ops);
}

TEST_F(bloom_filter, bit_array_sizes)
{
	// The sizes fit entries * hashes / 5 * 7, rounded up to a power of two and at least 32. With
	// five hashes, 73 entries need 511 bits and get 512, while 74 need 518 and get 1024.
	struct {
		u32 max_entries;
		u64 extra;
		u32 bits;
	} cases[] = {
		{1, 5, 32},	{1, 0, 32},    {100, 3, 512}, {1, 3, 32},    {4, 5, 32},
		{5, 5, 64},	{73, 5, 512},  {74, 5, 1024}, {1000, 1, 2048},
	};
	u64 header = 0;
	for (auto &c : cases) {
		long fd = create(c.max_entries, c.extra);
		ASSERT_GE(fd, 0) << c.max_entries;
		struct bpf_map *map = map_of(fd);
		auto *b = (bloom_view *)map;
		EXPECT_EQ(b->bitset_mask, c.bits - 1) << c.max_entries << " x " << c.extra;
		EXPECT_EQ(b->nr_hash_funcs, c.extra ? (u32)c.extra : 5u);
		u64 usage = map->ops->map_mem_usage(map);
		// The first case fixes the overhead outside the bit array; later cases must show the same
		// overhead plus one byte per eight bits.
		if (!header)
			header = usage - c.bits / 8;
		EXPECT_EQ(usage, header + c.bits / 8) << c.max_entries;
		close_fd((int)fd);
	}
	// Products that overflow 32 bits ask for the largest array (which this
	// test's memory cannot hold), not for the small one the wrapped value gives.
	EXPECT_EQ(create(0x33333334, 5), -ENOMEM);
	// Here the multiplication by seven overflows: 3067833785 / 5 * 7 is 2^32 + 3, which wraps to
	// 3. In the call above it is already entries times hashes, 2^32 + 4.
	EXPECT_EQ(create(3067833785U, 1), -ENOMEM);
}

TEST_F(bloom_filter, push_then_peek_through_the_commands)
{
	long fd = create(100, 3, 8, 0);
	ASSERT_GE(fd, 0);
	std::string v("\x01\x02\x03\x04\x05\x06\x07\x08", 8), w("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_ELEM, elem(fd, v)), -ENOENT);
	EXPECT_EQ(bpf(BPF_MAP_UPDATE_ELEM, elem(fd, v, BPF_EXIST)), -EINVAL);
	EXPECT_EQ(bpf(BPF_MAP_UPDATE_ELEM, elem(fd, v, BPF_NOEXIST)), -EINVAL);
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_ELEM, elem(fd, v)), -ENOENT) << "a refused push sets nothing";
	EXPECT_EQ(bpf(BPF_MAP_UPDATE_ELEM, elem(fd, v)), 0);
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_ELEM, elem(fd, v)), 0);
	EXPECT_EQ(get_user_bytes(VAL, 8), v) << "nothing is copied back";
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_ELEM, elem(fd, w)), -ENOENT);

	// No removal of any kind, and no keys.
	EXPECT_EQ(bpf(BPF_MAP_DELETE_ELEM, elem(fd, v)), -EOPNOTSUPP);
	EXPECT_EQ(bpf(BPF_MAP_GET_NEXT_KEY, elem(fd, v)), -EOPNOTSUPP);
	struct bpf_map *map = map_of(fd);
	u8 buf[8];
	memcpy(buf, v.data(), 8);
	EXPECT_EQ(map->ops->map_pop_elem(map, buf), -EOPNOTSUPP);
	EXPECT_EQ(PTR_ERR(map->ops->map_lookup_elem(map, buf)), -EINVAL);
	// The update operation refuses even flags 0, though the update command succeeded above, so
	// that command must reach the filter by its push operation.
	EXPECT_EQ(map->ops->map_update_elem(map, nullptr, buf, 0), -EINVAL);
	EXPECT_EQ(map->ops->map_peek_elem(map, buf), 0) << "the value is still there";
	close_fd((int)fd);
}

TEST_F(bloom_filter, bits_set_are_the_map_hash_with_consecutive_seeds)
{
	const u8 value[8] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67};
	// Sizes 4 and 8 take the word form of the hash, 6 the byte form.
	for (u32 size : {4u, 8u, 6u}) {
		for (u64 k : {0ULL, 3ULL}) {
			long fd = create(1000, k, size);
			ASSERT_GE(fd, 0);
			struct bpf_map *map = map_of(fd);
			auto *b = (bloom_view *)map;
			EXPECT_EQ(b->hash_seed, 0u) << "zero seed asked";
			ASSERT_EQ(map->ops->map_push_elem(map, (void *)value, 0), 0);
			std::set<u32> want;
			// Seeds run from 0 to k - 1, with zero meaning five hashes. Both choices of k give
			// 8192 bits here, so the mask is 0x1fff; hashes that land on the same bit collapse in
			// the set, as they do in the array.
			for (u32 i = 0; i < (k ? k : 5); i++)
				want.insert(l3_map_hash(value, size, i) & b->bitset_mask);
			EXPECT_EQ(bits_of(map), want) << size << " " << k;
			close_fd((int)fd);
		}
	}
	// Without the zero-seed flag the seed is drawn: two filters disagree.
	long a = create(1000, 5, 4, 0), c = create(1000, 5, 4, 0);
	ASSERT_GE(a, 0);
	ASSERT_GE(c, 0);
	EXPECT_NE(((bloom_view *)map_of(a))->hash_seed, ((bloom_view *)map_of(c))->hash_seed);
	close_fd((int)a);
	close_fd((int)c);
}

} // namespace
