// Images linked into the system. This configuration links none, so every
// lookup misses and requests go on to the firmware directories.
#include "firmware.h"
#include <zelvo/module.h>
#include <zelvo/string.h>

// Ended by a record without a name.
static const struct builtin_fw builtin_firmware_table[] = {
	{nullptr, nullptr, 0},
};

static const struct builtin_fw *builtin_firmware_find(const char *name)
{
	for (const struct builtin_fw *b = builtin_firmware_table; b->name; b++)
		if (!strcmp(name, b->name))
			return b;
	return nullptr;
}

bool firmware_request_builtin(struct firmware *fw, const char *name)
{
	const struct builtin_fw *b = builtin_firmware_find(name);
	if (!b)
		return false;
	fw->size = b->size;
	fw->data = (const u8 *)b->data;
	return true;
}
EXPORT_SYMBOL_NS_GPL(firmware_request_builtin, TEST_FIRMWARE);

bool firmware_request_builtin_buf(struct firmware *fw, const char *name, void *buf, size_t size)
{
	const struct builtin_fw *b = builtin_firmware_find(name);
	if (!b || (buf && size < b->size))
		return false;
	fw->size = b->size;
	if (buf) {
		memcpy(buf, b->data, b->size);
		fw->data = (const u8 *)buf;
	} else {
		fw->data = (const u8 *)b->data;
	}
	return true;
}

bool firmware_is_builtin(const struct firmware *fw)
{
	for (const struct builtin_fw *b = builtin_firmware_table; b->name; b++)
		if (fw->data == b->data)
			return true;
	return false;
}
