/*
 * IPv4 packets for host tests and fuzz targets: a received datagram built
 * byte by byte, as a device would hand it to the IP layer, with a fixture
 * route attached. Include after the system headers.
 */
#pragma once

#include <zelvo/types.h>

struct sk_buff;
struct ipv4_route;

/*
 * A UDP datagram from saddr to daddr whose header carries optlen (a
 * multiple of 4, at most 40) option bytes and 8 bytes of payload: the
 * network header at the data, the header checksum right, the control
 * block cleared but for the option length, and rt attached without a
 * reference when given. Null when memory is short.
 */
struct sk_buff *ktest_ipv4_packet(const u8 *opts, unsigned int optlen, __be32 saddr, __be32 daddr,
				  struct ipv4_route *rt);
