/*
 * The formatter's decoded directive and its renderers (lib/vsprintf.cpp),
 * shared with the pointer extensions (lib/vsprintf_*.cpp) and the binary
 * printf. Every renderer takes the write position and the end of the buffer
 * and returns the new position: characters are stored only below the end,
 * but the position always advances, so the final position gives the length
 * needed.
 */
#pragma once

#include <zelvo/types.h>

/* Directive kinds; a signed integer kind is the unsigned one plus FMT_SIGN. */
enum format_kind {
	SPEC_LITERAL = 0,
	SPEC_WIDTH_ARG,
	SPEC_PRECISION_ARG,
	SPEC_CHAR,
	SPEC_STR,
	SPEC_PTR,
	SPEC_PERCENT,
	SPEC_INVALID,
	SPEC_LONG_LONG,
	SPEC_ULONG,
	SPEC_LONG,
	SPEC_UBYTE,
	SPEC_BYTE,
	SPEC_USHORT,
	SPEC_SHORT,
	SPEC_UINT,
	SPEC_INT,
	SPEC_SIZE,
	SPEC_PTRDIFF,
};

/* Flag bits. */
#define FMT_SIGN 1
#define FMT_LEFT 2
#define FMT_PLUS 4
#define FMT_SPACE 8
#define FMT_ZEROPAD 16
#define FMT_SMALL 32
#define FMT_SPECIAL 64

/* The widths of the fields bound the width and the precision. */
#define FIELD_WIDTH_MAX ((1 << 23) - 1)
#define PRECISION_MAX ((1 << 15) - 1)

struct format_spec {
	unsigned int kind : 8;
	signed int field_width : 24;
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;
};
static_assert(sizeof(struct format_spec) == 8, "a directive fits in 64 bits");

int parse_format_spec(const char *fmt, struct format_spec *spec);
void set_width_from_arg(struct format_spec *spec, int width);
void set_precision_from_arg(struct format_spec *spec, int prec);

char *render_number(char *buf, char *end, unsigned long long num, struct format_spec spec);
char *render_hex_prefixed(char *buf, char *end, unsigned long long num, int size);
char *render_string(char *buf, char *end, const char *s, struct format_spec spec);
char *render_error_string(char *buf, char *end, const char *s, struct format_spec spec);
int check_pointer_text(char **buf, char *end, const void *ptr, struct format_spec spec);
char *pad_to_width(char *buf, int n, char *end, struct format_spec spec);

/* Decimal writers: digits least significant first; they return the end of the digits. */
char *emit_dec64(char *buf, unsigned long long n);
char *emit_dec_upto8(char *buf, unsigned int r);
unsigned int emit_dec4(char *buf, unsigned int x);

/* Decimal without width or precision, shared with the page-flag field table. */
extern const struct format_spec decimal_spec;

/* The %p dispatcher: fmt is the letter after the "p". */
char *render_pointer(const char *fmt, char *buf, char *end, void *ptr, struct format_spec spec);
char *render_raw_pointer(char *buf, char *end, const void *ptr, struct format_spec spec);
char *render_hashed_pointer(char *buf, char *end, const void *ptr, struct format_spec spec);
char *render_symbol(char *buf, char *end, void *ptr, struct format_spec spec, const char *fmt);
