// Mounts the squashfs a UBI volume's disk holds and checks its files: the
// disk named first gets a node in /tmp made from its /sys/block number, is
// mounted read-only at /tmp/sq, and each file named after it
// ("<name>:<size>:<seed>") must hold size bytes of the generator's
// sequence for that seed (the build's image generator makes the same).
// "ubiblock_mount: <name> <size> ok" per file, then "ubiblock_mount: ok".
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_MKNODAT 288
#define AT_FDCWD (-100)
#define O_RDONLY 0
#define S_IFBLK 0060000
#define MS_RDONLY 1

static unsigned char buf[16384];

// Reads a whole file and compares it with the seed's sequence.
static int check_file(const char *spec)
{
	char name[64];
	const char *p = spec;
	size_t n = 0;

	while (*p && *p != ':' && n + 1 < sizeof(name))
		name[n++] = *p++;
	name[n] = '\0';
	if (*p++ != ':')
		return printf("ubiblock_mount: bad file %s\n", spec), -1;
	unsigned long size = text_number(&p);
	if (*p++ != ':')
		return printf("ubiblock_mount: bad file %s\n", spec), -1;
	unsigned long x = text_number(&p);

	char path[96];
	snprintf(path, sizeof(path), "/tmp/sq/%s", name);
	long fd = syscall(NR_OPEN, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return printf("ubiblock_mount: open %s %ld\n", path, fd), -1;
	unsigned long total = 0, bad = 0;
	for (;;) {
		long got = read((int)fd, buf, sizeof(buf));
		if (got < 0) {
			printf("ubiblock_mount: read %s at %lu: %ld\n", name, total, got);
			close((int)fd);
			return -1;
		}
		if (!got)
			break;
		for (long i = 0; i < got; i++) {
			x = (x * 1103515245u + 12345u) & 0xffffffffu;
			bad += buf[i] != ((x >> 16) & 0xff);
		}
		total += (unsigned long)got;
	}
	close((int)fd);
	check(name, (long)total, (long)size);
	check("mismatched bytes", (long)bad, 0);
	if (total != size || bad)
		return -1;
	printf("ubiblock_mount: %s %lu ok\n", name, total);
	return 0;
}

int main(int argc, char **argv)
{
	char path[96];

	if (argc < 2) {
		printf("ubiblock_mount: no disk named\n");
		return 1;
	}
	snprintf(path, sizeof(path), "/sys/block/%s/dev", argv[1]);
	const char *p = file_first_line(path);
	unsigned long major = text_number(&p);
	if (*p++ != ':') {
		printf("ubiblock_mount: no number for %s\n", argv[1]);
		return 1;
	}
	unsigned long minor = text_number(&p);
	snprintf(path, sizeof(path), "/tmp/%s", argv[1]);
	syscall(NR_MKDIR, (long)"/tmp", 0755);
	long ret = syscall(NR_MKNODAT, AT_FDCWD, (long)path, S_IFBLK | 0400, (long)((major << 8) | minor));
	if (ret) {
		printf("ubiblock_mount: mknod %s %ld\n", path, ret);
		return 1;
	}
	syscall(NR_MKDIR, (long)"/tmp/sq", 0755);
	ret = syscall(NR_MOUNT, (long)path, (long)"/tmp/sq", (long)"squashfs", MS_RDONLY, 0);
	if (ret) {
		printf("ubiblock_mount: mount %s %ld\n", path, ret);
		return 1;
	}
	int err = 0;
	for (int i = 2; i < argc; i++)
		if (check_file(argv[i]))
			err = 1;
	if (!err && !check_failed)
		printf("ubiblock_mount: ok\n");
	return err || check_failed;
}
