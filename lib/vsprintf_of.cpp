/*
 * Pointer extensions for device-tree and firmware nodes (%pOF, %pfw).
 */
#include "vsprintf_internal.h"
#include <zelvo/of.h>
#include <zelvo/property.h>
#include <zelvo/string.h>

/* ---- Device-tree and firmware nodes ------------------------------------------------ */

static char *format_fwnode_full_name(char *buf, char *end, struct fwnode_handle *fwnode)
{
	int depth = (int)fwnode_count_parents(fwnode);

	// The number of parents is the distance to the topmost ancestor, so counting down prints the
	// path from the top and ends with fwnode itself when i is 0.
	for (int i = depth; i >= 0; i--) {
		/* References are taken on the ancestors only. */
		struct fwnode_handle *node = i ? fwnode_get_nth_parent(fwnode, (unsigned int)i) : fwnode;

		buf = render_string(buf, end, fwnode_name_prefix(node), plain_string_spec);
		buf = render_string(buf, end, fwnode_get_name(node), plain_string_spec);
		// The reference is held until both texts are printed, since they may belong to the node.
		if (i)
			fwnode_handle_put(node);
	}
	return buf;
}

char *render_device_node(char *buf, char *end, struct device_node *dn, struct format_spec spec,
			 const char *fmt)
{
	static const char options[] = "fnpPFcC";
	struct format_spec str_spec = spec;
	char *buf_start = buf;
	bool pass = false;

	// Parts are printed without padding; the field width is applied once, to the whole text, by
	// pad_to_width at the end.
	str_spec.field_width = -1;
	if (*fmt != 'F')
		return render_error_string(buf, end, "(%pO?)", spec);
	if (check_pointer_text(&buf, end, dn, spec))
		return buf;

	fmt++;
	// strchr also matches the terminating NUL, so the end of the format is tested apart. Without a
	// known letter the full path is printed.
	if (!*fmt || !strchr(options, *fmt))
		fmt = "f";

	// Letters are handled in the order given until one is not in options, with colons between the
	// results: np on a node uart@1000 with phandle 5 prints uart:5.
	for (; *fmt && strchr(options, *fmt); fmt++, pass = true) {
		if (pass)
			put(buf, end, ':');

		switch (*fmt) {
		case 'f':
			// The root's name and prefix are both empty; its path is "/".
			if (of_node_is_root(dn))
				buf = render_string(buf, end, "/", plain_string_spec);
			else
				buf = format_fwnode_full_name(buf, end, of_fwnode_handle(dn));
			break;
		case 'n': {
			const char *name = of_basename(dn->full_name);
			const char *at = strchr(name, '@');
			struct format_spec n_spec = str_spec;

			// The precision cuts the name before the @, replacing one the caller gave; a name
			// without @ is printed whole.
			n_spec.precision = at ? (int)(at - name) : (int)strlen(name);
			buf = render_string(buf, end, name, n_spec);
			break;
		}
		case 'p':
			buf = render_number(buf, end, (unsigned int)dn->phandle, decimal_spec);
			break;
		case 'P': {
			const char *name = of_node_is_root(dn) ? "/" : of_basename(dn->full_name);

			if (name[0] && !name[1])
				name = "/";
			buf = render_string(buf, end, name, str_spec);
			break;
		}
		case 'F': {
			char tbuf[5];

			// The four positions are fixed, with a dash for a flag that is not set: a node with
			// just the populated flag prints --P-.
			tbuf[0] = of_node_check_flag(dn, of_flag_dynamic) ? 'D' : '-';
			tbuf[1] = of_node_check_flag(dn, of_flag_detached) ? 'd' : '-';
			tbuf[2] = of_node_check_flag(dn, of_flag_populated) ? 'P' : '-';
			tbuf[3] = of_node_check_flag(dn, of_flag_populated_bus) ? 'B' : '-';
			tbuf[4] = '\0';
			buf = render_string(buf, end, tbuf, str_spec);
			break;
		}
		case 'c': {
			const char *p;

			// Zero means the string was found. Otherwise this letter adds no text, though its
			// separating colon may already be written.
			if (!of_property_read_string(dn, "compatible", &p))
				buf = render_string(buf, end, p, str_spec);
			break;
		}
		case 'C': {
			struct property *prop = of_find_property(dn, "compatible", nullptr);
			bool has_mult = false;

			for (const char *p = of_prop_next_string(prop, nullptr); p;
			     p = of_prop_next_string(prop, p)) {
				if (has_mult)
					put(buf, end, ',');
				put(buf, end, '"');
				buf = render_string(buf, end, p, str_spec);
				put(buf, end, '"');
				has_mult = true;
			}
			break;
		}
		default:
			break;
		}
	}
	return pad_to_width(buf, (int)(buf - buf_start), end, spec);
}

char *render_fwnode(char *buf, char *end, struct fwnode_handle *fwnode, struct format_spec spec,
		    const char *fmt)
{
	struct format_spec str_spec = spec;
	char *buf_start = buf;

	str_spec.field_width = -1;
	if (*fmt != 'w')
		return render_error_string(buf, end, "(%pf?)", spec);
	if (check_pointer_text(&buf, end, fwnode, spec))
		return buf;

	// P prints the node's own name; any other letter, or none, prints the path from the topmost
	// ancestor.
	if (fmt[1] == 'P')
		buf = render_string(buf, end, fwnode_get_name(fwnode), str_spec);
	else
		buf = format_fwnode_full_name(buf, end, fwnode);
	return pad_to_width(buf, (int)(buf - buf_start), end, spec);
}
