// Maps of maps through arrays of maps: which example maps may serve as an
// inner-map template, what the template copies, which maps may then be
// stored, the id a lookup shows, and how long a removed inner map lives.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/ktask.h"
#include <zelvo/bpf.h>
#include <zelvo/file.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/syscalls.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include "support/ksyscall.h"
#include "support/kbpf_map.h"

namespace {

// Creates maps through the bpf system call, stores them in arrays of maps and compares what user
// space sees with the kernel's own objects. One call works at a time on fixed offsets in user
// memory: bpf() copies the attributes to ATTR, elem() puts the key at KEY, and store() and
// lookup() pass the value through VAL. map_of() turns a descriptor into the map behind it for the
// direct checks. Each call overwrites what the previous one left.
constexpr unsigned long ATTR = 0x1000, KEY = 0x2000, VAL = 0x2100;

// The counting test type, able to serve as an inner map.
struct bpf_map_ops counted_ops;
// While the fixture is set up, the table slot of this type points at counted_ops, so create() with
// it makes maps that kt_live_maps counts.
constexpr u32 COUNTED_TYPE = BPF_MAP_TYPE_HASH;

struct map_in_map : files_test {
	const struct bpf_map_ops *saved_type = nullptr;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
	}
	void SetUp() override
	{
		files_test::SetUp();
		// A copy, so that adding the equality callback leaves kt_ops as it was. Without that
		// callback the type would be refused as a template, as the program array is below.
		counted_ops = kt_ops;
		counted_ops.map_meta_equal = bpf_map_meta_equal;
		saved_type = bpf_map_types[COUNTED_TYPE];
		bpf_map_types[COUNTED_TYPE] = &counted_ops;
	}
	void TearDown() override
	{
		files_test::TearDown();
		// Map frees may be deferred, so they are run to their end while the counting type is still
		// registered. A reference lost by a test then shows as a count other than 0.
		settle();
		bpf_map_types[COUNTED_TYPE] = saved_type;
		EXPECT_EQ(kt_live_maps, 0);
	}
	static long bpf(long cmd, const union bpf_attr &attr)
	{
		// put_user_bytes() takes a bare offset, while the system call and the pointers inside the
		// attributes need HOST_USER_START added.
		put_user_bytes(ATTR, std::string((const char *)&attr, sizeof(attr)));
		return ksyscall(sys_bpf, (unsigned long)cmd, HOST_USER_START + ATTR, sizeof(attr));
	}
	static long create(u32 type, u32 key_size, u32 value_size, u32 max_entries, u32 flags = 0, int inner = 0)
	{
		union bpf_attr a = {};
		a.map_type = type;
		a.key_size = key_size;
		a.value_size = value_size;
		a.max_entries = max_entries;
		a.map_flags = flags;
		a.inner_map_fd = (u32)inner;
		return bpf(BPF_MAP_CREATE, a);
	}
	static long array(u32 max_entries, u32 value_size = 8, u32 flags = 0)
	{
		return create(BPF_MAP_TYPE_ARRAY, 4, value_size, max_entries, flags);
	}
	static long outer_of(long inner, u32 max_entries = 4)
	{
		// The value size is 4 because a slot is written as a 32-bit descriptor and read back as a
		// 32-bit id.
		return create(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 4, max_entries, 0, (int)inner);
	}
	// Writes the key but only points at VAL. A caller that updates must have put the value there
	// first, as store() does.
	static union bpf_attr elem(long fd, u32 key, u64 flags = 0)
	{
		put_user_bytes(KEY, std::string((const char *)&key, 4));
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		a.key = HOST_USER_START + KEY;
		a.value = HOST_USER_START + VAL;
		a.flags = flags;
		return a;
	}
	static long store(long outer, u32 key, long inner)
	{
		u32 v = (u32)inner;
		put_user_bytes(VAL, std::string((const char *)&v, 4));
		return bpf(BPF_MAP_UPDATE_ELEM, elem(outer, key));
	}
	// The id a lookup shows, or the error.
	static long lookup(long outer, u32 key)
	{
		long r = bpf(BPF_MAP_LOOKUP_ELEM, elem(outer, key));
		// On an error VAL is not read, since it may still hold the value of an earlier call.
		if (r)
			return r;
		u32 v;
		memcpy(&v, get_user_bytes(VAL, 4).data(), 4);
		return v;
	}
	// The file reference is dropped before returning, so the pointer is borrowed: it stays valid
	// only while a descriptor or an outer map keeps the map alive.
	static struct bpf_map *map_of(long fd)
	{
		struct file *f = fget((unsigned int)fd);
		struct bpf_map *map = __bpf_map_get(f);
		fput(f);
		return map;
	}
};

TEST_F(map_in_map, examples_that_cannot_be_templates)
{
	EXPECT_EQ(outer_of(999), -EBADF);
	int file = open_fd(make("plain"), O_RDWR);
	EXPECT_EQ(outer_of(file), -EINVAL) << "not a map";
	long prog_array = create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 4);
	ASSERT_GE(prog_array, 0);
	EXPECT_EQ(outer_of(prog_array), -ENOTSUPP) << "no equality rule";
	long inner = array(4);
	long outer = outer_of(inner);
	ASSERT_GE(outer, 0);
	EXPECT_EQ(outer_of(outer), -EINVAL) << "maps of maps do not nest";
	// The same inner map was accepted above with value size 4 and no flags, so in this call and
	// the next only the changed argument can cause the refusal.
	EXPECT_EQ(create(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 8, 4, 0, (int)inner), -EINVAL) << "slots hold descriptors";
	EXPECT_EQ(create(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 4, 4, BPF_F_RDONLY_PROG, (int)inner), -EINVAL);
	for (long fd : {(long)file, prog_array, inner, outer})
		close_fd((int)fd);
}

TEST_F(map_in_map, the_template_copies_the_example)
{
	// A value size of 12 is not a multiple of 8, so the value size and the padded element size
	// differ and the checks can tell them apart.
	long example = array(10, 12, BPF_F_RDONLY_PROG);
	ASSERT_GE(example, 0);
	long outer = outer_of(example);
	ASSERT_GE(outer, 0);
	struct bpf_map *ex = map_of(example), *meta = map_of(outer)->inner_map_meta;
	ASSERT_NE(meta, nullptr);
	EXPECT_NE(meta, ex);
	EXPECT_EQ(meta->ops, &array_map_ops);
	EXPECT_EQ(meta->map_type, (u32)BPF_MAP_TYPE_ARRAY);
	EXPECT_EQ(meta->key_size, 4u);
	EXPECT_EQ(meta->value_size, 12u);
	EXPECT_EQ(meta->max_entries, 10u);
	EXPECT_EQ(meta->map_flags, BPF_F_RDONLY_PROG);
	EXPECT_EQ(meta->id, 0u) << "never a usable map";
	// Reading the template as a bpf_array requires that it was allocated with the array's own
	// fields, not as a bare bpf_map.
	auto *ma = container_of(meta, struct bpf_array, map), *ea = container_of(ex, struct bpf_array, map);
	// 12 rounded up to a multiple of 8.
	EXPECT_EQ(ma->elem_size, 16u);
	EXPECT_EQ(ma->index_mask, ea->index_mask);
	EXPECT_EQ(meta->spec_bypass, ex->spec_bypass);
	// The example may go: the template stands alone.
	close_fd((int)example);
	// Lets the example really be freed, so that the store below compares against the template
	// alone.
	settle();
	long inner = array(10, 12, BPF_F_RDONLY_PROG);
	EXPECT_EQ(store(outer, 1, inner), 0);
	close_fd((int)inner);
	close_fd((int)outer);
}

TEST_F(map_in_map, stored_maps_must_match_the_template)
{
	long example = create(COUNTED_TYPE, 4, 8, 16);
	ASSERT_GE(example, 0);
	long outer = outer_of(example);
	ASSERT_GE(outer, 0);
	// Row order matters: the two accepted maps come first, so that slot 2 is filled when the
	// refused ones are tried. The second row shows that 99 entries against 16 is no mismatch for
	// this type.
	struct {
		u32 type, key_size, value_size, max_entries, flags;
		long want;
	} cases[] = {
		{COUNTED_TYPE, 4, 8, 16, 0, 0},
		{COUNTED_TYPE, 4, 8, 99, 0, 0},
		{COUNTED_TYPE, 4, 12, 16, 0, -EINVAL},
		{COUNTED_TYPE, 4, 8, 16, BPF_F_NO_PREALLOC, -EINVAL},
		{BPF_MAP_TYPE_ARRAY, 4, 8, 16, 0, -EINVAL},
		{BPF_MAP_TYPE_LPM_TRIE, 8, 8, 16, BPF_F_NO_PREALLOC, -EINVAL},
	};
	for (auto &c : cases) {
		long inner = create(c.type, c.key_size, c.value_size, c.max_entries, c.flags);
		ASSERT_GE(inner, 0) << c.type;
		EXPECT_EQ(store(outer, 2, inner), c.want) << c.type << " " << c.value_size << " " << c.flags;
		if (c.want) {
			// The slot still holds the map of the second row, kept alive by the outer map although
			// its descriptor is closed.
			EXPECT_NE(lookup(outer, 2), (long)map_of(inner)->id) << "the slot is unchanged";
		} else {
			EXPECT_EQ(lookup(outer, 2), (long)map_of(inner)->id);
		}
		close_fd((int)inner);
	}
	// A key size unlike the template's, on a type keyed by any size.
	long trie_example = create(BPF_MAP_TYPE_LPM_TRIE, 8, 4, 4, BPF_F_NO_PREALLOC);
	long tries = outer_of(trie_example);
	// Only the key size differs here, 12 against 8. The next map differs only in its entry count,
	// 400 against 4, and is accepted.
	long wide = create(BPF_MAP_TYPE_LPM_TRIE, 12, 4, 4, BPF_F_NO_PREALLOC);
	long same = create(BPF_MAP_TYPE_LPM_TRIE, 8, 4, 400, BPF_F_NO_PREALLOC);
	ASSERT_GE(tries, 0);
	EXPECT_EQ(store(tries, 0, wide), -EINVAL);
	EXPECT_EQ(store(tries, 0, same), 0);
	EXPECT_EQ(store(tries, 0, outer), -EINVAL) << "an outer map is no trie";
	EXPECT_EQ(store(tries, 0, 999), -EBADF);
	// The two failed stores just above left the slot with the map stored before them.
	EXPECT_EQ(lookup(tries, 0), (long)map_of(same)->id);
	for (long fd : {example, outer, trie_example, tries, wide, same})
		close_fd((int)fd);
}

TEST_F(map_in_map, array_sizes_must_match_unless_the_template_is_an_inner_map)
{
	long ten = array(10);
	long strict = outer_of(ten);
	long five = array(5);
	// Arrays compare the entry count too, unless the template carries BPF_F_INNER_MAP: 5 against
	// 10 fails here and passes for the flagged pair below.
	EXPECT_EQ(store(strict, 0, five), -EINVAL);
	long ten_again = array(10);
	EXPECT_EQ(store(strict, 0, ten_again), 0);

	long ten_inner = array(10, 8, BPF_F_INNER_MAP);
	long loose = outer_of(ten_inner);
	long five_inner = array(5, 8, BPF_F_INNER_MAP);
	ASSERT_GE(loose, 0);
	EXPECT_EQ(store(loose, 0, five_inner), 0);
	EXPECT_EQ(store(loose, 1, five), -EINVAL) << "the flags must still match";
	for (long fd : {ten, strict, five, ten_again, ten_inner, loose, five_inner})
		close_fd((int)fd);
}

TEST_F(map_in_map, special_field_records_must_be_equal)
{
	long example = array(4, 16);
	struct bpf_map *ex = map_of(example);
	// The field array sits at the end of the record, so room for its one element is added by hand.
	auto *rec = (struct btf_record *)kzalloc(sizeof(struct btf_record) + sizeof(struct btf_field), GFP_KERNEL);
	rec->cnt = 1;
	rec->field_mask = BPF_KPTR_UNREF;
	rec->fields[0] = {8, 4, BPF_KPTR_UNREF, {}};
	// Must be set before the outer map is created, because the template copies the record at that
	// moment. The test never frees it afterwards.
	ex->record = rec;
	long outer = outer_of(example);
	ASSERT_GE(outer, 0);
	struct bpf_map *meta = map_of(outer)->inner_map_meta;
	ASSERT_NE(meta->record, nullptr);
	EXPECT_NE(meta->record, rec) << "a copy";
	EXPECT_TRUE(btf_record_equal(meta->record, rec));
	long plain = array(4, 16);
	// Sizes and flags equal the template's, so the missing record alone makes the difference.
	EXPECT_EQ(store(outer, 0, plain), -EINVAL);
	EXPECT_EQ(store(outer, 0, example), 0);
	for (long fd : {example, outer, plain})
		close_fd((int)fd);
}

TEST_F(map_in_map, lookups_show_ids_and_deletes_empty_slots)
{
	long example = array(4);
	// Four slots: index 4 masks onto slot 0, yet is out of range.
	long outer = outer_of(example, 4);
	long a = array(4), b = array(4);
	ASSERT_EQ(store(outer, 0, a), 0);
	ASSERT_EQ(store(outer, 2, b), 0);
	EXPECT_EQ(lookup(outer, 0), (long)map_of(a)->id);
	EXPECT_EQ(lookup(outer, 2), (long)map_of(b)->id);
	EXPECT_EQ(lookup(outer, 1), -ENOENT);
	// A lookup answers the same for an empty slot and an index out of range, while update and
	// delete report the latter as -E2BIG.
	EXPECT_EQ(lookup(outer, 4), -ENOENT);
	EXPECT_EQ(store(outer, 4, a), -E2BIG);
	// Slot 1 is empty and VAL still holds the descriptor of a from the store above, so the flag
	// itself is what gets refused.
	EXPECT_EQ(bpf(BPF_MAP_UPDATE_ELEM, elem(outer, 1, BPF_NOEXIST)), -EINVAL) << "only flags 0";
	// Replacing a slot drops the map it held.
	ASSERT_EQ(store(outer, 0, b), 0);
	EXPECT_EQ(lookup(outer, 0), (long)map_of(b)->id);
	EXPECT_EQ(atomic64_read(&map_of(a)->refcnt), 1) << "only its descriptor";
	EXPECT_EQ(bpf(BPF_MAP_DELETE_ELEM, elem(outer, 2)), 0);
	EXPECT_EQ(bpf(BPF_MAP_DELETE_ELEM, elem(outer, 2)), -ENOENT);
	EXPECT_EQ(bpf(BPF_MAP_DELETE_ELEM, elem(outer, 4)), -E2BIG);
	// Programs find the map itself.
	struct bpf_map *o = map_of(outer);
	u32 key = 0;
	rcu_read_lock();
	// The callback returns the map pointer where the system call returns an id. The read lock
	// covers the use of that pointer.
	EXPECT_EQ(o->ops->map_lookup_elem(o, &key), map_of(b));
	key = 1;
	EXPECT_EQ(o->ops->map_lookup_elem(o, &key), nullptr);
	key = 4;
	// Slot 0 holds b, so masking without a range check would return b here.
	EXPECT_EQ(o->ops->map_lookup_elem(o, &key), nullptr);
	rcu_read_unlock();
	for (long fd : {example, outer, a, b})
		close_fd((int)fd);
}

TEST_F(map_in_map, a_removed_inner_map_outlives_the_grace_period)
{
	long example = create(COUNTED_TYPE, 4, 8, 4);
	long outer = outer_of(example);
	long inner = create(COUNTED_TYPE, 4, 8, 4);
	ASSERT_EQ(store(outer, 1, inner), 0);
	struct bpf_map *o = map_of(outer), *in = map_of(inner);
	close_fd((int)example);
	close_fd((int)inner);
	settle();
	ASSERT_EQ(kt_live_maps, 1) << "held by the outer map alone";
	EXPECT_FALSE(in->free_after_rcu_gp);

	u32 key = 1;
	// Drops the last reference, yet the map may still be read for the next checks because its
	// release is deferred. After settle() it must not be touched.
	EXPECT_EQ(o->ops->map_delete_elem(o, &key), 0);
	EXPECT_TRUE(in->free_after_rcu_gp);
	EXPECT_FALSE(in->free_after_tasks_trace_gp);
	// Runs queued work without ending a grace period, which must not be enough to free the map.
	ktest_run_work();
	EXPECT_EQ(kt_live_maps, 1) << "readers may still hold it";
	settle();
	EXPECT_EQ(kt_live_maps, 0);
	close_fd((int)outer);
}

TEST_F(map_in_map, release_marks_follow_the_outer_maps_programs)
{
	long example = create(COUNTED_TYPE, 4, 8, 4);
	long outer = outer_of(example);
	struct bpf_map *o = map_of(outer);
	long a = create(COUNTED_TYPE, 4, 8, 4), b = create(COUNTED_TYPE, 4, 8, 4);
	struct bpf_map *ma = map_of(a), *mb = map_of(b);
	// One extra reference each, for bpf_map_fd_put_ptr() to drop. The descriptors keep both maps
	// alive, so their marks can still be read.
	bpf_map_inc(ma);
	bpf_map_inc(mb);
	// Stands in for one sleepable program using the outer map. The count of the outer map, not
	// that of the inner one, picks the mark.
	atomic64_set(&o->sleepable_refcnt, 1);
	bpf_map_fd_put_ptr(o, ma, true);
	EXPECT_TRUE(ma->free_after_tasks_trace_gp) << "a sleepable program may hold it";
	EXPECT_FALSE(ma->free_after_rcu_gp);
	// The mark has been seen; the map's release need not wait here.
	ma->free_after_tasks_trace_gp = 0;
	atomic64_set(&o->sleepable_refcnt, 0);
	bpf_map_fd_put_ptr(o, mb, false);
	EXPECT_FALSE(mb->free_after_tasks_trace_gp);
	EXPECT_FALSE(mb->free_after_rcu_gp) << "no deferral asked";
	EXPECT_EQ(bpf_map_fd_sys_lookup_elem(ma), ma->id);
	for (long fd : {example, outer, a, b})
		close_fd((int)fd);
}

} // namespace
