// A network namespace of its own: reads /proc/self/ns/net, unshares the
// network namespace and reads the link again, which must name another
// namespace with its own /proc/self/net and a /proc/sys/net; a forked
// child finds itself in the new namespace and exits. Prints "netns: ok"
// and exits 0 when all of it held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define CLONE_NEWNET 0x40000000

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }
static long sys_unshare(unsigned long flags) { return syscall(282, flags); }

static char before[64], after[64], in_child[64];

// The namespace link's text into buf: 0, or the error.
static long net_link(char *buf, size_t size)
{
	long n = readlink("/proc/self/ns/net", buf, size - 1);

	if (n < 0)
		return n;
	buf[n] = '\0';
	return 0;
}

// Whether a directory opens.
static int dir_opens(const char *path)
{
	long fd = sys_open(path, O_RDONLY | O_DIRECTORY);

	if (fd < 0)
		return 0;
	close((int)fd);
	return 1;
}

int main(void)
{
	long err;
	int status = -1;

	syscall(39, "/proc", 0555);
	err = syscall(21, "proc", "/proc", "proc", 0, 0);
	if (err) {
		printf("netns: mount proc %ld\n", err);
		return 1;
	}
	err = net_link(before, sizeof(before));
	if (err) {
		printf("netns: readlink before %ld\n", err);
		return 2;
	}
	err = sys_unshare(CLONE_NEWNET);
	printf("netns: unshare %ld\n", err);
	if (err)
		return 3;
	err = net_link(after, sizeof(after));
	if (err) {
		printf("netns: readlink after %ld\n", err);
		return 4;
	}
	printf("netns: before %s after %s: %s\n", before, after, strcmp(before, after) ? "differ" : "SAME");
	if (!strcmp(before, after))
		return 5;
	printf("netns: /proc/self/net %s, /proc/sys/net %s\n", dir_opens("/proc/self/net/stat") ? "own" : "MISSING",
	       dir_opens("/proc/sys/net") ? "present" : "MISSING");
	if (!dir_opens("/proc/self/net/stat") || !dir_opens("/proc/sys/net"))
		return 6;

	pid_t pid = fork();
	if (pid == 0) {
		if (net_link(in_child, sizeof(in_child)))
			exit(10);
		exit(strcmp(in_child, after) ? 11 : 0);
	}
	if (pid < 0) {
		printf("netns: fork %d\n", pid);
		return 7;
	}
	if (waitpid(pid, &status, 0) != pid) {
		printf("netns: waitpid failed\n");
		return 8;
	}
	printf("netns: child status %d\n", status);
	if (status != 0)
		return 9;
	printf("netns: ok\n");
	return 0;
}
