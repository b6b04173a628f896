// Process ids inside a new pid namespace, as `unshare -p -f` sets one up:
// the program unshares the namespace for its children and forks; the
// child, first in the namespace, reads its own ids through getpid, gettid
// and getppid (its parent lives outside: 0), forks a grandchild that sees
// it as parent 1, and the parent reads the numbers it sees from outside.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/syscalls.h>

#define NR_UNSHARE 282
#define CLONE_NEWPID 0x20000000

static int failed;

static void expect(const char *what, long got, long want)
{
	printf("pidns: %s %ld\n", what, got);
	if (got != want)
		failed++;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	long err = syscall(NR_UNSHARE, CLONE_NEWPID);
	if (err) {
		printf("pidns: unshare failed %ld\n", err);
		return 1;
	}
	pid_t outer = getpid();
	pid_t child = fork();
	if (child == 0) {
		expect("child getpid", getpid(), 1);
		expect("child gettid", gettid(), 1);
		expect("child getppid", getppid(), 0);
		pid_t grandchild = fork();
		if (grandchild == 0) {
			expect("grandchild getpid", getpid(), 2);
			expect("grandchild getppid", getppid(), 1);
			exit(failed);
		}
		int status = -1;
		wait4(grandchild, &status, 0, 0);
		expect("grandchild as its parent sees it", grandchild, 2);
		exit(failed + (status != 0));
	}
	int status = -1;
	wait4(child, &status, 0, 0);
	if (child <= 1 || child == outer)
		failed++;
	printf("pidns: the parent sees the child as %s\n", child > 1 ? "a number of its own namespace" : "1");
	if (status != 0)
		failed++;
	if (!failed)
		printf("pidns: ok\n");
	return failed;
}
