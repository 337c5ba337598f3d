// The engine's own suite runs the bound suites on the local engine; the
// access suite runs the same tests on the remote engine.
#include "database_test_util.h"

namespace tabulon::test {

std::vector<TkvEngineBindingParam> EngineBindings() { return {{"Local", nullptr}}; }

}  // namespace tabulon::test
