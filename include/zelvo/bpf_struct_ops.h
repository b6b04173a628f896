/*
 * Struct_ops: kernel operations records implemented by programs. A map of
 * type 26 holds one value, the record; each function member is filled by
 * a program, and registering the map hands a kernel copy of the record to
 * the subsystem that owns the operations type.
 */
#pragma once

#include <zelvo/bpf.h>
#include <zelvo/bpf_trampoline.h>

#define BPF_F_LINK 0x2000U
#define BPF_LINK_TYPE_STRUCT_OPS 9
#define BPF_PROG_TYPE_STRUCT_OPS 27
#define BPF_STRUCT_OPS_MAX_MEMBERS 64

/* The owner marker a module-owner member gets in the kernel copy. */
#define BPF_MODULE_OWNER ((void *)0x3ae7cUL)

/* The value's state word. */
enum bpf_struct_ops_state {
	BPF_STRUCT_OPS_STATE_INIT,
	BPF_STRUCT_OPS_STATE_INUSE,
	BPF_STRUCT_OPS_STATE_TOBEFREE,
	BPF_STRUCT_OPS_STATE_READY,
};

/* The value as user space sees it: the operations record starts at 8. */
struct bpf_struct_ops_common_value {
	u32 refcnt;
	u32 state;
};
#define BPF_STRUCT_OPS_DATA_OFF 8U

enum bpf_struct_ops_member_kind { SO_MEMBER_DATA, SO_MEMBER_FUNC, SO_MEMBER_OWNER };

/* One member of an operations record, as its type description gives it. */
struct bpf_struct_ops_member {
	const char *name;
	u32 offset;
	u32 size;
	enum bpf_struct_ops_member_kind kind;
	/* Function members: how the function is called. */
	struct btf_func_model model;
};

struct bpf_verifier_ops;

/* Context access kinds the access checks are asked about (BPF_READ, BPF_WRITE). */
#include <zelvo/bpf_verifier.h>

/* An operations type. */
struct bpf_struct_ops {
	const struct bpf_verifier_ops *verifier_ops;
	int (*init)(struct btf *btf);
	int (*check_member)(const struct bpf_struct_ops_member *member, const struct bpf_prog *prog);
	int (*init_member)(const struct bpf_struct_ops_member *member, void *kdata, const void *udata);
	int (*reg)(void *kdata);
	void (*unreg)(void *kdata);
	int (*update)(void *kdata, void *old_kdata);
	int (*validate)(void *kdata);
	const char *name;
	/* The record's size and members, in order. */
	u32 size;
	const struct bpf_struct_ops_member *members;
	u32 nr_members;
	/* The kernel type ids of the record and of its value wrapper; 0: not described. */
	u32 type_id;
	u32 value_id;
};

struct bpf_struct_ops_map {
	struct bpf_map map;
	const struct bpf_struct_ops *st_ops;
	struct mutex lock;
	/* One member link per member of the record. */
	struct bpf_link **links;
	/* Executable memory for the members' trampolines. */
	void *image;
	/* The user's copy of the value, with programs as ids. */
	void *uvalue;
	/* The kernel copy: common words, then the record with trampolines. */
	struct bpf_struct_ops_common_value *kvalue;
};

/* Makes an operations type known; its value id decides which maps it serves. */
int register_bpf_struct_ops(const struct bpf_struct_ops *st_ops);
void unregister_bpf_struct_ops(const struct bpf_struct_ops *st_ops);
const struct bpf_struct_ops *bpf_struct_ops_find_value(u32 value_id);

/* References on the map holding a kernel copy of a record. */
bool bpf_struct_ops_get(const void *kdata);
void bpf_struct_ops_put(const void *kdata);

/* The system-call lookup of the value: key 0 only. */
int bpf_struct_ops_value_read(struct bpf_map *map, void *key, void *value);
int bpf_struct_ops_link_create(union bpf_attr *attr);
int bpf_struct_ops_test_run(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);

extern const struct bpf_map_ops bpf_struct_ops_map_ops;
extern const struct bpf_struct_ops bpf_bpf_dummy_ops;

/* Congestion control by programs (net/ipv4/bpf_tcp_ca.cpp). */
extern const struct bpf_struct_ops bpf_tcp_congestion_ops;
/* The kernel type ids of "sock" and "tcp_sock"; 0 without type descriptions. */
extern u32 bpf_tcp_ca_sock_id, bpf_tcp_ca_tcp_sock_id;
struct bpf_verifier_log;
struct bpf_reg_state;
/* Which writes through a socket pointer a congestion-control program may make. */
int bpf_tcp_ca_btf_struct_access(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off, int size);
