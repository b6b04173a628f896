// Copies each named file to standard output, in order; a file that cannot
// be opened or read is reported and makes the exit status 1.
#include <ulib/print.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0

int main(int argc, char **argv)
{
	static char buf[4096];
	int status = 0;

	for (int i = 1; i < argc; i++) {
		long fd = syscall(5, argv[i], O_RDONLY, 0);
		if (fd < 0) {
			printf("cat: %s: %ld\n", argv[i], fd);
			status = 1;
			continue;
		}
		for (;;) {
			ssize_t n = read((int)fd, buf, sizeof(buf));
			if (n < 0) {
				printf("cat: %s: %ld\n", argv[i], (long)n);
				status = 1;
			}
			if (n <= 0)
				break;
			for (ssize_t done = 0; done < n;) {
				ssize_t w = write(1, buf + done, (size_t)(n - done));
				if (w <= 0)
					return 1;
				done += w;
			}
		}
		close((int)fd);
	}
	return status;
}
