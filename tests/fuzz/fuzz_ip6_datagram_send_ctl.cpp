// Send control messages of IPv6 datagram sockets: random control buffers
// parsed into a flow and the send parameters.
//
// Input: a selector byte (bit 0: the flow already has the test device as
// its interface; bit 1: the socket may bind any address; bit 2: the flow
// already carries flow information 0x0abcde), then the control buffer.
// Invariants: the result is one of the documented errors; the parameters
// stay in their ranges; every header the block points to lies whole inside
// the caller's buffer and the block's lengths are the sums of its headers;
// a routing header is never taken; flow information never gains the
// version bits.
#include "ip6_sock_env.h"

#include <net/inet_sock.h>
#include <net/flow.h>
#include <zelvo/errno.h>
#include <zelvo/socket.h>
#include <uapi/in6.h>

namespace {
struct socket *fsock;

bool inside(const void *p, const uint8_t *buf, size_t len)
{
	if (!p)
		return true;
	const uint8_t *h = (const uint8_t *)p;
	return h >= buf && h + 2 <= buf + len && h + ipv6_optlen((const struct ipv6_opt_hdr *)h) <= buf + len;
}
int hlen(const void *p) { return p ? ipv6_optlen((const struct ipv6_opt_hdr *)p) : 0; }
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ip6fuzz::boot();
	fsock = ip6fuzz::raw_socket(253);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;
	uint8_t mode = data[0];
	fuzz::Bytes buf(data + 1, size - 1);
	struct sock *sk = fsock->sk;

	inet_assign_bit(INET_FLAGS_FREEBIND, sk, mode & 2);
	struct flowi6 fl6 = {};
	if (mode & 1)
		fl6.common.oif = ip6fuzz::dev_test->ifindex;
	if (mode & 4)
		fl6.flowlabel = htonl(0x000abcde);
	struct ipcm6_cookie ipc6;
	struct ipv6_txoptions opt = {};
	ipcm6_init(&ipc6);
	ipc6.opt = &opt;
	struct msghdr msg = {};
	msg.msg_control = buf.data();
	msg.msg_controllen = (unsigned int)buf.len;

	int err = ip6_datagram_send_ctl(&init_net, sk, &msg, &fl6, &ipc6);
	fuzz_check(err == 0 || err == -EINVAL || err == -EPERM || err == -ENODEV, "result %d", err);
	fuzz_check(ipc6.hlimit >= -1 && ipc6.hlimit <= 255, "hop limit %d", ipc6.hlimit);
	fuzz_check(ipc6.tclass >= -1 && ipc6.tclass <= 255, "class %d", ipc6.tclass);
	fuzz_check(ipc6.dontfrag >= -1 && ipc6.dontfrag <= 1, "dontfrag %d", ipc6.dontfrag);
	fuzz_check(!opt.srcrt, "routing header taken");
	fuzz_check(inside(opt.hopopt, buf.data(), buf.len) && inside(opt.dst0opt, buf.data(), buf.len) &&
			   inside(opt.dst1opt, buf.data(), buf.len),
		   "header outside the buffer");
	fuzz_check(opt.opt_nflen == hlen(opt.hopopt) + hlen(opt.dst0opt), "unfragmentable %u", opt.opt_nflen);
	fuzz_check(opt.opt_flen == hlen(opt.dst1opt), "fragmentable %u", opt.opt_flen);
	fuzz_check(!(fl6.flowlabel & ~htonl(IPV6_FLOWINFO_MASK)), "flow information %08x", ntohl(fl6.flowlabel));
	return 0;
}
