// The engine's HTTP side on cpp-httplib.
#include <httplib.h>

#include <atomic>

#include "platform/pageengine/engine_internal.h"
#include "platform/pageengine/pageengine.h"

namespace pageengine {

struct Engine::Impl {
  EngineShared shared;
  httplib::Server http;
  int port = -1;
  bool bound = false;
};

Engine::Engine(EngineConfig config)
    : config_(std::move(config)),
      sessions_(std::make_unique<SessionStore>(config_.sessionIdleTimeout)),
      impl_(std::make_unique<Impl>()) {}

Engine::~Engine() { Stop(); }

void Engine::AddPage(const std::string& urlPath, WebClassFactory factory) {
  AddPageEntry(impl_->shared, urlPath, std::move(factory));
}

void Engine::SetLoginCheck(LoginCheck check) { impl_->shared.login = std::move(check); }

Engine::RawReply Engine::Handle(const std::string& method, const std::string& path,
                                const std::string& rawQuery, const std::string& cookieHeader,
                                const std::string& formBody, const std::string& remoteAddr) {
  return HandleWith(impl_->shared, config_, application_, *sessions_, method, path, rawQuery,
                    cookieHeader, formBody, remoteAddr);
}

bool Engine::Bind(std::string& errText) {
  auto& http = impl_->http;
  const int threads = config_.threads > 0 ? config_.threads : 8;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(100);
  http.set_payload_max_length(1 << 20);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::string rawQuery;
    size_t q = req.target.find('?');
    if (q != std::string::npos) rawQuery = req.target.substr(q + 1);
    std::string formBody;
    if (req.method == "POST") formBody = req.body;
    RawReply r = Handle(req.method, req.path, rawQuery, req.get_header_value("Cookie"), formBody,
                        req.remote_addr);
    res.status = r.status;
    std::string contentType = "text/plain; charset=Shift_JIS";
    for (const auto& h : r.headers) {
      if (h.first == "Content-Type") {
        contentType = h.second;
      } else {
        res.set_header(h.first.c_str(), h.second);
      }
    }
    res.set_content(r.body, contentType.c_str());
  };
  http.Get(".*", handler);
  http.Post(".*", handler);
  // Errors the HTTP layer produces itself (unknown method, URI too long ...) still carry an
  // "ERROR:" body, since the clients look only at the body.
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      res.set_content("ERROR:HTTP" + std::to_string(res.status), "text/plain; charset=Shift_JIS");
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
    }
  });

  if (config_.port == 0) {
    int p = http.bind_to_any_port(config_.host);
    if (p <= 0) {
      errText = "cannot listen on " + config_.host;
      return false;
    }
    impl_->port = p;
  } else {
    if (!http.bind_to_port(config_.host, config_.port)) {
      errText = "cannot listen on " + config_.host + ":" + std::to_string(config_.port);
      return false;
    }
    impl_->port = config_.port;
  }
  impl_->bound = true;
  return true;
}

int Engine::Port() const { return impl_->port; }

void Engine::Run() {
  if (impl_->bound) impl_->http.listen_after_bind();
}

void Engine::Stop() {
  if (impl_ && impl_->bound) impl_->http.stop();
}

}  // namespace pageengine
