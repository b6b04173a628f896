// Neighbour requests from a user socket on the fixture table: entry add,
// delete, get and dump, and table dump and set, whose parsers see the
// header and attributes as they come; a family byte of 7 makes the first
// three forwarding-database requests on an Ethernet device. Message types
// are folded onto those five; the first input byte sets the sender's
// strict-checking and extended-acknowledgement options.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error from the set these handlers give;
// every dump ends; after the table is flushed and a grace period has
// passed, nothing is leaked and no entry is left.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include "support/kneigh.h"
#include <net/neighbour.h>
#include <zelvo/rtnetlink.h>
#include <uapi/rtnetlink.h>

namespace {

struct socket *user;
struct neigh_fixture *fx;
struct neigh_eth *eth;
int defaults[NEIGH_VAR_DATA_MAX];

const u16 neigh_types[] = {RTM_NEWNEIGH, RTM_DELNEIGH, RTM_NEIGH_GET, RTM_NEIGHTBL_GET, RTM_NEIGHTBL_SET};

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ERANGE:
	case -ENODEV:
	case -ENOENT:
	case -EEXIST:
	case -EAFNOSUPPORT:
	case -EOPNOTSUPP:
	case -EMSGSIZE:
	case -ENOBUFS:
	case -EPERM:
	// A dump asked for while the socket's previous one still runs.
	case -EBUSY:
		return true;
	default:
		return false;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	neigh_fixture_boot();
	host_user_reset();
	if (neigh_netlink_init())
		abort();
	fx = neigh_fixture_start();
	eth = neigh_eth_create("fz0", 1);
	if (!eth)
		abort();
	memcpy(defaults, fx->tbl.parms.values, sizeof(defaults));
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
	if (!len || len > 60000)
		return 0;
	std::string bytes((const char *)rest, len);
	for (size_t off = 0; off + 16 <= bytes.size();) {
		struct nlmsghdr h;
		memcpy(&h, bytes.data() + off, sizeof(h));
		h.nlmsg_type = neigh_types[h.nlmsg_type % 5];
		memcpy(&bytes[off], &h, sizeof(h));
		if (h.nlmsg_len < 16 || h.nlmsg_len > bytes.size() - off)
			break;
		off += NLMSG_ALIGN(h.nlmsg_len);
	}

	struct neigh_table *tbl = &fx->tbl;
	fuzz::NoLeaks no_leaks;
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

	// Back to a fresh table and device for the next input.
	neigh_ifdown(tbl, nullptr);
	rtnl_lock();
	hw_addr_list_flush(&eth->dev->unicast_addrs);
	hw_addr_list_flush(&eth->dev->multicast_addrs);
	rtnl_unlock();
	memcpy(tbl->parms.values, defaults, sizeof(defaults));
	tbl->gc_thresh1 = 128;
	tbl->gc_thresh2 = 512;
	tbl->gc_thresh3 = 1024;
	rcu_test_end_grace_period();
	fuzz_check(atomic_read(&tbl->entry_count) == 0, "%d entries left", atomic_read(&tbl->entry_count));
	return 0;
}
