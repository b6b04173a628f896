// The IPv4 state operations: how SAs of family 2 leave, finish and report.
// No transform type is built in; loadable modules fill the type slots.
#include <net/xfrm.h>
#include <uapi/socket_numbers.h>

// Writable: type modules fill its slots.
static struct xfrm_state_afinfo xfrm4_state_afinfo = {
	.family = AF_INET,
	.proto = IPPROTO_IPIP,
	.offload_esp = nullptr,
	.esp = nullptr,
	.ipip = nullptr,
	.ipv6_in_ip = nullptr,
	.comp = nullptr,
	.ah = nullptr,
	.routing = nullptr,
	.dstopts = nullptr,
	.output = xfrm4_output,
	.transport_finish = xfrm4_transport_finish,
	.local_error = xfrm4_local_error,
};

void xfrm4_state_init(void)
{
	// Start-up goes on without it: IPv4 then simply has no IPsec SAs.
	(void)xfrm_state_register_afinfo(&xfrm4_state_afinfo);
}
