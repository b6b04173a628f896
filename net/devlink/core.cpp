// Devlink instances as other layers hold them. No instance record exists
// in this tree yet, so there is no count to take: a port's instance is
// handed over as it is and giving it back does nothing.
#include <net/devlink.h>

struct devlink *devlink_get_unless_zero(struct devlink *devlink) { return devlink; }

void devlink_put(struct devlink *devlink) { (void)devlink; }
