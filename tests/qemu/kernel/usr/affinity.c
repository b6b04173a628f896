// Processor affinity of other processes, as a task-setting tool asks for
// it: the program reads and sets the mask of process 1 and of a child of
// its own (which waits on a pipe meanwhile), then of a pid that names no
// process. Each answer is printed; the exit status counts the wrong ones.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_PIPE 42
#define NR_SETAFFINITY 222
#define NR_GETAFFINITY 223
#define ESRCH 3

static int failed;

// The mask of pid through the calls: what getaffinity gave, then what
// setaffinity of processor 0 alone answered.
static void both(const char *who, pid_t pid, long want_get, long want_set)
{
	uint32_t mask = 0;
	long got = syscall(NR_GETAFFINITY, pid, sizeof(mask), &mask);
	// The mask is one big-endian word: processor 0 is its lowest bit.
	uint32_t cpu0 = 1;
	long set = syscall(NR_SETAFFINITY, pid, sizeof(cpu0), &cpu0);
	printf("affinity: %s get %ld mask %x set %ld\n", who, got, got > 0 ? mask : 0, set);
	if (got != want_get || (got > 0 && mask != 1) || set != want_set)
		failed++;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	int p[2];
	char c;

	if (syscall(NR_PIPE, p)) {
		printf("affinity: pipe failed\n");
		return 1;
	}
	pid_t child = fork();
	if (child == 0) {
		close(p[1]);
		read(p[0], &c, 1);
		exit(0);
	}
	both("pid 1", 1, 4, 0);
	both("child", child, 4, 0);
	close(p[1]);
	int status = -1;
	wait4(child, &status, 0, 0);
	both("reaped child", child, -ESRCH, -ESRCH);
	if (!failed)
		printf("affinity: ok\n");
	return failed;
}
