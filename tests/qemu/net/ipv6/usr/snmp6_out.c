// Prints the IPv6 counters of /proc/net/snmp6 named on the command line,
// one "name value" line each ("name absent" when the file lacks it).
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

static char buf[8192 + 1];

static long counter(const char *name)
{
	size_t len = strlen(name);

	for (char *p = buf; *p;) {
		if (!strncmp(p, name, len) && (p[len] == ' ' || p[len] == '\t')) {
			char *q = p + len;
			while (*q == ' ' || *q == '\t')
				q++;
			long v = 0;
			while (*q >= '0' && *q <= '9')
				v = v * 10 + (*q++ - '0');
			return v;
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return -1;
}

int main(int argc, char **argv)
{
	int fd = (int)syscall(5, "/proc/net/snmp6", 0, 0);
	long n = 0, got;

	if (fd < 0) {
		printf("snmp6: absent\n");
		return 1;
	}
	while (n < (long)sizeof(buf) - 1 && (got = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	for (int i = 1; i < argc; i++) {
		long v = counter(argv[i]);
		if (v < 0)
			printf("%s absent\n", argv[i]);
		else
			printf("%s %ld\n", argv[i], v);
	}
	return 0;
}
