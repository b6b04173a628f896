/*
 * UUID text: 36 characters, hex digits with dashes at 8, 13, 18 and 23.
 * Parsing reads the 16 hex pairs in text order and places each byte by the
 * order table of the type.
 */
#include <zelvo/uuid.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/random.h>

const guid_t guid_null = {};
const uuid_t uuid_null = {};

const u8 uuid_text_offsets[16] = { 0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34 };
const u8 uuid_byte_order[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
const u8 guid_byte_order[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };

/* Version 4 (random) in the high nibble of byte 6, variant 10xx in byte 8. */
void generate_random_uuid(unsigned char uuid[16])
{
	get_random_bytes(uuid, 16);
	uuid[6] = (uuid[6] & 0x0F) | 0x40;
	uuid[8] = (uuid[8] & 0x3F) | 0x80;
}

/* The same, with the version in byte 7: the third group is stored little-endian. */
void generate_random_guid(unsigned char guid[16])
{
	get_random_bytes(guid, 16);
	guid[7] = (guid[7] & 0x0F) | 0x40;
	guid[8] = (guid[8] & 0x3F) | 0x80;
}

void uuid_gen(uuid_t *u)
{
	generate_random_uuid(u->b);
}

void guid_gen(guid_t *g)
{
	generate_random_guid(g->b);
}

/* Only the first 36 characters are examined: trailing text is accepted. */
bool uuid_is_valid(const char *uuid)
{
	for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit(uuid[i])) {
			return false;
		}
	}
	return true;
}

static int __uuid_parse(const char *uuid, u8 b[16], const u8 order[16])
{
	if (!uuid_is_valid(uuid))
		return -EINVAL;

	for (unsigned int i = 0; i < 16; i++) {
		int hi = hex_to_bin((unsigned char)uuid[uuid_text_offsets[i]]);
		int lo = hex_to_bin((unsigned char)uuid[uuid_text_offsets[i] + 1]);

		b[order[i]] = (u8)((hi << 4) | lo);
	}
	return 0;
}

int guid_parse(const char *uuid, guid_t *u)
{
	return __uuid_parse(uuid, u->b, guid_byte_order);
}

int uuid_parse(const char *uuid, uuid_t *u)
{
	return __uuid_parse(uuid, u->b, uuid_byte_order);
}
