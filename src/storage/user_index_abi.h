/*
 * The C interface of user-defined index routines.
 *
 * An index whose dictionary entry has the field count -1 takes its keys from
 * two routines in a shared object that the server configuration names (the
 * library file and the two routine names, per table and index). The server
 * loads the library, looks both routines up by name and calls them with the
 * types below. The routines must be plain C functions (extern "C"), must not
 * throw or unwind, must not keep the pointers they are given past the call,
 * and may be called from many threads at once.
 *
 * This header is self-contained C so that a station can build its library
 * without the server's sources.
 */
#ifndef TABULON_STORAGE_USER_INDEX_ABI_H
#define TABULON_STORAGE_USER_INDEX_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Everything a compare routine is told about the comparison. Fields are
 * only ever added at the end; structSize tells how many bytes the server
 * filled in.
 */
typedef struct TkvUserCompareData {
  int32_t structSize;      /* sizeof(TkvUserCompareData) as the server knows it */
  int32_t indexNumber;     /* the index in the table's dictionary */
  int32_t keyLength;       /* bytes of each key */
  int32_t fieldCount;      /* whole fields asked for; 0 means the whole key */
  int32_t partialLength;   /* characters of a partial last field; 0 for none */
  uint8_t ascending;       /* 1 ascending, 0 descending */
  uint8_t caseInsensitive; /* 1 when the index ignores case */
  uint8_t reserved[2];     /* 0 */
} TkvUserCompareData;

/*
 * Builds the key of a record: fills keyLength bytes at key (the buffer is
 * zeroed before the call) from the record of recordLength bytes. Answers
 * non-zero when a key was built; 0 means the record has no key in this index.
 */
typedef int32_t (*TkvUserBuildKeyProc)(int32_t indexNumber, const uint8_t* record, int32_t recordLength,
                                       uint8_t* key, int32_t keyLength);

/*
 * Compares two keys of data->keyLength bytes: negative when key1 sorts
 * before key2, 0 when equal, positive after. The order must be a strict
 * weak order and must not change while a table is open; index files store
 * it. The routine applies the descending flag itself if it honours it.
 */
typedef int32_t (*TkvUserCompareKeyProc)(const uint8_t* key1, const uint8_t* key2,
                                         const TkvUserCompareData* data);

#ifdef __cplusplus
}
#endif

#endif /* TABULON_STORAGE_USER_INDEX_ABI_H */
