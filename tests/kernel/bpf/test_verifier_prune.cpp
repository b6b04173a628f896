// State pruning: when a stored checkpoint covers the current state (on
// hand-built states), read marks along parent links, precision tracked
// back through a path (seen in the verbose trace), and whole programs
// whose branches and loops verify in few steps because paths are cut.
#include <functional>
#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/kcred.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/bpf_test_prog_type.h"
#include "support/kwarn.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>
#include <uapi/btf.h>
#include <arch/uaccess.h>

using namespace kbpf;

namespace {

constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3, R4 = 4, R5 = 5, R6 = 6, R7 = 7, R10 = 10;
constexpr u32 TEST = BPF_TEST_PROG_TYPE, SYSCALL = 31;
// BPF_ONLY leaves out CAP_PERFMON, so its loads take the speculative walk as well; NOBODY holds no
// capability at all.
constexpr kernel_cap_t ROOT = cap(CAP_SYS_ADMIN), BPF_ONLY = cap(CAP_BPF), NOBODY = 0;
// The buffer starts 0x10000 bytes above HOST_USER_START, clear of the 4096-byte logs that some
// tests open at HOST_USER_START itself.
constexpr unsigned long LOG_BUF = HOST_USER_START + 0x10000;
constexpr u32 LOG_SIZE = 0x40000;

// Shared by the whole suite. Programs read it as a bound map; the checkpoint rows use its address
// merely as a distinct pointer value for locks and iterators.
struct bpf_test_map value_map;

// What one load gives back: the return value of bpf_check, the log text (empty at level 0), and
// the instruction count parsed from that text, which stays 0 when the log has no such line.
struct result {
	int err;
	std::string log;
	u32 processed;
};

// One state with frame 0, for the comparisons.
struct vstate {
	struct bpf_verifier_state *st;
	// Everything not set by init_func_state stays zero. The frame starts at call site -1, frame
	// number 0 and subprogram 0, with R10 as the frame pointer and the other registers
	// uninitialised, so a test sets just what it is about.
	explicit vstate(struct bpf_verifier_env *env)
	{
		st = (struct bpf_verifier_state *)kzalloc(sizeof(*st), GFP_KERNEL);
		st->frame[0] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
		init_func_state(env, st->frame[0], -1, 0, 0);
	}
	// Passing true releases the state itself along with its frame, and whatever a test hung on
	// that frame, such as the stack array, so those must come from the kernel allocator.
	~vstate() { free_verifier_state(st, true); }
	struct bpf_func_state *f() { return st->frame[0]; }
	struct bpf_reg_state &r(int i) { return st->frame[0]->regs[i]; }
	// Must run before slot_bytes or any access to stack[]. Slot 0 is fp-8, slot 1 is fp-16. The
	// zeroed slot types mean uninitialised bytes, which one coverage row depends on. Call it once
	// per state, since a second call would drop the first array.
	void stack(int slots)
	{
		f()->stack = (struct bpf_stack_state *)kcalloc((size_t)slots, sizeof(struct bpf_stack_state), GFP_KERNEL);
		f()->allocated_stack = slots * BPF_REG_SIZE;
	}
	// Gives the slot's eight bytes one type and marks the slot as read. Without the read mark an
	// old slot would be left out of the comparison, so a test that wants an unread slot resets
	// live afterwards.
	void slot_bytes(int spi, u8 type)
	{
		memset(f()->stack[spi].slot_type, type, BPF_REG_SIZE);
		f()->stack[spi].spilled_ptr.live = REG_LIVE_READ64;
	}
};

// Builds a scalar known to lie in [lo, hi]. For [0, 10] tnum_range yields value 0 with mask 0xf,
// which alone would admit 15; the unsigned bounds cut it to 10, and reg_bounds_sync derives the
// remaining bounds from both.
void set_scalar(struct bpf_reg_state *r, u64 lo, u64 hi, bool precise)
{
	// Clears just the fields in front of parent, so a parent link already set survives. The marks
	// for liveness and precision are then written explicitly below.
	memset(r, 0, __builtin_offsetof(struct bpf_reg_state, parent));
	r->type = SCALAR_VALUE;
	__mark_reg_unbounded(r);
	r->var_off = tnum_range(lo, hi);
	r->umin_value = lo;
	r->umax_value = hi;
	reg_bounds_sync(r);
	r->precise = precise;
	// A stored register that was not read is skipped by the comparison, so hand-built ones have to
	// look read.
	r->live = REG_LIVE_READ64;
}

class verifier_prune : public ::testing::Test {
protected:
	// A fresh zeroed environment per test: counters, id maps and capability flags start at zero,
	// and a test that calls verifier internals directly fills in what they use.
	struct bpf_verifier_env *env = nullptr;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_process_boot();
		// The table is created only when the task has none, so one left by an earlier suite stays
		// in use.
		if (!current->files)
			current->files = dup_fd(&init_files, nullptr);
		bpf_test_prog_type_install();
		bpf_test_map_init(&value_map, 48);
		bpf_test_bind_maps({&value_map.map});
	}
	// Drops the binding to this suite's map so that it does not carry over into later suites.
	static void TearDownTestSuite() { bpf_test_bind_maps({}); }
	void SetUp() override { env = (struct bpf_verifier_env *)kzalloc(sizeof(*env), GFP_KERNEL); }
	void TearDown() override { kfree(env); }

	// Runs a whole program through bpf_check with the given capabilities and collects the outcome.
	// The program is freed whatever the verdict, so callers see just the error, the log and the
	// count.
	result load(const prog &p, kernel_cap_t caps, u32 level = 1, u32 type = TEST)
	{
		host_user_reset();
		struct bpf_prog *fp = make(p);
		fp->type = type;
		fp->aux->sleepable = type == SYSCALL;
		union bpf_attr attr = {};
		attr.prog_type = type;
		attr.log_level = level;
		// Level 0 goes with a null buffer and zero size, as the verifier rejects a log description
		// whose parts disagree.
		attr.log_size = level ? LOG_SIZE : 0;
		attr.log_buf = level ? LOG_BUF : 0;
		int err;
		{
			// The capabilities apply within this block alone; freeing the program and reading the
			// log happen after the caller's credentials are back.
			as_user who(0, 0, caps);
			// Takes the address of fp because the verifier may replace the program while rewriting
			// it, so the pointer to free is the one left here afterwards.
			err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), BPF_ATTR_SIZE);
		}
		bpf_prog_free(fp);
		// Freeing a program defers part of its work to a workqueue; flushing it keeps that work
		// from running into the next load.
		flush_scheduled_work();
		result r{err, level ? std::string((const char *)LOG_BUF) : "", 0};
		// Searches from the end because the statistics come last. The 10 added below is the length
		// of "processed ", so "processed 9 insns" parses as 9.
		size_t at = r.log.rfind("processed ");
		if (at != std::string::npos)
			r.processed = (u32)strtoul(r.log.c_str() + at + 10, nullptr, 10);
		return r;
	}
};

// The old state plays the stored checkpoint and cur the state that has just arrived at the same
// instruction. Covered means that what was proved from old also holds for cur, so the path could
// be cut there.
TEST_F(verifier_prune, checkpoint_coverage)
{
	struct row {
		const char *what;
		// Receives two fresh states and changes just the property under test, so the expected
		// verdict hangs on that difference.
		std::function<void(vstate &old, vstate &cur)> set;
		bool covered;
	};
	const row rows[] = {
		{"imprecise [0, 10] covers 1000",
		 [](vstate &o, vstate &c) {
			 // Nothing after the checkpoint depended on the exact value, so its range is ignored
			 // and even 1000 fits.
			 set_scalar(&o.r(R1), 0, 10, false);
			 set_scalar(&c.r(R1), 1000, 1000, false);
		 },
		 true},
		{"precise [0, 10] does not cover [0, 11]",
		 [](vstate &o, vstate &c) {
			 set_scalar(&o.r(R1), 0, 10, true);
			 // The known-bits masks of [0, 10] and [0, 11] are both 0xf, so it is the upper bound,
			 // 11 against 10, that rejects this pair.
			 set_scalar(&c.r(R1), 0, 11, false);
		 },
		 false},
		{"precise [0, 10] covers [2, 5]",
		 [](vstate &o, vstate &c) {
			 set_scalar(&o.r(R1), 0, 10, true);
			 set_scalar(&c.r(R1), 2, 5, false);
		 },
		 true},
		{"a precise register never read does not count",
		 [](vstate &o, vstate &c) {
			 set_scalar(&o.r(R1), 0, 10, true);
			 // Set after set_scalar, which marks the register read. With a write mark alone the
			 // value does not matter to the code that follows, so 50 to 60 is accepted despite the
			 // precise [0, 10].
			 o.r(R1).live = REG_LIVE_WRITTEN;
			 set_scalar(&c.r(R1), 50, 60, false);
		 },
		 true},
		{"an uninitialised current register is not covered",
		 [](vstate &o, vstate &c) { set_scalar(&o.r(R1), 0, 10, false); },
		 false},
		{"ids 5 and 6 are covered by fresh ids",
		 [](vstate &o, vstate &c) {
			 set_scalar(&o.r(R6), 0, 10, true);
			 set_scalar(&o.r(R7), 0, 10, true);
			 // Ids go on after set_scalar, which clears the register first. Cur's registers have
			 // id 0, so the comparison hands them fresh ids 1 and 2: 5 pairs with 1 and 6 with 2,
			 // without a clash.
			 o.r(R6).id = 5;
			 o.r(R7).id = 6;
			 set_scalar(&c.r(R6), 1, 2, false);
			 set_scalar(&c.r(R7), 1, 2, false);
		 },
		 true},
		{"linked registers do not cover unlinked ones",
		 [](vstate &o, vstate &c) {
			 set_scalar(&o.r(R6), 0, 10, true);
			 set_scalar(&o.r(R7), 0, 10, true);
			 // R6 pairs old id 5 with a fresh id; R7 then offers 5 with another fresh id, which
			 // contradicts the first pair. Old code may have relied on the two being equal, and
			 // cur does not promise that.
			 o.r(R6).id = o.r(R7).id = 5;
			 set_scalar(&c.r(R6), 1, 2, false);
			 set_scalar(&c.r(R7), 1, 2, false);
		 },
		 false},
		{"unlinked registers do not cover linked ones",
		 [](vstate &o, vstate &c) {
			 set_scalar(&o.r(R6), 0, 10, true);
			 set_scalar(&o.r(R7), 0, 10, true);
			 set_scalar(&c.r(R6), 1, 2, false);
			 set_scalar(&c.r(R7), 1, 2, false);
			 // The mirror case: the old registers get two different fresh ids, and the second
			 // cannot pair with 9 because the first already has.
			 c.r(R6).id = c.r(R7).id = 9;
		 },
		 false},
		{"a different type flag",
		 [](vstate &o, vstate &c) {
			 // The type word is compared with its flags, so a pointer that may still be null and
			 // one already checked count as different types.
			 o.r(R2).type = (u32)PTR_TO_MAP_VALUE | PTR_MAYBE_NULL;
			 c.r(R2).type = PTR_TO_MAP_VALUE;
			 o.r(R2).live = REG_LIVE_READ64;
		 },
		 false},
		{"a packet pointer with more known bytes",
		 [](vstate &o, vstate &c) {
			 o.r(R2).type = c.r(R2).type = PTR_TO_PACKET;
			 // The code after the checkpoint was proved with 8 readable bytes, so a pointer with
			 // 14 meets the same need. The next row has 7 and falls one byte short.
			 o.r(R2).range = 8;
			 c.r(R2).range = 14;
			 o.r(R2).live = REG_LIVE_READ64;
		 },
		 true},
		{"a packet pointer with fewer known bytes",
		 [](vstate &o, vstate &c) {
			 o.r(R2).type = c.r(R2).type = PTR_TO_PACKET;
			 o.r(R2).range = 8;
			 c.r(R2).range = 7;
			 o.r(R2).live = REG_LIVE_READ64;
		 },
		 false},
		{"a packet pointer at another offset",
		 [](vstate &o, vstate &c) {
			 o.r(R2).type = c.r(R2).type = PTR_TO_PACKET;
			 // The range is equal here; the fixed offset has to match exactly, because the
			 // accesses that follow were checked relative to it.
			 c.r(R2).off = 1;
			 o.r(R2).live = REG_LIVE_READ64;
		 },
		 false},
		{"the same stack offset in another frame",
		 [](vstate &o, vstate &c) {
			 // Copying R10 gives a valid frame pointer on both sides with the same offset, leaving
			 // the frame number as the sole difference.
			 o.r(R2) = o.r(R10);
			 c.r(R2) = c.r(R10);
			 c.r(R2).frameno = 1;
			 o.r(R2).live = REG_LIVE_READ64;
		 },
		 false},
		{"MISC covers ZERO",
		 [](vstate &o, vstate &c) {
			 o.stack(1);
			 c.stack(1);
			 // MISC stands for bytes of unknown value, so code proved with it also holds for
			 // zeros. The reverse row fails because old code may have counted on reading 0.
			 o.slot_bytes(0, STACK_MISC);
			 c.slot_bytes(0, STACK_ZERO);
		 },
		 true},
		{"ZERO does not cover MISC",
		 [](vstate &o, vstate &c) {
			 o.stack(1);
			 c.stack(1);
			 o.slot_bytes(0, STACK_ZERO);
			 c.slot_bytes(0, STACK_MISC);
		 },
		 false},
		{"a slot cur has not allocated",
		 [](vstate &o, vstate &c) {
			 // Cur keeps no stack at all, so the slot that old read lies beyond cur's allocated
			 // size.
			 o.stack(1);
			 o.slot_bytes(0, STACK_ZERO);
		 },
		 false},
		{"an unread slot does not count",
		 [](vstate &o, vstate &c) {
			 o.stack(1);
			 c.stack(1);
			 o.slot_bytes(0, STACK_ZERO);
			 // Has to follow slot_bytes, which would set the read mark again. With no read mark,
			 // ZERO against MISC no longer matters.
			 o.f()->stack[0].spilled_ptr.live = REG_LIVE_NONE;
			 c.slot_bytes(0, STACK_MISC);
		 },
		 true},
		{"MISC does not cover uninitialised bytes",
		 [](vstate &o, vstate &c) {
			 o.stack(1);
			 c.stack(1);
			 // Only old gets its byte types set; cur's slot keeps the zeroed types from the
			 // allocation.
			 o.slot_bytes(0, STACK_MISC);
		 },
		 false},
		{"ZERO does not cover a spill",
		 [](vstate &o, vstate &c) {
			 o.stack(1);
			 c.stack(1);
			 o.slot_bytes(0, STACK_SPILL);
			 // Even a spilled constant 0 is not matched by zero bytes: the slot kinds differ
			 // before any value is looked at.
			 set_scalar(&o.f()->stack[0].spilled_ptr, 0, 0, true);
			 c.slot_bytes(0, STACK_ZERO);
		 },
		 false},
		// A one-byte spill: data below, the spilled value in the slot's last byte.
		{"a byte spill of precise 1 does not cover 200",
		 [](vstate &o, vstate &c) {
			 for (vstate *v : {&o, &c}) {
				 v->stack(1);
				 v->slot_bytes(0, STACK_MISC);
				 // The last byte is what marks a slot as holding a spilled value. A comparison
				 // that judged the slot by its first byte would see MISC on both sides and miss 1
				 // against 200.
				 v->f()->stack[0].slot_type[7] = STACK_SPILL;
			 }
			 set_scalar(&o.f()->stack[0].spilled_ptr, 1, 1, true);
			 set_scalar(&c.f()->stack[0].spilled_ptr, 200, 200, false);
		 },
		 false},
		{"a byte spill of precise 1 covers 1",
		 [](vstate &o, vstate &c) {
			 for (vstate *v : {&o, &c}) {
				 v->stack(1);
				 v->slot_bytes(0, STACK_MISC);
				 v->f()->stack[0].slot_type[7] = STACK_SPILL;
			 }
			 set_scalar(&o.f()->stack[0].spilled_ptr, 1, 1, true);
			 // Same layout as the row before, but the values agree, which shows that the mixed
			 // slot itself is no obstacle.
			 set_scalar(&c.f()->stack[0].spilled_ptr, 1, 1, false);
		 },
		 true},
		{"iterators of one type and state, at other depths",
		 [](vstate &o, vstate &c) {
			 o.stack(1);
			 c.stack(1);
			 o.slot_bytes(0, STACK_ITER);
			 c.slot_bytes(0, STACK_ITER);
			 // The last word packs the iterator state in its top two bits and the depth below.
			 // Both sides have state 1; the depths 1 and 2 are not compared, as a loop adds depth
			 // on each round and could otherwise not converge.
			 o.f()->stack[0].spilled_ptr.iter = {nullptr, 4, 1U << 30 | 1};
			 c.f()->stack[0].spilled_ptr.iter = {nullptr, 4, 1U << 30 | 2};
		 },
		 true},
		{"iterators of other types",
		 [](vstate &o, vstate &c) {
			 o.stack(1);
			 c.stack(1);
			 o.slot_bytes(0, STACK_ITER);
			 c.slot_bytes(0, STACK_ITER);
			 o.f()->stack[0].spilled_ptr.iter = {nullptr, 4, 1U << 30};
			 // The map's address serves here just as a pointer that differs from nullptr; the type
			 // id 4 is the same on both sides.
			 c.f()->stack[0].spilled_ptr.iter = {(struct btf *)&value_map, 4, 1U << 30};
		 },
		 false},
		{"an active iterator against a drained one",
		 [](vstate &o, vstate &c) {
			 o.stack(1);
			 c.stack(1);
			 o.slot_bytes(0, STACK_ITER);
			 c.slot_bytes(0, STACK_ITER);
			 o.f()->stack[0].spilled_ptr.iter = {nullptr, 4, 1U << 30};
			 // State 2 against state 1 with equal type and depth. The two lead to different
			 // results from the next-element call, so one cannot stand for the other.
			 c.f()->stack[0].spilled_ptr.iter = {nullptr, 4, 2U << 30};
		 },
		 false},
		{"dynptrs of other kinds",
		 [](vstate &o, vstate &c) {
			 o.stack(1);
			 c.stack(1);
			 o.slot_bytes(0, STACK_DYNPTR);
			 c.slot_bytes(0, STACK_DYNPTR);
			 o.f()->stack[0].spilled_ptr.dynptr.type = 1;
			 c.f()->stack[0].spilled_ptr.dynptr.type = 2;
		 },
		 false},
		{"spilled scalars compare as registers",
		 [](vstate &o, vstate &c) {
			 o.stack(1);
			 c.stack(1);
			 o.slot_bytes(0, STACK_SPILL);
			 c.slot_bytes(0, STACK_SPILL);
			 set_scalar(&o.f()->stack[0].spilled_ptr, 0, 3, true);
			 // The slot types agree, so the decision passes to the spilled registers: 4 lies
			 // outside the precise [0, 3].
			 set_scalar(&c.f()->stack[0].spilled_ptr, 0, 4, false);
		 },
		 false},
		{"a lock held does not cover none",
		 [](vstate &o, vstate &c) {
			 o.st->active_lock.ptr = &value_map;
			 o.st->active_lock.id = 1;
		 },
		 false},
		{"lock ids map to each other",
		 [](vstate &o, vstate &c) {
			 o.st->active_lock.ptr = c.st->active_lock.ptr = &value_map;
			 o.st->active_lock.id = 1;
			 // Id numbers are arbitrary along a path, so 1 and 4 match as long as the pairing
			 // stays consistent throughout the state.
			 c.st->active_lock.id = 4;
		 },
		 true},
		{"a lock of another object",
		 [](vstate &o, vstate &c) {
			 o.st->active_lock.ptr = &value_map;
			 // The ids are equal, but the lock belongs to another object; the pointers are
			 // compared as well as the ids.
			 c.st->active_lock.ptr = &value_map.value;
			 o.st->active_lock.id = c.st->active_lock.id = 1;
		 },
		 false},
		{"a lock id against none on the same object",
		 [](vstate &o, vstate &c) {
			 o.st->active_lock.ptr = c.st->active_lock.ptr = &value_map;
			 // Cur's lock id remains 0, and an id does not pair with the absence of one.
			 o.st->active_lock.id = 1;
		 },
		 false},
		{"a lock id already paired with another",
		 [](vstate &o, vstate &c) {
			 o.st->active_lock.ptr = c.st->active_lock.ptr = &value_map;
			 o.st->active_lock.id = 1;
			 c.st->active_lock.id = 4;
			 o.r(R2).type = c.r(R2).type = PTR_TO_MAP_VALUE;
			 o.r(R2).id = 1;
			 // The lock pairs 1 with 4 and R2 would pair 1 with 5. Locks and registers share one
			 // id map within a comparison, so the second pairing is refused.
			 c.r(R2).id = 5;
			 o.r(R2).live = REG_LIVE_READ64;
		 },
		 false},
		{"an RCU section against none", [](vstate &o, vstate &c) { o.st->active_rcu_lock = true; }, false},
		{"speculative does not cover real", [](vstate &o, vstate &c) { o.st->speculative = true; }, false},
		{"real covers speculative", [](vstate &o, vstate &c) { c.st->speculative = true; }, true},
		{"callback depth 2 does not cover 1",
		 [](vstate &o, vstate &c) {
			 // A checkpoint further into a callback loop has explored fewer of the remaining
			 // rounds, so it cannot answer for a state that still has more to run. A shallower one
			 // can, as the next row shows.
			 o.f()->callback_depth = 2;
			 c.f()->callback_depth = 1;
		 },
		 false},
		{"callback depth 1 covers 2",
		 [](vstate &o, vstate &c) {
			 o.f()->callback_depth = 1;
			 c.f()->callback_depth = 2;
		 },
		 true},
		{"another call site", [](vstate &o, vstate &c) { c.f()->callsite = 3; }, false},
		{"references of different counts",
		 [](vstate &o, vstate &c) {
			 // Heap memory, because the frame owns its reference array and releases it with the
			 // state.
			 c.f()->refs = (struct bpf_reference_state *)kzalloc(sizeof(struct bpf_reference_state), GFP_KERNEL);
			 c.f()->refs[0].id = 3;
			 c.f()->acquired_refs = 1;
		 },
		 false},
	};
	for (const row &rw : rows) {
		// New states for each row, so nothing a row sets reaches the next one.
		vstate old(env), cur(env);
		rw.set(old, cur);
		EXPECT_EQ(states_equal(env, old.st, cur.st, false), rw.covered) << rw.what;
	}
}

TEST_F(verifier_prune, exact_and_alu_limit_comparisons)
{
	vstate old(env), cur(env);
	set_scalar(&old.r(R1), 0, 10, false);
	set_scalar(&cur.r(R1), 3, 3, false);
	// With the read mark gone from cur, the first comparison still passes, since coverage goes by
	// the marks in old and R1 there is imprecise.
	cur.r(R1).live = REG_LIVE_NONE;
	EXPECT_TRUE(states_equal(env, old.st, cur.st, false));
	EXPECT_FALSE(states_equal(env, old.st, cur.st, true)) << "exact: the bytes count, read or not";
	env->explore_alu_limits = true;
	EXPECT_FALSE(states_equal(env, old.st, cur.st, false)) << "speculation limits compare scalars exactly";
	// Equal ranges satisfy the exact rule, which shows that the flag tightens the test for scalars
	// and does not disable pruning.
	set_scalar(&cur.r(R1), 0, 10, false);
	EXPECT_TRUE(states_equal(env, old.st, cur.st, false));
	old.st->curframe = 1;
	// The frame counts differ, so the answer must come before frame[1] is looked at; it is null
	// here.
	old.st->frame[1] = nullptr;
	EXPECT_FALSE(states_equal(env, old.st, cur.st, false));
	// Back to the one real frame before the destructors release both states.
	old.st->curframe = 0;
}

TEST_F(verifier_prune, id_map_holds_600_pairs)
{
	ktest_expect_warning("kernel/bpf/verifier_state.cpp:");
	struct bpf_idmap *m = &env->idmap_scratch;
	reset_idmap_scratch(env);
	// Id 0 means no id: it matches 0 and nothing else.
	EXPECT_TRUE(check_ids(0, 0, m));
	EXPECT_FALSE(check_ids(0, 1, m));
	EXPECT_FALSE(check_ids(1, 0, m));
	// Fills the map completely with the pairs 1 to 1001, 2 to 1002 and so on; the checks below
	// depend on no free entry being left.
	for (u32 i = 1; i <= BPF_ID_MAP_SIZE; i++)
		ASSERT_TRUE(check_ids(i, i + 1000, m)) << i;
	// A known pair is found even though the map is full; old id 600 with another partner is a
	// contradiction.
	EXPECT_TRUE(check_ids(600, 1600, m)) << "a pair seen before";
	EXPECT_FALSE(check_ids(600, 1601, m));
	EXPECT_FALSE(check_ids(700, 1001, m)) << "1001 is 1's";
	// Taken right before the overflow, so that exactly one further warning can be attributed to
	// it.
	unsigned int warnings = ktest_warning_count();
	// Both ids are new and would be accepted if there were room. Out of space the answer is no,
	// which costs a missed prune but does not accept an unproved match.
	EXPECT_FALSE(check_ids(601, 1601, m)) << "the map is full";
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	reset_idmap_scratch(env);
	EXPECT_TRUE(check_ids(601, 1601, m));

	// Scalars without ids take fresh ones above the environment's counter.
	env->id_gen = 40;
	// The reset has to come after id_gen is set, because it is what starts the map's temporary
	// counter from there. The first call then draws 41 for old and 42 for cur.
	reset_idmap_scratch(env);
	EXPECT_TRUE(check_scalar_ids(0, 0, m));
	EXPECT_EQ(m->map[0].old, 41u);
	EXPECT_EQ(m->map[0].cur, 42u);
	// The absent old id draws a new number, but 42 is already the partner of 41, so temporary ids
	// obey the one-to-one rule too.
	EXPECT_FALSE(check_scalar_ids(0, 42, m)) << "42 is taken";
}

TEST_F(verifier_prune, widening_forgets_changed_imprecise_scalars)
{
	vstate old(env), cur(env);
	env->bpf_capable = true;
	// R1 changed from 1 to 2 and is precise on neither side, so it should become unknown. R2
	// changes likewise but is precise in old, and R3 does not change.
	set_scalar(&old.r(R1), 1, 1, false);
	set_scalar(&cur.r(R1), 2, 2, false);
	set_scalar(&old.r(R2), 1, 1, true);
	set_scalar(&cur.r(R2), 2, 2, false);
	set_scalar(&old.r(R3), 7, 7, false);
	set_scalar(&cur.r(R3), 7, 7, false);
	// cur's stack is larger: only the slots both have are compared.
	old.stack(1);
	cur.stack(2);
	old.slot_bytes(0, STACK_SPILL);
	cur.slot_bytes(0, STACK_SPILL);
	cur.slot_bytes(1, STACK_SPILL);
	set_scalar(&cur.f()->stack[1].spilled_ptr, 8, 8, false);
	set_scalar(&old.f()->stack[0].spilled_ptr, 4, 4, false);
	set_scalar(&cur.f()->stack[0].spilled_ptr, 5, 5, false);
	// Changes cur alone. Forgetting values that differ between two rounds, where nothing needs
	// them exactly, is what lets an open-ended loop reach a state it has seen before.
	EXPECT_EQ(widen_imprecise_scalars(env, old.st, cur.st), 0);
	EXPECT_TRUE(tnum_is_unknown(cur.r(R1).var_off));
	EXPECT_EQ(cur.r(R2).umin_value, 2u) << "precise on one side";
	EXPECT_EQ(cur.r(R3).umin_value, 7u) << "unchanged";
	EXPECT_TRUE(tnum_is_unknown(cur.f()->stack[0].spilled_ptr.var_off));
	EXPECT_EQ(cur.f()->stack[1].spilled_ptr.umin_value, 8u);
}

TEST_F(verifier_prune, the_fallback_marks_every_older_scalar)
{
	host_user_reset();
	ASSERT_EQ(bpf_vlog_init(&env->log, BPF_LOG_LEVEL2, (char __user *)HOST_USER_START, 4096), 0);
	vstate grand(env), parent(env), cur(env);
	// The chain is cur, parent, grand; the fallback climbs these links starting above the state it
	// is given.
	parent.st->parent = grand.st;
	cur.st->parent = parent.st;
	set_scalar(&grand.r(R6), 0, 9, false);
	set_scalar(&parent.r(R1), 0, 9, false);
	// Precise from the start, so the expected log has no line for r3.
	set_scalar(&parent.r(R3), 0, 9, true);
	parent.r(R2).type = PTR_TO_CTX;
	parent.r(R2).precise = false;
	parent.stack(2);
	parent.slot_bytes(0, STACK_SPILL);
	set_scalar(&parent.f()->stack[0].spilled_ptr, 1, 1, false);
	parent.slot_bytes(1, STACK_SPILL);
	// A spilled pointer: its slot type matches that of slot 0, so the register type is what has to
	// keep it from being marked.
	parent.f()->stack[1].spilled_ptr.type = PTR_TO_CTX;
	set_scalar(&cur.r(R1), 0, 9, false);
	mark_all_scalars_precise(env, cur.st);
	EXPECT_TRUE(parent.r(R1).precise);
	EXPECT_TRUE(parent.f()->stack[0].spilled_ptr.precise);
	EXPECT_FALSE(parent.f()->stack[1].spilled_ptr.precise);
	EXPECT_FALSE(parent.r(R2).precise);
	EXPECT_TRUE(grand.r(R6).precise);
	EXPECT_FALSE(cur.r(R1).precise) << "the current state is left alone";
	u32 sz;
	bpf_vlog_finalize(&env->log, &sz);
	// The order shows the walk: the parent's registers, then its stack slots, then the next older
	// state. Slot 0 appears as fp-8.
	EXPECT_EQ(std::string((const char *)HOST_USER_START),
		  "mark_precise: frame0: falling back to forcing all scalars precise\n"
		  "force_precise: frame0: forcing r1 to be precise\n"
		  "force_precise: frame0: forcing fp-8 to be precise\n"
		  "force_precise: frame0: forcing r6 to be precise\n");
}

TEST_F(verifier_prune, registers_that_share_an_id_become_precise_together)
{
	// Two values, each copied: asking for r1 and r3 brings r2 and r4 along.
	// The parent state made r2 and r4 (insns 0 and 1), so the walk ends in it.
	struct bpf_prog *fp = make({mov64_imm(R2, 0), mov64_imm(R4, 0), exit_insn()});
	env->prog = fp;
	env->bpf_capable = true;
	vstate parent(env), cur(env);
	for (u8 r : {R1, R2, R3, R4}) {
		set_scalar(&cur.r(r), 0, 9, false);
		set_scalar(&parent.r(r), 0, 9, false);
	}
	// Two id groups, {r1, r2} and {r3, r4}. Sharing an id means that one value was copied, so
	// narrowing one register narrows its partner.
	cur.r(R1).id = cur.r(R2).id = 5;
	cur.r(R3).id = cur.r(R4).id = 6;
	// Precise already in the parent: only the shared ids can mark r2 and r4.
	parent.r(R1).precise = parent.r(R3).precise = true;
	cur.st->parent = parent.st;
	// The current state begins at the instruction being verified, so no earlier instruction of its
	// own is stepped through and the walk moves straight to the parent, which spans insns 0 and 1.
	cur.st->first_insn_idx = 2;
	parent.st->first_insn_idx = 0;
	parent.st->last_insn_idx = 1;
	env->cur_state = cur.st;
	env->insn_idx = 2;
	env->bt.env = env;
	memset(env->bt.reg_masks, 0, sizeof(env->bt.reg_masks));
	// The request is placed in the mask by hand and -1 is passed below, meaning no single register
	// is named.
	env->bt.reg_masks[0] = 1U << R1 | 1U << R3;
	// The ids widen the request from r1 and r3 to four registers. In the parent, r1 and r3 drop
	// out as already precise and r2 and r4 get marked; then r4 = 0 and r2 = 0 empty the mask.
	ASSERT_EQ(mark_chain_precision(env, -1), 0);
	for (u8 r : {R1, R2, R3, R4})
		EXPECT_TRUE(parent.r(r).precise) << (int)r;

	// Asked again for r1 alone: the ids gathered the first time are gone.
	vstate parent2(env), cur2(env);
	for (u8 r : {R1, R2, R3, R4}) {
		set_scalar(&cur2.r(r), 0, 9, false);
		set_scalar(&parent2.r(r), 0, 9, false);
	}
	cur2.r(R1).id = cur2.r(R2).id = 5;
	cur2.r(R3).id = cur2.r(R4).id = 6;
	parent2.r(R1).precise = true;
	cur2.st->parent = parent2.st;
	cur2.st->first_insn_idx = 2;
	parent2.st->first_insn_idx = 0;
	parent2.st->last_insn_idx = 1;
	env->cur_state = cur2.st;
	memset(env->bt.reg_masks, 0, sizeof(env->bt.reg_masks));
	// With r1 alone requested, id 5 brings in r2. If id 6 lingered from the first walk, r3 and r4
	// would be marked as well, which the last two checks rule out.
	env->bt.reg_masks[0] = 1U << R1;
	ASSERT_EQ(mark_chain_precision(env, -1), 0);
	EXPECT_TRUE(parent2.r(R2).precise);
	EXPECT_FALSE(parent2.r(R3).precise);
	EXPECT_FALSE(parent2.r(R4).precise);
	// The states are locals of this test, so the environment must not keep pointing at one.
	env->cur_state = nullptr;
	bpf_prog_free(fp);
}

TEST_F(verifier_prune, read_marks_climb_parents_once)
{
	struct bpf_reg_state grand = {}, parent = {}, reg = {};
	reg.parent = &parent;
	parent.parent = &grand;
	// The mark travels reg to parent to grand, two steps, because code below now depends on a
	// value that both older states merely passed on.
	ASSERT_EQ(mark_reg_read(env, &reg, reg.parent, REG_LIVE_READ32), 0);
	EXPECT_EQ(parent.live, (u32)REG_LIVE_READ32);
	EXPECT_EQ(grand.live, (u32)REG_LIVE_READ32);
	EXPECT_EQ(env->longest_mark_read_walk, 2u);

	// Reading R3 again marks nothing new: the walk stops at the first parent.
	env->longest_mark_read_walk = 0;
	ASSERT_EQ(mark_reg_read(env, &reg, reg.parent, REG_LIVE_READ32), 0);
	EXPECT_EQ(env->longest_mark_read_walk, 0u);

	// The wider read replaces the narrower one all the way up.
	ASSERT_EQ(mark_reg_read(env, &reg, reg.parent, REG_LIVE_READ64), 0);
	// Equality with READ64 alone shows that the narrower mark was removed, not just added to.
	EXPECT_EQ(parent.live, (u32)REG_LIVE_READ64);
	EXPECT_EQ(grand.live, (u32)REG_LIVE_READ64);
	EXPECT_EQ(env->longest_mark_read_walk, 2u);

	// A value written on this path was not the parent's.
	struct bpf_reg_state p2 = {}, r2 = {};
	r2.parent = &p2;
	// The write mark cuts the chain: the value read was made here, so p2 keeps no mark.
	r2.live = REG_LIVE_WRITTEN;
	ASSERT_EQ(mark_reg_read(env, &r2, r2.parent, REG_LIVE_READ64), 0);
	EXPECT_EQ(p2.live, 0u);
	// Another parent named explicitly is marked even so (propagation from a match).
	struct bpf_reg_state p3 = {};
	// The write mark stops the walk only when the given parent is the register's own link; p3 is
	// not, so its first step ignores it.
	ASSERT_EQ(mark_reg_read(env, &r2, &p3, REG_LIVE_READ64), 0);
	EXPECT_EQ(p3.live, (u32)REG_LIVE_READ64);

	// A finished state read again is a verifier defect.
	host_user_reset();
	ASSERT_EQ(bpf_vlog_init(&env->log, 1, (char __user *)HOST_USER_START, 4096), 0);
	struct bpf_reg_state done = {}, r3 = {};
	done.type = SCALAR_VALUE;
	// The constant 9 and the offset 2 are there to be recognised in the message checked below.
	done.var_off = tnum_const(9);
	done.off = 2;
	done.live = REG_LIVE_DONE;
	r3.parent = &done;
	EXPECT_EQ(mark_reg_read(env, &r3, r3.parent, REG_LIVE_READ64), -EFAULT);
	u32 sz;
	bpf_vlog_finalize(&env->log, &sz);
	EXPECT_EQ(std::string((const char *)HOST_USER_START), "verifier BUG type scalar var_off 9 off 2\n");
}

TEST_F(verifier_prune, precision_moves_through_moves_and_stops_at_constants)
{
	// r1 = 5; r2 = r1; if r2 > 3 goto +1: the prediction needs r2 exact.
	result r = load({mov64_imm(R1, 5), mov64_reg(R2, R1), jmp_imm(BPF_JGT, R2, 3, 1), mov64_imm(R0, 1),
			 mov64_imm(R0, 0), exit_insn()},
			ROOT, BPF_LOG_LEVEL2);
	EXPECT_EQ(r.err, 0) << r.log;
	// The walk skips the branch itself. At insn 1 the demand moves from r2 to its source r1, and
	// at insn 0 the constant satisfies it, so the mask is empty within the first state.
	EXPECT_NE(r.log.find("2: (25) if r2 > 0x3 goto pc+1\n"
			     "mark_precise: frame0: last_idx 2 first_idx 0 subseq_idx -1 \n"
			     "mark_precise: frame0: regs=r2 stack= before 1: (bf) r2 = r1\n"
			     "mark_precise: frame0: regs=r1 stack= before 0: (b7) r1 = 5\n"
			     "2: R2_w=5\n"),
		  std::string::npos)
		<< r.log;
	EXPECT_EQ(r.log.find("parent state"), std::string::npos) << "no older state needed";
}

TEST_F(verifier_prune, precision_through_a_spill_and_fill)
{
	// A context scalar bounded, spilled, filled and added to a map value pointer.
	prog p = {ldx(BPF_W, R1, R1, 8), jmp_imm(BPF_JGT, R1, 40, 7), stx(BPF_DW, R10, R1, -8),
		  ldx(BPF_DW, R3, R10, -8)};
	// This load takes two instruction slots, which is why the branch offset of 7 at insn 1 lands
	// on insn 9, the r0 = 0 of the second exit. The bound of 40 keeps the offset below the 48
	// given to the map.
	ld64(p, R2, 0, BPF_PSEUDO_MAP_VALUE);
	p.push_back(alu64_reg(BPF_ADD, R2, R3));
	p.push_back(ldx(BPF_B, R0, R2, 0));
	p.push_back(exit_insn());
	p.push_back(mov64_imm(R0, 0));
	p.push_back(exit_insn());
	result r = load(p, ROOT, BPF_LOG_LEVEL2);
	EXPECT_EQ(r.err, 0) << r.log;
	// Checked apart from the rest because this trace line goes on with the map value's address,
	// which the test cannot predict.
	EXPECT_NE(r.log.find("mark_precise: frame0: regs=r3 stack= before 4: (18) r2 = 0x"), std::string::npos)
		<< r.log;
	// The demand passes from r3 to slot fp-8 at the fill, from the slot to r1 at the store, stays
	// with r1 across the comparison, and ends at the load from the context.
	EXPECT_NE(r.log.find("mark_precise: frame0: regs=r3 stack= before 3: (79) r3 = *(u64 *)(r10 -8)\n"
			     "mark_precise: frame0: regs= stack=-8 before 2: (7b) *(u64 *)(r10 -8) = r1\n"
			     "mark_precise: frame0: regs=r1 stack= before 1: (25) if r1 > 0x28 goto pc+7\n"
			     "mark_precise: frame0: regs=r1 stack= before 0: (61) r1 = *(u32 *)(r1 +8)\n"),
		  std::string::npos)
		<< r.log;
}

int fake_gen_ld_abs(const struct bpf_insn *, struct bpf_insn *) { return 1; }

TEST_F(verifier_prune, precision_falls_back_where_the_flow_is_lost)
{
	{
		// r2, a stack pointer, stores; r2 - r10 makes it a scalar that r3 + r2
		// then needs exactly: the walk meets the store through r2.
		prog p = {mov64_reg(R2, R10), alu64_imm(BPF_ADD, R2, -8), raw(BPF_ST | BPF_MEM | BPF_DW, R2, 0, 0, 0),
			  alu64_reg(BPF_SUB, R2, R10), mov64_reg(R3, R10), alu64_reg(BPF_ADD, R3, R2),
			  mov64_imm(R0, 0), exit_insn()};
		result r = load(p, ROOT, BPF_LOG_LEVEL2);
		// A store whose address register is itself being tracked has no slot the walk can name, so
		// tracking gives up and marks older scalars wholesale.
		EXPECT_NE(r.log.find("mark_precise: frame0: regs=r2 stack= before 3: (1f) r2 -= r10\n"
				     "mark_precise: frame0: regs=r2 stack= before 2: (7a) *(u64 *)(r2 +0) = 0\n"
				     "mark_precise: frame0: falling back to forcing all scalars precise\n"),
			  std::string::npos)
			<< r.log;
	}
	{
		// A value the legacy packet load produced, then used as a stack offset.
		struct bpf_verifier_ops ops = *bpf_verifier_test_ops[TEST];
		// Changes a local copy so that the shared operations stay as they were; the table points
		// to the copy during this one load.
		ops.gen_ld_abs = fake_gen_ld_abs;
		const struct bpf_verifier_ops *saved = bpf_verifier_test_ops[TEST];
		bpf_verifier_test_ops[TEST] = &ops;
		prog p = {mov64_reg(R6, R1), raw(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0), jmp_imm(BPF_JGT, R0, 8, 4),
			  mov64_reg(R2, R10), alu64_imm(BPF_ADD, R2, -16), alu64_reg(BPF_ADD, R2, R0),
			  mov64_imm(R0, 0), exit_insn()};
		result r = load(p, ROOT, BPF_LOG_LEVEL2);
		// Restored right after the load, because ops goes out of scope at the end of this block.
		bpf_verifier_test_ops[TEST] = saved;
		EXPECT_NE(r.log.find("mark_precise: frame0: regs=r0 stack= before 1: (30) r0 = *(u8 *)skb[0]\n"
				     "mark_precise: frame0: falling back to forcing all scalars precise\n"),
			  std::string::npos)
			<< r.log;
	}
}

TEST_F(verifier_prune, an_unprivileged_loader_gets_no_walk)
{
	// The same program as in the constant test above, but here no chain is tracked: the P in
	// R1_w=P5 shows the scalar precise from the moment it is created.
	result r = load({mov64_imm(R1, 5), mov64_reg(R2, R1), jmp_imm(BPF_JGT, R2, 3, 1), mov64_imm(R0, 1),
			 mov64_imm(R0, 0), exit_insn()},
			NOBODY, BPF_LOG_LEVEL2, 1);
	EXPECT_EQ(r.err, 0) << r.log;
	EXPECT_EQ(r.log.find("mark_precise"), std::string::npos) << r.log;
	EXPECT_NE(r.log.find("R1_w=P5"), std::string::npos) << "every scalar is precise already: " << r.log;
}

// Backtracking steps on hand-set records: what the walk does at calls and exits.
class backtrack_steps : public verifier_prune {
protected:
	struct bpf_prog *fp = nullptr;
	// Prepares the environment for calling backtrack_insn without a full verifier run. The log is
	// opened at level 0 with no buffer, so traces are dropped. Use it once per test, as it
	// overwrites fp.
	void use(const prog &p)
	{
		fp = make(p);
		env->prog = fp;
		env->insn_aux_data = (struct bpf_insn_aux_data *)kcalloc(p.size(), sizeof(struct bpf_insn_aux_data),
									  GFP_KERNEL);
		env->bt.env = env;
		host_user_reset();
		ASSERT_EQ(bpf_vlog_init(&env->log, 0, nullptr, 0), 0);
	}
	void TearDown() override
	{
		kfree(env->insn_aux_data);
		if (fp) {
			kfree(fp->aux->func_info_aux);
			// Cleared once freed, so that releasing the program does not meet a stale pointer.
			fp->aux->func_info_aux = nullptr;
			bpf_prog_free(fp);
		}
		verifier_prune::TearDown();
	}
};

TEST_F(backtrack_steps, a_static_callee_keeps_r0_and_hands_arguments_to_the_caller)
{
	ktest_expect_warning("kernel/bpf/verifier_precision.cpp:");
	// 0: call +2 (subprogram at 3); 1: r0 += r6; 2: exit; 3: r0 = r1; 4: exit
	use({raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 2), alu64_reg(BPF_ADD, R0, R6), exit_insn(),
	     mov64_reg(R0, R1), exit_insn()});
	env->subprog_cnt = 2;
	// Subprogram 1 covers insns 3 and 4; the entry after the last one holds the program length, 5,
	// as its end.
	env->subprog_info[1].start = 3;
	env->subprog_info[2].start = 5;
	struct backtrack_state *bt = &env->bt;
	bt->frame = 0;
	bt->reg_masks[0] = 1U << R0 | 1U << R6;
	// Backwards from insn 1 into the callee's exit: R0 goes with the walk, R6 stays.
	ASSERT_EQ(backtrack_insn(env, 4, 1, bt), 0);
	EXPECT_EQ(bt->frame, 1u);
	EXPECT_EQ(bt->reg_masks[1], 1U << R0);
	EXPECT_EQ(bt->reg_masks[0], 1U << R6);
	ASSERT_EQ(backtrack_insn(env, 3, 4, bt), 0);
	EXPECT_EQ(bt->reg_masks[1], 1U << R1);
	// At the call R1 belongs to the caller.
	ASSERT_EQ(backtrack_insn(env, 0, 3, bt), 0);
	EXPECT_EQ(bt->frame, 0u);
	EXPECT_EQ(bt->reg_masks[0], 1U << R1 | 1U << R6);
	EXPECT_EQ(bt->reg_masks[1], 0u);

	// A callee slot cannot be followed into the caller; a callee R7 is a defect.
	bt->frame = 1;
	bt->stack_masks[1] = 1;
	// Unlike the defects below, this is an unsupported case, the kind of result that makes a full
	// walk fall back to marking older scalars.
	EXPECT_EQ(backtrack_insn(env, 0, 3, bt), -ENOTSUPP);
	bt->stack_masks[1] = 0;
	// A callee does not inherit R7 from its caller, so a demand for it that survives to the call
	// means a defining instruction was missed.
	bt->reg_masks[1] = 1U << R7;
	EXPECT_EQ(backtrack_insn(env, 0, 3, bt), -EFAULT);
	// Leaving frame 0 through a call has no caller.
	bt->frame = 0;
	bt->reg_masks[0] = 1U << R1;
	EXPECT_EQ(backtrack_insn(env, 0, 3, bt), -EFAULT);
	// Entering past the deepest frame.
	bt->frame = MAX_CALL_FRAMES - 1;
	bt->reg_masks[MAX_CALL_FRAMES - 1] = 1U << R0;
	EXPECT_EQ(backtrack_insn(env, 4, 1, bt), -EFAULT);
	bt->frame = 0;
	// A call destroys R1 to R5 in the caller, so nothing after it could have needed the old R2.
	bt->reg_masks[0] = 1U << R2;
	EXPECT_EQ(backtrack_insn(env, 4, 1, bt), -EFAULT) << "an argument register cannot cross an exit";
}

TEST_F(backtrack_steps, single_steps)
{
	ktest_expect_warning("kernel/bpf/verifier_precision.cpp:");
	prog p = {raw(BPF_JMP | BPF_CALL, 0, 0, 0, 1), raw(BPF_JMP | BPF_CALL, 0, 0, 0, 181), mov64_imm(R0, 0)};
	// Occupies insns 3 and 4, so the indirect load is 5, the move from R10 is 6 and the comparison
	// is 7; the idx values in the table rely on this.
	ld64(p, R3, 7);
	p.push_back(raw(BPF_LD | BPF_IND | BPF_W, 0, R2, 0, 4));
	p.push_back(alu64_reg(BPF_MOV, R4, R10));
	p.push_back(jmp_reg(BPF_JGT, R5, R6, 0));
	p.push_back(exit_insn());
	use(p);
	struct backtrack_state *bt = &env->bt;
	struct row {
		const char *what;
		// The instruction to undo and the one that ran after it. When subseq is idx + 1 the flow
		// was sequential; other values tell the walk that it came from elsewhere, such as insn 7
		// for the callback row.
		int idx, subseq;
		// The register mask is placed in the given frame, and after the step the frame may differ:
		// the callback row starts in frame 1 with R1 and ends in frame 0 with nothing demanded.
		u32 frame, regs_in;
		int err;
		u32 regs_out, frame_out;
	} rows[] = {
		{"a helper produces R0", 0, 1, 0, 1U << R0 | 1U << R6, 0, 1U << R6, 0},
		{"a helper reached from elsewhere still produces R0", 0, 4, 0, 1U << R0, 0, 0, 0},
		{"a helper's argument cannot be followed", 0, 1, 0, 1U << R2, -EFAULT, 1U << R2, 0},
		{"a callback-calling helper seen from its next instruction", 1, 2, 0, 1U << R0, 0, 0, 0},
		{"out of a callback body its arguments come from the helper", 1, 7, 1, 1U << R1, 0, 0, 0},
		{"a 64-bit constant ends the chain", 3, 5, 0, 1U << R3, 0, 0, 0},
		{"the second half of a 64-bit load does nothing", 4, 5, 0, 1U << R3, 0, 1U << R3, 0},
		{"a legacy indirect load cannot be followed", 5, 6, 0, 1U << R0, -ENOTSUPP, 0, 0},
		{"a move from the frame pointer ends the chain", 6, 7, 0, 1U << R4, 0, 0, 0},
		{"a register comparison ties both sides", 7, 8, 0, 1U << R5, 0, 1U << R5 | 1U << R6, 0},
	};
	for (const row &rw : rows) {
		// Rows that fail can leave demands behind, so the masks are cleared before each one.
		memset(bt->reg_masks, 0, sizeof(bt->reg_masks));
		memset(bt->stack_masks, 0, sizeof(bt->stack_masks));
		bt->frame = rw.frame;
		bt->reg_masks[rw.frame] = rw.regs_in;
		EXPECT_EQ(backtrack_insn(env, rw.idx, rw.subseq, bt), rw.err) << rw.what;
		EXPECT_EQ(bt->frame, rw.frame_out) << rw.what;
		EXPECT_EQ(bt->reg_masks[bt->frame], rw.regs_out) << rw.what;
		// With the current frame already checked, this shows that no demand was left in the other
		// of the first two frames.
		EXPECT_EQ(bt->reg_masks[0] | bt->reg_masks[1], rw.regs_out) << rw.what;
	}
}

TEST_F(backtrack_steps, a_global_callee_produces_only_r0)
{
	ktest_expect_warning("kernel/bpf/verifier_precision.cpp:");
	use({raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 2), alu64_reg(BPF_ADD, R0, R6), exit_insn(),
	     mov64_reg(R0, R1), exit_insn()});
	env->subprog_cnt = 2;
	env->subprog_info[1].start = 3;
	env->subprog_info[2].start = 5;
	// Ownership passes to the program's aux data, and the fixture's TearDown frees it.
	auto *aux = (struct bpf_func_info_aux *)kcalloc(2, sizeof(struct bpf_func_info_aux), GFP_KERNEL);
	aux[1].linkage = BTF_FUNC_GLOBAL;
	fp->aux->func_info_aux = aux;
	struct backtrack_state *bt = &env->bt;
	bt->reg_masks[0] = 1U << R0 | 1U << R6;
	// Insn 1 follows the call directly, so the body is stepped over: a global function is verified
	// on its own and returns an unknown scalar. R0 is satisfied and R6 stays in frame 0.
	ASSERT_EQ(backtrack_insn(env, 0, 1, bt), 0);
	EXPECT_EQ(bt->reg_masks[0], 1U << R6);
	// R3 does not survive a call, so a demand for it just after one is contradictory.
	bt->reg_masks[0] = 1U << R3;
	EXPECT_EQ(backtrack_insn(env, 0, 1, bt), -EFAULT);
}

TEST_F(backtrack_steps, a_global_function_argument_is_tracked_to_its_entry)
{
	ktest_expect_warning("kernel/bpf/verifier_precision.cpp:");
	// The global function alone: its entry checkpoint has no instruction before it.
	use({mov64_reg(R0, R1), alu64_imm(BPF_ADD, R0, 1), exit_insn(), mov64_reg(R0, R2), exit_insn()});
	env->bpf_capable = true;
	vstate entry(env), cur(env);
	// A non-zero subprogram number in the outermost frame is how a separately verified function is
	// recognised.
	entry.f()->subprogno = 1;
	cur.f()->subprogno = 1;
	set_scalar(&entry.r(R2), 0, 100, false);
	set_scalar(&cur.r(R2), 0, 100, false);
	set_scalar(&cur.r(R0), 0, 100, false);
	entry.st->first_insn_idx = 3;
	// The value -1 says that no instruction came before this checkpoint, which tells the walk it
	// has reached the function's entry.
	entry.st->last_insn_idx = (u32)-1;
	cur.st->first_insn_idx = 3;
	cur.st->parent = entry.st;
	env->cur_state = cur.st;
	env->insn_idx = 4;
	env->prog->insns[4] = exit_insn();
	// Undoing insn 3, r0 = r2, turns the request into one for R2, which is marked in the entry
	// state. What is left is an argument register at the entry of a global function, an accepted
	// end.
	ASSERT_EQ(mark_chain_precision(env, R0), 0);
	EXPECT_TRUE(entry.r(R2).precise);
	EXPECT_FALSE(cur.r(R2).precise) << "the current state is not marked";

	// Only scalars are tracked: asking for the frame pointer is misuse.
	EXPECT_EQ(mark_chain_precision(env, R10), -EFAULT);
	// In the main program the same walk is an internal error.
	entry.f()->subprogno = 0;
	// Has to be cleared again: were R2 still precise, the walk would stop at the entry state and
	// not reach the check for the main program.
	entry.r(R2).precise = false;
	EXPECT_EQ(mark_chain_precision(env, R0), -EFAULT);
	env->cur_state = nullptr;
}

TEST_F(verifier_prune, thirty_diamonds_verify_in_few_steps)
{
	// Each diamond tests one bit of an unknown scalar and may add 1 to r3. Nothing needs r3
	// exactly, so both arms match where they meet; without that, 30 branches would give 2^30 paths
	// through just 64 instructions.
	prog p = {ldx(BPF_W, R2, R1, 8), mov64_imm(R3, 0)};
	for (int k = 0; k < 30; k++) {
		p.push_back(jmp_imm(BPF_JSET, R2, 1 << (k % 31), 1));
		p.push_back(alu64_imm(BPF_ADD, R3, 1));
	}
	p.push_back(mov64_imm(R0, 0));
	p.push_back(exit_insn());
	for (kernel_cap_t caps : {ROOT, BPF_ONLY}) {
		result r = load(p, caps);
		EXPECT_EQ(r.err, 0) << r.log;
		EXPECT_GT(r.processed, 0u);
		EXPECT_LT(r.processed, 1000u) << r.log;
		EXPECT_NE(r.log.find(" total_states "), std::string::npos);
	}
}

TEST_F(verifier_prune, bounded_loops_end)
{
	// r0 = 0; do r0 += 1; while (r0 < 10). With the capability every round
	// is a new state. A loader without CAP_PERFMON also walks each
	// mispredicted exit speculatively; such a path meets its own earlier
	// speculative state again, and the walk ends there instead of piling
	// up speculative paths.
	prog loop = {mov64_imm(R0, 0), alu64_imm(BPF_ADD, R0, 1), jmp_imm(BPF_JLT, R0, 10, -2), exit_insn()};
	struct row {
		kernel_cap_t caps;
		int err;
		// An upper limit with room to spare: the plain walk takes 1 + 10 * 2 + 1 = 22
		// instructions.
		u32 most;
	} rows[] = {{ROOT, 0, 40}, {cap(CAP_BPF) | cap(CAP_PERFMON), 0, 40}, {BPF_ONLY, -EINVAL, 200}};
	for (const row &rw : rows) {
		result r = load(loop, rw.caps, 1, SYSCALL);
		EXPECT_EQ(r.err, rw.err) << r.log;
		EXPECT_LE(r.processed, rw.most) << r.log;
		if (rw.err)
			EXPECT_NE(r.log.find("infinite loop detected at insn 1\n"), std::string::npos) << r.log;
	}

	// Sixteen rounds over a context scalar whose body branches on it.
	prog ctx_loop = {ldx(BPF_W, R2, R1, 8), mov64_imm(R0, 0), mov64_imm(R3, 0),
			 jmp_imm(BPF_JSET, R2, 1, 1), alu64_imm(BPF_ADD, R0, 1), alu64_imm(BPF_RSH, R2, 1),
			 alu64_imm(BPF_ADD, R3, 1), jmp_imm(BPF_JLT, R3, 16, -5), mov64_imm(R0, 0), exit_insn()};
	result r = load(ctx_loop, ROOT);
	EXPECT_EQ(r.err, 0) << r.log;
	// Two choices in each of 16 rounds would make 65536 paths without merging. The counter r3 is
	// needed exactly and keeps rounds apart, but the two arms within a round can meet.
	EXPECT_LT(r.processed, 20000u) << r.log;
	r = load(ctx_loop, BPF_ONLY, BPF_LOG_STATS);
	EXPECT_NE(r.err, 0);
	// The limit shows that the load was refused for a reason found along the way and not by
	// running out of instructions.
	EXPECT_LT(r.processed, (u32)BPF_COMPLEXITY_LIMIT_INSNS) << "ended before the budget";

	// Without the capability a back-edge is refused before the walk.
	r = load(loop, NOBODY, 1, 1);
	EXPECT_EQ(r.err, -EINVAL);
	// The loop is found in the control flow graph, where insn 2 jumps back to 1, so its bound of
	// 10 rounds plays no part.
	EXPECT_NE(r.log.find("back-edge from insn 2 to 1\n"), std::string::npos) << r.log;
}

TEST_F(verifier_prune, precision_reaches_into_parent_states)
{
	// Each round's checkpoint at insn 1 holds the counter the next
	// comparison predicts from: the walk marks it there, then stops, since
	// the round before has it precise already.
	prog loop = {mov64_imm(R0, 0), alu64_imm(BPF_ADD, R0, 1), jmp_imm(BPF_JLT, R0, 10, -2), exit_insn()};
	result r = load(loop, ROOT, BPF_LOG_LEVEL2, SYSCALL);
	EXPECT_EQ(r.err, 0) << r.log;
	// The checkpoint holds 3 and the comparison sees 4. Its R0 already prints with P because the
	// mark is set before the line is written. The request stays open, so the walk goes on into the
	// older state, from insn 2 back towards 0.
	EXPECT_NE(r.log.find("2: (a5) if r0 < 0xa goto pc-2\n"
			     "mark_precise: frame0: last_idx 2 first_idx 1 subseq_idx -1 \n"
			     "mark_precise: frame0: regs=r0 stack= before 1: (07) r0 += 1\n"
			     "mark_precise: frame0: parent state regs=r0 stack=:  R0_rw=P3 R1=ctx(off=0,imm=0) R10=fp0\n"
			     "mark_precise: frame0: last_idx 2 first_idx 0 subseq_idx 1 \n"
			     "mark_precise: frame0: regs=r0 stack= before 2: (a5) if r0 < 0xa goto pc-2\n"),
		  std::string::npos)
		<< r.log;
	// Already precise in the parent: its bit is cleared and the walk ends there.
	EXPECT_NE(r.log.find("mark_precise: frame0: parent state regs= stack=:  R0_rw=P3 R1=ctx(off=0,imm=0) R10=fp0\n"
			     "2: R0_w=5\n"),
		  std::string::npos)
		<< r.log;
}

TEST_F(verifier_prune, the_previous_entry_is_the_newest_open_ancestor)
{
	// Parentheses give four copies of the instruction. The program length is also the number of
	// hash buckets, hence bucket[4].
	prog p(4, mov64_imm(R0, 0));
	struct bpf_prog *fp = make(p);
	env->prog = fp;
	struct bpf_verifier_state_list *bucket[4] = {};
	env->explored_states = bucket;
	struct {
		u32 insn, branches, dfs;
		int callsite;
	} rows[] = {{2, 1, 1, -1}, {2, 1, 2, 7}, {2, 1, 5, -1}, {2, 0, 1, -1}, {1, 1, 1, -1}};
	std::vector<struct bpf_verifier_state_list *> made;
	// Pushed oldest first: the list ends newest first, as checkpoints are kept.
	for (auto &rw : rows) {
		auto *sl = (struct bpf_verifier_state_list *)kzalloc(sizeof(struct bpf_verifier_state_list), GFP_KERNEL);
		sl->state.frame[0] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
		init_func_state(env, sl->state.frame[0], rw.callsite, 0, 0);
		sl->state.insn_idx = rw.insn;
		sl->state.branches = rw.branches;
		sl->state.dfs_depth = rw.dfs;
		// The bucket follows from the instruction and cur's call site of -1: insn 2 gives 1 and
		// insn 1 gives 2. The entry with call site 7 goes into the same bucket on purpose, so its
		// call site has to be compared.
		u32 b = (rw.insn ^ 0xffffffffU) % 4;
		sl->next = bucket[b];
		bucket[b] = sl;
		made.push_back(sl);
	}
	vstate cur(env);
	cur.st->dfs_depth = 3;
	EXPECT_EQ(find_prev_entry(env, cur.st, 2), &made[0]->state) << "deeper, closed and other call sites skipped";
	cur.st->dfs_depth = 6;
	// At depth 6 the entry at depth 5 qualifies, and being newer than the one at depth 1 it is met
	// first.
	EXPECT_EQ(find_prev_entry(env, cur.st, 2), &made[2]->state);
	cur.st->dfs_depth = 1;
	// An ancestor must be strictly shallower, so the entries at depth 1 do not qualify for a state
	// at depth 1.
	EXPECT_EQ(find_prev_entry(env, cur.st, 2), nullptr) << "not deeper than cur";
	for (auto *sl : made) {
		// Passing false keeps the state's own memory, which is embedded in the list entry and goes
		// with the kfree below.
		free_verifier_state(&sl->state, false);
		kfree(sl);
	}
	env->explored_states = nullptr;
	bpf_prog_free(fp);
}

TEST_F(verifier_prune, a_loop_that_never_changes_state_is_reported)
{
	// The offset of -1 makes insn 1 jump to itself, and since r0 is 0 the branch is taken on each
	// visit without changing a register.
	prog p = {mov64_imm(R0, 0), jmp_imm(BPF_JEQ, R0, 0, -1), exit_insn()};
	for (kernel_cap_t caps : {ROOT, BPF_ONLY}) {
		result r = load(p, caps, 1, SYSCALL);
		EXPECT_EQ(r.err, -EINVAL);
		// The checkpoint read R0 and needed it exact; the current state has
		// read nothing since it was stored.
		EXPECT_NE(r.log.find("1: (15) if r0 == 0x0 goto pc-1        ; R0=0\n"
				     "infinite loop detected at insn 1\n"
				     "cur state: R0=0 R1=ctx(off=0,imm=0) R10=fp0\n"
				     "old state: R0_rw=P0 R1=ctx(off=0,imm=0) R10=fp0\n"
				     "processed 9 insns"),
			  std::string::npos)
			<< r.log;
	}
	result r = load(p, NOBODY, 1, 1);
	EXPECT_EQ(r.err, -EINVAL);
	EXPECT_NE(r.log.find("back-edge from insn 1 to 1\n"), std::string::npos) << r.log;
}

TEST_F(verifier_prune, a_long_jump_history_forces_a_checkpoint)
{
	// Straight code of n jump points, then a prune point: no jump was
	// walked, so only the history's length can store a checkpoint.
	for (u32 n : {40u, 41u}) {
		prog p(n, mov64_imm(R0, 0));
		p.push_back(mov64_imm(R0, 0));
		p.push_back(exit_insn());
		struct bpf_prog *fp = make(p);
		fp->type = SYSCALL;
		env->prog = fp;
		env->bpf_capable = true;
		env->insn_aux_data = (struct bpf_insn_aux_data *)kcalloc(p.size(), sizeof(struct bpf_insn_aux_data),
									  GFP_KERNEL);
		env->explored_states = (struct bpf_verifier_state_list **)kcalloc(
			p.size(), sizeof(struct bpf_verifier_state_list *), GFP_KERNEL);
		// The walk is entered directly, without the passes of bpf_check that come first, so the
		// subprogram bounds and the instruction marks are filled in by hand.
		env->subprog_cnt = 1;
		env->subprog_info[1].start = (u32)p.size();
		for (u32 i = 0; i < n; i++)
			env->insn_aux_data[i].jmp_point = true;
		env->insn_aux_data[n].prune_point = true;
		env->total_states = 0;
		EXPECT_EQ(do_check_common(env, 0), 0);
		// The first n instructions are recorded in the history one by one. A length of 40 is still
		// tolerated and 41 is not, so the two runs sit on either side of the limit.
		EXPECT_EQ(env->total_states, n > 40 ? 1u : 0u) << n;
		kfree(env->explored_states);
		kfree(env->insn_aux_data);
		bpf_prog_free(fp);
		// Leaves no pointers to the freed arrays and no leftover counters for the second length or
		// for TearDown.
		memset(env, 0, sizeof(*env));
	}
}

} // namespace
