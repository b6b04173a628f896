// Reads the test supplies from user mode: each line of
// /sys/class/power_supply/test-bat/uevent, the battery's capacity and the
// adapter's online state, and the thermal zone named after the battery
// with its temperature, and the test LED: its trigger list holds both
// supplies' triggers, the battery's charging trigger chosen, and the LED
// lit by it. It mounts sysfs first; exit status 1 when something is
// missing.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define NR_MKDIR 39
#define NR_MOUNT 21
#define MS_NOSUID 0x2

static int contains(const char *text, const char *part)
{
	size_t n = strlen(part);
	for (; *text; text++)
		if (!strncmp(text, part, n))
			return 1;
	return 0;
}

static void sleep_ms(long ms)
{
	struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &t, 0);
}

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

	// The supply's first notification runs after its registration: wait for it.
	const char *led = "/sys/class/leds/test:green:charging/";
	snprintf(path, sizeof(path), "%sbrightness", led);
	for (int i = 0; i < 100 && strcmp(file_first_line(path), "255"); i++)
		sleep_ms(10);
	printf("power: LED brightness %s\n", file_first_line(path));
	snprintf(path, sizeof(path), "%strigger", led);
	n = file_read_text(path, text, sizeof(text));
	if (n < 0) {
		printf("power: no trigger file %ld\n", n);
		return 1;
	}
	static const char *const wanted[] = {"[test-bat-charging]", " test-ac-online", " test-bat-full"};
	for (unsigned int i = 0; i < sizeof(wanted) / sizeof(wanted[0]); i++) {
		int listed = contains(text, wanted[i]);
		printf("power: LED trigger list %s %s\n", listed ? "has" : "lacks", wanted[i]);
		failed |= !listed;
	}
	return failed;
}
