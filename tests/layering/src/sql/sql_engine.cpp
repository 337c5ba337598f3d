#include "engine/api/base_sql_engine.h"
#include "engine/cursor.h"
