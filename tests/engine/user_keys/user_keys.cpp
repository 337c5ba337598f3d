// A user-defined index library for the tests: the key of a record is its
// first field (a 32-bit number), records with a negative number have no
// key, and keys sort from the highest number down.
#include <cstdint>
#include <cstring>

#include "storage/user_index_abi.h"

extern "C" {

int32_t TestBuildKey(int32_t /*indexNumber*/, const uint8_t* record, int32_t recordLength, uint8_t* key,
                     int32_t keyLength) {
  if (recordLength < 4 || keyLength < 4) return 0;
  int32_t number = 0;
  std::memcpy(&number, record, sizeof number);
  if (number < 0) return 0;
  std::memcpy(key, &number, sizeof number);
  return 1;
}

int32_t TestCompareKey(const uint8_t* key1, const uint8_t* key2, const TkvUserCompareData* data) {
  if (data == nullptr || data->keyLength < 4) return 0;
  int32_t a = 0;
  int32_t b = 0;
  std::memcpy(&a, key1, sizeof a);
  std::memcpy(&b, key2, sizeof b);
  return a > b ? -1 : (a < b ? 1 : 0);
}

}  // extern "C"
