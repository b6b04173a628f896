// The "qca" tag: a big-endian word between the source address and the
// EtherType. On transmit it names the one port the frame leaves through;
// on receive the port it came in on, or marks a management reply that the
// switch driver consumes.
#include "dsa_priv.h"

#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/init.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

#define QCA_HDR_LEN 2
#define QCA_HDR_VERSION 0x2

#define QCA_HDR_RECV_VERSION(hdr) (((hdr) >> 14) & 0x3)
#define QCA_HDR_RECV_TYPE(hdr) (((hdr) >> 6) & 0x1f)
#define QCA_HDR_RECV_SOURCE_PORT(hdr) ((hdr) & 0x7)

#define QCA_HDR_XMIT_VERSION (QCA_HDR_VERSION << 14)
#define QCA_HDR_XMIT_FROM_CPU (1u << 7)
#define QCA_HDR_XMIT_DP_BIT(port) ((1u << (port)) & 0x7f)

enum {
	QCA_HDR_TYPE_NORMAL = 0,
	QCA_HDR_TYPE_MIB = 1,
	QCA_HDR_TYPE_RW_REG_ACK = 2,
};

static struct sk_buff *qca_tag_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct dsa_port *dp = dsa_slave_to_port(dev);

	skb_push(skb, QCA_HDR_LEN);
	memmove(skb->data, skb->data + QCA_HDR_LEN, 2 * ETH_ADDR_LEN);
	put_unaligned_be16((u16)(QCA_HDR_XMIT_VERSION | QCA_HDR_XMIT_FROM_CPU | QCA_HDR_XMIT_DP_BIT(dp->index)),
			   skb->data + 2 * ETH_ADDR_LEN);
	return skb;
}

static struct sk_buff *qca_tag_rcv(struct sk_buff *skb, struct net_device *dev)
{
	struct dsa_port *cpu_dp = dev->dsa_port_data;
	struct dsa_switch *ds = cpu_dp->ds;
	auto *tagger_data = (struct qca_tagger_data *)ds->tagger_data;

	if (unlikely(!skb_may_pull(skb, QCA_HDR_LEN)))
		return nullptr;

	u16 hdr = get_unaligned_be16(skb->data - QCA_HDR_LEN);
	if (unlikely(QCA_HDR_RECV_VERSION(hdr) != QCA_HDR_VERSION))
		return nullptr;

	// Management replies belong to the switch driver; the hook frees the frame after.
	unsigned int type = QCA_HDR_RECV_TYPE(hdr);
	if (type == QCA_HDR_TYPE_RW_REG_ACK) {
		if (likely(tagger_data && tagger_data->register_ack_handler))
			tagger_data->register_ack_handler(ds, skb);
		return nullptr;
	}
	if (type == QCA_HDR_TYPE_MIB) {
		if (likely(tagger_data && tagger_data->mib_handler))
			tagger_data->mib_handler(ds, skb);
		return nullptr;
	}

	skb->dev = dsa_master_find_slave(dev, 0, QCA_HDR_RECV_SOURCE_PORT(hdr));
	if (!skb->dev)
		return nullptr;

	skb_pull_rcsum(skb, QCA_HDR_LEN);
	dsa_strip_etype_header(skb, QCA_HDR_LEN);
	return skb;
}

static int qca_tag_connect(struct dsa_switch *ds)
{
	auto *tagger_data = (struct qca_tagger_data *)kzalloc(sizeof(struct qca_tagger_data), GFP_KERNEL);
	if (!tagger_data)
		return -ENOMEM;
	ds->tagger_data = tagger_data;
	return 0;
}

static void qca_tag_disconnect(struct dsa_switch *ds)
{
	kfree(ds->tagger_data);
	ds->tagger_data = nullptr;
}

static const struct dsa_device_ops qca_netdev_ops = {
	.xmit = qca_tag_xmit,
	.rcv = qca_tag_rcv,
	.flow_dissect = nullptr,
	.connect = qca_tag_connect,
	.disconnect = qca_tag_disconnect,
	.needed_headroom = QCA_HDR_LEN,
	.needed_tailroom = 0,
	.name = "qca",
	.proto = DSA_TAG_PROTO_QCA,
	.promisc_on_master = true,
};

static struct dsa_tag_driver qca_tag_driver = {.ops = &qca_netdev_ops};
static struct dsa_tag_driver *qca_tag_drivers[] = {&qca_tag_driver};

// After the switch core's start-up (link order puts it after dsa.cpp).
int __init qca_tag_driver_init(void)
{
	dsa_tag_drivers_register(qca_tag_drivers, ARRAY_SIZE(qca_tag_drivers), nullptr);
	return 0;
}
device_initcall(qca_tag_driver_init);
