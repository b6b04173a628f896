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

/* A whole record with that room: a sender's copy of its socket's options. */
struct ip_options_record_buf {
	struct ip_options_record rec;
	u8 bytes[IP_OPTIONS_MAX_LEN];
};

/* ---- The IPv4 part of every inet socket (net/ipv4/af_inet.cpp) ---- */

#include <net/sock.h>
#include <net/flow.h>

struct ipv6_pinfo;
struct ip_mc_socklist;

/*
 * What a datagram being built carries from its first piece to its
 * header: one per socket for corked sends, one on the stack otherwise.
 */
struct inet_cork {
	u32 flags;
	/* The destination the options' source route is built for. */
	__be32 addr;
	struct ip_options_buf *opt;
	/* The size the packets are cut to. */
	unsigned int fragsize;
	/* Bytes appended so far. */
	int length;
	/* A counted reference, taken over from the sender. */
	struct dst_entry *dst;
	/* Time-stamping requests for the first packet. */
	u8 tx_flags;
	/* 0: chosen when the header is written. */
	u8 ttl;
	/* -1: the socket's. */
	s16 tos;
	u8 priority;
	u16 gso_size;
	u64 transmit_time;
	u32 mark;
};
/* inet_cork flags: options present. */
#define IPCORK_OPT 0x1

/* The corked-send state; its flow key also serves re-routing. */
struct inet_cork_full {
	struct inet_cork base;
	struct flowi fl;
};

struct inet_sock : sock {
	/* The IPv6 state of an AF_INET6 socket; null for AF_INET. */
	struct ipv6_pinfo *pinet6;
	/* INET_FLAGS_* bits, changed atomically. */
	unsigned long inet_flags;
	/* The source put into sent datagrams; 0: the route chooses. */
	__be32 inet_saddr;
	/* -1: the route's hop limit. */
	s16 uc_ttl;
	/* The bound port in network order. */
	__be16 inet_sport;
	struct ip_options_record *inet_opt;
	atomic_t inet_id;
	u8 tos;
	u8 min_ttl;
	u8 mc_ttl;
	u8 pmtudisc;
	u8 rcv_tos;
	u8 convert_csum;
	int uc_index;
	int mc_index;
	__be32 mc_addr;
	/* A socket's own ephemeral range; each end counts only inside the namespace's. */
	struct {
		u16 lo;
		u16 hi;
	} local_port_range;
	struct ip_mc_socklist *mc_list;
	struct inet_cork_full cork;
};

static inline struct inet_sock *inet_sk(const struct sock *sk) { return (struct inet_sock *)sk; }

/* inet_flags bits; 0 to 9 are the receive control messages and IP_RECVERR. */
enum {
	INET_FLAGS_PKTINFO = 0,
	INET_FLAGS_TTL = 1,
	INET_FLAGS_TOS = 2,
	INET_FLAGS_RECVOPTS = 3,
	INET_FLAGS_RETOPTS = 4,
	INET_FLAGS_PASSSEC = 5,
	INET_FLAGS_ORIGDSTADDR = 6,
	INET_FLAGS_CHECKSUM = 7,
	INET_FLAGS_RECVFRAGSIZE = 8,
	INET_FLAGS_RECVERR = 9,
	INET_FLAGS_RECVERR_RFC4884 = 10,
	INET_FLAGS_FREEBIND = 11,
	INET_FLAGS_HDRINCL = 12,
	INET_FLAGS_MC_LOOP = 13,
	INET_FLAGS_MC_ALL = 14,
	INET_FLAGS_TRANSPARENT = 15,
	INET_FLAGS_IS_ICSK = 16,
	INET_FLAGS_NODEFRAG = 17,
	INET_FLAGS_BIND_ADDRESS_NO_PORT = 18,
	INET_FLAGS_DEFER_CONNECT = 19,
};

/* The receive control-message flags are the low nine bits. */
#define IP_CMSG_ALL 0x1FFul

/* ---- A send's IP parameters: socket defaults, then its control messages ---- */

struct ipcm_params {
	struct sock_tx_params sockc;
	/* Destination the options are built for; the packet-info address. */
	__be32 addr;
	int oif;
	struct ip_options_record *opt;
	u8 protocol;
	u8 ttl;
	/* -1: no TOS given. */
	s16 tos;
	u32 priority;
	u16 gso_size;
};

static inline void ipcm_init_sk(struct ipcm_params *ipcm, const struct sock *sk)
{
	*ipcm = {};
	ipcm->sockc.mark = READ_ONCE(sk->sk_mark);
	ipcm->sockc.tsflags = READ_ONCE(sk->sk_tsflags);
	ipcm->tos = -1;
	ipcm->oif = READ_ONCE(sk->skc_bound_dev_if);
	ipcm->addr = inet_sk(sk)->inet_saddr;
	ipcm->protocol = (u8)sk->sk_protocol;
}

static inline bool inet_test_bit(int nr, const struct sock *sk) { return test_bit(nr, &inet_sk(sk)->inet_flags); }
static inline void inet_set_bit(int nr, struct sock *sk) { set_bit(nr, &inet_sk(sk)->inet_flags); }
static inline void inet_clear_bit(int nr, struct sock *sk) { clear_bit(nr, &inet_sk(sk)->inet_flags); }
static inline void inet_assign_bit(int nr, struct sock *sk, bool on)
{
	if (on)
		inet_set_bit(nr, sk);
	else
		inet_clear_bit(nr, sk);
}

/* Bind flags of __inet_bind. */
#define BIND_FORCE_ADDRESS_NO_PORT 1
#define BIND_WITH_LOCK 2
#define BIND_FROM_BPF 4
#define BIND_NO_CAP_NET_BIND_SERVICE 8

struct socket;
struct sockaddr;
struct msghdr;

struct proto_ops;
extern const struct proto_ops inet_stream_ops;
extern const struct proto_ops inet_dgram_ops;
extern const struct proto_ops inet_sockraw_ops;

/* The family operations every IPv4 socket shares. */
int inet_create(struct net_namespace *net, struct socket *sock, int protocol, int kern);
int inet_release(struct socket *sock);
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet_bind_sk(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int __inet_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags);
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_listen(struct socket *sock, int backlog);
int __inet_listen_sk(struct sock *sk, int backlog);
int inet_accept(struct socket *sock, struct socket *newsock, int flags, bool kern);
void __inet_accept(struct socket *sock, struct socket *newsock, struct sock *newsk);
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags, int is_sendmsg);
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int peer);
int inet_shutdown(struct socket *sock, int how);
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size);
int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
void inet_splice_eof(struct socket *sock);
int inet_send_prepare(struct sock *sk);
int inet_autobind(struct sock *sk);
void inet_sock_destruct(struct sock *sk);
struct flowi4;
/* The socket's own flow to its peer (a source route's first hop) from saddr. */
void inet_sk_flow_fill(const struct sock *sk, struct flowi4 *fl4, __be32 saddr);
/* Routes a connected socket again when its route is gone; 0 or a negative error. */
int inet_sk_rebuild_header(struct sock *sk);
static inline void inet_sk_set_state(struct sock *sk, int state) { WRITE_ONCE(sk->skc_state, (u8)state); }
static inline void inet_sk_state_store(struct sock *sk, int state)
{
	__atomic_store_n(&sk->skc_state, (u8)state, __ATOMIC_RELEASE);
}

/* IPv4 datagram connect and disconnect (net/ipv4/datagram.cpp). */
int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock *sk);

/* The connection-socket core's address equality and ephemeral range (net/ipv4/inet_connection_sock.cpp). */
bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard);
void inet_get_local_port_range(const struct net_namespace *net, int *low, int *high);
void inet_sk_get_local_port_range(const struct sock *sk, int *low, int *high);
bool inet_is_local_reserved_port(const struct net_namespace *net, unsigned short port);

/* Start-up steps of the family (net/ipv4/af_inet.cpp), in inet_init's order. */
int inet_family_register(void);
void inet_protocols_setup(void);
void inet_protosw_setup(void);
void inet_mibs_setup(void);
void inet_transports_setup(void);
void inet_pernet_setup(void);
