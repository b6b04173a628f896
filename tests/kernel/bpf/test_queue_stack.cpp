// Queue and stack maps through bpf() and their operation slots: creation
// checks, a full ring with and without overwrite, pops in each order
// across the ring's wrap, and the commands that have no meaning here.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/ktask.h"
#include <zelvo/bpf.h>
#include <zelvo/file.h>
#include <zelvo/syscalls.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include "support/ksyscall.h"

namespace {

// Runs queue and stack maps through the real bpf() entry. Each helper copies its attributes to
// ATTR and, for a push, the value to VAL in user memory, then issues the syscall, so a result
// comes back either as a return code or as bytes at VAL. Those two offsets are reused by
// successive calls, so a value must be read back before the next push or pop writes over it. Tests
// that need the operation slots themselves go from the descriptor to the kernel map with map_of.
// The expected orders rest on a ring with one slot more than max_entries.
constexpr unsigned long ATTR = 0x1000, KEY = 0x2000, VAL = 0x2100;

struct queue_stack : files_test {
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
	}
	static long bpf(long cmd, const union bpf_attr &attr)
	{
		put_user_bytes(ATTR, std::string((const char *)&attr, sizeof(attr)));
		return ksyscall(sys_bpf, (unsigned long)cmd, HOST_USER_START + ATTR, sizeof(attr));
	}
	static int create(u32 type, u32 max_entries, u32 key_size = 0, u32 value_size = 4, u32 flags = 0)
	{
		union bpf_attr a = {};
		a.map_type = type;
		a.key_size = key_size;
		a.value_size = value_size;
		a.max_entries = max_entries;
		a.map_flags = flags;
		return (int)bpf(BPF_MAP_CREATE, a);
	}
	// The key stays zero, since these maps are created with a key size of 0 and have nothing to
	// look up by.
	static union bpf_attr elem(int fd, u64 flags = 0)
	{
		union bpf_attr a = {};
		a.map_fd = (u32)fd;
		a.value = HOST_USER_START + VAL;
		a.flags = flags;
		return a;
	}
	static long push(int fd, u32 v, u64 flags = 0)
	{
		put_user_bytes(VAL, std::string((const char *)&v, 4));
		return bpf(BPF_MAP_UPDATE_ELEM, elem(fd, flags));
	}
	// Pops through the command: the value, or the error as a negative number.
	static long pop(int fd)
	{
		// Filled with a pattern first, so that a pop that reports success without writing cannot
		// pass off the bytes of an earlier push as its result.
		put_user_bytes(VAL, std::string(4, '\xee'));
		long r = bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, elem(fd));
		if (r)
			return r;
		u32 v;
		memcpy(&v, get_user_bytes(VAL, 4).data(), 4);
		// The u32 widens to a 64-bit long, so even a value with its top bit set stays positive and
		// distinct from an error.
		return v;
	}
	static long peek(int fd)
	{
		long r = bpf(BPF_MAP_LOOKUP_ELEM, elem(fd));
		if (r)
			return r;
		u32 v;
		memcpy(&v, get_user_bytes(VAL, 4).data(), 4);
		return v;
	}
	// The file reference is dropped before returning, so the pointer is good for as long as the
	// descriptor stays open.
	static struct bpf_map *map_of(int fd)
	{
		struct file *f = fget((unsigned int)fd);
		struct bpf_map *map = __bpf_map_get(f);
		fput(f);
		return map;
	}
};

TEST_F(queue_stack, types_are_registered)
{
	EXPECT_EQ(bpf_map_types[BPF_MAP_TYPE_QUEUE], &queue_map_ops);
	EXPECT_EQ(bpf_map_types[BPF_MAP_TYPE_STACK], &stack_map_ops);
}

TEST_F(queue_stack, creation_checks)
{
	// The first row is a valid map, and most others change one property of it. The two program
	// access flags pass one at a time and are refused together. The last row asks for 8388609
	// bytes, one more than the limit of 8 MiB.
	struct {
		u32 max_entries, key_size, value_size, flags;
		long want;
	} cases[] = {
		{2, 0, 4, 0, 0},
		{0, 0, 4, 0, -EINVAL},
		{2, 4, 4, 0, -EINVAL},
		{2, 0, 0, 0, -EINVAL},
		{2, 0, 4, BPF_F_NO_PREALLOC, -EINVAL},
		{2, 0, 4, BPF_F_ZERO_SEED, -EINVAL},
		{2, 0, 4, BPF_F_RDONLY_PROG, 0},
		{2, 0, 4, BPF_F_WRONLY_PROG, 0},
		{2, 0, 4, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG, -EINVAL},
		{1, 0, (8U << 20) + 1, 0, -E2BIG},
	};
	for (u32 type : {BPF_MAP_TYPE_QUEUE, BPF_MAP_TYPE_STACK}) {
		for (auto &c : cases) {
			long fd = create(type, c.max_entries, c.key_size, c.value_size, c.flags);
			if (c.want)
				EXPECT_EQ(fd, c.want) << type << " " << c.max_entries << " " << c.key_size << " "
						      << c.value_size << " " << c.flags;
			else
				EXPECT_GE(fd, 0) << type << " " << c.flags;
			if (fd >= 0)
				close_fd((int)fd);
		}
	}
	// The largest value is allowed by the check (its allocation is another matter).
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_QUEUE;
	a.max_entries = 1;
	a.value_size = 8U << 20;
	// Calling the check directly keeps an 8 MiB allocation out of the result.
	EXPECT_EQ(queue_map_ops.map_alloc_check(&a), 0);
}

TEST_F(queue_stack, full_queue_refuses_or_overwrites_the_oldest)
{
	int fd = create(BPF_MAP_TYPE_QUEUE, 2);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(push(fd, 1), 0);
	EXPECT_EQ(push(fd, 2), 0);
	EXPECT_EQ(push(fd, 3), -E2BIG);
	// BPF_EXIST makes room by dropping the oldest value: 1, 2 becomes 2, 3, which the pops below
	// confirm.
	EXPECT_EQ(push(fd, 3, BPF_EXIST), 0);
	EXPECT_EQ(peek(fd), 2) << "peek leaves the value";
	EXPECT_EQ(pop(fd), 2);
	EXPECT_EQ(pop(fd), 3);
	EXPECT_EQ(pop(fd), -ENOENT);
	EXPECT_EQ(peek(fd), -ENOENT);

	// An empty pop or peek zeroes the caller's buffer.
	struct bpf_map *map = map_of(fd);
	// A non-zero start value shows that the zero found afterwards was written by the failing call.
	u32 v = 0xaaaaaaaa;
	EXPECT_EQ(map->ops->map_pop_elem(map, &v), -ENOENT);
	EXPECT_EQ(v, 0u);
	v = 0xaaaaaaaa;
	EXPECT_EQ(map->ops->map_peek_elem(map, &v), -ENOENT);
	EXPECT_EQ(v, 0u);

	// Many rounds around the ring keep the order.
	for (u32 i = 0; i < 10; i++) {
		// A round moves two places in a ring of three slots, so successive rounds start at
		// different slots and the wrap falls at different points.
		EXPECT_EQ(push(fd, 100 + i), 0);
		EXPECT_EQ(push(fd, 200 + i), 0);
		EXPECT_EQ(pop(fd), 100 + i);
		EXPECT_EQ(pop(fd), 200 + i);
	}
	close_fd(fd);
}

TEST_F(queue_stack, stack_pops_newest_first_across_the_wrap)
{
	int fd = create(BPF_MAP_TYPE_STACK, 2);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(push(fd, 1), 0);
	EXPECT_EQ(push(fd, 2), 0);
	EXPECT_EQ(pop(fd), 2);
	EXPECT_EQ(pop(fd), 1);
	EXPECT_EQ(pop(fd), -ENOENT);

	// Three slots: after 1, 2 and an overwriting 3 the newest sits in the
	// last slot while the next write goes to slot 0.
	EXPECT_EQ(push(fd, 1), 0);
	EXPECT_EQ(push(fd, 2), 0);
	EXPECT_EQ(push(fd, 3), -E2BIG);
	EXPECT_EQ(push(fd, 3, BPF_EXIST), 0);
	// 4 goes to slot 0 and pushes out 2. Popping it must then step back from slot 0 to slot 2,
	// where 3 is; a plain decrement would leave the ring.
	EXPECT_EQ(push(fd, 4, BPF_EXIST), 0);
	EXPECT_EQ(peek(fd), 4);
	EXPECT_EQ(pop(fd), 4);
	EXPECT_EQ(pop(fd), 3);
	EXPECT_EQ(pop(fd), -ENOENT) << "1 and 2 were overwritten";
	close_fd(fd);
}

TEST_F(queue_stack, commands_without_meaning)
{
	int fd = create(BPF_MAP_TYPE_QUEUE, 4);
	ASSERT_GE(fd, 0);
	// There is no key that could already exist, so BPF_NOEXIST has no use here. The last value has
	// a bit above the low 32, which a check on a truncated u32 would miss.
	for (u64 flags : {BPF_NOEXIST, 3ULL, BPF_F_LOCK, 1ULL << 32})
		EXPECT_EQ(push(fd, 1, flags), -EINVAL) << flags;
	EXPECT_EQ(pop(fd), -ENOENT) << "nothing was pushed";
	EXPECT_EQ(bpf(BPF_MAP_LOOKUP_AND_DELETE_ELEM, elem(fd, BPF_F_LOCK)), -EINVAL);
	union bpf_attr a = {};
	a.map_fd = (u32)fd;
	a.next_key = HOST_USER_START + KEY;
	EXPECT_EQ(bpf(BPF_MAP_GET_NEXT_KEY, a), -EINVAL);
	EXPECT_EQ(bpf(BPF_MAP_DELETE_ELEM, a), -EINVAL);

	struct bpf_map *map = map_of(fd);
	// The slots are called without the syscall layer in front: lookup answers with a null pointer,
	// the other two with an error code.
	u32 key = 0, v = 5;
	EXPECT_EQ(map->ops->map_lookup_elem(map, &key), nullptr);
	EXPECT_EQ(map->ops->map_update_elem(map, &key, &v, 0), -EINVAL);
	EXPECT_EQ(map->ops->map_delete_elem(map, &key), -EINVAL);
	close_fd(fd);
}

TEST_F(queue_stack, memory_counts_one_spare_slot)
{
	// The maps are compared in pairs, so the fixed size of the map record cancels out and need not
	// be known here.
	int small = create(BPF_MAP_TYPE_QUEUE, 2, 0, 12);
	int big = create(BPF_MAP_TYPE_STACK, 10, 0, 12);
	int narrow = create(BPF_MAP_TYPE_QUEUE, 2, 0, 4);
	ASSERT_GE(small, 0);
	ASSERT_GE(big, 0);
	ASSERT_GE(narrow, 0);
	u64 a = map_of(small)->ops->map_mem_usage(map_of(small));
	u64 b = map_of(big)->ops->map_mem_usage(map_of(big));
	u64 n = map_of(narrow)->ops->map_mem_usage(map_of(narrow));
	// Ten entries less two are eight values of 12 bytes, 96 in total. Values rounded up to 16
	// bytes would give 128. The spare slot is in both maps and cancels.
	EXPECT_EQ(b - a, 8u * 12);
	EXPECT_EQ(a - n, 3u * 8) << "three slots of 8 more bytes each";
	close_fd(small);
	close_fd(big);
	close_fd(narrow);
}

} // namespace
