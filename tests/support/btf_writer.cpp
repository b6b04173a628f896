// Native-order type-information blobs for tests.
#include "support/btf_writer.h"

#include <zelvo/string.h>

namespace btfw {

// Strings are appended with their terminator and are not shared, so the same name added twice gets
// two offsets. The section starts as one zero byte: a first name "int" gets offset 1 and fills
// bytes 1 to 4, and the next name gets 5.
u32 writer::str(const char *s)
{
	if (!s || !*s)
		return 0;
	u32 off = (u32)strs.size();
	strs.append(s, strlen(s) + 1);
	return off;
}

u32 writer::head(u32 name_off, u32 kind, u32 vlen, bool kflag, u32 size_or_type)
{
	word(name_off);
	// Nothing is masked here, so vlen must stay clear of the kind bits. Kind 4 with two members
	// and the flag set gives 0x84000002.
	word((kflag ? 1U << 31 : 0) | (kind << 24) | vlen);
	word(size_or_type);
	return ++nr;
}

u32 writer::int_(const char *name, u32 size, u32 bits, u32 enc, u32 bit_off)
{
	u32 id = head(str(name), BTF_KIND_INT, 0, false, size);
	// A signed 32-bit integer at bit offset 0 (enc 1) packs to 0x01000020.
	word((enc << 24) | (bit_off << 16) | bits);
	return id;
}

u32 writer::array(u32 elem, u32 index, u32 nelems)
{
	u32 id = head(0, BTF_KIND_ARRAY, 0, false, 0);
	word(elem);
	word(index);
	word(nelems);
	return id;
}

u32 writer::struct_(const char *name, u32 size, std::initializer_list<member> ms, bool kflag, u32 kind)
{
	// The head goes in before the members because its vlen tells a reader how many three-word
	// entries follow. Unions come through here too, with their own kind.
	u32 id = head(str(name), kind, (u32)ms.size(), kflag, size);
	for (const member &m : ms) {
		word(str(m.name));
		word(m.type);
		word(m.offset);
	}
	return id;
}

u32 writer::enum_(const char *name, u32 size, std::initializer_list<std::pair<const char *, s32>> vals)
{
	u32 id = head(str(name), BTF_KIND_ENUM, (u32)vals.size(), false, size);
	for (const auto &v : vals) {
		word(str(v.first));
		// A negative value keeps its two's complement bits: -1 is stored as 0xffffffff.
		word((u32)v.second);
	}
	return id;
}

u32 writer::func_proto(u32 ret, std::initializer_list<param> ps)
{
	u32 id = head(0, BTF_KIND_FUNC_PROTO, (u32)ps.size(), false, ret);
	for (const param &p : ps) {
		word(str(p.name));
		word(p.type);
	}
	return id;
}

u32 writer::var(const char *name, u32 type, u32 linkage)
{
	u32 id = head(str(name), BTF_KIND_VAR, 0, false, type);
	word(linkage);
	return id;
}

u32 writer::datasec(const char *name, u32 size, std::initializer_list<secinfo> vs)
{
	u32 id = head(str(name), BTF_KIND_DATASEC, (u32)vs.size(), false, size);
	for (const secinfo &v : vs) {
		word(v.type);
		word(v.offset);
		word(v.size);
	}
	return id;
}

u32 writer::decl_tag(const char *value, u32 type, s32 component_idx)
{
	u32 id = head(str(value), BTF_KIND_DECL_TAG, 0, false, type);
	word((u32)component_idx);
	return id;
}

struct btf_header writer::header() const
{
	struct btf_header h = {};
	h.magic = BTF_MAGIC;
	h.version = BTF_VERSION;
	h.hdr_len = sizeof(h);
	h.type_off = 0;
	h.type_len = (u32)words.size() * 4;
	// Section offsets count from the end of the header, so the strings start where the types end.
	// One int_ record is four words, which makes type_len and str_off both 16.
	h.str_off = h.type_len;
	h.str_len = (u32)strs.size();
	return h;
}

std::string writer::layout(const struct btf_header &h, const std::string &types, const std::string &strs)
{
	// The real struct size is copied whatever h.hdr_len says, so an overridden length does not
	// move the sections.
	std::string b((const char *)&h, sizeof(h));
	return b + types + strs;
}

std::string writer::blob() const { return layout(header(), types(), strs); }

} // namespace btfw
