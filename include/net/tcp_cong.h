/*
 * TCP congestion-control algorithms by name and key (net/ipv4/tcp_cong.cpp).
 * So far the least form route metrics need: the built-in algorithms'
 * names and keys.
 */
#pragma once

#include <zelvo/types.h>

#define TCP_CA_NAME_MAX 16

/* The key of the named algorithm, 0 when none has that name; *ecn_ca tells whether it needs ECN. */
u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca);
/* The name of the algorithm with that key, copied into buffer (16 bytes), or null. */
char *tcp_ca_key_to_name(u32 key, char *buffer);
