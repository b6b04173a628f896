// Header options from socket-operations programs on a TCP socket: the
// callback-flag gate, the reservation rounded up to whole words, and the
// NOP fill of what a program leaves unwritten or of all of it on failure.
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "support/kcgroup_progs.h"
#include <net/bpf_sock_helpers.h>
#include <net/tcp.h>
#include <zelvo/filter.h>
#include <zelvo/skbuff.h>

namespace {

// Carries orders to hdr_opt_prog and its observations back. It is global because the program
// receives nothing but its context, and SetUp resets it so that no order or count leaks into the
// next test.
struct prog_plan {
	int reserve = 0;
	std::vector<u8> write;
	u32 verdict = 1;
	int len_calls = 0, write_calls = 0;
	u8 seen_remaining = 0;
} plan;

u32 hdr_opt_prog(const void *ctx, const struct bpf_insn *)
{
	auto *ops = (struct bpf_sock_ops_kern *)ctx;
	// Helpers take their arguments as 64-bit registers, so the context pointer is passed as a
	// number.
	u64 c = (u64)(unsigned long)ops;
	if (ops->op == BPF_SOCK_OPS_HDR_OPT_LEN_CB) {
		plan.len_calls++;
		plan.seen_remaining = ops->remaining_opt_len;
		// With reserve at 0 the helper is not called at all, which tests a program that asks for
		// nothing.
		if (plan.reserve)
			EXPECT_EQ(bpf_sock_ops_reserve_hdr_opt(c, (u64)plan.reserve, 0, 0, 0), 0u);
	} else if (ops->op == BPF_SOCK_OPS_WRITE_HDR_OPT_CB) {
		plan.write_calls++;
		plan.seen_remaining = ops->remaining_opt_len;
		if (!plan.write.empty())
			EXPECT_EQ(bpf_sock_ops_store_hdr_opt(c, (u64)(unsigned long)plan.write.data(), plan.write.size(), 0, 0),
				  0u);
	}
	return plan.verdict;
}

// Each test gets a socket in a cgroup, since that is where kcgroup_progs attaches the program;
// without one the program would not run and the call counts would mean nothing.
struct tcp_hdr_opt : ::testing::Test {
	struct sock *sk = nullptr;
	static void SetUpTestSuite() { ktcp_boot(); }
	void SetUp() override
	{
		plan = {};
		sk = ktcp_sock(&init_net);
		ASSERT_NE(sk->sk_cgrp_data.cgroup.cgroup, nullptr);
	}
	void TearDown() override
	{
		sk->sk_socket = nullptr;
		tcp_close(sk, 0);
	}
	// Returns the option space left after the programs took theirs: 20 bytes with 5 reserved
	// leaves 12, because 5 is rounded up to 8.
	unsigned int reserve(unsigned int remaining, struct tcp_option_set *opts)
	{
		tcp_bpf_reserve_hdr_opt(sk, nullptr, nullptr, nullptr, &remaining, opts);
		return remaining;
	}
};

TEST_F(tcp_hdr_opt, reservation_needs_the_flag_and_rounds_to_words)
{
	kcgroup_progs progs(sk, cg_sock_ops, {hdr_opt_prog});
	struct tcp_option_set opts = {};
	plan.reserve = 5;
	EXPECT_EQ(reserve(20, &opts), 20u) << "flag clear";
	EXPECT_EQ(plan.len_calls, 0);

	tcp_sk(sk)->bpf_sock_ops_cb_flags = BPF_SOCK_OPS_WRITE_HDR_OPT_CB_FLAG;
	EXPECT_EQ(reserve(0, &opts), 0u) << "no room";
	EXPECT_EQ(plan.len_calls, 0);
	EXPECT_EQ(reserve(20, &opts), 12u);
	EXPECT_EQ(opts.bpf_opt_len, 8);
	EXPECT_EQ(plan.seen_remaining, 20);
	struct {
		int reserve;
		u32 verdict;
		unsigned int left;
		u8 len;
	} cases[] = {{4, 1, 16, 4}, {2, 1, 16, 4}, {0, 1, 20, 0}, {8, 0, 20, 0}, {20, 1, 0, 20}};
	for (auto &c : cases) {
		struct tcp_option_set o = {};
		plan.reserve = c.reserve;
		plan.verdict = c.verdict;
		EXPECT_EQ(reserve(20, &o), c.left) << c.reserve << " " << c.verdict;
		EXPECT_EQ(o.bpf_opt_len, c.len) << c.reserve << " " << c.verdict;
	}
}

TEST_F(tcp_hdr_opt, unwritten_room_becomes_nops)
{
	kcgroup_progs progs(sk, cg_sock_ops, {hdr_opt_prog});
	// A header of 32 bytes: an MSS option, then the programs' 8 bytes of room.
	alignas(4) u8 pkt[32];
	// A bare buffer on the stack is enough: with head and data at pkt and a transport offset of 0,
	// the TCP header is found at its first byte.
	struct sk_buff skb = {};
	skb.head = skb.data = pkt;
	skb.transport_header = 0;
	struct {
		std::vector<u8> write;
		u32 verdict;
		std::vector<u8> room;
	} cases[] = {
		{{254, 4, 0xeb, 0x9f}, 1, {254, 4, 0xeb, 0x9f, 1, 1, 1, 1}},
		{{}, 1, {1, 1, 1, 1, 1, 1, 1, 1}},
		{{254, 4, 0xeb, 0x9f}, 0, {1, 1, 1, 1, 1, 1, 1, 1}},
		{{8, 8, 7, 7, 7, 7, 7, 7}, 1, {8, 8, 7, 7, 7, 7, 7, 7}},
	};
	for (auto &c : cases) {
		// The filler 0xee is neither a NOP nor a byte the programs write, so a byte left untouched
		// shows. The data offset of 8 words makes 32 bytes, and the last 8 of them, from byte 24,
		// are the room.
		memset(pkt, 0xee, sizeof(pkt));
		((struct tcp_header *)pkt)->doff_flags = htons(8 << 12);
		const u8 mss[4] = {2, 4, 5, 0xb4};
		memcpy(pkt + 20, mss, 4);
		struct tcp_option_set opts = {};
		opts.bpf_opt_len = 8;
		// In the third case the program stores its option and then fails, so the bytes already
		// written have to be replaced by NOPs as well.
		plan.write = c.write;
		plan.verdict = c.verdict;
		tcp_bpf_write_hdr_opt(sk, &skb, nullptr, nullptr, &opts);
		EXPECT_EQ(std::vector<u8>(pkt + 24, pkt + 32), c.room);
		EXPECT_EQ(std::vector<u8>(pkt + 20, pkt + 24), std::vector<u8>({2, 4, 5, 0xb4})) << "the options before stay";
		EXPECT_EQ(plan.seen_remaining, 8);
	}
	struct tcp_option_set none = {};
	plan.write_calls = 0;
	tcp_bpf_write_hdr_opt(sk, &skb, nullptr, nullptr, &none);
	EXPECT_EQ(plan.write_calls, 0) << "nothing reserved, no program";
}

} // namespace
