/*
 * The routing-netlink lock, RTNL (net/core/rtnetlink.cpp): one sleeping
 * lock serialising every change of network configuration. Releasing it
 * completes pending device unregistrations and frees the buffers whose
 * freeing was put off while it was held.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/bug.h>

struct sk_buff;
struct net_device;
struct nlmsghdr;
struct net_namespace;

/* Link messages. */
#define RTM_LINK_NEW 16

void rtnl_lock(void);
/* 0, or -EINTR when a fatal signal came first. */
[[nodiscard]] int rtnl_lock_killable(void);
/* Non-zero when taken. */
[[nodiscard]] int rtnl_trylock(void);
/* Non-zero while anyone holds it. */
int rtnl_is_locked(void);
/* Runs the device to-do step, which ends by releasing the lock. */
void rtnl_unlock(void);
/* Releases the lock without the to-do step, then frees the put-off buffers. */
void __rtnl_unlock(void);
/* Decrements; true, with RTNL held, when the count reached zero. */
[[nodiscard]] bool refcount_dec_and_rtnl_lock(refcount_t *r);
/* Puts the chain head..tail (linked through next) off until the lock is released. */
void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail);

/* Code that needs RTNL says so: once per call site, then it goes on. */
#define ASSERT_RTNL() WARN_ONCE(!rtnl_is_locked(), "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__)

/*
 * Announces a change of a registered device to the link group. Link
 * messages come with routing netlink's link messages; until then nothing
 * is sent.
 */
void rtmsg_ifinfo_event(int type, struct net_device *dev, unsigned int change, gfp_t flags, u32 portid,
			const struct nlmsghdr *nlh);
/* A link message built while the device is complete, sent later; null until link messages exist. */
struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
				       int *new_nsid, int new_ifindex, u32 portid, const struct nlmsghdr *nlh);
void rtnl_link_notify_send(struct sk_buff *skb, struct net_namespace *net, u32 pid, const struct nlmsghdr *nlh);
#define RTM_LINK_DEL 17
