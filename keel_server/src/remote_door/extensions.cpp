/*
 * Marks each request that comes through the door with the device behind it, so later handlers can
 * tell a device at home from one away. door_pipeline() puts MarkLayer outside the connection
 * service, so the marks are set before that service and the router run.
 */
#include "keel/server/remote/door/extensions.hpp"

#include "keel/server/api/enhanced.hpp"
#include "keel/transport/serve.hpp"

namespace keel::server::remote::door {

namespace {

namespace http = transport::http;

class MarkLayer final : public http::Layer {
 public:
  MarkLayer(http::ServicePtr inner, DeviceMark mark)
      : Layer(std::move(inner)), mark_(std::move(mark)) {}

  boost::asio::awaitable<http::Response> call(http::Request& req) const override {
    mark_request(req, mark_);
    co_return co_await inner_->call(req);
  }

 private:
  DeviceMark mark_;
};

}  // namespace

void mark_request(http::Request& req, const DeviceMark& mark) {
  auto& ext = req.extensions;
  // Whatever the request said of itself never stands beside the door's own word.
  ext.erase<LocalDevice>();
  ext.erase<RemoteDevice>();
  ext.erase<filter::RemotePeer>();
  ext.erase<api::enhanced::RemoteLink>();
  ext.insert(DeviceKey{mark.key});
  // No `away` part means a device at home, which gets LocalDevice and none of the remote marks.
  if (!mark.away) {
    ext.insert(LocalDevice{});
    return;
  }
  ext.insert(filter::RemotePeer{mark.away->id});
  // The link is added only when there is a meter, so readers must expect a remote device without
  // one.
  if (mark.away->meter) ext.insert(api::enhanced::RemoteLink{mark.away->meter});
  ext.insert(*mark.away);
}

http::ServicePtr door_pipeline(http::ServicePtr router, const transport::ConnectionContext& ctx,
                               DeviceMark mark) {
  return std::make_shared<MarkLayer>(transport::serve::connection_service(std::move(router), ctx),
                                     std::move(mark));
}

}  // namespace keel::server::remote::door
