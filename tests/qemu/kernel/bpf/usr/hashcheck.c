// Hash maps as a program sees them: an LRU hash of 4 entries keeps 4
// after 10 inserts, and batch lookups of 7 at a time walk a hash of 100
// elements once each. Prints "hash: lru 4, batch 100" when both hold.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Fills the shared attr record by byte offset, issues a bpf command, and for batches reads the
// element count back from the same record. Two maps are tested in turn: the LRU one is counted by
// walking its keys, the plain one is read in batches whose keys and values are checked against
// what was inserted. Both walks have an upper limit, so a cursor that never reaches the end cannot
// hang the test.
#define NR_BPF 361
#define BPF_MAP_CREATE 0
#define BPF_MAP_UPDATE_ELEM 2
#define BPF_MAP_GET_NEXT_KEY 4
#define BPF_MAP_LOOKUP_BATCH 24
#define BPF_MAP_TYPE_HASH 1
#define BPF_MAP_TYPE_LRU_HASH 9
#define ENOENT 2

static unsigned char attr[144];

// The record's words are big-endian; a pointer fills the low half of its 64-bit word.
static void put32(unsigned int off, unsigned int v)
{
	attr[off] = (unsigned char)(v >> 24);
	attr[off + 1] = (unsigned char)(v >> 16);
	attr[off + 2] = (unsigned char)(v >> 8);
	attr[off + 3] = (unsigned char)v;
}
static void put_ptr(unsigned int off, const void *p)
{
	put32(off, 0);
	put32(off + 4, (unsigned int)(unsigned long)p);
}
static unsigned int get32(unsigned int off)
{
	return (unsigned int)attr[off] << 24 | (unsigned int)attr[off + 1] << 16 | (unsigned int)attr[off + 2] << 8 |
	       attr[off + 3];
}

static long bpf(int cmd) { return syscall(NR_BPF, cmd, attr, sizeof(attr)); }

static long create(unsigned int type, unsigned int max)
{
	memset(attr, 0, sizeof(attr));
	put32(0, type);
	put32(4, 4);
	put32(8, 4);
	put32(12, max);
	return bpf(BPF_MAP_CREATE);
}

static long update(long fd, unsigned int key, unsigned int value)
{
	memset(attr, 0, sizeof(attr));
	put32(0, (unsigned int)fd);
	put_ptr(8, &key);
	put_ptr(16, &value);
	return bpf(BPF_MAP_UPDATE_ELEM);
}

// The first call passes a null key, which asks for the first one; later calls pass the key last
// returned. Any error ends the count, normally ENOENT after the last key: 4 elements take 5 calls.
static int count_keys(long fd)
{
	unsigned int key = 0, next = 0;
	int n = 0;
	for (;;) {
		memset(attr, 0, sizeof(attr));
		put32(0, (unsigned int)fd);
		if (n)
			put_ptr(8, &key);
		put_ptr(16, &next);
		if (bpf(BPF_MAP_GET_NEXT_KEY) || n > 1000)
			return n;
		key = next;
		n++;
	}
}

int main(void)
{
	static unsigned int keys[7], values[7];
	static unsigned char seen[100];
	unsigned int in = 0, out = 0;
	int failed = 0, lru = -1, batch = 0, first = 1;

	long lfd = create(BPF_MAP_TYPE_LRU_HASH, 4);
	if (lfd < 0) {
		printf("hash: lru create %ld\n", lfd);
		failed = 1;
	} else {
		for (unsigned int k = 0; k < 10; k++)
			if (update(lfd, k, k * 3))
				failed = 1;
		lru = count_keys(lfd);
	}

	long hfd = create(BPF_MAP_TYPE_HASH, 128);
	if (hfd < 0) {
		printf("hash: create %ld\n", hfd);
		return 1;
	}
	for (unsigned int k = 0; k < 100; k++)
		if (update(hfd, k, k + 1000))
			failed = 1;
	// Full batches would need 15 rounds, 14 of 7 and one of 2; the limit leaves room for shorter
	// ones.
	for (int round = 0; round < 100; round++) {
		memset(attr, 0, sizeof(attr));
		if (!first)
			put_ptr(0, &in);
		put_ptr(8, &out);
		put_ptr(16, keys);
		put_ptr(24, values);
		// This word is the room for elements on the way in and the number returned on the way out,
		// so it is set again each round.
		put32(32, 7);
		put32(36, (unsigned int)hfd);
		long r = bpf(BPF_MAP_LOOKUP_BATCH);
		unsigned int got = get32(32);
		if ((r && r != -ENOENT) || got > 7) {
			printf("hash: batch %ld count %u\n", r, got);
			failed = 1;
			break;
		}
		for (unsigned int i = 0; i < got; i++) {
			// The range test comes first because the key then indexes seen, which catches an
			// element returned twice.
			if (keys[i] >= 100 || seen[keys[i]] || values[i] != keys[i] + 1000)
				failed = 1;
			else
				seen[keys[i]] = 1, batch++;
		}
		// ENOENT marks the end of the map but can come with a last partial batch, so it is tested
		// only after the elements are counted.
		if (r == -ENOENT)
			break;
		in = out;
		first = 0;
	}
	if (lru != 4 || batch != 100)
		failed = 1;
	printf("hash: lru %d, batch %d\n", lru, batch);
	printf(failed ? "hash: FAILED\n" : "hash: ok\n");
	return failed;
}
