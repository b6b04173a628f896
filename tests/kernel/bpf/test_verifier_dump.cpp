// The verifier's state in the log: the frame line's notation for
// registers and stack slots, its alignment after an instruction, the
// source-line echo, and whole logs of small programs at both levels.
#include <regex>
#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/kcred.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/bpf_test_prog_type.h"
#include "support/kwarn.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/btf.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>
#include <arch/uaccess.h>

using namespace kbpf;

namespace {

constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3, R4 = 4, R5 = 5, R10 = 10;
// load() marks programs of type SYSCALL as sleepable and leaves those of type TEST without the
// flag.
constexpr u32 TEST = BPF_TEST_PROG_TYPE, SYSCALL = 31;
constexpr kernel_cap_t ROOT = cap(CAP_SYS_ADMIN);
constexpr unsigned long LOG_BUF = HOST_USER_START + 0x10000;
constexpr u32 LOG_SIZE = 0x10000;

// Shared by the whole suite: registers point at it directly, and its value size of 48 is the
// "vs=48" in the expected lines.
struct bpf_test_map value_map;

// Each test gets a zeroed env and one frame to fill by hand. The state printers write to env's
// log, and text() or line() takes out what was written since the last call. load() uses neither
// env nor frame: it sends a complete program through bpf_check.
class verifier_dump : public ::testing::Test {
protected:
	struct bpf_verifier_env *env = nullptr;
	struct bpf_func_state *frame = nullptr;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_process_boot();
		if (!current->files)
			current->files = dup_fd(&init_files, nullptr);
		bpf_test_prog_type_install();
		bpf_test_map_init(&value_map, 48);
		// The map has to be initialised before it is bound. The binding outlasts single tests and
		// is dropped by TearDownTestSuite with an empty list.
		bpf_test_bind_maps({&value_map.map});
	}
	static void TearDownTestSuite() { bpf_test_bind_maps({}); }
	void SetUp() override
	{
		env = (struct bpf_verifier_env *)kzalloc(sizeof(*env), GFP_KERNEL);
		frame = (struct bpf_func_state *)kzalloc(sizeof(*frame), GFP_KERNEL);
		// This sets up R10 as the frame pointer, which is why "R10=fp0" ends the register list of
		// a line that shows everything.
		init_func_state(env, frame, -1, 0, 0);
		log_on();
	}
	void TearDown() override
	{
		// Tests allocate stack and refs themselves and leave them to be freed here; for a test
		// that needs neither, both are still null and kfree ignores them.
		kfree(frame->stack);
		kfree(frame->refs);
		kfree(frame);
		kfree(env);
	}
	// Starts an empty level 1 log. Clearing env->log also resets its level and end position, so a
	// test that wants another level has to set it after this call, and positions saved earlier no
	// longer apply. A failed assertion returns from this helper but does not stop the test that
	// called it.
	void log_on()
	{
		host_user_reset();
		memset(&env->log, 0, sizeof(env->log));
		ASSERT_EQ(bpf_vlog_init(&env->log, 1, (char __user *)LOG_BUF, LOG_SIZE), 0);
	}
	std::string text()
	{
		u32 sz;
		bpf_vlog_finalize(&env->log, &sz);
		// The copy must be made before log_on(), which resets the user memory the text lives in.
		std::string s((const char *)LOG_BUF);
		log_on();
		return s;
	}
	// The line of the frame with everything shown.
	std::string line()
	{
		print_verifier_state(env, frame, true);
		return text();
	}
	// Slot i covers the eight bytes from fp-(i+1)*8 upwards, so six slots give 48 bytes, from fp-8
	// for slot 0 to fp-48 for slot 5. The old pointer is overwritten without being freed, so call
	// this once per test.
	void stack(int slots)
	{
		frame->stack = (struct bpf_stack_state *)kcalloc((size_t)slots, sizeof(struct bpf_stack_state), GFP_KERNEL);
		frame->allocated_stack = slots * BPF_REG_SIZE;
	}
	struct loaded {
		int err;
		std::string log;
	};
	loaded load(const prog &p, u32 level, u32 type = SYSCALL)
	{
		host_user_reset();
		struct bpf_prog *fp = make(p);
		fp->type = type;
		fp->aux->sleepable = type == SYSCALL;
		union bpf_attr attr = {};
		attr.prog_type = type;
		attr.log_level = level;
		attr.log_size = LOG_SIZE;
		attr.log_buf = LOG_BUF;
		int err;
		{
			// The credentials object lives for this block alone, so freeing the program and
			// flushing the work happen outside it.
			as_user who(0, 0, ROOT);
			err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), BPF_ATTR_SIZE);
		}
		bpf_prog_free(fp);
		flush_scheduled_work();
		return {err, std::string((const char *)LOG_BUF)};
	}
};

// Makes r a scalar in [lo, hi], imprecise and with matching known bits. Callers that want a
// pointer or a precise value change the fields afterwards, since this resets them.
void set_scalar(struct bpf_reg_state *r, u64 lo, u64 hi)
{
	// Clears the fields placed before parent; those from parent on keep their values. That is why
	// precise is reset by hand at the end, and otherwise a row that set it could leak into the
	// next use of the same register.
	memset(r, 0, __builtin_offsetof(struct bpf_reg_state, parent));
	r->type = SCALAR_VALUE;
	__mark_reg_unbounded(r);
	// The known bits are those above the highest bit in which lo and hi differ. For 1 and 10 that
	// is bit 3, giving value 0 and mask 0xf; for 0 and 40 it is bit 5, giving mask 0x3f.
	r->var_off = tnum_range(lo, hi);
	r->umin_value = lo;
	r->umax_value = hi;
	// Values below 2^31 are their own low halves, signed or not.
	if (hi <= 0x7fffffff) {
		r->u32_min_value = (u32)lo;
		r->u32_max_value = (u32)hi;
		r->s32_min_value = (s32)lo;
		r->s32_max_value = (s32)hi;
	}
	// The signed 64-bit bounds were left open above and are derived here from the unsigned ones
	// and the known bits.
	reg_bounds_sync(r);
	r->precise = false;
}

// The rows reuse R1 one after another, so each setter must first wipe what the previous one left,
// through set_scalar or __mark_reg_known_zero. Bounds that carry no news are left out: for 1 to 10
// the signed and 32-bit limits equal umin and umax, and a umin of 0 is dropped.
TEST_F(verifier_dump, register_notation)
{
	struct row {
		const char *what;
		void (*set)(struct bpf_reg_state *r);
		const char *want;
	};
	static const row rows[] = {
		{"a synchronised range says each bound once", [](struct bpf_reg_state *r) { set_scalar(r, 1, 10); },
		 " R1=scalar(umin=1,umax=10,var_off=(0x0; 0xf)) R10=fp0\n"},
		{"a precise constant", [](struct bpf_reg_state *r) {
			 set_scalar(r, 5, 5);
			 r->precise = true;
		 },
		 " R1=P5 R10=fp0\n"},
		{"a precise range", [](struct bpf_reg_state *r) {
			 set_scalar(r, 0, 3);
			 r->precise = true;
			 r->id = 4;
		 },
		 " R1=Pscalar(id=4,umax=3,var_off=(0x0; 0x3)) R10=fp0\n"},
		{"an unknown scalar", [](struct bpf_reg_state *r) { set_scalar(r, 0, ~0ULL); },
		 " R1=scalar() R10=fp0\n"},
		{"negative signed bounds", [](struct bpf_reg_state *r) {
			 set_scalar(r, 0, ~0ULL);
			 // The 32-bit signed bounds are set to the same values as the 64-bit ones, so they are
			 // not printed a second time.
			 r->smin_value = -4;
			 r->smax_value = 3;
			 r->s32_min_value = -4;
			 r->s32_max_value = 3;
		 },
		 " R1=scalar(smin=-4,smax=3) R10=fp0\n"},
		{"u32 bounds print signed", [](struct bpf_reg_state *r) {
			 set_scalar(r, 0, ~0ULL);
			 // As signed 32-bit numbers, 0x80000000 is -2147483648 and 0xfffffff0 is -16.
			 r->u32_min_value = 0x80000000U;
			 r->u32_max_value = 0xfffffff0U;
		 },
		 " R1=scalar(u32_min=-2147483648,u32_max=-16) R10=fp0\n"},
		{"a stack pointer", [](struct bpf_reg_state *r) {
			 __mark_reg_known_zero(r);
			 r->type = PTR_TO_STACK;
			 r->off = -16;
		 },
		 " R1=fp-16 R10=fp0\n"},
		{"a packet pointer", [](struct bpf_reg_state *r) {
			 __mark_reg_known_zero(r);
			 r->type = PTR_TO_PACKET;
			 r->off = 2;
			 r->range = 14;
			 r->id = 3;
		 },
		 " R1=pkt(id=3,off=2,r=14,imm=0) R10=fp0\n"},
		{"a map value", [](struct bpf_reg_state *r) {
			 __mark_reg_known_zero(r);
			 r->type = PTR_TO_MAP_VALUE;
			 r->map_ptr = &value_map.map;
		 },
		 " R1=map_value(off=0,ks=4,vs=48,imm=0) R10=fp0\n"},
		{"a referenced socket that may be null", [](struct bpf_reg_state *r) {
			 __mark_reg_known_zero(r);
			 r->type = (u32)PTR_TO_SOCKET | PTR_MAYBE_NULL;
			 r->id = 2;
			 r->ref_obj_id = 2;
		 },
		 " R1=sock_or_null(id=2,ref_obj_id=2,off=0,imm=0) R10=fp0\n"},
		{"sized memory names no map", [](struct bpf_reg_state *r) {
			 __mark_reg_known_zero(r);
			 r->type = PTR_TO_MEM;
			 r->mem_size = 16;
		 },
		 " R1=mem(off=0,imm=0) R10=fp0\n"},
		{"a variable map value offset", [](struct bpf_reg_state *r) {
			 // set_scalar has to come first because it resets type and off. The result is a
			 // pointer with a fixed offset of 8 plus a variable part from 0 to 40, and the line
			 // shows the two separately instead of adding them up.
			 set_scalar(r, 0, 40);
			 r->type = PTR_TO_MAP_VALUE;
			 r->map_ptr = &value_map.map;
			 r->off = 8;
		 },
		 " R1=map_value(off=8,ks=4,vs=48,umax=40,var_off=(0x0; 0x3f)) R10=fp0\n"},
	};
	for (const row &rw : rows) {
		rw.set(&frame->regs[R1]);
		EXPECT_EQ(line(), rw.want) << rw.what;
	}
}

// Both read widths print the same r, and the letters keep the order r, w, D. A register without
// any mark gets no underscore.
TEST_F(verifier_dump, liveness_letters)
{
	struct {
		u32 live;
		const char *want;
	} rows[] = {{REG_LIVE_NONE, " R1=7"},
		    {REG_LIVE_READ32, " R1_r=7"},
		    {REG_LIVE_WRITTEN, " R1_w=7"},
		    {REG_LIVE_DONE, " R1_D=7"},
		    {REG_LIVE_READ64 | REG_LIVE_WRITTEN | REG_LIVE_DONE, " R1_rwD=7"}};
	set_scalar(&frame->regs[R1], 7, 7);
	for (auto &rw : rows) {
		frame->regs[R1].live = rw.live;
		EXPECT_EQ(line(), std::string(rw.want) + " R10=fp0\n");
	}
}

TEST_F(verifier_dump, stack_slots_refs_and_callbacks)
{
	// The lookups of unknown kinds further down raise a warning from this source file, which is
	// announced here in advance.
	ktest_expect_warning("kernel/bpf/verifier_dump.cpp:");
	stack(6);
	// fp-8: bytes of every kind (the last decides: not a spill).
	const u8 kinds[8] = {STACK_INVALID, STACK_SPILL, STACK_MISC, STACK_ZERO, STACK_DYNPTR, STACK_ITER, STACK_MISC,
			     STACK_MISC};
	// The bytes print in array order, one letter each: ? for invalid, r for spill, m for misc, 0
	// for zero, d for dynptr and i for iterator.
	memcpy(frame->stack[0].slot_type, kinds, 8);
	// fp-16: a spilled constant; fp-24: a spilled context pointer.
	memset(frame->stack[1].slot_type, STACK_SPILL, 8);
	set_scalar(&frame->stack[1].spilled_ptr, 3, 3);
	frame->stack[1].spilled_ptr.precise = true;
	// The letter after a slot's name comes from the liveness of the register stored in it, hence
	// "fp-16_w".
	frame->stack[1].spilled_ptr.live = REG_LIVE_WRITTEN;
	memset(frame->stack[2].slot_type, STACK_SPILL, 8);
	__mark_reg_known_zero(&frame->stack[2].spilled_ptr);
	frame->stack[2].spilled_ptr.type = PTR_TO_CTX;
	// fp-40..fp-33 and fp-48..fp-41: a local dynptr, one entry for the pair.
	memset(frame->stack[3].slot_type, STACK_DYNPTR, 8);
	memset(frame->stack[4].slot_type, STACK_DYNPTR, 8);
	frame->stack[3].spilled_ptr.dynptr.type = 1;
	frame->stack[3].spilled_ptr.dynptr.first_slot = true;
	frame->stack[4].spilled_ptr.dynptr.type = 1;
	// The pair is labelled and marked from its lower half: slot 4 is fp-40, and its read mark
	// gives "fp-40_r". Changing the type in slot 4 alone, as done below, is enough to change the
	// printed kind.
	frame->stack[4].spilled_ptr.live = REG_LIVE_READ64;
	frame->refs = (struct bpf_reference_state *)kcalloc(3, sizeof(struct bpf_reference_state), GFP_KERNEL);
	// Entry 1 keeps id 0 and is skipped, so three acquired references print as "refs=3,5".
	frame->refs[0].id = 3;
	frame->refs[2].id = 5;
	frame->acquired_refs = 3;
	frame->in_callback_fn = true;
	EXPECT_EQ(line(), " R10=fp0 fp-8=?rm0dimm fp-16_w=P3 fp-24=ctx fp-40_r=dynptr_local refs=3,5 cb\n");

	// A referenced dynptr names its reference; an unknown kind warns once.
	frame->stack[4].spilled_ptr.dynptr.type = 2;
	frame->stack[4].spilled_ptr.ref_obj_id = 9;
	frame->in_callback_fn = false;
	frame->in_async_callback_fn = true;
	// A count of zero hides the references; the array itself stays allocated until TearDown.
	frame->acquired_refs = 0;
	memset(frame->stack[0].slot_type, STACK_INVALID, 8);
	memset(frame->stack[1].slot_type, STACK_INVALID, 8);
	memset(frame->stack[2].slot_type, STACK_INVALID, 8);
	EXPECT_EQ(line(), " R10=fp0 fp-40_r=dynptr_ringbuf(ref_id=9) async_cb\n");
	// Two of the three lookups below are out of range, so at most two warnings may be added. Fewer
	// is fine, because a place that warns once may have done so earlier.
	unsigned int warnings = ktest_warning_count();
	EXPECT_STREQ(dynptr_type_str(5), "<unknown>");
	EXPECT_STREQ(iter_state_str(3), "<unknown>");
	EXPECT_STREQ(iter_state_str(2), "drained");
	EXPECT_LE(ktest_warning_count(), warnings + 2);

	// An iterator prints at its referenced slot only.
	memset(frame->stack[3].slot_type, STACK_INVALID, 8);
	memset(frame->stack[4].slot_type, STACK_INVALID, 8);
	memset(frame->stack[0].slot_type, STACK_ITER, 8);
	memset(frame->stack[1].slot_type, STACK_ITER, 8);
	frame->stack[1].spilled_ptr.ref_obj_id = 6;
	frame->stack[1].spilled_ptr.live = 0;
	frame->stack[1].spilled_ptr.iter.btf = nullptr;
	// The state sits above the 30 depth bits: 1 shifted by 30 is "active", and the low bits give a
	// depth of 3.
	frame->stack[1].spilled_ptr.iter.state_depth = 1U << 30 | 3;
	frame->stack[0].spilled_ptr.ref_obj_id = 0;
	frame->in_async_callback_fn = false;
	EXPECT_EQ(line(), " R10=fp0 fp-16=iter_<invalid>(ref_id=6,state=active,depth=3)\n");
}

// Printing with false shows what is marked as scratched and clears the marks, so an immediate
// second print has nothing left to show. The prefix appears for a frame number other than 0 even
// when no item follows it.
TEST_F(verifier_dump, only_scratched_items_and_the_frame_prefix)
{
	set_scalar(&frame->regs[R3], 4, 4);
	frame->frameno = 1;
	// A fresh frame has everything scratched.
	print_verifier_state(env, frame, false);
	EXPECT_EQ(text(), " frame1: R3=4 R10=fp0\n");
	print_verifier_state(env, frame, false);
	EXPECT_EQ(text(), " frame1:\n") << "nothing changed since";
	mark_reg_scratched(env, R3);
	print_verifier_state(env, frame, false);
	EXPECT_EQ(text(), " frame1: R3=4\n");
	frame->frameno = 0;
	print_verifier_state(env, frame, false);
	EXPECT_EQ(text(), "\n");
}

// The state starts at column 38 when the instruction leaves room for it: p = 13 means 12
// characters and 26 blanks, p = 36 means 35 and 3. With p = 37 too little room is left, so it
// moves eight columns on, 36 + 10 = 46.
TEST_F(verifier_dump, state_after_an_instruction_is_aligned)
{
	// p is the printed length of the instruction with its newline.
	struct {
		u32 p, pad;
	} rows[] = {{13, 26}, {37, 10}, {36, 3}, {15, 24}};
	for (auto rw : rows) {
		std::string insn(rw.p - 1, 'x');
		bpf_verifier_log_write(env, "%s\n", insn.c_str());
		// Equal positions tell print_insn_state that nothing was logged since the instruction, so
		// the state replaces the newline and continues that line. This must be saved again for
		// each row because text() restarts the log.
		env->prev_log_pos = env->log.end_pos;
		env->prev_insn_print_pos = rw.p;
		// The previous print cleared the mark on R10, and without a new one there would be no
		// state to print.
		mark_reg_scratched(env, R10);
		print_insn_state(env, frame);
		EXPECT_EQ(text(), insn + std::string(rw.pad, ' ') + "; R10=fp0\n") << rw.p;
	}
	// Something logged in between: the state takes a line of its own.
	env->insn_idx = 7;
	bpf_verifier_log_write(env, "abc\n");
	// The position is saved before "more" is logged, so it no longer matches the end of the log,
	// and the state gets its own line starting with insn_idx.
	env->prev_log_pos = env->log.end_pos;
	env->prev_insn_print_pos = 4;
	bpf_verifier_log_write(env, "more\n");
	mark_reg_scratched(env, R10);
	print_insn_state(env, frame);
	EXPECT_EQ(text(), "abc\nmore\n7: R10=fp0\n");
}

// Attaches a program with two source lines to env. In strings, offset 1 starts the indented "x =
// 1;" and offset 11 starts "return 0;". The records tie them to instructions 0 and 2, so
// instruction 1 still belongs to the first line. env merely borrows the program, which goes away
// with this object.
struct line_fixture {
	struct btf btf = {};
	struct bpf_prog *fp;
	static constexpr char strings[] = "\0  \tx = 1;\0return 0;";
	line_fixture(struct bpf_verifier_env *env, const prog &p)
	{
		btf.strings = strings;
		btf.hdr.str_len = sizeof(strings);
		fp = make(p);
		fp->type = SYSCALL;
		auto *li = (struct bpf_line_info *)kcalloc(2, sizeof(struct bpf_line_info), GFP_KERNEL);
		li[0] = {0, 0, 1, 0};
		li[1] = {2, 0, 11, 0};
		fp->aux->linfo = li;
		fp->aux->nr_linfo = 2;
		fp->aux->btf = &btf;
		env->prog = fp;
	}
	~line_fixture()
	{
		// btf is a member of this fixture and not an allocation of its own, so it is detached
		// before the program is freed.
		fp->aux->btf = nullptr;
		bpf_prog_free(fp);
	}
};

TEST_F(verifier_dump, source_lines_are_echoed_once)
{
	line_fixture lf(env, {mov64_imm(R0, 0), mov64_imm(R1, 1), exit_insn()});
	// Instruction 1 shares its source line with 0, the second call for 2 repeats the last line,
	// and 3 lies past the end of the three-instruction program, so three of the five calls print
	// nothing.
	verbose_linfo(env, 0, "%d: ", 0);
	verbose_linfo(env, 1, "%d: ", 1);
	verbose_linfo(env, 2, "%d: ", 2);
	verbose_linfo(env, 2, "%d: ", 2);
	verbose_linfo(env, 3, "%d: ", 3);
	EXPECT_EQ(text(), "0: x = 1;\n2: return 0;\n");
	// prev_linfo survives text(), so it is cleared by hand; if it is still null after the call,
	// the echo stopped before recording a line.
	env->prev_linfo = nullptr;
	env->log.level = 0;
	verbose_linfo(env, 0, "%d: ", 0);
	EXPECT_EQ(env->prev_linfo, nullptr) << "no log, no echo";
}

// Calls the instruction walk directly with just the parts of env it needs here. The walk sets up
// its own state instead of using the fixture's frame, which is where "R1=ctx" comes from.
TEST_F(verifier_dump, the_walk_echoes_lines_before_their_instructions)
{
	line_fixture lf(env, {mov64_imm(R0, 0), mov64_imm(R1, 1), exit_insn()});
	env->log.level = BPF_LOG_LEVEL2;
	env->bpf_capable = true;
	// Both arrays have one entry for each of the three instructions.
	env->insn_aux_data = (struct bpf_insn_aux_data *)kcalloc(3, sizeof(struct bpf_insn_aux_data), GFP_KERNEL);
	env->explored_states = (struct bpf_verifier_state_list **)kcalloc(3, sizeof(void *), GFP_KERNEL);
	env->subprog_cnt = 1;
	// The entry after the last subprogram marks where that one ends, here at the program length of
	// 3.
	env->subprog_info[1].start = 3;
	EXPECT_EQ(do_check_common(env, 0), 0);
	EXPECT_EQ(text(), "0: R1=ctx(off=0,imm=0) R10=fp0\n"
			  "; x = 1;\n"
			  "0: (b7) r0 = 0                        ; R0_w=0\n"
			  "1: (b7) r1 = 1                        ; R1_w=1\n"
			  "; return 0;\n"
			  "2: (95) exit\n");
	kfree(env->explored_states);
	kfree(env->insn_aux_data);
}

TEST_F(verifier_dump, golden_logs)
{
	struct row {
		const char *what;
		prog p;
		u32 level, type;
		int err;
		const char *log;
	};
	// The jump at 1 skips seven slots and lands on 9, counting the 64-bit load as slots 4 and 5.
	// On the path that falls through, the index is at most 40, so the one-byte read stays inside
	// the 48-byte value.
	prog spill = {ldx(BPF_W, R1, R1, 8), jmp_imm(BPF_JGT, R1, 40, 7), stx(BPF_DW, R10, R1, -8),
		      ldx(BPF_DW, R3, R10, -8)};
	ld64(spill, R2, 0, BPF_PSEUDO_MAP_VALUE);
	for (auto i : {alu64_reg(BPF_ADD, R2, R3), ldx(BPF_B, R0, R2, 0), exit_insn(), mov64_imm(R0, 0), exit_insn()})
		spill.push_back(i);
	// In the first row R2 is known to be 5, so "> 4" is always taken and instruction 4 is never
	// visited: 0, 1, 2, 3 and 5 make the 5 processed. In the last row the first path takes 11
	// steps, the one from 5 to 7 takes 3 and the one from 7 to 9 takes 1, since a step that ends
	// in "safe" counts too, which makes 15.
	const row rows[] = {
		{"a spilled constant used as an address, level 1",
		 {mov64_imm(R1, 5), stx(BPF_DW, R10, R1, -16), ldx(BPF_DW, R2, R10, -16), jmp_imm(BPF_JGT, R2, 4, 1),
		  exit_insn(), ldx(BPF_B, R3, R2, 0), exit_insn()},
		 1,
		 SYSCALL,
		 -EACCES,
		 "0: R1=ctx(off=0,imm=0) R10=fp0\n"
		 "0: (b7) r1 = 5                        ; R1_w=5\n"
		 "1: (7b) *(u64 *)(r10 -16) = r1        ; R1_w=5 R10=fp0 fp-16_w=5\n"
		 "2: (79) r2 = *(u64 *)(r10 -16)        ; R2_w=5 R10=fp0 fp-16_w=5\n"
		 "3: (25) if r2 > 0x4 goto pc+1         ; R2_w=5\n"
		 "5: (71) r3 = *(u8 *)(r2 +0)\n"
		 "R2 invalid mem access 'scalar'\n"
		 "processed 5 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0\n"},
		{"a bounded context scalar through the stack into a map value, level 2", spill, BPF_LOG_LEVEL2, TEST, 0,

		 "0: R1=ctx(off=0,imm=0) R10=fp0\n"
		 "0: (61) r1 = *(u32 *)(r1 +8)          ; R1_w=scalar(umax=4294967295,var_off=(0x0; 0xffffffff))\n"
		 "1: (25) if r1 > 0x28 goto pc+7        ; R1_w=scalar(umax=40,var_off=(0x0; 0x3f))\n"
		 "2: (7b) *(u64 *)(r10 -8) = r1         ; R1_w=scalar(umax=40,var_off=(0x0; 0x3f)) R10=fp0 fp-8_w=\n"
		 "3: (79) r3 = *(u64 *)(r10 -8)         ; R3_w=scalar(umax=40,var_off=(0x0; 0x3f)) R10=fp0 fp-8_w=\n"
		 "4: (18) r2 = ADDR               ; R2_w=map_value(off=0,ks=4,vs=48,imm=0)\n"
		 "6: (0f) r2 += r3\n"
		 "mark_precise: frame0: last_idx 6 first_idx 0 subseq_idx -1 \n"
		 "mark_precise: frame0: regs=r3 stack= before 4: (18) r2 = ADDR\n"
		 "mark_precise: frame0: regs=r3 stack= before 3: (79) r3 = *(u64 *)(r10 -8)\n"
		 "mark_precise: frame0: regs= stack=-8 before 2: (7b) *(u64 *)(r10 -8) = r1\n"
		 "mark_precise: frame0: regs=r1 stack= before 1: (25) if r1 > 0x28 goto pc+7\n"
		 "mark_precise: frame0: regs=r1 stack= before 0: (61) r1 = *(u32 *)(r1 +8)\n"
		 "7: R2_w=map_value(off=0,ks=4,vs=48,umax=40,var_off=(0x0; 0x3f),s32_max=63,u32_max=63) R3_w=scalar(umax=40,var_off=(0x0; 0x3f))\n"
		 "7: (71) r0 = *(u8 *)(r2 +0)           ; R0_w=scalar(umax=255,var_off=(0x0; 0xff)) R2_w=map_value(off=0,ks=4,vs=48,umax=40,var_off=(0x0; 0x3f),s32_max=63,u32_max=63)\n"
		 "8: (95) exit\n"
		 "\n"
		 "from 1 to 9: R1=scalar(umin=41,umax=4294967295,var_off=(0x0; 0xffffffff)) R10=fp0\n"
		 "9: R1=scalar(umin=41,umax=4294967295,var_off=(0x0; 0xffffffff)) R10=fp0\n"
		 "9: (b7) r0 = 0                        ; R0_w=0\n"
		 "10: (95) exit\n"
		 "processed 10 insns (limit 1000000) max_states_per_insn 0 total_states 1 peak_states 1 mark_read 0\n"},
		{"two branches that meet where a checkpoint covers both, level 2",
		 {ldx(BPF_W, R2, R1, 8), mov64_imm(R0, 0), mov64_imm(R3, 0), mov64_imm(R4, 0), mov64_imm(R5, 0),
		  jmp_imm(BPF_JGT, R2, 3, 1), mov64_imm(R3, 1), jmp_imm(BPF_JGT, R2, 5, 1), mov64_imm(R4, 1),
		  mov64_imm(R0, 0), exit_insn()},
		 BPF_LOG_LEVEL2,
		 TEST,
		 0,

		 "0: R1=ctx(off=0,imm=0) R10=fp0\n"
		 "0: (61) r2 = *(u32 *)(r1 +8)          ; R1=ctx(off=0,imm=0) R2_w=scalar(umax=4294967295,var_off=(0x0; 0xffffffff))\n"
		 "1: (b7) r0 = 0                        ; R0_w=0\n"
		 "2: (b7) r3 = 0                        ; R3_w=0\n"
		 "3: (b7) r4 = 0                        ; R4_w=0\n"
		 "4: (b7) r5 = 0                        ; R5_w=0\n"
		 "5: (25) if r2 > 0x3 goto pc+1         ; R2_w=scalar(umax=3,var_off=(0x0; 0x3))\n"
		 "6: (b7) r3 = 1                        ; R3_w=1\n"
		 "7: (25) if r2 > 0x5 goto pc+1\n"
		 "mark_precise: frame0: last_idx 7 first_idx 0 subseq_idx -1 \n"
		 "mark_precise: frame0: regs=r2 stack= before 6: (b7) r3 = 1\n"
		 "mark_precise: frame0: regs=r2 stack= before 5: (25) if r2 > 0x3 goto pc+1\n"
		 "mark_precise: frame0: regs=r2 stack= before 4: (b7) r5 = 0\n"
		 "mark_precise: frame0: regs=r2 stack= before 3: (b7) r4 = 0\n"
		 "mark_precise: frame0: regs=r2 stack= before 2: (b7) r3 = 0\n"
		 "mark_precise: frame0: regs=r2 stack= before 1: (b7) r0 = 0\n"
		 "mark_precise: frame0: regs=r2 stack= before 0: (61) r2 = *(u32 *)(r1 +8)\n"
		 "7: R2_w=scalar(umax=3,var_off=(0x0; 0x3))\n"
		 "8: (b7) r4 = 1                        ; R4=1\n"
		 "9: (b7) r0 = 0                        ; R0_w=0\n"
		 "10: (95) exit\n"
		 "\n"
		 "from 5 to 7: R0_w=0 R1=ctx(off=0,imm=0) R2_w=scalar(umin=4,umax=4294967295,var_off=(0x0; 0xffffffff)) R3_w=0 R4_w=0 R5_w=0 R10=fp0\n"
		 "7: R0_w=0 R1=ctx(off=0,imm=0) R2_w=scalar(umin=4,umax=4294967295,var_off=(0x0; 0xffffffff)) R3_w=0 R4_w=0 R5_w=0 R10=fp0\n"
		 "7: (25) if r2 > 0x5 goto pc+1         ; R2_w=scalar(umin=4,umax=5,var_off=(0x4; 0x1))\n"
		 "8: (b7) r4 = 1\n"
		 "9: safe\n"
		 "\n"
		 "from 7 to 9: safe\n"
		 "processed 15 insns (limit 1000000) max_states_per_insn 0 total_states 1 peak_states 1 mark_read 0\n"},
	};
	// The address is masked but the blanks after it are not, so the expected text also depends on
	// how many digits the address prints with.
	for (const row &rw : rows) {
		auto r = load(rw.p, rw.level, rw.type);
		EXPECT_EQ(r.err, rw.err) << rw.what;
		// A map value's address is the run's own.
		EXPECT_EQ(std::regex_replace(r.log, std::regex("r2 = 0x[0-9a-f]+"), "r2 = ADDR"), rw.log) << rw.what;
	}
}

} // namespace
