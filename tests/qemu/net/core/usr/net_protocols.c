// Reads /proc/net/protocols and prints its header and the lines of the
// protocols named by the arguments, each as "protocols: <line>" (or
// "protocols: no <name>"); exits 0 when all were there.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0

static char text[8192];

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }

// Prints [line, end) as one "protocols: " line.
static void print_line(char *line, char *end)
{
	char saved = *end;

	*end = '\0';
	printf("protocols: %s\n", line);
	*end = saved;
}

int main(int argc, char **argv)
{
	size_t have = 0;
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

	int missing = 0;
	if (!strncmp(text, "protocol ", 9)) {
		char *end = text;
		while (*end && *end != '\n')
			end++;
		print_line(text, end);
	} else {
		printf("protocols: no header\n");
		missing++;
	}
	for (int i = 1; i < argc; i++) {
		size_t name_len = strlen(argv[i]);
		int found = 0;
		for (char *line = text; *line && !found;) {
			char *end = line;
			while (*end && *end != '\n')
				end++;
			if (!strncmp(line, argv[i], name_len) && line[name_len] == ' ') {
				print_line(line, end);
				found = 1;
			}
			line = *end ? end + 1 : end;
		}
		if (!found) {
			printf("protocols: no %s\n", argv[i]);
			missing++;
		}
	}
	return missing ? 2 : 0;
}
