// The neighbour-table fixtures of kneigh.h.
#include <set>

#include "support/kneigh.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <net/qdisc.h>
#include "fs/proc/proc_env.h"
#include "support/krtnl.h"
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/jiffies.h>
#include <net/net_namespace.h>

namespace {

// Where the table hooks record. neigh_fixture_start sets it before the table starts, and
// neigh_fixture_stop clears it only after the grace period, so hooks run by the clearing still
// find it. Only one fixture can run at a time.
neigh_fixture *fixture_now;

u32 fixture_hash(const void *key, const struct net_device *dev, u32 *rnd)
{
	u32 k;
	memcpy(&k, key, 4);
	// All keys on such a device hash alike and share a bucket; fixture_key_eq still compares the
	// real keys, so entries stay distinct.
	if (dev->flags & (IFFLAG_LOOPBACK | IFFLAG_POINTOPOINT))
		k = 0;
	return neigh_ipv4_hash(k, dev, rnd[0]);
}

u32 fixture_hash16(const void *key, const struct net_device *dev, u32 *rnd)
{
	u32 w[4];
	memcpy(w, key, 16);
	return (w[0] ^ w[1] ^ w[2] ^ w[3] ^ (u32)(unsigned long)dev) * rnd[1];
}

bool fixture_key_eq(const struct neighbour *n, const void *key) { return !memcmp(n->key, key, n->tbl->key_len); }

void fixture_solicit(struct neighbour *n, struct sk_buff *skb)
{
	// Takes no reference on n, so the record alone does not keep the entry alive. The skb is not
	// freed here, unlike in fixture_error_report.
	fixture_now->probes.push_back({n, jiffies, skb ? skb->mark : 0});
}

void fixture_error_report(struct neighbour *n, struct sk_buff *skb)
{
	fixture_now->errors.push_back({n, skb->mark});
	kfree_skb(skb);
}

const struct neigh_ops fixture_ops = {
	.family = 2,
	.solicit = fixture_solicit,
	.error_report = fixture_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

int fixture_constructor(struct neighbour *n)
{
	// Set before on_construct runs, so a test's hook can replace them; its result becomes the
	// constructor's.
	n->ops = &fixture_ops;
	n->output = n->ops->output;
	if (fixture_now->on_construct)
		return fixture_now->on_construct(n);
	return 0;
}

void fixture_proxy_destructor(struct pneigh_node *) { fixture_now->proxy_destroyed++; }
void fixture_proxy_redo(struct sk_buff *skb)
{
	fixture_now->redone.push_back(skb->mark);
	kfree_skb(skb);
}

// The defaults the families' tables use.
const int fixture_defaults[NEIGH_VAR_DATA_MAX] = {
	3, 3, 0, 0, 1 * HZ, 30 * HZ, 5 * HZ, 5 * HZ, 60 * HZ, 180224, 64, 1 * HZ, (8 * HZ) / 10, 1 * HZ,
};

unsigned long started_at;
// The devices alive, held here as well as in their private areas (kernel memory the leak checker does not scan).
std::set<struct neigh_eth *> &live_eths = *new std::set<struct neigh_eth *>;

netdev_tx_t eth_record_xmit(struct sk_buff *skb, struct net_device *dev)
{
	auto *e = *(struct neigh_eth **)netdev_priv(dev);
	// Copies the bytes before the skb is released; they must all be linear, as only the data
	// pointer is read.
	e->frames.emplace_back(skb->data, skb->data + skb->len);
	consume_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops eth_record_ops = {.ndo_start_xmit = eth_record_xmit};

} // namespace

void neigh_fixture_boot()
{
	// The socket layer's start brings /proc up; routing netlink carries the tables' messages.
	krtnl_boot();
	static bool queues;
	if (!queues) {
		queues = true;
		pktsched_init();
	}
}

struct neigh_fixture *neigh_fixture_start(unsigned int key_len)
{
	neigh_fixture_boot();
	static neigh_fixture fx_storage;
	// Rebuilds the fixture in place: every start gives empty records at the same address. The
	// previous table must have been stopped, since its memory is reused.
	fx_storage.~neigh_fixture();
	new (&fx_storage) neigh_fixture();
	neigh_fixture *fx = &fx_storage;
	fixture_now = fx;

	struct neigh_table *t = &fx->tbl;
	t->family = 2;
	t->key_len = key_len;
	t->protocol = htons(0x0800);
	// Any length but 4 selects fixture_hash16, which reads 16 key bytes whatever key_len says.
	t->hash = key_len == 4 ? fixture_hash : fixture_hash16;
	t->key_eq = fixture_key_eq;
	t->constructor = fixture_constructor;
	t->proxy_destructor = fixture_proxy_destructor;
	t->proxy_redo = fixture_proxy_redo;
	t->name = "test_cache";
	memcpy(t->parms.values, fixture_defaults, sizeof(fixture_defaults));
	t->parms.table = t;
	t->gc_interval = 30 * HZ;
	t->gc_thresh1 = 128;
	t->gc_thresh2 = 512;
	t->gc_thresh3 = 1024;
	started_at = jiffies;
	neigh_table_init(NEIGH_ARP_TABLE, t);
	return fx;
}

void neigh_fixture_stop(struct neigh_fixture *fx)
{
	neigh_table_clear(NEIGH_ARP_TABLE, &fx->tbl);
	rcu_test_end_grace_period();
	fixture_now = nullptr;
}

unsigned long neigh_fixture_jiffies(const struct neigh_fixture *) { return jiffies - started_at; }

static void eth_record_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->addr_len = 6;
	dev->mtu = 1500;
	dev->tx_queue_len = 0;
	dev->flags |= IFFLAG_BROADCAST | IFFLAG_MULTICAST;
}

struct neigh_eth *neigh_eth_create(const char *name, u8 last)
{
	struct net_device *dev = alloc_netdev(sizeof(struct neigh_eth *), name, NAME_USER, eth_record_setup);
	if (!dev)
		return nullptr;
	dev->device_ops = &eth_record_ops;
	// Without a queue a sent packet reaches eth_record_xmit directly, so its frame is recorded
	// when the send returns.
	dev->priv_flags |= PRIV_NO_QUEUE;
	u8 addr[6] = {0x02, 0, 0, 0, 0, last};
	auto *e = new neigh_eth{dev, {}};
	live_eths.insert(e);
	*(struct neigh_eth **)netdev_priv(dev) = e;
	if (register_netdev(dev)) {
		free_netdev(dev);
		live_eths.erase(e);
		delete e;
		return nullptr;
	}
	// register_netdev takes this lock itself, so it can be held only from here on.
	rtnl_lock();
	dev_addr_set(dev, addr);
	dev_open(dev, nullptr);
	rtnl_unlock();
	return e;
}

void neigh_eth_destroy(struct neigh_eth *e)
{
	if (!e)
		return;
	krtnl_release_after_failure();
	// Must come before the frees: until it is done a transmit can still reach e through the
	// private area.
	unregister_netdev(e->dev);
	free_netdev(e->dev);
	live_eths.erase(e);
	delete e;
}

struct sk_buff *neigh_eth_packet(struct neigh_eth *e, u32 id, unsigned int payload)
{
	struct sk_buff *skb = alloc_skb(payload + 64, GFP_KERNEL);
	// The 64 bytes of headroom leave space for a link header to be pushed in front.
	skb_reserve(skb, 64);
	skb_put(skb, payload);
	// memset keeps only the low byte: id 0x102 fills the payload with 0x02, while mark holds the
	// full id.
	memset(skb->data, (int)id, payload);
	skb_reset_network_header(skb);
	skb->protocol = htons(0x0800);
	skb->dev = e->dev;
	skb->mark = id;
	return skb;
}
