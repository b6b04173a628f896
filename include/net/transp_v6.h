/*
 * The IPv6 datagram transports: UDP and UDP-Lite (net/ipv6/udp.cpp,
 * udplite.cpp), raw sockets (raw.cpp) and ICMPv6 ping sockets (ping.cpp).
 */
#pragma once

#include <net/udp.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>

struct flowi6;
struct inet_cork;
struct seq_file;
struct seq_operations;

/* A UDP socket of the IPv6 family: the UDP record, then its IPv6 part. */
struct udp6_sock : udp_sock {
	struct ipv6_pinfo inet6;
};

extern struct proto udp6_prot;
extern struct proto udplite6_prot;
extern struct udp_table udplite_table;

/* The header line of /proc/net/udp6, udplite6, raw6 and icmp6. */
#define IP6_DGRAM_SEQ_HEADER                                                                                       \
	"  sl  local_address                         remote_address                        st tx_queue rx_queue tr " \
	"tm->when retrnsmt   uid  timeout inode ref pointer drops\n"

/* Address classes the transports test. */
bool udp6_addr_mapped(const struct in6_addr *a);
bool udp6_addr_needs_scope(const struct in6_addr *a);

/* Hashes of the secondary table (address, port) and of reuse-port groups. */
u32 udp6_portaddr_hash(const struct net_namespace *net, const struct in6_addr *addr, unsigned int port);
u32 udp6_reuseport_hash(const struct net_namespace *net, const struct in6_addr *laddr, u16 lport,
			const struct in6_addr *faddr, __be16 fport);
int udp6_get_port(struct sock *sk, unsigned short snum);
void udp6_rehash(struct sock *sk);

/* A socket with a reference, or null. */
struct sock *udp6_lib_lookup(const struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
			     const struct in6_addr *daddr, __be16 dport, int dif);
struct sock *udp6_lookup_for_skb(const struct sk_buff *skb, __be16 sport, __be16 dport);
void udp_v6_early_demux(struct sk_buff *skb);

/* Reception on table udptable for protocol 17 or 136: always 0 (the packet is consumed). */
int udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
/* 0, or -ENOENT when neither a socket nor a tunnel takes the error. */
int udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info,
		 struct udp_table *udptable);
int udp6_rcv(struct sk_buff *skb);
int udp6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
/* Queues a datagram at its UDP header: 0, or a protocol number to hand it to. */
int udp6_queue_rcv(struct sock *sk, struct sk_buff *skb);
int udp6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);

int udpv6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int udp6_send_skb(struct sk_buff *skb, struct flowi6 *fl6, struct inet_cork *cork);
int udp6_push_pending(struct sock *sk);
void udp6_splice_eof(struct socket *sock);
int udplite_getfrag6(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

int udp6_sock_init(struct sock *sk);
void udp6_sock_destroy(struct sock *sk);
void udpv6_encap_enable(void);
int udp6_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen);
int udp6_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
int udp6_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* The /proc/net/udp6 operations, shared with /proc/net/udplite6. */
const struct seq_operations *udp6_seq_operations(void);

/* UDP-Lite over IPv6. */
int udplite6_sock_init(struct sock *sk);
int udplite6_rcv(struct sk_buff *skb);
int udplite6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);

/* Raw sockets. */
int raw6_hash(int nexthdr, const struct net_namespace *net);
int raw6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int raw6_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
int raw6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int raw6_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen);
int raw6_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
int raw6_ioctl(struct sock *sk, int cmd, int *karg);
/* Whether the socket's ICMPv6 type filter drops the message at the packet's transport header. */
bool raw6_icmp_filtered(struct sock *sk, const struct sk_buff *skb);

/* ICMPv6 ping sockets. */
int ping6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
int ping6_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
