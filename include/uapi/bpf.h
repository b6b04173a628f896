/*
 * The BPF instruction as programs are loaded and stored: 8 bytes, the
 * offset and the immediate in big-endian byte order on every build, so
 * that instruction bytes, program tags and test vectors are the same on
 * the host as on the target.
 */
#pragma once

#include <zelvo/types.h>

/*
 * A signed field kept big-endian in memory. Reads and writes convert;
 * on the big-endian target the conversion is nothing.
 */
template <typename T, typename U> struct bpf_be_field {
	U raw;

	static constexpr U swap(U v)
	{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
		return v;
#else
		if constexpr (sizeof(U) == 2)
			return (U)__builtin_bswap16(v);
		else
			return (U)__builtin_bswap32(v);
#endif
	}
	bpf_be_field() = default;
	constexpr bpf_be_field(T v) : raw(swap((U)v)) {}
	constexpr operator T() const { return (T)swap(raw); }
	constexpr bpf_be_field &operator=(T v)
	{
		raw = swap((U)v);
		return *this;
	}
	constexpr bpf_be_field &operator+=(T v) { return *this = (T)((U)(T)*this + (U)v); }
	constexpr bpf_be_field &operator-=(T v) { return *this = (T)((U)(T)*this - (U)v); }
};

struct bpf_insn {
	u8 code;
	/* Destination register in the high four bits, source in the low four. */
	u8 regs;
	bpf_be_field<s16, u16> off;
	bpf_be_field<s32, u32> imm;

	constexpr u8 dst_reg() const { return regs >> 4; }
	constexpr u8 src_reg() const { return regs & 0xf; }
	constexpr void set_dst_reg(u8 r) { regs = (u8)((regs & 0x0f) | (r << 4)); }
	constexpr void set_src_reg(u8 r) { regs = (u8)((regs & 0xf0) | (r & 0xf)); }
};
static_assert(sizeof(struct bpf_insn) == 8);
static_assert(__builtin_offsetof(struct bpf_insn, regs) == 1);
static_assert(__builtin_offsetof(struct bpf_insn, off) == 2);
static_assert(__builtin_offsetof(struct bpf_insn, imm) == 4);

/* Source-register values that give a 64-bit immediate load or a call another meaning. */
#define BPF_PSEUDO_MAP_FD 1
#define BPF_PSEUDO_MAP_VALUE 2
#define BPF_PSEUDO_BTF_ID 3
#define BPF_PSEUDO_FUNC 4
#define BPF_PSEUDO_CALL 1
#define BPF_PSEUDO_KFUNC_CALL 2

#define BPF_TAG_SIZE 8
#define BPF_OBJ_NAME_LEN 16U
#define MAX_BPF_STACK 512
