// The test systems' /sbin/request-key: started by the kernel for a key it
// cannot find, with the key's serial as its third argument. It takes the
// authority over the key, notes its arguments and the description of its
// session keyring in /helper_seen, reads the callout text from the
// authorisation key, and instantiates the key with "made:" and that text, or, for a key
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
	// What it was started with and the session keyring it runs under, for /init to check.
	{
		char line[256], ses[64];
		size_t len = 0;
		long sn = syscall(NR_KEYCTL, 0, -3, 0);
		long dn = syscall(NR_KEYCTL, 6, sn, ses, sizeof(ses) - 1);
		const char *sd = ses;
		if (dn > 0 && dn < (long)sizeof(ses)) {
			for (int semis = 0; *sd && semis < 4; sd++)
				semis += *sd == ';';
		} else {
			sd = "?";
		}
		for (int i = 1; i < 8; i++) {
			size_t l = strlen(argv[i]);
			memcpy(line + len, argv[i], l);
			len += l;
			line[len++] = ' ';
		}
		size_t l = strlen(sd);
		memcpy(line + len, sd, l);
		len += l;
		line[len++] = '\n';
		long fd = syscall(5, "/helper_seen", O_WRONLY | O_CREAT, 0644);
		if (fd >= 0) {
			write((int)fd, line, len);
			close((int)fd);
		}
	}
	n = syscall(NR_KEYCTL, 11, -7, callout, sizeof(callout) - 1);
	if (n < 0 || n >= (long)sizeof(callout))
		return 6;
	callout[n] = 0;
	memcpy(payload, "made:", 5);
	memcpy(payload + 5, callout, (size_t)n + 1);
	return syscall(NR_KEYCTL, 12, serial, payload, strlen(payload), 0) < 0 ? 7 : 0;
}
