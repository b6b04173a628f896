/*
 * What the formatter's files share beyond <zelvo/printf_directive.h>: the
 * bounded character store, the fixed directives the extensions print with,
 * and the pointer extensions the %p dispatcher (lib/vsprintf.cpp) calls,
 * grouped by the file that renders them.
 */
#pragma once

#include <zelvo/printf_directive.h>
#include <zelvo/string.h>

struct block_device;
struct dentry;
struct device_node;
struct file;
struct fwnode_handle;
struct resource;

/* Stores c when there is room; the position always advances. */
static inline void put(char *&buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	++buf;
}

/* Writes a NUL-terminated text into a scratch buffer, never past its end. */
static inline char *put_text(char *p, char *pend, const char *s)
{
	while (*s)
		put(p, pend, *s++);
	return p;
}

/* Ends a scratch text: the NUL goes at p, or on the last byte when p ran past. */
static inline void end_scratch(char *p, char *pend)
{
	if (p < pend)
		*p = '\0';
	else
		pend[-1] = '\0';
}

/* Copies the n bytes at s where they fit; the position advances by n. */
static inline char *put_bytes(char *buf, char *end, const char *s, size_t n)
{
	if (buf < end)
		memcpy(buf, s, n < (size_t)(end - buf) ? n : (size_t)(end - buf));
	return buf + n;
}

/* A %c directive: the character, padded to the field width. */
static inline char *render_char(char *buf, char *end, char c, struct format_spec spec)
{
	int width = spec.field_width;

	if (!(spec.flags & FMT_LEFT))
		while (--width > 0)
			put(buf, end, ' ');
	put(buf, end, c);
	while (--width > 0)
		put(buf, end, ' ');
	return buf;
}

/* The end of a buffer; a size that wraps past the top ends at the highest address. */
static inline char *buffer_end(char *buf, size_t size)
{
	unsigned long e = (unsigned long)buf + size;
	if (e < (unsigned long)buf)
		e = ~0UL;
	return (char *)e;
}

/* Fixed directives for the numbers and names the extensions print. */
constexpr format_spec make_spec(int width, unsigned int flags, unsigned int base, int prec)
{
	format_spec s{};
	s.kind = SPEC_LITERAL;
	s.field_width = width;
	s.flags = flags;
	s.base = base;
	s.precision = prec;
	return s;
}

inline constexpr format_spec decimal4_spec = make_spec(4, FMT_ZEROPAD, 10, -1);
inline constexpr format_spec decimal2_spec = make_spec(2, FMT_ZEROPAD, 10, -1);
inline constexpr format_spec hex_flags_spec = make_spec(0, FMT_SPECIAL | FMT_SMALL, 16, -1);
inline constexpr format_spec plain_string_spec = make_spec(-1, 0, 0, -1);

/* Addresses and symbols (lib/vsprintf_addr.cpp). */
char *render_restricted_pointer(char *buf, char *end, const void *ptr, struct format_spec spec);
char *render_address_value(char *buf, char *end, const void *addr, struct format_spec spec,
			   const char *fmt);
char *render_resource(char *buf, char *end, const struct resource *res, struct format_spec spec,
		      const char *fmt);
char *render_error_pointer(char *buf, char *end, void *ptr, struct format_spec spec);

/* Buffers and strings behind pointers (lib/vsprintf_buf.cpp). */
char *render_hex_bytes(char *buf, char *end, const u8 *addr, struct format_spec spec,
		       const char *fmt);
char *render_escaped(char *buf, char *end, const u8 *addr, struct format_spec spec,
		     const char *fmt);
char *render_uuid(char *buf, char *end, const u8 *addr, struct format_spec spec, const char *fmt);
char *render_fourcc(char *buf, char *end, const u32 *fourcc, struct format_spec spec,
		    const char *fmt);
char *render_kernel_or_user_string(char *buf, char *end, const void *ptr, struct format_spec spec,
				   const char *fmt);

/* Network addresses and device features (lib/vsprintf_net.cpp). */
char *render_mac(char *buf, char *end, const u8 *addr, struct format_spec spec, const char *fmt);
char *render_ip_addr(char *buf, char *end, const void *ptr, struct format_spec spec,
		     const char *fmt);
char *render_netdev_features(char *buf, char *end, const void *addr, struct format_spec spec,
			     const char *fmt);

/* File-system and block-device names (lib/vsprintf_fs.cpp). */
char *render_dentry_name(char *buf, char *end, const struct dentry *d, struct format_spec spec,
			 const char *fmt);
char *render_file_name(char *buf, char *end, const struct file *f, struct format_spec spec,
		       const char *fmt);
char *render_block_device(char *buf, char *end, const struct block_device *bdev,
			  struct format_spec spec, const char *fmt);

/* Device-tree and firmware nodes (lib/vsprintf_of.cpp). */
char *render_device_node(char *buf, char *end, struct device_node *dn, struct format_spec spec,
			 const char *fmt);
char *render_fwnode(char *buf, char *end, struct fwnode_handle *fwnode, struct format_spec spec,
		    const char *fmt);

/* Times (lib/vsprintf_time.cpp). */
char *render_time(char *buf, char *end, const void *ptr, struct format_spec spec, const char *fmt);

/* Flag sets and bitmaps (lib/vsprintf_flags.cpp). */
char *render_flags(char *buf, char *end, const void *flags_ptr, struct format_spec spec,
		   const char *fmt);
char *render_bitmap_mask(char *buf, char *end, const unsigned long *bitmap,
			 struct format_spec spec);
char *render_bitmap_list(char *buf, char *end, const unsigned long *bitmap,
			 struct format_spec spec);
