// Reads the test supplies from user mode: each line of
// /sys/class/power_supply/test-bat/uevent, the battery's capacity and the
// adapter's online state, and the thermal zone named after the battery
// with its temperature. It mounts sysfs first; exit status 1 when
// something is missing.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_MKDIR 39
#define NR_MOUNT 21
#define MS_NOSUID 0x2

int main(void)
{
	static char text[2048], path[80];
	long n;
	int failed = 0;

	// The test image's archive brings no mounts of its own.
	syscall(NR_MKDIR, "/sys", 0555);
	n = syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", MS_NOSUID, 0);
	if (n < 0) {
		printf("power: mount sysfs %ld\n", n);
		return 1;
	}

	n = file_read_text("/sys/class/power_supply/test-bat/uevent", text, sizeof(text));
	if (n < 0) {
		printf("power: no uevent %ld\n", n);
		return 1;
	}
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		printf("power: %s\n", line);
		if (!end)
			break;
		line = end + 1;
	}
	printf("power: test-bat capacity %s\n", file_first_line("/sys/class/power_supply/test-bat/capacity"));
	printf("power: test-ac online %s\n", file_first_line("/sys/class/power_supply/test-ac/online"));

	// The zone named after the battery.
	int found = 0;
	for (int i = 0; i < 8 && !found; i++) {
		snprintf(path, sizeof(path), "/sys/class/thermal/thermal_zone%d/type", i);
		if (strcmp(file_first_line(path), "test-bat"))
			continue;
		found = 1;
		snprintf(path, sizeof(path), "/sys/class/thermal/thermal_zone%d/temp", i);
		printf("power: thermal_zone%d test-bat temp %s\n", i, file_first_line(path));
	}
	if (!found) {
		printf("power: no thermal zone test-bat\n");
		failed = 1;
	}
	return failed;
}
