// Names and files of a JFFS2 partition across a reboot. The first boot of
// a flash (no /mnt/new yet) lists the image's tree, writes /mnt/new with
// 100 KiB, renames one file of the image, unlinks another, fsyncs and ends
// without unmounting, as a power-off would. A boot of the flash that run
// left finds every change on the medium and prints "jffs2: persisted ok".
// The exit status is the number of the first step that failed, 0 when all
// held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0100
#define O_TRUNC 01000
#define O_DIRECTORY 0x4000
#define ENOENT 2
#define NEW_SIZE (100 * 1024)

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(21, src, dir, type, flags, data);
}
static long sys_rename(const char *from, const char *to) { return syscall(38, from, to); }
static long sys_unlink(const char *path) { return syscall(10, path); }
static long sys_fsync(int fd) { return syscall(118, fd); }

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
	printf("jffs2_files: %s %ld\n", what, got);
	if (got != want && !failed)
		failed = step;
}

static unsigned char pattern(long i) { return (unsigned char)(i * 7 + (i >> 8)); }

// Every name below dir, depth first and in byte order within a directory
// (a listing comes in hash order), one line each; the number of names or a
// negative error.
static long list_tree(const char *dir)
{
	static unsigned long long dents[1024 / 8];
	char names[16][48], path[128];
	unsigned char types[16];
	long fd = sys_open(dir, O_RDONLY | O_DIRECTORY, 0), n, count = 0, total;

	if (fd < 0)
		return fd;
	while ((n = getdents64((int)fd, dents, sizeof(dents))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)dents + at);

			at += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..") || count == 16)
				continue;
			snprintf(names[count], sizeof(names[count]), "%s", d->d_name);
			types[count++] = d->d_type;
		}
	}
	close((int)fd);
	if (n < 0)
		return n;
	for (long i = 1; i < count; i++)
		for (long j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; j--) {
			char name[48];
			unsigned char type = types[j];

			snprintf(name, sizeof(name), "%s", names[j]);
			snprintf(names[j], sizeof(names[j]), "%s", names[j - 1]);
			snprintf(names[j - 1], sizeof(names[j - 1]), "%s", name);
			types[j] = types[j - 1];
			types[j - 1] = type;
		}
	total = count;
	for (long i = 0; i < count; i++) {
		snprintf(path, sizeof(path), "%s/%s", dir, names[i]);
		printf("jffs2_files: tree %s type %u\n", path, (unsigned int)types[i]);
		if (types[i] == 4) {
			long below = list_tree(path);
			if (below < 0)
				return below;
			total += below;
		}
	}
	return total;
}

// 0 when path holds exactly len bytes of the pattern (or of text when given).
static long check_file(const char *path, long len, const char *text)
{
	static unsigned char buf[4096];
	long fd = sys_open(path, O_RDONLY, 0), at = 0, n;

	if (fd < 0)
		return fd;
	while ((n = read((int)fd, buf, sizeof(buf))) > 0) {
		for (long i = 0; i < n; i++, at++)
			if (at >= len || buf[i] != (text ? (unsigned char)text[at] : pattern(at))) {
				close((int)fd);
				return -1000 - at;
			}
	}
	close((int)fd);
	return n < 0 ? n : (at == len ? 0 : -2000);
}

static void first_boot(void)
{
	static unsigned char buf[4096];

	expect(3, "listed", list_tree("/mnt") >= 4, 1);
	long fd = sys_open("/mnt/new", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	expect(4, "create", fd >= 0, 1);
	long total = 0;
	// Pieces that do not follow page ends, so nodes start mid-page too.
	while (fd >= 0 && total < NEW_SIZE) {
		long len = NEW_SIZE - total < 3000 ? NEW_SIZE - total : 3000;
		for (long i = 0; i < len; i++)
			buf[i] = pattern(total + i);
		long n = write((int)fd, buf, (size_t)len);
		if (n <= 0)
			break;
		total += n;
	}
	expect(5, "written", total, NEW_SIZE);
	expect(6, "rename", sys_rename("/mnt/etc/hello", "/mnt/etc/greeting"), 0);
	expect(7, "unlink", sys_unlink("/mnt/etc/old"), 0);
	expect(8, "fsync", fd >= 0 ? sys_fsync((int)fd) : -1, 0);
	if (fd >= 0)
		close((int)fd);
	expect(9, "check new", check_file("/mnt/new", NEW_SIZE, 0), 0);
	if (!failed)
		printf("jffs2: written ok\n");
}

static void second_boot(void)
{
	expect(3, "listed", list_tree("/mnt") >= 4, 1);
	expect(4, "check new", check_file("/mnt/new", NEW_SIZE, 0), 0);
	expect(5, "check greeting", check_file("/mnt/etc/greeting", 17, "hello from jffs2\n"), 0);
	expect(6, "old name", sys_open("/mnt/etc/hello", O_RDONLY, 0), -ENOENT);
	expect(7, "unlinked", sys_open("/mnt/etc/old", O_RDONLY, 0), -ENOENT);
	if (!failed)
		printf("jffs2: persisted ok\n");
}

int main(void)
{
	expect(1, "mkdir", sys_mkdir("/mnt", 0755), 0);
	expect(2, "mount", sys_mount("mtd:data", "/mnt", "jffs2", 0, 0), 0);
	long fd = sys_open("/mnt/new", O_RDONLY, 0);
	if (fd >= 0) {
		close((int)fd);
		second_boot();
	} else {
		first_boot();
	}
	printf("jffs2_files: %s\n", failed ? "FAIL" : "PASS");
	return failed;
}
