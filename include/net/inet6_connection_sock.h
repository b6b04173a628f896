/*
 * What connection-oriented IPv6 sockets ask of IPv6 through their
 * address-family operations (net/ipv6/inet6_connection_sock.cpp).
 */
#pragma once

#include <zelvo/types.h>

struct sock;
struct sk_buff;
struct flowi;
struct flowi6;
struct request_sock;
struct dst_entry;
struct sockaddr;

/* The route of a request's SYN-ACK (the flow filled in), or null. */
struct dst_entry *inet6_csk_route_req(const struct sock *sk, struct flowi6 *fl6, const struct request_sock *req,
				      u8 proto);
/* Sends a segment of a connected socket on its (possibly new) route: ip6_xmit's result or the route error. */
int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
/* Applies a smaller path MTU to the socket's route; the route afterwards, or null. */
struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu);
/* The peer as a 28-byte IPv6 socket address. */
void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
/* The socket's route from its cache or a new lookup (then stored), the flow filled in; an error pointer on failure. */
struct dst_entry *inet6_csk_route_socket(struct sock *sk, struct flowi6 *fl6);
