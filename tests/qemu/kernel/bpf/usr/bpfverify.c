// The verifier from a user program: a syscall-type program of register
// arithmetic loads and its test run returns what it computed; a loop of
// ten rounds loads and runs, its statistics line printed as logged; a jump
// to itself that never changes the state is reported as an endless loop;
// an ALU instruction with an offset is refused for its reserved field.
// Each refusal prints its error and the log line that gives the reason.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_BPF 361

enum { PROG_LOAD = 5, PROG_TEST_RUN = 10 };
#define TYPE_SYSCALL 31
// Sleepable: syscall programs may sleep.
#define F_SLEEPABLE 0x10
// Log levels: every walked instruction, or statistics only.
#define LOG_INSNS 1
#define LOG_STATS 4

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

static long load(const struct insn *prog, unsigned int n, unsigned int level)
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

	printf(failed ? "bpf: FAILED\n" : "bpf: ok\n");
	return failed;
}
