/*
 * The e500's system-call and exception-road entry points called from the
 * vectors of head_85xx.S, and the pieces the host tests drive directly.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/reg.h>

struct pt_regs;
struct task_struct;
struct delivered_signal;
struct device;
struct device_attribute;

#define NR_syscalls 453

typedef long (*syscall_fn_t)(struct pt_regs *regs);
extern const syscall_fn_t *const syscall_table;
long syscall_not_implemented(struct pt_regs *regs);

/* Thread flags read on the way in and out of the kernel. */
#define _TIF_SYSCALL_TRACE 0x1
#define _TIF_SYSCALL_EMU 0x10
#define _TIF_PATCH_PENDING 0x40
#define _TIF_SYSCALL_TRACEPOINT 0x80
#define _TIF_SINGLESTEP 0x100
#define _TIF_SECCOMP 0x400
#define _TIF_RESTOREALL 0x800
#define _TIF_NOTIFY_RESUME 0x2000
#define _TIF_UPROBE 0x4000
#define _TIF_SYSCALL_AUDIT 0x8000
#define _TIF_EMULATE_STACK_STORE 0x10000
#define _TIF_SYSCALL_DOTRACE 0x8491
#define _TIF_PERSYSCALL_MASK 0x1800
#define _TIF_USER_WORK_MASK 0x604e

/* DBCR0: internal debug mode, instruction-complete events, any event enabled. */
#define DBCR0_IDM 0x40000000
#define DBCR0_IC 0x08000000
#define DBCR0_BT 0x04000000
#define DBCR0_ACTIVE_EVENTS 0x08ff0000

extern "C" {
long syscall_dispatch(struct pt_regs *regs, unsigned long r0);
unsigned long syscall_exit_prep(long result, struct pt_regs *regs, long scv);
unsigned long user_exception_exit_prep(struct pt_regs *regs);
unsigned long kernel_exception_exit_prep(struct pt_regs *regs);
}
long syscall_trace_entry(struct pt_regs *regs);
void syscall_trace_exit(struct pt_regs *regs);
extern unsigned long global_dbcr0;
extern u32 stack_offset_state;
extern u8 branch_buffer_flush_on;

/* Return to user mode and signal frames (signal_32.cpp). */
unsigned long user_exit_work(unsigned long result, struct pt_regs *regs);
void resume_user_work(struct pt_regs *regs, unsigned long flags);
unsigned long signal_frame_address(const struct delivered_signal *ksig, struct task_struct *task, unsigned long size,
				   int is_32);
int rt_signal_frame_build(struct delivered_signal *ksig, u64 oldset, struct task_struct *task);
int signal_frame_build(struct delivered_signal *ksig, u64 oldset, struct task_struct *task);
int frame_regs_restore(struct pt_regs *regs, unsigned long mc, int sig);
int user_context_set(unsigned long ucp, struct pt_regs *regs, int sig);
void signal_fault_report(struct task_struct *task, struct pt_regs *regs, const char *where, unsigned long frame);
unsigned long signal_min_frame_size(void);
long sigreturn_entry(struct pt_regs *regs);
long rt_sigreturn_entry(struct pt_regs *regs);
long swapcontext_entry(struct pt_regs *regs);
long debug_setcontext_entry(struct pt_regs *regs);
/* mmap (90) with a byte offset, mmap2 (192) with a page offset. */
long mmap_entry(struct pt_regs *regs);
long mmap2_entry(struct pt_regs *regs);
/*
 * The calls with 64-bit arguments in register pairs (high word first):
 * fadvise64_64 (254), fadvise64 (233, a 32-bit length) and readahead (191).
 */
long fadvise64_64_entry(struct pt_regs *regs);
long fadvise64_entry(struct pt_regs *regs);
long readahead_entry(struct pt_regs *regs);

/* The time base's low word (SPR 268), a cheap varying value. */
static inline u32 mftb_low(void) { return (u32)mfspr(268); }

/* Traps, fault signals and the oops report (traps.cpp, oops.cpp). */
void die(const char *str, struct pt_regs *regs, long err);
void force_fault_signal(int sig, struct pt_regs *regs, int code, unsigned long addr);
void show_signal_msg(int sig, struct pt_regs *regs, int code, unsigned long addr);
void single_step_report(struct pt_regs *regs);
void single_step_fault(struct pt_regs *regs);
void send_breakpoint_trap(struct pt_regs *regs, unsigned long address, unsigned long status, int id);
void interrupt_entry_steps(struct pt_regs *regs);
void program_check_core(struct pt_regs *regs);
/* 0 emulated, -EINVAL not an emulated instruction (SIGILL), -EFAULT a user-memory fault. */
int emulate_user_instruction(struct pt_regs *regs);
int machine_check_e500(struct pt_regs *regs);
void nmi_entry_steps(void);
void nmi_exit_steps(void);

/* Page faults (mm/fault.cpp). */
int ___do_page_fault(struct pt_regs *regs, unsigned long address, unsigned long error_code);
void page_fault_fixup_or_oops(struct pt_regs *regs, int sig);
__noreturn void page_fault_oops_report(struct pt_regs *regs, int sig);
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);

/* The vectors' C handlers. */
extern "C" {
void unknown_exception(struct pt_regs *regs);
void machine_check_exception(struct pt_regs *regs);
void cache_lock_exception(struct pt_regs *regs);
void page_fault_exception(struct pt_regs *regs);
void do_IRQ(struct pt_regs *regs);
void alignment_exception(struct pt_regs *regs);
void program_check_exception(struct pt_regs *regs);
void fp_unavailable_exception(struct pt_regs *regs);
void timer_interrupt(struct pt_regs *regs);
void watchdog_exception(struct pt_regs *regs);
void debug_exception(struct pt_regs *regs);
void spe_kernel_use_fault(struct pt_regs *regs);
void spe_fp_data_exception(struct pt_regs *regs);
void spe_fp_round_exception(struct pt_regs *regs);
void performance_monitor_exception(struct pt_regs *regs);
__noreturn void unrecoverable_exception(struct pt_regs *regs);
}

/* Speculation reports. */
ssize_t spectre_v1_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t spectre_v2_show(struct device *dev, struct device_attribute *attr, char *buf);
int barrier_nospec_get(void *data, u64 *val);
int barrier_nospec_set(void *data, u64 val);
