// Type information from a user program: a compiler-made big-endian blob
// (/etc/btf.be) is loaded, its information record and fdinfo line read,
// the object reopened by id, and the same blob with its magic bytes
// swapped refused with the log's reason. Prints "btf: ok" when all agree.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Drives the bpf system call over one type blob in a fixed order: read, load, query, reopen by id,
// then load a spoiled copy. The helpers go through bpf(), which rebuilds the shared attr record
// for each call, so only the descriptors and the id that main passes on link the commands. The
// blob is spoiled in place, so the good load has to come first.
#define NR_BPF 361
#define NR_OPEN 5
enum { OBJ_GET_INFO_BY_FD = 15, BTF_LOAD = 18, BTF_GET_FD_BY_ID = 19 };

// The load prefix of the attribute record, in the machine's order.
struct load_attr {
	unsigned long long btf, log_buf;
	unsigned int btf_size, log_size, log_level, log_true_size;
};
struct info_attr {
	unsigned int bpf_fd, info_len;
	unsigned long long info;
};
struct btf_info {
	unsigned long long btf;
	unsigned int btf_size, id;
	unsigned long long name;
	unsigned int name_len, kernel_btf;
};

static unsigned char attr[144];
static unsigned char blob[65536];
static char log_buf[4096];

static long bpf(int cmd, const void *prefix, size_t len)
{
	// Bytes past the prefix must be zero, and clearing also removes what the previous command
	// left. The prefix may not be longer than attr.
	memset(attr, 0, sizeof(attr));
	memcpy(attr, prefix, len);
	return syscall(NR_BPF, cmd, attr, sizeof(attr));
}

static long load(unsigned int size, int with_log)
{
	struct load_attr a = {(unsigned long)blob, 0, size, 0, 0, 0};
	if (with_log) {
		memset(log_buf, 0, sizeof(log_buf));
		a.log_buf = (unsigned long)log_buf;
		a.log_size = sizeof(log_buf);
		a.log_level = 1;
	}
	return bpf(BTF_LOAD, &a, sizeof(a));
}

static long info_of(long fd, struct btf_info *info)
{
	// The record is input too: zero pointers and lengths ask for no copy of the blob or its name.
	memset(info, 0, sizeof(*info));
	struct info_attr a = {(unsigned int)fd, sizeof(*info), (unsigned long)info};
	return bpf(OBJ_GET_INFO_BY_FD, &a, sizeof(a));
}

static const char *find(const char *text, const char *word)
{
	size_t n = strlen(word);
	for (; *text; text++)
		if (!strncmp(text, word, n))
			return text;
	return 0;
}

// Skips trailing newlines, then seeks the line's start backwards: "a\nb\n" gives "b". The result
// sits in a static buffer, cut to 255 characters, and the next call overwrites it.
static const char *last_line(const char *text)
{
	static char line[256];
	size_t n = strlen(text);
	while (n && text[n - 1] == '\n')
		n--;
	size_t start = n;
	while (start && text[start - 1] != '\n')
		start--;
	size_t len = n - start < sizeof(line) - 1 ? n - start : sizeof(line) - 1;
	memcpy(line, text + start, len);
	line[len] = 0;
	return line;
}

int main(void)
{
	int failed = 0;
	long in = syscall(NR_OPEN, "/etc/btf.be", 0, 0);
	// A failed open hands its negative error on as the size, so one test catches open errors, read
	// errors and an empty file.
	long size = in >= 0 ? read((int)in, blob, sizeof(blob)) : in;
	if (size <= 0) {
		printf("btf: no blob (%ld)\n", size);
		return 1;
	}
	close((int)in);

	long fd = load((unsigned int)size, 0);
	struct btf_info info;
	if (fd < 0 || info_of(fd, &info) < 0) {
		printf("btf: load %ld\n", fd);
		return 1;
	}
	printf("btf: id=%u size=%u\n", info.id, info.btf_size);
	if (info.btf_size != (unsigned int)size || info.kernel_btf)
		failed = 1;

	char path[64];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
	static char text[1024];
	long n = file_read_text(path, text, sizeof(text));
	const char *line = n > 0 ? find(text, "btf_id:") : 0;
	char want[32];
	// The closing newline keeps id 1 from matching a line for id 12.
	snprintf(want, sizeof(want), "btf_id:\t%u\n", info.id);
	if (!line || strncmp(line, want, strlen(want)))
		failed = 1;
	printf("btf: fdinfo %s", line ? line : "(none)\n");

	struct {
		unsigned int id;
	} by_id = {info.id};
	long again = bpf(BTF_GET_FD_BY_ID, &by_id, sizeof(by_id));
	struct btf_info info2;
	if (again < 0 || info_of(again, &info2) < 0 || info2.id != info.id)
		failed = 1;
	printf("btf: reopened %ld id=%u\n", again, again >= 0 ? info2.id : 0);

	unsigned char m = blob[0];
	blob[0] = blob[1];
	blob[1] = m;
	long bad = load((unsigned int)size, 1);
	printf("btf: %ld %s\n", bad, last_line(log_buf));
	// -22 is EINVAL; a load that succeeds counts as a failure here.
	if (bad != -22)
		failed = 1;

	close((int)again);
	close((int)fd);
	printf(failed ? "btf: FAILED\n" : "btf: ok\n");
	return failed;
}
