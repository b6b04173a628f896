// Pins as a program sees them: /sys/fs/bpf is there to mount on; a map
// made through bpf() is pinned, its descriptor closed, and a fresh one
// got by path reads back the element written before; a pinned file does
// not open as a file; /proc/mounts shows the mode given; the pin goes
// with unlink. Prints "bpffs: pin ok, get ok, mode 1700" when all agree.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_UNLINK 10
#define NR_MOUNT 21
#define NR_UMOUNT2 52
#define NR_STAT64 195
#define NR_BPF 361

enum { MAP_CREATE = 0, MAP_LOOKUP_ELEM = 1, MAP_UPDATE_ELEM = 2, PROG_LOAD = 5, OBJ_PIN = 6, OBJ_GET = 7 };
enum { TYPE_ARRAY = 2 };

static unsigned char attr[144];

static long bpf(int cmd, const void *prefix, size_t len)
{
	memset(attr, 0, sizeof(attr));
	memcpy(attr, prefix, len);
	return syscall(NR_BPF, cmd, attr, sizeof(attr));
}

struct create_attr {
	unsigned int map_type, key_size, value_size, max_entries, map_flags;
};
struct elem_attr {
	unsigned int map_fd, pad;
	unsigned long long key, value, flags;
};
struct obj_attr {
	unsigned long long pathname;
	unsigned int bpf_fd, file_flags;
};

static long pin(long fd, const char *path)
{
	struct obj_attr a = {(unsigned long)path, (unsigned int)fd, 0};
	return bpf(OBJ_PIN, &a, sizeof(a));
}

static long get(const char *path)
{
	struct obj_attr a = {(unsigned long)path, 0, 0};
	return bpf(OBJ_GET, &a, sizeof(a));
}

// The root's permission bits, from stat64's mode word at offset 16.
static unsigned int mode_of(const char *path)
{
	unsigned int st[26];
	if (syscall(NR_STAT64, path, st) != 0)
		return 0;
	return st[4] & 07777;
}

static char *find(char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (!strncmp(hay, needle, n))
			return hay;
	return 0;
}

// Whether /proc/mounts has the line for the instance with its option.
static int mounts_line_ok(void)
{
	static char buf[4096];
	long fd = syscall(NR_OPEN, "/proc/mounts", 0, 0);
	if (fd < 0)
		return 0;
	long n = 0, r;
	while (n < (long)sizeof(buf) - 1 && (r = read((int)fd, buf + n, sizeof(buf) - 1 - (size_t)n)) > 0)
		n += r;
	close((int)fd);
	buf[n < 0 ? 0 : n] = 0;
	char *line = find(buf, "bpf /sys/fs/bpf bpf ");
	if (!line)
		return 0;
	char *end = find(line, "\n");
	if (end)
		*end = 0;
	return find(line, ",mode=700 ") != 0;
}

// The mode in octal (the library's printf has no %o).
static const char *octal(unsigned int v)
{
	static char out[12];
	int i = 11;
	out[i] = 0;
	do {
		out[--i] = (char)('0' + (v & 7));
		v >>= 3;
	} while (v && i > 0);
	return out + i;
}

int main(void)
{
	long dir = syscall(NR_OPEN, "/sys/fs/bpf", 0, 0);
	if (dir < 0) {
		printf("bpffs: no /sys/fs/bpf (%ld) FAILED\n", dir);
		return 1;
	}
	close((int)dir);
	long r = syscall(NR_MOUNT, "bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700");
	if (r != 0) {
		printf("bpffs: mount %ld FAILED\n", r);
		return 1;
	}
	unsigned int mode = mode_of("/sys/fs/bpf");
	int mounts_ok = mounts_line_ok();

	struct create_attr ca = {TYPE_ARRAY, 4, 8, 4, 0};
	long map = bpf(MAP_CREATE, &ca, sizeof(ca));
	unsigned int key = 2;
	unsigned long long value = 0x1122334455667788ULL, back = 0;
	struct elem_attr ea = {(unsigned int)map, 0, (unsigned long)&key, (unsigned long)&value, 0};
	int pin_ok = map >= 0 && bpf(MAP_UPDATE_ELEM, &ea, sizeof(ea)) == 0 && pin(map, "/sys/fs/bpf/map") == 0;
	close((int)map);
	// A pinned object is reached through the get command only.
	long as_file = syscall(NR_OPEN, "/sys/fs/bpf/map", 0, 0);
	long again = get("/sys/fs/bpf/map");
	struct elem_attr la = {(unsigned int)again, 0, (unsigned long)&key, (unsigned long)&back, 0};
	int get_ok = as_file == -5 && again >= 0 && bpf(MAP_LOOKUP_ELEM, &la, sizeof(la)) == 0 && back == value;
	if (again >= 0)
		close((int)again);
	int unlink_ok = syscall(NR_UNLINK, "/sys/fs/bpf/map") == 0 && get("/sys/fs/bpf/map") == -2;
	// No program can be shown safe yet, so none loads to be pinned.
	printf("bpffs: open of a pin %ld, mounts line %s, unlink %s\n", as_file, mounts_ok ? "ok" : "FAILED",
	       unlink_ok ? "ok" : "FAILED");
	syscall(NR_UMOUNT2, "/sys/fs/bpf", 0);
	printf("bpffs: pin %s, get %s, mode %s\n", pin_ok ? "ok" : "FAILED", get_ok ? "ok" : "FAILED", octal(mode));
	return pin_ok && get_ok && mounts_ok && unlink_ok && mode == 01700 ? 0 : 1;
}
