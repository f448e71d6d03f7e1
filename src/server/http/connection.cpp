// The request loop of one connection: heads, bodies and responses one after another, each phase
// within its time limit, until the peer or a response ends the connection.
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "server/http/listener.hpp"
#include "server/http/request_head.hpp"

namespace quellor::server::http {

namespace {

Clock::time_point deadline_in(double sec) {
  const auto d = limit_duration(sec);
  return d == Clock::duration::zero() ? Clock::time_point::max() : Clock::now() + d;
}

// Answers a head the layer itself refuses and logs it in the layer's own form. Counted in the
// metrics under the label of requests no route answers, timed from `started` (the head's wait).
void refuse_head(Transport& transport, const HandlerContext& ctx, const std::string& client_ip,
                 int status, const std::string& message, const std::string& request_line,
                 Clock::time_point started) {
  if (!ctx.quiet_logs) {
    console_line(fmt::format("{} code {}, message {}", client_ip, status, message));
  }
  Request dummy;
  dummy.client_ip = client_ip;
  dummy.request_line = request_line;
  ResponseWriter w(transport, dummy, ctx.traffic.get(), /*quiet=*/true, /*keep_alive=*/false);
  w.send_json(Json{{"ok", false}, {"error", message}}, status);
  if (ctx.metrics) {
    ctx.metrics->observe_request(metrics::kUnmatchedRoute,
                                 std::chrono::duration<double>(Clock::now() - started).count());
  }
}

}  // namespace

void serve_connection(Transport& transport, const HandlerContext& ctx,
                      const ConnectionLimits& limits, const WaitObserver& observe) {
  ConnReader reader(transport);
  HttpTraffic* traffic = ctx.traffic.get();
  const std::string client_ip = transport.peer_ip();
  transport.set_write_idle(limit_duration(limits.write_timeout_sec));
  // A new connection has the head time from its acceptance for its first request.
  Clock::time_point head_deadline = deadline_in(limits.head_timeout_sec);
  for (bool first = true;; first = false) {
    if (observe && !observe(true)) return;
    std::optional<RequestHead> head;
    Clock::time_point head_started = Clock::now();
    bool idle = !first;  // waiting for a kept-alive connection's next request
    try {
      if (idle) {
        // Idle between requests; the head time starts with the next request's first byte.
        transport.set_read_limits(deadline_in(limits.idle_timeout_sec), Clock::duration::zero());
        if (!reader.await_data()) return;
        idle = false;
        head_deadline = deadline_in(limits.head_timeout_sec);
      }
      transport.set_read_limits(head_deadline, Clock::duration::zero());
      head_started = Clock::now();
      head = read_request_head(reader);
    } catch (const HeadError& e) {
      refuse_head(transport, ctx, client_ip, e.status(), e.what(), e.request_line(), head_started);
      return;
    } catch (const ConnectionTimeout&) {
      // An idle kept-alive connection just closes; a head begun and not finished is answered.
      if (!idle) {
        refuse_head(transport, ctx, client_ip, 408, "Request head timed out", "", head_started);
      }
      return;
    } catch (const std::exception&) {
      return;
    }
    if (!head) return;
    if (observe && !observe(false)) return;
    transport.set_read_limits(Clock::time_point::max(), limit_duration(limits.body_timeout_sec));

    Request req;
    req.method = head->method;
    req.target = head->target;
    req.request_line = head->request_line;
    req.client_ip = client_ip;
    req.http_1_0 = head->minor_version == 0;
    req.headers = std::move(head->headers);
    auto qpos = req.target.find('?');
    req.path = req.target.substr(0, qpos);
    if (qpos != std::string::npos) req.query = parse_query(req.target.substr(qpos + 1));
    auto expect = req.header("Expect");
    RequestBody body(reader, req.header("Transfer-Encoding"), req.header("Content-Length"),
                     expect && contains_ci(*expect, "100-continue"), traffic);
    req.body = &body;
    ResponseWriter w(transport, req, traffic, ctx.quiet_logs, head->keep_alive);
    try {
      handle_request(ctx, req, w);
    } catch (const ClientDisconnected&) {
      return;
    } catch (const std::exception& e) {
      console_error(fmt::format("{} Unexpected error on connection from {}: {}",
                                local_clock_prefix(), client_ip, e.what()));
      return;
    }
    if (!w.started() || !w.keep_alive()) return;
    try {
      // Only a body whose end is known is skipped; anything else ends the connection.
      if (!body.consumed() && !body.drain_if_small(kMaxDrainBytes)) return;
    } catch (const ClientDisconnected&) {
      return;
    }
  }
}

}  // namespace quellor::server::http
