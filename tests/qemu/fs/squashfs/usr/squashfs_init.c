// /sbin/init of a squashfs root: run by exec from the image itself (so its
// pages came through the squashfs read path), it checks that "/" is the
// squashfs and reads a file from it, prints its verdict and restarts.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_STATFS 99
#define NR_REBOOT 88
#define SQUASHFS_MAGIC 0x73717368u

static char text[256];

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	uint32_t st[16] = {0};
	long err = syscall(NR_STATFS, "/", st);
	bool ok = true;

	if (err || st[0] != SQUASHFS_MAGIC) {
		printf("squashfs root: statfs %ld type 0x%x\n", err, (unsigned int)st[0]);
		ok = false;
	}
	long n = file_read_text("/etc/motd", text, sizeof(text));
	if (n <= 0 || strcmp(text, "read from the squashfs root\n") != 0) {
		printf("squashfs root: /etc/motd read %ld\n", n);
		ok = false;
	}
	printf("squashfs root: %s\n", ok ? "ok" : "FAILED");
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
