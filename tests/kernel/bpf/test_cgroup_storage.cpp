// Control-group storage maps: creation limits, storages made for
// attachments and linked to their group and map, updates that swap the
// buffer, walks newest first, duplicate keys, the per-CPU copies and the
// map's teardown.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/btf_writer.h"
#include "support/kbtf.h"
#include <zelvo/btf.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/bpf.h>
#include <zelvo/cgroup.h>
#include <zelvo/kernfs.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>

namespace {

union bpf_attr storage_attr(u32 type, u32 key_size, u32 value_size)
{
	// Starting from zero matters because map_flags and max_entries are not parameters here; a
	// caller that wants them nonzero sets them afterwards, as the creation_limits loop does.
	union bpf_attr a = {};
	a.map_type = type;
	a.key_size = key_size;
	a.value_size = value_size;
	return a;
}

// A group record with only what storages use: its id and its storage list.
struct fake_group {
	// The group must outlive the storages linked to it, so each test frees its map, which unlinks
	// what is left, before this object leaves scope.
	struct cgroup *cg;
	struct kernfs_node *kn;
	explicit fake_group(u64 id)
	{
		cg = (struct cgroup *)kzalloc(sizeof(struct cgroup), GFP_KERNEL);
		kn = (struct kernfs_node *)kzalloc(sizeof(struct kernfs_node), GFP_KERNEL);
		// This id is what lookups match against cgroup_inode_id in the key.
		kn->id = id;
		cg->kn = kn;
		// Zeroed memory is not an empty list: an empty head points to itself, and linking a
		// storage to a null one would follow a null pointer.
		INIT_LIST_HEAD(&cg->bpf.storages);
	}
	~fake_group()
	{
		kfree(kn);
		kfree(cg);
	}
};

// The type-information fixture's boot serves the maps too.
struct cgroup_storage : btf_test {
	struct bpf_prog *prog = nullptr;
	void SetUp() override
	{
		btf_test::SetUp();
		// The program just returns 1 and is never run here; the tests need it for its
		// aux->cgroup_storage slots, from which storages find their map.
		prog = kbpf::make({kbpf::mov64_imm(0, 1), kbpf::exit_insn()});
		ASSERT_NE(prog, nullptr);
	}
	void TearDown() override
	{
		__bpf_prog_free(prog);
		// Ending the grace period before the base teardown lets deferred work finish while the
		// fixture still stands.
		rcu_test_end_grace_period();
		btf_test::TearDown();
	}
	static struct bpf_map *new_map(u32 type, u32 key_size, u32 value_size)
	{
		union bpf_attr a = storage_attr(type, key_size, value_size);
		struct bpf_map *m = cgroup_storage_map_ops.map_alloc(&a);
		EXPECT_FALSE(IS_ERR(m));
		// What map creation sets.
		m->ops = &cgroup_storage_map_ops;
		return m;
	}
	// A storage of the program's map, linked under (group, type).
	struct bpf_cgroup_storage *attach(struct bpf_map *m, struct cgroup *cg, u32 type)
	{
		// The comparison doubles as the slot index: 1 for a per-CPU map, 0 otherwise.
		int stype = m->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE;
		// bpf_cgroup_storage_alloc takes no map argument and reads it from this slot, so the slot
		// has to be filled first. It keeps pointing at the last map attached.
		prog->aux->cgroup_storage[stype] = m;
		struct bpf_cgroup_storage *s = bpf_cgroup_storage_alloc(prog, stype);
		EXPECT_FALSE(IS_ERR_OR_NULL(s));
		bpf_cgroup_storage_link(s, cg, type);
		return s;
	}
	static void detach(struct bpf_cgroup_storage *s)
	{
		// Unlinking comes first, otherwise the map and the group's list would still reach freed
		// memory.
		bpf_cgroup_storage_unlink(s);
		bpf_cgroup_storage_free(s);
	}
};

TEST_F(cgroup_storage, creation_limits)
{
	// Size limits are probed from both sides: type 19 accepts a value of 65471 bytes and refuses
	// 65472, type 21 accepts 32768 and refuses 32769. An err of 0 means the map must be created.
	struct {
		u32 type, key_size, value_size, flags, max_entries;
		int err;
	} cases[] = {
		{19, 12, 8, 0, 0, -EINVAL},
		{19, 8, 8, 0, 0, 0},
		{19, 16, 8, 0, 0, 0},
		{19, 16, 0, 0, 0, -EINVAL},
		{19, 16, 65471, 0, 0, 0},
		{19, 16, 65472, 0, 0, -E2BIG},
		{21, 16, 32768, 0, 0, 0},
		{21, 16, 32769, 0, 0, -E2BIG},
		{19, 16, 8, 0, 1, -EINVAL},
		{19, 16, 8, BPF_F_NO_PREALLOC, 0, -EINVAL},
		{19, 16, 8, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, 0, -EINVAL},
		{19, 16, 8, BPF_F_RDONLY_PROG | BPF_F_NUMA_NODE, 0, 0},
	};
	for (auto &c : cases) {
		union bpf_attr a = storage_attr(c.type, c.key_size, c.value_size);
		a.map_flags = c.flags;
		a.max_entries = c.max_entries;
		struct bpf_map *m = cgroup_storage_map_ops.map_alloc(&a);
		// PTR_ERR has meaning only for an error pointer, so a real map is turned into 0 before
		// comparing.
		EXPECT_EQ(IS_ERR(m) ? PTR_ERR(m) : 0, c.err) << c.type << " " << c.key_size << " " << c.value_size;
		if (!IS_ERR(m))
			cgroup_storage_map_ops.map_free(m);
	}
}

TEST_F(cgroup_storage, updates_lookups_and_walks)
{
	struct bpf_map *m = new_map(19, 16, 8);
	// The id does not fit in 32 bits; code that cut it short would see 7 and miss the storage.
	fake_group g(0x100000007ULL);
	// The last member is padding, filled with junk to show that it plays no part in matching.
	struct bpf_cgroup_storage_key k = {0x100000007ULL, 1, 0xdead};
	u64 v = 42;
	EXPECT_EQ(m->ops->map_update_elem(m, &k, &v, 0), -ENOENT) << "nothing attached: never created";
	struct bpf_cgroup_storage_key next;
	EXPECT_EQ(m->ops->map_get_next_key(m, nullptr, &next), -ENOENT);

	struct bpf_cgroup_storage *s1 = attach(m, g.cg, 1), *s2 = attach(m, g.cg, 2), *s3 = attach(m, g.cg, 3);
	EXPECT_EQ(*(u64 *)m->ops->map_lookup_elem(m, &k), 0u) << "zeroed; the padding is not compared";
	// The old address is kept for comparison only and must not be read after the update, since the
	// storage no longer holds that buffer.
	struct bpf_storage_buffer *old = s1->buf;
	ASSERT_EQ(m->ops->map_update_elem(m, &k, &v, BPF_EXIST), 0);
	EXPECT_NE(s1->buf, old) << "a new buffer replaced the old one";
	EXPECT_EQ(*(u64 *)m->ops->map_lookup_elem(m, &k), 42u);
	// BPF_NOEXIST asks for a new entry, which an update cannot make here; entries come and go with
	// attach and detach, which is also why delete is refused below.
	EXPECT_EQ(m->ops->map_update_elem(m, &k, &v, BPF_NOEXIST), -EINVAL);
	EXPECT_EQ(m->ops->map_update_elem(m, &k, &v, BPF_F_LOCK), -EINVAL) << "no spin lock in the value";
	EXPECT_EQ(m->ops->map_delete_elem(m, &k), -EINVAL);

	// Newest first, then the end.
	u32 order[3];
	void *prev = nullptr;
	for (int i = 0; i < 3; i++) {
		// A null previous key asks for the first entry. After that, prev and next are the same
		// buffer, so the walk also relies on the old key being used before the new one is written
		// over it.
		ASSERT_EQ(m->ops->map_get_next_key(m, prev, &next), 0);
		EXPECT_EQ(next.cgroup_inode_id, 0x100000007ULL);
		order[i] = next.attach_type;
		prev = &next;
	}
	EXPECT_EQ(order[0], 3u);
	EXPECT_EQ(order[1], 2u);
	EXPECT_EQ(order[2], 1u);
	// next now holds attach type 1, the oldest storage, so nothing follows it.
	EXPECT_EQ(m->ops->map_get_next_key(m, &next, &next), -ENOENT);
	// An unknown key ends the walk with -ENOENT instead of starting again from the first entry.
	struct bpf_cgroup_storage_key absent = {0x100000007ULL, 9, 0};
	EXPECT_EQ(m->ops->map_get_next_key(m, &absent, &next), -ENOENT);

	// A key already present warns and leaves the tree as it was.
	{
		KlogCapture log;
		struct bpf_cgroup_storage *dup = attach(m, g.cg, 1);
		EXPECT_TRUE(log.contains("WARNING")) << log.joined();
		EXPECT_EQ(*(u64 *)m->ops->map_lookup_elem(m, &k), 42u) << "the first storage still answers";
		// Removing the duplicate must not take out s1, which has the same key; the lookup after it
		// checks that.
		detach(dup);
		EXPECT_EQ(*(u64 *)m->ops->map_lookup_elem(m, &k), 42u);
	}
	detach(s2);
	EXPECT_EQ(bpf_cgroup_storage_find(m, 0x100000007ULL, 2), nullptr);
	EXPECT_EQ(bpf_cgroup_storage_find(m, 0x100000007ULL, 3), s3);
	(void)s3;
	// The map's teardown takes the rest off the group too.
	cgroup_storage_map_ops.map_free(m);
	// s1 and s3 were still linked when the map was freed, so an empty list shows that teardown
	// unlinked both.
	EXPECT_TRUE(list_empty(&g.cg->bpf.storages));
}

TEST_F(cgroup_storage, eight_byte_keys_share_across_attach_types)
{
	// With an 8-byte key the group id is the whole key, so a storage linked under type 7 is also
	// found when asking for type 1.
	struct bpf_map *m = new_map(19, 8, 4);
	fake_group g(5);
	struct bpf_cgroup_storage *s = attach(m, g.cg, 7);
	u64 id = 5;
	EXPECT_EQ(m->ops->map_lookup_elem(m, &id), (void *)s->buf->data);
	EXPECT_EQ(bpf_cgroup_storage_find(m, 5, 1), s) << "any attach type";
	// A plain u64 has room enough, because this map hands back only the id.
	u64 next = 0;
	ASSERT_EQ(m->ops->map_get_next_key(m, nullptr, &next), 0);
	EXPECT_EQ(next, 5u);
	cgroup_storage_map_ops.map_free(m);
}

TEST_F(cgroup_storage, per_cpu_copies_in_padded_slots)
{
	// A 5-byte value takes a slot rounded up to 8 bytes, so bytes 6, 7 and 8 of the input must
	// come back as well.
	struct bpf_map *m = new_map(21, 16, 5);
	fake_group g(9);
	struct bpf_cgroup_storage_key k = {9, 2, 0};
	u8 in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8];
	EXPECT_EQ(percpu_cgroup_storage_update(m, &k, in, 0), -ENOENT);
	EXPECT_EQ(percpu_cgroup_storage_copy(m, &k, out), -ENOENT);
	attach(m, g.cg, 2);
	EXPECT_EQ(percpu_cgroup_storage_update(m, &k, in, BPF_NOEXIST), -EINVAL);
	ASSERT_EQ(percpu_cgroup_storage_update(m, &k, in, BPF_EXIST), 0);
	// Clearing out first means a match can come only from the copy.
	memset(out, 0, sizeof(out));
	ASSERT_EQ(percpu_cgroup_storage_copy(m, &k, out), 0);
	EXPECT_EQ(memcmp(out, in, 8), 0) << "the whole 8-byte slot";
	cgroup_storage_map_ops.map_free(m);
}

TEST_F(cgroup_storage, one_map_of_each_kind_per_program)
{
	struct bpf_map *a = new_map(19, 16, 8), *b = new_map(19, 16, 8), *c = new_map(21, 16, 8);
	// A separate aux starts with both slots empty, untouched by the fixture's program. Assigning
	// the same map twice succeeds, while a second map of the same kind finds the slot taken.
	struct bpf_prog_aux aux = {};
	EXPECT_EQ(bpf_cgroup_storage_assign(&aux, a), 0);
	EXPECT_EQ(bpf_cgroup_storage_assign(&aux, a), 0);
	EXPECT_EQ(bpf_cgroup_storage_assign(&aux, b), -EBUSY);
	EXPECT_EQ(bpf_cgroup_storage_assign(&aux, c), 0) << "the other kind";
	EXPECT_EQ(aux.cgroup_storage[1], c);
	prog->aux->cgroup_storage[0] = nullptr;
	prog->aux->cgroup_storage[1] = nullptr;
	EXPECT_EQ(bpf_cgroup_storage_alloc(prog, 0), nullptr) << "no map, no storage";
	// Freeing null must do nothing, so a caller can pass on the null that alloc returned for an
	// empty slot.
	bpf_cgroup_storage_free(nullptr);
	for (auto *m : {a, b, c})
		cgroup_storage_map_ops.map_free(m);
}

// Keys must be {64-bit id at 0, 32-bit attach type at byte 8}, or one 64-bit integer.
TEST_F(cgroup_storage, key_types)
{
	btfw::writer w;
	u32 u64t = w.int_("u64", 8, 64, 0), u32t = w.int_("u32", 4, 32, 0);
	// Member offsets are in bits: 64 puts the type at byte 8, while 96 in the moved variant puts
	// it at byte 12.
	u32 good = w.struct_("k", 16, {{"id", u64t, 0}, {"type", u32t, 64}});
	// The first two members are right; the extra one alone gets this key refused.
	u32 three = w.struct_("k3", 16, {{"id", u64t, 0}, {"type", u32t, 64}, {"pad", u32t, 96}});
	u32 moved = w.struct_("km", 16, {{"id", u64t, 0}, {"type", u32t, 96}});
	u32 narrow = w.struct_("kn", 16, {{"id", u32t, 0}, {"type", u32t, 64}});
	long fd = load(w);
	ASSERT_GE(fd, 0) << log_text();
	struct btf *btf = btf_of((int)fd);
	union bpf_attr a16 = storage_attr(19, 16, 8), a8 = storage_attr(19, 8, 8);
	struct bpf_map *m16 = cgroup_storage_map_ops.map_alloc(&a16), *m8 = cgroup_storage_map_ops.map_alloc(&a8);
	// The value type is passed as null because only the key is being judged.
	auto check = [&](struct bpf_map *m, u32 id) {
		return cgroup_storage_map_ops.map_check_btf(m, btf, btf_type_by_id(btf, id), nullptr);
	};
	EXPECT_EQ(check(m16, good), 0);
	EXPECT_EQ(check(m16, three), -EINVAL);
	EXPECT_EQ(check(m16, moved), -EINVAL);
	EXPECT_EQ(check(m16, narrow), -EINVAL);
	// The map's key size decides which form is accepted: the integer that suits m8 is refused by
	// m16, and the struct that suits m16 is refused by m8.
	EXPECT_EQ(check(m16, u64t), -EINVAL);
	EXPECT_EQ(check(m8, u64t), 0);
	EXPECT_EQ(check(m8, u32t), -EINVAL);
	EXPECT_EQ(check(m8, good), -EINVAL);
	cgroup_storage_map_ops.map_free(m16);
	cgroup_storage_map_ops.map_free(m8);
	close_fd((int)fd);
}

} // namespace
