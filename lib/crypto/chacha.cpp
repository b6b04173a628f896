/*
 * The ChaCha permutation, block function and HChaCha. The state is kept in
 * native words; keystream bytes are the little-endian form of the output
 * words, converted explicitly.
 */
#include <crypto/chacha.h>
#include <zelvo/bug.h>
#include <zelvo/unaligned.h>

namespace {

inline u32 chacha_rol32(u32 x, int r) { return (x << r) | (x >> (32 - r)); }

#define QR(a, b, c, d)                        \
	do {                                  \
		a += b;                       \
		d = chacha_rol32(d ^ a, 16);  \
		c += d;                       \
		b = chacha_rol32(b ^ c, 12);  \
		a += b;                       \
		d = chacha_rol32(d ^ a, 8);   \
		c += d;                       \
		b = chacha_rol32(b ^ c, 7);   \
	} while (0)

void chacha_rounds(u32 *x, int nrounds)
{
	/* Only ChaCha20 and ChaCha12 are meant; any other count still runs. */
	WARN_ON_ONCE(nrounds != 20 && nrounds != 12);

	for (int i = 0; i < nrounds; i += 2) {
		QR(x[0], x[4], x[8], x[12]);
		QR(x[1], x[5], x[9], x[13]);
		QR(x[2], x[6], x[10], x[14]);
		QR(x[3], x[7], x[11], x[15]);

		QR(x[0], x[5], x[10], x[15]);
		QR(x[1], x[6], x[11], x[12]);
		QR(x[2], x[7], x[8], x[13]);
		QR(x[3], x[4], x[9], x[14]);
	}
}

#undef QR

} // namespace

void chacha_block_generic(u32 *state, u8 *stream, int nrounds)
{
	u32 x[16];

	for (int i = 0; i < 16; i++)
		x[i] = state[i];
	chacha_rounds(x, nrounds);
	for (int i = 0; i < 16; i++)
		put_unaligned_le32(x[i] + state[i], stream + 4 * i);
	state[12]++;
}

void hchacha_block_generic(const u32 *state, u32 *out, int nrounds)
{
	u32 x[16];

	for (int i = 0; i < 16; i++)
		x[i] = state[i];
	chacha_rounds(x, nrounds);
	for (int i = 0; i < 4; i++) {
		out[i] = x[i];
		out[i + 4] = x[i + 12];
	}
}
