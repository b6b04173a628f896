/*
 * LZO1X-1 compressor, with the LZO-RLE variant (a version header and a
 * zero-run instruction) that swap and the flash file systems like for
 * pages full of zeros.
 *
 * One 13-bit multiplicative hash of the next four bytes picks a single
 * candidate; positions are 16 bits relative to the block start, so input is
 * taken in blocks of at most 49152 bytes, literals carrying over between
 * them. Stream values are written byte by byte in their defined order, so
 * the stream is the same on every machine.
 */
#include <zelvo/lzo.h>
#include <zelvo/unaligned.h>

#include "lzodefs.h"

namespace {

constexpr unsigned M2_MAX_LEN = 8;
constexpr unsigned M3_MAX_LEN = 33;
constexpr unsigned M4_MAX_LEN = 9;
constexpr size_t M4_MAX_OFFSET_V0 = 0xbfff;
/* Version 1 gives the all-ones far distance to the zero run. */
constexpr size_t M4_MAX_OFFSET_V1 = 0xbffe;
constexpr u8 M3_MARKER = 32;
constexpr u8 M4_MARKER = 16;

constexpr unsigned D_BITS = 13;
constexpr size_t D_SIZE = 1u << D_BITS;
constexpr u32 D_MASK = D_SIZE - 1;
static_assert(LZO1X_1_MEM_COMPRESS == D_SIZE * sizeof(u16));

constexpr size_t MAX_ZERO_RUN_LENGTH = 2047 + MIN_ZERO_RUN_LENGTH;

constexpr u8 LZO_VERSION_RLE = 1;

/*
 * The output cursor. In the checked forms every write is preceded by a test
 * of the room left; the unchecked forms compile the tests away.
 */
template <bool Safe> struct lzo_out {
	u8 *op;
	u8 *end;

	bool room(size_t n) const { return !Safe || (size_t)(end - op) >= n; }
};

#define LZO_NEED_OP(o, n)                           \
	do {                                        \
		if (!(o).room(n))                   \
			return LZO_E_OUTPUT_OVERRUN; \
	} while (0)

/* n as zero bytes for each full 255 and a final byte with the rest (n >= 1). */
template <bool Safe> int lzo_put_255_run(lzo_out<Safe> &o, size_t n)
{
	while (n > 255) {
		LZO_NEED_OP(o, 1);
		*o.op++ = 0;
		n -= 255;
	}
	LZO_NEED_OP(o, 1);
	*o.op++ = (u8)n;
	return 0;
}

/*
 * Compresses one block. Literals carried from the previous block lie just
 * before it; *pending returns the literal count still unencoded at its end.
 * *state_offset locates, relative to the output position, the byte whose
 * low two bits carry the count of 1 to 3 literals that follow the last
 * instruction.
 */
template <bool Safe, u8 version>
int lzo1x_1_do_compress(const u8 *in, size_t in_len, lzo_out<Safe> &out, size_t carried,
			size_t *pending, u16 *dict, signed char *state_offset_p)
{
	/* Locals, so that the byte stores cannot make the compiler reload them. */
	lzo_out<Safe> o = out;
	signed char state_offset = *state_offset_p;
	const u8 *const in_end = in + in_len;
	const u8 *const ip_end = in + in_len - 20;
	/*
	 * ii is where the last instruction ended (the block start at first),
	 * the base of the skip step; the pending literals begin "extra" bytes
	 * before it, the ones carried in, until the first instruction.
	 */
	const u8 *ii = in;
	size_t extra = carried;
	const u8 *ip = in + (carried < 4 ? 4 - carried : 0);
	const u8 *m_pos = nullptr;
	size_t run_length = 0;

	for (;;) {
		/* Speed up across incompressible data. */
		ip += 1 + ((size_t)(ip - ii) >> 5);
	next:
		if (ip >= ip_end)
			break;
		u32 dv = get_unaligned_le32(ip);

		if (version == LZO_VERSION_RLE && dv == 0) {
			const u8 *ir = ip + 4;
			const u8 *limit = ip + MAX_ZERO_RUN_LENGTH + 1;
			if (limit > ip_end)
				limit = ip_end;
			while (ir + 4 <= limit && get_unaligned_le32(ir) == 0)
				ir += 4;
			while (ir < limit && *ir == 0)
				ir++;
			run_length = (size_t)(ir - ip);
			if (run_length > MAX_ZERO_RUN_LENGTH)
				run_length = MAX_ZERO_RUN_LENGTH;
		} else {
			u32 h = (dv * 0x1824429du) >> (32 - D_BITS) & D_MASK;
			m_pos = in + dict[h];
			dict[h] = (u16)(ip - in);
			if (dv != get_unaligned_le32(m_pos))
				continue;
		}

		/* The literals since the last instruction. */
		const u8 *lit = ii - extra;
		size_t t = (size_t)(ip - lit);
		extra = 0;
		if (t != 0) {
			if (t <= 3) {
				LZO_NEED_OP(o, 4);
				o.op[state_offset] |= (u8)t;
				copy4(o.op, lit);
				o.op += t;
			} else if (t <= 16) {
				LZO_NEED_OP(o, 17);
				*o.op++ = (u8)(t - 3);
				copy16(o.op, lit);
				o.op += t;
			} else {
				if (t <= 18) {
					LZO_NEED_OP(o, 1);
					*o.op++ = (u8)(t - 3);
				} else {
					LZO_NEED_OP(o, 1);
					*o.op++ = 0;
					if (int err = lzo_put_255_run(o, t - 18))
						return err;
				}
				LZO_NEED_OP(o, t);
				do {
					copy16(o.op, lit);
					o.op += 16;
					lit += 16;
					t -= 16;
				} while (t >= 16);
				while (t--)
					*o.op++ = *lit++;
			}
		}

		if (run_length) {
			ip += run_length;
			size_t r = run_length - MIN_ZERO_RUN_LENGTH;
			LZO_NEED_OP(o, 4);
			put_unaligned_le32((u32)((r << 21) | 0xfffc18 | (r & 7)), o.op);
			o.op += 4;
			run_length = 0;
			state_offset = -3;
			ii = ip;
			goto next;
		}

		/* Extend the match four bytes at a time, eight per round. */
		size_t m_len = 4;
		for (;;) {
			if (ip + m_len >= ip_end)
				break;
			u32 x = get_unaligned_be32(ip + m_len) ^ get_unaligned_be32(m_pos + m_len);
			if (x) {
				m_len += (size_t)__builtin_clz(x) / 8;
				break;
			}
			m_len += 4;
			x = get_unaligned_be32(ip + m_len) ^ get_unaligned_be32(m_pos + m_len);
			if (x) {
				m_len += (size_t)__builtin_clz(x) / 8;
				break;
			}
			m_len += 4;
		}

		size_t m_off = (size_t)(ip - m_pos);
		ip += m_len;
		if (m_len <= M2_MAX_LEN && m_off <= M2_MAX_OFFSET) {
			m_off -= 1;
			LZO_NEED_OP(o, 2);
			*o.op++ = (u8)(((m_len - 1) << 5) | ((m_off & 7) << 2));
			*o.op++ = (u8)(m_off >> 3);
		} else if (m_off <= M3_MAX_OFFSET) {
			m_off -= 1;
			LZO_NEED_OP(o, 1);
			if (m_len <= M3_MAX_LEN) {
				*o.op++ = (u8)(M3_MARKER | (m_len - 2));
			} else {
				*o.op++ = M3_MARKER;
				if (int err = lzo_put_255_run(o, m_len - M3_MAX_LEN))
					return err;
			}
			LZO_NEED_OP(o, 2);
			*o.op++ = (u8)(m_off << 2);
			*o.op++ = (u8)(m_off >> 6);
		} else {
			m_off -= 0x4000;
			/* Such a match would read back as a zero run: keep it shorter. */
			if (version == LZO_VERSION_RLE && (m_off & 0x403f) == 0x403f && m_len >= 261 &&
			    m_len <= 264) {
				ip -= m_len - 260;
				m_len = 260;
			}
			LZO_NEED_OP(o, 1);
			if (m_len <= M4_MAX_LEN) {
				*o.op++ = (u8)(M4_MARKER | ((m_off >> 11) & 8) | (m_len - 2));
			} else {
				*o.op++ = (u8)(M4_MARKER | ((m_off >> 11) & 8));
				if (int err = lzo_put_255_run(o, m_len - M4_MAX_LEN))
					return err;
			}
			LZO_NEED_OP(o, 2);
			*o.op++ = (u8)(m_off << 2);
			*o.op++ = (u8)(m_off >> 6);
		}
		state_offset = -2;
		ii = ip;
		goto next;
	}
	*pending = (size_t)(in_end - (ii - extra));
	*state_offset_p = state_offset;
	out = o;
	return 0;
}

/* The version is a constant of each form, so plain streams carry no zero-run code. */
template <bool Safe, u8 version>
int lzogeneric1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem)
{
	lzo_out<Safe> o = { out, out + (Safe ? *out_len : 0) };
	const u8 *ip = in;
	size_t l = in_len;
	size_t t = 0;
	signed char state_offset = -2;
	const size_t max_offset = version ? M4_MAX_OFFSET_V1 : M4_MAX_OFFSET_V0;
	u16 *dict = (u16 *)wrkmem;

	if (version) {
		LZO_NEED_OP(o, 2);
		*o.op++ = 17;
		*o.op++ = version;
	}
	u8 *const data_start = o.op;

	while (l > 20) {
		size_t ll = l <= max_offset + 1 ? l : max_offset + 1;
		uintptr_t ll_end = (uintptr_t)ip + ll;
		/* Leave the rest as literals rather than let the skip step wrap. */
		if (ll_end + ((t + ll) >> 5) <= ll_end)
			break;
		__builtin_memset(dict, 0, D_SIZE * sizeof(u16));
		if (int err = lzo1x_1_do_compress<Safe, version>(ip, ll, o, t, &t, dict, &state_offset))
			return err;
		ip += ll;
		l -= ll;
	}
	t += l;

	/*
	 * With nothing pending there is nothing to emit: in particular an empty
	 * input must not get a literal-count byte of 17, which would read as an
	 * instruction.
	 */
	if (t > 0) {
		const u8 *ii = in + in_len - t;

		if (o.op == data_start && t <= 238) {
			LZO_NEED_OP(o, 1);
			*o.op++ = (u8)(17 + t);
		} else if (t <= 3) {
			o.op[state_offset] |= (u8)t;
		} else if (t <= 18) {
			LZO_NEED_OP(o, 1);
			*o.op++ = (u8)(t - 3);
		} else {
			LZO_NEED_OP(o, 1);
			*o.op++ = 0;
			if (int err = lzo_put_255_run(o, t - 18))
				return err;
		}
		LZO_NEED_OP(o, t);
		__builtin_memcpy(o.op, ii, t);
		o.op += t;
	}

	LZO_NEED_OP(o, 3);
	*o.op++ = M4_MARKER | 1;
	*o.op++ = 0;
	*o.op++ = 0;
	*out_len = (size_t)(o.op - out);
	return LZO_E_OK;
}

} // namespace

int lzo1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len,
		     void *wrkmem)
{
	return lzogeneric1x_1_compress<false, 0>(in, in_len, out, out_len, wrkmem);
}

int lzorle1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out,
			size_t *out_len, void *wrkmem)
{
	return lzogeneric1x_1_compress<false, LZO_VERSION_RLE>(in, in_len, out, out_len, wrkmem);
}

int lzo1x_1_compress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
			  size_t *out_len, void *wrkmem)
{
	return lzogeneric1x_1_compress<true, 0>(in, in_len, out, out_len, wrkmem);
}

int lzorle1x_1_compress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
			     size_t *out_len, void *wrkmem)
{
	return lzogeneric1x_1_compress<true, LZO_VERSION_RLE>(in, in_len, out, out_len, wrkmem);
}
