// Making data durable and setting file times, then asynchronous I/O, from
// user mode on the in-memory root: a file is written, synced and given
// times that statx reads back; two reads of it and a poll on a pipe go in
// through io_submit, a forked child writes the pipe, and io_getevents
// reaps all three; a context of exactly "aio-max-nr" events is made and
// one event more is refused. The exit status is the number of the first step that
// failed, 0 when all held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_RDWR 2
#define MS_NOSUID 0x2
#define O_CREAT 0x40
#define AT_FDCWD (-100)
#define POLLIN 0x1

struct old_timespec32 {
	int32_t tv_sec;
	int32_t tv_nsec;
};

struct statx_timestamp {
	int64_t tv_sec;
	uint32_t tv_nsec;
	int32_t reserved;
};

struct statx {
	uint32_t stx_mask;
	uint32_t stx_blksize;
	uint64_t stx_attributes;
	uint32_t stx_nlink;
	uint32_t stx_uid;
	uint32_t stx_gid;
	uint16_t stx_mode;
	uint16_t spare0;
	uint64_t stx_ino;
	uint64_t stx_size;
	uint64_t stx_blocks;
	uint64_t stx_attributes_mask;
	struct statx_timestamp stx_atime, stx_btime, stx_ctime, stx_mtime;
	uint64_t spare[14];
};

// The control block and the event, in this processor's (big-endian) order.
struct iocb {
	uint64_t aio_data;
	uint32_t aio_rw_flags;
	uint32_t aio_key;
	uint16_t aio_lio_opcode;
	int16_t aio_reqprio;
	uint32_t aio_fildes;
	uint64_t aio_buf;
	uint64_t aio_nbytes;
	int64_t aio_offset;
	uint64_t aio_reserved2;
	uint32_t aio_flags;
	uint32_t aio_resfd;
};

struct io_event {
	uint64_t data;
	uint64_t obj;
	int64_t res;
	int64_t res2;
};

enum { IOCB_CMD_PREAD = 0, IOCB_CMD_POLL = 5 };

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_fsync(int fd) { return syscall(118, fd); }
static long sys_fdatasync(int fd) { return syscall(148, fd); }
static long sys_utimensat(int dfd, const char *path, const struct old_timespec32 *ts, int flags)
{
	return syscall(304, dfd, path, ts, flags);
}
static long sys_statx(int dfd, const char *path, int flags, unsigned int mask, struct statx *buf)
{
	return syscall(383, dfd, path, flags, mask, buf);
}
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(21, src, dir, type, flags, data);
}
static long sys_pipe2(int *fds, int flags) { return syscall(317, fds, flags); }
static long io_setup(unsigned int nr, uint32_t *ctx) { return syscall(227, nr, ctx); }
static long io_destroy(uint32_t ctx) { return syscall(228, ctx); }
static long io_getevents(uint32_t ctx, long min_nr, long nr, struct io_event *ev, struct old_timespec32 *ts)
{
	return syscall(229, ctx, min_nr, nr, ev, ts);
}
static long io_submit(uint32_t ctx, long nr, struct iocb **iocbs) { return syscall(230, ctx, nr, iocbs); }

static int failed;

// The first line of a /proc file, or "" when it cannot be read.
static const char *proc_line(const char *path)
{
	static char line[32];
	long fd = sys_open(path, O_RDONLY, 0);
	long n = fd >= 0 ? read((int)fd, line, sizeof(line) - 1) : 0;
	if (fd >= 0)
		close((int)fd);
	line[n > 0 ? n : 0] = 0;
	for (char *p = line; *p; p++)
		if (*p == '\n')
			*p = 0;
	return line;
}

static void expect(int step, const char *what, long got, long want)
{
	printf("aio_sync: %s %ld\n", what, got);
	if (got != want && !failed)
		failed = step;
}

static int sync_part(void)
{
	static const char text[] = "hello aio world!";
	long fd = sys_open("/aio_file", O_RDWR | O_CREAT, 0644);

	expect(1, "open", fd >= 0, 1);
	expect(2, "write", write((int)fd, text, 16), 16);
	expect(3, "fsync", sys_fsync((int)fd), 0);
	expect(4, "fdatasync", sys_fdatasync((int)fd), 0);

	struct old_timespec32 ts[2] = {{1000000000, 5}, {1100000000, 7}};
	expect(5, "utimensat", sys_utimensat(AT_FDCWD, "/aio_file", ts, 0), 0);
	struct statx st;
	memset(&st, 0, sizeof(st));
	expect(6, "statx", sys_statx(AT_FDCWD, "/aio_file", 0, 0x7ff, &st), 0);
	printf("aio_sync: atime %lld.%u mtime %lld.%u\n", (long long)st.stx_atime.tv_sec, st.stx_atime.tv_nsec,
	       (long long)st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
	expect(7, "times read back",
	       st.stx_atime.tv_sec == 1000000000 && st.stx_atime.tv_nsec == 5 && st.stx_mtime.tv_sec == 1100000000 &&
		       st.stx_mtime.tv_nsec == 7,
	       1);
	if (!failed)
		printf("sync: ok\n");
	return (int)fd;
}

static void aio_part(int fd)
{
	static char buf1[8], buf2[8];
	static struct iocb cbs[3];
	static struct io_event events[4];
	struct iocb *list[3] = {&cbs[0], &cbs[1], &cbs[2]};
	uint32_t ctx = 0;
	int pipefd[2];

	sys_mkdir("/proc", 0555);
	expect(9, "mount proc", sys_mount("proc", "/proc", "proc", MS_NOSUID, 0), 0);
	printf("aio_sync: aio-max-nr %s\n", proc_line("/proc/sys/fs/aio-max-nr"));
	expect(10, "io_setup", io_setup(8, &ctx), 0);
	printf("aio_sync: aio-nr %s\n", proc_line("/proc/sys/fs/aio-nr"));
	expect(11, "pipe2", sys_pipe2(pipefd, 0), 0);

	memset(cbs, 0, sizeof(cbs));
	cbs[0].aio_data = 1;
	cbs[0].aio_lio_opcode = IOCB_CMD_PREAD;
	cbs[0].aio_fildes = (uint32_t)fd;
	cbs[0].aio_buf = (uint32_t)buf1;
	cbs[0].aio_nbytes = 5;
	cbs[1].aio_data = 2;
	cbs[1].aio_lio_opcode = IOCB_CMD_PREAD;
	cbs[1].aio_fildes = (uint32_t)fd;
	cbs[1].aio_buf = (uint32_t)buf2;
	cbs[1].aio_nbytes = 3;
	cbs[1].aio_offset = 6;
	cbs[2].aio_data = 3;
	cbs[2].aio_lio_opcode = IOCB_CMD_POLL;
	cbs[2].aio_fildes = (uint32_t)pipefd[0];
	cbs[2].aio_buf = POLLIN;
	expect(12, "io_submit", io_submit(ctx, 3, list), 3);

	pid_t child = fork();
	if (child == 0) {
		write(pipefd[1], "x", 1);
		exit_group(0);
	}
	struct old_timespec32 timeout = {1, 0};
	long got = 0;
	// A signal (the child's exit) may end a wait early: collect until three.
	for (int tries = 0; got < 3 && tries < 10; tries++) {
		long n = io_getevents(ctx, 3 - got, 4 - got, events + got, &timeout);
		if (n > 0)
			got += n;
	}
	expect(13, "io_getevents", got, 3);
	int seen = 0;
	for (long i = 0; i < got; i++) {
		printf("aio_sync: event data %llu res %lld\n", (unsigned long long)events[i].data,
		       (long long)events[i].res);
		if (events[i].data == 1 && events[i].res == 5 && !memcmp(buf1, "hello", 5))
			seen |= 1;
		if (events[i].data == 2 && events[i].res == 3 && !memcmp(buf2, "aio", 3))
			seen |= 2;
		if (events[i].data == 3 && (events[i].res & POLLIN) && events[i].obj == (uint32_t)&cbs[2])
			seen |= 4;
	}
	expect(14, "events as submitted", seen, 7);
	int status = -1;
	waitpid(child, &status, 0);
	expect(15, "child status", status, 0);
	expect(16, "io_destroy", io_destroy(ctx), 0);
	// The default limit itself fits; one event more does not.
	uint32_t whole = 0, over = 0;
	expect(17, "io_setup 65536", io_setup(65536, &whole), 0);
	expect(18, "io_destroy 65536", io_destroy(whole), 0);
	expect(19, "io_setup 65537", io_setup(65537, &over), -11);
	if (!failed)
		printf("aio: ok\n");
}

int main(void)
{
	int fd = sync_part();
	aio_part(fd);
	close(fd);
	return failed;
}
