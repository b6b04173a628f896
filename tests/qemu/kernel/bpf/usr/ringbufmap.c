// Ring buffers through bpf(), mmap and poll as user space sees them. A
// kernel-producer buffer lets its consumer page alone be mapped writable
// and nothing past the data's second mapping; a user-producer buffer keeps
// its consumer page read-only, and a word written through the first
// mapping of its data reads back through the second. Poll tells an empty
// buffer has nothing to read and a user buffer has room. Then programs:
// a syscall program writes three records with bpf_ringbuf_output, which
// are read in order from the mapped data after a readable poll, and
// another formats an address, a negative and a hexadecimal number into an
// array value with bpf_snprintf. Prints "ringbuf-map: ok" when all agree;
// each mismatch is named.
#include <ulib/check.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_BPF 361
#define NR_MMAP 90
#define NR_MUNMAP 91
#define PAGE 4096
#define PROT_READ 1
#define PROT_RW 3
#define MAP_SHARED 1

enum { MAP_CREATE = 0, MAP_LOOKUP_ELEM = 1, MAP_UPDATE_ELEM = 2, PROG_LOAD = 5, PROG_TEST_RUN = 10, MAP_FREEZE = 22 };
enum { TYPE_ARRAY = 2, TYPE_RINGBUF = 27, TYPE_USER_RINGBUF = 31 };
#define PROG_SYSCALL 31
// Syscall programs load only as sleepable.
#define F_SLEEPABLE 0x10
// Programs may only read the map; the format string must be there.
#define RDONLY_PROG 0x80
#define BUSY_BIT 0x80000000u

struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

static unsigned char attr[144];

static long bpf(int cmd) { return syscall(NR_BPF, cmd, attr, sizeof(attr)); }

static void set_ptr(unsigned int off, const void *p)
{
	unsigned long long v = (unsigned long)p;
	memcpy(attr + off, &v, 8);
}

static long create_map(unsigned int type, unsigned int key, unsigned int value, unsigned int max_entries,
		       unsigned int flags)
{
	unsigned int a[5] = {type, key, value, max_entries, flags};
	memset(attr, 0, sizeof(attr));
	memcpy(attr, a, sizeof(a));
	return bpf(MAP_CREATE);
}

static long create(unsigned int type, unsigned int max_entries) { return create_map(type, 0, 0, max_entries, 0); }

// Element 0 of an array map read or written (cmd).
static long element(int cmd, long fd, void *value)
{
	static unsigned int key;
	memset(attr, 0, sizeof(attr));
	memcpy(attr, &fd, 4);
	set_ptr(8, &key);
	set_ptr(16, value);
	return bpf(cmd);
}

// Loads a syscall program and runs it once: its R0, or the failing step's error.
static long load_and_run(const struct insn *prog, unsigned int n)
{
	static char log[4096];
	memset(attr, 0, sizeof(attr));
	unsigned int a[2] = {PROG_SYSCALL, n};
	memcpy(attr, a, sizeof(a));
	set_ptr(8, prog);
	unsigned int level[2] = {1, sizeof(log)};
	memcpy(attr + 24, level, sizeof(level));
	set_ptr(32, log);
	unsigned int flags = F_SLEEPABLE;
	memcpy(attr + 44, &flags, 4);
	long fd = bpf(PROG_LOAD);
	if (fd < 0) {
		printf("ringbuf-map: load %ld: %s\n", fd, log);
		return fd;
	}
	memset(attr, 0, sizeof(attr));
	memcpy(attr, &fd, 4);
	long err = bpf(PROG_TEST_RUN);
	unsigned int r0;
	memcpy(&r0, attr + 4, 4);
	close((int)fd);
	return err ? err : (long)(int)r0;
}

// The mapping's address, or the error as a small negative number.
static long map(long fd, unsigned long pages, int prot, unsigned long page_off)
{
	return syscall(NR_MMAP, 0, pages * PAGE, prot, MAP_SHARED, fd, page_off * PAGE);
}

static int failed(long addr) { return addr < 0 && addr > -4096; }

// Maps when it succeeds, so that every case starts from no mapping.
static long try_map(long fd, unsigned long pages, int prot, unsigned long page_off)
{
	long addr = map(fd, pages, prot, page_off);
	if (failed(addr))
		return addr;
	syscall(NR_MUNMAP, addr, pages * PAGE);
	return 0;
}

static short poll_one(long fd, short events)
{
	struct pollfd p = {(int)fd, events, 0};
	long n = poll(&p, 1, 0);
	return n < 0 ? (short)n : p.revents;
}

static void kernel_producer(void)
{
	check("a 6144-byte ring", create(TYPE_RINGBUF, 6144), -22);
	long fd = create(TYPE_RINGBUF, PAGE);
	check("a 4096-byte ring", fd >= 0, 1);
	if (fd < 0)
		return;
	check("the consumer page writable", try_map(fd, 1, PROT_RW, 0), 0);
	check("two pages writable from the consumer page", try_map(fd, 2, PROT_RW, 0), -1);
	check("the producer page writable", try_map(fd, 1, PROT_RW, 1), -1);
	check("producer page and data twice, read-only", try_map(fd, 3, PROT_READ, 1), 0);
	check("a page past the second data mapping", try_map(fd, 4, PROT_READ, 1), -22);
	check("poll of an empty ring", poll_one(fd, POLLIN), 0);
	close((int)fd);
}

static void user_producer(void)
{
	long fd = create(TYPE_USER_RINGBUF, PAGE);
	check("a 4096-byte user ring", fd >= 0, 1);
	if (fd < 0)
		return;
	check("the user ring's consumer page writable", try_map(fd, 1, PROT_RW, 0), -1);
	check("the user ring's consumer page read-only", try_map(fd, 1, PROT_READ, 0), 0);
	long addr = map(fd, 3, PROT_RW, 1);
	check("producer page and data twice, writable", failed(addr) ? addr : 0, 0);
	if (!failed(addr)) {
		volatile unsigned int *data = (volatile unsigned int *)(addr + PAGE);
		data[0] = 0x5a17c0deu;
		data[PAGE / 4 - 1] = 0x0ddba11u;
		check("the first data word through the second mapping", data[PAGE / 4] == 0x5a17c0deu, 1);
		check("the second mapping's last word is the first's", data[2 * PAGE / 4 - 1] == 0x0ddba11u, 1);
		syscall(NR_MUNMAP, addr, 3 * PAGE);
	}
	check("poll of an empty user ring", poll_one(fd, POLLOUT), POLLOUT);
	close((int)fd);
}

// Three records of 8 bytes through bpf_ringbuf_output, then read as a user consumer does.
static void program_records(void)
{
	long fd = create(TYPE_RINGBUF, PAGE);
	long cons_addr = fd >= 0 ? map(fd, 1, PROT_RW, 0) : -1, prod_addr = fd >= 0 ? map(fd, 3, PROT_READ, 1) : -1;
	if (fd < 0 || failed(cons_addr) || failed(prod_addr)) {
		check("a mapped ring for records", 0, 1);
		return;
	}
	struct insn prog[40];
	int n = 0;
	prog[n++] = (struct insn){0x18, 0x61, 0, (int)fd};
	prog[n++] = (struct insn){0, 0, 0, 0};
	prog[n++] = (struct insn){0xb7, 0x70, 0, 0};
	for (int k = 0; k < 3; k++) {
		prog[n++] = (struct insn){0x7a, 0xa0, -8, 0x11110000 + k};
		prog[n++] = (struct insn){0xbf, 0x16, 0, 0};
		prog[n++] = (struct insn){0xbf, 0x2a, 0, 0};
		prog[n++] = (struct insn){0x07, 0x20, 0, -8};
		prog[n++] = (struct insn){0xb7, 0x30, 0, 8};
		prog[n++] = (struct insn){0xb7, 0x40, 0, 0};
		prog[n++] = (struct insn){0x85, 0, 0, 130};
		prog[n++] = (struct insn){0x0f, 0x70, 0, 0};
	}
	prog[n++] = (struct insn){0xbf, 0x07, 0, 0};
	prog[n++] = (struct insn){0x95, 0, 0, 0};
	check("three outputs", load_and_run(prog, (unsigned int)n), 0);

	volatile unsigned long *cons = (volatile unsigned long *)cons_addr;
	volatile unsigned long *prod = (volatile unsigned long *)prod_addr;
	const unsigned char *data = (const unsigned char *)(prod_addr + PAGE);
	int readable = (poll_one(fd, POLLIN) & POLLIN) != 0, records = 0, in_order = 1;
	while (*cons < *prod) {
		const unsigned char *h = data + (*cons & (PAGE - 1));
		unsigned int len;
		memcpy(&len, h, 4);
		if (len & BUSY_BIT)
			break;
		unsigned long long sample;
		memcpy(&sample, h + 8, 8);
		in_order &= len == 8 && sample == 0x11110000ull + (unsigned int)records;
		records++;
		*cons += 8 + ((len + 7) & ~7u);
	}
	int drained = poll_one(fd, POLLIN) == 0;
	check("records in order", in_order, 1);
	check("poll once drained", drained, 1);
	printf("ringbuf: %d records, poll %s\n", records, readable && drained ? "ok" : "FAILED");
	check("records", records, 3);
	syscall(NR_MUNMAP, cons_addr, PAGE);
	syscall(NR_MUNMAP, prod_addr, 3 * PAGE);
	close((int)fd);
}

// An address, a negative and a hexadecimal number formatted into an array value.
static void program_snprintf(void)
{
	// The format at 0 and the address's bytes at 32 of a frozen read-only value.
	static unsigned char consts[48] = "%pI4 %d 0x%x";
	static const unsigned char ip[4] = {10, 0, 0, 1};
	memcpy(consts + 32, ip, 4);
	long fmt = create_map(TYPE_ARRAY, 4, sizeof(consts), 1, RDONLY_PROG), out = create_map(TYPE_ARRAY, 4, 64, 1, 0);
	long put = fmt >= 0 ? element(MAP_UPDATE_ELEM, fmt, consts) : fmt;
	memset(attr, 0, sizeof(attr));
	memcpy(attr, &fmt, 4);
	long frozen = bpf(MAP_FREEZE);
	if (fmt < 0 || out < 0 || put || frozen) {
		printf("ringbuf-map: snprintf maps %ld %ld %ld %ld\n", fmt, out, put, frozen);
		check_failed++;
		return;
	}
	// data: the address's pointer, -5, 0x1f at fp-24; snprintf(out, 64, fmt, data, 24)
	const struct insn prog[] = {
		{0x18, 0x22, 0, (int)fmt}, {0, 0, 0, 32}, {0x7b, 0xa2, -24, 0}, {0x7a, 0xa0, -16, -5},
		{0x7a, 0xa0, -8, 0x1f}, {0x18, 0x12, 0, (int)out}, {0, 0, 0, 0}, {0xb7, 0x20, 0, 64},
		{0x18, 0x32, 0, (int)fmt}, {0, 0, 0, 0}, {0xbf, 0x4a, 0, 0}, {0x07, 0x40, 0, -24},
		{0xb7, 0x50, 0, 24}, {0x85, 0, 0, 165}, {0x95, 0, 0, 0},
	};
	long len = load_and_run(prog, sizeof(prog) / sizeof(prog[0]));
	char value[64] = "";
	check("read back", element(MAP_LOOKUP_ELEM, out, value), 0);
	value[63] = 0;
	printf("snprintf: %s\n", value);
	check_text("formatted", value, "10.0.0.1 -5 0x1f");
	check("length with the end", len, (long)strlen(value) + 1);
	close((int)fmt);
	close((int)out);
}

int main(void)
{
	kernel_producer();
	user_producer();
	program_records();
	program_snprintf();
	if (!check_failed)
		printf("ringbuf-map: ok\n");
	return check_failed ? 1 : 0;
}
