// Test image: the BPF interpreter on the target. A table of short
// programs runs through the call variant and each R0 is checked on all
// 64 bits (big-endian memory, the processor's reservation atomics, the
// library's 64-bit division); then forty programs chained through a
// hand-built program array show that a run takes at most 33 tail calls.
#include <zelvo/init.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace {

// Hand-assembles BPF instructions and feeds them straight to the interpreter's entry points, with
// no loader or verifier in between, so each program must be well formed by itself. run_table
// executes the rows of cases on a freshly filled scratch buffer and compares R0 with the wanted
// value. run_chain builds real program objects instead, since tail calls go through an array of
// them. The init function prints both results to the log, which is where the outcome has to be
// read.
constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3, R6 = 6;

// The destination register goes in the high four bits of the register byte, as this big-endian
// target lays it out: dst 2 and src 3 give 0x23.
constexpr struct bpf_insn I(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i = {code, (u8)((dst << 4) | src), off, imm};
	return i;
}
// A 64-bit constant takes two instruction slots, low word first: 0xdeadbeef7fffffff puts
// 0x7fffffff here and 0xdeadbeef in the LD64_HI slot that must follow directly.
constexpr struct bpf_insn LD64_LO(u8 dst, u64 v) { return I(BPF_LD | BPF_IMM | BPF_DW, dst, 0, 0, (s32)(u32)v); }
constexpr struct bpf_insn LD64_HI(u64 v) { return I(0, 0, 0, 0, (s32)(u32)(v >> 32)); }
#define LD64(dst, v) LD64_LO(dst, v), LD64_HI(v)
constexpr struct bpf_insn EXIT = I(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
// The immediate is sign-extended to 64 bits: -7 becomes 0xfffffffffffffff9, which is why the
// unsigned division by 2 in the table expects 0x7ffffffffffffffc.
constexpr struct bpf_insn MOV64(u8 dst, s32 imm) { return I(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }

// Gives every argument its own decimal digit, so 1 to 5 return 12345 and a swapped or lost
// argument shows in the result.
u64 image_helper(u64 a, u64 b, u64 c, u64 d, u64 e) { return a * 10000 + b * 1000 + c * 100 + d * 10 + e; }

// A row has room for ten slots, an LD64 using two, and must reach EXIT before the zeroed rest.
// Rows often fold several effects into the one value compared. In "atomic w add fetch" the word
// 0x80818283 plus 15 leaves 0x80818292 in memory while R2 fetches the old word; shifting R2 up by
// 32 and or-ing it in gives 0x8081828380818292.
struct interp_case {
	const char *name;
	struct bpf_insn insns[10];
	u64 want;
};

// Dividing this value by -1 overflows in signed 64-bit arithmetic; the table expects the quotient
// to stay the same and the remainder to be 0.
constexpr u64 S64_MIN_U = 0x8000000000000000ULL;

// R1 points at the scratch bytes 0x80, 0x81, ... 0x8f.
const interp_case cases[] = {
	{"alu add 0x7fffffff + 1", {LD64(R0, 0xdeadbeef7fffffffULL), I(0x04, R0, 0, 0, 1), EXIT}, 0x80000000ULL},
	{"alu64 add -1", {LD64(R0, 0x100000000ULL), I(0x07, R0, 0, 0, -1), EXIT}, 0xffffffffULL},
	{"alu64 lsh by 65", {MOV64(R0, 3), MOV64(R2, 65), I(0x6f, R0, R2, 0, 0), EXIT}, 6},
	{"alu lsh by 33", {LD64(R0, 0x1c0000001ULL), MOV64(R2, 33), I(0x6c, R0, R2, 0, 0), EXIT}, 0x80000002ULL},
	{"alu sdiv -7/2", {MOV64(R0, -7), I(0x34, R0, 0, 1, 2), EXIT}, 0xfffffffdULL},
	{"alu smod -7%2", {MOV64(R0, -7), I(0x94, R0, 0, 1, 2), EXIT}, 0xffffffffULL},
	{"alu div off 2", {MOV64(R0, 100), I(0x34, R0, 0, 2, 3), EXIT}, 100},
	{"alu64 mod off 2", {MOV64(R0, 100), MOV64(R2, 3), I(0x9f, R0, R2, 2, 0), EXIT}, 100},
	{"alu64 udiv", {MOV64(R0, -7), I(0x37, R0, 0, 0, 2), EXIT}, 0x7ffffffffffffffcULL},
	{"alu64 sdiv S64_MIN/-1", {LD64(R0, S64_MIN_U), I(0x37, R0, 0, 1, -1), EXIT}, S64_MIN_U},
	{"alu64 smod S64_MIN%-1", {LD64(R0, S64_MIN_U), MOV64(R2, -1), I(0x9f, R0, R2, 1, 0), EXIT}, 0},
	{"alu64 sdiv -7/2", {MOV64(R0, -7), I(0x37, R0, 0, 1, 2), EXIT}, (u64)-3},
	{"alu64 smod -7%2", {MOV64(R0, -7), I(0x97, R0, 0, 1, 2), EXIT}, (u64)-1},
	{"alu64 movsx 8", {MOV64(R2, 0x180), I(0xbf, R0, R2, 8, 0), EXIT}, 0xffffffffffffff80ULL},
	{"alu movsx 16", {MOV64(R2, 0x18000), I(0xbc, R0, R2, 16, 0), EXIT}, 0xffff8000ULL},
	{"alu64 movsx 32", {LD64(R2, 0x180000000ULL), I(0xbf, R0, R2, 32, 0), EXIT}, 0xffffffff80000000ULL},
	{"to be 16", {LD64(R0, 0x0102030405060708ULL), I(0xdc, R0, 0, 0, 16), EXIT}, 0x0708},
	{"to be 32", {LD64(R0, 0x0102030405060708ULL), I(0xdc, R0, 0, 0, 32), EXIT}, 0x05060708},
	{"to be 64", {LD64(R0, 0x0102030405060708ULL), I(0xdc, R0, 0, 0, 64), EXIT}, 0x0102030405060708ULL},
	{"to le 16", {LD64(R0, 0x0102030405060708ULL), I(0xd4, R0, 0, 0, 16), EXIT}, 0x0807},
	{"to le 32", {LD64(R0, 0x0102030405060708ULL), I(0xd4, R0, 0, 0, 32), EXIT}, 0x08070605},
	{"bswap 64", {LD64(R0, 0x0102030405060708ULL), I(0xd7, R0, 0, 0, 64), EXIT}, 0x0807060504030201ULL},
	{"ldx dw big-endian", {I(0x79, R0, R1, 0, 0), EXIT}, 0x8081828384858687ULL},
	{"memsx w", {I(0x81, R0, R1, 4, 0), EXIT}, 0xffffffff84858687ULL},
	{"memsx h", {I(0x89, R0, R1, 2, 0), EXIT}, 0xffffffffffff8283ULL},
	{"memsx b", {I(0x91, R0, R1, 1, 0), EXIT}, 0xffffffffffffff81ULL},
	{"probing load", {MOV64(R0, 5), MOV64(R1, 0), I(0x39, R0, R1, 16, 0), EXIT}, 0},
	{"ja32", {MOV64(R0, 1), I(0x06, 0, 0, 0, 1), MOV64(R0, 2), EXIT}, 1},
	{"jsgt 32 on the low word", {LD64(R2, 0x7fffffffULL), MOV64(R3, -1), MOV64(R0, 0), I(0x6e, R2, R3, 1, 0), EXIT,
				       MOV64(R0, 1), EXIT},
	 1},
	{"atomic w add fetch",
	 {MOV64(R2, 15), I(0xc3, R1, R2, 0, BPF_ADD | BPF_FETCH), I(0x61, R0, R1, 0, 0), I(0x67, R2, 0, 0, 32),
	  I(0x4f, R0, R2, 0, 0), EXIT},
	 0x8081828380818292ULL},
	{"atomic w xor", {MOV64(R2, -1), I(0xc3, R1, R2, 0, BPF_XOR), I(0x61, R0, R1, 0, 0), EXIT}, 0x7f7e7d7cULL},
	{"atomic w xchg", {MOV64(R2, 9), I(0xc3, R1, R2, 4, BPF_XCHG), I(0x61, R0, R1, 4, 0), I(0x0f, R0, R2, 0, 0), EXIT},
	 0x84858690ULL},
	{"atomic w cmpxchg that differs",
	 {LD64(R0, 0xabcd000080818284ULL), MOV64(R2, 1), I(0xc3, R1, R2, 0, BPF_CMPXCHG), I(0x61, R3, R1, 0, 0),
	  I(0x5f, R0, R3, 0, 0), EXIT},
	 0x80818283ULL},
	{"atomic dw or fetch",
	 {MOV64(R2, 0x7f), I(0xdb, R1, R2, 8, BPF_OR | BPF_FETCH), I(0x79, R0, R1, 8, 0), I(0xaf, R0, R2, 0, 0), EXIT},
	 0x70},
	{"atomic dw cmpxchg", {LD64(R0, 0x88898a8b8c8d8e8fULL), MOV64(R2, 3), I(0xdb, R1, R2, 8, BPF_CMPXCHG),
			       I(0x79, R3, R1, 8, 0), I(0x0f, R0, R3, 0, 0), EXIT},
	 0x88898a8b8c8d8e8fULL + 3},
	{"helper call", {MOV64(R1, 1), MOV64(R2, 2), MOV64(R3, 3), MOV64(4, 4), MOV64(5, 5), I(0x85, 0, 0, 0, 0), EXIT},
	 12345},
};

// Aligned to 8 because rows do doubleword loads and atomics at offsets 0 and 8.
alignas(8) u8 scratch[16];

bool run_table(void)
{
	bool ok = true;

	for (const interp_case &c : cases) {
		// Works on a copy because the table is const and a call's immediate, the helper's distance
		// from __bpf_call_base, is filled in here. The second slot of an LD64 has code 0 and so is
		// never taken for a call.
		struct bpf_insn insns[10];
		memcpy(insns, c.insns, sizeof(insns));
		for (struct bpf_insn &i : insns)
			if (i.code == (BPF_JMP | BPF_CALL))
				i.imm = (s32)((unsigned long)image_helper - (unsigned long)__bpf_call_base);
		// Refilled for every row, since the atomic ones store into it and a later load would see
		// their result.
		for (int b = 0; b < 16; b++)
			scratch[b] = (u8)(0x80 + b);
		u64 got = bpf_interpreters_args[15]((u64)(unsigned long)scratch, 0, 0, 0, 0, insns);
		// A mismatch is logged and the loop goes on, so one run names all the failing rows.
		if (got != c.want) {
			pr_info("bpf-interp: FAILED %s: got %llx, want %llx\n", c.name, (unsigned long long)got,
				(unsigned long long)c.want);
			ok = false;
		}
	}
	return ok;
}

// Each link counts itself in R6 and tail-calls index R6; the one refused returns the calls taken.
int run_chain(void)
{
	// Larger than the limit on purpose. The program reached after k tail calls has R6 = k + 1, so
	// the one refused after 33 calls asks for index 34, still inside the array, and returns 34 - 1
	// = 33. Without a limit the chain would stop at index 40, out of range, and return 39. The
	// count needs R6 to be 0 on entry and to survive each tail call.
	const u32 n = 40;
	// The program pointers lie directly behind the struct, hence the extra n pointers; zeroing
	// leaves every slot null until it is filled.
	struct bpf_array *array =
		(struct bpf_array *)kzalloc(sizeof(struct bpf_array) + n * sizeof(void *), GFP_KERNEL);
	if (!array)
		return -1;
	array->map.max_entries = n;
	// The array's address is built into the code as a constant, so the array must exist first, and
	// one copy of the code then serves all the slots.
	const struct bpf_insn link[] = {
		I(BPF_ALU64 | BPF_ADD | BPF_K, R6, 0, 0, 1),
		LD64(R2, (u64)(unsigned long)array),
		I(BPF_ALU64 | BPF_MOV | BPF_X, R3, R6, 0, 0),
		I(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0),
		I(BPF_ALU64 | BPF_MOV | BPF_X, R0, R6, 0, 0),
		I(BPF_ALU64 | BPF_SUB | BPF_K, R0, 0, 0, 1),
		EXIT,
	};
	const u32 len = sizeof(link) / sizeof(link[0]);
	// Zeroed so that the cleanup after a failed allocation frees just the programs that were made;
	// ret stays -1 in that case.
	struct bpf_prog *progs[n] = {};
	int ret = -1;
	for (u32 i = 0; i < n; i++) {
		progs[i] = bpf_prog_alloc(bpf_prog_size(len), 0);
		if (!progs[i])
			goto out;
		memcpy(progs[i]->insns, link, sizeof(link));
		progs[i]->insn_count = len;
		progs[i]->entry = bpf_interpreters[0];
		array->ptrs[i] = progs[i];
	}
	// Runs only once all the slots are filled, as the chain moves from one to the next. The
	// context is null because no link reads R1.
	ret = (int)bpf_prog_run(progs[0], nullptr);
out:
	for (u32 i = 0; i < n; i++)
		if (progs[i])
			__bpf_prog_free(progs[i]);
	kfree(array);
	return ret;
}

int __init bpf_interp_image_init(void)
{
	bool ok = run_table();
	pr_info("bpf-interp: %u programs %s\n", (unsigned int)(sizeof(cases) / sizeof(cases[0])), ok ? "ok" : "FAILED");
	if (ok)
		pr_info("bpf-interp: ok\n");
	// The "ok" line covers the table alone; the chain's result is just printed, 33 being the
	// expected count and -1 meaning that memory ran out.
	pr_info("bpf-interp: tail calls %d\n", run_chain());
	return 0;
}

} // namespace

late_initcall(bpf_interp_image_init);
