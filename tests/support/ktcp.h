/*
 * TCP sockets for host tests: TCP brought up once on the socket fixture,
 * sockets of the TCP record made through its init slot in a namespace, and
 * the namespace's TCP and extended counters read by the names the
 * statistics files show. Include after the system headers.
 */
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "support/ksockproto.h"
#include "support/ksockfamily.h"
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <zelvo/skbuff.h>
#include <uapi/in.h>

/* Once per program: the socket fixture, then TCP's start-up and its protocol record. */
inline void ktcp_boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	ksockfs_boot();
	// TCP's start makes its reply socket, a raw AF_INET socket: the family comes first.
	inet_protosw_setup();
	ASSERT_EQ(inet_family_register(), 0);
	tcp_boot_init();
}

/* A user TCP socket of net, CLOSED with its initial values; null on failure. */
inline struct sock *ktcp_sock(struct net_namespace *net = &init_net)
{
	struct sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, &tcp_prot, 0);
	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	sk->sk_protocol = IPPROTO_TCP;
	sk->sk_type = 1;
	tcp_prot.init(sk);
	return sk;
}

/*
 * Ends a sock that no socket holds (one of ktcp_sock's, in whatever state
 * segments left it) as its user's abort would: orphaned and counted as
 * one, closed with its timers stopped, then destroyed with what it holds.
 */
inline void ktcp_sock_abort(struct sock *sk)
{
	sock_orphan(sk);
	tcp_orphan_count_add(1);
	tcp_done(sk);
}

/* A counter of the TCP group ("CurrEstab") or the extended one ("TCPAbortOnClose"); ~0 if unknown. */
inline unsigned long ktcp_mib(const char *name, struct net_namespace *net = &init_net)
{
#define KTCP_TCP(n)                                                            \
	if (!strcmp(name, #n))                                                 \
		return snmp_read(&net->ipv4.mib.tcp[(int)tcp_mib::n]);
	TCP_MIB_LIST(KTCP_TCP)
#undef KTCP_TCP
#define KTCP_EXT(n)                                                            \
	if (!strcmp(name, #n))                                                 \
		return snmp_read(&net->ipv4.mib.ext[(int)ext_mib::n]);
	EXT_MIB_LIST(KTCP_EXT)
#undef KTCP_EXT
	return ~0UL;
}

/*
 * The transmitter's queue-transmit operation as a capture hook: each
 * segment handed to the network layer is kept as bytes (TCP header,
 * options, data) and consumed; the hook answers with result.
 */
struct ktcp_capture {
	std::vector<std::vector<unsigned char>> pkts;
	int result = 0;
	void clear()
	{
		pkts.clear();
		result = 0;
	}
};
inline ktcp_capture &ktcp_captured()
{
	static ktcp_capture c;
	return c;
}
inline int ktcp_capture_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	(void)sk, (void)fl;
	std::vector<unsigned char> bytes(skb->len);
	if (skb->len)
		EXPECT_EQ(skb_copy_bits(skb, 0, bytes.data(), (int)skb->len), 0);
	ktcp_captured().pkts.push_back(bytes);
	kfree_skb(skb);
	return ktcp_captured().result;
}
inline const struct inet_connection_sock_af_ops *ktcp_capture_ops()
{
	static struct inet_connection_sock_af_ops ops;
	ops = ipv4_specific;
	ops.queue_xmit = ktcp_capture_xmit;
	return &ops;
}
/* Segments sk sends from now on land in ktcp_captured(). */
inline void ktcp_capture_on(struct sock *sk) { inet_csk(sk)->icsk_af_ops = ktcp_capture_ops(); }
