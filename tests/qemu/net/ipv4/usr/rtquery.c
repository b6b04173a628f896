// The route layer's files from user mode: the size of /proc/net/rt_cache,
// the first per-processor line of /proc/net/stat/rt_cache, and a write to
// /proc/sys/net/ipv4/route/flush. Prints "rtquery: ok" when all held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

static char buf[4096];

// The whole file into buf (NUL-terminated): its length, or -errno.
static long slurp(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	long total = 0, n;

	if (fd < 0)
		return fd;
	while (total < (long)sizeof(buf) - 1 && (n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0)
		total += n;
	close(fd);
	buf[total] = 0;
	return total;
}

int main(void)
{
	int failures = 0;

	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);

	long n = slurp("/proc/net/rt_cache");
	printf("rtquery: rt_cache %ld bytes\n", n);
	failures += n != 128;

	n = slurp("/proc/net/stat/rt_cache");
	char *line = n > 0 ? strchr(buf, '\n') : 0;
	if (line) {
		char *end = strchr(line + 1, '\n');
		if (end)
			*end = 0;
		printf("rtquery: %s\n", line + 1);
	} else {
		printf("rtquery: stat/rt_cache %ld\n", n);
		failures++;
	}

	int fd = (int)syscall(5, "/proc/sys/net/ipv4/route/flush", 1, 0);
	long w = fd >= 0 ? write(fd, "1\n", 2) : fd;
	if (fd >= 0)
		close(fd);
	if (w == 2)
		printf("rtquery: flush ok\n");
	else
		printf("rtquery: flush %ld\n", w), failures++;
	if (!failures)
		printf("rtquery: ok\n");
	return failures ? 1 : 0;
}
