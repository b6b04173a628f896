/*
 * IPv4 and IPv6 addresses and socket addresses as a program passes them.
 * Addresses and ports are in network byte order, which on this system is
 * the processor's own (ulib/byteorder.h converts where it is not).
 */
#pragma once

#include <ulib/socket.h>

#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_IPV6 41
#define IPPROTO_ICMPV6 58
#define IPPROTO_RAW 255

#define INADDR_ANY 0x00000000u
#define INADDR_BROADCAST 0xffffffffu
#define INADDR_LOOPBACK 0x7f000001u

/* The longest text forms with their NUL (ulib/inet.h). */
#define INET_ADDRSTRLEN 16
#define INET6_ADDRSTRLEN 46

struct in_addr {
	uint32_t s_addr;
};

struct sockaddr_in {
	sa_family_t sin_family;
	uint16_t sin_port;
	struct in_addr sin_addr;
	unsigned char __pad[8];
};
_Static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in layout");
_Static_assert(offsetof(struct sockaddr_in, sin_port) == 2, "sockaddr_in layout");
_Static_assert(offsetof(struct sockaddr_in, sin_addr) == 4, "sockaddr_in layout");

struct in6_addr {
	union {
		uint8_t u6_addr8[16];
		uint16_t u6_addr16[8];
		uint32_t u6_addr32[4];
	} in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32
_Static_assert(sizeof(struct in6_addr) == 16, "in6_addr layout");

struct sockaddr_in6 {
	sa_family_t sin6_family;
	uint16_t sin6_port;
	uint32_t sin6_flowinfo;
	struct in6_addr sin6_addr;
	uint32_t sin6_scope_id;
};
_Static_assert(sizeof(struct sockaddr_in6) == 28, "sockaddr_in6 layout");
_Static_assert(offsetof(struct sockaddr_in6, sin6_port) == 2, "sockaddr_in6 layout");
_Static_assert(offsetof(struct sockaddr_in6, sin6_flowinfo) == 4, "sockaddr_in6 layout");
_Static_assert(offsetof(struct sockaddr_in6, sin6_addr) == 8, "sockaddr_in6 layout");
_Static_assert(offsetof(struct sockaddr_in6, sin6_scope_id) == 24, "sockaddr_in6 layout");
