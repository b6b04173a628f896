/*
 * The link-level socket address of packet sockets (family 17). Multi-byte
 * fields are in host order but the protocol, which is in network order.
 */
#pragma once

#include <zelvo/types.h>

struct sockaddr_ll {
	unsigned short sll_family;
	__be16 sll_proto;
	int sll_index;
	unsigned short sll_hwtype;
	unsigned char sll_kind;	   /* the packet type: to us, broadcast, ... */
	unsigned char sll_addrlen;
	unsigned char sll_addr[8];
};
static_assert(sizeof(struct sockaddr_ll) == 20);
static_assert(offsetof(struct sockaddr_ll, sll_proto) == 2);
static_assert(offsetof(struct sockaddr_ll, sll_index) == 4);
static_assert(offsetof(struct sockaddr_ll, sll_hwtype) == 8);
static_assert(offsetof(struct sockaddr_ll, sll_kind) == 10);
static_assert(offsetof(struct sockaddr_ll, sll_addrlen) == 11);
static_assert(offsetof(struct sockaddr_ll, sll_addr) == 12);
