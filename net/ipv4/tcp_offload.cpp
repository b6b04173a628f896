// TCP's offload record for IPv4. TCP segmentation and merging join it
// when TCP is built; until then the slot is TCP's and holds no handlers,
// so TCP packets are neither merged nor segmented in software here.
#include <net/protocol.h>
#include <uapi/in.h>

static const struct net_offload tcpv4_offload = {
	.callbacks = {
		.gso_segment = nullptr,
		.gro_receive = nullptr,
		.gro_complete = nullptr,
	},
	.flags = 0,
};

int tcpv4_offload_init(void) { return inet_add_offload(&tcpv4_offload, IPPROTO_TCP); }
