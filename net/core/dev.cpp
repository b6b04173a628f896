// Network devices.
#include <zelvo/init.h>

// Set by "thread_backlog_napi": the backlog is processed by threads.
bool use_backlog_threads;

static int backlog_napi_setup(char *arg)
{
	use_backlog_threads = true;
	return 0;
}
boot_switch(thread_backlog_napi, backlog_napi_setup);
