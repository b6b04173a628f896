// Express-data-path programs run on socket buffers. No program can be
// attached yet, so every packet passes.
#include <zelvo/netdevice.h>

int do_xdp_generic(struct bpf_prog *xdp_prog, struct sk_buff **pskb)
{
	(void)xdp_prog, (void)pskb;
	return XDP_PASS_VERDICT;
}
