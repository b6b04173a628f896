// The old bridge ioctls with argument blocks from the input, on a bridge
// "fzbr0" with ports fzp0 and fzp1 (a spare device fzp2 beside them) and a
// few learned stations.
//
// Input: a control byte (bit 0: the socket form, else the bridge device's
// private command; bit 1: the caller is an administrator; bits 2-7: the
// command), four 32-bit argument elements, a byte whose bits choose where
// a pointer element aims (the result area, the name, or the element's
// value folded into the user range) and which device an index names, then
// up to 32 bytes of name put in user memory.
// Invariants: results are a count or an error number; a list or table
// never reports more than its clamp; the records' fixed-zero bytes are
// zero; a caller without privilege changes nothing; "fzbr0" survives;
// after the fixture is put back nothing is leaked.
#include "fs/proc/proc_env.h"
#include "support/kcred.h"
#include "support/krtnl.h"
#include "fuzz.h"

#include <zelvo/br_private.h>
#include <zelvo/device.h>
#include <zelvo/etherdevice.h>
#include <zelvo/kobject.h>
#include <zelvo/radix-tree.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/uaccess.h>
#include <net/br_admin.h>
#include <net/net_namespace.h>
#include <uapi/if.h>
#include <uapi/if_bridge.h>
#include <uapi/sockios.h>

namespace {

struct net_device *br_dev, *ports[3];
struct cred *admin, *nobody;
constexpr unsigned long ARGS = 0, NAME = 0x800, OUT = 0x1000;

netdev_tx_t port_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
void port_rx_mode(struct net_device *) {}
const struct net_device_ops port_ops = {.ndo_start_xmit = port_xmit, .ndo_set_rx_mode = port_rx_mode};
void port_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->device_ops = &port_ops;
	dev->priv_flags |= PRIV_NO_QUEUE;
	dev->tx_queue_len = 0;
}

// Objects in use, without the nodes of the id trees: sysfs numbers every
// file it makes afresh, so those trees grow and shrink as files come and go.
unsigned long live_objects()
{
	return ktest_slab_held_objects() - ktest_slab_cache_objects(radix_tree_node_cachep);
}

struct net_bridge *br() { return (struct net_bridge *)netdev_priv(br_dev); }

const u8 stations[4][6] = {
	{0x02, 0, 0, 0, 0x0a, 1}, {0x02, 0, 0, 0, 0x0a, 2}, {0x02, 0, 0, 0, 0x0a, 3}, {0x02, 0, 0, 0, 0x0a, 4}};

// What a command without privilege must leave as it was.
struct snapshot {
	unsigned long fd, hello, max_age, ageing;
	int stp_state;
	struct bridge_id id;
	u32 cost[3];
	u8 prio[3];
	bool attached[3];
	int bridges;
	bool operator==(const snapshot &o) const
	{
		return fd == o.fd && hello == o.hello && max_age == o.max_age && ageing == o.ageing &&
		       stp_state == o.stp_state && !memcmp(&id, &o.id, sizeof(id)) && !memcmp(cost, o.cost, sizeof(cost)) &&
		       !memcmp(prio, o.prio, sizeof(prio)) && !memcmp(attached, o.attached, sizeof(attached)) &&
		       bridges == o.bridges;
	}
};

int count_bridges()
{
	int n = 0;
	struct net_device *dev;
	list_for_each_entry(dev, &init_net.dev_list, ns_link)
		n += netif_is_bridge_master(dev);
	return n;
}

snapshot take()
{
	snapshot s = {};
	struct net_bridge *b = br();
	s.fd = b->cfg_forward_delay;
	s.hello = b->cfg_hello_time;
	s.max_age = b->cfg_max_age;
	s.ageing = b->ageing_time;
	s.stp_state = b->stp_state;
	s.id = b->bridge_id;
	for (int i = 0; i < 3; i++) {
		struct net_bridge_port *p = br_port_get_rtnl(ports[i]);
		s.attached[i] = p != nullptr;
		s.cost[i] = p ? p->path_cost : 0;
		s.prio[i] = p ? p->priority : 0;
	}
	s.bridges = count_bridges();
	return s;
}

// Back to two ports, no other bridge, default times and the stations learned.
void restore()
{
	rtnl_lock();
	LIST_HEAD(kill);
	struct net_device *dev;
	list_for_each_entry(dev, &init_net.dev_list, ns_link)
		if (netif_is_bridge_master(dev) && dev != br_dev)
			br_bridge_delete(dev, &kill);
	unregister_netdevice_many(&kill);
	// Any change of membership is undone from scratch, so that the port
	// order (and with it the bridge's address history) is always the same.
	struct net_bridge_port *p0 = br_port_get_rtnl(ports[0]), *p1 = br_port_get_rtnl(ports[1]);
	if (!p0 || !p1 || p0->port_no != 1 || p1->port_no != 2 || br_port_get_rtnl(ports[2])) {
		for (auto *d : ports)
			if (br_port_get_rtnl(d))
				br_port_del(br(), d);
		if (br_port_add(br(), ports[0], nullptr) || br_port_add(br(), ports[1], nullptr))
			abort();
	}
	// The spanning tree off and the default times: an ageing time of 0, or
	// a topology change with a short forward delay, would age the stations
	// out at the next run of the ageing work.
	br_stp_set_mode(br(), 0, nullptr);
	if (br_stp_set_fwd_delay(br(), BR_FORWARD_DELAY_DEFAULT) || br_stp_set_ageing(br(), BR_AGEING_TIME_DEFAULT))
		abort();
	spin_lock_bh(&br()->lock);
	br()->topology_change = 0;
	br()->topology_change_detected = 0;
	spin_unlock_bh(&br()->lock);
	rtnl_unlock();
	for (auto &s : stations)
		br_fdb_learn(br(), br_port_get_rtnl(ports[1]), s, 0, 0);
	// Records go after grace periods whose callbacks queue work that frees more.
	for (int i = 0; i < 3; i++) {
		rcu_test_end_grace_period();
		ktest_run_work();
	}
	rcu_barrier();
}

void put_user_bytes(unsigned long off, const void *p, size_t n)
{
	allow_user_access();
	memcpy((void *)(HOST_USER_START + off), p, n);
	prevent_user_access();
}

// Where a pointer element aims: the result area or the name, or any place
// of the user range (copies may then run off its end). Outside the range
// the host's copies would reach its own memory, which a user never can.
unsigned long user_pointer(unsigned long v, u8 how, const unsigned long ptrs[2])
{
	if (how & 1)
		return ptrs[(how >> 1) & 1];
	return HOST_USER_START + (v % HOST_USER_SIZE);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	proc_test_boot();
	device_model_init();
	krtnl_boot();
	host_user_reset();
	// Device events would start hotplug helpers that never run here.
	uevent_helper[0] = '\0';
	// The module's start-up makes every bridge's sysfs files, which port changes update.
	if (br_module_init())
		abort();
	const char *names[3] = {"fzp0", "fzp1", "fzp2"};
	for (int i = 0; i < 3; i++) {
		ports[i] = alloc_netdev(0, names[i], NAME_USER, port_setup);
		const u8 mac[6] = {0x02, 0, 0, 0, 0, (u8)(5 + i)};
		if (!ports[i])
			abort();
		dev_addr_set(ports[i], mac);
		if (register_netdev(ports[i]))
			abort();
	}
	rtnl_lock();
	if (br_bridge_add(&init_net, "fzbr0"))
		abort();
	br_dev = __dev_get_by_name(&init_net, "fzbr0");
	for (auto *p : ports)
		if (dev_open(p, nullptr))
			abort();
	if (!br_dev || dev_open(br_dev, nullptr))
		abort();
	rtnl_unlock();
	admin = prepare_creds();
	nobody = prepare_creds();
	admin->cap_effective = cap(CAP_NET_ADMIN);
	nobody->cap_effective = 0;
	restore();
	// One bridge made and removed, one port taken off and back: what the
	// first of each sets up for good (worker threads, caches) is then there
	// before the first input.
	for (int round = 0; round < 2; round++) {
		rtnl_lock();
		if (br_bridge_add(&init_net, "fzwarm") || br_port_del(br(), ports[0]) || br_port_del(br(), ports[1]) ||
		    br_port_add(br(), ports[2], nullptr))
			abort();
		rtnl_unlock();
		restore();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 ctl = in.u8();
	unsigned long args[4];
	for (auto &a : args)
		a = in.u32();
	u8 how = in.u8();
	std::string name = in.rest().substr(0, 32);
	name.resize(32, '\0');

	const int indexes[6] = {ports[0]->ifindex, ports[1]->ifindex, ports[2]->ifindex, br_dev->ifindex, 9999,
				(int)args[1]};
	const unsigned long ptrs[2] = {HOST_USER_START + OUT + (args[1] & 0x3fff), HOST_USER_START + NAME};
	bool admin_call = ctl & 2;
	unsigned int pick = ctl >> 2;

	host_user_reset();
	{
		unsigned long objects = live_objects();
		snapshot before = take();
		const struct cred *old = override_creds(admin_call ? admin : nobody);
		int ret;
		put_user_bytes(NAME, name.data(), name.size());
		if (ctl & 1) {
			static const unsigned int cmds[] = {SIOCGIFBR, SIOCSIFBR, SIOCBRADDBR, SIOCBRDELBR,
							    SIOCBRADDIF, SIOCBRDELIF, 0x89a4, SIOCDEVPRIVATE};
			unsigned int cmd = cmds[pick % 8];
			struct ifreq ifr = {};
			ifr.ifr_ifindex = indexes[(how >> 3) % 6];
			args[0] %= 6;
			if (args[0] >= BR_OLDCTL_GET_BRIDGES && args[0] <= BR_OLDCTL_DEL_BRIDGE)
				args[1] = user_pointer(args[1], how, ptrs);
			put_user_bytes(ARGS, args, 12);
			void __user *uarg = (void __user *)(HOST_USER_START + (cmd == SIOCBRADDBR || cmd == SIOCBRDELBR
										      ? NAME
										      : ARGS));
			ret = br_ioctl_stub(&init_net, br(), cmd, &ifr, uarg);
			if (cmd == SIOCGIFBR && args[0] == BR_OLDCTL_GET_VERSION)
				fuzz_check(ret == BR_OLDCTL_VERSION, "version %d", ret);
			if (cmd == SIOCGIFBR && args[0] == BR_OLDCTL_GET_BRIDGES && ret >= 0)
				fuzz_check((unsigned long)ret <= args[2] && ret <= count_bridges(), "%d bridges of %lu",
					   ret, args[2]);
		} else {
			args[0] = pick < 20 ? pick : args[0];
			if (args[0] == BR_DEVCTL_ADD_PORT || args[0] == BR_DEVCTL_DEL_PORT)
				args[1] = (unsigned long)indexes[(how >> 3) % 6];
			if (args[0] == BR_DEVCTL_GET_BRIDGE_INFO || args[0] == BR_DEVCTL_GET_PORT_LIST ||
			    args[0] == BR_DEVCTL_GET_PORT_INFO || args[0] == BR_DEVCTL_GET_FDB_ENTRIES)
				args[1] = user_pointer(args[1], how, ptrs);
			put_user_bytes(ARGS, args, 16);
			struct ifreq ifr = {};
			rtnl_lock();
			ret = br_dev_private_ioctl(br_dev, &ifr, (void __user *)(HOST_USER_START + ARGS), SIOCDEVPRIVATE);
			rtnl_unlock();
			if (args[0] == BR_DEVCTL_GET_PORT_LIST && ret >= 0)
				fuzz_check(ret >= 1 && ret <= BR_DEVCTL_MAX_PORTS, "port list %d", ret);
			if (args[0] == BR_DEVCTL_GET_FDB_ENTRIES)
				fuzz_check(ret <= BR_DEVCTL_MAX_FDB_ENTRIES, "fdb entries %d", ret);
			if (args[0] == BR_DEVCTL_GET_BRIDGE_INFO && ret == 0) {
				struct br_ioctl_bridge_info b;
				allow_user_access();
				memcpy(&b, (const void *)args[1], sizeof(b));
				prevent_user_access();
				fuzz_check(b.gc_interval == 0 && b.stp_enabled == (br()->stp_state != BR_NO_STP),
					   "bridge record");
			}
			if (args[0] == BR_DEVCTL_GET_PORT_INFO && ret == 0) {
				struct br_ioctl_port_info p;
				allow_user_access();
				memcpy(&p, (const void *)args[1], sizeof(p));
				prevent_user_access();
				fuzz_check(p.unused0 == 0 && p.unused1 == 0 && p.state <= BR_STATE_BLOCKING, "port record");
			}
		}
		revert_creds(old);
		fuzz_check(ret >= -4095 && ret <= BR_DEVCTL_MAX_PORTS, "result %d", ret);
		fuzz_check(__dev_get_by_name(&init_net, "fzbr0") == br_dev, "fzbr0 is gone");
		if (!admin_call)
			fuzz_check(take() == before, "an unprivileged command %lu changed the bridge (%d)", args[0], ret);
		restore();
		fuzz_check(live_objects() == objects, "slab objects %lu -> %lu", objects, live_objects());
	}
	return 0;
}
