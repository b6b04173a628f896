// State of MP_JOIN requests answered with SYN cookies: a cookie can't
// carry the nonces and ids, so they wait in a slot chosen by the
// segment's hash until the cookie's ACK comes back. A later SYN hashing to
// the same slot overwrites it; the slot holds no references.
#include "protocol.h"

#include <zelvo/jhash.h>
#include <zelvo/random.h>

namespace {

struct mptcp_join_cookie_entry {
	u32 token;
	u32 remote_nonce;
	u32 local_nonce;
	u8 join_id;
	u8 local_id;
	u8 backup;
	u8 valid;
};

struct mptcp_join_cookie_slot_entry {
	spinlock_t lock;
	struct mptcp_join_cookie_entry entry;
} mptcp_join_cookies[MPTCP_JOIN_COOKIE_SLOTS];

u32 mptcp_join_cookie_seed;
bool mptcp_join_cookie_seeded;

struct mptcp_join_cookie_slot_entry *mptcp_join_cookie_at(const struct request_sock *req, const struct sk_buff *skb)
{
	return &mptcp_join_cookies[mptcp_join_cookie_slot(skb, req->__req_common.skc_net)];
}

} // namespace

u32 mptcp_join_cookie_slot(const struct sk_buff *skb, const struct net_namespace *net)
{
	const struct tcp_header *th = tcp_hdr(skb);
	u32 seq = be32_to_cpu(th->seq);
	u32 ports;

	if (!mptcp_join_cookie_seeded) {
		mptcp_join_cookie_seed = get_random_u32();
		mptcp_join_cookie_seeded = true;
	}
	// The cookie's ACK carries the SYN's sequence number plus one.
	if (!(tcp_hdr_flags(th) & TCPHDR_SYN))
		seq--;
	ports = (u32)be16_to_cpu(th->source) << 16 | be16_to_cpu(th->dest);
	return jhash_3words(seq, net->hash_salt, ports, mptcp_join_cookie_seed) % MPTCP_JOIN_COOKIE_SLOTS;
}

void mptcp_join_cookie_save(struct request_sock *req, struct sk_buff *skb)
{
	struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);
	struct mptcp_join_cookie_slot_entry *slot = mptcp_join_cookie_at(req, skb);

	spin_lock_bh(&slot->lock);
	slot->entry.token = subflow_req->token;
	slot->entry.remote_nonce = subflow_req->remote_nonce;
	slot->entry.local_nonce = subflow_req->local_nonce;
	slot->entry.backup = subflow_req->backup;
	slot->entry.join_id = subflow_req->remote_id;
	slot->entry.local_id = subflow_req->local_id;
	slot->entry.valid = 1;
	spin_unlock_bh(&slot->lock);
}

bool mptcp_join_cookie_restore(struct request_sock *req, struct sk_buff *skb)
{
	struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);
	struct mptcp_join_cookie_slot_entry *slot = mptcp_join_cookie_at(req, skb);
	struct mptcp_sock *msk;

	spin_lock_bh(&slot->lock);
	if (!slot->entry.valid) {
		spin_unlock_bh(&slot->lock);
		return false;
	}
	slot->entry.valid = 0;
	msk = mptcp_token_get_sock(req->__req_common.skc_net, slot->entry.token);
	if (!msk) {
		spin_unlock_bh(&slot->lock);
		return false;
	}
	subflow_req->remote_nonce = slot->entry.remote_nonce;
	subflow_req->local_nonce = slot->entry.local_nonce;
	subflow_req->backup = slot->entry.backup;
	subflow_req->remote_id = slot->entry.join_id;
	subflow_req->local_id = slot->entry.local_id;
	subflow_req->token = slot->entry.token;
	subflow_req->msk = msk;
	spin_unlock_bh(&slot->lock);
	return true;
}
