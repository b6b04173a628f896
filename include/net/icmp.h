/*
 * ICMP for IPv4 (net/ipv4/icmp.cpp): errors the stack sends about packets
 * it received or could not forward, the echo and timestamp answers, the
 * receive side, and the two rate limits errors pass (a system-wide token
 * bucket and one per destination in its peer record).
 */
#pragma once

#include <zelvo/types.h>
#include <net/ip.h>
#include <uapi/icmp.h>

struct sk_buff;
struct sock;
struct net_namespace;
struct ipv4_route;

/* Message types the IP layer sends. */
#define ICMP_TYPE_DEST_UNREACH 3
#define ICMP_TYPE_REDIRECT 5
#define ICMP_TYPE_TIME_EXCEEDED 11
#define ICMP_TYPE_PARAM_PROBLEM 12

static inline struct icmp_header *icmp_hdr(const struct sk_buff *skb)
{
	return (struct icmp_header *)skb_transport_header(skb);
}

/*
 * An error about skb of type and code, info in network order (a parameter
 * problem carries the faulty byte's offset in its top byte), quoting the
 * packet with its compiled options opt. Sends nothing when the packet may
 * not be answered or a limit refuses.
 */
void __icmp_send(struct sk_buff *skb, int type, int code, __be32 info, const struct ip_options *opt);

static inline void icmp_send(struct sk_buff *skb, int type, int code, __be32 info)
{
	__icmp_send(skb, type, code, info, &ip_cb(skb)->opt);
}

/* The same for drivers and tunnels, with no options; translated sources are put back first. */
void icmp_ndo_send(struct sk_buff *skb, int type, int code, __be32 info);

/* A destination-unreachable code as a socket error; fatal ones reach connected sockets without IP_RECVERR. */
struct icmp_err {
	int err;
	unsigned int fatal : 1;
};
/* Indexed by codes 0 to 15. */
extern const struct icmp_err icmp_err_convert[16];

/* Handler and error flag of one known type (0 to 18); a handler returns a drop reason, 0 consumed. */
struct icmp_control {
	int (*handler)(struct sk_buff *skb);
	bool error;
};
extern const struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1];

/* The parameters of one send, read by the copy callback. */
struct icmp_bxm {
	struct sk_buff *skb;
	int offset;
	int data_len;
	struct {
		struct icmp_header icmph;
		__be32 times[3];
	} data;
	int head_len;
	struct {
		struct ip_options_record rec;
		u8 data[IP_OPTIONS_MAX_LEN];
	} replyopts;
};

/* The system-wide bucket, shared with ICMPv6: "icmp_msgs_per_sec" and "icmp_msgs_burst". */
extern int sysctl_icmp_msgs_per_sec;
extern int sysctl_icmp_msgs_burst;
bool icmp_global_allow(void);
void icmp_global_consume(void);

/* One ICMP message of type sent by this host. */
void icmp_out_count(struct net_namespace *net, u8 type);

/* The ICMP handler of IPv4 protocol 1 and its error handler. */
int icmp_rcv(struct sk_buff *skb);
int icmp_err(struct sk_buff *skb, u32 info);

/* Decides an extended echo request: fills the reply's type, code and status into icmphdr. */
bool icmp_build_probe(struct sk_buff *skb, struct icmp_header *icmphdr);

/*
 * Locates the extension structure of an error whose transport header is
 * the ICMP header (thlen bytes) and whose data starts behind the quoted
 * headers; off is the quoted datagram's length (the header's length field
 * times 4). Fills out only when the structure is there.
 */
void ip_icmp_error_rfc4884(const struct sk_buff *skb, struct icmp_ext_report *out, int thlen, int off);

/* The control socket all messages leave through; set up at start-up. */
int icmp_init(void);
