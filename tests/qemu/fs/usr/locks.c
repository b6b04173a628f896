// File locks from user mode on the in-memory root: a parent's record lock
// seen by its forked child (F_GETLK names the parent, F_SETLK fails, F_SETLKW
// waits until the parent unlocks), a crossed pair of waits that the parent
// finds to deadlock, flock exclusion between two opens, and /proc/locks
// printed while locks and a waiter are held. The parent learns that the
// child is waiting from the "-> " line of /proc/locks. The exit status is
// the number of the first step that failed, 0 when all held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x40
#define MS_NOSUID 0x2

#define F_GETLK64 12
#define F_SETLK64 13
#define F_SETLKW64 14
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

struct flock64 {
	short l_type;
	short l_whence;
	int pad0;
	long long l_start;
	long long l_len;
	int l_pid;
	int pad1;
};

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(21, src, dir, type, flags, data);
}
static long sys_fcntl64(int fd, int cmd, void *arg) { return syscall(204, fd, cmd, arg); }
static long sys_flock(int fd, int cmd) { return syscall(143, fd, cmd); }

static int failed;

static void expect(int step, const char *who, const char *what, long got, long want)
{
	printf("locks: %s %s %ld\n", who, what, got);
	if (got != want && !failed)
		failed = step;
}

static long lock(int fd, int cmd, int type, long long start, long long len, struct flock64 *out)
{
	struct flock64 fl;

	memset(&fl, 0, sizeof(fl));
	fl.l_type = (short)type;
	fl.l_start = start;
	fl.l_len = len;
	long r = sys_fcntl64(fd, cmd, &fl);
	if (out)
		*out = fl;
	return r;
}

static char listing[2048];

static int contains(const char *text, const char *needle)
{
	size_t n = strlen(needle);
	for (; *text; text++)
		if (!strncmp(text, needle, n))
			return 1;
	return 0;
}

// /proc/locks as text; its length.
static long read_locks(void)
{
	long fd = sys_open("/proc/locks", O_RDONLY, 0);
	long n = 0;

	listing[0] = 0;
	if (fd < 0)
		return fd;
	for (;;) {
		long r = read((int)fd, listing + n, sizeof(listing) - 1 - n);
		if (r <= 0)
			break;
		n += r;
	}
	listing[n] = 0;
	close((int)fd);
	return n;
}

// Waits until some request waits on a lock; false when none came.
static int wait_for_waiter(void)
{
	for (int i = 0; i < 100000; i++) {
		if (read_locks() > 0 && contains(listing, "-> "))
			return 1;
		sched_yield();
	}
	return 0;
}

static void print_locks(const char *when)
{
	printf("locks: /proc/locks %s:\n%s", when, listing);
	printf("locks: end of /proc/locks\n");
}

static int child(int fd, pid_t parent)
{
	struct flock64 got;

	expect(10, "child", "F_SETLK write 0-9", lock(fd, F_SETLK64, F_WRLCK, 0, 10, 0), -11);
	expect(11, "child", "F_GETLK 0-9", lock(fd, F_GETLK64, F_WRLCK, 0, 10, &got), 0);
	printf("locks: child F_GETLK type %d start %lld len %lld pid is the parent's: %s\n", got.l_type, got.l_start,
	       got.l_len, got.l_pid == parent ? "yes" : "no");
	if ((got.l_type != F_WRLCK || got.l_pid != parent || got.l_start != 0 || got.l_len != 10) && !failed)
		failed = 12;
	expect(13, "child", "F_SETLKW write 0-9 after the parent unlocked", lock(fd, F_SETLKW64, F_WRLCK, 0, 10, 0),
	       0);

	// Cross: wait for 20-29, which the parent takes once it sees us hold 0-9.
	for (int i = 0; i < 100000; i++) {
		if (lock(fd, F_GETLK64, F_WRLCK, 20, 10, &got) == 0 && got.l_type == F_WRLCK)
			break;
		sched_yield();
	}
	expect(14, "child", "F_SETLKW write 20-29 after the parent's deadlock", lock(fd, F_SETLKW64, F_WRLCK, 20, 10, 0),
	       0);
	return failed;
}

int main(void)
{
	sys_mkdir("/proc", 0555);
	expect(1, "parent", "mount proc", sys_mount("proc", "/proc", "proc", MS_NOSUID, 0), 0);
	long fd = sys_open("/locked", O_RDWR | O_CREAT, 0644);
	expect(2, "parent", "open", fd >= 0, 1);
	expect(3, "parent", "F_SETLK write 0-9", lock((int)fd, F_SETLK64, F_WRLCK, 0, 10, 0), 0);

	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0)
		exit(child((int)fd, parent));
	expect(4, "parent", "fork", pid > 0, 1);

	// The child's F_SETLKW hangs under our lock.
	expect(5, "parent", "sees the child wait", wait_for_waiter(), 1);
	print_locks("with the child waiting");
	printf("locks: parent unlocks 0-9\n");
	expect(6, "parent", "F_SETLK unlock 0-9", lock((int)fd, F_SETLK64, F_UNLCK, 0, 10, 0), 0);

	// Once the child holds 0-9, take 20-29 and wait for 0-9 while it waits for 20-29.
	struct flock64 got;
	for (int i = 0; i < 100000; i++) {
		if (lock((int)fd, F_GETLK64, F_WRLCK, 0, 10, &got) == 0 && got.l_type == F_WRLCK)
			break;
		sched_yield();
	}
	expect(7, "parent", "F_SETLK write 20-29", lock((int)fd, F_SETLK64, F_WRLCK, 20, 10, 0), 0);
	expect(8, "parent", "sees the child wait again", wait_for_waiter(), 1);
	expect(9, "parent", "F_SETLKW write 0-9 crossed", lock((int)fd, F_SETLKW64, F_WRLCK, 0, 10, 0), -35);
	expect(20, "parent", "F_SETLK unlock 20-29", lock((int)fd, F_SETLK64, F_UNLCK, 20, 10, 0), 0);

	int status = -1;
	expect(21, "parent", "wait", waitpid(pid, &status, 0), pid);
	printf("locks: child status 0x%x\n", status);
	if (status != 0 && !failed)
		failed = 22;

	// flock: one open's exclusive lock shuts out another open, not a dup.
	long other = sys_open("/locked", O_RDWR, 0);
	int dupped = dup((int)fd);
	expect(23, "parent", "flock LOCK_EX", sys_flock((int)fd, LOCK_EX), 0);
	expect(24, "parent", "flock LOCK_EX|LOCK_NB from a dup", sys_flock(dupped, LOCK_EX | LOCK_NB), 0);
	expect(25, "parent", "flock LOCK_EX|LOCK_NB from a second open", sys_flock((int)other, LOCK_EX | LOCK_NB), -11);
	read_locks();
	print_locks("with a flock lock");
	if (!contains(listing, "FLOCK  ADVISORY  WRITE") && !failed)
		failed = 26;
	expect(27, "parent", "flock LOCK_UN", sys_flock((int)fd, LOCK_UN), 0);
	expect(28, "parent", "flock LOCK_EX|LOCK_NB from the second open after", sys_flock((int)other, LOCK_EX | LOCK_NB),
	       0);
	close((int)other);
	read_locks();
	expect(29, "parent", "/proc/locks empty after the last close", listing[0] == 0, 1);

	printf("locks: %s\n", failed ? "FAILED" : "ok");
	return failed;
}
