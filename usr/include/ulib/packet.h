/* The link-level address of packet sockets (family 17). */
#pragma once

#include <ulib/socket.h>

struct sockaddr_ll {
	sa_family_t sll_family;
	uint16_t sll_proto;	/* network order */
	int sll_index;
	uint16_t sll_hwtype;
	uint8_t sll_kind;	/* the packet type: to us, broadcast, ... */
	uint8_t sll_addrlen;
	uint8_t sll_addr[8];
};
_Static_assert(sizeof(struct sockaddr_ll) == 20, "sockaddr_ll layout");
_Static_assert(offsetof(struct sockaddr_ll, sll_proto) == 2, "sockaddr_ll layout");
_Static_assert(offsetof(struct sockaddr_ll, sll_index) == 4, "sockaddr_ll layout");
_Static_assert(offsetof(struct sockaddr_ll, sll_hwtype) == 8, "sockaddr_ll layout");
_Static_assert(offsetof(struct sockaddr_ll, sll_kind) == 10, "sockaddr_ll layout");
_Static_assert(offsetof(struct sockaddr_ll, sll_addrlen) == 11, "sockaddr_ll layout");
_Static_assert(offsetof(struct sockaddr_ll, sll_addr) == 12, "sockaddr_ll layout");
