// Rule requests from a user socket against the test-only rule family:
// the first byte picks add, delete or dump (and strict checking), the rest
// is the payload after the netlink header; the family byte is forced to the
// fixture's (or 0 for a dump of every family) so that inputs reach the rule
// parser. Each input meets a freshly registered family with its three
// default rules, and the family goes again after it.
//
// Invariants: no crash; every acknowledgement carries an error from the
// set rule requests give; every dump ends; the list stays sorted by
// priority; nothing is leaked once the family is gone.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include "support/rule_fixture.h"
#include <net/fib_rules.h>
#include <zelvo/err.h>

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
	if (fib_notifier_init() || fib_rules_init())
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
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 60000)
		return 0;
	std::string payload((const char *)rest, len);
	const u16 types[] = {RTM_NEWRULE, RTM_DELRULE, RTM_GETRULE};
	u16 type = types[(opts >> 1) % 3];
	if (!payload.empty())
		payload[0] = (char)(type == RTM_GETRULE && (opts & 0x80) ? 0 : RULE_FIXTURE_FAMILY);
	u16 flags = NLM_F_IS_REQUEST | NLM_F_WANT_ACK;
	if (type == RTM_GETRULE)
		flags = NLM_F_IS_REQUEST | NLM_F_DUMP_REQ;
	else if (opts & 0x40)
		flags |= NLM_F_EXCL;

	fuzz::NoLeaks no_leaks;
	struct fib_rules_ops *ops = rule_fixture_register(&init_net);
	fuzz_check(!IS_ERR(ops), "fixture family: %ld", PTR_ERR(ops));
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
	// A bare header reaches no handler, and a dump of it asks for no acknowledgement.
	fuzz_check(ended || payload.empty(), "no end");
	rtnl_lock();
	u32 last = 0;
	struct fib_rule *rule;
	list_for_each_entry(rule, &ops->rules, rule_link) {
		fuzz_check(rule->prio >= last, "priority %u after %u", rule->prio, last);
		last = rule->prio;
	}
	rtnl_unlock();
	rule_fixture_unregister(ops);
	rcu_barrier();
	return 0;
}
