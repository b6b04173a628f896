// A map's view in the BPF file system, printed by type: an array map whose
// key is an int and whose value is a struct of two ints holds {1, 0} at
// index 0; pinned, its file shows each element as "index: value". Prints
// "btfshow: ok" when the element line is "0: {1,0,}".
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Builds a small type blob by hand, loads it and names its type ids in a new map, so that the
// kernel can print elements by field. After the mount, each step in main needs the result of the
// one before; when that failed, the step is skipped and its result set to -1, so the printed
// numbers show where the chain broke. The pinned file is then read as text and searched for the
// element line.
#define NR_OPEN 5
#define NR_UNLINK 10
#define NR_MOUNT 21
#define NR_UMOUNT2 52
#define NR_BPF 361

enum { MAP_CREATE = 0, MAP_UPDATE_ELEM = 2, OBJ_PIN = 6, BTF_LOAD = 18 };
enum { TYPE_ARRAY = 2 };

static unsigned char attr[144];

static long bpf(int cmd, const void *prefix, size_t len)
{
	memset(attr, 0, sizeof(attr));
	memcpy(attr, prefix, len);
	return syscall(NR_BPF, cmd, attr, sizeof(attr));
}

// Type information in the machine's order: [1] int, [2] struct pair {int a; int b;}.
static const char strings[] = "\0int\0pair\0a\0b";
// Byte offsets into strings: the leading NUL is 0, "int" fills 1 to 3 and its NUL 4, so "pair"
// starts at 5.
enum { S_INT = 1, S_PAIR = 5, S_A = 10, S_B = 12 };
// The second word of a type holds its kind from bit 24 up and, for the struct, the member count 2
// below. A member is name, type id and bit offset: b is at bit 32, after the 4 bytes of a.
static const unsigned int types[] = {
	S_INT, 1u << 24, 4, 1u << 24 | 32,
	S_PAIR, 4u << 24 | 2, 8, S_A, 1, 0, S_B, 1, 32,
};
static unsigned char blob[24 + sizeof(types) + sizeof(strings)];

static long load_btf(void)
{
	unsigned short magic = 0xeb9f;
	// Section offsets count from the end of the 24-byte header: types at 0 for 52 bytes, strings
	// at 52, which is byte 76 of the blob.
	unsigned int hdr[5] = {24, 0, sizeof(types), sizeof(types), sizeof(strings)};
	memcpy(blob, &magic, 2);
	blob[2] = 1;
	blob[3] = 0;
	memcpy(blob + 4, hdr, sizeof(hdr));
	memcpy(blob + 24, types, sizeof(types));
	memcpy(blob + 24 + sizeof(types), strings, sizeof(strings));
	struct {
		unsigned long long btf, log_buf;
		unsigned int btf_size, log_size, log_level;
	} a = {(unsigned long)blob, 0, sizeof(blob), 0, 0};
	return bpf(BTF_LOAD, &a, sizeof(a));
}

struct create_attr {
	unsigned int map_type, key_size, value_size, max_entries, map_flags, inner_map_fd, numa_node;
	char map_name[16];
	unsigned int map_ifindex, btf_fd, btf_key_type_id, btf_value_type_id;
};
struct elem_attr {
	unsigned int map_fd, pad;
	unsigned long long key, value, flags;
};
struct obj_attr {
	unsigned long long pathname;
	unsigned int bpf_fd, file_flags;
};

static char *find(char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (!strncmp(hay, needle, n))
			return hay;
	return 0;
}

int main(void)
{
	long r = syscall(NR_MOUNT, "bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700");
	if (r != 0) {
		printf("btfshow: mount %ld FAILED\n", r);
		return 1;
	}
	long btf = load_btf();
	struct create_attr ca = {TYPE_ARRAY, 4, 8, 2, 0, 0, 0, "pairs", 0, (unsigned int)btf, 1, 2};
	long map = btf >= 0 ? bpf(MAP_CREATE, &ca, sizeof(ca)) : -1;
	unsigned int key = 0;
	int value[2] = {1, 0};
	struct elem_attr ea = {(unsigned int)map, 0, (unsigned long)&key, (unsigned long)value, 0};
	long upd = map >= 0 ? bpf(MAP_UPDATE_ELEM, &ea, sizeof(ea)) : -1;
	struct obj_attr pa = {(unsigned long)"/sys/fs/bpf/pairs", (unsigned int)map, 0};
	long pin = upd == 0 ? bpf(OBJ_PIN, &pa, sizeof(pa)) : -1;
	printf("btfshow: btf %ld map %ld update %ld pin %ld\n", btf, map, upd, pin);

	static char view[4096];
	long n = 0;
	long fd = pin == 0 ? syscall(NR_OPEN, "/sys/fs/bpf/pairs", 0, 0) : -1;
	if (fd >= 0) {
		long got;
		// One read may return only part of the text, so reading goes on until the end or an error;
		// one byte stays free for the terminator.
		while (n < (long)sizeof(view) - 1 && (got = read((int)fd, view + n, sizeof(view) - 1 - (size_t)n)) > 0)
			n += got;
		close((int)fd);
	}
	view[n < 0 ? 0 : n] = 0;
	// The newline ties the match to the start of a line; line + 1 below steps over it.
	char *line = find(view, "\n0: ");
	char *end = line ? find(line + 1, "\n") : 0;
	if (end)
		*end = 0;
	printf("btfshow: open %ld, element line \"%s\"\n", fd, line ? line + 1 : "");
	int ok = line && !strcmp(line + 1, "0: {1,0,}");
	if (pin == 0)
		syscall(NR_UNLINK, "/sys/fs/bpf/pairs");
	syscall(NR_UMOUNT2, "/sys/fs/bpf", 0);
	printf(ok ? "btfshow: ok\n" : "btfshow: FAILED\n");
	return ok ? 0 : 1;
}
