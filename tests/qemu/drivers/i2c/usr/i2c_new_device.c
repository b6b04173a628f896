// A client from user space on the SoC's I2C bus: QEMU's clock chip, made
// from the tree, is listed as 0-0068 named "ds1338"; writing "eeprom 0x50"
// to i2c-0's "new_device" makes 0-0050 named "eeprom" (QEMU's EEPROM
// answers there), a second write at that address is refused (-EBUSY), and
// "0x50" to "delete_device" removes it again. Prints "i2c: new_device ok"
// when every step gave what it should.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define ENOENT 2
#define EBUSY 16

// 0 when the directory is there, else the open's error.
static long exists(const char *path)
{
	long fd = syscall(NR_OPEN, path, O_RDONLY | O_DIRECTORY, 0);

	if (fd < 0)
		return fd;
	close((int)fd);
	return 0;
}

int main(void)
{
	check_text("i2c-0 name", file_first_line("/sys/bus/i2c/devices/i2c-0/name"), "MPC adapter (i2c@3000)");
	check_text("0-0068 name", file_first_line("/sys/bus/i2c/devices/0-0068/name"), "ds1338");
	check("0-0050 before", exists("/sys/bus/i2c/devices/0-0050"), -ENOENT);

	const char *new_device = "/sys/bus/i2c/devices/i2c-0/new_device";
	const char *delete_device = "/sys/bus/i2c/devices/i2c-0/delete_device";

	check("new_device", file_put(new_device, "eeprom 0x50"), 11);
	check_text("0-0050 name", file_first_line("/sys/bus/i2c/devices/0-0050/name"), "eeprom");
	check_text("0-0050 modalias", file_first_line("/sys/bus/i2c/devices/0-0050/modalias"), "i2c:eeprom");
	check("new_device again", file_put(new_device, "eeprom 0x50"), -EBUSY);
	check("delete_device", file_put(delete_device, "0x50"), 4);
	check("0-0050 after", exists("/sys/bus/i2c/devices/0-0050"), -ENOENT);
	check("delete_device again", file_put(delete_device, "0x50"), -ENOENT);

	if (check_failed)
		return 1;
	printf("i2c: new_device ok\n");
	return 0;
}
