// Whole action requests from a user socket with the test kinds "tverd"
// (generic walker) and "tlook" (its own lookup and walk) registered: the
// first byte picks the type (new, delete, get, dump), the next two the
// flags; the rest is the payload (header and nested action lists with
// cookies and flags). After each input both kinds are flushed.
//
// Invariants: every request ends with a known error; a flush afterwards
// empties both index spaces (no filter binds anything here); nothing is
// leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/fake_netdev.h"
#include "support/kfs.h"
#include "support/krtnl.h"
#include "../net/sched/tc_test_actions.h"
#include <uapi/rtnetlink.h>
#include <zelvo/kmod.h>

int __request_module(bool, const char *, ...) { return 256; }

namespace {

struct socket *user;

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EPERM:
	case -ENOENT:
	case -EINVAL:
	case -ERANGE:
	case -EEXIST:
	case -EAGAIN:
	case -EMSGSIZE:
	case -ENOBUFS:
	case -ENOMEM:
	case -EOPNOTSUPP:
		return true;
	default:
		return false;
	}
}

// Sends one message and reads everything up to its acknowledgement or the end of its dump.
int ask(const std::string &msg)
{
	if (nl_send(user, msg, true, 0, 0) <= 0)
		abort();
	for (int part = 0; part < 10000; part++) {
		nl_received r = nl_recv(user);
		if (r.ret <= 0)
			break;
		for (auto &m : nl_split(r.data)) {
			u16 t = nl_hdr(m).nlmsg_type;
			if (t == NLMSG_TYPE_ERROR || t == NLMSG_TYPE_DONE)
				return m.size() >= 20 ? nl_s32(m, 16) : 0;
		}
	}
	fuzz_check(false, "no acknowledgement");
	return 0;
}

std::string flush(const char *kind)
{
	std::string k(kind, strlen(kind) + 1);
	std::string payload = std::string(4, '\0') + nl_attr(TCA_ACT_TAB, nl_attr(1, nl_attr(TCA_ACT_KIND, k)));
	return nl_msg(RTM_DELACTION, NLM_F_IS_REQUEST | NLM_F_WANT_ACK | NLM_F_FROM_ROOT, 1, payload);
}

bool space_empty(const struct tc_action_ops *ops)
{
	auto *tn = (struct tc_action_net *)net_generic_ptr(&init_net, ops->net_id);
	return idr_is_empty(&tn->idrinfo->action_idr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	fake_netdev_boot();
	krtnl_boot();
	if (tc_action_init() || !tverd_kinds_register())
		abort();
	host_user_reset();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0) || nl_setopt(user, NLSO_EXT_ACK, 1))
		abort();
	user->sk->sk_rcvbuf = 1 << 20;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const u16 types[] = {RTM_NEWACTION, RTM_DELACTION, RTM_GETACTION, RTM_GETACTION};
	fuzz::Input in(data, size);
	u8 pick = in.u8() % 4;
	u16 flags = in.u16() & (NLM_F_REPLACE | NLM_F_WANT_ECHO | NLM_F_CREATE | NLM_F_EXCL);
	if (pick == 3)
		flags |= NLM_F_DUMP_REQ;
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 8000)
		return 0;
	std::string payload((const char *)rest, len);
	{
		fuzz::NoLeaks no_leaks;
		int err = ask(nl_msg(types[pick], flags | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, payload));
		fuzz_check(known_error(err), "%d", err);
		for (const char *kind : {"tverd", "tlook"}) {
			int f = ask(flush(kind));
			fuzz_check(f == 0 || f == -EINVAL || f == -ENOENT, "flush %s: %d", kind, f);
		}
		fuzz_check(space_empty(&tverd_ops) && space_empty(&tlook_ops), "actions left after a flush");
		rcu_test_end_grace_period();
	}
	return 0;
}
