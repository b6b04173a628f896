// MPTCP's settings and counters from user mode: every file under
// /proc/sys/net/mptcp with its value, a scheduler name nothing carries
// refused, and the MPTcpExt names counted in /proc/net/netstat.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

static char file_buf[16384 + 1];

// The whole file (a sequence file may hand out one line a read); its length or -1.
static long file_read(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	if (fd < 0)
		return -1;
	long n = 0, got;
	while (n < (long)sizeof(file_buf) - 1 && (got = read(fd, file_buf + n, sizeof(file_buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	file_buf[n < 0 ? 0 : n] = 0;
	return n;
}

static char values[7][32];

// Copies at most n - 1 bytes of src and ends dst.
static void copy_str(char *dst, const char *src, size_t n)
{
	size_t i = 0;
	for (; i + 1 < n && src[i]; i++)
		dst[i] = src[i];
	dst[i] = 0;
}

static char *find(char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (!strncmp(hay, needle, n))
			return hay;
	return 0;
}

// The setting's first line, or "?" when the file can't be read.
static const char *setting(int i, const char *name)
{
	char path[96] = "/proc/sys/net/mptcp/";
	copy_str(path + 20, name, sizeof(path) - 20);
	copy_str(values[i], "?", sizeof(values[i]));
	if (file_read(path) > 0) {
		char *p = file_buf;
		while (*p && *p != '\n')
			p++;
		*p = 0;
		copy_str(values[i], file_buf, sizeof(values[i]));
	}
	return values[i];
}

int main(void)
{
	printf("mptcp: enabled=%s add_addr_timeout=%s checksum_enabled=%s allow_join_initial_addr_port=%s "
	       "stale_loss_cnt=%s pm_type=%s scheduler=%s\n",
	       setting(0, "enabled"), setting(1, "add_addr_timeout"), setting(2, "checksum_enabled"),
	       setting(3, "allow_join_initial_addr_port"), setting(4, "stale_loss_cnt"), setting(5, "pm_type"),
	       setting(6, "scheduler"));

	int fd = (int)syscall(5, "/proc/sys/net/mptcp/scheduler", 1, 0);
	long r = fd < 0 ? fd : write(fd, "nope", 4);
	if (fd >= 0)
		close(fd);
	printf("mptcp: scheduler nope %ld\n", r);
	printf("mptcp: scheduler now %s\n", setting(6, "scheduler"));

	// The names line: "MPTcpExt:" and one word per counter.
	int names = -1;
	if (file_read("/proc/net/netstat") > 0) {
		char *p = find(file_buf, "MPTcpExt:");
		if (p) {
			names = 0;
			p += 9;
			while (*p && *p != '\n') {
				while (*p == ' ')
					p++;
				if (!*p || *p == '\n')
					break;
				names++;
				while (*p && *p != ' ' && *p != '\n')
					p++;
			}
		}
	}
	printf("mptcp: netstat %d\n", names);
	return names == 63 && r == -2 ? 0 : 1;
}
