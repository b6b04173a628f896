// TCP metrics: the cache size switch and start-up.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <net/tcp.h>

// The TCP metrics hash size of "tcpmhash_entries=".
unsigned long tcpmhash_entries;

static int tcpmhash_entries_setup(char *str)
{
	if (str)
		tcpmhash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(tcpmhash_entries, tcpmhash_entries_setup);

// The metrics cache and its "tcp_metrics" family come with the metrics
// themselves; start-up has nothing to make until then.
void tcp_metrics_setup(void) {}
