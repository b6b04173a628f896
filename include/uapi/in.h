/* IPv4 socket addresses, as user space passes them. */
#pragma once

#include <zelvo/types.h>

struct in_addr {
	__be32 s_addr;
};

struct sockaddr_in {
	unsigned short sin_family;
	__be16 sin_port;
	struct in_addr sin_addr;
	unsigned char __pad[8];
};

static_assert(sizeof(struct sockaddr_in) == 16);
