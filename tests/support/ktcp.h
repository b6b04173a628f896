/*
 * TCP sockets for host tests: TCP brought up once on the socket fixture,
 * sockets of the TCP record made through its init slot in a namespace, and
 * the namespace's TCP and extended counters read by the names the
 * statistics files show. Include after the system headers.
 */
#pragma once

#include <cstring>
#include <string>

#include "support/ksockproto.h"
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <uapi/in.h>

/* Once per program: the socket fixture, then TCP's start-up and its protocol record. */
inline void ktcp_boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	ksock_boot();
	tcp_boot_init();
	if (!tcp_prot.slab)
		ASSERT_EQ(proto_register(&tcp_prot, 1), 0);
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
