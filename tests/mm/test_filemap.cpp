// The page cache: insertion over shadows and folios, the counters every
// change keeps, the inode going idle when its index empties, the lookup
// flags of __filemap_get_folio, the mapped-folio report; the folio wait
// table's hand-off, shared heads, killable waits, the private-2 and
// write-back ends (one from an interrupt); the range lookups and seeking;
// and the page-based names.
#include <vector>
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <arch/host_irq.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/swap.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/xarray.h>
#include <zelvo/fault_inject.h>
#include <zelvo/panic.h>
#include <zelvo/sched.h>
#include <zelvo/interrupt.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/sprintf.h>
#include <zelvo/bitops.h>
#include <uapi/fs.h>

namespace {

// Node counters are shared by the whole run and do not start at zero, so the tests take a reading
// first and check the difference.
long node_count(enum node_stat_item item) { return node_page_state(NODE_DATA(0), item); }

// The caller owns the single reference this returns. It must either put the page itself or push
// the folio onto held, whose references TearDown drops.
struct folio *new_folio()
{
	struct page *p = alloc_page(GFP_KERNEL);
	EXPECT_NE(p, nullptr);
	return page_folio(p);
}

bool flag(struct folio *f, int bit) { return page_flag_test(&f->page, bit); }
int refs(struct folio *f) { return page_ref_count(&f->page); }

// A test owner's operations: is_partially_uptodate answers from a block map.
unsigned long uptodate_blocks;
// Block number from / count selects the bit: with 1024-byte blocks, from 2048 gives bit 2, so a
// map of 0x4 answers true. The division assumes that from lies on a block boundary and count is
// one block.
bool test_partially_uptodate(struct folio *, size_t from, size_t count)
{
	return uptodate_blocks & (1UL << (from / count));
}
// SetUp zeroes this, so a test that installs test_free_folio can expect an exact number of calls.
int freed_folios;
void test_free_folio(struct folio *) { freed_folios++; }

} // namespace

// A mapping without an inode (as the migration tests make one).
struct filemap : ::testing::Test {
	struct address_space mapping;
	struct address_space_operations aops = {};
	// One reference for each entry, dropped in TearDown after truncation. It keeps a folio alive
	// once it has left the index, so a test can still read its flags, mapping and count.
	std::vector<struct folio *> held;
	static void SetUpTestSuite()
	{
		// The derived fixtures inherit this function, so it runs once for each suite in the same
		// process. The static lets workingset_init run a single time; it is set after the
		// assertion, so a failed start is not remembered as done.
		static bool booted;
		ktest_vfs_boot();
		if (!booted)
			ASSERT_EQ(workingset_init(), 0);
		booted = true;
	}
	void SetUp() override
	{
		address_space_init_once(&mapping);
		init_rwsem(&mapping.invalidate_lock);
		mapping.a_ops = &aops;
		mapping.gfp_mask = GFP_KERNEL;
		freed_folios = 0;
		// A folio waiting in the local add batch carries an extra reference. Draining before the
		// test starts keeps leftovers from earlier tests out of the way.
		lru_drain_local();
	}
	void TearDown() override
	{
		// A test that stops at a failed assertion never reaches its own reset, so the injection is
		// switched off here before cleanup starts.
		alloc_fault_inject_reset();
		truncate_inode_pages(&mapping, 0);
		// Both checks are needed: nrpages leaves out shadows, so it can be zero while value
		// entries still occupy the index.
		EXPECT_TRUE(mapping_empty(&mapping));
		EXPECT_EQ(mapping.nrpages, 0u);
		// Truncation takes folios out of the index, but one still in the add batch keeps the
		// batch's reference. Draining first makes the puts below act on folios that no batch
		// holds.
		lru_drain_local();
		for (struct folio *f : held) {
			page_flag_clear(&f->page, PG_swapbacked);
			put_page(&f->page);
		}
	}
	// A new folio in the cache at index, unlocked; the test keeps a reference.
	struct folio *cached(unsigned long index, bool swapbacked = false)
	{
		// The reference from allocation becomes the one in held, while the index takes its own.
		// Until something drains the batch, the folio has three references: held's, the index's
		// and the add batch's.
		struct folio *f = new_folio();
		if (swapbacked)
			page_flag_set(&f->page, PG_swapbacked);
		EXPECT_EQ(filemap_add_folio(&mapping, f, index, GFP_KERNEL), 0);
		folio_unlock(f);
		held.push_back(f);
		return f;
	}
	void shadow(unsigned long index, unsigned long v = 0x40)
	{
		// xa_store returns the entry it displaced, so expecting null also checks that the slot was
		// empty. The shadow is a tagged value and not a pointer, so it has no reference to drop.
		EXPECT_EQ(xa_store(&mapping.i_pages, index, xa_mk_value(v), GFP_KERNEL), nullptr);
	}
};

TEST_F(filemap, insert_over_a_shadow_is_a_refault_unless_for_a_write)
{
	struct {
		gfp_t gfp;
		long refaults;
	} cases[] = { { GFP_KERNEL, 1 }, { GFP_KERNEL | __GFP_WRITE, 0 } };
	unsigned long index = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.gfp);
		// The offsets become 7 and then 14, so the second case meets its own shadow and not the
		// folio inserted by the first.
		index += 7;
		shadow(index);
		long refaulted = node_count(WORKINGSET_REFAULT_FILE), pages = node_count(NR_FILE_PAGES);
		struct folio *f = new_folio();
		held.push_back(f);
		ASSERT_EQ(filemap_add_folio(&mapping, f, index, c.gfp), 0);
		EXPECT_EQ(node_count(WORKINGSET_REFAULT_FILE) - refaulted, c.refaults);
		EXPECT_EQ(xa_load(&mapping.i_pages, index), f);
		EXPECT_TRUE(flag(f, PG_locked));
		EXPECT_EQ(f->page.mapping, &mapping);
		EXPECT_EQ(f->page.index, index);
		EXPECT_EQ(node_count(NR_FILE_PAGES) - pages, 1);
		EXPECT_EQ(refs(f), 3) << "ours, the index's and the add batch's";
		EXPECT_FALSE(flag(f, PG_lru)) << "queued, not yet on a list";
		// Draining puts the folio on its LRU list and gives up the batch's reference, which is why
		// the count falls from 3 to 2 and PG_lru appears.
		lru_drain_local();
		EXPECT_TRUE(flag(f, PG_lru));
		EXPECT_EQ(refs(f), 2);
		folio_unlock(f);
	}
	EXPECT_EQ(mapping.nrpages, 2u) << "shadows are not counted";
}

TEST_F(filemap, insert_over_a_folio_fails_and_leaves_the_new_one_as_it_came)
{
	struct folio *old = cached(3);
	long pages = node_count(NR_FILE_PAGES);
	struct folio *f = new_folio();
	EXPECT_EQ(filemap_add_folio(&mapping, f, 3, GFP_KERNEL), -EEXIST);
	EXPECT_FALSE(flag(f, PG_locked));
	EXPECT_EQ(f->page.mapping, nullptr);
	// A failed insertion must undo what it did on the way: the lock bit, the mapping pointer and
	// the index's reference. The count of 1 also shows that the folio never entered the add batch.
	EXPECT_EQ(refs(f), 1);
	EXPECT_EQ(xa_load(&mapping.i_pages, 3), old);
	EXPECT_EQ(node_count(NR_FILE_PAGES), pages);
	EXPECT_EQ(mapping.nrpages, 1u);
	// This folio was not pushed onto held, so the test drops its last reference here.
	put_page(&f->page);
}

// Every way in and out moves the mapping's count and the node's counters.
TEST_F(filemap, counters_follow_insert_delete_batch_delete_and_replace)
{
	long pages = node_count(NR_FILE_PAGES), shmem = node_count(NR_SHMEM);
	struct folio *f[4];
	// The folios sit at 0, 2, 4 and 6, with the one at 4 swap-backed. The shadow at 3 then falls
	// between the two folios that the batch delete removes.
	for (unsigned long i = 0; i < 4; i++)
		f[i] = cached(i * 2, i == 2);
	shadow(3);
	EXPECT_EQ(mapping.nrpages, 4u);
	EXPECT_EQ(node_count(NR_FILE_PAGES) - pages, 4);
	EXPECT_EQ(node_count(NR_SHMEM) - shmem, 0) << "insertion counts file pages only";

	folio_lock(f[0]);
	filemap_delete_folio(f[0]);
	folio_unlock(f[0]);
	EXPECT_EQ(mapping.nrpages, 3u);
	EXPECT_EQ(node_count(NR_FILE_PAGES) - pages, 3);
	EXPECT_EQ(f[0]->page.mapping, nullptr);
	EXPECT_EQ(f[0]->page.index, 0u) << "the offset stays";

	// The batch walk passes over the shadow at 3.
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	folio_batch_add(&fbatch, f[1]);
	folio_batch_add(&fbatch, f[2]);
	folio_lock(f[1]);
	folio_lock(f[2]);
	// The mark is set straight on the index, without dirtying the folio, to show that emptying a
	// slot clears its marks as well.
	xa_set_mark(&mapping.i_pages, 2, PAGECACHE_TAG_DIRTY);
	filemap_delete_folio_batch(&mapping, &fbatch);
	folio_unlock(f[1]);
	folio_unlock(f[2]);
	EXPECT_EQ(mapping.nrpages, 1u);
	EXPECT_EQ(node_count(NR_FILE_PAGES) - pages, 1);
	// Insertion did not add the swap-backed folio to NR_SHMEM, but removal subtracts it, so the
	// difference from the first reading is -1 and not 0.
	EXPECT_EQ(node_count(NR_SHMEM) - shmem, -1) << "the swap-backed one";
	EXPECT_TRUE(xa_is_value(xa_load(&mapping.i_pages, 3)));
	EXPECT_EQ(xa_load(&mapping.i_pages, 2), nullptr);
	EXPECT_FALSE(xa_get_mark(&mapping.i_pages, 2, PAGECACHE_TAG_DIRTY));

	// The replacement takes the slot with its marks and the counts.
	struct folio *g = new_folio();
	held.push_back(g);
	// A swap-backed replacement for a plain file folio adds one to NR_SHMEM, bringing the
	// difference from -1 back to 0. NR_FILE_PAGES loses one and gains one, so it stays at 1.
	page_flag_set(&g->page, PG_swapbacked);
	xa_set_mark(&mapping.i_pages, 6, PAGECACHE_TAG_DIRTY);
	// Installed after the earlier deletions, so the count of 1 below belongs to the replacement
	// alone.
	aops.free_folio = test_free_folio;
	folio_lock(f[3]);
	// Both folios are locked across the replacement. The new one is not visible to anyone else
	// yet, so setting the bit directly is enough.
	g->page.flags |= 1UL << PG_locked;
	int before = refs(f[3]);
	replace_page_cache_folio(f[3], g);
	EXPECT_EQ(xa_load(&mapping.i_pages, 6), g);
	EXPECT_TRUE(xa_get_mark(&mapping.i_pages, 6, PAGECACHE_TAG_DIRTY));
	EXPECT_EQ(g->page.mapping, &mapping);
	EXPECT_EQ(g->page.index, 6u);
	EXPECT_EQ(f[3]->page.mapping, nullptr);
	// The index's reference to the old folio is dropped by the replacement. The one in held
	// remains, so its fields can still be read.
	EXPECT_EQ(refs(f[3]), before - 1);
	EXPECT_EQ(freed_folios, 1);
	EXPECT_EQ(mapping.nrpages, 1u);
	EXPECT_EQ(node_count(NR_FILE_PAGES) - pages, 1);
	EXPECT_EQ(node_count(NR_SHMEM) - shmem, 0);
	folio_unlock(f[3]);
	folio_unlock(g);
	// The index holds g now; teardown truncates it.
	aops.free_folio = nullptr;
	xa_clear_mark(&mapping.i_pages, 6, PAGECACHE_TAG_DIRTY);
}

TEST_F(filemap, get_folio_flags)
{
	struct folio *f = cached(4);
	shadow(5);

	// Without create: nothing, or only a shadow, is -ENOENT.
	for (unsigned long index : { 5UL, 6UL })
		EXPECT_EQ(PTR_ERR(__filemap_get_folio(&mapping, index, FGP_LOCK, GFP_KERNEL)), -ENOENT) << index;

	// Found: accessed marks it; no-wait on a locked folio is -EAGAIN.
	struct folio *got = __filemap_get_folio(&mapping, 4, FGP_ACCESSED, 0);
	ASSERT_EQ(got, f);
	EXPECT_TRUE(flag(f, PG_referenced));
	// A successful lookup returns a reference of its own. It is dropped here because held already
	// has one for this folio.
	put_page(&got->page);
	folio_lock(f);
	int before = refs(f);
	EXPECT_EQ(PTR_ERR(__filemap_get_folio(&mapping, 4, FGP_LOCK | FGP_NOWAIT, 0)), -EAGAIN);
	EXPECT_EQ(refs(f), before) << "the lookup's reference dropped";
	folio_unlock(f);

	// Created under a failing allocator.
	alloc_fault_inject_all(true);
	// The allocation fails in both calls and only the error differs: with FGP_NOWAIT the caller is
	// told to try again, without it that memory ran out. Neither may leave an entry at 9.
	EXPECT_EQ(PTR_ERR(__filemap_get_folio(&mapping, 9, FGP_LOCK | FGP_CREAT | FGP_NOWAIT, GFP_KERNEL)), -EAGAIN);
	EXPECT_EQ(PTR_ERR(__filemap_get_folio(&mapping, 9, FGP_LOCK | FGP_CREAT, GFP_KERNEL)), -ENOMEM);
	alloc_fault_inject_reset();
	EXPECT_EQ(xa_load(&mapping.i_pages, 9), nullptr);

	// For a fault the new folio comes back unlocked; else locked.
	got = __filemap_get_folio(&mapping, 10, FGP_CREAT | FGP_FOR_MMAP, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(got));
	EXPECT_FALSE(flag(got, PG_locked));
	EXPECT_EQ(xa_load(&mapping.i_pages, 10), got);
	// The lookup's reference passes to held, so no separate put follows. The two folios created
	// below are handled in the same way.
	held.push_back(got);

	// Neither lock nor for-mmap: a warning, once, and the folio locked anyway.
	KlogCapture log;
	// The warning fires once in a run, so this has to be the first call that creates a folio with
	// neither flag; the call at offset 12 then checks the silence.
	got = __filemap_get_folio(&mapping, 11, FGP_CREAT | FGP_ACCESSED, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(got));
	EXPECT_TRUE(flag(got, PG_locked));
	EXPECT_TRUE(flag(got, PG_referenced));
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	folio_unlock(got);
	held.push_back(got);
	// Without clearing, the first warning would still be in the captured text and the check for
	// silence would fail.
	log.clear();
	got = __filemap_get_folio(&mapping, 12, FGP_CREAT, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(got));
	EXPECT_FALSE(log.contains("WARNING")) << "once only";
	folio_unlock(got);
	held.push_back(got);
}

// A folio truncated while the lookup waited for its lock: the lookup
// starts again and finds what replaced it.
TEST_F(filemap, a_folio_truncated_while_waiting_for_its_lock_is_looked_up_again)
{
	// This fixture does not start the scheduler, and the test needs a task that can sleep.
	ktest_sched_boot();
	struct folio *f = cached(5);
	folio_lock(f);
	struct folio *got = nullptr;
	// The task finds f, takes a reference and sleeps on the lock held by the test. FGP_CREAT is
	// not given, so the result has to come from the index.
	struct task_struct *t = ktest_task_create("lookup", [&] { got = __filemap_get_folio(&mapping, 5, FGP_LOCK, 0); });
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t));
	// The order matters: f leaves the index and g takes offset 5 while f is still locked. When the
	// unlock wakes the task, it sees that f no longer belongs to the mapping, and its second
	// lookup finds g.
	filemap_delete_folio(f);
	struct folio *g = cached(5);
	folio_unlock(f);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	EXPECT_EQ(got, g);
	EXPECT_TRUE(flag(g, PG_locked));
	folio_unlock(g);
	// Drops the reference the lookup returned. The folio's other test reference is in held.
	put_page(&g->page);
	ktest_task_put(t);
}

// A folio still mapped when it leaves: the report, the taint, and for an
// exiting mapping the stale map count and its references repaired.
TEST_F(filemap, removing_a_mapped_folio_is_reported)
{
	struct folio *f = cached(8);
	// The map count starts at -1, so 0 means mapped once. The extra reference taken next stands
	// for the one that such a mapping would hold.
	atomic_set(&f->page.mapcount, 0);
	get_page(&f->page);
	set_bit(AS_EXITING, &mapping.flags);
	// The count here is 4: held's, the index's, the add batch's and the stale mapping's. Deletion
	// drops the index's reference and the repair drops the stale one, leaving 2.
	int before = refs(f);
	KlogCapture log;
	folio_lock(f);
	filemap_delete_folio(f);
	folio_unlock(f);
	char want[96];
	snprintf(want, sizeof(want), "BUG: Bad page cache in process %s  pfn:%05lx", current->command_name,
		 folio_pfn(f));
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_TRUE(log.contains("still mapped when deleted"));
	EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
	EXPECT_EQ(atomic_read(&f->page.mapcount), -1);
	EXPECT_EQ(refs(f), before - 2) << "the stale mapping's and the index's";
	clear_bit(AS_EXITING, &mapping.flags);
}

TEST_F(filemap, invalidate_lock_two_takes_each_mapping_once)
{
	struct address_space other;
	address_space_init_once(&other);
	init_rwsem(&other.invalidate_lock);
	// Both argument orders are tried, since callers may name the two mappings either way round. A
	// failing read trylock shows that each lock is held for writing.
	for (auto pair : { std::pair{ &mapping, &other }, std::pair{ &other, &mapping } }) {
		filemap_invalidate_lock_two(pair.first, pair.second);
		EXPECT_FALSE(down_read_trylock(&mapping.invalidate_lock));
		EXPECT_FALSE(down_read_trylock(&other.invalidate_lock));
		filemap_invalidate_unlock_two(pair.first, pair.second);
	}
	// The same mapping named twice must be locked once, because a second write lock on one
	// semaphore would wait for itself. In the calls after it, a null mapping is skipped.
	filemap_invalidate_lock_two(&mapping, &mapping);
	filemap_invalidate_unlock_two(&mapping, &mapping);
	filemap_invalidate_lock_two(nullptr, &other);
	filemap_invalidate_unlock_two(nullptr, &other);
	// A write trylock succeeds only when nobody holds the lock, so these two calls show that every
	// round above released what it took.
	EXPECT_TRUE(down_write_trylock(&mapping.invalidate_lock));
	up_write(&mapping.invalidate_lock);
	EXPECT_TRUE(down_write_trylock(&other.invalidate_lock));
	up_write(&other.invalidate_lock);
}

TEST_F(filemap, release_folio_asks_the_owner)
{
	struct folio *f = cached(1);
	folio_lock(f);
	EXPECT_TRUE(filemap_release_folio(f, GFP_KERNEL)) << "nothing private";
	// This owner always refuses, so a true result would mean that it had not been asked.
	aops.release_folio = [](struct folio *, gfp_t) { return false; };
	// PG_private_2 counts as private data, so the call no longer takes the short way out and goes
	// on to the owner.
	page_flag_set(&f->page, PG_private_2);
	EXPECT_FALSE(filemap_release_folio(f, GFP_KERNEL)) << "the owner's answer";
	page_flag_set(&f->page, PG_writeback);
	EXPECT_FALSE(filemap_release_folio(f, GFP_KERNEL)) << "under write-back";
	page_flag_clear(&f->page, PG_writeback);
	page_flag_clear(&f->page, PG_private_2);
	// Both private flags are clear again at this point, so it is the mapping's flag that sends the
	// question to the owner.
	set_bit(AS_RELEASE_ALWAYS, &mapping.flags);
	EXPECT_FALSE(filemap_release_folio(f, GFP_KERNEL)) << "asked even without private data";
	clear_bit(AS_RELEASE_ALWAYS, &mapping.flags);
	aops.release_folio = nullptr;
	folio_unlock(f);
}

/* ---- The inode going idle ------------------------------------------------- */

struct filemap_inode : filemap {
	// Mounted afresh for each test. The inodes come from this superblock, while the base fixture's
	// own mapping stays unused but is still checked in its TearDown.
	struct super_block *sb = nullptr;
	void SetUp() override
	{
		filemap::SetUp();
		ktest_fs_reset();
		sb = ktest_fs_mount(&ktest_fs_type, 0);
		ASSERT_FALSE(IS_ERR(sb));
	}
	void TearDown() override
	{
		ktest_fs_umount(sb);
		// Tasks left over from the unmount run first, and then the grace period ends, so that
		// frees deferred through RCU can go ahead before the base teardown.
		ktest_run_tasks();
		rcu_test_end_grace_period();
		filemap::TearDown();
	}
};

// The last folio going, or leaving one shadow at offset 0 (the index's
// root), frees the inode for the unused list; a shadow further out keeps
// an index node the shadow shrinker will reclaim first.
TEST_F(filemap_inode, an_index_left_empty_puts_the_idle_inode_on_the_unused_list)
{
	// A shadow_at of -1 means no shadow. The folio goes in at offset 2, which needs an index node:
	// afterwards a shadow at 0 can move into the root and free that node, while one at 1 keeps it.
	struct {
		long shadow_at;
		bool on_lru;
	} cases[] = { { -1, true }, { 0, true }, { 1, false } };
	unsigned long ino = 300;
	for (auto &c : cases) {
		SCOPED_TRACE(c.shadow_at);
		// The number rises for each case, so each gets a new inode and not one whose index an
		// earlier case has used.
		struct inode *inode = iget_locked(sb, ++ino);
		ASSERT_NE(inode, nullptr);
		inode->i_mode = S_IFREG | 0644;
		unlock_new_inode(inode);
		struct address_space *m = inode->i_map;
		if (c.shadow_at >= 0)
			xa_store(&m->i_pages, (unsigned long)c.shadow_at, xa_mk_value(0x40), GFP_KERNEL);
		struct folio *f = new_folio();
		ASSERT_EQ(filemap_add_folio(m, f, 2, GFP_KERNEL), 0);
		// The last reference goes while the cache still holds a folio. The inode stays in memory,
		// off the unused list, and the test goes on reading it through the same pointer.
		iput(inode);
		EXPECT_TRUE(list_empty(&inode->i_lru_link)) << "a folio keeps it busy";
		// filemap_add_folio left the folio locked, as deletion requires. Removing it is the event
		// that puts the inode on the list, because no iput follows.
		filemap_delete_folio(f);
		folio_unlock(f);
		EXPECT_EQ(!list_empty(&inode->i_lru_link), c.on_lru);
		lru_drain_local();
		put_page(&f->page);
	}
}

// The shadow shrinker's isolate step frees the last node: the inode goes idle.
TEST_F(filemap_inode, reclaiming_the_last_shadow_node_puts_the_inode_on_the_unused_list)
{
	struct inode *inode = iget_locked(sb, 400);
	ASSERT_NE(inode, nullptr);
	inode->i_mode = S_IFREG | 0644;
	unlock_new_inode(inode);
	struct address_space *m = inode->i_map;
	struct folio *f = new_folio();
	ASSERT_EQ(filemap_add_folio(m, f, 5, GFP_KERNEL), 0);
	iput(inode);
	// Reclaim's removal: a shadow takes the folio's slot.
	long nodes = node_count(WORKINGSET_NODES);
	// The inner delete runs under the index lock with interrupts off. Dropping the index's
	// reference is left to filemap_free_deleted_folio, which is called after the unlock.
	xa_lock_irq(&m->i_pages);
	__filemap_delete_folio(f, xa_mk_value(0x80));
	xa_unlock_irq(&m->i_pages);
	filemap_free_deleted_folio(m, f);
	folio_unlock(f);
	// The shadow at 5 needs a node, and a node left with nothing but shadows is counted for the
	// shrinker. It also keeps the inode off the unused list.
	EXPECT_EQ(node_count(WORKINGSET_NODES) - nodes, 1) << "a node of only shadows";
	EXPECT_TRUE(list_empty(&inode->i_lru_link));

	struct shrink_control sc = {};
	sc.to_scan = 100;
	// The scan allowance of 100 is well above the one node this test needs freed. Freeing it
	// empties the index, and that makes the inode idle.
	EXPECT_GE(shadow_nodes_scan(nullptr, &sc), 1);
	EXPECT_TRUE(mapping_empty(m));
	EXPECT_FALSE(list_empty(&inode->i_lru_link));
	lru_drain_local();
	put_page(&f->page);
}

/* ---- The folio wait table ------------------------------------------------ */

struct folio_wait : filemap {
	int tasks_before = 0;
	void SetUp() override
	{
		filemap::SetUp();
		ktest_sched_boot();
		// Tasks that are still on their way out finish here, so the baseline does not include them
		// and the comparison in TearDown can be exact.
		ktest_run_tasks();
		tasks_before = task_count_total;
	}
	void TearDown() override
	{
		// Restored here and not in the tests, so that a failed assertion cannot pass a changed
		// budget on to the next test.
		sysctl_page_lock_unfairness = 5;
		ktest_run_tasks();
		EXPECT_EQ(task_count_total, tasks_before);
		filemap::TearDown();
	}
	// The flags of the first entry queued on the folio's head for it.
	static unsigned int queued_flags(struct folio *f)
	{
		// Several folios can hash to one head, so entries queued for others are skipped. The
		// result is 0 when nobody waits for this folio. The list is walked without the queue's
		// lock, which works because the tests call this between runs of the tasks.
		struct wait_queue_head *q = folio_waitqueue(f);
		struct wait_queue_entry *w;
		list_for_each_entry(w, &q->entries, link) {
			auto *e = container_of(w, struct folio_wait_entry, wait);
			if (e->folio == f)
				return w->flags;
		}
		return 0;
	}
};

// A lock waiter that keeps losing the lock to others asks for hand-off
// once it has lost page_lock_unfairness times.
TEST_F(folio_wait, hand_off_after_the_unfairness_budget)
{
	// Each failed attempt queues the waiter again. With a budget of 0 the first queueing already
	// asks for hand-off; with 5 the waiter loses five times and asks on its sixth, hence
	// unfairness + 1.
	for (int unfairness : { 0, 5 }) {
		SCOPED_TRACE(unfairness);
		sysctl_page_lock_unfairness = unfairness;
		struct folio *f = new_folio();
		ASSERT_TRUE(folio_trylock(f));
		bool owned = false;
		struct task_struct *t = ktest_task_create("waiter", [&] {
			__folio_lock(f);
			owned = true;
			folio_unlock(f);
		});
		ktest_run_tasks();
		int queueings = 1;
		while (!(queued_flags(f) & WQ_CUSTOM)) {
			// A plain waiter is exclusive. If it were missing from the queue, queued_flags would
			// return 0 and this check would end the test instead of letting the loop spin.
			ASSERT_EQ(queued_flags(f) & WQ_EXCLUSIVE, (unsigned)WQ_EXCLUSIVE);
			ASSERT_LT(queueings, 10);
			// Woken, then beaten to the lock before it runs.
			folio_unlock(f);
			// No task runs between the unlock and this trylock, so the woken waiter is sure to
			// find the lock taken again.
			ASSERT_TRUE(folio_trylock(f));
			ktest_run_tasks();
			queueings++;
		}
		EXPECT_EQ(queueings, unfairness + 1);
		// The waker takes the lock for it: nobody can steal it now.
		folio_unlock(f);
		// The unlock woke a waiter that had asked for hand-off, so the bit is set on its behalf
		// before it has run. The trylock must fail although the test no longer holds the lock.
		EXPECT_TRUE(flag(f, PG_locked));
		EXPECT_FALSE(folio_trylock(f));
		ktest_run_tasks();
		EXPECT_TRUE(owned);
		EXPECT_FALSE(flag(f, PG_locked));
		EXPECT_FALSE(flag(f, PG_waiters));
		ktest_task_put(t);
		put_page(&f->page);
	}
}

// Two folios on one head: waking the first leaves the flag set on the
// second, whose unlock still wakes its waiter.
TEST_F(folio_wait, folios_sharing_a_head)
{
	std::vector<struct folio *> made;
	struct folio *a = nullptr, *b = nullptr;
	// Earlier folios stay allocated, so the allocator cannot return the same page twice. The
	// search ends at the first shared head, so those already in made all have different heads and
	// at most one can match.
	while (!b) {
		struct folio *f = new_folio();
		for (struct folio *g : made)
			if (folio_waitqueue(g) == folio_waitqueue(f)) {
				a = g;
				b = f;
			}
		made.push_back(f);
		ASSERT_LT(made.size(), 600u);
	}
	ASSERT_TRUE(folio_trylock(a));
	ASSERT_TRUE(folio_trylock(b));
	int woke_a = 0, woke_b = 0;
	struct task_struct *ta = ktest_task_create("a", [&] {
		// This task only waits for the bit to clear, while the other takes the lock. The shared
		// head therefore holds two kinds of waiter, each keyed to its own folio.
		folio_wait_bit(a, PG_locked);
		woke_a++;
	});
	struct task_struct *tb = ktest_task_create("b", [&] {
		folio_lock(b);
		woke_b++;
		folio_unlock(b);
	});
	ktest_run_tasks();
	folio_unlock(a);
	ktest_run_tasks();
	EXPECT_EQ(woke_a, 1);
	EXPECT_EQ(woke_b, 0);
	// The flag tells an unlock that someone is waiting. If waking the first folio's waiter cleared
	// it here, the unlock of b would skip the wake-up and its task would sleep on.
	EXPECT_TRUE(flag(b, PG_waiters));
	folio_unlock(b);
	ktest_run_tasks();
	EXPECT_EQ(woke_b, 1);
	EXPECT_FALSE(waitqueue_active(folio_waitqueue(b)));
	ktest_task_put(ta);
	ktest_task_put(tb);
	for (struct folio *f : made)
		put_page(&f->page);
}

// A fatal signal ends a killable lock wait, unless the lock was already
// handed over: then the wait owns it.
TEST_F(folio_wait, killable_lock_waits)
{
	for (bool handed : { true, false }) {
		SCOPED_TRACE(handed);
		// A budget of 0 makes the waiter ask for hand-off the first time it queues, so a single
		// unlock can give it the lock while it sleeps. With 5 it is still an ordinary waiter when
		// the signal comes.
		sysctl_page_lock_unfairness = handed ? 0 : 5;
		struct folio *f = new_folio();
		ASSERT_TRUE(folio_trylock(f));
		// Neither of the two expected results, so a task that never returned from the wait cannot
		// pass for one that did.
		int ret = 1;
		bool locked_after = false;
		struct task_struct *t = ktest_task_create("killable", [&] {
			ret = __folio_lock_killable(f);
			// Read before the task's own unlock. It is true in both cases: after a hand-off the
			// task owns the lock, otherwise the test still does.
			locked_after = flag(f, PG_locked);
			if (!ret)
				folio_unlock(f);
		});
		ktest_run_tasks();
		if (handed)
			folio_unlock(f);
		// The signal is posted by hand. It must be pending before the wake-up, or the task would
		// find nothing to act on and go back to sleep. In the handed case the lock is already its
		// own by now.
		t->thread_flags |= _TIF_SIGPENDING;
		t->pending.signal.sig[0] |= SIGKILL_PENDING_BIT;
		wake_up_state(t, TASK_WAKEKILL);
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		EXPECT_EQ(ret, handed ? 0 : -EINTR);
		EXPECT_TRUE(locked_after);
		if (!handed) {
			EXPECT_TRUE(flag(f, PG_locked)) << "still ours";
			folio_unlock(f);
		}
		EXPECT_FALSE(flag(f, PG_locked));
		ktest_task_put(t);
		put_page(&f->page);
	}
}

TEST_F(folio_wait, end_private_2_wakes_and_drops_the_io_reference)
{
	struct folio *f = new_folio();
	page_flag_set(&f->page, PG_private_2);
	// Stands for the reference that the I/O holds while PG_private_2 is set. Ending it drops that
	// reference, so the count returns to 1, here with no waiter and below with one asleep.
	get_page(&f->page);
	folio_end_private_2(f);
	EXPECT_EQ(refs(f), 1);
	EXPECT_FALSE(flag(f, PG_private_2));

	page_flag_set(&f->page, PG_private_2);
	get_page(&f->page);
	bool done = false;
	struct task_struct *t = ktest_task_create("private2", [&] {
		folio_wait_private_2(f);
		done = true;
	});
	ktest_run_tasks();
	EXPECT_FALSE(done);
	folio_end_private_2(f);
	ktest_run_tasks();
	EXPECT_TRUE(done);
	EXPECT_EQ(refs(f), 1);
	ktest_task_put(t);
	put_page(&f->page);
}

// Write-back ends in the disk's interrupt: the waiter wakes, the mark and
// the counters go, and a folio reclaim wanted rotates to its list's tail.
namespace {
// The handler receives just the interrupt source, so the folio is passed through this variable,
// which must be set before the interrupt is injected.
struct folio *irq_folio;
void end_writeback_irq(struct host_irq_source *)
{
	// The enter and exit calls mark the context as a hard interrupt, so the code that ends
	// write-back runs under the rules it would meet there.
	hardirq_enter();
	folio_end_writeback(irq_folio);
	hardirq_exit();
}
} // namespace

TEST_F(folio_wait, write_back_ends_from_an_interrupt)
{
	struct folio *f = cached(3);
	// The folio has to be on an LRU list already, since a folio still waiting in the add batch has
	// no list position to rotate.
	lru_drain_local();
	folio_lock(f);
	long writeback = node_count(NR_WRITEBACK), written = node_count(NR_WRITTEN);
	long rotated = (long)vm_event_states.event[PGROTATED];
	EXPECT_FALSE(__folio_start_writeback(f, false));
	// The return value is the old state of the bit. The second call must change nothing, and the
	// rise of exactly 1 in NR_WRITEBACK below confirms it.
	EXPECT_TRUE(__folio_start_writeback(f, false)) << "already under write-back";
	folio_unlock(f);
	EXPECT_EQ(node_count(NR_WRITEBACK) - writeback, 1);
	EXPECT_TRUE(xa_get_mark(&mapping.i_pages, 3, PAGECACHE_TAG_WRITEBACK));
	// Asks for the folio to be moved to the tail when write-back ends, where reclaim will come to
	// it first.
	page_flag_set(&f->page, PG_reclaim);

	bool done = false;
	struct task_struct *t = ktest_task_create("writeback", [&] {
		folio_wait_writeback(f);
		done = true;
	});
	ktest_run_tasks();
	ASSERT_FALSE(done);
	struct host_irq_source irq = {};
	irq.handler = end_writeback_irq;
	irq.name = "disk";
	irq_folio = f;
	host_irq_inject(&irq);
	ktest_run_tasks();
	EXPECT_TRUE(done);
	EXPECT_FALSE(flag(f, PG_writeback));
	EXPECT_FALSE(flag(f, PG_reclaim));
	EXPECT_FALSE(xa_get_mark(&mapping.i_pages, 3, PAGECACHE_TAG_WRITEBACK));
	EXPECT_EQ(node_count(NR_WRITEBACK), writeback);
	EXPECT_EQ(node_count(NR_WRITTEN) - written, 1);
	// The interrupt only queues the rotation in a batch. The move and its event count happen at
	// this drain, so both are checked after it.
	lru_drain_local();
	EXPECT_EQ((long)vm_event_states.event[PGROTATED] - rotated, 1);
	struct lruvec *vec = &NODE_DATA(0)->lruvec;
	EXPECT_EQ(list_last_entry(&vec->lists[LRU_INACTIVE_FILE], struct page, lru), &f->page);
	ktest_task_put(t);
}

TEST_F(folio_wait, ending_write_back_of_a_folio_not_under_it_is_fatal)
{
	// In this style the child process runs the test again from the start instead of carrying on
	// from a bare fork. The fatal error stays in the child, and the parent's folio is untouched.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct folio *f = cached(2);
	EXPECT_DEATH(folio_end_writeback(f), "BUG");
}

// The fault path sleeps without the address-space lock on a first try.
TEST_F(folio_wait, fault_lock_or_retry)
{
	struct mm_struct mm = {};
	init_rwsem(&mm.mmap_lock);
	struct vm_area_struct area = {};
	area.mm = &mm;
	struct vm_fault vmf = {};
	vmf.area = &area;
	struct folio *f = new_folio();

	// Retriable, no wait: retry at once, the lock still held.
	down_read(&mm.mmap_lock);
	ASSERT_TRUE(folio_trylock(f));
	vmf.flags = FF_ALLOW_RETRY | FF_RETRY_NOWAIT;
	EXPECT_EQ(folio_lock_or_fault_retry(f, &vmf), (unsigned)FR_RETRY);
	// A writer cannot get in while a reader remains, so this failure shows that the lock was kept.
	// The same trylock succeeding further down shows that it was released.
	EXPECT_FALSE(down_write_trylock(&mm.mmap_lock));

	// Retriable: the lock goes, the wait ends at the unlock, still a retry.
	unsigned int ret = 0;
	struct task_struct *t = ktest_task_create("fault", [&] {
		vmf.flags = FF_ALLOW_RETRY | FF_KILLABLE;
		ret = folio_lock_or_fault_retry(f, &vmf);
	});
	ktest_run_tasks();
	EXPECT_TRUE(down_write_trylock(&mm.mmap_lock)) << "released while it sleeps";
	up_write(&mm.mmap_lock);
	folio_unlock(f);
	ktest_run_tasks();
	// The lock on the address space was given up during the sleep, so the fault has to be looked
	// up again. The call therefore reports a retry and does not keep the folio locked.
	EXPECT_EQ(ret, (unsigned)FR_RETRY);
	EXPECT_FALSE(flag(f, PG_locked));
	ktest_task_put(t);

	// Tried already: locked, 0.
	down_read(&mm.mmap_lock);
	vmf.flags = FF_ALLOW_RETRY | FF_TRIED;
	EXPECT_EQ(folio_lock_or_fault_retry(f, &vmf), 0u);
	EXPECT_TRUE(flag(f, PG_locked));
	folio_unlock(f);
	up_read(&mm.mmap_lock);
	put_page(&f->page);
}

/* ---- Range lookups ---------------------------------------------------------- */

TEST_F(filemap, get_folios_batches_and_its_start)
{
	// The folios sit at the even offsets 0 to 32. A batch holds 15, so the first lookup ends at 28
	// and leaves start at 29; the second finds 30 and 32 and runs out.
	for (unsigned long i = 0; i < 17; i++)
		cached(i * 2);
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	unsigned long start = 0;
	EXPECT_EQ(filemap_get_folios(&mapping, &start, ~0UL, &fbatch), 15u);
	EXPECT_EQ(start, 29u) << "after the last one gathered";
	// Drops the references the lookup took and empties the batch so that it can be filled again.
	folio_batch_release(&fbatch);
	EXPECT_EQ(filemap_get_folios(&mapping, &start, ~0UL, &fbatch), 2u);
	EXPECT_EQ(start, ~0UL) << "no wrap past the maximum offset";
	folio_batch_release(&fbatch);
	// From 3 to 9 inclusive lie the folios at 4, 6 and 8. The batch is not full, so start moves to
	// just past the end, 10.
	start = 3;
	EXPECT_EQ(filemap_get_folios(&mapping, &start, 9, &fbatch), 3u);
	EXPECT_EQ(start, 10u);
	folio_batch_release(&fbatch);

	// Marked ones only.
	xa_set_mark(&mapping.i_pages, 8, PAGECACHE_TAG_DIRTY);
	xa_set_mark(&mapping.i_pages, 30, PAGECACHE_TAG_DIRTY);
	start = 0;
	EXPECT_EQ(filemap_get_folios_tag(&mapping, &start, ~0UL, PAGECACHE_TAG_DIRTY, &fbatch), 2u);
	EXPECT_EQ(fbatch.entries[0]->page.index, 8u);
	EXPECT_EQ(fbatch.entries[1]->page.index, 30u);
	folio_batch_release(&fbatch);
	xa_clear_mark(&mapping.i_pages, 8, PAGECACHE_TAG_DIRTY);
	xa_clear_mark(&mapping.i_pages, 30, PAGECACHE_TAG_DIRTY);
}

TEST_F(filemap, get_folios_contig_stops_at_a_hole_or_shadow)
{
	for (unsigned long i = 4; i < 8; i++)
		cached(i);
	shadow(8);
	// Lies beyond the shadow and inside the range asked for, so a walk that skipped the shadow
	// would return four folios from offset 5 and not three.
	cached(9);
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	unsigned long start = 5;
	EXPECT_EQ(filemap_get_folios_contig(&mapping, &start, 20, &fbatch), 3u);
	EXPECT_EQ(start, 8u);
	folio_batch_release(&fbatch);
	start = 3;
	// Offset 3 is a hole, so the run ends before it begins, even though folios follow directly
	// after it.
	EXPECT_EQ(filemap_get_folios_contig(&mapping, &start, 20, &fbatch), 0u);
	EXPECT_EQ(start, 3u) << "unchanged when nothing was gathered";
	start = 4;
	EXPECT_EQ(filemap_get_folios_contig(&mapping, &start, 5, &fbatch), 2u);
	EXPECT_EQ(start, 6u);
	folio_batch_release(&fbatch);
}

TEST_F(filemap, entries_with_and_without_locking)
{
	struct folio *plain = cached(1);
	struct folio *busy = cached(2);
	struct folio *writing = cached(3);
	shadow(4);
	folio_lock(busy);
	page_flag_set(&writing->page, PG_writeback);
	struct folio_batch fbatch;
	// Runs parallel to the batch: indices[i] is the offset of entries[i]. A shadow carries no
	// offset of its own, so this is how the caller learns where it was.
	unsigned long indices[FOLIO_BATCH_SIZE];

	folio_batch_init(&fbatch);
	unsigned long start = 0;
	EXPECT_EQ(filemap_get_entries(&mapping, &start, 10, &fbatch, indices), 4u);
	EXPECT_EQ(start, 5u);
	EXPECT_EQ(indices[3], 4u);
	EXPECT_TRUE(xa_is_value(fbatch.entries[3]));
	// Shadows are values and not folios, so they must leave the batch before the release, which
	// puts a reference on each remaining entry.
	folio_batch_drop_value_entries(&fbatch);
	EXPECT_EQ(folio_batch_count(&fbatch), 3u);
	folio_batch_release(&fbatch);

	int busy_refs = refs(busy), writing_refs = refs(writing);
	start = 0;
	// The folio at 2 is skipped because its lock is taken. The one at 3 is locked, seen to be
	// under write-back and unlocked again. The references to both are dropped, so just the folio
	// at 1 and the shadow at 4 come back.
	EXPECT_EQ(filemap_get_locked_entries(&mapping, &start, 10, &fbatch, indices), 2u);
	EXPECT_EQ(fbatch.entries[0], plain);
	EXPECT_TRUE(flag(plain, PG_locked));
	EXPECT_TRUE(xa_is_value(fbatch.entries[1])) << "value entries are returned as they are";
	EXPECT_EQ(indices[1], 4u);
	EXPECT_EQ(start, 5u);
	EXPECT_EQ(refs(busy), busy_refs);
	EXPECT_EQ(refs(writing), writing_refs);
	EXPECT_FALSE(flag(writing, PG_locked)) << "unlocked again";
	// A folio returned by the locking lookup belongs to the caller, who must unlock it before
	// releasing the batch's reference.
	folio_unlock(plain);
	folio_batch_drop_value_entries(&fbatch);
	folio_batch_release(&fbatch);
	folio_unlock(busy);
	page_flag_clear(&writing->page, PG_writeback);
}

TEST_F(filemap, misses_and_range_tests)
{
	for (unsigned long i = 10; i < 20; i++)
		cached(i);
	shadow(20);
	// With 10 to 19 cached, ten steps forward from 10 meet no gap and return the last offset
	// looked at, 19; an eleventh reaches the shadow at 20, which counts as a miss. Backwards from
	// 19, ten steps give 10 and eleven give 9. A scan of 0 returns the starting offset.
	struct {
		bool next;
		unsigned long index, max_scan, want;
	} cases[] = {
		{ true, 10, 10, 19 }, { true, 10, 11, 20 }, { true, 10, 0, 10 }, { true, 5, 3, 5 },
		{ false, 19, 10, 10 }, { false, 19, 11, 9 }, { false, 19, 0, 19 }, { false, 20, 3, 20 },
	};
	for (auto &c : cases)
		EXPECT_EQ(c.next ? page_cache_next_miss(&mapping, c.index, c.max_scan)
				 : page_cache_prev_miss(&mapping, c.index, c.max_scan),
			  c.want)
			<< (c.next ? "next " : "prev ") << c.index << " " << c.max_scan;

	EXPECT_FALSE(filemap_range_has_page(&mapping, 15 << 12, 14 << 12)) << "end before start";
	EXPECT_FALSE(filemap_range_has_page(&mapping, 20 << 12, 30 << 12)) << "only a shadow";
	// The range is given in bytes, and a start inside a page still includes that page: 100 bytes
	// into page 19 finds the folio there.
	EXPECT_TRUE(filemap_range_has_page(&mapping, (19 << 12) + 100, 30 << 12));
	EXPECT_FALSE(filemap_range_has_writeback(&mapping, 10 << 12, 30 << 12));
	// xa_load takes no reference; the one in held keeps the folio alive. A dirty folio counts as
	// needing write-back, but only when the range reaches it, so starting at 13 misses it.
	struct folio *f = (struct folio *)xa_load(&mapping.i_pages, 12);
	page_flag_set(&f->page, PG_dirty);
	EXPECT_TRUE(filemap_range_has_writeback(&mapping, 10 << 12, 30 << 12));
	EXPECT_FALSE(filemap_range_has_writeback(&mapping, 13 << 12, 30 << 12));
	page_flag_clear(&f->page, PG_dirty);

	// Walks that wrap around the offsets stop there.
	cached(0);
	cached(~0UL);
	// Both ends are cached, so neither result is a real gap. Going forward, the walk steps from
	// the maximum offset to 0 and returns that; going backward, it steps from 0 to the maximum.
	EXPECT_EQ(page_cache_next_miss(&mapping, ~0UL, 3), 0UL);
	EXPECT_EQ(page_cache_prev_miss(&mapping, 0, 3), ~0UL);
}

TEST_F(filemap, seek_data_and_holes)
{
	struct inode host = {};
	// Blocks of 1 << 10 = 1024 bytes, four to a page. The seek needs the host's block size to look
	// inside a folio that is only partly up to date.
	host.i_block_bits = 10;
	mapping.host = &host;
	for (unsigned long i : { 2UL, 3UL, 6UL })
		page_flag_set(&cached(i)->page, PG_uptodate);
	struct folio *partial = cached(8);
	shadow(9);
	aops.is_partially_uptodate = test_partially_uptodate;
	uptodate_blocks = 0x4; // the third kilobyte of the folio at 8

	const loff_t P = PAGE_SIZE;
	// A start at or past the end is -ENXIO. A hole search that finds none returns the end itself.
	// From page 7, data starts at block 2 of the folio at 8, so 8 * P + 2048, and the hole after
	// it is one block later, at 3072. The shadow at 9 counts as data.
	struct {
		loff_t start, end;
		int whence;
		loff_t want;
	} cases[] = {
		{ 5 * P, 5 * P, SEEK_DATA, -ENXIO },
		{ 6 * P, 5 * P, SEEK_HOLE, -ENXIO },
		{ 0, 20 * P, SEEK_DATA, 2 * P },
		{ 2 * P + 10, 20 * P, SEEK_DATA, 2 * P + 10 },
		{ 2 * P, 20 * P, SEEK_HOLE, 4 * P },
		{ 2 * P, 4 * P, SEEK_HOLE, 4 * P },
		{ 2 * P + 5, 3 * P + 7, SEEK_HOLE, 3 * P + 7 },
		{ 7 * P, 20 * P, SEEK_DATA, 8 * P + 2048 },
		{ 8 * P, 20 * P, SEEK_HOLE, 8 * P },
		{ 8 * P + 2048, 20 * P, SEEK_HOLE, 8 * P + 3072 },
		{ 9 * P, 20 * P, SEEK_DATA, 9 * P },
		{ 10 * P, 20 * P, SEEK_DATA, -ENXIO },
		{ 10 * P, 20 * P, SEEK_HOLE, 10 * P },
	};
	for (auto &c : cases)
		EXPECT_EQ(filemap_seek_data_hole(&mapping, c.start, c.end, c.whence), c.want)
			<< c.start << ".." << c.end << (c.whence == SEEK_DATA ? " data" : " hole");
	// Looking inside a folio's blocks must not leave it locked, on whichever path the search
	// ended.
	EXPECT_FALSE(flag(partial, PG_locked));
	// The host lives on this test's stack, so the mapping must let go of it before TearDown
	// truncates.
	mapping.host = nullptr;
}

/* ---- Page-based names ------------------------------------------------------- */

TEST_F(filemap, page_based_names)
{
	// The old page-based calls raise a warning from that file, which this test announces as
	// expected.
	ktest_expect_warning("mm/folio-compat.cpp:");
	EXPECT_EQ(pagecache_get_page(&mapping, 3, FGP_LOCK, GFP_KERNEL), nullptr) << "absent, no create: none";
	// The page comes back locked and with a reference, which passes to held after the unlock.
	struct page *p = grab_cache_page_write_begin(&mapping, 3);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(page_flag_test(p, PG_locked));
	EXPECT_EQ(page_mapping(p), &mapping);
	unlock_page(p);
	EXPECT_FALSE(page_flag_test(p, PG_locked));
	held.push_back(page_folio(p));

	struct page *q = alloc_page(GFP_KERNEL);
	EXPECT_EQ(add_to_page_cache_lru(q, &mapping, 4, GFP_KERNEL), 0);
	unlock_page(q);
	held.push_back(page_folio(q));
	// The page is already cached, so nothing is allocated and a mask of 0 will do. The lookup adds
	// a reference, dropped next, while the one from allocation stays in held.
	EXPECT_EQ(pagecache_get_page(&mapping, 4, 0, 0), q);
	put_page(q);

	// A tail page is refused, with a rate-limited warning.
	struct page *large = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	ASSERT_NE(large, nullptr);
	folio_lock(page_folio(large));
	unlock_page(large + 1);
	EXPECT_FALSE(page_flag_test(large, PG_locked)) << "a tail page unlocks its folio";
	KlogCapture log;
	// Every one of the twelve attempts must fail, but the rate limit lets just ten of them print,
	// so the count below is 10.
	for (int i = 0; i < 12; i++)
		EXPECT_FALSE(isolate_lru_page(large + 1));
	int warnings = 0;
	for (auto &t : log.texts())
		if (t.find("trying to isolate tail page") != std::string::npos)
			warnings++;
	EXPECT_EQ(warnings, 10);
	// The order has to match the allocation, so that all four pages are freed together.
	__free_pages(large, 2);
}
