// The test systems' /sbin/request-key: started by the kernel for a key it
// cannot find, with the key's serial as its third argument. It takes the
// authority over the key, reads the callout text from the authorisation
// key, and instantiates the key with "made:" and that text, or, for a key
// described "zelvo:fail", negates it, counting such runs in /fail_runs.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_KEYCTL 271
#define O_WRONLY 01
#define O_CREAT 0100
#define O_APPEND 02000

static long number(const char *s)
{
	long v = 0;
	int neg = *s == '-';

	for (s += neg; *s >= '0' && *s <= '9'; s++)
		v = v * 10 + (*s - '0');
	return neg ? -v : v;
}

int main(int argc, char **argv)
{
	char desc[128], callout[64], payload[80];
	long serial, n;
	const char *d;

	if (argc < 8)
		return 2;
	serial = number(argv[2]);
	if (syscall(NR_KEYCTL, 16, serial) < 0)
		return 3;
	n = syscall(NR_KEYCTL, 6, serial, desc, sizeof(desc) - 1);
	if (n < 0 || n >= (long)sizeof(desc))
		return 4;
	// "type;uid;gid;perm;description"
	d = desc;
	for (int semis = 0; *d && semis < 4; d++)
		semis += *d == ';';
	if (!strcmp(d, "zelvo:fail")) {
		long fd = syscall(5, "/fail_runs", O_WRONLY | O_CREAT | O_APPEND, 0644);
		if (fd >= 0) {
			write((int)fd, "x", 1);
			close((int)fd);
		}
		return syscall(NR_KEYCTL, 13, serial, 60, 0) < 0 ? 5 : 0;
	}
	n = syscall(NR_KEYCTL, 11, -7, callout, sizeof(callout) - 1);
	if (n < 0 || n >= (long)sizeof(callout))
		return 6;
	callout[n] = 0;
	memcpy(payload, "made:", 5);
	memcpy(payload + 5, callout, (size_t)n + 1);
	return syscall(NR_KEYCTL, 12, serial, payload, strlen(payload), 0) < 0 ? 7 : 0;
}
