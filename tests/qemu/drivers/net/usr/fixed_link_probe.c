// Reads what sysfs shows of the fixed MDIO bus: "fixed_link: bus fixed-0
// present" (or "missing <error>"), "fixed_link: phy_id <file>" of the PHY
// at address 0, and "fixed_link: reads <n>" from the bus's statistics.
// It mounts sysfs first; exit status 1 when that fails or a file is missing.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MKDIR 39
#define NR_MOUNT 21
#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define MS_NOSUID 0x2

// The file's first line, without its newline, or a negative error.
static long read_line(const char *path, char *buf, size_t size)
{
	long fd = syscall(NR_OPEN, path, O_RDONLY, 0);
	ssize_t n;

	if (fd < 0)
		return fd;
	n = read((int)fd, buf, size - 1);
	close((int)fd);
	if (n < 0)
		return n;
	buf[n] = 0;
	for (ssize_t i = 0; i < n; i++)
		if (buf[i] == '\n')
			buf[i] = 0;
	return 0;
}

int main(void)
{
	char buf[64];
	long fd, err;

	// The test image's archive brings no mounts of its own.
	syscall(NR_MKDIR, "/sys", 0555);
	err = syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", MS_NOSUID, 0);
	if (err) {
		printf("fixed_link: mount sysfs %ld\n", err);
		return 1;
	}
	fd = syscall(NR_OPEN, "/sys/class/mdio_bus/fixed-0", O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0) {
		printf("fixed_link: bus fixed-0 missing %ld\n", fd);
		return 1;
	}
	close((int)fd);
	printf("fixed_link: bus fixed-0 present\n");

	err = read_line("/sys/class/mdio_bus/fixed-0/fixed-0:00/phy_id", buf, sizeof(buf));
	if (err) {
		printf("fixed_link: phy_id missing %ld\n", err);
		return 1;
	}
	printf("fixed_link: phy_id %s\n", buf);

	err = read_line("/sys/class/mdio_bus/fixed-0/statistics/reads", buf, sizeof(buf));
	if (err) {
		printf("fixed_link: reads missing %ld\n", err);
		return 1;
	}
	printf("fixed_link: reads %s\n", buf);
	return 0;
}
