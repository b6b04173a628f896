// System-call entry and dispatch: the checks on entry, the table, the error
// convention on the way out, the tracing hooks, the kernel-stack offset and
// the speculation reports.
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/jump_label.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/syscalls.h>
#include <zelvo/mman.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/seccomp.h>
#include <zelvo/ptrace.h>
#include <zelvo/signal.h>
#include <zelvo/sprintf.h>
#include <zelvo/irqflags.h>
#include <arch/cputable.h>
#include <arch/ptrace.h>
#include <arch/reg.h>
#include <arch/setup.h>
#include <arch/feature-fixups.h>
#include <arch/syscall.h>
#include <zelvo/debugfs.h>
#include <zelvo/init.h>

// The entry routines, by number. The 46 numbers this system never
// implements hold syscall_not_implemented, and the 36 optional numbers
// each have a stub of their own.
static constexpr struct {
	// Must rise strictly from entry to entry and stay below NR_syscalls; the first is asserted
	// below, the second is enforced when the table is computed.
	unsigned short nr;
	syscall_fn_t fn;
} syscall_entries[] = {
	{0, sys_restart_syscall},
	{1, sys_exit},
	{2, sys_fork},
	{3, sys_read},
	{4, sys_write},
	{5, sys_open},
	{6, sys_close},
	{7, sys_waitpid},
	{8, sys_creat},
	{9, sys_link},
	{10, sys_unlink},
	{11, sys_execve},
	{12, sys_chdir},
	{13, sys_time},
	{14, sys_mknod},
	{15, sys_chmod},
	{16, sys_lchown},
	{18, sys_oldstat},
	{19, sys_lseek},
	{20, sys_getpid},
	{21, sys_mount},
	{22, sys_oldumount},
	{23, sys_setuid},
	{24, sys_getuid},
	{25, sys_stime},
	{26, sys_ptrace},
	{27, sys_alarm},
	{28, sys_oldfstat},
	{29, sys_pause},
	{30, sys_utime},
	{33, sys_access},
	{34, sys_nice},
	{36, sys_sync},
	{37, sys_kill},
	{38, sys_rename},
	{39, sys_mkdir},
	{40, sys_rmdir},
	{41, sys_dup},
	{42, sys_pipe},
	{43, sys_times},
	{45, sys_brk},
	{46, sys_setgid},
	{47, sys_getgid},
	{48, sys_signal},
	{49, sys_geteuid},
	{50, sys_getegid},
	{51, syscall_optional_stub<51>},
	{52, sys_umount},
	{54, sys_ioctl},
	{55, sys_fcntl},
	{57, sys_setpgid},
	{59, sys_olduname},
	{60, sys_umask},
	{61, sys_chroot},
	{62, sys_ustat},
	{63, sys_dup2},
	{64, sys_getppid},
	{65, sys_getpgrp},
	{66, sys_setsid},
	{67, sys_sigaction},
	{68, syscall_optional_stub<68>},
	{69, syscall_optional_stub<69>},
	{70, sys_setreuid},
	{71, sys_setregid},
	{72, sys_sigsuspend},
	{73, sys_sigpending},
	{74, sys_sethostname},
	{75, sys_setrlimit},
	{76, sys_getrlimit},
	{77, sys_getrusage},
	{78, sys_gettimeofday},
	{79, sys_settimeofday},
	{80, sys_getgroups},
	{81, sys_setgroups},
	{82, sys_select},
	{83, sys_symlink},
	{84, sys_oldlstat},
	{85, sys_readlink},
	{86, syscall_optional_stub<86>},
	{87, sys_swapon},
	{88, sys_reboot},
	{89, sys_readdir},
	{90, mmap_entry},
	{91, sys_munmap},
	{92, sys_truncate},
	{93, sys_ftruncate},
	{94, sys_fchmod},
	{95, sys_fchown},
	{96, sys_getpriority},
	{97, sys_setpriority},
	{99, sys_statfs},
	{100, sys_fstatfs},
	{102, sys_socketcall},
	{103, sys_syslog},
	{104, sys_setitimer},
	{105, sys_getitimer},
	{106, sys_newstat},
	{107, sys_newlstat},
	{108, sys_newfstat},
	{109, sys_uname},
	{111, sys_vhangup},
	{114, sys_wait4},
	{115, sys_swapoff},
	{116, sys_sysinfo},
	{117, sys_ipc},
	{118, sys_fsync},
	{119, sigreturn_entry},
	{120, sys_clone},
	{121, sys_setdomainname},
	{122, sys_newuname},
	{124, sys_adjtimex},
	{125, sys_mprotect},
	{126, sys_sigprocmask},
	{128, sys_init_module},
	{129, sys_delete_module},
	{131, syscall_optional_stub<131>},
	{132, sys_getpgid},
	{133, sys_fchdir},
	{135, syscall_optional_stub<135>},
	{136, sys_personality},
	{138, sys_setfsuid},
	{139, sys_setfsgid},
	{140, sys_llseek},
	{141, sys_getdents},
	{142, sys_newselect},
	{143, sys_flock},
	{144, sys_msync},
	{145, sys_readv},
	{146, sys_writev},
	{147, sys_getsid},
	{148, sys_fdatasync},
	{150, sys_mlock},
	{151, sys_munlock},
	{152, sys_mlockall},
	{153, sys_munlockall},
	{154, sys_sched_setparam},
	{155, sys_sched_getparam},
	{156, sys_sched_setscheduler},
	{157, sys_sched_getscheduler},
	{158, sys_sched_yield},
	{159, sys_sched_get_priority_max},
	{160, sys_sched_get_priority_min},
	{161, sys_sched_rr_get_interval},
	{162, sys_nanosleep},
	{163, sys_mremap},
	{164, sys_setresuid},
	{165, sys_getresuid},
	{167, sys_poll},
	{169, sys_setresgid},
	{170, sys_getresgid},
	{171, sys_prctl},
	{172, rt_sigreturn_entry},
	{173, sys_rt_sigaction},
	{174, sys_rt_sigprocmask},
	{175, sys_rt_sigpending},
	{176, sys_rt_sigtimedwait},
	{177, sys_rt_sigqueueinfo},
	{178, sys_rt_sigsuspend},
	{179, sys_pread64},
	{180, sys_pwrite64},
	{181, sys_chown},
	{182, sys_getcwd},
	{183, sys_capget},
	{184, sys_capset},
	{185, sys_sigaltstack},
	{186, sys_sendfile},
	{189, sys_vfork},
	{190, sys_ugetrlimit},
	{191, readahead_entry},
	{192, mmap2_entry},
	{193, sys_truncate64},
	{194, sys_ftruncate64},
	{195, sys_stat64},
	{196, sys_lstat64},
	{197, sys_fstat64},
	{198, sys_pciconfig_read},
	{199, sys_pciconfig_write},
	{200, sys_pciconfig_iobase},
	{202, sys_getdents64},
	{203, sys_pivot_root},
	{204, sys_fcntl64},
	{205, sys_madvise},
	{206, sys_mincore},
	{207, sys_gettid},
	{208, sys_tkill},
	{209, sys_setxattr},
	{210, sys_lsetxattr},
	{211, sys_fsetxattr},
	{212, sys_getxattr},
	{213, sys_lgetxattr},
	{214, sys_fgetxattr},
	{215, sys_listxattr},
	{216, sys_llistxattr},
	{217, sys_flistxattr},
	{218, sys_removexattr},
	{219, sys_lremovexattr},
	{220, sys_fremovexattr},
	{221, sys_futex},
	{222, sys_sched_setaffinity},
	{223, sys_sched_getaffinity},
	{226, sys_sendfile64},
	{227, sys_io_setup},
	{228, sys_io_destroy},
	{229, sys_io_getevents},
	{230, sys_io_submit},
	{231, sys_io_cancel},
	{232, sys_set_tid_address},
	{233, fadvise64_entry},
	{234, sys_exit_group},
	{235, syscall_optional_stub<235>},
	{236, sys_epoll_create},
	{237, sys_epoll_ctl},
	{238, sys_epoll_wait},
	{239, sys_remap_file_pages},
	{240, sys_timer_create},
	{241, sys_timer_settime32},
	{242, sys_timer_gettime32},
	{243, sys_timer_getoverrun},
	{244, sys_timer_delete},
	{245, sys_clock_settime32},
	{246, sys_clock_gettime32},
	{247, sys_clock_getres_time32},
	{248, sys_clock_nanosleep_time32},
	{249, swapcontext_entry},
	{250, sys_tgkill},
	{251, sys_utimes},
	{252, sys_statfs64},
	{253, sys_fstatfs64},
	{254, fadvise64_64_entry},
	{255, syscall_optional_stub<255>},
	{256, debug_setcontext_entry},
	{258, syscall_optional_stub<258>},
	{259, syscall_optional_stub<259>},
	{260, syscall_optional_stub<260>},
	{261, syscall_optional_stub<261>},
	{262, sys_mq_open},
	{263, sys_mq_unlink},
	{264, sys_mq_timedsend},
	{265, sys_mq_timedreceive},
	{266, sys_mq_notify},
	{267, sys_mq_getsetattr},
	{268, syscall_optional_stub<268>},
	{269, sys_add_key},
	{270, sys_request_key},
	{271, sys_keyctl},
	{272, sys_waitid},
	{273, sys_ioprio_set},
	{274, sys_ioprio_get},
	{275, sys_inotify_init},
	{276, sys_inotify_add_watch},
	{277, sys_inotify_rm_watch},
	{278, syscall_optional_stub<278>},
	{279, syscall_optional_stub<279>},
	{280, sys_pselect6},
	{281, sys_ppoll},
	{282, sys_unshare},
	{283, sys_splice},
	{284, sys_tee},
	{285, sys_vmsplice},
	{286, sys_openat},
	{287, sys_mkdirat},
	{288, sys_mknodat},
	{289, sys_fchownat},
	{290, sys_futimesat},
	{291, sys_fstatat64},
	{292, sys_unlinkat},
	{293, sys_renameat},
	{294, sys_linkat},
	{295, sys_symlinkat},
	{296, sys_readlinkat},
	{297, sys_fchmodat},
	{298, sys_faccessat},
	{299, sys_get_robust_list},
	{300, sys_set_robust_list},
	{301, syscall_optional_stub<301>},
	{302, sys_getcpu},
	{303, sys_epoll_pwait},
	{304, sys_utimensat},
	{305, sys_signalfd},
	{306, sys_timerfd_create},
	{307, sys_eventfd},
	{308, sys_sync_file_range2},
	{309, sys_fallocate},
	{310, syscall_optional_stub<310>},
	{311, sys_timerfd_settime},
	{312, sys_timerfd_gettime},
	{313, sys_signalfd4},
	{314, sys_eventfd2},
	{315, sys_epoll_create1},
	{316, sys_dup3},
	{317, sys_pipe2},
	{318, sys_inotify_init1},
	{319, syscall_optional_stub<319>},
	{320, sys_preadv},
	{321, sys_pwritev},
	{322, sys_rt_tgsigqueueinfo},
	{323, sys_fanotify_init},
	{324, sys_fanotify_mark},
	{325, sys_prlimit64},
	{326, sys_socket},
	{327, sys_bind},
	{328, sys_connect},
	{329, sys_listen},
	{330, sys_accept},
	{331, sys_getsockname},
	{332, sys_getpeername},
	{333, sys_socketpair},
	{334, sys_send},
	{335, sys_sendto},
	{336, sys_recv},
	{337, sys_recvfrom},
	{338, sys_shutdown},
	{339, sys_setsockopt},
	{340, sys_getsockopt},
	{341, sys_sendmsg},
	{342, sys_recvmsg},
	{343, sys_recvmmsg},
	{344, sys_accept4},
	{345, sys_name_to_handle_at},
	{346, sys_open_by_handle_at},
	{347, sys_clock_adjtime32},
	{348, sys_syncfs},
	{349, sys_sendmmsg},
	{350, sys_setns},
	{351, syscall_optional_stub<351>},
	{352, syscall_optional_stub<352>},
	{353, sys_finit_module},
	{354, syscall_optional_stub<354>},
	{355, sys_sched_setattr},
	{356, sys_sched_getattr},
	{357, sys_renameat2},
	{358, sys_seccomp},
	{359, sys_getrandom},
	{360, sys_memfd_create},
	{361, sys_bpf},
	{362, sys_execveat},
	{364, syscall_optional_stub<364>},
	{365, sys_membarrier},
	{378, sys_mlock2},
	{379, sys_copy_file_range},
	{380, sys_preadv2},
	{381, sys_pwritev2},
	{382, syscall_optional_stub<382>},
	{383, sys_statx},
	{384, syscall_optional_stub<384>},
	{385, syscall_optional_stub<385>},
	{386, syscall_optional_stub<386>},
	{387, syscall_optional_stub<387>},
	{388, sys_io_pgetevents},
	{393, sys_semget},
	{394, sys_semctl},
	{395, sys_shmget},
	{396, sys_shmctl},
	{397, sys_shmat},
	{398, sys_shmdt},
	{399, sys_msgget},
	{400, sys_msgsnd},
	{401, sys_msgrcv},
	{402, sys_msgctl},
	{403, sys_clock_gettime},
	{404, sys_clock_settime},
	{405, sys_clock_adjtime},
	{406, sys_clock_getres},
	{407, sys_clock_nanosleep},
	{408, sys_timer_gettime},
	{409, sys_timer_settime},
	{410, sys_timerfd_gettime64},
	{411, sys_timerfd_settime64},
	{412, sys_utimensat_time64},
	{413, sys_pselect6_time64},
	{414, sys_ppoll_time64},
	{416, sys_io_pgetevents_time64},
	{417, sys_recvmmsg_time64},
	{418, sys_mq_timedsend_time64},
	{419, sys_mq_timedreceive_time64},
	{420, sys_semtimedop},
	{421, sys_rt_sigtimedwait_time64},
	{422, sys_futex_time64},
	{423, sys_sched_rr_get_interval_time64},
	{424, sys_pidfd_send_signal},
	{425, syscall_optional_stub<425>},
	{426, syscall_optional_stub<426>},
	{427, syscall_optional_stub<427>},
	{428, sys_open_tree},
	{429, sys_move_mount},
	{430, sys_fsopen},
	{431, sys_fsconfig},
	{432, sys_fsmount},
	{433, sys_fspick},
	{434, sys_pidfd_open},
	{435, sys_clone3},
	{436, sys_close_range},
	{437, sys_openat2},
	{438, sys_pidfd_getfd},
	{439, sys_faccessat2},
	{440, sys_process_madvise},
	{441, sys_epoll_pwait2},
	{442, sys_mount_setattr},
	{443, syscall_optional_stub<443>},
	{444, syscall_optional_stub<444>},
	{445, syscall_optional_stub<445>},
	{446, syscall_optional_stub<446>},
	{448, sys_process_memory_release},
	{449, sys_futex_waitv},
	{450, syscall_optional_stub<450>},
	{451, syscall_optional_stub<451>},
	{452, sys_fchmodat2},
};


// Expands the sparse list into a dense array at compile time, so dispatch needs one index and no
// search, and the result can live in read-only memory.
struct syscall_table_filled {
	syscall_fn_t slot[NR_syscalls];
	constexpr syscall_table_filled() : slot()
	{
		// The default goes in first and real entries overwrite it, so number 17, absent from the
		// list, still leads to a callable routine. An entry number past the end would make the
		// constant evaluation fail to compile.
		for (unsigned int i = 0; i < NR_syscalls; i++)
			slot[i] = syscall_not_implemented;
		for (const auto &e : syscall_entries)
			slot[e.nr] = e.fn;
	}
};
static constexpr syscall_table_filled syscall_table_value;
// Both the pointer and the slots are const, so no call can be redirected by assigning through this
// name.
const syscall_fn_t *const syscall_table = syscall_table_value.slot;

// Comparing with >= rejects repeats as well as disorder. Without it a second entry for number 90
// would silently replace the first in the table.
static constexpr bool syscall_entries_in_order(void)
{
	for (unsigned int i = 1; i < sizeof(syscall_entries) / sizeof(syscall_entries[0]); i++)
		if (syscall_entries[i - 1].nr >= syscall_entries[i].nr)
			return false;
	return true;
}
static_assert(syscall_entries_in_order(), "entries out of number order or repeated");

// Giving one of these numbers a routine means removing it here and lowering the count asserted
// below, otherwise the build stops.
static constexpr unsigned short not_implemented_numbers[] = {17, 31, 32, 35, 44, 53, 56, 58, 98, 101, 110, 112, 113, 123, 127, 130, 134, 137, 149, 166, 168, 187, 188, 201, 224, 225, 257, 363, 366, 367, 368, 369, 370, 371, 372, 373, 374, 375, 376, 377, 389, 390, 391, 392, 415, 447};
static_assert(sizeof(not_implemented_numbers) / sizeof(not_implemented_numbers[0]) == 46);
static constexpr bool not_implemented_slots_empty(void)
{
	for (unsigned short n : not_implemented_numbers)
		for (const auto &e : syscall_entries)
			if (e.nr == n)
				return false;
	return true;
}
static_assert(not_implemented_slots_empty(), "a never-implemented number has an entry routine");

// The mapping calls with their offset in bytes or in pages. Protection bits
// above the four known ones are refused here, before any lock is taken.
long mmap_entry(struct pt_regs *regs)
{
	unsigned long prot = regs->gpr[5], off = regs->gpr[8];

	// The offset must be a multiple of 4096 because the shift below would drop the low bits:
	// 0x3000 becomes page 3, while 0x3001 gives -EINVAL.
	if ((prot & ~0xfUL) || (off & 0xfff))
		return -EINVAL;
	return (long)mmap_syscall_common(regs->gpr[3], regs->gpr[4], prot, regs->gpr[6], regs->gpr[7], off >> 12);
}

long mmap2_entry(struct pt_regs *regs)
{
	unsigned long prot = regs->gpr[5];

	if (prot & ~0xfUL)
		return -EINVAL;
	// r8 already counts 4096-byte units and passes unshifted, so 0x100000 reaches 4 GB into a
	// file, which a 32-bit byte offset cannot.
	return (long)mmap_syscall_common(regs->gpr[3], regs->gpr[4], prot, regs->gpr[6], regs->gpr[7], regs->gpr[8]);
}

// Joins two registers into a 64-bit value, the high word in the lower-numbered one: r5 = 1 and r6
// = 0 give 0x100000000. Widening before the shift keeps the high word from being lost.
static loff_t reg_pair(const struct pt_regs *regs, int high)
{
	return (loff_t)(((u64)(u32)regs->gpr[high] << 32) | (u32)regs->gpr[high + 1]);
}

long fadvise64_64_entry(struct pt_regs *regs)
{
	// The advice travels in r4, which leaves r5/r6 and r7/r8 free for the two 64-bit values.
	return fadvise_core((int)regs->gpr[3], reg_pair(regs, 5), reg_pair(regs, 7), (int)regs->gpr[4]);
}

long fadvise64_entry(struct pt_regs *regs)
{
	// r4 is skipped because the 64-bit offset starts at an odd register. The length is a single
	// unsigned word here, so the advice comes last, in r8.
	return fadvise_core((int)regs->gpr[3], reg_pair(regs, 5), (loff_t)(u32)regs->gpr[7], (int)regs->gpr[8]);
}

long readahead_entry(struct pt_regs *regs)
{
	// Same register layout as above: r4 is unused and the pair starts at r5.
	return readahead_system_call((int)regs->gpr[3], reg_pair(regs, 5), (size_t)(u32)regs->gpr[7]);
}

// Kernel-stack offset randomisation: the key "randomize_kstack_offset" sets, off by default.
u32 stack_offset_state;
// The debug control the kernel runs with while a task's own image is loaded.
unsigned long global_dbcr0;
u8 branch_buffer_flush_on = 1;

// The null test covers calls made before the processor has been identified.
static bool kuap_active(void) { return cur_cpu_spec && (cur_cpu_spec->mmu_features & MMU_FTR_KUAP); }

// Takes one snapshot, since interrupts and other processors can set flags at any time.
static unsigned long task_flags(void) { return READ_ONCE(current->thread_flags); }

// A system-call stop for the tracer (message 1 at entry, 2 at exit); a
// signal the tracer hands back is sent to the task. True when the report
// is fatal: SIGKILL is pending.
static bool syscall_stop_report(unsigned long message)
{
	struct task_struct *t = current;
	// With TRACEF_SYSGOOD the code is 5 | 0x80 = 0x85, which lets the tracer tell a system-call
	// stop from an ordinary SIGTRAP.
	int code = SIGTRAP | ((t->trace_flags & TRACEF_SYSGOOD) ? 0x80 : 0);
	int signr = ptrace_notify_trap(code, message);

	if (signr)
		send_sig(signr, t, 1);
	return fatal_signal_pending(t);
}

// Gives tracer and seccomp their say before the call runs. Returns the number to run, or -1 to
// skip the call, in which case r3 in the frame is already the result.
long syscall_trace_entry(struct pt_regs *regs)
{
	unsigned long flags = task_flags();
	bool fatal = false;

	if ((flags & (_TIF_SYSCALL_TRACE | _TIF_SYSCALL_EMU)) && (current->trace_flags & TRACEF_TRACED))
		fatal = syscall_stop_report(1);
	// Under emulation the call is skipped whatever the tracer did, and r3 stays as the stop left
	// it.
	if (flags & _TIF_SYSCALL_EMU)
		return -1;
	if (fatal) {
		regs->gpr[3] = (unsigned long)-ENOSYS;
		return -1;
	}
	if (flags & _TIF_SECCOMP) {
		// Set before the check, so a rejected call has an error in r3 unless the check stores
		// another result; a permitted call gets its first argument back below.
		regs->gpr[3] = (unsigned long)-ENOSYS;
		if (seccomp_check_call(nullptr))
			return -1;
		// A tracer may have changed the first argument through orig_gpr3.
		regs->gpr[3] = regs->orig_gpr3;
	}
	// The number is read from the frame only now, because the tracer may have replaced it during
	// the stop.
	if (regs->gpr[0] >= NR_syscalls) {
		regs->gpr[3] = (unsigned long)-ENOSYS;
		return -1;
	}
	return (long)regs->gpr[0];
}

void syscall_trace_exit(struct pt_regs *regs)
{
	unsigned long flags = task_flags();

	// A single-step report takes the place of the exit stop; the tracer does not get both for one
	// call.
	if (flags & _TIF_SINGLESTEP)
		single_step_report(regs);
	else if ((flags & _TIF_SYSCALL_TRACE) && (current->trace_flags & TRACEF_TRACED))
		syscall_stop_report(2);
}

// Runs one system call from the user's registers and returns its raw result, with errors still
// negative; syscall_exit_prep turns that into the user's convention.
extern "C" long syscall_dispatch(struct pt_regs *regs, unsigned long r0)
{
	// Under KUAP the kernel runs with PID 0, which shuts off the user's mappings; user_exit_work
	// loads the task's context again on the way out.
	if (kuap_active())
		mtspr(SPRN_PID, 0);
	if (static_key_enabled(&randomize_kstack_offset)) {
		// 0 to 1024 bytes in steps of 16, for the rest of the call.
		unsigned long off = ((stack_offset_state & 0x3ff) + 23) & 0x7f0;
		// State 0 gives 23 & 0x7f0 = 16 bytes and state 0x3ff gives 1046 & 0x7f0 = 1040. The space
		// lasts until this function returns, so the routine called below runs on the shifted
		// stack.
		void *p = __builtin_alloca(off);
		// Emits no instruction, but makes the pointer count as used so that the allocation is not
		// optimised away.
		__asm__ __volatile__("" ::"r"(p) : "memory");
	}
	// A system call can only come from user mode with interrupts on; any other frame means the
	// entry path went wrong.
	BUG_ON(!(regs->msr & MSR_PR) || !(regs->msr & MSR_EE));
	// Undoes what user_exit_work set up for a debugged task: pending debug status is cleared by
	// writing ones, then the kernel's own control value returns.
	if (current->thread.dbcr0 & DBCR0_IDM) {
		mtspr(SPRN_DBSR, 0xffffffffUL);
		mtspr(SPRN_DBCR0, global_dbcr0);
	}
	// Waits until the PID and debug registers are in their kernel state, so an interrupt handler
	// does not run with the user's settings.
	local_irq_enable();

	if (task_flags() & _TIF_SYSCALL_DOTRACE) {
		r0 = (unsigned long)syscall_trace_entry(regs);
		// The -1 from syscall_trace_entry becomes the largest unsigned value, so this one test
		// catches skipped calls, and r3 supplies their result.
		if (r0 >= NR_syscalls)
			return (long)regs->gpr[3];
	} else if (r0 >= NR_syscalls) {
		return -ENOSYS;
	}
	long ret = syscall_table[r0](regs);
	// Rotates the state right by 5 bits and mixes in the low time-base word. Doing it after the
	// call makes the next offset depend on how long this one took; calls refused above leave the
	// state as it was.
	if (static_key_enabled(&randomize_kstack_offset))
		stack_offset_state = ((stack_offset_state << 27) | (stack_offset_state >> 5)) ^ (u32)mftb_low();
	return ret;
}

// Stores the result in the user's registers, reports to the tracer, then finishes pending work.
// The return value is non-zero when the exit code has to reload the full register set instead of
// the few a plain call changes.
extern "C" unsigned long syscall_exit_prep(long result, struct pt_regs *regs, long scv)
{
	(void)scv;
	unsigned long flags = task_flags();
	unsigned long ret = 0;
	unsigned long value = (unsigned long)result;

	// Keeps the negative form, while r3 and the condition register get the user's convention
	// below.
	regs->result = value;
	// Covers -4095 to -1 and nothing else: -2 becomes r3 = 2 with CR0.SO set, while 0xfffff000,
	// which is -4096, passes as an ordinary value. Calls with a per-call flag skip this, so their
	// large results are not mistaken for errors.
	if (value > 0xfffff000UL && !(flags & _TIF_PERSYSCALL_MASK)) {
		regs->ccr |= CR0_SO;
		value = -value;
	}
	if (flags & _TIF_PERSYSCALL_MASK) {
		// Restore-all: the call rewrote the frame (a signal return) and r3 with it.
		if (flags & _TIF_RESTOREALL)
			ret = _TIF_RESTOREALL;
		else
			regs->gpr[3] = value;
		// These flags belong to a single call; left set, they would change how the next result is
		// handled.
		__atomic_fetch_and(&current->thread_flags, ~(unsigned long)_TIF_PERSYSCALL_MASK, __ATOMIC_RELAXED);
	} else {
		regs->gpr[3] = value;
	}
	// Comes after r3 is final, so the tracer sees what the user will get. It may edit any register
	// during the stop, hence the full restore.
	if (flags & _TIF_SYSCALL_DOTRACE) {
		syscall_trace_exit(regs);
		ret = _TIF_RESTOREALL;
	}
	// user_exit_work expects interrupts off when it first reads the flags.
	local_irq_disable();
	return user_exit_work(ret, regs);
}

ssize_t spectre_v1_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	// This bit alone decides whether the processor counts as affected; the barrier's state matters
	// only when it is set.
	if (!(security_feature_bits & 0x100))
		return scnprintf(buf, 4096, "Not affected\n");
	// scnprintf returns the characters really stored, so buf + n stays inside the 4096 bytes and
	// each later piece appends exactly at the end.
	int n = scnprintf(buf, 4096, "%s",
			  speculation_barrier_on ? "Mitigation: __user pointer sanitization" : "Vulnerable");
	if (security_feature_bits & 0x4)
		n += scnprintf(buf + n, 4096 - n, ", ori31 speculation barrier enabled");
	n += scnprintf(buf + n, 4096 - n, "\n");
	return n;
}

// Reports the branch mitigations from the feature bits, falling back to the predictor-flush switch
// when neither bit is set.
ssize_t spectre_v2_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	bool serial = security_feature_bits & 0x8, cache_off = security_feature_bits & 0x20;
	int n;

	if (serial || cache_off) {
		// The separator appears only with both bits set: "Mitigation: Indirect branch
		// serialisation (kernel only), Indirect branch cache disabled".
		n = scnprintf(buf, 4096, "Mitigation: %s%s%s\n",
			      serial ? "Indirect branch serialisation (kernel only)" : "",
			      serial && cache_off ? ", " : "", cache_off ? "Indirect branch cache disabled" : "");
		return n;
	}
	return scnprintf(buf, 4096, "%s\n",
			 branch_buffer_flush_on ? "Mitigation: Branch predictor state flush" : "Vulnerable");
}

// The "barrier_nospec" debugfs attribute ("%llu\n").
int barrier_nospec_get(void *data, u64 *val)
{
	(void)data;
	*val = speculation_barrier_on ? 1 : 0;
	// Reports success in the return value; the setting itself travels through val.
	return 0;
}

// Switches the speculation barrier at run time. The flag feeds spectre_v1_show too, so the report
// follows the change.
int barrier_nospec_set(void *data, u64 val)
{
	(void)data;
	// The flag is a byte, so a value such as 256 would be cut to 0 by the cast below if it were
	// let through.
	if (val > 1)
		return -EINVAL;
	// Writing the current value again returns early and spares the kernel a needless round of
	// patching.
	if (val == speculation_barrier_on)
		return 0;
	speculation_barrier_on = (u8)val;
	barrier_nospec_fixups_apply(speculation_barrier_on);
	return 0;
}

DEFINE_DEBUGFS_ATTRIBUTE(fops_barrier_nospec, barrier_nospec_get, barrier_nospec_set, "%llu\n");

static int nospec_debugfs_file_init(void)
{
	// The unsafe variant skips debugfs's own removal guard, which is fine with operations from
	// DEFINE_DEBUGFS_ATTRIBUTE because they take that protection themselves. Mode 0600 limits
	// reading and switching to the owner.
	debugfs_create_file_unsafe("barrier_nospec", 0600, arch_debugfs_dir, nullptr, &fops_barrier_nospec);
	return 0;
}
device_initcall(nospec_debugfs_file_init);

// The processor's vulnerability and mitigation bits, read-only.
static int security_debugfs_file_init(void)
{
	// debugfs keeps the pointer and reads the variable at every access, so the file shows the
	// current bits, in hexadecimal. Mode 0400 gives no write access.
	debugfs_create_x64("security_features", 0400, arch_debugfs_dir, &security_feature_bits);
	return 0;
}
device_initcall(security_debugfs_file_init);
