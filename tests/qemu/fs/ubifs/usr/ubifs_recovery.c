// Recovery of a writable UBIFS volume after unclean stops, from user mode,
// over three boots of one flash. Each boot mounts "ubi0:data" read-write at
// /mnt and tells from what it finds which boot it is:
// - no /mnt/one: it writes and fsyncs /mnt/one and /mnt/two, writes
//   /mnt/three without a sync and restarts the board without unmounting;
// - no /mnt/stage: the mount had to recover; it checks both synced files
//   byte by byte and prints "ubifs-recovery: ok", writes and fsyncs
//   /mnt/stage, switches the volume's power-cut emulation on through
//   debugfs and writes and fsyncs files f0, f1, ... (removing old ones so
//   the volume never fills) until a write fails, then restarts;
// - else: with the whole-file-system check on for the mount, it checks the
//   synced files again, and every f<n> but the highest whole (each was
//   fsynced before the next was made); the highest may have been cut, so
//   each of its bytes is its own or zero. "ubifs-powercut: ok" when all held.
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define NR_READ 3
#define NR_WRITE 4
#define NR_OPEN 5
#define NR_CLOSE 6
#define NR_UNLINK 10
#define NR_GETPID 20
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_UMOUNT2 52
#define NR_REBOOT 88
#define NR_FSYNC 118
#define O_RDONLY 0
#define O_WRONLY 01
#define O_CREAT 0100
#define O_TRUNC 01000
#define ENOENT 2

#define FILL_SIZE 16384
#define FILL_MAX 4000
#define FILL_KEEP 16
// The emulation may first let up to a minute pass: write at least that long.
#define FILL_SECONDS 62
// The largest file the program writes or reads back.
#define BUF_SIZE 40960

static int failed;
static unsigned char buf[BUF_SIZE], got[BUF_SIZE];

static long step(const char *what, long ret)
{
	if (ret < 0) {
		printf("ubifs-recovery: %s: %ld\n", what, ret);
		failed = 1;
	}
	return ret;
}

// Bytes that depend on the file's seed and the offset and hardly compress.
static void pattern(unsigned char *p, unsigned int len, unsigned int seed)
{
	for (unsigned int i = 0; i < len; i++) {
		unsigned int x = seed * 2654435761u ^ (i / 4) * 40503u;
		x ^= x >> 13;
		x *= 0x5bd1e995u;
		x ^= x >> 15;
		p[i] = (unsigned char)(x >> (8 * (i % 4)));
	}
}

// Writes len pattern bytes to path, fsyncing when asked: 0 or the first error.
static long write_file(const char *path, unsigned int len, unsigned int seed, int sync)
{
	long fd = syscall(NR_OPEN, path, O_WRONLY | O_CREAT | O_TRUNC, 0644), err = 0;

	if (fd < 0)
		return fd;
	pattern(buf, len, seed);
	for (unsigned int at = 0; at < len && !err; at += 4096) {
		unsigned int n = len - at < 4096 ? len - at : 4096;
		long w = syscall(NR_WRITE, fd, buf + at, n);
		if (w != (long)n)
			err = w < 0 ? w : -5;
	}
	if (!err && sync)
		err = syscall(NR_FSYNC, fd);
	syscall(NR_CLOSE, fd);
	return err;
}

// Reads path whole into got: its size, or the error.
static long read_file(const char *path)
{
	long fd = syscall(NR_OPEN, path, O_RDONLY, 0), size = 0;

	if (fd < 0)
		return fd;
	for (;;) {
		long r = syscall(NR_READ, fd, got + size, sizeof(got) - size);
		if (r < 0) {
			size = r;
			break;
		}
		if (r == 0 || size + r == (long)sizeof(got)) {
			size += r;
			break;
		}
		size += r;
	}
	syscall(NR_CLOSE, fd);
	return size;
}

// Whether path holds exactly len pattern bytes of seed (printing what differs).
static int check_file(const char *path, unsigned int len, unsigned int seed)
{
	long size = read_file(path);

	pattern(buf, len, seed);
	if (size != (long)len || memcmp(got, buf, len)) {
		printf("ubifs-recovery: %s: size %ld, expected %u bytes of seed %u\n", path, size, len, seed);
		failed = 1;
		return 0;
	}
	return 1;
}

static void fill_name(char *name, int n) { snprintf(name, 16, "/mnt/f%d", n); }

static void set_switch(const char *path)
{
	long fd = step(path, syscall(NR_OPEN, path, O_WRONLY, 0));
	if (fd >= 0) {
		step("switch write", syscall(NR_WRITE, fd, "1", 1));
		syscall(NR_CLOSE, fd);
	}
}

static void restart(void)
{
	if (syscall(NR_GETPID) == 1)
		syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
}

static void first_boot(void)
{
	step("write one", write_file("/mnt/one", 40000, 1, 1));
	step("write two", write_file("/mnt/two", 9000, 2, 1));
	step("write three", write_file("/mnt/three", 20000, 3, 0));
	printf("ubifs-recovery: files written, restarting without unmounting%s\n", failed ? " (FAILED)" : "");
}

static void second_boot(void)
{
	char name[16];
	long err = 0;
	int n;

	check_file("/mnt/one", 40000, 1);
	check_file("/mnt/two", 9000, 2);
	long three = read_file("/mnt/three");
	printf("ubifs-recovery: unsynced file: %ld\n", three);
	printf("ubifs-recovery: %s\n", failed ? "FAILED" : "ok");
	step("write stage", write_file("/mnt/stage", 100, 4, 1));
	syscall(NR_MKDIR, "/dbg", 0755);
	step("mount debugfs", syscall(NR_MOUNT, "debugfs", "/dbg", "debugfs", 0, 0));
	set_switch("/dbg/ubifs/ubi0_1/tst_recovery");
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	now = start;
	for (n = 0; (n < FILL_MAX || now.tv_sec - start.tv_sec < FILL_SECONDS) && !err; n++) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		fill_name(name, n);
		err = write_file(name, FILL_SIZE, 100 + n, 1);
		if (!err && n >= FILL_KEEP) {
			fill_name(name, n - FILL_KEEP);
			err = syscall(NR_UNLINK, name);
		}
	}
	if (err)
		printf("ubifs-recovery: a write failed after %d files: %ld\n", n, err);
	else
		printf("ubifs-recovery: no write failed in %d files: FAILED\n", n);
}

static void third_boot(void)
{
	char name[16];
	int highest = -1, whole = 0;

	check_file("/mnt/one", 40000, 1);
	check_file("/mnt/two", 9000, 2);
	check_file("/mnt/stage", 100, 4);
	for (int n = 0; n < FILL_MAX; n++) {
		fill_name(name, n);
		long size = read_file(name);
		if (size == -ENOENT)
			continue;
		if (highest >= 0) {
			fill_name(name, highest);
			whole += check_file(name, FILL_SIZE, 100 + highest);
		}
		highest = n;
	}
	if (highest >= 0) {
		fill_name(name, highest);
		long size = read_file(name);
		pattern(buf, FILL_SIZE, 100 + highest);
		for (long i = 0; i < size; i++) {
			if (got[i] != buf[i] && got[i] != 0) {
				printf("ubifs-recovery: %s: byte %ld is neither its own nor zero\n", name, i);
				failed = 1;
				break;
			}
		}
		if (size < 0 || size > FILL_SIZE) {
			printf("ubifs-recovery: %s: size %ld\n", name, size);
			failed = 1;
		}
	}
	printf("ubifs-powercut: %d whole files, last f%d\n", whole, highest);
	step("umount", syscall(NR_UMOUNT2, "/mnt", 0));
	printf("ubifs-powercut: %s\n", failed ? "FAILED" : "ok");
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	syscall(NR_MKDIR, "/mnt", 0755);
	syscall(NR_MKDIR, "/dbg", 0755);
	step("mount rw", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", 0, 0));
	long one = syscall(NR_OPEN, "/mnt/one", O_RDONLY, 0), stage = -ENOENT;
	if (one >= 0) {
		syscall(NR_CLOSE, one);
		stage = syscall(NR_OPEN, "/mnt/stage", O_RDONLY, 0);
		if (stage >= 0)
			syscall(NR_CLOSE, stage);
	}
	if (one < 0) {
		first_boot();
	} else if (stage < 0) {
		second_boot();
	} else {
		// Mount again with the whole-file-system check on: the check runs at mount.
		step("umount before check", syscall(NR_UMOUNT2, "/mnt", 0));
		step("mount debugfs", syscall(NR_MOUNT, "debugfs", "/dbg", "debugfs", 0, 0));
		set_switch("/dbg/ubifs/chk_fs");
		step("mount checked", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", 0, 0));
		third_boot();
	}
	restart();
	return failed;
}
