// Data that came with a Fast Open SYN on the first subflow: it moves to
// the connection at once, under a provisional mapping that ends at data
// sequence 0, and is shifted into place once the peer's key gives the
// real sequence space.
#include "protocol.h"

#include <zelvo/bug.h>
#include <net/sock.h>

void mptcp_fastopen_synack_prepare(struct mptcp_subflow_context *subflow, struct request_sock *req)
{
	struct sock *ssk = subflow->tcp_sock;
	struct sock *sk = subflow->conn;
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct tcp_sock *tp = tcp_sk(ssk);
	struct sk_buff *skb;

	(void)req;
	subflow->is_mptfo = 1;
	skb = skb_peek(&ssk->sk_receive_queue);
	if (WARN_ON_ONCE(!skb))
		return;
	__skb_unlink(skb, &ssk->sk_receive_queue);
	skb_ext_put(skb);
	skb->active_extensions = 0;
	// An owner without a destructor would never give its memory back.
	BUG_ON(skb->sk && !skb->destructor);
	skb_orphan(skb);

	// The early data lies outside the subflow's mapped sequence space.
	tp->copied_seq += skb->len;
	subflow->ssn_offset += skb->len;

	MPTCP_SKB_CB(skb)->map_seq = (u64)0 - skb->len;
	MPTCP_SKB_CB(skb)->end_seq = 0;
	MPTCP_SKB_CB(skb)->offset = 0;
	MPTCP_SKB_CB(skb)->has_rxtstamp = TCP_SKB_CB(skb)->has_rxtstamp;

	spin_lock_bh(&sk->sk_lock.slock);
	skb_set_owner_r(skb, sk);
	__skb_queue_tail(&msk->receive_queue, skb);
	WRITE_ONCE(msk->bytes_received, msk->bytes_received + skb->len);
	spin_unlock_bh(&sk->sk_lock.slock);
	sk->sk_data_ready(sk);
}

void mptcp_fastopen_shift_early_data(struct mptcp_sock *msk)
{
	struct sk_buff *skb = skb_peek_tail(&msk->receive_queue);

	if (!skb)
		return;
	// Only the provisional mapping ends at 0.
	WARN_ON_ONCE(MPTCP_SKB_CB(skb)->end_seq);
	MPTCP_SKB_CB(skb)->map_seq += msk->ack_seq;
	MPTCP_SKB_CB(skb)->end_seq += msk->ack_seq;
}
