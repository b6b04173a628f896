// Special fields of map values and structs: spin locks, timers, kernel
// pointers, list and tree heads and nodes, reference counts. Found by the
// names of member types, recorded sorted by offset, and checked for
// ownership between the structs of one object.
#include <zelvo/btf.h>
#include <zelvo/bpf.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sort.h>
#include <zelvo/bsearch.h>
#include <zelvo/string.h>

// Turns type information into btf_record objects and keeps one for each struct of a btf that
// embeds a special type. btf_parse_fields works in two steps: btf_find_field collects candidates
// into an array on the stack, then each is checked for bounds and overlap and written into the
// record. btf_parse_struct_metas does this for the structs in rising id order and stores the
// results in btf->struct_meta_tab. btf_check_and_fixup_fields links list and tree heads to the
// records of the structs they hold, which it finds by binary search, so it must run after the
// table is complete.
#define BPF_KPTR (BPF_KPTR_UNREF | BPF_KPTR_REF)
#define BPF_GRAPH_ROOT (BPF_LIST_HEAD | BPF_RB_ROOT)
#define BPF_GRAPH_NODE (BPF_LIST_NODE | BPF_RB_NODE)

// The member is not special after all.
#define BTF_FIELD_IGNORE 1

// One find of the first step, kept until btf_parse_fields turns it into a btf_field. type tells
// which union member is filled: kptr for the two pointer kinds, graph_root for list and tree
// heads, neither for the rest.
struct btf_field_info {
	u32 type;
	u32 off;
	union {
		struct {
			u32 type_id;
		} kptr;
		struct {
			// Points into the text of the tag, not at a copy: there is nothing to free, and it is
			// valid only as long as btf is.
			const char *node_name;
			u32 value_btf_id;
		} graph_root;
	};
};

// What a special type must look like: the name alone is not enough, the size must be equal and the
// offset a multiple of align.
struct field_kind {
	u32 type;
	const char *name;
	u32 size;
	u32 align;
	// Set for kinds that may occur once per struct or data section, because the record has a
	// single offset for each of them, such as spin_lock_off.
	bool single;
};

// In the order names are tried.
static const struct field_kind field_kinds[] = {
	{BPF_SPIN_LOCK, "bpf_spin_lock", 4, 4, true}, {BPF_TIMER, "bpf_timer", 16, 8, true},
	{BPF_LIST_HEAD, "bpf_list_head", 16, 8, false}, {BPF_LIST_NODE, "bpf_list_node", 24, 8, false},
	{BPF_RB_ROOT, "bpf_rb_root", 16, 8, false},	{BPF_RB_NODE, "bpf_rb_node", 32, 8, false},
	{BPF_REFCOUNT, "bpf_refcount", 4, 4, true},
};

// Returns the kind as a positive number, 0 for an ordinary member, or -E2BIG for a second field of
// a single kind. The caller's seen_mask must start at 0 and last for the whole walk. align and sz
// are written only when a kind is returned.
static int btf_get_field_type(const char *name, u32 field_mask, u32 *seen_mask, u32 *align, u32 *sz)
{
	for (const struct field_kind &k : field_kinds) {
		if (!(field_mask & k.type) || strcmp(name, k.name))
			continue;
		if (k.single) {
			if (*seen_mask & k.type)
				return -E2BIG;
			*seen_mask |= k.type;
		}
		*align = k.align;
		*sz = k.size;
		return (int)k.type;
	}
	// Any other member may be a tagged pointer: examined by the caller.
	if (field_mask & BPF_KPTR) {
		*align = 8;
		*sz = 8;
		// This kind is provisional: btf_find_kptr reads the tag and stores the final one. Even a
		// plain int gets here when pointers are asked for, and is dropped later because it is no
		// pointer.
		return BPF_KPTR_REF;
	}
	return 0;
}

const char *btf_field_type_name(u32 type)
{
	for (const struct field_kind &k : field_kinds)
		if (k.type == type)
			return k.name;
	return type & BPF_KPTR ? "kptr" : "unknown";
}

// A struct that shares the name but has another size is taken for an ordinary member and skipped,
// not refused.
static int btf_find_struct(const struct btf_type *t, u32 off, u32 sz, u32 field_type, struct btf_field_info *info)
{
	if (!__btf_type_is_struct(t) || t->size != sz)
		return BTF_FIELD_IGNORE;
	info->type = field_type;
	info->off = off;
	return 0;
}

// Walks from the pointer through its tag to the struct. An untagged pointer is ignored, but once a
// tag is seen any mismatch is an error: a second tag, an unknown tag text or a target that is no
// struct.
static int btf_find_kptr(const struct btf *btf, const struct btf_type *t, u32 off, struct btf_field_info *info)
{
	u32 type, res_id;

	// One volatile may stand before the pointer.
	if (btf_type_is_volatile(t))
		t = btf_type_by_id(btf, t->type);
	if (!t || !btf_type_is_ptr(t))
		return BTF_FIELD_IGNORE;
	t = btf_type_by_id(btf, t->type);
	if (!t || !btf_type_is_type_tag(t))
		return BTF_FIELD_IGNORE;
	const struct btf_type *next = btf_type_by_id(btf, t->type);
	if (next && btf_type_is_type_tag(next))
		return -EINVAL;
	const char *tag_value = __btf_name_by_offset(btf, t->name_off);
	if (!strcmp(tag_value, "kptr_untrusted"))
		type = BPF_KPTR_UNREF;
	else if (!strcmp(tag_value, "kptr"))
		type = BPF_KPTR_REF;
	else
		return -EINVAL;
	// res_id becomes the id of the struct itself, behind any modifiers, and is what btf_parse_kptr
	// looks up.
	t = btf_type_skip_modifiers(btf, t->type, &res_id);
	if (!t || !__btf_type_is_struct(t))
		return -EINVAL;
	info->type = type;
	info->off = off;
	info->kptr.type_id = res_id;
	return 0;
}

// The text after key of the first declaration tag on component comp_idx of pt, or null.
static const char *btf_find_decl_tag_value(const struct btf *btf, const struct btf_type *pt, int comp_idx,
					   const char *key)
{
	size_t len = strlen(key);
	u32 n = btf_nr_types(btf);
	// Id 0 is void, so the scan starts at 1. It has to cover the whole btf because a tag refers to
	// its target and the target has no link back.
	for (u32 i = 1; i < n; i++) {
		const struct btf_type *t = btf_type_by_id(btf, i);
		if (!btf_type_is_decl_tag(t) || btf_type_by_id(btf, t->type) != pt)
			continue;
		s32 idx = btf_type_decl_tag(t)->component_idx;
		if (idx != comp_idx && idx != -1)
			continue;
		const char *value = __btf_name_by_offset(btf, t->name_off);
		if (strncmp(value, key, len))
			continue;
		// With the key "contains:" a tag "contains:foo:node" gives "foo:node", still inside the
		// strings of btf.
		return value + len;
	}
	return nullptr;
}

// pt is the type that carries the tag: the struct, with comp_idx as the member number, or a
// variable, with -1. A wrong size only means the member is ignored, while a head without a usable
// tag is an error.
static int btf_find_graph_root(const struct btf *btf, const struct btf_type *pt, const struct btf_type *t,
			       int comp_idx, u32 off, u32 sz, struct btf_field_info *info, u32 head_type)
{
	if (!__btf_type_is_struct(t) || t->size != sz)
		return BTF_FIELD_IGNORE;
	// "contains:<struct>:<node member>" names what the head holds.
	const char *value_type = btf_find_decl_tag_value(btf, pt, comp_idx, "contains:");
	if (!value_type)
		return -EINVAL;
	const char *node_field_name = strchr(value_type, ':');
	if (!node_field_name)
		return -EINVAL;
	// The struct name ends at a colon, not at a terminator, so the lookup needs a copy: "foo:node"
	// gives "foo", and node_field_name then steps over the colon to "node".
	char *name = kstrndup(value_type, (size_t)(node_field_name - value_type), GFP_KERNEL | __GFP_NOWARN);
	if (!name)
		return -ENOMEM;
	s32 id = btf_find_by_name_kind(btf, name, BTF_KIND_STRUCT);
	kfree(name);
	if (id < 0)
		return id;
	node_field_name++;
	if (!*node_field_name)
		return -EINVAL;
	info->type = head_type;
	info->off = off;
	info->graph_root.value_btf_id = (u32)id;
	info->graph_root.node_name = node_field_name;
	return 0;
}

// One candidate by kind: 0 kept, BTF_FIELD_IGNORE, or an error.
static int btf_find_one(const struct btf *btf, const struct btf_type *pt, const struct btf_type *t, int comp_idx,
			u32 field_type, u32 off, u32 sz, struct btf_field_info *info)
{
	switch (field_type) {
	case BPF_SPIN_LOCK:
	case BPF_TIMER:
	case BPF_LIST_NODE:
	case BPF_RB_NODE:
	case BPF_REFCOUNT:
		return btf_find_struct(t, off, sz, field_type, info);
	case BPF_KPTR_UNREF:
	case BPF_KPTR_REF:
		return btf_find_kptr(btf, t, off, info);
	case BPF_LIST_HEAD:
	case BPF_RB_ROOT:
		return btf_find_graph_root(btf, pt, t, comp_idx, off, sz, info, field_type);
	}
	return -EFAULT;
}

// Returns how many entries of info were filled, or an error. The entries follow the order of the
// members.
static int btf_find_struct_field(const struct btf *btf, const struct btf_type *t, u32 field_mask,
				 struct btf_field_info *info, int info_cnt)
{
	const struct btf_member *member = btf_type_member(t);
	u32 seen_mask = 0, align = 0, sz = 0;
	int idx = 0;

	for (u16 i = 0; i < btf_type_vlen(t); i++, member++) {
		const struct btf_type *member_type = btf_type_by_id(btf, member->type);
		if (!member_type)
			return -EINVAL;
		int field_type = btf_get_field_type(__btf_name_by_offset(btf, member_type->name_off), field_mask,
						    &seen_mask, &align, &sz);
		if (field_type == 0)
			continue;
		if (field_type < 0)
			return field_type;
		u32 off = __btf_member_bit_offset(t, member);
		if (off % 8)
			return -EINVAL;
		off /= 8;
		if (off % align)
			continue;
		// With info full, a candidate is still examined, into tmp, because it may yet be ignored.
		// If info_cnt is 2, ordinary members after the second field do no harm, but a third real
		// field gives -E2BIG.
		struct btf_field_info tmp;
		int ret = btf_find_one(btf, t, member_type, i, (u32)field_type, off, sz,
				       idx < info_cnt ? &info[idx] : &tmp);
		if (ret == BTF_FIELD_IGNORE)
			continue;
		if (ret < 0)
			return ret;
		if (idx >= info_cnt)
			return -E2BIG;
		idx++;
	}
	return idx;
}

// The same walk over the variables of a data section. Here the size in the section entry must
// match as well, and the tag is looked up on the variable, which has no components, hence the -1.
static int btf_find_datasec_var(const struct btf *btf, const struct btf_type *t, u32 field_mask,
				struct btf_field_info *info, int info_cnt)
{
	const struct btf_var_secinfo *vsi = btf_type_var_secinfo(t);
	u32 seen_mask = 0, align = 0, sz = 0;
	int idx = 0;

	for (u16 i = 0; i < btf_type_vlen(t); i++, vsi++) {
		const struct btf_type *var = btf_type_by_id(btf, vsi->type);
		const struct btf_type *var_type = var ? btf_type_by_id(btf, var->type) : nullptr;
		if (!var_type)
			return -EINVAL;
		int field_type = btf_get_field_type(__btf_name_by_offset(btf, var_type->name_off), field_mask,
						    &seen_mask, &align, &sz);
		if (field_type == 0)
			continue;
		if (field_type < 0)
			return field_type;
		u32 off = vsi->offset;
		if (vsi->size != sz || off % align)
			continue;
		struct btf_field_info tmp;
		int ret = btf_find_one(btf, var, var_type, -1, (u32)field_type, off, sz,
				       idx < info_cnt ? &info[idx] : &tmp);
		if (ret == BTF_FIELD_IGNORE)
			continue;
		if (ret < 0)
			return ret;
		if (idx >= info_cnt)
			return -E2BIG;
		idx++;
	}
	return idx;
}

static int btf_find_field(const struct btf *btf, const struct btf_type *t, u32 field_mask,
			  struct btf_field_info *info, int info_cnt)
{
	if (__btf_type_is_struct(t))
		return btf_find_struct_field(btf, t, field_mask, info, info_cnt);
	if (btf_type_is_datasec(t))
		return btf_find_datasec_var(btf, t, field_mask, info, info_cnt);
	return -EINVAL;
}

// Expects info from btf_find_kptr, which has checked that type_id names a struct, so t is used
// without a test.
static int btf_parse_kptr(const struct btf *btf, struct btf_field *field, const struct btf_field_info *info)
{
	const struct btf_type *t = btf_type_by_id(btf, info->kptr.type_id);
	struct btf *kbtf = nullptr;
	s32 id = bpf_find_btf_id(__btf_name_by_offset(btf, t->name_off), btf_kind(t), &kbtf);
	struct btf_field_kptr *kptr = btf_field_kptr(field);

	if (id == -ENOENT) {
		// Only this object knows the struct: the field holds objects programs allocate.
		WARN_ON_ONCE(btf_is_kernel(btf));
		// The field stores btf for longer than this call, so it takes a reference of its own.
		btf_get((struct btf *)btf);
		kptr->btf_id = info->kptr.type_id;
		kptr->btf = (struct btf *)btf;
		kptr->module = nullptr;
		kptr->dtor = nullptr;
		return 0;
	}
	if (id < 0)
		return id;
	// A kernel struct needs its destructor, found through the kernel's symbols; there are none.
	btf_put(kbtf);
	return -EINVAL;
}

// Finds the node inside the held struct by member name and stores its byte offset. No reference is
// taken on btf, unlike in btf_parse_kptr, and value_rec is left for btf_check_and_fixup_fields.
static int btf_parse_graph_root(const struct btf *btf, struct btf_field *field, const struct btf_field_info *info,
				const char *node_type_name)
{
	const struct btf_type *t = btf_type_by_id(btf, info->graph_root.value_btf_id);
	const struct btf_member *member = btf_type_member(t), *found = nullptr;

	for (u16 i = 0; i < btf_type_vlen(t); i++, member++) {
		if (strcmp(info->graph_root.node_name, __btf_name_by_offset(btf, member->name_off)))
			continue;
		// The node member must be unambiguous.
		if (found)
			return -EINVAL;
		found = member;
		const struct btf_type *n = btf_type_by_id(btf, member->type);
		if (!n || !__btf_type_is_struct(n) || strcmp(node_type_name, __btf_name_by_offset(btf, n->name_off)))
			return -EINVAL;
		u32 offset = __btf_member_bit_offset(t, member);
		if (offset % 8)
			return -EINVAL;
		offset /= 8;
		// Both node kinds need 8-byte alignment: bit offset 128 is byte 16 and passes, bit offset
		// 96 is byte 12 and fails.
		if (offset % 8)
			return -EINVAL;
		struct btf_field_graph_root *root = btf_field_graph_root(field);
		root->btf = (struct btf *)btf;
		root->value_btf_id = info->graph_root.value_btf_id;
		root->node_offset = offset;
	}
	return found ? 0 : -ENOENT;
}

static int btf_field_cmp(const void *a, const void *b)
{
	const struct btf_field *x = (const struct btf_field *)a, *y = (const struct btf_field *)b;
	// Compared, not subtracted: the difference of two u32 offsets may not fit the int result.
	if (x->offset < y->offset)
		return -1;
	return x->offset > y->offset;
}

// Gives a record that the caller owns, null when there are no special fields, or an error pointer,
// so callers have to tell three results apart.
struct btf_record *btf_parse_fields(const struct btf *btf, const struct btf_type *t, u32 field_mask, u32 value_size)
{
	struct btf_field_info info_arr[BTF_FIELDS_MAX];
	struct btf_record *rec;
	u32 next_off = 0;
	int ret, cnt;

	cnt = ret = btf_find_field(btf, t, field_mask, info_arr, BTF_FIELDS_MAX);
	if (ret < 0)
		return (struct btf_record *)ERR_PTR(ret);
	if (!cnt)
		return nullptr;
	rec = (struct btf_record *)kzalloc(sizeof(*rec) + (size_t)cnt * sizeof(rec->fields[0]),
					   GFP_KERNEL | __GFP_NOWARN);
	if (!rec)
		return (struct btf_record *)ERR_PTR(-ENOMEM);
	// A negative offset means the field is absent. The zeros from kzalloc would not do, since 0 is
	// a valid offset.
	rec->spin_lock_off = -EINVAL;
	rec->timer_off = -EINVAL;
	rec->refcount_off = -EINVAL;
	for (int i = 0; i < cnt; i++) {
		const struct btf_field_info *info = &info_arr[i];
		u32 size = 0;
		for (const struct field_kind &k : field_kinds)
			if (k.type == info->type)
				size = k.size;
		if (info->type & BPF_KPTR)
			size = 8;
		if (info->off + size > value_size) {
			WARN_ONCE(1, "verifier bug off %d size %d\n", info->off, value_size);
			ret = -EFAULT;
			goto end;
		}
		// Fields must come in rising order and not overlap. A list head at 8 sets next_off to 24,
		// so a next field at 16 gives -EEXIST.
		if (info->off < next_off) {
			ret = -EEXIST;
			goto end;
		}
		next_off = info->off + size;

		struct btf_field *field = &rec->fields[i];
		rec->field_mask |= info->type;
		field->offset = info->off;
		field->type = info->type;
		field->size = size;
		switch (info->type) {
		case BPF_SPIN_LOCK:
			rec->spin_lock_off = (s32)info->off;
			break;
		case BPF_TIMER:
			rec->timer_off = (s32)info->off;
			break;
		case BPF_REFCOUNT:
			rec->refcount_off = (s32)info->off;
			break;
		case BPF_KPTR_UNREF:
		case BPF_KPTR_REF:
			ret = btf_parse_kptr(btf, field, info);
			if (ret < 0)
				goto end;
			break;
		case BPF_LIST_HEAD:
			ret = btf_parse_graph_root(btf, field, info, "bpf_list_node");
			if (ret < 0)
				goto end;
			break;
		case BPF_RB_ROOT:
			ret = btf_parse_graph_root(btf, field, info, "bpf_rb_node");
			if (ret < 0)
				goto end;
			break;
		default:
			break;
		}
		// Raised only when the field is complete, so that on an error btf_record_free gets a
		// record that does not count the half-filled one.
		rec->cnt++;
	}
	// Programs may only touch a list or tree under the value's lock.
	if (btf_record_has_field(rec, BPF_GRAPH_ROOT) && rec->spin_lock_off < 0) {
		ret = -EINVAL;
		goto end;
	}
	// A node in both a list and a tree has two owners: it needs a count.
	if ((rec->field_mask & BPF_LIST_NODE) && (rec->field_mask & BPF_RB_NODE) && rec->refcount_off < 0) {
		ret = -EINVAL;
		goto end;
	}
	sort(rec->fields, rec->cnt, sizeof(rec->fields[0]), btf_field_cmp, nullptr);
	return rec;
end:
	btf_record_free(rec);
	return (struct btf_record *)ERR_PTR(ret);
}

// Relies on the entries being sorted by btf_id, which holds because btf_parse_struct_metas appends
// them in rising id order. The result points into the table and must not be used after the table
// is freed.
struct btf_struct_meta *btf_find_struct_meta(const struct btf *btf, u32 btf_id)
{
	struct btf_struct_metas *tab = btf->struct_meta_tab;
	if (!tab)
		return nullptr;
	u32 lo = 0, hi = tab->cnt;
	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;
		if (tab->types[mid].btf_id == btf_id)
			return &tab->types[mid];
		if (tab->types[mid].btf_id < btf_id)
			lo = mid + 1;
		else
			hi = mid;
	}
	return nullptr;
}

// Gives -EFAULT if a held struct has no entry in the table. For ownership, if A holds B and B is a
// node with a head of its own, B may hold only structs without heads; otherwise the result is
// -ELOOP.
int btf_check_and_fixup_fields(const struct btf *btf, struct btf_record *rec)
{
	if (IS_ERR_OR_NULL(rec) || !(rec->field_mask & BPF_GRAPH_ROOT))
		return 0;
	for (u32 i = 0; i < rec->cnt; i++) {
		if (!(rec->fields[i].type & BPF_GRAPH_ROOT))
			continue;
		struct btf_field_graph_root *root = btf_field_graph_root(&rec->fields[i]);
		struct btf_struct_meta *meta = btf_find_struct_meta(btf, root->value_btf_id);
		if (!meta)
			return -EFAULT;
		root->value_rec = meta->record;
		// Ownership is at most root, then root and node, then node: never a cycle.
		if ((rec->field_mask & BPF_GRAPH_NODE) && btf_record_has_field(meta->record, BPF_GRAPH_ROOT))
			return -ELOOP;
	}
	return 0;
}

// Also used on a half-built table: just the first cnt entries are read. Clearing the pointer makes
// a second call do nothing.
void btf_free_struct_meta_tab(struct btf *btf)
{
	struct btf_struct_metas *tab = btf->struct_meta_tab;
	if (!tab)
		return;
	for (u32 i = 0; i < tab->cnt; i++)
		btf_record_free(tab->types[i].record);
	kfree(tab);
	btf->struct_meta_tab = nullptr;
}

static int u32_cmp(const void *a, const void *b)
{
	u32 x = *(const u32 *)a, y = *(const u32 *)b;
	return x < y ? -1 : x > y;
}

int btf_parse_struct_metas(struct bpf_verifier_log *, struct btf *btf)
{
	static const char *const alloc_obj_fields[] = {
		"bpf_spin_lock", "bpf_list_head", "bpf_list_node", "bpf_rb_root", "bpf_rb_node", "bpf_refcount",
	};
	u32 ids[ARRAY_SIZE(alloc_obj_fields)], nr_ids = 0;
	struct btf_struct_metas *tab = nullptr;

	// Names that btf lacks are skipped, and with none found there is no table at all. bpf_timer is
	// not listed, so a struct with only a timer gets no entry.
	for (const char *name : alloc_obj_fields) {
		s32 id = btf_find_by_name_kind(btf, name, BTF_KIND_STRUCT);
		if (id < 0)
			continue;
		ids[nr_ids++] = (u32)id;
	}
	if (!nr_ids)
		return 0;
	// Sorted for the bsearch over member types below.
	sort(ids, nr_ids, sizeof(ids[0]), u32_cmp, nullptr);

	u32 n = btf_nr_types(btf);
	for (u32 i = 1; i < n; i++) {
		const struct btf_type *t = btf_type_by_id(btf, i);
		if (!t)
			return -EINVAL;
		if (!__btf_type_is_struct(t))
			continue;
		cond_resched();
		const struct btf_member *member = btf_type_member(t);
		bool embeds = false;
		// Compares the ids of direct members only; a special type inside another member's struct
		// does not count for the outer one.
		for (u16 j = 0; j < btf_type_vlen(t) && !embeds; j++, member++)
			embeds = bsearch(&member->type, ids, nr_ids, sizeof(ids[0]), u32_cmp) != nullptr;
		if (!embeds)
			continue;
		u32 cnt = tab ? tab->cnt : 0;
		// A failed krealloc leaves the old block in place, so tab is still valid and can be handed
		// over for freeing.
		struct btf_struct_metas *new_tab = (struct btf_struct_metas *)krealloc(
			tab, sizeof(*tab) + (cnt + 1) * sizeof(tab->types[0]), GFP_KERNEL | __GFP_NOWARN);
		if (!new_tab) {
			btf->struct_meta_tab = tab;
			btf_free_struct_meta_tab(btf);
			return -ENOMEM;
		}
		tab = new_tab;
		// The first block comes uninitialised, so the count has to be written before it is raised.
		tab->cnt = cnt;
		struct btf_struct_meta *type = &tab->types[cnt];
		type->btf_id = i;
		// The mask has no pointer kinds, so btf_parse_kptr is not reached and no record in this
		// table holds a reference on the btf that owns it.
		struct btf_record *record = btf_parse_fields(btf, t,
							     BPF_SPIN_LOCK | BPF_LIST_HEAD | BPF_LIST_NODE | BPF_RB_ROOT |
								     BPF_RB_NODE | BPF_REFCOUNT,
							     t->size);
		// Null is an error here: the struct embeds a special type by id, yet no member passed the
		// size and alignment tests. The new entry is not counted yet, so only the earlier records
		// are freed.
		if (IS_ERR_OR_NULL(record)) {
			btf->struct_meta_tab = tab;
			btf_free_struct_meta_tab(btf);
			return IS_ERR(record) ? (int)PTR_ERR(record) : -EFAULT;
		}
		type->record = record;
		tab->cnt++;
	}
	btf->struct_meta_tab = tab;
	if (!tab)
		return 0;
	// A separate pass, because a struct may hold one with a higher id, whose record did not exist
	// when its own was parsed.
	for (u32 i = 0; i < tab->cnt; i++) {
		int err = btf_check_and_fixup_fields(btf, tab->types[i].record);
		if (err) {
			btf_free_struct_meta_tab(btf);
			return err;
		}
	}
	return 0;
}
