// The in-memory records: reference blocks and space accounting, the
// inode-cache hash, the fragment tree with its page-sharing marks, the
// directory-entry list and the accounting check's bug site.
#include <memory>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/dcache.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include "../../../fs/jffs2/records.h"
#include "support/kwarn.h"

namespace {

// Two blocks of this size make the mount's total 0x20000, the figure quoted in the accounting
// messages further down.
constexpr u32 kSector = 0x10000;
constexpr int kBlocks = 2;
// Inode numbers a multiple of 8 apart share a bucket, so 1, 9 and 17 all land in bucket 1.
constexpr int kBuckets = 8;

// Each test runs on a mount built by hand in SetUp. The slab caches are made once for the suite,
// and the count of live slab objects must be the same after a test as before it, so a test has to
// free every record that TearDown cannot reach.
struct jffs2_records : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		ASSERT_EQ(jffs2_create_slab_caches(), 0);
	}
	static void TearDownTestSuite() { jffs2_destroy_slab_caches(); }

	// A mount of two erased blocks, not scanning: the lists are live.
	std::unique_ptr<jffs2_sb_info> c_holder = std::make_unique<jffs2_sb_info>();
	jffs2_sb_info *c = c_holder.get();
	jffs2_eraseblock blocks[kBlocks] = {};
	jffs2_inode_cache *buckets[kBuckets] = {};
	jffs2_inode_cache owner = {};
	jffs2_inode_info f = {};
	unsigned long live = 0;

	void SetUp() override
	{
		// The baseline is taken before the test allocates its first record; taken later, it would
		// hide a leak.
		live = ktest_slab_live_objects();
		memset((void *)c, 0, sizeof(*c));
		c->sector_size = kSector;
		c->nr_blocks = kBlocks;
		// The mount's free size must equal the sum of the blocks' free sizes set below, and the
		// counters must add up to the flash size, or the accounting check stops the test.
		c->flash_size = c->free_size = kSector * kBlocks;
		c->blocks = blocks;
		c->inocache_hashsize = kBuckets;
		c->inocache_list = buckets;
		init_waitqueue_head(&c->inocache_wq);
		for (auto *l : {&c->clean_list, &c->very_dirty_list, &c->dirty_list, &c->erasable_list,
				&c->erasable_pending_wbuf_list, &c->erase_pending_list, &c->bad_used_list})
			INIT_LIST_HEAD(l);
		// Block 1 starts at 0x10000, so its first node has to be linked at that offset and not at
		// 0. Both blocks are filed on a list because obsoleting a node can move its block from one
		// list to another.
		for (int i = 0; i < kBlocks; i++) {
			blocks[i].offset = i * kSector;
			blocks[i].free_size = kSector;
			list_add_tail(&blocks[i].list, &c->clean_list);
		}
		c->nextblock = nullptr;
		// An inode's chain of references ends at the inode cache itself, not at null. An empty
		// chain therefore points back at its owner.
		owner.nodes = (jffs2_raw_node_ref *)&owner;
		owner.ino = 5;
		f.fragtree = RB_ROOT;
	}
	void TearDown() override
	{
		// With a null mount this frees the fragments and their nodes but leaves the references
		// unmarked. The references are freed next, block by block, and the live count is compared
		// only after both.
		jffs2_kill_fragtree(&f.fragtree, nullptr);
		jffs2_free_raw_node_refs(c);
		EXPECT_EQ(ktest_slab_live_objects(), live) << "records left behind";
	}

	// A node of len bytes at the write position of block b.
	jffs2_raw_node_ref *link(int b, u32 len, u32 state = REF_PRISTINE, jffs2_inode_cache *ic = nullptr)
	{
		jffs2_eraseblock *jeb = &blocks[b];
		// Linking takes a slot that was set aside beforehand; without one it stops at a bug site.
		EXPECT_EQ(jffs2_prealloc_raw_node_refs(c, jeb, 1), 0);
		// The state sits in the low bits of the offset, so every len passed here must be a
		// multiple of 4 to keep those bits of the next write position clear.
		return jffs2_link_node_ref(c, jeb, jffs2_write_pos(c, jeb) | state, len, ic);
	}
	// A data node of the file for bytes [ofs, ofs + size), written in state pristine.
	jffs2_full_dnode *dnode(u32 ofs, u32 size)
	{
		auto *fn = jffs2_alloc_full_dnode();
		// The space on flash is the 68-byte inode header plus the data, padded to 4: a size of 10
		// takes 78 bytes, padded to 80. The nodes all go to block 0.
		fn->raw = link(0, PAD(68 + size), REF_PRISTINE, &owner);
		fn->ofs = ofs;
		fn->size = size;
		// Adding the node to the tree counts its fragments up from here: 1 after a plain add, 2
		// once a later node splits it.
		fn->frags = 0;
		return fn;
	}
	// The tree takes the node over and frees it when its last fragment goes. A test that covers or
	// cuts away a node must save its raw pointer first and not touch the node again.
	jffs2_full_dnode *add(u32 ofs, u32 size)
	{
		jffs2_full_dnode *fn = dnode(ofs, size);
		EXPECT_EQ(jffs2_add_full_dnode_to_inode(c, &f, fn), 0);
		return fn;
	}
	// One fragment as the tests compare it. A null node stands for a hole; the default comparison
	// lets a whole tree be checked against a literal list.
	struct frag_view {
		u32 ofs, size;
		jffs2_full_dnode *node;
		bool operator==(const frag_view &) const = default;
	};
	std::vector<frag_view> frags()
	{
		std::vector<frag_view> v;
		for (auto *fr = jffs2_frag_first(&f.fragtree); fr; fr = jffs2_frag_next(fr))
			v.push_back({fr->ofs, fr->size, fr->node});
		return v;
	}
};

// A reference block has 30 slots for references and one more that links to the next block, so the
// 31st reference is the first to need a second block.
TEST_F(jffs2_records, thirty_one_references_take_two_blocks)
{
	jffs2_eraseblock *jeb = &blocks[0];
	// All 31 slots are set aside at once; each link below uses one, which brings allocated_refs
	// from 31 down to 0.
	ASSERT_EQ(jffs2_prealloc_raw_node_refs(c, jeb, 31), 0);
	EXPECT_EQ(jeb->allocated_refs, 31u);
	std::vector<jffs2_raw_node_ref *> refs;
	for (int i = 0; i < 31; i++)
		refs.push_back(jffs2_link_node_ref(c, jeb, jffs2_write_pos(c, jeb) | REF_NORMAL, 16, &owner));
	EXPECT_EQ(jeb->allocated_refs, 0u);

	jffs2_raw_node_ref *first = jeb->first_node;
	EXPECT_EQ(first, refs[0]);
	for (int i = 0; i < 30; i++)
		EXPECT_EQ(refs[i], first + i);
	// The link slot is told apart by its flash_offset value, and its next_in_ino holds the address
	// of the next reference block instead of a chain pointer.
	EXPECT_EQ(first[30].flash_offset, REF_LINK_NODE);
	EXPECT_EQ(first[30].next_in_ino, refs[30]) << "the 31st is slot 0 of the linked block";
	EXPECT_EQ(jeb->last_node, refs[30]);

	// The block's sequence in flash order; lengths derived from the next offset.
	int n = 0;
	for (auto *r = first; r; r = jffs2_ref_successor(r), n++) {
		EXPECT_EQ(jffs2_ref_ofs(r), 16u * n);
		EXPECT_EQ(jffs2_ref_state(r), (u32)REF_NORMAL);
		// The length must come out the same with the block given or with null, where it has to be
		// found from the reference. The last reference has no successor: its 16 is the distance to
		// the write position, 496 - 480.
		EXPECT_EQ(ref_totlen(c, n % 2 ? jeb : nullptr, r), 16u);
	}
	EXPECT_EQ(n, 31);
	// The owner's chain is newest first and ends at the owner.
	EXPECT_EQ(owner.nodes, refs[30]);
	// The first reference linked found an empty chain, so it took over the pointer back to the
	// owner.
	EXPECT_EQ(refs[0]->next_in_ino, (jffs2_raw_node_ref *)&owner);
	EXPECT_EQ(jeb->used_size, 31u * 16);
	EXPECT_EQ(c->used_size, 31u * 16);
	EXPECT_EQ(jeb->free_size, kSector - 31 * 16);
}

TEST_F(jffs2_records, each_state_counts_in_its_counter)
{
	link(0, 12, REF_UNCHECKED);
	link(0, 20, REF_OBSOLETE);
	link(0, 32, REF_PRISTINE);
	link(0, 64, REF_NORMAL);
	EXPECT_EQ(blocks[0].unchecked_size, 12u);
	EXPECT_EQ(blocks[0].dirty_size, 20u);
	// Pristine and normal nodes both count as used: 32 + 64.
	EXPECT_EQ(blocks[0].used_size, 96u);
	// The three counters take 12 + 20 + 96 = 128 bytes, exactly what left the free size.
	EXPECT_EQ(c->unchecked_size + c->dirty_size + c->used_size, 128u);
	EXPECT_EQ(c->free_size, 2 * kSector - 128);
	jffs2_dbg_acct_sanity_check(c, &blocks[0]);
}

TEST_F(jffs2_records, linking_breaks_stop_at_bug_sites)
{
	ktest_expect_warning("fs/jffs2/records.cpp:");
	KlogCapture log;
	std::string msg;
	// Without a preallocated slot.
	EXPECT_TRUE(ktest_catch_panic([&] { jffs2_link_node_ref(c, &blocks[0], 0, 12, nullptr); }, &msg));
	// Anywhere but the write position.
	link(0, 12);
	// The slot is provided so that the next call gets past the slot check and fails on its offset:
	// the write position is 12, and 16 would leave a gap of 4 bytes.
	ASSERT_EQ(jffs2_prealloc_raw_node_refs(c, &blocks[0], 1), 0);
	EXPECT_TRUE(ktest_catch_panic([&] { jffs2_link_node_ref(c, &blocks[0], 16 | REF_NORMAL, 8, nullptr); }));
	EXPECT_TRUE(log.contains("jffs2: error: ("));
	EXPECT_TRUE(log.contains(") jffs2_link_node_ref: Adding new ref "));
	EXPECT_TRUE(log.contains(" at (0x00000010-0x00000018) not immediately after previous (0x00000000-0x0000000c)"));
	// The first node of a block must start it.
	ASSERT_EQ(jffs2_prealloc_raw_node_refs(c, &blocks[1], 1), 0);
	EXPECT_TRUE(ktest_catch_panic([&] { jffs2_link_node_ref(c, &blocks[1], (kSector + 4) | REF_NORMAL, 8, nullptr); }));
	// The slots of the panicking calls are filled: let TearDown free the blocks only.
	blocks[1].first_node = nullptr;
}

TEST_F(jffs2_records, dirty_space_at_the_write_position)
{
	ktest_expect_warning("fs/jffs2/records.cpp:");
	// Zero bytes of dirt succeed without a preallocated slot and create no reference.
	EXPECT_EQ(jffs2_scan_dirty_space(c, &blocks[0], 0), 0);
	EXPECT_EQ(blocks[0].first_node, nullptr);
	ASSERT_EQ(jffs2_prealloc_raw_node_refs(c, &blocks[0], 1), 0);
	EXPECT_EQ(jffs2_scan_dirty_space(c, &blocks[0], 40), 0);
	jffs2_raw_node_ref *dirt = blocks[0].last_node;
	EXPECT_TRUE(jffs2_ref_is_obsolete(dirt));
	// Dirty space belongs to no inode, so its reference is on no chain.
	EXPECT_EQ(dirt->next_in_ino, nullptr);
	// The obsolete node at the write position grows; no new reference.
	EXPECT_EQ(jffs2_scan_dirty_space(c, &blocks[0], 24), 0);
	EXPECT_EQ(blocks[0].last_node, dirt);
	// The 40 bytes and the 24 added to them are one reference now. Only one slot was set aside,
	// and the first call had used it.
	EXPECT_EQ(ref_totlen(c, &blocks[0], dirt), 64u);
	EXPECT_EQ(blocks[0].dirty_size, 64u);
	EXPECT_EQ(c->dirty_size, 64u);

	KlogCapture log;
	// 64 bytes are already dirty, so 0x10000 - 0x40 = 0xffc0 are free and a whole sector no longer
	// fits.
	EXPECT_TRUE(ktest_catch_panic([&] { jffs2_scan_dirty_space(c, &blocks[0], kSector); }));
	EXPECT_TRUE(log.contains("jffs2: Dirty space 0x10000 larger then free_size 0xffc0 (wasted 0x0)"));
}

TEST_F(jffs2_records, broken_totals_print_eeep_and_stop)
{
	ktest_expect_warning("fs/jffs2/accounting.cpp:");
	// Each case spoils one counter, picked by whichever member pointer is not null, and lists the
	// two lines the check must print before it stops.
	struct {
		const char *what;
		u32 jffs2_eraseblock::*block_field;
		u32 jffs2_sb_info::*mount_field;
		std::vector<std::string> lines;
	} cases[] = {
		{"a block's counter", &jffs2_eraseblock::dirty_size, nullptr,
		 {"eeep, space accounting for block at 0x00010000 is screwed.",
		  "free 0x010000 + dirty 0x000004 + used 0x000000 + wasted 0x000000 + unchecked 0x000000 != total 0x010000."}},
		{"the mount's counter", nullptr, &jffs2_sb_info::bad_size,
		 {"eeep, space accounting superblock info is screwed.",
		  "free 0x020000 + dirty 0x000000 + used 0x000000 + erasing 0x000000 + bad 0x000004 + wasted 0x000000 + "
		  "unchecked 0x000000 != total 0x020000."}},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		// The totals must add up before the counter is changed, so the failure below can only come
		// from those 4 bytes.
		jffs2_dbg_acct_sanity_check(c, &blocks[1]);
		if (k.block_field)
			blocks[1].*k.block_field += 4;
		else
			c->*k.mount_field += 4;
		KlogCapture log;
		EXPECT_TRUE(ktest_catch_panic([&] { __jffs2_dbg_acct_sanity_check_nolock(c, &blocks[1]); }));
		auto texts = log.texts();
		std::vector<std::string> errors;
		// Only error lines count. The prefix up to the first ") " holds a varying part in
		// parentheses and is cut off, which leaves the function name and the message.
		for (const auto &t : texts)
			if (t.rfind("jffs2: error: (", 0) == 0)
				errors.push_back(t.substr(t.find(") ") + 2));
		ASSERT_EQ(errors.size(), 2u);
		for (int i = 0; i < 2; i++)
			EXPECT_EQ(errors[i], "__jffs2_dbg_acct_sanity_check_nolock: " + k.lines[i]);
		// The counter is put back so that the next case starts from totals that add up.
		if (k.block_field)
			blocks[1].*k.block_field -= 4;
		else
			c->*k.mount_field -= 4;
	}
}

TEST_F(jffs2_records, inode_cache_hash)
{
	ktest_expect_warning("fs/jffs2/records.cpp:");
	EXPECT_EQ(jffs2_get_ino_cache(c, 0), nullptr);
	std::vector<jffs2_inode_cache *> ics;
	// One bucket (8 apart), filed out of order; then one numbered by the hash.
	for (u32 ino : {17u, 1u, 9u, 0u}) {
		auto *ic = jffs2_alloc_inode_cache();
		memset(ic, 0, sizeof(*ic));
		ic->ino = ino;
		ic->nodes = (jffs2_raw_node_ref *)ic;
		// An inode cache filed with number 0 is given the next number after highest_ino. Set to 17
		// before each add, it makes the last one 18, which falls in bucket 2.
		c->highest_ino = 17;
		jffs2_add_ino_cache(c, ic);
		ics.push_back(ic);
	}
	EXPECT_EQ(ics[3]->ino, 18u);
	EXPECT_EQ(c->highest_ino, 18u);
	// The numbers were filed as 17, 1, 9, yet the bucket runs 1, 9, 17: each add inserts in
	// ascending order.
	EXPECT_EQ(buckets[1], ics[1]);
	EXPECT_EQ(ics[1]->next, ics[2]);
	EXPECT_EQ(ics[2]->next, ics[0]);
	EXPECT_EQ(ics[0]->next, nullptr);
	for (auto *ic : ics)
		EXPECT_EQ(jffs2_get_ino_cache(c, ic->ino), ic);
	// 25 shares bucket 1 but lies beyond its last entry, and 5 hashes to an empty bucket; both
	// lookups must end in null.
	EXPECT_EQ(jffs2_get_ino_cache(c, 25), nullptr);
	EXPECT_EQ(jffs2_get_ino_cache(c, 5), nullptr);

	// Removed and freed, except by a reader, which frees it itself.
	jffs2_set_inocache_state(c, ics[2], INO_STATE_READING);
	EXPECT_EQ(ics[2]->state, INO_STATE_READING);
	// In the reading state the entry is only unlinked, so it is still valid memory and the test
	// frees it itself. The next delete, of an entry not being read, frees it as well, and ics[1]
	// must not be used after that.
	jffs2_del_ino_cache(c, ics[2]);
	EXPECT_EQ(jffs2_get_ino_cache(c, 9), nullptr);
	EXPECT_EQ(ics[1]->next, ics[0]);
	jffs2_free_inode_cache(ics[2]);
	jffs2_del_ino_cache(c, ics[1]);
	EXPECT_EQ(buckets[1], ics[0]);

	// Still holding extended-attribute references: a bug site.
	ics[0]->xref = (jffs2_xattr_ref *)ics[0];
	EXPECT_TRUE(ktest_catch_panic([&] { jffs2_del_ino_cache(c, ics[0]); }));
	ics[0]->xref = nullptr;
	// Inodes 17 and 18 are still filed here: the stopped delete left 17 in its bucket.
	jffs2_free_ino_caches(c);
	for (auto *b : buckets)
		EXPECT_EQ(b, nullptr);
}

TEST_F(jffs2_records, size_zero_node_leaves_the_tree)
{
	jffs2_full_dnode *a = add(0, 100);
	auto before = frags();
	// The node gets a reference on flash but covers no bytes. The add succeeds without taking it
	// over, so it still belongs to the test, which frees it at the end.
	jffs2_full_dnode *z = dnode(50, 0);
	EXPECT_EQ(jffs2_add_full_dnode_to_inode(c, &f, z), 0);
	EXPECT_EQ(frags(), before);
	EXPECT_EQ(a->frags, 1u);
	jffs2_free_full_dnode(z);
}

TEST_F(jffs2_records, page_sharing_marks_nodes_normal)
{
	// 4000 is not a multiple of 4096, so the node shares its first page with the hole before it.
	// That alone makes it normal; the hole has no node to mark.
	jffs2_full_dnode *a = add(4000, 100);
	EXPECT_EQ(frags(), (std::vector<frag_view>{{0, 4000, nullptr}, {4000, 100, a}}));
	EXPECT_EQ(jffs2_ref_state(a->raw), (u32)REF_NORMAL);
	EXPECT_EQ(a->frags, 1u);
}

TEST_F(jffs2_records, a_whole_page_keeps_its_state)
{
	jffs2_full_dnode *a = add(0, 4096);
	EXPECT_EQ(frags(), (std::vector<frag_view>{{0, 4096, a}}));
	EXPECT_EQ(jffs2_ref_state(a->raw), (u32)REF_PRISTINE);
	// The next page's node shares no page with it.
	jffs2_full_dnode *b = add(4096, 4096);
	EXPECT_EQ(jffs2_ref_state(a->raw), (u32)REF_PRISTINE);
	EXPECT_EQ(jffs2_ref_state(b->raw), (u32)REF_PRISTINE);
	// Appending inside the second page marks both of that page's nodes.
	jffs2_full_dnode *d = add(8192, 10);
	EXPECT_EQ(jffs2_ref_state(d->raw), (u32)REF_PRISTINE) << "starts a page, nothing after it";
	// 8202 is 10 bytes into the page that starts at 8192, so d and e now share a page. b ends
	// exactly at 8192 and keeps its state.
	jffs2_full_dnode *e = add(8202, 10);
	EXPECT_EQ(jffs2_ref_state(d->raw), (u32)REF_NORMAL);
	EXPECT_EQ(jffs2_ref_state(e->raw), (u32)REF_NORMAL);
	EXPECT_EQ(jffs2_ref_state(b->raw), (u32)REF_PRISTINE);
}

TEST_F(jffs2_records, a_node_inside_a_fragment_splits_it)
{
	jffs2_full_dnode *a = add(0, 4096);
	jffs2_full_dnode *b = add(1000, 100);
	// The new node ends at 1100, and the rest of a is 4096 - 1100 = 2996 bytes. Both outer pieces
	// point at the same node, which is why its count becomes 2.
	EXPECT_EQ(frags(), (std::vector<frag_view>{{0, 1000, a}, {1000, 100, b}, {1100, 2996, a}}));
	EXPECT_EQ(a->frags, 2u);
	EXPECT_EQ(jffs2_ref_state(a->raw), (u32)REF_NORMAL);
	EXPECT_EQ(jffs2_ref_state(b->raw), (u32)REF_NORMAL);
	EXPECT_EQ(jffs2_lookup_node_frag(&f.fragtree, 1099)->node, b);
	EXPECT_EQ(jffs2_lookup_node_frag(&f.fragtree, 1100)->node, a);
	EXPECT_EQ(jffs2_lookup_node_frag(&f.fragtree, 9999)->ofs, 1100u) << "past the end: the last fragment";
}

TEST_F(jffs2_records, covered_nodes_become_obsolete)
{
	jffs2_full_dnode *a = add(0, 1000);
	jffs2_full_dnode *b = add(1000, 1000);
	jffs2_full_dnode *d = add(2000, 1000);
	// Both nodes are freed once n covers them, but their references live in the block's reference
	// array and stay readable.
	jffs2_raw_node_ref *a_raw = a->raw, *b_raw = b->raw;
	u32 gone = ref_totlen(c, &blocks[0], a_raw) + ref_totlen(c, &blocks[0], b_raw);
	// From a's start to inside d: a and b go, d keeps its tail.
	jffs2_full_dnode *n = add(0, 2500);
	// d counts with its full 1068 bytes although only 500 of its data bytes are still visible:
	// 2568 + 1068 = 3636 used.
	u32 used = PAD(68 + 2500) + PAD(68 + 1000);
	EXPECT_EQ(frags(), (std::vector<frag_view>{{0, 2500, n}, {2500, 500, d}}));
	EXPECT_TRUE(jffs2_ref_is_obsolete(a_raw));
	EXPECT_TRUE(jffs2_ref_is_obsolete(b_raw));
	EXPECT_EQ(jffs2_ref_state(d->raw), (u32)REF_NORMAL);
	EXPECT_EQ(c->used_size, used);
	// Freed space may be booked as dirty or wasted depending on its amount, so only the sum is
	// checked: two nodes of 1068 bytes, 2136.
	EXPECT_EQ(c->dirty_size + c->wasted_size, gone);
	jffs2_dbg_acct_sanity_check(c, &blocks[0]);
}

TEST_F(jffs2_records, truncation)
{
	add(0, 100);
	// The return value is the size the tree really reaches: cutting to 200 a tree that ends at 100
	// gives 100.
	EXPECT_EQ(jffs2_truncate_fragtree(c, &f.fragtree, 200), 100u) << "short of the size: the tree's end";
	EXPECT_EQ(jffs2_truncate_fragtree(c, &f.fragtree, 0), 0u);
	EXPECT_TRUE(frags().empty());
	EXPECT_EQ(jffs2_truncate_fragtree(c, &f.fragtree, 0), 0u);

	jffs2_full_dnode *a = add(0, 4096);
	jffs2_full_dnode *b = add(4096, 2000);
	jffs2_full_dnode *d = add(6096, 1000);
	// Set by hand so that the pristine state checked below can only come from the truncation.
	jffs2_ref_set_normal(b->raw);
	// 5000 falls inside b, which is shortened to 5000 - 4096 = 904 bytes. d lies wholly beyond the
	// new end and is freed with its fragment.
	EXPECT_EQ(jffs2_truncate_fragtree(c, &f.fragtree, 5000), 5000u);
	EXPECT_EQ(frags(), (std::vector<frag_view>{{0, 4096, a}, {4096, 904, b}}));
	EXPECT_EQ(jffs2_ref_state(b->raw), (u32)REF_PRISTINE) << "starts a page and ends the file";
	(void)d;
	// A last fragment that starts inside a page is left as it is.
	jffs2_full_dnode *e = add(5000, 100);
	EXPECT_EQ(jffs2_truncate_fragtree(c, &f.fragtree, 5050), 5050u);
	EXPECT_EQ(jffs2_ref_state(e->raw), (u32)REF_NORMAL);
}

TEST_F(jffs2_records, kill_obsoletes_only_for_a_deleted_inode)
{
	jffs2_full_dnode *a = add(0, 100);
	jffs2_raw_node_ref *a_raw = a->raw;
	// Without a mount the records go but the data on flash stays valid, as when an inode only
	// leaves memory.
	jffs2_kill_fragtree(&f.fragtree, nullptr);
	EXPECT_FALSE(jffs2_ref_is_obsolete(a_raw));
	jffs2_full_dnode *b = add(0, 4096);
	add(4096, 4096);
	jffs2_raw_node_ref *b_raw = b->raw;
	jffs2_kill_fragtree(&f.fragtree, c);
	EXPECT_TRUE(jffs2_ref_is_obsolete(b_raw));
	EXPECT_EQ(f.fragtree.node, nullptr);
}

TEST_F(jffs2_records, fragment_allocation_failure)
{
	KlogCapture log;
	// The node is made outside the failure scope, because its own allocations would otherwise be
	// the ones to fail.
	jffs2_full_dnode *a = dnode(0, 100);
	{
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(jffs2_add_full_dnode_to_inode(c, &f, a), -ENOMEM);
	}
	EXPECT_TRUE(log.contains(") new_fragment: cannot allocate a jffs2_node_frag object"));
	// The hole before a node: the node's fragment is freed with it.
	jffs2_full_dnode *b = dnode(8000, 100);
	{
		auto fail = ScopedAllocFailure::nth(2);
		// On an empty tree this add needs two fragments: one for the node and one for the hole
		// from 0 to 8000. The second allocation fails, so the first fragment must be undone.
		EXPECT_EQ(jffs2_add_full_dnode_to_inode(c, &f, b), -ENOMEM);
	}
	EXPECT_TRUE(frags().empty());
	// A failed add does not take the node over; the caller still has to free it.
	jffs2_free_full_dnode(a);
	jffs2_free_full_dnode(b);
}

// Looks for the block by address, since its list links do not tell which list it is on.
bool on_list(jffs2_eraseblock *jeb, list_head *head)
{
	jffs2_eraseblock *b;
	list_for_each_entry(b, head, list)
		if (b == jeb)
			return true;
	return false;
}

TEST_F(jffs2_records, obsoleting_moves_space_and_refiles_the_block)
{
	jffs2_eraseblock *jeb = &blocks[0];
	jffs2_raw_node_ref *small1 = link(0, 100), *small2 = link(0, 100), *big = link(0, kSector / 2),
			   *rest = link(0, 1000);
	// Too little to be worth collecting: wasted, and the block stays clean.
	jffs2_mark_node_obsolete(c, small1);
	EXPECT_TRUE(jffs2_ref_is_obsolete(small1));
	EXPECT_EQ(jeb->wasted_size, 100u);
	EXPECT_EQ(jeb->dirty_size, 0u);
	EXPECT_TRUE(on_list(jeb, &c->clean_list));
	// Past 196 with the wasted bytes: all of it dirty, and the block is dirty.
	jffs2_mark_node_obsolete(c, small2);
	// 100 wasted + 100 new = 200 is over the limit, so the earlier waste moves across to dirty
	// too.
	EXPECT_EQ(jeb->wasted_size, 0u);
	EXPECT_EQ(jeb->dirty_size, 200u);
	EXPECT_EQ(c->wasted_size, 0u);
	EXPECT_TRUE(on_list(jeb, &c->dirty_list));
	jffs2_mark_node_obsolete(c, big);
	// The dirty bytes are now 200 + 32768 = 32968, more than half of the 65536-byte sector.
	EXPECT_TRUE(on_list(jeb, &c->very_dirty_list));
	// Once more: nothing changes.
	jffs2_mark_node_obsolete(c, big);
	// Obsoleting a reference twice must not count its bytes twice.
	EXPECT_EQ(jeb->dirty_size, 200u + kSector / 2);
	// The last valid node: the block waits for erasing.
	u32 erasing = c->nr_erasing_blocks;
	jffs2_mark_node_obsolete(c, rest);
	// The block may go to either of two lists, and the test accepts both. Only erase_pending_list
	// raises the count of erasing blocks.
	bool pending = on_list(jeb, &c->erase_pending_list);
	EXPECT_TRUE(pending || on_list(jeb, &c->erasable_list));
	EXPECT_EQ(c->nr_erasing_blocks, erasing + (pending ? 1 : 0));
	EXPECT_EQ(jeb->used_size, 0u);
	jffs2_dbg_acct_sanity_check(c, jeb);

	// The block being filled and a scan in progress keep the lists as they are.
	c->nextblock = &blocks[1];
	// The block being filled is on no list, so it is taken off here and filed again before the
	// scanning case.
	list_del(&blocks[1].list);
	jffs2_raw_node_ref *a = link(1, 400);
	jffs2_mark_node_obsolete(c, a);
	EXPECT_EQ(blocks[1].wasted_size, 400u) << "the block being filled never turns dirty";
	c->nextblock = nullptr;
	list_add_tail(&blocks[1].list, &c->clean_list);
	c->flags |= JFFS2_SB_FLAG_SCANNING;
	jffs2_raw_node_ref *b = link(1, 400);
	jffs2_mark_node_obsolete(c, b);
	// During a scan the new 400 bytes and the 400 wasted before all turn dirty, but the block is
	// not refiled.
	EXPECT_EQ(blocks[1].dirty_size, 800u);
	EXPECT_TRUE(on_list(&blocks[1], &c->clean_list));
	c->flags = 0;

	KlogCapture log;
	// A null node is reported in the log and otherwise ignored; it does not stop the kernel.
	jffs2_mark_node_obsolete(c, nullptr);
	EXPECT_TRUE(log.contains("jffs2: EEEEEK. jffs2_mark_node_obsolete called with NULL node"));
}

// Builds an entry that the list takes over when it is added. raw may be null for an entry without
// a node on flash; the allocation includes the name's terminating zero.
jffs2_full_dirent *dirent(const char *name, u32 version, jffs2_raw_node_ref *raw)
{
	size_t len = strlen(name);
	auto *fd = jffs2_alloc_full_dirent(len + 1);
	memcpy(fd->name, name, len + 1);
	fd->raw = raw;
	fd->version = version;
	fd->ino = 7;
	fd->next = nullptr;
	// The list is ordered by this hash, so it has to be set before the entry is added. It covers
	// the name without its terminating zero.
	fd->nhash = full_name_hash(nullptr, name, len);
	return fd;
}

TEST_F(jffs2_records, entry_list_sorted_and_the_later_wins)
{
	jffs2_full_dirent *list = nullptr;
	for (const char *n : {"alpha", "beta", "gamma", "delta"})
		jffs2_add_fd_to_list(c, dirent(n, 1, nullptr), &list);
	int count = 0;
	for (auto *fd = list; fd; fd = fd->next, count++)
		if (fd->next)
			EXPECT_LE(fd->nhash, fd->next->nhash);
	EXPECT_EQ(count, 4);

	auto find = [&](const char *name) {
		for (auto *fd = list; fd; fd = fd->next)
			if (!strcmp((const char *)fd->name, name))
				return fd;
		// The cast gives both returns the same type, which the lambda needs to deduce its own.
		return (jffs2_full_dirent *)nullptr;
	};
	struct {
		const char *what;
		const char *name;
		u32 old_version, new_version;
		bool new_wins;
	} cases[] = {
		{"equal versions: the later filed", "beta", 3, 3, true},
		{"a higher version", "gamma", 3, 4, true},
		{"a lower version", "delta", 3, 2, false},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		jffs2_raw_node_ref *old_raw = link(1, 44, REF_NORMAL), *new_raw = link(1, 44, REF_NORMAL);
		// The entry filed first (version 1, no node) is replaced by the old one.
		jffs2_full_dirent *old_fd = dirent(k.name, k.old_version, old_raw);
		jffs2_add_fd_to_list(c, old_fd, &list);
		EXPECT_EQ(find(k.name), old_fd);
		jffs2_full_dirent *new_fd = dirent(k.name, k.new_version, new_raw);
		jffs2_add_fd_to_list(c, new_fd, &list);
		// The losing entry has been freed by now, so its pointer may not be followed.
		EXPECT_EQ(find(k.name), k.new_wins ? new_fd : old_fd);
		// Exactly one of the two references ends obsolete: the one whose entry lost, whether it
		// was already on the list or just being added.
		EXPECT_EQ(jffs2_ref_is_obsolete(old_raw), k.new_wins);
		EXPECT_EQ(jffs2_ref_is_obsolete(new_raw), !k.new_wins);
	}
	count = 0;
	// TearDown does not know this list, so it is freed here. Four entries, as at the start, show
	// that each replacement removed one for every one it added.
	while (list) {
		auto *next = list->next;
		jffs2_free_full_dirent(list);
		list = next;
		count++;
	}
	EXPECT_EQ(count, 4);
}

} // namespace
