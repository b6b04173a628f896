/*
 * The system calls the runtime has a stub for: name and number, one line
 * each. lib/syscalls.S makes a stub of every line and syscalls.h names the
 * numbers, so a new call is one line here and its prototype in syscalls.h.
 * No include guard: each user defines SYSCALL and includes the list.
 */
SYSCALL(exit, 1)
SYSCALL(fork, 2)
SYSCALL(read, 3)
SYSCALL(write, 4)
SYSCALL(close, 6)
SYSCALL(waitpid, 7)
SYSCALL(lseek, 19)
SYSCALL(getpid, 20)
SYSCALL(kill, 37)
SYSCALL(dup, 41)
SYSCALL(brk, 45)
SYSCALL(dup2, 63)
SYSCALL(getppid, 64)
SYSCALL(wait4, 114)
SYSCALL(sched_yield, 158)
SYSCALL(rt_sigaction, 173)
SYSCALL(rt_sigprocmask, 174)
SYSCALL(pread64, 179)
SYSCALL(getcwd, 182)
SYSCALL(getdents64, 202)
SYSCALL(gettid, 207)
SYSCALL(exit_group, 234)
SYSCALL(clock_gettime, 403)
SYSCALL(clock_nanosleep, 407)
