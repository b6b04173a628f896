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

/* IP protocol numbers that sockets name. */
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_UDPLITE 136
#define IPPROTO_RAW 255
/* socket() takes protocols up to this one (the multipath TCP number) and no further. */
#define IPPROTO_MAX 263

#define INADDR_ANY 0x00000000u
#define INADDR_BROADCAST 0xffffffffu
#define INADDR_LOOPBACK 0x7f000001u
