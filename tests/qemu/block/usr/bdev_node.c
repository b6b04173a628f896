// A disk's partitions through their device nodes, run as /init: the nodes
// are made under /dev from /proc/partitions; on partition 1, 8 KiB written
// at offset 4096 and synced read back the same buffered and with O_DIRECT;
// the size and sector-size requests answer, the read-only switch refuses a
// write, and a discard and a zero-out each leave zeroes behind. Then
// partition 2 (made by mkswap) becomes a swap area and its /proc/swaps
// line is printed. Given a device name (a flash partition, read-only
// here), only the read half runs on it: 8 KiB at 4096 read buffered and
// with O_DIRECT must both be the pattern the runner wrote (byte i of the
// device is 7 i + 13 (i >> 10), modulo 256). The system restarts at the end.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_SWAPON 87
#define NR_REBOOT 88
#define NR_FSYNC 118
#define NR_MKNODAT 288
#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_RDWR 2
#define O_DIRECT 0x20000
#define S_IFBLK 0060000
#define SEEK_SET 0

#define BLKROSET 0x2000125dU
#define BLKSSZGET 0x20001268U
#define BLKGETSIZE64 0x40041272U
#define BLKDISCARD 0x20001277U
#define BLKZEROOUT 0x2000127fU

#define AT 4096
#define LEN 8192

static unsigned char data[LEN] __attribute__((aligned(4096)));
static unsigned char back[LEN] __attribute__((aligned(4096)));
static char text[4096];

static int make_nodes(void)
{
	if (syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0) || file_read_text("/proc/partitions", text, sizeof(text)) <= 0)
		return -1;
	int made = 0;
	for (const char *p = text; *p;) {
		const char *q = p;
		char name[32], path[48];
		unsigned long major = text_number(&q), minor = text_number(&q);
		(void)text_number(&q);
		text_word(&q, name, sizeof(name));
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
		if (!major || !name[0])
			continue;
		snprintf(path, sizeof(path), "/dev/%s", name);
		if (!syscall(NR_MKNODAT, AT_FDCWD, (long)path, S_IFBLK | 0600, (long)((major << 8) | minor)))
			made++;
	}
	return made;
}

static long at(int fd, long pos, unsigned char *buf, int write_it)
{
	if (lseek(fd, pos, SEEK_SET) != pos)
		return -1;
	return write_it ? write(fd, buf, LEN) : read(fd, buf, LEN);
}

static int zeroes(int fd)
{
	memset(back, 0xff, LEN);
	if (at(fd, AT, back, 0) != LEN)
		return 0;
	for (int i = 0; i < LEN; i++)
		if (back[i])
			return 0;
	return 1;
}

static const char *check(void)
{
	int fd = (int)syscall(NR_OPEN, "/dev/ramdisk1", O_RDWR, 0);
	int dfd = (int)syscall(NR_OPEN, "/dev/ramdisk1", O_RDWR | O_DIRECT, 0);
	unsigned long long size = 0;
	int ssz = 0, on = 1, off = 0;
	unsigned long long range[2] = { AT, LEN };

	if (fd < 0 || dfd < 0)
		return "open";
	for (int i = 0; i < LEN; i++)
		data[i] = (unsigned char)(i * 7 + 3);
	if (at(fd, AT, data, 1) != LEN || syscall(NR_FSYNC, fd))
		return "write";
	if (at(fd, AT, back, 0) != LEN || memcmp(back, data, LEN))
		return "read";
	memset(back, 0, LEN);
	if (at(dfd, AT, back, 0) != LEN || memcmp(back, data, LEN))
		return "direct read";
	if (ioctl(fd, BLKGETSIZE64, &size) || size != 2097152 || ioctl(fd, BLKSSZGET, &ssz) || ssz != 512)
		return "sizes";
	if (ioctl(fd, BLKROSET, &on) || at(fd, AT, data, 1) != -1 || ioctl(fd, BLKROSET, &off))
		return "read-only";
	if (ioctl(fd, BLKDISCARD, range) || !zeroes(fd))
		return "discard";
	if (at(dfd, AT, data, 1) != LEN || ioctl(fd, BLKZEROOUT, range) || !zeroes(fd) || !zeroes(dfd))
		return "zero-out";
	close(dfd);
	close(fd);
	return 0;
}

static unsigned char pattern(unsigned long i) { return (unsigned char)(7 * i + 13 * (i >> 10)); }

static const char *read_half(const char *name)
{
	char path[48];
	unsigned long long size = 0;
	int ssz = 0;

	snprintf(path, sizeof(path), "/dev/%s", name);
	int fd = (int)syscall(NR_OPEN, path, O_RDONLY, 0);
	int dfd = (int)syscall(NR_OPEN, path, O_RDONLY | O_DIRECT, 0);
	if (fd < 0 || dfd < 0)
		return "open";
	if (ioctl(fd, BLKGETSIZE64, &size) || size < AT + LEN || ioctl(fd, BLKSSZGET, &ssz) || ssz != 512)
		return "sizes";
	for (int i = 0; i < LEN; i++)
		data[i] = pattern(AT + (unsigned long)i);
	if (at(fd, AT, back, 0) != LEN || memcmp(back, data, LEN))
		return "read";
	memset(back, 0, LEN);
	if (at(dfd, AT, back, 0) != LEN || memcmp(back, data, LEN))
		return "direct read";
	close(dfd);
	close(fd);
	return 0;
}

int main(int argc, char **argv, char **envp)
{
	(void)envp;
	int made = make_nodes();
	if (argc > 1) {
		const char *failed = made > 0 ? read_half(argv[1]) : "nodes";
		if (failed)
			printf("bdev: %s %s failed\n", argv[1], failed);
		else
			printf("bdev: read direct ok on %s\n", argv[1]);
		goto out;
	}
	if (made < 3) {
		printf("bdev: %d nodes\n", made);
		goto out;
	}
	const char *failed = check();
	if (failed) {
		printf("bdev: %s failed\n", failed);
		goto out;
	}
	printf("bdev: rw direct ro discard zeroout ok\n");
	long err = syscall(NR_SWAPON, "/dev/ramdisk2", 0);
	if (err || file_read_text("/proc/swaps", text, sizeof(text)) <= 0) {
		printf("bdev: swapon %ld\n", err);
		goto out;
	}
	const char *line = text;
	while (*line && *line != '\n')
		line++;
	printf("swaps: %s", *line ? line + 1 : "none\n");
out:
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
