// IPC settings.
#include <zelvo/init.h>

// Set by "ipcmni_extend": more identifiers per IPC name space.
bool ipc_mni_extended;

static int ipc_mni_extended_setup(char *str)
{
	ipc_mni_extended = true;
	return 0;
}
boot_switch(ipcmni_extend, ipc_mni_extended_setup);
