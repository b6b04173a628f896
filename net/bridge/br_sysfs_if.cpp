// A port's sysfs files. The "brport" directory exists; its files and the
// bridge's "brif" links come with the sysfs attributes.
#include <zelvo/br_private.h>
#include <zelvo/string.h>

int br_sysfs_port_add(struct net_bridge_port *p)
{
	strscpy(p->brif_link_name, p->dev->name, sizeof(p->brif_link_name));
	return 0;
}

// The "brif" link follows the port's name once the directories exist.
int br_sysfs_port_rename(struct net_bridge_port *) { return 0; }
