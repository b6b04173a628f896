/*
 * The type-information blob user space loads: a header, a type section
 * of packed records and a string section, all in the machine's native
 * byte order; and the information record the object hands back.
 */
#pragma once

#include <zelvo/types.h>
#include <uapi/bpf.h>

#define BTF_MAGIC 0xeB9F
#define BTF_VERSION 1

struct btf_header {
	u16 magic;
	u8 version;
	u8 flags;
	u32 hdr_len;
	/* Section offsets count from the end of the header. */
	u32 type_off;
	u32 type_len;
	u32 str_off;
	u32 str_len;
};
static_assert(sizeof(struct btf_header) == 24);
static_assert(__builtin_offsetof(struct btf_header, version) == 2 && __builtin_offsetof(struct btf_header, flags) == 3 &&
	      __builtin_offsetof(struct btf_header, hdr_len) == 4 && __builtin_offsetof(struct btf_header, type_off) == 8 &&
	      __builtin_offsetof(struct btf_header, type_len) == 12 &&
	      __builtin_offsetof(struct btf_header, str_off) == 16 && __builtin_offsetof(struct btf_header, str_len) == 20);

/* Largest blob, type-table size (the void entry included) and name length. */
#define BTF_MAX_SIZE 0x1000000U
#define BTF_MAX_TYPE 0xfffffU
#define BTF_STR_OFFSET_MAX 0xffffffU
#define BTF_MAX_NAME_OFFSET 0xffffffU
#define BTF_MAX_VLEN 0xffffU

struct btf_type {
	u32 name_off;
	/* vlen bits 0-15, kind bits 24-28, kind_flag bit 31; the rest reserved. */
	u32 info;
	/* The byte size, or the id of the type referred to. */
	union {
		u32 size;
		u32 type;
	};
};
static_assert(sizeof(struct btf_type) == 12);

#define BTF_INFO_KIND(info) (((info) >> 24) & 0x1f)
#define BTF_INFO_VLEN(info) ((info)&0xffff)
#define BTF_INFO_KFLAG(info) ((info) >> 31)
#define BTF_INFO_RESERVED_MASK 0x60ff0000U

enum {
	BTF_KIND_UNKN = 0,
	BTF_KIND_INT = 1,
	BTF_KIND_PTR = 2,
	BTF_KIND_ARRAY = 3,
	BTF_KIND_STRUCT = 4,
	BTF_KIND_UNION = 5,
	BTF_KIND_ENUM = 6,
	BTF_KIND_FWD = 7,
	BTF_KIND_TYPEDEF = 8,
	BTF_KIND_VOLATILE = 9,
	BTF_KIND_CONST = 10,
	BTF_KIND_RESTRICT = 11,
	BTF_KIND_FUNC = 12,
	BTF_KIND_FUNC_PROTO = 13,
	BTF_KIND_VAR = 14,
	BTF_KIND_DATASEC = 15,
	BTF_KIND_FLOAT = 16,
	BTF_KIND_DECL_TAG = 17,
	BTF_KIND_TYPE_TAG = 18,
	BTF_KIND_ENUM64 = 19,
	NR_BTF_KINDS,
	BTF_KIND_MAX = NR_BTF_KINDS - 1,
};

/* The word after an INT record. */
#define BTF_INT_ENCODING(v) (((v)&0x0f000000) >> 24)
#define BTF_INT_OFFSET(v) (((v)&0x00ff0000) >> 16)
#define BTF_INT_BITS(v) ((v)&0x000000ff)
#define BTF_INT_SIGNED (1 << 0)
#define BTF_INT_CHAR (1 << 1)
#define BTF_INT_BOOL (1 << 2)

struct btf_array {
	u32 type;
	u32 index_type;
	u32 nelems;
};
static_assert(sizeof(struct btf_array) == 12);

struct btf_member {
	u32 name_off;
	u32 type;
	/* The bit offset; with kind_flag, the bitfield size in bits 24-31 too. */
	u32 offset;
};
static_assert(sizeof(struct btf_member) == 12);
#define BTF_MEMBER_BITFIELD_SIZE(v) ((v) >> 24)
#define BTF_MEMBER_BIT_OFFSET(v) ((v)&0xffffff)

struct btf_enum {
	u32 name_off;
	s32 val;
};
static_assert(sizeof(struct btf_enum) == 8);

struct btf_param {
	u32 name_off;
	u32 type;
};
static_assert(sizeof(struct btf_param) == 8);

enum {
	BTF_VAR_STATIC = 0,
	BTF_VAR_GLOBAL_ALLOCATED = 1,
};
enum btf_func_linkage {
	BTF_FUNC_STATIC = 0,
	BTF_FUNC_GLOBAL = 1,
};

struct btf_var {
	u32 linkage;
};
static_assert(sizeof(struct btf_var) == 4);

struct btf_var_secinfo {
	u32 type;
	u32 offset;
	u32 size;
};
static_assert(sizeof(struct btf_var_secinfo) == 12);

struct btf_decl_tag {
	s32 component_idx;
};
static_assert(sizeof(struct btf_decl_tag) == 4);

struct btf_enum64 {
	u32 name_off;
	u32 val_lo32;
	u32 val_hi32;
};
static_assert(sizeof(struct btf_enum64) == 12);

/* The information record of an object, big-endian like the other records. */
struct alignas(8) bpf_btf_info {
	bpf_be64 btf;
	bpf_be32 btf_size;
	bpf_be32 id;
	bpf_be64 name;
	bpf_be32 name_len;
	bpf_be32 kernel_btf;
};
static_assert(sizeof(struct bpf_btf_info) == 32);
static_assert(__builtin_offsetof(struct bpf_btf_info, btf_size) == 8 && __builtin_offsetof(struct bpf_btf_info, id) == 12 &&
	      __builtin_offsetof(struct bpf_btf_info, name) == 16 &&
	      __builtin_offsetof(struct bpf_btf_info, name_len) == 24 &&
	      __builtin_offsetof(struct bpf_btf_info, kernel_btf) == 28);
