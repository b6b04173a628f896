// Semaphores from user mode: a forked child sleeps in semop until its
// parent raises the value; a child that decrements with SEM_UNDO and exits
// leaves the value restored; a timed operation that cannot proceed expires
// after 10 ms; /proc/sysvipc/sem lists the set.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

// Works on one private set of two semaphores: number 0 serves the sleeping child and later the
// timeout, number 1 the undo test. Each part relies on the value the previous one left, so the
// order matters. Failed checks gather in check_failed, which sets the exit code after the set is
// removed.
#define NR_mkdir 39
#define NR_mount 21
#define NR_semget 393
#define NR_semctl 394
#define NR_semtimedop 420

#define IPC_PRIVATE 0
#define IPC_RMID 0
#define GETVAL 12
#define SETVAL 16
#define SEM_UNDO 0x1000

struct sembuf {
	unsigned short sem_num;
	short sem_op;
	short sem_flg;
};

// Submits a single operation; a null timeout waits without limit.
static long semop1(long id, unsigned short num, short op, short flg, const struct timespec *timeout)
{
	struct sembuf b = {num, op, flg};
	return syscall(NR_semtimedop, id, (long)&b, 1, (long)timeout);
}

static long getval(long id, int num) { return syscall(NR_semctl, id, num, GETVAL, 0); }

int main(void)
{
	static char text[2048];
	int status;

	syscall(NR_mkdir, "/proc", 0555);
	syscall(NR_mount, "proc", "/proc", "proc", 0, 0);
	long id = syscall(NR_semget, IPC_PRIVATE, 2, 0600);
	check("semget", id >= 0, 1);
	printf("sem: set %ld\n", id);

	pid_t child = fork();
	if (child == 0) {
		// The new semaphore holds 0, so the decrement sleeps until the parent's +1 and then brings
		// the value back to 0.
		long r = semop1(id, 0, -1, 0, 0);
		printf("sem: child woke val %ld\n", getval(id, 0));
		exit(r == 0 ? 0 : 1);
	}
	struct timespec pause = {0, 50000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, 0);
	check("+1", semop1(id, 0, 1, 0, 0), 0);
	check("first child reaped", waitpid(child, &status, 0), child);
	check("first child status", status, 0);

	// Must come before the fork: at value 0 the child's decrement would sleep and the parent would
	// wait for it without end.
	check("SETVAL 1", syscall(NR_semctl, id, 1, SETVAL, 1), 0);
	child = fork();
	if (child == 0)
		exit(semop1(id, 1, -1, SEM_UNDO, 0) == 0 && getval(id, 1) == 0 ? 0 : 1);
	// The undo is applied while the child exits, so the value may be read back only once the child
	// is reaped: 1, then 0 inside the child, then 1 again.
	check("undo child reaped", waitpid(child, &status, 0), child);
	check("undo child status", status, 0);
	printf("sem: after the undo child val %ld\n", getval(id, 1));
	check("restored", getval(id, 1), 1);

	struct timespec ten_ms = {0, 10000000}, before, after;
	clock_gettime(CLOCK_MONOTONIC, &before);
	// Semaphore 0 is at 0 again and nobody is left to raise it, so the wait can end only by
	// timeout, with -11 (EAGAIN).
	long r = semop1(id, 0, -1, 0, &ten_ms);
	clock_gettime(CLOCK_MONOTONIC, &after);
	// The nanosecond difference may be negative and the seconds make up for it: from 1 s 995000000
	// to 2 s 5000000 gives 1000000000 - 990000000 = 10000000.
	int64_t waited_ns = (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
	printf("sem: timeout %ld\n", r);
	check("timeout result", r, -11);
	check("waited at least 10 ms", waited_ns >= 10000000, 1);

	long len = file_read_text("/proc/sysvipc/sem", text, sizeof(text));
	check("read /proc/sysvipc/sem", len > 0, 1);
	printf("%s", text);
	// A set outlives the processes that use it, so it has to be removed explicitly, and only after
	// the listing above has been read.
	check("removed", syscall(NR_semctl, id, 0, IPC_RMID, 0), 0);
	if (check_failed)
		return 1;
	printf("sem: ok\n");
	return 0;
}
