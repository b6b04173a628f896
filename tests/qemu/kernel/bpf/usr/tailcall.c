// Tail calls through a program array filled from user space: a socket
// filter calling slot 0 returns what the program stored there returns, a
// program calling itself through slot 1 runs 34 times (33 tail calls) and
// then goes on after its call, a program of another type is refused, and
// an emptied slot lets the call fall through. Each run is a test run on a
// small packet.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_BPF 361

enum {
	MAP_CREATE = 0,
	MAP_LOOKUP_ELEM = 1,
	MAP_UPDATE_ELEM = 2,
	MAP_DELETE_ELEM = 3,
	PROG_LOAD = 5,
	PROG_TEST_RUN = 10,
};
#define TYPE_SOCKET_FILTER 1
#define TYPE_SCHED_CLS 3
#define MAP_ARRAY 2
#define MAP_PROG_ARRAY 3
// Source register of a 64-bit load that names a map by descriptor.
#define PSEUDO_MAP_FD 1
#define HELPER_MAP_LOOKUP 1
#define HELPER_TAIL_CALL 12

static unsigned char attr[144];

static unsigned int word(unsigned int off)
{
	unsigned int v;
	memcpy(&v, attr + off, 4);
	return v;
}

static void set_word(unsigned int off, unsigned int v) { memcpy(attr + off, &v, 4); }

static void set_ptr(unsigned int off, const void *p)
{
	unsigned long long v = (unsigned long)p;
	memcpy(attr + off, &v, 8);
}

static long bpf(int cmd) { return syscall(NR_BPF, cmd, attr, sizeof(attr)); }

// One instruction: operation, destination and source registers, offset, immediate.
struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

static long map_create(unsigned int type, unsigned int max_entries)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, type);
	set_word(4, 4);
	set_word(8, 4);
	set_word(12, max_entries);
	return bpf(MAP_CREATE);
}

static long elem(int cmd, long map, unsigned int key, void *value)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)map);
	set_ptr(8, &key);
	set_ptr(16, value);
	return bpf(cmd);
}

static long store(long map, unsigned int key, long prog)
{
	unsigned int fd = (unsigned int)prog;
	return elem(MAP_UPDATE_ELEM, map, key, &fd);
}

static char load_log[2048];

static long load(unsigned int type, const struct insn *prog, unsigned int count)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, type);
	set_word(4, count);
	set_ptr(8, prog);
	load_log[0] = 0;
	set_word(24, 1);
	set_word(28, sizeof(load_log));
	set_ptr(32, load_log);
	long fd = bpf(PROG_LOAD);
	if (fd < 0)
		printf("tailcall: load of type %u refused %ld: %s\n", type, fd, load_log);
	return fd;
}

// A test run on a 60-byte IPv4 frame: the program's return value, or -1.
static long run(long prog)
{
	static unsigned char pkt[60], out[64];
	memset(pkt, 0, sizeof(pkt));
	pkt[12] = 0x08;
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)prog);
	set_word(8, sizeof(pkt));
	set_word(12, sizeof(out));
	set_ptr(16, pkt);
	set_ptr(24, out);
	long r = bpf(PROG_TEST_RUN);
	if (r) {
		printf("tailcall: test run %ld\n", r);
		return -1;
	}
	return (long)word(4);
}

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

int main(void)
{
	int failed = 0;
	long progs = map_create(MAP_PROG_ARRAY, 2), counter = map_create(MAP_ARRAY, 1);
	if (progs < 0 || counter < 0) {
		printf("tailcall: maps refused %ld %ld\n", progs, counter);
		return 1;
	}

	// r2 = progs; r3 = 0; tail call (r1 still the context); r0 = 99; exit.
	struct insn caller[] = {
		{ 0x18, 0x20 | PSEUDO_MAP_FD, 0, (int)progs },
		{ 0x00, 0x00, 0, 0 },
		{ 0xb7, 0x30, 0, 0 },
		{ 0x85, 0x00, 0, HELPER_TAIL_CALL },
		{ 0xb7, 0x00, 0, 99 },
		{ 0x95, 0x00, 0, 0 },
	};
	struct insn seven[] = {
		{ 0xb7, 0x00, 0, 7 },
		{ 0x95, 0x00, 0, 0 },
	};
	// Counts its runs in the counter array's element 0, then tail-calls
	// slot 1 (itself); once no more tail calls are allowed, returns 1.
	struct insn chain[] = {
		{ 0xbf, 0x61, 0, 0 },
		{ 0x62, 0xa0, -4, 0 },
		{ 0xbf, 0x2a, 0, 0 },
		{ 0x07, 0x20, 0, -4 },
		{ 0x18, 0x10 | PSEUDO_MAP_FD, 0, (int)counter },
		{ 0x00, 0x00, 0, 0 },
		{ 0x85, 0x00, 0, HELPER_MAP_LOOKUP },
		{ 0x15, 0x00, 3, 0 },
		{ 0x61, 0x10, 0, 0 },
		{ 0x07, 0x10, 0, 1 },
		{ 0x63, 0x01, 0, 0 },
		{ 0xbf, 0x16, 0, 0 },
		{ 0x18, 0x20 | PSEUDO_MAP_FD, 0, (int)progs },
		{ 0x00, 0x00, 0, 0 },
		{ 0xb7, 0x30, 0, 1 },
		{ 0x85, 0x00, 0, HELPER_TAIL_CALL },
		{ 0xb7, 0x00, 0, 1 },
		{ 0x95, 0x00, 0, 0 },
	};
	struct insn ret0[] = {
		{ 0xb7, 0x00, 0, 0 },
		{ 0x95, 0x00, 0, 0 },
	};

	// Loading the caller makes socket filters the array's owner.
	long call = load(TYPE_SOCKET_FILTER, caller, COUNT(caller));
	long target = load(TYPE_SOCKET_FILTER, seven, COUNT(seven));
	long self = load(TYPE_SOCKET_FILTER, chain, COUNT(chain));
	long other = load(TYPE_SCHED_CLS, ret0, COUNT(ret0));
	if (call < 0 || target < 0 || self < 0 || other < 0)
		return 1;

	long empty = run(call);
	long stored = store(progs, 0, target);
	long r0 = run(call);
	printf("tailcall: empty slot r0=%ld, store %ld, r0=%ld\n", empty, stored, r0);
	if (empty != 99 || stored || r0 != 7)
		failed = 1;

	unsigned int runs = 0, key0 = 0;
	long chained = store(progs, 1, self);
	r0 = run(self);
	long looked = elem(MAP_LOOKUP_ELEM, counter, key0, &runs);
	printf("tailcall: chain store %ld, %u runs, r0=%ld\n", chained, runs, r0);
	if (chained || looked || runs != 34 || r0 != 1)
		failed = 1;

	long refused = store(progs, 0, other);
	r0 = run(call);
	printf("tailcall: other type %ld, slot kept r0=%ld\n", refused, r0);
	if (refused != -22 || r0 != 7)
		failed = 1;

	long deleted = elem(MAP_DELETE_ELEM, progs, 0, 0);
	r0 = run(call);
	printf("tailcall: delete %ld, r0=%ld\n", deleted, r0);
	if (deleted || r0 != 99)
		failed = 1;

	printf(failed ? "tailcall: FAILED\n" : "tailcall: ok\n");
	return failed;
}
