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

#define GENL_CTRL_ID 16
#define GENL_DQUOT_ID 17
#define GENL_PMCRAID_ID 18
#define GENL_FIRST_FREE_ID 19
#define GENL_LAST_ID 1023
#define GENL_NAME_SIZE 16

struct genlmsghdr {
	__u8 cmd;
	__u8 version;
	__u16 reserved;
};
GENL_UAPI_ASSERT(sizeof(struct genlmsghdr) == 4);
GENL_UAPI_ASSERT(offsetof(struct genlmsghdr, version) == 1);
GENL_UAPI_ASSERT(offsetof(struct genlmsghdr, reserved) == 2);
#define GENL_HEADER_LEN ((int)NLMSG_ALIGN(sizeof(struct genlmsghdr)))

/* Operation flags. */
#define GENL_OP_ADMIN 0x1
#define GENL_OP_DO 0x2
#define GENL_OP_DUMP 0x4
#define GENL_OP_HAS_POLICY 0x8
#define GENL_OP_NS_ADMIN 0x10

/* Controller commands. */
#define NLCTRL_CMD_NEWFAMILY 1
#define NLCTRL_CMD_DELFAMILY 2
#define NLCTRL_CMD_GETFAMILY 3
#define NLCTRL_CMD_NEWGROUP 7
#define NLCTRL_CMD_DELGROUP 8
#define NLCTRL_CMD_GETPOLICY 10

/* Controller attributes. */
#define NLCTRL_ATTR_FAMILY_ID 1
#define NLCTRL_ATTR_FAMILY_NAME 2
#define NLCTRL_ATTR_VERSION 3
#define NLCTRL_ATTR_HDRSIZE 4
#define NLCTRL_ATTR_MAXATTR 5
#define NLCTRL_ATTR_OPS 6
#define NLCTRL_ATTR_MCAST_GROUPS 7
#define NLCTRL_ATTR_POLICY 8
#define NLCTRL_ATTR_OP_POLICY 9
#define NLCTRL_ATTR_OP 10
#define NLCTRL_ATTR_HIGHEST NLCTRL_ATTR_OP

/* Inside an operation nest, a group nest and an operation-policy nest. */
#define NLCTRL_NEST_OP_COMMAND 1
#define NLCTRL_NEST_OP_FLAGS 2
#define NLCTRL_NEST_GROUP_NAME 1
#define NLCTRL_NEST_GROUP_NUMBER 2
#define NLCTRL_NEST_DO_POLICY 1
#define NLCTRL_NEST_DUMP_POLICY 2

/* Policy description attributes. */
#define NLPOL_ATTR_TYPE 1
#define NLPOL_ATTR_MIN_S 2
#define NLPOL_ATTR_MAX_S 3
#define NLPOL_ATTR_MIN_U 4
#define NLPOL_ATTR_MAX_U 5
#define NLPOL_ATTR_MIN_LEN 6
#define NLPOL_ATTR_MAX_LEN 7
#define NLPOL_ATTR_POLICY_IDX 8
#define NLPOL_ATTR_POLICY_MAXTYPE 9
#define NLPOL_ATTR_BITFIELD32_MASK 10
#define NLPOL_ATTR_PAD 11
#define NLPOL_ATTR_MASK 12

/* Type codes of policy descriptions. */
#define NLPOL_TYPE_FLAG 1
#define NLPOL_TYPE_U8 2
#define NLPOL_TYPE_U16 3
#define NLPOL_TYPE_U32 4
#define NLPOL_TYPE_U64 5
#define NLPOL_TYPE_S8 6
#define NLPOL_TYPE_S16 7
#define NLPOL_TYPE_S32 8
#define NLPOL_TYPE_S64 9
#define NLPOL_TYPE_BINARY 10
#define NLPOL_TYPE_STRING 11
#define NLPOL_TYPE_NUL_STRING 12
#define NLPOL_TYPE_NESTED 13
#define NLPOL_TYPE_NESTED_ARRAY 14
#define NLPOL_TYPE_BITFIELD32 15
#define NLPOL_TYPE_SINT 16
#define NLPOL_TYPE_UINT 17
