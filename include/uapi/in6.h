/* IPv6 addresses and socket addresses, as user space passes them. */
#pragma once

#include <zelvo/types.h>

struct in6_addr {
	union {
		u8 u6_addr8[16];
		__be16 u6_addr16[8];
		__be32 u6_addr32[4];
	} in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32

struct sockaddr_in6 {
	unsigned short sin6_family;
	__be16 sin6_port;
	__be32 sin6_flowinfo;
	struct in6_addr sin6_addr;
	u32 sin6_scope_id;
};

static_assert(sizeof(struct sockaddr_in6) == 28);
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_addr) == 8);
