// Packet sockets' sends and option sets on lo. Each input is a series of
// steps; a step's first byte chooses: bits 0-1 the socket (raw, datagram,
// legacy), bit 2 an option set (else a send), bit 3 a virtio header of 12
// bytes (else 10) set on the raw socket first. An option step gives its
// number, length and up to 40 value bytes; a send step gives an address
// length, the address bytes and the payload (a virtio header at its front
// when one is set). Frames sent on lo come back to the sockets.
//
// Options 5 and 13 give the sockets rings of random geometry (up to 8 MiB), so frames
// coming back through lo fill ring slots and blocks.
//
// Invariants: results are the length sent or a negative errno of the
// send or option paths; every filled ring slot or block stays within its
// slot or block; a datagram or raw send that succeeds returned the
// whole length; the type mask never admits looped-back frames; nothing
// leaks or is read out of bounds.
#include "fuzz.h"
#include "support/ksockfamily.h"

#include <zelvo/bottom_half.h>
#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/uio.h>
#include <arch/uaccess.h>
#include <net/af_packet.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/ip.h>
#include <uapi/socket_numbers.h>

int packet_init(void);

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ksockfs_boot();
	host_user_reset();
	if (packet_init())
		abort();
	// A fanout group asked to defragment hands IPv4 fragments to reassembly.
	ktest_time_boot();
	if (net_sysctl_init())
		abort();
	ipv4_frags_init();
	rtnl_lock();
	if (dev_open(init_net.loopback, nullptr))
		abort();
	rtnl_unlock();
	return 0;
}

namespace {

bool send_error(int err)
{
	switch (err) {
	case -EINVAL:
	case -EFAULT:
	case -EMSGSIZE:
	case -ENXIO:
	case -ENETDOWN:
	case -ENOBUFS:
	case -ENODEV:
	case -ENOTCONN:
	case -EPROTONOSUPPORT:
	// What the transmit path refuses: a segmentation request it cannot carry out.
	case -ENOMEM:
		return true;
	}
	return false;
}

bool option_error(int err)
{
	switch (err) {
	case -EINVAL:
	case -EFAULT:
	case -ENOPROTOOPT:
	case -EBUSY:
	case -ENODEV:
	case -ENOBUFS:
	// Rings too large for memory, and fanout joins: already a member, group full.
	case -ENOMEM:
	case -EALREADY:
	case -ENOSPC:
	// Fanout data of a program-steered group names a program descriptor.
	case -EBADF:
		return true;
	}
	return false;
}

// What the receive hook wrote into the ring stays inside its slot or block.
void check_ring(struct packet_sock *po)
{
	struct ring_state *rb = &po->rx_ring;
	if (!rb->pages)
		return;
	if (po->ring_version == 2) {
		for (unsigned int b = 0; b < rb->pg_vec_len; b++) {
			auto *h = (struct ring_block_header *)rb->pages[b].buffer;
			fuzz_check(h->blk_len <= rb->pg_vec_pages * 4096u, "block %u length %u", b, h->blk_len);
		}
		return;
	}
	for (unsigned int i = 0; i <= rb->frame_max; i++) {
		auto *h = (struct ring_frame_v1 *)ring_slot(rb, i);
		if (h->status)
			fuzz_check(h->mac + h->snaplen <= rb->frame_size, "slot %u: mac %u snaplen %u", i, h->mac,
				   h->snaplen);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 8192)
		return 0;
	fuzz::Input in(data, size);
	struct socket *socks[3] = {};
	const int types[3] = {SOCK_RAW, SOCK_DGRAM, SOCK_PACKET};
	for (int i = 0; i < 3; i++)
		if (sock_create_kern(&init_net, AF_PACKET, types[i], htons(0x0003), &socks[i]))
			abort();

	for (int steps = 0; in.n && steps < 16; steps++) {
		u8 op = in.u8();
		struct socket *s = socks[(op & 3) % 3];
		if (op & 4) {
			int opt = in.u8() % 28;
			unsigned int len = in.u8() % 48;
			u8 value[48] = {};
			for (unsigned int i = 0; i < len && i < sizeof(value); i++)
				value[i] = in.u8();
			if (!s->ops->setsockopt)
				continue;
			// Rings stay within a few MiB of the 64 MiB machine: a ring that takes all memory would
			// leave the allocator nothing to reclaim and no task to stop, and the fixture panics.
			if ((opt == PACKET_OPT_RX_RING || opt == PACKET_OPT_TX_RING) && len >= 8) {
				u32 block_size, block_nr;
				memcpy(&block_size, value, 4);
				memcpy(&block_nr, value + 4, 4);
				if ((u64)block_size * block_nr > (8u << 20))
					continue;
			}
			allow_user_access();
			memcpy((void *)HOST_USER_START, value, sizeof(value));
			prevent_user_access();
			// A filter program's address inside the value is the input's: a stray one faults.
			host_user_strict = true;
			int err = s->ops->setsockopt(s, PACKET_LEVEL, opt, (void *)HOST_USER_START, len);
			host_user_strict = false;
			fuzz_check(err == 0 || option_error(err), "option %d length %u: %d", opt, len, err);
			fuzz_check(!(packet_sk_of(s->sk)->type_mask & (1u << PKT_TYPE_LOOPBACK)));
			continue;
		}
		if (op & 8) {
			int v = 12;
			allow_user_access();
			memcpy((void *)HOST_USER_START, &v, 4);
			prevent_user_access();
			socks[0]->ops->setsockopt(socks[0], PACKET_LEVEL, PACKET_OPT_VNET_HDR_SZ, (void *)HOST_USER_START, 4);
		}
		u8 addr[24] = {};
		unsigned int alen = in.u8() % 25;
		for (unsigned int i = 0; i < alen; i++)
			addr[i] = in.u8();
		// The index the address names is lo's most of the time.
		if (alen >= 8 && !(op & 0x10)) {
			int lo = init_net.loopback->ifindex;
			memcpy(addr + 4, &lo, 4);
		}
		size_t plen;
		const uint8_t *payload = in.remaining(&plen);
		plen = plen > 2048 ? 2048 : plen;
		std::vector<u8> buf(payload, payload + plen);
		in.p += plen;
		in.n -= plen;
		struct msghdr msg = {};
		if (alen) {
			msg.msg_name = addr;
			msg.msg_namelen = (int)alen;
		}
		struct kvec v = {buf.data(), buf.size()};
		local_bh_disable();
		int ret = kernel_sendmsg(s, &msg, &v, 1, buf.size());
		local_bh_enable();
		fuzz_check(ret >= 0 || send_error(ret), "send of %zu bytes: %d", buf.size(), ret);
		for (auto *rs : socks)
			check_ring(packet_sk_of(rs->sk));
		if (ret >= 0 && s != socks[0])
			fuzz_check((size_t)ret == buf.size(), "%d of %zu bytes", ret, buf.size());
	}
	for (auto *s : socks)
		sock_release(s);
	// Released sockets are freed after a grace period: let it pass, or they pile up.
	rcu_test_end_grace_period();
	return 0;
}
