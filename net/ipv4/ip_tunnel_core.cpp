// Tunnel metadata is collected only while someone (a rule matching tunnel
// ids) asks for it.
#include <net/ip_tunnels.h>
#include <zelvo/atomic.h>

static atomic_t ip_tunnel_metadata_users = ATOMIC_INIT(0);

void ip_tunnel_need_metadata(void) { atomic_inc(&ip_tunnel_metadata_users); }

void ip_tunnel_unneed_metadata(void) { atomic_dec(&ip_tunnel_metadata_users); }

bool ip_tunnel_metadata_needed(void) { return atomic_read(&ip_tunnel_metadata_users) > 0; }
