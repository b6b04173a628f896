// Raw sockets with a caller-built IPv4 header: one fuzzed datagram (any
// header length field, addresses, identification, flags and protocol;
// ICMP bodies at times) sent to 127.0.0.1 from a header-included socket
// with fuzzed send flags, then the header-included ICMP socket that hears
// it on the way back read dry.
//
// Invariants: a send answers its length or an error, -EINVAL below 20
// bytes or (unless it only probes) with a header length past the data; what arrives back starts
// with a header whose total length is the datagram's; the receiving
// socket gives back all of its receive memory; no packet is leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "inet_env.h"

#include <net/icmp.h>
#include <net/protocol.h>
#include <zelvo/errno.h>
#include <zelvo/unaligned.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

namespace {

constexpr __be32 LOCAL = htonl(0x7f000001);
struct socket *sender, *listener;

struct socket *make(int proto)
{
	struct socket *s = nullptr;
	if (__sock_create(&init_net, AF_INET, SOCK_RAW, proto, &s, 1))
		abort();
	return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	inet_fuzz_boot();
	inet_icmp_protocol_setup();
	inet_icmp_setup();
	sender = make(IPPROTO_RAW);
	listener = make(IPPROTO_ICMP);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1600)
		return 0;
	fuzz::Input in(data, size);
	u8 op = in.u8();
	size_t rest_len;
	const uint8_t *rest = in.remaining(&rest_len);
	std::string dgram((const char *)rest, rest_len);
	// Mostly a plausible header: version 4, a length field within the data, ICMP at times.
	if (!(op & 0x80) && dgram.size() >= 20) {
		dgram[0] = (char)(0x40 | ((u8)dgram[0] & 15));
		if (op & 1)
			dgram[9] = IPPROTO_ICMP;
		if (op & 2)
			memset(&dgram[12], 0, 4);
		memcpy(&dgram[16], &LOCAL, 4);
	}
	unsigned int flags = MSG_DONTWAIT | ((op & 4) ? MSG_PROBE : 0) | ((op & 8) ? MSG_CONFIRM : 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = LOCAL;
	struct msghdr msg = {};
	msg.msg_name = &sin;
	msg.msg_namelen = sizeof(sin);
	msg.msg_flags = flags;
	struct kvec v = {(void *)dgram.data(), dgram.size()};
	local_bh_disable();
	int rc = kernel_sendmsg(sender, &msg, &v, 1, dgram.size());
	local_bh_enable();
	fuzz_check(rc == (int)dgram.size() || rc < 0, "send answered %d for %zu", rc, dgram.size());
	// A confirming probe of nothing ends before the header is looked at.
	bool empty_probe = dgram.empty() && (flags & MSG_PROBE) && (flags & MSG_CONFIRM);
	if (dgram.size() < 20 && !empty_probe)
		fuzz_check(rc == -EINVAL, "short send answered %d", rc);
	else if (!(flags & MSG_PROBE) && (((u8)dgram[0] & 15) * 4u) > dgram.size())
		fuzz_check(rc == -EINVAL, "header past the data answered %d", rc);

	char buf[2048];
	for (int guard = 0; guard < 16; guard++) {
		struct kvec rv = {buf, sizeof(buf)};
		struct msghdr rmsg = {};
		int got = kernel_recvmsg(listener, &rmsg, &rv, 1, sizeof(buf), MSG_DONTWAIT);
		if (got < 0)
			break;
		fuzz_check(got >= 20, "short datagram %d", got);
		fuzz_check(get_unaligned_be16(buf + 2) == (u16)got, "total length %u of %d", get_unaligned_be16(buf + 2), got);
	}
	fuzz_check(sk_rmem_alloc_get(listener->sk) == 0, "receive memory %d left", sk_rmem_alloc_get(listener->sk));
	// Each send's route is freed after a grace period: left pending, they fill
	// the kernel's memory over a long run and sends fail with -ENOBUFS.
	rcu_test_end_grace_period();
	return 0;
}
