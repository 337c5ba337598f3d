#include "engine/api/caller.h"
#include "txn/lock_manager.h"
#include "support/temp_dir.h"
#include "missing.h"
