// IPv6 reassembly. Until fragments are collected no handler takes next
// header 44, and local delivery reports it as an unknown protocol.
#include <net/ipv6_startup.h>

int ipv6_frag_setup(void) { return 0; }
void ipv6_frag_teardown(void) {}
