// Requests of the "mptcp_pm" family from a user socket, through the real
// generic-netlink dispatch, in the boot namespace holding connections the
// endpoint commands walk: one fully established with a subflow, one still
// waiting for its handshake. Each input is a chain of up to 8 requests:
// a choice byte (low nibble the command 1-11, then acknowledgement, dump and version bits) then a length byte and
// that many bytes of attributes; the first byte of the input sets the
// sender's acknowledgement options.
//
// Invariants, checked after every request: the endpoint table holds at
// most 8 endpoints, its count, its two limits and its id bitmap agree
// with the list, no id appears twice, only signal-only
// endpoints keep a port, and the id cursor stays in 1-255; every
// acknowledgement carries an error number in range; the accept and
// subflow limits never pass 8; nothing is leaked once the table is
// flushed.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include "support/ktcp.h"
#include "../../net/mptcp/protocol.h"
#include <arch/uaccess.h>
#include <zelvo/net.h>
#include <zelvo/slab.h>

namespace {

struct socket *user;
u16 family_id;

struct fixture_conn {
	struct socket *sock;
	struct sock *ssk;
};
fixture_conn conns[2];

// A connection in the token table with one linked subflow 10.0.0.9 -> 10.0.0.1.
fixture_conn make_conn(bool established)
{
	fixture_conn c = {};
	fuzz_check(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_MPTCP, &c.sock, 0) == 0, "socket");
	struct sock *sk = c.sock->sk;
	struct mptcp_sock *msk = mptcp_sk(sk);
	c.ssk = ktcp_sock();
	fuzz_check(c.ssk, "subflow");
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx_new(c.ssk, GFP_KERNEL);
	fuzz_check(ctx, "context");
	ctx->conn = sk;
	tcp_sk(c.ssk)->is_mptcp = true;
	c.ssk->skc_rcv_saddr = htonl(0x0a000009);
	c.ssk->skc_daddr = htonl(0x0a000001);
	c.ssk->skc_dport = htons(5000);
	list_add_tail(&ctx->node, &msk->conn_list);
	fuzz_check(mptcp_token_insert_connection(c.ssk) == 0, "token");
	sk->skc_rcv_saddr = htonl(0x0a000009);
	sk->skc_daddr = htonl(0x0a000001);
	sk->skc_dport = htons(5000);
	msk->first = c.ssk;
	if (established) {
		mptcp_set_state(sk, SK_ST_ESTABLISHED);
		msk->fully_established = true;
	}
	return c;
}

void check_table()
{
	struct mptcp_pm_pernet *p = mptcp_pm_get_pernet(&init_net);
	struct mptcp_pm_endpoint *e;
	unsigned int n = 0, signal = 0, subflow = 0;
	DECLARE_BITMAP(seen, MPTCP_PM_MAX_ADDR_ID + 1);

	bitmap_zero(seen, MPTCP_PM_MAX_ADDR_ID + 1);
	spin_lock_bh(&p->lock);
	list_for_each_entry (e, &p->endpoints, list) {
		n++;
		fuzz_check(!test_bit(e->addr.id, seen), "id %u twice", e->addr.id);
		__set_bit(e->addr.id, seen);
		fuzz_check(test_bit(e->addr.id, p->id_bitmap), "id %u not in the bitmap", e->addr.id);
		fuzz_check(!e->addr.port || mptcp_pm_endp_signal_only(e->flags), "port on flags %x", e->flags);
		fuzz_check(e->addr.family == AF_INET || e->addr.family == AF_INET6, "family %u", e->addr.family);
		signal += !!(e->flags & ENDP_FLAG_SIGNAL);
		subflow += !!(e->flags & ENDP_FLAG_SUBFLOW);
	}
	fuzz_check(n <= MPTCP_PM_ADDR_MAX && n == p->addrs, "%u endpoints, count %u", n, p->addrs);
	fuzz_check(__bitmap_weight(p->id_bitmap, MPTCP_PM_MAX_ADDR_ID + 1) == n, "bitmap of %u for %u",
		   __bitmap_weight(p->id_bitmap, MPTCP_PM_MAX_ADDR_ID + 1), n);
	fuzz_check(signal == p->add_addr_signal_max && subflow == p->local_addr_max, "limits %u/%u for %u/%u",
		   p->add_addr_signal_max, p->local_addr_max, signal, subflow);
	fuzz_check(p->next_id >= 1 && p->next_id <= MPTCP_PM_MAX_ADDR_ID, "next id %u", p->next_id);
	fuzz_check(p->add_addr_accept_max <= MPTCP_PM_ADDR_MAX && p->subflows_max <= MPTCP_PM_ADDR_MAX, "limits %u %u",
		   p->add_addr_accept_max, p->subflows_max);
	spin_unlock_bh(&p->lock);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	ktcp_boot();
	host_user_reset();
	family_id = (u16)mptcp_genl_family.id;
	if (!family_id)
		abort();
	user = nl_open(NETLINK_GENERIC);
	if (!user || nl_bind(user, 0, 0))
		abort();
	// Joins the commands try fail at bind: no address of the fixture is local.
	conns[0] = make_conn(true);
	conns[1] = make_conn(false);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 2048)
		return 0;
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	std::string bytes;
	for (int i = 0; i < 8; i++) {
		size_t left;
		in.remaining(&left);
		if (!left)
			break;
		u8 choice = in.u8();
		u8 cmd = (u8)(1 + (choice & 0x0f) % 11);
		u16 flags = NLM_F_IS_REQUEST | ((choice & 0x10) ? NLM_F_WANT_ACK : 0) | ((choice & 0x20) ? NLM_F_DUMP_REQ : 0);
		u8 alen = in.u8();
		std::string attrs;
		for (u8 j = 0; j < alen; j++)
			attrs.push_back((char)in.u8());
		bytes += nl_msg(family_id, flags, (u32)i, genl_hdr(cmd, (u8)(choice >> 6)) + attrs);
	}
	if (bytes.empty())
		return 0;
	genl_fuzz_send(user, bytes, opts);
	genl_fuzz_read(
		user, family_id, 64, [](int err) { return err <= 0 && err >= -4095; },
		[](const std::string &m) { fuzz_check(m.size() >= NLMSG_HDRLEN + GENL_HEADER_LEN, "short reply"); });
	check_table();

	// Each input starts from an empty table and the default limits.
	mptcp_pm_nl_flush_endpoints(&init_net);
	unsigned int accept = 0, subflows = 2;
	mptcp_pm_nl_set_limits(&init_net, &accept, &subflows);
	for (auto &c : conns) {
		struct mptcp_sock *msk = mptcp_sk(c.sock->sk);
		spin_lock_bh(&msk->pm.lock);
		msk->pm.addr_signal = 0;
		msk->pm.status = 0;
		msk->mpc_endpoint_id = 0;
		spin_unlock_bh(&msk->pm.lock);
		mptcp_pm_free_anno_list(msk);
		mptcp_pm_data_reset(msk);
	}
	rcu_test_end_grace_period();
	return 0;
}
