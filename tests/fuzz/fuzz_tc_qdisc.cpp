// Whole qdisc and class requests from a user socket on a fake device with
// four transmit queues: the first byte picks the type (new qdisc, delete
// qdisc, new class), the next two the flags; the rest is the payload, whose
// device index is pointed at the fake device. After each input the root is
// deleted so the next starts from the default again.
//
// Invariants: every request is acknowledged with a known error; the
// refusals that always carry a text (not found, exists, loop, busy, no
// space) carry one; the device keeps a root; nothing is leaked.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/fake_netdev.h"
#include "support/kfs.h"
#include "support/krtnl.h"
#include <net/qdisc.h>
#include <uapi/rtnetlink.h>
#include <zelvo/kmod.h>

int __request_module(bool, const char *, ...)
{
	// Nothing to load: the loader's "not found".
	return 256;
}

namespace {

struct socket *user;
struct fake_netdev *fd;

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ERANGE:
	case -EOPNOTSUPP:
	case -ENODEV:
	case -ENOENT:
	case -EEXIST:
	case -ELOOP:
	case -EBUSY:
	case -ENOSPC:
	case -EMSGSIZE:
	case -ENOBUFS:
	case -ENOMEM:
		return true;
	default:
		return false;
	}
}

// Sends one message and reads everything up to its acknowledgement.
int ask(const std::string &msg, std::string *text)
{
	if (nl_send(user, msg, true, 0, 0) <= 0)
		abort();
	for (nl_received r = nl_recv(user); r.ret > 0; r = nl_recv(user)) {
		for (auto &m : nl_split(r.data)) {
			if (nl_hdr(m).nlmsg_type != NLMSG_TYPE_ERROR)
				continue;
			struct nlmsghdr h = nl_hdr(m);
			size_t start = 20 + ((h.nlmsg_flags & NLM_F_ACK_CAPPED) ? 16 : NLMSG_ALIGN(nl_hdr(m.substr(20)).nlmsg_len));
			text->clear();
			while (start + 4 <= m.size()) {
				struct nlattr at;
				memcpy(&at, m.data() + start, 4);
				if (at.nla_len < 4 || start + at.nla_len > m.size())
					break;
				if (at.nla_type == NLERR_ATTR_MSG)
					*text = std::string(m.c_str() + start + 4);
				start += NLA_ALIGN(at.nla_len);
			}
			return nl_s32(m, 16);
		}
	}
	fuzz_check(false, "no acknowledgement");
	return 0;
}

std::string delete_root()
{
	struct tcmsg t = {};
	t.tcm_ifindex = fd->dev->ifindex;
	t.tcm_parent = TC_H_ROOT;
	return nl_msg(RTM_DELQDISC, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 1, std::string((const char *)&t, sizeof(t)));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	fake_netdev_boot();
	krtnl_boot();
	register_qdisc(&fq_codel_qdisc_ops);
	register_qdisc(&blackhole_qdisc_ops);
	host_user_reset();
	fake_netdev_opts o;
	o.txqs = 4;
	fd = fake_netdev_create("fzq0", o);
	if (!fd || fake_netdev_open(fd))
		abort();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0) || nl_setopt(user, NLSO_EXT_ACK, 1))
		abort();
	user->sk->sk_rcvbuf = 1 << 20;
	// The ingress queue a request for the ingress parent makes stays: make it now.
	rtnl_lock();
	ingress_queue_create(fd->dev);
	rtnl_unlock();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const u16 types[] = {RTM_NEWQDISC, RTM_DELQDISC, RTM_NEWTCLASS};
	fuzz::Input in(data, size);
	u16 type = types[in.u8() % 3];
	u16 flags = in.u16() & (NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL | NLM_F_WANT_ECHO);
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 4000)
		return 0;
	std::string payload((const char *)rest, len);
	if (payload.size() >= sizeof(struct tcmsg)) {
		int ifindex = fd->dev->ifindex;
		memcpy(&payload[4], &ifindex, sizeof(ifindex));
	}
	{
		fuzz::NoLeaks no_leaks;
		std::string text;
		int err = ask(nl_msg(type, flags | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, payload), &text);
		fuzz_check(known_error(err), "%d", err);
		if (type != RTM_NEWTCLASS && (err == -ENOENT || err == -EEXIST || err == -ELOOP || err == -EBUSY ||
					      err == -ENOSPC))
			fuzz_check(!text.empty(), "%d without a text", err);
		fuzz_check(fd->dev->qdisc != nullptr);
		std::string ignored;
		int del = ask(delete_root(), &ignored);
		fuzz_check(del == 0 || del == -ENOENT, "%d", del);
		rcu_test_end_grace_period();
	}
	return 0;
}
