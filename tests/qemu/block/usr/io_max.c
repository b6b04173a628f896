// Throttling from user mode, run as /init: "cgroup2" mounted on /cg with
// "+io" for the root's children; in a new child "a" a read limit of
// 1 MiB/s on the disk, read back from a/io.max, then 2 MiB read with
// O_DIRECT from the disk's node, timed on the monotonic clock (whole
// seconds, rounded). The system restarts at the end.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define NR_OPEN 5
#define NR_GETPID 20
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_REBOOT 88
#define NR_MKNODAT 288
#define NR_CLOCK_GETTIME64 403
#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_DIRECT 0x20000
#define S_IFBLK 0060000
#define LEN (2 << 20)

static unsigned char buf[LEN] __attribute__((aligned(4096)));
static char text[256], line[64];

// Milliseconds from a to b, in 32 bits (no 64-bit division here).
static long ms_between(const struct timespec *a, const struct timespec *b)
{
	return (long)(b->tv_sec - a->tv_sec) * 1000 + ((long)b->tv_nsec - (long)a->tv_nsec) / 1000000;
}

static const char *run(void)
{
	char pid[16];
	const char *p;

	if (syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0) || syscall(NR_MKDIR, "/cg", 0755) ||
	    syscall(NR_MOUNT, "none", "/cg", "cgroup2", 0, 0))
		return "mount";
	if (file_put("/cg/cgroup.subtree_control", "+io") < 0 || syscall(NR_MKDIR, "/cg/a", 0755))
		return "enable";
	snprintf(pid, sizeof(pid), "%ld", (long)syscall(NR_GETPID));
	if (file_put("/cg/a/cgroup.procs", pid) < 0)
		return "move";
	if (file_read_text("/sys/block/ram0/dev", text, sizeof(text)) <= 0)
		return "dev";
	p = text;
	unsigned long major = text_number(&p);
	p++;
	unsigned long minor = text_number(&p);
	snprintf(line, sizeof(line), "%lu:%lu rbps=1048576", major, minor);
	if (file_put("/cg/a/io.max", line) < 0)
		return "io.max";
	printf("throttle: %s\n", file_first_line("/cg/a/io.max"));
	if (syscall(NR_MKNODAT, AT_FDCWD, (long)"/ram0", S_IFBLK | 0600, (long)((major << 8) | minor)))
		return "node";
	int fd = (int)syscall(NR_OPEN, "/ram0", O_RDONLY | O_DIRECT, 0);
	if (fd < 0)
		return "open";
	struct timespec start, end;
	syscall(NR_CLOCK_GETTIME64, CLOCK_MONOTONIC, &start);
	long n = read(fd, buf, LEN);
	syscall(NR_CLOCK_GETTIME64, CLOCK_MONOTONIC, &end);
	close(fd);
	if (n != LEN)
		return "read";
	printf("throttle: %ld bytes in %ld s\n", n, (ms_between(&start, &end) + 500) / 1000);
	return 0;
}

int main(void)
{
	const char *failed = run();
	if (failed)
		printf("throttle: FAILED at %s\n", failed);
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
