#include "ktest.h"
#include "support/klog.h"

#include <zelvo/dump_stack.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/utsname.h>

TEST(dump_stack, banner_and_hardware_description)
{
	std::string banner = std::string("CPU: 0 PID: 0 Comm: swapper ") + taint_flags_string() + " " +
			     init_uts_ns.name.release + " #1";
	ASSERT_EQ(std::string(init_uts_ns.name.version).rfind("#1 ", 0), 0u); // only the first word prints

	KlogCapture log;
	dump_stack();
	auto lines = log.lines();
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines[0].text, banner);
	EXPECT_EQ(lines[1].text, "Call Trace:"); // no hardware line while it is empty

	log.clear();
	dump_stack_lvl(KERN_ERR);
	lines = log.lines();
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines[0].text, banner);
	EXPECT_EQ(lines[0].level, LOGLEVEL_ERR);

	std::string longdesc(200, 'x');
	dump_stack_set_hw_desc("%s %s", "Board", longdesc.c_str());
	EXPECT_EQ(strlen(dump_stack_hw_desc), 127u);
	log.clear();
	dump_stack_banner(KERN_INFO);
	auto texts = log.texts();
	ASSERT_EQ(texts.size(), 2u);
	EXPECT_EQ(texts[0], banner);
	EXPECT_EQ(texts[1], "Hardware name: Board " + std::string(121, 'x'));
}
