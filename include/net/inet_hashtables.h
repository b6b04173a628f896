/*
 * The tables connection sockets are found through (net/ipv4/inet_hashtables.cpp):
 * established, listening, bind and address-bind hashes.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <net/sock.h>

struct inet_hashinfo;

/* Releases the socket's local port: it leaves its bind buckets. */
void inet_put_port(struct sock *sk);
/* Clears the socket's source address, moving it to the wildcard's address bucket. */
void inet_bhash2_reset_saddr(struct sock *sk);
int inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);
