// SNAP clients: they share SAP 0xAA and are told apart by a 5-byte header.
#include <net/llc.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

#define SNAP_HDR_LEN 5
#define SNAP_PACKET_PROTO 0x0005

static LIST_HEAD(snap_list);
static DEFINE_SPINLOCK(snap_lock);
static struct llc_sap *snap_sap;

static struct datalink_client *find_snap_client(const unsigned char *desc)
{
	struct datalink_client *p;

	list_for_each_entry_rcu(p, &snap_list, node)
		if (!memcmp(p->type, desc, SNAP_HDR_LEN))
			return p;
	return nullptr;
}

int snap_receive(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	static struct packet_type snap_packet_type = {.type = htons(SNAP_PACKET_PROTO)};
	int rc = 1;

	if (unlikely(!skb_may_pull(skb, SNAP_HDR_LEN)))
		goto drop;
	rcu_read_lock();
	{
		struct datalink_client *proto = find_snap_client(skb->data);
		if (proto) {
			skb_pull_rcsum(skb, SNAP_HDR_LEN);
			skb_reset_transport_header(skb);
			rc = proto->rcvfunc(skb, dev, &snap_packet_type, orig_dev);
		}
		rcu_read_unlock();
		if (proto)
			return rc;
	}
drop:
	kfree_skb(skb);
	return 1;
}

static int snap_send(struct datalink_client *dl, struct sk_buff *skb, const unsigned char *dest)
{
	memcpy(skb_push(skb, SNAP_HDR_LEN), dl->type, SNAP_HDR_LEN);
	llc_build_and_send_ui_pkt(snap_sap, skb, dest, snap_sap->laddr.lsap);
	return 0;
}

int snap_init(void)
{
	struct llc_sap *sap = llc_sap_open(LLC_SAP_SNAP, snap_receive);
	if (!sap) {
		printk(KERN_CRIT "SNAP - unable to register with 802.2\n");
		return -EBUSY;
	}
	snap_sap = sap;
	return 0;
}
device_initcall(snap_init);

struct datalink_client *register_snap_client(const unsigned char *desc, llc_rcv_func_t rcv)
{
	struct datalink_client *proto = nullptr;

	spin_lock_bh(&snap_lock);
	if (find_snap_client(desc))
		goto out;
	proto = (struct datalink_client *)kmalloc(sizeof(*proto), GFP_ATOMIC);
	if (proto) {
		memcpy(proto->type, desc, SNAP_HDR_LEN);
		proto->rcvfunc = rcv;
		proto->header_length = SNAP_HDR_LEN + LLC_PDU_LEN_U;
		proto->request = snap_send;
		proto->sap = snap_sap;
		list_add_rcu(&proto->node, &snap_list);
	}
out:
	spin_unlock_bh(&snap_lock);
	return proto;
}

void unregister_snap_client(struct datalink_client *proto)
{
	spin_lock_bh(&snap_lock);
	list_del_rcu(&proto->node);
	spin_unlock_bh(&snap_lock);
	synchronize_net();
	kfree(proto);
}
