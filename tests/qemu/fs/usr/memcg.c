// The memory controller from user mode: "cgroup2" mounted on /memcg lists
// "memory" among its controllers; enabling it for the root's children
// gives a new group "m" the controller, which m's own cgroup.controllers
// then lists. m gets a 1 MiB limit; a child that moves into m and writes
// 4 MiB of anonymous memory is killed by the cgroup's own OOM, which
// memory.events counts. Each step prints its result.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_WRONLY 1

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_rmdir(const char *path) { return syscall(40, path); }
static long sys_mount(const char *src, const char *dir, const char *type) { return syscall(21, src, dir, type, 0, 0); }
static long sys_mmap(long len) { return syscall(90, 0, len, 0x3 /* read, write */, 0x22 /* private, anonymous */, -1, 0); }

// Whether the file's words include word.
static int lists(const char *path, const char *word)
{
	static char buf[256];
	long fd = sys_open(path, O_RDONLY, 0);
	long n = fd < 0 ? -1 : read((int)fd, buf, sizeof(buf) - 1);

	if (fd >= 0)
		close((int)fd);
	if (n < 0)
		return 0;
	buf[n] = 0;
	size_t len = strlen(word);
	for (char *p = buf; *p;) {
		while (*p == ' ' || *p == '\n')
			p++;
		char *end = p;
		while (*end && *end != ' ' && *end != '\n')
			end++;
		if ((size_t)(end - p) == len && !memcmp(p, word, len))
			return 1;
		p = end;
	}
	return 0;
}

// The file's first line (without the newline), or "?" when it cannot be read.
// The number after "word " in a file of "word number" lines, or -1.
static long counter(const char *path, const char *word)
{
	static char buf[256];
	long fd = sys_open(path, O_RDONLY, 0);
	long n = fd < 0 ? -1 : read((int)fd, buf, sizeof(buf) - 1);

	if (fd >= 0)
		close((int)fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	size_t len = strlen(word);
	for (char *p = buf; *p;) {
		if (!memcmp(p, word, len) && p[len] == ' ') {
			long v = 0;
			for (p += len + 1; *p >= '0' && *p <= '9'; p++)
				v = v * 10 + (*p - '0');
			return v;
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return -1;
}

// Over the limit with nothing to reclaim (no swap), the cgroup kills its task.
static void over_the_limit(void)
{
	int status = 0;

	printf("memcg: max %ld\n", file_put("/memcg/m/memory.max", "1M"));
	printf("memcg: memory.max %s\n", file_first_line("/memcg/m/memory.max"));
	pid_t pid = fork();
	if (pid == 0) {
		if (file_put("/memcg/m/cgroup.procs", "0") < 0)
			exit(2);
		long at = sys_mmap(4L << 20);
		if (at < 0 && at > -4096)
			exit(3);
		for (long off = 0; off < (4L << 20); off += 4096)
			((volatile char *)at)[off] = 1;
		exit(0);
	}
	if (wait4(pid, &status, 0, 0) != pid)
		printf("memcg: wait failed\n");
	if (status & 0x7f)
		printf("memcg: child signal %d\n", status & 0x7f);
	else
		printf("memcg: child exit %d\n", (status >> 8) & 0xff);
	printf("memcg: oom_kill %ld\n", counter("/memcg/m/memory.events", "oom_kill"));
}

int main(void)
{
	sys_mkdir("/memcg", 0755);
	printf("memcg: mount %ld\n", sys_mount("none", "/memcg", "cgroup2"));
	printf("memcg: controllers list memory %d\n", lists("/memcg/cgroup.controllers", "memory"));
	printf("memcg: +memory %ld\n", file_put("/memcg/cgroup.subtree_control", "+memory"));
	printf("memcg: mkdir m %ld\n", sys_mkdir("/memcg/m", 0755));
	if (lists("/memcg/m/cgroup.controllers", "memory") && lists("/memcg/cgroup.subtree_control", "memory"))
		printf("memcg: memory controller enabled for m\n");
	else
		printf("memcg: memory controller missing in m\n");
	over_the_limit();
	printf("memcg: rmdir m %ld\n", sys_rmdir("/memcg/m"));
	return 0;
}
