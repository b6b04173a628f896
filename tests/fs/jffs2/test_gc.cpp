// JFFS2 garbage collection, pass by pass with the collector thread stopped:
// which block a pass picks for each tick count, the CRC checks that come
// first, intact nodes copied and damaged ones rebuilt, a copy that cannot be read, deletion entries kept
// only while they hide an older entry, a partly overwritten hole keeping its
// version, small data nodes merged into a page, metadata of links and
// devices, and a full medium that keeps taking overwrites.

#include <functional>
#include <map>
#include <set>

#include "dir_env.h"

#include <zelvo/jiffies.h>
#include <zelvo/kdev_t.h>

namespace {

using namespace jffs2_dir_env;

size_t list_len(const struct list_head *head)
{
	size_t n = 0;
	for (const struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

struct jffs2_gc : mounted {
	u32 filler_at = 0;

	void SetUp() override
	{
		// A wholly obsolete block goes to be erased at once unless a test parks it.
		jiffies = 1;
		mounted::SetUp();
		jffs2_stop_gc_thread(c());
	}
	// A remount with the passes left to the test again.
	void remount()
	{
		remount_all();
		jffs2_stop_gc_thread(c());
	}
	struct jffs2_sb_info *c() { return sbi(sb); }
	int pass() { return jffs2_garbage_collect_pass(c()); }
	struct jffs2_eraseblock *block_of(u32 ofs) { return &c()->blocks[ofs / c()->sector_size]; }

	// The newest intact inode node of ino on the medium.
	raw_inode_node newest(u32 ino)
	{
		auto nodes = inode_nodes(medium(), ino);
		EXPECT_FALSE(nodes.empty());
		raw_inode_node best = nodes.front();
		for (auto &n : nodes)
			if (be32_to_cpu(n.ri.version) > be32_to_cpu(best.ri.version))
				best = n;
		return best;
	}
	// The deferred checks and the pending erases done, so that the next pass collects.
	void settle()
	{
		for (int i = 0; i < 200 && (c()->unchecked_size || !list_empty(&c()->erase_pending_list) ||
					    !list_empty(&c()->erase_complete_list));
		     i++)
			ASSERT_EQ(pass(), 0);
		ASSERT_EQ(c()->unchecked_size, 0u);
	}
	// Appends noise to a file of its own until the block holding ofs is closed.
	void close_block_of(u32 ofs)
	{
		if (!exists("filler"))
			ASSERT_EQ(create("filler"), 0);
		while (c()->nextblock == block_of(ofs)) {
			ASSERT_EQ(write("filler", filler_at, noise(4096, filler_at)), 4096);
			filler_at += 4096;
		}
	}
	// The next passes collect jeb, from its first node.
	void make_gcblock(struct jffs2_eraseblock *jeb)
	{
		ASSERT_EQ(c()->gcblock, nullptr);
		list_del(&jeb->list);
		jeb->dirty_size += jeb->wasted_size;
		c()->dirty_size += jeb->wasted_size;
		c()->wasted_size -= jeb->wasted_size;
		jeb->wasted_size = 0;
		c()->gcblock = jeb;
		jeb->gc_node = jeb->first_node;
	}
	// Collects the block holding ofs until nothing valid is left in it, then erases it.
	void collect_block_of(u32 ofs, const std::function<void()> &before_passes = {})
	{
		close_block_of(ofs);
		settle();
		if (before_passes)
			before_passes();
		struct jffs2_eraseblock *jeb = block_of(ofs);
		make_gcblock(jeb);
		for (int i = 0; i < 2000 && c()->gcblock == jeb; i++)
			ASSERT_EQ(pass(), 0) << log.joined();
		ASSERT_NE(c()->gcblock, jeb);
		EXPECT_EQ(jeb->used_size, 0u);
		settle();
	}
	// Whether a deletion entry of name in directory pino is on the medium.
	size_t deletions(u32 pino, const std::string &name)
	{
		size_t n = 0;
		auto all = medium();
		for (size_t ofs = 0; ofs + sizeof(struct jffs2_raw_dirent) <= all.size(); ofs += 4) {
			const auto *rd = (const struct jffs2_raw_dirent *)(all.data() + ofs);
			if (be16_to_cpu(rd->magic) != JFFS2_MAGIC_BITMASK ||
			    be16_to_cpu(rd->nodetype) != JFFS2_NODETYPE_DIRENT ||
			    crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN) != be32_to_cpu(rd->node_crc))
				continue;
			if (be32_to_cpu(rd->pino) == pino && !rd->ino && rd->nsize == name.size() &&
			    !memcmp(rd->name, name.data(), name.size()))
				n++;
		}
		return n;
	}
};

TEST_F(jffs2_gc, the_tick_count_chooses_the_list)
{
	settle();
	ASSERT_EQ(create("big"), 0);
	ASSERT_EQ(write("big", 0, noise(6 * 65536, 1)), 6 * 65536);
	// Overwrites until a block holds nothing but nodes of no inode (its summary).
	auto bare = [&]() -> struct jffs2_eraseblock * {
		struct jffs2_eraseblock *jeb;
		list_for_each_entry(jeb, &c()->very_dirty_list, list) {
			bool owned = false;
			for (auto *r = jeb->first_node; r; r = jffs2_ref_successor(r))
				owned |= !jffs2_ref_is_obsolete(r) && r->next_in_ino;
			if (!owned)
				return jeb;
		}
		return nullptr;
	};
	for (u32 page = 0; page < 96 && !bare(); page++)
		ASSERT_EQ(write("big", page * 4096, noise(4096, 100 + page)), 4096);
	struct jffs2_eraseblock *empty = bare();
	ASSERT_NE(empty, nullptr);
	// With the low bits at 0 a block losing its last node is parked on the erasable list.
	jiffies = 128 * 1000;
	for (auto *r = empty->first_node; r; r = jffs2_ref_successor(r))
		jffs2_mark_node_obsolete(c(), r);
	jiffies = 1;
	ASSERT_TRUE(jffs2_block_on_list(empty, &c()->erasable_list));
	ASSERT_FALSE(list_empty(&c()->very_dirty_list));
	ASSERT_FALSE(list_empty(&c()->clean_list));
	ASSERT_TRUE(list_empty(&c()->bad_used_list));
	// The pick reads the lists only: a clean block filed as dirty stands for a dirty one,
	// so that at 126 the clean list wins over a dirty list that is not empty.
	ASSERT_GE(list_len(&c()->clean_list), 2u);
	if (list_empty(&c()->dirty_list))
		list_move(c()->clean_list.prev, &c()->dirty_list);

	// Each pick is put back, so that the next tick count sees the same lists.
	const struct {
		unsigned long tick;
		struct list_head *list;
	} cases[] = {
		{126, &c()->clean_list},
		{125, &c()->dirty_list},
		{110, &c()->dirty_list},
		{50, &c()->very_dirty_list},
		{49, &c()->erasable_list},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.tick);
		struct jffs2_eraseblock *want = list_first_entry(t.list, struct jffs2_eraseblock, list);
		size_t before = list_len(t.list);
		jiffies = 128 * 2000 + t.tick;
		ASSERT_EQ(pass(), 0);
		// An emptied block went on to be erased; any other is still being collected.
		if (c()->gcblock) {
			EXPECT_EQ(c()->gcblock, want);
			list_add(&c()->gcblock->list, t.list);
			c()->gcblock = nullptr;
		} else {
			EXPECT_EQ(list_len(t.list), before - 1);
			EXPECT_TRUE(jffs2_block_on_list(want, &c()->erase_pending_list));
		}
	}
	remount();
	EXPECT_EQ(read("big").size(), 6u * 65536);
}

TEST_F(jffs2_gc, first_passes_check_one_inode_each_and_collect_nothing)
{
	size_t unchecked = 0;
	for (int b = 0; b < c()->inocache_hashsize; b++)
		for (struct jffs2_inode_cache *ic = c()->inocache_list[b]; ic; ic = ic->next)
			if (ic->state == INO_STATE_UNCHECKED && ic->pino_nlink)
				unchecked++;
	ASSERT_GT(unchecked, 2u);
	ASSERT_NE(c()->unchecked_size, 0u);
	u32 used = c()->used_size + c()->unchecked_size;
	for (size_t i = 0; i < unchecked; i++) {
		ASSERT_NE(c()->unchecked_size, 0u) << i;
		ASSERT_EQ(pass(), 0);
		EXPECT_EQ(c()->gcblock, nullptr);
	}
	EXPECT_EQ(c()->unchecked_size, 0u);
	// Checking moved nothing: the same bytes are in use.
	EXPECT_EQ(c()->used_size, used);
}

TEST_F(jffs2_gc, a_check_without_memory_is_reported_by_its_pass)
{
	ASSERT_NE(c()->unchecked_size, 0u);
	int ret;
	{
		auto fail = ScopedAllocFailure::all();
		ret = pass();
	}
	EXPECT_EQ(ret, -ENOMEM);
	EXPECT_TRUE(log.contains("Returned error for crccheck of ino #")) << log.joined();
}

TEST_F(jffs2_gc, a_damaged_intact_node_is_rebuilt_from_the_inode)
{
	// Damage after the write: the data's CRC, or a stated size past the node (its header CRC made right).
	const struct {
		const char *what;
		bool past_end;
	} cases[] = {{"data crc", false}, {"csize past the node", true}};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		log.clear();
		std::string name = std::string("p") + (t.past_end ? "1" : "0");
		ASSERT_EQ(create(name), 0);
		auto data = noise(4096, t.past_end ? 7 : 8);
		ASSERT_EQ(write(name, 0, data), 4096);
		u32 ino = ino_of(name);
		raw_inode_node node = newest(ino);
		u32 at = node.ofs;
		ASSERT_EQ(be32_to_cpu(node.ri.dsize), 4096u);
		auto &raw = flash->flash.contents();
		if (t.past_end) {
			auto *ri = (struct jffs2_raw_inode *)(raw.data() + at);
			ri->csize = cpu_to_be32(be32_to_cpu(ri->totlen));
			ri->node_crc = cpu_to_be32(crc32_le(0, ri, JFFS2_INODE_CRC_LEN));
		} else {
			raw[at + sizeof(struct jffs2_raw_inode) + 10] ^= 0x10;
		}
		collect_block_of(at);
		raw_inode_node moved = newest(ino);
		EXPECT_NE(moved.ofs / kSector, at / kSector);
		EXPECT_GT(be32_to_cpu(moved.ri.version), be32_to_cpu(node.ri.version));
		EXPECT_EQ(be32_to_cpu(moved.ri.data_crc), crc32_le(0, moved.data.data(), moved.data.size()));
		if (!t.past_end)
			EXPECT_TRUE(log.contains(fmt("Data CRC failed on REF_PRISTINE data node at 0x%08x", at)))
				<< log.joined();
		remount();
		EXPECT_EQ(read(name), data);
	}
}

TEST_F(jffs2_gc, an_intact_node_of_an_absent_inode_is_copied_as_it_is)
{
	ASSERT_EQ(create("q"), 0);
	auto data = noise(4096, 9);
	ASSERT_EQ(write("q", 0, data), 4096);
	u32 ino = ino_of("q");
	raw_inode_node node = newest(ino);
	close_block_of(node.ofs);
	// The inode leaves memory: only its cache record stays.
	remount();
	collect_block_of(node.ofs);
	raw_inode_node moved = newest(ino);
	EXPECT_NE(moved.ofs / kSector, node.ofs / kSector);
	EXPECT_EQ(moved.ri.version, node.ri.version);
	EXPECT_EQ(moved.data, node.data);
	remount();
	EXPECT_EQ(read("q"), data);
}

TEST_F(jffs2_gc, a_node_that_cannot_be_read_for_its_copy_fails_its_pass)
{
	ASSERT_EQ(create("q"), 0);
	auto data = noise(4096, 10);
	ASSERT_EQ(write("q", 0, data), 4096);
	raw_inode_node node = newest(ino_of("q"));
	close_block_of(node.ofs);
	remount();
	settle();
	struct jffs2_eraseblock *jeb = block_of(node.ofs);
	make_gcblock(jeb);
	// The copy's read fails once: the node stays where it is and the pass says so.
	flash->flash.ram.read_faults[node.ofs] = {-EIO, 1};
	int ret = 0;
	for (int i = 0; i < 2000 && !ret && c()->gcblock == jeb; i++)
		ret = pass();
	EXPECT_EQ(ret, -ENOSPC);
	EXPECT_TRUE(log.contains(fmt("Error garbage collecting node at %08x!", node.ofs))) << log.joined();
	EXPECT_EQ(jeb->gc_node->flash_offset & ~3u, node.ofs);
	// The next pass copies it.
	for (int i = 0; i < 2000 && c()->gcblock == jeb; i++)
		ASSERT_EQ(pass(), 0) << log.joined();
	settle();
	remount();
	EXPECT_EQ(read("q"), data);
}

// A verbatim copy of a node of an inode in memory that cannot get memory
// changes nothing: the inode's data still comes from the node in place.
TEST_F(jffs2_gc, a_copy_without_memory_leaves_the_inode_on_its_node)
{
	ASSERT_EQ(create("q"), 0);
	auto data = noise(4096, 11);
	ASSERT_EQ(write("q", 0, data), 4096);
	const u32 ino = ino_of("q");
	raw_inode_node first = newest(ino);
	remount();
	// Moved while the inode is not in memory, the data node is a verbatim copy.
	collect_block_of(first.ofs);
	long copy = -1;
	for (auto &n : inode_nodes(medium(), ino))
		if (be32_to_cpu(n.ri.dsize) == 4096 && n.ofs != first.ofs)
			copy = (long)n.ofs;
	ASSERT_GE(copy, 0);
	// In memory now, with a newer node of its own than the copy.
	struct inode *q = inode_at("q");
	ASSERT_NE(q, nullptr);
	{
		struct dentry *d = walk("q");
		struct iattr ia = {};
		ia.ia_valid = ATTR_MODE;
		ia.ia_mode = S_IFREG | 0600;
		inode_lock(d_inode(d));
		ASSERT_EQ(notify_change(&nop_mnt_idmap, d, &ia, nullptr), 0);
		inode_unlock(d_inode(d));
		dput(d);
	}
	close_block_of((u32)copy);
	ASSERT_EQ(c()->unchecked_size, 0u);
	struct jffs2_eraseblock *jeb = block_of((u32)copy);
	make_gcblock(jeb);
	// The node the next pass takes: the first one still valid from the collection point on.
	auto next_node = [&] {
		struct jffs2_raw_node_ref *r = jeb->gc_node;
		while (r && jffs2_ref_is_obsolete(r))
			r = jffs2_ref_successor(r);
		return r;
	};
	for (int i = 0; i < 100 && c()->gcblock == jeb && next_node() && (next_node()->flash_offset & ~3u) != (u32)copy;
	     i++)
		ASSERT_EQ(pass(), 0) << log.joined();
	ASSERT_EQ(c()->gcblock, jeb);
	struct jffs2_raw_node_ref *raw = next_node();
	ASSERT_NE(raw, nullptr);
	ASSERT_EQ(raw->flash_offset & ~3u, (u32)copy);
	ASSERT_EQ(jffs2_ref_state(raw), REF_PRISTINE);
	ASSERT_EQ(jffs2_get_ino_cache(c(), ino)->state, INO_STATE_PRESENT);
	for (unsigned long n = 1; n < 100 && !jffs2_ref_is_obsolete(raw); n++) {
		SCOPED_TRACE(n);
		{
			KlogCapture quiet;
			auto fail = ScopedAllocFailure::nth(n);
			pass();
		}
		truncate_inode_pages(q->i_map, 0);
		ASSERT_EQ(read("q"), data);
	}
	EXPECT_TRUE(jffs2_ref_is_obsolete(raw)) << "copied in the end";
	iput(q);
	settle();
	remount();
	EXPECT_EQ(read("q"), data);
}

TEST_F(jffs2_gc, a_deletion_entry_stays_only_while_it_hides_an_older_entry)
{
	ASSERT_EQ(mkdir("d"), 0);
	u32 pino = ino_of("d");
	// Hiding: the entry it deletes lives in another block.
	ASSERT_EQ(create("d/far"), 0);
	u32 far_ofs = (u32)newest(ino_of("d/far")).ofs;
	close_block_of(far_ofs);
	ASSERT_EQ(unlink("d/far"), 0);
	// Not hiding: created and deleted in one block.
	ASSERT_EQ(create("d/near"), 0);
	ASSERT_EQ(unlink("d/near"), 0);
	ASSERT_EQ(deletions(pino, "far"), 1u);
	ASSERT_EQ(deletions(pino, "near"), 1u);
	u32 del_block = c()->nextblock->offset;
	ASSERT_NE(del_block / kSector, far_ofs / kSector);

	collect_block_of(del_block);
	// The block is erased: a deletion entry left only if it was written again.
	EXPECT_EQ(deletions(pino, "far"), 1u);
	EXPECT_EQ(deletions(pino, "near"), 0u);
	remount();
	EXPECT_FALSE(exists("d/far"));
	EXPECT_FALSE(exists("d/near"));
	EXPECT_EQ(names("d"), std::vector<std::string>{});
}

// A moved entry carries its directory's time only while the directory's
// modification and change times agree; a time set on its own stays its own.
TEST_F(jffs2_gc, a_moved_entry_carries_the_directory_time_only_while_it_was_not_set_apart)
{
	ASSERT_EQ(mkdir("d"), 0);
	ASSERT_EQ(create("d/f"), 0);
	const u32 pino = ino_of("d");
	// The newest entry of f on the medium: its offset and time.
	auto entry = [&](u32 *mctime) {
		auto all = medium();
		long at = -1;
		u32 best = 0;
		for (size_t ofs = 0; ofs + sizeof(struct jffs2_raw_dirent) + 1 <= all.size(); ofs += 4) {
			const auto *rd = (const struct jffs2_raw_dirent *)(all.data() + ofs);
			if (be16_to_cpu(rd->magic) != JFFS2_MAGIC_BITMASK ||
			    be16_to_cpu(rd->nodetype) != JFFS2_NODETYPE_DIRENT ||
			    crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN) != be32_to_cpu(rd->node_crc))
				continue;
			if (be32_to_cpu(rd->pino) == pino && rd->nsize == 1 && rd->name[0] == 'f' &&
			    be32_to_cpu(rd->version) >= best) {
				best = be32_to_cpu(rd->version);
				at = (long)ofs;
				*mctime = be32_to_cpu(rd->mctime);
			}
		}
		return at;
	};
	for (bool set_apart : {false, true}) {
		SCOPED_TRACE(set_apart);
		if (set_apart) {
			struct dentry *d = walk("d");
			struct iattr ia = {};
			ia.ia_valid = ATTR_MTIME | ATTR_MTIME_SET;
			ia.ia_mtime.tv_sec = 1000;
			inode_lock(d_inode(d));
			ASSERT_EQ(notify_change(&nop_mnt_idmap, d, &ia, nullptr), 0);
			inode_unlock(d_inode(d));
			dput(d);
		}
		struct inode *dir = inode_at("d");
		const u32 mtime = (u32)dir->i_mtime_ts.tv_sec;
		ASSERT_EQ(mtime == (u32)dir->i_ctime_ts.tv_sec, !set_apart);
		iput(dir);
		u32 before = 0, after = 0;
		long at = entry(&before);
		ASSERT_GE(at, 0);
		collect_block_of((u32)at);
		long moved = entry(&after);
		ASSERT_GE(moved, 0);
		ASSERT_NE(moved, at);
		EXPECT_EQ(after, set_apart ? 0u : mtime);
	}
	remount();
	EXPECT_EQ(names("d"), std::vector<std::string>{"f"});
}

// Collection drops deletion entries that hide nothing: a listing under way
// keeps its positions and still returns every live name exactly once.
TEST_F(jffs2_gc, a_listing_returns_each_name_once_while_collection_drops_deletion_entries)
{
	ASSERT_EQ(mkdir("d"), 0);
	std::set<std::string> live;
	for (int i = 0; i < 20; i++) {
		std::string name = "k" + std::to_string(i);
		ASSERT_EQ(create("d/" + name), 0);
		if (i % 2)
			live.insert(name);
	}
	for (int i = 0; i < 20; i += 2)
		ASSERT_EQ(unlink("d/k" + std::to_string(i)), 0);
	u32 pino = ino_of("d");
	ASSERT_EQ(deletions(pino, "k0"), 1u);
	u32 del_block = c()->nextblock->offset;

	// Half the listing, then the deletion entries are collected, then the rest.
	loff_t pos = 0;
	std::multiset<std::string> seen;
	for (auto &l : list("d", 0, 2 + 5, &pos))
		seen.insert(l.name);
	collect_block_of(del_block);
	ASSERT_EQ(deletions(pino, "k0"), 0u) << "the deletion entry hid nothing and was dropped";
	for (auto &l : list("d", pos))
		seen.insert(l.name);
	seen.erase(".");
	seen.erase("..");
	EXPECT_EQ(seen, std::multiset<std::string>(live.begin(), live.end()));
	EXPECT_EQ(names("d"), std::vector<std::string>(live.begin(), live.end()));
}

TEST_F(jffs2_gc, a_partly_overwritten_hole_over_two_pages_keeps_its_version)
{
	ASSERT_EQ(create("h"), 0);
	ASSERT_EQ(write("h", 8192, bytes(1, 1)), 1);
	u32 ino = ino_of("h");
	auto nodes = inode_nodes(medium(), ino);
	const raw_inode_node *hole = nullptr;
	for (auto &n : nodes)
		if (n.ri.compr == JFFS2_COMPR_ZERO && be32_to_cpu(n.ri.dsize) == 8192)
			hole = &n;
	ASSERT_NE(hole, nullptr);
	raw_inode_node old = *hole;
	ASSERT_EQ(write("h", 100, bytes(100, 2)), 100);

	collect_block_of(old.ofs);
	bool kept = false;
	for (auto &n : inode_nodes(medium(), ino))
		if (n.ri.compr == JFFS2_COMPR_ZERO && n.ri.version == old.ri.version && n.ofs / kSector != old.ofs / kSector)
			kept = true;
	EXPECT_TRUE(kept);
	struct inode *inode = inode_at("h");
	ASSERT_NE(inode, nullptr);
	struct jffs2_inode_info *f = jffs2_inode_of(inode);
	struct jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, 5000);
	ASSERT_NE(frag, nullptr);
	ASSERT_NE(frag->node, nullptr);
	EXPECT_EQ(jffs2_ref_state(frag->node->raw), (u32)REF_NORMAL);
	iput(inode);

	std::vector<u8> want(8193, 0);
	auto mid = bytes(100, 2);
	std::copy(mid.begin(), mid.end(), want.begin() + 100);
	want[8192] = bytes(1, 1)[0];
	EXPECT_EQ(read("h"), want);
	remount();
	EXPECT_EQ(read("h"), want);
}

TEST_F(jffs2_gc, small_data_nodes_of_a_page_merge_unless_a_neighbour_is_in_a_clean_block)
{
	// All three pieces in the collected block: one node for the page's 3 KiB.
	ASSERT_EQ(create("m"), 0);
	auto data = noise(3072, 3);
	for (u32 i = 0; i < 3; i++)
		ASSERT_EQ(write("m", i * 1024, std::vector<u8>(data.begin() + i * 1024, data.begin() + (i + 1) * 1024)), 1024);
	u32 ino = ino_of("m");
	ASSERT_GT(c()->nr_free_blocks + c()->nr_erasing_blocks, (u32)c()->resv_blocks_gcmerge);
	u32 first = newest(ino).ofs;
	collect_block_of(first);
	raw_inode_node merged = newest(ino);
	EXPECT_EQ(be32_to_cpu(merged.ri.offset), 0u);
	EXPECT_EQ(be32_to_cpu(merged.ri.dsize), 3072u);

	// The page's first piece in a block with nothing to collect (at most 196
	// bytes dirty or wasted): the second moves alone; one byte more and they merge.
	std::map<std::string, std::vector<u8>> more;
	for (u32 waste : {196u, 197u}) {
		SCOPED_TRACE(waste);
		const std::string name = "n" + std::to_string(waste);
		ASSERT_EQ(create(name), 0);
		auto &data = more[name] = noise(2048, waste);
		ASSERT_EQ(write(name, 0, std::vector<u8>(data.begin(), data.begin() + 1024)), 1024);
		u32 n_ino = ino_of(name);
		close_block_of(newest(n_ino).ofs);
		struct jffs2_eraseblock *held = block_of(newest(n_ino).ofs);
		u32 now = held->dirty_size + held->wasted_size;
		ASSERT_LE(now, 196u);
		// The rest of the amount moves from used to wasted space, in the block and the mount.
		held->used_size -= waste - now;
		c()->used_size -= waste - now;
		held->wasted_size += waste - now;
		c()->wasted_size += waste - now;
		ASSERT_EQ(write(name, 1024, std::vector<u8>(data.begin() + 1024, data.end())), 1024);
		collect_block_of(newest(n_ino).ofs);
		raw_inode_node moved = newest(n_ino);
		EXPECT_EQ(be32_to_cpu(moved.ri.offset), waste == 196 ? 1024u : 0u);
		EXPECT_EQ(be32_to_cpu(moved.ri.dsize), waste == 196 ? 1024u : 2048u);
	}

	// Free and erasing blocks exactly at the merge reserve: each piece moves alone.
	ASSERT_EQ(create("q"), 0);
	auto third = noise(3072, 5);
	for (u32 i = 0; i < 3; i++)
		ASSERT_EQ(write("q", i * 1024, std::vector<u8>(third.begin() + i * 1024, third.begin() + (i + 1) * 1024)),
			  1024);
	u32 q_ino = ino_of("q");
	collect_block_of(newest(q_ino).ofs, [&] {
		c()->resv_blocks_gcmerge = (u8)(c()->nr_free_blocks + c()->nr_erasing_blocks);
	});
	for (auto &n : inode_nodes(medium(), q_ino))
		EXPECT_LE(be32_to_cpu(n.ri.dsize), 1024u) << "merged at offset " << be32_to_cpu(n.ri.offset);

	remount();
	EXPECT_EQ(read("m"), data);
	for (auto &[name, data] : more)
		EXPECT_EQ(read(name), data) << name;
	EXPECT_EQ(read("q"), third);
}

TEST_F(jffs2_gc, link_targets_and_device_numbers_survive_their_metadata_moving)
{
	std::string target(200, 'z');
	ASSERT_EQ(symlink("s", target), 0);
	ASSERT_EQ(mknod("big", S_IFCHR | 0600, MKDEV(300, 70000)), 0);
	ASSERT_EQ(mknod("small", S_IFBLK | 0600, MKDEV(8, 1)), 0);
	// Held in memory, so that each is rebuilt from its inode rather than copied.
	struct inode *held[] = {inode_at("s"), inode_at("big"), inode_at("small")};
	u32 at = newest(ino_of("s")).ofs;
	collect_block_of(at);
	for (auto *inode : held) {
		raw_inode_node moved = newest((u32)inode->i_number);
		EXPECT_NE(moved.ofs / kSector, at / kSector);
		iput(inode);
	}
	EXPECT_EQ(newest(ino_of("s")).data, std::vector<u8>(target.begin(), target.end()));
	EXPECT_EQ(newest(ino_of("big")).data.size(), 4u);
	EXPECT_EQ(newest(ino_of("small")).data.size(), 2u);

	remount();
	struct inode *s = inode_at("s");
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::string(s->i_special.i_link), target);
	iput(s);
	struct inode *big = inode_at("big");
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(big->i_devno, MKDEV(300, 70000));
	iput(big);
	struct inode *small = inode_at("small");
	ASSERT_NE(small, nullptr);
	EXPECT_EQ(small->i_devno, MKDEV(8, 1));
	iput(small);
}

// Attribute nodes of a whole block: each datum's newest node is written
// again, a live reference's too, an ended one only while older nodes of it
// remain; shared, replaced and removed attributes read the same afterwards.
TEST_F(jffs2_gc, a_block_of_attribute_nodes_moves_and_keeps_every_attribute)
{
	settle();
	ASSERT_EQ(create("x"), 0);
	ASSERT_EQ(create("y"), 0);
	ASSERT_EQ(setxattr("x", "user.gone", "soon"), 0);
	ASSERT_EQ(setxattr("x", "user.changed", "before"), 0);
	ASSERT_EQ(setxattr("x", "user.changed", "after"), 0);
	ASSERT_EQ(setxattr("y", "user.shared", "same"), 0);
	ASSERT_EQ(setxattr("x", "user.shared", "same"), 0);
	ASSERT_EQ(removexattr("x", "user.gone"), 0);
	u32 first = 0;
	for (size_t ofs = 0; ofs + 4 <= medium().size() && !first; ofs += 4) {
		auto bytes = medium();
		const auto *rx = (const struct jffs2_raw_xattr *)(bytes.data() + ofs);
		if (be16_to_cpu(rx->magic) == JFFS2_MAGIC_BITMASK && be16_to_cpu(rx->nodetype) == JFFS2_NODETYPE_XATTR &&
		    crc32_le(0, rx, JFFS2_XATTR_CRC_LEN) == be32_to_cpu(rx->node_crc))
			first = (u32)ofs;
	}
	ASSERT_NE(first, 0u);
	// The rest of the block: datums of their own, 3000 bytes each.
	for (int i = 0; c()->nextblock == block_of(first); i++)
		ASSERT_EQ(setxattr("y", "user.fill" + std::to_string(i), std::string(3000, (char)('a' + i % 26))), 0);
	int fills = 0;
	while (getxattr("y", "user.fill" + std::to_string(fills)) != "error -61")
		fills++;
	auto check = [&] {
		EXPECT_EQ(getxattr("x", "user.gone"), "error -61");
		EXPECT_EQ(getxattr("x", "user.changed"), "after");
		EXPECT_EQ(getxattr("x", "user.shared"), "same");
		EXPECT_EQ(getxattr("y", "user.shared"), "same");
		for (int i = 0; i < fills; i++)
			EXPECT_EQ(getxattr("y", "user.fill" + std::to_string(i)), std::string(3000, (char)('a' + i % 26)))
				<< i;
	};
	collect_block_of(first);
	EXPECT_TRUE(log.contains("reclaim_xattr_datum")) << "the datums did not outgrow the cache";
	// Written again with the next version, not copied: each datum's newest node is elsewhere now.
	auto bytes = medium();
	size_t rewritten = 0;
	for (size_t ofs = 0; ofs + sizeof(struct jffs2_raw_xattr) <= bytes.size(); ofs += 4) {
		const auto *rx = (const struct jffs2_raw_xattr *)(bytes.data() + ofs);
		if (be16_to_cpu(rx->magic) == JFFS2_MAGIC_BITMASK && be16_to_cpu(rx->nodetype) == JFFS2_NODETYPE_XATTR &&
		    crc32_le(0, rx, JFFS2_XATTR_CRC_LEN) == be32_to_cpu(rx->node_crc) && be32_to_cpu(rx->version) == 2) {
			EXPECT_NE(ofs / kSector, first / kSector);
			rewritten++;
		}
	}
	EXPECT_GE(rewritten, (size_t)fills);
	check();
	remount();
	check();
}

// An empty 512 KiB partition with the collector thread running, as a mounted system has it.
struct jffs2_gc_running : mounted {
	void SetUp() override
	{
		flash = std::make_unique<two_parts>(flash_mtd::NOR, 512u << 10);
		remount_all();
	}
};

TEST_F(jffs2_gc_running, a_full_medium_keeps_taking_overwrites_of_one_file)
{
	ASSERT_EQ(create("w"), 0);
	ASSERT_EQ(write("w", 0, noise(16384, 1)), 16384);
	// Fill the rest until a write is refused, every fourth page into a file deleted after.
	ASSERT_EQ(create("fill"), 0);
	ASSERT_EQ(create("gone"), 0);
	long at = 0, gone_at = 0, n;
	for (u32 i = 0;; i++) {
		bool gone = i % 4 == 0;
		n = write(gone ? "gone" : "fill", gone ? gone_at : at, noise(4096, i));
		if (n != 4096)
			break;
		(gone ? gone_at : at) += 4096;
	}
	ASSERT_LT(n, 4096) << "the medium never filled";
	ASSERT_GT(at + gone_at, 256 << 10);
	ASSERT_EQ(write("w", 0, noise(16384, 2)), -ENOSPC);
	// A quarter of every block is dirty now, but no block is empty: only collection gets the space back.
	ASSERT_EQ(unlink("gone"), 0);

	u64 total = 0, part = flash->part;
	for (u32 round = 0; total < 10 * part; round++) {
		auto data = noise(16384, 1000 + round);
		ASSERT_EQ(write("w", 0, data), 16384) << "round " << round << " after " << total << " bytes\n"
						      << log.joined();
		total += 16384;
		if (round % 64 == 0)
			ASSERT_EQ(read("w"), data);
	}
	auto last = read("w");
	remount_all();
	EXPECT_EQ(read("w"), last);
	EXPECT_EQ(read("fill").size(), (size_t)at);
	EXPECT_FALSE(exists("gone"));
}

} // namespace
