// Swap areas as a program sees them, run as /init: /proc/swaps with no
// area on; a swap file on tmpfs holding a valid header is refused by
// swap-on (tmpfs cannot read it back as a swap area), as are unknown flag
// bits; swap-off of a file that is no area is refused too.
#include <ulib/check.h>
#include <ulib/print.h>
#include <ulib/syscalls.h>

#include <ulib/reboot.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_SWAPON 87
#define NR_REBOOT 88
#define NR_SWAPOFF 115

#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_CREAT 0x40

static const char swapfile[] = "/tmp/swapfile";

static void show_swaps(void)
{
	char buf[512];
	long fd = syscall(NR_OPEN, "/proc/swaps", O_RDONLY, 0);
	long n = fd >= 0 ? read((int)fd, buf, sizeof(buf) - 1) : fd;

	if (n < 0) {
		printf("swap: reading /proc/swaps: %ld\n", n);
		check_failed++;
		n = 0;
	}
	buf[n] = '\0';
	// Tabs shown as \t, so that the console line says exactly what was read.
	printf("swap: /proc/swaps \"");
	for (long i = 0; i < n; i++) {
		if (buf[i] == '\t')
			printf("\\t");
		else if (buf[i] == '\n')
			printf("\\n");
		else
			printf("%c", buf[i]);
	}
	printf("\"\n");
	if (fd >= 0)
		close((int)fd);
}

// Four pages: the header page and three slots.
static int make_swapfile(void)
{
	static char page[4096];
	long fd = syscall(NR_OPEN, swapfile, O_WRONLY | O_CREAT, 0600);

	if (fd < 0)
		return (int)fd;
	for (int i = 0; i < 4096; i++)
		page[i] = 0;
	// Version 1, last page 3, no bad pages, in this machine's (big-endian) order.
	page[1027] = 1;
	page[1031] = 3;
	const char magic[] = "SWAPSPACE2";
	for (int i = 0; i < 10; i++)
		page[4086 + i] = magic[i];
	long w = write((int)fd, page, sizeof(page));
	for (int i = 0; i < 4096; i++)
		page[i] = 0;
	for (int p = 0; p < 3 && w == 4096; p++)
		w = write((int)fd, page, sizeof(page));
	close((int)fd);
	return w == 4096 ? 0 : -1;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;

	check("mount /proc", syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0), 0);
	check("mount /tmp", syscall(NR_MOUNT, "tmpfs", "/tmp", "tmpfs", 0, 0), 0);
	show_swaps();
	check("make the swap file", make_swapfile(), 0);
	printf("swap: swapon tmpfs file -> %ld\n", syscall(NR_SWAPON, swapfile, 0));
	printf("swap: swapon flags 0x80000 -> %ld\n", syscall(NR_SWAPON, swapfile, 0x80000));
	printf("swap: swapoff tmpfs file -> %ld\n", syscall(NR_SWAPOFF, swapfile));
	show_swaps();

	if (check_failed)
		printf("swap: FAILED\n");
	else
		printf("swap: all calls answered\n");
	long err = syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	printf("swap: reboot %ld\n", err);
	return 1;
}
