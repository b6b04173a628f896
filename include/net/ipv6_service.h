/*
 * The IPv6 routing and neighbour services that code outside IPv6 calls
 * through `ipv6_stub`. Until IPv6 starts it points at `ipv6_stub_default`,
 * whose answers are "address family not supported" (or a null table, a
 * zero MTU, a dropped packet) rather than a crash.
 */
#pragma once

#include <zelvo/ukptr.h>

#include <zelvo/types.h>
#include <uapi/in6.h>

struct net_namespace;
struct sock;
struct sk_buff;
struct net_device;
struct dst_entry;
struct flowi6;
struct fib6_table;
struct fib6_info;
struct fib6_nh;
struct fib6_route_request;
struct fib6_lookup_result;
struct nl_info;
struct neigh_table;
struct netlink_ext_ack;

struct ipv6_stub {
	int (*ipv6_sock_mc_join)(struct sock *sk, int ifindex, const struct in6_addr *addr);
	int (*ipv6_sock_mc_drop)(struct sock *sk, int ifindex, const struct in6_addr *addr);
	struct dst_entry *(*ipv6_dst_lookup_flow)(struct net_namespace *net, const struct sock *sk, struct flowi6 *fl6,
						  const struct in6_addr *final_dst);
	int (*ipv6_route_input)(struct sk_buff *skb);
	struct fib6_table *(*fib6_get_table)(struct net_namespace *net, u32 id);
	int (*fib6_lookup)(struct net_namespace *net, int oif, struct flowi6 *fl6, struct fib6_lookup_result *res,
			   int flags);
	int (*fib6_table_lookup)(struct net_namespace *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
				 struct fib6_lookup_result *res, int flags);
	void (*fib6_select_path)(const struct net_namespace *net, struct fib6_lookup_result *res, struct flowi6 *fl6,
				 int oif, bool oif_match, const struct sk_buff *skb, int strict);
	u32 (*ip6_mtu_from_fib6)(const struct fib6_lookup_result *res, const struct in6_addr *daddr,
				 const struct in6_addr *saddr);
	int (*fib6_nh_init)(struct net_namespace *net, struct fib6_nh *fib6_nh, struct fib6_route_request *cfg, gfp_t gfp_flags,
			    struct netlink_ext_ack *extack);
	void (*fib6_nh_release)(struct fib6_nh *fib6_nh);
	void (*fib6_nh_release_dsts)(struct fib6_nh *fib6_nh);
	void (*fib6_update_sernum)(struct net_namespace *net, struct fib6_info *rt);
	int (*ip6_del_rt)(struct net_namespace *net, struct fib6_info *rt, bool skip_notify);
	void (*fib6_rt_update)(struct net_namespace *net, struct fib6_info *rt, struct nl_info *info);
	void (*udpv6_encap_enable)(void);
	void (*ndisc_send_na)(struct net_device *dev, const struct in6_addr *daddr,
			      const struct in6_addr *solicited_addr, bool router, bool solicited, bool override,
			      bool inc_opt);
	void (*xfrm6_local_rxpmtu)(struct sk_buff *skb, u32 mtu);
	int (*xfrm6_udp_encap_rcv)(struct sock *sk, struct sk_buff *skb);
	int (*xfrm6_rcv_encap)(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
	struct neigh_table *nd_tbl;
	int (*ipv6_fragment)(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
			     int (*output)(struct net_namespace *, struct sock *, struct sk_buff *));
	struct net_device *(*ipv6_dev_find)(struct net_namespace *net, const struct in6_addr *addr,
					    struct net_device *dev);
};
static_assert(sizeof(struct ipv6_stub) == 23 * sizeof(void *));

extern const struct ipv6_stub ipv6_stub_default;
extern const struct ipv6_stub *ipv6_stub;

/*
 * The IPv6 services BPF programs reach: null until IPv6 has started, so
 * callers treat a null pointer as "IPv6 absent".
 */
struct sockaddr;
struct udp_table;
struct ipv6_bpf_stub {
	int (*inet6_bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags);
	struct sock *(*udp6_lib_lookup)(const struct net_namespace *net, const struct in6_addr *saddr, __be16 sport,
					const struct in6_addr *daddr, __be16 dport, int dif, int sdif,
					struct udp_table *tbl, struct sk_buff *skb);
	int (*ipv6_dev_get_saddr)(struct net_namespace *net, const struct net_device *dst_dev,
				  const struct in6_addr *daddr, unsigned int prefs, struct in6_addr *saddr);
	/* Options of IPv6 sockets from programs: kernel buffers, the socket already held. */
	int (*ipv6_setsockopt)(struct sock *sk, int level, int optname, struct ukptr optval, unsigned int optlen);
	int (*ipv6_getsockopt_int)(struct sock *sk, int optname, int *val);
};
extern const struct ipv6_bpf_stub *ipv6_bpf_stub;
