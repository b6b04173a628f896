// "aes-generic": AES (FIPS-197) as the registry's single-block cipher,
// four table lookups per column and round. The tables are made by the
// compiler from the S-box rules (multiplicative inverse in GF(2^8), then
// the affine map), so they are read-only data; the library's key
// expansion fills the context, and the start-up call checks that the
// library's writable S-boxes agree with the ones the tables came from.
#include <crypto/aes_generic.h>
#include <crypto/templates.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

namespace {

constexpr u8 gf_mul(u8 a, u8 b)
{
	u8 p = 0;
	for (int i = 0; i < 8; i++) {
		if (b & 1)
			p ^= a;
		b >>= 1;
		a = (u8)((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
	}
	return p;
}

constexpr u8 gf_inv(u8 a)
{
	if (!a)
		return 0;
	// a^254 is the inverse in the multiplicative group of order 255.
	u8 r = 1;
	for (int e = 254; e; e >>= 1, a = gf_mul(a, a))
		if (e & 1)
			r = gf_mul(r, a);
	return r;
}

constexpr u8 rotl8(u8 x, int n) { return (u8)((x << n) | (x >> (8 - n))); }

struct aes_sboxes {
	u8 s[256];
	u8 t[256];
};

constexpr aes_sboxes make_sboxes()
{
	aes_sboxes b{};
	for (int i = 0; i < 256; i++) {
		u8 x = gf_inv((u8)i);
		u8 y = (u8)(x ^ rotl8(x, 1) ^ rotl8(x, 2) ^ rotl8(x, 3) ^ rotl8(x, 4) ^ 0x63);
		b.s[i] = y;
		b.t[y] = (u8)i;
	}
	return b;
}

constexpr aes_sboxes sbox = make_sboxes();

constexpr u32 rotl32(u32 x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }

constexpr u32 bytes_le(u8 b0, u8 b1, u8 b2, u8 b3)
{
	return (u32)b0 | (u32)b1 << 8 | (u32)b2 << 16 | (u32)b3 << 24;
}

enum crypto_aes_table_kind { FORWARD, INVERSE, FORWARD_LAST, INVERSE_LAST };

constexpr crypto_aes_table make_table(crypto_aes_table_kind kind)
{
	crypto_aes_table tab{};
	for (int i = 0; i < 256; i++) {
		u8 s = sbox.s[i], t = sbox.t[i];
		u32 w = 0;
		switch (kind) {
		case FORWARD:
			w = bytes_le(gf_mul(s, 2), s, s, gf_mul(s, 3));
			break;
		case INVERSE:
			w = bytes_le(gf_mul(t, 14), gf_mul(t, 9), gf_mul(t, 13), gf_mul(t, 11));
			break;
		case FORWARD_LAST:
			w = s;
			break;
		case INVERSE_LAST:
			w = t;
			break;
		}
		for (int k = 0; k < 4; k++)
			tab.t[k][i] = rotl32(w, 8 * k);
	}
	return tab;
}

// The last rounds: the S-box value alone, in byte k of table k.
constexpr crypto_aes_table fl = make_table(FORWARD_LAST);
constexpr crypto_aes_table il = make_table(INVERSE_LAST);

static_assert(fl.t[3][1] == (u32)0x7c << 24 && il.t[2][0] == (u32)0x52 << 16);
static_assert(sbox.s[0x53] == 0xed && sbox.t[0xed] == 0x53);

inline u8 byte(u32 x, int n) { return (u8)(x >> (8 * n)); }

// One column of a round: column c takes row r from column c + r * dir.
template <int dir, int c>
inline u32 aes_column(const crypto_aes_table &tab, const u32 in[4])
{
	return tab.t[0][byte(in[c], 0)] ^ tab.t[1][byte(in[(c + 4 + dir) % 4], 1)] ^
	       tab.t[2][byte(in[(c + 4 + 2 * dir) % 4], 2)] ^ tab.t[3][byte(in[(c + 4 + 3 * dir) % 4], 3)];
}

template <int dir>
inline void aes_round(const crypto_aes_table &tab, u32 out[4], const u32 in[4], const u32 *rk)
{
	out[0] = aes_column<dir, 0>(tab, in) ^ rk[0];
	out[1] = aes_column<dir, 1>(tab, in) ^ rk[1];
	out[2] = aes_column<dir, 2>(tab, in) ^ rk[2];
	out[3] = aes_column<dir, 3>(tab, in) ^ rk[3];
}

template <int dir>
void aes_crypt(const crypto_aes_table &inner, const crypto_aes_table &last, const u32 *rk, int rounds, u8 *out,
	       const u8 *in)
{
	u32 a[4], b[4];

	for (int c = 0; c < 4; c++)
		a[c] = get_unaligned_le32(in + 4 * c) ^ rk[c];
	// Two inner rounds a pass, between the two states (rounds is even).
	for (int r = 1; r < rounds - 1; r += 2, rk += 8) {
		aes_round<dir>(inner, b, a, rk + 4);
		aes_round<dir>(inner, a, b, rk + 8);
	}
	aes_round<dir>(inner, b, a, rk + 4);
	aes_round<dir>(last, a, b, rk + 8);
	for (int c = 0; c < 4; c++)
		put_unaligned_le32(a[c], out + 4 * c);
}

} // namespace

extern constexpr crypto_aes_table crypto_ft_tab = make_table(FORWARD);
EXPORT_SYMBOL_GPL(crypto_ft_tab);
extern constexpr crypto_aes_table crypto_it_tab = make_table(INVERSE);
EXPORT_SYMBOL_GPL(crypto_it_tab);
static_assert(crypto_ft_tab[0][0] == bytes_le(0xc6, 0x63, 0x63, 0xa5));
static_assert(crypto_it_tab[0][0] == bytes_le(0x51, 0xf4, 0xa7, 0x50));
static_assert(crypto_ft_tab[1][0] == rotl32(crypto_ft_tab[0][0], 8) && crypto_it_tab[3][5] == rotl32(crypto_it_tab[0][5], 24));

static const struct aes_context *aes_ctx(struct crypto_tfm *tfm) { return (const struct aes_context *)crypto_tfm_ctx(tfm); }

static int aes_rounds(const struct aes_context *ctx) { return 6 + (int)ctx->key_length / 4; }

int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	return aes_expandkey((struct aes_context *)crypto_tfm_ctx(tfm), in_key, key_len);
}
EXPORT_SYMBOL_GPL(crypto_aes_set_key);

static void crypto_aes_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const struct aes_context *ctx = aes_ctx(tfm);

	aes_crypt<1>(crypto_ft_tab, fl, ctx->encrypt_keys, aes_rounds(ctx), out, in);
}

// The equivalent inverse cipher: the library's decryption keys are in
// its order, InvMixColumns applied.
static void crypto_aes_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const struct aes_context *ctx = aes_ctx(tfm);

	aes_crypt<-1>(crypto_it_tab, il, ctx->decrypt_keys, aes_rounds(ctx), out, in);
}

static struct crypto_alg aes_alg = {
	.flags = CRYPTO_ALG_TYPE_CIPHER,
	.blocksize = AES_BLOCK_SIZE,
	.ctx_size = sizeof(crypto_aes_ctx),
	.align_mask = 0,
	.priority = 100,
	.name = "aes",
	.driver_name = "aes-generic",
	.ops = {.cipher = {.min_keysize = AES_MIN_KEY_SIZE,
			   .max_keysize = AES_MAX_KEY_SIZE,
			   .setkey = crypto_aes_set_key,
			   .encrypt = crypto_aes_encrypt,
			   .decrypt = crypto_aes_decrypt}},
};

int crypto_aes_start(void)
{
	// The library's S-boxes are writable: they must still be the ones the
	// tables were made from.
	if (WARN_ON(memcmp(crypto_aes_sbox, sbox.s, 256) || memcmp(crypto_aes_inv_sbox, sbox.t, 256)))
		return -EINVAL;
	return crypto_register_alg(&aes_alg);
}
subsys_initcall(crypto_aes_start);

void crypto_aes_stop(void) { crypto_unregister_alg(&aes_alg); }
