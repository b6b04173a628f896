// IPv6 address classification: type bits and, from bit 16 on, the scope.
#include <net/ipv6.h>
#include <zelvo/byteorder.h>

#define IPV6_SCOPE_NODELOCAL 0x01
#define IPV6_SCOPE_LINKLOCAL 0x02
#define IPV6_SCOPE_SITELOCAL 0x05
#define IPV6_SCOPE_GLOBAL 0x0e

static constexpr int ipv6_type(unsigned int type, unsigned int scope) { return (int)((scope << 16) | type); }

int __ipv6_addr_type(const struct in6_addr *addr)
{
	u32 w0 = ntohl(addr->s6_addr32[0]);
	u32 w1 = ntohl(addr->s6_addr32[1]);
	u32 w2 = ntohl(addr->s6_addr32[2]);
	u32 w3 = ntohl(addr->s6_addr32[3]);

	// The first three bits 000: unspecified, loopback, IPv4-compatible and -mapped forms.
	if (w0 < 0x20000000) {
		if (w0 || w1)
			return ipv6_type(IPV6_ADDR_UNICAST, IPV6_SCOPE_GLOBAL);
		if (w2)
			return w2 == 0x0000ffff ? ipv6_type(IPV6_ADDR_MAPPED, IPV6_SCOPE_GLOBAL)
						: ipv6_type(IPV6_ADDR_UNICAST, IPV6_SCOPE_GLOBAL);
		if (!w3)
			return IPV6_ADDR_ANY;
		if (w3 == 1)
			return ipv6_type(IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST, IPV6_SCOPE_LINKLOCAL);
		return ipv6_type(IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST, IPV6_SCOPE_GLOBAL);
	}
	if ((w0 & 0xe0000000) != 0xe0000000)
		return ipv6_type(IPV6_ADDR_UNICAST, IPV6_SCOPE_GLOBAL);
	if ((w0 & 0xff000000) == 0xff000000) {
		unsigned int scope = (w0 >> 16) & 0x0f;

		switch (scope) {
		case IPV6_SCOPE_NODELOCAL:
			return ipv6_type(IPV6_ADDR_LOOPBACK | IPV6_ADDR_MULTICAST, scope);
		case IPV6_SCOPE_LINKLOCAL:
			return ipv6_type(IPV6_ADDR_LINKLOCAL | IPV6_ADDR_MULTICAST, scope);
		case IPV6_SCOPE_SITELOCAL:
			return ipv6_type(IPV6_ADDR_SITELOCAL | IPV6_ADDR_MULTICAST, scope);
		default:
			return ipv6_type(IPV6_ADDR_MULTICAST, scope);
		}
	}
	if ((w0 & 0xffc00000) == 0xfe800000)
		return ipv6_type(IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST, IPV6_SCOPE_LINKLOCAL);
	if ((w0 & 0xffc00000) == 0xfec00000)
		return ipv6_type(IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST, IPV6_SCOPE_SITELOCAL);
	return ipv6_type(IPV6_ADDR_UNICAST, IPV6_SCOPE_GLOBAL);
}
