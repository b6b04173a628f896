// A disk's contents through its device node, run as /init: the disk named
// by the first argument ("ramdisk" without one) gets a node made from its
// /sys/block number, and 262144 bytes read from it with read() (the
// device's page cache fills them by read-ahead) must be the pattern the
// runner wrote into the medium: byte i is 7 i + 13 (i >> 10), modulo 256.
// Then the system restarts.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_REBOOT 88
#define NR_MKNODAT 288
#define AT_FDCWD (-100)
#define O_RDONLY 0
#define S_IFBLK 0060000
#define READ_BYTES 262144

static unsigned char data[READ_BYTES];

static unsigned char pattern(unsigned long i) { return (unsigned char)(7 * i + 13 * (i >> 10)); }

static void check_disk(const char *name)
{
	char path[96];

	if (syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0)) {
		printf("blockdev: no /sys\n");
		return;
	}
	snprintf(path, sizeof(path), "/sys/block/%s/dev", name);
	const char *p = file_first_line(path);
	unsigned long major = text_number(&p);
	if (*p != ':') {
		printf("blockdev: no number for %s\n", name);
		return;
	}
	p++;
	unsigned long minor = text_number(&p);
	snprintf(path, sizeof(path), "/dev/%s", name);
	long ret = syscall(NR_MKNODAT, AT_FDCWD, (long)path, S_IFBLK | 0600, (long)((major << 8) | minor));
	if (ret) {
		printf("blockdev: mknod %s %ld\n", path, ret);
		return;
	}
	long fd = syscall(NR_OPEN, (long)path, O_RDONLY, 0);
	if (fd < 0) {
		printf("blockdev: open %s %ld\n", path, fd);
		return;
	}
	unsigned long got = 0;
	while (got < READ_BYTES) {
		long n = read((int)fd, data + got, READ_BYTES - got);
		if (n <= 0) {
			printf("blockdev: read at %lu gave %ld\n", got, n);
			close((int)fd);
			return;
		}
		got += (unsigned long)n;
	}
	close((int)fd);
	for (unsigned long i = 0; i < READ_BYTES; i++) {
		if (data[i] != pattern(i)) {
			printf("blockdev: byte %lu is %u, not %u\n", i, data[i], pattern(i));
			return;
		}
	}
	printf("blockdev: read %lu ok\n", got);
}

int main(int argc, char **argv, char **envp)
{
	(void)envp;
	check_disk(argc > 1 ? argv[1] : "ramdisk");
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
