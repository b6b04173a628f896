/*
 * RC4 key schedule and keystream. The next byte's indices and entries are
 * loaded as soon as the current swap is stored, so the loop carries them in
 * registers from one byte to the next.
 */
#include <crypto/arc4.h>

int arc4_setkey(struct arc4_context *ctx, const u8 *in_key, unsigned int key_len)
{
	u32 *const S = ctx->permutation;
	u32 j = 0, k = 0;

	ctx->index_x = 1;
	ctx->index_y = 0;
	for (u32 i = 0; i < 256; i++)
		S[i] = i;
	for (u32 i = 0; i < 256; i++) {
		u32 a = S[i];
		j = (j + in_key[k] + a) & 0xff;
		S[i] = S[j];
		S[j] = a;
		if (++k >= key_len)
			k = 0;
	}
	return 0;
}

void arc4_crypt(struct arc4_context *ctx, u8 *out, const u8 *in, unsigned int len)
{
	u32 *const S = ctx->permutation;
	u32 x, y, a, b;

	if (len == 0)
		return;

	x = ctx->index_x;
	y = ctx->index_y;
	a = S[x];
	y = (y + a) & 0xff;
	b = S[y];

	for (;;) {
		S[y] = a;
		S[x] = b;
		*out++ = *in++ ^ (u8)S[(a + b) & 0xff];
		x = (x + 1) & 0xff;
		if (--len == 0)
			break;
		a = S[x];
		y = (y + a) & 0xff;
		b = S[y];
	}

	ctx->index_x = x;
	ctx->index_y = y;
}

static_assert(sizeof(struct arc4_context) == 1032);
