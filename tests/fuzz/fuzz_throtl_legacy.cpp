// Lines written to the legacy limit files (blkio.throttle.*_device): after
// the device part of the line, one decimal value; 0 lifts the limit.
//
// Input: byte 0 bits 0-1: the file (read or write, bytes or I/Os); bit 2
// set: the rest is the whole line; clear: the rest follows "8:0 ".
//
// Invariants: the write answers its length or one of the configuration
// errors; a refused line leaves every limit as it was; an accepted one
// changes only the limit in force that the file names, never to 0, and
// never the limits io.max configured.
#include "fuzz.h"
#include "throtl_env.h"

namespace {

const char *const files[] = {
	"/cg/f/blkio.throttle.read_bps_device",
	"/cg/f/blkio.throttle.write_bps_device",
	"/cg/f/blkio.throttle.read_iops_device",
	"/cg/f/blkio.throttle.write_iops_device",
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	throtl_env::setup(true);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace throtl_env;
	if (size < 1 || size > 512)
		return 0;
	unsigned int which = data[0] & 3;
	std::string line = (data[0] & 4) ? "" : "8:0 ";
	line.append((const char *)data + 1, size - 1);
	fuzz::Bytes in((const uint8_t *)line.data(), line.size());
	limits before = limits::of(tg);
	long ret = write_file(files[which], (const char *)in.data(), line.size());
	fuzz_check(ret == (long)line.size() || expected_error(ret), "answered %ld", ret);
	limits after = limits::of(tg);
	if (ret < 0) {
		fuzz_check(after == before, "a refused line changed the limits");
		return 0;
	}
	limits expect = before;
	if (which < 2)
		expect.bps[which] = after.bps[which];
	else
		expect.iops[which - 2] = after.iops[which - 2];
	fuzz_check(after == expect, "another limit changed");
	fuzz_check(after.bps[0] && after.bps[1] && after.iops[0] && after.iops[1], "a limit of 0 in force");
	return 0;
}
