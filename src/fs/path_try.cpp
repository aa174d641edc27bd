// path_try (stub until implemented)
#include "fs/path_try.h"
