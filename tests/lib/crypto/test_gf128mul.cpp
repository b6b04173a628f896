/*
 * Checks the kernel's GF(2^128) multiplication in its bit and byte orders (lle, bbe, ble), both
 * bit by bit and as part of GCM. A slow shift-and-add product in bbe order is the base reference,
 * and the other orders are reduced to it by reversing bits or bytes. The generic kernel forms are
 * compared with that reference, and the table-driven forms with the generic ones. GHASH, tags and
 * counter mode are then built from the kernel's AES and multiplications and compared with
 * published GCM cases and OpenSSL. Tests that allocate tables use the boot_once fixture.
 */
#include <openssl/evp.h>
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include <crypto/aes.h>
#include <crypto/gf128mul.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

namespace {

using bytes = std::vector<uint8_t>;

bytes unhex(const std::string &h)
{
	bytes v;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		v.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
	return v;
}

// Copies the bytes, so p needs no particular alignment.
gf128_be be_of(const uint8_t *p)
{
	gf128_be e;
	memcpy(&e, p, 16);
	return e;
}

bytes bytes_of(const void *e) { return bytes((const uint8_t *)e, (const uint8_t *)e + 16); }

gf128_be random_be(std::mt19937 &rng)
{
	uint8_t b[16];
	for (auto &x : b)
		x = rng();
	return be_of(b);
}

// Reference arithmetic on the 16 bytes as a big-endian integer whose bit k
// is the coefficient of x^k (bbe); shift-and-add, one bit at a time.
struct u128 {
	uint64_t hi, lo;
};
u128 load_be(const bytes &b) { return { get_unaligned_be64(&b[0]), get_unaligned_be64(&b[8]) }; }
bytes store_be(u128 v)
{
	bytes b(16);
	put_unaligned_be64(v.hi, &b[0]);
	put_unaligned_be64(v.lo, &b[8]);
	return b;
}
u128 times_x(u128 v)
{
	// The top bit is saved before the shift loses it. It stands for x^128, which reduces to x^7 +
	// x^2 + x + 1, or 0x87; x^127 alone therefore becomes exactly 0x87.
	bool carry = v.hi >> 63;
	// The high half has to take the low half's top bit before the next line shifts it out.
	v.hi = v.hi << 1 | v.lo >> 63;
	v.lo = v.lo << 1 ^ (carry ? 0x87 : 0);
	return v;
}
bytes ref_bbe(const bytes &a, const bytes &b)
{
	u128 r = { 0, 0 }, av = load_be(a), bv = load_be(b);
	// Horner's scheme from the highest coefficient of b: each step multiplies the sum so far by x,
	// then adds a if the current bit of b is set.
	for (int i = 127; i >= 0; i--) {
		r = times_x(r);
		if ((i >= 64 ? bv.hi >> (i - 64) : bv.lo >> i) & 1)
			r.hi ^= av.hi, r.lo ^= av.lo;
	}
	return store_be(r);
}
// lle is bbe with the order of all 128 bits reversed.
bytes reverse_bits(const bytes &b)
{
	bytes r(16);
	for (int i = 0; i < 16; i++) {
		// Byte 15 - i goes to byte i with its own bits mirrored, so the lle one, 0x80 in byte 0,
		// becomes the bbe one, 0x01 in byte 15.
		uint8_t v = b[15 - i], o = 0;
		for (int k = 0; k < 8; k++)
			o |= ((v >> k) & 1) << (7 - k);
		r[i] = o;
	}
	return r;
}
bytes ref_lle(const bytes &a, const bytes &b) { return reverse_bits(ref_bbe(reverse_bits(a), reverse_bits(b))); }
// ble is bbe with the byte order reversed.
bytes reverse_bytes(bytes b) { return std::reverse(b.begin(), b.end()), b; }

// GHASH over A and C, one multiplication per block, with either form.
template <typename Mul> bytes ghash(const bytes &a, const bytes &c, Mul mul)
{
	gf128_be x = {};
	auto absorb = [&](const bytes &data) {
		for (size_t off = 0; off < data.size(); off += 16) {
			// A fresh zero block pads a short tail. Each input is padded on its own, so the
			// ciphertext always starts on a new block, and an empty input adds no block at all.
			uint8_t block[16] = {};
			std::copy(data.begin() + off, data.begin() + std::min(off + 16, data.size()), block);
			gf128_be b = be_of(block);
			x.a ^= b.a;
			x.b ^= b.b;
			mul(&x);
		}
	};
	absorb(a);
	absorb(c);
	uint8_t lens[16];
	// The closing block holds both lengths in bits, big-endian: 20 bytes of associated data are
	// written as 160. It separates inputs that differ only in their zero padding.
	put_unaligned_be64((uint64_t)a.size() * 8, lens);
	put_unaligned_be64((uint64_t)c.size() * 8, lens + 8);
	absorb(bytes(lens, lens + 16));
	return bytes_of(&x);
}

// The GCM tag for a 96-bit IV: E(K, IV || 1) ^ GHASH(H = E(K, 0), A, C).
bytes gcm_tag(const bytes &key, const bytes &iv, const bytes &a, const bytes &c, bool tables)
{
	aes_context ctx;
	EXPECT_EQ(aes_expandkey(&ctx, key.data(), (unsigned)key.size()), 0);
	uint8_t zero[16] = {}, h[16], j0[16] = {}, ej0[16];
	aes_encrypt(&ctx, h, zero);
	// The IV must be 12 bytes: it fills the front of the block, and the last four bytes are left
	// for the counter value 1.
	std::copy(iv.begin(), iv.end(), j0);
	j0[15] = 1;
	aes_encrypt(&ctx, ej0, j0);
	gf128_be hk = be_of(h);
	bytes s;
	// Both branches compute the same hash; the flag picks the 4k table or the generic
	// multiplication, so callers can check the two against one tag.
	if (tables) {
		gf128mul_table_4k *t = gf128mul_init_4k_lle(&hk);
		EXPECT_NE(t, nullptr);
		s = ghash(a, c, [&](gf128_be *x) { gf128mul_4k_lle(x, t); });
		kfree(t);
	} else {
		s = ghash(a, c, [&](gf128_be *x) { gf128mul_lle(x, &hk); });
	}
	// The encrypted first counter block masks the hash, which is why gcm_encrypt starts its own
	// counter at 2.
	for (int i = 0; i < 16; i++)
		s[i] ^= ej0[i];
	return s;
}

// The counter-mode ciphertext of GCM, from the kernel's AES.
bytes gcm_encrypt(const bytes &key, const bytes &iv, const bytes &p)
{
	aes_context ctx;
	aes_expandkey(&ctx, key.data(), (unsigned)key.size());
	uint8_t ctr[16] = {}, ks[16];
	std::copy(iv.begin(), iv.end(), ctr);
	bytes c = p;
	for (size_t off = 0; off < p.size(); off += 16) {
		// Block 0 uses counter 2, block 1 counter 3 and so on, as a 32-bit big-endian number in
		// the last four bytes.
		put_unaligned_be32((uint32_t)(2 + off / 16), ctr + 12);
		aes_encrypt(&ctx, ks, ctr);
		// A short last block uses just the leading keystream bytes, so the ciphertext is as long
		// as the plaintext.
		for (size_t i = off; i < std::min(off + 16, p.size()); i++)
			c[i] ^= ks[i - off];
	}
	return c;
}

struct boot_once : ::testing::Test {
	// Runs once before the first test of the suite, because the multiplication tables come from
	// the kernel's allocator.
	static void SetUpTestSuite() { ktest_boot(); }
};

} // namespace

TEST(gf128mul, reduction_tables)
{
	for (unsigned i = 0; i < 256; i++) {
		uint16_t be = 0, le = 0;
		// Bit k of the index stands for x^(128+k), which reduces to 0x87 shifted left by k. Index
		// 0x80 gives 0x87 << 7 = 0x4380.
		for (int k = 0; k < 8; k++)
			if (i & (1u << k))
				be ^= (uint16_t)(0x87 << k);
		// The same reduction with mirrored bits: the index's top bit is now the lowest power, and
		// the constant shifts right. Index 1 gives 0xE100 >> 7 = 0x01c2.
		for (int k = 0; k < 8; k++)
			if (i & (0x80u >> k))
				le ^= (uint16_t)(0xE100 >> k);
		EXPECT_EQ(gf128_reduce_be[i], be) << i;
		EXPECT_EQ(gf128_reduce_le[i], le) << i;
	}
	EXPECT_EQ(gf128_reduce_be[1], 0x0087);
	EXPECT_EQ(gf128_reduce_be[0x80], 0x4380);
	EXPECT_EQ(gf128_reduce_be[0xff], 0x7d7d);
	EXPECT_EQ(gf128_reduce_le[0x80], 0xe100);
	EXPECT_EQ(gf128_reduce_le[1], 0x01c2);
}

TEST(gf128mul, generic_forms_match_the_bitwise_reference)
{
	std::mt19937 rng(1);
	uint8_t one_bbe[16] = {}, one_lle[16] = {};
	// The element one is the coefficient of x^0: the lowest bit of the last byte in bbe, the
	// highest bit of the first byte in lle.
	one_bbe[15] = 0x01;
	one_lle[0] = 0x80;
	for (int iter = 0; iter < 200; iter++) {
		gf128_be a = random_be(rng), b = random_be(rng);
		if (iter == 0)
			a = {}; // zero times anything
		// The kernel functions overwrite their first operand, so each call works on a copy and a
		// stays available for the reference.
		gf128_be r = a;
		gf128mul_lle(&r, &b);
		EXPECT_EQ(bytes_of(&r), ref_lle(bytes_of(&a), bytes_of(&b))) << iter;
		r = a;
		gf128mul_bbe(&r, &b);
		EXPECT_EQ(bytes_of(&r), ref_bbe(bytes_of(&a), bytes_of(&b))) << iter;

		gf128_be one = be_of(one_lle);
		r = a;
		gf128mul_lle(&r, &one);
		EXPECT_EQ(bytes_of(&r), bytes_of(&a)) << "lle one";
		one = be_of(one_bbe);
		r = a;
		gf128mul_bbe(&r, &one);
		EXPECT_EQ(bytes_of(&r), bytes_of(&a)) << "bbe one";
	}
}

TEST(gf128mul, x8_ble)
{
	// Byte 15 = 0x80 is x^127; times x^8 it reduces to 0x4380 in bytes 0..1.
	uint8_t in[16] = {};
	in[15] = 0x80;
	gf128_le v;
	memcpy(&v, in, 16);
	// Source and destination are the same object here; the random cases below use separate ones.
	gf128mul_x8_ble(&v, &v);
	uint8_t want[16] = { 0x80, 0x43 };
	EXPECT_EQ(bytes_of(&v), bytes(want, want + 16));

	// The element one goes to x^8, and after 16 steps to x^128 = 0x87.
	uint8_t one[16] = { 0x01 };
	memcpy(&v, one, 16);
	gf128mul_x8_ble(&v, &v);
	uint8_t x8[16] = { 0, 0x01 };
	EXPECT_EQ(bytes_of(&v), bytes(x8, x8 + 16));
	// Starts at 1 because one step is already done; the fifteen here make sixteen, and 16 times 8
	// is 128.
	for (int i = 1; i < 16; i++)
		gf128mul_x8_ble(&v, &v);
	uint8_t x128[16] = { 0x87 };
	EXPECT_EQ(bytes_of(&v), bytes(x128, x128 + 16));

	// Random elements against the reference: ble is bbe with bytes reversed.
	std::mt19937 rng(2);
	uint8_t x8_bbe[16] = {};
	// In bbe order byte 15 holds x^0 to x^7, so x^8 is the lowest bit of byte 14.
	x8_bbe[14] = 0x01;
	for (int iter = 0; iter < 100; iter++) {
		uint8_t b[16];
		for (auto &c : b)
			c = rng();
		gf128_le x, r;
		memcpy(&x, b, 16);
		gf128mul_x8_ble(&r, &x);
		EXPECT_EQ(bytes_of(&r), reverse_bytes(ref_bbe(reverse_bytes(bytes(b, b + 16)), bytes(x8_bbe, x8_bbe + 16))));
	}
}

TEST_F(boot_once, key_tables_agree_with_the_generic_forms)
{
	std::mt19937 rng(3);
	for (int k = 0; k < 4; k++) {
		gf128_be key = random_be(rng);
		gf128mul_table_4k *tl = gf128mul_init_4k_lle(&key);
		gf128mul_table_4k *tb = gf128mul_init_4k_bbe(&key);
		gf128mul_table_64k *t64 = gf128mul_init_64k_bbe(&key);
		ASSERT_TRUE(tl && tb && t64);
		for (int iter = 0; iter < 50; iter++) {
			gf128_be a = random_be(rng), g = a, t = a;
			gf128mul_lle(&g, &key);
			gf128mul_4k_lle(&t, tl);
			EXPECT_EQ(bytes_of(&t), bytes_of(&g)) << "4k lle";
			g = a;
			// This generic product is the expected value for both the 4k and the 64k bbe table, so
			// g must stay untouched until both are compared.
			gf128mul_bbe(&g, &key);
			t = a;
			gf128mul_4k_bbe(&t, tb);
			EXPECT_EQ(bytes_of(&t), bytes_of(&g)) << "4k bbe";
			t = a;
			gf128mul_64k_bbe(&t, t64);
			EXPECT_EQ(bytes_of(&t), bytes_of(&g)) << "64k bbe";
		}
		kfree(tl);
		kfree(tb);
		// The 64k form is a pointer array with sixteen separate tables, so it has its own release
		// function; a plain kfree suits the single-block 4k tables.
		gf128mul_free_64k(t64);
	}
}

TEST_F(boot_once, failed_allocations_return_null_and_leak_nothing)
{
	gf128_be key = {};
	// Made once first: the program's first tables bring their size classes
	// the slab pages these keep.
	kfree(gf128mul_init_4k_lle(&key));
	gf128mul_free_64k(gf128mul_init_64k_bbe(&key));
	// The baseline is taken after the warm-up, so slab pages kept for those sizes do not look like
	// a leak.
	unsigned long objects = ktest_slab_live_objects(), pages = ktest_pages_in_use();
	{
		// The injected failure ends with the enclosing block, so the next allocation attempt
		// starts counting afresh.
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(gf128mul_init_4k_lle(&key), nullptr);
	}
	{
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(gf128mul_init_4k_bbe(&key), nullptr);
	}
	// The pointer array, then each of the sixteen tables in turn.
	for (unsigned long n = 1; n <= 17; n++) {
		auto fail = ScopedAllocFailure::nth(n);
		EXPECT_EQ(gf128mul_init_64k_bbe(&key), nullptr) << n;
		// Exactly one failure shows that the nth allocation was really reached. At n = 17 the
		// pointer array and fifteen tables already exist and have to be released again.
		EXPECT_EQ(fail.failures(), 1u) << n;
	}
	EXPECT_EQ(ktest_slab_live_objects(), objects);
	EXPECT_EQ(ktest_pages_in_use(), pages);
}

// Test cases 1 to 4 of the GCM paper (McGrew and Viega).
TEST_F(boot_once, gcm_test_cases)
{
	const bytes k0(16, 0), iv0(12, 0);
	const bytes k3 = unhex("feffe9928665731c6d6a8f9467308308"), iv3 = unhex("cafebabefacedbaddecaf888");
	const bytes p3 = unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
			       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
	const bytes c3 = unhex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
			       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985");
	const bytes a4 = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
	// Case 4 cuts the text to 60 bytes and adds 20 bytes of associated data, so both inputs end in
	// a partial block and test the padding.
	const bytes p4(p3.begin(), p3.begin() + 60), c4(c3.begin(), c3.begin() + 60);
	const struct {
		const char *name;
		bytes key, iv, a, p, c, tag;
	} cases[] = {
		{ "1", k0, iv0, {}, {}, {}, unhex("58e2fccefa7e3061367f1d57a4e7455a") },
		{ "2", k0, iv0, {}, bytes(16, 0), unhex("0388dace60b6a392f328c2b971b2fe78"),
		  unhex("ab6e47d42cec13bdf53a67b21257bddf") },
		{ "3", k3, iv3, {}, p3, c3, unhex("4d5c2af327cd64a62cf35abd2ba6fab4") },
		{ "4", k3, iv3, a4, p4, c4, unhex("5bc94fbc3221a5db94fae95ae7121a47") },
	};
	for (auto &c : cases) {
		EXPECT_EQ(gcm_encrypt(c.key, c.iv, c.p), c.c) << c.name;
		// The tag is computed from the published ciphertext, so a fault in encryption does not
		// also show up as a wrong tag.
		EXPECT_EQ(gcm_tag(c.key, c.iv, c.a, c.c, false), c.tag) << c.name;
		EXPECT_EQ(gcm_tag(c.key, c.iv, c.a, c.c, true), c.tag) << c.name;
	}
}

TEST_F(boot_once, gcm_tags_agree_with_openssl)
{
	std::mt19937 rng(4);
	for (int iter = 0; iter < 100; iter++) {
		// Key sizes cycle through 16, 24 and 32 bytes. Associated data is 0 to 69 bytes and text 0
		// to 199, so empty and partial blocks can occur in both.
		bytes key(16 + 8 * (iter % 3)), iv(12), a(rng() % 70), p(rng() % 200);
		for (auto *v : { &key, &iv, &a, &p })
			for (auto &b : *v)
				b = rng();
		const EVP_CIPHER *ciph = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
		EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
		bytes c(p.size() + 16), tag(16);
		int len = 0;
		ASSERT_EQ(EVP_EncryptInit_ex(ctx, ciph, nullptr, key.data(), iv.data()), 1);
		// A null output pointer tells OpenSSL that the bytes are associated data, which must go in
		// before the plaintext.
		if (!a.empty())
			ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, a.data(), (int)a.size()), 1);
		ASSERT_EQ(EVP_EncryptUpdate(ctx, c.data(), &len, p.data(), (int)p.size()), 1);
		// Trims the buffer to the ciphertext length before the next call reuses len.
		c.resize(len);
		ASSERT_EQ(EVP_EncryptFinal_ex(ctx, nullptr, &len), 1);
		// The tag can be read only after the final call has completed it.
		ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
		EVP_CIPHER_CTX_free(ctx);

		EXPECT_EQ(gcm_encrypt(key, iv, p), c) << iter;
		// Table and generic multiplication alternate; with key sizes changing every step, six
		// iterations cover each pairing.
		EXPECT_EQ(gcm_tag(key, iv, a, c, iter % 2), tag) << iter;
	}
}
