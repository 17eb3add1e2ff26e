#pragma once
// The handle table: EGL objects cross the wire as 32-bit ids, since a 64-bit host address does not fit the
// protocol's 4 bytes. Ids are handed out in rising order from 1 and never reused, so the id of a destroyed record
// never names a newer one. Any thread may call these.
//
// The decoders turn each handle result into an id (PgaHandleId) and each handle argument back into its record
// (PgaHandleRecord). The owner of a record (the EGL layer) calls PgaHandleForget before it frees it; from then on
// the id names no live record and the decoders do not pass it on.

#include <cstdint>

enum class PgaHandleKind : uint8_t { Display = 1, Surface, Context, Procedure };

// The id of a record, made on first sight; 0 for a null record.
uint32_t PgaHandleId(PgaHandleKind kind, const void* record);
// The live record of that kind an id names; null for 0, for an unknown or forgotten id, or a record of another kind.
void* PgaHandleRecord(PgaHandleKind kind, uint32_t id);
// Whether the record has an id of that kind and is not forgotten.
bool PgaHandleIsLive(PgaHandleKind kind, const void* record);
// The record is about to be freed: its id names nothing from now on.
void PgaHandleForget(const void* record);
