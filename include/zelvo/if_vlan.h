/*
 * VLAN tags carried beside a packet, and the VLAN devices' receive step
 * (net/8021q/vlan_core.cpp; the VLAN records are in net/if_vlan.h).
 */
#pragma once

#include <zelvo/skbuff.h>

#define VLAN_VID_MASK 0x0fff

static inline bool skb_vlan_tag_present(const struct sk_buff *skb) { return skb->vlan_all; }
static inline u16 skb_vlan_tag_get_id(const struct sk_buff *skb) { return skb->vlan_tci & VLAN_VID_MASK; }
static inline void __vlan_hwaccel_clear_tag(struct sk_buff *skb) { skb->vlan_all = 0; }

/*
 * Offers a tagged packet to the VLAN device of its tag: true when one took
 * it (*skb now belongs to that device); false with *skb null when it was
 * freed, or unchanged when no device wants it.
 */
bool vlan_do_receive(struct sk_buff **skb);

/* Writes the out-of-band tag into the packet's data; null when the packet had to be freed. */
struct sk_buff *vlan_push_into_packet(struct sk_buff *skb);
