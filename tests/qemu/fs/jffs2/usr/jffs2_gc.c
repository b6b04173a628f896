// Space coming back on a full JFFS2 partition. The program fills the "data"
// partition with files until a write reports no space, then twice deletes
// every other file and fills the partition again: blocks of deleted files
// are only reused once the collector has copied the live files' nodes out of
// them and erased them. Every surviving file is checked after each round and
// again after a remount; with all held and more bytes written in total than
// the partition holds, it prints "jffs2: gc ok". The exit status is the
// number of the first step that failed, 0 when all held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0100
#define O_TRUNC 01000
#define ENOSPC 28
#define FILE_SIZE 20000
#define PIECE 3000
#define MAX_FILES 256
#define PART_SIZE (1024 * 1024)

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(21, src, dir, type, flags, data);
}
static long sys_umount(const char *dir) { return syscall(52, dir, 0); }
static long sys_unlink(const char *path) { return syscall(10, path); }

static int failed;
// Which file ids are on the partition now.
static unsigned char live[MAX_FILES];

static void expect(int step, const char *what, long got, long want)
{
	printf("jffs2_gc: %s %ld\n", what, got);
	if (got != want && !failed)
		failed = step;
}

// Bytes no compressor shrinks, so that the files take the space they say.
static unsigned char pattern(long id, long i)
{
	unsigned int x = (unsigned int)i * 0x9e3779b1u ^ (unsigned int)id * 0x85ebca6bu;

	x ^= x >> 15;
	x *= 0x2c1b3c6du;
	x ^= x >> 12;
	x *= 0x297a2d39u;
	x ^= x >> 15;
	return (unsigned char)(x >> 24);
}

static void name_of(char *path, long id) { snprintf(path, 32, "/mnt/f%03ld", id); }

// Writes file id whole: 1, or 0 when the partition ran out of space (the partial file removed), or an error.
static long write_file(long id)
{
	static unsigned char buf[PIECE];
	char path[32];
	long total = 0, ret = 1;

	name_of(path, id);
	long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fd == -ENOSPC ? 0 : fd;
	while (total < FILE_SIZE) {
		long len = FILE_SIZE - total < PIECE ? FILE_SIZE - total : PIECE;
		for (long i = 0; i < len; i++)
			buf[i] = pattern(id, total + i);
		long n = write((int)fd, buf, (size_t)len);
		if (n == -ENOSPC || (n >= 0 && n < len)) {
			ret = 0;
			break;
		}
		if (n < 0) {
			ret = n;
			break;
		}
		total += n;
	}
	close((int)fd);
	if (ret == 0 && sys_unlink(path))
		ret = -1;
	if (ret == 1)
		live[id] = 1;
	return ret;
}

// Writes new files from id on until the partition is full; the number written or an error.
static long fill(long *next_id)
{
	long count = 0;

	while (*next_id < MAX_FILES) {
		long r = write_file(*next_id);
		if (r < 0)
			return r;
		if (r == 0)
			break;
		(*next_id)++;
		count++;
	}
	return count;
}

// 0 when every live file holds its bytes, else the first bad id + 1000.
static long check_all(void)
{
	static unsigned char buf[4096];
	char path[32];

	for (long id = 0; id < MAX_FILES; id++) {
		if (!live[id])
			continue;
		name_of(path, id);
		long fd = sys_open(path, O_RDONLY, 0), at = 0, n;
		if (fd < 0)
			return 1000 + id;
		while ((n = read((int)fd, buf, sizeof(buf))) > 0)
			for (long i = 0; i < n; i++, at++)
				if (at >= FILE_SIZE || buf[i] != pattern(id, at)) {
					close((int)fd);
					return 1000 + id;
				}
		close((int)fd);
		if (n < 0 || at != FILE_SIZE)
			return 1000 + id;
	}
	return 0;
}

// Deletes every other live file; the number deleted or an error.
static long delete_half(void)
{
	char path[32];
	long count = 0, seen = 0;

	for (long id = 0; id < MAX_FILES; id++) {
		if (!live[id] || seen++ % 2)
			continue;
		name_of(path, id);
		long r = sys_unlink(path);
		if (r)
			return r;
		live[id] = 0;
		count++;
	}
	return count;
}

int main(void)
{
	long next_id = 0, written = 0, n;

	expect(1, "mkdir", sys_mkdir("/mnt", 0755), 0);
	expect(2, "mount", sys_mount("mtd:data", "/mnt", "jffs2", 0, 0), 0);
	n = fill(&next_id);
	printf("jffs2_gc: filled %ld\n", n);
	expect(3, "first fill ok", n > 10, 1);
	written += n;
	for (int round = 1; round <= 2 && !failed; round++) {
		long deleted = delete_half();
		printf("jffs2_gc: round %d deleted %ld\n", round, deleted);
		expect(4, "deleted ok", deleted > 0, 1);
		n = fill(&next_id);
		printf("jffs2_gc: round %d refilled %ld\n", round, n);
		// Most of what was deleted must come back; a few blocks' worth may stay with the collector.
		expect(5, "refill ok", n >= deleted / 2 && n > 0, 1);
		written += n > 0 ? n : 0;
		expect(6, "check", check_all(), 0);
	}
	expect(7, "umount", sys_umount("/mnt"), 0);
	expect(8, "remount", sys_mount("mtd:data", "/mnt", "jffs2", 0, 0), 0);
	expect(9, "check after remount", check_all(), 0);
	expect(10, "more than the partition", written * FILE_SIZE > PART_SIZE, 1);
	if (!failed)
		printf("jffs2: gc ok\n");
	printf("jffs2_gc: %s\n", failed ? "FAIL" : "PASS");
	return failed;
}
