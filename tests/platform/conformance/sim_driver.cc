// The conformance suite's driver for the simulated LAN: one host, 10.0.0.2,
// with one embedding, on an otherwise empty /24.
#include <memory>

#include "platform/sim/sim.h"
#include "tests/platform/conformance/backend_driver.h"

namespace conformance {
namespace {

class SimDriver : public BackendDriver {
 public:
  // host_ and embedding_ are references into objects that lan_ owns. Members are built in
  // declaration order, so lan_ is declared first and exists before AddHost is called on it.
  SimDriver() : host_(lan_.AddHost("10.0.0.2")), embedding_(host_.AddEmbedding()) {}

  std::string name() const override { return "sim"; }
  pp::Embedding& embedding() override { return embedding_; }
  std::string local_address() const override { return "10.0.0.2"; }
  std::string unresolvable_name() const override { return "no-such-host.lan"; }

  void RunOnMainLoop(const std::function<void()>& fn) override {
    bool ran = false;
    embedding_.RunOnMainLoop([&] {
      fn();
      ran = true;
    });
    // The closure runs on the embedding's main loop, which only advances while the simulated LAN
    // runs. The LAN therefore runs until the flag is set, bounded by 60 simulated seconds. The
    // flag lives on this stack frame and is captured by reference.
    lan_.RunUntil([&] { return ran; }, 60 * sim::kSecondUs);
  }

  bool RunUntil(const std::function<bool()>& done, int64_t timeout_ms) override {
    return lan_.RunUntil(
        [&] {
          // The predicate is evaluated from the LAN's run loop. This scope makes the embedding's
          // main loop the current loop while done() runs.
          pp::internal::ScopedCurrentLoop on_main(embedding_.main_loop().get());
          return done();
        },
        timeout_ms * sim::kMillisecondUs);
  }

  // Callers pass milliseconds, and the simulator counts microseconds.
  void RunFor(int64_t duration_ms) override { lan_.RunFor(duration_ms * sim::kMillisecondUs); }

 private:
  sim::Lan lan_;
  sim::Host& host_;
  sim::SimEmbedding& embedding_;
};

}  // namespace

std::unique_ptr<BackendDriver> MakeBackendDriver() {
  return std::make_unique<SimDriver>();
}

}  // namespace conformance
