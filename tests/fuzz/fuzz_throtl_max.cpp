// Lines written to io.max: after the device part of the line, the tokens
// of key=value that set a cgroup's read and write limits.
//
// Input: byte 0 bit 0 set: the rest is the whole line, device numbers and
// all; clear: the rest follows "8:0 " (the RAM disk).
//
// Invariants: the write answers its length or one of the configuration
// errors; a refused line leaves every limit as it was; a configured limit
// is unlimited or at least 2, and the limits in force follow it.
#include "fuzz.h"
#include "throtl_env.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	throtl_env::setup(false);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace throtl_env;
	if (size < 1 || size > 512)
		return 0;
	std::string line = (data[0] & 1) ? "" : "8:0 ";
	line.append((const char *)data + 1, size - 1);
	fuzz::Bytes in((const uint8_t *)line.data(), line.size());
	limits before = limits::of(tg);
	long ret = write_file("/cg/f/io.max", (const char *)in.data(), line.size());
	fuzz_check(ret == (long)line.size() || expected_error(ret), "answered %ld", ret);
	limits after = limits::of(tg);
	if (ret < 0)
		fuzz_check(after == before, "a refused line changed the limits");
	for (int rw = 0; rw < 2; rw++) {
		fuzz_check(tg->bps_conf[rw] >= 2 && tg->iops_conf[rw] >= 2, "a limit below 2");
		fuzz_check(tg->bps[rw] == tg->bps_conf[rw] && tg->iops[rw] == tg->iops_conf[rw], "in force differs");
	}
	return 0;
}
