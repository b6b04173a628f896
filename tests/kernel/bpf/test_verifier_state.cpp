// The verifier's register model, ALU bounds and jump refinement, driven
// one instruction at a time on a hand-made environment: the documented
// corner results, and a seeded soundness check of every ALU operation and
// every conditional jump against sets of concrete values.
#include <random>
#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/kwarn.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/fault_inject.h>
#include <arch/uaccess.h>

using namespace kbpf;

namespace {

// The bit pattern is cast because 2^63, the magnitude of the smallest s64, does not itself fit in
// an s64 and so cannot be written as a literal and negated.
constexpr s64 S64_MIN_V = (s64)0x8000000000000000ULL;
constexpr s64 S64_MAX_V = 0x7fffffffffffffffLL;
constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3, R4 = 4;

// An environment with one frame, the given instructions and a user-range log.
struct walk {
	// Owned by the walk together with the program, the per-instruction records and the current
	// state. The destructor frees them through raw pointers, so a walk must not be copied.
	struct bpf_verifier_env *env;
	struct bpf_prog *fp;

	// Builds the least the verifier entry points need. One switch sets all three privileges, so a
	// test runs either fully privileged, the default, or fully unprivileged. The instructions are
	// not checked here: a test calls alu() or jmp() on the index it wants, in any order.
	explicit walk(const prog &p, bool capable = true)
	{
		env = new bpf_verifier_env();
		fp = make(p);
		env->prog = fp;
		// One zeroed record per instruction, so an index passed to alu() or jmp() must be below
		// p.size(). Fields such as alu_state, zext_dst and jmp_point start out as 0, which the
		// tests rely on when they check that nothing was recorded.
		env->insn_aux_data = (struct bpf_insn_aux_data *)kcalloc(p.size(), sizeof(struct bpf_insn_aux_data),
									  GFP_KERNEL);
		env->bpf_capable = capable;
		env->allow_ptr_leaks = capable;
		env->bypass_spec_v1 = capable;
		auto *st = (struct bpf_verifier_state *)kzalloc(sizeof(struct bpf_verifier_state), GFP_KERNEL);
		// The path being walked counts as one branch. Pushing a copy of a state raises the count
		// of the state's parent, as the push test shows with 1 becoming 2.
		st->branches = 1;
		st->frame[0] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
		env->cur_state = st;
		// Sets up the registers of the only frame. The tests rely on R10 holding a stack pointer
		// afterwards and on a register they have not set, such as R5, being unreadable.
		init_func_state(env, st->frame[0], -1, 0, 0);
	}
	~walk()
	{
		// Each successful pop replaces the current state by the popped one, so the stack is
		// drained first and a single current state is left to free. An empty stack returns
		// -ENOENT, which ends the loop.
		while (!pop_stack(env, nullptr, nullptr, false))
			;
		// A failed push has already dropped the current state and set the pointer to null, as
		// happens in the test that overfills the branch stack.
		if (env->cur_state)
			free_verifier_state(env->cur_state, true);
		kfree(env->insn_aux_data);
		bpf_prog_free(fp);
		delete env;
	}
	struct bpf_reg_state *regs() { return cur_regs(env); }
	struct bpf_reg_state *taken_regs()
	{
		// Registers of the state pushed last, or null when nothing is pending. After an undecided
		// jump that is the target side. After a predicted jump in an unprivileged walk it is the
		// mispredicted side, which may be the fall-through. States pushed earlier are reached
		// through head->next.
		return env->head ? env->head->st.frame[env->head->st.curframe]->regs : nullptr;
	}
	int alu(u32 idx)
	{
		// The index has to be set before the check, because the results are filed under it: a
		// 32-bit definition at index 1 gives subreg_def 2, and the sanitation state goes into
		// insn_aux_data[1].
		env->insn_idx = idx;
		return check_alu_op(env, &fp->insns[idx]);
	}
	int jmp(u32 idx, int *next)
	{
		// next is both input and output. It starts at the jump's own index and stays there when
		// the walk goes on with the fall-through. When the jump is predicted taken the offset is
		// added: index 0 with offset 2 gives 2. The pushed target instead holds the full
		// instruction index, so offset 3 from index 0 gives 4.
		env->insn_idx = idx;
		*next = (int)idx;
		return check_cond_jmp_op(env, &fp->insns[idx], next);
	}
	// A log of level 1 over a user buffer; text() reads what it holds.
	void log_on()
	{
		// Clears the user buffer first, so that text() cannot see output of an earlier walk.
		// Messages produced before log_on() are not captured, so it is called before the step
		// whose message is checked.
		host_user_reset();
		ASSERT_EQ(bpf_vlog_init(&env->log, 1, (char __user *)HOST_USER_START, 4096), 0);
	}
	// Finalizes the log and then reads the user address directly as a C string. The tests call it
	// once per walk, after the last step that may print.
	std::string text()
	{
		u32 sz;
		bpf_vlog_finalize(&env->log, &sz);
		return std::string((const char *)HOST_USER_START);
	}
};

// A scalar in [lo, hi] both ways, its known bits from the range.
void set_range(struct bpf_reg_state *r, u64 lo, u64 hi)
{
	// Clears just the fields laid out before parent. The parent link and what follows it belong to
	// the register slot rather than to its value, and r is often a live register of the frame.
	memset(r, 0, __builtin_offsetof(struct bpf_reg_state, parent));
	r->type = SCALAR_VALUE;
	// Keeps the leading bits that both ends share and makes the rest unknown. For 0x80..0x90 the
	// ends differ from bit 4 down, giving value 0x80 and mask 0x1f, so the bits alone still admit
	// 0x9f and the range is needed as well.
	r->var_off = tnum_range(lo, hi);
	r->umin_value = lo;
	r->umax_value = hi;
	// The signed and 32-bit ranges start out full and are narrowed below or by the final sync.
	// Starting too wide is harmless, while a range that is too narrow would describe values the
	// register can have as impossible.
	r->smin_value = S64_MIN_V;
	r->smax_value = S64_MAX_V;
	r->s32_min_value = INT32_MIN;
	r->s32_max_value = INT32_MAX;
	r->u32_min_value = 0;
	r->u32_max_value = UINT32_MAX;
	// Values below 2^32 are their own low halves.
	if (hi <= UINT32_MAX) {
		r->u32_min_value = (u32)lo;
		r->u32_max_value = (u32)hi;
	}
	// Signed 32-bit bounds are copied only while the whole range stays below bit 31. For
	// 0x80000000..0x80000010 they are left full here, and the sync derives INT32_MIN..INT32_MIN +
	// 16 from the unsigned ones.
	if (hi <= INT32_MAX) {
		r->s32_min_value = (s32)lo;
		r->s32_max_value = (s32)hi;
	}
	// Carries the bounds over to the views not set above: a range of 5..100 also becomes signed
	// 5..100, because neither end has the sign bit.
	reg_bounds_sync(r);
}

// Takes the environment, unlike set_range(), because the mark sets precise according to the
// environment's capability.
void set_unknown(struct bpf_verifier_env *env, struct bpf_reg_state *r)
{
	memset(r, 0, __builtin_offsetof(struct bpf_reg_state, parent));
	__mark_reg_unknown(env, r);
}

// Tells whether the register's description admits the concrete value x. The known bits and all
// four ranges have to agree, since each is a separate claim about the same value. With value 0x80
// and mask 0x1f the bits admit 0x90 but not 0xa0. The soundness test rests on this predicate.
bool holds(const struct bpf_reg_state *r, u64 x)
{
	return (x & ~r->var_off.mask) == r->var_off.value && (s64)x >= r->smin_value && (s64)x <= r->smax_value &&
	       x >= r->umin_value && x <= r->umax_value && (s32)x >= r->s32_min_value && (s32)x <= r->s32_max_value &&
	       (u32)x >= r->u32_min_value && (u32)x <= r->u32_max_value;
}

// Looks at the 64-bit view only. A 32-bit operation zeroes the upper half, so its result does not
// pass here even when nothing is known of the low half.
bool is_unknown64(const struct bpf_reg_state *r)
{
	return r->type == SCALAR_VALUE && tnum_is_unknown(r->var_off) && r->smin_value == S64_MIN_V &&
	       r->smax_value == S64_MAX_V && r->umin_value == 0 && r->umax_value == ~0ULL;
}

// Demands the constant in the known bits, in both 64-bit ranges and in the unsigned 32-bit one. A
// result whose ranges were left wider than its known bits therefore fails.
bool is_const(const struct bpf_reg_state *r, u64 v)
{
	return r->type == SCALAR_VALUE && tnum_equals_const(r->var_off, v) && r->umin_value == v && r->umax_value == v &&
	       r->smin_value == (s64)v && r->smax_value == (s64)v && r->u32_min_value == (u32)v &&
	       r->u32_max_value == (u32)v;
}

class verifier_state : public ::testing::Test {
protected:
	// The kernel is booted once for the whole suite. The tests share no environment: each builds
	// its own walk or works on plain register structures.
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(verifier_state, unknown_scalars_are_precise_only_without_capability)
{
	for (bool cap : {false, true}) {
		walk w({exit_insn()}, cap);
		struct bpf_reg_state r = {};
		// Liveness and the defining instruction are filled in beforehand to show that marking
		// replaces only the description of the value. Both survive, while the type-specific union
		// bytes are wiped.
		r.live = REG_LIVE_WRITTEN;
		r.subreg_def = 3;
		r.raw.raw1 = 0x1234;
		__mark_reg_unknown(w.env, &r);
		EXPECT_EQ(r.precise, !cap);
		EXPECT_TRUE(is_unknown64(&r));
		EXPECT_EQ(r.s32_min_value, INT32_MIN);
		EXPECT_EQ(r.u32_max_value, UINT32_MAX);
		EXPECT_EQ(r.raw.raw1, 0u) << "union bytes cleared";
		EXPECT_EQ(r.live, (u32)REG_LIVE_WRITTEN);
		EXPECT_EQ(r.subreg_def, 3);
	}
}

TEST_F(verifier_state, bounds_sync_and_views)
{
	struct bpf_reg_state r = {};
	r.type = SCALAR_VALUE;
	__mark_reg_unbounded(&r);
	// The sync has to go round twice. The unsigned maximum 2^63 - 1 clears bit 63 of the mask,
	// leaving 2^63 - 2 because bit 0 was already known to be zero. The new mask then lowers the
	// maximum from 2^63 - 1 to 2^63 - 2.
	r.umax_value = 0x7fffffffffffffffULL;
	r.var_off = TNUM(0, 0xfffffffffffffffeULL);
	reg_bounds_sync(&r);
	EXPECT_EQ(r.var_off.value, 0u);
	EXPECT_EQ(r.var_off.mask, (1ULL << 63) - 2);
	EXPECT_EQ(r.umax_value, (1ULL << 63) - 2);
	EXPECT_EQ(r.smin_value, 0);

	// Negative 32-bit range: the unsigned one follows.
	__mark_reg_unbounded(&r);
	// The known bits are reset along with the ranges before each case, so that what the preceding
	// case left in var_off cannot narrow this result.
	r.var_off = tnum_unknown;
	// Both ends are negative, so their order is the same when read as unsigned: -3 is 0xfffffffd
	// and -1 is 0xffffffff. A range crossing zero could not be carried over this way.
	r.s32_min_value = -3;
	r.s32_max_value = -1;
	reg_bounds_sync(&r);
	EXPECT_EQ(r.u32_min_value, 0xfffffffdU);
	EXPECT_EQ(r.u32_max_value, 0xffffffffU);

	// The unsigned range in the non-negative half gives the signed one.
	__mark_reg_unbounded(&r);
	r.var_off = tnum_unknown;
	r.umin_value = 5;
	r.umax_value = 100;
	reg_bounds_sync(&r);
	EXPECT_EQ(r.smin_value, 5);
	EXPECT_EQ(r.smax_value, 100);
	// ... and in the negative half.
	__mark_reg_unbounded(&r);
	r.var_off = tnum_unknown;
	// Both ends have bit 63 set, so reading them as signed keeps their order: 0x...f0 is -16 and
	// 0x...f8 is -8.
	r.umin_value = 0xfffffffffffffff0ULL;
	r.umax_value = 0xfffffffffffffff8ULL;
	reg_bounds_sync(&r);
	EXPECT_EQ(r.smin_value, -16);
	EXPECT_EQ(r.smax_value, -8);

	// A signed range on one side of zero bounds the unsigned one, in both widths.
	__mark_reg_unbounded(&r);
	r.var_off = tnum_unknown;
	r.smin_value = 0;
	r.smax_value = 100;
	reg_bounds_sync(&r);
	EXPECT_EQ(r.umax_value, 100u);
	__mark_reg_unbounded(&r);
	r.var_off = tnum_unknown;
	r.s32_min_value = 0;
	r.s32_max_value = 50;
	reg_bounds_sync(&r);
	EXPECT_EQ(r.u32_max_value, 50u);

	// Zero extension of s32 [-1, 5].
	__mark_reg_unbounded(&r);
	r.var_off = tnum_unknown;
	// The range crosses zero, so its zero extension has no tight form: -1 becomes 0xffffffff while
	// 0 stays 0. The result spans all 32-bit values, and what is gained is that the upper half is
	// known to be zero.
	r.s32_min_value = -1;
	r.s32_max_value = 5;
	zext_32_to_64(&r);
	EXPECT_EQ(r.smin_value, 0);
	EXPECT_EQ(r.smax_value, 0xffffffffLL);
	EXPECT_EQ(r.var_off.mask, 0xffffffffULL);

	// Upper half unknown: the 32-bit range says nothing of 64 bits.
	__mark_reg_unbounded(&r);
	// Bit 32 is unknown, so 0x100000005 is a possible value although its low half lies within
	// 0xff. The 32-bit maximum must not be taken for a 64-bit one.
	r.var_off = TNUM(0, 0x1000000ffULL);
	r.u32_max_value = 0xff;
	r.s32_min_value = 0;
	r.s32_max_value = 0xff;
	// A stale 64-bit bound, planted to show that the 64-bit range is rebuilt and not merely
	// narrowed. The new maximum comes from the known bits alone: value 0 with mask 0x1000000ff.
	r.umax_value = 10;
	__reg_combine_32_into_64(&r);
	EXPECT_EQ(r.umax_value, 0x1000000ffULL);

	// 64 into 32: only ranges that fit are kept.
	__mark_reg_unbounded(&r);
	r.var_off = tnum_unknown;
	// Signed -5..7 fits in an s32 and is taken over. The unsigned range 0..2^64 - 1 does not fit
	// in a u32, so the unsigned 32-bit bounds stay full.
	r.smin_value = -5;
	r.smax_value = 7;
	r.umin_value = 0;
	r.umax_value = ~0ULL;
	__reg_combine_64_into_32(&r);
	EXPECT_EQ(r.s32_min_value, -5);
	EXPECT_EQ(r.s32_max_value, 7);
	EXPECT_EQ(r.u32_max_value, 0xffffffffU);
}

TEST_F(verifier_state, sign_extension)
{
	struct bpf_reg_state r = {};
	// size is in bytes, and smin and smax are the expected signed 64-bit bounds. From 0x70 to 0x90
	// the low byte passes from 0x7f to 0x80, which is from 127 to -128, so the whole s8 range is
	// expected. From 0x80 to 0x90 the sign bit is set throughout and the ends map exactly to -128
	// and -112. For 0x10..0x110 both ends have the low byte 0x10, but values between them, such as
	// 0x80, turn negative.
	struct {
		u64 lo, hi;
		int size;
		s64 smin, smax;
	} cases[] = {
		{0x70, 0x90, 1, -128, 127},
		{0x80, 0x90, 1, -128, -112},
		{0x10, 0x20, 1, 0x10, 0x20},
		{0x7f00, 0x8100, 2, -32768, 32767},
		{0x80000000ULL, 0x80000010ULL, 4, INT32_MIN, INT32_MIN + 16},
		// The ends differ above the low byte: the default.
		{0x10, 0x110, 1, -128, 127},
	};
	for (const auto &c : cases) {
		set_range(&r, c.lo, c.hi);
		coerce_reg_to_size_sx(&r, c.size);
		EXPECT_EQ(r.smin_value, c.smin) << c.lo << ".." << c.hi;
		EXPECT_EQ(r.smax_value, c.smax) << c.lo << ".." << c.hi;
		EXPECT_EQ(r.s32_min_value, (s32)c.smin);
	}
	set_range(&r, 0x80, 0x90);
	coerce_reg_to_size_sx(&r, 1);
	// Negative bounds as unsigned numbers: -128 is 2^64 - 128, and in 32 bits 0xffffff80. Since
	// both ends are negative, the unsigned ranges stay as tight as the signed ones.
	EXPECT_EQ(r.umin_value, 0ULL - 128);
	EXPECT_EQ(r.umax_value, 0ULL - 112);
	EXPECT_EQ(r.u32_min_value, 0xffffffffU - 127);
	EXPECT_EQ(r.u32_max_value, 0xffffffffU - 111);
	set_range(&r, 0x70, 0x90);
	coerce_reg_to_size_sx(&r, 1);
	// A range from -128 to 127 contains both 0 and -1, and -1 is the largest unsigned value, so
	// the unsigned range has to be full.
	EXPECT_EQ(r.umin_value, 0u);
	EXPECT_EQ(r.umax_value, ~0ULL);
	EXPECT_TRUE(tnum_is_unknown(r.var_off));
	// A constant is sign-extended exactly.
	set_range(&r, 0xff80, 0xff80);
	coerce_reg_to_size_sx(&r, 1);
	EXPECT_TRUE(is_const(&r, (u64)-128));
}

TEST_F(verifier_state, marking_out_of_range_registers)
{
	// Announced before the calls because each of them warns about a register number past the last
	// one, R10.
	ktest_expect_warning("kernel/bpf/verifier_state.cpp:");
	walk w({exit_insn()});
	w.log_on();
	struct bpf_reg_state *regs = w.regs();
	for (int i = 0; i < MAX_BPF_REG; i++)
		regs[i].type = SCALAR_VALUE;
	// Number 11 is the first outside the register file. Rather than write past the array, the call
	// invalidates all registers, the frame pointer included, so that later uses are refused.
	mark_reg_known_zero(w.env, regs, 11);
	for (int i = 0; i < MAX_BPF_REG; i++)
		EXPECT_EQ(regs[i].type, (u32)NOT_INIT) << i;
	for (int i = 0; i < MAX_BPF_REG; i++)
		regs[i].type = PTR_TO_STACK;
	// This call and mark_reg_unknown() spare R10 in the same situation, which is why the loop
	// after it stops before BPF_REG_FP and R10 is checked separately.
	mark_reg_not_init(w.env, regs, 11);
	for (int i = 0; i < BPF_REG_FP; i++)
		EXPECT_EQ(regs[i].type, (u32)NOT_INIT) << i;
	EXPECT_EQ(regs[BPF_REG_FP].type, (u32)PTR_TO_STACK);
	mark_reg_unknown(w.env, regs, 12);
	EXPECT_EQ(regs[BPF_REG_FP].type, (u32)PTR_TO_STACK);
	EXPECT_EQ(regs[0].type, (u32)NOT_INIT);
	EXPECT_EQ(w.text(), "mark_reg_known_zero(regs, 11)\nmark_reg_not_init(regs, 11)\nmark_reg_unknown(regs, 12)\n");
}

TEST_F(verifier_state, type_names_and_not_null)
{
	walk w({exit_insn()});
	// A name is built from flag prefixes in a fixed order, the base type and an _or_null suffix.
	// For a BTF pointer the suffix goes before the final underscore, which stays last so that a
	// type name can follow it. The row with eight flags pins the prefix order, which does not
	// depend on the order the flags are combined in.
	struct {
		u32 type;
		const char *name;
	} names[] = {
		{(u32)PTR_TO_BTF_ID | PTR_MAYBE_NULL | PTR_TRUSTED, "trusted_ptr_or_null_"},
		{(u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL, "map_value_or_null"},
		{(u32)PTR_TO_MEM | MEM_RDONLY, "rdonly_mem"},
		{(u32)PTR_TO_MEM | MEM_RDONLY | MEM_RINGBUF | MEM_USER | MEM_PERCPU | MEM_RCU | PTR_UNTRUSTED | PTR_TRUSTED,
		 "rdonly_ringbuf_user_percpu_rcu_untrusted_trusted_mem"},
		{NOT_INIT, "?"},
		{SCALAR_VALUE, "scalar"},
		{PTR_TO_STACK, "fp"},
		{CONST_PTR_TO_DYNPTR, "dynptr_ptr"},
	};
	for (const auto &n : names)
		EXPECT_STREQ(reg_type_str(w.env, n.type), n.name);

	struct bpf_map sockhash = {}, array = {}, inner = {}, outer = {};
	sockhash.map_type = 18;
	array.map_type = 2;
	// What a non-null value pointer turns into depends on its map. An inner map template makes it
	// a map pointer, type 18 makes it a socket, and the plain array keeps a map value.
	outer.inner_map_meta = &inner;
	struct {
		struct bpf_map *map;
		u32 want;
	} maps[] = {{&sockhash, PTR_TO_SOCKET}, {&array, PTR_TO_MAP_VALUE}, {&outer, CONST_PTR_TO_MAP}};
	for (const auto &m : maps) {
		struct bpf_reg_state r = {};
		r.type = (u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL;
		r.map_ptr = m.map;
		mark_ptr_not_null_reg(&r);
		EXPECT_EQ(r.type, m.want);
	}
	struct bpf_reg_state r = {};
	// A type other than a map value just loses the maybe-null flag. The other flags, here
	// read-only, have to stay.
	r.type = (u32)PTR_TO_MEM | MEM_RDONLY | PTR_MAYBE_NULL;
	mark_ptr_not_null_reg(&r);
	EXPECT_EQ(r.type, (u32)PTR_TO_MEM | MEM_RDONLY);
}

TEST_F(verifier_state, copy_frees_extra_frames_and_push_counts)
{
	walk w({exit_insn()});
	struct bpf_verifier_state *dst =
		(struct bpf_verifier_state *)kzalloc(sizeof(struct bpf_verifier_state), GFP_KERNEL);
	// The target gets three frames, each with a stack of its own, while the source has one.
	// Copying must release frames 1 and 2 with their stacks and clear their pointers, or a later
	// free would reach them again.
	for (int i = 0; i < 3; i++) {
		dst->frame[i] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
		dst->frame[i]->stack = (struct bpf_stack_state *)kzalloc(sizeof(struct bpf_stack_state), GFP_KERNEL);
		dst->frame[i]->allocated_stack = 8;
	}
	dst->curframe = 2;
	w.env->cur_state->frame[0]->regs[R3].type = SCALAR_VALUE;
	w.env->cur_state->frame[0]->regs[R3].var_off = tnum_const(9);
	ASSERT_EQ(copy_verifier_state(dst, w.env->cur_state), 0);
	EXPECT_EQ(dst->curframe, 0u);
	EXPECT_EQ(dst->frame[1], nullptr);
	EXPECT_EQ(dst->frame[2], nullptr);
	EXPECT_EQ(dst->frame[0]->regs[R3].var_off.value, 9u);
	EXPECT_EQ(dst->frame[0]->regs[BPF_REG_FP].type, (u32)PTR_TO_STACK);
	// Frame 0 of the target had 8 bytes of stack and the source has none, so the size follows the
	// source down as well as up.
	EXPECT_EQ(dst->frame[0]->allocated_stack, 0);
	free_verifier_state(dst, true);

	// A pushed copy with a parent keeps that parent's branch count up to date.
	struct bpf_verifier_state parent = {};
	// The parent is a local with one live branch. A pushed copy inherits the link and is one more
	// path that must finish under that parent, so the count goes to 2.
	parent.branches = 1;
	w.env->cur_state->parent = &parent;
	ASSERT_NE(push_stack(w.env, 5, 4, true), nullptr);
	EXPECT_EQ(parent.branches, 2u);
	EXPECT_TRUE(w.env->head->st.speculative);
	EXPECT_EQ(w.env->stack_size, 1);
	int prev, idx;
	// The pop hands back the two indexes given to push_stack() and makes the pushed copy the
	// current state, which is why the speculative flag then shows up in cur_state.
	ASSERT_EQ(pop_stack(w.env, &prev, &idx, false), 0);
	EXPECT_EQ(idx, 5);
	EXPECT_EQ(prev, 4);
	EXPECT_EQ(w.env->stack_size, 0);
	EXPECT_TRUE(w.env->cur_state->speculative);
	EXPECT_EQ(pop_stack(w.env, nullptr, nullptr, false), -ENOENT);
	// parent is declared after w and is therefore gone before w's destructor runs. The popped
	// state carried the link over, so it is cut here.
	w.env->cur_state->parent = nullptr;
}

TEST_F(verifier_state, branch_stack_holds_8192_paths)
{
	walk w({exit_insn()});
	w.log_on();
	// 8192 pending paths are accepted and the next one is refused, which is why the message counts
	// 8193. A refused push returns null, and the caller may not touch the environment's states
	// afterwards.
	for (int i = 0; i < 8192; i++)
		ASSERT_NE(push_stack(w.env, 0, 0, false), nullptr) << i;
	EXPECT_EQ(w.env->stack_size, 8192);
	EXPECT_EQ(push_stack(w.env, 0, 0, false), nullptr);
	// The failure drops every pending path and the current state.
	EXPECT_EQ(w.env->stack_size, 0);
	EXPECT_EQ(w.env->head, nullptr);
	EXPECT_EQ(w.env->cur_state, nullptr);
	EXPECT_EQ(w.text(), "The sequence of 8193 jumps is too complex.\n");
}

TEST_F(verifier_state, alu_values)
{
	// Each row: the program, then R1 afterwards.
	struct row {
		// Each program loads its own starting value, so R1's initial state plays no part. The
		// 32-bit rows expect a zero upper half: w1 = -1 leaves 0xffffffff, and adding 2 gives
		// 0x100000001, cut to 1. In the (s16)w1 row 0x18000 has the low half 0x8000, which extends
		// to 0xffff8000 within 32 bits only.
		const char *name;
		prog p;
		u64 value;
	} consts[] = {
		{"w1 = -1", {alu32_imm(BPF_MOV, R1, -1)}, 0xffffffffULL},
		{"r1 = -1", {mov64_imm(R1, -1)}, ~0ULL},
		{"r1 = 6; r1 *= 7", {mov64_imm(R1, 6), alu64_imm(BPF_MUL, R1, 7)}, 42},
		{"w1 = -1; w1 += 2 wraps", {alu32_imm(BPF_MOV, R1, -1), alu32_imm(BPF_ADD, R1, 2)}, 1},
		{"r1 = 0xf0; r1 &= 0x3c", {mov64_imm(R1, 0xf0), alu64_imm(BPF_AND, R1, 0x3c)}, 0x30},
		{"r1 = 0xf0; r1 |= 0x0f", {mov64_imm(R1, 0xf0), alu64_imm(BPF_OR, R1, 0x0f)}, 0xff},
		{"r1 = 0xff; r1 ^= 0x0f", {mov64_imm(R1, 0xff), alu64_imm(BPF_XOR, R1, 0x0f)}, 0xf0},
		{"r1 = -8; r1 s>>= 1", {mov64_imm(R1, -8), alu64_imm(BPF_ARSH, R1, 1)}, (u64)-4},
		{"w1 = -8; w1 s>>= 1", {mov64_imm(R1, -8), alu32_imm(BPF_ARSH, R1, 1)}, 0xfffffffcULL},
		{"r1 = -8; r1 >>= 60", {mov64_imm(R1, -8), alu64_imm(BPF_RSH, R1, 60)}, 0xf},
		{"r1 = 3; r1 <<= 62", {mov64_imm(R1, 3), alu64_imm(BPF_LSH, R1, 62)}, 0xc000000000000000ULL},
		{"r1 = 1; r1 -= 2", {mov64_imm(R1, 1), alu64_imm(BPF_SUB, R1, 2)}, ~0ULL},
		{"r1 = 0x80; r1 = (s8)r1", {mov64_imm(R1, 0x80), raw(BPF_ALU64 | BPF_MOV | BPF_X, R1, R1, 8, 0)},
		 (u64)-128},
		{"w1 = (s16)w1", {mov64_imm(R1, 0x18000), raw(BPF_ALU | BPF_MOV | BPF_X, R1, R1, 16, 0)}, 0xffff8000ULL},
		{"off -1 is as off 0", {mov64_imm(R1, 1), raw(BPF_ALU64 | BPF_ADD | BPF_K, R1, 0, -1, 4)}, 5},
	};
	for (const auto &c : consts) {
		// A fresh walk per row, with the instructions stepped in order because each works on what
		// the one before left in R1.
		walk w(c.p);
		for (u32 i = 0; i < c.p.size(); i++)
			ASSERT_EQ(w.alu(i), 0) << c.name;
		EXPECT_TRUE(is_const(&w.regs()[R1], c.value)) << c.name << ": " << std::hex << w.regs()[R1].var_off.value
								<< " mask " << w.regs()[R1].var_off.mask;
	}
}

TEST_F(verifier_state, alu_bounds)
{
	{
		// The sign-extension idiom keeps a non-negative range ...
		walk w({alu64_imm(BPF_LSH, R1, 32), alu64_imm(BPF_ARSH, R1, 32)});
		set_range(&w.regs()[R1], 0, 100);
		w.regs()[R1].s32_max_value = 100;
		w.regs()[R1].u32_max_value = 100;
		ASSERT_EQ(w.alu(0), 0);
		// The left shift by 32 multiplies the bounds by 2^32, taken from the signed 32-bit range.
		// The arithmetic shift back divides them again, which restores 0..100.
		EXPECT_EQ(w.regs()[R1].smin_value, 0);
		EXPECT_EQ(w.regs()[R1].smax_value, 100LL << 32);
		ASSERT_EQ(w.alu(1), 0);
		EXPECT_EQ(w.regs()[R1].smin_value, 0);
		EXPECT_EQ(w.regs()[R1].smax_value, 100);
		EXPECT_EQ(w.regs()[R1].umax_value, 100u);
	}
	{
		// The idiom alone carries the range when the upper half is unknown.
		walk w({alu64_imm(BPF_LSH, R1, 32), alu64_imm(BPF_ARSH, R1, 32), alu64_imm(BPF_LSH, R2, 31)});
		// Only the low half is known to lie in 5..100. The left shift discards the unknown upper
		// half, so the pair of shifts yields a known 64-bit value from it.
		set_unknown(w.env, &w.regs()[R1]);
		w.regs()[R1].s32_min_value = 5;
		w.regs()[R1].s32_max_value = 100;
		w.regs()[R1].u32_min_value = 5;
		w.regs()[R1].u32_max_value = 100;
		reg_bounds_sync(&w.regs()[R1]);
		// R2 takes its copy before the shifts change R1. Shifted by 31 instead of 32, bit 32 of
		// the unknown upper half lands in bit 63, so the sign is open and the minimum falls to the
		// smallest s64.
		w.regs()[R2] = w.regs()[R1];
		ASSERT_EQ(w.alu(0), 0);
		EXPECT_EQ(w.regs()[R1].smin_value, 5LL << 32);
		EXPECT_EQ(w.regs()[R1].smax_value, 100LL << 32);
		ASSERT_EQ(w.alu(1), 0);
		EXPECT_EQ(w.regs()[R1].smin_value, 5);
		EXPECT_EQ(w.regs()[R1].smax_value, 100);
		// Any other shift amount keeps nothing of it.
		ASSERT_EQ(w.alu(2), 0);
		EXPECT_EQ(w.regs()[R2].smin_value, S64_MIN_V);
	}
	{
		// ... but a possibly negative low half loses the lower bound.
		walk w({alu64_imm(BPF_LSH, R1, 32)});
		set_unknown(w.env, &w.regs()[R1]);
		w.regs()[R1].s32_min_value = -1;
		w.regs()[R1].s32_max_value = 100;
		ASSERT_EQ(w.alu(0), 0);
		EXPECT_EQ(w.regs()[R1].smin_value, S64_MIN_V);
	}
	{
		walk w({alu64_reg(BPF_ADD, R1, R2), alu64_reg(BPF_MUL, R1, R2)});
		set_range(&w.regs()[R1], 10, 20);
		set_range(&w.regs()[R2], 1, 5);
		// Both ends add without wrapping: 10 + 1 = 11 and 20 + 5 = 25. The product that follows
		// gives up because R2 is a range and not a constant, although 25 * 5 would fit easily.
		ASSERT_EQ(w.alu(0), 0);
		EXPECT_EQ(w.regs()[R1].umin_value, 11u);
		EXPECT_EQ(w.regs()[R1].umax_value, 25u);
		EXPECT_EQ(w.regs()[R1].smin_value, 11);
		ASSERT_EQ(w.alu(1), 0);
		EXPECT_TRUE(is_unknown64(&w.regs()[R1])) << "multiplying by an unknown";
	}
	{
		// Sums that may wrap give the full range.
		walk w({alu64_reg(BPF_ADD, R1, R2), alu32_reg(BPF_SUB, R3, R4)});
		// The largest sum, 2^64 - 2 plus 2, wraps to 0, so neither end can be kept. In the 32-bit
		// subtraction below, 5 - 6 goes under zero with the same effect, but the result is still
		// bounded by 32 bits.
		set_range(&w.regs()[R1], 0, ~0ULL - 1);
		set_range(&w.regs()[R2], 1, 2);
		set_range(&w.regs()[R3], 5, 10);
		set_range(&w.regs()[R4], 0, 6);
		ASSERT_EQ(w.alu(0), 0);
		EXPECT_EQ(w.regs()[R1].umax_value, ~0ULL);
		EXPECT_EQ(w.regs()[R1].umin_value, 0u);
		ASSERT_EQ(w.alu(1), 0);
		EXPECT_EQ(w.regs()[R3].u32_min_value, 0u);
		EXPECT_EQ(w.regs()[R3].u32_max_value, UINT32_MAX);
		EXPECT_EQ(w.regs()[R3].umax_value, UINT32_MAX) << "zero-extended";
	}
	{
		walk w({alu64_imm(BPF_MUL, R1, 1), alu32_imm(BPF_LSH, R2, 3), alu32_imm(BPF_LSH, R3, 3)});
		set_range(&w.regs()[R1], 2, 0xffffffff);
		// 0x10000000 shifted by 3 is 0x80000000, the last maximum that is carried through the
		// shift. With 0x10000001 the range is dropped, and the bound comes from the known bits:
		// mask 0x1fffffff shifted by 3 is 0xfffffff8.
		set_range(&w.regs()[R2], 0, 0x10000000);
		set_range(&w.regs()[R3], 0, 0x10000001);
		ASSERT_EQ(w.alu(0), 0);
		EXPECT_EQ(w.regs()[R1].umin_value, 2u);
		EXPECT_EQ(w.regs()[R1].umax_value, 0xffffffffu) << "a factor of 2^32 - 1 still multiplies";
		ASSERT_EQ(w.alu(1), 0);
		EXPECT_EQ(w.regs()[R2].u32_max_value, 0x80000000u) << "shifted up to bit 31 exactly";
		ASSERT_EQ(w.alu(2), 0);
		EXPECT_EQ(w.regs()[R3].u32_max_value, 0xfffffff8u) << "one more overflows: only the known bits bound it";
	}
	{
		// The last factors and shift counts that keep their bounds.
		walk w({alu32_imm(BPF_LSH, R1, 31), alu32_imm(BPF_MUL, R2, 0xffff), alu64_reg(BPF_MUL, R3, R4)});
		set_range(&w.regs()[R1], 0, 1);
		// 0xffff * 0xffff is 0xfffe0001, which still fits in 32 bits, so both ends are multiplied.
		// The 64-bit product beside it ends at 2 * 0xffffffff = 0x1fffffffe.
		set_range(&w.regs()[R2], 1, 0xffff);
		set_range(&w.regs()[R3], 1, 2);
		set_range(&w.regs()[R4], 0xffffffff, 0xffffffff);
		ASSERT_EQ(w.alu(0), 0);
		EXPECT_EQ(w.regs()[R1].u32_max_value, 0x80000000u);
		ASSERT_EQ(w.alu(1), 0);
		EXPECT_EQ(w.regs()[R2].u32_min_value, 0xffffu);
		EXPECT_EQ(w.regs()[R2].u32_max_value, 0xfffe0001u);
		ASSERT_EQ(w.alu(2), 0);
		EXPECT_EQ(w.regs()[R3].umin_value, 0xffffffffu);
		EXPECT_EQ(w.regs()[R3].umax_value, 0x1fffffffeULL);
	}
	struct unknown_row {
		const char *name;
		prog p;
		// The range given to R2. Rows that do not read R2 leave both at 0. The shift rows use a
		// count equal to the operand width, one past the largest valid count.
		u64 r2_lo, r2_hi;
	} unknowns[] = {
		{"r1 /= r2", {alu64_reg(BPF_DIV, R1, R2)}, 0, 3},
		{"r1 <<= r2 up to 64", {alu64_reg(BPF_LSH, R1, R2)}, 64, 64},
		{"w1 <<= w2 up to 32", {alu32_reg(BPF_LSH, R1, R2)}, 32, 32},
		{"r1 %= 3", {alu64_imm(BPF_MOD, R1, 3)}, 0, 0},
		{"r1 = -r1", {raw(BPF_ALU64 | BPF_NEG, R1, 0, 0, 0)}, 0, 0},
	};
	for (const auto &c : unknowns) {
		walk w(c.p);
		set_range(&w.regs()[R1], 4, 8);
		set_range(&w.regs()[R2], c.r2_lo, c.r2_hi);
		ASSERT_EQ(w.alu(0), 0) << c.name;
		struct bpf_reg_state *r = &w.regs()[R1];
		// A 32-bit result has a zero upper half, so the most it can lose is everything up to
		// UINT32_MAX.
		bool unknown = BPF_CLASS(c.p[0].code) == BPF_ALU64 ? is_unknown64(r) : r->umax_value == UINT32_MAX;
		EXPECT_TRUE(unknown) << c.name;
	}
	{
		// A source with impossible bounds (a dead branch): unknown, no error.
		walk w({alu64_reg(BPF_ADD, R1, R2)});
		set_range(&w.regs()[R1], 4, 8);
		set_range(&w.regs()[R2], 4, 8);
		// Set after set_range() so that the sync in there does not see the contradiction of a
		// minimum of 9 above a maximum of 8.
		w.regs()[R2].umin_value = 9;
		ASSERT_EQ(w.alu(0), 0);
		EXPECT_TRUE(is_unknown64(&w.regs()[R1]));
	}
}

TEST_F(verifier_state, sign_extending_32_bit_moves)
{
	struct {
		// lo and hi bound the source R2, smin and smax the signed 32-bit result of the
		// byte-extending move. The ranges are those of the 64-bit extension test, but here the
		// upper half of R1 must come out as zero.
		u64 lo, hi;
		s32 smin, smax;
	} cases[] = {
		{0x70, 0x90, -128, 127},
		{0x80, 0x90, -128, -112},
		{0x10, 0x20, 0x10, 0x20},
		{0x10, 0x110, -128, 127},
	};
	for (const auto &c : cases) {
		walk w({raw(BPF_ALU | BPF_MOV | BPF_X, R1, R2, 8, 0)});
		set_range(&w.regs()[R2], c.lo, c.hi);
		ASSERT_EQ(w.alu(0), 0);
		EXPECT_EQ(w.regs()[R1].s32_min_value, c.smin) << c.lo;
		EXPECT_EQ(w.regs()[R1].s32_max_value, c.smax) << c.lo;
		// A result crossing zero has the full unsigned range, otherwise the signed ends are
		// reinterpreted. For -128..-112 that is 0xffffff80..0xffffff90. The same numbers are
		// expected for the 64-bit maximum, since the move does not extend past bit 31.
		EXPECT_EQ(w.regs()[R1].u32_min_value, (u32)(c.smin < 0 && c.smax >= 0 ? 0 : c.smin)) << c.lo;
		EXPECT_EQ(w.regs()[R1].umax_value, (u64)(u32)(c.smin < 0 && c.smax >= 0 ? -1 : c.smax)) << c.lo;
	}
}

TEST_F(verifier_state, sixty_four_bit_uses)
{
	// Whether an operand is used or defined as 64 bits decides its subreg_def.
	struct {
		const char *name;
		struct bpf_insn insn;
		// Says whether the register is asked about as an operand read or as the result written.
		// The same instruction can differ: a word load reads a 64-bit address but defines only 32
		// bits.
		enum reg_arg_type t;
		// Makes the register hold a pointer. It matters for a word store, where a stored pointer
		// counts as a 64-bit use and a number does not.
		bool pointer;
		bool want;
	} rows[] = {
		{"exit", exit_insn(), SRC_OP, false, true},
		{"helper argument", raw(BPF_JMP | BPF_CALL, 0, 0, 0, 1), SRC_OP, false, true},
		{"helper result", raw(BPF_JMP | BPF_CALL, 0, 0, 0, 1), DST_OP, false, false},
		{"subprogram call", raw(BPF_JMP | BPF_CALL, 0, 1, 0, 1), SRC_OP, false, false},
		{"conditional jump", jmp_imm(BPF_JEQ, R1, 0, 0), SRC_OP, false, true},
		{"32-bit jump", raw(BPF_JMP32 | BPF_JEQ, R1, 0, 0, 0), SRC_OP, false, false},
		{"bswap16", raw(BPF_ALU64 | BPF_END, R1, 0, 0, 16), DST_OP, false, false},
		{"bswap32", raw(BPF_ALU64 | BPF_END, R1, 0, 0, 32), DST_OP, false, false},
		{"bswap64", raw(BPF_ALU64 | BPF_END, R1, 0, 0, 64), DST_OP, false, true},
		{"be64", raw(BPF_ALU | BPF_END | BPF_TO_BE, R1, 0, 0, 64), DST_OP, false, true},
		{"be32", raw(BPF_ALU | BPF_END | BPF_TO_BE, R1, 0, 0, 32), DST_OP, false, false},
		{"alu64 add", alu64_imm(BPF_ADD, R1, 1), DST_OP, false, true},
		{"alu add", alu32_imm(BPF_ADD, R1, 1), SRC_OP, false, false},
		{"load address", ldx(BPF_W, R1, R2, 0), SRC_OP, false, true},
		{"word load", ldx(BPF_W, R1, R2, 0), DST_OP, false, false},
		{"double-word load", ldx(BPF_DW, R1, R2, 0), DST_OP, false, true},
		{"sign-extending load", raw(BPF_LDX | BPF_MEMSX | BPF_W, R1, R2, 0, 0), DST_OP, false, true},
		{"word store of a pointer", stx(BPF_W, R1, R2, 0), SRC_OP, true, true},
		{"word store of a number", stx(BPF_W, R1, R2, 0), SRC_OP, false, false},
		{"double-word store", stx(BPF_DW, R1, R2, 0), SRC_OP, false, true},
		{"64-bit immediate", raw(BPF_LD | BPF_IMM | BPF_DW, R1, 0, 0, 0), DST_OP, false, true},
		{"packet load result", raw(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 0), DST_OP, false, false},
		{"packet load source", raw(BPF_LD | BPF_IND | BPF_W, 0, R2, 0, 0), SRC_OP, false, true},
		{"store immediate", raw(BPF_ST | BPF_MEM | BPF_W, R1, 0, 0, 0), SRC_OP, false, true},
	};
	walk w({exit_insn()});
	for (const auto &c : rows) {
		struct bpf_reg_state r = {};
		r.type = c.pointer ? PTR_TO_STACK : SCALAR_VALUE;
		// R1 is passed in every row, also where the instruction names no register, as for exit.
		// The instruction comes straight from the row, so the walk only lends its environment.
		EXPECT_EQ(is_reg64(w.env, &c.insn, R1, &r, c.t), c.want) << c.name;
	}
}

TEST_F(verifier_state, jump_history)
{
	walk w({exit_insn(), exit_insn(), exit_insn()});
	struct bpf_verifier_state *st = w.env->cur_state;
	w.env->insn_idx = 1;
	w.env->prev_insn_idx = 0;
	// Pushing at an instruction that is no jump point succeeds but stores nothing, so callers need
	// not test for that themselves. Once flagged, each push appends the pair of previous and
	// current index.
	ASSERT_EQ(push_jmp_history(w.env, st), 0);
	EXPECT_EQ(st->jmp_history_cnt, 0u) << "not a jump point";
	w.env->insn_aux_data[1].jmp_point = true;
	w.env->insn_aux_data[2].jmp_point = true;
	ASSERT_EQ(push_jmp_history(w.env, st), 0);
	w.env->insn_idx = 2;
	w.env->prev_insn_idx = 1;
	ASSERT_EQ(push_jmp_history(w.env, st), 0);
	ASSERT_EQ(st->jmp_history_cnt, 2u);
	EXPECT_EQ(st->jmp_history[0].prev_idx, 0u);
	EXPECT_EQ(st->jmp_history[0].idx, 1u);
	EXPECT_EQ(st->jmp_history[1].prev_idx, 1u);
	EXPECT_EQ(st->jmp_history[1].idx, 2u);
	// Copies carry it.
	ASSERT_NE(push_stack(w.env, 0, 0, false), nullptr);
	ASSERT_EQ(w.env->head->st.jmp_history_cnt, 2u);
	EXPECT_EQ(w.env->head->st.jmp_history[1].idx, 2u);
	// A copy whose history cannot be allocated fails the push (the element is the first allocation).
	alloc_fault_inject_nth(2);
	// Failing while copying cleans up like overfilling the stack: the path pushed before goes too,
	// and the current state with it.
	EXPECT_EQ(push_stack(w.env, 0, 0, false), nullptr);
	// Disarmed at once, so that allocations made later are not affected by the injected failure.
	alloc_fault_inject_reset();
	EXPECT_EQ(w.env->cur_state, nullptr);
	EXPECT_EQ(w.env->stack_size, 0);
}

TEST_F(verifier_state, moves_share_ids)
{
	walk w({mov64_reg(R1, R2), alu32_reg(BPF_MOV, R3, R4), alu32_reg(BPF_MOV, R0, R2),
		raw(BPF_ALU64 | BPF_MOV | BPF_X, R4, R2, 8, 0)});
	set_unknown(w.env, &w.regs()[R2]);
	// A maximum of 100 makes R2 survive being cut to 32 bits or sign-extended from a byte
	// unchanged. R4 is left unknown, so neither holds for it.
	w.regs()[R2].umax_value = 100;
	reg_bounds_sync(&w.regs()[R2]);
	set_unknown(w.env, &w.regs()[R4]);
	ASSERT_EQ(w.alu(0), 0);
	// The move gives source and target a common id, so that a later comparison narrowing one of
	// them can narrow the other.
	EXPECT_NE(w.regs()[R2].id, 0u);
	EXPECT_EQ(w.regs()[R1].id, w.regs()[R2].id);
	EXPECT_EQ(w.regs()[R1].subreg_def, 0);
	ASSERT_EQ(w.alu(1), 0);
	EXPECT_EQ(w.regs()[R3].id, 0u) << "the upper half was cut off";
	// The defining instruction is stored as its index plus 1, here 1 + 1, which leaves 0 to mean
	// that the register was not defined as 32 bits.
	EXPECT_EQ(w.regs()[R3].subreg_def, 2);
	EXPECT_EQ(w.regs()[R3].umax_value, UINT32_MAX);
	ASSERT_EQ(w.alu(2), 0);
	EXPECT_EQ(w.regs()[R0].id, w.regs()[R2].id) << "a value below 2^32 stays the same value";
	ASSERT_EQ(w.alu(3), 0);
	EXPECT_EQ(w.regs()[R4].id, w.regs()[R2].id) << "below 128 the sign extension changes nothing";
	EXPECT_EQ(w.regs()[R4].umax_value, 100u);
	// The 32-bit byte-extending move keeps the link only below 128.
	for (u64 max : {127ULL, 128ULL}) {
		walk b({raw(BPF_ALU | BPF_MOV | BPF_X, R3, R2, 8, 0)});
		set_unknown(b.env, &b.regs()[R2]);
		b.regs()[R2].umax_value = max;
		reg_bounds_sync(&b.regs()[R2]);
		ASSERT_EQ(b.alu(0), 0);
		EXPECT_EQ(b.regs()[R2].id != 0, max == 127) << max;
		EXPECT_EQ(b.regs()[R3].id, b.regs()[R2].id) << max;
		EXPECT_EQ(b.regs()[R3].subreg_def, 1) << max;
	}
	// A constant needs no id.
	walk k({mov64_reg(R1, R2), raw(BPF_ALU64 | BPF_MOV | BPF_X, R3, R2, 8, 0)});
	k.regs()[R2].type = SCALAR_VALUE;
	__mark_reg_known(&k.regs()[R2], 5);
	ASSERT_EQ(k.alu(0), 0);
	EXPECT_EQ(k.regs()[R1].id, 0u);
	ASSERT_EQ(k.alu(1), 0);
	EXPECT_EQ(k.regs()[R2].id, 0u);
	EXPECT_TRUE(is_const(&k.regs()[R3], 5));
}

TEST_F(verifier_state, alu_refusals)
{
	struct row {
		const char *name;
		struct bpf_insn insn;
		// Malformed instructions are refused even with all privileges. Most pointer rows run
		// without them, because a privileged walk would accept those operations and yield an
		// unknown number. Adding two pointers is refused in both.
		bool capable;
		int err;
		const char *msg;
	} rows[] = {
		{"div by zero", alu64_imm(BPF_DIV, R1, 0), true, -EINVAL, "div by zero\n"},
		{"mod by zero", alu32_imm(BPF_MOD, R1, 0), true, -EINVAL, "div by zero\n"},
		{"shift 64", alu64_imm(BPF_LSH, R1, 64), true, -EINVAL, "invalid shift 64\n"},
		{"shift 32 in 32 bits", alu32_imm(BPF_RSH, R1, 32), true, -EINVAL, "invalid shift 32\n"},
		{"shift -1", alu32_imm(BPF_ARSH, R1, -1), true, -EINVAL, "invalid shift -1\n"},
		{"opcode e0", raw(BPF_ALU64 | 0xe0, R1, 0, 0, 0), true, -EINVAL, "invalid BPF_ALU opcode e0\n"},
		{"opcode f0", raw(BPF_ALU | 0xf0 | BPF_X, R1, 2, 0, 0), true, -EINVAL, "invalid BPF_ALU opcode f0\n"},
		{"register source with imm", raw(BPF_ALU64 | BPF_ADD | BPF_X, R1, R2, 0, 1), true, -EINVAL,
		 "BPF_ALU uses reserved fields\n"},
		{"immediate source with src_reg", raw(BPF_ALU64 | BPF_ADD | BPF_K, R1, R2, 0, 1), true, -EINVAL,
		 "BPF_ALU uses reserved fields\n"},
		{"off 1 on ADD", raw(BPF_ALU64 | BPF_ADD | BPF_K, R1, 0, 1, 1), true, -EINVAL,
		 "BPF_ALU uses reserved fields\n"},
		{"off 2 on DIV", raw(BPF_ALU64 | BPF_DIV | BPF_K, R1, 0, 2, 1), true, -EINVAL,
		 "BPF_ALU uses reserved fields\n"},
		{"off 32 on a 32-bit move", raw(BPF_ALU | BPF_MOV | BPF_X, R1, R2, 32, 0), true, -EINVAL,
		 "BPF_MOV uses reserved fields\n"},
		{"off 4 on a move", raw(BPF_ALU64 | BPF_MOV | BPF_X, R1, R2, 4, 0), true, -EINVAL,
		 "BPF_MOV uses reserved fields\n"},
		{"move with imm", raw(BPF_ALU64 | BPF_MOV | BPF_X, R1, R2, 0, 1), true, -EINVAL,
		 "BPF_MOV uses reserved fields\n"},
		{"immediate move with off", raw(BPF_ALU64 | BPF_MOV | BPF_K, R1, 0, 8, 1), true, -EINVAL,
		 "BPF_MOV uses reserved fields\n"},
		{"immediate move with src", raw(BPF_ALU64 | BPF_MOV | BPF_K, R1, 1, 0, 1), true, -EINVAL,
		 "BPF_MOV uses reserved fields\n"},
		{"neg with imm", raw(BPF_ALU64 | BPF_NEG, R1, 0, 0, 1), true, -EINVAL, "BPF_NEG uses reserved fields\n"},
		{"neg by register", raw(BPF_ALU64 | BPF_NEG | BPF_X, R1, 0, 0, 0), true, -EINVAL,
		 "BPF_NEG uses reserved fields\n"},
		{"neg with off", raw(BPF_ALU | BPF_NEG, R1, 0, 1, 0), true, -EINVAL, "BPF_NEG uses reserved fields\n"},
		{"neg with src", raw(BPF_ALU | BPF_NEG, R1, 2, 0, 0), true, -EINVAL, "BPF_NEG uses reserved fields\n"},
		{"end 8", raw(BPF_ALU | BPF_END, R1, 0, 0, 8), true, -EINVAL, "BPF_END uses reserved fields\n"},
		{"end to big endian in 64 bits", raw(BPF_ALU64 | BPF_END | BPF_TO_BE, R1, 0, 0, 16), true, -EINVAL,
		 "BPF_END uses reserved fields\n"},
		{"end with off", raw(BPF_ALU | BPF_END, R1, 0, 1, 16), true, -EINVAL, "BPF_END uses reserved fields\n"},
		{"end with src", raw(BPF_ALU | BPF_END, R1, 1, 0, 32), true, -EINVAL, "BPF_END uses reserved fields\n"},
		{"register 11", mov64_imm(11, 0), true, -EINVAL, "R11 is invalid\n"},
		{"reading R5", alu64_reg(BPF_ADD, R1, 5), true, -EACCES, "R5 !read_ok\n"},
		{"writing R10", mov64_imm(BPF_REG_FP, 0), true, -EACCES, "frame pointer is read only\n"},
		{"partial copy", alu32_reg(BPF_MOV, R1, BPF_REG_FP), false, -EACCES, "R10 partial copy of pointer\n"},
		{"sign-extending copy", raw(BPF_ALU64 | BPF_MOV | BPF_X, R1, BPF_REG_FP, 8, 0), false, -EACCES,
		 "R10 sign-extension part of pointer\n"},
		{"neg of a pointer", raw(BPF_ALU64 | BPF_NEG, R3, 0, 0, 0), false, -EACCES,
		 "R3 pointer arithmetic prohibited\n"},
		{"byte swap of a pointer", raw(BPF_ALU | BPF_END | BPF_TO_BE, R3, 0, 0, 32), false, -EACCES,
		 "R3 pointer arithmetic prohibited\n"},
		{"pointer minus pointer", alu64_reg(BPF_SUB, R3, BPF_REG_FP), false, -EACCES,
		 "R3 pointer -= pointer prohibited\n"},
		{"pointer plus pointer", alu64_reg(BPF_ADD, R3, BPF_REG_FP), true, -EACCES,
		 "R3 pointer += pointer prohibited\n"},
		{"32-bit pointer arithmetic", alu32_imm(BPF_ADD, R3, 4), false, -EACCES,
		 "R3 32-bit pointer arithmetic prohibited\n"},
	};
	for (const auto &c : rows) {
		walk w({c.insn}, c.capable);
		w.log_on();
		set_range(&w.regs()[R1], 1, 9);
		set_range(&w.regs()[R2], 1, 9);
		// R3 becomes a writable copy of the frame pointer. R10 itself is read only, so as a
		// destination it would be refused for that reason before the pointer rules applied.
		w.regs()[R3] = w.regs()[BPF_REG_FP];
		EXPECT_EQ(w.alu(0), c.err) << c.name;
		// The whole log is compared, so a refusal must print exactly one message and nothing else.
		EXPECT_EQ(w.text(), c.msg) << c.name;
	}
	// A privileged loader turns pointer leaks into unknown scalars.
	walk w({alu32_reg(BPF_MOV, R1, BPF_REG_FP), alu64_reg(BPF_SUB, R3, BPF_REG_FP),
		raw(BPF_ALU64 | BPF_NEG, R4, 0, 0, 0), alu32_imm(BPF_SUB, R0, 1)});
	w.regs()[R3] = w.regs()[BPF_REG_FP];
	w.regs()[R4] = w.regs()[BPF_REG_FP];
	w.regs()[R0] = w.regs()[BPF_REG_FP];
	for (u32 i = 0; i < 4; i++)
		ASSERT_EQ(w.alu(i), 0) << i;
	EXPECT_EQ(w.regs()[R1].type, (u32)SCALAR_VALUE);
	// The 32-bit move of a pointer yields a number with a zero upper half, hence this maximum. The
	// 64-bit results after it are entirely unknown.
	EXPECT_EQ(w.regs()[R1].umax_value, UINT32_MAX);
	EXPECT_TRUE(is_unknown64(&w.regs()[R3]));
	EXPECT_TRUE(is_unknown64(&w.regs()[R4]));
	EXPECT_EQ(w.regs()[R0].type, (u32)SCALAR_VALUE);
}

TEST_F(verifier_state, pointer_arithmetic_refusals)
{
	struct bpf_map array = {};
	struct row {
		const char *name;
		// The type R3 gets before the instruction. In the row for scalar plus pointer R3 is the
		// source and the target R1 holds 1..9. That range has the mask 0xf, because 1 and 9 differ
		// in bit 3, and this is what the message shows.
		u32 type;
		struct bpf_insn insn;
		const char *msg;
	} rows[] = {
		{"maybe-null", (u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL, alu64_imm(BPF_ADD, R3, 1),
		 "R3 pointer arithmetic on map_value_or_null prohibited, null-check it first\n"},
		{"packet end", PTR_TO_PACKET_END, alu64_imm(BPF_ADD, R3, 1), "R3 pointer arithmetic on pkt_end prohibited\n"},
		{"socket", PTR_TO_SOCKET, alu64_imm(BPF_SUB, R3, 1), "R3 pointer arithmetic on sock prohibited\n"},
		{"socket common", PTR_TO_SOCK_COMMON, alu64_imm(BPF_ADD, R3, 0),
		 "R3 pointer arithmetic on sock_common prohibited\n"},
		{"TCP socket", PTR_TO_TCP_SOCK, alu64_imm(BPF_ADD, R3, 0), "R3 pointer arithmetic on tcp_sock prohibited\n"},
		{"AF_XDP socket", PTR_TO_XDP_SOCK, alu64_imm(BPF_ADD, R3, 0), "R3 pointer arithmetic on xdp_sock prohibited\n"},
		{"flow keys by a register", PTR_TO_FLOW_KEYS, alu64_reg(BPF_ADD, R3, R1),
		 "R3 pointer arithmetic on flow_keys prohibited\n"},
		{"map plus 1", CONST_PTR_TO_MAP, alu64_imm(BPF_ADD, R3, 1), "R3 pointer arithmetic on map_ptr prohibited\n"},
		{"map minus 0", CONST_PTR_TO_MAP, alu64_imm(BPF_SUB, R3, 0), "R3 pointer arithmetic on map_ptr prohibited\n"},
		{"map plus a register", CONST_PTR_TO_MAP, alu64_reg(BPF_ADD, R3, R1),
		 "R3 pointer arithmetic on map_ptr prohibited\n"},
		{"scalar plus pointer", PTR_TO_STACK, alu64_reg(BPF_ADD, R1, R3),
		 "R1 variable stack access prohibited for !root, var_off=(0x0; 0xf) off=0\n"},
		{"maybe-null in 32 bits", (u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL, alu32_imm(BPF_ADD, R3, 1),
		 "R3 32-bit pointer arithmetic prohibited\n"},
	};
	for (const auto &c : rows) {
		walk w({c.insn}, false);
		w.log_on();
		set_range(&w.regs()[R1], 1, 9);
		// Zero offsets leave the type as the reason for refusal, apart from the row where R1's
		// variable offset is the point.
		__mark_reg_known_zero(&w.regs()[R3]);
		w.regs()[R3].type = c.type;
		w.regs()[R3].map_ptr = &array;
		EXPECT_EQ(w.alu(0), -EACCES) << c.name;
		EXPECT_EQ(w.text(), c.msg) << c.name;
	}
	// Offset bounds that cannot hold (a dead branch): the result is unknown, no refusal.
	walk w({alu64_reg(BPF_ADD, R3, R1)});
	set_range(&w.regs()[R1], 4, 4);
	// Leaves R1 with a minimum of 4 and a maximum of 3. No value fits, so the path cannot be
	// reached, and even an unprivileged walk carries on with an unknown number.
	w.regs()[R1].umax_value = 3;
	w.regs()[R3] = w.regs()[BPF_REG_FP];
	ASSERT_EQ(w.alu(0), 0);
	EXPECT_TRUE(is_unknown64(&w.regs()[R3]));
}

TEST_F(verifier_state, value_add_records_its_sanitation_state)
{
	walk w({alu64_reg(BPF_ADD, R1, R2), alu64_imm(BPF_ADD, R1, 1)}, false);
	set_range(&w.regs()[R1], 0, 5);
	set_range(&w.regs()[R2], 0, 5);
	ASSERT_EQ(w.alu(0), 0);
	// Unprivileged additions note per instruction how their operand is to be masked. Recording
	// that this one works on plain numbers lets a later visit to the same instruction notice a
	// different use.
	EXPECT_EQ(w.env->insn_aux_data[0].alu_state, BPF_ALU_NON_POINTER);
	ASSERT_EQ(w.alu(1), 0);
	EXPECT_EQ(w.env->insn_aux_data[1].alu_state, 0) << "an immediate source needs no masking";
	// Reached on another path as pointer arithmetic: the two maskings conflict.
	w.log_on();
	// Written by hand to stand for an earlier visit with a pointer operand. An instruction is
	// patched once for all paths, so it cannot satisfy both forms and the second visit is refused.
	w.env->insn_aux_data[0].alu_state = BPF_ALU_SANITIZE_SRC;
	EXPECT_EQ(w.alu(0), -EACCES);
	EXPECT_EQ(w.text(), "R1 tried to add from different maps, paths or scalars, pointer arithmetic with it "
			    "prohibited for !root\n");
	// A privileged loader records nothing.
	walk p({alu64_reg(BPF_SUB, R1, R2)});
	set_range(&p.regs()[R1], 0, 5);
	set_range(&p.regs()[R2], 0, 5);
	ASSERT_EQ(p.alu(0), 0);
	EXPECT_EQ(p.env->insn_aux_data[0].alu_state, 0);
}

TEST_F(verifier_state, zero_extension_requests)
{
	// A 64-bit read of a 32-bit definition marks that definition.
	walk w({alu32_imm(BPF_MOV, R1, 5), alu64_reg(BPF_ADD, R2, R1)});
	set_range(&w.regs()[R2], 0, 1);
	ASSERT_EQ(w.alu(0), 0);
	// Holds index 0 plus 1, meaning that a 32-bit write at instruction 0 defined R1 and that
	// nobody has yet relied on its upper half.
	EXPECT_EQ(w.regs()[R1].subreg_def, 1);
	ASSERT_EQ(w.alu(1), 0);
	// The request lands on the instruction that wrote R1, not on the one reading it. The
	// definition is then cleared, so a further 64-bit read has nothing left to mark.
	EXPECT_TRUE(w.env->insn_aux_data[0].zext_dst);
	EXPECT_EQ(w.regs()[R1].subreg_def, 0);
	EXPECT_FALSE(w.env->insn_aux_data[1].zext_dst);
}

TEST_F(verifier_state, jump_refinements)
{
	int next;
	{
		walk w({jmp_imm(BPF_JGT, R1, 10, 3)});
		set_range(&w.regs()[R1], 0, 20);
		ASSERT_EQ(w.jmp(0, &next), 0);
		EXPECT_EQ(next, 0);
		// Offsets count from the following instruction: 0 + 3 + 1 = 4. On the target R1 > 10
		// leaves 11..20, and on the fall-through R1 <= 10 leaves 0..10.
		EXPECT_EQ(w.env->head->insn_idx, 4);
		EXPECT_EQ(w.taken_regs()[R1].umin_value, 11u);
		EXPECT_EQ(w.taken_regs()[R1].umax_value, 20u);
		EXPECT_EQ(w.regs()[R1].umin_value, 0u);
		EXPECT_EQ(w.regs()[R1].umax_value, 10u);
	}
	{
		walk w({raw(BPF_JMP32 | BPF_JEQ | BPF_K, R1, 0, 1, 5)});
		// The upper half is known to be zero, so equality of the low half with 5 fixes all 64
		// bits. On the other side 5 is a single hole inside the range, which bounds cannot
		// express.
		set_range(&w.regs()[R1], 0, 0xffffffff);
		ASSERT_EQ(w.jmp(0, &next), 0);
		EXPECT_TRUE(is_const(&w.taken_regs()[R1], 5));
		EXPECT_EQ(w.regs()[R1].umax_value, 0xffffffffu);
	}
	{
		// For mask 4 the taken side knows that bit 2 is set, and so the value is at least 4. For
		// mask 6 it knows only that bit 1 or bit 2 is set, which known bits cannot express.
		// Falling through clears every tested bit in both cases: 15 without 6 is 9.
		walk w({jmp_imm(BPF_JSET, R1, 4, 1), jmp_imm(BPF_JSET, R2, 6, 1)});
		set_range(&w.regs()[R1], 0, 15);
		set_range(&w.regs()[R2], 0, 15);
		ASSERT_EQ(w.jmp(0, &next), 0);
		EXPECT_EQ(w.regs()[R1].var_off.mask & 4, 0u);
		EXPECT_EQ(w.regs()[R1].var_off.value & 4, 0u);
		EXPECT_EQ(w.taken_regs()[R1].var_off.value & 4, 4u);
		EXPECT_EQ(w.taken_regs()[R1].umin_value, 4u);
		// Continues in the fall-through state of the first jump. taken_regs() now means the second
		// pushed state, the first one being behind it on the stack.
		ASSERT_EQ(w.jmp(1, &next), 0);
		EXPECT_EQ(w.taken_regs()[R2].var_off.mask, 15u) << "6 is no power of two";
		EXPECT_EQ(w.regs()[R2].var_off.mask, 9u);
	}
	{
		// Known outcome: only the taken side is walked, the other one only speculatively.
		walk w({jmp_imm(BPF_JEQ, R1, 7, 2)}, false);
		w.regs()[R1].type = SCALAR_VALUE;
		__mark_reg_known(&w.regs()[R1], 7);
		w.regs()[R1].precise = false;
		ASSERT_EQ(w.jmp(0, &next), 0);
		EXPECT_EQ(next, 2);
		EXPECT_FALSE(w.regs()[R1].precise) << "without the capability the walk changes nothing";
		ASSERT_NE(w.env->head, nullptr);
		EXPECT_TRUE(w.env->head->st.speculative);
		// The pushed path is the fall-through at index 1. A processor may run it on a wrong guess
		// even though 7 == 7 makes the jump certain.
		EXPECT_EQ(w.env->head->insn_idx, 1);
		EXPECT_TRUE(is_unknown64(&w.taken_regs()[R1])) << "a mispredicted path knows nothing of it";
		// With a register source both operands are forgotten on the mispredicted path.
		walk r({jmp_reg(BPF_JLT, R1, R2, 2)}, false);
		r.regs()[R1].type = r.regs()[R2].type = SCALAR_VALUE;
		__mark_reg_known(&r.regs()[R1], 3);
		__mark_reg_known(&r.regs()[R2], 9);
		ASSERT_EQ(r.jmp(0, &next), 0);
		EXPECT_EQ(next, 2);
		ASSERT_NE(r.env->head, nullptr);
		EXPECT_TRUE(is_unknown64(&r.taken_regs()[R1]));
		EXPECT_TRUE(is_unknown64(&r.taken_regs()[R2]));
		EXPECT_TRUE(is_const(&r.regs()[R2], 9));
		walk p({jmp_imm(BPF_JNE, R1, 7, 2)});
		p.regs()[R1].type = SCALAR_VALUE;
		__mark_reg_known(&p.regs()[R1], 7);
		ASSERT_EQ(p.jmp(0, &next), 0);
		EXPECT_EQ(next, 0);
		EXPECT_EQ(p.env->head, nullptr) << "privileged: no speculative path";
	}
	{
		// Null test: every copy of the pointer follows.
		struct bpf_map array = {};
		array.map_type = 2;
		walk w({jmp_imm(BPF_JNE, R1, 0, 1)});
		// A maybe-null result is a pointer at its object's start: bounds all zero.
		for (u8 r : {R1, R2}) {
			__mark_reg_known_zero(&w.regs()[r]);
			w.regs()[r].type = (u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL;
			w.regs()[r].map_ptr = &array;
			// The common id marks R1 and R2 as copies of one lookup result. Testing R1 therefore
			// decides R2 too: both become map values on one side and the constant 0 on the other.
			w.regs()[r].id = 3;
		}
		ASSERT_EQ(w.jmp(0, &next), 0);
		for (u8 r : {R1, R2}) {
			EXPECT_EQ(w.taken_regs()[r].type, (u32)PTR_TO_MAP_VALUE) << (int)r;
			EXPECT_TRUE(is_const(&w.regs()[r], 0)) << (int)r;
		}
		walk q({jmp_imm(BPF_JEQ, R1, 0, 1)});
		__mark_reg_known_zero(&q.regs()[R1]);
		q.regs()[R1].type = (u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL;
		q.regs()[R1].map_ptr = &array;
		q.regs()[R1].id = 3;
		ASSERT_EQ(q.jmp(0, &next), 0);
		EXPECT_TRUE(is_const(&q.taken_regs()[R1], 0));
		EXPECT_EQ(q.regs()[R1].type, (u32)PTR_TO_MAP_VALUE);
	}
	{
		// pkt + 14 > pkt_end: 14 bytes accessible on the fall-through.
		walk w({jmp_reg(BPF_JGT, R2, R3, 1), jmp_reg(BPF_JGT, R2, R3, 1)}, false);
		for (u8 r : {R2, R3, R4}) {
			__mark_reg_known_zero(&w.regs()[r]);
			w.regs()[r].type = r == R3 ? PTR_TO_PACKET_END : PTR_TO_PACKET;
		}
		w.regs()[R2].off = 14;
		ASSERT_EQ(w.jmp(0, &next), 0);
		// R4 has the same id as R2 but offset 0, so it gets the same 14 bytes counted from the
		// packet start. On the target nothing was proven accessible, and only the compared
		// register is marked as past the end.
		EXPECT_EQ(w.regs()[R2].range, 14);
		EXPECT_EQ(w.regs()[R4].range, 14);
		EXPECT_EQ(w.taken_regs()[R2].range, BEYOND_PKT_END);
		EXPECT_EQ(w.taken_regs()[R4].range, 0);
		// On the target the same test is known taken.
		ASSERT_EQ(pop_stack(w.env, nullptr, nullptr, false), 0);
		ASSERT_EQ(w.jmp(1, &next), 0);
		EXPECT_EQ(next, 2);
		EXPECT_TRUE(w.env->head->st.speculative);
		// ... and so is pkt_end < pkt, the operands exchanged.
		struct bpf_insn flipped = jmp_reg(BPF_JLT, R3, R2, 1);
		w.env->insn_idx = 1;
		next = 1;
		ASSERT_EQ(check_cond_jmp_op(w.env, &flipped, &next), 0);
		EXPECT_EQ(next, 2);
	}
	{
		// A pointer at offset 0 that may equal the end tells no accessible byte.
		walk w({jmp_reg(BPF_JGE, R2, R3, 1)}, false);
		for (u8 r : {R2, R3}) {
			__mark_reg_known_zero(&w.regs()[r]);
			w.regs()[r].type = r == R3 ? PTR_TO_PACKET_END : PTR_TO_PACKET;
		}
		ASSERT_EQ(w.jmp(0, &next), 0);
		EXPECT_EQ(w.regs()[R2].range, 0);
		EXPECT_EQ(w.taken_regs()[R2].range, AT_PKT_END);
	}
	{
		walk w({jmp_reg(BPF_JEQ, R1, R2, 1), raw(BPF_JMP32 | BPF_JEQ | BPF_X, R1, R2, 1, 0)});
		set_range(&w.regs()[R1], 0, 100);
		set_range(&w.regs()[R2], 50, 200);
		// Equal registers must lie in both ranges, so 0..100 and 50..200 shrink to 50..100 for
		// both. When they differ, neither range says anything about the other.
		ASSERT_EQ(w.jmp(0, &next), 0);
		for (u8 r : {R1, R2}) {
			EXPECT_EQ(w.taken_regs()[r].umin_value, 50u);
			EXPECT_EQ(w.taken_regs()[r].umax_value, 100u);
		}
		EXPECT_EQ(w.regs()[R1].umax_value, 100u);
		EXPECT_EQ(w.regs()[R2].umin_value, 50u);
		// Moves on to the pushed state and empties the stack, so that taken_regs() below cannot
		// return this first jump's target. The ranges are set again because the target's copies
		// were narrowed.
		ASSERT_EQ(pop_stack(w.env, nullptr, nullptr, false), 0);
		set_range(&w.regs()[R1], 0, 100);
		set_range(&w.regs()[R2], 50, 200);
		ASSERT_EQ(w.jmp(1, &next), 0);
		EXPECT_EQ(w.taken_regs()[R1].umin_value, 0u) << "32-bit equality combines nothing";
		EXPECT_EQ(w.taken_regs()[R2].umax_value, 200u);
	}
	{
		// Each jump tests a register of its own, so the refinements do not mix although all four
		// run in one state. Falling through negates the test: R1 >= 10 fails at 9 or less, and a
		// signed R2 >= -3 fails at -4 or less.
		walk w({jmp_imm(BPF_JGE, R1, 10, 1), jmp_imm(BPF_JSGE, R2, -3, 1), jmp_imm(BPF_JLE, R3, 10, 1),
			jmp_imm(BPF_JSLT, R4, -3, 1)});
		for (u8 r : {R1, R2, R3, R4})
			set_range(&w.regs()[r], 0, 20);
		set_unknown(w.env, &w.regs()[R2]);
		w.regs()[R2].smin_value = -10;
		w.regs()[R2].smax_value = 10;
		set_unknown(w.env, &w.regs()[R4]);
		w.regs()[R4].smin_value = -10;
		w.regs()[R4].smax_value = 10;
		for (int i = 0; i < 4; i++)
			ASSERT_EQ(w.jmp(i, &next), 0);
		EXPECT_EQ(w.regs()[R1].umax_value, 9u);
		EXPECT_EQ(w.regs()[R2].smax_value, -4);
		EXPECT_EQ(w.regs()[R3].umin_value, 11u);
		EXPECT_EQ(w.regs()[R4].smin_value, -3);
		// The taken sides, newest pushed first.
		struct bpf_verifier_stack_elem *e = w.env->head;
		EXPECT_EQ(e->st.frame[0]->regs[R4].smax_value, -4);
		e = e->next;
		EXPECT_EQ(e->st.frame[0]->regs[R3].umax_value, 10u);
		e = e->next;
		EXPECT_EQ(e->st.frame[0]->regs[R2].smin_value, -3);
		e = e->next;
		EXPECT_EQ(e->st.frame[0]->regs[R1].umin_value, 10u);
	}
	{
		// pkt_end > pkt + 14: the taken side may access 15 bytes; a range past 0xffff is not recorded.
		walk w({jmp_reg(BPF_JGT, R3, R2, 1), jmp_reg(BPF_JGT, R4, R3, 1)}, false);
		for (u8 r : {R2, R3, R4}) {
			__mark_reg_known_zero(&w.regs()[r]);
			w.regs()[r].type = r == R3 ? PTR_TO_PACKET_END : PTR_TO_PACKET;
		}
		w.regs()[R2].off = 14;
		// 0xfff0 plus 0x20 is 0x10010, beyond the 0xffff limit, so no range is kept for R4. Its
		// separate id keeps it apart from R2, whose result must not spread to it.
		w.regs()[R4].off = 0x20;
		w.regs()[R4].id = 2;
		w.regs()[R4].umax_value = 0xfff0;
		w.regs()[R4].var_off = tnum_range(0, 0xfff0);
		ASSERT_EQ(w.jmp(0, &next), 0);
		// The end lies strictly above pkt + 14, so the byte at offset 14 exists too, which makes
		// 15 bytes from the start.
		EXPECT_EQ(w.taken_regs()[R2].range, 15);
		EXPECT_EQ(w.regs()[R2].range, AT_PKT_END);
		ASSERT_EQ(w.jmp(1, &next), 0);
		EXPECT_EQ(w.regs()[R4].range, 0);
		EXPECT_EQ(w.taken_regs()[R4].range, BEYOND_PKT_END);
	}
	{
		// Two pointers found equal: the one that may be null is not, unless a BTF pointer is involved.
		struct bpf_map array = {};
		array.map_type = 2;
		walk w({jmp_reg(BPF_JEQ, R1, R2, 1), jmp_reg(BPF_JNE, R3, R4, 1)});
		for (u8 r : {R1, R2, R3, R4}) {
			w.regs()[r].type = (u32)PTR_TO_MAP_VALUE | (r == R1 || r == R3 ? (u32)PTR_MAYBE_NULL : 0);
			w.regs()[r].map_ptr = &array;
		}
		// A plain BTF pointer may itself be null without carrying the flag. Finding R3 equal to
		// it, which happens on the fall-through of JNE, proves nothing about R3.
		w.regs()[R4].type = PTR_TO_BTF_ID;
		ASSERT_EQ(w.jmp(0, &next), 0);
		EXPECT_EQ(w.taken_regs()[R1].type, (u32)PTR_TO_MAP_VALUE);
		EXPECT_EQ(w.regs()[R1].type, (u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL);
		ASSERT_EQ(w.jmp(1, &next), 0);
		EXPECT_EQ(w.regs()[R3].type, (u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL);
	}
	{
		// A constant source register refines as an immediate does.
		walk w({jmp_reg(BPF_JGT, R1, R2, 1)});
		set_range(&w.regs()[R1], 0, 20);
		w.regs()[R2].type = SCALAR_VALUE;
		__mark_reg_known(&w.regs()[R2], 10);
		ASSERT_EQ(w.jmp(0, &next), 0);
		EXPECT_EQ(w.taken_regs()[R1].umin_value, 11u);
		EXPECT_EQ(w.regs()[R1].umax_value, 10u);
	}
	{
		// Refining the source against a constant destination refines the source's copies.
		walk w({jmp_reg(BPF_JGT, R1, R2, 1)});
		w.regs()[R1].type = SCALAR_VALUE;
		__mark_reg_known(&w.regs()[R1], 5);
		set_range(&w.regs()[R2], 0, 100);
		// The id is set before the copy so that R4 shares it. R1 is constant, so the test narrows
		// R2, and R4 has to follow: 5 > r2 leaves at most 4, the opposite at least 5.
		w.regs()[R2].id = 7;
		w.regs()[R4] = w.regs()[R2];
		ASSERT_EQ(w.jmp(0, &next), 0);
		EXPECT_EQ(w.taken_regs()[R4].umax_value, 4u) << "5 > r2";
		EXPECT_EQ(w.regs()[R4].umin_value, 5u);
	}
	{
		// A refined register refines its copies.
		walk w({jmp_imm(BPF_JLT, R1, 5, 1)});
		set_range(&w.regs()[R1], 0, 100);
		w.regs()[R1].id = 9;
		w.regs()[R2] = w.regs()[R1];
		ASSERT_EQ(w.jmp(0, &next), 0);
		EXPECT_EQ(w.taken_regs()[R2].umax_value, 4u);
		EXPECT_EQ(w.regs()[R2].umin_value, 5u);
	}
}

TEST_F(verifier_state, branch_prediction)
{
	struct bpf_map array = {};
	struct bpf_reg_state r = {};
	set_range(&r, 10, 20);
	struct {
		u8 op;
		u64 val;
		bool jmp32;
		// 1 means certainly taken, 0 certainly not taken and -1 undecided. The register holds
		// 10..20, so a boundary such as JGT 10 is undecided while JGT 9 is certain. The ends
		// differ in bit 4, giving mask 0x1f, so bit 5 is known to be clear and JSET 0x20 fails,
		// while JSET 0x10 stays open. In 32 bits 0xffffffff is -1, which makes the signed
		// comparison with it certain.
		int want;
	} cases[] = {
		{BPF_JEQ, 5, false, 0},	  {BPF_JEQ, 25, true, 0},  {BPF_JEQ, 15, false, -1}, {BPF_JNE, 5, false, 1},
		{BPF_JNE, 21, true, 1},	  {BPF_JNE, 9, true, 1},   {BPF_JNE, 10, true, -1},  {BPF_JGT, 9, false, 1},
		{BPF_JGT, 10, false, -1}, {BPF_JGT, 20, true, 0},  {BPF_JGE, 10, false, 1},  {BPF_JGE, 21, true, 0},
		{BPF_JGE, 20, false, -1}, {BPF_JLT, 21, false, 1}, {BPF_JLT, 10, true, 0},   {BPF_JLT, 20, false, -1},
		{BPF_JLE, 20, true, 1},	  {BPF_JLE, 9, false, 0},  {BPF_JLE, 10, false, -1}, {BPF_JSGT, 9, true, 1},
		{BPF_JSGT, 20, false, 0}, {BPF_JSGE, 10, false, 1}, {BPF_JSGE, 21, true, 0}, {BPF_JSLT, 21, true, 1},
		{BPF_JSLT, 10, false, 0}, {BPF_JSLE, 20, false, 1}, {BPF_JSLE, 9, true, 0},  {BPF_JSET, 0x20, false, 0},
		{BPF_JSET, 0x10, true, -1},
		// A negative constant is huge unsigned but small signed.
		{BPF_JGT, (u64)-1, false, 0}, {BPF_JSGT, (u64)-1, false, 1}, {BPF_JSGT, 0xffffffff, true, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(is_branch_taken(&r, c.val, c.op, c.jmp32), c.want)
			<< std::hex << (int)c.op << " " << c.val << (c.jmp32 ? " jmp32" : "");
	// A known one bit decides JSET; so do equal constants.
	struct bpf_reg_state k = {};
	k.type = SCALAR_VALUE;
	// The low half is 6 and a bit is set above it. Compared with 6, the 32-bit tests find equality
	// and the 64-bit ones do not.
	__mark_reg_known(&k, 0x1000000006ULL);
	EXPECT_EQ(is_branch_taken(&k, 4, BPF_JSET, false), 1);
	EXPECT_EQ(is_branch_taken(&k, 0x1000000006ULL, BPF_JEQ, false), 1);
	EXPECT_EQ(is_branch_taken(&k, 6, BPF_JEQ, true), 1);
	EXPECT_EQ(is_branch_taken(&k, 6, BPF_JNE, true), 0);
	EXPECT_EQ(is_branch_taken(&k, 6, BPF_JNE, false), 1);
	// Pointers: only a certainly non-null one against 0, and only for equality.
	struct bpf_reg_state p = {};
	p.type = PTR_TO_MAP_VALUE;
	p.map_ptr = &array;
	EXPECT_EQ(is_branch_taken(&p, 0, BPF_JEQ, false), 0);
	EXPECT_EQ(is_branch_taken(&p, 0, BPF_JNE, false), 1);
	EXPECT_EQ(is_branch_taken(&p, 0, BPF_JGT, false), -1);
	EXPECT_EQ(is_branch_taken(&p, 1, BPF_JNE, false), -1);
	p.type = (u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL;
	EXPECT_EQ(is_branch_taken(&p, 0, BPF_JNE, false), -1);
	// A stack pointer stays undecided. A BTF pointer counts as non-null when it is trusted and not
	// also untrusted, or when it holds a reference, as the cases below step through.
	p.type = PTR_TO_STACK;
	EXPECT_EQ(is_branch_taken(&p, 0, BPF_JNE, false), -1);
	p.type = (u32)PTR_TO_BTF_ID | PTR_TRUSTED;
	EXPECT_EQ(is_branch_taken(&p, 0, BPF_JNE, false), 1);
	p.type = (u32)PTR_TO_BTF_ID | PTR_TRUSTED | PTR_UNTRUSTED;
	EXPECT_EQ(is_branch_taken(&p, 0, BPF_JNE, false), -1);
	p.type = PTR_TO_BTF_ID;
	EXPECT_EQ(is_branch_taken(&p, 0, BPF_JNE, false), -1);
	p.ref_obj_id = 2;
	EXPECT_EQ(is_branch_taken(&p, 0, BPF_JNE, false), 1);
}

TEST_F(verifier_state, caller_saved_and_packet_pointers)
{
	// Unprivileged: invalidated pointers become unreadable, not numbers.
	walk w({exit_insn(), exit_insn(), exit_insn(), raw(BPF_JMP | BPF_CALL, 0, 0, 0, 1)}, false);
	struct bpf_reg_state *regs = w.regs();
	for (int i = 0; i <= BPF_REG_9; i++) {
		regs[i].type = SCALAR_VALUE;
		regs[i].live = 0;
	}
	// Points at the call, so that the cleared registers record it as their defining instruction: 3
	// + 1 = 4.
	w.env->insn_idx = 3;
	clear_caller_saved_regs(w.env, regs);
	for (int i = 0; i <= BPF_REG_5; i++) {
		EXPECT_EQ(regs[i].type, (u32)NOT_INIT) << i;
		EXPECT_EQ(regs[i].live, (u32)REG_LIVE_WRITTEN) << i;
		EXPECT_EQ(regs[i].subreg_def, 4) << i << ": a helper's result is defined by the call";
	}
	EXPECT_EQ(regs[BPF_REG_6].type, (u32)SCALAR_VALUE);

	struct bpf_map array = {};
	struct bpf_func_state *f = w.env->cur_state->frame[0];
	// Two 8-byte slots, matching the 16 bytes set next. The memory belongs to the frame from here
	// on and is freed with the walk's state.
	f->stack = (struct bpf_stack_state *)kzalloc(2 * sizeof(struct bpf_stack_state), GFP_KERNEL);
	f->allocated_stack = 16;
	// One type per register from R0 to R7. The two dynptr slices point into packet data and must
	// go with it, while plain memory and map values stay. The packet end carrying a maybe-null
	// flag stays as well, because that is not the exact type looked for.
	u32 types[] = {PTR_TO_PACKET, PTR_TO_PACKET_META, PTR_TO_PACKET_END, (u32)PTR_TO_MEM | DYNPTR_TYPE_SKB,
		       (u32)PTR_TO_MEM | DYNPTR_TYPE_XDP, PTR_TO_MAP_VALUE, (u32)PTR_TO_PACKET_END | PTR_MAYBE_NULL,
		       PTR_TO_MEM};
	for (int i = 0; i < 8; i++) {
		regs[i].type = types[i];
		regs[i].map_ptr = &array;
	}
	f->stack[0].spilled_ptr.type = PTR_TO_PACKET;
	f->stack[0].slot_type[0] = STACK_SPILL;
	// The same pointer type in a slot that does not hold a saved register. Whatever spilled_ptr
	// contains there is a leftover, so it is neither interpreted nor cleared.
	f->stack[1].spilled_ptr.type = PTR_TO_PACKET;
	f->stack[1].slot_type[0] = STACK_MISC;
	clear_all_pkt_pointers(w.env);
	bool gone[] = {true, true, true, true, true, false, false, false};
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(regs[i].type == NOT_INIT, gone[i]) << i;
	EXPECT_EQ(f->stack[0].spilled_ptr.type, (u32)NOT_INIT);
	EXPECT_EQ(f->stack[1].spilled_ptr.type, (u32)PTR_TO_PACKET) << "only full spills are registers";
}

TEST_F(verifier_state, return_codes)
{
	struct row {
		// Program type and expected attach type, which together select the range allowed for R0.
		// The pair 18/19 refuses 0 and 18/20 accepts 1, for example, while types such as 6 and 31
		// accept any number.
		u32 type, attach;
		u64 r0;
		int err;
	} rows[] = {
		{8, 1, 3, 0},	{8, 1, 4, -EINVAL}, {8, 2, 2, -EINVAL}, {8, 2, 1, 0},	 {9, 0, 2, -EINVAL},
		{13, 0, 1, 0},	{23, 0, 2, -EINVAL}, {25, 0, 2, -EINVAL}, {30, 0, 2, -EINVAL}, {32, 0, 2, -EINVAL},
		{18, 19, 0, -EINVAL}, {18, 20, 1, 0}, {18, 29, 0, -EINVAL}, {18, 32, 0, -EINVAL}, {18, 32, 1, 0},
		{18, 33, 2, -EINVAL}, {18, 8, 3, 0}, {18, 9, 4, -EINVAL}, {18, 10, 2, -EINVAL}, {26, 24, 1, -EINVAL},
		{26, 25, 0, 0}, {26, 23, 7, 0},	{26, 26, 7, 0},	 {26, 28, 1, 0},	 {26, 28, 2, -EINVAL},
		{26, 27, 0, -ENOTSUPP}, {17, 0, 7, 0}, {29, 0, 7, 0}, {29, 43, 2, -EINVAL}, {29, 43, 1, 0},
		{6, 0, 7, 0},	{27, 0, 7, 0},	 {28, 0, 7, 0},	 {31, 0, ~0ULL, 0}, {15, 0, 1, 0},
	};
	for (const auto &c : rows) {
		walk w({exit_insn()});
		w.fp->type = c.type;
		w.fp->expected_attach_type = c.attach;
		w.regs()[R0].type = SCALAR_VALUE;
		__mark_reg_known(&w.regs()[R0], c.r0);
		EXPECT_EQ(check_return_code(w.env), c.err) << c.type << "/" << c.attach << " r0 " << c.r0;
		bool enforced = w.fp->flags & bpf_prog::enforce_expected_attach_type;
		// Returning 2 or 3 is allowed for type 8 only under attach type 1, so a program that does
		// so is tied to that attach type. The refused value 4 sets no flag, and neither do returns
		// that need no such permission.
		EXPECT_EQ(enforced, c.type == 8 && c.attach == 1 && c.r0 >= 2 && c.r0 <= 3) << c.type << "/" << c.attach;
	}
	// A raw tracepoint with a BTF target must return 0.
	walk t({exit_insn()});
	t.fp->type = 17;
	// The same program type without this id accepts 7 in the table above. With it, 0 is the only
	// value left.
	t.fp->aux->attach_btf_id = 5;
	t.regs()[R0].type = SCALAR_VALUE;
	__mark_reg_known(&t.regs()[R0], 1);
	EXPECT_EQ(check_return_code(t.env), -EINVAL);
	__mark_reg_known(&t.regs()[R0], 0);
	EXPECT_EQ(check_return_code(t.env), 0);

	// Subprograms and asynchronous callbacks have their own rules.
	walk s({exit_insn()});
	s.log_on();
	s.fp->type = 15;
	// A subprogram number other than 0 turns the exit into a return to the caller. Any number is
	// then acceptable, but not a pointer.
	s.env->cur_state->frame[0]->subprogno = 1;
	s.regs()[R0].type = SCALAR_VALUE;
	__mark_reg_known(&s.regs()[R0], 7);
	EXPECT_EQ(check_return_code(s.env), 0) << "a subprogram returns any scalar";
	s.regs()[R0] = s.regs()[BPF_REG_FP];
	EXPECT_EQ(check_return_code(s.env), -EINVAL);
	// The callback rule takes precedence over the subprogram rule: R0 must be a known number and
	// exactly 0. The accepted calls print nothing, so the log holds one line for each of the four
	// refusals.
	s.env->cur_state->frame[0]->in_async_callback_fn = true;
	EXPECT_EQ(check_return_code(s.env), -EINVAL);
	s.regs()[R0].type = SCALAR_VALUE;
	__mark_reg_known(&s.regs()[R0], 1);
	EXPECT_EQ(check_return_code(s.env), -EINVAL);
	__mark_reg_unknown(s.env, &s.regs()[R0]);
	EXPECT_EQ(check_return_code(s.env), -EINVAL);
	__mark_reg_known(&s.regs()[R0], 0);
	EXPECT_EQ(check_return_code(s.env), 0);
	EXPECT_EQ(s.text(), "At subprogram exit the register R0 is not a scalar value (fp)\n"
			    "In async callback the register R0 is not a known value (fp)\n"
			    "At async callback the register R0 has value (0x1; 0x0) should have been in (0x0; 0x0)\n"
			    "At async callback the register R0 has unknown scalar value should have been in (0x0; 0x0)\n");
}

TEST_F(verifier_state, jump_refusals)
{
	struct bpf_map array = {};
	struct row {
		const char *name;
		struct bpf_insn insn;
		int err;
		const char *msg;
	} rows[] = {
		{"opcode e0", raw(BPF_JMP | 0xe0, R1, 0, 0, 0), -EINVAL, "invalid BPF_JMP/JMP32 opcode e0\n"},
		{"JA here", raw(BPF_JMP32 | BPF_JA, R1, 0, 0, 0), -EINVAL, "invalid BPF_JMP/JMP32 opcode 0\n"},
		{"register source with imm", raw(BPF_JMP | BPF_JEQ | BPF_X, R1, R2, 0, 1), -EINVAL,
		 "BPF_JMP/JMP32 uses reserved fields\n"},
		{"immediate with src_reg", raw(BPF_JMP | BPF_JEQ | BPF_K, R1, R2, 0, 1), -EINVAL,
		 "BPF_JMP/JMP32 uses reserved fields\n"},
		{"two map values", jmp_reg(BPF_JEQ, R3, R4, 0), -EACCES, "R4 pointer comparison prohibited\n"},
		{"a map value and a number", jmp_imm(BPF_JGT, R3, 1, 0), -EACCES, "R3 pointer comparison prohibited\n"},
		{"unread source", jmp_reg(BPF_JGT, R1, 5, 0), -EACCES, "R5 !read_ok\n"},
		{"two data pointers", jmp_reg(BPF_JGT, 6, 7, 0), -EACCES, "R6 pointer comparison prohibited\n"},
		{"a data pointer and a map value", jmp_reg(BPF_JGT, 6, R3, 0), -EACCES, "R3 pointer comparison prohibited\n"},
		{"a data pointer and the end, 32 bits", raw(BPF_JMP32 | BPF_JGT | BPF_X, 6, 8, 0, 0), -EACCES,
		 "R6 pointer comparison prohibited\n"},
	};
	int next;
	for (const auto &c : rows) {
		// Unprivileged, because pointer comparisons are what it must not do freely. The malformed
		// instructions do not depend on that.
		walk w({c.insn}, false);
		w.log_on();
		set_range(&w.regs()[R1], 1, 9);
		set_range(&w.regs()[R2], 1, 9);
		for (u8 r : {R3, R4}) {
			w.regs()[r].type = PTR_TO_MAP_VALUE;
			w.regs()[r].map_ptr = &array;
		}
		// Two packet pointers and the packet end. Comparing a packet pointer with the end is the
		// one allowed mix, and only in 64 bits. Two packet pointers, or a packet pointer and a map
		// value, are refused.
		for (u8 r : {6, 7, 8}) {
			__mark_reg_known_zero(&w.regs()[r]);
			w.regs()[r].type = r == 8 ? PTR_TO_PACKET_END : PTR_TO_PACKET;
		}
		w.regs()[7].off = 4;
		EXPECT_EQ(w.jmp(0, &next), c.err) << c.name;
		EXPECT_EQ(w.text(), c.msg) << c.name;
	}
}

// The main loop on a hand-made environment: prune points chosen by the test.
struct loop_walk : walk {
	explicit loop_walk(const prog &p) : walk(p)
	{
		// The main loop sets up a current state of its own, so the one made by the base
		// constructor has to be released first or it would be lost.
		free_verifier_state(env->cur_state, true);
		env->cur_state = nullptr;
		env->explored_states = (struct bpf_verifier_state_list **)kcalloc(
			p.size(), sizeof(struct bpf_verifier_state_list *), GFP_KERNEL);
		env->subprog_cnt = 1;
		// The entry after the last subprogram marks its end, one past the final instruction.
		env->subprog_info[1].start = (u32)p.size();
		// A type that accepts any number in R0, so a test program can exit with whatever its
		// registers hold.
		env->prog->type = 31;
	}
	// Runs before the base destructor, which then finds no pending path and no current state after
	// a completed run. Only the table itself is freed here.
	~loop_walk() { kfree(env->explored_states); }
	int run() { return do_check_common(env, 0); }
};

TEST_F(verifier_state, checkpoints_are_stored_and_evicted)
{
	// Five paths meet at insn 6: the fall-through and one per comparison.
	// R0 = R2 is read at the exit and differs on every path, and scalars are
	// compared exactly, so no stored state covers another.
	prog p = {alu32_reg(BPF_MOV, R2, R1)};
	// Offset 0 makes both sides of each comparison continue at the same instruction. The two paths
	// differ only in what they know of R2: equal to k on the pushed one.
	for (int k = 0; k < 4; k++)
		p.push_back(jmp_imm(BPF_JEQ, R2, k, 0));
	p.push_back(mov64_reg(R0, R2));
	p.push_back(exit_insn());
	{
		loop_walk w(p);
		w.env->explore_alu_limits = true;
		w.env->insn_aux_data[6].prune_point = true;
		w.env->test_state_freq = true;
		ASSERT_EQ(w.run(), 0);
		// The first path runs all 7 instructions. Pending paths resume newest first: the one from
		// the last comparison has 2 instructions left, the others 3, 4 and 5. On them R2 is a
		// known constant, so the remaining comparisons are predicted and push nothing more.
		EXPECT_EQ(w.env->insn_processed, 7u + 5 + 4 + 3 + 2);
		EXPECT_EQ(w.env->total_states, 5u);
		// The oldest state missed a fourth time (more than (0 + 1) * 3) and went.
		EXPECT_EQ(w.env->peak_states, 4u);
		EXPECT_EQ(w.env->max_states_per_insn, 4u);
		// A completed run leaves neither a current state nor pending paths, and the walk's
		// destructor relies on that.
		EXPECT_EQ(w.env->cur_state, nullptr);
		EXPECT_EQ(w.env->head, nullptr);
	}
	{
		// A forced checkpoint stores every time; a state not on the current
		// path is still evicted after more than 3 misses.
		loop_walk w(p);
		w.env->explore_alu_limits = true;
		w.env->insn_aux_data[6].prune_point = true;
		w.env->insn_aux_data[6].force_checkpoint = true;
		ASSERT_EQ(w.run(), 0);
		EXPECT_EQ(w.env->total_states, 5u);
		EXPECT_EQ(w.env->peak_states, 4u);
	}
	{
		// Without the test flag a state is stored only after 2 jumps and 8
		// instructions: the first path arrives after 7 (no), the second after 9
		// (yes), the next two 3 and 7 later (no), the last 12 later (yes).
		loop_walk w(p);
		w.env->explore_alu_limits = true;
		w.env->insn_aux_data[6].prune_point = true;
		ASSERT_EQ(w.run(), 0);
		EXPECT_EQ(w.env->total_states, 2u);
		EXPECT_EQ(w.env->max_states_per_insn, 1u);
	}
}

int fake_gen_ld_abs(const struct bpf_insn *, struct bpf_insn *) { return 1; }
// Only the callback for legacy loads is filled in. The other entries are null, so programs run
// with this table must keep to instructions that do not need them.
const struct bpf_verifier_ops ld_abs_ops = {nullptr, nullptr, nullptr, fake_gen_ld_abs, nullptr, nullptr};

TEST_F(verifier_state, legacy_packet_loads)
{
	const struct bpf_insn abs_b = raw(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 14);
	const struct bpf_insn ind_w = raw(BPF_LD | BPF_IND | BPF_W, 0, R2, 0, 14);
	struct row {
		const char *name;
		prog p;
		int err;
		// The final log line expected after a refusal, and empty for accepted programs. Earlier
		// lines also hold the trace of the instructions walked and are not compared.
		const char *last;
	} rows[] = {
		{"absolute", {mov64_reg(6, R1), abs_b, exit_insn()}, 0, ""},
		{"indirect", {mov64_reg(6, R1), mov64_imm(R2, 0), ind_w, exit_insn()}, 0, ""},
		{"indirect from an unread register", {mov64_reg(6, R1), ind_w, exit_insn()}, -EACCES, "R2 !read_ok\n"},
		{"8 bytes", {mov64_reg(6, R1), raw(BPF_LD | BPF_ABS | BPF_DW, 0, 0, 0, 14), exit_insn()}, -EINVAL,
		 "BPF_LD_[ABS|IND] uses reserved fields\n"},
		{"a destination", {mov64_reg(6, R1), raw(BPF_LD | BPF_ABS | BPF_B, 1, 0, 0, 14), exit_insn()}, -EINVAL,
		 "BPF_LD_[ABS|IND] uses reserved fields\n"},
		{"an offset", {mov64_reg(6, R1), raw(BPF_LD | BPF_ABS | BPF_B, 0, 0, 1, 14), exit_insn()}, -EINVAL,
		 "BPF_LD_[ABS|IND] uses reserved fields\n"},
		{"absolute with a source", {mov64_reg(6, R1), raw(BPF_LD | BPF_ABS | BPF_B, 0, 2, 0, 14), exit_insn()},
		 -EINVAL, "BPF_LD_[ABS|IND] uses reserved fields\n"},
		{"R6 unset", {abs_b, exit_insn()}, -EACCES, "R6 !read_ok\n"},
		{"R6 no context", {mov64_imm(6, 0), abs_b, exit_insn()}, -EINVAL,
		 "at the time of BPF_LD_ABS|IND R6 != pointer to skb\n"},
	};
	for (const auto &c : rows) {
		loop_walk w(c.p);
		w.env->prog->type = 1;
		w.env->ops = &ld_abs_ops;
		w.log_on();
		EXPECT_EQ(w.run(), c.err) << c.name;
		std::string log = w.text();
		// Finds the newline that ends the line before the last. The search starts at size - 2 to
		// skip the trailing newline: in "a\nb\n" it starts at index 2, finds index 1, and the last
		// line is "b\n". The size test keeps the subtraction from wrapping on a very short log.
		size_t nl = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
		std::string last = c.err ? log.substr(nl == std::string::npos ? 0 : nl + 1) : "";
		EXPECT_EQ(last, c.last) << c.name << "\n" << log;
	}
	// The load clobbers R1-R5 and leaves an unknown 32-bit value in R0.
	loop_walk w({mov64_reg(6, R1), mov64_imm(R2, 0), ind_w, mov64_reg(R0, R2), exit_insn()});
	w.env->prog->type = 3;
	w.env->ops = &ld_abs_ops;
	w.log_on();
	// R2 held a known 0 before the load, so the refusal to read it afterwards shows that the load
	// invalidated it.
	EXPECT_EQ(w.run(), -EACCES);
	EXPECT_NE(w.text().find("R2 !read_ok\n"), std::string::npos);
}

TEST_F(verifier_state, immediate_loads_by_kind)
{
	struct bpf_map array = {};
	array.map_type = 2;
	array.max_entries = 1;
	// A cgroup-device program returning the loaded register names its type.
	struct row {
		const char *name;
		u8 src;
		// The table holds a single map, so index 1 is out of range and is reported as a
		// misconfigured verifier.
		u32 map_index;
		u32 reg_type;
		int err;
		const char *last;
	} rows[] = {
		{"map by descriptor", BPF_PSEUDO_MAP_FD, 0, 0, -EINVAL,
		 "At program exit the register R0 is not a known value (map_ptr)\n"},
		{"map by index", 5, 0, 0, -EINVAL, "At program exit the register R0 is not a known value (map_ptr)\n"},
		{"map value", BPF_PSEUDO_MAP_VALUE, 0, 0, -EINVAL,
		 "At program exit the register R0 is not a known value (map_value)\n"},
		{"map value by index", 6, 0, 0, -EINVAL,
		 "At program exit the register R0 is not a known value (map_value)\n"},
		{"map not resolved", BPF_PSEUDO_MAP_FD, 1, 0, -EINVAL, "bpf verifier is misconfigured\n"},
		{"memory variable", BPF_PSEUDO_BTF_ID, 0, (u32)PTR_TO_MEM | MEM_RDONLY, -EINVAL,
		 "At program exit the register R0 is not a known value (rdonly_mem)\n"},
		{"typed variable", BPF_PSEUDO_BTF_ID, 0, PTR_TO_BTF_ID, -EINVAL,
		 "At program exit the register R0 is not a known value (ptr_)\n"},
		{"variable of another type", BPF_PSEUDO_BTF_ID, 0, SCALAR_VALUE, -EFAULT, "bpf verifier is misconfigured\n"},
		{"function without records", BPF_PSEUDO_FUNC, 0, 0, -EINVAL, "missing btf func_info\n"},
		{"source 7", 7, 0, 0, -EINVAL, "bpf verifier is misconfigured\n"},
	};
	for (const auto &c : rows) {
		// The load takes two instruction slots, the second all zero here. The exit is therefore at
		// index 2, not 1.
		loop_walk w({raw(BPF_LD | BPF_IMM | BPF_DW, R0, c.src, 0, 0), raw(0, 0, 0, 0, 0), exit_insn()});
		// This type requires a known number in R0. Returning the loaded pointer is refused with a
		// message that names its type, which reveals what the load produced.
		w.env->prog->type = 15;
		w.env->used_maps[0] = &array;
		w.env->used_map_cnt = 1;
		// The map and variable fields share the record's first union.
		if (c.src == BPF_PSEUDO_BTF_ID) {
			w.env->insn_aux_data[0].btf_var.reg_type = c.reg_type;
		} else {
			w.env->insn_aux_data[0].map_index = c.map_index;
			w.env->insn_aux_data[0].map_off = 4;
		}
		w.log_on();
		EXPECT_EQ(w.run(), c.err) << c.name;
		std::string log = w.text();
		size_t nl = log.rfind('\n', log.size() - 2);
		EXPECT_EQ(log.substr(nl == std::string::npos ? 0 : nl + 1), c.last) << c.name;
		bool loaded = strstr(c.last, "At program exit");
		// A successful load counts once for its two slots and the exit once more, giving 2. The
		// second slot is still marked as seen, though it is not walked as an instruction. A failed
		// load stops at 1.
		EXPECT_EQ(w.env->insn_processed, loaded ? 2u : 1u) << c.name << ": the second slot is stepped over";
		EXPECT_EQ(w.env->insn_aux_data[1].seen, loaded ? 1u : 0u) << c.name;
	}
}

// Random scalars: sets of concrete values and the register that covers them.
struct sample {
	// Between one and four concrete values. reg is derived from them by cover(), so the values
	// must not change afterwards without covering them again.
	std::vector<u64> vals;
	struct bpf_reg_state reg;
};

u64 pick(std::mt19937_64 &rng)
{
	// Values around which signs and widths change. Picking one and moving it by -1, 0 or 1 hits
	// both sides of a boundary: 0 can become 2^64 - 1, and 0xffffffff can become 2^32. The other
	// cases give small positive, small negative, 32-bit and arbitrary numbers.
	static const u64 edges[] = {0, 1, 2, 0x7f, 0x80, 0xff, 0x7fffffff, 0x80000000ULL, 0xffffffffULL,
				    0x100000000ULL, 0x7fffffffffffffffULL, 0x8000000000000000ULL, ~0ULL, ~1ULL};
	switch (rng() % 5) {
	case 0:
		return edges[rng() % (sizeof(edges) / sizeof(edges[0]))] + rng() % 3 - 1;
	case 1:
		return rng() % 64;
	case 2:
		return (u64)-(s64)(rng() % 64);
	case 3:
		return (u32)rng();
	default:
		return rng();
	}
}

// The register that covers exactly the bounds and common bits of s.vals.
void cover(sample &s)
{
	u64 all_and = ~0ULL, all_or = 0;
	struct bpf_reg_state &r = s.reg;
	memset(&r, 0, sizeof(r));
	r.type = SCALAR_VALUE;
	r.precise = true;
	// Each range starts out inverted, so the first value replaces both ends. This needs at least
	// one value, or the register would be left with bounds that admit nothing.
	r.smin_value = S64_MAX_V;
	r.smax_value = S64_MIN_V;
	r.umin_value = ~0ULL;
	r.umax_value = 0;
	r.s32_min_value = INT32_MAX;
	r.s32_max_value = INT32_MIN;
	r.u32_min_value = UINT32_MAX;
	r.u32_max_value = 0;
	for (u64 v : s.vals) {
		all_and &= v;
		all_or |= v;
		r.smin_value = std::min(r.smin_value, (s64)v);
		r.smax_value = std::max(r.smax_value, (s64)v);
		r.umin_value = std::min(r.umin_value, v);
		r.umax_value = std::max(r.umax_value, v);
		r.s32_min_value = std::min(r.s32_min_value, (s32)v);
		r.s32_max_value = std::max(r.s32_max_value, (s32)v);
		r.u32_min_value = std::min(r.u32_min_value, (u32)v);
		r.u32_max_value = std::max(r.u32_max_value, (u32)v);
	}
	// Bits set in every value are known ones, and bits that differ between values are unknown. For
	// 5 and 6 the AND is 4 and the OR is 7, giving value 4 and mask 3.
	r.var_off = TNUM(all_and, all_or ^ all_and);
}

sample make_sample(std::mt19937_64 &rng, bool small)
{
	sample s;
	size_t n = 1 + rng() % 4;
	u64 base = pick(rng);
	for (size_t i = 0; i < n; i++) {
		// Half of the values cluster within 16 of a common base, which yields narrow ranges with
		// many known bits. The others are independent and make wide ranges.
		u64 v = rng() % 2 ? base + rng() % 16 : pick(rng);
		s.vals.push_back(small ? v % 64 : v);
	}
	cover(s);
	return s;
}

// Computes what the instruction does at run time, as the reference for the bounds. Division by
// zero gives 0, a remainder by zero keeps the first operand, and shift counts are reduced to the
// operand width. It returns false for an opcode it does not know.
bool concrete_alu(u8 op, bool alu64, u64 x, u64 y, u64 *out)
{
	u64 r;
	if (!alu64) {
		u32 a = (u32)x, b = (u32)y;
		switch (op) {
		case BPF_ADD: r = (u32)(a + b); break;
		case BPF_SUB: r = (u32)(a - b); break;
		case BPF_MUL: r = (u32)(a * b); break;
		case BPF_DIV: r = b ? a / b : 0; break;
		case BPF_MOD: r = b ? a % b : a; break;
		case BPF_OR: r = a | b; break;
		case BPF_AND: r = a & b; break;
		case BPF_XOR: r = a ^ b; break;
		case BPF_LSH: r = (u32)(a << (b & 31)); break;
		case BPF_RSH: r = a >> (b & 31); break;
		// The shift is done on the signed value, and the result is cut to u32 before it is
		// widened, so the upper half is zero: -8 shifted by 1 gives 0xfffffffc.
		case BPF_ARSH: r = (u32)((s32)a >> (b & 31)); break;
		case BPF_MOV: r = b; break;
		case BPF_NEG: r = (u32)-a; break;
		default: return false;
		}
	} else {
		switch (op) {
		case BPF_ADD: r = x + y; break;
		case BPF_SUB: r = x - y; break;
		case BPF_MUL: r = x * y; break;
		case BPF_DIV: r = y ? x / y : 0; break;
		case BPF_MOD: r = y ? x % y : x; break;
		case BPF_OR: r = x | y; break;
		case BPF_AND: r = x & y; break;
		case BPF_XOR: r = x ^ y; break;
		case BPF_LSH: r = x << (y & 63); break;
		case BPF_RSH: r = x >> (y & 63); break;
		case BPF_ARSH: r = (u64)((s64)x >> (y & 63)); break;
		case BPF_MOV: r = y; break;
		case BPF_NEG: r = -x; break;
		default: return false;
		}
	}
	*out = r;
	return true;
}

bool concrete_jmp(u8 op, bool jmp32, u64 x, u64 y)
{
	if (jmp32) {
		x = (u32)x;
		y = (u32)y;
	}
	// The signed operands are taken after the cut to 32 bits, with bit 31 as the sign. 0xffffffff
	// is thus -1 in a 32-bit jump but 4294967295 in a 64-bit one.
	s64 sx = jmp32 ? (s32)x : (s64)x, sy = jmp32 ? (s32)y : (s64)y;
	switch (op) {
	case BPF_JEQ: return x == y;
	case BPF_JNE: return x != y;
	case BPF_JSET: return x & y;
	case BPF_JGT: return x > y;
	case BPF_JGE: return x >= y;
	case BPF_JLT: return x < y;
	case BPF_JLE: return x <= y;
	case BPF_JSGT: return sx > sy;
	case BPF_JSGE: return sx >= sy;
	case BPF_JSLT: return sx < sy;
	case BPF_JSLE: return sx <= sy;
	}
	return false;
}

TEST_F(verifier_state, soundness_of_alu_and_jumps)
{
	// A fixed seed, so that a round number printed by a failure leads back to the same inputs.
	std::mt19937_64 rng(0x5eed1234);
	const u8 alu_ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR, BPF_AND, BPF_LSH,
			      BPF_RSH, BPF_NEG, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH};
	const u8 jmp_ops[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
			      BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};
	// A single privileged walk serves all rounds. Without speculative paths, a jump pushes a state
	// only when its outcome is undecided, and the jump checks below build on that.
	walk w({exit_insn()});
	for (int round = 0; round < 3000; round++) {
		// Shift amounts are mostly in range, so that the shift rules run.
		sample a = make_sample(rng, false), b = make_sample(rng, rng() % 2);
		for (sample *s : {&a, &b}) {
			reg_bounds_sync(&s->reg);
			// The sync may tighten the description but must not exclude a value the register was
			// built from. Checking this first keeps a fault there from showing up as one of an
			// operation.
			for (u64 v : s->vals)
				ASSERT_TRUE(holds(&s->reg, v)) << "sync lost " << v << " round " << round;
		}
		for (u8 op : alu_ops)
			for (bool alu64 : {false, true})
				for (bool imm : {false, true}) {
					// Negation has no second operand, so one pass is enough. An immediate stands
					// for one value, so that form needs a second sample with a single member.
					if (imm && (op == BPF_NEG || b.vals.size() != 1))
						continue;
					s64 k = (s64)b.vals[0];
					// Immediates are 32 bits wide and sign-extended, so only values that survive
					// the round trip through s32 can be encoded.
					if (imm && k != (s32)k)
						continue;
					if (imm && (op == BPF_DIV || op == BPF_MOD) && k == 0)
						continue;
					// Immediate counts past the width are refused outright and would fail the
					// check below. The cast to u64 makes negative counts large, so they are
					// skipped too. Register counts are not filtered, because the run-time result
					// is defined for them.
					if (imm && (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH) &&
					    (u64)k >= (alu64 ? 64u : 32u))
						continue;
					u8 cls = alu64 ? BPF_ALU64 : BPF_ALU;
					struct bpf_insn insn =
						op == BPF_NEG ? raw(cls | op, R1, 0, 0, 0)
						: imm	      ? raw(cls | op | BPF_K, R1, 0, 0, (s32)k)
							      : raw(cls | op | BPF_X, R1, R2, 0, 0);
					w.fp->insns[0] = insn;
					w.env->insn_idx = 0;
					// Both registers are set again for every operation, since the one before has
					// overwritten R1 with its result.
					w.regs()[R1] = a.reg;
					w.regs()[R2] = b.reg;
					ASSERT_EQ(check_alu_op(w.env, &insn), 0) << (int)op;
					for (u64 x : a.vals)
						for (u64 y : b.vals) {
							// The immediate as the instruction sees it: sign-extended for 64 bits,
							// its low half for 32. The results are computed for all pairs of
							// values, as the register description does not say which ones occur
							// together.
							u64 yy = imm ? (alu64 ? (u64)k : (u32)k) : y;
							u64 out;
							ASSERT_TRUE(concrete_alu(op, alu64, x, yy, &out));
							ASSERT_TRUE(holds(&w.regs()[R1], out))
								<< "op " << std::hex << (int)op << (alu64 ? " alu64" : " alu")
								<< (imm ? " imm" : " reg") << " x " << x << " y " << yy
								<< " = " << out << " round " << std::dec << round;
						}
				}
		for (u8 op : jmp_ops)
			for (bool jmp32 : {false, true})
				for (bool imm : {false, true}) {
					if (imm && b.vals.size() != 1)
						continue;
					s64 k = (s64)b.vals[0];
					if (imm && k != (s32)k)
						continue;
					u8 cls = jmp32 ? BPF_JMP32 : BPF_JMP;
					struct bpf_insn insn = imm ? raw(cls | op | BPF_K, R1, 0, 1, (s32)k)
								   : raw(cls | op | BPF_X, R1, R2, 1, 0);
					w.fp->insns[0] = insn;
					w.regs()[R1] = a.reg;
					w.regs()[R2] = b.reg;
					int next = 0;
					w.env->insn_idx = 0;
					ASSERT_EQ(check_cond_jmp_op(w.env, &insn, &next), 0);
					// Saved before the pop, because popping replaces the current state and with it
					// the fall-through registers.
					struct bpf_reg_state fall[2] = {w.regs()[R1], w.regs()[R2]};
					struct bpf_reg_state taken[2];
					bool pushed = w.env->head != nullptr;
					if (pushed) {
						taken[0] = w.taken_regs()[R1];
						taken[1] = w.taken_regs()[R2];
						// Also empties the stack, so that for the next jump a non-null head again
						// means that this very jump pushed a state.
						ASSERT_EQ(pop_stack(w.env, nullptr, nullptr, false), 0);
					}
					for (u64 x : a.vals)
						for (u64 y : b.vals) {
							u64 yy = imm ? (u64)k : y;
							bool t = concrete_jmp(op, jmp32, x, yy);
							std::string what = "jmp " + std::to_string(op) + (jmp32 ? " 32" : " 64") +
									   (imm ? " imm" : " reg") + " x " + std::to_string(x) +
									   " y " + std::to_string(yy) + " round " +
									   std::to_string(round);
							if (!pushed) {
								// Predicted: every pair goes the predicted way.
								ASSERT_EQ(t, next == 1) << what;
								ASSERT_TRUE(holds(&fall[0], x)) << what;
								continue;
							}
							// Each pair is checked only against the side it really takes. That
							// side must still admit both operands, otherwise the refinement has
							// ruled out a value that can occur there.
							const struct bpf_reg_state *side = t ? taken : fall;
							ASSERT_TRUE(holds(&side[0], x)) << what << (t ? " taken" : " fall");
							// With an immediate the jump does not read R2, so there is no
							// refinement of it to check.
							if (!imm)
								ASSERT_TRUE(holds(&side[1], y)) << what << (t ? " taken" : " fall");
						}
				}
	}
}

} // namespace
