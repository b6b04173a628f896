/*
 * Ping sockets (net/ipv4/ping.cpp): datagram sockets of protocol 1 that
 * send echo requests and receive the replies whose identifier is the
 * socket's, for members of the namespace's ping group range.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <uapi/icmp.h>

struct sk_buff;
struct sock;
struct msghdr;
struct net_namespace;
struct sockaddr;
struct seq_file;

#define PING_HTABLE_SIZE 64
#define PING_HTABLE_MASK (PING_HTABLE_SIZE - 1)

struct ping_table {
	struct hlist_head hash[PING_HTABLE_SIZE];
	spinlock_t lock;
};

/* The state of one send: the header to send, the message and the running sum of its data. */
struct pingfakehdr {
	struct icmp_header icmph;
	struct msghdr *msg;
	__wsum wcheck;
	int family;
};

extern struct proto ping_prot;

int ping_init_sock(struct sock *sk);
void ping_close(struct sock *sk, long timeout);
int ping_get_port(struct sock *sk, unsigned short ident);
int ping_hash(struct sock *sk);
void ping_unhash(struct sock *sk);
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len);
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb);
int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
/* An echo reply (data behind the ICMP header): 0 when a socket took it, else the drop reason. */
int ping_rcv(struct sk_buff *skb);
/* An error quoting an echo request whose ICMP header is offset bytes into the data. */
void ping_err(struct sk_buff *skb, int offset, u32 info);

void ping_init(void);
int ping_proc_init(void);
void ping_proc_exit(void);

void *ping_seq_start(struct seq_file *seq, loff_t *pos, unsigned short family);
void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(struct seq_file *seq, void *v);

/* The IPv6 operations the shared ping code calls (net/ipv6/ping.cpp); stand-by routines while IPv6 ping is down. */
struct in6_addr;
struct net_device;
struct ping6_ops {
	int (*recv_error_queue)(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
	void (*recv_pktinfo)(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
	void (*recv_header_ctl)(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
	int (*err_convert)(u8 type, u8 code, int *err);
	void (*icmp_error)(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
	bool (*chk_addr)(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
};
extern struct ping6_ops ping6_family_ops;
extern struct proto ping6_prot;
/* Puts the stand-by routines back. */
void pingv6_exit_ops(void);
