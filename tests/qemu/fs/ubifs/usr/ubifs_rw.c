// A writable UBIFS volume from user mode: it mounts the empty volume
// "ubi0:data" read-write at /mnt (formatting it), prints what statfs
// reports, remounts it read-only and read-write again, unmounts it, mounts
// it once more (the console shows whether recovery was needed), unmounts,
// and prints "ubifs-rw: ok" when every step held. Run as init (pid 1) it
// then restarts the board; otherwise its exit status is its verdict.
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_MKDIR 39
#define NR_GETPID 20
#define NR_MOUNT 21
#define NR_UMOUNT2 52
#define NR_REBOOT 88
#define NR_STATFS 99
#define MS_RDONLY 0x1
#define MS_REMOUNT 0x20
#define UBIFS_SUPER_MAGIC 0x24051905u

static int failed;

static void step(const char *what, long ret)
{
	if (ret) {
		printf("ubifs-rw: %s: %ld\n", what, ret);
		failed = 1;
	}
}

// statfs of /mnt: type, block size, blocks, free, available (32-bit record), and
// whether the mount is read-only (f_flags, word 11) as expected.
static void show_statfs(const char *when, int rdonly)
{
	uint32_t st[16] = {0};
	long err = syscall(NR_STATFS, "/mnt", st);

	step("statfs", err);
	if (err)
		return;
	printf("ubifs-rw: statfs %s: type 0x%x bsize %u blocks %u bfree %u bavail %u flags 0x%x\n", when,
	       (unsigned int)st[0], (unsigned int)st[1], (unsigned int)st[2], (unsigned int)st[3], (unsigned int)st[4],
	       (unsigned int)st[11]);
	if ((int)(st[11] & 1) != rdonly) {
		printf("ubifs-rw: statfs %s: read-only flag %u\n", when, (unsigned int)(st[11] & 1));
		failed = 1;
	}
	if (st[0] != UBIFS_SUPER_MAGIC || st[1] != 4096 || st[2] == 0 || st[3] == 0 || st[3] > st[2] ||
	    st[4] > st[3]) {
		printf("ubifs-rw: statfs %s: implausible figures\n", when);
		failed = 1;
	}
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	syscall(NR_MKDIR, "/mnt", 0755);
	step("mount rw", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", 0, 0));
	show_statfs("rw", 0);
	step("remount ro", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", MS_REMOUNT | MS_RDONLY, 0));
	show_statfs("ro", 1);
	step("remount rw", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", MS_REMOUNT, 0));
	show_statfs("rw again", 0);
	step("umount", syscall(NR_UMOUNT2, "/mnt", 0));
	step("mount again", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", 0, 0));
	show_statfs("again", 0);
	step("umount again", syscall(NR_UMOUNT2, "/mnt", 0));
	printf("ubifs-rw: %s\n", failed ? "FAILED" : "ok");
	if (syscall(NR_GETPID) == 1)
		syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return failed;
}
