// The e500 BPF JIT on the host: the words it writes, disassembled by
// llvm-mc, and the forms it declines.
#include <cstdio>
#include <string>
#include <vector>
#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/klog.h"
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>

int bpf_jit_check_body(struct bpf_prog *fp);

using namespace kbpf;

namespace {

constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3;

class bpf_jit : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	void TearDown() override
	{
		bpf_jit_enable = 1;
		bpf_jit_harden = 0;
	}
	std::vector<struct bpf_prog *> progs;
	~bpf_jit() override
	{
		for (struct bpf_prog *p : progs)
			bpf_jit_free(p);
	}
	struct bpf_prog *compile(const prog &p)
	{
		struct bpf_prog *fp = make(p, 0);
		fp->entry = nullptr;
		struct bpf_prog *out = bpf_int_jit_compile(fp);
		progs.push_back(out);
		return out;
	}
	// The image as llvm-mc reads it back, one instruction a line.
	static std::vector<std::string> disasm(const struct bpf_prog *fp)
	{
		std::string hex;
		const u8 *b = (const u8 *)fp->entry;
		const char *digits = "0123456789abcdef";
		for (u32 i = 0; i < fp->jited_len; i++) {
			hex += "0x";
			hex += digits[b[i] >> 4];
			hex += digits[b[i] & 15];
			hex += ' ';
		}
		std::string cmd = "echo '" + hex + "' | llvm-mc-14 -triple=powerpc -disassemble 2>&1";
		FILE *f = popen(cmd.c_str(), "r");
		std::vector<std::string> lines;
		char line[256];
		while (f && fgets(line, sizeof(line), f)) {
			std::string s(line);
			while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
				s.pop_back();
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
	static bool has(const std::vector<std::string> &l, const std::string &prefix)
	{
		for (const std::string &s : l)
			if (s.rfind(prefix, 0) == 0)
				return true;
		return false;
	}
	static u32 word(const struct bpf_prog *fp, u32 i) { return be32_to_cpu(((const u32 *)(void *)fp->entry)[i]); }
};

TEST_F(bpf_jit, a_lone_exit_has_no_frame_and_no_branch)
{
	struct bpf_prog *fp = compile({exit_insn()});
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	auto l = disasm(fp);
	EXPECT_EQ(l, (std::vector<std::string>{"nop", "mr 4, 3", "li 3, 0", "mr 3, 12", "blr"}));
	EXPECT_FALSE(has(l, "stwu"));
	EXPECT_FALSE(has(l, "b "));
	// The rest of the block traps.
	EXPECT_EQ(be32_to_cpu(*(const u32 *)((const u8 *)fp->entry + fp->jited_len)), 0x7fe00008u);
}

TEST_F(bpf_jit, a_conditional_jump_beyond_32k_is_an_inverted_bc_over_b)
{
	prog p = {jmp_imm(BPF_JEQ, R1, 0, 20000)};
	for (int i = 0; i < 20000; i++)
		p.push_back(mov64_imm(R0, i));
	p.push_back(exit_insn());
	struct bpf_prog *fp = compile(p);
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	// nop, mr, li, then the compares: cmplwi hi, bne +8, cmplwi lo, the branch.
	u32 at = 6;
	EXPECT_EQ(word(fp, at), 0x40820008u) << "bne over the next word";
	EXPECT_EQ(word(fp, at + 1) >> 26, 18u) << "b";
	prog q = {jmp_imm(BPF_JEQ, R1, 0, 1), mov64_imm(R0, 1), exit_insn()};
	fp = compile(q);
	EXPECT_EQ(word(fp, at) >> 26, 16u) << "bc";
	EXPECT_EQ(word(fp, at + 1), 0x60000000u) << "and a no-op";
}

u64 helper(u64 a, u64 b, u64 c, u64 d, u64 e) { return a + b + c + d + e; }

TEST_F(bpf_jit, a_far_call_goes_through_the_count_register)
{
	// The host's text lies far beyond 32 MiB of the module area.
	prog p = {raw(BPF_JMP | BPF_CALL, 0, 0, 0, helper_imm(helper)), exit_insn()};
	struct bpf_prog *fp = compile(p);
	ASSERT_TRUE(fp->flags & bpf_prog::jited);
	auto l = disasm(fp);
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
	EXPECT_EQ(l, (std::vector<std::string>{"nop", "mr 4, 3", "li 3, 0", "srwi 12, 12, 3", "rlwimi 12, 11, 29, 0, 2",
					       "srwi 11, 11, 3", "mr 3, 12", "blr"}));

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
		__bpf_prog_free(q);
	}
}

TEST_F(bpf_jit, declined_forms_and_their_messages)
{
	KlogCapture log;
	prog dw = {raw(BPF_STX | BPF_ATOMIC | BPF_DW, R1, R2, 0, BPF_ADD), exit_insn()};
	struct bpf_prog *q = make(dw, 0);
	EXPECT_EQ(bpf_jit_check_body(q), -EOPNOTSUPP);
	__bpf_prog_free(q);
	EXPECT_EQ(log.lines().size(), 0u) << "double-word atomics fail quietly";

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
	EXPECT_FALSE(fp->flags & bpf_prog::jited);
	EXPECT_EQ(bpf_jit_current_bytes(), 0) << "nothing stays charged";
}

TEST_F(bpf_jit, word_atomics_loop_on_the_reservation)
{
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
	struct bpf_prog *fp = compile({raw(BPF_ALU64 | BPF_SUB | BPF_K, R0, 0, 0, (s32)0x80000000), exit_insn()});
	auto l = disasm(fp);
	EXPECT_TRUE(has(l, "lis 0, -32768"));
	EXPECT_TRUE(has(l, "addc 12, 12, 0"));
	EXPECT_TRUE(has(l, "addze 11, 11"));
	fp = compile({raw(BPF_ALU64 | BPF_ADD | BPF_K, R0, 0, 0, -5), exit_insn()});
	l = disasm(fp);
	EXPECT_TRUE(has(l, "addic 12, 12, -5"));
	EXPECT_TRUE(has(l, "addme 11, 11"));
}

} // namespace
