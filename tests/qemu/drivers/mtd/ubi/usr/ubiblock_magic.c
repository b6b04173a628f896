// The first 4 bytes of a disk through its device node: the disk named on
// the command line gets a node in /tmp made from its /sys/block number,
// and "ubiblock_magic: <disk> (<major>,<minor>) begins <bytes>" is printed.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MKNODAT 288
#define AT_FDCWD (-100)
#define O_RDONLY 0
#define S_IFBLK 0060000

int main(int argc, char **argv)
{
	char path[96];
	char magic[5] = {0};

	if (argc < 2) {
		printf("ubiblock_magic: no disk named\n");
		return 1;
	}
	snprintf(path, sizeof(path), "/sys/block/%s/dev", argv[1]);
	const char *p = file_first_line(path);
	unsigned long major = text_number(&p);
	if (*p != ':') {
		printf("ubiblock_magic: no number for %s\n", argv[1]);
		return 1;
	}
	p++;
	unsigned long minor = text_number(&p);
	snprintf(path, sizeof(path), "/tmp/%s", argv[1]);
	long ret = syscall(NR_MKNODAT, AT_FDCWD, (long)path, S_IFBLK | 0400, (long)((major << 8) | minor));
	if (ret) {
		printf("ubiblock_magic: mknod %s %ld\n", path, ret);
		return 1;
	}
	long fd = syscall(NR_OPEN, (long)path, O_RDONLY, 0);
	if (fd < 0) {
		printf("ubiblock_magic: open %s %ld\n", path, fd);
		return 1;
	}
	long n = read((int)fd, magic, 4);
	close((int)fd);
	if (n != 4) {
		printf("ubiblock_magic: read %ld\n", n);
		return 1;
	}
	printf("ubiblock_magic: %s (%lu,%lu) begins %s\n", argv[1], major, minor, magic);
	return 0;
}
