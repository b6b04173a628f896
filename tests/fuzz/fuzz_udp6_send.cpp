// UDP, UDP-Lite and raw sending over IPv6 with random control messages:
// each input is a run of sends on four sockets (UDP with a random segment
// size and checksum setting, UDP-Lite with a random send coverage, raw
// protocol 17 with a random checksum offset, raw ICMPv6) to ::1, ::, a
// mapped IPv4 loopback, an unscoped link-local address or a group, with
// random flags (more data, confirm, probe), lengths and control bytes.
//
// Invariants: a send answers its length or a negative error; a send
// without the more-data flag that succeeds leaves no UDP datagram pending; every UDP
// datagram that leaves has a length field that fits the packet and, when
// summed in software with a checksum, sums to zero; no packet is leaked.
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "inet_env.h"

#include <net/transp_v6.h>
#include <net/ipv6.h>
#include <net/snmp.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

int blackhole_netdev_init(void);
int inet6_init(void);

namespace {
unsigned int frames, bad_frames;
}

// IPv6 packets are checked and dropped where they would leave.
extern "C" int __wrap__Z13ip6_local_outP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
									  struct sk_buff *skb)
{
	frames++;
	const struct ipv6_header *h = ipv6_hdr(skb);
	// Raw sockets send whatever bytes they are given: only UDP sockets' datagrams are checked.
	if (skb->sk && skb->sk->sk_type == SOCK_DGRAM && h->nexthdr == IPPROTO_UDP && skb_transport_offset(skb) == 40 &&
	    !skb_is_gso(skb)) {
		unsigned int len = skb->len - 40;
		u8 uh[8];
		if (!skb_copy_bits(skb, 40, uh, 8)) {
			if (get_unaligned_be16(uh + 4) != (u16)len)
				bad_frames++;
			if (skb->ip_summed != CSUM_PARTIAL && (uh[6] | uh[7]) &&
			    csum_ipv6_magic(&h->saddr, &h->daddr, len, 17, skb_checksum(skb, 40, (int)len, 0)))
				bad_frames++;
		}
	}
	kfree_skb(skb);
	return 0;
}

// IPv4 packets of mapped destinations end at the loopback device.
extern "C" int __wrap__Z8netif_rxP7sk_buff(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

namespace {

struct socket *socks[4];

struct socket *make(int type, int proto)
{
	struct socket *s = nullptr;
	if (__sock_create(&init_net, AF_INET6, type, proto, &s, 1))
		abort();
	return s;
}

struct sockaddr_in6 dest(u8 which, u16 port)
{
	struct sockaddr_in6 a = {};
	a.sin6_family = AF_INET6;
	a.sin6_port = htons(port);
	switch (which % 6) {
	case 0:
		a.sin6_addr.s6_addr[15] = 1;
		break;
	case 1:
		break;
	case 2:
		a.sin6_addr.s6_addr32[2] = htonl(0xffff);
		a.sin6_addr.s6_addr32[3] = htonl(0x7f000001);
		break;
	case 3:
		a.sin6_addr.s6_addr[0] = 0xfe;
		a.sin6_addr.s6_addr[1] = 0x80;
		a.sin6_addr.s6_addr[15] = 1;
		a.sin6_scope_id = (which & 8) ? (u32)init_net.loopback->ifindex : 0;
		break;
	case 4:
		a.sin6_addr.s6_addr[0] = 0xff;
		a.sin6_addr.s6_addr[1] = 2;
		a.sin6_addr.s6_addr[15] = 1;
		break;
	default:
		a.sin6_family = (which & 16) ? AF_INET : 0;
		break;
	}
	return a;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// Naming the UDP-Lite record links its start-up in ahead of the family's stand-in.
	fuzz_check(!strcmp(udplite6_prot.name, "UDPLITEv6"), "UDP-Lite record");
	inet_fuzz_boot();
	if (!blackhole_netdev && blackhole_netdev_init())
		abort();
	if (inet6_init())
		abort();
	socks[0] = make(SOCK_DGRAM, IPPROTO_UDP);
	socks[1] = make(SOCK_DGRAM, IPPROTO_UDPLITE);
	socks[2] = make(SOCK_RAW, IPPROTO_UDP);
	socks[3] = make(SOCK_RAW, IPPROTO_ICMPV6);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	fuzz::Input in(data, size);
	bad_frames = 0;
	for (int i = 0; i < 6 && in.n; i++) {
		u8 op = in.u8();
		struct socket *s = socks[op & 3];
		struct sock *sk = s->sk;
		u8 knobs = in.u8();
		if (sk->sk_type == SOCK_DGRAM) {
			struct udp_sock *up = udp_sk(sk);
			up->gso_size = (knobs & 1) ? (u16)(in.u16() % 2000) : 0;
			if (knobs & 2)
				set_bit(UDP_FLAGS_NO_CHECK6_TX, &up->udp_flags);
			else
				clear_bit(UDP_FLAGS_NO_CHECK6_TX, &up->udp_flags);
			if (knobs & 4) {
				set_bit(UDP_FLAGS_UDPLITE_SEND_CC, &up->udp_flags);
				up->pcslen = in.u8();
			} else {
				clear_bit(UDP_FLAGS_UDPLITE_SEND_CC, &up->udp_flags);
			}
		} else if (sk->skc_num == IPPROTO_UDP) {
			auto *rp = (struct raw6_socket *)sk;
			rp->csum_on = knobs & 1;
			rp->csum_offset = (u32)(in.u8() & 0x1e);
		}
		struct sockaddr_in6 to = dest(in.u8(), in.u8() & 1 ? 0 : 7000);
		int flags = MSG_DONTWAIT;
		if (op & 4)
			flags |= MSG_MORE;
		if (op & 8)
			flags |= MSG_CONFIRM | MSG_PROBE;
		size_t len = in.u16() % 1600;
		u8 ctl[256];
		size_t ctl_len = (op & 0x10) ? in.u8() % sizeof(ctl) : 0;
		for (size_t j = 0; j < ctl_len; j++)
			ctl[j] = in.u8();
		// Mostly one well-formed header with a random level and type in front.
		if (ctl_len >= 12 && (op & 0x20)) {
			put_unaligned_be32((u32)ctl_len, ctl);
			put_unaligned_be32((op & 0x40) ? SOL_UDP : 41, ctl + 4);
		}
		std::vector<u8> buf(len ? len : 1);
		for (size_t j = 0; j < len; j++)
			buf[j] = in.n ? in.u8() : (u8)j;
		struct kvec vec = {buf.data(), len};
		struct msghdr msg = {};
		if (!(op & 0x80)) {
			msg.msg_name = &to;
			msg.msg_namelen = (in.n && in.p[0] == 0) ? 23 : sizeof(to);
		}
		msg.msg_control = ctl_len ? ctl : nullptr;
		msg.msg_controllen = ctl_len;
		msg.msg_flags = flags;
		int rc = kernel_sendmsg(s, &msg, &vec, 1, len);
		fuzz_check(rc == (int)len || (rc < 0 && rc >= -4095), "send answered %d for %zu", rc, len);
		// A send refused before it reaches the data leaves a corked datagram for a later one.
		if (rc >= 0 && sk->sk_type == SOCK_DGRAM && !(flags & MSG_MORE) &&
		    !test_bit(UDP_FLAGS_CORK, &udp_sk(sk)->udp_flags))
			fuzz_check(udp_sk(sk)->pending == 0, "a datagram left pending");
	}
	// Whatever is still corked goes with one more send.
	for (struct socket *s : socks) {
		if (s->sk->sk_type != SOCK_DGRAM)
			continue;
		lock_sock(s->sk);
		if (udp_sk(s->sk)->pending)
			udp6_push_pending(s->sk);
		release_sock(s->sk);
		fuzz_check(udp_sk(s->sk)->pending == 0, "flushed");
	}
	fuzz_check(bad_frames == 0, "%u malformed UDP datagrams left", bad_frames);
	// The routes made for one datagram alone go once readers are done.
	rcu_test_end_grace_period();
	return 0;
}
