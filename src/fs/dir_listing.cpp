// dir_listing (stub until implemented)
#include "fs/dir_listing.h"
