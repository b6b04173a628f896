/*
 * The AF_INET6 socket family (net/ipv6/af_inet6.cpp): the socket-type
 * registry, socket creation and IPv6's start-up.
 */
#pragma once

#include <zelvo/types.h>

struct inet_protosw;
struct socket;
struct net_namespace;
struct net_proto_family;
struct packet_type;

/* Socket types 0 to 10 each have a list. */
#define INET6_SOCK_TYPES 11

/* 0; -22 for a type of 11 or more; -1 when a permanent entry has the protocol. */
int inet6_register_protosw(struct inet_protosw *p);
/* Permanent entries stay; others leave after a grace period. */
void inet6_unregister_protosw(struct inet_protosw *p);
int inet6_create(struct net_namespace *net, struct socket *sock, int protocol, int kern);
extern const struct net_proto_family inet6_family_ops;
/* 1 unless "ipv6.disable" was given at boot. */
int ipv6_mod_enabled(void);
int inet6_init(void);
/* The handler of ether type 0x86DD (net/ipv6/ip6_input.cpp). */
extern struct packet_type ipv6_packet_type;
