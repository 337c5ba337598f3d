#include "storage/table_store.h"
#include "engine/api/caller.h"
