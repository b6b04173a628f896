// FIB notifiers of IPv4 route changes. Until the notifier core exists no
// listener can register, so announcing a change reaches nobody and
// cannot be refused.
#include <net/ip_fib.h>
#include <zelvo/rtnetlink.h>

int call_fib4_notifiers(struct net_namespace *, enum fib_event_type, void *)
{
	ASSERT_RTNL();
	return 0;
}
