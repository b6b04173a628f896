/*
 * Device-bound programs and offloaded maps (kernel/bpf/offload.cpp). A
 * driver that runs programs on its device registers an offload device
 * with its operations, then each of its network devices; a program loaded
 * for a device is bound to that device's registry entry and moves to a
 * sibling when the device goes. Programs bound only (run on the host)
 * make an entry of their own, without an offload device.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rhashtable.h>
#include <zelvo/bpf.h>

struct net_device;
struct bpf_verifier_env;
struct bpf_prog_info;
struct bpf_map_info;

/* What a driver that translates programs supplies; finalize, replace and remove may be absent. */
struct bpf_prog_offload_ops {
	int (*insn_hook)(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx);
	int (*finalize)(struct bpf_verifier_env *env);
	int (*replace_insn)(struct bpf_verifier_env *env, u32 off, struct bpf_insn *insn);
	int (*remove_insns)(struct bpf_verifier_env *env, u32 off, u32 cnt);
	int (*prepare)(struct bpf_prog *prog);
	int (*translate)(struct bpf_prog *prog);
	void (*destroy)(struct bpf_prog *prog);
};

struct bpf_offload_dev {
	const struct bpf_prog_offload_ops *ops;
	struct list_head netdevs;
	void *priv;
};

/* A program's binding to its device. */
struct bpf_prog_offload {
	struct bpf_prog *prog;
	struct net_device *netdev;
	struct bpf_offload_dev *offdev;
	void *dev_priv;
	struct list_head offloads;
	bool dev_state;
	bool opt_failed;
	void *jited_image;
	u32 jited_len;
};

/* Element operations of a map held on a device, in this slot order. */
struct bpf_offloaded_map;
struct bpf_map_dev_ops {
	int (*map_get_next_key)(struct bpf_offloaded_map *map, void *key, void *next_key);
	int (*map_lookup_elem)(struct bpf_offloaded_map *map, void *key, void *value);
	int (*map_update_elem)(struct bpf_offloaded_map *map, void *key, void *value, u64 flags);
	int (*map_delete_elem)(struct bpf_offloaded_map *map, void *key);
};

struct bpf_offloaded_map {
	struct bpf_map map;
	struct net_device *netdev;
	const struct bpf_map_dev_ops *dev_ops;
	void *dev_priv;
	struct list_head offloads;
};

/* Commands of a device's BPF control operation for offloaded maps. */
#define BPF_OFFLOAD_MAP_ALLOC 2
#define BPF_OFFLOAD_MAP_FREE 3

/* Driver interface. */
struct bpf_offload_dev *bpf_offload_dev_create(const struct bpf_prog_offload_ops *ops, void *priv);
void bpf_offload_dev_destroy(struct bpf_offload_dev *offdev);
void *bpf_offload_dev_priv(struct bpf_offload_dev *offdev);
int bpf_offload_dev_netdev_register(struct bpf_offload_dev *offdev, struct net_device *netdev);
void bpf_offload_dev_netdev_unregister(struct bpf_offload_dev *offdev, struct net_device *netdev);

/* Program load, extension and free. */
int bpf_prog_dev_bound_init(struct bpf_prog *prog, union bpf_attr *attr);
int bpf_prog_dev_bound_inherit(struct bpf_prog *new_prog, struct bpf_prog *old_prog);
void bpf_prog_dev_bound_destroy(struct bpf_prog *prog);
bool bpf_prog_dev_bound_match(const struct bpf_prog *lhs, const struct bpf_prog *rhs);
bool bpf_offload_prog_map_match(struct bpf_prog *prog, struct bpf_map *map);
/* Host entry of an offloaded program: warns in full every time and returns 0. */
unsigned int bpf_prog_warn_on_exec(const void *ctx, const struct bpf_insn *insn);

/* Verifier hooks. */
int bpf_prog_offload_verifier_prep(struct bpf_prog *prog);
int bpf_prog_offload_verify_insn(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx);
int bpf_prog_offload_finalize(struct bpf_verifier_env *env);
void bpf_prog_offload_replace_insn(struct bpf_verifier_env *env, u32 off, struct bpf_insn *insn);
void bpf_prog_offload_remove_insns(struct bpf_verifier_env *env, u32 off, u32 cnt);

/* Information records. */
int bpf_prog_offload_info_fill(struct bpf_prog_info *info, struct bpf_prog *prog);
int bpf_map_offload_info_fill(struct bpf_map_info *info, struct bpf_map *map);

/* Map commands on an offloaded map. */
static inline bool bpf_map_is_offloaded(const struct bpf_map *map) { return map->ops == &bpf_map_offload_ops; }
int bpf_map_offload_lookup_elem(struct bpf_map *map, void *key, void *value);
int bpf_map_offload_update_elem(struct bpf_map *map, void *key, void *value, u64 flags);
int bpf_map_offload_delete_elem(struct bpf_map *map, void *key);
int bpf_map_offload_get_next_key(struct bpf_map *map, void *key, void *next_key);
int bpf_map_offload_ndo(struct bpf_offloaded_map *offmap, int cmd);

/* Device unregistration, RTNL held: the entry of bound-only programs goes. */
void bpf_dev_bound_netdev_unregister(struct net_device *dev);
/* Start-up (core level): the registry. */
int bpf_offload_init(void);
