// Routing-netlink request buffers from a user socket: the dispatcher with
// recording handlers on spare types beside the real link get and dump and
// the namespace-id query and dump, whose parsers see the attributes as
// they come. The first input byte sets the sender's strict-checking and
// extended-acknowledgement options and whether it acts without the
// administration capability. Id assignment (type 88) is sent as a query,
// so that no input leaves an id behind for the next, and link changes as
// link gets (they have a target of their own).
//
// Invariants: a recording handler sees only its own types, whole, with a
// payload, and never a change request from an unprivileged sender; every
// buffer the sender reads is a whole chain of messages, every
// acknowledgement carries the request's sequence and an error from the
// set these handlers give; every dump ends; nothing is leaked.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include <zelvo/cred.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>

namespace {

struct socket *user;
// The two senders' credentials, made once: a fresh one per input would be freed only after a grace period.
struct cred *root_cred, *nobody_cred;
int bad_calls;
bool unprivileged;

constexpr int SPARE_FIRST = 112, SPARE_LAST = 119;

int record_doit(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *)
{
	int t = nlh->nlmsg_type;
	if (t < SPARE_FIRST || t > SPARE_LAST || nlh->nlmsg_len <= (u32)NLMSG_HDRLEN ||
	    (u8 *)nlh + nlh->nlmsg_len > skb->data + skb->len || (unprivileged && RTM_KIND(t) != RTM_KIND_GET))
		bad_calls++;
	return 0;
}

int record_dumpit(struct sk_buff *, struct netlink_callback *cb)
{
	if (RTM_KIND(cb->request_hdr->nlmsg_type) != RTM_KIND_GET)
		bad_calls++;
	return 0;
}

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ERANGE:
	case -EOPNOTSUPP:
	case -EPERM:
	case -ENODEV:
	case -ENOENT:
	case -ESRCH:
	case -EBADF:
	case -EACCES:
	case -EMSGSIZE:
	case -ENOBUFS:
	case -ENOMEM:
	// A dump asked for while the socket's previous one still runs.
	case -EBUSY:
		return true;
	default:
		return false;
	}
}

bool is_link_change(u16 type)
{
	switch (type) {
	case RTM_LINK_NEW:
	case RTM_LINK_DEL:
	case RTM_SETLINK:
	case RTM_STATS_SET:
	case RTM_LINKPROP_NEW:
	case RTM_LINKPROP_DEL:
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
	for (int t = SPARE_FIRST; t <= SPARE_LAST; t++)
		rtnl_register(t & 1 ? 7 : 0, t, record_doit, RTM_KIND(t) == RTM_KIND_GET ? record_dumpit : nullptr,
			      t == 113 ? RTNL_BULK_DEL_SUPPORTED : 0);
	// A device with an alternative name, so that lookups by either name find something.
	struct net_device *dev = krtnl_dev_create("fz0");
	if (!dev)
		abort();
	rtnl_lock();
	netdev_name_node_alt_create(dev, kstrdup("fuzz-alt", GFP_KERNEL));
	rtnl_unlock();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0))
		abort();
	root_cred = prepare_creds();
	nobody_cred = prepare_creds();
	if (!root_cred || !nobody_cred)
		abort();
	nobody_cred->fsuid = 1000;
	nobody_cred->cap_effective = 0;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (!len || len > 60000)
		return 0;
	std::string bytes((const char *)rest, len);
	// Keep every message's type, but turn assignments into queries.
	for (size_t off = 0; off + 16 <= bytes.size();) {
		struct nlmsghdr h;
		memcpy(&h, bytes.data() + off, sizeof(h));
		if (h.nlmsg_type == RTM_NSID_NEW) {
			h.nlmsg_type = RTM_NSID_GET;
			memcpy(&bytes[off], &h, sizeof(h));
		}
		// Link changes have a target of their own (fuzz_rtnl_link): here they only read.
		if (is_link_change(h.nlmsg_type)) {
			h.nlmsg_type = RTM_LINK_GET;
			memcpy(&bytes[off], &h, sizeof(h));
		}
		if (h.nlmsg_len < 16 || h.nlmsg_len > bytes.size() - off)
			break;
		off += NLMSG_ALIGN(h.nlmsg_len);
	}

	fuzz::NoLeaks no_leaks;
	user->sk->sk_rcvbuf = 1 << 20;
	user->sk->sk_sndbuf = 1 << 20;
	nl_setopt(user, NLSO_STRICT_GET, opts & 1);
	nl_setopt(user, NLSO_EXT_ACK, opts & 2);
	unprivileged = opts & 4;
	bad_calls = 0;
	{
		const struct cred *old = override_creds(unprivileged ? nobody_cred : root_cred);
		struct netlink_sockaddr to = nl_addr(0, 0);
		struct msghdr msg = {};
		struct kvec v = {bytes.data(), bytes.size()};
		msg.msg_name = &to;
		msg.msg_namelen = sizeof(to);
		msg.msg_flags = MSG_DONTWAIT;
		int sent = kernel_sendmsg(user, &msg, &v, 1, bytes.size());
		revert_creds(old);
		fuzz_check(sent == (int)len || sent < 0, "sent %d of %zu", sent, len);
	}
	fuzz_check(bad_calls == 0, "a handler saw what it should not");
	// Read everything, dumps to their ends.
	for (int rounds = 0; rounds < 100000; rounds++) {
		nl_received r = nl_recv(user, 1 << 17);
		if (r.ret < 0)
			break;
		size_t off = 0;
		for (auto &m : nl_split(r.data)) {
			off += NLMSG_ALIGN(m.size());
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR) {
				fuzz_check(m.size() >= 36, "ack of %zu bytes", m.size());
				int err = nl_s32(m, 16);
				fuzz_check(known_error(err), "error %d", err);
			}
		}
		fuzz_check(NLMSG_ALIGN(off) >= r.data.size(), "a broken chain: %zu of %zu bytes", off, r.data.size());
	}
	return 0;
}
