/*
 * Checked LZO1X decompression, plain and LZO-RLE streams.
 *
 * Streams come from flash and may be corrupt or hostile, so every length,
 * distance and buffer limit is tested before it is used; distances are
 * compared as integers against the bytes produced, never formed into
 * pointers before they are known to be in range. The fast paths copy 16 or 4
 * bytes at a time only where the slack on both sides has been verified.
 *
 * One invariant carries the loop: whenever an instruction byte is read, at
 * least three input bytes remain. Every literal copy ensures it for the
 * instruction after it.
 */
#include <zelvo/lzo.h>
#include <zelvo/unaligned.h>

#include "lzodefs.h"

namespace {

/*
 * The most zero bytes a length extension may hold before 255 times the count
 * plus the largest additions could overflow 32 bits.
 */
constexpr size_t MAX_255_COUNT = (~(u32)0) / 255 - 2;
static_assert(MAX_255_COUNT == 16843007);

} // namespace

int lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
			  size_t *out_len)
{
	const u8 *ip = in;
	const u8 *const ip_end = in + in_len;
	u8 *op = out;
	u8 *const op_end = out + *out_len;
	size_t t;
	size_t next;
	size_t dist;
	u8 bitstream_version;
	int err;

#define HAVE_IP(n) ((size_t)(ip_end - ip) >= (size_t)(n))
#define HAVE_OP(n) ((size_t)(op_end - op) >= (size_t)(n))
#define NEED_IP(n)                                   \
	do {                                         \
		if (!HAVE_IP(n))                     \
			goto input_overrun;          \
	} while (0)
#define NEED_OP(n)                                   \
	do {                                         \
		if (!HAVE_OP(n))                     \
			goto output_overrun;         \
	} while (0)
/* Distance back from op; the source must lie inside what was produced. */
#define TEST_LB(d)                                   \
	do {                                         \
		if ((d) > (size_t)(op - out))        \
			goto lookbehind_overrun;     \
	} while (0)
/* A length extension: zero bytes worth 255 each, then a final byte. */
#define READ_EXTENSION(base)                                  \
	do {                                                  \
		const u8 *ip_last = ip;                       \
		while (*ip == 0) {                            \
			ip++;                                 \
			NEED_IP(1);                           \
		}                                             \
		size_t zeros = (size_t)(ip - ip_last);        \
		if (zeros > MAX_255_COUNT)                    \
			goto error;                           \
		t = (base) + (zeros << 8) - zeros + *ip++;    \
	} while (0)

	if (in_len < 3) {
		*out_len = 0;
		return LZO_E_INPUT_OVERRUN;
	}

	/* A stream of at least 5 bytes that starts with 17 carries a version. */
	if (in_len >= 5 && *ip == 17) {
		bitstream_version = ip[1];
		ip += 2;
	} else {
		bitstream_version = 0;
	}

	if (*ip > 17) {
		t = *ip++ - 17;
		if (t < 4) {
			next = t;
			goto match_next;
		}
		goto copy_literal_run;
	}

	/*
	 * The state S (literals after the last instruction) is where the code
	 * is: this loop's top is S = 0, after a literal run S = 4, after 1 to 3
	 * trailing literals S = 1..3. Only instructions below 16 depend on it.
	 */
	for (;;) {
		t = *ip++;
		if (t >= 16)
			goto match;
		/* S = 0: a literal run. */
		if (t == 0)
			READ_EXTENSION(15);
		t += 3;
	copy_literal_run:
		if (HAVE_IP(t + 15) && HAVE_OP(t + 15)) {
			const u8 *ie = ip + t;
			u8 *oe = op + t;
			do {
				copy16(op, ip);
				op += 16;
				ip += 16;
			} while (ip < ie);
			ip = ie;
			op = oe;
		} else {
			NEED_OP(t);
			NEED_IP(t + 3);
			__builtin_memcpy(op, ip, t);
			op += t;
			ip += t;
		}

		/* S = 4: below 16, three bytes from beyond the near window. */
		t = *ip++;
		if (t >= 16)
			goto match;
		next = t & 3;
		dist = 1 + M2_MAX_OFFSET + (t >> 2) + ((size_t)*ip++ << 2);
		TEST_LB(dist);
		NEED_OP(3);
		{
			const u8 *m_pos = op - dist;
			op[0] = m_pos[0];
			op[1] = m_pos[1];
			op[2] = m_pos[2];
			op += 3;
		}
		goto match_next;

	match:
		if (t >= 64) {
			/* Near match: 3 to 8 bytes within 2048. */
			next = t & 3;
			dist = 1 + ((t >> 2) & 7) + ((size_t)*ip++ << 3);
			t = (t >> 5) + 1;
		} else if (t >= 32) {
			/* Medium match: within 16384. */
			t = (t & 31) + 2;
			if (t == 2) {
				READ_EXTENSION(33);
			}
			NEED_IP(2);
			next = get_unaligned_le16(ip);
			ip += 2;
			dist = 1 + (next >> 2);
			next &= 3;
		} else {
			/* Far match, the end marker, or in version 1 a zero run. */
			if (bitstream_version && t >= 0x18 &&
			    (get_unaligned_le16(ip) & 0xfffc) == 0xfffc) {
				NEED_IP(3);
				t = (((size_t)ip[2] << 3) | (t & 7)) + MIN_ZERO_RUN_LENGTH;
				NEED_OP(t);
				next = ip[0] & 3;
				ip += 3;
				__builtin_memset(op, 0, t);
				op += t;
				goto match_next;
			}
			size_t far = (t & 8) << 11;
			t = (t & 7) + 2;
			if (t == 2) {
				READ_EXTENSION(9);
			}
			NEED_IP(2);
			next = get_unaligned_le16(ip);
			ip += 2;
			far += next >> 2;
			next &= 3;
			if (far == 0) {
				/* The end marker: a far match of length 3, distance 16384. */
				*out_len = (size_t)(op - out);
				if (t != 3)
					return LZO_E_ERROR;
				return ip == ip_end ? LZO_E_OK :
				       ip < ip_end  ? LZO_E_INPUT_NOT_CONSUMED :
						      LZO_E_INPUT_OVERRUN;
			}
			dist = far + M3_MAX_OFFSET;
		}

		/* The match: t bytes from dist back. */
		TEST_LB(dist);
		if (dist >= 8 && HAVE_OP(t + 15)) {
			/* Eight-byte pieces in order repeat overlapping sources correctly. */
			const u8 *m_pos = op - dist;
			u8 *oe = op + t;
			do {
				copy16(op, m_pos);
				op += 16;
				m_pos += 16;
			} while (op < oe);
			op = oe;
		} else {
			/*
			 * Near the end of the room, or a run of period below 8
			 * (zero fill, repeated words): no slack is written.
			 * A short period first lays down eight bytes one by
			 * one; from there the nearest multiple of dist at least
			 * 8 back holds the same bytes, and as it is below
			 * 8 + dist its source lies inside what was produced.
			 */
			NEED_OP(t);
			const u8 *m_pos = op - dist;
			u8 *const oe = op + t;
			if (dist < 8 && t >= 16) {
				for (int k = 0; k < 8; k++)
					op[k] = m_pos[k];
				op += 8;
				m_pos = op - dist * ((8 + dist - 1) / dist);
			}
			if (op - m_pos >= 8) {
				while (oe - op >= 8) {
					copy8(op, m_pos);
					op += 8;
					m_pos += 8;
				}
			}
			while (op < oe)
				*op++ = *m_pos++;
		}

	match_next:
		/* 0 to 3 literals follow a match; their count is the next state. */
		t = next;
		if (HAVE_IP(6) && HAVE_OP(4)) {
			copy4(op, ip);
			op += t;
			ip += t;
		} else {
			NEED_IP(t + 3);
			NEED_OP(t);
			while (t > 0) {
				*op++ = *ip++;
				t--;
			}
		}
		if (next == 0)
			continue;

		/* S = 1..3: below 16, two bytes from near behind. */
		t = *ip++;
		if (t >= 16)
			goto match;
		next = t & 3;
		dist = 1 + (t >> 2) + ((size_t)*ip++ << 2);
		TEST_LB(dist);
		NEED_OP(2);
		{
			const u8 *m_pos = op - dist;
			op[0] = m_pos[0];
			op[1] = m_pos[1];
			op += 2;
		}
		goto match_next;
	}

input_overrun:
	err = LZO_E_INPUT_OVERRUN;
	goto out;
output_overrun:
	err = LZO_E_OUTPUT_OVERRUN;
	goto out;
lookbehind_overrun:
	err = LZO_E_LOOKBEHIND_OVERRUN;
	goto out;
error:
	err = LZO_E_ERROR;
out:
	*out_len = (size_t)(op - out);
	return err;

#undef HAVE_IP
#undef HAVE_OP
#undef NEED_IP
#undef NEED_OP
#undef TEST_LB
#undef READ_EXTENSION
}
