// Route queries from a user routing socket against fixed routes: the first
// byte picks lenient or strict checking, the rest is the request's body
// after the netlink header (the family byte forced to AF_INET so that the
// request reaches the route code).
//
// Invariants: no crash; the request ends in one acknowledgement whose
// error is one a query gives, preceded on success by exactly one route
// message of type RTM_NEWROUTE that is well formed; nothing is leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "fib_env.h"
#include "support/krtnl.h"

namespace {

struct socket *user;

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ERANGE:
	case -ENODEV:
	case -ENETUNREACH:
	case -EHOSTUNREACH:
	case -EACCES:
	case -EXDEV:
	case -ENOBUFS:
	case -EMSGSIZE:
	case -EOPNOTSUPP:
	case -EAGAIN:
		return true;
	default:
		return false;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fibfuzz::boot();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 4096)
		return 0;
	std::string body((const char *)rest, len);
	if (!body.empty())
		body[0] = AF_INET;

	nl_setopt(user, NLSO_STRICT_GET, opts & 1);
	nl_setopt(user, NLSO_EXT_ACK, 1);
	fuzz_check(nl_send(user, nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 5, body)) > 0, "send");
	int routes = 0, acks = 0, err = 1;
	for (nl_received r = nl_recv(user); r.ret > 0; r = nl_recv(user)) {
		for (auto &m : nl_split(r.data)) {
			struct nlmsghdr h = nl_hdr(m);
			if (h.nlmsg_type == NLMSG_TYPE_ERROR) {
				acks++;
				err = nl_s32(m, 16);
				continue;
			}
			fuzz_check(h.nlmsg_type == RTM_NEWROUTE, "type %u", h.nlmsg_type);
			fuzz_check(h.nlmsg_len >= NLMSG_HDRLEN + sizeof(struct rtmsg) && h.nlmsg_len <= m.size(), "length");
			routes++;
		}
	}
	// The routes a lookup made for its answer alone go once readers are done.
	rcu_test_end_grace_period();
	// A body too short for a family byte reaches no handler.
	if (body.empty())
		return 0;
	fuzz_check(acks == 1, "%d acknowledgements", acks);
	fuzz_check(known_error(err), "error %d", err);
	fuzz_check(routes == (err == 0), "%d answers for error %d", routes, err);
	return 0;
}
