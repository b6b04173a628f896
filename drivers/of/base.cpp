// The live device tree: walks, searches, compatibility scores, aliases,
// processor nodes and run-time property edits.
#include <zelvo/of.h>
#include <zelvo/console.h>
#include <zelvo/cpu.h>
#include <zelvo/list.h>
#include <zelvo/string.h>

#include "of_private.h"

struct device_node *of_root;
struct device_node *of_chosen;
struct device_node *of_aliases_node;
struct device_node *of_stdout_node;
const char *of_stdout_options;
// Filled by of_find_node_by_phandle under of_tree_lock. Each entry is only a hint whose handle is
// compared before use.
struct device_node *of_phandle_cache[OF_PHANDLE_CACHE_SIZE];
LIST_HEAD(of_alias_list);

// Guards every walk of the node and property links.
DEFINE_RAW_SPINLOCK(of_tree_lock);
// Serialises the alias list, property edits and their sysfs files.
DEFINE_MUTEX(of_tree_mutex);

/* Properties. */

struct property *__of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	struct property *pp;

	if (!np || !name)
		return nullptr;
	// lenp is written only on a hit, so callers must test the pointer before they look at the
	// length.
	for (pp = np->properties; pp; pp = pp->next) {
		if (strcmp(pp->name, name) == 0) {
			if (lenp)
				*lenp = pp->length;
			break;
		}
	}
	return pp;
}

struct property *of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	unsigned long flags;
	struct property *pp;

	raw_spin_lock_irqsave(&of_tree_lock, flags);
	pp = __of_find_property(np, name, lenp);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return pp;
}

const void *__of_get_property(const struct device_node *np, const char *name, int *lenp)
{
	struct property *pp = __of_find_property(np, name, lenp);
	return pp ? pp->value : nullptr;
}

const void *of_get_property(const struct device_node *np, const char *name, int *lenp)
{
	// The value is read after the lock has been released. That works because a property taken out
	// of the tree goes to deadprops and is not freed by the code here.
	struct property *pp = of_find_property(np, name, lenp);
	return pp ? pp->value : nullptr;
}

// A property's value as terminated text, or null.
static const char *__of_get_text(const struct device_node *np, const char *name)
{
	int len;
	const char *s = (const char *)__of_get_property(np, name, &len);
	// A property is raw bytes: without a zero inside its length, string functions would run past
	// its end. Takes no lock itself.
	if (!s || len <= 0 || !memchr(s, 0, len))
		return nullptr;
	return s;
}

/* Traversal. */

struct device_node *of_get_parent(const struct device_node *node)
{
	unsigned long flags;
	struct device_node *np;

	if (!node)
		return nullptr;
	raw_spin_lock_irqsave(&of_tree_lock, flags);
	np = of_node_get(node->parent);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return np;
}

struct device_node *of_get_next_parent(struct device_node *node)
{
	unsigned long flags;
	struct device_node *parent;

	if (!node)
		return nullptr;
	// One hold of the lock covers both steps, and the parent is read before the reference that
	// keeps node alive is dropped.
	raw_spin_lock_irqsave(&of_tree_lock, flags);
	parent = of_node_get(node->parent);
	of_node_put(node);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return parent;
}

static struct device_node *__of_get_next_child(const struct device_node *node,
					       struct device_node *prev)
{
	if (!node)
		return nullptr;
	// prev's link is read before its reference is dropped. A null prev starts at the first child,
	// and after the last child the result is null.
	struct device_node *next = prev ? prev->sibling : node->child;
	of_node_put(prev);
	return of_node_get(next);
}

struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev)
{
	unsigned long flags;
	struct device_node *next;

	raw_spin_lock_irqsave(&of_tree_lock, flags);
	next = __of_get_next_child(node, prev);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return next;
}

struct device_node *of_get_next_available_child(const struct device_node *node,
						struct device_node *prev)
{
	unsigned long flags;
	struct device_node *next;

	if (!node)
		return nullptr;
	raw_spin_lock_irqsave(&of_tree_lock, flags);
	next = prev ? prev->sibling : node->child;
	// Uses the unlocked test because of_tree_lock is already held; of_device_is_available would
	// take it again and hang.
	while (next && !__of_device_is_available(next))
		next = next->sibling;
	of_node_put(prev);
	of_node_get(next);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return next;
}

// Depth-first pre-order successor of prev (the root when prev is null).
static struct device_node *__of_find_all_nodes(struct device_node *prev)
{
	struct device_node *np;

	if (!prev)
		return of_root;
	if (prev->child)
		return prev->child;
	// A leaf's successor is its own sibling or that of the nearest ancestor that has one. In a
	// tree where /a holds b and is followed by /c, the step from b climbs to a and yields c. The
	// climb ends at the root, whose null sibling ends the walk.
	np = prev;
	while (np->parent && !np->sibling)
		np = np->parent;
	return np->sibling;
}

struct device_node *of_find_all_nodes(struct device_node *prev)
{
	unsigned long flags;
	struct device_node *np;

	raw_spin_lock_irqsave(&of_tree_lock, flags);
	np = of_node_get(__of_find_all_nodes(prev));
	of_node_put(prev);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return np;
}

// Starts after from, not at it, so passing the last hit continues a search; null starts at the
// root. The caller must hold of_tree_lock.
#define __for_each_of_allnodes_from(from, dn) \
	for (dn = __of_find_all_nodes(from); dn; dn = __of_find_all_nodes(dn))

struct device_node *of_get_child_by_name(const struct device_node *node, const char *name)
{
	struct device_node *child;

	for_each_child_of_node(node, child)
		if (of_node_name_eq(child, name))
			break;
	return child;
}

struct device_node *of_get_compatible_child(const struct device_node *parent,
					    const char *compatible)
{
	struct device_node *child;

	for_each_child_of_node(parent, child)
		if (of_device_is_compatible(child, compatible))
			break;
	return child;
}

/* Names, types and compatibility. */

bool of_node_name_eq(const struct device_node *np, const char *name)
{
	if (!np || !name || !np->full_name)
		return false;
	const char *node_name = of_basename(np->full_name);
	size_t len = 0;
	// The unit address is left out: "serial@1000" equals "serial", but not "ser", as the lengths
	// must agree too.
	while (node_name[len] && node_name[len] != '@')
		len++;
	return strlen(name) == len && strncmp(node_name, name, len) == 0;
}

bool of_node_name_prefix(const struct device_node *np, const char *prefix)
{
	if (!np || !prefix || !np->full_name)
		return false;
	// Compared with the whole last path component, so a prefix may reach into the unit address,
	// unlike in of_node_name_eq.
	return strncmp(of_basename(np->full_name), prefix, strlen(prefix)) == 0;
}

bool __of_node_is_type(const struct device_node *np, const char *type)
{
	int len;
	const char *match;

	if (!type)
		return false;
	// For callers that hold of_tree_lock; of_node_is_type is the form that takes it.
	match = (const char *)__of_get_property(np, "device_type", &len);
	return match && len > 0 && of_text_eq(match, len, type);
}

bool of_node_is_type(const struct device_node *np, const char *type)
{
	unsigned long flags;
	bool match;

	raw_spin_lock_irqsave(&of_tree_lock, flags);
	match = __of_node_is_type(np, type);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return match;
}

// The decision behind every match: an earlier compatible entry beats a later
// one; for equal compatibles a type match beats a name match.
int __of_device_is_compatible(const struct device_node *device, const char *compat,
			      const char *type, const char *name)
{
	int score = 0;

	if (!device)
		return 0;
	if (compat && compat[0]) {
		struct property *prop = __of_find_property(device, "compatible", nullptr);
		const char *cp = prop ? (const char *)prop->value : nullptr;
		// "compatible" is a run of terminated strings. end bounds the scan, and a negative length
		// is treated as empty.
		const char *end = cp ? cp + (prop->length > 0 ? prop->length : 0) : nullptr;
		unsigned int index = 0;
		bool found = false;

		for (; cp && cp < end; index++) {
			size_t left = end - cp;
			if (of_text_caseeq(cp, (int)left, compat)) {
				// Steps of 4 leave room for the 2 and 1 added below, so position outweighs both:
				// entry 0 alone scores 0x3FFFFFFF, while entry 1 with type and name scores
				// 0x3FFFFFFB + 3 = 0x3FFFFFFE.
				score = 0x3FFFFFFF - (int)(index << 2);
				found = true;
				break;
			}
			// An unterminated last string puts cp past end, which ends the loop without reading
			// further.
			cp += strnlen(cp, left) + 1;
		}
		if (!found)
			return 0;
	}
	// A criterion that is null or empty is not asked; one that is asked and fails makes the whole
	// result 0. With none asked the score is 0 as well, which counts as no match.
	if (type && type[0]) {
		if (!__of_node_is_type(device, type))
			return 0;
		score += 2;
	}
	if (name && name[0]) {
		if (!of_node_name_eq(device, name))
			return 0;
		score++;
	}
	return score;
}

int of_device_is_compatible(const struct device_node *device, const char *compat)
{
	unsigned long flags;
	int res;

	raw_spin_lock_irqsave(&of_tree_lock, flags);
	res = __of_device_is_compatible(device, compat, nullptr, nullptr);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return res;
}

int of_device_compatible_match(const struct device_node *device, const char *const *compat)
{
	int score = 0;

	if (!compat)
		return 0;
	for (; *compat; compat++) {
		int tmp = of_device_is_compatible(device, *compat);
		// The score depends on the position in the node's own list, so the order of the strings in
		// compat has no influence.
		if (tmp > score)
			score = tmp;
	}
	return score;
}

int of_machine_is_compatible(const char *compat)
{
	struct device_node *root = of_find_node_by_path("/");
	int rc = 0;

	if (root) {
		rc = of_device_is_compatible(root, compat);
		of_node_put(root);
	}
	return rc;
}

static bool of_match_entry_empty(const struct of_device_id *m)
{
	// Marks the end of a match table: one without an all-empty last entry would be read past its
	// end.
	return !m->name[0] && !m->type[0] && !m->compatible[0];
}

static const struct of_device_id *__of_match_node(const struct of_device_id *matches,
						  const struct device_node *node)
{
	const struct of_device_id *best_match = nullptr;
	int best_score = 0;

	if (!matches)
		return nullptr;
	for (; !of_match_entry_empty(matches); matches++) {
		int score = __of_device_is_compatible(node, matches->compatible, matches->type,
						      matches->name);
		// Strictly greater, so of entries with equal scores the first in the table wins.
		if (score > best_score) {
			best_match = matches;
			best_score = score;
		}
	}
	return best_match;
}

const struct of_device_id *of_match_node(const struct of_device_id *matches,
					 const struct device_node *node)
{
	const struct of_device_id *match;
	unsigned long flags;

	raw_spin_lock_irqsave(&of_tree_lock, flags);
	match = __of_match_node(matches, node);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return match;
}

bool __of_device_is_available(const struct device_node *device)
{
	const char *status;
	int statlen;

	if (!device)
		return false;
	status = (const char *)__of_get_property(device, "status", &statlen);
	// No "status" at all means available. One that is present must say "okay" or "ok"; an empty
	// one counts as unavailable.
	if (!status)
		return true;
	if (statlen > 0)
		return of_text_eq(status, statlen, "okay") || of_text_eq(status, statlen, "ok");
	return false;
}

bool of_device_is_available(const struct device_node *device)
{
	unsigned long flags;
	bool res;

	raw_spin_lock_irqsave(&of_tree_lock, flags);
	res = __of_device_is_available(device);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return res;
}

bool __of_device_is_fail(const struct device_node *device)
{
	const char *status;
	int statlen;

	if (!device)
		return false;
	status = (const char *)__of_get_property(device, "status", &statlen);
	if (!status || statlen <= 0)
		return false;
	if (of_text_eq(status, statlen, "fail"))
		return true;
	// Also accepts "fail-" followed by a reason, for example "fail-memory". Length is tested
	// first, so a short value is not read past its end.
	return statlen >= 5 && memcmp(status, "fail-", 5) == 0;
}

bool of_device_is_big_endian(const struct device_node *device)
{
	return of_property_read_bool(device, "big-endian") ||
	       of_property_read_bool(device, "native-endian");
}

/* Cell counts. */

/* The nearest count of the node or its ancestors; 1 when none says. */
static int of_bus_cells(struct device_node *np, const char *name)
{
	u32 cells;

	// A count describes the children of the node that carries it. Inheriting from further up means
	// that a bus without the property uses the value of the nearest ancestor that has it.
	for (; np; np = np->parent)
		if (!of_property_read_u32(np, name, &cells))
			return (int)cells;
	return 1;
}

int of_bus_n_addr_cells(struct device_node *np) { return of_bus_cells(np, "#address-cells"); }

int of_n_addr_cells(struct device_node *np)
{
	// A node's own address is written in its parent's cells, so the search begins one level up;
	// the root has no parent and uses its own count.
	if (np && np->parent)
		np = np->parent;
	return of_bus_n_addr_cells(np);
}

int of_bus_n_size_cells(struct device_node *np) { return of_bus_cells(np, "#size-cells"); }

int of_n_size_cells(struct device_node *np)
{
	if (np && np->parent)
		np = np->parent;
	return of_bus_n_size_cells(np);
}

/* Searches. */

struct device_node *of_find_node_by_name(struct device_node *from, const char *name)
{
	struct device_node *np;
	unsigned long flags;

	raw_spin_lock_irqsave(&of_tree_lock, flags);
	__for_each_of_allnodes_from(from, np)
		if (of_node_name_eq(np, name))
			break;
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return np;
}

struct device_node *of_find_node_by_type(struct device_node *from, const char *type)
{
	struct device_node *np;
	unsigned long flags;

	// Only helpers that do not lock may run inside the loop: of_node_is_type would wait for
	// of_tree_lock, which is held here.
	raw_spin_lock_irqsave(&of_tree_lock, flags);
	__for_each_of_allnodes_from(from, np)
		if (__of_node_is_type(np, type))
			break;
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return np;
}

struct device_node *of_find_compatible_node(struct device_node *from, const char *type,
					    const char *compatible)
{
	struct device_node *np;
	unsigned long flags;

	raw_spin_lock_irqsave(&of_tree_lock, flags);
	// Any nonzero score ends the search: this finds the first match in tree order, not the best
	// one.
	__for_each_of_allnodes_from(from, np)
		if (__of_device_is_compatible(np, compatible, type, nullptr))
			break;
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return np;
}

struct device_node *of_find_node_with_property(struct device_node *from, const char *prop_name)
{
	struct device_node *np;
	unsigned long flags;

	raw_spin_lock_irqsave(&of_tree_lock, flags);
	__for_each_of_allnodes_from(from, np)
		if (__of_find_property(np, prop_name, nullptr))
			break;
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return np;
}

struct device_node *of_find_matching_node_and_match(struct device_node *from,
						    const struct of_device_id *matches,
						    const struct of_device_id **match)
{
	struct device_node *np;
	unsigned long flags;

	// Cleared first, so that the caller sees null when no node matches.
	if (match)
		*match = nullptr;
	raw_spin_lock_irqsave(&of_tree_lock, flags);
	__for_each_of_allnodes_from(from, np) {
		// Scores choose only among the table entries for one node. The first node that matches any
		// entry is the result, even if a later node would score higher.
		const struct of_device_id *m = __of_match_node(matches, np);
		if (m) {
			if (match)
				*match = m;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return np;
}

/* Paths and aliases. */

static const char *of_strchrnul(const char *s, int c)
{
	while (*s && *s != c)
		s++;
	return s;
}

// The child of parent named by the path component at path; the component
// ends at '/' or ':' and must name the child whole, unit address included.
static struct device_node *__of_find_node_by_path(struct device_node *parent, const char *path)
{
	struct device_node *child;
	size_t len = 0;

	while (path[len] && path[len] != '/' && path[len] != ':')
		len++;
	// An empty component names nothing, so a doubled or trailing '/' makes the lookup fail.
	if (!len)
		return nullptr;
	for (child = parent->child; child; child = child->sibling) {
		const char *name = of_basename(child->full_name);
		if (strncmp(path, name, len) == 0 && strlen(name) == len)
			return child;
	}
	return nullptr;
}

static struct device_node *__of_find_node_by_full_path(struct device_node *node, const char *path)
{
	// A '/' after the ':' belongs to the options: for "/soc/uart:a/b" the walk finds uart, sees
	// that the next '/' lies beyond the separator and stops there.
	const char *separator = strchr(path, ':');

	while (node && *path == '/') {
		path++;
		node = __of_find_node_by_path(node, path);
		path = of_strchrnul(path, '/');
		if (separator && separator < path)
			break;
	}
	return node;
}

// Aliases may name other aliases; a bounded depth keeps a self-referencing
// alias from recursing without end.
#define OF_ALIAS_MAX_DEPTH 8

static struct device_node *of_find_node_opts_by_path_depth(const char *path, const char **opts,
							   int depth)
{
	struct device_node *np = nullptr;
	const char *separator;
	unsigned long flags;

	if (!path)
		return nullptr;
	separator = strchr(path, ':');
	// Points into path itself, so the options live only as long as the caller's string; null when
	// there is no ':'.
	if (opts)
		*opts = separator ? separator + 1 : nullptr;

	if (strcmp(path, "/") == 0)
		return of_node_get(of_root);

	if (*path != '/') {
		// A path without a leading '/' starts with an alias. For "serial0/port" the alias is the
		// first 7 characters, and "/port" is then walked from the node that it names.
		const char *p = of_strchrnul(path, '/');
		struct property *pp;
		size_t len;

		// For "serial0:115200" the alias ends at the ':' and not at the end of the string.
		if (separator && separator < p)
			p = separator;
		len = p - path;
		if (!of_aliases_node || depth >= OF_ALIAS_MAX_DEPTH)
			return nullptr;
		for_each_property_of_node(of_aliases_node, pp) {
			if (strlen(pp->name) == len && !strncmp(pp->name, path, len)) {
				const char *value = (const char *)pp->value;
				// Resolved before of_tree_lock is taken, since the nested call takes it itself.
				// Options inside the alias value are dropped; those in the caller's path have
				// already been stored.
				if (value && pp->length > 0 && memchr(value, 0, pp->length))
					np = of_find_node_opts_by_path_depth(value, nullptr, depth + 1);
				break;
			}
		}
		if (!np)
			return nullptr;
		path = p;
	}

	raw_spin_lock_irqsave(&of_tree_lock, flags);
	// np is null here only for an absolute path; an alias that could not be resolved returned
	// above.
	if (!np)
		np = of_node_get(of_root);
	np = __of_find_node_by_full_path(np, path);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return np;
}

struct device_node *of_find_node_opts_by_path(const char *path, const char **opts)
{
	return of_find_node_opts_by_path_depth(path, opts, 0);
}

/* Phandles. */


struct device_node *of_find_node_by_phandle(phandle handle)
{
	struct device_node *np = nullptr;
	unsigned long flags;
	u32 slot;

	if (!handle)
		return nullptr;
	slot = of_phandle_cache_slot(handle);
	raw_spin_lock_irqsave(&of_tree_lock, flags);
	// Many handles share a slot, so the cached node's own handle must be compared. A miss searches
	// the whole tree and replaces the entry.
	if (of_phandle_cache[slot] && of_phandle_cache[slot]->phandle == handle)
		np = of_phandle_cache[slot];
	if (!np) {
		__for_each_of_allnodes_from(nullptr, np) {
			// A detached node may still carry the handle but no longer stands for it, so it is
			// neither returned nor cached by the search.
			if (np->phandle == handle && !of_node_check_flag(np, of_flag_detached)) {
				of_phandle_cache[slot] = np;
				break;
			}
		}
	}
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return np;
}

/* Aliases. */

// Decimal digits at the end of an alias name: its id. False when there are
// none or they overflow an int.
static bool of_alias_parse_id(const char *digits, int *id)
{
	long long v = 0;

	if (!*digits)
		return false;
	for (; *digits; digits++) {
		v = v * 10 + (*digits - '0');
		// Tested after every digit, so v stays far below the range of long long: "2147483647" is
		// accepted, "2147483648" is not.
		if (v > INT_MAX)
			return false;
	}
	*id = (int)v;
	return true;
}

void of_scan_aliases(void *(*dt_alloc)(u64 size, u64 align))
{
	struct property *pp;
	const char *name;

	// Has to be set first: the stdout path below may begin with an alias, and those lookups go
	// through of_aliases_node.
	of_aliases_node = of_find_node_by_path("/aliases");
	of_chosen = of_find_node_by_path("/chosen");
	if (!of_chosen)
		of_chosen = of_find_node_by_path("/chosen@0");

	if (of_chosen) {
		// The candidates are tried in order of preference, and the first that is proper text wins,
		// even if it then names no node.
		name = __of_get_text(of_chosen, "stdout-path");
		if (!name)
			name = __of_get_text(of_chosen, "zelvo,stdout-path");
		if (!name && of_aliases_node)
			name = __of_get_text(of_aliases_node, "stdout");
		// The options point into the property's value and are not a copy, so that value must stay
		// in place.
		if (name)
			of_stdout_node = of_find_node_opts_by_path(name, &of_stdout_options);
		if (of_stdout_node)
			of_stdout_node->fwnode.flags |= FWNODE_FLAG_BEST_EFFORT;
	}

	if (!of_aliases_node)
		return;

	for_each_property_of_node(of_aliases_node, pp) {
		const char *start = pp->name;
		const char *end = start + strlen(start);
		const char *value = (const char *)pp->value;
		struct device_node *np;
		struct of_alias_record *ap;
		int id;
		size_t len;

		// Properties that describe the /aliases node itself are not aliases.
		if (!strcmp(pp->name, "name") || !strcmp(pp->name, "phandle") ||
		    !strcmp(pp->name, "zelvo,phandle"))
			continue;
		if (!value || pp->length <= 0 || !memchr(value, 0, pp->length))
			continue;
		np = of_find_node_by_path(value);
		if (!np)
			continue;

		// Splits the trailing digits from the name: for "i2c10" end stops after "i2c", giving
		// length 3 and id 10. A name without digits at its end gets no record.
		while (end > start && end[-1] >= '0' && end[-1] <= '9')
			end--;
		len = end - start;
		if (!of_alias_parse_id(end, &id))
			continue;

		// The stem is stored behind the record with its own terminator, because in the property
		// name it runs straight on into the digits. alias, by contrast, points at that name.
		ap = (struct of_alias_record *)dt_alloc(sizeof(*ap) + len + 1, 4);
		if (!ap)
			continue;
		memset(ap, 0, sizeof(*ap) + len + 1);
		ap->alias = start;
		ap->np = np;
		ap->id = id;
		memcpy(ap->stem, start, len);
		ap->stem[len] = 0;
		list_add_tail(&ap->link, &of_alias_list);
	}
}

int of_alias_get_id(const struct device_node *np, const char *stem)
{
	struct of_alias_record *app;
	int id = -ENODEV;

	mutex_lock(&of_tree_mutex);
	list_for_each_entry(app, &of_alias_list, link) {
		if (strcmp(app->stem, stem) != 0)
			continue;
		// Both stem and node must match. A node with several aliases of one stem gets the id of
		// the record listed first.
		if (np == app->np) {
			id = app->id;
			break;
		}
	}
	mutex_unlock(&of_tree_mutex);
	return id;
}

int of_alias_get_highest_id(const char *stem)
{
	struct of_alias_record *app;
	int id = -ENODEV;

	mutex_lock(&of_tree_mutex);
	list_for_each_entry(app, &of_alias_list, link) {
		if (strcmp(app->stem, stem) != 0)
			continue;
		// -ENODEV is negative and ids never are, so the first record with this stem replaces it;
		// with none it is the return value.
		if (app->id > id)
			id = app->id;
	}
	mutex_unlock(&of_tree_mutex);
	return id;
}

int of_alias_from_compatible(const struct device_node *node, char *alias, int len)
{
	const char *compatible, *p;
	int cplen;

	compatible = (const char *)of_get_property(node, "compatible", &cplen);
	// strnlen reaching cplen means that the first string has no terminator inside the property.
	if (!compatible || cplen <= 0 || strnlen(compatible, cplen) >= (size_t)cplen)
		return -ENODEV;
	// Drops the vendor part of the first entry: "vendor,chip" gives "chip"; without a comma the
	// whole string is used.
	p = strchr(compatible, ',');
	p = p ? p + 1 : compatible;
	if (len > 0) {
		int i = 0;
		// One byte is kept for the terminator. A name that is too long is cut, and the return
		// value is still 0.
		for (; i < len - 1 && p[i]; i++)
			alias[i] = p[i];
		alias[i] = 0;
	}
	return 0;
}

/* The console named by /chosen's stdout path. */

bool of_console_check(const struct device_node *dn, const char *name, int index)
{
	// A console chosen on the command line wins over the tree's.
	if (!dn || dn != of_stdout_node || console_set_on_cmdline)
		return false;
	// console_add_preferred returns 0 on success, so true means that this console was made the
	// preferred one.
	return !console_add_preferred(name, index, of_stdout_options);
}

/* Processor nodes. */

struct device_node *of_get_next_cpu_node(struct device_node *prev)
{
	struct device_node *next = nullptr;
	struct device_node *node = nullptr;
	unsigned long flags;

	// Looked up before the lock is taken, since the path search takes of_tree_lock itself.
	if (!prev)
		node = of_find_node_by_path("/cpus");
	raw_spin_lock_irqsave(&of_tree_lock, flags);
	if (prev)
		next = prev->sibling;
	else if (node)
		next = node->child;
	// Failed processors are passed over, but a merely disabled one is returned. Either the node
	// name or "device_type" may say "cpu", which also filters out other children of /cpus.
	for (; next; next = next->sibling) {
		if (__of_device_is_fail(next))
			continue;
		if (!(of_node_name_eq(next, "cpu") || __of_node_is_type(next, "cpu")))
			continue;
		break;
	}
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	return next;
}

static bool __of_find_n_match_cpu_property(struct device_node *cpun, const char *prop_name,
					   int cpu, unsigned int *thread)
{
	const __be32 *cell;
	int ac, prop_len, tid;

	// Despite the underscores this takes of_tree_lock, through of_get_property, so it must not be
	// called with the lock held.
	ac = of_n_addr_cells(cpun);
	cell = (const __be32 *)of_get_property(cpun, prop_name, &prop_len);
	// With no address cells the node cannot carry an id; it then stands for hardware id 0.
	if (!cell && !ac && platform_cpu_id_matches(cpu, 0))
		return true;
	if (!cell || !of_addr_cells_valid(ac))
		return false;
	// From bytes to entries: 16 bytes are four ids with one address cell, or two with two. The
	// position of the match is the thread number.
	prop_len /= (int)sizeof(*cell) * ac;
	for (tid = 0; tid < prop_len; tid++) {
		u64 hwid = of_read_number(cell, ac);
		if (platform_cpu_id_matches(cpu, hwid)) {
			if (thread)
				*thread = tid;
			return true;
		}
		cell += ac;
	}
	return false;
}

static bool of_cpu_node_matches(struct device_node *cpun, int cpu, unsigned int *thread)
{
	// This property lists the ids of all threads of a core, so it is tried first; "reg" is the
	// fallback when it is absent or does not match.
	if (__of_find_n_match_cpu_property(cpun, "ibm,ppc-interrupt-server#s", cpu, thread))
		return true;
	return __of_find_n_match_cpu_property(cpun, "reg", cpu, thread);
}

struct device_node *of_get_cpu_node(int cpu, unsigned int *thread)
{
	struct device_node *cpun;

	for_each_of_cpu_node(cpun)
		if (of_cpu_node_matches(cpun, cpu, thread))
			return cpun;
	return nullptr;
}

struct device_node *of_cpu_device_node_get(int cpu)
{
	// A negative number is kept from the cast to unsigned. Without a registered device, as before
	// the CPU devices exist, the tree is searched instead.
	struct device *cpu_dev = cpu >= 0 ? get_cpu_device((unsigned int)cpu) : nullptr;

	if (!cpu_dev)
		return of_get_cpu_node(cpu, nullptr);
	return of_node_get(cpu_dev->of_node);
}

int of_cpu_node_to_id(struct device_node *np)
{
	if (np && of_get_cpu_node(0, nullptr) == np)
		return 0;
	return -ENODEV;
}

struct device_node *of_get_cpu_state_node(const struct device_node *cpu_node, int index)
{
	struct of_phandle_args args;
	int err;

	err = of_parse_phandle_with_args(cpu_node, "power-domains", "#power-domain-cells", 0, &args);
	if (!err && args.np) {
		// States listed by the CPU's power domain come first. Only if there is no entry at index
		// does the CPU's own list get used, with the same index.
		struct device_node *state_node = of_parse_phandle(args.np, "domain-idle-states", index);
		of_node_put(args.np);
		if (state_node)
			return state_node;
	}
	return of_parse_phandle(cpu_node, "cpu-idle-states", index);
}

struct device_node *of_find_next_cache_node(const struct device_node *np)
{
	struct device_node *child = of_parse_phandle(np, "l2-cache", 0);
	if (!child)
		child = of_parse_phandle(np, "next-level-cache", 0);
	return child;
}

/* Run-time property edits. */

static void __of_remove_property_from_list(struct property **list, struct property *prop)
{
	// next points at the link and not at the entry, so removing the head needs no special case. A
	// property that is not in the list is left untouched.
	for (struct property **next = list; *next; next = &(*next)->next) {
		if (*next == prop) {
			*next = prop->next;
			prop->next = nullptr;
			return;
		}
	}
}

static int __of_add_property(struct device_node *np, struct property *prop)
{
	struct property **next;

	prop->next = nullptr;
	// Names stay unique within a node. If the loop runs through, next is the final link, so the
	// property is appended and the order kept.
	for (next = &np->properties; *next; next = &(*next)->next)
		if (strcmp(prop->name, (*next)->name) == 0)
			return -EEXIST;
	*next = prop;
	return 0;
}

int of_add_property(struct device_node *np, struct property *prop)
{
	unsigned long flags;
	int rc;

	mutex_lock(&of_tree_mutex);
	raw_spin_lock_irqsave(&of_tree_lock, flags);
	// A property removed earlier may be added again. Both lists use its one next link, so it has
	// to leave deadprops before it is linked in.
	__of_remove_property_from_list(&np->deadprops, prop);
	rc = __of_add_property(np, prop);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	// The spinlock is released before the sysfs work, but the mutex is still held, so that files
	// change in the same order as the list.
	if (!rc)
		__of_add_property_sysfs(np, prop);
	mutex_unlock(&of_tree_mutex);
	return rc;
}

static int __of_remove_property(struct device_node *np, struct property *prop)
{
	struct property **next;

	for (next = &np->properties; *next; next = &(*next)->next)
		if (*next == prop)
			break;
	// prop is identified by address, not by name, so a different property of the same name does
	// not count.
	if (!*next)
		return -ENODEV;
	*next = prop->next;
	// Kept on deadprops instead of freed, because of_get_property hands out pointers that readers
	// may still be using.
	prop->next = np->deadprops;
	np->deadprops = prop;
	return 0;
}

int of_remove_property(struct device_node *np, struct property *prop)
{
	unsigned long flags;
	int rc;

	if (!prop)
		return -ENODEV;
	mutex_lock(&of_tree_mutex);
	raw_spin_lock_irqsave(&of_tree_lock, flags);
	rc = __of_remove_property(np, prop);
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	// The file goes only if the property was really taken off the list.
	if (!rc)
		__of_remove_property_sysfs(np, prop);
	mutex_unlock(&of_tree_mutex);
	return rc;
}

int of_update_property(struct device_node *np, struct property *newprop)
{
	struct property **next, *oldprop;
	unsigned long flags;

	if (!newprop->name)
		return -EINVAL;
	mutex_lock(&of_tree_mutex);
	raw_spin_lock_irqsave(&of_tree_lock, flags);
	__of_remove_property_from_list(&np->deadprops, newprop);
	for (next = &np->properties; *next; next = &(*next)->next)
		if (strcmp((*next)->name, newprop->name) == 0)
			break;
	oldprop = *next;
	if (oldprop) {
		// The new property takes the old one's place in the list under one hold of the lock, so a
		// locked reader finds either the old or the new value, never neither.
		newprop->next = oldprop->next;
		*next = newprop;
		oldprop->next = np->deadprops;
		np->deadprops = oldprop;
	} else {
		// Nothing to replace: next is the final link, and the update becomes an append.
		newprop->next = nullptr;
		*next = newprop;
	}
	raw_spin_unlock_irqrestore(&of_tree_lock, flags);
	// oldprop is null when the property is new.
	__of_update_property_sysfs(np, newprop, oldprop);
	mutex_unlock(&of_tree_mutex);
	return 0;
}
