/*
 * UUIDs and GUIDs (lib/uuid.cpp). A uuid_t keeps its bytes in text order;
 * a guid_t keeps its first three groups little-endian.
 */
#pragma once

#include <zelvo/types.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

typedef struct {
	u8 b[UUID_SIZE];
} uuid_t;

typedef struct {
	u8 b[UUID_SIZE];
} guid_t;

static_assert(sizeof(uuid_t) == 16 && sizeof(guid_t) == 16);

extern const uuid_t uuid_null;
extern const guid_t guid_null;

/* Offset in the text of the hex pair of byte i, and where each byte goes. */
extern const u8 uuid_text_offsets[16];
extern const u8 uuid_byte_order[16];
extern const u8 guid_byte_order[16];

/* Random (version 4) identifiers from the kernel's random generator. */
void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void uuid_gen(uuid_t *u);
void guid_gen(guid_t *g);

bool uuid_is_valid(const char *uuid);
int uuid_parse(const char *uuid, uuid_t *u);
int guid_parse(const char *uuid, guid_t *u);
