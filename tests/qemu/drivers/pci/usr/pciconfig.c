// Run as /init: reads the edu card's id dword (bus 0, devfn 0x88) with
// pciconfig_read, tries a length the call does not know, writes and reads
// back its interrupt line with pciconfig_write; then mounts /proc and
// checks the card's line in /proc/bus/pci/devices and its id through
// /proc/bus/pci/00/11.0; then restarts the system.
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
	printf(check_failed ? "pciuser: FAILED\n" : "pciuser: done\n");
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
