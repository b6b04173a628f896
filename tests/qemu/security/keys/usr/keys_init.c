// /init of the key test: a "user" key in the session keyring read back,
// described and listed in /proc/keys; a missing key made by
// /sbin/request-key from the callout text; and a key the helper negates,
// whose second request fails at once without a second run of the helper;
// then a session keyring handed from a child to its parent.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_ADD_KEY 269
#define NR_REQUEST_KEY 270
#define NR_KEYCTL 271
#define SESSION -3
#define NR_REBOOT 88

static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type) { return syscall(21, src, dir, type, 0, 0); }

static const char hex[] = "0123456789abcdef";

// Whether /proc/keys has a line for the serial; prints it.
static int proc_keys_has(long serial)
{
	static char text[4096];
	char want[9];

	for (int i = 0; i < 8; i++)
		want[i] = hex[(serial >> (28 - 4 * i)) & 15];
	want[8] = 0;
	if (file_read_text("/proc/keys", text, sizeof(text)) <= 0)
		return 0;
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		if (!strncmp(line, want, 8)) {
			printf("keys: proc %s\n", line);
			return 1;
		}
		if (!end)
			break;
		line = end + 1;
	}
	return 0;
}

static void read_key(const char *what, long serial)
{
	char buf[64];
	long n = syscall(NR_KEYCTL, 11, serial, buf, sizeof(buf) - 1);

	if (n >= 0 && n < (long)sizeof(buf)) {
		buf[n] = 0;
		printf("keys: %s %s\n", what, buf);
	} else {
		printf("keys: %s failed %ld\n", what, n);
		check_failed++;
	}
}

int main(void)
{
	char buf[128];
	long serial, n;

	sys_mkdir("/proc", 0555);
	check("mount proc", sys_mount("proc", "/proc", "proc"), 0);

	serial = syscall(NR_ADD_KEY, "user", "zelvo:t", "hello", 5, SESSION);
	check("add_key", serial > 0, 1);
	read_key("read", serial);
	n = syscall(NR_KEYCTL, 6, serial, buf, sizeof(buf));
	if (n > 0)
		printf("keys: %s\n", buf);
	check("describe", n, (long)strlen("user;0;0;3f010000;zelvo:t") + 1);
	check("in /proc/keys", proc_keys_has(serial), 1);

	serial = syscall(NR_REQUEST_KEY, "user", "zelvo:r", "abc", SESSION);
	check("request_key", serial > 0, 1);
	read_key("requested", serial);
	// The helper's arguments: the operation, the key, uid and gid, no thread
	// or process keyring, our session keyring; its session is "_req.<key>".
	{
		static char want[128], seen[128];
		long session = syscall(NR_KEYCTL, 0, SESSION, 0);
		long len = file_read_text("/helper_seen", seen, sizeof(seen));
		if (len > 0 && seen[len - 1] == '\n')
			seen[len - 1] = 0;
		printf("keys: helper saw %s\n", seen);
		char *w = want;
		const char *parts[] = {"create ", 0, " 0 0 0 0 ", 0, " _req.", 0};
		long nums[] = {0, serial, 0, session, 0, serial};
		for (int i = 0; i < 6; i++) {
			if (parts[i]) {
				size_t l = strlen(parts[i]);
				memcpy(w, parts[i], l);
				w += l;
			} else {
				char digits[12];
				int d = 0;
				for (unsigned long v = (unsigned long)nums[i]; v || !d; v /= 10)
					digits[d++] = (char)('0' + v % 10);
				while (d)
					*w++ = digits[--d];
			}
		}
		*w = 0;
		check_text("helper arguments", seen, want);
	}

	for (int i = 0; i < 2; i++)
		printf("keys: request %ld\n", syscall(NR_REQUEST_KEY, "user", "zelvo:fail", "x", SESSION));
	long runs = file_read_text("/fail_runs", buf, sizeof(buf));
	printf("keys: helper runs %ld\n", runs);
	check("one helper run", runs, 1);

	// A child hands its new session keyring to its parent (not init's child).
	{
		pid_t a = fork();
		if (a == 0) {
			long before = syscall(NR_KEYCTL, 0, SESSION, 0);
			long given = 0;
			int st = -1;
			pid_t b = fork();
			if (b == 0) {
				long mine = syscall(NR_KEYCTL, 1, 0);
				long r = syscall(NR_KEYCTL, 18);
				exit(r == 0 && mine > 0 ? (int)(mine & 0x7f) + 1 : 0);
			}
			wait4(b, &st, 0, 0);
			given = syscall(NR_KEYCTL, 0, SESSION, 0);
			int ok = st > 0xff && given != before && ((given & 0x7f) + 1) == ((st >> 8) & 0xff);
			exit(ok ? 0 : 1);
		}
		int st = -1;
		wait4(a, &st, 0, 0);
		printf("keys: session to parent %s\n", st == 0 ? "ok" : "failed");
		check("session to parent", st, 0);
		printf("keys: session to init %ld\n", syscall(NR_KEYCTL, 18));
	}

	if (!check_failed)
		printf("keys: ok\n");
	long err = syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	printf("keys: reboot %ld\n", err);
	return 1;
}
