// Every program the verifier accepts from the grammar stays inside its
// objects and computes the same R0 in the reference executor and in the
// interpreter. The seed is printed on failure; ZELVO_INVARIANT_SEED
// replays one.
#include <random>
#include "ktest.h"
#include "kernel/bpf/verifier_invariant.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include "support/kbpf.h"
#include "support/ktask.h"
#include "support/kcred.h"
#include "support/bpf_test_prog_type.h"
#include "support/bpf_ref_exec.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/workqueue.h>

using namespace kbpf;

namespace {

constexpr kernel_cap_t BPF_ONLY = cap(CAP_BPF), PERFMON_BPF = cap(CAP_BPF) | cap(CAP_PERFMON);

int verify(const prog &p, kernel_cap_t caps)
{
	struct bpf_prog *fp = make(p);
	fp->type = BPF_TEST_PROG_TYPE;
	union bpf_attr attr = {};
	attr.prog_type = BPF_TEST_PROG_TYPE;
	int err;
	{
		as_user who(0, 0, caps);
		err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), BPF_ATTR_SIZE);
	}
	bpf_prog_free(fp);
	// Programs are freed from the system workqueue.
	flush_scheduled_work();
	return err;
}

TEST(verifier_invariant, accepted_programs_stay_in_bounds)
{
	// Map loads name their maps by descriptor: files and a table of them.
	ktest_vfs_boot();
	ktest_process_boot();
	if (!current->files)
		current->files = dup_fd(&init_files, nullptr);
	invariant::setup();
	const char *env = getenv("ZELVO_INVARIANT_SEED");
	u64 seed = env ? strtoull(env, nullptr, 0) : 0x5eed0395;
	std::mt19937_64 rng(seed);
	const char *count = getenv("ZELVO_INVARIANT_PROGRAMS");
	const int programs = count ? atoi(count) : 20000;
	int accepted[2] = {}, total = 0, accepted_calls = 0;
	for (int i = 0; i < programs; i++) {
		prog p = invariant::generate(rng);
		u64 input_seed = rng();
		for (int l = 0; l < 2; l++) {
			bool perfmon = l == 0;
			total++;
			if (verify(p, perfmon ? PERFMON_BPF : BPF_ONLY))
				continue;
			accepted[l]++;
			for (const auto &in : p)
				if (in.code == (BPF_JMP | BPF_CALL)) {
					accepted_calls++;
					break;
				}
			std::string f = invariant::check(p, perfmon, input_seed, 16);
			ASSERT_EQ(f, "") << "seed 0x" << std::hex << seed << std::dec << ", program " << i
					 << (perfmon ? " with" : " without") << " CAP_PERFMON\n"
					 << invariant::dump(p);
		}
	}
	invariant::teardown();
	// The structural checks before the walk (reachability, the opcode
	// table) refuse a share of the grammar's programs outright.
	EXPECT_GE(5 * (accepted[0] + accepted[1]), total)
		<< "the generator is weak: " << accepted[0] << " and " << accepted[1] << " of " << programs << " accepted";
	// Both loaders refuse some and accept some: the grammar reaches both sides.
	EXPECT_GT(accepted[1], 0);
	// Helper calls (lookups, updates, ring-buffer records) are among what runs.
	EXPECT_GE(20 * accepted_calls, accepted[0] + accepted[1]) << accepted_calls << " accepted programs call helpers";
	EXPECT_LT(accepted[0], programs);
	std::cout << "accepted " << accepted[0] << " with CAP_PERFMON, " << accepted[1] << " without, of " << programs
		  << "\n";
}

// The reference executor itself refuses what the verifier must: each
// program here breaks one rule by one byte.
TEST(verifier_invariant, reference_executor_catches_each_rule)
{
	alignas(8) static u8 obj[16];
	refx::config cfg;
	cfg.objs = {{(unsigned long)obj, 16, true}};
	cfg.map_objs = {0};
	auto run = [&](const prog &p) { return refx::run(p, cfg).fault; };
	constexpr u8 R0 = 0, R1 = 1, FP = 10;
	EXPECT_EQ(run({ldx(BPF_DW, R0, R1, 8), exit_insn()}), "");
	EXPECT_EQ(run({ldx(BPF_DW, R0, R1, 9), exit_insn()}), "insn 0: access outside the object");
	EXPECT_EQ(run({ldx(BPF_B, R0, R1, -1), exit_insn()}), "insn 0: access outside the object");
	EXPECT_EQ(run({stx(BPF_DW, FP, R1, -8), ldx(BPF_DW, R0, FP, -8), exit_insn()}), "");
	EXPECT_EQ(run({stx(BPF_W, FP, R1, -8), ldx(BPF_DW, R0, FP, -8), exit_insn()}),
		  "insn 1: read of a never-written stack byte");
	EXPECT_EQ(run({ldx(BPF_B, R0, FP, 0), exit_insn()}), "insn 0: access outside the object");
	EXPECT_EQ(run({stx(BPF_DW, R1, R1, 0), mov64_imm(R0, 0), exit_insn()}),
		  "insn 0: pointer stored where others can read it");
	EXPECT_EQ(run({mov64_imm(R1, 5), ldx(BPF_B, R0, R1, 0), exit_insn()}), "insn 1: access through a scalar");
	// Leaks and unwritten stack are allowed for the privileged loader, but
	// such an R0 is not compared with the interpreter's.
	cfg.allow_ptr_leaks = cfg.allow_uninit_stack = true;
	refx::outcome o = refx::run({ldx(BPF_DW, R0, FP, -8), exit_insn()}, cfg);
	EXPECT_EQ(o.fault, "");
	EXPECT_FALSE(o.r0_comparable);
	o = refx::run({ldx(BPF_W, R0, R1, 0), exit_insn()}, cfg);
	EXPECT_TRUE(o.r0_comparable);

	// Helpers: a record is used only between its reservation and its submit.
	alignas(8) static u8 rec[16];
	cfg.objs.push_back({(unsigned long)rec, 16, true});
	cfg.ringbuf_obj = 1;
	cfg.lookup_obj = 0;
	auto call = [](s32 id) { return raw(BPF_JMP | BPF_CALL, 0, 0, 0, id); };
	const prog reserve = {raw(BPF_LD | BPF_IMM | BPF_DW, R1, BPF_PSEUDO_MAP_FD, 0, 1), raw(0, 0, 0, 0, 0),
			      mov64_imm(2, 16), mov64_imm(3, 0), call(131), mov64_reg(6, R0)};
	const prog submit = {mov64_reg(R1, 6), mov64_imm(2, 0), call(132)};
	auto with = [](std::initializer_list<prog> parts) {
		prog out;
		for (const auto &q : parts)
			out.insert(out.end(), q.begin(), q.end());
		return out;
	};
	EXPECT_EQ(run(with({reserve, {stx(BPF_DW, 6, 6, 8)}, submit, {mov64_imm(R0, 0), exit_insn()}})), "");
	EXPECT_EQ(run(with({reserve, submit, {ldx(BPF_W, R0, 6, 0), exit_insn()}})), "insn 9: access through a scalar");
	EXPECT_EQ(run(with({reserve, submit, submit, {exit_insn()}})), "insn 11: submit of a record never reserved");
	// A second reservation while one is outstanding gets null.
	EXPECT_EQ(refx::run(with({reserve, reserve, {exit_insn()}}), cfg).r0, 0u);
	EXPECT_EQ(run(with({reserve, {mov64_imm(R0, 0), ldx(BPF_W, R0, R1, 0), exit_insn()}})),
		  "insn 7: read of an unset register");
	EXPECT_EQ(run({raw(BPF_LD | BPF_IMM | BPF_DW, R1, BPF_PSEUDO_MAP_FD, 0, 0), raw(0, 0, 0, 0, 0),
		       ldx(BPF_W, R0, R1, 0), exit_insn()}),
		  "insn 2: access through a map pointer");
}

} // namespace

