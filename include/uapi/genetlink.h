/*
 * Generic netlink on the wire (protocol 16): the header after every
 * message header, and the numbers of the controller family "nlctrl" and
 * of the policy descriptions it sends. User programs include this too.
 */
#pragma once

#ifdef __KERNEL__
#include <zelvo/types.h>
#else
#include <stdint.h>
typedef uint8_t __u8;
typedef uint16_t __u16;
#include <stddef.h>
#endif
/* The layout checks, in both languages. */
#ifdef __cplusplus
#define GENL_UAPI_ASSERT(cond) static_assert(cond, #cond)
#else
#define GENL_UAPI_ASSERT(cond) _Static_assert(cond, #cond)
#endif
#include "netlink_numbers.h"

#define GENL_ID_CTRL 16
#define GENL_ID_VFS_DQUOT 17
#define GENL_ID_PMCRAID 18
#define GENL_MIN_ID 19
#define GENL_MAX_ID 1023
#define GENL_NAMSIZ 16

struct genlmsghdr {
	__u8 cmd;
	__u8 version;
	__u16 reserved;
};
GENL_UAPI_ASSERT(sizeof(struct genlmsghdr) == 4);
GENL_UAPI_ASSERT(offsetof(struct genlmsghdr, version) == 1);
GENL_UAPI_ASSERT(offsetof(struct genlmsghdr, reserved) == 2);
#define GENL_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct genlmsghdr)))

/* Operation flags. */
#define GENL_OP_ADMIN 0x1
#define GENL_OP_DO 0x2
#define GENL_OP_DUMP 0x4
#define GENL_OP_HAS_POLICY 0x8
#define GENL_OP_NS_ADMIN 0x10

/* Controller commands. */
enum {
	NLCTRL_CMD_UNSPEC,
	NLCTRL_CMD_NEWFAMILY,
	NLCTRL_CMD_DELFAMILY,
	NLCTRL_CMD_GETFAMILY,
	NLCTRL_CMD_NEWOPS,
	NLCTRL_CMD_DELOPS,
	NLCTRL_CMD_GETOPS,
	NLCTRL_CMD_NEWGROUP,
	NLCTRL_CMD_DELGROUP,
	NLCTRL_CMD_GETGROUP,
	NLCTRL_CMD_GETPOLICY,
	NLCTRL_CMD_COUNT,
};
GENL_UAPI_ASSERT(NLCTRL_CMD_GETPOLICY == 10 && NLCTRL_CMD_NEWGROUP == 7);

/* Controller attributes. */
enum {
	NLCTRL_ATTR_UNSPEC,
	NLCTRL_ATTR_FAMILY_ID,
	NLCTRL_ATTR_FAMILY_NAME,
	NLCTRL_ATTR_VERSION,
	NLCTRL_ATTR_HDRSIZE,
	NLCTRL_ATTR_MAXATTR,
	NLCTRL_ATTR_OPS,
	NLCTRL_ATTR_MCAST_GROUPS,
	NLCTRL_ATTR_POLICY,
	NLCTRL_ATTR_OP_POLICY,
	NLCTRL_ATTR_OP,
	NLCTRL_ATTR_COUNT,
};
#define NLCTRL_ATTR_MAX (NLCTRL_ATTR_COUNT - 1)
GENL_UAPI_ASSERT(NLCTRL_ATTR_MAX == 10);

/* Inside an operation nest, a group nest and an operation-policy nest. */
#define NLCTRL_ATTR_OP_ID 1
#define NLCTRL_ATTR_OP_FLAGS 2
#define NLCTRL_ATTR_MCAST_GRP_NAME 1
#define NLCTRL_ATTR_MCAST_GRP_ID 2
#define NLCTRL_ATTR_POLICY_DO 1
#define NLCTRL_ATTR_POLICY_DUMP 2

/* Policy description attributes. */
enum {
	NLPOL_ATTR_UNSPEC,
	NLPOL_ATTR_TYPE,
	NLPOL_ATTR_MIN_S,
	NLPOL_ATTR_MAX_S,
	NLPOL_ATTR_MIN_U,
	NLPOL_ATTR_MAX_U,
	NLPOL_ATTR_MIN_LEN,
	NLPOL_ATTR_MAX_LEN,
	NLPOL_ATTR_POLICY_IDX,
	NLPOL_ATTR_POLICY_MAXTYPE,
	NLPOL_ATTR_BITFIELD32_MASK,
	NLPOL_ATTR_PAD,
	NLPOL_ATTR_MASK,
	NLPOL_ATTR_COUNT,
};
GENL_UAPI_ASSERT(NLPOL_ATTR_COUNT - 1 == 12);

/* Type codes of policy descriptions. */
enum {
	NLPOL_TYPE_INVALID,
	NLPOL_TYPE_FLAG,
	NLPOL_TYPE_U8,
	NLPOL_TYPE_U16,
	NLPOL_TYPE_U32,
	NLPOL_TYPE_U64,
	NLPOL_TYPE_S8,
	NLPOL_TYPE_S16,
	NLPOL_TYPE_S32,
	NLPOL_TYPE_S64,
	NLPOL_TYPE_BINARY,
	NLPOL_TYPE_STRING,
	NLPOL_TYPE_NUL_STRING,
	NLPOL_TYPE_NESTED,
	NLPOL_TYPE_NESTED_ARRAY,
	NLPOL_TYPE_BITFIELD32,
	NLPOL_TYPE_SINT,
	NLPOL_TYPE_UINT,
	NLPOL_TYPE_COUNT,
};
GENL_UAPI_ASSERT(NLPOL_TYPE_COUNT - 1 == 17);
