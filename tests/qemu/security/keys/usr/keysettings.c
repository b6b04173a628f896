// The key settings from user mode: /proc/sys/kernel/keys shows the quota
// limits and the collector delay, and a maximum key count of 0 is refused.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Mounts proc, prints the five key settings on one line, then writes to two of them and compares
// results through check. Mismatches end up in check_failed, which is also the exit status, so the
// image passes only on 0.
#define KEYS "/proc/sys/kernel/keys/"

static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type) { return syscall(21, src, dir, type, 0, 0); }

int main(void)
{
	static const char *const names[] = {"maxkeys", "maxbytes", "root_maxkeys", "root_maxbytes", "gc_delay"};
	char path[64];

	sys_mkdir("/proc", 0555);
	check("mount proc", sys_mount("proc", "/proc", "proc"), 0);
	printf("keys:");
	for (unsigned int i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		size_t n = strlen(KEYS), m = strlen(names[i]);
		memcpy(path, KEYS, n);
		// Copying m + 1 bytes brings the terminating null along; the longest path, root_maxbytes,
		// needs 22 + 13 + 1 = 36 of the 64 bytes.
		memcpy(path + n, names[i], m + 1);
		printf(" %s", file_first_line(path));
	}
	printf("\n");
	long ret = file_put(KEYS "maxkeys", "0\n");
	printf("keys: maxkeys 0 gives %ld\n", ret);
	check("maxkeys 0", ret, -22);
	check_text("maxkeys kept", file_first_line(KEYS "maxkeys"), "200");
	// An accepted write returns its byte count, newline included: 2 here, 4 for "300\n".
	check("gc_delay 0", file_put(KEYS "gc_delay", "0\n"), 2);
	check("gc_delay back", file_put(KEYS "gc_delay", "300\n"), 4);
	if (!check_failed)
		printf("keys: ok\n");
	return check_failed;
}
