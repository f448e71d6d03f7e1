/*
 * Keeps one event-stream response open per request: the handler subscribes a queue to the broker,
 * then forwards its texts until a write throws.
 */
#include "server/routes_stream.hpp"

#include "common/errors.hpp"

namespace quellor::server {

using http::Gate;
using http::Request;
using http::ResponseWriter;

void register_stream_routes(http::Router& router) {
  router.add("GET", "/api/stream", Gate::Api, false, [](const HandlerContext& ctx, const Request&, ResponseWriter& w) {
    w.start_stream(200, {{"Content-Type", "text/event-stream"},
                         {"Cache-Control", "no-cache"},
                         {"Access-Control-Allow-Origin", "*"}});
    // Subscribing before the greeting means that an event published after the client has read ":
    // connected" goes to this queue. Lines starting with a colon are comments, which event-stream
    // clients ignore.
    auto queue = ctx.broker->subscribe();
    // Unsubscribe however the loop ends (a failed write throws ClientDisconnected).
    struct Unsubscribe {
      SSEBroker& broker;
      std::shared_ptr<SubscriberQueue> q;
      ~Unsubscribe() { broker.unsubscribe(q); }
    } guard{*ctx.broker, queue};
    w.write_stream(": connected\n\n");
    for (;;) {
      auto text = queue->pop(ctx.stream_keepalive_sec);
      w.write_stream(text ? *text : std::string(": keepalive\n\n"));
    }
  });
}

}  // namespace quellor::server
