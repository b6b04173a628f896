/*
 * UDP sockets and their tables (net/ipv4/udp.cpp). Every bound socket is
 * in two tables: the primary one by local port, the secondary one by port
 * and bound address. The secondary slot links the socket through its
 * common bind node; the common hash word holds the two 16-bit hashes.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <net/inet_sock.h>
#include <zelvo/skbuff.h>
#include <net/ip.h>

struct udp_hslot {
	struct hlist_head head;
	int count;
	spinlock_t lock;
};

struct udp_table {
	struct udp_hslot *hash;
	/* mask + 1 slots right behind the primary ones. */
	struct udp_hslot *hash2;
	unsigned int mask;
	unsigned int log;
};

extern struct udp_table udp_table;
extern struct proto udp_prot;
/* "uhash_entries=". */
extern unsigned long uhash_entries;

/* The UDP header (8 bytes, every field big-endian). */
struct udphdr {
	__be16 source;
	__be16 dest;
	/* Header and data; for UDP-Lite the checksum coverage. */
	__be16 len;
	/* 0: none computed (IPv4 UDP only), so a computed 0 is sent as 0xFFFF. */
	__sum16 check;
};
static_assert(sizeof(struct udphdr) == 8);
static_assert(__builtin_offsetof(struct udphdr, dest) == 2);
static_assert(__builtin_offsetof(struct udphdr, len) == 4);
static_assert(__builtin_offsetof(struct udphdr, check) == 6);

/* udp_flags bits. */
enum {
	UDP_FLAGS_CORK = 0,
	UDP_FLAGS_NO_CHECK6_TX = 1,
	UDP_FLAGS_NO_CHECK6_RX = 2,
	UDP_FLAGS_GRO_ENABLED = 3,
	UDP_FLAGS_ACCEPT_FRAGLIST = 4,
	UDP_FLAGS_ACCEPT_L4 = 5,
	UDP_FLAGS_ENCAP_ENABLED = 6,
	UDP_FLAGS_UDPLITE_SEND_CC = 7,
	UDP_FLAGS_UDPLITE_RECV_CC = 8,
};

/* Option levels and names. */
#define SOL_UDP 17
#define SOL_UDPLITE 136
#define UDP_CORK 1
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11
#define UDP_ENCAP 100
#define UDP_NO_CHECK6_TX 101
#define UDP_NO_CHECK6_RX 102
#define UDP_SEGMENT 103
#define UDP_GRO 104
/* UDP_ENCAP values. */
#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP 2
#define UDP_ENCAP_L2TPINUDP 3

struct udp_sock : inet_sock {
	/* UDP_FLAGS_* bits, changed atomically. */
	unsigned long udp_flags;
	/* Family of the corked datagram: 0 none, AF_INET, AF_INET6. */
	int pending;
	/* UDP_ENCAP_*; 0 none. */
	u8 encap_type;
	/* Payload bytes of the pending datagram. */
	u16 len;
	/* UDP_SEGMENT; 0: no segmentation. */
	u16 gso_size;
	/* UDP-Lite send and minimum receive coverage. */
	u16 pcslen;
	u16 pcrlen;
	/* 0 consumed, > 0 deliver as UDP, < 0 resubmit as protocol -n. */
	int (*encap_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*encap_err_rcv)(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
	int (*encap_err_lookup)(struct sock *sk, struct sk_buff *skb);
	void (*encap_destroy)(struct sock *sk);
	struct sk_buff *(*gro_receive)(struct sock *sk, struct list_head *head, struct sk_buff *skb);
	int (*gro_complete)(struct sock *sk, struct sk_buff *skb, int nhoff);
	/* The second receive queue, read without the softirq's contention. */
	struct sk_buff_head reader_queue __attribute__((aligned(8)));
	/* Receive memory freed but not yet given back, and the batch it is given back in. */
	int forward_deficit;
	int forward_threshold;
};
static inline struct udp_sock *udp_sk(const struct sock *sk) { return (struct udp_sock *)sk; }

/* The port hash (the local port) and the port-address hash, kept in the common hash word. */
static inline u16 udp_sk_port_hash(const struct sock *sk) { return (u16)sk->skc_hash; }
static inline u16 udp_sk_portaddr_hash(const struct sock *sk) { return (u16)(sk->skc_hash >> 16); }
static inline void udp_sk_set_hashes(struct sock *sk, u16 port_hash, u16 portaddr_hash)
{
	sk->skc_hash = port_hash | (u32)portaddr_hash << 16;
}

static inline struct udp_table *udp_get_table_prot(const struct sock *sk)
{
	struct udp_table *t = (struct udp_table *)sk->skc_prot->h;

	return t ? t : sock_net(sk)->ipv4.inet.udp_table;
}

static inline struct udp_hslot *udp_hashslot(const struct udp_table *table, const struct net_namespace *net,
					     unsigned int num)
{
	return &table->hash[(num + net->hash_salt) & table->mask];
}
static inline struct udp_hslot *udp_hashslot2(const struct udp_table *table, unsigned int hash)
{
	return &table->hash2[hash & table->mask];
}

/* lookup3 of the address word seeded with the namespace's mix, XOR the port. */
u32 ipv4_portaddr_hash(const struct net_namespace *net, __be32 saddr, unsigned int port);
u32 udp_ehashfn(const struct net_namespace *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport);
u32 udp_flow_hashrnd(void);

int udp_lib_get_port(struct sock *sk, unsigned short snum, unsigned int hash2_nulladdr);
int udp_v4_get_port(struct sock *sk, unsigned short snum);
int udp_lib_hash(struct sock *sk);
void udp_lib_unhash(struct sock *sk);
void udp_lib_rehash(struct sock *sk, u16 new_hash);
void udp_v4_rehash(struct sock *sk);
struct sock *__udp4_lib_lookup(const struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
			       __be16 dport, int dif, int sdif, struct udp_table *tbl, struct sk_buff *skb);
struct sock *udp4_lib_lookup(const struct net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
			     __be16 dport, int dif);
struct sock *udp4_lib_lookup_skb(const struct sk_buff *skb, __be16 sport, __be16 dport);
int udp_v4_early_demux(struct sk_buff *skb);

int udp_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int __udp_disconnect(struct sock *sk, int flags);
int udp_disconnect(struct sock *sk, int flags);
int udp_abort(struct sock *sk, int err);
void udp_lib_close(struct sock *sk, long timeout);

struct static_key;
extern struct static_key udp_encap_needed_key;
void udp_encap_enable(void);
void udp_encap_disable(void);
int udp_init_sock(struct sock *sk);
void udp_destroy_sock(struct sock *sk);
int udp_lib_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen,
		       int (*push_pending_frames)(struct sock *));
int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
/* /proc/net/udp in every namespace. */
int udp4_proc_init(void);
/* What a /proc file of UDP sockets lists (its entry's data): a family, and a table (none: the namespace's). */
struct udp_seq_afinfo {
	unsigned short family;
	struct udp_table *udp_table;
};
struct seq_operations;
extern const struct seq_operations udp_seq_ops;
/* The size of a UDP /proc file's iterator state. */
#define UDP_SEQ_STATE_SIZE 8

/* UDP-Lite (net/ipv4/udplite.cpp). */
extern struct udp_table udplite_table;
extern struct proto udplite_prot;
void udplite4_register(void);
/* IPsec's ESP-in-UDP receive hook (net/ipv4/xfrm4_input.cpp). */
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb);

/* ---- Sending ---- */

struct flowi4;
struct inet_cork;
struct socket;
int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
/* UDP-level control messages: 1 when IP-level ones are present too, 0, or -EINVAL. */
int udp_cmsg_send(struct sock *sk, struct msghdr *msg, u16 *gso_size);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
void udp_splice_eof(struct socket *sock);
/* Completes the header of one whole datagram and sends it: 0 or an error. */
int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4, struct inet_cork *cork);
/* The checksum of a UDP header others build: none, for segmentation, or left to the device. */
void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len);
/* UDP-Lite's copy function: no running sum, a partial copy undone. */
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

/* ---- Receiving ---- */

/* The per-packet UDP block, behind the IP one in the control area. */
struct udp_skb_cb {
	struct ip_skb_cb ip;
	/* Bytes the checksum covers: the whole datagram for UDP. */
	u16 cscov;
	/* A UDP-Lite datagram whose checksum covers only its start. */
	u8 partial_cov;
	/* The true size charged to the socket; bit 31: no extension state to release. */
	u32 truesize;
};
static_assert(sizeof(struct udp_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));
static inline struct udp_skb_cb *udp_skb_cb(const struct sk_buff *skb) { return (struct udp_skb_cb *)skb->cb; }
static inline const struct udphdr *udp_hdr(const struct sk_buff *skb)
{
	return (const struct udphdr *)skb_transport_header(skb);
}

/* The shared page pool of UDP and UDP-Lite: minimum, pressure, maximum ("udp_mem"). */
extern long sysctl_udp_mem[3];
extern atomic_long_t udp_memory_allocated;
/* Pages charged to the pool but not yet moved to the shared count (one processor). */
extern int udp_memory_per_cpu_fw_alloc;

int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
int __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable);
int udp_rcv(struct sk_buff *skb);
int udp_err(struct sk_buff *skb, u32 info);
int udplite_rcv(struct sk_buff *skb);
int udplite_err(struct sk_buff *skb, u32 info);
int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
/* 0, -ENOMEM (receive buffer full) or -ENOBUFS (memory accounting refused). */
int __udp_enqueue_schedule_skb(struct sock *sk, struct sk_buff *skb);
void udp_skb_destructor(struct sock *sk, struct sk_buff *skb);
struct sk_buff *__skb_recv_udp(struct sock *sk, unsigned int flags, int *off, int *err);
/* The socket-map reader: the next datagram with a good sum, taken without waiting, to the actor. */
int udp_read_skb(struct sock *sk, skb_read_actor_t recv_actor);
int udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
void skb_consume_udp(struct sock *sk, struct sk_buff *skb, int len);
void udp_destruct_common(struct sock *sk);
int udp_ioctl(struct sock *sk, int cmd, int *karg);
struct file;
struct poll_table_struct;
__poll_t udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
/* The verified checksum of a queued datagram: 0 good. */
int udp_lib_checksum_complete(struct sk_buff *skb);

/* The global table at start-up: from "uhash_entries=" or the memory size. */
void udp_table_init(struct udp_table *table, const char *name);
/* Start-up: the table, the per-namespace tables and settings. */
void udp_init(void);

/* ---- UDP over IPv6 (net/ipv6/udp.cpp) ---- */
struct in6_addr;
/* Sockets that asked for UDP-over-IPv6 encapsulation: receive aggregation then looks up the socket. */
extern struct static_key udpv6_encap_needed_key;
/* The receiving socket of a datagram, without a reference, or null. */
struct sock *__udp6_lib_lookup(const struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
			       const struct in6_addr *daddr, __be16 dport, int dif, int sdif, struct udp_table *tbl,
			       struct sk_buff *skb);
