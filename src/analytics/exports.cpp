// CSV and GeoJSON listing exports.
#include "analytics/exports.hpp"

#include <optional>
#include <vector>

#include "analytics/signal_listing.hpp"
#include "common/csv.hpp"
#include "storage/value_csv.hpp"
#include "common/text.hpp"

namespace quellor::analytics {
namespace {

// Where a CSV column's value comes from.
enum class Source {
  Stored,  // a column of the row
  RowNum,
  ReceptionState,
  AgeSec,
  PassDurationSec,
  DeltaFromPeak,
  PowerStep,
  PowerTrend,
  DeltaVsNode,
  DeltaVsBand,
  DeltaVsAll,
};

// A name missing from this table is treated as a stored column. A new computed column therefore
// needs an entry here and a case in append_csv_line, or it is looked up in the row and stays empty
// when the row lacks it.
Source source_of(std::string_view column) {
  static constexpr std::pair<std::string_view, Source> kDerived[] = {
      {"row_num", Source::RowNum},
      {"reception_state", Source::ReceptionState},
      {"age_sec", Source::AgeSec},
      {"pass_duration_sec", Source::PassDurationSec},
      {"delta_from_peak_db", Source::DeltaFromPeak},
      {"power_step_db", Source::PowerStep},
      {"power_trend", Source::PowerTrend},
      {"delta_vs_node_db", Source::DeltaVsNode},
      {"delta_vs_band_db", Source::DeltaVsBand},
      {"delta_vs_all_db", Source::DeltaVsAll},
  };
  for (const auto& [name, src] : kDerived) {
    if (name == column) return src;
  }
  return Source::Stored;
}

// Per column: its source and, for stored columns, its index in the block's rows (nullopt when
// the table has no such column: an empty field).
struct ColumnPlan {
  Source source = Source::Stored;
  std::optional<std::size_t> index;
};

// Resolves the column names once, so that writing a line needs only indexes. The sample's column
// layout must hold for all rows written with the plan.
std::vector<ColumnPlan> plan_for(const storage::Row& sample) {
  std::vector<ColumnPlan> plan;
  plan.reserve(CSV_EXPORT_COLUMNS.size());
  for (std::string_view column : CSV_EXPORT_COLUMNS) {
    ColumnPlan p;
    p.source = source_of(column);
    if (p.source == Source::Stored) {
      for (std::size_t i = 0; i < sample.size(); ++i) {
        if (sample.column_name(i) == column) {
          p.index = i;
          break;
        }
      }
    }
    plan.push_back(p);
  }
  return plan;
}

void append_number(std::string& out, double v) { out += py_float_repr(v); }

// Writes one field per plan entry, so each line has as many fields as the header even when values
// are missing.
void append_csv_line(std::string& out, const ListingRow& r, const std::vector<ColumnPlan>& plan) {
  bool first = true;
  for (const ColumnPlan& p : plan) {
    // A flag is needed because `out` already holds earlier lines of the block, so its being empty
    // could not mark the first field.
    if (!first) out.push_back(',');
    first = false;
    switch (p.source) {
      case Source::Stored:
        // Without an index nothing is written between the commas, which gives an empty field and
        // keeps the later columns in place.
        if (p.index) csv::append_value(out, r.row[*p.index]);
        break;
      case Source::RowNum:
        out += std::to_string(r.row_num);
        break;
      case Source::ReceptionState:
        csv::append_field(out, r.metrics.reception.state);
        break;
      case Source::AgeSec:
        append_number(out, r.metrics.reception.age_sec);
        break;
      case Source::PassDurationSec:
        append_number(out, r.metrics.reception.pass_duration_sec);
        break;
      case Source::DeltaFromPeak:
        append_number(out, r.metrics.delta_from_peak_db);
        break;
      case Source::PowerStep:
        append_number(out, r.metrics.power_step_db);
        break;
      case Source::PowerTrend:
        csv::append_field(out, r.metrics.power_trend);
        break;
      case Source::DeltaVsNode:
        append_number(out, r.delta_vs_node_db);
        break;
      case Source::DeltaVsBand:
        append_number(out, r.delta_vs_band_db);
        break;
      case Source::DeltaVsAll:
        append_number(out, r.delta_vs_all_db);
        break;
    }
  }
  out.append(csv::kLineEnd);
}

// Changes only the bytes a to z, independent of the locale; 'r' (114) becomes 114 - 97 + 65 = 82,
// which is 'R'. Bytes of multi-byte characters stay as they are.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Coordinates must be numbers; anything else (NULL included) counts as missing.
bool numeric(const storage::Value& v) { return v.is_int() || v.is_double(); }

}  // namespace

std::string_view csv_export_file_name(std::string_view state) {
  return upper_ascii(trim_view(state)) == "RECEIVING" ? CSV_ACTIVE_NOW_FILE_NAME
                                                      : CSV_EXPORT_FILE_NAME;
}

void write_csv_export(storage::SignalDatabase& db, const SignalFilter& filter, std::int64_t limit,
                      const ChunkSink& sink) {
  // One buffer is reused for all pieces, so a sink must finish with the view, or copy it, before
  // it returns.
  std::string piece;
  for (std::size_t i = 0; i < CSV_EXPORT_COLUMNS.size(); ++i) {
    if (i) piece.push_back(',');
    csv::append_field(piece, CSV_EXPORT_COLUMNS[i]);
  }
  piece.append(csv::kLineEnd);
  // The header goes out before the rows are read. An export without matches is therefore still a
  // file with a header line, and a database error can arrive after the body has begun.
  sink(piece);

  iter_filtered_signals_stream(db, filter, limit, [&](std::vector<ListingRow>& block) {
    // front() on an empty block would be undefined behaviour.
    if (block.empty()) return;
    const std::vector<ColumnPlan> plan = plan_for(block.front().row);
    piece.clear();
    for (const ListingRow& r : block) append_csv_line(piece, r, plan);
    sink(piece);
  });
}

void write_geojson_export(storage::SignalDatabase& db, const SignalFilter& filter,
                          std::int64_t limit, const ChunkSink& sink) {
  sink(R"({"type":"FeatureCollection","features":[)");
  // Kept outside the callback so that comma placement carries across blocks: features A and B in
  // the first block give "A,B", and C in the next gives ",C".
  bool first_feature = true;
  std::string piece;
  iter_filtered_signals_stream(db, filter, limit, [&](std::vector<ListingRow>& block) {
    piece.clear();
    for (const ListingRow& r : block) {
      const storage::Value& lat = r.row.get("lat");
      const storage::Value& lon = r.row.get("lon");
      // The skip comes before the comma is written, so an omitted row leaves no stray separator.
      if (!numeric(lat) || !numeric(lon)) continue;
      const storage::Value& alt = r.row.get("alt");
      if (!first_feature) piece.push_back(',');
      first_feature = false;
      piece += R"({"type":"Feature","geometry":{"type":"Point","coordinates":[)";
      // GeoJSON positions put longitude before latitude.
      append_json_value(piece, lon);
      piece.push_back(',');
      append_json_value(piece, lat);
      piece.push_back(',');
      if (numeric(alt) && alt.as_double().value_or(0.0) != 0.0) {
        append_json_value(piece, alt);
      } else {
        piece += "0.0";
      }
      piece += R"(]},"properties":)";
      r.append_json(piece);
      piece.push_back('}');
    }
    // A block whose rows were all skipped sends nothing; in chunked transfer an empty chunk would
    // mark the end of the body.
    if (!piece.empty()) sink(piece);
  });
  // Reached only when the stream ends normally. If the sink or the database throws, the closing
  // brackets are not written and the body stays incomplete JSON.
  sink("]}");
}

}  // namespace quellor::analytics
