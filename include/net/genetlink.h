/*
 * Generic netlink (protocol 16, net/netlink/genetlink.cpp). So far only
 * the count of protocol-16 sockets being released, which family
 * unregistration waits out so that no bind or unbind hook still runs on a
 * family that is going.
 */
#pragma once

#include <zelvo/atomic.h>
#include <zelvo/wait.h>

#define NETLINK_GENERIC 16

extern atomic_t genl_closing_count;
extern struct wait_queue_head genl_closing_wait;
