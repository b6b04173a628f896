// Shows the SPI bus and controller class as user space finds them: each
// entry of /sys/bus/spi ("spi_list: bus <name>"), the devices on the bus,
// the controllers of /sys/class/spi_master with their counts, the drivers
// registered on the bus ("spi_list: driver <name>"), and the SPI
// controller drivers registered on the platform bus ("spi_list: platform
// driver <name>"). Exit status 1 when one is missing.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define O_RDONLY 0
#define O_DIRECTORY 0x4000

struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

// Prints each entry of path with the label (all when only is null, else the
// one so named); the count printed, or -1 when the directory cannot be read.
static int list_only(const char *path, const char *label, const char *only)
{
	static unsigned long long buf[512 / 8];
	long fd = syscall(NR_OPEN, path, O_RDONLY | O_DIRECTORY, 0), n;
	int entries = 0;

	if (fd < 0) {
		printf("spi_list: open %s %ld\n", path, fd);
		return -1;
	}
	while ((n = getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)buf + at);

			at += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			if (only && strcmp(d->d_name, only))
				continue;
			printf("spi_list: %s %s\n", label, d->d_name);
			entries++;
		}
	}
	close((int)fd);
	if (n < 0) {
		print_error("getdents64", n);
		return -1;
	}
	return entries;
}

static int list(const char *path, const char *label) { return list_only(path, label, 0); }

int main(void)
{
	static const char *const controller_drivers[] = {"fsl_espi", "spi_gpio"};
	int missing = 0;

	for (unsigned int i = 0; i < sizeof(controller_drivers) / sizeof(controller_drivers[0]); i++) {
		if (list_only("/sys/bus/platform/drivers", "platform driver", controller_drivers[i]) != 1) {
			printf("spi_list: platform driver %s missing\n", controller_drivers[i]);
			missing = 1;
		}
	}
	int bus = list("/sys/bus/spi", "bus");
	int devices = list("/sys/bus/spi/devices", "device");
	int controllers = list("/sys/class/spi_master", "controller");
	int drivers = list("/sys/bus/spi/drivers", "driver");

	if (bus < 0 || devices < 0 || controllers < 0 || drivers < 0 || missing)
		return 1;
	printf("spi_list: %d devices, %d controllers\n", devices, controllers);
	return 0;
}
