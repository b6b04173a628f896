/*
 * Frames received by a raw packet socket: into a version-3 memory-mapped
 * ring (tpacket_rcv), the reader walking each closed block in place and
 * handing it back, beside the copying path of the same socket type (the
 * queue receive handler, then recvmsg copying each frame and its address
 * out), with the same frames of 64 and 1514 bytes. No independent library
 * does this job: the copying path is the reference, and the ratio says how
 * many times faster the ring takes frames in. Each frame is a fresh socket
 * buffer as a driver hands it over, in both cases.
 */
#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "support/core_boot.h"
#include <zelvo/mm.h>
#include <zelvo/fs.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/nsproxy.h>
#include <zelvo/cgroup.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched/task.h>
#include <zelvo/utsname.h>
#include <zelvo/timer.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/bottom_half.h>
#include <zelvo/uio.h>
#include <zelvo/string.h>
#include <arch/uaccess.h>
#include <net/af_packet.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/if_packet.h>
#include <uapi/socket.h>
#include <uapi/socket_numbers.h>

extern unsigned long host_ram_bytes_wanted;
int packet_init(void);
int sock_fs_init(void);
int sock_inuse_counters_init(void);

// An experimental Ethernet type: nothing else on the host path takes it.
#define BENCH_PROTO 0x88b5
#define BLOCK_SIZE (64u << 10)
#define BLOCKS 8u

static void fail(const char *what)
{
	fprintf(stderr, "bench_packet_ring: %s\n", what);
	abort();
}

static void boot(void)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	host_ram_bytes_wanted = 128UL << 20;
	core_boot(vfs_caches_early_init);
	pageset_init_boot();
	watermarks_init_boot();
	core_boot_running();
	// The timers the version-3 retire timer is armed on, and the clock
	// that stamps blocks and frames.
	timer_wheel_init();
	hrtimer_queues_init();
	timekeeping_init_boot();
	time_init();
	// The file layer with /proc (the family lists its sockets there), the
	// initial network namespace with its loopback device, the packet-path
	// caches, then the socket layer and the family.
	process_caches_init();
	vfs_caches_setup();
	anon_inode_init();
	seq_file_init();
	proc_root_init_boot();
	// The root control group every socket is charged to.
	cgroup_init_early_boot();
	cgroup_init_boot();
	nsproxy_cache_init();
	uts_ns_cache_init();
	net_ns_init();
	skb_init();
	netdev_core_init();
	if (sock_inuse_counters_init() || sock_fs_init() || packet_init())
		fail("socket layer start-up");
	host_user_reset();
}

static struct socket *raw_socket(void)
{
	struct socket *s = nullptr;
	if (sock_create_kern(&init_net, AF_PACKET, SOCK_RAW, htons(BENCH_PROTO), &s))
		fail("socket");
	return s;
}

// An option through the user range, as the system call passes it.
static int setopt(struct socket *s, int opt, const void *v, unsigned int len)
{
	allow_user_access();
	memcpy((void *)HOST_USER_START, v, len);
	prevent_user_access();
	return s->ops->setsockopt(s, PACKET_LEVEL, opt, (void *)HOST_USER_START, len);
}

// The frame as a driver hands it up: the Ethernet header pulled, the network header after it.
static struct sk_buff *arriving(struct net_device *dev, const u8 *frame, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 64, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	memcpy(skb_put(skb, len), frame, len);
	skb->dev = dev;
	skb_reset_mac_header(skb);
	skb_pull(skb, 14);
	skb_reset_network_header(skb);
	skb->protocol = htons(BENCH_PROTO);
	skb->pkt_type = PKT_TYPE_HOST;
	return skb;
}

static void make_frame(u8 *f, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++)
		f[i] = (u8)i;
	f[12] = BENCH_PROTO >> 8;
	f[13] = BENCH_PROTO & 0xff;
}

static void BM_ring_v3_receive(benchmark::State &state)
{
	boot();
	unsigned int len = (unsigned int)state.range(0);
	u8 frame[1514];
	make_frame(frame, len);
	struct socket *s = raw_socket();
	int v = RING_VERSION_3;
	// Blocks close when full, never by the timer within a run: 1 s.
	struct ring_request req = {BLOCK_SIZE, BLOCKS, 2048, BLOCK_SIZE / 2048 * BLOCKS, 1000, 0, 0};
	if (setopt(s, PACKET_OPT_VERSION, &v, sizeof(v)) || setopt(s, PACKET_OPT_RX_RING, &req, sizeof(req))) {
		state.SkipWithError("ring set-up");
		sock_release(s);
		return;
	}
	struct packet_sock *po = packet_sk_of(s->sk);
	struct net_device *dev = init_net.loopback;
	struct packet_type *pt = &po->receive_hook;
	unsigned int reader = 0;
	u64 bytes_seen = 0;

	for (auto _ : state) {
		struct sk_buff *skb = arriving(dev, frame, len);
		local_bh_disable();
		int err = skb ? pt->handler(skb, dev, pt, dev) : -1;
		local_bh_enable();
		if (err) {
			state.SkipWithError("not received");
			break;
		}
		// The reader: each block the kernel closed is walked in place and handed back.
		auto *b = (struct ring_block_header *)po->rx_ring.block_queue->pages[reader].buffer;
		if (!(READ_ONCE(b->block_status) & PACKET_STATUS_USER))
			continue;
		smp_rmb();
		auto *f = (struct ring_frame_v3 *)((u8 *)b + b->offset_to_first_pkt);
		for (u32 i = 0; i < b->num_pkts; i++) {
			bytes_seen += ((u8 *)f)[f->mac + f->snaplen - 1];
			f = (struct ring_frame_v3 *)((u8 *)f + f->next_offset);
		}
		smp_mb();
		WRITE_ONCE(b->block_status, 0u);
		reader = (reader + 1) % BLOCKS;
	}
	benchmark::DoNotOptimize(bytes_seen);
	if (atomic_read(&po->drop_count))
		state.SkipWithError("frames dropped: the reader fell behind");
	req = {};
	setopt(s, PACKET_OPT_RX_RING, &req, sizeof(req));
	sock_release(s);
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_ring_v3_receive)->Arg(64)->Arg(1514);

static void BM_copy_receive(benchmark::State &state)
{
	boot();
	unsigned int len = (unsigned int)state.range(0);
	u8 frame[1514], out[2048];
	make_frame(frame, len);
	struct socket *s = raw_socket();
	struct packet_sock *po = packet_sk_of(s->sk);
	struct net_device *dev = init_net.loopback;
	struct packet_type *pt = &po->receive_hook;
	struct sockaddr_ll from;

	for (auto _ : state) {
		struct sk_buff *skb = arriving(dev, frame, len);
		local_bh_disable();
		int err = skb ? pt->handler(skb, dev, pt, dev) : -1;
		local_bh_enable();
		struct msghdr msg = {};
		msg.msg_name = &from;
		msg.msg_namelen = sizeof(from);
		struct kvec iov = {out, sizeof(out)};
		if (err || kernel_recvmsg(s, &msg, &iov, 1, sizeof(out), MSG_DONTWAIT) != (int)len) {
			state.SkipWithError("not received");
			break;
		}
		benchmark::DoNotOptimize(out[len - 1]);
	}
	sock_release(s);
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_copy_receive)->Arg(64)->Arg(1514);

int main(int argc, char **argv)
{
	bench_compare("raw frames received", "BM_ring_v3_receive", "copying receive", "BM_copy_receive");
	return bench_main(argc, argv);
}
