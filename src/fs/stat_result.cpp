// stat_result (stub until implemented)
#include "fs/stat_result.h"
