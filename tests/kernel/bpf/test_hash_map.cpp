// Hash maps through the map commands and their operations: creation
// checks and limits, full maps, LRU eviction, update flags, re-entry from
// inside a bucket lock, key order and restarts, batches, the key hash
// against an independent lookup3, per-CPU copies, the inline lookups run
// by the interpreter, hash of maps, memory usage and recycled elements.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/ktask.h"
#include "support/lookup3.h"
#include <zelvo/bpf.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/filter.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/file.h>
#include <zelvo/syscalls.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/slab.h>
#include <zelvo/percpu.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <set>
#include <map>
#include <unordered_map>
#include "support/ksyscall.h"

namespace {

// Drives hash maps largely as user space does, by system calls whose attributes, keys and values
// lie in user memory at these offsets, and calls a map's own operations where a test acts as a
// program. The fixture's helpers share these buffers, so results must be read before the next call
// overwrites them. Descriptors from create() are closed in TearDown, which then runs the grace
// periods and work that free the maps. Tests that must know a key's bucket create the map with a
// zero seed and compute the hash themselves.
constexpr unsigned long ATTR = 0x1000, KEY = 0x2000, VAL = 0x2100, KEYS = 0x3000, VALS = 0x8000, INB = 0x6000,
			    OUTB = 0x6100;

struct hash_map : files_test {
	// The credentials in force before the first keep_caps() of a test; null while nothing is
	// overridden.
	const struct cred *saved_cred = nullptr;
	std::vector<int> fds;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_workers_boot();
		ktest_process_boot();
		// Object allocators of maps without preallocation wait for tasks-trace grace periods.
		local_irq_enable();
		rcu_scheduler_start();
		rcu_tasks_trace_start_up();
		ktest_task_create("rcu_tasks_trace_kthread", [] { rcu_tasks_trace_kthread(nullptr); });
		ktest_run_tasks();
	}
	void SetUp() override
	{
		files_test::SetUp();
		sysctl_unprivileged_bpf_disabled = 2;
		htab_lock_hook = nullptr;
	}
	void TearDown() override
	{
		// The hook goes first so that closing the maps cannot start a nested operation. The old
		// credentials return before the descriptors are closed.
		htab_lock_hook = nullptr;
		if (saved_cred)
			revert_creds(saved_cred);
		for (int fd : fds)
			ksyscall(sys_close, (unsigned long)fd);
		files_test::TearDown();
		// Freeing a map passes through grace periods and work items that can queue one another, so
		// the two are run in turn, three times.
		for (int i = 0; i < 3; i++) {
			rcu_test_end_grace_period();
			ktest_run_work();
		}
	}
	// Leaves the task with just the given effective capabilities. It can be called repeatedly: the
	// first call saves the original credentials for TearDown, and later ones drop the override
	// they replace.
	void keep_caps(std::initializer_list<int> caps)
	{
		struct cred *c = prepare_creds();
		c->cap_effective = CAP_EMPTY_SET;
		for (int cap : caps)
			cap_raise(c->cap_effective, cap);
		const struct cred *old = override_creds(c);
		if (!saved_cred)
			saved_cred = old;
		else
			put_cred(old);
		// The override holds its own reference, so the one from prepare_creds() is given back
		// here.
		put_cred(c);
	}
	static u64 uptr(unsigned long off) { return HOST_USER_START + off; }
	// The kernel writes results such as a batch count into the same attribute bytes. read_back()
	// finds them there until the next bpf() call overwrites them.
	static long bpf(long cmd, const union bpf_attr &attr)
	{
		put_user_bytes(ATTR, std::string((const char *)&attr, sizeof(attr)));
		return ksyscall(sys_bpf, (unsigned long)cmd, HOST_USER_START + ATTR, sizeof(attr));
	}
	static union bpf_attr read_back()
	{
		union bpf_attr a;
		std::string s = get_user_bytes(ATTR, sizeof(a));
		memcpy(&a, s.data(), sizeof(a));
		return a;
	}
	static union bpf_attr create_attr(u32 type, u32 key_size, u32 value_size, u32 max, u32 flags = 0)
	{
		union bpf_attr a = {};
		a.map_type = type;
		a.key_size = key_size;
		a.value_size = value_size;
		a.max_entries = max;
		a.map_flags = flags;
		return a;
	}
	// A successful descriptor is noted for TearDown, and a negative error is returned as it is, so
	// refusals can be tested through the same helper.
	int create(u32 type, u32 max, u32 flags = 0, u32 key_size = 4, u32 value_size = 8)
	{
		int fd = (int)bpf(BPF_MAP_CREATE, create_attr(type, key_size, value_size, max, flags));
		if (fd >= 0)
			fds.push_back(fd);
		return fd;
	}
	static union bpf_attr elem_attr(int fd, u64 flags = 0)
	{
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		a.key = uptr(KEY);
		a.value = uptr(VAL);
		a.flags = flags;
		return a;
	}
	static long update(int fd, const std::string &key, const std::string &value, u64 flags = 0)
	{
		put_user_bytes(KEY, key);
		put_user_bytes(VAL, value);
		return bpf(BPF_MAP_UPDATE_ELEM, elem_attr(fd, flags));
	}
	static long update(int fd, u32 key, u64 value, u64 flags = 0) { return update(fd, raw(key), raw(value), flags); }
	static long lookup(int fd, const std::string &key, std::string *value, size_t size)
	{
		put_user_bytes(KEY, key);
		// The buffer is filled with 0xee first, so a value left by an earlier call cannot pass for
		// the result of a failed lookup.
		put_user_bytes(VAL, std::string(size, '\xee'));
		long r = bpf(BPF_MAP_LOOKUP_ELEM, elem_attr(fd));
		*value = get_user_bytes(VAL, size);
		return r;
	}
	static long lookup(int fd, u32 key, u64 *value)
	{
		std::string v;
		long r = lookup(fd, raw(key), &v, 8);
		memcpy(value, v.data(), 8);
		return r;
	}
	static long del(int fd, const std::string &key)
	{
		put_user_bytes(KEY, key);
		return bpf(BPF_MAP_DELETE_ELEM, elem_attr(fd));
	}
	static long lookup_and_delete(int fd, u32 key, u64 *value)
	{
		put_user_bytes(KEY, raw(key));
		long r = bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, elem_attr(fd));
		std::string v = get_user_bytes(VAL, 8);
		memcpy(value, v.data(), 8);
		return r;
	}
	static long next_key(int fd, const std::string *key, std::string *next, size_t key_size)
	{
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		// Without a key the field stays zero, which asks for the first key. The answer goes to the
		// VAL buffer and so leaves the key that was asked about intact.
		if (key) {
			put_user_bytes(KEY, *key);
			a.key = uptr(KEY);
		}
		a.next_key = uptr(VAL);
		long r = bpf(BPF_MAP_GET_NEXT_KEY, a);
		*next = get_user_bytes(VAL, key_size);
		return r;
	}
	// Every key in the order get_next_key gives them.
	static std::vector<std::string> walk(int fd, size_t key_size)
	{
		std::vector<std::string> keys;
		std::string k, n;
		long r = next_key(fd, nullptr, &n, key_size);
		// The limit of 10000 ends a walk that runs in circles. In that case r is still 0 and the
		// check after the loop fails.
		while (r == 0 && keys.size() < 10000) {
			keys.push_back(n);
			k = n;
			r = next_key(fd, &k, &n, key_size);
		}
		EXPECT_EQ(r, -ENOENT);
		return keys;
	}
	template <typename T> static std::string raw(T v) { return std::string((const char *)&v, sizeof(v)); }
	// The reference is dropped at once. The pointer stays good because the open descriptor holds
	// the map, so it must not be used after fd is closed.
	static struct bpf_map *map_of(int fd)
	{
		struct bpf_map *m = bpf_map_get((u32)fd);
		EXPECT_FALSE(IS_ERR(m));
		bpf_map_put(m);
		return m;
	}
	static s64 elem_stat(int fd) { return *map_of(fd)->elem_count; }
};

// ---- Creation ----

TEST_F(hash_map, creation_checks_flags_sizes_and_privilege)
{
	// Key and value together may take 8388583 bytes; one more, plus the 24-byte element header,
	// makes 8388608, or 2^23. The sizes 0xfffffff0 and 0x20 would wrap to 0x10 in 32 bits, so the
	// sum has to be formed in 64. A per-CPU value has its own limit of 32768 bytes.
	const struct {
		u32 type, flags, key_size, value_size, max;
		int err;
	} cases[] = {
		{BPF_MAP_TYPE_HASH, 0, 4, 8, 16, 0},
		{BPF_MAP_TYPE_HASH, BPF_F_NO_PREALLOC, 4, 8, 16, 0},
		{BPF_MAP_TYPE_HASH, 0x20, 4, 8, 16, -EINVAL},
		{BPF_MAP_TYPE_HASH, 0x200, 4, 8, 16, -EINVAL},
		{BPF_MAP_TYPE_HASH, BPF_F_RDONLY_PROG, 4, 8, 16, 0},
		{BPF_MAP_TYPE_HASH, BPF_F_WRONLY_PROG, 4, 8, 16, 0},
		{BPF_MAP_TYPE_HASH, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, 4, 8, 16, -EINVAL},
		{BPF_MAP_TYPE_HASH, BPF_F_NO_COMMON_LRU, 4, 8, 16, -EINVAL},
		{BPF_MAP_TYPE_LRU_HASH, BPF_F_NO_COMMON_LRU, 4, 8, 16, 0},
		{BPF_MAP_TYPE_LRU_HASH, BPF_F_NO_PREALLOC, 4, 8, 16, -ENOTSUPP},
		{BPF_MAP_TYPE_LRU_PERCPU_HASH, BPF_F_NO_PREALLOC, 4, 8, 16, -ENOTSUPP},
		{BPF_MAP_TYPE_HASH, BPF_F_NUMA_NODE, 4, 8, 16, 0},
		{BPF_MAP_TYPE_PERCPU_HASH, BPF_F_NUMA_NODE, 4, 8, 16, -EINVAL},
		{BPF_MAP_TYPE_LRU_HASH, BPF_F_NUMA_NODE | BPF_F_NO_COMMON_LRU, 4, 8, 16, -EINVAL},
		{BPF_MAP_TYPE_HASH, 0, 0, 8, 16, -EINVAL},
		{BPF_MAP_TYPE_HASH, 0, 4, 0, 16, -EINVAL},
		{BPF_MAP_TYPE_HASH, 0, 4, 8, 0, -EINVAL},
		{BPF_MAP_TYPE_HASH, 0, 8388579, 4, 1, 0},
		{BPF_MAP_TYPE_HASH, 0, 8388580, 4, 1, -E2BIG},
		{BPF_MAP_TYPE_HASH, 0, 0xfffffff0u, 0x20, 1, -E2BIG},
		{BPF_MAP_TYPE_PERCPU_HASH, 0, 4, 32768, 1, 0},
		{BPF_MAP_TYPE_PERCPU_HASH, 0, 4, 32769, 1, -E2BIG},
		{BPF_MAP_TYPE_HASH_OF_MAPS, 0, 4, 8, 1, -EINVAL},
	};
	// The check is called directly through the type's operations, so the rows with huge sizes are
	// judged without allocating anything.
	for (const auto &c : cases) {
		union bpf_attr a = create_attr(c.type, c.key_size, c.value_size, c.max, c.flags);
		EXPECT_EQ(bpf_map_types[c.type]->map_alloc_check(&a), c.err)
			<< c.type << " flags " << c.flags << " sizes " << c.key_size << "+" << c.value_size;
	}
	union bpf_attr zs = create_attr(BPF_MAP_TYPE_HASH, 4, 8, 16, BPF_F_ZERO_SEED);
	EXPECT_EQ(htab_map_ops.map_alloc_check(&zs), 0);
	// A zero seed makes bucket positions predictable, and these two capabilities, though enough
	// for much other map work, do not permit it.
	keep_caps({CAP_BPF, CAP_NET_ADMIN});
	EXPECT_EQ(htab_map_ops.map_alloc_check(&zs), -EPERM);
	zs.map_flags = 0x20 | BPF_F_ZERO_SEED;
	EXPECT_EQ(htab_map_ops.map_alloc_check(&zs), -EPERM) << "privilege comes before the flag check";
}

TEST_F(hash_map, entry_counts_set_the_bucket_count_and_its_limit)
{
	// 2^30 + 1 entries round up to 2^31 buckets, whose 4-byte words exceed a 32-bit size. 2^31 + 1
	// and more would need 2^32 buckets, a count that no longer fits a u32.
	EXPECT_EQ(create(BPF_MAP_TYPE_HASH, (1u << 30) + 1, BPF_F_NO_PREALLOC), -E2BIG);
	EXPECT_EQ(create(BPF_MAP_TYPE_HASH, (1u << 31) + 1, BPF_F_NO_PREALLOC), -E2BIG);
	EXPECT_EQ(create(BPF_MAP_TYPE_HASH, 0xffffffffu, BPF_F_NO_PREALLOC), -E2BIG);

	// Growth of the memory figure: a bucket is one word, an element elem_size bytes.
	const u32 elem = 24 + 8 + 8;
	auto usage = [&](u32 max) {
		struct bpf_map *m = map_of(create(BPF_MAP_TYPE_HASH, max));
		return m->ops->map_mem_usage(m);
	};
	// From 1000 to 1024 entries the bucket count stays the same, so the growth is 24 * 40 = 960
	// bytes. The next entry adds 40 bytes and 1024 more buckets, 4136 in all.
	u64 u1000 = usage(1000), u1024 = usage(1024), u1025 = usage(1025);
	EXPECT_EQ(u1024 - u1000, 24ull * elem) << "1000 entries already have 1024 buckets";
	EXPECT_EQ(u1025 - u1024, 1ull * elem + 1024 * 4) << "1025 entries double them";
}

TEST_F(hash_map, memory_usage_counts_what_each_kind_holds)
{
	// Preallocated: the spares of plain maps (one element and one pointer per CPU) are in.
	struct bpf_map *plain = map_of(create(BPF_MAP_TYPE_HASH, 8));
	struct bpf_map *lru = map_of(create(BPF_MAP_TYPE_LRU_HASH, 8));
	EXPECT_EQ(plain->ops->map_mem_usage(plain) - lru->ops->map_mem_usage(lru), 40u + 4u);
	struct bpf_map *pcpu = map_of(create(BPF_MAP_TYPE_PERCPU_HASH, 8, 0, 4, 12));
	// The 12-byte value is rounded up to 16 for each CPU. Eight more entries add 32 bytes of
	// buckets and 8 * 56 of elements, 480 together.
	struct bpf_map *pcpu16 = map_of(create(BPF_MAP_TYPE_PERCPU_HASH, 16, 0, 4, 12));
	// 16 buckets and elements of 24 + 8 + 8 with a 16-byte value area each.
	EXPECT_EQ(pcpu16->ops->map_mem_usage(pcpu16) - pcpu->ops->map_mem_usage(pcpu), 8u * 4 + 8u * (40 + 16));

	// Not preallocated: what is in the map now.
	int fd = create(BPF_MAP_TYPE_HASH, 8, BPF_F_NO_PREALLOC);
	struct bpf_map *m = map_of(fd);
	// Without preallocation the figure starts from the empty map and grows with each insert, here
	// by 2 * 44 = 88 bytes for two elements.
	u64 empty = m->ops->map_mem_usage(m);
	ASSERT_EQ(update(fd, 1, 1), 0);
	ASSERT_EQ(update(fd, 2, 2), 0);
	EXPECT_EQ(m->ops->map_mem_usage(m) - empty, 2u * (40 + 4));
	int pfd = create(BPF_MAP_TYPE_PERCPU_HASH, 8, BPF_F_NO_PREALLOC, 4, 12);
	struct bpf_map *pm = map_of(pfd);
	empty = pm->ops->map_mem_usage(pm);
	// User space passes per-CPU values in slots rounded up to 8 bytes, so a 12-byte value is
	// handed over as 16.
	ASSERT_EQ(update(pfd, raw<u32>(1), std::string(16, 'x')), 0);
	EXPECT_EQ(pm->ops->map_mem_usage(pm) - empty, 40u + 4 + 8 + 16);
}

// ---- Full maps and eviction ----

TEST_F(hash_map, a_full_map_refuses_new_keys_and_still_replaces)
{
	for (u32 flags : {0u, BPF_F_NO_PREALLOC}) {
		int fd = create(BPF_MAP_TYPE_HASH, 4, flags);
		for (u32 k = 0; k < 4; k++)
			ASSERT_EQ(update(fd, k, 100 + k), 0) << flags;
		EXPECT_EQ(update(fd, 4, 104), -E2BIG) << flags;
		EXPECT_EQ(update(fd, 2, 777), 0) << "replacing needs no free element " << flags;
		EXPECT_EQ(update(fd, 2, 778), 0) << "twice: the spare came back " << flags;
		u64 v;
		EXPECT_EQ(lookup(fd, 2, &v), 0);
		EXPECT_EQ(v, 778u);
		// The refused insert and the two replacements must leave the element count where the first
		// four inserts put it.
		EXPECT_EQ(elem_stat(fd), 4) << flags;
		EXPECT_EQ(del(fd, raw<u32>(0)), 0);
		EXPECT_EQ(del(fd, raw<u32>(0)), -ENOENT);
		EXPECT_EQ(update(fd, 4, 104), 0) << flags;
		EXPECT_EQ(walk(fd, 4).size(), 4u);
		EXPECT_EQ(elem_stat(fd), 4) << flags;
	}
}

TEST_F(hash_map, an_lru_map_evicts_to_make_room)
{
	for (u32 type : {BPF_MAP_TYPE_LRU_HASH, BPF_MAP_TYPE_LRU_PERCPU_HASH}) {
		for (u32 flags : {0u, BPF_F_NO_COMMON_LRU}) {
			int fd = create(type, 4, flags);
			for (u32 k = 0; k < 10; k++)
				ASSERT_EQ(update(fd, k, k), 0) << type << " " << flags << " key " << k;
			std::vector<std::string> keys = walk(fd, 4);
			// Evictions free a batch at a time: what is left lies between one and all.
			EXPECT_LE(keys.size(), 4u);
			EXPECT_GE(keys.size(), 1u);
			// Evictions have to lower the element counter just as deletes do, or it would stand at
			// 10 here.
			EXPECT_EQ(elem_stat(fd), (s64)keys.size()) << type << " " << flags;
			std::set<std::string> present(keys.begin(), keys.end());
			EXPECT_TRUE(present.count(raw<u32>(9))) << "the newest stays";
		}
	}
	// The common LRU of 4 on one CPU holds 4 after 10 inserts.
	int fd = create(BPF_MAP_TYPE_LRU_HASH, 4);
	for (u32 k = 0; k < 10; k++)
		ASSERT_EQ(update(fd, k, k), 0);
	EXPECT_EQ(walk(fd, 4).size(), 4u);
}

TEST_F(hash_map, a_used_lru_element_outlives_unused_ones)
{
	int fd = create(BPF_MAP_TYPE_LRU_HASH, 8, BPF_F_NO_COMMON_LRU);
	struct bpf_map *m = map_of(fd);
	for (u32 k = 0; k < 8; k++)
		ASSERT_EQ(update(fd, k, k), 0);
	// A program's lookup marks the oldest element; the system call's does not.
	u32 k0 = 0, k1 = 1;
	rcu_read_lock();
	// The map's own lookup, as programs use it, marks the element as used. The system call's
	// lookup of key 1 below must not, or dumping a map would disturb its eviction order.
	ASSERT_NE(m->ops->map_lookup_elem(m, &k0), nullptr);
	rcu_read_unlock();
	u64 v;
	ASSERT_EQ(lookup(fd, k1, &v), 0);
	// The map is full, so these inserts must evict. Key 0 is the oldest but carries the mark and
	// is passed over, while the unmarked key 1 goes.
	for (u32 k = 100; k < 104; k++)
		ASSERT_EQ(update(fd, k, k), 0);
	EXPECT_EQ(lookup(fd, 0, &v), 0) << "marked by the program";
	EXPECT_EQ(lookup(fd, 1, &v), -ENOENT) << "the system call's lookup left it unmarked";
}

// ---- Update flags and re-entry ----

TEST_F(hash_map, update_flags_check_presence)
{
	for (u32 type : {BPF_MAP_TYPE_HASH, BPF_MAP_TYPE_PERCPU_HASH, BPF_MAP_TYPE_LRU_HASH, BPF_MAP_TYPE_LRU_PERCPU_HASH}) {
		int fd = create(type, 8);
		// The calls build on each other: refused while the key is absent, created, refused while
		// it is present, then replaced. The value found at the end is 3, from the last accepted
		// call.
		EXPECT_EQ(update(fd, 1, 1, BPF_EXIST), -ENOENT) << type;
		EXPECT_EQ(update(fd, 1, 1, BPF_NOEXIST), 0) << type;
		EXPECT_EQ(update(fd, 1, 2, BPF_NOEXIST), -EEXIST) << type;
		EXPECT_EQ(update(fd, 1, 3, BPF_EXIST), 0) << type;
		// 3 sets BPF_NOEXIST and BPF_EXIST together, which contradict each other.
		EXPECT_EQ(update(fd, 1, 4, 3), -EINVAL) << type;
		EXPECT_EQ(update(fd, 1, 4, 8), -EINVAL) << type;
		EXPECT_EQ(update(fd, 1, 4, BPF_F_LOCK), -EINVAL) << "no spin lock in the value " << type;
		if (type == BPF_MAP_TYPE_HASH) {
			// As a program asks it: the map's own check, past the command's.
			struct bpf_map *m = map_of(fd);
			u32 key = 1;
			u64 four = 4;
			rcu_read_lock();
			EXPECT_EQ(m->ops->map_update_elem(m, &key, &four, BPF_F_LOCK), -EINVAL);
			EXPECT_EQ(m->ops->map_update_elem(m, &key, &four, BPF_F_LOCK | BPF_EXIST), -EINVAL);
			rcu_read_unlock();
		}
		u64 v = 0;
		EXPECT_EQ(lookup(fd, 1, &v), 0);
		EXPECT_EQ(v, 3u) << type;
		EXPECT_EQ(elem_stat(fd), 1) << "refused updates leave no element behind " << type;
	}
}

struct nested_call {
	int (*op)(struct bpf_map *map, u32 key);
	u32 key;
	// Starts at 1, which none of the expected outcomes is, so a hook that did not run cannot look
	// like a success.
	int result = 1;
	int calls = 0;
} nested;

void nested_in_lock(struct bpf_map *map)
{
	// The nested operation can take a bucket lock and reach this hook again. Acting on the first
	// call alone stops the recursion.
	if (nested.calls++)
		return;
	nested.result = nested.op(map, nested.key);
}

int nested_update(struct bpf_map *map, u32 key)
{
	u64 value = 5;
	return (int)map->ops->map_update_elem(map, &key, &value, BPF_ANY);
}
int nested_delete(struct bpf_map *map, u32 key) { return (int)map->ops->map_delete_elem(map, &key); }

// The bucket-lock guard a key takes: its hash under a zero seed, to at most 8 guards.
u32 guard_of(u32 key, u32 n_buckets) { return htab_map_hash(&key, 4, 0) & std::min(7u, n_buckets - 1); }

TEST_F(hash_map, a_nested_writer_inside_a_bucket_lock_gets_ebusy)
{
	// With a zero seed the map hashes keys just as guard_of() does, so the test can choose keys by
	// the guard they take.
	int fd = create(BPF_MAP_TYPE_HASH, 64, BPF_F_ZERO_SEED);
	struct bpf_map *m = map_of(fd);
	// The search gives one key under a guard different from that of key 7, and the next one a
	// different key under the same guard. Together they show that the guard decides and not the
	// key.
	u32 other = 1;
	while (guard_of(other, 64) == guard_of(7, 64))
		other++;
	u32 same = 8;
	while (guard_of(same, 64) != guard_of(7, 64))
		same++;

	const struct {
		int (*op)(struct bpf_map *, u32);
		u32 key;
		int want;
	} cases[] = {
		{nested_update, 7, -EBUSY},
		{nested_update, same, -EBUSY},
		{nested_update, other, 0},
		{nested_delete, 7, -EBUSY},
	};
	for (const auto &c : cases) {
		// The call counter has to return to 0 for each case, or nested_in_lock() would return
		// without doing anything.
		nested = {};
		nested.op = c.op;
		nested.key = c.key;
		// The hook is set around the outer update alone, which holds the guard of key 7 when the
		// nested operation starts.
		htab_lock_hook = nested_in_lock;
		long r = update(fd, 7, 1);
		htab_lock_hook = nullptr;
		EXPECT_EQ(r, 0) << "the outer update is not disturbed";
		EXPECT_EQ(nested.result, c.want) << c.key;
	}
	// The guard was released each time: a plain update works.
	EXPECT_EQ(update(fd, 7, 2), 0);
	(void)m;
}

TEST_F(hash_map, an_lru_eviction_gives_up_on_a_busy_bucket)
{
	// Two elements in bucket 0 of 2, so under one guard; a delete of a third key there holds it.
	for (u32 type : {BPF_MAP_TYPE_LRU_HASH, BPF_MAP_TYPE_LRU_PERCPU_HASH}) {
	int fd = create(type, 2, BPF_F_NO_COMMON_LRU | BPF_F_ZERO_SEED);
	std::vector<u32> keys;
	// Collects three keys of bucket 0: two to fill the map and a third that is not inserted but
	// leads the delete to the same bucket.
	for (u32 k = 0; keys.size() < 3; k++)
		if ((htab_map_hash(&k, 4, 0) & 1) == 0)
			keys.push_back(k);
	ASSERT_EQ(update(fd, keys[0], 1), 0);
	ASSERT_EQ(update(fd, keys[1], 2), 0);
	nested = {};
	nested.op = nested_update;
	nested.key = 1000;
	htab_lock_hook = nested_in_lock;
	// The delete finds nothing, but it takes the bucket lock and runs the hook inside it. The
	// nested insert needs an element, and both candidates for eviction lie behind the lock already
	// held.
	EXPECT_EQ(del(fd, raw(keys[2])), -ENOENT);
	htab_lock_hook = nullptr;
	EXPECT_EQ(nested.result, -ENOMEM) << "the only evictable elements sit behind the busy guard";
	// The failed eviction must leave both elements in the map and in the count.
	EXPECT_EQ(elem_stat(fd), 2);
	EXPECT_EQ(walk(fd, 4).size(), 2u);
	EXPECT_EQ(update(fd, 1000, 5), 0) << "outside the lock the eviction works";
	}
}

// ---- Order, hashing and restarts ----

TEST_F(hash_map, key_hashes_are_lookup3_words_or_bytes)
{
	// The reference against published hashlittle values first.
	const char *text = "Four score and seven years ago";
	EXPECT_EQ(lookup3::hashbytes("", 0, 0, false), 0xdeadbeefu);
	EXPECT_EQ(lookup3::hashbytes(text, 30, 0, false), 0x17770551u);
	EXPECT_EQ(lookup3::hashbytes(text, 30, 1, false), 0xcd628161u);

	const u8 key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
	for (u32 seed : {0u, 0x9e3779b9u}) {
		// The sizes cover both methods and the 12-byte blocks of lookup3: 12 fills one block
		// exactly, 13 and 16 run past it, and 1, 6 and 13 are not whole words.
		for (u32 size : {1u, 4u, 6u, 8u, 12u, 13u, 16u}) {
			// Keys made of whole 4-byte words take the word hash and others the byte hash. The two
			// give different results, so the choice is part of what is tested.
			u32 want = size % 4 ? lookup3::hashbytes(key, size, seed, true)
					    : lookup3::hashword(key, size / 4, seed, true);
			EXPECT_EQ(htab_map_hash(key, size, seed), want) << size << " seed " << seed;
		}
	}
	EXPECT_NE(lookup3::hashbytes(key, 16, 0, true), lookup3::hashbytes(key, 16, 0, false))
		<< "the blocks are read in the target's order";
}

// Two keys of one hash are still two elements: the key bytes decide.
TEST_F(hash_map, keys_of_equal_hash_stay_apart)
{
	std::unordered_map<u32, u32> seen;
	u32 a = 0, b = 0;
	// Two million keys form about 2^41 pairs. Over 2^32 hash values that makes some 500 expected
	// collisions, so the search ends long before its bound.
	for (u32 k = 1; k < (1u << 21) && !b; k++) {
		auto [it, fresh] = seen.emplace(htab_map_hash(&k, 4, 0), k);
		if (!fresh) {
			a = it->second;
			b = k;
		}
	}
	ASSERT_NE(b, 0u) << "no two keys of one hash found";
	// The colliding pair was found under seed 0. With a random seed the two keys would most likely
	// not collide in the map.
	int fd = create(BPF_MAP_TYPE_HASH, 8, BPF_F_ZERO_SEED);
	ASSERT_EQ(update(fd, a, 1), 0);
	u64 v = 0;
	EXPECT_EQ(lookup(fd, b, &v), -ENOENT);
	EXPECT_EQ(update(fd, b, 2, BPF_NOEXIST), 0) << "not taken for a";
	EXPECT_EQ(lookup(fd, a, &v), 0);
	EXPECT_EQ(v, 1u);
	EXPECT_EQ(lookup(fd, b, &v), 0);
	EXPECT_EQ(v, 2u);
}

TEST_F(hash_map, keys_come_in_bucket_order_newest_first)
{
	// A 6-byte key goes through the byte hash and an 8-byte key through the word hash, so the
	// order is checked for both.
	for (u32 key_size : {6u, 8u}) {
		int fd = create(BPF_MAP_TYPE_HASH, 32, BPF_F_ZERO_SEED, key_size, 8);
		std::vector<std::string> keys;
		for (u32 i = 0; i < 24; i++) {
			std::string k(key_size, '\0');
			memcpy(&k[0], &i, 4);
			k[key_size - 1] = (char)(0x50 + i);
			keys.push_back(k);
			ASSERT_EQ(update(fd, k, raw<u64>(i)), 0);
		}
		std::map<std::string, u32> insert_order;
		for (u32 i = 0; i < keys.size(); i++)
			insert_order[keys[i]] = i;
		// The bucket comes from the independent hash and not from the map's own function. 32
		// entries give 32 buckets, hence the mask 31.
		auto bucket = [&](const std::string &k) {
			u32 h = key_size % 4 ? lookup3::hashbytes(k.data(), key_size, 0, true)
					     : lookup3::hashword((const uint8_t *)k.data(), key_size / 4, 0, true);
			return h & 31;
		};
		std::vector<std::string> seen = walk(fd, key_size);
		ASSERT_EQ(seen.size(), keys.size());
		// Neighbouring keys are compared: bucket numbers may not fall, and within one bucket the
		// later insert comes first, because new elements go to the head of the list.
		for (size_t i = 1; i < seen.size(); i++) {
			u32 b0 = bucket(seen[i - 1]), b1 = bucket(seen[i]);
			EXPECT_LE(b0, b1) << key_size << " at " << i;
			if (b0 == b1)
				EXPECT_GT(insert_order[seen[i - 1]], insert_order[seen[i]]) << "newest first";
		}
	}
}

TEST_F(hash_map, next_key_after_a_missing_key_starts_over)
{
	int fd = create(BPF_MAP_TYPE_HASH, 16);
	for (u32 k = 0; k < 6; k++)
		ASSERT_EQ(update(fd, k, k), 0);
	std::vector<std::string> order = walk(fd, 4);
	ASSERT_EQ(order.size(), 6u);
	// The fourth key of the walk is removed, so a caller that still holds it has lost its place
	// and is sent back to the start.
	std::string gone = order[3], next;
	ASSERT_EQ(del(fd, gone), 0);
	EXPECT_EQ(next_key(fd, &gone, &next, 4), 0);
	EXPECT_EQ(next, order[0]) << "the first key of the first bucket again";
	// The last key is still present, so the walk ends properly instead of starting over.
	EXPECT_EQ(next_key(fd, &order[5], &next, 4), -ENOENT);
}

// ---- Lookup and delete, per-CPU copies ----

TEST_F(hash_map, lookup_and_delete_returns_the_value_and_frees_the_element)
{
	for (u32 type : {BPF_MAP_TYPE_HASH, BPF_MAP_TYPE_LRU_HASH}) {
		// LRU maps cannot be created without preallocation, so that combination is skipped.
		for (u32 flags : {0u, BPF_F_NO_PREALLOC}) {
			if (type == BPF_MAP_TYPE_LRU_HASH && flags)
				continue;
			int fd = create(type, 2, flags);
			ASSERT_EQ(update(fd, 1, 11), 0);
			ASSERT_EQ(update(fd, 2, 22), 0);
			u64 v = 0;
			EXPECT_EQ(lookup_and_delete(fd, 1, &v), 0);
			EXPECT_EQ(v, 11u);
			EXPECT_EQ(lookup(fd, 1, &v), -ENOENT);
			EXPECT_EQ(lookup_and_delete(fd, 1, &v), -ENOENT);
			EXPECT_EQ(elem_stat(fd), 1);
			// The limit is 2 and key 2 is still there, so key 3 fits only if the element of key 1
			// was really given back.
			EXPECT_EQ(update(fd, 3, 33, BPF_NOEXIST), 0) << "its element is free again " << type;
			u64 dummy = 0;
			struct bpf_map *m = map_of(fd);
			u32 k = 3;
			// Flag 1 is refused although key 3 exists; of the flags, this operation could at most
			// accept the lock.
			EXPECT_EQ(m->ops->map_lookup_and_delete_elem(m, &k, &dummy, 1), -EINVAL);
		}
	}
}

TEST_F(hash_map, per_cpu_values_travel_in_8_byte_slots)
{
	for (u32 type : {BPF_MAP_TYPE_PERCPU_HASH, BPF_MAP_TYPE_LRU_PERCPU_HASH}) {
		for (u32 flags : {0u, BPF_F_NO_PREALLOC}) {
			if (type == BPF_MAP_TYPE_LRU_PERCPU_HASH && flags)
				continue;
			int fd = create(type, 4, flags, 6, 5);
			struct bpf_map *m = map_of(fd);
			std::string key("keyABC", 6);
			// A 5-byte value travels in an 8-byte slot. The three 0xff bytes fill the padding, to
			// show whether it is carried along.
			ASSERT_EQ(update(fd, key, std::string("hello\xff\xff\xff", 8)), 0);
			std::string v;
			ASSERT_EQ(lookup(fd, key, &v, 8), 0);
			EXPECT_EQ(v, std::string("hello\xff\xff\xff", 8)) << "the slot is copied whole";
			// A program's update writes its value_size bytes into this CPU's slot.
			char prog_value[5] = {'w', 'o', 'r', 'l', 'd'};
			rcu_read_lock();
			EXPECT_EQ(m->ops->map_update_elem(m, &key[0], prog_value, BPF_EXIST), 0);
			// The lookup gives this CPU's copy, and asking for CPU 0 by number must give the same
			// address, since the test runs there.
			char *mine = (char *)m->ops->map_lookup_elem(m, &key[0]);
			ASSERT_NE(mine, nullptr);
			EXPECT_EQ(std::string(mine, 5), "world");
			EXPECT_EQ(m->ops->map_lookup_percpu_elem(m, &key[0], 0), mine);
			EXPECT_EQ(m->ops->map_lookup_percpu_elem(m, &key[0], 1), nullptr) << "no second CPU";
			rcu_read_unlock();
			// A new element from a program: the padding is clear.
			std::string key2("keyXYZ", 6);
			// A program supplies 5 bytes only. Were the other 3 not cleared, user space would read
			// whatever the element's memory held before.
			rcu_read_lock();
			EXPECT_EQ(m->ops->map_update_elem(m, &key2[0], prog_value, BPF_NOEXIST), 0);
			rcu_read_unlock();
			ASSERT_EQ(lookup(fd, key2, &v, 8), 0);
			EXPECT_EQ(v, std::string("world\0\0\0", 8)) << type << " " << flags;
		}
	}
}

// ---- Batches ----

struct batch_result {
	long ret;
	// count is the number of elements the call returned, and out the position from which the next
	// batch continues.
	u32 count, out;
	std::vector<u32> keys;
};

TEST_F(hash_map, batches_walk_every_bucket_in_steps)
{
	int fd = create(BPF_MAP_TYPE_HASH, 128);
	for (u32 k = 0; k < 100; k++)
		ASSERT_EQ(update(fd, k, 1000 + k), 0);
	// Runs one batch command and gathers its results. Each value must be 1000 plus its key, so a
	// key paired with the wrong value is noticed here.
	auto batch = [&](int cmd, u32 count, const u32 *in) {
		union bpf_attr b = {};
		b.batch.map_fd = (u32)fd;
		b.batch.keys = uptr(KEYS);
		b.batch.values = uptr(VALS);
		b.batch.count = count;
		b.batch.out_batch = uptr(OUTB);
		if (in) {
			// The position lies in user memory as a bpf_be32. Assigning converts it on the way in,
			// and r.out converts it back.
			bpf_be32 w;
			w = *in;
			put_user_bytes(INB, raw(w));
			b.batch.in_batch = uptr(INB);
		}
		batch_result r;
		r.ret = bpf(cmd, b);
		// The count is taken from the attributes left by the call, so it has to be read before
		// another command overwrites them.
		r.count = read_back().batch.count;
		bpf_be32 w;
		std::string s = get_user_bytes(OUTB, 4);
		memcpy(&w, s.data(), 4);
		r.out = w;
		std::string ks = get_user_bytes(KEYS, r.count * 4), vs = get_user_bytes(VALS, r.count * 8);
		for (u32 i = 0; i < r.count; i++) {
			u32 k;
			u64 v;
			memcpy(&k, &ks[i * 4], 4);
			memcpy(&v, &vs[i * 8], 8);
			EXPECT_EQ(v, 1000u + k);
			r.keys.push_back(k);
		}
		return r;
	};
	std::set<u32> seen;
	u32 pos = 0;
	bool first = true, ended = false;
	// A batch takes whole buckets and may return fewer than 7 keys when the next bucket does not
	// fit. The bound of 60 rounds ends the loop should the position not advance.
	for (int round = 0; round < 60 && !ended; round++) {
		batch_result r = batch(BPF_MAP_LOOKUP_BATCH, 7, first ? nullptr : &pos);
		first = false;
		EXPECT_LE(r.count, 7u);
		for (u32 k : r.keys)
			EXPECT_TRUE(seen.insert(k).second) << "key " << k << " twice";
		// -ENOENT means that the last bucket was reached, not that the call failed: it can still
		// bring keys, which were counted above.
		if (r.ret == -ENOENT)
			ended = true;
		else
			ASSERT_EQ(r.ret, 0);
		pos = r.out;
	}
	EXPECT_TRUE(ended);
	EXPECT_EQ(seen.size(), 100u);

	// A start past the last bucket, and an element flag the value cannot honour.
	u32 past = 128;
	// 128 entries give buckets 0 to 127, so a start at 128 finds nothing left to walk.
	EXPECT_EQ(batch(BPF_MAP_LOOKUP_BATCH, 7, &past).ret, -ENOENT);
	EXPECT_EQ(batch(BPF_MAP_LOOKUP_BATCH, 0, nullptr).ret, 0);

	// Lookup and delete empties the map.
	batch_result all = batch(BPF_MAP_LOOKUP_AND_DELETE_BATCH, 200, nullptr);
	// Room for 200 against 100 elements lets the call reach the end, so it reports -ENOENT
	// together with a full result.
	EXPECT_EQ(all.ret, -ENOENT);
	EXPECT_EQ(all.count, 100u);
	EXPECT_EQ(walk(fd, 4).size(), 0u);
	EXPECT_EQ(elem_stat(fd), 0);
	EXPECT_EQ(update(fd, 5, 1005), 0);
}

TEST_F(hash_map, a_bucket_larger_than_the_count_or_the_buffers)
{
	// Keys chosen into bucket 0 of 8, under a zero seed.
	int fd = create(BPF_MAP_TYPE_HASH, 8, BPF_F_ZERO_SEED);
	std::vector<u32> same;
	for (u32 k = 0; same.size() < 7; k++)
		if ((htab_map_hash(&k, 4, 0) & 7) == 0)
			same.push_back(k);
	for (int i = 0; i < 2; i++)
		ASSERT_EQ(update(fd, same[i], 1000 + same[i]), 0);
	union bpf_attr b = {};
	b.batch.map_fd = (u32)fd;
	b.batch.keys = uptr(KEYS);
	b.batch.values = uptr(VALS);
	b.batch.out_batch = uptr(OUTB);
	b.batch.count = 1;
	// The bucket holds two elements and there is room for one. A bucket is not split, so the call
	// returns nothing and the caller has to come back with a larger count.
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_BATCH, b), -ENOSPC);
	EXPECT_EQ(read_back().batch.count, 0u);

	// Seven in one bucket: more than the first buffers hold.
	for (int i = 2; i < 7; i++)
		ASSERT_EQ(update(fd, same[i], 1000 + same[i]), 0);
	u32 elsewhere = 0;
	while ((htab_map_hash(&elsewhere, 4, 0) & 7) == 0)
		elsewhere++;
	ASSERT_EQ(update(fd, elsewhere, 7), 0);
	// Exactly the seven of bucket 0 fit. The result is 0 and not -ENOENT because further buckets
	// remain, one of them with the key placed elsewhere.
	b.batch.count = 7;
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_BATCH, b), 0);
	EXPECT_EQ(read_back().batch.count, 7u);
	std::string ks = get_user_bytes(KEYS, 28);
	std::set<u32> got;
	for (int i = 0; i < 7; i++) {
		u32 k;
		memcpy(&k, &ks[i * 4], 4);
		got.insert(k);
	}
	EXPECT_EQ(got, std::set<u32>(same.begin(), same.end()));
	// The element outside bucket 0 was not returned, so it must not have been deleted either.
	EXPECT_EQ(walk(fd, 4).size(), 1u);
	// Element flags other than the lock, the lock on a value without one, and command flags.
	for (u64 elem_flags : {(u64)BPF_F_LOCK, 8ull, 1ull}) {
		b.batch.elem_flags = elem_flags;
		EXPECT_EQ(bpf(BPF_MAP_LOOKUP_BATCH, b), -EINVAL) << elem_flags;
	}
	b.batch.elem_flags = 0;
	b.batch.flags = 1;
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_BATCH, b), -EINVAL);
}

// ---- Walks by callback ----

u64 count_cb(u64 map, u64 key, u64 value, u64 ctx, u64)
{
	// ctx carries the number of visits so far and the visit to stop at. A non-zero return ends the
	// walk, so with -1 as the second number it runs to the end.
	auto *n = (std::pair<int, int> *)(unsigned long)ctx;
	n->first++;
	return n->first == n->second;
}

TEST_F(hash_map, for_each_visits_until_the_callback_stops)
{
	int fd = create(BPF_MAP_TYPE_HASH, 16);
	struct bpf_map *m = map_of(fd);
	for (u32 k = 0; k < 5; k++)
		ASSERT_EQ(update(fd, k, k), 0);
	std::pair<int, int> n{0, -1};
	EXPECT_EQ(m->ops->map_for_each_callback(m, (void *)count_cb, &n, 0), 5);
	n = {0, 2};
	EXPECT_EQ(m->ops->map_for_each_callback(m, (void *)count_cb, &n, 0), 2) << "the stopping one counts";
	EXPECT_EQ(m->ops->map_for_each_callback(m, (void *)count_cb, &n, 1), -EINVAL);
}

// ---- Inline lookups run by the interpreter ----

struct bpf_insn ins(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i = {code, (u8)((dst << 4) | src), off, imm};
	return i;
}

// R2 = the key (the context), R1 = the map, the map's sequence, then the first word found or 0xdead.
u32 run_lookup(struct bpf_map *map, void *key, int *len, bool deref = true)
{
	struct bpf_insn p[32];
	int n = 0;
	p[n++] = ins(BPF_ALU64 | BPF_MOV | BPF_X, 2, 1, 0, 0);
	// A 64-bit immediate load takes two instruction slots. The second holds the upper half, which
	// is zero because the map's address fits in 32 bits.
	p[n++] = ins(BPF_LD | BPF_IMM | BPF_DW, 1, 0, 0, (s32)(u32)(unsigned long)map);
	p[n++] = ins(0, 0, 0, 0, 0);
	*len = map->ops->map_gen_lookup(map, &p[n]);
	n += *len;
	// A null result jumps over the found path to the 0xdead answer: two instructions with the
	// load, one without it.
	p[n++] = ins(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, deref ? 2 : 1, 0);
	if (deref)
		p[n++] = ins(BPF_LDX | BPF_MEM | BPF_W, 0, 0, 0, 0);
	p[n++] = ins(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
	p[n++] = ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0xdead);
	p[n++] = ins(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
	rcu_read_lock();
	u32 r = bpf_interpreters[0](key, p);
	rcu_read_unlock();
	return r;
}

TEST_F(hash_map, inline_lookups_find_the_value_and_mark_lru_elements)
{
	int fd = create(BPF_MAP_TYPE_HASH, 8, 0, 6, 4);
	struct bpf_map *m = map_of(fd);
	std::string k("abcdef", 6), missing("zzzzzz", 6);
	ASSERT_EQ(update(fd, k, raw<u32>(0x12345678)), 0);
	int len = 0;
	EXPECT_EQ(run_lookup(m, &k[0], &len), 0x12345678u);
	EXPECT_EQ(len, 3);
	EXPECT_EQ(run_lookup(m, &missing[0], &len), 0xdeadu);

	int lfd = create(BPF_MAP_TYPE_LRU_HASH, 8, BPF_F_NO_COMMON_LRU, 6, 4);
	struct bpf_map *lm = map_of(lfd);
	ASSERT_EQ(update(lfd, k, raw<u32>(0x0badcafe)), 0);
	rcu_read_lock();
	// This lookup is the system call's and leaves the reference byte alone, so the test can still
	// see it at 0 before the inline sequence runs.
	u8 *value = (u8 *)lm->ops->map_lookup_elem_sys_only(lm, &k[0]);
	rcu_read_unlock();
	ASSERT_NE(value, nullptr);
	// The reference byte: the last of the LRU node, which follows the two-word link.
	u8 *ref = value - (24 + 8) + 8 + 11;
	// Back over the 8-byte key and the 24-byte header to the start of the element, past the 8-byte
	// link, then to byte 11 of the node: 13 bytes before the value.
	EXPECT_EQ(*ref, 0);
	EXPECT_EQ(run_lookup(lm, &k[0], &len), 0x0badcafeu);
	EXPECT_EQ(len, 6);
	EXPECT_EQ(*ref, 1) << "the sequence marked the element";
	EXPECT_EQ(run_lookup(lm, &k[0], &len), 0x0badcafeu) << "and leaves a marked one as it is";
	EXPECT_EQ(*ref, 1);
	EXPECT_EQ(run_lookup(lm, &missing[0], &len), 0xdeadu);
}

// ---- Hash of maps ----

TEST_F(hash_map, hash_of_maps_holds_inner_maps_by_descriptor)
{
	int inner = create(BPF_MAP_TYPE_HASH, 4);
	int other_kind = create(BPF_MAP_TYPE_LRU_HASH, 4);
	union bpf_attr a = create_attr(BPF_MAP_TYPE_HASH_OF_MAPS, 4, 4, 8);
	// The inner map serves as the template: maps put in later must match its kind, which the LRU
	// map below does not.
	a.inner_map_fd = (u32)inner;
	int outer = (int)bpf(BPF_MAP_CREATE, a);
	ASSERT_GE(outer, 0);
	fds.push_back(outer);
	struct bpf_map *om = map_of(outer), *im = map_of(inner);
	EXPECT_NE(om->inner_map_meta, nullptr);

	EXPECT_EQ(update(outer, raw<u32>(1), raw<u32>((u32)inner)), 0);
	EXPECT_NE(update(outer, raw<u32>(2), raw<u32>((u32)other_kind)), 0) << "not the template's kind";
	// Descriptor 9999 is not open, so the update fails on the descriptor before any comparison
	// with the template.
	EXPECT_EQ(update(outer, raw<u32>(3), raw<u32>(9999)), -EBADF);
	std::string v;
	EXPECT_EQ(lookup(outer, raw<u32>(1), &v, 4), 0);
	EXPECT_EQ(v, raw<u32>(im->id)) << "user space sees the inner map's id";
	EXPECT_EQ(lookup(outer, raw<u32>(2), &v, 4), -ENOENT);

	// The inline lookup yields the inner map itself.
	u32 k1 = 1, k2 = 2;
	int len = 0;
	// The value found is the inner map's address itself, so the program returns it without the
	// load that would read from the map structure.
	EXPECT_EQ(run_lookup(om, &k1, &len, false), (u32)(unsigned long)im);
	EXPECT_EQ(len, 4);
	EXPECT_EQ(run_lookup(om, &k2, &len, false), 0xdeadu);
	rcu_read_lock();
	EXPECT_EQ(om->ops->map_lookup_elem(om, &k1), im);
	rcu_read_unlock();

	// A batch lookup reports inner maps by id too.
	union bpf_attr b = {};
	b.batch.map_fd = (u32)outer;
	b.batch.keys = uptr(KEYS);
	b.batch.values = uptr(VALS);
	b.batch.out_batch = uptr(OUTB);
	b.batch.count = 8;
	// One element and room for eight: the walk reaches the end, so -ENOENT comes with a count of
	// 1.
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_BATCH, b), -ENOENT);
	EXPECT_EQ(read_back().batch.count, 1u);
	EXPECT_EQ(get_user_bytes(KEYS, 4), raw<u32>(1));
	EXPECT_EQ(get_user_bytes(VALS, 4), raw<u32>(im->id));
	u32 id = 0;
	EXPECT_EQ(fd_htab_sys_lookup(im, &k1, &id), -ENOTSUPP) << "a plain hash holds no maps";

	// The outer map holds a reference: the inner map outlives its descriptor.
	s64 refs = atomic64_read(&im->refcnt);
	// The same inner map is put in again. The new entry takes a reference and the replaced one
	// drops its own, possibly after grace periods, so the count must settle where it was.
	EXPECT_EQ(update(outer, raw<u32>(1), raw<u32>((u32)inner)), 0);
	for (int i = 0; i < 3; i++)
		rcu_test_end_grace_period();
	EXPECT_EQ(atomic64_read(&im->refcnt), refs) << "the replaced reference was dropped";
	EXPECT_EQ(del(outer, raw<u32>(1)), 0);
	for (int i = 0; i < 3; i++)
		rcu_test_end_grace_period();
	EXPECT_EQ(atomic64_read(&im->refcnt), refs - 1);
	EXPECT_EQ(om->ops->map_check_btf(om, nullptr, nullptr, nullptr), -ENOTSUPP);
}

// ---- Readers and recycled memory ----

TEST_F(hash_map, a_reader_across_delete_and_reinsert_sees_a_recycled_element)
{
	int fd = create(BPF_MAP_TYPE_HASH, 8, BPF_F_NO_PREALLOC);
	struct bpf_map *m = map_of(fd);
	ASSERT_EQ(update(fd, 1, 0x1111), 0);
	u32 k1 = 1;
	// The read section spans the delete and the insert. It keeps the memory from going back to the
	// system but does not stop the map from reusing the element.
	rcu_read_lock();
	u64 *held = (u64 *)m->ops->map_lookup_elem(m, &k1);
	ASSERT_NE(held, nullptr);
	EXPECT_EQ(del(fd, raw<u32>(1)), 0);
	// The insert takes over the element just freed without waiting for the reader. A program that
	// holds a value across such a change can therefore see another key's data.
	ASSERT_EQ(update(fd, 2, 0x2222), 0);
	// Under the address sanitizer a read of freed memory would stop the test here.
	EXPECT_EQ(*held, 0x2222u) << "the element's memory went straight to the next insert";
	rcu_read_unlock();
	u64 v;
	EXPECT_EQ(lookup(fd, 1, &v), -ENOENT);
}

// ---- Timers at the last user reference ----

u64 timer_cb(u64, u64, u64, u64, u64) { return 0; }

TEST_F(hash_map, releasing_the_last_user_reference_clears_every_timer)
{
	struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
	ASSERT_NE(prog, nullptr);
	// The test holds one reference of its own, so the count shows exactly what the timers add and
	// give back.
	atomic64_set(&prog->aux->refcnt, 1);
	for (u32 type : {BPF_MAP_TYPE_HASH, BPF_MAP_TYPE_LRU_HASH}) {
		for (u32 flags : {0u, BPF_F_NO_PREALLOC}) {
			if (type == BPF_MAP_TYPE_LRU_HASH && flags)
				continue;
			// The value is 24 bytes: the first 16 hold the timer and the last 8 are plain data
			// that the release must not touch.
			int fd = create(type, 4, flags, 4, 24);
			struct bpf_map *m = map_of(fd);
			// A timer at the start of the value, as the type information would describe it.
			auto *rec = (struct btf_record *)kzalloc(sizeof(struct btf_record) + sizeof(struct btf_field),
								 GFP_KERNEL);
			ASSERT_NE(rec, nullptr);
			rec->cnt = 1;
			rec->field_mask = BPF_TIMER;
			// Offset -1 says that the value has neither a spin lock nor a reference count; the
			// timer at offset 0 is its one special field.
			rec->spin_lock_off = rec->refcount_off = -1;
			rec->timer_off = 0;
			rec->fields[0] = {0, 16, BPF_TIMER, {}};
			m->record = rec;
			std::vector<u8 *> values;
			for (u32 k = 0; k < 3; k++) {
				ASSERT_EQ(update(fd, raw(k), std::string(24, '\x5a')), 0);
				rcu_read_lock();
				u8 *v = (u8 *)m->ops->map_lookup_elem(m, &k);
				rcu_read_unlock();
				ASSERT_NE(v, nullptr);
				// The timer area has to be zero before bpf_timer_init(), which takes a non-zero
				// timer as already initialised.
				memset(v, 0, 16);
				ASSERT_EQ(bpf_timer_init((u64)(unsigned long)v, (u64)(unsigned long)m, 1, 0, 0), 0u);
				ASSERT_EQ(bpf_timer_set_callback((u64)(unsigned long)v, (u64)(unsigned long)timer_cb,
								 (u64)(unsigned long)prog, 0, 0), 0u);
				values.push_back(v);
			}
			// One reference of the test and one for each of the three timers whose callback was
			// set make 4.
			EXPECT_EQ(atomic64_read(&prog->aux->refcnt), 4) << "each timer holds the program";
			m->ops->map_release_uref(m);
			EXPECT_EQ(atomic64_read(&prog->aux->refcnt), 1) << "every timer was freed " << type << " " << flags;
			for (u8 *v : values) {
				// The timer area reads as zero again, so the value no longer points to a freed
				// timer.
				EXPECT_EQ(std::string((char *)v, 16), std::string(16, '\0')) << type << " " << flags;
				EXPECT_EQ(std::string((char *)v + 16, 8), std::string(8, '\x5a')) << "the rest stays";
			}
		}
	}
	__bpf_prog_free(prog);
}

// ---- Teardown ----

TEST_F(hash_map, closing_a_map_gives_back_all_its_memory)
{
	const struct {
		u32 type, flags;
	} kinds[] = {
		{BPF_MAP_TYPE_HASH, 0}, {BPF_MAP_TYPE_HASH, BPF_F_NO_PREALLOC}, {BPF_MAP_TYPE_PERCPU_HASH, 0},
		{BPF_MAP_TYPE_PERCPU_HASH, BPF_F_NO_PREALLOC}, {BPF_MAP_TYPE_LRU_HASH, 0},
		{BPF_MAP_TYPE_LRU_HASH, BPF_F_NO_COMMON_LRU}, {BPF_MAP_TYPE_LRU_PERCPU_HASH, 0},
	};
	auto settle = [] {
		// One stage of freeing can start another: a closed file, a task, a work item, a grace
		// period or a timer tick. Repeating all of them lets the chain run out before memory is
		// counted.
		for (int i = 0; i < 20; i++) {
			files_test::settle();
			ktest_run_tasks();
			ktest_run_work();
			rcu_test_end_grace_period();
			ktest_tick(1);
		}
	};
	// The first round of each kind may leave caches of the layers below warmed: the second counts.
	for (const auto &k : kinds) {
		// Both rounds do the same work, but only the second is compared, with figures taken after
		// the first has settled.
		for (int round = 0; round < 2; round++) {
			settle();
			unsigned long slab = ktest_slab_live_objects(), vm = ktest_vmalloc_pages(), pcpu = percpu_page_total();
			// The map is created without create(), because the test closes it itself and TearDown
			// must not close the same number again.
			int fd = (int)bpf(BPF_MAP_CREATE, create_attr(k.type, 4, 8, 64, k.flags));
			ASSERT_GE(fd, 0);
			// 80 keys for 64 entries: plain maps refuse the surplus and LRU maps evict. Results
			// are ignored here and in the deletes, since both outcomes have to be cleaned up.
			for (u32 key = 0; key < 80; key++)
				update(fd, key, key);
			for (u32 key = 0; key < 80; key += 3)
				del(fd, raw(key));
			ASSERT_EQ(ksyscall(sys_close, (unsigned long)fd), 0);
			settle();
			if (!round)
				continue;
			// Slab objects, vmalloc pages and per-CPU pages are compared separately, so a failure
			// shows which kind of memory stayed behind.
			EXPECT_EQ(ktest_slab_live_objects(), slab) << k.type << " " << k.flags;
			EXPECT_EQ(ktest_vmalloc_pages(), vm) << k.type << " " << k.flags;
			EXPECT_EQ(percpu_page_total(), pcpu) << k.type << " " << k.flags;
		}
	}
}

} // namespace
