// Pipes from user mode. A child joined by two pipes reads 1 MiB that its
// parent writes in chunks of 1, 100, 4096 and 65536 bytes, with 7-byte and
// 64 KiB reads, and sends back a checksum. A FIFO made with mknodat joins
// two processes; a write after its reader left gets SIGPIPE and -EPIPE.
// Splice, tee and sendfile move bytes between a pipe and a tmpfs file. The
// cost of a 4096-byte write and read is reported in nanoseconds, which
// under a counted-instruction clock are instructions.
#include <ulib/print.h>
#include <ulib/signal.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>
#include <ulib/check.h>

#define NR_openat 286
#define NR_mknodat 288
#define NR_unlinkat 292
#define NR_sendfile64 226
#define NR_splice 283
#define NR_tee 284
#define NR_pipe2 317
#define NR_fcntl 55
#define NR_rt_sigtimedwait_time64 421

#define AT_FDCWD -100
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_CREAT 0x40
#define O_NONBLOCK 0x800
#define S_IFIFO 0010000
#define F_GETPIPE_SZ 1032
#define FIONREAD 0x4004667fUL
#define CLOCK_MONOTONIC 1

#define TOTAL (1024 * 1024)
#define BIG 65536

static unsigned char buf[BIG];

static unsigned char pattern(unsigned long i) { return (unsigned char)(i * 7 + (i >> 9)); }

static unsigned long mix(unsigned long sum, const unsigned char *p, long n)
{
	for (long i = 0; i < n; i++)
		sum = (sum ^ p[i]) * 16777619UL;
	return sum;
}

static long pipe2(int fds[2], int flags) { return syscall(NR_pipe2, (long)fds, flags); }

// The child's side: everything up to the end, alternating short and long reads.
static void drain(int in, int out)
{
	unsigned long sum = 2166136261UL, total = 0;
	for (int turn = 0;; turn++) {
		long n = read(in, buf, (turn & 1) ? BIG : 7);
		if (n <= 0)
			break;
		sum = mix(sum, buf, n);
		total += (unsigned long)n;
	}
	unsigned long reply[2] = {total, sum};
	exit(write(out, reply, sizeof(reply)) == sizeof(reply) ? 0 : 1);
}

static void bulk(void)
{
	static const long chunks[] = {1, 100, 4096, BIG};
	int data[2], back[2];

	check("pipe2", pipe2(data, 0), 0);
	check("pipe2 for the answer", pipe2(back, 0), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(data[1]);
		close(back[0]);
		drain(data[0], back[1]);
	}
	close(data[0]);
	close(back[1]);
	unsigned long sum = 2166136261UL, done = 0;
	for (int c = 0; done < TOTAL; c = (c + 1) % 4) {
		long n = chunks[c];
		if (n > (long)(TOTAL - done))
			n = (long)(TOTAL - done);
		for (long i = 0; i < n; i++)
			buf[i] = pattern(done + (unsigned long)i);
		check("write", write(data[1], buf, (size_t)n), n);
		sum = mix(sum, buf, n);
		done += (unsigned long)n;
	}
	close(data[1]);
	unsigned long reply[2] = {0, 0};
	check("the answer", read(back[0], reply, sizeof(reply)), sizeof(reply));
	int status = -1;
	check("waitpid", waitpid(pid, &status, 0), pid);
	check("the reader's status", status, 0);
	if (reply[0] == TOTAL && reply[1] == sum)
		printf("pipe: %lu bytes through a pipe, checksum 0x%08lx matches\n", reply[0], reply[1]);
	else
		check("the reader's checksum", (long)reply[1], (long)sum);
	close(back[0]);
}

static long sigpipe_taken(void)
{
	// The set as the kernel keeps it: two words, low first.
	uint32_t set[2] = {1U << (SIGPIPE - 1), 0};
	struct timespec zero = {0, 0};
	return syscall(NR_rt_sigtimedwait_time64, (long)set, 0, (long)&zero, SIGSET_BYTES);
}

static void fifo(void)
{
	static const char msg[] = "through the fifo";
	char got[32] = {0};

	check("mknodat", syscall(NR_mknodat, AT_FDCWD, (long)"/fifo", S_IFIFO | 0600, 0), 0);
	check("write-only, no reader, O_NONBLOCK", syscall(NR_openat, AT_FDCWD, (long)"/fifo", O_WRONLY | O_NONBLOCK, 0),
	      -6);
	pid_t pid = fork();
	if (pid == 0) {
		long fd = syscall(NR_openat, AT_FDCWD, (long)"/fifo", O_RDONLY, 0);
		long n = fd >= 0 ? read((int)fd, got, sizeof(got)) : -1;
		exit(n == sizeof(msg) && !memcmp(got, msg, sizeof(msg)) ? 0 : 1);
	}
	// Blocks until the child opened the other end.
	long fd = syscall(NR_openat, AT_FDCWD, (long)"/fifo", O_WRONLY, 0);
	check("open for writing", fd >= 0, 1);
	check("write", write((int)fd, msg, sizeof(msg)), sizeof(msg));
	int status = -1;
	check("waitpid", waitpid(pid, &status, 0), pid);
	check("the fifo reader's status", status, 0);
	long late = write((int)fd, msg, sizeof(msg));
	long sig = sigpipe_taken();
	printf("pipe: fifo read by another process; a write after it left -> %ld, signal %ld\n", late, sig);
	check("the late write", late, -32);
	check("SIGPIPE", sig, SIGPIPE);
	close((int)fd);
	check("unlink", syscall(NR_unlinkat, AT_FDCWD, (long)"/fifo", 0), 0);
}

static void spliced(void)
{
	static const char msg[] = "spliced through tmpfs";
	const long len = sizeof(msg) - 1;
	int p[2], q[2];
	char got[64] = {0};
	int64_t off = 0;

	check("pipe2", pipe2(p, O_NONBLOCK), 0);
	check("pipe2", pipe2(q, O_NONBLOCK), 0);
	long fd = syscall(NR_openat, AT_FDCWD, (long)"/spliced", O_RDWR | O_CREAT, 0600);
	check("create", fd >= 0, 1);
	check("write", write(p[1], msg, (size_t)len), len);
	int avail = 0;
	check("FIONREAD", syscall(NR_ioctl, p[0], (long)FIONREAD, (long)&avail), 0);
	check("FIONREAD count", avail, len);
	check("tee", syscall(NR_tee, p[0], q[1], 100, 0), len);
	check("pipe to file", syscall(NR_splice, p[0], 0, fd, 0, 100, 0), len);
	check("file to pipe", syscall(NR_splice, fd, (long)&off, p[1], 0, 100, 0), len);
	check("the offset moved", (long)off, len);
	check("read back", read(p[0], got, sizeof(got)), len);
	check("the bytes", memcmp(got, msg, (size_t)len), 0);
	check("the tee copy", read(q[0], got, sizeof(got)), len);
	check("sendfile to a pipe", syscall(NR_sendfile64, p[1], fd, (long)&off, 100), 0);
	off = 9;
	check("sendfile from 9", syscall(NR_sendfile64, p[1], fd, (long)&off, 100), len - 9);
	check("what sendfile sent", read(p[0], got, sizeof(got)), len - 9);
	check("its bytes", memcmp(got, msg + 9, (size_t)(len - 9)), 0);
	if (!check_failed)
		printf("pipe: splice, tee and sendfile moved \"%s\" through /spliced\n", msg);
	close((int)fd);
	close(p[0]);
	close(p[1]);
	close(q[0]);
	close(q[1]);
}

static void round_trips(void)
{
	enum { ROUNDS = 64 };
	int p[2];
	struct timespec a, b;

	check("pipe2", pipe2(p, 0), 0);
	check("F_GETPIPE_SZ", syscall(NR_fcntl, p[1], F_GETPIPE_SZ, 0), BIG);
	clock_gettime(CLOCK_MONOTONIC, &a);
	for (int i = 0; i < ROUNDS; i++) {
		if (write(p[1], buf, 4096) != 4096 || read(p[0], buf, 4096) != 4096)
			check_failed++;
	}
	clock_gettime(CLOCK_MONOTONIC, &b);
	long ns = (long)(b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec);
	printf("pipe: %ld ns per 4096-byte write and read\n", ns / ROUNDS);
	close(p[0]);
	close(p[1]);
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	uint32_t pipe_mask[2] = {1U << (SIGPIPE - 1), 0};

	// SIGPIPE is held, so that the late write's signal can be taken and named.
	check("block SIGPIPE", rt_sigprocmask(SIG_BLOCK, (const uint64_t *)(void *)pipe_mask, 0, SIGSET_BYTES), 0);
	bulk();
	fifo();
	spliced();
	round_trips();
	if (!check_failed)
		printf("pipe: ok\n");
	return check_failed != 0;
}
