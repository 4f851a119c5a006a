/*
 * Runs one module instance per page, entirely on the platform's main loop. Open wraps the sink in
 * an embedding and creates and initializes the instance, Deliver parses text for HandleMessage,
 * and Close tears both down. Each call only posts a step, so steps run in call order on the main
 * loop's thread.
 */
#include "host/page_embed.h"

#include <utility>

#include "host/page_json.h"

namespace host {

PageEmbed::PageEmbed(posix::Runtime& runtime, pp::Module& module, Attributes attributes)
    : runtime_(runtime), module_(module), attributes_(std::move(attributes)) {}

PageEmbed::~PageEmbed() {
  DestroyInstance();
}

void PageEmbed::Open(Sink sink) {
  OnMainLoop([this, sink = std::move(sink)] {
    DestroyInstance();  // a transport closes before it opens again; this is a safeguard
    embedding_ = std::make_unique<posix::Embedding>(runtime_, sink);
    instance_.reset(module_.CreateInstance(embedding_.get()));
    // The c_str pointers stay valid through Init because attributes_ is const and outlives the
    // call.
    std::vector<const char*> names;
    std::vector<const char*> values;
    for (const auto& [name, value] : attributes_) {
      names.push_back(name.c_str());
      values.push_back(value.c_str());
    }
    instance_->Init(static_cast<uint32_t>(names.size()), names.data(), values.data());
  });
}

void PageEmbed::Deliver(std::string text, OnRefused on_refused) {
  OnMainLoop([this, text = std::move(text), on_refused = std::move(on_refused)] {
    // A message arriving before Open or after Close is dropped without calling on_refused.
    if (!instance_) return;
    std::string error;
    const std::optional<pp::Var> message = ParsePageLine(text, &error);
    if (!message) {
      on_refused(error);
      return;
    }
    instance_->HandleMessage(*message);
  });
}

void PageEmbed::Close(std::function<void()> then) {
  OnMainLoop([this, then = std::move(then)] {
    DestroyInstance();
    // `then` runs after the instance is gone; the stdio channel uses it to quit the main loop.
    if (then) then();
  });
}

void PageEmbed::OnMainLoop(std::function<void()> step) {
  runtime_.main_loop().PostWork(
      pp::CompletionCallback([step = std::move(step)](int32_t) { step(); }));
}

void PageEmbed::DestroyInstance() {
  // The instance first: its destruction posts its last values through the embedding.
  instance_.reset();
  embedding_.reset();
}

}  // namespace host
