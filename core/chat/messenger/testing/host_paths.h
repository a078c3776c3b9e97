// Direct data paths between test chat stacks in the suite's namespace,
// whose only address, 127.0.0.1, no agent offers: the agents open their
// sockets (at gathering) inside a namespace of the test's own that has a
// routable host address, and everything else stays where it is.
//
//   HostPaths net;
//   a->messenger().data_paths()->set_environment(net.environment());
//   b->messenger().data_paths()->set_environment(net.environment());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/chat/messenger/data_paths.h"
#include "engine/net/testing/netns.h"

namespace ostrelid::chat::messenger::testing {

class HostPaths {
 public:
  HostPaths() { ok_ = ns_.ok() && qn::net::testing::give_host_address(ns_); }
  bool ok() const { return ok_; }

  // environment: engine agents gathering inside the namespace, with no
  // STUN server. The namespace must outlive the paths made with it.
  data_path::Environment environment() const {
    data_path::Environment e = data_path::engine_environment();
    e.builtin_stun.clear();
    e.make_agent = [make = e.make_agent, ns = &ns_]() -> std::unique_ptr<data_path::Agent> {
      auto inner = make();
      if (!inner) return nullptr;
      return std::make_unique<Inside>(std::move(inner), ns);
    };
    return e;
  }

 private:
  class Inside final : public data_path::Agent {
   public:
    Inside(std::unique_ptr<data_path::Agent> inner, const qn::net::testing::NetNamespace* ns)
        : inner_(std::move(inner)), ns_(ns) {}
    bool set_servers(std::string_view text) override { return inner_->set_servers(text); }
    bool set_controlling(bool c) override { return inner_->set_controlling(c); }
    bool gather(std::int64_t ms) override {
      bool gathered = false;
      return ns_->run_inside([&] { gathered = inner_->gather(ms); }) && gathered;
    }
    std::vector<std::string> candidates() const override { return inner_->candidates(); }
    std::string local_ufrag() const override { return inner_->local_ufrag(); }
    std::string local_password() const override { return inner_->local_password(); }
    bool set_remote_credentials(std::string_view ufrag, std::string_view password) override {
      return inner_->set_remote_credentials(ufrag, password);
    }
    bool add_remote_candidate(std::string_view line) override {
      return inner_->add_remote_candidate(line);
    }
    std::optional<bool> check(std::int64_t ms) override { return inner_->check(ms); }
    bool connected() const override { return inner_->connected(); }
    lan::CallResult call(const qn::identity::Identity& identity, bool controlling,
                         const qn::identity::Fingerprint& expected) override {
      return inner_->call(identity, controlling, expected);
    }

   private:
    std::unique_ptr<data_path::Agent> inner_;
    const qn::net::testing::NetNamespace* ns_;
  };

  qn::net::testing::NetNamespace ns_;
  bool ok_ = false;
};

}  // namespace ostrelid::chat::messenger::testing
