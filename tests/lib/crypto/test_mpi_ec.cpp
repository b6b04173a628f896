// Elliptic-curve point arithmetic: X25519 and X448 (RFC 7748 vectors and
// key pairs made by the openssl tool), Ed25519 and Ed448 public keys
// (RFC 8032 vectors and openssl keys), P-256 and secp256k1 key pairs made
// by openssl, a Weierstrass curve over 2^255 - 19 against GMP, the
// fixed-size field routines against GMP, and the failure paths.
#include <gmp.h>
#include <openssl/evp.h>
#include <algorithm>
#include <memory>
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/mpi.h>
#include <zelvo/errno.h>

namespace {

using bytes = std::vector<uint8_t>;
using MpiPtr = std::unique_ptr<struct mpi, void (*)(struct mpi *)>;
using PointPtr = std::unique_ptr<struct mpi_point, void (*)(struct mpi_point *)>;

MpiPtr own(struct mpi *p) { return MpiPtr(p, mpi_free); }
MpiPtr num(const char *hex) { return own(mpi_scanval(hex)); }
PointPtr new_point() { return PointPtr(mpi_point_new(0), mpi_point_release); }

bytes unhex(const std::string &s)
{
	bytes b;
	// Takes two digits at a time; a lone digit at the end would be dropped.
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		b.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
	return b;
}

std::string tohex(const bytes &b)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (uint8_t c : b) {
		s += d[c >> 4];
		s += d[c & 15];
	}
	return s;
}

/* The value in lower-case hexadecimal without leading zeros ("0" for zero). */
std::string hexval(struct mpi *a)
{
	// The spare byte keeps the buffer from being empty when the number has no limbs.
	bytes b(4 * a->used + 1);
	unsigned int n;
	EXPECT_EQ(mpi_read_buffer(a, b.data(), b.size(), &n, nullptr), 0);
	b.resize(n);
	std::string s = tohex(b);
	// The bytes come without leading zeros, but the top one can still start with a zero digit: 0x5
	// reads as "05" and is cut to "5". A zero value gives no digits at all, hence the "0".
	size_t z = s.find_first_not_of('0');
	return z == std::string::npos ? "0" : s.substr(z);
}

// Takes its own copy because it reverses the bytes in place before the big-endian read.
MpiPtr from_le(bytes b)
{
	std::reverse(b.begin(), b.end());
	return own(mpi_read_raw_data(b.data(), b.size()));
}

// mpi_read_buffer leaves leading zeros out, so after the reversal the missing high bytes belong at
// the end. For 0x0102 and n = 4, 01 02 becomes 02 01 and is padded to 02 01 00 00. A value wider
// than n fails the expectation.
bytes to_le(struct mpi *a, size_t n)
{
	bytes b(n);
	unsigned int len;
	EXPECT_EQ(mpi_read_buffer(a, b.data(), n, &len, nullptr), 0);
	b.resize(len);
	std::reverse(b.begin(), b.end());
	b.resize(n, 0);
	return b;
}

// Starts zeroed and is torn down on every way out of a test, including the early return of a
// failed ASSERT.
struct Ctx {
	struct mpi_ec_context c = {};
	~Ctx() { mpi_ec_deinit(&c); }
	struct mpi_ec_context *operator->() { return &c; }
	struct mpi_ec_context *get() { return &c; }
};

// The prime 2^255 - 19. It keeps its "0x" for mpi_scanval; code that passes it to GMP in base 16
// skips those two characters.
const char P25519[] = "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
// The prime 2^448 - 2^224 - 1.
const char P448[] = "0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
		    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

void init_curve(Ctx &ctx, enum mpi_ec_model model, enum mpi_ec_dialect dialect, const char *p, const char *a,
		const char *b)
{
	// These numbers are freed when the helper returns, while the context goes on being used, so it
	// must not depend on them.
	auto pp = num(p), aa = num(a), bb = num(b);
	// A failed ASSERT here returns only from the helper; the calling test carries on with its next
	// line.
	ASSERT_EQ(mpi_ec_init(ctx.get(), model, dialect, 0, pp.get(), aa.get(), bb.get()), 0);
}

// With z left at 1 the x and y given are the affine coordinates themselves.
void set_point(struct mpi_point *pt, const char *x, const char *y, const char *z = "1")
{
	auto xx = num(x), yy = num(y), zz = num(z);
	ASSERT_TRUE(mpi_set(pt->x, xx.get()));
	ASSERT_TRUE(mpi_set(pt->y, yy.get()));
	ASSERT_TRUE(mpi_set(pt->z, zz.get()));
}

class MpiEc : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_boot();
		ASSERT_EQ(mpi_constants_init(), 0);
	}
};

/* X25519 / X448: the scalar and u-coordinate are little-endian strings. */
std::string x_function(Ctx &ctx, const std::string &scalar_hex, const std::string &u_hex, bool is448)
{
	bytes k = unhex(scalar_hex), u = unhex(u_hex);
	if (is448) {
		// Clears the two low bits, making the scalar a multiple of the cofactor 4, and then sets
		// bit 447 so that the top bit has a fixed position.
		k[0] &= 252;
		k[55] |= 128;
	} else {
		// Clears the three low bits for the cofactor 8, clears bit 255 and sets bit 254. The top
		// bit of the u-coordinate is not part of its value and is masked as well.
		k[0] &= 248;
		k[31] &= 127;
		k[31] |= 64;
		u[31] &= 127;
	}
	auto scalar = from_le(k), ux = from_le(u);
	auto pt = new_point(), res = new_point();
	// Only x and z are set: the Montgomery multiplication works without y, and the affine
	// conversion below passes null for it.
	EXPECT_TRUE(mpi_set(pt->x, ux.get()));
	EXPECT_TRUE(mpi_set_ui(pt->z, 1));
	EXPECT_EQ(mpi_ec_mul_point(res.get(), scalar.get(), pt.get(), ctx.get()), 0);
	auto x = own(mpi_alloc(0));
	EXPECT_EQ(mpi_ec_get_affine(x.get(), nullptr, res.get(), ctx.get()), 0);
	// Padded to the full 32 or 56 bytes, because the expected strings keep their zero bytes.
	return tohex(to_le(x.get(), is448 ? 56 : 32));
}

TEST_F(MpiEc, x25519_rfc7748_and_openssl_key_pairs)
{
	Ctx ctx;
	// a holds (A - 2) / 4 = 121665.
	init_curve(ctx, EC_MODEL_MONTGOMERY, EC_DIALECT_STANDARD, P25519, "0x1db41", "0x1");
	// The base point u = 9 as 32 little-endian bytes, so the 09 comes first.
	const std::string base = "09" + std::string(62, '0');
	EXPECT_EQ(x_function(ctx, "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
			     "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc", false),
		  "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
	// Key pairs from openssl genpkey, and their shared secret from pkeyutl.
	const char *a = "40251895a05f6bd377c3723a9dbf21bd0f542a38c8faf79fa280e6a5b06fa047";
	const char *a_pub = "719ee88302c8a65bac223e09c22447bd263a88324b8496da3b4a45076f3f7f0c";
	const char *b = "68a27ddb2c21662f249dec488898b3119c4b5ed1f5a9edd74cbfd541247b4a60";
	const char *b_pub = "5a57469c769b6c27b598bdd1860578addccd5c9462738f88736622f34864fa21";
	const char *shared = "3d7a02dcbf829a4408b2f3e6cd2f57ba8fee266957f2b9bcc16ab2c5e2b78b71";
	EXPECT_EQ(x_function(ctx, a, base, false), a_pub);
	EXPECT_EQ(x_function(ctx, b, base, false), b_pub);
	// Each side multiplies the other's public key by its own private key, and both must arrive at
	// the same secret.
	EXPECT_EQ(x_function(ctx, a, b_pub, false), shared);
	EXPECT_EQ(x_function(ctx, b, a_pub, false), shared);
}

TEST_F(MpiEc, x448_rfc7748_and_openssl_key_pairs)
{
	Ctx ctx;
	// As for the smaller curve, the coefficient is (A - 2) / 4: (156326 - 2) / 4 = 39081 = 0x98a9.
	init_curve(ctx, EC_MODEL_MONTGOMERY, EC_DIALECT_STANDARD, P448, "0x98a9", "0x1");
	const std::string base = "05" + std::string(110, '0');
	const char *alice = "9a8f4925d1519f5775cf46b04b5800d4ee9ee8bae8bc5565d498c28dd9c9baf574a9419744897391006382a6"
			    "f127ab1d9ac2d8c0a598726b";
	const char *bob_pub = "3eb7a829b0cd20f5bcfc0b599b6feccf6da4627107bdb0d4f345b43027d8b972fc3e34fb4232a13ca706"
			      "dcb57aec3dae07bdc1c67bf33609";
	EXPECT_EQ(x_function(ctx, alice, base, true),
		  "9b08f7cc31b7e3e67d22d5aea121074a273bd2b83de09c63faa73d2c22c5d9bbc836647241d953d40c5b12da88120d53"
		  "177f80e532c41fa0");
	EXPECT_EQ(x_function(ctx, alice, bob_pub, true),
		  "07fff4181ac6cc95ec1c16a94a0f74d12da232ce40a77552281d282bb60c0b56fd2464c335543936521c24403085d59a"
		  "449a5037514a879d");
	const char *a = "d86097ca2d188f2b81dd2733fa65ec8b04342f5a2fa5efe2f710310f0e959644635abe3f591fc4762907f2325"
			"664006d28bda70bcd88faab";
	const char *a_pub = "5b0da1d02075a3f4640d167c47795440df1dec00aadba0e521fca23cb1885447ad408d50a65973882560"
			    "39ba0ddf704b0a7b6ecc1bc5992f";
	const char *b = "28d73c33c2380624924ef1f406b9bc6fee665dbf6911b232adb216544aacdc27aa35e2ea2bea4f660b1f7e2e5"
			"7e0d989e113ac25044a5ec2";
	const char *b_pub = "8261ed08163ba1961c979bce76215e4b2b676ce4e996830a7f6662a80113a1d9fcd793a05c4299abb654"
			    "377eaa3371741be23b498d73c226";
	const char *shared = "01d5aa674d9ef359559d7df9534c944607dae6eef8edd8a8f8cc05308633ed47c807edb89b326054f99"
			     "0b29a337beedaaf72b4b8a4dac1a5";
	EXPECT_EQ(x_function(ctx, a, base, true), a_pub);
	EXPECT_EQ(x_function(ctx, b, base, true), b_pub);
	EXPECT_EQ(x_function(ctx, a, b_pub, true), shared);
	EXPECT_EQ(x_function(ctx, b, a_pub, true), shared);
}

TEST_F(MpiEc, montgomery_context_points_and_unsupported_operations)
{
	Ctx ctx;
	init_curve(ctx, EC_MODEL_MONTGOMERY, EC_DIALECT_STANDARD, P25519, "0x1db41", "0x1");
	// Besides the prime itself at the start, the table holds 0 and 1 and, at the end, p - 1 and p
	// + 1.
	const char *low[] = { "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed", "0", "1",
			      "b8495f16056286fdb1329ceb8d09da6ac49ff1fae35616aeb8413b7c7aebe0",
			      "57119fd0dd4e22d8868e1c58c45c44045bef839c55b1d0b1248c50a3bc959c5f",
			      "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec",
			      "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee" };
	for (int i = 0; i < 7; i++) {
		ASSERT_TRUE(ctx->scratch[i]) << i;
		// Even the entries 0 and 1 occupy all eight limbs, since the field routines for this prime
		// refuse operands of another size. hexval drops the padding again.
		EXPECT_EQ(ctx->scratch[i]->used, 8u);
		EXPECT_EQ(hexval(ctx->scratch[i]), low[i]) << i;
	}
	for (int i = 7; i < MPI_EC_NSCRATCH; i++)
		EXPECT_EQ(ctx->scratch[i], nullptr);
	// One less than for the Ed25519 dialect over the same prime, which is checked to report 256.
	EXPECT_EQ(ctx->nbits, 255u);

	// Multiplying by 0 gives the point at infinity.
	auto pt = new_point(), res = new_point();
	set_point(pt.get(), "0x9", "0x0");
	auto zero = own(mpi_alloc(0));
	ASSERT_EQ(mpi_ec_mul_point(res.get(), zero.get(), pt.get(), ctx.get()), 0);
	// Infinity is marked by z = 0. It has no affine form, so the conversion below returns -1.
	EXPECT_EQ(mpi_cmp_ui(res->z, 0), 0);
	auto x = own(mpi_alloc(0)), y = own(mpi_alloc(0));
	EXPECT_EQ(mpi_ec_get_affine(x.get(), nullptr, res.get(), ctx.get()), -1);

	// Capturing starts after the infinity conversion, so the three lines counted below come from
	// the refused y and the two unsupported operations. The x-only conversion in between logs
	// nothing.
	KlogCapture log;
	EXPECT_EQ(mpi_ec_get_affine(x.get(), y.get(), pt.get(), ctx.get()), -1);
	EXPECT_EQ(mpi_ec_get_affine(x.get(), nullptr, pt.get(), ctx.get()), 0);
	EXPECT_EQ(hexval(x.get()), "9");
	EXPECT_EQ(mpi_ec_dup_point(res.get(), pt.get(), ctx.get()), -EOPNOTSUPP);
	EXPECT_EQ(mpi_ec_add_points(res.get(), pt.get(), pt.get(), ctx.get()), -EOPNOTSUPP);
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0].text, "mpi_ec_get_affine: Getting Y-coordinate on Montgomery is not supported");
	EXPECT_EQ(lines[0].level, 3);
	EXPECT_EQ(lines[1].text, "mpi_ec_dup_point: Montgomery not yet supported");
	EXPECT_EQ(lines[2].text, "mpi_ec_add_points: Montgomery not yet supported");

	// u = 9 lies on the curve; the curve's twist holds u = 2.
	EXPECT_EQ(mpi_ec_curve_point(pt.get(), ctx.get()), 1);
	// Both points have y = 0, so the answer for each can depend on u alone.
	set_point(pt.get(), "0x2", "0x0");
	EXPECT_EQ(mpi_ec_curve_point(pt.get(), ctx.get()), 0);

	Ctx c448;
	init_curve(c448, EC_MODEL_MONTGOMERY, EC_DIALECT_STANDARD, P448, "0x98a9", "0x1");
	for (int i = 0; i < 5; i++) {
		ASSERT_TRUE(c448->scratch[i]);
		// 448 bits in 32-bit limbs make 14.
		EXPECT_EQ(c448->scratch[i]->used, 14u);
	}
	// This entry is p + 1 = 2^448 - 2^224: 224 one bits followed by 224 zero bits, or 56 digits of
	// each.
	EXPECT_EQ(hexval(c448->scratch[4]), std::string(56, 'f') + std::string(56, '0'));
	EXPECT_EQ(c448->scratch[5], nullptr);
}

/* An Edwards public key: A = [s]B, encoded as y with x's parity on top. */
std::string edwards_public(Ctx &ctx, struct mpi_point *base, bytes s, size_t len)
{
	// The scalar arrives as the little-endian bytes left after clamping.
	auto k = from_le(s);
	auto res = new_point();
	EXPECT_EQ(mpi_ec_mul_point(res.get(), k.get(), base, ctx.get()), 0);
	auto x = own(mpi_alloc(0)), y = own(mpi_alloc(0));
	EXPECT_EQ(mpi_ec_get_affine(x.get(), y.get(), res.get(), ctx.get()), 0);
	bytes enc = to_le(y.get(), len);
	// The top bit of the last byte is free for the parity of x. In 32 bytes, y is below 2^255; in
	// the 57 bytes of Ed448, y fills only 56 and the last byte is otherwise zero.
	enc[len - 1] |= (uint8_t)(mpi_test_bit(x.get(), 0) << 7);
	return tohex(enc);
}

const char ED25519_D[] = "0x52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";
const char ED25519_BX[] = "0x216936d3cd6e53fec0a4e231fdd6dc5c692cc7609525a7b2c9562d608f25d51a";
const char ED25519_BY[] = "0x6666666666666666666666666666666666666666666666666666666666666658";
const char ED25519_L[] = "0x1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed";

TEST_F(MpiEc, ed25519_public_keys_and_group_order)
{
	Ctx ctx;
	init_curve(ctx, EC_MODEL_EDWARDS, EC_DIALECT_ED25519, P25519, "-0x1", ED25519_D);
	EXPECT_EQ(ctx->nbits, 256u);
	// The coefficient was given as -1 and is kept reduced, as p - 1, which ends in ec where p ends
	// in ed.
	EXPECT_EQ(hexval(ctx->a), "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec");
	auto base = new_point();
	set_point(base.get(), ED25519_BX, ED25519_BY);
	EXPECT_EQ(mpi_ec_curve_point(base.get(), ctx.get()), 1);

	struct {
		const char *seed, *pub;
	} keys[] = {
		// RFC 8032, test 1.
		{ "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
		  "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a" },
		// openssl genpkey -algorithm ed25519
		{ "af1dd42ee88681716e1bd6661f20b776f45ae0b50374147d2d7eb8af468c5604",
		  "5c0bebdb30d0afa093ad6dcf41878c000d80dc77b6d2eaf64957f32e304d7fec" },
	};
	for (auto &key : keys) {
		bytes seed = unhex(key.seed), h(64);
		unsigned int hl;
		// The private scalar is not the seed itself but the first half of its SHA-512 hash,
		// clamped as for X25519. The other half plays no part in the public key.
		ASSERT_EQ(EVP_Digest(seed.data(), seed.size(), h.data(), &hl, EVP_sha512(), nullptr), 1);
		bytes s(h.begin(), h.begin() + 32);
		s[0] &= 248;
		s[31] &= 127;
		s[31] |= 64;
		EXPECT_EQ(edwards_public(ctx, base.get(), s, 32), key.pub);
	}

	// [l]B is the neutral element (0, 1).
	auto l = num(ED25519_L);
	auto res = new_point();
	ASSERT_EQ(mpi_ec_mul_point(res.get(), l.get(), base.get(), ctx.get()), 0);
	auto x = own(mpi_alloc(0)), y = own(mpi_alloc(0));
	// Unlike the Weierstrass infinity, the neutral element here is an ordinary point with an
	// affine form, so the conversion succeeds.
	ASSERT_EQ(mpi_ec_get_affine(x.get(), y.get(), res.get(), ctx.get()), 0);
	EXPECT_EQ(hexval(x.get()), "0");
	EXPECT_EQ(hexval(y.get()), "1");
	// The result may be the input point itself.
	auto two = num("0x2");
	auto twice = new_point(), same = new_point();
	ASSERT_EQ(mpi_ec_dup_point(twice.get(), base.get(), ctx.get()), 0);
	set_point(same.get(), ED25519_BX, ED25519_BY);
	// same is both operand and destination, so the multiplication must not overwrite coordinates
	// it still has to read. The result is compared with a doubling into a separate point.
	ASSERT_EQ(mpi_ec_mul_point(same.get(), two.get(), same.get(), ctx.get()), 0);
	auto x2 = own(mpi_alloc(0)), y2 = own(mpi_alloc(0));
	ASSERT_EQ(mpi_ec_get_affine(x.get(), y.get(), twice.get(), ctx.get()), 0);
	ASSERT_EQ(mpi_ec_get_affine(x2.get(), y2.get(), same.get(), ctx.get()), 0);
	EXPECT_EQ(hexval(x.get()), hexval(x2.get()));
	EXPECT_EQ(hexval(y.get()), hexval(y2.get()));

	// Coordinates must lie below p.
	auto off = new_point();
	set_point(off.get(), P25519, ED25519_BY);
	EXPECT_EQ(mpi_ec_curve_point(off.get(), ctx.get()), 0);
	// y is one more than the base point's and still below p, so it is the curve equation that
	// fails here and not the range.
	set_point(off.get(), ED25519_BX, "0x6666666666666666666666666666666666666666666666666666666666666659");
	EXPECT_EQ(mpi_ec_curve_point(off.get(), ctx.get()), 0);
}

TEST_F(MpiEc, ed448_public_keys)
{
	Ctx ctx;
	// d is -39081, given as a negative number that the context has to accept.
	init_curve(ctx, EC_MODEL_EDWARDS, EC_DIALECT_STANDARD, P448, "0x1", "-0x98a9");
	auto base = new_point();
	set_point(base.get(),
		  "0x4f1970c66bed0ded221d15a622bf36da9e146570470f1767ea6de324a3d3a46412ae1af72ab66511433b80e18b00938e"
		  "2626a82bc70cc05e",
		  "0x693f46716eb6bc248876203756c9c7624bea73736ca3984087789c1e05a0c2d73ad3ff1ce67c39c4fdbd132c4ed7c8ad"
		  "9808795bf230fa14");
	EXPECT_EQ(mpi_ec_curve_point(base.get(), ctx.get()), 1);
	struct {
		const char *seed, *pub;
	} keys[] = {
		// RFC 8032, Ed448 test 1.
		{ "6c82a562cb808d10d632be89c8513ebf6c929f34ddfa8c9f63c9960ef6e348a3528c8a3fcc2f044e39a3fc5b94492f8f0"
		  "32e7549a20098f95b",
		  "5fd7449b59b461fd2ce787ec616ad46a1da1342485a70e1f8a0ea75d80e96778edf124769b46c7061bd6783df1e50f6cd"
		  "1fa1abeafe8256180" },
		// openssl genpkey -algorithm ed448
		{ "8965f1ec27447228b79ec3bb6c77510c7566f60f0d06b7bc7994af3b1a0117d4defb26cdb7fddfad6265c4016d513c39c"
		  "a5f26b2e6101dd238",
		  "557b2220909d481a1e75854e1168bb5e3096072845f0aa487b12d61e9efeba195e5c74c0004a6ee1b7a7d5f82c60f2f4cd"
		  "355b9751bd4dde80" },
	};
	for (auto &key : keys) {
		bytes seed = unhex(key.seed), h(114);
		EVP_MD_CTX *md = EVP_MD_CTX_new();
		ASSERT_EQ(EVP_DigestInit_ex(md, EVP_shake256(), nullptr), 1);
		ASSERT_EQ(EVP_DigestUpdate(md, seed.data(), seed.size()), 1);
		// SHAKE256 can give output of any length; Ed448 takes 114 bytes, twice the 57 of a key,
		// and the first half becomes the scalar.
		ASSERT_EQ(EVP_DigestFinalXOF(md, h.data(), h.size()), 1);
		EVP_MD_CTX_free(md);
		bytes s(h.begin(), h.begin() + 57);
		// Clears two low bits for the cofactor 4, sets bit 447 and empties the last byte, so the
		// scalar has exactly 448 bits.
		s[0] &= 252;
		s[55] |= 128;
		s[56] = 0;
		EXPECT_EQ(edwards_public(ctx, base.get(), s, 57), key.pub);
	}
}

struct WeierstrassCurve {
	const char *p, *a, *b, *gx, *gy, *n;
	struct {
		// priv has no "0x", which the tests add before parsing. pub is stored as 128 digits, X and
		// then Y at 64 each, which is the form affine_hex returns.
		const char *priv, *pub;
	} key; // openssl ecparam -genkey; pub is 04 || X || Y
};

const WeierstrassCurve weierstrass_curves[] = {
	{ "0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
	  "0xffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
	  "0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
	  "0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
	  "0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
	  "0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
	  { "1f36ae5248ed79f2dd3a316e321fa8d9a906988b17408f1a3af9eb0c5d2428f7",
	    "0a49b0970433e38532b5187240db8697c39084d7faa05fc7f31d7606dbbda6e3"
	    "574926b1d91c60d60361799d6c1381c687144e739b5a446e5d8c39673e9357ca" } },
	{ "0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f", "0x0", "0x7",
	  "0x79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
	  "0x483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8",
	  "0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
	  { "58f520d95df7f0cac0fcc821a36ec0954b0ee37b69c2100a85529e53871a7be2",
	    "bf5425e16a4866460cb7cf31453c08ceea597c4a9e7d01fe9211784acb7e18c3"
	    "b19bd807ccb52a2b85303ebbb5bdb22245f141208a525ad55505595c9f0eb714" } },
};

// Returns X and Y at 64 digits each. The padding matters because hexval drops leading zeros and
// the halves would otherwise shift. A failure gives a text such as "error -1", which cannot match
// a key and shows the code in the test output.
std::string affine_hex(Ctx &ctx, struct mpi_point *pt)
{
	auto x = own(mpi_alloc(0)), y = own(mpi_alloc(0));
	int r = mpi_ec_get_affine(x.get(), y.get(), pt, ctx.get());
	if (r)
		return "error " + std::to_string(r);
	std::string xs = hexval(x.get()), ys = hexval(y.get());
	return std::string(64 - xs.size(), '0') + xs + std::string(64 - ys.size(), '0') + ys;
}

TEST_F(MpiEc, weierstrass_key_pairs_and_point_rules)
{
	for (const auto &c : weierstrass_curves) {
		Ctx ctx;
		init_curve(ctx, EC_MODEL_WEIERSTRASS, EC_DIALECT_STANDARD, c.p, c.a, c.b);
		auto g = new_point(), res = new_point();
		set_point(g.get(), c.gx, c.gy);
		EXPECT_EQ(mpi_ec_curve_point(g.get(), ctx.get()), 1);

		auto k = num(("0x" + std::string(c.key.priv)).c_str());
		ASSERT_EQ(mpi_ec_mul_point(res.get(), k.get(), g.get(), ctx.get()), 0);
		EXPECT_EQ(affine_hex(ctx, res.get()), c.key.pub) << c.p;
		EXPECT_EQ(mpi_ec_curve_point(res.get(), ctx.get()), 1);

		// [n]G is the point at infinity.
		auto n = num(c.n);
		ASSERT_EQ(mpi_ec_mul_point(res.get(), n.get(), g.get(), ctx.get()), 0);
		EXPECT_EQ(mpi_cmp_ui(res->z, 0), 0);
		// Both coordinate pointers may be null when only the status is wanted; infinity still
		// answers -1.
		EXPECT_EQ(mpi_ec_get_affine(nullptr, nullptr, res.get(), ctx.get()), -1);

		// [-k]G equals [k](-G).
		auto negk = num(("-0x" + std::string(c.key.priv)).c_str());
		auto neg_g = new_point(), r1 = new_point(), r2 = new_point();
		set_point(neg_g.get(), c.gx, c.gy);
		auto p = num(c.p);
		// The negative of (x, y) is (x, p - y). The difference is stored over its own operand.
		ASSERT_EQ(mpi_sub(neg_g->y, p.get(), neg_g->y), 0);
		ASSERT_EQ(mpi_ec_mul_point(r1.get(), negk.get(), g.get(), ctx.get()), 0);
		ASSERT_EQ(mpi_ec_mul_point(r2.get(), k.get(), neg_g.get(), ctx.get()), 0);
		EXPECT_EQ(affine_hex(ctx, r1.get()), affine_hex(ctx, r2.get()));

		// P + (-P) and a doubling of a point with y = 0 give (1, 1, 0).
		ASSERT_EQ(mpi_ec_add_points(res.get(), g.get(), neg_g.get(), ctx.get()), 0);
		EXPECT_EQ(hexval(res->x) + hexval(res->y) + hexval(res->z), "110");
		auto flat = new_point();
		// Doubling gives infinity because y is 0, and the point need not be on the curve for that:
		// on the second one 5^3 + 7 = 132, not 0.
		set_point(flat.get(), "0x5", "0x0");
		ASSERT_EQ(mpi_ec_dup_point(res.get(), flat.get(), ctx.get()), 0);
		EXPECT_EQ(hexval(res->x) + hexval(res->y) + hexval(res->z), "110");

		// G + G is 2G; 2G (Jacobian, z != 1) + G is 3G; the result may be
		// an operand.
		auto three = num("0x3");
		auto two_g = new_point(), three_g = new_point(), sum = new_point();
		// Adding a point to itself must behave as a doubling, since the line through two distinct
		// points is undefined when both are the same.
		ASSERT_EQ(mpi_ec_add_points(sum.get(), g.get(), g.get(), ctx.get()), 0);
		ASSERT_EQ(mpi_ec_dup_point(two_g.get(), g.get(), ctx.get()), 0);
		// Makes sure that the next addition really has an operand with z other than 1, and not two
		// points in affine form.
		EXPECT_NE(mpi_cmp_ui(two_g->z, 1), 0);
		EXPECT_EQ(affine_hex(ctx, sum.get()), affine_hex(ctx, two_g.get()));
		// The destination is also the first operand here.
		ASSERT_EQ(mpi_ec_add_points(two_g.get(), two_g.get(), g.get(), ctx.get()), 0);
		ASSERT_EQ(mpi_ec_mul_point(three_g.get(), three.get(), g.get(), ctx.get()), 0);
		EXPECT_EQ(affine_hex(ctx, two_g.get()), affine_hex(ctx, three_g.get()));
		// This replaces g with 3G, so the checks after it take the base coordinates from the table
		// again.
		ASSERT_EQ(mpi_ec_mul_point(g.get(), three.get(), g.get(), ctx.get()), 0);
		EXPECT_EQ(affine_hex(ctx, g.get()), affine_hex(ctx, three_g.get()));

		// Off the curve, and a coordinate equal to p.
		set_point(res.get(), c.gx, c.gx);
		EXPECT_EQ(mpi_ec_curve_point(res.get(), ctx.get()), 0);
		set_point(res.get(), c.p, c.gy);
		EXPECT_EQ(mpi_ec_curve_point(res.get(), ctx.get()), 0);
	}
}

TEST_F(MpiEc, affine_conversion_reports_a_missing_inverse)
{
	const auto &c = weierstrass_curves[0];
	Ctx ctx;
	init_curve(ctx, EC_MODEL_WEIERSTRASS, EC_DIALECT_STANDARD, c.p, c.a, c.b);
	auto pt = new_point();
	// z = p is not zero, but has no inverse modulo p.
	set_point(pt.get(), c.gx, c.gy, c.p);
	KlogCapture log;
	auto x = own(mpi_alloc(0));
	// Not the -1 that stands for infinity: a z that is non-zero but not invertible is reported as
	// an error of its own.
	EXPECT_EQ(mpi_ec_get_affine(x.get(), nullptr, pt.get(), ctx.get()), -EINVAL);
	EXPECT_TRUE(log.contains("ec_invm: inverse does not exist:"));
	auto res = new_point();
	auto k = num("0x5");
	// The same unusable z stops the multiplication, and the error is passed on to the caller.
	EXPECT_EQ(mpi_ec_mul_point(res.get(), k.get(), pt.get(), ctx.get()), -EINVAL);
	// The curve check has no error result here; it just answers that the point is not on the
	// curve.
	EXPECT_EQ(mpi_ec_curve_point(pt.get(), ctx.get()), 0);
}

/* Affine reference arithmetic with GMP: a point is (x, y), infinity flagged. */
struct Zp {
	mpz_t x, y;
	bool inf = false;
	Zp() { mpz_inits(x, y, nullptr); }
	// An mpz_t points to storage of its own, so a copy must allocate and set its numbers; a
	// memberwise copy would have two points freeing the same storage.
	Zp(const Zp &o) : inf(o.inf) { mpz_init_set(x, o.x); mpz_init_set(y, o.y); }
	Zp &operator=(const Zp &o) { mpz_set(x, o.x); mpz_set(y, o.y); inf = o.inf; return *this; }
	~Zp() { mpz_clears(x, y, nullptr); }
};

// The textbook chord and tangent addition. Coordinates must be reduced modulo p, because equal x
// values are found by a plain comparison. On y^2 = x^3 + 2x + 2 modulo 17, doubling (5, 1) gives l
// = 77 / 2 = 13, x = 169 - 10 = 6 and y = 13 * (5 - 6) - 1 = 3.
Zp ref_add(const Zp &p1, const Zp &p2, mpz_srcptr a, mpz_srcptr p)
{
	// Infinity is the identity, so the other point is the sum. This also makes infinity plus
	// infinity come out as infinity.
	if (p1.inf)
		return p2;
	if (p2.inf)
		return p1;
	Zp r;
	mpz_t l, t;
	mpz_inits(l, t, nullptr);
	// Two points with the same x are either opposite or equal. If their y values add up to 0
	// modulo p, the sum is infinity, which includes doubling a point with y = 0; otherwise the
	// tangent is used.
	if (!mpz_cmp(p1.x, p2.x)) {
		mpz_add(t, p1.y, p2.y);
		mpz_mod(t, t, p);
		if (!mpz_sgn(t)) {
			r.inf = true;
			mpz_clears(l, t, nullptr);
			return r;
		}
		// l = (3x^2 + a) / 2y
		mpz_mul(l, p1.x, p1.x);
		mpz_mul_ui(l, l, 3);
		mpz_add(l, l, a);
		mpz_mul_ui(t, p1.y, 2);
	} else {
		// The slope between two different points, (y2 - y1) / (x2 - x1), as numerator and
		// denominator.
		mpz_sub(l, p2.y, p1.y);
		mpz_sub(t, p2.x, p1.x);
	}
	mpz_mod(t, t, p);
	// p is prime and t is not a multiple of it: the cases with a zero denominator have been
	// returned or sent to the tangent above. So the inverse exists.
	mpz_invert(t, t, p);
	mpz_mul(l, l, t);
	mpz_mod(l, l, p);
	// The third point on the line, mirrored: x = l^2 - x1 - x2 and y = l * (x1 - x) - y1. mpz_mod
	// brings negative differences back into 0 to p - 1.
	mpz_mul(r.x, l, l);
	mpz_sub(r.x, r.x, p1.x);
	mpz_sub(r.x, r.x, p2.x);
	mpz_mod(r.x, r.x, p);
	mpz_sub(r.y, p1.x, r.x);
	mpz_mul(r.y, r.y, l);
	mpz_sub(r.y, r.y, p1.y);
	mpz_mod(r.y, r.y, p);
	mpz_clears(l, t, nullptr);
	return r;
}

// Double and add from the top bit down, starting at infinity. For k = 5, binary 101, r goes P, 2P,
// 4P, 5P. For k = 0, mpz_sizeinbase still says one bit, that bit is clear, and r stays at
// infinity.
Zp ref_mul(mpz_srcptr k, const Zp &pt, mpz_srcptr a, mpz_srcptr p)
{
	Zp r;
	r.inf = true;
	for (long i = (long)mpz_sizeinbase(k, 2) - 1; i >= 0; i--) {
		r = ref_add(r, r, a, p);
		if (mpz_tstbit(k, i))
			r = ref_add(r, pt, a, p);
	}
	return r;
}

std::string zhex(mpz_srcptr z)
{
	char *s = mpz_get_str(nullptr, 16, z);
	std::string r(s);
	void (*freefn)(void *, size_t);
	mp_get_memory_functions(nullptr, nullptr, &freefn);
	// The string came from GMP's allocator and is returned to it with its full size, terminator
	// included.
	freefn(s, r.size() + 1);
	return r;
}

TEST_F(MpiEc, weierstrass_over_2_255_minus_19_uses_fixed_slots_and_generic_formulas)
{
	std::mt19937 rng(21);
	mpz_t p, a, b, t;
	mpz_inits(p, a, b, t, nullptr);
	// Skips the "0x", which mpz_set_str does not accept when the base is given as 16.
	mpz_set_str(p, P25519 + 2, 16);
	// A random curve through a random point: b = y^2 - x^3 - a·x.
	Zp g;
	// Joins eight 32-bit draws into 256 bits and reduces them, so the result is below p.
	auto rnd = [&](mpz_t z) {
		mpz_set_ui(z, 0);
		for (int i = 0; i < 8; i++) {
			mpz_mul_2exp(z, z, 32);
			mpz_add_ui(z, z, rng());
		}
		mpz_mod(z, z, p);
	};
	rnd(a);
	rnd(g.x);
	rnd(g.y);
	// Picking the point first and solving for b puts it on the curve without a square root. The
	// intermediate value may be negative until the final mpz_mod.
	mpz_mul(b, g.y, g.y);
	mpz_powm_ui(t, g.x, 3, p);
	mpz_sub(b, b, t);
	mpz_mul(t, a, g.x);
	mpz_sub(b, b, t);
	mpz_mod(b, b, p);

	Ctx ctx;
	init_curve(ctx, EC_MODEL_WEIERSTRASS, EC_DIALECT_STANDARD, P25519, ("0x" + zhex(a)).c_str(),
		   ("0x" + zhex(b)).c_str());
	// The coefficient is brought to eight limbs, the size the field routines for this prime insist
	// on.
	EXPECT_EQ(ctx->a->used, 8u);
	EXPECT_EQ(ctx->scratch[10]->used, 8u);
	// The slots hold the fixed-size routines: they want 8-limb operands.
	{
		KlogCapture log;
		// mpi_scanval gives these small numbers a single limb each, which is why the three
		// routines refuse them.
		auto one = num("0x1"), w = num("0x2");
		EXPECT_EQ(ctx->addm(w.get(), one.get(), one.get(), ctx.get()), -EINVAL);
		EXPECT_EQ(ctx->mulm(w.get(), one.get(), one.get(), ctx.get()), -EINVAL);
		EXPECT_EQ(ctx->subm(w.get(), one.get(), one.get(), ctx.get()), -EINVAL);
		EXPECT_EQ(log.texts(), (std::vector<std::string>{ "addm_25519: different sizes",
								 "mulm_25519: different sizes",
								 "subm_25519: different sizes" }));
		// The refused calls wrote nothing to their destination.
		EXPECT_EQ(hexval(w.get()), "2");
	}

	auto pt = new_point();
	set_point(pt.get(), ("0x" + zhex(g.x)).c_str(), ("0x" + zhex(g.y)).c_str());
	EXPECT_EQ(mpi_ec_curve_point(pt.get(), ctx.get()), 1);
	// The scalars are 1, 2 and four random ones below p. They need not be below the order of the
	// point, which is not known here, because both sides handle any multiple.
	for (int i = 0; i < 6; i++) {
		mpz_t k;
		mpz_init(k);
		if (i == 0)
			mpz_set_ui(k, 1);
		else if (i == 1)
			mpz_set_ui(k, 2);
		else
			rnd(k);
		Zp want = ref_mul(k, g, a, p);
		auto kk = num(("0x" + zhex(k)).c_str());
		auto res = new_point();
		ASSERT_EQ(mpi_ec_mul_point(res.get(), kk.get(), pt.get(), ctx.get()), 0);
		// zhex gives no leading zeros, so each half is padded to the 64 digits that affine_hex
		// produces.
		std::string wx = zhex(want.x), wy = zhex(want.y);
		EXPECT_EQ(affine_hex(ctx, res.get()),
			  std::string(64 - wx.size(), '0') + wx + std::string(64 - wy.size(), '0') + wy)
			<< i;
		mpz_clear(k);
	}
	mpz_clears(p, a, b, t, nullptr);
}

/* The fixed-size field routines against GMP, through the slots of a context. */
void check_field(const char *prime, unsigned int nlimbs, uint32_t seed)
{
	Ctx ctx;
	// The context only serves to fill the function slots for this prime. The coefficients 1 and 2
	// do not enter into the sums and products compared below.
	init_curve(ctx, EC_MODEL_EDWARDS, EC_DIALECT_STANDARD, prime, "0x1", "0x2");
	mpz_t p, u, v, want;
	mpz_inits(p, u, v, want, nullptr);
	mpz_set_str(p, prime + 2, 16);
	std::mt19937 rng(seed);
	// Values where carries and reductions are likely to go wrong, three classes in seven, and
	// random ones for the other four.
	auto pick = [&](mpz_t z, int i) {
		switch (i % 7) {
		case 0: mpz_sub_ui(z, p, 1 + rng() % 3); break;    // just below p
		case 1: mpz_set_ui(z, rng() % 3); break;           // 0, 1, 2
		case 2: // around 2^128 or 2^224
			mpz_set_ui(z, 1);
			// Half the limbs: 32 * 4 = 128 for the 8-limb prime and 32 * 7 = 224 for the 14-limb
			// one. Taking away 1 half of the time gives a run of all-one limbs.
			mpz_mul_2exp(z, z, 32 * (nlimbs / 2));
			mpz_sub_ui(z, z, rng() % 2);
			break;
		default:
			mpz_set_ui(z, 0);
			for (unsigned int k = 0; k < nlimbs; k++) {
				mpz_mul_2exp(z, z, 32);
				// About one limb in four is all ones, so that carries travel across limbs more
				// often than in uniform numbers.
				mpz_add_ui(z, z, (rng() % 4) ? rng() : 0xffffffff);
			}
			mpz_mod(z, z, p);
		}
	};
	// Widens a number to exactly nlimbs limbs, as the fixed-size routines require. The added limbs
	// are zeroed here and used is raised by hand, so the padding must not be trimmed before the
	// call.
	auto as_mpi = [&](mpz_srcptr z) {
		auto m = own(mpi_scanval(("0x" + zhex(z)).c_str()));
		EXPECT_EQ(mpi_grow(m.get(), nlimbs), 0);
		for (unsigned int k = m->used; k < nlimbs; k++)
			m->limbs[k] = 0;
		m->used = nlimbs;
		return m;
	};
	for (int i = 0; i < 3000; i++) {
		pick(u, i);
		// Choosing v from a shifted class mixes the kinds: a u just below p also meets small and
		// random partners.
		pick(v, i / 7 + rng() % 5);
		// w starts as a copy of u only to have the right size; each routine overwrites it.
		auto mu = as_mpi(u), mv = as_mpi(v), w = as_mpi(u);
		ASSERT_EQ(ctx->mulm(w.get(), mu.get(), mv.get(), ctx.get()), 0);
		mpz_mul(want, u, v);
		mpz_mod(want, want, p);
		ASSERT_EQ(hexval(w.get()), zhex(want)) << prime << " " << zhex(u) << " * " << zhex(v);
		ASSERT_EQ(ctx->sqrm(w.get(), mu.get(), ctx.get()), 0);
		mpz_mul(want, u, u);
		mpz_mod(want, want, p);
		ASSERT_EQ(hexval(w.get()), zhex(want));
		ASSERT_EQ(ctx->addm(w.get(), mu.get(), mv.get(), ctx.get()), 0);
		mpz_add(want, u, v);
		mpz_mod(want, want, p);
		ASSERT_EQ(hexval(w.get()), zhex(want)) << zhex(u) << " + " << zhex(v);
		ASSERT_EQ(ctx->dblm(w.get(), mv.get(), ctx.get()), 0);
		mpz_add(want, v, v);
		mpz_mod(want, want, p);
		ASSERT_EQ(hexval(w.get()), zhex(want));
		ASSERT_EQ(ctx->subm(w.get(), mu.get(), mv.get(), ctx.get()), 0);
		mpz_sub(want, u, v);
		// mpz_mod never gives a negative result, so 0 - 1 is expected as p - 1.
		mpz_mod(want, want, p);
		ASSERT_EQ(hexval(w.get()), zhex(want)) << zhex(u) << " - " << zhex(v);
		// In place: w = w·w.
		ASSERT_EQ(ctx->mulm(mu.get(), mu.get(), mu.get(), ctx.get()), 0);
		// mu is overwritten by its own square, but GMP's u still has the old value. This check
		// comes last in the round because mu is no longer u afterwards.
		mpz_mul(want, u, u);
		mpz_mod(want, want, p);
		ASSERT_EQ(hexval(mu.get()), zhex(want));
	}
	mpz_clears(p, u, v, want, nullptr);
}

TEST_F(MpiEc, fixed_size_field_routines_match_gmp)
{
	// Eight limbs make 256 bits, one more than this prime needs; the 14 limbs of the next one are
	// filled exactly.
	check_field(P25519, 8, 31);
	check_field(P448, 14, 32);
}

TEST_F(MpiEc, failed_allocations_are_reported_without_leaks)
{
	const auto &c = weierstrass_curves[0];
	auto p = num(c.p), a = num(c.a), b = num(c.b);
	// Counted after the three inputs exist, so that they belong to the baseline.
	unsigned long live = ktest_slab_live_objects();
	// Fails the first allocation, then the second, and so on until a run finishes without a
	// failure, which takes every allocation made during initialisation through its error path.
	for (unsigned long k = 1;; k++) {
		// A plain structure and not Ctx: after a failed mpi_ec_init nothing is torn down here, so
		// the function itself must have released what it took.
		struct mpi_ec_context ctx = {};
		int r;
		{
			auto f = ScopedAllocFailure::nth(k);
			r = mpi_ec_init(&ctx, EC_MODEL_WEIERSTRASS, EC_DIALECT_STANDARD, 0, p.get(), a.get(), b.get());
			// No failure was injected, so there were fewer than k allocations. The call must have
			// succeeded, and its context has to be released before the final count.
			if (!f.failures()) {
				ASSERT_EQ(r, 0);
				mpi_ec_deinit(&ctx);
				break;
			}
		}
		ASSERT_EQ(r, -ENOMEM) << k;
		EXPECT_EQ(ctx.p, nullptr);
		EXPECT_EQ(ktest_slab_live_objects(), live) << k;
	}
	EXPECT_EQ(ktest_slab_live_objects(), live);

	// A multiplication that runs out of memory fails and leaks nothing.
	Ctx ctx;
	init_curve(ctx, EC_MODEL_WEIERSTRASS, EC_DIALECT_STANDARD, c.p, c.a, c.b);
	auto g = new_point(), res = new_point();
	set_point(g.get(), c.gx, c.gy);
	auto kk = num(("0x" + std::string(c.key.priv)).c_str());
	// Taken again, now that the context, the points and the scalar are allocated.
	live = ktest_slab_live_objects();
	int failures = 0;
	// A multiplication allocates far too often to fail each allocation in turn, so this samples
	// every 997th: 1, 998, 1995 and so on. The loop normally ends when k passes the last
	// allocation.
	for (unsigned long k = 1; k < 400000; k += 997) {
		int r;
		{
			auto f = ScopedAllocFailure::nth(k);
			r = mpi_ec_mul_point(res.get(), kk.get(), g.get(), ctx.get());
			if (!f.failures()) {
				EXPECT_EQ(r, 0);
				break;
			}
		}
		EXPECT_EQ(r, -ENOMEM) << k;
		failures++;
	}
	// Four failures mean that at least allocation 1 + 3 * 997 = 2992 was reached, so the sampling
	// went deep into the calculation.
	EXPECT_GT(failures, 3);
	// The same context, scalar and point must still give the right key after all the aborted runs.
	ASSERT_EQ(mpi_ec_mul_point(res.get(), kk.get(), g.get(), ctx.get()), 0);
	EXPECT_EQ(affine_hex(ctx, res.get()), c.key.pub);
	// res still holds the computed coordinates, so the count may stand above the baseline, but
	// only by a small fixed amount and not by one object per failed run.
	EXPECT_LE(ktest_slab_live_objects(), live + 8);
}

} // namespace
