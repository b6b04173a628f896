// What a typed pointer reaches: the walk over a struct's members to the
// accessed offset, the access check around it for objects a program
// allocated, the match of one struct against another nested at offset 0,
// and the trusted-member test through "safe" companion structs. The walk
// loops instead of recursing, so nesting costs no stack.
#include <zelvo/btf.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

#define BITS_ROUNDUP_BYTES(bits) (((bits) >> 3) + !!((bits)&7))

// The register flag a type tag on a pointer's target asks for.
static u32 btf_tag_flag(const struct btf *btf, const struct btf_type *target)
{
	if (!target || !btf_type_is_type_tag(target))
		return 0;
	const char *tag = __btf_name_by_offset(btf, target->name_off);
	u32 flag = 0;
	if (!strcmp(tag, "user"))
		flag = MEM_USER;
	if (!strcmp(tag, "percpu"))
		flag = MEM_PERCPU;
	if (!strcmp(tag, "rcu"))
		flag = MEM_RCU;
	return flag;
}

int btf_struct_walk(struct bpf_verifier_log *log, const struct btf *btf, const struct btf_type *t, int off_in,
		    int size_in, u32 *next_btf_id, u32 *flag, const char **field_name)
{
	u32 off = (u32)off_in, size = (u32)size_in;
again:
	if (t && btf_type_is_modifier(t))
		t = btf_type_skip_modifiers(btf, t->type, nullptr);
	if (!t)
		return -EINVAL;
	const char *tname = __btf_name_by_offset(btf, t->name_off);
	if (!btf_type_is_struct(t)) {
		bpf_log(log, "Type '%s' is not a struct\n", tname);
		return -EINVAL;
	}
	u16 vlen = btf_type_vlen(t);
	// Which member of a union holds the value is unknown: what is read through it cannot be trusted.
	if (btf_kind(t) == BTF_KIND_UNION && vlen != 1)
		*flag |= PTR_UNTRUSTED;

	if ((u64)off + size > t->size) {
		// Only a flexible last array can hold bytes past the struct's size.
		if (!vlen)
			goto beyond;
		{
			const struct btf_member *last = btf_type_member(t) + vlen - 1;
			const struct btf_type *mtype = btf_type_skip_modifiers(btf, last->type, nullptr);
			if (!mtype || !btf_type_is_array(mtype) || btf_type_array(mtype)->nelems)
				goto beyond;
			u32 moff = __btf_member_bit_offset(t, last) / 8;
			if (off < moff)
				goto beyond;
			const struct btf_type *elem = btf_type_skip_modifiers(btf, btf_type_array(mtype)->type, nullptr);
			if (elem && btf_type_is_int(elem))
				return WALK_SCALAR;
			// A struct element of no size has no offset within it.
			if (!elem || !btf_type_is_struct(elem) || !elem->size)
				goto beyond;
			off = (off - moff) % elem->size;
			t = elem;
			goto again;
		}
beyond:
		bpf_log(log, "access beyond struct %s at off %u size %u\n", tname, off, size);
		return -EACCES;
	}

	const struct btf_member *member = btf_type_member(t);
	for (u16 i = 0; i < vlen; i++, member++) {
		u32 bit_off = __btf_member_bit_offset(t, member);
		u32 moff = bit_off / 8;
		if ((u64)off + size <= moff)
			break;
		u32 bitfield_size = __btf_member_bitfield_size(t, member);
		if (bitfield_size) {
			if (off <= moff && BITS_ROUNDUP_BYTES(bit_off + bitfield_size) <= (u64)off + size)
				return WALK_SCALAR;
			continue;
		}
		if (off < moff)
			break;
		const char *mname = __btf_name_by_offset(btf, member->name_off);
		u32 mid = member->type, msize = 0, elem_id = 0, total_nelems = 0;
		const struct btf_type *elem_type = nullptr;
		const struct btf_type *mtype = btf_type_by_id(btf, member->type);
		if (mtype)
			mtype = __btf_resolve_size(btf, mtype, &msize, &elem_type, &elem_id, &total_nelems, &mid);
		if (!mtype || IS_ERR(mtype)) {
			bpf_log(log, "field %s doesn't have size\n", mname);
			return -EFAULT;
		}
		u32 mtrue_end = moff + msize;
		if (off >= mtrue_end)
			continue;
		if (btf_type_is_array(mtype)) {
			if (!msize || !total_nelems)
				continue;
			// Any dimension count: one flat run of elements.
			msize /= total_nelems;
			moff += (off - moff) / msize * msize;
			mtype = elem_type;
			mid = elem_id;
		}
		if (btf_type_is_struct(mtype)) {
			if (off == moff) {
				*next_btf_id = mid;
				return WALK_STRUCT;
			}
			off -= moff;
			t = mtype;
			goto again;
		}
		if (btf_type_is_ptr(mtype)) {
			if (msize != size || off != moff) {
				bpf_log(log, "cannot access ptr member %s with moff %u in struct %s with off %u size %u\n",
					mname, moff, tname, off, size);
				return -EACCES;
			}
			u32 tag_flag = btf_tag_flag(btf, btf_type_by_id(btf, mtype->type));
			u32 id = 0;
			const struct btf_type *stype = btf_type_skip_modifiers(btf, mtype->type, &id);
			if (stype && btf_type_is_struct(stype)) {
				*next_btf_id = id;
				*flag |= tag_flag;
				if (field_name)
					*field_name = mname;
				return WALK_PTR;
			}
		}
		// Plain data may be read anywhere inside the member.
		if ((u64)off + size > mtrue_end && !(*flag & PTR_UNTRUSTED)) {
			bpf_log(log, "access beyond the end of member %s (mend:%u) in struct %s with off %u size %u\n", mname,
				mtrue_end, tname, off, size);
			return -EACCES;
		}
		return WALK_SCALAR;
	}
	bpf_log(log, "struct %s doesn't have field at offset %d\n", tname, (int)off);
	return -EINVAL;
}

int btf_struct_access(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off, int size, int,
		      u32 *next_btf_id, u32 *flag, const char **field_name)
{
	const struct btf *btf = reg->btf;
	u32 id = reg->btf_id, tmp_flag = 0;
	bool alloc = reg->type & MEM_ALLOC;

	if (alloc) {
		// The special fields of an object the program allocated are reached through helpers only.
		struct btf_struct_meta *meta = btf_find_struct_meta(btf, id);
		const struct btf_record *rec = meta ? meta->record : nullptr;
		for (u32 i = 0; rec && i < rec->cnt; i++) {
			const struct btf_field *field = &rec->fields[i];
			if ((s64)off < (s64)field->offset + field->size && (s64)field->offset < (s64)off + size) {
				bpf_log(log, "direct access to %s is disallowed\n", btf_field_type_name(field->type));
				return -EACCES;
			}
		}
	}
	const struct btf_type *t = btf_type_by_id(btf, id);
	while (t) {
		int err = btf_struct_walk(log, btf, t, off, size, &id, &tmp_flag, field_name);
		switch (err) {
		case WALK_PTR:
			// A pointer stored in a program's own object is plain data to it.
			if (alloc)
				return SCALAR_VALUE;
			*next_btf_id = id;
			*flag = tmp_flag;
			return PTR_TO_BTF_ID;
		case WALK_SCALAR:
			return SCALAR_VALUE;
		case WALK_STRUCT:
			t = btf_type_by_id(btf, id);
			off = 0;
			break;
		default:
			if (err < 0)
				return err;
			WARN_ONCE(1, "unknown btf_struct_walk return value");
			return -EINVAL;
		}
	}
	return -EINVAL;
}

bool btf_struct_ids_match(struct bpf_verifier_log *log, const struct btf *btf, u32 id, int off,
			  const struct btf *need_btf, u32 need_type_id, bool strict)
{
	if (!off && btf_types_are_same(btf, id, need_btf, need_type_id))
		return true;
	if (strict)
		return false;
	u32 flag = 0;
	for (;;) {
		const struct btf_type *type = btf_type_by_id(btf, id);
		if (!type)
			return false;
		if (btf_struct_walk(log, btf, type, off, 1, &id, &flag, nullptr) != WALK_STRUCT)
			return false;
		if (btf_types_are_same(btf, id, need_btf, need_type_id))
			return true;
		off = 0;
	}
}

bool btf_nested_type_is_trusted(struct bpf_verifier_log *, const struct bpf_reg_state *reg, const char *field_name,
				u32 btf_id, const char *suffix)
{
	const struct btf *btf = reg->btf;
	const struct btf_type *walk_type = btf_type_by_id(btf, reg->btf_id);
	if (!walk_type || !btf_type_is_struct(walk_type))
		return false;
	char safe_tname[64];
	int n = snprintf(safe_tname, sizeof(safe_tname), "%s%s", __btf_name_by_offset(btf, walk_type->name_off), suffix);
	if (n < 0 || (u32)n >= sizeof(safe_tname))
		return false;
	s32 safe_id = btf_find_by_name_kind(btf, safe_tname, btf_kind(walk_type));
	if (safe_id < 0)
		return false;
	const struct btf_type *safe_type = btf_type_by_id(btf, (u32)safe_id);
	if (!safe_type)
		return false;
	const struct btf_member *member = btf_type_member(safe_type);
	for (u16 i = 0; i < btf_type_vlen(safe_type); i++, member++) {
		const struct btf_type *mtype = btf_type_by_id(btf, member->type);
		if (!mtype || !btf_type_is_ptr(mtype))
			continue;
		u32 id = 0;
		btf_type_skip_modifiers(btf, mtype->type, &id);
		if (id == btf_id && !strcmp(field_name, __btf_name_by_offset(btf, member->name_off)))
			return true;
	}
	return false;
}
