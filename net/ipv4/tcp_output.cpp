// TCP's transmit side as closing needs it: the active RST and the FIN
// queued behind the data. Sending itself comes with the transmit path;
// until then a queued FIN waits on the write queue.
#include <net/tcp.h>
#include <net/snmp.h>
#include <zelvo/skbuff.h>
#include <zelvo/jiffies.h>

// Charges size bytes even beyond the limits: the FIN must not be lost.
void tcp_force_mem_charge(struct sock *sk, int size)
{
	if (size > sk->sk_forward_alloc) {
		int amt = sk_mem_pages(size - sk->sk_forward_alloc);

		sk->sk_forward_alloc += amt * SK_PAGE_SIZE;
		if (sk_has_account(sk))
			atomic_long_add(amt, sk->skc_prot->memory_allocated);
	}
	sk_mem_charge(sk, size);
}

void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
	(void)priority;
	tcp_stats_inc(sock_net(sk), tcp_mib::OutRsts);
}

void tcp_queue_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *tskb = skb_peek_tail(&sk->sk_write_queue);

	if (!tskb && READ_ONCE(tcp_memory_pressure)) {
		struct rb_node *last = rb_last(&tcp_sk(sk)->tcp_rtx_queue);

		tskb = last ? rb_entry(last, struct sk_buff, rbnode) : nullptr;
		if (tskb) {
			// Already sent: it carries the FIN on its next retransmission.
			TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
			TCP_SKB_CB(tskb)->end_seq++;
			tp->write_seq++;
			tp->snd_nxt++;
			return;
		}
	}
	if (tskb) {
		TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
		TCP_SKB_CB(tskb)->end_seq++;
		tp->write_seq++;
		return;
	}
	struct sk_buff *skb = alloc_skb_fclone(320, sk->sk_allocation | __GFP_NOWARN);
	if (!skb)
		return;
	skb_reserve(skb, 320);
	tcp_force_mem_charge(sk, (int)skb->truesize);
	sk->sk_wmem_queued += (int)skb->truesize;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK | TCPHDR_FIN;
	TCP_SKB_CB(skb)->seq = tp->write_seq;
	TCP_SKB_CB(skb)->end_seq = tp->write_seq + 1;
	__skb_queue_tail(&sk->sk_write_queue, skb);
	tp->write_seq++;
	tcp_chrono_start(sk, TCP_CHRONO_BUSY);
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	inet_csk(sk)->icsk_pmtu_cookie = pmtu;
	return tcp_sk(sk)->mss_cache;
}

static void tcp_chrono_set(struct tcp_sock *tp, int type)
{
	u32 now = (u32)jiffies;

	if (tp->chrono_type > TCP_CHRONO_UNSPEC)
		tp->chrono_stat[tp->chrono_type - 1] += now - tp->chrono_start;
	tp->chrono_start = now;
	tp->chrono_type = type & 3;
}

void tcp_chrono_start(struct sock *sk, int type)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// A stronger limitation replaces a weaker one, never the other way round.
	if (type > tp->chrono_type)
		tcp_chrono_set(tp, type);
}

void tcp_chrono_stop(struct sock *sk, int type)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// With nothing queued the connection is idle, not limited.
	if (skb_queue_empty(&sk->sk_write_queue) && RB_EMPTY_ROOT(&tcp_sk(sk)->tcp_rtx_queue))
		tcp_chrono_set(tp, TCP_CHRONO_UNSPEC);
	else if (type == tp->chrono_type)
		tcp_chrono_set(tp, TCP_CHRONO_BUSY);
}
