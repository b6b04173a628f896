// The user-access bracket as kernel code uses it.
#include <arch/uaccess.h>

extern "C" void user_window(void)
{
	allow_user_access();
	prevent_user_access();
}
