// Ring buffers through bpf(), mmap and poll as user space sees them. A
// kernel-producer buffer lets its consumer page alone be mapped writable
// and nothing past the data's second mapping; a user-producer buffer keeps
// its consumer page read-only, and a word written through the first
// mapping of its data reads back through the second. Poll tells an empty
// buffer has nothing to read and a user buffer has room. Prints
// "ringbuf-map: ok" when all agree; each mismatch is named.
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

enum { MAP_CREATE = 0 };
enum { TYPE_RINGBUF = 27, TYPE_USER_RINGBUF = 31 };

static unsigned char attr[144];

static long create(unsigned int type, unsigned int max_entries)
{
	unsigned int a[5] = {type, 0, 0, max_entries, 0};
	memset(attr, 0, sizeof(attr));
	memcpy(attr, a, sizeof(a));
	return syscall(NR_BPF, MAP_CREATE, attr, sizeof(attr));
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

int main(void)
{
	kernel_producer();
	user_producer();
	if (!check_failed)
		printf("ringbuf-map: ok\n");
	return check_failed ? 1 : 0;
}
