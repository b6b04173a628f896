/*
 * IP tunnels, in the least form the rule framework needs: a count of the
 * users that want tunnel metadata kept on received packets.
 */
#pragma once

void ip_tunnel_need_metadata(void);
void ip_tunnel_unneed_metadata(void);
/* Whether some user wants the metadata. */
bool ip_tunnel_metadata_needed(void);
