// LED triggers from user mode on the test LED: the trigger list, "timer"
// with its default 500 ms, "netdev" following lo's received packets while
// 20 datagrams go to 127.0.0.1 (the LED's switch count rises), and
// "heartbeat": the beat period it computed at a load average of 0, and the
// one the LED saw. The exit status counts the mismatches.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/if.h>
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define LED	    "/sys/class/leds/green:lan/"
#define SIOCSIFADDR 0x8916

static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type) { return syscall(21, src, dir, type, 0, 0); }

static void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};

	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
}

static unsigned long number_of(const char *path)
{
	const char *p = file_first_line(path);

	return text_number(&p);
}

// lo up with 127.0.0.1.
static long loopback_up(void)
{
	struct ifreq ifr;
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	long r;

	if (fd < 0)
		return fd;
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, "lo", 3);
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = 0x7f000001;
	r = ioctl(fd, SIOCSIFADDR, &ifr);
	close(fd);
	return r ? r : if_up("lo");
}

int main(void)
{
	sys_mkdir("/sys", 0555);
	sys_mount("sysfs", "/sys", "sysfs");

	const char *list = file_first_line(LED "trigger");
	printf("leds: trigger %s\n", list);
	check_text("trigger list", list, "[none] timer heartbeat default-on netdev");

	check("timer", file_put(LED "trigger", "timer"), 5);
	printf("leds: delay_on %lu\n", number_of(LED "delay_on"));
	check("delay_on", (long)number_of(LED "delay_on"), 500);
	check("delay_off", (long)number_of(LED "delay_off"), 500);

	check("lo up", loopback_up(), 0);
	check("netdev", file_put(LED "trigger", "netdev"), 6);
	check("device_name", file_put(LED "device_name", "lo"), 2);
	check("rx", file_put(LED "rx", "1"), 1);
	sleep_ms(300);
	unsigned long before = number_of(LED "switches");
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to;
	memset(&to, 0, sizeof(to));
	to.sin_family = AF_INET;
	to.sin_port = 9;
	to.sin_addr.s_addr = 0x7f000001;
	int sent = 0;
	for (int i = 0; i < 20; i++) {
		sent += sendto(fd, "led", 3, 0, (const struct sockaddr *)&to, sizeof(to)) == 3;
		sleep_ms(25);
	}
	close(fd);
	sleep_ms(300);
	unsigned long after = number_of(LED "switches");
	printf("leds: sent %d, switches %lu -> %lu\n", sent, before, after);
	check("datagrams sent", sent, 20);
	check("switches rose", after > before, 1);
	if (sent == 20 && after > before)
		printf("leds: netdev blink ok\n");

	check("heartbeat", file_put(LED "trigger", "heartbeat"), 9);
	unsigned long period = number_of(LED "period");
	printf("leds: heartbeat %lu\n", period);
	check("heartbeat period", (long)period, 126);
	sleep_ms(2900);
	unsigned long beat = number_of(LED "beat");
	printf("leds: beat seen %lu jiffies\n", beat);
	// A timer runs at the first tick past its expiry, and a long one on a
	// coarser slot of the timer wheel: never early, at most a few jiffies late.
	check("beat seen", beat >= 126 && beat <= 140, 1);
	check("none", file_put(LED "trigger", "none"), 4);
	printf("leds: %s\n", check_failed ? "FAIL" : "PASS");
	return check_failed;
}
