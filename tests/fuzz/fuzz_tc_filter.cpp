// Whole filter and chain requests from a user socket, on a device with an
// fq_codel root and the test kind "tmark" registered: the first byte picks
// the type (new, delete, get filter, filter dump, new, delete, get chain,
// chain dump), the next two the flags; the rest is the payload (header,
// then kind, chain, dump flags, options). A device index of 0 in the
// header stands for the test device. After each input the root is
// deleted and made again, which takes every filter and chain with it.
//
// Invariants: every request ends with a known error; nothing is leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/fake_netdev.h"
#include "support/kfs.h"
#include "support/krtnl.h"
#include "../net/sched/tc_test_kinds.h"
#include <net/qdisc.h>
#include <uapi/rtnetlink.h>
#include <zelvo/kmod.h>

int __request_module(bool, const char *, ...) { return 256; }

namespace {

struct socket *user;
struct fake_netdev *fd;

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EPERM:
	case -ENOENT:
	case -ENODEV:
	case -EINVAL:
	case -ERANGE:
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

int new_root()
{
	struct tcmsg t = {};
	t.tcm_ifindex = fd->dev->ifindex;
	t.tcm_parent = TC_H_ROOT;
	t.tcm_handle = 0x10000;
	std::string payload = std::string((const char *)&t, sizeof(t)) + nl_attr(TCA_KIND, std::string("fq_codel", 9));
	// Deleting the root first: a like request would only change it.
	if (fd->dev->qdisc && fd->dev->qdisc->handle == 0x10000) {
		int err = ask(nl_msg(RTM_DELQDISC, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 1, payload));
		if (err)
			return err;
	}
	return ask(nl_msg(RTM_NEWQDISC, NLM_F_IS_REQUEST | NLM_F_WANT_ACK | NLM_F_CREATE | NLM_F_REPLACE, 1, payload));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	fake_netdev_boot();
	krtnl_boot();
	register_qdisc(&fq_codel_qdisc_ops);
	if (tc_filter_init() || register_tcf_proto_ops(&tmark_ops))
		abort();
	fd = fake_netdev_create("fz0");
	if (!fd || fake_netdev_open(fd))
		abort();
	host_user_reset();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0) || nl_setopt(user, NLSO_EXT_ACK, 1))
		abort();
	user->sk->sk_rcvbuf = 1 << 20;
	if (int err = new_root()) {
		fprintf(stderr, "root fq_codel: %d\n", err);
		abort();
	}
	// What the old root left waits for a grace period: not the first input's.
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const u16 types[] = {RTM_NEWTFILTER, RTM_DELTFILTER, RTM_GETTFILTER, RTM_GETTFILTER,
				    RTM_NEWCHAIN,   RTM_DELCHAIN,   RTM_GETCHAIN,   RTM_GETCHAIN};
	fuzz::Input in(data, size);
	u8 pick = in.u8() % 8;
	u16 flags = in.u16() & (NLM_F_REPLACE | NLM_F_WANT_ECHO | NLM_F_CREATE | NLM_F_EXCL);
	if (pick == 3 || pick == 7)
		flags |= NLM_F_DUMP_REQ;
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 8000)
		return 0;
	std::string payload((const char *)rest, len);
	if (payload.size() >= 8 && !memcmp(payload.data() + 4, "\0\0\0\0", 4)) {
		int ifindex = fd->dev->ifindex;
		memcpy(&payload[4], &ifindex, 4);
	}
	{
		fuzz::NoLeaks no_leaks;
		int err = ask(nl_msg(types[pick], flags | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, payload));
		fuzz_check(known_error(err), "%d", err);
		fuzz_check(new_root() == 0, "root replaced");
		// The old root's block goes after its chains, one grace period later.
		rcu_test_end_grace_period();
		rcu_test_end_grace_period();
	}
	return 0;
}
