// Anti-replay windows. The window modes and their checks come with the
// receive and transmit paths; until then an SA's windows need nothing set
// up, so initialisation succeeds with the window left as configured.
#include <net/xfrm.h>

int xfrm_init_replay(struct xfrm_state *x, struct netlink_ext_ack *extack)
{
	(void)x;
	(void)extack;
	return 0;
}
