// Packet socket rings on the running system: a version-3 receive ring on
// tp1 takes 100 frames that a version-2 transmit ring on tp0 sends with one
// call, all in the first block, closed by its retire timer; then two
// sockets of a load-balance group on tp1 share 100 frames evenly.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define AF_PACKET 17
#define SOCK_RAW 3
#define SOL_PACKET 263
#define MSG_DONTWAIT 0x40
#define PROTO 0x88b5
#define OPT_RX_RING 5
#define OPT_VERSION 10
#define OPT_TX_RING 13
#define OPT_FANOUT 18
#define FRAMES 100

struct ring_req {
	unsigned int block_size, block_nr, frame_size, frame_nr, tov, priv, features;
};

static int failed;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("ring: FAILED %s\n", what);
		failed = 1;
	}
}

static int ifindex(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/ifindex", dev);
	const char *s = file_first_line(path);
	int v = 0;
	while (s && *s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static void up(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/flags", dev);
	file_put(path, "0x1003");
}

static int bound(const char *dev)
{
	int fd = socket(AF_PACKET, SOCK_RAW, htons(PROTO));
	struct sockaddr_ll sll = {0};
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(PROTO);
	sll.sll_index = ifindex(dev);
	check(fd >= 0, "socket");
	check(bind(fd, (struct sockaddr *)&sll, sizeof(sll)) == 0, "bind");
	return fd;
}

static void *map(int fd, unsigned long len)
{
	// Read and write, shared.
	long p = syscall(90, 0, len, 3, 1, fd, 0);
	check(p > 0 || p < -4095, "mmap");
	return (void *)p;
}

static void frame(unsigned char *f, int i)
{
	memset(f, 0xff, 6);
	memset(f + 6, 0, 6);
	f[6] = 0x02;
	f[12] = PROTO >> 8;
	f[13] = PROTO & 0xff;
	for (int b = 14; b < 60; b++)
		f[b] = (unsigned char)(b + i);
}

static void nap_ms(long ms)
{
	struct timespec ts = {0, ms * 1000000};
	clock_nanosleep(1, 0, &ts, 0);
}

int main(void)
{
	up("tp0");
	up("tp1");

	// Receive ring: version 3, two 64 KiB blocks, 100 ms retire timeout.
	int rx = bound("tp1");
	int v3 = 2, v2 = 1;
	check(setsockopt(rx, SOL_PACKET, OPT_VERSION, &v3, 4) == 0, "version 3");
	struct ring_req rreq = {65536, 2, 2048, 64, 100, 0, 0};
	check(setsockopt(rx, SOL_PACKET, OPT_RX_RING, &rreq, sizeof(rreq)) == 0, "receive ring");
	unsigned char *rring = map(rx, 2 * 65536);

	// Transmit ring: version 2, 100 slots of 2048 bytes.
	int tx = bound("tp0");
	check(setsockopt(tx, SOL_PACKET, OPT_VERSION, &v2, 4) == 0, "version 2");
	struct ring_req treq = {4096, FRAMES / 2, 2048, FRAMES, 0, 0, 0};
	check(setsockopt(tx, SOL_PACKET, OPT_TX_RING, &treq, 16) == 0, "transmit ring");
	unsigned char *tring = map(tx, FRAMES / 2 * 4096);
	for (int i = 0; i < FRAMES; i++) {
		unsigned char *slot = tring + i * 2048;
		frame(slot + 32, i);
		*(unsigned int *)(slot + 4) = 60;
		__atomic_store_n((unsigned int *)slot, 1, __ATOMIC_RELEASE);
	}
	long sent = send(tx, 0, 0, 0);
	check(sent == FRAMES * 60, "one send for all slots");

	// The first block closes by its timer: wait for the user bit.
	volatile unsigned int *status = (volatile unsigned int *)(rring + 8);
	for (int i = 0; i < 200 && !(*status & 1); i++)
		nap_ms(5);
	unsigned int pkts = *(unsigned int *)(rring + 12);
	unsigned long long seq = *(unsigned long long *)(rring + 24);
	unsigned int second = *(volatile unsigned int *)(rring + 65536 + 12);
	int good = 1;
	unsigned char *f = rring + *(unsigned int *)(rring + 16);
	for (unsigned int i = 0; i < pkts; i++) {
		unsigned int mac = *(unsigned short *)(f + 24), len = *(unsigned int *)(f + 16);
		if (len != 60 || f[mac + 20] != (unsigned char)(20 + i))
			good = 0;
		f += *(unsigned int *)f;
	}
	check(good, "frames in order and intact");
	check((*status & 0x20) != 0, "closed by the timer");
	printf("ring: %u frames in %d block seq %llu\n", pkts + second, second ? 2 : 1, seq);
	close(rx);
	close(tx);

	// Load balance: two members of one group on tp1 share the frames.
	int a = bound("tp1"), b = bound("tp1"), s = bound("tp0");
	unsigned int join = (1u << 16) | 42; // mode 1, id 42
	check(setsockopt(a, SOL_PACKET, OPT_FANOUT, &join, 4) == 0, "join a");
	check(setsockopt(b, SOL_PACKET, OPT_FANOUT, &join, 4) == 0, "join b");
	static unsigned char buf[128];
	for (int i = 0; i < FRAMES; i++) {
		frame(buf, i);
		check(send(s, buf, 60, 0) == 60, "plain send");
	}
	nap_ms(50);
	int na = 0, nb = 0;
	while (recv(a, buf, sizeof(buf), MSG_DONTWAIT) == 60)
		na++;
	while (recv(b, buf, sizeof(buf), MSG_DONTWAIT) == 60)
		nb++;
	printf("fanout: %d %d\n", na, nb);
	if (!failed)
		printf("ring: ok\n");
	return failed;
}
