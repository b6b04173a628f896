// Reads /proc/net/protocols and prints its header and the line of the
// protocol named by the first argument, each as "protocols: <line>"
// (or "protocols: no <name>"); exits 0 when both were there.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0

static char text[8192];

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }

int main(int argc, char **argv)
{
	const char *name = argc > 1 ? argv[1] : "TESTPROTO";
	size_t name_len = strlen(name), have = 0;
	long n, fd;

	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);
	fd = sys_open("/proc/net/protocols", O_RDONLY);
	if (fd < 0) {
		printf("protocols: open %ld\n", fd);
		return 1;
	}
	while (have < sizeof(text) - 1 && (n = read((int)fd, text + have, sizeof(text) - 1 - have)) > 0)
		have += (size_t)n;
	close((int)fd);
	text[have] = '\0';

	int header = 0, found = 0;
	for (char *line = text; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		char saved = *end;
		*end = '\0';
		if (line == text && !strncmp(line, "protocol ", 9)) {
			printf("protocols: %s\n", line);
			header = 1;
		} else if (!strncmp(line, name, name_len) && line[name_len] == ' ') {
			printf("protocols: %s\n", line);
			found = 1;
		}
		*end = saved;
		line = *end ? end + 1 : end;
	}
	if (!found)
		printf("protocols: no %s\n", name);
	return header && found ? 0 : 2;
}
