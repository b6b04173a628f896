// A small tracer counting a child's system-call stops: the child asks to be
// traced and stops itself; the tracer marks system-call stops (0x80 in the
// code), resumes with PTRACE_SYSCALL and reads each stop's message (1 at
// entry, 2 at exit). At the second entry it hands the child SIGTERM, which
// arrives as a signal stop and, passed on, ends the child.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/syscalls.h>

#define NR_PTRACE 26
#define PTRACE_TRACEME 0
#define PTRACE_SYSCALL 24
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_O_TRACESYSGOOD 1
#define SIGSTOP 19
#define SIGTERM 15
#define SIGTRAP 5

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	pid_t child = fork();
	if (child == 0) {
		syscall(NR_PTRACE, PTRACE_TRACEME, 0, 0, 0);
		kill(getpid(), SIGSTOP);
		getpid();
		getpid();
		getpid();
		exit(0);
	}
	int status = 0, entries = 0, exits = 0, failed = 0;
	wait4(child, &status, 0, 0);
	if ((status & 0xff) != 0x7f || ((status >> 8) & 0xff) != SIGSTOP) {
		printf("tracer: no first stop (status 0x%x)\n", status);
		return 1;
	}
	syscall(NR_PTRACE, PTRACE_SETOPTIONS, child, 0, PTRACE_O_TRACESYSGOOD);
	long sig = 0;
	for (int i = 0; i < 20; i++) {
		syscall(NR_PTRACE, PTRACE_SYSCALL, child, 0, sig);
		sig = 0;
		if (wait4(child, &status, 0, 0) != child)
			break;
		if ((status & 0x7f) != 0x7f && (status & 0x7f) != 0) {
			printf("tracer: child killed by signal %d\n", status & 0x7f);
			break;
		}
		if ((status & 0xff) != 0x7f) {
			printf("tracer: child exited %d\n", (status >> 8) & 0xff);
			break;
		}
		int stopsig = (status >> 8) & 0xff;
		if (stopsig != (SIGTRAP | 0x80)) {
			printf("tracer: signal stop %d\n", stopsig);
			sig = stopsig;
			continue;
		}
		unsigned long msg = 0;
		syscall(NR_PTRACE, PTRACE_GETEVENTMSG, child, 0, &msg);
		printf("tracer: system-call stop 0x%x message %lu\n", stopsig, msg);
		if (msg == 1)
			entries++;
		else if (msg == 2)
			exits++;
		else
			failed++;
		if (msg == 1 && entries == 2)
			sig = SIGTERM;
	}
	printf("tracer: %d entry stops, %d exit stops\n", entries, exits);
	if (!failed && entries == 2 && exits == 2 && (status & 0x7f) == SIGTERM)
		printf("tracer: ok\n");
	return failed;
}
