// Which MPTCP options a subflow's segments carry (SYN, SYN-ACK, third ACK,
// DSS, resets) and what received options do to the subflow and its
// connection: full establishment or fall-back, data ACKs, signals and the
// mapping left on the segment.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "support/klog.h"
#include "../../../net/mptcp/protocol.h"
#include "support/kwarn.h"
#include <zelvo/net.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>
#include <zelvo/unaligned.h>

namespace {

using bytes = std::vector<u8>;

// Gives bytes from up to, but not including, to as hex. The range is clipped to the data, so a
// short segment shows up as a shorter string and not as a read past its end.
std::string hex(const bytes &b, size_t from, size_t to)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = from; i < to && i < b.size(); i++) {
		s += digits[b[i] >> 4];
		s += digits[b[i] & 15];
	}
	return s;
}

// The fixture joins a TCP socket to an MPTCP connection by hand, through the context's conn
// pointer. No handshake runs, so each test sets the establishment flags, keys and sequence numbers
// it needs. out() builds segments for the option choice and in() builds received ones; both leave
// them in skbs, which owns them until TearDown.
struct mptcp_choice : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	struct socket *sock = nullptr;
	struct sock *conn = nullptr;
	struct mptcp_sock *msk = nullptr;
	struct sock *ssk = nullptr;
	struct mptcp_subflow_context *ctx = nullptr;
	std::vector<struct sk_buff *> skbs;

	void SetUp() override
	{
		// The capture is shared between tests, so it is emptied here and segment numbers start at
		// 0.
		ktcp_captured().clear();
		ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_MPTCP, &sock, 0), 0);
		conn = sock->sk;
		msk = mptcp_sk(conn);
		ssk = ktcp_sock();
		ASSERT_NE(ssk, nullptr);
		ctx = mptcp_subflow_ctx_new(ssk, GFP_KERNEL);
		ASSERT_NE(ctx, nullptr);
		ctx->conn = conn;
		tcp_sk(ssk)->is_mptcp = true;
		ssk->skc_state = SK_ST_ESTABLISHED;
		// With the three values equal, all data written has been sent and acknowledged. Tests that
		// need a due DATA_FIN or unacknowledged data move them apart.
		msk->write_seq = msk->snd_nxt = msk->snd_una = 5000;
	}
	void TearDown() override
	{
		for (auto *skb : skbs)
			kfree_skb(skb);
		// The socket lets go of the context before the context is freed, so sk_free does not find
		// a pointer to freed memory.
		inet_csk(ssk)->icsk_ulp_data = nullptr;
		kfree(ctx);
		tcp_sk(ssk)->is_mptcp = false;
		ssk->skc_state = SK_ST_CLOSE;
		sk_free(ssk);
		sock_release(sock);
	}

	// An outgoing segment TCP is building: sequence, flags, payload, and optionally a mapping.
	struct sk_buff *out(u32 seq, u8 flags, unsigned int len = 0, struct mptcp_map_ext **ext = nullptr)
	{
		struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + len, GFP_KERNEL);
		skb_reserve(skb, MAX_TCP_HEADER);
		if (len)
			memset(skb_put(skb, len), 0x5a, len);
		TCP_SKB_CB(skb)->seq = seq;
		// A SYN or FIN takes one sequence number of its own: out(1000, SYN) ends at 1001, and
		// out(1001, ACK, 100) ends at 1101.
		TCP_SKB_CB(skb)->end_seq = seq + len + ((flags & (TCPHDR_SYN | TCPHDR_FIN)) ? 1 : 0);
		TCP_SKB_CB(skb)->tcp_flags = flags;
		if (ext) {
			*ext = (struct mptcp_map_ext *)skb_ext_add(skb, SKB_EXT_MPTCP);
			// The extension is cleared so that a test sets just the mapping fields it means and
			// the rest read as zero.
			memset(*ext, 0, sizeof(**ext));
		}
		skbs.push_back(skb);
		return skb;
	}
	// A received segment: TCP header with opts (NOP-padded), payload, sequence numbers set.
	struct sk_buff *in(const bytes &opts, u8 flags, u32 seq, unsigned int payload = 0)
	{
		// The TCP header length is counted in 32-bit words, so the options are filled up to a
		// multiple of four. A 22-byte MP_CAPABLE gets two NOPs.
		bytes o = opts;
		while (o.size() % 4)
			o.push_back(TCPOPT_NOP);
		unsigned int hlen = 20 + (unsigned int)o.size();
		struct sk_buff *skb = alloc_skb(hlen + payload + 16, GFP_KERNEL);
		u8 *th = (u8 *)skb_put(skb, hlen + payload);
		memset(th, 0, hlen + payload);
		memcpy(th + 20, o.data(), o.size());
		// The top four bits hold the header length in words and the low bits hold the flags. With
		// 8 bytes of options hlen is 28, so a plain ACK gives 7 << 12 | 0x10, or 0x7010.
		put_unaligned_be16((u16)((hlen / 4) << 12 | flags), th + 12);
		skb_reset_transport_header(skb);
		// The sequence numbers go into the control block only; the header's own sequence and
		// acknowledgement fields stay zero.
		TCP_SKB_CB(skb)->seq = seq;
		TCP_SKB_CB(skb)->end_seq = seq + payload + ((flags & TCPHDR_FIN) ? 1 : 0);
		TCP_SKB_CB(skb)->tcp_flags = flags;
		skbs.push_back(skb);
		return skb;
	}
	unsigned long count(enum mptcp_counter c) { return mptcp_counter_read(&init_net, c); }
};

constexpr u8 SYN = TCPHDR_SYN, ACK = TCPHDR_ACK, RST = TCPHDR_RST, FIN = TCPHDR_FIN;

// Builds a DSS option whose length is four bytes of header plus the body. The flags say how the
// body is read: 0x01 a data ACK, 0x02 that ACK in 64 bits, 0x04 a mapping, 0x08 its sequence in 64
// bits, 0x10 a DATA_FIN. Nothing here checks that flags and body agree, so the caller must match
// them: 0x01 needs four bytes, 0x03 needs eight.
bytes dss(u8 flags, std::initializer_list<u8> body)
{
	bytes o = {TCPOPT_MPTCP, (u8)(4 + body.size()), 0x20, flags};
	o.insert(o.end(), body);
	return o;
}

// Builds the 20-byte MP_CAPABLE of a third ACK: four bytes of header, then the sender's key and
// the receiver's key, both big-endian. For the form with a data length, a test raises the length
// byte to 22 and appends two bytes.
bytes mpc_ack(u64 sndr, u64 rcvr)
{
	bytes o = {TCPOPT_MPTCP, 20, 0x01, 0x01};
	for (int i = 7; i >= 0; i--)
		o.push_back((u8)(sndr >> (8 * i)));
	for (int i = 7; i >= 0; i--)
		o.push_back((u8)(rcvr >> (8 * i)));
	return o;
}

/* ---- Handshake segments ---- */

TEST_F(mptcp_choice, syn_options_follow_the_request_and_record_the_third_ack_sequence)
{
	struct mptcp_tx_options opts;
	// The odd start value shows that the SYN and SYN-ACK functions store the size outright.
	// mptcp_established_options instead adds to the size it is given, so its callers start from
	// zero.
	unsigned int size = 99;

	EXPECT_FALSE(mptcp_prepare_syn_options(ssk, out(1000, SYN), &size, &opts));
	EXPECT_EQ(size, 0u);
	EXPECT_EQ(ctx->snd_isn, 1001u) << "the sequence after the SYN";

	ctx->request_mptcp = 1;
	memset(&opts, 0, sizeof(opts));
	ASSERT_TRUE(mptcp_prepare_syn_options(ssk, out(1000, SYN), &size, &opts));
	EXPECT_EQ(size, 4u);
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_MPC_SYN);
	EXPECT_EQ(opts.csum_reqd, mptcp_net_checksum_enabled(&init_net) ? 1 : 0);
	EXPECT_EQ(opts.allow_join_id0, mptcp_net_allow_join_id0(&init_net) ? 1 : 0);

	// MP_CAPABLE wins over MP_JOIN.
	ctx->request_join = 1;
	ASSERT_TRUE(mptcp_prepare_syn_options(ssk, out(1000, SYN), &size, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_MPC_SYN);

	// The join request is already set, but it shows only after the MP_CAPABLE request is
	// withdrawn.
	ctx->request_mptcp = 0;
	ctx->local_id = 3;
	ctx->remote_token = 0xdeadbeef;
	ctx->local_nonce = 0x11223344;
	ctx->request_bkup = 1;
	ASSERT_TRUE(mptcp_prepare_syn_options(ssk, out(1000, SYN), &size, &opts));
	EXPECT_EQ(size, 12u);
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_MPJ_SYN);
	EXPECT_EQ(opts.join_id, 3);
	EXPECT_EQ(opts.token, 0xdeadbeefu);
	EXPECT_EQ(opts.nonce, 0x11223344u);
	EXPECT_EQ(opts.backup, 1);
}

TEST_F(mptcp_choice, synack_options_follow_the_request_kind)
{
	// Zeroed memory is enough for a request: with neither mp_capable nor mp_join set it counts as
	// plain TCP and gets no option.
	auto *req = (struct mptcp_subflow_request *)calloc(1, sizeof(struct mptcp_subflow_request));
	struct mptcp_tx_options opts = {};
	unsigned int size = 99;

	EXPECT_FALSE(mptcp_prepare_synack_options((struct request_sock *)req, &size, &opts));
	EXPECT_EQ(size, 0u);
	req->mp_capable = 1;
	req->local_key = 0x0102030405060708ull;
	req->csum_reqd = 1;
	ASSERT_TRUE(mptcp_prepare_synack_options((struct request_sock *)req, &size, &opts));
	EXPECT_EQ(size, 12u);
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_MPC_SYNACK);
	EXPECT_EQ(opts.sndr_key, 0x0102030405060708ull);
	EXPECT_EQ(opts.csum_reqd, 1);
	EXPECT_EQ(opts.allow_join_id0, 0);

	// The kind flags alone choose the form, so the same request now yields the join answer: 16
	// bytes with a truncated HMAC and a nonce, where MP_CAPABLE took 12 with one key.
	req->mp_capable = 0;
	req->mp_join = 1;
	req->local_id = 4;
	req->thmac = 0xa1a2a3a4a5a6a7a8ull;
	req->local_nonce = 77;
	req->request_bkup = 1;
	ASSERT_TRUE(mptcp_prepare_synack_options((struct request_sock *)req, &size, &opts));
	EXPECT_EQ(size, 16u);
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_MPJ_SYNACK);
	EXPECT_EQ(opts.thmac, 0xa1a2a3a4a5a6a7a8ull);
	EXPECT_EQ(opts.nonce, 77u);
	EXPECT_EQ(opts.join_id, 4);
	EXPECT_EQ(opts.backup, 1);
	free(req);
}

TEST_F(mptcp_choice, third_ack_only_at_the_first_sequence_and_not_when_a_data_fin_is_due)
{
	struct mptcp_tx_options opts;
	struct mptcp_map_ext *ext;
	unsigned int size;

	ctx->mp_capable = 1;
	// snd_isn holds the sequence after the SYN. A segment that starts there is the third ACK or
	// the first data, and that is how the choice below recognises it.
	ctx->snd_isn = 1001;
	ctx->local_key = 0x1111;
	ctx->remote_key = 0x2222;

	// A context not yet bound to its connection has nothing to say.
	struct sock *conn = ctx->conn;
	ctx->conn = nullptr;
	size = 0;
	EXPECT_FALSE(mptcp_established_options(ssk, out(1001, ACK), &size, 40, &opts));
	EXPECT_EQ(size, 0u);
	ctx->conn = conn;

	size = 0;
	ASSERT_TRUE(mptcp_established_options(ssk, out(1001, ACK), &size, 40, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_MPC_ACK);
	// Four bytes of header and two keys of eight make 20.
	EXPECT_EQ(size, 20u);
	EXPECT_EQ(opts.sndr_key, 0x1111u);
	EXPECT_EQ(opts.rcvr_key, 0x2222u);

	// The first data segment, retransmitted, still has the handshake's form with its data length.
	struct sk_buff *skb = out(1001, ACK, 100, &ext);
	ext->use_map = 1;
	ext->data_len = 100;
	size = 0;
	ASSERT_TRUE(mptcp_established_options(ssk, skb, &size, 40, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_MPC_ACK);
	EXPECT_EQ(opts.data_len, 100);
	// The data length adds two bytes to the 20, and 22 is padded to 24.
	EXPECT_EQ(size, 24u);

	// Any other sequence, a state other than ESTABLISHED, or full establishment: a DSS.
	size = 0;
	EXPECT_FALSE(mptcp_established_options(ssk, out(1002, ACK, 10, &ext), &size, 40, &opts))
		<< "no mapping and no data ACK yet";
	EXPECT_FALSE(opts.suboptions & MPTCP_SUB_MPC);
	// Only the state changes here. The sequence is still 1001, yet the handshake form is no longer
	// chosen.
	ssk->skc_state = SK_ST_FIN_WAIT1;
	size = 0;
	mptcp_established_options(ssk, out(1001, ACK), &size, 40, &opts);
	EXPECT_FALSE(opts.suboptions & MPTCP_SUB_MPC);
	ssk->skc_state = SK_ST_ESTABLISHED;
	ctx->fully_established = 1;
	mptcp_established_options(ssk, out(1001, ACK), &size, 40, &opts);
	EXPECT_FALSE(opts.suboptions & MPTCP_SUB_MPC);
	ctx->fully_established = 0;

	// A due DATA_FIN takes its place.
	msk->snd_data_fin_enable = true;
	// A DATA_FIN takes one data sequence number, so write_seq moves from 5000 to 5001 and the
	// DATA_FIN itself sits at 5000. It is due because snd_nxt has caught up with write_seq.
	msk->write_seq = msk->snd_nxt = 5001;
	size = 0;
	ASSERT_TRUE(mptcp_established_options(ssk, out(1001, ACK), &size, 40, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_DSS);
	EXPECT_TRUE(opts.ext_copy.data_fin && opts.ext_copy.use_map && opts.ext_copy.dsn64);
	EXPECT_EQ(opts.ext_copy.data_seq, 5000u);
	EXPECT_EQ(opts.ext_copy.data_len, 1);
	EXPECT_EQ(opts.ext_copy.subflow_seq, 0u);
	// A DSS with a 64-bit mapping and no data ACK takes 4 + 8 + 4 + 2 bytes, which is 18, padded
	// to 20.
	EXPECT_EQ(size, 20u);
	// Not due while data is still unsent.
	msk->snd_nxt = 5000;
	mptcp_established_options(ssk, out(1001, ACK), &size, 40, &opts);
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_MPC_ACK);
}

// The DATA_FIN sits at write_seq - 1, here 5100. A mapping from 5000 with length 100 ends just
// before it and can grow to 101 to include it. With length 99 the mapping ends at 5099, which
// leaves a gap, so the DATA_FIN cannot be joined to it.
TEST_F(mptcp_choice, a_data_fin_extends_the_mapping_that_ends_at_it)
{
	struct mptcp_tx_options opts;
	struct mptcp_map_ext *ext;
	unsigned int size = 0;

	ctx->fully_established = 1;
	msk->snd_data_fin_enable = true;
	msk->write_seq = msk->snd_nxt = 5101;
	struct sk_buff *skb = out(2000, ACK, 100, &ext);
	ext->use_map = 1;
	ext->data_seq = 5000;
	ext->data_len = 100;
	ASSERT_TRUE(mptcp_established_options(ssk, skb, &size, 40, &opts));
	EXPECT_TRUE(opts.ext_copy.data_fin);
	EXPECT_EQ(opts.ext_copy.data_len, 101);
	// The extension goes on a copy of the mapping in opts. The segment keeps its length of 100,
	// which still describes its payload alone.
	EXPECT_EQ(ext->data_len, 100) << "the segment's own mapping stays";
	// A mapping ending elsewhere is left alone.
	ext->data_len = 99;
	mptcp_established_options(ssk, skb, &size, 40, &opts);
	EXPECT_FALSE(opts.ext_copy.data_fin);
	EXPECT_EQ(opts.ext_copy.data_len, 99);
	// A segment without payload carries the DATA_FIN alone, whatever mapping it has.
	struct sk_buff *empty = out(2100, ACK, 0, &ext);
	ext->use_map = 1;
	ext->data_seq = 5000;
	ext->data_len = 100;
	mptcp_established_options(ssk, empty, &size, 40, &opts);
	EXPECT_TRUE(opts.ext_copy.data_fin);
	EXPECT_EQ(opts.ext_copy.data_len, 1);
	EXPECT_EQ(opts.ext_copy.data_seq, 5100u);
	EXPECT_EQ(opts.ext_copy.subflow_seq, 0u);
}

/* ---- DSS ---- */

TEST_F(mptcp_choice, dss_size_follows_ack_width_mapping_and_checksums)
{
	// The sizes follow from the parts: 4 for the header, 4 or 8 for the data ACK, 14 for a mapping
	// and 2 for its checksum, rounded up to a multiple of four. A 64-bit ACK with a mapping is 4 +
	// 8 + 14 = 26, so 28. A 32-bit ACK with a mapping and checksum is exactly 24. A mapping alone
	// is 18 and becomes 20, which leaves room for the checksum at no cost.
	struct {
		bool can_ack, ack64, mapping, csum, with_skb;
		bool want;
		unsigned int size;
		bool use_ack;
	} cases[] = {
		{false, false, true, false, true, true, 20, false},
		{false, false, false, false, true, false, 0, false},
		{false, false, true, true, true, true, 20, false},
		{true, false, false, false, true, true, 8, true},
		{true, true, false, false, true, true, 12, true},
		{true, true, true, false, true, true, 28, true},
		{true, false, true, true, true, true, 24, true},
		{true, true, true, false, false, true, 28, true},
		{false, false, true, false, false, true, 20, false},
	};
	ctx->fully_established = 1;
	msk->ack_seq = 0x1234567890abcdefull;
	for (const auto &c : cases) {
		struct mptcp_tx_options opts;
		struct mptcp_map_ext *ext = nullptr;
		// The last two rows pass no segment. The mapping's size is counted all the same, which
		// gives 28 and 20 although there is no extension to read.
		struct sk_buff *skb = c.with_skb ? out(2000, ACK, 10, c.mapping ? &ext : nullptr) : nullptr;
		unsigned int size = 0;
		if (ext) {
			ext->use_map = 1;
			ext->data_len = 10;
		}
		msk->can_ack = c.can_ack;
		msk->use_64bit_ack = c.ack64;
		msk->csum_enabled = c.csum;
		EXPECT_EQ(mptcp_established_options(ssk, skb, &size, 40, &opts), c.want)
			<< c.can_ack << c.ack64 << c.mapping << c.csum << c.with_skb;
		EXPECT_EQ(size, c.size) << c.can_ack << c.ack64 << c.mapping << c.csum << c.with_skb;
		if (c.want)
			EXPECT_EQ(opts.ext_copy.use_ack, c.use_ack);
		// The 32-bit form sends the low half of ack_seq: 0x1234567890abcdef becomes 0x90abcdef.
		if (c.use_ack && !c.ack64)
			EXPECT_EQ(opts.ext_copy.data_ack32, 0x90abcdefu);
		if (c.use_ack && c.ack64)
			EXPECT_EQ(opts.ext_copy.data_ack, 0x1234567890abcdefull);
	}
}

TEST_F(mptcp_choice, addresses_wait_beside_a_dss_and_take_a_pure_ack_whole)
{
	ctx->fully_established = 1;
	msk->can_ack = true;
	// The announcement's HMAC is made from both connection keys, so they must be set before the
	// option is built.
	msk->local_key = 0x1111;
	msk->remote_key = 0x2222;
	struct mptcp_addr_info a = {};
	a.family = AF_INET;
	a.id = 3;
	a.addr.s_addr = htonl(0x0a000003);
	// The path manager's signal bits and lists are changed with pm.lock held, here and again for
	// the removal below.
	spin_lock_bh(&msk->pm.lock);
	ASSERT_EQ(mptcp_pm_announce_addr(msk, &a, false), 0);
	spin_unlock_bh(&msk->pm.lock);

	// A data segment carries its DSS; the announcement waits.
	struct mptcp_tx_options opts;
	struct mptcp_map_ext *ext = nullptr;
	struct sk_buff *data = out(2000, ACK, 10, &ext);
	ext->use_map = 1;
	ext->data_len = 10;
	unsigned int size = 0;
	EXPECT_TRUE(mptcp_established_options(ssk, data, &size, 40, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_DSS);
	// The signal bit is still set, so the announcement is not lost and a later segment can carry
	// it.
	EXPECT_EQ(msk->pm.addr_signal, 1u << PM_SIG_ADD_ADDR);

	// A pure ACK drops its DSS for the 16 bytes of the announcement.
	struct sk_buff *pure = out(2010, ACK);
	// This truesize marks the segment as a pure ACK. The flags and the missing payload alone are
	// not what the choice looks at, so the test sets the mark by hand and replaces it before the
	// segment is freed.
	pure->truesize = 2;
	unsigned long tx = count(MPTCP_CNT_AddAddrTx);
	size = 0;
	EXPECT_TRUE(mptcp_established_options(ssk, pure, &size, 40, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_ADD_ADDR);
	// An IPv4 ADD_ADDR without a port takes 4 bytes of header, 4 of address and 8 of HMAC.
	EXPECT_EQ(size, 16u);
	EXPECT_EQ(opts.addr.id, 3);
	EXPECT_EQ(opts.ahmac, mptcp_add_addr_hmac(0x1111, 0x2222, &a));
	EXPECT_EQ(count(MPTCP_CNT_AddAddrTx), tx + 1);
	// Building the option uses up the signal, so the next segment does not repeat it.
	EXPECT_EQ(msk->pm.addr_signal, 0);
	pure->truesize = data->truesize;

	// A removal rides beside the DSS.
	struct mptcp_rm_list rm = {{1, 2}, 2};
	spin_lock_bh(&msk->pm.lock);
	msk->pm.addr_signal = 1u << PM_SIG_RM_ADDR;
	msk->pm.rm_list_tx = rm;
	spin_unlock_bh(&msk->pm.lock);
	unsigned long rm_tx = count(MPTCP_CNT_RmAddrTx);
	size = 0;
	EXPECT_TRUE(mptcp_established_options(ssk, nullptr, &size, 40, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_DSS | MPTCP_SUB_RM_ADDR);
	// With no segment, the DSS counts a 32-bit ACK and a mapping: 4 + 4 + 14 is 22, padded to 24.
	// The removal is three bytes and two ids, padded to 8.
	EXPECT_EQ(size, 24u + 8u) << "the DSS and two ids";
	EXPECT_EQ(opts.rm_list.nr, 2);
	// The counter goes up by the number of removed ids, not by one for the option.
	EXPECT_EQ(count(MPTCP_CNT_RmAddrTx), rm_tx + 2);
}

TEST_F(mptcp_choice, a_dss_that_does_not_fit_warns_once_and_sends_nothing)
{
	ktest_expect_warning("net/mptcp/options.cpp:");
	struct mptcp_tx_options opts;
	// The start value stands for 12 bytes already taken by other options. The DSS with a 64-bit
	// ACK needs 12 more, so it fails with 11 remaining and gives 24 in total with 12.
	unsigned int size = 12;

	ctx->fully_established = 1;
	msk->can_ack = true;
	msk->use_64bit_ack = true;
	KlogCapture log;
	EXPECT_FALSE(mptcp_established_options(ssk, out(2000, ACK), &size, 11, &opts));
	EXPECT_EQ(size, 12u) << "nothing added";
	EXPECT_TRUE(mptcp_established_options(ssk, out(2000, ACK), &size, 12, &opts)) << "the last size that fits";
	EXPECT_EQ(size, 24u);
	// A second failure after a success must still be refused, but without another message.
	EXPECT_FALSE(mptcp_established_options(ssk, out(2000, ACK), &size, 11, &opts));
	int warned = 0;
	for (const auto &t : log.texts())
		warned += t.find("exceeds") != std::string::npos;
	EXPECT_EQ(warned, 1);
}

TEST_F(mptcp_choice, mp_fail_rides_after_the_dss_and_mp_prio_after_the_rest)
{
	struct mptcp_tx_options opts;
	unsigned int size = 0;

	ctx->fully_established = 1;
	ctx->map_seq = 0xabcdef;
	msk->can_ack = true;
	msk->use_64bit_ack = true;
	ctx->send_mp_fail = 1;
	unsigned long before = count(MPTCP_CNT_MPFailTx);
	// The DSS and MP_FAIL take 12 bytes each, so 24 is the least space that holds both. The failed
	// sequence sent is the subflow's current map_seq.
	ASSERT_TRUE(mptcp_established_options(ssk, out(2000, ACK), &size, 24, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_DSS | MPTCP_SUB_FAIL);
	EXPECT_EQ(size, 24u);
	EXPECT_EQ(opts.fail_seq, 0xabcdefu);
	EXPECT_EQ(count(MPTCP_CNT_MPFailTx), before + 1);
	// One byte short: the failure waits, the DSS goes.
	size = 0;
	ASSERT_TRUE(mptcp_established_options(ssk, out(2000, ACK), &size, 23, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_DSS);
	EXPECT_EQ(size, 12u);
	ctx->send_mp_fail = 0;

	ctx->send_mp_prio = 1;
	ctx->request_bkup = 1;
	size = 0;
	// MP_PRIO needs 4 bytes after the 12 of the DSS. It fits at 16 and waits at 15.
	ASSERT_TRUE(mptcp_established_options(ssk, out(2000, ACK), &size, 16, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_DSS | MPTCP_SUB_MP_PRIO);
	EXPECT_EQ(size, 16u);
	EXPECT_EQ(opts.backup, 1);
	size = 0;
	ASSERT_TRUE(mptcp_established_options(ssk, out(2000, ACK), &size, 15, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_DSS);
	// Never beside the third ACK.
	ctx->fully_established = 0;
	ctx->mp_capable = 1;
	// Making snd_isn equal to the segment's sequence turns the same segment into the third ACK.
	// send_mp_prio is still set, yet MP_PRIO is left out.
	ctx->snd_isn = 2000;
	size = 0;
	ASSERT_TRUE(mptcp_established_options(ssk, out(2000, ACK), &size, 40, &opts));
	EXPECT_EQ(opts.suboptions, MPTCP_SUB_MPC_ACK);
	EXPECT_EQ(size, 20u);
}

TEST_F(mptcp_choice, a_fallen_back_connection_sends_only_an_infinite_mapping)
{
	struct mptcp_tx_options opts;
	struct mptcp_map_ext *ext;
	unsigned int size = 0;

	ctx->fully_established = 1;
	msk->can_ack = true;
	// The fallback bit overrides the rest: the subflow is fully established and a data ACK is
	// available, yet neither an ordinary segment nor a size query gets an option.
	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	EXPECT_FALSE(mptcp_established_options(ssk, out(2000, ACK), &size, 40, &opts));
	EXPECT_FALSE(mptcp_established_options(ssk, nullptr, &size, 40, &opts));
	EXPECT_EQ(size, 0u);
	struct sk_buff *skb = out(2000, ACK, 10, &ext);
	ext->use_map = 1;
	// This flag is what lets the mapping through after a fallback.
	ext->infinite_map = 1;
	EXPECT_TRUE(mptcp_established_options(ssk, skb, &size, 40, &opts));
	EXPECT_TRUE(opts.suboptions & MPTCP_SUB_DSS);
}

/* ---- Resets ---- */

TEST_F(mptcp_choice, a_reset_carries_what_fits_of_fastclose_or_fail_then_tcprst)
{
	// FASTCLOSE and FAIL take 12 bytes each and TCPRST takes 4. With 15 bytes FASTCLOSE leaves 3,
	// too few for TCPRST; with 11 it is skipped and TCPRST still goes. When both signals are
	// wanted FASTCLOSE takes the place of FAIL, even with 40 bytes free.
	struct {
		bool fastclose, fail;
		unsigned int remaining;
		u16 want;
		unsigned int size;
	} cases[] = {
		{true, false, 16, MPTCP_SUB_FASTCLOSE | MPTCP_SUB_RST, 16},
		{true, false, 15, MPTCP_SUB_FASTCLOSE, 12},
		{true, false, 12, MPTCP_SUB_FASTCLOSE, 12},
		{true, false, 11, MPTCP_SUB_RST, 4},
		{false, true, 16, MPTCP_SUB_FAIL | MPTCP_SUB_RST, 16},
		{false, true, 12, MPTCP_SUB_FAIL, 12},
		{true, true, 40, MPTCP_SUB_FASTCLOSE | MPTCP_SUB_RST, 16},
		{false, false, 4, MPTCP_SUB_RST, 4},
		{false, false, 3, 0, 0},
	};
	msk->remote_key = 0x5555;
	ctx->reset_reason = 6;
	ctx->reset_transient = 1;
	// Fully established or not, fallen back or not, a DSS is never chosen for a reset.
	ctx->fully_established = 1;
	msk->can_ack = true;
	for (const auto &c : cases) {
		struct mptcp_tx_options opts;
		unsigned int size = 0;
		ctx->send_fastclose = c.fastclose;
		ctx->send_mp_fail = c.fail;
		// The counters run on from case to case, so each case compares the difference with its own
		// start.
		unsigned long rst = count(MPTCP_CNT_MPRstTx), fc = count(MPTCP_CNT_MPFastcloseTx);
		// The answer is true for a reset even when nothing fits, as in the row with 3 bytes, where
		// suboptions is 0.
		EXPECT_TRUE(mptcp_established_options(ssk, out(2000, ACK | RST), &size, c.remaining, &opts));
		EXPECT_EQ(opts.suboptions, c.want) << c.fastclose << c.fail << " " << c.remaining;
		EXPECT_EQ(size, c.size) << c.fastclose << c.fail << " " << c.remaining;
		EXPECT_EQ(count(MPTCP_CNT_MPRstTx) - rst, (c.want & MPTCP_SUB_RST) ? 1u : 0u);
		EXPECT_EQ(count(MPTCP_CNT_MPFastcloseTx) - fc, (c.want & MPTCP_SUB_FASTCLOSE) ? 1u : 0u);
		if (c.want & MPTCP_SUB_RST)
			EXPECT_TRUE(opts.reset_reason == 6 && opts.reset_transient == 1);
		if (c.want & MPTCP_SUB_FASTCLOSE)
			EXPECT_EQ(opts.rcvr_key, 0x5555u);
	}
}

/* ---- On the wire ---- */

struct mptcp_wire : mptcp_choice {
	// Fills in by hand what a TCP handshake would have left, so that segments can really be built
	// and captured. The capture must be on before the first send.
	void SetUp() override
	{
		mptcp_choice::SetUp();
		ktcp_capture_on(ssk);
		struct tcp_sock *tp = tcp_sk(ssk);
		inet_sk(ssk)->inet_sport = htons(40000);
		inet_sk(ssk)->inet_saddr = htonl(0x7f000001);
		ssk->skc_dport = htons(80);
		ssk->skc_daddr = htonl(0x7f000001);
		tp->advmss = 1460;
		tp->rx_opt.mss_clamp = 65535;
		tp->rcv_wnd = 65535;
		// Equal values mean nothing is in flight, so an ACK goes out with sequence 1001. The
		// third-ACK test sets snd_isn to the same number.
		tp->write_seq = tp->snd_una = tp->snd_nxt = 1001;
		tp->rcv_nxt = tp->rcv_wup = 7001;
		// Without timestamps the option area holds MPTCP options only, and the tests can compare
		// it as a whole.
		tp->rx_opt.tstamp_ok = 0;
	}
	// The top four bits of byte 12 give the header length in words, so the options run from byte
	// 20 to four times that value. If the segment was never sent, the test fails with a message
	// and gets an empty string, without reading past the list.
	std::string opts_of(size_t i)
	{
		if (i >= ktcp_captured().pkts.size()) {
			ADD_FAILURE() << "no segment " << i;
			return "";
		}
		const bytes &p = ktcp_captured().pkts[i];
		return hex(p, 20, (p[12] >> 4) * 4u);
	}
};

TEST_F(mptcp_wire, the_third_ack_and_a_bare_dss_are_sent_byte_for_byte)
{
	ctx->mp_capable = 1;
	ctx->snd_isn = 1001;
	ctx->local_key = 0x0102030405060708ull;
	ctx->remote_key = 0x1112131415161718ull;
	// Checksums would set another bit in the flags byte, which is expected to be 01 or 21.
	msk->csum_enabled = false;
	tcp_send_ack(ssk);
	// Kind 30, length 20, version 1, HMAC-SHA256 (plus deny-join-id0 unless allowed), both keys.
	std::string flags = mptcp_net_allow_join_id0(&init_net) ? "01" : "21";
	EXPECT_EQ(opts_of(0), "1e1401" + flags + "01020304050607081112131415161718");

	ctx->fully_established = 1;
	msk->can_ack = true;
	msk->use_64bit_ack = false;
	msk->ack_seq = 0x00000001aabbccddull;
	atomic64_set(&msk->rcv_wnd_sent, 0);
	tcp_send_ack(ssk);
	// Kind 30, length 8, subtype 2, flag 0x01 for a 32-bit data ACK, then the low half of ack_seq.
	EXPECT_EQ(opts_of(1), "1e082001aabbccdd") << "ACK-only DSS with the low 32 bits";
}

TEST_F(mptcp_wire, a_reset_carries_fastclose_and_tcprst)
{
	ctx->fully_established = 1;
	ctx->send_fastclose = 1;
	ctx->reset_reason = 1;
	msk->remote_key = 0x2122232425262728ull;
	tcp_send_active_reset(ssk, GFP_KERNEL);
	// First FASTCLOSE, 12 bytes with subtype 7 and the peer's key, then TCPRST, 4 bytes with
	// subtype 8 and reason 1.
	EXPECT_EQ(opts_of(0), "1e0c70002122232425262728" "1e048001");
}

/* ---- Received options ---- */

TEST_F(mptcp_choice, widening_a_32_bit_sequence_picks_the_nearest_block)
{
	// The 32-bit value is placed in the block of 2^32 that brings it nearest to old. For old
	// 0x1fffffff0 and new 0x10 the same block would step almost 2^32 back, so the next one is
	// taken: 0x200000010. For old 0x100000000, a new value of 0x7fffffff stays in the block, while
	// 0x80000001 is nearer from below and becomes 0x080000001.
	struct {
		u64 old;
		u32 new32;
		u64 want;
	} cases[] = {
		{0x1fffffff0ull, 0x10, 0x200000010ull},
		{0x200000010ull, 0xfffffff0u, 0x1fffffff0ull},
		{0x100000010ull, 0x20, 0x100000020ull},
		{0x100000020ull, 0x10, 0x100000010ull},
		{0x17fffffffull, 0x0, 0x100000000ull},
		{0x100000000ull, 0x7fffffffu, 0x17fffffffull},
		{0x100000000ull, 0x80000001u, 0x080000001ull},
		{5, 5, 5},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mptcp_widen_seq32(c.old, c.new32), c.want) << std::hex << c.old << " " << c.new32;
}

TEST_F(mptcp_choice, a_data_fin_is_recorded_once_and_widened_around_the_ack)
{
	msk->ack_seq = 0x1fffffff0ull;
	EXPECT_TRUE(mptcp_note_data_fin(msk, 0x10, false));
	EXPECT_EQ(msk->rcv_data_fin_seq, 0x200000010ull);
	// rcv_data_fin is already set, so the second note is refused and the first sequence stays.
	// Clearing the flag below lets a new one in, and its 64-bit value is taken as it is.
	EXPECT_FALSE(mptcp_note_data_fin(msk, 0x99, true));
	EXPECT_EQ(msk->rcv_data_fin_seq, 0x200000010ull);
	msk->rcv_data_fin = false;
	EXPECT_TRUE(mptcp_note_data_fin(msk, 0x123456789ull, true));
	EXPECT_EQ(msk->rcv_data_fin_seq, 0x123456789ull);
}

TEST_F(mptcp_choice, a_data_ack_moves_snd_una_and_the_window_but_never_past_what_was_sent)
{
	ctx->fully_established = 1;
	ctx->remote_key_valid = 1;
	ctx->ssn_offset = 0;
	tcp_sk(ssk)->snd_wnd = 1000;
	msk->snd_una = 0x1fffffff0ull;
	msk->snd_nxt = 0x200000100ull;
	// Sent but unacknowledged data runs from 0x1fffffff0 to 0x200000100. The range crosses a 2^32
	// boundary, so a 32-bit ACK has to be widened correctly to land in it.
	msk->wnd_end = 0;
	msk->bytes_acked = 0;
	// A 32-bit ACK past the 2^32 boundary.
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(dss(0x01, {0x00, 0x00, 0x00, 0x10}), ACK, 50)));
	EXPECT_EQ(msk->snd_una, 0x200000010ull);
	// 0x200000010 - 0x1fffffff0 is 0x20, the newly acknowledged part.
	EXPECT_EQ(msk->bytes_acked, 0x20u);
	EXPECT_EQ(msk->wnd_end, 0x200000010ull + 1000);
	// Beyond snd_nxt: nothing moves, the window is measured from snd_una.
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(dss(0x03, {0, 0, 0, 2, 0, 0, 1, 1}), ACK, 50)));
	// The ACK was 0x200000101, one past snd_nxt, so it is ignored although it is only a byte too
	// far.
	EXPECT_EQ(msk->snd_una, 0x200000010ull);
	EXPECT_EQ(msk->bytes_acked, 0x20u);
	// The last byte sent is accepted; the window never shrinks.
	tcp_sk(ssk)->snd_wnd = 0;
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(dss(0x03, {0, 0, 0, 2, 0, 0, 1, 0}), ACK, 50)));
	EXPECT_EQ(msk->snd_una, 0x200000100ull);
	// With a zero TCP window the new end would be 0x200000100. The old end, 0x200000010 + 1000 or
	// 0x2000003f8, lies further on and is kept.
	EXPECT_EQ(msk->wnd_end, 0x200000010ull + 1000);
	// An older ACK moves nothing back.
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(dss(0x01, {0x00, 0x00, 0x00, 0x10}), ACK, 50)));
	EXPECT_EQ(msk->snd_una, 0x200000100ull);
}

TEST_F(mptcp_choice, signals_fastclose_with_the_right_key_and_tcprst_are_recorded)
{
	ctx->fully_established = 1;
	// A received FASTCLOSE must carry this side's own key. The bytes 1 to 8 in fc spell exactly
	// this value.
	msk->local_key = 0x0102030405060708ull;
	bytes fc = {TCPOPT_MPTCP, 12, 0x70, 0, 1, 2, 3, 4, 5, 6, 7, 8};
	// The high half of 0x81 is subtype 8 and its low bit is the transient flag; the byte after it
	// is the reason. They reappear below as reset_transient 1 and reset_reason 3.
	bytes rst = {TCPOPT_MPTCP, 4, 0x81, 3};
	bytes both = fc;
	both.insert(both.end(), rst.begin(), rst.end());
	unsigned long fcrx = count(MPTCP_CNT_MPFastcloseRx), rstrx = count(MPTCP_CNT_MPRstRx);
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(both, ACK | RST, 1)));
	EXPECT_TRUE(msk->rcv_fastclose);
	EXPECT_EQ(count(MPTCP_CNT_MPFastcloseRx), fcrx + 1);
	EXPECT_EQ(count(MPTCP_CNT_MPRstRx), rstrx + 1);
	EXPECT_TRUE(ctx->reset_seen);
	EXPECT_EQ(ctx->reset_reason, 3);
	EXPECT_EQ(ctx->reset_transient, 1);

	// Another key: ignored.
	msk->rcv_fastclose = false;
	fc[11] = 9;
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(fc, ACK, 1)));
	EXPECT_FALSE(msk->rcv_fastclose);
	EXPECT_EQ(count(MPTCP_CNT_MPFastcloseRx), fcrx + 1);
}

TEST_F(mptcp_choice, the_first_data_without_mptcp_falls_back_or_resets_when_it_may_not)
{
	ctx->mp_capable = 1;
	// Subflow sequences count from ssn_offset, so 1001 is relative sequence 1, the first byte
	// after the SYN.
	ctx->ssn_offset = 1000;
	// Data at the first sequence, no MP_CAPABLE, no key known yet.
	EXPECT_TRUE(mptcp_incoming_options(ssk, in({}, ACK, 1001, 10)));
	EXPECT_TRUE(mptcp_is_fallen_back(msk));
	EXPECT_FALSE(msk->allow_subflows);
	EXPECT_EQ(ctx->mp_capable, 0);
	EXPECT_EQ(mptcp_get_ext(skbs.back()), nullptr) << "plain TCP carries on with no mapping";
}

TEST_F(mptcp_choice, a_subflow_that_may_not_fall_back_is_reset)
{
	ctx->mp_capable = 1;
	ctx->ssn_offset = 1000;
	// The segment is the same as in the test before. This flag alone turns the fall-back into a
	// reset.
	msk->allow_infinite_fallback = false;
	ktcp_capture_on(ssk);
	EXPECT_FALSE(mptcp_incoming_options(ssk, in({}, ACK, 1001, 10))) << "the segment is dropped";
	EXPECT_EQ(ssk->skc_state, SK_ST_CLOSE);
	EXPECT_FALSE(mptcp_is_fallen_back(msk));
	EXPECT_EQ(ktcp_captured().pkts.size(), 1u) << "a reset was sent";
}

TEST_F(mptcp_choice, out_of_order_before_establishment_and_joins_without_proof)
{
	ctx->ssn_offset = 1000;
	// An MP_CAPABLE subflow goes on without establishing; a join is reset.
	ctx->mp_capable = 1;
	// 1500 is relative sequence 500, not the first, so the missing option settles nothing yet for
	// an MP_CAPABLE subflow. It neither establishes nor falls back.
	EXPECT_TRUE(mptcp_incoming_options(ssk, in({}, ACK, 1500, 10)));
	EXPECT_FALSE(ctx->fully_established);
	EXPECT_FALSE(mptcp_is_fallen_back(msk));
	ctx->mp_capable = 0;
	// A joined subflow is one more path of an existing MPTCP connection. With no MPTCP option to
	// establish it, the same segment gets it closed.
	ctx->mp_join = 1;
	ktcp_capture_on(ssk);
	EXPECT_FALSE(mptcp_incoming_options(ssk, in({}, ACK, 1500, 10)));
	EXPECT_EQ(ssk->skc_state, SK_ST_CLOSE);
}

TEST_F(mptcp_choice, past_the_first_sequence_only_a_fast_open_subflow_takes_an_mp_capable_ack)
{
	ctx->mp_capable = 1;
	ctx->ssn_offset = 1000;
	msk->pm.server_side = true;
	const struct {
		bool mptfo, mpc_ack, established;
	} cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
	for (const auto &c : cases) {
		ctx->is_mptfo = c.mptfo ? 1 : 0;
		// Establishing the subflow sets both fields, so they are cleared to start each round from
		// the unestablished state.
		ctx->fully_established = 0;
		ctx->remote_key_valid = 0;
		EXPECT_TRUE(mptcp_incoming_options(ssk, in(c.mpc_ack ? mpc_ack(0xaa, 0xbb) : bytes{}, ACK, 1500)));
		EXPECT_EQ(ctx->fully_established, c.established ? 1 : 0) << c.mptfo << c.mpc_ack;
	}
}

TEST_F(mptcp_choice, the_third_ack_establishes_and_a_client_warns_of_it_once)
{
	ctx->mp_capable = 1;
	ctx->ssn_offset = 1000;
	msk->pm.server_side = true;
	KlogCapture log;
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(mpc_ack(0xaa, 0xbb), ACK, 1001)));
	EXPECT_TRUE(ctx->fully_established && msk->fully_established);
	// The peer's key is the first of the two in the option, since the peer is the sender.
	EXPECT_EQ(ctx->remote_key, 0xaau);
	EXPECT_TRUE(msk->can_ack);
	EXPECT_FALSE(log.contains("bogus mpc"));

	// A client receiving MP_CAPABLE on its first established segment.
	ctx->fully_established = 0;
	// With the state cleared, the same segment is handled as a first one again. The client role is
	// the only difference from the round above.
	ctx->remote_key_valid = 0;
	msk->pm.server_side = false;
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(mpc_ack(0xaa, 0xbb), ACK, 1001)));
	ctx->fully_established = 0;
	ctx->remote_key_valid = 0;
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(mpc_ack(0xaa, 0xbb), ACK, 1001)));
	// The warning has no line end: the next message completes its record.
	printk(KERN_INFO "end of test\n");
	int warned = 0;
	for (const auto &t : log.texts())
		warned += t.find("MPTCP: bogus mpc option on established client sk") != std::string::npos;
	EXPECT_EQ(warned, 1) << "once since boot";
}

TEST_F(mptcp_choice, a_retransmitted_join_third_ack_is_answered_at_once)
{
	ctx->mp_join = 1;
	ctx->fully_established = 1;
	ctx->ssn_offset = 1000;
	ktcp_capture_on(ssk);
	// An MP_JOIN third ACK: subtype 1, four bytes of header and twenty of HMAC, here left at zero.
	bytes mpj_ack = {TCPOPT_MPTCP, 24, 0x10, 0};
	mpj_ack.resize(24, 0);
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(mpj_ack, ACK, 1001)));
	// One captured segment means that the repeated third ACK was answered during the call, without
	// waiting for a timer.
	EXPECT_EQ(ktcp_captured().pkts.size(), 1u);
	// The initiating side, or a segment with payload, is not answered.
	ctx->request_join = 1;
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(mpj_ack, ACK, 1001)));
	ctx->request_join = 0;
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(mpj_ack, ACK, 1002)));
	// The count is still one, so neither the initiating side nor the segment at 1002, past the
	// first sequence, sent an answer.
	EXPECT_EQ(ktcp_captured().pkts.size(), 1u);
}

TEST_F(mptcp_choice, the_mapping_is_left_on_a_segment_with_payload)
{
	ctx->fully_established = 1;
	ctx->ssn_offset = 0;
	ctx->remote_key = 0x0102030405060708ull;
	// 64-bit mapping with a checksum.
	struct sk_buff *skb = in(dss(0x0c, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 10, 0xab, 0xcd}), ACK, 3, 10);
	ASSERT_TRUE(mptcp_incoming_options(ssk, skb));
	struct mptcp_map_ext *ext = mptcp_get_ext(skb);
	ASSERT_NE(ext, nullptr);
	// The body holds the 64-bit data sequence 0x100000002, subflow sequence 3, length 10 and
	// checksum 0xabcd. Flags 0x0c announce the mapping and its 64-bit sequence.
	EXPECT_EQ(ext->data_seq, 0x100000002ull);
	EXPECT_EQ(ext->subflow_seq, 3u);
	EXPECT_EQ(ext->data_len, 10);
	EXPECT_TRUE(ext->use_map && ext->dsn64 && ext->csum_reqd && !ext->data_fin && !ext->use_ack);
	EXPECT_EQ(get_unaligned_be16(&ext->csum), 0xabcd);

	// The first data's MP_CAPABLE mapping starts after the peer's initial data sequence.
	ctx->mp_capable = 1;
	bytes mpc_data = mpc_ack(0x0102030405060708ull, 0x99);
	// The longer length tells the parser that a data length follows the two keys. in() pads the 22
	// bytes to 24.
	mpc_data[1] = 22;
	mpc_data.push_back(0);
	mpc_data.push_back(10);
	skb = in(mpc_data, ACK, 1, 10);
	ASSERT_TRUE(mptcp_incoming_options(ssk, skb));
	ext = mptcp_get_ext(skb);
	ASSERT_NE(ext, nullptr);
	u64 idsn;
	mptcp_key_digest(0x0102030405060708ull, nullptr, &idsn);
	// This option carries no data sequence. It is derived from the peer's key: the digest gives
	// the initial sequence, and the first data byte is one after it.
	EXPECT_EQ(ext->data_seq, idsn + 1);
	EXPECT_EQ(ext->subflow_seq, 1u);
	EXPECT_TRUE(ext->mpc_map && ext->dsn64 && ext->use_map);
	EXPECT_EQ(ext->data_len, 10);

	// No mapping but payload: a cleared extension.
	skb = in(dss(0x01, {0, 0, 0, 0}), ACK, 20, 10);
	ASSERT_TRUE(mptcp_incoming_options(ssk, skb));
	ASSERT_NE(mptcp_get_ext(skb), nullptr);
	// A payload without a mapping still gets an extension, with use_map false. A segment without
	// payload gets none, as the next test shows.
	EXPECT_FALSE(mptcp_get_ext(skb)->use_map);
}

TEST_F(mptcp_choice, a_bare_data_fin_is_recorded_once)
{
	ctx->fully_established = 1;
	msk->ack_seq = 0x500;
	// DATA_FIN, 32-bit mapping of length 1, no payload.
	bytes fin = dss(0x14, {0, 0, 0x05, 0x10, 0, 0, 0, 0, 0, 1});
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(fin, ACK, 10)));
	EXPECT_TRUE(msk->rcv_data_fin);
	// The 32-bit value 0x510 is widened around ack_seq 0x500 and stays in the same block.
	EXPECT_EQ(msk->rcv_data_fin_seq, 0x510u);
	EXPECT_EQ(mptcp_get_ext(skbs.back()), nullptr);
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(fin, ACK, 10)));
	EXPECT_EQ(msk->rcv_data_fin_seq, 0x510u);
	// A longer mapping is not a bare DATA_FIN.
	msk->rcv_data_fin = false;
	// Length 2 would cover one data byte besides the DATA_FIN. The segment has no payload, so it
	// cannot be a DATA_FIN standing alone and nothing is recorded.
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(dss(0x14, {0, 0, 0x05, 0x10, 0, 0, 0, 0, 0, 2}), ACK, 10)));
	EXPECT_FALSE(msk->rcv_data_fin);
}

TEST_F(mptcp_choice, a_socket_without_a_context_or_a_connection_reads_no_option)
{
	struct sock *bare = ktcp_sock();
	ASSERT_NE(bare, nullptr);
	// True means that TCP goes on with the segment. With no context there is no connection whose
	// state the data ACK could change.
	EXPECT_TRUE(mptcp_incoming_options(bare, in(dss(0x01, {0, 0, 0x13, 0x98}), ACK, 10)));
	sk_free(bare);
	ctx->conn = nullptr;
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(dss(0x01, {0, 0, 0x13, 0x98}), ACK, 10)));
	// The connection is attached again before the checks, which look at the state that the call
	// must have left alone.
	ctx->conn = conn;
	EXPECT_EQ(msk->snd_una, 5000u);
	EXPECT_EQ(mptcp_get_ext(skbs.back()), nullptr);
}

TEST_F(mptcp_choice, a_fallen_back_connection_takes_tcp_acks_as_its_own)
{
	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	msk->snd_una = 100;
	msk->snd_nxt = 150;
	msk->bytes_acked = 7;
	EXPECT_TRUE(mptcp_incoming_options(ssk, in(dss(0x01, {0, 0, 0, 0}), ACK, 10, 5)));
	// The option's data ACK of 0 is not used. After a fallback TCP's own acknowledgements count,
	// so snd_una moves up to snd_nxt, and bytes_acked grows by the difference: 7 + 50 is 57.
	EXPECT_EQ(msk->snd_una, 150u);
	EXPECT_EQ(msk->bytes_acked, 57u);
	EXPECT_EQ(mptcp_get_ext(skbs.back()), nullptr);
}

} // namespace
