#include "engine/api/base_server_engine.h"
#include "storage/table_store.h"
#include "engine/server_engine.h"
