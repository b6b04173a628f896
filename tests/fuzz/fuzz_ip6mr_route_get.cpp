// Route-get requests of family 129: the first byte chooses strict checking
// (bit 0), the rest is the message body after the netlink header, its
// first byte made 129. Table 254 holds one resolved route
// (2001:db8::9, ff0e::1) and one unresolved entry.
//
// Invariants: no crash; every request gets one acknowledgement whose error
// is one the code gives; a successful one is answered by exactly one
// well-formed route message of family 129; nothing is leaked.
#include "ip6mr_env.h"
#include <uapi/rtnetlink.h>
#include <uapi/netlink_numbers.h>

using namespace ip6mrf;

namespace {

bool request_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ENOENT:
	case -ENOBUFS:
	case -EMSGSIZE:
	case -ERANGE:
	case -EOPNOTSUPP:
		return true;
	default:
		return false;
	}
}

void base_routes()
{
	struct ip6_mr_route_request r = {};
	r.origin.sin6_addr.s6_addr[0] = 0x20;
	r.origin.sin6_addr.s6_addr[1] = 0x01;
	r.origin.sin6_addr.s6_addr[2] = 0x0d;
	r.origin.sin6_addr.s6_addr[3] = 0xb8;
	r.origin.sin6_addr.s6_addr[15] = 9;
	r.group.sin6_addr.s6_addr[0] = 0xff;
	r.group.sin6_addr.s6_addr[1] = 0x0e;
	r.group.sin6_addr.s6_addr[15] = 1;
	r.parent = 0;
	ip6_mr_ifset_add(&r, 1);
	if (opt(ctl, IP6_MR_OPT_ADD_ROUTE, &r, sizeof(r)))
		abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ip6mr_fuzz_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::NoLeaks leaks;
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len == 0 || len > 2048)
		return 0;
	base_routes();
	std::string body((const char *)rest, len);
	body[0] = (char)MR_FAMILY_IPV6;
	nl_setopt(user, NLSO_STRICT_GET, opts & 1);
	nl_setopt(user, NLSO_EXT_ACK, 1);
	fuzz_check(nl_send(user, nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 5, body), true) > 0, "send");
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
			fuzz_check((u8)m[16] == MR_FAMILY_IPV6, "family %u", (u8)m[16]);
			routes++;
		}
	}
	fuzz_check(acks == 1, "%d acknowledgements", acks);
	fuzz_check(request_error(err), "error %d", err);
	fuzz_check(routes == (err == 0), "%d answers for error %d", routes, err);
	ip6mr_restore();
	rcu_test_end_grace_period();
	return 0;
}
