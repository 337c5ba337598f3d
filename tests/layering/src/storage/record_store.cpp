#include "base/list.h"
#include "engine/table_cache.h"
