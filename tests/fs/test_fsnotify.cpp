// The notification core and its marks, seen through a recording group:
// which marks an event reaches and in what order, ignore masks, parent
// watching and its lazily cleared dentry flag, the queue with its
// overflow event, renames, unmount, and the rules of adding marks.
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/fsnotify.h>
#include <zelvo/fsnotify_backend.h>
#include <zelvo/slab.h>
#include "support/kfiles.h"
#include "support/kwarn.h"

namespace {

// One call of record_event. A null dir means the event came without a directory, and an empty name
// that none was passed.
struct delivery {
	struct fsnotify_group *group;
	u32 mask;
	struct inode *dir;
	std::string name;
};
// Filled in the order of delivery, which the priority and rename tests rely on; global because the
// callbacks are plain functions. SetUp empties it.
std::vector<delivery> seen;

int record_event(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
		 const struct qstr *name, u32 cookie)
{
	(void)inode;
	(void)cookie;
	seen.push_back({mark->group, mask, dir, name ? std::string((const char *)name->name, name->len) : ""});
	return 0;
}

void free_test_mark(struct fsnotify_mark *mark) { delete mark; }
void free_test_event(struct fsnotify_group *, struct fsnotify_event *event) { delete event; }

// With handle_event null the core calls handle_inode_event for each mark that wants the event,
// which is why one group can appear several times in seen.
const struct fsnotify_ops record_ops = {
	.handle_event = nullptr,
	.handle_inode_event = record_event,
	.free_group_priv = nullptr,
	.freeing_mark = nullptr,
	.free_event = free_test_event,
	.free_mark = free_test_mark,
};

struct fsnotify_test : files_test {
	std::vector<struct fsnotify_group *> groups;

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		static bool done;
		if (!done) {
			done = true;
			EXPECT_EQ(fsnotify_init(), 0);
		}
	}
	void SetUp() override
	{
		files_test::SetUp();
		seen.clear();
	}
	// The groups go first, while the inodes still exist: their marks can pin inodes, which would
	// otherwise be busy when the base fixture takes its files down.
	void TearDown() override
	{
		for (auto *g : groups)
			fsnotify_destroy_group(g);
		settle();
		files_test::TearDown();
	}
	// The group belongs to the fixture, which destroys it in TearDown; a test must not do so
	// itself. Priority is set before any mark is added, because a mark's place in the list is
	// chosen when it is added.
	struct fsnotify_group *group(unsigned int priority = 0)
	{
		struct fsnotify_group *g = fsnotify_alloc_group(&record_ops, 0);
		EXPECT_FALSE(IS_ERR(g));
		g->priority = priority;
		groups.push_back(g);
		return g;
	}
	// A mark of g on inode with mask; the caller's reference is dropped.
	static struct fsnotify_mark *watch(struct fsnotify_group *g, struct inode *inode, u32 mask,
					   unsigned int flags = 0, u32 ignore = 0, int *err = nullptr)
	{
		// The result is borrowed: it stays valid as long as the mark is attached. Passing err
		// means that a failure is allowed and the caller checks it.
		auto *m = new fsnotify_mark;
		fsnotify_init_mark(m, g);
		m->mask = mask;
		m->flags = flags;
		m->ignore_mask = ignore;
		int ret = fsnotify_add_inode_mark(m, inode, 0);
		if (err)
			*err = ret;
		else
			EXPECT_EQ(ret, 0);
		// After success the attached mark has a reference of its own and survives this put. After
		// a refusal this was the last one and frees the mark, so null is returned in place of a
		// dead pointer.
		fsnotify_put_mark(m);
		return ret ? nullptr : m;
	}
	static void modify(struct dentry *d) { fsnotify_dentry(d, FS_MODIFY); }
};

} // namespace

TEST_F(fsnotify_test, events_reach_only_marks_that_want_them_and_modify_clears_ignore_masks)
{
	struct dentry *d = make("f");
	struct inode *inode = d->d_inode;
	struct fsnotify_group *g = group();

	// The mark wants FS_ACCESS and ignores it at the same time; the ignore mask wins until a write
	// clears it.
	struct fsnotify_mark *m = watch(g, inode, FS_OPEN | FS_ACCESS | FS_MODIFY, 0, FS_ACCESS);
	EXPECT_EQ(fsnotify(FS_ATTRIB, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0), 0);
	EXPECT_TRUE(seen.empty());
	EXPECT_EQ(m->ignore_mask, (u32)FS_ACCESS) << "an unwanted event touches no mark";

	fsnotify_dentry(d, FS_ACCESS);
	EXPECT_TRUE(seen.empty()) << "ignored";
	modify(d);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(m->ignore_mask, 0u) << "the write cleared the ignore mask before matching";
	fsnotify_dentry(d, FS_ACCESS);
	EXPECT_EQ(seen.size(), 2u);

	// The mark flag keeps the ignore mask through writes.
	struct dentry *d2 = make("g");
	struct fsnotify_mark *keep =
		watch(g, d2->d_inode, FS_ACCESS | FS_MODIFY, FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY, FS_ACCESS);
	seen.clear();
	modify(d2);
	fsnotify_dentry(d2, FS_ACCESS);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].mask, (u32)FS_MODIFY);
	EXPECT_EQ(keep->ignore_mask, (u32)FS_ACCESS);
}

TEST_F(fsnotify_test, groups_are_served_by_priority_then_address_whatever_the_order_of_adding)
{
	struct dentry *d = make("f");
	struct fsnotify_group *a = group(0), *b = group(0), *hi = group(2), *mid = group(1);
	// The higher address comes first among groups of equal priority. The allocator picks the
	// addresses, so which of a and b that is has to be worked out here.
	struct fsnotify_group *first0 = a > b ? a : b, *second0 = a > b ? b : a;

	// This order is neither the wanted one nor its reverse, so a list that just appended or
	// prepended marks would fail.
	for (auto *g : {second0, hi, first0, mid})
		watch(g, d->d_inode, FS_MODIFY);
	std::vector<struct fsnotify_group *> order, want = {hi, mid, first0, second0};
	struct fsnotify_mark *m;
	hlist_for_each_entry(m, &d->d_inode->i_fsnotify_marks->list, obj_list)
		order.push_back(m->group);
	EXPECT_EQ(order, want) << "the connector's list";
	modify(d);
	order.clear();
	for (auto &s : seen)
		order.push_back(s.group);
	EXPECT_EQ(order, want) << "delivery";
}

TEST_F(fsnotify_test, parents_hear_of_children_only_when_they_watch_children)
{
	struct dentry *dir = make("dir", S_IFDIR | 0755);
	ktest_fs_add_entry(sb, dir->d_inode->i_number, "c", next_ino++, S_IFREG | 0644);
	struct dentry *child = ktest_fs_lookup(dir, "c");
	ASSERT_FALSE(IS_ERR_OR_NULL(child));
	dentries.push_back(child);
	struct fsnotify_group *g = group();

	struct fsnotify_mark *plain = watch(g, dir->d_inode, FS_MODIFY);
	EXPECT_FALSE(child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
	modify(child);
	EXPECT_TRUE(seen.empty()) << "a mark without FS_EVENT_ON_CHILD";
	// A group may have one mark on an object, so the plain one has to go before g can watch the
	// directory again.
	fsnotify_destroy_mark(plain, g);

	struct fsnotify_mark *on_child = watch(g, dir->d_inode, FS_MODIFY | FS_EVENT_ON_CHILD);
	EXPECT_TRUE(child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED) << "set when the directory starts watching";
	modify(child);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].mask, (u32)(FS_MODIFY | FS_EVENT_ON_CHILD));
	EXPECT_EQ(seen[0].dir, dir->d_inode);
	EXPECT_EQ(seen[0].name, "c");

	// The flag outlives the watch; the next event on the child drops it.
	fsnotify_destroy_mark(on_child, g);
	settle();
	EXPECT_TRUE(child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
	struct fsnotify_group *own = group();
	// Without a watching parent the event would reach nobody; a mark on the child itself gives it
	// a receiver, whose record shows a null dir and no name.
	watch(own, child->d_inode, FS_MODIFY);
	seen.clear();
	modify(child);
	EXPECT_FALSE(child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].group, own);
	EXPECT_EQ(seen[0].dir, nullptr);
	EXPECT_EQ(seen[0].name, "") << "no name without a watching parent";
}

TEST_F(fsnotify_test, the_queue_takes_one_overflow_event_when_full_and_nothing_once_shut_down)
{
	struct fsnotify_group *g = group();
	g->overflow_event = new fsnotify_event;
	fsnotify_init_event(g->overflow_event);
	// Traced with a limit of 2: ev[0] and ev[1] make the length 2; ev[2] finds the queue full, so
	// the overflow event goes in instead and makes it 3; ev[3] finds the overflow event queued
	// already and the length stays 3.
	g->max_events = 2;
	std::vector<struct fsnotify_event *> ev(5);
	for (auto &e : ev) {
		e = new fsnotify_event;
		fsnotify_init_event(e);
	}
	EXPECT_EQ(fsnotify_add_event(g, ev[0], nullptr), 0);
	EXPECT_EQ(fsnotify_add_event(g, ev[1], nullptr), 0);
	EXPECT_EQ(fsnotify_add_event(g, ev[2], nullptr), FSNOTIFY_INSERT_DROPPED);
	EXPECT_EQ(fsnotify_add_event(g, ev[3], nullptr), FSNOTIFY_INSERT_DROPPED);
	EXPECT_EQ(g->q_len, 3u) << "two events and the overflow event once";
	// fsnotify_remove_first_event expects the caller to hold the notification lock.
	spin_lock(&g->notification_lock);
	EXPECT_EQ(fsnotify_remove_first_event(g), ev[0]);
	EXPECT_EQ(fsnotify_remove_first_event(g), ev[1]);
	EXPECT_EQ(fsnotify_remove_first_event(g), g->overflow_event);
	EXPECT_EQ(fsnotify_remove_first_event(g), nullptr);
	spin_unlock(&g->notification_lock);
	fsnotify_destroy_event(g, g->overflow_event);
	EXPECT_NE(g->overflow_event, nullptr) << "kept for the next overflow";
	fsnotify_destroy_event(g, ev[0]);
	fsnotify_destroy_event(g, ev[1]);
	// A dropped event was not taken over by the queue, so ev[2] and ev[3] are still the caller's
	// to destroy.
	fsnotify_destroy_event(g, ev[2]);
	fsnotify_destroy_event(g, ev[3]);

	// From here even an empty queue refuses, and it does so without adding the overflow event: the
	// length stays 0.
	fsnotify_group_stop_queueing(g);
	EXPECT_EQ(fsnotify_add_event(g, ev[4], nullptr), FSNOTIFY_INSERT_DROPPED);
	EXPECT_EQ(g->q_len, 0u);
	fsnotify_destroy_event(g, ev[4]);
}

TEST_F(fsnotify_test, per_mark_groups_see_a_rename_only_within_one_directory)
{
	struct dentry *a = make("a", S_IFDIR | 0755), *b = make("b", S_IFDIR | 0755);
	ktest_fs_add_entry(sb, a->d_inode->i_number, "x", next_ino++, S_IFREG | 0644);
	struct dentry *x = ktest_fs_lookup(a, "x");
	ASSERT_FALSE(IS_ERR_OR_NULL(x));
	dentries.push_back(x);
	struct fsnotify_group *g = group();
	watch(g, a->d_inode, FS_RENAME | FS_MOVE | FS_EVENT_ON_CHILD);
	watch(g, b->d_inode, FS_RENAME | FS_MOVE | FS_EVENT_ON_CHILD);

	// Within a: the moved dentry's parent is still a.
	struct qstr old = qstr_init("old", 3);
	// Nothing is moved here; the call just reports, and x stands for the dentry after the move.
	// The old name therefore comes from the argument and the new one, x, from the dentry.
	fsnotify_move(a->d_inode, a->d_inode, &old, false, nullptr, x);
	std::vector<u32> masks;
	for (auto &s : seen)
		masks.push_back(s.mask & ~FS_EVENT_ON_CHILD);
	EXPECT_EQ(masks, (std::vector<u32>{FS_RENAME, FS_MOVED_FROM, FS_MOVED_TO}));
	EXPECT_EQ(seen[0].name, "old");
	EXPECT_EQ(seen[2].name, "x");

	// From b to a: a rename event would name a directory the dentry is not in.
	seen.clear();
	fsnotify_move(b->d_inode, a->d_inode, &old, false, nullptr, x);
	masks.clear();
	for (auto &s : seen)
		masks.push_back(s.mask);
	EXPECT_EQ(masks, (std::vector<u32>{FS_MOVED_FROM, FS_MOVED_TO}));
	EXPECT_EQ(seen[0].dir, b->d_inode);
	EXPECT_EQ(seen[1].dir, a->d_inode);
}

TEST_F(fsnotify_test, unmount_reports_to_each_marked_inode_and_leaves_no_connector)
{
	struct fsnotify_group *g = group();
	struct super_block *other = ktest_fs_mount(&ktest_fs_type, 0);
	ASSERT_FALSE(IS_ERR(other));
	ktest_fs_add_entry(other, 1, "w", 900, S_IFREG | 0644);
	ktest_fs_add_entry(other, 1, "v", 901, S_IFDIR | 0755);
	for (const char *name : {"w", "v"}) {
		struct dentry *d = ktest_fs_lookup(other->s_root, name);
		ASSERT_FALSE(IS_ERR_OR_NULL(d));
		watch(g, d->d_inode, FS_UNMOUNT | FS_OPEN);
		// The mark alone keeps the inode from here on; a dentry reference still held would be in
		// the way of the unmount.
		dput(d);
	}
	EXPECT_EQ(atomic_long_read(&other->s_fsnotify_connectors), 4) << "two connectors, two pinned inodes";
	ktest_fs_umount(other);
	settle();
	ASSERT_EQ(seen.size(), 2u);
	// The order of the inodes is left open, so the masks are joined: v adds FS_ISDIR, and FS_OPEN,
	// though watched, must not show up.
	u32 both = seen[0].mask | seen[1].mask;
	EXPECT_EQ(both, (u32)(FS_UNMOUNT | FS_ISDIR));
	EXPECT_TRUE(list_empty(&g->marks_list)) << "the marks went with the file system";
}

TEST_F(fsnotify_test, adding_marks_refuses_duplicates_and_foreign_file_systems)
{
	ktest_expect_warning("fs/notify/mark.cpp:");
	struct dentry *d = make("f");
	struct inode *inode = d->d_inode;
	struct fsnotify_group *g = group();
	int err = 0;

	struct fsnotify_mark *m = watch(g, inode, FS_OPEN);
	EXPECT_EQ(watch(g, inode, FS_ACCESS, 0, 0, &err), nullptr);
	EXPECT_EQ(err, -EEXIST);
	EXPECT_EQ(inode->i_fsnotify_mask, (u32)FS_OPEN) << "the refused mark left nothing";

	// A detached mark of the group does not stand in the way.
	fsnotify_get_mark(m);
	fsnotify_group_lock(g);
	fsnotify_detach_mark(m);
	fsnotify_group_unlock(g);
	EXPECT_NE(watch(g, inode, FS_ACCESS, 0, 0, &err), nullptr);
	EXPECT_EQ(err, 0);
	fsnotify_free_mark(m);
	fsnotify_put_mark(m);

	// Identities of file systems: the first one given stays.
	struct dentry *e = make("e");
	fsnotify_fsid_t one = {{1, 2}}, two = {{3, 4}}, zero = {{0, 0}};
	auto *fm = new fsnotify_mark;
	fsnotify_init_mark(fm, g);
	fm->mask = FS_OPEN;
	ASSERT_EQ(fsnotify_add_mark(fm, &e->d_inode->i_fsnotify_marks, FSNOTIFY_OBJ_TYPE_INODE, 0, &one), 0);
	fsnotify_put_mark(fm);
	// g already has a mark on e, so it takes another group to make the file system identity the
	// reason for the refusal and not a duplicate.
	struct fsnotify_group *g2 = group();
	KlogCapture log;
	for (int i = 0; i < 2; i++) {
		auto *other = new fsnotify_mark;
		fsnotify_init_mark(other, g2);
		EXPECT_EQ(fsnotify_add_mark(other, &e->d_inode->i_fsnotify_marks, FSNOTIFY_OBJ_TYPE_INODE, 0, &two),
			  -EXDEV);
		fsnotify_put_mark(other);
	}
	EXPECT_TRUE(log.contains("fsnotify_add_mark_list: fsid mismatch on object of type 0: 3.4 != 1.2"));
	auto *bad = new fsnotify_mark;
	fsnotify_init_mark(bad, g2);
	EXPECT_EQ(fsnotify_add_mark(bad, &e->d_inode->i_fsnotify_marks, FSNOTIFY_OBJ_TYPE_INODE, 0, &zero), -ENODEV);
	EXPECT_EQ(fsnotify_add_mark(bad, &e->d_inode->i_fsnotify_marks, 3, 0, nullptr), -EINVAL);
	fsnotify_put_mark(bad);
}

TEST_F(fsnotify_test, only_marks_without_the_evictable_flag_pin_their_inode)
{
	struct dentry *d = make("f");
	struct inode *inode = d->d_inode;
	int count = atomic_read(&inode->i_count);
	long conns = atomic_long_read(&sb->s_fsnotify_connectors);

	struct fsnotify_mark *ev = watch(group(), inode, FS_OPEN, FSNOTIFY_MARK_FLAG_NO_IREF);
	EXPECT_EQ(atomic_read(&inode->i_count), count);
	EXPECT_EQ(atomic_long_read(&sb->s_fsnotify_connectors), conns + 1) << "the connector alone";

	struct fsnotify_group *g = group();
	// Both marks share the inode's one connector, so this adds one pin and no connector: conns + 1
	// for the connector and 1 more for the pin.
	struct fsnotify_mark *pin = watch(g, inode, FS_ACCESS);
	EXPECT_EQ(atomic_read(&inode->i_count), count + 1);
	EXPECT_EQ(atomic_long_read(&sb->s_fsnotify_connectors), conns + 2);
	EXPECT_EQ(inode->i_fsnotify_mask, (u32)(FS_OPEN | FS_ACCESS));

	fsnotify_destroy_mark(pin, g);
	EXPECT_EQ(atomic_read(&inode->i_count), count) << "the last pinning mark's put releases the inode";
	EXPECT_EQ(inode->i_fsnotify_mask, (u32)FS_OPEN);
	// With the last mark gone the connector leaves the inode, so the pointer, the mask and the
	// count are all back where they began.
	fsnotify_destroy_mark(ev, ev->group);
	EXPECT_EQ(inode->i_fsnotify_marks, nullptr);
	EXPECT_EQ(inode->i_fsnotify_mask, 0u);
	EXPECT_EQ(atomic_long_read(&sb->s_fsnotify_connectors), conns);
}
