// XDP programs on a device: the attachment checks with their messages and
// references in the three modes, links, unregistration's uninstall, and
// generic mode on received socket buffers (headroom, head and tail moves,
// re-classification, verdicts, queue choice and send-back).
#include <cstring>
#include <functional>

#include "rx_env.h"
#include "support/klog.h"
#include <net/xdp.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_offload.h>
#include <net/filter_xdp.h>
#include <zelvo/netlink.h>
#include <zelvo/slab.h>
#include "support/krtnl.h"

namespace {

// The two types differ so that record can tell by packet type which handler got a frame, and thus
// whether a rewritten header was noticed.
constexpr u16 TEST_TYPE = 0x88b5;
constexpr u16 OTHER_TYPE = 0x88b6;

// What the running program does, set per test.
std::function<u32(struct xdp_buff *)> prog_body;
int prog_runs;

// Shared entry point of the programs made by new_prog: what runs depends on the file-wide
// prog_body, not on which program is attached. With no body set the frame passes.
u32 prog_entry(const void *ctx, const struct bpf_insn *)
{
	prog_runs++;
	return prog_body ? prog_body((struct xdp_buff *)ctx) : XDP_VERDICT_PASS;
}

// The count starts at 1, which is the test's own reference; TearDown puts it for programs made
// through the fixture.
struct bpf_prog *new_prog(u32 id, u16 attach_type = 0)
{
	auto *p = bpf_prog_alloc(bpf_prog_size(0), 0);
	p->type = BPF_PROG_TYPE_XDP;
	p->expected_attach_type = attach_type;
	p->entry = prog_entry;
	p->aux->id = id;
	atomic64_set(&p->aux->refcnt, 1);
	return p;
}
// The test's own reference is included, so a program attached nowhere reads 1 and one held by
// three other parties reads 4.
int refs(struct bpf_prog *p) { return (int)atomic64_read(&p->aux->refcnt); }

// A driver whose XDP control operation records what it was asked.
struct drv_call {
	int command;
	u32 flags;
	// Kept for comparison; the record takes no reference of its own.
	struct bpf_prog *prog;
};
std::vector<drv_call> drv_calls;
// Nonzero makes drv_bpf refuse with this value, after logging the call but before it touches
// drv_att.
int drv_result;
// Per command: the program the driver runs, kept as drivers keep theirs.
struct xdp_attachment_info drv_att[2];
// Logging comes first, so a refused call is counted as well. The command indexes the two slots of
// drv_att and must therefore be 0 or 1.
int drv_bpf(struct net_device *, struct xdp_command *cmd)
{
	drv_calls.push_back({cmd->command, cmd->flags, cmd->prog});
	if (drv_result)
		return drv_result;
	xdp_attachment_setup(&drv_att[cmd->command], cmd);
	return 0;
}

std::vector<struct sk_buff *> sent;
// Returning NETDEV_TX_OK means the driver has taken the buffer, so it stays in sent until TearDown
// frees it.
netdev_tx_t drv_xmit(struct sk_buff *skb, struct net_device *)
{
	sent.push_back(skb);
	return NETDEV_TX_OK;
}
// The two operation tables differ just in ndo_bpf. That decides where an attachment without a mode
// flag goes: driver mode with it, generic mode without.
const struct net_device_ops drv_ops = {.ndo_start_xmit = drv_xmit, .ndo_bpf = drv_bpf};
const struct net_device_ops plain_ops = {.ndo_start_xmit = drv_xmit};

// What a protocol handler saw of a buffer.
struct seen_buf {
	u16 type;
	unsigned int len;
	// Positions are offsets from skb->head, since the buffer is already freed when a test looks at
	// them.
	int mac;
	int network;
	int data;
	int tail;
};
std::vector<seen_buf> seen;
// The handler owns the buffer it is given, so it copies the values out before the free. The type
// is that of the matching handler, in host order, and not read from the frame's header.
int record(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	seen.push_back({be16_to_cpu(pt->type), skb->len, (int)skb->mac_header, (int)skb->network_header,
			(int)(skb->data - skb->head), (int)(skb->tail - skb->head)});
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

class xdp_test : public rx_test {
protected:
	struct netlink_ext_ack ext = {};
	std::vector<struct bpf_prog *> progs;
	struct packet_type pt_test = {}, pt_other = {};

	void SetUp() override
	{
		rx_test::SetUp();
		// A body left by the previous test may capture that test's locals by reference, so it must
		// not survive into this one.
		prog_body = nullptr;
		prog_runs = 0;
		drv_calls.clear();
		drv_result = 0;
		sent.clear();
		seen.clear();
		for (auto *pt : {&pt_test, &pt_other}) {
			pt->type = cpu_to_be16(pt == &pt_test ? TEST_TYPE : OTHER_TYPE);
			pt->handler = record;
			add_pack(pt);
		}
	}
	void TearDown() override
	{
		// A failed ASSERT between rtnl_lock and rtnl_unlock leaves the test body with the lock
		// held, and the rtnl_lock below needs it free.
		krtnl_release_after_failure();
		rtnl_lock();
		for (auto *dev : devs)
			dev_xdp_uninstall(dev);
		// The sent buffers still refer to their device through eth_type_trans, so they are freed
		// before the base class tears down.
		rtnl_unlock();
		for (auto *s : sent)
			kfree_skb(s);
		sent.clear();
		rx_test::TearDown();
		// The first grace period lets work deferred by the uninstall finish while the test still
		// holds its programs; the second does the same for the final puts.
		rcu_test_end_grace_period();
		for (auto *p : progs)
			bpf_prog_put(p);
		rcu_test_end_grace_period();
	}
	// The fixture keeps the test's reference in progs, so the returned pointer is borrowed and a
	// test must not put it.
	struct bpf_prog *prog(u32 id, u16 attach_type = 0)
	{
		progs.push_back(new_prog(id, attach_type));
		return progs.back();
	}
	// As the descriptor look-up would: the caller's reference travels with the call.
	int attach(struct net_device *dev, struct bpf_prog *p, u32 flags, struct bpf_prog *old = nullptr,
		   struct xdp_link *link = nullptr)
	{
		// Cleared per call, so that msg() cannot show the message of an earlier refusal.
		ext = {};
		if (p)
			bpf_prog_inc(p);
		rtnl_lock();
		int err = xdp_attach(dev, &ext, link, p, old, flags);
		rtnl_unlock();
		// On success xdp_attach has consumed the reference, even if the program was attached
		// already: the repeated attach in the driver mode test goes from 4 to 5 and back to 4. On
		// failure it is still the caller's.
		if (err && p)
			bpf_prog_put(p);
		return err;
	}
	// A refusal without a message reads as an empty string; building a std::string from a null
	// pointer would be undefined.
	std::string msg() const { return ext._msg ? ext._msg : ""; }
	// Builds a received frame whose skb->data ends up exactly headroom bytes behind skb->head,
	// with the Ethernet header in the 14 bytes before it. The headroom must be at least 14.
	struct sk_buff *frame(struct net_device *dev, u16 type, unsigned int headroom = 300, unsigned int payload = 46)
	{
		struct sk_buff *skb = alloc_skb(headroom + 14 + payload, GFP_KERNEL);
		// With the default 300, 286 bytes are reserved: the Ethernet header starts at 286 and the
		// payload at 300.
		skb_reserve(skb, (int)headroom - 14);
		u8 *p = (u8 *)skb_put(skb, 14 + payload);
		memcpy(p, dev->dev_addr, 6);
		const u8 src[6] = {0x02, 0, 0, 0, 0, 0x99};
		memcpy(p + 6, src, 6);
		p[12] = (u8)(type >> 8);
		p[13] = (u8)type;
		for (unsigned int i = 0; i < payload; i++)
			p[14 + i] = (u8)i;
		// This pulls the 14 header bytes, so skb->len is the payload alone, 46 by default, and the
		// MAC header offset is recorded.
		skb->protocol = eth_type_trans(skb, dev);
		return skb;
	}
};

} // namespace

TEST_F(xdp_test, attach_checks_refuse_with_their_messages)
{
	struct net_device *plain = tst(true, &plain_ops), *drv = tst(true, &drv_ops);
	struct bpf_prog *p = prog(1), *q = prog(2);
	static struct xdp_link link_rec;
	const struct {
		struct net_device *dev;
		struct bpf_prog *prog;
		u32 flags;
		struct xdp_link *link;
		int err;
		const char *msg;
	} cases[] = {
		{plain, p, 0x6, nullptr, -EINVAL, "Only one XDP mode flag can be set"},
		{plain, p, 0x4, nullptr, -EOPNOTSUPP, "Underlying driver does not support XDP in native mode"},
		{plain, p, 0x8, nullptr, -EOPNOTSUPP, "Underlying driver does not support XDP in native mode"},
		{plain, prog(3, BPF_XDP_DEVMAP), 0, nullptr, -EINVAL,
		 "BPF_XDP_DEVMAP programs can not be attached to a device"},
		{plain, prog(4, BPF_XDP_CPUMAP), 0, nullptr, -EINVAL,
		 "BPF_XDP_CPUMAP programs can not be attached to a device"},
		{plain, nullptr, 0x1, &link_rec, -EINVAL, "Invalid XDP flags for BPF link attachment"},
		{plain, p, 0, &link_rec, -EINVAL, ""},
	};
	// The last case passes this link together with a program of its own, which is refused without
	// a message.
	link_rec.link.prog = q;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.msg);
		EXPECT_EQ(attach(c.dev, c.prog, c.flags, nullptr, c.link), c.err);
		EXPECT_EQ(msg(), c.msg);
		// Nothing may stay attached after a refusal, otherwise the next case would meet a
		// different state.
		EXPECT_EQ(dev_xdp_prog_count(c.dev), 0);
	}
	// An expected program without the replace flag; a device-bound program elsewhere or in generic mode.
	EXPECT_EQ(attach(plain, p, 0, q), -EINVAL);
	EXPECT_EQ(msg(), "XDP_FLAGS_REPLACE is not specified");
	struct bpf_prog *bound = prog(5);
	bound->aux->dev_bound = true;
	struct bpf_prog_offload binding = {};
	// Bound to drv, the program fails on plain for the device; on drv the device matches and the
	// generic mode flag 0x2 is what gets refused.
	binding.netdev = drv;
	bound->aux->offload = &binding;
	EXPECT_EQ(attach(plain, bound, 0x2), -EINVAL);
	EXPECT_EQ(msg(), "Program bound to different device");
	EXPECT_EQ(attach(drv, bound, 0x2), -EINVAL);
	EXPECT_EQ(msg(), "Can't attach device-bound programs in generic mode");
	// binding lives on this stack while the program is put in TearDown, so the pointer must not
	// outlast the test body.
	bound->aux->offload = nullptr;
	struct bpf_prog *offloaded = prog(6);
	offloaded->aux->offload_requested = true;
	EXPECT_EQ(attach(drv, offloaded, 0x4), -EINVAL);
	EXPECT_EQ(msg(), "Using offloaded program without HW_MODE flag is not supported");
	// These checks come before the driver is asked, even for the attachments tried on drv.
	EXPECT_TRUE(drv_calls.empty());
	// Every refusal gave the caller's reference back.
	EXPECT_EQ(refs(p), 1);
	EXPECT_EQ(refs(bound), 1);
}

TEST_F(xdp_test, without_a_driver_operation_no_flag_means_generic_and_detach_by_minus_one)
{
	struct net_device *dev = tst(true, &plain_ops);
	struct bpf_prog *p = prog(7);
	// Large receive offload the user may switch: the first program switches it off.
	dev->changeable_features |= NETDEV_FEAT(RX_LRO);
	dev->features |= NETDEV_FEAT(RX_LRO);
	dev->requested_features |= NETDEV_FEAT(RX_LRO);
	// The key is shared by all devices, so the test compares against its starting count instead of
	// zero.
	int before = static_key_count(&generic_xdp_needed_key);

	ASSERT_EQ(attach(dev, p, 0), 0);
	EXPECT_EQ(dev->xdp_generic_prog, p);
	EXPECT_EQ(xdp_attached_prog_id(dev, XDP_MODE_GENERIC), 7u);
	EXPECT_EQ(xdp_attached_prog_id(dev, XDP_MODE_DRIVER), 0u);
	EXPECT_EQ(static_key_count(&generic_xdp_needed_key), before + 1);
	EXPECT_FALSE(dev->features & NETDEV_FEAT(RX_LRO));
	// The device holds one reference, generic mode's installer another, the
	// XDP dispatcher's slot a third.
	EXPECT_EQ(refs(p), 4);

	// No descriptors yet: a program descriptor names nothing.
	rtnl_lock();
	// The call expects RTNL to be held. Descriptor 3 fails and leaves the program attached; a
	// descriptor of -1 means detach.
	EXPECT_EQ(dev_change_xdp_fd(dev, &ext, 3, -1, 0), -EBADF);
	EXPECT_EQ(dev_change_xdp_fd(dev, &ext, -1, -1, 0), 0);
	rtnl_unlock();
	EXPECT_EQ(dev->xdp_generic_prog, nullptr);
	EXPECT_EQ(dev_xdp_prog_count(dev), 0);
	EXPECT_EQ(static_key_count(&generic_xdp_needed_key), before);
	EXPECT_EQ(refs(p), 1);
	// With nothing attached the detach is a no-op.
	rtnl_lock();
	EXPECT_EQ(dev_change_xdp_fd(dev, &ext, -1, -1, 0), 0);
	rtnl_unlock();
}

TEST_F(xdp_test, driver_mode_references_replacement_and_the_other_mode)
{
	struct net_device *dev = tst(true, &drv_ops);
	struct bpf_prog *p = prog(8), *q = prog(9), *r = prog(10);

	ASSERT_EQ(attach(dev, p, 0), 0);
	ASSERT_EQ(drv_calls.size(), 1u);
	EXPECT_EQ(drv_calls[0].command, XDP_CMD_SET_PROG);
	EXPECT_EQ(drv_calls[0].prog, p);
	EXPECT_EQ(xdp_attached_prog_id(dev, XDP_MODE_DRIVER), 8u);
	// The driver holds one reference (taken for its call), the device one,
	// the XDP dispatcher's slot one.
	EXPECT_EQ(refs(p), 4);

	// The same program again: no driver call and no extra reference.
	EXPECT_EQ(attach(dev, p, 0x4), 0);
	EXPECT_EQ(drv_calls.size(), 1u);
	EXPECT_EQ(refs(p), 4);

	// Three refusals with p active: generic mode beside driver mode, replacement expecting r
	// instead of p, and flag 0x1, which accepts no program already in place.
	EXPECT_EQ(attach(dev, q, 0x2), -EEXIST);
	EXPECT_EQ(msg(), "Native and generic XDP can't be active at the same time");
	EXPECT_EQ(attach(dev, q, 0x4 | 0x10, r), -EEXIST);
	EXPECT_EQ(msg(), "Active program does not match expected");
	EXPECT_EQ(attach(dev, q, 0x4 | 0x1), -EBUSY);
	EXPECT_EQ(msg(), "XDP program already attached");

	// A driver refusal leaves the state and drops the reference taken for it.
	drv_result = -ENOMEM;
	EXPECT_EQ(attach(dev, q, 0x4 | 0x10, p), -ENOMEM);
	EXPECT_EQ(refs(q), 1);
	EXPECT_EQ(xdp_attached_prog_id(dev, XDP_MODE_DRIVER), 8u);
	// Must be cleared for the replacement below, and also because the uninstall in TearDown goes
	// through the same driver operation.
	drv_result = 0;
	EXPECT_EQ(attach(dev, q, 0x4 | 0x10, p), 0);
	EXPECT_EQ(xdp_attached_prog_id(dev, XDP_MODE_DRIVER), 9u);
	// The driver, the device and the dispatcher all gave up theirs.
	EXPECT_EQ(refs(p), 1);
	EXPECT_EQ(refs(q), 4);

	// Hardware mode beside driver mode; then the unset mode is ambiguous.
	EXPECT_EQ(attach(dev, r, 0x8), 0);
	EXPECT_EQ(drv_calls.back().command, XDP_CMD_SET_PROG_HW);
	EXPECT_EQ(dev_xdp_prog_count(dev), 2);
	// Driver mode holds q and hardware mode r, so a detach without a mode flag cannot tell which
	// one is meant.
	EXPECT_EQ(attach(dev, nullptr, 0), -EINVAL);
	EXPECT_EQ(msg(), "More than one program loaded, unset mode is ambiguous");
}

TEST_F(xdp_test, links_and_direct_programs_exclude_each_other)
{
	struct net_device *dev = tst(true, &plain_ops);
	struct bpf_prog *p = prog(11), *q = prog(12);
	auto *link = (struct xdp_link *)kzalloc(sizeof(struct xdp_link), GFP_KERNEL);
	// The link gets no operations and takes no reference to q; it borrows the test's. That is why
	// the test can release it with a plain kfree at the end.
	bpf_link_init(&link->link, BPF_LINK_TYPE_XDP, nullptr, q);
	link->dev = dev;

	ASSERT_EQ(attach(dev, p, 0x2), 0);
	// With a link the program argument stays null, as the program comes from the link itself.
	EXPECT_EQ(attach(dev, nullptr, 0x2, nullptr, link), -EBUSY);
	EXPECT_EQ(msg(), "Can't replace active XDP program with BPF link");
	ASSERT_EQ(attach(dev, nullptr, 0x2), 0);

	ASSERT_EQ(attach(dev, nullptr, 0x2, nullptr, link), 0);
	EXPECT_EQ(dev->xdp_state[XDP_MODE_GENERIC].link, link);
	EXPECT_EQ(dev->xdp_generic_prog, q);
	EXPECT_EQ(xdp_attached_prog_id(dev, XDP_MODE_GENERIC), 12u);
	EXPECT_EQ(attach(dev, p, 0x2), -EBUSY);
	EXPECT_EQ(msg(), "Can't replace active BPF XDP link");

	// Unregistration's uninstall: the link loses its device and keeps its program.
	rtnl_lock();
	dev_xdp_uninstall(dev);
	rtnl_unlock();
	EXPECT_EQ(link->dev, nullptr);
	EXPECT_EQ(dev->xdp_generic_prog, nullptr);
	EXPECT_EQ(dev_xdp_prog_count(dev), 0);
	// The remaining reference is the test's own, which the link was borrowing.
	EXPECT_EQ(refs(q), 1);
	kfree(link);
}

TEST_F(xdp_test, unregistering_a_device_uninstalls_its_program)
{
	// Not added to devs, because the test frees the device itself and TearDown would otherwise
	// walk a dangling pointer.
	struct net_device *dev = alloc_netdev_mqs(0, "xdpu%d", NAME_ENUM, rx_test_setup, 1, 1);
	ASSERT_EQ(register_netdev(dev), 0);
	struct bpf_prog *p = prog(13);
	int before = static_key_count(&generic_xdp_needed_key);
	ASSERT_EQ(attach(dev, p, 0x2), 0);
	unregister_netdev(dev);
	free_netdev(dev);
	// Program references may be dropped only after a grace period, so it has to end before the
	// count is read.
	rcu_test_end_grace_period();
	EXPECT_EQ(static_key_count(&generic_xdp_needed_key), before);
	EXPECT_EQ(refs(p), 1);
}

/* ---- Generic mode ---- */

TEST_F(xdp_test, headroom_grows_to_256_in_steps_of_64)
{
	struct net_device *dev = tst(true, &plain_ops);
	ASSERT_EQ(attach(dev, prog(20), 0x2), 0);
	int headroom = -1;
	prog_body = [&](struct xdp_buff *x) {
		// The program's data starts at the Ethernet header, 14 bytes before skb->data; adding them
		// gives the same headroom that frame() was asked for.
		headroom = (int)((u8 *)x->data - (u8 *)x->hard_start) + 14;
		EXPECT_EQ(x->meta, x->data);
		EXPECT_EQ(x->buffer_size % 64, 0u);
		return (u32)XDP_VERDICT_PASS;
	};
	// A headroom of 100 is 156 short of 256, which rounds up to 192 and gives 292. With 256 or 300
	// there is nothing to grow.
	for (auto [given, want] : {std::pair{100, 292}, std::pair{256, 256}, std::pair{300, 300}}) {
		netif_receive_skb(frame(dev, TEST_TYPE, (unsigned int)given));
		EXPECT_EQ(headroom, want) << given;
	}
	EXPECT_EQ(seen.size(), 3u);
}

TEST_F(xdp_test, head_and_tail_moves_reach_the_buffer)
{
	struct net_device *dev = tst(true, &plain_ops);
	ASSERT_EQ(attach(dev, prog(21), 0x2), 0);

	// The payload starts with a copy of the header, so the class stays the same.
	struct sk_buff *skb = frame(dev, TEST_TYPE);
	memcpy(skb->data, skb->data - 14, 14);
	// Taken before the receive call, which gives the buffer away. The default headroom of 300
	// needs no growth, so offsets from skb->head stay comparable.
	int mac = skb->mac_header, data = (int)(skb->data - skb->head);
	unsigned int len = skb->len;
	prog_body = [](struct xdp_buff *x) {
		// Dropping the first header makes the copy in the payload the new one: the length goes
		// from 46 to 32, the MAC header from 286 to 300 and the data from 300 to 314.
		x->data = (u8 *)x->data + 14;
		return (u32)XDP_VERDICT_PASS;
	};
	netif_receive_skb(skb);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].len, len - 14);
	EXPECT_EQ(seen[0].mac, mac + 14);
	EXPECT_EQ(seen[0].network, data + 14);
	EXPECT_EQ(seen[0].data, data + 14);

	// Trimming the tail: the buffer ends where the program's data ends.
	skb = frame(dev, TEST_TYPE);
	len = skb->len;
	prog_body = [](struct xdp_buff *x) {
		x->end = (u8 *)x->end - 4;
		return (u32)XDP_VERDICT_PASS;
	};
	netif_receive_skb(skb);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[1].len, len - 4);
	EXPECT_EQ(seen[1].tail - seen[1].data, (int)seen[1].len);
}

TEST_F(xdp_test, a_changed_ethernet_type_classifies_the_packet_again)
{
	struct net_device *dev = tst(true, &plain_ops);
	ASSERT_EQ(attach(dev, prog(22), 0x2), 0);
	prog_body = [](struct xdp_buff *x) {
		u8 *eth = (u8 *)x->data;
		eth[12] = OTHER_TYPE >> 8;
		eth[13] = OTHER_TYPE & 0xff;
		return (u32)XDP_VERDICT_PASS;
	};
	struct sk_buff *skb = frame(dev, TEST_TYPE);
	unsigned int len = skb->len;
	netif_receive_skb(skb);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].type, OTHER_TYPE);
	// The header is pulled again for the new classification, so the length must come out
	// unchanged.
	EXPECT_EQ(seen[0].len, len);
}

TEST_F(xdp_test, verdicts_drop_pass_and_warn)
{
	struct net_device *dev = tst(true, &plain_ops);
	ASSERT_EQ(attach(dev, prog(23), 0x2), 0);
	// The warning about illegal verdicts is given once, so an earlier test could have used it up.
	bpf_xdp_action_warned = false;
	KlogCapture log;
	u32 verdict = 0;
	prog_body = [&](struct xdp_buff *) { return verdict; };
	// The 7 is no known verdict: the frame is dropped and the value logged. The redirect verdict
	// comes from a body that set no target, and its frame is not delivered either.
	const struct {
		u32 verdict;
		size_t delivered;
	} cases[] = {{XDP_VERDICT_ABORTED, 0}, {XDP_VERDICT_DROP, 0}, {XDP_VERDICT_PASS, 1}, {7, 0}, {XDP_VERDICT_REDIRECT, 0}};
	for (const auto &c : cases) {
		seen.clear();
		verdict = c.verdict;
		EXPECT_EQ(netif_receive_skb(frame(dev, TEST_TYPE)), c.delivered ? NET_RX_SUCCESS : NET_RX_DROP) << c.verdict;
		EXPECT_EQ(seen.size(), c.delivered) << c.verdict;
	}
	EXPECT_TRUE(log.contains("Illegal XDP return value 7 on prog")) << log.joined();
	EXPECT_EQ(prog_runs, 5);
}

TEST_F(xdp_test, a_recorded_queue_past_the_device_runs_against_queue_0_with_one_warning)
{
	struct net_device *dev = alloc_netdev_mqs(0, "xdpq%d", NAME_ENUM, rx_test_setup, 1, 2);
	dev->device_ops = &plain_ops;
	ASSERT_EQ(register_netdev(dev), 0);
	devs.push_back(dev);
	rtnl_lock();
	ASSERT_EQ(dev_open(dev, nullptr), 0);
	rtnl_unlock();
	ASSERT_EQ(dev->real_num_rx_queues, 2u);
	ASSERT_EQ(attach(dev, prog(24), 0x2), 0);
	struct xdp_rxq_info *rxq = nullptr;
	prog_body = [&](struct xdp_buff *x) {
		rxq = x->rx_queue;
		return (u32)XDP_VERDICT_PASS;
	};
	KlogCapture log;
	// The recorded mapping is the queue number plus one. So 5 means queue 4, which is past the two
	// queues and falls back to queue 0, while 2 means queue 1.
	for (u16 mapping : {5, 5, 2}) {
		struct sk_buff *skb = frame(dev, TEST_TYPE);
		skb->queue_mapping = mapping;
		netif_receive_skb(skb);
		EXPECT_EQ(rxq, &dev->rx_queues[mapping == 2 ? 1 : 0].xdp_rxq) << mapping;
	}
	std::string all = log.joined();
	std::string want = std::string(dev->name) + " received packet on queue 4, but number of RX queues is 2";
	ASSERT_NE(all.find(want), std::string::npos) << all;
	// Searching from one past the first hit finds a second warning if there is one. The ASSERT
	// above matters here: with no first hit, npos + 1 would wrap to 0.
	EXPECT_EQ(all.find(want, all.find(want) + 1), std::string::npos);
}

TEST_F(xdp_test, send_back_transmits_from_the_mac_header_or_counts_a_drop)
{
	struct net_device *dev = tst(true, &plain_ops);
	ASSERT_EQ(attach(dev, prog(25), 0x2), 0);
	prog_body = [](struct xdp_buff *) { return (u32)XDP_VERDICT_TX; };
	struct sk_buff *skb = frame(dev, TEST_TYPE);
	unsigned int len = skb->len;
	netif_receive_skb(skb);
	ASSERT_EQ(sent.size(), 1u);
	// The 14 header bytes pulled on receive are back in front, so 46 becomes 60.
	EXPECT_EQ(sent[0]->len, len + 14);
	EXPECT_EQ(sent[0]->data, skb_mac_header(sent[0]));

	struct rtnl_link_stats64 before = {}, after = {};
	dev_get_stats(dev, &before);
	// With the queue stopped the second frame cannot be sent: it must show up in tx_dropped and
	// not reach drv_xmit.
	netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
	netif_receive_skb(frame(dev, TEST_TYPE));
	dev_get_stats(dev, &after);
	EXPECT_EQ(sent.size(), 1u);
	EXPECT_EQ(after.tx_dropped, before.tx_dropped + 1);
	EXPECT_TRUE(seen.empty());
}
