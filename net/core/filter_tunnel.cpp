/*
 * Tunnel metadata helpers: a program reads the tunnel key and options a
 * collect-metadata tunnel recorded on a received packet, and sets them on
 * a packet about to leave through such a tunnel.
 *
 * Setting always writes this processor's shared metadata route (allocated
 * when a program first asked for the setters) and attaches it to the packet
 * with a reference of its own, so the key lives as long as the packet
 * while the next set on this processor starts from a clean record.
 */
#include <net/filter_fwd.h>
#include <net/bpf_net_progs.h>
#include <net/dst.h>
#include <net/dst_metadata.h>
#include <net/flow.h>
#include <net/ip_tunnels.h>
#include <uapi/bpf_ctx.h>
#include <uapi/socket_numbers.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/percpu.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

static inline struct sk_buff *SKB(u64 r) { return (struct sk_buff *)(unsigned long)r; }
static inline void *PTR(u64 r) { return (void *)(unsigned long)r; }
static inline u64 ERR(int e) { return (u64)(s64)e; }

#define BPF_TUNNEL_KEY_FLAGS_GET (BPF_F_TUNINFO_IPV6 | BPF_F_TUNINFO_FLAGS)
#define BPF_TUNNEL_KEY_FLAGS_SET 0x1fULL
// The options a set may store: the per-processor route has room for 255 bytes.
#define BPF_TUNNEL_OPTS_ROOM 255u

// The record sizes older programs pass: prefixes of today's 44 bytes.
static bool tunnel_key_size_ok(u32 size)
{
	switch (size) {
	case sizeof(struct bpf_tunnel_key):
	case offsetof(struct bpf_tunnel_key, local_ipv4):
	case offsetof(struct bpf_tunnel_key, tunnel_label):
	case offsetof(struct bpf_tunnel_key, tunnel_ext):
	case offsetof(struct bpf_tunnel_key, remote_ipv6[1]):
		return true;
	default:
		return false;
	}
}

static inline bool tunnel_info_is_ipv6(const struct ip_tunnel_info *info)
{
	return info->mode & IP_TUNNEL_INFO_IPV6;
}

BPF_HELPER(bpf_skb_get_tunnel_key)
{
	const struct ip_tunnel_info *info = skb_tunnel_info(SKB(r1));
	void *buf = PTR(r2);
	u32 size = (u32)r3;
	u64 flags = r4;
	struct bpf_tunnel_key key = {};
	int err;

	(void)r5;
	if (unlikely(!info || (flags & ~(u64)BPF_TUNNEL_KEY_FLAGS_GET))) {
		err = -EINVAL;
		goto clear;
	}
	if (unlikely(tunnel_info_is_ipv6(info) != !!(flags & BPF_F_TUNINFO_IPV6))) {
		err = -EPROTO;
		goto clear;
	}
	// The oldest record holds an IPv4 remote address only.
	if (unlikely(!tunnel_key_size_ok(size) ||
		     (size == offsetof(struct bpf_tunnel_key, remote_ipv6[1]) && tunnel_info_is_ipv6(info)))) {
		err = -EINVAL;
		goto clear;
	}
	key.tunnel_id = (u32)be64_to_cpu(info->key.tun_id);
	key.tunnel_tos = info->key.tos;
	key.tunnel_ttl = info->key.ttl;
	if (flags & BPF_F_TUNINFO_FLAGS)
		key.tunnel_flags = info->key.tun_flags;
	if (tunnel_info_is_ipv6(info)) {
		memcpy(key.remote_ipv6, &info->key.u.ipv6.src, sizeof(key.remote_ipv6));
		memcpy(key.local_ipv6, &info->key.u.ipv6.dst, sizeof(key.local_ipv6));
		key.tunnel_label = be32_to_cpu(info->key.label);
	} else {
		key.remote_ipv4 = be32_to_cpu(info->key.u.ipv4.src);
		key.local_ipv4 = be32_to_cpu(info->key.u.ipv4.dst);
	}
	memcpy(buf, &key, size);
	return 0;
clear:
	memset(buf, 0, size);
	return ERR(err);
}

BPF_HELPER(bpf_skb_get_tunnel_opt)
{
	const struct ip_tunnel_info *info = skb_tunnel_info(SKB(r1));
	u8 *buf = (u8 *)PTR(r2);
	u32 size = (u32)r3;
	int err;

	(void)r4, (void)r5;
	if (unlikely(!info || !(info->key.tun_flags & TUNNEL_OPTIONS_PRESENT))) {
		err = -ENOENT;
		goto clear;
	}
	if (unlikely(size < info->options_len)) {
		err = -ENOMEM;
		goto clear;
	}
	memcpy(buf, ip_tunnel_info_opts(info), info->options_len);
	memset(buf + info->options_len, 0, size - info->options_len);
	return info->options_len;
clear:
	memset(buf, 0, size);
	return ERR(err);
}

// This processor's shared metadata route, or null before any program asked for the setters.
static struct metadata_dst *tunnel_md_this_cpu(void)
{
	struct metadata_dst *md = bpf_skb_tunnel_md_dst();

	return md ? this_cpu_ptr(md) : nullptr;
}

BPF_HELPER(bpf_skb_set_tunnel_key)
{
	struct sk_buff *skb = SKB(r1);
	const void *from = PTR(r2);
	u32 size = (u32)r3;
	u64 flags = r4;
	struct bpf_tunnel_key key = {};
	struct metadata_dst *md = tunnel_md_this_cpu();

	(void)r5;
	if (unlikely((flags & ~BPF_TUNNEL_KEY_FLAGS_SET) || !tunnel_key_size_ok(size)))
		return ERR(-EINVAL);
	memcpy(&key, from, size);
	if (unlikely(key.tunnel_ext || (key.tunnel_label && !(flags & BPF_F_TUNINFO_IPV6))))
		return ERR(-EINVAL);
	if (unlikely(!md || !dst_hold_live(&md->dst)))
		return ERR(-EINVAL);
	skb_dst_drop(skb);
	skb_dst_set(skb, &md->dst);

	struct ip_tunnel_info *info = &md->u.tun_info;
	// The outer-route cache belongs to the record, not to one key: it survives the reset.
	struct dst_cache cache = info->dst_cache;
	memset(info, 0, sizeof(*info) + BPF_TUNNEL_OPTS_ROOM);
	info->dst_cache = cache;
	info->mode = IP_TUNNEL_INFO_TX;
	info->key.tun_flags = TUNNEL_KEY | TUNNEL_CSUM | TUNNEL_NOCACHE;
	if (flags & BPF_F_DONT_FRAGMENT)
		info->key.tun_flags |= TUNNEL_DONT_FRAGMENT;
	if (flags & BPF_F_ZERO_CSUM_TX)
		info->key.tun_flags &= (u16)~TUNNEL_CSUM;
	if (flags & BPF_F_SEQ_NUMBER)
		info->key.tun_flags |= TUNNEL_SEQ;
	if (flags & BPF_F_NO_TUNNEL_KEY)
		info->key.tun_flags &= (u16)~TUNNEL_KEY;
	info->key.tun_id = cpu_to_be64((u64)key.tunnel_id);
	info->key.tos = key.tunnel_tos;
	info->key.ttl = key.tunnel_ttl;
	if (flags & BPF_F_TUNINFO_IPV6) {
		info->mode |= IP_TUNNEL_INFO_IPV6;
		memcpy(&info->key.u.ipv6.dst, key.remote_ipv6, sizeof(key.remote_ipv6));
		memcpy(&info->key.u.ipv6.src, key.local_ipv6, sizeof(key.local_ipv6));
		info->key.label = cpu_to_be32(key.tunnel_label) & htonl(0xfffff);
	} else {
		info->key.u.ipv4.dst = cpu_to_be32(key.remote_ipv4);
		info->key.u.ipv4.src = cpu_to_be32(key.local_ipv4);
		info->key.flow_flags = FLOW_FLAG_ANY_SOURCE;
	}
	return 0;
}

BPF_HELPER(bpf_skb_set_tunnel_opt)
{
	struct sk_buff *skb = SKB(r1);
	const void *from = PTR(r2);
	u32 size = (u32)r3;
	struct metadata_dst *md = tunnel_md_this_cpu();

	(void)r4, (void)r5;
	// Options go only onto the key this program set on this processor.
	if (unlikely(!md || skb_dst(skb) != &md->dst || (size & 3)))
		return ERR(-EINVAL);
	if (unlikely(size > BPF_TUNNEL_OPTS_ROOM))
		return ERR(-ENOMEM);
	struct ip_tunnel_info *info = &md->u.tun_info;
	info->options_len = (u8)size;
	if (size) {
		memcpy(info + 1, from, size);
		info->key.tun_flags |= TUNNEL_OPTIONS_PRESENT;
	}
	return 0;
}

BPF_FWD_PROTO(bpf_skb_get_tunnel_key, ARG_PTR_TO_CTX, BPF_FWD_MEM_WR, ARG_CONST_SIZE, ARG_ANYTHING, 0, 0);
BPF_FWD_PROTO(bpf_skb_set_tunnel_key, ARG_PTR_TO_CTX, BPF_FWD_MEM_RO, ARG_CONST_SIZE, ARG_ANYTHING, 0, 0);
BPF_FWD_PROTO(bpf_skb_get_tunnel_opt, ARG_PTR_TO_CTX, BPF_FWD_MEM_WR, ARG_CONST_SIZE, 0, 0, 0);
BPF_FWD_PROTO(bpf_skb_set_tunnel_opt, ARG_PTR_TO_CTX, BPF_FWD_MEM_RO, ARG_CONST_SIZE, 0, 0, 0);
