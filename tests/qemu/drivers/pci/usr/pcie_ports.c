// Run as /init: mounts sysfs and prints, sorted, the service devices on
// the pci_express bus, which port each pci function's driver link names,
// the link power management policy, and the "link" files of the
// endpoint at 0000:03:00.0; then restarts the system.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Turns sysfs directories, links and attribute files into a text report whose order does not
// depend on how the kernel lists entries. Both listings go through list_dir into one shared names
// table, so the service devices are printed before the table is refilled with the pci functions.
// Sysfs has to be mounted before any of this. A missing directory, link or file changes only the
// printed lines, not check_failed.
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_REBOOT 88
#define NR_READLINK 85
#define O_RDONLY 0

struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }

// The names in dir (without . and ..), sorted; their count.
static int list_dir(const char *dir, char names[][48], int max)
{
	static char buf[2048];
	int count = 0;
	long fd = sys_open(dir, O_RDONLY), n;

	if (fd < 0)
		return (int)fd;
	// Each call returns a number of bytes holding several records of varying length, so the inner
	// loop steps by d_reclen; 0 ends the directory and a negative error ends it too.
	while ((n = getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)(buf + at);
			at += d->d_reclen;
			// A full table skips further names but keeps reading; names beyond max are dropped.
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..") || count == max)
				continue;
			snprintf(names[count], 48, "%s", d->d_name);
			count++;
		}
	}
	close((int)fd);
	// Insertion sort: each name sinks by swaps until the one before it is not greater.
	for (int i = 1; i < count; i++)
		for (int j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; j--) {
			char t[48];
			memcpy(t, names[j], 48);
			memcpy(names[j], names[j - 1], 48);
			memcpy(names[j - 1], t, 48);
		}
	return count;
}

static void print_file(const char *label, const char *path)
{
	static char buf[256];
	long n = file_read_text(path, buf, sizeof(buf));
	if (n < 0) {
		printf("pcie_ports: %s absent (%ld)\n", label, n);
		return;
	}
	if (n > 0 && buf[n - 1] == '\n')
		buf[n - 1] = 0;
	printf("pcie_ports: %s \"%s\"\n", label, buf);
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	static char names[32][48];
	static char path[160], target[160];

	syscall(NR_MKDIR, "/sys", 0555);
	check("mount sysfs", syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0), 0);
	int n = list_dir("/sys/bus/pci_express/devices", names, 32);
	printf("pcie_ports: %d service devices\n", n);
	for (int i = 0; i < n; i++)
		printf("pcie_ports: service %s\n", names[i]);
	n = list_dir("/sys/bus/pci/devices", names, 32);
	for (int i = 0; i < n; i++) {
		snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/driver", names[i]);
		long len = syscall(NR_READLINK, path, target, sizeof(target) - 1);
		if (len < 0)
			continue;
		// readlink writes no terminator, which is why the call was given one byte less than the
		// buffer.
		target[len] = 0;
		const char *base = target;
		// Keeps what follows the last slash: "../../bus/pci/drivers/x" gives "x".
		for (const char *p = target; *p; p++)
			if (*p == '/')
				base = p + 1;
		printf("pcie_ports: %s bound to %s\n", names[i], base);
	}
	print_file("policy", "/sys/module/pcie_aspm/parameters/policy");
	static const char *const files[] = {"clkpm", "l0s_aspm", "l1_aspm", "l1_1_aspm", "l1_2_aspm", "l1_1_pcipm",
					    "l1_2_pcipm"};
	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		snprintf(path, sizeof(path), "/sys/bus/pci/devices/0000:03:00.0/link/%s", files[i]);
		print_file(files[i], path);
	}
	printf(check_failed ? "pcie_ports: FAILED\n" : "pcie_ports: done\n");
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
