// Special fields found in map values and structs: kinds by type name,
// single-instance kinds, alignment, tagged pointers, list and tree heads
// with their "contains:" tags, the limit of ten, overlap and the value's
// end, and the ownership rules between structs of one object.
#include <functional>
#include "support/kbtf.h"
#include "support/kwarn.h"
#include <zelvo/errno.h>

using btfw::writer;

namespace {

constexpr u32 VALUE_MASK = 0x15f, META_MASK = 0x1f1;

// The special types, ids 1-9, and an element struct "elem" (10) holding a list node "node" at 8.
enum { INT = 1, LONG, LOCK, TIMER, HEAD, NODE, ROOT, RBNODE, REFCOUNT, ELEM, FIRST_FREE };

writer specials()
{
	writer w;
	w.int_("int", 4, 32);
	w.int_("long", 8, 64);
	w.struct_("bpf_spin_lock", 4, {{"val", INT, 0}});
	w.struct_("bpf_timer", 16, {{"a", LONG, 0}, {"b", LONG, 64}});
	w.struct_("bpf_list_head", 16, {{"a", LONG, 0}, {"b", LONG, 64}});
	w.struct_("bpf_list_node", 24, {{"a", LONG, 0}, {"b", LONG, 64}, {"c", LONG, 128}});
	w.struct_("bpf_rb_root", 16, {{"a", LONG, 0}, {"b", LONG, 64}});
	w.struct_("bpf_rb_node", 32, {{"a", LONG, 0}, {"b", LONG, 64}, {"c", LONG, 128}, {"d", LONG, 192}});
	w.struct_("bpf_refcount", 4, {{"val", INT, 0}});
	w.struct_("elem", 32, {{"key", INT, 0}, {"node", NODE, 64}});
	return w;
}

struct var_at {
	u32 type;
	u32 offset;
	u32 size;
	const char *tag; // a "contains:" tag on the variable, or null
};

// A data section ".data" of size bytes over one variable per entry: its id.
u32 section(writer &w, u32 size, std::initializer_list<var_at> vs)
{
	std::vector<u32> var_ids;
	for (const var_at &v : vs) {
		u32 id = w.var("v", v.type);
		var_ids.push_back(id);
		if (v.tag)
			w.decl_tag(v.tag, id, -1);
	}
	u32 id = w.nr + 1;
	w.head(w.str(".data"), BTF_KIND_DATASEC, (u32)vs.size(), false, size);
	size_t i = 0;
	for (const var_at &v : vs) {
		w.word(var_ids[i++]);
		w.word(v.offset);
		w.word(v.size);
	}
	EXPECT_EQ(id, w.nr);
	return id;
}

struct btf_fields : btf_test {
	struct btf *loaded(const writer &w)
	{
		long fd = load(w);
		EXPECT_GE(fd, 0) << log_text();
		return fd < 0 ? nullptr : btf_of((int)fd);
	}
	// The record of type id over value_size bytes; its error as a number, 0 for none.
	static long parse(struct btf *b, u32 id, u32 mask, u32 value_size, struct btf_record **out = nullptr)
	{
		struct btf_record *rec = btf_parse_fields(b, btf_type_by_id(b, id), mask, value_size);
		if (IS_ERR(rec))
			return PTR_ERR(rec);
		long cnt = rec ? (long)rec->cnt : 0;
		if (out)
			*out = rec;
		else
			btf_record_free(rec);
		return cnt;
	}
	// A loaded record to patch: the fixture for layouts the loader itself refuses.
	static struct btf_type *mut(struct btf *b, u32 id) { return (struct btf_type *)btf_type_by_id(b, id); }
};

TEST_F(btf_fields, kinds_in_a_data_section)
{
	struct {
		const char *what;
		std::function<u32(writer &)> build;
		long want; // field count, or the error
	} cases[] = {
		{"two locks", [](writer &w) { return section(w, 8, {{LOCK, 0, 4}, {LOCK, 4, 4}}); }, -E2BIG},
		{"two timers", [](writer &w) { return section(w, 32, {{TIMER, 0, 16}, {TIMER, 16, 16}}); }, -E2BIG},
		{"two counts", [](writer &w) { return section(w, 8, {{REFCOUNT, 0, 4}, {REFCOUNT, 4, 4}}); }, -E2BIG},
		{"lock and timer", [](writer &w) { return section(w, 24, {{LOCK, 0, 4}, {TIMER, 8, 16}}); }, 2},
		{"lock at byte 2 ignored", [](writer &w) { return section(w, 8, {{LOCK, 2, 4}}); }, 0},
		{"timer at byte 4 ignored", [](writer &w) { return section(w, 24, {{TIMER, 4, 16}}); }, 0},
		{"entry of another size ignored", [](writer &w) { return section(w, 8, {{LOCK, 0, 8}}); }, 0},
		{"union of the lock's name ignored",
		 [](writer &w) {
			 u32 u = w.nr + 1;
			 w.union_("bpf_spin_lock", 4, {{"val", INT, 0}});
			 return section(w, 4, {{u, 0, 4}});
		 },
		 0},
		{"lock struct of another size ignored",
		 [](writer &w) {
			 u32 s = w.nr + 1;
			 w.struct_("bpf_timer", 8, {{"a", LONG, 0}});
			 return section(w, 8, {{s, 0, 8}});
		 },
		 0},
		{"nodes are not for values", [](writer &w) { return section(w, 24, {{NODE, 0, 24}}); }, 0},
		{"list head", [](writer &w) { return section(w, 24, {{LOCK, 0, 4}, {HEAD, 8, 16, "contains:elem:node"}}); },
		 2},
		{"list head without lock", [](writer &w) { return section(w, 16, {{HEAD, 0, 16, "contains:elem:node"}}); },
		 -EINVAL},
		{"rb root without lock", [](writer &w) { return section(w, 16, {{ROOT, 0, 16, "contains:elem:node"}}); },
		 -EINVAL},
		{"head without tag", [](writer &w) { return section(w, 24, {{LOCK, 0, 4}, {HEAD, 8, 16}}); }, -EINVAL},
		{"tag without node part", [](writer &w) { return section(w, 24, {{LOCK, 0, 4}, {HEAD, 8, 16, "contains:elem"}}); },
		 -EINVAL},
		{"tag with empty node", [](writer &w) { return section(w, 24, {{LOCK, 0, 4}, {HEAD, 8, 16, "contains:elem:"}}); },
		 -EINVAL},
		{"tag of no struct",
		 [](writer &w) { return section(w, 24, {{LOCK, 0, 4}, {HEAD, 8, 16, "contains:nothing:node"}}); }, -ENOENT},
		{"tag of no member", [](writer &w) { return section(w, 24, {{LOCK, 0, 4}, {HEAD, 8, 16, "contains:elem:key2"}}); },
		 -ENOENT},
		// The rb root names the list node member: the wrong node type.
		{"root over a list node",
		 [](writer &w) { return section(w, 24, {{LOCK, 0, 4}, {ROOT, 8, 16, "contains:elem:node"}}); }, -EINVAL},
	};
	for (auto &c : cases) {
		writer w = specials();
		u32 id = c.build(w);
		struct btf *b = loaded(w);
		ASSERT_NE(b, nullptr) << c.what;
		EXPECT_EQ(parse(b, id, VALUE_MASK, btf_type_by_id(b, id)->size), c.want) << c.what;
	}
}

TEST_F(btf_fields, record_contents)
{
	ktest_expect_warning("kernel/bpf/btf_fields.cpp:");
	writer w = specials();
	u32 sec = section(w, 48, {{LOCK, 0, 4}, {REFCOUNT, 4, 4}, {HEAD, 8, 16, "contains:elem:node"}, {TIMER, 24, 16}});
	struct btf *b = loaded(w);
	ASSERT_NE(b, nullptr);
	struct btf_record *rec = nullptr;
	ASSERT_EQ(parse(b, sec, VALUE_MASK, 48, &rec), 4);
	EXPECT_EQ(rec->field_mask, BPF_SPIN_LOCK | BPF_REFCOUNT | BPF_LIST_HEAD | BPF_TIMER);
	EXPECT_EQ(rec->spin_lock_off, 0);
	EXPECT_EQ(rec->refcount_off, 4);
	EXPECT_EQ(rec->timer_off, 24);
	u32 offs[] = {0, 4, 8, 24}, sizes[] = {4, 4, 16, 16};
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(rec->fields[i].offset, offs[i]);
		EXPECT_EQ(rec->fields[i].size, sizes[i]);
	}
	struct btf_field_graph_root *root = btf_field_graph_root(&rec->fields[2]);
	EXPECT_EQ(root->btf, b);
	EXPECT_EQ(root->value_btf_id, (u32)ELEM);
	EXPECT_EQ(root->node_offset, 8u);
	// The element struct's own record is attached by the check.
	EXPECT_EQ(btf_check_and_fixup_fields(b, rec), 0);
	ASSERT_NE(btf_find_struct_meta(b, ELEM), nullptr);
	EXPECT_EQ(root->value_rec, btf_find_struct_meta(b, ELEM)->record);
	EXPECT_EQ(btf_find_struct_meta(b, LOCK), nullptr);
	EXPECT_EQ(btf_record_find(rec, 24, BPF_TIMER), &rec->fields[3]);
	btf_record_free(rec);

	// Without timers in the mask the same section has three fields.
	EXPECT_EQ(parse(b, sec, META_MASK, 48), 3);
	// The value ends before the last field: refused.
	EXPECT_EQ(parse(b, sec, VALUE_MASK, 39), -EFAULT);
	EXPECT_EQ(parse(b, sec, VALUE_MASK, 40), 4);
	// Only structs and data sections hold fields.
	EXPECT_EQ(parse(b, INT, VALUE_MASK, 4), -EINVAL);
	EXPECT_EQ(parse(b, LOCK, VALUE_MASK, 4), 0);
}

TEST_F(btf_fields, limit_of_ten)
{
	for (u32 heads : {9u, 10u}) {
		writer w = specials();
		std::vector<var_at> vs = {{LOCK, 0, 4}};
		for (u32 i = 0; i < heads; i++)
			vs.push_back({HEAD, 8 + 16 * i, 16, "contains:elem:node"});
		u32 size = 8 + 16 * heads;
		u32 id = w.nr + 1;
		// section() takes a list: lay the entries out here.
		std::vector<u32> var_ids;
		for (auto &v : vs) {
			var_ids.push_back(w.var("v", v.type));
			if (v.tag)
				w.decl_tag(v.tag, var_ids.back(), -1);
		}
		id = w.head(w.str(".data"), BTF_KIND_DATASEC, (u32)vs.size(), false, size);
		for (size_t i = 0; i < vs.size(); i++) {
			w.word(var_ids[i]);
			w.word(vs[i].offset);
			w.word(vs[i].size);
		}
		struct btf *b = loaded(w);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(parse(b, id, VALUE_MASK, size), heads == 9 ? 10 : -E2BIG) << heads;
	}
	// The same limit for a struct: a lock and the heads as members.
	for (u32 heads : {9u, 10u}) {
		writer w = specials();
		u32 size = 8 + 16 * heads;
		u32 v = w.head(w.str("v"), BTF_KIND_STRUCT, heads + 1, false, size);
		w.word(w.str("l")), w.word(LOCK), w.word(0);
		static const char *const names[] = {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"};
		for (u32 i = 0; i < heads; i++)
			w.word(w.str(names[i])), w.word(HEAD), w.word((8 + 16 * i) * 8);
		for (u32 i = 0; i < heads; i++)
			w.decl_tag("contains:elem:node", v, (s32)i + 1);
		// The object's own structs are parsed as it loads: ten heads are already too many there.
		if (heads == 10) {
			EXPECT_EQ(load(w), -E2BIG);
			continue;
		}
		struct btf *b = loaded(w);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(parse(b, v, VALUE_MASK, size), 10);
	}
}

TEST_F(btf_fields, tagged_pointers)
{
	// elem *, then pointers through the tags "kptr", "kptr_untrusted" and "other", one behind a volatile.
	writer w = specials();
	u32 plain = w.ptr(ELEM);
	u32 tag_ref = w.type_tag("kptr", ELEM), p_ref = w.ptr(tag_ref);
	u32 tag_unref = w.type_tag("kptr_untrusted", ELEM), p_unref = w.ptr(tag_unref);
	u32 tag_other = w.type_tag("other", ELEM), p_other = w.ptr(tag_other);
	u32 vol = w.volatile_(p_ref);
	u32 tag_int = w.type_tag("kptr", INT), p_int = w.ptr(tag_int);
	u32 s_plain = section(w, 8, {{plain, 0, 8}});
	u32 s_ref = section(w, 8, {{p_ref, 0, 8}});
	u32 s_unref = section(w, 8, {{p_unref, 0, 8}});
	u32 s_other = section(w, 8, {{p_other, 0, 8}});
	u32 s_vol = section(w, 8, {{vol, 0, 8}});
	u32 s_int = section(w, 8, {{p_int, 0, 8}});
	u32 s_odd = section(w, 16, {{p_ref, 4, 8}});
	struct btf *b = loaded(w);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(parse(b, s_plain, VALUE_MASK, 8), 0);
	// The struct is looked up among the kernel's types first; there are none to find.
	EXPECT_EQ(parse(b, s_ref, VALUE_MASK, 8), -EINVAL);
	EXPECT_EQ(parse(b, s_unref, VALUE_MASK, 8), -EINVAL);
	EXPECT_EQ(parse(b, s_vol, VALUE_MASK, 8), -EINVAL);
	EXPECT_EQ(parse(b, s_other, VALUE_MASK, 8), -EINVAL);
	EXPECT_EQ(parse(b, s_int, VALUE_MASK, 8), -EINVAL);
	EXPECT_EQ(parse(b, s_odd, VALUE_MASK, 16), 0);
	// Struct metas do not look for pointers.
	EXPECT_EQ(parse(b, s_ref, META_MASK, 8), 0);
}

TEST_F(btf_fields, patched_layouts)
{
	writer w = specials();
	u32 sec = section(w, 24, {{LOCK, 0, 4}, {TIMER, 8, 16}});
	u32 s = w.struct_("v", 8, {{"l", LOCK, 0}});
	struct btf *b = loaded(w);
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(parse(b, s, META_MASK, 8), 1);
	// Listed out of offset order, the timer lies on the lock.
	((struct btf_var_secinfo *)(mut(b, sec) + 1))[1].offset = 0;
	EXPECT_EQ(parse(b, sec, VALUE_MASK, 24), -EEXIST);
	// A lock member off a byte boundary is refused; off its alignment it is ignored.
	struct btf_member *m = (struct btf_member *)(mut(b, s) + 1);
	m->offset = 4;
	EXPECT_EQ(parse(b, s, META_MASK, 8), -EINVAL);
	m->offset = 16;
	EXPECT_EQ(parse(b, s, META_MASK, 8), 0);
	m->offset = 32;
	EXPECT_EQ(parse(b, s, META_MASK, 8), 1);
}

TEST_F(btf_fields, struct_metas_at_load)
{
	struct {
		const char *what;
		std::function<void(writer &)> build;
		long err;
	} cases[] = {
		{"two locks", [](writer &w) { w.struct_("v", 8, {{"a", LOCK, 0}, {"b", LOCK, 32}}); }, -E2BIG},
		{"two counts", [](writer &w) { w.struct_("v", 8, {{"a", REFCOUNT, 0}, {"b", REFCOUNT, 32}}); }, -E2BIG},
		{"list and rb node without count",
		 [](writer &w) { w.struct_("v", 56, {{"n", NODE, 0}, {"r", RBNODE, 192}}); }, -EINVAL},
		{"list and rb node with count",
		 [](writer &w) { w.struct_("v", 64, {{"n", NODE, 0}, {"r", RBNODE, 192}, {"c", REFCOUNT, 448}}); }, 0},
		{"head without lock",
		 [](writer &w) {
			 u32 v = w.struct_("v", 16, {{"h", HEAD, 0}});
			 w.decl_tag("contains:elem:node", v, 0);
		 },
		 -EINVAL},
		// The lock embedded at byte 2 is ignored, which leaves an embedding struct without fields.
		{"only a misplaced lock", [](writer &w) { w.struct_("v", 8, {{"l", LOCK, 16}}); }, -EFAULT},
		{"unions are not examined", [](writer &w) { w.union_("u", 4, {{"a", LOCK, 0}, {"b", LOCK, 0}}); }, 0},
		// root -> (root and node) -> node is allowed.
		{"three levels",
		 [](writer &w) {
			 u32 a = w.struct_("a", 24, {{"l", LOCK, 0}, {"h", HEAD, 64}});
			 w.decl_tag("contains:b:n", a, 1);
			 u32 bb = w.struct_("b", 48, {{"n", NODE, 0}, {"l", LOCK, 192}, {"h", HEAD, 256}});
			 w.decl_tag("contains:elem:node", bb, 2);
		 },
		 0},
		// root -> node -> root: each owns the other.
		{"ownership cycle",
		 [](writer &w) {
			 u32 a = w.struct_("a", 48, {{"n", NODE, 0}, {"l", LOCK, 192}, {"h", HEAD, 256}});
			 w.decl_tag("contains:b:n", a, 2);
			 u32 bb = w.struct_("b", 48, {{"n", NODE, 0}, {"l", LOCK, 192}, {"h", HEAD, 256}});
			 w.decl_tag("contains:a:n", bb, 2);
		 },
		 -ELOOP},
	};
	for (auto &c : cases) {
		writer w = specials();
		c.build(w);
		long r = load(w);
		if (c.err)
			EXPECT_EQ(r, c.err) << c.what;
		else
			EXPECT_GE(r, 0) << c.what << "\n" << log_text();
		if (r >= 0)
			close_fd((int)r);
	}
	// Every struct that embeds a special type gets its record; the types themselves do not.
	writer w = specials();
	struct btf *b = loaded(w);
	ASSERT_NE(b, nullptr);
	ASSERT_NE(b->struct_meta_tab, nullptr);
	EXPECT_EQ(b->struct_meta_tab->cnt, 1u);
	EXPECT_EQ(b->struct_meta_tab->types[0].btf_id, (u32)ELEM);
}

} // namespace
