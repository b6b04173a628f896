// Run as /init: reads the edu card's id dword (bus 0, devfn 0x88) with
// pciconfig_read, tries a length the call does not know, writes and reads
// back its interrupt line with pciconfig_write; then mounts /proc and
// checks the card's line in /proc/bus/pci/devices and its id through
// /proc/bus/pci/00/11.0; then mounts sysfs, reads the card's identity files,
// enables it, maps its BAR 0 through "resource0" and sees the liveness register read
// back inverted, and reads "config" as an unprivileged user (64 bytes);
// then restarts the system.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/string.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/syscalls.h>

#define NR_REBOOT 88
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_OPEN 5
#define NR_READ 3
#define NR_PCICONFIG_READ 198
#define NR_PCICONFIG_WRITE 199
#define NR_MMAP 90
#define NR_SETRESUID 164
#define NR_WRITE 4
#define NR_CLOSE 6
#define O_RDWR 2

#define EDU "/sys/bus/pci/devices/0000:00:11.0/"

// The first word of a sysfs file (its trailing newline cut).
static const char *word(const char *path, char *buf, long size)
{
	long n = file_read_text(path, buf, size);
	if (n <= 0)
		return "?";
	if (buf[n - 1] == '\n')
		buf[n - 1] = 0;
	return buf;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	unsigned int id = 0;
	long r = syscall(NR_PCICONFIG_READ, 0, 0x88, 0, 4, &id);
	printf("pciuser: pciconfig_read 0x%x (%ld)\n", id, r);
	unsigned int untouched = 0x5a5a5a5a;
	r = syscall(NR_PCICONFIG_READ, 0, 0x88, 0, 3, &untouched);
	printf("pciuser: length 3 %ld, buffer 0x%x\n", r, untouched);
	unsigned int missing = 0;
	r = syscall(NR_PCICONFIG_READ, 0, 0x90, 0, 4, &missing);
	printf("pciuser: missing %ld, buffer 0x%x\n", r, missing);
	unsigned char line = 0x0b, back = 0;
	r = syscall(NR_PCICONFIG_WRITE, 0, 0x88, 0x3c, 1, &line);
	syscall(NR_PCICONFIG_READ, 0, 0x88, 0x3c, 1, &back);
	printf("pciuser: pciconfig_write %ld, line 0x%x\n", r, back);
	static char devices[1024];
	syscall(NR_MKDIR, "/proc", 0555);
	check("mount proc", syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0), 0);
	long n = file_read_text("/proc/bus/pci/devices", devices, sizeof(devices));
	int found = 0;
	for (long at = 0; at + 14 < n && !found; at++)
		if ((at == 0 || devices[at - 1] == '\n') && !strncmp(devices + at, "0088\t123411e8\t", 14))
			found = 1;
	printf("pciuser: devices line %s\n", found ? "begins 0088 123411e8" : "missing");
	unsigned int via_proc = 0;
	long fd = syscall(NR_OPEN, "/proc/bus/pci/00/11.0", 0, 0);
	long got = fd >= 0 ? syscall(NR_READ, fd, &via_proc, 4) : fd;
	printf("pciuser: proc config %ld 0x%x\n", got, via_proc);

	syscall(NR_MKDIR, "/sys", 0555);
	check("mount sysfs", syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0), 0);
	static char v[32], d[32], c[32];
	printf("pciuser: vendor %s device %s class %s\n", word(EDU "vendor", v, sizeof(v)),
	       word(EDU "device", d, sizeof(d)), word(EDU "class", c, sizeof(c)));
	// No driver enabled the card: its memory decoding is turned on here.
	long en = syscall(NR_OPEN, EDU "enable", 1 /* write */, 0);
	check("enable", en >= 0 ? syscall(NR_WRITE, en, "1", 1) : en, 1);
	if (en >= 0)
		syscall(NR_CLOSE, en);
	long bar = syscall(NR_OPEN, EDU "resource0", O_RDWR, 0);
	long map = bar >= 0 ? syscall(NR_MMAP, 0, 4096, 3 /* read, write */, 1 /* shared */, bar, 0) : bar;
	if (map < 0 && map > -4096) {
		printf("pciuser: mmap %ld\n", map);
	} else {
		volatile unsigned int *regs = (volatile unsigned int *)map;
		regs[1] = 0x12345678;
		printf("pciuser: mmap live 0x%x\n", regs[1]);
	}
	if (bar >= 0)
		syscall(NR_CLOSE, bar);
	// An unprivileged opener, root kept as saved id to come back for the restart.
	check("drop root", syscall(NR_SETRESUID, -1, 1000, -1), 0);
	static char cfg[256];
	long cfd = syscall(NR_OPEN, EDU "config", 0, 0);
	printf("pciuser: config %ld\n", cfd >= 0 ? syscall(NR_READ, cfd, cfg, sizeof(cfg)) : cfd);
	check("back to root", syscall(NR_SETRESUID, -1, 0, -1), 0);
	printf(check_failed ? "pciuser: FAILED\n" : "pciuser: done\n");
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
