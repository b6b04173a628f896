// The memory controller from user mode: "cgroup2" mounted on /memcg lists
// "memory" among its controllers; enabling it for the root's children
// gives a new group "m" the controller, which m's own cgroup.controllers
// then lists. Each step prints its result.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_WRONLY 1

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_rmdir(const char *path) { return syscall(40, path); }
static long sys_mount(const char *src, const char *dir, const char *type) { return syscall(21, src, dir, type, 0, 0); }

static long put(const char *path, const char *text)
{
	long fd = sys_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = write((int)fd, text, strlen(text));
	close((int)fd);
	return n;
}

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

int main(void)
{
	sys_mkdir("/memcg", 0755);
	printf("memcg: mount %ld\n", sys_mount("none", "/memcg", "cgroup2"));
	printf("memcg: controllers list memory %d\n", lists("/memcg/cgroup.controllers", "memory"));
	printf("memcg: +memory %ld\n", put("/memcg/cgroup.subtree_control", "+memory"));
	printf("memcg: mkdir m %ld\n", sys_mkdir("/memcg/m", 0755));
	if (lists("/memcg/m/cgroup.controllers", "memory") && lists("/memcg/cgroup.subtree_control", "memory"))
		printf("memcg: memory controller enabled for m\n");
	else
		printf("memcg: memory controller missing in m\n");
	printf("memcg: rmdir m %ld\n", sys_rmdir("/memcg/m"));
	return 0;
}
