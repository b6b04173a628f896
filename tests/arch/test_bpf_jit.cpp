// The e500 BPF JIT on the host: the words it writes, disassembled by
// llvm-mc, the calling convention they keep, and the forms it declines.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include "ktest.h"
#include "support/kboot.h"
#include "support/bpf_gen.h"
#include "support/kbpf.h"
#include "support/klog.h"
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/extable.h>
#include <zelvo/fault_inject.h>
#include <zelvo/jiffies.h>

// Compiles small eBPF programs with the PowerPC JIT and checks the machine words it leaves, as
// llvm-mc text, as raw words, or by a static walk that follows registers, frame and stores. The
// fixture turns a vector of instructions into a bpf_prog, runs the compiler on it and frees the
// result when the test ends. Tests of refused forms mostly call bpf_jit_check_body directly and
// free their program themselves. The JIT switches and jiffies are globals shared between tests, so
// the fixture resets the switches and the rate-limit tests move the clock past older windows.
int bpf_jit_check_body(struct bpf_prog *fp);

using namespace kbpf;

namespace {

/*
 * What a caller of compiled code relies on, read from the words the JIT
 * wrote (the code and the fix-ups after it): r2 and r13 never change; r1
 * changes only by the prologue's frame and its removal; a register of
 * r14-r31 is written only after the prologue saved it in its slot, and
 * every return restores the saved ones and removes the frame; stores
 * through r1, or through a register holding r1 plus a constant (R10), land
 * in the program's own frame (or the caller's link-register word). An
 * empty result: no rule broken; otherwise the first broken rule.
 */
std::string abi_fault(const struct bpf_prog *fp)
{
	const u32 *w = (const u32 *)(void *)fp->entry;
	// Length in words of the code plus its fix-ups: jited_len counts bytes and leaves the fix-ups
	// out, and one exception entry owns three fix-up words. Two probing loads thus add 6 words to
	// the walk.
	u32 n = fp->jited_len / 4 + 3 * fp->aux->num_exentries;
	// Builds the text for word i. The value is printed as signed, so a store offset such as -8,
	// passed in as a u32, still reads as -8.
	auto fault = [&](u32 i, const char *what, u32 r) {
		std::string hex;
		for (int sh = 28; sh >= 0; sh -= 4)
			hex += "0123456789abcdef"[(be32_to_cpu(w[i]) >> sh) & 15];
		return "word " + std::to_string(i) + " (" + hex + "): " + what + " " + std::to_string((s32)r);
	};
	// Branch targets: what is known of a register holds only up to one.
	std::vector<bool> target(n + 1, false);
	// First pass, needed because a backward branch can land on a word the main walk has already
	// gone by. The main walk itself is linear and does not follow branches.
	for (u32 i = 0; i < n; i++) {
		u32 x = be32_to_cpu(w[i]), op = x >> 26;
		// Byte displacement of a branch. For b the shift pair drops the opcode and sign-extends
		// the low 26 bits, then the two flag bits are cleared; for bc the low 16 bits are used the
		// same way. 0x40820008 gives 8, so its target is word i + 2.
		long d = op == 18 ? (long)((s32)(x << 6) >> 6) & ~3L : op == 16 ? (long)(s16)(x & 0xfffc) : 0;
		long to = (long)i + d / 4;
		// A set low bit means the branch links, that is, a call, so it marks no target. A target
		// equal to n, just past the last word, is accepted; that is why the vector has n + 1
		// elements.
		if ((op == 16 || op == 18) && !(x & 1) && to >= 0 && to <= (long)n)
			target[(size_t)to] = true;
	}
	// Stays 0 until the prologue's stwu is seen. While it is 0, store_ok refuses all offsets from
	// r1, so a frameless program may not store through the stack pointer.
	s32 frame = 0;
	// saved is set by a store into the register's slot that comes before the first write to it. A
	// store after that write would keep the program's value, not the caller's, and does not count.
	bool saved[32] = {}, written[32] = {};
	// r1 + sp[r] when has_sp[r]; from the prologue's addi when fixed_sp[r].
	s32 sp[32] = {};
	bool has_sp[32] = {}, fixed_sp[32] = {}, has_k[32] = {};
	s32 k[32] = {};
	// The save area is the top 60 bytes of the frame, one word for each of r17 to r31. With an
	// 80-byte frame r17 lies at 20 and r31 at 76, the last word.
	auto slot = [&](u32 r) { return frame - 60 + (s32)(r - 17) * 4; };
	auto store_ok = [&](s32 at) { return frame > 0 && ((at >= 0 && at < frame) || at == frame + 4); };
	for (u32 i = 0; i < n; i++) {
		if (target[i])
			for (u32 r = 0; r < 32; r++) {
				// Code reached by a branch may have come another way, so an offset or constant
				// worked out along the straight line is dropped. An offset set by an addi straight
				// from r1 is kept, as r1 does not move in the body.
				has_sp[r] = fixed_sp[r];
				has_k[r] = false;
			}
		// Splits the word into the fields the instruction forms share. Which of rd and ra is the
		// destination depends on the opcode, and the switch below settles that.
		u32 x = be32_to_cpu(w[i]), op = x >> 26, rd = (x >> 21) & 31, ra = (x >> 16) & 31, rb = (x >> 11) & 31,
		    xo = (x >> 1) & 0x3ff;
		s32 imm = (s16)(x & 0xffff);
		// Number of the general register this word writes, or -1 for none. The checks at the end
		// of the loop are skipped when it stays -1.
		int wr = -1;
		bool is_store = false;
		u32 st_base = 0;
		s32 st_off = 0;
		switch (op) {
		// Arithmetic with an immediate (mulli, subfic, addic, addi, addis) and the loads lwz, lbz
		// and lhz name their destination in the rd field.
		case 7: case 8: case 12: case 14: case 15: case 32: case 34: case 40:
			wr = (int)rd;
			break;
		// cmplwi, cmpwi, bc and b change no general register.
		case 10: case 11: case 16: case 18:
			break;
		case 19:
			if (xo != 16 && xo != 528)
				return fault(i, "unknown word, extended code", xo);
			break;
		// Rotates and logical immediates put the destination in the ra field and the source in rd.
		// The no-op 0x60000000 is such a form (ori 0, 0, 0), so it counts as a write to r0 and
		// drops what was known of r0.
		case 20: case 21: case 24: case 25: case 26: case 27: case 28: case 29:
			wr = (int)ra;
			break;
		case 36: case 38: case 44:
			is_store = true;
			st_base = ra;
			st_off = imm;
			break;
		case 37:
			// stwu may appear once, among the first three words, storing r1 through r1 with a
			// negative offset. "stwu 1, -80(1)" sets frame to 80; a second one, or one further
			// into the code, is reported.
			if (!(i < 3 && rd == 1 && ra == 1 && imm < 0 && !frame))
				return fault(i, "store-with-update other than the frame's, base", ra);
			frame = -imm;
			break;
		case 31:
			switch (xo) {
			// The register forms whose result is in rd: the add, subtract, multiply and divide
			// family, plus lwarx (20) and mfspr (339).
			case 266: case 10: case 138: case 202: case 234: case 40: case 8: case 136: case 200: case 104:
			case 235: case 11: case 459: case 20: case 339:
				wr = (int)rd;
				break;
			// Register logicals and shifts, with the result in ra as in the immediate forms.
			case 28: case 444: case 316: case 124: case 24: case 536: case 792: case 824:
				wr = (int)ra;
				break;
			// Compares, mtspr and the trap word write no general register.
			case 0: case 32: case 467: case 4:
				break;
			// The address has no immediate, so it can be checked only when one operand is a known
			// constant and the other is r1 or derived from it. The two branches try both orders. A
			// zero ra field means the value 0 and not r0, hence the test on ra. If neither order
			// fits, the base has nothing known to do with r1 and the store is left unchecked.
			case 150:
				// stwcx.: the address is (ra) + (rb).
				if (ra && has_k[ra] && (has_sp[rb] || rb == 1)) {
					is_store = true;
					st_base = rb;
					st_off = k[ra];
				} else if (ra && has_k[rb] && (has_sp[ra] || ra == 1)) {
					is_store = true;
					st_base = ra;
					st_off = k[rb];
				}
				break;
			default:
				// Words outside the lists are faults, not skipped: an instruction newly emitted by
				// the JIT has to be classified here first, or its register writes would go unseen.
				return fault(i, "unknown word, extended code", xo);
			}
			break;
		default:
			return fault(i, "unknown word, primary code", op);
		}
		// A store takes one of three ways: a first save into the register's own slot is recorded,
		// a store at r1 or at a register known to hold r1 plus a constant must land inside the
		// frame, and a store through another base is not judged.
		if (is_store) {
			if (st_base == 1 && op == 36 && rd >= 17 && st_off == slot(rd) && !written[rd])
				saved[rd] = true;
			else if (st_base == 1 && !store_ok(st_off))
				return fault(i, "stores outside its frame at r1 +", (u32)st_off);
			else if (st_base != 1 && has_sp[st_base] && !store_ok(sp[st_base] + st_off))
				return fault(i, "stores outside its frame at r1 +", (u32)(sp[st_base] + st_off));
		}
		// The rd field of a branch to a register is its condition; 20 means unconditional. The low
		// bit must be clear, which leaves out bctrl, a call that comes back.
		if (op == 19 && (xo == 16 || xo == 528) && rd == 20 && !(x & 1)) {
			// A return (blr) or a tail call (bctr): the common epilogue runs right before.
			bool restored[32] = {}, popped = false;
			// Walks back from the return over the words an epilogue may hold: loads from r1, the
			// addi that removes the frame, and mtlr r0 (0x7c0803a6). The first other word ends the
			// walk, so a restore placed earlier than that is not counted.
			for (u32 j = i; j-- > 0;) {
				u32 y = be32_to_cpu(w[j]);
				if (y >> 26 == 32 && ((y >> 16) & 31) == 1) {
					// A register from r17 up counts as restored only if it was loaded from its own
					// slot. Lower registers, such as r0 with the return address, have no slot and
					// pass with whatever offset they use.
					u32 r = (y >> 21) & 31;
					if (r < 17 || (s32)(s16)(y & 0xffff) == slot(r))
						restored[r] = true;
				} else if (y == (14u << 26 | 1u << 21 | 1u << 16 | (u32)frame)) {
					// This is "addi 1, 1, frame" built by hand; for a frame of 80 it is
					// 0x38210050. A different amount does not match and ends the walk, so the
					// frame is then reported as not removed.
					popped = true;
				} else if (y != 0x7c0803a6u) {
					break;
				}
			}
			// Starts at 17 because saved is never set below that.
			for (u32 r = 17; r < 32; r++)
				if (saved[r] && !restored[r])
					return fault(i, "returns without restoring r", r);
			if (popped != (frame > 0))
				return fault(i, "returns with its frame left or taken twice, frame", (u32)frame);
		}
		if (wr < 0)
			continue;
		u32 r = (u32)wr;
		// r2 and r13 are reserved by the calling convention, so even saving and restoring them
		// would not make a write acceptable.
		if (r == 2 || r == 13)
			return fault(i, "writes the reserved register r", r);
		// The one write to r1 accepted here is the addi that removes the whole frame. The stwu
		// that creates it leaves wr at -1 and so does not reach this check.
		if (r == 1 && !(op == 14 && ra == 1 && imm == frame && frame > 0))
			return fault(i, "moves the stack pointer r", r);
		// r14 to r16 have no slot and can never be marked saved, so writing one of them is a fault
		// too.
		if (r >= 14 && !saved[r])
			return fault(i, "writes a register it did not save: r", r);
		written[r] = true;
		// What r holds now, where it is r1 plus a constant or a constant.
		bool now_sp = false, now_fixed = false, now_k = false;
		s32 now = 0;
		// Adding an immediate to r1, or to a register already tied to it, keeps the tie. For
		// example, a register holding r1 + 80 followed by "addic r, r, -8" gives r1 + 72. ra must
		// be nonzero, because addi with ra 0 is a plain load of a constant.
		if ((op == 14 || op == 12) && ra && (has_sp[ra] || ra == 1)) {
			now_sp = true;
			now = (ra == 1 ? 0 : sp[ra]) + imm;
			// Only an addi straight from r1 survives branch targets; a sum built up from other
			// registers may differ from one path to another.
			now_fixed = op == 14 && ra == 1;
		} else if (op == 14 && !ra) {
			// li leaves a known constant, which is what lets a following stwcx. be checked.
			now_k = true;
			now = imm;
		} else if (op == 31 && xo == 444 && rd == rb && (has_sp[rd] || rd == 1)) {
			// "mr" is an or with both sources equal; the copy takes over the offset of its source.
			now_sp = true;
			now = rd == 1 ? 0 : sp[rd];
		}
		// The new state is stored after it has been worked out, since the instruction may read the
		// register it writes. A write of another kind ends up here with the three flags false, so
		// old knowledge does not outlive it.
		has_sp[r] = now_sp;
		fixed_sp[r] = now_fixed;
		has_k[r] = now_k;
		sp[r] = k[r] = now;
	}
	return "";
}

constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3;

// Fixture for the JIT tests. It boots the test kernel once for the suite, owns the programs its
// compile functions return, and puts the global switches back after a test, also when an ASSERT
// left the test early.
class bpf_jit : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	void TearDown() override
	{
		// Tests change these globals; without the reset a later test would get dumps in its log or
		// blinded code where it expects exact instructions.
		bpf_jit_enable = 1;
		bpf_jit_harden = 0;
	}
	// Programs to free when the fixture goes. A test that frees a program itself must not also put
	// it here, or it would be freed twice.
	std::vector<struct bpf_prog *> progs;
	~bpf_jit() override
	{
		for (struct bpf_prog *p : progs)
			bpf_jit_free(p);
	}
	// Clears entry before compiling, so a non-null entry afterwards was put there by the compiler.
	// The returned pointer is the one kept, as nothing here relies on it being fp. Tests that need
	// a value other than 0 for make's second argument do these steps by hand.
	struct bpf_prog *compile(const prog &p)
	{
		struct bpf_prog *fp = make(p, 0);
		fp->entry = nullptr;
		struct bpf_prog *out = bpf_int_jit_compile(fp);
		progs.push_back(out);
		return out;
	}
	// A function of a split program (func_idx 0: its entry), compiled as
	// the verifier does: a sizing pass, then the final one.
	struct bpf_prog *compile_func(const prog &p, u32 func_idx)
	{
		struct bpf_prog *fp = make(p, 0);
		fp->entry = nullptr;
		fp->aux->is_func = true;
		fp->aux->func_idx = func_idx;
		struct bpf_prog *out = bpf_int_jit_compile(fp);
		// The second pass runs only if the first handed back the same program; otherwise the
		// program returned is kept as it is.
		if (out == fp)
			out = bpf_int_jit_compile(fp);
		progs.push_back(out);
		return out;
	}
	// The image as llvm-mc reads it back, one instruction a line.
	static std::vector<std::string> disasm(const struct bpf_prog *fp)
	{
		std::string hex;
		const u8 *b = (const u8 *)fp->entry;
		const char *digits = "0123456789abcdef";
		// Bytes go out in memory order, which is what the disassembler expects for big-endian
		// powerpc. The loop ends at jited_len, so fix-ups and filling after the code do not show
		// up in the listing.
		for (u32 i = 0; i < fp->jited_len; i++) {
			hex += "0x";
			hex += digits[b[i] >> 4];
			hex += digits[b[i] & 15];
			hex += ' ';
		}
		// The quoted text consists of hex digits, x and spaces, so it needs no escaping. Error
		// output is merged in, so a word llvm-mc rejects appears among the lines and upsets an
		// exact comparison.
		std::string cmd = "echo '" + hex + "' | llvm-mc-14 -triple=powerpc -disassemble 2>&1";
		FILE *f = popen(cmd.c_str(), "r");
		std::vector<std::string> lines;
		char line[256];
		// If popen fails the result is an empty list.
		while (f && fgets(line, sizeof(line), f)) {
			std::string s(line);
			while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
				s.pop_back();
			// Blank lines and assembler directives such as .text are dropped. Tabs become spaces
			// below, so that a line reads "mr 4, 3" as the tests spell it.
			size_t k = s.find_first_not_of("\t ");
			if (k == std::string::npos || s[k] == '.')
				continue;
			s = s.substr(k);
			for (char &c : s)
				if (c == '\t')
					c = ' ';
			lines.push_back(s);
		}
		if (f)
			pclose(f);
		return lines;
	}
	// Matches the start of a line, so the prefix decides how strict a test is: "stw 24, " fits a
	// save at whatever offset, "stw" also fits stwu and stwcx., and "bctr" also fits bctrl.
	static bool has(const std::vector<std::string> &l, const std::string &prefix)
	{
		for (const std::string &s : l)
			if (s.rfind(prefix, 0) == 0)
				return true;
		return false;
	}
	// Word i of the image in host order; the code itself is stored big-endian.
	static u32 word(const struct bpf_prog *fp, u32 i) { return be32_to_cpu(((const u32 *)(void *)fp->entry)[i]); }
};

TEST_F(bpf_jit, a_lone_exit_has_no_frame_and_no_branch)
{
	struct bpf_prog *fp = compile({exit_insn()});
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	auto l = disasm(fp);
	// The context pointer arrives in r3, while R1 lives in r3:r4 with the high word first. It is
	// therefore copied to r4 before r3 is cleared; the other way round would lose it. The exit
	// returns R0's low word, r12, in r3.
	EXPECT_EQ(l, (std::vector<std::string>{"nop", "mr 4, 3", "li 3, 0", "mr 3, 12", "blr"}));
	EXPECT_FALSE(has(l, "stwu"));
	// The trailing space keeps blr from matching.
	EXPECT_FALSE(has(l, "b "));
	// The rest of the block traps.
	EXPECT_EQ(be32_to_cpu(*(const u32 *)((const u8 *)fp->entry + fp->jited_len)), 0x7fe00008u);
}

TEST_F(bpf_jit, a_called_function_takes_its_arguments_and_returns_r0_as_a_call)
{
	// r0 = r1 + r5 in a function that another function of its program calls.
	struct bpf_prog *fp = compile_func({mov64_reg(R0, R1), alu64_reg(BPF_ADD, R0, 5), exit_insn()}, 1);
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	auto l = disasm(fp);
	// R1 is the caller's r3:r4 as it stands; R5 comes from the caller's argument words.
	EXPECT_FALSE(has(l, "li 3, 0"));
	EXPECT_FALSE(has(l, "mr 4, 3"));
	// Tells whether some lwz reads the given address, whatever register it loads.
	auto loads = [&](const char *at) {
		return std::find_if(l.begin(), l.end(), [at](const std::string &s) {
			       return s.rfind("lwz ", 0) == 0 && s.find(at) != std::string::npos;
		       }) != l.end();
	};
	EXPECT_TRUE(loads(", 8(1)") && loads(", 12(1)"));
	EXPECT_TRUE(has(l, "lwz 5, 8(1)") && has(l, "lwz 6, 12(1)")) << "R5 moved into r5:r6, high word first";
	// All of R0 goes back in r3:r4.
	ASSERT_GE(l.size(), 4u);
	// R0's high word goes through r0 on its way from r11 to r3, and its low word goes from r12 to
	// r4. The size is checked first, because end() - 4 on a shorter list would be invalid.
	EXPECT_EQ(std::vector<std::string>(l.end() - 4, l.end()),
		  (std::vector<std::string>{"mr 0, 11", "mr 4, 12", "mr 3, 0", "blr"}));

	// The split's first function is the program's entry: the context in r3, the low word out in r3.
	struct bpf_prog *first = compile_func({mov64_reg(R0, R1), exit_insn()}, 0);
	ASSERT_TRUE(first->flags & bpf_prog::jited);
	l = disasm(first);
	EXPECT_TRUE(has(l, "mr 4, 3") && has(l, "li 3, 0"));
	ASSERT_GE(l.size(), 2u);
	EXPECT_EQ(std::vector<std::string>(l.end() - 2, l.end()), (std::vector<std::string>{"mr 3, 12", "blr"}));
}

TEST_F(bpf_jit, a_conditional_jump_beyond_32k_is_an_inverted_bc_over_b)
{
	prog p = {jmp_imm(BPF_JEQ, R1, 0, 20000)};
	// Each move becomes two words (li 12 and li 11), so 20000 of them put the target about 160000
	// bytes away, well past the signed 16-bit displacement of bc.
	for (int i = 0; i < 20000; i++)
		p.push_back(mov64_imm(R0, i));
	p.push_back(exit_insn());
	struct bpf_prog *fp = compile(p);
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	// nop, mr, li, then the compares: cmplwi hi, bne +8, cmplwi lo, the branch.
	u32 at = 6;
	EXPECT_EQ(word(fp, at), 0x40820008u) << "bne over the next word";
	EXPECT_EQ(word(fp, at + 1) >> 26, 18u) << "b";
	// The same jump over one instruction needs just the bc, yet still takes two words: the far
	// form is bc and b, the near form bc and a no-op.
	prog q = {jmp_imm(BPF_JEQ, R1, 0, 1), mov64_imm(R0, 1), exit_insn()};
	fp = compile(q);
	EXPECT_EQ(word(fp, at) >> 26, 16u) << "bc";
	EXPECT_EQ(word(fp, at + 1), 0x60000000u) << "and a no-op";
}

// Target for the call tests, which need its address and inspect the compiled words without running
// them.
u64 helper(u64 a, u64 b, u64 c, u64 d, u64 e) { return a + b + c + d + e; }

TEST_F(bpf_jit, a_far_call_goes_through_the_count_register)
{
	// The host's text lies far beyond 32 MiB of the module area.
	prog p = {raw(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(helper)), exit_insn()};
	struct bpf_prog *fp = compile(p);
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	auto l = disasm(fp);
	// The address is built in r0 and moved to the count register. Since bctrl overwrites the link
	// register, the program has to read it with mflr first and needs a frame, which a lone exit
	// does not.
	EXPECT_TRUE(has(l, "mtctr 0"));
	EXPECT_TRUE(has(l, "bctrl"));
	EXPECT_TRUE(has(l, "mflr 0"));
	EXPECT_TRUE(has(l, "stwu 1, -80(1)"));
}

TEST_F(bpf_jit, division_by_constants)
{
	struct bpf_prog *fp = compile({raw(BPF_ALU64 | BPF_DIV | BPF_K, R0, 0, 0, 8), exit_insn()});
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	auto l = disasm(fp);
	// Dividing by 8 is a shift by 3 across the pair. The low word shifts first, then takes the low
	// three bits of the still unshifted high word at its top. For R0 = 0x100000008, r12 becomes 1,
	// then 0x20000001, and r11 becomes 0.
	EXPECT_EQ(l, (std::vector<std::string>{"nop", "mr 4, 3", "li 3, 0", "srwi 12, 12, 3", "rlwimi 12, 11, 29, 0, 2",
					       "srwi 11, 11, 3", "mr 3, 12", "blr"}));

	// Expected results of the check: -EOPNOTSUPP for valid forms without code, -EINVAL for a zero
	// constant divisor. A 64-bit divisor must be a power of two, so 6 is refused there though the
	// 32-bit form takes it, and -8 counts as refused as well.
	struct {
		struct bpf_insn insn;
		int err;
	} cases[] = {
		{raw(BPF_ALU64 | BPF_DIV | BPF_K, R0, 0, 0, 6), -EOPNOTSUPP},
		{raw(BPF_ALU64 | BPF_DIV | BPF_K, R0, 0, 0, -8), -EOPNOTSUPP},
		{raw(BPF_ALU64 | BPF_MOD | BPF_K, R0, 0, 0, 6), -EOPNOTSUPP},
		{raw(BPF_ALU64 | BPF_DIV | BPF_X, R0, R1, 0, 0), -EOPNOTSUPP},
		{raw(BPF_ALU | BPF_DIV | BPF_K, R0, 0, 0, 0), -EINVAL},
		{raw(BPF_ALU | BPF_MOD | BPF_K, R0, 0, 0, 0), -EINVAL},
		{raw(BPF_ALU64 | BPF_DIV | BPF_K, R0, 0, 0, 0), -EINVAL},
		{raw(BPF_ALU64 | BPF_MOD | BPF_K, R0, 0, 0, 0), -EINVAL},
		{raw(BPF_ALU | BPF_DIV | BPF_K, R0, 0, 0, 6), 0},
		{raw(BPF_ALU | BPF_MOD | BPF_K, R0, 0, 0, 8), 0},
		{raw(BPF_ALU64 | BPF_MOD | BPF_K, R0, 0, 0, 8), 0},
		// Signed forms and sign-extending moves have no code here.
		{raw(BPF_ALU | BPF_DIV | BPF_K, R0, 0, 1, 6), -EOPNOTSUPP},
		{raw(BPF_ALU | BPF_MOD | BPF_X, R0, R1, 1, 0), -EOPNOTSUPP},
		{raw(BPF_ALU64 | BPF_MOV | BPF_X, R0, R1, 8, 0), -EOPNOTSUPP},
		{raw(BPF_ALU | BPF_MOV | BPF_X, R0, R1, 16, 0), -EOPNOTSUPP},
	};
	for (auto &c : cases) {
		prog p = {c.insn, exit_insn()};
		struct bpf_prog *q = make(p, 0);
		EXPECT_EQ(bpf_jit_check_body(q), c.err) << std::hex << (int)c.insn.code << " " << (s32)c.insn.imm;
		// The program was only checked and never given to the fixture, so the loop frees it.
		__bpf_prog_free(q);
	}
}

TEST_F(bpf_jit, declined_forms_and_their_messages)
{
	// The messages are rate limited: past any window an earlier test filled.
	jiffies = jiffies + 5 * HZ + 1;
	KlogCapture log;
	prog dw = {raw(BPF_STX | BPF_ATOMIC | BPF_DW, R1, R2, 0, BPF_ADD), exit_insn()};
	struct bpf_prog *q = make(dw, 0);
	EXPECT_EQ(bpf_jit_check_body(q), -EOPNOTSUPP);
	__bpf_prog_free(q);
	EXPECT_EQ(log.lines().size(), 0u) << "double-word atomics fail quietly";

	// The leading move shows that the message gives the instruction's index, 1, and not a fixed 0.
	// The code c3 is BPF_STX (0x03) with BPF_ATOMIC (0xc0) and a zero size field.
	prog bad = {mov64_imm(R0, 0), raw(BPF_STX | BPF_ATOMIC | BPF_W, R1, R2, 0, 0x02), exit_insn()};
	q = make(bad, 0);
	EXPECT_EQ(bpf_jit_check_body(q), -EOPNOTSUPP);
	__bpf_prog_free(q);
	EXPECT_TRUE(log.contains("eBPF filter atomic op code c3 (@1) unsupported"));

	prog memsx = {raw(BPF_LDX | BPF_MEMSX | BPF_W, R0, R1, 0, 0), exit_insn()};
	q = make(memsx, 0);
	EXPECT_EQ(bpf_jit_check_body(q), -EOPNOTSUPP);
	__bpf_prog_free(q);
	EXPECT_TRUE(log.contains("eBPF filter opcode 0081 (@0) unsupported"));

	// A declined program comes back as it was.
	struct bpf_prog *fp = compile(memsx);
	// The compiler returns the program without the jited flag instead of failing, so a caller has
	// to look at the flag.
	EXPECT_FALSE(fp->flags & bpf_prog::jited);
	EXPECT_EQ(bpf_jit_current_bytes(), 0) << "nothing stays charged";
}

TEST_F(bpf_jit, messages_are_rate_limited_per_site)
{
	const struct {
		prog p;
		const char *message;
	} sites[] = {
		{{raw(BPF_LDX | BPF_MEMSX | BPF_W, R0, R1, 0, 0), exit_insn()}, "eBPF filter opcode 0081 (@0) unsupported"},
		{{mov64_imm(R0, 0), raw(BPF_STX | BPF_ATOMIC | BPF_W, R1, R2, 0, 0x02), exit_insn()},
		 "eBPF filter atomic op code c3 (@1) unsupported"},
	};
	// Counts log lines that contain the text; a line with two matches counts once.
	auto count = [](const KlogCapture &log, const std::string &text) {
		u32 n = 0;
		for (auto &l : log.lines())
			n += l.text.find(text) != std::string::npos;
		return n;
	};
	for (auto &site : sites) {
		// Past any window an earlier test opened.
		jiffies = jiffies + 5 * HZ + 1;
		KlogCapture log;
		struct bpf_prog *q = make(site.p, 0);
		// Thirteen refusals against a burst of ten: ten messages come out and three are held back.
		for (int i = 0; i < 13; i++)
			EXPECT_EQ(bpf_jit_check_body(q), -EOPNOTSUPP);
		EXPECT_EQ(count(log, site.message), 10u) << "a burst of ten in five seconds";
		// What an earlier test had suppressed may be reported as the window opens, not after.
		bool seen_message = false;
		for (auto &l : log.lines()) {
			seen_message |= l.text.find(site.message) != std::string::npos;
			EXPECT_FALSE(seen_message && l.text.find("callbacks suppressed") != std::string::npos) << l.text;
		}
		log.clear();
		// Exactly five seconds on is still inside the window, so this refusal is held back as the
		// fourth. One tick more opens a new window, which reports those 4 and prints its own
		// message.
		jiffies = jiffies + 5 * HZ;
		EXPECT_EQ(bpf_jit_check_body(q), -EOPNOTSUPP);
		EXPECT_EQ(count(log, site.message), 0u) << "still the same window";
		jiffies = jiffies + 1;
		EXPECT_EQ(bpf_jit_check_body(q), -EOPNOTSUPP);
		EXPECT_EQ(count(log, site.message), 1u);
		EXPECT_TRUE(log.contains("bpf_jit_build_body: 4 callbacks suppressed")) << log.joined();
		for (auto &l : log.lines())
			if (l.text.find("callbacks suppressed") != std::string::npos)
				EXPECT_EQ(l.level, 4);
		__bpf_prog_free(q);
	}
	// The next test finds a fresh window.
	jiffies = jiffies + 5 * HZ + 1;
}

TEST_F(bpf_jit, allocation_failures_leave_the_program_to_the_interpreter)
{
	// Each allocation of a compilation in turn, plain and blinded; one that
	// fails either is absorbed (vmalloc takes its pages one by one) or
	// leaves the original program as it came.
	for (int harden = 0; harden <= 2; harden += 2) {
		bpf_jit_harden = harden;
		u32 failures = 0;
		// Fails allocation nth and moves on, until a compilation succeeds without reaching its
		// injected failure; that is the first nth beyond the number of allocations made. 200 is
		// merely a bound that keeps the loop finite.
		for (unsigned long nth = 1; nth < 200; nth++) {
			struct bpf_prog *fp = make({mov64_imm(R0, 7), exit_insn()}, 0);
			bpf_func_t interp = fp->entry;
			// Armed after make, so that its own allocations are not counted.
			alloc_fault_inject_nth(nth);
			struct bpf_prog *out = bpf_int_jit_compile(fp);
			// Read before the reset, which comes ahead of the checks so that they do not run with
			// a failure still armed.
			bool failed = alloc_fault_inject_count() > 0;
			alloc_fault_inject_reset();
			if (out->flags & bpf_prog::jited) {
				bpf_jit_free(out);
				// Compiled with no failure hit: allocations have run out. If a failure was hit, it
				// was absorbed and the next one is tried.
				if (!failed)
					break;
				continue;
			}
			ASSERT_TRUE(failed) << "declined with every allocation granted";
			failures++;
			EXPECT_EQ(out, fp) << "the original, nth " << nth;
			EXPECT_FALSE(out->flags & bpf_prog::jited) << nth;
			// The entry must still be the interpreter's, so that the program can run as before.
			EXPECT_EQ(out->entry, interp) << nth;
			EXPECT_EQ(out->aux->jit_data, nullptr) << nth;
			EXPECT_EQ(bpf_jit_current_bytes(), 0) << nth;
			__bpf_prog_free(out);
		}
		EXPECT_GE(failures, harden ? 5u : 4u) << "blinding copy, JIT data, jump targets, addresses, image";
	}
	// The sizing walk alone: either of its two allocations.
	struct bpf_prog *q = make({mov64_imm(R0, 7), exit_insn()}, 0);
	for (unsigned long nth = 1; nth <= 2; nth++) {
		alloc_fault_inject_nth(nth);
		EXPECT_EQ(bpf_jit_check_body(q), -ENOMEM) << nth;
		alloc_fault_inject_reset();
	}
	// The same program passes after both failures, so a failed check leaves it usable.
	EXPECT_EQ(bpf_jit_check_body(q), 0);
	__bpf_prog_free(q);
}

TEST_F(bpf_jit, jump_targets_come_from_the_program_alone)
{
	// A jump to the addition keeps the move apart; one past the program's end is not read.
	prog p = {mov64_reg(R0, R2), alu64_reg(BPF_ADD, R0, R1), exit_insn(), ja(-3)};
	// The ja at index 3 goes to 3 + 1 - 3 = 1, the addition. With all four instructions counted,
	// that makes the addition a jump target and the move may not be merged into it. With three,
	// the ja lies outside the program and the pair becomes one addc.
	for (u32 len = 4; len >= 3; len--) {
		struct bpf_prog *fp = make(p, 0);
		fp->insn_count = len;
		fp->entry = nullptr;
		fp = bpf_int_jit_compile(fp);
		progs.push_back(fp);
		ASSERT_TRUE(fp->flags & bpf_prog::jited);
		EXPECT_EQ(has(disasm(fp), "addc 12, 6, 4"), len == 3) << len;
	}
}

TEST_F(bpf_jit, word_atomics_loop_on_the_reservation)
{
	// The offset 4 goes into r10 as the index. "bf 2, .-16" goes four words back to lwarx when the
	// reservation was lost. The old value waits in r8 until the store has succeeded, since r6
	// still holds the addend a retry needs; then it replaces R2, zero-extended.
	struct bpf_prog *fp = compile({raw(BPF_STX | BPF_ATOMIC | BPF_W, R1, R2, 4, BPF_ADD | BPF_FETCH), exit_insn()});
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	auto l = disasm(fp);
	// A leaf program: the temporary and AX move into volatile registers (r10, r8).
	EXPECT_EQ(l, (std::vector<std::string>{"nop", "mr 4, 3", "li 3, 0", "li 10, 4", "lwarx 0, 10, 4", "mr 8, 0",
					       "add 0, 0, 6", "stwcx. 0, 10, 4", "bf 2, .-16", "mr 6, 8", "li 5, 0", "mr 3, 12",
					       "blr"}));
}

TEST_F(bpf_jit, alu64_sub_of_the_smallest_immediate_adds_with_zero_extension)
{
	// Subtracting -2^31 means adding 2^31, which no longer fits a signed 32-bit immediate. As
	// 0x80000000 with a high word of 0 it needs addze; treating it as negative would add -1 to the
	// high word.
	struct bpf_prog *fp = compile({raw(BPF_ALU64 | BPF_SUB | BPF_K, R0, 0, 0, (s32)0x80000000), exit_insn()});
	auto l = disasm(fp);
	EXPECT_TRUE(has(l, "lis 0, -32768"));
	EXPECT_TRUE(has(l, "addc 12, 12, 0"));
	EXPECT_TRUE(has(l, "addze 11, 11"));
	fp = compile({raw(BPF_ALU64 | BPF_ADD | BPF_K, R0, 0, 0, -5), exit_insn()});
	// -5 has a high word of all ones, so addme adds the carry and -1, where a positive constant
	// takes addze.
	l = disasm(fp);
	EXPECT_TRUE(has(l, "addic 12, 12, -5"));
	EXPECT_TRUE(has(l, "addme 11, 11"));
}

TEST_F(bpf_jit, probing_loads_get_fixups_after_the_code)
{
	prog p = {raw(BPF_LDX | BPF_PROBE_MEM | BPF_W, R0, R1, 8, 0), raw(BPF_LDX | BPF_PROBE_MEM | BPF_DW, R2, R1, 16, 0),
		  exit_insn()};
	struct bpf_prog *fp = compile(p);
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	ASSERT_EQ(fp->aux->num_exentries, 2u);
	const u8 *image = (const u8 *)fp->entry;
	// Two fix-ups of 12 bytes lie between the code and the table, hence 24.
	EXPECT_EQ((const u8 *)fp->aux->extable, image + fp->jited_len + 24);
	// The program is registered for the lookups below and taken off again at the end, before the
	// fixture frees it.
	bpf_prog_kallsyms_add(fp);
	// The word load is the 8th instruction: nop, mr, li, lis, ori, cmplw, bgt, li, nop, b, lwz.
	unsigned long load = (unsigned long)image + 10 * 4;
	EXPECT_EQ(be32_to_cpu(*(const u32 *)load) >> 26, 32u) << "lwz";
	const struct exception_table_entry *e = exception_table_search(load);
	ASSERT_TRUE(e);
	EXPECT_EQ(ex_to_fixup(e), (unsigned long)image + fp->jited_len);
	const u32 *fix = (const u32 *)ex_to_fixup(e);
	EXPECT_EQ(be32_to_cpu(fix[0]), 0x39800000u) << "li 12, 0";
	EXPECT_EQ(be32_to_cpu(fix[1]), 0x39600000u) << "li 11, 0";
	// A branch displacement counts from the branch itself, the third fix-up word, to the word
	// after the load. It is negative here, so it is masked to the 26-bit field before the
	// comparison.
	long back = (long)(load + 4) - (long)&fix[2];
	EXPECT_EQ(be32_to_cpu(fix[2]), 0x48000000u | ((u32)back & 0x03fffffc)) << "back after the load";
	const struct exception_table_entry *e2 = exception_table_search(ex_to_insn(&fp->aux->extable[1]));
	EXPECT_EQ(e2, &fp->aux->extable[1]);
	EXPECT_EQ(ex_to_fixup(e2), (unsigned long)image + fp->jited_len + 12);
	bpf_prog_kallsyms_remove(fp);
}

TEST_F(bpf_jit, diagnostics_at_level_2)
{
	KlogCapture log;
	bpf_jit_enable = 2;
	struct bpf_prog *fp = compile({mov64_imm(R0, 1), exit_insn()});
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	EXPECT_TRUE(log.contains("Pass 1: shrink = 0, seen = 0x"));
	EXPECT_TRUE(log.contains("Pass 2: shrink = 0, seen = 0x"));
	// Seven words make 28 bytes: the three of the prologue, two for the move, and the closing mr
	// and blr.
	EXPECT_TRUE(log.contains("flen=2 proglen=28 pass=3 image="));
	EXPECT_TRUE(log.contains("JIT code: 00000000: 60 00 00 00 7c 64 1b 78"));
	// Starts false, so a missing flen line fails as well as one logged at another level.
	bool levels_ok = false;
	for (auto &l : log.lines())
		if (l.text.find("flen=2") == 0)
			levels_ok = l.level == 3;
	EXPECT_TRUE(levels_ok);
	// The mask after compaction: R6 moved with both its words into r3:r4 beside R0's r11:r12.
	log.clear();
	compile({mov64_imm(6, 1), mov64_reg(R0, 6), exit_insn()});
	// Register r has bit 31 - r in the mask: r3 and r4 give 0x18000000, r11 and r12 give
	// 0x00180000.
	EXPECT_TRUE(log.contains("Pass 2: shrink = 0, seen = 0x18180000")) << log.joined();
	log.clear();
	bpf_jit_enable = 1;
	compile({mov64_imm(R0, 1), exit_insn()});
	EXPECT_FALSE(log.contains("Pass 1"));
}

TEST_F(bpf_jit, calling_programs_keep_callee_saved_registers)
{
	// With calls only AX, R5 and the temporary may move: R6 stays in r23:r24.
	prog p = {alu64_imm(BPF_ADD, 6, 1), raw(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(helper)), alu64_reg(BPF_ADD, R0, 6),
		  exit_insn()};
	struct bpf_prog *fp = compile(p);
	auto l = disasm(fp);
	// R6 is read after the call, so it must sit in a register the callee preserves. That makes the
	// program itself save r24 and load it back, which the next two checks look for.
	EXPECT_TRUE(has(l, "addic 24, 24, 1"));
	EXPECT_TRUE(has(l, "stw 24, "));
	EXPECT_TRUE(has(l, "lwz 24, "));
}

TEST_F(bpf_jit, calling_programs_may_move_ax_into_a_volatile_register)
{
	// AX is scratch within one instruction: a call cannot be in between.
	prog p = {raw(BPF_STX | BPF_ATOMIC | BPF_W, R1, R2, 0, BPF_ADD | BPF_FETCH),
		  raw(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(helper)), exit_insn()};
	struct bpf_prog *fp = compile(p);
	auto l = disasm(fp);
	EXPECT_FALSE(has(l, "stw 20, ")) << "AX moved, nothing to save";
	EXPECT_FALSE(has(l, "stw 31, ")) << "nor the temporary";
	// Shows that the atomic was really compiled; without it the two missing saves would prove
	// nothing.
	EXPECT_TRUE(has(l, "lwarx 0, "));
}

TEST_F(bpf_jit, a_leaf_program_with_only_r11_r12_free_moves_its_last_register_there)
{
	// R1-R4 fill r3-r10 and nothing names R0 (no immediate form, no exit): R6 takes r11:r12.
	prog p = {mov64_reg(6, R1), alu64_reg(BPF_ADD, 6, R2), alu64_reg(BPF_ADD, 6, R3), alu64_reg(BPF_ADD, 6, 4),
		  jmp_reg(BPF_JNE, 6, R1, -5)};
	struct bpf_prog *fp = compile(p);
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	auto l = disasm(fp);
	// The move from R1 and the first addition merge: r12 = r4 + r6, then r11 = r3 + r5 plus the
	// carry. The closing jump goes back to the move, index 0, and not to the addition, so it does
	// not prevent this.
	EXPECT_TRUE(has(l, "addc 12, 4, 6"));
	EXPECT_TRUE(has(l, "adde 11, 3, 5"));
	EXPECT_FALSE(has(l, "stw")) << "nothing saved, no frame";
	EXPECT_EQ(abi_fault(fp), "");
}

} // namespace

namespace bpf_jit_ppc {
// Takes a distance in bytes. Declared here so that the limits can be tested without compiling a
// program of that size.
bool in_branch_range(long d);
}

namespace {

TEST(bpf_jit_branches, an_unconditional_branch_reaches_32_mib_either_way)
{
	// The displacement is a signed 26-bit multiple of 4, so it reaches -0x2000000 but stops one
	// word short of +0x2000000. 6 is in range but not a whole number of words.
	const struct {
		long d;
		bool in;
	} cases[] = {{-0x2000000, true}, {-0x2000004, false}, {0x1fffffc, true}, {0x2000000, false}, {0, true}, {6, false}};
	for (auto &c : cases)
		EXPECT_EQ(bpf_jit_ppc::in_branch_range(c.d), c.in) << std::hex << c.d;
}

TEST_F(bpf_jit, calls_take_the_result_from_r3_r4)
{
	struct bpf_prog *fp = compile({raw(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(helper)), exit_insn()});
	auto l = disasm(fp);
	auto at = std::find(l.begin(), l.end(), "bctrl");
	// Stops the test before the iterator is dereferenced if no bctrl was found.
	ASSERT_NE(at, l.end());
	EXPECT_EQ(*(at + 1), "mr 11, 3");
	EXPECT_EQ(*(at + 2), "mr 12, 4");
}

TEST_F(bpf_jit, tail_calls_keep_their_registers_in_place)
{
	// R6 finds a volatile home, but not R3's r7:r8, which the tail call reads.
	prog p = {alu64_imm(BPF_ADD, 6, 1), raw(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0), exit_insn()};
	struct bpf_prog *fp = compile(p);
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	auto l = disasm(fp);
	// A program without a tail call has a nop in this place. Either way the first word is 4 bytes
	// long, so a jump to entry + 4 skips it and the count passed on is not set back to 0.
	EXPECT_EQ(l[0], "li 4, 0") << "the tail-call count starts at 0";
	EXPECT_TRUE(has(l, "addic 10, 10, 1"));
	EXPECT_TRUE(has(l, "mr 3, 4"));
	EXPECT_TRUE(has(l, "mr 4, 0"));
	EXPECT_TRUE(has(l, "addic 0, 0, 1")) << "the count goes up from the frame's value, not from 0";
	EXPECT_TRUE(has(l, "bctr"));
	EXPECT_TRUE(has(l, "addi 3, 3, 4")) << "into the target past its first instruction";
}

TEST_F(bpf_jit, compiled_code_keeps_what_its_caller_keeps)
{
	// A frameless program's R10 would reach into its caller's frame.
	struct bpf_prog *fp = make({raw(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 0x11223344), ldx(BPF_W, R0, 10, -4), exit_insn()}, 8);
	// The steps of compile() written out, since this program uses 8 bytes of stack and compile()
	// passes 0 to make.
	fp->entry = nullptr;
	fp = bpf_int_jit_compile(fp);
	progs.push_back(fp);
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	EXPECT_EQ(abi_fault(fp), "");
	auto l = disasm(fp);
	EXPECT_TRUE(has(l, "stwu 1, -96(1)")) << "R10 in a volatile register still needs the frame";

	// A called function whose R5 stays in r21:r22 saves them before taking its fifth argument.
	prog callee = {mov64_reg(R0, 5), alu64_reg(BPF_ADD, R0, R1), alu64_reg(BPF_ADD, R0, R2),
		       alu64_reg(BPF_ADD, R0, R3), alu64_reg(BPF_ADD, R0, 4), exit_insn()};
	fp = compile_func(callee, 1);
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	EXPECT_EQ(abi_fault(fp), "");
	l = disasm(fp);
	// The fifth argument sits at 8 and 12 from the caller's r1. Below it lies this function's
	// 80-byte frame, which moves the offsets to 88 and 92.
	EXPECT_TRUE(has(l, "lwz 21, 88(1)") && has(l, "lwz 22, 92(1)")) << "R5 in its non-volatile home, from the caller's frame";

	// Every row of the register table, plain and blinded.
	u32 rows = 0, declined = 0;
	for (int harden = 0; harden <= 2; harden++) {
		bpf_jit_harden = harden;
		auto *p = new bpf_gen::program;
		bpf_gen::for_each_table_row([&](const bpf_gen::table_row &t) {
			bpf_gen::table_program(*p, t, 0x12345678);
			struct bpf_prog *q = make(prog(p->insns, p->insns + p->len), bpf_gen::TABLE_STACK);
			q->entry = nullptr;
			q = bpf_int_jit_compile(q);
			rows++;
			// A refusal is accepted just for rows the generator marks as such, and at harden level
			// 2; a row refused for another reason fails here.
			if (!(q->flags & bpf_prog::jited)) {
				declined++;
				EXPECT_TRUE(harden == 2 && p->declined_blinded) << std::hex << (int)t.code << " " << t.imm;
			} else {
				std::string f = abi_fault(q);
				EXPECT_EQ(f, "") << "code " << std::hex << (int)t.code << std::dec << " dst " << (int)t.dst << " src "
						 << (int)t.src << " imm " << t.imm << " harden " << harden;
			}
			// Freed at once rather than added to progs, which would otherwise hold tens of
			// thousands of programs until the test ends.
			bpf_jit_free(q);
		});
		delete p;
	}
	// Guards against a generator that yields few or no rows, with which the loop would pass
	// without testing anything.
	EXPECT_GT(rows, 20000u);
	EXPECT_EQ(declined, 60u) << "only the blinded 64-bit divisions";

	// The seeded programs of the target's proof: every register in use, calls and tail calls.
	u32 jited = 0;
	auto *p = new bpf_gen::program;
	for (int harden = 0; harden <= 2; harden += 2) {
		bpf_jit_harden = harden;
		for (u64 seed = 1; seed <= 402; seed++) {
			// Seeds 1 to 400 are used as they are; 401 and 402 stand for 1400 and 1401 and set the
			// generator's last argument.
			bpf_gen::generate(*p, seed > 400 ? 999 + seed : seed, 0x12345678, seed > 400);
			struct bpf_prog *q = make(prog(p->insns, p->insns + p->len), 512);
			q->entry = nullptr;
			q = bpf_int_jit_compile(q);
			if (q->flags & bpf_prog::jited) {
				jited++;
				EXPECT_EQ(abi_fault(q), "") << "seed " << seed << " harden " << harden;
			}
			bpf_jit_free(q);
		}
	}
	delete p;
	// A refused program is skipped in the loop, so this makes sure that about half of the 804
	// compilations or more were really examined.
	EXPECT_GT(jited, 400u);
}

// The code between the prologue and the epilogue of leaf programs on R0
// (r11:r12), R1 (r3:r4) and R2 (r5:r6), which never move.
struct body_case {
	const char *name;
	prog insns;
	// The whole body in order, with no room for extra instructions; an empty list means the
	// operation must produce no code.
	std::vector<std::string> want;
};

TEST_F(bpf_jit, instruction_sequences)
{
	const u8 R2 = 2;
	// ld64 appends to an existing program, so these two cannot be written inline in the table.
	prog ld;
	ld64(ld, R0, 0x123456789abcdef0ULL);
	prog ld_small;
	ld64(ld_small, R0, 5);
	// Programs are given without their exit, which the loop appends. Some sequences worth knowing:
	// adding 0x18000 is addis 2 then addi -32768, because addi sign-extends (0x20000 - 0x8000);
	// "arsh64 by 4" shifts the low word first, while the high word still has the bits to hand
	// down; an exit before the end becomes a branch to the closing mr and blr, here 12 bytes ahead
	// over the two words of the move.
	const body_case cases[] = {
		{"arsh64 by 4", {raw(BPF_ALU64 | BPF_ARSH | BPF_K, R0, 0, 0, 4)}, {"srwi 12, 12, 4", "rlwimi 12, 11, 28, 0, 3", "srawi 11, 11, 4"}},
		{"rsh64 by 40", {raw(BPF_ALU64 | BPF_RSH | BPF_K, R0, 0, 0, 40)}, {"srwi 12, 11, 8", "li 11, 0"}},
		{"arsh64 by 40", {raw(BPF_ALU64 | BPF_ARSH | BPF_K, R0, 0, 0, 40)}, {"srawi 12, 11, 8", "srawi 11, 11, 31"}},
		{"lsh64 by 40", {raw(BPF_ALU64 | BPF_LSH | BPF_K, R0, 0, 0, 40)}, {"slwi 11, 12, 8", "li 12, 0"}},
		{"add32 0", {alu32_imm(BPF_ADD, R0, 0)}, {"li 11, 0"}},
		{"add32 0x18000", {alu32_imm(BPF_ADD, R0, 0x18000)}, {"addis 12, 12, 2", "addi 12, 12, -32768", "li 11, 0"}},
		{"add32 0x10000", {alu32_imm(BPF_ADD, R0, 0x10000)}, {"addis 12, 12, 1", "li 11, 0"}},
		{"mov32 reg", {alu32_reg(BPF_MOV, R0, R2)}, {"mr 12, 6", "li 11, 0"}},
		{"zero-extension marker", {raw(BPF_ALU | BPF_MOV | BPF_X, R0, R0, 0, 1)}, {"li 11, 0"}},
		{"add32 then its marker", {alu32_imm(BPF_ADD, R0, 5), raw(BPF_ALU | BPF_MOV | BPF_X, R0, R0, 0, 1)}, {"addi 12, 12, 5", "li 11, 0"}},
		{"marker of another register", {alu32_imm(BPF_ADD, R0, 5), raw(BPF_ALU | BPF_MOV | BPF_X, R2, R2, 0, 1)}, {"addi 12, 12, 5", "li 11, 0", "li 5, 0"}},
		{"a move with 1 that is no marker", {alu32_imm(BPF_ADD, R0, 5), raw(BPF_ALU | BPF_MOV | BPF_X, R0, R2, 0, 1)},
		 {"addi 12, 12, 5", "li 11, 0", "li 11, 0"}},
		{"a marker-like move into another register", {alu32_imm(BPF_ADD, R0, 5), raw(BPF_ALU | BPF_MOV | BPF_X, R2, R0, 0, 1)},
		 {"addi 12, 12, 5", "li 11, 0", "li 5, 0"}},
		{"div32 by 6", {raw(BPF_ALU | BPF_DIV | BPF_K, R0, 0, 0, 6)}, {"li 0, 6", "divwu 12, 12, 0", "li 11, 0"}},
		{"div32 by 1", {raw(BPF_ALU | BPF_DIV | BPF_K, R0, 0, 0, 1)}, {"li 11, 0"}},
		{"add64 0", {alu64_imm(BPF_ADD, R0, 0), mov64_imm(R2, 0)}, {"li 6, 0", "li 5, 0"}},
		{"mov64 0", {mov64_imm(R0, 0)}, {"li 12, 0", "li 11, 0"}},
		{"mov64 -1", {mov64_imm(R0, -1)}, {"li 12, -1", "li 11, -1"}},
		{"ja over one", {ja(1), mov64_imm(R0, 0)}, {"b .+12", "li 12, 0", "li 11, 0"}},
		{"and32 all ones", {alu32_imm(BPF_AND, R0, -1)}, {"li 11, 0"}},
		{"and64 all ones", {alu64_imm(BPF_AND, R0, -1)}, {}},
		{"and32 a run", {alu32_imm(BPF_AND, R0, 0x0ffff000)}, {"rlwinm 12, 12, 0, 4, 19", "li 11, 0"}},
		{"and32 two runs", {alu32_imm(BPF_AND, R0, 0x0ff0ff00)}, {"lis 0, 4080", "ori 0, 0, 65280", "and 12, 12, 0", "li 11, 0"}},
		{"and32 a wrapped run", {alu32_imm(BPF_AND, R0, (s32)0xff0000ff)}, {"rlwinm 12, 12, 0, 24, 7", "li 11, 0"}},
		{"and32 no run", {alu32_imm(BPF_AND, R0, 0x12345678)}, {"lis 0, 4660", "ori 0, 0, 22136", "and 12, 12, 0", "li 11, 0"}},
		{"xor64 self", {alu64_reg(BPF_XOR, R0, R0)}, {"li 12, 0", "li 11, 0"}},
		{"xor32 self", {alu32_reg(BPF_XOR, R0, R0)}, {"li 12, 0", "li 11, 0"}},
		{"xor64 other", {alu64_reg(BPF_XOR, R0, R2)}, {"xor 12, 12, 6", "xor 11, 11, 5"}},
		{"fused move", {mov64_reg(R0, R2), alu64_reg(BPF_ADD, R0, R1)}, {"addc 12, 6, 4", "adde 11, 5, 3"}},
		{"fused move onto its own operand", {mov64_reg(R0, R2), alu64_reg(BPF_ADD, R0, R0)}, {"addc 12, 6, 6", "adde 11, 5, 5"}},
		{"fused move with an immediate operation", {mov64_reg(R0, R2), alu64_imm(BPF_OR, R0, 3)}, {"mr 11, 5", "ori 12, 6, 3"}},
		{"fused move with xor64 5", {mov64_reg(R1, R2), alu64_imm(BPF_XOR, R1, 5)}, {"mr 3, 5", "xori 4, 6, 5"}},
		{"xor64 5", {alu64_imm(BPF_XOR, R1, 5)}, {"xori 4, 4, 5"}},
		{"fused move with lsh64 4", {mov64_reg(R1, R2), alu64_imm(BPF_LSH, R1, 4)}, {"slwi 3, 5, 4", "rlwimi 3, 6, 4, 28, 31", "slwi 4, 6, 4"}},
		{"no fusion across a jump target", {jmp_imm(BPF_JEQ, R1, 0, 1), mov64_reg(R0, R2), alu64_reg(BPF_ADD, R0, R1)}, {"cmplwi 3, 0", "bf 2, .+8", "cmplwi 4, 0", "bt 2, .+16", "nop", "mr 12, 6", "mr 11, 5", "addc 12, 12, 4", "adde 11, 11, 3"}},
		{"no fusion of a 32-bit move into a 64-bit operation", {alu32_reg(BPF_MOV, R0, R2), alu64_reg(BPF_ADD, R0, R1)}, {"mr 12, 6", "li 11, 0", "addc 12, 12, 4", "adde 11, 11, 3"}},
		{"64-bit immediate", ld, {"lis 11, 4660", "ori 11, 11, 22136", "lis 12, -25924", "ori 12, 12, 57072"}},
		{"small 64-bit immediate", ld_small, {"li 11, 0", "li 12, 5", "mr 3, 12", "blr", "trap", "trap"}},
		{"probing word load", {raw(BPF_LDX | BPF_PROBE_MEM | BPF_W, R0, R1, 8, 0)}, {"lis 0, -16385", "ori 0, 0, 65528", "cmplw 4, 0", "bt 1, .+16", "li 12, 0", "nop", "b .+8", "lwz 12, 8(4)", "li 11, 0"}},
		{"probing double-word load", {raw(BPF_LDX | BPF_PROBE_MEM | BPF_DW, R0, R1, 8, 0)}, {"lis 0, -16385", "ori 0, 0, 65528", "cmplw 4, 0", "bt 1, .+16", "li 12, 0", "li 11, 0", "b .+12", "lwz 11, 8(4)", "lwz 12, 12(4)"}},
		{"mul64 by -3", {alu64_imm(BPF_MUL, R0, -3)}, {"li 4, -3", "mullw 11, 11, 4", "sub 11, 11, 12", "mulhwu 0, 12, 4", "mullw 12, 12, 4", "add 11, 11, 0"}},
		{"sub64 -5", {alu64_imm(BPF_SUB, R0, -5)}, {"addic 12, 12, 5", "addze 11, 11"}},
		{"mod32 by 8", {raw(BPF_ALU | BPF_MOD | BPF_K, R0, 0, 0, 8)}, {"clrlwi 12, 12, 29", "li 11, 0"}},
		{"lsh32 by register", {alu32_reg(BPF_LSH, R0, R2)}, {"clrlwi 0, 6, 27", "slw 12, 12, 0", "li 11, 0"}},
		{"to le 16", {raw(BPF_ALU | BPF_END | BPF_TO_LE, R0, 0, 0, 16)}, {"rlwimi 12, 12, 16, 0, 15", "rlwinm 12, 12, 24, 16, 31", "li 11, 0"}},
		{"to be 64", {raw(BPF_ALU | BPF_END | BPF_TO_BE, R2, 0, 0, 64), mov64_reg(R0, R2)}, {"mr 12, 6", "mr 11, 5"}},
		{"to le 32", {raw(BPF_ALU | BPF_END | BPF_TO_LE, R0, 0, 0, 32)}, {"rotlwi 0, 12, 8", "rlwimi 0, 12, 24, 0, 7", "rlwimi 0, 12, 24, 16, 23", "mr 12, 0", "li 11, 0"}},
		{"to le 64", {raw(BPF_ALU | BPF_END | BPF_TO_LE, R0, 0, 0, 64)}, {"rotlwi 4, 12, 8", "rotlwi 0, 11, 8", "rlwimi 4, 12, 24, 0, 7", "rlwimi 0, 11, 24, 0, 7", "rlwimi 4, 12, 24, 16, 23", "rlwimi 0, 11, 24, 16, 23", "mr 12, 0", "mr 11, 4"}},
		{"xor64 0", {alu64_imm(BPF_XOR, R0, 0)}, {}},
		{"or64 0", {alu64_imm(BPF_OR, R0, 0)}, {}},
		{"mul64 1", {alu64_imm(BPF_MUL, R0, 1)}, {}},
		{"mul64 by 3", {alu64_imm(BPF_MUL, R0, 3)}, {"li 4, 3", "mullw 11, 11, 4", "mulhwu 0, 12, 4", "mullw 12, 12, 4", "add 11, 11, 0"}},
		{"mul64 by -2^31", {alu64_imm(BPF_MUL, R0, (s32)0x80000000)},
		 {"lis 4, -32768", "mullw 11, 11, 4", "sub 11, 11, 12", "mulhwu 0, 12, 4", "mullw 12, 12, 4", "add 11, 11, 0"}},
		{"jset64 0", {jmp_imm(BPF_JSET, R1, 0, 0)}, {"andi. 0, 4, 0", "bf 2, .+8", "nop"}},
		{"fused move32 with lsh32 0", {alu32_reg(BPF_MOV, R1, R2), alu32_imm(BPF_LSH, R1, 0)}, {"mr 4, 6", "li 3, 0"}},
		{"fused move32 with rsh32 0", {alu32_reg(BPF_MOV, R1, R2), alu32_imm(BPF_RSH, R1, 0)}, {"mr 4, 6", "li 3, 0"}},
		{"fused move32 with arsh32 0", {alu32_reg(BPF_MOV, R1, R2), alu32_imm(BPF_ARSH, R1, 0)}, {"mr 4, 6", "li 3, 0"}},
		{"fused move with mul64 1", {mov64_reg(R1, R2), alu64_imm(BPF_MUL, R1, 1)}, {"mr 4, 6", "mr 3, 5"}},
		{"xor32 other", {alu32_reg(BPF_XOR, R0, R2)}, {"xor 12, 12, 6", "li 11, 0"}},
		{"and64 0", {alu64_imm(BPF_AND, R0, 0)}, {"li 11, 0", "andi. 12, 12, 0"}},
		{"jlt32 65535", {raw(BPF_JMP32 | BPF_JLT | BPF_K, R1, 0, 0, 0xffff)}, {"cmplwi 4, 65535", "bt 0, .+8", "nop"}},
		{"jlt32 65536", {raw(BPF_JMP32 | BPF_JLT | BPF_K, R1, 0, 0, 0x10000)}, {"lis 0, 1", "cmplw 4, 0", "bt 0, .+8", "nop"}},
		{"st b", {raw(BPF_ST | BPF_MEM | BPF_B, R1, 0, 8, 5)}, {"li 0, 5", "stb 0, 8(4)"}},
		{"st h", {raw(BPF_ST | BPF_MEM | BPF_H, R1, 0, 8, 5)}, {"li 0, 5", "sth 0, 8(4)"}},
		{"st w", {raw(BPF_ST | BPF_MEM | BPF_W, R1, 0, 8, 5)}, {"li 0, 5", "stw 0, 8(4)"}},
		{"an exit before the last instruction", {jmp_imm(BPF_JEQ, R1, 0, 1), exit_insn(), mov64_imm(R0, 1)},
		 {"cmplwi 3, 0", "bf 2, .+8", "cmplwi 4, 0", "bt 2, .+12", "nop", "b .+12", "li 12, 1", "li 11, 0"}},
		{"jsgt64 imm", {jmp_imm(BPF_JSGT, R1, -2, 0)}, {"li 0, -2", "cmpwi 3, -1", "bf 2, .+8", "cmplw 4, 0", "bt 1, .+8", "nop"}},
		{"jgt64 negative imm", {jmp_imm(BPF_JGT, R1, -2, 0)}, {"li 0, -2", "li 6, -1", "cmplw 3, 6", "bf 2, .+8", "cmplw 4, 0", "bt 1, .+8", "nop"}},
		{"jset64 negative imm", {jmp_imm(BPF_JSET, R1, -2, 0)}, {"li 0, -2", "cmpwi 3, 0", "bf 2, .+8", "and. 0, 4, 0", "bf 2, .+8", "nop"}},
		{"st dw negative", {raw(BPF_ST | BPF_MEM | BPF_DW, R1, 0, 8, -2)}, {"li 0, -2", "stw 0, 12(4)", "li 0, -1", "stw 0, 8(4)"}},
		{"add64 32767", {alu64_imm(BPF_ADD, R0, 32767)}, {"addic 12, 12, 32767", "addze 11, 11"}},
		{"add64 32768", {alu64_imm(BPF_ADD, R0, 32768)}, {"lis 0, 0", "ori 0, 0, 32768", "addc 12, 12, 0", "addze 11, 11"}},
		{"add64 -32768", {alu64_imm(BPF_ADD, R0, -32768)}, {"addic 12, 12, -32768", "addme 11, 11"}},
		{"add64 -32769", {alu64_imm(BPF_ADD, R0, -32769)}, {"lis 0, -1", "ori 0, 0, 32767", "addc 12, 12, 0", "addme 11, 11"}},
		{"div32 by register", {alu32_reg(BPF_DIV, R0, R2)}, {"divwu 12, 12, 6", "li 11, 0"}},
		{"mod32 by register", {alu32_reg(BPF_MOD, R0, R2)}, {"divwu 0, 12, 6", "mullw 0, 6, 0", "sub 12, 12, 0", "li 11, 0"}},
		{"div64 by 1", {raw(BPF_ALU64 | BPF_DIV | BPF_K, R0, 0, 0, 1)}, {}},
		{"lsh64 by 0", {alu64_imm(BPF_LSH, R0, 0)}, {}},
	};
	const std::vector<std::string> head = {"nop", "mr 4, 3", "li 3, 0"}, tail = {"mr 3, 12", "blr"};
	for (const body_case &c : cases) {
		prog p = c.insns;
		p.push_back(exit_insn());
		struct bpf_prog *fp = compile(p);
		ASSERT_TRUE(fp->flags & bpf_prog::jited) << c.name;
		auto l = disasm(fp);
		std::vector<std::string> body;
		size_t from = 0, to = l.size();
		// The prologue is cut off only when it is exactly the expected one; otherwise it stays in
		// the body and the comparison shows it.
		if (l.size() >= 5 && std::vector<std::string>(l.begin(), l.begin() + 3) == head)
			from = 3;
		// Cut off only at the very end. The small 64-bit immediate is followed by two traps after
		// blr, so its expected list includes the mr and blr.
		if (to >= 2 && l[to - 2] == tail[0] && l[to - 1] == tail[1])
			to -= 2;
		for (size_t i = from; i < to; i++)
			body.push_back(l[i]);
		EXPECT_EQ(body, c.want) << c.name;
	}
}

} // namespace
