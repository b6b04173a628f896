// Relocations of programs compiled against their own copy of the types:
// access strings parsed into specifications, matched against candidate
// types, the relocated values computed and patched into instructions; and
// the driver that finds candidates by essential name, keeps them in two
// small caches shared by all loads and runs the engine on each record.
// The engine allocates nothing: the caller gives it three specifications.
#include <zelvo/bpf_core_relo.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/btf.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/jhash.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <uapi/bpf.h>

// Internal: a poisoning request, never returned to callers.
#define EUCLEAN_POISON 117

// The table is indexed by the relocation kind itself, so its entries must stay in the numeric
// order of the kind constants; a name inserted in the middle would mislabel each later kind in the
// log.
static const char *const core_relo_kind_names[] = {
	"byte_off",	    "byte_sz",	     "field_exists",	"signed",	 "lshift_u64",
	"rshift_u64",	    "local_type_id", "target_type_id",	"type_exists",	 "type_size",
	"enumval_exists", "enumval_value", "type_matches",
};

// The kind is read from the program's own record and can hold any number. Being unsigned, one
// comparison covers the whole range, and a kind past the table gets a fixed text instead of an
// out-of-bounds read.
const char *bpf_core_relo_kind_str(u32 kind)
{
	return kind < ARRAY_SIZE(core_relo_kind_names) ? core_relo_kind_names[kind] : "unknown";
}

// This relies on the field kinds being the lowest values, from the byte offset at 0 up to the
// right shift at 5. A field kind numbered elsewhere would need its own test here.
static bool core_relo_is_field_based(u32 kind) { return kind <= BPF_CORE_FIELD_RSHIFT_U64; }

// The type kinds are listed one by one because they are not contiguous: in the name table above,
// type_matches comes after the two enumerator kinds, so a range test would take those in as well.
static bool core_relo_is_type_based(u32 kind)
{
	return kind == BPF_CORE_TYPE_ID_LOCAL || kind == BPF_CORE_TYPE_ID_TARGET || kind == BPF_CORE_TYPE_EXISTS ||
	       kind == BPF_CORE_TYPE_SIZE || kind == BPF_CORE_TYPE_MATCHES;
}

static bool core_relo_is_enumval_based(u32 kind)
{
	return kind == BPF_CORE_ENUMVAL_EXISTS || kind == BPF_CORE_ENUMVAL_VALUE;
}

static bool str_is_empty(const char *s) { return !s || !*s; }

// Turns a name that can't be looked up into an empty string, so callers can hand the result
// straight to strlen or strcmp. They treat an empty name as an anonymous type or member.
static const char *name_of(const struct btf *btf, u32 off)
{
	const char *s = btf_name_by_offset(btf, off);
	return s ? s : "";
}

// The id of the type finally reached goes to res_id. Callers often pass the address of the very
// variable given as id, which works because id is passed by value, and so their variable moves on
// to the underlying type.
static const struct btf_type *skip_mods_and_typedefs(const struct btf *btf, u32 id, u32 *res_id)
{
	return btf_type_skip_modifiers(btf, id, res_id);
}

// The size of type id, or a negative error.
static s64 resolve_size(const struct btf *btf, u32 id)
{
	const struct btf_type *t = btf_type_by_id(btf, id);
	u32 size = 0;
	if (!t)
		return -EINVAL;
	const struct btf_type *r = btf_resolve_size(btf, t, &size);
	if (IS_ERR(r))
		return PTR_ERR(r);
	// The result is 64 bits wide so that a full 32-bit size and a negative error can't be
	// confused; callers must test for a negative value before narrowing it.
	return size;
}

static bool is_composite(const struct btf_type *t) { return btf_type_is_struct(t); }

// A name up to its "___flavour" suffix: X___Y with neither X nor Y an underscore.
size_t bpf_core_essential_name_len(const char *name)
{
	int n = (int)strlen(name);
	// Scans backwards, so the last suffix is the one cut. For "task_struct___v2" (16 characters)
	// the scan starts at 11, and at 10 it sees "t___v", giving a length of 11. Names shorter than
	// five characters skip the loop and are returned whole.
	for (int i = n - 5; i >= 0; i--) {
		const char *s = name + i;
		if (s[0] != '_' && s[1] == '_' && s[2] == '_' && s[3] == '_' && s[4] != '_')
			return (size_t)i + 1;
	}
	return (size_t)n;
}

// Lengths are compared first, as strncmp over the shorter length alone would accept a mere prefix.
// "file___a" and "file___b" both reduce to 4 characters and are equal; "file" and "files" differ
// in length and are not.
static bool essential_names_equal(const char *a, const char *b)
{
	size_t la = bpf_core_essential_name_len(a), lb = bpf_core_essential_name_len(b);
	return la == lb && !strncmp(a, b, la);
}

// ---- Parsing ----

// A last member array without elements: indexes past its (zero) count are fine.
static bool is_flex_arr(const struct btf *btf, const struct bpf_core_accessor *acc, const struct btf_array *arr)
{
	// The accessor given is the one just before the array index. It has a name only when it stands
	// for a struct member, so an array reached through another index never counts as flexible.
	if (!acc->name || arr->nelems)
		return false;
	const struct btf_type *t = btf_type_by_id(btf, acc->type_id);
	// The member count is tested before 1 is subtracted from it, since zero members would
	// otherwise wrap to a huge index.
	return t && btf_type_vlen(t) && acc->idx == (u32)btf_type_vlen(t) - 1;
}

// bit_offset += idx × size × 8, refused when it leaves 32 bits.
static int add_bits(u32 *bit_offset, u32 idx, s64 size)
{
	// The sum is formed in 64 bits so that it can be compared with the 32-bit limit before it is
	// stored. With an offset of 32 bits, index 2 and size 4, it is 32 + 2 × 4 × 8 = 96 bits. On
	// refusal the offset is left unchanged.
	u64 v = (u64)*bit_offset + (u64)idx * (u64)size * 8;
	if (v > U32_MAX)
		return -EINVAL;
	*bit_offset = (u32)v;
	return 0;
}

// Fills two parallel views of one access string. raw_spec keeps each index as written, while spec
// keeps only the steps that matter for matching: the root index, named members and array elements.
// bit_offset accumulates over all of them. For "1:2" on a 16-byte struct whose member 2 starts at
// bit 64, it is 128 + 64 = 192 bits, or byte 24.
int bpf_core_parse_spec(const char *prog_name, const struct btf *btf, const struct bpf_core_relo *relo,
			struct bpf_core_spec *spec, struct bpf_verifier_log *log)
{
	const char *spec_str = btf_name_by_offset(btf, relo->access_str_off);
	// A leading colon has to be refused here, because the loop below skips a colon before each
	// number and would otherwise accept it in front of the first one.
	if (str_is_empty(spec_str) || *spec_str == ':')
		return -EINVAL;
	// Clearing the whole record matters because the counters and bit_offset are only ever added to
	// below, and a caller may hand in a used one.
	memset(spec, 0, sizeof(*spec));
	spec->btf = btf;
	spec->root_type_id = relo->type_id;
	spec->relo_kind = relo->kind;

	// Type relocations concern the whole type, so the only access string accepted is "0", and the
	// specification is complete with no accessors at all.
	if (core_relo_is_type_based(relo->kind))
		return strcmp(spec_str, "0") ? -EINVAL : 0;

	for (const char *p = spec_str; *p;) {
		if (*p == ':')
			++p;
		int access_idx, parsed_len;
		// A trailing colon leaves an empty rest, for which sscanf doesn't return 1, and so does
		// any text that isn't a number; both end as -EINVAL. %n tells how far to advance.
		if (sscanf(p, "%d%n", &access_idx, &parsed_len) != 1)
			return -EINVAL;
		// The limit is tested before the store, so raw_spec is never written past its end. As spec
		// gains at most one entry per raw index, this bound protects that array too.
		if (spec->raw_len == BPF_CORE_SPEC_MAX_LEN)
			return -E2BIG;
		p += parsed_len;
		spec->raw_spec[spec->raw_len++] = access_idx;
	}
	if (!spec->raw_len)
		return -EINVAL;

	u32 id;
	// From here on, id names the type behind typedefs and qualifiers. Accessors record this
	// stripped id, so later users can read members or enumerators from it directly.
	const struct btf_type *t = skip_mods_and_typedefs(btf, relo->type_id, &id);
	if (!t)
		return -EINVAL;
	// Indexes are unsigned: a negative one is out of range, never an index.
	u32 access_idx = (u32)spec->raw_spec[0];
	struct bpf_core_accessor *acc = &spec->spec[0];
	acc->type_id = id;
	acc->idx = access_idx;
	spec->len++;

	if (core_relo_is_enumval_based(relo->kind)) {
		// An enumerator is reached by exactly one index. A negative index has become a very large
		// unsigned number by now and fails the range test.
		if (!btf_type_is_any_enum(t) || spec->raw_len > 1 || access_idx >= btf_type_vlen(t))
			return -EINVAL;
		// The two enum kinds have records of different layout, so the name must be read through
		// the accessor that fits the kind.
		u32 name_off = btf_type_is_enum(t) ? btf_type_enum(t)[access_idx].name_off
						   : btf_type_enum64(t)[access_idx].name_off;
		acc->name = name_of(btf, name_off);
		return 0;
	}
	if (!core_relo_is_field_based(relo->kind))
		return -EINVAL;
	// The root index of a field access has no element count to be checked against, so a negative
	// one needs a test of its own.
	if (spec->raw_spec[0] < 0)
		return -EINVAL;
	// The first index treats the root pointer as an array of the root type, as in p[1].field, so
	// it moves by whole root types. It is 0 for a plain p->field.
	s64 sz = resolve_size(btf, id);
	if (sz < 0)
		return (int)sz;
	if (add_bits(&spec->bit_offset, access_idx, sz))
		return -EINVAL;

	// Each round starts with id naming the type reached so far and ends with id naming the
	// member's or element's type, which the next index is then applied to.
	for (int i = 1; i < spec->raw_len; i++) {
		t = skip_mods_and_typedefs(btf, id, &id);
		if (!t)
			return -EINVAL;
		access_idx = (u32)spec->raw_spec[i];
		// This slot is only taken when len is raised. After an anonymous member it stays free, and
		// the next index fills it.
		acc = &spec->spec[spec->len];
		if (is_composite(t)) {
			if (access_idx >= btf_type_vlen(t))
				return -EINVAL;
			const struct btf_member *m = btf_type_member(t) + access_idx;
			// Member offsets count from the start of their own struct, so they are added to what
			// the outer steps have gathered. The sum is taken in 64 bits so that an overflow is
			// refused and not wrapped.
			u64 bits = (u64)spec->bit_offset + __btf_member_bit_offset(t, m);
			if (bits > U32_MAX)
				return -EINVAL;
			spec->bit_offset = (u32)bits;
			// An anonymous member keeps its offset but adds no accessor.
			if (m->name_off) {
				const char *name = name_of(btf, m->name_off);
				// The member claims a name but the name can't be read or is empty. It is refused,
				// because later matching finds target members by this name.
				if (!*name)
					return -EINVAL;
				acc->type_id = id;
				acc->idx = access_idx;
				acc->name = name;
				spec->len++;
			}
			id = m->type;
		} else if (btf_type_is_array(t)) {
			const struct btf_array *a = btf_type_array(t);
			// After this, id already names the element type, which is both what the accessor
			// records and what the element size is taken from. a keeps pointing to the array
			// description for the bounds check.
			t = skip_mods_and_typedefs(btf, a->type, &id);
			if (!t)
				return -EINVAL;
			// acc is the slot about to be filled, so acc - 1 is the step that led to the array. It
			// exists because the root accessor was stored before the loop.
			bool flex = is_flex_arr(btf, acc - 1, a);
			if (!flex && access_idx >= a->nelems)
				return -EINVAL;
			acc->type_id = id;
			acc->idx = access_idx;
			// A null name is how the other methods tell an array step from a member step.
			acc->name = nullptr;
			spec->len++;
			sz = resolve_size(btf, id);
			if (sz < 0)
				return (int)sz;
			if (add_bits(&spec->bit_offset, access_idx, sz))
				return -EINVAL;
		} else {
			// There are indexes left, but the type reached is neither composite nor an array, for
			// example an integer or a pointer. A relocation can't follow a pointer, so the access
			// ends in an error.
			bpf_log(log, "prog '%s': relo for [%u] %s (at idx %d) captures type [%d] of unexpected kind %s\n",
				prog_name, relo->type_id, spec_str, i, (int)id, btf_type_str(t));
			return -EINVAL;
		}
	}
	return 0;
}

// ---- Formatting ----

struct fmt_buf {
	// buf is where the next text goes and size the room left there, both moving as text is added.
	// len counts the full text, including what did not fit.
	char *buf;
	size_t size;
	int len;
};

__printf(2, 3) static void append_buf(struct fmt_buf *b, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vsnprintf(b->buf, b->size, fmt, args);
	va_end(args);
	if (r < 0)
		return;
	// vsnprintf returns the length the text would have had, so len grows by that even when it was
	// cut off.
	b->len += r;
	// On truncation the remaining size drops to 0 and later calls write nothing but still count.
	// With 10 bytes left and a text of 12, len grows by 12 while buf moves by 10.
	size_t used = (size_t)r >= b->size ? b->size : (size_t)r;
	b->buf += used;
	b->size -= used;
}

// Writes a readable form of a specification and returns its full untruncated length, or 0 when the
// root type is unknown. It is also called on candidate specifications that failed to match, so it
// must cope with partly filled ones.
int bpf_core_format_spec(char *buf, size_t buf_sz, const struct bpf_core_spec *spec)
{
	struct fmt_buf b = {buf, buf_sz, 0};
	// The early return below writes nothing, so the buffer is made an empty string first; callers
	// print it without looking at the result.
	if (buf_sz)
		buf[0] = '\0';
	u32 type_id = spec->root_type_id;
	const struct btf_type *t = btf_type_by_id(spec->btf, type_id);
	if (!t)
		return 0;
	const char *s = name_of(spec->btf, t->name_off);
	append_buf(&b, "<%s> [%u] %s %s", bpf_core_relo_kind_str(spec->relo_kind), type_id, btf_type_str(t),
		   *s ? s : "<anon>");
	if (core_relo_is_type_based(spec->relo_kind))
		return b.len;
	if (core_relo_is_enumval_based(spec->relo_kind)) {
		// The root may be a typedef of an enum, so its enumerators are looked up on the underlying
		// type, while the line above has printed the root as it stands.
		t = skip_mods_and_typedefs(spec->btf, type_id, nullptr);
		// Only an enumerator that the access index really reaches is named.
		if (!t || !btf_type_is_any_enum(t) || !spec->raw_len || (u32)spec->raw_spec[0] >= btf_type_vlen(t))
			return b.len;
		u32 idx = (u32)spec->raw_spec[0];
		if (btf_type_is_enum(t)) {
			const struct btf_enum *e = btf_type_enum(t) + idx;
			// The kind flag of an enum marks its values as signed. Without this choice, -1 would
			// print as 4294967295.
			if (btf_type_kflag(t))
				append_buf(&b, "::%s = %d", name_of(spec->btf, e->name_off), (int)e->val);
			else
				append_buf(&b, "::%s = %u", name_of(spec->btf, e->name_off), (u32)e->val);
		} else {
			const struct btf_enum64 *e = btf_type_enum64(t) + idx;
			u64 v = (u64)e->val_hi32 << 32 | e->val_lo32;
			if (btf_type_kflag(t))
				append_buf(&b, "::%s = %lld", name_of(spec->btf, e->name_off), (long long)v);
			else
				append_buf(&b, "::%s = %llu", name_of(spec->btf, e->name_off), (unsigned long long)v);
		}
		return b.len;
	}
	if (core_relo_is_field_based(spec->relo_kind)) {
		for (int i = 0; i < spec->len; i++) {
			// A root index of 0 is left out, as it adds nothing: the text reads ".field" and not
			// "[0].field". Other array steps always appear, even with index 0.
			if (spec->spec[i].name)
				append_buf(&b, ".%s", spec->spec[i].name);
			else if (i > 0 || spec->spec[i].idx > 0)
				append_buf(&b, "[%u]", spec->spec[i].idx);
		}
		append_buf(&b, " (");
		for (int i = 0; i < spec->raw_len; i++)
			append_buf(&b, "%s%d", i == 0 ? "" : ":", spec->raw_spec[i]);
		// Fields that don't start on a byte show the remaining bits after a dot: bit offset 35
		// prints as 4.3.
		if (spec->bit_offset % 8)
			append_buf(&b, " @ offset %u.%u)", spec->bit_offset / 8, spec->bit_offset % 8);
		else
			append_buf(&b, " @ offset %u)", spec->bit_offset / 8);
	}
	return b.len;
}

// ---- Compatibility and matching ----

static bool btf_kind_core_compat(const struct btf_type *a, const struct btf_type *b)
{
	u8 ka = btf_kind(a), kb = btf_kind(b);
	if (ka == kb)
		return true;
	// The two enum kinds differ only in the width of their values, so a program built with one may
	// meet the other in the target.
	return (ka == BTF_KIND_ENUM && kb == BTF_KIND_ENUM64) || (ka == BTF_KIND_ENUM64 && kb == BTF_KIND_ENUM);
}

// Decides whether a target field may stand in for a local one: 1 for yes, 0 for no, negative on
// broken type data. It is looser than a type match, since the sizes of integers and the contents
// of structs are not compared.
static int bpf_core_fields_are_compat(const struct btf *local_btf, u32 local_id, const struct btf *targ_btf,
				      u32 targ_id)
{
	// Arrays are followed to their elements by looping, not by recursion. The bound stops type
	// data that refers to itself, which then ends in the error after the loop.
	for (int depth = 0; depth < MAX_RESOLVE_DEPTH; depth++) {
		const struct btf_type *lt = skip_mods_and_typedefs(local_btf, local_id, &local_id);
		const struct btf_type *tt = skip_mods_and_typedefs(targ_btf, targ_id, &targ_id);
		if (!lt || !tt)
			return -EINVAL;
		// Any struct or union goes with any other. The members actually used are checked by the
		// next steps of the access, so nothing more is needed here.
		if (is_composite(lt) && is_composite(tt))
			return 1;
		if (!btf_kind_core_compat(lt, tt))
			return 0;
		switch (btf_kind(lt)) {
		case BTF_KIND_PTR:
		case BTF_KIND_FLOAT:
			return 1;
		case BTF_KIND_FWD:
		case BTF_KIND_ENUM:
		case BTF_KIND_ENUM64: {
			const char *ln = name_of(local_btf, lt->name_off), *tn = name_of(targ_btf, tt->name_off);
			// An unnamed enum or forward declaration on either side is accepted, as there is
			// nothing to compare. Named ones must agree apart from their flavour suffix.
			return !bpf_core_essential_name_len(ln) || !bpf_core_essential_name_len(tn) ||
			       essential_names_equal(ln, tn);
		}
		case BTF_KIND_INT:
			// Integers are compatible whatever their width or sign. Only those that start at a bit
			// offset within their storage are refused.
			return !btf_int_offset(lt) && !btf_int_offset(tt);
		case BTF_KIND_ARRAY:
			local_id = btf_type_array(lt)->type;
			targ_id = btf_type_array(tt)->type;
			continue;
		default:
			return 0;
		}
	}
	return -EINVAL;
}

// Looks for the local member's name in the target type and, when found, extends spec and gives the
// member's type in next_targ_id. Returns 1 when found and compatible, 0 when not, or an error.
static int bpf_core_match_member(const struct btf *local_btf, const struct bpf_core_accessor *local_acc,
				 const struct btf *targ_btf, u32 targ_id, struct bpf_core_spec *spec, u32 *next_targ_id)
{
	const struct btf_type *local_type = btf_type_by_id(local_btf, local_acc->type_id);
	const struct btf_member *local_member = btf_type_member(local_type) + local_acc->idx;
	const char *local_name = name_of(local_btf, local_member->name_off);
	const struct btf_type *targ_type = skip_mods_and_typedefs(targ_btf, targ_id, &targ_id);
	if (!targ_type)
		return -EINVAL;
	if (!is_composite(targ_type))
		return 0;
	const struct btf_member *m = btf_type_member(targ_type);
	for (u16 i = 0; i < btf_type_vlen(targ_type); i++, m++) {
		if (spec->raw_len == BPF_CORE_SPEC_MAX_LEN)
			return -E2BIG;
		u32 bit_offset = __btf_member_bit_offset(targ_type, m);
		// Each member is entered in spec before it is known to be the right one, so that a search
		// inside an anonymous member continues from the correct offset and path.
		spec->bit_offset += bit_offset;
		spec->raw_spec[spec->raw_len++] = i;
		const char *targ_name = name_of(targ_btf, m->name_off);
		if (!*targ_name) {
			// An anonymous struct or union: its members are searched as this one's.
			int found = bpf_core_match_member(local_btf, local_acc, targ_btf, m->type, spec, next_targ_id);
			// Both a hit and an error end the search at once. Only 0 goes on with the following
			// members.
			if (found)
				return found;
		} else if (!strcmp(local_name, targ_name)) {
			// Only named members get an accessor, just as in parsing, so the local and target
			// accessor lists stay in step. The raw path may be longer on the target, where the
			// field can sit inside an anonymous struct.
			struct bpf_core_accessor *targ_acc = &spec->spec[spec->len++];
			targ_acc->type_id = targ_id;
			targ_acc->idx = i;
			targ_acc->name = targ_name;
			*next_targ_id = m->type;
			// The name has decided which member it is, so an incompatible type ends the search in
			// this struct and the accessor is removed again.
			int found = bpf_core_fields_are_compat(local_btf, local_member->type, targ_btf, m->type);
			if (!found)
				spec->len--;
			return found;
		}
		// This member was not the one, so its own offset and index are taken back before the next
		// is tried; otherwise the offsets of skipped members would add up.
		spec->bit_offset -= bit_offset;
		spec->raw_len--;
	}
	return 0;
}

// The compatibility test for whole types compares kinds and ignores names and members. Pointers,
// arrays and return types are followed in the loop; only parameters recurse, and level limits how
// far.
static int __bpf_core_types_are_compat(const struct btf *local_btf, u32 local_id, const struct btf *targ_btf,
				       u32 targ_id, int level)
{
	const struct btf_type *lt = btf_type_by_id(local_btf, local_id);
	const struct btf_type *tt = btf_type_by_id(targ_btf, targ_id);
	if (!lt || !tt)
		return -EINVAL;
	// The kinds are compared once before typedefs are stripped, so a typedef as the root matches
	// only another typedef, even where both lead to the same type.
	if (!btf_kind_core_compat(lt, tt))
		return 0;
	for (int depth = 0; depth < MAX_RESOLVE_DEPTH; depth++) {
		lt = skip_mods_and_typedefs(local_btf, local_id, &local_id);
		tt = skip_mods_and_typedefs(targ_btf, targ_id, &targ_id);
		if (!lt || !tt)
			return -EINVAL;
		if (!btf_kind_core_compat(lt, tt))
			return 0;
		switch (btf_kind(lt)) {
		case BTF_KIND_UNKN:
		case BTF_KIND_STRUCT:
		case BTF_KIND_UNION:
		case BTF_KIND_ENUM:
		case BTF_KIND_FWD:
		case BTF_KIND_ENUM64:
			return 1;
		case BTF_KIND_INT:
			return !btf_int_offset(lt) && !btf_int_offset(tt);
		case BTF_KIND_PTR:
			local_id = lt->type;
			targ_id = tt->type;
			continue;
		case BTF_KIND_ARRAY:
			local_id = btf_type_array(lt)->type;
			targ_id = btf_type_array(tt)->type;
			continue;
		case BTF_KIND_FUNC_PROTO: {
			u16 n = btf_type_vlen(lt);
			if (n != btf_type_vlen(tt))
				return 0;
			const struct btf_param *lp = btf_params(lt), *tp = btf_params(tt);
			for (u16 i = 0; i < n; i++, lp++, tp++) {
				// Starting from level 2, a prototype's parameters are checked at level 1 and the
				// parameters of a prototype found there at level 0. A prototype with parameters at
				// level 0 is an error, which bounds the kernel stack used.
				if (level <= 0)
					return -EINVAL;
				u32 lid, tid;
				skip_mods_and_typedefs(local_btf, lp->type, &lid);
				skip_mods_and_typedefs(targ_btf, tp->type, &tid);
				int err = __bpf_core_types_are_compat(local_btf, lid, targ_btf, tid, level - 1);
				if (err <= 0)
					return err;
			}
			// The return type is checked last, by going round the loop with it. A void return has
			// kind UNKN and so matches only void.
			skip_mods_and_typedefs(local_btf, lt->type, &local_id);
			skip_mods_and_typedefs(targ_btf, tt->type, &targ_id);
			continue;
		}
		default:
			return 0;
		}
	}
	return -EINVAL;
}

int bpf_core_types_are_compat(const struct btf *local_btf, u32 local_id, const struct btf *targ_btf, u32 targ_id)
{
	return __bpf_core_types_are_compat(local_btf, local_id, targ_btf, targ_id, 2);
}

// A nameless type or member matches only a nameless one. Where both have names, flavour suffixes
// are ignored.
static bool bpf_core_names_match(const struct btf *local_btf, u32 local_off, const struct btf *targ_btf,
				 u32 targ_off)
{
	const char *ln = name_of(local_btf, local_off), *tn = name_of(targ_btf, targ_off);
	if (!*tn)
		return !*ln;
	return essential_names_equal(ln, tn);
}

static int bpf_core_enums_match(const struct btf *local_btf, const struct btf_type *lt, const struct btf *targ_btf,
				const struct btf_type *tt)
{
	u16 ln = btf_type_vlen(lt), tn = btf_type_vlen(tt);
	// A local enum with more enumerators than the target can't have them all present, so it is
	// refused before the nested search.
	if (lt->size != tt->size || ln > tn)
		return 0;
	for (u16 i = 0; i < ln; i++) {
		u32 loff = btf_type_is_enum(lt) ? btf_type_enum(lt)[i].name_off : btf_type_enum64(lt)[i].name_off;
		bool matched = false;
		// Order and values are not compared. A target may add or renumber enumerators, as long as
		// each local name still occurs.
		for (u16 j = 0; j < tn && !matched; j++) {
			u32 toff = btf_type_is_enum(tt) ? btf_type_enum(tt)[j].name_off : btf_type_enum64(tt)[j].name_off;
			matched = bpf_core_names_match(local_btf, loff, targ_btf, toff);
		}
		if (!matched)
			return 0;
	}
	return 1;
}

static int __bpf_core_types_match(const struct btf *local_btf, u32 local_id, const struct btf *targ_btf, u32 targ_id,
				  bool behind_ptr, int level);

// Each local member needs a target member of matching name and type, in any position, while extra
// target members do no harm. Offsets are ignored, since the field relocations deal with moved
// members.
static int bpf_core_composites_match(const struct btf *local_btf, const struct btf_type *lt,
				     const struct btf *targ_btf, const struct btf_type *tt, bool behind_ptr, int level)
{
	u16 ln = btf_type_vlen(lt), tn = btf_type_vlen(tt);
	if (ln > tn)
		return 0;
	const struct btf_member *lm = btf_type_member(lt);
	for (u16 i = 0; i < ln; i++, lm++) {
		const struct btf_member *tm = btf_type_member(tt);
		bool matched = false;
		for (u16 j = 0; j < tn; j++, tm++) {
			if (!bpf_core_names_match(local_btf, lm->name_off, targ_btf, tm->name_off))
				continue;
			int err = __bpf_core_types_match(local_btf, lm->type, targ_btf, tm->type, behind_ptr, level - 1);
			if (err < 0)
				return err;
			// A name match whose type differs isn't final. Members without a name all match each
			// other by name, so the search goes on to the next one.
			if (err > 0) {
				matched = true;
				break;
			}
		}
		if (!matched)
			return 0;
	}
	return 1;
}

// The strict counterpart of the compatibility test: names, integer sizes and signs, array lengths
// and members have to agree as well. It calls the composite check, which calls it back with a
// lower level.
static int __bpf_core_types_match(const struct btf *local_btf, u32 local_id, const struct btf *targ_btf, u32 targ_id,
				  bool behind_ptr, int level)
{
	// Levels start at 2, so the members of the root struct are compared at level 1, and a struct
	// embedded by value among them would need level 0 for its own members, which ends in -EINVAL
	// unless it has none.
	if (level <= 0)
		return -EINVAL;
	for (int depth = 0; depth < MAX_RESOLVE_DEPTH; depth++) {
		const struct btf_type *lt = skip_mods_and_typedefs(local_btf, local_id, &local_id);
		const struct btf_type *tt = skip_mods_and_typedefs(targ_btf, targ_id, &targ_id);
		if (!lt || !tt)
			return -EINVAL;
		// Names are compared after typedefs are stripped, so the name of a typedef itself plays no
		// part here.
		if (!bpf_core_names_match(local_btf, lt->name_off, targ_btf, tt->name_off))
			return 0;
		u8 lk = btf_kind(lt), tk = btf_kind(tt);
		switch (lk) {
		case BTF_KIND_UNKN:
			return lk == tk;
		case BTF_KIND_FWD: {
			bool lf = btf_type_kflag(lt);
			if (behind_ptr) {
				if (lk == tk)
					return lf == btf_type_kflag(tt);
				// The flag of a forward declaration tells union (1) from struct (0).
				return (tk == BTF_KIND_STRUCT && !lf) || (tk == BTF_KIND_UNION && lf);
			}
			return lk == tk && lf == btf_type_kflag(tt);
		}
		case BTF_KIND_ENUM:
		case BTF_KIND_ENUM64:
			if (!btf_type_is_any_enum(tt))
				return 0;
			return bpf_core_enums_match(local_btf, lt, targ_btf, tt);
		case BTF_KIND_STRUCT:
		case BTF_KIND_UNION:
			// Behind a pointer a struct is judged by name and kind alone. This ends the descent,
			// without which types that point to each other would be followed in circles.
			if (behind_ptr) {
				if (lk == tk)
					return 1;
				if (tk != BTF_KIND_FWD)
					return 0;
				return (lk == BTF_KIND_UNION) == btf_type_kflag(tt);
			}
			if (lk != tk)
				return 0;
			return bpf_core_composites_match(local_btf, lt, targ_btf, tt, behind_ptr, level);
		case BTF_KIND_INT:
			return lk == tk && lt->size == tt->size &&
			       !!(btf_int_encoding(lt) & BTF_INT_SIGNED) == !!(btf_int_encoding(tt) & BTF_INT_SIGNED);
		case BTF_KIND_PTR:
			if (lk != tk)
				return 0;
			// Once set, this stays set for the rest of the descent, including the parameters of a
			// prototype reached through the pointer.
			behind_ptr = true;
			local_id = lt->type;
			targ_id = tt->type;
			continue;
		case BTF_KIND_ARRAY:
			if (lk != tk || btf_type_array(lt)->nelems != btf_type_array(tt)->nelems)
				return 0;
			local_id = btf_type_array(lt)->type;
			targ_id = btf_type_array(tt)->type;
			continue;
		case BTF_KIND_FUNC_PROTO: {
			if (lk != tk || btf_type_vlen(lt) != btf_type_vlen(tt))
				return 0;
			const struct btf_param *lp = btf_params(lt), *tp = btf_params(tt);
			for (u16 i = 0; i < btf_type_vlen(lt); i++, lp++, tp++) {
				int err = __bpf_core_types_match(local_btf, lp->type, targ_btf, tp->type, behind_ptr,
								 level - 1);
				if (err <= 0)
					return err;
			}
			local_id = lt->type;
			targ_id = tt->type;
			continue;
		}
		default:
			return 0;
		}
	}
	return -EINVAL;
}

int bpf_core_types_match(const struct btf *local_btf, u32 local_id, const struct btf *targ_btf, u32 targ_id)
{
	// The root itself is not behind a pointer, so its members are compared.
	return __bpf_core_types_match(local_btf, local_id, targ_btf, targ_id, false, 2);
}

// Tries one candidate type. It returns 1 on a match with targ_spec describing the same access in
// the target's layout, 0 when the candidate doesn't fit, or an error that ends the whole
// relocation.
static int bpf_core_spec_match(const struct bpf_core_spec *local_spec, const struct btf *targ_btf, u32 targ_id,
			       struct bpf_core_spec *targ_spec)
{
	memset(targ_spec, 0, sizeof(*targ_spec));
	targ_spec->btf = targ_btf;
	targ_spec->root_type_id = targ_id;
	targ_spec->relo_kind = local_spec->relo_kind;

	if (core_relo_is_type_based(local_spec->relo_kind)) {
		if (local_spec->relo_kind == BPF_CORE_TYPE_MATCHES)
			return bpf_core_types_match(local_spec->btf, local_spec->root_type_id, targ_btf, targ_id);
		return bpf_core_types_are_compat(local_spec->btf, local_spec->root_type_id, targ_btf, targ_id);
	}
	const struct bpf_core_accessor *local_acc = &local_spec->spec[0];
	struct bpf_core_accessor *targ_acc = &targ_spec->spec[0];

	if (core_relo_is_enumval_based(local_spec->relo_kind)) {
		const struct btf_type *tt = skip_mods_and_typedefs(targ_btf, targ_id, &targ_id);
		if (!tt || !btf_type_is_any_enum(tt))
			return 0;
		// The enumerator is found by name, flavour apart, and not by position or value, because
		// either may differ in the target.
		for (u16 i = 0; i < btf_type_vlen(tt); i++) {
			u32 off = btf_type_is_enum(tt) ? btf_type_enum(tt)[i].name_off : btf_type_enum64(tt)[i].name_off;
			const char *targ_name = name_of(targ_btf, off);
			if (!essential_names_equal(local_acc->name, targ_name))
				continue;
			targ_acc->type_id = targ_id;
			targ_acc->idx = i;
			targ_acc->name = targ_name;
			targ_spec->len++;
			targ_spec->raw_spec[targ_spec->raw_len++] = (int)i;
			return 1;
		}
		return 0;
	}
	if (!core_relo_is_field_based(local_spec->relo_kind))
		return -EINVAL;

	// Walks the local accessors and rebuilds the path in the target, with targ_id holding the type
	// reached. For a member at byte 8 locally and byte 16 in the target, targ_spec ends with a bit
	// offset of 128.
	for (int i = 0; i < local_spec->len; i++, local_acc++, targ_acc++) {
		const struct btf_type *tt = skip_mods_and_typedefs(targ_btf, targ_id, &targ_id);
		if (!tt)
			return -EINVAL;
		if (local_acc->name) {
			// The call raises the target's accessor count by one on success, which keeps targ_acc
			// pointing at the next free slot when the loop moves both pointers on.
			int matched = bpf_core_match_member(local_spec->btf, local_acc, targ_btf, targ_id, targ_spec, &targ_id);
			if (matched <= 0)
				return matched;
			continue;
		}
		// The root accessor indexes an implicit array of the root type itself.
		if (i > 0) {
			if (!btf_type_is_array(tt))
				return 0;
			const struct btf_array *a = btf_type_array(tt);
			// The target's array may be shorter than the local one. An index beyond it means that
			// this candidate lacks the element, which is a mismatch and not an error.
			if (!is_flex_arr(targ_btf, targ_acc - 1, a) && local_acc->idx >= a->nelems)
				return 0;
			if (!skip_mods_and_typedefs(targ_btf, a->type, &targ_id))
				return -EINVAL;
		}
		if (targ_spec->raw_len == BPF_CORE_SPEC_MAX_LEN)
			return -E2BIG;
		targ_acc->type_id = targ_id;
		targ_acc->idx = local_acc->idx;
		targ_acc->name = nullptr;
		targ_spec->len++;
		targ_spec->raw_spec[targ_spec->raw_len++] = (int)local_acc->idx;
		// The target's element size is used and not the local one, so index 3 of an array whose
		// elements grew from 4 to 8 bytes moves from byte 12 to byte 24.
		s64 sz = resolve_size(targ_btf, targ_id);
		if (sz < 0)
			return (int)sz;
		if (add_bits(&targ_spec->bit_offset, local_acc->idx, sz))
			return -EINVAL;
	}
	return 1;
}

// ---- Values ----

static int bpf_core_calc_field_relo(struct bpf_verifier_log *log, const char *prog_name,
				    const struct bpf_core_relo *relo, const struct bpf_core_spec *spec, u64 *val,
				    u32 *field_sz, u32 *type_id, bool *validate)
{
	*field_sz = 0;
	// Existence is the one field question that has an answer without a target, so it is settled
	// before a missing specification asks for poisoning.
	if (relo->kind == BPF_CORE_FIELD_EXISTS) {
		*val = spec ? 1 : 0;
		return 0;
	}
	if (!spec)
		return -EUCLEAN_POISON;
	// The last accessor decides the result: its name tells a member from an array element, while
	// bit_offset already covers the whole path.
	const struct bpf_core_accessor *acc = &spec->spec[spec->len - 1];
	const struct btf_type *t = btf_type_by_id(spec->btf, acc->type_id);
	if (!t)
		return -EINVAL;
	if (!acc->name) {
		if (relo->kind == BPF_CORE_FIELD_BYTE_OFFSET) {
			*val = spec->bit_offset / 8;
			// The element size is reported beside the offset, so the patching can adjust the width
			// of the load or store when it differs between the two sides.
			s64 sz = resolve_size(spec->btf, acc->type_id);
			if (sz < 0)
				return -EINVAL;
			*field_sz = (u32)sz;
			*type_id = acc->type_id;
		} else if (relo->kind == BPF_CORE_FIELD_BYTE_SIZE) {
			s64 sz = resolve_size(spec->btf, acc->type_id);
			if (sz < 0)
				return -EINVAL;
			*val = (u64)sz;
		} else {
			// Signedness and shifts are worked out from a struct member, and an array element has
			// no member record to read them from.
			bpf_log(log, "prog '%s': relo %d at insn #%d can't be applied to array access\n", prog_name,
				(int)relo->kind, (int)(relo->insn_off / 8));
			return -EINVAL;
		}
		if (validate)
			*validate = true;
		return 0;
	}
	const struct btf_member *m = btf_type_member(t) + acc->idx;
	u32 field_type_id;
	const struct btf_type *mt = skip_mods_and_typedefs(spec->btf, m->type, &field_type_id);
	if (!mt)
		return -EINVAL;
	u32 bit_off = spec->bit_offset, bit_sz = __btf_member_bitfield_size(t, m), byte_sz, byte_off;
	bool bitfield = bit_sz > 0;
	if (bitfield) {
		byte_sz = mt->size;
		// A bitfield's type without a size gives no load to widen.
		if (!byte_sz)
			return -EINVAL;
		// Rounds the byte that holds the first bit down to a multiple of the load size. A field at
		// bit 70 with a 4-byte type starts in byte 8, so the load begins at byte 8.
		byte_off = bit_off / 8 / byte_sz * byte_sz;
		// The smallest load that holds the whole field.
		while (bit_off + bit_sz - byte_off * 8 > byte_sz * 8) {
			// Doubling stops at 8 bytes, the widest load there is. A 4-bit field at bit 30 of a
			// 4-byte type spans 34 bits and gets one 8-byte load, but at bit 62 it crosses even
			// the 8-byte boundary and fails.
			if (byte_sz >= 8) {
				bpf_log(log, "prog '%s': relo %d at insn #%d can't be satisfied for bitfield\n", prog_name,
					(int)relo->kind, (int)(relo->insn_off / 8));
				return -E2BIG;
			}
			byte_sz *= 2;
			byte_off = bit_off / 8 / byte_sz * byte_sz;
		}
	} else {
		s64 sz = resolve_size(spec->btf, field_type_id);
		if (sz < 0)
			return -EINVAL;
		byte_sz = (u32)sz;
		byte_off = spec->bit_offset / 8;
		bit_sz = byte_sz * 8;
	}
	// A bitfield's offset and size depend on how the compiler chose to load it: not checked.
	if (validate)
		*validate = !bitfield;
	switch (relo->kind) {
	case BPF_CORE_FIELD_BYTE_OFFSET:
		*val = byte_off;
		// For a bitfield the size stays 0, so patching leaves the width of the instruction as it
		// was.
		if (!bitfield) {
			*field_sz = byte_sz;
			*type_id = field_type_id;
		}
		break;
	case BPF_CORE_FIELD_BYTE_SIZE:
		*val = byte_sz;
		break;
	case BPF_CORE_FIELD_SIGNED:
		*val = (btf_type_is_any_enum(mt) && btf_type_kflag(mt)) ||
		       (btf_type_is_int(mt) && (btf_int_encoding(mt) & BTF_INT_SIGNED));
		// Signedness doesn't depend on how the field is loaded, so it is checked for bitfields as
		// well, overriding the choice above.
		if (validate)
			*validate = true;
		break;
	case BPF_CORE_FIELD_LSHIFT_U64:
		// Big-endian: the field's first bit is the load's most significant.
		*val = (u64)(8 - byte_sz) * 8 + (bit_off - byte_off * 8);
		break;
	// With the left shift this isolates the field in a 64-bit register. A 5-bit field at bit 3 of
	// a 1-byte load gets 56 + 3 = 59 to the left, then 64 - 5 = 59 to the right.
	case BPF_CORE_FIELD_RSHIFT_U64:
		*val = 64 - bit_sz;
		if (validate)
			*validate = true;
		break;
	default:
		return -EOPNOTSUPP;
	}
	return 0;
}

static int bpf_core_calc_type_relo(const struct bpf_core_relo *relo, const struct bpf_core_spec *spec, u64 *val,
				   bool *validate)
{
	// A missing type gives 0 and not poisoning, so a program can test the size or existence of a
	// type at run time and take another path.
	if (!spec) {
		*val = 0;
		return 0;
	}
	switch (relo->kind) {
	case BPF_CORE_TYPE_ID_TARGET:
		*val = spec->root_type_id;
		// The id in the instruction may not agree with the local type's id, so a difference there
		// is not treated as an error.
		if (validate)
			*validate = false;
		break;
	case BPF_CORE_TYPE_EXISTS:
	case BPF_CORE_TYPE_MATCHES:
		*val = 1;
		break;
	case BPF_CORE_TYPE_SIZE: {
		s64 sz = resolve_size(spec->btf, spec->root_type_id);
		if (sz < 0)
			return -EINVAL;
		*val = (u64)sz;
		break;
	}
	default:
		return -EOPNOTSUPP;
	}
	return 0;
}

static int bpf_core_calc_enumval_relo(const struct bpf_core_relo *relo, const struct bpf_core_spec *spec, u64 *val)
{
	switch (relo->kind) {
	case BPF_CORE_ENUMVAL_EXISTS:
		*val = spec ? 1 : 0;
		return 0;
	case BPF_CORE_ENUMVAL_VALUE: {
		if (!spec)
			return -EUCLEAN_POISON;
		const struct btf_type *t = btf_type_by_id(spec->btf, spec->spec[0].type_id);
		u32 idx = spec->spec[0].idx;
		if (!t || !btf_type_is_any_enum(t) || idx >= btf_type_vlen(t))
			return -EINVAL;
		// A 32-bit value is sign-extended, the way the patching reads an ALU immediate. An
		// enumerator of -1 becomes all ones and equals the extended immediate of -1.
		if (btf_type_is_enum(t)) {
			*val = (u64)(s64)(s32)btf_type_enum(t)[idx].val;
		} else {
			const struct btf_enum64 *e = btf_type_enum64(t) + idx;
			*val = (u64)e->val_hi32 << 32 | e->val_lo32;
		}
		return 0;
	}
	default:
		return -EOPNOTSUPP;
	}
}

static bool is_unsigned_int(const struct btf_type *t)
{
	return t && btf_type_is_int(t) && !(btf_int_encoding(t) & BTF_INT_SIGNED);
}

// Computes the value twice with the same rules, from the local specification for what the
// instruction should hold now and from the target for what it should become. A null targ_spec
// means that no candidate matched.
static int bpf_core_calc_relo(struct bpf_verifier_log *log, const char *prog_name, const struct bpf_core_relo *relo,
			      int relo_idx, const struct bpf_core_spec *local_spec,
			      const struct bpf_core_spec *targ_spec, struct bpf_core_relo_res *res)
{
	int err = -EOPNOTSUPP;
	memset(res, 0, sizeof(*res));
	res->validate = true;

	if (core_relo_is_field_based(relo->kind)) {
		err = bpf_core_calc_field_relo(log, prog_name, relo, local_spec, &res->orig_val, &res->orig_sz,
					       &res->orig_type_id, &res->validate);
		if (!err)
			err = bpf_core_calc_field_relo(log, prog_name, relo, targ_spec, &res->new_val, &res->new_sz,
						       &res->new_type_id, nullptr);
		// A load of another size keeps the value only for pointers and unsigned integers.
		if (!err && res->orig_sz != res->new_sz) {
			// Both specifications exist here: without a target, a field relocation either asks for
			// poisoning, which is an error at this point, or is an existence test, whose two sizes
			// are both 0.
			const struct btf_type *ot = btf_type_by_id(local_spec->btf, res->orig_type_id);
			const struct btf_type *nt = btf_type_by_id(targ_spec->btf, res->new_type_id);
			bool ptrs = ot && nt && btf_type_is_ptr(ot) && btf_type_is_ptr(nt);
			// Only a note is made here, because the size matters just to loads and stores. An ALU
			// instruction that takes the same offset as an immediate is still patched.
			if (!ptrs && !(is_unsigned_int(ot) && is_unsigned_int(nt)))
				res->fail_memsz_adjust = true;
		}
	} else if (core_relo_is_type_based(relo->kind)) {
		err = bpf_core_calc_type_relo(relo, local_spec, &res->orig_val, &res->validate);
		if (!err)
			err = bpf_core_calc_type_relo(relo, targ_spec, &res->new_val, nullptr);
	} else if (core_relo_is_enumval_based(relo->kind)) {
		err = bpf_core_calc_enumval_relo(relo, local_spec, &res->orig_val);
		if (!err)
			err = bpf_core_calc_enumval_relo(relo, targ_spec, &res->new_val);
	}
	// Poisoning becomes a success with a flag, so an unmatched field in code that never runs
	// doesn't fail the whole program.
	if (err == -EUCLEAN_POISON) {
		res->poison = true;
		err = 0;
	} else if (err == -EOPNOTSUPP) {
		bpf_log(log, "prog '%s': relo #%d: unrecognized CO-RE relocation %s (%d) at insn #%d\n", prog_name,
			relo_idx, bpf_core_relo_kind_str(relo->kind), (int)relo->kind, (int)(relo->insn_off / 8));
	}
	return err;
}

// Turns one record into a result: parse the local access, try it on each candidate and insist that
// all those that match agree. specs must have room for three specifications, used as the local,
// the current candidate's and the first match's.
int bpf_core_calc_relo_insn(struct bpf_verifier_log *log, const char *prog_name, const struct bpf_core_relo *relo,
			    int relo_idx, const struct btf *local_btf, struct bpf_core_cand_list *cands,
			    struct bpf_core_spec *specs, struct bpf_core_relo_res *targ_res)
{
	struct bpf_core_spec *local_spec = &specs[0], *cand_spec = &specs[1], *targ_spec = &specs[2];
	struct bpf_core_relo_res cand_res;
	char spec_buf[256];
	u32 local_id = relo->type_id;
	const struct btf_type *local_type = btf_type_by_id(local_btf, local_id);
	if (!local_type)
		return -EINVAL;
	const char *local_name = btf_name_by_offset(local_btf, local_type->name_off);
	if (!local_name)
		return -EINVAL;

	int err = bpf_core_parse_spec(prog_name, local_btf, relo, local_spec, log);
	if (err) {
		const char *spec_str = btf_name_by_offset(local_btf, relo->access_str_off);
		bpf_log(log, "prog '%s': relo #%d: parsing [%d] %s %s + %s failed: %d\n", prog_name, relo_idx,
			(int)local_id, btf_type_str(local_type), *local_name ? local_name : "<anon>",
			spec_str ? spec_str : "<?>", err);
		return -EINVAL;
	}
	bpf_core_format_spec(spec_buf, sizeof(spec_buf), local_spec);
	bpf_log(log, "prog '%s': relo #%d: %s\n", prog_name, relo_idx, spec_buf);

	// The local type's own id needs no target.
	if (relo->kind == BPF_CORE_TYPE_ID_LOCAL) {
		memset(targ_res, 0, sizeof(*targ_res));
		// Both values are the local id and the record is otherwise zero, so validation is off and
		// the patching writes the id whatever the instruction held.
		targ_res->orig_val = local_spec->root_type_id;
		targ_res->new_val = local_spec->root_type_id;
		return 0;
	}
	// Candidates are found by name, so a nameless local type has nothing to search with. The local
	// id case above has already returned and so still works for such types.
	if (!*local_name) {
		bpf_log(log, "prog '%s': relo #%d: <%s> (%d) relocation doesn't support anonymous types\n", prog_name,
			relo_idx, bpf_core_relo_kind_str(relo->kind), (int)relo->kind);
		return -EOPNOTSUPP;
	}

	int j = 0;
	for (int i = 0; i < cands->len; i++) {
		err = bpf_core_spec_match(local_spec, cands->cands[i].btf, cands->cands[i].id, cand_spec);
		bpf_core_format_spec(spec_buf, sizeof(spec_buf), cand_spec);
		if (err < 0) {
			bpf_log(log, "prog '%s': relo #%d: error matching candidate #%d %s: %d\n ", prog_name, relo_idx, i,
				spec_buf, err);
			return err;
		}
		bpf_log(log, "prog '%s': relo #%d: %s candidate #%d %s\n", prog_name, relo_idx,
			err == 0 ? "non-matching" : "matching", i, spec_buf);
		if (!err)
			continue;
		err = bpf_core_calc_relo(log, prog_name, relo, relo_idx, local_spec, cand_spec, &cand_res);
		if (err)
			return err;
		// The first match sets the reference, and each later one must give the same offset and the
		// same value. Candidates can't be ranked, so a difference is an error and not a choice.
		if (!j) {
			*targ_res = cand_res;
			*targ_spec = *cand_spec;
		} else if (cand_spec->bit_offset != targ_spec->bit_offset) {
			bpf_log(log, "prog '%s': relo #%d: field offset ambiguity: %u != %u\n", prog_name, relo_idx,
				cand_spec->bit_offset, targ_spec->bit_offset);
			return -EINVAL;
		} else if (cand_res.poison != targ_res->poison || cand_res.new_val != targ_res->new_val) {
			bpf_log(log, "prog '%s': relo #%d: relocation decision ambiguity: %s %llu != %s %llu\n", prog_name,
				relo_idx, cand_res.poison ? "failure" : "success", (unsigned long long)cand_res.new_val,
				targ_res->poison ? "failure" : "success", (unsigned long long)targ_res->new_val);
			return -EINVAL;
		}
		// Matching candidates are moved to the front of the list in place. j never exceeds i, so
		// none that is still to be read gets overwritten. The caller passes its own copy, which
		// leaves the shared cache intact.
		cands->cands[j++] = cands->cands[i];
	}
	if (j > 0) {
		cands->len = j;
		return 0;
	}
	// No target: dead code may still be correct, so the value poisons or reads 0.
	bpf_log(log, "prog '%s': relo #%d: no matching targets found\n", prog_name, relo_idx);
	return bpf_core_calc_relo(log, prog_name, relo, relo_idx, local_spec, nullptr, targ_res);
}

// ---- Patching ----

static bool is_ldimm64_insn(const struct bpf_insn *insn) { return insn->code == (BPF_LD | BPF_IMM | BPF_DW); }

static void bpf_core_poison_insn(struct bpf_verifier_log *log, const char *prog_name, int relo_idx, int insn_idx,
				 struct bpf_insn *insn)
{
	// Logs the replacement first; the instruction then becomes a call with a reserved number, with
	// registers and offset cleared so that nothing of the old one remains.
	bpf_log(log, "prog '%s': relo #%d: substituting insn #%d w/ invalid insn\n", prog_name, relo_idx, insn_idx);
	insn->code = BPF_JMP | BPF_CALL;
	insn->regs = 0;
	insn->off = 0;
	// The verifier refuses the call only where it is reachable.
	insn->imm = BPF_CORE_POISON_IMM;
}

// Only sizes that one load or store can move have a code. Others give -1, as when the target field
// has become a 16-byte struct.
static int insn_bytes_to_bpf_size(u32 sz)
{
	switch (sz) {
	case 8:
		return BPF_DW;
	case 4:
		return BPF_W;
	case 2:
		return BPF_H;
	case 1:
		return BPF_B;
	}
	return -1;
}

// Writes a computed result into one instruction, the kind of which decides where the value goes:
// an ALU immediate, a load or store offset, or the two halves of a 64-bit immediate. Unless
// validation is off, the old value must be the expected one.
int bpf_core_patch_insn(struct bpf_verifier_log *log, const char *prog_name, struct bpf_insn *insns, int insn_cnt,
			int insn_idx, const struct bpf_core_relo *, int relo_idx, const struct bpf_core_relo_res *res)
{
	if (insn_idx < 0 || insn_idx >= insn_cnt)
		return -EINVAL;
	struct bpf_insn *insn = &insns[insn_idx];
	// The second slot of a 64-bit load exists only inside the program.
	bool has_next = insn_idx + 1 < insn_cnt;
	u64 orig_val = res->orig_val, new_val = res->new_val;

	if (res->poison) {
poison:
		// A 64-bit load takes two slots, and its second half would make no sense behind a call, so
		// both are replaced. The test must come before the first slot is overwritten, as it reads
		// that slot's code.
		if (is_ldimm64_insn(insn) && has_next)
			bpf_core_poison_insn(log, prog_name, relo_idx, insn_idx + 1, insn + 1);
		bpf_core_poison_insn(log, prog_name, relo_idx, insn_idx, insn);
		return 0;
	}

	switch (BPF_CLASS(insn->code)) {
	case BPF_ALU:
	case BPF_ALU64: {
		// Only the immediate form has room for a value; with a register as source there is nothing
		// to patch.
		if (BPF_SRC(insn->code) != BPF_K)
			return -EINVAL;
		s32 imm = insn->imm;
		// The immediate is widened with its sign, because the expected value is 64 bits wide and
		// negative enumerators are stored sign-extended.
		if (res->validate && (u64)(s64)imm != orig_val) {
			bpf_log(log, "prog '%s': relo #%d: unexpected insn #%d (ALU/ALU64) value: got %u, exp %llu -> %llu\n",
				prog_name, relo_idx, insn_idx, (u32)imm, (unsigned long long)orig_val,
				(unsigned long long)new_val);
			return -EINVAL;
		}
		insn->imm = (s32)new_val;
		bpf_log(log, "prog '%s': relo #%d: patched insn #%d (ALU/ALU64) imm %llu -> %llu\n", prog_name, relo_idx,
			insn_idx, (unsigned long long)(u32)imm, (unsigned long long)new_val);
		break;
	}
	case BPF_LDX:
	case BPF_ST:
	case BPF_STX: {
		s16 off = insn->off;
		if (res->validate && (u64)(s64)off != orig_val) {
			bpf_log(log, "prog '%s': relo #%d: unexpected insn #%d (LDX/ST/STX) value: got %u, exp %llu -> %llu\n",
				prog_name, relo_idx, insn_idx, (u32)(s32)off, (unsigned long long)orig_val,
				(unsigned long long)new_val);
			return -EINVAL;
		}
		// The offset field has 16 signed bits. A value of 40000 would be stored as a negative
		// offset, so anything above 32767 is refused.
		if (new_val > SHRT_MAX) {
			bpf_log(log, "prog '%s': relo #%d: insn #%d (LDX/ST/STX) value too big: %llu\n", prog_name, relo_idx,
				insn_idx, (unsigned long long)new_val);
			return -ERANGE;
		}
		if (res->fail_memsz_adjust) {
			bpf_log(log,
				"prog '%s': relo #%d: insn #%d (LDX/ST/STX) accesses field incorrectly. Make sure you are accessing pointers, unsigned integers, or fields of matching type and size.\n",
				prog_name, relo_idx, insn_idx);
			// The offset is known, but a load of the new width would give a wrong value, for
			// instance for a signed integer that has grown. The access is made invalid, and the
			// program still loads if it can't be reached.
			goto poison;
		}
		insn->off = (s16)new_val;
		bpf_log(log, "prog '%s': relo #%d: patched insn #%d (LDX/ST/STX) off %llu -> %llu\n", prog_name, relo_idx,
			insn_idx, (unsigned long long)(u32)(s32)off, (unsigned long long)new_val);
		if (res->new_sz != res->orig_sz) {
			int bytes = bpf_size_to_bytes(BPF_SIZE(insn->code));
			// The width is only changed when the instruction accesses the whole field. One that
			// reads a single byte of a 4-byte field gives no hint of what it should read when the
			// field has 8 bytes.
			if (bytes != (int)res->orig_sz) {
				bpf_log(log, "prog '%s': relo #%d: insn #%d (LDX/ST/STX) unexpected mem size: got %d, exp %u\n",
					prog_name, relo_idx, insn_idx, bytes, res->orig_sz);
				return -EINVAL;
			}
			int bpf_sz = insn_bytes_to_bpf_size(res->new_sz);
			if (bpf_sz < 0) {
				bpf_log(log, "prog '%s': relo #%d: insn #%d (LDX/ST/STX) invalid new mem size: %u\n", prog_name,
					relo_idx, insn_idx, res->new_sz);
				return -EINVAL;
			}
			// Mode and class are kept and only the size bits are exchanged, so a 4-byte load of an
			// unsigned field that grew to 8 bytes becomes an 8-byte load.
			insn->code = (u8)(BPF_MODE(insn->code) | bpf_sz | BPF_CLASS(insn->code));
			bpf_log(log, "prog '%s': relo #%d: patched insn #%d (LDX/ST/STX) mem_sz %u -> %u\n", prog_name,
				relo_idx, insn_idx, res->orig_sz, res->new_sz);
		}
		break;
	}
	case BPF_LD: {
		// The source register must be 0, since other values give the immediate a special meaning
		// such as a map reference. The second slot may hold nothing but its immediate.
		if (!is_ldimm64_insn(insn) || !has_next || insn[0].src_reg() || insn[0].off != 0 || insn[1].code ||
		    insn[1].regs || insn[1].off != 0) {
			bpf_log(log, "prog '%s': relo #%d: insn #%d (LDIMM64) has unexpected form\n", prog_name, relo_idx,
				insn_idx);
			return -EINVAL;
		}
		// Each half goes through an unsigned 32-bit type before they are joined, or a low half
		// with its top bit set would fill the upper half with ones.
		u64 imm = (u64)(u32)(s32)insn[0].imm | (u64)(u32)(s32)insn[1].imm << 32;
		if (res->validate && imm != orig_val) {
			bpf_log(log, "prog '%s': relo #%d: unexpected insn #%d (LDIMM64) value: got %llu, exp %llu -> %llu\n",
				prog_name, relo_idx, insn_idx, (unsigned long long)imm, (unsigned long long)orig_val,
				(unsigned long long)new_val);
			return -EINVAL;
		}
		insn[0].imm = (s32)(u32)new_val;
		insn[1].imm = (s32)(u32)(new_val >> 32);
		bpf_log(log, "prog '%s': relo #%d: patched insn #%d (LDIMM64) imm64 %llu -> %llu\n", prog_name, relo_idx,
			insn_idx, (unsigned long long)imm, (unsigned long long)new_val);
		break;
	}
	default:
		bpf_log(log,
			"prog '%s': relo #%d: trying to relocate unrecognized insn #%d, code:0x%x, src:0x%x, dst:0x%x, off:0x%x, imm:0x%x\n",
			prog_name, relo_idx, insn_idx, insn->code, insn->src_reg(), insn->dst_reg(), (u32)(u16)(s16)insn->off,
			(u32)(s32)insn->imm);
		return -EINVAL;
	}
	return 0;
}

// ---- Candidates and their caches ----

#define CAND_CACHE_SIZE 31

// Results from the kernel's own types and from modules are kept apart, so an empty result for the
// kernel can be remembered while modules are searched separately. Each slot holds at most one
// name.
static struct bpf_cand_cache *vmzelvo_cand_cache[CAND_CACHE_SIZE];
static struct bpf_cand_cache *module_cand_cache[CAND_CACHE_SIZE];
// Held from the lookup until the record is patched, so candidates stay valid.
static DEFINE_MUTEX(cand_cache_mutex);

// Only the essential part of the name is hashed, so all flavours of a name share a slot and its
// result.
static u32 hash_cands(const struct bpf_cand_cache *cands) { return jhash(cands->name, cands->name_len, 0); }

static struct bpf_cand_cache *check_cand_cache(const struct bpf_cand_cache *cands, struct bpf_cand_cache **cache)
{
	// Different names can fall into the same slot, so the name is compared as well. A slot held by
	// another name counts as a miss.
	struct bpf_cand_cache *cc = cache[hash_cands(cands) % CAND_CACHE_SIZE];
	if (cc && cc->name_len == cands->name_len && !strncmp(cc->name, cands->name, cands->name_len))
		return cc;
	return nullptr;
}

// The candidates follow the header in the same allocation, so one kmalloc, kmemdup or kfree
// handles the whole list.
static size_t sizeof_cands(u32 cnt) { return sizeof(struct bpf_cand_cache) + cnt * sizeof(((struct bpf_cand_cache *)nullptr)->cands[0]); }

static void free_cand(struct bpf_cand_cache *cc)
{
	if (!cc)
		return;
	kfree(cc->name);
	kfree(cc);
}

// cands may be the caller's stack copy (cnt 0) or an allocation, which this frees.
static struct bpf_cand_cache *populate_cand_cache(struct bpf_cand_cache *cands, struct bpf_cand_cache **cache)
{
	struct bpf_cand_cache **slot = &cache[hash_cands(cands) % CAND_CACHE_SIZE];
	// The slot's old entry is freed even when it belongs to another name. Nobody else may still be
	// using it, which is why callers hold cand_cache_mutex until they are done with an entry.
	free_cand(*slot);
	*slot = nullptr;
	size_t sz = sizeof_cands(cands->cnt);
	struct bpf_cand_cache *new_cands = (struct bpf_cand_cache *)kmemdup(cands, sz, GFP_KERNEL | __GFP_NOWARN);
	char *name = new_cands ? (char *)kmalloc(cands->name_len + 1, GFP_KERNEL | __GFP_NOWARN) : nullptr;
	// The count tells whether cands came from the heap. It is given up here on success and on
	// failure alike, so callers must not touch it afterwards; its name survives because that
	// belongs to the type data.
	if (cands->cnt)
		kfree(cands);
	if (!new_cands || !name) {
		kfree(new_cands);
		return (struct bpf_cand_cache *)ERR_PTR(-ENOMEM);
	}
	// The name has pointed into the loading program's own strings, which may go away before the
	// cache entry does, so the entry gets a copy. Only the essential part is copied, without the
	// flavour.
	memcpy(name, new_cands->name, new_cands->name_len);
	name[new_cands->name_len] = '\0';
	new_cands->name = name;
	*slot = new_cands;
	return new_cands;
}

// Adds each type of the same kind and essential name, starting at the given id. It takes over
// cands and returns a list that may have moved; on error the old list has already been freed.
static struct bpf_cand_cache *bpf_core_add_cands(struct bpf_cand_cache *cands, const struct btf *targ_btf,
						 u32 targ_start_id)
{
	u32 n = btf_nr_types(targ_btf);
	for (u32 i = targ_start_id; i < n; i++) {
		const struct btf_type *t = btf_type_by_id(targ_btf, i);
		if (!t || btf_kind(t) != cands->kind)
			continue;
		const char *targ_name = btf_name_by_offset(targ_btf, t->name_off);
		if (str_is_empty(targ_name))
			continue;
		// A search for a missing name walks every type: let others run.
		cond_resched();
		// A prefix test comes first as a cheap filter, and the length test then rejects longer
		// names: searching for "file" passes "file_lock" here, but its essential length is 9 and
		// not 4.
		if (strncmp(cands->name, targ_name, cands->name_len) != 0)
			continue;
		if (bpf_core_essential_name_len(targ_name) != cands->name_len)
			continue;
		// The list is copied into a new block with one more place for each hit. Names seldom have
		// many candidates, and the first copy also moves the key from the caller's stack to the
		// heap.
		struct bpf_cand_cache *new_cands =
			(struct bpf_cand_cache *)kmalloc(sizeof_cands(cands->cnt + 1u), GFP_KERNEL | __GFP_NOWARN);
		if (!new_cands) {
			if (cands->cnt)
				kfree(cands);
			return (struct bpf_cand_cache *)ERR_PTR(-ENOMEM);
		}
		memcpy(new_cands, cands, sizeof_cands(cands->cnt));
		if (cands->cnt)
			kfree(cands);
		cands = new_cands;
		cands->cands[cands->cnt].btf = targ_btf;
		cands->cands[cands->cnt].id = i;
		cands->cnt++;
	}
	return cands;
}

// The search key lives on the stack and only its heap copies are returned;
// GCC at -O2 cannot see that the error returns never carry the key.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wreturn-local-addr"
#endif
// Looks for candidates in the kernel's types first and in the modules only when the kernel has
// none. The caller must hold cand_cache_mutex, for the call and for as long as it uses the result,
// which belongs to the cache.
struct bpf_cand_cache *bpf_core_find_cands_in(struct bpf_core_ctx *ctx, u32 local_type_id, const struct btf *main_btf)
{
	// The type data comes straight from the getter in the wrapper below, so an error or null from
	// there is dealt with here.
	if (IS_ERR(main_btf))
		return (struct bpf_cand_cache *)main_btf;
	if (!main_btf)
		return (struct bpf_cand_cache *)ERR_PTR(-EINVAL);
	const struct btf *local_btf = ctx->btf;
	const struct btf_type *local_type = btf_type_by_id(local_btf, local_type_id);
	if (!local_type)
		return (struct bpf_cand_cache *)ERR_PTR(-EINVAL);
	const char *name = btf_name_by_offset(local_btf, local_type->name_off);
	if (str_is_empty(name))
		return (struct bpf_cand_cache *)ERR_PTR(-EINVAL);

	struct bpf_cand_cache local_cand = {};
	struct bpf_cand_cache *cands = &local_cand;
	cands->name = name;
	cands->kind = btf_kind(local_type);
	// From here on only the essential length of the name counts, while the pointer still leads to
	// the full local name with its flavour.
	cands->name_len = (u32)bpf_core_essential_name_len(name);

	struct bpf_cand_cache *cc = check_cand_cache(cands, vmzelvo_cand_cache);
	if (cc) {
		// A cached entry without candidates is a valid answer too: the kernel lacks the type, and
		// the search goes on to the modules without another scan.
		if (cc->cnt)
			return cc;
	} else {
		cands = bpf_core_add_cands(cands, main_btf, 1);
		if (IS_ERR(cands))
			return cands;
		// An empty result is cached too: the kernel's object then sends the search to modules at once.
		cc = populate_cand_cache(cands, vmzelvo_cand_cache);
		if (IS_ERR(cc) || cc->cnt)
			return cc;
		// The search starts again from the empty key, because the module list is built and cached
		// on its own.
		cands = &local_cand;
	}

	cc = check_cand_cache(cands, module_cand_cache);
	if (cc)
		return cc;
	u32 id = 0;
	for (struct btf *mod_btf; (mod_btf = btf_get_curr_or_next(&id)) != nullptr; id++) {
		// Module types are numbered on from the kernel's, so starting at the kernel's count skips
		// the shared types, which have just been searched without a hit.
		if (btf_is_module(mod_btf))
			cands = bpf_core_add_cands(cands, mod_btf, btf_nr_types(main_btf));
		// The lookup handed out a reference for each object, module or not, so it is given back
		// before the error test that may leave the loop.
		btf_put(mod_btf);
		if (IS_ERR(cands))
			return cands;
	}
	// An empty list is cached here as well, which spares the next load with this name a walk over
	// all modules.
	return populate_cand_cache(cands, module_cand_cache);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct bpf_cand_cache *bpf_core_find_cands(struct bpf_core_ctx *ctx, u32 local_type_id)
{
	return bpf_core_find_cands_in(ctx, local_type_id, bpf_get_kernel_btf());
}

static void print_cand_cache_of(struct bpf_verifier_log *log, struct bpf_cand_cache **cache)
{
	for (int i = 0; i < CAND_CACHE_SIZE; i++) {
		struct bpf_cand_cache *cc = cache[i];
		if (!cc)
			continue;
		bpf_log(log, "[%d]%s(", i, cc->name);
		for (u16 j = 0; j < cc->cnt; j++) {
			bpf_log(log, "%d", (int)cc->cands[j].id);
			// j is promoted to int, so the comparison with the count holds even at the top of the
			// 16-bit range. A space goes between ids and not after the last.
			if (j + 1 < cc->cnt)
				bpf_log(log, " ");
		}
		bpf_log(log, "), ");
	}
}

static void print_cand_cache(struct bpf_verifier_log *log)
{
	// Takes the mutex itself, so it must be called after the caller has released it; calling it
	// with the mutex held would deadlock.
	mutex_guard g(&cand_cache_mutex);
	bpf_log(log, "vmzelvo_cand_cache:");
	print_cand_cache_of(log, vmzelvo_cand_cache);
	bpf_log(log, "\nmodule_cand_cache:");
	print_cand_cache_of(log, module_cand_cache);
	bpf_log(log, "\n");
}

// Runs one relocation record from start to finish: find candidates, compute the value and patch
// the instruction. The candidates are copied out of the cache entry because the engine reorders
// and shortens the list it is given.
int bpf_core_apply(struct bpf_core_ctx *ctx, const struct bpf_core_relo *relo, int relo_idx, struct bpf_insn *insns,
		   int insn_cnt)
{
	// The id of the local type needs no target, so such a record skips the search and the mutex
	// altogether.
	bool need_cands = relo->kind != BPF_CORE_TYPE_ID_LOCAL;
	struct bpf_core_cand_list cands = {};
	struct bpf_core_relo_res targ_res;
	int err;

	// Three specifications are too large for the kernel stack. They are allocated before the mutex
	// is taken, so the early returns have no lock to release.
	auto *specs = (struct bpf_core_spec *)kcalloc(3, sizeof(struct bpf_core_spec), GFP_KERNEL | __GFP_NOWARN);
	if (!specs)
		return -ENOMEM;
	if (!btf_type_by_id(ctx->btf, relo->type_id)) {
		bpf_log(ctx->log, "relo #%u: bad type id %u\n", (u32)relo_idx, relo->type_id);
		kfree(specs);
		return -EINVAL;
	}
	if (need_cands) {
		mutex_lock(&cand_cache_mutex);
		struct bpf_cand_cache *cc = bpf_core_find_cands(ctx, relo->type_id);
		if (IS_ERR(cc)) {
			bpf_log(ctx->log, "target candidate search failed for %d\n", (int)relo->type_id);
			err = (int)PTR_ERR(cc);
			goto out;
		}
		if (cc->cnt) {
			cands.cands = (struct bpf_core_cand *)kcalloc(cc->cnt, sizeof(*cands.cands), GFP_KERNEL | __GFP_NOWARN);
			if (!cands.cands) {
				err = -ENOMEM;
				goto out;
			}
		}
		struct btf_type kind_rec = {};
		// The helper that prints a kind expects a type record, so one is made up with just the
		// kind, which sits from bit 24 of info upwards.
		kind_rec.info = (u32)cc->kind << 24;
		for (u16 i = 0; i < cc->cnt; i++) {
			bpf_log(ctx->log, "CO-RE relocating %s %s: found target candidate [%d]\n", btf_type_str(&kind_rec),
				cc->name, (int)cc->cands[i].id);
			cands.cands[i].btf = cc->cands[i].btf;
			cands.cands[i].id = cc->cands[i].id;
		}
		// With no candidates the list stays null with length 0, and the engine then decides
		// between a value of 0 and poisoning.
		cands.len = cc->cnt;
	}
	err = bpf_core_calc_relo_insn(ctx->log, "", relo, relo_idx, ctx->btf, &cands, specs, &targ_res);
	if (!err)
		err = bpf_core_patch_insn(ctx->log, "", insns, insn_cnt, (int)(relo->insn_off / 8), relo, relo_idx,
					  &targ_res);
out:
	kfree(specs);
	if (need_cands) {
		kfree(cands.cands);
		// The mutex is held until here because the candidates' type data was still read during the
		// computation. The cache is printed only after the release, as the printing takes the same
		// mutex.
		mutex_unlock(&cand_cache_mutex);
		if (ctx->log && (ctx->log->level & BPF_LOG_LEVEL2))
			print_cand_cache(ctx->log);
	}
	return err;
}
