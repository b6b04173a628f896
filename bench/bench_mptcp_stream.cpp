/*
 * Bulk transfer through one MPTCP subflow beside plain TCP, on the same
 * host loopback: each side's segments leave through a transmit hook that
 * hands them, header and all, to the peer socket's receive path as TCP
 * input would (MPTCP's options parsed, the payload queued in order, the
 * data-ready step run), and the peer's own ACKs are dropped; between
 * writes both senders see everything acknowledged. One iteration moves
 * 1 MiB in 64 KiB writes and reads it back out; the ratio is TCP's time
 * over MPTCP's, so it shows what the connection level costs per byte.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_report.h"
#include <gtest/gtest.h>
#include "support/kboot.h"
#include "support/ktcp.h"
#include "../net/mptcp/protocol.h"
#include <zelvo/net.h>
#include <zelvo/slab.h>
#include <zelvo/uio.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>

namespace {

constexpr size_t TOTAL = 1 << 20, CHUNK = 64 << 10;
constexpr u32 ISS = 5000;

struct sock *g_peer_of[2][2]; // [0] sender subflow or socket, [1] its receiver
char g_buf[CHUNK];

struct sock *peer_of(struct sock *sk)
{
	for (auto &p : g_peer_of)
		if (p[0] == sk)
			return p[1];
	return nullptr;
}

// The loopback: a data segment goes to the peer as TCP would queue it; ACKs back are dropped.
int stream_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	(void)fl;
	struct sock *peer = peer_of(sk);
	const struct tcp_header *th = tcp_hdr(skb);
	unsigned int hlen = tcp_hdrlen(th);

	if (!peer || skb->len <= hlen) {
		kfree_skb(skb);
		return 0;
	}
	skb_orphan(skb);
	u32 seq = ntohl(th->seq);
	if (tcp_sk(peer)->is_mptcp && !mptcp_incoming_options(peer, skb)) {
		kfree_skb(skb);
		return 0;
	}
	skb_pull(skb, hlen);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + skb->len;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
	if (!sk_rmem_schedule(peer, skb, (int)skb->truesize)) {
		kfree_skb(skb);
		return 0;
	}
	skb_set_owner_r(skb, peer);
	__skb_queue_tail(&peer->sk_receive_queue, skb);
	tcp_sk(peer)->rcv_nxt = seq + skb->len;
	if (tcp_sk(peer)->is_mptcp) {
		struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(peer);
		if (mptcp_subflow_has_data(peer))
			mptcp_data_ready(ctx->conn, peer);
	}
	return 0;
}

const struct inet_connection_sock_af_ops *stream_ops()
{
	static struct inet_connection_sock_af_ops ops;
	ops = ipv4_specific;
	ops.queue_xmit = stream_xmit;
	return &ops;
}

// An established TCP socket on the loopback, sequence numbers from ISS both ways.
struct sock *tcp_end()
{
	struct sock *sk = ktcp_sock();
	if (!sk)
		abort();
	struct tcp_sock *tp = tcp_sk(sk);
	sk->skc_state = SK_ST_ESTABLISHED;
	inet_csk(sk)->icsk_af_ops = stream_ops();
	tp->write_seq = tp->snd_nxt = tp->snd_una = tp->pushed_seq = ISS;
	tp->rcv_nxt = tp->copied_seq = tp->rcv_wup = ISS;
	tp->snd_wnd = 1 << 30;
	tp->max_window = 1 << 30;
	tp->snd_cwnd = 1 << 20;
	tp->rcv_wnd = 1 << 30;
	sk->sk_sndbuf = sk->sk_rcvbuf = 8 << 20;
	sk->sk_pacing_rate = 1 << 30;
	return sk;
}

// Everything the sender sent is acknowledged at TCP level.
void tcp_all_acked(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tcp_purge_send_queues(sk);
	tp->snd_una = tp->snd_nxt;
	inet_csk_clear_xmit_timers(sk);
	sk_mem_reclaim(sk);
}

int write_chunk(struct sock *sk, size_t len)
{
	struct msghdr msg = {};
	struct kvec v = {g_buf, len};
	iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &v, 1, len);
	msg.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
	return sk->skc_prot->sendmsg(sk, &msg, len);
}

size_t read_all(struct sock *sk, size_t want)
{
	static char out[CHUNK];
	size_t got = 0;
	while (got < want) {
		struct msghdr msg = {};
		struct kvec v = {out, sizeof(out)};
		int addr_len = 0;
		iov_iter_kvec(&msg.msg_iter, ITER_DEST, &v, 1, sizeof(out));
		int n = sk->skc_prot->recvmsg(sk, &msg, sizeof(out), MSG_DONTWAIT, &addr_len);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	return got;
}

struct mptcp_end {
	struct socket *sock;
	struct sock *sk, *ssk;
};

mptcp_end mptcp_side()
{
	mptcp_end e = {};
	if (__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_MPTCP, &e.sock, 0))
		abort();
	e.sk = e.sock->sk;
	struct mptcp_sock *msk = mptcp_sk(e.sk);
	e.ssk = tcp_end();
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx_new(e.ssk, GFP_KERNEL);
	ctx->conn = e.sk;
	ctx->tcp_state_change = e.ssk->sk_state_change;
	ctx->icsk_af_ops = &ipv4_specific;
	ctx->fully_established = ctx->mp_capable = ctx->remote_key_valid = 1;
	ctx->rel_write_seq = 1;
	// The subflow's first payload byte is relative sequence 1.
	ctx->ssn_offset = ISS - 1;
	tcp_sk(e.ssk)->is_mptcp = true;
	list_add_tail(&ctx->node, &msk->conn_list);
	msk->first = e.ssk;
	mptcp_set_state(e.sk, SK_ST_ESTABLISHED);
	msk->write_seq = msk->snd_nxt = msk->snd_una = msk->ack_seq = 1 << 20;
	msk->wnd_end = msk->snd_nxt + (1u << 30);
	atomic64_set(&msk->rcv_wnd_sent, (s64)(msk->ack_seq + (1u << 30)));
	msk->can_ack = true;
	e.sk->sk_sndbuf = e.sk->sk_rcvbuf = 8 << 20;
	return e;
}

void boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	ktest_set_ram_size(768ul << 20);
	ktcp_boot();
	memset(g_buf, 'm', sizeof(g_buf));
}

void BM_mptcp_stream(benchmark::State &state)
{
	boot();
	mptcp_end tx = mptcp_side(), rx = mptcp_side();
	g_peer_of[0][0] = tx.ssk;
	g_peer_of[0][1] = rx.ssk;
	struct mptcp_sock *txm = mptcp_sk(tx.sk), *rxm = mptcp_sk(rx.sk);
	for (auto _ : state) {
		for (size_t off = 0; off < TOTAL; off += CHUNK) {
			if (write_chunk(tx.sk, CHUNK) != (int)CHUNK || read_all(rx.sk, CHUNK) != CHUNK) {
				state.SkipWithError("short transfer");
				return;
			}
			// The peer's DATA_ACK and the subflow's ACK.
			mptcp_data_lock(tx.sk);
			WRITE_ONCE(txm->snd_una, READ_ONCE(rxm->ack_seq));
			__mptcp_data_acked(tx.sk);
			mptcp_data_unlock(tx.sk);
			tcp_all_acked(tx.ssk);
		}
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * TOTAL));
	g_peer_of[0][0] = g_peer_of[0][1] = nullptr;
}
// A fixed count: not every page a round's sends give up is back in the host arena by the
// next round, so an open-ended run would exhaust it.
BENCHMARK(BM_mptcp_stream)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_tcp_stream(benchmark::State &state)
{
	boot();
	struct sock *tx = tcp_end(), *rx = tcp_end();
	g_peer_of[1][0] = tx;
	g_peer_of[1][1] = rx;
	for (auto _ : state) {
		for (size_t off = 0; off < TOTAL; off += CHUNK) {
			if (write_chunk(tx, CHUNK) != (int)CHUNK || read_all(rx, CHUNK) != CHUNK) {
				state.SkipWithError("short transfer");
				return;
			}
			tcp_all_acked(tx);
		}

	}
	state.SetBytesProcessed((int64_t)(state.iterations() * TOTAL));
	g_peer_of[1][0] = g_peer_of[1][1] = nullptr;
}
BENCHMARK(BM_tcp_stream)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char **argv)
{
	bench_compare("bulk 1 MiB over one subflow", "BM_mptcp_stream", "plain TCP", "BM_tcp_stream");
	return bench_main(argc, argv);
}
