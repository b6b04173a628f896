// Small shared functions of the network core: address text to binary,
// the unspecified-address test, incremental checksum updates and the one
// rate limiter of network messages.
#include <zelvo/inet.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/ratelimit.h>
#include <zelvo/kstrtox.h>
#include <zelvo/ctype.h>
#include <zelvo/string.h>
#include <zelvo/byteorder.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <net/ipv6.h>
#include <uapi/in.h>
#include <uapi/in6.h>

/* ---- Rate limiting ---- */

// "message_cost" and "message_burst" read and write it.
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }

/* ---- Address text ---- */

__be32 in_aton(const char *str)
{
	u32 l = 0;

	for (int i = 0; i < 4; i++) {
		l <<= 8;
		if (*str == '\0')
			continue;
		u32 val = 0;
		while (*str != '\0' && *str != '.' && *str != '\n') {
			val = val * 10 + (u32)(*str - '0');
			str++;
		}
		l |= val;
		if (*str != '\0')
			str++;
	}
	return htonl(l);
}

enum addr_char {
	ADDR_END,
	ADDR_COLON,
	ADDR_DOT,
	ADDR_DECIMAL,
	// A hexadecimal letter: a digit of IPv6 groups only.
	ADDR_HEX_LETTER,
	ADDR_BAD,
};

// What the character at pos is to the parsers; past srclen the text reads as NUL.
static enum addr_char addr_char_at(const char *src, int pos, int srclen, int delim)
{
	unsigned char c = pos < srclen ? (unsigned char)src[pos] : 0;

	if (c == 0 || (int)c == delim)
		return ADDR_END;
	if (c == ':')
		return ADDR_COLON;
	if (c == '.')
		return ADDR_DOT;
	if (c >= '0' && c <= '9')
		return ADDR_DECIMAL;
	if (hex_to_bin(c) >= 0)
		return ADDR_HEX_LETTER;
	return delim == -1 ? ADDR_END : ADDR_BAD;
}

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	u8 dbuf[4];
	int pos = 0, i = 0, digits = 0, ret = 0;
	unsigned int w = 0;

	if (srclen < 0)
		srclen = (int)strlen(src);
	for (;; pos++) {
		enum addr_char c = addr_char_at(src, pos, srclen, delim);

		if (c == ADDR_DECIMAL) {
			w = w * 10 + (unsigned int)(src[pos] - '0');
			if (w > 255)
				break;
			digits++;
			continue;
		}
		if (c != ADDR_END && c != ADDR_COLON && c != ADDR_DOT)
			break;
		// A component ends here: it must not be empty, and there are four.
		if (!digits)
			break;
		dbuf[i++] = (u8)w;
		w = 0;
		digits = 0;
		if (c != ADDR_DOT) {
			ret = i == 4;
			break;
		}
		if (i == 4)
			break;
	}
	if (ret)
		memcpy(dst, dbuf, sizeof(dbuf));
	if (end)
		*end = src + pos;
	return ret;
}

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	u8 dbuf[16] = {};
	// Bytes filled so far, and where the double colon stands (-1: none yet).
	int pos = 0, i = 0, dc = -1, ret = 0;
	enum addr_char c;

	if (srclen < 0)
		srclen = (int)strlen(src);
	if (addr_char_at(src, pos, srclen, delim) == ADDR_COLON) {
		if (addr_char_at(src, pos + 1, srclen, delim) != ADDR_COLON) {
			pos++;
			goto out;
		}
		dc = 0;
		pos += 2;
		if (addr_char_at(src, pos, srclen, delim) == ADDR_END)
			goto done;
	}
	for (;;) {
		int start = pos, digits = 0;
		unsigned int w = 0;

		while ((c = addr_char_at(src, pos, srclen, delim)) == ADDR_DECIMAL || c == ADDR_HEX_LETTER) {
			if (++digits > 4)
				goto out;
			w = (w << 4) | (unsigned int)hex_to_bin((unsigned char)src[pos]);
			pos++;
		}
		// A colon, dot or end where a group must start.
		if (!digits)
			goto out;
		if (c == ADDR_DOT) {
			// A dotted quad takes the last four bytes, or follows the double colon.
			const char *e;

			if (dc < 0 ? i != 12 : i > 12)
				goto out;
			if (!in4_pton(src + start, srclen - start, dbuf + i, delim, &e)) {
				pos = (int)(e - src);
				goto out;
			}
			pos = (int)(e - src);
			i += 4;
			if (addr_char_at(src, pos, srclen, delim) != ADDR_END)
				goto out;
			break;
		}
		if (i + 2 > 16) {
			pos = start;
			goto out;
		}
		dbuf[i++] = (u8)(w >> 8);
		dbuf[i++] = (u8)w;
		if (c == ADDR_END)
			break;
		if (c != ADDR_COLON)
			goto out;
		pos++;
		if (addr_char_at(src, pos, srclen, delim) == ADDR_COLON) {
			if (dc >= 0)
				goto out;
			dc = i;
			pos++;
			if (addr_char_at(src, pos, srclen, delim) == ADDR_END)
				break;
		}
	}
done:
	if (dc >= 0) {
		// The groups after the double colon move to the end; zeroes fill the gap.
		int tail = i - dc;

		memmove(dbuf + 16 - tail, dbuf + dc, (size_t)tail);
		memset(dbuf + dc, 0, (size_t)(16 - i));
	} else if (i != 16) {
		goto out;
	}
	memcpy(dst, dbuf, sizeof(dbuf));
	ret = 1;
out:
	if (end)
		*end = src + pos;
	return ret;
}

static int inet4_pton(const char *src, u16 port, struct sockaddr_storage *addr)
{
	struct sockaddr_in sin = {};
	size_t srclen = strlen(src);

	if (srclen > INET_ADDRSTRLEN)
		return -EINVAL;
	if (!in4_pton(src, (int)srclen, (u8 *)&sin.sin_addr.s_addr, '\n', nullptr))
		return -EINVAL;
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	memcpy(addr, &sin, sizeof(sin));
	return 0;
}

static int inet6_pton(struct net_namespace *net, const char *src, u16 port, struct sockaddr_storage *addr)
{
	struct sockaddr_in6 sin6 = {};
	size_t srclen = strlen(src);
	const char *scope_delim;

	if (srclen > INET6_ADDRSTRLEN)
		return -EINVAL;
	if (!in6_pton(src, (int)srclen, sin6.sin6_addr.s6_addr, '%', &scope_delim))
		return -EINVAL;
	if ((ipv6_addr_type(&sin6.sin6_addr) & IPV6_ADDR_LINKLOCAL) && scope_delim < src + srclen &&
	    *scope_delim == '%') {
		char scope_id[IFNAMSIZ];
		size_t scope_len = (size_t)(src + srclen - scope_delim - 1);

		// A device's name or a number: neither is longer than a name.
		if (scope_len >= IFNAMSIZ)
			return -EINVAL;
		memcpy(scope_id, scope_delim + 1, scope_len);
		scope_id[scope_len] = '\0';
		struct net_device *dev = dev_get_by_name(net, scope_id);
		if (dev) {
			sin6.sin6_scope_id = (u32)dev->ifindex;
			netdev_ref_put(dev);
		} else if (kstrtouint(scope_id, 0, &sin6.sin6_scope_id)) {
			return -EINVAL;
		}
	}
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(port);
	memcpy(addr, &sin6, sizeof(sin6));
	return 0;
}

int inet_pton_with_scope(struct net_namespace *net, unsigned short af, const char *src, const char *port,
			 struct sockaddr_storage *addr)
{
	u16 port_num = 0;
	int ret;

	if (port && kstrtou16(port, 0, &port_num))
		return -EINVAL;
	switch (af) {
	case AF_INET:
		return inet4_pton(src, port_num, addr);
	case AF_INET6:
		return inet6_pton(net, src, port_num, addr);
	case AF_UNSPEC:
		ret = inet4_pton(src, port_num, addr);
		if (ret)
			ret = inet6_pton(net, src, port_num, addr);
		return ret;
	default:
		pr_err("unexpected address family %d\n", af);
		return -EINVAL;
	}
}

bool inet_addr_is_any(struct sockaddr *addr)
{
	if (addr->sa_family == AF_INET6) {
		struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)addr;
		static const struct in6_addr any = {};

		return !memcmp(&in6->sin6_addr, &any, sizeof(any));
	}
	if (addr->sa_family == AF_INET)
		return ((struct sockaddr_in *)addr)->sin_addr.s_addr == 0;
	pr_warn("unexpected address family %u\n", addr->sa_family);
	return false;
}

/* ---- Incremental checksum updates ---- */

// Ones'-complement addition of 32-bit sums, with the end-around carry.
static inline u32 csum32_add(u32 a, u32 b)
{
	a += b;
	return a + (a < b);
}

// The two halves added, carries folded back: a 16-bit sum, not complemented.
static inline u16 csum32_fold(u32 sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (u16)sum;
}

// The field after its covered data changed by diff (old words out, new in).
static void csum_field_update(__sum16 *sum, const struct sk_buff *skb, u32 diff, bool pseudohdr)
{
	if (skb->ip_summed != CSUM_PARTIAL)
		*sum = (__sum16)~csum32_fold(csum32_add(~(u32)*sum, diff));
	else if (pseudohdr)
		// The field holds the uncomplemented pseudo-header sum the device completes.
		*sum = (__sum16)csum32_fold(csum32_add((u32)*sum, diff));
}

void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr)
{
	u32 diff = csum32_add(~(u32)from, (u32)to);

	csum_field_update(sum, skb, diff, pseudohdr);
	// The field lies in the summed data: its change is the opposite of diff.
	if (skb->ip_summed == CSUM_COMPLETE && pseudohdr)
		skb->csum = ~csum32_add(~skb->csum, diff);
}

void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
			       bool pseudohdr)
{
	u32 diff = 0;

	for (int i = 0; i < 4; i++)
		diff = csum32_add(csum32_add(diff, ~(u32)from[i]), (u32)to[i]);
	// An IPv6 address lies in the summed data itself, which the field's change balances.
	csum_field_update(sum, skb, diff, pseudohdr);
}

void inet_proto_csum_replace_by_diff(__sum16 *sum, struct sk_buff *skb, __wsum diff, bool pseudohdr, bool ipv6)
{
	csum_field_update(sum, skb, diff, pseudohdr);
	if (skb->ip_summed == CSUM_COMPLETE && pseudohdr && !ipv6)
		skb->csum = ~csum32_add(diff, ~skb->csum);
}
