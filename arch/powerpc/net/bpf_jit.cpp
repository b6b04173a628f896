// The BPF JIT for 32-bit e500: each 64-bit BPF register lives in a pair
// of machine registers (high word in the register below the low one).
// Plain C++ writing instruction words, so the host build compiles and
// tests it too; only the cache flush and page permissions are the
// processor's.
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/hexdump.h>
#include <zelvo/log2.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/bug.h>
#include <zelvo/extable.h>
#include <arch/cacheflush.h>
#include <arch/pgtable.h>

namespace bpf_jit_ppc {
// An unconditional branch's reach: ±32 MiB, word aligned. Outside the
// anonymous namespace so that the compiler's test sees its limits.
bool in_branch_range(long d) { return d >= -0x2000000 && d <= 0x1fffffc && !(d & 3); }
} // namespace bpf_jit_ppc

namespace {

using bpf_jit_ppc::in_branch_range;

// Flags in the used-register mask: registers 1 and 2 are never marked.
constexpr u32 SEEN_FUNC = 0x20000000;
// Both flags share the mask with the register bits: register r is 0x80000000 >> r, so these two
// occupy the places of r1 and r2.
constexpr u32 SEEN_TAILCALL = 0x40000000;

// The two entries past the BPF registers: a scratch register at TMP_REG, and a last one that
// compact_register_map() does not search.
constexpr int TMP_REG = MAX_BPF_EXT_REG;
constexpr int MAP_ENTRIES = MAX_BPF_EXT_REG + 2;

// 16 bytes for the back chain, the LR word and two argument words, 4 for the tail-call count and
// 60 for r17 to r31. The BPF stack lies between the first 16 and the rest.
constexpr u32 STACKFRAME_EXTRA = 80;
constexpr u32 TRAP_WORD = 0x7fe00008;
constexpr u32 NOP_WORD = 0x60000000;

// State of one compilation. seen is collected by the body walks and decides what the prologue and
// epilogue save, so it is kept from pass to pass, while idx, alt_exit_addr and exentry_idx start
// again at 0.
struct codegen_context {
	u32 seen;
	u32 idx;
	u32 stack_size;
	// Holds the register of the low word; the high word is in the register one below. The scratch
	// entry stands for a single register.
	u32 b2p[MAP_ENTRIES];
	u32 exentry_idx;
	// Byte offset of an epilogue copied into the body by emit_exit(), or 0 while there is none.
	u32 alt_exit_addr;
	// Probing loads found while sizing: the exception table's length.
	u32 probe_loads;
	// Byte offset of each BPF instruction, then the exit address and the code length. While a pass
	// runs, entries behind the current instruction are from this pass and those ahead from the one
	// before.
	u32 *addrs;
	// Instructions some jump lands on: a move before them cannot be folded.
	const u8 *jump_target;
	// A function called by another of its program: arguments and result travel as a call's.
	bool callee;
};

// What the second compilation of a program with subprograms needs again.
struct jit_data {
	struct bpf_binary_header *header;
	u32 *addrs;
	u8 *image;
	u32 proglen;
	struct codegen_context ctx;
};

// R1 to R4 sit in r3 to r10, where the calling convention puts four 64-bit arguments, so a call
// needs no moves for them. R6 to R9 sit in r23 to r30, which a called function preserves.
constexpr u32 default_b2p[MAP_ENTRIES] = {12, 4, 6, 8, 10, 22, 24, 26, 28, 30, 18, 20, 31, 0};

// ---- Instruction encodings ----

constexpr u32 D(u32 op, u32 d, u32 a, u32 imm) { return op << 26 | d << 21 | a << 16 | (imm & 0xffff); }
// rc = 1 gives the dot form, which also sets CR0 from the result; the jump code below branches on
// that.
constexpr u32 X(u32 d, u32 a, u32 b, u32 xo, u32 rc = 0) { return 31u << 26 | d << 21 | a << 16 | b << 11 | xo << 1 | rc; }
// addi with register 0 as its source adds to the constant 0, not to r0. For the same reason r0
// must not be passed as the source of ADDI or ADDIS.
constexpr u32 LI(u32 d, s32 v) { return D(14, d, 0, (u32)v); }
constexpr u32 LIS(u32 d, u32 v) { return D(15, d, 0, v); }
constexpr u32 ADDI(u32 d, u32 a, s32 v) { return D(14, d, a, (u32)v); }
constexpr u32 ADDIS(u32 d, u32 a, u32 v) { return D(15, d, a, v); }
// Unlike addi this reads r0 as a real register, and it sets the carry, which the high-word
// instruction after it consumes.
constexpr u32 ADDIC(u32 d, u32 a, s32 v) { return D(12, d, a, (u32)v); }
constexpr u32 MULLI(u32 d, u32 a, s32 v) { return D(7, d, a, (u32)v); }
// Computes v - a and sets the carry. With v = 0 it negates the low word, and SUBFZE finishes the
// high word.
constexpr u32 SUBFIC(u32 d, u32 a, s32 v) { return D(8, d, a, (u32)v); }
// The logical instructions keep their source in the field where arithmetic keeps its destination,
// so the arguments are swapped on the way into D() and X().
constexpr u32 ORI(u32 a, u32 s, u32 v) { return D(24, s, a, v); }
constexpr u32 ORIS(u32 a, u32 s, u32 v) { return D(25, s, a, v); }
constexpr u32 XORI(u32 a, u32 s, u32 v) { return D(26, s, a, v); }
constexpr u32 XORIS(u32 a, u32 s, u32 v) { return D(27, s, a, v); }
constexpr u32 ANDI_(u32 a, u32 s, u32 v) { return D(28, s, a, v); }
constexpr u32 ANDIS_(u32 a, u32 s, u32 v) { return D(29, s, a, v); }
constexpr u32 CMPWI(u32 a, s32 v) { return D(11, 0, a, (u32)v); }
constexpr u32 CMPLWI(u32 a, u32 v) { return D(10, 0, a, v); }
constexpr u32 LWZ(u32 d, u32 a, s32 off) { return D(32, d, a, (u32)off); }
constexpr u32 LBZ(u32 d, u32 a, s32 off) { return D(34, d, a, (u32)off); }
constexpr u32 LHZ(u32 d, u32 a, s32 off) { return D(40, d, a, (u32)off); }
constexpr u32 STW(u32 s, u32 a, s32 off) { return D(36, s, a, (u32)off); }
constexpr u32 STWU(u32 s, u32 a, s32 off) { return D(37, s, a, (u32)off); }
constexpr u32 STB(u32 s, u32 a, s32 off) { return D(38, s, a, (u32)off); }
constexpr u32 STH(u32 s, u32 a, s32 off) { return D(44, s, a, (u32)off); }
constexpr u32 ADD(u32 d, u32 a, u32 b) { return X(d, a, b, 266); }
constexpr u32 ADDC(u32 d, u32 a, u32 b) { return X(d, a, b, 10); }
constexpr u32 ADDE(u32 d, u32 a, u32 b) { return X(d, a, b, 138); }
// Adds just the carry: the high half of adding a non-negative constant. ADDME adds the carry minus
// 1, which is the high half for a negative one.
constexpr u32 ADDZE(u32 d, u32 a) { return X(d, a, 0, 202); }
constexpr u32 ADDME(u32 d, u32 a) { return X(d, a, 0, 234); }
constexpr u32 SUBF(u32 d, u32 a, u32 b) { return X(d, a, b, 40); } // d = b - a
constexpr u32 SUBFC(u32 d, u32 a, u32 b) { return X(d, a, b, 8); }
constexpr u32 SUBFE(u32 d, u32 a, u32 b) { return X(d, a, b, 136); }
constexpr u32 SUBFZE(u32 d, u32 a) { return X(d, a, 0, 200); }
constexpr u32 NEG(u32 d, u32 a) { return X(d, a, 0, 104); }
constexpr u32 MULLW(u32 d, u32 a, u32 b) { return X(d, a, b, 235); }
constexpr u32 MULHWU(u32 d, u32 a, u32 b) { return X(d, a, b, 11); }
constexpr u32 DIVWU(u32 d, u32 a, u32 b) { return X(d, a, b, 459); }
constexpr u32 AND(u32 a, u32 s, u32 b) { return X(s, a, b, 28); }
constexpr u32 AND_(u32 a, u32 s, u32 b) { return X(s, a, b, 28, 1); }
constexpr u32 OR(u32 a, u32 s, u32 b) { return X(s, a, b, 444); }
constexpr u32 XOR(u32 a, u32 s, u32 b) { return X(s, a, b, 316); }
constexpr u32 NOR(u32 a, u32 s, u32 b) { return X(s, a, b, 124); }
constexpr u32 MR(u32 a, u32 s) { return OR(a, s, s); }
constexpr u32 SLW(u32 a, u32 s, u32 b) { return X(s, a, b, 24); }
constexpr u32 SRW(u32 a, u32 s, u32 b) { return X(s, a, b, 536); }
constexpr u32 SRAW(u32 a, u32 s, u32 b) { return X(s, a, b, 792); }
constexpr u32 SRAWI(u32 a, u32 s, u32 sh) { return X(s, a, sh, 824); }
constexpr u32 CMPW(u32 a, u32 b) { return X(0, a, b, 0); }
constexpr u32 CMPLW(u32 a, u32 b) { return X(0, a, b, 32); }
constexpr u32 LWARX(u32 d, u32 a, u32 b) { return X(d, a, b, 20); }
constexpr u32 STWCX_(u32 s, u32 a, u32 b) { return X(s, a, b, 150, 1); }
// The a field holds the low half of the special register's number: 8 is the link register and 9
// the count register.
constexpr u32 MFLR(u32 d) { return X(d, 8, 0, 339); }
constexpr u32 MTLR(u32 s) { return X(s, 8, 0, 467); }
constexpr u32 MTCTR(u32 s) { return X(s, 9, 0, 467); }
constexpr u32 RLWINM(u32 a, u32 s, u32 sh, u32 mb, u32 me) { return 21u << 26 | s << 21 | a << 16 | sh << 11 | mb << 6 | me << 1; }
constexpr u32 RLWIMI(u32 a, u32 s, u32 sh, u32 mb, u32 me) { return 20u << 26 | s << 21 | a << 16 | sh << 11 | mb << 6 | me << 1; }
constexpr u32 SLWI(u32 a, u32 s, u32 n) { return RLWINM(a, s, n, 0, 31 - n); }
// The rotate count is masked so that a shift by 0 becomes a rotate by 0 with a full mask, a plain
// copy.
constexpr u32 SRWI(u32 a, u32 s, u32 n) { return RLWINM(a, s, (32 - n) & 31, n, 31); }
constexpr u32 BLR = 0x4e800020;
constexpr u32 BCTR = 0x4e800420;
constexpr u32 BCTRL = 0x4e800421;

// Condition fields: bc's BO (12 true, 4 false) and BI (CR0 bit).
struct cond {
	u32 bo, bi;
};
constexpr cond COND_EQ = {12, 2}, COND_NE = {4, 2}, COND_GT = {12, 1}, COND_LT = {12, 0}, COND_GE = {4, 0},
	       COND_LE = {4, 1};

constexpr u32 IMM_L(u32 v) { return v & 0xffff; }
constexpr u32 IMM_H(u32 v) { return v >> 16; }
// addi sign-extends its half, so the upper half is rounded up to make good for it. 0x12348000
// splits into 0x1235 and 0x8000: 0x12350000 - 0x8000 is the value again.
constexpr u32 IMM_HA(u32 v) { return ((v + 0x8000) >> 16) & 0xffff; }

bool fits_s16(s64 v) { return v >= -32768 && v <= 32767; }
bool in_cond_branch_range(long d) { return d >= -0x8000 && d <= 0x7fff && !(d & 3); }

// ---- Emission ----

struct emitter {
	u32 *image;
	struct codegen_context *ctx;

	void operator()(u32 insn)
	{
		if (image)
			image[ctx->idx] = cpu_to_be32(insn);
		ctx->idx++;
	}
	u32 pos() const { return ctx->idx * 4; }
};

void seen_reg(struct codegen_context *ctx, u32 r) { ctx->seen |= 0x80000000u >> r; }
void unseen_reg(struct codegen_context *ctx, u32 r) { ctx->seen &= ~(0x80000000u >> r); }
bool is_seen(const struct codegen_context *ctx, u32 r) { return ctx->seen & (0x80000000u >> r); }

void emit_li32(emitter &emit, u32 reg, u32 v)
{
	// One word for values that li can sign-extend, else two, or one if the low half is 0. 0x8000
	// takes two, since li would make it 0xffff8000. The length depends on v alone, so it is equal
	// in each pass.
	if (fits_s16((s32)v)) {
		emit(LI(reg, (s32)v));
	} else {
		emit(LIS(reg, IMM_H(v)));
		if (IMM_L(v))
			emit(ORI(reg, reg, IMM_L(v)));
	}
}

int emit_branch(emitter &emit, u32 target, u32 idx)
{
	long d = (long)target - (long)emit.pos();
	// Not checked while sizing, where forward targets may still be 0.
	if (emit.image && !in_branch_range(d)) {
		pr_err_ratelimited("Branch offset 0x%lx (@%u) out of range\n", d, idx);
		return -ERANGE;
	}
	emit(18u << 26 | ((u32)d & 0x03fffffc));
	return 0;
}

// Always two words: a short bc and a no-op, or the inverted bc over a b.
int emit_cond_branch(emitter &emit, cond c, u32 target, u32 idx)
{
	// The fixed length keeps the layout independent of how far the target is, which matters
	// because forward targets come from the previous pass.
	long d = (long)target - (long)emit.pos();
	if (in_cond_branch_range(d)) {
		emit(16u << 26 | c.bo << 21 | c.bi << 16 | ((u32)d & 0xfffc));
		emit(NOP_WORD);
		return 0;
	}
	// BO ^ 8 swaps 12 (true) and 4 (false), inverting the condition. The displacement 8 steps over
	// this word and the branch that follows.
	emit(16u << 26 | (c.bo ^ 8) << 21 | c.bi << 16 | 8);
	return emit_branch(emit, target, idx);
}

// The short conditional form only: the tail call's exits.
int emit_short_cond_branch(emitter &emit, cond c, u32 target)
{
	long d = (long)target - (long)emit.pos();
	if (emit.image && !in_cond_branch_range(d)) {
		pr_err("Conditional branch offset 0x%lx (@%u) out of range\n", d, emit.ctx->idx);
		return -ERANGE;
	}
	emit(16u << 26 | c.bo << 21 | c.bi << 16 | ((u32)d & 0xfffc));
	return 0;
}

bool has_stack_frame(const struct codegen_context *ctx)
{
	// Non-volatile registers are r14-r31. The BPF stack lives in the frame
	// even when R10 found a volatile register: without one it would be the
	// caller's frame.
	return (ctx->seen & (SEEN_FUNC | SEEN_TAILCALL)) || (ctx->seen & 0x0003ffff) ||
	       is_seen(ctx, ctx->b2p[BPF_REG_FP]);
}

// Example with 40 bytes of BPF stack, rounded up to 48: the frame is 128 bytes, the tail-call
// count is at 64, r17 is saved at 68 and r31 at 124.
u32 frame_size(const struct codegen_context *ctx) { return ctx->stack_size + STACKFRAME_EXTRA; }
u32 tailcall_offset(const struct codegen_context *ctx) { return 16 + ctx->stack_size; }
u32 save_offset(const struct codegen_context *ctx, u32 reg) { return 20 + ctx->stack_size + (reg - 17) * 4; }

// The first emission must be exactly one word, as emit_tail_call() enters the next program 4 bytes
// in. The steps after it depend on ctx->seen, so this has to run with the same marks as the
// epilogue.
void build_prologue(emitter &emit, struct codegen_context *ctx)
{
	// A tail call enters at byte 4 with its count in r4.
	emit(ctx->seen & SEEN_TAILCALL ? LI(4, 0) : NOP_WORD);
	// The count arrives in r4, which is also the low word of R1, so it must reach the frame before
	// R1 is set up below.
	if (has_stack_frame(ctx)) {
		emit(STWU(1, 1, -(s32)frame_size(ctx)));
		if (ctx->seen & SEEN_TAILCALL)
			emit(STW(4, 1, (s32)tailcall_offset(ctx)));
	}
	u32 r1 = ctx->b2p[BPF_REG_1];
	// The kernel passes one 32-bit context pointer in r3. It is copied to R1's low word before r3,
	// the high word, is cleared.
	if (!ctx->callee) {
		if (r1 != 3)
			emit(MR(r1, 3));
		emit(LI(r1 - 1, 0));
	}
	if (ctx->seen & SEEN_FUNC)
		emit(MFLR(0));
	for (u32 r = 17; r <= 31; r++)
		if (is_seen(ctx, r))
			emit(STW(r, 1, (s32)save_offset(ctx, r)));
	if (ctx->callee) {
		// R1-R4 came in r3-r10, R5 in the caller's argument words at 8 and
		// 12; it is taken once the caller's values of its registers are saved.
		u32 r5 = ctx->b2p[BPF_REG_5];
		// The caller stored R5 at offsets 8 and 12 from its own stack pointer. Once a frame has
		// been pushed, these words are a frame size further up.
		u32 caller_sp = has_stack_frame(ctx) ? frame_size(ctx) : 0;
		if (is_seen(ctx, r5)) {
			emit(LWZ(r5 - 1, 1, (s32)(caller_sp + 8)));
			emit(LWZ(r5, 1, (s32)(caller_sp + 12)));
		}
	}
	u32 fp = ctx->b2p[BPF_REG_FP];
	if (is_seen(ctx, fp)) {
		emit(LI(fp - 1, 0));
		// R10 points at the upper end of the BPF stack, since programs address it with negative
		// offsets. The tail-call count begins right at that address.
		emit(ADDI(fp, 1, (s32)(16 + ctx->stack_size)));
	}
	// The link register's word belongs to the caller's frame, 4 bytes above its back chain. r0 has
	// held the value since mflr, so nothing in between may use r0.
	if (ctx->seen & SEEN_FUNC)
		emit(STW(0, 1, (s32)(frame_size(ctx) + 4)));
}

// Undoes the prologue but leaves out the final branch, so a return and a tail call can share it.
// r3 and r4 are untouched; r0 is overwritten when the link register is reloaded.
void build_epilogue_common(emitter &emit, struct codegen_context *ctx)
{
	for (u32 r = 17; r <= 31; r++)
		if (is_seen(ctx, r))
			emit(LWZ(r, 1, (s32)save_offset(ctx, r)));
	if (ctx->seen & SEEN_FUNC)
		emit(LWZ(0, 1, (s32)(frame_size(ctx) + 4)));
	if (has_stack_frame(ctx))
		emit(ADDI(1, 1, (s32)frame_size(ctx)));
	if (ctx->seen & SEEN_FUNC)
		emit(MTLR(0));
}

void build_epilogue(emitter &emit, struct codegen_context *ctx)
{
	u32 r0 = ctx->b2p[BPF_REG_0];
	if (ctx->callee) {
		// All of R0 in r3:r4, as the caller takes a call's result.
		emit(MR(0, r0 - 1));
		emit(MR(4, r0));
		emit(MR(3, 0));
	} else {
		// The kernel takes a 32-bit result, so R0's high word is dropped.
		emit(MR(3, r0));
	}
	build_epilogue_common(emit, ctx);
	emit(BLR);
}

// Leaves the program from the middle. It branches to the shared epilogue if that is in reach, else
// to a copy made earlier in this pass, else it writes a new copy here and remembers it.
int emit_exit(emitter &emit, struct codegen_context *ctx, u32 exit_addr, u32 idx)
{
	long d = (long)exit_addr - (long)emit.pos();
	if (!emit.image || in_branch_range(d))
		return emit_branch(emit, exit_addr, idx);
	if (ctx->alt_exit_addr) {
		long alt = (long)ctx->alt_exit_addr - (long)emit.pos();
		if (in_branch_range(alt))
			return emit_branch(emit, ctx->alt_exit_addr, idx);
	}
	ctx->alt_exit_addr = emit.pos();
	build_epilogue(emit, ctx);
	return 0;
}

void emit_func_call(emitter &emit, unsigned long func)
{
	long d = (long)(func - ((unsigned long)emit.image + emit.pos()));
	if (!emit.image) {
		// Sizing: the far form's four words.
		emit.ctx->idx += 4;
		return;
	}
	// A near call takes one word, with the lowest bit asking for the return address. The far form
	// goes through the count register.
	if (in_branch_range(d)) {
		emit(18u << 26 | ((u32)d & 0x03fffffc) | 1);
		return;
	}
	emit(LIS(0, IMM_H((u32)func)));
	emit(ORI(0, 0, IMM_L((u32)func)));
	emit(MTCTR(0));
	emit(BCTRL);
}

// Jumps to another program without returning here, or goes on at out if the index is too large,
// the count is used up or the slot is empty. Only an actual jump tears down the frame.
int emit_tail_call(emitter &emit, struct codegen_context *ctx, u32 out)
{
	u32 b2 = ctx->b2p[BPF_REG_2], b3 = ctx->b2p[BPF_REG_3];
	int err;

	emit(LWZ(0, b2, (s32)offsetof(struct bpf_array, map.max_entries)));
	emit(CMPLW(b3, 0));
	// Loading the count between the compare and its branch leaves the condition field alone, so
	// the branch still tests the index. The add below relies on the same.
	emit(LWZ(0, 1, (s32)tailcall_offset(ctx)));
	if ((err = emit_short_cond_branch(emit, COND_GE, out)))
		return err;
	emit(CMPLWI(0, MAX_TAIL_CALL_CNT));
	// addic, not addi: addi with r0 as its source adds to 0, so every
	// target would see a count of 1 and a chain would never stop.
	emit(ADDIC(0, 0, 1));
	if ((err = emit_short_cond_branch(emit, COND_GE, out)))
		return err;
	// Program pointers are 4 bytes, so index 5 lies 20 bytes into ptrs.
	emit(SLWI(3, b3, 2));
	emit(ADD(3, 3, b2));
	emit(LWZ(3, 3, (s32)offsetof(struct bpf_array, ptrs)));
	emit(CMPLWI(3, 0));
	if ((err = emit_short_cond_branch(emit, COND_EQ, out)))
		return err;
	emit(LWZ(3, 3, (s32)offsetof(struct bpf_prog, entry)));
	// Past the target's first instruction, which would clear the count.
	emit(ADDI(3, 3, 4));
	emit(MTCTR(3));
	// R1's low word is r4, so it must be copied to r3 before the count takes r4. The count in turn
	// must leave r0 before the common epilogue reloads it.
	emit(MR(3, ctx->b2p[BPF_REG_1]));
	emit(MR(4, 0));
	build_epilogue_common(emit, ctx);
	emit(BCTR);
	return 0;
}

// A 64-bit left shift by k (0 < k < 64) of s into d.
void emit_lsh64_imm(emitter &emit, u32 d, u32 s, u32 k)
{
	// The high word needs bits of the source's low word, so the low word is written last; d and s
	// may be the same pair. Shifting 0x1_80000000 by 8 gives 0x100 | 0x80 = 0x180 as the high word
	// and 0 as the low one.
	if (k < 32) {
		emit(RLWINM(d - 1, s - 1, k, 0, 31 - k));
		emit(RLWIMI(d - 1, s, k, 32 - k, 31));
		emit(SLWI(d, s, k));
	} else {
		emit(SLWI(d - 1, s, k - 32));
		emit(LI(d, 0));
	}
}

void emit_rsh64_imm(emitter &emit, u32 d, u32 s, u32 k, bool arith)
{
	// The mirror image of the left shift: the low word takes bits from the high one, so the high
	// word is written last. 0xf_00000010 shifted by 4 gives 0 and 0xf0000001.
	if (k < 32) {
		emit(RLWINM(d, s, 32 - k, k, 31));
		emit(RLWIMI(d, s - 1, 32 - k, 0, k - 1));
		emit(arith ? SRAWI(d - 1, s - 1, k) : RLWINM(d - 1, s - 1, 32 - k, k, 31));
	} else if (arith) {
		emit(SRAWI(d, s - 1, k - 32));
		emit(SRAWI(d - 1, s - 1, 31));
	} else {
		emit(SRWI(d, s - 1, k - 32));
		emit(LI(d - 1, 0));
	}
}

// Translates the instructions once, at whatever position ctx->idx has reached. It runs without an
// image to size the code and then twice to write it. An error means that the program cannot be
// compiled.
int bpf_jit_build_body(struct bpf_prog *fp, u32 *image, struct codegen_context *ctx, u32 *addrs, int pass,
		       bool extra_pass)
{
	const struct bpf_insn *insn = fp->insns;
	u32 flen = fp->insn_count;
	emitter emit = {image, ctx};
	// Read before the walk, so this is the exit address found by the previous pass.
	u32 exit_addr = addrs[flen];
	int err;

	for (u32 i = 0; i < flen; i++) {
		u8 code = insn[i].code;
		u32 dst_reg = ctx->b2p[insn[i].dst_reg()];
		u32 dst_reg_h = dst_reg - 1;
		u32 src_reg = ctx->b2p[insn[i].src_reg()];
		u32 src_reg_h = src_reg - 1;
		u32 src2_reg = dst_reg, src2_reg_h = dst_reg_h;
		u32 tmp_reg = ctx->b2p[TMP_REG];
		u32 ax_reg = ctx->b2p[BPF_REG_AX];
		s16 off = (s16)insn[i].off;
		s32 imm = (s32)insn[i].imm;
		u32 uimm = (u32)imm;
		bool imm_positive = imm >= 0;

		// Where this instruction starts; the next pass's branches use it.
		addrs[i] = emit.pos();

		// A register move into dst right before an ALU operation on dst is folded
		// into it, unless a jump can reach the operation without the move, or
		// a 32-bit move would hand a 64-bit operation the source's high word.
		if (i > 0 && !ctx->jump_target[i] && (BPF_CLASS(code) == BPF_ALU || BPF_CLASS(code) == BPF_ALU64) &&
		    BPF_OP(code) != BPF_MOV && BPF_OP(code) != BPF_END &&
		    (insn[i - 1].code == (BPF_ALU64 | BPF_MOV | BPF_X) ||
		     (insn[i - 1].code == (BPF_ALU | BPF_MOV | BPF_X) && BPF_CLASS(code) == BPF_ALU)) &&
		    insn[i - 1].dst_reg() == insn[i].dst_reg() && (s32)insn[i - 1].imm != 1 && (s16)insn[i - 1].off == 0) {
			// Operations below read src2 and write dst, so pointing src2 at the move's source
			// makes a three-operand instruction. That source was marked as used when the move
			// itself was translated.
			src2_reg = ctx->b2p[insn[i - 1].src_reg()];
			src2_reg_h = src2_reg - 1;
			// An operand that is dst itself is the moved value too.
			if (BPF_SRC(code) == BPF_X && insn[i].src_reg() == insn[i].dst_reg()) {
				// mov R1,R6 followed by add R1,R1 must become R6 + R6, since R1 no longer receives
				// the moved value.
				src_reg = src2_reg;
				src_reg_h = src2_reg_h;
			}
			// Stepping back overwrites the move already emitted. Both BPF instructions then share
			// one address.
			ctx->idx = addrs[i - 1] / 4;
			addrs[i] = addrs[i - 1];
		}

		// Marks go by the register fields alone, even if an instruction does not use a field as a
		// register. That costs at most a needless save. The scratch and AX registers are marked
		// where they are used.
		if (dst_reg >= 3 && dst_reg < 32) {
			seen_reg(ctx, dst_reg);
			seen_reg(ctx, dst_reg_h);
		}
		if (src_reg >= 3 && src_reg < 32) {
			seen_reg(ctx, src_reg);
			seen_reg(ctx, src_reg_h);
		}

		switch (code) {
		// ---- ALU ----
		case BPF_ALU | BPF_ADD | BPF_X:
			emit(ADD(dst_reg, src2_reg, src_reg));
			goto bpf_alu32_trunc;
		case BPF_ALU | BPF_SUB | BPF_X:
			emit(SUBF(dst_reg, src_reg, src2_reg));
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_ADD | BPF_X:
			// Low words first, as they produce the carry that the high-word instruction adds in.
			// Subtraction passes its borrow on in the same way.
			emit(ADDC(dst_reg, src2_reg, src_reg));
			emit(ADDE(dst_reg_h, src2_reg_h, src_reg_h));
			break;
		case BPF_ALU64 | BPF_SUB | BPF_X:
			emit(SUBFC(dst_reg, src_reg, src2_reg));
			emit(SUBFE(dst_reg_h, src_reg_h, src2_reg_h));
			break;
		case BPF_ALU | BPF_SUB | BPF_K:
			// Negated as an unsigned number, which is defined for 0x80000000 too; modulo 2^32 the
			// result is right.
			uimm = 0u - uimm;
			imm = (s32)uimm;
			fallthrough;
		case BPF_ALU | BPF_ADD | BPF_K:
			if (!imm) {
				if (dst_reg != src2_reg)
					emit(MR(dst_reg, src2_reg));
			} else {
				// An upper half of 0 needs no addis. Otherwise the addi must build on dst, which
				// now holds the partial sum.
				if (IMM_HA(uimm) & 0xffff) {
					emit(ADDIS(dst_reg, src2_reg, IMM_HA(uimm)));
					src2_reg = dst_reg;
				}
				if (IMM_L(uimm))
					emit(ADDI(dst_reg, src2_reg, (s16)IMM_L(uimm)));
				else if (src2_reg != dst_reg)
					emit(MR(dst_reg, src2_reg));
			}
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_SUB | BPF_K:
			// -(-2^31) does not fit: it is 2^31, positive.
			if (imm == (s32)0x80000000) {
				imm_positive = true;
			} else {
				imm = -imm;
				imm_positive = imm >= 0;
			}
			uimm = (u32)imm;
			fallthrough;
		case BPF_ALU64 | BPF_ADD | BPF_K:
			if (!uimm) {
				if (dst_reg != src2_reg)
					emit(MR(dst_reg, src2_reg));
				if (dst_reg_h != src2_reg_h)
					emit(MR(dst_reg_h, src2_reg_h));
				break;
			}
			if (fits_s16(imm) && imm != (s32)0x80000000) {
				emit(ADDIC(dst_reg, src2_reg, imm));
			} else {
				emit_li32(emit, 0, uimm);
				emit(ADDC(dst_reg, src2_reg, 0));
			}
			// Adding -1 to 0x1_00000000: the low word becomes 0xffffffff without a carry, and
			// addme gives 1 + 0 - 1 = 0, so the result is 0x0_ffffffff.
			emit(imm_positive ? ADDZE(dst_reg_h, src2_reg_h) : ADDME(dst_reg_h, src2_reg_h));
			break;
		case BPF_ALU | BPF_MUL | BPF_X:
			emit(MULLW(dst_reg, src2_reg, src_reg));
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_MUL | BPF_X:
			// The product modulo 2^64 is low * low plus both cross products in the high word; high
			// * high falls outside. dst's low word is written last because it may be an operand of
			// the products before it.
			seen_reg(ctx, tmp_reg);
			emit(MULLW(0, src2_reg, src_reg_h));
			emit(MULLW(dst_reg_h, src2_reg_h, src_reg));
			emit(MULHWU(tmp_reg, src2_reg, src_reg));
			emit(MULLW(dst_reg, src2_reg, src_reg));
			emit(ADD(dst_reg_h, dst_reg_h, 0));
			emit(ADD(dst_reg_h, dst_reg_h, tmp_reg));
			break;
		case BPF_ALU | BPF_MUL | BPF_K:
			if (imm == 1) {
				if (dst_reg != src2_reg)
					emit(MR(dst_reg, src2_reg));
			} else if (imm == -1) {
				emit(SUBFIC(dst_reg, src2_reg, 0));
			} else if (imm > 0 && is_power_of_2((u32)imm)) {
				// INT_MIN is a power of two as a bit pattern but fails imm > 0, so it takes the
				// general path.
				emit(SLWI(dst_reg, src2_reg, (u32)ilog2((u32)imm)));
			} else if (fits_s16(imm)) {
				emit(MULLI(dst_reg, src2_reg, imm));
			} else {
				emit_li32(emit, 0, uimm);
				emit(MULLW(dst_reg, src2_reg, 0));
			}
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_MUL | BPF_K:
			if (!imm) {
				emit(LI(dst_reg, 0));
				emit(LI(dst_reg_h, 0));
			} else if (imm == 1) {
				if (dst_reg != src2_reg)
					emit(MR(dst_reg, src2_reg));
				if (dst_reg_h != src2_reg_h)
					emit(MR(dst_reg_h, src2_reg_h));
			} else if (imm == -1) {
				emit(SUBFIC(dst_reg, src2_reg, 0));
				emit(SUBFZE(dst_reg_h, src2_reg_h));
			} else if (imm > 0 && is_power_of_2((u32)imm)) {
				// 0 and 1 were handled above, so the shift count is 1 to 30, as emit_lsh64_imm()
				// requires.
				emit_lsh64_imm(emit, dst_reg, src2_reg, (u32)ilog2((u32)imm));
			} else {
				seen_reg(ctx, tmp_reg);
				emit_li32(emit, tmp_reg, uimm);
				emit(MULLW(dst_reg_h, src2_reg_h, tmp_reg));
				// A negative constant has an all-ones high word, which is -1. Its product with the
				// low operand is taken off here, in place of another multiplication.
				if (imm < 0)
					emit(SUBF(dst_reg_h, src2_reg, dst_reg_h));
				emit(MULHWU(0, src2_reg, tmp_reg));
				emit(MULLW(dst_reg, src2_reg, tmp_reg));
				emit(ADD(dst_reg_h, dst_reg_h, 0));
			}
			break;
		case BPF_ALU | BPF_DIV | BPF_X:
		case BPF_ALU | BPF_MOD | BPF_X:
			// Only the unsigned forms have a machine divide here.
			if (off)
				goto notyet;
			if (BPF_OP(code) == BPF_DIV) {
				emit(DIVWU(dst_reg, src2_reg, src_reg));
			} else {
				// There is no remainder instruction here, so the remainder is a - (a / b) * b. For
				// 17 and 5: 17 - 3 * 5 = 2.
				emit(DIVWU(0, src2_reg, src_reg));
				emit(MULLW(0, src_reg, 0));
				emit(SUBF(dst_reg, 0, src2_reg));
			}
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_DIV | BPF_X:
		case BPF_ALU64 | BPF_MOD | BPF_X:
			// One refused instruction refuses the whole program: bpf_int_jit_compile() then gives
			// back the original, uncompiled.
			return -EOPNOTSUPP;
		case BPF_ALU | BPF_DIV | BPF_K:
			if (off)
				goto notyet;
			if (!imm)
				return -EINVAL;
			if (imm == 1) {
				if (dst_reg != src2_reg)
					emit(MR(dst_reg, src2_reg));
			} else if (is_power_of_2(uimm)) {
				emit(SRWI(dst_reg, src2_reg, (u32)ilog2(uimm)));
			} else {
				emit_li32(emit, 0, uimm);
				emit(DIVWU(dst_reg, src2_reg, 0));
			}
			goto bpf_alu32_trunc;
		case BPF_ALU | BPF_MOD | BPF_K:
			if (off)
				goto notyet;
			if (!imm)
				return -EINVAL;
			if (imm == 1) {
				emit(LI(dst_reg, 0));
			} else if (is_power_of_2(uimm)) {
				u32 n = (u32)ilog2(uimm);
				// Keeps the low n bits: for a divisor of 8, n is 3 and the mask covers bits 29 to
				// 31, counted from the top.
				emit(RLWINM(dst_reg, src2_reg, 0, 32 - n, 31));
			} else {
				// The divisor needs a register of its own, because r0 is taken by the quotient
				// while the divisor is still wanted.
				seen_reg(ctx, tmp_reg);
				emit_li32(emit, tmp_reg, uimm);
				emit(DIVWU(0, src2_reg, tmp_reg));
				emit(MULLW(0, tmp_reg, 0));
				emit(SUBF(dst_reg, 0, src2_reg));
			}
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_DIV | BPF_K:
			if (off)
				goto notyet;
			if (!imm)
				return -EINVAL;
			// A negative constant is sign-extended to a huge unsigned divisor, so it is refused
			// even if its 32 bits are a power of two.
			if (imm < 0 || !is_power_of_2(uimm))
				return -EOPNOTSUPP;
			if (imm == 1) {
				if (dst_reg != src2_reg)
					emit(MR(dst_reg, src2_reg));
				if (dst_reg_h != src2_reg_h)
					emit(MR(dst_reg_h, src2_reg_h));
			} else {
				emit_rsh64_imm(emit, dst_reg, src2_reg, (u32)ilog2(uimm), false);
			}
			break;
		case BPF_ALU64 | BPF_MOD | BPF_K:
			if (off)
				goto notyet;
			if (!imm)
				return -EINVAL;
			if (imm < 0 || !is_power_of_2(uimm))
				return -EOPNOTSUPP;
			if (imm == 1) {
				emit(LI(dst_reg, 0));
			} else {
				u32 n = (u32)ilog2(uimm);
				emit(RLWINM(dst_reg, src2_reg, 0, 32 - n, 31));
			}
			emit(LI(dst_reg_h, 0));
			break;
		case BPF_ALU | BPF_NEG:
			emit(NEG(dst_reg, src2_reg));
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_NEG:
			// The carry is set only if the low word is 0, and the high word becomes ~h + carry.
			// Negating 0x1_00000000 gives low 0 with a carry, then 0xfffffffe + 1 = 0xffffffff.
			emit(SUBFIC(dst_reg, src2_reg, 0));
			emit(SUBFZE(dst_reg_h, src2_reg_h));
			break;

		// ---- Logical ----
		case BPF_ALU64 | BPF_AND | BPF_X:
			emit(AND(dst_reg, src2_reg, src_reg));
			emit(AND(dst_reg_h, src2_reg_h, src_reg_h));
			break;
		case BPF_ALU | BPF_AND | BPF_X:
			emit(AND(dst_reg, src2_reg, src_reg));
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_AND | BPF_K:
			// The constant is sign-extended: a non-negative one has a zero high word and clears
			// dst's, a negative one has all ones and keeps it. The low word is shared with the
			// 32-bit form.
			if (imm >= 0)
				emit(LI(dst_reg_h, 0));
			else if (dst_reg_h != src2_reg_h)
				emit(MR(dst_reg_h, src2_reg_h));
			fallthrough;
		case BPF_ALU | BPF_AND | BPF_K: {
			bool a64 = BPF_CLASS(code) == BPF_ALU64;
			if (!IMM_H(uimm)) {
				// This form zero-extends its constant and so fits when the upper half is 0. It
				// also sets the condition field, which nothing here relies on.
				emit(ANDI_(dst_reg, src2_reg, IMM_L(uimm)));
			} else if (!IMM_L(uimm)) {
				emit(ANDIS_(dst_reg, src2_reg, IMM_H(uimm)));
			} else if (uimm == ~0u) {
				if (dst_reg != src2_reg)
					emit(MR(dst_reg, src2_reg));
			} else if (is_power_of_2((u32)((uimm & -uimm) + uimm))) {
				// One run of ones: mb..me.
				u32 mb = (u32)__builtin_clz(uimm), me = 31 - (u32)__builtin_ctz(uimm);
				// Adding the lowest set bit to a single run carries out of it and leaves one bit.
				// For 0x0001fffe the sum is 0x20000, and the mask runs from bit 15 to bit 30,
				// counted from the top.
				emit(RLWINM(dst_reg, src2_reg, 0, mb, me));
			} else if (((~uimm & -~uimm) + ~uimm) && is_power_of_2((u32)((~uimm & -~uimm) + ~uimm))) {
				// A run of zeros inside ones wraps around: still one mask.
				u32 zmb = (u32)__builtin_clz(~uimm), zme = 31 - (u32)__builtin_ctz(~uimm);
				// For 0xf000000f the zeros run from bit 4 to bit 27, so the mask starts at 28 and
				// ends at 3, wrapping round. Masks of ones that reach the top bit land here too,
				// since their sum above overflows to 0.
				emit(RLWINM(dst_reg, src2_reg, 0, (zme + 1) & 31, (zmb + 31) & 31));
			} else {
				emit_li32(emit, 0, uimm);
				emit(AND(dst_reg, src2_reg, 0));
			}
			if (a64)
				break;
			goto bpf_alu32_trunc;
		}
		case BPF_ALU64 | BPF_OR | BPF_X:
			emit(OR(dst_reg, src2_reg, src_reg));
			emit(OR(dst_reg_h, src2_reg_h, src_reg_h));
			break;
		case BPF_ALU | BPF_OR | BPF_X:
			emit(OR(dst_reg, src2_reg, src_reg));
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_OR | BPF_K:
			// The sign-extended high word of a negative constant is all ones, and OR with it gives
			// all ones whatever dst held.
			if (imm < 0)
				emit(LI(dst_reg_h, -1));
			else if (dst_reg_h != src2_reg_h)
				emit(MR(dst_reg_h, src2_reg_h));
			fallthrough;
		case BPF_ALU | BPF_OR | BPF_K:
			// Each half is emitted only if it has bits, and src2 moves on to dst so that the
			// second builds on the first. With a constant of 0 neither runs, and a folded move
			// still has to be made below.
			if (IMM_L(uimm)) {
				emit(ORI(dst_reg, src2_reg, IMM_L(uimm)));
				src2_reg = dst_reg;
			}
			if (IMM_H(uimm)) {
				emit(ORIS(dst_reg, src2_reg, IMM_H(uimm)));
				src2_reg = dst_reg;
			}
			if (src2_reg != dst_reg)
				emit(MR(dst_reg, src2_reg));
			if (BPF_CLASS(code) == BPF_ALU64)
				break;
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_XOR | BPF_X:
			if (dst_reg == src_reg && src2_reg == dst_reg) {
				emit(LI(dst_reg, 0));
				emit(LI(dst_reg_h, 0));
			} else {
				emit(XOR(dst_reg, src2_reg, src_reg));
				emit(XOR(dst_reg_h, src2_reg_h, src_reg_h));
			}
			break;
		case BPF_ALU | BPF_XOR | BPF_X:
			if (dst_reg == src_reg && src2_reg == dst_reg)
				emit(LI(dst_reg, 0));
			else
				emit(XOR(dst_reg, src2_reg, src_reg));
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_XOR | BPF_K:
			// XOR with an all-ones high word inverts it; nor of a register with itself is that
			// inversion.
			if (imm < 0)
				emit(NOR(dst_reg_h, src2_reg_h, src2_reg_h));
			else if (dst_reg_h != src2_reg_h)
				emit(MR(dst_reg_h, src2_reg_h));
			fallthrough;
		case BPF_ALU | BPF_XOR | BPF_K:
			if (IMM_L(uimm)) {
				emit(XORI(dst_reg, src2_reg, IMM_L(uimm)));
				src2_reg = dst_reg;
			}
			if (IMM_H(uimm)) {
				emit(XORIS(dst_reg, src2_reg, IMM_H(uimm)));
				src2_reg = dst_reg;
			}
			if (src2_reg != dst_reg)
				emit(MR(dst_reg, src2_reg));
			if (BPF_CLASS(code) == BPF_ALU64)
				break;
			goto bpf_alu32_trunc;

		// ---- Shifts ----
		// 32-bit counts are taken modulo 32, as the interpreter takes them;
		// the machine's shifts would see six bits.
		case BPF_ALU | BPF_LSH | BPF_X:
			emit(RLWINM(0, src_reg, 0, 27, 31));
			emit(SLW(dst_reg, src2_reg, 0));
			goto bpf_alu32_trunc;
		case BPF_ALU | BPF_RSH | BPF_X:
			emit(RLWINM(0, src_reg, 0, 27, 31));
			emit(SRW(dst_reg, src2_reg, 0));
			goto bpf_alu32_trunc;
		case BPF_ALU | BPF_ARSH | BPF_X:
			emit(RLWINM(0, src_reg, 0, 27, 31));
			emit(SRAW(dst_reg, src2_reg, 0));
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_LSH | BPF_X:
			// The cross-over first, so that dst may be the amount; slw and srw
			// give 0 for amounts of 32 to 63, which keeps each part branch-free.
			seen_reg(ctx, tmp_reg);
			// Traced for 8: low >> 24 crosses into the high word, and the other amount, -24, is
			// seen as 40 and yields 0. For 40: 32 - 40 is seen as 56 and yields 0, and low << 8
			// becomes the high word.
			emit(SUBFIC(0, src_reg, 32));
			emit(ADDI(tmp_reg, src_reg, -32));
			emit(SRW(0, src2_reg, 0));
			emit(SLW(tmp_reg, src2_reg, tmp_reg));
			emit(OR(0, 0, tmp_reg));
			emit(SLW(dst_reg_h, src2_reg_h, src_reg));
			emit(OR(dst_reg_h, dst_reg_h, 0));
			emit(SLW(dst_reg, src2_reg, src_reg));
			break;
		case BPF_ALU64 | BPF_RSH | BPF_X:
			seen_reg(ctx, tmp_reg);
			emit(SUBFIC(0, src_reg, 32));
			emit(ADDI(tmp_reg, src_reg, -32));
			emit(SLW(0, src2_reg_h, 0));
			emit(SRW(tmp_reg, src2_reg_h, tmp_reg));
			emit(OR(0, 0, tmp_reg));
			// The amount may be dst's low word, so the high word is finished first and the low
			// word is written after its last use as an amount.
			emit(SRW(dst_reg_h, src2_reg_h, src_reg));
			emit(SRW(dst_reg, src2_reg, src_reg));
			emit(OR(dst_reg, dst_reg, 0));
			break;
		case BPF_ALU64 | BPF_ARSH | BPF_X:
			// The sign-filled cross-over counts only for amounts of 32 and more:
			// it is shifted out by 32 otherwise, without a branch.
			seen_reg(ctx, tmp_reg);
			emit(SUBFIC(0, src_reg, 32));
			emit(SLW(0, src2_reg_h, 0));
			emit(SRW(tmp_reg, src2_reg, src_reg));
			emit(OR(0, 0, tmp_reg));
			// The machine looks at six bits of the amount: 40 + 32 = 72 counts as 8, which is the
			// shift wanted for the high word. 8 + 32 = 40 leaves just copies of the sign.
			emit(ADDI(tmp_reg, src_reg, 32));
			emit(SRAW(tmp_reg, src2_reg_h, tmp_reg));
			emit(SRAW(dst_reg_h, src2_reg_h, src_reg));
			// Isolates the 32 in the amount and flips it: amounts below 32 give a left shift by
			// 32, which empties the cross-over, and larger ones give 0, which keeps it. dst can
			// serve as scratch because both source words have been read by now.
			emit(RLWINM(dst_reg, src_reg, 0, 26, 26));
			emit(XORI(dst_reg, dst_reg, 32));
			emit(SLW(tmp_reg, tmp_reg, dst_reg));
			emit(OR(dst_reg, 0, tmp_reg));
			break;
		case BPF_ALU | BPF_LSH | BPF_K:
			if (imm)
				emit(SLWI(dst_reg, src2_reg, (u32)imm & 31));
			else if (dst_reg != src2_reg)
				emit(MR(dst_reg, src2_reg));
			goto bpf_alu32_trunc;
		case BPF_ALU | BPF_RSH | BPF_K:
			if (imm)
				emit(SRWI(dst_reg, src2_reg, (u32)imm & 31));
			else if (dst_reg != src2_reg)
				emit(MR(dst_reg, src2_reg));
			goto bpf_alu32_trunc;
		case BPF_ALU | BPF_ARSH | BPF_K:
			if (imm)
				emit(SRAWI(dst_reg, src2_reg, (u32)imm & 31));
			else if (dst_reg != src2_reg)
				emit(MR(dst_reg, src2_reg));
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_LSH | BPF_K:
		case BPF_ALU64 | BPF_RSH | BPF_K:
		case BPF_ALU64 | BPF_ARSH | BPF_K:
			if (imm < 0)
				return -EINVAL;
			if (!imm) {
				if (dst_reg != src2_reg)
					emit(MR(dst_reg, src2_reg));
				if (dst_reg_h != src2_reg_h)
					emit(MR(dst_reg_h, src2_reg_h));
			} else if (imm >= 64) {
				if (BPF_OP(code) == BPF_ARSH) {
					// Shifting by 31 leaves only the sign. If dst and source are the same pair,
					// the second shift reads a word that is already all sign, with the same
					// result.
					emit(SRAWI(dst_reg_h, src2_reg_h, 31));
					emit(SRAWI(dst_reg, src2_reg_h, 31));
				} else {
					emit(LI(dst_reg, 0));
					emit(LI(dst_reg_h, 0));
				}
			} else if (BPF_OP(code) == BPF_LSH) {
				emit_lsh64_imm(emit, dst_reg, src2_reg, (u32)imm);
			} else {
				emit_rsh64_imm(emit, dst_reg, src2_reg, (u32)imm, BPF_OP(code) == BPF_ARSH);
			}
			break;

		// ---- Moves ----
		case BPF_ALU64 | BPF_MOV | BPF_X:
			if (off)
				goto notyet;
			if (dst_reg == src_reg)
				break;
			emit(MR(dst_reg, src_reg));
			emit(MR(dst_reg_h, src_reg_h));
			break;
		case BPF_ALU | BPF_MOV | BPF_X:
			if (off)
				goto notyet;
			// The verifier's zero-extension marker.
			if (imm == 1) {
				// The marker moves a register onto itself, so only the high word needs work.
				emit(LI(dst_reg_h, 0));
				break;
			}
			if (dst_reg != src_reg)
				emit(MR(dst_reg, src_reg));
			goto bpf_alu32_trunc;
		case BPF_ALU64 | BPF_MOV | BPF_K:
			emit_li32(emit, dst_reg, uimm);
			emit(LI(dst_reg_h, imm < 0 ? -1 : 0));
			break;
		case BPF_ALU | BPF_MOV | BPF_K:
			emit_li32(emit, dst_reg, uimm);
			goto bpf_alu32_trunc;

		// Shared tail of the 32-bit operations. BPF defines their result as zero-extended to 64
		// bits, while the code above writes only the low register.
		bpf_alu32_trunc:
			// The high word is cleared unless the verifier does it, or the next instruction is its marker.
			if (!fp->aux->verifier_zext &&
			    !(i + 1 < flen && insn[i + 1].code == (BPF_ALU | BPF_MOV | BPF_X) && (s32)insn[i + 1].imm == 1 &&
			      insn[i + 1].dst_reg() == insn[i].dst_reg() && insn[i + 1].src_reg() == insn[i].dst_reg()))
				emit(LI(dst_reg_h, 0));
			break;

		// ---- Byte order ----
		case BPF_ALU | BPF_END | BPF_TO_LE:
			switch (imm) {
			case 16:
				// Byte-order operations are left out of move folding, so src2 is dst here.
				// 0x0000abcd becomes 0xabcdabcd, and rotating right by 8 and keeping 16 bits gives
				// 0xcdab.
				emit(RLWIMI(dst_reg, src2_reg, 16, 0, 15));
				emit(RLWINM(dst_reg, dst_reg, 24, 16, 31));
				break;
			case 32:
				// 0x11223344 rotated left by 8 is 0x22334411. The two inserts replace the first
				// and third bytes, giving 0x44334411 and then 0x44332211. r0 collects the result
				// because the source is read three times.
				emit(RLWINM(0, src2_reg, 8, 0, 31));
				emit(RLWIMI(0, src2_reg, 24, 0, 7));
				emit(RLWIMI(0, src2_reg, 24, 16, 23));
				emit(MR(dst_reg, 0));
				break;
			case 64:
				seen_reg(ctx, tmp_reg);
				emit(RLWINM(tmp_reg, src2_reg, 8, 0, 31));
				emit(RLWINM(0, src2_reg_h, 8, 0, 31));
				emit(RLWIMI(tmp_reg, src2_reg, 24, 0, 7));
				emit(RLWIMI(0, src2_reg_h, 24, 0, 7));
				emit(RLWIMI(tmp_reg, src2_reg, 24, 16, 23));
				emit(RLWIMI(0, src2_reg_h, 24, 16, 23));
				// Each word was byte-swapped in a scratch register; now the words change places
				// too. Nothing is written to dst until both have been read.
				emit(MR(dst_reg, 0));
				emit(MR(dst_reg_h, tmp_reg));
				break;
			default:
				break;
			}
			// 64 and widths without an operation leave all 64 bits.
			if (imm != 16 && imm != 32)
				break;
			goto bpf_alu32_trunc;
		case BPF_ALU | BPF_END | BPF_TO_BE:
			switch (imm) {
			case 16:
				emit(RLWINM(dst_reg, src2_reg, 0, 16, 31));
				break;
			case 32:
			case 64:
				// Already big-endian: nothing to swap.
				if (dst_reg != src2_reg)
					emit(MR(dst_reg, src2_reg));
				break;
			default:
				break;
			}
			// 64 and widths without an operation leave all 64 bits.
			if (imm != 16 && imm != 32)
				break;
			goto bpf_alu32_trunc;

		// ---- Loads and stores ----
		case BPF_ST | BPF_NOSPEC:
			break;
		case BPF_STX | BPF_MEM | BPF_B:
			emit(STB(src_reg, dst_reg, off));
			break;
		case BPF_STX | BPF_MEM | BPF_H:
			emit(STH(src_reg, dst_reg, off));
			break;
		case BPF_STX | BPF_MEM | BPF_W:
			emit(STW(src_reg, dst_reg, off));
			break;
		case BPF_STX | BPF_MEM | BPF_DW:
			// Big-endian: the high word goes to the lower address.
			emit(STW(src_reg_h, dst_reg, off));
			emit(STW(src_reg, dst_reg, off + 4));
			break;
		case BPF_ST | BPF_MEM | BPF_B:
		case BPF_ST | BPF_MEM | BPF_H:
		case BPF_ST | BPF_MEM | BPF_W:
			emit_li32(emit, 0, uimm);
			emit(BPF_SIZE(code) == BPF_B ? STB(0, dst_reg, off)
						     : BPF_SIZE(code) == BPF_H ? STH(0, dst_reg, off) : STW(0, dst_reg, off));
			break;
		case BPF_ST | BPF_MEM | BPF_DW:
			emit_li32(emit, 0, uimm);
			// The low word is stored first, since r0 is then reused for the sign extension.
			emit(STW(0, dst_reg, off + 4));
			emit(LI(0, imm < 0 ? -1 : 0));
			emit(STW(0, dst_reg, off));
			break;
		case BPF_STX | BPF_ATOMIC | BPF_W: {
			seen_reg(ctx, tmp_reg);
			seen_reg(ctx, ax_reg);
			bool fetch = imm & BPF_FETCH;
			// lwarx and stwcx. take no displacement, so the offset goes into the scratch register
			// as an index.
			emit(LI(tmp_reg, off));
			u32 loop = emit.pos();
			emit(LWARX(0, tmp_reg, dst_reg));
			// Saved inside the loop, so a retry replaces it with the newly loaded value.
			if (fetch)
				emit(MR(ax_reg, 0));
			u32 skip_store_at = 0;
			switch (imm) {
			case BPF_ADD:
			case BPF_ADD | BPF_FETCH:
				emit(ADD(0, 0, src_reg));
				break;
			case BPF_AND:
			case BPF_AND | BPF_FETCH:
				emit(AND(0, 0, src_reg));
				break;
			case BPF_OR:
			case BPF_OR | BPF_FETCH:
				emit(OR(0, 0, src_reg));
				break;
			case BPF_XOR:
			case BPF_XOR | BPF_FETCH:
				emit(XOR(0, 0, src_reg));
				break;
			case BPF_XCHG:
				emit(MR(0, src_reg));
				break;
			case BPF_CMPXCHG: {
				u32 r0 = ctx->b2p[BPF_REG_0];
				emit(CMPW(r0, 0));
				// Differs: past the store and the retry.
				skip_store_at = ctx->idx;
				// Room for a branch whose target is not known yet; it is filled in once the store
				// and its retry have been emitted. Index 0 can stand for "none" because the
				// prologue comes first in an image.
				emit(NOP_WORD);
				emit(MR(0, src_reg));
				break;
			}
			default:
				pr_err_ratelimited("eBPF filter atomic op code %02x (@%d) unsupported\n", (unsigned int)code, (int)i);
				return -EOPNOTSUPP;
			}
			emit(STWCX_(0, tmp_reg, dst_reg));
			{
				long d = (long)loop - (long)emit.pos();
				// stwcx. fails if the reservation was lost since lwarx; then load and operation
				// start over from the fresh value.
				emit(16u << 26 | COND_NE.bo << 21 | COND_NE.bi << 16 | ((u32)d & 0xfffc));
			}
			if (skip_store_at && image) {
				long d = (long)emit.pos() - (long)(skip_store_at * 4);
				image[skip_store_at] = cpu_to_be32(16u << 26 | COND_NE.bo << 21 | COND_NE.bi << 16 | ((u32)d & 0xfffc));
			}
			if (imm == BPF_CMPXCHG) {
				u32 r0 = ctx->b2p[BPF_REG_0];
				// The old value: lwarx left it in r0 and AX.
				emit(MR(r0, ax_reg));
				if (!fp->aux->verifier_zext)
					emit(LI(r0 - 1, 0));
			} else if (fetch) {
				// Fetching forms return the old value in the source register.
				emit(MR(src_reg, ax_reg));
				if (!fp->aux->verifier_zext)
					emit(LI(src_reg_h, 0));
			}
			break;
		}
		case BPF_STX | BPF_ATOMIC | BPF_DW:
			return -EOPNOTSUPP;
		case BPF_LDX | BPF_MEM | BPF_B:
		case BPF_LDX | BPF_MEM | BPF_H:
		case BPF_LDX | BPF_MEM | BPF_W:
		case BPF_LDX | BPF_MEM | BPF_DW:
		case BPF_LDX | BPF_PROBE_MEM | BPF_B:
		case BPF_LDX | BPF_PROBE_MEM | BPF_H:
		case BPF_LDX | BPF_PROBE_MEM | BPF_W:
		case BPF_LDX | BPF_PROBE_MEM | BPF_DW: {
			u8 size = BPF_SIZE(code);
			bool probe = BPF_MODE(code) == BPF_PROBE_MEM;
			if (probe) {
				// Below the kernel's addresses nothing is read: the load gives 0.
				emit_li32(emit, 0, 0xc0000000u - (u32)(s32)off);
				emit(CMPLW(src_reg, 0));
				// 16 bytes lead over the two zeroing words and their branch to the load. The no-op
				// below keeps that distance equal for narrow and 64-bit loads.
				emit(16u << 26 | COND_GT.bo << 21 | COND_GT.bi << 16 | 16);
				emit(LI(dst_reg, 0));
				if (size == BPF_DW)
					emit(LI(dst_reg_h, 0));
				else
					emit(NOP_WORD);
				// Past the load; a narrow load's high-word clear still runs.
				emit(18u << 26 | (size == BPF_DW ? 12u : 8u));
			}
			u32 load_at = ctx->idx;
			switch (size) {
			case BPF_B:
				emit(LBZ(dst_reg, src_reg, off));
				break;
			case BPF_H:
				emit(LHZ(dst_reg, src_reg, off));
				break;
			case BPF_W:
				emit(LWZ(dst_reg, src_reg, off));
				break;
			case BPF_DW:
				// The base may be dst's own low register, so the high word is loaded first and the
				// base is overwritten last.
				emit(LWZ(dst_reg_h, src_reg, off));
				emit(LWZ(dst_reg, src_reg, off + 4));
				break;
			}
			if (size != BPF_DW && !fp->aux->verifier_zext)
				emit(LI(dst_reg_h, 0));
			if (probe) {
				// Sizing counts the entries to reserve. They are written in the last pass only,
				// when the load's final position is known.
				if (!image) {
					ctx->probe_loads++;
				} else if (pass == 2) {
					// Fix-up: zero the destination, then carry on after the load.
					if (ctx->exentry_idx >= ctx->probe_loads) {
						WARN(1, "out of BPF exception-table entries\n");
						return -EINVAL;
					}
					// The sized length places the tables, so they stay put when later passes
					// shrink the code. First come 12 bytes of fix-up code per probing load, then
					// one table entry for each.
					u32 proglen = ctx->addrs[flen + 1];
					u32 *fixup = (u32 *)((u8 *)image + proglen + 12 * ctx->exentry_idx);
					struct exception_table_entry *ex =
						(struct exception_table_entry *)((u8 *)image + proglen + 12 * ctx->probe_loads) +
						ctx->exentry_idx;
					unsigned long after = (unsigned long)&image[load_at] + (size == BPF_DW ? 8 : 4);
					fixup[0] = cpu_to_be32(LI(dst_reg, 0));
					fixup[1] = cpu_to_be32(LI(dst_reg_h, 0));
					long back = (long)after - (long)&fixup[2];
					fixup[2] = cpu_to_be32(18u << 26 | ((u32)back & 0x03fffffc));
					long insn_off = (long)&image[load_at] - (long)&ex->insn;
					long fixup_off = (long)fixup - (long)&ex->fixup;
					// Entries hold distances relative to themselves. Code and fix-ups both lie
					// before the table, so each distance must be negative.
					if (insn_off >= 0 || fixup_off >= 0) {
						WARN(1, "BPF exception-table entry out of range\n");
						return -ERANGE;
					}
					ex->insn = (int)insn_off;
					ex->fixup = (int)fixup_off;
					ctx->exentry_idx++;
				}
			}
			break;
		}
		case BPF_LD | BPF_IMM | BPF_DW: {
			// The constant takes two instruction slots, the second holding the high word. Four
			// words cover two loads of at most two words each.
			u32 lo = uimm, hi = (u32)(s32)insn[i + 1].imm;
			u32 start = ctx->idx;
			emit_li32(emit, dst_reg_h, hi);
			emit_li32(emit, dst_reg, lo);
			// Sizing reserves the longest form.
			if (!image)
				ctx->idx = start + 4;
			// The second slot is consumed here, but it still gets an address so that the array has
			// no gap.
			i++;
			addrs[i] = emit.pos();
			break;
		}

		// ---- Jumps ----
		case BPF_JMP | BPF_EXIT:
			// The last instruction falls into the epilogue.
			if (i == flen - 1)
				break;
			if ((err = emit_exit(emit, ctx, exit_addr, i)))
				return err;
			break;
		case BPF_JMP | BPF_CALL: {
			u64 func_addr;
			bool func_addr_fixed;
			// A call overwrites the link register and needs argument words on the stack, so this
			// mark makes the prologue save the one and set up the frame.
			ctx->seen |= SEEN_FUNC;
			if ((err = bpf_jit_get_func_addr(fp, &insn[i], extra_pass, &func_addr, &func_addr_fixed)))
				return err;
			u32 r5 = ctx->b2p[BPF_REG_5];
			if (!image) {
				// R5 may be marked later in the walk: sizing counts its stores.
				ctx->idx += 2;
			} else if (is_seen(ctx, r5)) {
				// R1 to R4 fill r3 to r10, which leaves R5, the fifth 64-bit argument, for the
				// stack words at 8 and 12. If R5 is not used anywhere, there is nothing to pass.
				emit(STW(r5 - 1, 1, 8));
				emit(STW(r5, 1, 12));
			}
			emit_func_call(emit, (unsigned long)func_addr);
			u32 r0 = ctx->b2p[BPF_REG_0];
			// 64-bit results come back in r3 and r4, high word first.
			emit(MR(r0 - 1, 3));
			emit(MR(r0, 4));
			break;
		}
		case BPF_JMP | BPF_TAIL_CALL:
			ctx->seen |= SEEN_TAILCALL;
			// The sequence uses r3 and r4 and reads R1 to R3: none of them may move.
			for (int r = BPF_REG_1; r <= BPF_REG_3; r++) {
				seen_reg(ctx, ctx->b2p[r]);
				seen_reg(ctx, ctx->b2p[r] - 1);
			}
			// A failed check goes on at the next BPF instruction. While sizing, that address may
			// not be known yet.
			if ((err = emit_tail_call(emit, ctx, addrs[i + 1])))
				return err;
			break;
		case BPF_JMP | BPF_JA:
			// BPF offsets count from the instruction after the jump, hence the + 1.
			if ((err = emit_branch(emit, addrs[i + 1 + off], i)))
				return err;
			break;
		// Conditional jumps. Each form leaves its verdict in the condition field, where a single
		// branch at the end tests it. 64-bit forms look at the high words first.
		default: {
			u8 cls = BPF_CLASS(code);
			if ((cls != BPF_JMP && cls != BPF_JMP32) || BPF_OP(code) == BPF_JA || BPF_OP(code) == BPF_CALL ||
			    BPF_OP(code) == BPF_EXIT || BPF_OP(code) > BPF_JSLE)
				goto notyet;
			bool is32 = cls == BPF_JMP32, reg = BPF_SRC(code) == BPF_X;
			u8 op = BPF_OP(code);
			bool sign = op == BPF_JSGT || op == BPF_JSLT || op == BPF_JSGE || op == BPF_JSLE;
			cond c;
			switch (op) {
			case BPF_JEQ: c = COND_EQ; break;
			case BPF_JNE:
			case BPF_JSET: c = COND_NE; break;
			case BPF_JGT:
			case BPF_JSGT: c = COND_GT; break;
			case BPF_JLT:
			case BPF_JSLT: c = COND_LT; break;
			case BPF_JGE:
			case BPF_JSGE: c = COND_GE; break;
			default: c = COND_LE; break;
			}
			// When the high words differ they decide, and the low-word instruction is stepped over
			// with the verdict intact. That instruction must therefore be a single word.
			const u32 skip = 16u << 26 | COND_NE.bo << 21 | COND_NE.bi << 16 | 8; // bne over the next
			if (op == BPF_JSET) {
				if (reg) {
					// A common bit in the high words already means "set", so the low words are
					// tested only when there is none.
					if (!is32) {
						emit(AND_(0, dst_reg_h, src_reg_h));
						emit(skip);
					}
					emit(AND_(0, dst_reg, src_reg));
				} else if (!is32 && imm < 0) {
					// The immediate's high word is all ones: dst.h itself decides first.
					emit_li32(emit, 0, uimm);
					emit(CMPWI(dst_reg_h, 0));
					emit(skip);
					emit(AND_(0, dst_reg, 0));
				} else if (!IMM_H(uimm)) {
					emit(ANDI_(0, dst_reg, uimm));
				} else {
					emit_li32(emit, 0, uimm);
					emit(AND_(0, dst_reg, 0));
				}
			} else if (reg) {
				if (!is32) {
					emit(sign ? CMPW(dst_reg_h, src_reg_h) : CMPLW(dst_reg_h, src_reg_h));
					emit(skip);
					// Low words are compared as unsigned even for signed jumps, as the sign is in
					// the high word. 0x0_80000000 against 0x0_00000001 must come out as greater.
					emit(CMPLW(dst_reg, src_reg));
				} else {
					emit(sign ? CMPW(dst_reg, src_reg) : CMPLW(dst_reg, src_reg));
				}
			} else if (!is32) {
				// The low compare must be one instruction, the one the skip lands after.
				bool low_in_reg = uimm > 0xffff;
				// Loaded before the high compare, since this can take two words and must not sit
				// under the skip.
				if (low_in_reg)
					emit_li32(emit, 0, uimm);
				s32 hi = imm < 0 ? -1 : 0;
				if (sign) {
					emit(CMPWI(dst_reg_h, hi));
				} else if (hi == 0) {
					emit(CMPLWI(dst_reg_h, 0));
				} else {
					// The unsigned compare zero-extends its constant, so 0xffffffff has to come
					// from a register. r0 may already hold the low word, so the scratch register
					// is used.
					seen_reg(ctx, tmp_reg);
					emit(LI(tmp_reg, -1));
					emit(CMPLW(dst_reg_h, tmp_reg));
				}
				emit(skip);
				emit(low_in_reg ? CMPLW(dst_reg, 0) : CMPLWI(dst_reg, uimm));
			} else if (sign) {
				// The immediate of the signed compare is sign-extended and that of the unsigned
				// one zero-extended, hence the two different limits.
				if (fits_s16(imm)) {
					emit(CMPWI(dst_reg, imm));
				} else {
					emit_li32(emit, 0, uimm);
					emit(CMPW(dst_reg, 0));
				}
			} else if (uimm <= 0xffff) {
				emit(CMPLWI(dst_reg, uimm));
			} else {
				emit_li32(emit, 0, uimm);
				emit(CMPLW(dst_reg, 0));
			}
			if ((err = emit_cond_branch(emit, c, addrs[i + 1 + off], i)))
				return err;
			break;
		}
		notyet:
			pr_err_ratelimited("eBPF filter opcode %04x (@%d) unsupported\n", (unsigned int)code, (int)i);
			return -EOPNOTSUPP;
		}
	}
	// The exit address follows the last instruction.
	addrs[flen] = emit.pos();
	return 0;
}

// Volatile homes for registers a leaf program would otherwise save.
void compact_register_map(struct codegen_context *ctx)
{
	// Moves one register or pair per round and stops when no home or no candidate is left. The map
	// must not change after this: the prologue's size and the later passes depend on it.
	for (;;) {
		// r3-r12 all taken: nothing left to move into.
		bool full = true;
		for (u32 r = 3; r <= 12; r++)
			if (!is_seen(ctx, r))
				full = false;
		if (full)
			return;
		u32 from = 0;
		for (u32 r = 14; r <= 31; r++) {
			// In a program with calls only AX, R5 and the scratch register may move, since their
			// values need not outlive a call. The others must stay in registers that a called
			// function preserves. Without calls each pair may move.
			bool candidate = (ctx->seen & SEEN_FUNC) ? (r == 20 || r == 22 || r == 31) : (r % 2 == 0 || r == 31);
			if (candidate && is_seen(ctx, r)) {
				from = r;
				break;
			}
		}
		if (!from)
			return;
		u32 to = 0;
		for (u32 r = 4; r <= 12; r += 2)
			if (!is_seen(ctx, r) && !is_seen(ctx, r - 1)) {
				to = r;
				break;
			}
		if (!to)
			return;
		int entry = -1;
		for (int e = 0; e < MAP_ENTRIES - 1; e++)
			if (ctx->b2p[e] == from)
				entry = e;
		if (entry < 0)
			return;
		ctx->b2p[entry] = to;
		seen_reg(ctx, to);
		unseen_reg(ctx, from);
		// The scratch entry is a single register, so its neighbour's mark is left alone.
		if (entry != TMP_REG) {
			seen_reg(ctx, to - 1);
			unseen_reg(ctx, from - 1);
		}
	}
}

// Returns one byte per instruction, plus one for the position after the last, nonzero where a jump
// lands. The caller frees the array; null means out of memory.
u8 *find_jump_targets(const struct bpf_prog *fp)
{
	u32 n = fp->insn_count;
	u8 *t = (u8 *)kzalloc(n + 1, GFP_KERNEL);

	if (!t)
		return nullptr;
	for (u32 i = 0; i < n; i++) {
		u8 code = fp->insns[i].code;
		u8 cls = BPF_CLASS(code);
		if (cls != BPF_JMP && cls != BPF_JMP32)
			continue;
		u8 op = BPF_OP(code);
		if (op == BPF_CALL || op == BPF_EXIT || op == BPF_TAIL_CALL || op == BPF_CALL_ARGS)
			continue;
		// Targets count from the next instruction. The long 32-bit form of the plain jump keeps
		// its distance in the immediate instead of the offset. Targets outside the program are
		// ignored.
		s64 target = (s64)i + 1 + (code == (BPF_JMP32 | BPF_JA) ? (s32)fp->insns[i].imm : (s16)fp->insns[i].off);
		if (target >= 0 && target <= (s64)n)
			t[target] = 1;
	}
	return t;
}

void fill_trap(void *area, unsigned int size)
{
	// Filling the area with traps stops execution that strays outside the written code.
	u32 *p = (u32 *)area;
	for (unsigned int i = 0; i < size / 4; i++)
		p[i] = cpu_to_be32(TRAP_WORD);
}

} // namespace

// Asks the verifier for the zero-extension markers. Where it supplies them, bpf_alu32_trunc leaves
// out its own clearing of the high word.
bool bpf_jit_wants_zext(void) { return true; }

// Blinds constants, sizes the body, settles the registers, allocates the image and writes it in
// two passes. On failure the original program comes back without machine code. A subprogram comes
// through twice: the first call keeps its state in aux->jit_data, the second rewrites the same
// image.
struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *fp)
{
	struct bpf_prog *org_fp = fp, *tmp_fp;
	struct bpf_binary_header *bpf_hdr = nullptr;
	struct codegen_context cgctx;
	struct jit_data *jit_data;
	bool bpf_blinded = false, extra_pass = false;
	u32 *addrs = nullptr, *code_base, proglen, flen;
	u8 *image = nullptr, *targets = nullptr;

	if (!(fp->flags & bpf_prog::jit_requested))
		return org_fp;
	// This may return a different program with rewritten constants. Then two programs exist, and
	// the one not returned is released at the end.
	tmp_fp = bpf_jit_blind_constants(org_fp);
	if (IS_ERR(tmp_fp))
		return org_fp;
	if (tmp_fp != org_fp) {
		bpf_blinded = true;
		fp = tmp_fp;
	}
	jit_data = (struct jit_data *)fp->aux->jit_data;
	if (!jit_data) {
		jit_data = (struct jit_data *)kzalloc(sizeof(*jit_data), GFP_KERNEL);
		if (!jit_data) {
			fp = org_fp;
			goto out;
		}
		fp->aux->jit_data = jit_data;
	}
	flen = fp->insn_count;
	targets = find_jump_targets(fp);
	if (!targets) {
		fp = org_fp;
		goto out_addrs;
	}
	// Saved addresses mean that this is a subprogram's second round. Sizing and allocation are
	// skipped.
	addrs = jit_data->addrs;
	if (addrs) {
		cgctx = jit_data->ctx;
		image = jit_data->image;
		bpf_hdr = jit_data->header;
		proglen = jit_data->proglen;
		extra_pass = true;
		// The saved context still points at the array freed at the end of the first round.
		cgctx.jump_target = targets;
		goto skip_init_ctx;
	}
	// Keeps the array's size, 4 bytes per entry, within 32 bits.
	if (flen + 2 >= (1U << 30)) {
		fp = org_fp;
		goto out_addrs;
	}
	// One entry per instruction, the exit address, and the code length.
	addrs = (u32 *)kcalloc(flen + 2, sizeof(*addrs), GFP_KERNEL);
	if (!addrs) {
		fp = org_fp;
		goto out_addrs;
	}
	memset(&cgctx, 0, sizeof(cgctx));
	memcpy(cgctx.b2p, default_b2p, sizeof(cgctx.b2p));
	// With the 80 extra bytes this keeps the frame a multiple of 16.
	cgctx.stack_size = round_up(fp->aux->stack_depth, 16U);
	// Function 0 is the main program, which the kernel calls with a context pointer. Only the
	// later ones receive BPF arguments.
	cgctx.callee = fp->aux->is_func && fp->aux->func_idx;
	cgctx.addrs = addrs;
	cgctx.jump_target = targets;

	// Sizing: every address recorded, then once more where tail calls or distances need it.
	if (bpf_jit_build_body(fp, nullptr, &cgctx, addrs, 0, false)) {
		fp = org_fp;
		goto out_addrs;
	}
	if ((cgctx.seen & SEEN_TAILCALL) || !in_branch_range((long)cgctx.idx * 4)) {
		cgctx.idx = 0;
		// The second walk counts the probing loads again, and without the reset each would get two
		// table entries.
		cgctx.probe_loads = 0;
		if (bpf_jit_build_body(fp, nullptr, &cgctx, addrs, 0, false)) {
			fp = org_fp;
			goto out_addrs;
		}
	}
	// Needs the complete set of marks from the body, and must come before the prologue is sized,
	// since it changes which registers are saved.
	compact_register_map(&cgctx);
	{
		emitter sizer = {nullptr, &cgctx};
		// Counted after the body although it will be written before it: only the total matters
		// here. The exit address recorded next does include the prologue.
		build_prologue(sizer, &cgctx);
		addrs[flen] = cgctx.idx * 4;
		build_epilogue(sizer, &cgctx);
	}
	proglen = cgctx.idx * 4;
	// Each probing load takes 20 bytes behind the code: 12 for its three fix-up words and 8 for
	// its table entry.
	bpf_hdr = bpf_jit_binary_alloc(proglen + cgctx.probe_loads * 20, &image, 4, fill_trap);
	if (!bpf_hdr) {
		fp = org_fp;
		goto out_addrs;
	}
	if (cgctx.probe_loads) {
		fp->aux->extable = (const struct exception_table_entry *)(image + proglen + cgctx.probe_loads * 12);
		fp->aux->num_exentries = cgctx.probe_loads;
	}
skip_init_ctx:
	code_base = (u32 *)image;
	// Sizing recorded addresses without the prologue and with the longest forms, so forward
	// branches of pass 1 may miss. Pass 2 writes them again with the addresses of pass 1.
	for (int pass = 1; pass < 3; pass++) {
		// The exception table sits after the code as this pass lays it out.
		addrs[flen + 1] = proglen;
		cgctx.idx = 0;
		cgctx.alt_exit_addr = 0;
		cgctx.exentry_idx = 0;
		emitter emit = {code_base, &cgctx};
		build_prologue(emit, &cgctx);
		if (bpf_jit_build_body(fp, code_base, &cgctx, addrs, pass, extra_pass)) {
			bpf_jit_binary_free(bpf_hdr);
			fp = org_fp;
			goto out_addrs;
		}
		build_epilogue(emit, &cgctx);
		if (bpf_jit_enable > 1)
			pr_info("Pass %d: shrink = %d, seen = 0x%x\n", pass, (int)(proglen - cgctx.idx * 4), cgctx.seen);
	}
	if (bpf_jit_enable > 1) {
		pr_err("flen=%u proglen=%u pass=%u image=%pK from=%s pid=%d\n", flen, proglen, 3, image,
		       current->command_name, task_pid_nr(current));
		print_hex_dump(KERN_ERR, "JIT code: ", HEXDUMP_PREFIX_OFFSET, 16, 1, code_base, proglen, false);
	}
	fp->jited_len = proglen;
	fp->flags |= bpf_prog::jited;
	fp->entry = (bpf_func_t)(void *)image;
	// Instructions were written through the data cache, so they must be flushed before the
	// processor can fetch them.
	flush_icache_range((unsigned long)bpf_hdr, (unsigned long)bpf_hdr + bpf_hdr->size);
	if (fp->aux->is_func && !extra_pass) {
		// A subprogram: its final pass comes once every address is known.
		jit_data->addrs = addrs;
		jit_data->ctx = cgctx;
		jit_data->proglen = proglen;
		jit_data->image = image;
		jit_data->header = bpf_hdr;
		goto out;
	}
	{
		struct vm_struct *vm = vmap_find_area(bpf_hdr);
		if (vm)
			vm->area_flags |= VMAP_F_FLUSH_RESET_PERMS;
	}
	// Write permission goes before execute permission comes, so the image is not both at once.
	change_memory_attr((unsigned long)bpf_hdr, (int)(bpf_hdr->size >> PAGE_SHIFT), MEMORY_ATTR_RO);
	change_memory_attr((unsigned long)bpf_hdr, (int)(bpf_hdr->size >> PAGE_SHIFT), MEMORY_ATTR_X);
	// Needs the address array, which is freed right below.
	bpf_prog_fill_jited_linfo(fp, addrs);
out_addrs:
	kfree(addrs);
	kfree(jit_data);
	kfree(targets);
	targets = nullptr;
	// Clears the pointer just freed, or a later compilation would take it for a saved first round.
	fp->aux->jit_data = nullptr;
out:
	kfree(targets);
	if (bpf_blinded)
		bpf_jit_prog_release_other(fp, fp == org_fp ? tmp_fp : org_fp);
	return fp;
}

// The sizing walk alone: 0, or the error that makes the JIT decline fp.
int bpf_jit_check_body(struct bpf_prog *fp)
{
	struct codegen_context ctx = {};
	u32 *addrs = (u32 *)kcalloc(fp->insn_count + 2, sizeof(u32), GFP_KERNEL);
	u8 *targets = find_jump_targets(fp);
	int err = -ENOMEM;

	// kfree() accepts null, so one failed allocation needs no separate path; the error is then
	// -ENOMEM.
	if (addrs && targets) {
		memcpy(ctx.b2p, default_b2p, sizeof(ctx.b2p));
		ctx.addrs = addrs;
		ctx.jump_target = targets;
		err = bpf_jit_build_body(fp, nullptr, &ctx, addrs, 0, false);
	}
	kfree(addrs);
	kfree(targets);
	return err;
}
