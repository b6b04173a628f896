/* Sysfs entries by path, for tests that look at what the kernel published. */
#pragma once

#include <string>

#include <zelvo/kernfs.h>
#include <zelvo/sysfs.h>

// The node at a path below /sys, links followed; null when absent.
inline struct kernfs_node *ktest_sysfs_node(const std::string &path)
{
	struct kernfs_node *kn = sysfs_root_node;
	size_t at = 0;

	while (kn && at < path.size()) {
		size_t slash = path.find('/', at);
		std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
		at = slash == std::string::npos ? path.size() : slash + 1;
		if (part.empty())
			continue;
		struct kernfs_node *next = kernfs_find_and_get_ns(kn, part.c_str(), nullptr);
		if (next)
			kernfs_put(next);
		kn = next;
		while (kn && kernfs_type(kn) == KERNFS_NODE_LINK)
			kn = kn->symlink.target;
	}
	return kn;
}
