// A subflow's MPTCP state in socket diagnostics: the upper-layer
// information nest of a TCP socket that is a subflow.
#include "protocol.h"

#include <net/netlink.h>
#include <net/sock.h>
#include <zelvo/rcupdate.h>

namespace {

// The numbers identify the attributes to whoever reads the message, so an existing one must keep
// its value and a new attribute takes a fresh number. PAD carries no field of its own: it is the
// type handed to nla_put_u64 for alignment padding.
enum {
	MPTCP_SUBFLOW_ATTR_TOKEN_REM = 1,
	MPTCP_SUBFLOW_ATTR_TOKEN_LOC = 2,
	MPTCP_SUBFLOW_ATTR_RELWRITE_SEQ = 3,
	MPTCP_SUBFLOW_ATTR_MAP_SEQ = 4,
	MPTCP_SUBFLOW_ATTR_MAP_SFSEQ = 5,
	MPTCP_SUBFLOW_ATTR_SSN_OFFSET = 6,
	MPTCP_SUBFLOW_ATTR_MAP_DATALEN = 7,
	MPTCP_SUBFLOW_ATTR_FLAGS = 8,
	MPTCP_SUBFLOW_ATTR_ID_REM = 9,
	MPTCP_SUBFLOW_ATTR_ID_LOC = 10,
	MPTCP_SUBFLOW_ATTR_PAD = 11,
};
// The nest of the MPTCP upper-layer information.
constexpr int MPTCP_ULP_INFO_NEST = 3;

// Packs nine one-bit states into one word for the FLAGS attribute. A subflow with mp_capable,
// fully_established, conn_finished and map_valid set gives 0x1 + 0x40 + 0x80 + 0x100 = 0x1c1.
u32 mptcp_subflow_diag_flags(const struct mptcp_subflow_context *sf)
{
	return (sf->mp_capable ? 0x1u : 0) | (sf->request_mptcp ? 0x2u : 0) | (sf->mp_join ? 0x4u : 0) |
	       (sf->request_join ? 0x8u : 0) | (sf->backup ? 0x10u : 0) | (sf->request_bkup ? 0x20u : 0) |
	       (sf->fully_established ? 0x40u : 0) | (sf->conn_finished ? 0x80u : 0) | (sf->map_valid ? 0x100u : 0);
}

} // namespace

int mptcp_subflow_diag_fill(struct sock *sk, struct sk_buff *skb)
{
	struct mptcp_subflow_context *sf;
	struct nlattr *start;
	bool slow;
	int err = -EMSGSIZE;

	if (READ_ONCE(sk->skc_state) == SK_ST_LISTEN)
		return 0;
	start = nla_open_nest(skb, MPTCP_ULP_INFO_NEST);
	if (!start)
		return -EMSGSIZE;

	slow = __lock_sock_fast(sk);
	rcu_read_lock();
	sf = (struct mptcp_subflow_context *)rcu_dereference(inet_csk(sk)->icsk_ulp_data);
	// A socket without a subflow context is no error: err becomes 0 and the empty nest is dropped.
	// A put that runs out of room leaves err at -EMSGSIZE, and the same exit removes the
	// half-filled nest.
	if (!sf) {
		err = 0;
		goto nla_failure;
	}
	if (nla_put_u32(skb, MPTCP_SUBFLOW_ATTR_TOKEN_REM, sf->remote_token) ||
	    nla_put_u32(skb, MPTCP_SUBFLOW_ATTR_TOKEN_LOC, sf->token) ||
	    nla_put_u32(skb, MPTCP_SUBFLOW_ATTR_RELWRITE_SEQ, sf->rel_write_seq) ||
	    nla_put_u64(skb, MPTCP_SUBFLOW_ATTR_MAP_SEQ, sf->map_seq, MPTCP_SUBFLOW_ATTR_PAD) ||
	    nla_put_u32(skb, MPTCP_SUBFLOW_ATTR_MAP_SFSEQ, sf->map_subflow_seq) ||
	    nla_put_u32(skb, MPTCP_SUBFLOW_ATTR_SSN_OFFSET, sf->ssn_offset) ||
	    nla_put_u16(skb, MPTCP_SUBFLOW_ATTR_MAP_DATALEN, (u16)sf->map_data_len) ||
	    nla_put_u32(skb, MPTCP_SUBFLOW_ATTR_FLAGS, mptcp_subflow_diag_flags(sf)) ||
	    nla_put_u8(skb, MPTCP_SUBFLOW_ATTR_ID_REM, sf->remote_id) ||
	    // An id not yet assigned shows as the initial address's.
	    nla_put_u8(skb, MPTCP_SUBFLOW_ATTR_ID_LOC, sf->local_id < 0 ? 0 : (u8)sf->local_id))
		goto nla_failure;
	rcu_read_unlock();
	unlock_sock_fast(sk, slow);
	nla_close_nest(skb, start);
	return 0;

nla_failure:
	rcu_read_unlock();
	unlock_sock_fast(sk, slow);
	nla_drop_nest(skb, start);
	return err;
}

size_t mptcp_subflow_diag_size(const struct sock *sk)
{
	(void)sk;
	// Each attribute has a 4-byte header and is rounded up to 4 bytes: 4 for the nest, six u32 at
	// 8, one u64 at 12 and three smaller ones at 8 make 88.
	return 88;
}
