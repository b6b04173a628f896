// Printing a value by its type: the per-kind show operations, the type
// name text, zero suppression by a silent walk, and the bounded copy that
// lets a value be read without faulting. Nothing is allocated: the show
// state carries the name buffer and the copy window.
#include <zelvo/btf.h>
#include <zelvo/ctype.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/minmax.h>
#include <zelvo/seq_file.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include "btf_show.h"

// Walks a value and its type together and sends the text to the showfn of the caller.
// btf_type_show clears the state and starts the walk; btf_type_ops_show picks the operation for a
// kind, and aggregates call it again for each member or element. Addresses passed down are those
// of the original value, and a show operation reads through btf_show_obj_safe, which may map them
// into a copied window. The shared state holds the depth, the current container and the current
// member, from which indentation, names and delimiters follow, so each operation must put back
// what it changes.
#define BITS_PER_BYTE_MASKED(bits) ((bits)&7)
#define BITS_ROUNDDOWN_BYTES(bits) ((bits) >> 3)
#define BITS_ROUNDUP_BYTES(bits) (BITS_ROUNDDOWN_BYTES(bits) + !!BITS_PER_BYTE_MASKED(bits))

void btf_show(struct btf_show *show, const char *fmt, ...)
{
	// A silent walk is under way: btf_show_unless_zero only wants to learn whether anything would
	// print.
	if (show->state.depth_check)
		return;
	va_list args;
	va_start(args, fmt);
	show->showfn(show, fmt, args);
	va_end(args);
}

// ---- Separators ----

static const char *btf_show_indent(const struct btf_show *show)
{
	static const char spaces[] = "                                ";
	if (show->flags & BTF_F_COMPACT)
		return "";
	// Points n characters before the terminator, so depth 3 gives three spaces without building a
	// string. Deeper levels stop at the length of the literal.
	u32 n = min((u32)show->state.depth, (u32)sizeof(spaces) - 1);
	return &spaces[sizeof(spaces) - 1 - n];
}

static const char *btf_show_newline(const struct btf_show *show) { return show->flags & BTF_F_COMPACT ? "" : "\n"; }

static const char *btf_show_delim(const struct btf_show *show)
{
	// At the top there is no container and nothing follows, so no delimiter is printed.
	if (!show->state.depth)
		return "";
	if ((show->flags & BTF_F_COMPACT) && show->state.type && btf_kind(show->state.type) == BTF_KIND_UNION)
		return "|";
	return ",";
}

// ---- Type name text ----

static const struct btf_type *skip_qualifiers(const struct btf *btf, u32 *id)
{
	// Moves id along with the type, so the caller ends with the id of the type returned. A broken
	// chain or one of MAX_RESOLVE_DEPTH qualifiers gives null.
	const struct btf_type *t = btf_type_by_id(btf, *id);
	for (int i = 0; t && i < MAX_RESOLVE_DEPTH; i++) {
		u8 k = btf_kind(t);
		if (k != BTF_KIND_VOLATILE && k != BTF_KIND_CONST && k != BTF_KIND_RESTRICT && k != BTF_KIND_TYPE_TAG)
			return t;
		*id = t->type;
		t = btf_type_by_id(btf, *id);
	}
	return nullptr;
}

// Builds text such as ".next = (struct foo *)" in state.name and returns that buffer, which the
// next call overwrites. The walk goes from the member's type through typedefs, arrays and pointers
// to the base type, and collects suffixes on the way.
static const char *btf_show_name(struct btf_show *show)
{
	static const char ptr_suffixes[] = "**********";
	static const char array_suffixes[] = "[][][][][][][][][][]";
	// Both suffixes start at the terminator, as empty strings, and grow by moving back through the
	// literal. BTF_SHOW_MAX_ITER must therefore not exceed the ten stars or ten bracket pairs.
	const char *ptr_suffix = &ptr_suffixes[sizeof(ptr_suffixes) - 1];
	const char *array_suffix = &array_suffixes[sizeof(array_suffixes) - 1];
	const char *member_name = "", *prefix = "", *bracket = "", *name = nullptr;
	const struct btf *btf = show->btf;
	u32 id = show->state.type_id;

	show->state.name[0] = '\0';
	// The text of the array has already named the element type, so elements print without it.
	if (show->state.array_member)
		return "";
	if (show->state.member) {
		member_name = btf_name_by_offset(btf, show->state.member->name_off);
		if (!member_name)
			member_name = "";
		id = show->state.member->type;
	}
	const struct btf_type *t = skip_qualifiers(btf, &id);
	int i;
	for (i = 0; t && i < BTF_SHOW_MAX_ITER; i++) {
		u8 k = btf_kind(t);
		// The outermost typedef gives the name; those further in are only passed through.
		if (k == BTF_KIND_TYPEDEF) {
			if (!name)
				name = btf_name_by_offset(btf, t->name_off);
			id = t->type;
		} else if (k == BTF_KIND_ARRAY) {
			bracket = "[";
			array_suffix -= 2;
			id = btf_type_array(t)->type;
		} else if (k == BTF_KIND_PTR) {
			ptr_suffix -= 1;
			id = t->type;
		} else {
			break;
		}
		t = skip_qualifiers(btf, &id);
	}
	// Too many steps (or a broken chain): no name rather than a cut one.
	if (!t || i == BTF_SHOW_MAX_ITER)
		return "";
	bool typedef_met = name != nullptr;
	if (!name)
		name = btf_name_by_offset(btf, t->name_off);
	if (!name)
		name = "";
	switch (btf_kind(t)) {
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
		// For an array of structs the bracket stays "[", as it is the array that opens here.
		prefix = btf_kind(t) == BTF_KIND_STRUCT ? "struct" : "union";
		if (!*array_suffix)
			bracket = "{";
		break;
	case BTF_KIND_ENUM:
	case BTF_KIND_ENUM64:
		prefix = "enum";
		break;
	}
	// A pointer prints as one number and opens nothing.
	if (*ptr_suffix)
		bracket = "";
	if (typedef_met)
		prefix = "";
	if (show->flags & BTF_F_NONAME) {
		snprintf(show->state.name, sizeof(show->state.name), "%s", bracket);
		return show->state.name;
	}
	bool show_member = *member_name != '\0';
	snprintf(show->state.name, sizeof(show->state.name), "%s%s%s(%s%s%s%s%s%s)%s", show_member ? "." : "",
		 show_member ? member_name : "", show_member ? " = " : "", prefix, *prefix && *name ? " " : "", name,
		 *ptr_suffix ? " " : "", ptr_suffix, array_suffix, bracket);
	return show->state.name;
}

// ---- Readable data ----

/*
 * Where len bytes of the value at data can be read: data itself when the
 * caller vouches for it, else a window of the bounded copy. Null (with
 * the error in status) when the size is unknown or the memory faults.
 */
static void *btf_show_obj_safe(struct btf_show *show, const struct btf_type *t, void *data, u32 len)
{
	// The data is then read in place, with no protection against a fault.
	if (show->flags & BTF_SHOW_UNSAFE)
		return data;
	u32 size = 0;
	// A data section carries its size; the size resolution knows only types of values.
	if (btf_type_is_datasec(t)) {
		size = t->size;
	} else {
		const struct btf_type *rt = btf_resolve_size(show->btf, t, &size);
		if (IS_ERR(rt)) {
			show->state.status = (int)PTR_ERR(rt);
			return nullptr;
		}
	}
	// Aggregates pass a len of 0, so the window is asked to hold at least the start of the value,
	// up to the size of the largest base type.
	len = max(len, min(size, (u32)BTF_SHOW_OBJ_BASE_TYPE_SIZE));
	unsigned long p = (unsigned long)data;
	// A value at depth 0 sets the bounds for everything below it. Variables of a data section are
	// also shown at depth 0, so each one sets its own.
	if (!show->state.depth) {
		show->obj.size = size;
		show->obj.head = data;
	} else {
		unsigned long w = (unsigned long)show->obj.data;
		// The whole read must lie inside the window. Testing len first keeps the subtraction from
		// wrapping below zero.
		if (show->obj.data && p >= w && len <= BTF_SHOW_OBJ_SAFE_SIZE && p - w <= BTF_SHOW_OBJ_SAFE_SIZE - len)
			return show->obj.safe + (p - w);
	}
	unsigned long head = (unsigned long)show->obj.head, end = head + show->obj.size;
	// An address outside the value leaves 0 bytes to copy, so nothing beyond its end is read and
	// the cleared window is shown.
	u32 left = p >= head && p < end ? (u32)(end - p) : 0;
	u32 copy = min(left, (u32)BTF_SHOW_OBJ_SAFE_SIZE);
	// Bytes beyond the value (only from malformed types) read as zero.
	memset(show->obj.safe, 0, sizeof(show->obj.safe));
	long err = copy_from_kernel_nofault(show->obj.safe, data, copy);
	if (err) {
		show->state.status = (int)err;
		// Forgets the window, since its contents no longer belong to the old address.
		show->obj.data = nullptr;
		return nullptr;
	}
	show->obj.data = data;
	return show->obj.safe;
}

/*
 * A scalar's data: it keeps the enclosing struct or union as the current
 * type, so that its delimiter follows the container.
 */
static void *btf_show_start_scalar(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data, u32 len)
{
	show->state.type_id = type_id;
	show->state.name[0] = '\0';
	return btf_show_obj_safe(show, t, data, len);
}

// The container as it was before an aggregate began. It lives on the stack of the show operation,
// so nesting needs no stack in the show state.
struct btf_show_outer {
	const struct btf_type *type;
	u32 type_id;
};

// Starting an aggregate: the outer type is given back at its end.
static void *btf_show_start_type(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data,
				 struct btf_show_outer *outer)
{
	outer->type = show->state.type;
	outer->type_id = show->state.type_id;
	show->state.type = t;
	show->state.type_id = type_id;
	show->state.name[0] = '\0';
	void *safe = btf_show_obj_safe(show, t, data, 0);
	// On failure the outer type is restored here, so callers just return and must not call
	// btf_show_end_type.
	if (!safe) {
		show->state.type = outer->type;
		show->state.type_id = outer->type_id;
	}
	return safe;
}

static void btf_show_end_type(struct btf_show *show, const struct btf_show_outer *outer)
{
	show->state.type = outer->type;
	show->state.type_id = outer->type_id;
	show->state.name[0] = '\0';
}

// Indentation, name text, the value, delimiter and newline; zeros only when asked or at the top.
static void btf_show_text(struct btf_show *show, bool nonzero, const char *before, const char *text,
			  const char *after)
{
	// In a silent walk this return keeps depth_to_show unchanged for zeros, which is how an
	// aggregate is found to be all zero.
	if (!nonzero && !(show->flags & BTF_F_ZERO) && show->state.depth)
		return;
	btf_show(show, "%s%s%s%s%s%s%s", btf_show_indent(show), btf_show_name(show), before, text, after,
		 btf_show_delim(show), btf_show_newline(show));
	if (show->state.depth > show->state.depth_to_show)
		show->state.depth_to_show = show->state.depth;
}

// Numbers only: names (of enumerators, of sections) go through btf_show_text whole.
__printf(3, 4) static void btf_show_value(struct btf_show *show, bool nonzero, const char *fmt, ...)
{
	// Large enough for the longest number, a 128-bit one: "0x", 32 digits and the terminator make
	// 35 bytes.
	char value[48];
	va_list args;
	va_start(args, fmt);
	vsnprintf(value, sizeof(value), fmt, args);
	va_end(args);
	btf_show_text(show, nonzero, "", value, "");
}

// ---- Scalars ----

// size bytes (1, 2, 4 or 8) in the machine's order, widened.
static u64 read_uint(const void *p, u32 size, bool is_signed)
{
	// memcpy is used because the address may be unaligned. As a signed value, the single byte 0xff
	// widens to all ones, that is -1. Callers must pass one of the four sizes, since any other
	// reads 8 bytes.
	switch (size) {
	case 1: {
		u8 v;
		memcpy(&v, p, 1);
		return is_signed ? (u64)(s64)(s8)v : v;
	}
	case 2: {
		u16 v;
		memcpy(&v, p, 2);
		return is_signed ? (u64)(s64)(s16)v : v;
	}
	case 4: {
		u32 v;
		memcpy(&v, p, 4);
		return is_signed ? (u64)(s64)(s32)v : v;
	}
	default: {
		u64 v;
		memcpy(&v, p, 8);
		return v;
	}
	}
}

// Bytes most significant first into a 128-bit number as two halves.
static void read_u128_be(const u8 *p, u32 nbytes, u64 *hi, u64 *lo)
{
	// Bytes that were not given stay zero at the low end, so the first byte is the top of hi
	// whatever nbytes is.
	u8 b[16] = {};
	memcpy(b, p, min(nbytes, 16U));
	*hi = 0;
	*lo = 0;
	for (int i = 0; i < 8; i++) {
		*hi = *hi << 8 | b[i];
		*lo = *lo << 8 | b[8 + i];
	}
}

static void btf_u128_show(struct btf_show *show, u64 hi, u64 lo)
{
	if (!hi)
		btf_show_value(show, lo != 0, "0x%llx", lo);
	else
		btf_show_value(show, true, "0x%llx%016llx", hi, lo);
}

// Bits count from the most significant bit of the first byte. For byte 0xb6 with offset 3 and 5
// bits, the left shift drops the top three bits and leaves 0xb0, and the right shift by 123 gives
// 0x16. A width of 0 or an end past 128 bits prints nothing.
static void btf_bitfield_show(const void *data, u8 bits_offset, u8 nr_bits, struct btf_show *show)
{
	u32 total_bits = (u32)bits_offset + nr_bits;
	if (!nr_bits || total_bits > 128)
		return;
	u64 hi, lo;
	read_u128_be((const u8 *)data, BITS_ROUNDUP_BYTES(total_bits), &hi, &lo);
	// Left by bits_offset, then right by 128 - nr_bits, over 128 bits.
	if (bits_offset) {
		// Done only for a nonzero offset, because a shift of a u64 by 64 is undefined.
		hi = hi << bits_offset | lo >> (64 - bits_offset);
		lo <<= bits_offset;
	}
	u32 right = 128 - nr_bits;
	if (right >= 64) {
		// The result lies entirely in what is now hi. For 5 bits right is 123, so hi moves down by
		// 59.
		lo = right == 64 ? hi : hi >> (right - 64);
		hi = 0;
	} else if (right) {
		lo = lo >> right | hi << (64 - right);
		hi >>= right;
	}
	btf_u128_show(show, hi, lo);
}

static void btf_int_bits_show(const struct btf_type *t, const void *data, u8 bits_offset, struct btf_show *show)
{
	// Whole bytes move the pointer and the rest stays a bit offset: 3 plus 10 is 13, which is byte
	// 1, bit 5.
	u32 total = (u32)bits_offset + btf_int_offset(t);
	btf_bitfield_show((const u8 *)data + BITS_ROUNDDOWN_BYTES(total), (u8)BITS_PER_BYTE_MASKED(total),
			  btf_int_bits(t), show);
}

// Bytes from data to the last bit of the integer, rounded up: offset 3 with 7 bits needs 2 bytes.
static u32 int_read_len(const struct btf_type *t, u8 bits_offset)
{
	return min(BITS_ROUNDUP_BYTES((u32)bits_offset + btf_int_offset(t) + btf_int_bits(t)),
		   (u32)BTF_SHOW_OBJ_BASE_TYPE_SIZE);
}

void btf_int_show(const struct btf *, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset,
		  struct btf_show *show)
{
	u8 encoding = btf_int_encoding(t), nr_bits = btf_int_bits(t);
	bool sign = encoding & BTF_INT_SIGNED;
	u8 *safe = (u8 *)btf_show_start_scalar(show, t, type_id, data, int_read_len(t, bits_offset));
	if (!safe)
		return;
	// An integer that does not start on a byte or fill whole bytes is shown as a bitfield, in hex
	// and without its sign.
	if (bits_offset || btf_int_offset(t) || BITS_PER_BYTE_MASKED(nr_bits)) {
		btf_int_bits_show(t, safe, bits_offset, show);
		return;
	}
	switch (nr_bits) {
	case 128: {
		u64 hi, lo;
		read_u128_be(safe, 16, &hi, &lo);
		btf_u128_show(show, hi, lo);
		break;
	}
	case 64: {
		u64 v = read_uint(safe, 8, false);
		if (sign)
			btf_show_value(show, v != 0, "%lld", (long long)v);
		else
			btf_show_value(show, v != 0, "%llu", (unsigned long long)v);
		break;
	}
	case 32:
	case 16: {
		u64 v = read_uint(safe, nr_bits / 8, sign);
		if (sign)
			btf_show_value(show, v != 0, "%d", (int)(s64)v);
		else
			btf_show_value(show, v != 0, "%u", (unsigned int)v);
		break;
	}
	case 8: {
		// In arrays of one-byte integers a printable byte is shown as a character and a zero ends
		// the text. Other bytes fall through and print as numbers.
		if (show->state.array_encoding == BTF_INT_CHAR) {
			if (show->state.array_terminated)
				break;
			if (!*safe) {
				show->state.array_terminated = 1;
				break;
			}
			if (isprint(*safe)) {
				btf_show_value(show, true, "'%c'", *safe);
				break;
			}
		}
		if (sign)
			btf_show_value(show, *safe != 0, "%d", (int)(s8)*safe);
		else
			btf_show_value(show, *safe != 0, "%u", (unsigned int)*safe);
		break;
	}
	// Whole-byte widths without a case of their own, such as 24 bits.
	default:
		btf_int_bits_show(t, safe, bits_offset, show);
	}
}

/*
 * Enums are read at their own size (1, 2, 4 or 8 bytes), sign-extended
 * when the kind flag says signed: a narrower read would take the wrong
 * bytes on a big-endian machine, a wider one runs past the value.
 */
static void btf_any_enum_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data,
			      struct btf_show *show)
{
	bool sign = btf_type_kflag(t);
	// An enum of any other size prints nothing.
	u32 size = t->size == 1 || t->size == 2 || t->size == 4 || t->size == 8 ? t->size : 0;
	if (!size)
		return;
	void *safe = btf_show_start_scalar(show, t, type_id, data, size);
	if (!safe)
		return;
	u64 v = read_uint(safe, size, sign);
	u16 vlen = btf_type_vlen(t);
	for (u16 i = 0; i < vlen; i++) {
		u64 ev;
		u32 name_off;
		if (btf_kind(t) == BTF_KIND_ENUM) {
			const struct btf_enum *e = &btf_type_enum(t)[i];
			ev = sign ? (u64)(s64)e->val : (u64)(u32)e->val;
			name_off = e->name_off;
		} else {
			const struct btf_enum64 *e = &btf_type_enum64(t)[i];
			ev = (u64)e->val_hi32 << 32 | e->val_lo32;
			name_off = e->name_off;
		}
		// The first enumerator with the value wins when several share it. Both sides are widened
		// the same way, so a signed one-byte 0xff matches -1. Without a match the number is
		// printed.
		if (ev == v) {
			const char *name = btf_name_by_offset(btf, name_off);
			btf_show_text(show, v != 0, "", name ? name : "", "");
			return;
		}
	}
	if (sign)
		btf_show_value(show, v != 0, "%lld", (long long)v);
	else
		btf_show_value(show, v != 0, "%llu", (unsigned long long)v);
}

void btf_enum_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8, struct btf_show *show)
{
	btf_any_enum_show(btf, t, type_id, data, show);
}

void btf_ptr_show(const struct btf *, const struct btf_type *t, u32 type_id, void *data, u8, struct btf_show *show)
{
	void *safe = btf_show_start_scalar(show, t, type_id, data, sizeof(void *));
	if (!safe)
		return;
	void *p;
	memcpy(&p, safe, sizeof(p));
	if (show->flags & BTF_F_PTR_RAW)
		btf_show_value(show, p != nullptr, "0x%px", p);
	else
		btf_show_value(show, p != nullptr, "0x%p", p);
}

void btf_modifier_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset,
		       struct btf_show *show)
{
	// type_id is passed on unchanged, so btf_show_name starts at the wrapping type and still sees
	// what is skipped here.
	const struct btf_type *rt = btf_type_skip_modifiers(btf, t->type, nullptr);
	if (rt)
		btf_type_ops_show(btf, rt, type_id, data, bits_offset, show);
}

void btf_var_show(const struct btf *btf, const struct btf_type *t, u32, void *data, u8 bits_offset,
		  struct btf_show *show)
{
	u32 id;
	// Here the id is replaced: with that of the variable, btf_show_name would stop at once and
	// print the variable's name as a type.
	const struct btf_type *rt = btf_type_skip_modifiers(btf, t->type, &id);
	if (rt)
		btf_type_ops_show(btf, rt, id, data, bits_offset, show);
}

void btf_df_show(const struct btf *, const struct btf_type *t, u32, void *, u8, struct btf_show *show)
{
	btf_show(show, "<unsupported kind:%u>", btf_kind(t));
}

// ---- Aggregates ----

/*
 * Without ZERO, an inner struct or array is printed only if something in
 * it would print: a silent walk first records the deepest printed depth.
 */
template <typename F> static void btf_show_unless_zero(struct btf_show *show, F walk)
{
	if (show->state.depth > 0 && !(show->flags & BTF_F_ZERO)) {
		const struct btf_member *m = show->state.member;
		if (!show->state.depth_check) {
			// Stored as depth plus one, so that 0 can mean no check. A struct at depth 1 stores 2
			// and its scalars print at depth 2; if one is nonzero, depth_to_show becomes 2, which
			// is more than 1, and the struct is printed.
			show->state.depth_check = (u8)(show->state.depth + 1);
			show->state.depth_to_show = 0;
		}
		walk();
		// The walk clears state.member after each member, but the printing walk needs it for the
		// name of this aggregate.
		show->state.member = m;
		// The check belongs to an outer aggregate, which decides for all below it; this one has
		// made its silent walk and is done.
		if (show->state.depth_check != show->state.depth + 1)
			return;
		show->state.depth_check = 0;
		if (show->state.depth_to_show <= show->state.depth)
			return;
	}
	walk();
}

// The depth rises only after the text, so the opening line is indented like its siblings. Each
// call needs a matching btf_show_close.
static void btf_show_open(struct btf_show *show)
{
	btf_show(show, "%s%s%s", btf_show_indent(show), btf_show_name(show), btf_show_newline(show));
	show->state.depth++;
}

static void btf_show_close(struct btf_show *show, const char *closing, const struct btf_show_outer *outer)
{
	show->state.depth--;
	// The delimiter after the closing bracket is the container's.
	btf_show_end_type(show, outer);
	btf_show(show, "%s%s%s%s", btf_show_indent(show), closing, btf_show_delim(show), btf_show_newline(show));
}

static void __btf_struct_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data,
			      struct btf_show *show)
{
	struct btf_show_outer outer;
	if (!btf_show_start_type(show, t, type_id, data, &outer))
		return;
	btf_show_open(show);
	const struct btf_member *member = btf_type_member(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++, member++) {
		const struct btf_type *mt = btf_type_by_id(btf, member->type);
		if (!mt)
			continue;
		u32 bitfield_size = __btf_member_bitfield_size(t, member);
		u32 off = __btf_member_bit_offset(t, member);
		// The address is computed from the original value and not from the copy, because a later
		// member may need the window to move. Bit offset 37 is byte 4, bit 5.
		u8 *mdata = (u8 *)data + BITS_ROUNDDOWN_BYTES(off);
		u8 bits8 = (u8)BITS_PER_BYTE_MASKED(off);
		show->state.member = member;
		if (bitfield_size) {
			u32 len = min(BITS_ROUNDUP_BYTES(bits8 + bitfield_size), (u32)BTF_SHOW_OBJ_BASE_TYPE_SIZE);
			void *safe = btf_show_start_scalar(show, mt, member->type, mdata, len);
			if (safe)
				btf_bitfield_show(safe, bits8, (u8)bitfield_size, show);
		} else {
			btf_type_ops_show(btf, mt, member->type, mdata, bits8, show);
		}
		// Cleared so that nothing shown after this member takes its name.
		show->state.member = nullptr;
	}
	btf_show_close(show, "}", &outer);
}

void btf_struct_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8,
		     struct btf_show *show)
{
	btf_show_unless_zero(show, [&] { __btf_struct_show(btf, t, type_id, data, show); });
}

static void __btf_array_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data,
			     u8 bits_offset, struct btf_show *show)
{
	const struct btf_array *array = btf_type_array(t);
	u32 elem_id = array->type, elem_size = 0;
	// elem_id moves to the type behind the modifiers, to stay in step with elem.
	const struct btf_type *elem = btf_type_skip_modifiers(btf, elem_id, &elem_id);
	if (!elem)
		return;
	// The stride is the element's full size, also for arrays and pointers.
	if (IS_ERR(btf_resolve_size(btf, elem, &elem_size)))
		elem_size = 0;
	struct btf_show_outer outer;
	if (!btf_show_start_type(show, t, type_id, data, &outer))
		return;
	u16 encoding = 0;
	// One-byte integers count as characters whatever their own encoding says; btf_int_show then
	// decides byte by byte.
	if (btf_type_is_int(elem))
		encoding = elem->size == 1 ? BTF_INT_CHAR : btf_int_encoding(elem);
	// Set only once the array has been started, so the early returns leave no state behind.
	show->state.array_encoding = encoding;
	show->state.array_terminated = 0;
	btf_show_open(show);
	// An address, not a pointer: past the last element it may wrap, and the
	// show reads each element through its safe copy.
	unsigned long p = (unsigned long)data;
	for (u32 i = 0; i < array->nelems; i++) {
		show->state.array_member = 1;
		btf_type_ops_show(btf, elem, elem_id, (void *)p, bits_offset, show);
		p += elem_size;
		show->state.array_member = 0;
		// After a failed read the rest would fail too, one by one, for up to
		// four thousand million elements.
		if (show->state.array_terminated || show->state.status < 0)
			break;
	}
	btf_show_close(show, "]", &outer);
	// Reset for what follows: otherwise a one-byte member after this array would be taken for a
	// character.
	show->state.array_encoding = 0;
	show->state.array_terminated = 0;
}

void btf_array_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset,
		    struct btf_show *show)
{
	btf_show_unless_zero(show, [&] { __btf_array_show(btf, t, type_id, data, bits_offset, show); });
}

void btf_datasec_show(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8,
		      struct btf_show *show)
{
	struct btf_show_outer outer;
	if (!btf_show_start_type(show, t, type_id, data, &outer))
		return;
	const char *name = btf_name_by_offset(btf, t->name_off);
	// Passed as nonzero, so the heading is printed whatever the data holds.
	btf_show_text(show, true, "section (\"", name ? name : "", "\") = {");
	const struct btf_var_secinfo *vsi = btf_type_var_secinfo(t);
	for (u16 i = 0; i < btf_type_vlen(t); i++, vsi++) {
		const struct btf_type *var = btf_type_by_id(btf, vsi->type);
		if (!var)
			continue;
		// The section does not raise the depth, so btf_show_delim gives nothing for its variables
		// and the commas are written here.
		if (i)
			btf_show(show, ",");
		btf_type_ops_show(btf, var, vsi->type, (u8 *)data + vsi->offset, 0, show);
	}
	btf_show_end_type(show, &outer);
}

// ---- Entry points ----

void btf_type_show(const struct btf *btf, u32 type_id, void *obj, struct btf_show *show)
{
	// An unknown id prints nothing. The clearing below is needed because callers may pass a show
	// with only target, showfn and flags set, as btf_type_seq_show_flags does.
	const struct btf_type *t = btf_type_by_id(btf, type_id);
	show->btf = btf;
	memset(&show->state, 0, sizeof(show->state));
	memset(&show->obj, 0, sizeof(show->obj));
	if (t)
		btf_type_ops_show(btf, t, type_id, obj, 0, show);
}

static void btf_seq_show(struct btf_show *show, const char *fmt, va_list args)
{
	seq_vprintf((struct seq_file *)show->target, fmt, args);
}

void btf_type_seq_show_flags(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m, u64 flags)
{
	struct btf_show sseq;
	sseq.target = m;
	sseq.showfn = btf_seq_show;
	sseq.flags = flags;
	btf_type_show(btf, type_id, obj, &sseq);
}

void btf_type_seq_show(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m)
{
	// The data is read in place, so obj must be readable for the whole value. BTF_F_ZERO also
	// means that no silent walks are made.
	btf_type_seq_show_flags(btf, type_id, obj, m, BTF_F_COMPACT | BTF_F_NONAME | BTF_F_ZERO | BTF_SHOW_UNSAFE);
}
