/*
 * The GPIO character device's user records: chip and line information,
 * line requests with their configuration, values and edge events. Every
 * record has a fixed size and natural alignment, in the processor's byte
 * order, so that one layout serves both this kernel and its programs.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

#define GPIOC_NAME_SIZE 32
#define GPIOC_LINES_MAX 64
#define GPIOC_ATTRS_MAX 10

/* Some 32-bit ABIs align a u64 inside a struct to 4 bytes. Forcing 8 gives the records that hold
   one the same offsets and size whatever the word size of the program. */
typedef u64 gpioc_u64 __attribute__((aligned(8)));

/* Line flags, bit by bit. */
enum gpioc_line_flag : u64 {
	/* These bit positions are part of the user interface, so an existing one must keep its number;
	   the u64 base type matches the 64-bit flags fields that carry them. */
	GPIOC_FLAG_USED = 1ull << 0,
	GPIOC_FLAG_ACTIVE_LOW = 1ull << 1,
	GPIOC_FLAG_INPUT = 1ull << 2,
	GPIOC_FLAG_OUTPUT = 1ull << 3,
	GPIOC_FLAG_EDGE_RISING = 1ull << 4,
	GPIOC_FLAG_EDGE_FALLING = 1ull << 5,
	GPIOC_FLAG_OPEN_DRAIN = 1ull << 6,
	GPIOC_FLAG_OPEN_SOURCE = 1ull << 7,
	GPIOC_FLAG_BIAS_PULL_UP = 1ull << 8,
	GPIOC_FLAG_BIAS_PULL_DOWN = 1ull << 9,
	GPIOC_FLAG_BIAS_DISABLED = 1ull << 10,
	GPIOC_FLAG_EVENT_CLOCK_REALTIME = 1ull << 11,
	GPIOC_FLAG_EVENT_CLOCK_HW = 1ull << 12,
};

/* The id tells which member of the union in gpioc_line_attr is meant: flags, values or
   debounce_us. Numbering starts at 1, so a zeroed attribute selects none of them. */
enum gpioc_attr_id {
	GPIOC_ATTR_FLAGS = 1,
	GPIOC_ATTR_OUTPUT_VALUES = 2,
	GPIOC_ATTR_DEBOUNCE = 3,
};

struct gpioc_chip_info {
	char name[GPIOC_NAME_SIZE];
	char label[GPIOC_NAME_SIZE];
	u32 lines;
};

/* The explicit padding word puts the union at offset 8, where its 64-bit members need it, instead
   of leaving a hidden gap. debounce_us fills just the first 4 of the union's 8 bytes. */
struct gpioc_line_attr {
	u32 id;
	u32 padding;
	union {
		gpioc_u64 flags;
		gpioc_u64 values;
		u32 debounce_us;
	};
};

struct gpioc_config_attr {
	struct gpioc_line_attr attr;
	/* One bit per line: 64 bits match GPIOC_LINES_MAX, so raising that limit would also need wider
	   masks here and in gpioc_values. */
	gpioc_u64 mask;
};

/* 8 + 4 + 20 bytes put attrs at 32, and ten entries of 24 bytes bring the total to 272. */
struct gpioc_line_config {
	gpioc_u64 flags;
	u32 attr_count;
	u32 padding[5];
	struct gpioc_config_attr attrs[GPIOC_ATTRS_MAX];
};

/* The sizes add up to 256 + 32 + 272 + 4 + 4 + 20 + 4 = 592, a multiple of 8, so the compiler adds
   no hidden tail padding. */
struct gpioc_request {
	u32 offsets[GPIOC_LINES_MAX];
	char consumer[GPIOC_NAME_SIZE];
	struct gpioc_line_config config;
	u32 line_count;
	u32 event_buffer;
	u32 padding[5];
	s32 fd;
};

struct gpioc_values {
	gpioc_u64 bits;
	gpioc_u64 mask;
};

struct gpioc_line_info {
	char name[GPIOC_NAME_SIZE];
	char consumer[GPIOC_NAME_SIZE];
	u32 offset;
	u32 attr_count;
	gpioc_u64 flags;
	/* Plain attributes without a mask, since this record describes a single line. */
	struct gpioc_line_attr attrs[GPIOC_ATTRS_MAX];
	u32 padding[4];
};

enum gpioc_change_type {
	GPIOC_CHANGED_REQUESTED = 1,
	GPIOC_CHANGED_RELEASED = 2,
	GPIOC_CHANGED_CONFIG = 3,
};

/* Embeds the whole 256-byte line record first, so time_ns lands at 256, already 8-aligned. */
struct gpioc_info_change {
	struct gpioc_line_info info;
	gpioc_u64 time_ns;
	u32 change;
	u32 padding[5];
};

enum gpioc_event_id {
	GPIOC_EVENT_RISING = 1,
	GPIOC_EVENT_FALLING = 2,
};

struct gpioc_event {
	gpioc_u64 time_ns;
	u32 id;
	u32 offset;
	u32 seq;
	u32 line_seq;
	u32 padding[6];
};

/* These checks freeze the layout at compile time: a moved or resized field would break programs
   built against the old one. */
static_assert(sizeof(struct gpioc_chip_info) == 68);
static_assert(offsetof(struct gpioc_chip_info, label) == 32 && offsetof(struct gpioc_chip_info, lines) == 64);
static_assert(sizeof(struct gpioc_line_attr) == 16);
static_assert(offsetof(struct gpioc_line_attr, flags) == 8);
static_assert(sizeof(struct gpioc_config_attr) == 24);
static_assert(offsetof(struct gpioc_config_attr, mask) == 16);
static_assert(sizeof(struct gpioc_line_config) == 272);
static_assert(offsetof(struct gpioc_line_config, attr_count) == 8);
static_assert(offsetof(struct gpioc_line_config, padding) == 12);
static_assert(offsetof(struct gpioc_line_config, attrs) == 32);
static_assert(sizeof(struct gpioc_request) == 592);
static_assert(offsetof(struct gpioc_request, consumer) == 256);
static_assert(offsetof(struct gpioc_request, config) == 288);
static_assert(offsetof(struct gpioc_request, line_count) == 560);
static_assert(offsetof(struct gpioc_request, event_buffer) == 564);
static_assert(offsetof(struct gpioc_request, padding) == 568);
static_assert(offsetof(struct gpioc_request, fd) == 588);
static_assert(sizeof(struct gpioc_values) == 16);
static_assert(sizeof(struct gpioc_line_info) == 256);
static_assert(offsetof(struct gpioc_line_info, offset) == 64);
static_assert(offsetof(struct gpioc_line_info, attr_count) == 68);
static_assert(offsetof(struct gpioc_line_info, flags) == 72);
static_assert(offsetof(struct gpioc_line_info, attrs) == 80);
static_assert(offsetof(struct gpioc_line_info, padding) == 240);
static_assert(sizeof(struct gpioc_info_change) == 288);
static_assert(offsetof(struct gpioc_info_change, time_ns) == 256);
static_assert(offsetof(struct gpioc_info_change, change) == 264);
static_assert(sizeof(struct gpioc_event) == 48);
static_assert(offsetof(struct gpioc_event, id) == 8);
static_assert(offsetof(struct gpioc_event, offset) == 12);
static_assert(offsetof(struct gpioc_event, seq) == 16);
static_assert(offsetof(struct gpioc_event, line_seq) == 20);
static_assert(offsetof(struct gpioc_event, padding) == 24);

/* The ioctls: type 0xB4, sizes as above. */
#define GPIOC_IOC_CHIP_INFO 0x4044B401u
#define GPIOC_IOC_LINE_INFO 0xC100B405u
/* Same record and size as GPIOC_IOC_LINE_INFO; the two differ only in the low byte. */
#define GPIOC_IOC_LINE_INFO_WATCH 0xC100B406u
#define GPIOC_IOC_REQUEST 0xC250B407u
#define GPIOC_IOC_UNWATCH 0xC004B40Cu
#define GPIOC_IOC_SET_CONFIG 0xC110B40Du
#define GPIOC_IOC_GET_VALUES 0xC010B40Eu
#define GPIOC_IOC_SET_VALUES 0xC010B40Fu

/* Each number carries its record's size in bits 16-29. */
#define GPIOC_IOC_SIZE(nr) (((nr) >> 16) & 0x3fff)
/* Resizing a record without changing its ioctl number stops the build here. For GPIOC_IOC_REQUEST,
   0xC250B407 >> 16 is 0xC250, and masking with 0x3fff drops the top two bits, leaving 0x250 = 592. */
static_assert(GPIOC_IOC_SIZE(GPIOC_IOC_CHIP_INFO) == sizeof(struct gpioc_chip_info));
static_assert(GPIOC_IOC_SIZE(GPIOC_IOC_LINE_INFO) == sizeof(struct gpioc_line_info));
static_assert(GPIOC_IOC_SIZE(GPIOC_IOC_LINE_INFO_WATCH) == sizeof(struct gpioc_line_info));
static_assert(GPIOC_IOC_SIZE(GPIOC_IOC_REQUEST) == sizeof(struct gpioc_request));
/* Unwatch carries a bare u32 rather than a record, hence size 4. */
static_assert(GPIOC_IOC_SIZE(GPIOC_IOC_UNWATCH) == sizeof(u32));
static_assert(GPIOC_IOC_SIZE(GPIOC_IOC_SET_CONFIG) == sizeof(struct gpioc_line_config));
static_assert(GPIOC_IOC_SIZE(GPIOC_IOC_GET_VALUES) == sizeof(struct gpioc_values));
static_assert(GPIOC_IOC_SIZE(GPIOC_IOC_SET_VALUES) == sizeof(struct gpioc_values));
