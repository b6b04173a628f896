/*
 * The IPv4 packet road for host tests and fuzz targets: the initial
 * namespace with its FIB, two opened devices ("ipva" 10.1.0.1/24 and
 * "ipvb" 10.2.0.1/24, forwarding on), their connected and local routes,
 * a test protocol handler for protocol 253 (and 4, for redelivery), and
 * neighbour entries whose output records each packet instead of sending
 * it. Frames are built as a device hands them to the IP layer. Include
 * after the system headers.
 */
#pragma once

#include <string>
#include <vector>

#include <zelvo/types.h>
#include <zelvo/byteorder.h>

struct sk_buff;
struct net_device;
struct neighbour;

constexpr __be32 ipv4_fx_addr(u8 a, u8 b, u8 c, u8 d)
{
	return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

/* A packet a recording neighbour took: its device and its bytes from the IPv4 header on. */
struct ipv4_fx_sent {
	int ifindex;
	std::string bytes;
	u32 priority;
};

/* What the test protocol handlers saw: protocol and payload length. */
struct ipv4_fx_delivered {
	int protocol;
	unsigned int len;
};

struct ipv4_fixture {
	struct net_device *a = nullptr, *b = nullptr;
	std::vector<ipv4_fx_sent> sent;
	std::vector<ipv4_fx_delivered> delivered;
	/* What protocol 253's handler returns (a negative -p redelivers as p). */
	int handler_result = 0;
	std::vector<struct neighbour *> neighs;
};

/* The fixture under test, or null; one at a time. */
extern struct ipv4_fixture *ipv4_fx;

/* Boots what the road needs (once) and sets the fixture up: 0 or a negative error. */
int ipv4_fixture_setup(struct ipv4_fixture *fx);
void ipv4_fixture_teardown(struct ipv4_fixture *fx);
/* A neighbour entry for addr on dev whose output records into fx->sent. */
int ipv4_fixture_neigh(struct ipv4_fixture *fx, struct net_device *dev, __be32 addr);

/* What a received frame carries; the checksum is made right unless check is given. */
struct ipv4_fx_frame {
	__be32 saddr = ipv4_fx_addr(10, 1, 0, 9);
	__be32 daddr = ipv4_fx_addr(10, 2, 0, 9);
	u8 protocol = 253;
	u8 ttl = 64;
	u8 tos = 0;
	u16 frag_off = 0;
	u16 id = 0;
	unsigned int payload = 8;
	const u8 *opts = nullptr;
	unsigned int optlen = 0;
	/* The header's version, ihl and tot_len as written (0: the right values). */
	u8 version = 4;
	u8 ihl = 0;
	int tot_len = -1;
	int check = -1;
	/* Bytes of link-layer padding after the datagram. */
	unsigned int pad = 0;
	u8 pkt_type = 0;
};

/* A received frame on dev, network header at the data: null when memory is short. */
struct sk_buff *ipv4_fixture_frame(struct net_device *dev, const struct ipv4_fx_frame &f);
/* The same from raw header bytes (a fuzzer's input). */
struct sk_buff *ipv4_fixture_raw_frame(struct net_device *dev, const u8 *bytes, size_t len);
