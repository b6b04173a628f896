// The BPF program object: allocation and growth, tags against OpenSSL's
// SHA-1, patching and its jump adjustment, kernel symbols, program arrays,
// references with the deferred release, and run statistics.
#include <openssl/sha.h>
#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/extable.h>
#include <zelvo/irqflags.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <arch/uaccess.h>

using namespace kbpf;

namespace {

constexpr u8 R0 = 0, R1 = 1, R2 = 2;

// The tests build programs by hand, call one kernel function at a time and compare raw fields. The
// JIT switches and the statistics key are global, so TearDown puts them back. Most programs are
// released with __bpf_prog_free, which ignores the reference count; the bpf_prog_put tests need
// drain afterwards, because that release goes through the workqueue and RCU.
class bpf_core : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	void TearDown() override
	{
		// Tests set these globals without restoring them, and a failed ASSERT leaves a test early,
		// so the reset has to sit here. The switch test, for example, ends with enable 1 and
		// harden 2, which would change the flags of programs allocated later.
		bpf_jit_enable = 1;
		bpf_jit_harden = 0;
		atomic_set(&bpf_stats_enabled_key.enabled, 0);
	}
	// Drains what the release path deferred.
	static void drain()
	{
		// Work can queue an RCU callback and a callback can queue work again, so one pass of each
		// may not reach the end of a release. The run after the loop takes what the last grace
		// period queued.
		for (int i = 0; i < 3; i++) {
			ktest_run_work();
			rcu_test_end_grace_period();
		}
		ktest_run_work();
	}
};

TEST_F(bpf_core, allocation_rounds_to_pages_and_fills_the_header)
{
	// Zero instructions leave just the 48 header bytes, which still take a whole page.
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(0), 0);
	ASSERT_TRUE(fp);
	EXPECT_EQ(fp->page_count, 1);
	EXPECT_EQ(fp->aux->prog, fp);
	EXPECT_EQ(fp->aux->cgroup_atype, -1);
	EXPECT_TRUE(list_empty(&fp->aux->ksym.lnode));
	EXPECT_TRUE(fp->stats && fp->recursion);
	// The whole flags word is compared, so a stray second bit fails too. The value depends on the
	// JIT switch being on and hardening being off.
	EXPECT_EQ(fp->flags, bpf_prog::jit_requested);
	__bpf_prog_free(fp);

	// 48 header bytes and 506 instructions fill a page exactly.
	fp = bpf_prog_alloc_no_stats(bpf_prog_size(506), 0);
	EXPECT_EQ(fp->page_count, 1);
	// The variant without statistics leaves the pointer null, and __bpf_prog_free is then called
	// on such a program.
	EXPECT_EQ(fp->stats, nullptr);
	__bpf_prog_free(fp);
	// 48 + 507 * 8 = 4104 bytes, 8 more than a page, so the size rounds up to two pages.
	fp = bpf_prog_alloc(bpf_prog_size(507), 0);
	EXPECT_EQ(fp->page_count, 2);
	__bpf_prog_free(fp);
}

TEST_F(bpf_core, jit_and_blinding_requests_follow_the_switches)
{
	// Blinding depends on both switches: with the JIT off, hardening level 2 leaves the flags at
	// 0.
	struct {
		int enable, harden;
		u16 flags;
	} cases[] = {
		{0, 2, 0},
		{1, 0, bpf_prog::jit_requested},
		// The boot task holds every capability: level 1 spares it.
		{1, 1, bpf_prog::jit_requested},
		{1, 2, bpf_prog::jit_requested | bpf_prog::blinding_requested},
	};
	for (auto &c : cases) {
		bpf_jit_enable = c.enable;
		bpf_jit_harden = c.harden;
		struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(1), 0);
		// The message prints the enable/harden pair, which tells the rows apart when one fails.
		EXPECT_EQ(fp->flags, c.flags) << c.enable << "/" << c.harden;
		__bpf_prog_free(fp);
	}
}

TEST_F(bpf_core, growth_within_the_pages_returns_the_same_program)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(10), 0);
	fp->insn_count = 10;
	// A marker in the last of the ten instructions shows that growing copies the body to its end,
	// not just the header.
	fp->insns[9] = mov64_imm(R1, 99);
	struct bpf_prog_aux *aux = fp->aux;
	struct bpf_prog_stats *stats = fp->stats;
	// 506 instructions still fit the page already held, so nothing is allocated and the pointer
	// stays the same.
	EXPECT_EQ(bpf_prog_grow(fp, bpf_prog_size(506), 0), fp);
	// One instruction more needs a second page and so a new allocation. The aux and stats pointers
	// move over to it, and aux->prog must be turned to the new address. From here big owns them,
	// so fp is used as a pointer value for comparison and is not freed by the test.
	struct bpf_prog *big = bpf_prog_grow(fp, bpf_prog_size(507), 0);
	ASSERT_TRUE(big);
	EXPECT_NE(big, fp);
	EXPECT_EQ(big->page_count, 2);
	EXPECT_EQ(big->aux, aux);
	EXPECT_EQ(aux->prog, big);
	EXPECT_EQ(big->stats, stats);
	EXPECT_EQ(big->insn_count, 10u);
	EXPECT_EQ((s32)big->insns[9].imm, 99);
	__bpf_prog_free(big);
}

// ---- Tags ----

void sha1_tag(const void *bytes, size_t n, u8 *tag)
{
	u8 md[SHA_DIGEST_LENGTH];
	SHA1((const unsigned char *)bytes, n, md);
	// A tag is the first 8 of the 20 digest bytes.
	memcpy(tag, md, 8);
}

// Copies the instructions into a program allocated for exactly that many. The allocation does not
// know the count, so insn_count is set here. The caller owns the result.
struct bpf_prog *prog_of(const prog &p)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((unsigned int)p.size()), 0);
	fp->insn_count = (u32)p.size();
	memcpy(fp->insns, p.data(), p.size() * sizeof(p[0]));
	return fp;
}

TEST_F(bpf_core, the_tag_is_sha1_over_the_big_endian_bytes)
{
	prog p = {mov64_imm(R1, 0x12345678), raw(BPF_JMP | BPF_JEQ | BPF_K, R1, 0, -2, -3), exit_insn()};
	// The second byte of an instruction holds the destination register in its high half and the
	// source in its low half, so R1 with source 0 reads 0x10. Offset -2 becomes ff fe and
	// immediate -3 becomes ff ff ff fd.
	const u8 bytes[] = {0xb7, 0x10, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x15, 0x10, 0xff, 0xfe,
			    0xff, 0xff, 0xff, 0xfd, 0x95, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
	// The expected tag is hashed from this table, so the comparison below means something only if
	// the instructions have the same bytes in memory.
	ASSERT_EQ(memcmp(p.data(), bytes, sizeof(bytes)), 0) << "stored big-endian";
	struct bpf_prog *fp = prog_of(p);
	ASSERT_EQ(bpf_prog_calc_tag(fp), 0);
	u8 want[8];
	sha1_tag(bytes, sizeof(bytes), want);
	EXPECT_EQ(memcmp(fp->tag, want, 8), 0);
	__bpf_prog_free(fp);

	// 7 instructions: 56 bytes leave no room for the length in the first block.
	prog q(7, mov64_imm(R0, 7));
	// SHA-1 appends one padding byte and an 8-byte length: 56 + 1 + 8 = 65 bytes, one more than a
	// 64-byte block, so a second block is hashed. The 24 bytes above fit in one.
	fp = prog_of(q);
	ASSERT_EQ(bpf_prog_calc_tag(fp), 0);
	sha1_tag(q.data(), q.size() * 8, want);
	EXPECT_EQ(memcmp(fp->tag, want, 8), 0);
	__bpf_prog_free(fp);
}

TEST_F(bpf_core, map_descriptor_numbers_do_not_change_the_tag)
{
	// Returns the tag of a four-instruction program: a 64-bit load that takes two slots, a move
	// and an exit. The load's low half carries fd and its high half carries high, so a call can
	// vary one input and hold the others.
	auto with = [](u32 fd, u8 src, u32 high, u64 other) {
		prog p;
		ld64(p, R1, (u64)high << 32 | fd, src);
		p.push_back(mov64_imm(R0, (s32)other));
		p.push_back(exit_insn());
		struct bpf_prog *fp = prog_of(p);
		EXPECT_EQ(bpf_prog_calc_tag(fp), 0);
		std::vector<u8> tag(fp->tag, fp->tag + 8);
		__bpf_prog_free(fp);
		return tag;
	};
	EXPECT_EQ(with(3, BPF_PSEUDO_MAP_FD, 0, 1), with(9, BPF_PSEUDO_MAP_FD, 0, 1));
	// Both halves differ here, 3 to 9 and 4 to 8, so the tags agree only if both immediates are
	// left out of the hash.
	EXPECT_EQ(with(3, BPF_PSEUDO_MAP_VALUE, 4, 1), with(9, BPF_PSEUDO_MAP_VALUE, 8, 1)) << "value offset too";
	EXPECT_NE(with(3, BPF_PSEUDO_MAP_FD, 0, 1), with(3, BPF_PSEUDO_MAP_FD, 0, 2)) << "other immediates count";
	EXPECT_NE(with(3, 0, 0, 1), with(9, 0, 0, 1)) << "a plain constant counts";
	// The source register decides what is left out: a function reference uses the same opcode as a
	// map load, yet its immediate counts.
	EXPECT_NE(with(3, BPF_PSEUDO_FUNC, 0, 1), with(9, BPF_PSEUDO_FUNC, 0, 1));

	// The tag equals SHA-1 of the instructions with both halves' immediates cleared.
	prog p;
	// The low half, 3, is the descriptor and the high half, 7, is the offset into the value.
	ld64(p, R1, 0x0000000700000003ULL, BPF_PSEUDO_MAP_VALUE);
	p.push_back(exit_insn());
	struct bpf_prog *fp = prog_of(p);
	ASSERT_EQ(bpf_prog_calc_tag(fp), 0);
	prog cleared = p;
	cleared[0].imm = 0;
	cleared[1].imm = 0;
	u8 want[8];
	sha1_tag(cleared.data(), cleared.size() * 8, want);
	EXPECT_EQ(memcmp(fp->tag, want, 8), 0);
	__bpf_prog_free(fp);

	// A second half that is not the plain continuation keeps its immediate.
	prog odd;
	odd.push_back(raw(BPF_LD | BPF_IMM | BPF_DW, R1, BPF_PSEUDO_MAP_FD, 0, 3));
	// Offset 1 makes this slot differ from an ordinary second half, so its immediate 5 stays in
	// the expected hash and just slot 0 is cleared below.
	odd.push_back(raw(0, 0, 0, 1, 5));
	odd.push_back(exit_insn());
	fp = prog_of(odd);
	ASSERT_EQ(bpf_prog_calc_tag(fp), 0);
	cleared = odd;
	cleared[0].imm = 0;
	sha1_tag(cleared.data(), cleared.size() * 8, want);
	EXPECT_EQ(memcmp(fp->tag, want, 8), 0);
	EXPECT_EQ((s32)fp->insns[0].imm, 3) << "the program itself is untouched";
	__bpf_prog_free(fp);
}

// ---- Patching ----

TEST_F(bpf_core, a_patch_of_one_overwrites_in_place)
{
	prog p = {mov64_imm(R0, 1), exit_insn()};
	struct bpf_prog *fp = prog_of(p);
	struct bpf_insn one = mov64_imm(R0, 2);
	// Replacing one instruction by one changes neither the size nor a distance, so no growth or
	// jump adjustment is needed and the same pointer comes back.
	EXPECT_EQ(bpf_patch_insn_single(fp, 0, &one, 1), fp);
	EXPECT_EQ((s32)fp->insns[0].imm, 2);
	EXPECT_EQ(fp->insn_count, 2u);
	__bpf_prog_free(fp);
}

TEST_F(bpf_core, jumps_across_a_patch_keep_their_targets)
{
	// 0: jeq +5 -> 6   1: ja32 +4 -> 6   2: call +3 -> 6   3: ld func +2 -> 6 (two halves)
	// 5: patched   6: ja -6 -> 1   7: helper call   8: exit   9: ja +0 (after, not crossing)
	prog p = {jmp_imm(BPF_JEQ, R1, 0, 5), raw(BPF_JMP32 | BPF_JA, 0, 0, 0, 4),
		  raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 3)};
	ld64(p, R2, 2, BPF_PSEUDO_FUNC);
	p.push_back(mov64_imm(R0, 0));
	// Jumps count from the next instruction: 6 + 1 - 6 = 1.
	p.push_back(ja(-6));
	p.push_back(raw(BPF_JMP | BPF_CALL, 0, 0, 0, 9));
	p.push_back(exit_insn());
	// With offset -1 this jump targets itself. Both of its ends lie behind the patch and move
	// together.
	p.push_back(jmp_reg(BPF_JNE, R1, R2, -1));
	struct bpf_prog *fp = prog_of(p);
	// The three records sit before, at and after the patched instruction, the three cases for
	// moving line information.
	struct bpf_line_info linfo[3] = {{0, 0, 0, 0}, {5, 0, 0, 0}, {6, 0, 0, 0}};
	fp->aux->linfo = kmemdup(linfo, sizeof(linfo), GFP_KERNEL);
	fp->aux->nr_linfo = 3;

	prog patch = {mov64_imm(R0, 1), mov64_imm(R0, 2), mov64_imm(R0, 3)};
	// Three instructions for one shift what follows index 5 by 2, so old 6 becomes 8 and the count
	// goes from 10 to 12. Forward distances across the patch grow by 2: 0 + 1 + 7 = 8.
	struct bpf_prog *np = bpf_patch_insn_single(fp, 5, patch.data(), 3);
	ASSERT_FALSE(IS_ERR(np));
	ASSERT_EQ(np->insn_count, 12u);
	EXPECT_EQ((s16)np->insns[0].off, 7);
	// The 32-bit jump keeps its distance in the immediate, 1 + 1 + 6 = 8, and its offset field
	// must stay 0.
	EXPECT_EQ((s32)np->insns[1].imm, 6);
	EXPECT_EQ((s16)np->insns[1].off, 0);
	EXPECT_EQ((s32)np->insns[2].imm, 5);
	// A function reference counts from its first half: 3 + 1 + 4 = 8.
	EXPECT_EQ((s32)np->insns[3].imm, 4);
	EXPECT_EQ((s32)np->insns[4].imm, 0) << "the second half is no jump";
	EXPECT_EQ((s32)np->insns[7].imm, 3);
	// The jump itself moved from 6 to 8 while its target stayed at 1: 8 + 1 - 8 = 1.
	EXPECT_EQ((s16)np->insns[8].off, -8) << "backwards across the patch";
	EXPECT_EQ((s32)np->insns[9].imm, 9) << "helper calls stay";
	EXPECT_EQ((s16)np->insns[11].off, -1) << "a jump that does not cross";
	struct bpf_line_info *l = (struct bpf_line_info *)np->aux->linfo;
	EXPECT_EQ(l[0].insn_off, 0u);
	EXPECT_EQ(l[1].insn_off, 5u) << "the patched instruction's own line stays";
	EXPECT_EQ(l[2].insn_off, 8u);

	// Removing the two extra instructions undoes the adjustment.
	ASSERT_EQ(bpf_prog_remove_insns(np, 6, 2), 0);
	EXPECT_EQ(np->insn_count, 10u);
	EXPECT_EQ((s16)np->insns[0].off, 5);
	EXPECT_EQ((s32)np->insns[1].imm, 4);
	EXPECT_EQ((s16)np->insns[6].off, -6);
	// Removing zero instructions succeeds and changes nothing.
	EXPECT_EQ(bpf_prog_remove_insns(np, 3, 0), 0);
	EXPECT_EQ(np->insn_count, 10u);
	// The test allocated the line records, so it frees them and clears the pointer before the
	// program goes.
	kfree(np->aux->linfo);
	np->aux->linfo = nullptr;
	__bpf_prog_free(np);
}

TEST_F(bpf_core, a_patch_that_fills_the_last_page_moves_only_what_follows)
{
	// 505 instructions, patched at the last into two: 506 fill the page exactly.
	prog p(505, mov64_imm(R0, 1));
	p[504] = exit_insn();
	struct bpf_prog *fp = prog_of(p);
	prog patch = {mov64_imm(R0, 2), exit_insn()};
	// Nothing follows index 504, so there is no tail to move. The 506 instructions end exactly at
	// the page's last byte, and a move of even one instruction would run past it.
	struct bpf_prog *np = bpf_patch_insn_single(fp, 504, patch.data(), 2);
	ASSERT_EQ(np, fp) << "still one page";
	EXPECT_EQ(np->insn_count, 506u);
	EXPECT_EQ((s32)np->insns[504].imm, 2);
	EXPECT_EQ(np->insns[505].code, BPF_JMP | BPF_EXIT);
	__bpf_prog_free(np);
}

TEST_F(bpf_core, a_patch_that_pushes_a_jump_past_32767_changes_nothing)
{
	// 32767 instructions: the first jumps forward to the last.
	prog p(32767, mov64_imm(R0, 0));
	// 0 + 1 + 32765 = 32766, the index of the last instruction.
	p[0] = ja(32765);
	p[32766] = exit_insn();
	struct bpf_prog *fp = prog_of(p);
	prog patch(4, mov64_imm(R0, 1));
	// Four for one adds 3, and 32765 + 3 = 32768 does not fit a signed 16-bit offset. The caller
	// still owns fp after the error, and the full compare below shows that the range is checked
	// before anything is written.
	struct bpf_prog *r = bpf_patch_insn_single(fp, 1, patch.data(), 4);
	EXPECT_EQ(PTR_ERR(r), -ERANGE);
	EXPECT_EQ(fp->insn_count, 32767u);
	EXPECT_EQ((s16)fp->insns[0].off, 32765);
	EXPECT_EQ(memcmp(fp->insns, p.data(), p.size() * 8), 0);
	// Three instructions still reach.
	r = bpf_patch_insn_single(fp, 1, patch.data(), 3);
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(r->insn_count, 32769u);
	// Three for one adds 2 and lands on 32767, the largest offset there is.
	EXPECT_EQ((s16)r->insns[0].off, 32767);
	__bpf_prog_free(r);

	// Backwards: the last jumps to the first.
	p[0] = mov64_imm(R0, 0);
	// 32765 + 1 - 32766 = 0. Adding 3 would need -32769, one below the smallest offset; adding 2
	// gives -32768, which still fits.
	p[32765] = ja(-32766);
	fp = prog_of(p);
	r = bpf_patch_insn_single(fp, 1, patch.data(), 4);
	EXPECT_EQ(PTR_ERR(r), -ERANGE);
	EXPECT_EQ((s16)fp->insns[32765].off, -32766);
	r = bpf_patch_insn_single(fp, 1, patch.data(), 3);
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ((s16)r->insns[32767].off, -32768);
	__bpf_prog_free(r);
}

// ---- Kernel symbols ----

struct bpf_prog *jited_prog(unsigned long start, u32 len, const char *name = "", u32 type = 1)
{
	prog p = {exit_insn()};
	struct bpf_prog *fp = prog_of(p);
	fp->flags |= bpf_prog::jited;
	fp->type = type;
	// The address is just stored. Most callers pass a bare number with no code behind it, so such
	// a program must not be run.
	fp->entry = (bpf_func_t)start;
	fp->jited_len = len;
	// The sum is cut to a byte: at i = 6, 0xa0 + 0x66 = 0x106 is kept as 0x06. The tag therefore
	// reads a0b1c2d3e4f50617.
	for (int i = 0; i < 8; i++)
		fp->tag[i] = (u8)(0xa0 + i * 0x11);
	strscpy(fp->aux->name, name, sizeof(fp->aux->name));
	return fp;
}

TEST_F(bpf_core, symbols_name_the_tag_and_cover_both_ends)
{
	// The programs are added in the order of addresses 1000, 3000, 2000, so a lookup works only if
	// insertion keeps the symbols sorted.
	struct bpf_prog *a = jited_prog(0xd8001000, 0x100);
	struct bpf_prog *b = jited_prog(0xd8003000, 0x40, "filter_main");
	struct bpf_prog *c = jited_prog(0xd8002000, 0x40);
	bpf_prog_kallsyms_add(a);
	bpf_prog_kallsyms_add(b);
	bpf_prog_kallsyms_add(c);
	EXPECT_STREQ(a->aux->ksym.name, "bpf_prog_a0b1c2d3e4f50617");
	EXPECT_STREQ(b->aux->ksym.name, "bpf_prog_a0b1c2d3e4f50617_filter_main");
	EXPECT_EQ(a->aux->ksym.is_prog, 1);
	EXPECT_EQ(bpf_ksym_lookup(0xd8001000), &a->aux->ksym);
	EXPECT_EQ(bpf_ksym_lookup(0xd8001100), &a->aux->ksym) << "the end is inside";
	EXPECT_EQ(bpf_ksym_lookup(0xd8001101), nullptr);
	EXPECT_EQ(bpf_ksym_lookup(0xd8000fff), nullptr);
	EXPECT_EQ(bpf_ksym_lookup(0xd8002020), &c->aux->ksym);
	EXPECT_EQ(bpf_ksym_lookup(0xd8003040), &b->aux->ksym);

	// This takes out the symbol between the other two. Both neighbours must still be found, and
	// the removed list node must point to itself again.
	bpf_prog_kallsyms_remove(c);
	EXPECT_EQ(bpf_ksym_lookup(0xd8002020), nullptr);
	EXPECT_TRUE(list_empty(&c->aux->ksym.lnode));
	bpf_prog_kallsyms_remove(c); // a second time: nothing
	EXPECT_EQ(bpf_ksym_lookup(0xd8001000), &a->aux->ksym);
	EXPECT_EQ(bpf_ksym_lookup(0xd8003000), &b->aux->ksym);
	bpf_prog_kallsyms_remove(a);
	bpf_prog_kallsyms_remove(b);
	EXPECT_EQ(bpf_ksym_lookup(0xd8003000), nullptr);
	// Each symbol lies inside its program's aux, so it has to leave the lookup before the memory
	// is freed.
	for (struct bpf_prog *p : {a, b, c})
		__bpf_prog_free(p);
}

TEST_F(bpf_core, only_compiled_programs_of_a_type_get_symbols)
{
	// Each program fails one condition: this one is compiled but has type 0, the next has a type
	// but loses its compiled flag.
	struct bpf_prog *classic = jited_prog(0xd8005000, 0x10, "", 0);
	struct bpf_prog *interp = jited_prog(0xd8006000, 0x10);
	interp->flags &= (u16)~bpf_prog::jited;
	bpf_prog_kallsyms_add(classic);
	bpf_prog_kallsyms_add(interp);
	EXPECT_EQ(bpf_ksym_lookup(0xd8005000), nullptr);
	EXPECT_EQ(bpf_ksym_lookup(0xd8006000), nullptr);
	EXPECT_TRUE(list_empty(&classic->aux->ksym.lnode));
	EXPECT_TRUE(list_empty(&interp->aux->ksym.lnode));
	__bpf_prog_free(classic);
	__bpf_prog_free(interp);
}

TEST_F(bpf_core, the_exception_search_finds_a_programs_own_fixups)
{
	// The table stores 32-bit differences, so the image and the table are both static: they lie in
	// the same binary, close enough for the difference to fit an int.
	static u8 image[64] __attribute__((aligned(4)));
	struct bpf_prog *fp = jited_prog((unsigned long)image, sizeof(image));
	static struct exception_table_entry ex[2];
	// Each field holds its target minus the field's own address. An entry copied elsewhere would
	// point to the wrong place.
	ex[0].insn = (int)((unsigned long)&image[8] - (unsigned long)&ex[0].insn);
	ex[0].fixup = (int)((unsigned long)&image[40] - (unsigned long)&ex[0].fixup);
	ex[1].insn = (int)((unsigned long)&image[16] - (unsigned long)&ex[1].insn);
	ex[1].fixup = (int)((unsigned long)&image[44] - (unsigned long)&ex[1].fixup);
	fp->aux->extable = ex;
	fp->aux->num_exentries = 2;
	bpf_prog_kallsyms_add(fp);
	EXPECT_EQ(exception_table_search((unsigned long)&image[16]), &ex[1]);
	EXPECT_EQ(ex_to_fixup(exception_table_search((unsigned long)&image[8])), (unsigned long)&image[40]);
	// An address inside the program but without an entry gives null, not the nearest entry.
	EXPECT_EQ(exception_table_search((unsigned long)&image[12]), nullptr);
	// The count bounds the search: with 0 the table pointer is still set, but nothing is found.
	fp->aux->num_exentries = 0;
	EXPECT_EQ(exception_table_search((unsigned long)&image[16]), nullptr);
	bpf_prog_kallsyms_remove(fp);
	__bpf_prog_free(fp);
}

// ---- Program arrays ----

struct bpf_prog *with_id(u32 id)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(0), 0);
	fp->aux->id = id;
	return fp;
}

TEST_F(bpf_core, arrays_copy_ids_to_user)
{
	// Length 0 allocates nothing and returns the one shared empty array.
	EXPECT_EQ(bpf_prog_array_alloc(0, GFP_KERNEL), bpf_empty_prog_array_ptr());
	EXPECT_EQ(bpf_prog_array_length(bpf_empty_prog_array_ptr()), 0);
	struct bpf_prog *p[3] = {with_id(11), with_id(12), with_id(13)};
	struct bpf_prog_array *a = bpf_prog_array_alloc(4, GFP_KERNEL);
	ASSERT_TRUE(a);
	a->items[0].prog = p[0];
	// The placeholder sits between live programs, so the length is 3 although four slots are
	// filled.
	a->items[1].prog = &dummy_bpf_prog;
	a->items[2].prog = p[1];
	a->items[3].prog = p[2];
	EXPECT_EQ(a->items[4].prog, nullptr) << "the terminator";
	EXPECT_EQ(bpf_prog_array_length(a), 3);

	host_user_reset();
	u32 __user *uids = (u32 __user *)HOST_USER_START;
	u32 ids[6];
	// The buffer is filled with a marker so that untouched slots can be told from ids that were
	// written. It is not refilled between the calls below.
	auto fill = [&]() {
		allow_user_access();
		for (int i = 0; i < 6; i++)
			((u32 *)uids)[i] = 0xeeeeeeee;
		prevent_user_access();
	};
	auto read = [&]() {
		allow_user_access();
		memcpy(ids, (const void *)uids, sizeof(ids));
		prevent_user_access();
	};
	fill();
	// Two of three ids fit. They are still copied, so -ENOSPC means a cut list and not an empty
	// one.
	EXPECT_EQ(bpf_prog_array_copy_to_user(a, uids, 2), -ENOSPC);
	read();
	EXPECT_EQ(ids[0], 11u);
	EXPECT_EQ(ids[1], 12u) << "the placeholder is skipped";
	EXPECT_EQ(ids[2], 0xeeeeeeeeu) << "nothing past count";
	EXPECT_EQ(bpf_prog_array_copy_to_user(a, uids, 3), 0);
	read();
	EXPECT_EQ(ids[2], 13u);
	// With room for five, the two slots after the three ids are written as 0, and the sixth keeps
	// its marker.
	EXPECT_EQ(bpf_prog_array_copy_to_user(a, uids, 5), 0);
	read();
	EXPECT_EQ(ids[3], 0u);
	EXPECT_EQ(ids[4], 0u);
	EXPECT_EQ(ids[5], 0xeeeeeeeeu);
	EXPECT_EQ(bpf_prog_array_copy_to_user(bpf_empty_prog_array_ptr(), uids, 1), 0);
	read();
	EXPECT_EQ(ids[0], 0u);
	// 0x40000000 ids of 4 bytes are 2^32 bytes, which cannot be allocated.
	EXPECT_EQ(bpf_prog_array_copy_to_user(a, uids, 0x40000000), -ENOMEM);
	host_user_set_pages(HOST_USER_START + 8192, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(bpf_prog_array_copy_to_user(a, (u32 __user *)(HOST_USER_START + 8192), 3), -EFAULT);
	host_user_reset();

	bpf_prog_array_free(a);
	// The shared empty array must survive being freed, as other callers still use it. Null is
	// accepted too.
	bpf_prog_array_free(bpf_empty_prog_array_ptr());
	bpf_prog_array_free(nullptr);
	// An array is released only after a grace period. The programs in it are not owned by it and
	// are freed separately.
	rcu_test_end_grace_period();
	for (struct bpf_prog *q : p)
		__bpf_prog_free(q);
}

TEST_F(bpf_core, array_updates_count_only_live_items)
{
	struct bpf_prog *p[3] = {with_id(1), with_id(2), with_id(3)};
	struct bpf_prog_array *a = bpf_prog_array_alloc(3, GFP_KERNEL);
	a->items[0].prog = &dummy_bpf_prog;
	a->items[1].prog = p[0];
	a->items[2].prog = p[1];
	// Slot 0 already holds the placeholder: index 0 is the first live item.
	EXPECT_EQ(bpf_prog_array_delete_safe_at(a, 0), 0);
	EXPECT_EQ(a->items[1].prog, &dummy_bpf_prog);
	EXPECT_EQ(a->items[2].prog, p[1]);
	// Slots 0 and 1 now both hold the placeholder, so live index 0 is slot 2. Index 1 then has
	// nothing to refer to and gives -ENOENT, while a negative index gives -EINVAL.
	EXPECT_EQ(bpf_prog_array_update_at(a, 0, p[2]), 0);
	EXPECT_EQ(a->items[2].prog, p[2]);
	EXPECT_EQ(bpf_prog_array_update_at(a, 1, p[0]), -ENOENT);
	EXPECT_EQ(bpf_prog_array_update_at(a, -1, p[0]), -EINVAL);
	EXPECT_EQ(bpf_prog_array_delete_safe_at(a, -1), -EINVAL);
	EXPECT_EQ(bpf_prog_array_delete_safe_at(bpf_empty_prog_array_ptr(), 0), -ENOENT);
	// Running the placeholder returns 1.
	EXPECT_EQ(dummy_bpf_prog.entry(nullptr, nullptr), 1u);
	kfree(a);
	for (struct bpf_prog *q : p)
		__bpf_prog_free(q);
}

// ---- References and release ----

TEST_F(bpf_core, inc_not_zero_does_not_revive)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(0), 0);
	// A new program starts with count 0, which stands for one already being released: the call
	// fails and must leave the count at 0.
	EXPECT_EQ(PTR_ERR(bpf_prog_inc_not_zero(fp)), -ENOENT);
	EXPECT_EQ(atomic64_read(&fp->aux->refcnt), 0);
	atomic64_set(&fp->aux->refcnt, 1);
	EXPECT_EQ(bpf_prog_inc_not_zero(fp), fp);
	EXPECT_EQ(atomic64_read(&fp->aux->refcnt), 2);
	bpf_prog_add(fp, 3);
	bpf_prog_sub(fp, 2);
	bpf_prog_inc(fp);
	// 2 + 3 - 2 + 1 = 4.
	EXPECT_EQ(atomic64_read(&fp->aux->refcnt), 4);
	__bpf_prog_free(fp);
}

TEST_F(bpf_core, a_last_put_with_interrupts_off_releases_from_the_workqueue)
{
	// Leftover work from earlier tests would spoil the exact count of one work item expected
	// below.
	drain();
	struct bpf_prog *fp = jited_prog(0xd8009000, 0x20);
	fp->aux->id = 5;
	atomic64_set(&fp->aux->refcnt, 2);
	// The symbol has to be added while the program still counts as compiled, otherwise it would be
	// refused. The flag is therefore cleared after this call.
	bpf_prog_kallsyms_add(fp);
	// The image is made up: the free must not hand it to the JIT allocator.
	fp->flags &= (u16)~bpf_prog::jited;
	unsigned long flags;
	local_irq_save(flags);
	bpf_prog_put(fp);
	EXPECT_EQ(bpf_ksym_lookup(0xd8009000), &fp->aux->ksym) << "not the last";
	// The last reference goes here, but with interrupts off the release is just queued. The
	// program is still intact, so reading fp is allowed until the work has run.
	bpf_prog_put(fp);
	EXPECT_EQ(bpf_ksym_lookup(0xd8009000), &fp->aux->ksym) << "deferred";
	EXPECT_EQ(fp->aux->id, 5u);
	local_irq_restore(flags);
	EXPECT_EQ(ktest_run_work(), 1u);
	EXPECT_EQ(bpf_ksym_lookup(0xd8009000), nullptr);
	drain();

	// With interrupts on the release starts at once.
	fp = jited_prog(0xd8009000, 0x20);
	atomic64_set(&fp->aux->refcnt, 1);
	bpf_prog_kallsyms_add(fp);
	fp->flags &= (u16)~bpf_prog::jited;
	bpf_prog_put(fp);
	// No work was run in between, so the symbol was removed inside the put itself.
	EXPECT_EQ(bpf_ksym_lookup(0xd8009000), nullptr);
	drain();
	bpf_prog_put(nullptr);
}

// ---- Statistics ----

TEST_F(bpf_core, stats_reads_retry_while_a_writer_is_inside)
{
	struct bpf_prog *fp = make({mov64_imm(R0, 3), exit_insn()});
	// The key is switched by writing its counter directly.
	atomic_set(&bpf_stats_enabled_key.enabled, 1);
	EXPECT_EQ(bpf_prog_run(fp, nullptr), 3u);
	EXPECT_EQ(bpf_prog_run(fp, nullptr), 3u);
	struct bpf_prog_kstats ks;
	bpf_prog_read_stats(fp, &ks);
	EXPECT_EQ(ks.cnt, 2u);
	EXPECT_EQ(ks.misses, 0u);
	atomic_set(&bpf_stats_enabled_key.enabled, 0);
	bpf_prog_run(fp, nullptr);
	bpf_prog_read_stats(fp, &ks);
	EXPECT_EQ(ks.cnt, 2u) << "off: not counted";

	// An odd sequence number means a writer is in the middle of an update, so the read must report
	// failure. With 4 it succeeds.
	fp->stats->seq = 3;
	EXPECT_FALSE(bpf_prog_stats_try_read(fp->stats, &ks));
	fp->stats->seq = 4;
	fp->stats->recursion_misses = 7;
	EXPECT_TRUE(bpf_prog_stats_try_read(fp->stats, &ks));
	EXPECT_EQ(ks.misses, 7u);
	bpf_prog_stats_add(fp, 0);
	// The update steps the sequence from 4 to 5 and then to 6. The run count goes from 2 to 3
	// although the key is off, so the key is tested by the callers and not in here.
	EXPECT_EQ(fp->stats->seq, 6u) << "odd while updating, even after";
	EXPECT_EQ(fp->stats->run_count, 3u);
	__bpf_prog_free(fp);
}

TEST_F(bpf_core, runtime_services)
{
	EXPECT_EQ(__bpf_call_base(1, 2, 3, 4, 5), 0u);
	EXPECT_EQ((s64)bpf_event_output(nullptr, 0, nullptr, 0, nullptr, 0, nullptr), -524);
	EXPECT_EQ(bpf_get_raw_cpu_id(0, 0, 0, 0, 0), 0u);
	// The random state has to be set up before the first draw.
	bpf_user_rnd_init_once();
	u64 a = bpf_user_rnd_u32(0, 0, 0, 0, 0), b = bpf_user_rnd_u32(0, 0, 0, 0, 0);
	EXPECT_LE(a, 0xffffffffULL);
	// Two equal draws are possible by chance, about once in 2^32 runs.
	EXPECT_NE(a, b);
}

} // namespace
