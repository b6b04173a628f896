// Receive timestamping is switched on while anyone counts on it.
#include <net/netstamp.h>
#include <zelvo/atomic.h>
#include <zelvo/bug.h>

static atomic_t netstamp_users = ATOMIC_INIT(0);

void net_enable_timestamp(void) { atomic_inc(&netstamp_users); }

void net_disable_timestamp(void) { WARN_ON_ONCE(atomic_dec_return(&netstamp_users) < 0); }

bool net_timestamps_wanted(void) { return atomic_read(&netstamp_users) > 0; }
