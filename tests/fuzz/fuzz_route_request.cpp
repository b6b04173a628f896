// Route and rule requests of a routing socket against a FIB with fixed
// routes: the first byte picks a route add or delete, a route dump's
// strict header check, a FIB lookup-socket request or an IPv4 rule add or
// delete; the rest is the message body after the netlink header (the
// family byte forced to AF_INET where the request is dispatched by it).
//
// Invariants: no crash; every refused request leaves the tables, the
// attribute blocks and the rules exactly as they were; the tries keep
// their invariants; accepted changes are put back before the next input.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "fib_env.h"
#include <net/sock.h>
#include <zelvo/skbuff.h>

namespace {

struct socket *lookup_user;
struct sk_buff *req_skb;

int route_or_rule_request(u8 kind, std::string &msg, struct netlink_ext_ack *ack)
{
	struct nlmsghdr *nlh = (struct nlmsghdr *)msg.data();
	switch (kind) {
	case 0:
		return inet_route_new_request(req_skb, nlh, ack);
	case 1:
		return inet_route_del_request(req_skb, nlh, ack);
	case 2: {
		struct netlink_callback cb = {};
		struct fib_dump_filter filter = {};
		cb.extack = ack;
		cb.request_hdr = nlh;
		return ip_valid_fib_dump_req(&init_net, nlh, &filter, &cb);
	}
	case 3:
		return fib_nl_newrule(req_skb, nlh, ack);
	default:
		return fib_nl_delrule(req_skb, nlh, ack);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fibfuzz::boot();
	lookup_user = nl_open(10);
	if (!lookup_user || nl_bind(lookup_user, 0, 0))
		abort();
	req_skb = alloc_skb(64, GFP_KERNEL);
	if (!req_skb)
		abort();
	req_skb->sk = init_net.rtnl_sock;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 kind = in.u8() % 6;
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 8192)
		return 0;
	std::string body((const char *)rest, len);

	if (kind == 5) {
		// The lookup socket answers well-formed requests and drops the rest; the tables never change.
		std::string before = fibfuzz::state();
		fuzz_check(nl_send(lookup_user, nl_msg(0, NLM_F_IS_REQUEST, 1, body)) > 0, "send");
		for (nl_received r = nl_recv(lookup_user); r.ret > 0; r = nl_recv(lookup_user))
			fuzz_check((size_t)r.ret >= NLMSG_HDRLEN + sizeof(struct fib_lookup_req), "short answer %d", r.ret);
		fuzz_check(fibfuzz::state() == before, "lookup changed the tables");
		return 0;
	}
	if (!body.empty())
		body[0] = AF_INET;
	u16 types[] = {RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE, RTM_NEWRULE, RTM_DELRULE};
	std::string msg = nl_msg(types[kind], NLM_F_IS_REQUEST | NLM_F_CREATE, 1, body);
	struct netlink_ext_ack ack = {};

	rtnl_lock();
	std::string before = fibfuzz::state();
	int err = route_or_rule_request(kind, msg, &ack);
	if (err < 0)
		fuzz_check(fibfuzz::state() == before, "refused (%d, %s) but changed:\n%s\n%s", err,
			   ack._msg ? ack._msg : "", before.c_str(), fibfuzz::state().c_str());
	else
		fibfuzz::state();
	if (err == 0 && kind != 2)
		fibfuzz::reset();
	rtnl_unlock();
	// What the reset took away goes once readers are done with it.
	rcu_barrier();
	rcu_test_end_grace_period();
	return 0;
}
