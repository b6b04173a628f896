// The first program of an initial RAM file system: run as /init from the
// unpacked root, it creates a file there, writes it, reads it back through a
// second open, and finds it, its directory and the archive's entries when
// listing. It may have no console, so its exit status is its verdict: 0
// when all held, else the number of the first step that failed. Its exit
// ends the system, whose panic message shows the status.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x40
#define O_TRUNC 0x200
#define O_DIRECTORY 0x4000

struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }

// Whether directory path lists every name of want (a null-ended list).
static int lists(const char *path, const char *const *want)
{
	static unsigned long long buf[512 / 8];
	int found = 0, count = 0;
	long fd = sys_open(path, O_RDONLY | O_DIRECTORY, 0);

	if (fd < 0)
		return 0;
	for (const char *const *w = want; *w; w++)
		count++;
	for (;;) {
		long n = getdents64((int)fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)buf + at);
			for (const char *const *w = want; *w; w++)
				if (!strcmp(d->d_name, *w))
					found++;
			at += d->d_reclen;
		}
	}
	close((int)fd);
	return found == count;
}

int main(void)
{
	static const char text[] = "written by /init on the unpacked root\n";
	char back[64];

	if (sys_mkdir("/data", 0755) != 0)
		return 2;
	long fd = sys_open("/data/note", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return 3;
	if (write((int)fd, text, sizeof(text) - 1) != (long)sizeof(text) - 1)
		return 4;
	close((int)fd);
	fd = sys_open("/data/note", O_RDONLY, 0);
	if (fd < 0)
		return 5;
	memset(back, 0, sizeof(back));
	if (read((int)fd, back, sizeof(back)) != (long)sizeof(text) - 1 || memcmp(back, text, sizeof(text) - 1))
		return 6;
	close((int)fd);
	static const char *const data_names[] = {"note", 0};
	if (!lists("/data", data_names))
		return 7;
	static const char *const root_names[] = {"init", "data", "dev", "root", "bin", 0};
	if (!lists("/", root_names))
		return 8;
	// The program the archive carries beside this one came out whole.
	fd = sys_open("/bin/hello", O_RDONLY, 0);
	if (fd < 0 || read((int)fd, back, 4) != 4 || memcmp(back, "\x7f" "ELF", 4))
		return 9;
	close((int)fd);
	return 0;
}
