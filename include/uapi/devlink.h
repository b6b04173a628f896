/*
 * The generic netlink family "devlink" as user programs see it: its
 * commands (requests, replies and notifications share one number space),
 * its attributes and the reload actions and limits. Only constants: the
 * kernel and the user programs both include it.
 */
#pragma once

#define DL_GENL_NAME "devlink"
#define DL_GENL_VERSION 1
/* The family's one multicast group: instances and their objects coming, changing and going. */
#define DL_MCGRP_CONFIG_NAME "config"

enum {
	DL_CMD_UNSPEC,
	DL_CMD_GET,			/* 1: an instance, or all of them */
	DL_CMD_SET,			/* 2: no operation */
	DL_CMD_NEW,			/* 3: instance reply and "new or changed" notification */
	DL_CMD_DEL,			/* 4: instance gone */
	DL_CMD_PORT_GET,		/* 5 */
	DL_CMD_PORT_SET,		/* 6 */
	DL_CMD_PORT_NEW,		/* 7: also port replies and notifications */
	DL_CMD_PORT_DEL,		/* 8: also "port gone" */
	DL_CMD_PORT_SPLIT,		/* 9 */
	DL_CMD_PORT_UNSPLIT,		/* 10 */
	DL_CMD_SB_GET,			/* 11: shared buffers */
	DL_CMD_SB_SET,			/* 12 */
	DL_CMD_SB_NEW,			/* 13 */
	DL_CMD_SB_DEL,			/* 14 */
	DL_CMD_SB_POOL_GET,		/* 15 */
	DL_CMD_SB_POOL_SET,		/* 16 */
	DL_CMD_SB_POOL_NEW,		/* 17 */
	DL_CMD_SB_POOL_DEL,		/* 18 */
	DL_CMD_SB_PORT_POOL_GET,	/* 19 */
	DL_CMD_SB_PORT_POOL_SET,	/* 20 */
	DL_CMD_SB_PORT_POOL_NEW,	/* 21 */
	DL_CMD_SB_PORT_POOL_DEL,	/* 22 */
	DL_CMD_SB_TC_BIND_GET,		/* 23: traffic-class bindings */
	DL_CMD_SB_TC_BIND_SET,		/* 24 */
	DL_CMD_SB_TC_BIND_NEW,		/* 25 */
	DL_CMD_SB_TC_BIND_DEL,		/* 26 */
	DL_CMD_SB_OCC_SNAPSHOT,		/* 27 */
	DL_CMD_SB_OCC_MAX_CLEAR,	/* 28 */
	DL_CMD_ESWITCH_GET,		/* 29 */
	DL_CMD_ESWITCH_SET,		/* 30 */
	DL_CMD_DPIPE_TABLES_GET,	/* 31 */
	DL_CMD_DPIPE_ENTRIES_GET,	/* 32 */
	DL_CMD_DPIPE_HEADERS_GET,	/* 33 */
	DL_CMD_DPIPE_COUNTERS_SET,	/* 34 */
	DL_CMD_RESOURCE_SET,		/* 35 */
	DL_CMD_RESOURCE_DUMP,		/* 36 */
	DL_CMD_RELOAD,			/* 37 */
	DL_CMD_PARAM_GET,		/* 38 */
	DL_CMD_PARAM_SET,		/* 39 */
	DL_CMD_PARAM_NEW,		/* 40 */
	DL_CMD_PARAM_DEL,		/* 41 */
	DL_CMD_REGION_GET,		/* 42 */
	DL_CMD_REGION_SET,		/* 43: no operation */
	DL_CMD_REGION_NEW,		/* 44 */
	DL_CMD_REGION_DEL,		/* 45 */
	DL_CMD_REGION_READ,		/* 46 */
	DL_CMD_PORT_PARAM_GET,		/* 47 */
	DL_CMD_PORT_PARAM_SET,		/* 48 */
	DL_CMD_PORT_PARAM_NEW,		/* 49 */
	DL_CMD_PORT_PARAM_DEL,		/* 50 */
	DL_CMD_INFO_GET,		/* 51 */
	DL_CMD_HEALTH_GET,		/* 52: health reporters */
	DL_CMD_HEALTH_SET,		/* 53 */
	DL_CMD_HEALTH_RECOVER,		/* 54 */
	DL_CMD_HEALTH_DIAGNOSE,		/* 55 */
	DL_CMD_HEALTH_DUMP_GET,		/* 56 */
	DL_CMD_HEALTH_DUMP_CLEAR,	/* 57 */
	DL_CMD_FLASH,			/* 58: also "flash update begins" */
	DL_CMD_FLASH_END,		/* 59 */
	DL_CMD_FLASH_STATUS,		/* 60 */
	DL_CMD_TRAP_GET,		/* 61 */
	DL_CMD_TRAP_SET,		/* 62 */
	DL_CMD_TRAP_NEW,		/* 63 */
	DL_CMD_TRAP_DEL,		/* 64 */
	DL_CMD_TRAP_GROUP_GET,		/* 65 */
	DL_CMD_TRAP_GROUP_SET,		/* 66 */
	DL_CMD_TRAP_GROUP_NEW,		/* 67 */
	DL_CMD_TRAP_GROUP_DEL,		/* 68 */
	DL_CMD_TRAP_POLICER_GET,	/* 69 */
	DL_CMD_TRAP_POLICER_SET,	/* 70 */
	DL_CMD_TRAP_POLICER_NEW,	/* 71 */
	DL_CMD_TRAP_POLICER_DEL,	/* 72 */
	DL_CMD_HEALTH_TEST,		/* 73 */
	DL_CMD_RATE_GET,		/* 74 */
	DL_CMD_RATE_SET,		/* 75 */
	DL_CMD_RATE_NEW,		/* 76 */
	DL_CMD_RATE_DEL,		/* 77 */
	DL_CMD_LINECARD_GET,		/* 78 */
	DL_CMD_LINECARD_SET,		/* 79 */
	DL_CMD_LINECARD_NEW,		/* 80 */
	DL_CMD_LINECARD_DEL,		/* 81 */
	DL_CMD_SELFTESTS_GET,		/* 82 */
	DL_CMD_SELFTESTS_RUN,		/* 83 */
	DL_CMD_COUNT,			/* 84: the first number without a command */
};

enum {
	DL_A_UNSPEC,
	DL_A_BUS_NAME,			/* 1: the handle: the instance's device's bus */
	DL_A_DEV_NAME,			/* 2: and the device's name */
	DL_A_PORT_INDEX,		/* 3 */
	DL_A_PORT_TYPE,			/* 4 */
	DL_A_PORT_DESIRED_TYPE,		/* 5 */
	DL_A_PORT_NETDEV_IFINDEX,	/* 6 */
	DL_A_PORT_NETDEV_NAME,		/* 7 */
	DL_A_PORT_IBDEV_NAME,		/* 8 */
	DL_A_PORT_SPLIT_COUNT,		/* 9 */
	DL_A_PORT_SPLIT_GROUP,		/* 10 */
	DL_A_SB_INDEX,			/* 11 */
	DL_A_SB_SIZE,			/* 12 */
	DL_A_SB_INGRESS_POOLS,		/* 13 */
	DL_A_SB_EGRESS_POOLS,		/* 14 */
	DL_A_SB_INGRESS_TCS,		/* 15 */
	DL_A_SB_EGRESS_TCS,		/* 16 */
	DL_A_SB_POOL_INDEX,		/* 17 */
	DL_A_SB_POOL_TYPE,		/* 18 */
	DL_A_SB_POOL_SIZE,		/* 19 */
	DL_A_SB_THRESHOLD_TYPE,		/* 20 */
	DL_A_SB_THRESHOLD,		/* 21 */
	DL_A_SB_TC_INDEX,		/* 22 */
	DL_A_SB_OCC_CURRENT,		/* 23 */
	DL_A_SB_OCC_MAX,		/* 24 */
	DL_A_ESWITCH_MODE,		/* 25 */
	DL_A_ESWITCH_INLINE_MODE,	/* 26 */
	DL_A_DPIPE_TABLES,		/* 27 */
	DL_A_DPIPE_TABLE,		/* 28 */
	DL_A_DPIPE_TABLE_NAME,		/* 29 */
	DL_A_DPIPE_TABLE_SIZE,		/* 30 */
	DL_A_DPIPE_TABLE_MATCHES,	/* 31 */
	DL_A_DPIPE_TABLE_ACTIONS,	/* 32 */
	DL_A_DPIPE_COUNTERS_ON,		/* 33 */
	DL_A_DPIPE_ENTRIES,		/* 34 */
	DL_A_DPIPE_ENTRY,		/* 35 */
	DL_A_DPIPE_ENTRY_INDEX,		/* 36 */
	DL_A_DPIPE_ENTRY_MATCH_VALUES,	/* 37 */
	DL_A_DPIPE_ENTRY_ACTION_VALUES,	/* 38 */
	DL_A_DPIPE_ENTRY_COUNTER,	/* 39 */
	DL_A_DPIPE_MATCH,		/* 40 */
	DL_A_DPIPE_MATCH_VALUE,		/* 41 */
	DL_A_DPIPE_MATCH_TYPE,		/* 42 */
	DL_A_DPIPE_ACTION,		/* 43 */
	DL_A_DPIPE_ACTION_VALUE,	/* 44 */
	DL_A_DPIPE_ACTION_TYPE,		/* 45 */
	DL_A_DPIPE_VALUE,		/* 46 */
	DL_A_DPIPE_VALUE_MASK,		/* 47 */
	DL_A_DPIPE_VALUE_MAPPING,	/* 48 */
	DL_A_DPIPE_HEADERS,		/* 49 */
	DL_A_DPIPE_HEADER,		/* 50 */
	DL_A_DPIPE_HEADER_NAME,		/* 51 */
	DL_A_DPIPE_HEADER_ID,		/* 52 */
	DL_A_DPIPE_HEADER_FIELDS,	/* 53 */
	DL_A_DPIPE_HEADER_GLOBAL,	/* 54 */
	DL_A_DPIPE_HEADER_INDEX,	/* 55 */
	DL_A_DPIPE_FIELD,		/* 56 */
	DL_A_DPIPE_FIELD_NAME,		/* 57 */
	DL_A_DPIPE_FIELD_ID,		/* 58 */
	DL_A_DPIPE_FIELD_BITS,		/* 59 */
	DL_A_DPIPE_FIELD_MAPPING,	/* 60 */
	DL_A_PAD,			/* 61: aligns 64-bit values */
	DL_A_ESWITCH_ENCAP_MODE,	/* 62 */
	DL_A_RESOURCE_LIST,		/* 63 */
	DL_A_RESOURCE,			/* 64 */
	DL_A_RESOURCE_NAME,		/* 65 */
	DL_A_RESOURCE_ID,		/* 66 */
	DL_A_RESOURCE_SIZE,		/* 67 */
	DL_A_RESOURCE_SIZE_NEW,		/* 68 */
	DL_A_RESOURCE_SIZE_VALID,	/* 69 */
	DL_A_RESOURCE_SIZE_MIN,		/* 70 */
	DL_A_RESOURCE_SIZE_MAX,		/* 71 */
	DL_A_RESOURCE_SIZE_STEP,	/* 72 */
	DL_A_RESOURCE_UNIT,		/* 73 */
	DL_A_RESOURCE_IN_USE,		/* 74 */
	DL_A_DPIPE_TABLE_RESOURCE_ID,	/* 75 */
	DL_A_DPIPE_TABLE_RESOURCE_UNITS, /* 76 */
	DL_A_PORT_FLAVOUR,		/* 77 */
	DL_A_PORT_NUMBER,		/* 78 */
	DL_A_PORT_SPLIT_SUBPORT,	/* 79 */
	DL_A_PARAM,			/* 80 */
	DL_A_PARAM_NAME,		/* 81 */
	DL_A_PARAM_GENERIC,		/* 82 */
	DL_A_PARAM_TYPE,		/* 83 */
	DL_A_PARAM_VALUES,		/* 84 */
	DL_A_PARAM_VALUE,		/* 85 */
	DL_A_PARAM_VALUE_DATA,		/* 86 */
	DL_A_PARAM_VALUE_MODE,		/* 87 */
	DL_A_REGION_NAME,		/* 88 */
	DL_A_REGION_SIZE,		/* 89 */
	DL_A_REGION_SNAPSHOTS,		/* 90 */
	DL_A_REGION_SNAPSHOT,		/* 91 */
	DL_A_REGION_SNAPSHOT_ID,	/* 92 */
	DL_A_REGION_CHUNKS,		/* 93 */
	DL_A_REGION_CHUNK,		/* 94 */
	DL_A_REGION_CHUNK_DATA,		/* 95 */
	DL_A_REGION_CHUNK_ADDR,		/* 96 */
	DL_A_REGION_CHUNK_LEN,		/* 97 */
	DL_A_INFO_DRIVER_NAME,		/* 98 */
	DL_A_INFO_SERIAL_NUMBER,	/* 99 */
	DL_A_INFO_VERSION_FIXED,	/* 100 */
	DL_A_INFO_VERSION_RUNNING,	/* 101 */
	DL_A_INFO_VERSION_STORED,	/* 102 */
	DL_A_INFO_VERSION_NAME,		/* 103 */
	DL_A_INFO_VERSION_VALUE,	/* 104 */
	DL_A_SB_POOL_CELL_SIZE,		/* 105 */
	DL_A_FMSG,			/* 106: a formatted message */
	DL_A_FMSG_OBJ_START,		/* 107 */
	DL_A_FMSG_PAIR_START,		/* 108 */
	DL_A_FMSG_ARRAY_START,		/* 109 */
	DL_A_FMSG_NEST_END,		/* 110 */
	DL_A_FMSG_NAME,			/* 111 */
	DL_A_FMSG_VALUE_TYPE,		/* 112 */
	DL_A_FMSG_VALUE,		/* 113 */
	DL_A_HEALTH_REPORTER,		/* 114 */
	DL_A_HEALTH_REPORTER_NAME,	/* 115 */
	DL_A_HEALTH_REPORTER_STATE,	/* 116 */
	DL_A_HEALTH_REPORTER_ERRORS,	/* 117 */
	DL_A_HEALTH_REPORTER_RECOVERIES, /* 118 */
	DL_A_HEALTH_REPORTER_DUMP_MS,	/* 119 */
	DL_A_HEALTH_REPORTER_GRACE,	/* 120 */
	DL_A_HEALTH_REPORTER_AUTO_RECOVER, /* 121 */
	DL_A_FLASH_FILE_NAME,		/* 122 */
	DL_A_FLASH_COMPONENT,		/* 123 */
	DL_A_FLASH_STATUS_MSG,		/* 124 */
	DL_A_FLASH_DONE,		/* 125 */
	DL_A_FLASH_TOTAL,		/* 126 */
	DL_A_PORT_PCI_PF,		/* 127 */
	DL_A_PORT_PCI_VF,		/* 128 */
	DL_A_STATS,			/* 129 */
	DL_A_TRAP_NAME,			/* 130 */
	DL_A_TRAP_ACTION,		/* 131 */
	DL_A_TRAP_TYPE,			/* 132 */
	DL_A_GENERIC,			/* 133 */
	DL_A_TRAP_METADATA,		/* 134 */
	DL_A_TRAP_GROUP_NAME,		/* 135 */
	DL_A_RELOAD_FAILED,		/* 136 */
	DL_A_HEALTH_REPORTER_DUMP_NS,	/* 137 */
	DL_A_NETNS_FD,			/* 138 */
	DL_A_NETNS_PID,			/* 139 */
	DL_A_NETNS_ID,			/* 140 */
	DL_A_HEALTH_REPORTER_AUTO_DUMP,	/* 141 */
	DL_A_TRAP_POLICER_ID,		/* 142: from here on the family policy validates strictly */
	DL_A_TRAP_POLICER_RATE,		/* 143 */
	DL_A_TRAP_POLICER_BURST,	/* 144 */
	DL_A_PORT_FUNCTION,		/* 145 */
	DL_A_INFO_BOARD_SERIAL,		/* 146 */
	DL_A_PORT_LANES,		/* 147 */
	DL_A_PORT_SPLITTABLE,		/* 148 */
	DL_A_PORT_EXTERNAL,		/* 149 */
	DL_A_PORT_CONTROLLER,		/* 150 */
	DL_A_FLASH_TIMEOUT,		/* 151 */
	DL_A_FLASH_OVERWRITE_MASK,	/* 152 */
	DL_A_RELOAD_ACTION,		/* 153 */
	DL_A_RELOAD_ACTIONS_DONE,	/* 154 */
	DL_A_RELOAD_LIMITS,		/* 155 */
	DL_A_DEV_STATS,			/* 156 */
	DL_A_RELOAD_STATS,		/* 157 */
	DL_A_RELOAD_STATS_ENTRY,	/* 158 */
	DL_A_RELOAD_STATS_LIMIT,	/* 159 */
	DL_A_RELOAD_STATS_VALUE,	/* 160 */
	DL_A_REMOTE_RELOAD_STATS,	/* 161 */
	DL_A_RELOAD_ACTION_INFO,	/* 162 */
	DL_A_RELOAD_ACTION_STATS,	/* 163 */
	DL_A_PORT_PCI_SF,		/* 164 */
	DL_A_RATE_TYPE,			/* 165 */
	DL_A_RATE_TX_SHARE,		/* 166 */
	DL_A_RATE_TX_MAX,		/* 167 */
	DL_A_RATE_NODE_NAME,		/* 168 */
	DL_A_RATE_PARENT_NAME,		/* 169 */
	DL_A_REGION_MAX_SNAPSHOTS,	/* 170 */
	DL_A_LINECARD_INDEX,		/* 171 */
	DL_A_LINECARD_STATE,		/* 172 */
	DL_A_LINECARD_TYPE,		/* 173 */
	DL_A_LINECARD_TYPES,		/* 174 */
	DL_A_NESTED_INSTANCE,		/* 175 */
	DL_A_SELFTESTS,			/* 176 */
	DL_A_RATE_TX_PRIORITY,		/* 177 */
	DL_A_RATE_TX_WEIGHT,		/* 178 */
	DL_A_REGION_DIRECT,		/* 179 */
	DL_A_COUNT,
};
#define DL_A_MAX (DL_A_COUNT - 1)

/* Inside a port function nest (DL_A_PORT_FUNCTION). */
enum {
	DEVLINK_PORT_FN_ATTR_UNSPEC,
	DEVLINK_PORT_FN_ATTR_HW_ADDR,	/* 1: raw bytes */
	DEVLINK_PORT_FN_ATTR_STATE,	/* 2: u8, 0 inactive, 1 active */
	DEVLINK_PORT_FN_ATTR_OPSTATE,	/* 3: u8, 0 detached, 1 attached */
	DEVLINK_PORT_FN_ATTR_CAPS,	/* 4: bit field of capabilities */
	DEVLINK_PORT_FN_ATTR_COUNT,
};
#define DEVLINK_PORT_FN_ATTR_MAX (DEVLINK_PORT_FN_ATTR_COUNT - 1)

/* Inside a statistics nest (DL_A_STATS), all u64. */
enum {
	DL_A_STATS_RX_PACKETS,		/* 0 */
	DL_A_STATS_RX_BYTES,		/* 1 */
	DL_A_STATS_RX_DROPPED,		/* 2 */
};

/* Inside a trap metadata nest (DL_A_TRAP_METADATA), flags. */
enum {
	DL_A_TRAP_METADATA_IN_PORT,	/* 0 */
	DL_A_TRAP_METADATA_FA_COOKIE,	/* 1 */
};

/* Reload actions (a u8 on the wire, bit numbers in a driver's action set); 0 is never valid. */
enum {
	DL_RELOAD_ACTION_UNSPEC,
	DL_RELOAD_ACTION_DRIVER_REINIT,	/* 1: the driver initialises the device again */
	DL_RELOAD_ACTION_DRIVER_DEFINED, /* 2: the driver's second action, whatever it means to it */
	DL_RELOAD_ACTION_COUNT,
};
#define DL_RELOAD_ACTION_MAX (DL_RELOAD_ACTION_COUNT - 1)

/* Reload limits (bit numbers in a driver's limit set and in DL_A_RELOAD_LIMITS). */
enum {
	DL_RELOAD_LIMIT_UNSPEC,		/* 0: no limit asked for */
	DL_RELOAD_LIMIT_DRIVER,		/* 1: a limit the driver respects while reloading */
	DL_RELOAD_LIMIT_COUNT,
};
#define DL_RELOAD_LIMIT_MAX (DL_RELOAD_LIMIT_COUNT - 1)
/* The bits a reload-limits selection may carry. */
#define DL_RELOAD_LIMITS_VALID_MASK ((1u << DL_RELOAD_LIMIT_COUNT) - 1)

/* Inside DL_A_SELFTESTS of a listing or a run request: a flag per self-test id. */
enum {
	DL_SELFTEST_ID_UNSPEC,
	DL_SELFTEST_ID_1,		/* 1: the only self-test defined; what it checks is the driver's */
	DL_SELFTEST_ID_COUNT,
};
#define DL_SELFTEST_ID_MAX (DL_SELFTEST_ID_COUNT - 1)

/* Inside DL_A_SELFTESTS of a run's answer: a result nest per test run. */
enum {
	DL_SELFTEST_A_UNSPEC,
	DL_SELFTEST_A_RESULT,		/* 1: nest */
	DL_SELFTEST_A_RESULT_ID,	/* 2: u32 */
	DL_SELFTEST_A_RESULT_STATUS,	/* 3: u8, the driver's */
};
