/* The fanotify interface: init and mark flags, event bits and the records read returns. */
#pragma once

#include <stdint.h>

/* fanotify_init flags. */
#define FAN_CLOEXEC 0x00000001
#define FAN_NONBLOCK 0x00000002
/* Zero, so it cannot be tested with a bitwise and: a group is in this class when neither of the
   next two class bits is set. */
#define FAN_CLASS_NOTIF 0x00000000
#define FAN_CLASS_CONTENT 0x00000004
#define FAN_CLASS_PRE_CONTENT 0x00000008
#define FAN_UNLIMITED_QUEUE 0x00000010
#define FAN_UNLIMITED_MARKS 0x00000020
#define FAN_REPORT_PIDFD 0x00000080
#define FAN_REPORT_TID 0x00000100
#define FAN_REPORT_FID 0x00000200
#define FAN_REPORT_DIR_FID 0x00000400
#define FAN_REPORT_NAME 0x00000800
#define FAN_REPORT_TARGET_FID 0x00001000
#define FAN_REPORT_FD_ERROR 0x00002000
#define FAN_REPORT_DFID_NAME (FAN_REPORT_DIR_FID | FAN_REPORT_NAME)

/* fanotify_mark flags. */
#define FAN_MARK_ADD 0x00000001
#define FAN_MARK_REMOVE 0x00000002
#define FAN_MARK_DONT_FOLLOW 0x00000004
#define FAN_MARK_ONLYDIR 0x00000008
#define FAN_MARK_MOUNT 0x00000010
#define FAN_MARK_IGNORED_MASK 0x00000020
#define FAN_MARK_IGNORED_SURV_MODIFY 0x00000040
#define FAN_MARK_FLUSH 0x00000080
/* Zero as well: the mark goes on the inode when neither FAN_MARK_MOUNT nor FAN_MARK_FILESYSTEM is
   given. */
#define FAN_MARK_INODE 0x00000000
#define FAN_MARK_FILESYSTEM 0x00000100
#define FAN_MARK_EVICTABLE 0x00000200
#define FAN_MARK_IGNORE 0x00000400

/* Event bits (those of the notification core) and event flags. */
#define FAN_ACCESS 0x00000001
#define FAN_MODIFY 0x00000002
#define FAN_ATTRIB 0x00000004
#define FAN_CLOSE_WRITE 0x00000008
#define FAN_CLOSE_NOWRITE 0x00000010
#define FAN_OPEN 0x00000020
#define FAN_MOVED_FROM 0x00000040
#define FAN_MOVED_TO 0x00000080
#define FAN_CREATE 0x00000100
#define FAN_DELETE 0x00000200
#define FAN_DELETE_SELF 0x00000400
#define FAN_MOVE_SELF 0x00000800
#define FAN_OPEN_EXEC 0x00001000
#define FAN_Q_OVERFLOW 0x00004000
#define FAN_FS_ERROR 0x00008000
/* The permission events hold the accessing process until the listener answers, so they need one of
   the two content classes. */
#define FAN_OPEN_PERM 0x00010000
#define FAN_ACCESS_PERM 0x00020000
#define FAN_OPEN_EXEC_PERM 0x00040000
#define FAN_EVENT_ON_CHILD 0x08000000
#define FAN_RENAME 0x10000000
#define FAN_ONDIR 0x40000000
#define FAN_CLOSE (FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE)
#define FAN_MOVE (FAN_MOVED_FROM | FAN_MOVED_TO)

#define FANOTIFY_METADATA_VERSION 3
#define FAN_NOFD (-1)
#define FAN_NOPIDFD FAN_NOFD
#define FAN_EPIDFD (-2)

/* One read can return several events. Step event_len bytes to reach the next event, and
   metadata_len bytes to reach this event's first info record; the two are equal when no info
   records follow. */
struct fanotify_event_metadata {
	uint32_t event_len;
	uint8_t vers;
	uint8_t reserved;
	uint16_t metadata_len;
	/* The forced alignment gives the struct the same layout on 32-bit ABIs that align 64-bit
	   integers to 4 bytes. */
	uint64_t mask __attribute__((aligned(8)));
	/* An open descriptor that the reader must close, or FAN_NOFD when the event carries none. */
	int32_t fd;
	int32_t pid;
};
static_assert(sizeof(struct fanotify_event_metadata) == 24, "metadata is 24 bytes");

#define FAN_EVENT_INFO_TYPE_FID 1
#define FAN_EVENT_INFO_TYPE_DFID_NAME 2
#define FAN_EVENT_INFO_TYPE_DFID 3
#define FAN_EVENT_INFO_TYPE_PIDFD 4
#define FAN_EVENT_INFO_TYPE_ERROR 5
#define FAN_EVENT_INFO_TYPE_OLD_DFID_NAME 10
#define FAN_EVENT_INFO_TYPE_NEW_DFID_NAME 12

/* Starts every info record. len covers the whole record, this header included, so a reader can
   skip a type it does not know. */
struct fanotify_event_info_header {
	uint8_t info_type;
	uint8_t pad;
	uint16_t len;
};
static_assert(sizeof(struct fanotify_event_info_header) == 4, "info header is 4 bytes");

/* A file-id record: the file-system id, then a file_handle (bytes and type) and, for the name types, the name. */
struct fanotify_event_info_fid {
	struct fanotify_event_info_header hdr;
	uint32_t fsid[2];
	uint32_t handle_bytes;
	int32_t handle_type;
	/* Holds handle_bytes bytes of handle; for the name types the NUL-terminated name follows
	   directly. With an 8-byte handle, the name starts at byte 28 of the record. */
	unsigned char f_handle[];
};
static_assert(sizeof(struct fanotify_event_info_fid) == 20, "file-id record is 20 bytes before the handle");

struct fanotify_event_info_pidfd {
	struct fanotify_event_info_header hdr;
	/* A descriptor the reader must close, unless it is negative: FAN_NOPIDFD or FAN_EPIDFD. */
	int32_t pidfd;
};
static_assert(sizeof(struct fanotify_event_info_pidfd) == 8, "pidfd record is 8 bytes");

struct fanotify_event_info_error {
	struct fanotify_event_info_header hdr;
	int32_t error;
	uint32_t error_count;
};
static_assert(sizeof(struct fanotify_event_info_error) == 12, "error record is 12 bytes");
