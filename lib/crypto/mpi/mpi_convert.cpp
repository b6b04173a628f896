// Conversion of multi-precision integers from and to big-endian bytes,
// the bit-count-prefixed form, hexadecimal text, scatter-gather lists and
// the five printed formats. Every byte form puts the most significant byte
// first, whatever the order of the limbs in memory.
#include <zelvo/mpi.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/scatterlist.h>

#include "mpi_internal.h"

/* Bytes of the magnitude without leading zeros. */
static unsigned int mpi_byte_length(const struct mpi *a)
{
	unsigned int used = limb_normalized_size(a->limbs, a->used);
	if (!used)
		return 0;
	// Whole zero bytes of the top limb are taken off. A single limb 0x00012345 has 15 leading zero
	// bits, hence one zero byte and a length of 3.
	return used * MPI_LIMB_BYTES - limb_clz(a->limbs[used - 1]) / 8;
}

// Returns null both for input that is too long and for a failed allocation. Empty or all-zero
// input yields the number zero with no limbs.
struct mpi *mpi_read_raw_data(const void *xbuffer, size_t nbytes)
{
	const u8 *buffer = (const u8 *)xbuffer;

	// Dropping leading zeros makes the top limb nonzero and keeps zero bytes from counting towards
	// the size limit.
	while (nbytes > 0 && buffer[0] == 0) {
		buffer++;
		nbytes--;
	}
	// Compared as a byte count, so that huge lengths cannot wrap.
	if (nbytes > MPI_MAX_IMPORT_BITS / 8) {
		pr_info("MPI: mpi too large (%u bits)\n", (unsigned int)(nbytes * 8));
		return nullptr;
	}

	unsigned int nlimbs = (nbytes + MPI_LIMB_BYTES - 1) / MPI_LIMB_BYTES;
	struct mpi *val = mpi_alloc(nlimbs);
	if (!val)
		return nullptr;
	// The first byte is widened to 32 bits, so 24 of the leading zeros counted are not its own.
	// Bytes 01 FF give 16 - 31 + 24 = 9 bits. The test on nbytes also avoids __builtin_clz of 0,
	// which is undefined.
	val->bit_count = nbytes ? nbytes * 8 - __builtin_clz((unsigned int)buffer[0]) + 24 : 0;
	val->used = nlimbs;
	val->negative = 0;

	// Only the most significant limb may be partial: five bytes make two limbs, the upper taking
	// one byte and the lower four.
	unsigned int top = nbytes % MPI_LIMB_BYTES;
	if (!top)
		top = MPI_LIMB_BYTES;
	for (unsigned int i = nlimbs; i-- > 0;) {
		mpi_limb_t a = 0;
		for (unsigned int j = 0; j < top; j++)
			a = (a << 8) | *buffer++;
		val->limbs[i] = a;
		top = MPI_LIMB_BYTES;
	}
	return val;
}

// On entry *ret_nread is the number of bytes available, and on success the number consumed; on
// error it is left alone. Failures come back as error pointers, not null, so callers need IS_ERR.
struct mpi *mpi_read_from_buffer(const void *xbuffer, unsigned int *ret_nread)
{
	const u8 *buffer = (const u8 *)xbuffer;
	unsigned int nbytes = *ret_nread;

	if (nbytes < 2)
		return (struct mpi *)ERR_PTR(-EINVAL);
	unsigned int nbits = (buffer[0] << 8) | buffer[1];
	if (nbits > MPI_MAX_IMPORT_BITS) {
		pr_info("MPI: mpi too large (%u bits)\n", nbits);
		return (struct mpi *)ERR_PTR(-EINVAL);
	}
	// The prefix counts bits, so round up: 00 09 01 FF announces 9 bits, takes two bytes of number
	// and consumes four in all.
	unsigned int n = (nbits + 7) / 8;
	if (n + 2 > nbytes) {
		pr_info("MPI: mpi larger than buffer nbytes=%u ret_nread=%u\n", n, nbytes);
		return (struct mpi *)ERR_PTR(-EINVAL);
	}
	struct mpi *val = mpi_read_raw_data(buffer + 2, n);
	if (!val)
		return (struct mpi *)ERR_PTR(-ENOMEM);
	*ret_nread = n + 2;
	return val;
}

static int hex_digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Accepts an optional minus sign, then an optional lowercase 0x, then hex digits up to the
// terminator; no digits at all gives zero. Leading zero digits can leave high zero limbs, which
// mpi_scanval trims afterwards. A bad digit leaves val cleared.
int mpi_fromstr(struct mpi *val, const char *str)
{
	u32 negative = 0;

	if (*str == '-') {
		negative = 1;
		str++;
	}
	if (str[0] == '0' && str[1] == 'x')
		str += 2;

	// Counting stops one past the limit, so an endless text costs no more.
	size_t ndigits = 0;
	while (ndigits <= MPI_MAX_SCAN_CHARS && str[ndigits])
		ndigits++;
	if (ndigits > MPI_MAX_SCAN_CHARS) {
		mpi_clear(val);
		return -EINVAL;
	}

	unsigned int nbytes = (ndigits + 1) / 2;
	unsigned int nlimbs = (nbytes + MPI_LIMB_BYTES - 1) / MPI_LIMB_BYTES;
	if (mpi_grow(val, nlimbs)) {
		mpi_clear(val);
		val->negative = 0;
		return -ENOMEM;
	}
	val->used = nlimbs;
	val->negative = negative;
	if (!nlimbs)
		return 0;

	unsigned int top = nbytes % MPI_LIMB_BYTES;
	if (!top)
		top = MPI_LIMB_BYTES;
	// With an odd digit count the first byte has no high digit. "abc" has nbytes = 2 and is read
	// as 0a, bc.
	bool odd = ndigits & 1;
	for (unsigned int i = nlimbs; i-- > 0;) {
		mpi_limb_t a = 0;
		for (unsigned int j = 0; j < top; j++) {
			int hi = 0, lo;
			if (odd) {
				odd = false;
			} else {
				hi = hex_digit_value(*str++);
				if (hi < 0)
					goto bad;
			}
			lo = hex_digit_value(*str++);
			if (lo < 0)
				goto bad;
			a = (a << 8) | (mpi_limb_t)(hi << 4 | lo);
		}
		val->limbs[i] = a;
		top = MPI_LIMB_BYTES;
	}
	return 0;

bad:
	mpi_clear(val);
	val->negative = 0;
	return -EINVAL;
}

// Null stands for malformed text as well as lack of memory. The caller owns the result.
struct mpi *mpi_scanval(const char *string)
{
	struct mpi *a = mpi_alloc(0);
	if (!a)
		return nullptr;
	if (mpi_fromstr(a, string)) {
		mpi_free(a);
		return nullptr;
	}
	mpi_normalize(a);
	return a;
}

int mpi_read_buffer(struct mpi *a, u8 *buf, unsigned int buf_len, unsigned int *nbytes, int *sign)
{
	if (!buf || !nbytes)
		return -EINVAL;
	if (sign)
		*sign = a->negative;

	// The length is reported before the room check, so a caller that gets -EOVERFLOW learns the
	// size it needs.
	unsigned int n = mpi_byte_length(a);
	*nbytes = n;
	if (buf_len < n)
		return -EOVERFLOW;

	// Bytes from the most significant down, leading zeros left out.
	for (unsigned int i = n; i-- > 0;) {
		// Byte i is counted from the least significant end: i = 5 is bits 8 to 15 of limb 1.
		mpi_limb_t limb = a->limbs[i / MPI_LIMB_BYTES];
		*buf++ = (u8)(limb >> (8 * (i % MPI_LIMB_BYTES)));
	}
	return 0;
}

// The caller frees the result with kfree. The buffer is sized from used, which is at least the
// real length stored in *nbytes, so high zero limbs merely leave spare room at its end.
void *mpi_get_buffer(struct mpi *a, unsigned int *nbytes, int *sign)
{
	if (!nbytes)
		return nullptr;
	unsigned int n = a->used * MPI_LIMB_BYTES;
	// Zero still gets a one-byte buffer, so null is left to mean failure.
	u8 *buf = (u8 *)kmalloc(n ? n : 1, GFP_KERNEL);
	if (!buf)
		return nullptr;
	if (mpi_read_buffer(a, buf, n, nbytes, sign)) {
		kfree(buf);
		return nullptr;
	}
	return buf;
}

int mpi_write_to_sgl(struct mpi *a, struct scatterlist *sgl, unsigned int nbytes, int *sign)
{
	struct sg_mapping_iter miter;

	if (sign)
		*sign = a->negative;
	// The number's real byte length decides whether it fits: high zero
	// bytes of the top limb need no room.
	unsigned int n = mpi_byte_length(a);
	if (nbytes < n)
		return -EOVERFLOW;
	int nents = sg_nents_for_len(sgl, nbytes);
	if (nents < 0)
		return -EINVAL;

	// Right-aligned: nbytes - n zero bytes, then the magnitude from the top.
	sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC | SG_MITER_TO_SG);
	u8 *out = nullptr;
	size_t room = 0;
	int err = 0;
	for (unsigned int i = 0; i < nbytes && !err; i++) {
		// A loop, because a mapped piece might be empty. Running out of pieces sets err, which
		// ends the outer loop as well.
		while (!room) {
			if (!sg_miter_next(&miter)) {
				err = -EINVAL;
				break;
			}
			out = (u8 *)miter.addr;
			room = miter.length;
		}
		if (err)
			break;
		u8 byte = 0;
		// With nbytes = 4 and n = 2, positions 0 and 1 get zeros, then k runs 1, 0.
		if (i >= nbytes - n) {
			unsigned int k = nbytes - 1 - i; // byte index from the least significant
			byte = (u8)(a->limbs[k / MPI_LIMB_BYTES] >> (8 * (k % MPI_LIMB_BYTES)));
		}
		*out++ = byte;
		room--;
	}
	sg_miter_stop(&miter);
	return err;
}

// Reads the list in two passes with one iterator: the first finds the first nonzero byte, and with
// it the size to allocate, and the second packs the bytes into limbs.
struct mpi *mpi_read_raw_from_sgl(struct scatterlist *sgl, unsigned int nbytes)
{
	struct sg_mapping_iter miter;
	int ents = sg_nents_for_len(sgl, nbytes);
	if (ents < 0)
		return nullptr;

	// Skip leading zero bytes; leave the iterator at the first other one.
	sg_miter_start(&miter, sgl, ents, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
	unsigned int n = nbytes;
	u8 first = 0;
	while (n) {
		if (!sg_miter_next(&miter)) {
			sg_miter_stop(&miter);
			return nullptr;
		}
		const u8 *b = (const u8 *)miter.addr;
		size_t len = miter.length < n ? miter.length : n;
		size_t z = 0;
		while (z < len && !b[z])
			z++;
		n -= z;
		if (z < len) {
			first = b[z];
			// Marks just the zeros as used, so that after the stop below the next sg_miter_next
			// begins at this byte.
			miter.consumed = z;
			break;
		}
	}
	// Nothing may sleep while a piece is mapped: stop before logging or
	// allocating, and resume at the same byte afterwards.
	sg_miter_stop(&miter);
	if (n > MPI_MAX_IMPORT_BITS / 8) {
		pr_info("MPI: mpi too large (%u bits)\n", n * 8);
		return nullptr;
	}

	unsigned int nlimbs = (n + MPI_LIMB_BYTES - 1) / MPI_LIMB_BYTES;
	struct mpi *val = mpi_alloc(nlimbs);
	if (!val)
		return nullptr;
	val->bit_count = n ? n * 8 - __builtin_clz((unsigned int)first) + 24 : 0;
	val->used = nlimbs;
	val->negative = 0;
	if (!n)
		return val;

	unsigned int in_limb = n % MPI_LIMB_BYTES ? n % MPI_LIMB_BYTES : MPI_LIMB_BYTES;
	unsigned int j = nlimbs, k = 0;
	mpi_limb_t acc = 0;
	while (n) {
		if (!sg_miter_next(&miter)) {
			sg_miter_stop(&miter);
			mpi_free(val);
			return nullptr;
		}
		const u8 *b = (const u8 *)miter.addr;
		size_t len = miter.length < n ? miter.length : n;
		for (size_t i = 0; i < len; i++) {
			acc = (acc << 8) | b[i];
			// acc and k live outside the piece loop, so a limb may straddle two pieces. Only the
			// first limb can be short; later ones take a full set of bytes.
			if (++k == in_limb) {
				val->limbs[--j] = acc;
				acc = 0;
				k = 0;
				in_limb = MPI_LIMB_BYTES;
			}
		}
		miter.consumed = len;
		n -= len;
	}
	sg_miter_stop(&miter);
	return val;
}

// Forms the two's complement of a big-endian number in place, keeping its length. 01 80 becomes FE
// 80: zeros after the last nonzero byte stay, that byte is negated, and those before it are
// inverted. All-zero input is unchanged.
void mpi_bytes_negate(u8 *bytes, size_t n)
{
	size_t last = n;
	for (size_t i = n; i-- > 0;) {
		if (bytes[i]) {
			last = i;
			break;
		}
	}
	if (last == n)
		return;
	// Keep the lowest set bit and those below it, invert the bits above.
	u8 b = bytes[last];
	u8 lowest = b & (u8)-b;
	bytes[last] = (u8)((~b & ~(lowest | (lowest - 1))) | lowest);
	for (size_t i = 0; i < last; i++)
		bytes[i] = ~bytes[i];
}

static const char mpi_hex_upper[] = "0123456789ABCDEF";

// With a null buffer only the required size is computed and stored in *nwritten, so callers can
// ask first and allocate later. On an error return *nwritten is 0.
int mpi_print(enum mpi_format format, unsigned char *buffer, size_t buflen, size_t *nwritten, struct mpi *a)
{
	size_t dummy;
	unsigned int nbits = mpi_get_nbits(a);
	// A zero with its sign flag set prints as plain zero.
	bool negative = a->negative && nbits;

	if (!nwritten)
		nwritten = &dummy;
	*nwritten = 0;
	if (format < MPI_FORMAT_SIGNED || format > MPI_FORMAT_UNSIGNED)
		return -EINVAL;

	unsigned int mag = (nbits + 7) / 8;
	switch (format) {
	case MPI_FORMAT_SIGNED:
	case MPI_FORMAT_SSH: {
		unsigned int n;
		u8 *tmp = (u8 *)mpi_get_buffer(a, &n, nullptr);
		if (!tmp)
			return -EINVAL;
		bool extra = false;
		u8 extra_byte = 0;
		// The top bit must agree with the sign, or one more byte is put in front. 128 becomes 00
		// 80, -128 is 80 alone, and -255 negates to 01 and so becomes FF 01.
		if (negative) {
			mpi_bytes_negate(tmp, n);
			if (n && !(tmp[0] & 0x80)) {
				extra = true;
				extra_byte = 0xff;
			}
		} else if (n && (tmp[0] & 0x80)) {
			extra = true;
		}
		size_t len = n + extra;
		// The four-byte SSH length counts the sign byte but not itself: 128 is written as 00 00 00
		// 02 00 80, so need is 6.
		size_t need = len + (format == MPI_FORMAT_SSH ? 4 : 0);
		if (buffer && need > buflen) {
			kfree(tmp);
			return -E2BIG;
		}
		if (buffer) {
			unsigned char *s = buffer;
			if (format == MPI_FORMAT_SSH) {
				*s++ = (u8)(len >> 24);
				*s++ = (u8)(len >> 16);
				*s++ = (u8)(len >> 8);
				*s++ = (u8)len;
			}
			if (extra)
				*s++ = extra_byte;
			memcpy(s, tmp, n);
		}
		kfree(tmp);
		*nwritten = need;
		return 0;
	}
	case MPI_FORMAT_OPENPGP: {
		if (negative)
			return -EINVAL;
		// Two bytes of bit count precede the magnitude, the layout mpi_read_from_buffer parses.
		// The format has no place for a sign.
		size_t need = mag + 2;
		if (buffer) {
			if (need > buflen)
				return -E2BIG;
			unsigned int n;
			buffer[0] = (u8)(nbits >> 8);
			buffer[1] = (u8)nbits;
			if (mpi_read_buffer(a, buffer + 2, mag, &n, nullptr))
				return -EINVAL;
		}
		*nwritten = need;
		return 0;
	}
	case MPI_FORMAT_HEX: {
		// A length divisible by 8 means the first byte has its top bit set, so 00 goes in front to
		// keep it from reading as negative. 255 prints as 00FF, needing 5 bytes with the
		// terminator; zero prints as 00.
		bool prefix = !nbits || (nbits % 8 == 0);
		size_t need = 2 * mag + 1 + negative + (prefix ? 2 : 0);
		if (buffer) {
			if (need > buflen)
				return -E2BIG;
			unsigned int n;
			u8 *tmp = (u8 *)mpi_get_buffer(a, &n, nullptr);
			if (!tmp)
				return -EINVAL;
			unsigned char *s = buffer;
			if (negative)
				*s++ = '-';
			if (prefix) {
				*s++ = '0';
				*s++ = '0';
			}
			for (unsigned int i = 0; i < n; i++) {
				*s++ = mpi_hex_upper[tmp[i] >> 4];
				*s++ = mpi_hex_upper[tmp[i] & 15];
			}
			*s = 0;
			kfree(tmp);
		}
		*nwritten = need;
		return 0;
	}
	case MPI_FORMAT_UNSIGNED: {
		// Writes the bare magnitude, so a negative number loses its sign without an error, and
		// zero writes no bytes.
		if (buffer) {
			if (mag > buflen)
				return -E2BIG;
			unsigned int n;
			if (mpi_read_buffer(a, buffer, mag, &n, nullptr))
				return -EINVAL;
		}
		*nwritten = mag;
		return 0;
	}
	}
	return -EINVAL;
}
