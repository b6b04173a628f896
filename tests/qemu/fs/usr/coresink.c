// A core-dump helper: the kernel starts it with the dump on standard
// input; it checks the ELF magic, counts the bytes and says so before it
// closes its end (the kernel waits for that when core_pipe_limit is set).
// A helper has no other descriptors: it opens the console for them.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

int main(void)
{
	static char buf[4096];
	char magic[4] = {0};
	long total = 0;

	if (syscall(55, 1, 1 /* F_GETFD */) < 0)
		for (int fd = 1; fd < 3; fd++)
			syscall(5, "/dev/console", 2 /* O_RDWR */, 0);

	for (;;) {
		ssize_t n = read(0, buf, sizeof(buf));
		if (n <= 0)
			break;
		for (ssize_t i = 0; i < n && total + i < 4; i++)
			magic[total + i] = buf[i];
		total += n;
	}
	printf("coresink: %s %ld bytes\n", memcmp(magic, "\x7f" "ELF", 4) ? "not ELF" : "ELF", total);
	return 0;
}
