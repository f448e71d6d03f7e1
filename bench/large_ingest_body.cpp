// One 50 MiB ingest body: how long the server takes to answer it and how far its resident set
// rises above its idle size, as a multiple of the body; next to it the same rows written
// directly into SQLite in one transaction.
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "nodesim/http_client.hpp"
#include "nodesim/node.hpp"
#include "nodesim/payload.hpp"
#include "nodesim/sweep_model.hpp"
#include "support/figures.hpp"
#include "support/server_process.hpp"
#include "support/sqlite_direct_writer.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quellor;
using namespace quellor::bench;

constexpr std::size_t kBodyLimit = 50u * 1024u * 1024u;  // the server's largest accepted body
constexpr std::int64_t kPass = 1;
// Wait between starting the server and taking its idle memory, so that start-up work does not blur
// the baseline.
constexpr auto kSettle = std::chrono::seconds(2);

// Both members describe the same records in the same order: the text goes to the server, the
// detections go to the direct writer.
struct Body {
  std::string text;
  std::vector<nodesim::Detection> detections;  // the records in it
};

// One flush of distinct signals between 100 and 6000 MHz, filled up to kBodyLimit.
Body build_body(const nodesim::NodeIdentity& node) {
  nodesim::ModelConfig c;
  c.freq_start_mhz = 100.0;
  c.freq_stop_mhz = 6000.0;
  c.signals = 300'000;  // more than fit into the body
  // The loop below reads only the first element of the sweep, so the sweep must not be split over
  // several segments.
  c.segments = 1;
  c.fading_share = 0.0;
  nodesim::SweepModel model(c, node.model_seed);
  const nodesim::SweepDetections sweep = model.next_sweep();

  nodesim::FlushHeader h = nodesim::flush_header(node, kPass);
  h.sweep_complete = true;
  // The capture time is given on the node's own clock: with an offset of 2 s, a system time of
  // 1,000 s becomes 998 s.
  const double captured =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      node.clock_offset_sec;
  nodesim::PayloadWriter w(h, captured);
  Body b;
  for (const nodesim::Detection& d : sweep.front()) {
    // The first record that no longer fits ends the loop before it reaches b.detections, so the
    // list holds exactly what the writer accepted. If the signals ran out first, the body would
    // simply be smaller than the limit.
    if (!w.try_add(d, kBodyLimit)) break;
    b.detections.push_back(d);
  }
  b.text = w.finish();
  return b;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  try {
    nodesim::SimOptions o;
    const nodesim::NodeIdentity node = nodesim::make_node_identity(o, 0);
    // Built before the server starts, so generating and encoding the records is not part of any
    // measured time.
    const Body body = build_body(node);
    const auto records = static_cast<double>(body.detections.size());
    std::cout << fmt::format(
        "One large ingest body: {} ({} bytes), {} records in one flush, posted once to a fresh\n"
        "server (SQLite, default settings); baseline: the same rows written directly in one "
        "transaction.\n\n",
        mib(static_cast<std::int64_t>(body.text.size())),
        grouped(static_cast<double>(body.text.size())), grouped(records));

    TempDir dir;
    ServerProcess server(dir.path());
    std::this_thread::sleep_for(kSettle);
    // Has to be read before the post, since the peak growth is measured from this resident size.
    const ProcMemory idle = server.memory();

    nodesim::HttpClient client(server.base_url(), 600.0);
    const auto started = std::chrono::steady_clock::now();
    const nodesim::HttpResponse r = client.post("/api/ingest", body.text, {});
    // Taken directly after the answer, so the pause below does not count as server time.
    const double server_sec = seconds_since(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The server must still be running for this reading. The pause before it affects the "after"
    // figure; the peak is a high-water mark and does not fall when memory is released.
    const ProcMemory after = server.memory();
    // Stopped before the baseline, so the direct writer has the machine to itself.
    server.stop();

    // Stays -1 if the status is not 200, the body is not a JSON object or the key is missing.
    // Parsing is told not to throw: broken JSON gives a discarded value, which is_object() turns
    // away. A key holding an incompatible type does throw and ends in the catch block.
    std::int64_t processed = -1;
    double ingest_ms = -1.0;  // the server's own time for normalization and the transaction
    if (r.status == 200) {
      const auto answer = nlohmann::json::parse(r.body, nullptr, false);
      if (answer.is_object()) {
        processed = answer.value("processed", std::int64_t{-1});
        ingest_ms = answer.value("elapsed_ms", -1.0);
      }
    }

    SqliteDirectWriter writer(dir.file("direct.db"));
    // The database is already open here, so only the write itself is timed, all records in a
    // single flush.
    const auto direct_started = std::chrono::steady_clock::now();
    writer.write_flush(node, kPass, body.detections);
    const double direct_sec = seconds_since(direct_started);

    // Peak minus idle, not "after" minus idle: with 20 MiB idle, a peak of 170 MiB and a body of
    // 50 MiB, the growth is 150 MiB, printed as 3.00 x the body.
    const std::int64_t growth = after.hwm - idle.rss;
    const double body_bytes = static_cast<double>(body.text.size());
    std::cout << fmt::format("  server answer        HTTP {}{}, processed {}\n", r.status,
                             r.error.empty() ? "" : " (" + r.error + ")", grouped(processed));
    std::cout << fmt::format("  server wall time     {:.2f} s  ({} records/s, {:.1f} MiB/s)\n",
                             server_sec, grouped(records / server_sec),
                             body_bytes / 1048576.0 / server_sec);
    std::cout << fmt::format(
        "    of which ingest    {:.2f} s  (as the server reports it; the rest "
        "is transfer, reading and JSON decoding)\n",
        ingest_ms / 1000.0);
    std::cout << fmt::format("  server RSS idle      {}\n", mib(idle.rss));
    std::cout << fmt::format("  server RSS peak      {}  (VmHWM)\n", mib(after.hwm));
    std::cout << fmt::format("  server RSS after     {}\n", mib(after.rss));
    std::cout << fmt::format("  peak growth          {}  = {:.2f} x the body\n", mib(growth),
                             static_cast<double>(growth) / body_bytes);
    std::cout << fmt::format(
        "  direct SQLite        {:.2f} s  ({} records/s); server takes "
        "{:.1f} x as long\n\n",
        direct_sec, grouped(records / direct_sec), server_sec / direct_sec);
    std::cout << std::flush;
    // The figures are printed even if the server refused the body; the exit status tells the
    // caller.
    return r.status == 200 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cout << "bench_large_ingest_body failed: " << e.what() << std::endl;
    return 1;
  }
}
