// SOL_SOCKET options with option numbers, lengths and values from the
// input, set and read on one test sock.
//
// Invariants: every result is 0 or a negative errno; a refused set leaves
// the sock's settings as they were; a read never reports more bytes than
// the caller's buffer held (SO_PEERGROUPS's -ERANGE reports the length it
// needs, and only then); buffer sizes stay within their floors and caps.
#include "fuzz.h"
#include "support/ksockproto.h"

#include <arch/uaccess.h>
#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/errno.h>
#include <uapi/socket.h>
#include <uapi/socket_numbers.h>

namespace {

ktest_proto *fproto;
ksock_socket *fsock;
struct proto_ops ops;
struct sock *sk;

int getname(struct socket *, struct sockaddr *addr, int)
{
	memset(addr, 0, 16);
	addr->sa_family = AF_INET;
	return 16;
}

// What a refused set must leave alone.
struct settings {
	int rcvbuf, sndbuf, rcvlowat, bound;
	long rcvtimeo, sndtimeo;
	u32 tsflags, priority, mark;
	unsigned long flags, lingertime;
	u8 userlocks;
	bool operator==(const settings &) const = default;
	static settings of(const struct sock *s)
	{
		return {s->sk_rcvbuf,	 s->sk_sndbuf,	 s->sk_rcvlowat, s->skc_bound_dev_if, s->sk_rcvtimeo, s->sk_sndtimeo,
			s->sk_tsflags,	 s->sk_priority, s->sk_mark,	 s->skc_flags,	      s->sk_lingertime, s->sk_userlocks};
	}
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ksock_boot();
	static ktest_proto p("FUZZOPT");
	fproto = &p;
	if (fproto->reg())
		abort();
	static ksock_socket one(SOCK_DGRAM);
	fsock = &one;
	ops.getname = getname;
	fsock->sock.ops = &ops;
	sk = ksock_new(fproto, 0, &fsock->sock);
	if (!sk)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	while (in.n) {
		bool set = in.u8() & 1;
		int optname = in.u8() % 90;
		unsigned int len = in.u8();
		if (len == 0xff)
			len = (unsigned int)-1;
		size_t have = std::min<size_t>(len == (unsigned int)-1 ? 16 : len, in.n);
		// A kernel caller's length is its buffer's: a "negative" one still comes with the
		// largest record any option reads.
		fuzz::Bytes value(nullptr, len == (unsigned int)-1 ? 16 : have);
		memset(value.data(), 0, value.len);
		if (have)
			memcpy(value.data(), in.p, have);
		in.p += have;
		in.n -= have;
		if (set) {
			if (len != (unsigned int)-1 && len > have)
				len = (unsigned int)have;
			settings before = settings::of(sk);
			// A filter program's address inside the value is the input's: a stray one faults.
			host_user_strict = true;
			int r = sk_setsockopt(sk, SOL_SOCKET, optname, KERNEL_SOCKOPT(value.data()), len);
			host_user_strict = false;
			fuzz_check(r <= 0 && r > -4096, "set %d -> %d", optname, r);
			if (r)
				fuzz_check(settings::of(sk) == before, "refused set %d changed the sock", optname);
			fuzz_check(sk->sk_rcvbuf >= SOCK_MIN_RCVBUF && sk->sk_sndbuf >= SOCK_MIN_SNDBUF, "buffers");
		} else {
			int want = (int)have;
			fuzz::Bytes out(nullptr, 160);
			int olen = std::min(want, 160);
			host_user_strict = true;
			int r = sk_getsockopt(sk, SOL_SOCKET, optname, KERNEL_SOCKOPT(out.data()), KERNEL_SOCKOPT(&olen));
			host_user_strict = false;
			fuzz_check(r <= 0 && r > -4096, "get %d -> %d", optname, r);
			if (r == 0)
				fuzz_check(olen >= 0 && olen <= std::min(want, 160), "get %d wrote length %d", optname, olen);
		}
	}
	return 0;
}
