// The module-facing half of a page channel, shared by every transport (stdio
// lines, WebSocket frames): a page arriving makes a module instance and runs
// Init, each page message in is parsed and handed to HandleMessage, every
// value the instance posts goes out through the page's sink, and the page
// leaving destroys the instance. Transports call in from their own threads;
// every step runs on the platform's main loop, in the order of the calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/embedding.h"
#include "platform/posix/runtime.h"
#include "platform/pp.h"

namespace host {

class PageEmbed {
 public:
  // Called with each value the instance posts, from whichever thread posts it.
  using Sink = posix::Embedding::MessageSink;
  // Called on the main loop with a one-line reason when a message is refused.
  using OnRefused = std::function<void(const std::string& reason)>;
  // The embed's attributes (name, value), as a page's embed element gives
  // them; every instance's Init receives them.
  using Attributes = std::vector<std::pair<std::string, std::string>>;

  // `module` makes the instances; both must outlive this object, and the
  // runtime's main loop must be run by the caller.
  PageEmbed(posix::Runtime& runtime, pp::Module& module, Attributes attributes = {});
  // Destroys a live instance still there; call on the main thread once its
  // loop has stopped.
  ~PageEmbed();
  PageEmbed(const PageEmbed&) = delete;
  PageEmbed& operator=(const PageEmbed&) = delete;

  // A page arrived: makes an instance whose values go to `sink` and runs Init.
  void Open(Sink sink);
  // One page message as text (a stdio line, a WebSocket text frame). Text that
  // is not a JSON value is refused, with its reason, and nothing else happens.
  void Deliver(std::string text, OnRefused on_refused);
  // The page left: destroys the instance, whose last values still go to its
  // sink. Then runs `then` on the main loop, if given.
  void Close(std::function<void()> then = nullptr);

 private:
  void OnMainLoop(std::function<void()> step);
  void DestroyInstance();

  posix::Runtime& runtime_;
  pp::Module& module_;
  const Attributes attributes_;
  // Only touched on the main loop (and by the destructor, once it has stopped).
  std::unique_ptr<posix::Embedding> embedding_;
  std::unique_ptr<pp::Instance> instance_;
};

}  // namespace host
