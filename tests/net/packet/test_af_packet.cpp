// Packet sockets on lo and a fixture Ethernet device: creation rights and
// types, binding to missing and down devices and the notifier that follows
// the device, names and ioctls, frames received with their address and
// sent within the MTU rules, and the options.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/klog.h"
#include "support/ksockfamily.h"
#include "support/ktask.h"
#include <zelvo/bottom_half.h>
#include <zelvo/etherdevice.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/uio.h>
#include <zelvo/unaligned.h>
#include <zelvo/user_namespace.h>
#include <arch/uaccess.h>
#include <net/af_packet.h>
#include <net/ip.h>
#include <zelvo/checksum.h>
#include <uapi/ip.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/ethtool.h>
#include <zelvo/mm_types.h>
#include <zelvo/poll.h>
#include <uapi/if_packet.h>
#include <uapi/socket.h>
#include <uapi/socket_numbers.h>
#include <uapi/virtio_net.h>
#include <zelvo/bpf.h>
#include <zelvo/workqueue.h>
#include <zelvo/filter.h>
#include <net/sock.h>
#include "support/krtnl.h"

// Declared here because the suite set-up calls it by hand.
int packet_init(void);

namespace {

// Tests that want a sender without copies of its own frames bind it to 0x88b6 and keep this value
// in the frame.
constexpr u16 PROTO = 0x88b5;
// The count is reset by SetUp, last_frame is not: it keeps the latest frame until the next one is
// sent.
int transmitted;
std::vector<u8> last_frame;

// Records the frame and completes it at once. The bytes are copied with skb_copy_bits because a
// frame need not lie in one piece. Returning NETDEV_TX_OK means that the driver has taken the
// buffer over, so it has to be freed here.
netdev_tx_t fixture_xmit(struct sk_buff *skb, struct net_device *)
{
	transmitted++;
	last_frame.resize(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, last_frame.data(), (int)skb->len), 0);
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops fixture_ops = {.ndo_start_xmit = fixture_xmit};

class af_packet : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ksockfs_boot();
		// Fixtures derived from this one run the same set-up again for their own suites, while the
		// packet family may be registered only once per process.
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(packet_init(), 0);
		}
	}
	void SetUp() override
	{
		transmitted = 0;
		host_user_reset();
		rtnl_lock();
		ASSERT_EQ(dev_open(init_net.loopback, nullptr), 0);
		rtnl_unlock();
	}
	void TearDown() override
	{
		// A failed ASSERT between rtnl_lock and rtnl_unlock leaves the test with the lock held.
		// unregister_netdev below takes that lock and would block for good.
		krtnl_release_after_failure();
		// Sockets are released while the devices they are bound to still exist, so memberships and
		// rings are undone the ordinary way before the devices go.
		for (auto *s : socks)
			sock_release(s);
		for (auto *d : devs) {
			unregister_netdev(d);
			free_netdev(d);
		}
		// A callback that runs in one grace period may queue another, so several are ended.
		for (int i = 0; i < 3; i++)
			rcu_test_end_grace_period();
	}
	struct socket *open(int type, u16 proto)
	{
		struct socket *s = nullptr;
		EXPECT_EQ(sock_create_kern(&init_net, AF_PACKET, type, htons(proto), &s), 0);
		socks.push_back(s);
		return s;
	}
	// A registered Ethernet device, down unless asked.
	struct net_device *ether(const char *name, bool up)
	{
		struct net_device *dev = alloc_netdev(0, name, NAME_USER, ether_setup);
		dev->device_ops = &fixture_ops;
		// The static address gives every device another last byte, also across tests. It is
		// stepped before use, so the first device ends in 0x11.
		static u8 mac[6] = {0x02, 0, 0, 0, 0, 0x10};
		mac[5]++;
		dev_addr_set(dev, mac);
		EXPECT_EQ(register_netdev(dev), 0);
		if (up) {
			rtnl_lock();
			EXPECT_EQ(dev_open(dev, nullptr), 0);
			rtnl_unlock();
		}
		devs.push_back(dev);
		return dev;
	}
	// Takes the protocol in host order, like open, and converts it here.
	static int bind_to(struct socket *s, int ifindex, u16 proto)
	{
		struct sockaddr_ll sll = {};
		sll.sll_family = AF_PACKET;
		sll.sll_proto = htons(proto);
		sll.sll_index = ifindex;
		return s->ops->bind(s, (struct sockaddr *)&sll, sizeof(sll));
	}
	// Sends len bytes (an Ethernet header of type, then a pattern) on dev, or bound when dev is null.
	static int send(struct socket *s, struct net_device *dev, unsigned int len, u16 type, const u8 *dst = nullptr)
	{
		std::vector<u8> f(len);
		for (unsigned int i = 0; i < len; i++)
			f[i] = (u8)i;
		if (len >= 14) {
			// Bytes 0 to 5 are the destination, zero unless given, and 12 and 13 the type. The
			// source bytes and everything after the header keep the pattern, so byte 14 of the
			// frame holds 14; the receiving tests rely on that to tell where their data starts.
			// Below 14 bytes there is no room for a header and the pattern is sent alone.
			memcpy(f.data(), dst ? dst : (const u8 *)"\0\0\0\0\0\0", 6);
			f[12] = (u8)(type >> 8);
			f[13] = (u8)type;
		}
		struct sockaddr_ll sll = {};
		struct msghdr msg = {};
		// Without a device the message has no address at all, and the socket's binding decides
		// where the frame goes.
		if (dev) {
			sll.sll_family = AF_PACKET;
			sll.sll_proto = htons(type);
			sll.sll_index = dev->ifindex;
			sll.sll_addrlen = 6;
			msg.msg_name = &sll;
			msg.msg_namelen = sizeof(sll);
		}
		struct kvec v = {f.data(), len};
		// Received frames are processed in the softirq, which is held back during the send and
		// runs when bottom halves are enabled again. So a frame sent on lo is in the receivers'
		// queues by the time this helper returns.
		local_bh_disable();
		int ret = kernel_sendmsg(s, &msg, &v, 1, len);
		local_bh_enable();
		return ret;
	}
	struct received {
		int len;
		struct sockaddr_ll from;
		int namelen;
		unsigned int flags;
		std::vector<u8> data;
	};
	// Does not block by default: an empty queue gives a len of -EAGAIN. The data vector keeps the
	// size of the room offered, so len and not data.size() tells how much arrived.
	static received recv(struct socket *s, size_t room = 2048, int flags = MSG_DONTWAIT)
	{
		received r = {};
		r.data.resize(room);
		u8 name[48];
		// Address bytes that the call leaves alone keep 0xee and are not mistaken for zeros it
		// wrote.
		memset(name, 0xee, sizeof(name));
		struct msghdr msg = {};
		msg.msg_name = name;
		msg.msg_namelen = sizeof(name);
		struct kvec v = {r.data.data(), room};
		r.len = kernel_recvmsg(s, &msg, &v, 1, room, flags);
		memcpy(&r.from, name, sizeof(r.from));
		r.namelen = msg.msg_namelen;
		r.flags = msg.msg_flags;
		return r;
	}
	// Options through the user range, as the system calls pass them.
	static int setopt(struct socket *s, int level, int opt, const void *v, unsigned int len)
	{
		// User memory is opened only for the test's own copy and closed before the call, so the
		// option code has to open it for itself, as it would for a real system call.
		allow_user_access();
		memcpy((void *)HOST_USER_START, v, len);
		prevent_user_access();
		return s->ops->setsockopt(s, level, opt, (void *)HOST_USER_START, len);
	}
	static int setint(struct socket *s, int opt, int v) { return setopt(s, PACKET_LEVEL, opt, &v, sizeof(v)); }
	static int getopt(struct socket *s, int opt, void *v, size_t size, int *len)
	{
		auto *uv = (char __user *)HOST_USER_START;
		// The helpers share one user area: option values at its start, the length of a getopt at
		// 256, a filter descriptor at 512 and its instructions at 1024. A value of more than 256
		// bytes would run into the length.
		auto *ulen = (int __user *)(HOST_USER_START + 256);
		allow_user_access();
		// The value is copied in as well as out. The header length option reads its argument from
		// there, and bytes the kernel does not write come back as the test set them.
		memcpy((void *)uv, v, size);
		memcpy((void *)ulen, len, sizeof(int));
		prevent_user_access();
		int ret = s->ops->getsockopt(s, PACKET_LEVEL, opt, uv, ulen);
		allow_user_access();
		memcpy(v, (void *)uv, size);
		memcpy(len, (void *)ulen, sizeof(int));
		prevent_user_access();
		return ret;
	}
	// A classic program's descriptor, its instructions at HOST_USER_START + 1024.
	static struct sock_fprog_user user_filter(std::vector<struct sock_filter> prog)
	{
		allow_user_access();
		memcpy((void *)(HOST_USER_START + 1024), prog.data(), prog.size() * sizeof(prog[0]));
		prevent_user_access();
		// The descriptor points at a fixed address, so building a second program overwrites the
		// first. It has to be passed to the kernel before the next call.
		return {(unsigned short)prog.size(), (struct sock_filter __user *)(HOST_USER_START + 1024)};
	}
	static int attach_filter(struct socket *s, std::vector<struct sock_filter> prog)
	{
		struct sock_fprog_user fp = user_filter(prog);
		allow_user_access();
		memcpy((void *)(HOST_USER_START + 512), &fp, sizeof(fp));
		prevent_user_access();
		// Filters are an option of the generic socket level. The packet family's own setsockopt
		// refuses levels other than its own, so the generic function is called directly.
		return sk_setsockopt(s->sk, SOL_SOCKET, SO_ATTACH_FILTER, USER_SOCKOPT((void __user *)(HOST_USER_START + 512)),
				     sizeof(fp));
	}
	std::vector<struct socket *> socks;
	std::vector<struct net_device *> devs;
};

} // namespace

TEST_F(af_packet, creation_needs_the_raw_right_and_a_packet_type)
{
	struct socket *s = nullptr;
	{
		as_user nobody(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000), 0);
		EXPECT_EQ(sock_create_kern(&init_net, AF_PACKET, SOCK_RAW, 0, &s), -EPERM);
	}
	EXPECT_EQ(sock_create_kern(&init_net, AF_PACKET, SOCK_STREAM, 0, &s), -ESOCKTNOSUPPORT);
	// All bits are set but bit 5. Writing -1 in the options test reads back as the same mask, so
	// that bit cannot be switched on by the user.
	for (int type : {SOCK_RAW, SOCK_DGRAM, SOCK_PACKET})
		EXPECT_EQ(packet_sk_of(open(type, 0)->sk)->type_mask, 0xFFFFFFDFu) << type;
}

TEST_F(af_packet, binding_follows_the_device)
{
	struct socket *s = open(SOCK_RAW, 0);
	struct packet_sock *po = packet_sk_of(s->sk);
	EXPECT_FALSE(packet_flag(po, PACKET_FLAG_RUNNING)) << "protocol 0 receives nothing";
	EXPECT_EQ(bind_to(s, 9999, PROTO), -ENODEV);
	char legacy[16] = {};
	// The short address of legacy sockets: the family comes first and the device name starts at
	// byte 2, 16 bytes in all.
	legacy[0] = AF_PACKET;
	memcpy(legacy + 2, "nosuch0", 8);
	struct socket *l = open(SOCK_PACKET, 0);
	EXPECT_EQ(l->ops->bind(l, (struct sockaddr *)legacy, 16), -ENODEV);
	u8 name[20];
	EXPECT_EQ(l->ops->getname(l, (struct sockaddr *)name, 0), 16) << "unbound, still 16 bytes";

	struct net_device *dev = ether("pkt0", false);
	EXPECT_EQ(bind_to(s, dev->ifindex, PROTO), 0) << "a down device is no error";
	// The bind itself succeeds and the trouble is left as the socket's pending error, so the
	// socket stays bound and can start when the device comes up.
	EXPECT_EQ(s->sk->sk_err, ENETDOWN);
	EXPECT_FALSE(packet_flag(po, PACKET_FLAG_RUNNING));
	rtnl_lock();
	ASSERT_EQ(dev_open(dev, nullptr), 0);
	rtnl_unlock();
	// Nothing is called on the socket here; the device notifier finds the binding and starts it.
	EXPECT_TRUE(packet_flag(po, PACKET_FLAG_RUNNING)) << "up again hooks the socket in";
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	EXPECT_FALSE(packet_flag(po, PACKET_FLAG_RUNNING));

	struct packet_membership_req mreq = {dev->ifindex, PACKET_MEMBER_PROMISC, 0, {}};
	ASSERT_EQ(setopt(s, PACKET_LEVEL, PACKET_OPT_ADD_MEMBERSHIP, &mreq, sizeof(mreq)), 0);
	EXPECT_NE(po->memberships, nullptr);
	unregister_netdev(dev);
	free_netdev(dev);
	// The device was freed by hand, so it is taken off the list before TearDown would free it
	// again.
	devs.clear();
	// -1 matches no device. An index of 0 would mean all devices and would let the socket receive
	// from everywhere once its own device is gone.
	EXPECT_EQ(po->ifindex, -1);
	EXPECT_EQ(po->memberships, nullptr) << "the device's memberships went with it";
	// Dropping a membership that no longer exists succeeds, so a program need not know that the
	// device took it along.
	EXPECT_EQ(setopt(s, PACKET_LEVEL, PACKET_OPT_DROP_MEMBERSHIP, &mreq, sizeof(mreq)), 0);
}

TEST_F(af_packet, names_and_ioctls)
{
	struct socket *s = open(SOCK_DGRAM, PROTO);
	auto *arg = (int *)HOST_USER_START;
	// The answer is written through the pointer, which is why it is read back inside a user access
	// window. Nothing has been received, so it is 0.
	EXPECT_EQ(s->ops->ioctl(s, 0x4004667F, (unsigned long)arg), 0);
	allow_user_access();
	int readable = *arg;
	prevent_user_access();
	EXPECT_EQ(readable, 0);
	EXPECT_EQ(s->ops->ioctl(s, 0x1234, (unsigned long)arg), -ENOIOCTLCMD);
	// Route, interface-address and ARP requests go to IPv4's ioctl, the neighbouring numbers do not.
	allow_user_access();
	memset(arg, 0, 64);
	memcpy(arg, "nosuch0", 8);
	prevent_user_access();
	// The error comes from the lookup of "nosuch0", so the request must have been passed on and
	// not been refused as unknown.
	EXPECT_EQ(s->ops->ioctl(s, 0x8915, (unsigned long)arg), -ENODEV) << "an address of a device that is not there";
	// These are the first and last numbers of the three ranges passed on; the next loop tries the
	// number just outside each end. What IPv4 makes of an empty argument does not matter here,
	// only that the request got there.
	for (unsigned int cmd : {0x890Bu, 0x890Cu, 0x8914u, 0x891Cu, 0x8953u, 0x8955u})
		EXPECT_NE(s->ops->ioctl(s, cmd, (unsigned long)arg), -ENOIOCTLCMD) << std::hex << cmd;
	for (unsigned int cmd : {0x890Au, 0x890Du, 0x8913u, 0x891Du, 0x8952u, 0x8956u})
		EXPECT_EQ(s->ops->ioctl(s, cmd, (unsigned long)arg), -ENOIOCTLCMD) << std::hex << cmd;
	struct sockaddr_ll sll;
	EXPECT_EQ(s->ops->getname(s, (struct sockaddr *)&sll, 1), -EOPNOTSUPP);
	ASSERT_EQ(bind_to(s, init_net.loopback->ifindex, PROTO), 0);
	// 12 bytes of fixed fields and the 6 address bytes of lo. Received frames report 20 for the
	// same address, because there the length is padded to the whole structure.
	EXPECT_EQ(s->ops->getname(s, (struct sockaddr *)&sll, 0), 18);
	EXPECT_EQ(sll.sll_index, init_net.loopback->ifindex);
	EXPECT_EQ(sll.sll_proto, htons(PROTO));
}

TEST_F(af_packet, lo_delivers_outgoing_and_host_copies)
{
	// Taking all protocols lets tap see a frame on lo twice, once as it leaves and once as it
	// arrives. The sender listens to PROTO alone and gets just the arriving one.
	struct socket *tap = open(SOCK_DGRAM, PACKET_TYPE_ALL), *sender = open(SOCK_RAW, PROTO);
	ASSERT_EQ(bind_to(tap, init_net.loopback->ifindex, PACKET_TYPE_ALL), 0);
	ASSERT_EQ(bind_to(sender, init_net.loopback->ifindex, PROTO), 0);
	int one = 1;
	ASSERT_EQ(setint(tap, PACKET_OPT_AUXDATA, one), 0);

	ASSERT_EQ(send(sender, nullptr, 60, PROTO), 60);
	// The copies are read in the order they were made: the outgoing one is queued while the frame
	// is sent, the other after lo has looped it back. 60 bytes less the 14 of the header leave 46
	// in both.
	received out = recv(tap), host = recv(tap);
	ASSERT_EQ(out.len, 46) << "a datagram socket gets the outgoing copy at its network header";
	EXPECT_EQ(out.from.sll_kind, PKT_TYPE_OUTGOING);
	EXPECT_EQ(out.data[0], 14) << "the first byte after the link-layer header";
	EXPECT_EQ(out.namelen, 20) << "6 address bytes, padded to 20";
	ASSERT_EQ(host.len, 46);
	EXPECT_EQ(host.from.sll_kind, PKT_TYPE_HOST);
	EXPECT_EQ(host.from.sll_proto, htons(PROTO));

	received own = recv(sender), none = recv(sender);
	EXPECT_EQ(own.len, 60);
	EXPECT_EQ(own.from.sll_kind, PKT_TYPE_HOST) << "the sender never gets its own outgoing copy";
	EXPECT_EQ(none.len, -EAGAIN);

	// A short read: truncated, and with MSG_TRUNC the whole length.
	ASSERT_EQ(send(sender, nullptr, 60, PROTO), 60);
	// The cut is reported in the returned flags, while the return value is what was copied.
	received cut = recv(sender, 10);
	EXPECT_EQ(cut.len, 10);
	EXPECT_TRUE(cut.flags & MSG_TRUNC);
	// Passing MSG_TRUNC changes the return value: it is the 46 bytes the frame had, although only
	// 10 were copied.
	received whole = recv(tap, 10, MSG_DONTWAIT | MSG_TRUNC);
	EXPECT_EQ(whole.len, 46);
	EXPECT_EQ(recv(tap, 10, MSG_DONTWAIT | MSG_OOB).len, -EINVAL);
}

TEST_F(af_packet, the_socket_filter_sets_the_snap_length)
{
	// Converted programs run on the interpreter: the host cannot run the image's compiled code.
	bpf_jit_enable = 0;
	struct socket *tap = open(SOCK_RAW, PROTO), *sender = open(SOCK_RAW, PROTO);
	ASSERT_EQ(bind_to(tap, init_net.loopback->ifindex, PROTO), 0);
	ASSERT_EQ(bind_to(sender, init_net.loopback->ifindex, PROTO), 0);
	// The filter's result is the number of bytes to keep. The frame is shortened before it is
	// queued, so even MSG_TRUNC reports 20 and not 60.
	ASSERT_EQ(attach_filter(tap, {{BPF_RET | BPF_K, 0, 0, 20}}), 0);
	ASSERT_EQ(send(sender, nullptr, 60, PROTO), 60);
	received r = recv(tap, 2048, MSG_DONTWAIT | MSG_TRUNC);
	EXPECT_EQ(r.len, 20) << "kept up to the filter's result";
	EXPECT_EQ(r.data[19], 19);
	EXPECT_EQ(recv(sender).len, 60) << "other takers of the frame see it whole";

	// Attaching again replaces the program that is in place.
	ASSERT_EQ(attach_filter(tap, {{BPF_RET | BPF_K, 0, 0, 0}}), 0);
	ASSERT_EQ(send(sender, nullptr, 60, PROTO), 60);
	EXPECT_EQ(recv(tap).len, -EAGAIN) << "0 drops the frame";
	EXPECT_EQ(recv(sender).len, 60);
	// Two frames have come by and one is counted: a frame the filter turns away is neither
	// received nor dropped in the statistics.
	EXPECT_EQ(packet_sk_of(tap->sk)->stats[0], 1u);

	ASSERT_EQ(attach_filter(tap, {{BPF_RET | BPF_K, 0, 0, 1000}}), 0);
	ASSERT_EQ(send(sender, nullptr, 60, PROTO), 60);
	EXPECT_EQ(recv(tap).len, 60) << "a result past the frame keeps it whole";
	EXPECT_EQ(recv(sender).len, 60);
}

TEST_F(af_packet, a_full_receive_buffer_counts_drops_in_both_counters)
{
	struct socket *rx = open(SOCK_RAW, PROTO), *tx = open(SOCK_RAW, PROTO);
	ASSERT_EQ(bind_to(rx, init_net.loopback->ifindex, PROTO), 0);
	// The sender is bound to another protocol, so it queues no copies for itself. The receiver
	// still gets the frames, since their type field says PROTO.
	ASSERT_EQ(bind_to(tx, init_net.loopback->ifindex, 0x88b6), 0);
	// The limit is compared with the memory already queued, before the new frame is added. An
	// empty queue has 0, which is below 1, so the first frame gets in whatever its size; the
	// second finds the limit exceeded.
	rx->sk->sk_rcvbuf = 1;
	ASSERT_EQ(send(tx, nullptr, 60, PROTO), 60);
	ASSERT_EQ(send(tx, nullptr, 60, PROTO), 60);
	EXPECT_EQ(recv(rx).len, 60) << "the first fits an empty queue";
	EXPECT_EQ(atomic_read(&packet_sk_of(rx->sk)->drop_count), 1);
	EXPECT_EQ(atomic_read(&rx->sk->sk_drops), 1);

	// One frame was received and one dropped, and packets counts both, so it is 2. Programs that
	// want the received frames have to subtract the drops.
	struct packet_statistics st = {};
	int len = sizeof(st);
	ASSERT_EQ(getopt(rx, PACKET_OPT_STATISTICS, &st, sizeof(st), &len), 0);
	EXPECT_EQ(len, 8);
	EXPECT_EQ(st.packets, 2u) << "packets include drops";
	EXPECT_EQ(st.drop_count, 1u);
	ASSERT_EQ(getopt(rx, PACKET_OPT_STATISTICS, &st, sizeof(st), &len), 0);
	EXPECT_EQ(st.packets, 0u) << "a read clears";
	ASSERT_EQ(send(tx, nullptr, 60, PROTO), 60);
	// The sevens show which fields are written. A length of 4 has room for the first counter
	// alone, and it is 1, as the queue was read empty and took the new frame.
	st = {7, 7};
	len = 4;
	ASSERT_EQ(getopt(rx, PACKET_OPT_STATISTICS, &st, sizeof(st), &len), 0);
	EXPECT_EQ(len, 4);
	EXPECT_EQ(st.packets, 1u);
	EXPECT_EQ(st.drop_count, 7u) << "only the packet count was written";
}

// A buffer that the queued frames fill exactly takes no more; one byte more room takes the next.
TEST_F(af_packet, a_receive_buffer_filled_exactly_takes_no_more)
{
	struct socket *tx = open(SOCK_RAW, PROTO);
	ASSERT_EQ(bind_to(tx, init_net.loopback->ifindex, 0x88b6), 0);
	for (int extra : {0, 1}) {
		SCOPED_TRACE(extra);
		struct socket *rx = open(SOCK_RAW, PROTO);
		ASSERT_EQ(bind_to(rx, init_net.loopback->ifindex, PROTO), 0);
		ASSERT_EQ(send(tx, nullptr, 60, PROTO), 60);
		// The charge for one frame depends on the buffer's real size and is measured, not assumed.
		// With q for it, a limit of q refuses the second frame, since q is not below q, and a
		// limit of q + 1 takes it and ends at 2q.
		const int queued = sk_rmem_alloc_get(rx->sk);
		ASSERT_GT(queued, 0);
		rx->sk->sk_rcvbuf = queued + extra;
		ASSERT_EQ(send(tx, nullptr, 60, PROTO), 60);
		EXPECT_EQ(atomic_read(&packet_sk_of(rx->sk)->drop_count), extra ? 0 : 1);
		EXPECT_EQ(sk_rmem_alloc_get(rx->sk), extra ? 2 * queued : queued);
	}
}

TEST_F(af_packet, sends_within_the_mtu_rules)
{
	struct net_device *eth = ether("pkt1", true), *down = ether("pkt2", false);
	struct socket *raw = open(SOCK_RAW, 0);
	// The device has the Ethernet MTU of 1500. With the 14-byte header a plain frame may have 1514
	// bytes, and one VLAN tag adds 4, so 1518 pass if the type field says 0x8100. At 1515 a plain
	// frame is already too long although a tagged one would go.
	struct {
		const char *what;
		struct net_device *dev;
		unsigned int len;
		u16 type;
		int result;
	} cases[] = {
		{"1518 tagged", eth, 1518, 0x8100, 1518},
		{"1519 tagged", eth, 1519, 0x8100, -EMSGSIZE},
		{"1515 untagged", eth, 1515, PROTO, -EMSGSIZE},
		{"1514 untagged", eth, 1514, PROTO, 1514},
		{"empty", eth, 0, PROTO, -EINVAL},
		{"down", down, 60, PROTO, -ENETDOWN},
	};
	for (auto &c : cases)
		EXPECT_EQ(send(raw, c.dev, c.len, c.type), c.result) << c.what;
	// The two accepted lengths reached the driver; the refused ones were stopped before it.
	EXPECT_EQ(transmitted, 2);
	EXPECT_EQ(send(raw, nullptr, 60, PROTO), -ENXIO) << "unbound and no address";
}

TEST_F(af_packet, options)
{
	struct socket *raw = open(SOCK_RAW, 0), *dgram = open(SOCK_DGRAM, 0);
	int v = 1;
	EXPECT_EQ(setopt(raw, 1000, PACKET_OPT_AUXDATA, &v, 4), -ENOPROTOOPT);
	for (int opt : {3, 4, 6, 11, 16, 21, 26})
		EXPECT_EQ(setint(raw, opt, 1), -ENOPROTOOPT) << opt;
	// Rows run in order on the same socket, and the accepted values are what the next table reads
	// back. A size of 12 also switches the virtio header on, so that option reads 1 without being
	// set itself.
	struct {
		struct socket *s;
		int opt, value, result;
	} sets[] = {
		{dgram, PACKET_OPT_VNET_HDR, 1, -EINVAL},	 {raw, PACKET_OPT_VNET_HDR_SZ, 11, -EINVAL},
		{raw, PACKET_OPT_VNET_HDR_SZ, 12, 0},	 {raw, PACKET_OPT_IGNORE_OUTGOING, 2, -EINVAL},
		{raw, PACKET_OPT_IGNORE_OUTGOING, 1, 0},	 {raw, PACKET_OPT_VERSION, 3, -EINVAL},
		{raw, PACKET_OPT_VERSION, 2, 0},		 {raw, PACKET_OPT_RESERVE, -1, -EINVAL},
		{raw, PACKET_OPT_TYPE_MASK, -1, 0},
	};
	for (auto &c : sets)
		EXPECT_EQ(setint(c.s, c.opt, c.value), c.result) << c.opt << " " << c.value;
	EXPECT_EQ(setopt(raw, PACKET_LEVEL, PACKET_OPT_VERSION, &v, 2), -EINVAL) << "exactly an int";

	struct {
		int opt, value;
	} gets[] = {{PACKET_OPT_VNET_HDR_SZ, 12}, {PACKET_OPT_VNET_HDR, 1}, {PACKET_OPT_IGNORE_OUTGOING, 1},
		    {PACKET_OPT_VERSION, 2},	{PACKET_OPT_TYPE_MASK, (int)0xFFFFFFDF}};
	for (auto &g : gets) {
		int val[16] = {}, len = 4;
		EXPECT_EQ(getopt(raw, g.opt, val, sizeof(val), &len), 0) << g.opt;
		EXPECT_EQ(val[0], g.value) << g.opt;
	}
	// This option takes a version number in the value and returns the size of that version's slot
	// header. Version number 1 gives 32, the offset at which the version 2 slot test finds the
	// address; 3 is past the last version.
	int val[16] = {1}, len = 4;
	ASSERT_EQ(getopt(raw, PACKET_OPT_HDRLEN, val, sizeof(val), &len), 0);
	EXPECT_EQ(val[0], 32);
	EXPECT_EQ(len, 4);
	val[0] = 3;
	EXPECT_EQ(getopt(raw, PACKET_OPT_HDRLEN, val, sizeof(val), &len), -EINVAL);
	len = 4;
	// The counters belong to a fanout group with rollover, and this socket is in none.
	EXPECT_EQ(getopt(raw, PACKET_OPT_ROLLOVER_STATS, val, sizeof(val), &len), -EINVAL);
	EXPECT_EQ(getopt(raw, PACKET_OPT_COPY_THRESH, val, sizeof(val), &len), -ENOPROTOOPT);
	len = -1;
	EXPECT_EQ(getopt(raw, PACKET_OPT_VERSION, val, sizeof(val), &len), -EINVAL);
}

TEST_F(af_packet, memberships_are_counted_per_address)
{
	struct net_device *dev = ether("pkt3", true);
	struct socket *s = open(SOCK_RAW, 0);
	struct packet_membership_req mreq = {dev->ifindex, PACKET_MEMBER_MULTICAST, 6, {0x01, 0x00, 0x5e, 0, 0, 0x42}};
	unsigned int before = netdev_mc_count(dev);

	ASSERT_EQ(setopt(s, PACKET_LEVEL, PACKET_OPT_ADD_MEMBERSHIP, &mreq, sizeof(mreq)), 0);
	ASSERT_EQ(setopt(s, PACKET_LEVEL, PACKET_OPT_ADD_MEMBERSHIP, &mreq, sizeof(mreq)), 0);
	// The second join of the same address raises the socket's count to 2 but does not reach the
	// device, whose list grows by one. The device entry therefore goes with the last drop, not
	// with the first.
	EXPECT_EQ(netdev_mc_count(dev), before + 1);
	EXPECT_EQ(packet_sk_of(s->sk)->memberships->count, 2);
	ASSERT_EQ(setopt(s, PACKET_LEVEL, PACKET_OPT_DROP_MEMBERSHIP, &mreq, sizeof(mreq)), 0);
	EXPECT_EQ(netdev_mc_count(dev), before + 1) << "one use is left";
	struct packet_membership_req absent = mreq;
	absent.address[5] = 0x43;
	// An address that was never joined is dropped without an error and without touching the
	// existing entry.
	EXPECT_EQ(setopt(s, PACKET_LEVEL, PACKET_OPT_DROP_MEMBERSHIP, &absent, sizeof(absent)), 0);
	struct packet_membership_req wide = mreq;
	// Seven bytes are more than an Ethernet address has.
	wide.alen = 7;
	EXPECT_EQ(setopt(s, PACKET_LEVEL, PACKET_OPT_ADD_MEMBERSHIP, &wide, sizeof(wide)), -EINVAL);
	EXPECT_EQ(setopt(s, PACKET_LEVEL, PACKET_OPT_ADD_MEMBERSHIP, &mreq, 15), -EINVAL);
	mreq.ifindex = 9999;
	EXPECT_EQ(setopt(s, PACKET_LEVEL, PACKET_OPT_ADD_MEMBERSHIP, &mreq, sizeof(mreq)), -ENODEV);
	// One use is still open here, so the release has something to undo. The list is cleared
	// because the socket is already gone.
	sock_release(s);
	socks.clear();
	EXPECT_EQ(netdev_mc_count(dev), before) << "release undoes the memberships";
}

namespace {

// A received frame as the device layer hands it to the socket's hook.
struct sk_buff *arriving(struct net_device *dev, u16 type)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	u8 *f = (u8 *)skb_put(skb, 60);
	for (int i = 0; i < 60; i++)
		f[i] = (u8)i;
	f[12] = (u8)(type >> 8);
	f[13] = (u8)type;
	skb->dev = dev;
	// The order matters: the link-layer header is recorded while data still points at it, then the
	// pull moves data past the 14 bytes and the network header is recorded there. Hooks expect
	// this state and find the header again through the recorded position.
	skb_reset_mac_header(skb);
	skb_pull(skb, 14);
	skb_reset_network_header(skb);
	skb->protocol = htons(type);
	skb->pkt_type = PKT_TYPE_HOST;
	return skb;
}

} // namespace

TEST_F(af_packet, received_virtio_headers_describe_segmentation)
{
	struct socket *raw = open(SOCK_RAW, 0);
	struct packet_sock *po = packet_sk_of(raw->sk);
	ASSERT_EQ(setint(raw, PACKET_OPT_VNET_HDR, 1), 0);
	// The virtio header takes 10 bytes, so a 60-byte frame reads as 70. An ECN mark is added to
	// the type as 0x80, which turns 1 into 0x81. A frame with a segment size but no type that
	// virtio can express cannot be described, and the read fails.
	struct {
		unsigned int gso_type;
		int result;
		u8 vnet_type;
	} cases[] = {
		{SKB_GSO_TCPV4, 70, 1},
		{SKB_GSO_TCPV6, 70, 4},
		{SKB_GSO_UDP_L4, 70, 5},
		{SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN, 70, 0x81},
		{SKB_GSO_DODGY, -EINVAL, 0},
	};
	for (auto &c : cases) {
		struct sk_buff *skb = arriving(init_net.loopback, PROTO);
		skb_shinfo(skb)->gso_size = 1000;
		skb_shinfo(skb)->gso_type = c.gso_type;
		ASSERT_EQ(packet_queue_rcv(skb, init_net.loopback, &po->receive_hook, init_net.loopback), 0);
		received r = recv(raw);
		EXPECT_EQ(r.len, c.result) << c.gso_type;
		if (r.len > 0) {
			EXPECT_EQ(r.data[1], c.vnet_type) << c.gso_type;
			EXPECT_EQ(r.data[10], 0) << "the frame follows the header, from its link-layer header";
		}
	}
	// The frame has to be queued first, or the short read would report an empty queue instead of
	// the missing room.
	ASSERT_EQ(packet_queue_rcv(arriving(init_net.loopback, PROTO), init_net.loopback, &po->receive_hook, init_net.loopback),
		  0);
	EXPECT_EQ(recv(raw, 9).len, -EINVAL) << "no room for the header";
}

TEST_F(af_packet, auxiliary_data_carries_the_tag)
{
	struct socket *dgram = open(SOCK_DGRAM, 0);
	struct packet_sock *po = packet_sk_of(dgram->sk);
	ASSERT_EQ(setint(dgram, PACKET_OPT_AUXDATA, 1), 0);
	struct sk_buff *skb = arriving(init_net.loopback, PROTO);
	// The tag is set beside the data, as a device does that strips it from the frame. The socket
	// can then learn of it only through the auxiliary data.
	skb->vlan_proto = htons(0x8100);
	skb->vlan_tci = 0x2005;
	ASSERT_EQ(packet_queue_rcv(skb, init_net.loopback, &po->receive_hook, init_net.loopback), 0);

	u8 name[48], control[64] = {};
	u8 data[128];
	struct msghdr msg = {};
	msg.msg_name = name;
	msg.msg_namelen = sizeof(name);
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	struct kvec v = {data, sizeof(data)};
	ASSERT_EQ(kernel_recvmsg(dgram, &msg, &v, 1, sizeof(data), MSG_DONTWAIT), 46);
	// Control-message headers are in the system's (big-endian) order.
	ASSERT_EQ(get_unaligned_be32(control + 4), (u32)PACKET_LEVEL);
	ASSERT_EQ(get_unaligned_be32(control + 8), (u32)PACKET_CMSG_AUX);
	struct packet_auxdata aux;
	memcpy(&aux, control + sizeof(struct cmsghdr), sizeof(aux));
	EXPECT_EQ(aux.status, (u32)(PACKET_STATUS_USER | PACKET_STATUS_VLAN_VALID | PACKET_STATUS_VLAN_TPID_VALID));
	EXPECT_EQ(aux.vlan_tci, 0x2005);
	EXPECT_EQ(aux.vlan_tpid, 0x8100);
	// For a datagram socket both lengths count from the network header: 60 - 14 = 46. They are
	// equal because no filter shortened the frame.
	EXPECT_EQ(aux.len, 46u);
	EXPECT_EQ(aux.snaplen, 46u);
}

namespace {

// Names a queue that the test device, with its single transmit queue, does not have.
u16 pick_queue_5(struct net_device *, struct sk_buff *, struct net_device *) { return 5; }
const struct net_device_ops picky_ops = {.ndo_start_xmit = fixture_xmit, .ndo_select_queue = pick_queue_5};

} // namespace

TEST_F(af_packet, bypassing_the_queue_takes_a_real_transmit_queue)
{
	struct net_device *dev = ether("pkt4", true);
	dev->device_ops = &picky_ops;
	struct socket *raw = open(SOCK_RAW, 0);
	ASSERT_EQ(setint(raw, PACKET_OPT_QDISC_BYPASS, 1), 0);
	KlogCapture log;
	// The impossible queue is logged and replaced by one that exists, so the frame still goes out.
	// A driver indexing its queues with the raw answer would run past their end.
	EXPECT_EQ(send(raw, dev, 60, PROTO), 60);
	EXPECT_EQ(transmitted, 1);
	EXPECT_TRUE(log.contains("af_packet: pkt4 selects TX queue 5, but real number of TX queues is 1")) << log.joined();
	dev->device_ops = &fixture_ops;
}


TEST_F(af_packet, datagram_and_legacy_sends)
{
	struct net_device *dev = ether("pkt5", true);
	struct socket *dgram = open(SOCK_DGRAM, 0), *legacy = open(SOCK_PACKET, 0);
	const u8 dst[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
	u8 payload[20];
	memset(payload, 0x5a, sizeof(payload));

	// The device builds the link-layer header from the address given.
	struct sockaddr_ll sll = {};
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(PROTO);
	sll.sll_index = dev->ifindex;
	sll.sll_addrlen = 6;
	memcpy(sll.sll_addr, dst, 6);
	struct msghdr msg = {};
	msg.msg_name = &sll;
	msg.msg_namelen = sizeof(sll);
	struct kvec v = {payload, sizeof(payload)};
	ASSERT_EQ(kernel_sendmsg(dgram, &msg, &v, 1, sizeof(payload)), 20);
	// The 14-byte header built by the device and the 20 bytes of payload. The source address is
	// the device's own; only the destination comes from the caller.
	ASSERT_EQ(last_frame.size(), 34u);
	EXPECT_EQ(memcmp(last_frame.data(), dst, 6), 0);
	EXPECT_EQ(memcmp(last_frame.data() + 6, dev->dev_addr, 6), 0);
	EXPECT_EQ(get_unaligned_be16(last_frame.data() + 12), PROTO);
	msg.msg_namelen = 19;
	EXPECT_EQ(kernel_sendmsg(dgram, &msg, &v, 1, sizeof(payload)), -EINVAL) << "an address shorter than 20";

	// Legacy sockets name the device and send the frame as written.
	struct msghdr lmsg = {};
	// A legacy socket takes its device from the address of each message, so without one there is
	// nowhere to send.
	EXPECT_EQ(kernel_sendmsg(legacy, &lmsg, &v, 1, sizeof(payload)), -ENOTCONN);
	struct legacy_packet_addr spkt = {AF_PACKET, {}, htons(PROTO)};
	memcpy(spkt.device, "nosuch", 7);
	lmsg.msg_name = &spkt;
	lmsg.msg_namelen = sizeof(spkt);
	EXPECT_EQ(kernel_sendmsg(legacy, &lmsg, &v, 1, sizeof(payload)), -ENODEV);
	// The fifth byte is the terminating NUL. Without it the rest of the earlier name would remain
	// and give "pkt5ch".
	memcpy(spkt.device, "pkt5", 5);
	std::vector<u8> frame(60, 0x11);
	struct kvec fv = {frame.data(), frame.size()};
	// The datagram above has already been counted.
	transmitted = 0;
	EXPECT_EQ(kernel_sendmsg(legacy, &lmsg, &fv, 1, frame.size()), 60);
	EXPECT_EQ(transmitted, 1);
	EXPECT_EQ(last_frame, frame);
	// The family and the device name are the least of an address; the protocol may be left out.
	lmsg.msg_namelen = 15;
	EXPECT_EQ(kernel_sendmsg(legacy, &lmsg, &fv, 1, frame.size()), -EINVAL);
	// Two bytes of family and 14 of device name; the protocol after them is optional.
	lmsg.msg_namelen = 16;
	EXPECT_EQ(kernel_sendmsg(legacy, &lmsg, &fv, 1, frame.size()), 60);
	EXPECT_EQ(transmitted, 2);

	// A raw socket with a virtio header needs room for it in the message.
	struct socket *raw = open(SOCK_RAW, 0);
	ASSERT_EQ(setint(raw, PACKET_OPT_VNET_HDR, 1), 0);
	// Nine bytes cannot hold even the 10-byte virtio header.
	EXPECT_EQ(send(raw, dev, 9, PROTO), -EINVAL);
}

/* ---- Memory-mapped rings ---- */

namespace {

// Reports a speed of 1000 Mbit/s, from which a version 3 ring works out its block timeout.
int link_1000(struct net_device *, struct ethtool_link_ksettings *ks)
{
	ks->base.speed = 1000;
	return 0;
}
const struct ethtool_ops gigabit_ethtool = {.get_link_ksettings = link_1000};

// A received Ethernet frame of len bytes (at least 14), the pattern after the header.
struct sk_buff *arriving_len(struct net_device *dev, u16 type, unsigned int len)
{
	// The spare 64 bytes are split by the reserve: 32 in front, so a raw socket can push the
	// link-layer header back, and 32 behind.
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
	skb_reserve(skb, 32);
	u8 *f = (u8 *)skb_put(skb, len);
	for (unsigned int i = 0; i < len; i++)
		f[i] = (u8)i;
	f[12] = (u8)(type >> 8);
	f[13] = (u8)type;
	skb->dev = dev;
	skb_reset_mac_header(skb);
	skb_pull(skb, 14);
	skb_reset_network_header(skb);
	skb->protocol = htons(type);
	skb->pkt_type = PKT_TYPE_HOST;
	return skb;
}

// Adds what the ring tests need: ring set-up, delivery straight into the socket's hook and direct
// views of the shared slots and blocks, which the tests read and hand back as a mapped user
// process would.
class packet_ring : public af_packet {
protected:
	static int ring(struct socket *s, int opt, u32 bsize, u32 bnr, u32 fsize, u32 fnr, u32 tov = 0, u32 priv = 0)
	{
		struct ring_request req = {bsize, bnr, fsize, fnr, tov, priv, 0};
		// Version 3 has the longer request with timeout and private area, the others end before
		// those fields. The size follows the socket's current version, so the version has to be
		// set before this is called.
		unsigned int len = packet_sk_of(s->sk)->ring_version == RING_VERSION_3 ? sizeof(req) : RING_REQUEST_V1_SIZE;
		return setopt(s, PACKET_LEVEL, opt, &req, len);
	}
	// Hands a frame to the socket's hook, as the device layer does.
	static void deliver(struct socket *s, struct sk_buff *skb)
	{
		struct packet_sock *po = packet_sk_of(s->sk);
		// The hook is whatever is installed at the moment, the ring's receiver or the plain queue,
		// so the same helper serves both. The frame is passed to the hook for good.
		ASSERT_EQ(po->receive_hook.handler(skb, skb->dev, &po->receive_hook, skb->dev), 0);
	}
	static void deliver(struct socket *s, unsigned int len = 60)
	{
		deliver(s, arriving_len(init_net.loopback, PROTO, len));
	}
	static u8 *slot(struct socket *s, unsigned int i) { return (u8 *)ring_slot(&packet_sk_of(s->sk)->rx_ring, i); }
	static struct ring_block_header *block(struct socket *s, unsigned int n)
	{
		return (struct ring_block_header *)packet_sk_of(s->sk)->rx_ring.block_queue->pages[n].buffer;
	}
	static void retire(struct socket *s)
	{
		struct ring_block_queue *q = packet_sk_of(s->sk)->rx_ring.block_queue;
		// Calls the timer's function directly, so a block times out exactly when the test wants
		// and no clock has to run.
		q->retire_timer.function(&q->retire_timer);
	}
	// Reading clears the counters, so two calls in a row do not agree. The structure is the
	// largest one; versions that return fewer fields leave the rest at 0.
	static struct packet_statistics_v3 stats(struct socket *s)
	{
		struct packet_statistics_v3 st = {};
		int len = sizeof(st);
		EXPECT_EQ(getopt(s, PACKET_OPT_STATISTICS, &st, sizeof(st), &len), 0);
		return st;
	}
};

} // namespace

TEST_F(packet_ring, set_up_checks_the_request)
{
	// Rows meant to fail for their frame or block size keep the frame count right, so that one
	// fault is tested at a time. With frames of 48 bytes a block holds 4096 / 48 = 85, two blocks
	// 170. The first row fails by count alone: two blocks of two frames are 4, not 3.
	struct {
		int version;
		u32 bsize, bnr, fsize, fnr, priv;
		int result;
	} cases[] = {
		{RING_VERSION_1, 4096, 2, 2048, 3, 0, -EINVAL},
		{RING_VERSION_1, 4096, 2, 2040, 4, 0, -EINVAL},	 // frame size not a multiple of 16
		{RING_VERSION_2, 4000, 2, 2000, 4, 0, -EINVAL},	 // block not a multiple of 4096
		{RING_VERSION_2, 4096, 2, 48, 170, 0, -EINVAL},	 // frame smaller than its header
		{RING_VERSION_2, 4096, 0, 2048, 2, 0, -EINVAL},	 // no blocks but frames
		{RING_VERSION_3, 4096, 1, 2048, 2, 4000, -EINVAL}, // private area leaves no frame room
		{RING_VERSION_2, 2048, 2, 4096, 0, 0, -EINVAL},	 // no frame fits a block
		{RING_VERSION_1, 4096, 2, 2048, 4, 0, 0},
		{RING_VERSION_3, 8192, 2, 2048, 8, 16, 0},
	};
	for (auto &c : cases) {
		struct socket *s = open(SOCK_RAW, PROTO);
		ASSERT_EQ(setint(s, PACKET_OPT_VERSION, c.version), 0);
		EXPECT_EQ(ring(s, PACKET_OPT_RX_RING, c.bsize, c.bnr, c.fsize, c.fnr, 0, c.priv), c.result)
			<< c.version << " " << c.fsize << " " << c.bsize;
		// The receiver is exchanged only when the ring exists; a refused request leaves the socket
		// with the plain queue.
		EXPECT_EQ(packet_sk_of(s->sk)->receive_hook.handler == tpacket_rcv, c.result == 0);
	}
}

TEST_F(packet_ring, a_ring_is_neither_doubled_nor_changed_while_mapped)
{
	struct socket *s = open(SOCK_RAW, PROTO);
	struct packet_sock *po = packet_sk_of(s->sk);
	ASSERT_EQ(setint(s, PACKET_OPT_VERSION, RING_VERSION_2), 0);
	ASSERT_EQ(ring(s, PACKET_OPT_RX_RING, 4096, 2, 2048, 4), 0);
	EXPECT_EQ(ring(s, PACKET_OPT_RX_RING, 4096, 2, 2048, 4), -EBUSY) << "a second ring";
	// Slots are laid out by version, so it cannot change under an existing ring.
	EXPECT_EQ(setint(s, PACKET_OPT_VERSION, RING_VERSION_3), -EBUSY);
	ASSERT_EQ(ring(s, PACKET_OPT_TX_RING, 4096, 1, 2048, 2), 0);

	// The mapping covers the receive ring, then the transmit ring: 3 pages, offset 0.
	struct vm_area_struct vma = {};
	vma.start = 0x10000000;
	vma.end = vma.start + 2 * 4096;
	EXPECT_EQ(packet_mmap(nullptr, s, &vma), -EINVAL) << "one page short";
	vma.end = vma.start + 3 * 4096;
	vma.page_offset = 1;
	EXPECT_EQ(packet_mmap(nullptr, s, &vma), -EINVAL) << "offset 4096";
	// A refused mapping must not be counted, or the rings could never be changed again.
	EXPECT_EQ(atomic_read(&po->mapped), 0);

	atomic_inc(&po->mapped); // what a live mapping's open adds
	EXPECT_EQ(ring(s, PACKET_OPT_RX_RING, 0, 0, 0, 0), -EBUSY) << "torn down while mapped";
	atomic_dec(&po->mapped);
	// A request of zeros takes the ring down and puts the plain queue back in charge.
	EXPECT_EQ(ring(s, PACKET_OPT_RX_RING, 0, 0, 0, 0), 0);
	EXPECT_EQ(po->rx_ring.pages, nullptr);
	EXPECT_EQ(po->receive_hook.handler, packet_queue_rcv);
	*po->tx_ring.pending_refcnt = 1;
	// The count belongs to the transmit ring and still keeps a receive ring from being set up. It
	// is put back to 0 afterwards, as no real frame would lower it.
	EXPECT_EQ(ring(s, PACKET_OPT_RX_RING, 4096, 2, 2048, 4), -EBUSY) << "buffers in flight";
	*po->tx_ring.pending_refcnt = 0;
}

TEST_F(packet_ring, version_2_slots_truncate_copy_and_describe_the_frame)
{
	struct socket *s = open(SOCK_RAW, PROTO);
	ASSERT_EQ(setint(s, PACKET_OPT_VERSION, RING_VERSION_2), 0);
	// 112-byte slots: mac at 66 leaves 46 bytes of a 60-byte frame.
	ASSERT_EQ(ring(s, PACKET_OPT_RX_RING, 4096, 1, 112, 36), 0);
	struct sk_buff *skb = arriving_len(init_net.loopback, PROTO, 60);
	skb->vlan_proto = htons(0x88a8);
	skb->vlan_tci = 0x3007;
	deliver(s, skb);

	struct ring_frame_v2 h;
	// A slot is 112 bytes and 36 of them fit the 4096-byte block. The network header sits at 80, a
	// multiple of 16, and the link-layer header 14 bytes before it, at 66. 112 - 66 = 46 bytes can
	// be stored; len keeps the true 60.
	memcpy(&h, slot(s, 0), sizeof(h));
	EXPECT_EQ(h.status, (u32)(PACKET_STATUS_USER | PACKET_STATUS_VLAN_VALID | PACKET_STATUS_VLAN_TPID_VALID));
	EXPECT_EQ(h.len, 60u);
	EXPECT_EQ(h.snaplen, 46u);
	EXPECT_EQ(h.mac, 66);
	EXPECT_EQ(h.net, 80);
	EXPECT_EQ(h.vlan_tci, 0x3007);
	EXPECT_EQ(h.vlan_tpid, 0x88a8);
	EXPECT_EQ(slot(s, 0)[66 + 45], 45) << "the frame from its link-layer header";
	struct sockaddr_ll sll;
	// The address follows the 32-byte slot header.
	memcpy(&sll, slot(s, 0) + 32, sizeof(sll));
	EXPECT_EQ(sll.sll_family, AF_PACKET);
	EXPECT_EQ(sll.sll_proto, htons(PROTO));
	EXPECT_EQ(sll.sll_index, init_net.loopback->ifindex);
	EXPECT_EQ(sll.sll_hwtype, init_net.loopback->type);
	EXPECT_EQ(sll.sll_kind, PKT_TYPE_HOST);
	EXPECT_EQ(recv(s).len, -EAGAIN) << "no copy without a threshold";

	// With a threshold set, a frame that does not fit its slot is also queued whole on the socket.
	// The slot says so in its status, and the user fetches the rest with an ordinary receive.
	ASSERT_EQ(setint(s, PACKET_OPT_COPY_THRESH, 1), 0);
	deliver(s);
	memcpy(&h, slot(s, 1), sizeof(h));
	EXPECT_EQ(h.status, (u32)(PACKET_STATUS_USER | PACKET_STATUS_COPY));
	EXPECT_EQ(h.snaplen, 46u);
	EXPECT_EQ(recv(s).len, 60) << "the whole frame is queued";
	EXPECT_EQ(packet_poll(nullptr, s, nullptr) & (EPOLLIN | EPOLLRDNORM), (__poll_t)(EPOLLIN | EPOLLRDNORM));
}

TEST_F(packet_ring, version_1_full_ring_drops_and_marks_the_loss)
{
	struct socket *s = open(SOCK_RAW, PROTO);
	ASSERT_EQ(ring(s, PACKET_OPT_RX_RING, 4096, 1, 2048, 2), 0);
	EXPECT_EQ(packet_poll(nullptr, s, nullptr) & EPOLLIN, 0u) << "nothing received yet";
	deliver(s);
	deliver(s);
	deliver(s);
	// The third frame meets slot 0 again, which the user has not given back, and is lost.
	EXPECT_EQ(atomic_read(&packet_sk_of(s->sk)->drop_count), 1) << "both slots user-owned";
	struct ring_frame_v1 h;
	memcpy(&h, slot(s, 0), sizeof(h));
	EXPECT_EQ(h.status, (u32)PACKET_STATUS_USER);
	EXPECT_EQ(h.mac, 66);
	EXPECT_EQ(h.snaplen, 60u);

	memset(slot(s, 0), 0, 4); // the user hands slot 0 back
	deliver(s);
	memcpy(&h, slot(s, 0), sizeof(h));
	// The loss is marked on the next frame that finds a slot, which tells the user that something
	// is missing before it.
	EXPECT_EQ(h.status, (u32)(PACKET_STATUS_USER | PACKET_STATUS_LOSING));
	struct packet_statistics_v3 st = stats(s);
	// Three frames stored and one dropped, since drops count as packets. The read resets the drop
	// count, and with it the reason for the loss mark.
	EXPECT_EQ(st.packets, 4u);
	EXPECT_EQ(st.drop_count, 1u);
	memset(slot(s, 1), 0, 4);
	deliver(s);
	memcpy(&h, slot(s, 1), sizeof(h));
	EXPECT_EQ(h.status, (u32)PACKET_STATUS_USER) << "statistics read: no more loss mark";
}

TEST_F(packet_ring, version_3_blocks_close_freeze_and_retire)
{
	struct socket *s = open(SOCK_RAW, PROTO);
	ASSERT_EQ(setint(s, PACKET_OPT_VERSION, RING_VERSION_3), 0);
	ASSERT_EQ(ring(s, PACKET_OPT_RX_RING, 4096, 2, 2048, 4), 0);
	struct ring_block_queue *q = packet_sk_of(s->sk)->rx_ring.block_queue;
	EXPECT_EQ(q->retire_tov, 8) << "unbound: 8 ms";
	EXPECT_EQ(block(s, 0)->seq_num, 1u);

	retire(s);
	// Closing an empty block would hand the user nothing and use up a block, so the timer leaves
	// it open.
	EXPECT_EQ(block(s, 0)->block_status, 0u) << "an empty block stays open";
	deliver(s);
	deliver(s, 100);
	retire(s);
	// The second status bit tells that the timer closed the block and not a lack of room.
	EXPECT_EQ(block(s, 0)->block_status, (u32)(PACKET_STATUS_USER | PACKET_STATUS_BLK_TMO));
	EXPECT_EQ(block(s, 0)->num_pkts, 2u);
	EXPECT_EQ(block(s, 0)->offset_to_first_pkt, 48u);
	EXPECT_EQ(block(s, 1)->seq_num, 2u) << "the next block is open";

	// Frames in block 0: mac at 82 (68 + 14, rounded to 16), next offsets rounded to 8.
	auto *f0 = (struct ring_frame_v3 *)((u8 *)block(s, 0) + 48);
	// Example: 82 + 60 = 142, rounded up to 144. The second frame then starts at 48 + 144 = 192 in
	// the block.
	EXPECT_EQ(f0->next_offset, (82u + 60 + 7) & ~7u);
	EXPECT_EQ(f0->mac, 82);
	EXPECT_EQ(f0->net, 96);
	EXPECT_EQ(f0->len, 60u);
	EXPECT_EQ(f0->status, (u32)PACKET_STATUS_USER);
	struct sockaddr_ll sll;
	memcpy(&sll, (u8 *)f0 + 48, sizeof(sll));
	EXPECT_EQ(sll.sll_family, AF_PACKET);
	auto *f1 = (struct ring_frame_v3 *)((u8 *)f0 + f0->next_offset);
	EXPECT_EQ(f1->len, 100u);
	EXPECT_EQ(f1->next_offset, 0u) << "the last frame of a closed block";
	// The length covers the last frame too, although its next_offset is 0: 48 + 144 + 184 = 376,
	// where 184 is 82 + 100 rounded up to 8.
	EXPECT_EQ(block(s, 0)->blk_len, 48 + f0->next_offset + ((82u + 100 + 7) & ~7u));

	// Fill block 1 while block 0 is still the user's: the queue freezes once.
	for (int i = 0; i < 40; i++)
		deliver(s, 200);
	// A 200-byte frame takes 82 + 200 = 282, rounded to 288, and 14 of them fit behind the 48-byte
	// block header. Forty are more than enough to fill the block, so it closes for lack of room
	// and carries no timeout mark. The next block would be block 0, which the user still holds.
	EXPECT_EQ(block(s, 1)->block_status & PACKET_STATUS_USER, (u32)PACKET_STATUS_USER);
	EXPECT_EQ(block(s, 1)->block_status & PACKET_STATUS_BLK_TMO, 0u);
	EXPECT_TRUE(q->frozen);
	deliver(s);
	EXPECT_EQ(stats(s).freezes, 1u) << "frames dropped while frozen add no freeze";

	block(s, 0)->block_status = 0; // the user hands block 0 back
	// The thaw happens on the next arriving frame, not on the hand-over. That frame is not lost:
	// it becomes the first one of the reopened block, whose sequence number goes on at 3.
	deliver(s);
	EXPECT_FALSE(q->frozen);
	EXPECT_EQ(block(s, 0)->seq_num, 3u);
	EXPECT_EQ(block(s, 0)->num_pkts, 1u);
}

TEST_F(packet_ring, version_3_timeout_follows_the_link_speed)
{
	struct net_device *dev = ether("gig0", true);
	// The handlers are set before the ring is made, because the speed is asked for once, during
	// set-up. The socket has to be bound by then too; without a device the timeout is the 8 ms of
	// the previous test.
	dev->ethtool_handlers = &gigabit_ethtool;
	struct socket *s = open(SOCK_RAW, PROTO);
	ASSERT_EQ(bind_to(s, dev->ifindex, PROTO), 0);
	ASSERT_EQ(setint(s, PACKET_OPT_VERSION, RING_VERSION_3), 0);
	ASSERT_EQ(ring(s, PACKET_OPT_RX_RING, 1 << 20, 1, 2048, 512), 0);
	// A block of 2^20 bytes holds 8 * 2^20 bits, which take about 8.4 ms at 1000 Mbit/s, so 9
	// whole milliseconds are the shortest time in which it can fill.
	EXPECT_EQ(packet_sk_of(s->sk)->rx_ring.block_queue->retire_tov, 9);
	EXPECT_EQ(ring(s, PACKET_OPT_RX_RING, 0, 0, 0, 0), 0);
	EXPECT_TRUE(packet_flag(packet_sk_of(s->sk), PACKET_FLAG_RUNNING)) << "the hook is back after teardown";
}


/* ---- Fanout groups ---- */

namespace {

class packet_fanout : public packet_ring {
protected:
	static int join(struct socket *s, u16 id, u16 type_flags, u32 max = 0, unsigned int len = 4)
	{
		// Setting takes the mode with its flags first and the id second, while the word read back
		// has the id in its low half. The member limit is passed only when the caller gives a
		// length of 8; with the default of 4 the kernel does not see it.
		struct {
			u16 type_flags;
			u16 id;
			u32 max_members;
		} arg = {type_flags, id, max};
		return setopt(s, PACKET_LEVEL, PACKET_OPT_FANOUT, &arg, len);
	}
	// The word has the id in bits 0 to 15, the mode from bit 16 and the flags from bit 24.
	static int fanout_word(struct socket *s)
	{
		int v = -1, len = sizeof(v);
		EXPECT_EQ(getopt(s, PACKET_OPT_FANOUT, &v, sizeof(v), &len), 0);
		return v;
	}
	// Without a device the socket is not bound at all, but it runs, since it was opened with a
	// protocol. Joining needs a running socket.
	struct socket *bound(struct net_device *dev = nullptr)
	{
		struct socket *s = open(SOCK_RAW, PROTO);
		if (dev)
			EXPECT_EQ(bind_to(s, dev->ifindex, PROTO), 0);
		return s;
	}
	// Hands a frame to the group's hook, as the device layer does.
	static void to_group(struct socket *member, unsigned int len = 60)
	{
		// The member only leads to its group. Which member gets the frame is the group's choice,
		// so the one named here may well stay empty.
		struct fanout_group *f = packet_sk_of(member->sk)->fanout;
		struct sk_buff *skb = arriving_len(init_net.loopback, PROTO, len);
		ASSERT_EQ(f->hook.handler(skb, skb->dev, &f->hook, skb->dev), 0);
	}
};

} // namespace

TEST_F(packet_fanout, joining_checks_the_request_and_the_group)
{
	struct socket *a = bound(), *b = bound();
	// Rollover as a mode cannot have itself as its fallback, and 8 is one past the last mode.
	for (u16 bad : {(u16)(FANOUT_ROLLOVER | FANOUT_FLAG_ROLLOVER), (u16)8})
		EXPECT_EQ(join(a, 7, bad), -EINVAL) << bad;
	EXPECT_EQ(join(open(SOCK_RAW, 0), 7, FANOUT_HASH), -EINVAL) << "protocol 0: not running";
	EXPECT_EQ(setopt(a, PACKET_LEVEL, PACKET_OPT_FANOUT, "abcdef", 6), -EINVAL) << "length 6";
	ASSERT_EQ(join(a, 7, FANOUT_HASH), 0);
	EXPECT_EQ(join(a, 7, FANOUT_HASH), -EALREADY);
	EXPECT_EQ(fanout_word(a), 7);
	// A joining socket has to agree with the group in mode, flags, limit and device. These
	// attempts change one of them at a time and leave b unjoined, so the matching request further
	// down can succeed.
	EXPECT_EQ(join(b, 7, FANOUT_LB), -EINVAL) << "another mode";
	EXPECT_EQ(join(b, 7, FANOUT_HASH | FANOUT_FLAG_IGNORE_OUTGOING), -EINVAL) << "other flags";
	EXPECT_EQ(join(b, 7, FANOUT_HASH, 16, 8), -EINVAL) << "another limit";
	struct net_device *dev = ether("fan0", true);
	EXPECT_EQ(join(bound(dev), 7, FANOUT_HASH), -EINVAL) << "another device";
	EXPECT_EQ(join(b, 7, FANOUT_HASH, 256, 8), 0) << "the default limit named";
	EXPECT_EQ(bind_to(b, init_net.loopback->ifindex, PROTO), -EINVAL) << "members do not rebind";

	int len = 24;
	struct packet_rollover_statistics rs = {};
	EXPECT_EQ(getopt(a, PACKET_OPT_ROLLOVER_STATS, &rs, sizeof(rs), &len), -EINVAL) << "no rollover";
	EXPECT_EQ(setopt(a, PACKET_LEVEL, PACKET_OPT_FANOUT_DATA, "abcd", 4), -EINVAL) << "a hash group has no program";
	EXPECT_EQ(setopt(open(SOCK_RAW, PROTO), PACKET_LEVEL, PACKET_OPT_FANOUT_DATA, "abcd", 4), -EINVAL);

	// A failed join leaves no group: the id is free for another mode.
	EXPECT_EQ(join(bound(dev), 9, FANOUT_LB | FANOUT_FLAG_ROLLOVER, 70000, 8), -EINVAL);
	// Another mode under the same id proves that the refused join did not leave a group behind; it
	// would have failed as a mismatch.
	struct socket *c = bound();
	EXPECT_EQ(join(c, 9, FANOUT_CPU | FANOUT_FLAG_ROLLOVER), 0);
	EXPECT_EQ(fanout_word(c), 9 + (FANOUT_CPU << 16) + ((FANOUT_FLAG_ROLLOVER >> 8) << 24));

	// The last mode, and new groups at the largest member limit and one past it.
	EXPECT_EQ(join(bound(), 12, FANOUT_EBPF), 0) << "the last mode";
	struct socket *d = bound();
	EXPECT_EQ(join(d, 13, FANOUT_LB, 65537, 8), -EINVAL);
	// The refused 65537 just before used the same socket and id, so this also shows that neither
	// was taken.
	EXPECT_EQ(join(d, 13, FANOUT_LB, 65536, 8), 0) << "the largest group";
}

TEST_F(packet_fanout, the_group_tap_belongs_to_its_members)
{
	// The device layer keeps a member's own sent frames from the group's tap.
	struct socket *a = bound(), *b = bound(), *outsider = bound(), *other = bound();
	ASSERT_EQ(join(a, 11, FANOUT_HASH), 0);
	ASSERT_EQ(join(b, 11, FANOUT_HASH), 0);
	ASSERT_EQ(join(other, 12, FANOUT_HASH), 0);
	struct packet_type *tap = &packet_sk_of(a->sk)->fanout->hook;
	ASSERT_TRUE(tap->owner_match);
	// The match compares groups, not sockets, so it holds for both members although one hook
	// serves them.
	EXPECT_TRUE(tap->owner_match(tap, a->sk));
	EXPECT_TRUE(tap->owner_match(tap, b->sk));
	EXPECT_FALSE(tap->owner_match(tap, outsider->sk)) << "in no group";
	EXPECT_FALSE(tap->owner_match(tap, other->sk)) << "in another group";
	EXPECT_EQ(tap->owner_net, &init_net);
}

TEST_F(packet_fanout, a_group_holds_its_limit_and_unique_ids_are_consecutive)
{
	// 256 is the limit a group gets when none is named, as the joining test shows.
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(join(bound(), 11, FANOUT_LB), 0) << i;
	EXPECT_EQ(join(bound(), 11, FANOUT_LB), -ENOSPC);

	struct socket *u1 = bound(), *u2 = bound();
	EXPECT_EQ(join(u1, 5, FANOUT_HASH | FANOUT_FLAG_UNIQUEID), -EINVAL) << "a unique id is the kernel's to pick";
	// An id of 0 together with the flag asks for a free one, which is then read back from the
	// group word.
	ASSERT_EQ(join(u1, 0, FANOUT_HASH | FANOUT_FLAG_UNIQUEID), 0);
	ASSERT_EQ(join(u2, 0, FANOUT_HASH | FANOUT_FLAG_UNIQUEID), 0);
	int id1 = fanout_word(u1) & 0xffff, id2 = fanout_word(u2) & 0xffff;
	// Ids are 16 bits wide, so 65535 is followed by 0.
	EXPECT_EQ(id2, (id1 + 1) & 0xffff);
	EXPECT_EQ(fanout_word(u1) >> 24, 0) << "the unique-id flag is not kept";
}

TEST_F(packet_fanout, modes_pick_members_and_rollover_moves_to_room)
{
	struct socket *a = bound(), *b = bound();
	ASSERT_EQ(join(a, 21, FANOUT_LB), 0);
	ASSERT_EQ(join(b, 21, FANOUT_LB), 0);
	for (int i = 0; i < 10; i++)
		to_group(a);
	// Load balancing takes the members in turn, so ten frames give five to each.
	EXPECT_EQ(packet_sk_of(a->sk)->stats[0], 5u);
	EXPECT_EQ(packet_sk_of(b->sk)->stats[0], 5u);

	struct socket *c = bound(), *d = bound();
	ASSERT_EQ(join(c, 22, FANOUT_CPU), 0);
	ASSERT_EQ(join(d, 22, FANOUT_CPU), 0);
	for (int i = 0; i < 4; i++)
		to_group(c);
	EXPECT_EQ(packet_sk_of(c->sk)->stats[0], 4u) << "one processor: member 0";

	// Rollover: the first member's one-slot-per-frame ring fills, the second takes over.
	struct socket *r0 = bound(), *r1 = bound();
	ASSERT_EQ(ring(r0, PACKET_OPT_RX_RING, 4096, 1, 2048, 2), 0);
	ASSERT_EQ(ring(r1, PACKET_OPT_RX_RING, 4096, 1, 2048, 2), 0);
	ASSERT_EQ(join(r0, 23, FANOUT_CPU | FANOUT_FLAG_ROLLOVER), 0);
	ASSERT_EQ(join(r1, 23, FANOUT_CPU | FANOUT_FLAG_ROLLOVER), 0);
	for (int i = 0; i < 5; i++)
		to_group(r0);
	struct packet_sock *p0 = packet_sk_of(r0->sk), *p1 = packet_sk_of(r1->sk);
	// The internal counter leaves out the lost frame, which is counted in drop_count; the
	// statistics option adds the two.
	EXPECT_EQ(p0->stats[0], 2u);
	EXPECT_EQ(p1->stats[0], 2u);
	EXPECT_EQ(atomic_read(&p0->drop_count), 1) << "all full: the first choice keeps the frame";
	struct packet_rollover_statistics rs = {};
	int len = sizeof(rs);
	// Moves are counted at the member that was the first choice, so r0 is asked and not r1, which
	// took the frames.
	ASSERT_EQ(getopt(r0, PACKET_OPT_ROLLOVER_STATS, &rs, sizeof(rs), &len), 0);
	EXPECT_EQ(len, 24);
	EXPECT_EQ(rs.rollovers, 2u) << "frames 3 and 4 moved";
	EXPECT_EQ(rs.failed_rollovers, 1u) << "frame 5 found no room";
}

TEST_F(packet_fanout, group_programs_pick_the_member)
{
	bpf_jit_enable = 0;
	// Members are numbered in the order of joining: a is 0, b is 1, c is 2.
	struct socket *a = bound(), *b = bound(), *c = bound();
	ASSERT_EQ(join(a, 31, FANOUT_CBPF), 0);
	ASSERT_EQ(join(b, 31, FANOUT_CBPF), 0);
	ASSERT_EQ(join(c, 31, FANOUT_CBPF), 0);
	to_group(a);
	EXPECT_EQ(packet_sk_of(a->sk)->stats[0], 1u) << "no program: member 0";

	// The result modulo the member count: 5 picks member 2.
	struct sock_fprog_user fp = user_filter({{BPF_RET | BPF_K, 0, 0, 5}});
	// The length has to be that of a filter descriptor.
	EXPECT_EQ(setopt(a, PACKET_LEVEL, PACKET_OPT_FANOUT_DATA, &fp, 7), -EINVAL);
	EXPECT_EQ(setopt(a, PACKET_LEVEL, PACKET_OPT_FANOUT_DATA, &fp, sizeof(fp)), 0);
	to_group(a);
	to_group(a);
	EXPECT_EQ(packet_sk_of(c->sk)->stats[0], 2u);
	// A frame-dependent one: the length past the link-layer header modulo 3 (46: member 1, 47: member 2).
	fp = user_filter({{BPF_LD | BPF_W | BPF_LEN, 0, 0, 0}, {BPF_RET | BPF_A, 0, 0, 0}});
	EXPECT_EQ(setopt(a, PACKET_LEVEL, PACKET_OPT_FANOUT_DATA, &fp, sizeof(fp)), 0) << "replaces the first";
	to_group(a, 60);
	to_group(a, 61);
	EXPECT_EQ(packet_sk_of(b->sk)->stats[0], 1u);
	EXPECT_EQ(packet_sk_of(c->sk)->stats[0], 3u);
	fp = user_filter({{BPF_LD | BPF_W | BPF_LEN, 0, 0, 0}});
	EXPECT_EQ(setopt(a, PACKET_LEVEL, PACKET_OPT_FANOUT_DATA, &fp, sizeof(fp)), -EINVAL) << "no final return";
	sock_set_flag(a->sk, SK_FLAG_FILTER_LOCKED);
	// The program in fp is still the invalid one, so -EPERM and not -EINVAL shows that the lock is
	// checked before the program is looked at.
	EXPECT_EQ(setopt(a, PACKET_LEVEL, PACKET_OPT_FANOUT_DATA, &fp, sizeof(fp)), -EPERM);
	sock_reset_flag(a->sk, SK_FLAG_FILTER_LOCKED);

	// Extended group programs come by descriptor: exactly 4 bytes.
	struct socket *e = bound();
	ASSERT_EQ(join(e, 32, FANOUT_EBPF), 0);
	u32 fd = 3;
	EXPECT_EQ(setopt(e, PACKET_LEVEL, PACKET_OPT_FANOUT_DATA, &fd, 3), -EINVAL);
	EXPECT_EQ(setopt(e, PACKET_LEVEL, PACKET_OPT_FANOUT_DATA, &fd, 4), -EBADF) << "no program behind it";
	// Called directly because the setopt helper copies its data to valid user memory first, and
	// the bad pointer would never arrive.
	EXPECT_EQ(fanout_set_program(e->sk, (const void __user *)8, 4), -EFAULT);
}

TEST_F(packet_ring, a_shared_frame_a_filter_drops_is_handed_back_as_it_came)
{
	bpf_jit_enable = 0;
	// A raw socket pushes the link-layer header back before its filter runs.
	struct socket *raw = open(SOCK_RAW, PROTO);
	ASSERT_EQ(bind_to(raw, init_net.loopback->ifindex, PROTO), 0);
	ASSERT_EQ(attach_filter(raw, {{BPF_RET | BPF_K, 0, 0, 0}}), 0);
	struct sk_buff *skb = arriving_len(init_net.loopback, PROTO, 60);
	u8 *data = skb->data;
	// The extra reference makes the buffer shared, as it is when several hooks take the same
	// frame. The hook may move the data pointer for its own use but has to put it back.
	skb_get(skb);
	struct packet_type *hook = &packet_sk_of(raw->sk)->receive_hook;
	EXPECT_EQ(hook->handler(skb, skb->dev, hook, skb->dev), 0);
	EXPECT_EQ(skb->data, data) << "the next taker finds it at its network header";
	EXPECT_EQ(skb->len, 46u);
	EXPECT_EQ(recv(raw).len, -EAGAIN);
	// This drops the test's own reference; the hook gave up the other one when the filter refused
	// the frame.
	kfree_skb(skb);
}

TEST_F(packet_fanout, the_last_member_leaving_frees_the_group_program)
{
	bpf_jit_enable = 0;
	// What earlier tests left queued goes first.
	for (int i = 0; i < 3; i++)
		rcu_test_end_grace_period();
	flush_scheduled_work();
	// Programs live in vmalloc memory, so the page count shows whether one is still allocated. The
	// queues are emptied beforehand, or a program of an earlier test could be freed in between and
	// spoil the comparison.
	unsigned long before = ktest_vmalloc_pages();
	struct socket *a = bound();
	ASSERT_EQ(join(a, 33, FANOUT_CBPF), 0);
	struct sock_fprog_user fp = user_filter({{BPF_RET | BPF_K, 0, 0, 0}});
	ASSERT_EQ(setopt(a, PACKET_LEVEL, PACKET_OPT_FANOUT_DATA, &fp, sizeof(fp)), 0);
	EXPECT_GT(ktest_vmalloc_pages(), before);
	sock_release(a);
	// Nothing was opened after a, so its entry is the last.
	socks.pop_back();
	// The grace periods come first: the program may be in use by a reader until they end, and only
	// then is its freeing queued as work.
	for (int i = 0; i < 3; i++)
		rcu_test_end_grace_period();
	// Programs are freed from the system workqueue.
	flush_scheduled_work();
	EXPECT_EQ(ktest_vmalloc_pages(), before);
}

namespace {

// An IPv4 fragment from 10.0.0.1 to 10.0.0.2 as it arrives on loopback:
// payload bytes at byte offset off of datagram id, more fragments to come or not.
struct sk_buff *ipv4_fragment(u16 id, unsigned int off, unsigned int payload, bool more)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	// 34 + 14 = 48, a multiple of 4.
	skb_reserve(skb, 34); // the IPv4 header 4-byte aligned
	u8 *f = (u8 *)skb_put(skb, 14 + 20 + payload);
	memset(f, 0, 14);
	f[12] = 0x08;
	struct ipv4_header *iph = (struct ipv4_header *)(f + 14);
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)(20 + payload));
	iph->id = htons(id);
	// The field counts in units of 8 bytes, so off has to be a multiple of 8: byte offset 16 is
	// stored as 2.
	iph->frag_off = htons((u16)((more ? IP_FRAG_MF : 0) | (off / 8)));
	iph->ttl = 64;
	iph->protocol = 17;
	iph->saddr = htonl(0x0a000001);
	iph->daddr = htonl(0x0a000002);
	// Summed last, when the other fields are final and the check field is still 0 from the memset.
	iph->check = ip_fast_csum(iph, 5);
	for (unsigned int i = 0; i < payload; i++)
		f[34 + i] = (u8)(off + i);
	skb->dev = init_net.loopback;
	skb_reset_mac_header(skb);
	skb_pull(skb, 14);
	skb_reset_network_header(skb);
	skb->protocol = htons(0x0800);
	skb->pkt_type = PKT_TYPE_HOST;
	return skb;
}

} // namespace

class packet_fanout_defrag : public packet_fanout {
protected:
	static void SetUpTestSuite()
	{
		packet_fanout::SetUpTestSuite();
		static bool once;
		if (!once) {
			once = true;
			// Reassembly queues keep an expiry timer and per-namespace settings.
			ktest_time_boot();
			// Both the clock and the settings tables are set up before ipv4_frags_init, which
			// relies on them.
			ASSERT_EQ(net_sysctl_init(), 0);
			ipv4_frags_init();
		}
	}
	// Takes a ready-made frame and returns the hook's result. It hides the base class's to_group,
	// so in this fixture the form with a length is not available.
	static int to_group(struct socket *member, struct sk_buff *skb)
	{
		struct fanout_group *f = packet_sk_of(member->sk)->fanout;
		return f->hook.handler(skb, skb->dev, &f->hook, skb->dev);
	}
	static unsigned int got(struct socket *s) { return packet_sk_of(s->sk)->stats[0]; }
};

TEST_F(packet_fanout_defrag, members_get_whole_datagrams)
{
	struct socket *a = open(SOCK_RAW, 0x0800), *b = open(SOCK_RAW, 0x0800);
	ASSERT_EQ(join(a, 41, FANOUT_LB | FANOUT_FLAG_DEFRAG), 0);
	ASSERT_EQ(join(b, 41, FANOUT_LB | FANOUT_FLAG_DEFRAG), 0);

	// The first fragment is held; the last completes the datagram, which one member gets.
	EXPECT_EQ(to_group(a, ipv4_fragment(7, 0, 16, true)), 0);
	EXPECT_EQ(got(a) + got(b), 0u) << "a fragment alone reaches nobody";
	// Bytes 0 to 15 came first and 16 to 23 now, with no more to follow, so 24 bytes are complete.
	// Payload bytes equal their offset in the datagram, which lets the loop below check the order.
	EXPECT_EQ(to_group(a, ipv4_fragment(7, 16, 8, false)), 0);
	ASSERT_EQ(got(a) + got(b), 1u);
	// Which member is chosen does not matter, so the one with the count is read.
	received r = recv(got(a) ? a : b);
	ASSERT_EQ(r.len, 14 + 20 + 24);
	// Byte 16 is the 14-byte link header plus 2, the total length: 20 + 24 = 44. The fragment
	// field begins at byte 14 + 6 = 20.
	EXPECT_EQ(r.data[16] << 8 | r.data[17], 44) << "the reassembled total length";
	EXPECT_EQ(r.data[20] & 0x3f, 0) << "no fragment bits left";
	for (unsigned int i = 0; i < 24; i++)
		ASSERT_EQ(r.data[34 + i], i) << "payload byte " << i;

	// A datagram that is not fragmented passes as it came.
	EXPECT_EQ(to_group(a, ipv4_fragment(8, 0, 8, false)), 0);
	EXPECT_EQ(got(a) + got(b), 2u);

	// Without the flag each fragment is a frame of its own, spread over the members.
	struct socket *c = open(SOCK_RAW, 0x0800), *d = open(SOCK_RAW, 0x0800);
	ASSERT_EQ(join(c, 42, FANOUT_LB), 0);
	ASSERT_EQ(join(d, 42, FANOUT_LB), 0);
	EXPECT_EQ(to_group(c, ipv4_fragment(9, 0, 16, true)), 0);
	EXPECT_EQ(to_group(c, ipv4_fragment(9, 16, 8, false)), 0);
	EXPECT_EQ(got(c), 1u);
	EXPECT_EQ(got(d), 1u);
}

/* ---- Sending from the transmit ring ---- */

namespace {

// Frames kept here belong to the test. They are freed by it or by TearDown, and their slots stay
// in flight until then.
std::vector<struct sk_buff *> held;
bool hold_frames;
// What the device saw of the last frame's checksum request.
u8 last_summed;
unsigned int last_csum_from_data, last_csum_offset;

// Frees frames at once (stamped), or holds them as a slow device would.
netdev_tx_t ring_fixture_xmit(struct sk_buff *skb, struct net_device *)
{
	transmitted++;
	last_frame.resize(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, last_frame.data(), (int)skb->len), 0);
	last_summed = skb->ip_summed;
	// csum_start counts from the head of the buffer, so it is converted into an offset within the
	// frame the device sends.
	last_csum_from_data = (unsigned int)(skb->head + skb->csum_start - skb->data);
	last_csum_offset = skb->csum_offset;
	if (hold_frames) {
		held.push_back(skb);
		return NETDEV_TX_OK;
	}
	// The stamp is set before the buffer is freed, because freeing is what completes the slot and
	// writes the time into it. 5000000123 ns appear there as 5 s and 123 ns.
	skb->tstamp = 5000000123LL;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops ring_fixture_ops = {.ndo_start_xmit = ring_fixture_xmit};

class packet_ring_tx : public packet_ring {
protected:
	void TearDown() override
	{
		// Held frames are freed before the sockets are released, as they still point into the
		// rings. The lock is dealt with first, as in the base class.
		krtnl_release_after_failure();
		for (auto *skb : held)
			kfree_skb(skb);
		held.clear();
		hold_frames = false;
		packet_ring::TearDown();
	}
	struct socket *sender(int version, bool loss = false, bool vnet = false)
	{
		const u32 fsize = 2048, fnr = 4;
		std::string name = "ring" + std::to_string(devs.size());
		struct net_device *dev = ether(name.c_str(), true);
		dev->device_ops = &ring_fixture_ops;
		// A device that finishes checksums itself: a requested one reaches it as a request.
		if (vnet)
			dev->features |= NETDEV_FEAT(TX_CSUM_GENERIC);
		struct socket *s = open(SOCK_RAW, PROTO);
		EXPECT_EQ(bind_to(s, dev->ifindex, PROTO), 0);
		// The options come before the ring: an existing ring keeps the version from being changed.
		EXPECT_EQ(setint(s, PACKET_OPT_VERSION, version), 0);
		EXPECT_EQ(setint(s, PACKET_OPT_LOSS, loss), 0);
		EXPECT_EQ(setint(s, PACKET_OPT_VNET_HDR, vnet), 0);
		// Four slots of 2048 bytes make two blocks of 4096.
		EXPECT_EQ(ring(s, PACKET_OPT_TX_RING, 4096, fnr * fsize / 4096, fsize, fnr), 0);
		return s;
	}
	static u8 *tx_slot(struct socket *s, unsigned int i) { return (u8 *)ring_slot(&packet_sk_of(s->sk)->tx_ring, i); }
	static u32 tx_status(struct socket *s, unsigned int i)
	{
		return ring_status_read(packet_sk_of(s->sk), tx_slot(s, i));
	}
	// Fills slot i with a frame of len bytes and marks it a send request.
	static void fill(struct socket *s, unsigned int i, u32 len, u8 seed)
	{
		struct packet_sock *po = packet_sk_of(s->sk);
		u8 *slot = tx_slot(s, i);
		// Frames to be sent start right behind the slot header, in the place that holds the
		// address on the receiving side; frame_hdr_len includes those 20 bytes, so they are taken
		// off.
		unsigned int off = po->frame_hdr_len - 20;
		// The length may exceed the slot, as the size tests want. Writing then stops at the slot's
		// end, while the header still claims the full length.
		for (unsigned int b = 0; b < len && off + b < po->tx_ring.frame_size; b++)
			slot[off + b] = (u8)(seed + b);
		if (po->ring_version == RING_VERSION_3)
			((struct ring_frame_v3 *)slot)->len = len;
		else
			((struct ring_frame_v1 *)slot)->len = len;
		// The status is written last, since it hands the slot to the kernel; data and length have
		// to be complete by then.
		ring_status_write(po, slot, RING_TX_SEND_REQUEST);
	}
	// The message is empty and has no address: frames come from the ring and the device from the
	// binding.
	static int flush(struct socket *s, unsigned int flags = 0)
	{
		struct msghdr msg = {};
		msg.msg_flags = flags;
		local_bh_disable();
		int ret = s->ops->sendmsg(s, &msg, 0);
		local_bh_enable();
		return ret;
	}
};

} // namespace

TEST_F(packet_ring_tx, requested_slots_go_in_one_call_and_come_back_stamped)
{
	struct socket *s = sender(RING_VERSION_2);
	EXPECT_EQ(flush(s), 0) << "no requests, nothing in flight";
	// Asks for software stamps. The status of a finished slot then says that its time fields are
	// valid.
	ASSERT_EQ(setint(s, PACKET_OPT_TIMESTAMP, 0x10), 0);
	fill(s, 0, 60, 0);
	fill(s, 1, 1514, 7);
	// One call sends all requested slots in a row and returns the sum of their lengths, 1574.
	EXPECT_EQ(flush(s), 60 + 1514);
	EXPECT_EQ(transmitted, 2);
	ASSERT_EQ(last_frame.size(), 1514u);
	EXPECT_EQ(last_frame[1513], (u8)(7 + 1513)) << "the data from the ring pages";
	for (unsigned int i = 0; i < 2; i++) {
		EXPECT_EQ(tx_status(s, i), PACKET_STATUS_TS_SOFTWARE) << i;
		auto *h = (struct ring_frame_v2 *)tx_slot(s, i);
		EXPECT_EQ(h->sec, 5u);
		EXPECT_EQ(h->nsec, 123u);
	}
	EXPECT_EQ(*packet_sk_of(s->sk)->tx_ring.pending_refcnt, 0u);
}

TEST_F(packet_ring_tx, refused_slots_stop_the_call_unless_loss_is_tolerated)
{
	struct socket *s = sender(RING_VERSION_2);
	// 3000 bytes cannot lie in a 2048-byte slot.
	fill(s, 0, 3000, 0);
	fill(s, 1, 60, 0);
	EXPECT_EQ(flush(s), -EMSGSIZE);
	EXPECT_EQ(tx_status(s, 0), (u32)RING_TX_WRONG_FORMAT);
	EXPECT_EQ(tx_status(s, 1), (u32)RING_TX_SEND_REQUEST) << "the call stopped";
	EXPECT_EQ(transmitted, 0);

	struct socket *t = sender(RING_VERSION_2, true);
	fill(t, 0, 3000, 0);
	fill(t, 1, 60, 0);
	// With loss tolerated the bad slot is given back as available, and the return value counts
	// only the frame that was sent.
	EXPECT_EQ(flush(t), 60);
	EXPECT_EQ(tx_status(t, 0), (u32)RING_TX_AVAILABLE) << "skipped";
	EXPECT_EQ(transmitted, 1);

	struct socket *v3 = sender(RING_VERSION_3);
	KlogCapture log;
	// Two rounds show that the warning is given once while the error is returned each time. Slot 0
	// serves for both, as a refused slot is not stepped over.
	for (int round = 0; round < 2; round++) {
		fill(v3, 0, 60, 0);
		((struct ring_frame_v3 *)tx_slot(v3, 0))->next_offset = 1;
		EXPECT_EQ(flush(v3), -EINVAL);
		EXPECT_EQ(tx_status(v3, 0), (u32)RING_TX_WRONG_FORMAT);
	}
	// The warning has no newline: it is stored when the next record starts.
	pr_info("packet_ring_tx: end\n");
	int warned = 0;
	for (auto &l : log.texts())
		warned += l.find("af_packet: variable sized slot not supported") != std::string::npos;
	EXPECT_EQ(warned, 1);
}

// A slot's length may reach the size limit, not pass it: the MTU with the link header and one VLAN
// tag (a tagged frame, which nothing else refuses), or the frame less its header when that is smaller.
TEST_F(packet_ring_tx, a_slot_one_byte_over_the_size_limit_is_refused)
{
	struct {
		unsigned int mtu, len;
		bool refused;
	} cases[] = {
		{1500, 1500 + 14 + 4, false},
		{1500, 1500 + 14 + 4 + 1, true},
		{4000, 0, false}, // len 0: the whole frame after its header
		{4000, 1, true},  // one more
	};
	for (auto &c : cases) {
		struct socket *s = sender(RING_VERSION_2);
		struct packet_sock *po = packet_sk_of(s->sk);
		// sender has just registered its device, so it is the last of the list.
		devs.back()->mtu = c.mtu;
		// For the last two cases the limit comes from the slot: its size less the header in front
		// of the data, plus 0 or 1. With an MTU of 4000 the MTU rule allows more than that and
		// cannot be the one that refuses.
		const unsigned int len = c.len > 1 ? c.len : po->tx_ring.frame_size - (po->frame_hdr_len - 20) + c.len;
		SCOPED_TRACE(len);
		fill(s, 0, len, 0);
		// The type field is set to a VLAN tag after the fill. A plain frame of 1518 bytes would be
		// refused for its own size and hide the limit under test.
		u8 *frame = tx_slot(s, 0) + po->frame_hdr_len - 20;
		frame[12] = 0x81;
		frame[13] = 0x00;
		transmitted = 0;
		int ret = flush(s);
		if (c.refused) {
			EXPECT_EQ(ret, -EMSGSIZE);
			EXPECT_EQ(tx_status(s, 0), (u32)RING_TX_WRONG_FORMAT);
			EXPECT_EQ(transmitted, 0);
		} else {
			EXPECT_EQ(ret, (int)len);
			EXPECT_EQ(transmitted, 1);
		}
	}
}

TEST_F(packet_ring_tx, a_virtio_header_leads_each_slot_and_is_applied_to_the_frame)
{
	struct socket *s = sender(RING_VERSION_2, false, true);
	struct packet_sock *po = packet_sk_of(s->sk);
	const unsigned int off = po->frame_hdr_len - 20;
	// Slot 0: a checksum request at 34 + 16 in a 100-byte frame after its 10-byte header.
	fill(s, 0, 110, 0);
	struct virtio_net_header h = {};
	h.flags = VIRTIO_NET_NEEDS_CSUM;
	h.csum_start = 34;
	h.csum_offset = 16;
	// The header overwrites the first ten bytes of the pattern, so the frame proper begins with
	// the value 10.
	memcpy(tx_slot(s, 0) + off, &h, sizeof(h));
	EXPECT_EQ(flush(s), 110) << "the header counts in the slot's length";
	ASSERT_EQ(last_frame.size(), 100u) << "the header is not sent";
	EXPECT_EQ(last_frame[0], (u8)10) << "the frame starts after the header";
	EXPECT_EQ(last_summed, CSUM_PARTIAL);
	EXPECT_EQ(last_csum_from_data, 34u);
	EXPECT_EQ(last_csum_offset, 16u);

	// A header length beyond the frame, or a slot shorter than the header, refuses the slot.
	for (u32 len : {60u, 8u}) {
		fill(s, 1, len, 0);
		h = {};
		// With a slot length of 60 the frame has 50 bytes after the virtio header, one less than
		// the 51 claimed. With a length of 8 not even the 10-byte header is complete.
		h.hdr_len = 51;
		memcpy(tx_slot(s, 1) + off, &h, sizeof(h));
		EXPECT_EQ(flush(s), -EINVAL) << len;
		EXPECT_EQ(tx_status(s, 1), (u32)RING_TX_WRONG_FORMAT) << len;
	}
	EXPECT_EQ(transmitted, 1);
}

TEST_F(packet_ring_tx, a_non_blocking_send_returns_without_waiting_for_the_device)
{
	struct socket *s = sender(RING_VERSION_2);
	hold_frames = true;
	fill(s, 0, 100, 0);
	fill(s, 1, 100, 0);
	// A blocking send would wait for the frames to be finished, and only the test itself can
	// finish them.
	EXPECT_EQ(flush(s, MSG_DONTWAIT), 200);
	EXPECT_EQ(tx_status(s, 0), (u32)RING_TX_SENDING);
	EXPECT_EQ(*packet_sk_of(s->sk)->tx_ring.pending_refcnt, 2u);
	EXPECT_EQ(ring(s, PACKET_OPT_TX_RING, 0, 0, 0, 0), -EBUSY) << "buffers in flight";
	// Freeing the buffers is what a device does when it is done; it makes the slots available and
	// lowers the pending count.
	for (auto *skb : held)
		kfree_skb(skb);
	// Emptied at once, or TearDown would free the same buffers again.
	held.clear();
	EXPECT_EQ(tx_status(s, 0), (u32)RING_TX_AVAILABLE);
	EXPECT_EQ(tx_status(s, 1), (u32)RING_TX_AVAILABLE);
	EXPECT_EQ(ring(s, PACKET_OPT_TX_RING, 0, 0, 0, 0), 0);
}
