// Timing program of the packet path, linked into the netdev-path test
// image and run under -icount shift=0, where guest time counts
// instructions: at the 400 MHz time base one tick is 2.5 instructions.
// 10000 frames go out on "lo" and come back through the backlog to a
// protocol handler. The figures are printed, never
// checked.
#include <zelvo/kernel.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <arch/reg.h>

struct sk_buff *path_image_frame(struct net_device *dev);
void path_image_bench(struct net_device *dev);

#define PATH_BENCH_FRAMES 10000

static u32 tb_now(void) { return (u32)mfspr(SPRN_TBRL); }

void path_image_bench(struct net_device *dev)
{
	u32 build = 0, total;
	u32 start = tb_now();

	// Building the frames is timed apart, so that it can be taken off.
	for (int i = 0; i < PATH_BENCH_FRAMES; i++) {
		u32 t0 = tb_now();
		struct sk_buff *skb = path_image_frame(dev);
		build += tb_now() - t0;
		if (skb)
			dev_queue_xmit(skb);
	}
	total = tb_now() - start;
	u32 per_frame = (total - build) / PATH_BENCH_FRAMES;
	pr_info("bench netdev-path: %d frames, %u timebase ticks per frame sent and delivered (about %u instructions), "
		"%u to build one\n",
		PATH_BENCH_FRAMES, per_frame, per_frame * 5 / 2, build / PATH_BENCH_FRAMES);
}
