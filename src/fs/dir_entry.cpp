// dir_entry (stub until implemented)
#include "fs/dir_entry.h"
