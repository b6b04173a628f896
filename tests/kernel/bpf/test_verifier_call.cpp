// Programs with functions through the verifier's entry: call frames and
// their limits, global functions checked from a loaded prototype blob,
// and the pieces underneath on hand-set states: function models, the
// argument slots of attach targets, prototype matching of extensions,
// memory arguments, callbacks, and the per-function JIT split.
#include "ktest.h"
#include "support/kbtf.h"
#include "support/bpf_verifier_fixture.h"
#include "support/bpf_test_prog_type.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/btf.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

using namespace kbpf;
using namespace kbpf_verifier;

namespace {

constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3, R6 = 6, R7 = 7, R8 = 8, FP = 10;
constexpr u32 SYSCALL = 31;

// A pseudo call's target counts from the instruction after the call: a call at i with immediate n
// enters i + n + 1. So call_sub(1) at 0 enters 2, and call_sub(-1) at 0 enters 0 itself.
constexpr struct bpf_insn call_sub(s32 imm) { return raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, imm); }
constexpr struct bpf_insn st_dw(u8 dst, s16 off, s32 imm) { return raw(BPF_ST | BPF_MEM | BPF_DW, dst, 0, off, imm); }

// Hand-writes the function table for tests that skip the verifier's own discovery. Starts must
// ascend from 0. The extra entry past the last function holds the instruction count, so a
// function's end is the next entry's start: {0, 2} over four instructions gives 0..1 and 2..3.
void set_subprogs(struct bpf_verifier_env *env, const std::vector<u32> &starts)
{
	env->subprog_cnt = (u32)starts.size();
	for (size_t i = 0; i < starts.size(); i++)
		env->subprog_info[i].start = starts[i];
	env->subprog_info[starts.size()].start = env->prog->insn_count;
}

// The prototypes the global-function rows name, by FUNC id.
struct protos {
	u32 main, gf, gp, gv, g6, sf, gs, gfn;
	std::string blob;
};

// Types are numbered as they are added, so a type must exist before another names it, and the ids
// kept here are valid only for this blob. The linkage given to w.func decides how the verifier
// treats the function: global ones are checked from their prototype, static ones from their calls.
protos make_protos()
{
	btfw::writer w;
	u32 i = w.int_("int", 4, 32);
	u32 main_proto = w.func_proto(i, {});
	protos p;
	p.main = w.func("main", main_proto, BTF_FUNC_GLOBAL);
	p.gf = w.func("gf", w.func_proto(i, {{"a", i}}), BTF_FUNC_GLOBAL);
	// Member offsets are in bits, the size in bytes: z at bit 64 is byte 8, and its 4 bytes end
	// exactly at 12. The rows that read at 8 and at 9 rely on this.
	u32 s = w.struct_("s", 12, {{"x", i, 0}, {"y", i, 32}, {"z", i, 64}});
	p.gp = w.func("gp", w.func_proto(i, {{"p", w.ptr(s)}}), BTF_FUNC_GLOBAL);
	p.gv = w.func("gv", w.func_proto(0, {}), BTF_FUNC_GLOBAL);
	// Six parameters, one more than the five argument registers R1 to R5 can carry.
	p.g6 = w.func("g6", w.func_proto(i, {{"a", i}, {"b", i}, {"c", i}, {"d", i}, {"e", i}, {"f", i}}),
		      BTF_FUNC_GLOBAL);
	p.sf = w.func("sf", w.func_proto(i, {{"a", i}}), BTF_FUNC_STATIC);
	// A struct by value, and a pointer to a function: neither has a register form.
	p.gs = w.func("gs", w.func_proto(i, {{"v", s}}), BTF_FUNC_GLOBAL);
	p.gfn = w.func("gfn", w.func_proto(i, {{"fn", w.ptr(main_proto)}}), BTF_FUNC_GLOBAL);
	p.blob = w.blob();
	return p;
}

class verifier_call : public btf_test {
protected:
	// Built anew for each test object. SetUp loads its blob, so the ids in types and the object
	// behind btf_fd belong together; a test that mixes ids from another writer would name the
	// wrong types.
	protos types = make_protos();
	int btf_fd = -1;
	void SetUp() override
	{
		btf_test::SetUp();
		btf_fd = (int)load(types.blob);
		ASSERT_GE(btf_fd, 0) << log_text();
	}
	// A load of p whose second function starts at sub_start and has the type sub_type.
	kbpf_verifier::load with_funcs(const prog &p, u32 sub_start, u32 sub_type, kernel_cap_t caps = BPF_ONLY)
	{
		// The qualified name is needed here: in this class plain load is the call SetUp uses to
		// load a blob, not the structure describing a program load.
		kbpf_verifier::load l;
		l.insns = p;
		l.sleepable = true;
		l.caps = caps;
		l.prog_btf_fd = btf_fd;
		// One record per function, in instruction order, with the first at 0. sub_start has to be
		// the exact target of the call in p, and the count below has to agree with the records
		// added, so a test that edits func_info must also edit the count.
		add_func_info(l.func_info, 0, types.main);
		add_func_info(l.func_info, sub_start, sub_type);
		l.func_info_cnt = 2;
		return l;
	}
};

// main -> f1 -> ... -> f(depth - 1): each function calls the next, the last returns 0.
prog call_chain(u32 depth)
{
	// Each caller takes two instructions, so the call at 2i with immediate 1 lands on 2i + 2, the
	// next function. Depth 8 gives seven call pairs and the final pair, 16 instructions. Writing
	// the bound as i + 1 < depth avoids an unsigned wrap at depth 0.
	prog p;
	for (u32 i = 0; i + 1 < depth; i++) {
		p.push_back(call_sub(1));
		p.push_back(exit_insn());
	}
	p.push_back(mov64_imm(R0, 0));
	p.push_back(exit_insn());
	return p;
}

// Whole programs go through the verifier's entry, and both the error and the last log line must
// match exactly. The stack rows sit around the 512-byte limit for a call chain: 256 + 256 = 512 is
// accepted, 256 + 288 = 544 is refused.
TEST_F(verifier_call, frames)
{
	// Two rows lean on exact tracking. In "callee's result returned" the call at 0 enters 5, which
	// returns 7; the jump at 1 then skips a load through a plain number, so the program passes
	// only if the caller's R0 is known to be 7. In the last row R1 is fp-8, so reading at +8
	// touches offset 0, just above the frame.
	struct row {
		const char *name;
		prog insns;
		int err;
		const char *last;
	} rows[] = {
		{"eight frames", call_chain(8), 0, ""},
		// The walk meets the ninth frame before the static walk could.
		{"a call from the eighth frame", call_chain(9), -E2BIG, "the call stack of 9 frames is too deep"},
		{"256 bytes calling 288",
		 {st_dw(FP, -256, 0), call_sub(1), exit_insn(), st_dw(FP, -288, 0), mov64_imm(R0, 0), exit_insn()},
		 -EACCES, "combined stack size of 2 calls is 544. Too large"},
		{"256 bytes calling 256",
		 {st_dw(FP, -256, 0), call_sub(1), exit_insn(), st_dw(FP, -256, 0), mov64_imm(R0, 0), exit_insn()}, 0,
		 ""},
		{"stack pointer returned", {call_sub(1), exit_insn(), mov64_reg(R0, FP), exit_insn()}, -EINVAL,
		 "cannot return stack pointer to the caller"},
		// The callee's result is the caller's R0 and the caller's argument registers are gone.
		{"caller's R1 after the call", {mov64_imm(R1, 5), call_sub(2), mov64_reg(R0, R1), exit_insn(), mov64_imm(R0, 1), exit_insn()},
		 -EACCES, "R1 !read_ok"},
		{"callee's result returned",
		 {call_sub(4), jmp_imm(BPF_JEQ, R0, 7, 1), ldx(BPF_W, R0, R0, 0), mov64_imm(R0, 0), exit_insn(),
		  mov64_imm(R0, 7), exit_insn()},
		 0, ""},
		// The callee reads the caller's stack through the pointer it was given.
		{"caller's stack read by the callee",
		 {st_dw(FP, -8, 3), mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -8), call_sub(1), exit_insn(),
		  ldx(BPF_DW, R0, R1, 0), exit_insn()},
		 0, ""},
		{"callee reads past the caller's stack",
		 {st_dw(FP, -8, 3), mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -8), call_sub(1), exit_insn(),
		  ldx(BPF_DW, R0, R1, 8), exit_insn()},
		 -EACCES, "invalid read from stack R1 off=0 size=8"},
	};
	for (const row &r : rows) {
		// A fresh load for each row, so neither capabilities nor records carry over from the one
		// before.
		kbpf_verifier::load l;
		l.insns = r.insns;
		l.sleepable = true;
		// Without CAP_PERFMON the walk would also follow mispredicted branches.
		l.caps = PERFMON_BPF;
		outcome o = check(l);
		// The name and the log are printed on a mismatch because all rows share these two lines,
		// and the line number alone would not tell which program failed.
		EXPECT_EQ(o.err, r.err) << r.name << "\n" << o.log;
		EXPECT_EQ(o.last, r.last) << r.name << "\n" << o.log;
	}
}

// Level 2 makes the walk print a frame's registers on entry and on return. The call sits at 1, so
// the return is reported at 2, the instruction after it.
TEST_F(verifier_call, frame_dumps_at_level_two)
{
	kbpf_verifier::load l;
	l.insns = {mov64_imm(R1, 1), call_sub(1), exit_insn(), mov64_imm(R0, 2), exit_insn()};
	l.sleepable = true;
	l.log_level = 2;
	outcome o = check(l);
	ASSERT_EQ(o.err, 0) << o.log;
	// The positions of the four headings in the log are compared, not just their presence: the
	// caller is dumped before the callee on the way in, and the callee before the caller on the
	// way out.
	size_t caller = o.log.find("caller:\n"), callee = o.log.find("callee:\n"),
	       back = o.log.find("returning from callee:\n"), to = o.log.find("to caller at 2:\n");
	EXPECT_NE(caller, std::string::npos) << o.log;
	EXPECT_LT(caller, callee);
	EXPECT_LT(callee, back);
	EXPECT_LT(back, to);
}

// A global function is checked once on its own, with arguments built from its prototype, and a
// call to it is then checked only against that prototype. Hence two families of rows: faults in
// the body, which appear whatever the caller passes, and faults in what the caller passes.
TEST_F(verifier_call, global_functions)
{
	// gf(int a) at 3: returns a + 1.
	const prog calls_gf = {mov64_imm(R1, 3), call_sub(1), exit_insn(), mov64_reg(R0, R1), alu64_imm(BPF_ADD, R0, 1),
			       exit_insn()};
	// sub_start must agree with the call in insns. In the 16-byte stack row the call is at 4 with
	// immediate 1, so the function starts at 6; in the 8-byte row the call is at 3 and the
	// function at 5.
	struct row {
		const char *name;
		prog insns;
		u32 sub_start;
		// A pointer to a member picks the prototype by name; its id is read from the fixture's
		// types when the row runs. For gp the struct's 12 bytes are the bound: a 4-byte read at 8
		// ends at 12 and passes, at 9 it ends at 13 and is refused. Likewise 16 stack bytes cover
		// the struct and 8 do not.
		u32 protos::*sub;
		// The same body returning its frame pointer is refused either way, but for different
		// reasons: without CAP_PERFMON as a leaked address, with it because a global function must
		// return a number.
		kernel_cap_t caps;
		int err;
		const char *last;
	} rows[] = {
		{"a valid global function", calls_gf, 3, &protos::gf, BPF_ONLY, 0, ""},
		// A static function with a record is still walked from the call: its R2 is the caller's, unset.
		{"a static function's body",
		 {mov64_imm(R1, 3), call_sub(1), exit_insn(), mov64_reg(R0, R2), exit_insn()}, 3, &protos::sf, BPF_ONLY,
		 -EACCES, "R2 !read_ok"},
		{"a pointer for an int",
		 {mov64_reg(R1, FP), call_sub(1), exit_insn(), mov64_reg(R0, R1), alu64_imm(BPF_ADD, R0, 1), exit_insn()}, 3,
		 &protos::gf, BPF_ONLY, -EINVAL, "Caller passes invalid args into func#1"},
		// The caller's argument registers are cleared after the skipped call.
		{"the caller after a global call",
		 {mov64_imm(R1, 3), call_sub(2), mov64_reg(R0, R2), exit_insn(), mov64_reg(R0, R1), exit_insn()}, 4,
		 &protos::gf, BPF_ONLY, -EACCES, "R2 !read_ok"},
		{"a pointer returned without CAP_PERFMON",
		 {mov64_imm(R1, 3), call_sub(1), exit_insn(), mov64_reg(R0, FP), exit_insn()}, 3, &protos::gf, BPF_ONLY,
		 -EACCES, "R0 leaks addr as return value"},
		{"a pointer returned with CAP_PERFMON",
		 {mov64_imm(R1, 3), call_sub(1), exit_insn(), mov64_reg(R0, FP), exit_insn()}, 3, &protos::gf,
		 PERFMON_BPF, -EINVAL, "At subprogram exit the register R0 is not a scalar value (fp)"},
		{"a void global function", {call_sub(1), exit_insn(), mov64_imm(R0, 0), exit_insn()}, 2, &protos::gv,
		 BPF_ONLY, -EINVAL, "Global function gv() doesn't return scalar. Only those are supported."},
		{"six parameters", {call_sub(1), exit_insn(), mov64_imm(R0, 0), exit_insn()}, 2, &protos::g6, BPF_ONLY,
		 -EINVAL, "Global function g6() with 6 > 5 args. Buggy compiler."},
		// gp(struct s *p) at 3: 12 bytes that may be null.
		{"the struct read after a null test",
		 {mov64_imm(R1, 0), call_sub(1), exit_insn(), mov64_imm(R0, 0), jmp_imm(BPF_JEQ, R1, 0, 1),
		  ldx(BPF_W, R0, R1, 8), exit_insn()},
		 3, &protos::gp, BPF_ONLY, 0, ""},
		{"the struct read past its 12 bytes",
		 {mov64_imm(R1, 0), call_sub(1), exit_insn(), mov64_imm(R0, 0), jmp_imm(BPF_JEQ, R1, 0, 1),
		  ldx(BPF_W, R0, R1, 9), exit_insn()},
		 3, &protos::gp, BPF_ONLY, -EACCES, "invalid access to memory, mem_size=12 off=9 size=4"},
		{"the struct read without a null test",
		 {mov64_imm(R1, 0), call_sub(1), exit_insn(), ldx(BPF_W, R0, R1, 0), exit_insn()}, 3, &protos::gp,
		 BPF_ONLY, -EACCES, "R1 invalid mem access 'mem_or_null'"},
		{"a scalar for the struct",
		 {mov64_imm(R1, 5), call_sub(1), exit_insn(), mov64_imm(R0, 0), exit_insn()}, 3, &protos::gp, BPF_ONLY,
		 -EINVAL, "Caller passes invalid args into func#1"},
		{"16 stack bytes for the struct",
		 {st_dw(FP, -16, 0), st_dw(FP, -8, 0), mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -16), call_sub(1),
		  exit_insn(), mov64_imm(R0, 0), exit_insn()},
		 6, &protos::gp, BPF_ONLY, 0, ""},
		{"8 stack bytes for the struct",
		 {st_dw(FP, -8, 0), mov64_reg(R1, FP), alu64_imm(BPF_ADD, R1, -8), call_sub(1), exit_insn(),
		  mov64_imm(R0, 0), exit_insn()},
		 5, &protos::gp, BPF_ONLY, -EINVAL, "Caller passes invalid args into func#1"},
	};
	for (const row &r : rows) {
		kbpf_verifier::load l = with_funcs(r.insns, r.sub_start, types.*r.sub, r.caps);
		outcome o = check(l);
		EXPECT_EQ(o.err, r.err) << r.name << "\n" << o.log;
		// The refusal's own line; the access checks may add a summary after it.
		if (*r.last)
			EXPECT_NE(o.log.find(std::string(r.last) + "\n"), std::string::npos) << r.name << "\n" << o.log;
		else
			EXPECT_EQ(o.last, "") << r.name << "\n" << o.log;
	}
}

// bpf_loop(1, the function at 7, null, 0): its address must name a static function with a record.
TEST_F(verifier_call, function_addresses)
{
	// The address load counts like a call, from the instruction after its first slot: at 1 with
	// immediate 5 it names 1 + 5 + 1 = 7. The load takes two slots, which is why the all-zero
	// instruction must follow it. The remaining registers fill the helper's arguments before call
	// 181.
	const prog loop = {mov64_imm(R1, 1), raw(BPF_LD | BPF_IMM | BPF_DW, R2, BPF_PSEUDO_FUNC, 0, 5), raw(0, 0, 0, 0, 0),
			   mov64_imm(R3, 0), mov64_imm(4, 0), raw(BPF_JMP | BPF_CALL, 0, 0, 0, 181), exit_insn(), mov64_imm(R0, 0),
			   exit_insn()};
	const struct {
		const char *name;
		u32 protos::*sub;
		int err;
		const char *last;
	} rows[] = {
		{"a static callback", &protos::sf, 0, ""},
		{"a global callback", &protos::gf, -EINVAL, "callback function not static"},
		{"no function records", nullptr, -EINVAL, "missing btf func_info"},
	};
	// The entry's own address, the entry recorded as static: taken as a function pointer, then the
	// depth walk follows it into itself.
	kbpf_verifier::load self = with_funcs({raw(BPF_LD | BPF_IMM | BPF_DW, R2, BPF_PSEUDO_FUNC, 0, -1), raw(0, 0, 0, 0, 0),
					       mov64_imm(R0, 0), exit_insn()},
					      0, types.sf);
	// with_funcs added two records, both at 0 here, but this program has a single function. They
	// are replaced by one that calls the entry static, so that taking its address gets past the
	// linkage check and reaches the depth walk.
	self.func_info.clear();
	add_func_info(self.func_info, 0, types.sf);
	self.func_info_cnt = 1;
	outcome o = check(self);
	EXPECT_EQ(o.err, -E2BIG) << o.log;
	// The callback reference leads from the entry back to the entry, so the walk adds a frame on
	// each turn and has no natural end; the frame limit is what stops it.
	EXPECT_EQ(o.last, "the call stack of 8 frames is too deep !") << o.log;
	for (const auto &r : rows) {
		kbpf_verifier::load l = with_funcs(loop, 7, r.sub ? types.*r.sub : 0);
		// A null member means a program without records. The array, its count and the BTF
		// descriptor are dropped together, since a load with some of them set would be a different
		// case. The type id 0 passed above goes away with the records.
		if (!r.sub) {
			l.func_info.clear();
			l.func_info_cnt = 0;
			l.prog_btf_fd = 0;
		}
		outcome o = check(l);
		EXPECT_EQ(o.err, r.err) << r.name << "\n" << o.log;
		EXPECT_EQ(o.last, r.last) << r.name << "\n" << o.log;
	}
}

TEST_F(verifier_call, global_function_logs)
{
	// The call is skipped while the function is checked on its own; a later fault keeps the log.
	kbpf_verifier::load l = with_funcs({mov64_imm(R1, 3), call_sub(2), mov64_reg(R0, R2), exit_insn(), mov64_reg(R0, R1), exit_insn()},
			    4, types.gf);
	// The call at 1 enters 4, and the caller then reads R2, which the call cleared. That late
	// refusal is deliberate: it keeps the text of the function's own check in the log for the two
	// searches below.
	outcome o = check(l);
	EXPECT_NE(o.log.find("Func#1 is safe for any args that match its prototype\n"), std::string::npos) << o.log;
	EXPECT_NE(o.log.find("Func#1 is global and valid. Skipping.\n"), std::string::npos) << o.log;
	// A refused global function keeps its own run's log.
	l = with_funcs({call_sub(1), exit_insn(), mov64_imm(R0, 0), exit_insn()}, 2, types.gv);
	// gv returns void, so the refusal comes while its prototype is prepared, before its body is
	// walked; the heading of that run must still be there.
	o = check(l);
	EXPECT_NE(o.log.find("Validating gv() func#1...\n"), std::string::npos) << o.log;
	// No kernel types: the context test answers no and says why, before the struct is sized.
	l = with_funcs({mov64_imm(R1, 0), call_sub(1), exit_insn(), ldx(BPF_W, R0, R1, 0), exit_insn()}, 3, types.gp);
	o = check(l);
	size_t malformed = o.log.find("btf_vmzelvo is malformed\n");
	EXPECT_NE(malformed, std::string::npos) << o.log;
	// The comparison of positions shows the order of the two steps: the parameter is tested for
	// being a context first, and the body's read through the untested pointer is judged later.
	EXPECT_LT(malformed, o.log.find("R1 invalid mem access"));
}

// A verifier state of one frame for checks run outside the walk.
struct state_guard {
	// Declare this after the env_guard it uses. Locals are destroyed in reverse order, and the
	// destructor still needs the environment.
	struct bpf_verifier_env *env;
	explicit state_guard(struct bpf_verifier_env *e) : env(e)
	{
		env->cur_state = (struct bpf_verifier_state *)kzalloc(sizeof(struct bpf_verifier_state), GFP_KERNEL);
		// One open branch marks the state as still being explored, as it would be in the middle of
		// a walk.
		env->cur_state->branches = 1;
		env->cur_state->frame[0] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
		// Callsite -1, frame 0, subprogram 0: the outermost frame, entered by no call. Tests rely
		// on the -1, for instance where checkpoints::store mixes the callsite into its bucket
		// number.
		init_func_state(env, env->cur_state->frame[0], -1, 0, 0);
	}
	~state_guard()
	{
		// A failed push may already have freed the current state and left null here, as the tests
		// of too many pending paths expect, so it is tested first. It is cleared before the loop
		// below, which then just discards what is still pending until pop_stack reports nothing
		// left.
		if (env->cur_state)
			free_verifier_state(env->cur_state, true);
		env->cur_state = nullptr;
		while (!pop_stack(env, nullptr, nullptr, false))
			;
	}
	// These are the registers of the current frame, not of frame 0. After a callee has been
	// entered the same call yields the callee's registers, so tests fetch the caller's before
	// entering or after returning.
	struct bpf_reg_state *regs() { return cur_regs(env); }
};

// Function records for an environment: subprogram i has type ids[i] and linkage links[i].
void set_func_info(struct bpf_verifier_env *env, struct btf *btf, const std::vector<u32> &ids,
		   const std::vector<u16> &links)
{
	// Needs set_subprogs first, because the starts are copied from the table, and ids and links of
	// equal length. The two arrays are handed to the program's aux and not freed here. btf is
	// stored without taking a reference, and the tests set aux->btf back to null before their
	// environment goes away.
	auto *fi = (struct bpf_func_info *)kcalloc(ids.size(), sizeof(struct bpf_func_info), GFP_KERNEL);
	auto *fia = (struct bpf_func_info_aux *)kcalloc(ids.size(), sizeof(struct bpf_func_info_aux), GFP_KERNEL);
	for (size_t i = 0; i < ids.size(); i++) {
		fi[i] = {env->subprog_info[i].start, ids[i]};
		fia[i].linkage = links[i];
	}
	env->prog->aux->btf = btf;
	env->prog->aux->func_info = fi;
	env->prog->aux->func_info_aux = fia;
	env->prog->aux->func_info_cnt = (u32)ids.size();
}

// Runs check_func_call directly on a hand-made state. The first call is legal although it targets
// the function it is in; the second, with its immediate changed to 0, targets 1, the exit, where
// no function starts.
TEST_F(verifier_call, a_call_of_the_first_function_enters_it)
{
	env_guard g({call_sub(-1), exit_insn()}, SYSCALL);
	state_guard st(g.env);
	int idx = 0;
	ASSERT_EQ(check_func_call(g.env, &g.env->prog->insns[0], &idx), 0) << g.log();
	// The index is left one before the target because the walk steps forward after each
	// instruction: target 0 gives -1.
	EXPECT_EQ(idx, -1);
	EXPECT_EQ(g.env->cur_state->curframe, 1u);
	EXPECT_EQ(cur_func(g.env)->subprogno, 0u);
	// A target that starts no function is the verifier's own fault.
	g.env->prog->insns[0].imm = 0;
	idx = 0;
	EXPECT_EQ(check_func_call(g.env, &g.env->prog->insns[0], &idx), -EFAULT);
	EXPECT_NE(g.log().find("verifier bug. No program starts at insn 1\n"), std::string::npos) << g.log();
}

// One environment is taken through a series of states, so the order matters. A mismatch sets
// unreliable on the function, and while it is set the later checks fail before looking at the
// arguments; the test clears it by hand wherever it wants the next check to get further.
TEST_F(verifier_call, a_mismatch_makes_the_function_unreliable)
{
	env_guard g({mov64_imm(R0, 0), exit_insn(), mov64_imm(R0, 0), exit_insn()}, SYSCALL);
	set_subprogs(g.env, {0, 2});
	struct btf *btf = btf_of(btf_fd);
	set_func_info(g.env, btf, {types.main, types.gp}, {BTF_FUNC_GLOBAL, BTF_FUNC_GLOBAL});
	auto *fia = (struct bpf_func_info_aux *)g.env->prog->aux->func_info_aux;
	state_guard st(g.env);
	struct bpf_reg_state *regs = st.regs();
	regs[R1].type = SCALAR_VALUE;
	// A known zero of scalar type is how a null pointer looks in a register. The value and the
	// type are set separately, so regs[R1] stays a scalar through the later changes of its value.
	__mark_reg_known_zero(&regs[R1]);
	// A null pointer matches the struct parameter at a call.
	EXPECT_EQ(btf_check_subprog_call(g.env, 1, regs), 0);
	EXPECT_FALSE(fia[1].unreliable);
	__mark_reg_known(&regs[R1], 5);
	EXPECT_EQ(btf_check_subprog_call(g.env, 1, regs), -EINVAL);
	EXPECT_NE(g.log().find("R1 type=scalar expected=fp\n"), std::string::npos) << g.log();
	EXPECT_TRUE(fia[1].unreliable);
	// From now on every check fails at once and the function cannot be prepared.
	__mark_reg_known_zero(&regs[R1]);
	// The argument is a valid null again, just as in the first check, yet the answer differs: the
	// flag alone decides now. Preparing the function reports -EFAULT instead, since by then it
	// ought not to be reached.
	EXPECT_EQ(btf_check_subprog_call(g.env, 1, regs), -EINVAL);
	EXPECT_EQ(btf_prepare_func_args(g.env, 1, regs), -EFAULT);
	EXPECT_NE(g.log().find("Verifier bug in function gp()\n"), std::string::npos) << g.log();
	// A record that names no function.
	fia[1].unreliable = false;
	auto *fi = (struct bpf_func_info *)g.env->prog->aux->func_info;
	// make_protos adds gp's prototype right before gp itself, so the id one lower exists but is
	// not a function. Both entry points must notice, each with its own wording. The right id is
	// put back afterwards for the remaining checks.
	fi[1].type_id = types.gp - 1;
	EXPECT_EQ(btf_prepare_func_args(g.env, 1, regs), -EFAULT);
	EXPECT_NE(g.log().find("BTF of func#1 doesn't point to KIND_FUNC\n"), std::string::npos) << g.log();
	EXPECT_EQ(btf_check_subprog_call(g.env, 1, regs), -EFAULT);
	EXPECT_NE(g.log().find("BTF of func_id " + std::to_string(types.gp - 1) + " doesn't point to KIND_FUNC\n"),
		  std::string::npos)
		<< g.log();
	fi[1].type_id = types.gp;
	// Only a global function is prepared from its prototype.
	fia[1].unreliable = false;
	// The linkage is read from the aux record set here, not from the type, so changing it is
	// enough to make gp static for this one check.
	fia[1].linkage = BTF_FUNC_STATIC;
	EXPECT_EQ(btf_prepare_func_args(g.env, 1, regs), -EFAULT);
	EXPECT_NE(g.log().find("Verifier bug\n"), std::string::npos) << g.log();
	fia[1].linkage = BTF_FUNC_GLOBAL;
	// Without function records there is no prototype to match.
	void *records = g.env->prog->aux->func_info;
	// The pointer is kept and put back: the checks after this one need the records, and losing it
	// would leave the array without an owner.
	g.env->prog->aux->func_info = nullptr;
	EXPECT_EQ(btf_check_subprog_call(g.env, 1, regs), -EINVAL);
	g.env->prog->aux->func_info = records;
	// Outside a call a struct parameter cannot be matched at all.
	fia[1].unreliable = false;
	// R1 still holds the null that was accepted in btf_check_subprog_call. The same register is
	// refused here because this variant matches without the memory rules that apply at a call.
	EXPECT_EQ(btf_check_subprog_arg_match(g.env, 1, regs), -EINVAL);
	EXPECT_NE(g.log().find("reg type unsupported for arg#0 function gp#1\n"), std::string::npos) << g.log();
	// Set to null before the environment is torn down, as set_func_info took no reference for the
	// program.
	g.env->prog->aux->btf = nullptr;
}

// Two parameter types are tried at both places a prototype is used: when a call's arguments are
// matched, and when the function's own registers are prepared. For the struct by value the two
// messages differ; for the pointer to a function both come from failing to size what it points to.
TEST_F(verifier_call, parameters_without_a_register_form)
{
	const struct {
		u32 protos::*sub;
		const char *at_call, *at_entry;
	} rows[] = {
		{&protos::gs, "Unrecognized arg#0 type STRUCT\n", "Arg#0 type STRUCT in gs() is not supported yet.\n"},
		{&protos::gfn, "arg#0 reference type('FUNC_PROTO (anon)') size cannot be determined: -22\n",
		 "arg#0 reference type('FUNC_PROTO (anon)') size cannot be determined: -22\n"},
	};
	for (const auto &r : rows) {
		env_guard g({mov64_imm(R0, 0), exit_insn(), mov64_imm(R0, 0), exit_insn()}, SYSCALL);
		set_subprogs(g.env, {0, 2});
		set_func_info(g.env, btf_of(btf_fd), {types.main, types.*r.sub}, {BTF_FUNC_GLOBAL, BTF_FUNC_GLOBAL});
		state_guard st(g.env);
		struct bpf_reg_state *regs = st.regs();
		// Whatever the caller passes: the stack pointer here.
		regs[R1] = regs[FP];
		EXPECT_EQ(btf_check_subprog_call(g.env, 1, regs), -EINVAL);
		EXPECT_NE(g.log().find(r.at_call), std::string::npos) << g.log();
		auto *fia = (struct bpf_func_info_aux *)g.env->prog->aux->func_info_aux;
		// The failed match above marked the function unreliable. Without this reset the
		// preparation would stop at the flag with -EFAULT and not get as far as the parameter's
		// type.
		fia[1].unreliable = false;
		EXPECT_EQ(btf_prepare_func_args(g.env, 1, regs), -EINVAL);
		EXPECT_NE(g.log().find(r.at_entry), std::string::npos) << g.log();
		g.env->prog->aux->btf = nullptr;
	}
}

// ---- The per-function JIT split ----

u32 refused_func = ~0U;
// Counts compilations over both passes of the split. It is global because the JIT hook is a plain
// function without a place for state; TearDown sets it back to 0.
int compiles;
// What each function object carried into its first compilation.
u32 exentries_seen[4];
// The e500 JIT, except for one function it declines.
struct bpf_prog *jit_refusing_one(struct bpf_prog *fp)
{
	compiles++;
	// A zero func_cnt tells the first pass from the second, as the split fills it in between the
	// two. The bound on func_idx keeps the write inside the four slots. The count is taken before
	// compiling, so it is what the split itself put there.
	if (!fp->aux->func_cnt && fp->aux->func_idx < 4)
		exentries_seen[fp->aux->func_idx] = fp->aux->num_exentries;
	// Returning the program unchanged, without the jited flag, is how a JIT declines.
	if (fp->aux->func_idx == refused_func)
		return fp;
	return bpf_int_jit_compile(fp);
}
// A JIT that hands back another object at the second compilation.
struct bpf_prog *jit_replacing(struct bpf_prog *fp)
{
	// The first pass compiles normally, so every function has code. The second returns an object
	// that is not the one passed in, which the split cannot accept because other functions already
	// refer to the first object's code.
	if (fp->aux->func_cnt)
		return &dummy_bpf_prog;
	return bpf_int_jit_compile(fp);
}

class jit_split : public ::testing::Test {
protected:
	// The simulated kernel parts are started once for the whole suite, not once for each test.
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
	}
	void TearDown() override
	{
		// The hook and the counters outlive a test object, so a value left behind would change the
		// JIT of the next test.
		bpf_verifier_test_jit = nullptr;
		refused_func = ~0U;
		compiles = 0;
	}
};

// main: call f1; exit.  f1 (2): r0 = 7; exit.
const prog two_funcs = {call_sub(1), exit_insn(), mov64_imm(R0, 7), exit_insn()};

// Two functions compiled twice make the four compilations: the first pass gives each function an
// address, and the second is needed because a call can be encoded only once the callee's address
// is known.
TEST_F(jit_split, each_function_compiled_and_calls_patched)
{
	env_guard g(two_funcs);
	set_subprogs(g.env, {0, 2});
	bpf_verifier_test_jit = jit_refusing_one;
	ASSERT_EQ(fixup_call_args(g.env), 0) << g.log();
	struct bpf_prog *prog = g.env->prog;
	EXPECT_EQ(compiles, 4);
	ASSERT_TRUE(prog->flags & bpf_prog::jited);
	ASSERT_EQ(prog->aux->func_cnt, 2u);
	struct bpf_prog **func = prog->aux->func;
	// The program as a whole is entered through its first function, so it takes over that
	// function's entry and length.
	EXPECT_EQ(prog->entry, func[0]->entry);
	EXPECT_EQ(prog->jited_len, func[0]->jited_len);
	for (u32 i = 0; i < 2; i++) {
		EXPECT_TRUE(func[i]->aux->is_func);
		EXPECT_EQ(func[i]->aux->func_idx, i);
		EXPECT_EQ(func[i]->aux->name[0], 'F');
		EXPECT_EQ(func[i]->aux->func, func);
	}
	// The compiled call reaches f1's entry; the dump shows the function number and the old immediate.
	EXPECT_EQ((s32)func[0]->insns[0].imm, (s32)((unsigned long)func[1]->entry - (unsigned long)__bpf_call_base));
	EXPECT_EQ((s32)prog->insns[0].imm, 1);
	EXPECT_EQ((s16)prog->insns[0].off, 1);
	EXPECT_EQ(prog->insns[0].code, BPF_JMP | BPF_CALL);
}

TEST_F(jit_split, tail_call_sites_belong_to_the_function_that_holds_them)
{
	env_guard g(two_funcs);
	// With functions at 0..1 and 2..3 the sites lie on both sides of the border, where an
	// off-by-one in the range test would show: 1 must go to function 0 and 2 to function 1.
	set_subprogs(g.env, {0, 2});
	// The last instruction of the main function, the first and the last of f1.
	const u32 sites[] = {1, 2, 3}, owner[] = {0, 1, 1};
	// One table serves all functions: the program and each function's aux point to the same three
	// descriptors, and each descriptor's aux tells which function holds its site.
	auto *pokes = (struct bpf_jit_poke_descriptor *)kcalloc(3, sizeof(struct bpf_jit_poke_descriptor), GFP_KERNEL);
	for (u32 i = 0; i < 3; i++)
		pokes[i].insn_idx = sites[i];
	g.env->prog->aux->poke_tab = pokes;
	g.env->prog->aux->size_poke_tab = 3;
	ASSERT_EQ(fixup_call_args(g.env), 0) << g.log();
	struct bpf_prog **func = g.env->prog->aux->func;
	for (u32 i = 0; i < 3; i++) {
		EXPECT_EQ(pokes[i].aux, func[owner[i]]->aux) << sites[i];
		EXPECT_EQ(func[owner[i]]->aux->poke_tab, pokes);
	}
}

TEST_F(jit_split, constants_and_probing_loads_in_functions)
{
	// r2 = 1000 (no function address); call f1; exit.  f1 (4): probing load; r0 = 7; exit.
	env_guard g({raw(BPF_LD | BPF_IMM | BPF_DW, R2, 0, 0, 1000), raw(0, 0, 0, 0, 0), call_sub(1), exit_insn(),
		     raw(BPF_LDX | BPF_PROBE_MEM | BPF_W, R3, R1, 0, 0), raw(BPF_LDX | BPF_MEM | BPF_W, R3, R1, 0, 0),
		     mov64_imm(R0, 7), exit_insn()});
	set_subprogs(g.env, {0, 4});
	bpf_verifier_test_jit = jit_refusing_one;
	// Filled with ones so that the 0 expected for the main function can only come from the hook
	// having seen it. TearDown does not reset this array.
	memset(exentries_seen, 0xff, sizeof(exentries_seen));
	ASSERT_EQ(fixup_call_args(g.env), 0) << g.log();
	EXPECT_TRUE(g.env->prog->flags & bpf_prog::jited);
	// The main function has no probing load and gets no exception entry. f1 has two loads, but
	// just the BPF_PROBE_MEM one may fault and needs an entry, so its count is 1.
	EXPECT_EQ(exentries_seen[0], 0u);
	EXPECT_EQ(exentries_seen[1], 1u);
	EXPECT_EQ((s32)g.env->prog->insns[0].imm, 1000);
}

TEST_F(jit_split, blinded_functions_split_too)
{
	// Blinding compiles a rewritten copy of each function; the second compilation keeps it.
	bpf_jit_harden = 2;
	env_guard g(two_funcs);
	bpf_jit_harden = 0;
	ASSERT_TRUE(g.env->prog->flags & bpf_prog::blinding_requested);
	set_subprogs(g.env, {0, 2});
	ASSERT_EQ(fixup_call_args(g.env), 0) << g.log();
	ASSERT_TRUE(g.env->prog->flags & bpf_prog::jited) << g.log();
	ASSERT_EQ(g.env->prog->aux->func_cnt, 2u);
	EXPECT_TRUE(g.env->prog->aux->func[1]->flags & bpf_prog::constants_blinded);
}

// Functions start at 0, 4 and 6, and the last is the one refused, so two have been compiled by
// then and must be given up. The split still returns 0: a refusal by the JIT is not an error while
// the interpreter can run the program.
TEST_F(jit_split, a_refusal_leaves_the_program_to_the_interpreter)
{
	env_guard g({mov64_imm(R1, 4), call_sub(2), alu64_imm(BPF_ADD, R0, 1), exit_insn(), call_sub(1), exit_insn(),
		     mov64_reg(R0, R1), alu64_imm(BPF_MUL, R0, 10), exit_insn()});
	set_subprogs(g.env, {0, 4, 6});
	bpf_verifier_test_jit = jit_refusing_one;
	refused_func = 2;
	ASSERT_EQ(fixup_call_args(g.env), 0) << g.log();
	struct bpf_prog *prog = g.env->prog;
	// jit_requested has to go as well as jited; otherwise choosing the runtime below would be free
	// to try the JIT again.
	EXPECT_FALSE(prog->flags & (bpf_prog::jited | bpf_prog::jit_requested));
	EXPECT_EQ(prog->aux->func_cnt, 0u);
	// Every call as before the split, then prepared for the interpreter (the old immediate in off).
	EXPECT_EQ(prog->insns[1].code, BPF_JMP | BPF_CALL_ARGS);
	// The two calls carried immediates 2 and 1, which now stand in off. With two different values,
	// one mistaken for the other would show.
	EXPECT_EQ((s16)prog->insns[1].off, 2);
	EXPECT_EQ((s16)prog->insns[4].off, 1);
	int err = 0;
	prog = bpf_prog_select_runtime(prog, &err);
	// Choosing the runtime returns the program to use from then on, so the environment must hold
	// that pointer when it is torn down.
	g.env->prog = prog;
	ASSERT_EQ(err, 0);
	// Traced by hand: R1 = 4 passes through the function at 4 to the one at 6, which returns 4 *
	// 10 = 40; the main function adds 1, giving 41. A wrong call target or lost argument register
	// would change the number.
	EXPECT_EQ(prog->entry(nullptr, prog->insns), 41u);
}

// The load at 0 with immediate 3 names instruction 4, the start of f1. Kernel addresses have 32
// bits here while a BPF register has 64, so the split must choose the upper half of the loaded
// value.
TEST_F(jit_split, a_callback_address_is_sign_extended)
{
	// r1 = &f1; r0 = 0; exit.  f1 (4): r0 = 1; exit.
	env_guard g({raw(BPF_LD | BPF_IMM | BPF_DW, R1, BPF_PSEUDO_FUNC, 0, 3), raw(0, 0, 0, 0, 0), mov64_imm(R0, 0),
		     exit_insn(), mov64_imm(R0, 1), exit_insn()});
	set_subprogs(g.env, {0, 4});
	ASSERT_EQ(fixup_call_args(g.env), 0) << g.log();
	struct bpf_prog *prog = g.env->prog;
	ASSERT_EQ(prog->aux->func_cnt, 2u);
	unsigned long entry = (unsigned long)prog->aux->func[1]->entry;
	// Compiled code lives in the kernel's upper addresses.
	ASSERT_GE(entry, 0xc0000000UL);
	const struct bpf_insn *load = prog->aux->func[0]->insns;
	EXPECT_EQ((u32)load[0].imm, (u32)entry);
	EXPECT_EQ((u32)load[1].imm, 0xffffffffU);
	// The main program's load as verified: its immediate, the function number in the second slot.
	EXPECT_EQ((s32)prog->insns[0].imm, 3);
	EXPECT_EQ((s32)prog->insns[1].imm, 1);
	EXPECT_EQ((s16)prog->insns[0].off, 0);
}

// The failure comes in the second pass, when all functions have code and the calls are already
// patched. Everything must be rolled back, and the result is 0 with the call rewritten for the
// interpreter, its immediate 1 kept in off.
TEST_F(jit_split, a_moved_function_is_refused_and_undone)
{
	env_guard g(two_funcs);
	set_subprogs(g.env, {0, 2});
	bpf_verifier_test_jit = jit_replacing;
	ASSERT_EQ(fixup_call_args(g.env), 0);
	EXPECT_NE(g.log().find("JIT doesn't support bpf-to-bpf calls\n"), std::string::npos) << g.log();
	EXPECT_EQ(g.env->prog->aux->func_cnt, 0u);
	EXPECT_EQ(g.env->prog->insns[0].code, BPF_JMP | BPF_CALL_ARGS);
	EXPECT_EQ((s16)g.env->prog->insns[0].off, 1);
}

// The call at 0 enters 3, inside f1, which starts at 2. Verified programs have no such call, so
// the kernel warns and returns -EFAULT; the warning is announced first because it is part of the
// expected result.
TEST_F(jit_split, a_call_without_a_function_start_is_a_verifier_fault)
{
	ktest_expect_warning("kernel/bpf/verifier_fixup.cpp:");
	env_guard g({call_sub(2), exit_insn(), mov64_imm(R0, 0), exit_insn()});
	set_subprogs(g.env, {0, 2});
	EXPECT_EQ(fixup_call_args(g.env), -EFAULT);
	EXPECT_FALSE(g.env->prog->flags & bpf_prog::jited);
}

TEST_F(jit_split, kernel_function_tables)
{
	struct bpf_prog *fp = kbpf::make({exit_insn()}, 0);
	// Without a table the program has no kernel function calls, and a lookup is an error, not a
	// crash.
	EXPECT_FALSE(bpf_prog_has_kfunc_call(fp));
	u8 *addr = nullptr;
	EXPECT_EQ(bpf_get_kfunc_addr(fp, 1, 0, &addr), -EFAULT);
	auto *tab = (struct bpf_kfunc_desc_tab *)kzalloc(sizeof(struct bpf_kfunc_desc_tab), GFP_KERNEL);
	// Sorted by immediate, then by module slot.
	const struct {
		s32 imm;
		u16 off;
		unsigned long addr;
	} descs[] = {{-5, 0, 0x100}, {7, 0, 0x200}, {7, 2, 0x300}, {9, 1, 0x400}};
	// Entries are written in the order listed, since a lookup depends on the table being sorted.
	// -5 comes first, so the immediates are ordered as signed numbers; as unsigned ones it would
	// belong last. The count goes up in the last of the three assignments, which still uses the
	// old index.
	for (const auto &d : descs) {
		tab->descs[tab->nr_descs].imm = d.imm;
		tab->descs[tab->nr_descs].offset = d.off;
		tab->descs[tab->nr_descs++].addr = d.addr;
	}
	fp->aux->kfunc_tab = tab;
	EXPECT_TRUE(bpf_prog_has_kfunc_call(fp));
	for (const auto &d : descs) {
		ASSERT_EQ(bpf_get_kfunc_addr(fp, d.imm, d.off, &addr), 0) << d.imm << " " << d.off;
		EXPECT_EQ((unsigned long)addr, d.addr);
	}
	// Three ways to miss: slot 1 falls between the two entries for 7, immediate 8 falls between 7
	// and 9, and -6 lies before the first entry.
	EXPECT_EQ(bpf_get_kfunc_addr(fp, 7, 1, &addr), -EFAULT);
	EXPECT_EQ(bpf_get_kfunc_addr(fp, 8, 0, &addr), -EFAULT);
	EXPECT_EQ(bpf_get_kfunc_addr(fp, -6, 0, &addr), -EFAULT);
	kfree(tab);
	// The table is freed by the test that made it, and the pointer is cleared so that freeing the
	// program cannot reach it again.
	fp->aux->kfunc_tab = nullptr;
	__bpf_prog_free(fp);
	bpf_free_kfunc_btf_tab(nullptr);
}

// ---- Function models, attach-target argument slots, extension prototypes ----

class prototypes : public btf_test {
protected:
	// Tests add types to w first and then call finish(), which loads them. Later additions would
	// not be in the loaded object. The ids returned while building stay valid in it, which is why
	// rows can hold ids and look them up with type().
	btfw::writer w;
	u32 i32, u32t, s12, s16, s24, sa, sb;
	struct btf *btf = nullptr;
	int fd = -1;
	struct bpf_verifier_log vlog = {};
	std::vector<u32> ids;

	void SetUp() override
	{
		btf_test::SetUp();
		i32 = w.int_("int", 4, 32);
		u32t = w.int_("u32", 4, 32, 0);
		// The sizes are chosen around the rules under test: 12 does not fill its second 8-byte
		// slot, 16 is still accepted as an argument by value, and 24 is not.
		s12 = w.struct_("s12", 12, {{"a", i32, 0}, {"b", i32, 32}, {"c", i32, 64}});
		s16 = w.struct_("s16", 16, {{"a", i32, 0}, {"b", i32, 96}});
		s24 = w.struct_("s24", 24, {{"a", i32, 0}, {"b", i32, 160}});
		// a and b have the same layout and differ in name alone, so a check that refuses one for
		// the other must be comparing names.
		sa = w.struct_("a", 4, {{"x", i32, 0}});
		sb = w.struct_("b", 4, {{"x", i32, 0}});
	}
	// Loads what the test added; the types are then looked up in the loaded object.
	void finish()
	{
		fd = (int)load(w);
		ASSERT_GE(fd, 0) << log_text();
		btf = btf_of(fd);
	}
	const struct btf_type *type(u32 id) { return btf_type_by_id(btf, id); }
	void fresh_log()
	{
		// The user buffer is zeroed as well as the log restarted, so a case that writes nothing
		// reads as an empty string and not as the previous case's text.
		put_user_bytes(LOG, std::string(LOG_SIZE, '\0'));
		vlog = {};
		ASSERT_EQ(bpf_vlog_init(&vlog, 1, (char __user *)uptr(LOG), LOG_SIZE), 0);
	}
};

// A function model tells a trampoline how many arguments to save, how large each is and how the
// result comes back. The models accepted are read field by field; the refused ones are matched by
// their complete message.
TEST_F(prototypes, function_models)
{
	u32 ps12 = w.ptr(s12);
	u32 p16 = w.func_proto(i32, {{"v", s16}});
	u32 p24 = w.func_proto(i32, {{"v", s24}});
	u32 pptr = w.func_proto(0, {{"p", ps12}, {"n", u32t}});
	u32 pvar = w.func_proto(i32, {{"a", i32}, {"", 0}});
	u32 pret = w.func_proto(s12, {});
	u32 p12 = w.func_proto(i32, {{"a", i32}, {"b", i32}, {"c", i32}, {"d", i32}, {"e", i32}, {"f", i32}, {"g", i32},
				     {"h", i32}, {"i", i32}, {"j", i32}, {"k", i32}, {"l", i32}});
	u32 p13 = w.func_proto(i32, {{"a", i32}, {"b", i32}, {"c", i32}, {"d", i32}, {"e", i32}, {"f", i32}, {"g", i32},
				     {"h", i32}, {"i", i32}, {"j", i32}, {"k", i32}, {"l", i32}, {"m", i32}});
	finish();
	struct btf_func_model m;

	fresh_log();
	// Poisoned first, so a field that the call leaves unset would show up as 0xaa and not as a
	// lucky zero.
	memset(&m, 0xaa, sizeof(m));
	// Without a prototype the model falls back to the five BPF argument registers, 8 bytes each,
	// and an 8-byte result.
	ASSERT_EQ(btf_distill_func_proto(&vlog, btf, nullptr, "f", &m), 0);
	EXPECT_EQ(m.nr_args, 5);
	EXPECT_EQ(m.ret_size, 8);
	for (int a = 0; a < 5; a++)
		EXPECT_TRUE(m.arg_size[a] == 8 && m.arg_flags[a] == 0) << a;

	ASSERT_EQ(btf_distill_func_proto(&vlog, btf, type(p16), "f", &m), 0);
	EXPECT_EQ(m.nr_args, 1);
	EXPECT_EQ(m.arg_size[0], 16);
	EXPECT_EQ(m.arg_flags[0], BTF_FMODEL_STRUCT_ARG);
	EXPECT_EQ(m.ret_size, 4);
	EXPECT_EQ(m.ret_flags, BTF_FMODEL_SIGNED_ARG);

	ASSERT_EQ(btf_distill_func_proto(&vlog, btf, type(pptr), "f", &m), 0);
	EXPECT_EQ(m.nr_args, 2);
	// Pointers are the kernel's, 4 bytes; an unsigned integer has no flag.
	EXPECT_TRUE(m.arg_size[0] == 4 && m.arg_flags[0] == 0);
	EXPECT_TRUE(m.arg_size[1] == 4 && m.arg_flags[1] == 0);
	EXPECT_EQ(m.ret_size, 0);

	// Twelve arguments are the most a model holds; p13 below, with one more, is refused.
	ASSERT_EQ(btf_distill_func_proto(&vlog, btf, type(p12), "f", &m), 0);
	EXPECT_EQ(m.nr_args, 12);

	// pvar ends in a parameter with no name and type 0, which is how BTF marks a variable argument
	// list. p24 fails on size, pret on returning a struct.
	const struct {
		u32 proto;
		const char *line;
	} refused[] = {
		{p24, "The function f arg0 type STRUCT is unsupported.\n"},
		{pvar, "The function f with variable args is unsupported.\n"},
		{pret, "The function f return type STRUCT is unsupported.\n"},
		{p13, "The function f has 13 arguments. Too many.\n"},
	};
	for (const auto &r : refused) {
		fresh_log();
		EXPECT_EQ(btf_distill_func_proto(&vlog, btf, type(r.proto), "f", &m), -EINVAL) << r.line;
		EXPECT_EQ(log_text(), r.line);
	}
}

// A tracing program sees its target's arguments as an array of 8-byte slots. btf_ctx_access turns
// an offset into a parameter by adding up slot sizes, and then decides what type the loaded value
// has: a number, or a pointer to a known struct.
TEST_F(prototypes, attach_target_argument_slots)
{
	u32 ps12 = w.ptr(s12);
	u32 by_value = w.func_proto(i32, {{"v", s12}});
	u32 by_ptr = w.func_proto(i32, {{"p", ps12}});
	u32 ret_ptr = w.func_proto(ps12, {{"a", i32}});
	u32 ptr_ptr = w.func_proto(i32, {{"pp", w.ptr(w.ptr(i32))}});
	u32 int_ptr = w.func_proto(i32, {{"ip", w.ptr(i32)}});
	u32 user_ptr = w.func_proto(i32, {{"up", w.ptr(w.type_tag("user", s12))}});
	u32 i64 = w.int_("long long", 8, 64);
	u32 ret_i64 = w.func_proto(i64, {{"a", i64}});
	u32 late = w.struct_("late", 4, {{"x", i32, 0}});
	// A pointer's slot is 8 bytes whatever the id it points to.
	u32 ptr_then_int = w.func_proto(i32, {{"p", w.ptr(late)}, {"n", i32}});
	u32 tracepoint = w.func_proto(0, {{"data", w.ptr(0)}, {"n", i32}, {"p", w.ptr(s12)}});
	// A returned pointer takes 8 bytes whatever the id it points to (above 8 here).
	u32 ret_late = w.func_proto(w.ptr(late), {{"a", i32}});
	u32 by_double = w.func_proto(i32, {{"d", w.float_("double", 8)}});
	finish();
	// In a BTF type the size and the id pointed to share one field. If the id were taken for a
	// size, an id up to 8 would still round to one slot and hide the mistake; an id above 8 would
	// shift the slots that follow.
	ASSERT_GT(late, 8u);
	struct bpf_prog *fp = kbpf::make({exit_insn()}, 0);
	fp->type = BPF_PROG_TYPE_TRACING;
	fp->aux->attach_btf = btf;
	fp->aux->attach_func_name = "f";
	constexpr u32 FENTRY = 24, FEXIT = 25, FMOD_RET = 26;
	// How offsets work out: without a prototype there are five slots, so 32 is the last and 40 is
	// past it. The 12-byte struct rounds up to 16, so 0 and 8 are its slots; at 16 an fentry
	// program finds nothing, while an fexit program finds the return value, and 24 is past that
	// too.
	const struct row {
		u32 proto, attach;
		int off, size;
		bool ok;
		std::string line;
		u32 reg_type = 0, btf_id = 0;
	} rows[] = {
		{0, FENTRY, 4, 8, false, "func 'f' offset 4 is not multiple of 8\n"},
		{0, FENTRY, 32, 8, true, ""},
		{0, FENTRY, 40, 8, false, "func 'f' doesn't have 6-th argument\n"},
		// A 12-byte struct by value fills two slots; the return value follows at 16.
		{by_value, FENTRY, 8, 8, true, ""},
		{by_value, FEXIT, 16, 8, true, ""},
		{by_value, FENTRY, 16, 8, false, "func 'f' doesn't have 2-th argument\n"},
		{by_value, FEXIT, 24, 8, false, "func 'f' doesn't have 3-th argument\n"},
		{by_ptr, FENTRY, 0, 4, false, "func 'f' size 4 must be 8\n"},
		{by_ptr, FENTRY, 0, 8, true, "func 'f' arg0 has btf_id " + std::to_string(s12) + " type STRUCT 's12'\n",
		 PTR_TO_BTF_ID, s12},
		{ret_ptr, FMOD_RET, 8, 8, false, "ret type PTR not allowed for fmod_ret\n"},
		{ret_ptr, FMOD_RET, 0, 8, true, ""},
		{ptr_ptr, FENTRY, 0, 8, false, "func 'f' arg0 type PTR is not a struct\n"},
		{int_ptr, FENTRY, 0, 8, true, ""},
		{ret_i64, FMOD_RET, 8, 8, true, ""},
		{ret_i64, FENTRY, 0, 8, true, ""},
		{ptr_then_int, FENTRY, 8, 8, true, ""},
		{ret_late, FEXIT, 8, 8, true, "func 'f' arg1 has btf_id " + std::to_string(late) + " type STRUCT 'late'\n",
		 PTR_TO_BTF_ID, late},
		{ret_late, FEXIT, 16, 8, false, "func 'f' doesn't have 3-th argument\n"},
		{by_double, FENTRY, 0, 8, false, "func 'f' arg0 'double' has type FLOAT. Only pointer access is allowed\n"},
		{user_ptr, FENTRY, 0, 8, true, "func 'f' arg0 has btf_id " + std::to_string(s12) + " type STRUCT 's12'\n",
		 (u32)PTR_TO_BTF_ID | MEM_USER, s12},
	};
	for (const row &r : rows) {
		fresh_log();
		// Row value 0 stands for no prototype at all, not for type 0.
		fp->aux->attach_func_proto = r.proto ? type(r.proto) : nullptr;
		fp->expected_attach_type = r.attach;
		struct bpf_insn_access_aux info = {};
		info.log = &vlog;
		EXPECT_EQ(btf_ctx_access(r.off, r.size, BPF_READ, fp, &info), r.ok) << r.proto << " " << r.off;
		EXPECT_EQ(log_text(), r.line) << r.proto << " " << r.off;
		// The register type is compared for accepted accesses only. Rows that leave it at 0 expect
		// the load to stay a plain number, with info as it was initialised.
		if (r.ok)
			EXPECT_EQ(info.reg_type, r.reg_type) << r.proto << " " << r.off;
		if (r.reg_type)
			EXPECT_EQ(info.btf_id, r.btf_id);
	}
	// An annotated buffer argument loads as the annotation says, at its own offset only.
	const struct bpf_ctx_arg_aux buf = {0, (u32)PTR_TO_BUF | PTR_MAYBE_NULL, 0};
	// The same annotation is tried on two prototypes whose first parameters point to different
	// structs, and gives the same register type both times: it takes precedence over the
	// prototype.
	fp->aux->ctx_arg_info = &buf;
	fp->aux->ctx_arg_info_size = 1;
	fp->aux->attach_func_proto = type(by_ptr);
	fp->expected_attach_type = FENTRY;
	struct bpf_insn_access_aux info = {};
	fresh_log();
	info.log = &vlog;
	EXPECT_TRUE(btf_ctx_access(0, 8, BPF_READ, fp, &info));
	EXPECT_EQ(info.reg_type, buf.reg_type);
	fp->aux->attach_func_proto = type(ptr_then_int);
	info = {};
	info.log = &vlog;
	EXPECT_TRUE(btf_ctx_access(0, 8, BPF_READ, fp, &info));
	EXPECT_EQ(info.reg_type, buf.reg_type);
	// The annotation is a local object, so the program must stop pointing to it before the next
	// checks and before it is freed.
	fp->aux->ctx_arg_info = nullptr;
	fp->aux->ctx_arg_info_size = 0;
	// A raw tracepoint's first parameter is its private data: the program's slots start at the second.
	constexpr u32 RAW_TP = 23;
	// Here offset 0 is n, the second parameter, and offset 8 is p, the third. The prototype's
	// three parameters therefore give two slots, and 16 is already past the end. Pointers handed
	// to such a program also carry PTR_TRUSTED, unlike those in the rows above.
	fp->aux->attach_btf_trace = true;
	fp->aux->attach_func_proto = type(tracepoint);
	fp->expected_attach_type = RAW_TP;
	const struct {
		int off;
		bool ok;
		std::string line;
		u32 reg_type;
	} tp_rows[] = {
		{0, true, "", 0},
		{8, true, "func 'f' arg1 has btf_id " + std::to_string(s12) + " type STRUCT 's12'\n",
		 (u32)PTR_TO_BTF_ID | PTR_TRUSTED},
		{16, false, "func 'f' doesn't have 3-th argument\n", 0},
	};
	for (const auto &r : tp_rows) {
		fresh_log();
		info = {};
		info.log = &vlog;
		EXPECT_EQ(btf_ctx_access(r.off, 8, BPF_READ, fp, &info), r.ok) << r.off;
		EXPECT_EQ(log_text(), r.line) << r.off;
		EXPECT_EQ(info.reg_type, r.reg_type) << r.off;
	}
	fp->aux->attach_btf_trace = false;
	__bpf_prog_free(fp);
}

// An extension replaces a global function of another program, so its prototype must match the
// target's. The refusals cover linkage, argument count, return type, integer size and pointer
// arguments, each with a target that breaks a single rule.
TEST_F(prototypes, extensions_match_their_target)
{
	u32 pa = w.func_proto(i32, {{"ctx", w.ptr(sa)}});
	u32 pb = w.func_proto(i32, {{"ctx", w.ptr(sb)}});
	u32 p2 = w.func_proto(i32, {{"x", i32}, {"y", i32}});
	u32 pu = w.func_proto(w.ptr(i32), {{"ctx", w.ptr(sa)}});
	u32 ext = w.func("ext", pa, BTF_FUNC_GLOBAL);
	u32 tgt_a = w.func("tgt_a", pa, BTF_FUNC_GLOBAL), tgt_b = w.func("tgt_b", pb, BTF_FUNC_GLOBAL);
	u32 st = w.func("st", pa, BTF_FUNC_STATIC), two = w.func("two", p2, BTF_FUNC_GLOBAL);
	u32 uret = w.func("uret", pu, BTF_FUNC_GLOBAL);
	u32 ext_int = w.func("ext_int", w.func_proto(i32, {{"x", i32}}), BTF_FUNC_GLOBAL);
	u32 tgt_long = w.func("tgt_long", w.func_proto(i32, {{"x", w.int_("long long", 8, 64)}}), BTF_FUNC_GLOBAL);
	u32 by_value = w.func_proto(i32, {{"v", sa}});
	u32 tgt_ip = w.func("tgt_ip", w.func_proto(i32, {{"ip", w.ptr(i32)}}), BTF_FUNC_GLOBAL);
	u32 ext_sv = w.func("ext_sv", by_value, BTF_FUNC_GLOBAL), tgt_sv = w.func("tgt_sv", by_value, BTF_FUNC_GLOBAL);
	finish();
	struct bpf_prog *fp = kbpf::make({exit_insn()}, 0);
	fp->type = BPF_PROG_TYPE_EXT;
	fp->aux->btf = btf;
	fresh_log();
	EXPECT_EQ(btf_check_type_match(&vlog, fp, btf, type(tgt_a)), -EINVAL);
	EXPECT_EQ(log_text(), "Program extension requires BTF\n");
	// The extension's own prototype is found through the first function record, so changing
	// fi.type_id is all it takes to test another extension with the same program.
	struct bpf_func_info fi = {0, ext};
	fp->aux->func_info = &fi;
	const struct {
		u32 target;
		int err;
		const char *line;
	} rows[] = {
		{tgt_a, 0, ""},
		{tgt_b, -EINVAL, "arg0 ext(struct a *) doesn't match tgt_b(struct b *)\n"},
		{st, -EINVAL, "st() is not a global function\n"},
		{two, -EINVAL, "ext() has 1 args while two() has 2 args\n"},
		{uret, -EINVAL, "Return type INT of ext() doesn't match type PTR of uret()\n"},
		{tgt_ip, -EINVAL, "arg0 in tgt_ip() is not a pointer to context\n"},
	};
	for (const auto &r : rows) {
		fresh_log();
		EXPECT_EQ(btf_check_type_match(&vlog, fp, btf, type(r.target)), r.err) << r.line;
		EXPECT_EQ(log_text(), r.line);
	}
	fi.type_id = ext_int;
	fresh_log();
	// int against long long: both are integers, but 4 bytes against 8, so the kind alone is not
	// enough for a match.
	EXPECT_EQ(btf_check_type_match(&vlog, fp, btf, type(tgt_long)), -EINVAL);
	EXPECT_EQ(log_text(), "arg0 in ext_int() has size 4 while tgt_long() has 8\n");
	// Equal structs passed by value: no rule matches them.
	fi.type_id = ext_sv;
	fresh_log();
	EXPECT_EQ(btf_check_type_match(&vlog, fp, btf, type(tgt_sv)), -EINVAL);
	EXPECT_EQ(log_text(), "arg0 in ext_sv() has unrecognized type\n");
	// A record without a type is a loader fault.
	fi.type_id = 0;
	EXPECT_EQ(btf_check_type_match(&vlog, fp, btf, type(tgt_a)), -EFAULT);
	// fi lives on this stack and btf belongs to the loaded descriptor. Both pointers are cleared
	// before the program is freed.
	fp->aux->func_info = nullptr;
	fp->aux->btf = nullptr;
	__bpf_prog_free(fp);
}

// ---- Memory and size arguments ----

// A scalar of the unsigned range [lo, hi] with its views consistent.
void set_range(struct bpf_reg_state *reg, u64 lo, u64 hi)
{
	// The signed bounds copy the unsigned ones only when both ends keep their order as signed
	// numbers. [1, 64] does; [1, 2^63] does not, because 2^63 reads as the smallest signed value,
	// so the signed range is left open.
	reg->type = SCALAR_VALUE;
	reg->var_off = tnum_range(lo, hi);
	reg->umin_value = lo;
	reg->umax_value = hi;
	reg->smin_value = (s64)lo <= (s64)hi ? (s64)lo : S64_MIN;
	reg->smax_value = (s64)lo <= (s64)hi ? (s64)hi : S64_MAX;
	__mark_reg32_unbounded(reg);
	reg_bounds_sync(reg);
}

void set_mem(struct bpf_reg_state *reg, u32 type, u32 size)
{
	// The known zero clears offsets left by an earlier use of the register, so callers set off, id
	// and map_ptr after this call, not before it.
	__mark_reg_known_zero(reg);
	reg->type = type;
	reg->mem_size = size;
}

// Inherits the booted kernel parts and the TearDown from jit_split; no JIT is used here.
class mem_args : public jit_split {
protected:
	std::string log_of(env_guard &g) { return g.log(); }
};

// R1 points to 64 bytes and R2 is their size. The limit for a bounded size is just below 2^29:
// 536870911 passes that test and fails only against the region, while 2^29 is refused as unbounded
// before the region is looked at.
TEST_F(mem_args, size_register_rules)
{
	const struct row {
		u64 lo, hi;
		bool zero_ok;
		int err;
		const char *line;
	} rows[] = {
		{1, 64, false, 0, ""},
		{0, 64, false, -EACCES, "R2 invalid zero-sized read: u64=[0,64]\n"},
		{0, 64, true, 0, ""},
		{1, 65, false, -EACCES, "invalid access to memory, mem_size=64 off=0 size=65\n"},
		{1, (1ULL << 29) - 1, false, -EACCES, "invalid access to memory, mem_size=64 off=0 size=536870911\n"},
		{1, 1ULL << 29, false, -EACCES,
		 "R2 unbounded memory access, use 'var &= const' or 'if (var < const)'\n"},
		{(u64)-1, 5, false, -EACCES, "R2 min value is negative, either use unsigned or 'var &= const'\n"},
	};
	for (const row &r : rows) {
		// The size came from an older state: precision is marked there.
		env_guard g({mov64_imm(R0, 0), exit_insn()});
		state_guard st(g.env);
		struct bpf_reg_state *regs = st.regs();
		set_mem(&regs[R1], PTR_TO_MEM, 64);
		set_range(&regs[R2], r.lo, r.hi);
		// An unsigned range from the largest value to 5 is not a real range; the row means a
		// signed one from -1 to 5. The signed bounds are written again here, after set_range has
		// synchronised the register.
		if (r.lo == (u64)-1) {
			regs[R2].smin_value = -1;
			regs[R2].smax_value = 5;
		}
		struct bpf_verifier_state parent = {};
		// Copied after R2 was set, so the parent's R2 is a number too. With the current state
		// starting at the very instruction being checked, there is nothing to trace back inside
		// it, and the search for R2's origin goes straight to the parent.
		struct bpf_func_state parent_frame = *g.env->cur_state->frame[0];
		parent.frame[0] = &parent_frame;
		g.env->cur_state->parent = &parent;
		g.env->cur_state->first_insn_idx = 1;
		g.env->insn_idx = 1;
		struct bpf_call_arg_meta meta = {};
		EXPECT_EQ(check_mem_size_reg(g.env, &regs[R2], R2, BPF_READ, r.zero_ok, &meta), r.err) << r.line;
		// The parent lives on this stack, so it is unlinked before the guards free the current
		// state.
		g.env->cur_state->parent = nullptr;
		// The refusal's line first; region checks add their summary after it.
		EXPECT_EQ(g.log().substr(0, strlen(r.line)), r.line);
		EXPECT_EQ(g.log().empty(), !*r.line) << g.log();
		// The largest possible size is recorded in refused rows as well: it is set before any of
		// the rules can fail.
		EXPECT_EQ(meta.msize_max_value, regs[R2].umax_value);
		// Only a size that passed is precise.
		EXPECT_EQ(parent_frame.regs[R2].precise, r.err == 0) << r.line;
	}
}

// The 64 bytes below the frame pointer have not been written. With the constant size the helper is
// taken to fill all of them. With 1 to 64 it might fill a single byte, so raw mode is given up and
// the range must already be initialised, which it is not.
TEST_F(mem_args, a_variable_size_reads_what_the_helper_may_not_write)
{
	// Raw mode lets a constant size stand for uninitialised stack; a variable one may fill less.
	for (bool constant : {true, false}) {
		env_guard g({exit_insn()});
		// Reads of unwritten stack would otherwise be tolerated with enough privileges, and both
		// cases would pass.
		g.env->allow_uninit_stack = false;
		state_guard st(g.env);
		struct bpf_reg_state *regs = st.regs();
		regs[R1] = regs[FP];
		regs[R1].off = -64;
		if (constant)
			__mark_reg_known(&regs[R2], 64);
		else
			set_range(&regs[R2], 1, 64);
		regs[R2].type = SCALAR_VALUE;
		struct bpf_call_arg_meta meta = {};
		meta.raw_mode = true;
		int err = check_mem_size_reg(g.env, &regs[R2], R2, BPF_WRITE, false, &meta);
		EXPECT_EQ(err, constant ? 0 : -EACCES) << g.log();
	}
}

// check_helper_mem_access chooses the rule by the register's type. Map values are bounded by the
// map's value size of 16, so 8 + 8 fits and 8 + 9 does not. Keys and read-only kinds are refused
// for writing before any size is compared, and a null is acceptable only for zero bytes where that
// is allowed.
TEST_F(mem_args, memory_by_pointer_kind)
{
	struct bpf_test_map m;
	bpf_test_map_init(&m, 16);
	const struct row {
		const char *name;
		u32 type;
		s32 off;
		int size;
		enum bpf_access_type t;
		bool zero_ok;
		int err;
		const char *line;
	} rows[] = {
		{"map value at 8, 8 bytes", PTR_TO_MAP_VALUE, 8, 8, BPF_READ, false, 0, ""},
		{"map value at 8, 9 bytes", PTR_TO_MAP_VALUE, 8, 9, BPF_READ, false, -EACCES,
		 "invalid access to map value, value_size=16 off=8 size=9\n"},
		{"map key written", PTR_TO_MAP_KEY, 0, 4, BPF_WRITE, false, -EACCES, "R1 cannot write into map_key\n"},
		{"map key read", PTR_TO_MAP_KEY, 0, 4, BPF_READ, false, 0, ""},
		{"read-only memory written", (u32)PTR_TO_MEM | MEM_RDONLY, 0, 4, BPF_WRITE, false, -EACCES,
		 "R1 cannot write into rdonly_mem\n"},
		{"read-only buffer written", (u32)PTR_TO_BUF | MEM_RDONLY, 0, 4, BPF_WRITE, false, -EACCES,
		 "R1 cannot write into rdonly_buf\n"},
		{"null with no bytes", SCALAR_VALUE, 0, 0, BPF_READ, true, 0, ""},
		{"null with no bytes refused", SCALAR_VALUE, 0, 0, BPF_READ, false, -EACCES, "R1 type=scalar expected=fp\n"},
		{"null with bytes", SCALAR_VALUE, 0, 4, BPF_READ, true, -EACCES, "R1 type=scalar expected=fp\n"},
	};
	for (const row &r : rows) {
		env_guard g({exit_insn()});
		state_guard st(g.env);
		struct bpf_reg_state *reg = &st.regs()[R1];
		set_mem(reg, r.type, 64);
		reg->off = r.off;
		if (r.type == PTR_TO_MAP_VALUE || r.type == PTR_TO_MAP_KEY) {
			reg->map_ptr = &m.map;
			m.map.key_size = 4;
		}
		EXPECT_EQ(check_helper_mem_access(g.env, R1, r.size, r.t, r.zero_ok, nullptr), r.err) << r.name;
		EXPECT_EQ(g.log().substr(0, strlen(r.line)), r.line) << r.name;
		EXPECT_EQ(g.log().empty(), !*r.line) << r.name << ": " << g.log();
	}
	// Buffers record the furthest byte handed out, by kind.
	env_guard g({exit_insn()});
	state_guard st(g.env);
	// A buffer's size is unknown at load time, so there is no bound to check here. The verifier
	// keeps the highest end reached instead, 12 for the read-only kind and 20 for the writable
	// one, in separate fields so that neither raises the other.
	set_mem(&st.regs()[R1], (u32)PTR_TO_BUF | MEM_RDONLY, 0);
	ASSERT_EQ(check_helper_mem_access(g.env, R1, 12, BPF_READ, false, nullptr), 0);
	set_mem(&st.regs()[R1], PTR_TO_BUF, 0);
	ASSERT_EQ(check_helper_mem_access(g.env, R1, 20, BPF_WRITE, false, nullptr), 0);
	EXPECT_EQ(g.env->prog->aux->max_rdonly_access, 12u);
	EXPECT_EQ(g.env->prog->aux->max_rdwr_access, 20u);
}

// A context of 16 plain bytes, and the same with accesses rewritten.
bool ctx16_valid(int off, int size, int, const struct bpf_prog *, struct bpf_insn_access_aux *info)
{
	// The field's type is filled in before the range is judged, so the result depends on the
	// bounds alone: 16 bytes from offset 0.
	info->reg_type = SCALAR_VALUE;
	return off >= 0 && off + size <= 16;
}
u32 ctx_rewrite(int, const struct bpf_insn *, struct bpf_insn *, struct bpf_prog *, u32 *) { return 0; }
const struct bpf_verifier_ops plain_ctx_ops = {.is_valid_access = ctx16_valid};
// The two sets differ only in having convert_ctx_access. Its presence means the context the
// program sees is not the memory the helper would get, so the pointer cannot be passed as plain
// memory. The function itself is not expected to run.
const struct bpf_verifier_ops rewritten_ctx_ops = {.is_valid_access = ctx16_valid, .convert_ctx_access = ctx_rewrite};

TEST_F(mem_args, a_plain_context_is_memory)
{
	const struct {
		const struct bpf_verifier_ops *ops;
		int size;
		bool zero_ok;
		int err;
		const char *line;
	} rows[] = {
		{&plain_ctx_ops, 16, false, 0, ""},
		{&plain_ctx_ops, 17, false, -EACCES, "invalid bpf_context access off=16 size=1\n"},
		{&plain_ctx_ops, 0, true, 0, ""},
		{&plain_ctx_ops, 0, false, -EACCES, ""},
		{&rewritten_ctx_ops, 8, false, -EACCES, "R1 type=ctx expected=fp\n"},
	};
	for (const auto &r : rows) {
		env_guard g({exit_insn()});
		g.env->ops = r.ops;
		state_guard st(g.env);
		set_mem(&st.regs()[R1], PTR_TO_CTX, 0);
		EXPECT_EQ(check_helper_mem_access(g.env, R1, r.size, BPF_READ, r.zero_ok, nullptr), r.err) << r.size;
		EXPECT_EQ(g.log(), r.line) << r.size;
	}
}

// Both checks judge the access as if the pointer were not null, which means changing the register
// for a moment. Its type and id must be back afterwards on success and on failure, or a later null
// test in the program would have nothing to act on.
TEST_F(mem_args, a_maybe_null_pointer_is_restored)
{
	env_guard g({exit_insn()});
	state_guard st(g.env);
	struct bpf_reg_state *regs = st.regs();
	const u32 maybe_null = (u32)PTR_TO_MEM | PTR_MAYBE_NULL;
	for (u32 size : {16u, 17u}) {
		set_mem(&regs[R1], maybe_null, 16);
		regs[R1].id = 3;
		EXPECT_EQ(check_mem_reg(g.env, &regs[R1], R1, size), size == 16 ? 0 : -EACCES) << size;
		EXPECT_EQ(regs[R1].type, maybe_null);
		EXPECT_EQ(regs[R1].id, 3u);
		set_mem(&regs[R2], maybe_null, 16);
		__mark_reg_known(&regs[R3], size);
		// For a kernel function the pointer is the register just before the size, here R2 before
		// R3.
		regs[R3].type = SCALAR_VALUE;
		EXPECT_EQ(check_kfunc_mem_size_reg(g.env, &regs[R3], R3), size == 16 ? 0 : -EACCES) << size;
		EXPECT_EQ(regs[R2].type, maybe_null);
	}
}

// 2 and 5 are the ends of the range a size register can have: R1 and R4 are then the pointers.
// Either end wrongly treated as out of range would leave a warning in the kernel log, which is
// what is looked for.
TEST_F(mem_args, kernel_function_sizes_pair_with_the_register_before)
{
	env_guard g({exit_insn()});
	state_guard st(g.env);
	struct bpf_reg_state *regs = st.regs();
	KlogCapture klog;
	for (u32 regno : {2u, 5u}) {
		set_mem(&regs[regno - 1], PTR_TO_MEM, 8);
		__mark_reg_known(&regs[regno], 8);
		regs[regno].type = SCALAR_VALUE;
		EXPECT_EQ(check_kfunc_mem_size_reg(g.env, &regs[regno], regno), 0) << regno;
	}
	EXPECT_FALSE(klog.contains("WARNING")) << klog.joined();
}

// A fixed offset is harmless for most arguments, but an object that is released must be passed by
// its start. The dynptr row is the exception: it lives in a stack slot, so its register has an
// offset by nature, while the same slot passed as plain memory is refused.
TEST_F(mem_args, argument_offsets)
{
	const struct row {
		u32 reg_type;
		s32 off;
		u32 arg_type;
		int err;
		const char *line;
	} rows[] = {
		{PTR_TO_BTF_ID, 4, ARG_DONTCARE, 0, ""},
		{PTR_TO_BTF_ID, 4, OBJ_RELEASE, -EINVAL,
		 "R1 must have zero offset when passed to release func or trusted arg to kfunc\n"},
		{PTR_TO_BTF_ID, 0, OBJ_RELEASE, 0, ""},
		{PTR_TO_STACK, -16, (u32)ARG_PTR_TO_DYNPTR | OBJ_RELEASE, 0, ""},
		{PTR_TO_STACK, -16, (u32)ARG_PTR_TO_MEM | OBJ_RELEASE, -EINVAL,
		 "R1 must have zero offset when passed to release func or trusted arg to kfunc\n"},
		{PTR_TO_MAP_VALUE, 8, ARG_DONTCARE, 0, ""},
		{PTR_TO_CTX, 4, ARG_DONTCARE, -EACCES, "dereference of modified ctx ptr R1 off=4 disallowed\n"},
	};
	for (const row &r : rows) {
		env_guard g({exit_insn()});
		state_guard st(g.env);
		struct bpf_reg_state *reg = &st.regs()[R1];
		set_mem(reg, r.reg_type, 0);
		reg->off = r.off;
		EXPECT_EQ(check_func_arg_reg_off(g.env, reg, R1, r.arg_type), r.err) << r.reg_type << " " << r.off;
		EXPECT_EQ(g.log(), r.line);
	}
}

// ---- Callbacks ----

constexpr struct bpf_insn call_helper(s32 id) { return raw(BPF_JMP | BPF_CALL, 0, 0, 0, id); }

// main: a helper call, exit; the callback at 2: r0 = 0; exit.
prog with_callback(s32 helper) { return {call_helper(helper), exit_insn(), mov64_imm(R0, 0), exit_insn()}; }

// The callback's run is pushed as a pending state with its own copy of the frames, to be walked
// later, while the current path goes on as if the callback had run no more. The arguments of
// push_callback_call are the call's index 0 and subprogram 1, which starts at 2.
TEST_F(mem_args, a_loop_callback_is_a_pending_run_of_the_callback)
{
	env_guard g(with_callback(181));
	set_subprogs(g.env, {0, 2});
	state_guard st(g.env);
	__mark_reg_known(&st.regs()[R3], 9);
	st.regs()[R3].type = SCALAR_VALUE;
	cur_func(g.env)->callback_depth = 4;
	ASSERT_EQ(push_callback_call(g.env, &g.env->prog->insns[0], 0, 1, set_loop_callback_state), 0) << g.log();
	ASSERT_NE(g.env->head, nullptr);
	EXPECT_EQ(g.env->head->insn_idx, 2);
	EXPECT_EQ(g.env->head->prev_insn_idx, 0);
	struct bpf_verifier_state *cb = &g.env->head->st;
	ASSERT_EQ(cb->curframe, 1u);
	EXPECT_EQ(cb->callback_unroll_depth, 1u);
	// The depth of 4 set above becomes 5 in the copy, which is one iteration further in.
	EXPECT_EQ(cb->frame[0]->callback_depth, 5u);
	// The path that goes on after the call starts counting again.
	EXPECT_EQ(cur_func(g.env)->callback_depth, 0u);
	struct bpf_func_state *callee = cb->frame[1];
	EXPECT_TRUE(callee->in_callback_fn);
	EXPECT_EQ(callee->callsite, 0);
	// Value 0 with mask 1 is a number whose lowest bit alone is unknown: the callback may return 0
	// or 1.
	EXPECT_EQ(callee->callback_ret_range.value, 0u);
	EXPECT_EQ(callee->callback_ret_range.mask, 1u);
	EXPECT_EQ(callee->regs[R1].type, SCALAR_VALUE);
	// The callback's parameters: R1 is the iteration's index, of which nothing is known, and R2 is
	// what the program passed to the helper in R3, the 9 from above. R3 stays unset, as there is
	// no third parameter.
	EXPECT_TRUE(tnum_is_unknown(callee->regs[R1].var_off));
	EXPECT_TRUE(tnum_equals_const(callee->regs[R2].var_off, 9));
	EXPECT_EQ(callee->regs[R3].type, NOT_INIT);
}

// The timer fires after the program has moved on, so its callback does not get the caller's
// frames: it is a pending state with a single outermost frame. The entry count of 2 becomes 3
// there, which is how the verifier bounds timers that restart themselves.
TEST_F(mem_args, a_timer_callback_is_a_path_of_its_own)
{
	env_guard g(with_callback(170));
	set_subprogs(g.env, {0, 2});
	struct bpf_test_map m;
	bpf_test_map_init(&m, 16);
	state_guard st(g.env);
	set_mem(&st.regs()[R1], CONST_PTR_TO_MAP, 0);
	st.regs()[R1].map_ptr = &m.map;
	cur_func(g.env)->async_entry_cnt = 2;
	ASSERT_EQ(push_callback_call(g.env, &g.env->prog->insns[0], 0, 1, set_timer_callback_state), 0) << g.log();
	EXPECT_TRUE(g.env->subprog_info[1].is_async_cb);
	ASSERT_NE(g.env->head, nullptr);
	EXPECT_EQ(g.env->head->insn_idx, 2);
	struct bpf_verifier_state *cb = &g.env->head->st;
	EXPECT_EQ(cb->curframe, 0u);
	struct bpf_func_state *frame = cb->frame[0];
	EXPECT_EQ(frame->callsite, -1);
	EXPECT_EQ(frame->subprogno, 1u);
	EXPECT_EQ(frame->async_entry_cnt, 3u);
	EXPECT_TRUE(frame->in_async_callback_fn);
	const u32 types[] = {CONST_PTR_TO_MAP, PTR_TO_MAP_KEY, PTR_TO_MAP_VALUE};
	for (u32 r = 0; r < 3; r++) {
		EXPECT_EQ(frame->regs[R1 + r].type, types[r]);
		EXPECT_EQ(frame->regs[R1 + r].map_ptr, &m.map);
	}
	EXPECT_EQ(frame->regs[4].type, NOT_INIT);
	// The calling path itself is untouched.
	EXPECT_EQ(g.env->cur_state->curframe, 0u);
}

TEST_F(mem_args, too_many_pending_paths_for_a_timer_callback)
{
	env_guard g(with_callback(170));
	set_subprogs(g.env, {0, 2});
	state_guard st(g.env);
	// The limit is 8192 pending states, the new one included: 8191 + 1 is accepted, 8192 + 1 is
	// the 8193 in the message. The size is faked, since the count is compared without looking at
	// the list.
	for (int pending : {8191, 8192}) {
		// Should the first round fail, it has already freed the state, and the second would run on
		// a null pointer.
		if (!g.env->cur_state)
			break;
		g.env->stack_size = pending;
		int err = push_callback_call(g.env, &g.env->prog->insns[0], 0, 1, set_timer_callback_state);
		if (pending == 8191) {
			EXPECT_EQ(err, 0) << g.log();
			// Only the pushed element counts from here.
			g.env->stack_size = 1;
			while (!pop_stack(g.env, nullptr, nullptr, false))
				;
			continue;
		}
		EXPECT_EQ(err, -EFAULT);
		EXPECT_EQ(g.log(), "The sequence of 8193 jumps is too complex for async cb.\n");
		// The run is over: no state, nothing pending.
		EXPECT_EQ(g.env->cur_state, nullptr);
		EXPECT_EQ(g.env->head, nullptr);
	}
}

// The same limit reached through a synchronous callback: the error is -ENOMEM here and -EFAULT for
// the timer, and the message lacks the words about async callbacks.
TEST_F(mem_args, a_loop_callback_without_room_for_its_run)
{
	env_guard g(with_callback(181));
	set_subprogs(g.env, {0, 2});
	state_guard st(g.env);
	g.env->stack_size = 8192;
	EXPECT_EQ(push_callback_call(g.env, &g.env->prog->insns[0], 0, 1, set_loop_callback_state), -ENOMEM);
	EXPECT_EQ(g.log(), "The sequence of 8193 jumps is too complex.\n");
	EXPECT_EQ(g.env->cur_state, nullptr);
	EXPECT_EQ(g.env->head, nullptr);
}

// A callback may be pushed only for calls the verifier knows to take one; otherwise its return
// would later find a call that is not marked. Helper 1 and the kernel function with id 5 are
// ordinary calls, and nothing may be left pending for them.
TEST_F(mem_args, only_callback_calling_functions_push_callbacks)
{
	const struct {
		struct bpf_insn call;
		const char *line;
	} rows[] = {
		{call_helper(1), "verifier bug: helper bpf_map_lookup_elem#1 not marked as callback-calling\n"},
		{raw(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 5),
		 "verifier bug: kfunc bpf_ktime_get_ns#5 not marked as callback-calling\n"},
	};
	for (const auto &r : rows) {
		env_guard g({r.call, exit_insn(), mov64_imm(R0, 0), exit_insn()});
		set_subprogs(g.env, {0, 2});
		state_guard st(g.env);
		EXPECT_EQ(push_callback_call(g.env, &g.env->prog->insns[0], 0, 1, set_loop_callback_state), -EFAULT);
		EXPECT_EQ(g.log(), r.line);
		EXPECT_EQ(g.env->head, nullptr);
	}
}

// A frame for subprogram 1 entered from the call at 0 with setter.
void enter(env_guard &g, set_callee_state_fn setter)
{
	// The callee's frame is added to the current state itself, not to a pushed copy, so a test can
	// go on directly to the return. A failing assertion leaves just this function, and the test
	// continues after it.
	ASSERT_EQ(setup_func_entry(g.env, 1, 0, setter, g.env->cur_state), 0) << g.log();
}

// The checkpoint lists a callback's return looks into, freed with what was stored.
struct checkpoints {
	// Declared before the state_guard in the tests that use it, so the current state is freed
	// first and the lists after it, while the environment still exists.
	struct bpf_verifier_env *env;
	explicit checkpoints(struct bpf_verifier_env *e) : env(e)
	{
		// One list head per instruction, all empty. A callback's return searches these lists even
		// if nothing was stored, so they must exist before prepare_func_exit is called.
		env->explored_states = (struct bpf_verifier_state_list **)kcalloc(
			env->prog->insn_count, sizeof(struct bpf_verifier_state_list *), GFP_KERNEL);
	}
	~checkpoints()
	{
		for (u32 i = 0; i < env->prog->insn_count; i++) {
			for (struct bpf_verifier_state_list *sl = env->explored_states[i], *next; sl; sl = next) {
				next = sl->next;
				// The state is a member of the list entry, so only what it points to is freed
				// here; the entry goes in the next step. state_guard passes true instead because
				// its state is an allocation of its own.
				free_verifier_state(&sl->state, false);
				kfree(sl);
			}
		}
		kfree(env->explored_states);
		env->explored_states = nullptr;
	}
	// Stores a copy of the current state as a checkpoint at insn, dfs_depth deep.
	void store(int insn, u32 dfs_depth)
	{
		auto *sl = (struct bpf_verifier_state_list *)kzalloc(sizeof(struct bpf_verifier_state_list), GFP_KERNEL);
		ASSERT_EQ(copy_verifier_state(&sl->state, env->cur_state), 0);
		sl->state.insn_idx = (u32)insn;
		// An open branch tells a checkpoint that is still on a path being walked from one already
		// finished.
		sl->state.branches = 1;
		sl->state.dfs_depth = dfs_depth;
		// Must be the same formula as the verifier's lookup, or the checkpoint is not found. In
		// the outermost frame the callsite is -1: for instruction 0 of a four-instruction program
		// that gives 0xffffffff % 4, bucket 3.
		u32 bucket = ((u32)insn ^ (u32)env->cur_state->frame[env->cur_state->curframe]->callsite) %
			     env->prog->insn_count;
		sl->next = env->explored_states[bucket];
		env->explored_states[bucket] = sl;
	}
};

TEST_F(mem_args, a_callback_returns_to_its_call)
{
	const struct {
		u64 r0;
		bool marked;
		int err;
		const char *line;
	} rows[] = {
		{1, true, 0, "returning from callee:\n frame1: R0=1 R1=scalar() R10=fp0 cb\nto caller at 0:\n R0=77 R10=fp0\n"},
		{2, true, -EINVAL, "At callback return the register R0 has value (0x2; 0x0) should have been in (0x0; 0x1)\n"},
		{1, false, -EFAULT, "BUG: in callback at 3, callsite 0 !calls_callback\n"},
	};
	// Each row enters the callback, sets its R0 and returns from its exit at 3. Results 0 and 1
	// are within the allowed range and 2 is not. Without the mark on the call instruction the
	// return is a fault of the verifier.
	for (const auto &r : rows) {
		env_guard g(with_callback(181));
		set_subprogs(g.env, {0, 2});
		g.env->insn_aux_data[0].calls_callback = r.marked;
		checkpoints cp(g.env);
		state_guard st(g.env);
		// Any value the callback cannot return will do; finding 77 again afterwards shows that the
		// caller's R0 was left alone.
		__mark_reg_known(&st.regs()[R0], 77);
		st.regs()[R0].type = SCALAR_VALUE;
		enter(g, set_loop_callback_state);
		struct bpf_reg_state *r0 = &cur_regs(g.env)[R0];
		__mark_reg_known(r0, r.r0);
		r0->type = SCALAR_VALUE;
		int idx = 3;
		EXPECT_EQ(prepare_func_exit(g.env, &idx), r.err) << r.line;
		EXPECT_EQ(g.log(), r.line);
		if (r.err)
			continue;
		// The call runs again; the caller's R0 is the helper's to set, not the callback's.
		EXPECT_EQ(idx, 0);
		EXPECT_EQ(g.env->cur_state->curframe, 0u);
		EXPECT_EQ(g.env->cur_state->frame[1], nullptr);
		EXPECT_TRUE(tnum_equals_const(st.regs()[R0].var_off, 77));
	}
	// A callback must return a number.
	env_guard g(with_callback(181));
	set_subprogs(g.env, {0, 2});
	state_guard st(g.env);
	enter(g, set_loop_callback_state);
	// Copied from the frame pointer and then given another pointer type, so the register is
	// initialised and readable but not a number. That is refused before the range is considered.
	cur_regs(g.env)[R0] = cur_regs(g.env)[FP];
	cur_regs(g.env)[R0].type = PTR_TO_MAP_VALUE;
	int idx = 3;
	EXPECT_EQ(prepare_func_exit(g.env, &idx), -EACCES);
	EXPECT_EQ(g.log(), "R0 not a scalar value\n");
}

// Entering a function copies the caller's references to the new frame. On return an ordinary
// function's list replaces the caller's, so a reference it took is now the caller's to release; a
// callback's list is dropped, since it may run any number of times.
TEST_F(mem_args, references_follow_a_call_and_come_back)
{
	for (bool callback : {false, true}) {
		env_guard g(with_callback(181));
		set_subprogs(g.env, {0, 2});
		g.env->insn_aux_data[0].calls_callback = true;
		checkpoints cp(g.env);
		state_guard st(g.env);
		struct bpf_func_state *caller = cur_func(g.env);
		// The array becomes part of the frame and is freed with the state, so it must come from
		// the kernel allocator.
		caller->refs = (struct bpf_reference_state *)kcalloc(1, sizeof(struct bpf_reference_state), GFP_KERNEL);
		caller->refs[0].id = 5;
		caller->acquired_refs = 1;
		enter(g, callback ? set_loop_callback_state : set_callee_state);
		struct bpf_func_state *callee = cur_func(g.env);
		ASSERT_EQ(callee->acquired_refs, 1);
		EXPECT_EQ(callee->refs[0].id, 5);
		// The callee takes one more.
		callee->refs = (struct bpf_reference_state *)krealloc(callee->refs, 2 * sizeof(struct bpf_reference_state),
								     GFP_KERNEL);
		callee->refs[1] = {6, 3, 0};
		callee->acquired_refs = 2;
		__mark_reg_known_zero(&callee->regs[R0]);
		callee->regs[R0].type = SCALAR_VALUE;
		int idx = 3;
		ASSERT_EQ(prepare_func_exit(g.env, &idx), 0) << g.log();
		// A function hands its references back; a callback's stay its own.
		EXPECT_EQ(caller->acquired_refs, callback ? 1 : 2) << callback;
		// An ordinary return goes to the instruction after the call at 0. A callback goes back to
		// the call itself, so that the helper can be walked again for another iteration or for its
		// end.
		EXPECT_EQ(idx, callback ? 0 : 1);
	}
}

TEST_F(mem_args, a_callback_return_forgets_scalars_that_changed_since_the_last_run)
{
	// Only a checkpoint of the call made earlier on this path (smaller depth) counts.
	for (u32 stored_depth : {0u, 1u}) {
		// Without this step a counter kept in R6 would be 5, 6, 7 and so on, a new state for each
		// iteration, and the walk of a loop would not converge. Forgetting the value makes the
		// next state general enough to match. Precise registers are kept because some check
		// depended on them.
		env_guard g(with_callback(181));
		set_subprogs(g.env, {0, 2});
		g.env->insn_aux_data[0].calls_callback = true;
		checkpoints cp(g.env);
		state_guard st(g.env);
		struct bpf_reg_state *regs = st.regs();
		for (u32 r : {R6, R7, R8}) {
			__mark_reg_known(&regs[r], 5);
			regs[r].type = SCALAR_VALUE;
		}
		regs[R8].precise = true;
		// Stored before the registers change, so the checkpoint holds 5 in all three, with R8
		// marked precise.
		cp.store(0, stored_depth);
		// The next run: R6 and the precise R8 changed, R7 did not.
		__mark_reg_known(&regs[R6], 6);
		__mark_reg_known(&regs[R8], 6);
		// The current depth is 1. A checkpoint at depth 0 lies earlier on this path and is
		// compared with; one at depth 1 is not, and R6 then keeps its 6.
		g.env->cur_state->dfs_depth = 1;
		enter(g, set_loop_callback_state);
		__mark_reg_known(&cur_regs(g.env)[R0], 0);
		cur_regs(g.env)[R0].type = SCALAR_VALUE;
		int idx = 3;
		ASSERT_EQ(prepare_func_exit(g.env, &idx), 0) << g.log();
		regs = st.regs();
		EXPECT_EQ(tnum_is_const(regs[R6].var_off), stored_depth != 0) << stored_depth;
		EXPECT_TRUE(tnum_equals_const(regs[R7].var_off, 5));
		EXPECT_TRUE(tnum_equals_const(regs[R8].var_off, 6));
	}
}

TEST_F(mem_args, frame_slots)
{
	env_guard g(with_callback(181));
	set_subprogs(g.env, {0, 2});
	state_guard st(g.env);
	// A slot left taken above the current frame is the verifier's own fault.
	g.env->cur_state->frame[1] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
	EXPECT_EQ(setup_func_entry(g.env, 1, 0, set_callee_state, g.env->cur_state), -EFAULT);
	EXPECT_EQ(g.log(), "verifier bug. Frame 1 already allocated\n");
	// The frame was put there by hand and curframe was not raised, so it is removed by hand too;
	// the next check needs the slot free.
	kfree(g.env->cur_state->frame[1]);
	g.env->cur_state->frame[1] = nullptr;
	// A failing setter leaves no frame behind.
	EXPECT_EQ(setup_func_entry(g.env, 1, 0, set_rbtree_add_callback_state, g.env->cur_state), -EFAULT);
	EXPECT_EQ(g.env->cur_state->frame[1], nullptr);
	EXPECT_EQ(g.env->cur_state->curframe, 0u);
}

TEST_F(mem_args, a_tree_callback_gets_two_nodes_of_the_tree)
{
	env_guard g(with_callback(181));
	set_subprogs(g.env, {0, 2});
	// The fields are a trailing array, so room for one of them is added to the allocation.
	auto *rec = (struct btf_record *)kzalloc(sizeof(struct btf_record) + sizeof(struct btf_field), GFP_KERNEL);
	rec->cnt = 1;
	rec->field_mask = BPF_RB_ROOT;
	rec->fields[0].offset = 8;
	rec->fields[0].size = 16;
	rec->fields[0].type = BPF_RB_ROOT;
	// Two values to be found again in the callback's registers: the type of the nodes, 5, and the
	// offset of the tree node inside that type, 24. A node pointer points at the embedded node,
	// not at the start of its object.
	btf_field_graph_root(&rec->fields[0])->value_btf_id = 5;
	btf_field_graph_root(&rec->fields[0])->node_offset = 24;
	struct bpf_test_map m;
	bpf_test_map_init(&m, 32, 0, false, rec);
	for (u32 type : {(u32)PTR_TO_MAP_VALUE, (u32)CONST_PTR_TO_MAP}) {
		// A new state for each type, so that the frame entered in the first round is gone before
		// the second, and the refusal there cannot come from an occupied slot.
		state_guard st(g.env);
		set_mem(&st.regs()[R1], type, 0);
		st.regs()[R1].map_ptr = &m.map;
		// The offset must equal that of the record's field, as the tree is looked up in the record
		// by its place in the value.
		st.regs()[R1].off = 8;
		int err = setup_func_entry(g.env, 1, 0, set_rbtree_add_callback_state, g.env->cur_state);
		if (type != PTR_TO_MAP_VALUE) {
			// Only a map value holds the tree.
			EXPECT_EQ(err, -EFAULT);
			continue;
		}
		ASSERT_EQ(err, 0);
		struct bpf_func_state *callee = cur_func(g.env);
		for (u32 r = R1; r <= R2; r++) {
			EXPECT_EQ(callee->regs[r].type, (u32)PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF);
			EXPECT_EQ(callee->regs[r].btf_id, 5u);
			EXPECT_EQ(callee->regs[r].off, 24);
		}
		EXPECT_EQ(callee->regs[R3].type, NOT_INIT);
		EXPECT_TRUE(callee->in_callback_fn);
	}
	// Allocated here and only lent to the map, so it is freed once the last state that could refer
	// to it is gone.
	kfree(rec);
}

// Real maps are needed here, because the question whether callbacks are allowed is answered by the
// map's own operations: the array has the hook and the queue has none. The map comes from what was
// recorded for the call instruction, not from R1.
TEST_F(verifier_call, map_element_callbacks)
{
	env_guard g(with_callback(164));
	set_subprogs(g.env, {0, 2});
	state_guard st(g.env);
	int fd = make_map(BPF_MAP_TYPE_ARRAY, 4, 8, 2);
	int qfd = make_map(BPF_MAP_TYPE_QUEUE, 0, 8, 2);
	ASSERT_GE(fd, 0);
	ASSERT_GE(qfd, 0);
	// The file reference keeps the map in place while raw pointers to it are in use; it is
	// dropped, and then the descriptor closed, at the end.
	struct file *f = fget((unsigned int)fd), *qf = fget((unsigned int)qfd);
	struct bpf_map *array = __bpf_map_get(f), *queue = __bpf_map_get(qf);
	set_mem(&st.regs()[R1], CONST_PTR_TO_MAP, 0);
	st.regs()[R1].map_ptr = array;
	set_mem(&st.regs()[R3], PTR_TO_STACK, 0);
	st.regs()[R3].off = -8;
	// The accepted row sets the lowest bit of the pointer, which is a flag in this field. It has
	// to be masked off, and the checks below find the plain array pointer in the callee. This row
	// comes last because it leaves its frame in place for them.
	const struct {
		unsigned long state;
		int err;
		const char *line;
	} rows[] = {
		{0x1D73EUL, -EINVAL, "tail_call abusing map_ptr\n"},
		{(unsigned long)queue, -ENOTSUPP, "callback function not allowed for map\n"},
		{(unsigned long)array | 1, 0, ""},
	};
	for (const auto &r : rows) {
		// All rows share one environment, so its log is rewound and the old text erased; otherwise
		// each comparison would also see the lines before it.
		put_user_bytes(LOG_BUF, std::string(64, '\0'));
		g.env->log.end_pos = 0;
		g.env->insn_aux_data[0].map_ptr_state = r.state;
		EXPECT_EQ(setup_func_entry(g.env, 1, 0, set_map_elem_callback_state, g.env->cur_state), r.err) << r.line;
		EXPECT_EQ(g.log(), r.line);
	}
	struct bpf_func_state *callee = cur_func(g.env);
	ASSERT_EQ(g.env->cur_state->curframe, 1u);
	EXPECT_TRUE(callee->in_callback_fn);
	EXPECT_EQ(callee->regs[R1].type, CONST_PTR_TO_MAP);
	const u32 kinds[] = {PTR_TO_MAP_KEY, PTR_TO_MAP_VALUE};
	for (u32 r = 0; r < 2; r++) {
		EXPECT_EQ(callee->regs[R2 + r].type, kinds[r]);
		EXPECT_EQ(callee->regs[R2 + r].map_ptr, array);
		EXPECT_EQ(callee->regs[R2 + r].off, 0);
	}
	// The program's context for the callback: what it passed in R3.
	EXPECT_EQ(callee->regs[4].type, PTR_TO_STACK);
	EXPECT_EQ(callee->regs[4].off, -8);
	EXPECT_EQ(callee->regs[5].type, NOT_INIT);
	EXPECT_EQ(array->ops->map_set_for_each_callback_args, map_set_for_each_callback_args);
	fput(f);
	fput(qf);
	close_map(fd);
	close_map(qfd);
}

} // namespace
