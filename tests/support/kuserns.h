/*
 * A user namespace for id-translation tests, built in place rather than
 * through clone: its ids 0..999 are kernel ids base..base+999. Include
 * after the system headers.
 */
#pragma once

#include <zelvo/user_namespace.h>
#include <zelvo/atomic.h>

struct mapped_ns {
	struct user_namespace ns = {};
	explicit mapped_ns(u32 base)
	{
		ns.uid_map.nr_extents = ns.gid_map.nr_extents = 1;
		ns.uid_map.extent[0] = {0, base, 1000};
		ns.gid_map.extent[0] = {0, base, 1000};
		ns.parent = &init_user_ns;
		ns.level = 1;
		atomic_set(&ns.ns.count, 1);
	}
};
