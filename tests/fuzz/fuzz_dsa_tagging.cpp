// Writes to a conduit's "dsa/tagging" file, on a one-switch tree whose
// tagger is "qca" and whose user devices are down.
//
// Input: the bytes written, as they are.
// Invariants: the answer is the full count when the text up to the first
// newline (or NUL) is "qca", -92 when it is empty or names no tagger, and never
// anything else here (the tree's only tagger is the one in use); the
// tree's tagger stays "qca" and the file still reads "qca\n"; nothing
// leaks.
#include <gtest/gtest.h>
#include "fuzz.h"
#include "dsa_env.h"
#include "support/dsa_rec_switch.h"
#include "support/fake_netdev.h"
#include "support/kfs.h"
#include <net/dsa.h>
#include <zelvo/phy.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include "../../net/dsa/dsa_priv.h"

namespace {

struct fake_netdev *conduit;
rec_switch *sw;
struct dsa_chip_data cd;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	sw = dsa_env_boot(&conduit, "fztcond", {"fztlan1"}, &cd);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	std::string text((const char *)data, size);
	// The name ends at the first newline, and a NUL ends the text.
	std::string name = text.substr(0, text.find('\n'));
	name = name.substr(0, name.find('\0'));
	ssize_t ret;
	{
		fuzz::NoLeaks no_leaks;
		ret = dsa_master_tagging_attr.store(&conduit->dev->dev, nullptr, (const char *)data, size);
	}
	if (name == "qca")
		fuzz_check(ret == (ssize_t)size, "%zd for the tagger in use", ret);
	else
		fuzz_check(ret == -ENOPROTOOPT, "%zd for \"%s\"", ret, name.c_str());
	fuzz_check(!strcmp(sw->ds.dst->tag_ops->name, "qca"), "the tagger changed");
	alignas(4096) static char buf[4096];
	memset(buf, 0, sizeof(buf));
	dsa_master_tagging_attr.show(&conduit->dev->dev, nullptr, buf);
	fuzz_check(!strcmp(buf, "qca\n"), "reads %s", buf);
	return 0;
}
