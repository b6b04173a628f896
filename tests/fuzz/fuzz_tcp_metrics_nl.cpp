// Protocol-16 request buffers from a user socket against the "tcp_metrics"
// family: every message's type is set to the family's id, so gets, dumps
// and deletes with any flags, command, header and attributes reach its
// policy and handlers. Before each input the cache holds IPv4 entries
// with Fast Open data and losses and one IPv6 entry. The first input byte
// sets the sender's acknowledgement options; the rest is sent as one buffer.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error of the set the family and the
// generic layer give; every entry message starts with a destination of
// the right size, then its source, and its values nest holds only known
// values of four bytes; nothing is leaked once the cache is flushed.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include "support/ktcp.h"
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/tcp_metrics.h>
#include <uapi/rtnetlink.h>
#include <uapi/tcp_metrics.h>

namespace {

struct socket *user;
struct sock *conn;
struct net_device route_dev;
struct dst_ops route_ops;
struct dst_entry route;
u32 route_metrics[RTAX_MAX] = {0, 0, 0, 80};

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ERANGE:
	case -EAFNOSUPPORT:
	case -ESRCH:
	case -EMSGSIZE:
	case -EOPNOTSUPP:
	case -EPERM:
	case -ENOMEM:
	case -ENOBUFS:
	// A dump asked for while the socket's previous one still runs.
	case -EBUSY:
		return true;
	default:
		return false;
	}
}

void check_entry_message(const std::string &m)
{
	auto attrs = nl_attrs(genl_payload(m));
	fuzz_check(attrs.size() >= 3, "an entry message of %zu attributes", attrs.size());
	int dst = attrs[0].first, src = attrs[1].first;
	fuzz_check((dst == TCPM_A_DST4 && src == TCPM_A_SRC4 && attrs[0].second.size() == 4 &&
		    attrs[1].second.size() == 4) ||
			   (dst == TCPM_A_DST6 && src == TCPM_A_SRC6 && attrs[0].second.size() == 16 &&
			    attrs[1].second.size() == 16),
		   "addresses %d/%zu %d/%zu", dst, attrs[0].second.size(), src, attrs[1].second.size());
	for (auto &[t, p] : attrs) {
		if (t != TCPM_A_VALUES)
			continue;
		auto vals = nl_attrs(p);
		fuzz_check(!vals.empty(), "an empty values nest");
		for (auto &[vt, vp] : vals)
			fuzz_check(vt >= TCPM_V_RTT_MS && vt <= TCPM_V_RTTVAR && vp.size() == 4, "value %d of %zu bytes", vt,
				   vp.size());
	}
}

// The cache every input starts from.
void fill_cache()
{
	struct tcp_fo_cookie cookie = {8, {1, 2, 3, 4, 5, 6, 7, 8}, false};
	conn->skc_family = AF_INET;
	for (u32 i = 0; i < 6; i++) {
		conn->skc_daddr = htonl(0x0a000002 + i);
		tcp_fo_cache_write(conn, (u16)(1300 + i), i & 1 ? &cookie : nullptr, i & 2, 0);
	}
	conn->skc_family = AF_INET6;
	memset(&conn->skc_v6_daddr, 0, sizeof(conn->skc_v6_daddr));
	conn->skc_v6_daddr.s6_addr[0] = 0x20;
	conn->skc_v6_daddr.s6_addr[15] = 2;
	tcp_fo_cache_write(conn, 1220, &cookie, true, 0);
	conn->skc_family = AF_INET;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	ktcp_boot();
	host_user_reset();
	route_dev.nd_net = &init_net;
	route.dev = &route_dev;
	route.ops = &route_ops;
	dst_init_metrics(&route, route_metrics, true);
	conn = ktcp_sock();
	if (!conn)
		abort();
	conn->skc_rcv_saddr = htonl(0x0a000001);
	conn->sk_dst_cache = &route;
	user = nl_open(NETLINK_GENERIC);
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
	genl_fuzz_retype(bytes, (u16)tcp_metrics_nl_family.id);
	fuzz::NoLeaks no_leaks;
	fill_cache();
	user->sk->sk_rcvbuf = 1 << 20;
	user->sk->sk_sndbuf = 1 << 20;
	nl_setopt(user, NLSO_EXT_ACK, opts & 1);
	nl_setopt(user, NLSO_STRICT_GET, opts & 2);
	int sent = nl_send(user, bytes, true);
	fuzz_check(sent == (int)len || sent < 0, "sent %d of %zu", sent, len);
	genl_fuzz_read(user, (u16)tcp_metrics_nl_family.id, 1000, known_error, check_entry_message);
	tcp_metrics_flush_net(&init_net);
	rcu_test_end_grace_period();
	return 0;
}
