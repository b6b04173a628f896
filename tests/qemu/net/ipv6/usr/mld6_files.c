// The multicast listening files seen from user mode: every /proc/net/igmp6
// line of lo (the groups the device joined at start-up, with their users,
// flags and timer) and the first line of /proc/net/mcfilter6, which holds
// only its header while no socket filters sources.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

static char buf[8192 + 1];

static long slurp(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	if (fd < 0)
		return fd;
	long n = 0, got;
	while (n < (long)sizeof(buf) - 1 && (got = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

int main(void)
{
	long n = slurp("/proc/net/igmp6");
	if (n < 0) {
		printf("mld6: igmp6 %ld\n", n);
		return 1;
	}
	int lo_lines = 0;
	for (char *p = buf; *p;) {
		char *end = p;
		while (*end && *end != '\n')
			end++;
		char saved = *end;
		*end = 0;
		// Index, then the name in a 15-wide column.
		char *name = p;
		while (*name && *name != ' ')
			name++;
		while (*name == ' ')
			name++;
		if (!strncmp(name, "lo ", 3)) {
			printf("mld6: %s\n", p);
			lo_lines++;
		}
		*end = saved;
		p = *end ? end + 1 : end;
	}
	n = slurp("/proc/net/mcfilter6");
	if (n < 0) {
		printf("mld6: mcfilter6 %ld\n", n);
		return 1;
	}
	char *nl = strchr(buf, '\n');
	if (nl)
		*nl = 0;
	printf("mld6: mcfilter6 [%s]%s\n", buf, nl && nl[1] ? " and more" : "");
	printf("mld6: %d lines of lo\n", lo_lines);
	return lo_lines ? 0 : 1;
}
