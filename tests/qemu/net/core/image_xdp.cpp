// Test image: generic XDP on the running system. A test program is
// attached to "lo" in generic mode; twenty frames sent through lo come
// back through the backlog and the receive core, where the program drops
// the odd-numbered ones and passes the rest to a protocol handler. The
// program is then detached and a further frame reaches the handler
// without it.
#include <zelvo/init.h>
#include <zelvo/bpf.h>
#include <zelvo/delay.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <net/xdp.h>

#define XDP_TEST_TYPE 0x88b5
#define XDP_TEST_FRAMES 20

static unsigned int runs, dropped, passed, handled;

// Frames carry their number in the first payload byte: odd ones are dropped.
static u32 xdp_image_prog(const void *ctx, const struct bpf_insn *)
{
	const struct xdp_buff *xdp = (const struct xdp_buff *)ctx;
	const u8 *eth = (const u8 *)xdp->data;

	runs++;
	if ((u8 *)xdp->end - (u8 *)xdp->data < ETH_HDR_LEN + 1 || eth[12] != (XDP_TEST_TYPE >> 8))
		return XDP_VERDICT_PASS;
	if (eth[ETH_HDR_LEN] & 1) {
		dropped++;
		return XDP_VERDICT_DROP;
	}
	passed++;
	return XDP_VERDICT_PASS;
}

static int xdp_image_handler(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	handled++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

static struct packet_type xdp_image_pt;

static void xdp_image_send(struct net_device *lo, u8 number)
{
	struct sk_buff *skb = alloc_skb(64 + ETH_HDR_LEN + 46, GFP_KERNEL);

	if (!skb)
		return;
	skb_reserve(skb, 64);
	u8 *p = (u8 *)skb_put(skb, ETH_HDR_LEN + 46);
	memset(p, 0, ETH_HDR_LEN + 46);
	p[12] = XDP_TEST_TYPE >> 8;
	p[13] = XDP_TEST_TYPE & 0xff;
	p[ETH_HDR_LEN] = number;
	skb->dev = lo;
	skb->protocol = cpu_to_be16(XDP_TEST_TYPE);
	skb_reset_mac_header(skb);
	dev_queue_xmit(skb);
}

static int __init xdp_image_init(void)
{
	struct netlink_ext_ack extack = {};
	struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(0), 0);
	int err, fail = 0;

	rtnl_lock();
	struct net_device *lo = __dev_get_by_index(&init_net, 1);
	rtnl_unlock();
	if (!lo || !prog) {
		pr_info("test xdp: FAILED: no lo or no memory\n");
		return 0;
	}
	prog->type = BPF_PROG_TYPE_XDP;
	prog->entry = xdp_image_prog;
	prog->aux->id = 1;
	atomic64_set(&prog->aux->refcnt, 1);
	xdp_image_pt.type = cpu_to_be16(XDP_TEST_TYPE);
	xdp_image_pt.handler = xdp_image_handler;
	dev_add_pack(&xdp_image_pt);

	// The attachment takes over a reference of its own, as a descriptor's would be.
	bpf_prog_inc(prog);
	rtnl_lock();
	if (!(lo->flags & IFFLAG_UP))
		dev_open(lo, nullptr);
	err = xdp_attach(lo, &extack, nullptr, prog, nullptr, XDP_ATTACH_GENERIC);
	rtnl_unlock();
	pr_info("test xdp: %s generic program %u attached: %d\n", lo->name, xdp_attached_prog_id(lo, XDP_MODE_GENERIC),
		err);
	fail |= err != 0;

	for (u8 i = 0; i < XDP_TEST_FRAMES; i++)
		xdp_image_send(lo, i);
	msleep(50);
	pr_info("test xdp: %u frames: program ran %u times, dropped %u, passed %u, handler got %u\n", XDP_TEST_FRAMES,
		runs, dropped, passed, handled);
	fail |= runs != XDP_TEST_FRAMES || dropped != XDP_TEST_FRAMES / 2 || handled != XDP_TEST_FRAMES / 2;

	// Detached: the handler sees the next frame and the program does not.
	rtnl_lock();
	err = dev_change_xdp_fd(lo, &extack, -1, -1, XDP_ATTACH_GENERIC);
	rtnl_unlock();
	xdp_image_send(lo, 1);
	msleep(20);
	pr_info("test xdp: detached %d, program ran %u times, handler got %u\n", err, runs, handled);
	fail |= err != 0 || runs != XDP_TEST_FRAMES || handled != XDP_TEST_FRAMES / 2 + 1;
	dev_remove_pack(&xdp_image_pt);
	bpf_prog_put(prog);
	pr_info("test xdp: %s\n", fail ? "FAILED" : "PASSED");
	return 0;
}
late_initcall(xdp_image_init);
