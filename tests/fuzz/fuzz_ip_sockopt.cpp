// IP-level socket options on a UDP socket: up to 16 steps each set or get
// an option near the IP range (0-63, 200-212) with a random length and
// value bytes, then read back every integer option.
//
// Invariants: nothing is left once the socket is closed; every call answers 0 or an error the options give; a set
// that failed leaves the stored settings as they were; the settings stay
// in their ranges (TTL -1 or 1-255, path-MTU mode 0-5); a get never
// writes a length above the space given or beyond 4 for an integer.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "inet_env.h"

#include <net/ip.h>
#include <net/route.h>
#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	inet_fuzz_boot();
	// An output route is cached in its next hop at its first use and kept
	// there: look each of loopback's routes up once now, so that a step whose
	// lookup fills such a cache (a multicast leave naming a unicast group,
	// which looks the group up as a destination) leaves nothing new behind.
	for (u32 a : {0x7f000001u, 0x7f000002u, 0x7f000000u, 0x7fffffffu}) {
		struct flowi4 fl4 = {};
		fl4.daddr = htonl(a);
		struct ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
		if (!IS_ERR(rt))
			dst_release(&rt->dst);
	}
	rcu_test_end_grace_period();
	return 0;
}

namespace {

bool known_error(int e)
{
	switch (e) {
	case -EINVAL:
	case -EMSGSIZE: // an IPsec policy larger than a page
	case -ENOPROTOOPT:
	case -EOPNOTSUPP:
	case -EPERM:
	case -EADDRNOTAVAIL:
	case -EFAULT:
	case -ENOTCONN:
	case -ENOMEM:
	// Group membership and source filters.
	case -ENOBUFS:
	case -EADDRINUSE:
	case -ENODEV:
	case -EPROTO:
		return true;
	}
	return false;
}

struct settings {
	s16 uc_ttl;
	u8 tos, mc_ttl, min_ttl, pmtudisc;
	int uc_index, mc_index;
	u16 lo, hi;
	unsigned long flags;
};

settings snapshot(struct sock *sk)
{
	struct inet_sock *in = inet_sk(sk);
	settings st;
	// Padding too, for the byte comparison.
	memset(&st, 0, sizeof(st));
	st.uc_ttl = in->uc_ttl;
	st.tos = in->tos;
	st.mc_ttl = in->mc_ttl;
	st.min_ttl = in->min_ttl;
	st.pmtudisc = in->pmtudisc;
	st.uc_index = in->uc_index;
	st.mc_index = in->mc_index;
	st.lo = in->local_port_range.lo;
	st.hi = in->local_port_range.hi;
	st.flags = in->inet_flags;
	return st;
}

bool same(const settings &a, const settings &b) { return !memcmp(&a, &b, sizeof(a)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	fuzz::Input in(data, size);
	fuzz::NoLeaks no_leaks;
	struct socket *s = nullptr;
	if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &s))
		abort();
	char __user *uval = (char __user *)HOST_USER_START;
	int __user *ulen = (int __user *)(HOST_USER_START + 128);

	for (int steps = 0; in.n && steps < 16; steps++) {
		u8 op = in.u8();
		int name = op & 0x40 ? 200 + in.u8() % 13 : in.u8() % 64;
		unsigned int len = in.u8() % 72;
		u8 buf[72];
		for (u8 &b : buf)
			b = in.u8();
		allow_user_access();
		memcpy((void *)uval, buf, sizeof(buf));
		prevent_user_access();
		if (op & 1) {
			int space = (int)len - 4;
			allow_user_access();
			memcpy((void *)ulen, &space, sizeof(space));
			prevent_user_access();
			int err = s->ops->getsockopt(s, SOL_IP, name, uval, ulen);
			fuzz_check(err == 0 || known_error(err), "get %d: %d", name, err);
			int got;
			allow_user_access();
			memcpy(&got, (void *)ulen, sizeof(got));
			prevent_user_access();
			if (!err)
				fuzz_check(got >= 0 && got <= (space > 0 ? space : 0), "get %d: length %d of %d", name,
					   got, space);
		} else {
			settings before = snapshot(s->sk);
			int err = s->ops->setsockopt(s, SOL_IP, name, (void *)uval, len);
			fuzz_check(err == 0 || known_error(err), "set %d/%u: %d", name, len, err);
			if (err)
				fuzz_check(same(before, snapshot(s->sk)), "set %d/%u failed with %d but changed the socket",
					   name, len, err);
		}
		struct inet_sock *inet = inet_sk(s->sk);
		fuzz_check(inet->uc_ttl == -1 || (inet->uc_ttl >= 1 && inet->uc_ttl <= 255), "ttl %d", inet->uc_ttl);
		fuzz_check(inet->pmtudisc <= IP_PMTUDISC_OMIT, "mode %d", inet->pmtudisc);
	}
	for (int name = 1; name < 64; name++) {
		int space = 4;
		allow_user_access();
		memcpy((void *)ulen, &space, sizeof(space));
		prevent_user_access();
		if (name == IP_OPTIONS || name == IP_MULTICAST_IF)
			continue;
		if (s->ops->getsockopt(s, SOL_IP, name, uval, ulen) == 0) {
			int got;
			allow_user_access();
			memcpy(&got, (void *)ulen, sizeof(got));
			prevent_user_access();
			fuzz_check(got >= 0 && got <= 4, "readback %d: length %d", name, got);
		}
	}
	sock_release(s);
	// The socket is freed after a grace period: without one, every input's socket stays.
	rcu_test_end_grace_period();
	return 0;
}
