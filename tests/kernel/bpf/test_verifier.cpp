// Whole programs through the verifier's entry, as the program-load
// command will hand them over: a program block, the load attributes, a
// log buffer in the simulated user range and the loader's capabilities.
// Each row gives the result and the last log line before the statistics.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/ktask.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/sched.h>
#include <zelvo/fault_inject.h>
#include <arch/uaccess.h>
#include "support/kcred.h"

using namespace kbpf;

namespace {

constexpr u8 R0 = 0, R1 = 1, R2 = 2;
constexpr u32 SOCKET_FILTER = 1, CGROUP_DEVICE = 15, SYSCALL = 31;
// The sets differ in what they let a program do with pointers. With PERFMON_BPF a program may copy
// half of the context pointer into a scalar, which the tests use to get an unknown value; with
// BPF_ONLY the same instruction is refused as a partial copy.
constexpr kernel_cap_t ROOT = cap(CAP_SYS_ADMIN), BPF_ONLY = cap(CAP_BPF),
		       PERFMON_BPF = cap(CAP_BPF) | cap(CAP_PERFMON), NOBODY = 0;
// The log buffer is a user address for the verifier. The test reads the text back by casting the
// same number to a pointer.
constexpr unsigned long LOG_BUF = HOST_USER_START + 0x10000;
constexpr u32 LOG_SIZE = 0x10000;
// The exact closing line for a program of two instructions. Its length also serves as the expected
// value in the log_true_size test, so the text must match to the byte.
const std::string STATS2 = "processed 2 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 "
			   "mark_read 0\n";

struct result {
	int err;
	// Empty when the program was checked at log level 0.
	std::string log;
	// The line before the statistics line.
	std::string last;
};

class verifier : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_process_boot(); }

	// Builds the program, loads it with the given capabilities and splits the log. The program is
	// freed here whatever the outcome, so callers see only the error, the text and, through
	// attr_out, the attributes as the verifier left them.
	result check(const prog &p, u32 type, kernel_cap_t caps, u32 log_level = 1, u32 attr_size = BPF_ATTR_SIZE,
		     union bpf_attr *attr_out = nullptr)
	{
		// Every run starts from a reset user range, so that text from an earlier load is not taken
		// for this one's.
		host_user_reset();
		struct bpf_prog *fp = make(p);
		fp->type = type;
		// Syscall programs load only as sleepable ones.
		fp->aux->sleepable = type == SYSCALL;
		union bpf_attr attr = {};
		attr.prog_type = type;
		attr.log_level = log_level;
		// Without a level there is neither size nor buffer: the three together mean that no log is
		// wanted.
		attr.log_size = log_level ? LOG_SIZE : 0;
		attr.log_buf = log_level ? LOG_BUF : 0;
		// A marker: if it is still there afterwards, the verifier did not write the field.
		attr.log_true_size = 0xdeadbeef;
		int err;
		{
			// The capabilities hold only inside this block. The program is made before it and
			// freed after it, under the test's usual identity.
			as_user who(0, 0, caps);
			// The program goes in by address because the verifier may replace it while rewriting
			// instructions; the pointer left in fp is the one to free. The attributes are marked
			// as kernel memory, so results are written straight into attr.
			err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), attr_size);
		}
		bpf_prog_free(fp);
		if (attr_out)
			*attr_out = attr;
		result r{err, log_level ? std::string((const char *)LOG_BUF) : "", ""};
		// Searching from the end finds the statistics line even if the trace holds the same word
		// earlier. The limit message says "Processed" with a capital and does not match.
		size_t stats = r.log.rfind("processed ");
		// A log of "R0 !read_ok" followed by the statistics line leaves "R0 !read_ok" and a
		// newline here; the newline is dropped and the text after the last remaining one becomes
		// r.last. A log of statistics only gives an empty string, and a log without statistics is
		// used whole.
		std::string head = r.log.substr(0, stats == std::string::npos ? r.log.size() : stats);
		if (!head.empty() && head.back() == '\n')
			head.pop_back();
		size_t nl = head.rfind('\n');
		r.last = nl == std::string::npos ? head : head.substr(nl + 1);
		return r;
	}
};

TEST_F(verifier, success_leaves_only_the_statistics)
{
	result r = check({mov64_imm(R0, 0), exit_insn()}, SYSCALL, ROOT);
	EXPECT_EQ(r.err, 0);
	// Level 1 records the walk too, but a program that passes has its trace rolled back, which
	// leaves the statistics alone.
	EXPECT_EQ(r.log, STATS2);

	r = check({mov64_imm(R0, 0), exit_insn()}, SYSCALL, ROOT, BPF_LOG_STATS);
	EXPECT_EQ(r.err, 0);
	ASSERT_EQ(r.log.rfind("verification time ", 0), 0u) << r.log;
	size_t usec = r.log.find(" usec\nstack depth 0\n");
	ASSERT_NE(usec, std::string::npos) << r.log;
	// The time differs from run to run, so only its digits are checked. They start at 18, the
	// length of "verification time ".
	for (size_t i = 18; i < usec; i++)
		EXPECT_TRUE(r.log[i] >= '0' && r.log[i] <= '9') << r.log;
	// The text searched for above, from " usec" through the second newline, is 20 characters long;
	// what follows must be the usual line and nothing more.
	EXPECT_EQ(r.log.substr(usec + 20), STATS2);

	// The verbose level keeps the whole trace.
	r = check({mov64_imm(R0, 0), exit_insn()}, SYSCALL, ROOT, BPF_LOG_LEVEL2);
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(r.log, "0: R1=ctx(off=0,imm=0) R10=fp0\n"
			 "0: (b7) r0 = 0                        ; R0_w=0\n"
			 "1: (95) exit\n" +
				 STATS2);
}

TEST_F(verifier, a_failed_path_keeps_its_trace)
{
	// Both sides are walked; the log is rolled back to the branch before the
	// second, so only the failing path stays in it.
	result r = check({alu32_reg(BPF_MOV, R2, R1), jmp_imm(BPF_JGT, R2, 5, 2), mov64_imm(R0, 0), exit_insn(),
			  mov64_imm(R0, 2), exit_insn()},
			 CGROUP_DEVICE, PERFMON_BPF);
	// Six instructions are counted although the trace shows four: 0 and 1 are walked once, 2 and 3
	// on the fall-through side, whose text is rolled back, and 4 and 5 on the side that fails.
	EXPECT_EQ(r.err, -EINVAL);
	// The pop rolls the log back to the end of the jump's own text, before
	// its newline was replaced by the fall-through's state.
	EXPECT_EQ(r.log, "0: R1=ctx(off=0,imm=0) R10=fp0\n"
			 "0: (bc) w2 = w1                       ; R1=ctx(off=0,imm=0) "
			 "R2_w=scalar(umax=4294967295,var_off=(0x0; 0xffffffff))\n"
			 "1: (25) if r2 > 0x5 goto pc+2 4: R1=ctx(off=0,imm=0) "
			 "R2_w=scalar(umin=6,umax=4294967295,var_off=(0x0; 0xffffffff)) R10=fp0\n"
			 "4: (b7) r0 = 2                        ; R0_w=2\n5: (95) exit\n"
			 "At program exit the register R0 has value (0x2; 0x0) should have been in (0x0; 0x1)\n"
			 "processed 6 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 "
			 "mark_read 0\n");
}

TEST_F(verifier, verbose_trace_names_each_popped_path)
{
	// The same shape as the program above, but the taken side returns 1 and is accepted. At this
	// level nothing is rolled back, so both paths stay in the log.
	result r = check({alu32_reg(BPF_MOV, R2, R1), jmp_imm(BPF_JGT, R2, 5, 2), mov64_imm(R0, 0), exit_insn(),
			  mov64_imm(R0, 1), exit_insn()},
			 CGROUP_DEVICE, PERFMON_BPF, BPF_LOG_LEVEL2);
	EXPECT_EQ(r.err, 0);
	// Position 0 makes this a check of how the log begins. On the fall-through side r2 is at most
	// 5, which fits in three bits, hence the mask 0x7.
	EXPECT_EQ(r.log.find("0: R1=ctx(off=0,imm=0) R10=fp0\n"
			     "0: (bc) w2 = w1                       ; R1=ctx(off=0,imm=0) "
			     "R2_w=scalar(umax=4294967295,var_off=(0x0; 0xffffffff))\n"
			     "1: (25) if r2 > 0x5 goto pc+2         ; R2_w=scalar(umax=5,var_off=(0x0; 0x7))\n"
			     "2: (b7) r0 = 0                        ; R0_w=0\n3: (95) exit\n"),
		  0u)
		<< r.log;
	// The jump at 1 with offset 2 leads to 1 + 1 + 2 = 4, which gives the heading of the second
	// path.
	size_t from = r.log.find("\nfrom 1 to 4:");
	ASSERT_NE(from, std::string::npos) << r.log;
	// The popped path's full state, then the scratched registers once more.
	EXPECT_EQ(r.log.find("\nfrom 1 to 4: R1=ctx(off=0,imm=0) "
			     "R2_w=scalar(umin=6,umax=4294967295,var_off=(0x0; 0xffffffff)) R10=fp0\n"
			     "4: R1=ctx(off=0,imm=0) R2_w=scalar(umin=6,umax=4294967295,var_off=(0x0; 0xffffffff)) R10=fp0\n"
			     "4: (b7) r0 = 1                        ; R0_w=1\n5: (95) exit\n"),
		  from)
		<< r.log;
	EXPECT_NE(r.log.find("processed 6 insns"), std::string::npos);
}

TEST_F(verifier, a_pending_signal_stops_the_walk)
{
	set_tsk_thread_flag(current, _TIF_SIGPENDING);
	result r = check({mov64_imm(R0, 0), exit_insn()}, SYSCALL, ROOT);
	// Cleared before the expectations, so that the signal does not stay pending for the tests that
	// follow.
	clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	// The statistics report one instruction although none is printed: the walk counts an
	// instruction before it looks for a signal.
	EXPECT_EQ(r.err, -EAGAIN);
	// Stopped before the first instruction is printed.
	EXPECT_EQ(r.log, "processed 1 insns (limit 1000000) max_states_per_insn 0 total_states 0 "
			 "peak_states 0 mark_read 0\n");
}

// Every allocation of a load with a pending branch fails in turn: the
// load fails with -ENOMEM (-EFAULT where a branch cannot be pushed) and
// gives back all it took, until none fails and the program passes.
TEST_F(verifier, allocation_failures_unwind)
{
	prog p = {alu32_reg(BPF_MOV, R2, R1), jmp_imm(BPF_JGT, R2, 5, 2), mov64_imm(R0, 0), exit_insn(),
		  mov64_imm(R0, 1), exit_insn()};
	int n;
	// Each round fails one later allocation than the round before. The bound of 100 only keeps a
	// load that never runs clean from looping forever.
	for (n = 1; n < 100; n++) {
		host_user_reset();
		// Made anew each round and before the injection is armed, so the test's own allocations
		// neither fail nor shift the numbering.
		struct bpf_prog *fp = make(p);
		fp->type = CGROUP_DEVICE;
		union bpf_attr attr = {};
		attr.log_level = 1;
		attr.log_size = LOG_SIZE;
		attr.log_buf = LOG_BUF;
		int err;
		unsigned long injected;
		{
			as_user who(0, 0, PERFMON_BPF);
			alloc_fault_inject_nth((unsigned long)n);
			err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), BPF_ATTR_SIZE);
			// Read before the reset, while the counter still belongs to this load, and the reset
			// comes before the program is freed.
			injected = alloc_fault_inject_count();
			alloc_fault_inject_reset();
		}
		bpf_prog_free(fp);
		// No failure was delivered, so the load made fewer than n allocations. It ran undisturbed
		// and has to pass, and there is nothing further to try.
		if (!injected) {
			EXPECT_EQ(err, 0);
			break;
		}
		// The page allocator behind vmalloc absorbs some failures (the tag's buffer): those loads pass.
		EXPECT_TRUE(err == -ENOMEM || err == -EFAULT || err == 0) << n << ": " << err;
	}
	EXPECT_GT(n, 5) << "the environment, the records, the state, its frame and a pushed copy";
	EXPECT_LT(n, 100);
}

TEST_F(verifier, log_true_size_needs_the_whole_attribute)
{
	union bpf_attr attr;
	// One byte short of the whole attribute. The load still succeeds, but a caller with a shorter
	// structure may have no room for the field, so the marker stays.
	result r = check({mov64_imm(R0, 0), exit_insn()}, SYSCALL, ROOT, 1, BPF_ATTR_SIZE - 1, &attr);
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(attr.log_true_size, 0xdeadbeefU);
	r = check({mov64_imm(R0, 0), exit_insn()}, SYSCALL, ROOT, 1, BPF_ATTR_SIZE, &attr);
	EXPECT_EQ(r.err, 0);
	// The size counts the terminating null byte as well as the text.
	EXPECT_EQ(attr.log_true_size, STATS2.size() + 1);
	// A bad log request fails before anything is written.
	r = check({mov64_imm(R0, 0), exit_insn()}, SYSCALL, ROOT, 16, BPF_ATTR_SIZE, &attr);
	EXPECT_EQ(r.err, -EINVAL);
	EXPECT_EQ(attr.log_true_size, 0xdeadbeefU);
}

struct row {
	const char *name;
	prog p;
	u32 type;
	kernel_cap_t caps;
	int err;
	// The last line before the statistics. It is empty for the programs that pass, because their
	// trace is rolled back.
	const char *last;
};

TEST_F(verifier, table)
{
	// Some values can be worked out. The 32-bit JA at 1 with immediate 1 goes to 1 + 1 + 1 = 3,
	// where an offset of -2 leads back to the exit at 2. The 64-bit constant joins two immediates
	// of 1 into 0x100000001. Opcode e5 is 0xe0 with the jump class 5, and 8d is the call opcode 85
	// with the register bit 8.
	const row rows[] = {
		{"syscall returns anything", {mov64_imm(R0, 40), alu64_imm(BPF_ADD, R0, 2), exit_insn()}, SYSCALL, ROOT,
		 0, ""},
		{"syscall may return an unknown scalar", {alu32_reg(BPF_MOV, R0, R1), exit_insn()}, SYSCALL,
		 PERFMON_BPF, 0, ""},
		{"cgroup device returns 2", {mov64_imm(R0, 2), exit_insn()}, CGROUP_DEVICE, ROOT, -EINVAL,
		 "At program exit the register R0 has value (0x2; 0x0) should have been in (0x0; 0x1)"},
		{"cgroup device returns 1", {mov64_imm(R0, 1), exit_insn()}, CGROUP_DEVICE, ROOT, 0, ""},
		{"cgroup device returns an unknown scalar",
		 {mov64_reg(R0, R1), alu64_reg(BPF_SUB, R0, R1), exit_insn()},
		 CGROUP_DEVICE,
		 ROOT,
		 -EINVAL,
		 "At program exit the register R0 has unknown scalar value should have been in (0x0; 0x1)"},
		{"cgroup device returns the context", {mov64_reg(R0, R1), exit_insn()}, CGROUP_DEVICE, BPF_ONLY,
		 -EACCES, "R0 leaks addr as return value"},
		{"a pointer with leaks allowed is still no known value", {mov64_reg(R0, R1), exit_insn()},
		 CGROUP_DEVICE, ROOT, -EINVAL, "At program exit the register R0 is not a known value (ctx)"},
		{"R0 never written", {exit_insn()}, SYSCALL, ROOT, -EACCES, "R0 !read_ok"},
		{"div by zero", {mov64_imm(R0, 1), alu64_imm(BPF_DIV, R0, 0), exit_insn()}, SYSCALL, ROOT, -EINVAL,
		 "div by zero"},
		{"alu reserved fields", {mov64_imm(R0, 1), raw(BPF_ALU64 | BPF_ADD | BPF_K, R0, 0, 2, 1), exit_insn()},
		 SYSCALL, ROOT, -EINVAL, "BPF_ALU uses reserved fields"},
		{"partial copy of the context", {alu32_reg(BPF_MOV, R0, R1), exit_insn()}, SYSCALL, BPF_ONLY, -EACCES,
		 "R1 partial copy of pointer"},
		{"negating the context", {raw(BPF_ALU64 | BPF_NEG, R1, 0, 0, 0), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, BPF_ONLY, -EACCES, "R1 pointer arithmetic prohibited"},
		{"jump opcode e0", {mov64_imm(R0, 0), raw(BPF_JMP | 0xe0, R0, 0, 0, 0), exit_insn()}, SYSCALL, ROOT,
		 -EINVAL, "unknown opcode e5"},
		{"32-bit JA with an offset",
		 {mov64_imm(R0, 0), raw(BPF_JMP32 | BPF_JA, 0, 0, 1, 0), exit_insn()},
		 SYSCALL,
		 ROOT,
		 -EINVAL,
		 "BPF_JA uses reserved fields"},
		{"32-bit JA jumps by its immediate",
		 {mov64_imm(R0, 0), raw(BPF_JMP32 | BPF_JA, 0, 0, 0, 1), exit_insn(), ja(-2)},
		 SYSCALL,
		 ROOT,
		 0,
		 ""},
		{"JA with an immediate", {mov64_imm(R0, 0), raw(BPF_JMP | BPF_JA, 0, 0, 0, 1), exit_insn()}, SYSCALL,
		 ROOT, -EINVAL, "BPF_JA uses reserved fields"},
		{"exit with an immediate", {mov64_imm(R0, 0), raw(BPF_JMP | BPF_EXIT, 0, 0, 0, 1)}, SYSCALL, ROOT,
		 -EINVAL, "BPF_EXIT uses reserved fields"},
		{"32-bit exit", {mov64_imm(R0, 0), raw(BPF_JMP32 | BPF_EXIT, 0, 0, 0, 0)}, SYSCALL, ROOT, -EINVAL,
		 "last insn is not an exit or jmp"},
		{"call with a destination", {raw(BPF_JMP | BPF_CALL, 1, 0, 0, 1), exit_insn()}, SYSCALL, ROOT, -EINVAL,
		 "BPF_CALL uses reserved fields"},
		{"call with an offset", {raw(BPF_JMP | BPF_CALL, 0, 0, 1, 1), exit_insn()}, SYSCALL, ROOT, -EINVAL,
		 "BPF_CALL uses reserved fields"},
		{"call of source 3", {raw(BPF_JMP | BPF_CALL, 0, 3, 0, 1), exit_insn()}, SYSCALL, ROOT, -EINVAL,
		 "BPF_CALL uses reserved fields"},
		{"call by register", {raw(BPF_JMP | BPF_CALL | BPF_X, 0, 0, 0, 1), exit_insn()}, SYSCALL, ROOT,
		 -EINVAL, "unknown opcode 8d"},
		{"subprogram call", {raw(BPF_JMP | BPF_CALL, 0, 1, 0, 1), exit_insn(), mov64_imm(R0, 0), exit_insn()},
		 SYSCALL, ROOT, 0, ""},
		// Sysctl helpers are not the device programs'.
		{"helper the program type lacks", {raw(BPF_JMP | BPF_CALL, 0, 0, 0, 101), exit_insn()}, CGROUP_DEVICE, ROOT,
		 -EINVAL, "unknown func bpf_sysctl_get_name#101"},
		{"helper id out of range", {raw(BPF_JMP | BPF_CALL, 0, 0, 0, 212), exit_insn()}, SYSCALL, ROOT, -EINVAL,
		 "invalid func unknown#212"},
		{"kernel function", {raw(BPF_JMP | BPF_CALL, 0, 2, 0, 7), exit_insn()}, SYSCALL, ROOT, -ENOTSUPP,
		 "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF"},
		{"LD mode 0x60", {raw(BPF_LD | BPF_MEM | BPF_W, 0, 0, 0, 0), exit_insn()}, SYSCALL, ROOT, -EINVAL,
		 "unknown opcode 60"},
		{"packet load in a syscall program",
		 {mov64_reg(6, R1), raw(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 14), exit_insn()},
		 SYSCALL,
		 ROOT,
		 -EINVAL,
		 "BPF_LD_[ABS|IND] instructions not allowed for this program type"},
		{"packet load through the type's generator",
		 {mov64_reg(6, R1), raw(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 14), exit_insn()},
		 SOCKET_FILTER,
		 ROOT,
		 0,
		 ""},
		{"64-bit constant", {raw(BPF_LD | BPF_IMM | BPF_DW, R0, 0, 0, 1), raw(0, 0, 0, 0, 1), exit_insn()},
		 CGROUP_DEVICE, ROOT, -EINVAL,
		 "At program exit the register R0 has value (0x100000001; 0x0) should have been in (0x0; 0x1)"},
		{"64-bit immediate of size W", {raw(BPF_LD | BPF_IMM | BPF_W, R0, 0, 0, 1), raw(0, 0, 0, 0, 1), exit_insn()},
		 SYSCALL, ROOT, -EINVAL, "unknown opcode 00"},
		{"64-bit immediate with an offset",
		 {raw(BPF_LD | BPF_IMM | BPF_DW, R0, 0, 1, 1), raw(0, 0, 0, 0, 1), exit_insn()},
		 SYSCALL,
		 ROOT,
		 -EINVAL,
		 "BPF_LD_IMM64 uses reserved fields"},
		{"context read past the device record", {ldx(BPF_W, R0, R1, 12), exit_insn()}, CGROUP_DEVICE, ROOT, -EACCES,
		 "invalid bpf_context access off=12 size=4"},
		{"stack write", {mov64_imm(R0, 0), stx(BPF_W, BPF_REG_FP, R0, -4), exit_insn()}, SYSCALL, ROOT, 0, ""},
		{"STX with an immediate", {mov64_imm(R0, 0), raw(BPF_STX | BPF_MEM | BPF_W, 10, 0, -4, 1), exit_insn()},
		 SYSCALL, ROOT, -EINVAL, "BPF_STX uses reserved fields"},
		{"ST", {raw(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 1), mov64_imm(R0, 0), exit_insn()}, SYSCALL, ROOT, 0, ""},
		{"ST of mode 0x40", {raw(BPF_ST | BPF_IND | BPF_W, 10, 0, -4, 1), exit_insn()}, SYSCALL, ROOT, -EINVAL,
		 "unknown opcode 42"},
		{"the first type past the table", {mov64_imm(R0, 7), exit_insn()}, BPF_PROG_TYPE_MAX, ROOT, 0, ""},
		{"ST with a source", {raw(BPF_ST | BPF_MEM | BPF_W, 10, 1, -4, 1), exit_insn()}, SYSCALL, ROOT, -EINVAL,
		 "BPF_ST uses reserved fields"},
		{"running off the end", {mov64_imm(R0, 0)}, SYSCALL, ROOT, -EINVAL, "last insn is not an exit or jmp"},
	};
	for (const auto &c : rows) {
		result r = check(c.p, c.type, c.caps);
		// A failing row prints at most the last 2000 characters of its log: a log of 5000 is shown
		// from 3000 on, a shorter one whole.
		EXPECT_EQ(r.err, c.err) << c.name << "\n" << r.log.substr(r.log.size() > 2000 ? r.log.size() - 2000 : 0);
		EXPECT_EQ(r.last, c.last) << c.name;
	}
}

// A log that cannot hold the whole trace turns success or failure into
// -ENOSPC, so these run without a log and then with one for the message.
TEST_F(verifier, instruction_limit)
{
	// The jump at 2 goes to 2 + 1 - 2 = 1, the addition. R0 has a new value on each pass and no
	// branch leads out, so the walk ends only at the limit.
	prog loop = {mov64_imm(R0, 0), alu64_imm(BPF_ADD, R0, 1), ja(-2)};
	result r = check(loop, SYSCALL, ROOT, 0);
	EXPECT_EQ(r.err, -E2BIG);
	r = check(loop, SYSCALL, ROOT, 1);
	// The trace overflows the 65536-byte buffer, and that error replaces -E2BIG; the run without a
	// log above is what shows the real one.
	EXPECT_EQ(r.err, -ENOSPC);
	// The end of the text is still readable after the overflow. The first instruction past the
	// limit of 1000000 is the one that stops the walk.
	EXPECT_EQ(r.last, "BPF program is too large. Processed 1000001 insn");
	EXPECT_NE(r.log.find("processed 1000001 insns (limit 1000000)"), std::string::npos);
}

TEST_F(verifier, branch_stack_limit)
{
	// Each comparison of an unknown value leaves one path pending.
	prog p = {alu32_reg(BPF_MOV, R2, R1)};
	// Each jump has offset 0, so both sides continue at the next instruction. The constants all
	// differ, so knowing that r2 is not 0 does not settle whether it is 1, and every comparison
	// pushes another path.
	for (int i = 0; i < 8193; i++)
		p.push_back(jmp_imm(BPF_JEQ, R2, i, 0));
	p.push_back(mov64_imm(R0, 0));
	p.push_back(exit_insn());
	result r = check(p, SYSCALL, PERFMON_BPF, 0);
	// A branch that cannot be pushed gives -EFAULT here; the second run shows the message that
	// goes with it.
	EXPECT_EQ(r.err, -EFAULT);
	r = check(p, SYSCALL, PERFMON_BPF, 1);
	EXPECT_EQ(r.err, -ENOSPC);
	EXPECT_EQ(r.last, "The sequence of 8193 jumps is too complex.");
}

} // namespace
