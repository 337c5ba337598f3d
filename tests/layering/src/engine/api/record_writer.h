#include "base/format.h"
#include "storage/table_file.h"
