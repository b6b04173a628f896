// Timing program of the IPv4 forwarding road, linked into the forwarding
// test image and run under -icount shift=0, where guest time counts
// instructions: at the 400 MHz time base one tick is 2.5 instructions.
// Frames built beforehand are sent on tp1; each arrives on tp0, is routed
// and forwarded towards tp1, where the image's post-routing hook takes it
// and stamps the time base. The span from the first send to the last stamp,
// over the frames, is the cost of one: the pair's delivery, the receive
// checks, the route and the forwarding steps. The figure is printed, never
// checked.
#include <zelvo/kernel.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/delay.h>
#include <arch/reg.h>

struct sk_buff *ipfwd_bench_frame(void);
unsigned int ipfwd_bench_forwarded(void);
extern u32 ipfwd_bench_last_tb;
void ipfwd_image_bench(void);

#define IPFWD_BENCH_FRAMES 1000

static u32 tb_now(void) { return (u32)mfspr(SPRN_TBRL); }

void ipfwd_image_bench(void)
{
	auto **frames = (struct sk_buff **)kcalloc(IPFWD_BENCH_FRAMES, sizeof(struct sk_buff *), GFP_KERNEL);
	if (!frames) {
		pr_info("bench ipfwd: no memory for the frames\n");
		return;
	}
	int built = 0;
	while (built < IPFWD_BENCH_FRAMES && (frames[built] = ipfwd_bench_frame()))
		built++;
	unsigned int before = ipfwd_bench_forwarded();
	u32 start = tb_now();
	for (int i = 0; i < built; i++)
		dev_queue_xmit(frames[i]);
	// Delivery may finish in the pair's receive context after the sends.
	for (int tries = 0; ipfwd_bench_forwarded() - before < (unsigned int)built && tries < 100; tries++)
		msleep(10);
	unsigned int done = ipfwd_bench_forwarded() - before;
	kfree(frames);
	if (!done) {
		pr_info("bench ipfwd: none of %d frames forwarded\n", built);
		return;
	}
	u32 per_packet = (ipfwd_bench_last_tb - start) / done;
	pr_info("bench ipfwd: %u packets, %u timebase ticks per forwarded packet (about %u instructions)\n", done,
		per_packet, per_packet * 5 / 2);
}
