/*
 * BPF local storage of socks (net/core/bpf_sk_storage.cpp): map type 24,
 * keyed by socket descriptor; its values live and die with their sock.
 */
#pragma once

#include <zelvo/types.h>

struct bpf_func_proto;
struct bpf_map;
struct bpf_map_ops;
struct nlattr;
struct sk_buff;
struct sock;

/* 0, or a negative error when the child's copy cannot be made (the caller then frees the child). */
int bpf_sk_storage_clone(const struct sock *sk, struct sock *newsk);
void bpf_sk_storage_free(struct sock *sk);

extern const struct bpf_map_ops sk_storage_map_ops;
extern const struct bpf_func_proto bpf_sk_storage_get_proto, bpf_sk_storage_get_cg_sock_proto,
	bpf_sk_storage_delete_proto;
u64 bpf_sk_storage_get(u64 map, u64 sk, u64 value, u64 flags, u64 gfp);
u64 bpf_sk_storage_get_cg_sock(u64 map, u64 sk, u64 value, u64 flags, u64);
u64 bpf_sk_storage_delete(u64 map, u64 sk, u64, u64, u64);

/* The maps a socket-diagnostic request asks to see the values of (none: every map). */
struct bpf_sk_storage_diag {
	u32 nr_maps;
	struct bpf_map *maps[];
};

/* From a request nest of map-descriptor attributes: the record, or an error pointer. */
struct bpf_sk_storage_diag *bpf_sk_storage_diag_alloc(const struct nlattr *nla_stgs);
void bpf_sk_storage_diag_free(struct bpf_sk_storage_diag *diag);
/*
 * Appends sk's values as a nest of stg_array_type; *res_diag_size is the
 * room all of them need (0 with none), told even when the result is
 * -EMSGSIZE.
 */
int bpf_sk_storage_diag_put(struct bpf_sk_storage_diag *diag, struct sock *sk, struct sk_buff *skb, int stg_array_type,
			    unsigned int *res_diag_size);

/* The iterator's walk over a map's live elements (its private record: map, bucket, elements to skip). */
struct seq_operations;
extern const struct seq_operations bpf_sk_storage_map_seq_ops;
/* Start-up: the "bpf_sk_storage_map" iterator target (late level). */
int bpf_sk_storage_map_iter_init(void);
