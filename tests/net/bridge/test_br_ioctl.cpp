// The old bridge ioctls: the socket commands that make bridges and ports,
// the bridge device's private command with its records, capacities and
// clamps, and what each command announces.
#include "br_env.h"
#include "support/kcred.h"
#include <zelvo/uaccess.h>
#include <net/br_admin.h>
#include <uapi/if.h>
#include <uapi/if_bridge.h>
#include <uapi/sockios.h>

namespace {
// Announcement counters shared by the link-time wrappers below and the fixture. The wrappers raise
// them on the way to the real functions, and SetUp zeroes them once the bridge and its first port
// exist. The tests write an argument block into simulated user memory, issue a command through
// dev_cmd, sock_cmd or name_cmd, and then compare the result, the bytes written back and sometimes
// these counts.
int state_changes;
int link_notifies;
} // namespace

extern "C" void __real__Z19netdev_state_changeP10net_device(struct net_device *dev);
// With the linker's symbol wrapping, calls to netdev_state_change land here and the __real_ name
// reaches the function itself. The names carry the mangled signature, so a changed parameter type
// changes them too. Only bridge devices are counted; ports pass through uncounted.
extern "C" void __wrap__Z19netdev_state_changeP10net_device(struct net_device *dev)
{
	if (netif_is_bridge_master(dev))
		state_changes++;
	__real__Z19netdev_state_changeP10net_device(dev);
}
extern "C" void __real__Z14br_link_notifyiP10net_bridgeP15net_bridge_port(int, struct net_bridge *,
									struct net_bridge_port *);
// Counts only new-link messages that name a port. Messages about the bridge itself, with a null
// port, and other events are forwarded without counting.
extern "C" void __wrap__Z14br_link_notifyiP10net_bridgeP15net_bridge_port(int ev, struct net_bridge *br,
									struct net_bridge_port *p)
{
	if (ev == RTM_LINK_NEW && p)
		link_notifies++;
	__real__Z14br_link_notifyiP10net_bridgeP15net_bridge_port(ev, br, p);
}

namespace {

// User memory: the argument block at 0, the result area from 0x1000.
constexpr unsigned long ARGS = 0, OUT = 0x1000, NAME = 0x800;

// Turns an offset such as OUT into a user pointer. Addresses that travel inside an argument block
// are plain numbers, so there the tests add HOST_USER_START themselves.
void __user *uptr(unsigned long off) { return (void __user *)(HOST_USER_START + off); }
// User access is open only for the copy, so the command under test runs with it closed again.
void put_user_bytes(unsigned long off, const void *p, size_t n)
{
	allow_user_access();
	memcpy((void *)(HOST_USER_START + off), p, n);
	prevent_user_access();
}
std::string get_user_bytes(unsigned long off, size_t n)
{
	allow_user_access();
	std::string s((const char *)(HOST_USER_START + off), n);
	prevent_user_access();
	return s;
}
// Paints an area with a known byte, so that bytes a command leaves alone, or should have cleared,
// can be told apart.
void fill_user(unsigned long off, size_t n, u8 v)
{
	std::string s(n, (char)v);
	put_user_bytes(off, s.data(), n);
}

class br_ioctl : public br_test {
protected:
	struct net_device *br = nullptr, *e0 = nullptr, *e1 = nullptr;

	void SetUp() override
	{
		host_user_reset();
		br = bridge("br0");
		// No default VLAN: the ports join no VLAN and own one local entry each, as these cases count.
		br_of(br)->default_pvid = 0;
		e0 = eth("e0", 0x10);
		e1 = eth("e1", 0x11);
		ASSERT_EQ(attach(br, e0), 0);
		// Zeroed last, so that creating the bridge and attaching e0 do not count. e1 stays
		// unattached for the tests that need a second port.
		state_changes = link_notifies = 0;
	}
	// The device command as the device ioctl path makes it: under RTNL.
	int dev_cmd(unsigned long cmd, unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0,
		    struct net_device *dev = nullptr)
	{
		// The device command reads four words: the command number and then its three arguments.
		unsigned long args[4] = {cmd, a1, a2, a3};
		put_user_bytes(ARGS, args, sizeof(args));
		struct ifreq ifr = {};
		rtnl_lock();
		int r = br_dev_private_ioctl(dev ? dev : br, &ifr, uptr(ARGS), SIOCDEVPRIVATE);
		rtnl_unlock();
		return r;
	}
	static int sock_cmd(unsigned int cmd, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0)
	{
		// Here the old control number is the first of three words, while cmd is the socket command
		// itself. Unlike dev_cmd, the stub is called without holding RTNL.
		unsigned long args[3] = {a0, a1, a2};
		put_user_bytes(ARGS, args, sizeof(args));
		return br_ioctl_stub(&init_net, nullptr, cmd, nullptr, uptr(ARGS));
	}
	static int name_cmd(unsigned int cmd, const char *name)
	{
		// Larger than an interface name, so an overlong name reaches the kernel whole and the cut
		// happens there. The copy is unchecked: a name must stay below 32 characters to fit and
		// remain terminated.
		char buf[32] = {};
		memcpy(buf, name, strlen(name));
		put_user_bytes(NAME, buf, sizeof(buf));
		return br_ioctl_stub(&init_net, nullptr, cmd, nullptr, uptr(NAME));
	}
	std::vector<int> ints(unsigned long off, size_t n)
	{
		std::string b = get_user_bytes(off, n * 4);
		std::vector<int> v(n);
		memcpy(v.data(), b.data(), n * 4);
		return v;
	}
	void cleanup_bridge(const char *name)
	{
		rtnl_lock();
		struct net_device *d = __dev_get_by_name(&init_net, name);
		if (d)
			br_bridge_del(&init_net, name);
		rtnl_unlock();
	}
};

// Stores v in host byte order; s must already reach past off + 4, since nothing grows it.
void put32(std::string &s, size_t off, u32 v) { memcpy(&s[off], &v, 4); }
void put16(std::string &s, size_t off, u16 v) { memcpy(&s[off], &v, 2); }

TEST_F(br_ioctl, bridge_information_is_byte_exact)
{
	struct net_bridge *b = br_of(br);
	rtnl_lock();
	ASSERT_EQ(br_stp_set_fwd_delay(b, 1000), 0);
	rtnl_unlock();
	b->root_port = 0x123;
	b->root_path_cost = 0x01020304;
	b->topology_change = 1;
	ASSERT_EQ(dev_cmd(BR_DEVCTL_GET_BRIDGE_INFO, HOST_USER_START + OUT), 0);

	// Starts as zeros, so a field not filled in below, including padding and idle timers, must
	// come back as zero.
	std::string want(72, '\0');
	// Priority 0x8000 followed by the address ending in 0x10. The length is given because the
	// bytes contain zeros that would end the string early. Root and bridge carry the same ID.
	const std::string id = std::string("\x80\x00\x02\x00\x00\x00\x00\x10", 8);
	want.replace(0, 8, id);
	want.replace(8, 8, id);
	put32(want, 16, 0x01020304);
	// Times are in hundredths of a second: 2000 is 20 seconds, 200 is 2 and 1000 is 10. The same
	// three values appear twice, first as those in use and then as the bridge's own.
	put32(want, 20, 2000);
	put32(want, 24, 200);
	put32(want, 28, 1000);
	put32(want, 32, 2000);
	put32(want, 36, 200);
	put32(want, 40, 1000);
	want[44] = 1;
	want[45] = 0;
	want[46] = 0x23; // the low 8 bits of port 0x123
	want[47] = 0;	 // spanning tree off
	put32(want, 48, 30000);
	EXPECT_EQ(get_user_bytes(OUT, 72), want);

	// With the spanning tree on, the flag is set and the hello timer runs.
	set_up(br, true);
	ASSERT_EQ(dev_cmd(BR_DEVCTL_SET_STP_STATE, 1), 0);
	ASSERT_EQ(dev_cmd(BR_DEVCTL_GET_BRIDGE_INFO, HOST_USER_START + OUT), 0);
	std::string got = get_user_bytes(OUT, 72);
	EXPECT_EQ(got[47], 1);
	u32 hello;
	memcpy(&hello, &got[56], 4);
	// The time left on a running timer cannot be matched exactly, so it only has to lie above 0
	// and within the hello time of 200.
	EXPECT_GT(hello, 0u);
	EXPECT_LE(hello, 200u);
}

TEST_F(br_ioctl, port_information_is_byte_exact)
{
	struct net_bridge_port *p = port_of(e0);
	p->designated_cost = 0x0a0b0c0d;
	p->config_pending = 1;
	p->topology_change_ack = 1;
	// The record is painted first, so padding that was not cleared would show up as 0xee against
	// the expected zeros.
	fill_user(OUT, 48, 0xee);
	// Only the low 16 bits of element 2 name the port.
	ASSERT_EQ(dev_cmd(BR_DEVCTL_GET_PORT_INFO, HOST_USER_START + OUT, 0x10000 | p->port_no), 0);

	std::string want(48, '\0');
	const std::string id = std::string("\x80\x00\x02\x00\x00\x00\x00\x10", 8);
	want.replace(0, 8, id);
	want.replace(8, 8, id);
	put16(want, 16, p->port_id);
	put16(want, 18, p->designated_port);
	put32(want, 20, p->path_cost);
	put32(want, 24, 0x0a0b0c0d);
	want[28] = (char)p->state;
	want[29] = 1;
	want[30] = 1;
	// The expected record copies the port's own fields, so this pins the actual value: 0x8000 from
	// the priority and 1 for the port number.
	EXPECT_EQ(p->port_id, 0x8001);
	EXPECT_EQ(get_user_bytes(OUT, 48), want);

	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_PORT_INFO, HOST_USER_START + OUT, 9), -EINVAL);
	// A result area the user cannot reach.
	host_user_set_pages(HOST_USER_START + OUT, 48, HOST_USER_ABSENT);
	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_PORT_INFO, HOST_USER_START + OUT, p->port_no), -EFAULT);
	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_BRIDGE_INFO, HOST_USER_START + OUT), -EFAULT);
}

TEST_F(br_ioctl, port_list_capacity_defaults_and_clamps)
{
	ASSERT_EQ(attach(br, e1), 0);
	// Covers the largest list, 1024 entries or 4096 bytes, and leaves painted bytes behind it to
	// catch a write past the end.
	fill_user(OUT, 8192, 0xaa);
	// 0 means 256: a 1024-byte array, unused entries zero, nothing beyond it touched.
	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_PORT_LIST, HOST_USER_START + OUT, 0), 256);
	// The array is indexed by port number, not packed: e0 as port 1 is in slot 1, and slot 0 stays
	// zero.
	std::vector<int> v = ints(OUT, 256);
	for (int i = 0; i < 256; i++) {
		int want = i == port_of(e0)->port_no ? e0->ifindex : i == port_of(e1)->port_no ? e1->ifindex : 0;
		EXPECT_EQ(v[i], want) << i;
	}
	EXPECT_EQ(get_user_bytes(OUT + 1024, 4), std::string(4, '\xaa'));
	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_PORT_LIST, HOST_USER_START + OUT, 5000), 1024);
	EXPECT_EQ(get_user_bytes(OUT + 4096, 4), std::string(4, '\xaa'));
	// A capacity below a port's number leaves it out.
	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_PORT_LIST, HOST_USER_START + OUT, 2), 2);
	// Two slots cover numbers 0 and 1, so e0 fits while e1, port 2, is left out without an error.
	EXPECT_EQ(ints(OUT, 2), (std::vector<int>{0, e0->ifindex}));
	// A negative count is refused, not clamped as 5000 was.
	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_PORT_LIST, HOST_USER_START + OUT, (unsigned long)-1), -EINVAL);
}

TEST_F(br_ioctl, bridge_list_capacity)
{
	ASSERT_EQ(name_cmd(SIOCBRADDBR, "br1"), 0);
	struct net_device *br1 = __dev_get_by_name(&init_net, "br1");
	ASSERT_NE(br1, nullptr);
	// Too large a capacity is refused here, whereas the port list clamps it.
	EXPECT_EQ(sock_cmd(SIOCGIFBR, BR_OLDCTL_GET_BRIDGES, HOST_USER_START + OUT, 2048), -ENOMEM);
	// The result is the number of bridges written, so it is 1 although two exist.
	EXPECT_EQ(sock_cmd(SIOCGIFBR, BR_OLDCTL_GET_BRIDGES, HOST_USER_START + OUT, 1), 1);
	EXPECT_EQ(ints(OUT, 1), std::vector<int>{br->ifindex});
	fill_user(OUT, 64, 0xaa);
	// Two bridges are written and the two spare slots are zeroed, replacing the painted bytes.
	EXPECT_EQ(sock_cmd(SIOCSIFBR, BR_OLDCTL_GET_BRIDGES, HOST_USER_START + OUT, 4), 2);
	EXPECT_EQ(ints(OUT, 4), (std::vector<int>{br->ifindex, br1->ifindex, 0, 0}));
	EXPECT_EQ(sock_cmd(SIOCGIFBR, BR_OLDCTL_GET_VERSION), 1);
	EXPECT_EQ(sock_cmd(SIOCGIFBR, 9), -EOPNOTSUPP);
	EXPECT_EQ(name_cmd(SIOCBRDELBR, "br1"), 0);
	EXPECT_EQ(__dev_get_by_name(&init_net, "br1"), nullptr);
	EXPECT_EQ(name_cmd(SIOCBRDELBR, "br1"), -ENXIO);
}

TEST_F(br_ioctl, bridge_names_are_cut_to_fifteen_characters)
{
	ASSERT_EQ(name_cmd(SIOCBRADDBR, "abcdefghijklmnopqr"), 0);
	EXPECT_NE(__dev_get_by_name(&init_net, "abcdefghijklmno"), nullptr);
	// The delete cuts its name in the same way, so a different tail after the fifteenth character
	// still finds the bridge.
	EXPECT_EQ(name_cmd(SIOCBRDELBR, "abcdefghijklmnoXYZ"), 0);
	// The old control's add and delete read the name through element 1.
	char name[16] = "br9";
	put_user_bytes(NAME, name, sizeof(name));
	EXPECT_EQ(sock_cmd(SIOCSIFBR, BR_OLDCTL_ADD_BRIDGE, HOST_USER_START + NAME), 0);
	EXPECT_NE(__dev_get_by_name(&init_net, "br9"), nullptr);
	EXPECT_EQ(sock_cmd(SIOCSIFBR, BR_OLDCTL_DEL_BRIDGE, HOST_USER_START + NAME), 0);
	EXPECT_EQ(__dev_get_by_name(&init_net, "br9"), nullptr);
	// A name the user cannot reach.
	host_user_set_pages(HOST_USER_START + NAME, 16, HOST_USER_ABSENT);
	EXPECT_EQ(br_ioctl_stub(&init_net, nullptr, SIOCBRADDBR, nullptr, uptr(NAME)), -EFAULT);
}

TEST_F(br_ioctl, fdb_entries_are_clamped_to_256)
{
	struct net_bridge *b = br_of(br);
	// Entries are learned by direct calls in VLAN 0, with a distinct address each time, so the
	// table ends up with 301 entries.
	for (unsigned int i = 0; i < 300; i++)
		br_fdb_learn(b, port_of(e0), br_mac(0x1000 + i).data(), 0, 0);
	// 300 learned and the port's own address.
	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_FDB_ENTRIES, HOST_USER_START + OUT, 1000, 0), 256);
	// The last argument is the number of entries to skip: 301 less 290 leaves 11, and skipping 400
	// leaves none.
	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_FDB_ENTRIES, HOST_USER_START + OUT, 1000, 290), 11);
	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_FDB_ENTRIES, HOST_USER_START + OUT, 1000, 400), 0);
	// The records are those "brforward" shows.
	fill_user(OUT, 64, 0xaa);
	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_FDB_ENTRIES, HOST_USER_START + OUT, 2, 0), 2);
	// Two 16-byte records fill 32 bytes; the next 16 are read as well to show that nothing was
	// written behind them.
	std::string got = get_user_bytes(OUT, 48);
	char want[32];
	ASSERT_EQ(br_fdb_fill_records(b, want, 2, 0), 2);
	EXPECT_EQ(got.substr(0, 32), std::string(want, 32));
	EXPECT_EQ(got.substr(32), std::string(16, '\xaa'));
}

TEST_F(br_ioctl, setters_announce_only_success)
{
	// The rows share one bridge and run in order, so a row depends on those before it: the forward
	// delay of 100 is refused because an earlier row turned the spanning tree on. The last two
	// numbers are the announcements expected from that row alone.
	struct {
		unsigned long cmd, a1, a2;
		int result;
		int state_changes, link_notifies;
	} cases[] = {
		{BR_DEVCTL_SET_FORWARD_DELAY, 800, 0, 0, 1, 0},
		{BR_DEVCTL_SET_HELLO_TIME, 50, 0, -ERANGE, 0, 0},
		{BR_DEVCTL_SET_HELLO_TIME, 300, 0, 0, 1, 0},
		{BR_DEVCTL_SET_MAX_AGE, 2400, 0, 0, 1, 0},
		{BR_DEVCTL_SET_AGEING_TIME, 1000, 0, 0, 1, 0},
		{BR_DEVCTL_SET_BRIDGE_PRIORITY, 0x14000, 0, 0, 1, 0},
		{BR_DEVCTL_SET_STP_STATE, 1, 0, 0, 1, 0},
		// With the tree running, a forward delay outside 2 to 30 seconds is refused.
		{BR_DEVCTL_SET_FORWARD_DELAY, 100, 0, -ERANGE, 0, 0},
		{BR_DEVCTL_SET_PORT_PRIORITY, 1, 10, 0, 0, 1},
		{BR_DEVCTL_SET_PORT_PRIORITY, 7, 10, -EINVAL, 0, 0},
		{BR_DEVCTL_SET_PORT_PRIORITY, 0x10001, 10, -EINVAL, 0, 0},
		{BR_DEVCTL_SET_PORT_PRIORITY, 1, 64, -ERANGE, 0, 0},
		{BR_DEVCTL_SET_PATH_COST, 1, 77, 0, 0, 1},
		{BR_DEVCTL_SET_PATH_COST, 1, 0, -ERANGE, 0, 0},
		{BR_DEVCTL_SET_PATH_COST, 3, 7, -EINVAL, 0, 0},
		{BR_DEVCTL_GC_INTERVAL, 1, 0, -EOPNOTSUPP, 0, 0},
		{99, 1, 0, -EOPNOTSUPP, 0, 0},
	};
	set_up(br, true);
	for (auto &c : cases) {
		int s0 = state_changes, l0 = link_notifies;
		EXPECT_EQ(dev_cmd(c.cmd, c.a1, c.a2), c.result) << c.cmd << " " << c.a1 << " " << c.a2;
		EXPECT_EQ(state_changes - s0, c.state_changes) << c.cmd << " " << c.a1;
		EXPECT_EQ(link_notifies - l0, c.link_notifies) << c.cmd << " " << c.a1;
	}
	struct net_bridge *b = br_of(br);
	// The final values also show that refused rows changed nothing: hello stays 300 and not 50,
	// the delay 800 and not 100, the port priority 10 and not 64.
	EXPECT_EQ(b->cfg_forward_delay, 800u);
	EXPECT_EQ(b->cfg_hello_time, 300u);
	EXPECT_EQ(b->ageing_time, 1000u);
	// Only the low 16 bits of 0x14000 are kept, giving 0x4000 with 0x40 as its high byte. The port
	// setter does not cut its port number that way and refuses 0x10001.
	EXPECT_EQ(b->bridge_id.prio[0], 0x40);
	EXPECT_EQ(b->stp_state, BR_KERNEL_STP);
	EXPECT_EQ(port_of(e0)->priority, 10);
	EXPECT_EQ(port_of(e0)->path_cost, 77u);
}

TEST_F(br_ioctl, ports_are_added_and_removed_by_index)
{
	// Ports are added and removed by interface index, while the port priority and path cost
	// commands take the port number.
	EXPECT_EQ(dev_cmd(BR_DEVCTL_ADD_PORT, (unsigned long)e1->ifindex), 0);
	ASSERT_NE(port_of(e1), nullptr);
	EXPECT_EQ(dev_cmd(BR_DEVCTL_DEL_PORT, (unsigned long)e1->ifindex), 0);
	EXPECT_EQ(port_of(e1), nullptr);
	EXPECT_EQ(dev_cmd(BR_DEVCTL_ADD_PORT, 9999), -EINVAL);
	// The socket form takes the index from the interface request.
	struct ifreq ifr = {};
	ifr.ifr_ifindex = e1->ifindex;
	EXPECT_EQ(br_ioctl_stub(&init_net, br_of(br), SIOCBRADDIF, &ifr, nullptr), 0);
	EXPECT_EQ(port_of(e1)->br, br_of(br));
	EXPECT_EQ(br_ioctl_stub(&init_net, br_of(br), SIOCBRDELIF, &ifr, nullptr), 0);
	EXPECT_EQ(port_of(e1), nullptr);
	EXPECT_EQ(br_ioctl_stub(&init_net, br_of(br), 0x89b0, &ifr, nullptr), -EOPNOTSUPP);
}

TEST_F(br_ioctl, changes_need_privilege_reads_do_not)
{
	// The changed credentials are tied to this object's lifetime, so the commands below run as
	// user 1000.
	as_user nobody(1000, 1000, 0);
	for (unsigned long cmd : {BR_DEVCTL_ADD_PORT, BR_DEVCTL_SET_FORWARD_DELAY, BR_DEVCTL_SET_STP_STATE,
				  BR_DEVCTL_SET_BRIDGE_PRIORITY, BR_DEVCTL_SET_PORT_PRIORITY, BR_DEVCTL_SET_PATH_COST})
		EXPECT_EQ(dev_cmd(cmd, (unsigned long)e1->ifindex, 1), -EPERM) << cmd;
	EXPECT_EQ(name_cmd(SIOCBRADDBR, "br5"), -EPERM);
	EXPECT_EQ(dev_cmd(BR_DEVCTL_GET_BRIDGE_INFO, HOST_USER_START + OUT), 0);
	EXPECT_EQ(sock_cmd(SIOCGIFBR, BR_OLDCTL_GET_VERSION), 1);
	// Compared as a total and not as a difference, which works because SetUp zeroed both counters.
	EXPECT_EQ(state_changes + link_notifies, 0);
}

TEST_F(br_ioctl, an_unreachable_argument_block_is_a_fault)
{
	// The calls below are made directly, because dev_cmd and sock_cmd would first write their
	// arguments into the very block that is now absent.
	host_user_set_pages(HOST_USER_START + ARGS, 16, HOST_USER_ABSENT);
	struct ifreq ifr = {};
	rtnl_lock();
	EXPECT_EQ(br_dev_private_ioctl(br, &ifr, uptr(ARGS), SIOCDEVPRIVATE), -EFAULT);
	rtnl_unlock();
	EXPECT_EQ(br_ioctl_stub(&init_net, nullptr, SIOCGIFBR, nullptr, uptr(ARGS)), -EFAULT);
}

} // namespace
