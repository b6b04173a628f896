/*
 * Neighbour entries as user space sees them: the reachability state bits
 * and the entry flags.
 */
#pragma once

/* Reachability states; in practice one bit at a time, 0 for none. */
#define NUD_NONE 0x00
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_DELAY 0x08
#define NUD_PROBE 0x10
#define NUD_FAILED 0x20
#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80

/* Entry flags (the message's flags byte). */
#define NTF_USE 0x01
#define NTF_SELF 0x02
#define NTF_MASTER 0x04
#define NTF_PROXY 0x08
#define NTF_EXT_LEARNED 0x10
#define NTF_OFFLOADED 0x20
#define NTF_STICKY 0x40
#define NTF_ROUTER 0x80

/* Extended entry flags. */
#define NTF_EXT_MANAGED 0x00000001
