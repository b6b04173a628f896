/*
 * IPv4 socket state. So far: compiled IPv4 options (net/ipv4/ip_options.cpp),
 * as a packet's control block, a socket's options record and a cork hold
 * them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rcupdate.h>
#include <uapi/ip.h>

/*
 * Options after the compiler has checked them. Positions are offsets of an
 * option's type byte from the start of a 20-byte header (0: absent), also
 * for the bytes a record stores itself (data[position - 20]).
 */
struct ip_options {
	/* A user's source route: its first address, taken out of the option. */
	__be32 first_hop;
	/* The source-route hop chosen on receive. */
	__be32 next_hop;
	/* Bytes of options (a multiple of 4 when built for sending). */
	u8 optlen;
	u8 srr;
	u8 rr;
	u8 ts;
	u8 flags;
	u8 router_alert;
	u8 cipso;
	u8 pad;
	/* The option bytes, where the record carries them (sockets, corks). */
	u8 data[0];
};
static_assert(sizeof(struct ip_options) == 16);
static_assert(__builtin_offsetof(struct ip_options, optlen) == 8);
static_assert(__builtin_offsetof(struct ip_options, flags) == 12);
static_assert(__builtin_offsetof(struct ip_options, cipso) == 14);

/* Flag bits. */
#define IP_OPTS_STRICT_ROUTE 0x80
/* The source route chose next_hop on receive. */
#define IP_OPTS_SRR_HIT 0x40
/* The header changed: its checksum must be computed again. */
#define IP_OPTS_CHANGED 0x20
#define IP_OPTS_RR_NEEDS_ADDR 0x10
#define IP_OPTS_TS_NEEDS_TIME 0x08
#define IP_OPTS_TS_NEEDS_ADDR 0x04

/* A socket's options: freed a grace period after they are replaced. */
struct ip_options_record {
	struct callback_head rcu;
	struct ip_options opt;
};

/* Compiled options with room for every byte an IPv4 header can carry. */
struct ip_options_buf {
	struct ip_options opt;
	u8 bytes[IP_OPTIONS_MAX_LEN];
};
