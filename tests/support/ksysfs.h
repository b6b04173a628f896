/*
 * Sysfs as host tests see it: nodes below /sys by path (links followed),
 * and the files' show, store and binary read called as a read or write
 * of the file would call them. Include after the system headers.
 */
#pragma once

#include <string>

#include <zelvo/kernfs.h>
#include <zelvo/kobject.h>
#include <zelvo/sysfs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

/* The node at a path below /sys, links followed; null when absent. */
inline struct kernfs_node *ksysfs_node(const char *path)
{
	struct kernfs_node *kn = sysfs_root_node;
	std::string rest = path;
	size_t at = 0;

	while (kn && at < rest.size()) {
		size_t slash = rest.find('/', at);
		std::string part = rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
		at = slash == std::string::npos ? rest.size() : slash + 1;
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

/* A text file's content, "error <n>" for a failed show, "(none)" without the file. */
inline std::string ksysfs_read(const char *path)
{
	struct kernfs_node *kn = ksysfs_node(path);
	if (!kn || kernfs_type(kn) != KERNFS_NODE_FILE)
		return "(none)";
	struct kobject *k = (struct kobject *)kn->parent->priv;
	char *page = (char *)kzalloc(4096, GFP_KERNEL);
	ssize_t n = k->ktype->sysfs_ops->show(k, (struct attribute *)kn->priv, page);
	std::string s = n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
	kfree(page);
	return s;
}

/* A binary file's bytes from off (at most count), as ksysfs_read reports. */
inline std::string ksysfs_read_bin(const char *path, loff_t off = 0, size_t count = 4096)
{
	struct kernfs_node *kn = ksysfs_node(path);
	if (!kn || kernfs_type(kn) != KERNFS_NODE_FILE)
		return "(none)";
	struct kobject *k = (struct kobject *)kn->parent->priv;
	struct bin_attribute *battr = (struct bin_attribute *)kn->priv;
	char *page = (char *)kzalloc(4096, GFP_KERNEL);
	ssize_t n = battr->read(nullptr, k, battr, page, off, count);
	std::string s = n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
	kfree(page);
	return s;
}

/* The store's result, -ENOENT without the file. */
inline ssize_t ksysfs_write(const char *path, const char *text)
{
	struct kernfs_node *kn = ksysfs_node(path);
	if (!kn || kernfs_type(kn) != KERNFS_NODE_FILE)
		return -ENOENT;
	struct kobject *k = (struct kobject *)kn->parent->priv;
	return k->ktype->sysfs_ops->store(k, (struct attribute *)kn->priv, text, strlen(text));
}
