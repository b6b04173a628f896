// A JFFS2 partition of the board flash from user mode: the "data"
// partition mounted writable with a reserve pool of 64 KiB, its statistics,
// its line in /proc/mounts and its collector thread under /proc; then a
// read-only remount, which ends the thread, and the unmount. Each step
// prints its result; the exit status is the number of the first step that
// failed, 0 when all held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define MS_RDONLY 0x1
#define MS_REMOUNT 0x20
#define JFFS2_SUPER_MAGIC 0x72b6u

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(21, src, dir, type, flags, data);
}
static long sys_umount2(const char *dir, int flags) { return syscall(52, dir, flags); }
static long sys_statfs(const char *path, uint32_t *st) { return syscall(99, path, st); }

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
	printf("jffs2_mount: %s %ld\n", what, got);
	if (got != want && !failed)
		failed = step;
}

// The whole of a small file, NUL-ended; its length or a negative error.
static long slurp(const char *path, char *buf, long size)
{
	long fd = sys_open(path, O_RDONLY, 0), len = 0, n;

	if (fd < 0)
		return fd;
	while (len < size - 1 && (n = read((int)fd, buf + len, (size_t)(size - 1 - len))) > 0)
		len += n;
	close((int)fd);
	buf[len] = 0;
	return len;
}

// How many tasks under /proc are named like the collector of a JFFS2 mount; the last name found.
static int collectors(char *name, long size)
{
	static unsigned long long dents[1024 / 8];
	char path[64], comm[64];
	int found = 0;
	long fd = sys_open("/proc", O_RDONLY | O_DIRECTORY, 0), n;

	if (fd < 0)
		return -1;
	while ((n = getdents64((int)fd, dents, sizeof(dents))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)dents + at);

			at += d->d_reclen;
			if (d->d_name[0] < '0' || d->d_name[0] > '9')
				continue;
			snprintf(path, sizeof(path), "/proc/%s/comm", d->d_name);
			if (slurp(path, comm, sizeof(comm)) <= 0 || strncmp(comm, "jffs2_gcd_mtd", 13))
				continue;
			for (char *p = comm; *p; p++)
				if (*p == '\n')
					*p = 0;
			snprintf(name, (size_t)size, "%s", comm);
			found++;
		}
	}
	close((int)fd);
	return found;
}

// The line of /proc/mounts for dir, printed.
static int show_mount(const char *dir)
{
	static char text[2048];
	size_t len = strlen(dir);

	if (slurp("/proc/mounts", text, sizeof(text)) <= 0)
		return -1;
	for (char *line = text; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		char saved = *end;
		*end = 0;
		char *sp = strchr(line, ' ');
		if (sp && !strncmp(sp + 1, dir, len) && sp[1 + len] == ' ') {
			printf("jffs2_mount: mounts %s\n", line);
			return 0;
		}
		line = saved ? end + 1 : end;
	}
	return -1;
}

int main(void)
{
	uint32_t st[16] = {0};
	char name[64] = "";

	sys_mkdir("/proc", 0555);
	expect(1, "proc", sys_mount("proc", "/proc", "proc", 0, 0), 0);
	expect(2, "mkdir", sys_mkdir("/mnt", 0755), 0);
	expect(3, "mount", sys_mount("mtd:data", "/mnt", "jffs2", 0, "rp_size=64"), 0);
	expect(4, "statfs", sys_statfs("/mnt", st), 0);
	// type, block size, blocks, free, available, files, free files, id (2 words), name length.
	if (st[0] != JFFS2_SUPER_MAGIC || st[1] != 4096 || st[4] != st[3] || st[7] != JFFS2_SUPER_MAGIC || st[9] != 254)
		expect(4, "statfs type, block size, available, id, name length", 0, 1);
	printf("jffs2_mount: fsid 0x%x %u\n", (unsigned int)st[7], (unsigned int)st[8]);
	printf("jffs2: %u-byte blocks %lu free %lu\n", (unsigned int)st[1], (unsigned long)st[2],
	       (unsigned long)st[3]);
	expect(5, "mount line", show_mount("/mnt"), 0);
	int n = collectors(name, sizeof(name));
	printf("jffs2_mount: thread %s\n", name);
	expect(6, "threads", n, 1);
	expect(7, "remount ro", sys_mount(0, "/mnt", 0, MS_REMOUNT | MS_RDONLY, 0), 0);
	expect(8, "mount line", show_mount("/mnt"), 0);
	expect(9, "threads after remount", collectors(name, sizeof(name)), 0);
	expect(10, "umount", sys_umount2("/mnt", 0), 0);
	expect(11, "mount line after umount", show_mount("/mnt"), -1);
	printf("jffs2_mount: %s\n", failed ? "FAIL" : "PASS");
	return failed;
}
