// The generation lists as a program sees them, run as /init: it mounts
// sysfs and debugfs, prints the generations from debugfs "lru_gen", ages
// them with a command there and prints them again; then reads
// /sys/kernel/mm/lru_gen/enabled, writes "n" to switch the lists off,
// reads the file again and restarts the system.
#include <ulib/check.h>
#include <ulib/print.h>
#include <ulib/syscalls.h>

#include <ulib/reboot.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_REBOOT 88

#define O_RDONLY 0x0
#define O_WRONLY 0x1

static const char enabled[] = "/sys/kernel/mm/lru_gen/enabled";

static void show(void)
{
	char buf[32];
	long fd = syscall(NR_OPEN, enabled, O_RDONLY, 0);
	long n = fd >= 0 ? read((int)fd, buf, sizeof(buf) - 1) : fd;

	if (n <= 0) {
		printf("lru_gen: reading %s: %ld\n", enabled, n);
		check_failed++;
	} else {
		buf[n] = '\0';
		printf("lru_gen: enabled %s", buf);
	}
	if (fd >= 0)
		close((int)fd);
}

// The debug file, one output line per line prefixed "lru_gen| ".
static void show_generations(void)
{
	char buf[4096];
	long fd = syscall(NR_OPEN, "/sys/kernel/debug/lru_gen", O_RDONLY, 0);
	long n = fd >= 0 ? read((int)fd, buf, sizeof(buf) - 1) : fd;

	if (n <= 0) {
		printf("lru_gen: reading debugfs lru_gen: %ld\n", n);
		check_failed++;
		n = 0;
	}
	buf[n] = '\0';
	for (char *line = buf; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		char was = *end;
		*end = '\0';
		printf("lru_gen| %s\n", line);
		line = was ? end + 1 : end;
	}
	if (fd >= 0)
		close((int)fd);
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;

	check("mount /sys", syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0), 0);
	check("mount debugfs", syscall(NR_MOUNT, "debugfs", "/sys/kernel/debug", "debugfs", 0, 0), 0);
	show_generations();
	long dbg = syscall(NR_OPEN, "/sys/kernel/debug/lru_gen", O_WRONLY, 0);
	check("open debugfs lru_gen for writing", dbg >= 0, 1);
	if (dbg >= 0) {
		printf("lru_gen: age command -> %ld\n", (long)write((int)dbg, "+ 0 0 3\n", 8));
		close((int)dbg);
	}
	show_generations();

	show();
	long fd = syscall(NR_OPEN, enabled, O_WRONLY, 0);
	check("open for writing", fd >= 0, 1);
	if (fd >= 0) {
		printf("lru_gen: write n -> %ld\n", (long)write((int)fd, "n", 1));
		close((int)fd);
	}
	show();

	if (check_failed)
		printf("lru_gen: FAILED\n");
	long err = syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	printf("lru_gen: reboot %ld\n", err);
	return 1;
}
