// IPv6 rule requests from a user socket: the first byte picks add, delete
// or dump (and strict checking), the next 38 bytes are a flow looked up
// through the rules afterwards (destination, source, traffic class,
// protocol and ports), the rest is the payload after the netlink header
// with its family byte forced to 10, so that inputs reach the IPv6 rule
// parser, match, actions and fill, and its table numbers kept few. Each input meets the namespace's two
// default rules; the family's per-namespace state is made afresh after it.
//
// Invariants: no crash; every acknowledgement carries an error from the
// set rule requests give; every dump ends; the list stays sorted by
// priority; both lookups answer (the route path always with a route); the
// flow-dissection count never goes below zero.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include <net/fib_rules.h>
#include <net/fib_notifier.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/err.h>
#include <zelvo/netdevice.h>

namespace {

struct socket *user;

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ERANGE:
	case -EAFNOSUPPORT:
	case -EPERM:
	case -ENOENT:
	case -EEXIST:
	case -EMSGSIZE:
	case -ENOBUFS:
	case -ENOMEM:
	case -EOPNOTSUPP:
		return true;
	default:
		return false;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	host_user_reset();
	if (net_sysctl_init() || fib_notifier_init() || fib_rules_init() || blackhole_netdev_init() ||
	    ipv6_route_setup())
		abort();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	struct flowi6 fl6 = {};
	u8 flow[38];
	for (u8 &b : flow)
		b = in.u8();
	memcpy(&fl6.daddr, flow, 16);
	memcpy(&fl6.saddr, flow + 16, 16);
	fl6.flowlabel = htonl((u32)flow[32] << 20);
	fl6.common.proto = flow[33];
	memcpy(&fl6.sport, flow + 34, 2);
	memcpy(&fl6.dport, flow + 36, 2);
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 60000)
		return 0;
	std::string payload((const char *)rest, len);
	const u16 types[] = {RTM_NEWRULE, RTM_DELRULE, RTM_GETRULE};
	u16 type = types[(opts >> 1) % 3];
	if (!payload.empty())
		payload[0] = (char)AF_INET6;
	krtnl_fold_tables(payload);
	u16 flags = NLM_F_IS_REQUEST | NLM_F_WANT_ACK;
	if (type == RTM_GETRULE)
		flags = NLM_F_IS_REQUEST | NLM_F_DUMP_REQ;
	else if (opts & 0x40)
		flags |= NLM_F_EXCL;

	user->sk->sk_rcvbuf = 1 << 20;
	nl_setopt(user, NLSO_STRICT_GET, opts & 1);
	nl_setopt(user, NLSO_EXT_ACK, 1);
	fuzz_check(nl_send(user, nl_msg(type, flags, 9, payload), true) > 0, "send");
	bool ended = false;
	for (int rounds = 0; rounds < 10000 && !ended; rounds++) {
		nl_received r = nl_recv(user, 1 << 16);
		if (r.ret <= 0)
			break;
		for (auto &m : nl_split(r.data)) {
			int t = nl_hdr(m).nlmsg_type;
			if (t == NLMSG_TYPE_ERROR || t == NLMSG_TYPE_DONE) {
				fuzz_check(known_error(nl_s32(m, 16)), "error %d", nl_s32(m, 16));
				ended = true;
			}
		}
	}
	fuzz_check(ended || payload.empty(), "no end");

	struct net_namespace *net = &init_net;
	rtnl_lock();
	u32 last = 0;
	struct fib_rule *rule;
	list_for_each_entry(rule, &net->ipv6.fib6_rules_ops->rules, rule_link) {
		fuzz_check(rule->prio >= last, "priority %u after %u", rule->prio, last);
		last = rule->prio;
	}
	fuzz_check(net->ipv6.ip6_rules_need_dissect >= 0, "dissection count %d", net->ipv6.ip6_rules_need_dissect);
	rtnl_unlock();

	int lookup_flags = (opts & 0x20) ? RT6_LOOKUP_F_HAS_SADDR : 0;
	rcu_read_lock();
	struct flowi6 copy = fl6;
	struct rt6_info *rt = fib6_policy_lookup(net, &copy, nullptr, lookup_flags, ip6_table_route_simple);
	fuzz_check(rt, "the route path always answers");
	dst_release(&rt->dst);
	struct fib6_lookup_result res = {};
	copy = fl6;
	int err = fib6_result_lookup(net, 0, &copy, &res, lookup_flags);
	fuzz_check(err <= 0, "result %d", err);
	rcu_read_unlock();

	// The next input starts from the two default rules again.
	fib6_rules_teardown();
	fuzz_check(fib6_rules_setup() == 0, "rules again");
	rcu_barrier();
	return 0;
}
