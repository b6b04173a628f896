// Per-thread processor state: the frames copy_thread builds for each kind
// of task, the C half of the task switch, the process-control modes, the
// register dump's fault line and the call trace's bounds.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <arch/irq.h>
#include <arch/layout.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/setup.h>
#include <arch/switch_to.h>
#include <zelvo/dump_stack.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>

// The first returns of new tasks and the register switch: addresses and a recorder here.
extern "C" void fork_child_return(void) {}
// The body stays empty because the tests only compare the address with the nip and link words that
// copy_thread stores.
extern "C" void user_thread_start(void) {}
extern "C" void kernel_thread_start(void) {}
static struct task_struct *spe_saved_for;
extern "C" void spe_save_state(struct task_struct *task) { spe_saved_for = task; }
// The facilities a task may own, as the early initcall computes them
// before any task switches; the strict mode's switch, which the start-up
// code owns, stays off.
static const int msr_available_ready = msr_available_init();
u8 strict_msr_control;
static struct thread_struct *switched_from, *switched_to;
// No stack changes here, so task_switch carries on at once in the same context. Returning the task
// that holds prev makes the caller get its own task back, which the switch test checks.
extern "C" struct task_struct *_switch(struct thread_struct *prev, struct thread_struct *next)
{
	switched_from = prev;
	switched_to = next;
	return container_of(prev, struct task_struct, thread);
}

namespace {

int thread_fn(void *) { return 0; }

struct fake_task {
	alignas(8192) unsigned char stack[8192];
	struct task_struct task = {};
	fake_task(unsigned int flags)
	{
		// The fill marks untouched memory: a zero that a test later finds in a frame must have
		// been written by copy_thread.
		memset(stack, 0xa5, sizeof(stack));
		task.stack = stack;
		task.flags = flags;
		refcount_set(&task.stack_refs, 1);
	}
	unsigned long base() const { return (unsigned long)stack; }
	struct exception_frame *frame_at(unsigned long off) { return (struct exception_frame *)(stack + off); }
};

TEST(copy_thread, kernel_thread_frame_below_the_top_with_the_chain_ended)
{
	auto *t = new fake_task(TASKF_KTHREAD);
	int arg;
	struct clone_request args = {};
	args.thread_fn = thread_fn;
	args.thread_arg = &arg;
	ASSERT_EQ(copy_thread(&t->task, &args), 0);

	// The top 16 of the 8192 bytes hold the frame that ends the chain, at 8176. The 256-byte
	// switch frame lies below it, at 7920.
	struct exception_frame *sw = t->frame_at(8176 - 256);
	EXPECT_EQ(t->task.thread.ksp, (unsigned long)sw);
	EXPECT_EQ(*(unsigned long *)(t->stack + 8176), 0ul) << "end of the back chain";
	EXPECT_EQ(sw->back_chain, t->base() + 8176);
	EXPECT_EQ(sw->regs.nip, (unsigned long)kernel_thread_start);
	// In the 32-bit PowerPC ABI a function saves its link register in its caller's frame, one word
	// above the back chain, so the word belongs at 8176 + 4 and not in sw.
	EXPECT_EQ(*(unsigned long *)(t->stack + 8176 + 4), (unsigned long)kernel_thread_start) << "link save above";
	// r14 and r15 are non-volatile registers, so the function and its argument survive any call
	// made before the start routine uses them.
	EXPECT_EQ(sw->regs.gpr[14], (unsigned long)thread_fn);
	EXPECT_EQ(sw->regs.gpr[15], (unsigned long)&arg);
	EXPECT_EQ(t->task.thread.regs, nullptr);
	EXPECT_EQ(t->task.thread.pid, (unsigned long)-1);
	delete t;
}

TEST(copy_thread, fork_copies_the_parent_frame_with_its_new_stack_and_tls)
{
	ktest_boot();
	struct pt_regs parent = {};
	// Each register gets its own value, so a copy that is shifted or cut short shows: gpr[31] must
	// arrive as 0x1000 + 31 = 0x101f.
	for (int i = 0; i < 32; i++)
		parent.gpr[i] = 0x1000 + i;
	parent.gpr[1] = 0x7fff0000;
	parent.nip = 0x10000400;
	parent.msr = MSR_SPE | 0x00800000 | 0x2000 | MSR_EE | MSR_PR;
	struct pt_regs *saved = current->thread.regs;
	// copy_thread reads the parent's registers through current, so current borrows this local
	// frame. The old pointer goes back at the end, because the frame dies with the function.
	current->thread.regs = &parent;

	// A stack of 0 keeps the parent's r1. The tls value counts only with flag 0x00080000: the
	// first case passes 0x55 without it, and r2 stays 0x1002.
	struct {
		const char *name;
		unsigned long stack, tls;
		u64 flags;
		unsigned long want_r1, want_r2;
	} cases[] = {
		{"plain fork", 0, 0x55, 0, 0x7fff0000, 0x1002},
		{"new stack, TLS", 0x7ffe0000, 0x12345678, 0x00080000, 0x7ffe0000, 0x12345678},
	};
	for (const auto &c : cases) {
		auto *t = new fake_task(0);
		struct clone_request args = {};
		args.stack = c.stack;
		args.tls = c.tls;
		args.flags = c.flags;
		ASSERT_EQ(copy_thread(&t->task, &args), 0);
		// Two 256-byte frames fill the top of the stack: the user registers at 7936 and the switch
		// frame at 7680. ksp points at the lower one, whose back chain leads to the upper.
		struct exception_frame *user = t->frame_at(8192 - 256);
		struct exception_frame *sw = t->frame_at(8192 - 512);
		EXPECT_EQ(t->task.thread.regs, &user->regs) << c.name;
		EXPECT_EQ(user->regs_marker, (unsigned long)REGS_MARKER) << c.name;
		EXPECT_EQ(user->regs.gpr[1], c.want_r1) << c.name;
		EXPECT_EQ(user->back_chain, c.want_r1) << c.name;
		EXPECT_EQ(user->regs.gpr[2], c.want_r2) << c.name;
		EXPECT_EQ(user->regs.gpr[31], 0x101ful) << c.name;
		EXPECT_EQ(user->regs.nip, 0x10000400ul) << c.name;
		EXPECT_EQ(user->regs.msr, (unsigned long)(MSR_EE | MSR_PR)) << c.name << ": SPE, VSX, FP cleared";
		EXPECT_EQ(t->task.thread.ksp, (unsigned long)sw) << c.name;
		EXPECT_EQ(sw->back_chain, (unsigned long)user) << c.name;
		EXPECT_EQ(sw->regs.nip, (unsigned long)fork_child_return) << c.name;
		EXPECT_EQ(user->lr_save, (unsigned long)fork_child_return) << c.name;
		EXPECT_EQ(t->task.thread.pid, (unsigned long)-1) << c.name;
		delete t;
	}
	current->thread.regs = saved;
}

TEST(copy_thread, user_thread_made_by_the_kernel_starts_from_an_empty_frame)
{
	auto *t = new fake_task(0);
	struct clone_request args = {};
	// A thread_fn without TASKF_KTHREAD selects the third kind of task: it has a user frame, but
	// one that is cleared instead of copied from current.
	args.thread_fn = thread_fn;
	args.thread_arg = (void *)0x77;
	ASSERT_EQ(copy_thread(&t->task, &args), 0);
	struct exception_frame *user = t->frame_at(8192 - 256);
	struct exception_frame *sw = t->frame_at(8192 - 512);
	struct pt_regs zero = {};
	EXPECT_EQ(memcmp(&user->regs, &zero, sizeof(zero)), 0) << "all registers zero";
	EXPECT_EQ(user->back_chain, 0ul);
	EXPECT_EQ(t->task.thread.regs, &user->regs);
	EXPECT_EQ(sw->regs.nip, (unsigned long)user_thread_start);
	EXPECT_EQ(sw->regs.gpr[14], (unsigned long)thread_fn);
	EXPECT_EQ(sw->regs.gpr[15], 0x77ul);
	EXPECT_EQ(t->task.thread.pid, (unsigned long)-1);
	delete t;
}

TEST(task_switch, loads_next_state_and_warns_when_interrupts_are_on)
{
	ktest_boot();
	auto *next = new fake_task(TASKF_KTHREAD);
	next->task.thread.spefscr = 0x3c;
	next->task.thread.debug.dbcr0 = DBCR0_IDM;
	next->task.thread.debug.iac1 = 0x10000000;
	// The outgoing task's live value (0x11) differs from the incoming task's record (0x3c), so a
	// missing save and a missing load can be told apart.
	host_sprs[SPRN_SPEFSCR] = 0x11;
	{
		KlogCapture log;
		local_irq_disable();
		EXPECT_EQ(task_switch(current, &next->task), current);
		EXPECT_TRUE(irqs_disabled());
		EXPECT_FALSE(log.contains("WARNING:")) << log.joined();
	}
	EXPECT_EQ(switched_from, &current->thread);
	EXPECT_EQ(switched_to, &next->task.thread);
	EXPECT_EQ(current->thread.spefscr, 0x11ul) << "the outgoing status saved";
	EXPECT_EQ(host_sprs[SPRN_SPEFSCR], 0x3cul) << "the incoming one loaded";
	EXPECT_EQ(host_sprs[SPRN_DBCR0], (unsigned long)DBCR0_IDM) << "the next task debugs: its images loaded";
	EXPECT_EQ(host_sprs[SPRN_IAC1], 0x10000000ul);

	KlogCapture log;
	// This breaks the precondition that the caller has interrupts off. task_switch must warn,
	// switch them off itself and still go through with the switch.
	local_irq_enable();
	task_switch(current, &next->task);
	EXPECT_TRUE(log.contains("WARNING:")) << "switched with interrupts on";
	EXPECT_TRUE(irqs_disabled()) << "and switched with them off";
	local_irq_enable();
	delete next;
}

// The outgoing task's live SPE registers go to its thread record at the
// switch, so that the next user of the unit cannot overwrite them; a task
// whose frame does not own the unit costs nothing.
TEST(task_switch, saves_the_spe_registers_the_outgoing_frame_owns)
{
	ktest_boot();
	ASSERT_EQ(msr_available_ready, 0);
	// Without the SPE bit in the mask, the loop below would say nothing about saving, so the test
	// stops here.
	ASSERT_EQ(msr_available_mask & MSR_SPE, (unsigned long)MSR_SPE) << "the early initcall found the unit";
	auto *next = new fake_task(TASKF_KTHREAD);
	struct pt_regs user = {};
	struct pt_regs *saved = current->thread.regs;
	current->thread.regs = &user;

	for (unsigned long msr : {(unsigned long)(MSR_SPE | MSR_PR | MSR_EE), (unsigned long)(MSR_PR | MSR_EE)}) {
		user.msr = msr;
		// Cleared in each round, or the second one, without MSR_SPE, would find the pointer left
		// by the first.
		spe_saved_for = nullptr;
		local_irq_disable();
		task_switch(current, &next->task);
		local_irq_enable();
		EXPECT_EQ(spe_saved_for, (msr & MSR_SPE) ? current : nullptr) << std::hex << msr;
	}
	current->thread.regs = saved;
	delete next;
}

TEST(process_control, fpexc_endian_and_unaligned_modes)
{
	auto *t = new fake_task(0);
	struct pt_regs regs = {};
	regs.msr = 0x2000 | MSR_LE;
	t->task.thread.regs = &regs;

	EXPECT_EQ(set_fpexc_mode(&t->task, 4), -22);
	EXPECT_EQ(set_fpexc_mode(&t->task, 0x80 | 0x10000), 0);
	// A value with 0x80 is stored as given, while the small modes are translated into MSR bits: 3
	// becomes 0x900 and 1 becomes 0x100.
	EXPECT_EQ(t->task.thread.fpexc_mode, 0x10080ul);
	EXPECT_EQ(set_fpexc_mode(&t->task, 3), 0);
	EXPECT_EQ(t->task.thread.fpexc_mode, 0x900ul);
	EXPECT_EQ(regs.msr & 0x900, 0x900ul) << "a frame with FP takes the mode";
	// Going from mode 3 down to 1 shows that the old mode bits are cleared first; a plain OR would
	// leave 0x900.
	EXPECT_EQ(set_fpexc_mode(&t->task, 1), 0);
	EXPECT_EQ(regs.msr & 0x900, 0x100ul);
	// A four-byte result at 0xbffffffd would end at 0xc0000001, past the user limit of 0xc0000000,
	// hence -EFAULT (-14).
	EXPECT_EQ(get_fpexc_mode(&t->task, 0xbffffffd), -14);

	EXPECT_EQ(get_endian(&t->task, 0x10000000), -22);
	EXPECT_EQ(set_endian(&t->task, 1), -22);
	EXPECT_EQ(set_endian(&t->task, 0), 0);
	EXPECT_EQ(regs.msr & MSR_LE, 0ul);
	t->task.thread.regs = nullptr;
	EXPECT_EQ(set_endian(&t->task, 0), -22) << "no user frame";

	EXPECT_EQ(set_unalign_ctl(&t->task, 2), 0);
	EXPECT_EQ(t->task.thread.align_ctl, 2ul);
	EXPECT_EQ(get_unalign_ctl(&t->task, 0xc0000000), -14);
	delete t;
}

TEST(register_dump, fault_line_only_for_storage_and_alignment_frames)
{
	struct {
		unsigned long trap;
		bool dear;
	} cases[] = {{0x300, true}, {0x301, true}, {0x600, true}, {0x700, false}, {0x900, false}};
	// Trap 0x301 must behave like 0x300: the low bits of the trap word are flags and take no part
	// in choosing the fault line.
	for (const auto &c : cases) {
		struct pt_regs regs = {};
		regs.trap = c.trap;
		regs.dar = 0xdeadbeec;
		regs.msr = MSR_EE | MSR_ME | 0x02000000;
		regs.gpr[31] = 0x31313131;
		KlogCapture log;
		register_dump(&regs);
		EXPECT_EQ(log.contains("DEAR: deadbeec ESR: "), c.dear) << std::hex << c.trap << "\n" << log.joined();
		EXPECT_TRUE(log.contains("MSR:  02009000 <VEC,EE,ME>")) << log.joined();
		EXPECT_TRUE(log.contains("GPR24: ")) << log.joined();
		EXPECT_TRUE(log.contains("31313131")) << log.joined();
	}
}

// Relies on a frame's line in the trace holding "] [" once. The search resumes one character after
// a match, so no match is counted twice, and empty text gives 0.
size_t count_frames(const std::string &text)
{
	size_t n = 0;
	for (size_t at = text.find("] ["); at != std::string::npos; at = text.find("] [", at + 1))
		n++;
	return n;
}

TEST(show_stack, stops_at_65_frames_or_outside_the_stacks)
{
	ktest_boot();
	auto *t = new fake_task(TASKF_KTHREAD);
	// A chain of 100 frames, 32 bytes apart, each saving a return address.
	for (int i = 0; i < 100; i++) {
		// With 4-byte longs, f + 8 is the next frame, 32 bytes on. The 100 frames end at offset
		// 3264, well inside the stack, so it is the limit of 65 that stops the walk.
		unsigned long *f = (unsigned long *)(t->stack + 64 + 32 * i);
		f[0] = (unsigned long)(f + 8);
		f[1] = 0xc0001000 + 4 * i;
		f[2] = 0;
	}
	{
		KlogCapture log;
		show_stack(&t->task, (unsigned long *)(t->stack + 64), KERN_DEFAULT);
		EXPECT_EQ(count_frames(log.joined()), 65u) << log.joined();
		EXPECT_TRUE(log.contains("(unreliable)"));
	}
	// The fourth frame points outside every stack.
	*(unsigned long *)(t->stack + 64 + 32 * 3) = 0x1000;
	{
		KlogCapture log;
		show_stack(&t->task, (unsigned long *)(t->stack + 64), KERN_DEFAULT);
		// Frame 3 is itself valid and is printed. Its bad back chain matters only when the walk
		// moves on, so the count is 4 and not 3.
		EXPECT_EQ(count_frames(log.joined()), 4u) << log.joined();
	}
	// An exception frame on the way is reported with its registers.
	struct exception_frame *ef = t->frame_at(2048);
	// Offset 2048 is where frame 62 of the old chain lies (64 + 32 * 62), so its words must be
	// cleared before the new fields are set.
	memset(ef, 0, sizeof(*ef));
	*(unsigned long *)(t->stack + 64 + 32 * 3) = (unsigned long)ef;
	ef->regs_marker = REGS_MARKER;
	ef->regs.trap = 0x500;
	ef->regs.nip = 0xc0002000;
	ef->regs.link = 0xc0003000;
	ef->back_chain = 0;
	{
		KlogCapture log;
		show_stack(&t->task, (unsigned long *)(t->stack + 64), KERN_DEFAULT);
		EXPECT_TRUE(log.contains("--- interrupt: 500 at ")) << log.joined();
		EXPECT_TRUE(log.contains("NIP:  c0002000 LR: c0003000")) << log.joined();
		std::string text = log.joined();
		size_t first = text.find("--- interrupt: 500");
		EXPECT_NE(text.find("--- interrupt: 500", first + 1), std::string::npos) << "closed after the dump";
	}
	delete t;
}

} // namespace
