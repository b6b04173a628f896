// Run as /init: reads the edu card's id dword (bus 0, devfn 0x88) with
// pciconfig_read, tries a length the call does not know, writes and reads
// back its interrupt line with pciconfig_write; then restarts the system.
#include <ulib/check.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/syscalls.h>

#define NR_REBOOT 88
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
	printf(check_failed ? "pciuser: FAILED\n" : "pciuser: done\n");
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
