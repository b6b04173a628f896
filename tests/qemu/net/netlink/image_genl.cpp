// Test image: generic netlink from user mode. The image registers a
// monitor device of the tap type ("nlmon0") whose transmit counts the
// copies of messages of sequence 4242 with their packet types, and a
// family "genl_probe" whose command 2 does nothing and whose command 1
// answers that count; /bin/genl_probe talks to nlctrl, reads a policy,
// makes one exchange of sequence 4242, asks for the count and finds its
// own socket in /proc/net/netlink.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/netlink.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(genl_probe);

#define PROBE_SEQ 4242

static u32 probe_copies, probe_types;

static netdev_tx_t nlmon_xmit(struct sk_buff *skb, struct net_device *dev)
{
	if (skb->len >= sizeof(struct nlmsghdr) && nlmsg_hdr(skb)->nlmsg_seq == PROBE_SEQ) {
		probe_copies++;
		probe_types |= 1u << skb->pkt_type;
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops nlmon_ops = { .ndo_start_xmit = nlmon_xmit };

static void nlmon_setup(struct net_device *dev)
{
	dev->type = NL_TAP_DEV_TYPE;
	dev->device_ops = &nlmon_ops;
	dev->mtu = 65535;
}

static struct genl_family probe_family;

static int probe_count(struct sk_buff *skb, struct genl_info *info)
{
	struct sk_buff *msg = nlmsg_new(64, GFP_KERNEL);
	void *hdr;

	if (!msg)
		return -ENOMEM;
	hdr = genlmsg_put(msg, info->portid, info->seq, &probe_family, 0, 1);
	if (!hdr || nla_put_u32(msg, 1, probe_copies) || nla_put_u32(msg, 2, probe_types)) {
		nlmsg_free(msg);
		return -EMSGSIZE;
	}
	nlmsg_end(msg, (struct nlmsghdr *)((char *)hdr - GENL_HEADER_LEN - NLMSG_HDRLEN));
	return nlmsg_unicast(genl_request_net(info)->genetlink_sock, msg, info->portid);
}

static int probe_nothing(struct sk_buff *skb, struct genl_info *info) { return 0; }

static struct genl_small_op probe_ops[2];

static int genl_run(void)
{
	static const char *const argv[] = {"/bin/genl_probe", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"genl_probe", IMAGE_USER_PROG_BYTES(genl_probe), argv, envp};
	static struct nl_tap tap;
	struct net_device *dev;
	pid_t pid;
	int status = -1, err;

	probe_ops[0].doit = probe_count;
	probe_ops[0].cmd = 1;
	probe_ops[1].doit = probe_nothing;
	probe_ops[1].cmd = 2;
	strscpy(probe_family.name, "genl_probe", sizeof(probe_family.name));
	probe_family.version = 1;
	probe_family.ns_aware = 1;
	probe_family.small_op_array = probe_ops;
	probe_family.small_op_count = 2;
	probe_family.strict_start_cmd = 3;
	err = genl_register_family(&probe_family);
	pr_info("test genl: family genl_probe %d, id %d\n", err, probe_family.id);

	dev = alloc_netdev(0, "nlmon%d", NAME_ENUM, nlmon_setup);
	if (!dev || register_netdev(dev))
		goto fail;
	rtnl_lock();
	err = dev_open(dev, nullptr);
	rtnl_unlock();
	tap.dev = dev;
	if (err || netlink_add_tap(&tap))
		goto fail;
	pr_info("test genl: tap %s of type %u\n", dev->name, dev->type);

	err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test genl: program %d, status %d\n", err, status);
	netlink_remove_tap(&tap);
	pr_info("test genl: %s\n", !err && status == 0 && probe_copies == 2 ? "PASSED" : "FAILED");
	return 0;
fail:
	pr_info("test genl: FAILED to set up the tap\n");
	return 0;
}

static int genl_tests(void)
{
	image_run_in_thread("genl-test", genl_run);
	return 0;
}
late_initcall(genl_tests);
