// Opening by name from user mode, in a directory the program makes: create
// and exclusive create, an existing name opened read-only with O_CREAT, a
// trailing slash, truncation, a final link with O_NOFOLLOW, path-only
// descriptors, opens relative to a directory descriptor, and unnamed
// temporary files named afterwards with linkat (or never, with O_EXCL).
#include <ulib/errno.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MKDIR 39
#define NR_SYMLINK 83
#define NR_OPENAT 286
#define NR_LINKAT 294

#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_CREAT 0x40
#define O_EXCL 0x80
#define O_TRUNC 0x200
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define O_PATH 0x200000
// Contains the O_DIRECTORY bit (0x4000) beside its own 0x400000, so the path given must be a
// directory.
#define O_TMPFILE 0x404000
#define AT_FDCWD (-100)
#define AT_EMPTY_PATH 0x1000
#define SEEK_END 2

static int failed;

static long sys_open(const char *name, long flags, long mode) { return syscall(NR_OPEN, name, flags, mode); }

// A mismatch sets failed and the run goes on, so one run shows each wrong result. The result is
// passed back unchanged.
static long check(const char *what, long got, long want)
{
	printf("open: %s -> %ld\n", what, got);
	if (got != want) {
		printf("open: %s should give %ld\n", what, want);
		failed = 1;
	}
	return got;
}

// A descriptor (non-negative) is what is wanted; it is returned for use.
static long check_fd(const char *what, long fd)
{
	// The number is left out, so the output does not depend on which descriptor was free.
	printf("open: %s -> %s\n", what, fd >= 0 ? "a descriptor" : "an error");
	if (fd < 0) {
		printf("open: %s failed with %ld\n", what, fd);
		failed = 1;
	}
	return fd;
}

// Returns the count of bytes read or the negative error of the open or read. Once the open
// succeeds, zeroing buf and reading at most size - 1 bytes leaves the text NUL-ended.
static long read_text(const char *name, char *buf, size_t size)
{
	long fd = sys_open(name, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	memset(buf, 0, size);
	long n = read((int)fd, buf, size - 1);
	close((int)fd);
	return n;
}

int main(void)
{
	char buf[32];
	long fd;

	check("mkdir /o", syscall(NR_MKDIR, "/o", 0755), 0);
	fd = check_fd("O_CREAT|O_EXCL of /o/f", sys_open("/o/f", O_RDWR | O_CREAT | O_EXCL, 0644));
	if (fd >= 0) {
		check("write", write((int)fd, "hello", 5), 5);
		close((int)fd);
	}
	check("O_CREAT|O_EXCL of /o/f again", sys_open("/o/f", O_RDWR | O_CREAT | O_EXCL, 0644), -EEXIST);
	fd = check_fd("O_CREAT of the existing /o/f", sys_open("/o/f", O_RDONLY | O_CREAT, 0644));
	if (fd >= 0) {
		// Still 5 bytes: O_CREAT alone neither fails on an existing file nor empties it.
		check("its size", lseek((int)fd, 0, SEEK_END), 5);
		close((int)fd);
	}
	check("O_CREAT of /o/g/", sys_open("/o/g/", O_RDWR | O_CREAT, 0644), -EISDIR);
	check("/o/f/ without O_CREAT", sys_open("/o/f/", O_RDONLY, 0), -ENOTDIR);
	check("/o for writing", sys_open("/o", O_WRONLY, 0), -EISDIR);

	// The target is relative and resolved from the link's own directory, so it leads to /o/f.
	check("symlink /o/l -> f", syscall(NR_SYMLINK, "f", "/o/l"), 0);
	check("O_NOFOLLOW of /o/l", sys_open("/o/l", O_RDONLY | O_NOFOLLOW, 0), -ELOOP);
	check("read through /o/l", read_text("/o/l", buf, sizeof(buf)), 5);
	// With O_PATH added, O_NOFOLLOW no longer gives ELOOP: the descriptor refers to the link
	// itself and permits no reading.
	fd = check_fd("O_PATH|O_NOFOLLOW of /o/l", sys_open("/o/l", O_PATH | O_NOFOLLOW, 0));
	if (fd >= 0) {
		check("read of the path-only descriptor", read((int)fd, buf, 1), -EBADF);
		close((int)fd);
	}

	long dir = check_fd("O_DIRECTORY of /o", sys_open("/o", O_RDONLY | O_DIRECTORY, 0));
	// This empties /o/f, so it has to come after the read through /o/l that expects 5 bytes.
	fd = check_fd("openat of f in /o", syscall(NR_OPENAT, dir, "f", O_WRONLY | O_TRUNC, 0));
	if (fd >= 0) {
		check("size after O_TRUNC", lseek((int)fd, 0, SEEK_END), 0);
		close((int)fd);
	}
	// The descriptor's number is not known beforehand, so the comparison turns success into 1.
	check("O_CREAT|O_EXCL|O_TRUNC of a new file in /o", syscall(NR_OPENAT, dir, "n", O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0600) >= 0, 1);
	close((int)dir);

	fd = check_fd("O_TMPFILE in /o", sys_open("/o", O_TMPFILE | O_RDWR, 0600));
	if (fd >= 0) {
		check("write to the unnamed file", write((int)fd, "unnamed", 7), 7);
		// The empty name with AT_EMPTY_PATH stands for the file open on fd. The link must be made
		// before the close, since an unnamed file is gone with its last descriptor.
		check("linkat names it /o/t", syscall(NR_LINKAT, fd, "", AT_FDCWD, "/o/t", AT_EMPTY_PATH), 0);
		close((int)fd);
		check("read /o/t", read_text("/o/t", buf, sizeof(buf)), 7);
		check("its bytes", memcmp(buf, "unnamed", 7), 0);
	}
	// With O_TMPFILE, O_EXCL means that the file may never be given a name, so the same linkat now
	// fails.
	fd = check_fd("O_TMPFILE|O_EXCL in /o", sys_open("/o", O_TMPFILE | O_EXCL | O_RDWR, 0600));
	if (fd >= 0) {
		check("linkat of it", syscall(NR_LINKAT, fd, "", AT_FDCWD, "/o/u", AT_EMPTY_PATH), -ENOENT);
		close((int)fd);
	}
	// Confirms that the refused linkat left no name behind.
	check("open /o/u", sys_open("/o/u", O_RDONLY, 0), -ENOENT);
	check("O_TMPFILE on a file", sys_open("/o/f", O_TMPFILE | O_RDWR, 0600), -ENOTDIR);

	printf("open: %s\n", failed ? "FAILED" : "ok");
	return failed;
}
