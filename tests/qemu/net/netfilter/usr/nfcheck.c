// Netfilter's files as a program sees them: every line of
// /proc/net/netfilter/nf_log, the IPv4 logger choice "NONE" and a name no
// logger has refused, then nf_hooks_lwtunnel turned on and refused off.
// Prints "nfcheck: ok" when every step gave what it should.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0

static int failed;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("nfcheck: FAILED %s\n", what);
		failed = 1;
	}
}

int main(void)
{
	static char buf[1024];
	long fd = syscall(5, "/proc/net/netfilter/nf_log", O_RDONLY, 0), n, total = 0;
	int lines = 0;

	check(fd >= 0, "open nf_log");
	while (fd >= 0 && total < (long)sizeof(buf) - 1 && (n = read((int)fd, buf + total, sizeof(buf) - 1 - total)) > 0)
		total += n;
	if (fd >= 0)
		close((int)fd);
	buf[total > 0 ? total : 0] = 0;
	for (char *line = buf, *end; *line; line = end + 1) {
		end = strchr(line, '\n');
		if (!end)
			break;
		*end = 0;
		printf("nf_log: %s\n", line);
		lines++;
	}
	check(lines == 11, "11 families");

	const char *choice = file_first_line("/proc/sys/net/netfilter/nf_log/2");
	printf("nfcheck: nf_log/2 %s\n", choice);
	check(!strcmp(choice, "NONE"), "NONE chosen");
	long err = file_put("/proc/sys/net/netfilter/nf_log/2", "nosuch");
	printf("nfcheck: nf_log/2 nosuch %ld\n", err);
	check(err == -2, "unknown logger refused");

	long on = file_put("/proc/sys/net/netfilter/nf_hooks_lwtunnel", "1");
	check(on == 1, "lwtunnel on");
	const char *now = file_first_line("/proc/sys/net/netfilter/nf_hooks_lwtunnel");
	check(!strcmp(now, "1"), "lwtunnel reads 1");
	long off = file_put("/proc/sys/net/netfilter/nf_hooks_lwtunnel", "0");
	printf("nfcheck: lwtunnel off refused %ld\n", off);
	check(off == -16, "lwtunnel stays on");
	if (!failed)
		printf("nfcheck: ok\n");
	return failed;
}
