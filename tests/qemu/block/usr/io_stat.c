// The io controller from user mode, run as /init: "cgroup2" mounted on
// /cg, "+io" enabled for the root's children, /init moves into a new child
// "a", makes the disk's node from /sys/block/ram0/dev and reads 8 KiB with
// O_DIRECT from it, then prints a/io.stat, whose one line charges that
// read to the disk. The system restarts at the end.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_GETPID 20
#define NR_MKDIR 39
#define NR_REBOOT 88
#define NR_MKNODAT 288
#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_DIRECT 0x20000
#define S_IFBLK 0060000
#define LEN 8192

static unsigned char buf[LEN] __attribute__((aligned(4096)));
static char text[512];

static const char *run(void)
{
	char pid[16];
	const char *p;

	if (syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0) || syscall(NR_MKDIR, "/cg", 0755) ||
	    syscall(NR_MOUNT, "none", "/cg", "cgroup2", 0, 0))
		return "mount";
	if (file_put("/cg/cgroup.subtree_control", "+io") < 0 || syscall(NR_MKDIR, "/cg/a", 0755))
		return "enable";
	snprintf(pid, sizeof(pid), "%ld", (long)syscall(NR_GETPID));
	if (file_put("/cg/a/cgroup.procs", pid) < 0)
		return "move";
	if (file_read_text("/sys/block/ram0/dev", text, sizeof(text)) <= 0)
		return "dev";
	p = text;
	unsigned long major = text_number(&p);
	p++;
	unsigned long minor = text_number(&p);
	if (syscall(NR_MKNODAT, AT_FDCWD, (long)"/ram0", S_IFBLK | 0600, (long)((major << 8) | minor)))
		return "node";
	int fd = (int)syscall(NR_OPEN, "/ram0", O_RDONLY | O_DIRECT, 0);
	if (fd < 0 || read(fd, buf, LEN) != LEN)
		return "read";
	close(fd);
	long n = file_read_text("/cg/a/io.stat", text, sizeof(text));
	if (n <= 0)
		return "io.stat";
	if (text[n - 1] == '\n')
		text[n - 1] = 0;
	printf("io: %s\n", text);
	return 0;
}

int main(void)
{
	const char *failed = run();
	if (failed)
		printf("io: FAILED at %s\n", failed);
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
