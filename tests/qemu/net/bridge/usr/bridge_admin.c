// Two bridges made with the old socket ioctls and run through sysfs: "br0"
// over tp0 and tp2, "br1" over tp1 and tp3, so that the two test pairs
// close a loop. With the spanning tree on (forward delay 2 s) both bridges
// agree on one root and exactly one port of the loop blocks. Prints what
// the files show, the old control's version and "stp: ok" when every step
// gave what it should.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/file.h>
#include <ulib/time.h>

#define AF_INET 2
#define SOCK_DGRAM 2
#define NR_OPEN 5
#define SIOCGIFBR 0x8940
#define SIOCBRADDBR 0x89a0
#define SIOCBRADDIF 0x89a2
#define SIOCDEVPRIVATE 0x89f0

struct ifreq {
	char name[16];
	union {
		int ifindex;
		void *data;
		char pad[16];
	};
};

static int failed;

static void copy_name(char *to, size_t size, const char *from) { snprintf(to, size, "%s", from); }

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("stp: FAILED %s\n", what);
		failed = 1;
	}
}

static int number(const char *s)
{
	int v = 0;
	while (s && *s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static const char *attr(const char *dev, const char *file)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/net/%s/%s", dev, file);
	return file_first_line(path);
}

static long put(const char *dev, const char *file, const char *text)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/net/%s/%s", dev, file);
	return file_put(path, text);
}

static void add_port(int fd, const char *br, const char *dev)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	copy_name(ifr.name, sizeof(ifr.name), br);
	ifr.ifindex = number(attr(dev, "ifindex"));
	check(ioctl(fd, SIOCBRADDIF, &ifr) == 0, "add port");
}

static void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	clock_nanosleep(1, 0, &ts, 0);
}

// Ports of both bridges: forwarding (3) or blocking (4) each, exactly one blocking.
static int settled(int *states)
{
	static const char *ports[4] = {"tp0", "tp2", "tp1", "tp3"};
	int blocking = 0, forwarding = 0;
	for (int i = 0; i < 4; i++) {
		states[i] = number(attr(ports[i], "brport/state"));
		blocking += states[i] == 4;
		forwarding += states[i] == 3;
	}
	return blocking == 1 && forwarding == 3;
}

int main(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	check(fd >= 0, "socket");
	char name[16] = "br0";
	check(ioctl(fd, SIOCBRADDBR, name) == 0, "add br0");
	copy_name(name, sizeof(name), "br1");
	check(ioctl(fd, SIOCBRADDBR, name) == 0, "add br1");
	add_port(fd, "br0", "tp0");
	add_port(fd, "br0", "tp2");
	add_port(fd, "br1", "tp1");
	add_port(fd, "br1", "tp3");
	for (int b = 0; b < 2; b++) {
		const char *br = b ? "br1" : "br0";
		check(put(br, "bridge/forward_delay", "200") == 3, "forward_delay");
		check(put(br, "bridge/stp_state", "1") == 1, "stp_state");
		check(!strcmp(attr(br, "bridge/forward_delay"), "200"), "forward_delay reads 200");
		check(!strcmp(attr(br, "bridge/stp_state"), "1"), "stp_state reads 1");
	}
	// An out-of-range delay with the tree running is refused and changes nothing.
	check(put("br0", "bridge/forward_delay", "100") == -34, "forward_delay 100 refused");
	const char *devs[6] = {"tp0", "tp1", "tp2", "tp3", "br0", "br1"};
	for (int i = 0; i < 6; i++)
		put(devs[i], "flags", "0x1003");

	sleep_ms(5000);
	int states[4];
	for (int i = 0; i < 60 && !settled(states); i++)
		sleep_ms(100);

	char root0[32], root1[32];
	copy_name(root0, sizeof(root0), attr("br0", "bridge/root_id"));
	copy_name(root1, sizeof(root1), attr("br1", "bridge/root_id"));
	printf("stp: root %s\n", root0);
	printf("stp: root %s\n", root1);
	check(!strcmp(root0, root1), "one root");
	// The root is the smaller of the two bridge ids.
	char id0[32], id1[32];
	copy_name(id0, sizeof(id0), attr("br0", "bridge/bridge_id"));
	copy_name(id1, sizeof(id1), attr("br1", "bridge/bridge_id"));
	check(!strcmp(root0, strcmp(id0, id1) < 0 ? id0 : id1), "root is the smaller id");
	printf("stp: br0 ports %d %d\n", states[0], states[1]);
	printf("stp: br1 ports %d %d\n", states[2], states[3]);
	check(settled(states), "exactly one blocking port");

	// The stations table: whole 16-byte records, at least the ports' own addresses.
	unsigned char table[1024];
	long t = syscall(NR_OPEN, "/sys/class/net/br0/brforward", 0, 0);
	long n = t < 0 ? t : read((int)t, table, sizeof(table));
	if (t >= 0)
		close((int)t);
	printf("brforward: %ld records\n", n > 0 ? n / 16 : n);
	check(n >= 32 && n % 16 == 0, "brforward records");

	// The bridge's own view through its private command: spanning tree on,
	// and its port list with the two ports' indices.
	unsigned char info[72];
	int list[256];
	unsigned long dargs[4] = {6, (unsigned long)info, 0, 0};
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	copy_name(ifr.name, sizeof(ifr.name), "br0");
	ifr.data = dargs;
	check(ioctl(fd, SIOCDEVPRIVATE, &ifr) == 0, "bridge information");
	char rec_root[32];
	snprintf(rec_root, sizeof(rec_root), "%02x%02x.%02x%02x%02x%02x%02x%02x", info[0], info[1], info[2], info[3],
		 info[4], info[5], info[6], info[7]);
	check(!strcmp(rec_root, root0) && info[47] == 1, "the record's root and spanning tree");
	dargs[0] = 7;
	dargs[1] = (unsigned long)list;
	dargs[2] = 0;
	int cap = ioctl(fd, SIOCDEVPRIVATE, &ifr);
	int nports = 0;
	for (int i = 0; cap == 256 && i < 256; i++)
		if (list[i] == number(attr("tp0", "ifindex")) || list[i] == number(attr("tp2", "ifindex")))
			nports++;
	printf("brctl: br0 stp %d, %d of %d ports\n", info[47], nports, cap);
	check(cap == 256 && nports == 2, "port list");

	unsigned long args[3] = {0, 0, 0};
	int version = ioctl(fd, SIOCGIFBR, args);
	printf("brctl: version %d\n", version);
	check(version == 1, "version");
	close(fd);

	if (!failed)
		printf("stp: ok\n");
	return failed;
}
