/*
 * What the run image's flash eraser writes to mark an erased block clean
 * for JFFS2: the common node header and the clean-marker's type, as the
 * kernel's fs/jffs2/nodes.h defines them (this system is big-endian, the
 * byte order of its JFFS2 media).
 */
#ifndef ZELVO_USERLAND_JFFS2_H
#define ZELVO_USERLAND_JFFS2_H

#include <stdint.h>

#define JFFS2_MAGIC_BITMASK 0x1985
#define JFFS2_NODE_ACCURATE 0x2000
#define JFFS2_FEATURE_RWCOMPAT_DELETE 0x0000
#define JFFS2_NODETYPE_CLEANMARKER (JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE | 3)

typedef struct {
	uint32_t v32;
} __attribute__((packed)) jint32_t;

typedef struct {
	uint16_t v16;
} __attribute__((packed)) jint16_t;

struct jffs2_unknown_node {
	jint16_t magic;
	jint16_t nodetype;
	jint32_t totlen;
	jint32_t hdr_crc;
};

#endif
