// Socket buffers on the real allocators: the data-area sizes and caches of
// each allocation path, emergency reserves, clones and fast clones, the
// free paths (users, lists in bulk, the NAPI head cache, interrupt-context
// frees, page pools), queues and trees.
#include <map>

#include "ktest.h"
#include "skb_env.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/netfilter.h>
#include <net/dst.h>
#include <net/page_pool.h>
#include <net/sock.h>
#include <zelvo/rcupdate.h>

namespace {

// Bulk calls on the head cache, as the link lets us see them.
struct bulk_recorder {
	// The wrappers below record only while this is set, so setup and cleanup calls around the
	// measured step leave no entries.
	bool on = false;
	// Each entry is the object count of one call, in call order, so a test can check the batch
	// sizes as well as the total.
	std::vector<size_t> frees, allocs;
};
// Shared by the link wrappers and the tests; SetUp resets it before each test.
bulk_recorder bulk;

} // namespace

// These names follow the linker's --wrap scheme: calls to the mangled symbol arrive at __wrap_,
// and __real_ reaches the allocator itself. The j in the mangled name encodes size_t as unsigned
// int, so the names fit a target where size_t is 32 bits wide; elsewhere the symbol would be
// spelled differently.
extern "C" void __real__Z20kmem_cache_free_bulkP10kmem_cachejPPv(struct kmem_cache *s, size_t n, void **p);
extern "C" void __wrap__Z20kmem_cache_free_bulkP10kmem_cachejPPv(struct kmem_cache *s, size_t n, void **p)
{
	// Other caches use the same bulk calls, so the filter on the head cache keeps their batches
	// out of the record.
	if (bulk.on && s == skbuff_head_cache)
		bulk.frees.push_back(n);
	__real__Z20kmem_cache_free_bulkP10kmem_cachejPPv(s, n, p);
}
extern "C" int __real__Z21kmem_cache_alloc_bulkP10kmem_cachejjPPv(struct kmem_cache *s, gfp_t gfp, size_t n, void **p);
extern "C" int __wrap__Z21kmem_cache_alloc_bulkP10kmem_cachejjPPv(struct kmem_cache *s, gfp_t gfp, size_t n, void **p)
{
	// The requested count is recorded before the call, so the entry exists even if the allocator
	// returns fewer objects.
	if (bulk.on && s == skbuff_head_cache)
		bulk.allocs.push_back(n);
	return __real__Z21kmem_cache_alloc_bulkP10kmem_cachejjPPv(s, gfp, n, p);
}

class skbuff : public testing::Test {
protected:
	// Googletest runs this once before the first test of the suite, so the tests share one booted
	// environment and the state of its caches.
	static void SetUpTestSuite() { skb_test_boot(); }
	void SetUp() override
	{
		// Resetting also switches recording off, in case an earlier test left through an ASSERT
		// while it was on.
		bulk = {};
		start = in_use();
	}
	// Heads resting in the NAPI cache are not in use.
	static skb_cache_counts in_use()
	{
		skb_cache_counts c = skb_caches_now();
		// The slab still counts cached heads as allocated. With 20 heads allocated and 16 of them
		// resting in the cache, 4 are in use.
		c.heads -= napi_alloc_cache.skb_count;
		return c;
	}
	// Baseline taken before the test body. Comparing in_use() with it at the end shows leaked
	// heads, pairs, small areas or extensions.
	skb_cache_counts start;
};

TEST_F(skbuff, data_areas_by_request_size)
{
	// 321 bytes align to 352, and the 256-byte shared record makes 608. The slab class that holds
	// 608 decides the area, so the usable part is that class less 256.
	static const unsigned int class_608 = (unsigned int)kmalloc_size_roundup(608);
	struct {
		unsigned int size;
		// Expected bytes before the shared record at the end of the area. For 2000: 2016 + 256 =
		// 2272, served by the 4096-byte class, which leaves 3840.
		unsigned int usable;
		// True when the area should come from the small-head cache, which serves requests up to
		// 320 bytes.
		bool small_head;
	} cases[] = {
		{0, 320, true}, {1, 320, true}, {320, 320, true}, {321, class_608 - 256, false}, {2000, 4096 - 256, false},
	};
	for (auto &c : cases) {
		// Taken anew for each case, so the small-cache check measures this one allocation.
		skb_cache_counts before = skb_caches_now();
		struct sk_buff *skb = alloc_skb(c.size, GFP_KERNEL);
		ASSERT_NE(skb, nullptr) << c.size;
		EXPECT_EQ(skb_end_offset(skb), c.usable) << c.size;
		EXPECT_EQ(skb_tailroom(skb), (int)c.usable) << c.size;
		// The true size covers the whole area and the head: 448 is the 256-byte shared record plus
		// 192 for the head.
		EXPECT_EQ(skb->truesize, c.usable + 448) << c.size;
		EXPECT_EQ(skb_caches_now().small, before.small + (c.small_head ? 1 : 0)) << c.size;
		EXPECT_EQ(skb->data, skb->head);
		EXPECT_EQ(skb->len, 0u);
		EXPECT_EQ(refcount_read(&skb->users), 1u);
		EXPECT_EQ(skb->mac_header, SKB_HEADER_UNSET);
		EXPECT_EQ(skb->transport_header, SKB_HEADER_UNSET);
		EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
		kfree_skb(skb);
	}
	EXPECT_EQ(class_608, 1024u);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, accounted_or_reclaimable_areas_skip_the_small_cache)
{
	// 100 bytes would fit the small cache; the accounting flag alone sends the request to the
	// general allocator.
	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL_ACCOUNT);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb_caches_now().small, start.small);
	EXPECT_EQ(skb_end_offset(skb), 512u - 256u) << "align32(100) + 256 = 384, in the 512-byte class";
	kfree_skb(skb);
}

TEST_F(skbuff, device_receive_paths)
{
	// Page fragments serve len + 64 (+ 2 aligned) from 769 to 3840 bytes.
	struct {
		// The lengths sit on both edges of the range. 702 + 66 = 768 is still too small, while 704
		// + 66 = 770 is in although 704 + 64 = 768 is not. At the top, 3776 + 64 = 3840 fits and
		// 3776 + 66 = 3842 does not. 3840 is a page less the 256-byte shared record.
		unsigned int len;
		bool head_frag, head_frag_aligned;
	} cases[] = {
		{0, false, false},   {702, false, false}, {704, false, true},   {705, true, true},
		{3774, true, true}, {3776, true, false},  {3777, false, false},
	};
	// Zeroed, so PRIV_NO_IP_ALIGN is clear and the aligned variant adds its 2 bytes in the loop.
	struct net_device dev = {};
	for (auto &c : cases) {
		for (bool ip_align : {false, true}) {
			struct sk_buff *skb = ip_align ? __netdev_alloc_skb_ip_align(&dev, c.len, GFP_ATOMIC)
						       : __netdev_alloc_skb(&dev, c.len, GFP_ATOMIC);
			ASSERT_NE(skb, nullptr) << c.len;
			EXPECT_EQ(skb->head_frag, ip_align ? c.head_frag_aligned : c.head_frag) << c.len << " " << ip_align;
			// The 2 extra bytes put the IP header on a 4-byte boundary behind a 14-byte Ethernet
			// header, since 2 + 14 = 16.
			EXPECT_EQ(skb_headroom(skb), ip_align ? 66u : 64u) << c.len;
			// A lower bound only, because rounding the area up may leave more room than was asked
			// for.
			EXPECT_GE(skb_tailroom(skb), (int)c.len) << c.len;
			EXPECT_EQ(skb->dev, &dev);
			kfree_skb(skb);
		}
	}
	// A driver that aligns its frames itself gets no extra 2 bytes.
	dev.priv_flags |= PRIV_NO_IP_ALIGN;
	struct sk_buff *skb = __netdev_alloc_skb_ip_align(&dev, 100, GFP_ATOMIC);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb_headroom(skb), 64u);
	kfree_skb(skb);
	// A caller that may sleep takes the general path whatever the length.
	skb = __netdev_alloc_skb(&dev, 1000, GFP_KERNEL);
	// 1000 + 64 lies inside the fragment range, so it is the GFP_KERNEL flag that keeps this
	// buffer out of the fragment cache.
	ASSERT_NE(skb, nullptr);
	EXPECT_FALSE(skb->head_frag);
	kfree_skb(skb);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, napi_small_buffers_share_a_page_four_ways)
{
	skb_test_napi t;
	// The NAPI caches belong to softirq context. The section lasts until the end of the test, so
	// the allocations and frees below all run inside it.
	SoftirqSection softirq;
	// Use up the piece cache's current page first: the next page is fresh.
	while (napi_alloc_cache.page_small.offset != 0 || !napi_alloc_cache.page_small.va)
		kfree_skb(__napi_alloc_skb(&t.napi, 702, GFP_ATOMIC));

	struct sk_buff *skbs[4];
	for (auto &skb : skbs) {
		// 702 bytes plus 66 of headroom make 768, which is a 1024-byte piece less the 256-byte
		// shared record. This is the largest request a piece can hold.
		skb = __napi_alloc_skb(&t.napi, 702, GFP_ATOMIC);
		ASSERT_NE(skb, nullptr);
		EXPECT_TRUE(skb->head_frag);
		EXPECT_EQ(skb_end_offset(skb), 768u);
		// The buffer is charged for its own piece and its head, not for the whole page.
		EXPECT_EQ(skb->truesize, 1024u + 192u);
		EXPECT_EQ(skb_headroom(skb), 66u);
		EXPECT_EQ(skb->dev, &t.dev);
	}
	struct page *page = virt_to_page(skbs[0]->head);
	for (int i = 1; i < 4; i++) {
		EXPECT_EQ(virt_to_page(skbs[i]->head), page);
		// The first buffer has the highest address and each later one lies 1024 bytes below it,
		// until the fourth ends at offset 0.
		EXPECT_EQ(skbs[i - 1]->head - skbs[i]->head, 1024) << "pieces are cut downwards";
	}
	// Each piece holds one page reference. With four pieces out the count is exactly 4, so the
	// cache keeps none of its own on a used-up page.
	EXPECT_EQ(page_ref_count(page), 4);
	for (int i = 0; i < 3; i++)
		napi_consume_skb(skbs[i], 64);
	EXPECT_EQ(page_ref_count(page), 1);
	// PageBuddy tells whether the page is back with the page allocator. The struct page itself
	// stays readable after the free, so the checks below may still look at it.
	EXPECT_FALSE(PageBuddy(page));
	napi_consume_skb(skbs[3], 64);
	EXPECT_EQ(page_ref_count(page), 0) << "the page goes with its last piece";
	EXPECT_TRUE(PageBuddy(page));

	// 703 bytes and more come from the page-fragment cache as a whole area.
	struct sk_buff *big = __napi_alloc_skb(&t.napi, 703, GFP_ATOMIC);
	ASSERT_NE(big, nullptr);
	EXPECT_TRUE(big->head_frag);
	// 703 + 66 = 769 is one byte more than a piece can hold, so the area is sized from the request
	// instead of being a fixed 1024.
	EXPECT_EQ(skb_end_offset(big), skb_align(703 + 66));
	napi_consume_skb(big, 64);
	// Past a page less the shared record: the general path, with a cached head.
	struct sk_buff *huge = __napi_alloc_skb(&t.napi, 3775, GFP_ATOMIC);
	// 3775 + 66 = 3841, one byte over the 3840 that a page leaves beside the shared record.
	ASSERT_NE(huge, nullptr);
	EXPECT_FALSE(huge->head_frag);
	napi_consume_skb(huge, 64);
}

TEST_F(skbuff, emergency_reserves_only_while_reserve_sockets_exist)
{
	// Requests carrying the reserves flag fail, so its presence shows.
	{
		// The injected failure lasts as long as this object, so the block bounds it.
		auto fail = ScopedAllocFailure::with_flags(__GFP_MEMALLOC);
		struct sk_buff *skb = __alloc_skb(100, GFP_ATOMIC, SKB_ALLOC_RECEIVE, NUMA_NO_NODE);
		EXPECT_NE(skb, nullptr) << "no reserve sockets: no reserves";
		kfree_skb(skb);
		// This count is global. The checks up to the matching atomic_dec are EXPECTs, which do not
		// leave the test, so the count is restored even when one of them fails.
		atomic_inc(&memalloc_socks);
		EXPECT_EQ(__alloc_skb(100, GFP_ATOMIC, SKB_ALLOC_RECEIVE, NUMA_NO_NODE), nullptr);
		EXPECT_EQ(__netdev_alloc_skb(nullptr, 100, GFP_ATOMIC), nullptr);
		skb = __alloc_skb(100, GFP_ATOMIC, 0, NUMA_NO_NODE);
		EXPECT_NE(skb, nullptr) << "only the receive path asks for reserves";
		kfree_skb(skb);
		atomic_dec(&memalloc_socks);
	}
	// A data area that the ordinary try cannot get comes from the reserves when allowed, and says so.
	{
		// The first try for a data area carries this flag, so it fails here, while a second try
		// that may use the reserves does not carry it and goes through.
		auto fail = ScopedAllocFailure::with_flags(__GFP_NOMEMALLOC);
		// GFP_KERNEL gives no right to the reserves, so there is no second try and the allocation
		// fails as a whole.
		EXPECT_EQ(alloc_skb(100, GFP_KERNEL), nullptr);
		struct sk_buff *skb = alloc_skb(100, GFP_ATOMIC | __GFP_MEMALLOC);
		ASSERT_NE(skb, nullptr);
		EXPECT_TRUE(skb->pfmemalloc);
		struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
		ASSERT_NE(clone, nullptr);
		// The clone shares the data area that came from the reserves, so it must carry the mark as
		// well.
		EXPECT_TRUE(clone->pfmemalloc);
		kfree_skb(clone);
		kfree_skb(skb);
	}
	EXPECT_EQ(in_use(), start) << "failed allocations leave nothing behind";
}

TEST_F(skbuff, building_around_caller_areas)
{
	// A page fragment of a known size.
	void *frag = __netdev_alloc_frag_align(2048, ~0u);
	ASSERT_NE(frag, nullptr);
	// The buffer takes over the fragment: kfree_skb below releases both, and the test does not
	// free frag itself.
	struct sk_buff *skb = build_skb(frag, 2048);
	ASSERT_NE(skb, nullptr);
	EXPECT_TRUE(skb->head_frag);
	EXPECT_EQ(skb_end_offset(skb), 2048u - 256u);
	// The true size is the whole 2048-byte fragment, shared record included, plus 192 for the
	// head.
	EXPECT_EQ(skb->truesize, 2048u + 192u);
	kfree_skb(skb);

	// A slab object: its real size, and a warning once when asked through build_skb.
	clear_once_marks();
	// The message is printed once, so the marks are cleared first; otherwise an earlier use could
	// leave this log empty.
	KlogCapture log;
	void *obj = kmalloc(700, GFP_KERNEL);
	// No size is passed. The 700-byte request lives in a 1024-byte object, and the buffer uses all
	// of it: 1024 - 256 = 768.
	skb = slab_build_skb(obj);
	ASSERT_NE(skb, nullptr);
	EXPECT_FALSE(skb->head_frag);
	EXPECT_EQ(skb_end_offset(skb), 1024u - 256u);
	kfree_skb(skb);
	// A size of 0 tells build_skb that the data is a slab object, which still works but logs the
	// hint checked below.
	skb = build_skb(kmalloc(700, GFP_KERNEL), 0);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb_end_offset(skb), 1024u - 256u);
	kfree_skb(skb);
	EXPECT_TRUE(log.contains("Use slab_build_skb() instead")) << log.joined();

	// Around a head the caller zeroed.
	auto *head = (struct sk_buff *)kmem_cache_zalloc(skbuff_head_cache, GFP_KERNEL);
	frag = __netdev_alloc_frag_align(1000, ~0u);
	// Without a head the call fails and leaves the fragment with the caller, so the next line can
	// use the same one.
	EXPECT_EQ(build_skb_around(nullptr, frag, 1024), nullptr);
	skb = build_skb_around(head, frag, 1024);
	EXPECT_EQ(skb, head);
	EXPECT_EQ(skb_end_offset(skb), 768u) << "the fragment size was rounded to 1024";
	// The head is freed to skbuff_head_cache like any plain head, which is why it had to be
	// allocated from that cache.
	kfree_skb(skb);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, fast_clone_companion_then_plain_heads)
{
	// A fast-clone allocation takes two heads in one object: the one returned and a companion that
	// waits for the first clone.
	struct sk_buff *skb = alloc_skb_fclone(100, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb->fclone, SKB_FCLONE_FIRST);
	struct sk_buff_fclones *pair = skb_fclones(skb);
	// fclone_ref counts the heads of the pair that are in use. Only the first is, so it starts at
	// 1.
	EXPECT_EQ(refcount_read(&pair->fclone_ref), 1u);
	EXPECT_EQ(skb_caches_now().fclones, start.fclones + 1);

	skb_put(skb, 10);
	skb->priority = 6;
	// 8 bytes copy the terminator too, which the string comparison on the clone relies on.
	memcpy(skb->cb, "control", 8);
	struct sk_buff *first = skb_clone(skb, GFP_ATOMIC);
	ASSERT_EQ(first, &pair->skb2) << "the companion serves the first clone";
	EXPECT_EQ(first->fclone, SKB_FCLONE_COMPANION);
	EXPECT_EQ(refcount_read(&pair->fclone_ref), 2u);
	EXPECT_EQ(skb_fclones(first), pair);
	EXPECT_EQ(first->head, skb->head);
	EXPECT_EQ(first->len, 10u);
	EXPECT_EQ(first->priority, 6u);
	EXPECT_STREQ(first->cb, "control");
	// The flag is set on both heads, because from now on neither may assume it owns the data
	// alone.
	EXPECT_TRUE(first->cloned && skb->cloned);

	struct sk_buff *second = skb_clone(skb, GFP_ATOMIC);
	ASSERT_NE(second, nullptr);
	// The companion is taken, so this clone gets a head of its own from the plain head cache.
	EXPECT_EQ(second->fclone, SKB_FCLONE_PLAIN);
	// One reference for each head on the data: the original, the companion and the plain clone.
	EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 3);
	EXPECT_TRUE(skb_cloned(skb));

	// Clones go first: the data stays with the heads that remain.
	unsigned long small = skb_caches_now().small;
	kfree_skb(first);
	// Freeing the companion gives back its share of the pair but not the object, as the first head
	// still lives in it.
	EXPECT_EQ(refcount_read(&pair->fclone_ref), 1u);
	kfree_skb(second);
	EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
	EXPECT_FALSE(skb_cloned(skb));
	EXPECT_EQ(skb_caches_now().small, small);
	kfree_skb(skb);
	EXPECT_EQ(skb_caches_now().small, small - 1) << "the last head frees the data";
	EXPECT_EQ(in_use(), start);

	// The first head may go before its companion, which then frees the pair.
	skb = alloc_skb_fclone(100, GFP_KERNEL);
	first = skb_clone(skb, GFP_ATOMIC);
	kfree_skb(skb);
	// The pair is one slab object, so it stays allocated while either head is in use; fclone_ref
	// went from 2 to 1.
	EXPECT_EQ(skb_caches_now().fclones, start.fclones + 1);
	EXPECT_EQ(refcount_read(&skb_fclones(first)->fclone_ref), 1u);
	kfree_skb(first);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, payload_only_clones_count_in_both_halves)
{
	struct sk_buff *skb = alloc_skb(200, GFP_KERNEL);
	// The 40 bytes of headroom reserved here are what hdr_len of the later clone is checked
	// against.
	skb_reserve(skb, 40);
	struct sk_buff *n = skb_clone(skb, GFP_ATOMIC);
	ASSERT_NE(n, nullptr);
	// The clone gives up the header part: it now holds a payload reference too.
	n->nohdr = 1;
	// dataref holds two counts: the low 16 bits count all references, the high 16 bits those to
	// the payload only. The clone already has its low count, so only the high half is raised.
	atomic_add(1 << 16, &skb_shinfo(skb)->dataref);
	EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 0x10002);
	// Header holders are the low half less the high half: 2 - 1 = 1, so the headers have a single
	// owner. The low half alone still says the data is shared.
	EXPECT_FALSE(skb_header_cloned(skb)) << "the other head may change the headers";
	EXPECT_TRUE(skb_cloned(skb));
	struct sk_buff *c = skb_clone(n, GFP_ATOMIC);
	EXPECT_EQ(c->hdr_len, 40u) << "a clone of a payload-only head may write its headroom";
	// The new clone adds 1 to the low half only: 0x10002 becomes 0x10003.
	EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 0x10003);
	kfree_skb(c);
	kfree_skb(n);
	// Freeing c takes 1 and leaves 0x10002. Freeing n takes its count in both halves, 0x10001, and
	// leaves 1 for the original.
	EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1) << "0x10001 went with the payload-only head";
	kfree_skb(skb);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, morph_makes_a_head_a_clone_of_another)
{
	// 1000 bytes put this area outside the small cache, while src's 100 bytes are inside it, so an
	// unchanged small count shows that src's area was not duplicated.
	struct sk_buff *dst = alloc_skb(1000, GFP_KERNEL);
	struct sk_buff *src = alloc_skb(100, GFP_KERNEL);
	skb_put(src, 30);
	unsigned long small = skb_caches_now().small;
	EXPECT_EQ(skb_morph(dst, src), dst);
	EXPECT_EQ(skb_caches_now().small, small) << "dst's own area was freed, src's is shared";
	EXPECT_EQ(dst->head, src->head);
	EXPECT_EQ(dst->len, 30u);
	EXPECT_TRUE(dst->cloned);
	EXPECT_EQ(atomic_read(&skb_shinfo(src)->dataref), 2);
	// src goes first, so the shared data must survive on the reference that dst gained.
	kfree_skb(src);
	kfree_skb(dst);
	EXPECT_EQ(in_use(), start);
}

namespace {
struct test_route {
	// Supplies the destroy callback and the slab cache the entry belongs to; releasing the route
	// uses both.
	struct dst_ops ops = {};
	int destroyed = 0;
	struct dst_entry *dst = nullptr;
};
// The callback receives only the route entry, so the running test publishes its record here. It
// points to a local of that test.
test_route *route_now;
void route_destroy(struct dst_entry *) { route_now->destroyed++; }

int destructor_calls;
void count_destructor(struct sk_buff *) { destructor_calls++; }

struct test_ct_hook_state {
	// Kept across tests, so a test that uses it clears it first.
	int destroyed = 0;
} ct_state;
void ct_destroy(struct nf_conntrack *) { ct_state.destroyed++; }
const struct nf_ct_hook test_ct_hook = {.destroy = ct_destroy};
} // namespace

TEST_F(skbuff, header_copies_count_routes_and_connections)
{
	test_route r;
	route_now = &r;
	r.ops.destroy = route_destroy;
	r.ops.kmem_cachep = kmem_cache_create("test_dst", sizeof(struct dst_entry), 0, 0, nullptr);
	// The test does not free this entry itself. The last route release does, after the grace
	// period, and gives it back to this cache.
	r.dst = (struct dst_entry *)kmem_cache_zalloc(r.ops.kmem_cachep, GFP_KERNEL);
	r.dst->ops = &r.ops;
	rcuref_init(&r.dst->refcnt, 1);
	nf_ct_hook = &test_ct_hook;
	ct_state = {};
	// The alignment keeps the low three address bits zero, because nfct stores a small state value
	// in them beside the pointer.
	alignas(8) struct nf_conntrack ct = {REFCOUNT_INIT(1)};

	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	// The buffer takes over the reference from rcuref_init without adding one, which is why the
	// count is 2, not 3, after the clone.
	skb_dst_set(skb, r.dst);
	// The entry's initial reference passes to the buffer here as well; the 2 goes into the free
	// low bits.
	skb->nfct = (unsigned long)&ct | 2;
	skb->mark = 77;
	skb->destructor = count_destructor;
	destructor_calls = 0;

	struct sk_buff *n = skb_clone(skb, GFP_ATOMIC);
	EXPECT_EQ(rcuref_read(&r.dst->refcnt), 2u);
	EXPECT_EQ(refcount_read(&ct.use), 2u);
	EXPECT_EQ(n->mark, 77u);
	EXPECT_TRUE(n->slow_gro);
	EXPECT_EQ(n->destructor, nullptr) << "the socket's charge stays with the original";
	EXPECT_EQ(n->sk, nullptr);

	// A message head over n: n's length, n as its fragment list, n's header.
	struct sk_buff *m = alloc_skb_for_msg(n);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(skb_frag_list(m), n);
	EXPECT_EQ(m->len, n->len);
	// skb, n and m each hold a reference to the route now.
	EXPECT_EQ(rcuref_read(&r.dst->refcnt), 3u);

	// n hangs in m's fragment list and is freed with it, so there is no separate free for n.
	kfree_skb(m);
	kfree_skb(skb);
	// Only the original carried the destructor, so freeing three heads runs it once.
	EXPECT_EQ(destructor_calls, 1);
	EXPECT_EQ(rcuref_read(&r.dst->refcnt), 0u);
	EXPECT_EQ(r.destroyed, 0) << "a released route lives until the grace period ends";
	EXPECT_EQ(refcount_read(&ct.use), 0u);
	EXPECT_EQ(ct_state.destroyed, 1);
	rcu_test_end_grace_period();
	EXPECT_EQ(r.destroyed, 1);
	// The hook is global. Leaving it set would keep later tests calling this callback, and the
	// test below needs it to be empty.
	nf_ct_hook = nullptr;
	// This has to wait until after the grace period, when the route entry has gone back to the
	// cache.
	kmem_cache_destroy(r.ops.kmem_cachep);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, conntrack_entry_without_a_tracker_warns_each_time)
{
	ktest_expect_warning("net/netfilter/core.cpp:");
	alignas(8) struct nf_conntrack ct = {REFCOUNT_INIT(1)};
	unsigned int warnings = ktest_warning_count();
	nf_conntrack_destroy(&ct);
	nf_conntrack_destroy(&ct);
	// Two calls give two warnings, so this one is not limited to once.
	EXPECT_EQ(ktest_warning_count(), warnings + 2);
}

TEST_F(skbuff, frees_honour_users)
{
	// Freeing null is allowed for both a single buffer and a list.
	kfree_skb_reason(nullptr, DROP_REASON_CONSUMED);
	kfree_skb_list(nullptr);
	struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
	skb_get(skb);
	EXPECT_TRUE(skb_shared(skb));
	kfree_skb(skb);
	// Reading the buffer after a free is valid here only because the second user still holds it.
	EXPECT_EQ(refcount_read(&skb->users), 1u) << "one free of two users";
	EXPECT_EQ(in_use().heads, start.heads + 1);
	consume_skb(skb);
	EXPECT_EQ(in_use(), start);

	// A stolen head goes alone; its data belongs elsewhere now.
	skb = alloc_skb(10, GFP_KERNEL);
	// Saved now, because the head that points to the data is gone after the next call.
	unsigned char *head = skb->head;
	kfree_skb_partial(skb, true);
	EXPECT_EQ(skb_caches_now().small, start.small + 1);
	// The test owns the data at this point and must return it to the cache it came from; a 10-byte
	// request uses the small one.
	kmem_cache_free(skbuff_small_head_cache, head);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, list_frees_bulk_free_sixteen_at_a_time)
{
	struct sk_buff *list = nullptr;
	for (int i = 0; i < 40; i++) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		// Pushed at the front; the remaining pointer starts as null, which ends the chain.
		skb->next = list;
		list = skb;
	}
	// A fast clone in the list goes through the single free; a second user keeps one.
	struct sk_buff *fc = alloc_skb_fclone(64, GFP_KERNEL);
	fc->next = list;
	struct sk_buff *kept = alloc_skb(64, GFP_KERNEL);
	skb_get(kept);
	// The final order is kept, fc, then the 40 plain buffers, so both exceptions are met before
	// any batch fills.
	kept->next = fc;
	bulk.on = true;
	kfree_skb_list_reason(kept, DROP_REASON_NOT_SPECIFIED);
	bulk.on = false;
	// 40 plain heads make two full batches and a rest of 8. The fast clone belongs to another
	// cache and kept is still in use, so neither is counted.
	EXPECT_EQ(bulk.frees, (std::vector<size_t>{16, 16, 8}));
	EXPECT_EQ(refcount_read(&kept->users), 1u);
	kfree_skb(kept);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, napi_head_cache_refills_sixteen_and_flushes_half_at_sixty_four)
{
	skb_test_napi t;
	SoftirqSection softirq;
	// Empty the cache: the next NAPI allocation refills it in one bulk call.
	std::vector<struct sk_buff *> taken;
	// Each build takes one head out of the cache, so the loop ends with it empty.
	while (napi_alloc_cache.skb_count) {
		taken.push_back(napi_build_skb(kmalloc(1024, GFP_ATOMIC), 1024));
		// Building with a size marks the data as a page fragment, but it came from kmalloc.
		// Clearing the mark makes the later free return it to the slab.
		taken.back()->head_frag = 0;
	}
	bulk.on = true;
	struct sk_buff *skb = __napi_alloc_skb(&t.napi, 100, GFP_ATOMIC);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(bulk.allocs, (std::vector<size_t>{16}));
	// Sixteen were fetched and one was handed out at once.
	EXPECT_EQ(napi_alloc_cache.skb_count, 15u);
	napi_consume_skb(skb, 64);
	EXPECT_EQ(napi_alloc_cache.skb_count, 16u);
	for (auto *s : taken)
		kfree_skb(s);
	// kfree_skb returns these heads one at a time and not through the NAPI cache, so no bulk free
	// is recorded.
	EXPECT_EQ(bulk.frees, std::vector<size_t>{});

	// Fill it to 63 with heads from outside; the 64th put returns slots 32-63.
	std::vector<struct sk_buff *> more;
	// alloc_skb takes no heads from the NAPI cache, so its count stays at 16 and the loop makes 48
	// buffers.
	while (napi_alloc_cache.skb_count + more.size() < 64)
		more.push_back(alloc_skb(10, GFP_ATOMIC));
	// All but the last: 16 + 47 = 63, one short of the flush.
	for (size_t i = 0; i + 1 < more.size(); i++)
		napi_consume_skb(more[i], 64);
	EXPECT_EQ(napi_alloc_cache.skb_count, 63u);
	EXPECT_EQ(bulk.frees, std::vector<size_t>{});
	unsigned long heads = skb_caches_now().heads;
	napi_consume_skb(more.back(), 64);
	EXPECT_EQ(bulk.frees, (std::vector<size_t>{32}));
	EXPECT_EQ(napi_alloc_cache.skb_count, 32u);
	// The slab counts cached heads as allocated, so its number falls by the 32 returned in bulk
	// and not by the single put.
	EXPECT_EQ(skb_caches_now().heads, heads - 32);
	bulk.on = false;
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, frees_outside_napi_context)
{
	// Budget 0 in process context frees at once.
	struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
	// Remembered because earlier tests may have left any number of heads in the cache.
	unsigned int cached = napi_alloc_cache.skb_count;
	napi_consume_skb(skb, 0);
	EXPECT_EQ(napi_alloc_cache.skb_count, cached);
	EXPECT_EQ(in_use(), start);

	// With interrupts off it waits for the transmit softirq, which frees into the NAPI cache.
	skb = alloc_skb(10, GFP_KERNEL);
	struct sk_buff *fc = alloc_skb_fclone(10, GFP_KERNEL);
	// Two users, so the interrupt-context free below only drops one and must not queue the buffer.
	struct sk_buff *shared = skb_get(alloc_skb(10, GFP_KERNEL));
	local_irq_disable();
	napi_consume_skb(skb, 0);
	dev_kfree_skb_any_reason(fc, DROP_REASON_NOT_SPECIFIED);
	dev_kfree_skb_irq_reason(shared, DROP_REASON_NOT_SPECIFIED);
	dev_kfree_skb_irq_reason(nullptr, DROP_REASON_NOT_SPECIFIED);
	// Buffers are pushed at the front, so the last one queued is first. The shared buffer and null
	// were not queued, or they would stand before fc.
	EXPECT_EQ(softnet_data.tx_free_list, fc);
	EXPECT_EQ(refcount_read(&shared->users), 1u);
	EXPECT_TRUE(local_softirq_pending() & (1 << NET_TX_SOFTIRQ));
	local_irq_enable();
	// The pending transmit softirq is run here by hand, so the results can be checked right after.
	softirq_run_now();
	EXPECT_EQ(softnet_data.tx_free_list, nullptr);
	EXPECT_EQ(skb_caches_now().fclones, start.fclones);
	// skb alone adds a head, since the fast clone goes to its own cache. If the cache held 63,
	// this put is the 64th and the flush leaves 32.
	EXPECT_EQ(napi_alloc_cache.skb_count, cached == 63 ? 32 : cached + 1) << "a plain head is cached";
	kfree_skb(shared);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, deferred_free_of_a_foreign_head_warns_once_and_frees)
{
	ktest_expect_warning("net/core/skbuff.cpp:");
	// The warning fires once, so earlier marks are cleared to make the count independent of test
	// order.
	bug_clear_once_marks();
	unsigned int warnings = ktest_warning_count();
	for (int i = 0; i < 2; i++) {
		struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
		// Makes the head look as if another CPU had allocated it; the test itself runs on CPU 0,
		// as checked below.
		skb->alloc_cpu = 1;
		skb_attempt_defer_free(skb);
	}
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
	EXPECT_EQ(skb->alloc_cpu, 0);
	skb_attempt_defer_free(skb);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, stolen_heads_and_stateless_frees)
{
	ktest_expect_warning("net/core/skbuff.cpp:");
	SoftirqSection softirq;
	// GRO took the data: the head's state goes, the head is cached.
	struct sk_buff *skb = alloc_skb(10, GFP_ATOMIC);
	// The freed head no longer leads to its data, so the address is kept for the test to free
	// later.
	unsigned char *head = skb->head;
	skb->destructor = count_destructor;
	destructor_calls = 0;
	// This flag tells the stolen-head free that there is state to release. Without it the
	// destructor and the extension would be passed over.
	skb->slow_gro = 1;
	skb_ext_add(skb, SKB_EXT_MPTCP);
	unsigned int cached = napi_alloc_cache.skb_count;
	napi_skb_free_stolen_head(skb);
	EXPECT_EQ(destructor_calls, 1);
	EXPECT_EQ(napi_alloc_cache.skb_count, cached + 1);
	EXPECT_EQ(skb_caches_now().ext, start.ext);
	kmem_cache_free(skbuff_small_head_cache, head);

	// A socket without a destructor cannot be let go.
	skb = alloc_skb(10, GFP_ATOMIC);
	skb->slow_gro = 1;
	// Any non-null value serves, so the buffer's own address stands in for a socket.
	skb->sk = (struct sock *)skb;
	EXPECT_TRUE(ktest_catch_panic([&] { napi_skb_free_stolen_head(skb); }));
	// The panic stopped the free before the head was released, so the test still owns it and
	// undoes the fake state before freeing it normally.
	skb->sk = nullptr;
	skb->slow_gro = 0;
	kfree_skb(skb);

	// State already released by the caller: only the data and the head go.
	skb = alloc_skb(10, GFP_ATOMIC);
	skb->destructor = count_destructor;
	skb_free_stateless(skb);
	// Still 1 from the stolen head above: the stateless free does not run the destructor.
	EXPECT_EQ(destructor_calls, 1);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, napi_frags_buffer_is_made_and_freed_again)
{
	skb_test_napi t;
	SoftirqSection softirq;
	struct sk_buff *skb = napi_get_frags(&t.napi);
	ASSERT_NE(skb, nullptr);
	// The buffer stays in frag_skb until it is used or dropped, so a second call allocates
	// nothing.
	EXPECT_EQ(napi_get_frags(&t.napi), skb) << "the buffer is reused";
	EXPECT_EQ(skb->napi_id, 7u);
	EXPECT_GE(skb_tailroom(skb), 304);
	// Drops the unused buffer and clears frag_skb, which leaves nothing allocated behind.
	napi_frags_check(&t.napi);
	EXPECT_EQ(t.napi.frag_skb, nullptr);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, fragments_and_fragment_lists_go_with_the_data)
{
	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	struct page *p1 = skb_test_add_frag(skb, 3000, 0, 1);
	struct page *p2 = skb_test_add_frag(skb, 6000, 1, 2);
	// The test's own references keep the pages alive, so their counts can still be read after the
	// buffer has let them go.
	get_page(p1);
	get_page(p2);
	struct sk_buff *chained = alloc_skb(100, GFP_KERNEL);
	skb_put(chained, 50);
	skb_shinfo(skb)->frag_list = chained;
	// The list was linked by hand, so both the total and the non-linear length must grow by the 50
	// chained bytes.
	skb->len += 50;
	skb->data_len += 50;
	EXPECT_EQ(skb_tailroom(skb), 0) << "a non-linear buffer has no tail room";
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	kfree_skb(skb);
	EXPECT_EQ(page_ref_count(p1), 2) << "the clone still holds the fragments";
	// The last data reference puts the fragments and frees the chained buffer too, so chained
	// needs no free of its own.
	kfree_skb(clone);
	EXPECT_EQ(page_ref_count(p1), 1);
	EXPECT_EQ(page_ref_count(p2), 1);
	put_page(p1);
	put_page(p2);
	EXPECT_EQ(in_use(), start);
}

namespace {
struct test_pool {
	struct page_pool pool = {};
	skb_test_napi t;
	test_pool()
	{
		// Ties the pool to this object's own NAPI instance. The pointer leads into the object
		// itself, so a test_pool must not be copied or moved.
		pool.params.napi = &t.napi;
		refcount_set(&pool.user_count, 1);
	}
	struct page *page()
	{
		struct page *p = alloc_page(GFP_KERNEL);
		// The signature together with pp is how the free path recognises a pool page and finds its
		// pool.
		p->pp_magic |= PP_SIGNATURE;
		p->pp = &pool;
		// One fragment uses the page, so the first release is also the last.
		p->pp_frag_count = 1;
		pool.hold_count++;
		return p;
	}
};
} // namespace

TEST_F(skbuff, page_pool_pages_return_to_their_pool)
{
	test_pool tp;
	// A fragment freed in NAPI context goes back into the pool's cache.
	{
		SoftirqSection softirq;
		struct sk_buff *skb = alloc_skb(100, GFP_ATOMIC);
		struct page *page = tp.page();
		skb_frag_fill(&skb_shinfo(skb)->frags[0], page, 0, 1000);
		skb_shinfo(skb)->nr_frags = 1;
		// Without this flag the free path would simply put the page instead of looking for its
		// pool.
		skb->pp_recycle = 1;
		napi_consume_skb(skb, 64);
		ASSERT_EQ(tp.pool.cache.count, 1u);
		EXPECT_EQ(tp.pool.cache.pages[0], page);
		// The pool keeps the page's reference while it rests in the cache.
		EXPECT_EQ(page_ref_count(page), 1);
	}
	// Outside it, or with another user of the page, the page leaves the pool.
	struct page *page = tp.page();
	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	skb_frag_fill(&skb_shinfo(skb)->frags[0], page, 0, 1000);
	skb_shinfo(skb)->nr_frags = 1;
	skb->pp_recycle = 1;
	kfree_skb(skb);
	// Released rather than cached: there is no softirq section here, so direct return to the
	// pool's cache is not allowed.
	EXPECT_EQ(atomic_read(&tp.pool.release_count), 1);
	EXPECT_EQ(tp.pool.cache.count, 1u);
	EXPECT_EQ(page_ref_count(page), 0);

	// A page shared by two fragments goes back with the second; a plain page is put.
	page = tp.page();
	// Two fragments will release the page: the first only lowers the count to 1 and the second
	// hands the page back.
	page->pp_frag_count = 2;
	struct page *plain = alloc_page(GFP_KERNEL);
	{
		SoftirqSection softirq;
		skb = alloc_skb(100, GFP_ATOMIC);
		skb_frag_fill(&skb_shinfo(skb)->frags[0], page, 0, 1000);
		skb_frag_fill(&skb_shinfo(skb)->frags[1], page, 1000, 1000);
		// Carries no signature, so it is told apart page by page even though the buffer as a whole
		// is marked for recycling.
		skb_frag_fill(&skb_shinfo(skb)->frags[2], plain, 0, 1000);
		skb_shinfo(skb)->nr_frags = 3;
		skb->pp_recycle = 1;
		napi_consume_skb(skb, 64);
	}
	EXPECT_EQ(tp.pool.cache.count, 2u);
	EXPECT_EQ(tp.pool.cache.pages[1], page);
	EXPECT_EQ(page->pp_frag_count, 1) << "ready for its next life";
	EXPECT_EQ(page_ref_count(page), 1);
	EXPECT_EQ(page_ref_count(plain), 0) << "a page outside any pool is put";
	for (unsigned int i = 0; i < tp.pool.cache.count; i++) {
		// The pool is a local that is not torn down by a call, so the test frees the cached pages
		// itself. The marks come off first, so that the next owner's page is not taken for a pool
		// page.
		tp.pool.cache.pages[i]->pp_magic = 0;
		tp.pool.cache.pages[i]->pp = nullptr;
		put_page(tp.pool.cache.pages[i]);
	}
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, queues_keep_order_under_their_lock)
{
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
	EXPECT_EQ(skb_dequeue(&q), nullptr);
	EXPECT_EQ(skb_dequeue_tail(&q), nullptr);
	struct sk_buff *a = alloc_skb(1, GFP_KERNEL), *b = alloc_skb(1, GFP_KERNEL), *c = alloc_skb(1, GFP_KERNEL),
		       *d = alloc_skb(1, GFP_KERNEL);
	skb_queue_tail(&q, b);
	skb_queue_head(&q, a);
	skb_queue_tail(&q, d);
	// Inserts c after b. The queue grows as b, then a b, then a b d, and now a b c d.
	skb_append(b, c, &q);
	EXPECT_EQ(skb_queue_len(&q), 4u);
	std::vector<struct sk_buff *> order;
	// The list is circular through the queue head, so the walk ends when it comes back to the
	// head, not at null.
	for (struct sk_buff *s = skb_peek(&q); s != (struct sk_buff *)&q; s = s->next)
		order.push_back(s);
	EXPECT_EQ(order, (std::vector<struct sk_buff *>{a, b, c, d}));
	skb_unlink(b, &q);
	EXPECT_EQ(b->next, nullptr);
	EXPECT_EQ(skb_dequeue_tail(&q), d);
	EXPECT_EQ(skb_dequeue(&q), a);
	EXPECT_EQ(skb_queue_len(&q), 1u);
	// Unlinking and dequeuing hand the buffers to the caller, so these three are freed here; c is
	// still queued.
	kfree_skb(a);
	kfree_skb(b);
	kfree_skb(d);
	// The queue calls take the lock with interrupts off and must put the earlier state back.
	EXPECT_FALSE(irqs_disabled());
	skb_queue_tail(&q, alloc_skb(1, GFP_KERNEL));
	// Frees the two buffers left, c and the one just added.
	skb_queue_purge(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, tree_purge_returns_the_summed_true_size)
{
	struct rb_root root = {};
	unsigned int expected = 0;
	std::map<unsigned int, struct sk_buff *> keys;
	for (unsigned int size : {100u, 2000u, 500u}) {
		struct sk_buff *skb = alloc_skb(size, GFP_KERNEL);
		skb->priority = size;
		// By the size rules above: 100 gives 320 + 448 = 768, 2000 gives 3840 + 448 = 4288 and 500
		// gives 768 + 448 = 1216, together 6272.
		expected += skb->truesize;
		// link points to the slot where the node will hang and parent to the node that owns the
		// slot. The red-black tree leaves this search to its users, so the test orders by priority
		// itself.
		struct rb_node **link = &root.node, *parent = nullptr;
		while (*link) {
			parent = *link;
			link = rb_entry(parent, struct sk_buff, rbnode)->priority < size ? &parent->right : &parent->left;
		}
		rb_link_node(&skb->rbnode, parent, link);
		rb_insert_color(&skb->rbnode, &root);
	}
	EXPECT_EQ(skb_rbtree_purge(&root), expected);
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	EXPECT_EQ(skb_rbtree_purge(&root), 0u);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, writing_past_the_area_stops_the_system)
{
	ktest_expect_warning("net/core/skbuff.cpp:");
	struct net_device dev = {};
	strscpy(dev.name, "eth7", sizeof(dev.name));
	// An empty request still gets 320 usable bytes, so putting 321 goes exactly one byte too far.
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	skb->dev = &dev;
	KlogCapture log;
	EXPECT_TRUE(ktest_catch_panic([&] { skb_put(skb, 321); }));
	EXPECT_TRUE(log.contains("skbuff: skb_over_panic: text:")) << log.joined();
	EXPECT_TRUE(log.contains(" put:321 ")) << log.joined();
	EXPECT_TRUE(log.contains("dev:eth7")) << log.joined();
	// skb_put had moved tail and len before it found the overrun, so they are set back before the
	// buffer is freed.
	skb->tail = skb->data;
	skb->len = 0;
	kfree_skb(skb);
}

namespace {
// A zerocopy record whose callback counts its runs and drops a reference, as a sender's would.
struct test_ubuf {
	// Must stay the first member: the callback receives a pointer to it and casts that to the
	// whole record.
	struct ubuf_info ubuf = {};
	// One entry for each completion; the value is false when the data was copied and true
	// otherwise.
	std::vector<bool> runs;
	test_ubuf(u8 flags)
	{
		ubuf.callback = [](struct sk_buff *, struct ubuf_info *u, bool success) {
			auto *t = (test_ubuf *)u;
			t->runs.push_back(success);
			(void)refcount_dec_and_test(&u->refcnt);
		};
		// This first reference belongs to the test. Buffers add and drop their own, so a final
		// count of 1 shows that they balanced.
		refcount_set(&ubuf.refcnt, 1);
		ubuf.flags = flags;
	}
};
static_assert(offsetof(test_ubuf, ubuf) == 0);

// A buffer whose 17 fragments (order-1 pages) hold total bytes of a known pattern.
struct sk_buff *user_frag_buffer(unsigned int total, std::vector<struct page *> &pages)
{
	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	unsigned int each = total / SKB_MAX_FRAGS;
	for (unsigned int i = 0; i < SKB_MAX_FRAGS; i++) {
		// The last fragment takes what the division leaves over: 100000 / 17 = 5882, and 100000 -
		// 16 * 5882 = 5888. Both fit the 8192 bytes of an order-1 page.
		unsigned int len = i + 1 < SKB_MAX_FRAGS ? each : total - each * (SKB_MAX_FRAGS - 1);
		struct page *p = skb_test_add_frag(skb, len, 1, 0);
		// The pattern depends on the fragment and the position, so swapped or shifted pieces show
		// in a comparison.
		for (unsigned int b = 0; b < len; b++)
			((u8 *)page_address(p))[b] = (u8)(i * 31 + b);
		// One more reference for the test, which the caller gives back through put_pages.
		get_page(p);
		pages.push_back(p);
	}
	return skb;
}
// Joins the fragments in order, so contents can be compared even when the pieces are cut
// differently.
std::vector<u8> frag_bytes(struct sk_buff *skb)
{
	std::vector<u8> out;
	struct skb_shared_info *sh = skb_shinfo(skb);
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		const u8 *p = (const u8 *)page_address(sh->frags[i].page) + sh->frags[i].offset;
		out.insert(out.end(), p, p + sh->frags[i].len);
	}
	return out;
}
void put_pages(std::vector<struct page *> &pages)
{
	for (auto *p : pages) {
		// Call this only once the buffers have dropped the pages; the one reference left is the
		// one from user_frag_buffer.
		EXPECT_EQ(page_ref_count(p), 1) << "the buffer let its user pages go";
		put_page(p);
	}
}
} // namespace

TEST_F(skbuff, copying_user_pages_picks_the_order_that_seventeen_fragments_hold)
{
	test_ubuf u(SKB_ZC_PRESENT | SKB_ZC_USER_SHARED);
	std::vector<struct page *> pages;
	struct sk_buff *skb = user_frag_buffer(100000, pages);
	skb_zcopy_attach(skb, &u.ubuf);
	EXPECT_EQ(refcount_read(&u.ubuf.refcnt), 2u);
	EXPECT_EQ(skb_shinfo(skb)->flags, SKB_ZC_PRESENT | SKB_ZC_USER_SHARED);
	std::vector<u8> before = frag_bytes(skb);

	ASSERT_EQ(skb_copy_ubufs(skb, GFP_KERNEL), 0);
	struct skb_shared_info *sh = skb_shinfo(skb);
	// Seventeen 4 KiB pages hold only 69632 bytes, so the order goes up to 1. Then 100000 / 8192
	// rounds up to 13, with 1696 bytes in the last page.
	EXPECT_EQ(sh->nr_frags, 13) << "100000 bytes in 8 KiB pages";
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		EXPECT_EQ(compound_order(sh->frags[i].page), 1u);
		EXPECT_EQ(sh->frags[i].offset, 0u);
		EXPECT_EQ(sh->frags[i].len, i < 12 ? 8192u : 100000u - 12 * 8192u);
	}
	EXPECT_EQ(frag_bytes(skb), before);
	EXPECT_EQ(u.runs, std::vector<bool>{false}) << "one completion, telling the data was copied";
	EXPECT_EQ(skb_zcopy(skb), nullptr);
	EXPECT_EQ(sh->flags, 0);
	// Comes before the buffer is freed on purpose: the copy alone must have released the user
	// pages.
	put_pages(pages);
	kfree_skb(skb);
	EXPECT_EQ(u.runs.size(), 1u) << "no record left to complete";
	EXPECT_EQ(in_use(), start);

	// A shared buffer cannot be made private.
	skb = alloc_skb(10, GFP_KERNEL);
	skb_get(skb);
	EXPECT_EQ(skb_copy_ubufs(skb, GFP_KERNEL), -EINVAL);
	kfree_skb(skb);
	kfree_skb(skb);
	// Without memory nothing changes.
	test_ubuf v(SKB_ZC_PRESENT);
	pages.clear();
	skb = user_frag_buffer(20000, pages);
	skb_zcopy_attach(skb, &v.ubuf);
	{
		// 20000 bytes need five 4 KiB pages, so a failure at the third allocation comes before the
		// copy can be complete.
		auto fail = ScopedAllocFailure::nth(3);
		EXPECT_EQ(skb_copy_ubufs(skb, GFP_KERNEL), -ENOMEM);
	}
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 17);
	EXPECT_EQ(skb_zcopy(skb), &v.ubuf);
	kfree_skb(skb);
	EXPECT_EQ(v.runs, std::vector<bool>{true}) << "the last data reference completes the record";
	put_pages(pages);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, clones_share_or_copy_user_pages_as_the_record_says)
{
	// Do not orphan: the clone shares the data area and the record with it.
	test_ubuf shared(SKB_ZC_PRESENT | SKB_ZC_USER_SHARED | SKB_ZC_DONT_ORPHAN);
	std::vector<struct page *> pages;
	struct sk_buff *skb = user_frag_buffer(30000, pages);
	skb_zcopy_attach(skb, &shared.ubuf);
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	ASSERT_NE(clone, nullptr);
	// The record is kept in the shared data area, so both heads see it without a second reference.
	EXPECT_EQ(skb_zcopy(clone), &shared.ubuf);
	EXPECT_EQ(skb_shinfo(clone)->frags[0].page, pages[0]);
	EXPECT_TRUE(shared.runs.empty());

	// Making the original private copies its pages; the clone keeps the user's.
	std::vector<u8> bytes = frag_bytes(skb);
	// The data is shared with the clone, so the original first gets an area of its own and then
	// replaces its pages.
	ASSERT_EQ(skb_copy_ubufs(skb, GFP_KERNEL), 0);
	EXPECT_FALSE(skb_cloned(skb));
	EXPECT_NE(skb->head, clone->head);
	EXPECT_EQ(frag_bytes(skb), bytes);
	EXPECT_EQ(skb_zcopy(skb), nullptr);
	EXPECT_EQ(skb_zcopy(clone), &shared.ubuf);
	EXPECT_EQ(skb_shinfo(clone)->frags[0].page, pages[0]);
	// The original's reference completes as copied; the clone's is still open and completes with
	// true when it is freed.
	EXPECT_EQ(shared.runs, std::vector<bool>{false});
	kfree_skb(skb);
	EXPECT_EQ(page_ref_count(pages[0]), 2) << "the clone's area still holds the user pages";
	kfree_skb(clone);
	EXPECT_EQ(shared.runs, (std::vector<bool>{false, true}));
	EXPECT_EQ(refcount_read(&shared.ubuf.refcnt), 1u) << "every reference taken went again";
	put_pages(pages);

	// Otherwise cloning copies the user pages first, and the clone has none.
	test_ubuf orphan(SKB_ZC_PRESENT | SKB_ZC_USER_SHARED);
	pages.clear();
	skb = user_frag_buffer(30000, pages);
	skb_zcopy_attach(skb, &orphan.ubuf);
	clone = skb_clone(skb, GFP_ATOMIC);
	ASSERT_NE(clone, nullptr);
	EXPECT_EQ(orphan.runs, std::vector<bool>{false});
	EXPECT_EQ(skb_zcopy(clone), nullptr);
	EXPECT_NE(skb_shinfo(clone)->frags[0].page, pages[0]);
	// Both buffers are still alive here, which shows that they share the copied pages and hold
	// none of the user's.
	put_pages(pages);
	kfree_skb(clone);
	kfree_skb(skb);
	EXPECT_EQ(in_use(), start);
}

TEST_F(skbuff, zerocopy_records_between_buffers)
{
	ktest_expect_warning("net/core/skbuff.cpp:");
	test_ubuf a(SKB_ZC_PRESENT | SKB_ZC_DONT_ORPHAN), b(SKB_ZC_PRESENT | SKB_ZC_DONT_ORPHAN);
	struct sk_buff *src = alloc_skb(10, GFP_KERNEL), *dst = alloc_skb(10, GFP_KERNEL);
	EXPECT_EQ(skb_zerocopy_clone(dst, src, GFP_ATOMIC), 0) << "nothing to share";
	skb_zcopy_attach(src, &a.ubuf);
	EXPECT_EQ(skb_zerocopy_clone(dst, src, GFP_ATOMIC), 0);
	EXPECT_EQ(skb_zcopy(dst), &a.ubuf);
	// The test, src and dst hold one reference each.
	EXPECT_EQ(refcount_read(&a.ubuf.refcnt), 3u);
	EXPECT_EQ(skb_zerocopy_clone(dst, src, GFP_ATOMIC), 0) << "the same record again";
	EXPECT_EQ(refcount_read(&a.ubuf.refcnt), 3u);
	skb_zcopy_attach(dst, &b.ubuf);
	EXPECT_EQ(skb_zcopy(dst), &a.ubuf) << "a buffer keeps its first record";
	EXPECT_EQ(refcount_read(&b.ubuf.refcnt), 1u);

	// A target with a record of its own: without an allocation flag it is refused.
	struct sk_buff *other = alloc_skb(10, GFP_KERNEL);
	skb_zcopy_attach(other, &b.ubuf);
	// The warning for a missing allocation flag fires once, so its mark is cleared before
	// counting.
	bug_clear_once_marks();
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(skb_zerocopy_clone(other, src, 0), -ENOMEM);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	// With one its own user pages are copied (it has none) and it takes the source's record.
	EXPECT_EQ(skb_zerocopy_clone(other, src, GFP_ATOMIC), 0);
	EXPECT_EQ(b.runs, std::vector<bool>{false});
	EXPECT_EQ(skb_zcopy(other), &a.ubuf);

	// A transmit error completes the record as sent; managed references become the buffer's.
	struct page *page = alloc_page(GFP_KERNEL);
	skb_frag_fill(&skb_shinfo(src)->frags[0], page, 0, 100);
	skb_shinfo(src)->nr_frags = 1;
	// While this flag is set the page references belong to the record's owner. The buffer must
	// take its own before it lets the record go.
	skb_shinfo(src)->flags |= SKB_ZC_MANAGED;
	skb_tx_error(src);
	skb_tx_error(nullptr);
	// One reference is the test's and one was just taken for the buffer.
	EXPECT_EQ(page_ref_count(page), 2);
	EXPECT_EQ(a.runs, std::vector<bool>{true});
	EXPECT_EQ(skb_shinfo(src)->flags, 0);
	kfree_skb(src);
	EXPECT_EQ(page_ref_count(page), 1);
	put_page(page);
	kfree_skb(dst);
	kfree_skb(other);
	// The first entry is the transmit error on src; the other two come from freeing dst and other,
	// which shared the record.
	EXPECT_EQ(a.runs, (std::vector<bool>{true, true, true}));
	EXPECT_EQ(refcount_read(&a.ubuf.refcnt), 1u);

	// Fragments the record's owner manages are not put by the buffer.
	test_ubuf m(SKB_ZC_PRESENT | SKB_ZC_MANAGED);
	struct sk_buff *skb = alloc_skb(10, GFP_KERNEL);
	page = alloc_page(GFP_KERNEL);
	skb_frag_fill(&skb_shinfo(skb)->frags[0], page, 0, 100);
	skb_shinfo(skb)->nr_frags = 1;
	skb_zcopy_attach(skb, &m.ubuf);
	// Completes the record but leaves the page alone, so the count of 1 below is the test's own
	// reference.
	kfree_skb(skb);
	EXPECT_EQ(m.runs, std::vector<bool>{true});
	EXPECT_EQ(page_ref_count(page), 1);
	put_page(page);
	EXPECT_EQ(in_use(), start);
}
