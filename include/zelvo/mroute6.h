/* The multicast-routing options of IPv6 sockets (net/ipv6/ip6mr.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ukptr.h>

struct sock;

int ip6_mroute_setsockopt(struct sock *sk, int optname, struct ukptr optval, unsigned int optlen);
int ip6_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
