// File data on the writable volume "ubi0:data" from user mode. Mounted
// read-write at /mnt (which formats it), a 1 MiB file of a known text gets
// written and fsynced, cut to 5000 bytes, changed through a shared mapping
// and made immutable (opening it for writing then answers -EPERM); then
// two files of pseudo-random bytes fill the volume until a write answers
// -ENOSPC, the first of them is unlinked and the second grows again. After
// an unmount and a new mount every byte, size and 512-byte block count is
// checked, and "ubifs-data: ok" printed. Writing and reading the 1 MiB are
// timed with the time base (under -icount shift=0 one tick is 2.5
// instructions; printed, not checked). The exit status is the number of
// checks that failed.
#include <ulib/check.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_UNLINK 10
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_UMOUNT2 52
#define NR_IOCTL 54
#define NR_MMAP 90
#define NR_MUNMAP 91
#define NR_TRUNCATE 92
#define NR_FTRUNCATE 93
#define NR_FSYNC 118
#define NR_STAT64 195

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_CREAT 0x40
#define PROT_RW 3
#define MAP_SHARED 1
#define FS_IOC_GETFLAGS 0x40046601UL
#define FS_IOC_SETFLAGS 0x80046602UL
#define FS_IMMUTABLE_FL 0x10
#define EPERM 1
#define ENOENT 2
#define ENOSPC 28

#define BIG_SIZE (1024L * 1024)
#define CUT_SIZE 5000L
#define FIRST_FILL (256L * 1024)
#define CHUNK 16384L
#define REFILL (64L * 1024)

static unsigned int tb_now(void)
{
	unsigned int tb;
	__asm__ volatile("mfspr %0, 268" : "=r"(tb));
	return tb;
}

static long sys_open(const char *path, int flags, int mode) { return syscall(NR_OPEN, path, flags, mode); }

// The big file's text: compressible, every byte a function of its offset.
static unsigned char text_byte(long off)
{
	static const char line[] = "block 0000 of the data volume's big file, line text\n";
	long n = off % (long)(sizeof(line) - 1);
	if (n >= 6 && n < 10)
		return (unsigned char)('0' + (off / 4096 / (n == 6 ? 1000 : n == 7 ? 100 : n == 8 ? 10 : 1)) % 10);
	return (unsigned char)line[n];
}

// The fill files' bytes: next to incompressible, a function of the offset and the file.
static unsigned char noise_byte(long off, unsigned int seed)
{
	unsigned int h = (unsigned int)(off >> 2) * 2654435761u ^ seed;
	h ^= h >> 15;
	h *= 0x2c1b3c6du;
	h ^= h >> 12;
	return (unsigned char)(h >> ((off & 3) * 8));
}

// What the big file holds after the mapping wrote its two bytes.
static unsigned char big_byte(long off)
{
	if (off == 10)
		return 'M';
	if (off == 4500)
		return 'N';
	return text_byte(off);
}

static unsigned char buf[CHUNK];

static void fill_chunk(long at, long len, int noise, unsigned int seed)
{
	for (long i = 0; i < len; i++)
		buf[i] = noise ? noise_byte(at + i, seed) : text_byte(at + i);
}

// Appends in chunks from `at` up to `limit` bytes; the bytes accepted, or the first error.
static long write_from(long fd, long at, long limit, int noise, unsigned int seed, long *err)
{
	long done = 0;

	*err = 0;
	while (done < limit) {
		long len = limit - done < CHUNK ? limit - done : CHUNK;
		fill_chunk(at + done, len, noise, seed);
		long n = write((int)fd, buf, (size_t)len);
		if (n <= 0) {
			*err = n;
			break;
		}
		/* After a short write the next one says why. */
		done += n;
	}
	return done;
}

enum contents { BIG, NOISE, TEXT };

static unsigned char expected_byte(enum contents kind, long off, unsigned int seed)
{
	return kind == NOISE ? noise_byte(off, seed) : kind == BIG ? big_byte(off) : text_byte(off);
}

// A file's bytes compared with what it must hold; the size read or an error.
static long check_file(const char *path, enum contents kind, unsigned int seed, long *first_bad)
{
	long fd = sys_open(path, O_RDONLY, 0), size = 0, n;

	*first_bad = -1;
	if (fd < 0)
		return fd;
	while ((n = read((int)fd, buf, sizeof(buf))) > 0) {
		for (long i = 0; i < n && *first_bad < 0; i++)
			if (buf[i] != expected_byte(kind, size + i, seed))
				*first_bad = size + i;
		size += n;
	}
	close((int)fd);
	return n < 0 ? n : size;
}

// Size and 512-byte blocks of a path (stat64 record: size at 48, blocks at 64).
static long stat_path(const char *path, long long *size, long long *blocks)
{
	static unsigned long long st[13];
	long err = syscall(NR_STAT64, path, st);
	if (!err) {
		*size = (long long)st[6];
		*blocks = (long long)st[8];
	}
	return err;
}

static long long blocks_of(long long size) { return (size + 4095) / 4096 * 8; }

static void show_cost(const char *what, unsigned int ticks, long bytes)
{
	unsigned long long per_mib = (unsigned long long)ticks * 5 / 2 * (1024 * 1024) / (unsigned long long)bytes;
	printf("ubifs-data: %s %ld bytes: %u timebase ticks, about %u instructions per MiB\n", what, bytes, ticks,
	       (unsigned int)per_mib);
}

int main(void)
{
	long err, fd, bad;
	long long size, blocks;

	syscall(NR_MKDIR, "/mnt", 0755);
	check("mount", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", 0, 0), 0);
	if (check_failed)
		return check_failed;

	// 1 MiB of text written and put on flash.
	fd = sys_open("/mnt/big", O_RDWR | O_CREAT, 0644);
	check("create big", fd < 0 ? fd : 0, 0);
	if (fd < 0)
		return check_failed;
	unsigned int t0 = tb_now();
	check("write big", write_from(fd, 0, BIG_SIZE, 0, 0, &err), BIG_SIZE);
	check("fsync big", syscall(NR_FSYNC, fd), 0);
	show_cost("write", tb_now() - t0, BIG_SIZE);

	// Cut to 5000 bytes, then two bytes changed through a shared mapping of both pages.
	check("truncate", syscall(NR_FTRUNCATE, fd, CUT_SIZE), 0);
	long map = syscall(NR_MMAP, 0, 8192, PROT_RW, MAP_SHARED, fd, 0);
	check("mmap", map < 0 && map > -4096 ? map : 0, 0);
	if (!(map < 0 && map > -4096)) {
		unsigned char *p = (unsigned char *)map;
		check("mapped byte", p[4999], text_byte(4999));
		p[10] = 'M';
		p[4500] = 'N';
		check("munmap", syscall(NR_MUNMAP, map, 8192), 0);
	}
	check("fsync mapped", syscall(NR_FSYNC, fd), 0);

	// Immutable: set and read back; no opening for writing, no truncation.
	unsigned int flags = 0;
	check("getflags", syscall(NR_IOCTL, fd, FS_IOC_GETFLAGS, &flags), 0);
	flags |= FS_IMMUTABLE_FL;
	check("setflags", syscall(NR_IOCTL, fd, FS_IOC_SETFLAGS, &flags), 0);
	close((int)fd);
	fd = sys_open("/mnt/big", O_WRONLY, 0);
	check("open immutable for writing", fd, -EPERM);
	if (fd >= 0)
		close((int)fd);
	check("truncate immutable", syscall(NR_TRUNCATE, "/mnt/big", 0), -EPERM);

	// Two files fill the volume until a write is refused.
	long fd1 = sys_open("/mnt/fill1", O_WRONLY | O_CREAT, 0644);
	long fd2 = sys_open("/mnt/fill2", O_WRONLY | O_CREAT, 0644);
	check("create fills", fd1 < 0 || fd2 < 0 ? -1 : 0, 0);
	if (check_failed)
		return check_failed;
	check("fill1", write_from(fd1, 0, FIRST_FILL, 1, 1, &err), FIRST_FILL);
	long filled = write_from(fd2, 0, 64L * 1024 * 1024, 1, 2, &err);
	check("the volume fills", err, -ENOSPC);
	printf("ubifs-data: volume full after %ld bytes\n", FIRST_FILL + filled);
	check("fsync fill1", syscall(NR_FSYNC, fd1), 0);
	check("fsync fill2", syscall(NR_FSYNC, fd2), 0);
	close((int)fd1);

	// The first file unlinked, the second takes more.
	check("unlink", syscall(NR_UNLINK, "/mnt/fill1"), 0);
	check("write after unlink", write_from(fd2, filled, REFILL, 1, 2, &err), REFILL);
	filled += REFILL;
	check("fsync after unlink", syscall(NR_FSYNC, fd2), 0);
	close((int)fd2);
	check("umount", syscall(NR_UMOUNT2, "/mnt", 0), 0);

	// A new mount: every byte, size, block count and the flag.
	check("mount again", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", 0, 0), 0);
	if (check_failed)
		return check_failed;
	check("stat big", stat_path("/mnt/big", &size, &blocks), 0);
	check("big size", (long)size, CUT_SIZE);
	check("big blocks", (long)blocks, (long)blocks_of(CUT_SIZE));
	check("read big", check_file("/mnt/big", BIG, 0, &bad), CUT_SIZE);
	check("first bad byte of big", bad, -1);
	fd = sys_open("/mnt/big", O_RDONLY, 0);
	flags = 0;
	check("getflags again", syscall(NR_IOCTL, fd, FS_IOC_GETFLAGS, &flags), 0);
	check("immutable kept", (long)(flags & FS_IMMUTABLE_FL), FS_IMMUTABLE_FL);
	close((int)fd);
	check("stat fill2", stat_path("/mnt/fill2", &size, &blocks), 0);
	check("fill2 size", (long)size, filled);
	check("fill2 blocks", (long)blocks, (long)blocks_of(filled));
	check("read fill2", check_file("/mnt/fill2", NOISE, 2, &bad), filled);
	check("first bad byte of fill2", bad, -1);
	check("fill1 gone", stat_path("/mnt/fill1", &size, &blocks), -ENOENT);
	check("umount again", syscall(NR_UMOUNT2, "/mnt", 0), 0);

	// Reading 1 MiB cold: written again on a fresh mount, read after a remount.
	check("mount for reading", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", 0, 0), 0);
	check("unlink fill2", syscall(NR_UNLINK, "/mnt/fill2"), 0);
	fd = sys_open("/mnt/text", O_WRONLY | O_CREAT, 0644);
	check("write text", write_from(fd, 0, BIG_SIZE, 0, 0, &err), BIG_SIZE);
	close((int)fd);
	check("umount", syscall(NR_UMOUNT2, "/mnt", 0), 0);
	check("mount text", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", 0, 0), 0);
	t0 = tb_now();
	check("read text", check_file("/mnt/text", TEXT, 0, &bad), BIG_SIZE);
	unsigned int read_ticks = tb_now() - t0;
	check("first bad byte of text", bad, -1);
	show_cost("read", read_ticks, BIG_SIZE);
	check("last umount", syscall(NR_UMOUNT2, "/mnt", 0), 0);

	if (!check_failed)
		printf("ubifs-data: ok\n");
	return check_failed;
}
