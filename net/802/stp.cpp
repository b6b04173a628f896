// Bridge protocols on SAP 0x42: one spanning-tree application and 16 GARP
// applications chosen by the last byte of the group address.
#include <net/llc.h>
#include <zelvo/etherdevice.h>
#include <zelvo/mutex.h>

#define GARP_ADDR_MIN 0x20
#define GARP_ADDR_MAX 0x2F
#define GARP_ADDR_RANGE (GARP_ADDR_MAX - GARP_ADDR_MIN)

static const struct stp_proto *garp_protos[GARP_ADDR_RANGE + 1];
static const struct stp_proto *stp_proto;
static struct llc_sap *sap;
static unsigned int sap_registered;
static DEFINE_MUTEX(stp_proto_mutex);

int stp_receive(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	const u8 *h = skb_network_header(skb);
	const u8 *dest = eth_hdr(skb)->h_dest;
	const struct stp_proto *proto;

	if (h[0] != LLC_SAP_BSPAN || h[1] != LLC_SAP_BSPAN || h[2] != (LLC_PDU_TYPE_U | LLC_1_PDU_CMD_UI))
		goto err;
	rcu_read_lock();
	if (dest[5] >= GARP_ADDR_MIN && dest[5] <= GARP_ADDR_MAX) {
		proto = rcu_dereference(garp_protos[dest[5] - GARP_ADDR_MIN]);
		if (proto && !ether_addr_equal(dest, proto->group_address))
			proto = nullptr;
	} else {
		proto = rcu_dereference(stp_proto);
	}
	if (!proto) {
		rcu_read_unlock();
		goto err;
	}
	proto->rcv(proto, skb, dev);
	rcu_read_unlock();
	return 0;
err:
	kfree_skb(skb);
	return 0;
}

int stp_proto_register(const struct stp_proto *proto)
{
	int err = 0;

	mutex_lock(&stp_proto_mutex);
	if (sap_registered++ == 0) {
		sap = llc_sap_open(LLC_SAP_BSPAN, stp_receive);
		if (!sap) {
			// The next registration tries again.
			sap_registered--;
			err = -ENOMEM;
			goto out;
		}
	}
	if (is_zero_ether_addr(proto->group_address))
		rcu_assign_pointer(stp_proto, proto);
	else
		rcu_assign_pointer(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], proto);
out:
	mutex_unlock(&stp_proto_mutex);
	return err;
}

void stp_proto_unregister(const struct stp_proto *proto)
{
	mutex_lock(&stp_proto_mutex);
	if (is_zero_ether_addr(proto->group_address))
		RCU_INIT_POINTER(stp_proto, nullptr);
	else
		RCU_INIT_POINTER(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], nullptr);
	synchronize_rcu();
	if (--sap_registered == 0)
		llc_sap_put(sap);
	mutex_unlock(&stp_proto_mutex);
}
