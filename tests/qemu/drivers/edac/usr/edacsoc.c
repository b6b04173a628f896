// The SoC's error reporters from user mode: the PCI controller's
// directory and counters, the L2 cache's directories and injection file,
// the parity scan switched on (QEMU's devices report no parity errors),
// and the RAS daemon file held open while the kernel counts its readers.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define O_RDONLY 0
#define EDAC "/sys/devices/system/edac/"

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type) { return syscall(21, src, dir, type, 0, 0); }

static int exists(const char *path)
{
	long fd = sys_open(path, O_RDONLY);

	if (fd < 0)
		return 0;
	close((int)fd);
	return 1;
}

int main(void)
{
	char buf[64];

	sys_mkdir("/sys", 0555);
	sys_mkdir("/proc", 0555);
	check("mount sysfs", sys_mount("sysfs", "/sys", "sysfs"), 0);
	check("mount proc", sys_mount("proc", "/proc", "proc"), 0);
	check("mount debugfs", sys_mount("debugfs", "/sys/kernel/debug", "debugfs"), 0);

	printf("edac: pci0 pe_count %s\n", file_first_line(EDAC "pci/pci0/pe_count"));
	check_text("pe_count", file_first_line(EDAC "pci/pci0/pe_count"), "0");
	check_text("npe_count", file_first_line(EDAC "pci/pci0/npe_count"), "0");
	check("pci0 device link", exists(EDAC "pci/pci0/device"), 1);

	check("cpu/cpu0/L2", exists(EDAC "cpu/cpu0/L2"), 1);
	check_text("L2 ce_count", file_first_line(EDAC "cpu/cpu0/L2/ce_count"), "0");
	long n = file_read_text(EDAC "cpu/inject_ctrl", buf, sizeof(buf));
	printf("edac: inject_ctrl %s (%ld bytes)\n", n > 0 ? buf : "?", n);
	check("inject_ctrl length", n, 10);
	check_text("inject_ctrl", buf, "0x00000000");

	check_text("check_pci_errors before", file_first_line(EDAC "pci/check_pci_errors"), "0");
	check("enable scans", file_put(EDAC "pci/check_pci_errors", "1"), 1);
	check_text("check_pci_errors", file_first_line(EDAC "pci/check_pci_errors"), "1");
	// A second for the PCI controller's poll to scan.
	struct timespec ts = {1, 200000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
	printf("edac: pci_parity_count %s\n", file_first_line(EDAC "pci/pci_parity_count"));
	check_text("pci_parity_count", file_first_line(EDAC "pci/pci_parity_count"), "0");
	check("disable scans", file_put(EDAC "pci/check_pci_errors", "0"), 1);

	check_text("no consumers", file_first_line("/proc/ras_consumers"), "0");
	long fd = sys_open("/sys/kernel/debug/ras/daemon_active", O_RDONLY);
	check("open daemon_active", fd >= 0, 1);
	if (fd >= 0) {
		check("daemon_active is empty", read((int)fd, buf, sizeof(buf)), 0);
		check_text("one consumer", file_first_line("/proc/ras_consumers"), "1");
		close((int)fd);
	}
	check_text("closed", file_first_line("/proc/ras_consumers"), "0");

	printf("edac: %s\n", check_failed ? "FAIL" : "soc ok");
	return check_failed;
}
