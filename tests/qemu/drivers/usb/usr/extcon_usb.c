// A USB port from user mode: reads the connector's name and state in
// /sys/class/extcon, plugs a standard downstream port in through the test
// connector's "attach" file, reads the state again, and reads uevents
// until the connector's change and the PHY's charger change have come,
// printing their variables. The exit status counts the mismatches.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NETLINK_KOBJECT_UEVENT 15
#define SOCK_DGRAM 2
#define AF_NETLINK 16

#define EXTCON "/sys/class/extcon/extcon0/"

static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type) { return syscall(21, src, dir, type, 0, 0); }

static char text[512];
static char buf[4096];

// Prints each line of the state file; the whole text stays in text.
static void show_state(void)
{
	long n = file_read_text(EXTCON "state", text, sizeof(text));
	if (n < 0) {
		printf("extcon: no state (%ld)\n", n);
		check_failed++;
		return;
	}
	for (char *line = text; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		char keep = *end;
		*end = '\0';
		printf("extcon: state %s\n", line);
		if (!keep)
			break;
		*end = keep;
		line = end + 1;
	}
}

static int has_var(const char *msg, long n, const char *var)
{
	for (long at = (long)strlen(msg) + 1; at < n; at += (long)strlen(msg + at) + 1)
		if (!strcmp(msg + at, var))
			return 1;
	return 0;
}

static void print_vars(const char *msg, long n, const char *prefix)
{
	size_t len = strlen(prefix);
	for (long at = (long)strlen(msg) + 1; at < n; at += (long)strlen(msg + at) + 1)
		if (!strncmp(msg + at, prefix, len))
			printf("extcon: uevent %s\n", msg + at);
}

int main(void)
{
	sys_mkdir("/sys", 0555);
	check("mount sysfs", sys_mount("sysfs", "/sys", "sysfs"), 0);
	int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
	struct netlink_sockaddr addr = {AF_NETLINK, 0, 0, 1};
	check("uevent listener", fd >= 0 && !bind(fd, (const struct sockaddr *)&addr, sizeof(addr)), 1);

	printf("extcon: name %s\n", file_first_line(EXTCON "name"));
	show_state();
	check_text("state before", text, "USB=0\nUSB-HOST=0\n");
	long put = file_put(EXTCON "device/attach", "SDP\n");
	printf("extcon: attach %ld\n", put);
	check("attach", put, 4);
	show_state();
	check_text("state after", text, "USB=1\nUSB-HOST=0\n");

	int seen_extcon = 0, seen_phy = 0;
	for (int i = 0; i < 64 && !(seen_extcon && seen_phy); i++) {
		long n = read(fd, buf, sizeof(buf) - 1);
		if (n <= 0)
			break;
		buf[n] = '\0';
		if (strncmp(buf, "change@", 7))
			continue;
		if (!seen_extcon && has_var(buf, n, "SUBSYSTEM=extcon")) {
			print_vars(buf, n, "STATE=");
			seen_extcon = 1;
		}
		if (!seen_phy && has_var(buf, n, "USB_CHARGER_TYPE=USB_CHARGER_SDP_TYPE")) {
			print_vars(buf, n, "USB_CHARGER_");
			seen_phy = 1;
		}
	}
	check("connector uevent", seen_extcon, 1);
	check("charger uevent", seen_phy, 1);
	printf("extcon: %s\n", check_failed ? "FAIL" : "PASS");
	return check_failed;
}
