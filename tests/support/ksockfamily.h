/*
 * A socket family for the socket-layer tests, over the transport protocol
 * of ksockproto.h: its socks take datagram, sequenced-packet and stream
 * types, and every call it gets is recorded (receive and send flags, ioctl
 * commands, time-stamp requests). Its create can be told to fail; its
 * gettstamp slot can be left empty. One family is current at a time.
 * Include after the system headers.
 */
#pragma once

#include <string>
#include <vector>

#include "support/ksockproto.h"
#include <zelvo/net.h>
#include <zelvo/module.h>

struct ksock_family {
	int family;
	struct net_proto_family pf = {};
	struct proto_ops ops = {};
	ktest_proto proto;
	struct module owner = {};
	/* What create returns (0: it attaches a sock). */
	int create_err = 0;
	int creates = 0, releases = 0, recvs = 0;
	std::vector<unsigned int> send_flags, recv_flags, ioctls;
	/* gettstamp's (timeval, time32) arguments, as "tv32", "ns64"... */
	std::vector<std::string> stamps;
	bool registered = false;

	explicit ksock_family(int family, const char *proto_name = "TCP", bool gettstamp = true);
	~ksock_family();
	/* sock_register: 0 or the error. */
	int reg();
};

/* ksock_boot, then the socket file system. */
void ksockfs_boot();
