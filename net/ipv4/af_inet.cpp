// The AF_INET family. So far its start-up runs the IP layer's own (the
// socket family, transports and protocol handlers join it as they are
// built), and the millisecond clock that IP options and ICMP stamp.
#include <net/ip.h>
#include <net/arp.h>
#include <net/inet_frag.h>
#include <net/route.h>
#include <zelvo/init.h>
#include <zelvo/byteorder.h>
#include <zelvo/timekeeping.h>

__be32 inet_current_timestamp(void)
{
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	u32 secs = (u32)(ts.tv_sec % 86400);
	u32 msecs = secs * 1000 + (u32)(ts.tv_nsec / 1000000);
	return htonl(msecs);
}

static int inet_init(void)
{
	ip_route_sysctl_setup();
	arp_init();
	ip_layer_setup();
	ip_frag_setup();
	return 0;
}
fs_initcall(inet_init);
