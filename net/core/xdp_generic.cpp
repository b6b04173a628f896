// Express-data-path programs run on socket buffers. No program can be
// attached yet, so every packet passes.
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>

int do_xdp_generic(struct bpf_prog *xdp_prog, struct sk_buff **pskb)
{
	(void)xdp_prog, (void)pskb;
	return XDP_PASS_VERDICT;
}

u32 xdp_attached_prog_id(struct net_device *dev, int mode)
{
	// Nothing attaches programs yet, so no mode has one.
	(void)dev, (void)mode;
	return 0;
}

int dev_change_xdp_fd(struct net_device *dev, struct netlink_ext_ack *extack, int fd, int expected_fd, u32 flags)
{
	(void)dev, (void)flags;
	ASSERT_RTNL();
	// Without program descriptors only the detach of nothing succeeds.
	if (fd < 0 && expected_fd < 0)
		return 0;
	nl_set_err_msg(extack, "XDP programs are not supported");
	return -EBADF;
}
