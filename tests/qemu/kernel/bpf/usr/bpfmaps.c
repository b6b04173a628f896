// Maps through bpf() as a program sees them: a memory-mapped array whose
// element written through the mapping is what a lookup returns (and the
// other way round), a queue of two refusing a third push until told to
// overwrite, and a prefix trie answering with its longest stored prefix.
// Prints "maps: mmap ok, queue 2 3, lpm 16 8 none" when all agree.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_BPF 361
#define NR_MMAP 90
#define NR_MUNMAP 91

enum { MAP_CREATE = 0, MAP_LOOKUP_ELEM = 1, MAP_UPDATE_ELEM = 2, MAP_LOOKUP_AND_DELETE_ELEM = 21 };
enum { TYPE_ARRAY = 2, TYPE_LPM_TRIE = 11, TYPE_QUEUE = 22 };
#define F_NO_PREALLOC 0x1
#define F_MMAPABLE 0x400
#define PROT_RW 3
#define MAP_SHARED 1

// The record's creation and element prefixes, in the machine's order.
struct create_attr {
	unsigned int map_type, key_size, value_size, max_entries, map_flags;
};
struct elem_attr {
	unsigned int map_fd, pad;
	unsigned long long key, value, flags;
};

static unsigned char attr[144];

static long bpf(int cmd, const void *prefix, size_t len)
{
	memset(attr, 0, sizeof(attr));
	memcpy(attr, prefix, len);
	return syscall(NR_BPF, cmd, attr, sizeof(attr));
}

static long create(unsigned int type, unsigned int key_size, unsigned int value_size, unsigned int max,
		   unsigned int flags)
{
	struct create_attr a = {type, key_size, value_size, max, flags};
	return bpf(MAP_CREATE, &a, sizeof(a));
}

static long elem(int cmd, long fd, const void *key, void *value, unsigned long long flags)
{
	struct elem_attr a = {(unsigned int)fd, 0, (unsigned long)key, (unsigned long)value, flags};
	return bpf(cmd, &a, sizeof(a));
}

static int check_mmap(void)
{
	long fd = create(TYPE_ARRAY, 4, 8, 3, F_MMAPABLE);
	if (fd < 0)
		return 0;
	long addr = syscall(NR_MMAP, 0, 4096, PROT_RW, MAP_SHARED, fd, 0);
	if (addr < 0 && addr > -4096)
		return 0;
	volatile unsigned long long *elems = (volatile unsigned long long *)addr;
	elems[1] = 0x1122334455667788ULL;
	unsigned int key = 1;
	unsigned long long v = 0;
	int ok = elem(MAP_LOOKUP_ELEM, fd, &key, &v, 0) == 0 && v == 0x1122334455667788ULL;
	key = 2;
	v = 0xa5a5a5a5deadbeefULL;
	ok = ok && elem(MAP_UPDATE_ELEM, fd, &key, &v, 0) == 0 && elems[2] == 0xa5a5a5a5deadbeefULL;
	// A second page lies past the three elements.
	long two = syscall(NR_MMAP, 0, 8192, PROT_RW, MAP_SHARED, fd, 0);
	ok = ok && two == -22;
	syscall(NR_MUNMAP, addr, 4096);
	close((int)fd);
	return ok;
}

static int check_queue(unsigned int *first, unsigned int *second)
{
	long fd = create(TYPE_QUEUE, 0, 4, 2, 0);
	if (fd < 0)
		return 0;
	unsigned int v;
	int ok = 1;
	for (v = 1; v <= 2; v++)
		ok = ok && elem(MAP_UPDATE_ELEM, fd, 0, &v, 0) == 0;
	v = 3;
	ok = ok && elem(MAP_UPDATE_ELEM, fd, 0, &v, 0) == -7;
	ok = ok && elem(MAP_UPDATE_ELEM, fd, 0, &v, 2) == 0;
	ok = ok && elem(MAP_LOOKUP_AND_DELETE_ELEM, fd, 0, first, 0) == 0;
	ok = ok && elem(MAP_LOOKUP_AND_DELETE_ELEM, fd, 0, second, 0) == 0;
	ok = ok && elem(MAP_LOOKUP_AND_DELETE_ELEM, fd, 0, &v, 0) == -2;
	close((int)fd);
	return ok;
}

struct trie_key {
	unsigned int prefixlen;
	unsigned char data[4];
};

// The value stored under the longest matching prefix, as text.
static const char *trie_answer(long fd, unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
	static char text[4][12];
	static int next;
	struct trie_key k = {32, {a, b, c, d}};
	unsigned int v;
	long r = elem(MAP_LOOKUP_ELEM, fd, &k, &v, 0);
	char *out = text[next++ % 4];
	if (r == -2)
		return "none";
	if (r)
		snprintf(out, sizeof(text[0]), "err%ld", r);
	else
		snprintf(out, sizeof(text[0]), "%u", v);
	return out;
}

int main(void)
{
	int mmap_ok = check_mmap();
	unsigned int first = 0, second = 0;
	int queue_ok = check_queue(&first, &second);

	const char *lpm[3] = {"-", "-", "-"};
	long trie = create(TYPE_LPM_TRIE, 8, 4, 16, F_NO_PREALLOC);
	if (trie >= 0) {
		struct trie_key k8 = {8, {10, 0, 0, 0}}, k16 = {16, {10, 1, 0, 0}};
		unsigned int v8 = 8, v16 = 16;
		if (elem(MAP_UPDATE_ELEM, trie, &k8, &v8, 0) == 0 && elem(MAP_UPDATE_ELEM, trie, &k16, &v16, 0) == 0) {
			lpm[0] = trie_answer(trie, 10, 1, 2, 3);
			lpm[1] = trie_answer(trie, 10, 2, 0, 0);
			lpm[2] = trie_answer(trie, 11, 0, 0, 0);
		}
		close((int)trie);
	}
	printf("maps: mmap %s, queue %u %u, lpm %s %s %s\n", mmap_ok ? "ok" : "FAILED", first, second, lpm[0], lpm[1],
	       lpm[2]);
	int ok = mmap_ok && queue_ok && first == 2 && second == 3 && !strcmp(lpm[0], "16") && !strcmp(lpm[1], "8") &&
		 !strcmp(lpm[2], "none");
	if (!queue_ok)
		printf("maps: queue FAILED\n");
	return ok ? 0 : 1;
}
