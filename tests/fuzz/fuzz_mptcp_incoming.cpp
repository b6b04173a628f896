// Received segments on a subflow: the input sets the subflow's handshake
// state (MP_CAPABLE or join, fully established, key known, the
// connection's data ACK, checksums and fall-back) and then delivers up to
// 12 segments, each with its TCP flags, a sequence offset, a payload of up
// to 64 bytes and up to 40 bytes of options. Each goes through
// mptcp_incoming_options as TCP would hand it over; a kept segment with
// payload is queued and the receive mapping (mptcp_subflow_has_data) is
// asked for data, which is consumed as a reader would or, when the input
// says so, moved to the connection (in order, out of order or dropped as
// duplicate) and read out of it.
//
// Invariants: a segment is freed exactly once (the sanitizer catches a
// double free, the leak check one never freed); a dropped segment leaves
// nothing on the queue; when data is reported available its mapping is
// valid and covers the next byte, and the mapped sequence is not behind
// the connection's ACK; a subflow that was reset is closed with an empty
// queue. Moved data never moves ack_seq back, and a read-out empties what
// the connection had in sequence: bytes consumed reach bytes received.
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ktcp.h"
#include "../../net/mptcp/protocol.h"
#include <zelvo/slab.h>
#include <zelvo/net.h>
#include <zelvo/unaligned.h>

namespace {

struct sk_buff *segment(fuzz::Input &in, u8 flags, u32 seq, unsigned int payload)
{
	u8 optlen = in.u8() % 41;
	unsigned int hlen = 20 + ((optlen + 3u) & ~3u);
	struct sk_buff *skb = alloc_skb(hlen + payload + 16, GFP_KERNEL);
	fuzz_check(skb);
	u8 *th = (u8 *)skb_put(skb, hlen + payload);
	memset(th, 0, hlen + payload);
	for (unsigned int i = 0; i < optlen; i++)
		th[20 + i] = in.u8();
	for (unsigned int i = optlen; i < hlen - 20; i++)
		th[20 + i] = TCPOPT_NOP;
	for (unsigned int i = 0; i < payload; i++)
		th[hlen + i] = (u8)i;
	put_unaligned_be32(seq, th + 4);
	put_unaligned_be16((u16)((hlen / 4) << 12 | flags), th + 12);
	skb_reset_transport_header(skb);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + payload + ((flags & TCPHDR_FIN) ? 1 : 0);
	TCP_SKB_CB(skb)->tcp_flags = flags;
	return skb;
}

void check_mapping(struct sock *ssk, struct mptcp_subflow_context *ctx, struct mptcp_sock *msk)
{
	if (!ctx->data_avail)
		return;
	fuzz_check(ctx->map_valid, "data without a mapping");
	fuzz_check(!skb_queue_empty(&ssk->sk_receive_queue), "data on an empty queue");
	u32 off = tcp_sk(ssk)->copied_seq - ctx->ssn_offset - ctx->map_subflow_seq;
	if (!mptcp_is_fallen_back(msk))
		fuzz_check(off < ctx->map_data_len || !ctx->map_data_len, "offset %u of %u", off, ctx->map_data_len);
}

// What a reader takes: the head segment's bytes up to the mapping's end.
void consume(struct sock *ssk, struct mptcp_subflow_context *ctx, struct mptcp_sock *msk)
{
	struct sk_buff *skb = skb_peek(&ssk->sk_receive_queue);
	if (!skb)
		return;
	u32 copied = tcp_sk(ssk)->copied_seq;
	u32 in_skb = TCP_SKB_CB(skb)->seq + skb->len - copied;
	u32 off = copied - ctx->ssn_offset - ctx->map_subflow_seq;
	u32 in_map = ctx->map_data_len > off ? ctx->map_data_len - off : 0;
	u32 take = in_skb < in_map ? in_skb : in_map;
	if (!take)
		take = in_skb;
	tcp_sk(ssk)->copied_seq += take;
	msk->ack_seq += take;
	if (!before(tcp_sk(ssk)->copied_seq, TCP_SKB_CB(skb)->seq + skb->len))
		tcp_eat_recv_skb(ssk, skb);
	ctx->data_avail = 0;
}

// The connection's reader: everything it holds in sequence comes out.
void read_out(struct sock *conn, struct mptcp_sock *msk)
{
	static char buf[256];
	for (;;) {
		struct msghdr msg = {};
		struct kvec v = {buf, sizeof(buf)};
		int addr_len = 0;
		iov_iter_kvec(&msg.msg_iter, ITER_DEST, &v, 1, sizeof(buf));
		if (conn->skc_prot->recvmsg(conn, &msg, sizeof(buf), MSG_DONTWAIT, &addr_len) <= 0)
			break;
	}
	fuzz_check(msk->bytes_consumed == msk->bytes_received, "read %llu of %llu",
		   (unsigned long long)msk->bytes_consumed, (unsigned long long)msk->bytes_received);
}

void run(fuzz::Input &in)
{
	struct socket *sock = nullptr;
	fuzz_check(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_MPTCP, &sock, 0) == 0);
	struct sock *conn = sock->sk;
	struct mptcp_sock *msk = mptcp_sk(conn);
	struct sock *ssk = ktcp_sock();
	fuzz_check(ssk);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx_new(ssk, GFP_KERNEL);
	fuzz_check(ctx);
	ctx->conn = conn;
	ctx->tcp_state_change = ssk->sk_state_change;
	tcp_sk(ssk)->is_mptcp = true;
	ktcp_capture_on(ssk);
	ktcp_captured().clear();
	ssk->skc_state = SK_ST_ESTABLISHED;
	mptcp_set_state(conn, SK_ST_ESTABLISHED);
	msk->first = ssk;

	u8 a = in.u8(), b = in.u8();
	ctx->mp_capable = !(a & 1);
	ctx->mp_join = a & 1;
	ctx->request_join = (a >> 1) & 1;
	ctx->fully_established = (a >> 2) & 1;
	ctx->remote_key_valid = (a >> 3) & 1;
	ctx->is_mptfo = (a >> 4) & 1;
	ctx->valid_csum_seen = (a >> 5) & 1;
	bool to_conn = (a >> 6) & 1;
	ctx->remote_key = in.u32();
	msk->local_key = in.u32();
	msk->can_ack = b & 1;
	msk->csum_enabled = (b >> 1) & 1;
	msk->allow_infinite_fallback = !((b >> 2) & 1);
	msk->pm.server_side = (b >> 3) & 1;
	if ((b >> 4) & 1)
		set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	u64 hi = in.u32();
	msk->ack_seq = hi << ((b >> 5) & 1 ? 32 : 0) | in.u16();
	msk->snd_una = msk->snd_nxt = msk->write_seq = (u64)in.u32() << 8;
	msk->snd_nxt += in.u16();
	atomic64_set(&msk->rcv_wnd_sent, (s64)(msk->ack_seq + 4096));
	ctx->ssn_offset = 1000;
	tcp_sk(ssk)->copied_seq = tcp_sk(ssk)->rcv_nxt = 1001;

	int nseg = 1 + in.u8() % 12;
	for (int i = 0; i < nseg && ssk->skc_state != SK_ST_CLOSE; i++) {
		u8 f = in.u8();
		u8 flags = (u8)(TCPHDR_ACK | (f & 1 ? TCPHDR_FIN : 0) | (f & 2 ? TCPHDR_RST : 0));
		u32 seq = tcp_sk(ssk)->rcv_nxt + (f & 4 ? (u32)(s8)in.u8() : 0);
		unsigned int payload = (f >> 3) & 1 ? in.u8() % 65 : 0;
		struct sk_buff *skb = segment(in, flags, seq, payload);

		bool keep = mptcp_incoming_options(ssk, skb);
		if (!keep)
			fuzz_check(ssk->skc_state == SK_ST_CLOSE || mptcp_get_ext(skb) == nullptr);
		// TCP queues only what is next in order.
		if (!keep || !payload || ssk->skc_state == SK_ST_CLOSE || seq != tcp_sk(ssk)->rcv_nxt) {
			kfree_skb(skb);
			continue;
		}
		// TCP queues the payload without its header, in order.
		skb_pull(skb, tcp_hdrlen(tcp_hdr(skb)));
		__skb_queue_tail(&ssk->sk_receive_queue, skb);
		tcp_sk(ssk)->rcv_nxt = TCP_SKB_CB(skb)->end_seq;

		for (int round = 0; round < 8 && ssk->skc_state != SK_ST_CLOSE; round++) {
			bool avail = mptcp_subflow_has_data(ssk);
			if (ssk->skc_state == SK_ST_CLOSE) {
				fuzz_check(!avail || mptcp_is_fallen_back(msk));
				break;
			}
			if (!avail)
				break;
			check_mapping(ssk, ctx, msk);
			if (to_conn) {
				u64 ack = msk->ack_seq;
				mptcp_data_ready(conn, ssk);
				fuzz_check(!before64(msk->ack_seq, ack), "ack_seq went back");
				read_out(conn, msk);
				continue;
			}
			consume(ssk, ctx, msk);
		}
	}
	if (ssk->skc_state == SK_ST_CLOSE && ssk->sk_err == EBADMSG)
		fuzz_check(skb_queue_empty(&ssk->sk_receive_queue), "a reset subflow keeps data");

	skb_queue_purge(&ssk->sk_receive_queue);
	mptcp_cancel_work(conn);
	msk->first = nullptr;
	inet_csk(ssk)->icsk_ulp_data = nullptr;
	kfree(ctx);
	tcp_sk(ssk)->is_mptcp = false;
	ssk->skc_state = SK_ST_CLOSE;
	sk_free(ssk);
	clear_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	sock_release(sock);
	ktcp_captured().clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktcp_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1024)
		return 0;
	fuzz::Input in(data, size);
	run(in);
	rcu_test_end_grace_period();
	return 0;
}
