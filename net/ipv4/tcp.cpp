// TCP.
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/skbuff.h>
#include <net/sock.h>
#include <net/ip.h>

// The TCP established-hash size of "thash_entries=".
unsigned long thash_entries;

static int thash_entries_setup(char *str)
{
	if (str)
		thash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(thash_entries, thash_entries_setup);

// Puts a full, time-wait or request sock. Until the other two exist every
// sock is a full one.
void sock_gen_put(struct sock *sk) { sock_put(sk); }

// A buffer that holds a reference on its socket lets it go with it.
void sock_edemux(struct sk_buff *skb) { sock_gen_put(skb->sk); }

// Established TCP sockets are not looked up early until TCP's socket
// tables exist: the packet goes on to the route lookup.
int tcp_v4_early_demux(struct sk_buff *skb)
{
	(void)skb;
	return 0;
}
