// Run as /init: mounts sysfs and prints the uevent variables of the
// function in slot 0x11, one line each, then restarts the system.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#include <ulib/reboot.h>

#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_REBOOT 88

#define UEVENT "/sys/bus/pci/devices/0000:00:11.0/uevent"

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	static char buf[1024];

	syscall(NR_MKDIR, "/sys", 0555);
	check("mount sysfs", syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0), 0);
	long n = file_read_text(UEVENT, buf, sizeof(buf));
	printf("pci_uevent: read %ld\n", n);
	if (n > 0) {
		char *line = buf;
		while (*line) {
			char *nl = line;
			while (*nl && *nl != '\n')
				nl++;
			char c = *nl;
			*nl = 0;
			printf("pci_uevent: %s\n", line);
			if (!c)
				break;
			line = nl + 1;
		}
	} else {
		check_failed = 1;
	}
	printf(check_failed ? "pci_uevent: FAILED\n" : "pci_uevent: done\n");
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
