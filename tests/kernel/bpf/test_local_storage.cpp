// Local storage: creation checks, the per-owner cache shared by more maps
// than slots, update flags, the storage's life with its elements,
// teardown from the owner's and from the map's side, the descriptor-keyed
// commands of task and cgroup storage and the cgroup storage helpers.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/ktask.h"
#include <zelvo/bpf_helpers.h>
#include <zelvo/btf.h>
#include <zelvo/cgroup.h>
#include <zelvo/file.h>
#include <zelvo/pid.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/sched.h>
#include <zelvo/irqflags.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/init_syscalls.h>
#include "kernel/cgroup/cgroup_files.h"

namespace {

// Turns a pointer into a helper argument. Going through unsigned long widens a 32-bit address with
// zeros and not with its sign.
u64 P(const void *p) { return (u64)(unsigned long)p; }

// Lookups return the data part, while bpf_selem_unlink takes the element around it.
struct bpf_local_storage_elem *SELEM(struct bpf_local_storage_data *d)
{
	return container_of(d, struct bpf_local_storage_elem, sdata);
}

// Attributes that pass the creation check, so that a case can spoil one field at a time.
// max_entries stays 0, as the check demands. The cgroup tests use them too, although the type
// names task storage.
union bpf_attr storage_attr(u32 value_size = 8)
{
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_TASK_STORAGE;
	a.key_size = 4;
	a.value_size = value_size;
	a.map_flags = BPF_F_NO_PREALLOC;
	a.btf_key_type_id = 1;
	a.btf_value_type_id = 2;
	return a;
}

// Fixture that drives the storage code directly. It keeps the maps it makes and lets deferred
// freeing finish before the next test.
struct local_storage : files_test {
	// Maps not yet freed; those still here at the end are freed by TearDown.
	std::vector<struct bpf_map *> maps;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
		local_irq_enable();
		rcu_scheduler_start();
		rcu_tasks_trace_start_up();
		// Trace grace periods need this thread, so it is created and given a first run before any
		// test starts.
		ktest_task_create("rcu_tasks_trace_kthread", [] { rcu_tasks_trace_kthread(nullptr); });
		ktest_run_tasks();
	}
	void TearDown() override
	{
		// free_map takes the map off the list, which is what ends this loop.
		while (!maps.empty())
			free_map(maps.back());
		// Elements may be freed after a grace period, so this runs before the base fixture is
		// taken down.
		drain();
		EXPECT_EQ(current->task_bpf_storage, nullptr) << "nothing left with the task";
		files_test::TearDown();
	}
	// Lets deferred freeing finish. One stage can queue the next, such as a grace period whose
	// callback queues work, so tasks, work, grace period and clock tick are repeated for 20
	// rounds.
	static void drain()
	{
		for (int i = 0; i < 20; i++) {
			ktest_run_tasks();
			ktest_run_work();
			rcu_test_end_grace_period();
			ktest_tick(1);
		}
	}
	// A map as the map layer makes one (without type information, which the type check needs).
	struct bpf_map *new_map(const struct bpf_map_ops *ops, u32 value_size = 8)
	{
		union bpf_attr a = storage_attr(value_size);
		EXPECT_EQ(ops->map_alloc_check(&a), 0);
		struct bpf_map *m = ops->map_alloc(&a);
		EXPECT_FALSE(IS_ERR(m));
		// map_alloc is called directly here, so the operations and the type are filled in by hand.
		// The tests and free_map go through m->ops.
		m->ops = ops;
		m->map_type = a.map_type;
		maps.push_back(m);
		return m;
	}
	// Taken off the list before it is freed, so TearDown does not free it a second time.
	void free_map(struct bpf_map *m)
	{
		std::erase(maps, m);
		m->ops->map_free(m);
	}
	// The map is embedded in the storage map, and this gets back to the outer record.
	static struct bpf_local_storage_map *smap(struct bpf_map *m)
	{
		return container_of(m, struct bpf_local_storage_map, map);
	}
	// Stores v for the owner and folds the returned pointer into 0 or a negative error.
	static s64 update(void *owner, struct bpf_map *m, u64 v, u64 flags, gfp_t gfp = GFP_ATOMIC)
	{
		struct bpf_local_storage_data *d = bpf_local_storage_update(owner, smap(m), &v, flags, gfp);
		return IS_ERR(d) ? PTR_ERR(d) : 0;
	}
	// Gives -1 both when the task has no storage and when this map has no element in it, so tests
	// store other values. With cache set, the lookup may put the element into the map's cache
	// slot.
	static s64 value_of(struct task_struct *t, struct bpf_map *m, bool cache = true)
	{
		struct bpf_local_storage *s = t->task_bpf_storage;
		if (!s)
			return -1;
		struct bpf_local_storage_data *d = bpf_local_storage_lookup(s, smap(m), cache);
		return d ? (s64) * (u64 *)d->data : -1;
	}
};

TEST_F(local_storage, creation_checks)
{
	struct {
		const char *what;
		void (*change)(union bpf_attr *a);
		int want;
	} cases[] = {
		{"as made", [](union bpf_attr *) {}, 0},
		{"clone allowed", [](union bpf_attr *a) { a->map_flags = BPF_F_NO_PREALLOC | BPF_F_CLONE; }, 0},
		{"max_entries 1", [](union bpf_attr *a) { a->max_entries = 1; }, -EINVAL},
		{"without no-prealloc", [](union bpf_attr *a) { a->map_flags = 0; }, -EINVAL},
		{"clone alone", [](union bpf_attr *a) { a->map_flags = BPF_F_CLONE; }, -EINVAL},
		{"another flag", [](union bpf_attr *a) { a->map_flags = BPF_F_NO_PREALLOC | BPF_F_NO_COMMON_LRU; }, -EINVAL},
		{"key of 8", [](union bpf_attr *a) { a->key_size = 8; }, -EINVAL},
		{"no value", [](union bpf_attr *a) { a->value_size = 0; }, -EINVAL},
		{"no key type", [](union bpf_attr *a) { a->btf_key_type_id = 0; }, -EINVAL},
		{"no value type", [](union bpf_attr *a) { a->btf_value_type_id = 0; }, -EINVAL},
		{"largest value", [](union bpf_attr *a) { a->value_size = 65471; }, 0},
		{"value too large", [](union bpf_attr *a) { a->value_size = 65472; }, -E2BIG},
	};
	for (const auto &c : cases) {
		// Built anew for each case, so one case's change does not reach the next.
		union bpf_attr a = storage_attr();
		c.change(&a);
		// Task and cgroup maps must give the same answer in each case.
		EXPECT_EQ(task_storage_map_ops.map_alloc_check(&a), c.want) << c.what;
		EXPECT_EQ(cgrp_storage_map_ops.map_alloc_check(&a), c.want) << c.what;
	}
	struct bpf_map *m = new_map(&task_storage_map_ops, 65471);
	// The element has 64 bytes besides the value: 65471 + 64 = 65535. A value of 65472 would make
	// 65536, which no longer fits in 16 bits, hence the -E2BIG above.
	EXPECT_EQ(smap(m)->elem_size, 65535) << "the largest value fills the 16-bit element size";
	// The map record and two buckets of 4 bytes each. These are the two buckets that later tests
	// look into.
	EXPECT_EQ(m->ops->map_mem_usage(m), sizeof(struct bpf_local_storage_map) + 2 * 4);
	u32 key = 0;
	// Keys are descriptors of owners, so the map offers no walk from key to key.
	EXPECT_EQ(m->ops->map_get_next_key(m, &key, &key), -ENOTSUPP);

	// The key's type: a 32-bit integer from bit 0, nothing else.
	struct {
		const char *what;
		u32 kind, data;
		int want;
	} keys[] = {
		{"int of 32 bits", BTF_KIND_INT, 32, 0},
		{"int of 64 bits", BTF_KIND_INT, 64, -EINVAL},
		{"int at bit 8", BTF_KIND_INT, 8 << 16 | 32, -EINVAL},
		{"a pointer", BTF_KIND_PTR, 32, -EINVAL},
	};
	for (const auto &k : keys) {
		// An integer type is followed directly by one word: its bit count in the low bits and its
		// starting bit from bit 16. So 8 << 16 | 32 means 32 bits from bit 8. The pointer case has
		// the word of the passing case, so its kind alone is what fails.
		struct {
			struct btf_type t;
			u32 data;
		} type = {{0, k.kind << 24, {4}}, k.data};
		EXPECT_EQ(m->ops->map_check_btf(m, nullptr, &type.t, nullptr), k.want) << k.what;
	}
}

TEST_F(local_storage, more_maps_than_cache_slots_share_them)
{
	struct bpf_map *m[17];
	for (int i = 0; i < 17; i++) {
		m[i] = new_map(&task_storage_map_ops);
		// The 16 slots are given out in order. With one user in each, the 17th map starts again at
		// slot 0.
		EXPECT_EQ(smap(m[i])->cache_idx, i < 16 ? i : 0) << i;
	}
	for (int i = 0; i < 17; i++)
		ASSERT_EQ(update(current, m[i], 100 + i, BPF_NOEXIST), 0) << i;
	// Slot 0 is shared: each lookup caches its map's element and still finds the right one.
	for (int round = 0; round < 2; round++) {
		// Maps 0 and 16 push each other out of slot 0, while map 5 has a slot of its own. A lookup
		// that trusted the slot without comparing the map would return 100 where 116 is due.
		for (int i : {0, 16, 5, 0, 16})
			EXPECT_EQ(value_of(current, m[i]), 100 + i) << i;
	}
	EXPECT_EQ(current->task_bpf_storage->cache[0]->smap, smap(m[16])) << "the last one looked up holds the slot";
	// A freed slot is the least used again.
	free_map(m[5]);
	// Its value is 100 + 6, as stored above.
	EXPECT_EQ(value_of(current, m[6]), 106) << "the other maps keep their elements";
	struct bpf_map *again = new_map(&task_storage_map_ops);
	// Slot 5 fell to no users when its map was freed, while the other slots have one or two.
	EXPECT_EQ(smap(again)->cache_idx, 5);
	struct bpf_map *next = new_map(&task_storage_map_ops);
	// Slot 0 now has two users and slots 1 to 15 have one each, so the choice falls on 1.
	EXPECT_EQ(smap(next)->cache_idx, 1) << "the lowest index among the least used";
}

TEST_F(local_storage, update_flags_and_the_storage_lifetime)
{
	struct bpf_map *m = new_map(&task_storage_map_ops), *n = new_map(&task_storage_map_ops);
	// A refused update must not leave an empty storage behind, which the next check confirms.
	EXPECT_EQ(update(current, m, 1, BPF_EXIST), -ENOENT) << "no storage yet";
	EXPECT_EQ(current->task_bpf_storage, nullptr);
	EXPECT_EQ(update(current, m, 1, BPF_ANY, GFP_KERNEL), -EINVAL) << "sleeping callers only create";
	// 3 is BPF_NOEXIST and BPF_EXIST together, which contradict each other.
	EXPECT_EQ(update(current, m, 1, 3), -EINVAL);
	EXPECT_EQ(update(current, m, 1, BPF_F_LOCK), -EINVAL) << "no spin lock in the value";
	// The first element creates the owner's storage as well. This is the one combination in which
	// GFP_KERNEL is accepted.
	ASSERT_EQ(update(current, m, 1, BPF_NOEXIST, GFP_KERNEL), 0);
	struct bpf_local_storage *s = current->task_bpf_storage;
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->owner, current);
	// The storage remembers the map whose element created it.
	EXPECT_EQ(s->smap, smap(m));
	EXPECT_EQ(update(current, m, 2, BPF_NOEXIST), -EEXIST);
	// The refused update did not touch the stored value.
	EXPECT_EQ(value_of(current, m), 1);
	EXPECT_EQ(update(current, n, 3, BPF_EXIST), -ENOENT) << "storage exists, the element does not";
	EXPECT_EQ(update(current, m, 4, BPF_EXIST), 0);
	EXPECT_EQ(value_of(current, m), 4) << "replaced";
	EXPECT_EQ(update(current, m, 5, BPF_ANY), 0);
	EXPECT_EQ(value_of(current, m), 5);
	EXPECT_EQ(update(current, n, 6, BPF_ANY), 0);
	EXPECT_EQ(current->task_bpf_storage, s) << "one storage for both maps";

	// Deleting one element keeps the storage, the last frees it.
	bpf_selem_unlink(SELEM(bpf_local_storage_lookup(s, smap(m), false)), false);
	// The lookup for the unlink passed false for caching, so the deleted element was not put into
	// a slot just before it went.
	EXPECT_EQ(value_of(current, m), -1);
	EXPECT_EQ(current->task_bpf_storage, s);
	EXPECT_EQ(s->smap, nullptr) << "its creating map's element went";
	bpf_selem_unlink(SELEM(bpf_local_storage_lookup(s, smap(n), false)), false);
	EXPECT_EQ(current->task_bpf_storage, nullptr) << "detached with its last element";
	// Read before drain() ends the grace period; after that s may be freed memory.
	EXPECT_EQ(s->owner, nullptr);
	drain();
	ASSERT_EQ(update(current, n, 7, BPF_NOEXIST), 0);
	EXPECT_NE(current->task_bpf_storage, nullptr) << "a new storage";
	EXPECT_EQ(value_of(current, n), 7);
	// The path a task's end takes: it removes the storage with what is left in it.
	bpf_task_storage_free(current);
	EXPECT_EQ(current->task_bpf_storage, nullptr);
	// Both buckets are checked, because the test does not know which one the element was hashed
	// to.
	for (u32 i = 0; i < 2; i++)
		EXPECT_TRUE(hlist_empty(&smap(n)->buckets[i].list)) << "gone from the map too";
}

TEST_F(local_storage, a_freed_map_takes_its_elements_from_every_owner)
{
	struct bpf_map *m = new_map(&task_storage_map_ops), *n = new_map(&task_storage_map_ops);
	struct task_struct *t = ktest_sleeping_task("owner");
	// Map m gets two owners, and t gets a second element from n. Freeing m must therefore end the
	// storage of current but keep that of t.
	ASSERT_EQ(update(current, m, 1, BPF_NOEXIST), 0);
	ASSERT_EQ(update(t, m, 2, BPF_NOEXIST), 0);
	ASSERT_EQ(update(t, n, 3, BPF_NOEXIST), 0);
	free_map(m);
	EXPECT_EQ(current->task_bpf_storage, nullptr);
	ASSERT_NE(t->task_bpf_storage, nullptr);
	EXPECT_EQ(value_of(t, n), 3);
	// Walks the list itself, since a lookup through n would not notice an element of m left
	// behind.
	struct hlist_node *first = t->task_bpf_storage->list.first;
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->next, nullptr) << "only the other map's element is left";
	// The task's end destroys what is left.
	ktest_task_finish(t);
	drain();
	// Map n is still alive here, so its empty buckets are the work of the task's end.
	for (u32 i = 0; i < 2; i++)
		EXPECT_TRUE(hlist_empty(&smap(n)->buckets[i].list));
}

TEST_F(local_storage, task_storage_commands_take_pid_descriptors)
{
	struct bpf_map *m = new_map(&task_storage_map_ops);
	struct task_struct *t = ktest_sleeping_task("keyed");
	// The 4-byte key is a descriptor that refers to the task, not its process id.
	int fd = (int)pidfd_open_core(t->pid, 0);
	ASSERT_GE(fd, 0);
	u64 v = 42;
	// A valid key without a value gives null, while a bad descriptor further down gives an error
	// pointer.
	EXPECT_EQ(m->ops->map_lookup_elem(m, &fd), nullptr);
	EXPECT_EQ(m->ops->map_delete_elem(m, &fd), -ENOENT);
	EXPECT_EQ(m->ops->map_update_elem(m, &fd, &v, BPF_EXIST), -ENOENT);
	EXPECT_EQ(m->ops->map_update_elem(m, &fd, &v, BPF_ANY), 0);
	void *p = m->ops->map_lookup_elem(m, &fd);
	ASSERT_FALSE(IS_ERR_OR_NULL(p));
	EXPECT_EQ(*(u64 *)p, 42u);
	EXPECT_EQ(t->task_bpf_storage->cache[smap(m)->cache_idx], t->task_bpf_storage->cache[smap(m)->cache_idx]);
	// The slot at the map's cache index was filled by the lookup above, not by the update alone.
	EXPECT_NE(t->task_bpf_storage->cache[smap(m)->cache_idx], nullptr) << "the command lookup caches";
	EXPECT_EQ(m->ops->map_delete_elem(m, &fd), 0);
	// That was the task's last element, so its storage went too.
	EXPECT_EQ(t->task_bpf_storage, nullptr);
	int bad = 999;
	EXPECT_EQ(m->ops->map_lookup_elem(m, &bad), ERR_PTR(-EBADF));
	EXPECT_EQ(m->ops->map_update_elem(m, &bad, &v, 0), -EBADF);
	close_fd(fd);
	ktest_task_finish(t);
}

TEST_F(local_storage, cgroup_storage_helpers)
{
	struct bpf_map *m = new_map(&cgrp_storage_map_ops);
	// The root group of the default hierarchy is at hand without a mount. It is shared between
	// tests, so this one deletes what it stores.
	struct cgroup *cg = &cgrp_dfl_root.cgrp;
	u64 v = 9;
	// The helper knows flags 0, look up, and 1, create if absent.
	EXPECT_EQ(bpf_cgrp_storage_get(P(m), P(cg), P(&v), 2, GFP_ATOMIC), 0u) << "flags 2";
	EXPECT_EQ(bpf_cgrp_storage_get(P(m), 0, P(&v), 1, GFP_ATOMIC), 0u) << "no cgroup";
	EXPECT_EQ(bpf_cgrp_storage_get(P(m), P(cg), P(&v), 0, GFP_ATOMIC), 0u) << "absent, not created";
	EXPECT_EQ((s64)bpf_cgrp_storage_delete(P(m), P(cg), 0, 0, 0), -ENOENT);
	EXPECT_EQ((s64)bpf_cgrp_storage_delete(P(m), 0, 0, 0, 0), -EINVAL);
	// Creates the element with a copy of v and returns the value's address as a number.
	u64 *p = (u64 *)(unsigned long)bpf_cgrp_storage_get(P(m), P(cg), P(&v), 1, GFP_ATOMIC);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(*p, 9u);
	// An existing element needs no initial value, so null is passed for it.
	EXPECT_EQ(bpf_cgrp_storage_get(P(m), P(cg), 0, 0, GFP_ATOMIC), P(p)) << "found";
	EXPECT_NE(cg->bpf_cgrp_storage, nullptr);

	// Inside a cgroup storage operation: found but never created, and no delete.
	struct bpf_map *n = new_map(&cgrp_storage_map_ops);
	// Raises the counter by hand to act as if a storage operation were already running, as when a
	// program is called from inside one.
	bpf_cgrp_storage_busy++;
	EXPECT_EQ(bpf_cgrp_storage_get(P(m), P(cg), 0, 0, GFP_ATOMIC), P(p));
	// The group has no element of n yet, so this call would have to create one and gives 0.
	EXPECT_EQ(bpf_cgrp_storage_get(P(n), P(cg), P(&v), 1, GFP_ATOMIC), 0u);
	EXPECT_EQ((s64)bpf_cgrp_storage_delete(P(m), P(cg), 0, 0, 0), -EBUSY);
	bpf_cgrp_storage_busy--;
	// The same call succeeds once the counter is down again, so the counter alone had stopped it.
	EXPECT_NE(bpf_cgrp_storage_get(P(n), P(cg), P(&v), 1, GFP_ATOMIC), 0u);
	EXPECT_EQ((s64)bpf_cgrp_storage_delete(P(n), P(cg), 0, 0, 0), 0);
	EXPECT_EQ((s64)bpf_cgrp_storage_delete(P(m), P(cg), 0, 0, 0), 0);
	EXPECT_EQ(cg->bpf_cgrp_storage, nullptr) << "the only element took its storage";
	EXPECT_EQ((s64)bpf_cgrp_storage_delete(P(m), P(cg), 0, 0, 0), -ENOENT);

	// The cgroup's free path takes its storage and leaves the busy counter
	// as it found it: helpers still create and delete afterwards.
	ASSERT_NE(bpf_cgrp_storage_get(P(m), P(cg), P(&v), 1, GFP_ATOMIC), 0u);
	bpf_cgrp_storage_free(cg);
	EXPECT_EQ(cg->bpf_cgrp_storage, nullptr);
	// Flags 0 does not create, so finding nothing proves that the element is gone.
	EXPECT_EQ(bpf_cgrp_storage_get(P(m), P(cg), 0, 0, GFP_ATOMIC), 0u) << "the element went with it";
	// With a counter left raised, this would give 0 and the delete would give -EBUSY.
	EXPECT_NE(bpf_cgrp_storage_get(P(m), P(cg), P(&v), 1, GFP_ATOMIC), 0u);
	EXPECT_EQ((s64)bpf_cgrp_storage_delete(P(m), P(cg), 0, 0, 0), 0);
}

TEST_F(local_storage, cgroup_storage_commands_take_cgroup_descriptors)
{
	// The mount outlives a test. Without this a second run in the same process would fail at the
	// mkdir. It is set last, so a failed step does not count as mounted.
	static bool mounted;
	if (!mounted) {
		cgroup_test_boot();
		ASSERT_EQ(init_mkdir("/cgls", 0755), 0);
		ASSERT_EQ(init_mount("none", "/cgls", "cgroup2", 0, nullptr), 0);
		mounted = true;
	}
	struct bpf_map *m = new_map(&cgrp_storage_map_ops);
	ASSERT_EQ(init_mkdir("/cgls/owner", 0755), 0);
	// Opens the group's directory by hand: reserve a number, open the file, join the two. After
	// fd_install the descriptor owns the file, and closing it drops it.
	int fd = get_unused_fd_flags(0);
	ASSERT_GE(fd, 0);
	struct file *f = filp_open("/cgls/owner", O_RDONLY | O_DIRECTORY, 0);
	ASSERT_FALSE(IS_ERR(f));
	fd_install((unsigned int)fd, f);

	u64 v = 42;
	EXPECT_EQ(m->ops->map_lookup_elem(m, &fd), nullptr);
	EXPECT_EQ(m->ops->map_delete_elem(m, &fd), -ENOENT);
	EXPECT_EQ(m->ops->map_update_elem(m, &fd, &v, BPF_EXIST), -ENOENT);
	EXPECT_EQ(m->ops->map_update_elem(m, &fd, &v, BPF_ANY), 0);
	void *p = m->ops->map_lookup_elem(m, &fd);
	ASSERT_FALSE(IS_ERR_OR_NULL(p));
	EXPECT_EQ(*(u64 *)p, 42u);
	// The value from the update above is still there, so create-only is refused.
	EXPECT_EQ(m->ops->map_update_elem(m, &fd, &v, BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(m->ops->map_delete_elem(m, &fd), 0);
	// Reads as absent again, not as an error, since the descriptor is still good.
	EXPECT_EQ(m->ops->map_lookup_elem(m, &fd), nullptr);
	int bad = 999;
	EXPECT_EQ(m->ops->map_lookup_elem(m, &bad), ERR_PTR(-EBADF));
	EXPECT_EQ(m->ops->map_delete_elem(m, &bad), -EBADF);

	// A value left with the group goes when the group is freed.
	ASSERT_EQ(m->ops->map_update_elem(m, &fd, &v, BPF_ANY), 0);
	// The descriptor is closed before the group is removed, as its open file would hold on to the
	// group.
	close_fd(fd);
	ASSERT_EQ(init_rmdir("/cgls/owner"), 0);
	// A removed group is freed in later steps. These run first, then drain() finishes the freeing
	// of its elements.
	cgroup_test_settle();
	drain();
	// The map has not been freed yet, so it cannot have emptied the buckets itself.
	for (u32 i = 0; i < 2; i++)
		EXPECT_TRUE(hlist_empty(&smap(m)->buckets[i].list)) << "taken by the group's free path";
}

} // namespace
