// /proc/crypto as a user sees it, run as /init: mounts /proc, reads the
// whole listing and prints the "name", "driver", "type", "blocksize" and
// "digestsize" lines of every algorithm, then the number of blocks, and
// restarts the system.
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_REBOOT 88
#define O_RDONLY 0

static char text[32768];

static int starts_with(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;

	long ret = syscall(NR_MOUNT, "proc", "/proc", "proc", 0, 0);
	long fd = ret ? ret : syscall(NR_OPEN, "/proc/crypto", O_RDONLY, 0);
	size_t len = 0;
	if (fd >= 0) {
		// The listing comes in pieces: read to its end.
		for (;;) {
			ssize_t n = read((int)fd, text + len, sizeof(text) - 1 - len);
			if (n <= 0)
				break;
			len += (size_t)n;
		}
		close((int)fd);
	}
	text[len] = 0;
	int blocks = 0;
	for (char *line = text; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		char saved = *end;
		*end = 0;
		if (starts_with(line, "name ") || starts_with(line, "driver ") || starts_with(line, "type ") ||
		    starts_with(line, "blocksize ") || starts_with(line, "digestsize "))
			printf("crypto_list: %s\n", line);
		if (!*line)
			blocks++;
		*end = saved;
		line = saved ? end + 1 : end;
	}
	printf("crypto_list: %ld, %d algorithms\n", fd < 0 ? fd : 0L, blocks);
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
