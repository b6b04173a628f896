// The longest-prefix-match trie: creation checks, lookups that fall back
// to shorter prefixes, intermediate nodes made and removed, the update
// flags and the entry limit, out-of-range prefix lengths, the post-order
// walk of next keys, and random prefixes against a brute-force search.
#include <map>
#include <random>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/ktask.h"
#include <zelvo/bpf.h>
#include <zelvo/file.h>
#include <zelvo/rcupdate.h>
#include <zelvo/syscalls.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include "support/ksyscall.h"

namespace {

constexpr unsigned long ATTR = 0x1000;

// The trie's records as the map keeps them, to see its shape.
struct node_view {
	struct callback_head rcu;
	node_view *child[2];
	u32 prefixlen;
	u32 flags;
	u8 data[];
};
struct trie_view {
	struct bpf_map map;
	node_view *root;
	u32 n_entries;
};

using key_bytes = std::vector<u8>;

// A key: prefixlen big-endian, then the data bytes.
key_bytes key(u32 prefixlen, std::initializer_list<u8> data, size_t data_size = 4)
{
	key_bytes k = {(u8)(prefixlen >> 24), (u8)(prefixlen >> 16), (u8)(prefixlen >> 8), (u8)prefixlen};
	k.insert(k.end(), data.begin(), data.end());
	k.resize(4 + data_size);
	return k;
}

struct lpm_trie : files_test {
	struct bpf_map *map = nullptr;
	int fd = -1;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
	}
	void TearDown() override
	{
		if (fd >= 0)
			close_fd(fd);
		files_test::TearDown();
	}
	static long create(u32 key_size, u32 value_size, u32 max_entries, u32 flags)
	{
		union bpf_attr a = {};
		a.map_type = BPF_MAP_TYPE_LPM_TRIE;
		a.key_size = key_size;
		a.value_size = value_size;
		a.max_entries = max_entries;
		a.map_flags = flags;
		put_user_bytes(ATTR, std::string((const char *)&a, sizeof(a)));
		return ksyscall(sys_bpf, BPF_MAP_CREATE, HOST_USER_START + ATTR, sizeof(a));
	}
	void open_trie(u32 data_size = 4, u32 max_entries = 100)
	{
		fd = (int)create(4 + data_size, 4, max_entries, BPF_F_NO_PREALLOC);
		ASSERT_GE(fd, 0);
		struct file *f = fget((unsigned int)fd);
		map = __bpf_map_get(f);
		fput(f);
	}
	long update(const key_bytes &k, u32 v, u64 flags = BPF_ANY)
	{
		return map->ops->map_update_elem(map, (void *)k.data(), &v, flags);
	}
	long remove(const key_bytes &k) { return map->ops->map_delete_elem(map, (void *)k.data()); }
	// The value found, or -1 for none.
	long lookup(const key_bytes &k)
	{
		rcu_read_lock();
		void *v = map->ops->map_lookup_elem(map, (void *)k.data());
		u32 found = 0;
		if (v)
			memcpy(&found, v, 4);
		long r = v ? (long)found : -1;
		rcu_read_unlock();
		return r;
	}
	trie_view *view() { return (trie_view *)map; }
	// Every key in next-key order, from no key.
	std::vector<key_bytes> walk()
	{
		std::vector<key_bytes> out;
		key_bytes next(map->key_size);
		int err = map->ops->map_get_next_key(map, nullptr, next.data());
		while (!err) {
			out.push_back(next);
			key_bytes prev = next;
			err = map->ops->map_get_next_key(map, prev.data(), next.data());
			if (out.size() > 100000)
				break;
		}
		EXPECT_EQ(err, -ENOENT);
		return out;
	}
};

TEST_F(lpm_trie, creation_checks)
{
	struct {
		u32 key_size, value_size, max_entries, flags;
		long want;
	} cases[] = {
		{4, 4, 10, BPF_F_NO_PREALLOC, -EINVAL},
		{5, 4, 10, BPF_F_NO_PREALLOC, 0},
		{260, 4, 10, BPF_F_NO_PREALLOC, 0},
		{261, 4, 10, BPF_F_NO_PREALLOC, -EINVAL},
		{8, 4, 10, 0, -EINVAL},
		{8, 4, 0, BPF_F_NO_PREALLOC, -EINVAL},
		{8, 0, 10, BPF_F_NO_PREALLOC, -EINVAL},
		{8, 1, 10, BPF_F_NO_PREALLOC, 0},
		{8, 8388328, 10, BPF_F_NO_PREALLOC, 0},
		{8, 8388329, 10, BPF_F_NO_PREALLOC, -EINVAL},
		{8, 4, 10, BPF_F_NO_PREALLOC | BPF_F_ZERO_SEED, -EINVAL},
		{8, 4, 10, BPF_F_NO_PREALLOC | BPF_F_NUMA_NODE, 0},
		{8, 4, 10, BPF_F_NO_PREALLOC | BPF_F_RDONLY_PROG, 0},
		{8, 4, 10, BPF_F_NO_PREALLOC | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, -EINVAL},
	};
	for (auto &c : cases) {
		long r = create(c.key_size, c.value_size, c.max_entries, c.flags);
		if (c.want)
			EXPECT_EQ(r, c.want) << c.key_size << " " << c.value_size << " " << c.flags;
		else
			EXPECT_GE(r, 0) << c.key_size << " " << c.value_size << " " << c.flags;
		if (r >= 0)
			close_fd((int)r);
	}
	EXPECT_EQ(bpf_map_types[BPF_MAP_TYPE_LPM_TRIE], &trie_map_ops);
}

TEST_F(lpm_trie, longest_stored_prefix_answers)
{
	open_trie();
	EXPECT_EQ(lookup(key(32, {10, 1, 2, 3})), -1) << "empty";
	ASSERT_EQ(update(key(8, {10}), 8), 0);
	ASSERT_EQ(update(key(16, {10, 1}), 16), 0);
	EXPECT_EQ(lookup(key(32, {10, 1, 2, 3})), 16);
	EXPECT_EQ(lookup(key(32, {10, 2, 0, 0})), 8);
	EXPECT_EQ(lookup(key(32, {11, 0, 0, 0})), -1);
	// The key's own length limits the match.
	EXPECT_EQ(lookup(key(12, {10, 1, 2, 3})), 8);
	EXPECT_EQ(lookup(key(7, {10, 1, 2, 3})), -1);
	ASSERT_EQ(update(key(32, {10, 1, 2, 3}), 32), 0);
	EXPECT_EQ(lookup(key(32, {10, 1, 2, 3})), 32) << "a full-length match";
	EXPECT_EQ(lookup(key(32, {10, 1, 2, 4})), 16);
}

TEST_F(lpm_trie, an_intermediate_node_branches_and_goes_with_its_child)
{
	open_trie();
	ASSERT_EQ(update(key(16, {10, 1}), 1), 0);
	ASSERT_EQ(update(key(16, {10, 2}), 2), 0);
	node_view *root = view()->root;
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root->prefixlen, 14u);
	EXPECT_EQ(root->flags, 1u) << "intermediate";
	ASSERT_NE(root->child[0], nullptr);
	ASSERT_NE(root->child[1], nullptr);
	EXPECT_EQ(root->child[0]->data[1], 1) << "bit 14 clear: left";
	EXPECT_EQ(root->child[1]->data[1], 2);
	EXPECT_EQ(view()->n_entries, 2u) << "intermediate nodes are not entries";
	EXPECT_EQ(lookup(key(32, {10, 0, 0, 0})), -1) << "no value at the branch";
	EXPECT_EQ(remove(key(14, {10, 0})), -ENOENT) << "not a stored prefix";

	EXPECT_EQ(remove(key(16, {10, 2})), 0);
	root = view()->root;
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root->prefixlen, 16u);
	EXPECT_EQ(root->flags, 0u);
	EXPECT_EQ(root->child[0], nullptr);
	EXPECT_EQ(root->child[1], nullptr);
	EXPECT_EQ(lookup(key(32, {10, 1, 9, 9})), 1);
	EXPECT_EQ(view()->n_entries, 1u);
	rcu_test_end_grace_period();
}

TEST_F(lpm_trie, a_covering_prefix_becomes_the_parent_and_stays_as_a_branch)
{
	open_trie();
	ASSERT_EQ(update(key(24, {192, 168, 1}), 24), 0);
	ASSERT_EQ(update(key(16, {192, 168}), 16), 0);
	node_view *root = view()->root;
	ASSERT_EQ(root->prefixlen, 16u);
	EXPECT_EQ(root->child[0]->prefixlen, 24u) << "bit 16 of 192.168.1 is 0";
	ASSERT_EQ(update(key(24, {192, 168, 128}), 128), 0);
	// Deleting a node with two children keeps it as a branch only.
	EXPECT_EQ(remove(key(16, {192, 168})), 0);
	root = view()->root;
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root->prefixlen, 16u);
	EXPECT_EQ(root->flags, 1u);
	EXPECT_EQ(lookup(key(32, {192, 168, 2, 1})), -1);
	EXPECT_EQ(lookup(key(32, {192, 168, 1, 1})), 24);
	EXPECT_EQ(remove(key(16, {192, 168})), -ENOENT) << "already gone";
	// Storing it again fills the branch without a new entry's node.
	EXPECT_EQ(update(key(16, {192, 168}), 7, BPF_NOEXIST), 0);
	EXPECT_EQ(lookup(key(32, {192, 168, 2, 1})), 7);
	EXPECT_EQ(view()->n_entries, 3u);
	// A node with one child hands it its slot.
	EXPECT_EQ(remove(key(24, {192, 168, 1})), 0);
	EXPECT_EQ(remove(key(16, {192, 168})), 0);
	root = view()->root;
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root->prefixlen, 24u);
	EXPECT_EQ(root->data[2], 128);
	rcu_test_end_grace_period();
}

TEST_F(lpm_trie, update_flags_and_the_entry_limit)
{
	open_trie(4, 2);
	EXPECT_EQ(update(key(8, {10}), 1, BPF_EXIST), -ENOENT) << "empty slot";
	ASSERT_EQ(update(key(8, {10}), 1, BPF_NOEXIST), 0);
	EXPECT_EQ(update(key(8, {10}), 2, BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(update(key(8, {10}), 2, BPF_EXIST), 0);
	EXPECT_EQ(lookup(key(32, {10, 0, 0, 1})), 2);
	EXPECT_EQ(update(key(16, {10, 1}), 3, BPF_EXIST), -ENOENT) << "below a node";
	EXPECT_EQ(update(key(4, {0}), 3, BPF_EXIST), -ENOENT) << "above a node";
	EXPECT_EQ(update(key(16, {10, 1}), 3), 0);
	// Full: nothing new, in an empty slot, above, beside or below a node.
	EXPECT_EQ(update(key(16, {10, 2}), 4), -ENOSPC);
	EXPECT_EQ(update(key(32, {10, 1, 0, 0}), 4), -ENOSPC);
	EXPECT_EQ(update(key(4, {0}), 4), -ENOSPC);
	EXPECT_EQ(update(key(8, {11}), 4), -ENOSPC);
	// Replacing is still allowed.
	EXPECT_EQ(update(key(16, {10, 1}), 5), 0);
	EXPECT_EQ(update(key(8, {10}), 6, BPF_ANY), 0);
	EXPECT_EQ(lookup(key(32, {10, 1, 0, 0})), 5);
	EXPECT_EQ(lookup(key(32, {10, 9, 0, 0})), 6);
	EXPECT_EQ(update(key(8, {10}), 6, 3), -EINVAL);
	EXPECT_EQ(view()->n_entries, 2u);
	// A branch node's slot filled while full is a new entry too.
	EXPECT_EQ(remove(key(8, {10})), 0);
	EXPECT_EQ(update(key(16, {10, 2}), 7), 0);
	EXPECT_EQ(view()->root->flags, 1u);
	EXPECT_EQ(update(key(14, {10, 0}), 8), -ENOSPC);
	EXPECT_EQ(update(key(14, {10, 0}), 8, BPF_EXIST), -ENOENT);
	rcu_test_end_grace_period();
}

TEST_F(lpm_trie, prefix_lengths_beyond_the_data)
{
	open_trie();
	ASSERT_EQ(update(key(8, {10}), 8), 0);
	ASSERT_EQ(update(key(32, {10, 1, 1, 1}), 32), 0);
	EXPECT_EQ(update(key(33, {10, 1}), 1), -EINVAL);
	EXPECT_EQ(remove(key(33, {10, 1, 1, 1})), -EINVAL);
	EXPECT_EQ(lookup(key(33, {10, 1, 1, 1})), -1);
	// The walk starts over at the leftmost node.
	key_bytes next(8);
	key_bytes bad = key(33, {10, 1, 1, 1});
	ASSERT_EQ(map->ops->map_get_next_key(map, bad.data(), next.data()), 0);
	EXPECT_EQ(next, key(32, {10, 1, 1, 1}));
	// An absent key starts over too.
	key_bytes absent = key(16, {10, 7});
	ASSERT_EQ(map->ops->map_get_next_key(map, absent.data(), next.data()), 0);
	EXPECT_EQ(next, key(32, {10, 1, 1, 1}));
}

TEST_F(lpm_trie, next_keys_walk_more_specific_prefixes_first)
{
	open_trie();
	key_bytes empty(8);
	EXPECT_EQ(map->ops->map_get_next_key(map, nullptr, empty.data()), -ENOENT);
	ASSERT_EQ(update(key(16, {192, 168}), 1), 0);
	ASSERT_EQ(update(key(24, {192, 168, 128}), 4), 0);
	ASSERT_EQ(update(key(24, {192, 168, 1}), 3), 0);
	ASSERT_EQ(update(key(24, {192, 168, 0}), 2), 0);
	std::vector<key_bytes> want = {key(24, {192, 168, 0}), key(24, {192, 168, 1}), key(24, {192, 168, 128}),
				       key(16, {192, 168})};
	EXPECT_EQ(walk(), want);
	// The same through the command, which copies key_size bytes out.
	EXPECT_EQ(remove(key(24, {192, 168, 1})), 0);
	want.erase(want.begin() + 1);
	EXPECT_EQ(walk(), want);
	rcu_test_end_grace_period();
}

// Random prefixes against a brute-force search, for data sizes whose
// comparison ends on a whole word, a half word (after a word or alone)
// and a byte.
struct brute_case {
	u32 data_size, count;
};

class lpm_trie_random : public lpm_trie, public ::testing::WithParamInterface<brute_case> {};

TEST_P(lpm_trie_random, agrees_with_a_brute_force_search)
{
	const brute_case c = GetParam();
	open_trie(c.data_size, c.count + 1);
	std::mt19937 rng(c.data_size * 7919 + c.count);
	const u32 max_len = c.data_size * 8;
	// Stored prefixes: (length, data masked to the length) -> value.
	std::map<std::pair<u32, key_bytes>, u32> stored;
	auto masked = [&](const key_bytes &data, u32 len) {
		key_bytes m(data);
		for (u32 bit = len; bit < max_len; bit++)
			m[bit / 8] &= (u8) ~(0x80 >> (bit % 8));
		return m;
	};
	auto make_key = [&](u32 len, const key_bytes &data) {
		key_bytes k = {(u8)(len >> 24), (u8)(len >> 16), (u8)(len >> 8), (u8)len};
		k.insert(k.end(), data.begin(), data.end());
		return k;
	};
	auto random_data = [&]() {
		key_bytes d(c.data_size);
		// Few distinct high bytes, so prefixes nest and branch often.
		for (u32 i = 0; i < c.data_size; i++)
			d[i] = (u8)(i == 0 ? rng() % 4 : rng());
		return d;
	};
	for (u32 i = 0; i < c.count; i++) {
		u32 len = rng() % (max_len + 1);
		key_bytes d = masked(random_data(), len);
		ASSERT_EQ(update(make_key(len, d), i), 0);
		stored[{len, d}] = i;
	}
	auto check = [&](u32 rounds) {
		for (u32 r = 0; r < rounds; r++) {
			key_bytes d = random_data();
			long want = -1;
			for (int len = (int)max_len; len >= 0 && want < 0; len--) {
				auto it = stored.find({(u32)len, masked(d, (u32)len)});
				if (it != stored.end())
					want = it->second;
			}
			ASSERT_EQ(lookup(make_key(max_len, d)), want) << r;
		}
	};
	check(c.count);
	ASSERT_EQ(view()->n_entries, stored.size());
	// Half of them deleted, in random order: the rest still answer.
	std::vector<std::pair<u32, key_bytes>> keys;
	for (auto &[pfx, v] : stored)
		keys.push_back(pfx);
	std::shuffle(keys.begin(), keys.end(), rng);
	for (size_t i = 0; i < keys.size() / 2; i++) {
		ASSERT_EQ(remove(make_key(keys[i].first, keys[i].second)), 0);
		stored.erase(keys[i]);
	}
	check(c.count / 2);
	EXPECT_EQ(walk().size(), stored.size());
	rcu_test_end_grace_period();
}

INSTANTIATE_TEST_SUITE_P(data_sizes, lpm_trie_random,
			 ::testing::Values(brute_case{4, 10000}, brute_case{3, 2000}, brute_case{7, 2000},
					   brute_case{6, 2000}, brute_case{2, 500}));

} // namespace
