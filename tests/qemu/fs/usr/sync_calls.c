// Writing everything back from user mode, run as /init: sync, then syncfs
// on the root (the boot's in-memory file system, which has nothing to
// write, so both return at once), syncfs on a closed descriptor, and the
// backing-device class under /sys; then it restarts the system.
#include <ulib/check.h>
#include <ulib/print.h>
#include <ulib/syscalls.h>

#include <ulib/reboot.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_SYNC 36
#define NR_REBOOT 88
#define NR_SYNCFS 348

#define O_RDONLY 0x0
#define O_DIRECTORY 0x4000

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;

	check("sync", syscall(NR_SYNC), 0);
	long root = syscall(NR_OPEN, "/", O_RDONLY | O_DIRECTORY, 0);
	check("open /", root >= 0, 1);
	long ret = syscall(NR_SYNCFS, root);
	check("syncfs /", ret, 0);
	close((int)root);
	check("syncfs on a closed descriptor", syscall(NR_SYNCFS, root), -9);

	check("mount /sys", syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0), 0);
	long cls = syscall(NR_OPEN, "/sys/class/bdi", O_RDONLY | O_DIRECTORY, 0);
	check("open /sys/class/bdi", cls >= 0, 1);
	if (cls >= 0)
		close((int)cls);

	if (check_failed)
		printf("sync_calls: FAILED\n");
	else
		printf("sync_calls: sync 0 syncfs 0\n");
	long err = syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	printf("sync_calls: reboot %ld\n", err);
	return 1;
}
