// 802.2 clients: each owns one SAP and sends UI frames to the same SAP value.
#include <net/llc.h>
#include <zelvo/slab.h>

static int llc_client_send(struct datalink_client *dl, struct sk_buff *skb, const unsigned char *dest)
{
	llc_build_and_send_ui_pkt(dl->sap, skb, dest, dl->sap->laddr.lsap);
	return 0;
}

struct datalink_client *register_8022_client(unsigned char type, llc_rcv_func_t rcv)
{
	auto *proto = (struct datalink_client *)kmalloc(sizeof(struct datalink_client), GFP_ATOMIC);
	if (!proto)
		return nullptr;
	proto->type[0] = type;
	proto->header_length = LLC_PDU_LEN_U;
	proto->request = llc_client_send;
	proto->sap = llc_sap_open(type, rcv);
	if (!proto->sap) {
		kfree(proto);
		return nullptr;
	}
	return proto;
}

void unregister_8022_client(struct datalink_client *proto)
{
	llc_sap_put(proto->sap);
	kfree(proto);
}
