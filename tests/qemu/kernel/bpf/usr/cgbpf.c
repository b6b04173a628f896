// Control-group programs as a program sees them: in a group "t" of a
// mounted "cgroup2", a device program refuses opening /dev/null (1:3) and
// a sysctl program refuses every write. A child moved into "t" gets -1
// (EPERM) for both, while the parent, outside, opens and writes; the
// query of "t" lists the one device program. Prints
// "cgroup-bpf: dev <child open>, sysctl <child write>, outside ok|FAILED, query <count>".
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_MKNOD 14
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_BPF 361
#define O_RDONLY 0
#define O_RDWR 2
#define O_DIRECTORY 0x4000
#define S_IFCHR 0020000

enum { PROG_LOAD = 5, PROG_ATTACH = 8, PROG_QUERY = 16 };
#define TYPE_CGROUP_DEVICE 15
#define TYPE_CGROUP_SYSCTL 23
#define ATTACH_DEVICE 6
#define ATTACH_SYSCTL 18

static unsigned char attr[144];
static const char sysctl_file[] = "/proc/sys/kernel/bpf_stats_enabled";

static void set_word(unsigned int off, unsigned int v) { memcpy(attr + off, &v, 4); }

static void set_ptr(unsigned int off, const void *p)
{
	unsigned long long v = (unsigned long)p;
	memcpy(attr + off, &v, 8);
}

static long bpf(int cmd) { return syscall(NR_BPF, cmd, attr, sizeof(attr)); }

struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

static char log_buf[1024];

static long load(unsigned int type, unsigned int attach, const struct insn *prog, unsigned int n)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, type);
	set_word(4, n);
	set_ptr(8, prog);
	set_ptr(16, "GPL");
	set_word(24, 1);
	set_word(28, sizeof(log_buf));
	set_ptr(32, log_buf);
	set_word(68, attach);
	return bpf(PROG_LOAD);
}

static long attach(int cg, long prog, unsigned int type)
{
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)cg);
	set_word(4, (unsigned int)prog);
	set_word(8, type);
	return bpf(PROG_ATTACH);
}

// 0 when the open worked (the descriptor closed again), else the error.
static long try_open(const char *path)
{
	long fd = syscall(NR_OPEN, path, O_RDWR, 0);
	if (fd < 0)
		return fd;
	close((int)fd);
	return 0;
}

static long try_sysctl_write(void)
{
	long n = file_put(sysctl_file, "0");
	return n < 0 ? n : 0;
}

int main(void)
{
	// major == 1 && minor == 3: refuse; anything else passes.
	static const struct insn dev_prog[] = {
		{0x61, 0x21, 4, 0},  // r2 = ctx->major
		{0x55, 0x20, 4, 1},  // if r2 != 1 goto allow
		{0x61, 0x21, 8, 0},  // r2 = ctx->minor
		{0x55, 0x20, 2, 3},  // if r2 != 3 goto allow
		{0xb7, 0x00, 0, 0},  // r0 = 0
		{0x05, 0x00, 1, 0},  // goto out
		{0xb7, 0x00, 0, 1},  // allow: r0 = 1
		{0x95, 0x00, 0, 0},  // out: exit
	};
	// Writes are refused, reads pass.
	static const struct insn sysctl_prog[] = {
		{0x61, 0x21, 0, 0},  // r2 = ctx->write
		{0xb7, 0x00, 0, 1},  // r0 = 1
		{0x15, 0x20, 1, 0},  // if r2 == 0 goto out
		{0xb7, 0x00, 0, 0},  // r0 = 0
		{0x95, 0x00, 0, 0},  // out: exit
	};
	int failed = 0;

	long m = syscall(NR_MOUNT, "none", "/tmp", "cgroup2", 0, 0);
	long d = syscall(NR_MKDIR, "/tmp/t", 0755);
	long n = syscall(NR_MKNOD, "/null", S_IFCHR | 0666, (1 << 8) | 3);
	if (m || d || n) {
		printf("cgroup-bpf: set-up %ld %ld %ld\n", m, d, n);
		return 1;
	}
	long cg = syscall(NR_OPEN, "/tmp/t", O_RDONLY | O_DIRECTORY, 0);
	long dev = load(TYPE_CGROUP_DEVICE, ATTACH_DEVICE, dev_prog, sizeof(dev_prog) / sizeof(dev_prog[0]));
	if (dev < 0)
		printf("cgroup-bpf: device load %ld: %s\n", dev, log_buf);
	long sys = load(TYPE_CGROUP_SYSCTL, ATTACH_SYSCTL, sysctl_prog, sizeof(sysctl_prog) / sizeof(sysctl_prog[0]));
	if (sys < 0)
		printf("cgroup-bpf: sysctl load %ld: %s\n", sys, log_buf);
	long a1 = attach((int)cg, dev, ATTACH_DEVICE), a2 = attach((int)cg, sys, ATTACH_SYSCTL);
	if (cg < 0 || dev < 0 || sys < 0 || a1 || a2) {
		printf("cgroup-bpf: attach %ld %ld %ld %ld FAILED\n", cg, dev, a1, a2);
		return 1;
	}

	pid_t pid = fork();
	if (pid == 0) {
		if (file_put("/tmp/t/cgroup.procs", "0") < 0)
			exit(100);
		long o = try_open("/null");
		long w = try_sysctl_write();
		// Both results in the exit code: 1 for each refusal with EPERM.
		exit((o == -1 ? 1 : 0) | (w == -1 ? 2 : 0) | (o && o != -1 ? 4 : 0) | (w && w != -1 ? 8 : 0));
	}
	int status = 0;
	if (waitpid(pid, &status, 0) != pid)
		failed = 1;
	int code = (status >> 8) & 0xff;
	long child_dev = code & 1 ? -1 : code & 4 ? -2 : 0;
	long child_sysctl = code & 2 ? -1 : code & 8 ? -2 : 0;

	int outside_ok = try_open("/null") == 0 && try_sysctl_write() == 0;

	unsigned int ids[4] = {0, 0, 0, 0};
	memset(attr, 0, sizeof(attr));
	set_word(0, (unsigned int)cg);
	set_word(4, ATTACH_DEVICE);
	set_ptr(16, ids);
	set_word(24, 4);
	long q = bpf(PROG_QUERY);
	unsigned int count;
	memcpy(&count, attr + 24, 4);
	if (q || !ids[0] || ids[1])
		failed = 1;
	if (code >= 100)
		failed = 1;
	printf("cgroup-bpf: dev %ld, sysctl %ld, %s, query %u\n", child_dev, child_sysctl,
	       outside_ok ? "outside ok" : "outside FAILED", count);
	return failed || !outside_ok;
}
