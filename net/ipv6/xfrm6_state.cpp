// The IPv6 state operations: how SAs of family 10 leave, finish and report.
// No transform type is built in; loadable modules fill the type slots.
#include <net/xfrm.h>
#include <uapi/socket_numbers.h>

// Writable: type modules fill its slots.
static struct xfrm_state_afinfo xfrm6_state_afinfo = {
	.family = AF_INET6,
	.proto = IPPROTO_IPV6,
	.offload_esp = nullptr,
	.esp = nullptr,
	.ipip = nullptr,
	.ipv6_in_ip = nullptr,
	.comp = nullptr,
	.ah = nullptr,
	.routing = nullptr,
	.dstopts = nullptr,
	.output = xfrm6_output,
	.transport_finish = xfrm6_transport_finish,
	.local_error = xfrm6_local_error,
};

int xfrm6_state_init(void) { return xfrm_state_register_afinfo(&xfrm6_state_afinfo); }

void xfrm6_state_fini(void) { (void)xfrm_state_unregister_afinfo(&xfrm6_state_afinfo); }
