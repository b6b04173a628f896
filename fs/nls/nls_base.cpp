// Character-set tables: a registry searched by name, loading the module
// "nls_<name>" when a set is missing, the built-in ISO 8859-1 table, and
// the UTF-8, UTF-16 and UTF-32 conversions the tables' users need.
#include <zelvo/nls.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/kmod.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>

// One row per sequence length, walked in order.
struct utf8_table {
	int cmask;
	int cval;
	int shift;
	long lmask;
	long lval;
};

static const struct utf8_table utf8_table[] = {
	{0x80, 0x00, 0 * 6, 0x7F, 0},
	{0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
	{0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
	{0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
	{0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
	{0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
	{0, 0, 0, 0, 0},
};

#define UNICODE_MAX 0x0010ffff
#define PLANE_SIZE 0x00010000
#define SURROGATE_MASK 0xfffff800
#define SURROGATE_PAIR 0x0000d800
#define SURROGATE_LOW 0x00000400
#define SURROGATE_BITS 0x000003ff

static bool unicode_invalid(unsigned long l)
{
	return l > UNICODE_MAX || (l & SURROGATE_MASK) == SURROGATE_PAIR;
}

int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu)
{
	unsigned long l;
	int c0, c, nc;
	const struct utf8_table *t;

	nc = 0;
	c0 = *s;
	l = (unsigned long)c0;
	for (t = utf8_table; t->cmask; t++) {
		nc++;
		if ((c0 & t->cmask) == t->cval) {
			l &= (unsigned long)t->lmask;
			if (l < (unsigned long)t->lval || unicode_invalid(l))
				return -1;
			*pu = (unicode_t)l;
			return nc;
		}
		if (inlen <= nc)
			return -1;
		s++;
		c = (*s ^ 0x80) & 0xFF;
		if (c & 0xC0)
			return -1;
		l = (l << 6) | (unsigned long)c;
	}
	return -1;
}

int utf32_to_utf8(unicode_t u, u8 *s, int maxout)
{
	unsigned long l;
	int c, nc;
	const struct utf8_table *t;

	if (!s)
		return 0;
	l = u;
	if (unicode_invalid(l))
		return -1;
	nc = 0;
	for (t = utf8_table; t->cmask && maxout; t++, maxout--) {
		nc++;
		if (l <= (unsigned long)t->lmask) {
			c = t->shift;
			*s = (u8)(t->cval | (int)(l >> c));
			while (c > 0) {
				c -= 6;
				s++;
				*s = (u8)(0x80 | ((l >> c) & 0x3F));
			}
			return nc;
		}
	}
	return -1;
}

static void put_utf16(u16 *s, unsigned int c, enum utf16_endian endian)
{
	switch (endian) {
	default:
		*s = (u16)c;
		break;
	case UTF16_LITTLE_ENDIAN:
		*s = (u16)cpu_to_le16((u16)c);
		break;
	case UTF16_BIG_ENDIAN:
		*s = (u16)cpu_to_be16((u16)c);
		break;
	}
}

static unsigned long get_utf16(unsigned int c, enum utf16_endian endian)
{
	switch (endian) {
	default:
		return c;
	case UTF16_LITTLE_ENDIAN:
		return le16_to_cpu((u16)c);
	case UTF16_BIG_ENDIAN:
		return be16_to_cpu((u16)c);
	}
}

int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, u16 *pwcs, int maxout)
{
	u16 *op = pwcs;
	int size;
	unicode_t u;

	while (inlen > 0 && maxout > 0 && *s) {
		if (*s & 0x80) {
			size = utf8_to_utf32(s, inlen, &u);
			if (size < 0)
				return -EINVAL;
			s += size;
			inlen -= size;
			if (u >= PLANE_SIZE) {
				if (maxout < 2)
					break;
				u -= PLANE_SIZE;
				put_utf16(op++, SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS), endian);
				put_utf16(op++, SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS), endian);
				maxout -= 2;
			} else {
				put_utf16(op++, u, endian);
				maxout--;
			}
		} else {
			put_utf16(op++, *s++, endian);
			inlen--;
			maxout--;
		}
	}
	return (int)(op - pwcs);
}

int utf16s_to_utf8s(const u16 *pwcs, int inlen, enum utf16_endian endian, u8 *s, int maxout)
{
	u8 *op = s;
	int size;
	unsigned long u, v;

	while (inlen > 0 && maxout > 0) {
		u = get_utf16(*pwcs, endian);
		if (!u)
			break;
		pwcs++;
		inlen--;
		if (u > 0x7f) {
			if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
				if (u & SURROGATE_LOW) {
					// A low half on its own names nothing.
					continue;
				}
				if (inlen <= 0)
					break;
				v = get_utf16(*pwcs, endian);
				if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & SURROGATE_LOW)) {
					// A high half without its low one: the next unit is read as it is.
					continue;
				}
				u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
				pwcs++;
				inlen--;
			}
			size = utf32_to_utf8((unicode_t)u, op, maxout);
			if (size == -1) {
				// Too big for the room left: skipped.
			} else {
				op += size;
				maxout -= size;
			}
		} else {
			*op++ = (u8)u;
			maxout--;
		}
	}
	return (int)(op - s);
}

/* ---- The built-in table: ISO 8859-1 ---- */

// Bytes are the code points of equal value; byte 0 maps to nothing.
static int uni2char(u16 uni, unsigned char *out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	if (uni == 0 || uni > 0xff)
		return -EINVAL;
	*out = (unsigned char)uni;
	return 1;
}

static int char2uni(const unsigned char *rawstring, int boundlen, u16 *uni)
{
	(void)boundlen;
	*uni = rawstring[0];
	if (*uni == 0)
		return -EINVAL;
	return 1;
}

// Case changes of the ASCII letters only.
static constexpr unsigned char case_table(bool lower, int c)
{
	if (lower && c >= 'A' && c <= 'Z')
		return (unsigned char)(c + ('a' - 'A'));
	if (!lower && c >= 'a' && c <= 'z')
		return (unsigned char)(c - ('a' - 'A'));
	return (unsigned char)c;
}

struct nls_case_tables {
	unsigned char lower[256];
	unsigned char upper[256];
	constexpr nls_case_tables() : lower(), upper()
	{
		for (int c = 0; c < 256; c++) {
			lower[c] = case_table(true, c);
			upper[c] = case_table(false, c);
		}
	}
};
static constexpr nls_case_tables default_case = nls_case_tables();

static struct nls_table default_table = {
	.charset = "default",
	.alias = nullptr,
	.uni2char = uni2char,
	.char2uni = char2uni,
	.charset2lower = default_case.lower,
	.charset2upper = default_case.upper,
	.owner = nullptr,
	.next = nullptr,
};

/* ---- The registry ---- */

static struct nls_table *tables = &default_table;
static DEFINE_SPINLOCK(nls_lock);

int __register_nls(struct nls_table *nls, struct module *owner)
{
	struct nls_table **tmp = &tables;

	if (nls->next)
		return -EBUSY;
	nls->owner = owner;
	spin_lock(&nls_lock);
	while (*tmp) {
		if (nls == *tmp) {
			spin_unlock(&nls_lock);
			return -EBUSY;
		}
		tmp = &(*tmp)->next;
	}
	nls->next = tables;
	tables = nls;
	spin_unlock(&nls_lock);
	return 0;
}

int unregister_nls(struct nls_table *nls)
{
	struct nls_table **tmp = &tables;

	spin_lock(&nls_lock);
	while (*tmp) {
		if (nls == *tmp) {
			*tmp = nls->next;
			nls->next = nullptr;
			spin_unlock(&nls_lock);
			return 0;
		}
		tmp = &(*tmp)->next;
	}
	spin_unlock(&nls_lock);
	return -EINVAL;
}

static struct nls_table *find_nls(const char *charset)
{
	struct nls_table *nls;

	spin_lock(&nls_lock);
	for (nls = tables; nls; nls = nls->next) {
		if (!strcmp(nls->charset, charset))
			break;
		if (nls->alias && !strcmp(nls->alias, charset))
			break;
	}
	if (nls && !try_module_get(nls->owner))
		nls = nullptr;
	spin_unlock(&nls_lock);
	return nls;
}

struct nls_table *load_nls(const char *charset)
{
	struct nls_table *nls = find_nls(charset);

	if (nls)
		return nls;
	request_module("nls_%s", charset);
	return find_nls(charset);
}

void unload_nls(struct nls_table *nls)
{
	if (nls)
		module_put(nls->owner);
}

struct nls_table *load_nls_default(void)
{
	struct nls_table *default_nls = load_nls("iso8859-1");

	if (default_nls)
		return default_nls;
	return &default_table;
}
