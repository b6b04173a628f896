/*
 * Pointer extensions that print sets of bits: bitmaps as masks or lists
 * (%pb, %pbl) and named flag sets (%pG: page flags and types, VMA and
 * allocation flags).
 */
#include "vsprintf_internal.h"
#include <zelvo/bitmap.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/mmdebug.h>

/* ---- Bitmaps ------------------------------------------------------------------- */

char *render_bitmap_mask(char *buf, char *end, const unsigned long *bitmap, struct format_spec spec)
{
	int nr_bits = max_t(int, spec.field_width, 0);
	// The top chunk takes the bits left over from whole groups of 32, or a full 32 when none are
	// left. With 36 bits chunksz starts at 4, giving one digit, a comma and eight digits; with
	// zero bits the loop never runs.
	int chunksz = nr_bits & 31 ? nr_bits & 31 : 32;
	bool first = true;

	if (check_pointer_text(&buf, end, bitmap, spec))
		return buf;

	/* Chunks of 32 bits from the most significant down; the top one may be short. */
	for (int i = ALIGN(nr_bits, 32) - 32; i >= 0; i -= 32) {
		unsigned long val = bitmap[i / 32];
		struct format_spec digits = make_spec(DIV_ROUND_UP(chunksz, 4),
						      FMT_SMALL | FMT_ZEROPAD, 16, -1);

		// A shift by 32 would be undefined where long has 32 bits, so a full chunk skips the mask.
		// In a short chunk the mask drops bits beyond nr_bits, which could otherwise add digits.
		if (chunksz < 32)
			val &= (1UL << chunksz) - 1;
		if (!first)
			put(buf, end, ',');
		first = false;
		buf = render_number(buf, end, val, digits);
		chunksz = 32;
	}
	return buf;
}

// Walks the runs of set bits, printing a lone bit as one number and a longer run as its first and
// last. Bits 0 to 3 and 7 come out as 0-3,7. As in the mask form, the bit count arrives in the
// field width.
char *render_bitmap_list(char *buf, char *end, const unsigned long *bitmap, struct format_spec spec)
{
	unsigned int nr_bits = (unsigned int)max_t(int, spec.field_width, 0);
	bool first = true;
	unsigned int rbot, rtop;

	if (check_pointer_text(&buf, end, bitmap, spec))
		return buf;

	for (rbot = (unsigned int)find_next_bit(bitmap, nr_bits, 0); rbot < nr_bits;
	     rbot = (unsigned int)find_next_bit(bitmap, nr_bits, rtop + 1)) {
		rtop = (unsigned int)find_next_zero_bit(bitmap, nr_bits, rbot + 1);
		if (!first)
			put(buf, end, ',');
		first = false;
		buf = render_number(buf, end, rbot, decimal_spec);
		if (rtop - 1 > rbot) {
			put(buf, end, '-');
			buf = render_number(buf, end, rtop - 1, decimal_spec);
		}
		if (rtop >= nr_bits)
			break;
	}
	return buf;
}

/* ---- Flag sets ------------------------------------------------------------------- */

static char *format_flag_names(char *buf, char *end, unsigned long flags,
			       const struct trace_print_flags *names)
{
	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;

		// A mask of several bits matches when all of them are set, and its bits are then cleared,
		// so a combined entry has to stand before entries for its parts.
		if ((flags & mask) != mask)
			continue;
		buf = render_string(buf, end, names->name, plain_string_spec);
		flags &= ~mask;
		// Bits still set will print as a later name or as the closing hex number, so the separator
		// is never left dangling.
		if (flags)
			put(buf, end, '|');
	}
	if (flags)
		buf = render_number(buf, end, flags, hex_flags_spec);
	return buf;
}

static char *render_page_flags(char *buf, char *end, unsigned long flags)
{
	// Bits outside the low 22 are kept from format_flag_names, which would print them as leftover
	// hex.
	unsigned long main_flags = flags & 0x3FFFFF;
	char *start;

	buf = render_number(buf, end, flags, hex_flags_spec);
	put(buf, end, '(');
	start = buf;
	buf = format_flag_names(buf, end, main_flags, page_flag_names);
	for (int i = 0; i < (int)ARRAY_SIZE(page_flag_fields); i++) {
		const struct page_flag_field *field = &page_flag_fields[i];

		if (!field->width)
			continue;
		// buf advances even when the output is full, so comparing it with start tells whether a
		// name or field came before.
		if (buf != start)
			put(buf, end, '|');
		buf = render_string(buf, end, field->name, plain_string_spec);
		put(buf, end, '=');
		buf = render_number(buf, end, (flags >> field->shift) & field->mask, *field->spec);
	}
	put(buf, end, ')');
	return buf;
}

static char *render_page_type(char *buf, char *end, unsigned int page_type)
{
	buf = render_number(buf, end, page_type, hex_flags_spec);
	put(buf, end, '(');
	// A type bit counts as present when it is clear, hence the inversion. 0xffffff7f is -129 as an
	// int, so bit 0x80 is looked up; 0xffffffff is -1 and leaves the parentheses empty.
	if ((int)page_type < -128)
		buf = format_flag_names(buf, end, ~page_type, page_type_names);
	put(buf, end, ')');
	return buf;
}

char *render_flags(char *buf, char *end, const void *flags_ptr, struct format_spec spec,
		   const char *fmt)
{
	unsigned long flags;

	if (check_pointer_text(&buf, end, flags_ptr, spec))
		return buf;

	switch (fmt[1]) {
	case 'p':
		return render_page_flags(buf, end, *(const unsigned long *)flags_ptr);
	case 't':
		return render_page_type(buf, end, *(const unsigned int *)flags_ptr);
	case 'v':
		flags = *(const unsigned long *)flags_ptr;
		return format_flag_names(buf, end, flags, vma_flag_names);
	case 'g':
		flags = *(const gfp_t *)flags_ptr;
		return format_flag_names(buf, end, flags, gfp_flag_names);
	default:
		return render_error_string(buf, end, "(%pG?)", spec);
	}
}
