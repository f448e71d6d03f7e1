// Widths, in characters (Unicode code points), of the text columns that store text a client
// sent. The MySQL table definitions declare their VARCHAR columns with these numbers, and the
// ingest cuts client text to them before it reaches either backend, so that MySQL never
// refuses a row as too long and both backends store the same text.
#pragma once

#include <cstddef>

namespace quellor::storage {

// Receiver node ids (signals, nodes, the event and history tables).
inline constexpr std::size_t NODE_ID_WIDTH = 128;
// Status words of signals and nodes.
inline constexpr std::size_t STATUS_WIDTH = 32;
// GPS fix mode texts of signals and nodes.
inline constexpr std::size_t GPS_MODE_WIDTH = 32;
// Time texts (first_seen, last_seen and the *_at columns); a first-seen text the server cannot
// read is stored as sent, so it can be longer than a formatted time.
inline constexpr std::size_t TIME_TEXT_WIDTH = 64;
// Tags, types, references and diagnostics of signals (the ingest's own limits are tighter).
inline constexpr std::size_t MATCH_TAG_WIDTH = 128;
inline constexpr std::size_t MATCH_REF_WIDTH = 255;
inline constexpr std::size_t SIGNAL_TYPE_WIDTH = 128;
inline constexpr std::size_t RF_DIAG_WIDTH = 255;
inline constexpr std::size_t SIGNATURE_HASH_WIDTH = 128;

}  // namespace quellor::storage
