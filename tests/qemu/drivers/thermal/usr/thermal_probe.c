// Reads the board zone's files, then drives its test sensor through
// "test_temp": warmed past the passive trip one step at a time, the
// cooling device steps up to its maximum ("thermal: cooling 2"); cooled
// below it, back down to 0 ("thermal: cooling 0"); heated past the
// critical trip, the system powers off, which ends the run. Each line
// says what it saw; a mismatch prints "thermal: FAILED ..." and exits 1.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define NR_MKDIR 39
#define NR_MOUNT 21
#define MS_NOSUID 0x2

#define ZONE "/sys/class/thermal/thermal_zone0/"
#define COOLING "/sys/class/thermal/cooling_device0/cur_state"
#define SENSOR "/sys/devices/platform/thermal-test-sensor/test_temp"

static void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
}

static int fail(const char *what, const char *got)
{
	printf("thermal: FAILED %s: %s\n", what, got);
	return 1;
}

// Sets the sensor, then waits up to 3 s for the cooling state to be want.
static int warm_to(long temp, const char *want)
{
	char text[16];

	snprintf(text, sizeof(text), "%ld", temp);
	if (file_put(SENSOR, text) < 0)
		return fail("test_temp", text);
	for (int i = 0; i < 60; i++) {
		if (!strcmp(file_first_line(COOLING), want)) {
			printf("thermal: temp %ld cur_state %s\n", temp, want);
			return 0;
		}
		sleep_ms(50);
	}
	return fail("cur_state", file_first_line(COOLING));
}

// The state must stay for a few polls.
static int stays(const char *want)
{
	sleep_ms(400);
	if (strcmp(file_first_line(COOLING), want))
		return fail("cur_state moved", file_first_line(COOLING));
	printf("thermal: cooling %s\n", want);
	return 0;
}

int main(void)
{
	static char text[128], shown[128];
	long n;

	// The test image's archive brings no mounts of its own.
	syscall(NR_MKDIR, "/sys", 0555);
	n = syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", MS_NOSUID, 0);
	if (n < 0)
		return fail("mount sysfs", "error");

	printf("thermal: type %s\n", file_first_line(ZONE "type"));
	printf("thermal: policy %s\n", file_first_line(ZONE "policy"));
	n = file_read_text(ZONE "available_policies", text, sizeof(text));
	if (n < 0)
		return fail("available_policies", "unreadable");
	// Newlines shown as <nl>, so the trailing space and newline are seen.
	size_t j = 0;
	for (long i = 0; i < n && j + 5 < sizeof(shown); i++) {
		if (text[i] == '\n') {
			memcpy(shown + j, "<nl>", 4);
			j += 4;
		} else {
			shown[j++] = text[i];
		}
	}
	shown[j] = 0;
	printf("thermal: available_policies \"%s\"\n", shown);
	printf("thermal: cur_state %s\n", file_first_line(COOLING));

	if (warm_to(61000, "1") || warm_to(63000, "2") || warm_to(65000, "2") || stays("2"))
		return 1;
	if (warm_to(58000, "1") || warm_to(56000, "0") || warm_to(54000, "0") || stays("0"))
		return 1;

	printf("thermal: heating to 95000\n");
	if (file_put(SENSOR, "95000") < 0)
		return fail("test_temp", "95000");
	sleep_ms(10000);
	return fail("critical", "no power-off");
}
