// Loaded programs as a program sees them: a syscall-type program writing
// an array map's value is loaded; its information record (with the map's
// id), its fdinfo and the next-id walk all agree on its id and type, and a
// descriptor by id opens. Then the program runs through the test-run
// command on a context of two words whose sum it stores in the map (a
// repeat count is refused), a socket filter runs on a packet whose output
// does not fit, and once the capabilities are gone (a user id other than 0)
// a descriptor by id is refused.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_BPF 361
#define NR_SETUID 23

enum {
	MAP_CREATE = 0,
	MAP_LOOKUP_ELEM = 1,
	MAP_UPDATE_ELEM = 2,
	PROG_LOAD = 5,
	PROG_TEST_RUN = 10,
	PROG_GET_NEXT_ID = 11,
	PROG_GET_FD_BY_ID = 13,
	OBJ_GET_INFO_BY_FD = 15,
};
#define TYPE_SOCKET_FILTER 1
#define TYPE_SYSCALL 31
#define MAP_ARRAY 2
// Source register of a 64-bit load that names a map value by descriptor.
#define PSEUDO_MAP_VALUE 2

static unsigned char attr[144];
static unsigned char info[232];

static unsigned int word(const unsigned char *p, unsigned int off)
{
	unsigned int v;
	memcpy(&v, p + off, 4);
	return v;
}

static void set_word(unsigned int off, unsigned int v) { memcpy(attr + off, &v, 4); }

static void set_ptr(unsigned int off, const void *p)
{
	unsigned long long v = (unsigned long)p;
	memcpy(attr + off, &v, 8);
}

static long bpf(int cmd) { return syscall(NR_BPF, cmd, attr, sizeof(attr)); }

static int contains(const char *s, const char *part)
{
	size_t n = strlen(part);
	for (; *s; s++)
		if (!strncmp(s, part, n))
			return 1;
	return 0;
}

// One instruction: operation, destination and source registers, offset, immediate.
struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

int main(void)
{
	int failed = 0;

	// An array of one 4-byte value, holding 0.
	memset(attr, 0, sizeof(attr));
	set_word(0, MAP_ARRAY);
	set_word(4, 4);
	set_word(8, 4);
	set_word(12, 1);
	long map = bpf(MAP_CREATE);
	unsigned int key = 0, value = 0;
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)map);
	set_ptr(8, &key);
	set_ptr(16, &value);
	if (map < 0 || bpf(MAP_UPDATE_ELEM)) {
		printf("load: map refused %ld\n", map);
		return 1;
	}

	// r2 = ctx[0]; r3 = ctx[1]; r2 += r3; r1 = &value; *(u32 *)r1 = r2; r0 = 0; exit.
	struct insn prog[] = {
		{ 0x61, 0x21, 0, 0 },
		{ 0x61, 0x31, 4, 0 },
		{ 0x0f, 0x23, 0, 0 },
		{ 0x18, 0x10 | PSEUDO_MAP_VALUE, 0, (int)map },
		{ 0x00, 0x00, 0, 0 },
		{ 0x63, 0x12, 0, 0 },
		{ 0xb7, 0x00, 0, 0 },
		{ 0x95, 0, 0, 0 },
	};
	memset(attr, 0, sizeof(attr));
	set_word(0, TYPE_SYSCALL);
	set_word(4, sizeof(prog) / sizeof(prog[0]));
	set_ptr(8, prog);
	memcpy(attr + 48, "progrun", 8);
	// Syscall programs are sleepable.
	set_word(44, 0x10);
	static char log[1024];
	set_word(24, 1);
	set_word(28, sizeof(log));
	set_ptr(32, log);
	long fd = bpf(PROG_LOAD);
	if (fd < 0) {
		printf("load: refused %ld: %s\n", fd, log);
		return 1;
	}

	// The information record: type, id, compiled length, one map, the name.
	unsigned int map_ids[2] = {0, 0};
	memset(info, 0, sizeof(info));
	memcpy(info + 52, &(unsigned int){2}, 4);
	unsigned long long ids_at = (unsigned long)map_ids;
	memcpy(info + 56, &ids_at, 8);
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)fd);
	set_word(4, sizeof(info));
	set_ptr(8, info);
	long r = bpf(OBJ_GET_INFO_BY_FD);
	unsigned int type = word(info, 0), id = word(info, 4), jited = word(info, 16) != 0;
	if (r || word(info, 52) != 1 || !id)
		failed = 1;
	// The map's own record names the id the program's record lists.
	static unsigned char map_info[96];
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)map);
	set_word(4, sizeof(map_info));
	set_ptr(8, map_info);
	if (bpf(OBJ_GET_INFO_BY_FD) || !map_ids[0] || map_ids[0] != word(map_info, 4) || map_ids[1])
		failed = 1;
	if (memcmp(info + 64, "progrun", 8))
		failed = 1;

	// The fdinfo text says the same.
	char path[64], text[512], line[64];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
	long n = file_read_text(path, text, sizeof(text));
	snprintf(line, sizeof(line), "prog_id:\t%u\n", id);
	if (n <= 0 || !contains(text, "prog_type:\t31\n") || !contains(text, line))
		failed = 1;
	snprintf(line, sizeof(line), "prog_jited:\t%u\n", jited);
	if (!contains(text, line))
		failed = 1;

	// The next-id walk from 0 comes to it; a descriptor by id opens it.
	unsigned int at = 0, found = 0;
	for (int i = 0; i < 64; i++) {
		memset(attr, 0, sizeof(attr));
		set_word(0, at);
		if (bpf(PROG_GET_NEXT_ID))
			break;
		at = word(attr, 4);
		if (at == id) {
			found = 1;
			break;
		}
	}
	memset(attr, 0, sizeof(attr));
	set_word(0, id);
	long by_id = bpf(PROG_GET_FD_BY_ID);
	if (!found || by_id < 0)
		failed = 1;
	else
		close((int)by_id);
	printf("load: type %u jited %u ids %s\n", type, jited, failed ? "FAILED" : "ok");

	// A run on two context words; a repeat count is not for this type.
	unsigned int ctx[2] = { 40, 2 };
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)fd);
	set_word(40, sizeof(ctx));
	set_ptr(48, ctx);
	long run = bpf(PROG_TEST_RUN);
	unsigned int retval = word(attr, 4);
	unsigned int sum = 0;
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)map);
	set_ptr(8, &key);
	set_ptr(16, &sum);
	long looked = bpf(MAP_LOOKUP_ELEM);
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)fd);
	set_word(32, 1);
	long repeat = bpf(PROG_TEST_RUN);
	if (run || looked) {
		printf("test-run: syscall run %ld, lookup %ld\n", run, looked);
		failed = 1;
	}
	printf("test-run: syscall retval %u, map %u\n", retval, sum);
	if (retval || sum != 42 || repeat != -22)
		failed = 1;

	// A socket filter on a 60-byte packet, with room for 10 bytes of it.
	struct insn filter[] = {
		{ 0xb7, 0x00, 0, -1 },
		{ 0x95, 0, 0, 0 },
	};
	memset(attr, 0, sizeof(attr));
	set_word(0, TYPE_SOCKET_FILTER);
	set_word(4, sizeof(filter) / sizeof(filter[0]));
	set_ptr(8, filter);
	long sf = bpf(PROG_LOAD);
	static unsigned char pkt[60], out[64];
	for (unsigned int i = 0; i < sizeof(pkt); i++)
		pkt[i] = (unsigned char)(i + 1);
	pkt[12] = 0x08;
	pkt[13] = 0x00;
	memset(out, 0xee, sizeof(out));
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)sf);
	set_word(8, sizeof(pkt));
	set_word(12, 10);
	set_ptr(16, pkt);
	set_ptr(24, out);
	long cut = bpf(PROG_TEST_RUN);
	unsigned int size_out = word(attr, 12);
	printf("test-run: %ld size %u\n", cut, size_out);
	// Ten bytes come back (the link-layer header the filter did not see is zeroed), no more.
	if (sf < 0 || cut != -28 || size_out != 60 || out[9] != 0 || out[10] != 0xee)
		failed = 1;
	if (sf >= 0)
		close((int)sf);

	// Without CAP_SYS_ADMIN no descriptor comes by id.
	long dropped = syscall(NR_SETUID, 1000);
	memset(attr, 0, sizeof(attr));
	set_word(0, id);
	long unpriv = bpf(PROG_GET_FD_BY_ID);
	printf("load: prog_get_fd_by_id without CAP_SYS_ADMIN %ld\n", unpriv);
	if (dropped || unpriv != -1)
		failed = 1;
	printf(failed ? "progrun: FAILED\n" : "progrun: ok\n");
	return failed;
}
