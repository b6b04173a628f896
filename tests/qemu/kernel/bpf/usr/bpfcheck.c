// bpf() as a program sees it: the start-up value of the unprivileged
// switch, the refusals of an oversized record and of an unknown command,
// and a statistics descriptor held while the statistics control is turned
// on and off. Prints "bpf: stats ok" when the switch followed each step.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_BPF 361
#define BPF_ENABLE_STATS 32

static const char stats_file[] = "/proc/sys/kernel/bpf_stats_enabled";

int main(void)
{
	// A page and one byte, all zero: the record itself is the second half.
	static unsigned char attr[4097];
	int failed = 0;

	const char *unpriv = file_first_line("/proc/sys/kernel/unprivileged_bpf_disabled");
	printf("bpf: unprivileged_bpf_disabled %s\n", unpriv ? unpriv : "(none)");

	long big = syscall(NR_BPF, BPF_ENABLE_STATS, attr, sizeof(attr));
	long unknown = syscall(NR_BPF, 36, attr, 144);
	printf("bpf: sizes %ld %ld\n", big, unknown);

	long fd = syscall(NR_BPF, BPF_ENABLE_STATS, attr, 4);
	printf("bpf: stats descriptor %s\n", fd >= 0 ? "open" : "refused");
	if (fd < 0)
		failed = 1;
	const char *before = file_first_line(stats_file);
	if (!before || strcmp(before, "0"))
		failed = 1;
	long on = file_put(stats_file, "1");
	const char *now_on = file_first_line(stats_file);
	if (on < 0 || !now_on || strcmp(now_on, "1"))
		failed = 1;
	long off = file_put(stats_file, "0");
	const char *now_off = file_first_line(stats_file);
	if (off < 0 || !now_off || strcmp(now_off, "0"))
		failed = 1;
	long bad = file_put(stats_file, "2");
	if (bad >= 0)
		failed = 1;
	if (fd >= 0 && close((int)fd))
		failed = 1;
	printf("bpf: stats control %ld %ld %ld\n", on, off, bad);
	printf(failed ? "bpf: stats FAILED\n" : "bpf: stats ok\n");
	return failed;
}
