// The file-system type registry: the module reference each super block
// holds on its type. Registration and lookup by name come with the
// registry proper.
#include <zelvo/fs.h>
#include <zelvo/module_ref.h>

void get_filesystem(struct file_system_type *fs) { __module_get(fs->owner); }

void put_filesystem(struct file_system_type *fs) { module_put(fs->owner); }
