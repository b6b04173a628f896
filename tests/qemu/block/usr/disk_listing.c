// The disks as a user finds them, run as /init: mounts /proc and /sys,
// takes the first disk of /proc/partitions and checks that its major is a
// block major of /proc/devices, then prints its number, size in KiB, disk
// sequence number and read-only flag from its sysfs directory, and the
// reads and sectors read from its "stat" file. Then the system restarts.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_MOUNT 21
#define NR_REBOOT 88

static char text[8192];

static const char *find(const char *s, const char *what)
{
	size_t n = strlen(what);

	for (; *s; s++)
		if (!strncmp(s, what, n))
			return s;
	return 0;
}

// Whether /proc/devices lists major among its block devices.
static int block_major_listed(unsigned long major)
{
	if (file_read_text("/proc/devices", text, sizeof(text)) < 0)
		return 0;
	const char *block = find(text, "Block devices:\n");
	if (!block)
		return 0;
	for (const char *line = block + 15; *line;) {
		const char *p = line;
		if (text_number(&p) == major && *p == ' ')
			return 1;
		while (*line && *line != '\n')
			line++;
		if (*line)
			line++;
	}
	return 0;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	char name[32], path[96];

	long err = syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0);
	if (!err)
		err = syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0);
	if (err || file_read_text("/proc/partitions", text, sizeof(text)) <= 0) {
		printf("disk: no listing (%ld)\n", err);
		goto out;
	}
	// The heading and its empty line, then the first disk.
	const char *p = find(text, "\n\n");
	if (!p) {
		printf("disk: no disk listed\n");
		goto out;
	}
	p += 2;
	unsigned long major = text_number(&p), minor = text_number(&p), blocks = text_number(&p);
	text_word(&p, name, sizeof(name));
	if (!block_major_listed(major)) {
		printf("disk: major %lu not among the block devices\n", major);
		goto out;
	}

	char size[32], ro[8], diskseq[32];
	snprintf(path, sizeof(path), "/sys/block/%s/size", name);
	snprintf(size, sizeof(size), "%s", file_first_line(path));
	snprintf(path, sizeof(path), "/sys/block/%s/ro", name);
	snprintf(ro, sizeof(ro), "%s", file_first_line(path));
	snprintf(path, sizeof(path), "/sys/block/%s/diskseq", name);
	snprintf(diskseq, sizeof(diskseq), "%s", file_first_line(path));
	const char *s = size;
	if (text_number(&s) != blocks * 2)
		printf("disk: size %s is not %lu blocks\n", size, blocks);
	printf("disk: %s %lu:%lu blocks %lu diskseq %s ro %s\n", name, major, minor, blocks, diskseq, ro);

	snprintf(path, sizeof(path), "/sys/block/%s/stat", name);
	const char *stat = file_first_line(path);
	unsigned long reads = text_number(&stat);
	(void)text_number(&stat);
	unsigned long sectors = text_number(&stat);
	printf("disk: reads %lu sectors %lu\n", reads, sectors);
out:
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
