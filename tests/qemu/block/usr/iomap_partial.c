// A partial-block write through a disk's device node, run as /init: 5000
// bytes at offset 100 of the disk (so its first and last blocks are only
// partly written) are written and synced, then read back buffered; the
// bytes around them must still be the pattern the runner wrote into the
// medium (byte i is 7 i + 13 (i >> 10), modulo 256). After the clean page
// cache is dropped, an O_DIRECT read of the whole range must find the
// same bytes on the device. Given a device name (a flash partition) and
// "write" or "check", only one half runs on it: the write and buffered
// read back, or, in a later boot of the same flash, the direct read. Then
// the system restarts.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_REBOOT 88
#define NR_FSYNC 118
#define NR_MKNODAT 288
#define AT_FDCWD (-100)
#define O_RDWR 2
#define O_RDONLY 0
#define O_DIRECT 0x20000
#define S_IFBLK 0060000
#define SEEK_SET 0

#define AT 100
#define LEN 5000
#define SPAN 8192

static unsigned char data[LEN];
static unsigned char back[SPAN] __attribute__((aligned(4096)));

static unsigned char pattern(unsigned long i) { return (unsigned char)(7 * i + 13 * (i >> 10)); }

// Where the first SPAN bytes of the disk differ from what the write should have left, or -1.
static long first_wrong(void)
{
	for (unsigned long i = 0; i < SPAN; i++) {
		unsigned char want = i >= AT && i < AT + LEN ? data[i - AT] : pattern(i);
		if (back[i] != want)
			return (long)i;
	}
	return -1;
}

static long read_span(int fd)
{
	memset(back, 0, SPAN);
	if (lseek(fd, 0, SEEK_SET) != 0)
		return -1;
	return read(fd, back, SPAN);
}

static int make_node(const char *name, char *path, size_t size)
{
	char sys[64];

	if (syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0) || syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0))
		return -1;
	snprintf(sys, sizeof(sys), "/sys/block/%s/dev", name);
	const char *p = file_first_line(sys);
	unsigned long major = text_number(&p);
	if (*p != ':')
		return -1;
	p++;
	unsigned long minor = text_number(&p);
	snprintf(path, size, "/dev/%s", name);
	return (int)syscall(NR_MKNODAT, AT_FDCWD, (long)path, S_IFBLK | 0600, (long)((major << 8) | minor));
}

int main(int argc, char **argv, char **envp)
{
	(void)envp;
	const char *name = argc > 1 ? argv[1] : "ramdisk";
	const char *half = argc > 2 ? argv[2] : "";
	char path[48];
	long wrong;
	int fd;

	for (int i = 0; i < LEN; i++)
		data[i] = (unsigned char)(i * 3 + 1);
	if (make_node(name, path, sizeof(path))) {
		printf("iomap: no node for %s\n", name);
		goto out;
	}
	if (!strcmp(half, "check"))
		goto check;
	fd = (int)syscall(NR_OPEN, path, O_RDWR, 0);
	if (fd < 0 || lseek(fd, AT, SEEK_SET) != AT || write(fd, data, LEN) != LEN || syscall(NR_FSYNC, fd)) {
		printf("iomap: write failed\n");
		goto out;
	}
	if (read_span(fd) != SPAN) {
		printf("iomap: read back failed\n");
		goto out;
	}
	wrong = first_wrong();
	if (wrong >= 0) {
		printf("iomap: partial write wrong at %ld\n", wrong);
		goto out;
	}
	close(fd);
	printf("iomap: partial write ok\n");
	if (!strcmp(half, "write"))
		goto out;

	if (file_put("/proc/sys/vm/drop_caches", "1") < 0) {
		printf("iomap: drop_caches refused\n");
		goto out;
	}
check:
	fd = (int)syscall(NR_OPEN, path, O_RDONLY | O_DIRECT, 0);
	if (fd < 0 || read_span(fd) != SPAN) {
		printf("iomap: direct read failed\n");
		goto out;
	}
	wrong = first_wrong();
	if (wrong >= 0)
		printf("iomap: persisted wrong at %ld\n", wrong);
	else
		printf("iomap: persisted ok\n");
	close(fd);
out:
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
