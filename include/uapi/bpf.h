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
	/* Equal sizes make the casts between the signed value and its raw form lossless and keep the
	   field as wide as the stored one. */
	static_assert(sizeof(T) == sizeof(U));
	/* Stored byte order, not a usable number on a little-endian build; arithmetic and ordering
	   must go through the conversions. */
	U raw;

	/* Swapping twice restores the value, so one function serves both reads and writes. It works on
	   the unsigned type so that no sign extension mixes into the bytes: on a little-endian build
	   0x0102 becomes 0x0201, which memory holds as 01 02. */
	static constexpr U swap(U v)
	{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
		return v;
#else
		/* The width is settled at compile time; anything other than two or four bytes takes the
		   64-bit branch. */
		if constexpr (sizeof(U) == 2)
			return (U)__builtin_bswap16(v);
		else if constexpr (sizeof(U) == 4)
			return (U)__builtin_bswap32(v);
		else
			return (U)__builtin_bswap64(v);
#endif
	}
	/* Defaulting keeps the type trivial to construct, so a plain local instruction starts with
	   indeterminate fields; value-initialise it with {} to get zeros. */
	bpf_be_field() = default;
	/* Implicit, so that instruction initialisers can list ordinary numbers. A 16-bit -2 becomes
	   0xfffe and is stored as ff fe. */
	constexpr bpf_be_field(T v) : raw(swap((U)v)) {}
	/* Also implicit, but only where a number is expected: auto x = insn.off copies the wrapper,
	   and a variadic call would receive the wrapper too. Cast to T in such places. */
	constexpr operator T() const { return (T)swap(raw); }
	constexpr bpf_be_field &operator=(T v)
	{
		raw = swap((U)v);
		return *this;
	}
	/* The sum is formed in the unsigned type, so a 32-bit overflow wraps instead of being
	   undefined. For the 16-bit offset, 32767 plus 1 gives -32768; callers that care about range
	   must check it beforehand. */
	constexpr bpf_be_field &operator+=(T v) { return *this = (T)((U)(T)*this + (U)v); }
	constexpr bpf_be_field &operator-=(T v) { return *this = (T)((U)(T)*this - (U)v); }
};

struct bpf_insn {
	u8 code;
	/* Destination register in the high four bits, source in the low four. */
	u8 regs;
	bpf_be_field<s16, u16> off;
	bpf_be_field<s32, u32> imm;

	/* With regs = 0x1a the destination is register 1 and the source is register 10. Explicit
	   shifts replace bit-fields, whose order within the byte depends on the compiler's target. */
	constexpr u8 dst_reg() const { return regs >> 4; }
	constexpr u8 src_reg() const { return regs & 0xf; }
	/* Keeps the source half. The cast back to u8 discards bits of r above the low four, so 0x12
	   stores 2 rather than failing. */
	constexpr void set_dst_reg(u8 r) { regs = (u8)((regs & 0x0f) | (r << 4)); }
	constexpr void set_src_reg(u8 r) { regs = (u8)((regs & 0xf0) | (r & 0xf)); }
};
static_assert(sizeof(struct bpf_insn) == 8);
static_assert(__builtin_offsetof(struct bpf_insn, regs) == 1);
static_assert(__builtin_offsetof(struct bpf_insn, off) == 2);
static_assert(__builtin_offsetof(struct bpf_insn, imm) == 4);

/* Source-register values that give a 64-bit immediate load or a call another meaning. */
#define BPF_PSEUDO_MAP_FD 1
/* Meaningful only together with the opcode: BPF_PSEUDO_MAP_FD and BPF_PSEUDO_CALL are both 1, as
   BPF_PSEUDO_MAP_VALUE and BPF_PSEUDO_KFUNC_CALL are both 2. Test the code byte before comparing
   the source register. */
#define BPF_PSEUDO_MAP_VALUE 2
#define BPF_PSEUDO_BTF_ID 3
#define BPF_PSEUDO_FUNC 4
#define BPF_PSEUDO_CALL 1
#define BPF_PSEUDO_KFUNC_CALL 2

#define BPF_TAG_SIZE 8
#define BPF_OBJ_NAME_LEN 16U
#define MAX_BPF_STACK 512

/*
 * An attribute word of the bpf() call: big-endian in memory on every
 * build. No constructors, so that the command prefixes can share the
 * record as anonymous members.
 */
template <typename T, typename U> struct bpf_attr_word {
	static_assert(sizeof(T) == sizeof(U));
	/* Without constructors the word is an aggregate, so brace initialisation fills raw directly
	   and skips the byte swap. Set a value by assignment, which converts it; zero is the same
	   either way. */
	U raw;

	constexpr operator T() const { return (T)bpf_be_field<T, U>::swap(raw); }
	constexpr bpf_attr_word &operator=(T v)
	{
		raw = bpf_be_field<T, U>::swap((U)v);
		return *this;
	}
};
typedef bpf_attr_word<u32, u32> bpf_be32;
/* For words where negative numbers matter, such as path_fd and a netfilter priority; read as
   bpf_be32, -1 would appear as 4294967295. */
typedef bpf_attr_word<s32, u32> bpf_bes32;
/* A 64-bit word; a user pointer carries its 32-bit address in the low half (bytes 4-7). */
typedef bpf_attr_word<u64, u64> bpf_be64;

/* Set by the longest command, program load, whose log_true_size ends exactly here. A longer
   command must raise this number, or the size check on the union fails. */
#define BPF_ATTR_SIZE 144U

/* The bpf() commands. */
enum bpf_cmd {
	/* The numbers are implicit and count from zero, so the order is the interface: BPF_PROG_LOAD
	   is 5 and BPF_LINK_CREATE is 28. Add a command just before __MAX_BPF_CMD, never in between. */
	BPF_MAP_CREATE,
	BPF_MAP_LOOKUP_ELEM,
	BPF_MAP_UPDATE_ELEM,
	BPF_MAP_DELETE_ELEM,
	BPF_MAP_GET_NEXT_KEY,
	BPF_PROG_LOAD,
	BPF_OBJ_PIN,
	BPF_OBJ_GET,
	BPF_PROG_ATTACH,
	BPF_PROG_DETACH,
	BPF_PROG_TEST_RUN,
	BPF_PROG_GET_NEXT_ID,
	BPF_MAP_GET_NEXT_ID,
	BPF_PROG_GET_FD_BY_ID,
	BPF_MAP_GET_FD_BY_ID,
	BPF_OBJ_GET_INFO_BY_FD,
	BPF_PROG_QUERY,
	BPF_RAW_TRACEPOINT_OPEN,
	BPF_BTF_LOAD,
	BPF_BTF_GET_FD_BY_ID,
	BPF_TASK_FD_QUERY,
	BPF_MAP_LOOKUP_AND_DELETE_ELEM,
	BPF_MAP_FREEZE,
	BPF_BTF_GET_NEXT_ID,
	BPF_MAP_LOOKUP_BATCH,
	BPF_MAP_LOOKUP_AND_DELETE_BATCH,
	BPF_MAP_UPDATE_BATCH,
	BPF_MAP_DELETE_BATCH,
	BPF_LINK_CREATE,
	BPF_LINK_UPDATE,
	BPF_LINK_GET_FD_BY_ID,
	BPF_LINK_GET_NEXT_ID,
	BPF_ENABLE_STATS,
	BPF_ITER_CREATE,
	BPF_LINK_DETACH,
	BPF_PROG_BIND_MAP,
	/* One past the last command, 36 here, so a valid number is below it. */
	__MAX_BPF_CMD,
};

/* Map-creation flags. */
#define BPF_F_NO_PREALLOC 0x1U
#define BPF_F_NO_COMMON_LRU 0x2U
#define BPF_F_NUMA_NODE 0x4U
#define BPF_F_RDONLY 0x8U
#define BPF_F_WRONLY 0x10U
/* The value 0x20 is skipped, so the defined bits are not contiguous and a check for unknown flags
   cannot be a simple upper limit. */
#define BPF_F_ZERO_SEED 0x40U
#define BPF_F_RDONLY_PROG 0x80U
#define BPF_F_WRONLY_PROG 0x100U
#define BPF_F_CLONE 0x200U
#define BPF_F_MMAPABLE 0x400U
#define BPF_F_PRESERVE_ELEMS 0x800U
#define BPF_F_INNER_MAP 0x1000U
/* Combines to 0x198: the two plain access bits and the two _PROG bits. */
#define BPF_F_ACCESS_MASK (BPF_F_RDONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY | BPF_F_WRONLY_PROG)

/* Element update flags. */
#define BPF_ANY 0ULL
/* BPF_ANY is zero, so it is the absence of the other two rather than a testable bit. BPF_F_LOCK is
   a separate bit that can be added: locking with BPF_NOEXIST gives 5. The constants are 64-bit to
   match the flags word. */
#define BPF_NOEXIST 1ULL
#define BPF_EXIST 2ULL
#define BPF_F_LOCK 4ULL

/* Pins and gets: the path is relative to path_fd. */
#define BPF_F_PATH_FD 0x4000U

#define BPF_STATS_RUN_TIME 0

union bpf_attr {
	/* Every command's record starts at offset 0 of the same storage, so only the fields of the
	   command being run mean anything. Anonymous records put their members directly in the union's
	   scope, where each name can exist once; records that reuse a name such as flags or map_fd are
	   therefore named. */
	struct {
		bpf_be32 map_type;
		bpf_be32 key_size;
		bpf_be32 value_size;
		bpf_be32 max_entries;
		bpf_be32 map_flags;
		bpf_be32 inner_map_fd;
		bpf_be32 numa_node;
		/* Seven words precede the name, placing it at 28. It ends at 44, and five more words bring
		   map_extra to 64, aligned without a gap. */
		char map_name[BPF_OBJ_NAME_LEN];
		bpf_be32 map_ifindex;
		bpf_be32 btf_fd;
		bpf_be32 btf_key_type_id;
		bpf_be32 btf_value_type_id;
		bpf_be32 btf_kernel_value_type_id;
		bpf_be64 map_extra;
	};
	/* The element commands. */
	struct {
		bpf_be32 map_fd;
		/* Names the four bytes that alignment would otherwise insert before key, so that they can
		   be checked and cleared. */
		bpf_be32 elem_reserved;
		bpf_be64 key;
		/* One slot at offset 16, read as the value or as the place for the next key, depending on
		   the command. */
		union {
			bpf_be64 value;
			bpf_be64 next_key;
		};
		bpf_be64 flags;
	};
	/* The batch commands. */
	struct {
		bpf_be64 in_batch;
		bpf_be64 out_batch;
		bpf_be64 keys;
		bpf_be64 values;
		bpf_be32 count;
		/* At offset 36, unlike the element commands' map_fd at 0, so a batch handler must read
		   batch.map_fd to find its map. */
		bpf_be32 map_fd;
		bpf_be64 elem_flags;
		bpf_be64 flags;
	} batch;
	/* Program load. */
	struct {
		bpf_be32 prog_type;
		bpf_be32 insn_cnt;
		bpf_be64 insns;
		/* A pointer word this system never reads. */
		bpf_be64 unread_ptr;
		bpf_be32 log_level;
		bpf_be32 log_size;
		bpf_be64 log_buf;
		bpf_be32 kern_version;
		bpf_be32 prog_flags;
		char prog_name[BPF_OBJ_NAME_LEN];
		bpf_be32 prog_ifindex;
		bpf_be32 expected_attach_type;
		bpf_be32 prog_btf_fd;
		bpf_be32 func_info_rec_size;
		bpf_be64 func_info;
		bpf_be32 func_info_cnt;
		bpf_be32 line_info_rec_size;
		bpf_be64 line_info;
		bpf_be32 line_info_cnt;
		bpf_be32 attach_btf_id;
		/* Both names read the word at offset 112. The word itself does not say which kind of
		   descriptor it carries, so that has to be decided by other means. */
		union {
			bpf_be32 attach_prog_fd;
			bpf_be32 attach_btf_obj_fd;
		};
		bpf_be32 core_relo_cnt;
		bpf_be64 fd_array;
		bpf_be64 core_relos;
		bpf_be32 core_relo_rec_size;
		bpf_be32 log_true_size;
	};
	/* Pin and get pinned. */
	struct {
		bpf_be64 pathname;
		bpf_be32 bpf_fd;
		bpf_be32 file_flags;
		bpf_bes32 path_fd;
	};
	/* Attach and detach. */
	struct {
		bpf_be32 target_fd;
		bpf_be32 attach_bpf_fd;
		bpf_be32 attach_type;
		bpf_be32 attach_flags;
		bpf_be32 replace_bpf_fd;
		/* A descriptor or an id in the same word, which cannot be told apart by value alone. */
		union {
			bpf_be32 relative_fd;
			bpf_be32 relative_id;
		};
		bpf_be64 expected_revision;
	};
	/* Named because flags and prog_fd would otherwise clash with, or be confused with, fields of
	   other commands. The last field ends at 76, although the record's 8-byte alignment rounds its
	   size to 80. */
	struct {
		bpf_be32 prog_fd;
		bpf_be32 retval;
		bpf_be32 data_size_in;
		bpf_be32 data_size_out;
		bpf_be64 data_in;
		bpf_be64 data_out;
		bpf_be32 repeat;
		bpf_be32 duration;
		bpf_be32 ctx_size_in;
		bpf_be32 ctx_size_out;
		bpf_be64 ctx_in;
		bpf_be64 ctx_out;
		bpf_be32 flags;
		bpf_be32 cpu;
		bpf_be32 batch_size;
	} test;
	/* Next id and descriptor by id. */
	struct {
		/* The id is always the first word, whatever kind of object it names, so one handler can
		   read it for several commands. */
		union {
			bpf_be32 start_id;
			bpf_be32 prog_id;
			bpf_be32 map_id;
			bpf_be32 btf_id;
			bpf_be32 link_id;
		};
		bpf_be32 next_id;
		bpf_be32 open_flags;
	};
	struct {
		bpf_be32 bpf_fd;
		bpf_be32 info_len;
		bpf_be64 info;
	} info;
	struct {
		bpf_be32 target_fd;
		bpf_be32 attach_type;
		bpf_be32 query_flags;
		bpf_be32 attach_flags;
		bpf_be64 prog_ids;
		bpf_be32 prog_cnt;
		/* Fills the second half of the word pair so that prog_attach_flags lands on 32. */
		bpf_be32 reserved;
		bpf_be64 prog_attach_flags;
		bpf_be64 link_ids;
		bpf_be64 link_attach_flags;
		bpf_be64 revision;
	} query;
	struct {
		bpf_be64 name;
		bpf_be32 prog_fd;
	} raw_tracepoint;
	struct {
		bpf_be64 btf;
		bpf_be64 btf_log_buf;
		bpf_be32 btf_size;
		bpf_be32 btf_log_size;
		bpf_be32 btf_log_level;
		bpf_be32 btf_log_true_size;
	};
	struct {
		bpf_be32 pid;
		bpf_be32 fd;
		bpf_be32 flags;
		bpf_be32 buf_len;
		bpf_be64 buf;
		bpf_be32 prog_id;
		bpf_be32 fd_type;
		bpf_be64 probe_offset;
		bpf_be64 probe_addr;
	} task_fd_query;
	struct {
		union {
			bpf_be32 prog_fd;
			bpf_be32 map_fd;
		};
		union {
			bpf_be32 target_fd;
			bpf_be32 target_ifindex;
		};
		bpf_be32 attach_type;
		bpf_be32 flags;
		/* The four words above are common to all kinds; the kind's own fields start at offset 16.
		   The members overlap, so settle the kind before reading them. */
		union {
			struct {
				bpf_be32 target_btf_id;
				/* Explicit padding that takes cookie from 20 to 24; tcx_pad does the same for its
				   revision. */
				bpf_be32 tracing_pad;
				bpf_be64 cookie;
			} tracing;
			struct {
				bpf_be64 iter_info;
				bpf_be32 iter_info_len;
			};
			struct {
				union {
					bpf_be32 relative_fd;
					bpf_be32 relative_id;
				};
				bpf_be32 tcx_pad;
				bpf_be64 expected_revision;
			} tcx;
			struct {
				bpf_be32 pf;
				bpf_be32 hooknum;
				bpf_bes32 priority;
				bpf_be32 flags;
			} netfilter;
			/* A byte view of the kind area, ending at 16 + 44 = 60. The union's alignment rounds
			   its size to 48, so sizeof link_create is 64 and does not give the used length. */
			u8 kind_data[44];
		};
	} link_create;
	struct {
		bpf_be32 link_fd;
		union {
			bpf_be32 new_prog_fd;
			bpf_be32 new_map_fd;
		};
		bpf_be32 flags;
		/* The old object shares a slot just as the new one does; both unions should be read as the
		   same kind, program or map. */
		union {
			bpf_be32 old_prog_fd;
			bpf_be32 old_map_fd;
		};
	} link_update;
	struct {
		bpf_be32 link_fd;
	} link_detach;
	struct {
		bpf_be32 type;
	} enable_stats;
	struct {
		bpf_be32 link_fd;
		bpf_be32 flags;
	} iter_create;
	struct {
		bpf_be32 prog_fd;
		bpf_be32 map_fd;
		bpf_be32 flags;
	} prog_bind_map;
	/* The whole argument as bytes, which allows checks on the tail beyond the fields a command
	   uses. */
	u8 bytes[BPF_ATTR_SIZE];
} __attribute__((aligned(8)));
static_assert(sizeof(union bpf_attr) == BPF_ATTR_SIZE);

/* Gives the offset just past a field, free of trailing padding. The null pointer is only an
   operand of sizeof and is not dereferenced. Nested names work too: batch.flags starts at 48 and
   is 8 bytes, giving 56. */
#define bpf_attr_end(field) (__builtin_offsetof(union bpf_attr, field) + sizeof(((union bpf_attr *)0)->field))
/* Each command's last field ends where its used size says. */
static_assert(bpf_attr_end(map_extra) == 72 && __builtin_offsetof(union bpf_attr, map_name) == 28);
/* The unqualified flags is the element commands' field: offset 24 plus 8 bytes gives 32. */
static_assert(bpf_attr_end(flags) == 32 && __builtin_offsetof(union bpf_attr, key) == 8);
static_assert(bpf_attr_end(batch.flags) == 56 && __builtin_offsetof(union bpf_attr, batch.map_fd) == 36);
static_assert(bpf_attr_end(log_true_size) == 144 && __builtin_offsetof(union bpf_attr, prog_name) == 48 &&
	      __builtin_offsetof(union bpf_attr, fd_array) == 120);
static_assert(bpf_attr_end(path_fd) == 20);
static_assert(bpf_attr_end(expected_revision) == 32);
static_assert(bpf_attr_end(test.batch_size) == 76 && __builtin_offsetof(union bpf_attr, test.ctx_in) == 48);
/* Two lengths for one record: next-id requests need only the first 8 bytes, while open_flags
   extends it to 12. */
static_assert(bpf_attr_end(next_id) == 8 && bpf_attr_end(open_flags) == 12);
static_assert(bpf_attr_end(info.info) == 16);
static_assert(bpf_attr_end(query.revision) == 64 && __builtin_offsetof(union bpf_attr, query.prog_cnt) == 24);
static_assert(bpf_attr_end(raw_tracepoint.prog_fd) == 12);
static_assert(bpf_attr_end(btf_log_true_size) == 32);
static_assert(bpf_attr_end(task_fd_query.probe_addr) == 48);
static_assert(bpf_attr_end(link_create.kind_data) == 60 && __builtin_offsetof(union bpf_attr, link_create.tracing.cookie) == 24);
static_assert(bpf_attr_end(link_update.old_prog_fd) == 16);
static_assert(__builtin_offsetof(union bpf_attr, link_create.tcx.expected_revision) == 24 &&
	      __builtin_offsetof(union bpf_attr, link_create.netfilter.flags) == 28);
static_assert(bpf_attr_end(prog_bind_map.flags) == 12);

/* Load flags of a program. */
#define BPF_F_STRICT_ALIGNMENT 0x1U
#define BPF_F_ANY_ALIGNMENT 0x2U
#define BPF_F_TEST_STATE_FREQ 0x4U
#define BPF_F_TEST_RND_HI32 0x8U
#define BPF_F_SLEEPABLE 0x10U
#define BPF_F_XDP_HAS_FRAGS 0x20U
#define BPF_F_XDP_DEV_BOUND_ONLY 0x40U
/* The OR of the seven flags from 0x1 to 0x40. A new flag must be added here as well for the mask
   to cover it. */
#define BPF_PROG_LOAD_FLAGS 0x7fU

/* The information records of the object-information command, big-endian like the attributes. */
struct bpf_prog_info {
	bpf_be32 type;
	bpf_be32 id;
	/* A byte string, so it is copied as it stands and not swapped. */
	u8 tag[BPF_TAG_SIZE];
	bpf_be32 jited_prog_len;
	bpf_be32 xlated_prog_len;
	bpf_be64 jited_prog_insns;
	bpf_be64 xlated_prog_insns;
	bpf_be64 load_time;
	bpf_be32 created_by_uid;
	bpf_be32 nr_map_ids;
	bpf_be64 map_ids;
	char name[BPF_OBJ_NAME_LEN];
	bpf_be32 ifindex;
	/* Keeps netns_dev at 88 without an unnamed gap. */
	bpf_be32 reserved1;
	bpf_be64 netns_dev;
	bpf_be64 netns_ino;
	bpf_be32 nr_jited_ksyms;
	bpf_be32 nr_jited_func_lens;
	bpf_be64 jited_ksyms;
	bpf_be64 jited_func_lens;
	bpf_be32 btf_id;
	bpf_be32 func_info_rec_size;
	bpf_be64 func_info;
	bpf_be32 nr_func_info;
	bpf_be32 nr_line_info;
	bpf_be64 line_info;
	bpf_be64 jited_line_info;
	bpf_be32 nr_jited_line_info;
	bpf_be32 line_info_rec_size;
	bpf_be32 jited_line_info_rec_size;
	bpf_be32 nr_prog_tags;
	bpf_be64 prog_tags;
	bpf_be64 run_time_ns;
	bpf_be64 run_cnt;
	bpf_be64 recursion_misses;
	bpf_be32 verified_insns;
	bpf_be32 attach_btf_obj_id;
	bpf_be32 attach_btf_id;
	/* Names what would otherwise be tail padding. The size stays 232 either way, but a named word
	   can be cleared and so carries no stray memory when the record is copied out. */
	bpf_be32 reserved2;
} __attribute__((aligned(8)));
static_assert(sizeof(struct bpf_prog_info) == 232);
static_assert(__builtin_offsetof(struct bpf_prog_info, name) == 64 &&
	      __builtin_offsetof(struct bpf_prog_info, nr_jited_ksyms) == 104 &&
	      __builtin_offsetof(struct bpf_prog_info, btf_id) == 128 &&
	      __builtin_offsetof(struct bpf_prog_info, nr_prog_tags) == 180 &&
	      __builtin_offsetof(struct bpf_prog_info, run_time_ns) == 192 &&
	      __builtin_offsetof(struct bpf_prog_info, attach_btf_id) == 224);

struct bpf_map_info {
	bpf_be32 type;
	bpf_be32 id;
	bpf_be32 key_size;
	bpf_be32 value_size;
	bpf_be32 max_entries;
	bpf_be32 map_flags;
	char name[BPF_OBJ_NAME_LEN];
	bpf_be32 ifindex;
	bpf_be32 btf_kernel_value_type_id;
	bpf_be64 netns_dev;
	bpf_be64 netns_ino;
	bpf_be32 btf_id;
	bpf_be32 btf_key_type_id;
	bpf_be32 btf_value_type_id;
	/* Takes the four BTF-related words to an even count, so that map_extra falls on 80. */
	bpf_be32 reserved;
	bpf_be64 map_extra;
} __attribute__((aligned(8)));
static_assert(sizeof(struct bpf_map_info) == 88);
static_assert(__builtin_offsetof(struct bpf_map_info, netns_dev) == 48 &&
	      __builtin_offsetof(struct bpf_map_info, map_extra) == 80);

/* A link's record: the common head, then its kind's fields from offset 16. */
struct bpf_link_info {
	bpf_be32 type;
	bpf_be32 id;
	bpf_be32 prog_id;
	bpf_be32 reserved;
	/* Shared by all kinds; type must be read first, since nothing inside the union tells its
	   members apart. */
	union {
		struct {
			bpf_be32 attach_type;
			bpf_be32 target_obj_id;
			bpf_be32 target_btf_id;
		} tracing;
		struct {
			bpf_be64 cgroup_id;
			bpf_be32 attach_type;
		} cgroup;
		struct {
			bpf_be32 ifindex;
		} xdp;
		struct {
			bpf_be64 target_name;
			bpf_be32 target_name_len;
			/* Separate from the union below because it occupies the spare word at 28, after the
			   name length. The next union holds a 64-bit id and so starts at 32, with the task's
			   pid at 36. */
			union {
				struct {
					bpf_be32 map_id;
				} map;
			};
			union {
				struct {
					bpf_be64 cgroup_id;
					bpf_be32 order;
				} cgroup;
				struct {
					bpf_be32 tid;
					bpf_be32 pid;
				} task;
			};
		} iter;
		struct {
			bpf_be32 netns_ino;
			bpf_be32 attach_type;
		} netns;
		struct {
			bpf_be32 pf;
			bpf_be32 hooknum;
			bpf_bes32 priority;
			bpf_be32 flags;
		} netfilter;
		struct {
			bpf_be32 ifindex;
			bpf_be32 attach_type;
		} tcx;
		/* Fixes the kind area at 48 bytes and the record at 64, so a new kind that fits does not
		   change the size users see. */
		u8 kind_data[48];
	};
} __attribute__((aligned(8)));
static_assert(sizeof(struct bpf_link_info) == 64);
static_assert(__builtin_offsetof(struct bpf_link_info, iter.map.map_id) == 28 &&
	      __builtin_offsetof(struct bpf_link_info, iter.cgroup.order) == 40 &&
	      __builtin_offsetof(struct bpf_link_info, iter.task.pid) == 36);
static_assert(__builtin_offsetof(struct bpf_link_info, tcx.attach_type) == 20 &&
	      __builtin_offsetof(struct bpf_link_info, netns.netns_ino) == 16 &&
	      __builtin_offsetof(struct bpf_link_info, netfilter.flags) == 28);
static_assert(__builtin_offsetof(struct bpf_link_info, tracing.target_btf_id) == 24 &&
	      __builtin_offsetof(struct bpf_link_info, cgroup.attach_type) == 24);

/* The records a program's information lists: a function, a source line. */
#define BPF_FUNC_INFO_REC_SIZE 8U
/* A list's length is its count times the record size: three source-line records take 48 bytes. */
#define BPF_LINE_INFO_REC_SIZE 16U
#define BPF_JITED_LINE_INFO_REC_SIZE 8U
