#include "cmd/api/http/server/handler.hpp"

namespace api::http {

Context Context::WithValue(std::string key, std::any value) const {
  Context c;
  c.node = std::make_shared<const Node>(Node{std::move(key), std::move(value), node});
  return c;
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node.get(); n; n = n->Parent.get()) {
    if (n->Key == key) return &n->Value;
  }
  return nullptr;
}

HandlerFailure::HandlerFailure(const std::string& message)
    : std::runtime_error(message), trace(1, static_cast<std::size_t>(-1)) {}

void RaiseFailure(const boost::system::error_code& ec) { throw HandlerFailure(ec.message()); }
void RaiseFailure(const std::string& message) { throw HandlerFailure(message); }

}  // namespace api::http
