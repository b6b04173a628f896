// The device-number map: ranges over several majors, the narrowest range
// asked first, probes that add a narrower range, lock and owner refusals.
#include <map>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"

#include <zelvo/kobj_map.h>
#include <zelvo/kobject.h>
#include <zelvo/kdev_t.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/errno.h>

namespace {

DEFINE_MUTEX(map_lock);
struct kobject objs[4];
// Which probe answered, by the object index in data.
std::vector<int> asked;
int fallback_calls;
bool lock_refuses;
struct kobj_map_table *cur_table;
// What a probe of index 1 registers on its first call (a driver it loaded).
bool register_narrower;

struct kobject *fallback(dev_t dev, int *index, void *data)
{
	fallback_calls++;
	return nullptr;
}

struct kobject *probe_obj(dev_t dev, int *index, void *data)
{
	int i = (int)(long)data;
	asked.push_back(i);
	return &objs[i];
}

struct kobject *probe_null(dev_t dev, int *index, void *data)
{
	int i = (int)(long)data;
	asked.push_back(i);
	if (register_narrower) {
		register_narrower = false;
		EXPECT_EQ(kobj_map(cur_table, MKDEV(7, 5), 1, nullptr, probe_obj, nullptr, (void *)2L), 0);
	}
	return nullptr;
}

int lock_cb(dev_t dev, void *data) { return lock_refuses ? -1 : 0; }

class KobjMap : public ::testing::Test {
protected:
	// One table for the program: the map has no teardown, and every test
	// removes what it entered.
	struct kobj_map_table *t = nullptr;
	static void SetUpTestSuite()
	{
		ktest_boot();
		cur_table = kobj_map_table_create(fallback, &map_lock);
	}
	void SetUp() override
	{
		asked.clear();
		fallback_calls = 0;
		lock_refuses = false;
		register_narrower = false;
		t = cur_table;
		ASSERT_NE(t, nullptr);
	}
	struct kobject *lookup(dev_t dev, int *index = nullptr)
	{
		int idx = -1;
		struct kobject *k = kobj_lookup(t, dev, &idx);
		if (index)
			*index = idx;
		return k;
	}
};

TEST_F(KobjMap, a_range_over_three_majors_is_found_in_each_and_removed_from_all)
{
	dev_t first = MKDEV(3, 0xffff0);
	ASSERT_EQ(kobj_map(t, first, 0x100020, nullptr, probe_obj, nullptr, (void *)0L), 0);
	int index;
	EXPECT_EQ(lookup(MKDEV(3, 0xffff5), &index), &objs[0]);
	EXPECT_EQ(index, 5);
	EXPECT_EQ(lookup(MKDEV(4, 7), &index), &objs[0]);
	EXPECT_EQ(index, 0x10 + 7);
	EXPECT_EQ(lookup(MKDEV(5, 0xf)), &objs[0]);
	EXPECT_EQ(lookup(MKDEV(5, 0x10)), nullptr) << "one past the end";
	EXPECT_EQ(lookup(MKDEV(3, 0xfffef)), nullptr) << "one before the start";
	EXPECT_EQ(fallback_calls, 2);

	kobj_unmap(t, first, 0x100020);
	for (dev_t d : {MKDEV(3, 0xffff5), MKDEV(4, 7), MKDEV(5, 0xf)})
		EXPECT_EQ(lookup(d), nullptr) << std::hex << d;
	EXPECT_EQ(fallback_calls, 5);
}

TEST_F(KobjMap, the_narrowest_range_answers_and_a_probe_may_add_a_narrower_one)
{
	// Whichever is entered first, the bucket keeps the narrow range ahead.
	for (bool wide_first : {true, false}) {
		SCOPED_TRACE(wide_first ? "wide first" : "narrow first");
		asked.clear();
		for (int i = 0; i < 2; i++) {
			bool wide = (i == 0) == wide_first;
			ASSERT_EQ(kobj_map(t, MKDEV(7, wide ? 0 : 4), wide ? 256 : 4, nullptr, probe_obj, nullptr,
					   (void *)(wide ? 0L : 1L)),
				  0);
		}
		EXPECT_EQ(lookup(MKDEV(7, 5)), &objs[1]);
		EXPECT_EQ(lookup(MKDEV(7, 9)), &objs[0]);
		EXPECT_EQ(asked, (std::vector<int>{1, 0}));
		kobj_unmap(t, MKDEV(7, 4), 4);
		if (wide_first)
			kobj_unmap(t, MKDEV(7, 0), 256);
	}

	// A probe that yields nothing: asked once, and nothing wider after it.
	asked.clear();
	ASSERT_EQ(kobj_map(t, MKDEV(7, 4), 4, nullptr, probe_null, nullptr, (void *)1L), 0);
	EXPECT_EQ(lookup(MKDEV(7, 5)), nullptr);
	EXPECT_EQ(asked, (std::vector<int>{1}));
	EXPECT_EQ(fallback_calls, 0);

	// One that registers a narrower range: the lookup walks again and finds it.
	asked.clear();
	register_narrower = true;
	EXPECT_EQ(lookup(MKDEV(7, 5)), &objs[2]);
	EXPECT_EQ(asked, (std::vector<int>{1, 2}));
	kobj_unmap(t, MKDEV(7, 5), 1);
	kobj_unmap(t, MKDEV(7, 4), 4);
	kobj_unmap(t, MKDEV(7, 0), 256);
}

TEST_F(KobjMap, a_range_over_more_than_255_majors_sits_once_in_each_bucket)
{
	// Majors 0..299: bucket 44 holds it once, covering majors 44 and 299.
	ASSERT_EQ(kobj_map(t, MKDEV(0, 1), (300UL << MINORBITS) - 1, nullptr, probe_obj, nullptr, (void *)0L), 0);
	for (unsigned int major : {0u, 44u, 254u, 255u, 299u})
		EXPECT_EQ(lookup(MKDEV(major, 1)), &objs[0]) << major;
	EXPECT_EQ(lookup(MKDEV(300, 1)), nullptr);
	kobj_unmap(t, MKDEV(0, 1), (300UL << MINORBITS) - 1);
	for (unsigned int major : {0u, 44u, 254u, 299u})
		EXPECT_EQ(lookup(MKDEV(major, 1)), nullptr) << major;
}

TEST_F(KobjMap, a_departing_owner_skips_its_range_and_a_refused_lock_ends_the_walk)
{
	static struct module mod;
	mod.state = MODULE_STATE_LIVE;
	atomic_set(&mod.refcnt, 1);
	ASSERT_EQ(kobj_map(t, MKDEV(9, 0), 16, nullptr, probe_obj, nullptr, (void *)0L), 0);
	ASSERT_EQ(kobj_map(t, MKDEV(9, 0), 2, nullptr, probe_obj, lock_cb, (void *)1L), 0);
	ASSERT_EQ(kobj_map(t, MKDEV(9, 0), 1, &mod, probe_obj, nullptr, (void *)2L), 0);
	EXPECT_EQ(lookup(MKDEV(9, 0)), &objs[2]);
	EXPECT_EQ(module_refcount(&mod), 0) << "the module reference covers the probe call only";

	mod.state = MODULE_STATE_GOING;
	EXPECT_EQ(lookup(MKDEV(9, 0)), &objs[1]);
	// A refused lock counts as asked: nothing wider answers for it.
	lock_refuses = true;
	EXPECT_EQ(lookup(MKDEV(9, 0)), nullptr);
	EXPECT_EQ(lookup(MKDEV(9, 2)), &objs[0]);
	EXPECT_EQ(asked, (std::vector<int>{2, 1, 0}));
	kobj_unmap(t, MKDEV(9, 0), 1);
	kobj_unmap(t, MKDEV(9, 0), 2);
	kobj_unmap(t, MKDEV(9, 0), 16);
}

} // namespace
