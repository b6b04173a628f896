// Writes one command to a tp device's control file in debugfs and reads
// the file back: tp_ctl <device> <command...>. Prints
// "tp_ctl: <device> <command>: <result>" and the line of the setting read
// back; exit status 0 when the write was taken.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_MKDIR 39
#define O_RDWR 2

static size_t span_to(const char *s, char stop)
{
	size_t n = 0;
	while (s[n] && s[n] != stop)
		n++;
	return n;
}

int main(int argc, char **argv)
{
	static char path[64], cmd[64], text[512];

	if (argc < 3) {
		printf("tp_ctl: usage: tp_ctl <device> <command...>\n");
		return 2;
	}
	// Mounted once per boot; a second run finds it there.
	syscall(NR_MKDIR, "/dbg", 0755);
	syscall(NR_MOUNT, "debugfs", "/dbg", "debugfs", 0, 0);

	size_t len = 0;
	for (int i = 2; i < argc; i++)
		len += (size_t)snprintf(cmd + len, sizeof(cmd) - len, "%s%s", i > 2 ? " " : "", argv[i]);
	snprintf(path, sizeof(path), "/dbg/tp/%s", argv[1]);
	long fd = syscall(NR_OPEN, path, O_RDWR, 0);
	if (fd < 0) {
		printf("tp_ctl: %s: open %ld\n", path, fd);
		return 1;
	}
	long n = write((int)fd, cmd, len);
	printf("tp_ctl: %s %s: %ld\n", argv[1], cmd, n);
	long got = read((int)fd, text, sizeof(text) - 1);
	close((int)fd);
	if (got < 0)
		got = 0;
	text[got] = '\0';
	// The line of the setting written: its first word starts the line.
	size_t word = span_to(cmd, ' ');
	for (char *line = text; *line;) {
		char *end = line + span_to(line, '\n');
		char saved = *end;
		*end = '\0';
		if (!strncmp(line, cmd, word) && line[word] == ' ')
			printf("tp_ctl: %s now %s\n", argv[1], line);
		*end = saved;
		line = *end ? end + 1 : end;
	}
	return n == (long)len ? 0 : 1;
}
