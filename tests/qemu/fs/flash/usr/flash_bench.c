// What a file costs on flash, from user mode: 1 MiB of text read from the
// squashfs image in partition "sqfs", then the same 1 MiB written and
// fsynced on the UBIFS volume "ubi0:data" and on the JFFS2 partition
// "data", each read back after an unmount and a new mount (a cold cache).
// Only the system calls are timed, with the time base (under -icount
// shift=0 one tick is 2.5 instructions): the bytes are laid out before and
// compared after, every one of them. Prints instructions per MiB for each
// path (not checked) and "flash-bench: ok"; the exit status is the number
// of checks that failed.
#include <ulib/check.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MKNOD 14
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_UMOUNT2 52
#define NR_GETPPID 64
#define NR_FSYNC 118

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0x40
#define MS_RDONLY 1
#define S_IFBLK 0060000
#define MTD_BLOCK_MAJOR 31

#define BIG_SIZE (1024L * 1024)
#define CHUNK 16384L

static unsigned int tb_now(void)
{
	unsigned int tb;
	__asm__ volatile("mfspr %0, 268" : "=r"(tb));
	return tb;
}

/*
 * Each timed span opens and closes with a getppid call, where a guest
 * profile (scripts/guest-profile.py --start sys_getppid --stop sys_getppid)
 * finds it; the calls stay outside the ticks.
 */
static void mark(void) { syscall(NR_GETPPID); }

static long sys_open(const char *path, int flags, int mode) { return syscall(NR_OPEN, path, flags, mode); }

static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags)
{
	return syscall(NR_MOUNT, src, dir, type, flags, 0);
}

// The file's text: words of a small vocabulary drawn by a linear
// congruential generator, lines of about 70 bytes. It compresses about as
// well as a configuration or log file; make_flash.py writes the same.
static const char *const words[16] = {"interface", "address", "route", "the", "of", "firewall", "0",
				      "192.168.1.1", "option", "config", "enabled", "lan", "wan", "dhcp",
				      "timeout", "255"};

static void make_text(unsigned char *out, long size)
{
	unsigned int x = 2027;
	long at = 0, col = 0;

	while (at < size) {
		x = x * 1103515245u + 12345u;
		const char *w = words[(x >> 16) & 15];
		while (*w && at < size) {
			out[at++] = (unsigned char)*w++;
			col++;
		}
		if (at < size)
			out[at++] = col >= 64 ? '\n' : ' ';
		if (col >= 64)
			col = 0;
		else
			col++;
	}
}

static unsigned char want[BIG_SIZE];
static unsigned char got[BIG_SIZE];

static void show_cost(const char *fs, const char *what, unsigned int ticks)
{
	unsigned long long per_mib = (unsigned long long)ticks * 5 / 2;
	printf("flash-bench: %s %s 1048576 bytes: about %u instructions per MiB\n", fs, what, (unsigned int)per_mib);
}

// 1 MiB written in chunks and fsynced; the ticks the calls took, or 0.
static unsigned int timed_write(const char *fs, const char *path)
{
	long fd = sys_open(path, O_WRONLY | O_CREAT, 0644);
	check(fs, fd < 0 ? fd : 0, 0);
	if (fd < 0)
		return 0;
	long done = 0;
	mark();
	unsigned int t0 = tb_now();
	while (done < BIG_SIZE) {
		long n = write((int)fd, want + done, (size_t)CHUNK);
		if (n <= 0)
			break;
		done += n;
	}
	long err = syscall(NR_FSYNC, fd);
	unsigned int ticks = tb_now() - t0;
	mark();
	check(fs, done, BIG_SIZE);
	check(fs, err, 0);
	close((int)fd);
	return ticks;
}

// The file read whole in chunks; the ticks the calls took. Every byte is
// then compared with what was written.
static unsigned int timed_read(const char *fs, const char *path)
{
	long fd = sys_open(path, O_RDONLY, 0);
	check(fs, fd < 0 ? fd : 0, 0);
	if (fd < 0)
		return 0;
	memset(got, 0, sizeof(got));
	long size = 0, n;
	mark();
	unsigned int t0 = tb_now();
	while (size < BIG_SIZE && (n = read((int)fd, got + size, (size_t)CHUNK)) > 0)
		size += n;
	unsigned int ticks = tb_now() - t0;
	mark();
	check(fs, size, BIG_SIZE);
	check(fs, read((int)fd, got, 1), 0);
	close((int)fd);
	long bad = -1;
	for (long i = 0; i < BIG_SIZE && bad < 0; i++)
		if (got[i] != want[i])
			bad = i;
	check(fs, bad, -1);
	return ticks;
}

// Write and fsync, unmount, mount again and read back: one writable file system.
static void writable(const char *fs, const char *source)
{
	check(fs, sys_mount(source, "/mnt", fs, 0), 0);
	unsigned int w = timed_write(fs, "/mnt/big");
	check(fs, syscall(NR_UMOUNT2, "/mnt", 0), 0);
	check(fs, sys_mount(source, "/mnt", fs, 0), 0);
	unsigned int r = timed_read(fs, "/mnt/big");
	check(fs, syscall(NR_UMOUNT2, "/mnt", 0), 0);
	show_cost(fs, "write+fsync", w);
	show_cost(fs, "read", r);
}

int main(void)
{
	make_text(want, BIG_SIZE);
	syscall(NR_MKDIR, "/mnt", 0755);
	syscall(NR_MKDIR, "/dev", 0755);

	// The read-only image first: the third partition's block device.
	check("mknod", syscall(NR_MKNOD, "/dev/mtdblock2", S_IFBLK | 0600, MTD_BLOCK_MAJOR << 8 | 2), 0);
	check("squashfs", sys_mount("/dev/mtdblock2", "/mnt", "squashfs", MS_RDONLY), 0);
	show_cost("squashfs", "read", timed_read("squashfs", "/mnt/big"));
	check("squashfs", syscall(NR_UMOUNT2, "/mnt", 0), 0);

	writable("ubifs", "ubi0:data");
	writable("jffs2", "mtd:data");

	if (!check_failed)
		printf("flash-bench: ok\n");
	return check_failed;
}
