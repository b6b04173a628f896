// Lists the directory open on the descriptor named by argv[1] with
// getdents64 through a 64-byte buffer, one name a line, then "getdents: ok"
// when every call succeeded and no record was malformed.
#include <ulib/print.h>
#include <ulib/syscalls.h>

struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

int main(int argc, char **argv)
{
	static unsigned long long buf[64 / 8];
	int fd = 0, calls = 0, entries = 0;

	if (argc < 2)
		return 2;
	for (const char *p = argv[1]; *p; p++)
		fd = fd * 10 + (*p - '0');
	for (;;) {
		long n = getdents64(fd, buf, sizeof(buf));

		if (n < 0) {
			print_error("getdents64", n);
			return 1;
		}
		if (n == 0)
			break;
		calls++;
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)buf + at);

			if (d->d_reclen < 24 || d->d_reclen % 8 || at + d->d_reclen > n) {
				printf("getdents: bad record at %ld\n", at);
				return 1;
			}
			printf("getdents: %s (type %u)\n", d->d_name, (unsigned int)d->d_type);
			entries++;
			at += d->d_reclen;
		}
	}
	printf("getdents: %d entries in %d calls\n", entries, calls);
	printf("getdents: ok\n");
	return 0;
}
