// The BPF interpreter: short programs, each checked on all 64 bits of R0
// (or of the memory it changed), for the results the instruction set
// leaves to this system.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

using namespace kbpf;

namespace {

// R10 is the read-only frame pointer of BPF. Registers 7 to 9 have no constant here and appear
// only as loop values.
constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3, R4 = 4, R5 = 5, R6 = 6, R10 = 10;

// One row is one program: load R0 and R1, execute the instruction, exit. Rows with an immediate
// operand still load R1, but the instruction does not read it.
struct alu_case {
	const char *name;
	u64 r0;   // R0 before the instruction
	u64 r1;   // the source register
	struct bpf_insn insn;
	u64 want; // R0 after it
};

// The one dividend whose quotient by -1 does not fit: 2^63 is one more than the largest s64, and
// the same division in plain C++ is undefined.
constexpr s64 S64_MIN_V = (s64)0x8000000000000000ULL;

// Register shift counts are masked to the operand width. 65 & 63 is 1, so 3 << 65 gives 6; 33 & 31
// is 1, so the low word 0xc0000001 shifted left by 33 gives 0x80000002. In the division rows the
// fourth argument of raw() is the offset: 0 is unsigned, 1 is signed, and 2 leaves R0 as it was.
const alu_case alu_cases[] = {
	{"alu add wraps and clears the upper word", 0xdeadbeef7fffffffULL, 0, alu32_imm(BPF_ADD, R0, 1), 0x80000000ULL},
	{"alu64 add -1", 0x100000000ULL, 0, alu64_imm(BPF_ADD, R0, -1), 0xffffffffULL},
	{"alu64 add -1 from zero", 0, 0, alu64_imm(BPF_ADD, R0, -1), ~0ULL},
	{"alu64 lsh by register 65", 3, 65, alu64_reg(BPF_LSH, R0, R1), 6},
	{"alu lsh by register 33", 0x1c0000001ULL, 33, alu32_reg(BPF_LSH, R0, R1), 0x80000002ULL},
	{"alu64 rsh by register 65", 0x8000000000000000ULL, 65, alu64_reg(BPF_RSH, R0, R1), 0x4000000000000000ULL},
	{"alu rsh by register 33", 0xffffffff80000000ULL, 33, alu32_reg(BPF_RSH, R0, R1), 0x40000000ULL},
	{"alu64 arsh by register 65", 0x8000000000000000ULL, 65, alu64_reg(BPF_ARSH, R0, R1), 0xc000000000000000ULL},
	{"alu arsh by register 33", 0x80000000ULL, 33, alu32_reg(BPF_ARSH, R0, R1), 0xc0000000ULL},
	{"alu arsh immediate", 0x80000000ULL, 0, alu32_imm(BPF_ARSH, R0, 4), 0xf8000000ULL},
	{"alu64 arsh immediate", 0x8000000000000000ULL, 0, alu64_imm(BPF_ARSH, R0, 4), 0xf800000000000000ULL},
	{"alu64 lsh immediate", 1, 0, alu64_imm(BPF_LSH, R0, 40), 1ULL << 40},
	{"alu sub", 0x100000001ULL, 2, alu32_reg(BPF_SUB, R0, R1), 0xffffffffULL},
	{"alu64 mul", 0x100000000ULL, 3, alu64_reg(BPF_MUL, R0, R1), 0x300000000ULL},
	{"alu mul", 0x10000ULL, 0x10000ULL, alu32_reg(BPF_MUL, R0, R1), 0},
	{"alu64 xor", 0xff00ff00ff00ff00ULL, 0xffffffffffffffffULL, alu64_reg(BPF_XOR, R0, R1), 0x00ff00ff00ff00ffULL},
	{"alu or", 0xf00000000ULL, 0x0f, alu32_reg(BPF_OR, R0, R1), 0x0f},
	{"alu64 and immediate sign-extends", 0x123456789abcdef0ULL, 0, alu64_imm(BPF_AND, R0, -16), 0x123456789abcdef0ULL},
	{"alu neg", 1, 0, raw(BPF_ALU | BPF_NEG, R0, 0, 0, 0), 0xffffffffULL},
	{"alu64 neg", 1, 0, raw(BPF_ALU64 | BPF_NEG, R0, 0, 0, 0), ~0ULL},
	// Signed 32-bit division and remainder over the absolute values.
	{"alu sdiv -7/2", 0xfffffff9ULL, 0, raw(BPF_ALU | BPF_DIV | BPF_K, R0, 0, 1, 2), 0xfffffffdULL},
	{"alu smod -7%2", 0xfffffff9ULL, 0, raw(BPF_ALU | BPF_MOD | BPF_K, R0, 0, 1, 2), 0xffffffffULL},
	{"alu sdiv 7/-2 by register", 7, (u64)-2, raw(BPF_ALU | BPF_DIV | BPF_X, R0, R1, 1, 0), 0xfffffffdULL},
	{"alu smod 7%-2 by register", 7, (u64)-2, raw(BPF_ALU | BPF_MOD | BPF_X, R0, R1, 1, 0), 1},
	{"alu smod -7%-2", 0xfffffff9ULL, 0, raw(BPF_ALU | BPF_MOD | BPF_K, R0, 0, 1, -2), 0xffffffffULL},
	{"alu sdiv -8/-2", 0xfffffff8ULL, 0, raw(BPF_ALU | BPF_DIV | BPF_K, R0, 0, 1, -2), 4},
	{"alu udiv", 0xfffffff9ULL, 0, raw(BPF_ALU | BPF_DIV | BPF_K, R0, 0, 0, 2), 0x7ffffffcULL},
	{"alu umod", 0xfffffff9ULL, 2, raw(BPF_ALU | BPF_MOD | BPF_X, R0, R1, 0, 0), 1},
	{"alu64 udiv", 0xfffffffffffffff9ULL, 0, raw(BPF_ALU64 | BPF_DIV | BPF_K, R0, 0, 0, 2), 0x7ffffffffffffffcULL},
	{"alu64 umod by register", 0xfffffffffffffff9ULL, 2, raw(BPF_ALU64 | BPF_MOD | BPF_X, R0, R1, 0, 0), 1},
	{"alu64 sdiv -7/2", (u64)-7, 0, raw(BPF_ALU64 | BPF_DIV | BPF_K, R0, 0, 1, 2), (u64)-3},
	{"alu64 smod -7%2", (u64)-7, 2, raw(BPF_ALU64 | BPF_MOD | BPF_X, R0, R1, 1, 0), (u64)-1},
	{"alu64 smod 7%-2", 7, 0, raw(BPF_ALU64 | BPF_MOD | BPF_K, R0, 0, 1, -2), 1},
	// Dividing the smallest value by -1 wraps instead of trapping.
	{"alu64 sdiv S64_MIN/-1", (u64)S64_MIN_V, 0, raw(BPF_ALU64 | BPF_DIV | BPF_K, R0, 0, 1, -1), (u64)S64_MIN_V},
	{"alu64 sdiv S64_MIN/-1 by register", (u64)S64_MIN_V, (u64)-1, raw(BPF_ALU64 | BPF_DIV | BPF_X, R0, R1, 1, 0),
	 (u64)S64_MIN_V},
	{"alu64 smod S64_MIN%-1", (u64)S64_MIN_V, 0, raw(BPF_ALU64 | BPF_MOD | BPF_K, R0, 0, 1, -1), 0},
	{"alu64 smod S64_MIN%-1 by register", (u64)S64_MIN_V, (u64)-1, raw(BPF_ALU64 | BPF_MOD | BPF_X, R0, R1, 1, 0), 0},
	{"alu64 sdiv 9/-1", 9, (u64)-1, raw(BPF_ALU64 | BPF_DIV | BPF_X, R0, R1, 1, 0), (u64)-9},
	{"alu sdiv S32_MIN/-1", 0x80000000ULL, 0, raw(BPF_ALU | BPF_DIV | BPF_K, R0, 0, 1, -1), 0x80000000ULL},
	// Other offsets select no operation.
	{"alu div off 2", 100, 3, raw(BPF_ALU | BPF_DIV | BPF_X, R0, R1, 2, 0), 100},
	{"alu mod off 2", 100, 0, raw(BPF_ALU | BPF_MOD | BPF_K, R0, 0, 2, 3), 100},
	{"alu64 div off 2", 100, 0, raw(BPF_ALU64 | BPF_DIV | BPF_K, R0, 0, 2, 3), 100},
	{"alu64 mod off 2", 100, 3, raw(BPF_ALU64 | BPF_MOD | BPF_X, R0, R1, 2, 0), 100},
	// Moves.
	{"alu64 mov imm sign-extends", 0, 0, mov64_imm(R0, -1), ~0ULL},
	{"alu mov imm zero-extends", 0, 0, alu32_imm(BPF_MOV, R0, -1), 0xffffffffULL},
	{"alu mov keeps the low word", 0, 0xdeadbeefcafef00dULL, alu32_reg(BPF_MOV, R0, R1), 0xcafef00dULL},
	{"alu64 mov copies", 0, 0xdeadbeefcafef00dULL, mov64_reg(R0, R1), 0xdeadbeefcafef00dULL},
	{"alu64 movsx 8", 0, 0x180, raw(BPF_ALU64 | BPF_MOV | BPF_X, R0, R1, 8, 0), 0xffffffffffffff80ULL},
	{"alu movsx 8", 0, 0x180, raw(BPF_ALU | BPF_MOV | BPF_X, R0, R1, 8, 0), 0xffffff80ULL},
	{"alu64 movsx 16", 0, 0x18000, raw(BPF_ALU64 | BPF_MOV | BPF_X, R0, R1, 16, 0), 0xffffffffffff8000ULL},
	{"alu movsx 16", 0, 0x18000, raw(BPF_ALU | BPF_MOV | BPF_X, R0, R1, 16, 0), 0xffff8000ULL},
	{"alu64 movsx 32", 0, 0x180000000ULL, raw(BPF_ALU64 | BPF_MOV | BPF_X, R0, R1, 32, 0), 0xffffffff80000000ULL},
	{"alu64 movsx 8 of a positive byte", 0, 0x17f, raw(BPF_ALU64 | BPF_MOV | BPF_X, R0, R1, 8, 0), 0x7f},
	{"alu mov off 32 does nothing", 5, 0x180000000ULL, raw(BPF_ALU | BPF_MOV | BPF_X, R0, R1, 32, 0), 5},
	{"alu64 mov off 4 does nothing", 5, 7, raw(BPF_ALU64 | BPF_MOV | BPF_X, R0, R1, 4, 0), 5},
	// Byte order on a big-endian system.
	{"to be 16 truncates", 0x0102030405060708ULL, 0, raw(BPF_ALU | BPF_END | BPF_TO_BE, R0, 0, 0, 16), 0x0708},
	{"to be 32 truncates", 0x0102030405060708ULL, 0, raw(BPF_ALU | BPF_END | BPF_TO_BE, R0, 0, 0, 32), 0x05060708},
	{"to be 64 is nothing", 0x0102030405060708ULL, 0, raw(BPF_ALU | BPF_END | BPF_TO_BE, R0, 0, 0, 64),
	 0x0102030405060708ULL},
	{"to le 16 swaps", 0x0102030405060708ULL, 0, raw(BPF_ALU | BPF_END | BPF_TO_LE, R0, 0, 0, 16), 0x0807},
	{"to le 32 swaps", 0x0102030405060708ULL, 0, raw(BPF_ALU | BPF_END | BPF_TO_LE, R0, 0, 0, 32), 0x08070605},
	{"to le 64 swaps", 0x0102030405060708ULL, 0, raw(BPF_ALU | BPF_END | BPF_TO_LE, R0, 0, 0, 64),
	 0x0807060504030201ULL},
	{"alu64 bswap 16", 0x0102030405060708ULL, 0, raw(BPF_ALU64 | BPF_END, R0, 0, 0, 16), 0x0807},
	{"alu64 bswap 32", 0x0102030405060708ULL, 0, raw(BPF_ALU64 | BPF_END, R0, 0, 0, 32), 0x08070605},
	{"alu64 bswap 64", 0x0102030405060708ULL, 0, raw(BPF_ALU64 | BPF_END, R0, 0, 0, 64), 0x0807060504030201ULL},
	{"end with imm 8 does nothing", 0x0102030405060708ULL, 0, raw(BPF_ALU | BPF_END | BPF_TO_LE, R0, 0, 0, 8),
	 0x0102030405060708ULL},
	{"to be with imm 8 does nothing", 0x0102030405060708ULL, 0, raw(BPF_ALU | BPF_END | BPF_TO_BE, R0, 0, 0, 8),
	 0x0102030405060708ULL},
};

// gtest calls SetUpTestSuite once, before the first TEST_F of this fixture. The interp_table and
// interp_death tests are plain TESTs and do not go through it.
class interp : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

// Signed division truncates towards zero and the remainder takes the sign of the dividend. For -7
// / 2 in 32 bits, 7 / 2 is 3, negated to 0xfffffffd with the upper word zero. 7 % -2 is 1, while
// -7 % -2 is -1, or 0xffffffff.
TEST(interp_table, alu_results_on_all_64_bits)
{
	for (const alu_case &c : alu_cases) {
		prog p;
		// The registers are loaded with all 64 bits, so leftovers in the upper word are visible.
		// The first row starts with 0xdeadbeef there and wants 0x80000000, which fails if a 32-bit
		// add does not clear it.
		ld64(p, R0, c.r0);
		ld64(p, R1, c.r1);
		p.push_back(c.insn);
		p.push_back(exit_insn());
		EXPECT_EQ(run(p), c.want) << c.name;
	}
}

TEST(interp_table, jumps_compare_64_or_32_bits)
{
	struct jcase {
		const char *name;
		// Loaded into R1 and R2. Rows that compare with an immediate load src too, but do not use
		// it.
		u64 dst, src;
		struct bpf_insn insn; // jumps over "r0 = 0" to "r0 = 1" when taken
		bool taken;
	};
	const jcase cases[] = {
		{"jeq imm sign-extends", ~0ULL, 0, jmp_imm(BPF_JEQ, R1, -1, 2), true},
		{"jeq 32 compares the low word", 0x100000005ULL, 0, raw(BPF_JMP32 | BPF_JEQ | BPF_K, R1, 0, 2, 5), true},
		{"jeq 64 sees the upper word", 0x100000005ULL, 0, jmp_imm(BPF_JEQ, R1, 5, 2), false},
		{"jne", 1, 2, jmp_reg(BPF_JNE, R1, R2, 2), true},
		{"jne equal", 2, 2, jmp_reg(BPF_JNE, R1, R2, 2), false},
		{"jgt unsigned", ~0ULL, 1, jmp_reg(BPF_JGT, R1, R2, 2), true},
		{"jgt equal", 1, 1, jmp_reg(BPF_JGT, R1, R2, 2), false},
		{"jge equal", 1, 1, jmp_reg(BPF_JGE, R1, R2, 2), true},
		{"jlt", 0, 1, jmp_reg(BPF_JLT, R1, R2, 2), true},
		{"jlt equal", 1, 1, jmp_reg(BPF_JLT, R1, R2, 2), false},
		{"jle equal", 1, 1, jmp_reg(BPF_JLE, R1, R2, 2), true},
		{"jle greater", 2, 1, jmp_reg(BPF_JLE, R1, R2, 2), false},
		{"jsgt signed", 1, ~0ULL, jmp_reg(BPF_JSGT, R1, R2, 2), true},
		{"jsgt equal", 1, 1, jmp_reg(BPF_JSGT, R1, R2, 2), false},
		{"jsge equal", ~0ULL, ~0ULL, jmp_reg(BPF_JSGE, R1, R2, 2), true},
		{"jslt signed", ~0ULL, 0, jmp_reg(BPF_JSLT, R1, R2, 2), true},
		{"jslt equal", 0, 0, jmp_reg(BPF_JSLT, R1, R2, 2), false},
		{"jsle equal", 3, 3, jmp_reg(BPF_JSLE, R1, R2, 2), true},
		{"jsle greater", 4, 3, jmp_reg(BPF_JSLE, R1, R2, 2), false},
		{"jset", 6, 2, jmp_reg(BPF_JSET, R1, R2, 2), true},
		{"jset disjoint", 4, 2, jmp_reg(BPF_JSET, R1, R2, 2), false},
		{"jsgt 32 signed on the low word", 0x7fffffffULL, 0xffffffffULL, raw(BPF_JMP32 | BPF_JSGT | BPF_X, R1, R2, 2, 0),
		 true},
		{"jgt 32 unsigned on the low word", 0x1ULL, 0x2ffffffffULL, raw(BPF_JMP32 | BPF_JGT | BPF_X, R1, R2, 2, 0),
		 false},
		{"jslt 32 imm", 0xffffffffULL, 0, raw(BPF_JMP32 | BPF_JSLT | BPF_K, R1, 0, 2, 0), true},
	};
	// The 32-bit forms look at the low words alone. 0x7fffffff against 0xffffffff is
	// signed-greater, since the latter is -1. Unsigned, 1 is not above 0xffffffff, and the 2 in
	// the upper word of the source plays no part.
	for (const jcase &c : cases) {
		prog p;
		ld64(p, R1, c.dst);
		ld64(p, R2, c.src);
		p.push_back(c.insn);
		// Jump offsets count from the instruction after the jump, so an offset of 2 skips this
		// move and its exit and lands on the move of 1. Both paths set R0, so the result tells
		// which one ran.
		p.push_back(mov64_imm(R0, 0));
		p.push_back(exit_insn());
		p.push_back(mov64_imm(R0, 1));
		p.push_back(exit_insn());
		EXPECT_EQ(run(p), c.taken ? 1u : 0u) << c.name;
	}
}

TEST(interp_table, ja32_jumps_by_its_immediate)
{
	prog p = {mov64_imm(R0, 1), raw(BPF_JMP32 | BPF_JA, 0, 0, 0, 2), mov64_imm(R0, 2), exit_insn(),
		  alu64_imm(BPF_ADD, R0, 10), exit_insn()};
	// The jump skips "r0 = 2" and the first exit, and 1 + 10 gives 11. Its offset field is 0, so a
	// jump that read the offset instead would fall through and return 2.
	EXPECT_EQ(run(p), 11u);
	// off is ignored by the 32-bit form; the 64-bit form uses it.
	prog q = {mov64_imm(R0, 1), raw(BPF_JMP | BPF_JA, 0, 0, 2, 7), mov64_imm(R0, 2), exit_insn(),
		  alu64_imm(BPF_ADD, R0, 10), exit_insn()};
	// Here the offset is 2 and the immediate 7. Following the immediate would leave the
	// six-instruction program, so 11 shows that the offset was used.
	EXPECT_EQ(run(q), 11u);
}

// Each argument has its own weight, so swapped or missing arguments change the sum.
u64 helper_sum(u64 a, u64 b, u64 c, u64 d, u64 e) { return a + 2 * b + 3 * c + 4 * d + 5 * e; }

TEST(interp_table, helper_calls_get_five_arguments_and_keep_r1_to_r5)
{
	prog p;
	// Register r holds r in both halves, as in 0x300000003 for R3, so an argument cut to 32 bits
	// would change the sum as well.
	for (u8 r = R1; r <= R5; r++)
		ld64(p, r, (u64)r << 32 | r);
	p.push_back(raw(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(helper_sum)));
	p.push_back(alu64_reg(BPF_ADD, R0, R5)); // R5 is as it was
	p.push_back(exit_insn());
	// The same function is called directly with the same values, which gives the expected sum
	// without a constant worked out by hand.
	u64 sum = helper_sum(1ULL << 32 | 1, 2ULL << 32 | 2, 3ULL << 32 | 3, 4ULL << 32 | 4, 5ULL << 32 | 5);
	EXPECT_EQ(run(p), sum + (5ULL << 32 | 5));
}

TEST(interp_table, subprogram_calls_run_in_a_variant_of_their_own)
{
	// main: r1 = 7; call sub; r0 += r6; exit. sub: r6 = 100; r0 = r1 * 3; exit.
	prog p = {mov64_imm(R1, 7), mov64_imm(R6, 1), raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 2),
		  alu64_reg(BPF_ADD, R0, R6), exit_insn(), mov64_imm(R6, 100), mov64_reg(R0, R1),
		  alu64_imm(BPF_MUL, R0, 3), exit_insn()};
	// Has to run before the program does. The call at index 2 with immediate 2 targets index 3 + 2
	// = 5, where the subprogram starts. Patching moves that distance into the offset field, puts
	// the distance from __bpf_call_base to an interpreter in the immediate, and changes the opcode
	// to the internal 0xe5.
	bpf_patch_call_args(&p[2], 64);
	EXPECT_EQ(p[2].code, 0xe5);
	EXPECT_EQ((s16)p[2].off, 2);
	// The immediate is a signed distance, so it is sign-extended before the addition; an
	// interpreter placed below the base would otherwise give a wrong address. A stack depth of 64
	// selects entry 1.
	EXPECT_EQ((unsigned long)__bpf_call_base + (unsigned long)(long)(s32)p[2].imm,
		  (unsigned long)bpf_interpreters_args[1]);
	// The callee's R6 is its own: the caller's stays 1.
	EXPECT_EQ(run(p), 22u);

	struct bpf_insn q = raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 5);
	// Depth 0 still needs an interpreter and gets the first one.
	bpf_patch_call_args(&q, 0);
	EXPECT_EQ((unsigned long)__bpf_call_base + (unsigned long)(long)(s32)q.imm, (unsigned long)bpf_interpreters_args[0]);
	// Patching overwrites the instruction, so each depth starts from a fresh call.
	q = raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 5);
	// Depths round up to a multiple of 32: 33 becomes 64, the second entry, the same one that an
	// exact 64 selects above.
	bpf_patch_call_args(&q, 33);
	EXPECT_EQ((unsigned long)__bpf_call_base + (unsigned long)(long)(s32)q.imm, (unsigned long)bpf_interpreters_args[1]);
	q = raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 5);
	// 512 / 32 is 16, which makes this the sixteenth entry, index 15.
	bpf_patch_call_args(&q, 512);
	EXPECT_EQ((unsigned long)__bpf_call_base + (unsigned long)(long)(s32)q.imm, (unsigned long)bpf_interpreters_args[15]);
}

TEST(interp_table, loads_and_stores)
{
	// Aligned to 8 so that the double word access at offset 0 and the narrower ones at their own
	// offsets are naturally aligned.
	alignas(8) u8 mem[16];
	// The bytes run from 0x80 to 0x8f, so the top bit is set at any width and offset. Zero and
	// sign extension therefore never give the same result in the rows below.
	for (int i = 0; i < 16; i++)
		mem[i] = (u8)(0x80 + i);
	u64 base = (u64)(unsigned long)mem;
	u64 dw, w, h, b;
	// The expected values are read natively from the same bytes with memcpy, so they follow the
	// byte order of the machine and need no aliasing casts.
	memcpy(&dw, mem, 8);
	u32 w32;
	memcpy(&w32, mem + 4, 4);
	w = w32;
	u16 h16;
	memcpy(&h16, mem + 2, 2);
	h = h16;
	b = mem[1];
	struct lcase {
		const char *name;
		struct bpf_insn insn;
		u64 want;
	} cases[] = {
		{"ldx dw", ldx(BPF_DW, R0, R1, 0), dw},
		{"ldx w zero-extends", ldx(BPF_W, R0, R1, 4), w},
		{"ldx h zero-extends", ldx(BPF_H, R0, R1, 2), h},
		{"ldx b zero-extends", ldx(BPF_B, R0, R1, 1), b},
		{"memsx w", raw(BPF_LDX | BPF_MEMSX | BPF_W, R0, R1, 4, 0), (u64)(s64)(s32)w32},
		{"memsx h", raw(BPF_LDX | BPF_MEMSX | BPF_H, R0, R1, 2, 0), (u64)(s64)(s16)h16},
		{"memsx b", raw(BPF_LDX | BPF_MEMSX | BPF_B, R0, R1, 1, 0), (u64)(s64)(s8)mem[1]},
		{"ldx with a negative offset", ldx(BPF_B, R0, R2, -1), mem[15]},
	};
	for (const lcase &c : cases) {
		prog p = {c.insn, exit_insn()};
		// R1 points at the start and R2 one past the end, so the load at R2 - 1 reads mem[15].
		EXPECT_EQ(run(p, base, base + 16), c.want) << c.name;
	}
	// Positive values stay positive.
	mem[5] = 0x7f;
	prog p = {raw(BPF_LDX | BPF_MEMSX | BPF_B, R0, R1, 5, 0), exit_insn()};
	EXPECT_EQ(run(p, base), 0x7fu);

	// Stores write their low bytes; ST of a double word sign-extends the immediate.
	alignas(8) u8 out[16] = {};
	u64 o = (u64)(unsigned long)out;
	prog s;
	// The five stores cover out[0] to out[15] without overlapping: a word at 0, a half word at 4,
	// bytes at 6 and 7, a double word at 8. One run can therefore check all of them.
	ld64(s, R2, 0x1122334455667788ULL);
	s.push_back(stx(BPF_W, R1, R2, 0));
	s.push_back(stx(BPF_H, R1, R2, 4));
	s.push_back(stx(BPF_B, R1, R2, 6));
	s.push_back(raw(BPF_ST | BPF_MEM | BPF_DW, R1, 0, 8, -2));
	s.push_back(raw(BPF_ST | BPF_MEM | BPF_B, R1, 0, 7, 0x1ab));
	s.push_back(exit_insn());
	run(s, o);
	u32 sw;
	u16 sh;
	u64 sd;
	memcpy(&sw, out, 4);
	memcpy(&sh, out + 4, 2);
	memcpy(&sd, out + 8, 8);
	EXPECT_EQ(sw, 0x55667788u);
	EXPECT_EQ(sh, 0x7788u);
	EXPECT_EQ(out[6], 0x88u);
	// Only the low byte of the immediate 0x1ab is stored.
	EXPECT_EQ(out[7], 0xabu);
	// Immediate -2 widened to 64 bits is 0xfffffffffffffffe. Zero extension would have left the
	// upper word 0.
	EXPECT_EQ(sd, ~1ULL);
	// As a word, -3 is 0xfffffffd; as a half word, 0x12345 loses its top digit and becomes 0x2345.
	prog s2 = {raw(BPF_ST | BPF_MEM | BPF_W, R1, 0, 0, -3), raw(BPF_ST | BPF_MEM | BPF_H, R1, 0, 4, 0x12345), exit_insn()};
	run(s2, o);
	memcpy(&sw, out, 4);
	memcpy(&sh, out + 4, 2);
	EXPECT_EQ(sw, 0xfffffffdu);
	EXPECT_EQ(sh, 0x2345u);
	prog s3;
	// Reuses offset 8, replacing the -2 stored earlier, so the old content cannot pass for the new
	// value.
	ld64(s3, R2, 0x1122334455667788ULL);
	s3.push_back(stx(BPF_DW, R1, R2, 8));
	s3.push_back(exit_insn());
	run(s3, o);
	memcpy(&sd, out + 8, 8);
	EXPECT_EQ(sd, 0x1122334455667788ULL);
}

TEST(interp_table, probing_loads_give_zero_from_any_address)
{
	const u8 codes[] = {0x21, 0x29, 0x31, 0x39, 0x41, 0x49, 0x51};
	for (u8 code : codes) {
		for (u64 addr : {0ULL, 0xdead0000ULL, 0xfffff000ULL}) {
			// R0 starts at 5, so a 0 at the end must have been written by the load. R1 holds the
			// address, and the offset of 8 is added to it as for an ordinary load.
			prog p = {mov64_imm(R0, 5), raw(code, R0, R1, 8, 0), exit_insn()};
			EXPECT_EQ(run(p, addr), 0u) << std::hex << (int)code << " at " << addr;
		}
	}
	// The speculation barrier does nothing.
	prog p = {mov64_imm(R0, 5), raw(BPF_ST | BPF_NOSPEC, 0, 0, 0, 0), exit_insn()};
	// The 5 set before the barrier has to come through unchanged.
	EXPECT_EQ(run(p), 5u);
}

// An atomic operation on mem[0] with operand r2; r2 afterwards goes to mem[1], R0 is returned.
struct atomic_case {
	const char *name;
	// Selects the operation; BPF_FETCH added to it also returns the old memory value in the source
	// register.
	s32 imm;
	// Starting values of the memory, R2 and R0. R0 matters as the value to compare with in the
	// cmpxchg rows.
	u64 init, operand, r0;
	u64 want_mem, want_src, want_r0;
};

// Fetching forms and xchg leave the old memory value in R2, the others leave R2 alone. cmpxchg
// differs: the old value goes to R0 whether or not the swap happened, and R2 keeps its operand.
TEST(interp_table, atomics_on_double_words)
{
	// The bits overlap partly, so A + B, A | B, A & B and A ^ B are four different values and a
	// mixed-up operation cannot pass.
	const u64 A = 0x00ff00ff000000f0ULL, B = 0x0f0f0f0f0000000fULL;
	const atomic_case cases[] = {
		{"add", BPF_ADD, A, B, 0, A + B, B, 0},
		{"add fetch", BPF_ADD | BPF_FETCH, A, B, 0, A + B, A, 0},
		{"or", BPF_OR, A, B, 0, A | B, B, 0},
		{"or fetch", BPF_OR | BPF_FETCH, A, B, 0, A | B, A, 0},
		{"and", BPF_AND, A, B, 0, A & B, B, 0},
		{"and fetch", BPF_AND | BPF_FETCH, A, B, 0, A & B, A, 0},
		{"xor", BPF_XOR, A, B, 0, A ^ B, B, 0},
		{"xor fetch", BPF_XOR | BPF_FETCH, A, B, 0, A ^ B, A, 0},
		{"xchg", BPF_XCHG, A, B, 0, B, A, 0},
		{"cmpxchg equal", BPF_CMPXCHG, A, B, A, B, B, A},
		{"cmpxchg differs", BPF_CMPXCHG, A, B, A + 1, A, B, A},
	};
	for (const atomic_case &c : cases) {
		// mem[0] is the target. mem[1] receives R2 through the store after the operation, because
		// run() returns R0 only.
		alignas(8) u64 mem[2] = {c.init, 0};
		prog p;
		ld64(p, R2, c.operand);
		ld64(p, R0, c.r0);
		p.push_back(raw(BPF_STX | BPF_ATOMIC | BPF_DW, R1, R2, 0, c.imm));
		p.push_back(stx(BPF_DW, R1, R2, 8));
		p.push_back(exit_insn());
		EXPECT_EQ(run(p, (u64)(unsigned long)mem), c.want_r0) << c.name;
		EXPECT_EQ(mem[0], c.want_mem) << c.name;
		EXPECT_EQ(mem[1], c.want_src) << c.name;
	}
}

// Bit 31 is set in A, so a fetched word that was sign-extended would come back as
// 0xffffffff800000f0 instead of 0x800000f0.
TEST(interp_table, atomics_on_words_zero_extend_what_they_fetch)
{
	const u64 A = 0x800000f0ULL, B = 0xffffffff8000000fULL;
	// Only the low word of the operand takes part. A + b is 0x1000000ff, which must be stored as
	// 0xff with the carry dropped.
	const u32 b = (u32)B;
	// Junk for the upper half of R0. The comparison must ignore it, and the old word,
	// zero-extended, must then replace all of R0, upper half included.
	const u64 R0_HIGH = 0xabcd000000000000ULL;
	const atomic_case cases[] = {
		{"add", BPF_ADD, A, B, 0, (u32)(A + b), B, 0},
		{"add fetch", BPF_ADD | BPF_FETCH, A, B, 0, (u32)(A + b), A, 0},
		{"or", BPF_OR, A, B, 0, A | b, B, 0},
		{"or fetch", BPF_OR | BPF_FETCH, A, B, 0, A | b, A, 0},
		{"and", BPF_AND, A, B, 0, A & b, B, 0},
		{"and fetch", BPF_AND | BPF_FETCH, A, B, 0, A & b, A, 0},
		{"xor", BPF_XOR, A, B, 0, A ^ b, B, 0},
		{"xor fetch", BPF_XOR | BPF_FETCH, A, B, 0, A ^ b, A, 0},
		{"xchg", BPF_XCHG, A, B, 0, b, A, 0},
		{"cmpxchg on the low word of r0", BPF_CMPXCHG, A, B, R0_HIGH | A, b, B, A},
		{"cmpxchg that differs leaves the word", BPF_CMPXCHG, 5, B, R0_HIGH | 7, 5, B, 5},
	};
	for (const atomic_case &c : cases) {
		// Word 0 is the target, word 1 a guard pattern that catches an access wider than 32 bits,
		// and words 2 and 3 receive all 64 bits of R2.
		alignas(8) u32 mem[4] = {(u32)c.init, 0x5a5a5a5a, 0, 0};
		prog p;
		ld64(p, R2, c.operand);
		ld64(p, R0, c.r0);
		p.push_back(raw(BPF_STX | BPF_ATOMIC | BPF_W, R1, R2, 0, c.imm));
		p.push_back(stx(BPF_DW, R1, R2, 8));
		p.push_back(exit_insn());
		EXPECT_EQ(run(p, (u64)(unsigned long)mem), c.want_r0) << c.name;
		EXPECT_EQ(mem[0], (u32)c.want_mem) << c.name;
		EXPECT_EQ(mem[1], 0x5a5a5a5au) << c.name << ": the next word";
		u64 src;
		// Joins the two words again in native byte order to get the stored register back.
		memcpy(&src, &mem[2], 8);
		EXPECT_EQ(src, c.want_src) << c.name;
	}
}

TEST(interp_table, the_program_variant_clears_registers_and_returns_the_low_word)
{
	// R1 is the context, R10 the end of the stack, every other register 0.
	alignas(8) u64 ctx = 0;
	prog p;
	// Nothing but R1 and R10 has been set by the caller, so R2 to R9 are collected in R0 with OR.
	// A single bit left in any of them would reach the context.
	p.push_back(mov64_reg(R0, R2));
	for (u8 r = R3; r <= 9; r++)
		p.push_back(alu64_reg(BPF_OR, R0, r));
	// Going through R1 also shows that it holds the address of ctx.
	p.push_back(stx(BPF_DW, R1, R0, 0));
	ld64(p, R0, 0x123456789ULL);
	// The lowest double word of the 32-byte stack that the first interpreter provides. Reading it
	// back shows that R10 is the upper end of usable memory.
	p.push_back(stx(BPF_DW, R10, R0, -32));
	p.push_back(ldx(BPF_DW, R0, R10, -32));
	p.push_back(exit_insn());
	// Filled with ones first, so the 0 checked at the end can only come from the program's store.
	ctx = ~0ULL;
	// Called directly instead of through run(), since the return value is what differs here:
	// 0x123456789 comes back as its low word, 0x23456789.
	EXPECT_EQ(bpf_interpreters[0](&ctx, p.data()), 0x23456789u);
	EXPECT_EQ(ctx, 0u);
}

TEST(interp_table, opcode_table_holds_the_125_loadable_opcodes)
{
	int n = 0;
	// The counter is an int because a u8 would wrap from 255 to 0 and never end the loop.
	for (int c = 0; c < 256; c++)
		n += bpf_opcode_in_insntable((u8)c);
	// The total catches an opcode added or dropped anywhere; the two lists below pin down
	// particular ones.
	EXPECT_EQ(n, 125);
	for (u8 c : {0x18, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x84, 0x87, 0xd4, 0xdc, 0xd7, 0x05, 0x06, 0x85, 0x95, 0xc3,
		     0xdb, 0x91, 0x7a})
		EXPECT_TRUE(bpf_opcode_in_insntable(c)) << std::hex << (int)c;
	// Internal forms and registered NEG are not loadable.
	for (u8 c : {0xe5, 0xf5, 0x21, 0x39, 0x41, 0xc2, 0x8c, 0x8f, 0xdf, 0x00, 0x58, 0x99, 0x86, 0x96})
		EXPECT_FALSE(bpf_opcode_in_insntable(c)) << std::hex << (int)c;
}

// ---- Tail calls ----

struct prog_array {
	struct bpf_array *array;
	// Owns the programs in the order of the set() calls, which is the slot order only when slots
	// are filled from 0 up.
	std::vector<struct bpf_prog *> progs;

	explicit prog_array(u32 n)
	{
		// Room for n program pointers behind the struct. The zeroed memory matters: a slot that is
		// never set stays null, which a tail call takes as empty.
		array = (struct bpf_array *)kzalloc(sizeof(struct bpf_array) + n * sizeof(void *), GFP_KERNEL);
		// Bounds the index of a tail call and must match the number of slots allocated above.
		array->map.max_entries = n;
	}
	// The programs hold the array's address as a constant and the array holds theirs, so none of
	// them may run once this starts.
	~prog_array()
	{
		for (struct bpf_prog *p : progs)
			__bpf_prog_free(p);
		kfree(array);
	}
	// i must be below the n given to the constructor; it is not checked. Setting a slot again
	// replaces the pointer, and the earlier program stays in the list until the destructor frees
	// it.
	void set(u32 i, const prog &p)
	{
		struct bpf_prog *fp = make(p);
		progs.push_back(fp);
		array->ptrs[i] = fp;
	}
};

// r6 counts the programs entered; each tail-calls index r6.
prog chain_link(struct bpf_array *array)
{
	// R6 is never initialised: the count relies on it being 0 when the first program is entered
	// and on a tail call keeping it. Any reset on the way would make the chain revisit the same
	// slots.
	prog p = {alu64_imm(BPF_ADD, R6, 1)};
	// A tail call takes the array in R2 and the index in R3.
	ld64(p, R2, (u64)(unsigned long)array);
	p.push_back(mov64_reg(R3, R6));
	p.push_back(raw(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0));
	// Fallen through: the calls taken.
	p.push_back(mov64_reg(R0, R6));
	// R6 counts programs entered, and the first was not entered by a tail call, so the calls taken
	// are one fewer.
	p.push_back(alu64_imm(BPF_SUB, R0, 1));
	p.push_back(exit_insn());
	return p;
}

TEST_F(interp, tail_calls_stop_after_33)
{
	// Large enough that the limit, not the end of the table, stops the chain. After 33 calls from
	// slot 0 the program in slot 33 is running with R6 at 34, and slot 34 exists and is filled.
	prog_array a(40);
	for (u32 i = 0; i < 40; i++)
		a.set(i, chain_link(a.array));
	EXPECT_EQ(bpf_prog_run(a.progs[0], nullptr), 33u);
	// A fresh invocation counts from 0 again.
	EXPECT_EQ(bpf_prog_run(a.progs[5], nullptr), 33u);
}

TEST_F(interp, tail_call_past_the_last_entry_or_to_an_empty_slot_falls_through)
{
	prog_array a(4);
	prog target = {mov64_imm(R0, 77), exit_insn()};
	a.set(3, target);
	// In order: the filled slot, the first index past the end, an empty slot inside the range, and
	// the largest index, which would pass the bound if compared as -1.
	for (u32 index : {3u, 4u, 2u, 0xffffffffu}) {
		// Survives only if the tail call falls through. A call that is taken does not return here,
		// and the target sets 77.
		prog p = {mov64_imm(R0, 1)};
		ld64(p, R2, (u64)(unsigned long)a.array);
		ld64(p, R3, (u64)1 << 32 | index); // only the low word is the index
		p.push_back(raw(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0));
		p.push_back(exit_insn());
		EXPECT_EQ(run(p), index == 3 ? 77u : 1u) << index;
	}
}

TEST(interp_death, unknown_opcode_logs_and_stops)
{
	// EXPECT_DEATH runs the statement in a child process, so the test itself goes on after the
	// stop. Its pattern is a regular expression, hence the escaped parentheses.
	prog p = {mov64_imm(R0, 1), raw(0xf0, 0, 0, 0, 0x1234), exit_insn()};
	EXPECT_DEATH(run(p), "BPF interpreter: unknown opcode f0 \\(imm: 0x1234\\)");
	// The opcode is valid here but the immediate names no atomic operation, so the failure is
	// reported under the opcode c3 and the immediate tells the cases apart.
	prog q = {raw(BPF_STX | BPF_ATOMIC | BPF_W, R1, R2, 0, 0x02), exit_insn()};
	// A real, aligned target, so that the stop comes from the operation and not from a bad
	// address.
	alignas(8) u64 mem = 0;
	EXPECT_DEATH(run(q, (u64)(unsigned long)&mem), "BPF interpreter: unknown opcode c3 \\(imm: 0x2\\)");
	// 0xf0 is cmpxchg without its fetch bit; the valid form is 0xf1.
	prog r = {raw(BPF_STX | BPF_ATOMIC | BPF_DW, R1, R2, 0, 0xf0), exit_insn()};
	EXPECT_DEATH(run(r, (u64)(unsigned long)&mem), "BPF interpreter: unknown opcode db \\(imm: 0xf0\\)");
}

} // namespace
