/*
 * Pointer extensions for networking: MAC addresses (%pM, %pm), IPv4 and
 * IPv6 addresses and socket addresses (%pI, %pi), and device feature sets
 * (%pNF).
 */
#include "vsprintf_internal.h"
#include <zelvo/byteorder.h>
#include <zelvo/ctype.h>
#include <zelvo/kernel.h>
#include <zelvo/netdev_features.h>
#include <zelvo/socket.h>
#include <zelvo/unaligned.h>
#include <uapi/in.h>
#include <uapi/in6.h>

/* ---- Network addresses -------------------------------------------------------- */

char *render_mac(char *buf, char *end, const u8 *addr, struct format_spec spec, const char *fmt)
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
	// The M form puts separators between the bytes while m runs the digits together; R takes the
	// bytes from last to first.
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

		// Digits come out lowest first and are copied back in reverse. The do loop gives a zero
		// byte its one digit; with leading zeros, byte 10 fills tmp with 0, 1, 0 and prints as
		// 010.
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
	// p stands on the NUL, so a caller can go on writing there. The text takes up to 15 characters
	// plus the NUL.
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

// Writes the short form: leading zeros dropped, and one run of zero groups replaced by a double
// colon. Groups 1 0 0 2 0 0 3 4 give 1::2:0:0:3:4, the first of the two equal runs being chosen.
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
	// The last two groups are left to ip4_string, so neither the search for zeros nor the hex loop
	// may reach them.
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
			// The double colon already separates what follows, so no further colon is due. The
			// loop's own increment makes up the last step past the run.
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

			// Leading zero digits are skipped, but the lowest digit is printed regardless, so
			// 0x00a0 gives a0 and a zero group gives 0.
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
	// ip4_string looks for the byte order at index 2, but here the letters may come in any order
	// after S. The directive is rebuilt for it: ISpl becomes I4l, with the port noted in have_p.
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
	// p may have moved past pend, since put advances without storing; ending the text this way
	// keeps the NUL inside sym.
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
	// The letters just set switches. The output order stays address, port, flow information,
	// scope, whatever order they come in.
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

	// The address may itself contain colons, so brackets mark where it ends once a suffix follows.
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
		// The flow field is stored big-endian and its low 28 bits are printed; the scope id below
		// is used without a byte swap.
		p = render_number(p, pend, be32_to_cpu(sa->sin6_flowinfo) & 0x0FFFFFFF, num);
	}
	if (have_s) {
		put(p, pend, '%');
		p = render_number(p, pend, sa->sin6_scope_id, num);
	}
	end_scratch(p, pend);
	return render_string(buf, end, sym, spec);
}

char *render_ip_addr(char *buf, char *end, const void *ptr, struct format_spec spec,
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

		// The family stored in the object decides how ptr is read, so it has to be set before the
		// address is printed.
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

/* ---- Device features ------------------------------------------------------------ */

char *render_netdev_features(char *buf, char *end, const void *addr, struct format_spec spec,
			     const char *fmt)
{
	netdev_features_t features;

	if (fmt[1] != 'F')
		return render_error_string(buf, end, "(%pN?)", spec);
	if (check_pointer_text(&buf, end, addr, spec))
		return buf;
	// Copying the bytes avoids requiring addr to be aligned for netdev_features_t.
	__builtin_memcpy(&features, addr, sizeof(features));
	return render_hex_prefixed(buf, end, features, sizeof(features));
}
