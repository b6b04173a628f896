/*
 * Hex dumps. A row is formatted into the caller's buffer without overrun;
 * when it does not fit, the length it would need is returned so that the
 * caller can size the buffer. Groups of 2, 4 and 8 bytes are read as
 * big-endian values, which on this processor is their native order, so the
 * digits always follow memory order.
 */
#include <zelvo/hexdump.h>
#include <zelvo/ctype.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/unaligned.h>

// Turns memory into rows of hex digits, with an optional column of printable characters.
// hex_dump_to_buffer formats one row into the caller's buffer and returns its length without the
// terminator, or the length it would need when the buffer is too small. print_hex_dump cuts a
// longer range into rows, has each one formatted into a stack buffer and logs it with a prefix
// chosen by prefix_type.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	int ngroups, ascii_column;
	size_t lx = 0;
	size_t j;
	int ret;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > (size_t)rowsize)
		len = (size_t)rowsize;
	if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	// A row that does not divide into whole groups falls back to single bytes: 10 bytes in groups
	// of 4 would leave 2 over.
	if (len % (size_t)groupsize)
		groupsize = 1;

	ngroups = (int)len / groupsize;
	// For 16 bytes in single-byte groups this is 32 + 16 + 1 = 49: a full row of digits ends at
	// 47, so two spaces precede the text.
	ascii_column = rowsize * 2 + rowsize / groupsize + 1;

	if (!linebuflen)
		goto overflow1;
	if (!len)
		goto nil;

	if (groupsize > 1) {
		for (int g = 0; g < ngroups; g++) {
			const u8 *p = ptr + g * groupsize;
			const char *sep = g ? " " : "";
			size_t room = linebuflen - lx;

			if (groupsize == 8)
				ret = snprintf(linebuf + lx, room, "%s%16.16llx", sep, get_unaligned_be64(p));
			else if (groupsize == 4)
				ret = snprintf(linebuf + lx, room, "%s%8.8x", sep, get_unaligned_be32(p));
			else
				ret = snprintf(linebuf + lx, room, "%s%4.4x", sep, get_unaligned_be16(p));
			// snprintf returns the untruncated length, so a result equal to room already means the
			// last digit gave way to the terminator.
			if ((size_t)ret >= room)
				goto overflow1;
			lx += (size_t)ret;
		}
	} else {
		for (j = 0; j < len; j++) {
			u8 ch = ptr[j];

			// One more character and the terminator must both fit.
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = hex_asc_hi(ch);
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = hex_asc_lo(ch);
			if (linebuflen < lx + 2)
				goto overflow2;
			linebuf[lx++] = ' ';
		}
		if (j)
			lx--;
	}
	if (!ascii)
		goto nil;

	while (lx < (size_t)ascii_column) {
		if (linebuflen < lx + 2)
			goto overflow2;
		linebuf[lx++] = ' ';
	}
	for (j = 0; j < len; j++) {
		u8 ch = ptr[j];

		if (linebuflen < lx + 2)
			goto overflow2;
		linebuf[lx++] = (isascii(ch) && isprint(ch)) ? (char)ch : '.';
	}
nil:
	linebuf[lx] = '\0';
	return (int)lx;
overflow2:
	linebuf[lx++] = '\0';
overflow1:
	return ascii ? ascii_column + (int)len : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	char linebuf[32 * 3 + 2 + 32 + 1];

	// Must agree with the row size hex_dump_to_buffer settles on, or the loop would skip or repeat
	// bytes.
	if (rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += (size_t)rowsize) {
		size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);

		switch (prefix_type) {
		case HEXDUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case HEXDUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}
