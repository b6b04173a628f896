/*
 * ICMP errors about received packets (net/ipv4/icmp.cpp). Sending is a
 * least form until ICMP is built: the calls are made where the IP layer
 * makes them, and nothing leaves yet.
 */
#pragma once

#include <zelvo/types.h>
#include <net/ip.h>

struct sk_buff;

/* Message types the IP layer sends. */
#define ICMP_TYPE_DEST_UNREACH 3
#define ICMP_TYPE_REDIRECT 5
#define ICMP_TYPE_TIME_EXCEEDED 11
#define ICMP_TYPE_PARAM_PROBLEM 12

/*
 * An error about skb of type and code, info in network order (a parameter
 * problem carries the faulty byte's offset in its top byte), quoting the
 * packet with its compiled options opt.
 */
void __icmp_send(struct sk_buff *skb, int type, int code, __be32 info, const struct ip_options *opt);

static inline void icmp_send(struct sk_buff *skb, int type, int code, __be32 info)
{
	__icmp_send(skb, type, code, info, &ip_cb(skb)->opt);
}

/* A destination-unreachable code as a socket error; fatal ones reach connected sockets without IP_RECVERR. */
struct icmp_err {
	int err;
	unsigned int fatal : 1;
};
/* Indexed by codes 0 to 15. */
extern const struct icmp_err icmp_err_convert[16];
