/* An XDP socket: the device queue it is bound to is what programs see of it. */
#pragma once

#include <zelvo/types.h>

struct xdp_sock {
	u16 queue_id;
};
