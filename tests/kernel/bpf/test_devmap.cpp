// Device maps: creation and element rules of the array and hash forms, the
// redirect operation, bulk queues with their checks and entry programs,
// broadcast with exclusion, the socket-buffer forms, and devices leaving.
#include "xdp_map_env.h"
#include "support/klog.h"
#include <algorithm>

namespace {

// Exercises device maps through their own operations and the redirect calls, against test devices
// whose transmissions are recorded in xmit_calls. Many tests fill a map, then ask
// bpf_xdp_redirect_map for a verdict, which leaves the target in the shared bpf_redirect_info for
// the enqueue or redirect step that follows. Enqueued frames wait in a queue for their device, so
// a test must call flush() before it looks at what was sent, unless the queue has overflowed.
// Socket buffers take the generic path, which needs no flush and records its packets in skbs_sent.
class devmap : public xdp_map_test {};

// Flushes the poll and gives each call's device and frame count.
std::vector<std::pair<struct net_device *, size_t>> flush()
{
	// Earlier records are dropped, so the result covers this flush alone. The new ones stay in
	// xmit_calls, where tests read frames and flags after flush() has returned.
	xmit_calls.clear();
	xdp_do_flush();
	std::vector<std::pair<struct net_device *, size_t>> out;
	for (auto &c : xmit_calls)
		out.push_back({c.dev, c.frames.size()});
	return out;
}

} // namespace

TEST_F(devmap, creation_rules)
{
	// A value is 4 bytes (device index) or 8 (index and program), so 6 is refused.
	// BPF_F_RDONLY_PROG is refused from the creator, although each map created here ends up with
	// it. (1u << 31) + 1 entries would round up to 2^32 buckets, which a u32 cannot hold.
	const struct {
		u32 type, max, value, flags;
		long want;
	} cases[] = {
		{BPF_MAP_TYPE_DEVMAP, 4, 6, 0, -EINVAL},	   {BPF_MAP_TYPE_DEVMAP, 4, 8, BPF_F_RDONLY_PROG, -EINVAL},
		{BPF_MAP_TYPE_DEVMAP, 0, 8, 0, -EINVAL},	   {BPF_MAP_TYPE_DEVMAP_HASH, 4, 6, 0, -EINVAL},
		{BPF_MAP_TYPE_DEVMAP_HASH, (1u << 31) + 1, 8, 0, -EINVAL},
		{BPF_MAP_TYPE_DEVMAP, 4, 4, BPF_F_RDONLY | BPF_F_NUMA_NODE, 0},
		{BPF_MAP_TYPE_DEVMAP_HASH, 5, 8, BPF_F_WRONLY, 0},
	};
	for (auto &c : cases) {
		struct bpf_map *m = map(c.type, c.max, c.value, c.flags);
		if (c.want) {
			EXPECT_EQ(PTR_ERR(m), c.want) << c.type << " " << c.value << " " << c.flags;
			continue;
		}
		ASSERT_FALSE(IS_ERR(m));
		// Programs read entries, never write them (user-side access flags live in the file).
		EXPECT_EQ(m->map_flags, (c.flags & ~(BPF_F_RDONLY | BPF_F_WRONLY)) | BPF_F_RDONLY_PROG);
	}
	// Buckets come in powers of two: 5 and 8 entries take 8, 9 take 16.
	struct bpf_map *h5 = map(BPF_MAP_TYPE_DEVMAP_HASH, 5), *h8 = map(BPF_MAP_TYPE_DEVMAP_HASH, 8),
		       *h9 = map(BPF_MAP_TYPE_DEVMAP_HASH, 9);
	EXPECT_EQ(h5->ops->map_mem_usage(h5), h8->ops->map_mem_usage(h8));
	// Going from 8 to 16 buckets adds eight list heads of one pointer each. The entry limit itself
	// costs nothing while the map is empty, as the equal figures for 5 and 8 show.
	EXPECT_EQ(h9->ops->map_mem_usage(h9) - h8->ops->map_mem_usage(h8), 8u * sizeof(void *));
}

TEST_F(devmap, array_updates)
{
	struct net_device *a = target(), *b = target();
	struct bpf_map *m = map(BPF_MAP_TYPE_DEVMAP, 4);
	ASSERT_FALSE(IS_ERR(m));
	u64 empty = m->ops->map_mem_usage(m);

	// An array slot counts as existing even while it is empty: BPF_NOEXIST fails on slot 3, and
	// BPF_EXIST on the same empty slot succeeds below.
	EXPECT_EQ(update(m, 3, a->ifindex, 0, BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(update(m, 4, a->ifindex, 0, BPF_ANY), -E2BIG);
	EXPECT_EQ(update(m, 1, a->ifindex, 0, 3), -EINVAL);
	EXPECT_EQ(update(m, 1, 0x7777, 0, BPF_ANY), -EINVAL);
	ASSERT_EQ(update(m, 3, a->ifindex, 0, BPF_EXIST), 0);
	const u32 *v = lookup(m, 3);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(v[0], (u32)a->ifindex);
	EXPECT_EQ(v[1], 0u);
	EXPECT_GT(m->ops->map_mem_usage(m), empty);

	// Index 0 empties the slot, but not with a program.
	prog(0, 41, BPF_XDP_DEVMAP);
	EXPECT_EQ(update(m, 3, 0, 1000, BPF_ANY), -EINVAL);
	EXPECT_NE(lookup(m, 3), nullptr);
	ASSERT_EQ(update(m, 3, 0, 0, BPF_ANY), 0);
	EXPECT_EQ(lookup(m, 3), nullptr);
	EXPECT_EQ(m->ops->map_mem_usage(m), empty);
	u32 three = 3, four = 4;
	// Deleting an empty slot succeeds. An index past the end gives -EINVAL here, where an update
	// of the same index 4 gave -E2BIG.
	EXPECT_EQ(m->ops->map_delete_elem(m, &three), 0);
	EXPECT_EQ(m->ops->map_delete_elem(m, &four), -EINVAL);

	// An entry's program: an XDP program for device-map entries only.
	prog(1, 42, 0);
	// Descriptors are 1000 plus the first argument of prog(). 1001 lacks the device-map attach
	// type; 1002 has it but differs from the accepted 1000 in its last argument.
	prog(2, 43, BPF_XDP_DEVMAP, 3);
	EXPECT_EQ(update(m, 0, b->ifindex, 1001, BPF_ANY), -EINVAL);
	EXPECT_EQ(update(m, 0, b->ifindex, 1002, BPF_ANY), -EINVAL);
	EXPECT_EQ(lookup(m, 0), nullptr);
	ASSERT_EQ(update(m, 0, b->ifindex, 1000, BPF_ANY), 0);
	v = lookup(m, 0);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(v[0], (u32)b->ifindex);
	// The second word reports the program's id, 41, not the descriptor 1000 that the update was
	// given.
	EXPECT_EQ(v[1], 41u);

	u32 key = 2, next = 99;
	EXPECT_EQ(m->ops->map_get_next_key(m, nullptr, &next), 0);
	EXPECT_EQ(next, 0u);
	// The array walk goes by index and ignores occupancy: 3 follows 2 although slot 3 was emptied
	// above. A key outside the array starts the walk over at 0.
	EXPECT_EQ(m->ops->map_get_next_key(m, &key, &next), 0);
	EXPECT_EQ(next, 3u);
	key = 3;
	EXPECT_EQ(m->ops->map_get_next_key(m, &key, &next), -ENOENT);
	for (u32 past : {4u, 9u}) {
		key = past;
		next = 99;
		EXPECT_EQ(m->ops->map_get_next_key(m, &key, &next), 0);
		EXPECT_EQ(next, 0u) << past;
	}
}

TEST_F(devmap, hash_updates)
{
	struct net_device *a = target();
	struct bpf_map *m = map(BPF_MAP_TYPE_DEVMAP_HASH, 2);
	ASSERT_FALSE(IS_ERR(m));

	// Index 0 empties a slot in the array form; the hash form refuses it and leaves removal to the
	// delete operation.
	EXPECT_EQ(update(m, 70, 0, 0, BPF_ANY), -EINVAL);
	EXPECT_EQ(update(m, 70, a->ifindex, 0, 3), -EINVAL);
	// "Only if it exists" does not ask for an existing entry.
	ASSERT_EQ(update(m, 70, a->ifindex, 0, BPF_EXIST), 0);
	EXPECT_EQ(update(m, 70, a->ifindex, 0, BPF_NOEXIST), -EEXIST);
	ASSERT_EQ(update(m, 71, a->ifindex, 0, BPF_ANY), 0);
	EXPECT_EQ(update(m, 72, a->ifindex, 0, BPF_ANY), -E2BIG);
	// Replacing at the limit is no growth.
	EXPECT_EQ(update(m, 71, a->ifindex, 0, BPF_ANY), 0);
	// The map is full, yet the answer is -EINVAL and not -E2BIG: the device is looked up before
	// the entry count is checked.
	EXPECT_EQ(update(m, 72, 0x7777, 0, BPF_ANY), -EINVAL);
	ASSERT_NE(lookup(m, 70), nullptr);
	EXPECT_EQ(lookup(m, 72), nullptr);

	// The walk: every key once, from any start.
	std::vector<u32> keys;
	u32 k = 0, next;
	for (int rc = m->ops->map_get_next_key(m, nullptr, &next); rc == 0; rc = m->ops->map_get_next_key(m, &k, &next))
		keys.push_back(k = next);
	std::sort(keys.begin(), keys.end());
	EXPECT_EQ(keys, (std::vector<u32>{70, 71}));
	// Key 5 is not in the map, so the walk has no position to continue from and gives a first key
	// instead of an error.
	k = 5;
	ASSERT_EQ(m->ops->map_get_next_key(m, &k, &next), 0);

	u32 gone = 72;
	EXPECT_EQ(m->ops->map_delete_elem(m, &gone), -ENOENT);
	k = 70;
	EXPECT_EQ(m->ops->map_delete_elem(m, &k), 0);
	EXPECT_EQ(lookup(m, 70), nullptr);
	// Deleting key 70 lowered the count from 2 to 1, so key 72, refused before, now fits.
	EXPECT_EQ(update(m, 72, a->ifindex, 0, BPF_ANY), 0);
}

TEST_F(devmap, redirect_operation)
{
	struct net_device *a = target();
	struct bpf_map *m = map(BPF_MAP_TYPE_DEVMAP, 4, 8, 0, 77);
	ASSERT_FALSE(IS_ERR(m));
	ASSERT_EQ(update(m, 1, a->ifindex, 0, BPF_ANY), 0);
	// Each redirect call overwrites this shared record, so the checks have to follow their call
	// before the next one is made.
	auto &ri = bpf_redirect_info;

	// The low two bits of the flags are the verdict for a miss: 2 gives PASS and 3 gives TX. A
	// miss also resets the map id and type, so that no redirect can follow from it.
	EXPECT_EQ(bpf_xdp_redirect_map(m, 2, 2), (u64)XDP_VERDICT_PASS);
	EXPECT_EQ(ri.map_id, 0x7fffffffu);
	EXPECT_EQ(ri.map_type, 0u);
	// Flag bits outside the miss verdict and the broadcast pair abort the call, even for key 1,
	// which has an entry.
	EXPECT_EQ(bpf_xdp_redirect_map(m, 2, 0x20), (u64)XDP_VERDICT_ABORTED);
	EXPECT_EQ(bpf_xdp_redirect_map(m, 1, 0x4), (u64)XDP_VERDICT_ABORTED);
	EXPECT_EQ(bpf_xdp_redirect_map(m, 2, 0x3), (u64)XDP_VERDICT_TX);
	// One past the last slot is a miss too.
	EXPECT_EQ(bpf_xdp_redirect_map(m, 4, 2), (u64)XDP_VERDICT_PASS);
	EXPECT_EQ(lookup(m, 4), nullptr);

	ASSERT_EQ(bpf_xdp_redirect_map(m, 1, 0), (u64)XDP_VERDICT_REDIRECT);
	EXPECT_EQ(ri.map_id, 77u);
	EXPECT_EQ(ri.map_type, (u32)BPF_MAP_TYPE_DEVMAP);
	EXPECT_EQ(ri.tgt_index, 1u);
	EXPECT_NE(ri.tgt_value, nullptr);
	// With a single target the entry pointer is enough. The map pointer is set for a broadcast,
	// which in turn has no entry to point at.
	EXPECT_EQ(ri.map, nullptr);
	EXPECT_EQ(ri.flags, 0u);

	// Broadcast needs no entry at the key.
	ASSERT_EQ(bpf_xdp_redirect_map(m, 3, 0x18), (u64)XDP_VERDICT_REDIRECT);
	EXPECT_EQ(ri.map, m);
	EXPECT_EQ(ri.flags, 0x18u);
	EXPECT_EQ(ri.tgt_value, nullptr);

	struct bpf_map *h = map(BPF_MAP_TYPE_DEVMAP_HASH, 4, 8, 0, 78);
	ASSERT_EQ(update(h, 500, a->ifindex, 0, BPF_ANY), 0);
	ASSERT_EQ(bpf_xdp_redirect_map(h, 500, 0), (u64)XDP_VERDICT_REDIRECT);
	EXPECT_EQ(ri.map_type, (u32)BPF_MAP_TYPE_DEVMAP_HASH);
	EXPECT_EQ(bpf_xdp_redirect_map(h, 501, 1), (u64)XDP_VERDICT_DROP);
}

// A refused frame stays with the caller, so one frame can go through each failing case and still
// be queued at the end.
TEST_F(devmap, enqueue_checks_in_order)
{
	struct net_device *rx = tst();
	struct net_device *plain = tst(true, &xdp_target_ops), *down = target(false), *up = target();
	struct xdp_frame *f = frame(60);

	EXPECT_EQ(dev_xdp_enqueue(plain, f, rx), -EOPNOTSUPP);
	f->flags = XDP_FLAGS_HAS_FRAGS;
	xdp_frame_shinfo(f)->nr_frags = 0;
	xdp_frame_shinfo(f)->xdp_frags_size = 0;
	EXPECT_EQ(dev_xdp_enqueue(up, f, rx), -EOPNOTSUPP);
	f->flags = 0;
	EXPECT_EQ(dev_xdp_enqueue(down, f, rx), -ENETDOWN);
	// A 1500-byte payload, a 14-byte Ethernet header and a 4-byte VLAN tag make 1518 bytes: 1519
	// is refused and 1518 is queued.
	f->length = 1500 + 14 + 4 + 1;
	EXPECT_EQ(dev_xdp_enqueue(up, f, rx), -EMSGSIZE);
	f->length = 1500 + 14 + 4;
	ASSERT_EQ(dev_xdp_enqueue(up, f, rx), 0);
	EXPECT_EQ(flush(), (std::vector<std::pair<struct net_device *, size_t>>{{up, 1}}));
	// The flush at the end of a poll passes flag 1 to the driver; a queue sent early because it
	// was full passes 0, as the next test checks.
	EXPECT_EQ(xmit_calls[0].flags, 1u);
}

TEST_F(devmap, a_full_queue_goes_out_at_once)
{
	struct net_device *rx = tst(), *up = target();
	for (int i = 0; i < 16; i++)
		ASSERT_EQ(dev_xdp_enqueue(up, frame(), rx), 0);
	EXPECT_TRUE(xmit_calls.empty());
	// The full queue is drained before this frame is added, so the early call carries the first 16
	// and the seventeenth waits for the flush.
	struct xdp_frame *seventeenth = frame();
	ASSERT_EQ(dev_xdp_enqueue(up, seventeenth, rx), 0);
	ASSERT_EQ(xmit_calls.size(), 1u);
	EXPECT_EQ(xmit_calls[0].frames.size(), 16u);
	EXPECT_EQ(xmit_calls[0].flags, 0u);
	auto rest = flush();
	ASSERT_EQ(rest.size(), 1u);
	EXPECT_EQ(xmit_calls[0].frames, std::vector<struct xdp_frame *>{seventeenth});
	// The list is empty after the flush: nothing goes twice.
	EXPECT_TRUE(flush().empty());
}

TEST_F(devmap, unsent_frames_go_back)
{
	struct net_device *rx = tst(), *up = target();
	struct xdp_frame *f[3];
	struct page *pages[3];
	for (int i = 0; i < 3; i++) {
		f[i] = frame();
		pages[i] = virt_to_page(f[i]);
		// The extra reference keeps the page readable after its frame is freed: the count is 2
		// while the frame is held and 1 once it has been given up.
		get_page(pages[i]);
		ASSERT_EQ(dev_xdp_enqueue(up, f[i], rx), 0);
	}
	xmit_accept = 1;
	flush();
	// The driver took one; the other two came back to their memory model.
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(page_ref_count(pages[i]), 1) << i;
		put_page(pages[i]);
	}
}

TEST_F(devmap, entry_programs_run_before_transmission)
{
	struct net_device *rx = tst(), *a = target();
	struct bpf_map *m = map(BPF_MAP_TYPE_DEVMAP, 2);
	struct bpf_prog *p = prog(0, 50, BPF_XDP_DEVMAP);
	ASSERT_EQ(update(m, 0, a->ifindex, 1000, BPF_ANY), 0);
	std::vector<int> egress;
	int n = 0;
	prog_body = [&](struct xdp_buff *xdp) -> u32 {
		egress.push_back(xdp->tx_queue->dev->ifindex);
		switch (n++) {
		case 0:
			// The program moves the head: the frame follows.
			xdp->data = (u8 *)xdp->data + 4;
			return XDP_VERDICT_PASS;
		case 1:
			return XDP_VERDICT_DROP;
		default:
			return XDP_VERDICT_TX;
		}
	};
	struct xdp_frame *f[3] = {frame(), frame(), frame()};
	ASSERT_EQ(bpf_xdp_redirect_map(m, 0, 0), (u64)XDP_VERDICT_REDIRECT);
	void *dst = bpf_redirect_info.tgt_value;
	for (auto *x : f)
		ASSERT_EQ(dev_map_enqueue((struct bpf_dtab_netdev *)dst, x, rx), 0);
	// This flag suppresses the warning after its first use, so it is cleared in case an earlier
	// test has used it up.
	bpf_xdp_action_warned = false;
	// The log is opened between enqueue and flush. Finding the warning in it shows that the entry
	// program runs at the flush, not when the frame is queued.
	KlogCapture log;
	auto out = flush();
	EXPECT_EQ(egress, (std::vector<int>{a->ifindex, a->ifindex, a->ifindex}));
	ASSERT_EQ(out.size(), 1u);
	// Frame 0 passes and frame 1 is dropped. Frame 2 returns TX, which an entry program may not
	// use, so it is not sent either and is reported as value 3.
	ASSERT_EQ(xmit_calls[0].frames, std::vector<struct xdp_frame *>{f[0]});
	EXPECT_TRUE(log.contains("Driver unsupported XDP return value 3 on prog"));
	(void)p;
}

TEST_F(devmap, broadcast_excludes_the_ingress_device)
{
	struct net_device *rx = target(), *b = target(), *c = target(), *down = target(false);
	struct bpf_map *m = map(BPF_MAP_TYPE_DEVMAP, 8, 8, 0, 90);
	ASSERT_EQ(update(m, 0, rx->ifindex, 0, BPF_ANY), 0);
	ASSERT_EQ(update(m, 2, b->ifindex, 0, BPF_ANY), 0);
	ASSERT_EQ(update(m, 3, down->ifindex, 0, BPF_ANY), 0);
	ASSERT_EQ(update(m, 5, c->ifindex, 0, BPF_ANY), 0);

	struct xdp_frame *f = frame(60, 0x42);
	ASSERT_EQ(dev_map_enqueue_multi(f, rx, m, true), 0);
	// The expected flush order is c from slot 5 before b from slot 2, the reverse of their slots.
	auto out = flush();
	// Slot order: b, then c; the ingress device and the one that is down get none.
	EXPECT_EQ(out, (std::vector<std::pair<struct net_device *, size_t>>{{c, 1}, {b, 1}}));
	// The last target takes the frame itself, the others a copy.
	int originals = 0;
	// Content is checked in each call and identity over all of them: both frames hold 60 bytes
	// starting with 0x42, but only one may be f itself.
	for (auto &call : xmit_calls) {
		originals += call.frames[0] == f;
		EXPECT_EQ(((u8 *)call.frames[0]->data)[0], 0x42);
		EXPECT_EQ(call.frames[0]->length, 60);
	}
	EXPECT_EQ(originals, 1);

	// Without exclusion the ingress device gets one as well; by the redirect core too.
	ASSERT_EQ(bpf_xdp_redirect_map(m, 0, BPF_F_BROADCAST), (u64)XDP_VERDICT_REDIRECT);
	ASSERT_EQ(xdp_do_redirect_frame(rx, nullptr, frame(), nullptr), 0);
	// The redirect consumes the map pointer, so a later redirect cannot repeat this broadcast by
	// accident.
	EXPECT_EQ(bpf_redirect_info.map, nullptr);
	// The three are rx, b and c; the device that is down is still skipped.
	EXPECT_EQ(flush().size(), 3u);
}

TEST_F(devmap, broadcast_with_an_upper_device_excluded)
{
	struct net_device *rx = target(), *upper = target(), *other = target();
	rtnl_lock();
	// Excluding the ingress device also excludes the devices above it. rx itself is not in the
	// map, so upper is the entry that this rule has to catch.
	ASSERT_EQ(netdev_upper_dev_link(rx, upper, nullptr), 0);
	rtnl_unlock();
	struct bpf_map *m = map(BPF_MAP_TYPE_DEVMAP_HASH, 8);
	ASSERT_EQ(update(m, 10, upper->ifindex, 0, BPF_ANY), 0);
	ASSERT_EQ(update(m, 11, other->ifindex, 0, BPF_ANY), 0);
	ASSERT_EQ(dev_map_enqueue_multi(frame(), rx, m, true), 0);
	EXPECT_EQ(flush(), (std::vector<std::pair<struct net_device *, size_t>>{{other, 1}}));

	// No eligible target: the frame goes back and the call still succeeds.
	struct xdp_frame *f = frame();
	struct page *page = virt_to_page(f);
	get_page(page);
	u32 k = 11;
	ASSERT_EQ(m->ops->map_delete_elem(m, &k), 0);
	ASSERT_EQ(dev_map_enqueue_multi(f, rx, m, true), 0);
	EXPECT_TRUE(flush().empty());
	// The test's own reference is the last one left, so the broadcast has freed the frame although
	// nobody received it.
	EXPECT_EQ(page_ref_count(page), 1);
	put_page(page);
	rtnl_lock();
	netdev_upper_dev_unlink(rx, upper);
	rtnl_unlock();
}

TEST_F(devmap, unregistering_a_device_removes_it_from_every_map)
{
	struct net_device *a = target(), *b = target();
	struct bpf_map *arr = map(BPF_MAP_TYPE_DEVMAP, 4), *hash = map(BPF_MAP_TYPE_DEVMAP_HASH, 4);
	ASSERT_EQ(update(arr, 0, a->ifindex, 0, BPF_ANY), 0);
	ASSERT_EQ(update(arr, 1, b->ifindex, 0, BPF_ANY), 0);
	// Device a sits in two array slots and in the hash, next to b: the removal has to search whole
	// maps and spare the other device.
	ASSERT_EQ(update(arr, 2, a->ifindex, 0, BPF_ANY), 0);
	ASSERT_EQ(update(hash, 9, a->ifindex, 0, BPF_ANY), 0);
	ASSERT_EQ(update(hash, 8, b->ifindex, 0, BPF_ANY), 0);

	// The test unregisters and frees this device itself, so it must leave the list before that.
	devs.erase(std::find(devs.begin(), devs.end(), a));
	// The maps' references go after a grace period, which the unregistration waits for.
	unregister_netdev(a);
	rcu_test_end_grace_period();
	EXPECT_EQ(lookup(arr, 0), nullptr);
	EXPECT_EQ(lookup(arr, 2), nullptr);
	EXPECT_NE(lookup(arr, 1), nullptr);
	EXPECT_EQ(lookup(hash, 9), nullptr);
	EXPECT_NE(lookup(hash, 8), nullptr);
	// The hash's count went down: two more fit.
	EXPECT_EQ(update(hash, 1, b->ifindex, 0, BPF_ANY), 0);
	// Of the four places only key 8 is still taken, so keys 1, 2 and 3 fit and key 4 is refused.
	EXPECT_EQ(update(hash, 2, b->ifindex, 0, BPF_ANY), 0);
	EXPECT_EQ(update(hash, 3, b->ifindex, 0, BPF_ANY), 0);
	EXPECT_EQ(update(hash, 4, b->ifindex, 0, BPF_ANY), -E2BIG);
	free_netdev(a);
}

TEST_F(devmap, generic_redirect_to_an_entry)
{
	struct net_device *rx = tst(), *a = target(), *down = target(false);
	struct bpf_map *m = map(BPF_MAP_TYPE_DEVMAP, 4);
	ASSERT_EQ(update(m, 0, a->ifindex, 0, BPF_ANY), 0);
	ASSERT_EQ(update(m, 1, down->ifindex, 0, BPF_ANY), 0);
	struct sk_buff *skb = rx_frame(rx, 0x88b5);
	// The packet is sent from its Ethernet header on, so those 14 bytes go back in front of the
	// data and mac_len is set to match.
	skb_push(skb, 14);
	skb->mac_len = 14;
	struct xdp_buff xdp = {};

	ASSERT_EQ(bpf_xdp_redirect_map(m, 1, 0), (u64)XDP_VERDICT_REDIRECT);
	// After this error the packet still belongs to the caller, and the same skb is redirected
	// again below.
	EXPECT_EQ(xdp_do_generic_redirect(rx, skb, &xdp, nullptr), -ENETDOWN);
	ASSERT_EQ(bpf_xdp_redirect_map(m, 0, 0), (u64)XDP_VERDICT_REDIRECT);
	ASSERT_EQ(xdp_do_generic_redirect(rx, skb, &xdp, nullptr), 0);
	ASSERT_EQ(skbs_sent.size(), 1u);
	EXPECT_EQ(skbs_sent[0]->dev, a);

	// Broadcast on the generic path: one clone, the packet itself last.
	struct net_device *b = target();
	ASSERT_EQ(update(m, 2, b->ifindex, 0, BPF_ANY), 0);
	skb = rx_frame(rx, 0x88b5);
	skb_push(skb, 14);
	skb->mac_len = 14;
	// A target that fails ends the broadcast with its error; the packet stays the caller's.
	ASSERT_EQ(bpf_xdp_redirect_map(m, 0, BPF_F_BROADCAST), (u64)XDP_VERDICT_REDIRECT);
	EXPECT_EQ(xdp_do_generic_redirect(rx, skb, &xdp, nullptr), -ENETDOWN);
	ASSERT_EQ(skbs_sent.size(), 2u);
	EXPECT_EQ(skbs_sent[1]->dev, a);
	u32 one = 1;
	ASSERT_EQ(m->ops->map_delete_elem(m, &one), 0);
	ASSERT_EQ(bpf_xdp_redirect_map(m, 0, BPF_F_BROADCAST), (u64)XDP_VERDICT_REDIRECT);
	ASSERT_EQ(xdp_do_generic_redirect(rx, skb, &xdp, nullptr), 0);
	ASSERT_EQ(skbs_sent.size(), 4u);
	// The original has to go last: once it is handed to a device it can no longer be cloned for
	// another.
	EXPECT_EQ(skbs_sent[3], skb);
	EXPECT_EQ(skbs_sent[3]->dev, b);
	EXPECT_EQ(skbs_sent[2]->dev, a);
	// Teardown cleared the map: the generic broadcast fails, the caller drops.
	skb = rx_frame(rx, 0x88b5);
	ASSERT_EQ(bpf_xdp_redirect_map(m, 0, BPF_F_BROADCAST), (u64)XDP_VERDICT_REDIRECT);
	// This removes the map pointer the redirect has just stored, so a map being torn down between
	// verdict and redirect is not used any more.
	bpf_clear_redirect_map(m);
	EXPECT_EQ(xdp_do_generic_redirect(rx, skb, &xdp, nullptr), -ENOENT);
	kfree_skb(skb);
}

TEST_F(devmap, generic_entry_program_verdicts)
{
	struct net_device *rx = tst(), *a = target();
	struct bpf_map *m = map(BPF_MAP_TYPE_DEVMAP, 4);
	prog(0, 60, BPF_XDP_DEVMAP);
	ASSERT_EQ(update(m, 0, a->ifindex, 1000, BPF_ANY), 0);
	ASSERT_EQ(bpf_xdp_redirect_map(m, 0, 0), (u64)XDP_VERDICT_REDIRECT);
	auto *dst = (struct bpf_dtab_netdev *)bpf_redirect_info.tgt_value;
	int egress = 0;
	u32 verdict = XDP_VERDICT_PASS;
	prog_body = [&](struct xdp_buff *xdp) -> u32 {
		egress = xdp->tx_queue->dev->ifindex;
		return verdict;
	};
	struct sk_buff *skb = rx_frame(rx, 0x88b5);
	skb_push(skb, 14);
	skb->mac_len = 14;
	unsigned int len = skb->len;
	ASSERT_EQ(dev_map_generic_redirect(dst, skb, nullptr), 0);
	EXPECT_EQ(egress, a->ifindex);
	ASSERT_EQ(skbs_sent.size(), 1u);
	// The length still includes the Ethernet header: running the program must leave the packet
	// data where it was.
	EXPECT_EQ(skbs_sent[0]->len, len);

	verdict = XDP_VERDICT_DROP;
	skb = rx_frame(rx, 0x88b5);
	skb_push(skb, 14);
	skb->mac_len = 14;
	// A drop also returns 0, because the packet has been dealt with. The test therefore does not
	// free it, and the unchanged count shows that it was not sent.
	EXPECT_EQ(dev_map_generic_redirect(dst, skb, nullptr), 0);
	EXPECT_EQ(skbs_sent.size(), 1u);
}
