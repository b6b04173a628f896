// Large sends over TCP on ::1: a forked sender writes 1 MiB of a known
// pattern in 64 KiB writes (segmentation offload on lo cuts them), the
// receiver counts the bytes and compares the CRC-32 of what arrived with
// the sender's. Anything wrong prints "gso6: FAILED ...".
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

// Forks a sending child and checks its stream in the parent. The expected CRC is computed first,
// and the socket is listening before the fork, so the child's connect has something to reach. Both
// processes derive the data from pattern() by position alone. Success needs the byte count, the
// CRC and the child's exit status all to be right.
#define AF_INET6 10
#define IFF_UP 0x1
#define PORT 7100
#define TOTAL (1024 * 1024)
#define WRITE_PIECE 65536
// Limits each single wait, not the whole transfer.
#define STALL_MS 5000

static void fail(const char *what, long v)
{
	printf("gso6: FAILED %s %ld\n", what, v);
}

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};

static void lo_up(void)
{
	struct ifreq_flags ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(fd, SIOCSIFFLAGS, &ifr)))
		fail("lo up", r);
	close(fd);
}

// Takes bits 24 to 31 of the product: i = 1 gives 0x9E, i = 2 gives 0x3C. Bytes 65536 apart differ
// by 0x79 or 0x7A, so swapped writes change the CRC.
static unsigned char pattern(unsigned long i) { return (unsigned char)((i * 2654435761u) >> 24); }

static uint32_t crc_table[256];

// Must run before crc_add. Each entry is its index after eight shift steps; 128 reaches 1 after
// seven, so its entry is 0xEDB88320.
static void crc_init(void)
{
	for (uint32_t n = 0; n < 256; n++) {
		uint32_t c = n;
		for (int k = 0; k < 8; k++)
			c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		crc_table[n] = c;
	}
}

// Takes and returns the uninverted register, so data may be split anywhere; callers start from ~0u
// and invert once at the end.
static uint32_t crc_add(uint32_t crc, const unsigned char *p, unsigned long len)
{
	while (len--)
		crc = crc_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return crc;
}

static unsigned char buf[WRITE_PIECE];

static struct sockaddr_in6 loopback6(void)
{
	struct sockaddr_in6 sin6;
	memset(&sin6, 0, sizeof(sin6));
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(PORT);
	sin6.sin6_addr.s6_addr[15] = 1;
	return sin6;
}

// The child: connects and sends the whole pattern in 64 KiB writes.
static int sender(void)
{
	struct sockaddr_in6 sin6 = loopback6();
	int fd = socket(AF_INET6, SOCK_STREAM, 0);
	long r = connect(fd, (struct sockaddr *)&sin6, sizeof(sin6));
	if (r) {
		fail("connect", r);
		return 1;
	}
	for (unsigned long off = 0; off < TOTAL; off += WRITE_PIECE) {
		for (unsigned long i = 0; i < WRITE_PIECE; i++)
			buf[i] = pattern(off + i);
		unsigned long done = 0;
		// send may accept only part: after 40000 bytes, the next call offers the remaining 25536.
		while (done < WRITE_PIECE) {
			long n = send(fd, buf + done, WRITE_PIECE - done, 0);
			if (n <= 0) {
				fail("send", n);
				return 1;
			}
			done += (unsigned long)n;
		}
	}
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	(void)argc, (void)argv;
	lo_up();
	crc_init();
	uint32_t want = ~0u;
	for (unsigned long i = 0; i < TOTAL; i++) {
		unsigned char b = pattern(i);
		want = crc_add(want, &b, 1);
	}
	want = ~want;

	struct sockaddr_in6 sin6 = loopback6();
	int lfd = socket(AF_INET6, SOCK_STREAM, 0);
	long r = bind(lfd, (struct sockaddr *)&sin6, sizeof(sin6));
	if (!r)
		r = listen(lfd, 2);
	if (r) {
		fail("listen", r);
		return 1;
	}
	long pid = fork();
	// Exiting here keeps the child out of the parent's code and turns sender's result into the
	// status checked below.
	if (pid == 0)
		exit(sender());
	// accept alone would block for good if the child failed to connect.
	struct pollfd p = {lfd, POLLIN, 0};
	if (poll(&p, 1, STALL_MS) != 1) {
		fail("no connection", 0);
		return 1;
	}
	long c = accept(lfd, NULL, NULL);
	if (c < 0) {
		fail("accept", c);
		return 1;
	}
	unsigned long total = 0;
	uint32_t crc = ~0u;
	for (;;) {
		struct pollfd q = {(int)c, POLLIN, 0};
		if (poll(&q, 1, STALL_MS) != 1) {
			fail("stalled at", (long)total);
			return 1;
		}
		long n = recv((int)c, buf, sizeof(buf), 0);
		if (n < 0) {
			fail("recv", n);
			return 1;
		}
		// End of stream, not TOTAL, ends the loop, so surplus bytes are counted and caught too.
		if (n == 0)
			break;
		crc = crc_add(crc, buf, (unsigned long)n);
		total += (unsigned long)n;
	}
	crc = ~crc;
	// Stays nonzero if waitpid stores nothing, which then counts as failure.
	int status = -1;
	waitpid((int)pid, &status, 0);
	if (total != TOTAL || crc != want || status != 0) {
		printf("gso6: FAILED %lu bytes crc32 %08x want %08x sender %d\n", total, crc, want, status);
		return 1;
	}
	printf("gso6: %lu bytes ok\n", total);
	printf("gso6: crc32 %08x\n", crc);
	return 0;
}
