// The first program on a ramfs root (a boot that asked for "rootfstype="
// other than tmpfs): /init checks through statfs that "/" is ramfs and
// that it takes a new file, then runs /bin/devpts_pts and /bin/affinity
// by exec, one after the other. Its exit status is the number of steps
// that failed, so the system's end shows the verdict.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_WRONLY 0x1
#define O_CREAT 0x40
#define RAMFS_MAGIC 0x858458f6u

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_statfs(const char *path, uint32_t *buf) { return syscall(99, path, buf); }
static long sys_execve(const char *path, char *const *argv, char *const *envp)
{
	return syscall(11, path, argv, envp);
}

// A child execs path; the child's exit status, or -1.
static int run(const char *path)
{
	char *argv[] = {(char *)path, 0};
	char *envp[] = {0};
	int status = 0;
	pid_t pid = fork();

	if (pid == 0) {
		printf("ramfs: exec %s: %ld\n", path, sys_execve(path, argv, envp));
		exit(127);
	}
	if (pid < 0 || wait4(pid, &status, 0, 0) != pid)
		return -1;
	return (status >> 8) & 0xff;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	// struct statfs: 16 words, the type first.
	uint32_t st[16];
	int failed = 0;

	memset(st, 0, sizeof(st));
	long err = sys_statfs("/", st);
	long fd = sys_open("/written", O_WRONLY | O_CREAT, 0644);
	long n = fd >= 0 ? write((int)fd, "ramfs", 5) : fd;
	if (!err && st[0] == RAMFS_MAGIC && n == 5) {
		printf("ramfs: root ok\n");
	} else {
		printf("ramfs: root is not ramfs: statfs %ld, type 0x%x, write %ld\n", err, st[0], n);
		failed++;
	}
	if (fd >= 0)
		close((int)fd);
	for (const char *const *p = (const char *const[]){"/bin/devpts_pts", "/bin/affinity", 0}; *p; p++) {
		int status = run(*p);
		printf("ramfs: %s exit %d\n", *p, status);
		failed += status != 0;
	}
	return failed;
}
