// The instruction printer: one golden line per class and mode, the call
// naming and immediate hooks, pointer hiding of map loads, and the helper
// names by id.
#include <set>
#include "ktest.h"
#include <zelvo/bpf_insn_printer.h>
#include <zelvo/filter.h>
#include <zelvo/sprintf.h>

namespace {

// Passed to the printer as its private pointer. The call count lets print() check that a whole
// line arrives in a single call, which the joined text alone could not show.
struct capture {
	std::string text;
	int calls = 0;
};

// priv must point at a live capture. Text is appended, so a line printed in several pieces would
// still read correctly and only the count would give it away.
__printf(2, 3) void capture_print(void *priv, const char *fmt, ...)
{
	auto *c = (capture *)priv;
	// vsnprintf cuts a piece at 255 characters plus the terminator, so a longer expected line
	// would never match.
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	c->text += buf;
	c->calls++;
}

// The arguments follow the order of the instruction's fields. It is constexpr and starts from a
// zeroed instruction, so nothing is left unset.
constexpr struct bpf_insn ins(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn insn = {};
	insn.code = code;
	// The destination goes in the high four bits and the source in the low four: dst 1 and src 2
	// give 0x12, and dst 9 with src 10 gives 0x9a. Both must be below 16, or they spill into each
	// other or get cut off.
	insn.regs = (u8)(dst << 4 | src);
	insn.off = off;
	insn.imm = imm;
	return insn;
}

// Prints one instruction (with a second slot for 64-bit loads) and
// checks that it took exactly one print call.
std::string print(const struct bpf_insn *insn, bool leaks = false, bpf_insn_call_name_fn call = nullptr,
		  bpf_insn_imm_text_fn imm = nullptr)
{
	capture c;
	// The initialiser is positional: print callback, call-name hook, immediate hook, private
	// pointer. With a null hook the printer uses its own text.
	struct bpf_insn_cbs cbs = { capture_print, call, imm, &c };
	print_bpf_insn(&cbs, insn, leaks);
	EXPECT_EQ(c.calls, 1) << c.text;
	return c.text;
}

// Pads the instruction with a zeroed second slot, so that the printer may look at the next slot
// whatever the opcode is.
std::string print1(struct bpf_insn insn, bool leaks = false)
{
	struct bpf_insn two[2] = { insn, ins(0, 0, 0, 0, 0) };
	return print(two, leaks);
}

TEST(bpf_insn_printer, golden_lines)
{
	// The offset field selects variants for some opcodes only. For 0x3f, offset 1 prints "s/=" and
	// offset 0 prints "/="; for 0xbf, offsets 8, 16 and 32 print a sign-extending cast. Additions
	// ignore it, so 0x0f with offset 8 or 1 is still a plain "+=".
	struct {
		struct bpf_insn insn;
		// The complete output including the newline. Forms the printer rejects give a BUG line,
		// which has no opcode prefix in parentheses.
		const char *line;
	} cases[] = {
		// Arithmetic, 64- and 32-bit.
		{ ins(0x07, 1, 0, 0, 5), "(07) r1 += 5\n" },
		{ ins(0xb4, 1, 0, 0, -1), "(b4) w1 = -1\n" },
		{ ins(0xbf, 1, 2, 0, 0), "(bf) r1 = r2\n" },
		{ ins(0xbf, 1, 2, 8, 0), "(bf) r1 = (s8)r2\n" },
		{ ins(0xbf, 1, 2, 16, 0), "(bf) r1 = (s16)r2\n" },
		{ ins(0xbf, 1, 2, 32, 0), "(bf) r1 = (s32)r2\n" },
		{ ins(0xbc, 1, 2, 8, 0), "(bc) w1 = (s8)w2\n" },
		{ ins(0x0f, 3, 4, 8, 0), "(0f) r3 += r4\n" },
		{ ins(0x3f, 1, 2, 1, 0), "(3f) r1 s/= r2\n" },
		{ ins(0x3f, 1, 2, 0, 0), "(3f) r1 /= r2\n" },
		{ ins(0x9c, 1, 2, 1, 0), "(9c) w1 s%= w2\n" },
		{ ins(0x37, 1, 0, 1, 3), "(37) r1 s/= 3\n" },
		{ ins(0x0f, 1, 2, 1, 0), "(0f) r1 += r2\n" },
		{ ins(0xc7, 1, 0, 0, 3), "(c7) r1 s>>= 3\n" },
		{ ins(0xac, 9, 10, 0, 0), "(ac) w9 ^= w10\n" },
		{ ins(0x87, 1, 0, 0, 0), "(87) r1 = -r1\n" },
		{ ins(0x84, 2, 0, 0, 0), "(84) w2 = -w2\n" },
		{ ins(0xd7, 1, 0, 0, 16), "(d7) r1 = bswap16 r1\n" },
		{ ins(0xdc, 1, 0, 0, 32), "(dc) r1 = be32 r1\n" },
		{ ins(0xd4, 3, 0, 0, 64), "(d4) r3 = le64 r3\n" },
		// Stores.
		{ ins(0x63, 10, 1, -4, 0), "(63) *(u32 *)(r10 -4) = r1\n" },
		{ ins(0x7b, 10, 1, -8, 0), "(7b) *(u64 *)(r10 -8) = r1\n" },
		{ ins(0x6b, 2, 3, 6, 0), "(6b) *(u16 *)(r2 +6) = r3\n" },
		{ ins(0x62, 10, 0, -4, 7), "(62) *(u32 *)(r10 -4) = 7\n" },
		{ ins(0x72, 1, 0, 2, -1), "(72) *(u8 *)(r1 +2) = -1\n" },
		{ ins(0xc2, 0, 0, 0, 0), "(c2) nospec\n" },
		{ ins(0x22, 0, 0, 0, 0), "BUG_st_22\n" },
		// Atomics.
		{ ins(0xc3, 1, 2, 0, 0x00), "(c3) lock *(u32 *)(r1 +0) += r2\n" },
		{ ins(0xdb, 1, 2, 8, 0x40), "(db) lock *(u64 *)(r1 +8) |= r2\n" },
		{ ins(0xdb, 1, 2, 8, 0x50), "(db) lock *(u64 *)(r1 +8) &= r2\n" },
		{ ins(0xc3, 1, 2, -8, 0xa0), "(c3) lock *(u32 *)(r1 -8) ^= r2\n" },
		{ ins(0xdb, 1, 2, 0, 0x01), "(db) r2 = atomic64_fetch_add((u64 *)(r1 +0), r2)\n" },
		{ ins(0xc3, 1, 3, 4, 0x41), "(c3) r3 = atomic_fetch_or((u32 *)(r1 +4), r3)\n" },
		{ ins(0xc3, 1, 3, 4, 0x51), "(c3) r3 = atomic_fetch_and((u32 *)(r1 +4), r3)\n" },
		{ ins(0xdb, 1, 3, 4, 0xa1), "(db) r3 = atomic64_fetch_xor((u64 *)(r1 +4), r3)\n" },
		{ ins(0xc3, 1, 2, 8, 0xf1), "(c3) r0 = atomic_cmpxchg((u32 *)(r1 +8), r0, r2)\n" },
		{ ins(0xdb, 1, 2, 8, 0xf1), "(db) r0 = atomic64_cmpxchg((u64 *)(r1 +8), r0, r2)\n" },
		{ ins(0xdb, 1, 2, 0, 0xe1), "(db) r2 = atomic64_xchg((u64 *)(r1 +0), r2)\n" },
		{ ins(0xc3, 1, 2, 0, 0xe1), "(c3) r2 = atomic_xchg((u32 *)(r1 +0), r2)\n" },
		{ ins(0xdb, 1, 2, 0, 0x02), "BUG_db\n" },
		{ ins(0xdb, 1, 2, 0, 0x10), "BUG_db\n" },
		{ ins(0x23, 1, 2, 0, 0), "BUG_23\n" },
		// Loads.
		{ ins(0x61, 0, 1, 0, 0), "(61) r0 = *(u32 *)(r1 +0)\n" },
		{ ins(0x79, 0, 1, -8, 0), "(79) r0 = *(u64 *)(r1 -8)\n" },
		{ ins(0x71, 2, 1, 3, 0), "(71) r2 = *(u8 *)(r1 +3)\n" },
		{ ins(0x91, 0, 1, 0, 0), "(91) r0 = *(s8 *)(r1 +0)\n" },
		{ ins(0x89, 0, 1, 2, 0), "(89) r0 = *(s16 *)(r1 +2)\n" },
		{ ins(0x81, 0, 1, 4, 0), "(81) r0 = *(s32 *)(r1 +4)\n" },
		{ ins(0xa1, 0, 1, 0, 0), "BUG_ldx_a1\n" },
		{ ins(0x30, 0, 0, 0, 14), "(30) r0 = *(u8 *)skb[14]\n" },
		{ ins(0x20, 0, 0, 0, 12), "(20) r0 = *(u32 *)skb[12]\n" },
		{ ins(0x50, 0, 3, 0, 4), "(50) r0 = *(u8 *)skb[r3 + 4]\n" },
		{ ins(0x48, 0, 3, 0, -2), "(48) r0 = *(u16 *)skb[r3 + -2]\n" },
		{ ins(0x60, 0, 0, 0, 0), "BUG_ld_60\n" },
		{ ins(0x00, 0, 0, 0, 0), "BUG_ld_00\n" },
		// Jumps and calls.
		{ ins(0x85, 0, 0, 0, 0), "(85) call bpf_unspec#0\n" },
		{ ins(0x85, 0, 0, 0, 1), "(85) call bpf_map_lookup_elem#1\n" },
		{ ins(0x85, 0, 0, 0, 211), "(85) call bpf_cgrp_storage_delete#211\n" },
		{ ins(0x86, 0, 0, 0, 12), "(86) call bpf_tail_call#12\n" },
		{ ins(0x85, 0, 1, 0, -3), "(85) call pc-3\n" },
		{ ins(0x85, 0, 1, 0, 5), "(85) call pc+5\n" },
		{ ins(0x85, 0, 0, 0, 212), "(85) call unknown#212\n" },
		{ ins(0x85, 0, 0, 0, -1), "(85) call unknown#-1\n" },
		{ ins(0x85, 0, 2, 0, 7), "(85) call kernel-function#7\n" },
		{ ins(0x85, 0, 3, 0, 1), "(85) call unknown#1\n" },
		{ ins(0x05, 0, 0, 3, 0), "(05) goto pc+3\n" },
		{ ins(0x05, 0, 0, -1, 0), "(05) goto pc-1\n" },
		{ ins(0x06, 0, 0, 0, -5), "(06) gotol pc-5\n" },
		{ ins(0x95, 0, 0, 0, 0), "(95) exit\n" },
		{ ins(0xa6, 1, 0, 1, 5), "(a6) if w1 < 0x5 goto pc+1\n" },
		{ ins(0x1d, 1, 2, -2, 0), "(1d) if r1 == r2 goto pc-2\n" },
		{ ins(0x5e, 1, 2, 0, 0), "(5e) if w1 != w2 goto pc+0\n" },
		{ ins(0x15, 1, 0, 1, -1), "(15) if r1 == 0xffffffff goto pc+1\n" },
		{ ins(0xd5, 4, 0, 7, 3), "(d5) if r4 s<= 0x3 goto pc+7\n" },
		{ ins(0x6d, 4, 5, 7, 0), "(6d) if r4 s> r5 goto pc+7\n" },
	};
	// Immediates differ by class: -1 prints as -1 in moves and stores but as 0xffffffff in a
	// conditional jump. For 0x85 the source register picks the kind of call: 0 is a helper id, 1 a
	// pc-relative target, 2 a kernel function, and 3 falls to "unknown".
	for (const auto &c : cases)
		EXPECT_EQ(print1(c.insn), c.line);
}

TEST(bpf_insn_printer, wide_immediate_loads)
{
	struct {
		struct bpf_insn lo;
		// Immediate of the second slot, which becomes the upper 32 bits: hi 1 over lo 2 gives
		// 0x100000002.
		s32 hi;
		// Matters only for source registers 1 and 2 here: false prints 0x0 in place of the value,
		// true prints the value itself.
		bool leaks;
		const char *line;
	} cases[] = {
		{ ins(0x18, 1, 0, 0, 2), 1, false, "(18) r1 = 0x100000002\n" },
		// The low half is unsigned: no sign bits over the high half.
		{ ins(0x18, 2, 0, 0, -1), 0, false, "(18) r2 = 0xffffffff\n" },
		{ ins(0x18, 2, 0, 0, -1), -1, false, "(18) r2 = 0xffffffffffffffff\n" },
		{ ins(0x18, 1, 1, 0, 5), 0, false, "(18) r1 = 0x0\n" },
		{ ins(0x18, 1, 1, 0, 5), 0, true, "(18) r1 = 0x5\n" },
		{ ins(0x18, 1, 2, 0, 5), 7, false, "(18) r1 = 0x0\n" },
		{ ins(0x18, 1, 2, 0, 5), 7, true, "(18) r1 = 0x700000005\n" },
		// Only map descriptors are hidden.
		{ ins(0x18, 1, 3, 0, 9), 0, false, "(18) r1 = 0x9\n" },
		{ ins(0x18, 1, 4, 0, 9), 0, false, "(18) r1 = 0x9\n" },
	};
	for (const auto &c : cases) {
		// A wide load takes two slots, and the second contributes nothing but its immediate.
		struct bpf_insn two[2] = { c.lo, ins(0, 0, 0, 0, c.hi) };
		EXPECT_EQ(print(two, c.leaks), c.line);
	}
}

struct hook_seen {
	u64 imm = 0;
	int calls = 0;
};
// print() already uses the private pointer for its capture, so the hook records here. Being
// shared, it has to be reset before a test counts calls.
hook_seen seen;

// The returned text replaces the number after "r1 = ".
const char *imm_text(void *, const struct bpf_insn *insn, u64 imm)
{
	seen.imm = imm;
	seen.calls++;
	return insn->src_reg() ? "map[id:3]" : "plain";
}

// Returning null for immediate 99 drives the fallback paths, and any other immediate gets the same
// fixed name.
const char *call_name(void *, const struct bpf_insn *insn)
{
	return insn->imm == 99 ? nullptr : "named_by_caller";
}

TEST(bpf_insn_printer, caller_hooks)
{
	// The immediate hook gets the value after hiding.
	struct bpf_insn map[2] = { ins(0x18, 1, 1, 0, 5), ins(0, 0, 0, 0, 1) };
	// Cleared right before the first print, so the count of 1 below belongs to that print alone.
	seen = {};
	EXPECT_EQ(print(map, false, nullptr, imm_text), "(18) r1 = map[id:3]\n");
	EXPECT_EQ(seen.calls, 1);
	// The instruction holds 0x100000005, yet without leaks the hook sees 0, so a caller's hook
	// cannot reveal a hidden value either.
	EXPECT_EQ(seen.imm, 0u);
	EXPECT_EQ(print(map, true, nullptr, imm_text), "(18) r1 = map[id:3]\n");
	// Upper slot 1 and lower immediate 5 join to 1 << 32 | 5.
	EXPECT_EQ(seen.imm, 0x100000005ULL);

	// Known helpers keep their names; everything else asks the caller
	// first and falls back when it has none.
	struct {
		struct bpf_insn insn;
		const char *line;
	} cases[] = {
		{ ins(0x85, 0, 0, 0, 1), "(85) call bpf_map_lookup_elem#1\n" },
		{ ins(0x85, 0, 0, 0, 212), "(85) call named_by_caller#212\n" },
		{ ins(0x85, 0, 1, 0, 4), "(85) call pcnamed_by_caller\n" },
		{ ins(0x85, 0, 2, 0, 7), "(85) call named_by_caller#7\n" },
		{ ins(0x85, 0, 2, 0, 99), "(85) call kernel-function#99\n" },
		{ ins(0x85, 0, 1, 0, 99), "(85) call pc+99\n" },
		{ ins(0x85, 0, 0, 0, 99), "(85) call bpf_skc_lookup_tcp#99\n" },
	};
	// Id 1 is a known helper and keeps its name, while 212 is one past the last id and takes the
	// hook's. For a pc-relative call the hook's text replaces the signed offset but not the "pc"
	// before it, hence "pcnamed_by_caller". Immediate 99 makes the hook return null, which brings
	// back pc+99 and kernel-function#99; as a helper id, 99 is known anyway.
	for (const auto &c : cases) {
		struct bpf_insn two[2] = { c.insn, ins(0, 0, 0, 0, 0) };
		EXPECT_EQ(print(two, false, call_name), c.line);
	}
}

TEST(bpf_insn_printer, helper_names)
{
	// -1 and 212 sit just outside the valid ids 0 to 211, so both ends of the range check are
	// covered.
	EXPECT_STREQ(func_id_name(-1), "unknown");
	EXPECT_STREQ(func_id_name(212), "unknown");
	EXPECT_STREQ(func_id_name(0), "bpf_unspec");
	EXPECT_STREQ(func_id_name(211), "bpf_cgrp_storage_delete");
	struct {
		// Spot checks spread over the table: an entry missing or doubled in the middle would shift
		// the names after it, and the next sample would fail.
		int id;
		const char *name;
	} every_ten[] = {
		{ 5, "bpf_ktime_get_ns" },
		{ 15, "bpf_get_current_uid_gid" },
		{ 25, "bpf_perf_event_output" },
		{ 35, "bpf_get_current_task" },
		{ 45, "bpf_probe_read_str" },
		{ 55, "bpf_perf_event_read_value" },
		{ 65, "bpf_xdp_adjust_tail" },
		{ 75, "bpf_lwt_seg6_adjust_srh" },
		{ 85, "bpf_sk_lookup_udp" },
		{ 95, "bpf_sk_fullsock" },
		{ 105, "bpf_strtol" },
		{ 115, "bpf_probe_read_kernel_str" },
		{ 125, "bpf_ktime_get_boot_ns" },
		{ 135, "bpf_csum_level" },
		{ 145, "bpf_inode_storage_get" },
		{ 155, "bpf_redirect_peer" },
		{ 165, "bpf_snprintf" },
		{ 175, "bpf_task_pt_regs" },
		{ 185, "bpf_get_func_arg_cnt" },
		{ 195, "bpf_map_lookup_percpu_elem" },
		{ 205, "bpf_tcp_raw_gen_syncookie_ipv6" },
	};
	for (const auto &c : every_ten)
		EXPECT_STREQ(func_id_name(c.id), c.name) << c.id;
	// Every id has a distinct name with the common prefix.
	std::set<std::string> names;
	// The bound is inclusive, because BPF_FUNC_ID_MAX is itself a valid id. That is also why the
	// expected count below adds one.
	for (int id = 0; id <= BPF_FUNC_ID_MAX; id++) {
		std::string n = func_id_name(id);
		// rfind with position 0 can match only at the start of the string, so this is a prefix
		// test. An id without a name would give "unknown" and fail here.
		EXPECT_EQ(n.rfind("bpf_", 0), 0u) << id;
		names.insert(n);
	}
	// The set drops duplicates, so two ids sharing a name leave it smaller than the number of ids.
	EXPECT_EQ(names.size(), (size_t)BPF_FUNC_ID_MAX + 1);
}

} // namespace
