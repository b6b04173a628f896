// Loaded type-information objects: ids, descriptors by id, the
// information record, references by descriptor, the lookups by id, name
// and kind, size resolution, and the search of the kernel's own types.
#include "support/kbtf.h"
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>

using btfw::writer;

namespace {

struct btf_objects : btf_test {
	// int, int[3], int[2][3], const int[2][3], pointer to int, a struct and a typedef named "pair", a function.
	static writer sample()
	{
		writer w;
		w.int_("int", 4, 32);		 // 1
		w.array(1, 1, 3);		 // 2
		w.array(2, 1, 2);		 // 3
		w.const_(3);			 // 4
		w.ptr(1);			 // 5
		w.struct_("pair", 8, {{"a", 1, 0}, {"b", 1, 32}}); // 6
		w.typedef_("pair", 6);		 // 7
		w.func_proto(1, {{"x", 1}});	 // 8
		w.func("f", 8);			 // 9
		return w;
	}
	static u32 id_of(int fd)
	{
		struct btf *b = btf_of(fd);
		return b ? b->id : 0;
	}
	static union bpf_attr info_attr(int fd, u32 len)
	{
		union bpf_attr a = {};
		a.info.bpf_fd = (u32)fd;
		a.info.info_len = len;
		a.info.info = uptr(INFO);
		return a;
	}
	static long info(int fd, const struct bpf_btf_info &in, struct bpf_btf_info *out, u32 len = 32)
	{
		put_user_bytes(INFO, std::string((const char *)&in, sizeof(in)));
		long r = bpf(BPF_OBJ_GET_INFO_BY_FD, info_attr(fd, len));
		memcpy(out, get_user_bytes(INFO, sizeof(*out)).data(), sizeof(*out));
		return r;
	}
	static u32 info_len_back()
	{
		bpf_be32 v;
		memcpy(&v, get_user_bytes(ATTR + __builtin_offsetof(union bpf_attr, info.info_len), 4).data(), 4);
		return v;
	}
	static long by_id(u32 id)
	{
		union bpf_attr a = {};
		a.btf_id = id;
		return bpf(BPF_BTF_GET_FD_BY_ID, a);
	}
	static long next_id(u32 start, u32 *next)
	{
		union bpf_attr a = {};
		a.start_id = start;
		long r = bpf(BPF_BTF_GET_NEXT_ID, a);
		bpf_be32 v;
		memcpy(&v, get_user_bytes(ATTR + __builtin_offsetof(union bpf_attr, next_id), 4).data(), 4);
		*next = v;
		return r;
	}
};

TEST_F(btf_objects, ids_descriptors_and_lifetime)
{
	long a = load(sample()), b = load(sample());
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	EXPECT_EQ(id_of((int)a), 1u);
	EXPECT_EQ(id_of((int)b), 2u);
	EXPECT_EQ(fdinfo_text((int)a), "btf_id:\t1\n");
	EXPECT_TRUE(test_bit((unsigned long)a, files_fdtable(current->files)->close_on_exec));
	struct file *f = fget((unsigned int)a);
	EXPECT_TRUE(f->f_mode & FMODE_READ);
	EXPECT_FALSE(f->f_mode & FMODE_WRITE);
	fput(f);

	u32 next = 0;
	EXPECT_EQ(next_id(0, &next), 0);
	EXPECT_EQ(next, 1u);
	EXPECT_EQ(next_id(1, &next), 0);
	EXPECT_EQ(next, 2u);
	EXPECT_EQ(next_id(2, &next), -ENOENT);

	// A second descriptor for the same object.
	long c = by_id(1);
	ASSERT_GE(c, 0);
	EXPECT_EQ(btf_of((int)c), btf_of((int)a));
	EXPECT_EQ(by_id(3), -ENOENT);
	EXPECT_EQ(by_id(0), -ENOENT);

	// A count that reached zero is dying: not handed out even though it is still listed.
	struct btf *obj = btf_of((int)b);
	refcount_set(&obj->refcnt, 0);
	EXPECT_EQ(by_id(2), -ENOENT);
	refcount_set(&obj->refcnt, 1);

	// The last descriptor closed, the id goes.
	EXPECT_EQ(close_fd((int)a), 0);
	settle();
	long d = by_id(1);
	EXPECT_GE(d, 0);
	EXPECT_EQ(close_fd((int)c), 0);
	EXPECT_EQ(close_fd((int)d), 0);
	settle();
	EXPECT_EQ(by_id(1), -ENOENT);
	EXPECT_EQ(next_id(0, &next), 0);
	EXPECT_EQ(next, 2u);
}

TEST_F(btf_objects, by_descriptor)
{
	long fd = load(sample());
	ASSERT_GE(fd, 0);
	struct btf *b = btf_get_by_fd((int)fd);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(refcount_read(&b->refcnt), 2);
	btf_put(b);
	EXPECT_EQ(refcount_read(&b->refcnt), 1);
	EXPECT_EQ(PTR_ERR(btf_get_by_fd(99)), -EBADF);
	int other = open_fd(make("plain"), O_RDONLY);
	EXPECT_EQ(PTR_ERR(btf_get_by_fd(other)), -EINVAL);
	btf_put(nullptr);
}

TEST_F(btf_objects, information)
{
	writer w = sample();
	std::string blob = w.blob();
	long fd = load(blob);
	ASSERT_GE(fd, 0);
	u32 id = id_of((int)fd);

	// The whole record: the blob copied, its size, the id, no name, not the kernel's.
	struct bpf_btf_info in = {}, out;
	in.btf = uptr(OUT);
	in.btf_size = 0x1000;
	put_user_bytes(OUT, std::string(blob.size(), 'x'));
	EXPECT_EQ(info((int)fd, in, &out), 0);
	EXPECT_EQ(get_user_bytes(OUT, blob.size()), blob);
	EXPECT_EQ((u32)out.btf_size, blob.size());
	EXPECT_EQ((u32)out.id, id);
	EXPECT_EQ((u32)out.kernel_btf, 0u);
	EXPECT_EQ((u32)out.name_len, 0u);
	EXPECT_EQ(info_len_back(), 32u);

	// A smaller buffer gets the head of the blob and learns the full size.
	put_user_bytes(OUT, std::string(blob.size(), 'x'));
	in.btf_size = 10;
	EXPECT_EQ(info((int)fd, in, &out), 0);
	EXPECT_EQ(get_user_bytes(OUT, 11), blob.substr(0, 10) + "x");
	EXPECT_EQ((u32)out.btf_size, blob.size());

	// Sixteen bytes: btf, btf_size and id come back, the rest is untouched.
	in.btf_size = 4;
	in.name_len = 0x55555555;
	EXPECT_EQ(info((int)fd, in, &out, 16), 0);
	EXPECT_EQ((u32)out.id, id);
	EXPECT_EQ((u32)out.btf_size, blob.size());
	EXPECT_EQ((u32)out.name_len, 0x55555555u);
	EXPECT_EQ(info_len_back(), 16u);

	// A blob whose header is of odd length comes back as it was given.
	{
		struct btf_header h = w.header();
		h.hdr_len = 25;
		std::string odd = std::string((const char *)&h, sizeof(h)) + '\0' + w.types() + w.strs;
		long ofd = load(odd);
		ASSERT_GE(ofd, 0);
		struct bpf_btf_info oin = {}, oout;
		oin.btf = uptr(OUT);
		oin.btf_size = 0x1000;
		EXPECT_EQ(info((int)ofd, oin, &oout), 0);
		EXPECT_EQ(get_user_bytes(OUT, odd.size()), odd);
		EXPECT_EQ((u32)oout.btf_size, odd.size());
		close_fd((int)ofd);
	}

	// A name buffer and its size go together.
	in = {};
	in.name = uptr(NAME);
	EXPECT_EQ(info((int)fd, in, &out), -EINVAL);
	in = {};
	in.name_len = 8;
	EXPECT_EQ(info((int)fd, in, &out), -EINVAL);
}

TEST_F(btf_objects, name_buffer)
{
	long fd = load(sample());
	ASSERT_GE(fd, 0);
	// Only kernel objects carry names; give this one a name to see the copy.
	memcpy(btf_of((int)fd)->name, "mod", 4);
	struct {
		u32 len;
		long ret;
		std::string got;
	} cases[] = {
		{1, -ENOSPC, std::string("\0yyyy", 5)},
		{3, -ENOSPC, std::string("mo\0yy", 5)},
		{4, 0, std::string("mod\0y", 5)},
		{9, 0, std::string("mod\0y", 5)},
	};
	for (auto &c : cases) {
		put_user_bytes(NAME, "yyyyy");
		struct bpf_btf_info in = {}, out;
		in.name = uptr(NAME);
		in.name_len = c.len;
		EXPECT_EQ(info((int)fd, in, &out), c.ret) << c.len;
		EXPECT_EQ(get_user_bytes(NAME, 5), c.got) << c.len;
		EXPECT_EQ((u32)out.name_len, 3u) << c.len;
		EXPECT_EQ((u32)out.id, id_of((int)fd)) << c.len;
	}
}

TEST_F(btf_objects, lookups_and_sizes)
{
	long fd = load(sample());
	ASSERT_GE(fd, 0);
	struct btf *b = btf_of((int)fd);

	EXPECT_EQ(btf_find_by_name_kind(b, "pair", BTF_KIND_STRUCT), 6);
	EXPECT_EQ(btf_find_by_name_kind(b, "pair", BTF_KIND_TYPEDEF), 7);
	EXPECT_EQ(btf_find_by_name_kind(b, "pair", BTF_KIND_UNION), -ENOENT);
	EXPECT_EQ(btf_find_by_name_kind(b, "pai", BTF_KIND_STRUCT), -ENOENT);
	EXPECT_STREQ(__btf_name_by_offset(b, 0), "(anon)");
	EXPECT_STREQ(__btf_name_by_offset(b, b->hdr.str_len), "(invalid-name-offset)");
	EXPECT_STREQ(btf_type_str(btf_type_by_id(b, 8)), "FUNC_PROTO");

	// int[2][3]: 24 bytes of 6 ints, the outer array returned.
	u32 size = 0, elem_id = 0, nelems = 0, type_id = 99;
	const struct btf_type *elem = nullptr;
	const struct btf_type *t =
		__btf_resolve_size(b, btf_type_by_id(b, 3), &size, &elem, &elem_id, &nelems, &type_id);
	EXPECT_EQ(t, btf_type_by_id(b, 3));
	EXPECT_EQ(size, 24u);
	EXPECT_EQ(nelems, 6u);
	EXPECT_EQ(elem, btf_type_by_id(b, 1));
	EXPECT_EQ(elem_id, 1u);
	EXPECT_EQ(type_id, 99u); // no modifier crossed
	t = __btf_resolve_size(b, btf_type_by_id(b, 4), &size, nullptr, nullptr, nullptr, &type_id);
	EXPECT_EQ(size, 24u);
	EXPECT_EQ(type_id, 3u);
	EXPECT_EQ(btf_resolve_size(b, btf_type_by_id(b, 5), &size), btf_type_by_id(b, 5));
	EXPECT_EQ(size, 4u);
	EXPECT_EQ(PTR_ERR(btf_resolve_size(b, btf_type_by_id(b, 9), &size)), -EINVAL);

	// The sized type of a CONST of an array: the array, its resolved size, its id.
	u32 id = 4;
	size = 0;
	EXPECT_EQ(btf_type_id_size(b, &id, &size), btf_type_by_id(b, 3));
	EXPECT_EQ(id, 3u);
	EXPECT_EQ(size, 24u);
	id = 5;
	EXPECT_EQ(btf_type_id_size(b, &id, &size), btf_type_by_id(b, 5));
	EXPECT_EQ(size, 4u);
	id = 9;
	EXPECT_EQ(btf_type_id_size(b, &id, &size), nullptr);
	EXPECT_EQ(id, 9u);
	id = 0;
	EXPECT_EQ(btf_type_id_size(b, &id, &size), nullptr);

	// Modifiers and pointers followed.
	u32 res = 0;
	EXPECT_EQ(btf_type_skip_modifiers(b, 7, &res), btf_type_by_id(b, 6));
	EXPECT_EQ(res, 6u);
	EXPECT_EQ(btf_type_resolve_ptr(b, 5, &res), btf_type_by_id(b, 1));
	EXPECT_EQ(btf_type_resolve_ptr(b, 1, &res), nullptr);
	EXPECT_EQ(btf_type_resolve_func_ptr(b, 5, &res), nullptr);

	// Members that are plain ints at the expected place.
	const struct btf_type *pair = btf_type_by_id(b, 6);
	const struct btf_member *m = btf_type_member(pair);
	EXPECT_TRUE(btf_member_is_reg_int(b, pair, &m[1], 4, 4));
	EXPECT_FALSE(btf_member_is_reg_int(b, pair, &m[1], 0, 4));
	EXPECT_FALSE(btf_member_is_reg_int(b, pair, &m[1], 4, 8));

	long fd2 = load(sample());
	ASSERT_GE(fd2, 0);
	struct btf *b2 = btf_of((int)fd2);
	EXPECT_TRUE(btf_types_are_same(b, 6, b, 6));
	EXPECT_FALSE(btf_types_are_same(b, 6, b2, 6));
	EXPECT_FALSE(btf_types_are_same(b, 6, b, 7));
}

TEST_F(btf_objects, kernel_types)
{
	struct btf *found = nullptr;
	EXPECT_EQ(bpf_find_btf_id("task_struct", BTF_KIND_STRUCT, &found), -EINVAL);
	EXPECT_EQ(found, nullptr);
	struct {
		const char *name;
		u64 size, flags;
	} cases[] = {
		{"abc", 4, 1},		// flags
		{"", 1, 0},		// no name
		{"abcd", 3, 0},		// not terminated within the size
		{"abc", 4, 0},		// well formed: still no kernel types
	};
	for (auto &c : cases)
		EXPECT_EQ((s64)bpf_btf_find_by_name_kind((u64)(unsigned long)c.name, c.size, BTF_KIND_STRUCT, c.flags, 0),
			  -EINVAL)
			<< c.name << " " << c.size;
}

} // namespace
