// ICMP receiving: up to 6 crafted messages to 127.0.0.1 (any type, code
// and rest of header, a body of fuzzed bytes or a quoted datagram of
// ICMP, UDP or another protocol whose own header is fuzzed, a good or a
// bad checksum), under fuzzed settings (extended echo on or off, the
// path-MTU mode, broadcast and bogus-error filters), each handed to the
// ICMP handler with its route. Extended echo requests reach
// icmp_build_probe; errors quoting echo requests reach ping_err. A raw
// ICMP socket and a ping socket with IP_RECVERR take what comes, and are
// read dry afterwards, error queues included.
//
// Invariants: the handler answers 0; once read dry both sockets have
// given back all of their receive memory; no packet is leaked (the
// sanitizer's leak check).
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "inet_env.h"

#include <net/icmp.h>
#include <net/protocol.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/unaligned.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

namespace {

constexpr __be32 LOCAL = htonl(0x7f000001);
struct socket *raw_sock, *ping_sock;
constexpr u16 PING_ID = 0x2a;

struct socket *make(int type, int proto)
{
	struct socket *s = nullptr;
	if (__sock_create(&init_net, AF_INET, type, proto, &s, 1))
		abort();
	return s;
}

// A quoted datagram from us: IPv4 header (its length field fuzzed at times) and 8 or more bytes behind it.
std::string quoted(fuzz::Input &in, u8 sel)
{
	std::string q(20, '\0');
	q[0] = (char)((sel & 0x40) ? (0x40 | (in.u8() & 15)) : 0x45);
	q[8] = 64;
	static const u8 protos[] = {IPPROTO_ICMP, IPPROTO_UDP, IPPROTO_ICMP, 200};
	q[9] = (char)protos[sel & 3];
	memcpy(&q[12], &LOCAL, 4);
	memcpy(&q[16], &LOCAL, 4);
	std::string t(8, '\0');
	if (protos[sel & 3] == IPPROTO_ICMP && !(sel & 0x20)) {
		// Mostly an echo request of the ping socket.
		t[0] = 8;
		t[5] = (char)PING_ID;
		t[7] = (char)in.u8();
	} else {
		for (auto &c : t)
			c = (char)in.u8();
	}
	size_t more = in.u8() % 64;
	for (size_t i = 0; i < more; i++)
		t.push_back((char)in.u8());
	return q + t;
}

void send_one(fuzz::Input &in)
{
	u8 type = in.u8(), code = in.u8(), sel = in.u8();
	u32 rest = in.u32();
	// Mostly the types the table knows, 42 and 43 among them.
	if (!(sel & 0x80)) {
		static const u8 known[] = {0, 3, 4, 5, 8, 11, 12, 13, 14, 17, 42, 43};
		type = known[type % sizeof(known)];
	}
	std::string body;
	if (type == 3 || type == 4 || type == 5 || type == 11 || type == 12)
		body = quoted(in, sel);
	size_t extra = in.u8() % 96;
	for (size_t i = 0; i < extra; i++)
		body.push_back((char)in.u8());

	unsigned int len = 8 + (unsigned int)body.size();
	struct sk_buff *skb = alloc_skb(20 + len + 32, GFP_KERNEL);
	skb_reserve(skb, 16);
	u8 *d = (u8 *)skb_put(skb, 20 + len);
	memset(d, 0, 28);
	struct ipv4_header *iph = (struct ipv4_header *)d;
	iph->ihl = 5;
	iph->version = 4;
	iph->ttl = 64;
	iph->protocol = IPPROTO_ICMP;
	iph->tot_len = htons((u16)(20 + len));
	iph->saddr = LOCAL;
	iph->daddr = LOCAL;
	iph->check = ip_fast_csum(iph, 5);
	u8 *m = d + 20;
	m[0] = type;
	m[1] = code;
	put_unaligned_be32(rest, m + 4);
	memcpy(m + 8, body.data(), body.size());
	__sum16 c = csum_fold(__csum_partial(m, (int)len, 0));
	memcpy(m + 2, &c, 2);
	if (sel & 0x10)
		m[2] ^= 1;
	skb->dev = init_net.loopback;
	skb->pkt_type = PKT_TYPE_HOST;
	skb->protocol = htons(0x0800);
	skb_reset_network_header(skb);
	skb_pull(skb, 20);
	skb_reset_transport_header(skb);
	local_bh_disable();
	rcu_read_lock();
	if (ip_route_input_noref(skb, LOCAL, LOCAL, 0, init_net.loopback)) {
		rcu_read_unlock();
		local_bh_enable();
		kfree_skb(skb);
		return;
	}
	int rc = icmp_rcv(skb);
	rcu_read_unlock();
	local_bh_enable();
	fuzz_check(rc == 0, "handler answered %d", rc);
}

void drain(struct socket *s)
{
	char buf[512];
	for (int flags : {MSG_DONTWAIT, MSG_DONTWAIT | MSG_ERRQUEUE}) {
		for (int guard = 0; guard < 256; guard++) {
			struct kvec vec = {buf, sizeof(buf)};
			struct msghdr msg = {};
			if (kernel_recvmsg(s, &msg, &vec, 1, sizeof(buf), flags) < 0)
				break;
		}
	}
	s->sk->sk_err = 0;
	fuzz_check(sk_rmem_alloc_get(s->sk) == 0, "receive memory %d left", sk_rmem_alloc_get(s->sk));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	inet_fuzz_boot();
	inet_icmp_protocol_setup();
	inet_icmp_setup();
	init_net.ipv4.inet.ping_group_range[0] = (kgid_t)0;
	init_net.ipv4.inet.ping_group_range[1] = (kgid_t)4294967294u;
	raw_sock = make(SOCK_RAW, IPPROTO_ICMP);
	ping_sock = make(SOCK_DGRAM, IPPROTO_ICMP);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(PING_ID);
	if (kernel_bind(ping_sock, (struct sockaddr *)&sin, sizeof(sin)))
		abort();
	inet_set_bit(INET_FLAGS_RECVERR, ping_sock->sk);
	inet_set_bit(INET_FLAGS_RECVERR, raw_sock->sk);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 2048)
		return 0;
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	struct netns_inet *ni = &init_net.ipv4.inet;
	ni->sysctl_icmp_echo_enable_probe = opts & 1;
	ni->sysctl_icmp_echo_ignore_broadcasts = (opts >> 1) & 1;
	ni->sysctl_icmp_ignore_bogus_error_responses = (opts >> 2) & 1;
	ni->sysctl_ip_no_pmtu_disc = (opts >> 3) & 3;
	ni->sysctl_icmp_echo_ignore_all = (opts >> 5) & 1;
	// Replies are limited by the bucket as anything else; the limit is not under test here.
	ni->sysctl_icmp_ratemask = 0;
	for (int i = 0; i < 6 && in.n; i++)
		send_one(in);
	drain(raw_sock);
	drain(ping_sock);
	return 0;
}
