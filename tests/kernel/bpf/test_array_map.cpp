// Array maps: creation checks and sizing with and without the bypass
// capability, element commands of plain and per-CPU arrays, memory
// mappings, global-data access, for_each, the inline lookup sequences run
// through the interpreter, and the descriptor arrays: perf events,
// cgroups, programs (with their owner rule and tail-call tracking) and
// inner maps, and what each keeps when user space lets go.
#include <map>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include "support/klog.h"
#include "support/kbpf.h"
#include <zelvo/bpf.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/mm_types.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>
#include "support/ksyscall.h"

// Programs by descriptor number, as the program-load command would hand them out.
std::map<u32, struct bpf_prog *> test_prog_fds;

// Replaces bpf_prog_get(unsigned int) through the linker's symbol wrapping, so a program array can
// resolve descriptor numbers that exist only in test_prog_fds. An unknown number gives -EBADF.
extern "C" struct bpf_prog *__wrap__Z12bpf_prog_getj(u32 ufd)
{
	auto it = test_prog_fds.find(ufd);
	if (it == test_prog_fds.end())
		return (struct bpf_prog *)ERR_PTR(-EBADF);
	// The caller receives a reference of its own, which it must drop if it then refuses the
	// program; the slot tests count on this.
	bpf_prog_inc(it->second);
	return it->second;
}

namespace {

// Offsets from HOST_USER_START for the command attributes, the key and the value. Key and value
// lie 0x100 bytes apart.
constexpr unsigned long ATTR = 0x1000, KEY = 0x2000, VAL = 0x2100;

// Drives maps through the bpf system call the way a user process would. The helpers reuse one
// attribute, one key and one value area in user memory, so each call overwrites the last one's
// data and a result has to be fetched before the next command.
struct array_map : files_test {
	const struct cred *saved_cred = nullptr;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
	}
	void SetUp() override
	{
		files_test::SetUp();
		test_prog_fds.clear();
	}
	void TearDown() override
	{
		// The original credentials return first, so that the base class does not tear down with a
		// test's reduced capabilities.
		if (saved_cred)
			revert_creds(saved_cred);
		files_test::TearDown();
		settle();
	}
	// Swaps in credentials whose effective set holds just the listed capabilities. It may be
	// called repeatedly: saved_cred keeps the credentials from before the first call, so a single
	// revert_creds undoes the whole series.
	void keep_caps(std::initializer_list<int> caps)
	{
		struct cred *c = prepare_creds();
		c->cap_effective = CAP_EMPTY_SET;
		for (int cap : caps)
			cap_raise(c->cap_effective, cap);
		const struct cred *old = override_creds(c);
		// Only the first replaced credentials are the originals and must be kept; later ones are
		// earlier overrides from this function and their reference is dropped.
		if (!saved_cred)
			saved_cred = old;
		else
			put_cred(old);
		// Gives back the reference from prepare_creds; the override holds its own.
		put_cred(c);
	}
	// Copies the whole union into user memory and passes its full size. The result is the
	// command's: a descriptor or 0 on success, a negative error otherwise.
	static long bpf(long cmd, const union bpf_attr &attr)
	{
		put_user_bytes(ATTR, std::string((const char *)&attr, sizeof(attr)));
		return ksyscall(sys_bpf, (unsigned long)cmd, HOST_USER_START + ATTR, sizeof(attr));
	}
	static union bpf_attr create_attr(u32 type, u32 value_size, u32 max_entries, u32 flags = 0, int inner = 0)
	{
		union bpf_attr a = {};
		a.map_type = type;
		// Array maps accept 4-byte keys only, so this is fixed here; creation_checks overwrites it
		// to try other sizes.
		a.key_size = 4;
		a.value_size = value_size;
		a.max_entries = max_entries;
		a.map_flags = flags;
		a.inner_map_fd = (u32)inner;
		return a;
	}
	static long create(u32 type, u32 value_size, u32 max_entries, u32 flags = 0, int inner = 0)
	{
		return bpf(BPF_MAP_CREATE, create_attr(type, value_size, max_entries, flags, inner));
	}
	// The pointer comes without a reference of its own and is good only while the descriptor stays
	// open. A test that looks at a map after closing its descriptor takes bpf_map_inc first.
	static struct bpf_map *map_of(long fd)
	{
		struct file *f = fget((unsigned int)fd);
		struct bpf_map *map = __bpf_map_get(f);
		fput(f);
		return map;
	}
	static struct bpf_array *array_of(long fd) { return container_of(map_of(fd), struct bpf_array, map); }
	// Writes the key to user memory at once, so the attributes must be used before elem() is
	// called again. The value address serves updates as input and lookups as output.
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
	static long update(long fd, u32 key, const std::string &value, u64 flags = 0)
	{
		put_user_bytes(VAL, value);
		return bpf(BPF_MAP_UPDATE_ELEM, elem(fd, key, flags));
	}
	// Slots of descriptor arrays are written as a 4-byte descriptor number: a file, a map, or a
	// key of test_prog_fds.
	static long store(long fd, u32 key, u32 descriptor) { return update(fd, key, std::string((char *)&descriptor, 4)); }
	// The value bytes a lookup returns, or empty with *err set.
	static std::string lookup(long fd, u32 key, size_t size, long *err = nullptr)
	{
		long r = bpf(BPF_MAP_LOOKUP_ELEM, elem(fd, key));
		if (err)
			*err = r;
		return r ? std::string() : get_user_bytes(VAL, size);
	}
	// A descriptor array shows the object's id rather than the number stored: a program stored as
	// 100 with id 41 reads back as 41. Errors come back negative, and the ids used here are small.
	static long id_at(long fd, u32 key)
	{
		long err;
		std::string v = lookup(fd, key, 4, &err);
		if (err)
			return err;
		u32 id;
		memcpy(&id, v.data(), 4);
		return id;
	}
	static long del(long fd, u32 key) { return bpf(BPF_MAP_DELETE_ELEM, elem(fd, key)); }
	// Without a key the address stays 0, which asks for the first one. *next is written only on
	// success, so a caller's marker value survives an error.
	static long next_key(long fd, const u32 *key, u32 *next)
	{
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		if (key) {
			put_user_bytes(KEY, std::string((const char *)key, 4));
			a.key = HOST_USER_START + KEY;
		}
		a.next_key = HOST_USER_START + VAL;
		long r = bpf(BPF_MAP_GET_NEXT_KEY, a);
		if (!r)
			memcpy(next, get_user_bytes(VAL, 4).data(), 4);
		return r;
	}
};

std::string bytes(std::initializer_list<u8> b) { return std::string(b.begin(), b.end()); }

TEST_F(array_map, types_are_registered)
{
	// The type number of a create command selects its operations through this table, so a wrong
	// entry would send the tests below to another kind of map.
	EXPECT_EQ(bpf_map_types[BPF_MAP_TYPE_ARRAY], &array_map_ops);
	EXPECT_EQ(bpf_map_types[BPF_MAP_TYPE_PERCPU_ARRAY], &percpu_array_map_ops);
	EXPECT_EQ(bpf_map_types[BPF_MAP_TYPE_PROG_ARRAY], &prog_array_map_ops);
	EXPECT_EQ(bpf_map_types[BPF_MAP_TYPE_PERF_EVENT_ARRAY], &perf_event_array_map_ops);
	EXPECT_EQ(bpf_map_types[BPF_MAP_TYPE_CGROUP_ARRAY], &cgroup_array_map_ops);
	EXPECT_EQ(bpf_map_types[BPF_MAP_TYPE_ARRAY_OF_MAPS], &array_of_maps_map_ops);
}

TEST_F(array_map, creation_checks)
{
	constexpr u32 A = BPF_MAP_TYPE_ARRAY, P = BPF_MAP_TYPE_PERCPU_ARRAY, PR = BPF_MAP_TYPE_PROG_ARRAY,
		      PE = BPF_MAP_TYPE_PERF_EVENT_ARRAY, CG = BPF_MAP_TYPE_CGROUP_ARRAY;
	// Each row is one create command and its result, with 0 standing for any valid descriptor.
	// Neighbouring rows bracket a limit where there is one: 32768 bytes is the largest per-CPU
	// value, and 32769 gives -E2BIG.
	struct {
		u32 type, key_size, value_size, max_entries, flags;
		long want;
	} cases[] = {
		{A, 4, 8, 4, 0, 0},
		{A, 4, 8, 0, 0, -EINVAL},
		{A, 3, 8, 4, 0, -EINVAL},
		{A, 8, 8, 4, 0, -EINVAL},
		{A, 4, 0, 4, 0, -EINVAL},
		{A, 4, 8, 4, BPF_F_NO_PREALLOC, -EINVAL},
		{A, 4, 8, 4, BPF_F_ZERO_SEED, -EINVAL},
		{A, 4, 8, 4, BPF_F_CLONE, -EINVAL},
		{A, 4, 8, 4, 0x2000, -EINVAL},
		{A, 4, 8, 4, BPF_F_RDONLY_PROG, 0},
		{A, 4, 8, 4, BPF_F_WRONLY_PROG, 0},
		{A, 4, 8, 4, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, -EINVAL},
		{A, 4, 8, 4, BPF_F_NUMA_NODE, 0},
		{P, 4, 8, 4, BPF_F_NUMA_NODE, -EINVAL},
		{A, 4, 8, 4, BPF_F_MMAPABLE, 0},
		{P, 4, 8, 4, BPF_F_MMAPABLE, -EINVAL},
		{A, 4, 8, 4, BPF_F_INNER_MAP, 0},
		{P, 4, 8, 4, BPF_F_INNER_MAP, -EINVAL},
		{A, 4, 8, 4, BPF_F_PRESERVE_ELEMS, -EINVAL},
		{PE, 4, 4, 4, BPF_F_PRESERVE_ELEMS, 0},
		{P, 4, 32768, 1, 0, 0},
		{P, 4, 32769, 1, 0, -E2BIG},
		{PR, 4, 4, 4, 0, 0},
		{PR, 4, 8, 4, 0, -EINVAL},
		{CG, 4, 4, 4, BPF_F_RDONLY_PROG, -EINVAL},
		{PE, 4, 4, 4, BPF_F_WRONLY_PROG, -EINVAL},
		{PR, 4, 4, 4, BPF_F_MMAPABLE, -EINVAL},
		{PR, 4, 4, 0, 0, -EINVAL},
		{CG, 4, 4, 4, BPF_F_INNER_MAP, -EINVAL},
	};
	for (auto &c : cases) {
		// create_attr fixes the key size at 4, so the row's own size is put in afterwards.
		union bpf_attr a = create_attr(c.type, c.value_size, c.max_entries, c.flags);
		a.key_size = c.key_size;
		long fd = bpf(BPF_MAP_CREATE, a);
		if (c.want)
			EXPECT_EQ(fd, c.want) << c.type << " " << c.key_size << " " << c.value_size << " " << c.max_entries
					      << " " << c.flags;
		else
			EXPECT_GE(fd, 0) << c.type << " " << c.value_size << " " << c.flags;
		if (fd >= 0)
			close_fd((int)fd);
	}
	// The largest value size is refused only by its allocation.
	union bpf_attr a = create_attr(A, 0x7fffffff, 1);
	// The check is called directly, so no memory is asked for: 0x7fffffff passes and 0x80000000,
	// one more, is too big.
	EXPECT_EQ(array_map_ops.map_alloc_check(&a), 0);
	a.value_size = 0x80000000U;
	EXPECT_EQ(array_map_ops.map_alloc_check(&a), -E2BIG);
}

TEST_F(array_map, sizing_follows_the_bypass_capability)
{
	long fd = create(BPF_MAP_TYPE_ARRAY, 12, 5);
	ASSERT_GE(fd, 0);
	struct bpf_array *a = array_of(fd);
	// Five entries round up to 8 slots, so the mask is 7, and a 12-byte value rounds up to 16 so
	// that elements stay 8-byte aligned.
	EXPECT_EQ(a->index_mask, 7u);
	EXPECT_EQ(a->elem_size, 16u);
	EXPECT_EQ(a->map.max_entries, 5u) << "the requested count stays";
	EXPECT_TRUE(a->map.spec_bypass);
	close_fd((int)fd);
	fd = create(BPF_MAP_TYPE_ARRAY, 8, 1);
	// One entry is already a power of two: one slot, mask 0.
	EXPECT_EQ(array_of(fd)->index_mask, 0u);
	close_fd((int)fd);
	// With the bypass exactly max_entries slots: too big to allocate, not too big to size.
	EXPECT_EQ(create(BPF_MAP_TYPE_ARRAY, 8, 0x80000001U), -ENOMEM);

	// Either capability next to CAP_BPF is enough for the bypass; CAP_BPF alone, further down, is
	// not.
	for (int cap : {CAP_PERFMON, CAP_SYS_ADMIN}) {
		keep_caps({CAP_BPF, cap});
		fd = create(BPF_MAP_TYPE_ARRAY, 8, 5);
		ASSERT_GE(fd, 0);
		EXPECT_TRUE(map_of(fd)->spec_bypass) << cap;
		close_fd((int)fd);
	}
	keep_caps({CAP_BPF});
	fd = create(BPF_MAP_TYPE_ARRAY, 8, 5);
	ASSERT_GE(fd, 0);
	EXPECT_FALSE(map_of(fd)->spec_bypass);
	EXPECT_EQ(array_of(fd)->index_mask, 7u);
	// Slots for the whole mask exist: a masked index stays inside.
	std::string v(8, '\x5a');
	// Index 4 is the last of the five elements. Index 5 lies within the mask of 7 and has memory
	// behind it, yet it is refused.
	EXPECT_EQ(update(fd, 4, v), 0);
	EXPECT_EQ(update(fd, 5, v), -E2BIG) << "but only max_entries are elements";
	close_fd((int)fd);
	// Without the bypass the slot count is rounded up: 0x80000001 would become 2^32, which does
	// not fit 32 bits, while 0x80000000 is a power of two already and fails only when memory is
	// requested.
	EXPECT_EQ(create(BPF_MAP_TYPE_ARRAY, 8, 0x80000001U), -E2BIG) << "the rounding overflows";
	EXPECT_EQ(create(BPF_MAP_TYPE_ARRAY, 8, 0x80000000U), -ENOMEM) << "2^31 still rounds";
}

TEST_F(array_map, next_keys_run_in_index_order)
{
	long one = create(BPF_MAP_TYPE_ARRAY, 8, 1);
	u32 next = 99, k0 = 0;
	EXPECT_EQ(next_key(one, nullptr, &next), 0);
	EXPECT_EQ(next, 0u);
	EXPECT_EQ(next_key(one, &k0, &next), -ENOENT);
	long three = create(BPF_MAP_TYPE_PERCPU_ARRAY, 8, 3);
	// The last key, 2, ends the walk with -ENOENT. A key outside the array, such as 3 or
	// 0xffffffff, starts again at 0 instead of failing.
	struct {
		u32 key;
		long want_err;
		u32 want;
	} cases[] = {{0, 0, 1}, {1, 0, 2}, {2, -ENOENT, 0}, {3, 0, 0}, {0xffffffff, 0, 0}};
	for (auto &c : cases) {
		// 99 is no possible answer for three entries, so a value that was not written would show.
		next = 99;
		EXPECT_EQ(next_key(three, &c.key, &next), c.want_err) << c.key;
		if (!c.want_err)
			EXPECT_EQ(next, c.want) << c.key;
	}
	close_fd((int)one);
	close_fd((int)three);
}

TEST_F(array_map, plain_elements)
{
	long fd = create(BPF_MAP_TYPE_ARRAY, 12, 4);
	ASSERT_GE(fd, 0);
	struct bpf_map *map = map_of(fd);
	std::string v = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
	long err;
	EXPECT_EQ(lookup(fd, 2, 12, &err), std::string(12, '\0')) << "every element exists";
	EXPECT_EQ(update(fd, 3, v), 0);
	EXPECT_EQ(lookup(fd, 3, 12), v);
	EXPECT_EQ(update(fd, 4, v), -E2BIG);
	lookup(fd, 4, 12, &err);
	EXPECT_EQ(err, -ENOENT);
	u32 key = 4;
	// Out of range the map operation answers null, where the command above answered -ENOENT.
	EXPECT_EQ(map->ops->map_lookup_elem(map, &key), nullptr);
	key = 3;
	// 12-byte values take 16 bytes each, so element 3 starts at byte 48 of the element area.
	EXPECT_EQ(map->ops->map_lookup_elem(map, &key), (char *)container_of(map, struct bpf_array, map)->ptrs + 3 * 16);
	// Array elements cannot be deleted, and the answer is the same for an index that exists and
	// one that does not.
	EXPECT_EQ(del(fd, 3), -EINVAL);
	EXPECT_EQ(del(fd, 9), -EINVAL);

	// Every element exists from creation on, so BPF_NOEXIST can only fail, and it does so even
	// together with BPF_F_LOCK. The lock flag is otherwise refused because this value holds no
	// spin lock; 3 and 8 are no valid flags.
	struct {
		u64 flags;
		long want;
	} cases[] = {{BPF_ANY, 0}, {BPF_EXIST, 0}, {BPF_NOEXIST, -EEXIST}, {3, -EINVAL},
		     {BPF_F_LOCK, -EINVAL}, {BPF_F_LOCK | BPF_EXIST, -EINVAL}, {BPF_F_LOCK | BPF_NOEXIST, -EEXIST},
		     {8, -EINVAL}, {1ULL << 32, -EINVAL}};
	std::string w(12, '\x77');
	for (auto &c : cases)
		EXPECT_EQ(map->ops->map_update_elem(map, &key, (void *)w.data(), c.flags), c.want) << c.flags;
	EXPECT_EQ(lookup(fd, 3, 12), w);
	// Index 4 and flags 3 are both wrong; -EINVAL in place of -E2BIG tells which check comes
	// first.
	EXPECT_EQ(array_map_ops.map_update_elem(map, &(key = 4), (void *)w.data(), 3), -EINVAL) << "flags first";
	close_fd((int)fd);
}

TEST_F(array_map, special_fields_are_neither_copied_nor_shown)
{
	long fd = create(BPF_MAP_TYPE_ARRAY, 16, 2);
	struct bpf_map *map = map_of(fd);
	// The field record is attached by hand, with room for two entries behind its header. Each
	// entry starts with offset and size, so the special fields cover bytes 4 to 7 and 12 to 15.
	auto *rec = (struct btf_record *)kzalloc(sizeof(struct btf_record) + 2 * sizeof(struct btf_field), GFP_KERNEL);
	rec->cnt = 2;
	rec->field_mask = BPF_KPTR_UNREF | BPF_REFCOUNT;
	rec->fields[0] = {4, 4, BPF_KPTR_UNREF, {}};
	rec->fields[1] = {12, 4, BPF_REFCOUNT, {}};
	map->record = rec;
	u8 src[16], dst[16];
	for (int i = 0; i < 16; i++)
		src[i] = (u8)(0x10 + i), dst[i] = 0xee;
	// The source holds 0x10 to 0x1f, so a destination byte still at 0xee was left alone by the
	// copy. That must hold for exactly the eight bytes of the two fields.
	copy_map_value(map, dst, src);
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(dst[i], (i >= 4 && i < 8) || i >= 12 ? 0xee : 0x10 + i) << i;
	// Initialising touches only the special fields: the pointer becomes 0 and the count 1, while
	// byte 8 keeps the 0x18 it got from the copy.
	check_and_init_map_value(map, dst);
	u32 word;
	memcpy(&word, dst + 4, 4);
	EXPECT_EQ(word, 0u);
	memcpy(&word, dst + 12, 4);
	EXPECT_EQ(word, 1u) << "a reference count starts at 1";
	EXPECT_EQ(dst[8], 0x18);
	close_fd((int)fd);
}

TEST_F(array_map, per_cpu_elements)
{
	long fd = create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 3);
	ASSERT_GE(fd, 0);
	struct bpf_map *map = map_of(fd);
	// User space exchanges each CPU's copy rounded up to 8 bytes.
	EXPECT_EQ(update(fd, 1, bytes({1, 2, 3, 4, 5, 6, 7, 8})), 0);
	EXPECT_EQ(lookup(fd, 1, 8), bytes({1, 2, 3, 4, 5, 6, 7, 8}));
	EXPECT_EQ(update(fd, 3, std::string(8, 'x')), -E2BIG);
	EXPECT_EQ(update(fd, 1, std::string(8, 'x'), BPF_NOEXIST), -EEXIST);
	EXPECT_EQ(update(fd, 1, std::string(8, 'x'), 3), -EINVAL);
	EXPECT_EQ(update(fd, 1, std::string(8, 'x'), BPF_EXIST), 0);
	long err;
	lookup(fd, 3, 8, &err);
	EXPECT_EQ(err, -ENOENT);
	EXPECT_EQ(del(fd, 1), -EINVAL);

	u32 key = 1;
	void *mine = map->ops->map_lookup_elem(map, &key);
	ASSERT_NE(mine, nullptr);
	// Four bytes are compared, the real value size; the padding to 8 exists only in the exchange
	// with user space.
	EXPECT_EQ(memcmp(mine, "xxxx", 4), 0);
	EXPECT_EQ(map->ops->map_lookup_percpu_elem(map, &key, 0), mine);
	// The machine under test has one CPU: asking for CPU 0 gives the same copy as the plain
	// lookup, asking for CPU 1 gives null.
	EXPECT_EQ(map->ops->map_lookup_percpu_elem(map, &key, 1), nullptr) << "no second CPU";
	key = 3;
	EXPECT_EQ(map->ops->map_lookup_elem(map, &key), nullptr);
	EXPECT_EQ(map->ops->map_lookup_percpu_elem(map, &key, 0), nullptr);
	// A program's update writes this CPU's copy.
	key = 2;
	// A program hands over the bare 4-byte value, without the rounding that the update command
	// needs.
	EXPECT_EQ(map->ops->map_update_elem(map, &key, (void *)"abcd", 0), 0);
	EXPECT_EQ(lookup(fd, 2, 4), "abcd");
	EXPECT_EQ(map->ops->map_update_elem(map, &key, (void *)"abcd", BPF_NOEXIST), -EEXIST);
	close_fd((int)fd);
}

TEST_F(array_map, memory_usage)
{
	long plain = create(BPF_MAP_TYPE_ARRAY, 12, 10);
	long percpu = create(BPF_MAP_TYPE_PERCPU_ARRAY, 12, 10);
	long mapped = create(BPF_MAP_TYPE_ARRAY, 8, 3, BPF_F_MMAPABLE);
	long big = create(BPF_MAP_TYPE_ARRAY, 8, 513, BPF_F_MMAPABLE);
	u64 header = sizeof(struct bpf_array);
	EXPECT_EQ(header % 32, 0u);
	// 12 bytes round up to 16, so ten elements add 160 bytes to the header.
	EXPECT_EQ(map_of(plain)->ops->map_mem_usage(map_of(plain)), header + 10 * 16);
	// Each per-CPU element costs a 4-byte pointer in the table and one 16-byte copy for the single
	// CPU: 10 * 20 = 200 bytes.
	EXPECT_EQ(map_of(percpu)->ops->map_mem_usage(map_of(percpu)), header + 10 * (4 + 16));
	// A mappable array gives the header a page of its own and rounds the elements up to whole
	// pages. Three elements need 24 bytes, one page more.
	EXPECT_EQ(map_of(mapped)->ops->map_mem_usage(map_of(mapped)), 2u * PAGE_SIZE);
	// 513 * 8 is 4104 bytes, 8 more than a 4096-byte page holds, so the elements take two pages
	// beside the header's.
	EXPECT_EQ(map_of(big)->ops->map_mem_usage(map_of(big)), 3u * PAGE_SIZE);
	// The element area of a mappable array starts its second page.
	EXPECT_EQ((unsigned long)array_of(mapped)->ptrs % PAGE_SIZE, 0u);
	for (long fd : {plain, percpu, mapped, big})
		close_fd((int)fd);
}

TEST_F(array_map, global_data_access)
{
	long fd = create(BPF_MAP_TYPE_ARRAY, 12, 1);
	struct bpf_map *map = map_of(fd);
	u64 base = (unsigned long)array_of(fd)->ptrs, addr = 0;
	// Offset 11 is the last byte of the 12-byte value and 12 the first one past it. The address
	// returned is the start of the value, without the offset added.
	EXPECT_EQ(map->ops->map_direct_value_addr(map, &addr, 11), 0);
	EXPECT_EQ(addr, base);
	EXPECT_EQ(map->ops->map_direct_value_addr(map, &addr, 12), -EINVAL);
	u32 off = 99;
	EXPECT_EQ(map->ops->map_direct_value_meta(map, base + 5, &off), 0);
	EXPECT_EQ(off, 5u);
	// The reverse direction is bounded by the rounded element size of 16 and not by the value
	// size: 15 is accepted, 16 is outside.
	EXPECT_EQ(map->ops->map_direct_value_meta(map, base + 15, &off), 0);
	EXPECT_EQ(off, 15u);
	EXPECT_EQ(map->ops->map_direct_value_meta(map, base + 16, &off), -ENOENT);
	EXPECT_EQ(map->ops->map_direct_value_meta(map, base - 1, &off), -ENOENT);
	// Direct access works only for an array of a single entry, so with two both operations give
	// -ENOTSUPP.
	long two = create(BPF_MAP_TYPE_ARRAY, 12, 2);
	EXPECT_EQ(map_of(two)->ops->map_direct_value_addr(map_of(two), &addr, 0), -ENOTSUPP);
	EXPECT_EQ(map_of(two)->ops->map_direct_value_meta(map_of(two), base, &off), -ENOTSUPP);
	close_fd((int)fd);
	close_fd((int)two);
}

// for_each's callback: counts calls, checks the key, stops at ctx->stop.
struct walk_ctx {
	struct bpf_map *map;
	u32 calls, stop;
	bool keys_ok;
};
// Takes five u64 arguments as a BPF callback does, with pointers passed as integers. The key must
// equal the number of calls so far, so a skipped or repeated index clears keys_ok for the rest of
// the walk.
u64 walk_cb(u64 map, u64 key, u64 value, u64 ctx, u64)
{
	auto *c = (walk_ctx *)(unsigned long)ctx;
	u32 k = *(u32 *)(unsigned long)key;
	c->keys_ok = c->keys_ok && k == c->calls && (struct bpf_map *)(unsigned long)map == c->map &&
		     (void *)(unsigned long)value == c->map->ops->map_lookup_elem(c->map, &k);
	c->calls++;
	// A result of 1 ends the walk, and the call that returns it is already counted: stop at 2
	// makes three calls.
	return k == c->stop;
}

TEST_F(array_map, for_each_visits_in_order_until_told_to_stop)
{
	for (u32 type : {BPF_MAP_TYPE_ARRAY, BPF_MAP_TYPE_PERCPU_ARRAY}) {
		long fd = create(type, 8, 5);
		struct bpf_map *map = map_of(fd);
		// A stop of 99 is beyond the five elements, so this walk runs to the end.
		walk_ctx c = {map, 0, 99, true};
		// Nonzero flags are refused before the first callback, as the call count of 0 confirms.
		EXPECT_EQ(map->ops->map_for_each_callback(map, (void *)walk_cb, &c, 1), -EINVAL);
		EXPECT_EQ(c.calls, 0u);
		EXPECT_EQ(map->ops->map_for_each_callback(map, (void *)walk_cb, &c, 0), 5);
		EXPECT_TRUE(c.keys_ok);
		c = {map, 0, 0, true};
		EXPECT_EQ(map->ops->map_for_each_callback(map, (void *)walk_cb, &c, 0), 1);
		c = {map, 0, 2, true};
		EXPECT_EQ(map->ops->map_for_each_callback(map, (void *)walk_cb, &c, 0), 3);
		EXPECT_TRUE(c.keys_ok);
		close_fd((int)fd);
	}
}

// ---- Inline lookups ----

using kbpf::raw;

std::vector<struct bpf_insn> generated(struct bpf_map *map)
{
	// Sixteen slots are enough for the longest sequence compared here, ten instructions. If
	// generation fails the result is empty, so the comparison with the expected sequence fails
	// too.
	std::vector<struct bpf_insn> buf(16);
	int n = map->ops->map_gen_lookup(map, buf.data());
	EXPECT_GT(n, 0);
	buf.resize(n > 0 ? (size_t)n : 0);
	return buf;
}

bool same_bytes(const std::vector<struct bpf_insn> &a, const std::vector<struct bpf_insn> &b)
{
	// The length is compared first, so memcmp does not read past the shorter vector.
	return a.size() == b.size() && !memcmp(a.data(), b.data(), a.size() * sizeof(a[0]));
}

// Runs the lookup sequence with R1 = map and R2 pointing at key: R0.
u64 run_lookup(struct bpf_map *map, u32 key)
{
	kbpf::prog p;
	// The key goes to the stack at R10 - 4, since the sequence loads it through R2. The cast keeps
	// the bits: 0xffffffff is stored as -1 and read back unsigned.
	p.push_back(raw(BPF_ST | BPF_MEM | BPF_W, BPF_REG_10, 0, -4, (s32)key));
	kbpf::ld64(p, BPF_REG_1, (unsigned long)map);
	p.push_back(kbpf::mov64_reg(BPF_REG_2, BPF_REG_10));
	p.push_back(kbpf::alu64_imm(BPF_ADD, BPF_REG_2, -4));
	for (auto &i : generated(map))
		p.push_back(i);
	// The exit has to follow directly: the sequence's closing jump skips its last instruction, the
	// one that sets R0 to 0, and lands here with the element's address.
	p.push_back(kbpf::exit_insn());
	return kbpf::run(p);
}

TEST_F(array_map, inline_lookup_sequences)
{
	const s32 area = (s32)__builtin_offsetof(struct bpf_array, ptrs);
	// Without the bypass: a bounds jump over 4, then the index mask.
	keep_caps({CAP_BPF});
	long masked = create(BPF_MAP_TYPE_ARRAY, 8, 5);
	// R1 moves to the element area and R0 takes the index. An index of 5 or more jumps over four
	// instructions to the last one, which returns 0. Otherwise it is masked, shifted left by 3 for
	// 8-byte elements and added: index 4 gives byte 32.
	std::vector<struct bpf_insn> want = {
		raw(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, 0, area),
		raw(BPF_LDX | BPF_MEM | BPF_W, 0, 2, 0, 0),
		raw(BPF_JMP | BPF_JGE | BPF_K, 0, 0, 4, 5),
		raw(BPF_ALU | BPF_AND | BPF_K, 0, 0, 0, 7),
		raw(BPF_ALU64 | BPF_LSH | BPF_K, 0, 0, 0, 3),
		raw(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1, 0, 0),
		raw(BPF_JMP | BPF_JA, 0, 0, 1, 0),
		raw(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
	};
	EXPECT_TRUE(same_bytes(generated(map_of(masked)), want));
	// The bytes themselves: offset and immediate big-endian on every build.
	std::vector<struct bpf_insn> g = generated(map_of(masked));
	// Opcode 0x35, registers 0, offset 4 and immediate 5, each multi-byte field with its high byte
	// first.
	const u8 jge[8] = {0x35, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05};
	EXPECT_EQ(memcmp(&g[2], jge, 8), 0);
	// Destination register 1 sits in the high nibble of the second byte, hence 0x10. The check
	// takes the area offset to fit in one byte.
	const u8 add[8] = {0x07, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, (u8)area};
	EXPECT_EQ(memcmp(&g[0], add, 8), 0);
	// The next array is to be made with the bypass, so the original credentials return now.
	// Clearing saved_cred keeps TearDown from reverting a second time.
	revert_creds(saved_cred);
	saved_cred = nullptr;

	// With it: no mask, a jump over 3; a size that is no power of two multiplies.
	long exact = create(BPF_MAP_TYPE_ARRAY, 24, 5);
	// 24 is no power of two, so a multiplication replaces the shift. With the mask gone, the jump
	// to the final instruction passes three instructions instead of four.
	want = {
		raw(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, 0, area),
		raw(BPF_LDX | BPF_MEM | BPF_W, 0, 2, 0, 0),
		raw(BPF_JMP | BPF_JGE | BPF_K, 0, 0, 3, 5),
		raw(BPF_ALU64 | BPF_MUL | BPF_K, 0, 0, 0, 24),
		raw(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1, 0, 0),
		raw(BPF_JMP | BPF_JA, 0, 0, 1, 0),
		raw(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
	};
	EXPECT_TRUE(same_bytes(generated(map_of(exact)), want));

	for (long fd : {masked, exact}) {
		struct bpf_map *map = map_of(fd);
		// The keys sit around the limits: 4 is the last element, 5 the first refused, 7 still
		// within the mask, 8 beyond it, and 0xffffffff would pass if the comparison were signed.
		// The map's own lookup gives the expected address, or 0.
		for (u32 key : {0u, 3u, 4u, 5u, 7u, 8u, 0xffffffffu}) {
			void *found = map->ops->map_lookup_elem(map, &key);
			EXPECT_EQ(run_lookup(map, key), (u64)(unsigned long)found) << key;
		}
	}
	long inner_template = create(BPF_MAP_TYPE_ARRAY, 8, 5, BPF_F_INNER_MAP);
	std::vector<struct bpf_insn> buf(16);
	// The sequence has the entry count built in as a constant. An array flagged as an inner map
	// generates none and leaves the lookup to the function.
	EXPECT_EQ(map_of(inner_template)->ops->map_gen_lookup(map_of(inner_template), buf.data()), -EOPNOTSUPP);
	for (long fd : {masked, exact, inner_template})
		close_fd((int)fd);
}

TEST_F(array_map, inline_lookup_of_an_array_of_maps)
{
	long example = create(BPF_MAP_TYPE_ARRAY, 8, 2);
	const s32 area = (s32)__builtin_offsetof(struct bpf_array, ptrs);
	// Common ending of both variants: the index is shifted by 2 for 4-byte pointers and the slot
	// is loaded. An empty slot jumps to the last instruction and gives 0; a filled one skips it
	// and keeps the inner map's address.
	std::vector<struct bpf_insn> tail = {
		raw(BPF_ALU64 | BPF_LSH | BPF_K, 0, 0, 0, 2),
		raw(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1, 0, 0),
		raw(BPF_LDX | BPF_MEM | BPF_W, 0, 0, 0, 0),
		raw(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1, 0),
		raw(BPF_JMP | BPF_JA, 0, 0, 1, 0),
		raw(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
	};
	long outer = create(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 3, 0, (int)example);
	ASSERT_GE(outer, 0);
	std::vector<struct bpf_insn> want = {
		raw(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, 0, area),
		raw(BPF_LDX | BPF_MEM | BPF_W, 0, 2, 0, 0),
		raw(BPF_JMP | BPF_JGE | BPF_K, 0, 0, 5, 3),
	};
	want.insert(want.end(), tail.begin(), tail.end());
	EXPECT_TRUE(same_bytes(generated(map_of(outer)), want));
	// Only slot 1 is filled, so the keys below meet an empty slot on either side of it, at 0 and
	// 2, and two indices out of range.
	EXPECT_EQ(store(outer, 1, (u32)example), 0);
	struct bpf_map *map = map_of(outer);
	for (u32 key : {0u, 1u, 2u, 3u, 4u}) {
		void *found = map->ops->map_lookup_elem(map, &key);
		EXPECT_EQ(run_lookup(map, key), (u64)(unsigned long)found) << key;
	}
	EXPECT_EQ(run_lookup(map, 1), (u64)(unsigned long)map_of(example));

	keep_caps({CAP_BPF});
	long masked = create(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 3, 0, (int)example);
	ASSERT_GE(masked, 0);
	// Keeps the first two instructions and replaces the bounds check: the added mask makes its
	// jump 6 instead of 5. Three entries round up to four slots, so the mask is 3.
	want.resize(2);
	want.push_back(raw(BPF_JMP | BPF_JGE | BPF_K, 0, 0, 6, 3));
	want.push_back(raw(BPF_ALU | BPF_AND | BPF_K, 0, 0, 0, 3));
	want.insert(want.end(), tail.begin(), tail.end());
	EXPECT_TRUE(same_bytes(generated(map_of(masked)), want));
	EXPECT_EQ(run_lookup(map_of(masked), 2), 0u);
	for (long fd : {example, outer, masked})
		close_fd((int)fd);
}

// ---- Memory mappings ----

struct array_map_mapping : array_map {
	// The test runs in an address space of its own; the previous one is kept for TearDown.
	struct mm_struct *mm = nullptr, *saved_mm = nullptr;

	void SetUp() override
	{
		array_map::SetUp();
		saved_mm = current->mm;
		mm = mm_struct_alloc();
		ASSERT_NE(mm, nullptr);
		mm->map_base = 0x40000000;
		current->mm = mm;
	}
	void TearDown() override
	{
		host_user_reset();
		// The current task goes back to its old address space before the test's own is dropped, so
		// it does not point at one that may be gone.
		current->mm = saved_mm;
		mmput(mm);
		rcu_test_end_grace_period();
		array_map::TearDown();
	}
	// Maps the map's descriptor at HOST_USER_START + 512 KiB: the address or an error.
	long map_at(long fd, unsigned long len, unsigned long prot, unsigned long pgoff = 0)
	{
		struct file *f = fget((unsigned int)fd);
		unsigned long populate;
		// mmap_lock is held for writing while the address space changes, here and in unmap(). The
		// result is the fixed address or a negative error.
		down_write(&mm->mmap_lock);
		unsigned long r = mm_do_mmap(f, HOST_USER_START + 0x80000, len, prot, MAP_SHARED | MAP_FIXED, 0,
					     pgoff, &populate);
		up_write(&mm->mmap_lock);
		fput(f);
		return (long)r;
	}
	void unmap(unsigned long len)
	{
		down_write(&mm->mmap_lock);
		EXPECT_EQ(mmap_munmap_range(mm, HOST_USER_START + 0x80000, len, false), 0);
		up_write(&mm->mmap_lock);
	}
};

TEST_F(array_map_mapping, elements_are_shared_with_the_mapping)
{
	// Created before user memory follows the page tables.
	long fd = create(BPF_MAP_TYPE_ARRAY, 8, 3, BPF_F_MMAPABLE);
	long plain = create(BPF_MAP_TYPE_ARRAY, 8, 3);
	ASSERT_GE(fd, 0);
	struct bpf_map *map = map_of(fd);
	host_user_soft_mmu(true);

	EXPECT_EQ(map_at(plain, PAGE_SIZE, PROT_READ), -EINVAL) << "not mappable";
	// Three 8-byte elements fill 24 bytes, one page. Both a second page and a page offset of 1
	// would reach beyond that.
	EXPECT_EQ(map_at(fd, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE), -EINVAL) << "past the elements";
	EXPECT_EQ(map_at(fd, PAGE_SIZE, PROT_READ, 1), -EINVAL) << "an offset past them";
	long addr = map_at(fd, PAGE_SIZE, PROT_READ | PROT_WRITE);
	ASSERT_EQ(addr, (long)(HOST_USER_START + 0x80000));
	struct vm_area_struct *vma = vma_lookup(mm, (unsigned long)addr);
	ASSERT_NE(vma, nullptr);
	// The mapping may not be enlarged later, which would go around the length check made here, and
	// it is left out of core dumps.
	EXPECT_EQ(vma->vm_flags & (VM_DONTEXPAND | VM_DONTDUMP), VM_DONTEXPAND | VM_DONTDUMP);
	// A writable mapping counts as an active writer from here until it is unmapped.
	EXPECT_TRUE(bpf_map_write_active(map));

	// Element i at byte i * 8, both ways.
	u64 v = 0x1122334455667788ULL;
	ASSERT_EQ(copy_to_user((void __user *)(addr + 8), &v, 8), 0u);
	u32 key = 1;
	// Written through the mapping at byte 8 and read by the map's own lookup as element 1; the
	// update of element 2 then travels the other way.
	EXPECT_EQ(memcmp(map->ops->map_lookup_elem(map, &key), &v, 8), 0);
	key = 2;
	u64 w = 0xa5a5a5a5deadbeefULL;
	ASSERT_EQ(map->ops->map_update_elem(map, &key, &w, 0), 0);
	u64 seen = 0;
	ASSERT_EQ(copy_from_user(&seen, (const void __user *)(addr + 16), 8), 0u);
	EXPECT_EQ(seen, w);
	unmap(PAGE_SIZE);
	EXPECT_FALSE(bpf_map_write_active(map));
	host_user_soft_mmu(false);
	close_fd((int)fd);
	close_fd((int)plain);
}

TEST_F(array_map_mapping, writable_mappings_of_frozen_or_read_only_arrays)
{
	long fd = create(BPF_MAP_TYPE_ARRAY, 8, 3, BPF_F_MMAPABLE);
	long ro = create(BPF_MAP_TYPE_ARRAY, 8, 3, BPF_F_MMAPABLE | BPF_F_RDONLY_PROG);
	union bpf_attr a = {};
	a.map_fd = (u32)fd;
	// Frozen while nothing is mapped. The two arrays then refuse a writable mapping with different
	// errors, -EPERM for the frozen one and -EACCES for the one programs may only read, and both
	// still allow a read-only one.
	ASSERT_EQ(bpf(BPF_MAP_FREEZE, a), 0);
	host_user_soft_mmu(true);
	EXPECT_EQ(map_at(fd, PAGE_SIZE, PROT_READ | PROT_WRITE), -EPERM);
	EXPECT_EQ(map_at(ro, PAGE_SIZE, PROT_READ | PROT_WRITE), -EACCES);
	EXPECT_EQ(map_at(ro, PAGE_SIZE, PROT_READ), (long)(HOST_USER_START + 0x80000));
	unmap(PAGE_SIZE);
	EXPECT_EQ(map_at(fd, PAGE_SIZE, PROT_READ), (long)(HOST_USER_START + 0x80000));
	unmap(PAGE_SIZE);
	host_user_soft_mmu(false);
	close_fd((int)fd);
	close_fd((int)ro);
}

// ---- Descriptor arrays ----

struct bpf_prog *test_prog(u32 type, u32 id)
{
	// The shortest program, returning 1. The slot tests look only at its type, id and reference
	// count.
	kbpf::prog p = {kbpf::mov64_imm(0, 1), kbpf::exit_insn()};
	struct bpf_prog *fp = kbpf::make(p);
	fp->type = type;
	fp->aux->id = id;
	// This single reference belongs to the test, which returns it with bpf_prog_put; each filled
	// slot adds one.
	atomic64_set(&fp->aux->refcnt, 1);
	return fp;
}

s64 refs(struct bpf_prog *fp) { return atomic64_read(&fp->aux->refcnt); }

TEST_F(array_map, perf_event_and_cgroup_slots)
{
	long perf = create(BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4);
	long cg = create(BPF_MAP_TYPE_CGROUP_ARRAY, 4, 4);
	int file = open_fd(make("plain"), O_RDWR);
	ASSERT_GE(perf, 0);
	ASSERT_GE(cg, 0);
	EXPECT_EQ(store(perf, 0, (u32)file), -EINVAL) << "no perf events here";
	EXPECT_EQ(store(perf, 0, (u32)perf), -EINVAL);
	EXPECT_LT(store(cg, 0, (u32)file), 0) << "not a cgroup";
	EXPECT_EQ(store(cg, 0, 999), -EBADF);
	// The file is no cgroup either, so -E2BIG shows that the index is checked before the
	// descriptor is looked at.
	EXPECT_EQ(store(cg, 4, (u32)file), -E2BIG);
	EXPECT_EQ(update(cg, 0, std::string((char *)&file, 4), BPF_NOEXIST), -EINVAL);
	for (long fd : {perf, cg}) {
		EXPECT_EQ(id_at(fd, 0), -ENOTSUPP) << "nothing to show";
		// An empty slot and an index out of range are told apart: -ENOENT for the first, -E2BIG
		// for the second.
		EXPECT_EQ(del(fd, 0), -ENOENT);
		EXPECT_EQ(del(fd, 4), -E2BIG);
		struct bpf_map *map = map_of(fd);
		u32 key = 0;
		// The operation returns an error pointer and not null, so the result has to be read with
		// PTR_ERR.
		EXPECT_EQ(PTR_ERR(map->ops->map_lookup_elem(map, &key)), -EOPNOTSUPP);
		EXPECT_EQ(map->ops->map_check_btf(map, nullptr, nullptr, nullptr), -ENOTSUPP);
		close_fd((int)fd);
	}
	close_fd(file);
}

TEST_F(array_map, program_slots_hold_compatible_programs)
{
	struct bpf_prog *a = test_prog(BPF_PROG_TYPE_SOCKET_FILTER, 41);
	struct bpf_prog *b = test_prog(BPF_PROG_TYPE_SOCKET_FILTER, 42);
	struct bpf_prog *other = test_prog(BPF_PROG_TYPE_SK_REUSEPORT, 43);
	test_prog_fds = {{100, a}, {101, b}, {102, other}};
	long fd = create(BPF_MAP_TYPE_PROG_ARRAY, 4, 3);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(store(fd, 0, 100), 0);
	// One reference for the test and one for the slot.
	EXPECT_EQ(refs(a), 2);
	EXPECT_EQ(id_at(fd, 0), 41);
	EXPECT_EQ(id_at(fd, 1), -ENOENT);
	EXPECT_EQ(id_at(fd, 3), -ENOENT);
	// The array took its program type from the first program stored, a socket filter, so one of
	// another type is refused and its slot stays empty.
	EXPECT_EQ(store(fd, 1, 102), -EINVAL) << "the first program set the owner";
	EXPECT_EQ(refs(other), 1) << "its reference went back";
	EXPECT_EQ(id_at(fd, 1), -ENOENT);
	EXPECT_EQ(store(fd, 1, 999), -EBADF);
	EXPECT_EQ(store(fd, 3, 100), -E2BIG);
	EXPECT_EQ(update(fd, 1, std::string("\x65\0\0\0", 4), BPF_EXIST), -EINVAL);
	// Replacing drops the old program.
	EXPECT_EQ(store(fd, 0, 101), 0);
	EXPECT_EQ(id_at(fd, 0), 42);
	// Slot 0 now holds b: a is back to the test's own reference, and b has gained one.
	EXPECT_EQ(refs(a), 1);
	EXPECT_EQ(refs(b), 2);
	struct bpf_map *map = map_of(fd);
	u32 key = 0;
	EXPECT_EQ(PTR_ERR(map->ops->map_lookup_elem(map, &key)), -EOPNOTSUPP) << "programs never see slots";
	EXPECT_EQ(del(fd, 0), 0);
	EXPECT_EQ(refs(b), 1);
	EXPECT_EQ(del(fd, 0), -ENOENT);
	EXPECT_EQ(del(fd, 3), -E2BIG);
	close_fd((int)fd);
	settle();
	// The map is closed before the test drops its own references, so no slot still names a program
	// at that point.
	for (auto *p : {a, b, other})
		bpf_prog_put(p);
}

TEST_F(array_map, last_user_reference_empties_a_program_array_not_an_array_of_maps)
{
	struct bpf_prog *a = test_prog(BPF_PROG_TYPE_SOCKET_FILTER, 7);
	test_prog_fds = {{100, a}};
	long progs = create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4);
	ASSERT_EQ(store(progs, 0, 100), 0);
	ASSERT_EQ(store(progs, 3, 100), 0);
	// The test's own reference plus one for each of the two slots.
	EXPECT_EQ(refs(a), 3);

	long example = create(BPF_MAP_TYPE_ARRAY, 8, 1);
	long maps = create(BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 2, 0, (int)example);
	ASSERT_EQ(store(maps, 1, (u32)example), 0);

	// Programs and links keep plain references; user space drops its last.
	struct bpf_map *pm = map_of(progs), *mm_ = map_of(maps), *inner = map_of(example);
	// These are plain references and not user ones. Closing the descriptors therefore ends the use
	// from user space while both maps stay allocated and can be inspected.
	bpf_map_inc(pm);
	bpf_map_inc(mm_);
	close_fd((int)progs);
	close_fd((int)maps);
	settle();
	EXPECT_EQ(refs(a), 1) << "both slots emptied";
	u32 key = 3;
	auto *slots = container_of(pm, struct bpf_array, map);
	EXPECT_EQ(slots->ptrs[0], nullptr);
	EXPECT_EQ(slots->ptrs[3], nullptr);
	key = 1;
	// The inner map is reached through a slot that is read under RCU, so the lookup runs inside a
	// read section.
	rcu_read_lock();
	EXPECT_EQ(mm_->ops->map_lookup_elem(mm_, &key), inner) << "inner maps stay";
	rcu_read_unlock();
	// One reference is the descriptor of the inner map, the other is slot 1 of the outer one.
	EXPECT_EQ(atomic64_read(&inner->refcnt), 2);
	// The last references go here, so the outer map is freed and gives up its inner map, whose
	// count falls from 2 to 1.
	bpf_map_put(pm);
	bpf_map_put(mm_);
	settle();
	EXPECT_EQ(atomic64_read(&inner->refcnt), 1) << "dropped when the outer map went";
	close_fd((int)example);
	settle();
	bpf_prog_put(a);
}

TEST_F(array_map, tail_call_tracking)
{
	struct bpf_prog *target = test_prog(BPF_PROG_TYPE_SOCKET_FILTER, 9);
	struct bpf_prog *caller = test_prog(BPF_PROG_TYPE_SOCKET_FILTER, 10);
	test_prog_fds = {{100, target}};
	long fd = create(BPF_MAP_TYPE_PROG_ARRAY, 4, 2);
	struct bpf_map *map = map_of(fd);
	// Two descriptors for jumps into the same array: the first for slot 1 and marked stable, the
	// second for slot 0 and not yet stable.
	auto *poke = (struct bpf_jit_poke_descriptor *)kzalloc(2 * sizeof(struct bpf_jit_poke_descriptor), GFP_KERNEL);
	poke[0].tail_call.map = map;
	poke[0].tail_call.key = 1;
	poke[0].tailcall_target_stable = 1;
	poke[1] = poke[0];
	poke[1].tail_call.key = 0;
	poke[1].tailcall_target_stable = 0;
	caller->aux->poke_tab = poke;
	caller->aux->size_poke_tab = 2;
	// Tracking the same program twice adds one entry, so the single untrack further down removes
	// it completely.
	ASSERT_EQ(map->ops->map_poke_track(map, caller->aux), 0);
	ASSERT_EQ(map->ops->map_poke_track(map, caller->aux), 0) << "once per program";

	{
		KlogCapture log;
		EXPECT_EQ(store(fd, 0, 100), 0);
		EXPECT_TRUE(log.joined().empty()) << "no descriptor of slot 0 is stable yet" << log.joined();
	}
	// Both descriptors are stable from here on, so a silent store into slot 1 can only mean that
	// the caller is no longer tracked.
	poke[1].tailcall_target_stable = 1;
	// Untracked (the second track added nothing): no program is looked at.
	map->ops->map_poke_untrack(map, caller->aux);
	{
		KlogCapture log;
		EXPECT_EQ(store(fd, 1, 100), 0);
		EXPECT_TRUE(log.joined().empty()) << log.joined();
	}
	// Tracked again: emptying slot 1 reaches its stable descriptor. Both
	// warnings are reported once per boot: a repeated run sees none.
	static int runs;
	// The counter is static and outlives the test object, so a repeated run in the same process
	// expects no warning where the first one did.
	const bool first = runs++ == 0;
	ASSERT_EQ(map->ops->map_poke_track(map, caller->aux), 0);
	{
		KlogCapture log;
		EXPECT_EQ(del(fd, 1), 0);
		EXPECT_EQ(log.contains("WARNING"), first) << "slot 1's jump would need rewriting";
	}
	EXPECT_EQ(del(fd, 0), 0);
	map->ops->map_poke_untrack(map, caller->aux);
	// Changes outside the lock are a fault, reported once.
	{
		KlogCapture log;
		map->ops->map_poke_run(map, 0, nullptr, nullptr);
		EXPECT_EQ(log.contains("WARNING"), first);
	}
	close_fd((int)fd);
	settle();
	bpf_prog_put(target);
	bpf_prog_put(caller);
}

} // namespace
