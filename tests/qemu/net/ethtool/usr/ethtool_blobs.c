// Blobs and counters over the ethtool ioctl, and FEC over the family.
// "ethtool_blobs tp0": reads the test pair's whole EEPROM in one request
// and prints its length and byte sum (the boot prints the sum it holds,
// the program checks it against the pattern's);
// sends 7 frames from tp1 and reads tp0's statistics with their names;
// asks lo for the counts of sets 0 and 4 (only the feature names count);
// reads tp0's FEC modes in the compact bit-set form. Prints "ethtool:
// blobs ok" when each answer was what the device should give.
#include <ulib/byteorder.h>
#include <ulib/ethtool.h>
#include <ulib/file.h>
#include <ulib/if.h>
#include <ulib/netlink.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#include "../../../../../include/uapi/sockios.h"
#include "../../../../../include/uapi/ethtool.h"
#include "ethnl_user.h"

#define IFF_UP 0x1
#define AF_PACKET 17
#define SOCK_RAW 3
#define PROTO 0x88b5
#define EEPROM_LEN 10000
// Sizes both reply arrays below and is also the exact count the device must report, so a driver
// with another number of counters fails the checks.
#define STAT_COUNT 8

// The ioctl takes one pointer, so the header and the room for the reply bytes lie in one record;
// the data starts right after the four words, at offset 16.
struct eeprom_req {
	uint32_t cmd, magic, offset, len;
	uint8_t data[EEPROM_LEN];
};

// The mask goes in as the sets asked for and comes back as the sets that exist. Counts are packed
// in order of set bits, so an absent set leaves no gap. Two slots suffice for the two bits asked.
struct sset_req {
	uint32_t cmd, reserved;
	uint64_t mask;
	uint32_t counts[2];
};
_Static_assert(__builtin_offsetof(struct sset_req, counts) == 16, "ethtool_sset_info layout");

struct gstrings_req {
	uint32_t cmd, string_set, len;
	char names[STAT_COUNT][ETH_GSTRING_LEN];
};

struct stats_req {
	uint32_t cmd, n_stats;
	uint64_t data[STAT_COUNT];
};

// Checks count their failures here and let the run go on, so one run prints every answer it can;
// main turns a nonzero count into exit status 1.
static int failures;
static int fd;

static void expect(int ok)
{
	if (!ok)
		failures++;
}

static long ethtool(const char *dev, void *rec)
{
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	// Copies the name without its terminator; the cleared record supplies it, so dev must be
	// shorter than ifr_name.
	memcpy(ifr.ifr_name, dev, strlen(dev));
	ifr.ifr_data = rec;
	return ioctl(fd, SIOCETHTOOL, &ifr);
}

static int ifr_of(const char *dev, unsigned long req, struct ifreq *ifr)
{
	memset(ifr, 0, sizeof(*ifr));
	memcpy(ifr->ifr_name, dev, strlen(dev));
	return (int)ioctl(fd, req, ifr);
}

/* Up, without IPv6, so the only frames on the wire are this program's. */
static int up_quiet(const char *dev)
{
	char path[64];
	struct ifreq ifr;

	// IPv6 goes off before the link comes up, since an interface coming up with it sends frames of
	// its own and the exact receive count would then be wrong.
	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/disable_ipv6", dev);
	file_put(path, "1");
	if (ifr_of(dev, SIOCGIFFLAGS, &ifr))
		return -1;
	// Adds the bit to the flags just read, so the others are written back as they were.
	ifr.ifr_flags |= IFF_UP;
	return (int)ioctl(fd, SIOCSIFFLAGS, &ifr);
}

static struct eeprom_req eeprom;

static void read_eeprom(const char *dev)
{
	uint32_t sum = 0, want = 0;
	long r;

	memset(&eeprom, 0, sizeof(eeprom));
	eeprom.cmd = ETHTOOL_GET_EEPROM;
	eeprom.len = EEPROM_LEN;
	r = ethtool(dev, &eeprom);
	// The length was written back by the device, so the buffer's size bounds the loop as well.
	for (uint32_t i = 0; i < eeprom.len && i < EEPROM_LEN; i++)
		sum += eeprom.data[i];
	// Byte i of the pattern is i % 251. 10000 bytes are 39 full cycles of 31375 and a rest of 0 to
	// 210 adding 22155, which gives 1245780, or 0x00130254.
	for (uint32_t i = 0; i < EEPROM_LEN; i++)
		want += i % 251;
	if (r)
		printf("ethtool: %s eeprom %ld\n", dev, r);
	else
		printf("ethtool: %s eeprom %u sum 0x%08x\n", dev, eeprom.len, sum);
	// A sum can't tell swapped bytes apart, so two positions are checked too: byte 4096 must be 80
	// and the last one, 9999, must be 210.
	expect(r == 0 && eeprom.len == EEPROM_LEN && eeprom.offset == 0 && sum == want &&
	       eeprom.data[4096] == 4096 % 251 && eeprom.data[EEPROM_LEN - 1] == (EEPROM_LEN - 1) % 251);
}

static void send_frames(const char *dev, int n)
{
	struct sockaddr_ll sll;
	struct ifreq ifr;
	unsigned char f[60];
	int s = socket(AF_PACKET, SOCK_RAW, htons(PROTO));

	expect(s >= 0 && ifr_of(dev, SIOCGIFINDEX, &ifr) == 0);
	memset(&sll, 0, sizeof(sll));
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(PROTO);
	sll.sll_index = ifr.ifr_ifindex;
	// Binding to the interface index lets sendto below go without an address.
	expect(bind(s, (struct sockaddr *)&sll, sizeof(sll)) == 0);
	memset(f, 0, sizeof(f));
	// Broadcast destination, with the source left zero. The type follows at bytes 12 and 13 in
	// network order, 0x88 then 0xb5, and 60 bytes is the shortest Ethernet frame without its
	// checksum.
	memset(f, 0xff, 6);
	f[12] = PROTO >> 8;
	f[13] = PROTO & 0xff;
	for (int i = 0; i < n; i++)
		expect(sendto(s, f, sizeof(f), 0, 0, 0) == (long)sizeof(f));
	close(s);
}

/* The counter named name of dev, waiting up to a second for it to reach want. */
static void read_stats(const char *dev, const char *name, uint64_t want)
{
	static struct gstrings_req names;
	static struct stats_req stats;
	int at = -1;
	long r;

	memset(&names, 0, sizeof(names));
	names.cmd = ETHTOOL_GET_STRINGS;
	names.string_set = ETH_SS_STATS;
	r = ethtool(dev, &names);
	expect(r == 0 && names.len == STAT_COUNT);
	// The position of a name is the index of its value in the statistics reply. If the request
	// failed or the name isn't there, at stays -1 and the loop below stops after one read.
	for (uint32_t i = 0; !r && i < names.len && i < STAT_COUNT; i++)
		if (!strcmp(names.names[i], name))
			at = (int)i;
	for (int tries = 0; tries < 100; tries++) {
		memset(&stats, 0, sizeof(stats));
		stats.cmd = ETHTOOL_GET_STATS;
		r = ethtool(dev, &stats);
		// Stops at want or beyond, but the final check needs equality, so a stray extra frame ends
		// the wait and fails the test.
		if (r || at < 0 || stats.data[at] >= want)
			break;
		struct timespec ts = {0, 10000000};
		clock_nanosleep(1, 0, &ts, 0);
	}
	if (r || at < 0)
		printf("ethtool: %s stats %ld %s?\n", dev, r, name);
	else
		printf("ethtool: %s stats %u %s %llu\n", dev, stats.n_stats, name, (unsigned long long)stats.data[at]);
	expect(r == 0 && at >= 0 && stats.n_stats == STAT_COUNT && stats.data[at] == want);
}

static void read_sset_counts(const char *dev)
{
	struct sset_req info;
	long r;

	memset(&info, 0, sizeof(info));
	info.cmd = ETHTOOL_GET_SSET_INFO;
	info.mask = 1ull << ETH_SS_TEST | 1ull << ETH_SS_FEATURES;
	r = ethtool(dev, &info);
	if (r)
		printf("ethtool: %s sset %ld\n", dev, r);
	else
		printf("ethtool: %s sset 0x%llx count %u\n", dev, (unsigned long long)info.mask, info.counts[0]);
	// Bits 0 and 4 were asked, mask 0x11; only bit 4 may come back, 0x10, and its count then sits
	// in slot 0, not slot 1.
	expect(r == 0 && info.mask == 1ull << ETH_SS_FEATURES && info.counts[0] == 64);
}

/* ---- FEC over the family ---- */

struct fec_answer {
	uint32_t modes[4];
	int fec_auto;
};

// Reply handler run by nl_transact. It indexes the message's attributes, then the bit set nested
// in the modes attribute; a missing piece gives -74 (EBADMSG).
static int on_fec(const struct nlmsghdr *m, void *arg)
{
	struct fec_answer *a = arg;
	const struct nlattr *tb[ETHTOOL_A_FEC_MAX + 1];
	const struct nlattr *bs[ETHTOOL_A_BITSET_MAX + 1];

	if (nla_index(tb, ETHTOOL_A_FEC_MAX, ethnl_attrs_of(m), ethnl_attrs_len(m)) || !tb[ETHTOOL_A_FEC_MODES] ||
	    !tb[ETHTOOL_A_FEC_AUTO])
		return -74;
	// The value's length is checked before the copy into modes. A shorter value is fine, because
	// read_fec cleared the words beyond it.
	if (nla_index(bs, ETHTOOL_A_BITSET_MAX, nla_data(tb[ETHTOOL_A_FEC_MODES]), nla_len(tb[ETHTOOL_A_FEC_MODES])) ||
	    !bs[ETHTOOL_A_BITSET_VALUE] || nla_len(bs[ETHTOOL_A_BITSET_VALUE]) > (int)sizeof(a->modes))
		return -74;
	memcpy(a->modes, nla_data(bs[ETHTOOL_A_BITSET_VALUE]), (size_t)nla_len(bs[ETHTOOL_A_BITSET_VALUE]));
	a->fec_auto = nla_get_u8(tb[ETHTOOL_A_FEC_AUTO]);
	return 0;
}

// Positions in the kernel's link mode bit set. Bit 49 is bit 17 of word 1, and bit 74 is bit 10 of
// word 2, so modes needs at least three words.
static const struct {
	unsigned bit;
	const char *name;
} fec_names[] = { { 49, "None" }, { 50, "RS" }, { 51, "BASER" }, { 74, "LLRS" } };

static void read_fec(const char *dev)
{
	struct ethnl_family fam;
	struct fec_answer a;
	struct nl_request req;
	struct nl_reply reply;
	struct nlattr *hdr;
	char line[64] = "";
	size_t used = 0;
	int nl = nl_open(NETLINK_GENERIC, 0);
	int err;

	memset(&a, 0, sizeof(a));
	// Neither 0 nor 1, so an answer that never arrived can't pass for "auto off".
	a.fec_auto = -1;
	err = nl < 0 ? nl : ethnl_resolve(nl, &fam);
	if (!err) {
		ethnl_start(&req, (uint16_t)fam.id, ETHNL_REQ_FEC_GET);
		hdr = nl_nest_start(&req, ETHTOOL_A_FEC_HEADER);
		nl_attr_put_str(&req, ETHTOOL_A_HEADER_DEV_NAME, dev);
		nl_attr_put_u32(&req, ETHTOOL_A_HEADER_FLAGS, ETHTOOL_FLAG_COMPACT_BITSETS);
		nl_nest_end(&req, hdr);
		// ethnl_start has just advanced ethnl_seq, so the reply must be set up after it to match
		// this request's number.
		nl_reply_init(&reply, ethnl_seq, on_fec, &a);
		err = nl_transact(nl, &req, &reply);
	}
	for (unsigned i = 0; i < sizeof(fec_names) / sizeof(fec_names[0]); i++)
		if (a.modes[fec_names[i].bit / 32] & (1u << (fec_names[i].bit % 32)))
			used += (size_t)snprintf(line + used, sizeof(line) - used, " %s", fec_names[i].name);
	if (err)
		printf("ethnl: %s fec %d\n", dev, err);
	else
		printf("ethnl: %s fec modes%s auto %d\n", dev, line, a.fec_auto);
	// Each name is added with a space before it, hence " None"; another mode beside it would
	// lengthen the line and fail.
	expect(!err && !strcmp(line, " None") && a.fec_auto == 0);
	if (nl >= 0)
		close(nl);
}

int main(int argc, char **argv)
{
	const char *dev = argc > 1 ? argv[1] : "tp0";

	fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		printf("ethtool: socket %d\n", fd);
		return 1;
	}
	read_eeprom(dev);
	// Both ends must be up before tp1 sends, and the frames must be sent before tp0's counter is
	// read.
	expect(up_quiet("tp0") == 0 && up_quiet("tp1") == 0);
	send_frames("tp1", 7);
	read_stats(dev, "rx_frames", 7);
	read_sset_counts("lo");
	read_fec(dev);
	close(fd);
	if (failures)
		return 1;
	printf("ethtool: blobs ok\n");
	return 0;
}
