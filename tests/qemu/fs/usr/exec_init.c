// The first program, run by exec from the unpacked archive: it checks that
// it is process 1 with descriptors 0-2 open, then forks children that exec
// programs and scripts (with arguments and environment, bad files, nested
// interpreters, a second thread's exec, a tour of control groups) and
// reports what wait4 says of each; it mounts /proc and /sys and shows some
// of their files with /bin/cat; a console request
// makes the kernel run a user-mode helper; at the end it restarts the
// system.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/reboot.h>

#define F_GETFD 1
#define EXEC_TEST_RUN_HELPER 0x5a01

static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type)
{
	return syscall(21, src, dir, type, 0, 0);
}

static long sys_execve(const char *path, char *const *argv, char *const *envp)
{
	return syscall(11, path, argv, envp);
}

// A child execs path; when exec fails it says so and exits with 127.
static int run(const char *label, const char *path, char *const *argv, char *const *envp)
{
	int status = 0;
	pid_t pid = fork();

	if (pid == 0) {
		long err = sys_execve(path, argv, envp);
		printf("init: exec %s: %ld\n", label, err);
		exit(127);
	}
	if (pid < 0 || wait4(pid, &status, 0, 0) != pid) {
		printf("init: fork or wait failed\n");
		return -1;
	}
	printf("init: child exit %d\n", (status >> 8) & 0xff);
	return (status >> 8) & 0xff;
}

#define CLONE_THREAD_FLAGS 0x10f00 /* VM, FS, FILES, SIGHAND, THREAD */

// A second thread, on its own stack, execs path at once; it never returns
// here. The caller gets the new thread's id (or the clone's error).
static long thread_exec(void *stack_top, const char *path, char *const *argv, char *const *envp)
{
	register long r0 __asm__("r0") = 120;
	register long r3 __asm__("r3") = CLONE_THREAD_FLAGS;
	register long r4 __asm__("r4") = (long)stack_top;
	register long r5 __asm__("r5") = 0;
	register long r6 __asm__("r6") = 0;
	register long r7 __asm__("r7") = 0;

	__asm__ volatile("mr 14, %[p]\n\tmr 15, %[a]\n\tmr 16, %[e]\n\t"
			 "sc\n\t"
			 "cmpwi 3, 0\n\t"
			 "bne 1f\n\t"
			 "li 0, 11\n\tmr 3, 14\n\tmr 4, 15\n\tmr 5, 16\n\tsc\n\t"
			 "li 0, 1\n\tli 3, 99\n\tsc\n"
			 "1:"
			 : "+r"(r3), "+r"(r0), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7)
			 : [p] "r"(path), [a] "r"(argv), [e] "r"(envp)
			 : "r8", "r9", "r10", "r11", "r12", "r14", "r15", "r16", "ctr", "xer", "cr0", "memory");
	return r3;
}

// A child process whose second thread execs /bin/args with the process
// id it expects to keep; the first thread waits to be ended by that exec.
static void run_thread_exec(void)
{
	static unsigned long long stack[1024];
	static char pid_text[16];
	static char *argv[] = {"/bin/args", "thread", pid_text, 0};
	static char *const envp[] = {0};
	int status = 0;
	pid_t pid = fork();

	if (pid == 0) {
		snprintf(pid_text, sizeof(pid_text), "%d", getpid());
		long tid = thread_exec(stack + 1024 - 2, "/bin/args", argv, envp);
		if (tid <= 0) {
			printf("init: thread clone failed: %ld\n", tid);
			exit(126);
		}
		for (;;)
			sched_yield();
	}
	if (pid < 0 || wait4(pid, &status, 0, 0) != pid) {
		printf("init: fork or wait failed\n");
		return;
	}
	printf("init: thread exec child %d exit %d\n", pid, (status >> 8) & 0xff);
}

// ---- Core dumps and seccomp ----

// A child runs fn; the parent reports how it ended, with " core" when
// the kernel says a dump was written.
static void run_crash(void (*fn)(void))
{
	int status = 0;
	pid_t pid = fork();

	if (pid == 0) {
		fn();
		exit(0);
	}
	if (pid < 0 || wait4(pid, &status, 0, 0) != pid) {
		printf("init: fork or wait failed\n");
		return;
	}
	if (status & 0x7f)
		printf("init: child signal %d%s\n", status & 0x7f, (status & 0x80) ? " core" : "");
	else
		printf("init: child exit %d\n", (status >> 8) & 0xff);
}

static void null_store(void) { *(volatile int *)0 = 1; }

static unsigned int be32_at(const unsigned char *p)
{
	return ((unsigned int)p[0] << 24) | ((unsigned int)p[1] << 16) | ((unsigned int)p[2] << 8) | p[3];
}

// The dump's header, its first program header (the notes) and the first
// note: a status record of the crashing signal.
static void check_core(const char *path)
{
	static unsigned char buf[4096];
	long fd = syscall(5, path, 0, 0);
	ssize_t n = fd < 0 ? -1 : read((int)fd, buf, sizeof(buf));
	if (fd >= 0)
		close((int)fd);
	if (n < 52 + 32) {
		printf("init: core %s unreadable (%ld)\n", path, n < 0 ? (long)n : fd);
		return;
	}
	unsigned int e_type = (buf[16] << 8) | buf[17], e_machine = (buf[18] << 8) | buf[19];
	const unsigned char *ph = buf + be32_at(buf + 28);
	unsigned int off = be32_at(ph + 4);
	const unsigned char *note = buf + off;
	int ok = !memcmp(buf, "\x7f" "ELF", 4) && e_type == 4 && e_machine == 20 && be32_at(ph) == 4 &&
		 off + 20 + 4 <= (unsigned int)n && be32_at(note) == 5 && be32_at(note + 4) == 268 &&
		 be32_at(note + 8) == 1 && !memcmp(note + 12, "CORE", 5) && be32_at(note + 20) == 11;
	printf("init: core %s (e_type %u, e_machine %u)\n", ok ? "ok" : "BAD", e_type, e_machine);
}

static void write_proc(const char *path, const char *text)
{
	long fd = syscall(5, path, 1, 0);
	long n = fd < 0 ? fd : write((int)fd, text, strlen(text));
	if (fd >= 0)
		close((int)fd);
	if (n < 0)
		printf("init: write %s: %ld\n", path, n);
}

struct sock_filter_insn {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};

// getppid fails with 5, getpid kills the process, the rest runs.
static void filtered_child(void)
{
	static const struct sock_filter_insn insns[] = {
		{0x20, 0, 0, 0},          {0x15, 0, 1, 64}, {0x06, 0, 0, 0x00050005},
		{0x15, 0, 1, 20},         {0x06, 0, 0, 0x80000000},
		{0x06, 0, 0, 0x7fff0000},
	};
	struct {
		unsigned short len, pad;
		const struct sock_filter_insn *filter;
	} prog = {sizeof(insns) / sizeof(insns[0]), 0, insns};

	if (syscall(171, 38, 1, 0, 0, 0) || syscall(358, 1, 0, &prog)) {
		printf("seccomp: attach failed\n");
		return;
	}
	printf("seccomp: getppid %d\n", getppid());
	getpid();
	printf("seccomp: getpid survived\n");
}

static void strict_child(void)
{
	static const char msg[] = "seccomp: strict write ok\n";
	if (syscall(171, 22, 1, 0, 0, 0)) {
		printf("seccomp: strict failed\n");
		return;
	}
	write(1, msg, sizeof(msg) - 1);
	getpid();
	write(1, "seccomp: strict getpid survived\n", 32);
}

static void core_and_seccomp_tests(void)
{
	// Unlimited dumps, written in the root directory.
	unsigned long unlimited[2] = {~0UL, ~0UL};
	syscall(75, 4, unlimited);
	syscall(12, "/");
	run_crash(null_store);
	check_core("/core");
	// The helper reads the dump; with core_pipe_limit set the dumper waits for it.
	write_proc("/proc/sys/kernel/core_pipe_limit", "1\n");
	write_proc("/proc/sys/kernel/core_pattern", "|/bin/coresink\n");
	run_crash(null_store);
	write_proc("/proc/sys/kernel/core_pattern", "core\n");
	run_crash(filtered_child);
	run_crash(strict_child);
}

int main(void)
{
	static char *const no_env[] = {0};
	int fds_ok = 1;

	for (int fd = 0; fd < 3; fd++)
		if (syscall(55, fd, F_GETFD) < 0)
			fds_ok = 0;
	printf("init: pid %d, fds 0-2 %s\n", getpid(), fds_ok ? "open" : "MISSING");

	printf("init: fork+exec\n");
	{
		static char *const argv[] = {"/bin/args", "one", "two", 0};
		static char *const envp[] = {"A=1", "B=2", 0};
		run("/bin/args", "/bin/args", argv, envp);
	}
	{
		static char *const argv[] = {"/bin/hello.sh", "x", 0};
		run("/bin/hello.sh", "/bin/hello.sh", argv, no_env);
	}
	{
		static char *const argv[] = {"/bin/trunc", 0};
		run("/bin/trunc", "/bin/trunc", argv, no_env);
	}
	{
		static char *const argv[] = {"/bin/wrongmach", 0};
		run("/bin/wrongmach", "/bin/wrongmach", argv, no_env);
	}
	{
		static char *const argv[] = {"/bin/nest5", 0};
		run("nest5", "/bin/nest5", argv, no_env);
	}
	{
		static char *const argv[] = {"/bin/nest6", 0};
		run("nest6", "/bin/nest6", argv, no_env);
	}
	run_thread_exec();
	// The kernel's information files, as a shell's cat shows them.
	sys_mkdir("/proc", 0555);
	sys_mkdir("/sys", 0555);
	printf("init: mount proc %ld, sysfs %ld\n", sys_mount("proc", "/proc", "proc"),
	       sys_mount("sysfs", "/sys", "sysfs"));
	// An open serial port holds its interrupt line, so the line is listed.
	printf("init: open ttyS0 %ld\n", syscall(5, "/dev/ttyS0", 2 | 0400, 0) >= 0 ? 0L : -1L);
	// /sys/class/gpio is a directory: its read fails with -21, where a
	// missing one would fail the open with -2.
	{
		static char *const argv[] = {"/bin/cat", "/proc/interrupts", "/sys/kernel/cpu_byteorder",
					     "/sys/devices/system/cpu/cpu0/cache/index2/type",
					     "/proc/sys/kernel/pid_max", "/proc/devices", "/sys/class/gpio", 0};
		run("/bin/cat", "/bin/cat", argv, no_env);
	}
	{
		static char *const argv[] = {"/bin/cgroups", 0};
		run("/bin/cgroups", "/bin/cgroups", argv, no_env);
	}
	{
		static char *const argv[] = {"/bin/memcg", 0};
		run("/bin/memcg", "/bin/memcg", argv, no_env);
	}
	{
		static char *const argv[] = {"/bin/cgroup_limits", 0};
		run("/bin/cgroup_limits", "/bin/cgroup_limits", argv, no_env);
	}
	core_and_seccomp_tests();
	printf("init: helper %ld\n", syscall(54, 1, EXEC_TEST_RUN_HELPER, 0));
	printf("init: done\n");
	printf("init: reboot %ld\n", syscall(88, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0));
	return 1;
}
