// The ethtool ioctl and the link messages of the ethtool family from user
// mode. "ethtool_probe lo": brings lo up, then asks it over the ioctl on a
// datagram socket for its link, driver information, old link settings and
// time-stamping capabilities, has a child at uid 1000 ask for wake-on-LAN
// (refused), and asks over netlink for its link state and link
// information. "ethtool_probe tp0": the driver information and old link
// settings of a test pair's device. Prints each answer, and
// "ethtool: ok" when all were what the device should give.
#include <ulib/ethtool.h>
#include <ulib/if.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#include "../../../../../include/uapi/sockios.h"
#include "../../../../../include/uapi/ethtool.h"
#include "ethnl_user.h"

#define IFF_UP 0x1
#define SYS_SETUID 23

static int failures;
static int fd;

static void expect(int ok)
{
	if (!ok)
		failures++;
}

/* The ethtool request on the device: the command record in, the driver's answer back in it. */
static long ethtool(const char *dev, void *rec)
{
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, dev, strlen(dev));
	ifr.ifr_data = rec;
	return ioctl(fd, SIOCETHTOOL, &ifr);
}

static long get_drvinfo(const char *dev, struct ethtool_drvinfo *info)
{
	memset(info, 0, sizeof(*info));
	info->cmd = ETHTOOL_GET_DRVINFO;
	return ethtool(dev, info);
}

static long get_settings(const char *dev, struct ethtool_legacy_settings *s)
{
	memset(s, 0, sizeof(*s));
	s->cmd = ETHTOOL_GET_LEGACY_SETTINGS;
	return ethtool(dev, s);
}

static int lo_up(void)
{
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.ifr_name, "lo", 2);
	if (ioctl(fd, SIOCGIFFLAGS, &ifr))
		return -1;
	ifr.ifr_flags |= IFF_UP;
	return (int)ioctl(fd, SIOCSIFFLAGS, &ifr);
}

/* ---- The netlink family ---- */

/* The link attribute of a link-state reply (-1 when it has none). */
static int on_linkstate(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[ETHTOOL_A_LINKSTATE_MAX + 1];

	if (nla_index(tb, ETHTOOL_A_LINKSTATE_MAX, ethnl_attrs_of(m), ethnl_attrs_len(m)))
		return -74;
	*(int *)arg = tb[ETHTOOL_A_LINKSTATE_LINK] ? *(const uint8_t *)nla_data(tb[ETHTOOL_A_LINKSTATE_LINK]) : -1;
	return 0;
}

static int on_any(const struct nlmsghdr *m, void *arg)
{
	(void)m;
	(*(int *)arg)++;
	return 0;
}

/* A get of the family for a device by name. */
static int ask(int nl, int family, uint8_t cmd, const char *dev, nl_reply_fn fn, void *arg)
{
	struct nl_request req;
	struct nl_reply reply;
	struct nlattr *hdr;

	ethnl_start(&req, (uint16_t)family, cmd);
	hdr = nl_nest_start(&req, 1);
	nl_attr_put_str(&req, ETHTOOL_A_HEADER_DEV_NAME, dev);
	nl_nest_end(&req, hdr);
	nl_reply_init(&reply, ethnl_seq, fn, arg);
	return nl_transact(nl, &req, &reply);
}

static void probe_netlink(void)
{
	struct ethnl_family fam;
	int family, link = -1, replies = 0, err;
	int nl = nl_open(NETLINK_GENERIC, 0);

	if (nl < 0) {
		printf("ethnl: socket %d\n", nl);
		failures++;
		return;
	}
	err = ethnl_resolve(nl, &fam);
	expect(!err);
	family = fam.id;

	err = ask(nl, family, ETHNL_REQ_LINKSTATE_GET, "lo", on_linkstate, &link);
	printf("ethnl: lo linkstate link %d\n", err ? err : link);
	expect(!err && link == 1);

	// lo's driver has no link settings.
	err = ask(nl, family, ETHNL_REQ_LINKINFO_GET, "lo", on_any, &replies);
	printf("ethnl: lo linkinfo %d\n", err);
	expect(err == -95 && !replies);
	close(nl);
}

/* ---- The ioctl ---- */

static void probe_lo(void)
{
	struct ethtool_value v;
	struct ethtool_drvinfo info;
	struct ethtool_legacy_settings settings;
	struct ethtool_ts_info ts;
	long r;

	r = lo_up();
	expect(r == 0);

	v.cmd = ETHTOOL_GET_LINK;
	v.data = 0;
	r = ethtool("lo", &v);
	printf("ethtool: lo link %ld\n", r ? r : (long)v.data);
	expect(r == 0 && v.data == 1);

	// No driver information of its own, no parent device, no link kind.
	r = get_drvinfo("lo", &info);
	printf("ethtool: lo drvinfo %ld\n", r);
	expect(r == -95);

	r = get_settings("lo", &settings);
	printf("ethtool: lo gset %ld\n", r);
	expect(r == -95);

	memset(&ts, 0, sizeof(ts));
	ts.cmd = ETHTOOL_GET_TS_INFO;
	r = ethtool("lo", &ts);
	if (r)
		printf("ethtool: lo tsinfo %ld\n", r);
	else
		printf("ethtool: lo tsinfo 0x%x phc %d\n", ts.so_timestamping, ts.phc_index);
	expect(r == 0 && ts.so_timestamping == 0x1a && ts.phc_index == -1);

	// Wake-on-LAN needs the network administrator even to be read.
	int pid = fork();
	if (pid == 0) {
		if (syscall(SYS_SETUID, 1000))
			exit(2);
		v.cmd = ETHTOOL_GET_WOL;
		r = ethtool("lo", &v);
		printf("ethtool: lo gwol uid 1000 %ld\n", r);
		exit(r == -1 ? 0 : 1);
	}
	int status = -1;
	expect(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);

	probe_netlink();
}

static void probe_pair(const char *dev)
{
	struct ethtool_drvinfo info;
	struct ethtool_legacy_settings settings;
	long r = get_drvinfo(dev, &info);
	long g = get_settings(dev, &settings);
	unsigned speed = (unsigned)settings.speed_hi << 16 | settings.speed;

	printf("ethtool: %s drvinfo %s %s gset %u\n", dev, r ? "?" : info.driver, r ? "?" : info.bus_info,
	       g ? 0 : speed);
	expect(r == 0 && g == 0 && !strcmp(info.driver, "tp") && speed == 10000);
}

int main(int argc, char **argv)
{
	const char *dev = argc > 1 ? argv[1] : "lo";

	fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		printf("ethtool: socket %d\n", fd);
		return 1;
	}
	if (!strcmp(dev, "lo"))
		probe_lo();
	else
		probe_pair(dev);
	close(fd);
	if (failures)
		return 1;
	printf("ethtool: ok\n");
	return 0;
}
