// The packet context of networking programs: the access rules of each
// type, and every rewrite run on the interpreter against a crafted
// buffer ("load field; exit" with R1 = the buffer).
#include <cstdlib>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/kcred.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/bpf_verifier_fixture.h"
#include <net/bpf_net_progs.h>
#include <net/flow_dissector.h>
#include <net/sock.h>
#include <uapi/bpf_ctx.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>

using namespace kbpf;

namespace {

// Register numbers for the hand-built programs: R0 carries the result out, R1 arrives holding the
// context, and R2 brings the value that a store writes.
constexpr u8 R0 = 0, R1 = 1, R2 = 2;
constexpr int RD = BPF_READ, WR = BPF_WRITE;
constexpr u32 SOCKET_FILTER = 1, SCHED_CLS = 3, SCHED_ACT = 4, CGROUP_SKB = 8, LWT_IN = 10, LWT_XMIT = 12,
	      SK_SKB = 14, LWT_SEG6LOCAL = 19, FLOW_DISSECTOR = 22;

// Offsets are taken in struct __sk_buff, the layout programs are written against, not in the
// kernel's sk_buff. The cast to int lets a row add to an offset and pass it on as a signed value.
#define OFF(f) ((int)offsetof(struct __sk_buff, f))

// Store of a constant: the value travels in imm and the source register is left 0, unlike stx,
// which takes its value from a register.
constexpr struct bpf_insn st_imm(u8 size, u8 dst, s16 off, s32 imm) { return raw(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }

// Shape shared by the rewriters under test. The return value is the number of instructions written
// to the output array, and 0 means the access has no rewrite.
typedef u32 (*convert_fn)(int, const struct bpf_insn *, struct bpf_insn *, struct bpf_prog *, u32 *);

// What one packet looks like to the rewritten loads.
struct crafted {
	// The buffer and the objects it points to are separate allocations, so a rewritten load has to
	// follow the real pointers to reach the device, socket and shared info.
	struct sk_buff *skb;
	struct net_device *dev;
	struct sock *sk;
	struct skb_shared_info *shinfo;
	u8 head[256];
};

// Fixture that builds one fully populated packet buffer and one small program for each test. Tests
// ask a converter for the rewrite of a single access, append an exit, run it on the interpreter,
// then compare R0 or the changed buffer with the values planted in SetUp.
class filter_ctx : public ::testing::Test {
public:
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_process_boot();
	}
	void SetUp() override
	{
		// calloc leaves the fields not set below at zero, including the timestamp kind bits, which
		// several expected values count on.
		c.skb = (struct sk_buff *)calloc(1, sizeof(struct sk_buff));
		c.dev = (struct net_device *)calloc(1, sizeof(struct net_device));
		c.sk = (struct sock *)calloc(1, sizeof(struct sock));
		c.shinfo = (struct skb_shared_info *)calloc(1, sizeof(struct skb_shared_info));
		struct sk_buff *skb = c.skb;
		skb->head = c.head;
		skb->data = c.head + 32;
		// 100 bytes in total with 40 outside the linear part leaves 60 linear bytes, so the packet
		// end that programs see is data + 60.
		skb->len = 100;
		skb->data_len = 40;
		// The GSO and hardware timestamp fields are reached through this pointer, so it has to
		// lead to the separately allocated shared info.
		skb->end = (unsigned char *)c.shinfo;
		skb->pkt_type = 3;
		skb->mark = 0x11223344;
		skb->queue_mapping = 5;
		skb->protocol = 0x0800;
		// The protocol and the tag share one word, vlan_all. The word is not zero here, which is
		// why vlan_present is expected to read 1.
		skb->vlan_proto = 0x88a8;
		skb->vlan_tci = 0x0123;
		skb->priority = 6;
		skb->skb_iif = 9;
		skb->dev = c.dev;
		c.dev->ifindex = 12;
		skb->tc_index = 0x77;
		skb->hash = 0xabcdef01;
		skb->napi_id = 7;
		skb->tstamp = 0x1122334455667788LL;
		skb->sk = c.sk;
		c.sk->skc_family = 10;
		c.sk->skc_daddr = 0x0a000001;
		c.sk->skc_rcv_saddr = 0x0a000002;
		c.sk->skc_dport = 0x1f90;
		c.sk->skc_num = 8080;
		// Each byte differs within and between the two addresses, so a rewrite that picks the
		// wrong word or swaps remote and local gives a visibly wrong value.
		for (int i = 0; i < 16; i++) {
			c.sk->skc_v6_daddr.s6_addr[i] = (u8)(0x20 + i);
			c.sk->skc_v6_rcv_saddr.s6_addr[i] = (u8)(0x40 + i);
		}
		c.shinfo->gso_segs = 3;
		c.shinfo->gso_size = 1400;
		c.shinfo->hwtstamps = 0x0102030405060708LL;
		struct bpf_skb_cb *cb = bpf_skb_cb(skb);
		cb->wire_len = 120;
		cb->tc_classid = 0x0002;
		// The 20 scratch bytes are the ones programs address as context offsets 48 to 67.
		for (int i = 0; i < 20; i++)
			cb->data[i] = (u8)(0xa0 + i);
		// Must follow the assignments to data, len and data_len, because the packet end stored in
		// the control block is worked out from them.
		bpf_compute_data_pointers(skb);
		// The instructions of this program are not what is tested. It is needed because the access
		// rules and converters read and set flags on it, and a fresh one per test keeps those
		// flags from leaking between tests.
		prog = kbpf::make({exit_insn()});
		ASSERT_NE(prog, nullptr);
	}
	void TearDown() override
	{
		// The packet bytes live inside the fixture object itself, so only the program and the four
		// calloc allocations are released.
		bpf_prog_free(prog);
		free(c.skb);
		free(c.dev);
		free(c.sk);
		free(c.shinfo);
	}

	// The rewrite of one access, with the kernel field size it reports.
	std::vector<struct bpf_insn> rewrite(convert_fn conv, int type, struct bpf_insn access, u32 *target = nullptr)
	{
		// The converter is not told how large this array is, so 32 slots must stay above the
		// length of the longest rewrite.
		struct bpf_insn buf[32];
		u32 ts = 0;
		u32 n = conv(type, &access, buf, prog, &ts);
		if (target)
			*target = ts;
		// A refused access returns n = 0 and so becomes an empty vector, which is what callers
		// test for.
		return std::vector<struct bpf_insn>(buf, buf + n);
	}
	// "load field; exit" run with R1 = ctx.
	u64 load(convert_fn conv, int off, u8 size, void *ctx)
	{
		// The destination is R0, so the loaded value is also the return value of the run. An empty
		// rewrite is reported but the bare exit still runs, so the number returned then means
		// nothing.
		auto p = rewrite(conv, RD, ldx(size, R0, R1, (s16)off));
		EXPECT_FALSE(p.empty()) << "offset " << off;
		p.push_back(exit_insn());
		return run(p, (u64)(unsigned long)ctx);
	}
	// "store R2 into field; exit" run with R1 = the buffer, R2 = v.
	void store(convert_fn conv, int off, u8 size, u64 v)
	{
		// The ASSERT below ends only this helper, so after a failed rewrite the calling test goes
		// on with an unchanged buffer.
		auto p = rewrite(conv, WR, stx(size, R1, R2, (s16)off));
		ASSERT_FALSE(p.empty()) << "offset " << off;
		// The rewritten store does not produce a result, so R0 is given a value before exit
		// returns it.
		p.push_back(mov64_imm(R0, 0));
		p.push_back(exit_insn());
		run(p, (u64)(unsigned long)c.skb, v);
	}
	void store_imm(convert_fn conv, int off, u8 size, s32 imm)
	{
		auto p = rewrite(conv, WR, st_imm(size, R1, (s16)off, imm));
		ASSERT_FALSE(p.empty()) << "offset " << off;
		p.push_back(mov64_imm(R0, 0));
		p.push_back(exit_insn());
		// No second argument is passed, since the value is already part of the instruction.
		run(p, (u64)(unsigned long)c.skb);
	}

	crafted c{};
	struct bpf_prog *prog = nullptr;
};

// The table is indexed by program type number, so the constants at the top must match the
// numbering of the kernel's types.
const struct bpf_verifier_ops *ops_of(u32 type) { return bpf_verifier_ops_table[type]; }

// One question to a type's rule: may a program of this type make this access, at this offset and
// size, in this direction?
struct access_case {
	u32 type;
	int off, size, access;
	bool valid;
};

// The answer of the type's rule, with the record it filled.
bool valid(const access_case &a, struct bpf_insn_access_aux *info, struct bpf_prog *prog)
{
	*info = {};
	// The record is cleared before each call, so nothing from an earlier row carries over. The
	// offset stays signed, which lets the -4 row reach the rule as a negative number.
	return ops_of(a.type)->is_valid_access(a.off, a.size, a.access, prog, info);
}

TEST_F(filter_ctx, access_rules_per_type)
{
	// Rows often come in pairs that differ in one property, so a wrong answer points at the check
	// behind it. For the scratch bytes 48 to 67, an 8-byte read at 56 ends at 64 and passes, one
	// at 64 would end at 72 and is refused, and one at 52 is not 8-byte aligned.
	const access_case cases[] = {
		// The common rule's bounds and alignment.
		{SOCKET_FILTER, -4, 4, RD, false},
		{SCHED_CLS, 192, 1, RD, false},
		{SOCKET_FILTER, 192, 4, RD, false},
		{SOCKET_FILTER, 2, 4, RD, false},
		{SOCKET_FILTER, OFF(len), 4, RD, true},
		{SOCKET_FILTER, OFF(len) + 3, 1, RD, true},
		{SOCKET_FILTER, OFF(len), 8, RD, false},
		{SOCKET_FILTER, OFF(protocol) + 2, 2, RD, true},
		{SCHED_CLS, OFF(protocol), 2, WR, false},
		{SCHED_CLS, OFF(mark), 2, WR, false},
		{SCHED_CLS, OFF(mark), 4, WR, true},
		// The scratch words: any size inside, 8 bytes only at 48 and 56.
		{SOCKET_FILTER, 48, 8, RD, true},
		{SOCKET_FILTER, 56, 8, RD, true},
		{SOCKET_FILTER, 52, 8, RD, false},
		{SOCKET_FILTER, 64, 8, RD, false},
		{SOCKET_FILTER, 64, 4, RD, true},
		{SOCKET_FILTER, 66, 2, WR, true},
		{SOCKET_FILTER, 67, 1, WR, true},
		{SK_SKB, 48, 4, RD, true},
		{SK_SKB, 48, 4, WR, false},
		// Per-type fields.
		{SOCKET_FILTER, OFF(mark), 4, WR, false},
		{SOCKET_FILTER, OFF(hash), 4, WR, false},
		{SOCKET_FILTER, OFF(tc_index), 4, WR, false},
		{SOCKET_FILTER, OFF(mark), 4, RD, true},
		{SOCKET_FILTER, OFF(data), 4, RD, false},
		{SOCKET_FILTER, OFF(tstamp), 8, RD, false},
		{SOCKET_FILTER, OFF(wire_len), 4, RD, false},
		{SOCKET_FILTER, OFF(family), 4, RD, false},
		{SOCKET_FILTER, OFF(tc_classid), 4, RD, false},
		{SK_SKB, OFF(mark), 4, RD, false},
		{SK_SKB, OFF(priority), 4, WR, true},
		{SK_SKB, OFF(tc_index), 4, WR, true},
		{SK_SKB, OFF(queue_mapping), 4, WR, false},
		{SK_SKB, OFF(queue_mapping), 4, RD, true},
		{SK_SKB, OFF(pkt_type), 4, RD, true},
		{SK_SKB, OFF(family), 4, RD, true},
		{SK_SKB, OFF(local_port), 4, RD, true},
		{SK_SKB, OFF(hwtstamp), 8, RD, false},
		{SCHED_CLS, OFF(tc_classid), 4, WR, true},
		{SCHED_CLS, OFF(queue_mapping), 4, WR, true},
		{SCHED_CLS, OFF(len), 4, WR, false},
		{SCHED_CLS, OFF(family), 4, RD, false},
		{SCHED_CLS, OFF(wire_len), 4, RD, true},
		{SCHED_CLS, OFF(data_meta), 4, RD, true},
		{SCHED_CLS, OFF(data), 2, RD, false},
		{SCHED_CLS, OFF(remote_ip4), 2, RD, false},
		{SCHED_ACT, OFF(tc_classid), 4, WR, true},
		{CGROUP_SKB, OFF(family), 4, RD, true},
		{CGROUP_SKB, OFF(remote_ip6) + 12, 4, RD, true},
		{CGROUP_SKB, OFF(remote_ip6) + 12, 2, RD, false},
		{CGROUP_SKB, OFF(data_meta), 4, RD, false},
		{CGROUP_SKB, OFF(tc_index), 4, WR, false},
		{CGROUP_SKB, OFF(queue_mapping), 4, WR, false},
		{CGROUP_SKB, OFF(mark), 4, WR, true},
		{CGROUP_SKB, OFF(hwtstamp), 8, RD, true},
		{CGROUP_SKB, OFF(wire_len), 4, RD, false},
		{LWT_IN, OFF(data), 4, RD, true},
		{LWT_IN, OFF(data), 4, WR, false},
		{LWT_IN, OFF(tstamp), 8, RD, false},
		{LWT_IN, OFF(hwtstamp), 8, RD, false},
		{LWT_XMIT, OFF(priority), 4, WR, true},
		{LWT_SEG6LOCAL, OFF(family), 4, RD, false},
		// 64-bit slots.
		{SCHED_CLS, OFF(tstamp), 8, WR, true},
		{SCHED_CLS, OFF(tstamp), 4, RD, false},
		{SCHED_CLS, OFF(hwtstamp), 8, RD, true},
		{SCHED_CLS, OFF(hwtstamp), 8, WR, false},
		{SCHED_CLS, OFF(hwtstamp), 4, RD, false},
		{SCHED_CLS, OFF(flow_keys), 8, RD, false},
		{SCHED_CLS, OFF(sk), 8, WR, false},
		{SCHED_CLS, OFF(sk), 4, RD, false},
		{SCHED_CLS, OFF(tstamp_type), 1, WR, false},
		{SCHED_CLS, OFF(tstamp_type) + 1, 1, RD, false},
		{SCHED_CLS, OFF(tstamp_type) + 3, 1, RD, false},
		{SOCKET_FILTER, OFF(tstamp_type), 1, RD, false},
		// The dissector's three fields.
		{FLOW_DISSECTOR, OFF(data), 4, RD, true},
		{FLOW_DISSECTOR, OFF(data_end), 4, RD, true},
		{FLOW_DISSECTOR, OFF(flow_keys), 8, RD, true},
		{FLOW_DISSECTOR, OFF(flow_keys), 4, RD, false},
		{FLOW_DISSECTOR, OFF(data), 2, RD, false},
		{FLOW_DISSECTOR, OFF(data_end), 8, RD, false},
		{FLOW_DISSECTOR, OFF(data), 4, WR, false},
		{FLOW_DISSECTOR, OFF(len), 4, RD, false},
		{FLOW_DISSECTOR, 192, 4, RD, false},
	};
	// Run as administrator so that a refusal comes from the type's field rules and not from a
	// lacking capability, which has a test of its own.
	as_user root(0, 0, cap(CAP_SYS_ADMIN));
	for (const access_case &a : cases) {
		struct bpf_insn_access_aux info;
		EXPECT_EQ(valid(a, &info, prog), a.valid)
			<< "type " << a.type << " off " << a.off << " size " << a.size << " access " << a.access;
	}
}

TEST_F(filter_ctx, register_types_and_field_sizes)
{
	// field_size is the width of the kernel-side field as reported to the verifier. The 2-byte
	// read at protocol + 2 reports 4, telling the verifier to load the whole word and cut the
	// wanted part out. Pointer and scratch rows report 0.
	struct case_t {
		u32 type;
		int off, size;
		u32 reg_type;
		int field_size;
	} cases[] = {
		{SCHED_CLS, OFF(data), 4, PTR_TO_PACKET, 0},
		{SCHED_CLS, OFF(data_end), 4, PTR_TO_PACKET_END, 0},
		{SCHED_CLS, OFF(data_meta), 4, PTR_TO_PACKET_META, 0},
		{SK_SKB, OFF(data), 4, PTR_TO_PACKET, 0},
		{SK_SKB, OFF(data_end), 4, PTR_TO_PACKET_END, 0},
		{CGROUP_SKB, OFF(data_end), 4, PTR_TO_PACKET_END, 0},
		{LWT_IN, OFF(data), 4, PTR_TO_PACKET, 0},
		{FLOW_DISSECTOR, OFF(flow_keys), 8, PTR_TO_FLOW_KEYS, 0},
		{FLOW_DISSECTOR, OFF(data), 4, PTR_TO_PACKET, 0},
		{FLOW_DISSECTOR, OFF(data_end), 4, PTR_TO_PACKET_END, 0},
		{SOCKET_FILTER, OFF(sk), 8, (u32)PTR_TO_SOCK_COMMON | (u32)PTR_MAYBE_NULL, 0},
		{SOCKET_FILTER, OFF(protocol) + 2, 2, SCALAR_VALUE, 4},
		{SOCKET_FILTER, OFF(len), 4, SCALAR_VALUE, 4},
		{SOCKET_FILTER, 48, 4, SCALAR_VALUE, 0},
		// The common rule lets a narrow read inside the socket slot through.
		{SOCKET_FILTER, OFF(sk) + 4, 4, SCALAR_VALUE, 4},
	};
	as_user root(0, 0, cap(CAP_SYS_ADMIN));
	for (const case_t &k : cases) {
		struct bpf_insn_access_aux info = {};
		// Preset to scalar, so the scalar rows hold whether the rule writes the type or leaves it
		// alone, while the pointer rows need the rule to change it.
		info.reg_type = SCALAR_VALUE;
		// Fatal on refusal, because the record's contents are only worth comparing for an accepted
		// access.
		ASSERT_TRUE(ops_of(k.type)->is_valid_access(k.off, k.size, RD, prog, &info)) << k.type << " " << k.off;
		EXPECT_EQ(info.reg_type, k.reg_type) << k.type << " " << k.off;
		EXPECT_EQ(info.ctx_field_size, k.field_size) << k.type << " " << k.off;
	}
}

TEST_F(filter_ctx, control_group_packet_pointers_and_stamp_writes_need_privilege)
{
	// CAP_BPF or CAP_SYS_ADMIN is enough by itself, while CAP_PERFMON is not. Reading the
	// timestamp and writing the mark need no capability.
	struct case_t {
		kernel_cap_t caps;
		int off, size, access;
		bool valid;
	} cases[] = {
		{0, OFF(data), 4, RD, false},
		{0, OFF(data_end), 4, RD, false},
		{0, OFF(tstamp), 8, WR, false},
		{0, OFF(tstamp), 8, RD, true},
		{0, OFF(mark), 4, WR, true},
		{cap(CAP_PERFMON), OFF(data), 4, RD, false},
		{cap(CAP_BPF), OFF(data), 4, RD, true},
		{cap(CAP_BPF), OFF(data_end), 4, RD, true},
		{cap(CAP_BPF), OFF(tstamp), 8, WR, true},
		{cap(CAP_SYS_ADMIN), OFF(data), 4, RD, true},
		{cap(CAP_SYS_ADMIN), OFF(tstamp), 8, WR, true},
	};
	for (const case_t &k : cases) {
		// Declared inside the loop so that each row runs under its own credentials.
		as_user who(0, 0, k.caps);
		struct bpf_insn_access_aux info = {};
		EXPECT_EQ(ops_of(CGROUP_SKB)->is_valid_access(k.off, k.size, k.access, prog, &info), k.valid)
			<< "caps " << k.caps << " off " << k.off << " access " << k.access;
	}
}

TEST_F(filter_ctx, looking_at_the_stamp_kind_marks_the_program_whatever_the_size)
{
	struct bpf_insn_access_aux info = {};
	// The steps share one program and the flag stays set once raised, so the cases expected to
	// leave it clear have to come before the first read that raises it.
	EXPECT_FALSE(ops_of(SOCKET_FILTER)->is_valid_access(OFF(tstamp_type), 1, RD, prog, &info));
	EXPECT_FALSE(prog->flags & bpf_prog::tstamp_type_access);
	EXPECT_FALSE(ops_of(SCHED_CLS)->is_valid_access(OFF(tstamp_type), 1, WR, prog, &info));
	EXPECT_FALSE(prog->flags & bpf_prog::tstamp_type_access) << "a write is no look";
	// The 4-byte read is refused, yet the flag is raised, so the rule marks the program before it
	// looks at the size.
	EXPECT_FALSE(ops_of(SCHED_CLS)->is_valid_access(OFF(tstamp_type), 4, RD, prog, &info));
	EXPECT_TRUE(prog->flags & bpf_prog::tstamp_type_access);
	// Cleared so that the next check proves the action type raises the flag itself. The cast keeps
	// the inverted mask at 16 bits.
	prog->flags &= (u16)~bpf_prog::tstamp_type_access;
	EXPECT_TRUE(ops_of(SCHED_ACT)->is_valid_access(OFF(tstamp_type), 1, RD, prog, &info));
	EXPECT_TRUE(prog->flags & bpf_prog::tstamp_type_access);
}

TEST_F(filter_ctx, every_read_rewrite_reads_the_buffer)
{
	// The zeros in the data, data_end, data_meta and sk rows are placeholders. Those addresses are
	// known only at run time and are filled in by the loop.
	struct case_t {
		int off;
		u8 size;
		u64 want;
	} cases[] = {
		{OFF(len), BPF_W, 100},
		{OFF(pkt_type), BPF_W, 3},
		{OFF(mark), BPF_W, 0x11223344},
		{OFF(queue_mapping), BPF_W, 5},
		{OFF(protocol), BPF_W, 0x0800},
		{OFF(vlan_present), BPF_W, 1},
		{OFF(vlan_tci), BPF_W, 0x0123},
		{OFF(vlan_proto), BPF_W, 0x88a8},
		{OFF(priority), BPF_W, 6},
		{OFF(ingress_ifindex), BPF_W, 9},
		{OFF(ifindex), BPF_W, 12},
		{OFF(tc_index), BPF_W, 0x77},
		{OFF(hash), BPF_W, 0xabcdef01},
		{OFF(tc_classid), BPF_W, 0x0002},
		{OFF(data), BPF_W, 0},
		{OFF(data_end), BPF_W, 0},
		{OFF(data_meta), BPF_W, 0},
		{OFF(napi_id), BPF_W, 7},
		{OFF(family), BPF_W, 10},
		{OFF(remote_ip4), BPF_W, 0x0a000001},
		{OFF(local_ip4), BPF_W, 0x0a000002},
		{OFF(remote_port), BPF_W, 0x1f90},
		{OFF(local_port), BPF_W, 8080},
		{OFF(tstamp), BPF_DW, 0x1122334455667788ULL},
		{OFF(wire_len), BPF_W, 120},
		{OFF(gso_segs), BPF_W, 3},
		{OFF(gso_size), BPF_W, 1400},
		{OFF(hwtstamp), BPF_DW, 0x0102030405060708ULL},
		{OFF(sk), BPF_DW, 0},
		{OFF(tstamp_type), BPF_B, 0},
	};
	struct sk_buff *skb = c.skb;
	u8 *data = skb->data;
	// Taken by value so the loop can replace the expected address without touching the table.
	for (case_t k : cases) {
		if (k.off == OFF(data))
			k.want = (u32)(unsigned long)data;
		if (k.off == OFF(data_end))
			k.want = (u32)(unsigned long)(data + 60);
		if (k.off == OFF(data_meta))
			k.want = (u32)(unsigned long)data;
		if (k.off == OFF(sk))
			k.want = (u32)(unsigned long)c.sk;
		// All three converters must agree on these fields, whether they handle a field themselves
		// or leave it to the common one. For data_end the stream version computes the end while
		// the others load the stored one, and both give data + 60.
		for (convert_fn conv : {bpf_convert_ctx_access, tc_cls_act_convert_ctx_access, sk_skb_convert_ctx_access})
			EXPECT_EQ(load(conv, k.off, k.size, skb), k.want) << "offset " << k.off;
	}
	// Each word of the IPv6 addresses, as the socket stores them.
	for (int w = 0; w < 4; w++) {
		// Word w covers address bytes 4w to 4w + 3, so w = 1 of the remote address is the bytes
		// 0x24 to 0x27. Copying them with memcpy gives the word in the same byte order as a direct
		// load.
		u32 rw, lw;
		memcpy(&rw, &c.sk->skc_v6_daddr.s6_addr[4 * w], 4);
		memcpy(&lw, &c.sk->skc_v6_rcv_saddr.s6_addr[4 * w], 4);
		EXPECT_EQ(load(bpf_convert_ctx_access, OFF(remote_ip6) + 4 * w, BPF_W, skb), rw);
		EXPECT_EQ(load(bpf_convert_ctx_access, OFF(local_ip6) + 4 * w, BPF_W, skb), lw);
	}
}

TEST_F(filter_ctx, reads_whose_answer_depends_on_the_buffer)
{
	struct sk_buff *skb = c.skb;
	// No accelerated tag: the whole word is zero.
	skb->vlan_all = 0;
	EXPECT_EQ(load(bpf_convert_ctx_access, OFF(vlan_present), BPF_W, skb), 0u);
	// A tag with a zero protocol still counts as present, since any nonzero content of the shared
	// word does.
	skb->vlan_tci = 1;
	EXPECT_EQ(load(bpf_convert_ctx_access, OFF(vlan_present), BPF_W, skb), 1u);
	// NAPI ids 0 and 1 are no receive context.
	for (u32 id : {0u, 1u, 2u, 3u}) {
		skb->napi_id = id;
		EXPECT_EQ(load(bpf_convert_ctx_access, OFF(napi_id), BPF_W, skb), id < 2 ? 0u : id);
	}
	// Every packet type value comes through whole.
	for (u32 t = 0; t < 8; t++) {
		skb->pkt_type = (u8)t;
		// Both flags are set so that a rewrite that failed to mask out neighbouring bits would
		// return more than t.
		skb->ignore_df = 1;
		skb->ooo_okay = 1;
		EXPECT_EQ(load(bpf_convert_ctx_access, OFF(pkt_type), BPF_W, skb), t);
	}
	// The timestamp kind: 1 only for a monotonic delivery time.
	skb->mono_delivery_time = 1;
	EXPECT_EQ(load(bpf_convert_ctx_access, OFF(tstamp_type), BPF_B, skb), 1u);
	skb->mono_delivery_time = 0;
	// Being at ingress must not by itself be taken for a delivery time, so this bit is set with
	// the monotonic bit clear.
	skb->tc_at_ingress = 1;
	EXPECT_EQ(load(bpf_convert_ctx_access, OFF(tstamp_type), BPF_B, skb), 0u);
	// Without a device the common form reads 0; the classifier's has no test.
	skb->dev = nullptr;
	EXPECT_EQ(load(bpf_convert_ctx_access, OFF(ifindex), BPF_W, skb), 0u);
	skb->dev = c.dev;
	// The third instruction is the null test between loading the device pointer and loading its
	// index. The classifier form goes straight from one load to the other.
	EXPECT_EQ(rewrite(bpf_convert_ctx_access, RD, ldx(BPF_W, R0, R1, OFF(ifindex))).size(), 3u);
	EXPECT_EQ(rewrite(tc_cls_act_convert_ctx_access, RD, ldx(BPF_W, R0, R1, OFF(ifindex))).size(), 2u);
}

TEST_F(filter_ctx, scratch_words_per_layout)
{
	struct sk_buff *skb = c.skb;
	// Two layouts of the same control block: classifiers and filters keep the scratch bytes in the
	// data member of bpf_skb_cb, stream parsers at their own offset. The same context offset 48
	// must therefore lead to different places.
	u8 *tc_area = bpf_skb_cb(skb)->data;
	u8 *stream_area = (u8 *)skb->cb + BPF_SK_SKB_CB_DATA_OFF;
	memset(skb->cb, 0, sizeof(skb->cb));
	for (int i = 0; i < 20; i++) {
		tc_area[i] = (u8)(0x10 + i);
	}
	for (int i = 0; i < 8; i++)
		stream_area[i] = (u8)(0xe0 + i);
	struct case_t {
		int off;
		u8 size;
		int len;
	} cases[] = {{48, BPF_W, 4}, {64, BPF_W, 4}, {48, BPF_DW, 8}, {56, BPF_DW, 8}, {51, BPF_B, 1}, {66, BPF_H, 2}};
	for (const case_t &k : cases) {
		// Expected values are copied from the block after both areas have been filled, so the
		// comparison holds even where the two areas overlap.
		u64 want = 0;
		memcpy(&want, tc_area + (k.off - 48), (size_t)k.len);
		EXPECT_EQ(load(bpf_convert_ctx_access, k.off, k.size, skb), want) << k.off;
	}
	u64 word = 0;
	memcpy(&word, stream_area, 4);
	EXPECT_EQ(load(sk_skb_convert_ctx_access, 48, BPF_W, skb), word) << "stream parsers' area starts the block";
	// Converting a scratch access records on the program that it uses the control block, both in
	// its flags and in its aux data. The run itself is never handed the program.
	EXPECT_TRUE(prog->flags & bpf_prog::cb_access);
	EXPECT_TRUE(prog->aux->cb_access);

	// Stores, register and immediate, land in the area and nowhere else.
	u8 before[sizeof(skb->cb)];
	// Snapshot of the whole control block, taken before the first store and later patched with
	// only the bytes the stores should change.
	memcpy(before, skb->cb, sizeof(before));
	// Context offset 52 is scratch byte 4, because the area begins at 48. In the same way, offset
	// 67 below is byte 19, the last one.
	store(bpf_convert_ctx_access, 52, BPF_W, 0xdeadbeef);
	u32 got;
	memcpy(&got, tc_area + 4, 4);
	EXPECT_EQ(got, 0xdeadbeefu);
	store_imm(bpf_convert_ctx_access, 67, BPF_B, 0x5a);
	EXPECT_EQ(tc_area[19], 0x5a);
	// Five bytes are patched in: four for the word store and one for the byte store. Comparing the
	// full block then also covers the other members kept beside the scratch area.
	memcpy(before + offsetof(struct bpf_skb_cb, data) + 4, tc_area + 4, 4);
	before[offsetof(struct bpf_skb_cb, data) + 19] = 0x5a;
	EXPECT_EQ(memcmp(before, skb->cb, sizeof(before)), 0) << "nothing else changed";
}

TEST_F(filter_ctx, stream_parsers_compute_the_linear_end)
{
	struct sk_buff *skb = c.skb;
	// Wiping the stored end proves that the stream version does not read it: it still returns data
	// + 60, from 100 - 40.
	bpf_skb_cb(skb)->data_end = nullptr;
	EXPECT_EQ(load(sk_skb_convert_ctx_access, OFF(data_end), BPF_W, skb), (u32)(unsigned long)(skb->data + 60));
	// With nothing outside the linear part, the end moves to data + 100 although no one has
	// refreshed the stored pointer.
	skb->data_len = 0;
	EXPECT_EQ(load(sk_skb_convert_ctx_access, OFF(data_end), BPF_W, skb), (u32)(unsigned long)(skb->data + 100));
	EXPECT_EQ(load(bpf_convert_ctx_access, OFF(data_end), BPF_W, skb), 0u) << "the others read the stored end";
}

TEST_F(filter_ctx, writes)
{
	struct sk_buff *skb = c.skb;
	store(bpf_convert_ctx_access, OFF(mark), BPF_W, 0x55);
	EXPECT_EQ(skb->mark, 0x55u);
	store_imm(bpf_convert_ctx_access, OFF(priority), BPF_W, 4);
	EXPECT_EQ(skb->priority, 4u);
	store(bpf_convert_ctx_access, OFF(tc_index), BPF_W, 0x1234);
	EXPECT_EQ(skb->tc_index, 0x1234);
	store(tc_cls_act_convert_ctx_access, OFF(tc_classid), BPF_W, 0xbeef);
	EXPECT_EQ(bpf_skb_cb(skb)->tc_classid, 0xbeef);

	// 65535 and above mean "no mapping": the buffer keeps its own.
	struct case_t {
		// v is the value the program writes and want is what the buffer holds afterwards, starting
		// from 5. So 65534 is stored, while 65535 leaves the 5 in place.
		u64 v;
		u16 want;
	} qm[] = {{65534, 65534}, {65535, 5}, {65536, 5}, {0xffffffffULL, 5}, {0, 0}};
	for (const case_t &k : qm) {
		// Reset before each store, since an earlier row may have changed the mapping and a skipped
		// store can only be recognised by the 5 surviving.
		skb->queue_mapping = 5;
		store(bpf_convert_ctx_access, OFF(queue_mapping), BPF_W, k.v);
		EXPECT_EQ(skb->queue_mapping, k.want) << k.v;
		skb->queue_mapping = 5;
		// 0xffffffff becomes the immediate -1, so the limit has to be checked on the unsigned
		// value for the mapping to be left alone.
		store_imm(bpf_convert_ctx_access, OFF(queue_mapping), BPF_W, (s32)(u32)k.v);
		EXPECT_EQ(skb->queue_mapping, k.want) << "immediate " << k.v;
	}
	// The value of an immediate is known while rewriting, so the range check needs no run-time
	// code. The dropped store becomes a jump of offset 0, which does nothing, because returning no
	// instructions would mean a refused access.
	auto nop = rewrite(bpf_convert_ctx_access, WR, st_imm(BPF_W, R1, OFF(queue_mapping), 65535));
	ASSERT_EQ(nop.size(), 1u);
	EXPECT_EQ(nop[0].code, BPF_JMP | BPF_JA);
	EXPECT_EQ((s16)nop[0].off, 0);
}

TEST_F(filter_ctx, timestamps_without_and_with_the_kind)
{
	struct sk_buff *skb = c.skb;
	const u64 stamp = 0x1122334455667788ULL;
	// The stamp is hidden as 0 in just one case: a monotonic delivery time, seen at ingress, by a
	// program that has not looked at the kind. Changing any one of the three gives the real stamp.
	struct case_t {
		bool mono, ingress, flag;
		u64 want;
	} reads[] = {
		{true, true, false, 0},	     {true, false, false, stamp}, {false, true, false, stamp},
		{false, false, false, stamp}, {true, true, true, stamp},
	};
	for (const case_t &k : reads) {
		skb->mono_delivery_time = k.mono;
		skb->tc_at_ingress = k.ingress;
		if (k.flag)
			prog->flags |= bpf_prog::tstamp_type_access;
		else
			prog->flags &= (u16)~bpf_prog::tstamp_type_access;
		EXPECT_EQ(load(tc_cls_act_convert_ctx_access, OFF(tstamp), BPF_DW, skb), k.want)
			<< k.mono << k.ingress << k.flag;
	}
	// Relies on the last row having left the flag set: a program that knows the kind gets a single
	// plain load. With the flag cleared below, the same read takes six instructions.
	EXPECT_EQ(rewrite(bpf_convert_ctx_access, RD, ldx(BPF_DW, R0, R1, OFF(tstamp))).size(), 1u);
	prog->flags &= (u16)~bpf_prog::tstamp_type_access;
	EXPECT_EQ(rewrite(bpf_convert_ctx_access, RD, ldx(BPF_DW, R0, R1, OFF(tstamp))).size(), 6u);

	// A stamp written at ingress is an arrival time again; elsewhere the kind stays.
	for (bool ingress : {true, false}) {
		// Set again before each store, because a store at ingress clears it and the second store
		// would otherwise prove nothing.
		skb->mono_delivery_time = 1;
		skb->tc_at_ingress = ingress;
		store(tc_cls_act_convert_ctx_access, OFF(tstamp), BPF_DW, 0x99);
		EXPECT_EQ(skb->tstamp, 0x99);
		EXPECT_EQ((int)skb->mono_delivery_time, ingress ? 0 : 1);
		EXPECT_EQ((bool)skb->tc_at_ingress, ingress);
		skb->mono_delivery_time = 1;
		// The 32-bit immediate must be sign-extended to fill the 64-bit field, so -2 has to arrive
		// as -2.
		store_imm(tc_cls_act_convert_ctx_access, OFF(tstamp), BPF_DW, -2);
		EXPECT_EQ(skb->tstamp, -2);
		EXPECT_EQ((int)skb->mono_delivery_time, ingress ? 0 : 1);
	}
	prog->flags |= bpf_prog::tstamp_type_access;
	skb->mono_delivery_time = 1;
	skb->tc_at_ingress = 1;
	// The same ingress store as before, but with the flag raised it must write the stamp and leave
	// the kind bit alone.
	store(tc_cls_act_convert_ctx_access, OFF(tstamp), BPF_DW, 0x77);
	EXPECT_EQ(skb->tstamp, 0x77);
	EXPECT_EQ((int)skb->mono_delivery_time, 1) << "a program that knows the kind keeps it";
}

TEST_F(filter_ctx, the_dissector_reads_its_own_record)
{
	// An invented address that is only compared and not dereferenced, so nothing needs to exist
	// there.
	struct bpf_flow_keys *keys = (struct bpf_flow_keys *)(void *)0x1000;
	u8 bytes[64];
	// Here the context is this record and not a packet buffer. Its data pointers lead into a local
	// array, away from the crafted buffer's own, so reading the wrong record would show.
	struct bpf_flow_dissector d = {keys, c.skb, bytes + 4, bytes + 40};
	EXPECT_EQ(load(flow_dissector_convert_ctx_access, OFF(data), BPF_W, &d), (u32)(unsigned long)(bytes + 4));
	EXPECT_EQ(load(flow_dissector_convert_ctx_access, OFF(data_end), BPF_W, &d), (u32)(unsigned long)(bytes + 40));
	EXPECT_EQ(load(flow_dissector_convert_ctx_access, OFF(flow_keys), BPF_DW, &d), 0x1000u);
	// The two contexts do not mix: the dissector has no rewrite for len, and the common converter
	// has none for flow_keys.
	EXPECT_TRUE(rewrite(flow_dissector_convert_ctx_access, RD, ldx(BPF_W, R0, R1, OFF(len))).empty());
	EXPECT_TRUE(rewrite(bpf_convert_ctx_access, RD, ldx(BPF_DW, R0, R1, OFF(flow_keys))).empty());
}

// ---- Through the verifier ----

kbpf_verifier::outcome check(u32 type, prog p, kernel_cap_t caps = kbpf_verifier::ROOT, bool keep = false)
{
	// Runs a program through the whole verifier instead of calling a rule or converter directly.
	// With keep set, the outcome holds the accepted program and the caller has to free it.
	kbpf_verifier::load l;
	l.insns = std::move(p);
	l.type = type;
	l.caps = caps;
	return kbpf_verifier::check(l, keep);
}

TEST_F(filter_ctx, narrow_reads_through_the_verifier)
{
	// The upper half of the protocol word, as a program compiled for this target reads it.
	auto o = check(SOCKET_FILTER, {ldx(BPF_H, R0, R1, OFF(protocol) + 2), exit_insn()}, kbpf_verifier::ROOT, true);
	ASSERT_EQ(o.err, 0) << o.log;
	// Runs the instructions as the verifier left them, including what it added to narrow the
	// full-word load. They are copied into a vector for the interpreter, and the program is freed
	// only after the run.
	u64 got = run(std::vector<struct bpf_insn>(o.prog->insns, o.prog->insns + o.prog->insn_count),
		      (u64)(unsigned long)c.skb);
	bpf_prog_free(o.prog);
	EXPECT_EQ(got, 0x0800u);

	o = check(SCHED_CLS, {st_imm(BPF_H, R1, OFF(protocol), 1), mov64_imm(R0, 0), exit_insn()});
	EXPECT_EQ(o.err, -EACCES);
	EXPECT_EQ(o.last, "invalid bpf_context access off=16 size=2");

	// A narrow read inside the socket slot passes the rule but has no rewrite.
	o = check(SCHED_CLS, {ldx(BPF_W, R0, R1, OFF(sk) + 4), exit_insn()});
	// The error is -EINVAL and not -EACCES because the access rule had already accepted the read.
	// The failure comes later, when the converter produces no instructions for it.
	EXPECT_EQ(o.err, -EINVAL);
	EXPECT_NE(o.log.find("bpf verifier is misconfigured"), std::string::npos) << o.log;
}

TEST_F(filter_ctx, socket_filters_write_the_scratch_words_only)
{
	auto o = check(SOCKET_FILTER, {st_imm(BPF_W, R1, 48, 1), mov64_imm(R0, 0), exit_insn()});
	EXPECT_EQ(o.err, 0) << o.log;
	o = check(SOCKET_FILTER, {st_imm(BPF_W, R1, OFF(mark), 1), mov64_imm(R0, 0), exit_insn()});
	EXPECT_EQ(o.err, -EACCES);
	EXPECT_EQ(o.last, "invalid bpf_context access off=8 size=4");
	o = check(SK_SKB, {ldx(BPF_W, R0, R1, OFF(mark)), exit_insn()});
	EXPECT_EQ(o.err, -EACCES);
	// Both loads use the same program and differ only in capabilities. R0 is overwritten with 1 so
	// that the program does not return the packet pointer it has just read.
	o = check(CGROUP_SKB, {ldx(BPF_W, R0, R1, OFF(data)), mov64_imm(R0, 1), exit_insn()}, 0);
	EXPECT_EQ(o.err, -EACCES);
	o = check(CGROUP_SKB, {ldx(BPF_W, R0, R1, OFF(data)), mov64_imm(R0, 1), exit_insn()}, cap(CAP_BPF));
	EXPECT_EQ(o.err, 0) << o.log;
}

// The legacy packet loads exist for socket filters and classifiers only.
TEST_F(filter_ctx, legacy_packet_loads_per_type)
{
	for (u32 type : {SOCKET_FILTER, SCHED_CLS, SCHED_ACT, CGROUP_SKB, LWT_IN, SK_SKB, LWT_XMIT}) {
		// Legacy packet loads take the buffer implicitly from R6, so the context is moved there
		// first. The loaded byte lands in R0 and serves as the return value.
		auto o = check(type, {mov64_reg(6, R1), raw(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0), exit_insn()});
		if (type == SOCKET_FILTER || type == SCHED_CLS || type == SCHED_ACT) {
			EXPECT_EQ(o.err, 0) << type << o.log;
		} else {
			EXPECT_EQ(o.err, -EINVAL) << type;
			EXPECT_EQ(o.last, "BPF_LD_[ABS|IND] instructions not allowed for this program type") << type;
		}
	}
}

} // namespace
