/*
 * The pending redirect of a packet program: what a redirect helper
 * recorded for the caller of the program to act on once it returns. XDP
 * redirects (device, device-map, CPU-map targets) and traffic-control
 * redirects of socket buffers share the one record.
 */
#pragma once

#include <zelvo/compiler.h>
#include <zelvo/types.h>
#include <uapi/in6.h>

struct bpf_map;

/* Next hop a traffic-control program gave for a neighbour redirect. */
struct bpf_nh_params {
	u32 nh_family;
	union {
		__be32 ipv4_nh;
		struct in6_addr ipv6_nh;
	};
};

/* kern_flags: frames freed during the redirect must not go straight back into a pool's cache. */
#define BPF_RI_KF_NO_DIRECT (1U << 0)

/* map_id of a redirect by interface index: never the id of a real map. */
#define BPF_RI_MAP_ID_IFINDEX 0x7fffffffU

struct bpf_redirect_info {
	u64 tgt_index;
	void *tgt_value;
	struct bpf_map *map;
	u32 flags;
	u32 kern_flags;
	u32 map_id;
	u32 map_type;
	struct bpf_nh_params nh;
};

/* One processor: one record. */
extern struct bpf_redirect_info bpf_redirect_info;

/* The map of a broadcast redirect, taken once (the request is used up), or
 * null when the map's teardown cleared it first: the frame is then dropped. */
static inline struct bpf_map *bpf_redirect_take_map(struct bpf_redirect_info *ri)
{
	struct bpf_map *map = READ_ONCE(ri->map);

	if (map)
		WRITE_ONCE(ri->map, nullptr);
	return map;
}
