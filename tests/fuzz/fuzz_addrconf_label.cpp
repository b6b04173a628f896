// Address-label requests from a user socket: new, delete, get and dump,
// whose parsers see the header and attributes as they come. Message types
// are folded onto those four (get twice: as a request and as a dump); the
// first input byte sets the sender's strict-checking and extended-
// acknowledgement options.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error from the set these handlers give;
// the table stays ordered (longer prefixes first, interface-bound rules
// before unbound ones of the same length) and every rule's prefix has no
// bit beyond its length; the default table comes back for the next input.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include <net/addrconf.h>
#include <zelvo/rtnetlink.h>
#include <uapi/rtnetlink.h>
#include <uapi/netlink_numbers.h>

namespace {

struct socket *user;

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -EEXIST:
	case -ESRCH:
	case -EOPNOTSUPP:
	case -EMSGSIZE:
	case -ENOBUFS:
	case -EPERM:
	case -ERANGE:
	case -EBUSY:
		return true;
	default:
		return false;
	}
}

// Walks a dump of the table and checks its order and prefixes.
void check_table()
{
	std::string req(16 + 12, '\0');
	struct nlmsghdr h = {};
	h.nlmsg_len = (u32)req.size();
	h.nlmsg_type = 74;
	h.nlmsg_flags = NLM_F_IS_REQUEST | NLM_F_DUMP_REQ;
	memcpy(&req[0], &h, sizeof(h));
	req[16] = 10;
	nl_setopt(user, NLSO_STRICT_GET, 0);
	fuzz_check(nl_send(user, req, true, 0, 0) > 0);
	int last_len = 129;
	bool last_bound = true;
	for (int rounds = 0; rounds < 1000; rounds++) {
		nl_received r = nl_recv(user, 1 << 17);
		if (r.ret <= 0)
			return;
		for (auto &m : nl_split(r.data)) {
			u16 t = nl_hdr(m).nlmsg_type;
			if (t == NLMSG_TYPE_DONE || t == NLMSG_TYPE_ERROR)
				return;
			fuzz_check(m.size() >= 56, "short label message %zu", m.size());
			int plen = (u8)m[18];
			u32 ifindex;
			memcpy(&ifindex, m.data() + 20, 4);
			fuzz_check(plen <= 128);
			fuzz_check(plen < last_len || (plen == last_len && (last_bound || !ifindex)), "order %d after %d", plen,
				   last_len);
			last_len = plen;
			last_bound = ifindex != 0;
			const u8 *pfx = (const u8 *)m.data() + 32;
			for (int bit = plen; bit < 128; bit++)
				fuzz_check(!(pfx[bit / 8] & (0x80 >> (bit % 8))), "bit %d set beyond /%d", bit, plen);
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	host_user_reset();
	if (ipv6_addr_label_init() || ipv6_addr_label_rtnl_register())
		abort();
	user = nl_open(0);
	if (!user || nl_bind(user, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const u16 types[] = {72, 73, 74, 74};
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
		u16 pick = h.nlmsg_type % 4;
		h.nlmsg_type = types[pick];
		if (pick == 3)
			h.nlmsg_flags |= NLM_F_DUMP_REQ;
		h.nlmsg_flags |= NLM_F_IS_REQUEST;
		memcpy(&bytes[off], &h, sizeof(h));
		if (h.nlmsg_len < 16 || h.nlmsg_len > bytes.size() - off)
			break;
		off += NLMSG_ALIGN(h.nlmsg_len);
	}
	user->sk->sk_rcvbuf = 1 << 20;
	user->sk->sk_sndbuf = 1 << 20;
	nl_setopt(user, NLSO_STRICT_GET, opts & 1);
	nl_setopt(user, NLSO_EXT_ACK, opts & 2);
	nl_send(user, bytes, true, 0, 0);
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
	check_table();

	// The default table again for the next input.
	ipv6_addr_label_cleanup();
	rcu_test_end_grace_period();
	fuzz_check(ipv6_addr_label_init() == 0);
	struct in6_addr lo = {};
	lo.s6_addr[15] = 1;
	fuzz_check(ipv6_addr_label(&init_net, &lo, 0x10, 0) == 0);
	return 0;
}
