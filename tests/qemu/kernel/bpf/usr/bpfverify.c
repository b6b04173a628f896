// The verifier from a user program: a syscall-type program of register
// arithmetic loads and its test run returns what it computed; a loop of
// ten rounds loads and runs, its statistics line printed as logged; a jump
// to itself that never changes the state is reported as an endless loop;
// an ALU instruction with an offset is refused for its reserved field.
// Each refusal prints its error and the log line that gives the reason.
// Last, a program of three functions (one global) with function records
// naming the prototypes of a compiler-made blob (/etc/calls.btf) runs once
// in the interpreter and once compiled, with the same result.
// Then helpers: an array value (its type from /etc/locked.btf holds a spin
// lock) looked up, null-checked and counted under its lock, and 1 to 10
// summed by bpf_loop; and a ring-buffer reservation never submitted, which
// the load refuses for the reference it leaks.
// Last, targets: an extension of the compiled program's global function
// loads against it and is attached through a tracing link, the target then
// test-run; a kernel-function call is refused for the missing kernel type
// information, and a syscall program that may not sleep for its type.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_BPF 361

enum { MAP_CREATE = 0, MAP_LOOKUP_ELEM = 1, PROG_LOAD = 5, PROG_TEST_RUN = 10, OBJ_GET_INFO_BY_FD = 15, BTF_LOAD = 18,
       LINK_CREATE = 28 };
enum { MAP_ARRAY = 2, MAP_RINGBUF = 27 };
enum { KIND_INT = 1, KIND_STRUCT = 4, KIND_FUNC = 12 };
#define NR_OPEN 5
#define TYPE_SYSCALL 31
#define TYPE_EXT 28
// Sleepable: syscall programs may sleep.
#define F_SLEEPABLE 0x10
// Log levels: every walked instruction, or statistics only.
#define LOG_INSNS 1
#define LOG_STATS 4
// The verbose trace: the log is kept whole, successful or not.
#define LOG_VERBOSE 2

struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

static unsigned char attr[144];
static char log[65536];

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

// Fills the load attributes every program here shares.
static void prep(const struct insn *prog, unsigned int n, unsigned int level)
{
	memset(attr, 0, sizeof(attr));
	memset(log, 0, sizeof(log));
	set_word(0, TYPE_SYSCALL);
	set_word(4, n);
	set_ptr(8, prog);
	set_word(24, level);
	set_word(28, sizeof(log));
	set_ptr(32, log);
	set_word(44, F_SLEEPABLE);
}

static long load(const struct insn *prog, unsigned int n, unsigned int level)
{
	prep(prog, n, level);
	return bpf(PROG_LOAD);
}

// Statistics lines end every log that asked for them.
static int is_stats(const char *s)
{
	return !strncmp(s, "processed ", 10) || !strncmp(s, "verification time", 17) ||
	       !strncmp(s, "stack depth", 11);
}

// The log's last non-empty line before the statistics lines.
static const char *last_line(void)
{
	static char line[256];
	const char *start = log, *p = log, *prev = log;
	line[0] = 0;
	for (; *p; p++) {
		if (*p != '\n')
			continue;
		if (p > start && !is_stats(start)) {
			prev = start;
			size_t n = (size_t)(p - start) < sizeof(line) - 1 ? (size_t)(p - start) : sizeof(line) - 1;
			memcpy(line, prev, n);
			line[n] = 0;
		}
		start = p + 1;
	}
	return line;
}

static int contains(const char *s, const char *needle)
{
	size_t n = strlen(needle);
	for (; *s; s++)
		if (!strncmp(s, needle, n))
			return 1;
	return 0;
}

// The log's line that holds needle, or "".
static const char *line_with(const char *needle)
{
	static char line[256];
	const char *start = log;
	line[0] = 0;
	for (const char *p = log; *p; p++) {
		if (*p != '\n')
			continue;
		size_t n = (size_t)(p - start) < sizeof(line) - 1 ? (size_t)(p - start) : sizeof(line) - 1;
		memcpy(line, start, n);
		line[n] = 0;
		if (contains(line, needle))
			return line;
		start = p + 1;
	}
	line[0] = 0;
	return line;
}

// Runs a loaded program once: its R0, or ~0 when the run failed.
static unsigned int run_once(long fd)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)fd);
	long run = bpf(PROG_TEST_RUN);
	unsigned int r0 = word(4);
	close((int)fd);
	return run ? ~0U : r0;
}

// The id of the record of kind named name in a type blob of the machine's order, or 0.
static unsigned int type_id(const unsigned char *blob, unsigned int want, const char *name)
{
	unsigned int hdr_len, type_off, type_len, str_off;
	memcpy(&hdr_len, blob + 4, 4);
	memcpy(&type_off, blob + 8, 4);
	memcpy(&type_len, blob + 12, 4);
	memcpy(&str_off, blob + 16, 4);
	const unsigned char *t = blob + hdr_len + type_off, *end = t + type_len;
	const char *strs = (const char *)blob + hdr_len + str_off;
	for (unsigned int id = 1; t < end; id++) {
		unsigned int name_off, info;
		memcpy(&name_off, t, 4);
		memcpy(&info, t + 4, 4);
		unsigned int kind = (info >> 24) & 0x1f, vlen = info & 0xffff;
		if (kind == want && !strcmp(strs + name_off, name))
			return id;
		t += 12;
		// What follows each record, by kind.
		switch (kind) {
		case 1: case 14: case 17: t += 4; break;
		case 3: t += 12; break;
		case 4: case 5: case 15: case 19: t += 12 * vlen; break;
		case 6: case 13: t += 8 * vlen; break;
		}
	}
	return 0;
}

static unsigned int func_id(const unsigned char *blob, const char *name) { return type_id(blob, KIND_FUNC, name); }

static unsigned char btf_blob[4096];

// entry: add3(scale(5, 0, 0, 0, 2), 2, 3); scale (11) is static and takes R5 too, add3 (14) global. Returns 15.
static const struct insn calls[] = {
	{0xb7, 0x10, 0, 5}, {0xb7, 0x20, 0, 0}, {0xb7, 0x30, 0, 0}, {0xb7, 0x40, 0, 0}, {0xb7, 0x50, 0, 2},
	{0x85, 0x01, 0, 5}, {0xbf, 0x10, 0, 0}, {0xb7, 0x20, 0, 2}, {0xb7, 0x30, 0, 3}, {0x85, 0x01, 0, 4},
	{0x95, 0, 0, 0},
	{0xbf, 0x01, 0, 0}, {0x2f, 0x05, 0, 0}, {0x95, 0, 0, 0},
	{0xbf, 0x01, 0, 0}, {0x0f, 0x02, 0, 0}, {0x0f, 0x03, 0, 0}, {0x95, 0, 0, 0},
};

// Loads a program with function records (instruction, FUNC id pairs) naming the blob's prototypes.
static long load_with_funcs(const struct insn *prog, unsigned int n, unsigned int level, long btf_fd,
			    const unsigned int *records, unsigned int nrec)
{
	prep(prog, n, level);
	set_word(72, (unsigned int)btf_fd);
	set_word(76, 8);
	set_ptr(80, records);
	set_word(88, nrec);
	return bpf(PROG_LOAD);
}

// Loads and test-runs the program of functions: r0, or -1 when a step failed; *jited the run's form.
static long run_calls(long btf_fd, const unsigned int *records, int *jited)
{
	long fd = load_with_funcs(calls, sizeof(calls) / sizeof(calls[0]), LOG_VERBOSE, btf_fd, records, 3);
	if (fd < 0) {
		printf("bpf: calls load %ld %s\n", fd, last_line());
		return -1;
	}
	static unsigned char info[232];
	memset(info, 0, sizeof(info));
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)fd);
	set_word(4, sizeof(info));
	set_ptr(8, info);
	long r = bpf(OBJ_GET_INFO_BY_FD);
	unsigned int jited_len;
	memcpy(&jited_len, info + 16, 4);
	*jited = !r && jited_len != 0;
	unsigned int r0 = run_once(fd);
	return r0 == ~0U ? -1 : (long)r0;
}

// A type blob from a file loaded: its descriptor, or a negative number.
static long load_btf(const char *path, unsigned char *blob, unsigned int cap, long *size)
{
	long in = syscall(NR_OPEN, path, 0, 0);
	*size = in >= 0 ? read((int)in, blob, cap) : in;
	if (in >= 0)
		close((int)in);
	if (*size <= 24)
		return -1;
	memset(attr, 0, sizeof(attr));
	set_ptr(0, blob);
	set_word(16, (unsigned int)*size);
	return bpf(BTF_LOAD);
}

static long map_create(unsigned int type, unsigned int key, unsigned int value, unsigned int max, long btf_fd,
		       unsigned int key_id, unsigned int value_id)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, type);
	set_word(4, key);
	set_word(8, value);
	set_word(12, max);
	if (btf_fd >= 0) {
		set_word(48, (unsigned int)btf_fd);
		set_word(52, key_id);
		set_word(56, value_id);
	}
	return bpf(MAP_CREATE);
}

static unsigned char locked_blob[4096];

// Lookup, null check and a count under the value's spin lock, then bpf_loop
// summing 1 to 10 into a stack slot through its callback. Fails unless the
// run gives 55 and the value's count became 1.
static int helpers(void)
{
	long size;
	long btf_fd = load_btf("/etc/locked.btf", locked_blob, sizeof(locked_blob), &size);
	unsigned int int_id = type_id(locked_blob, KIND_INT, "int"), value_id = type_id(locked_blob, KIND_STRUCT, "locked");
	long map = btf_fd >= 0 && int_id && value_id ? map_create(MAP_ARRAY, 4, 8, 1, btf_fd, int_id, value_id) : -1;
	if (map < 0) {
		printf("bpf: helpers blob %ld ids %u %u map %ld\n", btf_fd, int_id, value_id, map);
		return 1;
	}
	const struct insn prog[] = {
		{0x62, 0xa0, -4, 0}, {0x18, 0x11, 0, (int)map}, {0, 0, 0, 0}, {0xbf, 0x2a, 0, 0}, {0x07, 0x20, 0, -4},
		{0x85, 0, 0, 1}, {0x55, 0x00, 2, 0}, {0xb7, 0x00, 0, 0}, {0x95, 0, 0, 0},
		// r6 = value; lock; count += 1; unlock
		{0xbf, 0x60, 0, 0}, {0xbf, 0x16, 0, 0}, {0x85, 0, 0, 93}, {0x61, 0x16, 4, 0}, {0x07, 0x10, 0, 1},
		{0x63, 0x61, 4, 0}, {0xbf, 0x16, 0, 0}, {0x85, 0, 0, 94},
		// sum at fp-16; bpf_loop(10, callback at 27, fp-16, 0); return the sum
		{0x7a, 0xa0, -16, 0}, {0xb7, 0x10, 0, 10}, {0x18, 0x24, 0, 7}, {0, 0, 0, 0}, {0xbf, 0x3a, 0, 0},
		{0x07, 0x30, 0, -16}, {0xb7, 0x40, 0, 0}, {0x85, 0, 0, 181}, {0x79, 0x0a, -16, 0}, {0x95, 0, 0, 0},
		// callback (index, sum pointer): *sum += index + 1
		{0x79, 0x32, 0, 0}, {0x07, 0x10, 0, 1}, {0x0f, 0x31, 0, 0}, {0x7b, 0x23, 0, 0}, {0xb7, 0x00, 0, 0},
		{0x95, 0, 0, 0},
	};
	// The callback's address needs function records.
	const unsigned int records[] = {0, func_id(locked_blob, "helpers_entry"), 27, func_id(locked_blob, "sum_step")};
	long fd = load_with_funcs(prog, sizeof(prog) / sizeof(prog[0]), LOG_INSNS, btf_fd, records, 2);
	if (fd < 0)
		printf("bpf: helpers load %ld ids %u %u %s\n", fd, records[1], records[3], last_line());
	unsigned int r0 = fd >= 0 ? run_once(fd) : ~0U;
	printf("bpf: helpers r0=%u\n", r0);
	unsigned int key = 0, value[2] = {~0U, ~0U};
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)map);
	set_ptr(8, &key);
	set_ptr(16, value);
	long got = bpf(MAP_LOOKUP_ELEM);
	if (got || value[1] != 1)
		printf("bpf: helpers count %ld %u\n", got, value[1]);
	close((int)map);
	close((int)btf_fd);
	return fd < 0 || r0 != 55 || got || value[1] != 1;
}

// A reservation dropped without submit or discard: the load fails for the leaked reference.
static int unreleased(void)
{
	long map = map_create(MAP_RINGBUF, 0, 0, 4096, -1, 0, 0);
	if (map < 0) {
		printf("bpf: ringbuf map %ld\n", map);
		return 1;
	}
	const struct insn prog[] = {
		{0x18, 0x11, 0, (int)map}, {0, 0, 0, 0}, {0xb7, 0x20, 0, 8}, {0xb7, 0x30, 0, 0}, {0x85, 0, 0, 131},
		{0xb7, 0x00, 0, 0}, {0x95, 0, 0, 0},
	};
	long err = load(prog, sizeof(prog) / sizeof(prog[0]), LOG_INSNS);
	printf("bpf: %ld\n", err);
	const char *line = line_with("Unreleased reference");
	printf("bpf: %s\n", line);
	close((int)map);
	if (err >= 0)
		close((int)err);
	return err != -22 || !*line;
}

// The program of functions compiled, and an extension in place of add3
// returning its last two arguments plus 100 (105 where add3 gives 15),
// loaded against it and attached by a tracing link. Then a kernel-function
// call, and a syscall program that may not sleep. 1 when a step failed.
static int targets(void)
{
	int failed = 0;
	long size;
	long btf_fd = load_btf("/etc/calls.btf", btf_blob, sizeof(btf_blob), &size);
	const unsigned int records[] = {0, func_id(btf_blob, "entry"), 11, func_id(btf_blob, "scale"),
					14, func_id(btf_blob, "add3")};
	file_put("/proc/sys/net/core/bpf_jit_enable", "1");
	long tfd = btf_fd >= 0 ? load_with_funcs(calls, sizeof(calls) / sizeof(calls[0]), LOG_VERBOSE, btf_fd, records, 3)
			       : -1;
	// r0 = r2; r0 += r3; r0 += 100
	static const struct insn ext[] = {{0xbf, 0x02, 0, 0}, {0x0f, 0x03, 0, 0}, {0x07, 0x00, 0, 100}, {0x95, 0, 0, 0}};
	const unsigned int ext_rec[] = {0, records[5]};
	prep(ext, 4, LOG_VERBOSE);
	set_word(0, TYPE_EXT);
	set_word(44, 0);
	set_word(72, (unsigned int)btf_fd);
	set_word(76, 8);
	set_ptr(80, ext_rec);
	set_word(88, 1);
	set_word(108, records[5]);
	set_word(112, (unsigned int)tfd);
	long efd = tfd >= 0 ? bpf(PROG_LOAD) : -1;
	printf("bpf: ext load %s\n", efd >= 0 ? "ok" : last_line());
	if (efd < 0)
		failed = 1;
	long link = -1;
	if (efd >= 0) {
		memset(attr, 0, sizeof(attr));
		set_word(0, (unsigned int)efd);
		set_word(4, (unsigned int)tfd);
		set_word(16, records[5]);
		link = bpf(LINK_CREATE);
	}
	unsigned int r0 = ~0U;
	if (tfd >= 0) {
		memset(attr, 0, sizeof(attr));
		set_word(0, (unsigned int)tfd);
		r0 = bpf(PROG_TEST_RUN) ? ~0U : word(4);
	}
	printf("bpf: ext attach %ld r0=%d\n", link, (int)r0);
	// Attached, the extension answers; refused, the target's own function does.
	if (link >= 0 ? r0 != 105 : r0 != 15)
		failed = 1;
	if (link >= 0)
		close((int)link);
	if (efd >= 0)
		close((int)efd);
	if (tfd >= 0)
		close((int)tfd);
	if (btf_fd >= 0)
		close((int)btf_fd);

	// call kernel function 0 at offset 0; r0 = 0; exit
	const struct insn kfunc[] = {{0x85, 0x02, 0, 0}, {0xb7, 0x00, 0, 0}, {0x95, 0, 0, 0}};
	long err = load(kfunc, 3, LOG_INSNS);
	printf("bpf: %ld %s\n", err, last_line());
	if (err != -524)
		failed = 1;
	const struct insn ret0[] = {{0xb7, 0x00, 0, 0}, {0x95, 0, 0, 0}};
	prep(ret0, 2, LOG_INSNS);
	set_word(44, 0);
	err = bpf(PROG_LOAD);
	printf("bpf: %ld %s\n", err, last_line());
	if (err != -22)
		failed = 1;
	return failed;
}

int main(void)
{
	int failed = 0;

	const struct insn add[] = {{0xb7, 0x00, 0, 40}, {0x07, 0x00, 0, 2}, {0x95, 0, 0, 0}};
	long fd = load(add, 3, LOG_INSNS);
	long run = -1;
	unsigned int r0 = 0;
	if (fd >= 0) {
		memset(attr, 0, sizeof(attr));
		set_word(0, (unsigned int)fd);
		run = bpf(PROG_TEST_RUN);
		r0 = word(4);
		close((int)fd);
	}
	printf("bpf: run r0=%u\n", r0);
	if (fd < 0 || run || r0 != 42)
		failed = 1;

	// r0 = 0; do r0 += 1; while (r0 < 10): at log level 1 a load that
	// succeeds leaves only its statistics line.
	const struct insn ten[] = {{0xb7, 0x00, 0, 0}, {0x07, 0x00, 0, 1}, {0xa5, 0x00, -2, 10}, {0x95, 0, 0, 0}};
	fd = load(ten, 4, LOG_INSNS);
	unsigned int ten_r0 = fd >= 0 ? run_once(fd) : ~0U;
	printf("bpf: loop r0=%u\n", ten_r0);
	printf("bpf: %s\n", line_with("processed "));
	if (fd < 0 || ten_r0 != 10 || strncmp(log, "processed ", 10))
		failed = 1;

	// r0 = 0; goto -1 (to itself): the state at the jump repeats exactly,
	// so the walk reports the loop instead of spending its budget.
	const struct insn loop[] = {{0xb7, 0x00, 0, 0}, {0x05, 0, -1, 0}};
	long err = load(loop, 2, LOG_STATS);
	printf("bpf: %ld %s\n", err, line_with("infinite loop"));
	if (err != -22)
		failed = 1;

	// r0 += 2 with a non-zero offset.
	const struct insn reserved[] = {{0xb7, 0x00, 0, 0}, {0x07, 0x00, 1, 2}, {0x95, 0, 0, 0}};
	err = load(reserved, 3, LOG_INSNS);
	printf("bpf: %ld %s\n", err, last_line());
	if (err != -22)
		failed = 1;

	// The program of functions, interpreted and then compiled.
	long size;
	long btf_fd = load_btf("/etc/calls.btf", btf_blob, sizeof(btf_blob), &size);
	const unsigned int records[] = {0, func_id(btf_blob, "entry"), 11, func_id(btf_blob, "scale"),
					14, func_id(btf_blob, "add3")};
	if (btf_fd < 0 || !records[1] || !records[3] || !records[5]) {
		printf("bpf: calls blob %ld size %ld ids %u %u %u\n", btf_fd, size, records[1], records[3], records[5]);
		failed = 1;
	} else {
		int jited[2] = {-1, -1};
		long r0[2];
		for (int j = 0; j < 2; j++) {
			file_put("/proc/sys/net/core/bpf_jit_enable", j ? "1" : "0");
			r0[j] = run_calls(btf_fd, records, &jited[j]);
			printf("bpf: calls r0=%ld\n", r0[j]);
			if (!j) {
				const char *line = line_with(" is safe for any args that match its prototype");
				printf("bpf: %s\n", line);
				if (strncmp(line, "Func#", 5))
					failed = 1;
			}
		}
		printf("bpf: calls jited %d %d\n", jited[0], jited[1]);
		if (r0[0] != 15 || r0[1] != 15 || jited[0] != 0 || jited[1] != 1)
			failed = 1;
		close((int)btf_fd);
	}

	failed |= helpers();
	failed |= unreleased();
	failed |= targets();

	printf(failed ? "bpf: FAILED\n" : "bpf: ok\n");
	return failed;
}
