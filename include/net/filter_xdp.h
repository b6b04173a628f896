/*
 * XDP programs (net/core/filter_xdp.cpp): what their context lets them
 * read, the helpers that move a buffer's head, metadata and tail and copy
 * its bytes across fragments, the redirect requests, and the redirect core
 * that carries a requested redirect out once the program has returned.
 */
#pragma once

#include <zelvo/types.h>
#include <net/xdp.h>
#include <net/bpf_redirect.h>

struct bpf_prog;
struct bpf_map;
struct bpf_insn;
struct bpf_insn_access_aux;
struct bpf_func_proto;
struct bpf_dynptr_kern;
struct net_device;
struct sk_buff;

/* The transmit side of a buffer a device-map entry's program runs on. */
struct xdp_txq_info {
	struct net_device *dev;
};

/* Room the frame record takes at the head of a buffer; Ethernet header a buffer keeps. */
#define XDP_FRAME_ROOM 32u
#define XDP_MIN_LEN 14u
/* Most metadata a program may put in front of the data. */
#define XDP_META_MAX 32u

/* Redirect flags: the verdict of a miss in the low bits, broadcast, exclusion of the ingress device. */
#define BPF_F_BROADCAST 0x8u
#define BPF_F_EXCLUDE_INGRESS 0x10u
#define BPF_XDP_ACTION_MASK 0x3u

#define BPF_MAP_TYPE_XSKMAP 17

/* Context slots of the XDP program type. */
bool xdp_is_valid_access(int off, int size, int type, const struct bpf_prog *prog, struct bpf_insn_access_aux *info);
u32 xdp_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *prog,
			   u32 *target_size);

/* The helpers, as the kernel calls them. */
int bpf_xdp_adjust_head(struct xdp_buff *xdp, int offset);
int bpf_xdp_adjust_meta(struct xdp_buff *xdp, int offset);
int bpf_xdp_adjust_tail(struct xdp_buff *xdp, int offset);
u32 bpf_xdp_get_buff_len(const struct xdp_buff *xdp);
/* The range's address inside one area, null across areas, or an error pointer. */
void *bpf_xdp_pointer(struct xdp_buff *xdp, u32 offset, u32 len);
/* Copies a range the caller checked, across areas: into the buffer when write is set. */
void bpf_xdp_copy_buf(struct xdp_buff *xdp, unsigned long off, void *buf, unsigned long len, bool write);
int __bpf_xdp_load_bytes(struct xdp_buff *xdp, u32 offset, void *buf, u32 len);
int __bpf_xdp_store_bytes(struct xdp_buff *xdp, u32 offset, void *buf, u32 len);
/* The copy callback of the perf-output helper. */
unsigned long bpf_xdp_copy(void *dst, const void *ctx, unsigned long off, unsigned long len);
u64 bpf_xdp_redirect(u32 ifindex, u64 flags);
u64 bpf_xdp_redirect_map(struct bpf_map *map, u64 key, u64 flags);
/* Kernel functions. */
int bpf_dynptr_from_xdp(struct xdp_buff *xdp, u64 flags, struct bpf_dynptr_kern *ptr);
int bpf_xdp_unsupported_kfunc_1(struct xdp_buff *xdp, u32 *out);
int bpf_xdp_unsupported_kfunc_2(struct xdp_buff *xdp, u64 *out);

/* Helper records for the XDP program type's selector. */
extern const struct bpf_func_proto bpf_xdp_adjust_head_proto;	 /* 44 */
extern const struct bpf_func_proto bpf_xdp_adjust_meta_proto;	 /* 54 */
extern const struct bpf_func_proto bpf_xdp_adjust_tail_proto;	 /* 65 */
extern const struct bpf_func_proto bpf_xdp_get_buff_len_proto;	 /* 188 */
extern const struct bpf_func_proto bpf_xdp_load_bytes_proto;	 /* 189 */
extern const struct bpf_func_proto bpf_xdp_store_bytes_proto;	 /* 190 */
extern const struct bpf_func_proto bpf_xdp_redirect_proto;	 /* 23 */
extern const struct bpf_func_proto bpf_xdp_redirect_map_proto;	 /* 51 */
extern const struct bpf_func_proto bpf_xdp_event_output_proto;	 /* 25 */

/* Runs an XDP program, with a bonding master's choice of port applied to a send-back. */
u32 bpf_prog_run_xdp(const struct bpf_prog *prog, struct xdp_buff *xdp);
/* The map-redirect operation of device and CPU maps: flags outside allowed give XDP_ABORTED. */
long __bpf_xdp_redirect_map(struct bpf_map *map, u64 key, u64 flags, u64 allowed,
			    void *(*lookup)(struct bpf_map *map, u32 key));

/* Redirect core. */
int xdp_do_redirect(struct net_device *dev, struct xdp_buff *xdp, struct bpf_prog *prog);
int xdp_do_redirect_frame(struct net_device *dev, struct xdp_buff *xdp, struct xdp_frame *xdpf,
			  struct bpf_prog *prog);
void xdp_do_flush(void);
/* Map teardown: forget the map if a pending broadcast names it. */
void bpf_clear_redirect_map(struct bpf_map *map);
/*
 * A buffer's frame, written in its own headroom: null when the headroom
 * cannot hold the record or the driver left no tailroom.
 */
struct xdp_frame *xdp_convert_buff_to_frame(struct xdp_buff *xdp);
/* The buffer view of a frame, for programs that run on queued frames. */
void xdp_convert_frame_to_buff(const struct xdp_frame *xdpf, struct xdp_buff *xdp);
/* Writes a program's changes back into the frame: 0, -ENOSPC without room for the record, -EOVERFLOW without tailroom. */
int xdp_update_frame_from_buff(const struct xdp_buff *xdp, struct xdp_frame *xdpf);

/* The one-shot of bpf_warn_invalid_xdp_action, for tests to re-arm. */
extern bool bpf_xdp_action_warned;
