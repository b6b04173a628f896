// The devlink family from user mode: resolves "devlink" and its group
// "config" through "nlctrl", joins the group on a second socket, lists
// the instances with their reload-failed flags, reloads the first one
// (no action asked for: re-initialisation, answered by the
// acknowledgement alone), reads the notification the reload sent, and
// shows the re-initialisation counter the instance then reports; then
// dumps the instance's ports with their flavours and numbers and asks
// the routing socket for the link "swp1", whose physical port name comes
// from its devlink port and whose devlink port nest holds the port's
// handle. Then reads the instance's information (its running versions),
// flashes "devlink-test.bin" (in the archive's firmware folder) into its
// component "fw" while watching the group's progress notifications, and
// does both again through the ethtool ioctl on "swp1"; reads the
// driver-initialisation parameter "max_macs", sets it to 128 in that
// mode, reloads and reads it again; reads the resource tree, asks for a
// new size of "hash", sees it pending, reloads and sees it in effect.
// Then captures a snapshot of the region "regs" (the core picks id 0),
// reads it back in chunks and sums its bytes, reads port 1's region
// "pregs" directly the same way, deletes the snapshot, and has the
// reporter "fw" run its test, which reports a fault the core recovers
// from at once: one error and one recovery. Then, as a switch: lists
// the shared buffers, reads a port pool's occupancy on buffer 0 (and
// none on buffer 1), lists the forwarding tables, reads the 200 entries
// of "table1" over several messages and is refused switching its
// counters, which the driver controls; reads the embedded switch's mode,
// changes it and reads it again; lists and runs self-test 1. Last,
// reads the trap "source_mac_is_multicast" with the packets and bytes
// the driver reported to it, sets its action to trap and reads it back,
// and reads policer 1's rate and burst.
// Prints
// "devlink: ok" when all held.
#include <ulib/ethtool.h>
#include <ulib/if.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#include "../../../../../include/uapi/genetlink.h"
#include "../../../../../include/uapi/devlink.h"
#include "../../../../../include/uapi/ethtool.h"
#include "../../../../../include/uapi/sockios.h"

// Socket level and option number for joining a netlink multicast group, used once by main on its
// monitor socket.
#define SOL_NETLINK 270
#define NETLINK_JOIN_GROUP 1
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0x40
#endif

// One request is built here at a time: start(), and the link request in check_ports, begin again
// at the front of the buffer. A request must therefore have been through nl_transact before the
// next one is started.
static unsigned char req_buf[512];
// Receives the group notifications that main and watch_flash read from the monitor socket. The
// next recv overwrites it, so pointers into a message hold only until then.
static unsigned char rsp_buf[8192];
// Sequence number of the latest request. It is raised before use, so the first request carries 2.
// The nl_reply_init that follows a start() passes the same value, so no other request may be
// started between the two.
static uint32_t seq = 1;
// Number of failed checks. Checks go on after a failure, and main turns a nonzero count into exit
// status 1.
static int failures;

// Records a failure without stopping: the caller decides whether to go on or return. The number
// printed is an error code when the call failed, otherwise in most checks the unexpected value
// itself.
static void fail(const char *what, long got)
{
	printf("devlink: FAILED %s: %ld\n", what, got);
	failures++;
}

// Attributes of a generic netlink message start after 16 bytes of netlink header and 4 bytes of
// generic header, hence 20. A message of length 60 so has 40 bytes of attributes. Routing messages
// have a different fixed header, and on_link works out its own offset.
static const struct nlattr *attrs_of(const struct nlmsghdr *m) { return (const struct nlattr *)((const char *)m + 20); }
static int attrs_len(const struct nlmsghdr *m) { return (int)m->nlmsg_len - 20; }

// Begins a generic netlink request in the shared buffer under a new sequence number, with cmd and
// version 1 in the generic header. Attributes are appended after this call; anything put earlier
// would be lost, as the buffer is begun anew.
static void start(struct nl_request *req, uint16_t type, uint16_t flags, uint8_t cmd)
{
	struct genlmsghdr g = {cmd, 1, 0};

	nl_request_init(req, req_buf, sizeof(req_buf), type, flags, ++seq);
	nl_request_put(req, &g, sizeof(g));
}

// Copies a string attribute into dst, cutting it to room - 1 bytes and always terminating it: a
// 40-character name put into 32 bytes keeps its first 31. The attribute must hold a terminated
// string, since its length comes from strlen, and room must be at least 1.
static void copy_name(char *dst, const struct nlattr *a, size_t room)
{
	size_t n = strlen(nla_data(a));

	if (n > room - 1)
		n = room - 1;
	memcpy(dst, nla_data(a), n);
	dst[n] = '\0';
}

// What the controller lookup yields: id becomes the message type of every later devlink request,
// and group is the number that the monitor socket joins.
struct family {
	int id;
	int group;
};

// Reply callback for the family lookup. Like the other callbacks here it returns 0 for a message
// it accepts and -74 (EBADMSG) for one that lacks what it needs. A missing group is not an error
// at this point: group keeps its starting value and main rejects it.
static int on_family(const struct nlmsghdr *m, void *arg)
{
	struct family *f = arg;
	const struct nlattr *tb[NLCTRL_ATTR_HIGHEST + 1];
	const struct nlattr *pos;
	int rem;

	if (nla_index(tb, NLCTRL_ATTR_HIGHEST, attrs_of(m), attrs_len(m)) || !tb[NLCTRL_ATTR_FAMILY_ID])
		return -74;
	f->id = nla_get_u16(tb[NLCTRL_ATTR_FAMILY_ID]);
	if (tb[NLCTRL_ATTR_MCAST_GROUPS]) {
		nla_for_each_nested(pos, tb[NLCTRL_ATTR_MCAST_GROUPS], rem) {
			// Index tables are addressed by attribute type, so they need one slot more than the
			// highest type: types 1 and 2 call for three slots. The nest holds one entry per
			// group, and the loop keeps the number of the one whose name matches.
			const struct nlattr *g[3];
			if (!nla_index(g, 2, nla_data(pos), nla_len(pos)) && g[NLCTRL_NEST_GROUP_NAME] &&
			    g[NLCTRL_NEST_GROUP_NUMBER] && !strcmp(nla_data(g[NLCTRL_NEST_GROUP_NAME]), DL_MCGRP_CONFIG_NAME))
				f->group = (int)nla_get_u32(g[NLCTRL_NEST_GROUP_NUMBER]);
		}
	}
	return 0;
}

/* An instance as a message of command 3 shows it. */
struct instance {
	// Together these two names form the handle that put_handle sends back to address this
	// instance.
	char bus[32], dev[32];
	int reload_failed;
	// Holds ~0 when the statistics lack this counter, so that it cannot pass for the expected 1.
	uint32_t reinit_local;	/* action 1, limit 0, local */
	int cmd;
};

/* The local counter of action 1 at limit 0 in the device statistics nest. */
static uint32_t reinit_local(const struct nlattr *dev_stats)
{
	// Two levels are searched: ds finds the reload statistics, each info nest in them belongs to
	// one action, and each entry inside that belongs to one limit. The first entry that fits both
	// ends the search.
	const struct nlattr *ds[DL_A_MAX + 1], *info, *entry;
	int rem, rem2;

	// Returning ~0 rather than 0 keeps "no such counter" apart from "never reloaded".
	if (nla_index(ds, DL_A_MAX, nla_data(dev_stats), nla_len(dev_stats)) || !ds[DL_A_RELOAD_STATS])
		return ~0u;
	nla_for_each_nested(info, ds[DL_A_RELOAD_STATS], rem) {
		const struct nlattr *in[DL_A_MAX + 1];
		// A malformed nest or one for another action is passed over rather than ending the search,
		// since the wanted action may come later in the list.
		if (nla_index(in, DL_A_MAX, nla_data(info), nla_len(info)) || !in[DL_A_RELOAD_ACTION] ||
		    !in[DL_A_RELOAD_ACTION_STATS] || *(const uint8_t *)nla_data(in[DL_A_RELOAD_ACTION]) != 1)
			continue;
		nla_for_each_nested(entry, in[DL_A_RELOAD_ACTION_STATS], rem2) {
			const struct nlattr *e[DL_A_MAX + 1];
			if (!nla_index(e, DL_A_MAX, nla_data(entry), nla_len(entry)) && e[DL_A_RELOAD_STATS_LIMIT] &&
			    e[DL_A_RELOAD_STATS_VALUE] && *(const uint8_t *)nla_data(e[DL_A_RELOAD_STATS_LIMIT]) == 0)
				return nla_get_u32(e[DL_A_RELOAD_STATS_VALUE]);
		}
	}
	return ~0u;
}

// Fills an instance from a message for both on_instance and on_one. All four attributes are
// checked before anything is written, so a rejected message leaves *in untouched.
static int take_instance(const struct nlmsghdr *m, struct instance *in)
{
	const struct nlattr *tb[DL_A_MAX + 1];

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_BUS_NAME] || !tb[DL_A_DEV_NAME] ||
	    !tb[DL_A_RELOAD_FAILED] || !tb[DL_A_DEV_STATS])
		return -74;
	copy_name(in->bus, tb[DL_A_BUS_NAME], sizeof(in->bus));
	copy_name(in->dev, tb[DL_A_DEV_NAME], sizeof(in->dev));
	in->reload_failed = *(const uint8_t *)nla_data(tb[DL_A_RELOAD_FAILED]);
	in->reinit_local = reinit_local(tb[DL_A_DEV_STATS]);
	in->cmd = ((const struct genlmsghdr *)nlmsg_data(m))->cmd;
	return 0;
}

// Result of the instance dump. The member first has meaning only when count is above zero, which
// main checks before using it as the handle for the rest of the run.
struct listing {
	int count;
	struct instance first;
};

// Called for each message of the dump. The instance is parsed into a local first, so that later
// instances are printed and counted without disturbing the one already kept.
static int on_instance(const struct nlmsghdr *m, void *arg)
{
	struct listing *l = arg;
	struct instance in;
	int err = take_instance(m, &in);

	if (err)
		return err;
	printf("devlink: %s/%s reload_failed %d\n", in.bus, in.dev, in.reload_failed);
	// The old count is tested and then raised: it is 0 for the first instance, which is stored,
	// and nonzero from then on.
	if (!l->count++)
		l->first = in;
	return 0;
}

// Callback for requests that concern one instance. take_instance writes through arg once a message
// has all four attributes, so a NULL arg suits only requests that are expected to be answered by
// an acknowledgement without data.
static int on_one(const struct nlmsghdr *m, void *arg) { return take_instance(m, arg); }

/* The ports as a dump shows them: each printed, port 1's interface name kept. */
struct ports {
	int count;
	// Stays empty when port 1 reports no network device, because check_ports clears the structure
	// first; the comparison with "swp1" then fails.
	char ifname[32];
};

// Checks the command as well as the attributes, so a message of another kind is refused instead of
// being counted as a port.
static int on_port(const struct nlmsghdr *m, void *arg)
{
	struct ports *p = arg;
	const struct nlattr *tb[DL_A_MAX + 1];

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_PORT_INDEX] || !tb[DL_A_PORT_FLAVOUR] ||
	    ((const struct genlmsghdr *)nlmsg_data(m))->cmd != DL_CMD_PORT_NEW)
		return -74;
	uint32_t index = nla_get_u32(tb[DL_A_PORT_INDEX]);
	uint16_t flavour = nla_get_u16(tb[DL_A_PORT_FLAVOUR]);
	// The number attribute is read only after its presence is known. A port of flavour 0 without a
	// number falls to the shorter line instead of failing the dump.
	if (flavour == 0 && tb[DL_A_PORT_NUMBER])
		printf("devlink: port %u flavour %u number %u\n", index, flavour, nla_get_u32(tb[DL_A_PORT_NUMBER]));
	else
		printf("devlink: port %u flavour %u\n", index, flavour);
	// Only port 1's name matters to the caller, so the names of other ports are ignored.
	if (index == 1 && tb[DL_A_PORT_NETDEV_NAME])
		copy_name(p->ifname, tb[DL_A_PORT_NETDEV_NAME], sizeof(p->ifname));
	p->count++;
	return 0;
}

/* ---- The link of the port's device, over the routing socket ---- */

#define RTM_LINK_NEW 16
// Message types and attribute types of the routing family, whose numbering is separate from
// devlink's.
#define RTM_LINK_GET 18
#define LA_IFNAME 3
#define LA_PHYS_PORT_NAME 38
#define LA_DEVLINK_PORT 62

// Fixed header that stands between the netlink header and the attributes of a link message. Its
// fields add up to 16 bytes (1 + 1 + 2 + 4 + 4 + 4) and each is naturally aligned, so there is no
// padding and it can be sent as it lies in memory.
struct ifinfo {
	uint8_t family, pad;
	uint16_t type;
	int32_t index;
	uint32_t flags, change;
};

// What on_link gathers. Zeroed beforehand by check_ports, so an absent attribute shows as an empty
// name or index 0, and neither matches the expected "p1" and 1.
struct link {
	char phys_port_name[32];
	uint32_t devlink_port_index;
};

// Routing messages have no generic header, so attrs_of does not apply: the attributes begin right
// after struct ifinfo and the payload length is reduced by the same 16 bytes.
static int on_link(const struct nlmsghdr *m, void *arg)
{
	struct link *l = arg;
	const struct nlattr *a;
	int rem;

	if (m->nlmsg_type != RTM_LINK_NEW)
		return -74;
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(struct ifinfo),
		     nlmsg_payload_len(m) - (int)sizeof(struct ifinfo), rem) {
		if (nla_type(a) == LA_PHYS_PORT_NAME) {
			copy_name(l->phys_port_name, a, sizeof(l->phys_port_name));
		} else if (nla_type(a) == LA_DEVLINK_PORT) {
			// The content of this nest is numbered by the devlink family, not by the routing
			// family, so it gets its own table of devlink size. A nest that cannot be indexed
			// leaves the port index as it was.
			const struct nlattr *tb[DL_A_MAX + 1];
			if (!nla_index(tb, DL_A_MAX, nla_data(a), nla_len(a)) && tb[DL_A_PORT_INDEX])
				l->devlink_port_index = nla_get_u32(tb[DL_A_PORT_INDEX]);
		}
	}
	return 0;
}

static void check_ports(int fam_id, const struct instance *in);
static void check_info_and_flash(int fd, int mon, int fam_id, const struct instance *in);
static void check_param(int fd, int fam_id, const struct instance *in);
static void check_resources(int fd, int fam_id, const struct instance *in);
static void check_regions(int fd, int fam_id, const struct instance *in);
static void check_health(int fd, int fam_id, const struct instance *in);
static void check_traps(int fd, int fam_id, const struct instance *in);
static void check_switch(int fd, int fam_id, const struct instance *in);

// Appends the bus and device names that tell the devlink family which instance is meant. It must
// come after start(), which begins the buffer anew.
static void put_handle(struct nl_request *req, const struct instance *in)
{
	nl_attr_put_str(req, DL_A_BUS_NAME, in->bus);
	nl_attr_put_str(req, DL_A_DEV_NAME, in->dev);
}

// Missing sockets, family or instance end the run at once, since nothing after them could work.
// Later failures are counted, so that one run shows as many of them as possible, and are turned
// into the exit status at the end.
int main(void)
{
	struct nl_request req;
	struct nl_reply reply;
	// The group starts at -1 and the id at 0, so a reply that brings no group, or no reply at all,
	// is caught by the test after the transaction.
	struct family fam = {0, -1};
	struct listing list;
	struct instance after;
	// Notifications arrive on a socket of their own, so they cannot mix with the replies
	// nl_transact reads from fd.
	int err, fd = nl_open(NETLINK_GENERIC, 0), mon = nl_open(NETLINK_GENERIC, 0);

	if (fd < 0 || mon < 0) {
		fail("socket", fd < 0 ? fd : mon);
		return 1;
	}
	start(&req, GENL_CTRL_ID, NLM_F_IS_REQUEST, NLCTRL_CMD_GETFAMILY);
	nl_attr_put_str(&req, NLCTRL_ATTR_FAMILY_NAME, DL_GENL_NAME);
	nl_reply_init(&reply, seq, on_family, &fam);
	err = nl_transact(fd, &req, &reply);
	// An id below the first free one belongs to no dynamically registered family, so it is
	// rejected even when the transaction itself succeeded.
	if (err || fam.id < GENL_FIRST_FREE_ID || fam.group < 0) {
		fail("resolve", err ? err : fam.group);
		return 1;
	}
	printf("devlink: family %s group %s\n", DL_GENL_NAME, DL_MCGRP_CONFIG_NAME);
	// Must happen before the reload below: a socket receives only what is sent to the group after
	// it joined.
	err = setsockopt(mon, SOL_NETLINK, NETLINK_JOIN_GROUP, &fam.group, sizeof(fam.group));
	if (err)
		fail("join", err);

	memset(&list, 0, sizeof(list));
	start(&req, (uint16_t)fam.id, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, DL_CMD_GET);
	nl_reply_init(&reply, seq, on_instance, &list);
	err = nl_transact(fd, &req, &reply);
	// A dump that succeeds without a single instance is also fatal, since list.first would then be
	// no valid handle.
	if (err || !list.count) {
		fail("dump", err ? err : list.count);
		return 1;
	}

	// Besides the handle no attribute is put, so the choice of reload action is left to the other
	// side.
	start(&req, (uint16_t)fam.id, NLM_F_IS_REQUEST, DL_CMD_RELOAD);
	put_handle(&req, &list.first);
	nl_reply_init(&reply, seq, on_one, &after);
	err = nl_transact(fd, &req, &reply);
	printf("devlink: reload %d\n", err);
	// An acknowledgement alone leaves the message count at zero, so a data message counts as a
	// failure here even when err is 0.
	if (err || reply.messages)
		fail("reload", err ? err : reply.messages);

	// The reload's announcement of the new counters, on the group.
	ssize_t n = recv(mon, rsp_buf, sizeof(rsp_buf), MSG_DONTWAIT);
	// Covers both a negative result, such as an empty queue with MSG_DONTWAIT, and a message too
	// short for the two headers read below. Not waiting relies on the notification being queued by
	// the time the reload's transaction has returned.
	if (n < 20) {
		fail("monitor", n);
	} else {
		const struct nlmsghdr *m = (const struct nlmsghdr *)rsp_buf;
		if (m->nlmsg_type != fam.id)
			fail("monitor type", m->nlmsg_type);
		printf("devlink: monitor cmd %d\n", ((const struct genlmsghdr *)nlmsg_data(m))->cmd);
	}

	// Cleared so that a get which brings no message shows a counter of 0 and fails the comparison,
	// instead of showing leftover memory.
	memset(&after, 0, sizeof(after));
	start(&req, (uint16_t)fam.id, NLM_F_IS_REQUEST, DL_CMD_GET);
	put_handle(&req, &list.first);
	nl_reply_init(&reply, seq, on_one, &after);
	err = nl_transact(fd, &req, &reply);
	if (err)
		fail("get", err);
	printf("devlink: reinit local %u\n", after.reinit_local);
	// Exactly 1 is expected, so the instance must not have been reloaded locally before this
	// program runs; a second run against the same instance would find more. The check also has to
	// stay ahead of check_param and check_resources, which reload the instance again.
	if (after.reinit_local != 1)
		failures++;

	// Has to come first among the checks: watch_flash expects the flash's opening message at the
	// head of the monitor queue, and the reloads done by the parameter and resource checks would
	// put their own notifications there.
	check_info_and_flash(fd, mon, fam.id, &list.first);
	check_param(fd, fam.id, &list.first);
	check_resources(fd, fam.id, &list.first);
	check_regions(fd, fam.id, &list.first);
	check_health(fd, fam.id, &list.first);
	check_switch(fd, fam.id, &list.first);
	check_traps(fd, fam.id, &list.first);
	close(fd);
	close(mon);
	// Opens sockets of its own, so it can run after those of main are closed.
	check_ports(fam.id, &list.first);
	if (failures)
		return 1;
	printf("devlink: ok\n");
	return 0;
}

// Uses two sockets because the port list and the link come from different netlink protocols;
// protocol 0 is the routing one. The interface name in the port dump and the port index in the
// link must point at each other for the check to hold.
static void check_ports(int fam_id, const struct instance *in)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ports ports;
	struct link link;
	// The interface index stays 0, so the link is selected by the name attribute put below.
	struct ifinfo ifi = {0};
	int err, fd = nl_open(NETLINK_GENERIC, 0), rt = nl_open(0, 0);

	// Without both sockets the rest cannot run, so the function records one failure and leaves.
	if (fd < 0 || rt < 0) {
		fail("port sockets", fd < 0 ? fd : rt);
		return;
	}
	memset(&ports, 0, sizeof(ports));
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, DL_CMD_PORT_GET);
	put_handle(&req, in);
	nl_reply_init(&reply, seq, on_port, &ports);
	err = nl_transact(fd, &req, &reply);
	if (err || ports.count != 2)
		fail("port dump", err ? err : ports.count);
	if (strcmp(ports.ifname, "swp1"))
		fail("port 1 device", 0);

	memset(&link, 0, sizeof(link));
	// start() would add a generic header, which routing messages do not have, so the request is
	// set up directly. The sequence number is still raised here, as nl_reply_init needs it.
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_GET, NLM_F_IS_REQUEST, ++seq);
	nl_request_put(&req, &ifi, sizeof(ifi));
	nl_attr_put_str(&req, LA_IFNAME, "swp1");
	nl_reply_init(&reply, seq, on_link, &link);
	err = nl_transact(rt, &req, &reply);
	if (err)
		fail("link get", err);
	printf("link: swp1 phys_port_name %s\n", link.phys_port_name);
	if (strcmp(link.phys_port_name, "p1") || link.devlink_port_index != 1)
		fail("link devlink port", link.devlink_port_index);
	close(fd);
	close(rt);
}

/* ---- Information and flash updates ---- */

/* The running versions of an information message, "name value" each after a space. */
static int on_info(const struct nlmsghdr *m, void *arg)
{
	// The caller's buffer of 64 bytes, which must already hold a terminated string: each version
	// is appended at its current end.
	char *out = arg;
	const struct nlattr *a;
	int rem;

	if (((const struct genlmsghdr *)nlmsg_data(m))->cmd != DL_CMD_INFO_GET)
		return -74;
	// Walks the attributes instead of indexing them, because the running-version nest occurs once
	// per version and an index table has a single slot for each type.
	nla_for_each(a, attrs_of(m), attrs_len(m), rem) {
		const struct nlattr *v[DL_A_MAX + 1];
		if (nla_type(a) != DL_A_INFO_VERSION_RUNNING || nla_index(v, DL_A_MAX, nla_data(a), nla_len(a)) ||
		    !v[DL_A_INFO_VERSION_NAME] || !v[DL_A_INFO_VERSION_VALUE])
			continue;
		const char *name = nla_data(v[DL_A_INFO_VERSION_NAME]), *value = nla_data(v[DL_A_INFO_VERSION_VALUE]);
		size_t n = strlen(out), ln = strlen(name), lv = strlen(value);
		// The new length will be n + 2 + ln + lv, the 2 being the spaces, and the terminator must
		// still fit in 64 bytes. "fw" and "1.2" on an empty string give 0 + 2 + 2 + 3 = 7; "board"
		// and "3.4" then give 7 + 2 + 5 + 3 = 17. A version that does not fit ends with -90
		// (EMSGSIZE) before anything is written.
		if (n + 2 + ln + lv >= 64)
			return -90;
		out[n] = ' ';
		memcpy(out + n + 1, name, ln);
		out[n + 1 + ln] = ' ';
		// The extra byte copies the value's terminator, so out is a valid string again for the
		// next strlen.
		memcpy(out + n + 2 + ln, value, lv + 1);
	}
	return 0;
}

// Copies the value out byte by byte because netlink aligns attributes to 4 bytes only, so an
// 8-byte payload may lie at an address unfit for a direct 64-bit load. The payload must hold at
// least 8 bytes.
static uint64_t get_u64(const struct nlattr *a)
{
	uint64_t v;

	memcpy(&v, nla_data(a), sizeof(v));
	return v;
}

/* What the group showed of one flash update: the bracket, the statuses and the last progress. */
struct flash_watch {
	// First and last are command numbers, or -1 while no group message has been seen.
	int first, last, statuses;
	uint64_t done, total;
};

// Empties the monitor queue, keeping the first and last command and the latest progress. It is
// called after the flash has returned and does not wait, so it sees what is queued by then.
// Leaving the queue empty is what allows the second flash to be judged on its own.
static void watch_flash(int mon, int fam_id, struct flash_watch *w)
{
	memset(w, 0, sizeof(*w));
	w->first = w->last = -1;
	for (;;) {
		ssize_t n = recv(mon, rsp_buf, sizeof(rsp_buf), MSG_DONTWAIT);
		// The normal way out: an empty queue makes recv return a negative value. A message too
		// short for both headers ends the reading as well.
		if (n < 20)
			return;
		const struct nlmsghdr *m = (const struct nlmsghdr *)rsp_buf;
		if (m->nlmsg_type != fam_id)
			continue;
		int cmd = ((const struct genlmsghdr *)nlmsg_data(m))->cmd;
		// Set once, while last is overwritten by each message of the family, so the pair ends up
		// showing what opened and what closed the sequence.
		if (w->first < 0)
			w->first = cmd;
		w->last = cmd;
		if (cmd != DL_CMD_FLASH_STATUS)
			continue;
		const struct nlattr *tb[DL_A_MAX + 1];
		// Status messages without both 8-byte progress values are not counted, though they still
		// take part in first and last. The length test comes before get_u64, which reads 8 bytes
		// whatever the attribute holds.
		if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_FLASH_DONE] || !tb[DL_A_FLASH_TOTAL] ||
		    nla_len(tb[DL_A_FLASH_DONE]) != 8 || nla_len(tb[DL_A_FLASH_TOTAL]) != 8)
			continue;
		w->statuses++;
		w->done = get_u64(tb[DL_A_FLASH_DONE]);
		w->total = get_u64(tb[DL_A_FLASH_TOTAL]);
	}
}

// Holds when the update is opened and closed by the right messages, at least two statuses carried
// progress, and the last of those stood at 4096 of 4096. Shared by the netlink and the ethtool
// flash, which must look the same on the group.
static void check_watch(const char *how, const struct flash_watch *w)
{
	if (w->first != DL_CMD_FLASH || w->last != DL_CMD_FLASH_END || w->statuses < 2 || w->done != 4096 ||
	    w->total != 4096)
		fail(how, w->statuses);
}

// Argument of the ETHTOOL_FLASH command as the ioctl reads it: the command word first, then a
// region number and a file name in a fixed field of 128 bytes.
struct ethtool_flash_request {
	uint32_t cmd;
	uint32_t region;
	char data[128];
};

// Runs one ethtool command on "swp1". The record must begin with its command word, which tells the
// other side what layout follows. The datagram socket serves only as something to issue the ioctl
// on; a failure to open it is returned like a failed ioctl.
static long swp1_ethtool(void *rec)
{
	struct ifreq ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	long r;

	if (fd < 0)
		return fd;
	memset(&ifr, 0, sizeof(ifr));
	// Copies the four letters without a terminator; the memset above supplies it.
	memcpy(ifr.ifr_name, "swp1", 4);
	ifr.ifr_data = rec;
	r = ioctl(fd, SIOCETHTOOL, &ifr);
	close(fd);
	return r;
}

static void check_info_and_flash(int fd, int mon, int fam_id, const struct instance *in)
{
	struct nl_request req;
	struct nl_reply reply;
	struct flash_watch w;
	struct ethtool_drvinfo info;
	struct ethtool_flash_request efl;
	// Starts empty, as on_info appends to it, and its size matches the limit of 64 written in
	// on_info.
	char versions[64] = "";
	int err;

	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_INFO_GET);
	put_handle(&req, in);
	nl_reply_init(&reply, seq, on_info, versions);
	err = nl_transact(fd, &req, &reply);
	printf("devlink: info running%s\n", versions);
	// The string begins with a space because on_info puts one before each name. The comparison
	// depends on the order in which the versions are reported.
	if (err || strcmp(versions, " fw 1.2 board 3.4"))
		fail("info", err);

	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_FLASH);
	put_handle(&req, in);
	nl_attr_put_str(&req, DL_A_FLASH_FILE_NAME, "devlink-test.bin");
	nl_attr_put_str(&req, DL_A_FLASH_COMPONENT, "fw");
	nl_reply_init(&reply, seq, on_one, NULL);
	err = nl_transact(fd, &req, &reply);
	// Called before the ethtool flash below, so that the notifications of the two updates do not
	// run together.
	watch_flash(mon, fam_id, &w);
	printf("devlink: flash %d progress %u/%u\n", err, (unsigned)w.done, (unsigned)w.total);
	if (err)
		fail("flash", err);
	check_watch("flash notifications", &w);

	memset(&info, 0, sizeof(info));
	info.cmd = ETHTOOL_GET_DRVINFO;
	long r = swp1_ethtool(&info);
	printf("devlink: ethtool fw_version \"%s\"\n", info.fw_version);
	// This path gives the version values without their names, each followed by a space, hence the
	// trailing space in the expected string.
	if (r || strcmp(info.fw_version, "1.2 3.4 "))
		fail("ethtool drvinfo", r);

	memset(&efl, 0, sizeof(efl));
	efl.cmd = ETHTOOL_FLASH;
	// Here sizeof counts the terminator: 16 characters and the zero byte, 17 in all, well inside
	// the 128-byte field.
	memcpy(efl.data, "devlink-test.bin", sizeof("devlink-test.bin"));
	r = swp1_ethtool(&efl);
	watch_flash(mon, fam_id, &w);
	printf("devlink: ethtool flash %ld progress %u/%u\n", r, (unsigned)w.done, (unsigned)w.total);
	if (r)
		fail("ethtool flash", r);
	check_watch("ethtool flash notifications", &w);
}

/* ---- A driver-initialisation parameter ---- */

/* The mode 1 value of a u32 parameter message, ~0 when it has none. */
static int on_param(const struct nlmsghdr *m, void *arg)
{
	// The value is left alone when no entry for mode 1 is found, so the ~0 for "none" is what
	// get_max_macs stored before the request.
	uint32_t *value = arg;
	const struct nlattr *tb[DL_A_MAX + 1], *p[DL_A_MAX + 1], *v;
	int rem;

	// The operands run from left to right: the nest in tb is known to exist before p is built from
	// it, and p is valid before its value list is looked up.
	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_PARAM] ||
	    nla_index(p, DL_A_MAX, nla_data(tb[DL_A_PARAM]), nla_len(tb[DL_A_PARAM])) || !p[DL_A_PARAM_VALUES])
		return -74;
	nla_for_each_nested(v, p[DL_A_PARAM_VALUES], rem) {
		const struct nlattr *e[DL_A_MAX + 1];
		if (!nla_index(e, DL_A_MAX, nla_data(v), nla_len(v)) && e[DL_A_PARAM_VALUE_MODE] &&
		    e[DL_A_PARAM_VALUE_DATA] && *(const uint8_t *)nla_data(e[DL_A_PARAM_VALUE_MODE]) == 1)
			*value = nla_get_u32(e[DL_A_PARAM_VALUE_DATA]);
	}
	return 0;
}

// Returns ~0 when the request fails or the reply has no value for the mode, so the comparisons in
// check_param fail too instead of using an undefined number.
static uint32_t get_max_macs(int fd, int fam_id, const struct instance *in)
{
	struct nl_request req;
	struct nl_reply reply;
	uint32_t value = ~0u;

	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_PARAM_GET);
	put_handle(&req, in);
	nl_attr_put_str(&req, DL_A_PARAM_NAME, "max_macs");
	nl_reply_init(&reply, seq, on_param, &value);
	int err = nl_transact(fd, &req, &reply);
	if (err)
		fail("param get", err);
	return value;
}

// Setting the value alone is not the end of it: the new value is judged after a reload, the point
// at which a driver-initialisation parameter is taken up. The starting value must be 64, so the
// instance has to come to this check with its default.
static void check_param(int fd, int fam_id, const struct instance *in)
{
	struct nl_request req;
	struct nl_reply reply;
	uint32_t value = get_max_macs(fd, fam_id, in), v128 = 128;
	// The mode is the same 1 that on_param looks for; setting another mode would leave the value
	// read back unchanged. The type goes along so that the receiver can interpret the 4 bytes of
	// data.
	uint8_t type = 3, mode = 1;
	int err;

	printf("devlink: param max_macs %u\n", value);
	if (value != 64)
		fail("param default", value);
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_PARAM_SET);
	put_handle(&req, in);
	nl_attr_put_str(&req, DL_A_PARAM_NAME, "max_macs");
	nl_attr_put(&req, DL_A_PARAM_TYPE, &type, 1);
	nl_attr_put(&req, DL_A_PARAM_VALUE_DATA, &v128, 4);
	nl_attr_put(&req, DL_A_PARAM_VALUE_MODE, &mode, 1);
	nl_reply_init(&reply, seq, on_one, NULL);
	err = nl_transact(fd, &req, &reply);
	if (err)
		fail("param set", err);
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_RELOAD);
	put_handle(&req, in);
	nl_reply_init(&reply, seq, on_one, NULL);
	err = nl_transact(fd, &req, &reply);
	if (err)
		fail("param reload", err);
	value = get_max_macs(fd, fam_id, in);
	printf("devlink: param max_macs %u after reload\n", value);
	if (value != 128)
		fail("param after reload", value);
}

/* ---- Resources ---- */

/* What a tree read shows of "hash", and how many resources it held. */
struct hash_view {
	// Counts resources at all depths of the tree, not just the top level.
	int resources;
	uint64_t size, size_new, in_use;
};

// Visits the tree depth first, adding to the same h all the way down. An entry without a name or
// size is skipped together with its children.
static void walk_resources(const struct nlattr *list, struct hash_view *h)
{
	const struct nlattr *r;
	int rem;

	nla_for_each_nested(r, list, rem) {
		const struct nlattr *tb[DL_A_MAX + 1];
		if (nla_type(r) != DL_A_RESOURCE || nla_index(tb, DL_A_MAX, nla_data(r), nla_len(r)) ||
		    !tb[DL_A_RESOURCE_NAME] || !tb[DL_A_RESOURCE_SIZE])
			continue;
		h->resources++;
		if (!strcmp(nla_data(tb[DL_A_RESOURCE_NAME]), "hash")) {
			h->size = get_u64(tb[DL_A_RESOURCE_SIZE]);
			// Without a pending size the new size is taken to equal the current one, so callers
			// can compare both fields without a separate flag. An occupancy that is not reported
			// becomes ~0, which differs from a real 0.
			h->size_new = tb[DL_A_RESOURCE_SIZE_NEW] ? get_u64(tb[DL_A_RESOURCE_SIZE_NEW]) : h->size;
			h->in_use = tb[DL_A_RESOURCE_IN_USE] ? get_u64(tb[DL_A_RESOURCE_IN_USE]) : ~0ull;
		}
		if (tb[DL_A_RESOURCE_LIST])
			walk_resources(tb[DL_A_RESOURCE_LIST], h);
	}
}

// Adds to the caller's structure instead of resetting it, so a tree spread over several messages
// would still be counted as a whole.
static int on_resources(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[DL_A_MAX + 1];

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_RESOURCE_LIST])
		return -74;
	walk_resources(tb[DL_A_RESOURCE_LIST], arg);
	return 0;
}

// Clears h first, so after a failed read the sizes are 0 and the caller's comparisons fail as
// well.
static void read_resources(int fd, int fam_id, const struct instance *in, struct hash_view *h)
{
	struct nl_request req;
	struct nl_reply reply;

	memset(h, 0, sizeof(*h));
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_RESOURCE_DUMP);
	put_handle(&req, in);
	nl_reply_init(&reply, seq, on_resources, h);
	int err = nl_transact(fd, &req, &reply);
	if (err)
		fail("resource dump", err);
}

// Follows "hash" through three states: 500 in effect with nothing pending, 500 in effect with 600
// pending, and 600 in effect after the reload. The middle read shows that the request alone does
// not change the size in use.
static void check_resources(int fd, int fam_id, const struct instance *in)
{
	struct nl_request req;
	struct nl_reply reply;
	struct hash_view h;
	// The request names the resource by id, not by name, so 3 has to be the id of "hash" for the
	// later reads to show the change. Both attributes are 8 bytes wide.
	uint64_t id = 3, size = 600;
	int err;

	read_resources(fd, fam_id, in, &h);
	printf("devlink: resources %d hash %u in use %u\n", h.resources, (unsigned)h.size, (unsigned)h.in_use);
	if (h.resources != 3 || h.size != 500 || h.in_use != 12)
		fail("resources", h.resources);
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_RESOURCE_SET);
	put_handle(&req, in);
	nl_attr_put(&req, DL_A_RESOURCE_ID, &id, 8);
	nl_attr_put(&req, DL_A_RESOURCE_SIZE, &size, 8);
	nl_reply_init(&reply, seq, on_one, NULL);
	err = nl_transact(fd, &req, &reply);
	if (err)
		fail("resource set", err);
	read_resources(fd, fam_id, in, &h);
	printf("devlink: resource hash %u new %u\n", (unsigned)h.size, (unsigned)h.size_new);
	if (h.size != 500 || h.size_new != 600)
		fail("resource pending", (long)h.size_new);
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_RELOAD);
	put_handle(&req, in);
	nl_reply_init(&reply, seq, on_one, NULL);
	err = nl_transact(fd, &req, &reply);
	if (err)
		fail("resource reload", err);
	read_resources(fd, fam_id, in, &h);
	printf("devlink: resource hash %u after reload\n", (unsigned)h.size);
	// Equal sizes mean that the reload took over the pending value and left nothing outstanding.
	if (h.size != 600 || h.size_new != 600)
		fail("resource after reload", (long)h.size);
}

/* ---- Regions ---- */

static int on_snapshot(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[DL_A_MAX + 1];

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_REGION_SNAPSHOT_ID])
		return -74;
	*(uint32_t *)arg = nla_get_u32(tb[DL_A_REGION_SNAPSHOT_ID]);
	return 0;
}

/* What a read brought: bytes, their sum, and whether every chunk sat at the next address. */
struct region_read {
	// Doubles as the address at which the next chunk must begin, which holds because reading
	// starts at 0.
	uint64_t bytes;
	uint32_t sum;
	int misplaced;
};

// May run once for each message of the dump; the totals in r carry over, so the address check also
// spans message boundaries.
static int on_chunks(const struct nlmsghdr *m, void *arg)
{
	struct region_read *r = arg;
	const struct nlattr *tb[DL_A_MAX + 1], *c;
	int rem;

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_REGION_CHUNKS])
		return -74;
	nla_for_each_nested(c, tb[DL_A_REGION_CHUNKS], rem) {
		const struct nlattr *e[DL_A_MAX + 1];
		if (nla_index(e, DL_A_MAX, nla_data(c), nla_len(c)) || !e[DL_A_REGION_CHUNK_DATA] ||
		    !e[DL_A_REGION_CHUNK_ADDR])
			return -74;
		// If the first chunk had 256 bytes at address 0, the next must report address 256. A gap,
		// an overlap or a wrong order is counted, and the sum goes on regardless.
		if (get_u64(e[DL_A_REGION_CHUNK_ADDR]) != r->bytes)
			r->misplaced++;
		const unsigned char *d = nla_data(e[DL_A_REGION_CHUNK_DATA]);
		for (int i = 0; i < nla_len(e[DL_A_REGION_CHUNK_DATA]); i++)
			r->sum += d[i];
		r->bytes += (uint64_t)nla_len(e[DL_A_REGION_CHUNK_DATA]);
	}
	return 0;
}

/* Reads a region whole: from a snapshot (id) or, with id ~0, directly; port ~0 for the instance's. */
static int read_region(int fd, int fam_id, const struct instance *in, const char *name, uint32_t port, uint32_t id,
		       struct region_read *r)
{
	struct nl_request req;
	struct nl_reply reply;

	memset(r, 0, sizeof(*r));
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, DL_CMD_REGION_READ);
	put_handle(&req, in);
	// A region of the instance itself is addressed by leaving the port out, so ~0 serves as the
	// mark for "no port".
	if (port != ~0u)
		nl_attr_put_u32(&req, DL_A_PORT_INDEX, port);
	nl_attr_put_str(&req, DL_A_REGION_NAME, name);
	// An empty flag attribute asks for the live content; otherwise a snapshot id is sent. Since ~0
	// selects the direct read, it cannot be used as a snapshot id here.
	if (id == ~0u)
		nl_attr_put(&req, DL_A_REGION_DIRECT, NULL, 0);
	else
		nl_attr_put_u32(&req, DL_A_REGION_SNAPSHOT_ID, id);
	nl_reply_init(&reply, seq, on_chunks, r);
	return nl_transact(fd, &req, &reply);
}

// Errors and misplaced chunks count as failures; the byte counts and sums are only printed, for
// comparison from outside the program.
static void check_regions(int fd, int fam_id, const struct instance *in)
{
	struct nl_request req;
	struct nl_reply reply;
	struct region_read r;
	uint32_t id = ~0u;
	int err;

	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_REGION_NEW);
	put_handle(&req, in);
	nl_attr_put_str(&req, DL_A_REGION_NAME, "regs");
	nl_reply_init(&reply, seq, on_snapshot, &id);
	err = nl_transact(fd, &req, &reply);
	// The id was preset to ~0, so a request that succeeds without reporting one is caught too.
	// Without an id there is nothing to read or delete, so the function leaves.
	if (err || id == ~0u) {
		fail("snapshot", err ? err : -1);
		return;
	}
	printf("devlink: snapshot id %u\n", id);
	err = read_region(fd, fam_id, in, "regs", ~0u, id, &r);
	if (err || r.misplaced)
		fail("region read", err ? err : r.misplaced);
	printf("devlink: region regs %u bytes sum 0x%08x\n", (unsigned)r.bytes, r.sum);
	err = read_region(fd, fam_id, in, "pregs", 1, ~0u, &r);
	if (err || r.misplaced)
		fail("port region read", err ? err : r.misplaced);
	printf("devlink: port region pregs %u bytes sum 0x%08x\n", (unsigned)r.bytes, r.sum);

	// Comes after the snapshot has been read, as its content is gone once it is deleted.
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_REGION_DEL);
	put_handle(&req, in);
	nl_attr_put_str(&req, DL_A_REGION_NAME, "regs");
	nl_attr_put_u32(&req, DL_A_REGION_SNAPSHOT_ID, id);
	nl_reply_init(&reply, seq, on_one, NULL);
	err = nl_transact(fd, &req, &reply);
	if (err)
		fail("snapshot delete", err);
}

/* ---- The health reporter ---- */

struct reporter_view {
	uint64_t errors, recoveries;
	uint8_t state;
};

// Takes the counters from the reporter's own nest, which is indexed with the same table size as
// the message because both use the family's attribute numbering.
static int on_reporter(const struct nlmsghdr *m, void *arg)
{
	struct reporter_view *v = arg;
	const struct nlattr *tb[DL_A_MAX + 1], *r[DL_A_MAX + 1];

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_HEALTH_REPORTER] ||
	    nla_index(r, DL_A_MAX, nla_data(tb[DL_A_HEALTH_REPORTER]), nla_len(tb[DL_A_HEALTH_REPORTER])) ||
	    !r[DL_A_HEALTH_REPORTER_ERRORS] || !r[DL_A_HEALTH_REPORTER_RECOVERIES] || !r[DL_A_HEALTH_REPORTER_STATE])
		return -74;
	v->errors = get_u64(r[DL_A_HEALTH_REPORTER_ERRORS]);
	v->recoveries = get_u64(r[DL_A_HEALTH_REPORTER_RECOVERIES]);
	v->state = *(const uint8_t *)nla_data(r[DL_A_HEALTH_REPORTER_STATE]);
	return 0;
}

// Sends a command to the reporter "fw". The pointer v also chooses the callback: with a structure
// the reply is parsed as a reporter, with NULL just an acknowledgement is expected.
static int reporter_cmd(int fd, int fam_id, const struct instance *in, uint8_t cmd, struct reporter_view *v)
{
	struct nl_request req;
	struct nl_reply reply;

	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, cmd);
	put_handle(&req, in);
	nl_attr_put_str(&req, DL_A_HEALTH_REPORTER_NAME, "fw");
	nl_reply_init(&reply, seq, v ? on_reporter : on_one, v);
	return nl_transact(fd, &req, &reply);
}

static void check_health(int fd, int fam_id, const struct instance *in)
{
	// Ten milliseconds. With up to 200 rounds the loop below sleeps about two seconds in total
	// before giving up.
	struct timespec pause = {0, 10 * 1000 * 1000};
	struct reporter_view v = {0, 0, 0};
	int err = reporter_cmd(fd, fam_id, in, DL_CMD_HEALTH_TEST, NULL);

	if (err) {
		fail("reporter test", err);
		return;
	}
	// The fault is reported from the driver's work item: a few ticks at most.
	for (int i = 0; i < 200 && !err && v.recoveries < 1; i++) {
		err = reporter_cmd(fd, fam_id, in, DL_CMD_HEALTH_GET, &v);
		// No sleep once the recovery has been seen, so the wait ends as soon as it can.
		if (v.recoveries < 1)
			clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, NULL);
	}
	printf("devlink: health error_count %u recover_count %u\n", (unsigned)v.errors, (unsigned)v.recoveries);
	// The counts must be exactly 1, so a reporter that already had an error before this run fails
	// the check. Running out of rounds needs no test of its own, as recoveries is then still 0.
	if (err || v.errors != 1 || v.recoveries != 1 || v.state != 0)
		fail("health", err ? err : (long)v.errors);
}

/* ---- The switch ---- */

static int on_sb(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[DL_A_MAX + 1];

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_SB_INDEX] || !tb[DL_A_SB_SIZE] ||
	    !tb[DL_A_SB_INGRESS_POOLS] || !tb[DL_A_SB_EGRESS_POOLS] ||
	    ((const struct genlmsghdr *)nlmsg_data(m))->cmd != DL_CMD_SB_NEW)
		return -74;
	printf("devlink: sb %u size %u ingress_pools %u egress_pools %u\n", nla_get_u32(tb[DL_A_SB_INDEX]),
	       nla_get_u32(tb[DL_A_SB_SIZE]), nla_get_u16(tb[DL_A_SB_INGRESS_POOLS]), nla_get_u16(tb[DL_A_SB_EGRESS_POOLS]));
	// The argument is the caller's counter; it is raised only for messages that passed all the
	// tests above.
	++*(int *)arg;
	return 0;
}

/* A port pool's occupancy: current and maximum, ~0 each when the message has none. */
static int on_port_pool(const struct nlmsghdr *m, void *arg)
{
	uint32_t *occ = arg;
	const struct nlattr *tb[DL_A_MAX + 1];

	// The threshold is not used, but its presence marks a port pool message. The occupancy values
	// are optional, as a buffer may report none.
	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_SB_THRESHOLD])
		return -74;
	occ[0] = tb[DL_A_SB_OCC_CURRENT] ? nla_get_u32(tb[DL_A_SB_OCC_CURRENT]) : ~0u;
	occ[1] = tb[DL_A_SB_OCC_MAX] ? nla_get_u32(tb[DL_A_SB_OCC_MAX]) : ~0u;
	return 0;
}

// Reads pool 1 of port 1 on the given buffer. Presetting 0 matters: it is neither the 256 and 4096
// expected on buffer 0 nor the ~0 expected on buffer 1, so a failed request cannot pass either
// check.
static void port_pool_occupancy(int fd, int fam_id, const struct instance *in, uint32_t sb, uint32_t *occ)
{
	struct nl_request req;
	struct nl_reply reply;

	occ[0] = occ[1] = 0;
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_SB_PORT_POOL_GET);
	put_handle(&req, in);
	nl_attr_put_u32(&req, DL_A_PORT_INDEX, 1);
	nl_attr_put_u32(&req, DL_A_SB_INDEX, sb);
	nl_attr_put_u16(&req, DL_A_SB_POOL_INDEX, 1);
	nl_reply_init(&reply, seq, on_port_pool, occ);
	int err = nl_transact(fd, &req, &reply);
	if (err)
		fail("port pool get", err);
}

static int on_tables(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[DL_A_MAX + 1], *t;
	int rem;

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_DPIPE_TABLES])
		return -74;
	// One message can describe several tables, so the counter is raised per entry, not per
	// message.
	nla_for_each_nested(t, tb[DL_A_DPIPE_TABLES], rem) {
		const struct nlattr *e[DL_A_MAX + 1];
		if (nla_index(e, DL_A_MAX, nla_data(t), nla_len(t)) || !e[DL_A_DPIPE_TABLE_NAME] ||
		    !e[DL_A_DPIPE_TABLE_SIZE] || !e[DL_A_DPIPE_COUNTERS_ON])
			return -74;
		printf("devlink: dpipe table %s size %u counters %u\n", (const char *)nla_data(e[DL_A_DPIPE_TABLE_NAME]),
		       (unsigned)get_u64(e[DL_A_DPIPE_TABLE_SIZE]), nla_get_u8(e[DL_A_DPIPE_COUNTERS_ON]));
		++*(int *)arg;
	}
	return 0;
}

/* Entries counted, and the messages that carried them. */
static int on_entries(const struct nlmsghdr *m, void *arg)
{
	// count[0] is the number of entries and count[1] the number of messages. The second lets the
	// caller see that a long table was really split.
	int *count = arg;
	const struct nlattr *tb[DL_A_MAX + 1], *e;
	int rem;

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_DPIPE_ENTRIES])
		return -74;
	nla_for_each_nested(e, tb[DL_A_DPIPE_ENTRIES], rem)
		count[0]++;
	count[1]++;
	return 0;
}

static int on_eswitch(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[DL_A_MAX + 1];

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_ESWITCH_MODE])
		return -74;
	*(int *)arg = nla_get_u16(tb[DL_A_ESWITCH_MODE]);
	return 0;
}

// Returns -1 when the request fails or brings no message, which is no value a 16-bit mode can
// take.
static int eswitch_mode(int fd, int fam_id, const struct instance *in)
{
	struct nl_request req;
	struct nl_reply reply;
	int mode = -1;

	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_ESWITCH_GET);
	put_handle(&req, in);
	nl_reply_init(&reply, seq, on_eswitch, &mode);
	int err = nl_transact(fd, &req, &reply);
	if (err)
		fail("eswitch get", err);
	return mode;
}

/* The self-test list's flags, or a run's result (id and status), from the self-tests nest. */
static int on_selftests(const struct nlmsghdr *m, void *arg)
{
	// Serves both self-test commands, told apart by the command in the reply. For a list out[0]
	// becomes the test id; for a run out[0] is the id and out[1] its status. With several entries
	// the last one wins.
	int *out = arg;
	const struct nlattr *tb[DL_A_MAX + 1], *t;
	int rem;

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)) || !tb[DL_A_SELFTESTS])
		return -74;
	nla_for_each_nested(t, tb[DL_A_SELFTESTS], rem) {
		const struct nlattr *r[4];
		if (((const struct genlmsghdr *)nlmsg_data(m))->cmd == DL_CMD_SELFTESTS_GET) {
			// In the list a test is announced by the mere presence of an attribute whose type is
			// the test's id, so there is no payload to read.
			out[0] = nla_type(t);
			continue;
		}
		if (nla_index(r, 3, nla_data(t), nla_len(t)) || !r[DL_SELFTEST_A_RESULT_ID] ||
		    !r[DL_SELFTEST_A_RESULT_STATUS])
			return -74;
		out[0] = (int)nla_get_u32(r[DL_SELFTEST_A_RESULT_ID]);
		out[1] = nla_get_u8(r[DL_SELFTEST_A_RESULT_STATUS]);
	}
	return 0;
}

// The steps share req and reply, each one starting afresh after the previous transaction. Their
// expected numbers describe one particular device, so a change in the driver's tables or buffers
// has to be followed here.
static void check_switch(int fd, int fam_id, const struct instance *in)
{
	struct nl_request req;
	struct nl_reply reply;
	struct nlattr *nest;
	uint32_t occ[2];
	int n = 0, entries[2] = {0, 0}, mode, tests[2] = {-1, -1}, err;

	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, DL_CMD_SB_GET);
	put_handle(&req, in);
	nl_reply_init(&reply, seq, on_sb, &n);
	err = nl_transact(fd, &req, &reply);
	if (err || n != 2)
		fail("sb dump", err ? err : n);
	port_pool_occupancy(fd, fam_id, in, 0, occ);
	printf("devlink: sb 0 port 1 pool 1 occupancy %u/%u\n", occ[0], occ[1]);
	if (occ[0] != 256 || occ[1] != 4096)
		fail("sb occupancy", (long)occ[0]);
	port_pool_occupancy(fd, fam_id, in, 1, occ);
	// For this buffer success means that no occupancy was reported, which on_port_pool shows as ~0
	// in both places.
	if (occ[0] != ~0u || occ[1] != ~0u)
		fail("sb 1 occupancy", (long)occ[0]);

	// The counter still holds the number of shared buffers and must be cleared before it counts
	// tables.
	n = 0;
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_DPIPE_TABLES_GET);
	put_handle(&req, in);
	nl_reply_init(&reply, seq, on_tables, &n);
	err = nl_transact(fd, &req, &reply);
	if (err || n != 2)
		fail("dpipe tables", err ? err : n);
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_DPIPE_ENTRIES_GET);
	put_handle(&req, in);
	nl_attr_put_str(&req, DL_A_DPIPE_TABLE_NAME, "table1");
	nl_reply_init(&reply, seq, on_entries, entries);
	err = nl_transact(fd, &req, &reply);
	printf("devlink: dpipe table1 %d entries in %s\n", entries[0], entries[1] > 1 ? "several messages" : "one");
	// At least two messages are demanded, so that the path which continues a table in a further
	// message is exercised.
	if (err || entries[0] != 200 || entries[1] < 2)
		fail("dpipe entries", err ? err : entries[0]);
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_DPIPE_COUNTERS_SET);
	put_handle(&req, in);
	nl_attr_put_str(&req, DL_A_DPIPE_TABLE_NAME, "table1");
	nl_attr_put_u8(&req, DL_A_DPIPE_COUNTERS_ON, 1);
	nl_reply_init(&reply, seq, on_one, NULL);
	err = nl_transact(fd, &req, &reply);
	printf("devlink: dpipe table1 counters %d\n", err);
	// Here the refusal is the expected result: -95 is EOPNOTSUPP, and an err of 0 counts as a
	// failure.
	if (err != -95)
		fail("dpipe counters", err);

	mode = eswitch_mode(fd, fam_id, in);
	printf("devlink: eswitch mode %d\n", mode);
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_ESWITCH_SET);
	put_handle(&req, in);
	nl_attr_put_u16(&req, DL_A_ESWITCH_MODE, 1);
	nl_reply_init(&reply, seq, on_one, NULL);
	err = nl_transact(fd, &req, &reply);
	// Reads the mode back instead of relying on the acknowledgement. The mode found beforehand is
	// only printed, so the check does not show that it was different.
	mode = eswitch_mode(fd, fam_id, in);
	printf("devlink: eswitch set %d mode %d\n", err, mode);
	if (err || mode != 1)
		fail("eswitch set", err ? err : mode);

	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_SELFTESTS_GET);
	put_handle(&req, in);
	nl_reply_init(&reply, seq, on_selftests, tests);
	err = nl_transact(fd, &req, &reply);
	if (err || tests[0] != DL_SELFTEST_ID_1)
		fail("selftests get", err ? err : tests[0]);
	// The list left the id of test 1 in tests[0]; without this reset a run that returned no result
	// could seem to have named the right test.
	tests[0] = tests[1] = -1;
	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, DL_CMD_SELFTESTS_RUN);
	put_handle(&req, in);
	nest = nl_nest_start(&req, DL_A_SELFTESTS);
	// The test to run is chosen by the type of an empty attribute inside the nest, the same form
	// in which the list announces it.
	nl_attr_put(&req, DL_SELFTEST_ID_1, NULL, 0);
	nl_nest_end(&req, nest);
	nl_reply_init(&reply, seq, on_selftests, tests);
	err = nl_transact(fd, &req, &reply);
	printf("devlink: selftest %d status %d\n", tests[0], tests[1]);
	if (err || tests[0] != 1 || tests[1] != 0)
		fail("selftest run", err ? err : tests[1]);
}

/* ---- Packet traps ---- */

struct trap_view {
	// Trap messages fill the action, packets and bytes; policer messages fill the rate and burst.
	// One structure serves both because on_trap handles both kinds.
	int action;
	uint64_t packets, bytes, rate, burst;
};

/* A trap message's action and counters, or a policer message's rate and burst. */
static int on_trap(const struct nlmsghdr *m, void *arg)
{
	struct trap_view *v = arg;
	const struct nlattr *tb[DL_A_MAX + 1], *a;
	// Bit 0 is set once packets are found and bit 1 once bytes are found, so 3 means that both
	// were there.
	int rem, seen = 0;

	if (nla_index(tb, DL_A_MAX, attrs_of(m), attrs_len(m)))
		return -74;
	// Tested first, as a policer message is recognised by these two attributes and need not have
	// an action. It returns early and leaves the trap's fields as they were.
	if (tb[DL_A_TRAP_POLICER_RATE] && tb[DL_A_TRAP_POLICER_BURST]) {
		v->rate = get_u64(tb[DL_A_TRAP_POLICER_RATE]);
		v->burst = get_u64(tb[DL_A_TRAP_POLICER_BURST]);
		return 0;
	}
	if (!tb[DL_A_TRAP_ACTION] || !tb[DL_A_STATS])
		return -74;
	v->action = *(const uint8_t *)nla_data(tb[DL_A_TRAP_ACTION]);
	// The counters' types start at 0, which the indexer leaves out.
	nla_for_each_nested(a, tb[DL_A_STATS], rem) {
		if (nla_type(a) == DL_A_STATS_RX_PACKETS)
			v->packets = get_u64(a), seen |= 1;
		else if (nla_type(a) == DL_A_STATS_RX_BYTES)
			v->bytes = get_u64(a), seen |= 2;
	}
	// A trap with only one of its two counters is refused, so stale numbers from an earlier read
	// are not taken for new ones.
	return seen == 3 ? 0 : -74;
}

// Serves reading, setting and the policer: a negative action sends no action attribute, cmd
// decides whether policer 1 or the trap is named, and a NULL v means that no data is expected in
// return.
static int trap_cmd(int fd, int fam_id, const struct instance *in, uint8_t cmd, int action, struct trap_view *v)
{
	struct nl_request req;
	struct nl_reply reply;

	start(&req, (uint16_t)fam_id, NLM_F_IS_REQUEST, cmd);
	put_handle(&req, in);
	if (cmd == DL_CMD_TRAP_POLICER_GET)
		nl_attr_put_u32(&req, DL_A_TRAP_POLICER_ID, 1);
	else
		nl_attr_put_str(&req, DL_A_TRAP_NAME, "source_mac_is_multicast");
	// Action 0 is a valid value, which is why -1 and not 0 stands for "leave it out".
	if (action >= 0)
		nl_attr_put_u8(&req, DL_A_TRAP_ACTION, (uint8_t)action);
	nl_reply_init(&reply, seq, v ? on_trap : on_one, v);
	return nl_transact(fd, &req, &reply);
}

static void check_traps(int fd, int fam_id, const struct instance *in)
{
	struct trap_view v = {-1, 0, 0, 0, 0};
	int err = trap_cmd(fd, fam_id, in, DL_CMD_TRAP_GET, -1, &v);

	printf("devlink: trap source_mac_is_multicast action %d packets %u bytes %u\n", v.action, (unsigned)v.packets,
	       (unsigned)v.bytes);
	// The counters must be exactly 5 packets and 500 bytes, so this holds only while nothing else
	// has been reported to the trap.
	if (err || v.action != 0 || v.packets != 5 || v.bytes != 500)
		fail("trap get", err ? err : (long)v.packets);
	err = trap_cmd(fd, fam_id, in, DL_CMD_TRAP_SET, 1, NULL);
	if (err)
		fail("trap set", err);
	// Makes a read that brings no message show -1 instead of the action found earlier.
	v.action = -1;
	err = trap_cmd(fd, fam_id, in, DL_CMD_TRAP_GET, -1, &v);
	printf("devlink: trap action %d\n", v.action);
	if (err || v.action != 1)
		fail("trap action", err ? err : v.action);
	// Fills the rate and burst, which are still 0 from the initialiser, so a missing reply cannot
	// match 1000 and 128.
	err = trap_cmd(fd, fam_id, in, DL_CMD_TRAP_POLICER_GET, -1, &v);
	printf("devlink: policer 1 rate %u burst %u\n", (unsigned)v.rate, (unsigned)v.burst);
	if (err || v.rate != 1000 || v.burst != 128)
		fail("policer get", err ? err : (long)v.rate);
}
