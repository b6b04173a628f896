// A UBIFS volume read from user mode: "ubi0:rootfs" mounted read-only at
// /mnt, every file the image generator listed (argv: "path size crc") read
// whole and its CRC-32 compared, a link followed, a 4095-byte link target
// read, the 300 entries of a directory listed, and the instance's CRC error
// counter read from /sys/fs/ubifs; then the unmount. The mount is timed with
// the time base (under -icount shift=0 one tick is 2.5 instructions; printed,
// not checked). Prints "ubifs-ro: ok" when all held; the exit status is the
// number of the first step that failed. argv[1] is the long link's length,
// argv[2] the file list.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define MS_RDONLY 0x1
/* The ro tree has ten regular files outside its 300-entry directory. */
#define UBIFS_RO_MIN_FILES 10

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(21, src, dir, type, flags, data);
}
static long sys_umount2(const char *dir, int flags) { return syscall(52, dir, flags); }
static long sys_readlink(const char *path, char *buf, long size) { return syscall(85, path, buf, size); }

struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static int failed;

static void expect(int step, const char *what, long got, long want)
{
	if (got != want) {
		printf("ubifs-ro: %s: %ld, expected %ld\n", what, got, want);
		if (!failed)
			failed = step;
	}
}

static unsigned int tb_now(void)
{
	unsigned int tb;
	__asm__ volatile("mfspr %0, 268" : "=r"(tb));
	return tb;
}

static uint32_t crc32_update(uint32_t crc, const unsigned char *p, long n)
{
	crc = ~crc;
	while (n-- > 0) {
		crc ^= *p++;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

static unsigned char buf[65536];

// A file's size and CRC-32, read 64 KiB at a time; the size or a negative error.
static long file_crc(const char *path, uint32_t *crc)
{
	long fd = sys_open(path, O_RDONLY, 0), size = 0, n;

	if (fd < 0)
		return fd;
	*crc = 0;
	while ((n = read((int)fd, buf, sizeof(buf))) > 0) {
		*crc = crc32_update(*crc, buf, n);
		size += n;
	}
	close((int)fd);
	return n < 0 ? n : size;
}

static unsigned long parse_ulong(const char **p)
{
	unsigned long v = 0;

	while (**p == ' ')
		(*p)++;
	while (**p >= '0' && **p <= '9')
		v = v * 10 + (unsigned long)(*(*p)++ - '0');
	return v;
}

// The names of a directory other than "." and "..".
static long count_entries(const char *path)
{
	static unsigned long long dents[4096 / 8];
	long fd = sys_open(path, O_RDONLY | O_DIRECTORY, 0), n, count = 0;

	if (fd < 0)
		return fd;
	while ((n = getdents64((int)fd, dents, sizeof(dents))) > 0)
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)dents + at);
			at += d->d_reclen;
			if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
				count++;
		}
	close((int)fd);
	return n < 0 ? n : count;
}

int main(int argc, char **argv)
{
	char path[256];
	uint32_t crc;
	long files = 0;

	sys_mkdir("/sys", 0555);
	expect(1, "sysfs", sys_mount("sysfs", "/sys", "sysfs", 0, 0), 0);
	expect(2, "mkdir", sys_mkdir("/mnt", 0755), 0);
	unsigned int t0 = tb_now();
	long err = sys_mount("ubi0:rootfs", "/mnt", "ubifs", MS_RDONLY, 0);
	unsigned int ticks = tb_now() - t0;
	expect(3, "mount", err, 0);
	printf("ubifs-ro: mount %u timebase ticks, about %u instructions\n", ticks, ticks / 2 * 5);
	// argv[2]: "path size crc" items separated by ";".
	for (const char *p = argc > 2 ? argv[2] : ""; *p;) {
		long len = 0;
		while (p[len] && p[len] != ' ')
			len++;
		if (len > (long)sizeof(path) - 6)
			len = (long)sizeof(path) - 6;
		memcpy(path, "/mnt/", 5);
		memcpy(path + 5, p, (size_t)len);
		path[5 + len] = 0;
		p += len;
		unsigned long size = parse_ulong(&p), want = parse_ulong(&p);
		if (*p == ';')
			p++;
		long got = file_crc(path, &crc);
		expect(4, path, got, (long)size);
		expect(4, "crc", (long)crc, (long)(uint32_t)want);
		files++;
	}
	expect(4, "files", files, UBIFS_RO_MIN_FILES);
	// The link to etc/hostname reads as that file.
	uint32_t host;
	expect(5, "hostname", file_crc("/mnt/etc/hostname", &host), 6);
	expect(5, "link", file_crc("/mnt/data/link", &crc), 6);
	expect(5, "link crc", (long)crc, (long)host);
	static char target[4200];
	const char *q = argc > 1 ? argv[1] : "";
	expect(6, "readlink", sys_readlink("/mnt/link4095", target, sizeof(target)), (long)parse_ulong(&q));
	expect(7, "dir300", count_entries("/mnt/dir300"), 300);
	long fd = sys_open("/sys/fs/ubifs/ubi0_0/errors_crc", O_RDONLY, 0);
	char text[16] = "";
	expect(8, "errors_crc open", fd < 0 ? fd : 0, 0);
	if (fd >= 0) {
		long n = read((int)fd, text, sizeof(text) - 1);
		close((int)fd);
		text[n > 0 ? n : 0] = 0;
		expect(8, "errors_crc", strcmp(text, "0\n"), 0);
	}
	expect(9, "umount", sys_umount2("/mnt", 0), 0);
	if (!failed)
		printf("ubifs-ro: ok\n");
	return failed;
}
