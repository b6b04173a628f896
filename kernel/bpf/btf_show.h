/*
 * The show operation of each kind, for the kind records in btf.cpp: each
 * prints the value at data (bits_offset bits into its first byte).
 */
#pragma once

#include <zelvo/btf.h>

#define BTF_SHOW_OP(name)                                                                                           \
	void name(const struct btf *btf, const struct btf_type *t, u32 type_id, void *data, u8 bits_offset,         \
		  struct btf_show *show)

BTF_SHOW_OP(btf_int_show);
BTF_SHOW_OP(btf_enum_show);
BTF_SHOW_OP(btf_ptr_show);
BTF_SHOW_OP(btf_modifier_show);
BTF_SHOW_OP(btf_var_show);
BTF_SHOW_OP(btf_df_show);
BTF_SHOW_OP(btf_struct_show);
BTF_SHOW_OP(btf_array_show);
BTF_SHOW_OP(btf_datasec_show);
