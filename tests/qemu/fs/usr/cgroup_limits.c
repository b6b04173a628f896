// Control-group limits from user mode: a tmpfs on /sys/fs/cgroup holds a
// legacy "cgroup" mount of the pids controller and a "cgroup2" mount. A
// group "t" of the pids hierarchy allows one task; moved there, this
// program's fork fails. A cgroup2 group "f" with a child in it is frozen
// through cgroup.freeze and reports so in cgroup.events, then thawed and
// killed. Each step prints its result.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_WRONLY 1

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_rmdir(const char *path) { return syscall(40, path); }
static long sys_pipe(int fds[2]) { return syscall(42, fds); }
static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(21, src, dir, type, flags, data);
}

// Writes text to a file: the byte count, or the error.
// The line of the file that starts with key, or an empty string.
static const char *line_of(const char *path, const char *key)
{
	static char buf[256];
	long fd = sys_open(path, O_RDONLY, 0);
	long n = 0;

	memset(buf, 0, sizeof(buf));
	if (fd >= 0) {
		n = read((int)fd, buf, sizeof(buf) - 1);
		close((int)fd);
	}
	if (n <= 0)
		return "";
	for (char *p = buf; *p;) {
		char *end = p;
		while (*end && *end != '\n')
			end++;
		char c = *end;
		*end = 0;
		if (!strncmp(p, key, strlen(key)))
			return p;
		if (!c)
			break;
		p = end + 1;
	}
	return "";
}

static void pids_limit(void)
{
	printf("limits: mkdir pids %ld\n", sys_mkdir("/sys/fs/cgroup/pids", 0755));
	printf("limits: mount pids %ld\n", sys_mount("cgroup", "/sys/fs/cgroup/pids", "cgroup", 0, "pids"));
	printf("limits: mkdir t %ld\n", sys_mkdir("/sys/fs/cgroup/pids/t", 0755));
	printf("limits: pids.max %ld\n", file_put("/sys/fs/cgroup/pids/t/pids.max", "1"));
	printf("limits: moved %ld\n", file_put("/sys/fs/cgroup/pids/t/cgroup.procs", "0"));
	pid_t pid = fork();
	if (pid == 0)
		exit(0);
	if (pid > 0)
		wait4(pid, 0, 0, 0);
	printf("limits: fork %d\n", pid);
	printf("limits: pids.events %s\n", line_of("/sys/fs/cgroup/pids/t/pids.events", "max"));
	printf("limits: back %ld\n", file_put("/sys/fs/cgroup/pids/cgroup.procs", "0"));
	printf("limits: rmdir t %ld\n", sys_rmdir("/sys/fs/cgroup/pids/t"));
}

static void freeze(void)
{
	int fds[2], status = 0;
	const char *frozen = "";

	printf("limits: mkdir unified %ld\n", sys_mkdir("/sys/fs/cgroup/unified", 0755));
	printf("limits: mount unified %ld\n", sys_mount("none", "/sys/fs/cgroup/unified", "cgroup2", 0, 0));
	printf("limits: mkdir f %ld\n", sys_mkdir("/sys/fs/cgroup/unified/f", 0755));
	if (sys_pipe(fds) < 0) {
		printf("limits: pipe failed\n");
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		file_put("/sys/fs/cgroup/unified/f/cgroup.procs", "0");
		write(fds[1], "x", 1);
		// Runs until frozen, and after the thaw until killed.
		for (;;)
			sched_yield();
	}
	close(fds[1]);
	char c;
	read(fds[0], &c, 1);
	printf("limits: freeze %ld\n", file_put("/sys/fs/cgroup/unified/f/cgroup.freeze", "1"));
	// The child parks on its way back to user mode.
	for (int i = 0; i < 1000; i++) {
		frozen = line_of("/sys/fs/cgroup/unified/f/cgroup.events", "frozen");
		if (!strcmp(frozen, "frozen 1"))
			break;
		sched_yield();
	}
	printf("limits: cgroup.events %s\n", frozen);
	printf("limits: thaw %ld\n", file_put("/sys/fs/cgroup/unified/f/cgroup.freeze", "0"));
	printf("limits: kill %ld\n", file_put("/sys/fs/cgroup/unified/f/cgroup.kill", "1"));
	if (wait4(pid, &status, 0, 0) != pid)
		printf("limits: wait failed\n");
	printf("limits: child signal %d\n", status & 0x7f);
	printf("limits: rmdir f %ld\n", sys_rmdir("/sys/fs/cgroup/unified/f"));
}

int main(void)
{
	sys_mkdir("/proc", 0555);
	sys_mkdir("/sys", 0555);
	sys_mount("sysfs", "/sys", "sysfs", 0, 0);
	printf("limits: tmpfs %ld\n", sys_mount("tmpfs", "/sys/fs/cgroup", "tmpfs", 0, 0));
	pids_limit();
	freeze();
	return 0;
}
