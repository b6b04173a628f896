// IPv6-level socket options with random numbers, lengths and contents
// (sticky headers, packet options, group and filter requests, flow-label
// requests among them), each set on a fresh raw IPv6 socket and then read
// back through user memory.
//
// Input: the option number (byte 0, taken modulo 80; 200 and up stay as
// they are), a selector byte (bit 0: a protocol-255 socket; bit 1: the
// length is the next byte rather than the rest's size; bit 2: no buffer at
// all), then the value. Invariants: results are from the documented
// errors; the record's fields stay in their ranges; the sticky block's
// lengths are the sums of its headers, its headers lie inside it, and it
// is all the option memory the socket holds; closing the socket returns
// every object the call made (labels linger in their table and are left
// to it), and a second later the records of the groups it left.
#include "ip6_sock_env.h"

#include <net/inet_sock.h>
#include <zelvo/errno.h>
#include <uapi/in.h>
#include <uapi/in6.h>

namespace {

int hlen(const void *p) { return p ? ipv6_optlen((const struct ipv6_opt_hdr *)p) : 0; }

bool in_block(const struct ipv6_txoptions *opt, const void *h)
{
	if (!h)
		return true;
	const u8 *p = (const u8 *)h, *start = (const u8 *)(opt + 1), *end = (const u8 *)opt + opt->tot_len;
	return p >= start && p + hlen(h) <= end;
}

bool known_error(int err)
{
	switch (-err) {
	case 0:
	case EPERM:
	case ENOENT:
	case ESRCH:
	case ENOMEM:
	case EFAULT:
	case EBUSY:
	case EEXIST:
	case ENODEV:
	case EINVAL:
	case ERANGE:
	case EPROTO:
	case ENOPROTOOPT:
	case EADDRINUSE:
	case EADDRNOTAVAIL:
	case ENOBUFS:
	case ENOTCONN:
	case ENETUNREACH:
	case EAFNOSUPPORT:
	// The socket-policy options answer what the policy code answers.
	case EOPNOTSUPP:
		return true;
	default:
		return false;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ip6fuzz::boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 8192)
		return 0;
	int optname = data[0] >= 200 ? data[0] : data[0] % 80;
	uint8_t mode = data[1];
	fuzz::Bytes val(data + 2, size - 2);
	unsigned int len = (unsigned int)val.len;
	if ((mode & 2) && val.len) {
		len = val.data()[0];
	}
	// A length beyond the copy would read past it: the copy is what the caller has.
	if (len > val.len)
		len = (unsigned int)val.len;

	struct socket *sock = ip6fuzz::raw_socket(mode & 1 ? IPPROTO_RAW : 253);
	struct sock *sk = sock->sk;
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;
	int err = ipv6_setsockopt(sk, SOL_IPV6, optname, ukptr_kernel(mode & 4 ? nullptr : val.data()), len);
	fuzz_check(known_error(err), "option %d length %u: %d", optname, len, err);

	fuzz_check(np->uc_hops >= -1 && np->uc_hops <= 255, "unicast hops %d", np->uc_hops);
	fuzz_check(np->mc_hops >= 0 && np->mc_hops <= 255, "multicast hops %d", np->mc_hops);
	fuzz_check(np->pmtu_mode <= 5, "mode %u", np->pmtu_mode);
	fuzz_check(np->frag_mtu == 0 || np->frag_mtu >= 1280, "fragment MTU %u", np->frag_mtu);
	struct ipv6_txoptions *opt = np->sticky_opts;
	if (opt) {
		fuzz_check(opt->opt_nflen == hlen(opt->hopopt) + hlen(opt->dst0opt) + hlen(opt->srcrt),
			   "unfragmentable %u", opt->opt_nflen);
		fuzz_check(opt->opt_flen == hlen(opt->dst1opt), "fragmentable %u", opt->opt_flen);
		fuzz_check(in_block(opt, opt->hopopt) && in_block(opt, opt->dst0opt) && in_block(opt, opt->srcrt) &&
				   in_block(opt, opt->dst1opt),
			   "header outside its block");
	}
	// The block is all the option memory, but for memberships a join may have added.
	int charged = atomic_read(&sk->sk_omem_alloc) - (opt ? opt->tot_len : 0);
	bool joins = optname == IPV6_JOIN_GROUP || optname == IPV6_ANYCAST_JOIN || optname == MCAST_JOIN_GROUP ||
		     optname == MCAST_JOIN_SOURCE_GROUP || optname == MCAST_BLOCK_SOURCE || optname == MCAST_SOURCE_FILTER;
	fuzz_check(charged == 0 || (joins && charged > 0), "option %d: option memory %d beyond the block", optname,
		   charged);

	// Read it back through user memory with the caller's length word.
	int rlen = 4;
	if (val.len >= 4)
		memcpy(&rlen, val.data(), 4);
	if (rlen > 4000)
		rlen = 4000;
	memcpy((void *)HOST_USER_START, &rlen, 4);
	memset((void *)(HOST_USER_START + 64), 0, 4000);
	if (val.len)
		memcpy((void *)(HOST_USER_START + 64), val.data(), val.len < 4000 ? val.len : 4000);
	err = ipv6_getsockopt(sk, SOL_IPV6, optname, (char __user *)(HOST_USER_START + 64), (int __user *)HOST_USER_START);
	fuzz_check(known_error(err), "read of %d: %d", optname, err);

	sock_release(sock);
	rcu_test_end_grace_period();
	if (joins)
		ip6fuzz::settle_groups();
	return 0;
}
