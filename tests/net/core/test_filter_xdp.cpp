// XDP programs' context and helpers: access rules and the rewritten loads,
// head, metadata and tail moves on linear and fragmented buffers, byte
// copies across areas, redirect requests and the redirect core (frame
// conversion, targets, the one-shot verdict warning, generic mode).
#include <cstring>

#include "xdp_frames.h"
#include "support/klog.h"
#include <net/filter_xdp.h>
#include <net/xdp_maps.h>
#include <net/bpf_redirect.h>
#include <uapi/bpf_ctx.h>
#include <uapi/filter.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/filter.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/err.h>

namespace {

// One inner vector per call of the transmit callback, so a test can check how many batches went
// out as well as which frames each one held.
std::vector<std::vector<struct xdp_frame *>> xmit_calls;
int xdp_xmit(struct net_device *, int n, struct xdp_frame **frames, u32)
{
	xmit_calls.emplace_back(frames, frames + n);
	// Returning n claims that the callback took all n frames, so it must also give each of them
	// back; nobody else would release them.
	for (int i = 0; i < n; i++)
		xdp_return_frame(frames[i]);
	return n;
}
// start_xmit takes ownership of each skb by answering NETDEV_TX_OK and parks it here. TearDown
// frees what has gathered, so a test must not free a sent skb itself.
std::vector<struct sk_buff *> sent;
netdev_tx_t start_xmit(struct sk_buff *skb, struct net_device *)
{
	sent.push_back(skb);
	return NETDEV_TX_OK;
}
// The answer pick_slave gives for a master device. Null stands for a master that finds no slave to
// send through; SetUp puts it back to null before each test.
struct net_device *slave_choice;
struct net_device *pick_slave(struct net_device *, struct xdp_buff *) { return slave_choice; }

u32 prog_verdict = XDP_VERDICT_PASS;
u32 prog_entry(const void *, const struct bpf_insn *) { return prog_verdict; }

// A program record as loading leaves one, released by the last put.
struct bpf_prog *new_prog(u32 id, u32 attach_type = 0)
{
	auto *p = bpf_prog_alloc(bpf_prog_size(0), 0);
	p->type = BPF_PROG_TYPE_XDP;
	p->expected_attach_type = attach_type;
	// The record is sized for zero instructions, so there is nothing to interpret, and a plain
	// function stands in as the program's entry point.
	p->entry = prog_entry;
	p->aux->id = id;
	// This one reference belongs to the caller, who has to drop it with bpf_prog_put.
	atomic64_set(&p->aux->refcnt, 1);
	return p;
}

const struct net_device_ops xdp_ops = {.ndo_start_xmit = start_xmit, .ndo_xdp_xmit = xdp_xmit};
const struct net_device_ops master_ops = {.ndo_start_xmit = start_xmit, .ndo_xdp_get_xmit_slave = pick_slave};

// Fixture around one buffer, b, and the global bpf_redirect_info. That record carries a request
// from the redirect helpers to the redirect core, so a request left over from one test would
// change the next; it is therefore cleared both before and after each test.
class filter_xdp : public rx_test {
protected:
	static void SetUpTestSuite()
	{
		rx_test::SetUpTestSuite();
		// The suite can be set up more than once in a process, for example when tests are
		// repeated, but dev_map_init must run only once. The flag is set before the call, so a
		// failed init is not tried again.
		static bool maps_up;
		if (!maps_up) {
			maps_up = true;
			ASSERT_EQ(dev_map_init(), 0);
		}
	}
	xdp_test_buf b;
	void SetUp() override
	{
		rx_test::SetUp();
		bpf_redirect_info = {};
		xmit_calls.clear();
		sent.clear();
		slave_choice = nullptr;
	}
	void TearDown() override
	{
		// The buffer and the captured skbs refer to devices made by tst(), so they go before the
		// base fixture is torn down.
		b.release();
		for (auto *s : sent)
			kfree_skb(s);
		sent.clear();
		rx_test::TearDown();
		bpf_redirect_info = {};
	}
	// A device that has ndo_xdp_xmit and is also declared a redirect target, for the tests that
	// queue native frames. The generic redirect test uses xdp_ops without this declaration,
	// because that path sends through ndo_start_xmit.
	struct net_device *xdp_dev(bool up = true)
	{
		struct net_device *dev = tst(up, &xdp_ops);
		// A registered device's capabilities change under RTNL, as its driver's would.
		rtnl_lock();
		xdp_features_set_redirect_target(dev, false);
		rtnl_unlock();
		return dev;
	}
};

} // namespace

TEST_F(filter_xdp, context_access_rules)
{
	struct bpf_prog *p = new_prog(1);
	struct bpf_prog &prog = *p;
	struct bpf_prog_aux &aux = *p->aux;
	// The context is a row of 4-byte fields at offsets 0 to 20. Reads must be aligned, exactly 4
	// bytes wide and inside that range, and offset 20 opens only to programs attached to a device
	// map. The one write let through is offset 16 on an offloaded program; the same write without
	// offload fails, as does offset 12 even with it.
	struct {
		int off, size, type;
		u32 attach;
		bool offload, ok;
	} cases[] = {
		{0, 4, BPF_READ, 0, false, true},	{20, 4, BPF_READ, 0, false, false},
		{20, 4, BPF_READ, BPF_XDP_DEVMAP, false, true}, {24, 4, BPF_READ, 0, false, false},
		{-4, 4, BPF_READ, 0, false, false},	{2, 4, BPF_READ, 0, false, false},
		{0, 8, BPF_READ, 0, false, false},	{12, 2, BPF_READ, 0, false, false},
		{16, 4, BPF_WRITE, 0, false, false},	{16, 4, BPF_WRITE, 0, true, true},
		{12, 4, BPF_WRITE, 0, true, false},
	};
	for (auto &c : cases) {
		prog.expected_attach_type = c.attach;
		aux.dev_bound = aux.offload_requested = c.offload;
		struct bpf_insn_access_aux info = {};
		EXPECT_EQ(xdp_is_valid_access(c.off, c.size, c.type, &prog, &info), c.ok) << c.off << " " << c.type;
	}
	// Pairs of offset and expected register type. The first three fields become packet pointers,
	// which the verifier must bound; offset 12 is a plain number, so the type ends at 0, the value
	// info starts with.
	const u32 types[][2] = {{0, PTR_TO_PACKET}, {4, PTR_TO_PACKET_END}, {8, PTR_TO_PACKET_META}, {12, 0}};
	for (auto &t : types) {
		struct bpf_insn_access_aux info = {};
		ASSERT_TRUE(xdp_is_valid_access((int)t[0], 4, BPF_READ, &prog, &info));
		EXPECT_EQ(info.reg_type, t[1]) << t[0];
	}
	bpf_prog_put(p);
	rcu_test_end_grace_period();
}

// The rewritten loads, run on a real buffer: each field reads what it names.
TEST_F(filter_xdp, context_rewrites_read_the_fields)
{
	struct net_device *rx = tst(), *tx = tst();
	b.build(rx, 256, 60);
	b.rxq.queue = 3;
	struct xdp_txq_info txq = {tx};
	b.xdp.tx_queue = &txq;
	// Metadata starts 8 bytes below the data so that offsets 0 and 8 have different right answers
	// and a mix-up between the two fields shows.
	b.xdp.meta = (u8 *)b.xdp.data - 8;
	const struct {
		s16 off;
		u32 want;
		u32 loads;
	} cases[] = {
		{0, (u32)(unsigned long)b.xdp.data, 1},  {4, (u32)(unsigned long)b.xdp.end, 1},
		{8, (u32)(unsigned long)b.xdp.meta, 1},  {12, (u32)rx->ifindex, 3},
		{16, 3, 2},				 {20, (u32)tx->ifindex, 3},
	};
	// The number of loads follows the pointer chain: one for a field of the buffer itself, two for
	// the queue number behind rxq, three for an interface index, which lies behind the queue
	// record and then the device.
	for (auto &c : cases) {
		// The register byte is 0x21: destination 2 in the high half and source 1 in the low half,
		// which is why the result is looked for in regs[2] and the context is put in regs[1].
		struct bpf_insn si = {(u8)(BPF_LDX | BPF_MEM | BPF_W), (u8)((2 << 4) | 1), c.off, 0};
		struct bpf_insn out[8];
		u32 n = xdp_convert_ctx_access(BPF_READ, &si, out, nullptr, nullptr);
		ASSERT_EQ(n, c.loads) << c.off;
		u32 regs[11] = {};
		regs[1] = (u32)(unsigned long)&b.xdp;
		// A tiny interpreter for the rewritten loads. Each one reads 32 bits at source plus
		// offset, and a later load may use the register an earlier one filled. Addresses are held
		// in 32-bit registers, so they have to fit in that width.
		for (u32 i = 0; i < n; i++) {
			ASSERT_EQ(out[i].code, (u8)(BPF_LDX | BPF_MEM | BPF_W));
			regs[out[i].dst_reg()] = *(u32 *)(unsigned long)(regs[out[i].src_reg()] + (s16)out[i].off);
		}
		EXPECT_EQ(regs[2], c.want) << c.off;
		// The program may use its context pointer again after the load, so the rewrite must not
		// use register 1 for an intermediate pointer.
		EXPECT_EQ(regs[1], (u32)(unsigned long)&b.xdp);
	}
}

TEST_F(filter_xdp, redirect_request_by_index)
{
	auto &ri = bpf_redirect_info;
	// Recognisable old values, to prove that a refused request leaves the record exactly as it
	// was.
	ri.tgt_index = 99;
	ri.map_id = 5;
	ri.map_type = 14;
	ri.flags = 8;
	EXPECT_EQ(bpf_xdp_redirect(7, 1), (u64)XDP_VERDICT_ABORTED);
	// A flag above bit 31 must be refused too. If the flags were cut to 32 bits before the check,
	// this value would become 0 and pass.
	EXPECT_EQ(bpf_xdp_redirect(7, 1ull << 32), (u64)XDP_VERDICT_ABORTED);
	EXPECT_EQ(ri.tgt_index, 99u);
	EXPECT_EQ(ri.map_id, 5u);
	EXPECT_EQ(ri.map_type, 14u);
	EXPECT_EQ(bpf_xdp_redirect(7, 0), (u64)XDP_VERDICT_REDIRECT);
	EXPECT_EQ(ri.tgt_index, 7u);
	// Map id 0x7fffffff together with map type 0 marks a request by interface index; the redirect
	// core looks the target up as a device when it sees this pair. The helper does not write
	// flags, so the old 8 stays.
	EXPECT_EQ(ri.map_id, 0x7fffffffu);
	EXPECT_EQ(ri.map_type, 0u);
	EXPECT_EQ(ri.flags, 8u);
}

TEST_F(filter_xdp, adjust_head_keeps_room_for_the_frame_and_a_header)
{
	struct net_device *dev = tst();
	// Without metadata support the whole headroom but the frame record may go.
	b.build(dev, 256, 60, false);
	// The frame record takes the first 32 bytes of the buffer, so of 256 bytes of headroom 224 can
	// be given away and 225 cannot.
	EXPECT_EQ(bpf_xdp_adjust_head(&b.xdp, -225), -EINVAL);
	ASSERT_EQ(bpf_xdp_adjust_head(&b.xdp, -224), 0);
	EXPECT_EQ((u8 *)b.xdp.data, b.start + 32);
	// A metadata start one byte past the data marks a buffer without metadata support. It has to
	// move with the head, here to 32 + 1, or the mark would be lost.
	EXPECT_EQ((u8 *)b.xdp.meta, b.start + 33);
	b.release();

	// 8 bytes of metadata: the limit is 8 bytes smaller, and the metadata moves along.
	b.build(dev, 256, 60, true);
	ASSERT_EQ(bpf_xdp_adjust_meta(&b.xdp, -8), 0);
	// Known bytes, so that the check after the move proves the contents were carried along and not
	// just the pointer.
	memcpy(b.xdp.meta, "METADATA", 8);
	EXPECT_EQ(bpf_xdp_adjust_head(&b.xdp, -217), -EINVAL);
	ASSERT_EQ(bpf_xdp_adjust_head(&b.xdp, -216), 0);
	EXPECT_EQ((u8 *)b.xdp.data, b.start + 40);
	EXPECT_EQ(memcmp(b.xdp.meta, "METADATA", 8), 0);
	EXPECT_EQ((u8 *)b.xdp.meta, b.start + 32);

	// Forward: 14 bytes must stay.
	u8 *end = (u8 *)b.xdp.end;
	// The data now runs from offset 40 to 316, which is 276 bytes. Moving the head by 263 would
	// leave 13 and is refused; moving it by 262 leaves exactly 14.
	EXPECT_EQ(bpf_xdp_adjust_head(&b.xdp, (int)(end - (u8 *)b.xdp.data) - 13), -EINVAL);
	ASSERT_EQ(bpf_xdp_adjust_head(&b.xdp, (int)(end - (u8 *)b.xdp.data) - 14), 0);
	EXPECT_EQ(end - (u8 *)b.xdp.data, 14);
}

TEST_F(filter_xdp, adjust_meta_limits)
{
	struct net_device *dev = tst();
	b.build(dev, 256, 60, false);
	EXPECT_EQ(bpf_xdp_adjust_meta(&b.xdp, -4), -ENOTSUPP);
	b.release();

	// Too much, or not whole words; then below the frame record, or past the data.
	b.build(dev, 256, 60, true);
	// Metadata may be at most 32 bytes long and a multiple of 4. Both refusals come back as
	// -EACCES and leave the metadata start where it was.
	EXPECT_EQ(bpf_xdp_adjust_meta(&b.xdp, -36), -EACCES);
	EXPECT_EQ(bpf_xdp_adjust_meta(&b.xdp, -6), -EACCES);
	EXPECT_EQ(b.xdp.meta, b.xdp.data);
	b.release();
	b.build(dev, 44, 60, true);
	// With 44 bytes of headroom only 12 lie above the 32-byte frame record. So -16 fails although
	// its size is allowed, and -12 below lands exactly on the record's end.
	EXPECT_EQ(bpf_xdp_adjust_meta(&b.xdp, -16), -EINVAL);
	EXPECT_EQ(bpf_xdp_adjust_meta(&b.xdp, 4), -EINVAL);
	EXPECT_EQ(b.xdp.meta, b.xdp.data);
	ASSERT_EQ(bpf_xdp_adjust_meta(&b.xdp, -12), 0);
	EXPECT_EQ((u8 *)b.xdp.meta, b.start + 32);
	b.release();

	b.build(dev, 256, 60, true);
	EXPECT_EQ(bpf_xdp_adjust_meta(&b.xdp, -32), 0);
	// The offset counts from the current metadata start, not from the data: 32 bytes are already
	// in use, so 4 more make 36 and break the size limit even though headroom is left.
	EXPECT_EQ(bpf_xdp_adjust_meta(&b.xdp, -4), -EACCES);
	EXPECT_EQ(bpf_xdp_adjust_meta(&b.xdp, 32), 0);
}

TEST_F(filter_xdp, adjust_tail_linear)
{
	struct net_device *dev = tst();
	b.build(dev, 256, 60);
	// At least 14 bytes must remain: 60 - 47 is 13 and is refused, 60 - 46 is 14 and passes. The
	// refused call must leave the length alone.
	EXPECT_EQ(bpf_xdp_adjust_tail(&b.xdp, -47), -EINVAL);
	EXPECT_EQ(b.linear(), 60u);
	ASSERT_EQ(bpf_xdp_adjust_tail(&b.xdp, -46), 0);
	EXPECT_EQ(b.linear(), 14u);

	// Growth stops at the shared information and zeroes what it adds.
	memset(b.xdp.end, 0xaa, 64);
	// What is left of the page after the shared information at its end, the 256 bytes of headroom
	// and the 14 bytes of data.
	int room = (int)(PAGE_SIZE - XDP_SHINFO_SIZE - 256 - 14);
	EXPECT_EQ(bpf_xdp_adjust_tail(&b.xdp, room + 1), -EINVAL);
	ASSERT_EQ(bpf_xdp_adjust_tail(&b.xdp, room), 0);
	EXPECT_EQ((u8 *)b.xdp.end, b.start + PAGE_SIZE - XDP_SHINFO_SIZE);
	// Offsets 14 to 77 are the 64 bytes dirtied above, which are now part of the packet. Without
	// zeroing, a program could read old memory there.
	for (int i = 14; i < 78; i++)
		ASSERT_EQ(((u8 *)b.xdp.data)[i], 0) << i;
}

TEST_F(filter_xdp, adjust_tail_grows_the_last_fragment)
{
	struct net_device *dev = tst();
	b.build(dev, 256, 60, true, 0);
	b.add_frag(100);
	struct skb_frag *last = b.add_frag(50, 100);
	EXPECT_EQ(bpf_xdp_get_buff_len(&b.xdp), 210u);
	// Growing needs to know how much room lies behind the last fragment, and that comes from the
	// queue's fragment size. Without a usable value the answer is -EOPNOTSUPP; one byte more than
	// a page does not count as usable either.
	EXPECT_EQ(bpf_xdp_adjust_tail(&b.xdp, 10), -EOPNOTSUPP);
	b.rxq.fragment_size = PAGE_SIZE + 1;
	EXPECT_EQ(bpf_xdp_adjust_tail(&b.xdp, 10), -EOPNOTSUPP);
	// Fragments as large as the buffer are still known.
	b.rxq.fragment_size = PAGE_SIZE;
	ASSERT_EQ(bpf_xdp_adjust_tail(&b.xdp, 1), 0);
	ASSERT_EQ(bpf_xdp_adjust_tail(&b.xdp, -1), 0);
	EXPECT_EQ(last->len, 50u);
	// The flag without a fragment behind it: nothing to grow.
	struct skb_shared_info *sinfo = xdp_buff_shinfo(&b.xdp);
	// Only the count is changed; the buffer's flag still claims fragments. It is put back to 2
	// afterwards because the steps below grow the second fragment.
	sinfo->nr_frags = 0;
	EXPECT_EQ(bpf_xdp_adjust_tail(&b.xdp, 1), -EINVAL);
	sinfo->nr_frags = 2;
	b.rxq.fragment_size = 2048;
	// 2048 - (50 + 100) bytes of room behind the last fragment.
	EXPECT_EQ(bpf_xdp_adjust_tail(&b.xdp, 1899), -EINVAL);
	ASSERT_EQ(bpf_xdp_adjust_tail(&b.xdp, 1898), 0);
	EXPECT_EQ(last->len, 1948u);
	// This is the sum of both fragments, 100 + 1948; that it equals the fragment size set above is
	// a coincidence.
	EXPECT_EQ(xdp_buff_shinfo(&b.xdp)->xdp_frags_size, 2048u);
	EXPECT_EQ(((u8 *)skb_frag_address(last))[50], 0);
	// Full to the fragment size: no room left, but growing by nothing is no growth.
	EXPECT_EQ(bpf_xdp_adjust_tail(&b.xdp, 1), -EINVAL);
	EXPECT_EQ(bpf_xdp_adjust_tail(&b.xdp, 0), 0);
}

TEST_F(filter_xdp, adjust_tail_shrinks_fragments_from_the_last)
{
	struct net_device *dev = tst();
	b.build(dev, 256, 60);
	struct skb_frag *first = b.add_frag(100);
	b.add_frag(50);
	struct page *last_page = b.frag_pages[1];
	// The count is taken once the fragment is in place, so the later check shows that dropping the
	// fragment gives up exactly one reference.
	int refs = page_ref_count(last_page);

	// Shrinking starts at the end: 50 of the 70 bytes use up the last fragment, which is dropped,
	// and the other 20 cut the first from 100 to 80.
	ASSERT_EQ(bpf_xdp_adjust_tail(&b.xdp, -70), 0);
	struct skb_shared_info *sinfo = xdp_buff_shinfo(&b.xdp);
	EXPECT_EQ(sinfo->nr_frags, 1);
	EXPECT_EQ(first->len, 80u);
	EXPECT_EQ(sinfo->xdp_frags_size, 80u);
	EXPECT_EQ(page_ref_count(last_page), refs - 1);
	EXPECT_TRUE(b.xdp.flags & XDP_FLAGS_HAS_FRAGS);

	// Past the fragments: the linear end follows; at most length - 14.
	EXPECT_EQ(bpf_xdp_adjust_tail(&b.xdp, -(140 - 14 + 1)), -EINVAL);
	// Of the 140 bytes left, 80 are in the fragment and go first, then 10 come off the linear
	// part, 60 to 50. With no fragment left the flag has to be cleared as well, or the buffer
	// would still be treated as fragmented.
	ASSERT_EQ(bpf_xdp_adjust_tail(&b.xdp, -90), 0);
	EXPECT_EQ(sinfo->nr_frags, 0);
	EXPECT_EQ(sinfo->xdp_frags_size, 0u);
	EXPECT_FALSE(b.xdp.flags & XDP_FLAGS_HAS_FRAGS);
	EXPECT_EQ(b.linear(), 50u);
	EXPECT_EQ(bpf_xdp_get_buff_len(&b.xdp), 50u);
	b.release();

	// Down to exactly 14 bytes across both areas.
	b.build(dev, 256, 60);
	b.add_frag(100);
	// 146 bytes go: the whole fragment of 100 and then 46 of the 60 linear ones.
	ASSERT_EQ(bpf_xdp_adjust_tail(&b.xdp, -(160 - 14)), 0);
	EXPECT_EQ(bpf_xdp_get_buff_len(&b.xdp), 14u);
	EXPECT_FALSE(b.xdp.flags & XDP_FLAGS_HAS_FRAGS);
}

TEST_F(filter_xdp, byte_access_across_areas)
{
	struct net_device *dev = tst();
	b.build(dev, 256, 60);
	// Packet offsets 0 to 59 are linear, 60 to 79 lie in the first fragment and 80 to 109 in the
	// second. Linear bytes hold their own offset, while the fragments count up from 0x80 and 0xc0,
	// so each byte tells which area it came from.
	b.add_frag(20, 8, 0x80);
	b.add_frag(30, 0, 0xc0);
	u8 buf[64];

	// Limits: the 16-bit range, then the buffer's length (110).
	const struct {
		u32 off, len;
		int want;
	} limits[] = {{0x10000, 1, -EFAULT}, {0, 0x10000, -EFAULT}, {100, 11, -EINVAL},
		      {109, 2, -EINVAL},      {100, 10, 0},	     {0xffff, 1, -EINVAL}, {0, 0xffff, -EINVAL}};
	// 0xffff still passes the 16-bit check and fails on the length instead, hence the different
	// error. 100 + 10 ends exactly at 110 and is fine; 109 + 2 does not. Some lengths are far
	// larger than buf, so a refusal has to come before anything is copied.
	for (auto &c : limits)
		EXPECT_EQ(__bpf_xdp_load_bytes(&b.xdp, c.off, buf, c.len), c.want) << c.off << "+" << c.len;
	EXPECT_TRUE(IS_ERR(bpf_xdp_pointer(&b.xdp, 0x10000, 1)));

	// Within one area a direct address; across two, none.
	EXPECT_EQ(bpf_xdp_pointer(&b.xdp, 10, 50), (u8 *)b.xdp.data + 10);
	// Bytes 10 to 59 are linear, so one byte more reaches into the first fragment. Null is not an
	// error here: it says that the range has to be copied piece by piece.
	EXPECT_EQ(bpf_xdp_pointer(&b.xdp, 10, 51), nullptr);
	EXPECT_EQ(bpf_xdp_pointer(&b.xdp, 62, 18), (u8 *)skb_frag_address(&xdp_buff_shinfo(&b.xdp)->frags[0]) + 2);
	EXPECT_EQ(bpf_xdp_pointer(&b.xdp, 80, 30), skb_frag_address(&xdp_buff_shinfo(&b.xdp)->frags[1]));
	// An empty range at the very end lies in no area, whatever follows the last fragment.
	xdp_buff_shinfo(&b.xdp)->frags[2] = xdp_buff_shinfo(&b.xdp)->frags[0];
	// Slot 2 is filled although the count stays at 2, so a walk that goes one fragment too far
	// would return an address instead of null.
	EXPECT_EQ(bpf_xdp_pointer(&b.xdp, 110, 0), nullptr);

	// Linear tail, a whole fragment and the next one's head.
	ASSERT_EQ(__bpf_xdp_load_bytes(&b.xdp, 55, buf, 30), 0);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(buf[i], 55 + i);
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(buf[5 + i], 0x80 + i);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(buf[25 + i], 0xc0 + i);

	u8 data[30];
	for (int i = 0; i < 30; i++)
		data[i] = (u8)(0x30 + i);
	// Covers 58 to 87: two linear bytes, the whole first fragment and eight bytes of the second.
	// The checks below look at the neighbours, linear byte 57 and byte 8 of the second fragment,
	// to catch a copy that runs over.
	ASSERT_EQ(__bpf_xdp_store_bytes(&b.xdp, 58, data, 30), 0);
	u8 back[30];
	ASSERT_EQ(__bpf_xdp_load_bytes(&b.xdp, 58, back, 30), 0);
	EXPECT_EQ(memcmp(back, data, 30), 0);
	EXPECT_EQ(((u8 *)b.xdp.data)[57], 57);
	EXPECT_EQ(((u8 *)skb_frag_address(&xdp_buff_shinfo(&b.xdp)->frags[1]))[8], 0xc8);
	// The bytes around the fragment's area are untouched.
	EXPECT_EQ(((u8 *)page_address(b.frag_pages[0]))[7], 0xee);
	// The fragment occupies bytes 8 to 27 of its page, so 7 and 28 are the first ones outside it.
	EXPECT_EQ(((u8 *)page_address(b.frag_pages[0]))[28], 0xee);
}

TEST_F(filter_xdp, redirect_by_index_queues_for_the_target)
{
	struct net_device *rx = tst(), *tx = xdp_dev();
	b.build(rx, 256, 60);
	ASSERT_EQ(bpf_xdp_redirect((u32)tx->ifindex, 0), (u64)XDP_VERDICT_REDIRECT);
	ASSERT_EQ(xdp_do_redirect(rx, &b.xdp, nullptr), 0);
	// Handed over: the frame and its page belong to the redirect now.
	b.page = nullptr;
	// The frame record is written into the buffer's own headroom, at its very start, so the
	// frame's headroom is what remains behind the record, 256 - 32.
	auto *f = (struct xdp_frame *)b.start;
	EXPECT_EQ(f->data, b.start + 256);
	EXPECT_EQ(f->length, 60);
	EXPECT_EQ(f->headroom, 256 - 32);
	EXPECT_EQ(bpf_redirect_info.map_id, 0u);
	// Used up: a second redirect without a request has no target.
	EXPECT_EQ(xdp_do_redirect(rx, &b.xdp, nullptr), -EBADRQC);
	// The redirect only queues the frame; the driver sees it once xdp_do_flush sends the batch.
	EXPECT_TRUE(xmit_calls.empty());
	xdp_do_flush();
	ASSERT_EQ(xmit_calls.size(), 1u);
	EXPECT_EQ(xmit_calls[0], std::vector<struct xdp_frame *>{f});
}

TEST_F(filter_xdp, redirect_failures)
{
	struct net_device *rx = tst();
	b.build(rx, 256, 60);

	ASSERT_EQ(bpf_xdp_redirect(0x7777, 0), (u64)XDP_VERDICT_REDIRECT);
	EXPECT_EQ(xdp_do_redirect(rx, &b.xdp, nullptr), -EINVAL);

	// The request is written by hand to reach map types that bpf_xdp_redirect does not produce.
	// Even a failed redirect must use it up, or the next packet would follow it.
	bpf_redirect_info.map_type = BPF_MAP_TYPE_XSKMAP;
	bpf_redirect_info.map_id = 3;
	EXPECT_EQ(xdp_do_redirect(rx, &b.xdp, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(bpf_redirect_info.map_type, 0u);
	EXPECT_EQ(bpf_redirect_info.map_id, 0u);

	// Broadcast whose map the teardown already cleared.
	bpf_redirect_info.map_type = BPF_MAP_TYPE_DEVMAP;
	bpf_redirect_info.map_id = 3;
	bpf_redirect_info.flags = BPF_F_BROADCAST;
	bpf_redirect_info.map = nullptr;
	EXPECT_EQ(xdp_do_redirect(rx, &b.xdp, nullptr), -ENOENT);
	EXPECT_EQ(bpf_redirect_info.flags, 0u);

	// The frame record needs 32 bytes of headroom beyond the metadata.
	b.release();
	b.build(rx, 40, 60);
	// 40 - 9 leaves 31 bytes, one too few for the frame record; the 8 bytes used further down
	// leave exactly 32.
	b.xdp.meta = (u8 *)b.xdp.data - 9;
	ASSERT_EQ(bpf_xdp_redirect(0x7777, 0), (u64)XDP_VERDICT_REDIRECT);
	EXPECT_EQ(xdp_do_redirect(rx, &b.xdp, nullptr), -EOVERFLOW);
	EXPECT_EQ(bpf_redirect_info.map_id, 0u);
	// The request is already used up, yet the answer is still -EOVERFLOW and not -EBADRQC, because
	// the buffer is converted to a frame before the target is looked at.
	EXPECT_EQ(xdp_do_redirect(rx, &b.xdp, nullptr), -EOVERFLOW);
	b.xdp.meta = (u8 *)b.xdp.data - 8;
	ASSERT_EQ(bpf_xdp_redirect(0x7777, 0), (u64)XDP_VERDICT_REDIRECT);
	// Exactly enough: the conversion passes and only the target is missing.
	EXPECT_EQ(xdp_do_redirect(rx, &b.xdp, nullptr), -EINVAL);
}

TEST_F(filter_xdp, frame_without_tailroom_warns_and_is_refused)
{
	struct net_device *rx = tst();
	b.build(rx, 256, 60);
	// The data may reach right up to the shared information. Conversion then succeeds without a
	// warning, and -EINVAL comes from the unknown target. One byte more, as below, would overlap
	// it.
	b.xdp.end = b.start + PAGE_SIZE - XDP_SHINFO_SIZE;
	ASSERT_EQ(bpf_xdp_redirect(0x7777, 0), (u64)XDP_VERDICT_REDIRECT);
	{
		KlogCapture log;
		EXPECT_EQ(xdp_do_redirect(rx, &b.xdp, nullptr), -EINVAL);
		EXPECT_FALSE(log.contains("missing reserved tailroom"));
	}
	b.xdp.end = (u8 *)b.xdp.end + 1;
	ASSERT_EQ(bpf_xdp_redirect(0x7777, 0), (u64)XDP_VERDICT_REDIRECT);
	KlogCapture log;
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(xdp_do_redirect(rx, &b.xdp, nullptr), -EOVERFLOW);
	// The text is matched with its function name and line number, so a change to what the warning
	// prints there needs the same change here.
	EXPECT_TRUE(log.contains("XDP_WARN: xdp_update_frame_from_buff(line:277): Driver BUG: missing reserved tailroom"));
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
}

TEST_F(filter_xdp, zero_copy_buffers_are_copied_out)
{
	struct net_device *rx = tst(), *tx = xdp_dev();
	b.build(rx, 256, 60);
	b.rxq.memory.type = XDP_MEM_ZC_POOL;
	ASSERT_EQ(bpf_xdp_redirect((u32)tx->ifindex, 0), (u64)XDP_VERDICT_REDIRECT);
	ASSERT_EQ(xdp_do_redirect(rx, &b.xdp, nullptr), 0);
	xdp_do_flush();
	ASSERT_EQ(xmit_calls.size(), 1u);
	struct xdp_frame *f = xmit_calls[0][0];
	// An ordinary buffer becomes a frame in place, at b.start. Memory of a zero-copy pool is
	// copied to a page of its own instead, so the frame lies elsewhere and has the plain page
	// type.
	EXPECT_NE((u8 *)f, b.start);
	EXPECT_EQ(f->memory.type, (u32)XDP_MEM_ORDER0);
}

TEST_F(filter_xdp, clear_redirect_map_only_for_that_map)
{
	struct bpf_map a = {}, other = {};
	bpf_redirect_info.map = &a;
	// Clearing for another map must leave the pointer alone, since the pending request still needs
	// its own map.
	bpf_clear_redirect_map(&other);
	EXPECT_EQ(bpf_redirect_info.map, &a);
	bpf_clear_redirect_map(&a);
	EXPECT_EQ(bpf_redirect_info.map, nullptr);
}

TEST_F(filter_xdp, master_redirect_follows_the_masters_choice)
{
	struct net_device *slave = tst(), *other = tst();
	struct net_device *master = tst(true, &master_ops);
	rtnl_lock();
	ASSERT_EQ(netdev_master_upper_dev_link(slave, master, nullptr, nullptr, nullptr), 0);
	rtnl_unlock();
	b.build(slave, 256, 60);

	slave_choice = slave;
	// If the master picks the device the packet came in on, or none at all, the verdict stays TX
	// and no request is written. Only a different slave turns it into a redirect by index, filled
	// in as bpf_xdp_redirect would and again without touching flags.
	EXPECT_EQ(xdp_master_redirect(&b.xdp), (u32)XDP_VERDICT_TX);
	slave_choice = nullptr;
	EXPECT_EQ(xdp_master_redirect(&b.xdp), (u32)XDP_VERDICT_TX);
	EXPECT_EQ(bpf_redirect_info.map_id, 0u);
	slave_choice = other;
	bpf_redirect_info.flags = 16;
	EXPECT_EQ(xdp_master_redirect(&b.xdp), (u32)XDP_VERDICT_REDIRECT);
	EXPECT_EQ(bpf_redirect_info.tgt_index, (u64)other->ifindex);
	EXPECT_EQ(bpf_redirect_info.map_id, 0x7fffffffu);
	EXPECT_EQ(bpf_redirect_info.flags, 16u);
}

TEST_F(filter_xdp, generic_redirect_by_index)
{
	struct net_device *rx = tst(), *down = tst(false, &xdp_ops), *up = tst(true, &xdp_ops);
	struct sk_buff *skb = alloc_skb(1600, GFP_KERNEL);
	skb_reserve(skb, 64);
	skb_put(skb, 60);
	skb->dev = rx;
	struct xdp_buff xdp = {};

	const struct {
		u32 map_type, map_id;
		u64 index;
		int want;
	} cases[] = {
		{0, 0x7fffffff, 0x7777, -EINVAL},
		{0, 0x7fffffff, (u64)down->ifindex, -ENETDOWN},
		{0, 5, (u64)up->ifindex, -EBADRQC},
		{BPF_MAP_TYPE_XSKMAP, 5, 0, -ENOTSUPP},
		{7, 5, 0, -EBADRQC},
	};
	// The skb is reused from case to case, so a refused redirect must leave it with the caller.
	// The request is written afresh each time because every outcome clears it. In the third case
	// the device exists and is up, but map id 5 with type 0 is not a request by index.
	for (auto &c : cases) {
		bpf_redirect_info.map_type = c.map_type;
		bpf_redirect_info.map_id = c.map_id;
		bpf_redirect_info.tgt_index = c.index;
		bpf_redirect_info.flags = 8;
		EXPECT_EQ(xdp_do_generic_redirect(rx, skb, &xdp, nullptr), c.want) << c.map_type << " " << c.index;
		EXPECT_EQ(bpf_redirect_info.map_id, 0u);
		EXPECT_EQ(bpf_redirect_info.map_type, 0u);
		EXPECT_EQ(bpf_redirect_info.flags, 0u);
	}
	// Up to MTU + header + 4 bytes go.
	skb_put(skb, 1500 + 14 + 4 + 1 - 60);
	ASSERT_EQ(bpf_xdp_redirect((u32)up->ifindex, 0), (u64)XDP_VERDICT_REDIRECT);
	EXPECT_EQ(xdp_do_generic_redirect(rx, skb, &xdp, nullptr), -EMSGSIZE);
	// From 1519 bytes down to 1518, which is 1500 + 14 + 4 and the largest length accepted.
	skb_trim(skb, skb->len - 1);
	ASSERT_EQ(bpf_xdp_redirect((u32)up->ifindex, 0), (u64)XDP_VERDICT_REDIRECT);
	ASSERT_EQ(xdp_do_generic_redirect(rx, skb, &xdp, nullptr), 0);
	ASSERT_EQ(sent.size(), 1u);
	// The very same skb is handed to the driver with its device switched to the target. From here
	// on it belongs to sent, and TearDown frees it.
	EXPECT_EQ(sent[0], skb);
	EXPECT_EQ(skb->dev, up);
}

TEST_F(filter_xdp, invalid_verdict_warning_is_one_shot)
{
	struct net_device *dev = tst();
	struct bpf_prog *p = new_prog(7);
	struct bpf_prog &prog = *p;
	memcpy(p->aux->name, "xdp_prog", 9);

	// The flag is global and stays set after the first warning, so it has to be reset before each
	// message that is expected.
	bpf_xdp_action_warned = false;
	{
		KlogCapture log;
		bpf_warn_invalid_xdp_action(dev, &prog, 3);
		EXPECT_TRUE(log.contains(std::string("Driver unsupported XDP return value 3 on prog xdp_prog (id 7) dev ") +
					 dev->name + ", expect packet loss!"));
		log.clear();
		// A different bad verdict, and still silent: the one shot is shared by all verdicts, not
		// counted for each.
		bpf_warn_invalid_xdp_action(dev, &prog, 9);
		EXPECT_TRUE(log.texts().empty());
	}
	const struct {
		u32 act;
		bool dev;
		const char *text;
	} cases[] = {{4, false, "Driver unsupported XDP return value 4 on prog xdp_prog (id 7) dev N/A"},
		     {5, true, "Illegal XDP return value 5 on prog"}};
	// 4 is the highest verdict that exists, so the blame goes to the driver; 5 is beyond the range
	// and is called illegal. Without a device the name is printed as N/A.
	for (auto &c : cases) {
		bpf_xdp_action_warned = false;
		KlogCapture log;
		bpf_warn_invalid_xdp_action(c.dev ? dev : nullptr, &prog, c.act);
		EXPECT_TRUE(log.contains(c.text)) << log.joined();
	}
	bpf_prog_put(p);
	rcu_test_end_grace_period();
}

TEST_F(filter_xdp, kernel_functions)
{
	struct net_device *dev = tst();
	b.build(dev, 256, 60);
	u32 word = 0x5a5a5a5a;
	u64 wide = 0x5a5a5a5a5a5a5a5aull;
	// The outputs hold a pattern beforehand to show that the unsupported functions fail without
	// writing to them.
	EXPECT_EQ(bpf_xdp_unsupported_kfunc_1(&b.xdp, &word), -EOPNOTSUPP);
	EXPECT_EQ(bpf_xdp_unsupported_kfunc_2(&b.xdp, &wide), -EOPNOTSUPP);
	EXPECT_EQ(word, 0x5a5a5a5au);
	EXPECT_EQ(wide, 0x5a5a5a5a5a5a5a5aull);

	b.add_frag(40);
	struct bpf_dynptr_kern ptr;
	// ptr is not initialised before the call, so a refusal must itself set the data pointer to
	// null.
	EXPECT_EQ(bpf_dynptr_from_xdp(&b.xdp, 1, &ptr), -EINVAL);
	EXPECT_EQ(ptr.data, nullptr);
	ASSERT_EQ(bpf_dynptr_from_xdp(&b.xdp, 0, &ptr), 0);
	// The dynptr refers to the buffer record rather than to packet bytes, since those may be
	// spread over fragments; its size counts both areas, 60 + 40.
	EXPECT_EQ(ptr.data, &b.xdp);
	EXPECT_EQ(__bpf_dynptr_size(&ptr), 100u);
}
