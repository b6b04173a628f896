// The partitions as a user finds them, run as /init: mounts /proc and
// /sys and, for each partition of the disk "ramdisk" in /proc/partitions,
// prints the disk name with the number from the partition's "partition"
// attribute and its size in KiB. The extended partition's placeholder
// (1 KiB) holds no data and is left out. Then the system restarts.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_MOUNT 21
#define NR_REBOOT 88

static char text[8192];
static char line[256];

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	char name[32], path[96];
	size_t used = 0;

	long err = syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0);
	if (!err)
		err = syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0);
	if (err || file_read_text("/proc/partitions", text, sizeof(text)) <= 0) {
		printf("part: no listing (%ld)\n", err);
		goto out;
	}
	used = (size_t)snprintf(line, sizeof(line), "part:");
	for (const char *p = text; *p;) {
		const char *q = p;
		(void)text_number(&q);
		(void)text_number(&q);
		unsigned long blocks = text_number(&q);
		text_word(&q, name, sizeof(name));
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
		if (strncmp(name, "ramdisk", 7) || !name[7] || blocks <= 1)
			continue;
		snprintf(path, sizeof(path), "/sys/block/ramdisk/%s/partition", name);
		const char *partno = file_first_line(path);
		if (!strcmp(partno, "?")) {
			printf("part: %s has no partition attribute\n", name);
			goto out;
		}
		used += (size_t)snprintf(line + used, sizeof(line) - used, " ramdisk%s %lu", partno, blocks);
	}
	printf("%s\n", line);
out:
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
