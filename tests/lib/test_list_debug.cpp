#include <functional>

#include "ktest.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/list.h>
#include <zelvo/sprintf.h>

namespace {

std::string px(const void *p)
{
	char b[16];
	snprintf(b, sizeof(b), "%08lx", (unsigned long)p);
	return b;
}

// The message the report printed, and that the site then warned.
std::string report_of(const KlogCapture &log)
{
	auto texts = log.texts();
	if (texts.size() < 3 || texts[0] != "------------[ cut here ]------------" ||
	    texts[2].rfind("WARNING: CPU: 0 PID: 0 at lib/list_debug.cpp:", 0) != 0)
		return "(no report)";
	return texts[1];
}

struct three {
	struct list_head head, a, b;
	three()
	{
		INIT_LIST_HEAD(&head);
		list_add_tail(&a, &head);
		list_add_tail(&b, &head);
	}
	bool intact() const
	{
		return head.next == &a && a.next == &b && b.next == &head && head.prev == &b &&
		       b.prev == &a && a.prev == &head;
	}
};

} // namespace

TEST(list, operations)
{
	LIST_HEAD(head);
	struct list_head a, b, c;
	EXPECT_TRUE(list_empty(&head));
	list_add(&a, &head);
	list_add_tail(&b, &head);
	list_add(&c, &head);
	EXPECT_EQ(list_count_nodes(&head), 3u);
	EXPECT_EQ(head.next, &c);
	EXPECT_EQ(head.prev, &b);
	list_move_tail(&c, &head);
	EXPECT_EQ(head.prev, &c);
	EXPECT_TRUE(list_is_last(&c, &head));
	EXPECT_TRUE(list_is_first(&a, &head));
	list_rotate_left(&head);
	EXPECT_EQ(head.next, &b);

	LIST_HEAD(other);
	list_cut_position(&other, &head, &b);
	EXPECT_TRUE(list_is_singular(&other));
	list_splice_tail_init(&other, &head);
	EXPECT_TRUE(list_empty(&other));
	EXPECT_EQ(head.prev, &b);

	list_del(&a);
	EXPECT_EQ(a.next, LIST_POISON1);
	EXPECT_EQ(a.prev, LIST_POISON2);
	list_del_init(&c);
	EXPECT_TRUE(list_empty(&c));
	EXPECT_TRUE(list_is_singular(&head));
}

TEST(list, double_delete_is_reported_and_skipped)
{
	ktest_expect_warning("lib/list_debug.cpp:");
	three t;
	list_del(&t.a);
	KlogCapture log;
	list_del(&t.a);
	EXPECT_EQ(report_of(log), "list_del corruption, " + px(&t.a) + "->next is LIST_POISON1 (00000100)");
	EXPECT_EQ(t.a.next, LIST_POISON1);
	EXPECT_EQ(t.a.prev, LIST_POISON2);
	EXPECT_EQ(t.head.next, &t.b);
	EXPECT_EQ(t.b.prev, &t.head);
	EXPECT_EQ(t.head.prev, &t.b);
}

TEST(list, reinitialised_entry_deletes_silently)
{
	three t;
	list_del_init(&t.a);
	KlogCapture log;
	list_del(&t.a);
	list_del_init(&t.b);
	list_del_init(&t.b);
	EXPECT_TRUE(log.lines().empty());
	EXPECT_TRUE(list_empty(&t.head));
}

TEST(list, deletion_faults)
{
	ktest_expect_warning("lib/list_debug.cpp:");
	struct list_head stranger;
	struct {
		const char *what;
		std::function<void(three &)> damage;
		std::function<std::string(three &)> message;
	} cases[] = {
		{"next null", [](three &t) { t.a.next = nullptr; },
		 [](three &t) { return "list_del corruption, " + px(&t.a) + "->next is NULL"; }},
		{"prev null", [](three &t) { t.a.prev = nullptr; },
		 [](three &t) { return "list_del corruption, " + px(&t.a) + "->prev is NULL"; }},
		{"prev poison", [](three &t) { t.a.prev = LIST_POISON2; },
		 [](three &t) { return "list_del corruption, " + px(&t.a) + "->prev is LIST_POISON2 (00000122)"; }},
		{"prev->next", [&](three &t) { t.head.next = &stranger; },
		 [&](three &t) {
			 return "list_del corruption. prev->next should be " + px(&t.a) + ", but was " +
				px(&stranger) + ". (prev=" + px(&t.head) + ")";
		 }},
		{"next->prev", [&](three &t) { t.b.prev = &stranger; },
		 [&](three &t) {
			 return "list_del corruption. next->prev should be " + px(&t.a) + ", but was " +
				px(&stranger) + ". (next=" + px(&t.b) + ")";
		 }},
	};
	for (auto &c : cases) {
		three t;
		c.damage(t);
		struct list_head head_before = t.head, b_before = t.b;
		KlogCapture log;
		list_del_init(&t.a);
		EXPECT_EQ(report_of(log), c.message(t)) << c.what;
		// Nothing unlinked; the variant's own last step still ran.
		EXPECT_EQ(t.head.next, head_before.next) << c.what;
		EXPECT_EQ(t.b.prev, b_before.prev) << c.what;
		EXPECT_TRUE(list_empty(&t.a)) << c.what;
	}
}

TEST(list, insertion_faults)
{
	ktest_expect_warning("lib/list_debug.cpp:");
	three t;
	struct list_head n, stranger;
	struct {
		const char *what;
		struct list_head *new_, *prev, *next;
		std::function<void()> damage, repair;
		std::string message;
	} cases[] = {
		{"prev null", &n, nullptr, &t.a, [] {}, [] {}, "list_add corruption. prev is NULL."},
		{"next null", &n, &t.a, nullptr, [] {}, [] {}, "list_add corruption. next is NULL."},
		{"next->prev", &n, &t.head, &t.a, [&] { t.a.prev = &stranger; }, [&] { t.a.prev = &t.head; },
		 "list_add corruption. next->prev should be prev (" + px(&t.head) + "), but was " + px(&stranger) +
			 ". (next=" + px(&t.a) + ")."},
		{"prev->next", &n, &t.head, &t.a, [&] { t.head.next = &stranger; }, [&] { t.head.next = &t.a; },
		 "list_add corruption. prev->next should be next (" + px(&t.a) + "), but was " + px(&stranger) +
			 ". (prev=" + px(&t.head) + ")."},
		{"double add as prev", &t.a, &t.a, &t.b, [] {}, [] {},
		 "list_add double add: new=" + px(&t.a) + ", prev=" + px(&t.a) + ", next=" + px(&t.b) + "."},
		{"double add as next", &t.b, &t.a, &t.b, [] {}, [] {},
		 "list_add double add: new=" + px(&t.b) + ", prev=" + px(&t.a) + ", next=" + px(&t.b) + "."},
	};
	for (auto &c : cases) {
		c.damage();
		KlogCapture log;
		__list_add(c.new_, c.prev, c.next);
		EXPECT_EQ(report_of(log), c.message) << c.what;
		c.repair();
		EXPECT_TRUE(t.intact()) << c.what;
	}

	// The public forms: adding an entry next to itself.
	KlogCapture log;
	list_add(&t.a, &t.head);
	list_add_tail(&t.b, &t.head);
	auto texts = log.texts();
	EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
				[](const std::string &s) { return s.rfind("list_add double add", 0) == 0; }),
		  2);
	EXPECT_TRUE(t.intact());

	// The checks pass silently for a sound insertion.
	EXPECT_TRUE(__list_add_valid_or_report(&n, &t.head, &t.a));
	EXPECT_TRUE(__list_del_entry_valid_or_report(&t.a));
}

TEST(list, rcu_deletion_keeps_next)
{
	three t;
	list_del_rcu(&t.a);
	EXPECT_EQ(t.a.next, &t.b);
	EXPECT_EQ(t.a.prev, LIST_POISON2);
	EXPECT_EQ(t.head.next, &t.b);
}

TEST(list, hlist)
{
	HLIST_HEAD(h);
	struct hlist_node a, b, c;
	INIT_HLIST_NODE(&a);
	EXPECT_TRUE(hlist_unhashed(&a));
	hlist_add_head(&a, &h);
	hlist_add_head(&b, &h);
	hlist_add_behind(&c, &b);
	std::vector<struct hlist_node *> order;
	struct hlist_node *pos;
	hlist_for_each(pos, &h)
		order.push_back(pos);
	EXPECT_EQ(order, (std::vector<struct hlist_node *>{&b, &c, &a}));
	hlist_del_init(&c);
	EXPECT_TRUE(hlist_unhashed(&c));
	hlist_del(&b);
	EXPECT_EQ(h.first, &a);
	EXPECT_EQ(a.pprev, &h.first);
}
