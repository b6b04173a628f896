// Family-7 bridge and multicast-database requests from a user socket on
// the bridge-port fixture: link dump, set and delete, and database add,
// delete and dump, whose parsers see the attributes as they come. Message
// types are folded onto those six, the family byte is always 7 and the
// device index (bytes 4-7 of both headers) is folded onto none, the
// master, the port or a missing one; the first input byte sets the
// sender's strict-checking and extended-acknowledgement options.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error from the set these handlers give;
// a database operation never gets an entry the entry check refuses;
// nothing is leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include "support/kbridge.h"
#include <zelvo/rtnetlink.h>
#include <uapi/rtnetlink.h>

namespace {

struct socket *user;
kbridge_pair pair;

const u16 bridge_types[] = {RTM_LINK_GET, RTM_SETLINK, RTM_LINK_DEL, RTM_MDB_NEW, RTM_MDB_DEL, RTM_MDB_GET};

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ERANGE:
	case -ENODEV:
	case -EOPNOTSUPP:
	case -EPFNOSUPPORT:
	case -EMSGSIZE:
	case -ENOBUFS:
	case -EPERM:
	// A second dump request while the socket's first dump still runs.
	case -EBUSY:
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
	pair = kbridge_create("fzbr0", "fzp0");
	user = nl_open(0);
	if (!pair.br || !user || nl_bind(user, 0, 0))
		abort();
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
	const s32 indexes[] = {0, pair.br->ifindex, pair.port->ifindex, 9999};
	for (size_t off = 0; off + 16 <= bytes.size();) {
		struct nlmsghdr h;
		memcpy(&h, bytes.data() + off, sizeof(h));
		h.nlmsg_type = bridge_types[h.nlmsg_type % 6];
		memcpy(&bytes[off], &h, sizeof(h));
		if (h.nlmsg_len < 16 || h.nlmsg_len > bytes.size() - off)
			break;
		if (h.nlmsg_len >= 17)
			bytes[off + 16] = RTNL_FAMILY_BRIDGE;
		if (h.nlmsg_len >= 24) {
			s32 idx;
			memcpy(&idx, bytes.data() + off + 20, 4);
			memcpy(&bytes[off + 20], &indexes[(u32)idx % 4], 4);
		}
		off += NLMSG_ALIGN(h.nlmsg_len);
	}

	fuzz::NoLeaks no_leaks;
	kbridge.calls.clear();
	user->sk->sk_rcvbuf = 1 << 20;
	user->sk->sk_sndbuf = 1 << 20;
	nl_setopt(user, NLSO_STRICT_GET, opts & 1);
	nl_setopt(user, NLSO_EXT_ACK, opts & 2);
	{
		struct netlink_sockaddr to = nl_addr(0, 0);
		struct msghdr msg = {};
		struct kvec v = {bytes.data(), bytes.size()};
		msg.msg_name = &to;
		msg.msg_namelen = sizeof(to);
		msg.msg_flags = MSG_DONTWAIT;
		int sent = kernel_sendmsg(user, &msg, &v, 1, bytes.size());
		fuzz_check(sent == (int)len || sent < 0, "sent %d of %zu", sent, len);
	}
	for (int rounds = 0; rounds < 100000; rounds++) {
		nl_received r = nl_recv(user, 1 << 17);
		if (r.ret < 0)
			break;
		size_t off = 0;
		for (auto &m : nl_split(r.data)) {
			off += NLMSG_ALIGN(m.size());
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR) {
				int err = nl_s32(m, 16);
				fuzz_check(known_error(err), "error %d", err);
			}
		}
		fuzz_check(NLMSG_ALIGN(off) >= r.data.size(), "a broken chain: %zu of %zu bytes", off, r.data.size());
	}
	fuzz_check(kbridge.bad_entries == 0, "%d refused entries reached the device", kbridge.bad_entries);
	return 0;
}
