/*
 * The kernel's printf. It holds no lock, allocates nothing (the kasprintf
 * family aside) and never writes outside the caller's buffer, so every
 * context may use it. Measuring (size 0) and formatting share one path:
 * the write position always advances, characters are stored only below
 * the end.
 */
#include <zelvo/sprintf.h>
#include <zelvo/printf_directive.h>
#include <zelvo/ctype.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/minmax.h>
#include <zelvo/printk.h>
#include <zelvo/preempt.h>
#include <zelvo/cred.h>
#include <zelvo/random.h>
#include <zelvo/notifier.h>
#include <zelvo/siphash.h>
#include <zelvo/module.h>
#include <zelvo/ioport.h>
#include <zelvo/bitmap.h>
#include <zelvo/parse_integer.h>
#include <zelvo/string_helpers.h>
#include <zelvo/uuid.h>
#include <zelvo/errname.h>
#include <zelvo/netdev_features.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/blkdev.h>
#include <zelvo/rtc.h>
#include <zelvo/time.h>
#include <zelvo/mmdebug.h>
#include <zelvo/of.h>
#include <zelvo/property.h>
#include <zelvo/socket.h>
#include <zelvo/uaccess.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <arch/barrier.h>

/* Entry n holds the ones digit of n, then its tens digit. */
struct dec_pairs {
	char c[200];
	constexpr dec_pairs() : c()
	{
		for (int n = 0; n < 100; n++) {
			c[2 * n] = (char)('0' + n % 10);
			c[2 * n + 1] = (char)('0' + n / 10);
		}
	}
};
static constexpr dec_pairs dec_pair_table;

static inline void put_pair(char *buf, unsigned int n)
{
	buf[0] = dec_pair_table.c[2 * n];
	buf[1] = dec_pair_table.c[2 * n + 1];
}

/*
 * 1 <= r < 100,000,000. The quotients by 100 are reciprocal products, exact
 * in this range.
 */
char *emit_dec_upto8(char *buf, unsigned int r)
{
	while (r >= 100) {
		unsigned int q;
		if (r >= 10000)
			q = (unsigned int)(((unsigned long long)r * 0x28F5C29) >> 32);
		else
			q = (r * 0x147B) >> 19;
		put_pair(buf, r - 100 * q);
		buf += 2;
		r = q;
	}
	*buf++ = dec_pair_table.c[2 * r];
	if (r >= 10)
		*buf++ = dec_pair_table.c[2 * r + 1];
	return buf;
}

/* Four digits of x mod 10,000, zeros kept; returns x / 10,000. */
unsigned int emit_dec4(char *buf, unsigned int x)
{
	unsigned int q = (unsigned int)(((unsigned long long)x * 0x346DC5D7) >> 43);
	unsigned int r = x - q * 10000;
	unsigned int hi = (r * 0x147B) >> 19;

	put_pair(buf, r - 100 * hi);
	put_pair(buf + 2, hi);
	return q;
}

/*
 * Any value, without a 64-bit division: the value's 16-bit limbs are
 * carried through groups of four decimal digits (2^16 = 6'5536,
 * 2^32 = 42'9496'7296, 2^48 = 281'4749'7671'0656).
 */
char *emit_dec64(char *buf, unsigned long long n)
{
	if (n < 100000000)
		return emit_dec_upto8(buf, (unsigned int)n);

	unsigned int d0 = (unsigned int)n & 0xffff;
	unsigned int d1 = (unsigned int)(n >> 16) & 0xffff;
	unsigned int d2 = (unsigned int)(n >> 32) & 0xffff;
	unsigned int d3 = (unsigned int)(n >> 48);
	unsigned int q;

	q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
	q = emit_dec4(buf, q);
	q += 7671 * d3 + 9496 * d2 + 6 * d1;
	q = emit_dec4(buf + 4, q);
	q += 4749 * d3 + 42 * d2;
	q = emit_dec4(buf + 8, q);
	q += 281 * d3;
	buf += 12;
	if (q)
		buf = emit_dec_upto8(buf, q);
	else
		while (buf[-1] == '0')
			--buf;
	return buf;
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[24];
	int idx, len;

	if (num <= 9) {
		tmp[0] = (char)('0' + num);
		len = 1;
	} else {
		len = (int)(emit_dec64(tmp, num) - tmp);
	}

	if (len > size || width > (unsigned int)size)
		return 0;

	if (width > (unsigned int)len) {
		width = width - (unsigned int)len;
		for (idx = 0; idx < (int)width; ++idx)
			buf[idx] = ' ';
	} else {
		width = 0;
	}
	for (idx = 0; idx < len; ++idx)
		buf[idx + (int)width] = tmp[len - idx - 1];
	return len + (int)width;
}

static inline void put(char *&buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	++buf;
}

char *render_number(char *buf, char *end, unsigned long long num, struct format_spec spec)
{
	char tmp[24];
	char sign = 0;
	char locase = (char)(spec.flags & FMT_SMALL);
	unsigned int flags = spec.flags;
	unsigned int base = spec.base;
	int field_width = spec.field_width;
	int precision = spec.precision;
	bool need_pfx = (flags & FMT_SPECIAL) && base != 10;
	bool is_zero = num == 0;
	int i;

	if (flags & FMT_LEFT)
		flags &= ~FMT_ZEROPAD;
	if (flags & FMT_SIGN) {
		if ((long long)num < 0) {
			sign = '-';
			num = 0 - num;
			field_width--;
		} else if (flags & FMT_PLUS) {
			sign = '+';
			field_width--;
		} else if (flags & FMT_SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	i = 0;
	if (num < base) {
		tmp[i++] = (char)(hex_asc_upper[num] | locase);
	} else if (base != 10) {
		unsigned int mask = base - 1;
		unsigned int shift = base == 16 ? 4 : 3;
		do {
			tmp[i++] = (char)(hex_asc_upper[(unsigned int)num & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = (int)(emit_dec64(tmp, num) - tmp);
	}

	/* A precision never hides a digit: a zero value always prints "0". */
	if (i > precision)
		precision = i;
	field_width -= precision;

	if (!(flags & (FMT_ZEROPAD | FMT_LEFT)))
		while (--field_width >= 0)
			put(buf, end, ' ');
	if (sign)
		put(buf, end, sign);
	if (need_pfx) {
		if (base == 16 || !is_zero)
			put(buf, end, '0');
		if (base == 16)
			put(buf, end, (char)('X' | locase));
	}
	if (!(flags & FMT_LEFT)) {
		char c = (flags & FMT_ZEROPAD) ? '0' : ' ';
		while (--field_width >= 0)
			put(buf, end, c);
	}
	while (i <= --precision)
		put(buf, end, '0');
	while (--i >= 0)
		put(buf, end, tmp[i]);
	while (--field_width >= 0)
		put(buf, end, ' ');
	return buf;
}

char *render_hex_prefixed(char *buf, char *end, unsigned long long num, int size)
{
	struct format_spec spec;

	spec.kind = SPEC_PTR;
	spec.field_width = 2 + 2 * size;
	spec.flags = FMT_SPECIAL | FMT_SMALL | FMT_ZEROPAD;
	spec.base = 16;
	spec.precision = -1;
	return render_number(buf, end, num, spec);
}

/*
 * Moves the len characters at buf right by spaces and fills the gap with
 * blanks, keeping everything below end.
 */
static void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	if (buf >= end)
		return;
	size_t size = (size_t)(end - buf);
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = (unsigned int)(size - spaces);
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

char *pad_to_width(char *buf, int n, char *end, struct format_spec spec)
{
	if (likely(n >= spec.field_width))
		return buf;
	unsigned int spaces = (unsigned int)(spec.field_width - n);
	if (!(spec.flags & FMT_LEFT)) {
		/* The text starts n characters back; it may lie partly past the end. */
		char *start = (char *)((unsigned long)buf - (unsigned long)n);
		move_right(start, end, (unsigned int)n, spaces);
		return (char *)((unsigned long)buf + spaces);
	}
	while (spaces--)
		put(buf, end, ' ');
	return buf;
}

/* Copies at most precision characters (all when it is -1), then pads. */
static char *copy_string(char *buf, char *end, const char *s, struct format_spec spec)
{
	int len = 0;
	unsigned int lim = (unsigned int)spec.precision;

	while (lim--) {
		char c = *s++;
		if (!c)
			break;
		put(buf, end, c);
		++len;
	}
	return pad_to_width(buf, len, end, spec);
}

char *render_error_string(char *buf, char *end, const char *s, struct format_spec spec)
{
	if (spec.precision == -1)
		spec.precision = 2 * sizeof(void *);
	return copy_string(buf, end, s, spec);
}

int check_pointer_text(char **buf, char *end, const void *ptr, struct format_spec spec)
{
	if (!ptr) {
		*buf = render_error_string(*buf, end, "(null)", spec);
		return -EFAULT;
	}
	if ((unsigned long)ptr < 4096 || IS_ERR_VALUE(ptr)) {
		*buf = render_error_string(*buf, end, "(efault)", spec);
		return -EFAULT;
	}
	return 0;
}

char *render_string(char *buf, char *end, const char *s, struct format_spec spec)
{
	if (check_pointer_text(&buf, end, s, spec))
		return buf;
	return copy_string(buf, end, s, spec);
}

char *render_raw_pointer(char *buf, char *end, const void *ptr, struct format_spec spec)
{
	spec.base = 16;
	spec.flags |= FMT_SMALL;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= FMT_ZEROPAD;
	}
	return render_number(buf, end, (unsigned long)ptr, spec);
}

/* Fixed directives for the numbers and names the extensions print. */
static constexpr format_spec make_spec(int width, unsigned int flags, unsigned int base, int prec)
{
	format_spec s{};
	s.kind = SPEC_LITERAL;
	s.field_width = width;
	s.flags = flags;
	s.base = base;
	s.precision = prec;
	return s;
}

static constexpr format_spec decimal4_spec = make_spec(4, FMT_ZEROPAD, 10, -1);
static constexpr format_spec decimal2_spec = make_spec(2, FMT_ZEROPAD, 10, -1);
const struct format_spec decimal_spec = make_spec(0, 0, 10, -1);
static constexpr format_spec hex_flags_spec = make_spec(0, FMT_SPECIAL | FMT_SMALL, 16, -1);
static constexpr format_spec plain_string_spec = make_spec(-1, 0, 0, -1);
static constexpr format_spec resource_io_spec =
	make_spec(6, FMT_SPECIAL | FMT_SMALL | FMT_ZEROPAD, 16, -1);
static constexpr format_spec resource_mem_spec =
	make_spec(10, FMT_SPECIAL | FMT_SMALL | FMT_ZEROPAD, 16, -1);
static constexpr format_spec resource_bus_spec = make_spec(2, FMT_SMALL | FMT_ZEROPAD, 16, -1);
static constexpr format_spec resource_label_spec = make_spec(-1, FMT_LEFT, 0, 10);

/* Writes a NUL-terminated text into a scratch buffer, never past its end. */
static char *put_text(char *p, char *pend, const char *s)
{
	while (*s)
		put(p, pend, *s++);
	return p;
}

/* Ends a scratch text: the NUL goes at p, or on the last byte when p ran past. */
static void end_scratch(char *p, char *pend)
{
	if (p < pend)
		*p = '\0';
	else
		pend[-1] = '\0';
}

/* ---- Hashed and restricted pointers ---------------------------------- */

siphash_key_t pointer_hash_key;
bool pointer_hash_key_ready;
bool no_hash_pointers;
int debug_boot_weak_hash;

char *render_hashed_pointer(char *buf, char *end, const void *ptr, struct format_spec spec)
{
	if (unlikely(no_hash_pointers))
		return render_raw_pointer(buf, end, ptr, spec);
	/* A null or error pointer is no address: it prints as it is. */
	if (!ptr || IS_ERR_VALUE(ptr))
		return render_raw_pointer(buf, end, ptr, spec);
	if (unlikely(debug_boot_weak_hash))
		return render_raw_pointer(buf, end, (const void *)((unsigned long)ptr * 0x61C88647UL),
					  spec);
	if (!READ_ONCE(pointer_hash_key_ready)) {
		spec.field_width = 2 * sizeof(ptr);
		return render_error_string(buf, end, "(ptrval)", spec);
	}
	/* The ready flag is read before the key it guards. */
	smp_rmb();
	u32 hash = (u32)siphash_1u32((u32)(unsigned long)ptr, &pointer_hash_key);
	return render_raw_pointer(buf, end, (const void *)(unsigned long)hash, spec);
}

static char *render_restricted_pointer(char *buf, char *end, const void *ptr,
				       struct format_spec spec)
{
	switch (kptr_restrict) {
	case 0:
		return render_hashed_pointer(buf, end, ptr, spec);
	case 1: {
		const struct cred *cred;

		/* Interrupt context has no meaningful credentials to test. */
		if (in_hardirq() || in_serving_softirq() || in_nmi()) {
			if (spec.field_width == -1)
				spec.field_width = 2 * sizeof(ptr);
			return render_error_string(buf, end, "pK-error", spec);
		}
		cred = current_cred();
		if (!has_capability_noaudit(current, CAP_SYSLOG) || cred->euid != cred->uid ||
		    cred->egid != cred->gid)
			ptr = nullptr;
		break;
	}
	default:
		ptr = nullptr;
		break;
	}
	return render_raw_pointer(buf, end, ptr, spec);
}

static int fill_pointer_hash_key(struct notifier_block *nb, unsigned long action, void *data)
{
	get_random_bytes(&pointer_hash_key, sizeof(pointer_hash_key));
	/* The key is complete before anyone can see it as ready. */
	smp_wmb();
	WRITE_ONCE(pointer_hash_key_ready, true);
	return 0;
}

static struct notifier_block pointer_hash_key_nb = {fill_pointer_hash_key, nullptr, 0};

int init_pointer_hash_key(void)
{
	int ret = random_run_when_ready(&pointer_hash_key_nb);

	return ret < 0 ? ret : 0;
}

int no_hash_pointers_enable(char *str)
{
	if (no_hash_pointers)
		return 0;
	no_hash_pointers = true;

	pr_warn("**********************************************************\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** This system shows unhashed kernel memory addresses   **\n");
	pr_warn("** via the console, logs, and other interfaces. This    **\n");
	pr_warn("** might reduce the security of your system.            **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** If you see this message and you are not debugging    **\n");
	pr_warn("** the kernel, report this immediately to your system   **\n");
	pr_warn("** administrator!                                       **\n");
	pr_warn("**                                                      **\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**********************************************************\n");
	return 0;
}

int debug_boot_weak_hash_enable(char *str)
{
	debug_boot_weak_hash = 1;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}

/* ---- Code addresses ---------------------------------------------------- */

/* No symbol table is built in: a code address prints as numbers. */
char *render_symbol(char *buf, char *end, void *ptr, struct format_spec spec, const char *fmt)
{
	char sym[650];
	unsigned long addr = (unsigned long)ptr;
	int len = scnprintf(sym, sizeof(sym), "0x%lx", addr);
	struct module *mod = module_find_by_address(addr);

	if (mod)
		scnprintf(sym + len, sizeof(sym) - len, " [%s@%p+0x%x]", mod->name,
			  mod->mem[0].base, mod->mem[0].size);
	return render_string(buf, end, sym, spec);
}

/* ---- Resources ----------------------------------------------------------- */

static char *render_resource(char *buf, char *end, const struct resource *res,
			     struct format_spec spec, const char *fmt)
{
	char sym[59];
	char *p = sym, *pend = sym + sizeof(sym);
	bool decode = fmt[0] == 'R';
	const struct format_spec *specp;
	const char *label;

	if (check_pointer_text(&buf, end, res, spec))
		return buf;

	resource_size_t start = READ_ONCE(res->start);
	resource_size_t rend = READ_ONCE(res->end);
	unsigned long flags = READ_ONCE(res->flags);

	put(p, pend, '[');
	if (flags & IORESOURCE_IO) {
		label = "io  ";
		specp = &resource_io_spec;
	} else if (flags & IORESOURCE_MEM) {
		label = "mem ";
		specp = &resource_mem_spec;
	} else if (flags & IORESOURCE_IRQ) {
		label = "irq ";
		specp = &decimal_spec;
	} else if (flags & IORESOURCE_DMA) {
		label = "dma ";
		specp = &decimal_spec;
	} else if (flags & IORESOURCE_BUS) {
		label = "bus ";
		specp = &resource_bus_spec;
	} else {
		label = "??? ";
		specp = &resource_mem_spec;
		decode = false;
	}
	p = render_string(p, pend, label, resource_label_spec);

	if (decode && (flags & IORESOURCE_UNSET)) {
		p = put_text(p, pend, "size ");
		p = render_number(p, pend, (unsigned long long)(rend - start + 1), *specp);
	} else {
		p = render_number(p, pend, start, *specp);
		if (start != rend) {
			put(p, pend, '-');
			p = render_number(p, pend, rend, *specp);
		}
	}
	if (decode) {
		if (flags & IORESOURCE_MEM_64)
			p = put_text(p, pend, " 64bit");
		if (flags & IORESOURCE_PREFETCH)
			p = put_text(p, pend, " pref");
		if (flags & IORESOURCE_WINDOW)
			p = put_text(p, pend, " window");
		if (flags & IORESOURCE_DISABLED)
			p = put_text(p, pend, " disabled");
	} else {
		p = put_text(p, pend, " flags ");
		p = render_number(p, pend, flags, hex_flags_spec);
	}
	put(p, pend, ']');
	end_scratch(p, pend);
	return render_string(buf, end, sym, spec);
}

/* ---- Hex dumps and bitmaps --------------------------------------------------- */

static char *render_hex_bytes(char *buf, char *end, const u8 *addr, struct format_spec spec,
			      const char *fmt)
{
	int len = 1;
	char separator;

	if (spec.field_width == 0)
		return buf;
	if (check_pointer_text(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}
	if (spec.field_width > 0)
		len = min_t(int, spec.field_width, 64);

	for (int i = 0; i < len; ++i) {
		put(buf, end, hex_asc_hi(addr[i]));
		put(buf, end, hex_asc_lo(addr[i]));
		if (separator && i != len - 1)
			put(buf, end, separator);
	}
	return buf;
}

static char *render_bitmap_mask(char *buf, char *end, const unsigned long *bitmap,
				struct format_spec spec)
{
	int nr_bits = max_t(int, spec.field_width, 0);
	int chunksz = nr_bits & 31 ? nr_bits & 31 : 32;
	bool first = true;

	if (check_pointer_text(&buf, end, bitmap, spec))
		return buf;

	/* Chunks of 32 bits from the most significant down; the top one may be short. */
	for (int i = ALIGN(nr_bits, 32) - 32; i >= 0; i -= 32) {
		unsigned long val = bitmap[i / 32];
		struct format_spec digits = make_spec(DIV_ROUND_UP(chunksz, 4),
						      FMT_SMALL | FMT_ZEROPAD, 16, -1);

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

static char *render_bitmap_list(char *buf, char *end, const unsigned long *bitmap,
				struct format_spec spec)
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

/* ---- Network addresses -------------------------------------------------------- */

static char *render_mac(char *buf, char *end, const u8 *addr, struct format_spec spec,
			const char *fmt)
{
	char mac[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac;
	char separator = ':';
	bool reversed = false;

	if (check_pointer_text(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'F':
		separator = '-';
		break;
	case 'R':
		reversed = true;
		break;
	default:
		break;
	}
	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return render_string(buf, end, mac, spec);
}

/* Dotted decimal of four bytes; i gives three digits each, l the reverse order. */
static char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	bool leading_zeros = fmt[0] == 'i';
	int index = 0, step = 1;

	if (fmt[2] == 'l') {
		index = 3;
		step = -1;
	}
	for (int i = 0; i < 4; i++) {
		char tmp[3];
		int digits = 0;
		unsigned int n = addr[index];

		do {
			tmp[digits++] = (char)('0' + n % 10);
			n /= 10;
		} while (n);
		if (leading_zeros)
			while (digits < 3)
				tmp[digits++] = '0';
		while (digits)
			*p++ = tmp[--digits];
		if (i < 3)
			*p++ = '.';
		index += step;
	}
	*p = '\0';
	return p;
}

/* Eight groups of four hex digits, colon-separated unless the form is i. */
static char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, addr[2 * i]);
		p = hex_byte_pack(p, addr[2 * i + 1]);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

static char *ip6_compressed_string(char *p, const u8 *addr)
{
	u16 groups[8];
	int range = 8, longest = 1, colonpos = -1;
	bool needcolon = false, useful;
	u32 word3 = get_unaligned_be32(addr + 8);

	for (int i = 0; i < 8; i++)
		groups[i] = get_unaligned_be16(addr + 2 * i);

	/* v4-mapped (::ffff:a.b.c.d) and ISATAP addresses end in a dotted quad. */
	bool v4 = (!groups[0] && !groups[1] && !groups[2] && !groups[3] && !groups[4] &&
		   groups[5] == 0xffff) ||
		  word3 == 0x00005efe || word3 == 0x02005efe;
	if (v4)
		range = 6;

	/* The first of the longest runs of zero groups; a single zero stays. */
	for (int i = 0; i < range; i++) {
		int j = i;

		while (j < range && !groups[j])
			j++;
		if (j - i > longest) {
			longest = j - i;
			colonpos = i;
		}
	}
	useful = longest > 1;

	for (int i = 0; i < range; i++) {
		if (useful && i == colonpos) {
			*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon)
			*p++ = ':';
		u16 w = groups[i];
		bool started = false;
		for (int shift = 12; shift >= 0; shift -= 4) {
			unsigned int d = (w >> shift) & 0xf;

			if (d || started || !shift) {
				*p++ = hex_asc[d];
				started = true;
			}
		}
		needcolon = true;
	}
	if (v4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, addr + 12, "I4");
	}
	*p = '\0';
	return p;
}

static char *render_ip4(char *buf, char *end, const u8 *addr, struct format_spec spec,
			const char *fmt)
{
	char ip4[sizeof("255.255.255.255")];

	ip4_string(ip4, addr, fmt);
	return render_string(buf, end, ip4, spec);
}

static char *render_ip6(char *buf, char *end, const u8 *addr, struct format_spec spec,
			const char *fmt)
{
	char ip6[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6, addr);
	else
		ip6_string(ip6, addr, fmt);
	return render_string(buf, end, ip6, spec);
}

static char *render_ip4_sockaddr(char *buf, char *end, const struct sockaddr_in *sa,
				 struct format_spec spec, const char *fmt)
{
	char sym[23];
	char *p = sym, *pend = sym + sizeof(sym);
	char fmt4[4] = {fmt[0], '4', 0, 0};
	char order = 0;
	bool have_p = false;

	for (const char *f = fmt + 2; isalnum(*f); f++) {
		switch (*f) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			order = *f;
			break;
		default:
			break;
		}
	}
	fmt4[2] = order;

	char ip4[sizeof("255.255.255.255")];
	ip4_string(ip4, (const u8 *)&sa->sin_addr.s_addr, fmt4);
	p = put_text(p, pend, ip4);
	if (have_p) {
		struct format_spec num = spec;

		num.base = 10;
		put(p, pend, ':');
		p = render_number(p, pend, be16_to_cpu(sa->sin_port), num);
	}
	end_scratch(p, pend);
	return render_string(buf, end, sym, spec);
}

static char *render_ip6_sockaddr(char *buf, char *end, const struct sockaddr_in6 *sa,
				 struct format_spec spec, const char *fmt)
{
	char sym[78];
	char *p = sym, *pend = sym + sizeof(sym);
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	struct format_spec num = spec;

	num.base = 10;
	for (const char *f = fmt + 2; isalnum(*f); f++) {
		switch (*f) {
		case 'p':
			have_p = true;
			break;
		case 'f':
			have_f = true;
			break;
		case 's':
			have_s = true;
			break;
		case 'c':
			have_c = true;
			break;
		default:
			break;
		}
	}

	char ip6[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
	if (fmt[0] == 'I' && have_c)
		ip6_compressed_string(ip6, sa->sin6_addr.s6_addr);
	else
		ip6_string(ip6, sa->sin6_addr.s6_addr, fmt);

	bool bracket = have_p || have_s || have_f;
	if (bracket)
		put(p, pend, '[');
	p = put_text(p, pend, ip6);
	if (bracket)
		put(p, pend, ']');
	if (have_p) {
		put(p, pend, ':');
		p = render_number(p, pend, be16_to_cpu(sa->sin6_port), num);
	}
	if (have_f) {
		put(p, pend, '/');
		p = render_number(p, pend, be32_to_cpu(sa->sin6_flowinfo) & 0x0FFFFFFF, num);
	}
	if (have_s) {
		put(p, pend, '%');
		p = render_number(p, pend, sa->sin6_scope_id, num);
	}
	end_scratch(p, pend);
	return render_string(buf, end, sym, spec);
}

static char *render_ip_addr(char *buf, char *end, const void *ptr, struct format_spec spec,
			    const char *fmt)
{
	if (check_pointer_text(&buf, end, ptr, spec))
		return buf;

	switch (fmt[1]) {
	case '4':
		return render_ip4(buf, end, (const u8 *)ptr, spec, fmt);
	case '6':
		return render_ip6(buf, end, (const u8 *)ptr, spec, fmt);
	case 'S': {
		const struct sockaddr *sa = (const struct sockaddr *)ptr;

		switch (sa->sa_family) {
		case AF_INET:
			return render_ip4_sockaddr(buf, end, (const struct sockaddr_in *)ptr, spec,
						   fmt);
		case AF_INET6:
			return render_ip6_sockaddr(buf, end, (const struct sockaddr_in6 *)ptr,
						   spec, fmt);
		default:
			return render_error_string(buf, end, "(einval)", spec);
		}
	}
	default:
		return render_error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", spec);
	}
}

/* ---- Escaped buffers, UUIDs, nested formats, numbers behind pointers ---------- */

static char *render_escaped(char *buf, char *end, const u8 *addr, struct format_spec spec,
			    const char *fmt)
{
	unsigned int flags = 0;
	int len;

	if (spec.field_width == 0)
		return buf;
	if (check_pointer_text(&buf, end, addr, spec))
		return buf;
	len = spec.field_width < 0 ? 1 : spec.field_width;

	for (const char *f = fmt + 1;; f++) {
		unsigned int flag;

		switch (*f) {
		case 'a':
			flag = ESC_SPACE | ESC_SPECIAL | ESC_NULL | ESC_OCTAL;
			break;
		case 'c':
			flag = ESC_SPECIAL;
			break;
		case 'h':
			flag = ESC_HEX;
			break;
		case 'n':
			flag = ESC_NULL;
			break;
		case 'o':
			flag = ESC_OCTAL;
			break;
		case 'p':
			flag = ESC_NP;
			break;
		case 's':
			flag = ESC_SPACE;
			break;
		default:
			flag = 0;
			break;
		}
		if (!flag)
			break;
		flags |= flag;
	}
	if (!flags)
		flags = ESC_SPACE | ESC_SPECIAL | ESC_NULL | ESC_OCTAL | ESC_NP;

	size_t room = buf < end ? (size_t)(end - buf) : 0;
	buf += string_escape_mem((const char *)addr, (size_t)len, buf, room, flags, nullptr);
	return buf;
}

static char *render_uuid(char *buf, char *end, const u8 *addr, struct format_spec spec,
			 const char *fmt)
{
	static const u8 be_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	static const u8 le_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	char uuid[UUID_STRING_LEN + 1];
	char *p = uuid;
	const u8 *order = be_order;
	bool upper = false;

	if (check_pointer_text(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'L':
		upper = true;
		fallthrough;
	case 'l':
		order = le_order;
		break;
	case 'B':
		upper = true;
		break;
	default:
		break;
	}
	for (int i = 0; i < 16; i++) {
		p = upper ? hex_byte_pack_upper(p, addr[order[i]]) : hex_byte_pack(p, addr[order[i]]);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return render_string(buf, end, uuid, spec);
}

static char *render_va_format(char *buf, char *end, const struct va_format *vaf,
			      struct format_spec spec)
{
	va_list va;

	if (check_pointer_text(&buf, end, vaf, spec))
		return buf;
	va_copy(va, *vaf->va);
	buf += vsnprintf(buf, buf < end ? (size_t)(end - buf) : 0, vaf->fmt, va);
	va_end(va);
	return buf;
}

static char *render_netdev_features(char *buf, char *end, const void *addr,
				    struct format_spec spec, const char *fmt)
{
	netdev_features_t features;

	if (fmt[1] != 'F')
		return render_error_string(buf, end, "(%pN?)", spec);
	if (check_pointer_text(&buf, end, addr, spec))
		return buf;
	__builtin_memcpy(&features, addr, sizeof(features));
	return render_hex_prefixed(buf, end, features, sizeof(features));
}

static char *render_fourcc(char *buf, char *end, const u32 *fourcc, struct format_spec spec,
			   const char *fmt)
{
	char output[32];
	char *p = output;
	u32 orig, val;

	if (fmt[1] != 'c' || fmt[2] != 'c')
		return render_error_string(buf, end, "(%p4?)", spec);
	if (check_pointer_text(&buf, end, fourcc, spec))
		return buf;

	__builtin_memcpy(&orig, fourcc, sizeof(orig));
	val = orig & ~(1U << 31);
	for (int i = 0; i < 4; i++) {
		unsigned char c = (unsigned char)(val >> (i * 8));

		*p++ = isascii(c) && isprint(c) ? (char)c : '.';
	}
	*p++ = ' ';
	const char *order = orig & (1U << 31) ? "big-endian" : "little-endian";
	while (*order)
		*p++ = *order++;
	*p++ = ' ';
	*p++ = '(';
	p = render_hex_prefixed(p, output + sizeof(output), orig, sizeof(u32));
	*p++ = ')';
	*p = '\0';
	return render_string(buf, end, output, spec);
}

static char *render_address_value(char *buf, char *end, const void *addr,
				  struct format_spec spec, const char *fmt)
{
	u32 value;

	if (check_pointer_text(&buf, end, addr, spec))
		return buf;
	/* Physical and DMA addresses are both 32 bits wide here. */
	static_assert(sizeof(phys_addr_t) == 4 && sizeof(dma_addr_t) == 4);
	__builtin_memcpy(&value, addr, sizeof(value));
	return render_hex_prefixed(buf, end, value, sizeof(value));
}

/* ---- File-system and block-device names ---------------------------------------- */

static char *render_dentry_name(char *buf, char *end, const struct dentry *d,
				struct format_spec spec, const char *fmt)
{
	const char *names[4];
	int depth, count = 0, len = 0;
	unsigned int lim = (unsigned int)spec.precision;

	switch (fmt[1]) {
	case '1':
	case '2':
	case '3':
	case '4':
		depth = fmt[1] - '0';
		break;
	default:
		depth = 1;
		break;
	}

	/* Each dentry's name and parent are read once; the caller keeps them alive. */
	for (int i = 0; i < depth; i++) {
		if (check_pointer_text(&buf, end, d, spec))
			return buf;
		const struct dentry *parent = READ_ONCE(d->d_parent);
		const char *name = (const char *)READ_ONCE(d->d_name.name);

		if (parent == d && i) {
			names[count++] = "";
			break;
		}
		names[count++] = name;
		if (parent == d)
			break;
		d = parent;
	}

	for (int i = count - 1; i >= 0 && lim; i--) {
		for (const char *s = names[i]; *s && lim; s++, lim--, len++)
			put(buf, end, *s);
		if (i && lim) {
			put(buf, end, '/');
			lim--;
			len++;
		}
	}
	return pad_to_width(buf, len, end, spec);
}

static char *render_file_name(char *buf, char *end, const struct file *f,
			      struct format_spec spec, const char *fmt)
{
	if (check_pointer_text(&buf, end, f, spec))
		return buf;
	return render_dentry_name(buf, end, f->f_path.dentry, spec, fmt);
}

static char *render_block_device(char *buf, char *end, const struct block_device *bdev,
				 struct format_spec spec, const char *fmt)
{
	if (check_pointer_text(&buf, end, bdev, spec))
		return buf;

	const struct gendisk *hd = bdev->bd_disk;
	buf = render_string(buf, end, hd->disk_name, spec);
	if (bdev->bd_partno) {
		size_t n = strnlen(hd->disk_name, DISK_NAME_LEN);

		if (n && isdigit(hd->disk_name[n - 1]))
			put(buf, end, 'p');
		buf = render_number(buf, end, bdev->bd_partno, spec);
	}
	return buf;
}

/* ---- Times ----------------------------------------------------------------------- */

static char *render_rtc_time(char *buf, char *end, const struct rtc_time *tm, const char *fmt)
{
	bool have_t = true, have_d = true, raw = false, iso8601_separator = true;
	bool found = true;
	int year, mon;

	switch (fmt[2]) {
	case 'd':
		have_t = false;
		fmt++;
		break;
	case 't':
		have_d = false;
		fmt++;
		break;
	default:
		break;
	}
	for (const char *f = fmt + 2; found; f++) {
		switch (*f) {
		case 'r':
			raw = true;
			break;
		case 's':
			iso8601_separator = false;
			break;
		default:
			found = false;
			break;
		}
	}

	year = tm->tm_year + (raw ? 0 : 1900);
	mon = tm->tm_mon + (raw ? 0 : 1);
	if (have_d) {
		buf = render_number(buf, end, (unsigned int)year, decimal4_spec);
		put(buf, end, '-');
		buf = render_number(buf, end, (unsigned int)mon, decimal2_spec);
		put(buf, end, '-');
		buf = render_number(buf, end, (unsigned int)tm->tm_mday, decimal2_spec);
	}
	if (have_d && have_t)
		put(buf, end, iso8601_separator ? 'T' : ' ');
	if (have_t) {
		buf = render_number(buf, end, (unsigned int)tm->tm_hour, decimal2_spec);
		put(buf, end, ':');
		buf = render_number(buf, end, (unsigned int)tm->tm_min, decimal2_spec);
		put(buf, end, ':');
		buf = render_number(buf, end, (unsigned int)tm->tm_sec, decimal2_spec);
	}
	return buf;
}

static char *render_time(char *buf, char *end, const void *ptr, struct format_spec spec,
			 const char *fmt)
{
	switch (fmt[1]) {
	case 'R':
		if (check_pointer_text(&buf, end, ptr, spec))
			return buf;
		return render_rtc_time(buf, end, (const struct rtc_time *)ptr, fmt);
	case 'T': {
		struct tm tm;
		struct rtc_time rtc;
		time64_t t;

		if (check_pointer_text(&buf, end, ptr, spec))
			return buf;
		__builtin_memcpy(&t, ptr, sizeof(t));
		time64_to_tm(t, 0, &tm);
		rtc.tm_sec = tm.tm_sec;
		rtc.tm_min = tm.tm_min;
		rtc.tm_hour = tm.tm_hour;
		rtc.tm_mday = tm.tm_mday;
		rtc.tm_mon = tm.tm_mon;
		rtc.tm_year = (int)tm.tm_year;
		rtc.tm_wday = tm.tm_wday;
		rtc.tm_yday = tm.tm_yday;
		rtc.tm_isdst = 0;
		return render_rtc_time(buf, end, &rtc, fmt);
	}
	default:
		return render_error_string(buf, end, "(%pt?)", spec);
	}
}

/* ---- Flag sets ------------------------------------------------------------------- */

static char *format_flag_names(char *buf, char *end, unsigned long flags,
			       const struct trace_print_flags *names)
{
	for (; flags && names->name; names++) {
		unsigned long mask = names->mask;

		if ((flags & mask) != mask)
			continue;
		buf = render_string(buf, end, names->name, plain_string_spec);
		flags &= ~mask;
		if (flags)
			put(buf, end, '|');
	}
	if (flags)
		buf = render_number(buf, end, flags, hex_flags_spec);
	return buf;
}

static char *render_page_flags(char *buf, char *end, unsigned long flags)
{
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
	if ((int)page_type < -128)
		buf = format_flag_names(buf, end, ~page_type, page_type_names);
	put(buf, end, ')');
	return buf;
}

static char *render_flags(char *buf, char *end, const void *flags_ptr, struct format_spec spec,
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

/* ---- Device-tree and firmware nodes ------------------------------------------------ */

static char *format_fwnode_full_name(char *buf, char *end, struct fwnode_handle *fwnode)
{
	int depth = (int)fwnode_count_parents(fwnode);

	for (int i = depth; i >= 0; i--) {
		/* References are taken on the ancestors only. */
		struct fwnode_handle *node = i ? fwnode_get_nth_parent(fwnode, (unsigned int)i) : fwnode;

		buf = render_string(buf, end, fwnode_name_prefix(node), plain_string_spec);
		buf = render_string(buf, end, fwnode_get_name(node), plain_string_spec);
		if (i)
			fwnode_handle_put(node);
	}
	return buf;
}

static char *render_device_node(char *buf, char *end, struct device_node *dn,
				struct format_spec spec, const char *fmt)
{
	static const char options[] = "fnpPFcC";
	struct format_spec str_spec = spec;
	char *buf_start = buf;
	bool pass = false;

	str_spec.field_width = -1;
	if (*fmt != 'F')
		return render_error_string(buf, end, "(%pO?)", spec);
	if (check_pointer_text(&buf, end, dn, spec))
		return buf;

	fmt++;
	if (!*fmt || !strchr(options, *fmt))
		fmt = "f";

	for (; *fmt && strchr(options, *fmt); fmt++, pass = true) {
		if (pass)
			put(buf, end, ':');

		switch (*fmt) {
		case 'f':
			buf = format_fwnode_full_name(buf, end, of_fwnode_handle(dn));
			break;
		case 'n': {
			const char *name = of_basename(dn->full_name);
			const char *at = strchr(name, '@');
			struct format_spec n_spec = str_spec;

			n_spec.precision = at ? (int)(at - name) : (int)strlen(name);
			buf = render_string(buf, end, name, n_spec);
			break;
		}
		case 'p':
			buf = render_number(buf, end, (unsigned int)dn->phandle, decimal_spec);
			break;
		case 'P': {
			const char *name = of_node_is_root(dn) ? "/" : of_basename(dn->full_name);

			if (name[0] && !name[1])
				name = "/";
			buf = render_string(buf, end, name, str_spec);
			break;
		}
		case 'F': {
			char tbuf[5];

			tbuf[0] = of_node_check_flag(dn, of_flag_dynamic) ? 'D' : '-';
			tbuf[1] = of_node_check_flag(dn, of_flag_detached) ? 'd' : '-';
			tbuf[2] = of_node_check_flag(dn, of_flag_populated) ? 'P' : '-';
			tbuf[3] = of_node_check_flag(dn, of_flag_populated_bus) ? 'B' : '-';
			tbuf[4] = '\0';
			buf = render_string(buf, end, tbuf, str_spec);
			break;
		}
		case 'c': {
			const char *p;

			if (!of_property_read_string(dn, "compatible", &p))
				buf = render_string(buf, end, p, str_spec);
			break;
		}
		case 'C': {
			struct property *prop = of_find_property(dn, "compatible", nullptr);
			bool has_mult = false;

			for (const char *p = of_prop_next_string(prop, nullptr); p;
			     p = of_prop_next_string(prop, p)) {
				if (has_mult)
					put(buf, end, ',');
				put(buf, end, '"');
				buf = render_string(buf, end, p, str_spec);
				put(buf, end, '"');
				has_mult = true;
			}
			break;
		}
		default:
			break;
		}
	}
	return pad_to_width(buf, (int)(buf - buf_start), end, spec);
}

static char *render_fwnode(char *buf, char *end, struct fwnode_handle *fwnode,
			   struct format_spec spec, const char *fmt)
{
	struct format_spec str_spec = spec;
	char *buf_start = buf;

	str_spec.field_width = -1;
	if (*fmt != 'w')
		return render_error_string(buf, end, "(%pf?)", spec);
	if (check_pointer_text(&buf, end, fwnode, spec))
		return buf;

	if (fmt[1] == 'P')
		buf = render_string(buf, end, fwnode_get_name(fwnode), str_spec);
	else
		buf = format_fwnode_full_name(buf, end, fwnode);
	return pad_to_width(buf, (int)(buf - buf_start), end, spec);
}

/* ---- Strings behind %pks and %pus ---------------------------------------------------- */

/*
 * A user string is read through the fault-tolerant user copy in pieces: the
 * formatter may run in any context and the text may lie anywhere in user
 * memory, so it is never dereferenced directly.
 */
static char *render_user_string(char *buf, char *end, const char __user *s,
				struct format_spec spec)
{
	char chunk[64];
	unsigned int lim = (unsigned int)spec.precision;
	int len = 0;

	if (check_pointer_text(&buf, end, s, spec))
		return buf;

	while (lim) {
		long want = (long)min_t(unsigned int, lim, sizeof(chunk) - 1) + 1;
		long n = strncpy_from_user_nofault(chunk, s + len, want);

		if (n < 0) {
			if (!len)
				return render_error_string(buf, end, "(efault)", spec);
			break;
		}
		for (long i = 0; i < n - 1; i++)
			put(buf, end, chunk[i]);
		len += (int)(n - 1);
		lim -= (unsigned int)(n - 1);
		if (n < want)
			break;
	}
	return pad_to_width(buf, len, end, spec);
}

static char *render_kernel_or_user_string(char *buf, char *end, const void *ptr,
					  struct format_spec spec, const char *fmt)
{
	if (fmt[1] != 's')
		return render_error_string(buf, end, "(einval)", spec);
	if (fmt[0] == 'u')
		return render_user_string(buf, end, (const char __user *)ptr, spec);
	return render_string(buf, end, (const char *)ptr, spec);
}

static char *render_error_pointer(char *buf, char *end, void *ptr, struct format_spec spec)
{
	if (!IS_ERR(ptr))
		return render_hashed_pointer(buf, end, ptr, spec);

	int err = (int)PTR_ERR(ptr);
	const char *name = errno_name(err);

	if (name)
		return render_string(buf, end, name, spec);
	spec.flags |= FMT_SIGN;
	spec.base = 10;
	return render_number(buf, end, (unsigned long long)(long long)err, spec);
}

char *render_pointer(const char *fmt, char *buf, char *end, void *ptr, struct format_spec spec)
{
	switch (*fmt) {
	case '4':
		return render_fourcc(buf, end, (const u32 *)ptr, spec, fmt);
	case 'A':
		WARN_ONCE(1, "Please remove %%pA from non-Rust code\n");
		return render_error_string(buf, end, "(%pA?)", spec);
	case 'B':
	case 'S':
	case 's':
		return render_symbol(buf, end, ptr, spec, fmt);
	case 'C':
		return render_error_string(buf, end, "(%pC?)", spec);
	case 'D':
		return render_file_name(buf, end, (const struct file *)ptr, spec, fmt);
	case 'E':
		return render_escaped(buf, end, (const u8 *)ptr, spec, fmt);
	case 'G':
		return render_flags(buf, end, ptr, spec, fmt);
	case 'I':
	case 'i':
		return render_ip_addr(buf, end, ptr, spec, fmt);
	case 'K':
		return render_restricted_pointer(buf, end, ptr, spec);
	case 'M':
	case 'm':
		return render_mac(buf, end, (const u8 *)ptr, spec, fmt);
	case 'N':
		return render_netdev_features(buf, end, ptr, spec, fmt);
	case 'O':
		return render_device_node(buf, end, (struct device_node *)ptr, spec, fmt + 1);
	case 'R':
	case 'r':
		return render_resource(buf, end, (const struct resource *)ptr, spec, fmt);
	case 'U':
		return render_uuid(buf, end, (const u8 *)ptr, spec, fmt);
	case 'V':
		return render_va_format(buf, end, (const struct va_format *)ptr, spec);
	case 'a':
		return render_address_value(buf, end, ptr, spec, fmt);
	case 'b':
		if (fmt[1] == 'l')
			return render_bitmap_list(buf, end, (const unsigned long *)ptr, spec);
		return render_bitmap_mask(buf, end, (const unsigned long *)ptr, spec);
	case 'd':
		return render_dentry_name(buf, end, (const struct dentry *)ptr, spec, fmt);
	case 'e':
		return render_error_pointer(buf, end, ptr, spec);
	case 'f':
		return render_fwnode(buf, end, (struct fwnode_handle *)ptr, spec, fmt + 1);
	case 'g':
		return render_block_device(buf, end, (const struct block_device *)ptr, spec, fmt);
	case 'h':
		return render_hex_bytes(buf, end, (const u8 *)ptr, spec, fmt);
	case 'k':
	case 'u':
		return render_kernel_or_user_string(buf, end, ptr, spec, fmt);
	case 't':
		return render_time(buf, end, ptr, spec, fmt);
	case 'x':
		return render_raw_pointer(buf, end, ptr, spec);
	default:
		return render_hashed_pointer(buf, end, ptr, spec);
	}
}

/* Reads a decimal number without an overflow check. */
static int skip_atoi(const char **s)
{
	unsigned int i = 0;

	do {
		i = i * 10 + (unsigned int)(*((*s)++) - '0');
	} while (isdigit(**s));
	return (int)i;
}

int parse_format_spec(const char *fmt, struct format_spec *spec)
{
	const char *start = fmt;
	char qualifier;

	if (spec->kind == SPEC_WIDTH_ARG) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= FMT_LEFT;
		}
		spec->kind = SPEC_LITERAL;
		goto precision;
	}
	if (spec->kind == SPEC_PRECISION_ARG) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->kind = SPEC_LITERAL;
		goto qualifier;
	}

	spec->kind = SPEC_LITERAL;
	for (; *fmt; ++fmt)
		if (*fmt == '%')
			break;
	if (fmt != start || !*fmt)
		return (int)(fmt - start);

	spec->flags = 0;
	for (;;) {
		bool found = true;
		++fmt;
		switch (*fmt) {
		case '-':
			spec->flags |= FMT_LEFT;
			break;
		case '+':
			spec->flags |= FMT_PLUS;
			break;
		case ' ':
			spec->flags |= FMT_SPACE;
			break;
		case '#':
			spec->flags |= FMT_SPECIAL;
			break;
		case '0':
			spec->flags |= FMT_ZEROPAD;
			break;
		default:
			found = false;
		}
		if (!found)
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->kind = SPEC_WIDTH_ARG;
		return (int)(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->kind = SPEC_PRECISION_ARG;
			return (int)(++fmt - start);
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		if (unlikely(qualifier == *fmt)) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->kind = SPEC_CHAR;
		return (int)(++fmt - start);
	case 's':
		spec->kind = SPEC_STR;
		return (int)(++fmt - start);
	case 'p':
		spec->kind = SPEC_PTR;
		return (int)(++fmt - start);
	case '%':
		spec->kind = SPEC_PERCENT;
		return (int)(++fmt - start);
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= FMT_SMALL;
		fallthrough;
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= FMT_SIGN;
		break;
	case 'u':
		break;
	default:
		/* %n above all: writing through an argument is never supported. */
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
		spec->kind = SPEC_INVALID;
		return (int)(fmt - start);
	}

	unsigned int sign = spec->flags & FMT_SIGN;
	switch (qualifier) {
	case 'L':
		spec->kind = SPEC_LONG_LONG;
		break;
	case 'l':
		spec->kind = SPEC_ULONG + sign;
		break;
	case 'z':
		spec->kind = SPEC_SIZE;
		break;
	case 't':
		spec->kind = SPEC_PTRDIFF;
		break;
	case 'H':
		spec->kind = SPEC_UBYTE + sign;
		break;
	case 'h':
		spec->kind = SPEC_USHORT + sign;
		break;
	default:
		spec->kind = SPEC_UINT + sign;
		break;
	}
	return (int)(++fmt - start);
}

void set_width_from_arg(struct format_spec *spec, int width)
{
	spec->field_width = width;
	if (WARN_ONCE(spec->field_width != width, "field width %d too large", width))
		spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision_from_arg(struct format_spec *spec, int prec)
{
	spec->precision = prec;
	if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
		spec->precision = clamp(prec, 0, PRECISION_MAX);
}

/* The end of a buffer; a size that wraps past the top ends at the highest address. */
static char *buffer_end(char *buf, size_t size)
{
	unsigned long e = (unsigned long)buf + size;
	if (e < (unsigned long)buf)
		e = ~0UL;
	return (char *)e;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	unsigned long long num;
	char *str, *end;
	struct format_spec spec = {};

	/* A size that reads negative as an int is a caller's bug. */
	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;

	str = buf;
	end = buffer_end(buf, size);

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = parse_format_spec(fmt, &spec);

		fmt += read;

		switch (spec.kind) {
		case SPEC_LITERAL: {
			int copy = read;
			if (str < end) {
				if ((size_t)copy > (size_t)(end - str))
					copy = (int)(end - str);
				memcpy(str, old_fmt, (size_t)copy);
			}
			str += read;
			break;
		}

		case SPEC_WIDTH_ARG:
			set_width_from_arg(&spec, va_arg(args, int));
			break;

		case SPEC_PRECISION_ARG:
			set_precision_from_arg(&spec, va_arg(args, int));
			break;

		case SPEC_CHAR: {
			int width = spec.field_width;
			char c;

			if (!(spec.flags & FMT_LEFT))
				while (--width > 0)
					put(str, end, ' ');
			c = (char)(unsigned char)va_arg(args, int);
			put(str, end, c);
			while (--width > 0)
				put(str, end, ' ');
			break;
		}

		case SPEC_STR:
			str = render_string(str, end, va_arg(args, char *), spec);
			break;

		case SPEC_PTR:
			str = render_pointer(fmt, str, end, va_arg(args, void *), spec);
			/* The whole alphanumeric run after %p belongs to the directive. */
			while (isalnum(*fmt))
				fmt++;
			break;

		case SPEC_PERCENT:
			put(str, end, '%');
			break;

		case SPEC_INVALID:
			/* Stop here: the arguments no longer match the format. */
			goto out;

		default:
			switch (spec.kind) {
			case SPEC_LONG_LONG:
				num = va_arg(args, long long);
				break;
			case SPEC_ULONG:
				num = va_arg(args, unsigned long);
				break;
			case SPEC_LONG:
				num = (unsigned long long)(long long)va_arg(args, long);
				break;
			case SPEC_SIZE:
				if (spec.flags & FMT_SIGN)
					num = (unsigned long long)(long long)va_arg(args, ssize_t);
				else
					num = va_arg(args, size_t);
				break;
			case SPEC_PTRDIFF:
				num = (unsigned long long)(long long)va_arg(args, ptrdiff_t);
				break;
			case SPEC_UBYTE:
				num = (unsigned char)va_arg(args, int);
				break;
			case SPEC_BYTE:
				num = (unsigned long long)(long long)(signed char)va_arg(args, int);
				break;
			case SPEC_USHORT:
				num = (unsigned short)va_arg(args, int);
				break;
			case SPEC_SHORT:
				num = (unsigned long long)(long long)(short)va_arg(args, int);
				break;
			case SPEC_INT:
				num = (unsigned long long)(long long)va_arg(args, int);
				break;
			default:
				num = va_arg(args, unsigned int);
			}
			str = render_number(str, end, num, spec);
		}
	}

out:
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return (int)(str - buf);
}

/* ---- Binary printf --------------------------------------------------------------- */

/*
 * Pointer directives whose rendering must see the printing context (hashes,
 * symbols, the %pK credential test) are packed as the pointer itself; all
 * other extensions are rendered while packing, because the objects they
 * print may be gone by the time the text is made.
 */
static bool pointer_packed_as_value(const char *fmt)
{
	return !isalnum(*fmt) || *fmt == 'K' || *fmt == 'S' || *fmt == 's' || *fmt == 'x' ||
	       *fmt == 'e';
}

static inline char *align_ptr(char *p, unsigned long align)
{
	return (char *)(((unsigned long)p + align - 1) & ~(align - 1));
}

/* Stores n bytes of a value at the aligned position when they fit; always advances. */
static char *pack_value(char *str, char *end, const void *value, unsigned long n)
{
	str = align_ptr(str, n < 4 ? n : 4);
	if (str + n <= end)
		__builtin_memcpy(str, value, n);
	return str + n;
}

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	struct format_spec spec = {};
	char *str = (char *)bin_buf;
	char *end = (char *)(bin_buf + size);

	while (*fmt) {
		int read = parse_format_spec(fmt, &spec);

		fmt += read;
		switch (spec.kind) {
		case SPEC_LITERAL:
		case SPEC_PERCENT:
			break;

		case SPEC_WIDTH_ARG:
		case SPEC_PRECISION_ARG: {
			int value = va_arg(args, int);

			str = pack_value(str, end, &value, sizeof(value));
			/*
			 * Extensions rendered now must see the width and the
			 * precision as vsnprintf would.
			 */
			if (spec.kind == SPEC_WIDTH_ARG)
				set_width_from_arg(&spec, value);
			else
				set_precision_from_arg(&spec, value);
			break;
		}

		case SPEC_CHAR: {
			char c = (char)va_arg(args, int);

			str = pack_value(str, end, &c, 1);
			break;
		}

		case SPEC_STR: {
			const char *s = va_arg(args, const char *);
			size_t len;

			if (!s)
				s = "(null)";
			else if ((unsigned long)s < 4096 || IS_ERR_VALUE(s))
				s = "(efault)";
			len = strlen(s) + 1;
			/* A string that ends exactly at the end still fits. */
			if (str < end && len <= (size_t)(end - str))
				memcpy(str, s, len);
			str += len;
			break;
		}

		case SPEC_PTR: {
			void *ptr = va_arg(args, void *);

			if (pointer_packed_as_value(fmt)) {
				u32 value = (u32)(unsigned long)ptr;

				str = pack_value(str, end, &value, sizeof(value));
			} else {
				str = render_pointer(fmt, str, end, ptr, spec);
				if (str + 1 < end)
					*str = '\0';
				else if (end > (char *)bin_buf)
					end[-1] = '\0';
				str++;
			}
			while (isalnum(*fmt))
				fmt++;
			break;
		}

		case SPEC_INVALID:
			goto out;

		case SPEC_LONG_LONG: {
			unsigned long long v = va_arg(args, unsigned long long);
			u32 words[2] = {(u32)(v >> 32), (u32)v};

			str = pack_value(str, end, words, sizeof(words));
			break;
		}
		case SPEC_UBYTE:
		case SPEC_BYTE: {
			u8 v = (u8)va_arg(args, int);

			str = pack_value(str, end, &v, sizeof(v));
			break;
		}
		case SPEC_USHORT:
		case SPEC_SHORT: {
			u16 v = (u16)va_arg(args, int);

			str = pack_value(str, end, &v, sizeof(v));
			break;
		}
		default: {
			/* int, long, size_t and ptrdiff_t are all 32 bits here. */
			u32 v = va_arg(args, u32);

			str = pack_value(str, end, &v, sizeof(v));
			break;
		}
		}
	}
out:
	return (int)((align_ptr(str, 4) - (char *)bin_buf) / 4);
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

/* Reads n bytes at the aligned read position and steps past them. */
static const char *unpack_value(const char *args, void *value, unsigned long n)
{
	args = align_ptr((char *)args, n < 4 ? n : 4);
	__builtin_memcpy(value, args, n);
	return args + n;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	struct format_spec spec = {};
	const char *args = (const char *)bin_buf;
	char *str, *end;

	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;

	str = buf;
	end = buffer_end(buf, size);

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = parse_format_spec(fmt, &spec);

		fmt += read;
		switch (spec.kind) {
		case SPEC_LITERAL: {
			int copy = read;

			if (str < end) {
				if ((size_t)copy > (size_t)(end - str))
					copy = (int)(end - str);
				memcpy(str, old_fmt, (size_t)copy);
			}
			str += read;
			break;
		}

		case SPEC_WIDTH_ARG:
		case SPEC_PRECISION_ARG: {
			int value;

			args = unpack_value(args, &value, sizeof(value));
			if (spec.kind == SPEC_WIDTH_ARG)
				set_width_from_arg(&spec, value);
			else
				set_precision_from_arg(&spec, value);
			break;
		}

		case SPEC_CHAR: {
			int width = spec.field_width;
			char c;

			if (!(spec.flags & FMT_LEFT))
				while (--width > 0)
					put(str, end, ' ');
			args = unpack_value(args, &c, 1);
			put(str, end, c);
			while (--width > 0)
				put(str, end, ' ');
			break;
		}

		case SPEC_STR:
			str = render_string(str, end, args, spec);
			args += strlen(args) + 1;
			break;

		case SPEC_PTR:
			if (pointer_packed_as_value(fmt)) {
				u32 value;

				args = unpack_value(args, &value, sizeof(value));
				str = render_pointer(fmt, str, end, (void *)(unsigned long)value, spec);
			} else {
				size_t len = strlen(args);

				if (str < end)
					memcpy(str, args, min_t(size_t, len, (size_t)(end - str)));
				str += len;
				args += len + 1;
			}
			while (isalnum(*fmt))
				fmt++;
			break;

		case SPEC_PERCENT:
			put(str, end, '%');
			break;

		case SPEC_INVALID:
			goto out;

		default: {
			unsigned long long num;

			switch (spec.kind) {
			case SPEC_LONG_LONG: {
				u32 words[2];

				args = unpack_value(args, words, sizeof(words));
				num = (unsigned long long)words[0] << 32 | words[1];
				break;
			}
			case SPEC_UBYTE:
			case SPEC_BYTE: {
				u8 v;

				args = unpack_value(args, &v, sizeof(v));
				num = spec.kind == SPEC_BYTE ? (unsigned long long)(long long)(s8)v : v;
				break;
			}
			case SPEC_USHORT:
			case SPEC_SHORT: {
				u16 v;

				args = unpack_value(args, &v, sizeof(v));
				num = spec.kind == SPEC_SHORT ? (unsigned long long)(long long)(s16)v : v;
				break;
			}
			default: {
				u32 v;
				bool sign = spec.kind == SPEC_LONG || spec.kind == SPEC_INT ||
					    spec.kind == SPEC_PTRDIFF ||
					    (spec.kind == SPEC_SIZE && (spec.flags & FMT_SIGN));

				args = unpack_value(args, &v, sizeof(v));
				num = sign ? (unsigned long long)(long long)(s32)v : v;
				break;
			}
			}
			str = render_number(str, end, num, spec);
		}
		}
	}

out:
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return (int)(str - buf);
}

/* ---- Formatted scanning ------------------------------------------------------------ */

/* A decimal field width, kept in 16 bits as the scanner's state holds it. */
static s16 scan_field_width(const char **fmt)
{
	unsigned int v = 0;

	while (isdigit(**fmt))
		v = v * 10 + (unsigned int)(*(*fmt)++ - '0');
	return (s16)v;
}

static bool scan_digit_fits(char c, unsigned int base)
{
	switch (base) {
	case 8:
		return c >= '0' && c <= '7';
	case 16:
		return isxdigit(c);
	default:
		return isdigit(c);
	}
}

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		/* Whitespace in the format matches any amount, none included. */
		if (isspace(*fmt)) {
			fmt = skip_spaces(fmt);
			str = skip_spaces(str);
			continue;
		}
		if (*fmt != '%') {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		fmt++;

		if (*fmt == '*') {
			/* A suppressed conversion: skip a word of input and of format. */
			if (!*str)
				break;
			while (*fmt && *fmt != '%' && !isspace(*fmt)) {
				if (*fmt == '[')
					return num;
				fmt++;
			}
			while (*str && !isspace(*str))
				str++;
			continue;
		}

		s16 field_width = -1;
		if (isdigit(*fmt)) {
			field_width = scan_field_width(&fmt);
			if (field_width <= 0)
				break;
		}

		char qualifier = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
			qualifier = *fmt++;
			if (qualifier == 'h' && *fmt == 'h') {
				qualifier = 'H';
				fmt++;
			} else if (qualifier == 'l' && *fmt == 'l') {
				qualifier = 'L';
				fmt++;
			}
		}

		if (!*fmt)
			break;
		if (*fmt == 'n') {
			*va_arg(args, int *) = (int)(str - buf);
			fmt++;
			continue;
		}
		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;
		char conv = *fmt++;

		switch (conv) {
		case 'c': {
			char *s = va_arg(args, char *);
			int n = field_width == -1 ? 1 : field_width;

			do
				*s++ = *str++;
			while (--n > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			int n = field_width == -1 ? SHRT_MAX : field_width;

			str = skip_spaces(str);
			while (*str && !isspace(*str) && n-- > 0)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);
			unsigned long set[256 / 32] = {};
			bool negate = *fmt == '^';
			int members = 0, n = field_width;

			if (field_width == -1)
				return num;
			if (negate)
				fmt++;
			for (; *fmt && *fmt != ']'; fmt++, members++)
				__set_bit((unsigned char)*fmt, set);
			if (!*fmt || !members)
				return num;
			fmt++;
			if (negate) {
				__bitmap_complement(set, set, 256);
				__clear_bit(0, set);
			}
			if (!test_bit((unsigned char)*str, set))
				return num;
			while (test_bit((unsigned char)*str, set) && n-- > 0)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		default:
			return num;
		}

		/* An integer conversion. */
		str = skip_spaces(str);
		bool negative = is_sign && *str == '-';
		if (negative && field_width == 1)
			break;
		if (!scan_digit_fits(str[negative], base))
			break;

		size_t max_chars = field_width == -1 ? INT_MAX : (size_t)field_width;
		char *next;
		unsigned long long val;

		if (negative)
			val = 0 - parse_number_prefix_limited(str + 1, max_chars - 1, &next, base);
		else
			val = parse_number_prefix_limited(str, max_chars, &next, base);

		switch (qualifier) {
		case 'H':
			*va_arg(args, u8 *) = (u8)val;
			break;
		case 'h':
			*va_arg(args, u16 *) = (u16)val;
			break;
		case 'L':
			*va_arg(args, u64 *) = val;
			break;
		default:
			*va_arg(args, u32 *) = (u32)val;
			break;
		}
		num++;
		str = next;
	}
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i;

	if (unlikely(!size))
		return 0;
	i = vsnprintf(buf, size, fmt, args);
	if (likely((size_t)i < size))
		return i;
	return (int)(size - 1);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

/* The caller guarantees room. */
int vsprintf(char *buf, const char *fmt, va_list args) { return vsnprintf(buf, INT_MAX, fmt, args); }

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	unsigned int first, second;
	char *p;
	va_list aq;

	va_copy(aq, ap);
	first = (unsigned int)vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	p = (char *)__kmalloc_node_track_caller(first + 1, gfp, NUMA_NO_NODE,
						(unsigned long)__builtin_return_address(0));
	if (!p)
		return nullptr;

	second = (unsigned int)vsnprintf(p, first + 1, fmt, ap);
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
	     first, second, fmt);
	return p;
}

/*
 * A constant format (no directive, or just "%s") is handed back through
 * kstrdup_const, which keeps strings in read-only data as they are.
 */
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s"))
		return kstrdup_const(va_arg(ap, const char *), gfp);
	return kvasprintf(gfp, fmt, ap);
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	char *p;

	va_start(ap, fmt);
	p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}
