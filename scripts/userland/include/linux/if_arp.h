/*
 * Hardware types of network devices (a link message's ifi_type) for the
 * run image's network tools: the C library's own list, whose numbers are
 * the ones the kernel reports.
 */
#ifndef ZELVO_USERLAND_IF_ARP_H
#define ZELVO_USERLAND_IF_ARP_H

#include <net/if_arp.h>

#endif
