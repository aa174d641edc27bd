// local_mounts (stub until implemented)
#include "fs/local_mounts.h"
