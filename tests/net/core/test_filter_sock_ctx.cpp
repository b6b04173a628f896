// The socket contexts of networking programs: each record's access rules
// by program and attach type, and every rewrite run on the interpreter
// against crafted kernel records ("load field; exit" with R1 = the record).
#include <cstdlib>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/ktask.h"
#include <net/bpf_net_progs.h>
#include <net/tcp.h>
#include <net/xdp_sock.h>
#include <uapi/bpf_ctx.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/filter.h>
#include <zelvo/skbuff.h>
#include <zelvo/skmsg.h>

using namespace kbpf;

namespace {

constexpr u8 R0 = 0, R1 = 1, R2 = 2, R7 = 7, R8 = 8, R9 = 9;
// Kept as int because the converters take the access type as an int and the rule tables hold it in
// an int column.
constexpr int RD = BPF_READ, WR = BPF_WRITE;
// Program type numbers. valid() uses them directly as indexes into bpf_verifier_ops_table, so they
// must match the order of that table.
constexpr u32 CGROUP_SOCK = 9, SOCK_OPS = 13, SK_MSG = 16, CGROUP_SOCK_ADDR = 18, SK_REUSEPORT = 21,
	      SK_LOOKUP = 30;
// Attach types.
constexpr u32 SOCK_CREATE = 2, POST_BIND4 = 12, POST_BIND6 = 13, SOCK_RELEASE = 34, CONNECT4 = 10, CONNECT6 = 11,
	      SENDMSG4 = 14, SENDMSG6 = 15, BIND6 = 9;

// Builds a store of an immediate. size is an instruction size code such as BPF_W, and the source
// register field stays 0, since the value travels in imm.
constexpr struct bpf_insn st_imm(u8 size, u8 dst, s16 off, s32 imm) { return raw(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }

// The signature shared by the context converters under test: access type, the one instruction to
// replace, an output buffer, the program and a target size. The return value is the number of
// instructions written, and 0 means the access has no rewrite.
typedef u32 (*convert_fn)(int, const struct bpf_insn *, struct bpf_insn *, struct bpf_prog *, u32 *);

// The offset macros cast to int so that table rows can add to them and sit beside negative offsets
// without an unsigned conversion.
#define BS(f) ((int)offsetof(struct bpf_sock, f))
#define SA(f) ((int)offsetof(struct bpf_sock_addr, f))
#define SO(f) ((int)offsetof(struct bpf_sock_ops, f))
#define MD(f) ((int)offsetof(struct sk_msg_md, f))
#define RU(f) ((int)offsetof(struct sk_reuseport_md, f))
#define LK(f) ((int)offsetof(struct bpf_sk_lookup, f))
#define TV(f) ((int)offsetof(struct bpf_tcp_sock, f))

// Turns a host pointer into the 64-bit value that a program register holds, for passing in R1 and
// for comparing with a loaded pointer.
u64 addr_of(const void *p) { return (u64)(unsigned long)p; }

// Holds one crafted socket, packet and program, built afresh for each test, plus the helpers that
// turn a single context access into a runnable program. The members are public because the free
// function check_rules calls valid() from outside the class.
class filter_sock_ctx : public ::testing::Test {
public:
	// GoogleTest calls this once before the first test of the suite, so the boot is shared while
	// the records of SetUp are not.
	static void SetUpTestSuite() { ktest_process_boot(); }
	void SetUp() override
	{
		// calloc leaves unset fields at 0, so the values below are what tells a correct load from
		// one that hits an untouched field.
		tp = (struct tcp_sock *)calloc(1, sizeof(struct tcp_sock));
		skb = (struct sk_buff *)calloc(1, sizeof(struct sk_buff));
		shinfo = (struct skb_shared_info *)calloc(1, sizeof(struct skb_shared_info));
		// The same object serves as the plain socket and the TCP socket. Tests hand over tp as
		// either one and compare loaded socket pointers with addr_of(tp).
		struct sock *sk = tp;
		sk->skc_bound_dev_if = 4;
		sk->skc_family = 10;
		sk->sk_type = 1;
		sk->sk_protocol = 6;
		sk->sk_mark = 0x1234;
		sk->sk_priority = 7;
		sk->skc_rcv_saddr = 0x0a000002;
		sk->skc_daddr = 0x0a000001;
		sk->skc_num = 8080;
		sk->skc_dport = 0x1f91;
		sk->skc_state = 1;
		sk->skc_rx_queue_mapping = 3;
		sk->sk_txhash = 0x99;
		for (int i = 0; i < 16; i++) {
			// The local address runs from 0x40 to 0x4f and the remote one from 0x20 to 0x2f. No
			// two words are alike, so a rewrite that picks the wrong word or the wrong address
			// gives a different result.
			sk->skc_v6_rcv_saddr.s6_addr[i] = (u8)(0x40 + i);
			sk->skc_v6_daddr.s6_addr[i] = (u8)(0x20 + i);
		}
		tp->snd_cwnd = 10;
		tp->srtt_us = 800;
		tp->rtt_min.s[0].v = 55;
		tp->bpf_sock_ops_cb_flags = 0x3;
		tp->ecn_flags = 0x5;
		tp->snd_ssthresh = 20;
		tp->sacked_out = 2;
		// Both byte counters need more than 32 bits. A load of only four bytes would drop the top:
		// 0x1122334455 would come back as 0x22334455.
		tp->bytes_received = 0x1122334455ULL;
		tp->bytes_acked = 0x66778899aaULL;
		tp->delivered_ce = 9;
		tp->icsk_retransmits = 4;
		skb->len = 321;
		// Just a recognisable non-null address. The tests compare the pointer itself and no
		// program loads through it.
		skb->data = (unsigned char *)shinfo + 8;
		skb->protocol = 0x0608;
		// The shared info is found through the end pointer, so this line is what lets the
		// skb_hwtstamp rewrite reach shinfo->hwtstamps.
		skb->end = (unsigned char *)shinfo;
		shinfo->hwtstamps = 0x0102030405060708LL;
		// The TCP flags live in the control block inside the skb, so they need no record of their
		// own.
		TCP_SKB_CB(skb)->tcp_flags = 0x12;
		// The smallest valid program. Its body is never run here: valid() stores the attach type
		// in it, and the converters receive it as their program argument.
		prog = make({exit_insn()});
		ASSERT_NE(prog, nullptr);
	}
	void TearDown() override
	{
		bpf_prog_free(prog);
		free(tp);
		free(skb);
		free(shinfo);
	}

	// Runs a converter on one instruction and returns what it emitted. An empty vector means the
	// converter refused the access. The target size starts at 0 and is handed out only if the
	// caller asks for it.
	std::vector<struct bpf_insn> rewrite(convert_fn conv, int type, struct bpf_insn access, u32 *target = nullptr)
	{
		// The converter is not told how long this buffer is, so a rewrite must fit in 32
		// instructions.
		struct bpf_insn buf[32];
		u32 ts = 0;
		u32 n = conv(type, &access, buf, prog, &ts);
		if (target)
			*target = ts;
		return std::vector<struct bpf_insn>(buf, buf + n);
	}
	// "load field; exit" with R1 = ctx.
	u64 load(convert_fn conv, int off, u8 size, const void *ctx)
	{
		// The destination is R0, so the exit that follows returns the loaded field. The cast is
		// needed because an instruction holds a signed 16-bit offset.
		auto p = rewrite(conv, RD, ldx(size, R0, R1, (s16)off));
		// EXPECT rather than ASSERT, because the fatal GoogleTest macros can only be used in
		// functions that return void.
		EXPECT_FALSE(p.empty()) << "offset " << off;
		p.push_back(exit_insn());
		return run(p, addr_of(ctx));
	}
	// pre; the access; post; exit, with R1 = ctx and R2 = v.
	u64 run_access(convert_fn conv, int type, struct bpf_insn access, const void *ctx, u64 v,
		       std::vector<struct bpf_insn> pre, std::vector<struct bpf_insn> post)
	{
		// Only the access goes through the converter; pre and post are run as given. They plant
		// marker values in registers beforehand and choose what R0 returns afterwards, which is
		// how the tests see whether a borrowed register was restored.
		auto body = rewrite(conv, type, access);
		EXPECT_FALSE(body.empty());
		prog_t p = pre;
		p.insert(p.end(), body.begin(), body.end());
		p.insert(p.end(), post.begin(), post.end());
		p.push_back(exit_insn());
		return run(p, addr_of(ctx), v);
	}
	using prog_t = std::vector<struct bpf_insn>;

	// Asks the verifier table of a program type whether an access is allowed. Callers that want
	// the register type or field size pass their own info; otherwise a zeroed local one takes the
	// output and is dropped.
	bool valid(u32 type, u32 attach, int off, int size, int access, struct bpf_insn_access_aux *info = nullptr)
	{
		struct bpf_insn_access_aux local = {};
		// The rule functions read the attach type from the program, so it has to be set before the
		// call. It stays set on the shared program until the next call overwrites it.
		prog->expected_attach_type = attach;
		return bpf_verifier_ops_table[type]->is_valid_access(off, size, access, prog, info ? info : &local);
	}

	struct tcp_sock *tp = nullptr;
	struct sk_buff *skb = nullptr;
	struct skb_shared_info *shinfo = nullptr;
	struct bpf_prog *prog = nullptr;
};

// One row of an access table. size is in bytes here, unlike read_case, which holds an instruction
// size code. Tables whose rows don't depend on the attach type put 0 in attach.
struct rule {
	u32 attach;
	int off, size, access;
	bool valid;
};

// Uses EXPECT so that one wrong row doesn't hide the rest, and prints the whole row, since the
// failing line number is the same for all of them.
void check_rules(filter_sock_ctx *t, u32 type, const std::vector<rule> &rules)
{
	for (const rule &r : rules)
		EXPECT_EQ(t->valid(type, r.attach, r.off, r.size, r.access), r.valid)
			<< "type " << type << " attach " << r.attach << " off " << r.off << " size " << r.size << " access "
			<< r.access;
}

// ---- Access rules ----

TEST_F(filter_sock_ctx, socket_rules_by_attach_type)
{
	// The rows pair each allowed access with near misses. The source address and port are readable
	// only after a bind, and only for the matching family, while mark, priority and bound_dev_if
	// belong to create and release. The end rows probe the edges: 80 is the first offset past the
	// record, -4 lies before it, and mark + 2 with 4 bytes would straddle mark and priority.
	check_rules(this, CGROUP_SOCK,
		    {
			    {SOCK_CREATE, BS(mark), 4, WR, true},
			    {SOCK_RELEASE, BS(priority), 4, WR, true},
			    {SOCK_CREATE, BS(bound_dev_if), 4, RD, true},
			    {SOCK_CREATE, BS(mark), 2, WR, false},
			    {POST_BIND4, BS(mark), 4, RD, false},
			    {POST_BIND6, BS(bound_dev_if), 4, RD, false},
			    {POST_BIND4, BS(src_ip4), 4, RD, true},
			    {POST_BIND4, BS(src_ip4) + 3, 1, RD, true},
			    {POST_BIND4, BS(src_ip4), 4, WR, false},
			    {POST_BIND6, BS(src_ip4), 4, RD, false},
			    {SOCK_CREATE, BS(src_ip4), 4, RD, false},
			    {POST_BIND6, BS(src_ip6) + 12, 2, RD, true},
			    {POST_BIND4, BS(src_ip6), 4, RD, false},
			    {POST_BIND4, BS(src_port), 4, RD, true},
			    {POST_BIND6, BS(src_port), 2, RD, true},
			    {SOCK_CREATE, BS(src_port), 4, RD, false},
			    {SOCK_CREATE, BS(family), 4, RD, true},
			    {SOCK_CREATE, BS(family), 4, WR, false},
			    {POST_BIND4, BS(state), 1, RD, true},
			    // Narrow reads of a small field only at its first byte.
			    {SOCK_CREATE, BS(family) + 2, 2, RD, false},
			    {SOCK_CREATE, BS(rx_queue_mapping), 2, RD, true},
			    {SOCK_CREATE, BS(rx_queue_mapping) + 1, 1, RD, false},
			    {SOCK_CREATE, BS(mark), 2, RD, false},
			    // The remote port: 4 or 2 bytes at 48, a byte at 48 or 49, nothing at 50.
			    {SOCK_CREATE, BS(dst_port), 4, RD, true},
			    {SOCK_CREATE, BS(dst_port), 2, RD, true},
			    {SOCK_CREATE, BS(dst_port) + 1, 1, RD, true},
			    {SOCK_CREATE, 50, 2, RD, false},
			    {SOCK_CREATE, 51, 1, RD, false},
			    {SOCK_CREATE, BS(dst_ip6) + 6, 2, RD, true},
			    {SOCK_CREATE, BS(dst_ip4), 8, RD, false},
			    {SOCK_CREATE, 79, 1, RD, false},
			    {SOCK_CREATE, 80, 4, RD, false},
			    {SOCK_CREATE, -4, 4, RD, false},
			    {SOCK_CREATE, BS(mark) + 2, 4, RD, false},
		    });
}

TEST_F(filter_sock_ctx, socket_views_for_other_pointers)
{
	// These views are checked through their functions directly, without a program or attach type,
	// so a function pointer per row lets one loop cover all three. For the TCP view, 8-byte reads
	// pass on the two byte counters and fail on dsack_dups, and the counters in turn refuse 4
	// bytes.
	struct case_t {
		bpf_net_sock_access_fn *fn;
		int off, size, access;
		bool valid;
	} cases[] = {
		{bpf_sock_common_is_valid_access, BS(family), 4, RD, true},
		{bpf_sock_common_is_valid_access, BS(type), 4, RD, false},
		{bpf_sock_common_is_valid_access, BS(priority), 4, RD, false},
		{bpf_sock_common_is_valid_access, BS(src_ip4), 4, RD, true},
		{bpf_sock_common_is_valid_access, BS(rx_queue_mapping), 4, RD, true},
		{bpf_sock_common_is_valid_access, 80, 4, RD, false},
		{bpf_tcp_sock_is_valid_access, TV(snd_cwnd), 4, RD, true},
		{bpf_tcp_sock_is_valid_access, TV(snd_cwnd), 2, RD, false},
		{bpf_tcp_sock_is_valid_access, TV(bytes_received), 8, RD, true},
		{bpf_tcp_sock_is_valid_access, TV(bytes_received), 4, RD, false},
		{bpf_tcp_sock_is_valid_access, TV(bytes_acked), 8, RD, true},
		{bpf_tcp_sock_is_valid_access, TV(dsack_dups), 8, RD, false},
		{bpf_tcp_sock_is_valid_access, TV(icsk_retransmits), 4, RD, true},
		{bpf_tcp_sock_is_valid_access, 112, 4, RD, false},
		{bpf_tcp_sock_is_valid_access, TV(snd_cwnd), 4, WR, false},
		{bpf_xdp_sock_is_valid_access, 0, 4, RD, true},
		{bpf_xdp_sock_is_valid_access, 0, 2, RD, false},
		{bpf_xdp_sock_is_valid_access, 4, 4, RD, false},
	};
	for (const case_t &c : cases) {
		// Zeroed for every row, so nothing one check records can reach the next.
		struct bpf_insn_access_aux info = {};
		EXPECT_EQ(c.fn(c.off, c.size, c.access, &info), c.valid) << "off " << c.off << " size " << c.size;
	}
}

TEST_F(filter_sock_ctx, address_rules_by_attach_type)
{
	// Eight-byte accesses must be aligned within the record, not within the array. user_ip6 starts
	// at 8, so + 0 and + 8 pass while + 4 lands on 12 and fails. msg_src_ip6 starts at 44, so
	// there + 4 lands on 48 and passes. Address words and the port may be read in part, but a
	// store has to cover at least a whole word.
	check_rules(this, CGROUP_SOCK_ADDR,
		    {
			    {CONNECT6, SA(user_ip6), 8, WR, true},
			    {CONNECT6, SA(user_ip6) + 8, 8, WR, true},
			    {CONNECT6, SA(user_ip6) + 4, 8, WR, false},
			    {CONNECT6, SA(user_ip6) + 8, 8, RD, true},
			    {CONNECT6, SA(user_ip6) + 12, 4, WR, true},
			    {CONNECT6, SA(user_ip6) + 12, 2, WR, false},
			    {CONNECT6, SA(user_ip6) + 13, 1, RD, true},
			    {CONNECT6, SA(user_ip4), 4, RD, false},
			    {CONNECT6, SA(user_ip4), 4, WR, false},
			    {CONNECT4, SA(user_ip4), 4, WR, true},
			    {CONNECT4, SA(user_ip4), 8, RD, false},
			    {CONNECT4, SA(user_ip6), 4, RD, false},
			    {CONNECT4, SA(user_port), 4, WR, true},
			    {CONNECT4, SA(user_port) + 2, 2, RD, true},
			    {CONNECT4, SA(user_port), 2, WR, false},
			    {CONNECT4, SA(msg_src_ip4), 4, RD, false},
			    {SENDMSG4, SA(msg_src_ip4), 4, WR, true},
			    {SENDMSG6, SA(msg_src_ip6) + 4, 8, RD, true},
			    // The last two words of the source array would run past it.
			    {SENDMSG6, SA(msg_src_ip6) + 12, 8, RD, false},
			    {SENDMSG4, SA(msg_src_ip6), 4, RD, false},
			    {BIND6, SA(user_ip6), 4, RD, true},
			    {CONNECT4, SA(user_family), 4, RD, true},
			    {CONNECT4, SA(user_family), 4, WR, false},
			    {CONNECT4, SA(user_family), 2, RD, false},
			    {CONNECT4, SA(family), 4, RD, true},
			    {CONNECT4, SA(protocol), 4, WR, false},
			    {CONNECT4, SA(sk), 8, RD, true},
			    {CONNECT4, SA(sk), 8, WR, false},
			    // The upper half of the socket slot passes the plain rule but has no rewrite.
			    {CONNECT4, SA(sk) + 4, 4, RD, true},
			    {CONNECT4, 72, 4, RD, false},
			    {CONNECT4, SA(user_ip4) + 2, 4, RD, false},
		    });
	struct bpf_insn_access_aux info = {};
	// Being allowed is not enough: the check must also report the register type, since the
	// verifier uses it to treat the loaded value as a socket pointer and not as a plain number.
	ASSERT_TRUE(valid(CGROUP_SOCK_ADDR, CONNECT4, SA(sk), 8, RD, &info));
	EXPECT_EQ(info.reg_type, (u32)PTR_TO_SOCKET);
	u32 ts;
	EXPECT_TRUE(rewrite(sock_addr_convert_ctx_access, RD, ldx(BPF_W, R0, R1, SA(sk) + 4), &ts).empty());
}

TEST_F(filter_sock_ctx, event_rules)
{
	// Fields here are read at their full size, with skb_tcp_flags as the exception that may be
	// read narrowly from its first byte. The read of 2 bytes at 222 ends exactly at 224, inside
	// the record, and is still refused because it is a piece of the 8-byte timestamp.
	check_rules(this, SOCK_OPS,
		    {
			    {0, SO(reply), 4, WR, true},
			    {0, SO(sk_txhash), 4, WR, true},
			    {0, SO(replylong) + 4, 4, WR, false},
			    {0, SO(reply), 2, WR, false},
			    {0, SO(snd_cwnd), 4, WR, false},
			    {0, SO(op), 4, RD, true},
			    {0, SO(op), 1, RD, false},
			    {0, SO(bytes_received), 8, RD, true},
			    {0, SO(bytes_acked), 4, RD, false},
			    {0, SO(sk), 8, RD, true},
			    {0, SO(skb_data), 8, RD, true},
			    {0, SO(skb_data_end), 4, RD, false},
			    {0, SO(skb_hwtstamp), 8, RD, true},
			    {0, SO(skb_tcp_flags), 1, RD, true},
			    {0, SO(skb_tcp_flags), 2, RD, true},
			    {0, SO(skb_tcp_flags) + 1, 1, RD, false},
			    {0, SO(skb_len), 2, RD, false},
			    {0, SO(snd_cwnd), 8, RD, false},
			    {0, SO(sk) + 4, 4, RD, true},
			    {0, 224, 4, RD, false},
			    {0, 222, 2, RD, false},
		    });
	struct case_t {
		int off;
		u32 reg_type;
	} types[] = {
		{SO(sk), (u32)PTR_TO_SOCKET | (u32)PTR_MAYBE_NULL},
		{SO(skb_data), PTR_TO_PACKET},
		{SO(skb_data_end), PTR_TO_PACKET_END},
	};
	for (const case_t &c : types) {
		struct bpf_insn_access_aux info = {};
		ASSERT_TRUE(valid(SOCK_OPS, 0, c.off, 8, RD, &info));
		EXPECT_EQ(info.reg_type, c.reg_type) << c.off;
	}
}

TEST_F(filter_sock_ctx, message_reuseport_and_lookup_rules)
{
	// Message fields take no narrow access: 4-byte fields are read as 4 bytes and the pointers as
	// 8. Half of a pointer, as in data + 4, is refused here, unlike the sk slot of the two
	// preceding program types.
	check_rules(this, SK_MSG,
		    {
			    {0, MD(data), 8, RD, true},
			    {0, MD(data), 4, RD, false},
			    {0, MD(data) + 4, 4, RD, false},
			    {0, MD(data_end), 8, RD, true},
			    {0, MD(sk), 8, RD, true},
			    {0, MD(size), 4, RD, true},
			    {0, MD(size), 2, RD, false},
			    {0, MD(family), 4, WR, false},
			    {0, MD(remote_ip6) + 4, 4, RD, true},
			    {0, MD(local_port), 1, RD, false},
			    {0, 80, 4, RD, false},
		    });
	// The same table must hold under both attach types, including the read of migrating_sk.
	// eth_protocol stands for a 2-byte packet field, so 2 bytes at either half pass but a single
	// byte does not, while len, ip_protocol and bind_inany can be read by the byte or half word.
	for (u32 at : {39u, 40u})
		check_rules(this, SK_REUSEPORT,
			    {
				    {at, RU(eth_protocol), 2, RD, true},
				    {at, RU(eth_protocol) + 2, 2, RD, true},
				    {at, RU(eth_protocol) + 3, 1, RD, false},
				    {at, RU(eth_protocol), 4, RD, true},
				    {at, RU(len) + 1, 1, RD, true},
				    {at, RU(ip_protocol) + 2, 2, RD, true},
				    {at, RU(bind_inany) + 3, 1, RD, true},
				    {at, RU(hash), 4, RD, true},
				    {at, RU(hash), 2, RD, false},
				    {at, RU(pad), 4, RD, false},
				    {at, RU(sk), 8, RD, true},
				    {at, RU(migrating_sk), 8, RD, true},
				    {at, RU(migrating_sk), 4, RD, false},
				    {at, RU(data), 8, RD, true},
				    {at, RU(len), 4, WR, false},
				    {at, 56, 4, RD, false},
			    });
	// The remote port is a 2-byte field followed by 2 bytes of padding. A 4-byte read at the port
	// covers both and passes, but 4 bytes starting at the padding would run into the next field.
	// Offset 68 is the first one after ingress_ifindex.
	check_rules(this, SK_LOOKUP,
		    {
			    {0, LK(sk), 8, RD, true},
			    {0, LK(sk), 4, RD, false},
			    {0, LK(remote_port), 4, RD, true},
			    {0, LK(remote_port), 2, RD, true},
			    {0, LK(remote_port) + 1, 1, RD, true},
			    {0, LK(zero_padding), 2, RD, true},
			    {0, LK(zero_padding) + 1, 1, RD, true},
			    {0, LK(zero_padding), 4, RD, false},
			    {0, LK(family) + 2, 2, RD, true},
			    {0, LK(local_ip6) + 15, 1, RD, true},
			    {0, LK(ingress_ifindex), 4, RD, true},
			    {0, 68, 4, RD, false},
			    {0, LK(local_port), 4, WR, false},
			    {0, LK(sk), 8, WR, false},
		    });
	struct bpf_insn_access_aux info = {};
	ASSERT_TRUE(valid(SK_REUSEPORT, 39, RU(migrating_sk), 8, RD, &info));
	// The migrating socket can be absent, so the type carries the null flag and the program must
	// check it first.
	EXPECT_EQ(info.reg_type, (u32)PTR_TO_SOCK_COMMON | (u32)PTR_MAYBE_NULL);
	// Cleared so that the field size checked below can only come from the next call.
	info = {};
	ASSERT_TRUE(valid(SK_LOOKUP, 0, LK(remote_port), 4, RD, &info));
	// The read is 4 bytes wide but the field behind it has 2, and the verifier must be told the
	// smaller size.
	EXPECT_EQ(info.ctx_field_size, 2);
}

// ---- Rewrites ----

struct read_case {
	int off;
	// An instruction size code such as BPF_W, not a byte count.
	u8 size;
	// Compared with all 64 bits of R0, so a narrow field must also arrive with its upper bits
	// clear.
	u64 want;
};

TEST_F(filter_sock_ctx, socket_reads_and_writes)
{
	// src_port comes from skc_num and dst_port from skc_dport, and both come out as stored, with
	// no byte swap. dst_port appears with two sizes because the 4-byte read must give the same
	// 0x1f91 as the 2-byte one, with zeros from the padding.
	const read_case cases[] = {
		{BS(bound_dev_if), BPF_W, 4},
		{BS(family), BPF_W, 10},
		{BS(type), BPF_W, 1},
		{BS(protocol), BPF_W, 6},
		{BS(mark), BPF_W, 0x1234},
		{BS(priority), BPF_W, 7},
		{BS(src_ip4), BPF_W, 0x0a000002},
		{BS(src_port), BPF_W, 8080},
		{BS(dst_port), BPF_W, 0x1f91},
		{BS(dst_port), BPF_H, 0x1f91},
		{BS(dst_ip4), BPF_W, 0x0a000001},
		{BS(state), BPF_W, 1},
		{BS(rx_queue_mapping), BPF_W, 3},
	};
	for (const read_case &c : cases)
		EXPECT_EQ(load(bpf_sock_convert_ctx_access, c.off, c.size, tp), c.want) << "offset " << c.off;
	u32 word;
	// Copying the bytes gives the expected word in the byte order of the host, just as a load sees
	// it. Bytes 12 to 15 are 0x2c to 0x2f, which reads as 0x2f2e2d2c on a little-endian machine.
	memcpy(&word, &tp->skc_v6_daddr.s6_addr[12], 4);
	EXPECT_EQ(load(bpf_sock_convert_ctx_access, BS(dst_ip6) + 12, BPF_W, tp), word);
	memcpy(&word, &tp->skc_v6_rcv_saddr.s6_addr[4], 4);
	EXPECT_EQ(load(bpf_sock_convert_ctx_access, BS(src_ip6) + 4, BPF_W, tp), word);

	// 65535 in the 16-bit mapping means that no queue was recorded, and a program sees it as -1
	// across the full register. 65534 is the largest real value and must pass through unchanged,
	// so the pair pins the boundary.
	tp->skc_rx_queue_mapping = 65535;
	EXPECT_EQ(load(bpf_sock_convert_ctx_access, BS(rx_queue_mapping), BPF_W, tp), ~0ULL);
	tp->skc_rx_queue_mapping = 65534;
	EXPECT_EQ(load(bpf_sock_convert_ctx_access, BS(rx_queue_mapping), BPF_W, tp), 65534u);

	// The value arrives in R2. A store leaves R0 unset, so post gives it a value before the exit;
	// the result is checked in the socket and not in the return value.
	run_access(bpf_sock_convert_ctx_access, WR, stx(BPF_W, R1, R2, BS(mark)), tp, 0xabcd, {}, {mov64_imm(R0, 0)});
	EXPECT_EQ(tp->sk_mark, 0xabcdu);
	run_access(bpf_sock_convert_ctx_access, WR, st_imm(BPF_W, R1, BS(priority), 3), tp, 0, {}, {mov64_imm(R0, 0)});
	EXPECT_EQ(tp->sk_priority, 3u);
	run_access(bpf_sock_convert_ctx_access, WR, stx(BPF_W, R1, R2, BS(bound_dev_if)), tp, 9, {}, {mov64_imm(R0, 0)});
	EXPECT_EQ(tp->skc_bound_dev_if, 9);
}

// The context record together with the IPv6 objects it can point at. The record holds only
// pointers, so a test moves to IPv4 by repointing uaddr and t_ctx while the objects stay alive on
// its stack.
struct addr_fixture {
	struct bpf_sock_addr_kern kern = {};
	struct sockaddr_in6 sin6 = {};
	struct in6_addr src6 = {};
};

TEST_F(filter_sock_ctx, address_reads)
{
	addr_fixture a;
	a.kern.sk = tp;
	a.kern.uaddr = (struct sockaddr *)&a.sin6;
	a.kern.t_ctx = &a.src6;
	a.sin6.sin6_family = 10;
	a.sin6.sin6_port = 0x0900;
	// The destination and source bytes differ, so a load through uaddr can't be mistaken for one
	// through t_ctx.
	for (int i = 0; i < 16; i++) {
		a.sin6.sin6_addr.s6_addr[i] = (u8)(0x60 + i);
		a.src6.s6_addr[i] = (u8)(0x80 + i);
	}
	u32 w;
	u64 dw;
	EXPECT_EQ(load(sock_addr_convert_ctx_access, SA(user_family), BPF_W, &a.kern), 10u);
	EXPECT_EQ(load(sock_addr_convert_ctx_access, SA(user_port), BPF_W, &a.kern), 0x0900u);
	memcpy(&w, &a.sin6.sin6_addr.s6_addr[8], 4);
	EXPECT_EQ(load(sock_addr_convert_ctx_access, SA(user_ip6) + 8, BPF_W, &a.kern), w);
	// The 8-byte read must return both words in one load, so it is compared with the same 8 bytes
	// copied out directly.
	memcpy(&dw, &a.sin6.sin6_addr.s6_addr[8], 8);
	EXPECT_EQ(load(sock_addr_convert_ctx_access, SA(user_ip6) + 8, BPF_DW, &a.kern), dw);
	memcpy(&w, &a.src6.s6_addr[12], 4);
	EXPECT_EQ(load(sock_addr_convert_ctx_access, SA(msg_src_ip6) + 12, BPF_W, &a.kern), w);
	// family, type and protocol come from the socket and not from the user address, which is why
	// they match the values of SetUp.
	EXPECT_EQ(load(sock_addr_convert_ctx_access, SA(family), BPF_W, &a.kern), 10u);
	EXPECT_EQ(load(sock_addr_convert_ctx_access, SA(type), BPF_W, &a.kern), 1u);
	EXPECT_EQ(load(sock_addr_convert_ctx_access, SA(protocol), BPF_W, &a.kern), 6u);
	EXPECT_EQ(load(sock_addr_convert_ctx_access, SA(sk), BPF_DW, &a.kern), addr_of(tp));

	struct sockaddr_in sin = {};
	sin.sin_family = 2;
	sin.sin_addr.s_addr = 0x7f000001;
	struct in_addr src4 = {0x0a0a0a0a};
	// The same record now points at IPv4 objects. The address sits at byte 4 of sockaddr_in but at
	// byte 8 of sockaddr_in6, so user_ip4 and user_ip6 need different rewrites behind the same
	// pointer.
	a.kern.uaddr = (struct sockaddr *)&sin;
	a.kern.t_ctx = &src4;
	EXPECT_EQ(load(sock_addr_convert_ctx_access, SA(user_ip4), BPF_W, &a.kern), 0x7f000001u);
	EXPECT_EQ(load(sock_addr_convert_ctx_access, SA(msg_src_ip4), BPF_W, &a.kern), 0x0a0a0a0au);
}

TEST_F(filter_sock_ctx, address_stores_borrow_a_register_and_give_it_back)
{
	addr_fixture a;
	struct sockaddr_in sin = {};
	a.kern.uaddr = (struct sockaddr *)&sin;
	a.kern.sk = tp;

	// Source R9: R8 carries the pointer and comes back as it was.
	auto body = rewrite(sock_addr_convert_ctx_access, WR, stx(BPF_W, R1, R9, SA(user_port)));
	// Save the borrowed register in tmp_reg, load uaddr into it, store through it, then reload it.
	// The store needs a third register because R1 and R9 both hold live values.
	ASSERT_EQ(body.size(), 4u);
	// 0x5b1b is the value to store and 0x88 the marker. The marker must come back in R0, and
	// tmp_reg still holds the copy that was saved.
	prog_t p = {mov64_imm(R9, 0x5b1b), mov64_imm(R8, 0x88)};
	p.insert(p.end(), body.begin(), body.end());
	p.push_back(mov64_reg(R0, R8));
	p.push_back(exit_insn());
	EXPECT_EQ(run(p, addr_of(&a.kern)), 0x88u);
	EXPECT_EQ(sin.sin_port, 0x5b1b);
	EXPECT_EQ(a.kern.tmp_reg, 0x88u);

	// Base R9 and source R8: down to R7.
	body = rewrite(sock_addr_convert_ctx_access, WR, stx(BPF_W, R9, R8, SA(user_ip4)));
	// R9 takes over the context pointer before the rewritten store uses it as its base. With R9
	// and R8 both in use, the marker goes into R7.
	p = {mov64_reg(R9, R1), mov64_imm(R8, 0x01020304), mov64_imm(R7, 0x77)};
	p.insert(p.end(), body.begin(), body.end());
	p.push_back(mov64_reg(R0, R7));
	p.push_back(exit_insn());
	EXPECT_EQ(run(p, addr_of(&a.kern)), 0x77u);
	EXPECT_EQ(sin.sin_addr.s_addr, 0x01020304u);

	// An immediate: R9 is free whatever the source field says.
	run_access(sock_addr_convert_ctx_access, WR, st_imm(BPF_W, R1, SA(user_port), 0x1b5b), &a.kern, 0,
		   {mov64_imm(R9, 0x99)}, {mov64_reg(R0, R9)});
	EXPECT_EQ(sin.sin_port, 0x1b5b);
	// The saved copy shows that R9 really was the register borrowed; had another one been used, R9
	// would have kept 0x99 without being tested.
	EXPECT_EQ(a.kern.tmp_reg, 0x99u);

	// IPv6: an 8-byte store at 16 writes the last two words only.
	a.kern.uaddr = (struct sockaddr *)&a.sin6;
	run_access(sock_addr_convert_ctx_access, WR, stx(BPF_DW, R1, R2, SA(user_ip6) + 8), &a.kern,
		   0x1122334455667788ULL, {}, {mov64_imm(R0, 0)});
	u64 got;
	memcpy(&got, &a.sin6.sin6_addr.s6_addr[8], 8);
	EXPECT_EQ(got, 0x1122334455667788ULL);
	// The first eight bytes must still be 0, which catches a store that ignores the offset within
	// the address.
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(a.sin6.sin6_addr.s6_addr[i], 0) << i;

	// The sendmsg source goes through its own pointer.
	struct in_addr src4 = {0};
	a.kern.t_ctx = &src4;
	run_access(sock_addr_convert_ctx_access, WR, stx(BPF_W, R1, R2, SA(msg_src_ip4)), &a.kern, 0x0b0b0b0b, {},
		   {mov64_imm(R0, 0)});
	EXPECT_EQ(src4.s_addr, 0x0b0b0b0bu);
}

TEST_F(filter_sock_ctx, event_reads_of_a_full_socket_and_its_packet)
{
	struct bpf_sock_ops_kern k = {};
	k.sk = tp;
	k.op = 4;
	// The gate for fields that exist only on a full socket. With 0 here the TCP fields below would
	// read 0.
	k.is_fullsock = 1;
	k.args[2] = 0xa2;
	k.skb = skb;
	// A made-up address is enough, because the program only loads the pointer and never follows
	// it.
	k.skb_data_end = (void *)0x1000;
	u32 w;
	memcpy(&w, &tp->skc_v6_daddr.s6_addr[4], 4);
	const read_case cases[] = {
		{SO(op), BPF_W, 4},
		{SO(args) + 8, BPF_W, 0xa2},
		{SO(is_fullsock), BPF_W, 1},
		{SO(family), BPF_W, 10},
		{SO(remote_ip4), BPF_W, 0x0a000001},
		{SO(local_ip4), BPF_W, 0x0a000002},
		{SO(remote_ip6) + 4, BPF_W, w},
		{SO(remote_port), BPF_W, 0x1f91},
		{SO(local_port), BPF_W, 8080},
		{SO(state), BPF_W, 1},
		{SO(snd_cwnd), BPF_W, 10},
		{SO(srtt_us), BPF_W, 800},
		{SO(rtt_min), BPF_W, 55},
		{SO(bpf_sock_ops_cb_flags), BPF_W, 3},
		{SO(ecn_flags), BPF_W, 5},
		{SO(snd_ssthresh), BPF_W, 20},
		{SO(sacked_out), BPF_W, 2},
		{SO(sk_txhash), BPF_W, 0x99},
		{SO(bytes_received), BPF_DW, 0x1122334455ULL},
		{SO(bytes_acked), BPF_DW, 0x66778899aaULL},
		{SO(sk), BPF_DW, addr_of(tp)},
		{SO(skb_data), BPF_DW, addr_of(skb->data)},
		{SO(skb_data_end), BPF_DW, 0x1000},
		{SO(skb_len), BPF_W, 321},
		{SO(skb_tcp_flags), BPF_W, 0x12},
		{SO(skb_hwtstamp), BPF_DW, 0x0102030405060708ULL},
	};
	for (const read_case &c : cases)
		EXPECT_EQ(load(sock_ops_convert_ctx_access, c.off, c.size, &k), c.want) << "offset " << c.off;
	// Into the context register itself, R9 untouched.
	for (int off : {SO(snd_cwnd), SO(sk)}) {
		u64 want = off == SO(sk) ? addr_of(tp) : 10;
		// Destination and base are the same register, so it can't double as scratch for the
		// is_fullsock test: that would lose the context pointer before the socket is loaded. The
		// rewrite borrows another register instead, and the second run checks that R9 keeps its
		// marker.
		EXPECT_EQ(run_access(sock_ops_convert_ctx_access, RD, ldx(off == SO(sk) ? BPF_DW : BPF_W, R1, R1, (s16)off),
				     &k, 0, {}, {mov64_reg(R0, R1)}),
			  want);
		EXPECT_EQ(run_access(sock_ops_convert_ctx_access, RD, ldx(BPF_W, R1, R1, (s16)off), &k, 0,
				     {mov64_imm(R9, 0x909)}, {mov64_reg(R0, R9)}),
			  0x909u);
	}
	// Without a packet its fields read 0.
	k.skb = nullptr;
	for (int off : {SO(skb_len), SO(skb_tcp_flags), SO(skb_data)})
		EXPECT_EQ(load(sock_ops_convert_ctx_access, off, BPF_W, &k), 0u) << off;
	// This field takes two steps, from the packet to its shared info, so the null test has to come
	// before the first of them.
	EXPECT_EQ(load(sock_ops_convert_ctx_access, SO(skb_hwtstamp), BPF_DW, &k), 0u);
}

TEST_F(filter_sock_ctx, event_on_a_request_socket_reads_zero_and_writes_nothing)
{
	struct bpf_sock_ops_kern k = {};
	k.sk = tp;
	// The socket behind k.sk is still the fully populated one. A zero result therefore proves that
	// the flag was tested, since an ungated load would return 10 for snd_cwnd.
	k.is_fullsock = 0;
	for (int off : {SO(snd_cwnd), SO(rtt_min), SO(sk_txhash)})
		EXPECT_EQ(load(sock_ops_convert_ctx_access, off, BPF_W, &k), 0u) << off;
	EXPECT_EQ(load(sock_ops_convert_ctx_access, SO(bytes_acked), BPF_DW, &k), 0u);
	EXPECT_EQ(load(sock_ops_convert_ctx_access, SO(sk), BPF_DW, &k), 0u);
	// The common fields need no full socket.
	EXPECT_EQ(load(sock_ops_convert_ctx_access, SO(local_port), BPF_W, &k), 8080u);
	// Into the context register: 0, and the borrowed register (R8 when the base is R9) back.
	for (int off : {SO(snd_cwnd), SO(rtt_min), SO(sk)}) {
		u8 sz = off == SO(sk) ? BPF_DW : BPF_W;
		EXPECT_EQ(run_access(sock_ops_convert_ctx_access, RD, ldx(sz, R1, R1, (s16)off), &k, 0, {}, {mov64_reg(R0, R1)}),
			  0u)
			<< off;
		// On the path that skips the load, the rewrite still has to restore what it borrowed. The
		// base is R9 here, so the marker sits in R8.
		EXPECT_EQ(run_access(sock_ops_convert_ctx_access, RD, ldx(sz, R9, R9, (s16)off), &k, 0,
				     {mov64_reg(R9, R1), mov64_imm(R8, 0x808)}, {mov64_reg(R0, R8)}),
			  0x808u)
			<< off;
	}

	auto body = rewrite(sock_ops_convert_ctx_access, WR, stx(BPF_W, R1, R2, SO(sk_txhash)));
	// Save the borrowed register, load is_fullsock, jump if it is 0, load the socket pointer,
	// store, restore. The jump has to land on the restore and not past it, or a program on a
	// request socket would lose the register.
	EXPECT_EQ(body.size(), 6u);
	run_access(sock_ops_convert_ctx_access, WR, stx(BPF_W, R1, R2, SO(sk_txhash)), &k, 0x4242,
		   {mov64_imm(R9, 0x19)}, {mov64_reg(R0, R9)});
	// Still the value from SetUp: the store was skipped.
	EXPECT_EQ(tp->sk_txhash, 0x99u);
	k.is_fullsock = 1;
	// The same store with the flag set now reaches the socket, and R9 comes back on this path too.
	EXPECT_EQ(run_access(sock_ops_convert_ctx_access, WR, stx(BPF_W, R1, R2, SO(sk_txhash)), &k, 0x4242,
			     {mov64_imm(R9, 0x19)}, {mov64_reg(R0, R9)}),
		  0x19u);
	EXPECT_EQ(tp->sk_txhash, 0x4242u);
	run_access(sock_ops_convert_ctx_access, WR, st_imm(BPF_W, R1, SO(sk_txhash), 0x17), &k, 0, {mov64_imm(R9, 0x19)},
		   {mov64_imm(R0, 0)});
	EXPECT_EQ(tp->sk_txhash, 0x17u);
	run_access(sock_ops_convert_ctx_access, WR, stx(BPF_W, R1, R2, SO(reply)), &k, 0x31, {}, {mov64_imm(R0, 0)});
	EXPECT_EQ(k.reply, 0x31u);
	// reply lies in the context record itself, so that store borrows nothing. temp still holds the
	// R9 marker saved by the sk_txhash stores.
	EXPECT_EQ(k.temp, 0x19u);
}

TEST_F(filter_sock_ctx, message_reuseport_and_lookup_reads)
{
	unsigned char bytes[8];
	struct sk_msg msg = {};
	msg.data = bytes;
	msg.data_end = bytes + 8;
	msg.sg.size = 4096;
	msg.sk = tp;
	u32 w;
	memcpy(&w, &tp->skc_v6_rcv_saddr.s6_addr[8], 4);
	// data, data_end, size and sk come from the message, while family, addresses and ports are
	// read through msg.sk and so match the socket of SetUp.
	const read_case msg_cases[] = {
		{MD(data), BPF_DW, addr_of(bytes)},
		{MD(data_end), BPF_DW, addr_of(bytes + 8)},
		{MD(size), BPF_W, 4096},
		{MD(sk), BPF_DW, addr_of(tp)},
		{MD(family), BPF_W, 10},
		{MD(remote_ip4), BPF_W, 0x0a000001},
		{MD(local_ip6) + 8, BPF_W, w},
		{MD(remote_port), BPF_W, 0x1f91},
		{MD(local_port), BPF_W, 8080},
	};
	for (const read_case &c : msg_cases)
		EXPECT_EQ(load(sk_msg_convert_ctx_access, c.off, c.size, &msg), c.want) << "message offset " << c.off;

	// A second socket at a different address, so that a rewrite mixing up sk and migrating_sk
	// fails.
	struct tcp_sock *other = (struct tcp_sock *)calloc(1, sizeof(struct tcp_sock));
	struct sk_reuseport_kern r = {};
	r.skb = skb;
	r.sk = tp;
	r.migrating_sk = other;
	r.data_end = bytes;
	r.hash = 0xfeed;
	r.bind_inany = 1;
	// Three sources meet here: len, eth_protocol and data come from the packet, ip_protocol from
	// the socket, and the rest from the record.
	const read_case reuse_cases[] = {
		{RU(data), BPF_DW, addr_of(skb->data)},
		{RU(data_end), BPF_DW, addr_of(bytes)},
		{RU(len), BPF_W, 321},
		{RU(eth_protocol), BPF_W, 0x0608},
		{RU(ip_protocol), BPF_W, 6},
		{RU(bind_inany), BPF_W, 1},
		{RU(hash), BPF_W, 0xfeed},
		{RU(sk), BPF_DW, addr_of(tp)},
		{RU(migrating_sk), BPF_DW, addr_of(other)},
	};
	for (const read_case &c : reuse_cases)
		EXPECT_EQ(load(sk_reuseport_convert_ctx_access, c.off, c.size, &r), c.want) << "reuseport offset " << c.off;
	// The reads compared only its address, and nothing uses it after this point.
	free(other);

	struct in6_addr s6 = {}, d6 = {};
	for (int i = 0; i < 16; i++) {
		s6.s6_addr[i] = (u8)(0xa0 + i);
		d6.s6_addr[i] = (u8)(0xc0 + i);
	}
	struct bpf_sk_lookup_kern l = {};
	l.family = 10;
	l.protocol = 17;
	l.sport = 0x3412;
	l.dport = 7000;
	// Remote means the source side of the lookup and local the destination side. IPv4 addresses
	// are stored in the record by value, IPv6 ones through pointers, so the two need different
	// rewrites.
	l.v4.saddr = 0x01010101;
	l.v4.daddr = 0x02020202;
	l.v6.saddr = &s6;
	l.v6.daddr = &d6;
	l.selected_sk = tp;
	l.ingress_ifindex = 5;
	u32 s6w, d6w;
	memcpy(&s6w, &s6.s6_addr[4], 4);
	memcpy(&d6w, &d6.s6_addr[12], 4);
	// remote_port must read 0x3412 at both sizes, with the padding adding nothing to the wider
	// one. local_port is returned as the stored 7000.
	const read_case lookup_cases[] = {
		{LK(sk), BPF_DW, addr_of(tp)},
		{LK(family), BPF_W, 10},
		{LK(protocol), BPF_W, 17},
		{LK(remote_ip4), BPF_W, 0x01010101},
		{LK(local_ip4), BPF_W, 0x02020202},
		{LK(remote_ip6) + 4, BPF_W, s6w},
		{LK(local_ip6) + 12, BPF_W, d6w},
		{LK(remote_port), BPF_W, 0x3412},
		{LK(remote_port), BPF_H, 0x3412},
		{LK(zero_padding), BPF_H, 0},
		{LK(local_port), BPF_W, 7000},
		{LK(ingress_ifindex), BPF_W, 5},
	};
	for (const read_case &c : lookup_cases)
		EXPECT_EQ(load(sk_lookup_convert_ctx_access, c.off, c.size, &l), c.want) << "lookup offset " << c.off;
	// An IPv4 lookup carries no IPv6 addresses.
	l.v6.saddr = l.v6.daddr = nullptr;
	// The pointer must be tested before the word is loaded. Without that test this read would go
	// to address 4.
	EXPECT_EQ(load(sk_lookup_convert_ctx_access, LK(remote_ip6) + 4, BPF_W, &l), 0u);
	EXPECT_EQ(load(sk_lookup_convert_ctx_access, LK(local_ip6), BPF_W, &l), 0u);
	// The padding reads 0 whatever the register held.
	EXPECT_EQ(run_access(sk_lookup_convert_ctx_access, RD, ldx(BPF_H, R0, R1, LK(zero_padding)), &l, 0,
			     {}, {}),
		  0u);
	// No field begins at 68, so the converter emits nothing.
	EXPECT_EQ(rewrite(sk_lookup_convert_ctx_access, RD, ldx(BPF_W, R0, R1, 68)).size(), 0u);
}

TEST_F(filter_sock_ctx, tcp_and_xdp_socket_views)
{
	// The context is the socket itself here, with no event record in between, so these loads have
	// no is_fullsock test to pass.
	const read_case cases[] = {
		{TV(snd_cwnd), BPF_W, 10},	   {TV(srtt_us), BPF_W, 800},
		{TV(rtt_min), BPF_W, 55},	   {TV(snd_ssthresh), BPF_W, 20},
		{TV(ecn_flags), BPF_W, 5},	   {TV(sacked_out), BPF_W, 2},
		{TV(bytes_received), BPF_DW, 0x1122334455ULL},
		{TV(bytes_acked), BPF_DW, 0x66778899aaULL},
		{TV(delivered_ce), BPF_W, 9},	   {TV(icsk_retransmits), BPF_W, 4},
	};
	for (const read_case &c : cases)
		EXPECT_EQ(load(bpf_tcp_sock_convert_ctx_access, c.off, c.size, tp), c.want) << "offset " << c.off;
	struct xdp_sock xs = {};
	xs.queue_id = 0x1234;
	EXPECT_EQ(load(bpf_xdp_sock_convert_ctx_access, 0, BPF_W, &xs), 0x1234u);
}

} // namespace
