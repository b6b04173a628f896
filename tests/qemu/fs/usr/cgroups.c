// Control groups from user mode: "cgroup2" mounted on /sys/fs/cgroup, a
// group "t" with the cpu controller enabled for it and a weight written
// and read back; a child moved into it sees itself there in
// /proc/self/cgroup; the busy group cannot be removed, cgroup.kill ends
// the child, and then the empty group goes. Each step prints its result.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define MS_NOSUID 0x2

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_rmdir(const char *path) { return syscall(40, path); }
static long sys_pipe(int fds[2]) { return syscall(42, fds); }
static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(21, src, dir, type, flags, data);
}

// Writes text to a file: the byte count, or the error.
// The file's first line, or an empty string.
static const char *line(const char *path)
{
	static char buf[128];
	long fd = sys_open(path, O_RDONLY, 0);

	memset(buf, 0, sizeof(buf));
	if (fd >= 0) {
		if (read((int)fd, buf, sizeof(buf) - 1) < 0)
			buf[0] = 0;
		close((int)fd);
	}
	for (char *p = buf; *p; p++)
		if (*p == '\n')
			*p = 0;
	return buf;
}

int main(void)
{
	int fds[2];
	char pid_text[16];
	int status = 0;

	sys_mkdir("/proc", 0555);
	sys_mkdir("/sys", 0555);
	sys_mount("proc", "/proc", "proc", MS_NOSUID, 0);
	sys_mount("sysfs", "/sys", "sysfs", MS_NOSUID, 0);
	printf("cgroups: mount %ld\n", sys_mount("none", "/sys/fs/cgroup", "cgroup2", 0, 0));
	printf("cgroups: mkdir t %ld\n", sys_mkdir("/sys/fs/cgroup/t", 0755));
	printf("cgroups: +cpu %ld\n", file_put("/sys/fs/cgroup/cgroup.subtree_control", "+cpu"));
	printf("cgroups: weight %ld\n", file_put("/sys/fs/cgroup/t/cpu.weight", "50"));
	printf("cgroups: cpu.weight %s\n", line("/sys/fs/cgroup/t/cpu.weight"));

	if (sys_pipe(fds) < 0) {
		printf("cgroups: pipe failed\n");
		return 1;
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		long moved = file_put("/sys/fs/cgroup/t/cgroup.procs", "0");
		printf("cgroups: child moved %ld, cgroup %s\n", moved, line("/proc/self/cgroup"));
		write(fds[1], "x", 1);
		// Stays until the group is killed.
		for (;;)
			sched_yield();
	}
	close(fds[1]);
	char c;
	read(fds[0], &c, 1);
	snprintf(pid_text, sizeof(pid_text), "%d", pid);
	printf("cgroups: procs %s\n", strcmp(line("/sys/fs/cgroup/t/cgroup.procs"), pid_text) ? "other" : "the child");
	printf("cgroups: rmdir busy %ld\n", sys_rmdir("/sys/fs/cgroup/t"));
	printf("cgroups: kill %ld\n", file_put("/sys/fs/cgroup/t/cgroup.kill", "1"));
	if (wait4(pid, &status, 0, 0) != pid)
		printf("cgroups: wait failed\n");
	printf("cgroups: child signal %d\n", status & 0x7f);
	printf("cgroups: rmdir %ld\n", sys_rmdir("/sys/fs/cgroup/t"));
	return 0;
}
