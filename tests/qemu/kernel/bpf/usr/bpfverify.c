// The verifier from a user program: a syscall-type program of register
// arithmetic loads and its test run returns what it computed; a loop of
// ten rounds loads and runs, its statistics line printed as logged; a jump
// to itself that never changes the state is reported as an endless loop;
// an ALU instruction with an offset is refused for its reserved field.
// Each refusal prints its error and the log line that gives the reason.
// Last, a program of three functions (one global) with function records
// naming the prototypes of a compiler-made blob (/etc/calls.btf) runs once
// in the interpreter and once compiled, with the same result.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_BPF 361

enum { PROG_LOAD = 5, PROG_TEST_RUN = 10, OBJ_GET_INFO_BY_FD = 15, BTF_LOAD = 18 };
#define NR_OPEN 5
#define TYPE_SYSCALL 31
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

// The id of the FUNC record named name in a type blob of the machine's order, or 0.
static unsigned int func_id(const unsigned char *blob, const char *name)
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
		if (kind == 12 && !strcmp(strs + name_off, name))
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

static unsigned char btf_blob[4096];

// entry: add3(scale(5, 0, 0, 0, 2), 2, 3); scale (11) is static and takes R5 too, add3 (14) global. Returns 15.
static const struct insn calls[] = {
	{0xb7, 0x10, 0, 5}, {0xb7, 0x20, 0, 0}, {0xb7, 0x30, 0, 0}, {0xb7, 0x40, 0, 0}, {0xb7, 0x50, 0, 2},
	{0x85, 0x01, 0, 5}, {0xbf, 0x10, 0, 0}, {0xb7, 0x20, 0, 2}, {0xb7, 0x30, 0, 3}, {0x85, 0x01, 0, 4},
	{0x95, 0, 0, 0},
	{0xbf, 0x01, 0, 0}, {0x2f, 0x05, 0, 0}, {0x95, 0, 0, 0},
	{0xbf, 0x01, 0, 0}, {0x0f, 0x02, 0, 0}, {0x0f, 0x03, 0, 0}, {0x95, 0, 0, 0},
};

// Loads and test-runs the program of functions: r0, or -1 when a step failed; *jited the run's form.
static long run_calls(long btf_fd, const unsigned int *records, int *jited)
{
	prep(calls, sizeof(calls) / sizeof(calls[0]), LOG_VERBOSE);
	set_word(72, (unsigned int)btf_fd);
	set_word(76, 8);
	set_ptr(80, records);
	set_word(88, 3);
	long fd = bpf(PROG_LOAD);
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
	long in = syscall(NR_OPEN, "/etc/calls.btf", 0, 0);
	long size = in >= 0 ? read((int)in, btf_blob, sizeof(btf_blob)) : in;
	if (in >= 0)
		close((int)in);
	long btf_fd = -1;
	if (size > 24) {
		memset(attr, 0, sizeof(attr));
		set_ptr(0, btf_blob);
		set_word(16, (unsigned int)size);
		btf_fd = bpf(BTF_LOAD);
	}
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

	printf(failed ? "bpf: FAILED\n" : "bpf: ok\n");
	return failed;
}
