/*
 * Type-information blobs for tests, in native byte order: records are
 * added one by one (ids from 1), names into a string section that starts
 * with the empty name; blob() lays out the header and both sections,
 * with any header field or layout overridden for the refusal cases.
 */
#pragma once

#include <string>
#include <vector>
#include <initializer_list>

#include <zelvo/types.h>
#include <uapi/btf.h>

namespace btfw {

struct member {
	const char *name;
	u32 type;
	u32 offset; // bits; with a kind flag, the bitfield size in bits 24-31
};

struct param {
	const char *name;
	u32 type;
};

struct secinfo {
	u32 type, offset, size;
};

struct writer {
	std::vector<u32> words;
	std::string strs = std::string(1, '\0');
	u32 nr = 0;

	// A name's offset; null and "" both give 0.
	u32 str(const char *s);
	// A raw record head: the id it gets.
	u32 head(u32 name_off, u32 kind, u32 vlen, bool kflag, u32 size_or_type);
	void word(u32 w) { words.push_back(w); }

	u32 int_(const char *name, u32 size, u32 bits, u32 enc = BTF_INT_SIGNED, u32 bit_off = 0);
	u32 ref(u32 kind, u32 type, const char *name = nullptr) { return head(str(name), kind, 0, false, type); }
	u32 ptr(u32 type) { return ref(BTF_KIND_PTR, type); }
	u32 typedef_(const char *name, u32 type) { return ref(BTF_KIND_TYPEDEF, type, name); }
	u32 const_(u32 type) { return ref(BTF_KIND_CONST, type); }
	u32 volatile_(u32 type) { return ref(BTF_KIND_VOLATILE, type); }
	u32 type_tag(const char *value, u32 type) { return ref(BTF_KIND_TYPE_TAG, type, value); }
	u32 array(u32 elem, u32 index, u32 nelems);
	u32 struct_(const char *name, u32 size, std::initializer_list<member> ms, bool kflag = false,
		    u32 kind = BTF_KIND_STRUCT);
	u32 union_(const char *name, u32 size, std::initializer_list<member> ms)
	{
		return struct_(name, size, ms, false, BTF_KIND_UNION);
	}
	u32 enum_(const char *name, u32 size, std::initializer_list<std::pair<const char *, s32>> vals);
	u32 fwd(const char *name, bool is_union = false) { return head(str(name), BTF_KIND_FWD, 0, is_union, 0); }
	u32 func_proto(u32 ret, std::initializer_list<param> ps);
	u32 func(const char *name, u32 proto, u32 linkage = 0) { return head(str(name), BTF_KIND_FUNC, linkage, false, proto); }
	u32 var(const char *name, u32 type, u32 linkage = 0);
	u32 datasec(const char *name, u32 size, std::initializer_list<secinfo> vs);
	u32 float_(const char *name, u32 size) { return head(str(name), BTF_KIND_FLOAT, 0, false, size); }
	u32 decl_tag(const char *value, u32 type, s32 component_idx);

	// The header the blob gets unless overridden: hdr_len 24, types first.
	struct btf_header header() const;
	std::string types() const { return std::string((const char *)words.data(), words.size() * 4); }
	std::string blob() const;
	// Header, then the type and string sections as given.
	static std::string layout(const struct btf_header &h, const std::string &types, const std::string &strs);
};

} // namespace btfw
