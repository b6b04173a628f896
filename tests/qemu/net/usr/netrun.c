// /init of the network test images: runs the programs /etc/netrun names,
// in order, each in a child of its own within its time limit, says how
// each ended, and restarts the system. A line of /etc/netrun is
// "<path> <seconds> [argument...]"; '#' starts a comment. A program still
// running at its limit is killed, and the next one runs.
#include <ulib/errno.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/signal.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define NR_OPEN 5
#define NR_EXECVE 11
#define NR_MOUNT 21
#define NR_REBOOT 88
#define WNOHANG 1
#define MAX_WORDS 16
#define POLL_NS 10000000

static char list[4096];

static int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int read_list(void)
{
	long fd = syscall(NR_OPEN, "/etc/netrun", 0, 0);
	size_t len = 0;

	if (fd < 0)
		return (int)fd;
	for (;;) {
		ssize_t n = read((int)fd, list + len, sizeof(list) - 1 - len);
		if (n < 0) {
			close((int)fd);
			return (int)n;
		}
		if (n == 0)
			break;
		len += (size_t)n;
		if (len == sizeof(list) - 1) {
			close((int)fd);
			return -EFBIG;
		}
	}
	close((int)fd);
	list[len] = 0;
	return 0;
}

// Splits the line at spaces and tabs in place: the word count.
static int split(char *line, char **words)
{
	int n = 0;

	for (char *p = line; *p;) {
		while (*p == ' ' || *p == '\t')
			*p++ = 0;
		if (!*p)
			break;
		if (n == MAX_WORDS)
			return -1;
		words[n++] = p;
		while (*p && *p != ' ' && *p != '\t')
			p++;
	}
	words[n] = NULL;
	return n;
}

static int parse_seconds(const char *s)
{
	int v = 0;

	if (!*s)
		return -1;
	for (; *s; s++) {
		if (*s < '0' || *s > '9' || v > 3600)
			return -1;
		v = v * 10 + (*s - '0');
	}
	return v ? v : -1;
}

// Runs one program: true when it exited with 0 in time.
static bool run(char **words, int seconds)
{
	char *const envp[] = {"HOME=/", "PATH=/bin", NULL};
	char *argv[MAX_WORDS + 1];
	int status = 0;

	int argc = 0;
	argv[argc++] = words[0];
	for (int i = 2; words[i]; i++)
		argv[argc++] = words[i];
	argv[argc] = NULL;
	pid_t pid = fork();
	if (pid == 0) {
		long err = syscall(NR_EXECVE, argv[0], argv, envp);
		printf("netrun: exec %s: %ld\n", argv[0], err);
		exit(127);
	}
	if (pid < 0) {
		printf("netrun: fork for %s: %d\n", argv[0], pid);
		return false;
	}
	int64_t end = now_ns() + (int64_t)seconds * 1000000000;
	for (;;) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			break;
		if (r < 0) {
			printf("netrun: wait for %s: %d\n", argv[0], r);
			return false;
		}
		if (now_ns() >= end) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			printf("netrun: %s killed after %d s\n", argv[0], seconds);
			return false;
		}
		struct timespec pause = {0, POLL_NS};
		clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, NULL);
	}
	if (WIFSIGNALED(status)) {
		printf("netrun: %s signal %d\n", argv[0], WTERMSIG(status));
		return false;
	}
	printf("netrun: %s exit %d\n", argv[0], WEXITSTATUS(status));
	return WEXITSTATUS(status) == 0;
}

int main(void)
{
	int ran = 0, passed = 0;

	// Network tests read /proc/net and /sys/class/net.
	syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0);
	syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0);
	int err = read_list();
	if (err)
		printf("netrun: /etc/netrun: %d\n", err);
	for (char *line = err ? NULL : list; line && *line;) {
		char *next = strchr(line, '\n');
		char *words[MAX_WORDS + 1];

		if (next)
			*next++ = 0;
		char *comment = strchr(line, '#');
		if (comment)
			*comment = 0;
		int n = split(line, words);
		line = next;
		if (n == 0)
			continue;
		int seconds = n >= 2 ? parse_seconds(words[1]) : -1;
		ran++;
		if (n < 0 || seconds < 0) {
			printf("netrun: bad line for %s\n", words[0]);
			continue;
		}
		passed += run(words, seconds);
	}
	printf("netrun: done, %d of %d exited 0\n", passed, ran);
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
