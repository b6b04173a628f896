/*
 * Routes that steer packets through a segment list (encapsulation type 5):
 * the nested attribute and the encapsulation information it carries.
 */
#pragma once

#include <uapi/seg6.h>

enum {
	SEG6_ENCAP_A_NONE,
	SEG6_ENCAP_A_INFO = 1,
	SEG6_ENCAP_A_LAST = 1,
};

/* Mode (host byte order), then the complete header. */
struct seg6_encap_info {
	int mode;
	struct seg6_srh srh[];
};
static_assert(sizeof(struct seg6_encap_info) == 4);

enum {
	SEG6_MODE_INLINE = 0,
	SEG6_MODE_OUTER = 1,
	SEG6_MODE_L2_OUTER = 2,
	SEG6_MODE_OUTER_REDUCED = 3,
	SEG6_MODE_L2_OUTER_REDUCED = 4,
};

/* Smallest information: the mode, the fixed header and one segment. */
#define SEG6_ENCAP_INFO_MIN (4 + 8 + 16)

static inline unsigned int seg6_encap_info_bytes(const struct seg6_encap_info *info)
{
	return 4 + seg6_srh_bytes(info->srh);
}
